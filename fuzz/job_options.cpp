// A job's options from arbitrary bytes, checked against a printer that offers everything (and
// also lists values CUPS would split into more options): whatever the text, the only -o
// arguments are the known names with values made of keyword characters, and the lists of what
// was dropped stay bounded.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "print/job_options.h"

namespace {

bool KeywordCharacters(std::string_view s, bool commas) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || (commas && c == ',');
    if (!ok) return false;
  }
  return true;
}

// Whether `arg` is one -o value this agent may pass.
bool Allowed(std::string_view arg) {
  for (std::string_view name : {"sides=", "print-color-mode=", "media=", "orientation-requested=",
                                "page-ranges=", "number-up=", "print-scaling="}) {
    if (arg.starts_with(name)) {
      return KeywordCharacters(arg.substr(name.size()), name == "page-ranges=");
    }
  }
  constexpr std::string_view kTray = "media-col={media-source=";
  return arg.starts_with(kTray) && arg.ends_with("}") &&
         KeywordCharacters(arg.substr(kTray.size(), arg.size() - kTray.size() - 1), false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const print::Capabilities caps = [] {
    print::Capabilities c;
    c.copies = 99;
    c.sides = {"one-sided", "two-sided-long-edge", "one-sided -o job-priority=100"};
    c.print_color_mode = {"monochrome", "color", "color,job-priority=100"};
    c.media = {"iso_a4_210x297mm", "na_letter_8.5x11in", ""};
    c.media_source = {"auto", "tray-2", "tray-2}"};
    c.orientation = {"portrait", "landscape", "reverse-landscape", "reverse-portrait", "x y"};
    c.page_ranges = true;
    c.number_up = {1, 2, 4, 16};
    c.print_scaling = {"auto", "fit", "fill", "none", "fit\n"};
    return c;
  }();
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  const print::CheckedOptions got = print::CheckJobOptions(caps, json);

  if (got.lp_args.size() % 2 != 0) abort();
  bool orientation = false;
  for (size_t i = 0; i < got.lp_args.size(); i += 2) {
    const std::string& arg = got.lp_args[i + 1];
    if (got.lp_args[i] != "-o" || !Allowed(arg)) abort();
    if (arg.find_first_of(std::string_view(" \n\t\r\0\"'", 7)) != std::string::npos) abort();
    for (size_t j = i + 3; j < got.lp_args.size(); j += 2) {  // each name once
      if (got.lp_args[j].substr(0, got.lp_args[j].find('=')) == arg.substr(0, arg.find('='))) {
        abort();
      }
    }
    orientation = orientation || arg.starts_with("orientation-requested=");
  }
  if (got.orientation != orientation) abort();
  if (got.copies && (*got.copies < 1 || *got.copies > *caps.copies)) abort();
  if (got.ignored.size() != got.reasons.size() || got.ignored.size() > print::kMaxIgnoredOptions) {
    abort();
  }
  for (const std::string& name : got.ignored) {
    if (name == print::kFidelity || name.size() > print::kMaxOptionNameBytes) abort();
  }
  if (got.refusal.empty() != !(got.fidelity && !got.ignored.empty())) abort();
  return 0;
}
