// The fleet scripts of packaging/macos, run as root the way an MDM runs them, against the user
// `nobody` standing in for the Mac's user, with the stand-ins of mac_standins.h. The scratch
// folder stands in for the Mac's disk: PREFIX, the users' homes, /Library/LaunchDaemons,
// /Library/Application Support/print-agent, /Library/Logs/print-agent and /etc/newsyslog.d are
// folders in it.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "mac_standins.h"
#include "support/test_util.h"

namespace {

using testing_util::Exists;
using testing_util::ReadFile;

struct Meta {
  uid_t uid;
  gid_t gid;
  int mode;
  std::string content;
  bool operator==(const Meta&) const = default;
};

void PrintTo(const Meta& m, std::ostream* os) {
  *os << "uid " << m.uid << " gid " << m.gid << " mode " << std::oct << m.mode << std::dec << " \""
      << m.content << "\"";
}

// A set-up folder's configuration (which has no [storage]) as deploy.sh installs it: with
// prompt_stop = true first in [server], where the file does not set the key, and
// resume_print_jobs = true in a [storage] of its own.
std::string Installed(const std::string& setup_config) {
  std::string text = setup_config;
  const size_t at = text.find("[server]\n");
  if (at != std::string::npos) text.insert(at + 9, "prompt_stop = true\n");
  return text + "\n[storage]\nresume_print_jobs = true\n";
}

// PATH without links, as the scripts name what they run and what they find unsafe.
std::string Real(const std::string& path) { return std::filesystem::canonical(path).string(); }

std::optional<Meta> MetaOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Meta{st.st_uid, st.st_gid, static_cast<int>(st.st_mode & 07777),
              S_ISREG(st.st_mode) ? ReadFile(path) : std::string()};
}

class FleetScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "the scripts run as root, as an MDM runs them";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to act as the user";
    pw_ = ::getpwnam("nobody");
    if (!pw_) GTEST_SKIP() << "no user 'nobody' here to stand for the Mac's user";
    user_ = pw_->pw_name;
    uid_ = std::to_string(pw_->pw_uid);
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);  // the user reaches its home through it
    const std::string src = testing_util::SourceDir();
    const std::string bin = testing_util::Dirname(testing_util::AgentBinary());
    if (!Exists(bin + "/print-agent-doctor")) GTEST_SKIP() << "print-agent-doctor is not built";

    opts_.env["USERS_DIR"] = tmp_ / "Users";
    opts_.env["PREFIX"] = prefix_;
    opts_.env["NEWSYSLOG_DIR"] = newsyslog_;
    opts_.env["DAEMONS_DIR"] = daemons_;
    opts_.env["SUPPORT_DIR"] = support_;
    opts_.env["LOGS_DIR"] = logs_;
    opts_.env["FALLBACK_PREFIX"] = fallback_;
    opts_.env["PATH"] = tmp_ / "fakebin:" + std::string(std::getenv("PATH"));
    opts_.cwd = tmp_.path();
    mac_standins::Install(tmp_ / "fakebin", calls_, tmp_ / "dscl.db", user_);

    // The release as its tarball unpacks, and a set-up folder as an administrator makes it.
    release_ = tmp_ / "print-agent-1.0-macos-universal";
    Sh("mkdir -p '" + release_ + "/bin' '" + release_ + "/share/doc/print-agent/macos' '" +
       release_ + "/share/man/man8' '" + home_ + "' '" + newsyslog_ + "' '" + daemons_ +
       "'\n"
       "cp '" +
       bin + "/print-agent' '" + bin + "/print-agent-doctor' '" + release_ +
       "/bin/'\n"
       "cp -R '" +
       src + "/packaging/macos/'*.sh '" + src + "/packaging/macos/extension-attributes' '" +
       release_ +
       "/share/doc/print-agent/macos/'\n"
       "cp '" +
       src + "/man/print-agent.8' '" + release_ +
       "/share/man/man8/'\n"
       "chown " +
       user_ + " '" + home_ +
       "'\n"
       "mkdir -p '" +
       setup_ +
       "/certs'\n"
       "printf '[server]\\naddress = \"print.example:7443\"\\nclient_key = \"ws\"\\n"
       "[tls]\\ncert_file = \"certs/client.pem\"\\nkey_file = \"certs/client.key\"\\n"
       "ca_file = \"certs/client.pem\"\\n' >'" +
       setup_ +
       "/config.toml'\n"
       "printf 'key\\n' >'" +
       setup_ +
       "/certs/client.key'\n"
       "printf 'cert\\n' >'" +
       setup_ +
       "/certs/client.pem'\n"
       // Staged as the guide says: the folder 700, the key 600.
       "chmod 700 '" + setup_ + "' '" + setup_ + "/certs' && chmod 600 '" + setup_ +
       "/certs/client.key'\n"
       // Root's files, which no script may hand to the user or write.
       "mkdir -p '" +
       victims_ +
       "/folder'\n"
       "for f in secret other config plist; do echo \"root's $f\" >'" +
       victims_ + "'/\"$f\"; done\n");
    deploy_ = release_ + "/share/doc/print-agent/macos/deploy.sh";
    undeploy_ = release_ + "/share/doc/print-agent/macos/undeploy.sh";
  }

  testing_util::ProcResult Run(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> all = {script};
    all.insert(all.end(), args.begin(), args.end());
    return testing_util::RunProgram(shell_, all, opts_);
  }

  void Sh(const std::string& script) {
    auto r = testing_util::RunProgram("/bin/bash", {"-euo", "pipefail", "-c", script}, opts_);
    ASSERT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
  }

  // Every file under the victims' folder: owner, mode and content.
  std::map<std::string, std::optional<Meta>> Victims() {
    std::map<std::string, std::optional<Meta>> out;
    for (const char* f : {"", "/folder", "/secret", "/other", "/config", "/plist"})
      out[f] = MetaOf(victims_ + f);
    auto listing = testing_util::RunProgram("/bin/ls", {"-A", victims_ + "/folder"});
    out["folder listing: " + listing.out] = std::nullopt;
    return out;
  }

  // An inventory script's answer, between <result> and </result>.
  std::string Inventory(const std::string& name) {
    auto r = Run(release_ + "/share/doc/print-agent/macos/extension-attributes/" + name, {});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    return r.out;
  }

  std::string Calls() {
    std::string c = ReadFile(calls_);
    testing_util::WriteFile(calls_, "", 0666);
    return c;
  }

  testing_util::TempDir tmp_;
  std::string shell_ = "/bin/bash";  // what runs the scripts
  const struct passwd* pw_ = nullptr;
  std::string user_, uid_;
  testing_util::RunOptions opts_;
  const std::string prefix_ = tmp_ / "usr-local", newsyslog_ = tmp_ / "newsyslog.d",
                    daemons_ = tmp_ / "LaunchDaemons", support_ = tmp_ / "Support/print-agent",
                    logs_ = tmp_ / "Logs/print-agent", calls_ = tmp_ / "calls",
                    home_ = tmp_ / "Users/nobody", setup_ = tmp_ / "setup",
                    victims_ = tmp_ / "root-files", fallback_ = tmp_ / "opt-print-agent";
  std::string release_, deploy_, undeploy_;
};

