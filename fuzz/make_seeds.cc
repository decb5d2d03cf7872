// fuzz_seeds OUT_DIR: writes the seed corpus of every fuzz target to
// OUT_DIR/<target>/<name>. The corpus in fuzz/corpus is its output; rerun it
// after changing a seed here.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "bootrec/layout.h"
#include "support/test_chain.h"

namespace {

using namespace ospick;
using namespace ospick::testing;

// Set once by main before the first seed; write_file builds each path from it.
std::string out_dir;
// Counted rather than fatal, so one file that cannot be written does not stop the others; main
// turns a non-zero count into exit status 1.
int failures = 0;

// The result of mkdir is ignored because the directory already exists from the second seed of a
// target on; a directory that could not be made shows up when fopen fails. An existing seed of the
// same name is overwritten.
void write_file(std::string_view target, std::string_view name, const std::vector<std::uint8_t>& bytes) {
    const std::string dir = out_dir + "/" + std::string(target);
    ::mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/" + std::string(name);
    std::FILE* out = std::fopen(path.c_str(), "wb");
    // fclose belongs to the test because buffered bytes may reach the file only there, so a full
    // disk can first show at that point.
    if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
        std::fclose(out) != 0) {
        std::perror(path.c_str());
        ++failures;
    }
}

// --- data_area: a 37-byte request head, then the data area ---

enum kind_byte : std::uint8_t { by_number = 0, next = 1, by_description = 2 };

struct request_head {
    kind_byte kind = by_number;
    std::uint8_t entry_number = 3;
    std::string_view description;
    std::string_view ims_name;
    std::uint16_t other_entry = 0;
};

// Builds the head at the offsets request_of and the data_area target read: kind at 0, number at 1,
// description from 2, ims name from 27. Longer texts are cut to 25 and 8 bytes; shorter ones end
// in the zeros the vector starts with.
void data_seed(std::string_view name, const request_head& head, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> bytes(37, 0);
    bytes[0] = head.kind;
    bytes[1] = head.entry_number;
    for (std::size_t i = 0; i < head.description.size() && i < 25; ++i) {
        bytes[2 + i] = static_cast<std::uint8_t>(head.description[i]);
    }
    for (std::size_t i = 0; i < head.ims_name.size() && i < 8; ++i) {
        bytes[27 + i] = static_cast<std::uint8_t>(head.ims_name[i]);
    }
    // Low byte first, as the target puts it together again: 32200 is 0x7DC8 and is written as C8
    // 7D.
    bytes[35] = static_cast<std::uint8_t>(head.other_entry & 0xFFU);
    bytes[36] = static_cast<std::uint8_t>(head.other_entry >> 8U);
    bytes.insert(bytes.end(), data.begin(), data.end());
    write_file("data_area", name, bytes);
}

