// The per-user launch agent: a property list in ~/Library/LaunchAgents, loaded with launchctl.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace service {

inline constexpr std::string_view kLabel = "ro.quelbar.printer";

// Writes the property list for `exe_path` (made absolute and cleaned) followed by
// `extra_args`, then runs launchctl bootout (outcome ignored), bootstrap and enable (a failure
// only logged) in the user's gui domain.
base::Status Install(std::string_view exe_path, const std::vector<std::string>& extra_args);

// Unloads the launch agent (outcome ignored) and removes its property list; a missing file is
// fine.
base::Status Uninstall();

// $HOME/Library/LaunchAgents/ro.quelbar.printer.plist, cleaned; fails when HOME is unset or
// empty.
base::Result<std::string> launchAgentPath();

// The property-list document: Label, ProgramArguments, RunAtLoad and KeepAlive, with "&", "<"
// and ">" written as entities in the label and the arguments.
std::string PlistDocument(std::string_view label, const std::vector<std::string>& args);

}  // namespace service
