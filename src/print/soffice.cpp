/*
 * Finds the soffice program by asking the search path first and then looking in each application
 * folder, with the list of folders built separately so that a caller can pass its own.
 */
#include "print/soffice.h"

#include <cstdlib>

#include "base/path.h"
#include "base/process.h"

namespace print {

std::string SofficeInAppDir(std::string_view app_dir) {
  return base::path::Join(app_dir, "LibreOffice.app/Contents/MacOS/soffice");
}

std::vector<std::string> SofficeAppDirs() {
#if defined(__APPLE__)
  std::vector<std::string> dirs = {"/Applications"};
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset, since it names no folder to look in.
  if (home != nullptr && *home != '\0') dirs.push_back(base::path::Join(home, "Applications"));
  return dirs;
#else
  return {};
#endif
}

base::Result<std::string> FindSoffice(const std::vector<std::string>& app_dirs) {
  base::Result<std::string> found = base::process::LookPath("soffice");
  if (found) return found;
  for (const std::string& dir : app_dirs) {
    if (dir.empty()) continue;
    if (auto bundled = base::process::LookPath(SofficeInAppDir(dir))) return bundled;
  }
  return found;
}

}  // namespace print
