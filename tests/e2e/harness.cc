/*
 * Prepares disk images, drive maps and loop devices for the end-to-end tests, runs the tool on
 * them in a child process and gathers what it printed, opened and wrote and how it ended. A test
 * usually builds a disk_dir, which writes the image and a drvmap.inf naming it, and passes its
 * directory to run_ospick. write_drive_map refuses a map that leads outside that directory unless
 * the target is in the set of loop devices kept by loop_device, so a loop device must be attached
 * before a map names it. File names starting with "record" belong to the harness and are left out
 * of the reported file events.
 */
#include "e2e/harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "disk/disk.h"

namespace ospick::e2e {
namespace {

// The loop_device constructor adds its node here, the destructor removes it, and write_drive_map
// accepts nodes found here as targets outside the test's directory.
std::set<std::string>& attached_loop_devices() {
    static std::set<std::string> devices;
    return devices;
}

// A part counts only once its zero byte is seen: "a\0b\0" gives "a" and "b", while text after the
// last zero is dropped. Two zeros in a row give an empty part.
std::vector<std::string> split_zero_terminated(const bytes& data) {
    std::vector<std::string> parts;
    std::string part;
    for (const std::uint8_t byte : data) {
        if (byte == 0) {
            parts.push_back(part);
            part.clear();
        } else {
            part.push_back(static_cast<char>(byte));
        }
    }
    return parts;
}

}  // namespace

std::string text_of_file(const std::string& path) {
    const bytes data = read_file(path);
    return {data.begin(), data.end()};
}

// An empty line in the middle is kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The space added to the label keeps "Size" from matching a line that starts with "Sizes". From
// "Size   12" the result is "12"; a missing row gives a readable text instead, which then shows up
// in the failed comparison.
std::string row(const std::string& out, const std::string& label) {
    const std::vector<std::string> lines = lines_of(out);
    const auto found = std::find_if(lines.begin(), lines.end(),
                                    [&](const std::string& line) { return line.rfind(label + " ", 0) == 0; });
    return found == lines.end() ? "(no row " + label + ")"
                                : found->substr(found->find_first_not_of(' ', label.size()));
}

bool have_root() {
    return ::geteuid() == 0;
}

bool have_program(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null").c_str()) == 0;
}

// Any value except an empty one and "false" counts, so CI=0 is taken as running under CI.
bool under_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0' && std::strcmp(ci, "false") != 0;
}

temp_dir::temp_dir() {
    const char* tmpdir = std::getenv("TMPDIR");
    const std::filesystem::path base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    // The path is made absolute because the child processes change into this directory. mkdtemp
    // replaces the six X in place, so name holds the real path afterwards.
    std::string name = (std::filesystem::absolute(base) / "ospick-e2e-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp in " << base << ": " << std::strerror(errno);
    }
    path_ = name;
}

