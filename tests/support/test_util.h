// Small helpers shared by the tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testing_util {

// A fresh folder under $TMPDIR (or /tmp), its path resolved (no links, no "//"), removed with
// everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, std::string_view content, int mode = 0644);
// A string's bytes, as the parsers and the hash take them.
inline std::span<const std::byte> AsBytes(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}
// The raw 32-byte SHA-256 digest of `data`, as TRANSFER_COMPLETE carries it.
std::string Sha256(std::string_view data);
// Two lower-case hex digits per byte, as the agent writes digests in its messages.
std::string HexOf(std::string_view bytes);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// The folder part of a path: everything before its last "/".
std::string Dirname(const std::string& path);
// The bodies of a Markdown page's ```sh blocks, in order, each line ending in "\n".
std::vector<std::string> ShellBlocks(const std::string& page);
// Sorted names in a folder (without "." and "..").
std::vector<std::string> ListDir(const std::string& dir);

// Threads of this process, or -1 where the platform gives no count.
long ThreadCount();
// Polls `done` every 10 ms until it holds (true) or `limit` has passed (false).
bool WaitFor(const std::function<bool()>& done,
             std::chrono::seconds limit = std::chrono::seconds(20));
// How many times `part` occurs in `text`, overlapping ones included.
size_t CountOf(const std::string& text, const std::string& part);

// Writes an executable shell script.
void WriteScript(const std::string& path, std::string_view body);

// The built print-agent binary.
std::string AgentBinary();
std::string SourceDir();

// Makes `path` a stand-in program that, when run, writes the descriptors it inherited beyond
// 0, 1 and 2 (one number a line) to path + ".fds". ReportedFds(path) reads that file; it
// holds "(not run)" while the program has not run.
void WriteFdReporter(const std::string& path);
std::string ReportedFds(const std::string& path);

struct ProcResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string cwd;                                        // empty: inherit
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
  std::string argv0;                                      // empty: the program path
};

// Runs a program to completion, capturing standard output and error.
ProcResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& opts = {});

// A program running in the background, its standard output and error going to files that can be
// read at any time. The destructor kills (SIGKILL) and reaps a child that is still running.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const RunOptions& opts = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits for the end (at most `timeout_ms`, then SIGKILL) and returns status and output.
  ProcResult Wait(int timeout_ms = 60000);
  std::string Stderr() const;
  // Polls standard error until it holds `text` (true) or `timeout_ms` has passed (false).
  bool WaitForStderr(const std::string& text, int timeout_ms = 30000) const;

 private:
  TempDir out_dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace testing_util
