/*
 * Splits a command line in one pass: options set flags, and other arguments are moved to the front
 * of the caller's own span. The verdict is chosen only after the pass, so an option counts
 * wherever it stands.
 */
#include <string_view>

#include "driver/driver.h"

namespace ospick {
namespace {

bool is_ascii_letter(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

bool is_option(const char* argument) noexcept {
    // Needs a zero-terminated text: an empty one fails the first test, and a lone "-" has its zero
    // byte compared next, so nothing past the end is read.
    return argument[0] == '-' && (argument[1] == '-' || is_ascii_letter(argument[1]));
}

command_line read_command_line(std::span<char*> arguments) noexcept {
    static_assert(takes_no_value(OPTIONS), "the reader takes no option's value yet");
    command_line line;
    // The usage text's own switches are slash-style; "/?" asks for help only
    // where a selection would start.
    line.help = !arguments.empty() && is_text(arguments[0], "/?");
    bool unknown = false;
    std::size_t kept = 0;
    for (char* argument : arguments) {
        if (!is_option(argument)) {
            // `kept` never passes the argument being read, so no unread pointer is overwritten.
            arguments[kept++] = argument;
            continue;
        }
        const option<command_line>* given = find_option(OPTIONS, argument);
        if (given == nullptr) {
            unknown = true;
        } else {
            line.*(given->sets) = true;
        }
    }
    line.request_arguments = kept;
    if (unknown) {
        line.verdict = command_verdict::unknown_option;
    } else if (line.help) {
        line.verdict = command_verdict::help;
    } else if (line.version) {
        line.verdict = command_verdict::version;
    } else if (kept == 0) {
        line.verdict = command_verdict::usage;
    } else {
        line.verdict = command_verdict::request;
    }
    return line;
}

}  // namespace ospick
