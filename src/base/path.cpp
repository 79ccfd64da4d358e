/*
 * Reduces paths to a normal textual form by splitting them at slashes and resolving the elements
 * on a stack. Joining, making absolute and taking the folder all rely on Clean for this. Only
 * reading the working directory asks the system; symbolic links are not followed, so "link/.."
 * becomes "." wherever the link points.
 */
#include "base/path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace base::path {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t leading_dotdots = 0;  // ".." elements of a relative path that nothing can remove
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Elements above the kept ".." run can be removed, the run itself cannot: "../a/../../b"
      // drops "a", keeps the next ".." and gives "../../b".
      if (parts.size() > leading_dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++leading_dotdots;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  if (rooted) out = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

namespace {
std::string JoinAll(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    // No slash precedes the first kept element, so Join("", "a") stays relative instead of
    // becoming "/a".
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? std::string() : Clean(joined);
}
}  // namespace

std::string Join(std::string_view a, std::string_view b) { return JoinAll({a, b}); }
std::string Join(std::string_view a, std::string_view b, std::string_view c) {
  return JoinAll({a, b, c});
}
std::string Join(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
  return JoinAll({a, b, c, d});
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> Getwd() {
  std::vector<char> buf(PATH_MAX > 0 ? PATH_MAX : 4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE) return Error::FromErrno(errno, "getwd");
    // ERANGE means the path did not fit, so retry with twice the room.
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  auto wd = Getwd();
  if (!wd) return wd.error();
  return Join(*wd, path);
}

// The result points into the caller's text and must not outlive it; "a/b/" gives "".
std::string_view LastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/x" hands Clean "/", not "", which would become ".".
  return Clean(path.substr(0, slash + 1));
}

}  // namespace base::path
