// A client key taken from the machine (server.client_key_from), so that one configuration file
// can serve a whole fleet.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace config {

// The values server.client_key_from takes.
inline constexpr std::string_view kFromHostname = "hostname";
inline constexpr std::string_view kFromSerial = "serial";

enum class KeySource { kHostname, kSerial };

// The source a value of server.client_key_from names; nullopt for anything else.
std::optional<KeySource> ParseKeySource(std::string_view from);

// kHostname: the machine's host name as the system gives it (gethostname), up to its first
// dot: "Annas-MacBook-Pro.local" gives "Annas-MacBook-Pro". kSerial: the hardware serial
// number, as `ioreg -rd1 -c IOPlatformExpertDevice` reports it on macOS
// (IOPlatformSerialNumber); found on PATH, so it fails where there is no ioreg.
base::Result<std::string> MachineClientKey(KeySource from);

}  // namespace config
