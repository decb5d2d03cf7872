// What the inspector finds out, before any of it is printed: the read of the
// disk yields its facts (the device, the sectors, one walk, the stored
// selection), and the dry run reads them and yields its own.
#include <algorithm>
#include <array>
#include <cerrno>

#include <climits>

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
// Where the way back plans each request it tries.
std::array<std::uint8_t, DATA_SIZE> way_back_scratch;

// The core's reading of the fields, kept as copies: the facts outlive the
// sectors they came from in no other way.
stored_field field_of(const ospick::stored_field& field) {
    return {field.inside, std::vector<std::uint8_t>(field.text.begin(), field.text.end()), field.size};
}

stored_selection selection_of(const data_area_facts& area) {
    const ospick::stored_selection read = read_selection(area.data, area.where);
    return {read.inside,
            read.selector,
            read.offset,
            read.kind,
            field_of(read.description),
            field_of(read.ims_name)};
}

// A text of the core's, built in a buffer as large as the longest.
template <typename Append>
std::string text_of(Append append) {
    std::array<char, REPLACED_TEXT_SIZE> room{};
    line_buffer line{room, 0};
    append(line);
    return {room.data(), line.length};
}

// The way back from `now` to `read`, planned by the core, with its texts.
way_back_facts way_back_of(bytes read, bytes now) {
    way_back_facts facts;
    const way_back back = plan_way_back(read, now, way_back_scratch);
    facts.result = back.result;
    switch (back.result) {
    case way_back_outcome::restores:
    case way_back_outcome::differs:
        facts.arguments = {std::string(NO_RESTART_OPTION), back.argument.data()};
        facts.command = text_of([&back](line_buffer& line) { append_way_back_command(line, back); });
        facts.request = back.read_as.request;
        facts.differing.assign(back.differing.begin(),
                               back.differing.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                            back.differing_count, back.differing.size())));
        if (back.result == way_back_outcome::differs) {
            facts.differing_text = text_of([&back](line_buffer& line) { append_differing(line, back); });
        }
        break;
    case way_back_outcome::no_request:
        facts.reason =
            text_of([&back](line_buffer& line) { append_why_no_request(line, back.stored, back); });
        break;
    case way_back_outcome::no_selection:
        break;
    }
    return facts;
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
    disk.regular_file = S_ISREG(status.st_mode);
    disk.block_device = S_ISBLK(status.st_mode);
    disk.file_size = disk.regular_file ? static_cast<std::uint64_t>(status.st_size) : 0;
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
    dry_run.warnings = request_warnings(dry_run.command, request_text);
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
    // Not the request's doing, but a write here is one whose loss below
    // the cache the read-back may miss: say so before it is made.
    if (disk.read_back && disk.read_back->cache != cache_reason::none) {
        dry_run.warnings.push_back(
            {"read_back_cache",
             std::string("ospick's read-back after the write may be answered from a cache: ") +
                 cache_reason_text(disk.read_back->cache)});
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
    dry_run.way_back = way_back_of(area.data, after);
    if (dry_run.command.line.no_restart) {
        dry_run.replaced = text_of([&area, &after](line_buffer& line) {
            append_replaced(line, area.data, after, way_back_scratch);
        });
    }
    return dry_run;
}

std::string working_directory() {
    std::array<char, PATH_MAX> path{};
    return ::getcwd(path.data(), path.size()) != nullptr ? std::string(path.data()) : "the working directory";
}

// What bears on why `end` befalls ospick on this disk, for its remedy.
problem_facts facts_of(const disk_facts& disk, outcome end, const dry_run_report* run) {
    problem_facts facts;
    facts.end = end;
    facts.directory = working_directory();
    if (disk.drive_map) {
        facts.drive_map = disk.drive_map->lookup;
        facts.drive_map_errno = disk.drive_map->error;
    }
    facts.device = disk.path;
    facts.device_from_drive_map = disk.from_drive_map();
    if (disk.area.read == read_outcome::not_opened) {
        facts.open_errno = disk.area.error;
    } else if (disk.write_error != 0) {
        facts.open_errno = disk.write_error;
        facts.open_for_writing = true;
    }
    facts.obstacle = disk.obstacle;
    if (disk.read_back) {
        facts.backing_file = disk.read_back->backing_file;
    }
    facts.regular_file = disk.regular_file;
    facts.block_device = disk.block_device;
    facts.size = disk.file_size;
    const embrl_location& where = disk.area.where;
    facts.parm_length = where.parm_length;
    facts.request_has_ims_name = run != nullptr && run->command.request.ims_name[0] != '\0';
    facts.write_back_sectors = write_back_count(where.header_sector_count);
    facts.header_offset = where.header_offset;
    return facts;
}

// What keeps ospick from storing any selection on this disk.
std::optional<problem> disk_problem(const disk_facts& disk) {
    if (!disk.area.found()) {
        return problem_of(facts_of(disk, disk.area.failure(), nullptr));
    }
    if (disk.write_error != 0) {
        return problem_of(facts_of(disk, outcome::open_failed, nullptr));
    }
    if (disk.read_only_device() || disk.immutable_backing_file()) {
        return problem_of(facts_of(disk, outcome::write_failed, nullptr));
    }
    return std::nullopt;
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
        area.way_back = way_back_of(area.data, area.data);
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
    report.why = disk_problem(disk);
    if (ospick_arguments) {
        report.dry_run = plan_dry_run(disk, *ospick_arguments);
        dry_run_report& planned = *report.dry_run;
        planned.why = problem_of(facts_of(disk, planned.end, &planned));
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
