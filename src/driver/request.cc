/*
 * Reads a boot request from the arguments: a number at the start of the first, a name behind the
 * ims switch, and otherwise a description or the word for the next entry. parse_request takes the
 * number from the argument itself, then joins all arguments in the track buffer and searches that
 * text for the switch. What precedes the switch becomes the description, unless the number's low
 * byte is not zero. The positions found on the way go into request_reading.
 */
#include <algorithm>
#include <limits>
#include <string_view>

#include "driver/driver.h"

namespace ospick {
namespace {

// In upper case, since names_next_entry raises only the given text's letters before it compares.
constexpr std::string_view NEXT_ENTRY_WORD = "/NEXT";

bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// strtoul in base 10 with a 32-bit unsigned long, independent of the host's
// width: saturates at 2^32 - 1 whatever the sign, else a minus negates.
std::uint32_t to_number(const char* const argument, request_reading& reading) noexcept {
    const char* text = argument;
    while (is_blank(*text)) {
        ++text;
    }
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') {
        ++text;
    }
    constexpr std::uint32_t most = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t value = 0;
    bool saturated = false;
    const char* const digits = text;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const auto digit = static_cast<std::uint32_t>(*text - '0');
        // Tested before multiplying, so that value * 10 + digit cannot wrap: at 429496729 a 5
        // still fits, giving 4294967295, while a 6 lowers the bound to 429496728 and saturates.
        // Later digits are still passed over, so number_digits and number_end count them.
        if (value > (most - digit) / 10) {
            saturated = true;
        }
        value = saturated ? most : value * 10 + digit;
    }
    reading.negative = negative;
    reading.number_digits = static_cast<std::size_t>(text - digits);
    // strtoul's end: after the digits, or the argument's start without any.
    reading.number_end = reading.number_digits == 0 ? 0 : static_cast<std::size_t>(text - argument);
    // Returned before the sign is applied: -99999999999 gives 4294967295, but -4294967295 fits and
    // wraps to 1.
    if (saturated) {
        return most;
    }
    return negative ? 0U - value : value;
}

// The arguments joined by single blanks, cut to what fits before the
// buffer's last byte, which stays zero; `first_end` is where the first
// argument ends in it.
std::size_t join_arguments(std::span<const char* const> arguments, std::span<std::uint8_t> text,
                           std::size_t& first_end) noexcept {
    // Tests for an empty buffer first, since size() - 1 would wrap.
    const std::size_t room = text.empty() ? 0 : text.size() - 1;
    std::size_t length = 0;
    bool first = true;
    for (const char* argument : arguments) {
        // An empty first argument still gets a blank after it: "" and "x" join to " x".
        if (!first && length < room) {
            text[length++] = ' ';
        }
        for (; *argument != '\0' && length < room; ++argument) {
            text[length++] = static_cast<std::uint8_t>(*argument);
        }
        if (first) {
            first_end = length;
        }
        first = false;
    }
    if (!text.empty()) {
        text[length] = 0;
    }
    return length;
}

// Yields text.size() when the word is absent, which parse_request compares against.
std::size_t find_text(std::span<const std::uint8_t> text, std::string_view word) noexcept {
    const auto match =
        std::search(text.begin(), text.end(), word.begin(), word.end(),
                    [](std::uint8_t byte, char letter) { return byte == static_cast<std::uint8_t>(letter); });
    return static_cast<std::size_t>(match - text.begin());
}

template <std::size_t N>
void copy_out(std::span<const std::uint8_t> from, std::array<char, N>& to) noexcept {
    to.fill('\0');
    const std::size_t length = std::min(from.size(), N - 1);
    std::transform(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(length), to.begin(),
                   [](std::uint8_t byte) { return static_cast<char>(byte); });
}

char upper(char c) noexcept {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Compares a prefix, so /nextboot matches too; a shorter text fails at its zero byte.
bool names_next_entry(const std::array<char, DESCRIPTION_MAX + 1>& description) noexcept {
    return std::equal(NEXT_ENTRY_WORD.begin(), NEXT_ENTRY_WORD.end(), description.begin(),
                      [](char word, char given) { return upper(given) == word; });
}

}  // namespace

selection_request parse_request(std::span<const char* const> arguments,
                                std::span<std::uint8_t> track_buffer) noexcept {
    request_reading unused;
    return parse_request(arguments, track_buffer, unused);
}

selection_request parse_request(std::span<const char* const> arguments, std::span<std::uint8_t> track_buffer,
                                request_reading& reading) noexcept {
    selection_request request{};
    reading = {};
    if (arguments.empty()) {
        return request;
    }
    reading.number = to_number(arguments[0], reading);
    // Only the low byte counts: 300 gives 44, and 256 gives 0, so its text is read as a
    // description.
    request.entry_number = static_cast<std::uint8_t>(reading.number & 0xFFU);

    const std::size_t length = join_arguments(arguments, track_buffer, reading.first_length);
    std::span<const std::uint8_t> text = std::span<const std::uint8_t>(track_buffer).first(length);
    reading.text_length = length;

    // The lower-case switch wins wherever it stands: A/IMS=x/ims=y is cut at 7, so the description
    // keeps A/IMS=x.
    std::size_t cut = find_text(text, IMS_SWITCH);
    if (cut == text.size()) {
        cut = find_text(text, IMS_SWITCH_UPPER);
        reading.upper_case_switch = cut != text.size();
    }
    reading.switch_at = cut;
    if (cut != text.size()) {
        // Serves both spellings, so IMS_SWITCH and IMS_SWITCH_UPPER must have the same length.
        const auto after = text.subspan(cut + IMS_SWITCH.size());
        const auto name = after.first(std::min(after.size(), IMS_NAME_MAX));
        const auto dot = std::find(name.begin(), name.end(), std::uint8_t{'.'});
        copy_out(name.first(static_cast<std::size_t>(dot - name.begin())), request.ims_name);
        text = text.first(cut);
    }

    // A number wins over the text: the description stays empty, but a name found after the switch
    // is kept.
    if (request.entry_number != 0) {
        request.kind = selection_kind::by_entry_number;
        return request;
    }
    copy_out(text, request.description);
    request.kind =
        names_next_entry(request.description) ? selection_kind::next_entry : selection_kind::by_description;
    return request;
}

}  // namespace ospick
