// ospick-inspect --scan: every whole disk of this machine, read as ospick
// reads its disk and walked with the same code, to show which of them hold
// the boot manager's data and the drvmap.inf line that names each.
//
// O_NONBLOCK does not bound a block device's read: a disk that never answers
// holds its reader in the kernel. On Linux 6 a kill ends the read itself,
// but the last close of the device waits for the read still in flight, and
// the next open for that close, and no signal ends those waits. So each disk
// is read by a child process that hands the sectors back through a pipe;
// the children run at once, the scan waits for them until one deadline,
// kills those that miss it, and goes on without waiting for one that cannot
// end before its disk answers. Nothing else the scan does waits on a
// device: udev's links are read as text and followed only inside /dev.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "disk/disk.h"
#include "inspect/inspect.h"

namespace ospick::inspect {
namespace {

using std::chrono::steady_clock;

constexpr std::size_t DATA_SIZE = std::size_t{TRACK_SECTORS} * SECTOR_SIZE;
constexpr const char* SYS_BLOCK = "/sys/block/";
constexpr const char* BY_ID = "/dev/disk/by-id/";
constexpr const char* BY_PATH = "/dev/disk/by-path/";
// A killed child that has not ended by then waits in the kernel for its device.
constexpr auto REAP_GRACE = std::chrono::milliseconds(500);
constexpr auto REAP_POLL = std::chrono::milliseconds(5);
// Longer than any sysfs attribute read here, and than a backing file's path.
constexpr std::size_t ATTRIBUTE_MAX = 4096;
// A direct read needs its buffer, offset and length in whole logical
// blocks; no disk that a BIOS boots from has a block larger than a page.
constexpr std::size_t DIRECT_ALIGNMENT = 4096;
constexpr std::size_t DIRECT_READ_SIZE =
    (DATA_SIZE + DIRECT_ALIGNMENT - 1) / DIRECT_ALIGNMENT * DIRECT_ALIGNMENT;
// Links followed from a name to the node it leads to: udev's take one.
constexpr int LINK_HOPS_MAX = 8;
constexpr const char* DEV = "/dev/";
// The unit serial number page of a SCSI disk (SATA disks too, through
// libata): byte 1 the page code, bytes 2 and 3 the length, then the number.
constexpr std::uint8_t UNIT_SERIAL_NUMBER_PAGE = 0x80;
constexpr std::size_t VPD_HEADER = 4;

static_assert(std::char_traits<char>::length(SUGGESTED_LINK) == DEVICE_PATH_MAX,
              "ospick takes exactly 8 bytes of path after \"80=\"");
static_assert(sizeof(dev_t) == sizeof(std::uint64_t));

// What the child says, ahead of the sectors when it read them.
enum class child_stage : std::int32_t { read, open_failed, not_the_device, read_failed };
struct child_word {
    child_stage stage = child_stage::read;
    std::int32_t error = 0;
};

// The child's read: static, as ospick's own buffers are, and aligned for a
// direct read.
alignas(DIRECT_ALIGNMENT) std::array<std::uint8_t, DIRECT_READ_SIZE> child_sectors;
constexpr std::size_t MESSAGE_SIZE = sizeof(child_word) + DATA_SIZE;

// A short text file such as a sysfs attribute, without the blanks around
// it; empty when there is no such file.
std::string attribute(const std::string& path) {
    std::array<char, ATTRIBUTE_MAX> text{};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return {};
    }
    const ssize_t got = ::read(fd, text.data(), text.size());
    ::close(fd);
    const std::string_view read(text.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
    const char* blanks = " \t\n";
    const std::size_t first = read.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return std::string(read.substr(first, read.find_last_not_of(blanks) + 1 - first));
}

// The serial number in a unit serial number page as sysfs gives it
// (vpd_pg80), without the blanks around it; empty when there is none.
std::string unit_serial_number(const std::string& path) {
    std::array<std::uint8_t, ATTRIBUTE_MAX> page{};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return {};
    }
    const ssize_t got = ::read(fd, page.data(), page.size());
    ::close(fd);
    if (got < static_cast<ssize_t>(VPD_HEADER) || page[1] != UNIT_SERIAL_NUMBER_PAGE) {
        return {};
    }
    const std::size_t length = std::min<std::size_t>((std::size_t{page[2]} << 8U) | page[3],
                                                     static_cast<std::size_t>(got) - VPD_HEADER);
    const std::string_view number(reinterpret_cast<const char*>(page.data()) + VPD_HEADER, length);
    constexpr std::string_view blanks(" \t\n\0", 4);
    const std::size_t first = number.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return std::string(number.substr(first, number.find_last_not_of(blanks) + 1 - first));
}

// The names in a directory, numbers compared as numbers; none when it
// cannot be read.
std::vector<std::string> names_in(const std::string& directory) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(directory, error), end; !error && entry != end;
         entry.increment(error)) {
        names.push_back(entry->path().filename().string());
    }
    std::sort(names.begin(), names.end(), [](const std::string& left, const std::string& right) {
        return ::strverscmp(left.c_str(), right.c_str()) < 0;
    });
    return names;
}

