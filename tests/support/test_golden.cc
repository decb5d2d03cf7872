#include "support/test_golden.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace ospick::testing {
namespace {

// The letters of `text`, then `zeros` zero bytes.
std::vector<std::uint8_t> spell(std::string_view text, std::size_t zeros = 0) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    bytes.resize(bytes.size() + zeros, 0);
    return bytes;
}

// How the offsets below are worked out, from the boot manager's tables:
//   EMBR header  at the start of sector 1 (512) or sector 2 (1024); its byte 5
//                is the header sector count; the MPT follows at header + 18.
//   MPT          "MPT", byte 4 the record count n, records of 28 bytes from
//                MPT + 10; the MBFT follows at MPT + 10 + 28 x n.
//   MBFT         "MBFT", byte 5 the record count, records from MBFT + 6.
//   MBFT record  byte 26 its tail length t; it spans 28 + t bytes. The MDT
//                follows the last record.
//   MDT          "MDT", byte 4 the record count, records from MDT + 16.
//   MDT record   byte 0 the flag byte (0x20 marks the EMBRL entry), byte 30
//                the parm length p, the parm string from byte 32; it spans
//                32 + p bytes.
//   EMBRL entry  the first flagged record: description field at entry 46 to
//                70, selector byte at 71, ims name field at 72 to 80.
//   Selector     the entry number, 0xFE for the next entry, 0xFF for a
//                description; an ims name field is written (the name and
//                one zero byte) when p is 50 or more.

