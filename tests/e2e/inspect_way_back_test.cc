// The inspector's way back and warnings, on the data areas written out by
// hand: the request that stores each kind of stored selection again, in the
// text and the JSON report; after a dry run's request, the bytes that no
// request gives back; the warnings of the requests likely not meant; and
// the refusal's remedy. Every offset is spelt out from the area (see
// tests/e2e/way_back_test.cc for the fields of the two areas).
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"

namespace ospick::e2e {
namespace {

using nlohmann::json;
using testing::golden_bytes;

std::vector<std::uint8_t> spell(const std::string& text, std::size_t zeros = 0) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    bytes.resize(bytes.size() + zeros, 0);
    return bytes;
}

struct inspected {
    inspect_result text;
    std::string json_text;  // the same report with --json
    [[nodiscard]] json report() const {
        return json::parse(json_text);
    }
};

// The inspector on `image` as disk.img, which drvmap.inf maps, in text and
// in JSON; the image must come out as it went in.
inspected inspect(const bytes& image, const std::vector<std::string>& arguments = {}) {
    temp_dir dir;
    write_file(dir / "disk.img", image);
    write_drive_map(dir, "80=disk.img\n");
    inspected out;
    std::vector<std::string> all;
    if (!arguments.empty()) {
        all = {"--"};
        all.insert(all.end(), arguments.begin(), arguments.end());
    }
    out.text = run_inspect(dir, all);
    std::vector<std::string> as_json = {"--json"};
    as_json.insert(as_json.end(), all.begin(), all.end());
    out.json_text = run_inspect(dir, as_json).out;
    EXPECT_EQ(read_file(dir / "disk.img"), image);
    return out;
}

json request(const char* kind, json entry_number, const std::string& description, const std::string& ims) {
    return {{"kind", kind}, {"entry_number", entry_number}, {"description", description}, {"ims_name", ims}};
}

json found(const char* result, const std::string& argument, const std::string& command, const json& request,
           const json& differing = json::array()) {
    return {{"result", result},       {"arguments", {"--no-restart", argument}},
            {"command", command},     {"request", request},
            {"differing", differing}, {"reason", nullptr}};
}

json none(const std::string& reason) {
    return {{"result", "no_request"}, {"arguments", nullptr},       {"command", nullptr},
            {"request", nullptr},     {"differing", json::array()}, {"reason", reason}};
}

// Each kind of stored selection, with the request that stores it again.
TEST(inspect_way_back, for_each_kind_of_stored_selection) {
    OSPICK_REQUIRE_ROOT();
    const struct {
        const char* name;
        const testing::golden_area& area;
        std::vector<golden_bytes> changes;
        std::string row;  // the text report's way back row, after its label
        json way_back;
    } cases[] = {
        {"entry number and ims name",
         testing::golden_sector_1(),
         {},
         "ospick --no-restart 1/ims=old: stores it again, every byte as it is",
         found("restores", "1/ims=old", "ospick --no-restart 1/ims=old",
               request("entry_number", 1, "", "old"))},
        {"the next entry, ims name",
         testing::golden_sector_2(),
         {},
         "ospick --no-restart /Next/ims=rescue: stores it again, every byte as it is",
         found("restores", "/Next/ims=rescue", "ospick --no-restart /Next/ims=rescue",
               request("next_entry", nullptr, "/Next", "rescue"))},
        // "Linux" and 20 zero bytes at 800 to 824, 0xFF at 825.
        {"by description",
         testing::golden_sector_1(),
         {{800, spell("Linux", 20)}, {825, {0xFF}}},
         "ospick --no-restart Linux/ims=old: stores it again, every byte as it is",
         found("restores", "Linux/ims=old", "ospick --no-restart Linux/ims=old",
               request("by_description", nullptr, "Linux", "old"))},
        // "Bob's " and 19 zero bytes: quoted for a shell, the blank before
        // the switch kept.
        {"a description with a blank and a quote",
         testing::golden_sector_1(),
         {{800, spell("Bob's ", 19)}, {825, {0xFF}}},
         "ospick --no-restart 'Bob'\\''s /ims=old': stores it again, every byte as it is",
         found("restores", "Bob's /ims=old", "ospick --no-restart 'Bob'\\''s /ims=old'",
               request("by_description", nullptr, "Bob's ", "old"))},
        // "Win", a zero byte at 803, "ows" at 804 to 806: no request gives
        // "ows" back.
        {"bytes after the description's zero byte",
         testing::golden_sector_1(),
         {{803, {0}}, {825, {0xFF}}},
         "ospick --no-restart Win/ims=old: stores it again, but bytes 804 to 806 (the description field) "
         "would "
         "not be as they are",
         found("differs", "Win/ims=old", "ospick --no-restart Win/ims=old",
               request("by_description", nullptr, "Win", "old"), {804, 805, 806})},
        {"a selector byte of 0",
         testing::golden_sector_1(),
         {{825, {0}}},
         "none: no request stores the selector byte 0x00",
         none("no request stores the selector byte 0x00")},
        {"a description that reads as a number",
         testing::golden_sector_1(),
         {{800, spell("7 Days", 19)}, {825, {0xFF}}},
         "none: ospick reads '7 Days/ims=old' as entry number 7, ims name \"old\"",
         none("ospick reads '7 Days/ims=old' as entry number 7, ims name \"old\"")},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const inspected run = inspect(golden_disk(test.area, test.changes));
        EXPECT_EQ(run.text.status, 0);
        EXPECT_EQ(row(run.text.out, "way back"), test.row) << run.text.out;
        EXPECT_EQ(run.report()["selection"]["way_back"], test.way_back);
    }
}

// The dry run's part of a text report: its rows come after the table's.
std::string dry_run_part(const std::string& out) {
    const std::size_t at = out.find("\ndry run ");
    return at == std::string::npos ? "" : out.substr(at + 1);
}

// A dry run: the way back planned on what the request would write, compared
// with the bytes read.
TEST(inspect_way_back, after_the_dry_runs_request) {
    OSPICK_REQUIRE_ROOT();
    // Entry 1 over "Windows", "old": "Linux" leaves L, u, x at 800, 803 and
    // 804 and zero bytes at 805 and 806; "rescue" leaves "ue" and its zero
    // at 830 to 832.
    const inspected over_entry = inspect(golden_disk(testing::golden_sector_1()), {"Linux/ims=rescue.img"});
    EXPECT_EQ(row(dry_run_part(over_entry.text.out), "way back"),
              "ospick --no-restart 1/ims=old: stores it again, but bytes 800 and 803 to 806 (the description "
              "field); 830 to 832 (the ims name field) would differ from those read");
    EXPECT_EQ(over_entry.report()["dry_run"]["way_back"],
              found("differs", "1/ims=old", "ospick --no-restart 1/ims=old",
                    request("entry_number", 1, "", "old"), {800, 803, 804, 805, 806, 830, 831, 832}));
    // The selection by entry number writes no description: all comes back.
    const inspected number = inspect(golden_disk(testing::golden_sector_1()), {"3"});
    EXPECT_EQ(row(dry_run_part(number.text.out), "way back"),
              "ospick --no-restart 1/ims=old: gives back every byte as read");
    EXPECT_EQ(number.report()["dry_run"]["way_back"]["result"], "restores");
    // Refused: nothing is written, so there is nothing to go back from.
    const inspected refused = inspect(golden_disk(testing::golden_sector_1(), {{784, {40}}}), {"3"});
    EXPECT_EQ(row(dry_run_part(refused.text.out), "way back"), "(no row way back)");
    EXPECT_TRUE(refused.report()["dry_run"]["way_back"].is_null());

    // Under --no-restart, what ospick prints after its message, as it prints it.
    const inspected stored = inspect(golden_disk(testing::golden_sector_1()), {"--no-restart", "3"});
    EXPECT_NE(stored.text.out.find("then print:\n"
                                   "Selection stored; it takes effect at the next boot.\n"
                                   "Replaced: entry number 1, ims name \"old\".\n"
                                   "Put back with: ospick --no-restart 1/ims=old\n"
                                   "exit status       0 (as ospick's); no restart\n"),
              std::string::npos)
        << stored.text.out;
}

// The requests likely not what their writers meant: each warning's code and
// sentence, in the text and the JSON report, and ospick's outcome all the same.
TEST(inspect_way_back, the_dry_runs_warnings) {
    OSPICK_REQUIRE_ROOT();
    const struct {
        std::vector<std::string> arguments;
        const char* code;
        std::string text;
    } cases[] = {
        {{"Windows Server 2022 Datacenter"},
         "description_too_long",
         "The description is 30 characters long; ospick stores its first 25: \"Windows Server 2022 Datac\"."},
        {{"Linux", "/ims=rescue.img"},
         "description_ends_in_blank",
         "The description \"Linux \" ends in a blank, which ospick stores with it: put no blank before the "
         "ims "
         "switch, as in \"Linux/ims=rescue.img\"."},
        {{"7 Days"},
         "number_with_text",
         "\"7 Days\" is read as entry number 7: ospick takes the number it begins with and ignores the rest, "
         "\" Days\"."},
        {{"1e3"},
         "number_with_text",
         "\"1e3\" is read as entry number 1: ospick takes the number it begins with and ignores the rest, "
         "\"e3\"."},
        {{"3", "Linux"},
         "words_after_number",
         "The number form uses only its first argument and an ims switch: \"Linux\" is not stored."},
        {{"Linux/ims=abcdefghijkl.img"},
         "ims_name_too_long",
         "The ims name \"abcdefghijkl\" is 12 characters long before its extension; ospick stores its first "
         "8: "
         "\"abcdefgh\"."},
        {{""},
         "description_empty",
         "The description is empty: ospick stores a selection by description with 25 zero bytes, which is "
         "likely "
         "no entry's."},
        {{"Linux/Ims=rescue.img"},
         "ims_switch_misspelled",
         "\"/Ims=\" is not the ims switch: only \"/ims=\" and \"/IMS=\" are, so ospick stores it as part of "
         "the "
         "description."},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.code);
        const inspected run = inspect(golden_disk(testing::golden_sector_1()), test.arguments);
        EXPECT_EQ(row(dry_run_part(run.text.out), "warning"),
                  "[" + std::string(test.code) + "] " + test.text);
        EXPECT_EQ(run.report()["dry_run"]["warnings"],
                  json::array({{{"code", test.code}, {"text", test.text}}}));
        EXPECT_EQ(run.report()["dry_run"]["outcome"], "restart");
    }
    const inspected meant = inspect(golden_disk(testing::golden_sector_1()), {"Linux/ims=rescue.img"});
    EXPECT_EQ(row(dry_run_part(meant.text.out), "warning"), "(no row warning)");
    EXPECT_EQ(meant.report()["dry_run"]["warnings"], json::array());
}

