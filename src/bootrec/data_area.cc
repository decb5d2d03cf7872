/*
 * Follows a chain of tagged structures in which the place of each is known only from the counts
 * and lengths read before it. The order is therefore fixed: header, MPT, MBFT, MDT, then the MDT
 * records up to the first flagged one. The walk stops at the first hop that is missing or does not
 * fit and returns the outcome for that hop. Each head is taken through slice, so a large count or
 * length in the data ends the walk early and leads to no read past the end.
 */
#include <algorithm>

#include "bootrec/bootrec.h"
#include "disk/geometry.h"

namespace ospick {
namespace {

using bytes = std::span<const std::uint8_t>;

// Tags carry no terminator; the byte after the last letter is never looked at.
bool has_tag(bytes head, std::string_view tag) noexcept {
    return head.size() >= tag.size() &&
           std::equal(tag.begin(), tag.end(), head.begin(), [](char letter, std::uint8_t byte) {
               return static_cast<std::uint8_t>(letter) == byte;
           });
}

// A structure is only taken when all of it lies inside the data read.
bytes tagged_head(bytes data, std::size_t offset, std::size_t head_size, std::string_view tag) noexcept {
    const bytes head = slice(data, offset, head_size);
    // A head that does not fit comes back empty from slice, and has_tag fails on it because it is
    // shorter than the tag. One test by the caller thus covers both a missing structure and a
    // wrong tag.
    return has_tag(head, tag) ? head : bytes{};
}

}  // namespace

walk_outcome find_embrl_entry(bytes data, embrl_location& where) noexcept {
    where = {};
    bytes header = tagged_head(data, EMBR_SECTOR_1_OFFSET, EMBR_HEAD_SIZE, EMBR_TAG);
    where.header_offset = EMBR_SECTOR_1_OFFSET;
    if (header.empty()) {
        header = tagged_head(data, EMBR_SECTOR_2_OFFSET, EMBR_HEAD_SIZE, EMBR_TAG);
        where.header_offset = EMBR_SECTOR_2_OFFSET;
    }
    if (header.empty()) {
        return walk_outcome::not_found_embr;
    }
    where.header_sector_count = header[EMBR_SECTOR_COUNT_OFFSET];

    where.mpt_offset = where.header_offset + EMBR_HEAD_SIZE;
    const bytes mpt = tagged_head(data, where.mpt_offset, MPT_HEAD_SIZE, MPT_TAG);
    if (mpt.empty()) {
        return walk_outcome::not_found_mpt;
    }
    where.mpt_record_count = mpt[MPT_RECORD_COUNT_OFFSET];

    where.mbft_offset = where.mpt_offset + MPT_HEAD_SIZE + MPT_RECORD_SIZE * where.mpt_record_count;
    // The MPT records are skipped by their count alone: 2 records after an MPT at 530 put the MBFT
    // at 530 + 10 + 56 = 596. Should they run past the data, this slice is empty.
    const bytes mbft = tagged_head(data, where.mbft_offset, MBFT_HEAD_SIZE, MBFT_TAG);
    if (mbft.empty()) {
        return walk_outcome::not_found_mbft;
    }
    where.mbft_record_count = mbft[MBFT_RECORD_COUNT_OFFSET];

    // An MBFT record that runs past the data hides where the MDT starts.
    std::size_t position = where.mbft_offset + MBFT_HEAD_SIZE;
    for (unsigned record = 0; record < where.mbft_record_count; ++record) {
        const bytes head = slice(data, position, MBFT_RECORD_HEAD_SIZE);
        if (head.empty()) {
            return walk_outcome::not_found_mdt;
        }
        const std::size_t size = MBFT_RECORD_HEAD_SIZE + head[MBFT_RECORD_TAIL_LENGTH_OFFSET];
        if (slice(data, position, size).empty()) {
            return walk_outcome::not_found_mdt;
        }
        position += size;
    }

    where.mdt_offset = position;
    const bytes mdt = tagged_head(data, where.mdt_offset, MDT_HEAD_SIZE, MDT_TAG);
    if (mdt.empty()) {
        return walk_outcome::not_found_mdt;
    }
    where.mdt_record_count = mdt[MDT_RECORD_COUNT_OFFSET];

    // Every record visited must fit whole, the flagged one with its parm string.
    position = where.mdt_offset + MDT_HEAD_SIZE;
    for (unsigned record = 0; record < where.mdt_record_count; ++record) {
        const bytes head = slice(data, position, MDT_RECORD_HEAD_SIZE);
        if (head.empty()) {
            return walk_outcome::not_found_embrl;
        }
        const std::uint8_t parm_length = head[MDT_RECORD_PARM_LENGTH_OFFSET];
        const std::size_t size = MDT_RECORD_HEAD_SIZE + parm_length;
        if (slice(data, position, size).empty()) {
            return walk_outcome::not_found_embrl;
        }
        // Only this bit counts: 0xFF passes and 0xDF does not. Records after the first match are
        // not looked at.
        if ((head[MDT_RECORD_FLAGS_OFFSET] & EMBRL_FLAG) != 0) {
            where.entry_offset = position;
            where.parm_length = parm_length;
            return walk_outcome::found;
        }
        position += size;
    }
    return walk_outcome::not_found_embrl;
}

std::uint32_t write_back_count(std::uint8_t header_sector_count) noexcept {
    if (header_sector_count == 0 || header_sector_count > TRACK_SECTORS) {
        return TRACK_SECTORS;
    }
    return header_sector_count;
}

}  // namespace ospick
