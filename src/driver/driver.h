// The driver: the command line, the order of the stages, every message and
// exit status, and the restart. It alone writes to standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "bootrec/bootrec.h"

namespace ospick {

// Disk data and, before that, the request text. Only the first
// TRACK_SECTORS sectors ever hold disk data; the rest never reaches the disk.
inline constexpr std::size_t TRACK_BUFFER_SIZE = 32768;
inline constexpr std::uint8_t FIRST_HARD_DISK = 0x80;

// Turns the arguments after the program's name (at least one) into a
// request. The request text is built in `track_buffer`, zero-terminated and
// cut to fit; the request keeps copies of all it needs from it.
[[nodiscard]] selection_request parse_request(std::span<const char* const> arguments,
                                              std::span<std::uint8_t> track_buffer) noexcept;

// What a run ended with. Each has one message and one exit status.
enum class outcome : std::uint8_t {
    usage,
    open_failed,
    read_failed,
    not_found_embr,
    not_found_mpt,
    not_found_mbft,
    not_found_mdt,
    not_found_embrl,
    parm_too_small,
    entry_outside_data_area,
    write_failed,
    reboot_failed,
};

struct outcome_report {
    const char* message;
    int exit_status;
};

[[nodiscard]] outcome_report report_of(outcome what) noexcept;
// The run's outcome for a walk or an update that failed: found and stored
// end no run and have no message.
[[nodiscard]] outcome failure_of(walk_outcome walk) noexcept;
[[nodiscard]] outcome failure_of(update_outcome update) noexcept;

// The tool's whole run over its own argument vector; yields the exit status
// unless the restart command takes the process over.
[[nodiscard]] int run(int argc, char** argv) noexcept;

}  // namespace ospick