temp_dir::~temp_dir() {
    // With an error_code, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// ASSERT_TRUE only returns from this function, so after a failure the caller carries on with the
// test marked as failed.
void write_file(const std::string& path, const bytes& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

void write_file(const std::string& path, const std::string& content) {
    write_file(path, bytes(content.begin(), content.end()));
}

// A file that cannot be opened gives an empty result and no failure; run_ospick relies on this for
// output files that were not created.
bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The flag is set only after both calls succeed, so a failed attempt is made again by the next
// caller. Once entered, the namespace holds for the rest of the process and for its children.
void enter_private_mount_namespace() {
    static bool entered = false;
    if (entered) {
        return;
    }
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "unshare: " << std::strerror(errno);
    // A new mount namespace keeps the propagation of the mounts it copies. Without this step,
    // mounts made by a test under a shared mount would also appear outside.
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << "mount --make-rprivate /: " << std::strerror(errno);
    entered = true;
}

bool is_mount_point(const std::string& path) {
    // A mounted file system has a different device number from the directory above it. If either
    // stat fails, the answer is false.
    struct stat inside {};
    struct stat parent {};
    return ::stat(path.c_str(), &inside) == 0 && ::stat((path + "/..").c_str(), &parent) == 0 &&
           inside.st_dev != parent.st_dev;
}

mount_guard::~mount_guard() {
    if (is_mount_point(path_)) {
        ::umount2(path_.c_str(), MNT_DETACH);
    }
}

// Returns an open descriptor that the caller must close, or a negative fd on failure. The backing
// descriptor remains the caller's; a negative one skips the loop.
attached_loop attach_free_loop(int backing, std::uint32_t flags, std::uint32_t block_size) {
    attached_loop loop;
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        ADD_FAILURE() << "/dev/loop-control: " << std::strerror(errno);
        return loop;
    }
    for (int attempt = 0; backing >= 0 && attempt < 50 && loop.fd < 0; ++attempt) {
        // The kernel only names a free device here and does not reserve it, so another process can
        // take it before LOOP_CONFIGURE. That is why the whole sequence is repeated, up to 50
        // times.
        const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            break;
        }
        const std::string node = "/dev/loop" + std::to_string(number);
        const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // node not made yet
            continue;
        }
        // One ioctl sets the backing file, the flags and the block size together, so the device is
        // never visible half configured.
        loop_config config{};
        config.fd = static_cast<std::uint32_t>(backing);
        config.block_size = block_size;
        config.info.lo_flags = flags;
        if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            loop = {node, fd};
        } else {
            ::close(fd);  // taken by someone else meanwhile: try the next free one
        }
    }
    ::close(control);
    return loop;
}

loop_device::loop_device(const std::string& backing_file, bool read_only, std::uint32_t block_size,
                         bool direct_io) {
    const int backing = ::open(backing_file.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    const attached_loop loop =
        attach_free_loop(backing,
                         static_cast<std::uint32_t>(LO_FLAGS_AUTOCLEAR) |
                             (read_only ? static_cast<std::uint32_t>(LO_FLAGS_READ_ONLY) : 0U) |
                             (direct_io ? static_cast<std::uint32_t>(LO_FLAGS_DIRECT_IO) : 0U),
                         block_size);
    // The attached loop device holds its own reference to the backing file, so this descriptor is
    // no longer needed.
    if (backing >= 0) {
        ::close(backing);
    }
    if (loop.fd < 0) {
        ADD_FAILURE() << "cannot attach a loop device to " << backing_file;
        return;
    }
    // On Linux 6.18 a block device's page cache takes its block size at the
    // first open: a loop device whose logical block is set above the page
    // size while it is open (here, and in any other process that opened it
    // meanwhile) keeps pages smaller than its blocks, and every buffered
    // write back fails (EIO, "lost async page write"). Setting the block
    // size for the page cache (BLKBSZSET) is what losetup's later first
    // open does.
    int page_cache_block = static_cast<int>(block_size);
    // With pages of 4096 bytes, a block size of 8192 takes this step and one of 512 or 4096 skips
    // it.
    if (block_size > static_cast<std::uint32_t>(::sysconf(_SC_PAGESIZE)) &&
        ::ioctl(loop.fd, BLKBSZSET, &page_cache_block) != 0) {
        ADD_FAILURE() << "BLKBSZSET " << block_size << " on " << loop.node << ": " << std::strerror(errno);
    }
    fd_ = loop.fd;
    path_ = loop.node;
    attached_loop_devices().insert(path_);
}

loop_device::~loop_device() {
    if (fd_ >= 0) {
        ::ioctl(fd_, LOOP_CLR_FD, 0);
        ::close(fd_);
        // Once detached, the number can be given to another process's device, so a later drive map
        // must not be allowed to name it.
        attached_loop_devices().erase(path_);
    }
}

// One read from offset 0, so the result is shorter than size when the device ends earlier, and
// empty on an error.
bytes loop_device::read_all(std::size_t size) const {
    bytes data(size);
    const ssize_t got = ::pread(fd_, data.data(), size, 0);
    data.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return data;
}

sample::sample(const testing::chain_layout& layout) : chain(testing::build_chain(layout)) {
    image = chain.data;
    image.resize(IMAGE_SIZE, 0x5A);
    // Takes the second MDT record when there is one, otherwise the first, so the chain must hold
    // at least one.
    entry = chain.mdt_records[1 < chain.mdt_records.size() ? 1 : 0];
    // Fills the bytes the tool may change with a known value, so that both a write and a missing
    // write show. For an entry at 754 these are bytes 800 to 834: the description, the selector at
    // 825 and the ims name from 826.
    for (std::size_t i = 46; i <= 80; ++i) {
        image[entry + i] = 0xAA;
    }
}

// Offsets here count from the entry: with the entry at 754, offset 71 changes byte 825 of the
// image. The stored image itself is left alone.
bytes sample::with(const testing::entry_bytes& changes) const {
    bytes expected = image;
    for (const auto& [offset, value] : changes) {
        expected[entry + offset] = value;
    }
    return expected;
}

void expect_same_bytes(const bytes& actual, const bytes& expected, std::size_t entry) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        // The conversion to int makes a failure print numbers instead of characters. The entry
        // offset is computed with signs, so a byte before the entry shows as negative.
        ASSERT_EQ(int{actual[i]}, int{expected[i]})
            << "byte " << i << " (entry offset " << static_cast<long>(i) - static_cast<long>(entry) << ")";
    }
}

