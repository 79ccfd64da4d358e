/*
 * Loops over short reads until a buffer is full, and builds the two end-of-stream errors.
 */
#include "base/stream.h"

namespace base {

Error EofError() { return Error("EOF", ErrorKind::kEndOfStream); }
Error UnexpectedEofError() { return Error("unexpected EOF", ErrorKind::kUnexpectedEnd); }

Status ReadFull(Reader& r, std::span<std::byte> buf) {
  size_t got = 0;
  // An empty `buf` succeeds without calling Read, which needs a non-empty span.
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) {
      if (n.error().Is(ErrorKind::kEndOfStream) && got > 0) return UnexpectedEofError();
      return n.error();
    }
    got += *n;
  }
  return Ok();
}

}  // namespace base
