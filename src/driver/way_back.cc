// The way back: the request that stores a selection found on the disk
// again. The boot manager has no value for "no selection" that ospick could
// store, so going back means storing what was there before. The request is
// built from the fields as stored, and then planned as ospick plans any
// request: only the plan says whether it gives every byte back.
#include <algorithm>

#include "driver/driver.h"

namespace ospick {
namespace {

using namespace std::string_view_literals;

using argument_text = std::array<char, WAY_BACK_ARGUMENT_MAX + 1>;

// Room for the request text of one such argument, joined by parse_request.
constexpr std::size_t REQUEST_TEXT_ROOM = WAY_BACK_ARGUMENT_MAX + 1;

// How the candidate carries the ims name.
enum class ims_form : std::uint8_t {
    name,          // "/ims=NAME": the name stored
    none,          // no switch: ospick stores an empty name where the field is written
    empty_switch,  // "/ims=" alone: an empty name, and a description that holds "/IMS=" stays whole
};

void put(argument_text& text, std::size_t& length, std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t byte : bytes) {
        if (length < WAY_BACK_ARGUMENT_MAX) {
            text[length++] = static_cast<char>(byte);
        }
    }
}

// The argument that asks for `stored` with the ims name in `form`; false
// when there is none (a selector byte of 0, which no request stores).
bool compose(const stored_selection& stored, ims_form form, argument_text& text) {
    text.fill('\0');
    std::size_t length = 0;
    if (!stored.kind) {
        return false;
    }
    switch (*stored.kind) {
    case selection_kind::by_entry_number: {
        std::array<char, 4> digits{};
        line_buffer number{digits, 0};
        append_number(number, stored.selector);
        put(text, length, bytes_of({digits.data(), number.length}));
        break;
    }
    case selection_kind::next_entry:
        put(text, length, bytes_of("/Next"));
        break;
    case selection_kind::by_description:
        put(text, length, stored.description.text);
        break;
    }
    if (form != ims_form::none) {
        put(text, length, bytes_of(IMS_SWITCH));
    }
    if (form == ims_form::name && stored.ims_name.inside) {
        put(text, length, stored.ims_name.text);
    }
    return true;
}

bool same_field(const stored_field& a, const stored_field& b) {
    return a.inside == b.inside && std::equal(a.text.begin(), a.text.end(), b.text.begin(), b.text.end());
}

// What the boot manager reads: the selector byte, the description it names
// (for a selection by description) and the ims name.
bool same_selection(const stored_selection& a, const stored_selection& b) {
    if (a.inside != b.inside || a.selector != b.selector) {
        return false;
    }
    if (a.selector == SELECTOR_BY_DESCRIPTION && !same_field(a.description, b.description)) {
        return false;
    }
    return same_field(a.ims_name, b.ims_name);
}

struct candidate_plan {
    command_plan command;
    update_plan update;
};

// ospick's own plan of "--no-restart ARGUMENT" on `data`, whose walk found
// the entry at `where`: the walk reads nothing that an update writes.
candidate_plan plan_candidate(argument_text& argument, std::span<std::uint8_t> data,
                              const embrl_location& where) {
    std::array<char, NO_RESTART_OPTION.size() + 1> no_restart{};
    std::copy(NO_RESTART_OPTION.begin(), NO_RESTART_OPTION.end(), no_restart.begin());
    std::array<char*, 2> arguments = {no_restart.data(), argument.data()};
    std::array<std::uint8_t, REQUEST_TEXT_ROOM> request_text{};
    candidate_plan plan;
    plan.command = plan_command(arguments, request_text);
    // It points into `argument`, which the caller keeps only as a copy.
    plan.command.line.unknown_option = nullptr;
    plan.update = plan_update(data, walk_outcome::found, where, plan.command);
    return plan;
}

// The field a byte of the data lies in: no other byte of the entry can
// differ once the selector byte is given back.
std::string_view field_at(std::size_t offset, std::size_t entry_offset) {
    if (offset >= entry_offset + ENTRY_DESCRIPTION_OFFSET &&
        offset < entry_offset + ENTRY_DESCRIPTION_OFFSET + ENTRY_DESCRIPTION_SIZE) {
        return "the description field";
    }
    if (offset >= entry_offset + ENTRY_IMS_NAME_OFFSET &&
        offset < entry_offset + ENTRY_IMS_NAME_OFFSET + ENTRY_IMS_NAME_SIZE) {
        return "the ims name field";
    }
    return "outside the fields a request writes";
}

// "entry number 1", "the next entry" or "by description "Linux"": a
// request and a stored selection are told alike.
void append_kind(line_buffer& line, selection_kind kind, std::size_t entry_number,
                 std::span<const std::uint8_t> description) {
    switch (kind) {
    case selection_kind::by_entry_number:
        append(line, "entry number ");
        append_number(line, entry_number);
        break;
    case selection_kind::next_entry:
        append(line, "the next entry");
        break;
    case selection_kind::by_description:
        append(line, "by description ");
        append_quoted(line, description);
        break;
    }
}

void append_ims_name(line_buffer& line, std::span<const std::uint8_t> name) {
    if (name.empty()) {
        append(line, ", no ims name");
    } else {
        append(line, ", ims name ");
        append_quoted(line, name);
    }
}

// "entry number 1" or "by description "Linux"", and the ims name.
void append_request(line_buffer& line, const selection_request& request) {
    append_kind(line, request.kind, request.entry_number, bytes_of_text(request.description));
    append_ims_name(line, bytes_of_text(request.ims_name));
}

}  // namespace

