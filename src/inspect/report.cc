// What the inspector finds out, before any of it is printed: the read of the
// disk yields its facts (the device, the sectors, one walk, the stored
// selection), and the dry run reads them and yields its own.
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

// Static like ospick's own buffers: what is read, and the room the dry run's
// request text is built in.
std::array<std::uint8_t, DATA_SIZE> sectors_read;
std::array<std::uint8_t, TRACK_BUFFER_SIZE> request_text;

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
    field.text.assign(whole.begin(), end);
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

// The selection stored in the entry that the walk found.
stored_selection selection_of(const data_area_facts& area) {
    const embrl_location& where = area.where;
    const bytes entry =
        bytes(area.data).subspan(where.entry_offset, MDT_RECORD_HEAD_SIZE + where.parm_length);
    stored_selection selection;
    selection.offset = where.entry_offset + ENTRY_SELECTOR_OFFSET;
    selection.inside = ENTRY_SELECTOR_OFFSET < entry.size();
    if (selection.inside) {
        selection.selector = entry[ENTRY_SELECTOR_OFFSET];
        selection.kind = kind_of(selection.selector);
    }
    selection.description = field_of(entry, ENTRY_DESCRIPTION_OFFSET, ENTRY_DESCRIPTION_SIZE);
    selection.ims_name = field_of(entry, ENTRY_IMS_NAME_OFFSET, ENTRY_IMS_NAME_SIZE);
    return selection;
}

// As ospick reads: 63 sectors from sector 0, one read call.
void read_disk(disk_facts& disk) {
    data_area_facts& area = disk.area;
    const int fd = open_read_only(disk.path->c_str());
    if (fd < 0) {
        area.read = read_outcome::not_opened;
        area.error = errno;
        return;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        area.read = read_outcome::not_opened;
        area.error = errno;
        close_drive(fd);
        return;
    }
    // What ospick's open for reading and writing and its write would meet,
    // without opening anything so.
    const write_check check = check_write_access(disk.path->c_str(), fd);
    disk.obstacle = check.obstacle;
    disk.write_error = check.error;
    // ospick's open fails on a directory; one for reading does not.
    if (S_ISDIR(status.st_mode)) {
        area.read = read_outcome::directory;
        close_drive(fd);
        return;
    }
    const bool read = read_sectors(0, sectors_read, TRACK_SECTORS, fd);
    if (read) {
        disk.read_back = find_read_back(fd, sectors_read);
    }
    close_drive(fd);
    if (!read) {
        area.read = read_outcome::not_read;
        return;
    }
    take_sectors(area, sectors_read);
}

// ospick's own stages on this disk, in ospick's order, the update on a copy
// of the sectors read.
dry_run_report plan_dry_run(const disk_facts& disk, std::span<char* const> given) {
    dry_run_report dry_run;
    dry_run.arguments = std::vector<std::string>(given.begin(), given.end());
    std::vector<char*> arguments(given.begin(), given.end());
    request_text.fill(0);
    dry_run.command = plan_command(arguments, request_text);
    if (dry_run.command.line.verdict != command_verdict::request) {
        dry_run.end = outcome_of(dry_run.command.line.verdict);
        return dry_run;
    }
    // ospick's open for reading fails where the inspector's did.
    if (!disk.opened()) {
        dry_run.end = outcome::open_failed;
        return dry_run;
    }
    const data_area_facts& area = disk.area;
    std::vector<std::uint8_t> after = area.data;
    const update_plan update = area.read == read_outcome::read
                                   ? plan_update(after, area.walk, area.where, dry_run.command)
                                   : update_plan{.write_back_sectors = 0, .next = outcome::read_failed};
    // ospick opens the device for reading and writing before it reads, so a
    // refused open ends the run before whatever the data area holds; a
    // device that takes the open may still refuse the write.
    dry_run.end = end_on_device(update.next, disk.obstacle);
    if (!may_write(dry_run.end)) {
        return dry_run;
    }
    dry_run.write_back_sectors = update.write_back_sectors;
    const std::size_t written = std::size_t{dry_run.write_back_sectors} * SECTOR_SIZE;
    for (std::size_t i = 0; i < written; ++i) {
        if (area.data[i] != after[i]) {
            dry_run.changes.push_back({i, area.data[i], after[i]});
        }
    }
    const std::size_t entry_size = MDT_RECORD_HEAD_SIZE + area.where.parm_length;
    const bytes before_entry = bytes(area.data).subspan(area.where.entry_offset, entry_size);
    const bytes after_entry = bytes(after).subspan(area.where.entry_offset, entry_size);
    dry_run.entry_before.assign(before_entry.begin(), before_entry.end());
    dry_run.entry_after.assign(after_entry.begin(), after_entry.end());
    return dry_run;
}

}  // namespace

outcome data_area_facts::failure() const {
    switch (read) {
    case read_outcome::not_tried:
    case read_outcome::not_opened:
    case read_outcome::directory:
        return outcome::open_failed;
    case read_outcome::not_read:
        return outcome::read_failed;
    case read_outcome::read:
        break;
    }
    return failure_of(walk);
}

void take_sectors(data_area_facts& area, bytes sectors) {
    area.read = read_outcome::read;
    area.data.assign(sectors.begin(), sectors.end());
    area.walk = find_embrl_entry(area.data, area.where);
    if (area.walk == walk_outcome::found) {
        area.selection = selection_of(area);
    }
}

drive_map_facts look_up_drive_map() {
    drive_map_facts map;
    map.lookup = map_bios_drive(FIRST_HARD_DISK, map.device);
    if (map.lookup == map_lookup::no_file) {
        map.error = errno;
    }
    return map;
}

inspection inspect_disk(const char* device, std::optional<std::span<char* const>> ospick_arguments) {
    inspection report;
    disk_facts& disk = report.disk;
    if (device != nullptr) {
        disk.path = device;
    } else {
        disk.drive_map = look_up_drive_map();
        if (disk.drive_map->lookup == map_lookup::found) {
            disk.path = disk.drive_map->device.data();
        }
    }
    if (disk.path) {
        read_disk(disk);
    }
    if (ospick_arguments) {
        report.dry_run = plan_dry_run(disk, *ospick_arguments);
    }
    return report;
}

int exit_status_of(const inspection& report) {
    const data_area_facts& area = report.disk.area;
    const outcome end = report.dry_run ? report.dry_run->end
                        : area.found() ? outcome::restart
                                       : area.failure();
    const int status = report_of(end).exit_status;
    return status == NO_EXIT_STATUS ? 0 : status;
}

}  // namespace ospick::inspect
