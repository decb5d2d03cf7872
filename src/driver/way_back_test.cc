// The way back on chains whose entry fields hold what each case says. The
// entry's fields are written at offsets spelt out here from the layout:
// the description field at entry bytes 46 to 70, the selector byte at 71,
// the ims name field at 72 to 80.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/driver.h"
#include "support/test_chain.h"

namespace ospick {
namespace {

using testing::build_chain;
using testing::chain_layout;

constexpr std::size_t DESCRIPTION_AT = 46;
constexpr std::size_t SELECTOR_AT = 71;
constexpr std::size_t IMS_AT = 72;

struct stored_fields {
    std::uint8_t parm_length = 60;
    std::uint8_t selector = 1;
    std::string description;  // the whole field's bytes as given, then zero bytes
    std::string ims_name;     // likewise; "" leaves one zero byte first
};

struct disk {
    std::vector<std::uint8_t> data;
    std::size_t entry = 0;
};

disk make_disk(const stored_fields& fields) {
    chain_layout layout;
    layout.mdt_records[1].parm_length = fields.parm_length;
    testing::built_chain chain = build_chain(layout);
    disk made{chain.data, chain.mdt_records[1]};
    const std::size_t parm_end = made.entry + 32 + fields.parm_length;
    const auto put = [&](std::size_t at, std::size_t size, const std::string& text) {
        for (std::size_t i = 0; i < size && made.entry + at + i < parm_end; ++i) {
            made.data[made.entry + at + i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0;
        }
    };
    put(DESCRIPTION_AT, 25, fields.description);
    put(SELECTOR_AT, 1, std::string(1, static_cast<char>(fields.selector)));
    // The ims name and one zero byte; the field's rest keeps the chain's filler.
    put(IMS_AT, fields.ims_name.size() + 1, fields.ims_name);
    return made;
}

// ospick's plan of ARGUMENTS on a copy of `data`.
std::vector<std::uint8_t> after(const std::vector<std::uint8_t>& data, std::vector<std::string> arguments) {
    std::vector<std::uint8_t> copy = data;
    std::vector<char*> pointers(arguments.size());
    std::transform(arguments.begin(), arguments.end(), pointers.begin(),
                   [](std::string& a) { return a.data(); });
    std::vector<std::uint8_t> text(TRACK_BUFFER_SIZE);
    const command_plan command = plan_command(pointers, text);
    embrl_location where;
    const walk_outcome walk = find_embrl_entry(copy, where);
    EXPECT_TRUE(may_write(plan_update(copy, walk, where, command).next));
    return copy;
}

struct planned {
    way_back back;
    std::string command;    // append_way_back_command
    std::string differing;  // append_differing
    std::string why;        // append_why_no_request
};

planned plan(const std::vector<std::uint8_t>& read, const std::vector<std::uint8_t>& now) {
    std::vector<std::uint8_t> scratch(read.size());
    planned out{plan_way_back(read, now, scratch), {}, {}, {}};
    std::array<char, 512> room{};
    line_buffer line{room, 0};
    append_way_back_command(line, out.back);
    out.command = room.data();
    line = {room, 0};
    append_differing(line, out.back);
    out.differing = room.data();
    line = {room, 0};
    append_why_no_request(line, out.back.stored, out.back);
    out.why = room.data();
    return out;
}

constexpr auto RESTORES = way_back_outcome::restores;
constexpr auto DIFFERS = way_back_outcome::differs;
constexpr auto NO_REQUEST = way_back_outcome::no_request;

// The way back planned on the bytes read: the request that stores each kind
// of selection again, and whether it leaves every byte as it is.
TEST(plan_way_back, stores_each_kind_of_selection_again) {
    const struct {
        const char* name;
        stored_fields fields;
        way_back_outcome result;
        std::string command;  // or, for no_request, why
    } cases[] = {
        {"entry number",
         {.selector = 7, .description = "Windows", .ims_name = ""},
         RESTORES,
         "ospick --no-restart 7"},
        {"entry number and ims name",
         {.selector = 1, .ims_name = "old"},
         RESTORES,
         "ospick --no-restart 1/ims=old"},
        {"entry number 253", {.selector = 253}, RESTORES, "ospick --no-restart 253"},
        {"next entry",
         {.selector = 0xFE, .ims_name = "rescue"},
         RESTORES,
         "ospick --no-restart /Next/ims=rescue"},
        {"description", {.selector = 0xFF, .description = "Linux"}, RESTORES, "ospick --no-restart Linux"},
        {"description with blanks and a quote",
         {.selector = 0xFF, .description = "Bob's Linux ", .ims_name = "x"},
         RESTORES,
         "ospick --no-restart 'Bob'\\''s Linux /ims=x'"},
        {"description of 25 characters, no zero byte",
         {.selector = 0xFF, .description = "ABCDEFGHIJKLMNOPQRSTUVWXY"},
         RESTORES,
         "ospick --no-restart ABCDEFGHIJKLMNOPQRSTUVWXY"},
        {"empty description", {.selector = 0xFF, .description = ""}, RESTORES, "ospick --no-restart ''"},
        {"description that holds /IMS=",
         {.selector = 0xFF, .description = "A/IMS=b"},
         RESTORES,
         "ospick --no-restart A/IMS=b/ims="},
        {"description that does not print",
         {.selector = 0xFF, .description = "Caf\xe9"},
         RESTORES,
         "ospick --no-restart $'Caf\\xe9'"},
        // A parm string of 49 holds the ims name field, which no request writes.
        {"parm 49: the stored ims name is left alone",
         {.parm_length = 49, .selector = 2, .ims_name = "abc"},
         RESTORES,
         "ospick --no-restart 2"},
        {"parm 45: no ims name field",
         {.parm_length = 45, .selector = 0xFE},
         RESTORES,
         "ospick --no-restart /Next"},
        // No request stores these.
        {"selector 0", {.selector = 0}, NO_REQUEST, "no request stores the selector byte 0x00"},
        {"description read as a number",
         {.selector = 0xFF, .description = "7 Days"},
         NO_REQUEST,
         "ospick reads '7 Days' as entry number 7, no ims name"},
        {"description read as the next entry",
         {.selector = 0xFF, .description = "/nextboot"},
         NO_REQUEST,
         "ospick reads /nextboot as the next entry, no ims name"},
        {"description read as an option",
         {.selector = 0xFF, .description = "-x"},
         NO_REQUEST,
         "ospick reads -x as an option"},
        {"description read as the help option",
         {.selector = 0xFF, .description = "-h"},
         NO_REQUEST,
         "ospick reads -h as a request for its help"},
        // "/?" asks for help only as the first argument, and --no-restart comes first.
        {"description that is the help's spelling",
         {.selector = 0xFF, .description = "/?"},
         RESTORES,
         "ospick --no-restart '/?'"},
        {"description that holds /ims=",
         {.selector = 0xFF, .description = "a/ims=b"},
         NO_REQUEST,
         "ospick reads a/ims=b as by description \"a\", ims name \"b\""},
        {"ims name with a dot",
         {.selector = 3, .ims_name = "a.b"},
         NO_REQUEST,
         "ospick reads 3/ims=a.b as entry number 3, ims name \"a\""},
        {"parm 40 takes no selection",
         {.parm_length = 40, .selector = 4},
         NO_REQUEST,
         "ospick refuses 4: EMBRL parm string is too small!"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const disk d = make_disk(test.fields);
        const planned p = plan(d.data, d.data);
        EXPECT_EQ(p.back.result, test.result);
        EXPECT_EQ(test.result == NO_REQUEST ? p.why : p.command, test.command);
        EXPECT_EQ(p.back.differing_count, 0U);
    }
}

// Planned after another request: the way back gives every byte back, or
// names those it cannot.
TEST(plan_way_back, after_a_request_names_the_bytes_no_request_gives_back) {
    const struct {
        const char* name;
        stored_fields fields;
        std::vector<std::string> request;
        way_back_outcome result;
        std::string command;
        std::string differing;  // entry offsets; the test adds the entry's own
    } cases[] = {
        {"a number over a number",
         {.selector = 1, .ims_name = "old"},
         {"3"},
         RESTORES,
         "ospick --no-restart 1/ims=old",
         ""},
        {"a shorter ims name over a longer one",
         {.selector = 1, .ims_name = "old"},
         {"2/ims=x.img"},
         RESTORES,
         "ospick --no-restart 1/ims=old",
         ""},
        {"a description over a description",
         {.selector = 0xFF, .description = "Windows"},
         {"Linux"},
         RESTORES,
         "ospick --no-restart Windows",
         ""},
        // "Linux" over "Windows": W/L at 46, d/u at 49, o/x at 50, w and s
        // over zero bytes at 51 and 52; i and n (47, 48) stay.
        {"a description over a number",
         {.selector = 1, .description = "Windows"},
         {"Linux"},
         DIFFERS,
         "ospick --no-restart 1",
         "bytes @46 and @49 to @52 (the description field)"},
        // "rescue" and its zero byte reach entry byte 78; the way back's zero
        // byte at 73 leaves 74 to 78 as the request wrote them.
        {"a longer ims name",
         {.selector = 0xFE, .ims_name = "x"},
         {"/Next/ims=rescue"},
         DIFFERS,
         "ospick --no-restart /Next/ims=x",
         "bytes @74 to @78 (the ims name field)"},
        {"both fields",
         {.selector = 2, .description = "Windows", .ims_name = ""},
         {"Linux/ims=ab"},
         DIFFERS,
         "ospick --no-restart 2",
         "bytes @46 and @49 to @52 (the description field); @73 to @74 (the ims name field)"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const disk d = make_disk(test.fields);
        std::vector<std::string> arguments = {"--no-restart"};
        arguments.insert(arguments.end(), test.request.begin(), test.request.end());
        const planned p = plan(d.data, after(d.data, arguments));
        EXPECT_EQ(p.back.result, test.result);
        EXPECT_EQ(p.command, test.command);
        if (test.result == DIFFERS) {
            std::string expected = test.differing;
            for (std::size_t at = expected.find('@'); at != std::string::npos; at = expected.find('@')) {
                std::size_t end = at + 1;
                while (end < expected.size() &&
                       std::isdigit(static_cast<unsigned char>(expected[end])) != 0) {
                    ++end;
                }
                const std::size_t offset = d.entry + std::stoul(expected.substr(at + 1, end - at - 1));
                expected.replace(at, end - at, std::to_string(offset));
            }
            EXPECT_EQ(p.differing, expected);
        }
    }
}

// A description field with bytes after its zero byte: a request by
// description writes zero bytes to its end, so none gives them back.
TEST(plan_way_back, cannot_give_back_bytes_after_the_description_zero_byte) {
    disk d = make_disk({.selector = 0xFF, .description = "Win"});
    d.data[d.entry + 50] = 'X';  // "Win", a zero byte at 49, then 'X' at 50
    const planned p = plan(d.data, d.data);
    EXPECT_EQ(p.back.result, DIFFERS);
    EXPECT_EQ(p.command, "ospick --no-restart Win");
    EXPECT_EQ(p.differing, "byte " + std::to_string(d.entry + 50) + " (the description field)");
}

TEST(plan_way_back, needs_the_walk_to_find_an_entry) {
    disk d = make_disk({});
    d.data[512] = 'e';  // the header's tag
    std::vector<std::uint8_t> scratch(d.data.size());
    EXPECT_EQ(plan_way_back(d.data, d.data, scratch).result, way_back_outcome::no_selection);
}

}  // namespace
}  // namespace ospick
