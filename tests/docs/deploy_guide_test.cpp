// Runs every ```sh block of docs/deploy.md, in order, as the publisher and the administrator would.
//
// The scratch folder stands in for a Mac: the user's home is USERS_DIR/<user>, /usr/local is
// PREFIX, /etc/newsyslog.d is NEWSYSLOG_DIR (deploy.sh and undeploy.sh read those three). The
// release's tarballs are made here from the built programs and the packaging files, as
// scripts/release.sh lays them out (building a real release takes too long for a test).
// Stand-ins record their arguments: `brew`, `xattr`, `systemctl`, `journalctl`, and `launchctl`
// (whose `asuser UID` form runs the rest of its arguments); `sudo` runs its command, as the user
// named by -u with that user's HOME under -H, and reads /usr/local as PREFIX; `stat` answers
// deploy.sh's question for the console user.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

using testing_util::Exists;
using testing_util::Dirname;
using testing_util::ReadFile;
using testing_util::ShellBlocks;
using testing_util::TempDir;

testing_util::ProcResult Bash(const std::string& script, const testing_util::RunOptions& opts) {
  return testing_util::RunProgram("/bin/bash", {"-euo", "pipefail", "-c", script}, opts);
}

void WriteBashScript(const std::string& path, const std::string& body) {
  testing_util::WriteFile(path, "#!/bin/bash\nset -euo pipefail\n" + body, 0755);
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
  // "nobody logged in"). The stand-in sudo runs the user's commands as root all the same.
  const struct passwd* pw = ::getpwnam("nobody");
  if (!pw) GTEST_SKIP() << "no user 'nobody' here to stand for the Mac's user";
  const std::string user = pw->pw_name, user_uid = std::to_string(pw->pw_uid);

  TempDir tmp;
  const std::string users = tmp / "Users", home = users + "/" + user, prefix = tmp / "usr-local",
                    newsyslog = tmp / "newsyslog.d", work = tmp / "work", fake = tmp / "fakebin",
                    calls = tmp / "calls";
  testing_util::RunOptions opts;
  opts.cwd = work;
  opts.env["HOME"] = home;
  opts.env["USERS_DIR"] = users;
  opts.env["PREFIX"] = prefix;
  opts.env["NEWSYSLOG_DIR"] = newsyslog;
  opts.env["PATH"] = fake + ":" + prefix + "/bin:" + std::string(std::getenv("PATH"));
  for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) opts.env[v] = "Publisher";
  for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) opts.env[v] = "p@example.com";
  opts.env["GIT_CONFIG_GLOBAL"] = "/dev/null";

  for (const std::string& d : {users, home, work, fake})
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;

  // Stand-ins.
  for (const char* tool : {"brew", "xattr", "systemctl", "journalctl"})
    WriteBashScript(fake + "/" + tool, std::string("echo \"") + tool + " $*\" >>'" + calls + "'\n");
  WriteBashScript(fake + "/launchctl",
                  "echo \"launchctl $*\" >>'" + calls +
                      "'\n"
                      "if [ \"$1\" = asuser ]; then shift 2; exec \"$@\"; fi\n");
  WriteBashScript(fake + "/sudo",
                  "echo \"sudo $*\" >>'" + calls +
                      "'\n"
                      "user=\"\" home=no\n"
                      "while [ $# -gt 0 ]; do case $1 in -u) user=$2; shift 2;; -H) home=yes; "
                      "shift;; *) break;; esac; done\n"
                      "[ $home = no ] || export HOME=\"$USERS_DIR/$user\"\n"
                      "args=(); for a; do args+=(\"${a//\\/usr\\/local/$PREFIX}\"); done\n"
                      "exec \"${args[@]}\"\n");
  WriteBashScript(fake + "/stat", "if [ \"$*\" = '-f %Su /dev/console' ]; then echo '" + user +
                                      "'; else exec /usr/bin/stat \"$@\"; fi\n");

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
  testing_util::ProcResult made =
      Bash("cd '" + tmp.path() +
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
               mac + "/share/doc/print-agent/macos " + linux +
               "/lib/systemd/user\n"
               "cp '" +
               src + "/packaging/macos/deploy.sh' '" + src + "/packaging/macos/undeploy.sh' '" +
               src + "/packaging/macos/print-agent.newsyslog.conf' " + mac +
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
  bool deployed = false, undeployed = false;
  for (const std::string& block : blocks) {
    SCOPED_TRACE("deploy.md:\n" + block);
    testing_util::ProcResult r = Bash(block, opts);
    if (block.find("print-agent-doctor") != std::string::npos) {
      // The doctor's status is 0 or 1 by what it finds here; 2 would be a wrong command line.
      EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.out << r.err;
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    if (block.find("deploy.sh") != std::string::npos && !deployed) {
      deployed = true;
      // Programs in the prefix, the set-up in the user's home, the key private, rotation set.
      EXPECT_TRUE(Exists(prefix + "/bin/print-agent"));
      EXPECT_TRUE(Exists(prefix + "/bin/print-agent-doctor"));
      EXPECT_TRUE(Exists(prefix + "/share/man/man8/print-agent.8"));
      EXPECT_TRUE(Exists(home + "/print-agent/config.toml"));
      EXPECT_EQ(Mode(home + "/print-agent"), 0700);
      EXPECT_EQ(Mode(home + "/print-agent/certs/client.key"), 0600);
      const std::string rotation = ReadFile(newsyslog + "/print-agent-" + user + ".conf");
      EXPECT_NE(rotation.find("\n" + home + "/print-agent/print-agent.log  " + user + ":"),
                std::string::npos)
          << rotation;
      EXPECT_TRUE(Exists(home + "/Library/LaunchAgents/ro.quelbar.printer.plist"));
    } else if (block.find("undeploy.sh") != std::string::npos) {
      undeployed = true;
      // Everything deploy.sh laid out is gone again after undeploy.sh --purge.
      EXPECT_FALSE(Exists(prefix + "/bin/print-agent"));
      EXPECT_FALSE(Exists(prefix + "/share/doc/print-agent"));
      EXPECT_FALSE(Exists(home + "/print-agent"));
      EXPECT_FALSE(Exists(newsyslog + "/print-agent-" + user + ".conf"));
      EXPECT_FALSE(Exists(home + "/Library/LaunchAgents/ro.quelbar.printer.plist"));
    }
  }
  EXPECT_TRUE(deployed && undeployed);

  // The Linux section's installation.
  EXPECT_TRUE(Exists(prefix + "/lib/systemd/user/print-agent.service"));
  EXPECT_TRUE(Exists(home + "/.config/print-agent/config.toml"));

  // The tap got the release's formula.
  testing_util::ProcResult pushed =
      Bash("git --git-dir='" + tmp / "tap.git" + "' show HEAD:Formula/print-agent.rb", opts);
  EXPECT_EQ(pushed.out, ReadFile(work + "/dist/Formula/print-agent.rb"));

  // What the stand-ins were asked, in order. -install and -uninstall run as the user, in the
  // user's session; the agent's own launchctl calls follow (uid 0 here: the test runs as root).
  const std::string uid = std::to_string(::getuid());
  const std::string plist = home + "/Library/LaunchAgents/ro.quelbar.printer.plist";
  const std::string dl = home + "/Downloads";
  EXPECT_EQ(ReadFile(calls),
            "brew tap example/print-agent "
            "https://git.example.com/example/homebrew-print-agent.git\n"
            "brew install print-agent\n"
            "brew services start print-agent\n"
            "xattr -d com.apple.quarantine " +
                mac +
                ".tar.gz\n"
                "sudo " +
                mac + "/share/doc/print-agent/macos/deploy.sh " + dl +
                "/setup\n"
                "xattr -dr com.apple.quarantine " +
                prefix + "/bin/print-agent " + prefix +
                "/bin/print-agent-doctor\n"
                "launchctl asuser " +
                user_uid + " sudo -u " + user + " -H " + prefix +
                "/bin/print-agent -install -config " + home +
                "/print-agent/config.toml\n"
                "sudo -u " +
                user + " -H " + prefix + "/bin/print-agent -install -config " + home +
                "/print-agent/config.toml\n"
                "launchctl bootout gui/" +
                uid + " " + plist +
                "\n"
                "launchctl bootstrap gui/" +
                uid + " " + plist +
                "\n"
                "launchctl enable gui/" +
                uid +
                "/ro.quelbar.printer\n"
                "sudo /usr/local/share/doc/print-agent/macos/undeploy.sh --purge\n"
                "launchctl asuser " +
                user_uid + " sudo -u " + user + " -H " + prefix +
                "/bin/print-agent -uninstall\n"
                "sudo -u " +
                user + " -H " + prefix +
                "/bin/print-agent -uninstall\n"
                "launchctl bootout gui/" +
                uid + " " + plist +
                "\n"
                "sudo cp -R " +
                linux +
                "/. /usr/local/\n"
                "systemctl --user daemon-reload\n"
                "systemctl --user enable --now print-agent\n"
                "journalctl --user -u print-agent -n 20\n");
}

}  // namespace
