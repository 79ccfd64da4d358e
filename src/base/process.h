// Running an external program: separate arguments, no shell, standard input from /dev/null,
// default signal handling in the child, always waited for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base::process {

enum class Output {
  kDiscard,          // standard output and error go to /dev/null
  kCaptureStdout,    // standard output captured, standard error to /dev/null
  kCaptureCombined,  // standard output and error captured together
};

struct Outcome {
  Status status;       // "exit status N", "signal: killed", or why it did not start
  std::string output;  // what was captured, also when the program failed
};

// The path of `name` on PATH, or `name` itself when it holds a "/". Fails with
// exec: "name": executable file not found in $PATH   (kind kNotFound).
Result<std::string> LookPath(std::string_view name);

// Runs `program` (looked up on PATH) with `args` and waits for it to end.
Outcome Run(std::string_view program, const std::vector<std::string>& args,
            Output output = Output::kDiscard);

}  // namespace base::process
