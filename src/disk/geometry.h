// The disk as the BIOS addresses it: sectors of 512 bytes, and a first
// track of 63 of them, whose sectors 0 to 62 hold the boot manager's data.
// Transfers count in these sectors (disk.h), and so do the positions in the
// boot manager's data area (bootrec/layout.h): that is all the boot manager
// record takes from the disk, so it includes this header and not disk.h.
#pragma once

#include <cstdint>

namespace ospick {

inline constexpr std::uint16_t SECTOR_SIZE = 512;
inline constexpr std::uint32_t TRACK_SECTORS = 63;

}  // namespace ospick
