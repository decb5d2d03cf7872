// A program's options as one table: each option's spellings, the flag it
// sets, whether it takes a value, and its line of the help text. The
// program's reader of the command line looks options up in it, and its help
// text lists it, made here at compile time; the shell completions are
// checked against that help text. Constant data and constexpr code only:
// ospick itself uses it, and allocates nothing.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <numeric>
#include <string_view>

namespace ospick {

template <typename Flags>
struct option {
    std::string_view short_spelling;  // "-h", or empty
    std::string_view long_spelling;   // "--help"
    bool Flags::*sets;                // the flag that the option sets
    std::string_view value;           // the name of its value ("FILE"), or empty: it takes none
    std::string_view help;            // its line in the help text
};

// True when `argument`, a zero-terminated text, is `word` and no more.
// Compared in place: a length taken first would cost a call into libc for
// every argument.
constexpr bool is_text(const char* argument, std::string_view word) noexcept {
    // Stops at the argument's zero byte, since no word holds one.
    std::size_t i = 0;
    while (i < word.size() && argument[i] == word[i]) {
        ++i;
    }
    return i == word.size() && argument[i] == '\0';
}

// The option that `argument` spells, or nullptr.
template <typename Flags, std::size_t N>
constexpr const option<Flags>* find_option(const std::array<option<Flags>, N>& options,
                                           const char* argument) noexcept {
    const auto found =
        std::find_if(options.begin(), options.end(), [argument](const option<Flags>& candidate) {
            return (!candidate.short_spelling.empty() && is_text(argument, candidate.short_spelling)) ||
                   is_text(argument, candidate.long_spelling);
        });
    return found == options.end() ? nullptr : &*found;
}

// Neither reader takes a value yet: a table whose option takes one must not
// build until its reader does.
template <typename Flags, std::size_t N>
constexpr bool takes_no_value(const std::array<option<Flags>, N>& options) noexcept {
    return std::all_of(options.begin(), options.end(),
                       [](const option<Flags>& candidate) { return candidate.value.empty(); });
}

namespace help_text {

inline constexpr std::string_view INDENT = "  ";
inline constexpr std::string_view SPELLING_SEPARATOR = ", ";
inline constexpr std::string_view VALUE_SEPARATOR = "=";
inline constexpr std::size_t COLUMN_GAP = 2;  // blanks after the longest spelling

// "-h, --help", "--no-restart" or "--map=FILE".
template <typename Flags>
constexpr std::size_t spelling_length(const option<Flags>& entry) noexcept {
    std::size_t length = entry.long_spelling.size();
    if (!entry.short_spelling.empty()) {
        length += entry.short_spelling.size() + SPELLING_SEPARATOR.size();
    }
    if (!entry.value.empty()) {
        length += VALUE_SEPARATOR.size() + entry.value.size();
    }
    return length;
}

template <typename Flags, std::size_t N>
constexpr std::size_t help_column(const std::array<option<Flags>, N>& options) noexcept {
    const std::size_t widest = std::accumulate(
        options.begin(), options.end(), std::size_t{0},
        [](std::size_t most, const option<Flags>& entry) { return std::max(most, spelling_length(entry)); });
    return INDENT.size() + widest + COLUMN_GAP;
}

template <typename Flags, std::size_t N>
constexpr std::size_t rows_length(const std::array<option<Flags>, N>& options) noexcept {
    return std::accumulate(options.begin(), options.end(), std::size_t{0},
                           [&options](std::size_t length, const option<Flags>& entry) {
                               return length + help_column(options) + entry.help.size() +
                                      1;  // and its line end
                           });
}

template <std::size_t Size>
constexpr std::size_t append(std::array<char, Size>& text, std::size_t at, std::string_view part) noexcept {
    for (const char c : part) {
        text[at++] = c;
    }
    return at;
}

constexpr std::string_view view_of(std::string_view text) noexcept {
    return text;
}

template <std::size_t Size>
constexpr std::string_view view_of(const std::array<char, Size>& text) noexcept {
    return {text.data(), Size - 1};  // without the zero that ends it
}

}  // namespace help_text

// The options' rows of a help text, zero-terminated: "  -h, --help  show
// this help\n", the help lines in one column two blanks after the longest
// spelling.
template <const auto& Options>
constexpr auto help_rows() noexcept {
    using namespace help_text;
    std::array<char, rows_length(Options) + 1> text{};
    std::size_t at = 0;
    for (const auto& entry : Options) {
        const std::size_t row = at;
        at = append(text, at, INDENT);
        if (!entry.short_spelling.empty()) {
            at = append(text, at, entry.short_spelling);
            at = append(text, at, SPELLING_SEPARATOR);
        }
        at = append(text, at, entry.long_spelling);
        if (!entry.value.empty()) {
            at = append(text, at, VALUE_SEPARATOR);
            at = append(text, at, entry.value);
        }
        while (at < row + help_column(Options)) {
            text[at++] = ' ';
        }
        at = append(text, at, entry.help);
        text[at++] = '\n';
    }
    return text;
}

// Texts (views of string literals, or arrays made by help_rows) joined into
// one, zero-terminated, at compile time.
template <const auto&... Parts>
constexpr auto joined() noexcept {
    using namespace help_text;
    std::array<char, (view_of(Parts).size() + ... + 1)> text{};
    std::size_t at = 0;
    ((at = append(text, at, view_of(Parts))), ...);
    return text;
}

}  // namespace ospick
