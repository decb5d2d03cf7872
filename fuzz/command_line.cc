// Fuzz target: any argument list through the front door and parse_request.
//
// Input: one repeat byte r, then the arguments, split at zero bytes (at least
// one argument, possibly empty). With r = 0xFF the whole list is given over
// and over until it joins to some 40,000 bytes (65,536 arguments at most; even
// empty ones join to that many blanks), past the track buffer's 32,768. Any
// other r gives the list once, which keeps the common case fast.
//
// Checked against a plain model of the command line. An argument that begins
// with "--", or with '-' and an ASCII letter, is an option: an unknown one
// refuses the run, then -h, --help or a first argument "/?" ask for help,
// then -V or --version for the version; --no-restart only drops the
// restart; with no other argument left the usage follows. An option never
// reaches the request, and a command line that asks no selection leaves the
// track buffer untouched. The request comes from the other arguments, in
// their order: the entry number is the
// low 8 bits of strtoul in base 10 saturated at 32 bits; a non-zero one gives
// a request by entry number, else "/NEXT" (any case) in the first five bytes
// of the description gives next entry; the description is at most 25 bytes,
// the ims name at most 8 and without '.', both zero-terminated, and taken
// from the joined text as cut to fit the buffer. Nothing is written past the
// track buffer, whose tail is poisoned.
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sanitizer/asan_interface.h>

#include "driver/driver.h"

namespace {

using namespace ospick;

constexpr std::size_t GUARD_SIZE = 4096;
constexpr std::size_t MOST_ARGUMENTS = std::size_t{1} << 16U;
constexpr std::uint8_t REPEAT = 0xFF;
constexpr std::size_t REPEATED_LENGTH = 40000;

alignas(64) std::array<std::uint8_t, TRACK_BUFFER_SIZE + GUARD_SIZE> area;

void require(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

// strtoul in base 10 as a 32-bit unsigned long has it, made from the host's
// 64-bit strtoull: above 2^32 - 1 saturates whatever the sign.
std::uint32_t model_number(const char* text) {
    while (std::isspace(static_cast<unsigned char>(*text)) != 0) {
        ++text;
    }
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') {
        ++text;
    }
    if (std::isdigit(static_cast<unsigned char>(*text)) == 0) {
        return 0;
    }
    errno = 0;
    const unsigned long long magnitude = std::strtoull(text, nullptr, 10);
    if (errno == ERANGE || magnitude > 0xFFFFFFFFULL) {
        return 0xFFFFFFFFU;
    }
    const auto value = static_cast<std::uint32_t>(magnitude);
    return negative ? 0U - value : value;
}

bool is_next_word(std::string_view description) {
    constexpr std::string_view word = "/NEXT";
    if (description.size() < word.size()) {
        return false;
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(description[i])) != word[i]) {
            return false;
        }
    }
    return true;
}

bool model_is_option(std::string_view argument) {
    if (argument.size() < 2 || argument[0] != '-') {
        return false;
    }
    const char next = argument[1];
    return next == '-' || (next >= 'A' && next <= 'Z') || (next >= 'a' && next <= 'z');
}

struct model_line {
    command_verdict verdict;
    bool restart;
    std::vector<const char*> kept;
};

model_line model_command_line(const std::vector<char*>& arguments) {
    bool unknown = false;
    bool help = !arguments.empty() && std::string_view(arguments[0]) == "/?";
    bool version = false;
    model_line line{command_verdict::usage, true, {}};
    for (const char* argument : arguments) {
        const std::string_view text = argument;
        if (!model_is_option(text)) {
            line.kept.push_back(argument);
        } else if (text == "-h" || text == "--help") {
            help = true;
        } else if (text == "-V" || text == "--version") {
            version = true;
        } else if (text == "--no-restart") {
            line.restart = false;
        } else {
            unknown = true;
        }
    }
    line.verdict = unknown             ? command_verdict::unknown_option
                   : help              ? command_verdict::help
                   : version           ? command_verdict::version
                   : line.kept.empty() ? command_verdict::usage
                                       : command_verdict::request;
    return line;
}

