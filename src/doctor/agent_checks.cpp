// The running agent, as its status file (status.file) tells it, and what else may run beside
// it: a second installation, and paths that name a folder called "~".
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/path.h"
#include "base/text.h"
#include "doctor/checks.h"
#include "service/launch_agent.h"
#include "statusfile/statusfile.h"
#include "storage/folder_lock.h"

namespace doctor {
namespace {

using base::text::Quote;

constexpr size_t kMaxStatusFile = 64 << 10;  // the agent writes well under 1 KiB

// "2026-12-16T09:40:51Z", as the agent writes it; nullopt for "" or anything else.
std::optional<time_t> ParseTime(const std::string& text) {
  struct tm tm {};
  int consumed = 0;
  // %n stores how many characters were read and does not count towards the 6 conversions. It is
  // reached only when the closing Z matched; otherwise consumed stays 0 and the size comparison
  // fails. "2026-12-16T09:40:51Z" gives 6 and consumed 20, while the same text with anything after
  // the Z is longer than 20 and is refused.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
      static_cast<size_t>(consumed) != text.size()) {
    return std::nullopt;
  }
  // struct tm counts years from 1900 and months from 0: 2026-12 becomes 126 and 11.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm takes the fields as UTC, which the Z stands for; mktime would shift the result by the
  // local time zone.
  return ::timegm(&tm);
}

// "2026-12-16 09:40:51 UTC" for people.
std::string Readable(const std::string& rfc3339) {
  // Text of another length, an empty string included, is returned as it is, so the substr calls
  // below stay within the text.
  if (rfc3339.size() != 20) return rfc3339;
  return rfc3339.substr(0, 10) + " " + rfc3339.substr(11, 8) + " UTC";
}

// Only a positive pid_t names one process: 0 and -1 would ask about whole groups of them, and
// a larger number would be cut to one of those on its way to kill().
bool Alive(int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  // Signal 0 delivers nothing and only asks about the process. The answer says that some process
  // has this number, not that it is the agent, since the system reuses process numbers.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;  // EPERM: another user's
}

// The certificate the running agent uses: a warning within 30 days of its expiry.
std::optional<Check> AgentCertificate(const std::string& expires) {
  const std::optional<time_t> when = ParseTime(expires);
  if (!when) return std::nullopt;
  const double left = std::difftime(*when, ::time(nullptr));
  const std::string date = expires.substr(0, 10);
  if (left <= 0) {
    return Check{"agent certificate", Level::kFail,
                 "the running agent's client certificate expired on " + date,
                 "install a new certificate; the agent reads it at its next connection"};
  }
  // The cast drops the part of a day: 29 days and 23 hours count as 29 and warn, exactly 30 days
  // are still ok, and less than 24 hours reads "expires in 0 days".
  const long days = static_cast<long>(left / 86400);
  if (days < kExpiryWarningDays) {
    return Check{"agent certificate", Level::kWarn,
                 fmt::format("the running agent's client certificate expires in {} day{} ({})",
                             days, days == 1 ? "" : "s", date),
                 "renew it; the agent reads the new one at its next connection"};
  }
  return Check{"agent certificate", Level::kOk, fmt::format("expires in {} days ({})", days, date),
               ""};
}

// Certificate renewal, when the running agent's server offers it: which certificate is in use
// and how renewal goes. Renewal that keeps failing is a warning once less than a sixth of the
// certificate's lifetime is left (past the end of the renewal window); an expired certificate
// cannot be renewed over the connection at all.
std::optional<Check> AgentRenewal(const statusfile::Written& doc) {
  if (doc.cert_in_use.empty()) return std::nullopt;
  const char* name = "certificate renewal";
  const std::optional<time_t> not_before = ParseTime(doc.cert_not_before);
  const std::optional<time_t> not_after = ParseTime(doc.cert_expires);
  const time_t now = ::time(nullptr);
  // Tested before the failures, so an expired certificate is FAIL whatever their count. Without a
  // readable expiry date both this test and the warning below are skipped.
  if (not_after && *not_after <= now) {
    return Check{name, Level::kFail,
                 fmt::format("the {} certificate {} has expired: it cannot be renewed over the "
                             "connection",
                             doc.cert_in_use, doc.cert_serial),
                 "install a new certificate; the agent reads it at its next connection"};
  }
  const std::string last =
      doc.last_renewal.empty()
          ? "no renewal tried yet"
          : fmt::format("last renewal {}: {}", Readable(doc.last_renewal), doc.last_renewal_result);
  // Multiplying by 6 keeps the comparison in whole seconds. For a certificate that lasts 90 days,
  // 14 days left give 84 < 90 and warn, while 15 give 90 and do not. Failures earlier than that
  // still end as ok, with the last result in the text.
  if (doc.renewal_failures > 0 && not_before && not_after &&
      (*not_after - now) * 6 < (*not_after - *not_before)) {
    return Check{name, Level::kWarn,
                 fmt::format("renewal keeps failing ({} in a row) with less than a sixth of the "
                             "{} certificate's lifetime left; {}",
                             doc.renewal_failures, doc.cert_in_use, last),
                 "check the server's certificate authority; the agent keeps trying"};
  }
  return Check{name, Level::kOk,
               fmt::format("{} certificate {}, renewed from {}; {}", doc.cert_in_use,
                           doc.cert_serial, Readable(doc.cert_renew_at), last),
               ""};
}

}  // namespace

