// The boot manager's data area, as far as ospick reads or writes it. Every
// offset counts from the first byte of the structure its prefix names; bytes
// not named here carry no meaning for ospick and go back as they were read.
//
// A name says what its value is: _OFFSET where a field starts, _SIZE how
// many bytes a structure, a head or a field takes, _TAG the letters that
// open a structure; the flag, the selector values and the parm lengths are
// compared with the bytes of those names. Where one part follows another,
// the size of the first is the offset of the next: that has the one name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "disk/geometry.h"

namespace ospick {

// EMBR header: looked for at the start of sector 1, then of sector 2.
inline constexpr std::size_t EMBR_SECTOR_1_OFFSET = std::size_t{1} * SECTOR_SIZE;
inline constexpr std::size_t EMBR_SECTOR_2_OFFSET = std::size_t{2} * SECTOR_SIZE;
inline constexpr std::string_view EMBR_TAG = "EMBR";
inline constexpr std::size_t EMBR_SECTOR_COUNT_OFFSET = 5;  // the header sector count
inline constexpr std::size_t EMBR_HEAD_SIZE = 18;           // the MPT follows it

// MPT: its head, then n records of 28 bytes, none of them read.
inline constexpr std::string_view MPT_TAG = "MPT";
inline constexpr std::size_t MPT_RECORD_COUNT_OFFSET = 4;
inline constexpr std::size_t MPT_HEAD_SIZE = 10;  // the records follow it
inline constexpr std::size_t MPT_RECORD_SIZE = 28;

// MBFT: its head, then n records back to back, each a head of 28 bytes and
// a tail of the record's tail length.
inline constexpr std::string_view MBFT_TAG = "MBFT";
inline constexpr std::size_t MBFT_RECORD_COUNT_OFFSET = 5;
inline constexpr std::size_t MBFT_HEAD_SIZE = 6;  // the records follow it
inline constexpr std::size_t MBFT_RECORD_TAIL_LENGTH_OFFSET = 26;
inline constexpr std::size_t MBFT_RECORD_HEAD_SIZE = 28;  // the tail follows it

// MDT: its head, then n records back to back, each a head of 32 bytes and
// a parm string of the record's parm length.
inline constexpr std::string_view MDT_TAG = "MDT";
inline constexpr std::size_t MDT_RECORD_COUNT_OFFSET = 4;
inline constexpr std::size_t MDT_HEAD_SIZE = 16;  // the records follow it
inline constexpr std::size_t MDT_RECORD_FLAGS_OFFSET = 0;
inline constexpr std::uint8_t EMBRL_FLAG = 0x20;
inline constexpr std::size_t MDT_RECORD_PARM_LENGTH_OFFSET = 30;
inline constexpr std::size_t MDT_RECORD_HEAD_SIZE = 32;  // the parm string follows it

// EMBRL entry: the flagged MDT record; the fields ospick writes lie in its
// parm string, and their offsets count from the record's first byte.
inline constexpr std::size_t ENTRY_DESCRIPTION_OFFSET = 46;
inline constexpr std::size_t ENTRY_DESCRIPTION_SIZE = 25;  // the selector follows it
inline constexpr std::size_t ENTRY_SELECTOR_OFFSET = 71;
inline constexpr std::size_t ENTRY_IMS_NAME_OFFSET = 72;
inline constexpr std::size_t ENTRY_IMS_NAME_SIZE = 9;
inline constexpr std::uint8_t SELECTOR_NEXT_ENTRY = 0xFE;
inline constexpr std::uint8_t SELECTOR_BY_DESCRIPTION = 0xFF;
// Parm lengths: one more than the parm string bytes the selector and a full
// ims name reach.
inline constexpr std::uint8_t MIN_PARM_LENGTH = 41;
inline constexpr std::uint8_t MIN_PARM_LENGTH_WITH_IMS = 50;

static_assert(ENTRY_DESCRIPTION_OFFSET + ENTRY_DESCRIPTION_SIZE == ENTRY_SELECTOR_OFFSET);
static_assert(ENTRY_SELECTOR_OFFSET + 1 == ENTRY_IMS_NAME_OFFSET);
static_assert(ENTRY_SELECTOR_OFFSET + 1 - MDT_RECORD_HEAD_SIZE + 1 == MIN_PARM_LENGTH);
static_assert(ENTRY_IMS_NAME_OFFSET + ENTRY_IMS_NAME_SIZE - MDT_RECORD_HEAD_SIZE + 1 ==
              MIN_PARM_LENGTH_WITH_IMS);

}  // namespace ospick
