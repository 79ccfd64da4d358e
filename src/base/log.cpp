#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/files.h"

namespace base::log {
namespace {

std::atomic<bool> g_debug{false};
std::atomic<bool> g_syslog{false};
std::atomic<int> g_fd{STDERR_FILENO};
std::mutex g_mu;

using Clock = std::chrono::steady_clock;
constexpr auto kRotationCheckInterval = std::chrono::seconds(1);

// The log file, touched only under g_mu. `dev`/`ino` identify the file that `fd` holds, so that a
// new file at the path (the old one renamed away) can be told from the one we write to.
struct LogFile {
  std::string path;
  base::Fd fd;
  dev_t dev = 0;
  ino_t ino = 0;
  Clock::time_point last_check;
};
LogFile g_file;

base::Result<LogFile> OpenAppend(const std::string& path) {
  LogFile f;
  f.path = path;
  f.fd = base::Fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
  if (!f.fd.valid()) return base::Error::FromErrno(errno, "open " + path);
  struct stat st {};
  if (::fstat(f.fd.get(), &st) == 0) {
    f.dev = st.st_dev;
    f.ino = st.st_ino;
  }
  f.last_check = Clock::now();
  return f;
}

// Reopens the path when the file there is no longer ours (renamed away, or removed). Cheap
// enough to call per line: it looks at the file system at most once a second. When reopening
// fails the old file is kept and the next check tries again.
void FollowRotation() {
  const Clock::time_point now = Clock::now();
  if (now - g_file.last_check < kRotationCheckInterval) return;
  g_file.last_check = now;
  struct stat st {};
  if (::stat(g_file.path.c_str(), &st) == 0) {
    if (st.st_dev == g_file.dev && st.st_ino == g_file.ino) return;
  } else if (errno != ENOENT) {
    return;
  }
  if (auto reopened = OpenAppend(g_file.path)) g_file = std::move(*reopened);
}

std::string_view BaseName(const char* file) {
  std::string_view path(file ? file : "???");
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The message alone: the system log adds its own time, and the program's name and pid.
void ToSystemLog(int priority, std::string_view message) {
  static std::once_flag opened;
  std::call_once(opened, [] { ::openlog("print-agent", LOG_PID, LOG_USER); });
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  ::syslog(priority, "%.*s", static_cast<int>(message.size()), message.data());
}

void Write(std::string_view message, const char* file, int line, bool fatal) {
  std::string text = FormatLine(static_cast<long>(::time(nullptr)), message, file, line, Debug());
  std::lock_guard<std::mutex> lock(g_mu);
  (void)files::WriteAll(g_fd.load(), text);
  if (g_file.fd.valid()) {
    FollowRotation();
    (void)files::WriteAll(g_file.fd.get(), text);
  }
  if (fatal || g_syslog.load()) ToSystemLog(fatal ? LOG_ERR : LOG_NOTICE, message);
}

}  // namespace

void SetDebug(bool on) { g_debug.store(on); }
void SetSystemLog(bool on) {
  g_syslog.store(on);
}
bool Debug() { return g_debug.load(); }
void SetOutputFd(int fd) { g_fd.store(fd); }

base::Status OpenLogFile(const std::string& path) {
  auto f = OpenAppend(path);
  std::lock_guard<std::mutex> lock(g_mu);
  if (!f) {
    g_file = LogFile{};
    return f.error();
  }
  g_file = std::move(*f);
  return base::Ok();
}

void CloseLogFile() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_file = LogFile{};
}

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
  Write(message, file, line, false);
}

void Fatal(std::string_view message, const char* file, int line) {
  Write(message, file, line, true);
  ::_exit(1);
}

}  // namespace base::log
