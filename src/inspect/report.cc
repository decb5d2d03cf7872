// What the inspector finds out, before any of it is printed: the device, the
// sectors read, one walk, the stored selection and the dry run.
#include <algorithm>
#include <array>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "disk/disk.h"
#include "inspect/inspect.h"

namespace ospick::inspect {
namespace {

constexpr std::size_t DATA_SIZE = std::size_t{TRACK_SECTORS} * SECTOR_SIZE;

// Static like ospick's own buffers: what was read, the copy the dry run
// changes, and the room its request text is built in.
std::array<std::uint8_t, TRACK_BUFFER_SIZE> disk_bytes;
std::array<std::uint8_t, TRACK_BUFFER_SIZE> updated_bytes;
std::array<std::uint8_t, TRACK_BUFFER_SIZE> request_text;

// What ospick's open for reading and writing and its write would meet,
// without opening anything so (the core's check_write_access).
void predict_open_for_writing(disk_report& disk, int fd) {
    const write_check check = check_write_access(disk.path, fd);
    disk.obstacle = check.obstacle;
    if (check.obstacle == write_obstacle::open_refused) {
        disk.open = {check.error, true};
    }
    disk.read_only_device = check.obstacle == write_obstacle::read_only_device;
    disk.immutable_backing_file = check.obstacle == write_obstacle::immutable_backing_file;
}

// As ospick reads: 63 sectors from sector 0, one read call.
void read_data_area(disk_report& disk) {
    const int fd = open_read_only(disk.path);
    if (fd < 0) {
        disk.open = {errno, false};
        disk.failure = outcome::open_failed;
        return;
    }
    disk.opened = true;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        disk.open = {errno, false};
        close_drive(fd);
        disk.failure = outcome::open_failed;
        return;
    }
    predict_open_for_writing(disk, fd);
    // ospick's open fails on a directory; one for reading does not.
    if (S_ISDIR(status.st_mode)) {
        close_drive(fd);
        disk.failure = outcome::open_failed;
        return;
    }
    const std::span<std::uint8_t> data = std::span(disk_bytes).first(DATA_SIZE);
    const bool read = read_sectors(0, data, TRACK_SECTORS, fd);
    if (read) {
        disk.read_back = find_read_back(fd, data);
    }
    close_drive(fd);
    if (!read) {
        disk.failure = outcome::read_failed;
        return;
    }
    disk.data = data;
}

void take_walk(disk_report& disk, walk_outcome walk, const embrl_location& where) {
    disk.found = walk == walk_outcome::found;
    disk.where = where;
    disk.failure = failure_of(walk);
}

// ospick's own stages after the read, on a copy of the data; the plan's
// walk is the report's only one.
dry_run_report plan_dry_run(std::span<char* const> given, disk_report& disk) {
    dry_run_report dry_run;
    dry_run.arguments = std::vector<std::string>(given.begin(), given.end());
    std::vector<char*> arguments(given.begin(), given.end());
    request_text.fill(0);
    dry_run.command = plan_command(arguments, request_text);
    if (dry_run.command.line.verdict != command_verdict::request) {
        dry_run.end = outcome_of(dry_run.command.line.verdict);
        return dry_run;
    }
    if (!disk.data.empty()) {
        const std::span<std::uint8_t> after = std::span(updated_bytes).first(DATA_SIZE);
        std::copy(disk.data.begin(), disk.data.end(), after.begin());
        dry_run.update = plan_update(after, dry_run.command);
        take_walk(disk, dry_run.update.walk, dry_run.update.where);
        dry_run.end = dry_run.update.next;
    } else {
        dry_run.end = disk.failure;
    }
    dry_run.end = end_on_device(dry_run.end, disk.obstacle);
    if (dry_run.writes()) {
        const bytes after = bytes(updated_bytes).first(DATA_SIZE);
        const std::size_t written = std::size_t{dry_run.update.write_back_sectors} * SECTOR_SIZE;
        for (std::size_t i = 0; i < written; ++i) {
            if (disk.data[i] != after[i]) {
                dry_run.changes.push_back({i, disk.data[i], after[i]});
            }
        }
        const std::size_t entry_size = MDT_RECORD_PARM + disk.where.parm_length;
        dry_run.entry_before = disk.data.subspan(disk.where.entry_offset, entry_size);
        dry_run.entry_after = after.subspan(disk.where.entry_offset, entry_size);
    }
    return dry_run;
}

// A field of the entry, which the walk has checked lies inside the data,
// where the parm string holds all of it.
stored_field field_of(bytes entry, std::size_t offset, std::size_t size) {
    stored_field field;
    field.size = size;
    if (offset + size > entry.size()) {
        return field;
    }
    const bytes whole = entry.subspan(offset, size);
    const auto end = std::find(whole.begin(), whole.end(), std::uint8_t{0});
    field.inside = true;
    field.text = whole.first(static_cast<std::size_t>(end - whole.begin()));
    return field;
}

std::optional<selection_kind> kind_of(std::uint8_t selector) {
    switch (selector) {
    case SELECTOR_NEXT_ENTRY:
        return selection_kind::next_entry;
    case SELECTOR_BY_DESCRIPTION:
        return selection_kind::by_description;
    case 0:
        return std::nullopt;
    default:
        return selection_kind::by_entry_number;
    }
}

}  // namespace

stored_selection selection_of(const disk_report& disk) {
    const embrl_location& where = disk.where;
    const bytes entry = disk.data.subspan(where.entry_offset, MDT_RECORD_PARM + where.parm_length);
    stored_selection selection;
    selection.offset = where.entry_offset + ENTRY_SELECTOR;
    selection.inside = ENTRY_SELECTOR < entry.size();
    if (selection.inside) {
        selection.selector = entry[ENTRY_SELECTOR];
        selection.kind = kind_of(selection.selector);
    }
    selection.description = field_of(entry, ENTRY_DESCRIPTION, DESCRIPTION_FIELD_SIZE);
    selection.ims_name = field_of(entry, ENTRY_IMS_NAME, IMS_NAME_FIELD_SIZE);
    return selection;
}

inspection inspect_disk(const char* device, std::optional<std::span<char* const>> ospick_arguments) {
    inspection report;
    disk_report& disk = report.disk;
    static device_path mapped{};
    if (device != nullptr) {
        disk.path = device;
    } else {
        disk.drive_map = map_bios_drive(FIRST_HARD_DISK, mapped);
        if (disk.drive_map == map_lookup::no_file) {
            disk.drive_map_errno = errno;
        } else if (disk.drive_map == map_lookup::found) {
            disk.path = mapped.data();
            disk.from_drive_map = true;
        }
    }
    if (disk.path != nullptr) {
        read_data_area(disk);
    }
    if (ospick_arguments) {
        report.dry_run = plan_dry_run(*ospick_arguments, disk);
    }
    // A dry run of a request has walked the data as ospick does.
    const bool walked = report.dry_run && report.dry_run->command.line.verdict == command_verdict::request;
    if (!disk.data.empty() && !walked) {
        embrl_location where;
        take_walk(disk, find_embrl_entry(disk.data, where), where);
    }
    if (disk.found) {
        report.selection = selection_of(disk);
    }
    return report;
}

int exit_status_of(const inspection& report) {
    const outcome end = report.dry_run      ? report.dry_run->end
                        : report.disk.found ? outcome::restart
                                            : report.disk.failure;
    const int status = report_of(end).exit_status;
    return status == NO_EXIT_STATUS ? 0 : status;
}

}  // namespace ospick::inspect
