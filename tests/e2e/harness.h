// End-to-end harness: runs the built ospick binary as a user would, in a
// temporary working directory, always inside a private mount namespace whose
// /sbin/shutdown is a recording stand-in (or absent), never the real one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_chain.h"
#include "support/test_golden.h"

namespace ospick::e2e {

using bytes = std::vector<std::uint8_t>;

// Root is needed for namespaces and loop devices. Elsewhere these tests say
// skipped; under CI a skip would hide a gap, so it fails instead.
#define OSPICK_REQUIRE_ROOT()                                                                                \
    do {                                                                                                     \
        if (!::ospick::e2e::have_root()) {                                                                   \
            if (::ospick::e2e::under_ci()) {                                                                 \
                FAIL() << "end-to-end tests need root, and CI must run them";                                \
            }                                                                                                \
            GTEST_SKIP() << "end-to-end tests need root";                                                    \
        }                                                                                                    \
    } while (false)

// A program the test runs besides the tool (strace, sfdisk): skipped where
// it is missing, failed under CI, where tools/setup-machine installs it.
#define OSPICK_REQUIRE_PROGRAM(program)                                                                      \
    do {                                                                                                     \
        if (!::ospick::e2e::have_program(program)) {                                                         \
            if (::ospick::e2e::under_ci()) {                                                                 \
                FAIL() << (program) << " is missing; tools/setup-machine installs it";                       \
            }                                                                                                \
            GTEST_SKIP() << (program) << " is not installed";                                                \
        }                                                                                                    \
    } while (false)

bool have_root();
bool under_ci();
bool have_program(const char* program);

inline constexpr std::size_t IMAGE_SIZE = std::size_t{1024} * 1024;

// A directory of the test's own in $TMPDIR (or /tmp), removed with all it
// holds when this goes away.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::string& path() const {
        return path_;
    }
    std::string operator/(const std::string& name) const {
        return path_ + "/" + name;
    }

private:
    std::string path_;
};

void write_file(const std::string& path, const bytes& content);
void write_file(const std::string& path, const std::string& content);
bytes read_file(const std::string& path);
std::string text_of_file(const std::string& path);
// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string& text);
// A row of ospick-inspect's text report: the rest of the first line that
// begins with `label` and a blank, after the blanks that pad it.
std::string row(const std::string& out, const std::string& label);

// This process's own mount namespace, private: what the tests mount (the
// FUSE rig, a tmpfs) is seen by the runs they start, never outside, and goes
// away with the process however a test ends.
void enter_private_mount_namespace();

bool is_mount_point(const std::string& path);

// A mount this test made, detached on every path out of the test.
class mount_guard {
public:
    explicit mount_guard(std::string path) : path_(std::move(path)) {
    }
    ~mount_guard();
    mount_guard(const mount_guard&) = delete;
    mount_guard& operator=(const mount_guard&) = delete;

private:
    std::string path_;
};

// Attaches `backing`, an open descriptor, to the first loop device that is
// free, with these LO_FLAGS_* and logical block size (0: the kernel's 512
// bytes): the device's node and an open descriptor of it, or an empty node
// and -1 when none could be attached.
struct attached_loop {
    std::string node;
    int fd = -1;
};
attached_loop attach_free_loop(int backing, std::uint32_t flags, std::uint32_t block_size = 0);

// A loop device over a file of the test's own, detached when this goes away
// and, should the test process die first, by the kernel (autoclear).
class loop_device {
public:
    // block_size 0 keeps the kernel's default logical sector (512 bytes);
    // direct_io makes the device read and write its file with O_DIRECT.
    loop_device(const std::string& backing_file, bool read_only, std::uint32_t block_size = 0,
                bool direct_io = false);
    ~loop_device();
    loop_device(const loop_device&) = delete;
    loop_device& operator=(const loop_device&) = delete;
    const std::string& path() const {
        return path_;
    }
    bytes read_all(std::size_t size) const;

private:
    std::string path_;
    int fd_ = -1;
};

