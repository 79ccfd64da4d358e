#include "print/job_options.h"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace print {

namespace {

// ---------------------------------------------------------------------------------------------
// Reading the object

// One member's value, as far as an option needs it.
struct Value {
  enum class Kind { kBool, kInteger, kFloat, kString, kObject, kArray };
  explicit Value(Kind k, std::string t = {}) : kind(k), text(std::move(t)) {}
  Kind kind;
  bool boolean = false;
  std::optional<int64_t> integer;  // an integer within int64_t
  std::string text;                // a string's value; a number's decimal text
};

struct Member {
  std::string name;
  Value value;
};

// Collects the members of the top-level object in the order they are first named. A name given
// again takes the later value in the first one's place, and a null leaves a member as it was (a
// name only ever given null is not asked for), as TRANSFER_META's own members are read. Nested
// values are only skipped over, however deep, so no tree is built.
class MemberCollector {
 public:
  using json = nlohmann::json;

  std::vector<Member> members;
  bool object = false;  // the top-level value is an object

  bool null() { return true; }
  bool boolean(bool v) {
    Value value(Value::Kind::kBool);
    value.boolean = v;
    return Set(std::move(value));
  }
  bool number_integer(json::number_integer_t v) {
    Value value(Value::Kind::kInteger, std::to_string(v));
    value.integer = v;
    return Set(std::move(value));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Value value(Value::Kind::kInteger, std::to_string(v));
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      value.integer = static_cast<int64_t>(v);
    }
    return Set(std::move(value));
  }
  bool number_float(json::number_float_t, const json::string_t& literal) {
    return Set(Value(Value::Kind::kFloat, literal));
  }
  bool string(json::string_t& v) { return Set(Value(Value::Kind::kString, std::move(v))); }
  bool binary(json::binary_t&) { return false; }  // (JSON text has none)
  bool key(json::string_t& k) {
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) {
    if (depth_ == 0) object = true;
    Set(Value(Value::Kind::kObject));
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) {
    Set(Value(Value::Kind::kArray));
    ++depth_;
    return true;
  }
  bool end_object() { return --depth_, true; }
  bool end_array() { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // A value directly inside the top-level object becomes its current key's.
  bool Set(Value value) {
    if (depth_ != 1) return true;
    auto [it, added] = index_.try_emplace(key_, members.size());
    if (added) {
      members.push_back(Member{key_, std::move(value)});
    } else {
      members[it->second].value = std::move(value);
    }
    return true;
  }

  int depth_ = 0;
  std::string key_;
  std::unordered_map<std::string, size_t> index_;
};

// The members of the object `text`; nothing when it is not JSON or not an object.
std::vector<Member> ReadObject(std::string_view text) {
  if (text.empty()) return {};
  MemberCollector collector;
  try {
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &collector) || !collector.object) {
      return {};
    }
  } catch (const std::exception&) {  // (the parser reports through parse_error; in case)
    return {};
  }
  return std::move(collector.members);
}

// ---------------------------------------------------------------------------------------------
// Checking each option

// The options, in the order their -o arguments are written.
enum Option {
  kOptCopies,
  kOptSides,
  kOptColorMode,
  kOptMedia,
  kOptMediaSource,
  kOptOrientation,
  kOptPageRanges,
  kOptNumberUp,
  kOptScaling,
  kOptionCount,
};

constexpr std::array<std::string_view, kOptionCount> kOptionNames = {
    kCopies,     kSides,    kPrintColorMode, kMedia, kMediaSource, kOrientationRequested,
    kPageRanges, kNumberUp, kPrintScaling,
};

std::optional<Option> FindOption(std::string_view name) {
  for (int i = 0; i < kOptionCount; ++i) {
    if (kOptionNames[i] == name) return static_cast<Option>(i);
  }
  return std::nullopt;
}

// A value from outside as a reason shows it: quoted, escaped, and cut when long.
std::string Shown(std::string_view s) {
  const std::string_view cut = base::text::CutAtRune(s, kMaxOptionNameBytes);
  return base::text::Quote(cut) + (cut.size() < s.size() ? "..." : "");
}

const char* KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kBool:
      return "a boolean";
    case Value::Kind::kInteger:
      return "a number";
    case Value::Kind::kFloat:  // (JSON reads an integer beyond 64 bits as one too)
      return "a fraction or a number beyond 64 bits";
    case Value::Kind::kString:
      return "a string";
    case Value::Kind::kObject:
      return "an object";
    case Value::Kind::kArray:
      return "an array";
  }
  return "a value";
}

