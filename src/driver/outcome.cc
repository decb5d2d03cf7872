#include "driver/driver.h"

#include <array>

namespace ospick {
namespace {

constexpr const char* USAGE_TEXT =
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

struct outcome_row {
    outcome what;
    outcome_report report;
};

constexpr std::array<outcome_row, 12> OUTCOMES{{
    {outcome::usage, {USAGE_TEXT, 1}},
    {outcome::open_failed, {"Unable to open device.\n", 2}},
    {outcome::read_failed, {"HD Read Error\n", 3}},
    {outcome::not_found_embr, {"EMBR not found!\n", 4}},
    {outcome::not_found_mpt, {"MPT not Found!\n", 4}},
    {outcome::not_found_mbft, {"MBFT not Found!\n", 4}},
    {outcome::not_found_mdt, {"MDT not Found!\n", 4}},
    {outcome::not_found_embrl, {"EMBRL entry not Found!\n", 4}},
    {outcome::parm_too_small, {"EMBRL parm string is too small!\n", 4}},
    {outcome::entry_outside_data_area, {"EMBRL entry lies outside the data area!\n", 4}},
    {outcome::write_failed, {"HD Write Error\n", 5}},
    // The selection is on the disk; only the restart is missing.
    {outcome::reboot_failed, {"Reboot failed!\n", 0}},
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

outcome failure_of(walk_outcome walk) noexcept {
    switch (walk) {
    case walk_outcome::not_found_embr:
        return outcome::not_found_embr;
    case walk_outcome::not_found_mpt:
        return outcome::not_found_mpt;
    case walk_outcome::not_found_mbft:
        return outcome::not_found_mbft;
    case walk_outcome::not_found_mdt:
        return outcome::not_found_mdt;
    case walk_outcome::found:
    case walk_outcome::not_found_embrl:
        break;
    }
    return outcome::not_found_embrl;
}

outcome failure_of(update_outcome update) noexcept {
    return update == update_outcome::parm_too_small ? outcome::parm_too_small
                                                    : outcome::entry_outside_data_area;
}

}  // namespace ospick
