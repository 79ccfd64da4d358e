// Runs every ```sh block of docs/deploy.md, in order, as the publisher and the administrator would.
//
// The scratch folder stands in for a Mac: the user's home is USERS_DIR/<user>, /usr/local is
// PREFIX, and the system folders the deploy scripts write are NEWSYSLOG_DIR, DAEMONS_DIR,
// SUPPORT_DIR and LOGS_DIR. The release's tarballs are made here from the built programs and the
// packaging files, as scripts/release.sh lays them out (building a real release takes too long
// for a test). The macOS commands are the stand-ins of mac_standins.h; `sudo -u` really runs as
// the user.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "mac_standins.h"
#include "support/test_util.h"

namespace {

using testing_util::Dirname;
using testing_util::Exists;
using testing_util::ReadFile;
using testing_util::ShellBlocks;
using testing_util::TempDir;

testing_util::ProcResult Bash(const std::string& script, const testing_util::RunOptions& opts) {
  return testing_util::RunProgram("/bin/bash", {"-euo", "pipefail", "-c", script}, opts);
}

int Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : -1;
}

TEST(DeployGuide, EveryShellBlockRuns) {
  if (::getuid() != 0) GTEST_SKIP() << "deploy.sh runs as root, as an MDM runs it";
  const std::string src = testing_util::SourceDir();
  const std::string bin_dir = Dirname(testing_util::AgentBinary());
  const std::string build_dir = bin_dir;  // the unit is configured into the build folder
  if (!Exists(bin_dir + "/print-agent-doctor")) GTEST_SKIP() << "print-agent-doctor is not built";
  const std::string version = PA_VERSION;
  // The Mac's user: a real account other than root (deploy.sh takes root at the console for
  // "nobody logged in"), whose commands the stand-in sudo runs as that user.
  const struct passwd* pw = ::getpwnam("nobody");
  if (!pw) GTEST_SKIP() << "no user 'nobody' here to stand for the Mac's user";
  const std::string user = pw->pw_name, user_uid = std::to_string(pw->pw_uid);

  TempDir tmp;
  const std::string users = tmp / "Users", home = users + "/" + user, prefix = tmp / "usr-local",
                    newsyslog = tmp / "newsyslog.d", work = tmp / "work", fake = tmp / "fakebin",
                    calls = tmp / "calls", daemons = tmp / "LaunchDaemons",
                    support = tmp / "Support/print-agent", logs = tmp / "Logs/print-agent";
  testing_util::RunOptions opts;
  opts.cwd = work;
  opts.env["HOME"] = home;
  opts.env["USERS_DIR"] = users;
  opts.env["PREFIX"] = prefix;
  opts.env["NEWSYSLOG_DIR"] = newsyslog;
  opts.env["DAEMONS_DIR"] = daemons;
  opts.env["SUPPORT_DIR"] = support;
  opts.env["LOGS_DIR"] = logs;
  opts.env["PATH"] = fake + ":" + prefix + "/bin:" + std::string(std::getenv("PATH"));
  for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) opts.env[v] = "Publisher";
  for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) opts.env[v] = "p@example.com";
  opts.env["GIT_CONFIG_GLOBAL"] = "/dev/null";

  for (const std::string& d : {users, home, work}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;

  // Stand-ins, and the user's home as on a Mac: the user's own, reachable through the scratch
  // folder.
  mac_standins::Install(fake, calls, tmp / "dscl.db", user);
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), pw->pw_uid, pw->pw_gid), 0);

  // The publisher's checkout with a release in dist/, and a clone of the tap.
  const std::string formula = src + "/packaging/homebrew/Formula/print-agent.rb";
  ASSERT_EQ(Bash("mkdir -p '" + work + "/dist/Formula' '" + home + "/Downloads' '" + newsyslog +
                     "'\n"
                     "sed 's/^  sha256 .*/  sha256 \"" +
                     std::string(64, 'a') + "\"/' '" + formula + "' >'" + work +
                     "/dist/Formula/print-agent.rb'\n"
                     "git init -q --bare '" +
                     tmp / "tap.git" + "'\n" + "git clone -q '" + tmp / "tap.git" + "' '" +
                     tmp / "homebrew-print-agent" + "' 2>/dev/null\n" + "cd '" +
                     tmp / "homebrew-print-agent" +
                     "'\n"
                     "mkdir Formula && cp '" +
                     formula +
                     "' Formula/ && git add Formula && git commit -q -m start && git push -q -u "
                     "origin HEAD\n",
                 opts)
                .status,
            0);

  // The tarballs as a release lays them out, with SHA256SUMS naming one more than is here.
  const std::string mac = "print-agent-" + version + "-macos-universal",
                    linux = "print-agent-" + version + "-linux-x86_64";
  testing_util::ProcResult made = Bash(
      "cd '" + tmp.path() +
          "'\n"
          "for t in " +
          mac + " " + linux +
          "; do\n"
          "  mkdir -p $t/bin $t/share/doc/print-agent $t/share/man/man8\n"
          "  cp '" +
          bin_dir + "/print-agent' '" + bin_dir +
          "/print-agent-doctor' $t/bin/\n"
          "  cp '" +
          src + "/config.example.toml' '" + src +
          "/docs/deploy.md' $t/share/doc/print-agent/\n"
          "  cp '" +
          src +
          "/man/print-agent.8' $t/share/man/man8/\n"
          "done\n"
          "mkdir -p " +
          mac + "/share/doc/print-agent/macos " + linux + "/lib/systemd/user '" + daemons +
          "'\n"
          "cp -R '" +
          src + "/packaging/macos/'*.sh '" + src + "/packaging/macos/extension-attributes' " + mac +
          "/share/doc/print-agent/macos/\n"
          "cp '" +
          build_dir + "/print-agent.service' " + linux +
          "/lib/systemd/user/\n"
          "tar -czf '" +
          home + "/Downloads/" + mac + ".tar.gz' " + mac +
          "\n"
          "tar -czf '" +
          work + "/" + linux + ".tar.gz' " + linux +
          "\n"
          "cd '" +
          home +
          "/Downloads'\n"
          "sha256sum " +
          mac +
          ".tar.gz >SHA256SUMS\n"
          "echo \"$(printf '0%.0s' {1..64})  print-agent-" +
          version +
          ".tar.gz\" >>SHA256SUMS\n"
          // The set-up folder an administrator prepares for one workstation.
          "mkdir -p setup/certs\n"
          "sed 's/^log_file = .*/log_file = \"print-agent.log\"/' '" +
          src +
          "/config.example.toml' >setup/config.toml\n"
          "printf 'key\\n' >setup/certs/client.key\n"
          "printf 'cert\\n' >setup/certs/client.pem\n",
      opts);
  ASSERT_EQ(made.status, 0) << made.out << made.err;

  std::vector<std::string> blocks = ShellBlocks(ReadFile(src + "/docs/deploy.md"));
  ASSERT_FALSE(blocks.empty());
  bool system = false, per_user = false, mdm = false, undeployed = false;
  const std::string plist = home + "/Library/LaunchAgents/ro.quelbar.printer.plist";
  for (const std::string& block : blocks) {
    SCOPED_TRACE("deploy.md:\n" + block);
    testing_util::ProcResult r = Bash(block, opts);
    if (block.find("print-agent-doctor") != std::string::npos) {
      // The doctor's status is 0 or 1 by what it finds here; 2 would be a wrong command line.
      EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.out << r.err;
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    if (block.find("deploy.sh --system") != std::string::npos) {
      system = true;
      EXPECT_TRUE(Exists(prefix + "/bin/print-agent"));
      EXPECT_TRUE(Exists(prefix + "/share/man/man8/print-agent.8"));
      EXPECT_TRUE(Exists(daemons + "/ro.quelbar.printer.plist"));
      EXPECT_EQ(Mode(support + "/config.toml"), 0640);
      EXPECT_EQ(Mode(support + "/certs/client.key"), 0400);
      EXPECT_TRUE(Exists(logs));  // the role account's: the agent makes its log there
      EXPECT_TRUE(Exists(newsyslog + "/print-agent.conf"));
    } else if (block.find("macos/deploy.sh ~/Downloads/setup") != std::string::npos) {
      per_user = true;
      EXPECT_TRUE(Exists(home + "/print-agent/config.toml"));
      EXPECT_EQ(Mode(home + "/print-agent"), 0700);
      EXPECT_EQ(Mode(home + "/print-agent/certs/client.key"), 0600);
      EXPECT_TRUE(Exists(plist));
    } else if (block.find("mdm-install.sh") != std::string::npos) {
      mdm = true;
      // The same release and set-up as deploy.sh's above: nothing to start again.
      EXPECT_NE(r.out.find("the system-wide agent runs already"), std::string::npos) << r.out;
    } else if (block.find("undeploy.sh --purge") != std::string::npos) {
      undeployed = true;
      EXPECT_NE(r.out.find("would remove " + home + "/print-agent\n"), std::string::npos) << r.out;
      // Everything the deploy script laid out is gone again.
      for (const std::string& gone :
           {prefix + "/bin/print-agent", prefix + "/share/doc/print-agent", home + "/print-agent",
            plist, daemons + "/ro.quelbar.printer.plist", support, logs,
            newsyslog + "/print-agent.conf"}) {
        EXPECT_FALSE(Exists(gone)) << gone;
      }
    }
  }
  EXPECT_TRUE(system && per_user && mdm && undeployed);

  // The Linux section's installation.
  EXPECT_TRUE(Exists(prefix + "/lib/systemd/user/print-agent.service"));
  EXPECT_TRUE(Exists(home + "/.config/print-agent/config.toml"));

  // The tap got the release's formula.
  testing_util::ProcResult pushed =
      Bash("git --git-dir='" + tmp / "tap.git" + "' show HEAD:Formula/print-agent.rb", opts);
  EXPECT_EQ(pushed.out, ReadFile(work + "/dist/Formula/print-agent.rb"));

  // What the stand-ins were asked, in this order (other calls may come between): -install and
  // -uninstall run as the user, in the user's session, whose domain the agent's own launchctl
  // calls then name.
  const std::string dl = home + "/Downloads", macos = mac + "/share/doc/print-agent/macos";
  const std::vector<std::string> want = {
      "brew tap example/print-agent https://git.example.com/example/homebrew-print-agent.git",
      "brew install print-agent",
      "brew services start print-agent",
      "xattr -d com.apple.quarantine " + mac + ".tar.gz",
      "sudo " + macos + "/deploy.sh --system " + dl + "/setup",
      "dscl . -create /Users/_printagent IsHidden 1",
      "launchctl bootstrap system " + daemons + "/ro.quelbar.printer.plist",
      "sudo " + macos + "/deploy.sh " + dl + "/setup",
      "launchctl asuser " + user_uid + " sudo -u " + user + " -H " + prefix +
          "/bin/print-agent -install -config " + home + "/print-agent/config.toml",
      "launchctl bootstrap gui/" + user_uid + " " + plist,
      "launchctl enable gui/" + user_uid + "/ro.quelbar.printer",
      "sudo /usr/local/share/doc/print-agent/macos/undeploy.sh --purge",
      "launchctl bootout gui/" + user_uid + "/ro.quelbar.printer",
      "launchctl bootout system/ro.quelbar.printer",
      "dscl . -delete /Users/_printagent",
      "sudo cp -R " + linux + "/. /usr/local/",
      "systemctl --user daemon-reload",
      "systemctl --user enable --now print-agent",
      "journalctl --user -u print-agent -n 20",
  };
  const std::string asked = ReadFile(calls);
  size_t at = 0;
  for (const std::string& line : want) {
    size_t found = asked.find(line + "\n", at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n" << asked;
    at = found + line.size();
  }
}

}  // namespace
