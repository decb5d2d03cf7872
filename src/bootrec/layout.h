// The boot manager's data area, as far as ospick reads or writes it. Every
// offset counts from the first byte of the structure its prefix names; bytes
// not named here carry no meaning for ospick and go back as they were read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "disk/geometry.h"

namespace ospick {

// EMBR header: looked for at the start of sector 1, then of sector 2.
inline constexpr std::size_t EMBR_IN_SECTOR_1 = std::size_t{1} * SECTOR_SIZE;
inline constexpr std::size_t EMBR_IN_SECTOR_2 = std::size_t{2} * SECTOR_SIZE;
inline constexpr std::string_view EMBR_TAG = "EMBR";
inline constexpr std::size_t EMBR_SECTOR_COUNT = 5;  // header sector count
inline constexpr std::size_t EMBR_MPT = 18;          // the MPT follows the header
inline constexpr std::size_t EMBR_HEAD_SIZE = 18;

// MPT: n records of 28 bytes, none of them read.
inline constexpr std::string_view MPT_TAG = "MPT";
inline constexpr std::size_t MPT_RECORD_COUNT = 4;
inline constexpr std::size_t MPT_RECORDS = 10;
inline constexpr std::size_t MPT_HEAD_SIZE = 10;
inline constexpr std::size_t MPT_RECORD_SIZE = 28;

// MBFT: n records back to back, each 28 + its tail length bytes.
inline constexpr std::string_view MBFT_TAG = "MBFT";
inline constexpr std::size_t MBFT_RECORD_COUNT = 5;
inline constexpr std::size_t MBFT_RECORDS = 6;
inline constexpr std::size_t MBFT_HEAD_SIZE = 6;
inline constexpr std::size_t MBFT_RECORD_TAIL_LENGTH = 26;
inline constexpr std::size_t MBFT_RECORD_TAIL = 28;

// MDT: n records back to back, each 32 + its parm length bytes.
inline constexpr std::string_view MDT_TAG = "MDT";
inline constexpr std::size_t MDT_RECORD_COUNT = 4;
inline constexpr std::size_t MDT_RECORDS = 16;
inline constexpr std::size_t MDT_HEAD_SIZE = 16;
inline constexpr std::size_t MDT_RECORD_FLAGS = 0;
inline constexpr std::uint8_t EMBRL_FLAG = 0x20;
inline constexpr std::size_t MDT_RECORD_PARM_LENGTH = 30;
inline constexpr std::size_t MDT_RECORD_PARM = 32;

// EMBRL entry: the flagged MDT record, and the fields of its parm string.
inline constexpr std::size_t ENTRY_DESCRIPTION = 46;
inline constexpr std::size_t DESCRIPTION_FIELD_SIZE = 25;
inline constexpr std::size_t ENTRY_SELECTOR = 71;
inline constexpr std::size_t ENTRY_IMS_NAME = 72;
inline constexpr std::size_t IMS_NAME_FIELD_SIZE = 9;
inline constexpr std::uint8_t SELECTOR_NEXT_ENTRY = 0xFE;
inline constexpr std::uint8_t SELECTOR_BY_DESCRIPTION = 0xFF;
// One more than the parm string bytes the selector and a full ims name reach.
inline constexpr std::uint8_t MIN_PARM_LENGTH = 41;
inline constexpr std::uint8_t MIN_PARM_LENGTH_WITH_IMS = 50;

static_assert(ENTRY_DESCRIPTION + DESCRIPTION_FIELD_SIZE == ENTRY_SELECTOR);
static_assert(ENTRY_SELECTOR + 1 - MDT_RECORD_PARM + 1 == MIN_PARM_LENGTH);
static_assert(ENTRY_IMS_NAME + IMS_NAME_FIELD_SIZE - MDT_RECORD_PARM + 1 == MIN_PARM_LENGTH_WITH_IMS);

}  // namespace ospick
