// The doctor's findings: one line per check, for people or (as JSON) for fleet tooling.
//
//   ok    config      loaded /etc/print-agent/config.toml
//   warn  log file    not set, and launchd discards standard error -> set logging.log_file
//   FAIL  client key  /etc/print-agent/certs/client.key is encrypted -> ...
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace doctor {

enum class Level { kOk, kWarn, kFail };

struct Check {
  std::string name;  // "client key", "printer Office", ...
  Level level = Level::kOk;
  std::string found;  // what the check saw
  std::string fix;    // what to do about it (warn and FAIL only)
};

// "ok", "warn", "FAIL".
std::string_view LevelText(Level level);

// The checks as aligned text, after a header line naming the program's version and the file.
std::string FormatText(const std::vector<Check>& checks, std::string_view version,
                       std::string_view config_path);

// One JSON object and a line feed: the doctor's "version", the "host" it ran on, the "config"
// file, and "checks", an array of {"check", "status", "found", "fix"} objects.
std::string FormatJson(const std::vector<Check>& checks, std::string_view version,
                       std::string_view host, std::string_view config_path);

// This machine's host name ("" when it cannot be read).
std::string HostName();

// 1 when any check failed, else 0.
int ExitStatus(const std::vector<Check>& checks);

}  // namespace doctor
