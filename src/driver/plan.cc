#include "driver/driver.h"

namespace ospick {
namespace {

outcome failure_of(update_outcome update) noexcept {
    return update == update_outcome::parm_too_small ? outcome::parm_too_small
                                                    : outcome::entry_outside_data_area;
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
    case walk_outcome::found:
    case walk_outcome::not_found_embrl:
        break;
    }
    return outcome::not_found_embrl;
}

command_plan plan_command(std::span<char*> arguments, std::span<std::uint8_t> track_buffer) noexcept {
    command_plan plan{read_command_line(arguments), {}};
    if (plan.line.verdict == command_verdict::request) {
        plan.request = parse_request(
            std::span<const char* const>(arguments.data(), plan.line.request_arguments), track_buffer);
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

update_plan plan_update(std::span<std::uint8_t> data, const command_plan& command) noexcept {
    update_plan plan;
    plan.walk = find_embrl_entry(data, plan.where);
    if (plan.walk != walk_outcome::found) {
        plan.next = failure_of(plan.walk);
        return plan;
    }
    plan.write_back_sectors = write_back_count(plan.where.header_sector_count);
    const update_outcome update =
        apply_selection(data, plan.where.entry_offset, command.request, plan.write_back_sectors);
    if (update != update_outcome::stored) {
        plan.next = failure_of(update);
        return plan;
    }
    plan.next = command.line.restart ? outcome::restart : outcome::stored;
    return plan;
}

bool may_write(const update_plan& plan) noexcept {
    return plan.next == outcome::restart || plan.next == outcome::stored;
}

outcome end_on_device(outcome planned, write_obstacle obstacle) noexcept {
    switch (obstacle) {
    case write_obstacle::open_refused:
        return outcome::open_failed;
    case write_obstacle::read_only_device:
    case write_obstacle::immutable_backing_file:
        return planned == outcome::restart || planned == outcome::stored ? outcome::write_failed : planned;
    case write_obstacle::none:
        break;
    }
    return planned;
}

}  // namespace ospick
