// ospick-inspect --json: one object that programs read, whose fields are the
// bytes of the image and, for a dry run, exactly what the real tool does.
#include <filesystem>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"

namespace ospick::e2e {
namespace {

using nlohmann::json;

// The hand-written area with the header in sector 1; its fields' offsets.
const testing::golden_walk& AREA = testing::golden_sector_1().walk;
// These must stay below AREA: objects at namespace scope in one file are initialised in the order
// they are defined, and these read through that reference.
const std::size_t DESCRIPTION = AREA.description;
const std::size_t SELECTOR = AREA.selector;
const std::size_t IMS_NAME = AREA.ims_name;

// Each call builds a fresh image, so a test may change its copy without touching another's.
// Without changes it holds the area exactly as AREA describes it.
bytes sample_image(const std::vector<testing::golden_bytes>& changes = {}) {
    return golden_disk(testing::golden_sector_1(), changes);
}

// Writes the characters alone, with no zero after them. A caller that wants the field to end early
// must put the zero there itself.
void put_text(bytes& image, std::size_t offset, const std::string& text) {
    testing::put_golden(image, {{offset, bytes(text.begin(), text.end())}});
}

// The whole object is compared at once, so a key missing from the report or one added to it fails
// the test as surely as a wrong number.
json hop(std::size_t offset, unsigned record_count) {
    return {{"offset", offset}, {"record_count", record_count}};
}

// A JSON string back to the bytes it stands for: each code point is one byte.
bytes bytes_of(const json& text) {
    // A null or any other value that is not a string throws here, which fails the test. Callers
    // therefore check for null first where null is allowed.
    const std::string utf8 = text.get<std::string>();
    bytes raw;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto lead = static_cast<std::uint8_t>(utf8[i]);
        if (lead < 0x80) {
            raw.push_back(lead);
            continue;
        }
        // Two lead bytes cover the upper half: 0xC2 begins U+0080 to U+00BF, and 0xC3 begins
        // U+00C0 to U+00FF. Another lead would stand for something no single byte can hold.
        EXPECT_TRUE(lead == 0xC2 || lead == 0xC3) << "a code point past U+00FF";
        EXPECT_LT(i + 1, utf8.size());
        // The lead gives the top bits and the next byte the low six. 0xC3 0xA9 becomes (3 << 6) |
        // 0x29 = 0xE9. The ++i here takes the second byte, so the loop's own step lands on the
        // next character.
        raw.push_back(
            static_cast<std::uint8_t>(((lead & 0x1F) << 6) | (static_cast<std::uint8_t>(utf8[++i]) & 0x3F)));
    }
    return raw;
}

// The same for text the test holds raw, so both sides compare as bytes. Pass a std::string, not a
// bare literal: a literal converts to json just as well, and the call would be ambiguous.
bytes bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

// Runs the inspector and returns its parsed report. The option goes in front because words after a
// "--" in `arguments` belong to the tool being predicted, not to the inspector.
json inspect_json(const temp_dir& dir, const std::vector<std::string>& arguments, int expected_status) {
    std::vector<std::string> all = {"--json"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const inspect_result run = run_inspect(dir, all);
    EXPECT_EQ(run.status, expected_status) << run.out << run.err;
    // This holds for the failing statuses too: with --json a refusal is told inside the object,
    // and standard error stays empty.
    EXPECT_EQ(run.err, "");
    // Plain ASCII, whatever the bytes on the disk.
    EXPECT_TRUE(std::all_of(run.out.begin(), run.out.end(),
                            [](char c) { return c == '\n' || (c >= ' ' && c < 0x7F); }));
    // Malformed output, or text after the object, throws here and ends the test, so callers can
    // rely on having a complete value.
    return json::parse(run.out);
}

// Checks the report field by field against an image with awkward bytes in it, then stores the
// other selector kinds in turn and fills both text fields to their full width.
TEST(inspect_json, the_state_is_the_bytes_of_the_image) {
    bytes image = sample_image();
    // Every kind of byte in the fields: quotes, a backslash, controls, DEL,
    // and 0x80 to 0xFF.
    const std::string description = std::string("a\"b\\c\x01\n\x7f") + "\x80\xa0\xc3\xe9\xff" + "z";
    // The description below is 14 bytes long and the field 25, so the field is cleared first.
    // Otherwise the area's old text could follow the new one and show up in the report.
    for (std::size_t i = 0; i < 25; ++i) {
        image[DESCRIPTION + i] = 0;
    }
    put_text(image, DESCRIPTION, description);
    // 0xFD is 253, an ordinary entry number just below the two special values 0xFE and 0xFF tried
    // further down.
    image[SELECTOR] = 0xFD;
    put_text(image, IMS_NAME, "r\xe9sc\x09");
    // The name takes five bytes, offsets 0 to 4, so this zero ends it right after the tab.
    image[IMS_NAME + 5] = 0;
    temp_dir dir;
    write_file(dir / "disk.img", image);
    write_drive_map(dir, "80=disk.img\n");

    // No device is named, so it comes from drvmap.inf. The later runs name disk.img themselves,
    // and device_from_drive_map turns false.
    const json state = inspect_json(dir, {}, 0);
    EXPECT_EQ(state["device"], "disk.img");
    EXPECT_EQ(state["device_from_drive_map"], true);
    EXPECT_EQ(state["outcome"], "found");
    EXPECT_TRUE(state["message"].is_null());
    EXPECT_TRUE(state["exit_status"].is_null());
    EXPECT_EQ(state["header"], json({{"offset", AREA.header},
                                     {"sector", AREA.header / 512},
                                     {"sector_count", AREA.header_sector_count},
                                     {"write_back_sectors", AREA.write_back_sectors}}));
    EXPECT_EQ(state["mpt"], hop(AREA.mpt, AREA.mpt_records));
    EXPECT_EQ(state["mbft"], hop(AREA.mbft, AREA.mbft_records));
    EXPECT_EQ(state["mdt"], hop(AREA.mdt, AREA.mdt_records));
    EXPECT_EQ(state["entry"], json({{"offset", AREA.entry}, {"parm_length", AREA.parm_length}}));
    const json& selection = state["selection"];
    EXPECT_EQ(selection["selector"], 0xFD);
    EXPECT_EQ(selection["offset"], SELECTOR);
    EXPECT_EQ(selection["kind"], "entry_number");
    EXPECT_EQ(selection["entry_number"], 253);
    EXPECT_EQ(bytes_of(selection["description"]), bytes_of(description));
    EXPECT_EQ(bytes_of(selection["ims_name"]), bytes_of(std::string("r\xe9sc\x09")));
    // Without "--" the key is absent, not null. It is asked for with contains because operator[]
    // on a const object requires the key to exist.
    EXPECT_FALSE(state.contains("dry_run"));

    // The stored kinds, and fields without a zero byte.
    struct kind_case {
        std::uint8_t selector;
        const char* kind;
    };
    // The first element names its type so that the list's element type can be deduced; the others
    // then convert to it.
    for (const kind_case& test : {kind_case{0xFE, "next_entry"}, {0xFF, "by_description"}, {0x00, "none"}}) {
        SCOPED_TRACE(test.kind);
        image[SELECTOR] = test.selector;
        // With 25 and 9 characters no zero is left to stop at, so the reader must stop at the
        // width of the field. Reading further would make the strings longer than expected.
        put_text(image, DESCRIPTION, std::string(25, 'D'));
        put_text(image, IMS_NAME, std::string(9, 'I'));
        write_file(dir / "disk.img", image);
        const json again = inspect_json(dir, {"disk.img"}, 0);
        EXPECT_EQ(again["device_from_drive_map"], false);
        EXPECT_EQ(again["selection"]["kind"], test.kind);
        EXPECT_TRUE(again["selection"]["entry_number"].is_null());
        EXPECT_EQ(again["selection"]["description"], std::string(25, 'D'));
        EXPECT_EQ(again["selection"]["ims_name"], std::string(9, 'I'));
    }
}

// The expected numbers come from each area's written-down walk, not from a parser, so an error in
// following the tables cannot hide on both sides of the comparison.
TEST(inspect_json, every_hop_of_each_area_where_it_was_written) {
    for (const testing::golden_area* area : testing::golden_areas()) {
        SCOPED_TRACE(area->name);
        const testing::golden_walk& walk = area->walk;
        temp_dir dir;
        write_file(dir / "disk.img", golden_disk(*area));
        const json state = inspect_json(dir, {"disk.img"}, 0);
        EXPECT_EQ(state["header"], json({{"offset", walk.header},
                                         {"sector", walk.header / 512},
                                         {"sector_count", walk.header_sector_count},
                                         {"write_back_sectors", walk.write_back_sectors}}));
        EXPECT_EQ(state["mpt"], hop(walk.mpt, walk.mpt_records));
        EXPECT_EQ(state["mbft"], hop(walk.mbft, walk.mbft_records));
        EXPECT_EQ(state["mdt"], hop(walk.mdt, walk.mdt_records));
        EXPECT_EQ(state["entry"], json({{"offset", walk.entry}, {"parm_length", walk.parm_length}}));
        EXPECT_EQ(state["selection"]["offset"], walk.selector);
    }
}

// The read-back that ospick's write would end with: on an image in the
// test's temporary directory (ext4 or tmpfs, whose files take direct
// reads), a direct read of one block of 64 KiB after the drop of the
// written range; nothing where the device was not read.
TEST(inspect_json, the_read_back_of_an_image) {
    temp_dir dir;
    write_file(dir / "disk.img", sample_image());
    const json state = inspect_json(dir, {"disk.img"}, 0);
    EXPECT_EQ(state["immutable_backing_file"], false);
    EXPECT_EQ(state["read_back"], json({{"path", "direct"},
                                        {"block_size", 65536},
                                        {"dropped_first", "file"},
                                        {"loop", nullptr},
                                        {"journalled_data", false},
                                        {"cache_may_answer", false},
                                        {"cache_reason", nullptr},
                                        {"cache_reason_text", nullptr}}));
    // With no device opened both answers are null, which says not known; false would claim that
    // the file had been looked at.
    const json missing = inspect_json(dir, {"no-such.img"}, 2);
    EXPECT_EQ(missing["immutable_backing_file"], nullptr);
    EXPECT_EQ(missing["read_back"], nullptr);
    // Sectors 0 to 62 take 63 * 512 = 32256 bytes. One byte less makes the read of the data area
    // fail with status 3, so there is no read-back to describe.
    std::filesystem::resize_file(dir / "disk.img", 32255);
    EXPECT_EQ(inspect_json(dir, {"disk.img"}, 3)["read_back"], nullptr);
}

TEST(inspect_json, a_refusal_carries_the_tools_message_and_status) {
    // Each set_up runs on a directory that already holds a good image and drive map, and breaks
    // one thing in it, so the outcome can have only that cause.
    struct refusal {
        const char* name;
        std::function<void(temp_dir&)> set_up;
        const char* outcome;
        const char* message;
        int status;
    };
    const refusal refusals[] = {
        {"no drvmap.inf", [](temp_dir& d) { std::filesystem::remove(d / "drvmap.inf"); }, "open_failed",
         "Unable to open device.", 2},
        {"a short image", [](temp_dir& d) { std::filesystem::resize_file(d / "disk.img", 32255); },
         "read_failed", "HD Read Error", 3},
        {"a broken MBFT",
         [](temp_dir& d) {
             bytes image = read_file(d / "disk.img");
             put_text(image, AREA.mbft, "MBFX");
             write_file(d / "disk.img", image);
         },
         "not_found_mbft", "MBFT not Found!", 4},
    };
    for (const refusal& test : refusals) {
        SCOPED_TRACE(test.name);
        temp_dir dir;
        write_file(dir / "disk.img", sample_image());
        write_drive_map(dir, "80=disk.img\n");
        test.set_up(dir);
        const json state = inspect_json(dir, {}, test.status);
        EXPECT_EQ(state["outcome"], test.outcome);
        EXPECT_EQ(state["message"], test.message);
        EXPECT_EQ(state["exit_status"], test.status);
        // A failed walk reports none of its steps. In the MBFT case the header's bytes are intact,
        // and still it is null.
        for (const char* key : {"header", "mpt", "mbft", "mdt", "entry", "selection"}) {
            EXPECT_TRUE(state[key].is_null()) << key;
        }
        // A dry run of a request ends the same way; one of help does not.
        const json request = inspect_json(dir, {"--", "3"}, test.status)["dry_run"];
        EXPECT_EQ(request["outcome"], test.outcome);
        EXPECT_EQ(request["message"], test.message);
        EXPECT_EQ(request["exit_status"], test.status);
        // Nothing would be written, and that is an empty array, not null.
        EXPECT_EQ(request["changes"], json::array());
        const json help = inspect_json(dir, {"--", "--help"}, 0)["dry_run"];
        EXPECT_EQ(help["outcome"], "help");
        EXPECT_EQ(help["exit_status"], 0);
    }
}

// What the real tool wrote, as {offset, before, after}, by comparing images.
json changes_between(const bytes& before, const bytes& after) {
    // Starts as an array because a default json is null, and an unchanged image must compare equal
    // to []. Entries come in ascending offset order, and array comparison heeds order, so the
    // inspector must list its changes the same way. Both images must have the same size.
    json changes = json::array();
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (before[i] != after[i]) {
            changes.push_back({{"offset", i}, {"before", before[i]}, {"after", after[i]}});
        }
    }
    return changes;
}

// `changes` prepares the image, and `arguments` goes both to the inspector, after "--", and to the
// real tool. `outcome` is the name the dry run must give the result.
struct dry_case {
    std::vector<testing::golden_bytes> changes;
    std::vector<std::string> arguments;
    const char* outcome;
};

// Asks the inspector for a prediction, then runs the real tool on the same disk and compares
// restart, status, message and every changed byte. Only the real run needs root.
TEST(inspect_json, a_dry_run_predicts_the_tool_byte_for_byte) {
    OSPICK_REQUIRE_ROOT();
    const dry_case cases[] = {
        {{}, {"3"}, "restart"},
        {{}, {"--no-restart", "3"}, "stored"},
        {{}, {"Linux", "--no-restart"}, "stored"},
        {{}, {"/Next/ims=a.img"}, "restart"},
        {{}, {"\xe9t\xe9\x01/ims=\xff"}, "restart"},
        {{}, {"-2"}, "restart"},
        {{{AREA.parm_length_byte, {45}}}, {"3/ims=x"}, "parm_too_small"},
        {{{AREA.header_sector_count_byte, {1}}}, {"3"}, "entry_outside_data_area"},
        {{}, {"-x", "3"}, "unknown_option"},
        {{}, {"/?"}, "help"},
        {{}, {"--version", "3"}, "version"},
        {{}, {"--no-restart"}, "usage"},
        {{}, {}, "usage"},
    };
    for (const dry_case& test : cases) {
        std::string shown;
        for (const std::string& argument : test.arguments) {
            shown += "'" + argument + "' ";
        }
        SCOPED_TRACE(shown);
        // Every case gets its own disk, because the real tool may write to it.
        disk_dir disk(sample_image(test.changes));
        std::vector<std::string> arguments = {"--"};
        arguments.insert(arguments.end(), test.arguments.begin(), test.arguments.end());
        // Both inspector runs come before the real one. Afterwards the choice would already be
        // stored, and a prediction would start from the wrong bytes. The JSON run must exit with
        // the status of the text run.
        const inspect_result text_run = run_inspect(disk.dir, arguments);
        const json report = inspect_json(disk.dir, arguments, text_run.status);
        const json& dry = report["dry_run"];
        EXPECT_EQ(dry["outcome"], test.outcome);
        // An assertion that stops the test, since the loop below indexes the reported arguments by
        // the given count.
        ASSERT_EQ(dry["arguments"].size(), test.arguments.size());
        for (std::size_t i = 0; i < test.arguments.size(); ++i) {
            EXPECT_EQ(bytes_of(dry["arguments"][i]), bytes_of(test.arguments[i]));
        }

        const run_result run = run_ospick(disk.dir, test.arguments);
        // The output opens with a line end, and the message is the line after it: "\nHD Read
        // Error\n" has its second line end at index 14, giving 13 characters from index 1. After a
        // restart the output is "\n" alone, and this yields an empty string.
        const std::string message = run.out.substr(1, run.out.find('\n', 1) - 1);
        EXPECT_EQ(dry["restart"], run.restarted);
        if (run.restarted) {
            EXPECT_TRUE(dry["exit_status"].is_null());
            EXPECT_TRUE(dry["message"].is_null());
            EXPECT_EQ(run.out, "\n");
            EXPECT_EQ(text_run.status, 0);
        } else {
            EXPECT_EQ(dry["exit_status"], run.status);
            EXPECT_EQ(text_run.status, run.status) << "the inspector's status is the tool's";
            const bool one_line = dry["verdict"] == "request" || dry["verdict"] == "unknown_option";
            if (one_line) {
                EXPECT_EQ(bytes_of(dry["message"]), bytes_of(message));
            } else {
                EXPECT_TRUE(dry["message"].is_null()) << "the usage, help and version texts are no message";
            }
        }
        // disk.image is still the content from before the run, and on_disk reads the file as it is
        // now. Cases that store nothing must give an empty list on both sides.
        EXPECT_EQ(dry["changes"], changes_between(disk.image, disk.on_disk()));
        if (dry["verdict"] == "request") {
            // The flag is inferred from the run: no restart and status 0 means it was given. This
            // works because no refused request in the table has --no-restart; such a case would
            // need its own expectation.
            EXPECT_EQ(dry["no_restart"], !run.restarted && run.status == 0);
        } else {
            EXPECT_TRUE(dry["request"].is_null());
        }
    }
}

// Needs no root, as only the inspector runs. The words are joined with blanks after --no-restart
// is taken out, /IMS= is matched in any case, and the name loses its extension: n\x80m.img becomes
// n\x80m.
TEST(inspect_json, the_request_as_parsed) {
    disk_dir disk(sample_image());
    const json dry =
        inspect_json(disk.dir, {"--", "My", "--no-restart", "Box\xe9/IMS=n\x80m.img"}, 0)["dry_run"];
    EXPECT_EQ(dry["verdict"], "request");
    EXPECT_EQ(dry["no_restart"], true);
    EXPECT_EQ(dry["request"]["kind"], "by_description");
    EXPECT_TRUE(dry["request"]["entry_number"].is_null());
    EXPECT_EQ(bytes_of(dry["request"]["description"]), bytes_of(std::string("My Box\xe9")));
    EXPECT_EQ(bytes_of(dry["request"]["ims_name"]), bytes_of(std::string("n\x80m")));
    EXPECT_EQ(dry["write_back_sectors"], AREA.write_back_sectors);
    // The entry number is kept in one byte, so 300 becomes 300 - 256 = 44. A description that was
    // not given is an empty string, while an entry number that does not apply is null.
    const json number = inspect_json(disk.dir, {"--", "300/ims=a"}, 0)["dry_run"]["request"];
    EXPECT_EQ(number, json::parse(R"({"kind": "entry_number", "entry_number": 44, "description": "",
                                      "ims_name": "a"})"));
    // The word is recognised by its beginning and in any case, so the trailing x does not turn
    // this into a description.
    EXPECT_EQ(inspect_json(disk.dir, {"--", "/NEXTx"}, 0)["dry_run"]["request"]["kind"], "next_entry");
}

TEST(inspect_json, the_inspectors_own_options) {
    disk_dir disk(sample_image());
    struct option_case {
        std::vector<std::string> arguments;
        int status;
        bool usage_on_stdout;
        std::string refused;  // the line before the usage on standard error; empty: no usage there
    };
    // Of several bad options the first is the one named, and an argument with a blank in it is
    // shown in quotes. Words after "--" are the tool's, so a --help there prints no inspector
    // usage.
    const option_case cases[] = {
        {{"--help"}, 0, true, ""},
        {{"-h", "disk.img"}, 0, true, ""},
        {{"--bogus"}, 1, false, "Not an option of ospick-inspect: --bogus\n"},
        {{"-x", "disk.img", "--bad"}, 1, false, "Not an option of ospick-inspect: -x\n"},
        {{"--a b"}, 1, false, "Not an option of ospick-inspect: '--a b'\n"},
        {{"--json", "--", "x"}, 0, false, ""},
        {{"disk.img", "other.img"},
         1,
         false,
         "A second device: other.img (ospick-inspect reads one device)\n"},
        {{"--scan", "disk.img"}, 1, false, "--scan reads every disk: it takes no device and no \"--\"\n"},
        {{"--", "--help"}, 0, false, ""},
    };
    for (const option_case& test : cases) {
        SCOPED_TRACE(test.arguments[0]);
        const inspect_result run = run_inspect(disk.dir, test.arguments);
        EXPECT_EQ(run.status, test.status);
        // rfind with position 0 can match only at the very start, so this asks whether the output
        // begins with the usage.
        EXPECT_EQ(run.out.rfind("usage: ospick-inspect", 0) == 0, test.usage_on_stdout) << run.out;
        if (test.refused.empty()) {
            EXPECT_EQ(run.err.find("usage: ospick-inspect"), std::string::npos) << run.err;
        } else {
            // The refusal must open standard error, with the usage directly after it and nothing
            // between.
            EXPECT_EQ(run.err.rfind(test.refused + "usage: ospick-inspect", 0), 0U) << run.err;
        }
    }
    const inspect_result version = run_inspect(disk.dir, {"-V"});
    EXPECT_EQ(version.out, "ospick-inspect " OSPICK_VERSION "\n");
    EXPECT_EQ(version.status, 0);
    // All the cases above share this one disk, so a single comparison at the end shows that none
    // of the runs wrote to it.
    EXPECT_EQ(disk.on_disk(), disk.image);
}

}  // namespace
}  // namespace ospick::e2e
