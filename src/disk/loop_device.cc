// A loop device's backing file, which the device's reads may go through.
#include "disk/disk.h"

#include <cerrno>
#include <string_view>

#include <fcntl.h>
#include <linux/loop.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace ospick {
namespace {

// The kernel's name of a backing file: a path of up to PATH_MAX bytes, a
// " (deleted)" after it where it was removed, and a line end.
std::array<char, 4096 + 16> backing_name;

// "/sys/block/loop<number>/loop/backing_file", or false where it does not fit.
bool sysfs_backing_file(std::uint32_t number, std::span<char> path) noexcept {
    constexpr std::string_view head = "/sys/block/loop";
    constexpr std::string_view tail = "/loop/backing_file";
    std::array<char, 10> digits{};  // of a 32-bit number
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    if (head.size() + count + tail.size() >= path.size()) {
        return false;
    }
    std::size_t at = head.copy(path.data(), head.size());
    while (count != 0) {
        path[at++] = digits[--count];
    }
    at += tail.copy(path.data() + at, tail.size());
    path[at] = '\0';
    return true;
}

// Reads the kernel's name of the backing file into backing_name, without
// its line end; nullptr where there is none to read.
const char* read_backing_name(std::uint32_t number) noexcept {
    std::array<char, 64> path{};
    if (!sysfs_backing_file(number, path)) {
        return nullptr;
    }
    const int fd = ::open(path.data(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    const ssize_t got = ::read(fd, backing_name.data(), backing_name.size() - 1);
    ::close(fd);
    if (got <= 0) {
        return nullptr;
    }
    auto length = static_cast<std::size_t>(got);
    if (backing_name[length - 1] == '\n') {
        --length;
    }
    backing_name[length] = '\0';
    return backing_name.data();
}

}  // namespace

loop_backing open_loop_backing_file(int fd) noexcept {
    loop_backing backing;
    // statx alone asks for a device's number and a file's identity: each
    // function the tool takes from libc costs the loader at every start.
    struct statx device {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &device) != 0 || !S_ISBLK(device.stx_mode) ||
        device.stx_rdev_major != LOOP_MAJOR) {
        return backing;
    }
    loop_info64 info{};
    if (::ioctl(fd, LOOP_GET_STATUS64, &info) != 0) {
        return backing;  // no file is bound to it
    }
    backing.loop = true;
    backing.direct_io = (info.lo_flags & LO_FLAGS_DIRECT_IO) != 0;
    backing.offset = info.lo_offset;
    backing.name = read_backing_name(info.lo_number);
    // The name is where the file was when the kernel last saw it, seen from
    // this process's root: only the file the device reads is opened.
    struct statx file {};
    if (backing.name == nullptr || ::statx(AT_FDCWD, backing.name, 0, STATX_INO, &file) != 0 ||
        makedev(file.stx_dev_major, file.stx_dev_minor) != info.lo_device || file.stx_ino != info.lo_inode) {
        return backing;
    }
    backing.fd = ::open(backing.name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    return backing;
}

}  // namespace ospick
