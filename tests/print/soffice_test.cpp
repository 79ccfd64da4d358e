// Finding soffice: the search path first, then LibreOffice's application bundle (macOS).
#include "print/soffice.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "fake_tools.h"
#include "support/test_util.h"

namespace {

using print_test::FakeTools;
using testing_util::TempDir;

// An application folder holding LibreOffice.app with an soffice of the given mode.
std::string FakeAppDir(const TempDir& root, const std::string& name, int mode = 0755) {
  const std::string app = root / name;
  const std::string macos = app + "/LibreOffice.app/Contents/MacOS";
  EXPECT_TRUE(base::files::MkdirAll(macos, 0755));
  testing_util::WriteFile(macos + "/soffice", "#!/bin/sh\nexit 0\n", mode);
  return app;
}

TEST(FindSoffice, SearchPathFirstThenTheApplicationFolders) {
  FakeTools tools;  // the whole PATH: no soffice on it yet
  TempDir root;
  const std::string apps = FakeAppDir(root, "Applications");
  const std::string home_apps = FakeAppDir(root, "home/Applications");
  const std::string broken = FakeAppDir(root, "broken", 0644);  // not executable
  const std::string none = root / "none";

  struct Case {
    const char* name;
    std::vector<std::string> dirs;
    std::string want;  // empty: not found
  } cases[] = {
      {"no folders", {}, ""},
      {"the first folder that has it",
       {none, apps, home_apps},
       apps + "/LibreOffice.app/Contents/MacOS/soffice"},
      {"the home folder's",
       {none, home_apps},
       home_apps + "/LibreOffice.app/Contents/MacOS/soffice"},
      {"a file that cannot run is passed over",
       {broken, home_apps},
       home_apps + "/LibreOffice.app/Contents/MacOS/soffice"},
      {"an empty entry is no folder", {""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = print::FindSoffice(c.dirs);
    if (c.want.empty()) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message(), "exec: \"soffice\": executable file not found in $PATH");
    } else {
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_EQ(*found, c.want);
    }
  }

  // Once soffice is on the search path, the bundle is not looked at.
  tools.Add("soffice");
  auto found = print::FindSoffice({apps});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, tools.dir() + "/soffice");
}

TEST(FindSoffice, ApplicationFoldersOnlyOnMacOS) {
  print_test::ScopedEnv home("HOME", "/Users/ann");
#if defined(__APPLE__)
  EXPECT_EQ(print::SofficeAppDirs(),
            (std::vector<std::string>{"/Applications", "/Users/ann/Applications"}));
  print_test::ScopedEnv no_home("HOME", "");
  EXPECT_EQ(print::SofficeAppDirs(), (std::vector<std::string>{"/Applications"}));
#else
  EXPECT_TRUE(print::SofficeAppDirs().empty());  // elsewhere the search path alone decides
#endif
}

}  // namespace
