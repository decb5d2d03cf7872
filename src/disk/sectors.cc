#include "disk/disk.h"

#include <limits>

#include <sys/types.h>
#include <unistd.h>

namespace ospick {
namespace {

static_assert(sizeof(off_t) == 8, "offsets past 4 GiB need a 64-bit off_t");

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

}  // namespace

bool read_sectors(std::uint32_t first_sector, std::span<std::uint8_t> buffer, std::uint32_t count,
                  int fd) noexcept {
    const std::size_t length = prepare_transfer(first_sector, buffer.size(), count, fd);
    return length != 0 && ::read(fd, buffer.data(), length) == static_cast<ssize_t>(length);
}

bool write_sectors(std::uint32_t first_sector, std::span<const std::uint8_t> buffer, std::uint32_t count,
                   int fd) noexcept {
    const std::size_t length = prepare_transfer(first_sector, buffer.size(), count, fd);
    return length != 0 && ::write(fd, buffer.data(), length) == static_cast<ssize_t>(length) &&
           ::fsync(fd) == 0;
}

}  // namespace ospick
