// ospick-inspect: shows where ospick finds the boot manager's data on a disk
// or an image, the selection stored there, and, given ospick's arguments
// after "--", what ospick would change. It opens nothing for writing: the
// update runs on a copy in memory.
//
//   ospick-inspect [DEVICE_OR_IMAGE] [-- OSPICK_ARGS...]
#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include <sys/stat.h>

#include "bootrec/bootrec.h"
#include "disk/disk.h"
#include "driver/driver.h"

namespace {

using namespace ospick;

constexpr std::size_t DATA_SIZE = std::size_t{TRACK_SECTORS} * SECTOR_SIZE;
constexpr int LABEL_WIDTH = 18;
constexpr std::size_t DUMP_ROW = 16;
constexpr const char* RESTART_COMMAND = "/sbin/shutdown -r now";

// Static like ospick's own buffers: what was read, the copy the dry run
// changes, and the room its request text is built in.
std::array<std::uint8_t, TRACK_BUFFER_SIZE> disk_bytes;
std::array<std::uint8_t, TRACK_BUFFER_SIZE> updated_bytes;
std::array<std::uint8_t, TRACK_BUFFER_SIZE> request_text;

using bytes = std::span<const std::uint8_t>;

void usage(std::FILE* to) {
    std::fputs(
        "usage: ospick-inspect [DEVICE_OR_IMAGE] [-- OSPICK_ARGS...]\n"
        "Shows the boot manager data that ospick reads, read-only. Without a\n"
        "device, the one that drvmap.inf maps to drive 0x80 is read. After \"--\",\n"
        "ospick's arguments: a dry run of what ospick would change, in memory.\n",
        to);
}

void label(const char* name) {
    std::printf("%-*s", LABEL_WIDTH, name);
}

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
    return byte >= first_printable && byte < delete_character;
}

// Bytes as a quoted C-style string: anything else than printable ASCII as \xNN.
void put_quoted(bytes text, char quote) {
    std::putchar(quote);
    for (const std::uint8_t byte : text) {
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
    put_quoted(bytes(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)), quote);
}

// A zero-terminated field: the text up to its first zero byte.
void put_field(bytes field) {
    const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    put_quoted(field.first(static_cast<std::size_t>(end - field.begin())), '"');
    if (end == field.end()) {
        std::printf(" (all %zu bytes, no zero byte)", field.size());
    }
}

void put_selector(std::uint8_t selector) {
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

struct read_result {
    bool ok;
    outcome failure;
};

// As ospick reads: 63 sectors from sector 0, one read call.
read_result read_data_area(const char* path) {
    const int fd = open_read_only(path);
    if (fd < 0) {
        return {false, outcome::open_failed};
    }
    // ospick's open for writing fails on a directory; one for reading does not.
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        close_drive(fd);
        return {false, outcome::open_failed};
    }
    const bool read = read_sectors(0, std::span(disk_bytes).first(DATA_SIZE), TRACK_SECTORS, fd);
    close_drive(fd);
    return {read, outcome::read_failed};
}

// Prints ospick's message for a failure and yields its exit status.
int fail_as_ospick(outcome what, const char* remark) {
    const outcome_report report = report_of(what);
    std::fputs(report.message, stdout);
    row("exit status", "%d (as ospick's)%s\n", report.exit_status, remark);
    return report.exit_status;
}

void show_table(const embrl_location& where, bytes data) {
    const std::uint32_t sectors = write_back_count(where.header_sector_count);
    row("EMBR header", "sector %zu (byte offset %zu)\n", where.header_offset / SECTOR_SIZE,
        where.header_offset);
    row("header sectors", "%u, write-back %u sector%s (bytes 0 to %u)\n", unsigned{where.header_sector_count},
        sectors, sectors == 1 ? "" : "s", sectors * SECTOR_SIZE - 1);
    row("MPT", "byte offset %zu, %u records\n", where.mpt_offset, unsigned{where.mpt_record_count});
    row("MBFT", "byte offset %zu, %u records\n", where.mbft_offset, unsigned{where.mbft_record_count});
    row("MDT", "byte offset %zu, %u records\n", where.mdt_offset, unsigned{where.mdt_record_count});
    row("EMBRL entry", "byte offset %zu, parm length %u\n", where.entry_offset, unsigned{where.parm_length});

    // The walk has checked that the entry and its whole parm string lie in
    // the data; a field is shown only where it lies inside the parm string.
    const bytes entry = data.subspan(where.entry_offset, MDT_RECORD_PARM + where.parm_length);
    const auto field_fits = [&entry](std::size_t offset, std::size_t size) {
        return offset + size <= entry.size();
    };
    label("selection");
    if (field_fits(ENTRY_SELECTOR, 1)) {
        put_selector(entry[ENTRY_SELECTOR]);
        std::printf(", at byte offset %zu\n", where.entry_offset + ENTRY_SELECTOR);
    } else {
        std::printf("not in the parm string (parm length %u)\n", unsigned{where.parm_length});
    }
    label("description");
    if (field_fits(ENTRY_DESCRIPTION, DESCRIPTION_FIELD_SIZE)) {
        put_field(entry.subspan(ENTRY_DESCRIPTION, DESCRIPTION_FIELD_SIZE));
        std::printf("\n");
    } else {
        std::printf("not in the parm string (parm length %u)\n", unsigned{where.parm_length});
    }
    label("ims name");
    if (field_fits(ENTRY_IMS_NAME, IMS_NAME_FIELD_SIZE)) {
        put_field(entry.subspan(ENTRY_IMS_NAME, IMS_NAME_FIELD_SIZE));
        std::printf("\n");
    } else {
        std::printf("not in the parm string (parm length %u)\n", unsigned{where.parm_length});
    }
}

