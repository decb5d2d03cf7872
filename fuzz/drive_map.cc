// Fuzz target: any drive map text for any drive number through
// find_device_path.
//
// Input: the drive number, then the text. The text is looked up twice: as the
// tool holds it (its first 119 bytes in a 128-byte area of zeros) and in a
// block of exactly its own size, so that a read past its end is seen.
//
// Checked: found exactly when the key "%2x=" occurs before the text's end
// (its first zero byte, or the end of the block); the path is then the 8
// bytes after the first match, fewer where the text ends sooner, and
// zero-terminated within the 9 bytes it has.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "disk/disk.h"

namespace {

using namespace ospick;

void require(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

void check_lookup(std::span<const char> block, std::uint8_t drive) {
    const std::string_view text(
        block.data(), static_cast<std::size_t>(std::find(block.begin(), block.end(), '\0') - block.begin()));
    std::array<char, 8> key{};
    require(std::snprintf(key.data(), key.size(), "%2x=", unsigned{drive}) == 3);
    const std::size_t match = text.find(std::string_view(key.data(), 3));

    device_path path;
    path.fill('\x5A');  // not a byte the lookup may leave behind
    const bool found = find_device_path(block, drive, path);
    require(found == (match != std::string_view::npos));
    if (!found) {
        return;
    }
    const std::string_view expected = text.substr(match + 3, 8);
    require(std::string_view(path.data(), expected.size()) == expected);
    require(std::all_of(path.begin() + static_cast<std::ptrdiff_t>(expected.size()), path.end(),
                        [](char c) { return c == '\0'; }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size == 0) {
        return -1;
    }
    const std::uint8_t drive = input[0];
    const std::size_t length = size - 1;

    std::array<char, DRIVE_MAP_SIZE> map{};
    std::memcpy(map.data(), input + 1, std::min(length, DRIVE_MAP_READ));
    check_lookup(map, drive);

    std::vector<char> exact(input + 1, input + size);
    check_lookup(exact, drive);
    return 0;
}
