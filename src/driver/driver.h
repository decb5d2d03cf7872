// The driver: the command line, the order of the stages, every message and
// exit status, and the restart. It alone writes to standard output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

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

// The option that stores the selection and exits instead of restarting.
inline constexpr std::string_view NO_RESTART_OPTION = "--no-restart";
// The switch that gives an ims name; where it is missing, "/IMS=".
inline constexpr std::string_view IMS_SWITCH = "/ims=";
inline constexpr std::string_view IMS_SWITCH_UPPER = "/IMS=";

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
    // For unknown_option: the first option that is not one of ospick's.
    const char* unknown_option = nullptr;
};

// ospick's options: read_command_line looks them up here, and the help text
// lists them (outcome.cc).
inline constexpr std::array<option<command_line>, 3> OPTIONS = {{
    {"-h", "--help", &command_line::help, "", "show this help (also '/?' first) and exit; nothing is opened"},
    {"-V", "--version", &command_line::version, "", "show the version and exit; nothing is opened"},
    {"", NO_RESTART_OPTION, &command_line::no_restart, "",
     "store the selection, then exit instead of restarting"},
}};

// Takes the options out of `arguments` (those after the program's name).
[[nodiscard]] command_line read_command_line(std::span<char*> arguments) noexcept;

// Turns the arguments that name a selection (at least one) into a request.
// The request text is built in `track_buffer`, zero-terminated and cut to
// fit; the request keeps copies of all it needs from it.
[[nodiscard]] selection_request parse_request(std::span<const char* const> arguments,
                                              std::span<std::uint8_t> track_buffer) noexcept;

// How parse_request read the arguments, for those who explain a request
// (the inspector's warnings): the number it read, and where in the request
// text each part lies.
struct request_reading {
    std::uint32_t number = 0;        // strtoul's value for the first argument
    bool negative = false;           // the number had a minus sign
    std::size_t number_digits = 0;   // the digits read; 0: no number
    std::size_t number_end = 0;      // where the number ends in the first argument
    std::size_t first_length = 0;    // of the first argument in the request text
    std::size_t text_length = 0;     // of the request text, as cut to fit
    std::size_t switch_at = 0;       // where the ims switch begins; text_length: none
    bool upper_case_switch = false;  // the switch found is "/IMS="
};

[[nodiscard]] selection_request parse_request(std::span<const char* const> arguments,
                                              std::span<std::uint8_t> track_buffer,
                                              request_reading& reading) noexcept;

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
    request_reading reading;    // how parse_request read it, likewise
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

// --- Texts for people, built in a caller's buffer (text.cc) -----------------

// A line being built: what does not fit is cut, and it stays zero-terminated.
struct line_buffer {
    std::span<char> room;  // at least one byte
    std::size_t length = 0;
};

void append(line_buffer& line, std::string_view text) noexcept;
void append_number(line_buffer& line, std::size_t number) noexcept;
void append_hex_byte(line_buffer& line, std::uint8_t byte) noexcept;  // "0x0a"
// Bytes in double quotes: printable ASCII as itself, '"' and '\' after a
// backslash, any other byte as \xNN.
void append_quoted(line_buffer& line, std::span<const std::uint8_t> text) noexcept;
// One word for a POSIX shell: as it is when it needs no quotes, else in
// single quotes, or in $'...' with \xNN for the bytes that do not print.
void append_shell_word(line_buffer& line, std::span<const std::uint8_t> word) noexcept;

[[nodiscard]] inline std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The bytes of a zero-terminated text, as far as its zero byte or `most`
// bytes. The bound keeps the compiler from making the search a call of
// strlen: one more symbol for the loader to bind in every run.
[[nodiscard]] inline std::span<const std::uint8_t> bytes_of_text(const char* text,
                                                                 std::size_t most) noexcept {
    std::size_t length = 0;
    while (length < most && text[length] != '\0') {
        ++length;
    }
    return {reinterpret_cast<const std::uint8_t*>(text), length};
}

