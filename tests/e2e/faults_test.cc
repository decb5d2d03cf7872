// The tool on faulty ground: a device that fails reads, writes or flushes or
// shortens writes (the FUSE rig, as the device itself and behind a loop
// device), each system call of a successful run failing in turn (strace), a
// flush that cannot reach its file, 4096-byte sectors, a closed output pipe,
// /dev/full and a FIFO as drvmap.inf. Each case checks the message, the
// status, the restart or its absence, and the bytes on the disk afterwards.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e/fault_rig.h"
#include "e2e/harness.h"
#include "e2e/scan_support.h"

namespace ospick::e2e {
namespace {

using testing::operator+;
using testing::selector;
using testing::text_at;

// What "ospick 3" stores in the entry: the selector and an empty ims name.
const testing::entry_bytes ENTRY_3 = selector(3) + text_at(72, "", 1);

enum class disk_after { unchanged, selection };

bytes expected_disk(const sample& disk_sample, disk_after after) {
    return after == disk_after::unchanged ? disk_sample.image : disk_sample.with(ENTRY_3);
}

// The requests after the last "mode" line, that is, those of the run.
std::vector<std::string> requests_of_the_run(const std::vector<std::string>& journal) {
    const auto last_mode = std::find_if(journal.rbegin(), journal.rend(),
                                        [](const std::string& line) { return line.rfind("mode ", 0) == 0; });
    return {last_mode.base(), journal.end()};
}

// True when a read reached the device after its last fsync: the read-back
// went past every cache.
bool read_after_last_fsync(const std::vector<std::string>& requests) {
    const auto fsync = std::find_if(requests.rbegin(), requests.rend(),
                                    [](const std::string& line) { return line.rfind("fsync ", 0) == 0; });
    return fsync != requests.rbegin() && std::any_of(requests.rbegin(), fsync, [](const std::string& line) {
               return line.rfind("read ", 0) == 0;
           });
}

struct rig_case {
    const char* name;
    bool behind_loop;
    std::uint32_t block_size;  // of the loop device; 0 for the kernel's 512
    std::uint8_t header_sector_count;
    const char* mode;
    const char* out;
    int status;
    disk_after disk;
};

const rig_case RIG_CASES[] = {
    {"the rig's file, sound", false, 0, 63, "sound", "\n", STANDIN_STATUS, disk_after::selection},
    {"the rig's file, reads fail", false, 0, 63, "read-eio", "\nHD Read Error\n", 3, disk_after::unchanged},
    {"the rig's file, writes fail", false, 0, 63, "write-eio", "\nHD Write Error\n", 5,
     disk_after::unchanged},
    // The write landed; only the flush failed.
    {"the rig's file, the flush fails", false, 0, 63, "flush-eio", "\nHD Write Error\n", 5,
     disk_after::selection},
    {"the rig's file, writes come back short", false, 0, 63, "short-write", "\nHD Write Error\n", 5,
     disk_after::unchanged},
    {"behind a loop device, sound", true, 0, 63, "sound", "\n", STANDIN_STATUS, disk_after::selection},
    {"behind a loop device, reads fail", true, 0, 63, "read-eio", "\nHD Read Error\n", 3,
     disk_after::unchanged},
    {"behind a loop device, writes fail", true, 0, 63, "write-eio", "\nHD Write Error\n", 5,
     disk_after::unchanged},
    {"behind a loop device, the flush fails", true, 0, 63, "flush-eio", "\nHD Write Error\n", 5,
     disk_after::selection},
    // The loop device reports the write and the flush as done; only the
    // read-back shows that the selection never reached the backing file.
    {"behind a loop device, backing writes come back short", true, 0, 63, "short-write", "\nHD Write Error\n",
     5, disk_after::unchanged},
    // Two sectors lie inside one page and one logical sector.
    {"4096-byte sectors, two sectors written back, sound", true, 4096, 2, "sound", "\n", STANDIN_STATUS,
     disk_after::selection},
    {"4096-byte sectors, two sectors written back, short backing writes", true, 4096, 2, "short-write",
     "\nHD Write Error\n", 5, disk_after::unchanged},
    // The largest block: two sectors lie inside one of 64 KiB.
    {"65536-byte sectors, two sectors written back, sound", true, 65536, 2, "sound", "\n", STANDIN_STATUS,
     disk_after::selection},
    {"65536-byte sectors, two sectors written back, short backing writes", true, 65536, 2, "short-write",
     "\nHD Write Error\n", 5, disk_after::unchanged},
};

TEST(faults, the_fault_rig_as_the_device_and_behind_a_loop_device) {
    OSPICK_REQUIRE_ROOT();
    const no_whole_machine_scan no_scan_reads_the_rig;
    for (const rig_case& test : RIG_CASES) {
        SCOPED_TRACE(test.name);
        const sample disk_sample({.header_sector_count = test.header_sector_count});
        temp_dir dir;
        const fault_rig rig(dir, disk_sample.image);
        ASSERT_TRUE(rig.mounted()) << rig.log_text();
        std::optional<loop_device> loop;
        if (test.behind_loop) {
            loop.emplace(rig.disk_path(), false, test.block_size);
            std::filesystem::create_symlink(loop->path(), dir / "loop.lnk");
            write_drive_map(dir, "80=loop.lnk\n");
        } else {
            write_drive_map(dir, "80=mnt/disk\n");
        }
        rig.set_mode(test.mode);
        const run_result run = run_ospick(dir, {"3"});
        const std::vector<std::string> requests = requests_of_the_run(rig.journal());
        rig.set_mode("sound");
        EXPECT_EQ(run.out, test.out);
        EXPECT_EQ(run.status, test.status);
        EXPECT_EQ(run.restarted, test.status == STANDIN_STATUS);
        if (run.restarted) {
            EXPECT_EQ(run.restart_arguments, RESTART_CALL);
        }
        expect_same_bytes(rig.backing(), expected_disk(disk_sample, test.disk), disk_sample.entry);
        const std::string journal = ::testing::PrintToString(requests);
        if (test.status == STANDIN_STATUS) {
            EXPECT_TRUE(read_after_last_fsync(requests)) << "no read-back reached the device: " << journal;
        }
        if (test.behind_loop && std::string(test.mode) == "short-write") {
            EXPECT_NE(std::find(requests.begin(), requests.end(), "fsync 0"), requests.end())
                << "this kernel was expected to report the short backing write as a flushed one: " << journal;
        }
    }
}

// --- one system call at a time ---------------------------------------------

struct traced_call {
    std::string name;  // as strace prints it
    std::string line;  // the whole traced line
};

// The calls of the tool after the exec that started it, up to the exec of
// the restart command, from strace's output file (one "name(...) = ..."
// line per call: the tool never forks).
std::vector<traced_call> calls_of_the_tool(const std::string& trace_file) {
    std::vector<traced_call> calls;
    const bytes data = read_file(trace_file);
    std::istringstream text(std::string(data.begin(), data.end()));
    bool exec_seen = false;
    for (std::string line; std::getline(text, line);) {
        const std::size_t paren = line.find('(');
        if (paren == std::string::npos || line.rfind("---", 0) == 0 || line.rfind("+++", 0) == 0) {
            continue;
        }
        std::string name = line.substr(0, paren);
        // strace counts calls for when= from the first one after the exec
        // that started the tool.
        if (!exec_seen) {
            exec_seen = name == "execve";
            continue;
        }
        calls.push_back({std::move(name), line});
        if (calls.back().name == "execve" && line.find("\"/sbin/shutdown\"") != std::string::npos) {
            break;
        }
    }
    return calls;
}

struct call_fault {
    const char* role;
    const char* call;       // the system call, as strace names it
    const char* picked_by;  // text in its traced line that tells it from the others
    const char* after;      // text of an earlier call it follows, or ""
    const char* fault;      // strace's error=... or retval=...
    const char* out;
    int status;
    disk_after disk;
};

// What a failure of each call of "ospick 3" must give. A retval= fault
// skips the call and returns the value given: a "short" write there writes
// nothing, and a read-back of "all" bytes leaves the buffer as it was.
const call_fault CALL_FAULTS[] = {
    {"check of descriptor 0", "fcntl", "fcntl(0, F_GETFD)", "", "error=EBADF", "", 2, disk_after::unchanged},
    {"SIGPIPE ignored", "rt_sigaction", "rt_sigaction(SIGPIPE, {sa_handler=SIG_IGN", "", "error=EINVAL", "\n",
     STANDIN_STATUS, disk_after::selection},
    {"terminal test says terminal", "ioctl", "ioctl(1, TCGETS", "", "retval=0", "\n", STANDIN_STATUS,
     disk_after::selection},
    {"open drvmap.inf", "openat", "\"drvmap.inf\"", "", "error=ENOENT", "\nUnable to open device.\n", 2,
     disk_after::unchanged},
    {"read drvmap.inf", "read", ", 119)", "", "error=EIO", "\nUnable to open device.\n", 2,
     disk_after::unchanged},
    {"open the device", "openat", "\"disk.img\"", "", "error=EACCES", "\nUnable to open device.\n", 2,
     disk_after::unchanged},
    {"seek before the read", "lseek", ", 0, SEEK_SET)", "", "error=ESPIPE", "\nHD Read Error\n", 3,
     disk_after::unchanged},
    {"read", "read", ", 32256)", "", "error=EIO", "\nHD Read Error\n", 3, disk_after::unchanged},
    {"short read", "read", ", 32256)", "", "retval=512", "\nHD Read Error\n", 3, disk_after::unchanged},
    {"seek before the write", "lseek", ", 0, SEEK_SET)", ", 32256) =", "error=ESPIPE", "\nHD Write Error\n",
     5, disk_after::unchanged},
    {"write", "write", ", 32256)", "", "error=EIO", "\nHD Write Error\n", 5, disk_after::unchanged},
    {"short write", "write", ", 32256)", "", "retval=512", "\nHD Write Error\n", 5, disk_after::unchanged},
    {"flush", "fsync", "fsync(", "", "error=EIO", "\nHD Write Error\n", 5, disk_after::selection},
    // A file does not answer BLKSSZGET and is read in blocks of 64 KiB; a
    // block size of 0 cannot be read in.
    {"logical block size of 0", "ioctl", "BLKSSZGET", "", "retval=0", "\nHD Write Error\n", 5,
     disk_after::selection},
    // The drop only helps where the file system answers direct reads from
    // its cache: the direct read goes on without it.
    {"drop of the cached range", "fadvise64", "POSIX_FADV_DONTNEED", "", "error=EIO", "\n", STANDIN_STATUS,
     disk_after::selection},
    {"read of the descriptor's flags", "fcntl", "F_GETFL", "", "error=EBADF", "\nHD Write Error\n", 5,
     disk_after::selection},
    // The file refuses direct reads: it is read back through the cache.
    {"direct reads refused", "fcntl", "|O_DIRECT", "", "error=EINVAL", "\n", STANDIN_STATUS,
     disk_after::selection},
    // A file's read-back reads whole blocks of 64 KiB: 63 sectors lie in one.
    {"read-back", "pread64", ", 65536, 0)", "", "error=EIO", "\nHD Write Error\n", 5, disk_after::selection},
    // The flag taken, the read refused (an overlay over ramfs): the file is
    // read back through the cache.
    {"aligned direct read refused", "pread64", ", 65536, 0)", "", "error=EINVAL", "\n", STANDIN_STATUS,
     disk_after::selection},
    {"short read-back", "pread64", ", 65536, 0)", "", "retval=512", "\nHD Write Error\n", 5,
     disk_after::selection},
    {"read-back of other bytes", "pread64", ", 65536, 0)", "", "retval=65536", "\nHD Write Error\n", 5,
     disk_after::selection},
    {"direct reads taken off again", "fcntl", "F_SETFL, O_RDWR|O_LARGEFILE)", "", "error=EBADF", "\n",
     STANDIN_STATUS, disk_after::selection},
    {"close of the device", "close", "close(", "F_SETFL, O_RDWR|O_LARGEFILE)", "error=EIO", "\n",
     STANDIN_STATUS, disk_after::selection},
    {"output before the exec", "write", "write(1, \"\\n\", 1)", "", "error=EPIPE", "", STANDIN_STATUS,
     disk_after::selection},
    {"SIGPIPE restored", "rt_sigaction", "rt_sigaction(SIGPIPE, {sa_handler=SIG_DFL", "", "error=EINVAL",
     "\n", STANDIN_STATUS, disk_after::selection},
    {"exec of the restart command", "execve", "\"/sbin/shutdown\"", "", "error=ENOENT", "\nReboot failed!\n",
     0, disk_after::selection},
    {"exec refused", "execve", "\"/sbin/shutdown\"", "", "error=EACCES", "\nReboot failed!\n", 0,
     disk_after::selection},
};

// On ramfs, which refuses direct reads, the written range is dropped from
// the cache and read back through it, exactly the sectors written; without
// the drop the cache would answer, so its failure fails the read-back.
const call_fault RAMFS_CALL_FAULTS[] = {
    {"drop of the cached sectors", "fadvise64", "POSIX_FADV_DONTNEED", "", "error=EIO", "\nHD Write Error\n",
     5, disk_after::selection},
    {"read-back", "pread64", ", 32256, 0)", "", "error=EIO", "\nHD Write Error\n", 5, disk_after::selection},
    {"short read-back", "pread64", ", 32256, 0)", "", "retval=512", "\nHD Write Error\n", 5,
     disk_after::selection},
    {"read-back of other bytes", "pread64", ", 32256, 0)", "", "retval=32256", "\nHD Write Error\n", 5,
     disk_after::selection},
};

// On a loop device the range is dropped from its backing file's cache,
// through which a loop device without direct I/O reads; where the file
// cannot be reached, the direct read goes on without it. A block device is
// never read through the cache: a refused direct read fails the read-back.
const call_fault LOOP_CALL_FAULTS[] = {
    {"the device's type", "statx", "AT_EMPTY_PATH", "", "error=EIO", "\n", STANDIN_STATUS,
     disk_after::selection},
    {"the loop device's status", "ioctl", "LOOP_GET_STATUS64", "", "error=ENXIO", "\n", STANDIN_STATUS,
     disk_after::selection},
    {"the backing file's name", "openat", "/loop/backing_file", "", "error=ENOENT", "\n", STANDIN_STATUS,
     disk_after::selection},
    {"the backing file's identity", "statx", "STATX_INO", "", "error=ENOENT", "\n", STANDIN_STATUS,
     disk_after::selection},
    {"the backing file's open", "openat", "O_NOCTTY", "", "error=EACCES", "\n", STANDIN_STATUS,
     disk_after::selection},
    {"the drop of the backing file's range", "fadvise64", "POSIX_FADV_DONTNEED", "", "error=EIO", "\n",
     STANDIN_STATUS, disk_after::selection},
    {"direct reads refused", "fcntl", "|O_DIRECT", "", "error=EINVAL", "\nHD Write Error\n", 5,
     disk_after::selection},
    {"aligned direct read refused", "pread64", ", 32256, 0)", "", "error=EINVAL", "\nHD Write Error\n", 5,
     disk_after::selection},
    {"read-back", "pread64", ", 32256, 0)", "", "error=EIO", "\nHD Write Error\n", 5, disk_after::selection},
};

// The 1-based count among the calls of the same name that strace's when=
// takes, of the first call that matches `fault`; 0 when there is none.
std::size_t occurrence_of(const std::vector<traced_call>& calls, const call_fault& fault) {
    bool after_seen = std::string(fault.after).empty();
    std::size_t same_name = 0;
    for (const traced_call& call : calls) {
        if (call.name == fault.call) {
            ++same_name;
            if (after_seen && call.line.find(fault.picked_by) != std::string::npos) {
                return same_name;
            }
        }
        if (!after_seen && call.line.find(fault.after) != std::string::npos) {
            after_seen = true;
        }
    }
    return 0;
}

// strace in front of the tool, inside the runner. Without -f: the tool
// never forks, and strace counts when= in every process it traces, so with
// -f the N-th call of the stand-in's own helpers (sed, readlink) would fail
// too. The harness turns LeakSanitizer off for any run with a wrapper.
std::vector<std::string> strace_wrapper(const std::string& trace_file, const std::string& injection) {
    std::vector<std::string> wrapper = {"strace", "-qq", "-o", trace_file};
    if (!injection.empty()) {
        wrapper.insert(wrapper.end(), {"-e", "inject=" + injection});
    }
    return wrapper;
}

enum class ground { file, ramfs, loop };

// The sample disk in a working directory of its own: disk.img in the test's
// temporary directory, mnt/disk on a ramfs mounted there, or a loop device
// over disk.img.
class call_fault_disk {
public:
    call_fault_disk(const bytes& image, ground where) {
        if (where != ground::ramfs) {
            path_ = dir / "disk.img";
            write_file(path_, image);
            if (where == ground::file) {
                write_drive_map(dir, "80=disk.img\n");
                return;
            }
            loop_.emplace(path_, false);
            std::filesystem::create_symlink(loop_->path(), dir / "loop.lnk");
            write_drive_map(dir, "80=loop.lnk\n");
            return;
        }
        enter_private_mount_namespace();
        const std::string mountpoint = dir / "mnt";
        std::filesystem::create_directory(mountpoint);
        if (::mount("ospick-ramfs", mountpoint.c_str(), "ramfs", 0, "mode=0700") != 0) {
            ADD_FAILURE() << "cannot mount a ramfs: " << std::strerror(errno);
            return;
        }
        unmount_.emplace(mountpoint);
        path_ = mountpoint + "/disk";
        write_file(path_, image);
        write_drive_map(dir, "80=mnt/disk\n");
    }
    bytes on_disk() const {
        return read_file(path_);
    }
    temp_dir dir;

private:
    std::string path_;
    std::optional<mount_guard> unmount_;
    std::optional<loop_device> loop_;
};

// The read-back path a traced run took: the flag change to O_DIRECT that
// the file took, or refused (EINVAL), or none.
std::string read_back_path(const std::vector<traced_call>& calls) {
    const auto change = std::find_if(calls.begin(), calls.end(), [](const traced_call& call) {
        return call.name == "fcntl" && call.line.find("|O_DIRECT") != std::string::npos;
    });
    if (change == calls.end()) {
        return "none";
    }
    return change->line.find("= 0") != std::string::npos ? "direct" : "drop and read";
}

// A successful run traced, then one run for each fault of `faults`, each
// failing the call it names and no other.
void fail_each_call_in_turn(std::span<const call_fault> faults, ground on, const char* path) {
    const sample disk_sample;
    std::vector<traced_call> sound_run;
    {
        const call_fault_disk disk(disk_sample.image, on);
        const run_result run =
            run_ospick(disk.dir, {"3"}, {.wrapper = strace_wrapper(disk.dir / "record.trace", "")});
        ASSERT_EQ(run.status, STANDIN_STATUS) << run.err;
        expect_same_bytes(disk.on_disk(), disk_sample.with(ENTRY_3), disk_sample.entry);
        sound_run = calls_of_the_tool(disk.dir / "record.trace");
        ASSERT_FALSE(sound_run.empty());
        EXPECT_EQ(read_back_path(sound_run), path);
    }
    for (const call_fault& test : faults) {
        SCOPED_TRACE(std::string(test.role) + ": " + test.call + " " + test.fault);
        const std::size_t when = occurrence_of(sound_run, test);
        ASSERT_NE(when, 0U) << "a successful run makes no such call";
        const call_fault_disk disk(disk_sample.image, on);
        const std::string trace = disk.dir / "record.trace";
        const std::string injection =
            std::string(test.call) + ":" + test.fault + ":when=" + std::to_string(when);
        const run_result run = run_ospick(disk.dir, {"3"}, {.wrapper = strace_wrapper(trace, injection)});
        EXPECT_EQ(run.out, test.out);
        EXPECT_EQ(run.status, test.status) << run.err;
        EXPECT_EQ(run.restarted, test.status == STANDIN_STATUS);
        expect_same_bytes(disk.on_disk(), expected_disk(disk_sample, test.disk), disk_sample.entry);
        // The fault hit the call it was meant for, and no other.
        std::vector<std::string> injected;
        for (const traced_call& call : calls_of_the_tool(trace)) {
            if (call.line.find("(INJECTED)") != std::string::npos) {
                injected.push_back(call.line);
            }
        }
        ASSERT_EQ(injected.size(), 1U) << ::testing::PrintToString(injected);
        EXPECT_EQ(injected[0].rfind(std::string(test.call) + "(", 0), 0U) << injected[0];
        EXPECT_NE(injected[0].find(test.picked_by), std::string::npos) << injected[0];
    }
}

TEST(faults, each_system_call_of_a_successful_run_failing_in_turn) {
    OSPICK_REQUIRE_ROOT();
    OSPICK_REQUIRE_PROGRAM("strace");
    fail_each_call_in_turn(CALL_FAULTS, ground::file, "direct");
}

TEST(faults, each_call_of_the_read_back_through_the_cache_failing_in_turn_on_ramfs) {
    OSPICK_REQUIRE_ROOT();
    OSPICK_REQUIRE_PROGRAM("strace");
    fail_each_call_in_turn(RAMFS_CALL_FAULTS, ground::ramfs, "drop and read");
}

TEST(faults, each_call_of_the_read_back_of_a_loop_device_failing_in_turn) {
    OSPICK_REQUIRE_ROOT();
    OSPICK_REQUIRE_PROGRAM("strace");
    fail_each_call_in_turn(LOOP_CALL_FAULTS, ground::loop, "direct");
}

// A call of the read-back as strace shows it, without the blanks that align
// its result, the buffer of a read, and with "device" for the device's
// descriptor and "other" for any other: "pread64(device, 65536, 0) =
// 65536".
std::string read_back_call(const traced_call& call, const std::string& device) {
    std::string line = call.line;
    const std::size_t result = line.rfind(") ");
    line.replace(result + 1, line.find("= ", result) - result - 1, " ");
    if (call.name == "pread64") {
        // pread64(FD, BUFFER, LENGTH, OFFSET): the buffer is all between
        // the first comma and the second-last one.
        const std::size_t offset = line.rfind(", ", result);
        const std::size_t first = line.find(", ");
        line.erase(first, line.rfind(", ", offset - 1) - first);
    }
    const std::size_t open = line.find('(');
    const std::size_t comma = line.find(',', open);
    return line.substr(0, open + 1) +
           (line.substr(open + 1, comma - open - 1) == device ? "device" : "other") + line.substr(comma);
}

// The descriptor of the device: what the tool's open for reading and
// writing gave.
std::string device_descriptor(const std::vector<traced_call>& calls) {
    const auto open = std::find_if(calls.begin(), calls.end(), [](const traced_call& call) {
        return call.name == "openat" && call.line.find(", O_RDWR") != std::string::npos;
    });
    return open == calls.end() ? "" : open->line.substr(open->line.rfind("= ") + 2);
}

// The read-back's path and calls on every kind of device the tool meets:
// direct reads of whole logical blocks (a block device's, up to 64 KiB, or
// 64 KiB for a file) wherever the file takes O_DIRECT, after the written
// range is dropped, widened to whole folios of 2 MiB, from the page cache
// that a direct read may still meet (a file's own; a loop device's backing
// file's); exactly the written sectors through the cache on ramfs, which
// refuses the flag, and on an overlay over ramfs, which takes the flag and
// refuses the read. A file that ends inside the last block is read to its
// end.
TEST(faults, the_read_back_goes_past_the_cache_wherever_the_file_allows) {
    OSPICK_REQUIRE_ROOT();
    OSPICK_REQUIRE_PROGRAM("strace");
    enum class disk_on { ext4, tmpfs, ramfs, overlay_on_ramfs, overlay_on_tmpfs, rig, loop, loop_direct_io };
    struct path_case {
        const char* name;
        disk_on where;
        std::uint32_t block_size;  // of the loop device; 0 for the kernel's 512
        std::uint8_t header_sector_count;
        std::size_t image_size;
        const char* path;
        std::vector<std::string> calls;  // after the flush: drops and reads
    };
    // 63 sectors of 512 bytes are 32,256 bytes: one block of 64 KiB, 8 of
    // 4,096 bytes (32,768), 4 of 8,192, 2 of 16,384; 2 sectors lie in one
    // block of 4,096 bytes or more.
    const std::string drop_file = "fadvise64(device, 0, 2097152, POSIX_FADV_DONTNEED) = 0";
    const std::string drop_backing = "fadvise64(other, 0, 2097152, POSIX_FADV_DONTNEED) = 0";
    const path_case cases[] = {
        {"a file on ext4",
         disk_on::ext4,
         0,
         63,
         IMAGE_SIZE,
         "direct",
         {drop_file, "pread64(device, 65536, 0) = 65536"}},
        {"a file of 63 sectors on ext4",
         disk_on::ext4,
         0,
         63,
         32256,
         "direct",
         {drop_file, "pread64(device, 65536, 0) = 32256"}},
        {"a file on tmpfs",
         disk_on::tmpfs,
         0,
         63,
         IMAGE_SIZE,
         "direct",
         {drop_file, "pread64(device, 65536, 0) = 65536"}},
        {"a file on ramfs",
         disk_on::ramfs,
         0,
         63,
         IMAGE_SIZE,
         "drop and read",
         {drop_file, "pread64(device, 32256, 0) = 32256"}},
        {"a file on an overlay over ramfs",
         disk_on::overlay_on_ramfs,
         0,
         63,
         IMAGE_SIZE,
         "direct",
         {drop_file, "pread64(device, 65536, 0) = -1 EINVAL (Invalid argument)",
          "pread64(device, 32256, 0) = 32256"}},
        {"a file on an overlay over tmpfs",
         disk_on::overlay_on_tmpfs,
         0,
         63,
         IMAGE_SIZE,
         "direct",
         {drop_file, "pread64(device, 65536, 0) = 65536"}},
        {"the fault rig's file",
         disk_on::rig,
         0,
         63,
         IMAGE_SIZE,
         "direct",
         {drop_file, "pread64(device, 65536, 0) = 65536"}},
        {"a loop device of 512-byte sectors",
         disk_on::loop,
         0,
         63,
         IMAGE_SIZE,
         "direct",
         {drop_backing, "pread64(device, 32256, 0) = 32256"}},
        {"a loop device with direct I/O",
         disk_on::loop_direct_io,
         0,
         63,
         IMAGE_SIZE,
         "direct",
         {drop_backing, "pread64(device, 32256, 0) = 32256"}},
        {"a loop device of 4096-byte sectors",
         disk_on::loop,
         4096,
         63,
         IMAGE_SIZE,
         "direct",
         {drop_backing, "pread64(device, 32768, 0) = 32768"}},
        {"a loop device of 4096-byte sectors, two sectors written back",
         disk_on::loop,
         4096,
         2,
         IMAGE_SIZE,
         "direct",
         {drop_backing, "pread64(device, 4096, 0) = 4096"}},
        {"a loop device of 8192-byte sectors",
         disk_on::loop,
         8192,
         63,
         IMAGE_SIZE,
         "direct",
         {drop_backing, "pread64(device, 32768, 0) = 32768"}},
        {"a loop device of 16384-byte sectors",
         disk_on::loop,
         16384,
         63,
         IMAGE_SIZE,
         "direct",
         {drop_backing, "pread64(device, 32768, 0) = 32768"}},
        {"a loop device of 65536-byte sectors",
         disk_on::loop,
         65536,
         63,
         IMAGE_SIZE,
         "direct",
         {drop_backing, "pread64(device, 65536, 0) = 65536"}},
        {"a loop device of 65536-byte sectors, two sectors written back",
         disk_on::loop,
         65536,
         2,
         IMAGE_SIZE,
         "direct",
         {drop_backing, "pread64(device, 65536, 0) = 65536"}},
    };
    for (const path_case& test : cases) {
        SCOPED_TRACE(test.name);
        enter_private_mount_namespace();
        sample disk_sample({.header_sector_count = test.header_sector_count});
        disk_sample.image.resize(test.image_size);
        temp_dir dir;
        const std::string mountpoint = dir / "mnt";
        const std::string layers = dir / "layers";
        const mount_guard unmount(mountpoint);
        const mount_guard unmount_layers(layers);
        std::optional<fault_rig> rig;
        std::optional<loop_device> loop;
        std::string disk = dir / "disk.img";
        if (test.where == disk_on::tmpfs || test.where == disk_on::ramfs) {
            std::filesystem::create_directory(mountpoint);
            const char* type = test.where == disk_on::tmpfs ? "tmpfs" : "ramfs";
            ASSERT_EQ(::mount("ospick-file", mountpoint.c_str(), type, 0, "mode=0700"), 0)
                << std::strerror(errno);
            disk = mountpoint + "/disk";
        }
        if (test.where == disk_on::overlay_on_ramfs || test.where == disk_on::overlay_on_tmpfs) {
            // The image lies in the lower layer, on ext4: ospick's open for
            // writing copies it up.
            for (const char* name : {"lower", "layers"}) {
                std::filesystem::create_directory(dir / name);
            }
            std::filesystem::create_directory(mountpoint);
            const char* type = test.where == disk_on::overlay_on_ramfs ? "ramfs" : "tmpfs";
            ASSERT_EQ(::mount("ospick-upper", layers.c_str(), type, 0, "mode=0700"), 0)
                << std::strerror(errno);
            std::filesystem::create_directory(layers + "/upper");
            std::filesystem::create_directory(layers + "/work");
            write_file(dir / "lower/disk", disk_sample.image);
            std::string options = "lowerdir=" + (dir / "lower");
            options += ",upperdir=" + layers + "/upper";
            options += ",workdir=" + layers + "/work";
            ASSERT_EQ(::mount("ospick-overlay", mountpoint.c_str(), "overlay", 0, options.c_str()), 0)
                << std::strerror(errno);
            disk = mountpoint + "/disk";
        } else if (test.where == disk_on::rig) {
            rig.emplace(dir, disk_sample.image);
            ASSERT_TRUE(rig->mounted()) << rig->log_text();
            disk = rig->disk_path();
        } else {
            write_file(disk, disk_sample.image);
        }
        if (test.where == disk_on::loop || test.where == disk_on::loop_direct_io) {
            loop.emplace(disk, false, test.block_size, test.where == disk_on::loop_direct_io);
            std::filesystem::create_symlink(loop->path(), dir / "loop.lnk");
            write_drive_map(dir, "80=loop.lnk\n");
        } else {
            write_drive_map(dir, disk == dir / "disk.img" ? "80=disk.img\n" : "80=mnt/disk\n");
        }
        const std::string trace = dir / "record.trace";
        const run_result run = run_ospick(dir, {"3"}, {.wrapper = strace_wrapper(trace, "")});
        EXPECT_EQ(run.status, STANDIN_STATUS) << run.out << run.err;
        const bytes on_disk = loop ? loop->read_all(test.image_size) : rig ? rig->backing() : read_file(disk);
        expect_same_bytes(on_disk, disk_sample.with(ENTRY_3), disk_sample.entry);
        const std::vector<traced_call> calls = calls_of_the_tool(trace);
        EXPECT_EQ(read_back_path(calls), test.path);
        const std::string device = device_descriptor(calls);
        std::vector<std::string> after_the_flush;
        bool flushed = false;
        for (const traced_call& call : calls) {
            flushed = flushed || call.name == "fsync";
            if (flushed && (call.name == "pread64" || call.name == "fadvise64")) {
                after_the_flush.push_back(read_back_call(call, device));
            }
        }
        EXPECT_EQ(after_the_flush, test.calls);
    }
}

// --- the flush that cannot reach its file, and 4096-byte sectors ------------

// A tmpfs of 64 KiB at `mountpoint` holding `backing`, a sparse file of
// IMAGE_SIZE bytes, and a filler that takes the rest: no write to the file
// can find room.
void make_full_tmpfs_backing(const std::string& mountpoint, const std::string& backing) {
    std::filesystem::create_directory(mountpoint);
    ASSERT_EQ(::mount("ospick-small", mountpoint.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0)
        << std::strerror(errno);
    const int fd = ::open(backing.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    const bool sized = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(IMAGE_SIZE)) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    ASSERT_TRUE(sized) << std::strerror(errno);
    const int filler = ::open((mountpoint + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const bytes page(4096, 0xEE);
    while (filler >= 0 && ::write(filler, page.data(), page.size()) > 0) {
    }
    const int full = errno;
    if (filler >= 0) {
        ::close(filler);
    }
    ASSERT_EQ(full, ENOSPC) << "the filler must end with the tmpfs full";
}

// Writes the first `length` bytes of `image` to a device, into its page
// cache; the loop device's own descriptor stays open, so this close is not
// the last one, which would write back and drop those pages.
void write_into_the_cache(const std::string& device, const bytes& image, std::size_t length) {
    const int fd = ::open(device.c_str(), O_WRONLY);
    const bool cached = fd >= 0 && ::pwrite(fd, image.data(), length, 0) == static_cast<ssize_t>(length);
    if (fd >= 0) {
        ::close(fd);
    }
    ASSERT_TRUE(cached) << std::strerror(errno);
}

TEST(faults, a_flush_that_cannot_reach_a_full_tmpfs_is_a_write_error) {
    OSPICK_REQUIRE_ROOT();
    const no_whole_machine_scan no_scan_writes_the_cache_back;
    enter_private_mount_namespace();
    const sample disk_sample;
    temp_dir dir;
    const std::string small = dir / "small";
    const mount_guard unmount(small);
    const std::string backing = small + "/disk.bin";
    make_full_tmpfs_backing(small, backing);
    ASSERT_FALSE(HasFatalFailure());
    loop_device loop(backing, false);
    std::filesystem::create_symlink(loop.path(), dir / "loop.lnk");
    write_drive_map(dir, "80=loop.lnk\n");
    // The sectors reach the loop device's cache, and no further: there is
    // no room left to give them in the file.
    write_into_the_cache(loop.path(), disk_sample.image, std::size_t{63} * 512);
    ASSERT_FALSE(HasFatalFailure());
    const run_result run = run_ospick(dir, {"3"});
    EXPECT_EQ(run.out, "\nHD Write Error\n");
    EXPECT_EQ(run.status, 5);
    EXPECT_FALSE(run.restarted);
    EXPECT_EQ(read_file(backing), bytes(IMAGE_SIZE, 0)) << "nothing can have reached the file";
}

// A device that takes the write and loses it, while another program maps
// the sectors: the cache holds the selection, the device does not, and the
// run must say so and not restart. Over the full tmpfs the flush already
// reports EIO on Linux 6.18; behind the fault rig the loop device reports
// the write and the flush as done, and only the read-back sees the loss.
TEST(faults, a_lost_write_under_a_mapped_page_is_a_write_error) {
    OSPICK_REQUIRE_ROOT();
    const no_whole_machine_scan no_scan_writes_the_cache_back;
    struct lost_write_case {
        const char* name;
        bool full_tmpfs;  // else the fault rig with short backing writes
        std::uint32_t block_size;
        std::uint8_t header_sector_count;
    };
    const lost_write_case cases[] = {
        {"a loop device over a sparse file on a full tmpfs", true, 0, 63},
        {"a loop device over the rig, short backing writes", false, 0, 63},
        {"a loop device of 4096-byte sectors over the rig, two sectors, short backing writes", false, 4096,
         2},
    };
    for (const lost_write_case& test : cases) {
        SCOPED_TRACE(test.name);
        enter_private_mount_namespace();
        const sample disk_sample({.header_sector_count = test.header_sector_count});
        const std::size_t written = std::size_t{test.header_sector_count} * 512;
        temp_dir dir;
        const std::string small = dir / "small";
        const mount_guard unmount(small);
        std::optional<fault_rig> rig;
        std::string backing;
        if (test.full_tmpfs) {
            backing = small + "/disk.bin";
            make_full_tmpfs_backing(small, backing);
            ASSERT_FALSE(HasFatalFailure());
        } else {
            rig.emplace(dir, disk_sample.image);
            ASSERT_TRUE(rig->mounted()) << rig->log_text();
            backing = rig->disk_path();
        }
        loop_device loop(backing, false, test.block_size);
        std::filesystem::create_symlink(loop.path(), dir / "loop.lnk");
        write_drive_map(dir, "80=loop.lnk\n");
        if (test.full_tmpfs) {
            write_into_the_cache(loop.path(), disk_sample.image, written);
            ASSERT_FALSE(HasFatalFailure());
        }
        const mapped_start mapping(loop.path());
        ASSERT_TRUE(mapping.mapped());
        if (rig) {
            rig->set_mode("short-write");
        }
        const run_result run = run_ospick(dir, {"3"});
        if (rig) {
            rig->set_mode("sound");
        }
        const bytes selected = disk_sample.with(ENTRY_3);
        EXPECT_EQ(mapping.now(written),
                  bytes(selected.begin(), selected.begin() + static_cast<std::ptrdiff_t>(written)))
            << "the mapped pages must hold the selection, or nothing here is in the way of the read-back";
        EXPECT_EQ(run.out, "\nHD Write Error\n");
        EXPECT_EQ(run.status, 5);
        EXPECT_FALSE(run.restarted);
        if (rig) {
            expect_same_bytes(rig->backing(), disk_sample.image, disk_sample.entry);
        } else {
            EXPECT_EQ(read_file(backing), bytes(IMAGE_SIZE, 0)) << "nothing can have reached the file";
        }
    }
}

// Logical blocks of 512 bytes to 64 KiB, the kernel's range for a loop
// device (NVMe disks come formatted with 4, 8 and 16 KiB): the same
// selection, restarted on or stored under --no-restart, whatever the
// block and however many sectors are written back.
TEST(faults, loop_devices_of_every_logical_block_size_work_as_one_of_512) {
    OSPICK_REQUIRE_ROOT();
    for (const std::uint32_t block_size : {512U, 4096U, 8192U, 16384U, 65536U}) {
        for (const std::uint8_t header_count : {std::uint8_t{63}, std::uint8_t{3}}) {
            for (const bool restart : {true, false}) {
                SCOPED_TRACE(std::to_string(block_size) + "-byte sectors, " + std::to_string(header_count) +
                             " sectors written back" + (restart ? "" : ", --no-restart"));
                const sample disk_sample({.header_sector_count = header_count});
                temp_dir dir;
                write_file(dir / "disk.bin", disk_sample.image);
                loop_device loop(dir / "disk.bin", false, block_size);
                std::filesystem::create_symlink(loop.path(), dir / "loop.lnk");
                write_drive_map(dir, "80=loop.lnk\n");
                const run_result run =
                    run_ospick(dir, restart ? std::vector<std::string>{"Linux/ims=x"}
                                            : std::vector<std::string>{"--no-restart", "Linux/ims=x"});
                // --no-restart goes on with what it replaced: the way back's own tests read that.
                if (restart) {
                    EXPECT_EQ(run.out, "\n");
                } else {
                    EXPECT_TRUE(run.out.starts_with(
                        "\nSelection stored; it takes effect at the next boot.\nReplaced: "))
                        << run.out;
                }
                EXPECT_EQ(run.status, restart ? STANDIN_STATUS : 0);
                EXPECT_EQ(run.restarted, restart);
                const bytes expected =
                    disk_sample.with(text_at(46, "Linux", 20) + selector(0xFF) + text_at(72, "x", 1));
                expect_same_bytes(loop.read_all(IMAGE_SIZE), expected, disk_sample.entry);
                expect_same_bytes(read_file(dir / "disk.bin"), expected, disk_sample.entry);
            }
        }
    }
}

// --- standard output that takes nothing, and the drive map as a FIFO -------

TEST(faults, a_closed_output_pipe_or_a_full_device_changes_no_status_and_no_step) {
    OSPICK_REQUIRE_ROOT();
    const sample sound;
    sample broken;
    testing::put_text(broken.image, 512, "EMBx");
    struct output_case {
        const char* name;
        output_target output;
        const sample* disk;
        int status;
        disk_after disk_left;
    };
    const output_case cases[] = {
        {"a pipe without reader, success", output_target::pipe_without_reader, &sound, STANDIN_STATUS,
         disk_after::selection},
        {"a pipe without reader, failure", output_target::pipe_without_reader, &broken, 4,
         disk_after::unchanged},
        {"/dev/full, success", output_target::dev_full, &sound, STANDIN_STATUS, disk_after::selection},
        {"/dev/full, failure", output_target::dev_full, &broken, 4, disk_after::unchanged},
    };
    for (const output_case& test : cases) {
        SCOPED_TRACE(test.name);
        disk_dir disk(test.disk->image);
        const run_result run = run_ospick(disk.dir, {"3"}, {.output = test.output});
        EXPECT_EQ(run.status, test.status) << "141 would be death by SIGPIPE";
        EXPECT_EQ(run.restarted, test.status == STANDIN_STATUS);
        expect_same_bytes(disk.on_disk(), expected_disk(*test.disk, test.disk_left), test.disk->entry);
    }
}

TEST(faults, the_restart_command_gets_sigpipe_as_the_tool_got_it) {
    OSPICK_REQUIRE_ROOT();
    // SIGPIPE is signal 13: bit 12 of the SigIgn mask.
    constexpr std::uint64_t SIGPIPE_BIT = 0x1000;
    const sample disk_sample;
    for (const bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "given ignored" : "given the default");
        disk_dir disk(disk_sample.image);
        const run_result run = run_ospick(disk.dir, {"3"}, {.sigpipe_ignored = ignored});
        ASSERT_TRUE(run.restarted);
        EXPECT_EQ((run.restart_ignored_signals & SIGPIPE_BIT) != 0, ignored);
    }
}

TEST(faults, a_fifo_as_drvmap_inf_reads_as_empty_without_waiting_for_a_writer) {
    OSPICK_REQUIRE_ROOT();
    const sample disk_sample;
    disk_dir disk(disk_sample.image);
    std::filesystem::remove(disk.dir / "drvmap.inf");
    ASSERT_EQ(::mkfifo((disk.dir / "drvmap.inf").c_str(), 0644), 0);
    const auto start = std::chrono::steady_clock::now();
    const run_result run = run_ospick(disk.dir, {"3"}, {.time_limit = std::chrono::seconds(10)});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(run.out, "\nUnable to open device.\n");
    EXPECT_EQ(run.status, 2);
    EXPECT_FALSE(run.restarted);
    EXPECT_EQ(disk.on_disk(), disk_sample.image);
}

// --- the scan on faulty ground ----------------------------------------------

std::string loop_name(const loop_device& loop) {
    return std::filesystem::path(loop.path()).filename().string();
}

// Drops what the page cache holds of a loop device, so that its next read
// reaches the rig.
void drop_cache(const loop_device& loop) {
    const int fd = ::open(loop.path().c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << loop.path();
    if (fd >= 0) {
        EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
        ::close(fd);
    }
}

// The state letter of a process in /proc/PID/stat: 'D' is a wait in the
// kernel that no signal ends; '-' for a process that is gone.
char process_state(const std::string& pid) {
    const bytes stat = read_file("/proc/" + pid + "/stat");
    const std::string text(stat.begin(), stat.end());
    const std::size_t after_name = text.rfind(')');
    return after_name == std::string::npos || after_name + 2 >= text.size() ? '-' : text[after_name + 2];
}

// Reads `device` in a child process, which stays in its read until the disk
// answers: the test's own reader, to be killed in its turn.
pid_t start_reader(const std::string& device) {
    const pid_t reader = ::fork();
    if (reader == 0) {
        ::close_range(3, ~0U, 0);
        std::array<char, 4096> sector{};
        const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
        ::_exit(fd >= 0 && ::read(fd, sector.data(), sector.size()) > 0 ? 0 : 1);
    }
    return reader;
}

// Until `done` holds or the time has passed; whether it held.
bool within(std::chrono::seconds time, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + time;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// A disk that never answers, a loop device over the rig's file whose reads
// stall, holds the scan for its one deadline and no longer, under any number
// of names: it is reported as not answering, and the disk after it is read.
// The scan's direct read waits for the device, and no signal ends that wait
// (on Linux 6.18 a kill ends a read through the cache, not a direct one);
// the last holder's close waits for the read in flight too, and an open for
// that close. For sdx a reader of the test's own, killed, waits in that
// close, so the scan's reader waits in open(). Either way a killed reader
// stays; even so it holds nothing of the caller's, and the scan's output
// pipe ends with the scan. The two scans run at once. The stall ends on
// every way out of the test; then every reader ends and the loop devices
// come loose. The tests' scans of the whole machine wait meanwhile.
TEST(faults, a_disk_that_never_answers_holds_a_scan_for_its_deadline_only) {
    OSPICK_REQUIRE_ROOT();
    const no_whole_machine_scan no_other_scan;
    const sample disk_sample;
    temp_dir dir;
    const fault_rig rig(dir, disk_sample.image);
    ASSERT_TRUE(rig.mounted()) << rig.log_text();
    write_file(dir / "answering.img", disk_sample.image);
    std::vector<std::string> attached;
    {
        const loop_device answering(dir / "answering.img", true);
        const loop_device held(rig.disk_path(), true);  // held open by this process
        const unheld_loop_device unheld(rig.disk_path());
        attached = {loop_name(held), std::filesystem::path(unheld.path()).filename().string()};
        std::vector<std::string> left_waiting;  // process ids of readers that wait in the kernel
        pid_t own_reader = -1;
        // Declared after the devices, so that the stall ends before they go.
        struct stall_guard {
            const fault_rig& rig;
            const pid_t& reader;
            ~stall_guard() {
                rig.end_stall();
                int status = 0;
                if (reader > 0) {
                    ::kill(reader, SIGKILL);
                    ::waitpid(reader, &status, 0);
                }
            }
        } guard{rig, own_reader};
        rig.set_mode("read-stall");

        own_reader = start_reader(unheld.path());
        EXPECT_TRUE(within(std::chrono::seconds(5), [&] {
            const std::vector<std::string> journal = rig.journal();
            return !journal.empty() && journal.back().ends_with(" stalled");
        })) << "the test's read never reached the rig";
        ::kill(own_reader, SIGKILL);
        left_waiting.push_back(std::to_string(own_reader));
        EXPECT_TRUE(within(std::chrono::seconds(2), [&] { return process_state(left_waiting[0]) == 'D'; }))
            << "the killed reader, the device's last holder, does not wait in its close";

        // sdu, sdv, sdw, sdx before sdz: the scan must go on after the disk
        // that never answers, and read the three names of one at once.
        const auto options = [&](std::vector<std::pair<std::string, std::string>> block) {
            return scan_options{.view = scan_view{.block = std::move(block)},
                                .time_limit = std::chrono::seconds(30),
                                .at_time_limit = [&] { rig.end_stall(); }};
        };
        scan_result text;
        std::thread scanning([&] {
            text = run_scan(dir, {}, options({{"sdx", attached[1]}, {"sdz", loop_name(answering)}}));
        });
        const scan_result run = run_scan(dir, {"--json"},
                                         options({{"sdu", attached[0]},
                                                  {"sdv", attached[0]},
                                                  {"sdw", attached[0]},
                                                  {"sdz", loop_name(answering)}}));
        scanning.join();
        for (const scan_result* scan : {&run, static_cast<const scan_result*>(&text)}) {
            EXPECT_FALSE(scan->timed_out) << "the scan, or a reader it left, held its output open past 30 s";
            EXPECT_GE(scan->took, std::chrono::seconds(5)) << "the deadline is 5 seconds";
            EXPECT_LT(scan->took, std::chrono::seconds(8)) << "one deadline for the whole scan";
            EXPECT_EQ(scan->status, 0) << scan->err;
        }
        const nlohmann::json scan = scan_json(run);
        const std::string waits = "no answer within 5 seconds; its reader (process ";
        for (const char* name : {"sdu", "sdv", "sdw"}) {
            SCOPED_TRACE(name);
            const nlohmann::json silent = disk_named(scan, name);
            EXPECT_EQ(silent["outcome"], "not_answering");
            EXPECT_TRUE(silent["message"].is_null());
            EXPECT_TRUE(silent["exit_status"].is_null());
            EXPECT_TRUE(silent["drive_map_line"].is_null());
            const std::string reason = silent.value("reason", "");
            EXPECT_TRUE(reason.starts_with(waits) &&
                        reason.ends_with(") waits in the kernel until the disk answers"))
                << reason;
            if (reason.starts_with(waits)) {
                left_waiting.push_back(reason.substr(waits.size(), reason.find(')') - waits.size()));
                EXPECT_EQ(process_state(left_waiting.back()), 'D') << "process " << left_waiting.back();
            }
        }
        EXPECT_EQ(disk_named(scan, "sdz")["outcome"], "found");
        EXPECT_EQ(scan["found"], nlohmann::json({"sdz"}));

        const std::string outcome_row =
            "outcome           not answering: no answer within 5 seconds; its reader (process ";
        const std::size_t at = text.out.find(outcome_row);
        EXPECT_NE(at, std::string::npos) << text.out;
        if (at != std::string::npos) {
            const std::size_t end = text.out.find(") waits in the kernel until the disk answers\n", at);
            EXPECT_NE(end, std::string::npos) << text.out;
            left_waiting.push_back(text.out.substr(at + outcome_row.size(), end - at - outcome_row.size()));
            EXPECT_EQ(process_state(left_waiting.back()), 'D') << "process " << left_waiting.back();
        }
        EXPECT_NE(text.out.find("2 disks scanned; 1 holds the boot manager's data: /dev/sdz.\n"),
                  std::string::npos)
            << text.out;
        EXPECT_NE(
            text.out.find("No answer within 5 seconds, so whether it holds the data is not known: /dev/sdx.\n"
                          "Scan again once it answers.\n"),
            std::string::npos)
            << text.out;

        rig.end_stall();
        EXPECT_TRUE(within(std::chrono::seconds(10),
                           [&] {
                               return std::none_of(
                                   left_waiting.begin(), left_waiting.end(),
                                   [](const std::string& pid) { return process_state(pid) == 'D'; });
                           }))
            << "a reader still waits for the disk: " << ::testing::PrintToString(left_waiting);
    }
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] {
        return std::none_of(attached.begin(), attached.end(), [](const std::string& name) {
            return std::filesystem::exists("/sys/block/" + name + "/loop/backing_file");
        });
    })) << "a loop device over the rig is still attached";
}

// The scan reads sectors 0 to 62 past the page cache, in whole logical
// blocks and no more (no read-ahead): it leaves none of them in the cache,
// so that the next reader of the disk meets the device itself, as ospick's
// own read must, and drops nothing that another reader cached there.
TEST(faults, a_scan_neither_fills_nor_drops_the_page_cache) {
    OSPICK_REQUIRE_ROOT();
    const no_whole_machine_scan no_other_scan_reads_the_rig;
    const sample disk_sample;
    for (const std::uint32_t block_size : {512U, 4096U}) {
        SCOPED_TRACE(std::to_string(block_size) + "-byte sectors");
        temp_dir dir;
        const fault_rig rig(dir, disk_sample.image);
        ASSERT_TRUE(rig.mounted()) << rig.log_text();
        const loop_device loop(rig.disk_path(), true, block_size);
        drop_cache(loop);
        const auto read_sector_0 = [&] {
            const int fd = ::open(loop.path().c_str(), O_RDONLY | O_CLOEXEC);
            std::array<std::uint8_t, 512> sector{};
            EXPECT_EQ(fd >= 0 ? ::pread(fd, sector.data(), sector.size(), 0) : -1, 512);
            if (fd >= 0) {
                ::close(fd);
            }
        };
        const auto scan = [&] {
            const std::size_t before = rig.journal().size();
            const scan_result run =
                run_scan(dir, {"--json"}, {.view = scan_view{.block = {{"sdx", loop_name(loop)}}}});
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(disk_named(scan_json(run), "sdx")["outcome"], "found");
            const std::vector<std::string> journal = rig.journal();
            return std::vector<std::string>(journal.begin() + static_cast<std::ptrdiff_t>(before),
                                            journal.end());
        };
        // 63 sectors are 32,256 bytes: 63 blocks of 512, or 8 of 4096 (32,768).
        EXPECT_EQ(scan(), std::vector<std::string>{block_size == 512 ? "read 0 32256" : "read 0 32768"});
        std::size_t before = rig.journal().size();
        read_sector_0();
        EXPECT_EQ(rig.journal().size(), before + 1) << "the next read was served from the page cache";
        // Now sector 0 is cached; the scan goes past it and leaves it there.
        EXPECT_EQ(scan().size(), 1U);
        before = rig.journal().size();
        read_sector_0();
        EXPECT_EQ(rig.journal().size(), before) << "the scan dropped a page that another reader cached";
    }
}

}  // namespace
}  // namespace ospick::e2e
