// print-agent-doctor: checks a print-agent configuration and this workstation, one line per
// check, without changing anything.
//
//   print-agent-doctor [-config path] [-no-network] [-json] [-user name]
//   print-agent-doctor -version
//
// Exit status: 0 when no check failed (warnings allowed), 1 when one did, 2 for a command line
// that does not parse.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/flags.h"
#include "base/path.h"
#include "doctor/checks.h"
#include "doctor/report.h"

#ifndef PA_VERSION
#define PA_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  // A server that closes the connection must not end the program.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);

  base::FlagSet flags(argc > 0 && argv[0] != nullptr ? argv[0] : "print-agent-doctor");
  std::string& config = flags.String("config", "config.toml", "path to config.toml");
  bool& no_network = flags.Bool("no-network", false, "do not contact the server");
  bool& json = flags.Bool("json", false, "print the results as one JSON object");
  std::string& user = flags.String(
      "user", "",
      "as root, check this user's agent (default: the system-wide one, else the console user's)");
  bool& version = flags.Bool("version", false, "print the version and exit");
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  base::FlagSet::Outcome r = flags.Parse(args);
  if (r.status == base::FlagSet::Status::kError) {
    (void)base::files::WriteAll(STDERR_FILENO, r.problem + "\n" + flags.Usage());
    return 2;
  }
  if (r.status == base::FlagSet::Status::kHelp) {
    (void)base::files::WriteAll(STDERR_FILENO, flags.Usage());
    return 0;
  }
  // The version the agent built with it reports (status file, AGENT_INFO), alone on a line.
  if (version) {
    (void)base::files::WriteAll(STDOUT_FILENO, std::string(PA_VERSION) + "\n");
    return 0;
  }

  // lpstat's state words are read in the C locale.
  ::setenv("LC_ALL", "C", 1);

  doctor::TargetQuery query;
  query.euid = ::geteuid();
  query.user = user;
  auto target = doctor::FindTarget(query);
  if (!target) {
    (void)base::files::WriteAll(STDERR_FILENO, target.error().message() + "\n");
    return 2;
  }
  doctor::SetTarget(*target);

  doctor::Options options = doctor::DefaultOptions();
  options.config_path = config;
  options.network = !no_network;
  const std::vector<doctor::Check> checks = doctor::RunChecks(options);

  auto abs = base::path::Abs(config);
  const std::string text =
      json ? doctor::FormatJson(checks, PA_VERSION, doctor::HostName(), abs ? *abs : config)
           : doctor::FormatText(checks, PA_VERSION, abs ? *abs : config);
  (void)base::files::WriteAll(STDOUT_FILENO, text);
  return doctor::ExitStatus(checks);
}
