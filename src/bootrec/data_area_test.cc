/*
 * Checks the walk against two kinds of data. The first is chains put together from a layout, which
 * each case may then damage or cut short. The second is areas written out by hand, whose offsets
 * are literal numbers, so that a wrong constant shared by the builder and the walk would still
 * show. Both kinds compare the outcome, the offsets found and the bytes afterwards, since the walk
 * may change nothing. The write-back count is tested at the edges of its range.
 */
#include <functional>

#include <gtest/gtest.h>

#include "bootrec/bootrec.h"
#include "support/test_chain.h"
#include "support/test_golden.h"

namespace ospick {
namespace {

using testing::build_chain;
using testing::built_chain;
using testing::chain_layout;
using testing::put_text;

// One chain and what the walk must make of it. The test builds the chain from the layout, then
// runs the damage, then walks, so the damage can use the offsets that the builder reports. The
// expected record is read only when the outcome is found.
struct walk_case {
    const char* name;
    chain_layout layout;
    // Runs on the built chain; may damage it or say how much of it is data.
    std::function<void(built_chain&, std::size_t& data_size)> damage;
    walk_outcome expected;
    std::size_t expected_record = 0;  // index of the EMBRL entry among the MDT records
};

// The test calls the damage without a check, and an empty std::function would throw, so cases that
// change nothing name this instead.
void no_damage([[maybe_unused]] built_chain& chain, [[maybe_unused]] std::size_t& data_size) {
}

// Starts from the default layout and changes only what the case is about, so the rest of the chain
// stays valid and the outcome has one cause.
chain_layout with(const std::function<void(chain_layout&)>& change) {
    chain_layout layout;
    change(layout);
    return layout;
}

// The cases go along the hops in the order of the walk. They lean on the default layout: header in
// sector 1, and MDT record 1 flagged with a parm length of 60. Sizes sit right at an edge: 529
// bytes is one short of the 512 + 18 = 530 that a header in sector 1 needs, and an MDT head cut to
// 15 of its 16 bytes is no MDT, while all 16 make one whose records are then missing.
const walk_case WALK_CASES[] = {
    {"valid chain in sector 1", {}, no_damage, walk_outcome::found, 1},
    {"valid chain in sector 2", with([](chain_layout& s) { s.header_sector = 2; }), no_damage,
     walk_outcome::found, 1},
    {"sector 1 wins over sector 2",
     {},
     [](built_chain& c, std::size_t&) { put_text(c.data, 1024, "EMBR"); },
     walk_outcome::found,
     1},
    {"lower-case header tag",
     {},
     [](built_chain& c, std::size_t&) { put_text(c.data, 512, "embr"); },
     walk_outcome::not_found_embr},
    {"header tag cut by a zero byte",
     {},
     [](built_chain& c, std::size_t&) { c.data[515] = 0; },
     walk_outcome::not_found_embr},
    {"header in sector 0 is not looked for",
     {},
     [](built_chain& c, std::size_t&) {
         // A whole tag at offset 0 with a broken one at 512: any outcome past the header would
         // mean that sector 0 was looked at too.
         put_text(c.data, 0, "EMBR");
         put_text(c.data, 512, "XMBR");
     },
     walk_outcome::not_found_embr},
    {"header only inside a sector",
     {},
     [](built_chain& c, std::size_t&) {
         // The tags begin one byte into their sectors, at 513 and 1025. A search through the
         // sector would find them; a comparison at its start does not.
         put_text(c.data, 512, "XEMBR");
         put_text(c.data, 1024, "xEMBR");
     },
     walk_outcome::not_found_embr},
    {"MPT tag wrong",
     {},
     [](built_chain& c, std::size_t&) { put_text(c.data, c.mpt, "MPt"); },
     walk_outcome::not_found_mpt},
    {"MPT of sector 2 header counts from 1024", with([](chain_layout& s) { s.header_sector = 2; }),
     [](built_chain& c, std::size_t&) {
         // A decoy at 530, where the MPT would lie after a header in sector 1. The right place
         // here is 1024 + 18 = 1042, and the tag there is spoiled.
         put_text(c.data, 512 + 18, "MPT");
         put_text(c.data, c.mpt, "XXX");
     },
     walk_outcome::not_found_mpt},
    {"MPT with no records", with([](chain_layout& s) { s.mpt_records = 0; }), no_damage, walk_outcome::found,
     1},
    {"MBFT tag wrong",
     {},
     [](built_chain& c, std::size_t&) { put_text(c.data, c.mbft + 3, "t"); },
     walk_outcome::not_found_mbft},
    {"MBFT where 255 MPT records end", with([](chain_layout& s) { s.mpt_records = 255; }), no_damage,
     walk_outcome::found, 1},
    {"MBFT with no records", with([](chain_layout& s) { s.mbft_tails = {}; }), no_damage, walk_outcome::found,
     1},
    {"MDT tag wrong",
     {},
     [](built_chain& c, std::size_t&) { put_text(c.data, c.mdt, "MDX"); },
     walk_outcome::not_found_mdt},
    {"MBFT count short of the records laid out", with([](chain_layout& s) { s.mbft_count = 2; }), no_damage,
     walk_outcome::not_found_mdt},
    {"MDT with no records", with([](chain_layout& s) { s.mdt_count = 0; }), no_damage,
     walk_outcome::not_found_embrl},
    {"no record flagged", with([](chain_layout& s) {
         s.mdt_records = {{0x00, 50}, {0xDF, 60}};
     }),
     no_damage, walk_outcome::not_found_embrl},
    {"every bit but the flag set", with([](chain_layout& s) {
         // 0xDF is 0xFF without 0x20, so record 0 would pass a test for any nonzero byte but fails
         // the mask. Record 1 has the flag bit alone and is the one taken.
         s.mdt_records = {{0xDF, 50}, {0x20, 60}};
     }),
     no_damage, walk_outcome::found, 1},
    {"first of two flagged records wins", with([](chain_layout& s) {
         s.mdt_records = {{0x20, 41}, {0xFF, 60}};
     }),
     no_damage, walk_outcome::found, 0},
    {"flagged record after the last counted one", with([](chain_layout& s) {
         s.mdt_records = {{0x00, 50}, {0x20, 60}};
         // The count is set apart from the records laid out: the flagged record is there in the
         // data, but the loop ends after record 0.
         s.mdt_count = 1;
     }),
     no_damage, walk_outcome::not_found_embrl},

    // Only the data read is data: a structure that does not fit is not there.
    {"MBFT records run past the data", with([](chain_layout& s) {
         // 255 MBFT records of 28 + 255 bytes come to 72165 bytes, more than the 32256 of 63
         // sectors. The outcome names the MDT, because the MBFT itself was found.
         s.mpt_records = 255;
         s.mbft_tails.assign(255, 255);
     }),
     no_damage, walk_outcome::not_found_mdt},
    {"last MBFT record runs one byte past the data",
     {},
     [](built_chain& c, std::size_t& size) { size = c.mdt - 1; },
     walk_outcome::not_found_mdt},
    {"MDT head cut by the end of the data",
     {},
     [](built_chain& c, std::size_t& size) { size = c.mdt + 15; },
     walk_outcome::not_found_mdt},
    {"MDT head ends with the data",
     {},
     [](built_chain& c, std::size_t& size) { size = c.mdt + 16; },
     walk_outcome::not_found_embrl},
    {"unflagged records run past the data", with([](chain_layout& s) {
         // 200 records of 32 + 255 bytes come to 57400 bytes. None is flagged, so only the check
         // that a record fits can end this walk before the count does.
         s.mdt_records.assign(200, {0x00, 255});
     }),
     no_damage, walk_outcome::not_found_embrl},
    {"parm string of the entry cut by one byte",
     {},
     [](built_chain& c, std::size_t& size) { size = c.mdt_records[1] + 32 + 60 - 1; },
     walk_outcome::not_found_embrl},
    {"parm string of the entry ends with the data",
     {},
     [](built_chain& c, std::size_t& size) { size = c.mdt_records[1] + 32 + 60; },
     walk_outcome::found,
     1},
    {"too little data for a header",
     {},
     [](built_chain&, std::size_t& size) { size = 529; },
     walk_outcome::not_found_embr},
};

class walk : public ::testing::TestWithParam<walk_case> {};

// Walks one chain and compares the outcome and the data. The offsets are compared only on found,
// as they mean nothing otherwise.
TEST_P(walk, reaches_its_outcome_and_changes_nothing) {
    const walk_case& test = GetParam();
    built_chain chain = build_chain(test.layout);
    std::size_t size = chain.data.size();
    // The size starts as the whole chain, and a case lowers it to cut the data; the chain keeps
    // its full length, so its offsets stay usable.
    test.damage(chain, size);
    // Exactly `size` bytes on the heap, so that any read past them is caught
    // by the address sanitizer.
    std::vector<std::uint8_t> data(chain.data.begin(),
                                   chain.data.begin() + static_cast<std::ptrdiff_t>(size));
    const std::vector<std::uint8_t> before = data;

    embrl_location where{};
    EXPECT_EQ(find_embrl_entry(std::span<const std::uint8_t>(data), where), test.expected);
    EXPECT_EQ(data, before);
    if (test.expected == walk_outcome::found) {
        EXPECT_EQ(where.header_offset, chain.header);
        EXPECT_EQ(where.mdt_offset, chain.mdt);
        // A record index outside the layout throws here and fails the case, rather than comparing
        // with stray memory.
        EXPECT_EQ(where.entry_offset, chain.mdt_records.at(test.expected_record));
        EXPECT_EQ(where.parm_length, test.layout.mdt_records.at(test.expected_record).parm_length);
        EXPECT_EQ(where.header_sector_count, test.layout.header_sector_count);
    }
}

// gtest takes only letters, digits and underscores in these names, and the case names hold spaces
// and hyphens, so they pass through test_name.
INSTANTIATE_TEST_SUITE_P(cases, walk, ::testing::ValuesIn(WALK_CASES),
                         [](const auto& param_info) { return testing::test_name(param_info.param.name); });

// The areas written out by hand: every hop lies where the layout puts it.
class golden_walk : public ::testing::TestWithParam<const testing::golden_area*> {};

TEST_P(golden_walk, finds_every_hop_where_the_layout_puts_it) {
    const testing::golden_area& area = *GetParam();
    const std::vector<std::uint8_t> data = testing::golden_image(area);
    const testing::golden_walk& expected = area.walk;
    embrl_location where{};
    // An assertion that ends the test, since the fields compared below hold nothing of use unless
    // the entry was found.
    ASSERT_EQ(find_embrl_entry(std::span<const std::uint8_t>(data), where), walk_outcome::found);
    EXPECT_EQ(where.header_offset, expected.header);
    EXPECT_EQ(where.header_sector_count, expected.header_sector_count);
    EXPECT_EQ(where.mpt_offset, expected.mpt);
    EXPECT_EQ(where.mpt_record_count, expected.mpt_records);
    EXPECT_EQ(where.mbft_offset, expected.mbft);
    EXPECT_EQ(where.mbft_record_count, expected.mbft_records);
    EXPECT_EQ(where.mdt_offset, expected.mdt);
    EXPECT_EQ(where.mdt_record_count, expected.mdt_records);
    EXPECT_EQ(where.entry_offset, expected.entry);
    EXPECT_EQ(where.parm_length, expected.parm_length);
    EXPECT_EQ(write_back_count(where.header_sector_count), expected.write_back_sectors);
    EXPECT_EQ(data, testing::golden_image(area)) << "the walk only reads";
}

INSTANTIATE_TEST_SUITE_P(areas, golden_walk, ::testing::ValuesIn(testing::golden_areas()),
                         [](const auto& param_info) { return param_info.param->name; });

// One byte or tag of a hand-written area changed, at its literal offset.
struct golden_damage_case {
    const char* name;
    // A function rather than a reference: the area is fetched when the test runs, not while this
    // table is being initialised.
    const testing::golden_area& (*area)();
    std::vector<testing::golden_bytes> damage;
    walk_outcome expected;
    std::size_t expected_entry = 0;
};

// The literal offsets follow from the layout. In the sector 1 area the MPT is at 530 with its
// count at 534, the MBFT at 596 with its first tail length at 602 + 26 = 628, and the MDT at 665
// with its count at 669. A count lowered by one makes the walk look too early: with 1 MPT record
// it expects the MBFT at 530 + 10 + 28 = 568, inside the second record, where there is no tag.
const golden_damage_case GOLDEN_DAMAGE[] = {
    {"header tag in lower case",
     testing::golden_sector_1,
     {{512, {'E', 'M', 'B', 'r'}}},
     walk_outcome::not_found_embr},
    {"sector 2 header tag cut", testing::golden_sector_2, {{1027, {0}}}, walk_outcome::not_found_embr},
    {"MPT tag wrong", testing::golden_sector_1, {{532, {'X'}}}, walk_outcome::not_found_mpt},
    {"sector 2 MPT counted from 1024",
     testing::golden_sector_2,
     {{1042, {'m'}}},
     walk_outcome::not_found_mpt},
    {"MBFT tag cut by a zero byte", testing::golden_sector_1, {{599, {0}}}, walk_outcome::not_found_mbft},
    {"one MPT record less", testing::golden_sector_1, {{534, {1}}}, walk_outcome::not_found_mbft},
    {"no MPT record", testing::golden_sector_2, {{1046, {0}}}, walk_outcome::not_found_mbft},
    {"MDT tag wrong", testing::golden_sector_1, {{665, {'m'}}}, walk_outcome::not_found_mdt},
    {"MBFT tail one byte longer", testing::golden_sector_1, {{628, {8}}}, walk_outcome::not_found_mdt},
    {"one MBFT record less", testing::golden_sector_2, {{1085, {2}}}, walk_outcome::not_found_mdt},
    {"entry not among the counted records",
     testing::golden_sector_1,
     {{669, {2}}},
     walk_outcome::not_found_embrl},
    {"no flag left", testing::golden_sector_1, {{754, {0xDF}}, {846, {0x00}}}, walk_outcome::not_found_embrl},
    {"the next flagged record", testing::golden_sector_1, {{754, {0xDF}}}, walk_outcome::found, 846},
    {"the first record flagged", testing::golden_sector_2, {{1199, {0x20}}}, walk_outcome::found, 1199},
    {"no MDT record", testing::golden_sector_2, {{1187, {0}}}, walk_outcome::not_found_embrl},
    // Record 1's parm length 20 -> 21 moves record 2 one byte on, to 1252,
    // whose filler 0x80 + 1252 mod 128 = 0xE4 holds the flag bit: the walk
    // follows the lengths as it finds them.
    {"a parm length one longer", testing::golden_sector_2, {{1229, {21}}}, walk_outcome::found, 1252},
};

TEST(golden_walk, each_damage_has_its_outcome) {
    for (const golden_damage_case& test : GOLDEN_DAMAGE) {
        SCOPED_TRACE(test.name);
        // A fresh image for each case, so that no damage carries over into the next.
        std::vector<std::uint8_t> data = testing::golden_image(test.area());
        testing::put_golden(data, test.damage);
        const std::vector<std::uint8_t> before = data;
        embrl_location where{};
        EXPECT_EQ(find_embrl_entry(std::span<const std::uint8_t>(data), where), test.expected);
        EXPECT_EQ(data, before);
        if (test.expected == walk_outcome::found) {
            EXPECT_EQ(where.entry_offset, test.expected_entry);
        }
    }
}

// Both ends of the range and their neighbours: 1 and 63 pass through, while 0, 64 and 255 give the
// whole track.
TEST(write_back_count, follows_the_header_sector_count_within_the_track) {
    const std::pair<std::uint8_t, std::uint32_t> cases[] = {{0, 63},  {1, 1},   {2, 2},   {62, 62},
                                                            {63, 63}, {64, 63}, {255, 63}};
    for (const auto& [header_count, expected] : cases) {
        // The cast makes a failure print a number; a std::uint8_t would be printed as a character.
        EXPECT_EQ(write_back_count(header_count), expected) << "header sector count " << int{header_count};
    }
}

}  // namespace
}  // namespace ospick
