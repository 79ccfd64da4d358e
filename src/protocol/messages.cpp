#include "protocol/messages.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <map>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace protocol {

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Appends `s` as a JSON string. Besides what JSON requires, <, > and & and the two line
// separators U+2028 and U+2029 are escaped, so the text is safe to embed in HTML and
// JavaScript; each byte of invalid UTF-8 becomes the escaped replacement character.
void AppendString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kLowerHex[c >> 4];
          out += kLowerHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kLowerHex[c >> 4];
            out += kLowerHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    const base::text::Rune r = base::text::DecodeRune(s);
    if (r.width == 0) {
      out += "\\ufffd";
      s.remove_prefix(1);
    } else if (r.code == 0x2028 || r.code == 0x2029) {
      out += r.code == 0x2028 ? "\\u2028" : "\\u2029";
      s.remove_prefix(r.width);
    } else {
      out.append(s.substr(0, r.width));
      s.remove_prefix(r.width);
    }
  }
  out += '"';
}

void AppendMember(std::string& out, std::string_view key, std::string_view value) {
  AppendString(out, key);
  out += ':';
  AppendString(out, value);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  AppendString(out, s);
}

std::string Marshal(const HelloPayload& hello) {
  std::string out = "{";
  AppendMember(out, "client_key", hello.ClientKey);
  out += ',';
  AppendMember(out, "version", hello.Version);
  out += ",\"printers\":[";
  for (size_t i = 0; i < hello.Printers.size(); ++i) {
    const PrinterInfo& p = hello.Printers[i];
    if (i > 0) out += ',';
    out += '{';
    AppendMember(out, "id", p.ID);
    out += ',';
    AppendMember(out, "name", p.Name);
    out += ',';
    AppendMember(out, "system_name", p.SystemName);
    out += '}';
  }
  out += "]}";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading
//
// The payload is parsed completely before any field is touched, so text that is not JSON sets
// nothing. The members of the top-level object are then applied in the order they appear: the
// last member for a field wins, a null leaves the field alone, and a value of the wrong type is
// skipped while the first such mistake is reported.

namespace {

// A member of the top-level object. Scalars are kept, and of an array the strings it holds
// (HELLO_ACK's list of extensions); of an object only its kind is recorded.
struct Member {
  enum class Kind { kNull, kBool, kInteger, kUnsigned, kFloat, kString, kObject, kArray };
  std::string key;
  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;
  std::string text;  // the string's value, or a float's literal
  std::vector<std::string> strings;  // an array's elements, while they are all strings
  bool only_strings = true;          // an array holds nothing but strings
};

const char* KindName(Member::Kind kind) {
  switch (kind) {
    case Member::Kind::kNull: return "null";
    case Member::Kind::kBool: return "bool";
    case Member::Kind::kInteger:
    case Member::Kind::kUnsigned:
    case Member::Kind::kFloat: return "number";
    case Member::Kind::kString: return "string";
    case Member::Kind::kObject: return "object";
    case Member::Kind::kArray: return "array";
  }
  return "value";
}

// Collects the members of the top-level object as the parser reports them, in order.
class MemberCollector {
 public:
  using json = nlohmann::json;

  std::vector<Member> members;
  Member::Kind top = Member::Kind::kNull;  // the kind of the top-level value
  std::string error;
  // Numbers too large for a double, by their place among the document's numbers: the parser
  // sees a stand-in for each (see Sanitize), and a type error shows the original.
  std::map<size_t, std::string> huge_numbers;

  bool null() { return Element(Member::Kind::kNull) && Scalar(Member::Kind::kNull); }
  bool boolean(bool v) {
    Element(Member::Kind::kBool);
    if (depth_ == 1) pending_.boolean = v;
    return Scalar(Member::Kind::kBool);
  }
  bool number_integer(json::number_integer_t v) {
    Element(Member::Kind::kInteger);
    ++numbers_;
    if (depth_ == 1) pending_.integer = v;
    return Scalar(Member::Kind::kInteger);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Element(Member::Kind::kUnsigned);
    ++numbers_;
    if (depth_ == 1) pending_.unsigned_integer = v;
    return Scalar(Member::Kind::kUnsigned);
  }
  bool number_float(json::number_float_t, const json::string_t& literal) {
    Element(Member::Kind::kFloat);
    auto huge = huge_numbers.find(numbers_++);
    if (depth_ == 1) pending_.text = huge != huge_numbers.end() ? huge->second : literal;
    return Scalar(Member::Kind::kFloat);
  }
  bool string(json::string_t& v) {
    if (in_top_array_ && depth_ == 2) {
      if (members.back().only_strings) members.back().strings.push_back(std::move(v));
      return true;
    }
    if (depth_ == 1) pending_.text = std::move(v);
    return Scalar(Member::Kind::kString);
  }
  bool binary(json::binary_t&) { return Scalar(Member::Kind::kString); }  // not in JSON text
  bool key(json::string_t& k) {
    if (depth_ == 1) pending_.key = std::move(k);
    return true;
  }
  bool start_object(std::size_t) {
    Element(Member::Kind::kObject);
    return Open(Member::Kind::kObject);
  }
  bool start_array(std::size_t) {
    Element(Member::Kind::kArray);
    return Open(Member::Kind::kArray);
  }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    // "[json.exception.parse_error.101] parse error at ...": keep the part after the tag.
    if (auto pos = error.find("] "); error.starts_with("[json.exception.") &&
                                      pos != std::string::npos) {
      error.erase(0, pos + 2);
    }
    return false;
  }

 private:
  bool Scalar(Member::Kind kind) {
    if (depth_ == 0) top = kind;
    if (depth_ == 1) Finish(kind);
    return true;
  }
  bool Open(Member::Kind kind) {
    if (depth_ == 0) top = kind;
    if (depth_ == 1) {
      Finish(kind);
      in_top_array_ = kind == Member::Kind::kArray;
    }
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    if (depth_ == 1) in_top_array_ = false;
    return true;
  }
  // A value that is not a string, directly inside an array member: the array is not a list of
  // names.
  bool Element(Member::Kind) {
    if (in_top_array_ && depth_ == 2) {
      members.back().only_strings = false;
      members.back().strings.clear();
    }
    return true;
  }
  void Finish(Member::Kind kind) {
    pending_.kind = kind;
    members.push_back(std::move(pending_));
    pending_ = Member{};
  }

  int depth_ = 0;
  bool in_top_array_ = false;  // inside the array of a member of the top-level object
  size_t numbers_ = 0;  // numbers seen so far, at any depth
  Member pending_;
};

// Whether `s` is exactly one JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// Prepares the text for the parser the way a lenient decoder reads it: each byte of invalid
// UTF-8 becomes U+FFFD, and inside a string an escaped surrogate that is not part of a valid
// pair becomes \ufffd. A number beyond the range of a double (1e400) is valid JSON, which the
// parser would refuse: it becomes 0.0, and `huge_numbers` keeps it by its place among the
// numbers. What is not JSON stays not JSON.
std::string Sanitize(std::string_view in, std::map<size_t, std::string>& huge_numbers) {
  auto hex4 = [](std::string_view s, size_t at, uint32_t& v) {
    if (at + 4 > s.size()) return false;
    v = 0;
    for (size_t i = at; i < at + 4; ++i) {
      const char c = s[i];
      uint32_t d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      v = v << 4 | d;
    }
    return true;
  };
  std::string out;
  out.reserve(in.size());
  bool in_string = false;
  size_t numbers = 0;
  size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (!in_string && (c == '-' || (c >= '0' && c <= '9'))) {
      size_t end = i;
      while (end < in.size() && std::string_view("0123456789+-.eE").find(in[end]) !=
                                    std::string_view::npos) {
        ++end;
      }
      const std::string token(in.substr(i, end - i));
      if (IsJsonNumber(token) && std::isinf(std::strtod(token.c_str(), nullptr))) {
        huge_numbers[numbers] = token;
        out += "0.0";
      } else {
        out += token;
      }
      ++numbers;
      i = end;
      continue;
    }
    if (c >= 0x80) {
      const base::text::Rune r = base::text::DecodeRune(in.substr(i));
      if (r.width == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(in.substr(i, r.width));
        i += r.width;
      }
      continue;
    }
    if (c == '"') {
      in_string = !in_string;
    } else if (in_string && c == '\\' && i + 1 < in.size()) {
      uint32_t hi, lo;
      if (in[i + 1] == 'u' && hex4(in, i + 2, hi) && hi >= 0xD800 && hi <= 0xDFFF) {
        if (hi <= 0xDBFF && in.substr(i + 6, 2) == "\\u" && hex4(in, i + 8, lo) &&
            lo >= 0xDC00 && lo <= 0xDFFF) {
          out.append(in.substr(i, 12));
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
        continue;
      }
      out.append(in.substr(i, 2));  // any other escape, including \" and \\ .
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

base::Result<MemberCollector> Parse(std::span<const std::byte> json) {
  const std::string_view raw(reinterpret_cast<const char*>(json.data()), json.size());
  if (raw.starts_with("\xEF\xBB\xBF")) {  // a byte order mark is not JSON
    return base::Error("json: invalid character 'ï' looking for beginning of value");
  }
  MemberCollector collector;
  const std::string text = Sanitize(raw, collector.huge_numbers);
  try {
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &collector)) {
      return base::Error("json: " + collector.error);
    }
  } catch (const std::exception& e) {
    return base::Error(std::string("json: ") + e.what());
  }
  return collector;
}

// A field of a record: its JSON key and where its value goes.
template <class T>
struct Field {
  std::string_view key;
  std::variant<std::string T::*, int64_t T::*, bool T::*> member;
};

// Member names match exactly, and otherwise without regard to case (with the two non-ASCII
// letters that fold to ASCII ones: U+017F long s and U+212A Kelvin sign). The keys of each
// record differ from one another in more than case, so a name has at most one field either way.
bool NameMatches(std::string_view name, std::string_view key) {
  size_t k = 0;
  for (size_t i = 0; i < name.size(); ++k) {
    if (k == key.size()) return false;
    char c = name[i];
    if (name.substr(i, 2) == "\xC5\xBF") {
      c = 's';
      i += 2;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
      c = 'k';
      i += 3;
    } else {
      ++i;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != key[k]) return false;
  }
  return k == key.size();
}

std::string TypeError(std::string_view value, std::string_view record, std::string_view key,
                      std::string_view type) {
  return fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", value, record, key,
                     type);
}

// Stores one member into `out`; returns the type error when it does not fit (the field is then
// left as it was).
template <class T>
std::optional<std::string> Store(const Member& m, const Field<T>& f, std::string_view record,
                                 T& out) {
  if (m.kind == Member::Kind::kNull) return std::nullopt;
  if (auto p = std::get_if<std::string T::*>(&f.member)) {
    if (m.kind != Member::Kind::kString) return TypeError(KindName(m.kind), record, f.key, "string");
    out.*(*p) = m.text;
  } else if (auto p = std::get_if<bool T::*>(&f.member)) {
    if (m.kind != Member::Kind::kBool) return TypeError(KindName(m.kind), record, f.key, "bool");
    out.*(*p) = m.boolean;
  } else if (auto p = std::get_if<int64_t T::*>(&f.member)) {
    switch (m.kind) {
      case Member::Kind::kInteger: out.*(*p) = m.integer; break;
      case Member::Kind::kUnsigned:
        if (m.unsigned_integer > uint64_t(std::numeric_limits<int64_t>::max())) {
          return TypeError(fmt::format("number {}", m.unsigned_integer), record, f.key, "int64");
        }
        out.*(*p) = static_cast<int64_t>(m.unsigned_integer);
        break;
      case Member::Kind::kFloat:  // a fraction, an exponent, or beyond 64 bits
        return TypeError("number " + m.text, record, f.key, "int64");
      default: return TypeError(KindName(m.kind), record, f.key, "int64");
    }
  }
  return std::nullopt;
}

template <class T, size_t N>
base::Status Decode(std::span<const std::byte> json, std::string_view record,
                    const Field<T> (&fields)[N], T& out) {
  auto parsed = Parse(json);
  if (!parsed) return parsed.error();
  if (parsed->top == Member::Kind::kNull) return base::Ok();  // null sets nothing
  if (parsed->top != Member::Kind::kObject) {
    return base::Error(fmt::format("json: cannot unmarshal {} into value of type {}",
                                   KindName(parsed->top), record));
  }
  std::optional<std::string> first_error;
  for (const Member& m : parsed->members) {
    for (const Field<T>& f : fields) {
      if (!NameMatches(m.key, f.key)) continue;
      auto err = Store(m, f, record, out);
      if (err && !first_error) first_error = std::move(err);
      break;
    }
  }
  if (first_error) return base::Error(*first_error);
  return base::Ok();
}

constexpr Field<TransferMetaPayload> kMetaFields[] = {
    {"transfer_uuid", &TransferMetaPayload::TransferUUID},
    {"filename", &TransferMetaPayload::Filename},
    {"mime_type", &TransferMetaPayload::MimeType},
    {"file_size", &TransferMetaPayload::FileSize},
    {"is_print", &TransferMetaPayload::IsPrint},
    {"printer_id", &TransferMetaPayload::PrinterID},
    {"copies", &TransferMetaPayload::Copies},
};

constexpr Field<ErrorPayload> kErrorFields[] = {
    {"error", &ErrorPayload::Error},
};

constexpr Field<CertResponsePayload> kCertResponseFields[] = {
    {"certificate", &CertResponsePayload::Certificate},
    {"error", &CertResponsePayload::Error},
    {"retry_after", &CertResponsePayload::RetryAfter},
    {"server_time", &CertResponsePayload::ServerTime},
};

}  // namespace

