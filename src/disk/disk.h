// Disk access: the drive map file (drive_map.cc), the device's opens,
// whole-sector transfers and close (sectors.cc), a loop device's backing
// file (loop_device.cc), and what ospick's open and write would meet, for
// the inspector (write_access.cc).
//
// Nothing here prints or keeps an error code: each operation yields a
// descriptor or -1, true or false, or a record of what it found (with the
// errno where that is the answer), and the caller picks the message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "disk/geometry.h"

namespace ospick {

// --- The drive map (drive_map.cc) -----------------------------------------

// "drvmap.inf": only its first DRIVE_MAP_READ bytes are ever read.
inline constexpr const char* DRIVE_MAP_FILE = "drvmap.inf";
inline constexpr std::size_t DRIVE_MAP_SIZE = 128;
inline constexpr std::size_t DRIVE_MAP_READ = 119;
inline constexpr std::size_t DEVICE_PATH_MAX = 8;

// A device path of at most 8 bytes, zero-terminated.
using device_path = std::array<char, DEVICE_PATH_MAX + 1>;

// Searches a drive map text (ending at its first zero byte or at the end of
// the span) for the key "%2x=" of `drive` and copies out the path after it.
[[nodiscard]] bool find_device_path(std::span<const char> map_text, std::uint8_t drive,
                                    device_path& path) noexcept;

enum class map_lookup : std::uint8_t {
    found,
    no_file,   // "drvmap.inf" could not be opened; errno says why
    no_entry,  // its text holds no key for the drive
};

// Loads "drvmap.inf" from the working directory once per run, then looks up
// the path mapped to `drive`.
[[nodiscard]] map_lookup map_bios_drive(std::uint8_t drive, device_path& path) noexcept;

// --- The device (sectors.cc) ---------------------------------------------

// The mapped device opened for reading and writing, or -1.
[[nodiscard]] int open_bios_drive(std::uint8_t drive) noexcept;

// A device or image opened for reading only, or -1 with errno set. The open
// never waits: a FIFO without a writer opens at once (and its first
// seek fails), where a plain open for reading would wait for a writer.
[[nodiscard]] int open_read_only(const char* path) noexcept;

// True only when all count x SECTOR_SIZE bytes moved in one call.
[[nodiscard]] bool read_sectors(std::uint32_t first_sector, std::span<std::uint8_t> buffer,
                                std::uint32_t count, int fd) noexcept;

// How a read-back reached the sectors it compared.
enum class read_back_path : std::uint8_t {
    direct,             // O_DIRECT, in whole blocks of the unit
    through_the_cache,  // a file that refuses direct reads: the range dropped, then read through the cache
    none,               // no read could be made by these rules: the read-back fails
};

// The page cache that a read-back dropped its range from before it read.
enum class dropped_cache : std::uint8_t {
    none,          // a block device that is no loop device: a direct read meets no cache
    file,          // the file's own, for a file
    backing_file,  // a loop device's backing file's, which its reads may go through
    not_reached,   // a loop device whose backing file cannot be opened here as itself: none
};

struct read_back_result {
    read_back_path path = read_back_path::none;
    std::size_t unit = 0;  // of a direct read
    dropped_cache dropped = dropped_cache::none;
    bool same = false;  // the sectors read back are those given
};

// Reads count sectors from first_sector back past the page cache and
// compares them with `expected`, as the read-back after a write does. A
// direct read (O_DIRECT on the descriptor's open file, taken off again
// afterwards) of whole logical blocks, up to 64 KiB, where the file takes
// it; before it, the range is dropped from the cache a direct read may still
// meet: a file's own (a file system that journals its data answers direct
// reads from it) or a loop device's backing file's. A file that refuses
// direct reads (the flag, or an aligned read, refused with EINVAL) is read
// through its cache once the range is dropped; a block device never is.
[[nodiscard]] read_back_result read_back_sectors(std::uint32_t first_sector,
                                                 std::span<const std::uint8_t> expected, std::uint32_t count,
                                                 int fd) noexcept;

// As read_sectors; then the device is flushed and the sectors are read back
// (read_back_sectors): true means the sectors are on the disk, not merely in
// the page cache, nor lost by a device that took them, as far as a
// read-back can see past the caches.
[[nodiscard]] bool write_sectors(std::uint32_t first_sector, std::span<const std::uint8_t> buffer,
                                 std::uint32_t count, int fd) noexcept;

void close_drive(int fd) noexcept;

// --- A loop device's backing file (loop_device.cc) ------------------------

// A loop device's backing file, found from a descriptor of the device.
struct loop_backing {
    bool loop = false;  // the descriptor is a whole loop device with a backing file
    bool direct_io = false;
    std::uint64_t offset = 0;    // of the device's first byte in the file
    const char* name = nullptr;  // as the kernel gives it, in static storage; nullptr if it gives none
    // The file open for reading, or -1 where the name leads to no file or
    // to another one (moved, deleted, outside this mount namespace). The
    // caller closes it.
    int fd = -1;
};

[[nodiscard]] loop_backing open_loop_backing_file(int fd) noexcept;

// --- What ospick's open and write would meet (write_access.cc) ------------

// What ospick's open for reading and writing and its write would meet on
// a device, found from a descriptor open for reading only.
enum class write_obstacle : std::uint8_t {
    none,
    open_refused,            // the open fails, with the error given
    read_only_device,        // the kernel holds the block device read-only: the write fails
    immutable_backing_file,  // a loop device over an immutable file: its flush fails
};

struct write_check {
    write_obstacle obstacle = write_obstacle::none;
    int error = 0;  // open_refused: the open's errno
};

[[nodiscard]] write_check check_write_access(const char* path, int fd) noexcept;

}  // namespace ospick
