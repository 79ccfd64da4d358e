#include "base/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

using base::process::Output;

TEST(ProcessRun, ExitStatusAndCapturedOutput) {
  testing_util::TempDir dir;
  std::string tool = dir / "tool";
  // Prints to both streams, reports whether standard input is empty, exits with $1.
  testing_util::WriteScript(tool,
                            "echo out; echo err >&2\n"
                            "if read line; then echo stdin-had-data; fi\n"
                            "exit \"$1\"\n");

  auto ok = base::process::Run(tool, {"0"}, Output::kCaptureStdout);
  EXPECT_TRUE(ok.status.has_value());
  EXPECT_EQ(ok.output, "out\n");

  auto combined = base::process::Run(tool, {"3"}, Output::kCaptureCombined);
  ASSERT_FALSE(combined.status.has_value());
  EXPECT_EQ(combined.status.error().message(), "exit status 3");
  EXPECT_EQ(combined.output, "out\nerr\n");  // kept although the program failed

  auto discarded = base::process::Run(tool, {"255"});
  ASSERT_FALSE(discarded.status.has_value());
  EXPECT_EQ(discarded.status.error().message(), "exit status 255");
  EXPECT_EQ(discarded.output, "");
}

TEST(ProcessRun, ArgumentsReachTheProgramUnchanged) {
  testing_util::TempDir dir;
  std::string tool = dir / "args";
  testing_util::WriteScript(tool, "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  auto r = base::process::Run(tool, {"a b", "", "$HOME", "*", "x;y"}, Output::kCaptureStdout);
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  EXPECT_EQ(r.output, "[a b][][$HOME][*][x;y]");
}

TEST(ProcessRun, ChildGetsOnlyTheStandardDescriptors) {
  if (!base::process::ChildGetsOnlyStandardDescriptors()) {
    GTEST_SKIP() << "this system cannot close a child's other descriptors at spawn time";
  }
  testing_util::TempDir dir;
  const std::string tool = dir / "lp";
  testing_util::WriteFdReporter(tool);
  // Neither close-on-exec nor made by us: as a library might leave one.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  for (Output output : {Output::kDiscard, Output::kCaptureStdout, Output::kCaptureCombined}) {
    ::unlink((tool + ".fds").c_str());
    auto r = base::process::Run(tool, {}, output);
    EXPECT_TRUE(r.status.has_value()) << r.status.error().message();
    EXPECT_EQ(testing_util::ReportedFds(tool), "") << "output mode " << static_cast<int>(output);
  }
  ::close(stray);
}

TEST(ProcessRun, EndedBySignal) {
  testing_util::TempDir dir;
  std::string tool = dir / "killself";
  testing_util::WriteScript(tool, "kill -KILL $$\n");
  auto r = base::process::Run(tool, {});
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().message(), "signal: killed");
}

TEST(ProcessRun, NotFoundOnPath) {
  testing_util::TempDir dir;
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", dir.path().c_str(), 1);
  auto r = base::process::Run("no-such-program-here", {});
  auto found = base::process::LookPath("no-such-program-here");
  // Found on PATH once it exists and is executable; a non-executable file does not count.
  testing_util::WriteFile(dir / "plain", "data", 0644);
  auto plain = base::process::LookPath("plain");
  testing_util::WriteScript(dir / "tool", "exit 0");
  auto tool = base::process::LookPath("tool");
  ::setenv("PATH", saved.c_str(), 1);

  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().message(),
            "exec: \"no-such-program-here\": executable file not found in $PATH");
  EXPECT_TRUE(r.status.error().Is(base::ErrorKind::kNotFound));
  EXPECT_FALSE(found.has_value());
  EXPECT_FALSE(plain.has_value());
  ASSERT_TRUE(tool.has_value());
  EXPECT_EQ(*tool, dir / "tool");
}

