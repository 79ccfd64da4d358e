// Captures what the process-wide logger writes while it lives.
#pragma once

#include <string>
#include <vector>

namespace testing_util {

class LogCapture {
 public:
  LogCapture();   // sends the log to a temp file
  ~LogCapture();  // back to standard error
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages logged so far, one per line, without the date and time in front.
  std::vector<std::string> Messages() const;
  // How many messages equal `message` exactly.
  size_t Count(const std::string& message) const;

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace testing_util