template <std::size_t N>
std::string_view held(const std::array<char, N>& field) {
    const char* end = std::find(field.begin(), field.end(), '\0');
    require(end != field.end());  // zero-terminated inside the field
    return {field.data(), static_cast<std::size_t>(end - field.data())};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    ASAN_POISON_MEMORY_REGION(area.data() + TRACK_BUFFER_SIZE, GUARD_SIZE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    const bool repeated = size != 0 && input[0] == REPEAT;
    // The argument bytes, each argument ended by a zero byte, in a block of
    // exactly that size so that reading past the last one is seen.
    const std::size_t given = size == 0 ? 0 : size - 1;
    std::vector<char> strings(given + 1);
    std::memcpy(strings.data(), input + (size == 0 ? 0 : 1), given);
    std::vector<char*> list;
    list.push_back(strings.data());
    for (std::size_t i = 0; i < given; ++i) {
        if (strings[i] == '\0') {
            list.push_back(strings.data() + i + 1);
        }
    }
    // The list joins to given + 1 bytes, its separating blank included.
    const std::size_t copies =
        repeated ? std::clamp(REPEATED_LENGTH / (given + 1) + 1, std::size_t{1}, MOST_ARGUMENTS / list.size())
                 : 1;
    // Copied in blocks, not argument by argument: the harness's own loops
    // would cost more than the code under test.
    std::vector<char*> given_arguments(copies * list.size());
    for (std::size_t copy = 0; copy < copies; ++copy) {
        std::memcpy(given_arguments.data() + copy * list.size(), list.data(), list.size() * sizeof(char*));
    }
    const model_line line = model_command_line(given_arguments);

    const std::span<std::uint8_t> track(area.data(), TRACK_BUFFER_SIZE);
    std::fill(track.begin(), track.end(), std::uint8_t{0});
    std::vector<char*> taken = given_arguments;
    const command_plan plan = plan_command(taken, track);
    require(plan.line.verdict == line.verdict);
    require(plan.line.no_restart == !line.restart);
    require(plan.line.request_arguments == line.kept.size());
    require(std::equal(line.kept.begin(), line.kept.end(), taken.begin()));
    if (line.verdict != command_verdict::request) {
        require(std::all_of(track.begin(), track.end(), [](std::uint8_t byte) { return byte == 0; }));
        return 0;
    }
    const std::vector<const char*>& arguments = line.kept;

    // The model's joined text, cut where the buffer's last byte begins.
    const std::size_t room = TRACK_BUFFER_SIZE - 1;
    std::string joined;
    for (std::size_t i = 0; i < arguments.size() && joined.size() < room; ++i) {
        if (i != 0) {
            joined += ' ';
        }
        joined += arguments[i];
    }
    if (joined.size() > room) {
        joined.resize(room);
    }

    const selection_request& request = plan.request;

    // The request text is the joined text, ended by a zero inside the buffer.
    require(std::memcmp(track.data(), joined.data(), joined.size()) == 0);
    require(track[joined.size()] == 0);

    const std::string_view description = held(request.description);
    const std::string_view ims = held(request.ims_name);
    require(description.size() <= 25);
    require(ims.size() <= 8);
    require(ims.find('.') == std::string_view::npos);

    const auto number = static_cast<std::uint8_t>(model_number(arguments[0]) & 0xFFU);
    require(request.entry_number == number);
    if (number != 0) {
        require(request.kind == selection_kind::by_entry_number);
        require(description.empty());
        return 0;
    }

    std::size_t cut = joined.find("/ims=");
    if (cut == std::string::npos) {
        cut = joined.find("/IMS=");
    }
    std::string model_ims;
    if (cut != std::string::npos) {
        model_ims = joined.substr(cut + 5, 8);
        model_ims.resize(std::min(model_ims.size(), model_ims.find('.')));
    }
    const std::string model_description = joined.substr(0, std::min<std::size_t>(cut, 25));
    require(ims == model_ims);
    require(description == model_description);
    require(request.kind ==
            (is_next_word(description) ? selection_kind::next_entry : selection_kind::by_description));
    return 0;
}
