/*
 * Takes a client key from the machine itself: the short host name, or the hardware serial number
 * that ioreg prints. The configured word is first parsed into a source, which then picks the
 * reader. Both readers return an error rather than an empty key.
 */
#include "config/machine_key.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/process.h"

namespace config {
namespace {

constexpr auto kIoregLimit = std::chrono::seconds(10);
// Longer than any host name (POSIX allows 255 bytes; HOST_NAME_MAX is not defined on macOS).
constexpr size_t kHostNameSize = 256;

base::Result<std::string> Hostname() {
  // Zeroed, with the last byte kept from gethostname, so the name is terminated even if it was cut
  // off.
  char name[kHostNameSize + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    return base::Error::FromErrno(errno, "gethostname");
  }
  std::string host(name);
  // "mac7.local" gives "mac7"; without a dot, find returns npos and the whole name stays.
  host = host.substr(0, host.find('.'));
  if (host.empty()) return base::Error("the host name is empty");
  return host;
}

// The value of "IOPlatformSerialNumber" = "..." in ioreg's listing.
base::Result<std::string> HardwareSerial() {
  base::process::Outcome out =
      base::process::Run("ioreg", {"-rd1", "-c", "IOPlatformExpertDevice"},
                         base::process::Output::kCaptureStdout, kIoregLimit);
  if (!out.status) return out.status.error().Wrap("ioreg");
  constexpr std::string_view kKey = "\"IOPlatformSerialNumber\" = \"";
  const size_t at = out.output.find(kKey);
  if (at == std::string::npos) return base::Error("ioreg shows no IOPlatformSerialNumber");
  const size_t start = at + kKey.size();
  // The value runs to the next quote; a missing quote or an empty value is an error.
  const size_t end = out.output.find('"', start);
  if (end == std::string::npos || end == start) {
    return base::Error("ioreg shows an empty IOPlatformSerialNumber");
  }
  return out.output.substr(start, end - start);
}

}  // namespace

// The match is exact, including letter case; anything else, also an empty value, gives nullopt.
std::optional<KeySource> ParseKeySource(std::string_view from) {
  if (from == kFromHostname) return KeySource::kHostname;
  if (from == kFromSerial) return KeySource::kSerial;
  return std::nullopt;
}

base::Result<std::string> MachineClientKey(KeySource from) {
  return from == KeySource::kHostname ? Hostname() : HardwareSerial();
}

}  // namespace config