// "ram0", "zram1", "loop12": the stem, then a number.
bool numbered(std::string_view name, std::string_view stem) {
    return name.size() > stem.size() && name.starts_with(stem) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// "8:16" as /sys/block/NAME/dev holds it.
std::optional<std::uint64_t> device_number(const std::string& text) {
    unsigned major_number = 0;
    unsigned minor_number = 0;
    const char* end = text.data() + text.size();
    const auto [colon, major_error] = std::from_chars(text.data(), end, major_number);
    if (major_error != std::errc() || colon == end || *colon != ':') {
        return std::nullopt;
    }
    const auto [rest, minor_error] = std::from_chars(colon + 1, end, minor_number);
    if (minor_error != std::errc() || rest != end) {
        return std::nullopt;
    }
    return ::makedev(major_number, minor_number);
}

// udev's links in one of its directories, with the device each one reaches.
struct udev_link {
    std::string path;
    std::uint64_t device = 0;
};

// The block device that `path` names, its links followed as text: a link
// that leads out of /dev is not followed, so that no file system a link
// may point into (one that never answers, say) is ever asked. udev's links
// name the kernel's node ("../../sda"), and the node is taken with lstat.
// A relative path starts in the working directory, where drvmap.inf is.
std::optional<std::uint64_t> device_named_by(std::string path) {
    for (int hop = 0; hop <= LINK_HOPS_MAX; ++hop) {
        path = std::filesystem::path(path).lexically_normal().string();
        if ((hop > 0 || path.starts_with('/')) && !path.starts_with(DEV)) {
            return std::nullopt;
        }
        std::array<char, ATTRIBUTE_MAX> text{};
        const ssize_t length = ::readlink(path.c_str(), text.data(), text.size());
        if (length < 0) {
            struct stat node {};
            if (errno != EINVAL || ::lstat(path.c_str(), &node) != 0 || !S_ISBLK(node.st_mode)) {
                return std::nullopt;
            }
            return node.st_rdev;
        }
        const std::string_view target(text.data(), static_cast<std::size_t>(length));
        if (static_cast<std::size_t>(length) == text.size() || target.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
        path = target.starts_with('/') ? std::string(target)
                                       : (std::filesystem::path(path).parent_path() / target).string();
    }
    return std::nullopt;
}

std::vector<udev_link> links_in(const std::string& directory) {
    std::vector<udev_link> links;
    for (const std::string& name : names_in(directory)) {
        const std::string path = directory + name;
        if (const std::optional<std::uint64_t> device = device_named_by(path)) {
            links.push_back({path, *device});
        }
    }
    return links;
}

std::vector<std::string> links_to(const std::vector<udev_link>& links, std::uint64_t device) {
    std::vector<std::string> paths;
    for (const udev_link& link : links) {
        if (link.device == device) {
            paths.push_back(link.path);
        }
    }
    return paths;
}

bool send_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::write(fd, data, size);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Reads sectors 0 to 62 past the page cache where the device allows it, in
// whole logical blocks, so that the scan neither fills the cache nor drops
// what others hold in it; else through the cache, asking for no read-ahead.
// How many bytes came, or -1 with errno.
ssize_t read_sectors_directly(int fd) {
    int logical_block = 0;
    const int flags = ::fcntl(fd, F_GETFL);
    const bool direct = ::ioctl(fd, BLKSSZGET, &logical_block) == 0 && logical_block > 0 &&
                        static_cast<std::size_t>(logical_block) <= DIRECT_ALIGNMENT &&
                        DIRECT_ALIGNMENT % static_cast<std::size_t>(logical_block) == 0 && flags != -1 &&
                        ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
    if (direct) {
        const auto block = static_cast<std::size_t>(logical_block);
        const std::size_t length = (DATA_SIZE + block - 1) / block * block;
        const ssize_t got = ::pread(fd, child_sectors.data(), length, 0);
        if (got >= 0 || errno != EINVAL) {
            return got;
        }
        ::fcntl(fd, F_SETFL, flags);  // refused after all: read through the cache
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    return ::pread(fd, child_sectors.data(), DATA_SIZE, 0);
}

// The child: reads sectors 0 to 62 of `device`, if it is still the device
// numbered so, and sends what came of it down `out`.
[[noreturn]] void read_in_child(const char* device, std::uint64_t number, int out) {
    // Nothing of the caller's stays open in here: a child left waiting for
    // its device must not hold the caller's output pipe, or anything else.
    if (out > 0) {
        ::close_range(0, static_cast<unsigned>(out) - 1, 0);
    }
    ::close_range(static_cast<unsigned>(out) + 1, ~0U, 0);
    child_word word;
    // The node is looked at before it is opened: the open of some character
    // devices acts (a watchdog arms), and only a block device is read. The
    // open then goes through the node looked at, so that another node put
    // in its place meanwhile is never opened.
    const int node = ::open(device, O_PATH | O_CLOEXEC);
    struct stat status {};
    if (node < 0) {
        word = {child_stage::open_failed, errno};
    } else if (::fstat(node, &status) != 0 || !S_ISBLK(status.st_mode) || status.st_rdev != number) {
        word = {child_stage::not_the_device, 0};
    } else {
        const std::string reopen = "/proc/self/fd/" + std::to_string(node);
        int fd = open_read_only(reopen.c_str());
        if (fd < 0 && errno == ENOENT) {  // no /proc: the node's name, checked again below
            fd = open_read_only(device);
        }
        if (fd < 0) {
            word = {child_stage::open_failed, errno};
        } else if (::fstat(fd, &status) != 0 || !S_ISBLK(status.st_mode) || status.st_rdev != number) {
            word = {child_stage::not_the_device, 0};
        } else {
            errno = 0;
            const ssize_t got = read_sectors_directly(fd);
            if (got < static_cast<ssize_t>(DATA_SIZE)) {
                word = {child_stage::read_failed, got < 0 ? errno : 0};
            }
        }
        if (fd >= 0) {
            close_drive(fd);
        }
    }
    std::array<std::uint8_t, sizeof word> head{};
    std::memcpy(head.data(), &word, sizeof word);
    if (send_all(out, head.data(), head.size()) && word.stage == child_stage::read) {
        send_all(out, child_sectors.data(), DATA_SIZE);
    }
    ::_exit(0);
}

void take_word(scanned_disk& disk, const child_word& word, bytes sectors) {
    data_area_facts& area = disk.area;
    area.error = word.error;
    switch (word.stage) {
    case child_stage::read:
        if (sectors.size() == DATA_SIZE) {
            take_sectors(area, sectors);
            return;
        }
        area.read = read_outcome::not_read;
        disk.reason = "the process that read it ended before it sent the sectors";
        return;
    case child_stage::open_failed:
        area.read = read_outcome::not_opened;
        break;
    case child_stage::not_the_device:
        area.read = read_outcome::not_opened;
        disk.reason = disk.device + " is no longer the device that /sys/block/" + disk.name + " describes";
        return;
    case child_stage::read_failed:
        area.read = read_outcome::not_read;
        if (word.error == 0) {
            disk.reason =
                "it holds " + std::to_string(disk.size) + " bytes, fewer than the 32,256 of sectors 0 to 62";
        }
        break;
    }
    if (word.error == ENOMEDIUM) {
        disk.answer = scan_answer::no_medium;
    }
}

// A disk's reader, and what it has sent so far.
struct reader {
    std::size_t disk = 0;  // in the scan's list, which may move while it grows
    pid_t child = -1;
    int from = -1;  // the pipe's end; -1 once the child closed its own
    std::vector<std::uint8_t> message = std::vector<std::uint8_t>(MESSAGE_SIZE);
    std::size_t got = 0;
};

// Starts the disk's reader; false, with the reason, when none can be.
bool start_reader(reader& reading, scanned_disk& disk, std::uint64_t number) {
    data_area_facts& area = disk.area;
    area.read = read_outcome::not_read;
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        area.error = errno;
        disk.reason = "no pipe for the process that would read it";
        return false;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        read_in_child(disk.device.c_str(), number, ends[1]);
    }
    const int fork_error = errno;
    ::close(ends[1]);
    if (child < 0) {
        ::close(ends[0]);
        area.error = fork_error;
        disk.reason = "no process could be started to read it";
        return false;
    }
    reading.child = child;
    reading.from = ends[0];
    return true;
}

// Takes what the readers send until each has ended or the scan's one
// deadline has passed.
void take_until_deadline(std::vector<reader>& readers, steady_clock::time_point deadline) {
    std::vector<pollfd> waits;
    for (;;) {
        waits.clear();
        for (const reader& reading : readers) {
            if (reading.from >= 0) {
                waits.push_back({reading.from, POLLIN, 0});
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
        if (waits.empty() || left <= 0) {
            return;
        }
        if (::poll(waits.data(), waits.size(), static_cast<int>(left)) <= 0) {
            continue;
        }
        for (reader& reading : readers) {
            const auto ready = std::find_if(waits.begin(), waits.end(),
                                            [&](const pollfd& wait) { return wait.fd == reading.from; });
            if (ready == waits.end() || ready->revents == 0) {
                continue;
            }
            const ssize_t part = ::read(reading.from, reading.message.data() + reading.got,
                                        reading.message.size() - reading.got);
            if (part > 0) {
                reading.got += static_cast<std::size_t>(part);
            } else if (part == 0 || errno != EINTR) {
                ::close(reading.from);
                reading.from = -1;
            }
        }
    }
}

// Kills the readers that missed the deadline, and waits a little for every
// reader to end: one that waits in the kernel for its device ends only when
// the device answers, and the scan does not wait for that.
void end_readers(std::vector<reader>& readers, std::vector<scanned_disk>& disks) {
    for (const reader& reading : readers) {
        if (reading.from >= 0) {
            ::kill(reading.child, SIGKILL);
        }
    }
    const auto until = steady_clock::now() + REAP_GRACE;
    std::vector<bool> reaped(readers.size(), false);
    for (;;) {
        bool waiting = false;
        for (std::size_t i = 0; i < readers.size(); ++i) {
            int status = 0;
            reaped[i] = reaped[i] || ::waitpid(readers[i].child, &status, WNOHANG) != 0;
            waiting = waiting || !reaped[i];
        }
        if (!waiting || steady_clock::now() >= until) {
            break;
        }
        std::this_thread::sleep_for(REAP_POLL);
    }
    for (std::size_t i = 0; i < readers.size(); ++i) {
        reader& reading = readers[i];
        scanned_disk& disk = disks[reading.disk];
        if (reading.from >= 0) {
            ::close(reading.from);
            disk.answer = scan_answer::not_answering;
            disk.reason = "no answer within " + std::to_string(SCAN_DEADLINE_SECONDS) + " seconds; ";
            disk.reason += reaped[i] ? "the read was given up"
                                     : "its reader (process " + std::to_string(reading.child) +
                                           ") waits in the kernel until the disk answers";
        } else if (reading.got < sizeof(child_word)) {
            disk.reason = "the process that read it ended without a word";
        } else {
            child_word word;
            std::memcpy(&word, reading.message.data(), sizeof word);
            take_word(disk, word, bytes(reading.message).subspan(sizeof word, reading.got - sizeof word));
        }
    }
}

// udev's names that say which disk it is come before those that only
// number it; any of them before the kernel's name, which can move.
bool numbers_only(const std::string& link) {
    const std::string_view name = std::string_view(link).substr(link.rfind('/') + 1);
    return name.starts_with("wwn-") || name.starts_with("nvme-eui.");
}

// A word the shell takes as it stands, else quoted.
std::string shell_word(const std::string& word) {
    const bool plain = std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::strchr("/._-+:,=@%", c) != nullptr;
    });
    if (plain && !word.empty()) {
        return word;
    }
    std::string quoted = "'";
    for (const char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Text that a shell line carries and a terminal shows as it is, and that
// reads the same as bytes, as Latin-1 and as UTF-8: printable ASCII.
bool printable_ascii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

// printf's format that prints `text` and a line end, quoted for the shell.
std::string printf_format(const std::string& text) {
    std::string format;
    for (const char c : text) {
        format += c == '%' ? std::string("%%") : c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    return shell_word(format + "\\n");
}

// The line, the link it names, and the commands that make both in the
// directory that ospick runs in, as one command line: each step runs only
// when the one before it worked, however the line is run. The link replaces
// a symbolic link of that name, such as one that an earlier map left, and
// nothing else: where anything else has the name, the line stops before it
// changes a thing, wherever it is pasted. A name that is not printable
// ASCII gets no command: it could not be shown as it is, nor read back from
// the JSON report as the same bytes.
drive_map_suggestion suggest(const scanned_disk& disk) {
    drive_map_suggestion suggestion{std::string("80=") + SUGGESTED_LINK, "", false, {}};
    std::vector<std::string> links;
    std::copy_if(disk.by_id.begin(), disk.by_id.end(), std::back_inserter(links),
                 [](const std::string& link) { return !numbers_only(link); });
    std::copy_if(disk.by_id.begin(), disk.by_id.end(), std::back_inserter(links), numbers_only);
    links.insert(links.end(), disk.by_path.begin(), disk.by_path.end());
    const auto shown = std::find_if(links.begin(), links.end(), printable_ascii);
    if (shown != links.end()) {
        suggestion.link_target = *shown;
        suggestion.stable = true;
    } else if (disk.device.size() == DEVICE_PATH_MAX) {
        suggestion.line = "80=" + disk.device;
    } else {
        suggestion.link_target = disk.device;
    }
    if (!printable_ascii(suggestion.line) || !printable_ascii(suggestion.link_target)) {
        return suggestion;
    }
    const std::string write_map = "printf " + printf_format(suggestion.line) + " > " + DRIVE_MAP_FILE;
    if (suggestion.link_target.empty()) {
        suggestion.commands = {write_map};
        return suggestion;
    }
    const std::string link = SUGGESTED_LINK;
    suggestion.commands = {"[ -L " + link + " ] || [ ! -e " + link + " ] && ln -sfn " +
                           shell_word(suggestion.link_target) + " " + link + " && " + write_map};
    return suggestion;
}

// /dev/cciss/c0d0 is "cciss!c0d0" in /sys/block.
std::string node_of(const std::string& name) {
    std::string node = "/dev/" + name;
    std::replace(node.begin(), node.end(), '!', '/');
    return node;
}

void describe(scanned_disk& disk, const std::string& name, const std::string& sys) {
    disk.name = name;
    disk.device = node_of(name);
    std::uint64_t sectors = 0;
    const std::string size = attribute(sys + "/size");
    std::from_chars(size.data(), size.data() + size.size(), sectors);
    disk.size = sectors * 512;  // sysfs counts 512-byte sectors, whatever the disk's own
    disk.removable = attribute(sys + "/removable") == "1";
    disk.read_only = attribute(sys + "/ro") == "1";
    disk.model = attribute(sys + "/device/model");
    disk.serial = attribute(sys + "/device/serial");  // NVMe disks, some SCSI ones
    if (disk.serial.empty()) {
        disk.serial = unit_serial_number(sys + "/device/vpd_pg80");  // SCSI disks, SATA disks too
    }
    if (disk.serial.empty()) {
        disk.serial = attribute(sys + "/serial");  // virtio disks
    }
}

void find_mapped_disk(scan_report& scan) {
    scan.drive_map = look_up_drive_map();
    const std::optional<std::uint64_t> device = scan.drive_map.lookup == map_lookup::found
                                                    ? device_named_by(scan.drive_map.device.data())
                                                    : std::nullopt;
    for (std::size_t i = 0; device && i < scan.disks.size(); ++i) {
        if (scan.disks[i].number == *device) {
            scan.mapped_disk = i;
        }
    }
}

}  // namespace

scan_report scan_disks() {
    scan_report scan;
    scan.as_root = ::geteuid() == 0;
    const std::vector<udev_link> by_id = links_in(BY_ID);
    const std::vector<udev_link> by_path = links_in(BY_PATH);
    std::vector<reader> readers;
    for (const std::string& name : names_in(SYS_BLOCK)) {
        const std::string sys = SYS_BLOCK + name;
        // RAM disks hold nothing a BIOS boots from, and a loop device without
        // a backing file has nothing to read.
        const std::string backing = attribute(sys + "/loop/backing_file");
        const std::optional<std::uint64_t> number = device_number(attribute(sys + "/dev"));
        if (numbered(name, "ram") || numbered(name, "zram") || (numbered(name, "loop") && backing.empty()) ||
            !number) {
            continue;
        }
        scanned_disk& disk = scan.disks.emplace_back();
        describe(disk, name, sys);
        disk.dev = attribute(sys + "/dev");
        disk.number = *number;
        disk.loop_backing_file = backing;
        disk.by_id = links_to(by_id, *number);
        disk.by_path = links_to(by_path, *number);
        if (disk.size == 0) {
            disk.answer = scan_answer::no_medium;
            disk.reason = "its size is 0: no medium in the drive";
            continue;
        }
        reader& reading = readers.emplace_back();
        reading.disk = scan.disks.size() - 1;
        if (!start_reader(reading, disk, *number)) {
            readers.pop_back();
        }
    }
    take_until_deadline(readers, steady_clock::now() + std::chrono::seconds(SCAN_DEADLINE_SECONDS));
    end_readers(readers, scan.disks);
    for (scanned_disk& disk : scan.disks) {
        if (disk.area.found()) {
            disk.suggestion = suggest(disk);
            ++scan.found;
        }
    }
    find_mapped_disk(scan);
    return scan;
}

bool not_opened(const scanned_disk& disk) {
    return disk.answer == scan_answer::not_answering ||
           (disk.answer == scan_answer::read && disk.area.read == read_outcome::not_opened);
}

int exit_status_of(const scan_report& scan) {
    if (scan.found > 0) {
        return 0;
    }
    // Where a disk was not opened, or did not answer, the scan cannot say
    // that none holds the data.
    const bool incomplete = std::any_of(scan.disks.begin(), scan.disks.end(), not_opened);
    return report_of(incomplete ? outcome::open_failed : outcome::not_found_embr).exit_status;
}

}  // namespace ospick::inspect
