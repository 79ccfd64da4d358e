// Byte streams: what the frame codec reads from and writes to.
#pragma once

#include <cstddef>
#include <span>

#include "base/result.h"

namespace base {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte into `buf` (non-empty) and returns how many. At the end of the
  // stream it fails with an error of kind kEndOfStream whose text is "EOF". Other failures keep
  // their kind (a passed deadline is kTimeout).
  virtual Result<size_t> Read(std::span<std::byte> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes every byte of `data`, or fails.
  virtual Status Write(std::span<const std::byte> data) = 0;
};

// Fills `buf` completely. A stream that ends before the first byte gives "EOF"
// (kEndOfStream); one that ends after some bytes gives "unexpected EOF" (kUnexpectedEnd).
Status ReadFull(Reader& r, std::span<std::byte> buf);

Error EofError();            // "EOF", kEndOfStream
Error UnexpectedEofError();  // "unexpected EOF", kUnexpectedEnd

}  // namespace base
