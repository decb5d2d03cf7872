// The tool from the located entry to the restart: what it stores for each
// form of the command line, the write-back, the flush and the restart.
#include <filesystem>
#include <map>

#include <fcntl.h>
#include <unistd.h>

#include "e2e/harness.h"
#include "support/test_chain.h"

namespace ospick::e2e {
namespace {

using testing::chain_layout;
using testing::selector;
using testing::operator+;
using testing::text_at;
using changes = testing::entry_bytes;

// Each row pairs a command line with the bytes the tool must store for it. Offsets count from the
// start of the entry: 46 to 70 hold the description, 71 the selector byte, and 72 onwards the ims
// name.
struct selection_case {
    const char* name;
    std::vector<std::string> arguments;
    changes stored;
};

// The switch sits after 40000 letters, beyond the cut, so the matching row expects no ims name and
// just the 25 letters that fill offsets 46 to 70. This must stay defined above SELECTIONS, which
// copies it during initialization.
const std::string LONG_ARGUMENT = std::string(40000, 'a') + "/ims=zz";

// Text is followed by as many zero bytes as the last argument of text_at says: "Linux" with 20 and
// "My Linux Box" with 13 both fill the 25 description bytes. An ims name loses its extension, so
// "rescue.img" becomes "rescue" and one zero byte. Without a name a lone zero byte still goes to
// offset 72, which clears an earlier name. Rows that select by number expect the description field
// unchanged.
const selection_case SELECTIONS[] = {
    {"entry number", {"3"}, selector(3) + text_at(72, "", 1)},
    {"entry number 254", {"254"}, selector(0xFE) + text_at(72, "", 1)},
    {"minus one is 255", {"-1"}, selector(0xFF) + text_at(72, "", 1)},
    {"next entry", {"/Next"}, selector(0xFE) + text_at(72, "", 1)},
    {"next entry with an ims name", {"/next/ims=x.img"}, selector(0xFE) + text_at(72, "x", 1)},
    {"description and ims name",
     {"Linux/ims=rescue.img"},
     text_at(46, "Linux", 20) + selector(0xFF) + text_at(72, "rescue", 1)},
    {"description from three arguments",
     {"My", "Linux", "Box"},
     text_at(46, "My Linux Box", 13) + selector(0xFF) + text_at(72, "", 1)},
    {"number form with the switch in its argument", {"3/ims=x.img"}, selector(3) + text_at(72, "x", 1)},
    {"number form with the switch apart", {"3", "/ims=x"}, selector(3) + text_at(72, "x", 1)},
    {"a request text past the buffer is cut",
     {LONG_ARGUMENT},
     text_at(46, std::string(25, 'a')) + selector(0xFF) + text_at(72, "", 1)},
};

TEST(select_restart, stores_the_selection_then_restarts) {
    OSPICK_REQUIRE_ROOT();
    const sample disk_sample;
    for (const selection_case& test : SELECTIONS) {
        SCOPED_TRACE(test.name);
        // A new disk for each row keeps one row's selection from hiding a missing write in the
        // next.
        disk_dir disk(disk_sample.image);
        // The snapshot is taken when the restart command runs, so it shows that the selection was
        // in the image before the restart, which reading the disk afterwards could not.
        const run_result run =
            run_ospick(disk.dir, test.arguments, {.snapshot_at_restart = disk.image_path()});
        EXPECT_EQ(run.out, "\n");
        EXPECT_EQ(run.status, STANDIN_STATUS) << "the caller must see the restart command's own status";
        // The checks below read what the restart command recorded, so they mean nothing if it did
        // not run.
        ASSERT_TRUE(run.restarted);
        EXPECT_EQ(run.restart_arguments, RESTART_CALL);
        const std::vector<std::string>& env = run.restart_environment;
        // The spaces and the tab in the marker show that the variable arrives as one unaltered
        // entry.
        EXPECT_NE(std::find(env.begin(), env.end(), "OSPICK_E2E_MARKER=kept as given\tby the caller"),
                  env.end());
        const bytes expected = disk_sample.with(test.stored);
        expect_same_bytes(run.image_at_restart, expected, disk_sample.entry);
        expect_same_bytes(disk.on_disk(), expected, disk_sample.entry);
    }
}

TEST(select_restart, header_in_sector_2_with_the_smallest_parm_string) {
    OSPICK_REQUIRE_ROOT();
    // A length of 41 in the 0x20 record is the smallest accepted: the refusals below turn down 40
    // for the same kind of request.
    const sample disk_sample({.header_sector = 2, .mdt_records = {{0x00, 50}, {0x20, 41}}});
    disk_dir disk(disk_sample.image);
    const run_result run = run_ospick(disk.dir, {"5"});
    EXPECT_EQ(run.status, STANDIN_STATUS);
    // With 41 bytes of parm string there is no ims name field to touch.
    expect_same_bytes(disk.on_disk(), disk_sample.with(selector(5)), disk_sample.entry);
}

TEST(select_restart, a_restart_that_cannot_start_still_leaves_the_selection) {
    OSPICK_REQUIRE_ROOT();
    const sample disk_sample;
    disk_dir disk(disk_sample.image);
    // The write comes before the attempt to restart and is not undone when that fails, so the tool
    // adds its message and still exits with 0.
    const run_result run = run_ospick(disk.dir, {"/Next"}, {.restart = restart_command::absent});
    EXPECT_EQ(run.out, "\nReboot failed!\n");
    EXPECT_EQ(run.status, 0);
    expect_same_bytes(disk.on_disk(), disk_sample.with(selector(0xFE) + text_at(72, "", 1)),
                      disk_sample.entry);
}

TEST(select_restart, refusals_before_the_write_leave_the_disk) {
    OSPICK_REQUIRE_ROOT();
    struct refusal {
        const char* name;
        chain_layout layout;
        std::vector<std::string> arguments;
        const char* message;
    };
    // Each row overrides just the layout fields it is about. A length of 40 is too small even for
    // a number, and 49 is too small once an ims name is given. The last row has both faults, 45
    // bytes with an ims name and an entry outside the write-back, so its message shows which check
    // comes first.
    const refusal refusals[] = {
        {"parm string too small",
         {.mdt_records = {{0x00, 60}, {0x20, 40}}},
         {"3"},
         "EMBRL parm string is too small!\n"},
        {"too small for an ims name",
         {.mdt_records = {{0x00, 60}, {0x20, 49}}},
         {"3/ims=a"},
         "EMBRL parm string is too small!\n"},
        // Sector 0 alone would go back, and the entry lies after it.
        {"entry past a write-back of one sector",
         {.header_sector_count = 1},
         {"3"},
         "EMBRL entry lies outside the data area!\n"},
        {"too small wins over outside",
         {.header_sector_count = 1, .mdt_records = {{0x00, 60}, {0x20, 45}}},
         {"Linux/ims=x"},
         "EMBRL parm string is too small!\n"},
    };
    for (const refusal& test : refusals) {
        SCOPED_TRACE(test.name);
        const sample disk_sample(test.layout);
        disk_dir disk(disk_sample.image);
        const run_result run = run_ospick(disk.dir, test.arguments);
        EXPECT_EQ(run.out, std::string("\n") + test.message);
        EXPECT_EQ(run.status, 4);
        EXPECT_FALSE(run.restarted);
        // Writing back identical bytes would pass the content comparison below, so the record of
        // written files is checked as well.
        EXPECT_EQ(run.written.count("disk.img"), 0U);
        EXPECT_EQ(disk.on_disk(), disk_sample.image);
    }
}

// Sectors past the first four kilobytes are holes in the image file: a
// write of them, even of the zeros already there, makes them data.
bool has_data_after(const std::string& path, off_t offset) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    // SEEK_DATA gives the first data at or after the offset, and -1 if only a hole follows.
    const off_t data = ::lseek(fd, offset, SEEK_DATA);
    ::close(fd);
    // The bound of 32256 bytes limits the answer to the 63 sectors a full write-back can cover.
    return data >= 0 && data < static_cast<off_t>(63 * 512);
}

TEST(select_restart, writes_back_the_header_sector_count_and_no_more) {
    OSPICK_REQUIRE_ROOT();
    for (const std::uint8_t header_count : {std::uint8_t{2}, std::uint8_t{0}}) {
        SCOPED_TRACE("header sector count " + std::to_string(header_count));
        // Leaving out the other records keeps the chain short enough for the entry to fit in the
        // first two sectors, the only ones written to the image below.
        const sample disk_sample({.header_sector_count = header_count,
                                  .mpt_records = 0,
                                  .mbft_tails = {},
                                  .mdt_records = {{0x20, 60}}});
        ASSERT_LT(disk_sample.entry + 72, 1024U);
        temp_dir dir;
        const std::string image = dir / "disk.img";
        {
            // The image is built by hand because writing all of it would turn the zero sectors
            // into data. Extending the file with ftruncate leaves them as a hole.
            const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            ASSERT_EQ(::pwrite(fd, disk_sample.image.data(), 1024, 0), 1024);
            ASSERT_EQ(::ftruncate(fd, IMAGE_SIZE), 0);
            ::close(fd);
        }
        // On a file system that does not report holes this stops the test, since the check after
        // the run could then prove nothing.
        ASSERT_FALSE(has_data_after(image, 4096));
        write_drive_map(dir, "80=disk.img\n");
        const run_result run = run_ospick(dir, {"7"});
        EXPECT_EQ(run.status, STANDIN_STATUS);
        EXPECT_EQ(read_file(image)[disk_sample.entry + 71], 7);
        // A count of 2 writes 1024 bytes, which stay below offset 4096. A count of 0 writes 63
        // sectors, 32256 bytes, which reach past it and fill the hole.
        EXPECT_EQ(has_data_after(image, 4096), header_count == 0)
            << "63 sectors go back for a count of 0, 2 for 2";
    }
}

TEST(select_restart, a_short_write_is_a_write_error_without_restart) {
    OSPICK_REQUIRE_ROOT();
    const sample disk_sample;
    disk_dir disk(disk_sample.image);
    // The limit falls 488 bytes into sector 1, so the write-back is cut off in the middle of a
    // sector.
    const run_result run = run_ospick(disk.dir, {"3"}, {.file_size_limit = 1000});
    EXPECT_EQ(run.out, "\nHD Write Error\n");
    EXPECT_EQ(run.status, 5);
    EXPECT_FALSE(run.restarted);
    // The part the system took stays; nothing past it was touched.
    const bytes after = disk.on_disk();
    EXPECT_TRUE(std::equal(after.begin() + 1000, after.end(), disk_sample.image.begin() + 1000));
}

TEST(select_restart, closed_standard_descriptors_on_the_success_path) {
    OSPICK_REQUIRE_ROOT();
    const sample disk_sample;
    disk_dir disk(disk_sample.image);
    // A newly opened file gets the lowest free descriptor. Without the fillers the disk could
    // become standard output and receive the tool's messages.
    const run_result run = run_ospick(disk.dir, {"Linux"}, {.close_standard_descriptors = true});
    EXPECT_EQ(run.status, STANDIN_STATUS);
    EXPECT_TRUE(run.restarted);
    // The tool filled the gaps before it opened anything, and they outlive it.
    EXPECT_EQ(run.restart_descriptors, "/dev/null\n/dev/null\n/dev/null\n");
    expect_same_bytes(disk.on_disk(),
                      disk_sample.with(text_at(46, "Linux", 20) + selector(0xFF) + text_at(72, "", 1)),
                      disk_sample.entry);
}

TEST(select_restart, through_a_symlink_to_a_loop_device) {
    OSPICK_REQUIRE_ROOT();
    const sample disk_sample;
    temp_dir dir;
    write_file(dir / "disk.bin", disk_sample.image);
    // Declared after the directory, the loop device is destroyed first, while its backing file
    // still exists.
    loop_device loop(dir / "disk.bin", false);
    std::filesystem::create_symlink(loop.path(), dir / "loop.lnk");
    write_drive_map(dir, "80=loop.lnk\n");
    const run_result run = run_ospick(dir, {"2/ims=win.img"}, {.snapshot_at_restart = loop.path()});
    EXPECT_EQ(run.out, "\n");
    EXPECT_EQ(run.status, STANDIN_STATUS);
    const bytes expected = disk_sample.with(selector(2) + text_at(72, "win", 1));
    expect_same_bytes(run.image_at_restart, expected, disk_sample.entry);
    expect_same_bytes(loop.read_all(expected.size()), expected, disk_sample.entry);
}

// Returns what the command printed on standard output, or an empty string if it could not be
// started. The exit status is dropped, so callers must check the text itself.
std::string command_output(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
            output.append(chunk, got);
        }
        ::pclose(pipe);
    }
    return output;
}