// Links the user planted in its own folders lead root nowhere: hard links to root's files, a
// linked config.toml, a linked ~/print-agent, an old rotation entry for a file in the home.
// The scripts pasted alone into an MDM carry their own copy of root_path: every copy must stay
// the one deploy.sh and undeploy.sh use.
TEST(FleetScriptCopies, RootPathIsTheSameEverywhere) {
  auto function_in = [](const std::string& path) {
    const std::string text = testing_util::ReadFile(path);
    const size_t begin = text.find("\nroot_path() {\n");
    if (begin == std::string::npos) return std::string();
    const size_t end = text.find("\n}\n", begin + 1);
    return end == std::string::npos ? std::string() : text.substr(begin, end + 3 - begin);
  };
  const std::string dir = testing_util::SourceDir() + "/packaging/macos/";
  const std::string original = function_in(dir + "common.sh");
  ASSERT_FALSE(original.empty());
  for (const char* copy : {"mdm-install.sh", "extension-attributes/cert-expiry.sh",
                           "extension-attributes/connected.sh", "extension-attributes/state.sh",
                           "extension-attributes/version.sh"}) {
    EXPECT_EQ(function_in(dir + copy), original) << copy;
  }
}

TEST_F(FleetScripts, PlantedLinksGiveTheUserNothing) {
  const std::string dest = home_ + "/print-agent";
  Sh("mkdir -p '" + dest +
     "/certs'\n"
     "ln '" +
     victims_ + "/secret' '" + dest +
     "/certs/client.key'\n"
     "ln '" +
     victims_ + "/other' '" + dest +
     "/certs/client.pem'\n"
     "ln -s '" +
     victims_ + "/config' '" + dest +
     "/config.toml'\n"
     "chown -hR " +
     user_ + " '" + dest +
     "'\n"
     "echo '" +
     dest + "/print-agent.log nobody:nogroup 640 5 1024 * JN' >'" + newsyslog_ +
     "/print-agent-nobody.conf'\n");
  const auto before = Victims();

  auto r = Run(deploy_, {setup_, user_});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Victims(), before);
  // The user got its copy, its own, the key private.
  auto config = MetaOf(dest + "/config.toml");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->uid, pw_->pw_uid);
  EXPECT_EQ(config->content, Installed(ReadFile(setup_ + "/config.toml")));
  auto key = MetaOf(dest + "/certs/client.key");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->uid, pw_->pw_uid);
  EXPECT_EQ(key->mode, 0600);
  EXPECT_EQ(key->content, "key\n");
  EXPECT_EQ(MetaOf(dest)->mode, 0700);
  EXPECT_FALSE(Exists(newsyslog_ + "/print-agent-nobody.conf"));  // root rotates nothing there
  EXPECT_TRUE(Exists(home_ + "/Library/LaunchAgents/ro.quelbar.printer.plist"));
  EXPECT_EQ(MetaOf(home_ + "/Library/LaunchAgents/ro.quelbar.printer.plist")->uid, pw_->pw_uid);

  // ~/print-agent itself a link to a folder of root's: the copy fails, as the user, and root's
  // folder stays as it was.
  Sh("rm -rf '" + dest + "' && ln -s '" + victims_ + "/folder' '" + dest + "' && chown -h " +
     user_ + " '" + dest + "'");
  r = Run(deploy_, {setup_, "--user", user_});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.err.find("copying the set-up to " + dest + " as nobody failed"), std::string::npos)
      << r.err;
  EXPECT_EQ(Victims(), before);

  // A prefix that someone else may write to is refused before anything is written.
  Sh("mkdir -p '" + prefix_ + "/bin' && chmod 777 '" + prefix_ + "/bin'");
  r = Run(deploy_, {});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(prefix_ + "/bin is writable by others than root"), std::string::npos)
      << r.err;
}

