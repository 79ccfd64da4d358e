// Errors as values: a message, a kind callers can test, and the errno it came from.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace base {

enum class ErrorKind {
  kOther,
  kEndOfStream,    // the stream ended cleanly ("EOF")
  kUnexpectedEnd,  // the stream ended inside a record ("unexpected EOF")
  kTimeout,        // a deadline passed
  kNotFound,       // the file or program does not exist
  kCanceled,       // the run's cancellation token was set
  // The peer refused our credentials: a TLS alert that names our certificate, or a server's
  // ERROR in answer to HELLO.
  kRefused,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther, int sys_errno = 0)
      : message_(std::move(message)), kind_(kind), errno_(sys_errno) {}

  // An error from a failed system call: "<what>: <strerror>" (or just the strerror text when
  // `what` is empty), with the kind derived from errno (ENOENT is kNotFound, ETIMEDOUT kTimeout).
  static Error FromErrno(int sys_errno, std::string_view what = {});

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  int sys_errno() const { return errno_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }

  // "prefix: message", keeping this error's kind and errno (wrapping, like %w).
  Error Wrap(std::string_view prefix) const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  int errno_ = 0;
};

// strerror text with its first letter in lower case ("no such file or directory").
std::string ErrnoText(int sys_errno);

}  // namespace base
