// ospick-inspect --scan: every whole disk of this machine, read as ospick
// reads its disk and walked with the same code, to show which of them hold
// the boot manager's data and the drvmap.inf line that names each.
//
// O_NONBLOCK does not bound a block device's read: a disk that never answers
// holds its reader in the kernel. On Linux 6 a kill ends the read itself,
// but the last close of the device waits for the read still in flight, and
// the next open for that close, and no signal ends those waits. So each disk
// is read by a child process that hands the sectors back through a pipe;
// the scan waits for them until a deadline, kills a child that misses it,
// and goes on without waiting for one that cannot end before its disk
// answers.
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
#include <poll.h>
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

static_assert(std::char_traits<char>::length(SUGGESTED_LINK) == DEVICE_PATH_MAX,
              "ospick takes exactly 8 bytes of path after \"80=\"");
static_assert(sizeof(dev_t) == sizeof(std::uint64_t));

// What the child says, ahead of the sectors when it read them.
enum class child_stage : std::int32_t { read, open_failed, not_the_device, read_failed };
struct child_word {
    child_stage stage = child_stage::read;
    std::int32_t error = 0;
};

// The child's read, and what the scan receives of it: static, as ospick's
// own buffers are.
std::array<std::uint8_t, DATA_SIZE> child_sectors;
std::array<std::uint8_t, sizeof(child_word) + DATA_SIZE> received;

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

std::vector<udev_link> links_in(const std::string& directory) {
    std::vector<udev_link> links;
    for (const std::string& name : names_in(directory)) {
        const std::string path = directory + name;
        struct stat target {};
        if (::stat(path.c_str(), &target) == 0 && S_ISBLK(target.st_mode)) {
            links.push_back({path, target.st_rdev});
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
    const int fd = open_read_only(device);
    if (fd < 0) {
        word = {child_stage::open_failed, errno};
    } else {
        struct stat status {};
        if (::fstat(fd, &status) != 0 || !S_ISBLK(status.st_mode) || status.st_rdev != number) {
            word = {child_stage::not_the_device, 0};
        } else {
            // The sectors asked for and no more, and none of them left in the
            // page cache: what the next reader of the disk gets still comes
            // from the disk.
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
            errno = 0;
            if (!read_sectors(0, child_sectors, TRACK_SECTORS, fd)) {
                word = {child_stage::read_failed, errno};
            }
            const auto page = static_cast<off_t>(::sysconf(_SC_PAGESIZE));
            const off_t cached = (static_cast<off_t>(DATA_SIZE) + page - 1) / page * page;
            ::posix_fadvise(fd, 0, cached, POSIX_FADV_DONTNEED);
        }
        close_drive(fd);
    }
    std::array<std::uint8_t, sizeof word> head{};
    std::memcpy(head.data(), &word, sizeof word);
    if (send_all(out, head.data(), head.size()) && word.stage == child_stage::read) {
        send_all(out, child_sectors.data(), child_sectors.size());
    }
    ::_exit(0);
}

// Waits a little for a child to end. One that waits in the kernel for its
// device ends only when the device answers; the scan does not wait for that.
bool reap(pid_t child) {
    const auto until = steady_clock::now() + REAP_GRACE;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(REAP_POLL);
    }
    return true;
}

void take_word(scanned_disk& disk, const child_word& word, std::size_t sectors_received) {
    data_area_facts& area = disk.area;
    area.error = word.error;
    switch (word.stage) {
    case child_stage::read:
        if (sectors_received == DATA_SIZE) {
            take_sectors(area, bytes(received).subspan(sizeof word, DATA_SIZE));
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

// Reads the disk in a child process, and takes what it sends until the
// deadline.
void read_disk(scanned_disk& disk, std::uint64_t number) {
    data_area_facts& area = disk.area;
    area.read = read_outcome::not_read;
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        area.error = errno;
        disk.reason = "no pipe for the process that would read it";
        return;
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
        return;
    }
    const auto deadline = steady_clock::now() + std::chrono::seconds(SCAN_DEADLINE_SECONDS);
    std::size_t got = 0;
    bool ended = false;  // the child closed its end: all it sends is here
    while (!ended) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) {
            break;
        }
        pollfd wait{ends[0], POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        const ssize_t part = ::read(ends[0], received.data() + got, received.size() - got);
        if (part > 0) {
            got += static_cast<std::size_t>(part);
        } else if (part == 0 || errno != EINTR) {
            ended = true;
        }
    }
    ::close(ends[0]);
    if (!ended) {
        ::kill(child, SIGKILL);
        disk.answer = scan_answer::not_answering;
        disk.reason = "no answer within " + std::to_string(SCAN_DEADLINE_SECONDS) + " seconds; ";
        disk.reason += reap(child) ? "the read was given up"
                                   : "its reader (process " + std::to_string(child) +
                                         ") waits in the kernel until the disk answers";
        return;
    }
    reap(child);
    if (got < sizeof(child_word)) {
        disk.reason = "the process that read it ended without a word";
        return;
    }
    child_word word;
    std::memcpy(&word, received.data(), sizeof word);
    take_word(disk, word, got - sizeof word);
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

drive_map_suggestion suggest(const scanned_disk& disk) {
    drive_map_suggestion suggestion{std::string("80=") + SUGGESTED_LINK, "", false, {}};
    const auto named = std::find_if_not(disk.by_id.begin(), disk.by_id.end(), numbers_only);
    if (named != disk.by_id.end()) {
        suggestion.link_target = *named;
    } else if (!disk.by_id.empty() || !disk.by_path.empty()) {
        suggestion.link_target = disk.by_id.empty() ? disk.by_path.front() : disk.by_id.front();
    }
    suggestion.stable = !suggestion.link_target.empty();
    if (!suggestion.stable && disk.device.size() == DEVICE_PATH_MAX) {
        suggestion.line = "80=" + disk.device;
    } else if (!suggestion.stable) {
        suggestion.link_target = disk.device;
    }
    if (!suggestion.link_target.empty()) {
        suggestion.commands.push_back("ln -s " + shell_word(suggestion.link_target) + " " + SUGGESTED_LINK);
    }
    suggestion.commands.push_back("printf '" + suggestion.line + "\\n' > " + DRIVE_MAP_FILE);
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
    disk.serial = attribute(sys + "/device/serial");
    if (disk.serial.empty()) {
        disk.serial = attribute(sys + "/serial");  // virtio disks
    }
}

void find_mapped_disk(scan_report& scan) {
    scan.drive_map = look_up_drive_map();
    struct stat target {};
    if (scan.drive_map.lookup != map_lookup::found || ::stat(scan.drive_map.device.data(), &target) != 0 ||
        !S_ISBLK(target.st_mode)) {
        return;
    }
    for (std::size_t i = 0; i < scan.disks.size(); ++i) {
        if (scan.disks[i].number == target.st_rdev) {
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
        read_disk(disk, *number);
        if (disk.area.found()) {
            disk.suggestion = suggest(disk);
            ++scan.found;
        }
    }
    find_mapped_disk(scan);
    return scan;
}

int exit_status_of(const scan_report& scan) {
    return scan.found > 0 ? 0 : report_of(outcome::not_found_embr).exit_status;
}

}  // namespace ospick::inspect
