// ReadFrame over arbitrary bytes, handed out in reads of varying size. Every frame that is read
// must hold exactly its announced payload, within the limit, and write back as the same bytes
// (apart from the version, which the writer always sets to 1). Every failure must be one of the
// kinds the read loop tells apart.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/frame.h"

namespace {

class ChunkReader : public base::Reader {
 public:
  ChunkReader(const uint8_t* data, size_t size, size_t step)
      : data_(data), size_(size), step_(step) {}
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    if (buf.empty()) abort();  // the contract: never asked for nothing
    if (pos_ == size_) return base::EofError();
    size_t n = std::min({buf.size(), step_, size_ - pos_});
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }
  size_t pos() const { return pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t step_;
  size_t pos_ = 0;
};

class CollectingWriter : public base::Writer {
 public:
  base::Status Write(std::span<const std::byte> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return base::Ok();
  }
  std::vector<std::byte> bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = data[0] % 16 + 1;
  ChunkReader r(data + 1, size - 1, step);
  const uint8_t* stream = data + 1;

  protocol::Frame frame;  // reused, as the read loop does
  for (;;) {
    const size_t start = r.pos();
    auto st = protocol::ReadFrame(r, frame);
    if (!st) {
      const base::Error& e = st.error();
      const bool known = (e.Is(base::ErrorKind::kEndOfStream) && e.message() == "EOF") ||
                         (e.Is(base::ErrorKind::kUnexpectedEnd) && e.message() == "unexpected EOF") ||
                         e.message().starts_with("protocol: payload too large: ");
      if (!known) abort();
      if (e.message().starts_with("protocol:") && r.pos() != start + protocol::kHeaderSize) abort();
      return 0;
    }
    if (frame.Payload.size() != frame.PayloadLen || frame.PayloadLen > protocol::kMaxPayload) abort();
    if (r.pos() - start != protocol::kHeaderSize + frame.PayloadLen) abort();

    CollectingWriter w;
    if (!protocol::WriteFrame(w, frame.MsgType, frame.SeqNo, frame.Payload)) abort();
    if (w.bytes.size() != r.pos() - start) abort();
    if (std::to_integer<uint8_t>(w.bytes[0]) != 1 || frame.Version != stream[start]) abort();
    if (std::memcmp(w.bytes.data() + 1, stream + start + 1, w.bytes.size() - 1) != 0) abort();
  }
}
