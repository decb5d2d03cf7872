// The tool's front door: options that ask it something never select and
// never touch the disk, --no-restart stores without restarting, and the
// arguments that are not options keep their meaning.
#include <filesystem>
#include <functional>

#include "e2e/harness.h"

namespace ospick::e2e {
namespace {

// The hand-written area with the header in sector 1: entry 1, "Windows" and
// the ims name "old" stored, the entry at 754, its description field at 800,
// the selector at 825 and the ims name field at 826.
const testing::golden_walk& AREA = testing::golden_sector_1().walk;
// These initialisers run from top to bottom within this file, so AREA must stay above the offsets,
// and the offsets above STORED_CASES, which uses them.
const std::size_t DESCRIPTION = AREA.description;
const std::size_t SELECTOR = AREA.selector;
const std::size_t IMS_NAME = AREA.ims_name;

// Every call builds a new image, so a test can damage or overwrite its disk without changing what
// the next case starts from.
bytes sample_image() {
    return golden_disk(testing::golden_sector_1());
}

const std::string HELP_TEXT =
    usage_text() +
    "Options:\n"
    "  -h, --help     show this help (also '/?' first) and exit; nothing is opened\n"
    "  -V, --version  show the version and exit; nothing is opened\n"
    "  --no-restart   store the selection, then exit instead of restarting\n"
    "Without --no-restart, a stored selection restarts the machine at once.\n"
    "Dry run: 'ospick-inspect -- ARGS' shows what 'ospick ARGS' would change.\n";
const std::string VERSION_TEXT = "ospick " OSPICK_VERSION "\n";
// usage_text() ends with an empty line, so here it closes the message, while in HELP_TEXT it
// separates the usage from the list of options.
const std::string UNKNOWN_TEXT = "Unknown option.\n" + usage_text();
const std::string STORED_TEXT = "Selection stored; it takes effect at the next boot.\n";

struct door_case {
    std::vector<std::string> arguments;
    std::string output;  // after the empty line
    int status;
};

// The rows fix an order of precedence. An unknown option wins over help, as in "--help --bogus";
// help wins over the version, as in "-V -h", whichever comes first. "--" counts as unknown rather
// than as the end of the options, and short options are not combined, so "-hV" is unknown too.
// "--no-restart" with nothing to select gives the usage and status 1.
const door_case DOOR_CASES[] = {
    {{"--help"}, HELP_TEXT, 0},
    {{"-h"}, HELP_TEXT, 0},
    {{"/?"}, HELP_TEXT, 0},
    {{"/?", "3"}, HELP_TEXT, 0},
    {{"Linux", "--help"}, HELP_TEXT, 0},
    {{"--no-restart", "-h", "3"}, HELP_TEXT, 0},
    {{"-V", "-h"}, HELP_TEXT, 0},
    {{"-V"}, VERSION_TEXT, 0},
    {{"--version"}, VERSION_TEXT, 0},
    {{"3", "--version", "--no-restart"}, VERSION_TEXT, 0},
    {{"--"}, UNKNOWN_TEXT, 1},
    {{"-x"}, UNKNOWN_TEXT, 1},
    {{"--", "2"}, UNKNOWN_TEXT, 1},
    {{"2", "--dry-run"}, UNKNOWN_TEXT, 1},
    {{"--help", "--bogus"}, UNKNOWN_TEXT, 1},
    {{"-hV"}, UNKNOWN_TEXT, 1},
    {{"--help=1"}, UNKNOWN_TEXT, 1},
    {{"/?", "-q"}, UNKNOWN_TEXT, 1},
    {{"--no-restart"}, usage_text(), 1},
};

TEST(front_door, options_that_ask_touch_nothing) {
    OSPICK_REQUIRE_ROOT();
    for (const door_case& test : DOOR_CASES) {
        std::string shown;
        for (const std::string& argument : test.arguments) {
            shown += "'" + argument + "' ";
        }
        SCOPED_TRACE(shown);
        disk_dir disk(sample_image());
        const run_result run = run_ospick(disk.dir, test.arguments);
        EXPECT_EQ(run.out, "\n" + test.output);
        EXPECT_EQ(run.status, test.status);
        EXPECT_EQ(run.err, "");
        EXPECT_FALSE(run.restarted);
        // The streamed part is evaluated only when the expectation fails, so begin() is
        // dereferenced only when the set has an element.
        EXPECT_TRUE(run.opened.empty()) << "opened " << *run.opened.begin();
        EXPECT_EQ(disk.on_disk(), disk.image);
    }
}

// The offsets in changed count from the start of the disk. sample::with takes the same type but
// adds the entry's offset, so the two kinds of list cannot be exchanged.
struct stored_case {
    std::vector<std::string> arguments;
    std::vector<std::string> plain;  // the same selection without the option
    testing::entry_bytes changed;    // disk offset -> byte after
};

// Disk offsets to the bytes expected there.
using testing::text_at;
using testing::operator+;

// A negative number is stored as its low byte: -1 gives 255 and -2 gives 254, the byte that /Next
// leaves as well. A description sets the selector to 255. The "Linux" rows cover the description
// field to its end: 5 characters and 20 more bytes reach from 800 up to the selector at 825, as do
// 6 and 19 for "My Box", whose words are joined by one space although the option stood between
// them.
const stored_case STORED_CASES[] = {
    {{"--no-restart", "3"}, {"3"}, {{SELECTOR, 3}, {IMS_NAME, 0}}},
    {{"-1", "--no-restart"}, {"-1"}, {{SELECTOR, 255}, {IMS_NAME, 0}}},
    {{"-2", "--no-restart"}, {"-2"}, {{SELECTOR, 254}, {IMS_NAME, 0}}},
    {{"Linux", "--no-restart"}, {"Linux"}, text_at(DESCRIPTION, "Linux", 20) + text_at(SELECTOR, "\xff", 1)},
    {{"--no-restart", "Linux/ims=a.img"},
     {"Linux/ims=a.img"},
     text_at(DESCRIPTION, "Linux", 20) + text_at(SELECTOR, "\xff") + text_at(IMS_NAME, "a", 1)},
    {{"My", "--no-restart", "Box"},
     {"My", "Box"},
     text_at(DESCRIPTION, "My Box", 19) + text_at(SELECTOR, "\xff", 1)},
    {{"--no-restart", "/Next"}, {"/Next"}, {{SELECTOR, 0xFE}, {IMS_NAME, 0}}},
};

// Each case is checked twice: against the bytes worked out by hand, and against a second disk
// changed by a run without the option. The first check would still catch a wrong byte that both
// ways of running store alike.
TEST(front_door, no_restart_stores_what_a_plain_run_stores) {
    OSPICK_REQUIRE_ROOT();
    const bytes image = sample_image();
    for (const stored_case& test : STORED_CASES) {
        // Reading arguments[1] requires at least two arguments in each row of STORED_CASES.
        SCOPED_TRACE(test.arguments[0] + " " + test.arguments[1]);
        disk_dir stored(image);
        const run_result run = run_ospick(stored.dir, test.arguments);
        EXPECT_EQ(run.out, "\n" + STORED_TEXT);
        EXPECT_EQ(run.status, 0);
        EXPECT_FALSE(run.restarted) << "the stand-in restart command was started";

        // Starting from the whole image makes the comparison cover the bytes that must stay as
        // they were, not just the changed ones.
        bytes expected = image;
        for (const auto& [offset, value] : test.changed) {
            expected[offset] = value;
        }
        EXPECT_EQ(stored.on_disk(), expected);

        disk_dir plain(image);
        const run_result plain_run = run_ospick(plain.dir, test.plain);
        EXPECT_TRUE(plain_run.restarted);
        EXPECT_EQ(stored.on_disk(), plain.on_disk()) << "--no-restart must store the same bytes";
    }
}

TEST(front_door, no_restart_flushes_the_device_before_it_says_stored) {
    OSPICK_REQUIRE_ROOT();
    OSPICK_REQUIRE_PROGRAM("strace");
    disk_dir disk(sample_image());
    // The name starts with "record" because run_ospick leaves such names out of the files it
    // reports as opened or written.
    const std::string trace = disk.dir / "record.trace";
    const run_result run = run_ospick(
        disk.dir, {"--no-restart", "4"},
        {.wrapper = {"strace", "-qq", "-o", trace, "-e", "trace=openat,write,fsync,fdatasync,close"}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "\n" + STORED_TEXT);
    // The device's descriptor, then its write, its flush and its close, all
    // before the message reaches standard output.
    const device_trace device = read_device_trace(trace, "disk.img");
    const std::string& calls = device.calls;
    const std::size_t open_at = device.opened_at;
    ASSERT_NE(open_at, std::string::npos) << calls;
    const std::string& fd = device.fd;
    // The searches start at the device's open, because the same descriptor number may have
    // belonged to an earlier file that was closed again.
    const std::size_t write_at = calls.find("write(" + fd + ",", open_at);
    // Leaving out the start of the name lets this match both fsync and fdatasync.
    const std::size_t flush_at = calls.find("sync(" + fd + ")", open_at);
    const std::size_t close_at = calls.find("close(" + fd + ")", open_at);
    // strace prints the newline as a backslash and an n, hence the doubled backslash in the
    // pattern.
    const std::size_t message_at = calls.find("write(1, \"\\nSelection stored");
    ASSERT_NE(write_at, std::string::npos) << calls;
    ASSERT_NE(flush_at, std::string::npos) << "no flush of the device:\n" << calls;
    ASSERT_NE(message_at, std::string::npos) << calls;
    EXPECT_LT(write_at, flush_at);
    // If no close was found, close_at is npos, the largest value: this comparison then passes and
    // the next one fails.
    EXPECT_LT(flush_at, close_at);
    EXPECT_LT(close_at, message_at);
    EXPECT_EQ(disk.on_disk()[SELECTOR], 4);
}

// drvmap.inf is opened close-on-exec, so that no program the run starts
// can inherit it; the device is opened for reading and writing and nothing
// else (O_LARGEFILE is 0 in a 64-bit program's flags: the kernel sets it).
TEST(front_door, opens_the_drive_map_close_on_exec_and_the_device_with_no_other_flag) {
    OSPICK_REQUIRE_ROOT();
    OSPICK_REQUIRE_PROGRAM("strace");
    disk_dir disk(sample_image());
    const std::string trace = disk.dir / "record.trace";
    const run_result run =
        run_ospick(disk.dir, {"4"}, {.wrapper = {"strace", "-qq", "-o", trace, "-e", "trace=openat"}});
    EXPECT_TRUE(run.restarted);
    std::vector<std::string> map_opens;
    std::vector<std::string> device_opens;
    for (const std::string& line : lines_of(text_of_file(trace))) {
        // Cutting after the closing parenthesis drops the returned descriptor, so the comparisons
        // below do not depend on its number.
        const std::string call = line.substr(0, line.find(')') + 1);
        if (line.find("\"drvmap.inf\"") != std::string::npos) {
            map_opens.push_back(call);
        } else if (line.find("\"disk.img\"") != std::string::npos) {
            device_opens.push_back(call);
        }
    }
    EXPECT_EQ(map_opens,
              std::vector<std::string>{"openat(AT_FDCWD, \"drvmap.inf\", O_RDONLY|O_NONBLOCK|O_CLOEXEC)"});
    // This has to be an ASSERT, since the next statement reads element 0.
    ASSERT_EQ(device_opens.size(), 1U);
    EXPECT_TRUE(device_opens[0] == "openat(AT_FDCWD, \"disk.img\", O_RDWR)" ||
                device_opens[0] == "openat(AT_FDCWD, \"disk.img\", O_RDWR|O_LARGEFILE)")
        << device_opens[0];
}

// set_up receives a disk that is already complete and spoils one thing in it before the tool runs.
struct failure_case {
    const char* name;
    std::function<void(disk_dir&)> set_up;
    std::string message;
    int status;
};

TEST(front_door, failures_under_no_restart_keep_their_messages) {
    OSPICK_REQUIRE_ROOT();
    // The short image has 63 * 512 - 1 = 32255 bytes, one less than the 63 sectors, so it tests
    // the exact limit of the read.
    const failure_case cases[] = {
        {"no drvmap.inf", [](disk_dir& d) { std::filesystem::remove(d.dir / "drvmap.inf"); },
         "Unable to open device.\n", 2},
        {"a short image", [](disk_dir& d) { std::filesystem::resize_file(d.image_path(), 63 * 512 - 1); },
         "HD Read Error\n", 3},
        {"a broken MDT",
         [](disk_dir& d) {
             bytes image = d.on_disk();
             testing::put_golden(image, {{AREA.mdt, {'M', 'T', 'D'}}});
             write_file(d.image_path(), image);
         },
         "MDT not Found!\n", 4},
        {"a parm string too small",
         [](disk_dir& d) {
             bytes image = d.on_disk();
             image[AREA.parm_length_byte] = 40;
             write_file(d.image_path(), image);
         },
         "EMBRL parm string is too small!\n", 4},
    };
    for (const failure_case& test : cases) {
        SCOPED_TRACE(test.name);
        disk_dir disk(sample_image());
        test.set_up(disk);
        // The state is read after set_up has done its damage; disk.image still holds the undamaged
        // bytes and would not match.
        const bytes before = std::filesystem::exists(disk.image_path()) ? disk.on_disk() : bytes{};
        const run_result run = run_ospick(disk.dir, {"--no-restart", "3"});
        EXPECT_EQ(run.out, "\n" + test.message);
        EXPECT_EQ(run.status, test.status);
        EXPECT_FALSE(run.restarted);
        // This looks at write events, so it also catches a write that puts back the bytes already
        // there, which the comparison below cannot see.
        EXPECT_EQ(run.written.count("disk.img"), 0U);
        EXPECT_EQ(disk.on_disk(), before);
    }
    // A short write as well: the message of the write, and no restart.
    disk_dir disk(sample_image());
    // The header in this area names 2 sectors, so the tool writes 1024 bytes and the limit of 1000
    // cuts that write short. The disk is not compared here, because part of the data may have
    // reached it.
    const run_result run = run_ospick(disk.dir, {"--no-restart", "3"}, {.file_size_limit = 1000});
    EXPECT_EQ(run.out, "\nHD Write Error\n");
    EXPECT_EQ(run.status, 5);
    EXPECT_FALSE(run.restarted);
}

}  // namespace
}  // namespace ospick::e2e
