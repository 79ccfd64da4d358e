// The path of the running executable, as install mode writes it into the launch agent.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace service {

// The path under which the system started this program: the OS's own record (macOS
// _NSGetExecutablePath, Linux /proc/self/exe), else argv[0] when it holds a "/", else none.
std::optional<std::string> OsExecutablePath(const char* argv0);

// Makes `os_path` absolute against the working directory read at start-up:
//   none                 -> "cannot find executable path"
//   "/..."               -> as it is
//   relative, wd failed  -> the working directory's error
//   relative             -> wd + "/" + path, a leading "./" dropped first (when more follows)
base::Result<std::string> ResolveExecutablePath(const std::optional<std::string>& os_path,
                                                const base::Result<std::string>& startup_wd);

}  // namespace service