// Whether `s` holds only the characters of IPP keywords and PWG media names. Capabilities come
// from CUPS, and CUPS reads a value with a space, a quote, an equals sign, a comma or a brace
// in it as more than one option: such a value is never passed, even when the printer lists it.
bool IsKeyword(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

template <class T>
std::string JoinList(const std::vector<T>& values) {
  if (values.empty()) return "none";
  std::string out;
  for (const T& v : values) {
    if (!out.empty()) out += ", ";
    if constexpr (std::is_same_v<T, std::string>) {
      out += v;
    } else {
      out += std::to_string(v);
    }
  }
  return out;
}

std::string NotSupported(std::string_view name, std::string_view shown,
                         std::string_view supported) {
  std::string out(name);
  out += ' ';
  out += shown;
  out += " is not supported (supported: ";
  out += supported;
  out += ')';
  return out;
}

std::string WrongType(std::string_view name, std::string_view want, const Value& v) {
  return std::string(name) + " must be " + std::string(want) + ", not " + KindName(v.kind);
}

// page-ranges: "1-4,7": ranges of page numbers (1 or more), ascending and not overlapping, at
// most 32, made of digits, commas and hyphens only. Returns why it is not, or "" when it is.
std::string PageRangesError(std::string_view s) {
  constexpr size_t kMaxRanges = 32;
  constexpr int64_t kMaxPage = std::numeric_limits<int32_t>::max();  // (CUPS reads an int)
  if (s.empty()) return "it is empty";
  size_t ranges = 0;
  int64_t last = 0;  // the end of the range before
  size_t i = 0;
  // One page number at i: digits only, 1 or more, within kMaxPage.
  auto number = [&](int64_t& out) {
    const size_t from = i;
    out = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      out = out * 10 + (s[i] - '0');
      if (out > kMaxPage) return false;
      ++i;
    }
    return i > from && out >= 1;
  };
  while (true) {
    int64_t first = 0, end = 0;
    if (!number(first)) return "a range must be a page number (1 or more) or two joined by '-'";
    end = first;
    if (i < s.size() && s[i] == '-') {
      ++i;
      if (!number(end)) {
        return "a range must be a page number (1 or more) or two joined by '-'";
      }
      if (end < first) return "a range ends before it starts";
    }
    if (first <= last) return "ranges must ascend without overlapping";
    last = end;
    if (++ranges > kMaxRanges) return "more than 32 ranges";
    if (i == s.size()) return "";
    if (s[i] != ',') return "only digits, commas and hyphens are allowed";
    ++i;
  }
}

// One known option's value checked against `caps`: the -o value ("sides=one-sided") or, for
// copies, the number; or why it is dropped.
struct Verdict {
  std::string lp_value;  // "" for copies
  std::optional<int64_t> copies;
  std::string reason;  // not empty: dropped
};

Verdict Passed(std::string lp_value) {
  Verdict v;
  v.lp_value = std::move(lp_value);
  return v;
}

Verdict Dropped(std::string reason) {
  Verdict v;
  v.reason = std::move(reason);
  return v;
}

Verdict CheckKeyword(std::string_view name, const std::vector<std::string>& supported,
                     const Value& v) {
  if (v.kind != Value::Kind::kString) return Dropped(WrongType(name, "a keyword string", v));
  const bool listed = std::find(supported.begin(), supported.end(), v.text) != supported.end();
  if (!listed || !IsKeyword(v.text)) {
    return Dropped(NotSupported(name, Shown(v.text), JoinList(supported)));
  }
  return Passed(std::string(name) + "=" + v.text);
}

