/*
 * Checks which bytes an update of the entry writes and when it is refused. Each test prepares an
 * area, derives the bytes expected afterwards, runs apply_selection and compares the whole area,
 * so a stray write outside the entry fails as well. Chains put together from a layout cover the
 * parm lengths and the edge of the write-back, with the entry moved to sit exactly on it. Areas
 * written out by hand repeat both with literal offsets, and a last test gives entries that are not
 * inside the data.
 */
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "bootrec/bootrec.h"
#include "support/test_chain.h"
#include "support/test_golden.h"

namespace ospick {
namespace {

using testing::build_chain;
using testing::chain_layout;

constexpr std::uint8_t FIELD_FILL = 0xAA;  // never written by an update

// Fills a request from plain strings. The arrays start as zeros and the copies leave the last byte
// alone, so both texts are zero-terminated even when cut: a description keeps at most 25
// characters and an ims name 8.
selection_request request(selection_kind kind, std::uint8_t number, const char* description,
                          const char* ims) {
    selection_request r{};
    r.kind = kind;
    r.entry_number = number;
    // Cut to the room before each array's last byte, which stays zero.
    std::string_view(description)
        .substr(0, r.description.size() - 1)
        .copy(r.description.data(), r.description.size() - 1);
    std::string_view(ims).substr(0, r.ims_name.size() - 1).copy(r.ims_name.data(), r.ims_name.size() - 1);
    return r;
}

// The three helpers below and here leave unused fields zero or empty. An empty ims name still has
// an effect: from parm length 50 on it writes one zero byte at offset 72.
selection_request by_number(std::uint8_t n, const char* ims = "") {
    return request(selection_kind::by_entry_number, n, "", ims);
}
selection_request next_entry(const char* ims = "") {
    return request(selection_kind::next_entry, 0, "", ims);
}
selection_request by_description(const char* d, const char* ims = "") {
    return request(selection_kind::by_description, 0, d, ims);
}

using testing::selector;
using testing::operator+;
using testing::text_at;
using writes = testing::entry_bytes;

// One update of an entry with the given parm length. The changes list each byte the update must
// write, by its offset from the entry's first byte, and are empty when it must be refused.
struct update_case {
    const char* name;
    std::uint8_t parm_length;
    selection_request request;
    update_outcome expected;
    writes changes;
};

// As long as the description field, so no padding is left and its last letter, at offset 70,
// touches the selector at 71.
const std::string DESC25 = "ABCDEFGHIJKLMNOPQRSTUVWXY";

// Parm lengths stand on both sides of the limits: 40 and 41 for the selector, 49 and 50 for the
// ims name. The last argument of text_at is the number of zeros after the text: "Linux" with 20
// makes up the 25 bytes of the description, and an ims name takes a single zero.
const update_case UPDATE_CASES[] = {
    {"parm 40 is too small", 40, by_number(3), update_outcome::parm_too_small, {}},
    {"parm 0 is too small", 0, next_entry(), update_outcome::parm_too_small, {}},
    {"parm 41 takes a selector but no ims field", 41, by_number(3), update_outcome::stored, selector(3)},
    {"parm 49 is too small for an ims name", 49, by_number(3, "abc"), update_outcome::parm_too_small, {}},
    {"parm 49 without an ims name", 49, next_entry(), update_outcome::stored, selector(0xFE)},
    {"parm 50, four-letter ims name", 50, by_number(7, "abcd"), update_outcome::stored,
     selector(7) + text_at(72, "abcd", 1)},
    {"parm 50, empty ims name writes one zero", 50, by_number(9), update_outcome::stored,
     selector(9) + text_at(72, "", 1)},
    {"eight-letter ims name fills the field", 200, next_entry("abcdefgh"), update_outcome::stored,
     selector(0xFE) + text_at(72, "abcdefgh", 1)},
    {"parm 255 passes both checks", 255, by_number(1, "x"), update_outcome::stored,
     selector(1) + text_at(72, "x", 1)},
    {"entry numbers 254 and 255 stored as they are", 60, by_number(254), update_outcome::stored,
     selector(0xFE) + text_at(72, "", 1)},
    {"entry number 255", 60, by_number(255), update_outcome::stored, selector(0xFF) + text_at(72, "", 1)},
    {"description padded with zeros", 60, by_description("Linux", "rescue"), update_outcome::stored,
     text_at(46, "Linux", 20) + selector(0xFF) + text_at(72, "rescue", 1)},
    {"25-character description meets the selector", 41, by_description(DESC25.c_str()),
     update_outcome::stored, text_at(46, DESC25, 0) + selector(0xFF)},
    {"empty description is 25 zeros", 41, by_description(""), update_outcome::stored,
     text_at(46, "", 25) + selector(0xFF)},
};

class update : public ::testing::TestWithParam<update_case> {};

// Builds the expected area from the changes listed and compares it with the result byte by byte. A
// refused case lists none, so it also proves that nothing was written.
TEST_P(update, writes_exactly_the_named_bytes) {
    const update_case& test = GetParam();
    chain_layout layout;
    // Set before the chain is built, because the length decides where the entry ends and the next
    // record starts.
    layout.mdt_records[1].parm_length = test.parm_length;
    auto chain = build_chain(layout);
    const std::size_t entry = chain.mdt_records[1];
    // Known contents in the fields, so that every write shows as a change.
    for (std::size_t i = 46; i <= 80 && i < 32U + test.parm_length; ++i) {
        // Offsets 46 to 80 span the description, the selector and the ims name. The loop also
        // stops where the parm string ends, so the bytes after the entry are left alone: with parm
        // length 41 the last byte filled is 72.
        chain.data[entry + i] = FIELD_FILL;
    }
    // Copied after the fill, so that the fill itself does not count as a change.
    std::vector<std::uint8_t> expected = chain.data;
    for (const auto& [offset, value] : test.changes) {
        // Guards the table: parm length 41 allows offsets up to 72, and a larger one would alter
        // what follows the entry.
        ASSERT_LT(offset, 32U + test.parm_length) << "a case may only expect writes inside the parm string";
        expected[entry + offset] = value;
    }

    EXPECT_EQ(apply_selection(chain.data, entry, test.request, 63), test.expected);
    for (std::size_t i = 0; i < chain.data.size(); ++i) {
        // The entry offset is signed, as a stray write may lie before the entry.
        ASSERT_EQ(chain.data[i], expected[i])
            << "byte " << i << ", entry offset " << static_cast<long>(i) - static_cast<long>(entry);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, update, ::testing::ValuesIn(UPDATE_CASES),
                         [](const auto& param_info) { return testing::test_name(param_info.param.name); });

// The write-back covers 512 x count bytes; the update is refused unless the
// last byte it writes lies inside them.
struct reach_case {
    const char* name;
    std::uint8_t parm_length;
    selection_request request;
    std::size_t last_written;  // entry offset of the update's last byte
    // Puts that last byte either on the final byte written back or on the first one after it.
    bool last_byte_inside;
    update_outcome expected;
};

// The ims cases count the zero that ends the name: "abc" ends at 72 + 3 = 75, and an empty name at
// 72. The last case breaks both rules and shows the order of the checks, the parm length first.
const reach_case REACH_CASES[] = {
    {"selector is the last byte written back", 41, by_number(3), 71, true, update_outcome::stored},
    {"selector one past the write-back", 41, by_number(3), 71, false, update_outcome::outside_data_area},
    {"ims zero is the last byte written back", 60, next_entry("abc"), 75, true, update_outcome::stored},
    {"ims zero one past the write-back", 60, next_entry("abc"), 75, false, update_outcome::outside_data_area},
    {"empty ims zero one past the write-back", 60, by_description("x"), 72, false,
     update_outcome::outside_data_area},
    {"too small wins over outside", 45, by_number(3, "abc"), 71, false, update_outcome::parm_too_small},
};

// Grows the MBFT until the EMBRL entry starts at `offset` (not before it).
testing::built_chain place_entry(chain_layout layout, std::size_t offset) {
    // Each pass builds the chain anew and measures, as the builder alone knows where the entry
    // lands. The layout needs at least one MBFT record, whose tail is the first to grow.
    for (;;) {
        auto chain = build_chain(layout);
        const std::size_t at = chain.mdt_records[1];
        if (at >= offset) {
            return chain;
        }
        const std::size_t missing = offset - at;
        // A tail length is one byte, so at most 255. With a tail of 200 and 100 bytes missing, 300
        // is too much: a new record takes 28 of them, and its own tail takes the other 72 on the
        // next pass.
        if (layout.mbft_tails.back() + missing <= 255) {
            layout.mbft_tails.back() = static_cast<std::uint8_t>(layout.mbft_tails.back() + missing);
        } else {
            layout.mbft_tails.push_back(0);  // 28 bytes, and a fresh tail to grow
        }
    }
}

TEST(update_reach, refuses_an_update_the_write_back_would_not_carry) {
    for (const reach_case& test : REACH_CASES) {
        SCOPED_TRACE(test.name);
        chain_layout layout;
        layout.mdt_records[1].parm_length = test.parm_length;
        const std::size_t natural = build_chain(layout).mdt_records[1] + test.last_written;
        // The first sector boundary after the last written byte: 825 gives (1 + 1) * 512 = 1024.
        // It lies beyond the natural place, so the entry only ever has to move forward.
        const std::size_t end = (natural / 512 + 1) * 512;
        // With an end of 1024 and a last written offset of 71, the entry goes to 952 for the
        // inside case, which puts the byte at 1023, and to 953 for the outside case, which puts it
        // at 1024.
        auto chain = place_entry(layout, end - (test.last_byte_inside ? 1 : 0) - test.last_written);
        const std::size_t moved = chain.mdt_records[1];
        const auto sectors = static_cast<std::uint32_t>(end / 512);
        // A new MBFT record adds 28 bytes at once and could carry the entry past its goal; the
        // case would then no longer test the edge, so it stops here.
        ASSERT_EQ(moved + test.last_written, test.last_byte_inside ? end - 1 : end);
        const auto before = chain.data;
        EXPECT_EQ(apply_selection(chain.data, moved, test.request, sectors), test.expected);
        if (test.expected != update_outcome::stored) {
            // cppcheck-suppress knownConditionTrueFalse ; apply_selection writes through a span of it
            EXPECT_EQ(chain.data, before);
        }
    }
}

// The areas written out by hand, each kind of update, and the bytes the
// update must leave, also written out by hand.
using testing::golden_case;
using testing::golden_cases;

selection_request request_of(const testing::golden_update& update) {
    switch (update.kind) {
    case testing::golden_kind::entry_number:
        return by_number(update.entry_number, update.ims_name.c_str());
    case testing::golden_kind::next_entry:
        return next_entry(update.ims_name.c_str());
    // This kind is served by the return after the switch, which also gives every path a value.
    case testing::golden_kind::by_description:
        break;
    }
    return by_description(update.description.c_str(), update.ims_name.c_str());
}

class golden_update : public ::testing::TestWithParam<golden_case> {};

TEST_P(golden_update, leaves_the_bytes_written_out_by_hand) {
    const testing::golden_area& area = *GetParam().area;
    const testing::golden_update& update = *GetParam().update;
    std::vector<std::uint8_t> data = testing::golden_image(area);
    // The entry offset and the sector count come from the hand-written area, so a fault in the
    // walk cannot hide one in the update.
    EXPECT_EQ(apply_selection(data, area.walk.entry, request_of(update), area.walk.write_back_sectors),
              update_outcome::stored);
    const std::vector<std::uint8_t> expected = testing::golden_image_after(area, update);
    for (std::size_t i = 0; i < data.size(); ++i) {
        ASSERT_EQ(int{data[i]}, int{expected[i]}) << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(kinds, golden_update, ::testing::ValuesIn(golden_cases()),
                         [](const auto& param_info) {
                             // Each area is paired with several updates, so both names are needed
                             // to tell the tests apart.
                             return param_info.param.area->name + "_" + param_info.param.update->name;
                         });

// The sizes and the reach on the hand-written areas, with the one byte that
// decides each changed at its literal offset.
struct golden_limit_case {
    const char* name;
    const testing::golden_area& (*area)();
    std::vector<testing::golden_bytes> change;
    selection_request request;
    std::uint32_t write_back_sectors;
    update_outcome expected;
    std::vector<testing::golden_bytes> after;  // when stored
};

// The expected bytes follow from the entry's start: in the sector 1 area the selector is at 754 +
// 71 = 825, in the sector 2 area at 1324 + 71 = 1395, with the ims name from the byte after it.
const golden_limit_case GOLDEN_LIMITS[] = {
    // Parm length at 754 + 30 = 784.
    {"parm 40", testing::golden_sector_1, {{784, {40}}}, by_number(3), 2, update_outcome::parm_too_small, {}},
    {"parm 41 takes the selector alone",
     testing::golden_sector_1,
     {{784, {41}}},
     by_number(3),
     2,
     update_outcome::stored,
     {{825, {3}}}},
    {"parm 49 with an ims name",
     testing::golden_sector_1,
     {{784, {49}}},
     by_number(3, "x"),
     2,
     update_outcome::parm_too_small,
     {}},
    {"parm 49 writes no ims name field",
     testing::golden_sector_1,
     {{784, {49}}},
     next_entry(),
     2,
     update_outcome::stored,
     {{825, {0xFE}}}},
    // Parm length at 1324 + 30 = 1354.
    {"parm 50 with an ims name",
     testing::golden_sector_2,
     {},
     next_entry("abc"),
     63,
     update_outcome::stored,
     {{1395, {0xFE}}, {1396, {'a', 'b', 'c', 0}}}},
    {"parm 255",
     testing::golden_sector_2,
     {{1354, {255}}},
     by_number(7, "abcdefgh"),
     63,
     update_outcome::stored,
     {{1395, {7}}, {1396, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0}}}},
    // One sector written back: bytes 0 to 511, and the entry starts at 754.
    {"entry past one sector",
     testing::golden_sector_1,
     {},
     by_number(3),
     1,
     update_outcome::outside_data_area,
     {}},
    // Two sectors: bytes 0 to 1023; the entry starts at 1324.
    {"sector 2 entry past two sectors",
     testing::golden_sector_2,
     {},
     by_number(3),
     2,
     update_outcome::outside_data_area,
     {}},
    // Three sectors: bytes 0 to 1535 hold it all, the last written 1396 + 8.
    {"sector 2 entry inside three sectors",
     testing::golden_sector_2,
     {},
     next_entry("abcdefgh"),
     3,
     update_outcome::stored,
     {{1395, {0xFE}}, {1396, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0}}}},
};

TEST(golden_update, sizes_and_reach) {
    for (const golden_limit_case& test : GOLDEN_LIMITS) {
        SCOPED_TRACE(test.name);
        const testing::golden_area& area = test.area();
        std::vector<std::uint8_t> data = testing::golden_image(area);
        testing::put_golden(data, test.change);
        // Copied after the case's own change, so only the update's writes are added to it. A
        // refused case adds none and must leave the data as it was.
        std::vector<std::uint8_t> expected = data;
        testing::put_golden(expected, test.after);
        EXPECT_EQ(apply_selection(data, area.walk.entry, test.request, test.write_back_sectors),
                  test.expected);
        EXPECT_EQ(data, expected);
    }
}

TEST(update_reach, refuses_an_entry_not_inside_the_data) {
    auto chain = build_chain({});
    const auto before = chain.data;
    const std::size_t entry = chain.mdt_records[1];
    // One byte short of the whole entry, 32 + 60 bytes: the record head fits, but its parm string
    // does not.
    std::span<std::uint8_t> cut(chain.data.data(), entry + 32 + 59);
    EXPECT_EQ(apply_selection(cut, entry, by_number(2), 63), update_outcome::outside_data_area);
    // Only 10 bytes are left here, fewer than the 32 of a record head, so not even the parm length
    // can be read.
    EXPECT_EQ(apply_selection(chain.data, chain.data.size() - 10, by_number(2), 63),
              update_outcome::outside_data_area);
    // Adding 32 to this offset would wrap round to 26 and seem to fit. slice compares the offset
    // with the size before anything else, so no such sum is formed.
    EXPECT_EQ(apply_selection(chain.data, SIZE_MAX - 5, by_number(2), 63), update_outcome::outside_data_area);
    EXPECT_EQ(chain.data, before);
}

}  // namespace
}  // namespace ospick
