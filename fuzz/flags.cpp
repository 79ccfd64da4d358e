// The command-line parser over arbitrary arguments (split at NUL bytes), with the agent's flags.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/flags.h"

// Builds a fresh flag set for each input, so no parsed value carries over, and aborts when the
// outcome breaks a rule checked below.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    // Must precede the step below: npos + 1 wraps to 0, so the same tail would be added forever.
    // "a\0\0b" gives "a", "", "b"; a final NUL adds no empty argument.
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  base::FlagSet flags("print-agent");
  flags.String("config", "config.toml", "path to config.toml");
  flags.Bool("install", false, "install as a launch agent");
  flags.Bool("uninstall", false, "remove the launch agent");
  flags.Bool("debug", false, "enable debug logging");
  const base::FlagSet::Outcome out = flags.Parse(args);
  if (out.status == base::FlagSet::Status::kError && out.problem.empty()) abort();
  if (out.rest.size() > args.size()) abort();
  if (flags.Usage().empty()) abort();
  return 0;
}
