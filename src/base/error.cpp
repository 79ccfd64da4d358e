/*
 * Builds error values from errno codes and adds context to existing ones without losing their kind
 * or errno.
 */
#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace base {

std::string ErrnoText(int sys_errno) {
  std::string text = std::strerror(sys_errno);
  // Only an ordinary capital is lowered: "No such file" becomes "no such file", while text
  // starting with two capitals, as an acronym does, stays as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error Error::FromErrno(int sys_errno, std::string_view what) {
  ErrorKind kind = ErrorKind::kOther;
  if (sys_errno == ENOENT) kind = ErrorKind::kNotFound;
  if (sys_errno == ETIMEDOUT) kind = ErrorKind::kTimeout;
  std::string text = ErrnoText(sys_errno);
  if (!what.empty()) text = std::string(what) + ": " + text;
  return Error(std::move(text), kind, sys_errno);
}

Error Error::Wrap(std::string_view prefix) const {
  std::string text(prefix);
  text += ": ";
  text += message_;
  return Error(std::move(text), kind_, errno_);
}

}  // namespace base