void copy_sectors(std::span<const std::uint8_t> from, std::span<std::uint8_t> to) noexcept {
    std::copy(from.begin(), from.end(), to.begin());
}

way_back plan_way_back(std::span<const std::uint8_t> read, std::span<const std::uint8_t> now,
                       std::span<std::uint8_t> scratch) noexcept {
    way_back back;
    embrl_location where;
    if (read.size() != now.size() || read.size() != scratch.size() ||
        find_embrl_entry(read, where) != walk_outcome::found) {
        return back;
    }
    const stored_selection stored = read_selection(read, where);
    back.stored = stored;
    back.entry_offset = where.entry_offset;
    if (!stored.inside) {
        return back;
    }
    back.result = way_back_outcome::no_request;
    bool first = true;
    for (const ims_form form : {ims_form::name, ims_form::none, ims_form::empty_switch}) {
        argument_text argument{};
        if (!compose(stored, form, argument) ||
            (form == ims_form::name && (!stored.ims_name.inside || stored.ims_name.text.empty()))) {
            continue;
        }
        std::copy(now.begin(), now.end(), scratch.begin());
        const candidate_plan plan = plan_candidate(argument, scratch, where);
        if (first) {
            // The nearest request, for the reason when none will do.
            back.argument = argument;
            back.read_as = plan.command;
            back.end = plan.update.next;
            first = false;
        }
        if (!may_write(plan.update.next) || !same_selection(stored, read_selection(scratch, where))) {
            continue;
        }
        std::array<std::size_t, WAY_BACK_DIFFERENCES_MAX> differing{};
        std::size_t count = 0;
        for (std::size_t offset = 0; offset < read.size(); ++offset) {
            if (read[offset] != scratch[offset]) {
                if (count < differing.size()) {
                    differing[count] = offset;
                }
                ++count;
            }
        }
        if (count == 0) {
            back.result = way_back_outcome::restores;
            back.argument = argument;
            back.read_as = plan.command;
            back.end = plan.update.next;
            back.differing_count = 0;
            return back;
        }
        if (back.result == way_back_outcome::differs && count >= back.differing_count) {
            continue;
        }
        back.result = way_back_outcome::differs;
        back.argument = argument;
        back.read_as = plan.command;
        back.end = plan.update.next;
        back.differing = differing;
        back.differing_count = count;
    }
    return back;
}

void append_selection(line_buffer& line, const stored_selection& selection) noexcept {
    if (!selection.inside) {
        append(line, "no selector byte in the parm string");
        return;
    }
    if (!selection.kind) {
        append(line, "selector byte ");
        append_hex_byte(line, selection.selector);
    } else {
        append_kind(line, *selection.kind, selection.selector, selection.description.text);
    }
    if (selection.ims_name.inside) {
        append_ims_name(line, selection.ims_name.text);
    }
}

