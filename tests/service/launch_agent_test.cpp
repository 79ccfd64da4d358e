/*
 * Checks the launchd plist text and the install and uninstall steps built around it. The document
 * tests compare strings alone; the fixture's tests run the real steps against a throwaway home and
 * look at what they leave: the plist, the launchctl calls, the log and the returned status. Order
 * is part of what is checked: the plist is complete before bootstrap, bootout comes before
 * bootstrap, and enable comes last. When the plist cannot be written, launchctl must not run at
 * all.
 */
#include "service/launch_agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include "base/log.h"
#include "support/test_util.h"

namespace {

using testing_util::ReadFile;
using testing_util::TempDir;

// The program path is simply the first entry of ProgramArguments, and the arguments follow in the
// order given.
TEST(PlistDocument, ExactBytes) {
  EXPECT_EQ(service::PlistDocument("ro.quelbar.printer",
                                   {"/Users/u/bin/agent", "-config", "config.toml"}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "    <key>Label</key>\n"
            "    <string>ro.quelbar.printer</string>\n"
            "    <key>ProgramArguments</key>\n"
            "    <array>\n"
            "        <string>/Users/u/bin/agent</string>\n"
            "        <string>-config</string>\n"
            "        <string>config.toml</string>\n"
            "    </array>\n"
            "    <key>RunAtLoad</key>\n"
            "    <true/>\n"
            "    <key>KeepAlive</key>\n"
            "    <true/>\n"
            "</dict>\n"
            "</plist>\n");
}

// Quotes, tabs and non-ASCII letters are legal in element text and stay as they are. Input counts
// as plain text, never as already escaped, so "&amp;" becomes "&amp;amp;".
TEST(PlistDocument, EscapesMarkupCharactersOnly) {
  std::string doc = service::PlistDocument(
      "a&b", {"/Users/u/R&D/agent", "<x>", "\"quoted\" 'single' \tµ", "&amp;"});
  EXPECT_NE(doc.find("    <string>a&amp;b</string>\n"), std::string::npos);
  EXPECT_NE(doc.find("        <string>/Users/u/R&amp;D/agent</string>\n"), std::string::npos);
  EXPECT_NE(doc.find("        <string>&lt;x&gt;</string>\n"), std::string::npos);
  EXPECT_NE(doc.find("        <string>\"quoted\" 'single' \tµ</string>\n"), std::string::npos);
  EXPECT_NE(doc.find("        <string>&amp;amp;</string>\n"), std::string::npos);
  // No arguments: the array is empty.
  EXPECT_NE(service::PlistDocument("l", {}).find("    <array>\n    </array>\n"), std::string::npos);
}

// Runs Install/Uninstall in this process with HOME and PATH pointing into a temporary folder,
// where a fake launchctl records its arguments (one line per call) and exits with the status
// given by LAUNCHCTL_EXIT_<COMMAND>. Log lines are captured.
class LaunchAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_ / "home";
    ::mkdir(home_.c_str(), 0755);
    bin_ = tmp_ / "bin";
    ::mkdir(bin_.c_str(), 0755);
    calls_ = tmp_ / "calls";
    // For bootstrap, $3 is the plist path; copying the file at that moment shows what launchd
    // would have read. The noise on both streams must reach neither the log nor the error texts,
    // which the tests compare exactly.
    testing_util::WriteScript(bin_ + "/launchctl",
                              "echo \"$*\" >> \"$LAUNCHCTL_CALLS\"\n"
                              "echo noise; echo noise >&2\n"
                              "case \"$1\" in\n"
                              "  bootstrap) cp \"$3\" \"$LAUNCHCTL_CALLS.seen\";"
                              " exit \"${LAUNCHCTL_EXIT_BOOTSTRAP:-0}\" ;;\n"
                              "  bootout) exit \"${LAUNCHCTL_EXIT_BOOTOUT:-0}\" ;;\n"
                              "  enable) exit \"${LAUNCHCTL_EXIT_ENABLE:-0}\" ;;\n"
                              "esac\n");
    Set("HOME", home_);
    // The fake's folder comes first so that it is found before a real launchctl; the system
    // folders stay because the script needs cp.
    Set("PATH", bin_ + ":/usr/bin:/bin");
    Set("LAUNCHCTL_CALLS", calls_);
    log_path_ = tmp_ / "log";
    // O_APPEND matters to the test that truncates the log midway: the next line then lands at the
    // new end, not at the old offset behind a run of zero bytes.
    log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    base::log::SetOutputFd(log_fd_);
  }
  void TearDown() override {
    // Logging goes back to stderr before the descriptor is closed, so no later line is written to
    // a closed or reused one.
    base::log::SetOutputFd(STDERR_FILENO);
    ::close(log_fd_);
    for (const auto& [name, value] : saved_env_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // Sets a variable, or unsets it when there is no value. Only the first call for a name saves the
  // old state, so a test may change HOME again after SetUp and TearDown still restores the value
  // from before the test. A saved nullopt means the variable did not exist.
  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_env_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  std::string Plist() const { return home_ + "/Library/LaunchAgents/ro.quelbar.printer.plist"; }
  // The launchctl domain of the user's graphical login session.
  std::string Domain() const { return "gui/" + std::to_string(::getuid()); }
  std::string Calls() const { return ReadFile(calls_); }

  // The captured log, without the date and time.
  std::string Log() const {
    // The group keeps the line break in front of a stamp, and "$1" puts it back; without it the
    // log lines would run together.
    static const std::regex stamp("(^|\n)[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
    return std::regex_replace(ReadFile(log_path_), stamp, "$1");
  }

  TempDir tmp_;
  std::string home_, bin_, calls_, log_path_;
  int log_fd_ = -1;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

TEST_F(LaunchAgentTest, InstallWritesThePlistAndLoadsIt) {
  // A fixed mask makes the modes checked below predictable: 0644 for the file and 0755 for the
  // folders, whatever mask the test was started with. It is restored before the first assertion,
  // which could leave the test early.
  mode_t old_mask = ::umask(022);
  base::Status s = service::Install("/Users/u/tmp/../bin/agent", {"-config", "conf/agent.toml"});
  ::umask(old_mask);
  ASSERT_TRUE(s.has_value()) << s.error().message();

  // The ".." in the program path is resolved in the plist, while the relative config argument is
  // passed on unchanged.
  const std::string doc = service::PlistDocument(
      "ro.quelbar.printer", {"/Users/u/bin/agent", "-config", "conf/agent.toml"});
  EXPECT_EQ(ReadFile(Plist()), doc);
  EXPECT_EQ(ReadFile(calls_ + ".seen"), doc);  // complete when bootstrap reads it
  // bootout runs even on a first install, to unload whatever was there. bootstrap takes the domain
  // and the file, enable the domain and the label joined by a slash.
  EXPECT_EQ(Calls(), "bootout " + Domain() + " " + Plist() + "\n" +  //
                         "bootstrap " + Domain() + " " + Plist() + "\n" + "enable " + Domain() +
                         "/ro.quelbar.printer\n");
  EXPECT_EQ(Log(), "service: installed launch agent ro.quelbar.printer at " + Plist() + "\n");

  struct stat st {};
  ASSERT_EQ(::stat(Plist().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((home_ + "/Library/LaunchAgents").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((home_ + "/Library").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(LaunchAgentTest, ReinstallOverwritesCompletelyAndKeepsTheMode) {
  ::mkdir((home_ + "/Library").c_str(), 0700);
  ::mkdir((home_ + "/Library/LaunchAgents").c_str(), 0700);
  // Longer than the new document, so a write that did not truncate would leave x's behind it.
  testing_util::WriteFile(Plist(), std::string(4096, 'x'), 0600);
  ASSERT_TRUE(service::Install("/a/agent", {"-config", "config.toml"}).has_value());
  EXPECT_EQ(ReadFile(Plist()),
            service::PlistDocument("ro.quelbar.printer", {"/a/agent", "-config", "config.toml"}));
  struct stat st {};
  ASSERT_EQ(::stat(Plist().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((home_ + "/Library").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);  // existing folders are left as they are
}

TEST_F(LaunchAgentTest, LaunchctlOutcomes) {
  // bootout failing (nothing loaded yet) is ignored.
  Set("LAUNCHCTL_EXIT_BOOTOUT", "113");
  ASSERT_TRUE(service::Install("/a/agent", {}).has_value());

  // enable failing is only a warning, logged before the installed line.
  Set("LAUNCHCTL_EXIT_ENABLE", "3");
  ASSERT_TRUE(service::Install("/a/agent", {}).has_value());
  // Covers both installs so far: the failed bootout left no trace in the log, the failed enable
  // added one line. Exit statuses set earlier stay in force for the later steps.
  EXPECT_EQ(Log(), "service: installed launch agent ro.quelbar.printer at " + Plist() + "\n" +
                       "service: launchctl enable warning: exit status 3\n"
                       "service: installed launch agent ro.quelbar.printer at " +
                       Plist() + "\n");

  // bootstrap failing fails the install; the file stays, enable is not run.
  ::truncate(calls_.c_str(), 0);
  Set("LAUNCHCTL_EXIT_BOOTSTRAP", "5");
  base::Status s = service::Install("/a/agent", {});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "launchctl bootstrap: exit status 5");
  EXPECT_EQ(Calls(), "bootout " + Domain() + " " + Plist() + "\n" + "bootstrap " + Domain() + " " +
                         Plist() + "\n");
  EXPECT_TRUE(testing_util::Exists(Plist()));

  // No launchctl at all.
  Set("PATH", tmp_ / "nowhere");
  // bootout cannot start either, but its failure is ignored, so bootstrap is the step named in the
  // error.
  s = service::Install("/a/agent", {});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "launchctl bootstrap: exec: \"launchctl\": executable file not found in $PATH");
}

TEST_F(LaunchAgentTest, InstallFailures) {
  // An empty HOME is treated like a missing one.
  for (std::optional<std::string> home :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    Set("HOME", home);
    base::Status s = service::Install("/a/agent", {});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "home dir: $HOME is not defined");
    EXPECT_EQ(service::Uninstall().error().message(), "home dir: $HOME is not defined");
  }
  Set("HOME", home_);

  // With a plain file in the way, the error names the folder that could not be made, not the
  // deeper one that was wanted.
  testing_util::WriteFile(home_ + "/Library", "a file, not a folder");
  base::Status s = service::Install("/a/agent", {});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "create launch agent dir: mkdir " + home_ + "/Library: not a directory");
  ::unlink((home_ + "/Library").c_str());

  ::mkdir((home_ + "/Library").c_str(), 0755);
  ::mkdir((home_ + "/Library/LaunchAgents").c_str(), 0755);
  ::mkdir(Plist().c_str(), 0755);
  s = service::Install("/a/agent", {});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "create plist: open " + Plist() + ": is a directory");
  ::rmdir(Plist().c_str());
  EXPECT_EQ(Calls(), "");  // launchctl never ran
}

TEST_F(LaunchAgentTest, InstallFailsOnAFullDisk) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full to stand in for a full disk";
  ASSERT_EQ(::mkdir((home_ + "/Library").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home_ + "/Library/LaunchAgents").c_str(), 0755), 0);
  // The link is followed, so opening the plist succeeds and only the write fails; that is why the
  // message says "write plist" and not "create plist".
  ASSERT_EQ(::symlink("/dev/full", Plist().c_str()), 0);  // every write fails with ENOSPC
  base::Status s = service::Install("/a/agent", {});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "write plist: write " + Plist() + ": no space left on device");
  EXPECT_EQ(Calls(), "");  // launchctl never ran
}

TEST_F(LaunchAgentTest, Uninstall) {
  ASSERT_TRUE(service::Install("/a/agent", {"-config", "c.toml"}).has_value());
  ::truncate(calls_.c_str(), 0);
  ::truncate(log_path_.c_str(), 0);

  ASSERT_TRUE(service::Uninstall().has_value());
  EXPECT_FALSE(testing_util::Exists(Plist()));
  EXPECT_TRUE(testing_util::Exists(home_ + "/Library/LaunchAgents"));  // the folder stays
  EXPECT_EQ(Calls(), "bootout " + Domain() + " " + Plist() + "\n");

  // Again, with nothing loaded and nothing to remove.
  Set("LAUNCHCTL_EXIT_BOOTOUT", "113");
  // Uninstalling twice succeeds: neither a failed bootout nor a missing plist is an error.
  ASSERT_TRUE(service::Uninstall().has_value());
  EXPECT_EQ(Log(),
            "service: uninstalled launch agent ro.quelbar.printer\n"
            "service: uninstalled launch agent ro.quelbar.printer\n");

  // A path that cannot be removed.
  ::mkdir(Plist().c_str(), 0755);
  // A file inside keeps the folder from being removed as an empty one.
  testing_util::WriteFile(Plist() + "/inside", "x");
  base::Status s = service::Uninstall();
  ASSERT_FALSE(s.has_value());
  // Only the beginning is compared, because the reason after it can differ between systems.
  EXPECT_EQ(s.error().message().rfind("remove plist: remove " + Plist() + ": ", 0), 0u)
      << s.error().message();
}

TEST_F(LaunchAgentTest, AgentPathIsCleaned) {
  // The doubled slash, the "." and the "x/.." all fall away, leaving /Users/u. The plist path is
  // passed to launchctl, so it should have one spelling.
  Set("HOME", "/Users//u/./x/../");
  EXPECT_EQ(*service::launchAgentPath(), "/Users/u/Library/LaunchAgents/ro.quelbar.printer.plist");
}

}  // namespace
