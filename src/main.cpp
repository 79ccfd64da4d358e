// Entry point: parses the command line and runs exactly one mode.
//
//   print-agent [-config path] [-debug]     run until SIGINT or SIGTERM (always ends with status 1)
//   print-agent -install [-config path]     register the launch agent, then exit
//   print-agent -uninstall                  remove the launch agent, then exit
//
// A command line that does not parse ends with status 2; -h or -help prints the usage, status 0.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/cancel.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "client/client.h"
#include "config/config.h"
#include "print/dispatcher.h"
#include "service/executable.h"
#include "service/launch_agent.h"
#include "service/run.h"
#include "statusfile/statusfile.h"
#include "storage/folder_lock.h"
#include "storage/job_record.h"
#include "storage/state_dir.h"

#ifndef PA_VERSION
#define PA_VERSION "unknown"
#endif

namespace {

struct Options {
  std::string config;
  bool install = false;
  bool uninstall = false;
  bool debug = false;
};

// Parses the flags. A problem line and the usage, or the usage alone for -h, go straight to
// standard error, and the process ends with status 2 or 0.
Options ParseCommandLine(int argc, char** argv) {
  base::FlagSet flags(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  Options o;
  std::string& config = flags.String("config", "config.toml", "path to config.toml");
  bool& install = flags.Bool("install", false, "install as auto-start system service and exit");
  bool& uninstall = flags.Bool("uninstall", false, "uninstall system service and exit");
  bool& debug = flags.Bool("debug", false, "enable debug logging (overrides config)");

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  base::FlagSet::Outcome r = flags.Parse(args);
  if (r.status == base::FlagSet::Status::kError) {
    (void)base::files::WriteAll(STDERR_FILENO, r.problem + "\n" + flags.Usage());
    std::exit(2);
  }
  if (r.status == base::FlagSet::Status::kHelp) {
    (void)base::files::WriteAll(STDERR_FILENO, flags.Usage());
    std::exit(0);
  }
  o.config = config;
  o.install = install;
  o.uninstall = uninstall;
  o.debug = debug;
  return o;
}

int InstallMode(const Options& o, const char* argv0, const base::Result<std::string>& startup_wd) {
  auto exe = service::ResolveExecutablePath(service::OsExecutablePath(argv0), startup_wd);
  if (!exe)
    base::log::Fatal(fmt::format("install: resolve executable path: {}", exe.error().message()));
  // The -config value goes in exactly as typed: launchd starts us in the same way.
  if (base::Status s = service::Install(*exe, {"-config", o.config}); !s) {
    base::log::Fatal(fmt::format("install: {}", s.error().message()));
  }
  base::log::Print("Service installed successfully.");
  return 0;
}

int UninstallMode() {
  if (base::Status s = service::Uninstall(); !s) {
    base::log::Fatal(fmt::format("uninstall: {}", s.error().message()));
  }
  base::log::Print("Service uninstalled successfully.");
  return 0;
}

// Takes the temp folder's lock into `held`. Another agent holding it (for longer than the
// moment storage::LockTempDir waits) ends this process with one fatal line, naming that agent's
// process id when its status file tells it. A folder that cannot be locked at all (created,
// opened, or on a file system without locks) is logged and the run goes on without the lock:
// the transfers then say what is wrong with the folder.
void LockTempDir(const config::Config& cfg, base::Fd& held) {
  const std::string& dir = cfg.Storage.TempDir;
  if (dir.empty()) return;
  base::Result<base::Fd> lock = storage::LockTempDir(dir);
  if (lock) {
    held = std::move(*lock);
    return;
  }
  if (lock.error().sys_errno() == EWOULDBLOCK) {
    const std::optional<pid_t> other = storage::RunningAgentPid(cfg.Status.File);
    base::log::Fatal(fmt::format("client: storage.temp_dir {} is in use by another agent{}",
                                 base::text::EscapeControls(dir),
                                 other ? fmt::format(" (pid {})", *other) : ""));
  }
  base::log::Print(fmt::format("client: storage.temp_dir {} cannot be locked: {}",
                               base::text::EscapeControls(dir),
                               base::text::EscapeControls(lock.error().message())));
}

// Runs the agent with a loaded configuration until a stop signal: one print queue and worker
// per distinct system printer, created in file order before anything connects, then the server
// connection on this thread under the signal-scoped run. The dispatcher's workers are never
// stopped: the process ends with the fatal "run:" line right after.
//
// That line is written, and the process ends, while the stop signals are still caught: a second
// SIGTERM or SIGINT during the shutdown then changes nothing, neither the line nor the status.
//
// Before that, and before anything else touches the temp folder, the agent takes the folder's
// lock (a second agent on it ends here, leaving the first one alone); then the state folder in
// the temp folder is checked (keys whose folder cannot be trusted are off for the run) and
// cleared of the temporary files that a kill left there, the jobs on record are queued again,
// and the partial files of transfers that earlier runs left are removed.
base::Status RunAgent(const config::Config& loaded) {
  static print::Dispatcher dispatcher;  // outlives every worker thread (never destroyed: _exit)
  static base::Fd temp_dir_lock;        // held until the process ends
  LockTempDir(loaded, temp_dir_lock);
  const config::Config cfg = storage::CheckStateDir(loaded);
  storage::RemoveLeftoverTempFiles(cfg.Storage.TempDir);
  for (const config::PrinterConfig& p : cfg.Printers) dispatcher.getOrCreate(p.SystemName);
  if (!cfg.Status.File.empty()) statusfile::Start(cfg.Status.File, PA_VERSION, cfg.Server.Address);
  std::vector<std::string> recovered;
  if (cfg.Storage.ResumePrintJobs) recovered = storage::RecoverPrintJobs(cfg, dispatcher);
  storage::RemovePartialFiles(
      cfg.Storage.TempDir,
      cfg.Storage.TransferDir.empty() ? cfg.Storage.TempDir : cfg.Storage.TransferDir, recovered);
  // What the connections share, for as long as the workers may report into it (never destroyed
  // either).
  static client::AgentState shared;
  client::Client agent = client::New(cfg, dispatcher, shared);
  return service::Run([&agent](base::CancelToken& token) -> base::Status {
    base::Status s = agent.Run(token);
    statusfile::Stopped();
    if (!s) base::log::Fatal(fmt::format("run: {}", s.error().message()));
    return s;
  });
}

// With logging.log_file set, every line also goes to that file. A file that cannot be opened
// is reported once on standard error, and the log stays there alone.
void OpenLogFile(const Options& o, const config::Config& cfg) {
  if (cfg.Logging.LogFile.empty()) return;
  const std::string path = config::LogFilePath(o.config, cfg.Logging.LogFile);
  if (base::Status s = base::log::OpenLogFile(path); !s) {
    const base::Error& e = s.error();
    base::log::Print(
        fmt::format("log: cannot open log file {} ({}); logging to standard error only",
                    base::text::Quote(path),
                    e.sys_errno() != 0 ? base::ErrnoText(e.sys_errno()) : e.message()));
  }
}

int RunMode(const Options& o) {
  auto cfg = config::Load(o.config);
  if (!cfg) base::log::Fatal(fmt::format("config: {}", cfg.error().message()));
  if (o.debug) cfg->Logging.Debug = true;  // the command line can switch debug on, never off
  base::log::SetDebug(cfg->Logging.Debug);
  base::log::SetSystemLog(cfg->Logging.Syslog);
  OpenLogFile(o, *cfg);

  (void)RunAgent(*cfg);  // an error has ended the process with its fatal line
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef PA_BENCH_NO_SYNC
  // The benchmark's build only: nothing is synced, to show what syncing costs.
  base::files::SetSyncFunc([](int, const std::string&) { return base::Ok(); });
#endif
#ifdef PA_KILL_POINTS
  // The crash tests' build only: PA_KILL_AT_SYNC=N kills the process with SIGKILL as it is
  // about to sync for the Nth time, leaving the disk as a crash at that point would.
  if (const char* at = std::getenv("PA_KILL_AT_SYNC"); at != nullptr && *at != '\0') {
    base::files::SetSyncFunc(
        [n = std::atol(at), count = 0L](int fd, const std::string& path) mutable -> base::Status {
          if (++count == n) ::kill(::getpid(), SIGKILL);
          return fsync(fd) == 0 ? base::Ok() : base::Error::FromErrno(errno, "sync " + path);
        });
  }
#endif
  // Writes to a closed connection must fail with EPIPE, not end the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);

  const base::Result<std::string> startup_wd = base::path::Getwd();
  const Options o = ParseCommandLine(argc, argv);
  if (o.install) return InstallMode(o, argc > 0 ? argv[0] : nullptr, startup_wd);
  if (o.uninstall) return UninstallMode();
  return RunMode(o);
}