// Per user: set up, upgrade without a set-up folder (twice), remove with a dry run first.
TEST_F(FleetScripts, PerUserSetUpUpgradeAndRemoval) {
  auto r = Run(deploy_, {setup_});  // the console user
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string config = home_ + "/print-agent/config.toml";
  // -install ran as the user, in the user's session, and reached launchd in the user's domain.
  const std::string calls = Calls();
  EXPECT_NE(calls.find("launchctl asuser " + uid_ + " sudo -u nobody -H " + prefix_ +
                       "/bin/print-agent -install -config " + config + "\n"),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("launchctl bootstrap gui/" + uid_ + " " + home_ +
                       "/Library/LaunchAgents/ro.quelbar.printer.plist\n"),
            std::string::npos)
      << calls;
  // An upgrade: the programs replaced, the configuration kept, the running agent restarted; run
  // again, it restarts nothing.
  Sh("echo old >'" + prefix_ + "/bin/print-agent' && echo old >'" + prefix_ +
     "/bin/print-agent-doctor' && echo 'edited = 1' >>'" + config + "'");
  const std::string edited = ReadFile(config);
  for (int i = 0; i < 2; ++i) {
    r = Run(deploy_, {});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(prefix_ + "/bin/print-agent-doctor"),
              ReadFile(release_ + "/bin/print-agent-doctor"));
    EXPECT_EQ(ReadFile(config), edited);
    const std::string calls = Calls();
    const bool restarted =
        calls.find("launchctl kickstart -k gui/" + uid_ + "/ro.quelbar.printer\n") != std::string::npos;
    EXPECT_EQ(restarted, i == 0) << calls;
    EXPECT_NE(r.out.find(i == 0 ? "restarted nobody's agent"
                                : "nobody's agent runs the installed program already"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(calls.find("system/"), std::string::npos) << calls;  // no daemon to restart
  }
  // Run from the installed copy, given the user's own folder: the same, nothing copied onto itself.
  r = Run(prefix_ + "/share/doc/print-agent/macos/deploy.sh", {home_ + "/print-agent", user_});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(config), edited);

  // Inventory of the console user's agent; without any agent, "not installed".
  EXPECT_EQ(Inventory("state.sh"), "<result>user nobody: running</result>\n");

  // Nobody at the console: programs only, and 75.
  mac_standins::SetConsoleUser(tmp_ / "fakebin", "root");
  r = Run(deploy_, {setup_});
  EXPECT_EQ(r.status, 75) << r.out << r.err;

  // A temp_dir outside ~/print-agent, where renewed key pairs were kept: --purge removes them
  // there, and nothing else of that folder. It is read as TOML reads it, in either kind of string.
  const std::string elsewhere = tmp_ / "elsewhere", state = elsewhere + "/.print-agent";
  Sh("mkdir -p '" + state + "/jobs' && cd '" + state +
     "' && touch renewed renewed-AB.key renewed-AB.pem jobs/keep ../xfer-1 && chown -R " + user_ +
     " '" + elsewhere + "'");
  for (const std::string& value :
       {"\"" + elsewhere + "\"", "'" + elsewhere + "' # a literal string: no escapes"}) {
    SCOPED_TRACE(value);
    std::string text = edited;
    text.insert(text.find("[storage]\n") + 10, "temp_dir = " + value + "\n");
    testing_util::WriteFile(config, text, 0600);
    ASSERT_EQ(::chown(config.c_str(), pw_->pw_uid, pw_->pw_gid), 0);
    const std::string listing = Run(undeploy_, {"--dry-run", "--purge"}).out;
    for (const std::string& what :
         {"would remove nobody's launch agent " + home_ +
              "/Library/LaunchAgents/ro.quelbar.printer.plist",
          "would remove the renewed key pairs in " + state,
          "would remove " + home_ + "/print-agent", "would remove " + prefix_ + "/bin/print-agent",
          "would remove " + prefix_ + "/share/doc/print-agent"}) {
      EXPECT_NE(listing.find(what + "\n"), std::string::npos) << what << "\n" << listing;
    }
  }
  EXPECT_TRUE(Exists(prefix_ + "/bin/print-agent"));
  EXPECT_TRUE(Exists(config));

  // A hard link to root's file planted in the folder to purge: unlinked, the file untouched.
  Sh("ln '" + victims_ + "/secret' '" + home_ + "/print-agent/planted'");
  const auto before = Victims();
  r = Run(undeploy_, {"--purge"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Victims(), before);
  for (const std::string& gone :
       {home_ + "/Library/LaunchAgents/ro.quelbar.printer.plist", home_ + "/print-agent",
        prefix_ + "/bin/print-agent", prefix_ + "/bin/print-agent-doctor",
        prefix_ + "/share/man/man8/print-agent.8", prefix_ + "/share/doc/print-agent",
        state + "/renewed", state + "/renewed-AB.key", state + "/renewed-AB.pem"}) {
    EXPECT_FALSE(Exists(gone)) << gone;
  }
  EXPECT_EQ(testing_util::ListDir(state), (std::vector<std::string>{"jobs"}));
  EXPECT_TRUE(Exists(elsewhere + "/xfer-1"));
  EXPECT_NE(Calls().find("launchctl bootout gui/" + uid_ + "/ro.quelbar.printer\n"),
            std::string::npos);
  EXPECT_EQ(Inventory("state.sh"), "<result>not installed</result>\n");
  EXPECT_EQ(Inventory("version.sh"), "<result>not installed</result>\n");
}

// The system-wide agent: role account, root's configuration with the role's key, the daemon,
// logs rotated in root's folder; upgraded in place; removed without a trace.
TEST_F(FleetScripts, SystemWideAgent) {
  auto r = Run(deploy_, {"--system", setup_});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string db = ReadFile(tmp_ / "dscl.db");
  EXPECT_NE(db.find("Users _printagent IsHidden 1\n"), std::string::npos) << db;
  EXPECT_NE(db.find("Users _printagent UserShell /usr/bin/false\n"), std::string::npos) << db;
  auto id = testing_util::RunProgram(tmp_ / "fakebin/dscl",
                                     {".", "-read", "/Users/_printagent", "UniqueID"}, opts_);
  ASSERT_EQ(id.status, 0);
  const uid_t role = static_cast<uid_t>(std::stoul(id.out.substr(id.out.find(' ') + 1)));
  EXPECT_GE(role, 300u);
  EXPECT_LT(role, 500u);
  EXPECT_EQ(::getpwuid(role), nullptr);  // an id no account here held
  if (::getpwuid(499) == nullptr && ::getgrgid(499) == nullptr) {
    EXPECT_EQ(role, 499u);  // the highest free one: macOS's own role accounts count up from 200
  }
  // Its home, its own (LibreOffice keeps its profile there).
  auto home = testing_util::RunProgram(
      tmp_ / "fakebin/dscl", {".", "-read", "/Users/_printagent", "NFSHomeDirectory"}, opts_);
  EXPECT_EQ(home.out, "NFSHomeDirectory: " + support_ + "/home\n");

  auto dir = MetaOf(support_);
  EXPECT_EQ(dir->uid, 0u);
  EXPECT_EQ(dir->mode, 0755);
  auto config = MetaOf(support_ + "/config.toml");
  EXPECT_EQ(config->uid, 0u);
  EXPECT_EQ(config->gid, role);
  EXPECT_EQ(config->mode, 0640);
  auto key = MetaOf(support_ + "/certs/client.key");
  EXPECT_EQ(key->uid, role);
  EXPECT_EQ(key->mode, 0400);
  EXPECT_EQ(MetaOf(support_ + "/certs")->mode, 0750);
  for (const char* d : {"/spool", "/received", "/status", "/home"}) {
    auto m = MetaOf(support_ + d);
    ASSERT_TRUE(m) << d;
    EXPECT_EQ(m->uid, role) << d;
    EXPECT_EQ(m->mode, 0700) << d;
  }
  // The log folder is the role account's (the agent makes its log again when it is gone), and
  // the configuration names the log there, which the set-up folder's left out.
  EXPECT_EQ(MetaOf(logs_)->uid, role);
  EXPECT_EQ(MetaOf(logs_)->mode, 0755);
  EXPECT_NE(config->content.find("\n[logging]\nlog_file = \"" + logs_ + "/print-agent.log\"\n"),
            std::string::npos)
      << config->content;
  // launchd's stop ends the connection at once, not at the server's next frame; the jobs still
  // waiting when an upgrade restarts the agent are printed after the restart.
  EXPECT_TRUE(config->content.starts_with("[server]\nprompt_stop = true\naddress = "))
      << config->content;
  EXPECT_TRUE(config->content.ends_with("\n[storage]\nresume_print_jobs = true\n"))
      << config->content;
  EXPECT_NE(
      ReadFile(newsyslog_ + "/print-agent.conf")
          .find("\n" + logs_ + "/print-agent.log  _printagent:_printagent  640  5  1024  *  JN\n"),
      std::string::npos);
  const std::string plist = ReadFile(daemons_ + "/ro.quelbar.printer.plist");
  for (const std::string& part :
       std::vector<std::string>{"<key>UserName</key>\n    <string>_printagent</string>",
                                "<string>" + prefix_ +
                                    "/bin/print-agent</string>\n        <string>-config</string>\n"
                                    "        <string>" +
                                    support_ + "/config.toml</string>",
                                "<key>ExitTimeOut</key>\n    <integer>30</integer>",
                                "<key>KeepAlive</key>\n    <true/>"}) {
    EXPECT_NE(plist.find(part), std::string::npos) << part << "\n" << plist;
  }
  std::string calls = Calls();
  EXPECT_NE(calls.find("launchctl bootstrap system " + daemons_ + "/ro.quelbar.printer.plist\n"),
            std::string::npos)
      << calls;

  // Inventory, as root: the daemon's job, the installed version, the configured certificate.
  EXPECT_EQ(Inventory("state.sh"), "<result>system-wide: running</result>\n");
  EXPECT_EQ(Inventory("version.sh"), std::string("<result>") + PA_VERSION + "</result>\n");
  EXPECT_EQ(Inventory("cert-expiry.sh"), "<result></result>\n");  // no date: nothing

  EXPECT_EQ(Inventory("connected.sh"), "<result>unknown: no status file (status.file in " +
                                           support_ + "/config.toml)</result>\n");
  // With the status file of a running agent: its state, its version, its certificate's expiry.
  Sh("printf '[status]\\nfile = \"status/status.json\"\\n' >>'" + support_ + "/config.toml'");
  testing_util::WriteFile(support_ + "/status/status.json",
                          "{\n  \"version\": \"9.9.9\",\n  \"pid\": " + std::to_string(::getpid()) +
                              ",\n  \"state\": \"connected\",\n  \"cert_expires\": "
                              "\"2027-07-01T12:34:56Z\"\n}\n");
  EXPECT_EQ(Inventory("connected.sh"), "<result>connected</result>\n");
  EXPECT_EQ(Inventory("version.sh"), "<result>9.9.9</result>\n");
  EXPECT_EQ(Inventory("cert-expiry.sh"), "<result>2027-07-01 12:34:56</result>\n");
  Sh("rm '" + support_ + "/status/status.json'");

  // The role account plants a link in its spool; a second deploy and an upgrade leave it be.
  Sh("ln -s '" + victims_ + "/secret' '" + support_ + "/spool/x' && ln '" + victims_ + "/other' '" +
     support_ + "/received/y'");
  const auto before = Victims();
  // A prompt_stop or resume_print_jobs that the set-up folder's configuration sets, in any letter
  // case, stays as it is: a second one would be a duplicate key, on which the agent would not
  // start.
  Sh("sed -i 's/^\\[server\\]$/[server]\\nPrompt_Stop = false/' '" + setup_ +
     "/config.toml' && printf '[Storage]\\nResume_Print_Jobs = false\\n' >>'" + setup_ +
     "/config.toml'");
  r = Run(deploy_, {"--system", setup_});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(
      ReadFile(support_ + "/config.toml").starts_with("[server]\nPrompt_Stop = false\naddress = "))
      << ReadFile(support_ + "/config.toml");
  EXPECT_EQ(ReadFile(support_ + "/config.toml").find("= true"), std::string::npos)
      << ReadFile(support_ + "/config.toml");
  Sh("echo old >'" + prefix_ + "/bin/print-agent'");  // an earlier release
  r = Run(deploy_, {});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Victims(), before);
  EXPECT_NE(Calls().find("launchctl kickstart -k system/ro.quelbar.printer\n"), std::string::npos);
  EXPECT_EQ(ReadFile(tmp_ / "dscl.db"), db);  // the account is made once

  // A set-up folder holding a link is refused: root would copy what it points to.
  Sh("ln -sf '" + victims_ + "/secret' '" + setup_ + "/certs/ca.pem'");
  r = Run(deploy_, {"--system", setup_});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(ReadFile(support_ + "/certs/client.key"), "key\n");

  r = Run(undeploy_, {});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Victims(), before);
  for (const std::string& gone : {daemons_ + "/ro.quelbar.printer.plist", support_, logs_,
                                  newsyslog_ + "/print-agent.conf", prefix_ + "/bin/print-agent"}) {
    EXPECT_FALSE(Exists(gone)) << gone;
  }
  EXPECT_EQ(ReadFile(tmp_ / "dscl.db").find("_printagent"), std::string::npos);
  calls = Calls();
  EXPECT_NE(calls.find("launchctl bootout system/ro.quelbar.printer\n"), std::string::npos);
  EXPECT_NE(calls.find("dscl . -delete /Users/_printagent\n"), std::string::npos);
  EXPECT_NE(calls.find("dscl . -delete /Groups/_printagent\n"), std::string::npos);
}

