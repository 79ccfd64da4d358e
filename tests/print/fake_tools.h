// Stand-in lp, lpr, lpstat and soffice for what a real CUPS cannot show: exact argument lists,
// lp failing while lpr works, soffice failing on one copy, a missing lpstat.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace print_test {

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A folder that is the whole PATH while the object lives. Its scripts use shell built-ins only.
class FakeTools {
 public:
  FakeTools() : path_("PATH", dir_.path()) {}

  const std::string& dir() const { return dir_.path(); }

  // A program that appends one line to the call log, "name [arg1] [arg2] ...", then runs
  // `body` (shell), then exits with `status`.
  void Add(const std::string& name, int status = 0, const std::string& body = "") {
    testing_util::WriteScript(dir_ / name,
                              "{ printf '%s' " + name +
                                  "; for a in \"$@\"; do printf ' [%s]' \"$a\"; done;" +
                                  " printf '\\n'; } >> '" + calls_ + "'\n" + body + "\nexit " +
                                  std::to_string(status) + "\n");
  }

  // An lpstat that records its call and prints `output` byte for byte.
  void AddLpstat(const std::string& output, int status = 0) {
    Add("lpstat", status, "printf '%s' " + ShellQuote(output));
  }

  // The call log, one entry per run, in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::string text = testing_util::ReadFile(calls_);
    for (size_t start = 0; start < text.size();) {
      size_t nl = text.find('\n', start);
      out.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }

  static std::string ShellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

 private:
  testing_util::TempDir dir_;
  std::string calls_ = dir_ / "calls.log";
  ScopedEnv path_;
};

}  // namespace print_test
