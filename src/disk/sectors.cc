#include "disk/disk.h"

#include <algorithm>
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

// A direct read needs its buffer, offset and length aligned to the device's
// logical block. No disk the BIOS boots from has a logical block larger
// than this, and it is the page size of every machine that has a BIOS.
constexpr std::size_t DIRECT_ALIGNMENT = 4096;

// What the read-back after a write lands in: the track in whole blocks of
// the largest logical block. A longer write is compared in parts of this size.
constexpr std::size_t READ_BACK_SIZE =
    (std::size_t{TRACK_SECTORS} * SECTOR_SIZE + DIRECT_ALIGNMENT - 1) / DIRECT_ALIGNMENT * DIRECT_ALIGNMENT;
alignas(DIRECT_ALIGNMENT) std::array<std::uint8_t, READ_BACK_SIZE> read_back_buffer;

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
// request), a page: a multiple of any logical block up to DIRECT_ALIGNMENT,
// and of any file system's direct-I/O alignment. 0 when the read-back
// buffer cannot be read into at those bounds: then the read-back fails
// rather than fall back to a read that the cache can answer.
std::size_t direct_read_unit(int fd) noexcept {
    int logical_block = 0;
    const long unit = ::ioctl(fd, BLKSSZGET, &logical_block) == 0 ? logical_block : ::sysconf(_SC_PAGESIZE);
    const auto size = static_cast<std::size_t>(unit);
    if (unit <= 0 || size > DIRECT_ALIGNMENT || (size & (size - 1)) != 0) {
        return 0;
    }
    return size;
}

// Reads whole units from the one that holds `offset` to the one that holds
// the last byte written, and compares only the bytes written. A read that
// comes back short at the end of the device is compared as far as it goes,
// which must still be past the last byte written.
bool reads_back_in_units(off_t offset, std::span<const std::uint8_t> written, std::size_t unit,
                         int fd) noexcept {
    const auto step = static_cast<off_t>(unit);
    const off_t end = offset + static_cast<off_t>(written.size());
    const off_t last = (end + step - 1) / step * step;
    for (off_t at = offset - offset % step; at < end;) {
        const std::size_t length = std::min(static_cast<std::size_t>(last - at), read_back_buffer.size());
        const ssize_t got = ::pread(fd, read_back_buffer.data(), length, at);
        const off_t from = std::max(at, offset);
        const off_t to = std::min(at + static_cast<off_t>(length), end);
        if (got < 0 || at + got < to ||
            std::memcmp(read_back_buffer.data() + (from - at), written.data() + (from - offset),
                        static_cast<std::size_t>(to - from)) != 0) {
            return false;
        }
        at += static_cast<off_t>(length);
    }
    return true;
}

// Drops the cached pages of [offset, offset + length) once they are
// flushed, so that the next read of the range comes from the device and not
// from the memory the write went into. The kernel keeps any page the range
// covers only in part (a write-back of a few sectors lies inside one page),
// so the range is widened to whole pages; any wider would evict other cached
// blocks of the disk. It keeps, too, every page that a process has mapped:
// this is only for files that refuse direct reads.
bool drop_cached_range(off_t offset, std::size_t length, int fd) noexcept {
    const auto page = static_cast<off_t>(::sysconf(_SC_PAGESIZE));
    const off_t first = offset - offset % page;
    const off_t end = offset + static_cast<off_t>(length);
    const off_t last = (end + page - 1) / page * page;
    return ::posix_fadvise(fd, first, last - first, POSIX_FADV_DONTNEED) == 0;
}

// True when the device gives back, past the page cache, exactly the bytes
// that were written from `offset` on: a device that takes a write and loses
// it (a loop device over a file whose writes come back short reports both
// the write and the flush as done) is caught here. The read is direct
// (O_DIRECT on the descriptor's open file, taken off again afterwards), so
// no cached page can answer it, not even one that another process maps.
// Only a file that refuses direct reads (ramfs, for one) is read,
// sector by sector as written, through the cache once the range is dropped.
bool reads_back_as_written(off_t offset, std::span<const std::uint8_t> written, int fd) noexcept {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1) {
        return false;
    }
    // With the descriptor's own flags and O_DIRECT, the change can only be
    // refused (EINVAL) on a descriptor that F_GETFL has just shown open, so
    // errno is not asked: that would cost the loader more than the
    // read-back itself.
    if (::fcntl(fd, F_SETFL, flags | O_DIRECT) != 0) {
        return drop_cached_range(offset, written.size(), fd) &&
               reads_back_in_units(offset, written, SECTOR_SIZE, fd);
    }
    const std::size_t unit = direct_read_unit(fd);
    const bool same = unit != 0 && reads_back_in_units(offset, written, unit, fd);
    // Cannot fail: these are the flags the descriptor had a moment ago.
    static_cast<void>(::fcntl(fd, F_SETFL, flags));
    return same;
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
           reads_back_as_written(static_cast<off_t>(std::uint64_t{first_sector} * SECTOR_SIZE),
                                 buffer.first(length), fd);
}

void close_drive(int fd) noexcept {
    ::close(fd);
}

}  // namespace ospick