golden_area make_sector_1() {
    golden_area area;
    area.name = "header_in_sector_1";
    area.chain = {
        // Sector 0 holds no part of the chain: filler only.
        // The EMBR header at the start of sector 1: 1 x 512 = 512.
        {512, spell("EMBR")},
        {517, {2}},  // header sector count, header byte 5: 512 + 5 = 517
        // The MPT at header offset 18: 512 + 18 = 530.
        {530, spell("MPT")},
        {533, {0x00}},  // MPT byte 3, never compared: a zero here ends no tag
        {534, {2}},     // record count, MPT byte 4: 530 + 4 = 534; records 540 to 595
        // The MBFT after 2 MPT records: 530 + 10 + 2 x 28 = 596.
        {596, spell("MBFT")},
        {601, {2}},  // record count, MBFT byte 5: 596 + 5 = 601
        // MBFT record 1 at 596 + 6 = 602: its tail length at 602 + 26 = 628;
        // the tail is 630 to 636, and the record spans 28 + 7 = 35 bytes.
        {628, {7}},
        // MBFT record 2 at 602 + 35 = 637: no tail (at 637 + 26 = 663), 28 bytes.
        {663, {0}},
        // The MDT after the last MBFT record: 637 + 28 = 665.
        {665, spell("MDT")},
        {668, spell("Z")},  // MDT byte 3, never compared
        {669, {4}},         // record count, MDT byte 4: 665 + 4 = 669
        // MDT record 1 at 665 + 16 = 681: every flag bit but 0x20. Its parm
        // length at 681 + 30 = 711 is 9, so it spans 32 + 9 = 41 bytes.
        {681, {0xDF}},
        {711, {9}},
        // MDT record 2 at 681 + 41 = 722: no flag bit, no parm string (at
        // 722 + 30 = 752), 32 bytes.
        {722, {0x00}},
        {752, {0}},
        // MDT record 3 at 722 + 32 = 754: the EMBRL entry, every flag bit set.
        {754, {0xFF}},
        {784, {60}},                  // parm length at 754 + 30 = 784: the parm string is 786 to 845
        {800, spell("Windows", 18)},  // description field, 754 + 46 = 800 to 824
        {825, {1}},                   // selector byte, 754 + 71 = 825: entry number 1
        {826, spell("old", 1)},       // ims name field, 754 + 72 = 826 to 834; filler from 830
        // MDT record 4 at 754 + 32 + 60 = 846, flagged as well: the walk must
        // stop at the first. Its parm length at 846 + 30 = 876.
        {846, {0x20}},
        {876, {41}},
    };
    area.walk = {
        .header = 512,
        .header_sector_count = 2,
        .header_sector_count_byte = 517,
        .write_back_sectors = 2,  // a count from 1 to 63 stands
        .mpt = 530,
        .mpt_records = 2,
        .mbft = 596,
        .mbft_records = 2,
        .mdt = 665,
        .mdt_records = 4,
        .entry = 754,
        .parm_length = 60,
        .parm_length_byte = 784,
        .description = 800,
        .selector = 825,
        .ims_name = 826,
    };
    // The parm string of 60 bytes holds an ims name field: every update
    // writes one, an empty name as one zero byte at 826.
    area.updates = {
        {"entry_number", {"3"}, golden_kind::entry_number, 3, "", "", {{825, {3}}, {826, {0}}}},
        {"entry_number_with_an_ims_name",
         {"2/ims=win.img"},
         golden_kind::entry_number,
         2,
         "",
         "win",
         {{825, {2}}, {826, spell("win", 1)}}},
        {"entry_number_255", {"-1"}, golden_kind::entry_number, 255, "", "", {{825, {0xFF}}, {826, {0}}}},
        {"next_entry", {"/Next"}, golden_kind::next_entry, 0, "", "", {{825, {0xFE}}, {826, {0}}}},
        {"next_entry_with_an_ims_name",
         {"/next/ims=x.img"},
         golden_kind::next_entry,
         0,
         "",
         "x",
         {{825, {0xFE}}, {826, spell("x", 1)}}},
        // "Linux" and 20 zero bytes fill the 25 bytes of the field, 800 to 824.
        {"description_and_ims_name",
         {"Linux/ims=rescue.img"},
         golden_kind::by_description,
         0,
         "Linux",
         "rescue",
         {{800, spell("Linux", 20)}, {825, {0xFF}}, {826, spell("rescue", 1)}}},
        {"description_of_three_arguments",
         {"My", "Linux", "Box"},
         golden_kind::by_description,
         0,
         "My Linux Box",
         "",
         {{800, spell("My Linux Box", 13)}, {825, {0xFF}}, {826, {0}}}},
        // 26 letters given, the first 25 kept: they meet the selector at 825.
        {"description_of_25_characters",
         {"ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
         golden_kind::by_description,
         0,
         "ABCDEFGHIJKLMNOPQRSTUVWXY",
         "",
         {{800, spell("ABCDEFGHIJKLMNOPQRSTUVWXY")}, {825, {0xFF}}, {826, {0}}}},
    };
    return area;
}

golden_area make_sector_2() {
    golden_area area;
    area.name = "header_in_sector_2";
    area.chain = {
        // Sector 1 begins with the header tag's first three letters and a zero
        // byte: no header there.
        {512, spell("EMB", 1)},
        // The EMBR header at the start of sector 2: 2 x 512 = 1024.
        {1024, spell("EMBR")},
        {1029, {0}},  // header sector count 0, header byte 5: 1024 + 5 = 1029
        // The MPT at header offset 18: 1024 + 18 = 1042.
        {1042, spell("MPT")},
        {1046, {1}},  // record count, MPT byte 4: 1042 + 4 = 1046; record 1052 to 1079
        // The MBFT after 1 MPT record: 1042 + 10 + 1 x 28 = 1080.
        {1080, spell("MBFT")},
        {1085, {3}},  // record count, MBFT byte 5: 1080 + 5 = 1085
        // MBFT record 1 at 1080 + 6 = 1086: no tail (at 1086 + 26 = 1112), 28 bytes.
        {1112, {0}},
        // MBFT record 2 at 1086 + 28 = 1114: tail length 12 at 1114 + 26 = 1140,
        // the tail 1142 to 1153; it spans 28 + 12 = 40 bytes.
        {1140, {12}},
        // MBFT record 3 at 1114 + 40 = 1154: tail length 1 at 1154 + 26 = 1180,
        // the tail 1182; it spans 28 + 1 = 29 bytes.
        {1180, {1}},
        // The MDT after the last MBFT record: 1154 + 29 = 1183.
        {1183, spell("MDT")},
        {1187, {3}},  // record count, MDT byte 4: 1183 + 4 = 1187
        // MDT record 1 at 1183 + 16 = 1199: flag byte 0x01. Its parm length at
        // 1199 + 30 = 1229 is 20, so it spans 32 + 20 = 52 bytes.
        {1199, {0x01}},
        {1229, {20}},
        // MDT record 2 at 1199 + 52 = 1251: every flag bit but 0x20. Parm
        // length 41 at 1251 + 30 = 1281; it spans 32 + 41 = 73 bytes.
        {1251, {0xDF}},
        {1281, {41}},
        // MDT record 3 at 1251 + 73 = 1324: the EMBRL entry, flag byte 0x21,
        // the last record counted.
        {1324, {0x21}},
        {1354, {50}},  // parm length at 1324 + 30 = 1354: the parm string is 1356 to 1405
        // Description field, 1324 + 46 = 1370 to 1394: 25 letters, no zero byte.
        {1370, spell("ABCDEFGHIJKLMNOPQRSTUVWXY")},
        {1395, {0xFE}},              // selector byte, 1324 + 71 = 1395: the next entry
        {1396, spell("rescue", 1)},  // ims name field, 1324 + 72 = 1396 to 1404
    };
    area.walk = {
        .header = 1024,
        .header_sector_count = 0,
        .header_sector_count_byte = 1029,
        .write_back_sectors = 63,  // a count of 0 means all 63
        .mpt = 1042,
        .mpt_records = 1,
        .mbft = 1080,
        .mbft_records = 3,
        .mdt = 1183,
        .mdt_records = 3,
        .entry = 1324,
        .parm_length = 50,
        .parm_length_byte = 1354,
        .description = 1370,
        .selector = 1395,
        .ims_name = 1396,
    };
    // 50 bytes of parm string: the ims name field is written; its 9th byte,
    // 1404, is parm string byte 48.
    area.updates = {
        {"entry_number", {"5"}, golden_kind::entry_number, 5, "", "", {{1395, {5}}, {1396, {0}}}},
        {"description_and_ims_name",
         {"Linux/ims=abcd"},
         golden_kind::by_description,
         0,
         "Linux",
         "abcd",
         {{1370, spell("Linux", 20)}, {1395, {0xFF}}, {1396, spell("abcd", 1)}}},
        // The selector already holds 0xFE; the eight letters and their zero
        // byte fill the field, 1396 to 1404.
        {"next_entry_with_an_eight_letter_ims_name",
         {"/Next/ims=abcdefgh.img"},
         golden_kind::next_entry,
         0,
         "",
         "abcdefgh",
         {{1395, {0xFE}}, {1396, spell("abcdefgh", 1)}}},
    };
    return area;
}

}  // namespace

