// Reading PEM blocks out of arbitrary text, as the certificate, key and CA files are read: each
// step moves forward, and every block found reads back the same once written out again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/pem.h"

namespace {

std::string Base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t line = 0;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t word = uint32_t(uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) word |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) word |= uint32_t(uint8_t(bytes[i + 2]));
    out += kAlphabet[(word >> 18) & 63];
    out += kAlphabet[(word >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(word >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[word & 63] : '=';
    if (++line % 16 == 0) out += '\n';
  }
  return out + "\n";
}

// The block as a file would hold it. Header lines start with a blank, which the reader trims:
// a header that happens to start like an END line must not end the block early.
std::string Encode(const net::pem::Block& b) {
  std::string out = "-----BEGIN " + b.type + "-----\n";
  for (const auto& [key, value] : b.headers) out += " " + key + ": " + value + "\n";
  if (!b.headers.empty()) out += "\n";
  out += Base64(b.bytes);
  return out + "-----END " + b.type + "-----\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view rest = text;
  size_t found = 0;
  for (size_t before = rest.size(); auto block = net::pem::Next(rest); before = rest.size()) {
    // What is left is a strictly shorter tail of the text.
    if (rest.size() >= before || rest.data() + rest.size() != text.data() + text.size()) abort();
    ++found;
    const std::string again = Encode(*block);
    const auto back = net::pem::DecodeAll(again);
    if (back.size() != 1) abort();
    if (back[0].type != block->type || back[0].headers != block->headers ||
        back[0].bytes != block->bytes) {
      abort();
    }
  }
  if (!rest.empty()) abort();  // the end of the text is reached once no block is left
  if (net::pem::DecodeAll(text).size() != found) abort();
  return 0;
}