// The dry run of an unknown option shows the line that names it, as ospick
// prints it.
TEST(inspect_way_back, an_unknown_option_is_named_as_ospick_names_it) {
    OSPICK_REQUIRE_ROOT();
    const inspected run = inspect(golden_disk(testing::golden_sector_1()), {"--yes", "3"});
    EXPECT_NE(run.text.out.find("Unknown option.\nNot an option of ospick: --yes\nUsage:\n"),
              std::string::npos)
        << run.text.out;
    EXPECT_EQ(run.text.status, 1);
}

// A refusal's reason and remedy beside ospick's message: in the dry run and
// for the disk itself.
TEST(inspect_way_back, the_remedy_beside_the_reason) {
    OSPICK_REQUIRE_ROOT();
    // A parm string of 45 (byte 784): a selection fits, an ims name does not.
    const inspected run = inspect(golden_disk(testing::golden_sector_1(), {{784, {45}}}), {"3/ims=x.img"});
    EXPECT_EQ(row(run.text.out, "reason"),
              "the entry's parm string is 45 bytes; an ims name needs 50 or more");
    EXPECT_EQ(row(run.text.out, "what to do"), "leave the ims name out");
    EXPECT_EQ(run.report()["dry_run"]["problem"],
              json({{"code", "no_room_for_ims_name"},
                    {"reason", "the entry's parm string is 45 bytes; an ims name needs 50 or more"},
                    {"remedy", "leave the ims name out"}}));
    EXPECT_TRUE(run.report()["problem"].is_null()) << "the disk itself takes a selection";

    // The MDT tag broken at 667: the data area is damaged.
    const inspected broken = inspect(golden_disk(testing::golden_sector_1(), {{667, {0}}}));
    EXPECT_EQ(broken.text.status, 4);
    EXPECT_EQ(
        row(broken.text.out, "reason"),
        "the boot manager's data on disk.img is damaged: the MDT table does not follow the MBFT records");
    EXPECT_EQ(broken.report()["problem"]["code"], "damaged_data");
}

}  // namespace
}  // namespace ospick::e2e
