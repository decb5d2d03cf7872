#include <algorithm>

#include "bootrec/bootrec.h"
#include "disk/geometry.h"

namespace ospick {
namespace {

// The length of a zero-terminated field, found in place rather than by a
// call into libc.
template <std::size_t N>
std::size_t text_length(const std::array<char, N>& text) noexcept {
    return static_cast<std::size_t>(std::find(text.begin(), text.end(), '\0') - text.begin());
}

}  // namespace

update_outcome apply_selection(std::span<std::uint8_t> data, std::size_t entry_offset,
                               const selection_request& request, std::uint32_t write_back_sectors) noexcept {
    const std::span<const std::uint8_t> head =
        slice(std::span<const std::uint8_t>(data), entry_offset, MDT_RECORD_HEAD_SIZE);
    if (head.empty()) {
        return update_outcome::outside_data_area;
    }
    const std::uint8_t parm_length = head[MDT_RECORD_PARM_LENGTH_OFFSET];
    const std::span<std::uint8_t> entry = slice(data, entry_offset, MDT_RECORD_HEAD_SIZE + parm_length);
    if (entry.empty()) {
        return update_outcome::outside_data_area;
    }

    const std::size_t ims_length = text_length(request.ims_name);
    if (parm_length < MIN_PARM_LENGTH || (ims_length != 0 && parm_length < MIN_PARM_LENGTH_WITH_IMS)) {
        return update_outcome::parm_too_small;
    }

    // A selection that only partly reaches the disk is worse than none: the
    // write-back must cover the last byte this update changes.
    const bool writes_ims_name = parm_length >= MIN_PARM_LENGTH_WITH_IMS;
    const std::size_t last_written =
        writes_ims_name ? ENTRY_IMS_NAME_OFFSET + ims_length : ENTRY_SELECTOR_OFFSET;
    if (entry_offset + last_written >= std::size_t{write_back_sectors} * SECTOR_SIZE) {
        return update_outcome::outside_data_area;
    }

    switch (request.kind) {
    case selection_kind::by_entry_number:
        entry[ENTRY_SELECTOR_OFFSET] = request.entry_number;
        break;
    case selection_kind::next_entry:
        entry[ENTRY_SELECTOR_OFFSET] = SELECTOR_NEXT_ENTRY;
        break;
    case selection_kind::by_description: {
        const auto field = entry.subspan(ENTRY_DESCRIPTION_OFFSET, ENTRY_DESCRIPTION_SIZE);
        const std::size_t length = text_length(request.description);
        std::fill(field.begin(), field.end(), std::uint8_t{0});
        std::copy_n(request.description.begin(), length, field.begin());
        entry[ENTRY_SELECTOR_OFFSET] = SELECTOR_BY_DESCRIPTION;
        break;
    }
    }

    // The name and one zero byte; the field's bytes after that zero stay.
    if (writes_ims_name) {
        const auto field = entry.subspan(ENTRY_IMS_NAME_OFFSET, ims_length + 1);
        std::copy_n(request.ims_name.begin(), ims_length, field.begin());
        field[ims_length] = 0;
    }
    return update_outcome::stored;
}

}  // namespace ospick
