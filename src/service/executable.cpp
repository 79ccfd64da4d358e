/*
 * Finds the running program's path in two steps: OsExecutablePath asks the system and falls back
 * to argv[0], then ResolveExecutablePath makes the result absolute using a working directory that
 * the caller supplies.
 */
#include "service/executable.h"

#include <climits>
#include <cstring>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#else
#include <unistd.h>
#endif

namespace service {

std::optional<std::string> OsExecutablePath(const char* argv0) {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // asks for the size
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) == 0 && buf[0] != '\0') {
    return std::string(buf.data());
  }
#else
  std::vector<char> buf(PATH_MAX > 0 ? PATH_MAX : 4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) break;  // no /proc: fall back to argv[0]
    // readlink cuts silently and adds no terminator, so a completely filled buffer may hold a
    // partial path; it is doubled and read again.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
#endif
  if (argv0 != nullptr && std::strchr(argv0, '/') != nullptr) return std::string(argv0);
  return std::nullopt;
}

base::Result<std::string> ResolveExecutablePath(const std::optional<std::string>& os_path,
                                                const base::Result<std::string>& startup_wd) {
  if (!os_path) return base::Error("cannot find executable path");
  std::string path = *os_path;
  if (!path.empty() && path[0] == '/') return path;
  // A failed working directory matters only for relative paths, so this check follows the absolute
  // case.
  if (!startup_wd) return startup_wd.error();
  // With "/opt", "./agent" becomes "/opt/agent".
  if (path.size() > 2 && path.compare(0, 2, "./") == 0) path.erase(0, 2);
  return *startup_wd + "/" + path;
}

}  // namespace service
