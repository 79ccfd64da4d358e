// %q quoting of arbitrary bytes: the result is valid UTF-8 in double quotes, with no control
// character left raw and every inner quote escaped. Escaping the controls of a log value: none
// but the tab is left raw, and text without any comes out unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/text.h"

// A control character that a log value must not carry raw (a tab cannot split or forge a line).
static bool IsLogControl(uint32_t c) { return c != '\t' && (c < 0x20 || (c >= 0x7F && c < 0xA0)); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string q = base::text::Quote(std::string_view(reinterpret_cast<const char*>(data), size));
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') abort();
  std::string_view inner(q);
  inner = inner.substr(1, inner.size() - 2);
  bool escaped = false;
  while (!inner.empty()) {
    const base::text::Rune r = base::text::DecodeRune(inner);
    if (r.width == 0) abort();  // invalid UTF-8 left in the output
    if (r.code < 0x20 || r.code == 0x7F || (r.code >= 0x80 && r.code < 0xA0)) abort();
    if (r.code == '"' && !escaped) abort();
    escaped = !escaped && r.code == '\\';
    inner.remove_prefix(r.width);
  }
  if (escaped) abort();  // a lone trailing backslash

  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string e = base::text::EscapeControls(in);
  bool had_control = false;
  for (std::string_view rest = in; !rest.empty();) {
    const base::text::Rune r = base::text::DecodeRune(rest);
    if (r.width != 0 && IsLogControl(r.code)) had_control = true;
    rest.remove_prefix(r.width == 0 ? 1 : r.width);
  }
  for (std::string_view rest = e; !rest.empty();) {
    const base::text::Rune r = base::text::DecodeRune(rest);
    if (r.width != 0 && IsLogControl(r.code)) abort();
    rest.remove_prefix(r.width == 0 ? 1 : r.width);
  }
  if (!had_control && e != in) abort();
  return 0;
}
