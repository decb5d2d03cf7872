// What ospick's open for reading and writing and its write would meet on a
// device, found without opening it so: the inspector's prediction.
#include "disk/disk.h"

#include <cerrno>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ospick {
namespace {

// The inode's own flags (chattr), or 0 where the file system has none.
unsigned inode_flags(int fd) noexcept {
    int flags = 0;
    return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? static_cast<unsigned>(flags) : 0U;
}

}  // namespace

write_check check_write_access(const char* path, int fd) noexcept {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return {write_obstacle::open_refused, errno};
    }
    if (S_ISDIR(status.st_mode)) {
        return {write_obstacle::open_refused, EISDIR};
    }
    // The open's permission and file system checks, and the immutable flag.
    if (::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0) {
        return {write_obstacle::open_refused, errno};
    }
    // The append-only flag is the open's own check, which faccessat does
    // not make: an open for writing without O_APPEND fails.
    if ((inode_flags(fd) & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0) {
        return {write_obstacle::open_refused, EPERM};
    }
    if (!S_ISBLK(status.st_mode)) {
        return {};
    }
    int read_only = 0;
    if (::ioctl(fd, BLKROGET, &read_only) == 0 && read_only != 0) {
        return {write_obstacle::read_only_device, 0};
    }
    // A loop device writes into its backing file through a descriptor it
    // opened before: an append-only flag set since changes nothing, an
    // immutable one fails every write, and with it the flush.
    const loop_backing backing = open_loop_backing_file(fd);
    if (backing.fd < 0) {
        return {};
    }
    const bool immutable = (inode_flags(backing.fd) & FS_IMMUTABLE_FL) != 0;
    ::close(backing.fd);
    return immutable ? write_check{write_obstacle::immutable_backing_file, 0} : write_check{};
}

}  // namespace ospick
