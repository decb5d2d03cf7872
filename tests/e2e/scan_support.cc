/*
 * Runs the inspector's scan, or another command, as a child process under a time limit and
 * collects its output, error text, status and duration. Before the exec the child can enter a
 * mount namespace of its own, where a /sys/block and /dev built from a scan_view cover the real
 * ones. Runs without a view hold a file lock shared, and no_whole_machine_scan holds the same lock
 * exclusively, so the two exclude each other. A loop device can also be set up that no test
 * descriptor holds open; a forked keeper detaches it when its pipe closes.
 */
#include "e2e/scan_support.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ospick::e2e {
namespace {

// How long a run may take to end once the time limit has freed what it
// waited for.
constexpr auto GRACE_AFTER_TIME_LIMIT = std::chrono::seconds(10);
// A fixed path outside the tests' own directories, so that test processes running side by side
// meet at the same lock.
constexpr const char* STALL_LOCK = "/tmp/ospick-scan-tests.lock";

// The lock, shared or exclusive, held until the descriptor closes.
int take_lock(int how) {
    // flock needs no write access, only a descriptor. Close-on-exec matters here: the lock belongs
    // to the open file, and a program started meanwhile would otherwise keep it held after this
    // descriptor is closed.
    const int fd = ::open(STALL_LOCK, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << STALL_LOCK << ": " << std::strerror(errno);
    while (fd >= 0 && ::flock(fd, how) != 0 && errno == EINTR) {
    }
    return fd;
}

// In the child, before the exec, where standard error is already the
// run's own: says what failed and ends the child.
void must(bool done, const std::string& what) {
    if (!done) {
        // The text ends up in the run's error file, and run_scan reports status 126 as a failed
        // set-up together with that text.
        std::fprintf(stderr, "scan view: %s: %s\n", what.c_str(), std::strerror(errno));
        std::fflush(stderr);
        ::_exit(126);
    }
}

// Without a newline find gives npos, and the whole text is returned; an empty file gives an empty
// string.
std::string first_line(const std::string& path) {
    const bytes data = read_file(path);
    const std::string text(data.begin(), data.end());
    return text.substr(0, text.find('\n'));
}

// Builds the view in a tmpfs of the child's own mount namespace and mounts
// it over /sys/block and /dev, there only.
void enter_view(const std::string& root, const scan_view& view) {
    must(::unshare(CLONE_NEWNS) == 0, "unshare");
    // Where the root mount is shared, the mounts below would otherwise propagate out of the new
    // namespace and cover /sys/block and /dev for the whole machine.
    must(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "mount --make-rprivate /");
    // A second run in the same directory finds the mount point already there, while the earlier
    // tmpfs went away with its namespace.
    must(::mkdir(root.c_str(), 0755) == 0 || errno == EEXIST, "mkdir " + root);
    // The flags must not include MS_NODEV, since the device nodes made further down have to be
    // openable.
    must(::mount("ospick-scan-view", root.c_str(), "tmpfs", 0, "mode=0755") == 0, "tmpfs on " + root);
    const std::string block = root + "/block";
    const std::string dev = root + "/dev";
    for (const std::string& directory :
         {block, dev, dev + "/disk", dev + "/disk/by-id", dev + "/disk/by-path"}) {
        must(::mkdir(directory.c_str(), 0755) == 0, "mkdir " + directory);
    }
    // Maps the name shown in the view to the real device behind it. The entry is resolved to its
    // full sysfs path, so the link made from it still leads to the real directory once /sys/block
    // is covered.
    for (const auto& [name, real] : view.block) {
        std::array<char, PATH_MAX> sysfs{};
        const std::filesystem::path entry = std::filesystem::path("/sys/block") / real;
        must(::realpath(entry.c_str(), sysfs.data()) != nullptr, entry.string());
        const auto files = view.files.find(name);
        if (files == view.files.end()) {
            must(::symlink(sysfs.data(), (std::filesystem::path(block) / name).c_str()) == 0, "link " + name);
        } else {
            // A disk with files of its own gets a plain directory instead of a link, as sysfs
            // itself cannot be given other contents. The given files are written after the four
            // copied ones, so a given size, for example, is the one that counts. Their paths must
            // be relative: an absolute one would replace the directory in the join.
            const std::filesystem::path own = std::filesystem::path(block) / name;
            must(::mkdir(own.c_str(), 0755) == 0, "mkdir " + own.string());
            for (const char* copied : {"dev", "size", "ro", "removable"}) {
                const bytes text = read_file((std::filesystem::path(sysfs.data()) / copied).string());
                write_file(own / copied, text);
            }
            for (const auto& [path, text] : files->second) {
                std::filesystem::create_directories((own / path).parent_path());
                write_file(own / path, bytes(text.begin(), text.end()));
            }
        }
        // "MAJOR:MINOR"
        const std::string number = first_line((std::filesystem::path(sysfs.data()) / "dev").string());
        // For "7:3" the first call yields 7 and stops at the colon, and the second starts behind
        // it, yields 3 and must stop at the end of the text. first_line has already removed the
        // newline that would fail that check.
        char* end = nullptr;
        const unsigned long major_number = std::strtoul(number.c_str(), &end, 10);
        must(*end == ':', "dev of " + real);
        const unsigned long minor_number = std::strtoul(end + 1, &end, 10);
        must(*end == '\0', "dev of " + real);
        // Such a name becomes a character device with the numbers of /dev/null, so the scan meets
        // a node that exists but is no block device.
        const bool character = std::find(view.character_nodes.begin(), view.character_nodes.end(), name) !=
                               view.character_nodes.end();
        must(::mknod((std::filesystem::path(dev) / name).c_str(), (character ? S_IFCHR : S_IFBLK) | 0600,
                     character ? ::makedev(1, 3)
                               : ::makedev(static_cast<unsigned>(major_number),
                                           static_cast<unsigned>(minor_number))) == 0,
             "node " + name);
    }
    must(::mknod((dev + "/null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0, "/dev/null");
    for (const auto& [links, directory] :
         {std::pair{&view.by_id, "by-id"}, std::pair{&view.by_path, "by-path"}}) {
        for (const auto& [link, name] : *links) {
            const std::filesystem::path path = std::filesystem::path(dev) / "disk" / directory / link;
            // A bare name such as sda becomes ../../sda, which leads from /dev/disk/by-id back to
            // /dev/sda; an absolute target is kept as given.
            const std::string text = name.starts_with('/') ? name : "../../" + name;
            must(::symlink(text.c_str(), path.c_str()) == 0, "link " + path.string());
        }
    }
    // The covering comes last because the loop above still looks up the real entries through
    // /sys/block.
    must(::mount(block.c_str(), "/sys/block", nullptr, MS_BIND, nullptr) == 0, "the view over /sys/block");
    must(::mount(dev.c_str(), "/dev", nullptr, MS_BIND, nullptr) == 0, "the view over /dev");
}

// Also true when waitpid fails, in which case status keeps the caller's value. The child is
// checked before the clock, so one that has already ended counts even after the deadline.
bool ended_within(pid_t child, int& status, std::chrono::steady_clock::time_point until) {
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

// Blocks until the scans that hold the lock shared have finished.
no_whole_machine_scan::no_whole_machine_scan() : fd_(take_lock(LOCK_EX)) {
}

no_whole_machine_scan::~no_whole_machine_scan() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

unheld_loop_device::unheld_loop_device(const std::string& backing_file) {
    const int backing = ::open(backing_file.c_str(), O_RDONLY | O_CLOEXEC);
    // Read-only is the only flag asked for. With autoclear the kernel would detach the device at
    // its last close, and the test's own descriptor is closed just below.
    const attached_loop loop = attach_free_loop(backing, LO_FLAGS_READ_ONLY);
    if (backing >= 0) {
        ::close(backing);
    }
    if (loop.fd >= 0) {
        ::close(loop.fd);  // no holder of the test's own
        path_ = loop.node;
    }
    std::array<int, 2> ends{};
    if (path_.empty() || ::pipe2(ends.data(), O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot attach a loop device to " << backing_file;
        return;
    }
    keeper_ = ::fork();
    if (keeper_ == 0) {
        // Keeps nothing of the test's open but the pipe, and outlives it.
        ::close_range(0, static_cast<unsigned>(ends[0]) - 1, 0);
        ::close_range(static_cast<unsigned>(ends[0]) + 1, ~0U, 0);
        // Nothing is ever written to the pipe: the read returns 0 once every write end is closed,
        // which also happens if the test process dies. That is why the keeper had to close its own
        // copy of the write end, or it would wait for itself.
        std::array<char, 1> byte{};
        while (::read(ends[0], byte.data(), byte.size()) != 0 && errno == EINTR) {
        }
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        ::_exit(fd >= 0 && ::ioctl(fd, LOOP_CLR_FD, 0) == 0 ? 0 : 1);
    }
    ::close(ends[0]);
    to_keeper_ = ends[1];
    if (keeper_ < 0) {
        ADD_FAILURE() << "no process to detach " << path_;
    }
}

unheld_loop_device::~unheld_loop_device() {
    // Closing the pipe is the signal to detach, so it has to come before the wait for the keeper.
    if (to_keeper_ >= 0) {
        ::close(to_keeper_);
    }
    int status = 0;
    if (keeper_ > 0 &&
        !ended_within(keeper_, status, std::chrono::steady_clock::now() + GRACE_AFTER_TIME_LIMIT)) {
        ADD_FAILURE() << path_ << " is not detached yet: something still waits for its disk";
    } else if (keeper_ > 0) {
        EXPECT_EQ(status, 0) << "the keeper could not detach " << path_;
    }
}

scan_result run_scan(const temp_dir& dir, const std::vector<std::string>& arguments,
                     const scan_options& options) {
    scan_result result;
    std::vector<std::string> command = options.wrapper;
    // A wrapper goes in front of whatever is run. With options.command set, arguments is not used.
    if (options.command.empty()) {
        command.emplace_back(OSPICK_INSPECT_BINARY);
        command.emplace_back("--scan");
        command.insert(command.end(), arguments.begin(), arguments.end());
    } else {
        command.insert(command.end(), options.command.begin(), options.command.end());
    }
    // The pointers lead into the strings of command, which must stay unchanged until the exec; the
    // extra element is the null that ends the list.
    std::vector<char*> argv(command.size() + 1, nullptr);
    std::transform(command.begin(), command.end(), argv.begin(),
                   [](std::string& part) { return part.data(); });
    // Standard error goes to a file, so the loop below has one pipe to drain and the child cannot
    // block on a second one.
    const std::string err_file = dir / "record.scan.err";
    std::string asan_options;
    if (const char* asan = std::getenv("ASAN_OPTIONS"); asan != nullptr && !options.wrapper.empty()) {
        asan_options = std::string(asan) + ":detect_leaks=0";  // LeakSanitizer cannot run under a tracer
    }
    // Only a scan of the real machine needs the lock. It is taken before the clock starts, so
    // waiting for it does not count towards the time limit.
    const int shared_lock = options.view ? -1 : take_lock(LOCK_SH);
    std::array<int, 2> out{};
    EXPECT_EQ(::pipe2(out.data(), O_CLOEXEC), 0);
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = ::open("/dev/null", O_RDONLY);
        if (err < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err, 2) < 0 ||
            ::chdir(dir.path().c_str()) != 0 ||
            (!asan_options.empty() && ::setenv("ASAN_OPTIONS", asan_options.c_str(), 1) != 0)) {
            ::_exit(126);
        }
        // Entered after the redirections, so that a failure inside is written to the error file
        // and /dev/null above was still the real one.
        if (options.view) {
            enter_view(dir / "view", *options.view);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    auto until = started + options.time_limit;
    std::array<char, 65536> part{};
    // Ends at the end of the output or at a second deadline. With a limit of 2 seconds,
    // at_time_limit is called just after 2 seconds, to free what the run waits for, and reading is
    // given up about 10 seconds later.
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now > until && !result.timed_out) {
            result.timed_out = true;
            if (options.at_time_limit) {
                options.at_time_limit();
            }
            until = now + GRACE_AFTER_TIME_LIMIT;
        } else if (now > until) {
            break;  // still held open: the caller of a real scan would hang here
        }
        pollfd wait{out[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        // A remainder under a millisecond is cut to 0 and raised to 1, since 0 would make the loop
        // spin and a negative value would wait without limit. A timeout or an interrupted call
        // goes back to the clock.
        if (::poll(&wait, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) {
            continue;
        }
        const ssize_t got = ::read(out[0], part.data(), part.size());
        // The end of the output comes only when each process that inherited the pipe has closed
        // it, not just the child.
        if (got <= 0) {
            break;
        }
        result.out.append(part.data(), static_cast<std::size_t>(got));
    }
    result.took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ::close(out[0]);
    int status = 0;
    if (!ended_within(child, status, std::chrono::steady_clock::now() + GRACE_AFTER_TIME_LIMIT)) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        ADD_FAILURE() << "the scan did not end";
    }
    // A run ended by a signal is given as a shell would give it: SIGKILL, number 9, becomes 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (shared_lock >= 0) {
        ::close(shared_lock);
    }
    const bytes err = read_file(err_file);
    result.err.assign(err.begin(), err.end());
    EXPECT_NE(result.status, 126) << "cannot set up the scan: " << result.err;
    return result;
}

nlohmann::json scan_json(const scan_result& run) {
    const nlohmann::json scan = nlohmann::json::parse(run.out, nullptr, false);
    EXPECT_FALSE(scan.is_discarded()) << "no JSON report:\n" << run.out << run.err;
    // An empty object stands in for output that does not parse, so that later lookups with value()
    // find nothing instead of throwing.
    return scan.is_discarded() ? nlohmann::json::object() : scan;
}

// Null when the report has no such disk or no list of disks at all; the first match is taken.
nlohmann::json disk_named(const nlohmann::json& scan, const std::string& name) {
    const nlohmann::json disks = scan.value("disks", nlohmann::json::array());
    const auto found = std::find_if(disks.begin(), disks.end(), [&](const nlohmann::json& disk) {
        return disk.value("name", "") == name;
    });
    return found == disks.end() ? nlohmann::json(nullptr) : *found;
}

}  // namespace ospick::e2e