const golden_area& golden_sector_1() {
    static const golden_area area = make_sector_1();
    return area;
}

const golden_area& golden_sector_2() {
    static const golden_area area = make_sector_2();
    return area;
}

std::vector<const golden_area*> golden_areas() {
    return {&golden_sector_1(), &golden_sector_2()};
}

std::vector<golden_case> golden_cases() {
    std::vector<golden_case> cases;
    for (const golden_area* area : golden_areas()) {
        std::transform(area->updates.begin(), area->updates.end(), std::back_inserter(cases),
                       [area](const golden_update& update) {
                           return golden_case{area, &update};
                       });
    }
    return cases;
}

std::uint8_t golden_filler(std::size_t offset) {
    return static_cast<std::uint8_t>(0x80U + offset % 128U);
}

void put_golden(std::vector<std::uint8_t>& image, const std::vector<golden_bytes>& rows) {
    for (const golden_bytes& row : rows) {
        for (std::size_t i = 0; i < row.bytes.size() && row.offset + i < image.size(); ++i) {
            image[row.offset + i] = row.bytes[i];
        }
    }
}

std::vector<std::uint8_t> golden_image(const golden_area& area) {
    std::vector<std::uint8_t> image(GOLDEN_SIZE);
    for (std::size_t offset = 0; offset < image.size(); ++offset) {
        image[offset] = golden_filler(offset);
    }
    put_golden(image, area.chain);
    return image;
}

std::vector<std::uint8_t> golden_image_after(const golden_area& area, const golden_update& update) {
    std::vector<std::uint8_t> image = golden_image(area);
    put_golden(image, update.after);
    return image;
}

}  // namespace ospick::testing
