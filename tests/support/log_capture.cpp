/*
 * Points the process-wide logger at a fresh temp file while a LogCapture lives, and reads that
 * file anew for each query. The destructor sends the log to standard error, whatever it went to
 * before the capture.
 */
#include "support/log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "base/log.h"
#include "support/test_util.h"

namespace testing_util {

LogCapture::LogCapture() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/pa-log-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  fd_ = ::mkstemp(buf.data());
  if (fd_ < 0) throw std::runtime_error("mkstemp failed");
  ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
  path_ = buf.data();
  base::log::SetOutputFd(fd_);
}

LogCapture::~LogCapture() {
  // The logger must let go of the descriptor before it is closed, or a later message would go to a
  // closed or reused number.
  base::log::SetOutputFd(STDERR_FILENO);
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::vector<std::string> LogCapture::Messages() const {
  std::string text = ReadFile(path_);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    // "2026/12/16 02:55:50 " comes first.
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
    // For a last line without a newline nl is text.size(), so this ends the loop.
    start = nl + 1;
  }
  return out;
}

size_t LogCapture::Count(const std::string& message) const {
  auto m = Messages();
  return static_cast<size_t>(std::count(m.begin(), m.end(), message));
}

}  // namespace testing_util
