/*
 * Loads the configuration and runs the checks one after another, collecting their findings in one
 * list that keeps the order of the calls. A configuration that does not load ends the run at once,
 * as the later checks need its values. The checks do not see each other's findings; what they
 * share is the options, the loaded configuration and the current target.
 */
#include <fmt/format.h>

#include "base/path.h"
#include "doctor/checks.h"
#include "print/soffice.h"
#include "service/launch_agent.h"

namespace doctor {

Options DefaultOptions() {
  Options o;
  o.launchd_path = std::string(print::kLaunchdPath);
  o.app_dirs = print::SofficeAppDirs();
  return o;
}

std::vector<Check> RunChecks(const Options& options) {
  auto cfg = config::Load(options.config_path);
  if (!cfg) {
    return {{"config", Level::kFail, cfg.error().message(), "correct the configuration file"}};
  }
  auto abs = base::path::Abs(options.config_path);
  std::vector<Check> out = {
      {"config", Level::kOk, "loaded " + (abs ? *abs : options.config_path), ""}};
  auto add = [&out](std::vector<Check> more) {
    for (Check& c : more) out.push_back(std::move(c));
  };
  if (const Target t = CurrentTarget(); !t.who.empty()) {
    out.push_back({"agent job", Level::kOk,
                   fmt::format("{}: {}/{}, {}", t.who, t.domain, service::kLabel, t.plist), ""});
  }
  const bool installed = LaunchAgentInstalled();
  add(CheckConfigPath(options, *cfg, installed));
  // A failure of this second read adds no line, as Load has already succeeded.
  if (auto written = config::ReadAsWritten(options.config_path)) add(CheckTildePaths(*written));
  add(CheckTLSFiles(*cfg));
  add(CheckServer(*cfg, options));
  add(CheckPrinters(*cfg));
  add(CheckCapabilities(*cfg));
  add(CheckSoffice(options, installed));
  add(CheckFolders(*cfg));
  add(CheckLaunchAgent(options));
  add(CheckInstalls(HomebrewPlists()));
  add(CheckAgent(*cfg));
  return out;
}

}  // namespace doctor
