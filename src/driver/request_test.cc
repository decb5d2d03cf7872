/*
 * Checks parse_request from the outside: the selection it returns, the positions it reports and
 * the bytes it leaves in the track buffer. One table pairs arguments with expected selections, up
 * to texts that overrun the buffer; a second covers request_reading, and two more tests look at
 * the joined text itself. Each case gets a new guarded_buffer, so nothing carries over from the
 * case before.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/driver.h"

namespace ospick {
namespace {

constexpr auto NUMBER = selection_kind::by_entry_number;
constexpr auto NEXT = selection_kind::next_entry;
constexpr auto TEXT = selection_kind::by_description;

// Arguments and the selection expected for them; the strings are compared with the request's
// arrays up to their first zero byte.
struct request_case {
    std::vector<std::string> arguments;
    selection_kind kind;
    int entry_number;
    std::string description;
    std::string ims_name;
};

// The track buffer's 32,768 bytes, written out rather than taken from the
// code under test.
constexpr std::size_t TRACK_BYTES = 32768;

// A track buffer with guard bytes behind it, so that a write past its end shows.
struct guarded_buffer {
    static constexpr std::size_t GUARD = 64;
    // The whole vector starts as zeros, as run()'s static buffer does, and the constructor then
    // marks the bytes behind the track. The mark is not zero, so a stray terminator would show
    // too.
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(TRACK_BYTES + GUARD, 0);
    guarded_buffer() {
        std::fill(bytes.begin() + TRACK_BYTES, bytes.end(), std::uint8_t{0xA5});
    }
    std::span<std::uint8_t> track() {
        return std::span(bytes).first(TRACK_BYTES);
    }
    bool guard_intact() const {
        return std::all_of(bytes.begin() + TRACK_BYTES, bytes.end(),
                           [](std::uint8_t b) { return b == 0xA5; });
    }
};

selection_request parse(const std::vector<std::string>& arguments, guarded_buffer& buffer) {
    // The pointers lead into the caller's strings, which outlast the call.
    std::vector<const char*> argv(arguments.size());
    std::transform(arguments.begin(), arguments.end(), argv.begin(),
                   [](const std::string& a) { return a.c_str(); });
    return parse_request(argv, buffer.track());
}

// Longer than the 32,767 bytes that the track holds before its last one, so a switch appended to
// it is never stored. It must stay above REQUEST_CASES, whose initialiser reads it: within one
// file such objects are built in order of definition.
const std::string LONG_TEXT(40000, 'a');

// The last three rows close in on the 32,767 bytes of room. After 32,760 letters the five
// characters of /ims= leave two for the name, ab; after 32,762 the switch just fits and the name
// is empty; after 32,763 its = is cut off, so no switch is found. Elsewhere descriptions stop at
// 25 characters, and names at 8 or at the first dot.
const request_case REQUEST_CASES[] = {
    {{"3"}, NUMBER, 3, "", ""},
    {{"300"}, NUMBER, 44, "", ""},
    {{"-1"}, NUMBER, 255, "", ""},
    {{"-2"}, NUMBER, 254, "", ""},
    {{"0"}, TEXT, 0, "0", ""},
    {{"256"}, TEXT, 0, "256", ""},
    {{"2nd", "Linux"}, NUMBER, 2, "", ""},
    {{" \t\n\v\f\r7"}, NUMBER, 7, "", ""},
    {{"+5"}, NUMBER, 5, "", ""},
    {{"- 5"}, TEXT, 0, "- 5", ""},
    {{"+-5"}, TEXT, 0, "+-5", ""},
    {{"0x11"}, TEXT, 0, "0x11", ""},
    {{"4294967295"}, NUMBER, 255, "", ""},
    {{"4294967296"}, NUMBER, 255, "", ""},  // saturates, as a 32-bit strtoul does
    {{"99999999999999999999"}, NUMBER, 255, "", ""},
    {{"-99999999999"}, NUMBER, 255, "", ""},
    {{"-4294967295"}, NUMBER, 1, "", ""},
    {{"4294967040"}, TEXT, 0, "4294967040", ""},  // 0xFFFFFF00: low 8 bits zero
    {{"/Next"}, NEXT, 0, "/Next", ""},
    {{"/next"}, NEXT, 0, "/next", ""},
    {{"/NEXT"}, NEXT, 0, "/NEXT", ""},
    {{"/nextboot"}, NEXT, 0, "/nextboot", ""},
    {{"/Nex"}, TEXT, 0, "/Nex", ""},
    {{"/Ne", "t"}, TEXT, 0, "/Ne t", ""},
    {{"My", "Linux", "Box"}, TEXT, 0, "My Linux Box", ""},
    {{"Has  two blanks"}, TEXT, 0, "Has  two blanks", ""},
    {{"abcdefghijklmnopqrstuvwxyz1234"}, TEXT, 0, "abcdefghijklmnopqrstuvwxy", ""},
    {{"Linux/ims=linux.img"}, TEXT, 0, "Linux", "linux"},
    {{"Linux", "/ims=linux.img"}, TEXT, 0, "Linux ", "linux"},
    {{"Linux/ims=abcdefghij"}, TEXT, 0, "Linux", "abcdefgh"},
    {{"Linux/ims=.img"}, TEXT, 0, "Linux", ""},
    {{"Linux/ims="}, TEXT, 0, "Linux", ""},
    {{"Linux/Ims=abc"}, TEXT, 0, "Linux/Ims=abc", ""},
    {{"Linux/IMS=abc"}, TEXT, 0, "Linux", "abc"},
    {{"A/IMS=x/ims=y"}, TEXT, 0, "A/IMS=x", "y"},
    {{"Linux/ims=ab", "cd"}, TEXT, 0, "Linux", "ab cd"},
    {{"/ims=abc"}, TEXT, 0, "", "abc"},
    {{"/Next/ims=x.img"}, NEXT, 0, "/Next", "x"},
    {{"/Nex/ims=t"}, TEXT, 0, "/Nex", "t"},
    {{"abcdefghijklmnopqrstuvwxyz/ims=n"}, TEXT, 0, "abcdefghijklmnopqrstuvwxy", "n"},
    // The number form takes the switch from the joined arguments too.
    {{"3/ims=x.img"}, NUMBER, 3, "", "x"},
    {{"3", "/ims=x"}, NUMBER, 3, "", "x"},
    {{"3", "Linux", "/IMS=rescue.img"}, NUMBER, 3, "", "rescue"},
    // A text longer than the buffer holds is cut before the switch is searched.
    {{LONG_TEXT + "/ims=zz"}, TEXT, 0, std::string(25, 'a'), ""},
    {{std::string(32760, 'b') + "/ims=abcdefgh"}, TEXT, 0, std::string(25, 'b'), "ab"},
    {{std::string(32762, 'c') + "/ims=abcdefgh"}, TEXT, 0, std::string(25, 'c'), ""},
    {{std::string(32763, 'd') + "/ims=abcdefgh"}, TEXT, 0, std::string(25, 'd') + "", ""},
};

TEST(parse_request, table) {
    for (const request_case& test : REQUEST_CASES) {
        std::string shown;
        for (const std::string& argument : test.arguments) {
            // A long argument is shown by its first 20 characters and its length, so that a
            // failure does not print 40,000 letters.
            shown += "'" +
                     (argument.size() > 40
                          ? argument.substr(0, 20) + "...(" + std::to_string(argument.size()) + ")"
                          : argument) +
                     "' ";
        }
        SCOPED_TRACE(shown);
        guarded_buffer buffer;
        const selection_request request = parse(test.arguments, buffer);
        EXPECT_EQ(request.kind, test.kind);
        EXPECT_EQ(request.entry_number, test.entry_number);
        EXPECT_EQ(std::string(request.description.data()), test.description);
        EXPECT_EQ(std::string(request.ims_name.data()), test.ims_name);
        // The last byte of each array must stay zero even when the text was cut to fit, as in the
        // alphabet rows.
        EXPECT_EQ(request.description.back(), '\0');
        EXPECT_EQ(request.ims_name.back(), '\0');
        EXPECT_EQ(buffer.track()[TRACK_BYTES - 1], 0);
        EXPECT_TRUE(buffer.guard_intact());
    }
}

// Where each part of the request lies in the request text, as parse_request
// read it: what the inspector's warnings explain.
TEST(parse_request, says_how_it_read_the_arguments) {
    // Without a switch, switch_at equals text_length. number_end includes blanks and sign, which
    // number_digits leaves out: " +12x" has 2 digits and ends at 4. Its first_length is 5, and the
    // blank and y bring text_length to 7. Positions of the switch are in the joined text, not in
    // its argument: in "3 Linux/ims=x" it lies at 1 + 1 + 5 = 7.
    const struct {
        std::vector<std::string> arguments;
        request_reading reading;
    } cases[] = {
        {{"3"},
         {.number = 3,
          .number_digits = 1,
          .number_end = 1,
          .first_length = 1,
          .text_length = 1,
          .switch_at = 1}},
        {{"7 Days"},
         {.number = 7,
          .number_digits = 1,
          .number_end = 1,
          .first_length = 6,
          .text_length = 6,
          .switch_at = 6}},
        {{" +12x", "y"},
         {.number = 12,
          .number_digits = 2,
          .number_end = 4,
          .first_length = 5,
          .text_length = 7,
          .switch_at = 7}},
        {{"-1"},
         {.number = 4294967295U,
          .negative = true,
          .number_digits = 1,
          .number_end = 2,
          .first_length = 2,
          .text_length = 2,
          .switch_at = 2}},
        {{"Linux", "/ims=rescue.img"}, {.first_length = 5, .text_length = 21, .switch_at = 6}},
        {{"A/IMS=x"}, {.first_length = 7, .text_length = 7, .switch_at = 1, .upper_case_switch = true}},
        {{"A/IMS=x/ims=y"}, {.first_length = 13, .text_length = 13, .switch_at = 7}},
        {{"3", "Linux/ims=x"},
         {.number = 3,
          .number_digits = 1,
          .number_end = 1,
          .first_length = 1,
          .text_length = 13,
          .switch_at = 7}},
        {{"", "x"}, {.first_length = 0, .text_length = 2, .switch_at = 2}},
    };
    for (const auto& test : cases) {
        std::string shown;
        for (const std::string& argument : test.arguments) {
            shown += "'" + argument + "' ";
        }
        SCOPED_TRACE(shown);
        guarded_buffer buffer;
        // Calls parse_request directly, as the parse helper does not hand back the reading.
        std::vector<const char*> argv(test.arguments.size());
        std::transform(test.arguments.begin(), test.arguments.end(), argv.begin(),
                       [](const std::string& a) { return a.c_str(); });
        request_reading reading;
        static_cast<void>(parse_request(argv, buffer.track(), reading));
        EXPECT_EQ(reading.number, test.reading.number);
        EXPECT_EQ(reading.negative, test.reading.negative);
        EXPECT_EQ(reading.number_digits, test.reading.number_digits);
        EXPECT_EQ(reading.number_end, test.reading.number_end);
        EXPECT_EQ(reading.first_length, test.reading.first_length);
        EXPECT_EQ(reading.text_length, test.reading.text_length);
        EXPECT_EQ(reading.switch_at, test.reading.switch_at);
        EXPECT_EQ(reading.upper_case_switch, test.reading.upper_case_switch);
    }
}

TEST(parse_request, builds_the_request_text_in_the_track_buffer) {
    guarded_buffer buffer;
    static_cast<void>(parse({"My", "Linux", "Box/ims=a.img"}, buffer));
    const std::string expected = "My Linux Box/ims=a.img";
    // The switch and .img are still in the buffer: the parser narrows its view of the text and
    // erases nothing.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.bytes.data())), expected);
    EXPECT_TRUE(std::all_of(buffer.bytes.begin() + static_cast<std::ptrdiff_t>(expected.size()),
                            buffer.bytes.begin() + TRACK_BYTES, [](std::uint8_t b) { return b == 0; }));
}

TEST(parse_request, cuts_a_long_join_at_the_buffer) {
    guarded_buffer buffer;
    static_cast<void>(parse({std::string(20000, 'x'), std::string(20000, 'y')}, buffer));
    // The x fill bytes 0 to 19999 and the blank takes 20000. From 20001 only 12,766 of the y fit,
    // up to 32766, and byte 32767 is left for the zero.
    EXPECT_EQ(buffer.bytes[19999], 'x');
    EXPECT_EQ(buffer.bytes[20000], ' ');
    EXPECT_EQ(buffer.bytes[TRACK_BYTES - 2], 'y');
    EXPECT_EQ(buffer.bytes[TRACK_BYTES - 1], 0);
    EXPECT_TRUE(buffer.guard_intact());
}

}  // namespace
}  // namespace ospick