template <std::size_t N>
[[nodiscard]] std::span<const std::uint8_t> bytes_of_text(const std::array<char, N>& text) noexcept {
    return bytes_of_text(text.data(), N);
}

// Keeps a copy of the sectors in `to`, the same size.
void copy_sectors(std::span<const std::uint8_t> from, std::span<std::uint8_t> to) noexcept;

// The line after "Unknown option.", naming the option.
void append_unknown_option(line_buffer& line, const char* option) noexcept;

// --- The way back: the request that stores a selection again (way_back.cc) --

// The longest argument that a stored selection takes: a whole description
// field, the switch and a whole ims name field.
inline constexpr std::size_t WAY_BACK_ARGUMENT_MAX =
    ENTRY_DESCRIPTION_SIZE + IMS_SWITCH.size() + ENTRY_IMS_NAME_SIZE;
// Only the description and ims name fields can differ once the selector
// byte is given back.
inline constexpr std::size_t WAY_BACK_DIFFERENCES_MAX = ENTRY_DESCRIPTION_SIZE + ENTRY_IMS_NAME_SIZE;

enum class way_back_outcome : std::uint8_t {
    restores,      // the request gives back every byte as read
    differs,       // it stores the same selection again, but some bytes differ from those read
    no_request,    // no request stores that selection: ospick reads `argument` otherwise, or refuses it
    no_selection,  // the data holds no entry, or no selector byte in its parm string
};

struct way_back {
    way_back_outcome result = way_back_outcome::no_selection;
    stored_selection stored;  // the selection read, which the request is to store again
    // After "ospick --no-restart": for restores and differs, the request;
    // for no_request, the nearest one, which does otherwise (empty where
    // no argument at all comes near: a selector byte of 0).
    std::array<char, WAY_BACK_ARGUMENT_MAX + 1> argument{};
    std::size_t entry_offset = 0;  // of the entry that holds it
    // For differs: the offsets, in the data, of the bytes that would differ.
    std::array<std::size_t, WAY_BACK_DIFFERENCES_MAX> differing{};
    std::size_t differing_count = 0;
    // How ospick reads the argument (its unknown_option left null), and
    // where its run ends.
    command_plan read_as;
    outcome end = outcome::usage;
};

// The request that stores the selection found in `read`, the sectors read,
// again: planned on `now` (the sectors after another request, or `read`
// itself) in `scratch`, as ospick plans any request, and compared with
// `read`. The three spans are the same size.
[[nodiscard]] way_back plan_way_back(std::span<const std::uint8_t> read, std::span<const std::uint8_t> now,
                                     std::span<std::uint8_t> scratch) noexcept;

// What ospick --no-restart says after its message, given the sectors read
// and as written: what the run replaced, and the request that puts it back
// (planned in `scratch`); or that no byte changed.
inline constexpr std::size_t REPLACED_TEXT_SIZE = 1024;
void append_replaced(line_buffer& text, std::span<const std::uint8_t> read, std::span<const std::uint8_t> now,
                     std::span<std::uint8_t> scratch) noexcept;

// "entry number 1, ims name "old"": what a stored selection asks for.
void append_selection(line_buffer& line, const stored_selection& selection) noexcept;
// "ospick --no-restart 1/ims=old", quoted for a shell.
void append_way_back_command(line_buffer& line, const way_back& back) noexcept;
// "bytes 800 to 804 (the description field) and 830 (the ims name field)":
// the bytes that would differ.
void append_differing(line_buffer& line, const way_back& back) noexcept;
// Why no request stores it: "ospick reads '7 Days' as entry number 7".
void append_why_no_request(line_buffer& line, const stored_selection& selection,
                           const way_back& back) noexcept;
// How a run that would end in `planned` ends on a device with `obstacle`
// (check_write_access): the open comes before everything else the device
// is asked, and a write that the device refuses is a write error.
[[nodiscard]] outcome end_on_device(outcome planned, write_obstacle obstacle) noexcept;

// The tool's whole run over its own argument vector; yields the exit status
// unless the restart command takes the process over.
[[nodiscard]] int run(int argc, char** argv) noexcept;

}  // namespace ospick
