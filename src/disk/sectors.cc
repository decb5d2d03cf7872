#include "disk/disk.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace ospick {
namespace {

static_assert(sizeof(off_t) == 8, "offsets past 4 GiB need a 64-bit off_t");

// What the read-back after a write lands in; a longer write is compared in
// parts of this size.
std::array<std::uint8_t, std::size_t{TRACK_SECTORS} * SECTOR_SIZE> read_back_buffer;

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

// Drops the cached pages of [offset, offset + length) once they are
// flushed, so that the next read of the range comes from the device and not
// from the memory the write went into. The kernel keeps any page the range
// covers only in part (a write-back of a few sectors lies inside one page),
// so the range is widened to whole pages; any wider would evict other cached
// blocks of the disk. An O_DIRECT read would need the length aligned to the
// device's logical sector, which a write-back of 512-byte sectors on a disk
// of 4096-byte sectors is not.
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
// the write and the flush as done) is caught here.
bool reads_back_as_written(off_t offset, std::span<const std::uint8_t> written, int fd) noexcept {
    if (!drop_cached_range(offset, written.size(), fd)) {
        return false;
    }
    while (!written.empty()) {
        const std::size_t part = std::min(written.size(), read_back_buffer.size());
        if (::pread(fd, read_back_buffer.data(), part, offset) != static_cast<ssize_t>(part) ||
            std::memcmp(read_back_buffer.data(), written.data(), part) != 0) {
            return false;
        }
        written = written.subspan(part);
        offset += static_cast<off_t>(part);
    }
    return true;
}

}  // namespace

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

}  // namespace ospick
