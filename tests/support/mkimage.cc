// ospick-mkimage: writes a disk image whose sectors 1 on hold a boot manager
// chain, for trying the tool and for benchmarks. Test support, not installed.
//
//   ospick-mkimage OUT [--size BYTES] [--header-sector 1|2] [--sector-count N]
//                      [--parm N] [--break embr|mpt|mbft|mdt|embrl]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bootrec/test_chain.h"

namespace {

int usage() {
    std::fputs(
        "usage: ospick-mkimage OUT [--size BYTES] [--header-sector 1|2] [--sector-count N]\n"
        "                          [--parm N] [--break embr|mpt|mbft|mdt|embrl]\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ospick::testing;
    if (argc < 2) {
        return usage();
    }
    chain_layout layout;
    std::size_t size = std::size_t{1024} * 1024;
    std::string_view broken;
    for (int i = 2; i < argc; i += 2) {
        if (i + 1 >= argc) {
            return usage();
        }
        const std::string_view option = argv[i];
        const char* value = argv[i + 1];
        const unsigned long number = std::strtoul(value, nullptr, 10);
        if (option == "--size") {
            size = number;
        } else if (option == "--header-sector") {
            layout.header_sector = static_cast<unsigned>(number);
        } else if (option == "--sector-count") {
            layout.header_sector_count = static_cast<std::uint8_t>(number);
        } else if (option == "--parm") {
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
        chain.data[chain.mbft + 3] = 0;
    } else if (broken == "mdt") {
        put_text(chain.data, chain.mdt, "mdt");
    } else if (broken == "embrl") {
        for (const std::size_t record : chain.mdt_records) {
            chain.data[record] &= static_cast<std::uint8_t>(~unsigned{EMBRL_FLAG_BIT});
        }
    } else if (!broken.empty()) {
        return usage();
    }
    chain.data.resize(std::max(size, chain.data.size()), 0);
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr || std::fwrite(chain.data.data(), 1, size, out) != size || std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
