// The dry run's warnings: where a request that ospick takes without a word
// is likely not what its writer meant. Each has a code that stays the same
// for scripts and a sentence for people.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "driver/driver.h"

namespace ospick::inspect {

struct request_warning {
    const char* code;
    std::string text;
};

// The warnings for a command line that asks for a selection, from ospick's
// own reading of it (`command.reading`) and the request text it built.
[[nodiscard]] std::vector<request_warning> request_warnings(const command_plan& command,
                                                            std::span<const std::uint8_t> request_text);

}  // namespace ospick::inspect
