// Running an external program: separate arguments, no shell, standard input from /dev/null,
// default signal handling in the child, always waited for.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/result.h"

namespace base::process {

enum class Output {
  kDiscard,          // standard output and error go to /dev/null
  kCaptureStdout,    // standard output captured, standard error to /dev/null
  kCaptureCombined,  // standard output and error captured together
};

// At most this much of a program's output is kept; the rest is read and counted, not stored.
inline constexpr size_t kMaxOutput = 64 * 1024;

struct Outcome {
  Status status;        // "exit status N", "signal: killed", "killed after the time limit of
                        // 5m0s" (kind kTimeout), or why it did not start
  std::string output;   // what was captured (the first kMaxOutput bytes), also on failure
  size_t left_out = 0;  // bytes of output beyond kMaxOutput, read and dropped
};

// The captured output for a message: the kept bytes, followed by how much was left out, if any
// ("...output... [1048576 more bytes left out]").
std::string ShownOutput(const Outcome& out);

// The path of `name` in the first absolute folder of PATH that holds it as an executable file,
// or `name` itself when it holds a "/". Empty and relative elements of PATH are skipped, so
// the working directory is never searched. Fails with
// exec: "name": executable file not found in $PATH   (kind kNotFound).
Result<std::string> LookPath(std::string_view name);
// The same lookup over the folders of `path_list` (colon-separated, as PATH) instead of PATH.
Result<std::string> LookPathIn(std::string_view name, std::string_view path_list);

// Runs `program` (looked up on PATH) with `args` and waits for it to end. The program leads a
// process group of its own. With a `time_limit` above zero, a program still running when it
// has passed is killed with its whole process group (SIGKILL), and the outcome is the error
// "killed after the time limit of %s". The child gets descriptors 0, 1 and 2 only, wherever the
// system can say so at spawn time (see below).
Outcome Run(std::string_view program, const std::vector<std::string>& args,
            Output output = Output::kDiscard,
            std::chrono::nanoseconds time_limit = std::chrono::nanoseconds::zero());

// Whether Run() itself closes every other descriptor in the child (macOS, glibc 2.34 and later).
// Elsewhere a descriptor reaches no child only if it is close-on-exec before any spawn can see it.
bool ChildGetsOnlyStandardDescriptors();

// A pipe whose ends are close-on-exec from the moment they exist, and non-blocking with
// `nonblock`. Where the system cannot make it so in one call, it is made while Run()'s spawns
// are held off, so no child started meanwhile inherits an end. Fails with "pipe: <errno text>".
struct Pipe {
  Fd read;
  Fd write;
};
Result<Pipe> MakePipe(bool nonblock = false);

// Holds off Run()'s spawns. Code that has no atomic close-on-exec flag for a new descriptor
// creates it and sets the flag while holding this, so no child can inherit it in between.
std::unique_lock<std::mutex> HoldSpawns();

}  // namespace base::process
