#include "net/pem.h"

#include <cstdint>

namespace net::pem {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The position of `marker` at the start of a line of `s`, or npos.
size_t FindAtLineStart(std::string_view s, std::string_view marker) {
  for (size_t at = s.find(marker); at != std::string_view::npos; at = s.find(marker, at + 1)) {
    if (at == 0 || s[at - 1] == '\n') return at;
  }
  return std::string_view::npos;
}

// Splits off the first line (without its line feed).
std::string_view TakeLine(std::string_view& s) {
  size_t eol = s.find('\n');
  std::string_view line = s.substr(0, eol);
  s.remove_prefix(eol == std::string_view::npos ? s.size() : eol + 1);
  return line;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; blanks and line breaks are ignored, anything else is an error.
bool Base64Decode(std::string_view in, std::string& out) {
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (!IsSpace(c)) clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return false;
  out.clear();
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;  // data after padding
      v[k] = Base64Value(c);
      if (v[k] < 0) return false;
    }
    uint32_t word = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) |
                    uint32_t(v[3]);
    out.push_back(static_cast<char>(word >> 16));
    if (pad < 2) out.push_back(static_cast<char>((word >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(word & 0xff));
  }
  return true;
}

// Parses the text between the BEGIN and END lines: optional "Key: Value" headers ended by a
// blank line, then the base64 body.
bool ParseContent(std::string_view content, Block& block) {
  std::string_view rest = content;
  std::string_view probe = rest;
  std::string_view first = TakeLine(probe);
  if (first.find(':') != std::string_view::npos) {
    for (;;) {
      if (rest.empty()) return false;
      std::string_view line = TakeLine(rest);
      std::string_view trimmed = TrimSpace(line);
      if (trimmed.empty()) break;  // the blank line before the body
      size_t colon = trimmed.find(':');
      if (colon == std::string_view::npos) return false;
      block.headers.emplace_back(std::string(TrimSpace(trimmed.substr(0, colon))),
                                 std::string(TrimSpace(trimmed.substr(colon + 1))));
    }
  }
  return Base64Decode(rest, block.bytes);
}

}  // namespace

std::optional<Block> Next(std::string_view& rest) {
  for (;;) {
    size_t at = FindAtLineStart(rest, kBegin);
    if (at == std::string_view::npos) {
      rest = {};
      return std::nullopt;
    }
    std::string_view after = rest.substr(at + kBegin.size());
    rest = after;  // on any failure below, look for the next block after this BEGIN line
    std::string_view body = after;
    std::string_view type_line = TrimSpace(TakeLine(body));
    if (type_line.size() < kDashes.size() || !type_line.ends_with(kDashes)) continue;
    std::string type(type_line.substr(0, type_line.size() - kDashes.size()));

    std::string end_marker = "-----END " + type + std::string(kDashes);
    size_t end = FindAtLineStart(body, end_marker);
    if (end == std::string_view::npos) continue;

    Block block;
    block.type = std::move(type);
    if (!ParseContent(body.substr(0, end), block)) continue;
    rest = body.substr(end + end_marker.size());
    return block;
  }
}

std::vector<Block> DecodeAll(std::string_view data) {
  std::vector<Block> out;
  while (auto block = Next(data)) out.push_back(std::move(*block));
  return out;
}

bool IsPrivateKeyType(std::string_view type) {
  return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY");
}

}  // namespace net::pem
