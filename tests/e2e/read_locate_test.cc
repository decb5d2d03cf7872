// The tool from its start to the located entry: standard descriptors, the
// empty line, the drive map, the device, the read and the walk, with each
// failure's message and status, and the disk left as it was.
#include <filesystem>
#include <functional>

#include "e2e/harness.h"
#include "support/test_chain.h"

namespace ospick::e2e {
namespace {

using testing::build_chain;
using testing::chain_layout;
using testing::put_text;

// The image starts with the chain built from the layout and is brought to IMAGE_SIZE with 0x5A
// bytes. The space behind the chain is therefore not zero, and a stray write there, even one of
// zeros, shows when the disk is compared.
bytes image_of(const chain_layout& layout = {}) {
    bytes image = build_chain(layout).data;
    image.resize(IMAGE_SIZE, 0x5A);
    return image;
}

TEST(read_locate, no_argument_shows_the_usage_and_opens_nothing) {
    OSPICK_REQUIRE_ROOT();
    disk_dir disk(image_of());
    const run_result run = run_ospick(disk.dir, {});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "\n" + usage_text());
    EXPECT_EQ(run.err, "");
    // The streamed text is evaluated on failure alone, so begin() is not dereferenced while the
    // set is empty.
    EXPECT_TRUE(run.opened.empty()) << "opened " << *run.opened.begin();
    EXPECT_FALSE(run.restarted);
    EXPECT_EQ(disk.on_disk(), disk.image);
}

// One way to keep the device from being opened: set_up gets a complete disk_dir, with map and
// image in place, and spoils it before the run.
struct open_case {
    const char* name;
    std::function<void(disk_dir&)> set_up;
};

// Every case must end with the same message and status. Where the key lies too far in, 117 fill
// bytes put "80=" at offsets 117 to 119, so the first 119 bytes end with "80" and the equals sign
// is cut off.
const open_case OPEN_CASES[] = {
    {"no drvmap.inf", [](disk_dir& d) { std::filesystem::remove(d.dir / "drvmap.inf"); }},
    {"empty drvmap.inf", [](disk_dir& d) { write_drive_map(d.dir, ""); }},
    {"no key for drive 0x80", [](disk_dir& d) { write_drive_map(d.dir, "81=disk.img\n8A=disk.img\n"); }},
    {"a short path takes the line end with it",
     [](disk_dir& d) {
         // With the file renamed to disk, a path that stopped at the line end would open it and
         // the case would fail. The expected error shows that the newline becomes part of the
         // name.
         std::filesystem::rename(d.dir / "disk.img", d.dir / "disk");
         write_drive_map(d.dir, "80=disk\n81=x\n");
     }},
    {"the key lies past the first 119 bytes",
     [](disk_dir& d) { write_drive_map(d.dir, std::string(117, '#') + "80=disk.img\n"); }},
    {"the device is a directory",
     [](disk_dir& d) {
         std::filesystem::remove(d.dir / "disk.img");
         std::filesystem::create_directory(d.dir / "disk.img");
     }},
    {"no such device", [](disk_dir& d) { std::filesystem::remove(d.dir / "disk.img"); }},
};

TEST(read_locate, unable_to_open_the_device) {
    OSPICK_REQUIRE_ROOT();
    for (const open_case& test : OPEN_CASES) {
        SCOPED_TRACE(test.name);
        disk_dir disk(image_of());
        test.set_up(disk);
        const run_result run = run_ospick(disk.dir, {"3"});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "\nUnable to open device.\n");
        EXPECT_FALSE(run.restarted);
        EXPECT_TRUE(run.written.empty()) << "wrote " << *run.written.begin();
        // Some set-ups remove or rename the image or put a directory in its place, which leaves no
        // file under this name to compare.
        if (std::filesystem::is_regular_file(disk.dir / "disk.img")) {
            EXPECT_EQ(disk.on_disk(), disk.image);
        }
    }
}

