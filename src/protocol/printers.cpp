/*
 * Builds the PRINTERS payload by appending JSON text to strings. MarshalPrinters takes the
 * printers in order, has MarshalEntry write each one as a separate object, and appends that object
 * only if the whole payload stays within its limit. Inside an entry, the Entry helpers share one
 * buffer and one flag that records any loss. Cuts therefore show at two levels: in the entry that
 * lost something, and after the list when printers were left out.
 */
#include "protocol/printers.h"

#include <string_view>

#include "base/text.h"
#include "protocol/frame.h"
#include "protocol/messages.h"

namespace protocol {

static_assert(kMaxPrintersPayload <= kMaxPayload / 2);

namespace {

// One entry being written: its text, and whether anything of it was cut.
struct Entry {
  std::string out;
  bool truncated = false;

  void Key(std::string_view key) {
    // A buffer ending in '{' has just opened an object, so its first key takes no comma. This
    // covers nested objects too, but the buffer must never be empty here.
    if (out.back() != '{') out += ',';
    AppendJsonString(out, key);
    out += ':';
  }
  void Text(std::string_view key, std::string_view value) {
    Key(key);
    AppendJsonString(out, value);
  }
  // Display text, cut at kMaxPrinterTextBytes.
  void Shortened(std::string_view key, std::string_view value) {
    // The limit counts bytes before escaping, so 255 '<' characters pass uncut and take 1530 bytes
    // in the output.
    const std::string_view cut = base::text::CutAtRune(value, kMaxPrinterTextBytes);
    if (cut.size() < value.size()) truncated = true;
    Text(key, cut);
  }
  void Bool(std::string_view key, bool value) {
    Key(key);
    out += value ? "true" : "false";
  }
  void Integer(std::string_view key, int64_t value) {
    Key(key);
    out += std::to_string(value);
  }
  // A keyword within IPP's length, or nothing.
  bool Fits(std::string_view keyword) {
    if (keyword.size() <= kMaxPrinterTextBytes) return true;
    truncated = true;
    return false;
  }
  // A list of keywords (absent when none is written), at most kMaxCapabilityValues of them.
  void Keywords(std::string_view key, const std::vector<std::string>& values) {
    size_t written = 0;
    for (const std::string& v : values) {
      // Overlong keywords are skipped before the count is checked, so they use up no place.
      // Exactly 100 fitting values leave the flag alone; a 101st sets it.
      if (!Fits(v)) continue;
      if (written == kMaxCapabilityValues) {
        truncated = true;
        break;
      }
      // The key waits for the first value that fits, so a list with none leaves no member behind.
      if (written++ == 0) {
        Key(key);
        out += '[';
      } else {
        out += ',';
      }
      AppendJsonString(out, v);
    }
    if (written > 0) out += ']';
  }
  void Integers(std::string_view key, const std::vector<int64_t>& values) {
    if (values.empty()) return;
    Key(key);
    out += '[';
    for (size_t i = 0; i < values.size(); ++i) {
      if (i == kMaxCapabilityValues) {
        truncated = true;
        break;
      }
      if (i > 0) out += ',';
      out += std::to_string(values[i]);
    }
    out += ']';
  }
  // A default, when its capability is present and it has a value.
  void Default(std::string_view key, bool present, std::string_view value) {
    // Fits comes last because it sets the flag: an overlong default whose capability is absent
    // must not mark the entry as truncated.
    if (present && !value.empty() && Fits(value)) Text(key, value);
  }
};

std::string MarshalEntry(const print::PrinterDetails& p) {
  Entry e;
  e.out = "{";
  e.Text("id", p.id);
  e.Shortened("name", p.name);
  e.Text("system_name", p.system_name);
  e.Shortened("location", p.location);
  e.Shortened("model", p.model);
  e.Text("queue", p.queue);
  e.Text("source", p.discovered ? "cups" : "config");
  e.Bool("default", p.is_default);
  // Without capabilities, both members are left out; with an empty set, both appear as {}.
  if (p.capabilities) {
    const print::Capabilities& c = *p.capabilities;
    e.Key("capabilities");
    e.out += '{';
    if (c.copies) e.Integer(print::kCopies, *c.copies);
    e.Keywords(print::kSides, c.sides);
    e.Keywords(print::kPrintColorMode, c.print_color_mode);
    e.Keywords(print::kMedia, c.media);
    e.Keywords(print::kMediaSource, c.media_source);
    e.Keywords(print::kOrientationRequested, c.orientation);
    if (c.page_ranges) e.Bool(print::kPageRanges, true);
    e.Integers(print::kNumberUp, c.number_up);
    e.Keywords(print::kPrintScaling, c.print_scaling);
    e.out += '}';

    const print::CapabilityDefaults& d = p.defaults;
    e.Key("defaults");
    e.out += '{';
    if (c.copies && d.copies) e.Integer(print::kCopies, *d.copies);
    e.Default(print::kSides, !c.sides.empty(), d.sides);
    e.Default(print::kPrintColorMode, !c.print_color_mode.empty(), d.print_color_mode);
    e.Default(print::kMedia, !c.media.empty(), d.media);
    e.Default(print::kMediaSource, !c.media_source.empty(), d.media_source);
    e.Default(print::kOrientationRequested, !c.orientation.empty(), d.orientation);
    if (!c.number_up.empty() && d.number_up) e.Integer(print::kNumberUp, *d.number_up);
    e.Default(print::kPrintScaling, !c.print_scaling.empty(), d.print_scaling);
    e.out += '}';
  }
  if (!p.error.empty()) e.Shortened("error", p.error);
  // Must follow every other member, since any of them, even the error text, can set the flag.
  if (e.truncated) e.Bool("truncated", true);
  e.out += '}';
  return std::move(e.out);
}

}  // namespace

std::string MarshalPrinters(const std::vector<print::PrinterDetails>& printers) {
  constexpr std::string_view kCutEnd = "],\"truncated\":true}";
  std::string out = "{\"printers\":[";
  bool truncated = false;
  for (size_t i = 0; i < printers.size(); ++i) {
    if (i == kMaxPrinters) {
      truncated = true;
      break;
    }
    const std::string entry = MarshalEntry(printers[i]);
    // Reserves one byte for the comma and 19 for kCutEnd, so the closing text fits however the
    // loop ends: the text so far and the new entry may total 524268 of 524288 bytes. The first
    // entry that does not fit ends the list, even if a later one is smaller.
    if (out.size() + 1 + entry.size() + kCutEnd.size() > kMaxPrintersPayload) {
      truncated = true;
      break;
    }
    if (i > 0) out += ',';
    out += entry;
  }
  out += truncated ? kCutEnd : "]}";
  return out;
}

}  // namespace protocol