// A per-user agent follows the programs when the recorded prefix has become a user's: set up
// again, in the user's session, on the programs in the fallback prefix.
TEST_F(FleetScripts, PerUserAgentMovesWithThePrefix) {
  auto r = Run(deploy_, {setup_});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Sh("chown nobody '" + prefix_ + "/bin'");
  opts_.env["PREFIX"] = std::nullopt;  // the prefix is the recorded one
  Calls();
  r = Run(deploy_, {});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(prefix_ + "/bin does not belong to root: root no longer installs into or "
                                 "runs from " + prefix_ + "; moving print-agent to " + fallback_),
            std::string::npos)
      << r.out;
  EXPECT_NE(Calls().find("launchctl asuser " + uid_ + " sudo -u nobody -H " + fallback_ +
                         "/bin/print-agent -install -config " + home_ + "/print-agent/config.toml\n"),
            std::string::npos);
  EXPECT_NE(ReadFile(tmp_ / ("fakebin/launchd/gui_" + uid_ + "_ro.quelbar.printer"))
                .find("\n" + fallback_ + "/bin/print-agent\n"),
            std::string::npos);
  EXPECT_EQ(ReadFile(fallback_ + "/bin/print-agent"), ReadFile(release_ + "/bin/print-agent"));
}

// The role account's id, given by the administrator to be the same on every Mac: taken when
// free, refused when another account holds it.
TEST_F(FleetScripts, RoleAccountIdGivenByTheAdministrator) {
  const struct passwd* other = ::getpwnam("daemon");
  if (!other || other->pw_uid == 0 || other->pw_uid >= 1000) GTEST_SKIP() << "no account 'daemon'";
  auto r = Run(deploy_, {"--system", "--uid", std::to_string(other->pw_uid), setup_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the id " + std::to_string(other->pw_uid) + " is held by daemon"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(Exists(daemons_ + "/ro.quelbar.printer.plist"));
  uid_t free_id = 450;
  while (::getpwuid(free_id) || ::getgrgid(free_id)) --free_id;
  r = Run(deploy_, {"--system", "--uid", std::to_string(free_id), setup_});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(MetaOf(support_ + "/certs/client.key")->uid, free_id);
  EXPECT_EQ(MetaOf(support_ + "/config.toml")->gid, free_id);
}

// The inventory of a user's agent reads the user's files as the user, and only regular files: a
// status file linked to a file of root's, or one that never ends, gives nothing and stops nothing.
TEST_F(FleetScripts, InventoryReadsTheUsersFilesAsTheUser) {
  auto r = Run(deploy_, {setup_});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string dir = home_ + "/print-agent", status = dir + "/status.json";
  EXPECT_EQ(Inventory("connected.sh"), "<result>unknown: no status file (status.file in " + dir +
                                           "/config.toml)</result>\n");
  // Without a status file the doctor tells the expiry, run as the user on the user's files; it
  // finds none (the certificate is no PEM), and a Date attribute then says nothing.
  Calls();
  EXPECT_EQ(Inventory("cert-expiry.sh"), "<result></result>\n");
  EXPECT_NE(Calls().find("sudo -u nobody -H " + Real(prefix_) + "/bin/print-agent-doctor -config " +
                         dir + "/config.toml -no-network\n"),
            std::string::npos);
  auto status_file = [&](long pid) {
    return "{\n  \"version\": \"9.9.9\",\n  \"pid\": " + std::to_string(pid) +
           ",\n  \"state\": \"connected\",\n  \"since\": \"2026-01-01T00:00:00Z\",\n"
           "  \"cert_expires\": \"2027-07-01T12:34:56Z\"\n}\n";
  };
  Sh("printf '[status]\\nfile = \"status.json\"\\n' >>'" + dir + "/config.toml'");
  testing_util::WriteFile(status, status_file(::getpid()));
  ASSERT_EQ(::chown(status.c_str(), pw_->pw_uid, pw_->pw_gid), 0);
  EXPECT_EQ(Inventory("connected.sh"), "<result>connected</result>\n");
  EXPECT_EQ(Inventory("version.sh"), "<result>9.9.9</result>\n");
  EXPECT_EQ(Inventory("cert-expiry.sh"), "<result>2027-07-01 12:34:56</result>\n");

  // Written by an agent that no longer runs: not running, and the installed version.
  testing_util::WriteFile(status, status_file(0x3ffffff0));
  EXPECT_EQ(Inventory("connected.sh"), "<result>not running</result>\n");
  EXPECT_EQ(Inventory("version.sh"), std::string("<result>") + PA_VERSION + "</result>\n");

  // A file of root's that only root may read, linked in by the user: root would read it.
  const std::string secret = victims_ + "/status-of-root";
  testing_util::WriteFile(secret, status_file(::getpid()), 0600);
  const std::string unknown =
      "<result>unknown: no status file (status.file in " + dir + "/config.toml)</result>\n";
  for (const std::string& plant :
       {"ln -f '" + secret + "' '" + status + "'", "ln -sf '" + secret + "' '" + status + "'",
        "rm -f '" + status + "' && mkfifo '" + status + "' && chown nobody '" + status + "'"}) {
    SCOPED_TRACE(plant);
    Sh(plant);
    EXPECT_EQ(Inventory("connected.sh"), unknown);
    EXPECT_EQ(Inventory("version.sh"), std::string("<result>") + PA_VERSION + "</result>\n");
  }
  // The configuration itself a pipe: nothing waits on it.
  Sh("rm -f '" + dir + "/config.toml' && mkfifo '" + dir + "/config.toml' && chown nobody '" + dir +
     "/config.toml'");
  EXPECT_EQ(Inventory("connected.sh"), unknown);
}

// An MDM that passes no parameters and sets no environment: the release's own copy of the MDM
// script names its tarball; the prefix given once is found again by every script after.
TEST_F(FleetScripts, NoParametersAndNoEnvironment) {
  opts_.env["PREFIX"] = std::nullopt;
  const std::string tarball = tmp_ / "print-agent-1.0-macos-universal.tar.gz",
                    wrapper = tmp_ / "print-agent-1.0-mdm-install.sh", prefix = tmp_ / "opt-pa";
  Sh("tar -C '" + tmp_.path() + "' -czf '" + tarball + "' print-agent-1.0-macos-universal");
  const std::string digest =
      testing_util::RunProgram("/bin/sh", {"-c", "sha256sum '" + tarball + "' | cut -c1-64"})
          .out.substr(0, 64);
  // As scripts/release.sh fills it in.
  Sh("sed -e 's|^default_release=\"\"$|default_release=\"" + tarball +
     "\"|' -e 's|^default_sha256=\"\"$|default_sha256=\"" + digest +
     "\"|' -e 's|^default_options=\"\"$|default_options=\"--system --prefix " + prefix + " " +
     setup_ + "\"|' '" + testing_util::SourceDir() + "/packaging/macos/mdm-install.sh' >'" +
     wrapper + "'");
  mac_standins::SetConsoleUser(tmp_ / "fakebin", "root");
  auto r = Run(wrapper, {});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(prefix + "/bin/print-agent"), ReadFile(release_ + "/bin/print-agent"));
  EXPECT_NE(ReadFile(daemons_ + "/ro.quelbar.printer.plist").find(prefix + "/bin/print-agent"),
            std::string::npos);
  // Jamf with its parameters 4 and 5 left empty: the same release, the prefix recorded.
  r = Run(wrapper, {"/", "MAC-01", "nobody", "", ""});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("programs in " + prefix + "/bin"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the system-wide agent runs already"), std::string::npos) << r.out;
  EXPECT_EQ(Inventory("version.sh"), std::string("<result>") + PA_VERSION + "</result>\n");
  // The removal from the release's mdm-uninstall.sh, made by scripts/release.sh's own lines and
  // run alone in a folder, as an MDM runs it.
  const std::string mdm = tmp_ / "mdm";
  Sh("mkdir '" + mdm + "' && cd '" + testing_util::SourceDir() + "' && name=print-agent-1.0 dist='" +
     mdm + "' && die() { echo \"$*\" >&2; exit 1; } && eval \"$(sed -n "
     "'/^# undeploy.sh with common.sh in place/,/^fi$/p' scripts/release.sh)\"");
  ASSERT_EQ(testing_util::ListDir(mdm), (std::vector<std::string>{"print-agent-1.0-mdm-uninstall.sh"}));
  r = Run(mdm + "/print-agent-1.0-mdm-uninstall.sh", {"/", "MAC-01", ""});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("removed the system-wide agent"), std::string::npos) << r.out;
  EXPECT_FALSE(Exists(prefix + "/bin/print-agent"));
  EXPECT_FALSE(Exists(prefix + "/share/doc/print-agent"));
  EXPECT_FALSE(Exists(support_));
}

// A removal that fails is said once, as failed, and the rest goes on: here the user cannot remove
// the launch agent's file from a folder of root's.
TEST_F(FleetScripts, UndeploySaysWhatItCouldNotRemove) {
  auto r = Run(deploy_, {setup_});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string plist = home_ + "/Library/LaunchAgents/ro.quelbar.printer.plist";
  Sh("chown root '" + home_ + "/Library/LaunchAgents'");
  r = Run(undeploy_, {});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("undeploy: removing nobody's launch agent " + plist + " failed; continuing"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("removed nobody's launch agent"), std::string::npos) << r.out;
  EXPECT_TRUE(Exists(plist));
  EXPECT_NE(r.out.find("removed " + prefix_ + "/bin/print-agent\n"), std::string::npos) << r.out;
}

// The profile that makes the agent a managed login item: a property list whose rule names the
// label the scripts install.
TEST(FleetProfile, LoginItemRuleNamesTheLabel) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3 to read the profile";
  auto r = testing_util::RunProgram(
      "/usr/bin/python3",
      {"-c",
       "import plistlib, sys\n"
       "p = plistlib.load(open(sys.argv[1], 'rb'))\n"
       "assert p['PayloadType'] == 'Configuration' and p['PayloadScope'] == 'System'\n"
       "c = p['PayloadContent'][0]\n"
       "assert c['PayloadType'] == 'com.apple.servicemanagement'\n"
       "print(*[r['RuleType'] + ' ' + r['RuleValue'] for r in c['Rules']])\n",
       testing_util::SourceDir() + "/packaging/macos/print-agent-login-item.mobileconfig"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Label ro.quelbar.printer\n");
}

// The MDM's script: Jamf's three fixed arguments, then the tarball, its digest and deploy.sh's
// options; a tarball that does not match its digest is never unpacked.
TEST_F(FleetScripts, MdmScriptChecksTheTarballAndDeploys) {
  const std::string tarball = tmp_ / "print-agent-1.0-macos-universal.tar.gz";
  Sh("tar -C '" + tmp_.path() + "' -czf '" + tarball + "' print-agent-1.0-macos-universal");
  const std::string digest =
      testing_util::RunProgram("/bin/sh", {"-c", "sha256sum '" + tarball + "' | cut -c1-64"})
          .out.substr(0, 64);
  const std::string mdm = testing_util::SourceDir() + "/packaging/macos/mdm-install.sh";

  auto r = Run(mdm, {"/", "MAC-01", user_, tarball, std::string(64, '0'), setup_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("has SHA-256 " + digest + ", not " + std::string(64, '0')),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(Exists(prefix_ + "/bin/print-agent"));

  r = Run(mdm, {"/", "MAC-01", user_, tarball, digest, setup_, "", ""});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Exists(prefix_ + "/bin/print-agent"));
  EXPECT_EQ(ReadFile(home_ + "/print-agent/config.toml"),
            Installed(ReadFile(setup_ + "/config.toml")));
  EXPECT_TRUE(Exists(home_ + "/Library/LaunchAgents/ro.quelbar.printer.plist"));

  // Jamf with nobody logged in passes an empty user: the exit status is deploy.sh's 75.
  mac_standins::SetConsoleUser(tmp_ / "fakebin", "root");
  r = Run(mdm, {"/", "MAC-01", "", tarball, digest, setup_});
  EXPECT_EQ(r.status, 75) << r.out << r.err;

  // At the next check-in, the release installed already and nothing to set up: done at once,
  // with status 0, before anything is fetched (the tarball is gone).
  Sh("rm '" + tarball + "'");
  r = Run(mdm, {"/", "MAC-01", "", tarball, digest});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "mdm-install: print-agent 1.0 is installed already, in " + prefix_ + "\n");
}

// The paths a fleet's rollout takes, one after another on one Mac, as the MDM runs them (Jamf's
// fixed arguments first), under macOS's bash 3.2 and under bash 5. launchd is the stand-in's:
// a job that was booted out still ends for a while, and a label that is loaded, ending or
// disabled cannot be bootstrapped. After each row: which program runs in which domain, which
// starts the row caused, what is installed with its owners and modes, and that root's own
// files stayed as they were.
class FleetLifecycle : public FleetScripts, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    FleetScripts::SetUp();
    if (IsSkipped()) return;
    if (GetParam() == "bash-3.2") {
      const char* given = std::getenv("PA_BASH32");
      const char* cache = std::getenv("XDG_CACHE_HOME");
      const char* home = std::getenv("HOME");
      shell_ = given && *given ? given
               : cache && *cache
                   ? std::string(cache) + "/print-agent/bash-3.2.48/bash"
                   : std::string(home ? home : "") + "/.cache/print-agent/bash-3.2.48/bash";
      if (::access(shell_.c_str(), X_OK) != 0)
        GTEST_SKIP() << "no bash 3.2 at " << shell_
                     << ": scripts/build-bash-3.2.sh builds it from ../shared/tools/"
                        "bash-3.2.48.tar.gz (or name one in PA_BASH32)";
      auto v = testing_util::RunProgram(shell_, {"-c", "echo $BASH_VERSION"});
      ASSERT_EQ(v.out.rfind("3.2", 0), 0u) << shell_ << " is bash " << v.out;
    }
    opts_.env["LAUNCHD_LINGER"] = "3";
  }

  // The digest launchd's stand-in notes for a program it starts.
  std::string Digest(const std::string& path) {
    auto r = testing_util::RunProgram("/bin/sh", {"-c", "cksum <'" + path + "' | cut -d' ' -f1"});
    return r.out.substr(0, r.out.find('\n'));
  }

  // The loaded jobs: domain ("system", "gui_UID") and the digest of the program they run.
  std::map<std::string, std::string> Running() {
    std::map<std::string, std::string> out;
    auto ls = testing_util::RunProgram("/bin/sh", {"-c", "cd '" + tmp_ / "fakebin/launchd" +
                                                             "' && ls | grep '_ro.quelbar.printer$' || true"});
    std::istringstream names(ls.out);
    for (std::string name; std::getline(names, name);) {
      std::istringstream job(ReadFile(tmp_ / "fakebin/launchd/" + name));
      std::string plist, program, digest;
      std::getline(job, plist);
      std::getline(job, program);
      std::getline(job, digest);
      out[name.substr(0, name.size() - std::string("_ro.quelbar.printer").size())] = digest;
    }
    return out;
  }

  // The starts since the last call: "DOMAIN DIGEST" each.
  std::vector<std::string> Starts() {
    const std::string f = tmp_ / "fakebin/launchd/starts";
    std::istringstream in(ReadFile(f));
    testing_util::WriteFile(f, "", 0666);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string target, program, digest;
      words >> target >> program >> digest;
      std::string domain = target.substr(0, target.rfind('/'));
      for (char& c : domain) c = c == '/' ? '_' : c;
      out.push_back(domain + " " + digest);
    }
    return out;
  }

  // Every file and folder of the installation: owner, mode, and for files size, time and inode.
  std::string Tree() {
    std::string roots;
    for (const std::string& r : {prefix_, support_, logs_, daemons_, newsyslog_, home_})
      roots += " '" + r + "'";
    return testing_util::RunProgram(
               "/bin/sh", {"-c", "find" + roots +
                                     " \\( -type d -printf '%p %U:%G %m\\n' \\) -o -printf '%p "
                                     "%U:%G %m %s %T@ %i\\n' 2>/dev/null | sort"})
        .out;
  }

  // The prefix whose programs root installed and runs ("": none, a user took it).
  std::string prefix_now_ = prefix_;

  // What every row leaves: root's installation root's, the keys their owners' alone.
  void CheckOwners() {
    const uid_t user = pw_->pw_uid;
    auto expect = [](const std::string& path, std::optional<uid_t> uid, int mode) {
      auto m = MetaOf(path);
      if (!m) return;
      if (uid) {
        EXPECT_EQ(m->uid, *uid) << path;
      }
      EXPECT_EQ(m->mode, mode) << path;
    };
    if (!prefix_now_.empty()) {
      const std::string& p = prefix_now_;
      for (const std::string& f :
           {p + "/bin/print-agent", p + "/bin/print-agent-doctor",
            p + "/share/doc/print-agent/macos/deploy.sh"})
        expect(f, 0, 0755);
      for (const std::string& d : {p, p + "/bin", p + "/share"}) expect(d, 0, 0755);
      expect(p + "/share/man/man8/print-agent.8", 0, 0644);
    }
    expect(support_, 0, 0755);
    expect(daemons_ + "/ro.quelbar.printer.plist", 0, 0644);
    expect(support_ + "/installation", 0, 0644);
    expect(support_ + "/config.toml", 0, 0640);
    expect(support_ + "/certs", 0, 0750);
    if (auto key = MetaOf(support_ + "/certs/client.key")) {
      EXPECT_NE(key->uid, 0u);
      EXPECT_EQ(key->mode, 0400);
    }
    expect(home_ + "/print-agent", user, 0700);
    expect(home_ + "/print-agent/certs/client.key", user, 0600);
    expect(home_ + "/Library/LaunchAgents/ro.quelbar.printer.plist", user, 0644);
  }
};

