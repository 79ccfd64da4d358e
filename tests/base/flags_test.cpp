/*
 * Drives a command-line flag parser and checks the values it stores, the status and leftover
 * arguments it returns, and its usage text. Defining a flag yields a reference to its value, and a
 * later Parse changes what that reference shows. Parse reports one of three outcomes: success, a
 * problem with its text, or a request for help. Flags must therefore be defined before Parse or
 * Usage is called.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Status = base::FlagSet::Status;

// The agent's four flags, in the order it defines them.
struct AgentFlags {
  // Members are initialised in the order they are declared, so the set has to stand before the
  // references, whose initialisers call it.
  base::FlagSet set{"print-agent"};
  std::string& config = set.String("config", "config.toml", "path to config.toml");
  bool& install = set.Bool("install", false, "install as auto-start system service and exit");
  bool& uninstall = set.Bool("uninstall", false, "uninstall system service and exit");
  bool& debug = set.Bool("debug", false, "enable debug logging (overrides config)");
};

// One dash and two mean the same. The value starts after the first equals sign, so "-config=x=y"
// stores "x=y", and "-config=" stores an empty string instead of taking the next argument. Rows
// such as "-debug", "-debug=false" turn the flag on first, so that the false word is seen to
// change something.
TEST(FlagSet, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool install, uninstall, debug;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "config.toml", false, false, false, {}},
      {{"-install"}, "config.toml", true, false, false, {}},
      {{"--install"}, "config.toml", true, false, false, {}},
      {{"-config=a.toml"}, "a.toml", false, false, false, {}},
      {{"--config=a.toml"}, "a.toml", false, false, false, {}},
      {{"-config", "a.toml"}, "a.toml", false, false, false, {}},
      {{"-config="}, "", false, false, false, {}},
      {{"-config=x=y"}, "x=y", false, false, false, {}},
      // The next argument is the value whatever it looks like.
      {{"-config", "-install"}, "-install", false, false, false, {}},
      {{"-config", "--"}, "--", false, false, false, {}},
      {{"-config", "-"}, "-", false, false, false, {}},
      // Later values win.
      {{"-config", "a", "-config=b"}, "b", false, false, false, {}},
      {{"-debug", "-debug=false"}, "config.toml", false, false, false, {}},
      // Boolean words.
      {{"-install=1", "-uninstall=t", "-debug=T"}, "config.toml", true, true, true, {}},
      {{"-install=TRUE", "-uninstall=true", "-debug=True"}, "config.toml", true, true, true, {}},
      {{"-install=0"}, "config.toml", false, false, false, {}},
      {{"-install", "-install=f"}, "config.toml", false, false, false, {}},
      {{"-debug", "-debug=F"}, "config.toml", false, false, false, {}},
      {{"-debug", "-debug=FALSE"}, "config.toml", false, false, false, {}},
      {{"-debug", "-debug=False"}, "config.toml", false, false, false, {}},
      // A boolean never takes the next argument: "false" ends the flags.
      {{"-install", "false"}, "config.toml", true, false, false, {"false"}},
      // Parsing stops at a non-flag, a lone "-", and after "--".
      {{"extra", "-install"}, "config.toml", false, false, false, {"extra", "-install"}},
      {{"-debug", "-", "-install"}, "config.toml", false, false, true, {"-", "-install"}},
      {{"--", "-install"}, "config.toml", false, false, false, {"-install"}},
      {{"-debug", "--", "--"}, "config.toml", false, false, true, {"--"}},
      {{"", "-install"}, "config.toml", false, false, false, {"", "-install"}},
      // After a problem-free stop, nothing later is examined.
      {{"x", "-nope", "---"}, "config.toml", false, false, false, {"x", "-nope", "---"}},
  };
  for (const Case& c : cases) {
    // A new set for each row starts again from the defaults; with a shared one, -install from an
    // early row would still be true in later ones.
    AgentFlags f;
    auto r = f.set.Parse(c.args);
    std::string where = ::testing::PrintToString(c.args);
    ASSERT_EQ(r.status, Status::kOk) << where << ": " << r.problem;
    EXPECT_EQ(f.config, c.config) << where;
    EXPECT_EQ(f.install, c.install) << where;
    EXPECT_EQ(f.uninstall, c.uninstall) << where;
    EXPECT_EQ(f.debug, c.debug) << where;
    // The leftovers keep their order. The "--" that ends the flags is dropped, but only that one:
    // "-debug", "--", "--" leaves a single "--".
    EXPECT_EQ(r.rest, c.rest) << where;
  }
}

// A syntax problem shows the argument as typed, while the others name the flag with one dash and
// without its value: "--nope=1" is reported as -nope. Names and boolean words are matched by case,
// so -Install is unknown and "tRUE" is refused. A refused boolean is quoted with escapes, which
// makes a tab visible as \t. An empty value is an error for a boolean, though a string flag
// accepts it.
TEST(FlagSet, Problems) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{"---install"}, "bad flag syntax: ---install"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-="}, "bad flag syntax: -="},
      {{"-install", "---"}, "bad flag syntax: ---"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Install"}, "flag provided but not defined: -Install"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-debug", "--config"}, "flag needs an argument: -config"},
      {{"-install=yes"}, "invalid boolean value \"yes\" for -install: parse error"},
      {{"-debug="}, "invalid boolean value \"\" for -debug: parse error"},
      {{"-debug=tRUE"}, "invalid boolean value \"tRUE\" for -debug: parse error"},
      {{"-debug=\t"}, "invalid boolean value \"\\t\" for -debug: parse error"},
      // The first problem is the one reported.
      {{"-nope", "-config"}, "flag provided but not defined: -nope"},
  };
  for (const Case& c : cases) {
    AgentFlags f;
    auto r = f.set.Parse(c.args);
    // Only the status and the text are compared. Flags met before the problem, such as -debug
    // ahead of a --config without a value, are left unchecked.
    EXPECT_EQ(r.status, Status::kError) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.problem, c.problem) << ::testing::PrintToString(c.args);
  }
}

// Neither h nor help is defined in the set, yet both give kHelp and not the unknown-flag problem.
// A value given with them does not matter. In the last row -h comes before -nope, so the unknown
// flag has no effect on the status.
TEST(FlagSet, HelpIsAskedFor) {
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"-h"},
                                             {"--h"},
                                             {"-help"},
                                             {"--help"},
                                             {"-h=1"},
                                             {"-help=nonsense"},
                                             {"-install", "-h", "-nope"}}) {
    AgentFlags f;
    EXPECT_EQ(f.set.Parse(args).status, Status::kHelp) << ::testing::PrintToString(args);
  }
  // A problem before the help flag wins.
  AgentFlags f;
  EXPECT_EQ(f.set.Parse({"-nope", "-h"}).status, Status::kError);
}

// Flags are listed by name and not in order of definition: debug was defined last but comes
// second. A false default is left out, and a string default is shown in quotes.
TEST(FlagSet, UsageSummary) {
  AgentFlags f;
  EXPECT_EQ(f.set.Usage(),
            "Usage of print-agent:\n"
            "  -config string\n"
            "    \tpath to config.toml (default \"config.toml\")\n"
            "  -debug\n"
            "    \tenable debug logging (overrides config)\n"
            "  -install\n"
            "    \tinstall as auto-start system service and exit\n"
            "  -uninstall\n"
            "    \tuninstall system service and exit\n");
  // Parsing does not change the defaults shown.
  (void)f.set.Parse({"-config=other.toml", "-debug"});
  // The live value of config is "other.toml" by now, so the default shown has to come from the
  // definition.
  EXPECT_NE(f.set.Usage().find("(default \"config.toml\")"), std::string::npos);
}

// The one-letter boolean has its help on the same line, after a tab, where longer names put it on
// a line below. An empty string default is left out; a true one is shown, without quotes.
TEST(FlagSet, UsageOfOtherKindsOfFlags) {
  base::FlagSet set("./a b");
  set.Bool("v", true, "verbose");
  set.String("name", "", "who");
  EXPECT_EQ(set.Usage(),
            "Usage of ./a b:\n"
            "  -name string\n"
            "    \twho\n"
            "  -v\tverbose (default true)\n");
}

}  // namespace
