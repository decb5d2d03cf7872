/*
 * Checks the driver from raw arguments to the reports a run can end with. A table drives
 * read_command_line alone and compares the verdict, the restart flag and the arguments left at the
 * front. The plan_command tests then follow the same arguments into the request and its text
 * buffer, once for a selection and once for lines that must leave the buffer untouched. The last
 * test takes outcomes directly and checks their messages, texts and exit statuses.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/driver.h"

namespace ospick {
namespace {

constexpr auto REQUEST = command_verdict::request;
constexpr auto USAGE = command_verdict::usage;
constexpr auto HELP = command_verdict::help;
constexpr auto VERSION = command_verdict::version;
constexpr auto UNKNOWN = command_verdict::unknown_option;

struct line_case {
    std::vector<std::string> arguments;
    command_verdict verdict;
    // The inverse of the no_restart flag, so true wherever --no-restart is not given.
    bool restart;
    std::vector<std::string> left;  // what parse_request is given, in order
};

// `left` and `restart` are compared in every row, whatever verdict wins. An unknown option does
// not end the reading: {"--dry-run", "2"} still leaves "2" in front. "/?" is not an option by its
// shape, so it sets help and yet stays among the arguments left.
const line_case LINE_CASES[] = {
    {{}, USAGE, true, {}},
    {{"3"}, REQUEST, true, {"3"}},
    // Not options: a digit, a blank or a slash after the dash, a lone dash.
    {{"-1"}, REQUEST, true, {"-1"}},
    {{"-2"}, REQUEST, true, {"-2"}},
    {{"- x"}, REQUEST, true, {"- x"}},
    {{"-"}, REQUEST, true, {"-"}},
    {{"-/ims=a"}, REQUEST, true, {"-/ims=a"}},
    {{"-@"}, REQUEST, true, {"-@"}},
    {{"/Next", "/ims=x"}, REQUEST, true, {"/Next", "/ims=x"}},
    {{"My", "Linux", "Box"}, REQUEST, true, {"My", "Linux", "Box"}},
    // Each option, alone and with a selection.
    {{"-h"}, HELP, true, {}},
    {{"--help"}, HELP, true, {}},
    {{"/?"}, HELP, true, {"/?"}},
    {{"/?", "3"}, HELP, true, {"/?", "3"}},
    {{"3", "/?"}, REQUEST, true, {"3", "/?"}},  // only where a selection would start
    {{"/??"}, REQUEST, true, {"/??"}},
    {{"-V"}, VERSION, true, {}},
    {{"--version"}, VERSION, true, {}},
    {{"--no-restart"}, USAGE, false, {}},
    {{"--no-restart", "2"}, REQUEST, false, {"2"}},
    {{"2", "--no-restart"}, REQUEST, false, {"2"}},
    {{"Linux", "--no-restart"}, REQUEST, false, {"Linux"}},
    {{"--no-restart", "Linux/ims=a.img"}, REQUEST, false, {"Linux/ims=a.img"}},
    {{"My", "--no-restart", "Linux", "Box"}, REQUEST, false, {"My", "Linux", "Box"}},
    // Anything else that looks like an option is refused, never selected.
    {{"--"}, UNKNOWN, true, {}},
    {{"-x"}, UNKNOWN, true, {}},
    {{"-H"}, UNKNOWN, true, {}},
    {{"-v"}, UNKNOWN, true, {}},
    {{"--dry-run", "2"}, UNKNOWN, true, {"2"}},
    {{"2", "--dry-run"}, UNKNOWN, true, {"2"}},
    {{"-hV"}, UNKNOWN, true, {}},  // no bundling
    {{"--help=yes"}, UNKNOWN, true, {}},
    {{"--no-restart=1", "2"}, UNKNOWN, true, {"2"}},
    {{"--HELP"}, UNKNOWN, true, {}},
    // Precedence: an unknown option, then help, then version.
    {{"--help", "--bogus"}, UNKNOWN, true, {}},
    {{"-x", "-h", "-V"}, UNKNOWN, true, {}},
    {{"/?", "-q"}, UNKNOWN, true, {"/?"}},
    {{"-V", "-h"}, HELP, true, {}},
    {{"--version", "--no-restart", "3"}, VERSION, false, {"3"}},
    {{"--no-restart", "--help", "3"}, HELP, false, {"3"}},
};

// Pointers into `storage`, as a program's argument vector holds them.
std::vector<char*> argv_of(std::vector<std::string>& storage) {
    // The strings must outlive the result and stay unmodified in size, since a reallocation would
    // leave the pointers dangling. Reordering the result moves pointers only, so `storage` keeps
    // its order.
    std::vector<char*> argv(storage.size());
    std::transform(storage.begin(), storage.end(), argv.begin(), [](std::string& a) { return a.data(); });
    return argv;
}

// The quotes make blanks inside an argument visible in a failure trace; an empty list gives an
// empty text.
std::string shown(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& argument : arguments) {
        text += "'" + argument + "' ";
    }
    return text;
}

TEST(read_command_line, table) {
    for (const line_case& test : LINE_CASES) {
        SCOPED_TRACE(shown(test.arguments));
        // The table is const and the reader takes char*, so each row works on a copy of its own.
        std::vector<std::string> storage = test.arguments;
        std::vector<char*> argv = argv_of(storage);
        const command_line line = read_command_line(argv);
        EXPECT_EQ(line.verdict, test.verdict);
        EXPECT_EQ(line.no_restart, !test.restart);
        // The counts must agree before the slots are compared: past request_arguments the vector
        // still holds what the pass left there, as with {"2", "--no-restart"}, where slot 1 keeps
        // the option. A mismatch ends the whole test, not just the row.
        ASSERT_EQ(line.request_arguments, test.left.size());
        for (std::size_t i = 0; i < test.left.size(); ++i) {
            EXPECT_EQ(std::string(argv[i]), test.left[i]);
        }
    }
}

// Two pointers remain, "Linux" and "/ims=a.img", joined by one blank into the request text. That
// blank stays in the description, "Linux ", while the ims name loses its ".img" and becomes "a".
TEST(plan_command, an_option_never_reaches_the_request) {
    std::vector<std::string> storage = {"--no-restart", "Linux", "--no-restart", "/ims=a.img"};
    std::vector<char*> argv = argv_of(storage);
    std::vector<std::uint8_t> track(TRACK_BUFFER_SIZE, 0);
    const command_plan plan = plan_command(argv, track);
    ASSERT_EQ(plan.line.verdict, REQUEST);
    EXPECT_TRUE(plan.line.no_restart);
    EXPECT_EQ(plan.request.kind, selection_kind::by_description);
    EXPECT_EQ(std::string(plan.request.description.data()), "Linux ");
    EXPECT_EQ(std::string(plan.request.ims_name.data()), "a");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(track.data())), "Linux /ims=a.img");
}

// Each line still holds "Linux", so it is the verdict, not the lack of a selection, that keeps the
// text from being built. The buffer starts as zeros, so a single nonzero byte written anywhere in
// it fails the test.
TEST(plan_command, a_refused_command_line_builds_no_request_text) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"Linux", "--help"}, {"-x", "Linux"}, {"--version", "Linux"}}) {
        SCOPED_TRACE(shown(arguments));
        std::vector<std::string> storage = arguments;
        std::vector<char*> argv = argv_of(storage);
        std::vector<std::uint8_t> track(TRACK_BUFFER_SIZE, 0);
        const command_plan plan = plan_command(argv, track);
        EXPECT_NE(plan.line.verdict, REQUEST);
        EXPECT_TRUE(std::all_of(track.begin(), track.end(), [](std::uint8_t b) { return b == 0; }));
    }
}

// Help and an unknown option both show the usage text but differ in the rest: help has no message
// and exits with 0, the unknown option has one and exits with 1.
TEST(outcome_report, help_and_refusals) {
    const std::string usage = report_of(outcome::usage).text;
    const outcome_report help = report_of(outcome::help);
    EXPECT_EQ(help.message, nullptr);
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(std::string(help.text).substr(0, usage.size()), usage) << "help begins with the usage text";
    EXPECT_NE(std::string(help.text).find("ospick-inspect -- ARGS"), std::string::npos);
    const outcome_report unknown = report_of(outcome::unknown_option);
    EXPECT_STREQ(unknown.message, "Unknown option.\n");
    EXPECT_EQ(std::string(unknown.text), usage);
    EXPECT_EQ(unknown.exit_status, 1);
    EXPECT_EQ(report_of(outcome::restart).exit_status, NO_EXIT_STATUS);
    EXPECT_STREQ(report_of(outcome::stored).message, "Selection stored; it takes effect at the next boot.\n");
    EXPECT_EQ(report_of(outcome::stored).exit_status, 0);
}

}  // namespace
}  // namespace ospick