// A disk image of IMAGE_SIZE bytes that starts with a chain, and the offset
// of its EMBRL entry, whose fields hold known bytes so that every store shows.
struct sample {
    testing::built_chain chain;
    bytes image;
    std::size_t entry;
    explicit sample(const testing::chain_layout& layout = {});
    // The image with the entry bytes changed as given.
    bytes with(const testing::entry_bytes& changes) const;
};

void expect_same_bytes(const bytes& actual, const bytes& expected, std::size_t entry);

// What the stand-in restart command is called with, and its exit status.
inline const std::vector<std::string> RESTART_CALL = {"/sbin/shutdown", "-r", "now"};
inline constexpr int STANDIN_STATUS = 42;

// Writes drvmap.inf into `dir`, after checking that the device the tool will
// open for drive 0x80 is a file inside `dir` or a loop device this process
// attached, so that no test can ever point the tool at a disk of this machine.
void write_drive_map(const temp_dir& dir, const std::string& text);

// A working directory holding `image` as disk.img, and "80=disk.img".
struct disk_dir {
    temp_dir dir;
    bytes image;
    explicit disk_dir(bytes content);
    std::string image_path() const {
        return dir / "disk.img";
    }
    bytes on_disk() const {
        return read_file(image_path());
    }
};

enum class restart_command { standin, absent };

// Where the tool's standard output goes: a file the harness reads back, a
// pipe whose reading end is already closed, or /dev/full.
enum class output_target { file, pipe_without_reader, dev_full };

struct run_options {
    restart_command restart = restart_command::standin;
    output_target output = output_target::file;
    // The caller hands the tool SIGPIPE ignored instead of the default.
    bool sigpipe_ignored = false;
    // Words between the runner's "--" and the tool, such as a tracer and its
    // options; the tool still runs inside the runner's namespace.
    std::vector<std::string> wrapper;
    std::chrono::seconds time_limit{60};
    bool close_standard_descriptors = false;  // 0, 1 and 2
    bool close_output_descriptors = false;    // 1 and 2; 0 stays open
    bool hide_dev_null = false;
    std::optional<std::size_t> file_size_limit;
    // Copied by the stand-in when it runs, to show what was on the disk then.
    std::string snapshot_at_restart;
};

struct run_result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    bool restarted = false;
    std::vector<std::string> restart_arguments;
    std::vector<std::string> restart_environment;
    std::string restart_descriptors;            // what 0, 1 and 2 were, one line each
    std::uint64_t restart_ignored_signals = 0;  // the restart command's SigIgn mask
    bytes image_at_restart;
    // Names in the working directory that the run opened, opened for
    // writing (seen when closed), and wrote to.
    std::set<std::string> opened;
    std::set<std::string> opened_for_writing;
    std::set<std::string> written;
};

// Runs ospick with `arguments` in `dir`. The runner refusing to start it
// (its checks of the namespace failing) is a test failure.
run_result run_ospick(const temp_dir& dir, const std::vector<std::string>& arguments,
                      const run_options& options = {});

std::string usage_text();

// What strace (with -o) recorded of a run, and the tool's read-write open of
// `device`: where it stands in the calls and the descriptor it gave ("3").
// opened_at is npos when there is no such open.
struct device_trace {
    std::string calls;
    std::size_t opened_at = std::string::npos;
    std::string fd;
};
device_trace read_device_trace(const std::string& trace_file, const std::string& device);

struct command_result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};
using inspect_result = command_result;

// Runs `command` (looked up on PATH) in `dir`, standard input as given,
// its output in files of `dir`. `traced`: it runs under a tracer, where
// LeakSanitizer cannot work. For programs that never start the tool; the
// tool itself goes through run_ospick.
command_result run_command(const temp_dir& dir, std::vector<std::string> command, bool traced = false);

// Runs ospick-inspect with `arguments` in `dir`. It opens nothing for
// writing and never starts ospick, so it needs no namespace. A `wrapper`
// (strace, say) starts it in its turn.
inspect_result run_inspect(const temp_dir& dir, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& wrapper = {});

// A disk of IMAGE_SIZE bytes whose sectors 0 to 62 are a hand-written data
// area, with `changes` written over it; 0x5A after sector 62.
bytes golden_disk(const testing::golden_area& area, const std::vector<testing::golden_bytes>& changes = {});

}  // namespace ospick::e2e
