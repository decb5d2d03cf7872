// Running ospick-inspect --scan in the tests: on the machine as it is, or on
// a view of it that shows only the test's own devices, under names of the
// test's choosing, with udev's links as the test makes them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"

namespace ospick::e2e {

// What the scan sees in place of the machine's /sys/block and /dev, in a
// mount namespace of its own: /sys/block holds only `block`, each entry a
// link to a device's own directory in sysfs; /dev holds a node for each of
// them, /dev/null, and /dev/disk/by-id and by-path with the links given.
struct scan_view {
    // The name in the view, and the name of the device in /sys/block.
    std::vector<std::pair<std::string, std::string>> block;
    // A link's name, and the name in the view of the device it leads to, or
    // an absolute path, taken as the link's text.
    std::vector<std::pair<std::string, std::string>> by_id;
    std::vector<std::pair<std::string, std::string>> by_path;
    // Names in the view whose node in /dev is a character device, /dev/null's.
    std::vector<std::string> character_nodes;
    // Files that sysfs does not have, by the name in the view and the path in
    // its directory: that name's entry is then a directory of the test's
    // own, with copies of the device's dev, size, ro and removable.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> files;
};

struct scan_options {
    std::optional<scan_view> view;     // none: the machine as it is
    std::vector<std::string> wrapper;  // a tracer in front of the inspector
    std::vector<std::string> command;  // instead of ospick-inspect --scan ARGUMENTS, in the view
    std::chrono::seconds time_limit{60};
    // Called when the time limit has passed, to free what the run waits
    // for; the run then has 10 more seconds to end before it is killed.
    std::function<void()> at_time_limit;
};

struct scan_result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;  // all of standard output, read from a pipe to its end
    std::string err;
    bool timed_out = false;
    std::chrono::milliseconds took{0};  // until the end of standard output
};

// While a test holds one, the tests' scans of the whole machine wait: where
// the test holds a disk that never answers (their readers would hold it too,
// and which reader closes it last, and so waits in the kernel, would be left
// to chance), and where it counts on a device's page cache or on the reads
// that reach a device (a scan reads every disk, and its direct read first
// writes back the dirty pages of its range). Scans of a view see only their
// own disks and never wait. The lock is a file in /tmp that every
// checkout's tests share, and it stays there.
class no_whole_machine_scan {
public:
    no_whole_machine_scan();
    ~no_whole_machine_scan();
    no_whole_machine_scan(const no_whole_machine_scan&) = delete;
    no_whole_machine_scan& operator=(const no_whole_machine_scan&) = delete;

private:
    int fd_ = -1;
};

// A loop device over `backing_file`, read-only, that no process holds open,
// so that a scan's reader is its only holder and its last closer. Without
// LO_FLAGS_AUTOCLEAR the kernel keeps it attached; a child process of the
// test's detaches it once the test closes the pipe between them, which the
// test's death does as well, so that it never outlives the test. Only let go
// of it once nothing waits for its disk: the child's open waits for the last
// close of a reader, and that close for the disk.
class unheld_loop_device {
public:
    explicit unheld_loop_device(const std::string& backing_file);
    ~unheld_loop_device();
    unheld_loop_device(const unheld_loop_device&) = delete;
    unheld_loop_device& operator=(const unheld_loop_device&) = delete;
    const std::string& path() const {
        return path_;
    }

private:
    std::string path_;
    pid_t keeper_ = -1;
    int to_keeper_ = -1;
};

// Runs ospick-inspect --scan with `arguments` in `dir`. Its standard
// output is a pipe read to its end, as a shell's $(...) or a fleet
// engine reads it: the run is over only when every holder of the pipe has
// closed it.
scan_result run_scan(const temp_dir& dir, const std::vector<std::string>& arguments,
                     const scan_options& options = {});

// The scan's JSON report, after checking that it parses.
nlohmann::json scan_json(const scan_result& run);

// The scan's record of the disk named `name`, or null.
nlohmann::json disk_named(const nlohmann::json& scan, const std::string& name);

}  // namespace ospick::e2e
