// Unmarshal of a TRANSFER_META payload from arbitrary bytes. Text that a strict JSON parser
// accepts must never fail as "not JSON"; and text that fails as not JSON must leave the record
// exactly as it was.
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "protocol/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  const protocol::TransferMetaPayload before{"u", "f.pdf", "m", 1, true, "p", 2};
  protocol::TransferMetaPayload meta = before;
  auto st = protocol::Unmarshal(bytes, meta);
  if (st) return 0;
  const bool type_error = st.error().message().starts_with("json: cannot unmarshal ");
  if (!type_error && !(meta == before)) abort();

  const bool bom = size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF;
  if (!type_error && !bom && nlohmann::json::accept(data, data + size)) abort();
  return 0;
}
