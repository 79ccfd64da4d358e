#include "protocol/frame.h"

#include <array>

#include <fmt/format.h>

namespace protocol {

namespace {

base::Error PayloadTooLarge(uint64_t len) {
  return base::Error(fmt::format("protocol: payload too large: {} > {}", len, kMaxPayload));
}

uint32_t LoadBigEndian32(const std::byte* p) {
  return (std::to_integer<uint32_t>(p[0]) << 24) | (std::to_integer<uint32_t>(p[1]) << 16) |
         (std::to_integer<uint32_t>(p[2]) << 8) | std::to_integer<uint32_t>(p[3]);
}

void StoreBigEndian32(std::byte* p, uint32_t v) {
  p[0] = std::byte(v >> 24);
  p[1] = std::byte(v >> 16);
  p[2] = std::byte(v >> 8);
  p[3] = std::byte(v);
}

}  // namespace

base::Status ReadFrame(base::Reader& r, Frame& frame) {
  std::array<std::byte, kHeaderSize> header;
  if (auto st = base::ReadFull(r, header); !st) return st.error();

  const uint32_t len = LoadBigEndian32(&header[6]);
  // Checked before anything else is read: the announced payload stays in the stream.
  if (len > kMaxPayload) return PayloadTooLarge(len);

  // resize() keeps the capacity, so a connection that reuses one Frame allocates its buffer
  // once; it only fills the bytes beyond the previous size.
  frame.Payload.resize(len);
  if (len > 0) {
    if (auto st = base::ReadFull(r, frame.Payload); !st) {
      frame.Payload.clear();
      return st.error();
    }
  }
  frame.Version = std::to_integer<uint8_t>(header[0]);
  frame.MsgType = std::to_integer<uint8_t>(header[1]);
  frame.SeqNo = LoadBigEndian32(&header[2]);
  frame.PayloadLen = len;
  return base::Ok();
}

base::Result<Frame> ReadFrame(base::Reader& r) {
  Frame frame;
  if (auto st = ReadFrame(r, frame); !st) return st.error();
  return frame;
}

base::Status WriteFrame(base::Writer& w, uint8_t msg_type, uint32_t seq_no,
                        std::span<const std::byte> payload) {
  if (payload.size() > kMaxPayload) return PayloadTooLarge(payload.size());

  std::array<std::byte, kHeaderSize> header;
  header[0] = std::byte{kVersion};
  header[1] = std::byte{msg_type};
  StoreBigEndian32(&header[2], seq_no);
  StoreBigEndian32(&header[6], static_cast<uint32_t>(payload.size()));
  if (auto st = w.Write(header); !st) return st;
  if (payload.empty()) return base::Ok();
  return w.Write(payload);
}

}  // namespace protocol