TEST(select_restart, a_real_partition_table_in_sector_0_is_kept) {
    OSPICK_REQUIRE_ROOT();
    OSPICK_REQUIRE_PROGRAM("sfdisk");
    temp_dir dir;
    const std::string image = dir / "disk.img";
    write_file(image, bytes(std::size_t{8} * 1024 * 1024, 0));
    // The first partition ends at sector 10240, where the second begins, and both lie beyond the
    // 63 sectors the tool may write.
    ASSERT_EQ(
        std::system(("printf 'label: dos\\nlabel-id: 0x1234abcd\\nstart=2048, size=8192, type=83, bootable\\n"
                     "start=10240, type=7\\n' | sfdisk --quiet " +
                     image + " >/dev/null")
                        .c_str()),
        0);
    // The boot manager's data lies in the sectors after the table.
    bytes content = read_file(image);
    const sample disk_sample;
    // Only sectors 1 to 62 are copied, so the table made by sfdisk stays in sector 0.
    std::copy(disk_sample.image.begin() + 512, disk_sample.image.begin() + std::ptrdiff_t{63} * 512,
              content.begin() + 512);
    write_file(image, content);
    const std::string table_before = command_output("sfdisk --dump " + image);
    // Two failed dumps would both be empty and compare equal, so the first must show a real
    // partition.
    ASSERT_NE(table_before.find("type=83"), std::string::npos);
    write_drive_map(dir, "80=disk.img\n");

    const run_result run = run_ospick(dir, {"Windows/ims=backup.img"});
    EXPECT_EQ(run.status, STANDIN_STATUS);
    // Sector 0 is part of the write-back, so the table is rewritten and has to come out the same.
    EXPECT_EQ(command_output("sfdisk --dump " + image), table_before);
    // The expected bytes start from this image, because the sample's own image has no partition
    // table.
    bytes expected = content;
    for (const auto& [offset, value] :
         text_at(46, "Windows", 18) + selector(0xFF) + text_at(72, "backup", 1)) {
        expected[disk_sample.entry + offset] = value;
    }
    expect_same_bytes(read_file(image), expected, disk_sample.entry);
}

}  // namespace
}  // namespace ospick::e2e