base::Status Unmarshal(std::span<const std::byte> json, HelloAckPayload& out) {
  auto parsed = Parse(json);
  if (!parsed) return parsed.error();
  if (parsed->top == Member::Kind::kNull) return base::Ok();  // null sets nothing
  if (parsed->top != Member::Kind::kObject) {
    return base::Error(fmt::format("json: cannot unmarshal {} into value of type HelloAckPayload",
                                   KindName(parsed->top)));
  }
  std::optional<std::string> first_error;
  for (Member& m : parsed->members) {
    // Matched exactly: the name has been spelled one way since reports were added, and a
    // server that spells it otherwise has always asked for nothing.
    if (m.key != "extensions" || m.kind == Member::Kind::kNull) continue;
    if (m.kind == Member::Kind::kArray && m.only_strings) {
      out.Extensions = std::move(m.strings);
    } else if (!first_error) {
      first_error = TypeError(KindName(m.kind), "HelloAckPayload", "extensions", "[]string");
    }
  }
  if (first_error) return base::Error(*first_error);
  return base::Ok();
}

base::Status Unmarshal(std::span<const std::byte> json, TransferMetaPayload& out) {
  return Decode(json, "TransferMetaPayload", kMetaFields, out);
}

base::Status Unmarshal(std::span<const std::byte> json, ErrorPayload& out) {
  return Decode(json, "ErrorPayload", kErrorFields, out);
}

base::Status Unmarshal(std::span<const std::byte> json, CertResponsePayload& out) {
  return Decode(json, "CertResponsePayload", kCertResponseFields, out);
}

std::string MetaOptions(std::span<const std::byte> json) {
  const auto* begin = reinterpret_cast<const char*>(json.data());
  const nlohmann::json j = nlohmann::json::parse(begin, begin + json.size(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "";
  const auto it = j.find("options");
  if (it == j.end() || !it->is_object()) return "";
  return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::chrono::system_clock::time_point> ParseTime(std::string_view text) {
  // Exactly "YYYY-MM-DDTHH:MM:SSZ": digits where digits belong, nothing before or after.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  auto num = [text](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  using namespace std::chrono;
  const year_month_day date{year(num(0, 4)), month(static_cast<unsigned>(num(5, 2))),
                            day(static_cast<unsigned>(num(8, 2)))};
  const int h = num(11, 2), m = num(14, 2), sec = num(17, 2);
  if (!date.ok() || h > 23 || m > 59 || sec > 60) return std::nullopt;
  return sys_days(date) + hours(h) + minutes(m) + seconds(sec);
}

}  // namespace protocol