// Keeps a mistaken test from sending the tool to a real disk. A map in which no device is found
// for drive 0x80 is written unchecked, which lets tests use malformed maps.
void write_drive_map(const temp_dir& dir, const std::string& text) {
    // Find the device exactly as the tool will, from what it will read.
    const std::string seen = text.substr(0, DRIVE_MAP_READ);
    device_path path{};
    if (find_device_path(std::span<const char>(seen.data(), seen.size()), 0x80, path) && path[0] != '\0') {
        const std::filesystem::path named(path.data());
        // A relative name is resolved against the test's directory because run_ospick starts the
        // tool there.
        const std::filesystem::path where =
            named.is_absolute() ? named : std::filesystem::path(dir.path()) / named;
        std::error_code error;
        // Resolves symbolic links and ".." even when the last part does not exist. On an error the
        // path is empty, matches neither condition below and is refused.
        const auto target = std::filesystem::weakly_canonical(where, error);
        const std::string resolved = target.string();
        // Without the added slash, a neighbouring directory whose name merely begins with this
        // one's would pass.
        const bool inside_dir = resolved.rfind(dir.path() + "/", 0) == 0;
        const bool own_loop = attached_loop_devices().contains(resolved);
        if (!inside_dir && !own_loop) {
            FAIL() << "drvmap.inf would send the tool to " << resolved
                   << ", which is neither in the test's directory nor a loop device it attached";
        }
    }
    // The whole text is written, including what lies beyond the part the tool reads.
    write_file(dir / "drvmap.inf", text);
}

disk_dir::disk_dir(bytes content) : image(std::move(content)) {
    write_file(image_path(), image);
    // The name is relative, so it appears in a trace as plain "disk.img", which is what the tests
    // search for.
    write_drive_map(dir, "80=disk.img\n");
}

