/*
 * Pins the exact text the append functions build in a caller's array: shell words in their three
 * forms, C-style quotes, decimal numbers and the unknown-option line. Each test starts a
 * line_buffer at length 0 over its own array and compares what was written there. One test uses an
 * array too small for its text to pin where the cut falls.
 */
#include <string>

#include <gtest/gtest.h>

#include "driver/driver.h"

namespace ospick {
namespace {

// The string copies the bytes before the array goes away; a result over 255 characters would come
// back cut.
std::string shell_word(const std::string& word) {
    std::array<char, 256> room{};
    line_buffer line{room, 0};
    append_shell_word(line, bytes_of(word));
    return {room.data(), line.length};
}

// Each word as a POSIX shell must be given it to read it back byte for byte.
TEST(append_shell_word, quotes_only_what_a_shell_would_change) {
    // The empty word becomes '' because the bare form demands at least one byte, while the check
    // for printable bytes holds for none.
    const struct {
        std::string word;
        std::string shown;
    } cases[] = {
        {"3", "3"},
        {"1/ims=old", "1/ims=old"},
        {"/Next/ims=rescue", "/Next/ims=rescue"},
        {"--yes", "--yes"},
        {"a_b@c%d+e=f:g,h.i-j", "a_b@c%d+e=f:g,h.i-j"},
        {"", "''"},
        {"Windows Server 2022 Datac", "'Windows Server 2022 Datac'"},
        {"Linux ", "'Linux '"},
        {"$HOME", "'$HOME'"},
        {"a*b?", "'a*b?'"},
        {"~root", "'~root'"},
        {"#1", "'#1'"},
        {"it's", "'it'\\''s'"},
        {"a\\b", "'a\\b'"},
        {"a\"b", "'a\"b'"},
        // Bytes that do not print, and every byte of such a word after them.
        {std::string("x\ny"), "$'x\\x0ay'"},
        {std::string("--\x1b[31m"), "$'--\\x1b[31m'"},
        {std::string("\x7f"), "$'\\x7f'"},
        {std::string("Caf\xc3\xa9"), "$'Caf\\xc3\\xa9'"},
        {std::string("it's\t\\"), "$'it\\'s\\x09\\\\'"},
        {std::string("\x01"
                     "a"),
         "$'\\x01a'"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.shown);
        EXPECT_EQ(shell_word(test.word), test.shown);
    }
}

TEST(append_quoted, escapes_what_does_not_print) {
    std::array<char, 64> room{};
    line_buffer line{room, 0};
    // The length 7 keeps the zero byte and the 0xff after it; without it the string would end at
    // "c".
    append_quoted(line, bytes_of(std::string("a\"b\\c\x00\xff", 7)));
    EXPECT_STREQ(room.data(), "\"a\\\"b\\\\c\\x00\\xff\"");
}

TEST(line_buffer, cuts_what_does_not_fit_and_stays_terminated) {
    std::array<char, 8> room{};
    // With filler in place, only a terminator written by the empty append can make the text read
    // as empty.
    room.fill('#');
    line_buffer line{room, 0};
    append(line, "");
    EXPECT_STREQ(room.data(), "");
    append(line, "abcdef");
    // Six characters leave room for one more before the terminator, so the leading digit 1 fits
    // and 2345 is dropped.
    append_number(line, 12345);
    EXPECT_EQ(line.length, 7U);
    EXPECT_STREQ(room.data(), "abcdef1");
    append_hex_byte(line, 0x0A);
    EXPECT_STREQ(room.data(), "abcdef1");
}

TEST(append_number, writes_decimal) {
    // Zero must still give one digit, and the largest 64-bit value fills all 20 places of the
    // digit array.
    for (const std::size_t number :
         {std::size_t{0}, std::size_t{7}, std::size_t{32255}, std::size_t{18446744073709551615U}}) {
        std::array<char, 32> room{};
        line_buffer line{room, 0};
        append_number(line, number);
        EXPECT_EQ(std::string(room.data()), std::to_string(number));
    }
}

TEST(append_unknown_option, names_the_option_on_a_line_of_its_own) {
    std::array<char, 64> room{};
    line_buffer line{room, 0};
    append_unknown_option(line, "--a b");
    EXPECT_STREQ(room.data(), "Not an option of ospick: '--a b'\n");
}

}  // namespace
}  // namespace ospick
