/*
 * Checks the layout of log lines, the debug mode, and the copy kept in a log file, also after that
 * file is moved away. The output descriptor, the debug switch, the log file and the time zone
 * belong to the whole process, so fixtures set them before each test and put them back afterwards.
 * Most tests call the logger and then read the written text back from a temporary file. Where the
 * time is fixed the text is compared exactly, elsewhere by a pattern.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>

#include "support/test_util.h"

namespace {

// Pins the time zone to UTC, so that expected times do not depend on the machine.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // An unset TZ and an empty one mean different things to the C library, so this is recorded
    // apart from the text.
    had_tz_ = tz != nullptr;
    // Copied, because the pointer from getenv may not outlive the setenv that follows.
    if (tz) old_tz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      ::setenv("TZ", old_tz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    base::log::SetDebug(false);
    base::log::SetOutputFd(STDERR_FILENO);
    base::log::CloseLogFile();
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(LogTest, LineFormat) {
  // 2026-03-04 05:06:07 UTC
  const long t = 1772600767;
  EXPECT_EQ(
      base::log::FormatLine(t, "client: connecting to h:1", "/src/client/client.cpp", 88, false),
      "2026/03/04 05:06:07 client: connecting to h:1\n");
  // Debug mode adds the caller, cut to the last element of its path, and the line number.
  EXPECT_EQ(
      base::log::FormatLine(t, "client: connecting to h:1", "/src/client/client.cpp", 88, true),
      "2026/03/04 05:06:07 client.cpp:88: client: connecting to h:1\n");
  EXPECT_EQ(base::log::FormatLine(t, "x", "main.cpp", 7, true),
            "2026/03/04 05:06:07 main.cpp:7: x\n");
  // The space after the time stays even when the message is empty.
  EXPECT_EQ(base::log::FormatLine(t, "", "main.cpp", 7, false), "2026/03/04 05:06:07 \n");
}

TEST_F(LogTest, LocalTimeFollowsTZ) {
  ::setenv("TZ", "Asia/Kolkata", 1);  // UTC+05:30, no daylight saving
  ::tzset();
  // 05:06:07 UTC plus 5:30 is 10:36:07.
  EXPECT_EQ(base::log::FormatLine(1772600767, "m", "f.cpp", 1, false), "2026/03/04 10:36:07 m\n");
}

TEST_F(LogTest, PrintNamesTheCallerInDebugMode) {
  testing_util::TempDir dir;
  std::string path = dir / "log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  base::log::SetOutputFd(fd);
  base::log::Print("plain");
  base::log::SetDebug(true);
  // The call to Print must stay on the line directly below this one, since __LINE__ + 1 is the
  // number the logger has to report.
  const int line = __LINE__ + 1;
  base::log::Print("service: installed");
  // The logger has to let go of fd before it is closed, or later lines would go to a dead
  // descriptor, or to another file that got the same number.
  base::log::SetOutputFd(STDERR_FILENO);
  ::close(fd);

  std::string text = testing_util::ReadFile(path);
  std::regex want(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} plain\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} log_test\\.cpp:" +
      std::to_string(line) + ": service: installed\n");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
}

// EXPECT_EXIT runs the call in a child process, so the test program survives the exit. It matches
// the child's standard error, so the logger must be writing there, as it does after each TearDown.
TEST_F(LogTest, FatalWritesTheLineAndExitsWithStatus1) {
  EXPECT_EXIT(base::log::Fatal("run: context canceled"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} run: context canceled\n$");
}

// Standard error stands in as a file, so that both copies of the log can be compared.
class LogFileTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    // The mode of a new file depends on the umask. With 022, 0640 stays 0640; a user's 077 would
    // turn it into 0600 and fail the mode check.
    old_mask_ = ::umask(022);
    stderr_fd_ = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(stderr_fd_, 0);
    base::log::SetOutputFd(stderr_fd_);
  }
  void TearDown() override {
    // The base class goes first, because it points the logger back at the real standard error;
    // only then can stderr_fd_ be closed.
    LogTest::TearDown();
    ::close(stderr_fd_);
    ::umask(old_mask_);
  }
  std::string Stderr() const { return testing_util::ReadFile(stderr_path_); }

  // Declared before the two paths, which are built from it.
  testing_util::TempDir dir_;
  std::string stderr_path_ = dir_ / "stderr";
  std::string log_path_ = dir_ / "agent.log";

 private:
  int stderr_fd_ = -1;
  mode_t old_mask_ = 022;
};

TEST_F(LogFileTest, EveryLineGoesToBothWithTheSameBytes) {
  testing_util::WriteFile(log_path_, "kept from an earlier run\n", 0600);
  ASSERT_TRUE(base::log::OpenLogFile(log_path_));
  base::log::Print("client: connecting to h:1");
  base::log::SetDebug(true);
  base::log::Print("print: printed");
  std::vector<std::thread> threads;
  // Four threads write 50 lines each, and each thread has its own letter, so a mixed line could be
  // told apart when reading a failure.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) base::log::Print(std::string(200, static_cast<char>('a' + t)));
    });
  }
  for (std::thread& t : threads) t.join();

  const std::string err = Stderr();
  // Whole contents are compared, so the 200 threaded lines must have the same order in both
  // places. The earlier text at the front shows that opening appends and does not truncate.
  EXPECT_EQ(testing_util::ReadFile(log_path_), "kept from an earlier run\n" + err);
  EXPECT_NE(err.find(" client: connecting to h:1\n"), std::string::npos) << err;
  // The existing file keeps its mode; a new one is created with 0640.
  struct stat st {};
  ASSERT_EQ(::stat(log_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string fresh = dir_ / "new.log";
  ASSERT_TRUE(base::log::OpenLogFile(fresh));
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(LogFileTest, ANewFileAtThePathIsFollowedWithinASecond) {
  struct Case {
    const char* name;
    bool create_new;  // newsyslog: move away, create a new file; or move away only
  } cases[] = {{"renamed, new file created", true}, {"renamed, nothing created", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(log_path_.c_str());
    ASSERT_TRUE(base::log::OpenLogFile(log_path_));
    base::log::Print("before rotation");
    const std::string rotated = log_path_ + ".0";
    // A rename moves the name, not the open file: a descriptor opened earlier would go on writing
    // to agent.log.0.
    ASSERT_EQ(::rename(log_path_.c_str(), rotated.c_str()), 0);
    if (c.create_new) testing_util::WriteFile(log_path_, "", 0640);
    // Just over the one second within which the logger has to notice the change.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    base::log::Print("after rotation");

    std::string old_text = testing_util::ReadFile(rotated);
    std::string new_text = testing_util::ReadFile(log_path_);
    EXPECT_NE(old_text.find("before rotation"), std::string::npos) << old_text;
    EXPECT_EQ(old_text.find("after rotation"), std::string::npos) << old_text;
    // The pattern must match the whole file, so it holds this one line only. In the second case
    // the logger has to create the file itself.
    EXPECT_TRUE(std::regex_match(new_text, std::regex("[0-9/]{10} [0-9:]{8} after rotation\n")))
        << new_text;
  }
}

TEST_F(LogFileTest, AFileThatCannotBeOpenedLeavesStandardErrorAlone) {
  testing_util::WriteFile(dir_ / "plain", "");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir_ / "missing/agent.log",
       "open " + dir_ / "missing/agent.log" + ": no such file or directory"},
      {dir_.path(), "open " + dir_.path() + ": is a directory"},
      {dir_ / "plain/agent.log", "open " + dir_ / "plain/agent.log" + ": not a directory"},
  };
  for (const Case& c : cases) {
    base::Status s = base::log::OpenLogFile(c.path);
    ASSERT_FALSE(s) << c.path;
    EXPECT_EQ(s.error().message(), c.error);
  }
  base::log::Print("still here");
  // Exactly one line is expected, so the three failed opens wrote nothing, and printing still
  // works after them.
  EXPECT_TRUE(std::regex_match(Stderr(), std::regex("[0-9/]{10} [0-9:]{8} still here\n")))
      << Stderr();
}

}  // namespace
