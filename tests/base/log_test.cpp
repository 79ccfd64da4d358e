#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "support/test_util.h"

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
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
  EXPECT_EQ(
      base::log::FormatLine(t, "client: connecting to h:1", "/src/client/client.cpp", 88, true),
      "2026/03/04 05:06:07 client.cpp:88: client: connecting to h:1\n");
  EXPECT_EQ(base::log::FormatLine(t, "x", "main.cpp", 7, true),
            "2026/03/04 05:06:07 main.cpp:7: x\n");
  EXPECT_EQ(base::log::FormatLine(t, "", "main.cpp", 7, false), "2026/03/04 05:06:07 \n");
}

TEST_F(LogTest, LocalTimeFollowsTZ) {
  ::setenv("TZ", "Asia/Kolkata", 1);  // UTC+05:30, no daylight saving
  ::tzset();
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
  const int line = __LINE__ + 1;
  base::log::Print("service: installed");
  base::log::SetOutputFd(STDERR_FILENO);
  ::close(fd);

  std::string text = testing_util::ReadFile(path);
  std::regex want(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} plain\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} log_test\\.cpp:" +
      std::to_string(line) + ": service: installed\n");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
}

TEST_F(LogTest, FatalWritesTheLineAndExitsWithStatus1) {
  EXPECT_EXIT(base::log::Fatal("run: context canceled"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} run: context canceled\n$");
}

}  // namespace
