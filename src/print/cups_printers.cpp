// The queues CUPS has, and what each can do for a job.
#include <cups/cups.h>
#include <cups/pwg.h>
#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "print/cups_internal.h"
#include "print/cups_status.h"

namespace print {
namespace {

using cups_internal::Ask;
using cups_internal::NewRequest;
using cups_internal::RequestAttributes;

struct DestFree {
  void operator()(cups_dest_t* dest) const { cupsFreeDests(1, dest); }
};
struct DinfoFree {
  void operator()(cups_dinfo_t* info) const { cupsFreeDestInfo(info); }
};

std::string Text(ipp_attribute_t* attr) {
  const char* s = attr ? ippGetString(attr, 0, nullptr) : nullptr;
  return s ? s : "";
}

// The make and model of the queues that CUPS passes files to unchanged.
constexpr std::string_view kRawModel = "Local Raw Printer";

// A keyword or name list as IPP gives it, each value once; "none" only where it is a value of
// its own (print-scaling's "none": no scaling), not the absence of any.
std::vector<std::string> Values(ipp_attribute_t* attr, bool none_is_a_value = false) {
  std::vector<std::string> out;
  for (int i = 0; attr != nullptr && i < ippGetCount(attr); ++i) {
    const char* s = ippGetString(attr, i, nullptr);
    if (s == nullptr || (!none_is_a_value && std::string_view(s) == "none")) continue;
    if (std::find(out.begin(), out.end(), s) == out.end()) out.emplace_back(s);
  }
  return out;
}

std::string_view OrientationName(int value) {
  for (const auto& o : kOrientations) {
    if (o.value == value) return o.name;
  }
  return {};
}

// A saved PPD option that decides what a job gets whatever it asks for: the IPP attribute it
// stands for, and the IPP value of the saved choice ("" when there is none).
struct Fixing {
  std::string_view ppd_option;
  std::string_view attribute;
};
constexpr Fixing kFixings[] = {
    {"Duplex", kSides},
    {"ColorModel", kPrintColorMode},
    {"InputSlot", kMediaSource},
    {"PageSize", kMedia},
};

// The IPP value that a PPD choice comes to, as CUPS maps them.
std::string IppValueOf(std::string_view ppd_option, const std::string& choice) {
  if (ppd_option == "Duplex") {
    if (choice == "None") return "one-sided";
    if (choice == "DuplexNoTumble") return "two-sided-long-edge";
    if (choice == "DuplexTumble") return "two-sided-short-edge";
    return "";
  }
  if (ppd_option == "ColorModel") {
    for (const char* gray : {"Gray", "Grayscale", "Black", "KGray", "Mono", "Monochrome"}) {
      if (choice == gray) return "monochrome";
    }
    return "color";
  }
  if (ppd_option == "PageSize") {
    pwg_media_t* media = pwgMediaForPPD(choice.c_str());
    return media && media->pwg ? media->pwg : "";
  }
  // InputSlot: CUPS names a tray after the PPD's choice, lower case, with a hyphen between
  // letters and digits ("Tray2" -> "tray-2").
  std::string out;
  for (size_t i = 0; i < choice.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(choice[i]);
    if (i > 0 && std::isdigit(c) && std::isalpha(static_cast<unsigned char>(choice[i - 1]))) {
      out += '-';
    }
    out += static_cast<char>(std::tolower(c));
  }
  return out;
}

std::vector<std::string>* ListOf(Capabilities& caps, std::string_view attribute) {
  if (attribute == kSides) return &caps.sides;
  if (attribute == kPrintColorMode) return &caps.print_color_mode;
  if (attribute == kMediaSource) return &caps.media_source;
  if (attribute == kMedia) return &caps.media;
  return nullptr;
}

std::string* DefaultOf(CapabilityDefaults& defaults, std::string_view attribute) {
  if (attribute == kSides) return &defaults.sides;
  if (attribute == kPrintColorMode) return &defaults.print_color_mode;
  if (attribute == kMediaSource) return &defaults.media_source;
  if (attribute == kMedia) return &defaults.media;
  if (attribute == kPrintScaling) return &defaults.print_scaling;
  return nullptr;
}

}  // namespace

base::Result<std::vector<CupsQueue>> CupsConnection::Queues() {
  ipp_t* request = NewRequest(CUPS_GET_PRINTERS, "ipp://localhost/");
  RequestAttributes(request,
                    {"printer-name", "printer-info", "printer-location", "printer-make-and-model",
                     "printer-is-temporary", "printer-type", "printer-config-change-time"});
  auto answer = Ask(*s_, request, "list CUPS queues");
  if (!answer) {
    // cupsd answers "not found" when it has no queue.
    if (answer.error().Is(base::ErrorKind::kNotFound)) return std::vector<CupsQueue>{};
    return answer.error();
  }
  std::vector<CupsQueue> queues;
  CupsQueue queue;
  auto finish = [&] {
    if (!queue.name.empty()) queues.push_back(std::move(queue));
    queue = CupsQueue{};
  };
  // One group of printer attributes per queue, with a separator between two groups.
  for (ipp_attribute_t* attr = ippFirstAttribute(answer->get()); attr != nullptr;
       attr = ippNextAttribute(answer->get())) {
    const char* name = ippGetName(attr);
    if (name == nullptr) {
      finish();
      continue;
    }
    if (ippGetGroupTag(attr) != IPP_TAG_PRINTER) continue;
    const std::string_view n = name;
    if (n == "printer-name") {
      queue.name = Text(attr);
    } else if (n == "printer-info") {
      queue.info = Text(attr);
    } else if (n == "printer-location") {
      queue.location = Text(attr);
    } else if (n == "printer-make-and-model") {
      queue.make_and_model = Text(attr);
    } else if (n == "printer-is-temporary") {
      queue.temporary = ippGetBoolean(attr, 0) != 0;
    } else if (n == "printer-type") {
      queue.fax = (ippGetInteger(attr, 0) & CUPS_PRINTER_FAX) != 0;
    } else if (n == "printer-config-change-time") {
      queue.config_change_time = ippGetInteger(attr, 0);
    }
  }
  finish();
  return queues;
}

base::Result<QueueDetails> CupsConnection::Details(const std::string& queue) {
  const std::string what = fmt::format("read the capabilities of CUPS queue {}", queue);
  base::Result<http_t*> connected = cups_internal::Http(*s_, what);
  if (!connected) return connected.error();
  http_t* http = *connected;
  std::unique_ptr<cups_dest_t, DestFree> dest(cupsGetNamedDest(http, queue.c_str(), nullptr));
  if (!dest) {
    const ipp_status_t status = cupsLastError();
    return base::Error(fmt::format("{}: {}", what, cupsLastErrorString()),
                       status == IPP_STATUS_ERROR_NOT_FOUND || httpError(http) == 0
                           ? base::ErrorKind::kNotFound
                           : base::ErrorKind::kOther);
  }
  std::unique_ptr<cups_dinfo_t, DinfoFree> info(cupsCopyDestInfo(http, dest.get()));
  if (!info) return base::Error(fmt::format("{}: {}", what, cupsLastErrorString()));
  auto supported = [&](std::string_view name) {
    return cupsFindDestSupported(http, dest.get(), info.get(), std::string(name).c_str());
  };
  auto fallback = [&](std::string_view name) {
    return cupsFindDestDefault(http, dest.get(), info.get(), std::string(name).c_str());
  };
  auto saved = [&](std::string_view name) -> const char* {
    return cupsGetOption(std::string(name).c_str(), dest->num_options, dest->options);
  };

  QueueDetails out;
  Capabilities& caps = out.capabilities;
  CapabilityDefaults& defaults = out.defaults;

  if (ipp_attribute_t* copies = supported(kCopies)) {
    int upper = 0;
    if (ippGetValueTag(copies) == IPP_TAG_RANGE) {
      (void)ippGetRange(copies, 0, &upper);
    } else if (ippGetValueTag(copies) == IPP_TAG_INTEGER) {
      upper = ippGetInteger(copies, 0);
    }
    if (upper >= 1) caps.copies = upper;
  }
  if (caps.copies) {
    const char* s = saved(kCopies);
    ipp_attribute_t* d = fallback(kCopies);
    const long n = s ? std::strtol(s, nullptr, 10) : d ? ippGetInteger(d, 0) : 0;
    if (n >= 1) defaults.copies = n;
  }
  const std::string model = saved("printer-make-and-model") ? saved("printer-make-and-model") : "";
  if (model == kRawModel) return out;  // the file goes to the printer as it is

  caps.sides = Values(supported(kSides));
  caps.print_color_mode = Values(supported(kPrintColorMode));
  for (std::string& m : Values(supported(kMedia))) {
    // The bounds of custom sizes are no size of their own.
    if (!m.starts_with("custom_")) caps.media.push_back(std::move(m));
  }
  caps.media_source = Values(supported(kMediaSource));
  if (ipp_attribute_t* o = supported(kOrientationRequested)) {
    for (int i = 0; i < ippGetCount(o); ++i) {
      std::string_view name = OrientationName(ippGetInteger(o, i));
      if (!name.empty()) caps.orientation.emplace_back(name);
    }
  }
  if (ipp_attribute_t* p = supported(kPageRanges)) {
    caps.page_ranges = ippGetValueTag(p) == IPP_TAG_BOOLEAN && ippGetBoolean(p, 0) != 0;
  }
  if (ipp_attribute_t* n = supported(kNumberUp)) {
    for (int i = 0; i < ippGetCount(n); ++i) {
      if (ippGetValueTag(n) == IPP_TAG_INTEGER) {
        caps.number_up.push_back(ippGetInteger(n, i));
      } else if (ippGetValueTag(n) == IPP_TAG_RANGE) {
        int upper = 0;
        const int lower = ippGetRange(n, i, &upper);
        for (int v = std::max(lower, 1); v <= upper && caps.number_up.size() < 100; ++v) {
          caps.number_up.push_back(v);
        }
      }
    }
  }
  caps.print_scaling = Values(supported(kPrintScaling), true);

  // The defaults: the queue's own, then what is saved for it.
  for (std::string_view attribute :
       {kSides, kPrintColorMode, kMedia, kMediaSource, kPrintScaling}) {
    std::string* value = DefaultOf(defaults, attribute);
    const std::vector<std::string>* list =
        attribute == kPrintScaling ? &caps.print_scaling : ListOf(caps, attribute);
    if (list->empty()) continue;
    if (const char* s = saved(attribute)) {
      *value = s;
    } else if (ipp_attribute_t* d = fallback(attribute)) {
      *value = Text(d);
    }
    if (*value == "none" && attribute != kPrintScaling) value->clear();  // no value
  }
  if (defaults.media_source.empty() && !caps.media_source.empty()) {
    // CUPS gives the default tray inside media-col-default only.
    if (ipp_attribute_t* col = fallback("media-col");
        col && ippGetValueTag(col) == IPP_TAG_BEGIN_COLLECTION) {
      defaults.media_source =
          Text(ippFindAttribute(ippGetCollection(col, 0), "media-source", IPP_TAG_ZERO));
    }
  }
  if (!caps.orientation.empty()) {
    const char* s = saved(kOrientationRequested);
    ipp_attribute_t* d = fallback(kOrientationRequested);
    const int v = s ? static_cast<int>(std::strtol(s, nullptr, 10)) : d ? ippGetInteger(d, 0) : 0;
    defaults.orientation = std::string(OrientationName(v));
  }
  if (!caps.number_up.empty()) {
    const char* s = saved(kNumberUp);
    ipp_attribute_t* d = fallback(kNumberUp);
    const long v = s ? std::strtol(s, nullptr, 10) : d ? ippGetInteger(d, 0) : 0;
    if (v >= 1) defaults.number_up = v;
  }

  // A saved PPD option wins over what a job asks for: that capability is the saved choice.
  for (const Fixing& f : kFixings) {
    const char* choice = saved(f.ppd_option);
    std::vector<std::string>* list = ListOf(caps, f.attribute);
    if (choice == nullptr || list->empty()) continue;
    const std::string value = IppValueOf(f.ppd_option, choice);
    out.fixed.push_back(fmt::format("{}: {}={}", f.attribute, f.ppd_option, choice));
    *list = value.empty() ? std::vector<std::string>{} : std::vector<std::string>{value};
    *DefaultOf(defaults, f.attribute) = value;
  }
  return out;
}

}  // namespace print
