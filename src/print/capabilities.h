// What a printer can do for a job, and the options a server asks for, in IPP's own attribute
// names and keywords, so that a server author who knows IPP needs no new vocabulary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace print {

// The job attributes a server may ask for, by their IPP names.
inline constexpr std::string_view kCopies = "copies";
inline constexpr std::string_view kSides = "sides";
inline constexpr std::string_view kPrintColorMode = "print-color-mode";
inline constexpr std::string_view kMedia = "media";
inline constexpr std::string_view kMediaSource = "media-source";
inline constexpr std::string_view kOrientationRequested = "orientation-requested";
inline constexpr std::string_view kPageRanges = "page-ranges";
inline constexpr std::string_view kNumberUp = "number-up";
inline constexpr std::string_view kPrintScaling = "print-scaling";
// Asks that a job with an option the printer cannot honour is not printed at all.
inline constexpr std::string_view kFidelity = "ipp-attribute-fidelity";

// What CUPS reports for a queue and also applies to a job. A member is present (a value, a
// non-empty list, true) only when both hold.
struct Capabilities {
  std::optional<int64_t> copies;               // the largest number of copies
  std::vector<std::string> sides;              // "one-sided", "two-sided-long-edge", ...
  std::vector<std::string> print_color_mode;   // "monochrome", "color", ...
  std::vector<std::string> media;              // PWG self-describing names: "iso_a4_210x297mm"
  std::vector<std::string> media_source;       // trays: "auto", "tray-1", ...
  std::vector<std::string> orientation;        // keyword names: "portrait", "landscape", ...
  bool page_ranges = false;                    // whether page-ranges is honoured
  std::vector<int64_t> number_up;              // 1, 2, 4, ...
  std::vector<std::string> print_scaling;      // "auto", "fit", "fill", "none", ...
  bool operator==(const Capabilities&) const = default;
};

// The queue's default for each member present in its Capabilities; empty (or none) where CUPS
// reports no value.
struct CapabilityDefaults {
  std::optional<int64_t> copies;
  std::string sides;
  std::string print_color_mode;
  std::string media;
  std::string media_source;
  std::string orientation;
  std::optional<int64_t> number_up;
  std::string print_scaling;
  bool operator==(const CapabilityDefaults&) const = default;
};

// One printer as the server is told of it (the PRINTERS frame): a configured one, or a CUPS
// queue found by discovery.
struct PrinterDetails {
  std::string id;
  std::string name;
  std::string system_name;
  std::string location;  // printer-location
  std::string model;     // printer-make-and-model
  std::string queue;     // the CUPS queue it resolves to; "" when there is none
  bool discovered = false;  // found in CUPS ("cups"), not configured ("config")
  bool is_default = false;
  // None when the queue does not exist (or is not known yet).
  std::optional<Capabilities> capabilities;
  CapabilityDefaults defaults;
  std::string error;  // why the queue could not be read; its last capabilities are kept
  bool operator==(const PrinterDetails&) const = default;
};

// orientation-requested's enum values (RFC 8011) and their keyword names.
inline constexpr struct {
  int value;
  std::string_view name;
} kOrientations[] = {
    {3, "portrait"},
    {4, "landscape"},
    {5, "reverse-landscape"},
    {6, "reverse-portrait"},
};

}  // namespace print
