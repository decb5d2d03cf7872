#include "disk/disk.h"

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace ospick {
namespace {

// Zero at start and never cleared: at most DRIVE_MAP_READ bytes land in it,
// so the text always ends inside it.
std::array<char, DRIVE_MAP_SIZE> drive_map{};

using drive_key = std::array<char, 3>;

// "%2x=": two lower-case hex digits, or a blank and one digit below 0x10.
drive_key key_of(std::uint8_t drive) noexcept {
    constexpr const char* digits = "0123456789abcdef";
    const auto high = static_cast<unsigned>(drive >> 4U);
    return {high == 0 ? ' ' : digits[high], digits[drive & 0x0FU], '='};
}

bool load_drive_map() noexcept {
    // Non-blocking, so that a FIFO without a writer reads as empty instead
    // of holding the run in open(); a regular file reads as ever.
    const int fd = ::open(DRIVE_MAP_FILE, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // A short or failed read leaves zeros behind whatever arrived, and an
    // empty text simply matches no key.
    const ssize_t got = ::read(fd, drive_map.data(), DRIVE_MAP_READ);
    static_cast<void>(got);
    ::close(fd);
    return true;
}

}  // namespace

bool find_device_path(std::span<const char> map_text, std::uint8_t drive, device_path& path) noexcept {
    const auto text_end = std::find(map_text.begin(), map_text.end(), '\0');
    const drive_key key = key_of(drive);
    const auto match = std::search(map_text.begin(), text_end, key.begin(), key.end());
    if (match == text_end) {
        return false;
    }
    const auto from = match + static_cast<std::ptrdiff_t>(key.size());
    const auto length = std::min<std::size_t>(DEVICE_PATH_MAX, static_cast<std::size_t>(text_end - from));
    path.fill('\0');
    std::copy_n(from, length, path.begin());
    return true;
}

map_lookup map_bios_drive(std::uint8_t drive, device_path& path) noexcept {
    if (drive_map[0] == '\0' && !load_drive_map()) {
        return map_lookup::no_file;
    }
    return find_device_path(drive_map, drive, path) ? map_lookup::found : map_lookup::no_entry;
}

}  // namespace ospick
