// ospick-inspect: shows where ospick finds the boot manager's data on a disk
// or an image, the selection stored there, and, given ospick's arguments
// after "--", what ospick would do with them. It opens nothing for writing:
// the update runs on a copy in memory. With --json the same report is one
// JSON object, for scripts and fleet engines.
//
//   ospick-inspect [--json] [DEVICE_OR_IMAGE] [-- OSPICK_ARGS...]
#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "bootrec/bootrec.h"
#include "disk/disk.h"
#include "driver/driver.h"

#ifndef OSPICK_VERSION
#error "the build defines OSPICK_VERSION, the project's version"
#endif

namespace {

using namespace ospick;
using json = nlohmann::ordered_json;

// Reads, walks and comparisons stop at this many bytes, while the buffers below have
// TRACK_BUFFER_SIZE; code that takes a whole buffer instead would look at bytes no read filled.
constexpr std::size_t DATA_SIZE = std::size_t{TRACK_SECTORS} * SECTOR_SIZE;
// An int because printf takes the width for "%-*s" as one. The longest label, "header sectors",
// has 14 characters, so 4 spaces still follow it; a label of 18 or more would run into its value.
constexpr int LABEL_WIDTH = 18;
constexpr std::size_t DUMP_ROW = 16;
constexpr const char* RESTART_COMMAND = "/sbin/shutdown -r now";
// For a command line the inspector itself refuses. Every other failure exits with the status that
// ospick's outcome carries.
constexpr int USAGE_STATUS = 1;

// Static like ospick's own buffers: what was read, the copy the dry run
// changes, and the room its request text is built in.
std::array<std::uint8_t, TRACK_BUFFER_SIZE> disk_bytes;
// Kept apart from disk_bytes so that both states exist at once: the list of changes and the before
// and after dump compare the two.
std::array<std::uint8_t, TRACK_BUFFER_SIZE> updated_bytes;
std::array<std::uint8_t, TRACK_BUFFER_SIZE> request_text;

using bytes = std::span<const std::uint8_t>;

// A view, not a copy: the text must outlive the span and must not be null, since strlen reads it.
// Callers whose text may be missing test for that first.
bytes as_bytes(const char* text) {
    return {reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)};
}

// ---------------------------------------------------------------------------
// What the inspector finds out, before any of it is printed.

struct disk_state {
    const char* path = nullptr;  // nullptr: drvmap.inf maps no drive 0x80
    bool from_drive_map = false;
    bool read = false;
    walk_outcome walk = walk_outcome::not_found_embr;
    embrl_location where;
    // open_failed, read_failed or the walk's failure; meaningless when found.
    outcome failure = outcome::open_failed;

    // Both parts are needed: walk and where mean nothing until a read has succeeded, and where is
    // used only after a walk that ended in found.
    [[nodiscard]] bool found() const {
        return read && walk == walk_outcome::found;
    }
};

// A view of the static buffer, so it holds the disk's bytes only once read_data_area has set
// state.read.
bytes data_read() {
    return {disk_bytes.data(), DATA_SIZE};
}

// One byte that the update alters. The offset counts from the start of sector 0, not from the
// start of the entry.
struct byte_change {
    std::size_t offset;
    std::uint8_t before;
    std::uint8_t after;
};

struct dry_run_report {
    // Strings of their own, because plan_command gets a separate list of pointers that it may
    // shorten.
    std::vector<std::string> arguments;  // as given, before the options are taken out
    command_plan command;
    // Stays as default-built when the plan stops early. The JSON report still asks may_write about
    // it then, so a default-built plan has to mean that nothing is written.
    update_plan update;  // as planned for the data read; nothing may be written without it
    outcome end = outcome::usage;
    std::vector<byte_change> changes;
};

