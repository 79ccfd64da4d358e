// The PRINTERS payload of the printer_details extension: every printer with what it can do and
// its defaults, in IPP's attribute names and keywords. Written with the same escaping as HELLO
// (protocol/messages.h).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "print/capabilities.h"

namespace protocol {

// What one payload holds at most. Past these, the list or the printers are cut, and the object
// that lost something says "truncated": true.
inline constexpr size_t kMaxPrinters = 500;
inline constexpr size_t kMaxCapabilityValues = 100;  // values of one capability
// A keyword longer than IPP allows is left out (a cut keyword would name another value); the
// name, location, model and error texts are cut, where a character ends, at this length.
inline constexpr size_t kMaxPrinterTextBytes = 255;
// The whole payload. Escaping can turn one byte into six (< is \u003c), so the limits above
// alone would let 500 printers with full lists reach hundreds of MiB; a printer whose entry would
// take the payload past this is cut, with every printer after it. The payload is therefore at
// most half the frame limit (kMaxPayload, 1 MiB).
inline constexpr size_t kMaxPrintersPayload = 512 * 1024;

// {"printers":[...]} in compact JSON, with "truncated":true after the list when printers were
// cut. Each entry's members, in this order: id, name, system_name, location, model, queue,
// source ("config" or "cups"), default, then capabilities (absent when none), defaults (with
// capabilities: those of its members that have a default, one value each), error (only when
// not empty) and truncated (only when something of the entry was cut). Inside capabilities,
// each only when present: copies, sides, print-color-mode, media, media-source,
// orientation-requested, page-ranges (true), number-up, print-scaling.
std::string MarshalPrinters(const std::vector<print::PrinterDetails>& printers);

}  // namespace protocol