// Combines two signs of a running agent: the lock on its temp folder and what its status file
// says. Each early return yields one line, or none when status.file is not set and the lock is not
// held. Only a live process whose state is not "stopped" reaches the end, where lines on its
// certificate and renewal may follow.
std::vector<Check> CheckAgent(const config::Config& cfg) {
  const char* name = "agent";
  const std::string& path = cfg.Status.File;
  // An agent holds a lock on its temp folder while it runs, whatever its status file says.
  const bool holds_temp_dir =
      !cfg.Storage.TempDir.empty() && storage::TempDirLocked(cfg.Storage.TempDir);
  const std::string held = "running: an agent holds storage.temp_dir " + cfg.Storage.TempDir;
  if (path.empty()) {
    if (holds_temp_dir) return {{name, Level::kOk, held, ""}};
    return {};
  }
  auto text = base::files::ReadRegularFile(path, kMaxStatusFile);
  if (!text) {
    // A held lock means that an agent runs, so the answer "not running" below would mislead, even
    // when the file is simply missing.
    if (holds_temp_dir) {
      return {{name, Level::kWarn,
               held + ", but its status file cannot be read: " + text.error().message(),
               "check status.file: the running agent may use another configuration"}};
    }
    if (text.error().Is(base::ErrorKind::kNotFound)) {
      return {{name, Level::kWarn, "not running: there is no status file " + path,
               "start the agent (it writes the file as it starts)"}};
    }
    return {{name, Level::kWarn, text.error().message(),
             "the status file must be readable by this user"}};
  }
  std::optional<statusfile::Written> doc = statusfile::Parse(*text);
  if (!doc) {
    return {{name, Level::kWarn, path + " is not a status file of print-agent",
             "check status.file: it must name a file of its own"}};
  }
  const int64_t pid = doc->pid;
  const std::string& state = doc->state;
  const std::string since = Readable(doc->since);
  const std::string& error = doc->last_error;
  const std::string restart = StartAdvice(CurrentTarget());
  // While the lock is held, a status file whose process is stopped or gone cannot be describing
  // the agent that holds it. This test has to come before the two "not running" returns, which
  // would otherwise contradict the lock.
  if (!Alive(pid) || state == "stopped") {
    if (holds_temp_dir) {
      return {{name, Level::kWarn,
               fmt::format("{}, but {} says pid {} is {}", held, path, pid,
                           state == "stopped" ? "stopped" : "gone"),
               "check status.file: the running agent may use another configuration"}};
    }
  }
  // Looked at before the process number: after an orderly stop that number may already belong to
  // some other process, and Alive would then be true.
  if (state == "stopped") {
    return {{name, Level::kWarn, fmt::format("not running: pid {} stopped at {}", pid, since),
             restart}};
  }
  // The state is anything but "stopped" here, so the process ended without recording a stop, as
  // after a crash or SIGKILL.
  if (!Alive(pid)) {
    return {{name, Level::kWarn,
             fmt::format("not running: pid {} is gone; it was {} since {} and did not stop "
                         "cleanly",
                         pid, state, since),
             restart}};
  }
  std::vector<Check> out;
  if (state == "connected") {
    out.push_back(
        {name, Level::kOk,
         fmt::format("running (pid {}), connected to {} since {}", pid, doc->server, since), ""});
  } else {
    out.push_back({name, Level::kWarn,
                   fmt::format("running (pid {}) but not connected ({} since {}); last error: {}",
                               pid, state, since, error.empty() ? "none" : error),
                   "see the troubleshooting guide for the error"});
  }
  // Only for a live agent: the dates left by one that has ended tell nothing about a certificate
  // in use.
  if (auto cert = AgentCertificate(doc->cert_expires)) out.push_back(*cert);
  if (auto renewal = AgentRenewal(*doc)) out.push_back(*renewal);
  return out;
}

