// Finding LibreOffice's soffice: on the search path, and on macOS also inside the application
// bundle, where LibreOffice installs it. launchd starts agents with /usr/bin:/bin:/usr/sbin:/sbin
// only, so under a launch agent the bundle is the one place soffice can be found.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace print {

// The search path launchd gives the agents it starts.
inline constexpr std::string_view kLaunchdPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// <dir>/LibreOffice.app/Contents/MacOS/soffice.
std::string SofficeInAppDir(std::string_view app_dir);

// The application folders tried when soffice is not on the search path: /Applications, then
// $HOME/Applications (when HOME is set) on macOS; none on other systems.
std::vector<std::string> SofficeAppDirs();

// soffice on the search path; failing that, the first executable SofficeInAppDir of `app_dirs`,
// in order. The error is the search path's when none is found.
base::Result<std::string> FindSoffice(const std::vector<std::string>& app_dirs);

}  // namespace print
