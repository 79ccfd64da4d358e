#include "config/decode.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/text.h"

namespace config {
namespace {

using base::Error;
using base::Status;

std::string_view Article(toml::node_type t) {
  switch (t) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    default:
      return "nothing";
  }
}

Error WrongType(const toml::node& n, std::string_view where, std::string_view want) {
  return Error(fmt::format("line {}: {}: expected {}, found {}", n.source().begin.line, where, want,
                           Article(n.type())));
}

bool Before(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// The value under `name`: the exact key if present, else the first key in the file that
// matches without regard to letter case.
const toml::node* Field(const toml::table& t, std::string_view name) {
  if (const toml::node* exact = t.get(name)) return exact;
  const toml::node* found = nullptr;
  toml::source_position at{};
  for (const auto& [key, node] : t) {
    if (!base::text::EqualFoldAscii(key.str(), name)) continue;
    if (found == nullptr || Before(key.source().begin, at)) {
      found = &node;
      at = key.source().begin;
    }
  }
  return found;
}

// Reads the fields of one TOML table into a record; the first problem sticks.
class FieldReader {
 public:
  FieldReader(const toml::table* t, std::string where) : t_(t), where_(std::move(where)) {}

  void Text(std::string_view key, std::string& out) {
    if (const toml::node* n = Find(key)) {
      if (const auto* s = n->as_string()) {
        out = s->get();
      } else {
        Fail(*n, key, "a string");
      }
    }
  }
  void Bool(std::string_view key, bool& out) {
    if (const toml::node* n = Find(key)) {
      if (const auto* b = n->as_boolean()) {
        out = b->get();
      } else {
        Fail(*n, key, "a boolean");
      }
    }
  }
  void Int(std::string_view key, int64_t& out) {
    if (const toml::node* n = Find(key)) {
      if (const auto* i = n->as_integer()) {
        out = i->get();
      } else {
        Fail(*n, key, "an integer");
      }
    }
  }
  // A float, or an integer taken as a float.
  void Number(std::string_view key, double& out) {
    if (const toml::node* n = Find(key)) {
      if (const auto* f = n->as_floating_point()) {
        out = f->get();
      } else if (const auto* i = n->as_integer()) {
        out = static_cast<double>(i->get());
      } else {
        Fail(*n, key, "a float");
      }
    }
  }

  // An array of strings.
  void Strings(std::string_view key, std::vector<std::string>& out) {
    const toml::node* n = Find(key);
    if (n == nullptr) return;
    const toml::array* a = n->as_array();
    if (a == nullptr) return Fail(*n, key, "an array of strings");
    std::vector<std::string> values;
    for (const toml::node& e : *a) {
      const auto* s = e.as_string();
      if (s == nullptr) return Fail(e, key, "an array of strings");
      values.push_back(s->get());
    }
    out = std::move(values);
  }

  Status status() const { return error_ ? Status(*error_) : base::Ok(); }

 private:
  const toml::node* Find(std::string_view key) const {
    return (t_ == nullptr || error_) ? nullptr : Field(*t_, key);
  }
  void Fail(const toml::node& n, std::string_view key, std::string_view want) {
    error_ = WrongType(n, where_ + "." + std::string(key), want);
  }

  const toml::table* t_;
  std::string where_;
  std::optional<Error> error_;
};

// The table named `name` at the top of the document (nullptr when absent).
base::Result<const toml::table*> SubTable(const toml::table& root, std::string_view name) {
  const toml::node* n = Field(root, name);
  if (n == nullptr) return static_cast<const toml::table*>(nullptr);
  if (const toml::table* t = n->as_table()) return t;
  return WrongType(*n, name, "a table");
}

Status DecodePrinters(const toml::table& root, std::vector<PrinterConfig>& out) {
  const toml::node* n = Field(root, "printers");
  if (n == nullptr) return base::Ok();
  const toml::array* list = n->as_array();
  if (list == nullptr) return WrongType(*n, "printers", "an array of tables");
  for (const toml::node& item : *list) {
    const toml::table* t = item.as_table();
    if (t == nullptr) return WrongType(item, "printers", "an array of tables");
    PrinterConfig p;
    FieldReader r(t, "printers");
    r.Text("id", p.ID);
    r.Text("name", p.Name);
    r.Text("system_name", p.SystemName);
    r.Bool("is_default", p.IsDefault);
    r.Bool("landscape", p.Landscape);
    r.Int("copies", p.Copies);
    r.Number("scale", p.Scale);
    if (Status s = r.status(); !s) return s;
    out.push_back(std::move(p));
  }
  return base::Ok();
}

base::Result<Config> DecodeDocument(const toml::table& root) {
  Config cfg;
  struct Section {
    const char* name;
    std::function<void(FieldReader&)> read;
  };
  const Section sections[] = {
      {"server",
       [&](FieldReader& r) {
         r.Text("address", cfg.Server.Address);
         r.Text("client_key", cfg.Server.ClientKey);
         r.Text("client_key_from", cfg.Server.ClientKeyFrom);
         r.Text("reconnect_interval", cfg.Server.ReconnectInterval);
         r.Text("reconnect_max", cfg.Server.ReconnectMax);
         r.Bool("prompt_stop", cfg.Server.PromptStop);
       }},
      {"tls",
       [&](FieldReader& r) {
         r.Text("cert_dir", cfg.TLS.CertDir);
         r.Text("cert_file", cfg.TLS.CertFile);
         r.Text("key_file", cfg.TLS.KeyFile);
         r.Text("ca_file", cfg.TLS.CAFile);
         r.Bool("renew", cfg.TLS.Renew);
         r.Text("client_ca_file", cfg.TLS.ClientCAFile);
       }},
      {"storage",
       [&](FieldReader& r) {
         r.Text("transfer_dir", cfg.Storage.TransferDir);
         r.Text("temp_dir", cfg.Storage.TempDir);
         r.Bool("resume_print_jobs", cfg.Storage.ResumePrintJobs);
         r.Int("remember_transfers", cfg.Storage.RememberTransfers);
       }},
      {"logging",
       [&](FieldReader& r) {
         r.Bool("debug", cfg.Logging.Debug);
         r.Text("log_file", cfg.Logging.LogFile);
         r.Bool("syslog", cfg.Logging.Syslog);
       }},
      {"cleanup",
       [&](FieldReader& r) {
         r.Bool("after_print", cfg.Cleanup.AfterPrint);
         r.Bool("after_transfer", cfg.Cleanup.AfterTransfer);
       }},
      {"status", [&](FieldReader& r) { r.Text("file", cfg.Status.File); }},
      {"cups",
       [&](FieldReader& r) {
         r.Bool("discover", cfg.Cups.Discover);
         r.Strings("include", cfg.Cups.Include);
         r.Strings("exclude", cfg.Cups.Exclude);
       }},
  };
  for (const Section& s : sections) {
    auto table = SubTable(root, s.name);
    if (!table) return table.error();
    FieldReader r(*table, s.name);
    s.read(r);
    if (Status st = r.status(); !st) return st.error();
  }
  if (Status s = DecodePrinters(root, cfg.Printers); !s) return s.error();
  return cfg;
}

// The longest dotted key of the text, in parts, and the line where it stands. The TOML reader
// descends once per part of a key, so this is what bounds its depth. A light scan: strings and
// comments are skipped, and outside them every run of words joined by dots counts (a float such
// as 1.5 counts as two parts, which is harmless; non-ASCII letters count as word characters, for
// readers that take them in bare keys).
struct KeyDepth {
  size_t parts = 0;
  size_t line = 1;
};

KeyDepth LongestKey(std::string_view text) {
  KeyDepth longest;
  size_t line = 1;
  size_t run = 0;          // parts of the key being read
  bool after_dot = false;  // the last thing of the run was a dot
  bool in_word = false;    // inside a bare word
  auto part = [&] {
    run = after_dot ? run + 1 : 1;
    after_dot = false;
    if (run > longest.parts) longest = {run, line};
  };
  auto reset = [&] {
    run = 0;
    after_dot = false;
    in_word = false;
  };
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    const bool bare = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-' || static_cast<unsigned char>(c) >= 0x80;
    if (bare) {
      if (!in_word) part();
      in_word = true;
      continue;
    }
    in_word = false;
    if (c == ' ' || c == '\t') continue;
    if (c == '.') {
      if (run > 0 && !after_dot) {
        after_dot = true;
      } else {
        reset();
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      const bool triple = i + 2 < n && text[i + 1] == c && text[i + 2] == c;
      if (triple) {  // a multi-line string: a value, never a key
        reset();
        i += 3;
        while (i < n && !(text[i] == c && i + 2 < n && text[i + 1] == c && text[i + 2] == c)) {
          if (text[i] == '\n') ++line;
          if (c == '"' && text[i] == '\\') ++i;  // the escaped character cannot end the string
          ++i;
        }
        i += 2;
        while (i + 1 < n && text[i + 1] == c) ++i;  // up to two quotes may close the content
        continue;
      }
      ++i;
      while (i < n && text[i] != c && text[i] != '\n') {
        if (c == '"' && text[i] == '\\') ++i;
        ++i;
      }
      if (i < n && text[i] == '\n') {  // unterminated: the reader will refuse it
        ++line;
        reset();
        continue;
      }
      part();
      continue;
    }
    if (c == '#') {
      while (i + 1 < n && text[i + 1] != '\n') ++i;
      reset();
      continue;
    }
    if (c == '\n') ++line;
    reset();
  }
  return longest;
}

// The reader's stack: enough for the deepest key allowed, with room to spare also in builds
// whose frames are larger (sanitizers), whatever the stack of the calling thread.
constexpr size_t kParseStack = 32 << 20;

base::Result<Config> DecodeHere(std::string_view text) {
  // Parsed, decoded and destroyed (also recursively) within this function.
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Error(fmt::format("line {}, column {}: {}", e.source().begin.line,
                             e.source().begin.column, e.description()));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return DecodeDocument(root);
}

struct DecodeCall {
  std::string_view text;
  std::optional<base::Result<Config>> result;
};

extern "C" void* DecodeThread(void* arg) {
  auto* call = static_cast<DecodeCall*>(arg);
  call->result.emplace(DecodeHere(call->text));
  return nullptr;
}

}  // namespace

base::Result<Config> Decode(std::string_view text) {
  if (KeyDepth k = LongestKey(text); k.parts > kMaxKeyParts) {
    return Error(fmt::format("line {}: a key of {} parts is longer than the {} allowed", k.line,
                             k.parts, kMaxKeyParts));
  }
  // The reader runs on a thread of its own with a stack of known size: the main thread's may be
  // smaller than the deepest key needs.
  DecodeCall call{text, std::nullopt};
  pthread_attr_t attr;
  pthread_t thread;
  bool started = false;
  if (::pthread_attr_init(&attr) == 0) {
    started = ::pthread_attr_setstacksize(&attr, kParseStack) == 0 &&
              ::pthread_create(&thread, &attr, DecodeThread, &call) == 0;
    ::pthread_attr_destroy(&attr);
  }
  if (!started) return Error("cannot start the TOML reader: out of resources");
  ::pthread_join(thread, nullptr);
  return std::move(*call.result);
}

}  // namespace config
