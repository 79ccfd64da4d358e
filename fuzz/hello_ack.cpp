// The extensions a HELLO_ACK asks for, from arbitrary bytes: never a crash, and whatever is
// asked for can be written back as AGENT_INFO.
#include <cstdint>
#include <cstdlib>

#include "protocol/reports.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  protocol::AgentInfoPayload info;
  info.Extensions = protocol::RequestedExtensions(bytes);
  const std::string json = protocol::Marshal(info);
  if (json.empty() || json.front() != '{' || json.back() != '}') abort();
  return 0;
}
