#include <string_view>

#include "driver/driver.h"

#ifndef OSPICK_VERSION
#error "the build defines OSPICK_VERSION, the project's version"
#endif

namespace ospick {
namespace {

// Views of literals: the zero byte that ends each follows its view.
constexpr std::string_view USAGE_TEXT =
    "Usage:\n"
    "'ospick Boot Description [/ims=filename]'\n"
    "'ospick x [/ims=filename]' where x is an entry number from 1 to x\n"
    "'ospick /Next [/ims=filename]'\n"
    "Note: Don't include a space before the optional /ims switch\n"
    "\n"
    "In addition a file named 'drvmap.inf' must exist.  This file is used\n"
    "to map the Linux hard drive device files to the BIOS drives.\n"
    "Here's an example: 80=/dev/hda\n"
    "\n";
constexpr std::string_view OPTIONS_HEADING = "Options:\n";
constexpr auto OPTION_ROWS = help_rows<OPTIONS>();
constexpr std::string_view HELP_FOOTER =
    "Without --no-restart, a stored selection restarts the machine at once.\n"
    "Dry run: 'ospick-inspect -- ARGS' shows what 'ospick ARGS' would change.\n";
constexpr auto HELP_TEXT = joined<USAGE_TEXT, OPTIONS_HEADING, OPTION_ROWS, HELP_FOOTER>();

constexpr const char* VERSION_TEXT = "ospick " OSPICK_VERSION "\n";

}  // namespace

// The one table of outcomes. A switch over the enum with no default: the
// build (-Werror=switch) refuses an outcome without its row, and a second
// row for one is a duplicate case, so every outcome has exactly one.
outcome_report report_of(outcome what) noexcept {
    switch (what) {
    case outcome::usage:
        return {"usage", nullptr, USAGE_TEXT.data(), 1};
    case outcome::help:
        return {"help", nullptr, HELP_TEXT.data(), 0};
    case outcome::version:
        return {"version", nullptr, VERSION_TEXT, 0};
    case outcome::unknown_option:
        return {"unknown_option", "Unknown option.\n", USAGE_TEXT.data(), 1};
    case outcome::open_failed:
        return {"open_failed", "Unable to open device.\n", nullptr, 2};
    case outcome::read_failed:
        return {"read_failed", "HD Read Error\n", nullptr, 3};
    case outcome::not_found_embr:
        return {"not_found_embr", "EMBR not found!\n", nullptr, 4};
    case outcome::not_found_mpt:
        return {"not_found_mpt", "MPT not Found!\n", nullptr, 4};
    case outcome::not_found_mbft:
        return {"not_found_mbft", "MBFT not Found!\n", nullptr, 4};
    case outcome::not_found_mdt:
        return {"not_found_mdt", "MDT not Found!\n", nullptr, 4};
    case outcome::not_found_embrl:
        return {"not_found_embrl", "EMBRL entry not Found!\n", nullptr, 4};
    case outcome::parm_too_small:
        return {"parm_too_small", "EMBRL parm string is too small!\n", nullptr, 4};
    case outcome::entry_outside_data_area:
        return {"entry_outside_data_area", "EMBRL entry lies outside the data area!\n", nullptr, 4};
    case outcome::write_failed:
        return {"write_failed", "HD Write Error\n", nullptr, 5};
    case outcome::restart:
        return {"restart", nullptr, nullptr, NO_EXIT_STATUS};
    case outcome::stored:
        return {"stored", "Selection stored; it takes effect at the next boot.\n", nullptr, 0};
    case outcome::reboot_failed:
        // The selection is on the disk; only the restart is missing.
        return {"reboot_failed", "Reboot failed!\n", nullptr, 0};
    }
    // No value of the enum gets here; a stray one reads as a device that
    // was never opened, which writes nothing.
    return {"open_failed", "Unable to open device.\n", nullptr, 2};
}

}  // namespace ospick
