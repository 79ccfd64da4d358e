// The doctor's checks. Each reads the configuration through the agent's own code (loader, TLS
// set-up, queue-name rule) and looks at the system without changing it: no folder is created,
// no file written or removed, and the server sees a TLS handshake but no frame.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"
#include "config/config.h"
#include "doctor/report.h"

namespace doctor {

// A certificate that expires within this many days is a warning.
inline constexpr int kExpiryWarningDays = 30;

// The largest file the doctor reads, as the files it reads may be anyone's: a configuration
// (as the agent's loader reads it), a TLS file (a CA bundle runs to a few hundred KiB) or a
// launch agent's property list. Each must be a regular file; a FIFO or a device is refused
// without waiting or reading on.
inline constexpr size_t kMaxFileSize = 1 << 20;
// The message of a failed read of `path`, with the path in front when it does not name it
// already ("not a regular file", "file is larger than 1 MiB (...)").
std::string ReadError(const std::string& path, const base::Error& err);

struct Options {
  std::string config_path = "config.toml";  // as given on the command line
  bool network = true;                      // false: the server is not contacted
  // How long connecting and the TLS handshake may take together.
  std::chrono::milliseconds dial_timeout{10000};
  // How long to wait after the handshake for the server to refuse our certificate (TLS 1.3
  // servers judge the client's certificate after the client has finished its handshake).
  std::chrono::milliseconds refusal_wait{1500};
  // Where launchd looks for programs, and the folders LibreOffice may be installed in.
  std::string launchd_path;
  std::vector<std::string> app_dirs;
};

// Options with the system's own search path for launchd and application folders.
Options DefaultOptions();

// Every check, in order. When the configuration does not load, the one FAIL line carrying the
// loader's message is all there is.
std::vector<Check> RunChecks(const Options& options);

// Whether the launch agent's property list exists ($HOME/Library/LaunchAgents).
bool LaunchAgentInstalled();

// The parts, for tests. `config_path` is the path as given; `cfg` what Load made of it.
std::vector<Check> CheckConfigPath(const Options& options, const config::Config& cfg,
                                   bool launch_agent_installed);
std::vector<Check> CheckTLSFiles(const config::Config& cfg);
std::vector<Check> CheckServer(const config::Config& cfg, const Options& options);
std::vector<Check> CheckPrinters(const config::Config& cfg);
// What each printer's CUPS queue can do for a job (the configured ones, and with [cups] discover
// the queues found), one line each; a warning where a saved PPD option decides for every job what
// a server would ask.
std::vector<Check> CheckCapabilities(const config::Config& cfg);
std::vector<Check> CheckSoffice(const Options& options, bool launch_agent_installed);
std::vector<Check> CheckFolders(const config::Config& cfg);
// The launch agent's property list in $HOME/Library/LaunchAgents: nothing when it does not
// exist (off macOS), else whether it runs an existing program with this configuration file.
std::vector<Check> CheckLaunchAgent(const Options& options);
// The running agent, from status.file: nothing when it is not set; else whether the agent runs
// and is connected, and when the certificate it uses expires.
std::vector<Check> CheckAgent(const config::Config& cfg);
// A warning when the launch agent's property list and one of `homebrew_plists` both exist.
std::vector<Check> CheckInstalls(const std::vector<std::string>& homebrew_plists);
// Where brew services puts its property list: in $HOME/Library/LaunchAgents, or, run with
// sudo, in /Library/LaunchDaemons.
std::vector<std::string> HomebrewPlists();
// A warning for each path key whose value, as written in the file, starts with "~".
std::vector<Check> CheckTildePaths(const config::Config& written);
// "`~` is not expanded: write the full path", with the path meant when it can be told.
std::string TildeAdvice(std::string_view written);

}  // namespace doctor

namespace doctor {

// The launchd job the doctor looks at (target.cpp).
struct Target {
  std::string domain;   // "gui/501", or "system" for the LaunchDaemon
  std::string plist;    // the job's property list; empty when it cannot be told (no HOME)
  std::string home;     // the home folder whose brew services agent counts; empty: none
  std::string who;      // "" for the doctor's own user; "user anna", "the system-wide agent"
  bool daemon = false;  // the system-wide agent
};

struct TargetQuery {
  uid_t euid = 0;
  std::string user;  // -user NAME
  std::string console = "/dev/console";
  std::string daemon_plist = "/Library/LaunchDaemons/ro.quelbar.printer.plist";
};

// Not root: the doctor's own user's launch agent ($HOME). Root: the LaunchDaemon when its
// property list exists and no user is named; else the launch agent of `user` or of the owner
// of the console, in that user's gui domain; with neither, root's own. Fails for a user that
// does not exist, and for another user's agent without root.
base::Result<Target> FindTarget(const TargetQuery& query);
// The doctor's own user's launch agent.
Target OwnTarget();
// What the checks below look at from now on; until set, OwnTarget() (read afresh each time).
void SetTarget(Target target);
void ResetTarget();
Target CurrentTarget();
// How to start the target's job: kickstart when launchd has it loaded (or when that cannot be
// asked), else bootstrap with its property list.
std::string StartAdvice(const Target& target);

}  // namespace doctor
