#include <string_view>

#include "driver/driver.h"

namespace ospick {
namespace {

bool is_ascii_letter(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Compared in place: a length taken first would cost a call into libc
// for every argument.
bool is_text(const char* argument, std::string_view word) noexcept {
    // Stops at the argument's zero byte, since no word holds one.
    std::size_t i = 0;
    while (i < word.size() && argument[i] == word[i]) {
        ++i;
    }
    return i == word.size() && argument[i] == '\0';
}

}  // namespace

bool is_option(const char* argument) noexcept {
    return argument[0] == '-' && (argument[1] == '-' || is_ascii_letter(argument[1]));
}

command_line read_command_line(std::span<char*> arguments) noexcept {
    command_line line;
    // The usage text's own switches are slash-style; "/?" asks for help only
    // where a selection would start.
    bool help = !arguments.empty() && is_text(arguments[0], "/?");
    bool version = false;
    std::size_t kept = 0;
    for (char* argument : arguments) {
        if (!is_option(argument)) {
            arguments[kept++] = argument;
            continue;
        }
        if (is_text(argument, "-h") || is_text(argument, "--help")) {
            help = true;
        } else if (is_text(argument, "-V") || is_text(argument, "--version")) {
            version = true;
        } else if (is_text(argument, NO_RESTART_OPTION)) {
            line.restart = false;
        } else if (line.unknown_option == nullptr) {
            line.unknown_option = argument;
        }
    }
    line.request_arguments = kept;
    if (line.unknown_option != nullptr) {
        line.verdict = command_verdict::unknown_option;
    } else if (help) {
        line.verdict = command_verdict::help;
    } else if (version) {
        line.verdict = command_verdict::version;
    } else if (kept == 0) {
        line.verdict = command_verdict::usage;
    } else {
        line.verdict = command_verdict::request;
    }
    return line;
}

}  // namespace ospick
