// The read-back on this disk: the path that ospick's own read-back takes
// (the core finds it by reading), and what may still answer it from a cache.
#include <algorithm>
#include <charconv>
#include <fstream>
#include <string_view>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "inspect/inspect.h"

namespace ospick::inspect {
namespace {

// The super block options of the mount with this ID, from
// /proc/self/mountinfo: "ID PARENT MAJ:MIN ROOT POINT OPTIONS [TAGS] -
// TYPE SOURCE SUPER_OPTIONS".
std::string super_options(std::uint64_t mount_id) {
    std::ifstream mountinfo("/proc/self/mountinfo");
    for (std::string line; std::getline(mountinfo, line);) {
        std::uint64_t id = 0;
        const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), id);
        // from_chars takes all the digits, so ID 3 does not match a line that starts with 36.
        // Reading *end is fine even at the end of the line, where a std::string has its
        // terminating zero.
        if (error != std::errc() || id != mount_id || *end != ' ') {
            continue;
        }
        // The number of tags varies, so the fields are counted from the separator: skip its three
        // characters, then TYPE, then SOURCE. From "36 35 8:1 / /mnt rw shared:1 - ext4 /dev/sda1
        // rw,data=journal" this leaves "rw,data=journal". A missing field passes npos along and
        // ends as an empty string.
        const std::size_t separator = line.find(" - ");
        const std::size_t source = separator == std::string::npos ? separator : line.find(' ', separator + 3);
        const std::size_t options = source == std::string::npos ? source : line.find(' ', source + 1);
        return options == std::string::npos ? std::string() : line.substr(options + 1);
    }
    return {};
}

// ext4 journals a file's data with the mount's data=journal or the file's
// own j attribute, and then answers its direct reads from the page cache.
bool journals_data(int fd) {
    int flags = 0;
    // A failed ioctl counts as no attribute, and the mount's options are still looked at.
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
        (static_cast<unsigned>(flags) & FS_JOURNAL_DATA_FL) != 0) {
        return true;
    }
    struct statfs file_system {};
    struct statx mount {};
    // The kernel sets STATX_MNT_ID in stx_mask when it has filled in the mount ID; without that
    // bit the number must not be used. Any failure here ends as false, the same answer as for a
    // file that is not journalled.
    if (::fstatfs(fd, &file_system) != 0 || file_system.f_type != EXT4_SUPER_MAGIC ||
        ::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &mount) != 0 || (mount.stx_mask & STATX_MNT_ID) == 0) {
        return false;
    }
    const std::string options = super_options(mount.stx_mnt_id);
    // min turns a missing comma into the end of the string, so the last option is compared too,
    // and comma + 1 then ends the loop. In "rw,data=journal" the passes cover 0 to 2 and 3 to 15,
    // and the second one matches. Whole options are compared, so a longer one with the same
    // beginning does not count.
    for (std::size_t at = 0; at <= options.size();) {
        const std::size_t comma = std::min(options.find(',', at), options.size());
        if (std::string_view(options).substr(at, comma - at) == "data=journal") {
            return true;
        }
        at = comma + 1;
    }
    return false;
}

}  // namespace

const char* cache_reason_name(cache_reason reason) {
    switch (reason) {
    case cache_reason::refused_direct_read:
        return "refused_direct_read";
    case cache_reason::journalled_data:
        return "journalled_data";
    case cache_reason::loop_without_direct_io:
        return "loop_without_direct_io";
    case cache_reason::backing_file_not_reached:
        return "backing_file_not_reached";
    case cache_reason::backing_file_journalled_data:
        return "backing_file_journalled_data";
    case cache_reason::none:
        break;
    }
    // The JSON report checks for none itself and prints null, so this name does not appear there.
    return "none";
}

const char* cache_reason_text(cache_reason reason) {
    switch (reason) {
    case cache_reason::refused_direct_read:
        return "the file refuses direct reads, so ospick reads it back through the page cache once it has "
               "dropped the written range there; a page that a program maps stays and answers";
    case cache_reason::journalled_data:
        return "its file system journals the file's data (ext4 data=journal, or the file's j attribute) and "
               "answers direct reads from the page cache; ospick drops the written range there first, but a "
               "page that a program maps stays and answers";
    case cache_reason::loop_without_direct_io:
        return "the loop device reads its backing file through that file's page cache (loop/dio is 0); "
               "ospick drops the written range there first, but a page that a program maps stays and answers";
    case cache_reason::backing_file_not_reached:
        return "the loop device reads its backing file through that file's page cache (loop/dio is 0), and "
               "the file cannot be opened here as the one it reads (moved, deleted, or outside this mount "
               "namespace): nothing is dropped from that cache, and it may answer";
    case cache_reason::backing_file_journalled_data:
        return "the loop device's backing file lies on a file system that journals its data (ext4 "
               "data=journal, or the file's j attribute) and answers from the page cache; ospick drops the "
               "written range there first, but a page that a program maps stays and answers";
    case cache_reason::none:
        break;
    }
    return "nothing cached can answer it";
}

read_back_facts find_read_back(int fd, bytes data) {
    read_back_facts report;
    report.probe = read_back_sectors(0, data, TRACK_SECTORS, fd);
    const loop_backing backing = open_loop_backing_file(fd);
    report.loop = backing.loop;
    report.loop_direct_io = backing.direct_io;
    // The name may be null, which a std::string must not be assigned from.
    if (backing.name != nullptr) {
        report.backing_file = backing.name;
    }
    // The descriptor of the backing file belongs to this function and is closed here, while fd
    // stays the caller's. For a loop device the question concerns the backing file, so when that
    // could not be opened neither file is asked.
    if (backing.fd >= 0) {
        report.journalled_data = journals_data(backing.fd);
        ::close(backing.fd);
    } else if (!backing.loop) {
        report.journalled_data = journals_data(fd);
    }
    // The first match wins, so the order carries meaning. A refused direct read outranks the rest,
    // and a backing file that was not opened must be handled before journalled_data, which was not
    // determined for it. Journalling comes before the loop's own setting because it counts even
    // with direct I/O on: such a loop gives backing_file_journalled_data. If nothing matches,
    // cache keeps its initial value.
    if (report.probe.path == read_back_path::through_the_cache) {
        report.cache = cache_reason::refused_direct_read;
    } else if (report.probe.path != read_back_path::direct) {
        report.cache = cache_reason::none;  // there is no read-back to answer
    } else if (backing.loop && backing.fd < 0) {
        report.cache = backing.direct_io ? cache_reason::none : cache_reason::backing_file_not_reached;
    } else if (report.journalled_data) {
        report.cache =
            backing.loop ? cache_reason::backing_file_journalled_data : cache_reason::journalled_data;
    } else if (backing.loop && !backing.direct_io) {
        report.cache = cache_reason::loop_without_direct_io;
    }
    return report;
}

}  // namespace ospick::inspect
