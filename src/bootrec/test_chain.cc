/*
 * Builds disk images in memory for tests: noise bytes with a chain of tagged tables written over
 * them, the place of each table worked out from the one before. build_chain keeps a running offset
 * and hands back where each table landed along with the bytes. A layout can state record counts
 * that differ from the records laid down, or a size too small to hold them. The other helpers make
 * sets of bytes keyed by offset, and plain identifiers from free text.
 */
#include "bootrec/test_chain.h"

#include <cctype>

namespace ospick::testing {
namespace {

// A byte past the end is dropped, so a layout larger than data_size gives a chain cut off there,
// while the offsets still advance as if it fitted.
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
        // The fill depends on the seed alone, so a failing image can be built again; seed 0 starts
        // the state at 1 and gives 60 as the first byte. Bytes that no table writes keep this
        // noise and are not zero.
        state = state * 1664525U + 1013904223U;
        byte = static_cast<std::uint8_t>(state >> 24U);
    }
    auto& data = chain.data;

    chain.header = std::size_t{layout.header_sector} * 512U;
    put_text(data, chain.header, EMBR_TAG);
    put(data, chain.header + EMBR_SECTOR_COUNT, layout.header_sector_count);

    chain.mpt = chain.header + EMBR_MPT;
    put_text(data, chain.mpt, MPT_TAG);
    put(data, chain.mpt + MPT_RECORD_COUNT, layout.mpt_records);

    chain.mbft = chain.mpt + MPT_RECORDS + MPT_RECORD_SIZE * layout.mpt_records;
    put_text(data, chain.mbft, MBFT_TAG);
    put(data, chain.mbft + MBFT_RECORD_COUNT,
        layout.mbft_count.value_or(static_cast<std::uint8_t>(layout.mbft_tails.size())));
    std::size_t position = chain.mbft + MBFT_RECORDS;
    for (const std::uint8_t tail : layout.mbft_tails) {
        put(data, position + MBFT_RECORD_TAIL_LENGTH, tail);
        position += MBFT_RECORD_TAIL + tail;
    }

    chain.mdt = position;
    put_text(data, chain.mdt, MDT_TAG);
    put(data, chain.mdt + MDT_RECORD_COUNT,
        layout.mdt_count.value_or(static_cast<std::uint8_t>(layout.mdt_records.size())));
    position = chain.mdt + MDT_RECORDS;
    for (const mdt_record_layout& record : layout.mdt_records) {
        // Recorded even where the record lies past the end of the data, so compare it with
        // data.size() before reading there.
        chain.mdt_records.push_back(position);
        put(data, position + MDT_RECORD_FLAGS, record.flags);
        put(data, position + MDT_RECORD_PARM_LENGTH, record.parm_length);
        position += MDT_RECORD_PARM + record.parm_length;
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
    return {{ENTRY_SELECTOR, value}};
}

// Where both sides set the same offset, the byte from a stays, since insert does not replace an
// existing key.
entry_bytes operator+(entry_bytes a, const entry_bytes& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// Different descriptions can give the same name: "a-b" and "a b" both become "a_b".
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