// As ospick reads: 63 sectors from sector 0, one read call.
void read_data_area(disk_state& state) {
    // The path must not be null; main calls this only when it has one. Each early return leaves
    // state.read false and names its failure, and the descriptor is closed on every path that
    // opened it.
    const int fd = open_read_only(state.path);
    if (fd < 0) {
        state.failure = outcome::open_failed;
        return;
    }
    // ospick's open for writing fails on a directory; one for reading does not.
    struct stat status {};
    // If fstat itself fails, the code goes on and lets the read decide.
    if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        close_drive(fd);
        state.failure = outcome::open_failed;
        return;
    }
    state.read = read_sectors(0, std::span(disk_bytes).first(DATA_SIZE), TRACK_SECTORS, fd);
    // Closed before the result is looked at, so that success and failure share the one call.
    // Everything later works on the bytes in memory.
    close_drive(fd);
    if (!state.read) {
        state.failure = outcome::read_failed;
        return;
    }
    // The walk fills state.where, which the reports use for all their offsets. The failure is set
    // even when the walk succeeded, so found() has to be asked before it is used.
    state.walk = find_embrl_entry(data_read(), state.where);
    state.failure = failure_of(state.walk);
}

// ospick's own stages after the read, on a copy of the data.
dry_run_report plan_dry_run(std::span<char* const> given, const disk_state& state) {
    // The order decides which outcome is reported: first the command line, then the read, then the
    // update. With a request that is no request, such as help, the state of the disk does not
    // matter.
    dry_run_report report;
    report.arguments.assign(given.begin(), given.end());
    // A second list with the same pointers: plan_command can take options out of it without
    // touching the span or the strings kept for the report.
    std::vector<char*> arguments(given.begin(), given.end());
    request_text.fill(0);
    report.command = plan_command(arguments, request_text);
    // Only a request needs the disk. Any other verdict ends here, with no changes and an update
    // that was never planned.
    if (report.command.line.verdict != command_verdict::request) {
        report.end = outcome_of(report.command.line.verdict);
        return report;
    }
    // Only a disk that could not be read stops here. One whose walk failed goes on, and
    // plan_update, given the bytes and the command, says how that run ends.
    if (!state.read) {
        report.end = state.failure;
        return report;
    }
    const std::span<std::uint8_t> after = std::span(updated_bytes).first(DATA_SIZE);
    // The original must stay as it was read, because it is the "before" side of every comparison
    // that follows.
    std::copy_n(disk_bytes.begin(), DATA_SIZE, after.begin());
    report.update = plan_update(after, report.command);
    report.end = report.update.next;
    if (may_write(report.update)) {
        // Only the sectors that would be written back are compared. Whatever the copy holds beyond
        // them never reaches the disk and so is no change.
        const std::size_t written = std::size_t{report.update.write_back_sectors} * SECTOR_SIZE;
        for (std::size_t i = 0; i < written; ++i) {
            if (disk_bytes[i] != after[i]) {
                report.changes.push_back({i, disk_bytes[i], after[i]});
            }
        }
    }
    return report;
}

// The text of a zero-terminated field: up to its first zero byte.
bytes field_text(bytes field) {
    // Without a zero byte, find returns the end and the whole field is the text; put_field
    // recognises that case by the equal sizes. For example, the bytes 41 42 00 43 give the two
    // bytes 41 42.
    const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    return field.first(static_cast<std::size_t>(end - field.begin()));
}

// The entry's bytes, which the walk has checked lie inside the data, and
// whether a field of it lies inside the parm string.
struct entry_view {
    bytes entry;
    // Offsets count from the start of the record, not of the parm string, as entry_of includes the
    // MDT_RECORD_PARM bytes before it. A field that ends exactly at the last byte is still inside.
    [[nodiscard]] bool holds(std::size_t offset, std::size_t size) const {
        return offset + size <= entry.size();
    }
    // Ask holds() first: subspan does not check its range, and one past the end is undefined
    // behaviour.
    [[nodiscard]] bytes field(std::size_t offset, std::size_t size) const {
        return entry.subspan(offset, size);
    }
};