TEST_P(FleetLifecycle, EveryPathOfARollout) {
  // Four releases, each with a program of its own; set-up folders as an administrator makes them.
  std::vector<std::string> rel = {"", release_};
  std::vector<std::string> digest = {"", Digest(release_ + "/bin/print-agent")};
  for (int i = 2; i <= 4; ++i) {
    rel.push_back(tmp_ / ("print-agent-" + std::to_string(i) + ".0-macos-universal"));
    Sh("cp -a '" + release_ + "' '" + rel[i] + "' && printf '\\n%d' " + std::to_string(i) +
       " >>'" + rel[i] + "/bin/print-agent'");
    digest.push_back(Digest(rel[i] + "/bin/print-agent"));
  }
  auto deploy = [&](int i) { return rel[i] + "/share/doc/print-agent/macos/deploy.sh"; };
  auto undeploy = [&](int i) { return rel[i] + "/share/doc/print-agent/macos/undeploy.sh"; };
  const std::string conf = tmp_ / "setup-conf", certs = tmp_ / "setup-certs",
                    link = tmp_ / "setup-link", prefix2 = tmp_ / "opt-pa",
                    keyed = tmp_ / "setup-644", linked = tmp_ / "setup-hard-link",
                    planted = tmp_ / "planted-doctor-ran";
  Sh("mkdir -p '" + conf + "' '" + certs + "/certs' '" + link + "'\n"
     "{ cat '" + setup_ + "/config.toml'; echo '[printer]'; echo 'name = \"Office\"'; } >'" + conf +
     "/config.toml'\n"
     "cp '" + conf + "/config.toml' '" + certs + "/'\n"
     "printf 'key 2\\n' >'" + certs + "/certs/client.key'\n"
     "printf 'cert 2\\n' >'" + certs + "/certs/client.pem'\n"
     "chmod 700 '" + certs + "' '" + certs + "/certs' && chmod 600 '" + certs + "/certs/client.key'\n"
     "ln -s '" + victims_ + "/config' '" + link + "/config.toml'\n"
     "chmod 600 '" + victims_ + "/secret'\n"
     // The key packaged readable by everyone.
     "cp -a '" + setup_ + "' '" + keyed + "' && chmod 644 '" + keyed + "/certs/client.key'\n"
     // The user's own set-up folder, its key a second name of root's file.
     "mkdir -p '" + linked + "/certs' && cp '" + setup_ + "/config.toml' '" + linked + "/'\n"
     "ln '" + victims_ + "/secret' '" + linked + "/certs/client.key'\n"
     "chown nobody '" + linked + "' '" + linked + "/certs' '" + linked + "/config.toml'\n");
  // Whether launchd has let the job go: no longer listed, not even as ending.
  auto ended = [&](const std::string& domain) {
    return testing_util::RunProgram(tmp_ / "fakebin/launchctl",
                                     {"print", domain + "/ro.quelbar.printer"}, opts_)
               .status != 0;
  };
  auto attribute = [&](const std::string& name) {
    return rel[4] + "/share/doc/print-agent/macos/extension-attributes/" + name;
  };
  const std::string sys = "system", gui = "gui_" + uid_;
  const std::vector<std::string> none;
  auto jamf = [&](const std::string& user, std::vector<std::string> opts) {
    std::vector<std::string> a = {"/", "MAC-01", user};
    a.insert(a.end(), opts.begin(), opts.end());
    return a;
  };
  auto config_of = [&]() { return ReadFile(support_ + "/config.toml"); };

  struct Row {
    std::string name, console, script;
    std::vector<std::string> args;
    int status;
    std::string said;  // in the output (or the errors), when not empty; "!TEXT": nowhere in them
    std::map<std::string, std::string> runs;   // after the row: domain -> program's digest
    std::vector<std::string> starts;           // what the row started
    std::string installed;                     // the digest of prefix_now_'s print-agent, or ""
    bool unchanged;                            // no file of the installation changed
    std::function<void()> before, after;
  };
  const std::vector<Row> rows = {
      {"per user: Jamf's user is not at the console", "root", deploy(1), jamf(user_, {setup_}), 75,
       "nobody (the MDM's user) is not logged in at the console", {}, none, digest[1], false,
       nullptr, [&] { EXPECT_FALSE(Exists(home_ + "/print-agent")); }},
      {"per user: first install, the user logged in", "nobody", deploy(1),
       jamf(user_, {setup_}), 0, "launch agent installed for nobody", {{gui, digest[1]}},
       {gui + " " + digest[1]}, digest[1], false, nullptr,
       [&] { EXPECT_EQ(ReadFile(home_ + "/print-agent/certs/client.key"), "key\n"); }},
      {"per user: upgrade with the user logged in", "nobody", deploy(2), jamf(user_, {}), 0,
       "restarted nobody's agent", {{gui, digest[2]}}, {gui + " " + digest[2]}, digest[2], false,
       nullptr, nullptr},
      {"per user: the same release and set-up again", "nobody", deploy(2),
       jamf(user_, {setup_}), 0, "nobody's agent runs already; nothing changed",
       {{gui, digest[2]}}, none, digest[2], true, nullptr, nullptr},
      {"per user: a set-up folder of the user's with a hard link is refused", "nobody", deploy(2),
       jamf(user_, {linked}), 1, linked + "/certs/client.key has more than one link",
       {{gui, digest[2]}}, none, digest[2], true, nullptr,
       [&] { EXPECT_EQ(ReadFile(home_ + "/print-agent/certs/client.key"), "key\n"); }},
      {"per user: a new configuration and certificate (the older form)", "nobody", deploy(2),
       {certs},
       0, "restarted nobody's agent", {{gui, digest[2]}}, {gui + " " + digest[2]}, digest[2],
       false, nullptr,
       [&] { EXPECT_EQ(ReadFile(home_ + "/print-agent/certs/client.key"), "key 2\n"); }},
      {"per user: removal, once the agent has ended", "nobody", undeploy(2),
       jamf(user_, {"--purge"}), 0, "", {}, none, "", false, nullptr,
       [&] {
         EXPECT_TRUE(ended("gui/" + uid_));
         EXPECT_FALSE(Exists(home_ + "/print-agent"));
       }},

      {"system: first install, nobody logged in", "root", deploy(2),
       jamf("", {"--system", setup_}), 0, "system-wide agent started as _printagent",
       {{sys, digest[2]}}, {sys + " " + digest[2]}, digest[2], false, nullptr,
       [&] { EXPECT_EQ(ReadFile(support_ + "/certs/client.key"), "key\n"); }},
      {"system: upgrade, a user logged in (Jamf's user set)", "nobody", deploy(3),
       jamf(user_, {}), 0, "restarted the system-wide agent", {{sys, digest[3]}},
       {sys + " " + digest[3]}, digest[3], false, nullptr,
       [&] {
         EXPECT_FALSE(Exists(home_ + "/Library/LaunchAgents/ro.quelbar.printer.plist"));
         EXPECT_FALSE(Exists(home_ + "/print-agent"));
       }},
      {"system: upgrade, nobody logged in", "root", deploy(4), jamf("", {}), 0,
       "restarted the system-wide agent", {{sys, digest[4]}}, {sys + " " + digest[4]}, digest[4],
       false, nullptr, nullptr},
      {"system: the same release again", "nobody", deploy(4), jamf(user_, {}), 0,
       "the system-wide agent runs already; nothing changed", {{sys, digest[4]}}, none,
       digest[4], true, nullptr, nullptr},
      {"system: a configuration-only update keeps the key", "nobody", deploy(4),
       jamf(user_, {"--system", conf}), 0, "restarted the system-wide agent", {{sys, digest[4]}},
       {sys + " " + digest[4]}, digest[4], false, nullptr,
       [&] {
         EXPECT_EQ(ReadFile(support_ + "/certs/client.key"), "key\n");
         EXPECT_NE(config_of().find("name = \"Office\""), std::string::npos);
       }},
      {"system: a certificate-only update staged in root's folder, which goes once installed",
       "root", deploy(4), jamf("", {"--system", support_ + "/setup"}), 0,
       "removed the set-up folder " + support_ + "/setup", {{sys, digest[4]}},
       {sys + " " + digest[4]}, digest[4], false,
       [&] { Sh("cp -a '" + certs + "' '" + support_ + "/setup'"); },
       [&] {
         EXPECT_EQ(ReadFile(support_ + "/certs/client.key"), "key 2\n");
         EXPECT_FALSE(Exists(support_ + "/setup"));
       }},
      {"system: a set-up folder of another user's is refused", "root", deploy(4),
       jamf("", {"--system", conf}), 1, "belongs to nobody: a set-up folder must be root's or yours",
       {{sys, digest[4]}}, none, digest[4], true,
       [&] { Sh("echo 'reconnect_max = \"1s\"' >>'" + conf + "/config.toml' && chown -R nobody '" + conf + "'"); },
       nullptr},
      {"system: a set-up folder with a link is refused", "root", deploy(4),
       jamf("", {"--system", link}), 1, "holds a symbolic link", {{sys, digest[4]}}, none,
       digest[4], true, nullptr, nullptr},
      {"system: a key that others can read is refused", "root", deploy(4),
       jamf("", {"--system", keyed}), 1,
       keyed + "/certs/client.key can be read by others than its owner: stage the set-up folder "
               "with mode 700 and its keys with mode 600",
       {{sys, digest[4]}}, none, digest[4], true, nullptr, nullptr},
      {"system: a prefix with a user's folders is refused, nothing written through a link",
       "root", deploy(4), jamf("", {"--system", "--prefix", prefix2}), 1,
       prefix2 + "/share/man does not belong to root", {{sys, digest[4]}}, none, digest[4],
       true,
       [&] {
         Sh("mkdir -p '" + prefix2 + "/share/man/man8' && ln -s '" + victims_ + "/secret' '" +
            prefix2 + "/share/man/man8/print-agent.8' && chown -hR nobody '" + prefix2 +
            "/share/man'");
       },
       [&] { EXPECT_FALSE(Exists(prefix2 + "/bin")); }},
      {"system: after an administrator disabled it", "root", deploy(4), jamf("", {"--system"}), 0,
       "system-wide agent started as _printagent", {{sys, digest[4]}}, {sys + " " + digest[4]},
       digest[4], false,
       [&] {
         Sh("launchctl disable system/ro.quelbar.printer && LAUNCHD_LINGER=0 launchctl bootout "
            "system/ro.quelbar.printer");
       },
       nullptr},
      {"system: removal, once the agent has ended", "root", undeploy(4), jamf("", {}), 0,
       "removed the system-wide agent", {}, none, "", false, nullptr,
       [&] {
         EXPECT_TRUE(ended("system"));
         for (const std::string& gone :
              {support_, logs_, daemons_ + "/ro.quelbar.printer.plist", prefix_ + "/bin/print-agent"})
           EXPECT_FALSE(Exists(gone)) << gone;
       }},
      {"system: re-install", "nobody", deploy(4), jamf(user_, {"--system", setup_}), 0,
       "system-wide agent started as _printagent", {{sys, digest[4]}}, {sys + " " + digest[4]},
       digest[4], false, nullptr, nullptr},
      // Homebrew makes the prefix's bin the user's, who puts a program in place of the doctor.
      {"inventory: the doctor a user planted in the prefix is not run", "root",
       attribute("version.sh"), {}, 0,
       "<result>unsafe: " + Real(tmp_.path()) + "/usr-local" +
           "/bin/print-agent-doctor does not belong to root (it is nobody's)</result>",
       {{sys, digest[4]}}, none, "", true,
       [&] {
         prefix_now_ = "";
         const std::string doctor = prefix_ + "/bin/print-agent-doctor";
         Sh("chown nobody '" + prefix_ + "/bin' && rm '" + doctor + "' && printf '#!/bin/sh\\nid -u >" +
            planted + "\\n' >'" + doctor + "' && chmod 755 '" + doctor + "' && chown nobody '" +
            doctor + "'");
       },
       [&] {
         EXPECT_EQ(Inventory("cert-expiry.sh"),
                   "<result>unsafe: " + Real(tmp_.path()) + "/usr-local" +
                       "/bin/print-agent-doctor does not belong to root (it is nobody's)</result>\n");
         EXPECT_FALSE(Exists(planted));
       }},
      // The recorded prefix (no PREFIX in the environment from here on) is no longer root's.
      {"system: the upgrade after that moves to the fallback prefix", "nobody", deploy(4),
       jamf(user_, {}), 0, "moving print-agent to " + fallback_, {{sys, digest[4]}},
       {sys + " " + digest[4]}, digest[4], false,
       [&] {
         opts_.env["PREFIX"] = std::nullopt;
         prefix_now_ = fallback_;
       },
       [&] {
         EXPECT_NE(ReadFile(daemons_ + "/ro.quelbar.printer.plist")
                       .find("<string>" + fallback_ + "/bin/print-agent</string>"),
                   std::string::npos);
         EXPECT_NE(ReadFile(tmp_ / "fakebin/launchd/system_ro.quelbar.printer")
                       .find("\n" + fallback_ + "/bin/print-agent\n"),
                   std::string::npos);
         EXPECT_NE(ReadFile(support_ + "/installation").find("prefix=" + fallback_ + "\n"),
                   std::string::npos);
         EXPECT_EQ(Inventory("version.sh"), std::string("<result>") + PA_VERSION + "</result>\n");
         EXPECT_FALSE(Exists(planted));
       }},
      {"system: the next check-in changes nothing", "root", deploy(4), jamf("", {}), 0,
       "the system-wide agent runs already; nothing changed", {{sys, digest[4]}}, none,
       digest[4], true, nullptr, [&] { opts_.env["PREFIX"] = fallback_; }},
      {"system: removal", "root", undeploy(4), jamf("", {}), 0, "removed the role account", {},
       none, "", false, nullptr, [&] { EXPECT_TRUE(ended("system")); }},
      {"system: removal again", "root", undeploy(4), jamf("", {}), 0, "!removed", {}, none, "",
       true, nullptr, nullptr},
  };
  Calls();
  Starts();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mac_standins::SetConsoleUser(tmp_ / "fakebin", row.console);
    if (row.before) row.before();
    const auto victims = Victims();
    const std::string tree = Tree();
    auto r = Run(row.script, row.args);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    if (row.said.starts_with("!")) {
      EXPECT_EQ((r.out + r.err).find(row.said.substr(1)), std::string::npos) << r.out << r.err;
    } else if (!row.said.empty()) {
      EXPECT_NE((r.out + r.err).find(row.said), std::string::npos) << r.out << r.err;
    }
    EXPECT_EQ(r.err.find(" failed"), std::string::npos) << r.err;
    EXPECT_EQ(Running(), row.runs);
    EXPECT_EQ(Starts(), row.starts);
    const std::string program = prefix_now_ + "/bin/print-agent";
    EXPECT_EQ(!prefix_now_.empty() && Exists(program) ? Digest(program) : "", row.installed);
    if (row.unchanged) {
      EXPECT_EQ(Tree(), tree);
    }
    EXPECT_EQ(Victims(), victims);
    CheckOwners();
    if (row.after) row.after();
    if (::testing::Test::HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, FleetLifecycle, ::testing::Values("bash-5", "bash-3.2"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

}  // namespace