void show_request(const selection_request& request) {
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
    if (request.ims_name[0] == '\0') {
        std::printf(", no ims name\n");
    } else {
        std::printf(", ims name ");
        put_quoted(request.ims_name.data(), '"');
        std::printf("\n");
    }
}

void put_dump_row(const char* label, std::size_t offset, bytes row_bytes) {
    std::printf("  %-7s +%-4zu", label, offset);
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
        const std::size_t length = std::min(DUMP_ROW, before.size() - offset);
        const bytes old_row = before.subspan(offset, length);
        const bytes new_row = after.subspan(offset, length);
        if (std::equal(old_row.begin(), old_row.end(), new_row.begin())) {
            put_dump_row("", offset, old_row);
            continue;
        }
        put_dump_row("before", offset, old_row);
        put_dump_row("after", offset, new_row);
        std::printf("  %-7s  %-4s", "", "");
        std::size_t last = length;
        while (old_row[last - 1] == new_row[last - 1]) {
            --last;
        }
        for (std::size_t i = 0; i < last; ++i) {
            std::printf(old_row[i] != new_row[i] ? " ^^" : "   ");
        }
        std::printf("\n");
    }
}

std::size_t count_changes(bytes before, bytes after) {
    std::size_t changes = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (before[i] != after[i]) {
            ++changes;
        }
    }
    return changes;
}

// The stages of ospick after the read, on a copy of the data.
int dry_run(std::span<const char* const> arguments, const embrl_location& where) {
    const bytes before(disk_bytes.data(), DATA_SIZE);
    const std::span<std::uint8_t> after(updated_bytes.data(), DATA_SIZE);
    std::copy(before.begin(), before.end(), after.begin());

    request_text.fill(0);
    const selection_request request = parse_request(arguments, request_text);
    show_request(request);
    const std::uint32_t sectors = write_back_count(where.header_sector_count);
    const update_outcome update = apply_selection(after, where.entry_offset, request, sectors);
    if (update != update_outcome::stored) {
        label("outcome");
        return fail_as_ospick(failure_of(update), "; nothing would be written");
    }

    const std::size_t entry_size = MDT_RECORD_PARM + where.parm_length;
    const std::size_t changes = count_changes(before, after);
    const std::size_t in_entry = count_changes(before.subspan(where.entry_offset, entry_size),
                                               bytes(after).subspan(where.entry_offset, entry_size));
    row("outcome", "stored: ospick would write sectors 0 to %u back, then run %s\n", sectors - 1,
        RESTART_COMMAND);
    row("exit status", "that of the restart command; 0 after \"Reboot failed!\" if it cannot start\n");
    row("changes", "%zu byte%s, in the entry", changes, changes == 1 ? "" : "s");
    if (changes != in_entry) {
        std::printf(" (and %zu outside it)", changes - in_entry);
    }
    std::printf("\n");
    show_entry_change(before.subspan(where.entry_offset, entry_size),
                      bytes(after).subspan(where.entry_offset, entry_size));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::span<const char* const> arguments(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0));
    const auto separator = std::find_if(arguments.begin(), arguments.end(), [](const char* argument) {
        return std::string_view(argument) == "--";
    });
    const auto given = arguments.first(static_cast<std::size_t>(separator - arguments.begin()));
    const bool dry = separator != arguments.end();
    if (given.size() == 1 && (std::string_view(given[0]) == "-h" || std::string_view(given[0]) == "--help")) {
        usage(stdout);
        return 0;
    }
    if (given.size() > 1) {
        usage(stderr);
        return 1;
    }

    device_path mapped{};
    const char* path = nullptr;
    if (given.empty()) {
        if (!map_bios_drive(FIRST_HARD_DISK, mapped)) {
            row("device", "none: drvmap.inf is missing or maps no drive 0x80\n");
            return fail_as_ospick(outcome::open_failed, "");
        }
        path = mapped.data();
        label("device");
        put_quoted(path, '"');
        std::printf(" (drive 0x80 in drvmap.inf)\n");
    } else {
        path = given[0];
        label("device");
        put_quoted(path, '"');
        std::printf("\n");
    }

    const read_result read = read_data_area(path);
    if (!read.ok) {
        return fail_as_ospick(read.failure, "");
    }
    embrl_location where{};
    const walk_outcome walk = find_embrl_entry(bytes(disk_bytes.data(), DATA_SIZE), where);
    if (walk != walk_outcome::found) {
        return fail_as_ospick(failure_of(walk), "");
    }
    show_table(where, bytes(disk_bytes.data(), DATA_SIZE));
    if (!dry) {
        return 0;
    }

    const auto ospick_arguments = arguments.subspan(given.size() + 1);
    std::printf("\n");
    row("dry run", "ospick");
    for (const char* argument : ospick_arguments) {
        std::printf(" ");
        put_quoted(argument, '\'');
    }
    std::printf("\n");
    if (ospick_arguments.empty()) {
        row("outcome", "ospick would print its usage text:\n");
        return fail_as_ospick(outcome::usage, "; nothing would be read or written");
    }
    return dry_run(ospick_arguments, where);
}
