#include "driver/driver.h"

#include <array>

#ifndef OSPICK_VERSION
#error "the build defines OSPICK_VERSION, the project's version"
#endif

namespace ospick {
namespace {

#define OSPICK_USAGE_TEXT                                                                                    \
    "Usage:\n"                                                                                               \
    "'ospick Boot Description [/ims=filename]'\n"                                                            \
    "'ospick x [/ims=filename]' where x is an entry number from 1 to x\n"                                    \
    "'ospick /Next [/ims=filename]'\n"                                                                       \
    "Note: Don't include a space before the optional /ims switch\n"                                          \
    "\n"                                                                                                     \
    "In addition a file named 'drvmap.inf' must exist.  This file is used\n"                                 \
    "to map the Linux hard drive device files to the BIOS drives.\n"                                         \
    "Here's an example: 80=/dev/hda\n"                                                                       \
    "\n"

constexpr const char* USAGE_TEXT = OSPICK_USAGE_TEXT;

constexpr const char* HELP_TEXT = OSPICK_USAGE_TEXT
    "Options:\n"
    "  -h, --help     show this help (also '/?' first) and exit; nothing is opened\n"
    "  -V, --version  show the version and exit; nothing is opened\n"
    "  --no-restart   store the selection, then exit instead of restarting\n"
    "Without --no-restart, a stored selection restarts the machine at once.\n"
    "Dry run: 'ospick-inspect -- ARGS' shows what 'ospick ARGS' would change.\n";

#undef OSPICK_USAGE_TEXT

constexpr const char* VERSION_TEXT = "ospick " OSPICK_VERSION "\n";

struct outcome_row {
    outcome what;
    outcome_report report;
};

constexpr std::array<outcome_row, 17> OUTCOMES{{
    {outcome::usage, {"usage", nullptr, USAGE_TEXT, 1}},
    {outcome::help, {"help", nullptr, HELP_TEXT, 0}},
    {outcome::version, {"version", nullptr, VERSION_TEXT, 0}},
    {outcome::unknown_option, {"unknown_option", "Unknown option.\n", USAGE_TEXT, 1}},
    {outcome::open_failed, {"open_failed", "Unable to open device.\n", nullptr, 2}},
    {outcome::read_failed, {"read_failed", "HD Read Error\n", nullptr, 3}},
    {outcome::not_found_embr, {"not_found_embr", "EMBR not found!\n", nullptr, 4}},
    {outcome::not_found_mpt, {"not_found_mpt", "MPT not Found!\n", nullptr, 4}},
    {outcome::not_found_mbft, {"not_found_mbft", "MBFT not Found!\n", nullptr, 4}},
    {outcome::not_found_mdt, {"not_found_mdt", "MDT not Found!\n", nullptr, 4}},
    {outcome::not_found_embrl, {"not_found_embrl", "EMBRL entry not Found!\n", nullptr, 4}},
    {outcome::parm_too_small, {"parm_too_small", "EMBRL parm string is too small!\n", nullptr, 4}},
    {outcome::entry_outside_data_area,
     {"entry_outside_data_area", "EMBRL entry lies outside the data area!\n", nullptr, 4}},
    {outcome::write_failed, {"write_failed", "HD Write Error\n", nullptr, 5}},
    {outcome::restart, {"restart", nullptr, nullptr, NO_EXIT_STATUS}},
    {outcome::stored, {"stored", "Selection stored; it takes effect at the next boot.\n", nullptr, 0}},
    // The selection is on the disk; only the restart is missing.
    {outcome::reboot_failed, {"reboot_failed", "Reboot failed!\n", nullptr, 0}},
}};

constexpr bool rows_in_order() {
    for (std::size_t i = 0; i < OUTCOMES.size(); ++i) {
        if (static_cast<std::size_t>(OUTCOMES[i].what) != i) {
            return false;
        }
    }
    return true;
}
static_assert(rows_in_order(), "one row per outcome, in the enum's order");

}  // namespace

outcome_report report_of(outcome what) noexcept {
    return OUTCOMES[static_cast<std::size_t>(what)].report;
}

}  // namespace ospick
