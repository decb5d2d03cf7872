// The tool on the data areas written out by hand: for each kind of update,
// the disk afterwards byte for byte as worked out beside the area, the number
// of bytes written back, and each hop of the chain broken at its own offset.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "e2e/harness.h"

namespace ospick::e2e {
namespace {

using testing::golden_case;
using testing::golden_cases;

void expect_same_bytes(const bytes& actual, const bytes& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    const auto differ = std::mismatch(actual.begin(), actual.end(), expected.begin());
    EXPECT_TRUE(differ.first == actual.end()) << "byte " << (differ.first - actual.begin()) << " is "
                                              << int{*differ.first} << ", expected " << int{*differ.second};
}

class golden_run : public ::testing::TestWithParam<golden_case> {};

TEST_P(golden_run, stores_the_bytes_written_out_by_hand_then_restarts) {
    OSPICK_REQUIRE_ROOT();
    const testing::golden_area& area = *GetParam().area;
    const testing::golden_update& update = *GetParam().update;
    disk_dir disk(golden_disk(area));
    const run_result run = run_ospick(disk.dir, update.arguments, {.snapshot_at_restart = disk.image_path()});
    EXPECT_EQ(run.out, "\n");
    EXPECT_EQ(run.status, STANDIN_STATUS);
    ASSERT_TRUE(run.restarted);
    const bytes expected = golden_disk(area, update.after);
    expect_same_bytes(run.image_at_restart, expected);
    expect_same_bytes(disk.on_disk(), expected);
}

INSTANTIATE_TEST_SUITE_P(kinds, golden_run, ::testing::ValuesIn(golden_cases()), [](const auto& param_info) {
    return param_info.param.area->name + "_" + param_info.param.update->name;
});

// The length of the one write to the device, as strace shows it: the header
// sector count of 2 gives 2 x 512 bytes, the count of 0 all 63 x 512.
TEST(golden_run, writes_back_the_sectors_the_header_names) {
    OSPICK_REQUIRE_ROOT();
    OSPICK_REQUIRE_PROGRAM("strace");
    const struct {
        const testing::golden_area& area;
        std::size_t length;
    } cases[] = {{testing::golden_sector_1(), 1024}, {testing::golden_sector_2(), 32256}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.area.name);
        disk_dir disk(golden_disk(test.area));
        const std::string trace = disk.dir / "record.trace";
        const run_result run =
            run_ospick(disk.dir, {"--no-restart", "9"},
                       {.wrapper = {"strace", "-qq", "-o", trace, "-e", "trace=openat,write"}});
        EXPECT_EQ(run.status, 0);
        const device_trace device = read_device_trace(trace, "disk.img");
        const std::string& calls = device.calls;
        const std::size_t open_at = device.opened_at;
        ASSERT_NE(open_at, std::string::npos) << calls;
        const std::string& fd = device.fd;
        const std::size_t write_at = calls.find("write(" + fd + ",", open_at);
        ASSERT_NE(write_at, std::string::npos) << calls;
        const std::string write_line = calls.substr(write_at, calls.find('\n', write_at) - write_at);
        const std::string length = std::to_string(test.length);
        const std::string call_end = std::string(", ").append(length).append(") = ").append(length);
        EXPECT_NE(write_line.find(call_end), std::string::npos) << write_line;
        EXPECT_EQ(calls.find("write(" + fd + ",", write_at + 1), std::string::npos) << "one write only";
        EXPECT_EQ(disk.on_disk()[test.area.walk.selector], 9);
    }
}

// Each hop broken at the offset worked out for it: its message, and the disk
// left as it was.
TEST(golden_run, each_hop_broken_at_its_own_offset) {
    OSPICK_REQUIRE_ROOT();
    const struct {
        const char* name;
        const testing::golden_area& area;
        std::vector<testing::golden_bytes> damage;
        const char* message;
    } cases[] = {
        {"header", testing::golden_sector_1(), {{512, {'e'}}}, "EMBR not found!\n"},
        {"sector 2 header", testing::golden_sector_2(), {{1025, {'m'}}}, "EMBR not found!\n"},
        {"MPT", testing::golden_sector_1(), {{531, {'p'}}}, "MPT not Found!\n"},
        {"MBFT", testing::golden_sector_2(), {{1083, {'t'}}}, "MBFT not Found!\n"},
        {"MDT", testing::golden_sector_1(), {{667, {0}}}, "MDT not Found!\n"},
        {"flag", testing::golden_sector_2(), {{1324, {0xDF}}}, "EMBRL entry not Found!\n"},
        {"parm length", testing::golden_sector_1(), {{784, {40}}}, "EMBRL parm string is too small!\n"},
        {"header sector count",
         testing::golden_sector_1(),
         {{517, {1}}},
         "EMBRL entry lies outside the data area!\n"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const bytes image = golden_disk(test.area, test.damage);
        disk_dir disk(image);
        const run_result run = run_ospick(disk.dir, {"3"});
        EXPECT_EQ(run.out, std::string("\n") + test.message);
        EXPECT_EQ(run.status, 4);
        EXPECT_FALSE(run.restarted);
        EXPECT_EQ(disk.on_disk(), image);
    }
}

}  // namespace
}  // namespace ospick::e2e
