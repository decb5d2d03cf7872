// Test support: lays out a boot manager chain in memory, so that tests and
// fuzz seeds can say what they want (where the header is, the counts, the
// tail and parm lengths, the flags) rather than spell out bytes. Not part of
// the tool.
//
// Its offsets are written out here again, from the boot manager's layout,
// and never taken from bootrec/layout.h: a wrong constant in the tool must
// not be wrong in the chains its tests are given as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ospick::testing {

inline constexpr std::size_t DATA_AREA_SIZE = 32256;  // sectors 0 to 62: 63 x 512
inline constexpr std::uint8_t EMBRL_FLAG_BIT = 0x20;  // bit 0x20 of an MDT record's flag byte

struct mdt_record_layout {
    std::uint8_t flags = 0;
    std::uint8_t parm_length = 60;
};

struct chain_layout {
    unsigned header_sector = 1;  // 1 or 2
    std::uint8_t header_sector_count = 63;
    std::uint8_t mpt_records = 2;
    std::vector<std::uint8_t> mbft_tails = {5, 0, 17};
    std::vector<mdt_record_layout> mdt_records = {{0x01, 50}, {EMBRL_FLAG_BIT, 60}, {0x00, 45}};
    // Counts written to the heads; by default the number of records given.
    std::optional<std::uint8_t> mbft_count;
    std::optional<std::uint8_t> mdt_count;
    std::size_t data_size = DATA_AREA_SIZE;
    // Seeds the filler of every byte the chain does not define, so that a
    // write to the wrong place shows up as a changed byte.
    std::uint32_t fill_seed = 1;
};

struct built_chain {
    std::vector<std::uint8_t> data;
    std::size_t header = 0;
    std::size_t mpt = 0;
    std::size_t mbft = 0;
    std::size_t mdt = 0;
    std::vector<std::size_t> mdt_records;  // where each record starts
};

// Bytes that would land past data_size are left out: a chain may run off the
// end on purpose.
[[nodiscard]] built_chain build_chain(const chain_layout& layout);

// Writes `text` at `offset`, as far as it fits.
void put_text(std::vector<std::uint8_t>& data, std::size_t offset, std::string_view text);

// Entry offset -> the byte expected there after an update; cases add them up.
// The selector byte is entry byte 71.
using entry_bytes = std::map<std::size_t, std::uint8_t>;
[[nodiscard]] entry_bytes text_at(std::size_t offset, std::string_view text, std::size_t zeros_after = 0);
[[nodiscard]] entry_bytes selector(std::uint8_t value);
[[nodiscard]] entry_bytes operator+(entry_bytes a, const entry_bytes& b);

// A case description turned into a test name GoogleTest accepts.
[[nodiscard]] std::string test_name(std::string_view description);

}  // namespace ospick::testing
