/*
 * Defines command-line flags, parses arguments into them and prints their usage text. String and
 * Bool register a flag and hand back a reference to its stored value, which Parse later
 * overwrites, so flags must be defined before Parse runs and values read after it. Parse stops at
 * the first argument that is not a flag and returns the remainder in `rest`.
 */
#include "base/flags.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace base {

bool ParseBoolWord(std::string_view word, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // The comma operator stores the value, then returns true. An unknown word leaves `out`
    // untouched.
    if (word == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (word == f) return out = false, true;
  }
  return false;
}

FlagSet::Flag& FlagSet::Define(std::string name, std::string usage, bool is_bool) {
  // Callers keep references into this element, so flags_ must not move its elements as it grows.
  Flag& f = flags_.emplace_back();
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.is_bool = is_bool;
  return f;
}

std::string& FlagSet::String(std::string name, std::string default_value, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage), false);
  f.default_text = default_value;
  f.text_value = std::move(default_value);
  return f.text_value;
}

bool& FlagSet::Bool(std::string name, bool default_value, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage), true);
  f.default_text = default_value ? "true" : "false";
  f.bool_value = default_value;
  return f.bool_value;
}

FlagSet::Flag* FlagSet::Find(std::string_view name) {
  // When a name is defined twice, the first definition wins.
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  Outcome out;
  // Flags parsed before the problem keep their new values; nothing is rolled back.
  auto fail = [&out](std::string problem) {
    out.status = Status::kError;
    out.problem = std::move(problem);
    return out;
  };

  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not a flag, or a lone "-"
    size_t hyphens = 1;
    if (arg[1] == '-') {
      hyphens = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", arg));
    }
    ++i;

    // "name=value"; a "=" in first place was refused above.
    bool has_value = false;
    std::string value;
    // Splits at the first "=" only: "-a=b=c" sets a to "b=c". "-a=" gives an empty value, which
    // still counts as given.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      has_value = true;
      name = name.substr(0, eq);
    }

    Flag* flag = Find(name);
    if (flag == nullptr) {
      // Checked only after the lookup, so a program that defines its own "help" or "h" flag gets
      // that one.
      if (name == "help" || name == "h") {
        out.status = Status::kHelp;
        return out;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }

    if (flag->is_bool) {
      if (!has_value) {
        // A boolean never takes the next argument: in "-v false", v becomes true and "false" ends
        // the flags.
        flag->bool_value = true;
      } else if (!ParseBoolWord(value, flag->bool_value)) {
        return fail(
            fmt::format("invalid boolean value {} for -{}: parse error", text::Quote(value), name));
      }
      continue;
    }
    if (!has_value) {
      // `i` already points past the flag, so reaching the end means no value follows.
      if (i == args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      value = args[i++];  // the next argument, whatever it looks like
    }
    // A repeated flag overwrites the earlier value, so the last one counts.
    flag->text_value = std::move(value);
  }
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  // Sorts pointers, leaving the flags themselves in definition order.
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (!f->is_bool) line += " string";
    // A one-letter boolean keeps its usage text on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f->usage;
    if (!f->is_bool && !f->default_text.empty()) {
      line += fmt::format(" (default {})", text::Quote(f->default_text));
    } else if (f->is_bool && f->default_text == "true") {
      line += " (default true)";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace base
