// The PRINTERS payload from printers made of arbitrary strings and lists (as CUPS may report
// them: quotes, control characters, invalid UTF-8, very long lists, many printers): the text
// must be strict JSON within the payload budget, hold no raw control character, <, > or &, and
// keep the printers it lists whole and in order.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "protocol/frame.h"
#include "protocol/printers.h"

namespace {

bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const base::text::Rune r = base::text::DecodeRune(s);
    if (r.width == 0) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

std::vector<std::string> Keywords(FuzzedDataProvider& in) {
  std::vector<std::string> out(in.ConsumeIntegralInRange<size_t>(0, 3));
  for (std::string& s : out) s = in.ConsumeRandomLengthString(300);
  // Sometimes a long list: copies of what is there, or of one long keyword.
  if (in.ConsumeBool() && in.ConsumeBool()) {
    const std::string one = out.empty() ? std::string(256, '"') : out[0];
    out.resize(in.ConsumeIntegralInRange<size_t>(0, 150), one);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<print::PrinterDetails> printers(in.ConsumeIntegralInRange<size_t>(0, 4));
  for (print::PrinterDetails& p : printers) {
    p.id = in.ConsumeRandomLengthString(64);
    p.name = in.ConsumeRandomLengthString(300);
    p.system_name = in.ConsumeRandomLengthString(64);
    p.location = in.ConsumeRandomLengthString(300);
    p.model = in.ConsumeRandomLengthString(300);
    p.queue = in.ConsumeRandomLengthString(64);
    p.discovered = in.ConsumeBool();
    p.is_default = in.ConsumeBool();
    if (in.ConsumeBool()) {
      print::Capabilities c;
      if (in.ConsumeBool()) c.copies = in.ConsumeIntegral<int64_t>();
      c.sides = Keywords(in);
      c.print_color_mode = Keywords(in);
      c.media = Keywords(in);
      c.media_source = Keywords(in);
      c.orientation = Keywords(in);
      c.page_ranges = in.ConsumeBool();
      c.number_up.resize(in.ConsumeIntegralInRange<size_t>(0, 120), in.ConsumeIntegral<int64_t>());
      c.print_scaling = Keywords(in);
      p.capabilities = c;
    }
    if (in.ConsumeBool()) p.defaults.copies = in.ConsumeIntegral<int64_t>();
    p.defaults.sides = in.ConsumeRandomLengthString(300);
    p.defaults.media = in.ConsumeRandomLengthString(300);
    if (in.ConsumeBool()) p.defaults.number_up = in.ConsumeIntegral<int64_t>();
    p.error = in.ConsumeRandomLengthString(300);
  }
  // Sometimes more printers than a payload takes.
  if (!printers.empty() && in.ConsumeBool()) {
    printers.resize(in.ConsumeIntegralInRange<size_t>(490, 520), printers.back());
  }

  const std::string json = protocol::MarshalPrinters(printers);
  if (json.size() > protocol::kMaxPrintersPayload || json.size() >= protocol::kMaxPayload) abort();
  for (char c : json) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || c == '<' || c == '>' || c == '&') abort();
  }
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc["printers"].is_array()) abort();
  const auto& listed = doc["printers"];
  const bool cut = doc.contains("truncated");
  if (listed.size() > protocol::kMaxPrinters || listed.size() > printers.size()) abort();
  if (!cut && listed.size() != printers.size()) abort();
  for (size_t i = 0; i < listed.size(); ++i) {
    const auto& entry = listed[i];
    // The identifiers are never cut (valid UTF-8 reads back as it was).
    if (ValidUtf8(printers[i].id) && entry["id"] != printers[i].id) {
      abort();
    }
    if (entry.contains("capabilities") != printers[i].capabilities.has_value()) abort();
    if (entry.contains("capabilities")) {
      for (const auto& [key, value] : entry["capabilities"].items()) {
        if (value.is_array() && (value.empty() || value.size() > protocol::kMaxCapabilityValues)) {
          abort();
        }
      }
    }
  }
  return 0;
}