run_result run_ospick(const temp_dir& dir, const std::vector<std::string>& arguments,
                      const run_options& options) {
    run_result result;
    const std::string record = dir / "record";
    const std::string out_file = dir / "record.out";
    const std::string err_file = dir / "record.err";
    std::filesystem::create_directories(record);

    std::vector<std::string> command = {OSPICK_NSRUN};
    if (options.restart == restart_command::standin) {
        command.insert(command.end(), {"--standin", record});
    } else {
        command.emplace_back("--no-restart-command");
    }
    if (options.close_standard_descriptors) {
        command.emplace_back("--close-std");
    }
    if (options.close_output_descriptors) {
        command.emplace_back("--close-output");
    }
    if (options.hide_dev_null) {
        command.emplace_back("--hide-dev-null");
    }
    if (options.file_size_limit) {
        command.insert(command.end(), {"--fsize", std::to_string(*options.file_size_limit)});
    }
    // Ends the runner's own options, so that the wrapper and arguments such as "-h" are passed on
    // untouched. The order is runner, its options, "--", wrapper, tool, arguments.
    command.emplace_back("--");
    command.insert(command.end(), options.wrapper.begin(), options.wrapper.end());
    command.emplace_back(OSPICK_BINARY);
    command.insert(command.end(), arguments.begin(), arguments.end());

    // The pointers lead into the strings of command, so command must not change from here on. The
    // extra element stays null, as execve requires.
    std::vector<char*> argv(command.size() + 1, nullptr);
    std::transform(command.begin(), command.end(), argv.begin(),
                   [](std::string& part) { return part.data(); });
    std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C",
                                            "OSPICK_E2E_MARKER=kept as given\tby the caller"};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
        // LeakSanitizer cannot run under a tracer.
        environment.push_back(std::string("ASAN_OPTIONS=") + asan +
                              (options.wrapper.empty() ? "" : ":detect_leaks=0"));
    }
    if (const char* ubsan = std::getenv("UBSAN_OPTIONS")) {
        environment.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
    }
    if (!options.snapshot_at_restart.empty()) {
        environment.push_back("OSPICK_TEST_IMAGE=" + options.snapshot_at_restart);
    }
    std::vector<char*> envp(environment.size() + 1, nullptr);
    std::transform(environment.begin(), environment.end(), envp.begin(),
                   [](std::string& entry) { return entry.data(); });

    // The watch is set before the fork so that no early event is missed. Being non-blocking, it
    // lets the read loop below end when the queue is empty.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    ::inotify_add_watch(watch, dir.path().c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_MODIFY);

    const pid_t child = ::fork();
    if (child == 0) {
        int out = -1;
        if (options.output == output_target::file) {
            out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        } else if (options.output == output_target::dev_full) {
            out = ::open("/dev/full", O_WRONLY);
        } else if (int ends[2]; ::pipe(ends) == 0) {
            ::close(ends[0]);  // nobody will ever read what the tool writes
            out = ends[1];
        }
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = ::open("/dev/null", O_RDONLY);
        // Status 126 marks a failed preparation, checked after the run; _exit keeps the child from
        // running the test program's own exit handlers.
        if (out < 0 || err < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
            ::chdir(dir.path().c_str()) != 0) {
            ::_exit(126);
        }
        // A shell keeps a signal ignored that it was started with, so the
        // disposition passes through the runner to the tool.
        ::signal(SIGPIPE, options.sigpipe_ignored ? SIG_IGN : SIG_DFL);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            ADD_FAILURE() << "the run did not end within the time limit";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A death by signal is reported as in a shell: SIGKILL, number 9, gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    alignas(inotify_event) char events[64 * 1024];
    for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            // Events without a name concern the directory itself and say nothing about a file in
            // it.
            if (event->len > 0) {
                const std::string name = event->name;
                if (name.rfind("record", 0) != 0) {
                    if ((event->mask & IN_OPEN) != 0) {
                        result.opened.insert(name);
                    }
                    // This event comes when a descriptor opened for writing is closed, even if
                    // nothing was written; IN_MODIFY below reports actual changes.
                    if ((event->mask & IN_CLOSE_WRITE) != 0) {
                        result.opened_for_writing.insert(name);
                    }
                    if ((event->mask & IN_MODIFY) != 0) {
                        result.written.insert(name);
                    }
                }
            }
            // The records vary in length: each is the fixed header followed by len bytes of name
            // and padding.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);

    result.out = text_of_file(out_file);
    result.err = text_of_file(err_file);
    EXPECT_NE(result.status, 125) << "the namespace runner refused to start the tool:\n" << result.err;
    EXPECT_NE(result.status, 126) << "cannot set up the run";
    if (options.restart == restart_command::standin && std::filesystem::exists(record + "/args")) {
        result.restarted = true;
        result.restart_arguments = split_zero_terminated(read_file(record + "/args"));
        result.restart_environment = split_zero_terminated(read_file(record + "/env"));
        result.image_at_restart = read_file(record + "/image");
        result.restart_descriptors = text_of_file(record + "/fds");
        const std::string ignored = text_of_file(record + "/sigign");
        EXPECT_FALSE(ignored.empty()) << "the stand-in recorded no signal mask";
        result.restart_ignored_signals = std::strtoull(ignored.c_str(), nullptr, 16);
    }
    // The records are removed so that a second run in the same directory cannot take them for a
    // restart of its own.
    std::filesystem::remove(record + "/args");
    std::filesystem::remove(record + "/env");
    std::filesystem::remove(record + "/image");
    std::filesystem::remove(record + "/fds");
    std::filesystem::remove(record + "/sigign");
    return result;
}

