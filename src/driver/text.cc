// Texts for people, built in a buffer the caller owns: the tool allocates
// nothing, and the inspector shows the same words as the tool.
#include <algorithm>
#include <limits>

#include "driver/driver.h"

namespace ospick {
namespace {

constexpr std::string_view HEX_DIGITS = "0123456789abcdef";
constexpr unsigned NIBBLE_BITS = 4;
constexpr std::uint8_t NIBBLE = 0x0F;
constexpr std::uint8_t FIRST_PRINTABLE = ' ';
constexpr std::uint8_t DELETE_CHARACTER = 0x7F;

void append_character(line_buffer& line, char c) noexcept {
    if (line.length + 1 < line.room.size()) {
        line.room[line.length++] = c;
    }
    line.room[line.length] = '\0';
}

void append_escaped_byte(line_buffer& line, std::uint8_t byte) noexcept {
    append(line, "\\x");
    append_character(line, HEX_DIGITS[byte >> NIBBLE_BITS]);
    append_character(line, HEX_DIGITS[byte & NIBBLE]);
}

bool printable(std::uint8_t byte) noexcept {
    return byte >= FIRST_PRINTABLE && byte < DELETE_CHARACTER;
}

// Bytes a shell word may hold without quotes: none of them is special to a
// POSIX shell anywhere in a word.
bool needs_no_quotes(std::uint8_t byte) noexcept {
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')) {
        return true;
    }
    // Searched in place: string_view's find would call into libc.
    constexpr std::string_view others = "@%+=:,./-_";
    return std::any_of(others.begin(), others.end(),
                       [byte](char c) { return static_cast<std::uint8_t>(c) == byte; });
}

// The bytes inside quotes of `quote`, C's and the shell's $'...' alike: the
// quote and the backslash after a backslash, printable ASCII as itself, any
// other byte as \xNN.
void append_escaped(line_buffer& line, std::span<const std::uint8_t> text, char quote) noexcept {
    for (const std::uint8_t byte : text) {
        if (byte == static_cast<std::uint8_t>(quote) || byte == '\\') {
            append_character(line, '\\');
            append_character(line, static_cast<char>(byte));
        } else if (printable(byte)) {
            append_character(line, static_cast<char>(byte));
        } else {
            append_escaped_byte(line, byte);
        }
    }
}

}  // namespace

void append(line_buffer& line, std::string_view text) noexcept {
    line.room[line.length] = '\0';
    for (const char c : text) {
        append_character(line, c);
    }
}

void append_number(line_buffer& line, std::size_t number) noexcept {
    // The digits of the largest std::size_t.
    std::array<char, std::numeric_limits<std::size_t>::digits10 + 1> digits{};
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0 && count < digits.size());
    while (count != 0) {
        append_character(line, digits[--count]);
    }
}

void append_hex_byte(line_buffer& line, std::uint8_t byte) noexcept {
    append(line, "0x");
    append_character(line, HEX_DIGITS[byte >> NIBBLE_BITS]);
    append_character(line, HEX_DIGITS[byte & NIBBLE]);
}

void append_quoted(line_buffer& line, std::span<const std::uint8_t> text) noexcept {
    append_character(line, '"');
    append_escaped(line, text, '"');
    append_character(line, '"');
}

void append_shell_word(line_buffer& line, std::span<const std::uint8_t> word) noexcept {
    if (!word.empty() && std::all_of(word.begin(), word.end(), needs_no_quotes)) {
        for (const std::uint8_t byte : word) {
            append_character(line, static_cast<char>(byte));
        }
        return;
    }
    if (std::all_of(word.begin(), word.end(), printable)) {
        // In single quotes every byte stands for itself; a quote closes
        // them, comes escaped, and opens them again.
        append_character(line, '\'');
        for (const std::uint8_t byte : word) {
            if (byte == '\'') {
                append(line, "'\\''");
            } else {
                append_character(line, static_cast<char>(byte));
            }
        }
        append_character(line, '\'');
        return;
    }
    append(line, "$'");
    append_escaped(line, word, '\'');
    append_character(line, '\'');
}

void append_unknown_option(line_buffer& line, const char* option) noexcept {
    append(line, "Not an option of ospick: ");
    // As much as the line can hold; the rest would be cut in any case.
    append_shell_word(line, bytes_of_text(option, line.room.size()));
    append(line, "\n");
}

}  // namespace ospick
