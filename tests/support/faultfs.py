#!/usr/bin/python3
"""faultfs: a FUSE file system for the end-to-end tests that serves one disk
image as the file `disk` and fails on command.

    faultfs.py BACKING_IMAGE MOUNTPOINT JOURNAL

`disk` reads and writes BACKING_IMAGE itself, with no cache in between
(direct_io: every read and write of `disk` reaches this process, so what a
reader sees is what the image holds). Writing one word to the file `control`
sets what happens from then on:

    sound        every operation does what it is asked
    read-eio     reads of `disk` fail with EIO
    write-eio    writes of `disk` fail with EIO; nothing reaches the image
    flush-eio    fsync of `disk` fails with EIO (the writes themselves land)
    short-write  each write stores no more than its first 512 bytes and
                 returns that count, as a device that shortens writes
    read-stall   each read of `disk` waits, and with it whoever asked (a
                 loop device's worker, the reader behind it), until SIGUSR1
                 comes: the mode is then sound and the read is served

While a read stalls the rig takes no other request (it serves one at a
time), so `control` cannot end the stall: SIGUSR1 does, and so does the
rig's death, which fails every request still waiting.

Every operation on `disk` is appended to JOURNAL as one line ("read OFFSET
LENGTH", "read OFFSET LENGTH stalled" before a stall, "write OFFSET LENGTH
STORED", "fsync RESULT"; "mode sound" when SIGUSR1 ends a stall), so that a test can
see which requests reached the device. Runs in the foreground until it is
unmounted or killed. Needs Debian's python3-fusepy, in /usr/bin/python3.
"""

import errno
import os
import signal
import stat
import sys
import time

import fusepy

SECTOR = 512
MODES = ("sound", "read-eio", "write-eio", "flush-eio", "short-write", "read-stall")
STALL_POLL = 0.01  # seconds between looks at the mode while a read stalls


class FaultFS(fusepy.Operations):
    use_ns = True

    def __init__(self, backing, journal):
        self.backing = os.open(backing, os.O_RDWR)
        self.journal = open(journal, "a", buffering=1, encoding="ascii")
        self.mode = "sound"

    def end_stall(self, signum, frame):
        if self.mode == "read-stall":
            self.mode = "sound"
            self.note("mode sound")

    def note(self, line):
        self.journal.write(line + "\n")

    def getattr(self, path, fh=None):
        if path == "/":
            return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2}
        if path == "/disk":
            size = os.fstat(self.backing).st_size
            return {"st_mode": stat.S_IFREG | 0o600, "st_nlink": 1, "st_size": size}
        if path == "/control":
            return {"st_mode": stat.S_IFREG | 0o600, "st_nlink": 1, "st_size": 0}
        raise fusepy.FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", "..", "disk", "control"]

    def open(self, path, flags):
        if path not in ("/disk", "/control"):
            raise fusepy.FuseOSError(errno.ENOENT)
        return 0

    def truncate(self, path, length, fh=None):
        if path != "/control":
            raise fusepy.FuseOSError(errno.EPERM)

    def read(self, path, size, offset, fh):
        if path == "/control":
            return (self.mode + "\n").encode()[offset : offset + size]
        if self.mode == "read-stall":
            self.note("read %d %d stalled" % (offset, size))
            while self.mode == "read-stall":
                time.sleep(STALL_POLL)  # SIGUSR1's handler runs in here
        self.note("read %d %d" % (offset, size))
        if self.mode == "read-eio":
            raise fusepy.FuseOSError(errno.EIO)
        return os.pread(self.backing, size, offset)

    def write(self, path, data, offset, fh):
        if path == "/control":
            mode = data.decode("ascii", "replace").strip()
            if mode not in MODES:
                raise fusepy.FuseOSError(errno.EINVAL)
            self.mode = mode
            self.note("mode " + mode)
            return len(data)
        if self.mode == "write-eio":
            self.note("write %d %d -EIO" % (offset, len(data)))
            raise fusepy.FuseOSError(errno.EIO)
        asked = len(data)
        if self.mode == "short-write":
            data = data[:SECTOR]
        stored = os.pwrite(self.backing, data, offset)
        self.note("write %d %d %d" % (offset, asked, stored))
        return stored

    def fsync(self, path, datasync, fh):
        if path != "/disk":
            return 0
        if self.mode == "flush-eio":
            self.note("fsync -EIO")
            raise fusepy.FuseOSError(errno.EIO)
        os.fsync(self.backing)
        self.note("fsync 0")
        return 0

    def flush(self, path, fh):
        return 0


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: faultfs.py BACKING_IMAGE MOUNTPOINT JOURNAL")
    backing, mountpoint, journal = sys.argv[1:]
    rig = FaultFS(backing, journal)
    signal.signal(signal.SIGUSR1, rig.end_stall)
    fusepy.FUSE(rig, mountpoint, foreground=True, nothreads=True, direct_io=True)


if __name__ == "__main__":
    main()