void data_seeds() {
    const request_head number{};
    const request_head described{by_description, 0, "Linux", "backup", 0};
    const request_head next_ims{next, 0, "", "x", 0};
    // 25 and 8 letters fill both fields to the last byte, so the head holds no zero that ends
    // them.
    const request_head full{by_description, 0, "ABCDEFGHIJKLMNOPQRSTUVWXY", "abcdefgh", 0};

    data_seed("valid-number", number, build_chain({}).data);
    data_seed("valid-description-ims", described, build_chain({}).data);
    data_seed("valid-next-ims", next_ims, build_chain({}).data);
    data_seed("valid-full-fields", full, build_chain({}).data);
    data_seed("entry-number-255", {by_number, 255, "", "", 0}, build_chain({}).data);

    chain_layout sector2;
    sector2.header_sector = 2;
    data_seed("header-in-sector-2", described, build_chain(sector2).data);
    built_chain both = build_chain({});
    put_text(both.data, 1024, EMBR_TAG);
    data_seed("header-in-sectors-1-and-2", described, both.data);

    // Each broken seed starts from a fresh chain, so that one kind of damage is tried at a time.
    built_chain chain = build_chain({});
    put_text(chain.data, chain.header, "EMBr");
    data_seed("broken-embr-case", number, chain.data);
    chain = build_chain({});
    put_text(chain.data, chain.header, "EMB");
    chain.data[chain.header + 3] = 0;
    data_seed("broken-embr-zero", number, chain.data);
    chain = build_chain({});
    put_text(chain.data, chain.mpt, "MPX");
    data_seed("broken-mpt", number, chain.data);
    chain = build_chain({});
    put_text(chain.data, chain.mbft, "MBF");
    chain.data[chain.mbft + 3] = 0;
    data_seed("broken-mbft", number, chain.data);
    chain = build_chain({});
    put_text(chain.data, chain.mdt, "mdt");
    data_seed("broken-mdt", number, chain.data);
    chain = build_chain({});
    for (const std::size_t record : chain.mdt_records) {
        // Sets every bit but the flag, so a walk that tested for a non-zero byte instead of this
        // bit would wrongly stop here.
        chain.data[record] = static_cast<std::uint8_t>(0xFFU & ~unsigned{EMBRL_FLAG});
    }
    data_seed("broken-embrl-flags", number, chain.data);

    chain_layout counts;
    counts.mpt_records = 0;
    counts.mbft_tails = {};
    data_seed("mpt-mbft-counts-0", described, build_chain(counts).data);
    chain_layout no_mdt = counts;
    no_mdt.mdt_count = 0;
    data_seed("mdt-count-0", described, build_chain(no_mdt).data);
    chain_layout after_last;
    // Two records are laid out but the count admits one: the flagged record lies just behind the
    // last counted one and is no entry.
    after_last.mdt_records = {{0x01, 50}, {EMBRL_FLAG, 60}};
    after_last.mdt_count = 1;
    data_seed("flag-after-last-record", number, build_chain(after_last).data);

    // check_update accepts a stored update only from parm length 41 on, and one with an ims name
    // only from 50 on. The pairs 40/41 and 49/50 sit on both sides of these limits, and each
    // length is tried with and without an ims name.
    for (const std::uint8_t parm : std::array<std::uint8_t, 6>{40, 41, 49, 50, 200, 255}) {
        chain_layout layout;
        // Relies on the default layout having at least two MDT records.
        layout.mdt_records[1].parm_length = parm;
        data_seed("parm-" + std::to_string(parm) + "-no-ims", number, build_chain(layout).data);
        data_seed("parm-" + std::to_string(parm) + "-ims", described, build_chain(layout).data);
    }
    // bench/floor.c takes 0 and anything above 63 as 63 sectors. A count of 1 covers bytes 0 to
    // 511 and so ends before a header at 512.
    for (const std::uint8_t count : std::array<std::uint8_t, 6>{0, 1, 2, 63, 64, 255}) {
        chain_layout layout;
        layout.header_sector_count = count;
        data_seed("sector-count-" + std::to_string(count), described, build_chain(layout).data);
    }
    // The entry straddles the end of a one-sector write-back.
    chain_layout straddle;
    // With the header at 512, the MPT is at 530, the MBFT at 530 + 10 + 16 * 28 = 988, the MDT at
    // 994 and the entry at 1010. Its selector byte, at 1081, lies past the 1,024 bytes that two
    // sectors cover.
    straddle.header_sector_count = 2;
    straddle.mpt_records = 16;
    straddle.mbft_tails = {};
    straddle.mdt_records = {{EMBRL_FLAG, 60}};
    data_seed("entry-at-write-back-end", described, build_chain(straddle).data);

    // Counts that run the chain off the data read.
    chain_layout long_mbft;
    // 255 MBFT records of 28 + 255 bytes take 72,165 bytes, more than the whole 32,256-byte data
    // area.
    long_mbft.mpt_records = 255;
    long_mbft.mbft_tails = std::vector<std::uint8_t>(255, 255);
    data_seed("mbft-past-end", number, build_chain(long_mbft).data);
    chain_layout long_mdt;
    // 200 unflagged records of 32 + 255 bytes take 57,400 bytes, so the data ends before the count
    // does.
    long_mdt.mdt_records = std::vector<mdt_record_layout>(200, mdt_record_layout{0, 255});
    data_seed("mdt-past-end", number, build_chain(long_mdt).data);
    chain_layout last_entry;
    // From a header at 1024 the MBFT is at 8192, and 82 records of 283 bytes put the MDT at
    // 31,404, which leaves 852 bytes for it and its records.
    last_entry.header_sector = 2;
    last_entry.mpt_records = 255;
    last_entry.mbft_tails = std::vector<std::uint8_t>(82, 255);
    data_seed("entry-near-end", described, build_chain(last_entry).data);

    data_seed("short-input", number, std::vector<std::uint8_t>(600, 0));
    // No tag matches, so the target tries offset 32200 itself. The 32-byte head fits in the 56
    // bytes left, but the parm length 0x33 (51) would end the entry at 32,283, so the update must
    // change nothing.
    data_seed("other-entry-offset", {by_description, 0, "x", "y", 32200},
              std::vector<std::uint8_t>(32256, 0x33));
}

