// A client key taken from the machine (server.client_key_from), so that one configuration file
// can serve a whole fleet.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace config {

// The values server.client_key_from takes.
inline constexpr std::string_view kFromHostname = "hostname";
inline constexpr std::string_view kFromSerial = "serial";

// "hostname": the machine's host name. "serial": the hardware serial number, as
// `ioreg -rd1 -c IOPlatformExpertDevice` reports it on macOS (IOPlatformSerialNumber); found
// on PATH, so it fails where there is no ioreg. Anything else is an error.
base::Result<std::string> MachineClientKey(std::string_view from);

}  // namespace config