TEST(read_locate, the_drive_map_is_read_to_byte_119_only) {
    OSPICK_REQUIRE_ROOT();
    // The key ends at byte 116, so the path is the three bytes up to 119.
    disk_dir disk(image_of({.mdt_records = {{0x20, 41}}}));
    std::filesystem::rename(disk.dir / "disk.img", disk.dir / "dis");
    write_drive_map(disk.dir, std::string(113, '#') + "80=disk.img\n");
    // Getting as far as the failed restart shows that the entry was located through the shortened
    // path. The record's 41 is one above the 40 that BROKEN_CHAINS expects to be refused as too
    // small.
    const run_result run = run_ospick(disk.dir, {"/Next"}, {.restart = restart_command::absent});
    EXPECT_EQ(run.out, "\nReboot failed!\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.opened.count("dis"), 1U);
}

TEST(read_locate, short_image_is_a_read_error) {
    OSPICK_REQUIRE_ROOT();
    bytes image = image_of();
    // 63 sectors are 32256 bytes, so the image keeps 32255 and the read comes up a single byte
    // short.
    image.resize(63 * 512 - 1);
    disk_dir disk(image);
    const run_result run = run_ospick(disk.dir, {"3"});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "\nHD Read Error\n");
    EXPECT_FALSE(run.restarted);
    EXPECT_EQ(disk.on_disk(), disk.image);
}

// The layout shapes the chain as it is built, damage then edits the finished bytes, and message is
// the expected text without the empty line that goes before it in the output.
struct chain_case {
    const char* name;
    chain_layout layout;
    std::function<void(bytes&)> damage;
    const char* message;
};

// For the cases where the layout alone, or the device, brings about the failure.
void intact([[maybe_unused]] bytes& image) {
}

// The offsets in the damage functions count from the start of the image and hold for the layout
// beside them: the header tag at 512, or at 1024 with header_sector 2, the MPT tag at 530, the
// MBFT tag at 540 and the MDT tag at 540 + 56 + 6 = 602. If build_chain places these elsewhere,
// the offsets must follow, or a case damages the wrong bytes.
const chain_case BROKEN_CHAINS[] = {
    {"no header", {}, [](bytes& b) { put_text(b, 512, "embr"); }, "EMBR not found!\n"},
    {"header tag cut by a zero",
     {.header_sector = 2},
     [](bytes& b) { b[1024 + 3] = 0; },
     "EMBR not found!\n"},
    {"no MPT",
     {},
     [](bytes& b) {
         put_text(b, 530, "MP");
         b[532] = 0;
     },
     "MPT not Found!\n"},
    {"no MBFT", {.mpt_records = 0}, [](bytes& b) { put_text(b, 540, "MBFX"); }, "MBFT not Found!\n"},
    {"no MDT", {.mbft_tails = {}}, [](bytes& b) { put_text(b, 540 + 56 + 6, "MTD"); }, "MDT not Found!\n"},
    {"MBFT records run past the data",
     {.mpt_records = 255, .mbft_tails = std::vector<std::uint8_t>(255, 255)},
     intact,
     "MDT not Found!\n"},
    {"no MDT record", {.mdt_count = 0}, intact, "EMBRL entry not Found!\n"},
    {"no flagged record", {.mdt_records = {{0xDF, 60}, {0x00, 60}}}, intact, "EMBRL entry not Found!\n"},
    {"MDT records run past the data",
     {.mdt_records = std::vector<testing::mdt_record_layout>(120, {0x00, 255})},
     intact,
     "EMBRL entry not Found!\n"},
    {"parm string too small", {.mdt_records = {{0x20, 40}}}, intact, "EMBRL parm string is too small!\n"},
};

TEST(read_locate, each_broken_chain_has_its_message_and_leaves_the_disk) {
    OSPICK_REQUIRE_ROOT();
    for (const chain_case& test : BROKEN_CHAINS) {
        SCOPED_TRACE(test.name);
        bytes image = image_of(test.layout);
        test.damage(image);
        disk_dir disk(image);
        const run_result run = run_ospick(disk.dir, {"3"});
        EXPECT_EQ(run.status, 4);
        EXPECT_EQ(run.out, std::string("\n") + test.message);
        EXPECT_FALSE(run.restarted);
        // Comparing the bytes alone would miss a write that puts back what was there, so the
        // record of written files is checked as well.
        EXPECT_EQ(run.written.count("disk.img"), 0U);
        EXPECT_EQ(disk.on_disk(), disk.image);
    }
}

