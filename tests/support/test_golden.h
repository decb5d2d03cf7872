// Test support: two data areas written out by hand, byte by byte, from the
// boot manager's layout, each with what the walk must find in it and what
// each kind of update must leave behind. Every offset and every byte here is
// a literal worked out beside it; nothing comes from bootrec/layout.h or from
// the chain builder, so these are answers the code cannot share a slip with.
// Not part of the tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ospick::testing {

// Bytes at a position of the data area, which is also their position on the
// disk: the first byte of sector 0 is 0.
struct golden_bytes {
    std::size_t offset = 0;
    std::vector<std::uint8_t> bytes;
};

// What the walk must yield on the area: every hop with its count, the entry,
// and the write-back count that the header's sector count gives.
struct golden_walk {
    std::size_t header = 0;
    std::uint8_t header_sector_count = 0;
    std::size_t header_sector_count_byte = 0;  // header byte 5
    std::uint32_t write_back_sectors = 0;
    std::size_t mpt = 0;
    std::uint8_t mpt_records = 0;
    std::size_t mbft = 0;
    std::uint8_t mbft_records = 0;
    std::size_t mdt = 0;
    std::uint8_t mdt_records = 0;
    std::size_t entry = 0;  // the entry's flag byte
    std::uint8_t parm_length = 0;
    // The entry's fields, as positions on the disk.
    std::size_t parm_length_byte = 0;  // entry byte 30
    std::size_t description = 0;       // entry bytes 46 to 70
    std::size_t selector = 0;          // entry byte 71
    std::size_t ims_name = 0;          // entry bytes 72 to 80
};

enum class golden_kind : std::uint8_t { entry_number, next_entry, by_description };

// One kind of update: ospick's arguments, the request they stand for, and
// the bytes that the update writes, as they are afterwards. Every byte not
// listed keeps its value.
struct golden_update {
    std::string name;
    std::vector<std::string> arguments;
    golden_kind kind = golden_kind::entry_number;
    std::uint8_t entry_number = 0;
    std::string description;
    std::string ims_name;
    std::vector<golden_bytes> after;
};

struct golden_area {
    std::string name;
    std::vector<golden_bytes> chain;  // every byte the area defines
    golden_walk walk;
    std::vector<golden_update> updates;
};

// The header in sector 1: MPT and MBFT records, an MBFT tail, two MDT
// records before the entry, an entry whose flag byte is 0xFF, a flagged
// record after it, and a header sector count of 2.
const golden_area& golden_sector_1();
// The header in sector 2 (sector 1 begins "EMB" and a zero byte), a header
// sector count of 0, and an entry with the smallest parm string that takes
// an ims name.
const golden_area& golden_sector_2();
// Both, for tests that run over each.
std::vector<const golden_area*> golden_areas();

// Each area with each of its updates, for tests that run over all of them.
struct golden_case {
    const golden_area* area = nullptr;
    const golden_update* update = nullptr;
};
std::vector<golden_case> golden_cases();

inline constexpr std::size_t GOLDEN_SIZE = 32256;  // sectors 0 to 62: 63 x 512 bytes

// The byte at `offset` that the area does not define: 0x80 + offset mod 128.
// Never a tag letter and never zero, so no tag or field end appears by chance,
// and it differs from its neighbours, so a shifted read or write shows.
std::uint8_t golden_filler(std::size_t offset);

// The GOLDEN_SIZE bytes of the area: the filler, then every defined byte.
std::vector<std::uint8_t> golden_image(const golden_area& area);
// The same after `update`.
std::vector<std::uint8_t> golden_image_after(const golden_area& area, const golden_update& update);
// The bytes written over `image`, as far as it reaches.
void put_golden(std::vector<std::uint8_t>& image, const std::vector<golden_bytes>& rows);

}  // namespace ospick::testing
