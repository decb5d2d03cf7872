// Warnings before a mistyped request counts. ospick itself says nothing:
// its output is its message alone. The facts come from ospick's own reading
// of the command line (where the number ends, where the switch begins), so
// that no rule of it is written here a second time.
#include "inspect/warnings.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace ospick::inspect {
namespace {

using bytes = std::span<const std::uint8_t>;

// The entry number is stored in one byte: 255 is the largest value it holds, and a larger number
// keeps its remainder by 256.
constexpr std::size_t LARGEST_ENTRY_NUMBER = 255;
constexpr std::size_t ENTRY_NUMBER_MODULUS = 256;
// -1 and -2 are the documented spellings of 255 and 254.
constexpr std::uint32_t LARGEST_DOCUMENTED_NEGATIVE = 2;

// Bytes in double quotes, as the inspector shows every text of the disk:
// the core's quoting, in a buffer as large as its longest result.
std::string quoted(bytes text) {
    constexpr std::size_t escaped = 4;  // "\xNN"
    // In the worst case each byte becomes four characters; the 3 more leave room for the two
    // quotes and one further byte. A text of 2 bytes gets 11. If the quoting ever used a longer
    // escape, this size would have to grow with it.
    std::vector<char> room(escaped * text.size() + 3);
    line_buffer line{room, 0};
    append_quoted(line, text);
    return {room.data(), line.length};
}

std::string quoted(const char* text) {
    return quoted(bytes_of(text));
}

bool is_blank(std::uint8_t byte) {
    return byte == ' ' || byte == '\t';
}

// Returns a shorter view of the same bytes, not a copy. Blanks at the start stay, and a text of
// blanks alone becomes empty.
bytes trimmed_end(bytes text) {
    while (!text.empty() && is_blank(text.back())) {
        text = text.first(text.size() - 1);
    }
    return text;
}

// The first spelling of the switch, in any case and with a backslash too,
// that is not the one ospick took: at `text.size()` when there is none.
std::size_t misspelled_switch(bytes text) {
    constexpr std::string_view word = "ims=";
    // The bound is written as a sum, since the sizes are unsigned: a text shorter than 5 bytes
    // would make a subtraction wrap around instead of ending the loop at once.
    for (std::size_t at = 0; at + 1 + word.size() <= text.size(); ++at) {
        if (text[at] != '/' && text[at] != '\\') {
            continue;
        }
        const bool same =
            std::equal(word.begin(), word.end(), text.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                       [](char letter, std::uint8_t byte) {
                           // Only the byte of the text is made lower case, so the word it is
                           // compared with has to be in lower case already.
                           return std::tolower(static_cast<unsigned char>(byte)) == letter;
                       });
        if (same) {
            return at;
        }
    }
    return text.size();
}

// Each warning looks at another part of the request, and one request can raise several. The
// positions in `reading` are offsets into `text`, which is why both have to come from the same
// command line.
void warn_number(std::vector<request_warning>& out, const command_plan& command, bytes text) {
    const request_reading& reading = command.reading;
    const bytes first = text.first(reading.first_length);
    // The rest of the first argument, before a switch in it.
    const std::size_t rest_end = std::min(reading.first_length, reading.switch_at);
    const std::string entry = std::to_string(command.request.entry_number);
    if (reading.number_end < rest_end) {
        out.push_back({"number_with_text",
                       quoted(first) + " is read as entry number " + entry +
                           ": ospick takes the number it begins with and ignores the rest, " +
                           quoted(text.subspan(reading.number_end, rest_end - reading.number_end)) + "."});
    }
    // The arguments after the first, up to a switch: the number form uses
    // none of them.
    if (reading.switch_at > reading.first_length + 1) {
        const bytes unused =
            trimmed_end(text.subspan(reading.first_length + 1, reading.switch_at - reading.first_length - 1));
        if (!unused.empty()) {
            out.push_back(
                {"words_after_number", "The number form uses only its first argument and an ims switch: " +
                                           quoted(unused) + " is not stored."});
        }
    }
    // A negative number is held in its unsigned, wrapped form, and subtracting it from zero gives
    // back its size: -3 is held as 4294967293 and becomes 3. So -1 and -2 pass without a warning,
    // while -3, read as 253, gets one, as does 300, read as 44.
    const std::uint32_t magnitude = reading.negative ? 0U - reading.number : reading.number;
    const bool wraps = reading.negative ? magnitude > LARGEST_DOCUMENTED_NEGATIVE || magnitude == 0
                                        : reading.number > LARGEST_ENTRY_NUMBER;
    if (wraps) {
        out.push_back({"entry_number_wraps",
                       quoted(text.first(reading.number_end)) + " is read as entry number " + entry +
                           ": ospick keeps the number modulo " + std::to_string(ENTRY_NUMBER_MODULUS) + "."});
    }
    // This tests the number after wrapping, so 510 is caught as 254 too and gets both warnings,
    // and -2 gets this one alone.
    if (command.request.entry_number == SELECTOR_NEXT_ENTRY) {
        out.push_back(
            {"entry_number_is_selector",
             "Entry number 254 is stored as the selector byte 0xfe, which the boot manager reads as the "
             "next entry."});
    } else if (command.request.entry_number == SELECTOR_BY_DESCRIPTION) {
        out.push_back(
            {"entry_number_is_selector",
             "Entry number 255 is stored as the selector byte 0xff, which the boot manager reads as a "
             "selection by description, of the description field as it stands."});
    }
}

// Compares two texts: `left`, which is what was typed before the switch, and `description`, which
// is what the request keeps of it. The length is taken from the first, as the second is already
// cut.
void warn_description(std::vector<request_warning>& out, const command_plan& command, bytes text) {
    const request_reading& reading = command.reading;
    const bytes left = text.first(reading.switch_at);
    const bytes description = bytes_of(command.request.description.data());
    // Digits were read and yet the request is a description: that happens for 0, 256 or 512, whose
    // remainder by 256 is 0.
    if (reading.number_digits != 0) {
        out.push_back({"number_is_description", quoted(text.first(reading.number_end)) +
                                                    " is no entry number: its value modulo " +
                                                    std::to_string(ENTRY_NUMBER_MODULUS) +
                                                    " is 0, so ospick takes the request as a description."});
    }
    if (left.size() > DESCRIPTION_MAX) {
        out.push_back({"description_too_long", "The description is " + std::to_string(left.size()) +
                                                   " characters long; ospick stores its first " +
                                                   std::to_string(DESCRIPTION_MAX) + ": " +
                                                   quoted(description) + "."});
    }
    if (description.empty()) {
        out.push_back(
            {"description_empty",
             "The description is empty: ospick stores a selection by description with 25 zero bytes, "
             "which is likely no entry's."});
    } else if (is_blank(description.back())) {
        std::string said =
            "The description " + quoted(description) + " ends in a blank, which ospick stores with it";
        // A blank before the switch, where it ends the description.
        if (reading.switch_at != reading.text_length && left.size() <= DESCRIPTION_MAX &&
            is_blank(left.back())) {
            // Both calls return views of the same bytes, so the two iterators belong to one range.
            // "Foo /ims=x" is corrected to "Foo/ims=x".
            std::vector<std::uint8_t> corrected(trimmed_end(left).begin(), trimmed_end(left).end());
            corrected.insert(corrected.end(), text.begin() + static_cast<std::ptrdiff_t>(reading.switch_at),
                             text.end());
            said += ": put no blank before the ims switch, as in " + quoted(corrected);
        }
        out.push_back({"description_ends_in_blank", said + "."});
    }
}

}  // namespace

