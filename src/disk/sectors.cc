#include "disk/disk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace ospick {
namespace {

static_assert(sizeof(off_t) == 8, "offsets past 4 GiB need a 64-bit off_t");

// The largest logical block the kernel gives a block device (loop devices
// take 512 to 65,536 bytes on Linux 6.18), and the unit a file is read back
// in: a multiple of every file system's direct-I/O alignment up to it.
constexpr std::size_t LARGEST_BLOCK = 65536;
// A direct read's memory needs the device's DMA alignment, at most a page.
constexpr std::size_t BUFFER_ALIGNMENT = 4096;

// What the read-back after a write lands in: the track in whole blocks of
// the largest logical block. A longer write is compared in parts of this size.
constexpr std::size_t READ_BACK_SIZE =
    (std::size_t{TRACK_SECTORS} * SECTOR_SIZE + LARGEST_BLOCK - 1) / LARGEST_BLOCK * LARGEST_BLOCK;
alignas(BUFFER_ALIGNMENT) std::array<std::uint8_t, READ_BACK_SIZE> read_back_buffer;

// Seeks to the first sector and yields the transfer length, or 0 when the
// transfer cannot be made as asked.
std::size_t prepare_transfer(std::uint32_t first_sector, std::size_t buffer_size, std::uint32_t count,
                             int fd) noexcept {
    if (count == 0 || count > std::numeric_limits<std::uint32_t>::max() / SECTOR_SIZE) {
        return 0;
    }
    const std::uint32_t length = count * SECTOR_SIZE;
    if (buffer_size < length) {
        return 0;
    }
    const auto offset = static_cast<off_t>(std::uint64_t{first_sector} * SECTOR_SIZE);
    if (::lseek(fd, offset, SEEK_SET) != offset) {
        return 0;
    }
    return length;
}

// The unit of a direct read of fd: a block device's logical block, and for
// anything else, which does not answer BLKSSZGET (the block layer's own
// request), the largest block. 0 when the read-back buffer cannot be read
// into at those bounds: then the read-back fails rather than fall back to a
// read that the cache can answer.
std::size_t direct_read_unit(int fd, bool& block_device) noexcept {
    int logical_block = 0;
    block_device = ::ioctl(fd, BLKSSZGET, &logical_block) == 0;
    if (!block_device) {
        return LARGEST_BLOCK;
    }
    const auto size = static_cast<std::size_t>(logical_block);
    if (logical_block <= 0 || size > LARGEST_BLOCK || (size & (size - 1)) != 0) {
        return 0;
    }
    return size;
}

enum class comparison : std::uint8_t { same, different, refused };

// Reads whole units from the one that holds `offset` to the one that holds
// the last byte written, and compares only the bytes written. A read that
// comes back short at the end of the device is compared as far as it goes,
// which must still be past the last byte written. A read refused with
// EINVAL is a direct read that the file does not take at these bounds.
comparison compare_in_units(off_t offset, std::span<const std::uint8_t> written, std::size_t unit,
                            int fd) noexcept {
    const auto step = static_cast<off_t>(unit);
    const off_t end = offset + static_cast<off_t>(written.size());
    const off_t last = (end + step - 1) / step * step;
    for (off_t at = offset - offset % step; at < end;) {
        const std::size_t length = std::min(static_cast<std::size_t>(last - at), read_back_buffer.size());
        const ssize_t got = ::pread(fd, read_back_buffer.data(), length, at);
        if (got < 0) {
            return errno == EINVAL ? comparison::refused : comparison::different;
        }
        const off_t from = std::max(at, offset);
        const off_t to = std::min(at + static_cast<off_t>(length), end);
        if (at + got < to ||
            std::memcmp(read_back_buffer.data() + (from - at), written.data() + (from - offset),
                        static_cast<std::size_t>(to - from)) != 0) {
            return comparison::different;
        }
        at += static_cast<off_t>(length);
    }
    return comparison::same;
}

// The largest folio the page cache holds a file's data in: a PMD's worth,
// 2 MiB on x86-64 (Linux 6.18 reads ahead into folios of up to that).
constexpr off_t LARGEST_FOLIO = off_t{2} * 1024 * 1024;

// Drops the cached pages of [offset, offset + length) of fd once they are
// flushed, so that the next read of the range comes from the device and not
// from the memory the write went into. The kernel keeps any folio that the
// range covers only in part (a write-back of a few sectors lies inside one
// page, and read-ahead makes folios of up to 2 MiB), so the range is widened
// to whole folios of the largest size: at most 2 MiB of other clean blocks
// of the disk leave the cache with it. The kernel keeps, too, every page
// that a process has mapped, and every page not yet written back.
bool drop_cached_range(off_t offset, std::size_t length, int fd) noexcept {
    const off_t first = offset - offset % LARGEST_FOLIO;
    const off_t end = offset + static_cast<off_t>(length);
    const off_t last = (end + LARGEST_FOLIO - 1) / LARGEST_FOLIO * LARGEST_FOLIO;
    return ::posix_fadvise(fd, first, last - first, POSIX_FADV_DONTNEED) == 0;
}

// A loop device reads its backing file through that file's page cache
// unless it does direct I/O, and even then a file system that journals its
// data answers from there: the range goes from that cache too, where the
// file can be reached.
dropped_cache drop_backing_file_range(off_t offset, std::size_t length, int fd) noexcept {
    const loop_backing backing = open_loop_backing_file(fd);
    if (!backing.loop) {
        return dropped_cache::none;
    }
    if (backing.fd < 0) {
        return dropped_cache::not_reached;
    }
    // A drop that fails leaves the read-back as it would be without one.
    static_cast<void>(drop_cached_range(static_cast<off_t>(backing.offset) + offset, length, backing.fd));
    close_drive(backing.fd);
    return dropped_cache::backing_file;
}

// The read-back of a file that refuses direct reads: sector by sector as
// written, through its cache, once the range is dropped from it. A cache
// the range was not dropped from, and a block device's, where nothing is
// dropped, would answer with the write itself: no read-back then.
read_back_result read_through_the_cache(read_back_result result, bool file_dropped, off_t offset,
                                        std::span<const std::uint8_t> written, int fd) noexcept {
    if (!file_dropped) {
        return result;
    }
    result.path = read_back_path::through_the_cache;
    result.same = compare_in_units(offset, written, SECTOR_SIZE, fd) == comparison::same;
    return result;
}

// Whether the device gives back, past the page cache, exactly the bytes
// that were written from `offset` on: a device that takes a write and loses
// it (a loop device over a file whose writes come back short reports both
// the write and the flush as done) is caught here. The read is direct, so
// no cached page can answer it, not even one that another process maps,
// unless the file system answers direct reads from its cache; the range is
// dropped from there first. Only a file that refuses direct reads (ramfs,
// an overlay over it) is read through the cache once the range is dropped.
read_back_result read_back(off_t offset, std::span<const std::uint8_t> written, int fd) noexcept {
    read_back_result result;
    bool block_device = false;
    const std::size_t unit = direct_read_unit(fd, block_device);
    // What the drop takes out of the cache has been written back.
    const bool file_dropped = !block_device && drop_cached_range(offset, written.size(), fd);
    if (block_device) {
        result.dropped = drop_backing_file_range(offset, written.size(), fd);
    } else if (file_dropped) {
        result.dropped = dropped_cache::file;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1) {
        return result;
    }
    // With the descriptor's own flags and O_DIRECT, the change can only be
    // refused (EINVAL) on a descriptor that F_GETFL has just shown open.
    if (::fcntl(fd, F_SETFL, flags | O_DIRECT) != 0) {
        return read_through_the_cache(result, file_dropped, offset, written, fd);
    }
    const comparison compared =
        unit == 0 ? comparison::different : compare_in_units(offset, written, unit, fd);
    // Cannot fail: these are the flags the descriptor had a moment ago.
    static_cast<void>(::fcntl(fd, F_SETFL, flags));
    // An overlay over ramfs takes the flag and refuses the read.
    if (compared == comparison::refused) {
        return read_through_the_cache(result, file_dropped, offset, written, fd);
    }
    if (unit != 0) {
        result.path = read_back_path::direct;
        result.unit = unit;
        result.same = compared == comparison::same;
    }
    return result;
}

}  // namespace

