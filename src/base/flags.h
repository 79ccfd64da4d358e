// Command-line flags: "-name", "--name", "-name=value", "-name value" (text flags only), a
// boolean alone meaning true. Parsing stops at the first argument that is not a flag, at a
// lone "-", and after "--".
//
//   base::FlagSet flags("print-agent");
//   std::string& config = flags.String("config", "config.toml", "path to config.toml");
//   bool& debug = flags.Bool("debug", false, "enable debug logging");
//   base::FlagSet::Outcome r = flags.Parse(args);
//
// The parser writes nothing itself: the caller prints `r.problem` and `Usage()`.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class FlagSet {
 public:
  // `program` is the name shown in the usage summary, as the user typed it.
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Defines a flag and returns a reference to its value (stable for the FlagSet's lifetime).
  std::string& String(std::string name, std::string default_value, std::string usage);
  bool& Bool(std::string name, bool default_value, std::string usage);

  enum class Status { kOk, kHelp, kError };
  struct Outcome {
    Status status = Status::kOk;
    std::string problem;            // the line naming the problem, for kError
    std::vector<std::string> rest;  // the arguments after the flags
  };

  // Parses the arguments that follow the program name. Later values win.
  Outcome Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and two lines per flag, alphabetically; ends with a line feed.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string default_text;
    bool is_bool = false;
    std::string text_value;
    bool bool_value = false;
  };

  Flag* Find(std::string_view name);
  Flag& Define(std::string name, std::string usage, bool is_bool);

  std::string program_;
  std::deque<Flag> flags_;  // deque: references handed out stay valid
};

// Go-style boolean words: 1 t T TRUE true True / 0 f F FALSE false False.
bool ParseBoolWord(std::string_view word, bool& out);

}  // namespace base
