// Disk access: the drive map file (drive_map.cc), and the device's opens,
// whole-sector transfers and close (sectors.cc).
//
// Nothing here prints or keeps an error code: each operation yields a
// descriptor or -1, or true or false, and the caller picks the message.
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

// As read_sectors; then the device is flushed and the sectors are read back
// past the page cache and compared: true means the sectors are on the disk,
// not merely in the page cache, nor lost by a device that took them. The
// read-back is direct where the file takes O_DIRECT (the descriptor's flags
// are as they were afterwards); a file that refuses it is read through the
// cache once the written range is dropped from it.
[[nodiscard]] bool write_sectors(std::uint32_t first_sector, std::span<const std::uint8_t> buffer,
                                 std::uint32_t count, int fd) noexcept;

void close_drive(int fd) noexcept;

}  // namespace ospick