int open_bios_drive(std::uint8_t drive) noexcept {
    device_path path{};
    if (map_bios_drive(drive, path) != map_lookup::found) {
        return -1;
    }
    return ::open(path.data(), O_RDWR | O_LARGEFILE);
}

int open_read_only(const char* path) noexcept {
    return ::open(path, O_RDONLY | O_LARGEFILE | O_CLOEXEC | O_NONBLOCK);
}

bool read_sectors(std::uint32_t first_sector, std::span<std::uint8_t> buffer, std::uint32_t count,
                  int fd) noexcept {
    const std::size_t length = prepare_transfer(first_sector, buffer.size(), count, fd);
    return length != 0 && ::read(fd, buffer.data(), length) == static_cast<ssize_t>(length);
}

// The read-back belongs to the write: `true` means the sectors are on the
// disk, which is what the caller needs before it restarts the machine, and
// no caller can forget it.
bool write_sectors(std::uint32_t first_sector, std::span<const std::uint8_t> buffer, std::uint32_t count,
                   int fd) noexcept {
    const std::size_t length = prepare_transfer(first_sector, buffer.size(), count, fd);
    return length != 0 && ::write(fd, buffer.data(), length) == static_cast<ssize_t>(length) &&
           ::fsync(fd) == 0 &&
           read_back(static_cast<off_t>(std::uint64_t{first_sector} * SECTOR_SIZE), buffer.first(length), fd)
               .same;
}

read_back_result read_back_sectors(std::uint32_t first_sector, std::span<const std::uint8_t> expected,
                                   std::uint32_t count, int fd) noexcept {
    if (count == 0 || count > std::numeric_limits<std::uint32_t>::max() / SECTOR_SIZE ||
        expected.size() < std::size_t{count} * SECTOR_SIZE) {
        return {};
    }
    return read_back(static_cast<off_t>(std::uint64_t{first_sector} * SECTOR_SIZE),
                     expected.first(std::size_t{count} * SECTOR_SIZE), fd);
}

void close_drive(int fd) noexcept {
    ::close(fd);
}

}  // namespace ospick
