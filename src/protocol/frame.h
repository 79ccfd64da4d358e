// The frame: a 10-byte header (version, type, sequence number, payload length, big-endian)
// followed by at most 1 MiB of payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "base/stream.h"

namespace protocol {

inline constexpr uint32_t kMaxPayload = 1048576;
inline constexpr size_t kHeaderSize = 10;
inline constexpr uint8_t kVersion = 1;

// Message types.
inline constexpr uint8_t HELLO = 0x01;
inline constexpr uint8_t HELLO_ACK = 0x02;
inline constexpr uint8_t PING = 0x03;
inline constexpr uint8_t PONG = 0x04;
inline constexpr uint8_t TRANSFER_META = 0x10;
inline constexpr uint8_t TRANSFER_CHUNK = 0x11;
inline constexpr uint8_t TRANSFER_COMPLETE = 0x12;
inline constexpr uint8_t TRANSFER_ACK = 0x13;
inline constexpr uint8_t ERROR = 0xFF;

// The reports extension: sent only on a connection whose HELLO_ACK asked for it
// (protocol/reports.h).
inline constexpr uint8_t AGENT_INFO = 0x05;
inline constexpr uint8_t JOB_STATUS = 0x14;
inline constexpr uint8_t JOB_STATUS_ACK = 0x15;
inline constexpr uint8_t PRINTER_STATUS = 0x20;

// Certificate renewal: sent only on a connection whose HELLO_ACK offered it.
inline constexpr uint8_t CERT_REQUEST = 0x06;
inline constexpr uint8_t CERT_RESPONSE = 0x07;
inline constexpr uint8_t CERT_RENEW_NOW = 0x08;

// Printer details: sent only on a connection whose HELLO_ACK offered them.
inline constexpr uint8_t PRINTERS = 0x21;

struct Frame {
  uint8_t Version = 0;
  uint8_t MsgType = 0;
  uint32_t SeqNo = 0;
  uint32_t PayloadLen = 0;
  std::vector<std::byte> Payload;  // exactly PayloadLen bytes
};

// Reads one frame into `frame`, reusing the capacity of its payload buffer (the read loop
// keeps one Frame for the whole connection, so chunks cost no allocation).
base::Status ReadFrame(base::Reader& r, Frame& frame);
base::Result<Frame> ReadFrame(base::Reader& r);

// Writes the header in one write and a non-empty payload in a second.
base::Status WriteFrame(base::Writer& w, uint8_t msg_type, uint32_t seq_no,
                        std::span<const std::byte> payload = {});

}  // namespace protocol
