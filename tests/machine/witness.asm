; witness: a boot program for sector 0 of the machine test's disk. The BIOS
; loads it at the next boot after ospick's run; it reads sectors 0 to 62 of
; drive 0x80 through int 13h, as the boot manager itself would find them,
; prints them on COM1 as hex, 32 bytes a line, between two marker lines, and
; ends QEMU through its isa-debug-exit port.
;
;   nasm -f bin -o witness.bin witness.asm           extended read (int 13h ah=42h)
;   nasm -f bin -DCHS -o witness.bin witness.asm     sector by sector in CHS (ah=02h)
;
; It must fit in the first 440 bytes, so that a disk id and a partition table
; keep their place; the host puts the 0x55AA signature at bytes 510 and 511.

bits 16
org 0x7c00

COM1        equ 0x3f8
EXIT_PORT   equ 0xf4            ; -device isa-debug-exit,iobase=0xf4,iosize=4
EXIT_DUMPED equ 0x10            ; QEMU exits with status 2 * 0x10 + 1 = 33
EXIT_FAILED equ 0x11            ; status 35: the BIOS refused the read
DRIVE       equ 0x80
SECTORS     equ 63
BUFFER_SEG  equ 0x1000          ; the sectors go to 0x10000, clear of this program

start:
    cli
    xor ax, ax
    mov ds, ax
    mov ss, ax
    mov sp, 0x7c00
    sti
    cld
    mov ax, BUFFER_SEG
    mov es, ax

%ifdef CHS
    ; Geometry: cl bits 0-5 the last sector, dh the last head.
    mov ah, 0x08
    mov dl, DRIVE
    push es
    int 0x13
    pop es
    jc failed
    and cl, 0x3f
    mov [spt], cl
    inc dh
    mov [heads], dh
    xor di, di                  ; LBA
    xor bx, bx                  ; es:bx where the sector goes
.next:
    mov ax, di
    xor dx, dx
    xor ch, ch
    mov cl, [spt]
    div cx                      ; ax = track, dx = sector - 1
    mov si, dx
    xor dx, dx
    mov cl, [heads]
    div cx                      ; ax = cylinder, dx = head
    mov dh, dl                  ; head
    mov cx, si
    inc cx                      ; cl: the sector, from 1
    shl ah, 6
    or cl, ah                   ; cylinder bits 8 and 9 in cl's top bits
    mov ch, al                  ; cylinder bits 0 to 7
    mov dl, DRIVE
    mov ax, 0x0201
    int 0x13
    jc failed
    add bx, 512
    inc di
    cmp di, SECTORS
    jb .next
%else
    mov si, packet
    mov ah, 0x42
    mov dl, DRIVE
    int 0x13
    jc failed
%endif

    mov si, begin_line
    call print
    xor si, si
    mov cx, SECTORS * 512
.byte:
    mov al, [es:si]
    call hex_byte
    inc si
    test si, 31
    jnz .same_line
    mov al, 13
    call put
    mov al, 10
    call put
.same_line:
    loop .byte
    mov si, end_line
    call print
    mov al, EXIT_DUMPED
    jmp finish

failed:
    mov si, failed_line
    call print
    mov al, EXIT_FAILED
finish:
    out EXIT_PORT, al
.halt:                          ; without the exit device: stop here
    hlt
    jmp .halt

; print: the zero-terminated text at ds:si.
print:
    lodsb
    test al, al
    jz .done
    call put
    jmp print
.done:
    ret

hex_byte:
    push ax
    shr al, 4
    call hex_digit
    pop ax
hex_digit:
    and al, 0x0f
    add al, '0'
    cmp al, '9'
    jbe put
    add al, 'a' - '0' - 10
; put: al on COM1, once the transmitter holds nothing.
put:
    push dx
    push ax
    mov dx, COM1 + 5
.wait:
    in al, dx
    test al, 0x20
    jz .wait
    pop ax
    mov dx, COM1
    out dx, al
    pop dx
    ret

%ifdef CHS
begin_line:  db 13, 10, "ospick-witness: begin chs", 13, 10, 0
spt:         db 0
heads:       db 0
%else
begin_line:  db 13, 10, "ospick-witness: begin lba", 13, 10, 0
packet:      db 16, 0
             dw SECTORS, 0, BUFFER_SEG
             dq 0
%endif
end_line:    db "ospick-witness: end", 13, 10, 0
failed_line: db 13, 10, "ospick-witness: the BIOS read failed", 13, 10, 0

%if ($ - $$) > 440
%error "the witness is longer than 440 bytes"
%endif