// --- command_line: a repeat byte, then the arguments split at zero bytes ---

void line_seed(std::string_view name, std::uint8_t repeat, std::string_view arguments) {
    std::vector<std::uint8_t> bytes{repeat};
    bytes.insert(bytes.end(), arguments.begin(), arguments.end());
    write_file("command_line", name, bytes);
}

// The model expects the low 8 bits of the saturated number: 300 gives 44, -1 gives 255, and 256
// gives 0, which makes the text a description. 4294967296 saturates and gives 255, not 0, while
// -4294967295 wraps to 1.
void line_seeds() {
    using namespace std::string_view_literals;
    line_seed("number-3", 0, "3");
    line_seed("number-300", 0, "300");
    line_seed("number-minus-1", 0, "-1");
    line_seed("number-minus-2", 0, "-2");
    line_seed("number-0", 0, "0");
    line_seed("number-256", 0, "256");
    line_seed("number-blanks-plus", 0, " \t\n+7");
    line_seed("number-saturates", 0, "99999999999999999999");
    line_seed("number-2-pow-32", 0, "4294967296");
    line_seed("number-minus-max", 0, "-4294967295");
    // The sv suffix keeps the zero bytes that split arguments; a plain literal would end at the
    // first one.
    line_seed("number-then-words", 0, "2nd\0Linux"sv);
    line_seed("number-with-ims", 0, "3/ims=abc.img");
    line_seed("next", 0, "/Next");
    line_seed("next-lower", 0, "/next");
    line_seed("next-upper", 0, "/NEXT");
    line_seed("next-longer", 0, "/nextboot");
    line_seed("next-short", 0, "/Nex");
    line_seed("next-ims", 0, "/Next/ims=x.img");
    line_seed("words", 0, "My\0Linux\0Box"sv);
    line_seed("description-30", 0, "abcdefghijklmnopqrstuvwxyz0123");
    line_seed("ims-in-word", 0, "Linux/ims=linux.img");
    // The joining blank stays in the description, which becomes "Linux " with the blank at its
    // end.
    line_seed("ims-own-argument", 0, "Linux\0/ims=linux.img"sv);
    line_seed("ims-long", 0, "Linux/ims=abcdefghij");
    line_seed("ims-dot-first", 0, ".img/ims=.img");
    line_seed("ims-mixed-case", 0, "Linux/Ims=abc");
    line_seed("ims-upper", 0, "Linux/IMS=abc");
    // The lower-case key is looked for first, wherever it stands: the description is "A/IMS=x" and
    // the ims name "y".
    line_seed("ims-both", 0, "A/IMS=x/ims=y");
    line_seed("ims-across-arguments", 0, "Linux/ims=ab\0cd"sv);
    line_seed("ims-alone", 0, "/ims=abc");
    line_seed("ims-empty", 0, "/ims=");
    line_seed("empty-argument", 0, "");
    line_seed("empty-arguments", 0, "\0\0"sv);
    line_seed("long-argument", 0, std::string(400, 'L'));
    line_seed("long-repeated", 0xFF, "Linux");
    line_seed("long-repeated-ims-late", 0xFF, "Windows\0/ims=late.img"sv);
    // One empty argument is given 40,001 times and joins to 40,000 blanks, which are cut to
    // 32,767.
    line_seed("long-repeated-empty", 0xFF, "");
    line_seed("long-repeated-long", 0xFF, std::string(300, 'w') + "/ims=x");
    // The front door: options never reach the request.
    line_seed("option-help", 0, "--help");
    line_seed("option-no-restart-after", 0, "Linux\0--no-restart"sv);
    line_seed("option-slash-question", 0, "/?\0003"sv);  // \000, then '3'
    line_seed("option-unknown", 0, "-x\0003"sv);
    // A digit after '-' makes no option, so -1 is kept as a request argument, yet --version still
    // decides the verdict.
    line_seed("option-version-number", 0, "-1\0--version"sv);
    line_seed("option-repeated", 0xFF, "--no-restart\0a"sv);
}

