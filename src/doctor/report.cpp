/*
 * Turns a list of checks into aligned text or one JSON object, and into the exit status. Both
 * formats keep the order of the list and take the word for a level from LevelText, so a change
 * there alters the text and the JSON alike. The functions share no state, and only HostName asks
 * the system for anything.
 */
#include "doctor/report.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace doctor {

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kOk:
      return "ok";
    case Level::kWarn:
      return "warn";
    case Level::kFail:
      return "FAIL";
  }
  // Reached only by a value outside the enum, since the switch covers all three levels.
  return "?";
}

std::string FormatText(const std::vector<Check>& checks, std::string_view version,
                       std::string_view config_path) {
  size_t width = 0;
  for (const Check& c : checks) width = std::max(width, c.name.size());
  std::string out = fmt::format("print-agent-doctor {}: {}\n", version, config_path);
  for (const Check& c : checks) {
    out += fmt::format("{:<4}  {:<{}}  {}", LevelText(c.level), c.name, width, c.found);
    // A fix on an ok check is left out here, while FormatJson writes the field whatever the level.
    if (c.level != Level::kOk && !c.fix.empty()) out += " -> " + c.fix;
    out += '\n';
  }
  return out;
}

std::string FormatJson(const std::vector<Check>& checks, std::string_view version,
                       std::string_view host, std::string_view config_path) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Check& c : checks) {
    list.push_back({{"check", c.name},
                    {"status", std::string(LevelText(c.level))},
                    {"found", c.found},
                    {"fix", c.fix}});
  }
  nlohmann::ordered_json out = {{"version", std::string(version)},
                                {"host", std::string(host)},
                                {"config", std::string(config_path)},
                                {"checks", std::move(list)}};
  // Replace: a file name in a finding need not be valid UTF-8.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string HostName() {
  char name[256] = {};
  // One byte less than the array is offered, so its last zero stays and even a cut name is
  // terminated.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

int ExitStatus(const std::vector<Check>& checks) {
  return std::any_of(checks.begin(), checks.end(),
                     [](const Check& c) { return c.level == Level::kFail; })
             ? 1
             : 0;
}

}  // namespace doctor