void append_replaced(line_buffer& text, std::span<const std::uint8_t> read, std::span<const std::uint8_t> now,
                     std::span<std::uint8_t> scratch) noexcept {
    if (std::equal(read.begin(), read.end(), now.begin(), now.end())) {
        append(text, "That selection was stored already: no byte changed.\n");
        return;
    }
    const way_back back = plan_way_back(read, now, scratch);
    if (back.result == way_back_outcome::no_selection) {
        return;
    }
    append(text, "Replaced: ");
    append_selection(text, back.stored);
    append(text, ".\n");
    switch (back.result) {
    case way_back_outcome::restores:
    case way_back_outcome::differs:
        append(text, "Put back with: ");
        append_way_back_command(text, back);
        append(text, "\n");
        if (back.result == way_back_outcome::differs) {
            append(text, "It stores that selection again, but no request gives every byte back: ");
            append_differing(text, back);
            append(text, " would differ from before.\n");
        }
        break;
    case way_back_outcome::no_request:
        append(text, "No request puts it back: ");
        append_why_no_request(text, back.stored, back);
        append(text, ".\n");
        break;
    case way_back_outcome::no_selection:
        break;
    }
}

void append_way_back_command(line_buffer& line, const way_back& back) noexcept {
    append(line, "ospick ");
    append(line, NO_RESTART_OPTION);
    append(line, " ");
    append_shell_word(line, bytes_of_text(back.argument));
}

void append_differing(line_buffer& line, const way_back& back) noexcept {
    const std::size_t known = std::min(back.differing_count, back.differing.size());
    const auto at = [&back](std::size_t i) { return back.differing[i]; };
    // Views, not pointers: a pointer's length would be asked of strlen.
    append(line, back.differing_count == 1 ? "byte "sv : "bytes "sv);
    // Runs of neighbouring offsets as ranges, grouped by the field they lie
    // in: "800 and 803 to 806 (the description field); 830 (...)".
    std::size_t i = 0;
    while (i < known) {
        const std::string_view field = field_at(at(i), back.entry_offset);
        std::size_t group_end = i;
        while (group_end < known && field_at(at(group_end), back.entry_offset) == field) {
            ++group_end;
        }
        std::size_t ranges = 0;
        for (std::size_t j = i; j < group_end; ++j) {
            ranges += j == i || at(j) != at(j - 1) + 1 ? 1U : 0U;
        }
        std::size_t shown = 0;
        std::size_t start = i;
        for (std::size_t j = i + 1; j <= group_end; ++j) {
            if (j < group_end && at(j) == at(j - 1) + 1) {
                continue;
            }
            append_number(line, at(start));
            if (at(j - 1) != at(start)) {
                append(line, " to ");
                append_number(line, at(j - 1));
            }
            ++shown;
            append(line, shown + 1 < ranges ? ", "sv : shown + 1 == ranges ? " and "sv : ""sv);
            start = j;
        }
        append(line, " (");
        append(line, field);
        append(line, ")");
        i = group_end;
        if (i < known) {
            append(line, "; ");
        }
    }
    if (back.differing_count > known) {
        append(line, "; and more");
    }
}

void append_why_no_request(line_buffer& line, const stored_selection& selection,
                           const way_back& back) noexcept {
    if (!selection.kind) {
        append(line, "no request stores the selector byte ");
        append_hex_byte(line, selection.selector);
        return;
    }
    append(line, "ospick ");
    const std::span<const std::uint8_t> argument = bytes_of_text(back.argument);
    switch (back.read_as.line.verdict) {
    case command_verdict::request:
        if (!may_write(back.end)) {
            append(line, "refuses ");
            append_shell_word(line, argument);
            append(line, ": ");
            const std::span<const std::uint8_t> message =
                bytes_of_text(report_of(back.end).message, REPLACED_TEXT_SIZE);
            append(line, {reinterpret_cast<const char*>(message.data()),
                          message.size() - 1});  // without its line end
            return;
        }
        append(line, "reads ");
        append_shell_word(line, argument);
        append(line, " as ");
        append_request(line, back.read_as.request);
        return;
    case command_verdict::help:
        append(line, "reads ");
        append_shell_word(line, argument);
        append(line, " as a request for its help");
        return;
    case command_verdict::unknown_option:
    case command_verdict::version:
    case command_verdict::usage:
        break;
    }
    append(line, "reads ");
    append_shell_word(line, argument);
    append(line, " as an option");
}

}  // namespace ospick
