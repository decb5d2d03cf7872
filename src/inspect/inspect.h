// ospick-inspect: what a disk or an image holds of the boot manager's data
// and what ospick would do there, found out once (report.cc) and then shown
// as text (text_report.cc) or as one JSON object (json_report.cc). Nothing
// here opens anything for writing; the dry run changes a copy in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bootrec/bootrec.h"
#include "disk/disk.h"
#include "driver/driver.h"

namespace ospick::inspect {

using bytes = std::span<const std::uint8_t>;

// The bytes of a zero-terminated text, without the zero.
inline bytes as_bytes(const char* text) {
    return {reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)};
}

// An open that failed, or that would fail for ospick: errno, and what for.
struct open_error {
    int number = 0;            // 0: none
    bool for_writing = false;  // ospick's open for reading and writing, predicted
};

// The disk as ospick meets it: the device, the sectors read and the walk.
struct disk_report {
    const char* path = nullptr;  // nullptr: drvmap.inf maps no drive 0x80
    bool from_drive_map = false;
    // Without a device argument: how drvmap.inf was looked up, and why it
    // could not be opened.
    std::optional<map_lookup> drive_map;
    int drive_map_errno = 0;
    open_error open;
    bool opened = false;  // for reading
    // A block device the kernel holds read-only: ospick opens it and its
    // write fails.
    bool read_only_device = false;
    [[nodiscard]] bool writable() const {
        return opened && open.number == 0 && !read_only_device;
    }
    bytes data;            // sectors 0 to 62 as read; empty when they were not read
    bool found = false;    // the walk found the EMBRL entry
    embrl_location where;  // when found
    // What ospick ends with on this disk when the entry is not found:
    // open_failed, read_failed or the walk's failure.
    outcome failure = outcome::open_failed;
};

// A field of the entry that the tool writes, as it stands now.
struct stored_field {
    bool inside = false;   // the whole field lies inside the parm string
    bytes text;            // up to its first zero byte
    std::size_t size = 0;  // of the whole field: text.size() == size when no zero byte ends it
};

// The selection stored in the entry, decoded once for both renderings.
struct stored_selection {
    bool inside = false;  // the selector byte lies inside the parm string
    std::uint8_t selector = 0;
    std::size_t offset = 0;  // of the selector byte in the data area
    // What the selector byte asks for; none for 0, a value ospick never writes.
    std::optional<selection_kind> kind;
    stored_field description;
    stored_field ims_name;
};

struct byte_change {
    std::size_t offset;
    std::uint8_t before;
    std::uint8_t after;
};

// What ospick would do with the arguments after "--" on this disk.
struct dry_run_report {
    std::vector<std::string> arguments;  // as given, before the options are taken out
    command_plan command;
    update_plan update;  // nothing may be written without it
    outcome end = outcome::usage;
    [[nodiscard]] bool writes() const {
        return end == outcome::restart || end == outcome::stored;
    }
    bytes entry_before;  // the entry's bytes, read and as updated, when it writes
    bytes entry_after;
    std::vector<byte_change> changes;  // in the sectors written back
};

struct inspection {
    disk_report disk;
    stored_selection selection;  // when disk.found
    std::optional<dry_run_report> dry_run;
};

// Reads `device`, or the device drvmap.inf maps to drive 0x80 when it is
// nullptr, as ospick reads it, walks it once and, given ospick's
// arguments (those after "--"), plans the run on a copy.
[[nodiscard]] inspection inspect_disk(const char* device,
                                      std::optional<std::span<char* const>> ospick_arguments);

// ospick's exit status for the same disk and arguments; 0 where the
// restart command would take over.
[[nodiscard]] int exit_status_of(const inspection& report);

void print_text(const inspection& report);
void print_json(const inspection& report);

}  // namespace ospick::inspect
