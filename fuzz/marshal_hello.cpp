// Marshal of a HELLO from arbitrary strings: the text must be strict JSON that reads back as
// the same strings, with each byte of invalid UTF-8 read back as U+FFFD, and must hold no raw
// control character, <, > or &.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "protocol/messages.h"

namespace {

std::string WithReplacements(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const base::text::Rune r = base::text::DecodeRune(s);
    if (r.width == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, r.width));
      s.remove_prefix(r.width);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  protocol::HelloPayload hello;
  hello.ClientKey = in.ConsumeRandomLengthString(64);
  hello.Version = "1.0";
  const size_t printers = in.ConsumeIntegralInRange<size_t>(0, 3);
  for (size_t i = 0; i < printers; ++i) {
    protocol::PrinterInfo p;
    p.ID = in.ConsumeRandomLengthString(32);
    p.Name = in.ConsumeRandomLengthString(32);
    p.SystemName = in.ConsumeRandomLengthString(32);
    hello.Printers.push_back(p);
  }

  const std::string json = protocol::Marshal(hello);
  for (char c : json) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || c == '<' || c == '>' || c == '&') abort();
  }
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || doc.size() != 3) abort();
  if (doc["client_key"] != WithReplacements(hello.ClientKey)) abort();
  if (doc["version"] != "1.0" || doc["printers"].size() != printers) abort();
  for (size_t i = 0; i < printers; ++i) {
    const auto& p = doc["printers"][i];
    if (p["id"] != WithReplacements(hello.Printers[i].ID) ||
        p["name"] != WithReplacements(hello.Printers[i].Name) ||
        p["system_name"] != WithReplacements(hello.Printers[i].SystemName)) {
      abort();
    }
  }
  return 0;
}
