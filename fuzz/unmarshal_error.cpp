// Unmarshal of an ERROR payload from arbitrary bytes: a failure that is not a type error leaves
// the reason untouched.
#include <cstdint>
#include <cstdlib>

#include "protocol/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  protocol::ErrorPayload payload{"unchanged"};
  auto st = protocol::Unmarshal(bytes, payload);
  if (!st && !st.error().message().starts_with("json: cannot unmarshal ") &&
      payload.Error != "unchanged") {
    abort();
  }
  return 0;
}