std::vector<Check> CheckInstalls(const std::vector<std::string>& homebrew_plists) {
  const std::optional<std::string> own = CurrentTarget().plist;
  struct stat st {};
  if (own->empty() || ::stat(own->c_str(), &st) != 0) return {};
  for (const std::string& brew : homebrew_plists) {
    if (::stat(brew.c_str(), &st) == 0) {
      return {{"installs", Level::kWarn,
               fmt::format("two agents start at login: {} and {} (brew services)", *own, brew),
               "keep one: print-agent -uninstall, or brew services stop print-agent"}};
    }
  }
  return {};
}

std::vector<std::string> HomebrewPlists() {
  std::vector<std::string> out;
  // Without a home the list holds only the system-wide path; a path built from an empty home would
  // wrongly point into /Library/LaunchAgents.
  if (const std::string home = CurrentTarget().home; !home.empty()) {
    out.push_back(
        base::path::Clean(home + "/Library/LaunchAgents/homebrew.mxcl.print-agent.plist"));
  }
  out.push_back("/Library/LaunchDaemons/homebrew.mxcl.print-agent.plist");  // sudo brew services
  return out;
}

std::string TildeAdvice(std::string_view written) {
  std::string fix = "`~` is not expanded: write the full path";
  const char* home = std::getenv("HOME");
  // A path is suggested only for "~" and "~/...", as "~bob/x" names another user's home, which
  // HOME cannot tell. With HOME=/Users/me, "~/certs" leaves "/certs" after substr(1), and Clean
  // gets "/Users/me//certs".
  if (home != nullptr && *home == '/' && (written == "~" || written.starts_with("~/"))) {
    fix +=
        ", such as " + base::path::Clean(std::string(home) + "/" + std::string(written.substr(1)));
  }
  return fix;
}

std::vector<Check> CheckTildePaths(const config::Config& written) {
  struct Key {
    const char* name;
    const std::string& value;
  };
  const Key keys[] = {{"tls.cert_dir", written.TLS.CertDir},
                      {"tls.cert_file", written.TLS.CertFile},
                      {"tls.key_file", written.TLS.KeyFile},
                      {"tls.ca_file", written.TLS.CAFile},
                      {"storage.temp_dir", written.Storage.TempDir},
                      {"storage.transfer_dir", written.Storage.TransferDir},
                      {"logging.log_file", written.Logging.LogFile},
                      {"status.file", written.Status.File}};
  std::vector<Check> out;
  for (const Key& k : keys) {
    if (!k.value.starts_with("~")) continue;
    out.push_back({"path", Level::kWarn,
                   fmt::format("{} = {} is taken as a folder named \"~\", not the home folder",
                               k.name, Quote(k.value)),
                   TildeAdvice(k.value)});
  }
  return out;
}

}  // namespace doctor
