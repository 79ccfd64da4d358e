// PEM blocks, read one at a time so that one damaged block does not hide the ones after it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net::pem {

struct Block {
  std::string type;                                          // "CERTIFICATE", "EC PRIVATE KEY"...
  std::vector<std::pair<std::string, std::string>> headers;  // "Proc-Type: 4,ENCRYPTED" and such
  std::string bytes;                                         // the decoded body (DER)
};

// Finds the next well-formed block in `rest` and advances `rest` past it. Text between blocks
// is skipped, and so is a block whose end line is missing or whose body is not base64. Returns
// nullopt when no further block is found.
std::optional<Block> Next(std::string_view& rest);

// Every well-formed block, in order.
std::vector<Block> DecodeAll(std::string_view data);

// True for "PRIVATE KEY" and for an algorithm's key type such as "RSA PRIVATE KEY".
bool IsPrivateKeyType(std::string_view type);

}  // namespace net::pem