device_trace read_device_trace(const std::string& trace_file, const std::string& device) {
    device_trace trace;
    trace.calls = text_of_file(trace_file);
    // The pattern stops after O_RDWR, so further flags still match. If nothing matches, opened_at
    // is npos and fd is not filled in, so callers check opened_at first.
    trace.opened_at = trace.calls.find("openat(AT_FDCWD, \"" + device + "\", O_RDWR");
    if (trace.opened_at != std::string::npos) {
        // From a line ending in ") = 3" this takes "3", the text between "= " and the end of the
        // line.
        const std::size_t fd_at = trace.calls.find("= ", trace.opened_at) + 2;
        trace.fd = trace.calls.substr(fd_at, trace.calls.find('\n', fd_at) - fd_at);
    }
    return trace;
}

// Unlike run_ospick, this passes on the caller's environment, looks the program up in PATH and
// waits without a time limit.
command_result run_command(const temp_dir& dir, std::vector<std::string> command, bool traced) {
    command_result result;
    const std::string out_file = dir / "record.command.out";
    const std::string err_file = dir / "record.command.err";
    std::string asan_options;
    if (const char* asan = std::getenv("ASAN_OPTIONS"); asan != nullptr && traced) {
        asan_options = std::string(asan) + ":detect_leaks=0";
    }
    std::vector<char*> argv(command.size() + 1, nullptr);
    std::transform(command.begin(), command.end(), argv.begin(),
                   [](std::string& part) { return part.data(); });
    const pid_t child = ::fork();
    if (child == 0) {
        const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
            ::chdir(dir.path().c_str()) != 0 ||
            (!asan_options.empty() && ::setenv("ASAN_OPTIONS", asan_options.c_str(), 1) != 0)) {
            ::_exit(126);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = text_of_file(out_file);
    result.err = text_of_file(err_file);
    std::filesystem::remove(out_file);
    std::filesystem::remove(err_file);
    return result;
}

inspect_result run_inspect(const temp_dir& dir, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& wrapper) {
    std::vector<std::string> command = wrapper;
    command.emplace_back(OSPICK_INSPECT_BINARY);
    command.insert(command.end(), arguments.begin(), arguments.end());
    // A wrapper is taken to be a tracer, so leak detection is turned off whenever one is given.
    return run_command(dir, command, !wrapper.empty());
}

bytes golden_disk(const testing::golden_area& area, const std::vector<testing::golden_bytes>& changes) {
    bytes image = testing::golden_image(area);
    image.resize(IMAGE_SIZE, 0x5A);
    // The changes come after the padding, so they may lie anywhere in the full image, including
    // beyond the hand-written area.
    testing::put_golden(image, changes);
    return image;
}

std::string usage_text() {
    return "Usage:\n"
           "'ospick Boot Description [/ims=filename]'\n"
           "'ospick x [/ims=filename]' where x is an entry number from 1 to x\n"
           "'ospick /Next [/ims=filename]'\n"
           "Note: Don't include a space before the optional /ims switch\n"
           "\n"
           "In addition a file named 'drvmap.inf' must exist.  This file is used\n"
           "to map the Linux hard drive device files to the BIOS drives.\n"
           "Here's an example: 80=/dev/hda\n"
           "\n";
}

}  // namespace ospick::e2e
