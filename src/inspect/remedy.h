// Why ospick fails on a disk, and what to do about it: the one place of
// these texts, for the inspector's report and for the fleet's modules,
// which read them from its JSON report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "disk/disk.h"
#include "driver/driver.h"

namespace ospick::inspect {

// What the inspector found out that bears on a failure.
struct problem_facts {
    outcome end = outcome::usage;
    std::string directory;  // the working directory, where drvmap.inf is looked for
    // Without a device argument: how drvmap.inf was looked up.
    std::optional<map_lookup> drive_map;
    int drive_map_errno = 0;
    std::optional<std::string> device;  // the path read; none where drvmap.inf names none
    bool device_from_drive_map = false;
    int open_errno = 0;  // of the open that failed, or that would fail for ospick
    bool open_for_writing = false;
    // What the write meets on a device that takes the open: a read-only
    // device, or a loop device whose backing file (as the kernel names it;
    // may be empty) is immutable.
    write_obstacle obstacle = write_obstacle::none;
    std::string backing_file;
    // For a read that failed: the device as fstat saw it, where it was opened.
    bool regular_file = false;
    bool block_device = false;
    std::uint64_t size = 0;
    // For a failure of the entry: the parm length, the request's ims name,
    // and the header's write-back.
    std::uint8_t parm_length = 0;
    bool request_has_ims_name = false;
    std::uint32_t write_back_sectors = 0;
    std::size_t header_offset = 0;
};

struct problem {
    const char* code;    // stable, for scripts and the fleet's modules
    std::string reason;  // why, in words, with the names and numbers of this disk
    // What to do, a fixed text (kept whole, as it stands in the program);
    // empty where nothing is known to help.
    std::string_view remedy;
};

// The reason for `facts.end`, and its remedy; none for an outcome that is
// no failure, or one whose message says all that is known.
[[nodiscard]] std::optional<problem> problem_of(const problem_facts& facts);

}  // namespace ospick::inspect