TEST(read_locate, closed_standard_descriptors_never_reach_the_disk) {
    OSPICK_REQUIRE_ROOT();
    // With 0 open and 1 closed, a device handed descriptor 1 would take the
    // empty line and the message, written where the read left off.
    bytes broken = image_of();
    // The spoiled tag gives the tool a message to print, and that output is what could land on the
    // disk.
    put_text(broken, 512, "EMBx");
    const run_options closings[] = {{.close_standard_descriptors = true}, {.close_output_descriptors = true}};
    for (const run_options& closing : closings) {
        SCOPED_TRACE(closing.close_standard_descriptors ? "0, 1 and 2 closed" : "1 and 2 closed");
        disk_dir disk(broken);
        const run_result run = run_ospick(disk.dir, {"3"}, closing);
        EXPECT_EQ(run.status, 4);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(disk.on_disk(), broken);
        EXPECT_EQ(run.written.count("disk.img"), 0U);
    }
}

TEST(read_locate, without_dev_null_for_a_closed_descriptor_it_stops_at_once) {
    OSPICK_REQUIRE_ROOT();
    disk_dir disk(image_of());
    const run_result run =
        run_ospick(disk.dir, {"3"}, {.close_standard_descriptors = true, .hide_dev_null = true});
    EXPECT_EQ(run.status, 2);
    // An empty set means that the stop comes even before the drive map is opened.
    EXPECT_TRUE(run.opened.empty()) << "opened " << *run.opened.begin();
    EXPECT_FALSE(run.restarted);
    EXPECT_EQ(disk.on_disk(), disk.image);
}

// Writes the file before handing back its name, so that loop_dir can attach it from within its
// initialiser list.
std::string backing_file(const temp_dir& dir, const bytes& image) {
    write_file(dir / "disk.bin", image);
    return dir / "disk.bin";
}

// An image on a loop device, reached through an 8-character symlink.
struct loop_dir {
    // The order of the members matters: loop is initialised from dir and image, and is destroyed
    // before the directory that holds its backing file.
    temp_dir dir;
    bytes image;
    loop_device loop;
    loop_dir(bytes content, bool read_only)
        : image(std::move(content)), loop(backing_file(dir, image), read_only) {
        std::filesystem::create_symlink(loop.path(), dir / "loop.lnk");
        write_drive_map(dir, "80=loop.lnk\n");
    }
    void expect_unchanged() const {
        // The device and its backing file are read separately, so a change that shows on either
        // side fails the test.
        EXPECT_EQ(loop.read_all(image.size()), image);
        EXPECT_EQ(read_file(dir / "disk.bin"), image);
    }
};

TEST(read_locate, block_devices) {
    OSPICK_REQUIRE_ROOT();
    struct device_case {
        const char* name;
        std::size_t size;
        bool read_only;
        std::function<void(bytes&)> damage;
        int status;
        const char* message;
    };
    const device_case cases[] = {
        {"shorter than the 63 sectors read", std::size_t{16} * 1024, false, intact, 3, "\nHD Read Error\n"},
        // This kernel opens a read-only loop device for writing all the same,
        // and refuses the write itself.
        {"read-only", IMAGE_SIZE, true, intact, 5, "\nHD Write Error\n"},
        {"broken chain", IMAGE_SIZE, false, [](bytes& b) { b[515] = 0; }, 4, "\nEMBR not found!\n"},
    };
    for (const device_case& test : cases) {
        SCOPED_TRACE(test.name);
        bytes image = image_of();
        // Cuts the first case to 16384 bytes, less than the 32256 that the tool reads. The damage
        // comes afterwards, so its offsets must lie within size.
        image.resize(test.size);
        test.damage(image);
        loop_dir device(image, test.read_only);
        const run_result run = run_ospick(device.dir, {"3"});
        EXPECT_EQ(run.status, test.status);
        EXPECT_EQ(run.out, test.message);
        EXPECT_FALSE(run.restarted);
        device.expect_unchanged();
    }
}

}  // namespace
}  // namespace ospick::e2e
