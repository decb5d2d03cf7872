#include "support/test_chain.h"

#include <cctype>

namespace ospick::testing {
namespace {

// The layout, byte by byte as the boot manager defines it. Each offset
// counts from the first byte of the structure it is named after.
constexpr std::size_t SECTOR_BYTES = 512;
constexpr std::size_t HEADER_SECTOR_COUNT = 5;   // EMBR: "EMBR", 1 byte, the count
constexpr std::size_t HEADER_TO_MPT = 18;        // EMBR: the MPT follows its 18 bytes
constexpr std::size_t MPT_COUNT = 4;             // MPT: "MPT", 1 byte, the count
constexpr std::size_t MPT_TO_RECORDS = 10;       // MPT: 10 bytes of head
constexpr std::size_t MPT_RECORD_BYTES = 28;     // MPT record: 28 bytes, all opaque
constexpr std::size_t MBFT_COUNT = 5;            // MBFT: "MBFT", 1 byte, the count
constexpr std::size_t MBFT_TO_RECORDS = 6;       // MBFT: 6 bytes of head
constexpr std::size_t MBFT_TAIL_LENGTH = 26;     // MBFT record: 26 opaque bytes, then t
constexpr std::size_t MBFT_RECORD_BYTES = 28;    // MBFT record: 28 bytes, then t of tail
constexpr std::size_t MDT_COUNT = 4;             // MDT: "MDT", 1 byte, the count
constexpr std::size_t MDT_TO_RECORDS = 16;       // MDT: 16 bytes of head
constexpr std::size_t MDT_RECORD_FLAG_BYTE = 0;  // MDT record: the flag byte first
constexpr std::size_t MDT_PARM_LENGTH = 30;      // MDT record: 29 opaque bytes, then p
constexpr std::size_t MDT_RECORD_BYTES = 32;     // MDT record: 32 bytes, then p of parm
constexpr std::size_t SELECTOR_IN_ENTRY = 71;    // parm string byte 39: 32 + 39

void put(std::vector<std::uint8_t>& data, std::size_t offset, std::uint8_t value) {
    if (offset < data.size()) {
        data[offset] = value;
    }
}

}  // namespace

void put_text(std::vector<std::uint8_t>& data, std::size_t offset, std::string_view text) {
    for (const char letter : text) {
        put(data, offset++, static_cast<std::uint8_t>(letter));
    }
}

built_chain build_chain(const chain_layout& layout) {
    built_chain chain;
    chain.data.resize(layout.data_size);
    std::uint32_t state = layout.fill_seed * 2654435761U + 1U;
    for (auto& byte : chain.data) {
        state = state * 1664525U + 1013904223U;
        byte = static_cast<std::uint8_t>(state >> 24U);
    }
    auto& data = chain.data;

    chain.header = std::size_t{layout.header_sector} * SECTOR_BYTES;
    put_text(data, chain.header, "EMBR");
    put(data, chain.header + HEADER_SECTOR_COUNT, layout.header_sector_count);

    chain.mpt = chain.header + HEADER_TO_MPT;
    put_text(data, chain.mpt, "MPT");
    put(data, chain.mpt + MPT_COUNT, layout.mpt_records);

    chain.mbft = chain.mpt + MPT_TO_RECORDS + MPT_RECORD_BYTES * layout.mpt_records;
    put_text(data, chain.mbft, "MBFT");
    put(data, chain.mbft + MBFT_COUNT,
        layout.mbft_count.value_or(static_cast<std::uint8_t>(layout.mbft_tails.size())));
    std::size_t position = chain.mbft + MBFT_TO_RECORDS;
    for (const std::uint8_t tail : layout.mbft_tails) {
        put(data, position + MBFT_TAIL_LENGTH, tail);
        position += MBFT_RECORD_BYTES + tail;
    }

    chain.mdt = position;
    put_text(data, chain.mdt, "MDT");
    put(data, chain.mdt + MDT_COUNT,
        layout.mdt_count.value_or(static_cast<std::uint8_t>(layout.mdt_records.size())));
    position = chain.mdt + MDT_TO_RECORDS;
    for (const mdt_record_layout& record : layout.mdt_records) {
        chain.mdt_records.push_back(position);
        put(data, position + MDT_RECORD_FLAG_BYTE, record.flags);
        put(data, position + MDT_PARM_LENGTH, record.parm_length);
        position += MDT_RECORD_BYTES + record.parm_length;
    }
    return chain;
}

entry_bytes text_at(std::size_t offset, std::string_view text, std::size_t zeros_after) {
    entry_bytes bytes;
    for (const char letter : text) {
        bytes[offset++] = static_cast<std::uint8_t>(letter);
    }
    for (std::size_t i = 0; i < zeros_after; ++i) {
        bytes[offset++] = 0;
    }
    return bytes;
}

entry_bytes selector(std::uint8_t value) {
    return {{SELECTOR_IN_ENTRY, value}};
}

entry_bytes operator+(entry_bytes a, const entry_bytes& b) {
    a.insert(b.begin(), b.end());
    return a;
}

std::string test_name(std::string_view description) {
    std::string name(description);
    for (char& c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            c = '_';
        }
    }
    return name;
}

}  // namespace ospick::testing
