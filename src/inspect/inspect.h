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
#include "inspect/remedy.h"
#include "inspect/warnings.h"

namespace ospick::inspect {

using bytes = std::span<const std::uint8_t>;

// The bytes of a zero-terminated text, without the zero.
inline bytes as_bytes(const char* text) {
    return {reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)};
}

// --- The read-back that ospick's write would end with (read_back.cc) -------

// Why a cache may answer ospick's read-back on a disk, past what it drops.
enum class cache_reason : std::uint8_t {
    none,
    refused_direct_read,           // read through the cache: a page that a program maps stays
    journalled_data,               // the file system answers the file's direct reads from the cache
    loop_without_direct_io,        // the loop device reads its backing file through that file's cache
    backing_file_not_reached,      // ... and that file cannot be opened here, so nothing is dropped
    backing_file_journalled_data,  // the backing file's file system answers from the cache
};

// The read-back that ospick's write would end with on a disk, found by the
// core's own read-back on the sectors read (read_back_sectors).
struct read_back_facts {
    read_back_result probe;
    bool loop = false;  // the device is a loop device with a backing file
    bool loop_direct_io = false;
    std::string backing_file;      // as the kernel names it; empty where it names none
    bool journalled_data = false;  // the file's, or the loop device's backing file's
    cache_reason cache = cache_reason::none;
};

// Reads back the sectors read (`data`) as ospick's write would, on the
// descriptor that read them, and finds out whether a cache may answer.
[[nodiscard]] read_back_facts find_read_back(int fd, bytes data);

// The reason's name, for reports that programs read, and what it means.
[[nodiscard]] const char* cache_reason_name(cache_reason reason);
[[nodiscard]] const char* cache_reason_text(cache_reason reason);

// --- What a disk holds, and what ospick would do there (report.cc) ---------

