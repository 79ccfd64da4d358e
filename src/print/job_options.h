// The options a server asks for with a print job, checked against what the chosen printer can do
// and turned into lp's (and lpr's) -o arguments.
//
// CUPS splits an -o value at spaces and reads `name=value` pairs out of it, so passing each
// value as an argument of its own protects nothing. What keeps a server from setting any other
// option is this check: only the names of capabilities.h are ever passed, and only values that
// are exactly among the printer's capabilities (and made of keyword characters) or that parse
// as a number or a list of page ranges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "print/capabilities.h"

namespace print {

struct CheckedOptions {
  // "-o", "name=value" pairs for lp and lpr, in the order of the names in capabilities.h.
  std::vector<std::string> lp_args;
  // The names of the options dropped (not supported, malformed or unknown), in the order the
  // object first names them; at most kMaxIgnoredOptions, each cut at kMaxOptionNameBytes.
  std::vector<std::string> ignored;
  // Why each of `ignored` was dropped, one text per name, for the log and the job's error:
  // `sides "two-sided-long-edge" is not supported (supported: one-sided)`.
  std::vector<std::string> reasons;
  // options.copies when it is within 1..Capabilities::copies (not an -o argument: lp's -n).
  std::optional<int64_t> copies;
  // orientation-requested was taken: the printer's configured landscape must not be added.
  bool orientation = false;
  // "ipp-attribute-fidelity": true was asked.
  bool fidelity = false;
  // With fidelity and any option dropped, the job is not printed: the error of its failed
  // report, with every reason. Empty otherwise.
  std::string refusal;
};

// Dropped names listed in CheckedOptions::ignored, and the length each is cut at, so that a job's
// report stays small whatever a server sends.
inline constexpr size_t kMaxIgnoredOptions = 100;
inline constexpr size_t kMaxOptionNameBytes = 255;

// Checks `options_json`, the JSON text of TRANSFER_META's "options" (an object keyed by IPP
// attribute names, one value each), against `caps`. Text that is empty, not JSON, or not an
// object applies nothing and drops nothing. Pure: no I/O, no logging.
CheckedOptions CheckJobOptions(const Capabilities& caps, std::string_view options_json);

}  // namespace print
