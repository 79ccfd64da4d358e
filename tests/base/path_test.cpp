/*
 * Checks functions that clean, split and join paths, comparing each result with a fixed string; no
 * files are set up, so the inputs are plain text.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace {

// A ".." removes the named element before it; with none left it is kept in a relative path and
// dropped at the root. So "../a/../.." loses a and gives "../..", while "/.." gives "/".
TEST(PathClean, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b/c", "a/b/c"},
      {"a//b", "a/b"},
      {"a/./b/.", "a/b"},
      {"a/b/", "a/b"},
      {"/x//y/../tmp", "/x/tmp"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"..", ".."},
      {"../..", "../.."},
      {"../a/../..", "../.."},
      {"a/..", "."},
      {"a/../..", ".."},
      {"./", "."},
      {"~/spool", "~/spool"},
      {"/Users/u/tmp/../bin/agent", "/Users/u/bin/agent"},
      {"/certs/../keys/k.pem", "/keys/k.pem"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::path::Clean(c.in), c.want) << "input: " << c.in;
}

TEST(PathElements, LastElementAndDir) {
  EXPECT_EQ(base::path::LastElement("a/b/report.pdf"), "report.pdf");
  EXPECT_EQ(base::path::LastElement("report.pdf"), "report.pdf");
  // Nothing follows the final slash, so the last element is empty, not "a".
  EXPECT_EQ(base::path::LastElement("a/"), "");
  EXPECT_EQ(base::path::LastElement("a/.."), "..");
  EXPECT_EQ(base::path::Dir("/etc/agent/config.toml"), "/etc/agent");
  EXPECT_EQ(base::path::Dir("/config.toml"), "/");
  EXPECT_EQ(base::path::Dir("config.toml"), ".");
  EXPECT_EQ(base::path::Join("/etc/agent", "certs"), "/etc/agent/certs");
  EXPECT_EQ(base::path::Join("/home/u", "Library", "LaunchAgents", "x.plist"),
            "/home/u/Library/LaunchAgents/x.plist");
}

}  // namespace
