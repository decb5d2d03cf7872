// Fuzz target: any data area and any selection request through the walk and
// the update, in the driver's order.
//
// Input: a request head of REQUEST_HEAD_SIZE bytes, then the data area, cut or
// padded with zeros to 32,256 bytes.
//   [0]      kind (mod 3)
//   [1]      entry number
//   [2..26]  description (25 bytes, ends at its first zero)
//   [27..34] ims name (8 bytes, ends at its first zero)
//   [35..36] an entry offset (little-endian) tried when the walk finds none
//
// Checked: the walk changes no byte; a found entry and its whole parm string
// lie inside the data; any outcome but stored leaves every byte as it was;
// stored changes bytes only at entry offsets 46 to 80, inside the parm string
// and below 512 x the write-back count, which lies from 1 to 63. The way back
// to the selection read, planned after the update: its stored selection's
// fields lie inside the parm string; "restores" means that ospick's own plan
// of its argument gives every byte back; "differs" names only bytes of the
// description and ims name fields, and keeps the selector byte.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include <sanitizer/asan_interface.h>

#include "bootrec/bootrec.h"
#include "disk/disk.h"
#include "driver/driver.h"

namespace {

using namespace ospick;

constexpr std::size_t DATA_SIZE = std::size_t{TRACK_SECTORS} * SECTOR_SIZE;
constexpr std::size_t REQUEST_HEAD_SIZE = 37;
constexpr std::size_t GUARD_SIZE = 512;

// The data area sits in front of a poisoned tail, so that any access past
// its 32,256 bytes is reported, not only one past an allocation.
alignas(64) std::array<std::uint8_t, DATA_SIZE + GUARD_SIZE> area;
std::array<std::uint8_t, DATA_SIZE> as_read;  // as it came in
std::array<std::uint8_t, DATA_SIZE> before;   // before one update
std::array<std::uint8_t, DATA_SIZE> scratch;  // the way back's planning
std::array<std::uint8_t, DATA_SIZE> replayed;

void require(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

selection_request request_of(const std::uint8_t* head) {
    selection_request request{};
    switch (head[0] % 3) {
    case 0:
        request.kind = selection_kind::by_entry_number;
        break;
    case 1:
        request.kind = selection_kind::next_entry;
        break;
    default:
        request.kind = selection_kind::by_description;
        break;
    }
    request.entry_number = head[1];
    std::memcpy(request.description.data(), head + 2, DESCRIPTION_MAX);
    std::memcpy(request.ims_name.data(), head + 2 + DESCRIPTION_MAX, IMS_NAME_MAX);
    return request;  // both arrays keep their last byte zero
}

std::uint8_t expected_selector(const selection_request& request) {
    switch (request.kind) {
    case selection_kind::by_entry_number:
        return request.entry_number;
    case selection_kind::next_entry:
        return 0xFE;
    case selection_kind::by_description:
        break;
    }
    return 0xFF;
}

// One update, judged only by the bytes it changed.
void check_update(std::span<std::uint8_t> data, std::size_t entry, const selection_request& request,
                  std::uint32_t sectors) {
    std::copy(data.begin(), data.end(), before.begin());
    const update_outcome got = apply_selection(data, entry, request, sectors);
    if (got != update_outcome::stored) {
        require(std::equal(data.begin(), data.end(), before.begin()));
        return;
    }
    // Stored: the entry's head and its parm string were inside the data.
    require(entry < DATA_SIZE && DATA_SIZE - entry >= 32);
    const std::size_t parm = before[entry + 30];
    const std::size_t entry_end = entry + 32 + parm;
    require(entry_end <= DATA_SIZE);
    require(parm >= 41);
    const bool has_ims = request.ims_name[0] != '\0';
    require(!has_ims || parm >= 50);
    require(data[entry + 71] == expected_selector(request));
    for (std::size_t i = 0; i < DATA_SIZE; ++i) {
        if (data[i] == before[i]) {
            continue;
        }
        require(i >= entry + 46 && i <= entry + 80);
        require(i < entry_end);
        require(i < std::size_t{sectors} * 512);
        // The description field changes only for a request by description.
        require(i >= entry + 71 || request.kind == selection_kind::by_description);
        // The ims name field only when the parm string holds it whole.
        require(i <= entry + 71 || parm >= 50);
    }
}

// The way back from `now` to the sectors as read, judged by an independent
// replay of its request.
void check_way_back(std::span<const std::uint8_t> now, const embrl_location& where) {
    const std::span<const std::uint8_t> read(as_read);
    way_back back = plan_way_back(read, now, scratch);
    require(back.result != way_back_outcome::no_selection || !back.stored.inside);
    const std::size_t entry_end = where.entry_offset + 32 + where.parm_length;
    for (const stored_field* field : {&back.stored.description, &back.stored.ims_name}) {
        require(!field->inside || (field->text.data() >= read.data() + where.entry_offset &&
                                   field->text.data() + field->size <= read.data() + entry_end));
    }
    if (back.result != way_back_outcome::restores && back.result != way_back_outcome::differs) {
        return;
    }
    std::copy(now.begin(), now.end(), replayed.begin());
    std::array<char, 16> no_restart = {"--no-restart"};
    std::array<char*, 2> arguments = {no_restart.data(), back.argument.data()};
    std::array<std::uint8_t, 64> text{};
    const command_plan command = plan_command(arguments, text);
    embrl_location again{};
    require(find_embrl_entry(replayed, again) == walk_outcome::found);
    require(apply_selection(replayed, again.entry_offset, command.request,
                            write_back_count(again.header_sector_count)) == update_outcome::stored);
    require(replayed[where.entry_offset + 71] == read[where.entry_offset + 71]);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < DATA_SIZE; ++i) {
        if (replayed[i] == read[i]) {
            continue;
        }
        const std::size_t at = i - where.entry_offset;
        require(i >= where.entry_offset && ((at >= 46 && at <= 70) || (at >= 72 && at <= 80)));
        require(differing >= back.differing.size() || back.differing[differing] == i);
        ++differing;
    }
    require(differing == back.differing_count);
    require((back.result == way_back_outcome::restores) == (differing == 0));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    ASAN_POISON_MEMORY_REGION(area.data() + DATA_SIZE, GUARD_SIZE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size < REQUEST_HEAD_SIZE) {
        return -1;  // not worth keeping in the corpus
    }
    const selection_request request = request_of(input);
    const std::size_t other_entry = input[35] | std::size_t{input[36]} << 8U;
    const std::size_t given = std::min(size - REQUEST_HEAD_SIZE, DATA_SIZE);
    const std::span<std::uint8_t> data(area.data(), DATA_SIZE);
    std::memcpy(data.data(), input + REQUEST_HEAD_SIZE, given);
    std::memset(data.data() + given, 0, DATA_SIZE - given);
    std::copy(data.begin(), data.end(), as_read.begin());

    embrl_location where{};
    const walk_outcome walk = find_embrl_entry(data, where);
    require(std::equal(data.begin(), data.end(), as_read.begin()));

    if (walk != walk_outcome::found) {
        // Not the driver's path, but the update must stand on its own checks
        // for any offset it is given.
        check_update(data, other_entry, request, TRACK_SECTORS);
        return 0;
    }
    const std::size_t entry = where.entry_offset;
    require(where.header_offset == 512 || where.header_offset == 1024);
    require(entry < DATA_SIZE && DATA_SIZE - entry >= 32);
    require((data[entry] & 0x20U) != 0);
    require(where.parm_length == data[entry + 30]);
    require(entry + 32 + where.parm_length <= DATA_SIZE);
    require(where.header_sector_count == data[where.header_offset + 5]);

    const std::uint32_t sectors = write_back_count(where.header_sector_count);
    require(sectors >= 1 && sectors <= 63);
    check_update(data, entry, request, sectors);
    check_way_back(data, where);

    // The same entry once more with the whole track written back, so that
    // the field checks are also reached where the header's count is small.
    if (sectors != TRACK_SECTORS) {
        std::copy(as_read.begin(), as_read.end(), data.begin());
        check_update(data, entry, request, TRACK_SECTORS);
    }
    return 0;
}
