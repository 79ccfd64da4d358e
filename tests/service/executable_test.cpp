/*
 * Checks how the program's own path is found: a relative path is joined to the working directory
 * by plain text rules, an absolute one is returned untouched, and the system lookup is tried on
 * the running test itself.
 */
#include "service/executable.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/path.h"

namespace {

TEST(ExecutablePath, Rules) {
  const base::Result<std::string> wd = std::string("/Users/u/bin");
  const base::Result<std::string> no_wd = base::Error("getwd: no such file or directory");
  // When wd_ok is false the working directory is passed as an error, which may surface only if the
  // path is relative. A missing os_path is reported first, even when both are bad. Just one
  // leading "./" is dropped, so "././agent" keeps its second.
  struct Case {
    std::optional<std::string> os_path;
    bool wd_ok;
    std::string want;  // the path, or the error's text
    bool ok;
  } cases[] = {
      {"/Applications/agent", true, "/Applications/agent", true},
      {"/Applications/agent", false, "/Applications/agent", true},  // wd not needed
      {"/a/../b//agent", true, "/a/../b//agent", true},             // not cleaned here
      {"./agent", true, "/Users/u/bin/agent", true},
      {"agent", true, "/Users/u/bin/agent", true},
      {"../bin/agent", true, "/Users/u/bin/../bin/agent", true},
      {"././agent", true, "/Users/u/bin/./agent", true},
      {"./", true, "/Users/u/bin/./", true},  // two characters: kept
      {"", true, "/Users/u/bin/", true},
      {"./agent", false, "getwd: no such file or directory", false},
      {std::nullopt, true, "cannot find executable path", false},
      {std::nullopt, false, "cannot find executable path", false},
  };
  for (const Case& c : cases) {
    auto got = service::ResolveExecutablePath(c.os_path, c.wd_ok ? wd : no_wd);
    std::string label = c.os_path.value_or("(none)");
    ASSERT_EQ(got.has_value(), c.ok) << label;
    // The assertion above has matched got with c.ok, so the branch taken here reads the side that
    // exists.
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want) << label;
  }
  EXPECT_EQ(*service::ResolveExecutablePath("../bin/agent", std::string("/Users/u/tmp")),
            "/Users/u/tmp/../bin/agent");
}

// Holds only while the test binary is named service_tests.
TEST(ExecutablePath, OsReportsThisProgram) {
  auto path = service::OsExecutablePath("service_tests");
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(base::path::IsAbs(*path)) << *path;
  EXPECT_EQ(base::path::LastElement(*path), "service_tests");
  struct stat st {};
  EXPECT_EQ(::stat(path->c_str(), &st), 0) << *path;
}

}  // namespace
