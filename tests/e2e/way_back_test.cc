// The way back on the data areas written out by hand: what ospick
// --no-restart says it replaced and the request that puts it back, and the
// disk after that request, byte for byte as worked out beside each case.
//
// The header in sector 1 (golden_sector_1): the entry at 754, its
// description field 800 to 824 ("Windows" and 18 zero bytes), the selector
// byte 825 (entry 1), the ims name field 826 to 834 ("old", a zero byte, and
// the filler 0x80 + offset mod 128 from 830). The header in sector 2
// (golden_sector_2): the entry at 1324, the description field 1370 to 1394
// (25 letters A to Y, no zero byte), the selector 1395 (0xFE, the next
// entry), the ims name field 1396 to 1404 ("rescue", a zero byte at 1402,
// the filler at 1403 and 1404).
#include <string>

#include "e2e/harness.h"

namespace ospick::e2e {
namespace {

using testing::golden_bytes;

const std::string STORED = "\nSelection stored; it takes effect at the next boot.\n";

std::vector<std::uint8_t> spell(const std::string& text, std::size_t zeros = 0) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    bytes.resize(bytes.size() + zeros, 0);
    return bytes;
}

struct way_back_case {
    const char* name;
    const testing::golden_area& area;
    std::vector<golden_bytes> start;  // over the area, before the first run
    std::vector<std::string> request;
    std::string said;                 // after ospick's message
    std::vector<std::string> back;    // the way back it names; empty: none
    std::vector<golden_bytes> after;  // over the disk as it started, once the way back ran
};

const way_back_case CASES[] = {
    {"entry number over entry number",
     testing::golden_sector_1(),
     {},
     {"3"},
     "Replaced: entry number 1, ims name \"old\".\n"
     "Put back with: ospick --no-restart 1/ims=old\n",
     {"1/ims=old"},
     {}},
    // "Linux" and 20 zero bytes over "Windows" (800 to 824), "rescue" and its
    // zero byte over 826 to 832. The way back writes "old" and a zero byte at
    // 826 to 829 and no description: of "Linux", L, u and x (800, 803, 804)
    // and the zero bytes at 805 and 806 stay where "Windows" had other
    // letters; 830 to 832 keep "ue" and the zero byte of "rescue".
    {"a description and a longer ims name over entry number 1",
     testing::golden_sector_1(),
     {},
     {"Linux/ims=rescue.img"},
     "Replaced: entry number 1, ims name \"old\".\n"
     "Put back with: ospick --no-restart 1/ims=old\n"
     "It stores that selection again, but no request gives every byte back: bytes 800 and 803 to 806 (the "
     "description field); 830 to 832 (the ims name field) would differ from before.\n",
     {"1/ims=old"},
     {{800, spell("Linux", 20)}, {830, spell("ue", 1)}}},
    // "abcdefgh" and its zero byte fill 1396 to 1404; "rescue" and its zero
    // byte give back 1396 to 1402, and 1403 and 1404 keep "h" and the zero.
    {"a longer ims name over the next entry",
     testing::golden_sector_2(),
     {},
     {"/Next/ims=abcdefgh.img"},
     "Replaced: the next entry, ims name \"rescue\".\n"
     "Put back with: ospick --no-restart /Next/ims=rescue\n"
     "It stores that selection again, but no request gives every byte back: bytes 1403 to 1404 (the ims name "
     "field) would differ from before.\n",
     {"/Next/ims=rescue"},
     {{1403, spell("h", 1)}}},
    // A description field with bytes after its zero byte: "Win", a zero byte
    // at 803, then "ows" at 804 to 806. A request by description writes zero
    // bytes from 803 to 824, so none gives "ows" back.
    {"bytes after the description's zero byte",
     testing::golden_sector_1(),
     {{803, {0}}, {825, {0xFF}}},
     {"3"},
     "Replaced: by description \"Win\", ims name \"old\".\n"
     "Put back with: ospick --no-restart Win/ims=old\n"
     "It stores that selection again, but no request gives every byte back: bytes 804 to 806 (the "
     "description "
     "field) would differ from before.\n",
     {"Win/ims=old"},
     {{804, {0, 0, 0}}}},
    {"a selector byte of 0",
     testing::golden_sector_1(),
     {{825, {0}}},
     {"3"},
     "Replaced: selector byte 0x00, ims name \"old\".\n"
     "No request puts it back: no request stores the selector byte 0x00.\n",
     {},
     {}},
    {"a description that reads as a number",
     testing::golden_sector_1(),
     {{800, spell("7 Days", 19)}, {825, {0xFF}}},
     {"/Next"},
     "Replaced: by description \"7 Days\", ims name \"old\".\n"
     "No request puts it back: ospick reads '7 Days/ims=old' as entry number 7, ims name \"old\".\n",
     {},
     {}},
    {"the selection stored already",
     testing::golden_sector_2(),
     {},
     {"/next/ims=rescue"},
     "That selection was stored already: no byte changed.\n",
     {},
     {}},
};

TEST(way_back, ospick_names_it_and_it_gives_back_what_it_says) {
    OSPICK_REQUIRE_ROOT();
    for (const way_back_case& test : CASES) {
        SCOPED_TRACE(test.name);
        const bytes start = golden_disk(test.area, test.start);
        disk_dir disk(start);
        std::vector<std::string> arguments = {"--no-restart"};
        arguments.insert(arguments.end(), test.request.begin(), test.request.end());
        const run_result run = run_ospick(disk.dir, arguments);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, STORED + test.said);
        EXPECT_FALSE(run.restarted);
        if (test.back.empty()) {
            continue;
        }
        std::vector<std::string> back = {"--no-restart"};
        back.insert(back.end(), test.back.begin(), test.back.end());
        const run_result back_run = run_ospick(disk.dir, back);
        EXPECT_EQ(back_run.status, 0);
        bytes expected = start;
        testing::put_golden(expected, test.after);
        EXPECT_EQ(disk.on_disk(), expected);
    }
}

}  // namespace
}  // namespace ospick::e2e