// Call this only when state.found(); before that, where holds no location and the subspan could
// leave the data.
entry_view entry_of(const disk_state& state) {
    return {data_read().subspan(state.where.entry_offset, MDT_RECORD_PARM + state.where.parm_length)};
}

const char* kind_name(selection_kind kind) {
    // No default case, so that a compiler can warn when an enumerator is added. The last kind
    // breaks out to the return below, which also gives the function a value on every path. The
    // names are part of the JSON output that scripts read.
    switch (kind) {
    case selection_kind::by_entry_number:
        return "entry_number";
    case selection_kind::next_entry:
        return "next_entry";
    case selection_kind::by_description:
        break;
    }
    return "by_description";
}

const char* verdict_name(command_verdict verdict) {
    // Built like kind_name, with usage as the value that falls through to the end.
    switch (verdict) {
    case command_verdict::request:
        return "request";
    case command_verdict::help:
        return "help";
    case command_verdict::version:
        return "version";
    case command_verdict::unknown_option:
        return "unknown_option";
    case command_verdict::usage:
        break;
    }
    return "usage";
}

// ---------------------------------------------------------------------------
// The report as text.

void label(const char* name) {
    std::printf("%-*s", LABEL_WIDTH, name);
}

// The attribute lets the compiler check the values against the format, which is parameter 2, with
// the values from 3 on. No line end is added: a caller puts it in the format, or leaves it out to
// continue the row, as the "dry run" row does with its arguments.
__attribute__((format(printf, 2, 3))) void row(const char* name, const char* format, ...) {
    label(name);
    va_list values;
    va_start(values, format);
    std::vprintf(format, values);
    va_end(values);
}

bool printable(std::uint8_t byte) {
    constexpr std::uint8_t first_printable = ' ';
    constexpr std::uint8_t delete_character = 0x7F;
    // Accepts 0x20 to 0x7E. Comparing numbers rather than calling isprint keeps the output the
    // same in every locale.
    return byte >= first_printable && byte < delete_character;
}

