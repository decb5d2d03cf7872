// ospick-inspect: shows where ospick finds the boot manager's data on a disk
// or an image, the selection stored there, and, given ospick's arguments
// after "--", what ospick would do with them. It opens nothing for writing:
// the update runs on a copy in memory. With --json the same report is one
// JSON object, for scripts and fleet engines. With --scan it reads every
// disk of the machine instead, to find those that hold the data.
//
//   ospick-inspect [--json] [DEVICE_OR_IMAGE] [-- OSPICK_ARGS...]
//   ospick-inspect --scan [--json]
#include <array>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

#include "inspect/inspect.h"

#ifndef OSPICK_VERSION
#error "the build defines OSPICK_VERSION, the project's version"
#endif

namespace {

constexpr int USAGE_STATUS = 1;

struct inspector_command {
    bool help = false;
    bool version = false;
    bool json = false;
    bool scan = false;
    bool refused = false;
    const char* device = nullptr;
    std::optional<std::span<char* const>> ospick_arguments;  // after "--", for a dry run
};

// The inspector's options: read_arguments looks them up here, and the usage
// text lists them.
constexpr std::array<ospick::option<inspector_command>, 4> OPTIONS = {{
    {"", "--json", &inspector_command::json, "", "one JSON object instead of the table"},
    {"", "--scan", &inspector_command::scan, "", "read every disk, and say which hold the data"},
    {"-h", "--help", &inspector_command::help, "", "show this help"},
    {"-V", "--version", &inspector_command::version, "", "show the version"},
}};

constexpr std::string_view USAGE_HEAD =
    "usage: ospick-inspect [--json] [DEVICE_OR_IMAGE] [-- OSPICK_ARGS...]\n"
    "       ospick-inspect --scan [--json]\n"
    "Shows the boot manager data that ospick reads, read-only. Without a\n"
    "device, the one that drvmap.inf maps to drive 0x80 is read. After \"--\",\n"
    "ospick's arguments: a dry run of what ospick would do, in memory.\n"
    "With --scan, every disk of this machine is read instead: which of them\n"
    "hold the data, and the drvmap.inf line that names each.\n";
constexpr auto OPTION_ROWS = ospick::help_rows<OPTIONS>();
constexpr auto USAGE_TEXT = ospick::joined<USAGE_HEAD, OPTION_ROWS>();

// Before "--", every argument that begins with '-' is one of the
// inspector's own options; a device path that begins with one is given as
// "./-name". At most one device.
inspector_command read_arguments(std::span<char* const> arguments) {
    static_assert(ospick::takes_no_value(OPTIONS), "the reader takes no option's value yet");
    inspector_command command;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument == "--") {
            command.ospick_arguments = arguments.subspan(i + 1);
            break;
        }
        const ospick::option<inspector_command>* given = ospick::find_option(OPTIONS, arguments[i]);
        if (given != nullptr) {
            command.*(given->sets) = true;
        } else if (argument.starts_with('-') || command.device != nullptr) {
            command.refused = true;
        } else {
            command.device = arguments[i];
        }
    }
    // The scan reads every disk: it takes no device and no dry run.
    command.refused |= command.scan && (command.device != nullptr || command.ospick_arguments);
    return command;
}

}  // namespace

int main(int argc, char** argv) {
    const inspector_command command =
        read_arguments(std::span<char* const>(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)));
    if (command.refused) {
        std::fputs(USAGE_TEXT.data(), stderr);
        return USAGE_STATUS;
    }
    if (command.help) {
        std::fputs(USAGE_TEXT.data(), stdout);
        return 0;
    }
    if (command.version) {
        std::puts("ospick-inspect " OSPICK_VERSION);
        return 0;
    }
    using namespace ospick::inspect;
    if (command.scan) {
        const scan_report scan = scan_disks();
        if (command.json) {
            print_scan_json(scan);
        } else {
            print_scan_text(scan);
        }
        return exit_status_of(scan);
    }
    const inspection report = inspect_disk(command.device, command.ospick_arguments);
    if (command.json) {
        print_json(report);
    } else {
        print_text(report);
    }
    return exit_status_of(report);
}
