// Running ospick-inspect --scan in the tests: on the machine as it is, or on
// a view of it that shows only the test's own devices, under names of the
// test's choosing, with udev's links as the test makes them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
    // A link's name, and the name in the view of the device it leads to.
    std::vector<std::pair<std::string, std::string>> by_id;
    std::vector<std::pair<std::string, std::string>> by_path;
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