// The warnings come in a fixed order: those on the number or the description, then a misspelled
// switch, then the ims name. A command line that is no request has none.
std::vector<request_warning> request_warnings(const command_plan& command, bytes request_text) {
    std::vector<request_warning> out;
    if (command.line.verdict != command_verdict::request) {
        return out;
    }
    const request_reading& reading = command.reading;
    // Asking a span for more bytes than it has is undefined, so the length is limited to what was
    // passed in.
    const bytes text = request_text.first(std::min(reading.text_length, request_text.size()));
    switch (command.request.kind) {
    case selection_kind::by_entry_number:
        warn_number(out, command, text);
        break;
    case selection_kind::by_description:
        warn_description(out, command, text);
        break;
    case selection_kind::next_entry:
        break;
    }
    // A switch that ospick did not take, in the text before the one it took.
    const bytes left = text.first(std::min(reading.switch_at, text.size()));
    const std::size_t misspelled = misspelled_switch(left);
    if (misspelled != left.size()) {
        // misspelled_switch reports a position only if the slash and the four characters after it
        // fit, so this subspan stays inside `left`.
        const bytes spelled = left.subspan(misspelled, IMS_SWITCH.size());
        std::string said = quoted(spelled);
        // The upper-case spelling is a valid switch in itself. It turns up before the switch that
        // was taken only if a lower-case one further on won, and so it needs other words than a
        // real misspelling.
        if (std::equal(spelled.begin(), spelled.end(), IMS_SWITCH_UPPER.begin(), IMS_SWITCH_UPPER.end())) {
            said +=
                " is the ims switch only where the request holds no \"/ims=\", and this one does further on";
        } else {
            said += " is not the ims switch: only \"/ims=\" and \"/IMS=\" are";
        }
        said += command.request.kind == selection_kind::by_description
                    ? ", so ospick stores it as part of the description."
                    : ", so ospick takes no ims name from it.";
        out.push_back({"ims_switch_misspelled", said});
    }
    if (reading.switch_at != reading.text_length) {
        const bytes given = text.subspan(reading.switch_at + IMS_SWITCH.size());
        // Only the part before the first dot counts for the length. Without a dot, find returns
        // the end, and everything after the switch is the name.
        const auto dot = std::find(given.begin(), given.end(), std::uint8_t{'.'});
        const bytes name = given.first(static_cast<std::size_t>(dot - given.begin()));
        if (name.size() > IMS_NAME_MAX) {
            out.push_back(
                {"ims_name_too_long", "The ims name " + quoted(name) + " is " + std::to_string(name.size()) +
                                          " characters long before its extension; ospick stores its first " +
                                          std::to_string(IMS_NAME_MAX) + ": " +
                                          quoted(command.request.ims_name.data()) + "."});
        }
    }
    return out;
}

}  // namespace ospick::inspect