Verdict Check(Option option, const Capabilities& caps, const Value& v) {
  const std::string_view name = kOptionNames[option];
  switch (option) {
    case kOptCopies: {
      if (v.kind != Value::Kind::kInteger) return Dropped(WrongType(name, "an integer", v));
      if (!caps.copies || !v.integer || *v.integer < 1 || *v.integer > *caps.copies) {
        const std::string range = caps.copies ? "1-" + std::to_string(*caps.copies) : "none";
        return Dropped(NotSupported(name, v.text, range));
      }
      Verdict verdict;
      verdict.copies = *v.integer;
      return verdict;
    }
    case kOptSides:
      return CheckKeyword(name, caps.sides, v);
    case kOptColorMode:
      return CheckKeyword(name, caps.print_color_mode, v);
    case kOptMedia:
      return CheckKeyword(name, caps.media, v);
    case kOptScaling:
      return CheckKeyword(name, caps.print_scaling, v);
    case kOptMediaSource: {
      // A plain media-source reaches CUPS but chooses no tray; inside media-col, CUPS sets the
      // PPD's InputSlot from it.
      Verdict verdict = CheckKeyword(name, caps.media_source, v);
      if (verdict.reason.empty()) verdict.lp_value = "media-col={media-source=" + v.text + "}";
      return verdict;
    }
    case kOptOrientation: {
      if (v.kind != Value::Kind::kString) return Dropped(WrongType(name, "a keyword name", v));
      const bool listed = std::find(caps.orientation.begin(), caps.orientation.end(), v.text) !=
                          caps.orientation.end();
      for (const auto& o : kOrientations) {
        if (listed && o.name == v.text) {
          return Passed(std::string(name) + "=" + std::to_string(o.value));
        }
      }
      return Dropped(NotSupported(name, Shown(v.text), JoinList(caps.orientation)));
    }
    case kOptPageRanges: {
      if (v.kind != Value::Kind::kString) {
        return Dropped(WrongType(name, "a string such as \"1-4,7\"", v));
      }
      if (!caps.page_ranges) return Dropped(NotSupported(name, Shown(v.text), "none"));
      if (std::string why = PageRangesError(v.text); !why.empty()) {
        return Dropped(std::string(name) + " " + Shown(v.text) + " is malformed: " + why);
      }
      return Passed(std::string(name) + "=" + v.text);
    }
    case kOptNumberUp: {
      if (v.kind != Value::Kind::kInteger) return Dropped(WrongType(name, "an integer", v));
      if (!v.integer || std::find(caps.number_up.begin(), caps.number_up.end(), *v.integer) ==
                            caps.number_up.end()) {
        return Dropped(NotSupported(name, v.text, JoinList(caps.number_up)));
      }
      return Passed(std::string(name) + "=" + v.text);
    }
    case kOptionCount:
      break;
  }
  return Dropped(std::string(name) + " is not handled");
}

}  // namespace

CheckedOptions CheckJobOptions(const Capabilities& caps, std::string_view options_json) {
  CheckedOptions out;
  std::array<std::string, kOptionCount> taken;  // the -o values, by option
  size_t unlisted = 0;                          // dropped beyond kMaxIgnoredOptions
  auto drop = [&](std::string_view name, std::string reason) {
    if (out.ignored.size() == kMaxIgnoredOptions) {
      ++unlisted;
      return;
    }
    out.ignored.emplace_back(base::text::CutAtRune(name, kMaxOptionNameBytes));
    out.reasons.push_back(std::move(reason));
  };

  for (const Member& m : ReadObject(options_json)) {
    if (m.name == kFidelity) {
      // Only JSON true asks for it; any other value is the default, best effort.
      out.fidelity = m.value.kind == Value::Kind::kBool && m.value.boolean;
      continue;
    }
    const std::optional<Option> option = FindOption(m.name);
    if (!option) {
      // Listed like a dropped option, so that the server learns this agent does not know it.
      drop(m.name, Shown(m.name) + " is not an option this agent knows");
      continue;
    }
    Verdict verdict = Check(*option, caps, m.value);
    if (!verdict.reason.empty()) {
      drop(m.name, std::move(verdict.reason));
    } else if (*option == kOptCopies) {
      out.copies = verdict.copies;
    } else {
      taken[*option] = std::move(verdict.lp_value);
    }
  }

  out.orientation = !taken[kOptOrientation].empty();
  for (std::string& value : taken) {
    if (value.empty()) continue;
    out.lp_args.push_back("-o");
    out.lp_args.push_back(std::move(value));
  }
  if (out.fidelity && !out.ignored.empty()) {
    out.refusal = "not printed, as ipp-attribute-fidelity asks, for options it cannot honour: ";
    for (size_t i = 0; i < out.reasons.size(); ++i) {
      if (i > 0) out.refusal += "; ";
      out.refusal += out.reasons[i];
    }
    if (unlisted > 0) out.refusal += "; and " + std::to_string(unlisted) + " more";
  }
  return out;
}

}  // namespace print
