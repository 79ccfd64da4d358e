// Whose agent the doctor looks at, and the launchctl commands its advice names. A user's run
// looks at that user's launch agent. Run as root (as an MDM's scripts and administrators over
// ssh do), it looks at the system-wide LaunchDaemon when one is installed, else at the launch
// agent of the user named with -user or of the user at the console, in that user's domain.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/path.h"
#include "base/process.h"
#include "doctor/checks.h"
#include "service/launch_agent.h"

namespace doctor {
namespace {

std::optional<Target> g_target;

bool Exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

Target UserTarget(uid_t uid, const std::string& home, std::string who) {
  Target t;
  t.domain = fmt::format("gui/{}", uid);
  t.home = home;
  if (!home.empty()) {
    t.plist =
        base::path::Join(home, "Library", "LaunchAgents", std::string(service::kLabel) + ".plist");
  }
  t.who = std::move(who);
  return t;
}

}  // namespace

Target OwnTarget() {
  auto plist = service::launchAgentPath();
  const char* home = std::getenv("HOME");
  Target t = UserTarget(::getuid(), home != nullptr ? home : "", "");
  t.plist = plist ? *plist : "";
  return t;
}

base::Result<Target> FindTarget(const TargetQuery& q) {
  if (q.euid != 0) {
    if (!q.user.empty()) {
      const struct passwd* pw = ::getpwnam(q.user.c_str());
      if (pw == nullptr || pw->pw_uid != q.euid) {
        return base::Error("-user names another user's agent: run the doctor as root for that");
      }
    }
    return OwnTarget();
  }
  if (q.user.empty() && Exists(q.daemon_plist)) {
    Target t;
    t.domain = "system";
    t.plist = q.daemon_plist;
    t.daemon = true;
    t.who = "the system-wide agent";
    return t;
  }
  const struct passwd* pw = nullptr;
  if (!q.user.empty()) {
    pw = ::getpwnam(q.user.c_str());
    if (pw == nullptr) return base::Error(fmt::format("-user {}: no such user", q.user));
  } else {
    struct stat st {};
    if (::stat(q.console.c_str(), &st) == 0 && st.st_uid != 0) pw = ::getpwuid(st.st_uid);
  }
  // Nobody at the console and no user named: root's own, as for any user.
  if (pw == nullptr || pw->pw_uid == 0) return OwnTarget();
  return UserTarget(pw->pw_uid, pw->pw_dir != nullptr ? pw->pw_dir : "",
                    std::string("user ") + pw->pw_name);
}

void SetTarget(Target target) {
  g_target = std::move(target);
}

void ResetTarget() {
  g_target.reset();
}

Target CurrentTarget() {
  return g_target ? *g_target : OwnTarget();
}

std::string StartAdvice(const Target& t) {
  const std::string sudo = t.daemon ? "sudo " : "";
  const std::string job = fmt::format("{}/{}", t.domain, service::kLabel);
  // launchctl answers whether launchd has the job; kickstart starts only a job it has.
  if (Exists(t.plist) && base::process::LookPath("launchctl")) {
    auto loaded = base::process::Run("launchctl", {"print", job}, base::process::Output::kDiscard,
                                     std::chrono::seconds(10));
    if (!loaded.status) {
      return fmt::format("load and start it: {}launchctl bootstrap {} {}", sudo, t.domain, t.plist);
    }
  }
  if (t.daemon) return fmt::format("start it: {}launchctl kickstart {}", sudo, job);
  return fmt::format("start it: launchctl kickstart {} (or brew services start print-agent)", job);
}

}  // namespace doctor
