// ospick-inspect's report as text, on the data areas written out by hand:
// the table with their offsets, every field as it is shown, each refusal with
// the tool's own message and status, dry runs checked against what the real
// tool does to a copy of the same disk, nothing ever opened for writing, and
// a read-only loop device.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "e2e/harness.h"

namespace ospick::e2e {
namespace {

using testing::golden_bytes;
using testing::golden_sector_1;
using testing::golden_sector_2;

// Takes the letters without a closing zero byte, so a patch made from it leaves the bytes behind
// it in the image as they were. A zero inside is kept if the string was built with its length.
bytes text(const std::string& letters) {
    return {letters.begin(), letters.end()};
}

// The inspector on `image`, given as the device "disk.img"; the image must
// come out of it as it went in.
inspect_result inspect_image(const bytes& image, const std::vector<std::string>& arguments = {}) {
    // The image lives in a directory of its own for one run, so the tool can later get an
    // untouched copy of the same bytes.
    temp_dir dir;
    write_file(dir / "disk.img", image);
    std::vector<std::string> all = {"disk.img"};
    // The device comes first. Arguments that begin with "--" then ask for a dry run on it.
    all.insert(all.end(), arguments.begin(), arguments.end());
    inspect_result run = run_inspect(dir, all);
    EXPECT_EQ(read_file(dir / "disk.img"), image) << "the inspector changed the image";
    return run;
}

TEST(inspect_report, the_table_of_each_area) {
    // The patches fill the three fields of the entry: 25 description bytes from 800 to 824, the
    // selector at 825, and 9 name bytes from 826 to 834. The 20 zeros finish the description after
    // "Linux". The "zz" behind the zero byte must not appear in the report.
    bytes image = golden_disk(
        golden_sector_1(),
        {{800, text("Linux")}, {805, bytes(20, 0)}, {825, {3}}, {826, text(std::string("rescue\0zz", 9))}});
    inspect_result run = inspect_image(image);
    EXPECT_EQ(run.status, 0);
    // The whole text is compared here, which also fixes the order of the rows and the label column
    // of 18 characters; other tests look at single rows.
    EXPECT_EQ(run.out,
              "device            \"disk.img\"\n"
              "EMBR header       sector 1 (byte offset 512)\n"
              "header sectors    2, write-back 2 sectors (bytes 0 to 1023)\n"
              "MPT               byte offset 530, 2 records\n"
              "MBFT              byte offset 596, 2 records\n"
              "MDT               byte offset 665, 4 records\n"
              "EMBRL entry       byte offset 754, parm length 60\n"
              "selection         entry number 3 (selector byte 0x03), at byte offset 825\n"
              "description       \"Linux\"\n"
              "ims name          \"rescue\"\n");

    // The second area has its header in sector 2 and a count of 0, which stands for 63 sectors: 63
    // * 512 - 1 = 32255 is the last byte. Its description fills all 25 bytes, so the report has to
    // stop at the field's end without a zero byte.
    run = inspect_image(golden_disk(golden_sector_2()));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "device            \"disk.img\"\n"
              "EMBR header       sector 2 (byte offset 1024)\n"
              "header sectors    0, write-back 63 sectors (bytes 0 to 32255)\n"
              "MPT               byte offset 1042, 1 records\n"
              "MBFT              byte offset 1080, 3 records\n"
              "MDT               byte offset 1183, 3 records\n"
              "EMBRL entry       byte offset 1324, parm length 50\n"
              "selection         next entry (selector byte 0xfe), at byte offset 1395\n"
              "description       \"ABCDEFGHIJKLMNOPQRSTUVWXY\" (all 25 bytes, no zero byte)\n"
              "ims name          \"rescue\"\n");
}

TEST(inspect_report, each_field_as_shown) {
    // Selector values 0xfe and 0xff have meanings of their own, so 0xfd, or 253, is the highest
    // value shown as an entry number. In the names, a quote and a backslash are escaped, 0x01 and
    // 0xff are shown in hex, and a zero byte ends the text: the 'x' after it is dropped, and a
    // leading zero gives "".
    const struct {
        const char* label;
        golden_bytes bytes;
        const char* shown;
    } cases[] = {
        {"selection", {825, {0xFE}}, "next entry (selector byte 0xfe), at byte offset 825"},
        {"selection", {825, {0xFF}}, "by description (selector byte 0xff), at byte offset 825"},
        {"selection", {825, {0x00}}, "selector byte 0x00, a value ospick never writes, at byte offset 825"},
        {"selection", {825, {0xFD}}, "entry number 253 (selector byte 0xfd), at byte offset 825"},
        {"description",
         {800, text("ABCDEFGHIJKLMNOPQRSTUVWXY")},
         "\"ABCDEFGHIJKLMNOPQRSTUVWXY\" (all 25 bytes, no zero byte)"},
        {"description", {800, {'a', '"', 'b', '\\', 0x01, 0xFF, 0x00, 'x'}}, "\"a\\\"b\\\\\\x01\\xff\""},
        {"description", {800, {0x00}}, "\"\""},
        {"ims name", {826, text("abcdefghi")}, "\"abcdefghi\" (all 9 bytes, no zero byte)"},
        {"ims name", {826, {0x00, 'a', 'b', 'c'}}, "\"\""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.shown);
        // Each case patches one field of an otherwise sound disk, and only that field's row is
        // compared.
        const inspect_result run = inspect_image(golden_disk(golden_sector_1(), {test.bytes}));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(row(run.out, test.label), test.shown);
    }
}

TEST(inspect_report, the_header_and_its_write_back_count) {
    // Counts from 1 to 63 are used as they are; 0 and those above 63 give 63. The last byte is
    // count * 512 - 1, so 1 gives 511 and 2 gives 1023. The report shows the stored count beside
    // the one used.
    const struct {
        const testing::golden_area& area;
        std::uint8_t count;
        const char* header;
        const char* sectors;
    } cases[] = {
        {golden_sector_2(), 1, "sector 2 (byte offset 1024)", "1, write-back 1 sector (bytes 0 to 511)"},
        {golden_sector_1(), 0, "sector 1 (byte offset 512)", "0, write-back 63 sectors (bytes 0 to 32255)"},
        {golden_sector_1(), 63, "sector 1 (byte offset 512)", "63, write-back 63 sectors (bytes 0 to 32255)"},
        {golden_sector_2(), 64, "sector 2 (byte offset 1024)",
         "64, write-back 63 sectors (bytes 0 to 32255)"},
        {golden_sector_1(), 255, "sector 1 (byte offset 512)",
         "255, write-back 63 sectors (bytes 0 to 32255)"},
        {golden_sector_2(), 2, "sector 2 (byte offset 1024)", "2, write-back 2 sectors (bytes 0 to 1023)"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.sectors);
        // The place of the count byte comes from the area itself: 517 in the first, 1029 in the
        // second.
        const inspect_result run =
            inspect_image(golden_disk(test.area, {{test.area.walk.header_sector_count_byte, {test.count}}}));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(row(run.out, "EMBR header"), test.header);
        EXPECT_EQ(row(run.out, "header sectors"), test.sectors);
    }
}

// A field is shown only where the parm string reaches: the selector needs
// 40 bytes of it, the description field 39, the ims name field 49.
TEST(inspect_report, fields_past_the_parm_string_are_not_shown) {
    // The parm string starts at 754 + 32 = 786. The description ends at its byte 38, the selector
    // is byte 39, and the name ends at byte 48. So 49 shows all three fields, 45 loses the name,
    // 39 keeps the description alone, and 38 shows none.
    const struct {
        std::uint8_t parm_length;
        const char* selection;
        const char* description;
        const char* ims_name;
    } cases[] = {
        {49, "entry number 1", "\"Windows\"", "\"old\""},
        {45, "entry number 1", "\"Windows\"", "not in the parm string (parm length 45)"},
        {39, "not in the parm string (parm length 39)", "\"Windows\"",
         "not in the parm string (parm length 39)"},
        {38, "not in the parm string (parm length 38)", "not in the parm string (parm length 38)",
         "not in the parm string (parm length 38)"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(int{test.parm_length});
        // Byte 784 is the entry's parm length. Only this byte changes; the fields keep their
        // contents on the disk, so a missing one is missing because of the length.
        const inspect_result run = inspect_image(golden_disk(golden_sector_1(), {{784, {test.parm_length}}}));
        EXPECT_EQ(run.status, 0);
        // The selection row goes on with the selector byte and its offset, so only its start is
        // compared. The other two rows are compared whole.
        EXPECT_EQ(row(run.out, "selection").rfind(test.selection, 0), 0U) << row(run.out, "selection");
        EXPECT_EQ(row(run.out, "description"), test.description);
        EXPECT_EQ(row(run.out, "ims name"), test.ims_name);
    }
}

TEST(inspect_report, the_default_device_is_read_by_ospicks_own_rules) {
    // The first "80=" anywhere counts, inside "x80=" too.
    temp_dir dir;
    write_file(dir / "disk.img", golden_disk(golden_sector_1()));
    write_file(dir / "other.im", golden_disk(golden_sector_2()));
    // The first "80=" is found at the second byte of the file, and the 8 bytes after it are
    // "other.im". The proper-looking second line is never used.
    write_drive_map(dir, "x80=other.im\n80=disk.img\n");
    const inspect_result run = run_inspect(dir, {});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(row(run.out, "device"), "\"other.im\" (drive 0x80 in drvmap.inf)");
    // The two images have their headers in different sectors, so this row shows which one was
    // really read, not just which name was printed.
    EXPECT_EQ(row(run.out, "EMBR header"), "sector 2 (byte offset 1024)");
}

// The inspector ends as the real tool ends, with the same message and
// status, and neither changes the disk.
TEST(inspect_report, a_refusal_is_the_tools_own) {
    OSPICK_REQUIRE_ROOT();
    // Each row damages one step of the search. For the EMBRL entry both its own first byte and
    // that of the next entry are changed, the next one being at 754 + 32 + 60 = 846. The last two
    // rows stand on either side of the size limit: 63 sectors are 63 * 512 = 32256 bytes, and one
    // byte less is a read error.
    const struct {
        const char* name;
        std::vector<golden_bytes> damage;
        std::size_t size;
        const char* message;  // nullptr: none, the entry is found
        int status;
    } cases[] = {
        {"header", {{512, text("EMBr")}}, IMAGE_SIZE, "EMBR not found!", 4},
        {"MPT", {{530, text("MPX")}}, IMAGE_SIZE, "MPT not Found!", 4},
        {"MBFT", {{599, {0}}}, IMAGE_SIZE, "MBFT not Found!", 4},
        {"MDT", {{665, text("mdt")}}, IMAGE_SIZE, "MDT not Found!", 4},
        {"EMBRL flag", {{754, {0xDF}}, {846, {0x00}}}, IMAGE_SIZE, "EMBRL entry not Found!", 4},
        {"short by a byte", {}, 32255, "HD Read Error", 3},
        {"exactly the 63 sectors", {}, 32256, nullptr, 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        bytes image = golden_disk(golden_sector_1(), test.damage);
        // Cut after the patches are in, so the two short images are otherwise the sound disk.
        image.resize(test.size);
        const inspect_result run = inspect_image(image);
        EXPECT_EQ(run.status, test.status);
        // With the entry found there is no refusal to compare, and the tool would store the
        // selection and restart.
        if (test.message == nullptr) {
            continue;
        }
        const std::vector<std::string> lines = lines_of(run.out);
        // Fatal, because the next line indexes the second row: the first names the device, the
        // message follows it.
        ASSERT_GE(lines.size(), 2U) << run.out;
        EXPECT_EQ(lines[1], test.message);
        EXPECT_EQ(row(run.out, "exit status"), std::to_string(test.status) + " (as ospick's)");

        // The tool opens the disk for writing, so it gets its own copy of the image.
        disk_dir disk(image);
        const run_result tool = run_ospick(disk.dir, {"3"});
        EXPECT_EQ(tool.out, "\n" + std::string(test.message) + "\n");
        EXPECT_EQ(tool.status, run.status);
        // A refused run must leave every byte as it was, including the damaged ones.
        EXPECT_EQ(disk.on_disk(), image);
    }
}

TEST(inspect_report, a_device_that_does_not_open) {
    OSPICK_REQUIRE_ROOT();
    temp_dir dir;
    // The two names fail at different points: the missing file at the first open, the directory
    // when it is opened for writing.
    std::filesystem::create_directory(dir / "a-directory");
    for (const char* device : {"no-such.img", "a-directory"}) {
        SCOPED_TRACE(device);
        const inspect_result run = run_inspect(dir, {device});
        EXPECT_EQ(run.status, 2);
        const std::vector<std::string> lines = lines_of(run.out);
        // Ends the test before lines[2] is read from a report that is too short.
        ASSERT_GE(lines.size(), 3U) << run.out;
        EXPECT_EQ(lines[2], "Unable to open device.");  // after the device and the reason
    }
    // No drvmap.inf, and one without a key for drive 0x80.
    inspect_result run = run_inspect(dir, {});
    EXPECT_EQ(run.status, 2);
    // The line ends on both sides make this a search for a whole line, wherever the rows about the
    // map have put it.
    EXPECT_NE(run.out.find("\nUnable to open device.\n"), std::string::npos) << run.out;
    write_drive_map(dir, "81=disk.img\n");
    EXPECT_EQ(run_inspect(dir, {"--", "3"}).status, 2);

    // A short path takes the line end with it: it names no file, and is
    // shown escaped. The tool refuses the same map the same way.
    write_drive_map(dir, "80=dsk\nab");
    // Six bytes follow "80=" and then the file ends, so the path is "dsk", the line end and "ab".
    // No ninth byte is needed to go wrong: whatever follows the key belongs to the name.
    run = run_inspect(dir, {});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(row(run.out, "device"), "\"dsk\\x0aab\" (drive 0x80 in drvmap.inf)");
    const run_result tool = run_ospick(dir, {"3"});
    EXPECT_EQ(tool.out, "\nUnable to open device.\n");
    EXPECT_EQ(tool.status, 2);
}

// The entry's bytes as the dump shows them in `view`, "before" or "after";
// a row shown once belongs to both.
bytes dump_view(const std::string& out, const std::string& view) {
    bytes shown;
    bool in_dump = false;
    for (const std::string& line : lines_of(out)) {
        // Rows above this heading can have any shape, so nothing is read as bytes until it has
        // been seen.
        if (line.rfind("entry bytes", 0) == 0) {
            in_dump = true;
            continue;
        }
        // "  LABEL   +OFFS xx xx ...  |text|"
        if (!in_dump || line.size() < 16 || line.compare(0, 2, "  ") != 0 || line[10] != '+') {
            // Passes over the rows of marks and all other text. A dump row has two spaces, 7 label
            // columns, a space and then '+' in column 10; the length is tested first, so that
            // column exists.
            continue;
        }
        std::string label = line.substr(2, 7);
        // For a blank label the search finds nothing and returns npos; adding 1 wraps it to 0, and
        // the erase empties the string.
        label.erase(label.find_last_not_of(' ') + 1);
        if (!label.empty() && label != view) {
            continue;
        }
        // The bytes start at column 15, after "+" and 4 digits. Reading stops at the "  |" before
        // the text column, where letters such as "ab" could pass for hex.
        std::istringstream pairs(line.substr(15, line.find("  |", 15) - 15));
        for (std::string pair; pairs >> pair;) {
            // Each pair is one byte in hex: "fe" becomes 254.
            shown.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
        }
    }
    return shown;
}

// The marks under the changed bytes of the dump.
std::size_t marks_in(const std::string& out) {
    std::size_t marks = 0;
    for (const std::string& line : lines_of(out)) {
        if (line.find_first_not_of(" ^") != std::string::npos) {
            continue;
        }
        // Moves on by 2 after each find, so carets that touch are not counted twice: "^^^^" is two
        // marks, not three.
        for (std::size_t at = line.find("^^"); at != std::string::npos; at = line.find("^^", at + 2)) {
            ++marks;
        }
    }
    return marks;
}

// A disk and a command line, given to both programs. `changes` patches the area before either
// runs, and the expected result is not stored here: it is what the tool does.
struct dry_case {
    const testing::golden_area& area;
    std::vector<golden_bytes> changes;
    std::vector<std::string> arguments;
};

// Parm length at 784 and header sector count at 517 in the first area; the
// header sector count at 1029 in the second.
const dry_case DRY_CASES[] = {
    {golden_sector_1(), {}, {"3"}},
    {golden_sector_1(), {}, {"3/ims=x.img"}},
    {golden_sector_1(), {}, {"3", "/ims=x"}},
    {golden_sector_1(), {}, {"/Next"}},
    {golden_sector_1(), {}, {"/nextboot/ims=rescue.img"}},
    {golden_sector_1(), {}, {"Linux/ims=rescue.img"}},
    {golden_sector_1(), {}, {"My", "Linux", "Box"}},
    {golden_sector_1(), {}, {"-2"}},
    {golden_sector_1(), {}, {"0"}},
    {golden_sector_1(), {}, {"300"}},
    {golden_sector_1(), {}, {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"}},
    {golden_sector_1(), {}, {"Linux", "/ims=abcdefghij"}},
    {golden_sector_1(), {}, {"A/IMS=x/ims=y"}},
    {golden_sector_1(), {{784, {41}}}, {"3"}},
    {golden_sector_1(), {{784, {41}}}, {"Windows"}},
    {golden_sector_1(), {{784, {40}}}, {"3"}},
    {golden_sector_1(), {{784, {45}}}, {"3/ims=x"}},
    {golden_sector_1(), {{784, {49}}}, {"/Next/ims=a"}},
    {golden_sector_1(), {{784, {50}}}, {"Linux/ims=abcd"}},
    {golden_sector_1(), {{784, {200}}}, {"2/ims=abcdefgh"}},
    {golden_sector_1(), {{517, {1}}}, {"3"}},
    {golden_sector_1(), {}, {"3/ims=abcdefgh"}},
    {golden_sector_2(), {}, {"7"}},
    {golden_sector_2(), {{1029, {2}}}, {"7"}},
    {golden_sector_1(), {{665, text("mdt")}}, {"3"}},
};

TEST(inspect_report, a_dry_run_shows_what_the_tool_does) {
    OSPICK_REQUIRE_ROOT();
    for (const dry_case& test : DRY_CASES) {
        // Names the case in a failure by its area and arguments, since the table has no names.
        std::string what = test.area.name + ":";
        for (const std::string& argument : test.arguments) {
            what += " " + argument;
        }
        SCOPED_TRACE(what);
        const bytes before = golden_disk(test.area, test.changes);
        // Without "--" in front, an argument such as "-2" would be read as one of the inspector's
        // own.
        std::vector<std::string> arguments = {"--"};
        arguments.insert(arguments.end(), test.arguments.begin(), test.arguments.end());
        // The inspector works on its own copy, and inspect_image has already checked that it left
        // that copy alone.
        const inspect_result run = inspect_image(before, arguments);
        disk_dir disk(before);
        const run_result tool = run_ospick(disk.dir, test.arguments);
        // Read after the tool has ended; this is what the dump's prediction is measured against.
        const bytes after = disk.on_disk();

        // The inspector's status picks the branch, and each branch then holds the tool to it, so a
        // wrong prediction fails in either one.
        if (run.status != 0) {
            // A refusal: the same status and message as the tool, and the
            // tool left the disk alone.
            const std::string message = lines_of(tool.out).at(1);
            EXPECT_EQ(tool.status, run.status);
            const std::vector<std::string> lines = lines_of(run.out);
            // A disk that is refused gives the message a line of its own, while a refusal in the
            // dry run can put it in the "outcome" row. Either place will do.
            EXPECT_TRUE(std::find(lines.begin(), lines.end(), message) != lines.end() ||
                        row(run.out, "outcome") == message)
                << "the inspector does not show '" << message << "':\n"
                << run.out;
            EXPECT_EQ(after, before);
            continue;
        }

        // Stored: the tool reached the restart command, and its bytes are
        // the dump's "after" view, all of them inside the entry.
        EXPECT_EQ(tool.status, STANDIN_STATUS);
        EXPECT_EQ(tool.restart_arguments, RESTART_CALL);
        const std::string outcome = row(run.out, "outcome");
        // The start and the end of the row are compared; the sector count between them is tested
        // with the header's count.
        EXPECT_EQ(outcome.rfind("stored: ospick would write sectors 0 to ", 0), 0U) << outcome;
        EXPECT_TRUE(outcome.ends_with(" back, then run /sbin/shutdown -r now")) << outcome;
        EXPECT_EQ(row(run.out, "exit status"),
                  "that of the restart command; 0 after \"Reboot failed!\" if it cannot start");
        const std::size_t entry = test.area.walk.entry;
        // Taken from the disk and not from a constant, because several cases patch it, with values
        // from 40 to 200.
        const std::size_t parm_length = before[test.area.walk.parm_length_byte];
        EXPECT_EQ(row(run.out, "EMBRL entry"),
                  "byte offset " + std::to_string(entry) + ", parm length " + std::to_string(parm_length));
        // An entry is 32 fixed bytes and then the parm string. With a parm length of 60 the first
        // area's entry covers bytes 754 to 845.
        const auto entry_bytes = [&](const bytes& image) {
            return bytes(image.begin() + static_cast<std::ptrdiff_t>(entry),
                         image.begin() + static_cast<std::ptrdiff_t>(entry + 32 + parm_length));
        };
        // The "before" view must be the disk as it is now, or a match of the "after" view would
        // prove little.
        EXPECT_EQ(dump_view(run.out, "before"), entry_bytes(before));
        EXPECT_EQ(dump_view(run.out, "after"), entry_bytes(after)) << run.out;
        // The whole image is compared, so a byte changed outside the entry fails by its number,
        // though the dump could never show it.
        std::size_t changed = 0;
        for (std::size_t i = 0; i < before.size(); ++i) {
            if (before[i] != after[i]) {
                ++changed;
                EXPECT_TRUE(i >= entry && i < entry + 32 + parm_length) << "the tool changed byte " << i;
            }
        }
        const std::size_t marks = marks_in(run.out);
        // Together with the check above, this ties each mark to a byte that the tool really
        // changed.
        EXPECT_EQ(changed, marks);
        // Guards the table: a case that stores what is already there would pass the comparisons
        // without testing them.
        EXPECT_GT(marks, 0U) << "a stored selection that changes nothing";
        EXPECT_EQ(row(run.out, "changes"),
                  std::to_string(marks) + (marks == 1 ? " byte" : " bytes") + ", in the entry");
    }
}

TEST(inspect_report, a_dry_run_without_arguments_shows_the_usage) {
    OSPICK_REQUIRE_ROOT();
    const bytes image = golden_disk(golden_sector_1());
    // "--" with nothing behind it asks for a dry run without arguments, which is not the same as
    // asking for none.
    const inspect_result run = inspect_image(image, {"--"});
    EXPECT_EQ(run.status, 1);
    disk_dir disk(image);
    const run_result tool = run_ospick(disk.dir, {});
    EXPECT_EQ(tool.status, 1);
    // The text between the outcome row and the exit status row.
    const std::size_t from = run.out.find('\n', run.out.find("\noutcome ") + 1) + 1;
    // `from` is the start of the line after the "outcome" row. Adding 1 here keeps the line end
    // before "exit status" in the extract, as the tool's text ends with one too.
    const std::size_t to = run.out.find("\nexit status ", from) + 1;
    // The tool prints an empty line first; substr(1) takes that off.
    EXPECT_EQ(run.out.substr(from, to - from), tool.out.substr(1));
}

// strace sees every open and write: nothing opened for writing, nothing
// written but standard output, no file changed.
TEST(inspect_report, nothing_is_opened_for_writing) {
    OSPICK_REQUIRE_PROGRAM("strace");
    temp_dir dir;
    const bytes image = golden_disk(golden_sector_1());
    write_file(dir / "disk.img", image);
    write_drive_map(dir, "80=disk.img\n");
    // strace starts the file anew in each run, so the loop reads the calls of one run at a time.
    const std::string trace = dir / "record.trace";
    // Every call that opens, writes, truncates, renames, removes or makes a file.
    const std::string calls =
        "trace=open,openat,openat2,creat,truncate,ftruncate,write,writev,pwrite64,pwritev,pwritev2,rename,"
        "renameat,renameat2,unlink,unlinkat,mknod,mknodat";
    // -f follows child processes and puts the process id before each call; -qq keeps strace's own
    // notes on attaching and exiting out of the record.
    const std::vector<std::string> strace = {"strace", "-f", "-qq", "-o", trace, "-e", calls};
    // With and without a named device, with and without a dry run. All of them lead to disk.img,
    // so each trace has to show it being opened.
    const std::vector<std::vector<std::string>> runs = {{"disk.img"},
                                                        {"disk.img", "--", "3/ims=x.img"},
                                                        {"--", "Linux"},
                                                        {"disk.img", "--", "3", "/ims=abc"},
                                                        {}};
    for (const std::vector<std::string>& arguments : runs) {
        std::string what = "ospick-inspect";
        for (const std::string& argument : arguments) {
            what += " " + argument;
        }
        SCOPED_TRACE(what);
        const inspect_result run = run_inspect(dir, arguments, strace);
        // An inspector that did not start would open nothing for writing either.
        EXPECT_FALSE(run.out.empty());
        bool read_the_data = false;
        for (std::string call : lines_of(text_of_file(trace))) {
            call.erase(0, call.find_first_not_of("0123456789 "));  // the process id
            // The name ends at the first bracket. A line without one stays whole and matches none
            // of the names below unless it contains one of the words.
            const std::string name = call.substr(0, call.find('('));
            if (name == "open" || name == "openat" || name == "openat2" || name == "creat") {
                // One such open in the trace is enough, hence the |=. Further flags after O_RDONLY
                // do not disturb the match.
                read_the_data |= call.find("\"disk.img\", O_RDONLY") != std::string::npos;
                // O_CREAT and O_TRUNC are looked for as well, because they can make or empty a
                // file even beside O_RDONLY.
                for (const char* flag : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC"}) {
                    EXPECT_EQ(call.find(flag), std::string::npos) << call;
                }
                // creat opens for writing by definition and shows no flag that the loop above
                // could find.
                EXPECT_NE(name, "creat") << call;
            } else if (name == "write" || name == "writev") {
                // The first argument is the descriptor, and 1 is standard output; a write to
                // standard error fails here too.
                EXPECT_EQ(call.rfind(name + "(1,", 0), 0U)
                    << "written elsewhere than to standard output: " << call;
            } else if (name.find("write") != std::string::npos || name.find("trunc") != std::string::npos ||
                       name.find("rename") != std::string::npos || name.find("unlink") != std::string::npos ||
                       name.find("mknod") != std::string::npos) {
                // Plain write and writev were dealt with above, so "write" here means the calls
                // that write at an offset, such as pwrite64. None of these has a permitted use.
                ADD_FAILURE() << "changed a file: " << call;
            }
        }
        // Without this an empty trace would pass every check in the loop.
        EXPECT_TRUE(read_the_data) << "no read-only open of the image in the trace (is strace working?)";
        EXPECT_EQ(read_file(dir / "disk.img"), image);
    }
}

// Asks the kernel for its read-only mark on the device. The answer is false as well when the open
// or the ioctl fails, so true means that the kernel really said so.
bool read_only_block_device(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int read_only = 0;
    const bool asked = fd >= 0 && ::ioctl(fd, BLKROGET, &read_only) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return asked && read_only == 1;
}

// On a loop device attached read-only the inspector works as on the image,
// and the tool fails without a restart.
TEST(inspect_report, on_a_read_only_loop_device) {
    OSPICK_REQUIRE_ROOT();
    temp_dir dir;
    const bytes image = golden_disk(golden_sector_1());
    write_file(dir / "image.bin", image);
    const loop_device loop(dir / "image.bin", true);
    // A precondition for the rest: on a writable loop device the tool would store its selection
    // and restart.
    ASSERT_TRUE(read_only_block_device(loop.path())) << loop.path() << " is not read-only";

    // The same bytes are read twice, once as a file and once through the device, so the two
    // reports may differ only in what concerns the device.
    const inspect_result on_image = run_inspect(dir, {"image.bin"});
    const inspect_result on_loop = run_inspect(dir, {loop.path()});
    EXPECT_EQ(on_loop.status, 0);
    // Drops the first row, which names the device and so has to differ.
    const auto after_device_row = [](const std::string& out) { return out.substr(out.find('\n') + 1); };
    // The loop device's report has one more row, "writable", directly under the device; all rows
    // after it must be the same.
    EXPECT_EQ(
        after_device_row(on_loop.out),
        "writable          no: the kernel holds the block device read-only; ospick's write would fail\n" +
            after_device_row(on_image.out));

    // The map takes exactly 8 bytes, which the link's name has.
    std::filesystem::create_symlink(loop.path(), dir / "loopdev1");
    write_drive_map(dir, "80=loopdev1\n");
    const inspect_result dry = run_inspect(dir, {"--", "3/ims=x.img"});
    EXPECT_EQ(row(dry.out, "device"), "\"loopdev1\" (drive 0x80 in drvmap.inf)");

    // Older kernels refuse to open a read-only block device for writing;
    // newer ones open it and refuse the write, which the dry run predicts
    // from the device being read-only. Either way: no restart, and the
    // image is as it was.
    const int probe = ::open(loop.path().c_str(), O_RDWR | O_CLOEXEC);
    // Only the sign of `probe` is used from here on. It is closed before the tool runs, so the
    // test holds no writable descriptor on the device.
    if (probe >= 0) {
        ::close(probe);
    }
    // Outside the branch on `probe`: the dry run expects a failed write on any kernel, while the
    // tool's own status depends on the kernel.
    EXPECT_EQ(dry.status, 5);
    const run_result tool = run_ospick(dir, {"3"});
    if (probe >= 0) {
        EXPECT_EQ(tool.out, "\nHD Write Error\n");
        EXPECT_EQ(tool.status, 5);
    } else {
        EXPECT_EQ(tool.out, "\nUnable to open device.\n");
        EXPECT_EQ(tool.status, 2);
    }
    EXPECT_FALSE(tool.restarted);
    EXPECT_EQ(read_file(dir / "image.bin"), image);
}

}  // namespace
}  // namespace ospick::e2e