// Bytes as a quoted C-style string: anything else than printable ASCII as \xNN.
void put_quoted(bytes text, char quote) {
    std::putchar(quote);
    for (const std::uint8_t byte : text) {
        // Only the quote in use and the backslash are escaped, so an apostrophe stands as it is
        // between double quotes. The bytes 61 22 0a in double quotes come out as "a\"\x0a".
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

void put_field(bytes field) {
    const bytes text = field_text(field);
    put_quoted(text, '"');
    // Equal sizes mean that field_text met no zero byte. Saying so tells a full, unterminated
    // field from one whose text merely ends there.
    if (text.size() == field.size()) {
        std::printf(" (all %zu bytes, no zero byte)", field.size());
    }
}

void put_selector(std::uint8_t selector) {
    // Two values and zero have meanings of their own, and the rest are entry numbers. The line is
    // left open because show_table adds the offset to it.
    switch (selector) {
    case SELECTOR_NEXT_ENTRY:
        std::printf("next entry (selector byte 0x%02x)", selector);
        break;
    case SELECTOR_BY_DESCRIPTION:
        std::printf("by description (selector byte 0x%02x)", selector);
        break;
    case 0:
        std::printf("selector byte 0x00, a value ospick never writes");
        break;
    default:
        std::printf("entry number %u (selector byte 0x%02x)", unsigned{selector}, selector);
        break;
    }
}

// ospick's message and its exit status.
void show_ospick_end(outcome what, const char* remark) {
    const outcome_report report = report_of(what);
    // The message brings its own line end, so the status row starts on a new line. After
    // label("outcome") the message fills that row; in show_text, with no label before it, it
    // starts the line itself.
    if (report.message != nullptr) {
        std::fputs(report.message, stdout);
    }
    row("exit status", "%d (as ospick's)%s\n", report.exit_status, remark);
}

void show_device(const disk_state& state) {
    if (state.path == nullptr) {
        row("device", "none: drvmap.inf is missing or maps no drive 0x80\n");
        return;
    }
    label("device");
    put_quoted(state.path, '"');
    std::printf(state.from_drive_map ? " (drive 0x80 in drvmap.inf)\n" : "\n");
}

void show_outside_parm_string(const embrl_location& where) {
    std::printf("not in the parm string (parm length %u)\n", unsigned{where.parm_length});
}

void show_field_row(const char* name, const entry_view& entry, std::size_t offset, std::size_t size,
                    const embrl_location& where) {
    label(name);
    // Must come before entry.field, which does not check its range. A short parm string may hold
    // one field and not the other, so each row is tested by itself.
    if (!entry.holds(offset, size)) {
        show_outside_parm_string(where);
        return;
    }
    put_field(entry.field(offset, size));
    std::printf("\n");
}

void show_table(const disk_state& state) {
    const embrl_location& where = state.where;
    const std::uint32_t sectors = write_back_count(where.header_sector_count);
    row("EMBR header", "sector %zu (byte offset %zu)\n", where.header_offset / SECTOR_SIZE,
        where.header_offset);
    // The write-back starts at sector 0, so the last byte is the count times the sector size, less
    // one. With 512-byte sectors, a count of 3 gives bytes 0 to 1535.
    row("header sectors", "%u, write-back %u sector%s (bytes 0 to %u)\n", unsigned{where.header_sector_count},
        sectors, sectors == 1 ? "" : "s", sectors * SECTOR_SIZE - 1);
    row("MPT", "byte offset %zu, %u records\n", where.mpt_offset, unsigned{where.mpt_record_count});
    row("MBFT", "byte offset %zu, %u records\n", where.mbft_offset, unsigned{where.mbft_record_count});
    row("MDT", "byte offset %zu, %u records\n", where.mdt_offset, unsigned{where.mdt_record_count});
    row("EMBRL entry", "byte offset %zu, parm length %u\n", where.entry_offset, unsigned{where.parm_length});

    // A field is shown only where it lies inside the parm string.
    const entry_view entry = entry_of(state);
    label("selection");
    // The selector is a single byte, but a short parm string can leave out even that, and indexing
    // past the span is undefined.
    if (entry.holds(ENTRY_SELECTOR, 1)) {
        put_selector(entry.entry[ENTRY_SELECTOR]);
        // The offset printed is that in the data, not in the entry: an entry at 800 with the
        // selector 20 bytes into it would give 820.
        std::printf(", at byte offset %zu\n", where.entry_offset + ENTRY_SELECTOR);
    } else {
        show_outside_parm_string(where);
    }
    show_field_row("description", entry, ENTRY_DESCRIPTION, DESCRIPTION_FIELD_SIZE, where);
    show_field_row("ims name", entry, ENTRY_IMS_NAME, IMS_NAME_FIELD_SIZE, where);
}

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
    // An empty name stands for one that was not given; the JSON report shows the same case as an
    // empty string.
    if (request.ims_name[0] == '\0') {
        std::printf(", no ims name");
    } else {
        std::printf(", ims name ");
        put_quoted(request.ims_name.data(), '"');
    }
    std::printf(command.line.restart ? "\n" : "; --no-restart: no restart follows\n");
}

void put_dump_row(const char* view, std::size_t offset, bytes row_bytes) {
    std::printf("  %-7s +%-4zu", view, offset);
    // Counts to the full row width even when the row is short, with three blanks for each missing
    // byte, so that the text column stays aligned. A last row of 4 bytes gets 12 such gaps.
    for (std::size_t i = 0; i < DUMP_ROW; ++i) {
        if (i < row_bytes.size()) {
            std::printf(" %02x", row_bytes[i]);
        } else {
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
        // The last row may be shorter than 16 bytes: an entry of 40 bytes gives rows of 16, 16 and
        // 8. Both spans must have the same size, as the same offsets cut them.
        const std::size_t length = std::min(DUMP_ROW, before.size() - offset);
        const bytes old_row = before.subspan(offset, length);
        const bytes new_row = after.subspan(offset, length);
        if (std::equal(old_row.begin(), old_row.end(), new_row.begin())) {
            put_dump_row("", offset, old_row);
            continue;
        }
        put_dump_row("before", offset, old_row);
        put_dump_row("after", offset, new_row);
        // Takes 15 columns, as many as put_dump_row prints before its first byte: there "+" and
        // the offset, here blanks. If one format changes, the other must too, or the marks no
        // longer stand under their bytes.
        std::printf("  %-7s  %-4s", "", "");
        std::size_t last = length;
        // Finds the last changed byte, so that no blanks trail after the last mark. The loop
        // cannot run below the start because equal rows were passed over above. With changes at 2
        // and 5, last ends as 6.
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
// unknown option.
void show_front_door_end(outcome what) {
    const outcome_report report = report_of(what);
    // The outcome only chooses the sentence. The text itself comes from report_of and is printed
    // without a test for null, so an outcome sent here must have one; the message may be absent.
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
    std::fputs(report.text, stdout);
    row("exit status", "%d (as ospick's); nothing would be opened, read or written\n", report.exit_status);
}

void show_stored(const dry_run_report& run, const disk_state& state) {
    // Call this only when may_write(run.update): with a count of 0, sectors - 1 would wrap round
    // to a huge number.
    const std::uint32_t sectors = run.update.write_back_sectors;
    // With a restart the last status is that of another command, so it is described in words.
    // Otherwise ospick's own message and status are shown.
    if (run.end == outcome::restart) {
        row("outcome", "stored: ospick would write sectors 0 to %u back, then run %s\n", sectors - 1,
            RESTART_COMMAND);
        row("exit status", "that of the restart command; 0 after \"Reboot failed!\" if it cannot start\n");
    } else {
        row("outcome", "stored: ospick would write sectors 0 to %u back, then print:\n", sectors - 1);
        std::fputs(report_of(outcome::stored).message, stdout);
        row("exit status", "%d (as ospick's); no restart\n", report_of(outcome::stored).exit_status);
    }
    const std::size_t entry_size = MDT_RECORD_PARM + state.where.parm_length;
    const std::size_t entry_start = state.where.entry_offset;
    // The entry is a half-open range: one at 800 with 100 bytes covers 800 to 899, and a change at
    // 900 is outside. The total on the row counts both kinds, and the remark in brackets says how
    // many lie outside.
    const auto outside = std::count_if(run.changes.begin(), run.changes.end(), [&](const byte_change& c) {
        return c.offset < entry_start || c.offset >= entry_start + entry_size;
    });
    row("changes", "%zu byte%s, in the entry", run.changes.size(), run.changes.size() == 1 ? "" : "s");
    if (outside != 0) {
        std::printf(" (and %td outside it)", outside);
    }
    std::printf("\n");
    // Both sides are cut at the place found in the data as read, so that each row compares the
    // same bytes of the disk.
    show_entry_change(data_read().subspan(entry_start, entry_size),
                      bytes(updated_bytes.data(), DATA_SIZE).subspan(entry_start, entry_size));
}

void show_dry_run(const dry_run_report& run, const disk_state& state) {
    std::printf("\n");
    row("dry run", "ospick");
    for (const std::string& argument : run.arguments) {
        std::printf(" ");
        put_quoted(argument.c_str(), '\'');
    }
    std::printf("\n");
    // Without a request there is no selection to describe, and run.command.request is left alone.
    if (run.command.line.verdict != command_verdict::request) {
        show_front_door_end(run.end);
        return;
    }
    show_request(run.command);
    // The write decides, not the outcome's name: a run that stores something is shown with its
    // changes, any other only with ospick's message and status.
    if (may_write(run.update)) {
        show_stored(run, state);
        return;
    }
    label("outcome");
    show_ospick_end(run.end, "; nothing would be written");
}

void show_text(const disk_state& state, const dry_run_report* run) {
    show_device(state);
    // A disk without the entry does not end the report: a dry run asked for is still shown after
    // the failure.
    if (state.found()) {
        show_table(state);
    } else {
        show_ospick_end(state.failure, "");
    }
    if (run != nullptr) {
        show_dry_run(*run, state);
    }
}

// ---------------------------------------------------------------------------
// The report as JSON. Every byte of the disk or of the arguments becomes the
// code point of the same number, so that printable ASCII reads as itself,
// any other byte as \u00XX, and a reader recovers each byte exactly.

// Latin-1 into UTF-8: code points up to U+007F are one byte, the others two.
std::string text_of(bytes raw) {
    // The JSON library throws on a string that is not valid UTF-8 when it is dumped, so raw disk
    // bytes cannot be passed through as they are. For example, 0xE9 gives 0xC3 (0xC0 with the
    // upper bits, 3) and 0xA9 (0x80 with the lower six, 0x29).
    constexpr std::uint8_t one_byte_limit = 0x80;
    constexpr std::uint8_t two_byte_lead = 0xC0;
    constexpr std::uint8_t continuation = 0x80;
    constexpr unsigned continuation_bits = 6;
    constexpr std::uint8_t continuation_mask = 0x3F;
    std::string text;
    for (const std::uint8_t byte : raw) {
        if (byte < one_byte_limit) {
            text.push_back(static_cast<char>(byte));
        } else {
            text.push_back(static_cast<char>(two_byte_lead | (byte >> continuation_bits)));
            text.push_back(static_cast<char>(continuation | (byte & continuation_mask)));
        }
    }
    return text;
}

json message_of(const outcome_report& report) {
    // A missing message becomes null. One that is present must have at least its line end, since
    // taking 1 from a size of 0 would wrap.
    if (report.message == nullptr) {
        return nullptr;
    }
    const bytes line = as_bytes(report.message);
    return text_of(line.first(line.size() - 1));  // without its line end
}

json exit_status_of(const outcome_report& report) {
    // Null here marks an end that has no status of ospick's own; main's exit status is 0 in that
    // case.
    return report.exit_status == NO_EXIT_STATUS ? json(nullptr) : json(report.exit_status);
}

json field_json(const entry_view& entry, std::size_t offset, std::size_t size) {
    // Null and an empty string differ: null means that the parm string does not reach over the
    // field, an empty string that its first byte is zero.
    if (!entry.holds(offset, size)) {
        return nullptr;
    }
    return text_of(field_text(entry.field(offset, size)));
}

json selection_json(const disk_state& state) {
    const entry_view entry = entry_of(state);
    // With no selector byte the whole selection is null, and the two names are not reported,
    // whereas the text report still gives each its row.
    if (!entry.holds(ENTRY_SELECTOR, 1)) {
        return nullptr;
    }
    const std::uint8_t selector = entry.entry[ENTRY_SELECTOR];
    json selection;
    selection["selector"] = selector;
    selection["offset"] = state.where.entry_offset + ENTRY_SELECTOR;
    // Each case sets both kind and entry_number, so that a reader finds the same keys whatever the
    // byte is. The kinds match those of kind_name, with "none" added for zero.
    switch (selector) {
    case SELECTOR_NEXT_ENTRY:
        selection["kind"] = "next_entry";
        selection["entry_number"] = nullptr;
        break;
    case SELECTOR_BY_DESCRIPTION:
        selection["kind"] = "by_description";
        selection["entry_number"] = nullptr;
        break;
    case 0:
        selection["kind"] = "none";
        selection["entry_number"] = nullptr;
        break;
    default:
        selection["kind"] = "entry_number";
        selection["entry_number"] = selector;
        break;
    }
    selection["description"] = field_json(entry, ENTRY_DESCRIPTION, DESCRIPTION_FIELD_SIZE);
    selection["ims_name"] = field_json(entry, ENTRY_IMS_NAME, IMS_NAME_FIELD_SIZE);
    return selection;
}

json hop(std::size_t offset, unsigned record_count) {
    // The library turns a list of pairs that each begin with a string into an object, not an
    // array. Being ordered_json, it keeps the keys in this order.
    return {{"offset", offset}, {"record_count", record_count}};
}

json dry_run_json(const dry_run_report& run) {
    json out;
    json arguments = json::array();
    for (const std::string& argument : run.arguments) {
        arguments.push_back(text_of(as_bytes(argument.c_str())));
    }
    out["arguments"] = arguments;
    out["verdict"] = verdict_name(run.command.line.verdict);
    out["no_restart"] = !run.command.line.restart;
    // The request is read only when the verdict says there is one; otherwise the key is still
    // there, as null.
    if (run.command.line.verdict == command_verdict::request) {
        const selection_request& request = run.command.request;
        out["request"] = {
            {"kind", kind_name(request.kind)},
            {"entry_number",
             request.kind == selection_kind::by_entry_number ? json(request.entry_number) : json(nullptr)},
            {"description", text_of(as_bytes(request.description.data()))},
            {"ims_name", text_of(as_bytes(request.ims_name.data()))},
        };
    } else {
        out["request"] = nullptr;
    }
    // The name, message and status all come from the one outcome, so they cannot disagree. The
    // longer text for help and the like, which the text report prints, is not included.
    const outcome_report report = report_of(run.end);
    out["outcome"] = report.name;
    out["message"] = message_of(report);
    out["exit_status"] = exit_status_of(report);
    out["restart"] = run.end == outcome::restart;
    // Null rather than 0 when nothing would be written, so that the count is not taken for a real
    // one.
    out["write_back_sectors"] = may_write(run.update) ? json(run.update.write_back_sectors) : json(nullptr);
    json changes = json::array();
    for (const byte_change& change : run.changes) {
        changes.push_back({{"offset", change.offset}, {"before", change.before}, {"after", change.after}});
    }
    out["changes"] = changes;
    return out;
}

void show_json(const disk_state& state, const dry_run_report* run) {
    json out;
    out["device"] = state.path == nullptr ? json(nullptr) : json(text_of(as_bytes(state.path)));
    out["device_from_drive_map"] = state.from_drive_map;
    // "found" is the inspector's own word, as the walk's success is no outcome of ospick. Message
    // and status are null beside it.
    if (state.found()) {
        out["outcome"] = "found";
        out["message"] = nullptr;
        out["exit_status"] = nullptr;
    } else {
        const outcome_report report = report_of(state.failure);
        out["outcome"] = report.name;
        out["message"] = message_of(report);
        out["exit_status"] = exit_status_of(report);
    }
    if (state.found()) {
        const embrl_location& where = state.where;
        out["header"] = {{"offset", where.header_offset},
                         {"sector", where.header_offset / SECTOR_SIZE},
                         {"sector_count", where.header_sector_count},
                         {"write_back_sectors", write_back_count(where.header_sector_count)}};
        out["mpt"] = hop(where.mpt_offset, where.mpt_record_count);
        out["mbft"] = hop(where.mbft_offset, where.mbft_record_count);
        out["mdt"] = hop(where.mdt_offset, where.mdt_record_count);
        out["entry"] = {{"offset", where.entry_offset}, {"parm_length", where.parm_length}};
        out["selection"] = selection_json(state);
    } else {
        // The same keys appear as in the found case, so a script can look each one up without
        // first testing for it.
        for (const char* key : {"header", "mpt", "mbft", "mdt", "entry", "selection"}) {
            out[key] = nullptr;
        }
    }
    if (run != nullptr) {
        out["dry_run"] = dry_run_json(*run);
    }
    std::puts(out.dump(2, ' ', true).c_str());
}

// ---------------------------------------------------------------------------

void usage(std::FILE* to) {
    std::fputs(
        "usage: ospick-inspect [--json] [DEVICE_OR_IMAGE] [-- OSPICK_ARGS...]\n"
        "Shows the boot manager data that ospick reads, read-only. Without a\n"
        "device, the one that drvmap.inf maps to drive 0x80 is read. After \"--\",\n"
        "ospick's arguments: a dry run of what ospick would do, in memory.\n"
        "  --json         one JSON object instead of the table\n"
        "  -h, --help     show this help\n"
        "  -V, --version  show the version\n",
        to);
}

// What read_arguments collected, with nothing acted on yet. The device and the ospick arguments
// point into argv. Several flags may be set at once; main settles which one counts.
struct inspector_command {
    bool help = false;
    bool version = false;
    bool json = false;
    bool refused = false;
    const char* device = nullptr;
    bool dry_run = false;
    std::span<char* const> ospick_arguments;
};

// Before "--", every argument that begins with '-' is one of the
// inspector's own options; a device path that begins with one is given as
// "./-name". At most one device.
inspector_command read_arguments(std::span<char* const> arguments) {
    inspector_command command;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        // Tested before the options, as everything after it belongs to ospick, even "--help". In
        // "--json disk.img -- 2" it stands at index 2 and leaves the one argument "2". As the last
        // argument it leaves an empty list, which is still a dry run.
        if (argument == "--") {
            command.dry_run = true;
            command.ospick_arguments = arguments.subspan(i + 1);
            break;
        }
        if (argument == "-h" || argument == "--help") {
            command.help = true;
        } else if (argument == "-V" || argument == "--version") {
            command.version = true;
        } else if (argument == "--json") {
            // May stand on either side of the device, as the loop does not depend on the order
            // before "--".
            command.json = true;
        } else if (argument.starts_with('-') || command.device != nullptr) {
            // Reached by an unknown option, a lone "-" and a second device. The loop goes on, but
            // main looks at this flag before the others.
            command.refused = true;
        } else {
            command.device = arguments[i];
        }
    }
    return command;
}

}  // namespace

int main(int argc, char** argv) {
    const inspector_command command =
        read_arguments(std::span<char* const>(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)));
    // Refusal comes first, then help, then version, all before any device is opened. So "--help"
    // beside an unknown option still gives the usage text on stderr and a failing status.
    if (command.refused) {
        usage(stderr);
        return USAGE_STATUS;
    }
    if (command.help) {
        usage(stdout);
        return 0;
    }
    if (command.version) {
        std::puts("ospick-inspect " OSPICK_VERSION);
        return 0;
    }

    // Starts with open_failed as its failure, which is what gets reported when no device was named
    // and the drive map gives none.
    disk_state state;
    device_path mapped{};
    if (command.device != nullptr) {
        state.path = command.device;
    } else if (map_bios_drive(FIRST_HARD_DISK, mapped)) {
        // Points into mapped, which therefore has to live as long as state; both belong to main.
        state.path = mapped.data();
        state.from_drive_map = true;
    }
    if (state.path != nullptr) {
        read_data_area(state);
    }

    dry_run_report run;
    if (command.dry_run) {
        run = plan_dry_run(command.ospick_arguments, state);
    }
    // Null tells both reports that no dry run was asked for, as opposed to one that ended in
    // usage, the value a fresh report starts with.
    const dry_run_report* shown_run = command.dry_run ? &run : nullptr;
    if (command.json) {
        show_json(state, shown_run);
    } else {
        show_text(state, shown_run);
    }

    // ospick's status for the same disk and arguments; 0 where the restart
    // command would take over.
    const outcome end = command.dry_run ? run.end : state.found() ? outcome::restart : state.failure;
    // Without a dry run, a found entry borrows the restart outcome, so plain inspection of a good
    // disk ends the same way as a run that would go on to restart.
    const int status = report_of(end).exit_status;
    return status == NO_EXIT_STATUS ? 0 : status;
}
