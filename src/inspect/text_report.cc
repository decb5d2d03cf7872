// The report as a table for people.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "inspect/inspect.h"

namespace ospick::inspect {
namespace {

// A shorter name is padded to this column and a longer one is not cut. "read-back cache" has 15
// characters and leaves three blanks; a label of 18 or more would run straight into its value.
constexpr int LABEL_WIDTH = 18;
constexpr std::size_t DUMP_ROW = 16;

void label(const char* name) {
    std::printf("%-*s", LABEL_WIDTH, name);
}

// The attribute makes the compiler check the arguments against the format, the second parameter,
// from the third on. No line end is added: a caller either puts it in the format or goes on
// printing in the same row.
__attribute__((format(printf, 2, 3))) void row(const char* name, const char* format, ...) {
    label(name);
    va_list values;
    va_start(values, format);
    std::vprintf(format, values);
    va_end(values);
}

// The bounds are fixed as ASCII 0x20 to 0x7E, so the answer does not depend on the locale, and the
// bytes of a UTF-8 letter count as not printable.
bool printable(std::uint8_t byte) {
    constexpr std::uint8_t first_printable = ' ';
    constexpr std::uint8_t delete_character = 0x7F;
    return byte >= first_printable && byte < delete_character;
}

// Bytes as a quoted C-style string: anything else than printable ASCII as \xNN.
void put_quoted(bytes text, char quote) {
    std::putchar(quote);
    for (const std::uint8_t byte : text) {
        // The quote and the backslash are printable themselves, so they have to be caught before
        // the printable case. Otherwise a quote in the text would look like the closing one, and a
        // backslash like the start of an escape.
        if (byte == static_cast<std::uint8_t>(quote) || byte == '\\') {
            std::printf("\\%c", byte);
        } else if (printable(byte)) {
            std::putchar(byte);
        } else {
            std::printf("\\x%02x", byte);
        }
    }
    std::putchar(quote);
}

void put_quoted(const char* text, char quote) {
    put_quoted(as_bytes(text), quote);
}

void show_outside_parm_string(const embrl_location& where) {
    std::printf("not in the parm string (parm length %u)\n", unsigned{where.parm_length});
}

// Prints one text field of the entry as a whole row. A field outside the parm string gets the
// reason in place of its text, and the text is not touched then.
void show_field_row(const char* name, const stored_field& field, const embrl_location& where) {
    label(name);
    if (!field.inside) {
        show_outside_parm_string(where);
        return;
    }
    put_quoted(field.text, '"');
    // A text as long as its field means that no zero byte ended it early, which quoting alone
    // would not show.
    if (field.text.size() == field.size) {
        std::printf(" (all %zu bytes, no zero byte)", field.size);
    }
    std::printf("\n");
}

void put_selector(const stored_selection& selection) {
    const std::uint8_t selector = selection.selector;
    // An empty kind has to be handled before the switch, which dereferences it.
    if (!selection.kind) {
        std::printf("selector byte 0x00, a value ospick never writes");
        return;
    }
    switch (*selection.kind) {
    case selection_kind::next_entry:
        std::printf("next entry (selector byte 0x%02x)", selector);
        break;
    case selection_kind::by_description:
        std::printf("by description (selector byte 0x%02x)", selector);
        break;
    case selection_kind::by_entry_number:
        // Here the selector byte is itself the entry number, so byte 0x05 prints as "entry number
        // 5 (selector byte 0x05)".
        std::printf("entry number %u (selector byte 0x%02x)", unsigned{selector}, selector);
        break;
    }
}

// ospick's message and its exit status.
void show_ospick_end(outcome what, const char* remark) {
    const outcome_report report = report_of(what);
    if (report.message != nullptr) {
        std::fputs(report.message, stdout);
    }
    row("exit status", "%d (as ospick's)%s\n", report.exit_status, remark);
}

// "No such file or directory (ENOENT)".
void put_error(int number) {
    // glibc gives a null pointer for a number it has no name for, and a null pointer must not
    // reach %s, so "?" stands in for the name.
    const char* name = ::strerrorname_np(number);
    std::printf("%s (%s)", std::strerror(number), name == nullptr ? "?" : name);
}

// Says which device is meant, and then at most one reason why it cannot be used. Without a path
// the drive map lookup explains why, so drive_map has to be set whenever path is empty: it is
// dereferenced without a check.
void show_device(const disk_facts& disk) {
    if (!disk.path) {
        if (disk.drive_map->lookup == map_lookup::no_file) {
            label("device");
            std::printf("none: no drvmap.inf in the working directory: ");
            put_error(disk.drive_map->error);
            std::printf("\n");
        } else {
            row("device", "none: drvmap.inf holds no \"80=\" in its first %zu bytes\n", DRIVE_MAP_READ);
        }
        return;
    }
    label("device");
    put_quoted(disk.path->c_str(), '"');
    std::printf(disk.from_drive_map() ? " (drive 0x80 in drvmap.inf)\n" : "\n");
    // Shown only where something is wrong, so that a sound disk's report
    // stays as it was.
    if (disk.area.read == read_outcome::not_opened) {
        label("open");
        std::printf("cannot open it for reading: ");
        put_error(disk.area.error);
        std::printf("\n");
    } else if (disk.write_error != 0) {
        label("writable");
        std::printf("no: ");
        put_error(disk.write_error);
        std::printf("; ospick could not open it for reading and writing\n");
    } else if (disk.read_only_device()) {
        row("writable", "no: the kernel holds the block device read-only; ospick's write would fail\n");
    } else if (disk.immutable_backing_file()) {
        row("writable", "no: the loop device's backing file is immutable; ospick's write would fail\n");
    }
}

// The request that stores a selection again: what it gives back, in the
// words of the report it stands in (the selection as it is, or as read
// before the dry run's request).
void show_way_back(const way_back_facts& back, const char* restores, const char* differ) {
    switch (back.result) {
    case way_back_outcome::restores:
        row("way back", "%s: %s\n", back.command.c_str(), restores);
        break;
    case way_back_outcome::differs:
        row("way back", "%s: stores it again, but %s %s\n", back.command.c_str(), back.differing_text.c_str(),
            differ);
        break;
    case way_back_outcome::no_request:
        row("way back", "none: %s\n", back.reason.c_str());
        break;
    case way_back_outcome::no_selection:
        break;
    }
}

// The reason for a failure, and what to do about it.
void show_problem(const std::optional<problem>& why) {
    if (!why) {
        return;
    }
    row("reason", "%s\n", why->reason.c_str());
    if (!why->remedy.empty()) {
        // The remedy is printed by its length and need not end in a zero byte. The precision of
        // %.*s is read as an int, hence the cast.
        row("what to do", "%.*s\n", static_cast<int>(why->remedy.size()), why->remedy.data());
    }
}

// The layout of an area that was found, shared by the report on one disk and by the scan. Both
// callers test found() first, and a new caller has to do the same, because the offsets are printed
// without any check here.
void show_table(const data_area_facts& area) {
    const embrl_location& where = area.where;
    const stored_selection& selection = area.selection;
    // The count in the header and the count written back are two numbers, and the row shows both,
    // since write_back_count may turn the first into another.
    const std::uint32_t sectors = write_back_count(where.header_sector_count);
    row("EMBR header", "sector %zu (byte offset %zu)\n", where.header_offset / SECTOR_SIZE,
        where.header_offset);
    // The last byte is one less than the size of the range: with sectors of 512 bytes, two sectors
    // give "bytes 0 to 1023". A count of zero would wrap around in this unsigned subtraction.
    row("header sectors", "%u, write-back %u sector%s (bytes 0 to %u)\n", unsigned{where.header_sector_count},
        sectors, sectors == 1 ? "" : "s", sectors * SECTOR_SIZE - 1);
    row("MPT", "byte offset %zu, %u records\n", where.mpt_offset, unsigned{where.mpt_record_count});
    row("MBFT", "byte offset %zu, %u records\n", where.mbft_offset, unsigned{where.mbft_record_count});
    row("MDT", "byte offset %zu, %u records\n", where.mdt_offset, unsigned{where.mdt_record_count});
    row("EMBRL entry", "byte offset %zu, parm length %u\n", where.entry_offset, unsigned{where.parm_length});

    // A field is shown only where it lies inside the parm string.
    label("selection");
    // The offset is printed only together with a selector that lies inside the parm string; the
    // other branch ends the line itself.
    if (selection.inside) {
        put_selector(selection);
        std::printf(", at byte offset %zu\n", selection.offset);
    } else {
        show_outside_parm_string(where);
    }
    show_field_row("description", selection.description, where);
    show_field_row("ims name", selection.ims_name, where);
    show_way_back(area.way_back, "stores it again, every byte as it is", "would not be as they are");
}

// Shows the request as it was understood from the command line, in a single row: the kind of
// selection, the ims name and whether a restart follows. Each part continues the line, and only
// the last printf ends it.
void show_request(const command_plan& command) {
    const selection_request& request = command.request;
    label("request");
    switch (request.kind) {
    case selection_kind::by_entry_number:
        std::printf("entry number %u", unsigned{request.entry_number});
        break;
    case selection_kind::next_entry:
        std::printf("next entry");
        break;
    case selection_kind::by_description:
        std::printf("by description ");
        put_quoted(request.description.data(), '"');
        break;
    }
    // A zero first character is how an absent ims name is told from a given one; there is no
    // separate flag for it.
    if (request.ims_name[0] == '\0') {
        std::printf(", no ims name");
    } else {
        std::printf(", ims name ");
        put_quoted(request.ims_name.data(), '"');
    }
    std::printf(command.line.no_restart ? "; --no-restart: no restart follows\n" : "\n");
}

// Prints one row of the dump: the view's name, the offset, the bytes in hex and the same bytes as
// text. The part before the hex column takes 15 characters as long as the offset has at most four
// digits, and the mark line in show_entry_change counts on that width.
void put_dump_row(const char* view, std::size_t offset, bytes row_bytes) {
    std::printf("  %-7s +%-4zu", view, offset);
    for (std::size_t i = 0; i < DUMP_ROW; ++i) {
        if (i < row_bytes.size()) {
            std::printf(" %02x", row_bytes[i]);
        } else {
            // A missing byte takes the same three columns as a present one, so that the text
            // column of a short last row lines up. A row of 4 bytes gets 12 times 3, or 36,
            // blanks.
            std::printf("   ");
        }
    }
    std::printf("  |");
    for (const std::uint8_t byte : row_bytes) {
        std::putchar(printable(byte) ? byte : '.');
    }
    std::printf("|\n");
}

// Rows the update leaves alone are shown once; changed rows twice, with
// a mark under every byte that changes.
void show_entry_change(bytes before, bytes after) {
    std::printf("entry bytes (offsets in the entry; ^ marks a byte the update changes)\n");
    for (std::size_t offset = 0; offset < before.size(); offset += DUMP_ROW) {
        // The last row may be short: an entry of 40 bytes is shown in rows of 16, 16 and 8.
        const std::size_t length = std::min(DUMP_ROW, before.size() - offset);
        const bytes old_row = before.subspan(offset, length);
        const bytes new_row = after.subspan(offset, length);
        if (std::equal(old_row.begin(), old_row.end(), new_row.begin())) {
            put_dump_row("", offset, old_row);
            continue;
        }
        put_dump_row("before", offset, old_row);
        put_dump_row("after", offset, new_row);
        // These blanks add up to the 15 columns that put_dump_row prints before its first byte (2
        // + 7 + 2 + 4), which puts each mark under its byte. Change both formats together.
        std::printf("  %-7s  %-4s", "", "");
        std::size_t last = length;
        // Drops the equal bytes at the end, so that the mark line has no trailing blanks. The loop
        // needs no lower bound, because equal rows have already been skipped and at least one byte
        // differs. If only the byte at index 3 changes, `last` stops at 4 and the line is three
        // blank groups and one mark.
        while (old_row[last - 1] == new_row[last - 1]) {
            --last;
        }
        for (std::size_t i = 0; i < last; ++i) {
            std::printf(old_row[i] != new_row[i] ? " ^^" : "   ");
        }
        std::printf("\n");
    }
}

// What ospick prints without touching the disk: usage, help, version, an
// unknown option (and the line that names it).
void show_front_door_end(outcome what, const char* unknown_option) {
    const outcome_report report = report_of(what);
    switch (what) {
    case outcome::help:
        row("outcome", "ospick would print its help text and touch nothing:\n");
        break;
    case outcome::version:
        row("outcome", "ospick would print its version and touch nothing:\n");
        break;
    case outcome::unknown_option:
        row("outcome", "ospick would refuse an unknown option, with its usage text:\n");
        break;
    default:
        row("outcome", "ospick would print its usage text:\n");
        break;
    }
    if (report.message != nullptr) {
        std::fputs(report.message, stdout);
    }
    if (unknown_option != nullptr) {
        // The room starts as all zero bytes because it is printed as a C string once the line has
        // been put together in it.
        std::array<char, REPLACED_TEXT_SIZE> room{};
        line_buffer line{room, 0};
        append_unknown_option(line, unknown_option);
        std::fputs(room.data(), stdout);
    }
    std::fputs(report.text, stdout);
    row("exit status", "%d (as ospick's); nothing would be opened, read or written\n", report.exit_status);
}

// The outcome of a request that would be written: what happens after the write, how to undo it,
// and the bytes that change. It is reached only when may_write() accepts the end of the run, and
// that end then decides between a restart and a plain message.
void show_stored(const dry_run_report& run, const embrl_location& where) {
    const std::uint32_t sectors = run.write_back_sectors;
    if (run.end == outcome::restart) {
        // Sectors count from 0, so a write-back of 3 sectors reads "sectors 0 to 2". The count has
        // to be at least 1 here.
        row("outcome", "stored: ospick would write sectors 0 to %u back, then run %s %s %s\n", sectors - 1,
            RESTART_COMMAND, RESTART_ARGUMENTS[0], RESTART_ARGUMENTS[1]);
        const char* reboot_failed = report_of(outcome::reboot_failed).message;
        // The precision cuts the last character off, which requires that this message is neither
        // null nor empty.
        row("exit status", "that of the restart command; 0 after \"%.*s\" if it cannot start\n",
            static_cast<int>(std::strlen(reboot_failed) - 1), reboot_failed);  // without its line end
    } else {
        row("outcome", "stored: ospick would write sectors 0 to %u back, then print:\n", sectors - 1);
        std::fputs(report_of(outcome::stored).message, stdout);
        std::fputs(run.replaced.c_str(), stdout);
        row("exit status", "%d (as ospick's); no restart\n", report_of(outcome::stored).exit_status);
    }
    show_way_back(run.way_back, "gives back every byte as read", "would differ from those read");
    // The entry covers its start but not its end: with 60 bytes at offset 1000 it is 1000 to 1059,
    // and a change at 1060 counts as outside.
    const std::size_t entry_start = where.entry_offset;
    const std::size_t entry_end = entry_start + run.entry_before.size();
    const auto outside = std::count_if(run.changes.begin(), run.changes.end(), [&](const byte_change& c) {
        return c.offset < entry_start || c.offset >= entry_end;
    });
    row("changes", "%zu byte%s, in the entry", run.changes.size(), run.changes.size() == 1 ? "" : "s");
    if (outside != 0) {
        std::printf(" (and %td outside it)", outside);
    }
    std::printf("\n");
    show_entry_change(run.entry_before, run.entry_after);
}

// The read-back that would follow the write, and what may answer it.
void show_read_back(const read_back_facts& read_back) {
    const read_back_result& probe = read_back.probe;
    label("read-back");
    // This row stays open after the way of reading is printed, and the switch on the dropped cache
    // below completes it. Where there is no way to read back, the row is ended here and the rest
    // is left out, as there is no read that a cache could answer.
    switch (probe.path) {
    case read_back_path::direct:
        std::printf("direct (O_DIRECT), in whole blocks of %zu bytes", probe.unit);
        break;
    case read_back_path::through_the_cache:
        std::printf("through the page cache: the file refuses direct reads");
        break;
    case read_back_path::none:
        std::printf("none: the device cannot be read back, and the write would fail\n");
        return;
    }
    switch (probe.dropped) {
    case dropped_cache::file:
        std::printf(", after the written range is dropped from the page cache\n");
        break;
    case dropped_cache::backing_file:
        std::printf(", after the written range is dropped from the page cache of the backing file ");
        put_quoted(read_back.backing_file.c_str(), '"');
        std::printf("\n");
        break;
    // The backing file is named here too, so that the reader knows which file's page cache keeps
    // its contents.
    case dropped_cache::not_reached:
        std::printf("; the backing file ");
        put_quoted(read_back.backing_file.c_str(), '"');
        std::printf(" cannot be opened here, so its page cache is not dropped\n");
        break;
    case dropped_cache::none:
        std::printf("\n");
        break;
    }
    label("read-back cache");
    if (read_back.cache == cache_reason::none) {
        std::printf("none can answer it\n");
    } else {
        std::printf("may answer it: %s\n", cache_reason_text(read_back.cache));
    }
}

// Follows the run in order: the command line, the request, the warnings, and then the end of the
// run. A command line that is no request leaves early, since it has neither a request nor a disk
// change to show.
void show_dry_run(const dry_run_report& run, const disk_facts& disk) {
    std::printf("\n");
    row("dry run", "ospick");
    for (const std::string& argument : run.arguments) {
        std::printf(" ");
        put_quoted(argument.c_str(), '\'');
    }
    std::printf("\n");
    if (run.command.line.verdict != command_verdict::request) {
        show_front_door_end(run.end, run.command.line.unknown_option);
        return;
    }
    show_request(run.command);
    for (const request_warning& warning : run.warnings) {
        row("warning", "[%s] %s\n", warning.code, warning.text.c_str());
    }
    // From here on there are two endings: either the write with its changes and its read-back, or
    // ospick's own message with the reason for refusing.
    if (may_write(run.end)) {
        show_stored(run, disk.area.where);
        if (disk.read_back) {
            show_read_back(*disk.read_back);
        }
        return;
    }
    // Only the label is printed here, as show_ospick_end starts directly with the message and so
    // completes this row.
    label("outcome");
    show_ospick_end(run.end, "; nothing would be written");
    show_problem(run.why);
}

}  // namespace

// The report on one disk. The device comes first, then the table if the data was found or ospick's
// message and the reason if not, and the dry run last, because it builds on what the rows above
// have said about the disk.
void print_text(const inspection& report) {
    show_device(report.disk);
    if (report.disk.area.found()) {
        // The device row above says why ospick could not write it.
        if (report.why && !report.why->remedy.empty()) {
            row("what to do", "%.*s\n", static_cast<int>(report.why->remedy.size()),
                report.why->remedy.data());
        }
        show_table(report.disk.area);
    } else {
        show_ospick_end(report.disk.area.failure(), "");
        show_problem(report.why);
    }
    if (report.dry_run) {
        show_dry_run(*report.dry_run, report.disk);
    }
}

// --- the scan ---------------------------------------------------------------

namespace {

// A name as it is where it is printable ASCII, a backslash as \\ and any
// other byte as \xNN: a name with a line end in it cannot print lines that
// look like the scan's own.
std::string shown(const std::string& name) {
    std::string text;
    for (const char c : name) {
        // char may be signed. Without the cast a byte such as 0xE9 would be negative and print as
        // \xffffffe9, cut off by the small buffer.
        const auto byte = static_cast<std::uint8_t>(c);
        if (c == '\\') {
            text += "\\\\";
        } else if (printable(byte)) {
            text += c;
        } else {
            // Five bytes: the four characters of the escape and the zero byte. That is enough for
            // any byte, since two hex digits reach 0xff.
            std::array<char, sizeof "\\xff"> escape{};
            std::snprintf(escape.data(), escape.size(), "\\x%02x", byte);
            text += escape.data();
        }
    }
    return text;
}

// A size as a disk's label gives it, in powers of 1000: "500.1 GB".
void put_size(std::uint64_t bytes) {
    constexpr double step = 1000.0;
    auto size = static_cast<double>(bytes);
    const char* unit = "bytes";
    // Each round divides once and takes the next unit, until the number is below 1000 or the units
    // run out. 500107862016 bytes are divided three times and print as "500107862016 bytes (500.1
    // GB)"; 512 bytes are not divided at all.
    for (const char* larger : {"kB", "MB", "GB", "TB", "PB"}) {
        if (size < step) {
            break;
        }
        size /= step;
        unit = larger;
    }
    std::printf("%llu bytes (%.1f %s)", static_cast<unsigned long long>(bytes), size, unit);
}

// One disk's part of the scan: first what identifies it, which is printed for each disk, then how
// the look at its data ended. Text that comes from the device or the system goes through shown()
// or put_quoted(), so that it stays on its line.
void show_scanned(const scanned_disk& disk) {
    row("disk", "%s (%s)\n", shown(disk.device).c_str(), disk.dev.c_str());
    label("size");
    put_size(disk.size);
    std::printf("%s%s\n", disk.read_only ? ", read-only" : "", disk.removable ? ", removable" : "");
    // The pairs hold references to the strings in `disk`, not copies, so the array must not
    // outlive it. A name the disk does not have is an empty string, and its row is left out.
    const std::pair<const char*, const std::string&> identities[] = {
        {"model", disk.model}, {"serial", disk.serial}, {"backing file", disk.loop_backing_file}};
    for (const auto& [name, text] : identities) {
        if (!text.empty()) {
            label(name);
            put_quoted(text.c_str(), '"');
            std::printf("\n");
        }
    }
    for (const std::string& link : disk.by_id) {
        row("by-id", "%s\n", shown(link).c_str());
    }
    for (const std::string& link : disk.by_path) {
        row("by-path", "%s\n", shown(link).c_str());
    }
    if (disk.by_id.empty() && disk.by_path.empty()) {
        row("stable name", "none in /dev/disk/by-id or /dev/disk/by-path\n");
    }
    // A disk that did not answer or has no medium is done with before its data area is judged;
    // otherwise ospick's message for a failed read would be added to it.
    if (disk.answer == scan_answer::not_answering) {
        row("outcome", "not answering: %s\n", shown(disk.reason).c_str());
        return;
    }
    if (disk.answer == scan_answer::no_medium) {
        label("outcome");
        std::printf("no medium: ");
        // An error number says more than the scan's own words, which serve only when there is no
        // number.
        if (disk.area.error != 0) {
            put_error(disk.area.error);
        } else {
            std::printf("%s", shown(disk.reason).c_str());
        }
        std::printf("\n");
        return;
    }
    const data_area_facts& area = disk.area;
    if (area.found()) {
        show_table(area);
        return;
    }
    if (area.error != 0) {
        // The word is both the label of the row and the verb in its sentence, so the row reads
        // "open", then "cannot open it: " and the error.
        const char* step = area.failure() == outcome::open_failed ? "open" : "read";
        label(step);
        std::printf("cannot %s it: ", step);
        put_error(area.error);
        std::printf("\n");
    }
    if (!disk.reason.empty()) {
        row("reason", "%s\n", shown(disk.reason).c_str());
    }
    show_ospick_end(area.failure(), "");
}

std::string devices_of(const std::vector<const scanned_disk*>& disks) {
    std::string devices;
    for (const scanned_disk* disk : disks) {
        // The test sees the list before this name is added, so the first name gets no comma: three
        // disks a, b and c give "a, b, c".
        devices += (devices.empty() ? "" : ", ") + shown(disk->device);
    }
    return devices;
}

// Gives the commands that map drive 0x80 to each disk that holds the data. Each disk in the list
// has to carry a suggestion, which is dereferenced without a check. With several disks the choice
// is left to the reader, because the scan cannot tell which one the firmware boots from.
void show_suggestions(const std::vector<const scanned_disk*>& holding) {
    if (holding.size() > 1) {
        std::printf(
            "More than one disk holds it. BIOS drive 0x80 is the disk that the firmware boots\n"
            "from, the first hard disk in its boot order: map that one, with its own lines.\n");
    }
    for (const scanned_disk* disk : holding) {
        const drive_map_suggestion& suggestion = *disk->suggestion;
        if (holding.size() == 1) {
            std::printf("To map drive 0x80 to it, in the directory that ospick runs in:\n");
        } else {
            std::printf("For %s, in the directory that ospick runs in:\n", shown(disk->device).c_str());
        }
        for (const std::string& command : suggestion.commands) {
            std::printf("    %s\n", command.c_str());
        }
        // An empty list of commands is a case of its own: the loop above has printed nothing, and
        // the reader is told why and what to do by hand.
        if (suggestion.commands.empty()) {
            std::printf(
                "    (none: its name holds bytes other than printable ASCII, which a command line\n"
                "    pasted from here would not carry as they are; make the link %s to it by hand)\n",
                SUGGESTED_LINK);
        }
        if (!suggestion.stable) {
            std::printf(
                "Warning: %s has no name in /dev/disk/by-id or /dev/disk/by-path, and kernel\n"
                "names can move between boots (a disk plugged in can take its name): check the\n"
                "map with ospick-inspect after the disks change.\n",
                shown(disk->device).c_str());
        }
    }
}

void show_drive_map(const scan_report& scan) {
    if (scan.drive_map.lookup == map_lookup::no_entry) {
        std::printf("drvmap.inf here holds no \"80=\" in its first %zu bytes.\n", DRIVE_MAP_READ);
        return;
    }
    // For any other lookup result, such as no map file at all, the scan says nothing about a map.
    if (scan.drive_map.lookup != map_lookup::found) {
        return;
    }
    std::printf("drvmap.inf here maps drive 0x80 to ");
    put_quoted(scan.drive_map.device.data(), '"');
    if (!scan.mapped_disk) {
        std::printf(", which is none of these disks.\n");
        return;
    }
    // mapped_disk is an index into scan.disks, not a pointer, and is used unchecked, so the list
    // must keep the order it had when the index was set.
    const scanned_disk& disk = scan.disks[*scan.mapped_disk];
    std::printf(", which is %s; it %s the data.\n", shown(disk.device).c_str(),
                disk.area.found() ? "holds" : "does not hold");
}

}  // namespace

// Prints each disk in full and sorts it into a group on the way, then sums up the groups. The
// groups hold pointers into scan.disks, which stay valid because the scan is not changed here.
void print_scan_text(const scan_report& scan) {
    std::vector<const scanned_disk*> holding;
    std::vector<const scanned_disk*> silent;
    std::vector<const scanned_disk*> denied;
    std::vector<const scanned_disk*> unopened;
    for (const scanned_disk& disk : scan.disks) {
        show_scanned(disk);
        std::printf("\n");
        // Each disk joins at most one group, the first that fits, so that the summary does not
        // name it twice. A disk that fits none, such as one that was read and holds nothing, is
        // counted only in the total.
        if (disk.area.found()) {
            holding.push_back(&disk);
        } else if (disk.answer == scan_answer::not_answering) {
            silent.push_back(&disk);
        } else if (disk.area.error == EACCES || disk.area.error == EPERM) {
            denied.push_back(&disk);
        } else if (not_opened(disk)) {
            unopened.push_back(&disk);
        }
    }
    const std::size_t count = scan.disks.size();
    std::printf("%zu disk%s scanned; ", count, count == 1 ? "" : "s");
    if (holding.empty()) {
        std::printf("none holds the boot manager's data.\n");
    } else {
        std::printf("%zu %s the boot manager's data: %s.\n", holding.size(),
                    holding.size() == 1 ? "holds" : "hold", devices_of(holding).c_str());
        show_suggestions(holding);
    }
    if (!silent.empty()) {
        std::printf(
            "No answer within %d seconds, so whether it holds the data is not known: %s.\n"
            "Scan again once it answers.\n",
            SCAN_DEADLINE_SECONDS, devices_of(silent).c_str());
    }
    if (!denied.empty()) {
        std::printf("Not opened, for want of permission: %s.%s\n", devices_of(denied).c_str(),
                    scan.as_root ? "" : " Run the scan as root.");
    }
    if (!unopened.empty()) {
        std::printf("Not opened: %s.\n", devices_of(unopened).c_str());
    }
    show_drive_map(scan);
}

}  // namespace ospick::inspect
