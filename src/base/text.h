// Text helpers for messages: %q quoting, hex, ASCII case.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base::text {

// The text in double quotes, as a message's %q shows it: a backslash before " and \, printable
// characters (Unicode letters, marks, numbers, punctuation, symbols and the ASCII space) as
// they are, \a \b \f \n \r \t \v for those controls, \xNN for the other ASCII controls and
// for each byte of invalid UTF-8, and \uNNNN or \UNNNNNNNN for any other character.
std::string Quote(std::string_view s);

// `s` as it is, except that control characters are escaped as Quote writes them (\n, \r,
// \x1b, \u0085, ...), so that a value from outside cannot break or forge a log line. Printable
// text, non-ASCII included, the tab (which cannot split a line) and bytes of invalid UTF-8 stay
// as they are; no quotes are added.
std::string EscapeControls(std::string_view s);

// One UTF-8 sequence decoded from the start of a non-empty `s`: the code point and its length in
// bytes. Width 0 means the first byte does not begin a valid sequence (a stray or unknown byte,
// a missing continuation, an overlong form, a surrogate, or a value above U+10FFFF); callers
// then treat that one byte on its own.
struct Rune {
  uint32_t code;
  size_t width;
};
Rune DecodeRune(std::string_view s);
// Appends the UTF-8 encoding of `code`, a Unicode scalar value.
void AppendRune(std::string& out, uint32_t code);
// The longest start of `s` of at most `max_bytes` that does not end inside a UTF-8 sequence (a
// byte of invalid UTF-8 counts as one character).
std::string_view CutAtRune(std::string_view s, size_t max_bytes);

// Two lower-case hex digits per byte, no separators.
std::string Hex(std::span<const std::byte> bytes);

// ASCII A-Z lowered; every other byte unchanged.
std::string AsciiLower(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);

// RFC 3339 UTC to the second: "2026-12-16T09:40:51Z".
std::string UtcTime(std::chrono::system_clock::time_point t);

}  // namespace base::text
