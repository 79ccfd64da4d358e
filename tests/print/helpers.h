// Small helpers shared by the print tests that use the private cupsd.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/test_util.h"

namespace print_test {

// A file of tests/data.
inline std::string DataFile(const std::string& name) {
  return testing_util::SourceDir() + "/tests/data/" + name;
}

// Runs a CUPS tool (lp, lpadmin, cupsdisable ...) that must succeed.
inline void RunTool(const std::string& tool, const std::vector<std::string>& args) {
  base::process::Outcome out =
      base::process::Run(tool, args, base::process::Output::kCaptureCombined);
  ASSERT_TRUE(out.status) << tool << ": " << out.status.error().message() << ": " << out.output;
}

inline bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace print_test
