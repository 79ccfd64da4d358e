// Whose agent the doctor looks at when run as root, and the launchctl advice for it. launchctl
// is a stand-in here (a script on PATH whose `print` answer says whether the job is loaded).
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/files.h"
#include "doctor/checks.h"
#include "print/fake_tools.h"
#include "service/launch_agent.h"
#include "support/test_util.h"

namespace {

using print_test::ScopedEnv;

struct ResetOnExit {
  ~ResetOnExit() { doctor::ResetTarget(); }
};

TEST(DoctorTarget, WhoseAgent) {
  const struct passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user 'nobody' to stand for the Mac's user";
  const std::string nobody_home = pw->pw_dir;
  const uid_t nobody = pw->pw_uid;
  testing_util::TempDir dir;
  ScopedEnv home("HOME", dir / "root-home");
  const std::string daemon = dir / "ro.quelbar.printer.plist", console = dir / "console";
  testing_util::WriteFile(console, "");
  // As root the test makes the stand-in console nobody's, as a Mac's is its logged-in user's.
  const bool console_is_nobodys =
      ::getuid() == 0 && ::chown(console.c_str(), nobody, static_cast<gid_t>(-1)) == 0;
  const std::string own_plist = dir / "root-home/Library/LaunchAgents/ro.quelbar.printer.plist";

  struct Case {
    const char* name;
    uid_t euid;
    std::string user;
    bool daemon_installed;
    std::string console;
    std::string domain, plist, who, error;
  } cases[] = {
      {"a user's own run", 501, "", true, console, "gui/" + std::to_string(::getuid()), own_plist,
       "", ""},
      {"root, daemon installed", 0, "", true, console, "system", daemon, "the system-wide agent",
       ""},
      {"root, -user beats the daemon", 0, "nobody", true, console, "gui/" + std::to_string(nobody),
       nobody_home + "/Library/LaunchAgents/ro.quelbar.printer.plist", "user nobody", ""},
      {"root, nobody at the console", 0, "", false, "/nonexistent",
       "gui/" + std::to_string(::getuid()), own_plist, "", ""},
      {"root, no such user", 0, "no-such-user-here", false, console, "", "", "",
       "-user no-such-user-here: no such user"},
      {"not root, another user", 501, "nobody", false, console, "", "", "",
       "-user names another user's agent: run the doctor as root for that"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.daemon_installed) {
      testing_util::WriteFile(daemon, "<plist/>");
    } else {
      ::unlink(daemon.c_str());
    }
    auto t = doctor::FindTarget({c.euid, c.user, c.console, daemon});
    if (!c.error.empty()) {
      EXPECT_TRUE(!t && t.error().message() == c.error) << (t ? t->domain : t.error().message());
      continue;
    }
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->domain, c.domain);
    EXPECT_EQ(t->plist, c.plist);
    EXPECT_EQ(t->who, c.who);
    EXPECT_EQ(t->daemon, c.domain == "system");
  }
  // The console's owner, when no user is named and no daemon installed.
  if (console_is_nobodys) {
    auto t = doctor::FindTarget({0, "", console, daemon});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->domain, "gui/" + std::to_string(nobody));
    EXPECT_EQ(t->who, "user nobody");
  }
}

// The checks follow the target: its property list, its home's brew services agent, and advice
// for its domain that launchd can carry out (kickstart only starts a job it has loaded).
TEST(DoctorTarget, ChecksAndAdviceFollowTheTarget) {
  testing_util::TempDir dir;
  ResetOnExit reset;
  const std::string user_home = dir / "Users/anna";
  const std::string plist = user_home + "/Library/LaunchAgents/ro.quelbar.printer.plist";
  ASSERT_TRUE(base::files::MkdirAll(user_home + "/Library/LaunchAgents", 0755));
  doctor::Target t{"gui/501", plist, user_home, "user anna", false};
  doctor::SetTarget(t);

  EXPECT_FALSE(doctor::LaunchAgentInstalled());
  testing_util::WriteFile(plist, service::PlistDocument(service::kLabel, {"/bin/sh"}));
  EXPECT_TRUE(doctor::LaunchAgentInstalled());
  doctor::Options opts;
  opts.config_path = dir / "config.toml";
  auto checks = doctor::CheckLaunchAgent(opts);
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks[0].found, plist);
  EXPECT_EQ(doctor::HomebrewPlists().front(),
            user_home + "/Library/LaunchAgents/homebrew.mxcl.print-agent.plist");

  // launchctl: `print` succeeds when the file "loaded" exists.
  const std::string bin = dir / "bin";
  ASSERT_TRUE(base::files::MkdirAll(bin, 0755));
  testing_util::WriteScript(bin + "/launchctl",
                            "[ \"$1\" = print ] && [ -e '" + (dir / "loaded") + "' ]");
  ScopedEnv path("PATH", bin + ":" + std::string(std::getenv("PATH")));
  EXPECT_EQ(doctor::StartAdvice(t), "load and start it: launchctl bootstrap gui/501 " + plist);
  testing_util::WriteFile(dir / "loaded", "");
  EXPECT_EQ(doctor::StartAdvice(t),
            "start it: launchctl kickstart gui/501/ro.quelbar.printer (or brew services start "
            "print-agent)");
  doctor::Target system{"system", dir / "daemon.plist", "", "the system-wide agent", true};
  testing_util::WriteFile(system.plist, "<plist/>");
  EXPECT_EQ(doctor::StartAdvice(system),
            "start it: sudo launchctl kickstart system/ro.quelbar.printer");
  ::unlink((dir / "loaded").c_str());
  EXPECT_EQ(doctor::StartAdvice(system),
            "load and start it: sudo launchctl bootstrap system " + system.plist);

  // The running agent's advice names the same job.
  doctor::SetTarget(system);
  config::Config cfg;
  cfg.Status.File = dir / "status.json";
  testing_util::WriteFile(cfg.Status.File,
                          "{\"pid\":" + std::to_string(::getpid()) +
                              ",\"state\":\"stopped\",\"since\":\"2026-12-16T09:40:51Z\"}");
  auto agent = doctor::CheckAgent(cfg);
  ASSERT_FALSE(agent.empty());
  EXPECT_EQ(agent[0].fix, "load and start it: sudo launchctl bootstrap system " + system.plist);
}

}  // namespace