// Only absolute folders of PATH are searched: an empty element or a relative one would make a
// program in the working directory (or below it) run in place of the real one.
TEST(ProcessRun, TheWorkingDirectoryIsNeverSearched) {
  testing_util::TempDir dir;
  testing_util::WriteScript(dir / "lp", "exit 0");
  ASSERT_EQ(::mkdir((dir / "bin").c_str(), 0755), 0);
  testing_util::WriteScript(dir / "bin/lp", "exit 0");
  ASSERT_EQ(::mkdir((dir / "abs").c_str(), 0755), 0);
  testing_util::WriteScript(dir / "abs/lp", "exit 0");
  char old_wd[4096];
  ASSERT_NE(::getcwd(old_wd, sizeof old_wd), nullptr);
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";

  struct Case {
    const char* path;  // nullptr: PATH unset
    std::string want;  // empty: not found
  };
  const std::vector<Case> cases = {
      {nullptr, ""},
      {"", ""},
      {":", ""},
      {".", ""},
      {"bin", ""},
      {"./bin", ""},
      {"::bin:.:", ""},
      {"/nonexistent::.", ""},
      {"::bin:.:ABS", dir / "abs/lp"},
      {"ABS::", dir / "abs/lp"},
  };
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  std::vector<base::Result<std::string>> found;
  base::process::Outcome unset_run;
  for (const Case& c : cases) {
    if (c.path == nullptr) {
      ::unsetenv("PATH");
      unset_run = base::process::Run("lp", {});
    } else {
      std::string p = c.path;
      if (size_t at = p.find("ABS"); at != std::string::npos) p.replace(at, 3, dir / "abs");
      ::setenv("PATH", p.c_str(), 1);
    }
    found.push_back(base::process::LookPath("lp"));
  }
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_EQ(::chdir(old_wd), 0);

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path ? std::string("PATH=") + cases[i].path : "PATH unset");
    if (cases[i].want.empty()) {
      ASSERT_FALSE(found[i].has_value()) << *found[i];
      EXPECT_EQ(found[i].error().message(), "exec: \"lp\": executable file not found in $PATH");
    } else {
      ASSERT_TRUE(found[i].has_value()) << found[i].error().message();
      EXPECT_EQ(*found[i], cases[i].want);
    }
  }
  ASSERT_FALSE(unset_run.status.has_value());
  EXPECT_EQ(unset_run.status.error().message(), "exec: \"lp\": executable file not found in $PATH");
}

// A set-up call of the spawn that fails (here the one that gives the child its standard error,
// while descriptor 2 is beyond the limit of open files) fails the run: no child is started
// with the agent's own standard error in place of /dev/null.
TEST(ProcessRun, FailedSpawnSetUpFailsTheRun) {
  testing_util::TempDir dir;
  const std::string tool = dir / "tool";
  testing_util::WriteScript(tool, "touch '" + (dir / "ran") + "'\n");
  // Formatting once while descriptors are to spare: under clang's UBSan the first check of an
  // object's dynamic type opens a pipe, which the limit below would refuse (a false report from
  // inside the sanitizer, not from the code under test).
  EXPECT_EQ(fmt::format("{}", 1), "1");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit two = saved;
  two.rlim_cur = 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &two), 0);
  posix_spawn_file_actions_t probe;
  int probe_rc = posix_spawn_file_actions_init(&probe);
  if (probe_rc == 0) {
    probe_rc = posix_spawn_file_actions_addopen(&probe, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_destroy(&probe);
  }
  base::process::Outcome r;
  if (probe_rc != 0) r = base::process::Run(tool, {});
  ::setrlimit(RLIMIT_NOFILE, &saved);
  if (probe_rc == 0) {
    GTEST_SKIP() << "posix_spawn_file_actions_addopen does not refuse a descriptor beyond the "
                    "open-file limit here";
  }
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().message(), "fork/exec " + tool +
                                            ": posix_spawn_file_actions_addopen: " +
                                            base::Error::FromErrno(probe_rc, "").message());
  EXPECT_FALSE(testing_util::Exists(dir / "ran"));
}

}  // namespace
