/*
 * Turns bytes, code points and times into text for messages, without using the locale. DecodeRune
 * is the shared base for UTF-8 input: Quote, EscapeControls and CutAtRune call it on what remains
 * and step on by the width it returns, or by one byte when that is 0, so their loops advance on
 * invalid input too. AppendHex writes the digits of the escapes and of Hex. No state is kept
 * between calls.
 */
#include "base/text.h"

#include <time.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace base::text {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

struct Range {
  uint32_t lo;
  uint32_t hi;
};

// The binary search in IsPrintable needs these ranges ascending and without overlap; both ends are
// inclusive.
constexpr Range kPrintable[] = {
#include "base/unicode_graphic.inc"
};

bool IsPrintable(uint32_t r) {
  // First range whose upper end reaches r; r is printable when that range also starts at or
  // below it.
  const Range* it = std::lower_bound(std::begin(kPrintable), std::end(kPrintable), r,
                                     [](const Range& range, uint32_t v) { return range.hi < v; });
  return it != std::end(kPrintable) && it->lo <= r;
}

// Goes from the highest nibble down and keeps leading zeros: 0x1B with 2 digits is shifted by 4,
// then by 0, giving "1b". Bits above the requested digits are dropped.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

}  // namespace

Rune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  uint32_t r;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0, 0};
  }
  if (s.size() < n) return {0, 0};
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < lo || b > hi) return {0, 0};
    // The narrowed range holds for the second byte only; later ones may be any continuation byte.
    lo = 0x80;
    hi = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC starts with r = 0x2, then gives 0x82, then
    // 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  return {r, n};
}

std::string_view CutAtRune(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = 0;
  while (end < s.size()) {
    const Rune r = DecodeRune(s.substr(end));
    const size_t width = r.width == 0 ? 1 : r.width;
    // Stops before a sequence that would cross the limit: for "a€" (4 bytes) and a limit of 3,
    // `end` is 1 and 1 + 3 is too much, so "a" is returned.
    if (end + width > max_bytes) break;
    end += width;
  }
  return s.substr(0, end);
}

void AppendRune(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    // The lead byte takes the bits above the low six: U+00E9 becomes C3 A9.
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const Rune d = DecodeRune(s);
    if (d.width == 0) {  // one byte of invalid UTF-8
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    const uint32_t r = d.code;
    // Tested before IsPrintable, whose branch would copy either character without its backslash.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintable(r)) {
      out.append(s.substr(0, d.width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(d.width);
  }
  out += '"';
  return out;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Rune d = DecodeRune(s);
    // A tab neither ends nor starts a line, so it is left as it is.
    const bool control =
        d.width != 0 && d.code != '\t' && (d.code < 0x20 || (d.code >= 0x7F && d.code <= 0x9F));
    if (!control) {
      const size_t n = d.width == 0 ? 1 : d.width;
      out.append(s.substr(0, n));
      s.remove_prefix(n);
      continue;
    }
    switch (d.code) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (d.code < 0x80) {
          out += "\\x";
          AppendHex(out, d.code, 2);
        } else {
          out += "\\u";
          AppendHex(out, d.code, 4);
        }
    }
    s.remove_prefix(d.width);
  }
  return out;
}

std::string Hex(std::span<const std::byte> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::byte b : bytes) AppendHex(out, std::to_integer<uint8_t>(b), 2);
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // Equal lengths let the loop index both views with one counter.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string UtcTime(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  // The _r form fills the local struct instead of a static buffer that other threads could
  // overwrite.
  gmtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026-12.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace base::text
