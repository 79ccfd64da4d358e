// Unmarshal of a CERT_RESPONSE payload from arbitrary bytes, by the rules of TRANSFER_META:
// text that a strict JSON parser accepts never fails as "not JSON", and text that fails as not
// JSON leaves the record exactly as it was. A server_time read is then parsed as a time.
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "protocol/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  const protocol::CertResponsePayload before{"pem", "e", 60, ""};
  protocol::CertResponsePayload response = before;
  auto st = protocol::Unmarshal(bytes, response);
  if (st) {
    (void)protocol::ParseTime(response.ServerTime);  // the server's clock, when it gives one
    return 0;
  }
  const bool type_error = st.error().message().starts_with("json: cannot unmarshal ");
  if (!type_error && !(response == before)) abort();

  const bool bom = size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF;
  if (!type_error && !bom && nlohmann::json::accept(data, data + size)) abort();
  return 0;
}
