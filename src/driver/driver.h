// The driver: the command line, the order of the stages, every message and
// exit status, and the restart. It alone writes to standard output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "bootrec/bootrec.h"
#include "disk/disk.h"
#include "driver/options.h"

namespace ospick {

// Disk data and, before that, the request text. Only the first
// TRACK_SECTORS sectors ever hold disk data; the rest never reaches the disk.
inline constexpr std::size_t TRACK_BUFFER_SIZE = 32768;
inline constexpr std::uint8_t FIRST_HARD_DISK = 0x80;

// Once the selection is on the disk, ospick becomes this command.
inline constexpr const char* RESTART_COMMAND = "/sbin/shutdown";
inline constexpr std::array<const char*, 2> RESTART_ARGUMENTS = {"-r", "now"};

// An argument that begins with "--", or with "-" and an ASCII letter: it
// asks the tool something and never becomes part of a selection.
[[nodiscard]] bool is_option(const char* argument) noexcept;

// What the command line asks for, decided before anything is opened.
enum class command_verdict : std::uint8_t {
    request,         // a selection, in the arguments left after the options
    usage,           // no argument is left
    help,            // -h, --help, or "/?" first
    version,         // -V, --version
    unknown_option,  // any other option; it wins over all the others
};

struct command_line {
    command_verdict verdict = command_verdict::usage;
    // What the options given ask for; the verdict says what wins.
    bool help = false;  // also "/?" where a selection would start
    bool version = false;
    bool no_restart = false;  // store the selection, then exit
    // The arguments that are not options, in their order, moved to the
    // front of the span that was read.
    std::size_t request_arguments = 0;
};

// ospick's options: read_command_line looks them up here, and the help text
// lists them (outcome.cc).
inline constexpr std::array<option<command_line>, 3> OPTIONS = {{
    {"-h", "--help", &command_line::help, "", "show this help (also '/?' first) and exit; nothing is opened"},
    {"-V", "--version", &command_line::version, "", "show the version and exit; nothing is opened"},
    {"", "--no-restart", &command_line::no_restart, "",
     "store the selection, then exit instead of restarting"},
}};

// Takes the options out of `arguments` (those after the program's name).
[[nodiscard]] command_line read_command_line(std::span<char*> arguments) noexcept;

// Turns the arguments that name a selection (at least one) into a request.
// The request text is built in `track_buffer`, zero-terminated and cut to
// fit; the request keeps copies of all it needs from it.
[[nodiscard]] selection_request parse_request(std::span<const char* const> arguments,
                                              std::span<std::uint8_t> track_buffer) noexcept;

// What a run ended with, or ends with once its write is done. Each has one
// report: its message, the text after it, and the exit status.
enum class outcome : std::uint8_t {
    usage,
    help,
    version,
    unknown_option,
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
    restart,  // written; the restart command takes the process over
    stored,   // written under --no-restart; the next boot takes it
    reboot_failed,
};

inline constexpr int NO_EXIT_STATUS = -1;

struct outcome_report {
    const char* name;     // for reports that programs read
    const char* message;  // one line, or nullptr
    const char* text;     // usage, help or version text after it, or nullptr
    int exit_status;      // NO_EXIT_STATUS when the restart command takes over
};

[[nodiscard]] outcome_report report_of(outcome what) noexcept;
// The run's outcome for a walk that failed; found ends no run.
[[nodiscard]] outcome failure_of(walk_outcome walk) noexcept;

// The decision of a run up to its write, made in one place for ospick and
// its inspector: first from the command line alone, then from the data read.
struct command_plan {
    command_line line;
    selection_request request;  // for command_verdict::request
};

// Reads the command line and, for a request, parses it (in `track_buffer`).
[[nodiscard]] command_plan plan_command(std::span<char*> arguments,
                                        std::span<std::uint8_t> track_buffer) noexcept;

// The outcome of a command line that asks for no selection.
[[nodiscard]] outcome outcome_of(command_verdict verdict) noexcept;

struct update_plan {
    std::uint32_t write_back_sectors = 0;  // 0 when the walk failed
    // A failure outcome, or restart or stored: the write may go ahead.
    outcome next = outcome::not_found_embr;
};

// Stores the request in `data`, the sectors read, at the entry that the walk
// of them found (`walk`, `where`).
[[nodiscard]] update_plan plan_update(std::span<std::uint8_t> data, walk_outcome walk,
                                      const embrl_location& where, const command_plan& command) noexcept;

// Restart or stored: the update is made, and the write goes ahead.
[[nodiscard]] bool may_write(outcome next) noexcept;

// How a run that would end in `planned` ends on a device with `obstacle`
// (check_write_access): the open comes before everything else the device
// is asked, and a write that the device refuses is a write error.
[[nodiscard]] outcome end_on_device(outcome planned, write_obstacle obstacle) noexcept;

// The tool's whole run over its own argument vector; yields the exit status
// unless the restart command takes the process over.
[[nodiscard]] int run(int argc, char** argv) noexcept;

}  // namespace ospick
