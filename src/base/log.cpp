#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace base::log {
namespace {

std::atomic<bool> g_debug{false};
std::atomic<int> g_fd{STDERR_FILENO};
std::mutex g_mu;

std::string_view BaseName(const char* file) {
  std::string_view path(file ? file : "???");
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void SetDebug(bool on) { g_debug.store(on); }
bool Debug() { return g_debug.load(); }
void SetOutputFd(int fd) { g_fd.store(fd); }

std::string FormatLine(long epoch_seconds, std::string_view message, const char* file, int line,
                       bool debug) {
  time_t t = static_cast<time_t>(epoch_seconds);
  struct tm tm {};
  localtime_r(&t, &tm);  // follows TZ
  std::string out = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (debug) out += fmt::format("{}:{}: ", BaseName(file), line);
  out += message;
  if (message.empty() || message.back() != '\n') out += '\n';
  return out;
}

void Print(std::string_view message, const char* file, int line) {
  std::string text = FormatLine(static_cast<long>(::time(nullptr)), message, file, line, Debug());
  std::lock_guard<std::mutex> lock(g_mu);
  WriteAll(g_fd.load(), text);
}

void Fatal(std::string_view message, const char* file, int line) {
  Print(message, file, line);
  ::_exit(1);
}

}  // namespace base::log
