// ospick-mkimage: writes a disk image whose sectors 1 on hold a boot manager
// chain, for trying the tool and for benchmarks. Test support, not installed.
//
//   ospick-mkimage OUT [--size BYTES] [--header-sector 1|2] [--sector-count N]
//                      [--parm N] [--break embr|mpt|mbft|mdt|embrl]
//   ospick-mkimage -h|--help
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "support/test_chain.h"

namespace {

// Builds a boot manager chain in memory from the command line's layout settings, optionally
// damages one structure in it, and writes the result as a disk image. Options only fill in the
// layout and the name of the damage; the chain is built once they are all read, and the output
// file is opened last, so a usage error leaves no file behind. Exit status is 2 for bad usage and
// 1 for a failed write.
void print_usage(std::FILE* to) {
    std::fputs(
        "usage: ospick-mkimage OUT [--size BYTES] [--header-sector 1|2] [--sector-count N]\n"
        "                          [--parm N] [--break embr|mpt|mbft|mdt|embrl]\n"
        "       ospick-mkimage -h|--help\n",
        to);
}

int usage() {
    print_usage(stderr);
    return 2;
}

int help() {
    print_usage(stdout);
    // Flushing here lets a failed write to stdout show up in the exit status.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

bool asks_for_help(std::string_view argument) {
    return argument == "-h" || argument == "--help";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ospick::testing;
    if (argc < 2) {
        return usage();
    }
    if (asks_for_help(argv[1])) {
        return help();
    }
    // An image named like an option is a slip of the hand, not a wish.
    if (argv[1][0] == '-') {
        return usage();
    }
    chain_layout layout;
    std::size_t size = std::size_t{1024} * 1024;
    std::string_view broken;
    // Options come in name and value pairs, hence the step of 2; help is tested first because it
    // takes no value.
    for (int i = 2; i < argc; i += 2) {
        const std::string_view option = argv[i];
        if (asks_for_help(option)) {
            return help();
        }
        if (i + 1 >= argc) {
            return usage();
        }
        const char* value = argv[i + 1];
        const unsigned long number = std::strtoul(value, nullptr, 10);
        if (option == "--size") {
            size = number;
        } else if (option == "--header-sector") {
            layout.header_sector = static_cast<unsigned>(number);
        } else if (option == "--sector-count") {
            layout.header_sector_count = static_cast<std::uint8_t>(number);
        } else if (option == "--parm") {
            // Record 1 is the one the default layout flags as EMBRL. Its parm length also moves
            // the record after it: 50 makes it span 32 + 50 = 82 bytes.
            layout.mdt_records[1].parm_length = static_cast<std::uint8_t>(number);
        } else if (option == "--break") {
            broken = value;
        } else {
            return usage();
        }
    }
    built_chain chain = build_chain(layout);
    if (broken == "embr") {
        put_text(chain.data, chain.header, "EMBr");
    } else if (broken == "mpt") {
        put_text(chain.data, chain.mpt, "MPX");
    } else if (broken == "mbft") {
        put_text(chain.data, chain.mbft, "MBF");
        // The three letters above match what is already there; this zero over the "T" is what
        // spoils the tag.
        chain.data[chain.mbft + 3] = 0;
    } else if (broken == "mdt") {
        put_text(chain.data, chain.mdt, "mdt");
    } else if (broken == "embrl") {
        // Clears the flag in every record, so that no entry is left to find.
        for (const std::size_t record : chain.mdt_records) {
            chain.data[record] &= static_cast<std::uint8_t>(~unsigned{EMBRL_FLAG_BIT});
        }
    } else if (!broken.empty()) {
        return usage();
    }
    // Growing to the larger of the two keeps the write below within the buffer; a smaller size
    // cuts the image short.
    chain.data.resize(std::max(size, chain.data.size()), 0);
    std::FILE* out = std::fopen(argv[1], "wb");
    // Buffered bytes may fail to reach the disk only at the close, so its result counts too.
    if (out == nullptr || std::fwrite(chain.data.data(), 1, size, out) != size || std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