// --- drive_map: the drive number, then the text ---

void map_seed(std::string_view name, std::uint8_t drive, std::string_view text) {
    std::vector<std::uint8_t> bytes{drive};
    bytes.insert(bytes.end(), text.begin(), text.end());
    write_file("drive_map", name, bytes);
}

void map_seeds() {
    using namespace std::string_view_literals;
    map_seed("plain", 0x80, "80=/dev/hda\n");
    map_seed("crlf", 0x80, "80=/dev/hda\r\n");
    map_seed("among-others", 0x80, "81=/dev/hdb\n80=/dev/hda\n82=/dev/hdc\n");
    map_seed("blank-after-key", 0x80, "80= /dev/hda\n");
    // A line end does not end the path: the 8 bytes after the key are "disk", the newline and
    // "81=".
    map_seed("short-path-line-end", 0x80, "80=disk\n81=other\n");
    map_seed("short-path-at-end", 0x80, "80=disk");
    map_seed("long-path", 0x80, "80=/dev/hda1\n");
    // The key also matches inside "180=", and the first match wins, so the path is "abcdefgh".
    map_seed("key-inside-180", 0x80, "180=abcdefgh\n80=/dev/hda\n");
    map_seed("upper-hex", 0x8A, "8A=/dev/hdx\n8a=/dev/hdy\n");
    // The key is padded with a blank, not a zero, so "05=" is passed over and " 5=" matches.
    map_seed("drive-5", 0x05, "05=nope\n 5=disk.img\n");
    map_seed("drive-0", 0x00, " 0=disk.img\n");
    map_seed("empty", 0x80, "");
    map_seed("key-at-end", 0x80, "xx 80=");
    map_seed("zero-ends-text", 0x80,
             "81=a\n\0"
             "80=/dev/hda\n"sv);
    // Only the '8' of the key falls within the first 119 bytes, so the lookup in the tool's map
    // fails while the one in the exact block succeeds.
    map_seed("key-past-119", 0x80, std::string(118, '#') + "80=/dev/hda\n");
    // The key ends at byte 116, which leaves "/de" as the path in the 119-byte copy and the full
    // path in the exact block.
    map_seed("path-cut-at-119", 0x80, std::string(113, '#') + "80=/dev/hda\n");
    // In the exact block the key ends at the last byte with no zero behind it: it is found, with
    // an empty path, and nothing may be read beyond.
    map_seed("full-128", 0x80, std::string(125, '#') + "80=");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: fuzz_seeds OUT_DIR\n", stderr);
        return 2;
    }
    out_dir = argv[1];
    ::mkdir(out_dir.c_str(), 0755);
    data_seeds();
    line_seeds();
    map_seeds();
    return failures == 0 ? 0 : 1;
}
