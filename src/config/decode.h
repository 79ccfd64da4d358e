// Reading the configuration's TOML text into a Config (internal to config/).
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "config/config.h"

namespace config {

// Decodes TOML text into a fresh Config. Tables and keys are matched by their exact name first,
// then without regard to ASCII letter case; unknown ones are ignored. A value of the wrong type
// fails ("line 3: server.address: expected a string, found an integer"), except that `scale`
// also takes an integer. Nothing is checked or resolved here.
// A key of more than kMaxKeyParts dotted parts fails ("line 1: a key of 32000 parts is longer
// than the 20000 allowed").
base::Result<Config> Decode(std::string_view text);

inline constexpr size_t kMaxKeyParts = 20000;

}  // namespace config
