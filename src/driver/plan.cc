/*
 * Decides what a run will do and how it ends, without touching a device. plan_command turns the
 * arguments into a verdict and, for a request, a selection; once the caller has read and walked
 * the sectors, plan_update changes them in memory and names the outcome. may_write then tells
 * whether they go back to the disk. run() uses one buffer for both steps, so plan_command must
 * finish before the sectors are read into it.
 */
#include "driver/driver.h"

namespace ospick {
namespace {

// The run's outcome for an update. A switch with no default, as report_of's:
// the build (-Werror=switch) refuses an update outcome without its own.
outcome outcome_of(update_outcome update, bool no_restart) noexcept {
    switch (update) {
    case update_outcome::stored:
        return no_restart ? outcome::stored : outcome::restart;
    case update_outcome::parm_too_small:
        return outcome::parm_too_small;
    case update_outcome::outside_data_area:
        return outcome::entry_outside_data_area;
    }
    // No value of the enum gets here; a stray one writes nothing.
    return outcome::entry_outside_data_area;
}

}  // namespace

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
    // plan_update calls this only for a walk that did not find the entry, so found merely
    // completes the switch.
    case walk_outcome::found:
    case walk_outcome::not_found_embrl:
        break;
    }
    return outcome::not_found_embrl;
}

command_plan plan_command(std::span<char*> arguments, std::span<std::uint8_t> track_buffer) noexcept {
    command_plan plan{read_command_line(arguments), {}, {}};
    if (plan.line.verdict == command_verdict::request) {
        // Only the first request_arguments of the arguments belong to the request, a count known
        // once read_command_line has returned. Under another verdict the buffer stays untouched.
        plan.request =
            parse_request(std::span<const char* const>(arguments.data(), plan.line.request_arguments),
                          track_buffer, plan.reading);
    }
    return plan;
}

outcome outcome_of(command_verdict verdict) noexcept {
    switch (verdict) {
    case command_verdict::help:
        return outcome::help;
    case command_verdict::version:
        return outcome::version;
    case command_verdict::unknown_option:
        return outcome::unknown_option;
    case command_verdict::request:
    case command_verdict::usage:
        break;
    }
    return outcome::usage;
}

update_plan plan_update(std::span<std::uint8_t> data, walk_outcome walk, const embrl_location& where,
                        const command_plan& command) noexcept {
    update_plan plan;
    if (walk != walk_outcome::found) {
        plan.next = failure_of(walk);
        return plan;
    }
    // Set before apply_selection, which takes the count too and changes `data` in place; run()
    // writes that same span back.
    plan.write_back_sectors = write_back_count(where.header_sector_count);
    plan.next =
        outcome_of(apply_selection(data, where.entry_offset, command.request, plan.write_back_sectors),
                   command.line.no_restart);
    return plan;
}

bool may_write(outcome next) noexcept {
    return next == outcome::restart || next == outcome::stored;
}

outcome end_on_device(outcome planned, write_obstacle obstacle) noexcept {
    switch (obstacle) {
    case write_obstacle::open_refused:
        return outcome::open_failed;
    case write_obstacle::read_only_device:
    case write_obstacle::immutable_backing_file:
        // A device that cannot be written matters only to a plan that writes: stored turns into
        // write_failed, while not_found_mpt stays as it is.
        return may_write(planned) ? outcome::write_failed : planned;
    case write_obstacle::none:
        break;
    }
    return planned;
}

}  // namespace ospick
