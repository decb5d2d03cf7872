// The boot manager record: the walk to the EMBRL entry and the update of it.
//
// Both work on the bytes read from the disk, given as a span: no offset past
// its end is ever read or written. Neither prints; each yields one outcome.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "bootrec/layout.h"

namespace ospick {

// The one way in which the data area is touched: `length` bytes at `offset`,
// or an empty span when any of them lies past the end. Lengths asked for are
// never 0, so empty always means "not there".
template <typename Byte>
[[nodiscard]] constexpr std::span<Byte> slice(std::span<Byte> data, std::size_t offset,
                                              std::size_t length) noexcept {
    if (offset > data.size() || length > data.size() - offset) {
        return {};
    }
    return data.subspan(offset, length);
}

enum class walk_outcome : std::uint8_t {
    found,
    not_found_embr,
    not_found_mpt,
    not_found_mbft,
    not_found_mdt,
    not_found_embrl,
};

struct embrl_location {
    std::size_t header_offset = 0;
    std::size_t mpt_offset = 0;
    std::size_t mbft_offset = 0;
    std::size_t mdt_offset = 0;
    std::size_t entry_offset = 0;  // the entry's flag byte
    std::uint8_t header_sector_count = 0;
    std::uint8_t mpt_record_count = 0;
    std::uint8_t mbft_record_count = 0;
    std::uint8_t mdt_record_count = 0;
    std::uint8_t parm_length = 0;
};

// Reads only. On found, `where` holds the entry and every hop on the way;
// on any other outcome its contents mean nothing.
[[nodiscard]] walk_outcome find_embrl_entry(std::span<const std::uint8_t> data,
                                            embrl_location& where) noexcept;

// The header sector count when it lies from 1 to 63, else 63.
[[nodiscard]] std::uint32_t write_back_count(std::uint8_t header_sector_count) noexcept;

enum class selection_kind : std::uint8_t { by_entry_number, next_entry, by_description };

// The longest texts a request stores. A description may fill its whole
// field: no zero byte needs to end it there, since the selector byte follows
// and a shorter one is padded with zeros. An ims name is written with the
// zero byte that ends it, and the bytes of its field after that zero stay as
// they were, so the field holds one character less.
inline constexpr std::size_t DESCRIPTION_MAX = ENTRY_DESCRIPTION_SIZE;
inline constexpr std::size_t IMS_NAME_MAX = ENTRY_IMS_NAME_SIZE - 1;

struct selection_request {
    selection_kind kind = selection_kind::by_description;
    std::uint8_t entry_number = 0;
    std::array<char, DESCRIPTION_MAX + 1> description{};  // zero-terminated
    std::array<char, IMS_NAME_MAX + 1> ims_name{};        // zero-terminated
};

enum class update_outcome : std::uint8_t {
    stored,
    parm_too_small,
    // The bytes the update writes would not all reach the disk: the
    // write-back ends before them, or the entry is not inside the data.
    outside_data_area,
};

// Stores `request` in the entry at `entry_offset`. Every check is made before
// the first byte is written, so on any outcome but stored nothing changed.
[[nodiscard]] update_outcome apply_selection(std::span<std::uint8_t> data, std::size_t entry_offset,
                                             const selection_request& request,
                                             std::uint32_t write_back_sectors) noexcept;

}  // namespace ospick