// A field of the entry that the tool writes, as it stands now.
struct stored_field {
    bool inside = false;             // the whole field lies inside the parm string
    std::vector<std::uint8_t> text;  // up to its first zero byte
    std::size_t size = 0;            // of the whole field: text.size() == size when no zero byte ends it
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

// The way back: the request that stores a selection again (the core's
// plan_way_back), and its texts, found out while the sectors are at hand.
struct way_back_facts {
    way_back_outcome result = way_back_outcome::no_selection;
    // For restores and differs: ospick's arguments, the command line as a
    // shell takes it, and the request as ospick reads it.
    std::vector<std::string> arguments;
    std::string command;
    selection_request request;
    std::vector<std::size_t> differing;  // for differs: the offsets of the bytes that would differ
    std::string differing_text;          // "bytes 804 to 806 (the description field)"
    std::string reason;                  // for no_request: why none does
};

// How far the read of a disk's sectors 0 to 62 came.
enum class read_outcome : std::uint8_t {
    not_tried,   // there was no device to read
    not_opened,  // the open for reading failed
    directory,   // it opens for reading, but ospick's open fails on it: not read
    not_read,    // opened, but the sectors could not all be read
    read,        // `data` holds them, and `walk` says what they hold
};

// Sectors 0 to 62 of a disk as ospick reads them, and what its walk finds
// there: found out once, for the report and for each disk of the scan.
struct data_area_facts {
    read_outcome read = read_outcome::not_tried;
    int error = 0;                   // errno of the open or read that failed; 0 where none is known
    std::vector<std::uint8_t> data;  // when read
    walk_outcome walk = walk_outcome::not_found_embr;  // when read
    embrl_location where;                              // when found
    stored_selection selection;                        // when found
    way_back_facts way_back;                           // when found: planned on the sectors read
    [[nodiscard]] bool found() const {
        return read == read_outcome::read && walk == walk_outcome::found;
    }
    // What ospick ends with on this disk when the entry is not found:
    // open_failed, read_failed or the walk's failure.
    [[nodiscard]] outcome failure() const;
};

// Keeps the sectors read and walks them as ospick does: the one walk of the
// report and of the scan.
void take_sectors(data_area_facts& area, bytes sectors);

// drvmap.inf in the working directory, looked up as ospick looks it up.
struct drive_map_facts {
    map_lookup lookup = map_lookup::no_file;
    int error = 0;         // errno of its open, for no_file
    device_path device{};  // for found
};

[[nodiscard]] drive_map_facts look_up_drive_map();

// The disk as ospick meets it: the device, what ospick's open and write
// would meet, the sectors read and the walk, and the read-back.
struct disk_facts {
    std::optional<std::string> path;           // none: drvmap.inf maps no drive 0x80
    std::optional<drive_map_facts> drive_map;  // looked up when no device was named
    // What ospick's open for reading and writing and its write would meet,
    // found out without opening anything so (check_write_access): the open
    // refused, with its errno; a block device the kernel holds read-only, or
    // a loop device over an immutable file, which ospick opens and only its
    // write fails.
    write_obstacle obstacle = write_obstacle::none;
    int write_error = 0;  // for open_refused
    // What the device is, as fstat saw it once opened: for why a read fails.
    bool regular_file = false;
    bool block_device = false;
    std::uint64_t file_size = 0;  // for a regular file
    data_area_facts area;
    std::optional<read_back_facts> read_back;  // when the sectors were read
    [[nodiscard]] bool from_drive_map() const {
        return path && drive_map;
    }
    [[nodiscard]] bool opened() const {  // for reading
        return area.read != read_outcome::not_tried && area.read != read_outcome::not_opened;
    }
    [[nodiscard]] bool read_only_device() const {
        return obstacle == write_obstacle::read_only_device;
    }
    [[nodiscard]] bool immutable_backing_file() const {
        return obstacle == write_obstacle::immutable_backing_file;
    }
    [[nodiscard]] bool writable() const {
        return opened() && obstacle == write_obstacle::none;
    }
};

struct byte_change {
    std::size_t offset;
    std::uint8_t before;
    std::uint8_t after;
};

// What ospick would do with the arguments after "--" on this disk, planned
// on a copy of its sectors.
struct dry_run_report {
    std::vector<std::string> arguments;  // as given, before the options are taken out
    command_plan command;
    outcome end = outcome::usage;            // may_write(end): the sectors are written
    std::uint32_t write_back_sectors = 0;    // when they are
    std::vector<std::uint8_t> entry_before;  // the entry's bytes, read and as updated, when written
    std::vector<std::uint8_t> entry_after;
    std::vector<byte_change> changes;  // in the sectors written back
    std::vector<request_warning> warnings;
    // When written: the way back to the sectors read, planned on the
    // sectors as written, and, under --no-restart, what ospick prints
    // after its message.
    way_back_facts way_back;
    std::string replaced;
    std::optional<problem> why;  // the reason for a failure, and its remedy
};

struct inspection {
    disk_facts disk;
    // Where the disk keeps ospick from storing any selection: the reason
    // and the remedy.
    std::optional<problem> why;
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

// --- The scan: which disks of this machine hold the data (scan.cc) ---------

// How long the disks may take to open and read, all at once: O_NONBLOCK does
// not bound a block device's read, and one stuck in the kernel would hold
// the scan.
inline constexpr int SCAN_DEADLINE_SECONDS = 5;

// The symbolic link that a suggested drvmap.inf line names, beside the file:
// exactly the 8 bytes of path that ospick takes after "80=".
inline constexpr const char* SUGGESTED_LINK = "bootdisk";

enum class scan_answer : std::uint8_t {
    read,           // the open and the read were tried: area says what came of them
    no_medium,      // an empty drive, or a size of 0: nothing to read
    not_answering,  // no answer within the deadline
};

// The line of drvmap.inf that maps drive 0x80 to a disk, and the link
// beside it that the line needs.
struct drive_map_suggestion {
    std::string line;         // "80=bootdisk", or "80=/dev/sda"
    std::string link_target;  // empty when the line names the device itself
    bool stable = false;      // the target is a udev name that stays with the disk
    // The shell command that makes the link and writes the file, in the
    // directory that ospick runs in, its steps joined with "&&"; none where a
    // name is not printable ASCII.
    std::vector<std::string> commands;
};

// One whole disk of /sys/block.
struct scanned_disk {
    std::string name;          // in /sys/block
    std::string device;        // its node in /dev
    std::string dev;           // "MAJOR:MINOR", as /sys/block has it
    std::uint64_t number = 0;  // the same, as st_rdev holds it
    std::uint64_t size = 0;    // in bytes
    bool removable = false;
    bool read_only = false;  // the kernel holds it read-only
    std::string model;       // these three empty where sysfs has none
    std::string serial;
    std::string loop_backing_file;
    std::vector<std::string> by_id;  // links to it in /dev/disk/by-id, sorted
    std::vector<std::string> by_path;
    scan_answer answer = scan_answer::read;
    std::string reason;  // why nothing was read, where errno does not say it
    data_area_facts area;
    std::optional<drive_map_suggestion> suggestion;  // when area.found()
};

struct scan_report {
    std::vector<scanned_disk> disks;  // by name, numbers as numbers: "loop2" before "loop10"
    std::size_t found = 0;            // of them, those that hold the data
    bool as_root = false;             // the scan ran as root
    // drvmap.inf in the working directory, and the disk its drive 0x80 is.
    drive_map_facts drive_map;
    std::optional<std::size_t> mapped_disk;  // index into disks
};

// Every whole disk that /sys/block lists, but RAM disks and loop devices
// without a backing file, each read in a process of its own, all at once,
// with one deadline.
[[nodiscard]] scan_report scan_disks();

// A disk that was not opened, or did not answer: whether it holds the data
// is not known.
[[nodiscard]] bool not_opened(const scanned_disk& disk);

// 0 when at least one disk holds the data; else ospick's status for a
// device not opened when some disk was not opened or did not answer, and
// for a missing data area when none holds it.
[[nodiscard]] int exit_status_of(const scan_report& scan);

void print_scan_text(const scan_report& scan);
void print_scan_json(const scan_report& scan);

}  // namespace ospick::inspect
