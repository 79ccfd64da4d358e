// ParseDuration of arbitrary text: whatever parses formats back to text that parses to the
// same value.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = base::ParseDuration(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!d) {
    if (!d.error().message().starts_with("time: ")) abort();
    return 0;
  }
  const std::string text = base::FormatDuration(*d);
  auto again = base::ParseDuration(text);
  if (!again || *again != *d) abort();
  return 0;
}
