/*
 * Pins down how a TOML file becomes a config::Config: which texts are refused and with what
 * message, which defaults and path rules apply, and what the printer lookups return. Table-driven
 * cases go through LoadText, which writes config.toml in a temporary folder and hands it to
 * config::Load; ErrorOf turns the outcome into text that can be compared. Expected type errors
 * carry line numbers, so tests that add keys to kValid depend on its exact layout. Some tests
 * change the working directory or PATH for the whole process, and a destructor puts the old value
 * back when the test ends.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "base/path.h"
#include "support/test_util.h"

namespace {

using testing_util::TempDir;
using testing_util::WriteFile;

// Enough for validate to pass; tests append to it.
constexpr const char* kValid =
    "[server]\naddress = \"print.example:7000\"\nclient_key = \"k\"\n"
    "[tls]\ncert_file = \"c.pem\"\nkey_file = \"k.pem\"\nca_file = \"ca.pem\"\n";

// Writes `content` to <dir>/config.toml and loads it.
base::Result<config::Config> LoadText(const TempDir& dir, std::string_view content) {
  // The file name is fixed, so a second call with the same TempDir replaces the text of the case
  // before. That lets a table of cases share one folder and build the expected path once.
  WriteFile(dir / "config.toml", content);
  return config::Load(dir / "config.toml");
}

// A load that succeeds gives a fixed text instead of touching error(), so an unexpected success
// shows up in EXPECT_EQ as "(loaded)" against the message that was wanted.
std::string ErrorOf(const base::Result<config::Config>& r) {
  return r.has_value() ? "(loaded)" : r.error().message();
}

// Changes the working directory for the life of the object.
class ScopedChdir {
 public:
  // The member is initialised before the body runs, so old_ holds the directory from before chdir.
  // Getwd's result is dereferenced at once: the working directory must be readable when the object
  // is made.
  explicit ScopedChdir(const std::string& dir) : old_(*base::path::Getwd()) {
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  // Locals are destroyed in reverse order, so an object declared after its TempDir leaves the
  // folder before the TempDir's own destructor runs. Keep that order of declarations.
  ~ScopedChdir() { (void)::chdir(old_.c_str()); }

 private:
  std::string old_;
};

// A text may break several rules at once, and the expected message shows which check comes first.
// The empty text lacks the address, the client key and the TLS files, yet the address is what gets
// reported; with an address but nothing else, it is the client key.
TEST(ConfigValidate, FirstFailingCheckInOrder) {
  // This block and the next end in a line feed, so another table header can be appended directly.
  const std::string server = "[server]\naddress = \"a:1\"\nclient_key = \"k\"\n";
  const std::string tls = "[tls]\ncert_file = \"c\"\nkey_file = \"k\"\nca_file = \"ca\"\n";
  struct Case {
    std::string toml;
    std::string want;  // after "config: "
  } cases[] = {
      {"", "server.address must not be empty"},
      {"address = \"a:1\"\n[server]\nclient_key = \"k\"\n", "server.address must not be empty"},
      {"[server]\naddress = \"a:1\"\n", "server.client_key must not be empty"},
      {server, "tls.cert_file, tls.key_file, and tls.ca_file are all required"},
      {server + "[tls]\ncert_file = \"c\"\nkey_file = \"k\"\n",
       "tls.cert_file, tls.key_file, and tls.ca_file are all required"},
      {server + tls + "[[printers]]\nsystem_name = \"q\"\n",
       "every printer must have a non-empty id"},
      {server + tls + "[[printers]]\nid = \"A\"\n", "printer \"A\": system_name must not be empty"},
      // The second A lacks its system name: that is reported, not the duplicate.
      {server + tls + "[[printers]]\nid = \"A\"\nsystem_name = \"q\"\n[[printers]]\nid = \"A\"\n",
       "printer \"A\": system_name must not be empty"},
      {server + tls +
           "[[printers]]\nid = \"A\"\nsystem_name = \"q\"\n"
           "[[printers]]\nid = \"A\"\nsystem_name = \"r\"\n",
       "duplicate printer id \"A\""},
      // Two defaults are reported only once every printer has passed its own checks.
      {server + tls +
           "[[printers]]\nid = \"A\"\nsystem_name = \"q\"\nis_default = true\n"
           "[[printers]]\nid = \"B\"\nsystem_name = \"q\"\nis_default = true\n"
           "[[printers]]\nid = \"\"\nsystem_name = \"q\"\n",
       "every printer must have a non-empty id"},
      {server + tls +
           "[[printers]]\nid = \"A\"\nsystem_name = \"q\"\nis_default = true\n"
           "[[printers]]\nid = \"B\"\nsystem_name = \"q\"\nis_default = true\n",
       "at most one printer can be marked is_default"},
      {server + tls + "[[printers]]\nid = \"a\\n\"\n",
       "printer \"a\\n\": system_name must not be empty"},
  };
  TempDir dir;
  // In the last case TOML reads the two characters \n in the id as a line feed, and the message
  // shows it escaped again, so the error stays on one line.
  for (const Case& c : cases) {
    // The whole message is compared, so a reworded check has to be changed here too.
    EXPECT_EQ(ErrorOf(LoadText(dir, c.toml)), "config: " + c.want) << c.toml;
  }
  // Checks see the values as read: an absolute cert path passes as it is.
  EXPECT_TRUE(LoadText(dir, server + tls).has_value());
}

TEST(ConfigLoad, ReadFailuresNameTheAbsolutePath) {
  TempDir dir;
  // Cleaned because the messages name the path in that form.
  const std::string missing = base::path::Clean(dir / "config.toml");
  auto r = config::Load(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "config: read \"" + missing + "\": open " + missing + ": no such file or directory");
  // The kind of the error survives the "config: read" text put around it, so a caller can tell a
  // missing file from other failures without searching the message.
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kNotFound));

  ::mkdir((dir / "folder").c_str(), 0755);
  // Cleaning drops the trailing slash from the message. A folder can be opened for reading on
  // POSIX systems, so the failure comes from the read and the text says "read" where the missing
  // file above says "open".
  EXPECT_EQ(ErrorOf(config::Load(dir / "folder/")),
            "config: read \"" + base::path::Clean(dir / "folder") + "\": read " +
                base::path::Clean(dir / "folder") + ": is a directory");

  // A relative path is made absolute against the working directory and cleaned.
  ScopedChdir cd(dir.path());
  // No folder x exists, yet the path resolves: cleaning works on the text and removes "x/.."
  // without asking the file system. What remains is config.toml in the working directory, the same
  // path as `missing`. The comparison also needs Getwd to spell the folder as TempDir does.
  EXPECT_EQ(ErrorOf(config::Load("./x/../config.toml")),
            "config: read \"" + missing + "\": open " + missing + ": no such file or directory");
}

TEST(ConfigLoad, UnreadableFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempDir dir;
  const std::string path = dir / "secret.toml";
  // Mode 0000 denies even the owner. The content is valid, so the permission is the one thing that
  // can make this load fail.
  WriteFile(path, kValid, 0000);
  EXPECT_EQ(ErrorOf(config::Load(path)),
            "config: read \"" + path + "\": open " + path + ": permission denied");
}

// Messages come in two forms. Text that is not well-formed TOML gets a line and a column; a
// well-formed value of the wrong type gets a line and the dotted key in the loader's own spelling,
// so Address in the file is reported as server.address. For a table of the wrong kind, the line is
// that of its header.
TEST(ConfigLoad, ParseFailures) {
  struct Case {
    // A std::string and not a C string, since one case holds a NUL byte. Its length is given as 9:
    // seven characters for a = "x", then the NUL and the line feed, which a C string would lose.
    std::string toml;
    std::string want;  // after config: parse "<path>":
  } cases[] = {
      {"[server\n", "line 1, column 8: "},
      {"address = \"\xff\"\n", "line 1, column "},  // not UTF-8
      {"# caf\xe9\n", "line 1, column "},           // not even in a comment
      {"a = 1\na = 2\n", "line 2, column "},
      {std::string("a = \"x\"\0\n", 9), "line 1, column "},
      {"[server]\naddress = 7000\n", "line 2: server.address: expected a string, found an integer"},
      {"[server]\nAddress = true\n", "line 2: server.address: expected a string, found a boolean"},
      {"[tls]\n\ncert_dir = [\"a\"]\n", "line 3: tls.cert_dir: expected a string, found an array"},
      {"[logging]\ndebug = \"yes\"\n", "line 2: logging.debug: expected a boolean, found a string"},
      {"[cleanup]\nafter_print = 1\n",
       "line 2: cleanup.after_print: expected a boolean, found an integer"},
      {"[storage]\ntemp_dir = 1979-05-27\n",
       "line 2: storage.temp_dir: expected a string, found a date"},
      {"server = \"a:1\"\n", "line 1: server: expected a table, found a string"},
      {"[[tls]]\n", "line 1: tls: expected a table, found an array"},
      {"[printers]\nid = \"a\"\n", "line 1: printers: expected an array of tables, found a table"},
      {"printers = [1]\n", "line 1: printers: expected an array of tables, found an integer"},
      {"[[printers]]\ncopies = 1.5\n",
       "line 2: printers.copies: expected an integer, found a float"},
      {"[[printers]]\ncopies = \"2\"\n",
       "line 2: printers.copies: expected an integer, found a string"},
      {"[[printers]]\nscale = \"1\"\n", "line 2: printers.scale: expected a float, found a string"},
      {"[[printers]]\nid = 5\n", "line 2: printers.id: expected a string, found an integer"},
      {"[[printers]]\nid = \"a\"\n[[printers]]\nlandscape = \"no\"\n",
       "line 4: printers.landscape: expected a boolean, found a string"},
  };
  TempDir dir;
  const std::string prefix = "config: parse \"" + base::path::Clean(dir / "config.toml") + "\": ";
  for (const Case& c : cases) {
    std::string got = ErrorOf(LoadText(dir, c.toml));
    // Only as much of the message is compared as `want` spells out. Entries that end in "column "
    // or ": " leave the column number or the reader's own wording open. If the message is shorter
    // than that, substr returns what there is and the comparison fails.
    EXPECT_EQ(got.substr(0, prefix.size() + c.want.size()), prefix + c.want) << c.toml;
  }
}

// The TOML reader descends once per part of a key. Keys of up to 20,000 parts load as before;
// a longer one is refused before the reader sees it. Dots in strings, comments and numbers are no
// key parts.
TEST(ConfigLoad, KeyDepthLimit) {
  // The first part is there before the loop, which adds parts - 1 more: key(3) gives "a.a.a".
  auto key = [](int parts) {
    std::string k = "a";
    for (int i = 1; i < parts; ++i) k += ".a";
    return k;
  };
  // Three times the limit of 20000, so a count that mistook dots in strings or comments for key
  // parts would refuse the text.
  const std::string many_dots(60000, '.');
  // A key of exactly 20000 parts is tried as a table header, as a dotted key and inside an inline
  // table, the places where the grammar lets such a key stand. These texts pass the limit and then
  // fail for want of a server address, which shows that they got through the reader and as far as
  // validation.
  struct Case {
    std::string toml;
    std::string want;  // the error, after config: "
  } cases[] = {
      {"[" + key(20000) + "]\n", "server.address must not be empty"},
      {key(20000) + " = 1\n", "server.address must not be empty"},
      {"x = { " + key(20000) + " = 1 }\n", "server.address must not be empty"},
      {"[" + key(20001) + "]\n",
       "parse \"{}\": line 1: a key of 20001 parts is longer than the 20000 allowed"},
      {"\n\nx = [\n  { " + key(20001) + " = 1 },\n]\n",
       "parse \"{}\": line 4: a key of 20001 parts is longer than the 20000 allowed"},
      {"[ a . \"b.c\" . 'd' ]\n" + key(3) + " = 1.5\n", "server.address must not be empty"},
      {"s = \"" + many_dots + "\"\nl = '" + many_dots + "'\nm = \"\"\"\n" + many_dots +
           "\"\"\"\n# " + many_dots + "\n",
       "server.address must not be empty"},
  };
  TempDir dir;
  const std::string path = base::path::Clean(dir / "config.toml");
  for (const Case& c : cases) {
    std::string want = "config: " + c.want;
    // Parse errors name the file, whose path is not known until the TempDir exists, so the table
    // has {} in its place. Validation messages name no file and have nothing to replace.
    if (size_t at = want.find("{}"); at != std::string::npos) want.replace(at, 2, path);
    // The shortened text keeps a failing case from printing tens of thousands of characters.
    EXPECT_EQ(ErrorOf(LoadText(dir, c.toml)), want) << c.toml.substr(0, 60);
  }
}

TEST(ConfigLoad, ReadingRules) {
  TempDir dir;
  // Names without regard to case; unknown tables and keys ignored; exact names win over others.
  auto r = LoadText(dir,
                    "address = \"top-level is ignored\"\n"
                    "[Server]\nADDRESS = \"print.example:7000\"\nClient_Key = \"key\"\n"
                    "timeout = 5\n"
                    "[TLS]\ncert_file = \"/c.pem\"\nkey_file = \"/k.pem\"\nca_file = \"/ca.pem\"\n"
                    "[storage]\nTemp_Dir = \"/wrong\"\ntemp_dir = \"/right\"\n"
                    "[Logging]\ndebug = true\nlog_file = \"agent.log\"\n"
                    "[cleanup]\nAFTER_PRINT = true\n"
                    "[extra]\nanything = [1, \"two\"]\n"
                    "[[Printers]]\nID = \"p\"\nSystem_Name = \"q\"\nLandscape = true\nscale = 2\n"
                    "unknown = { a = 1 }\n");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Server.Address, "print.example:7000");
  EXPECT_EQ(r->Server.ClientKey, "key");
  // A key that is absent leaves its string empty; Load fills in no interval of its own, so whoever
  // uses the value has to handle the empty text.
  EXPECT_EQ(r->Server.ReconnectInterval, "");
  EXPECT_EQ(r->TLS.CertFile, "/c.pem");
  // Temp_Dir and temp_dir are two different keys to TOML, so having both is no duplicate. The
  // loader, which would accept either, takes the exact spelling.
  EXPECT_EQ(r->Storage.TempDir, "/right");
  EXPECT_EQ(r->Storage.TransferDir, "");
  EXPECT_TRUE(r->Logging.Debug);
  EXPECT_EQ(r->Logging.LogFile, "agent.log");  // stored as read, not resolved
  EXPECT_TRUE(r->Cleanup.AfterPrint);
  EXPECT_FALSE(r->Cleanup.AfterTransfer);
  ASSERT_EQ(r->Printers.size(), 1u);
  EXPECT_EQ(r->Printers[0].ID, "p");
  EXPECT_EQ(r->Printers[0].SystemName, "q");
  EXPECT_TRUE(r->Printers[0].Landscape);
  // The file has the integer 2: an integer is accepted where a float is expected. The reverse does
  // not hold, as ParseFailures shows with copies = 1.5.
  EXPECT_EQ(r->Printers[0].Scale, 2.0);

  // Values stay exactly as read, and an inline array of tables serves as well.
  r = LoadText(dir,
               "printers = [{ id = \" A \", name = \"Büro\", system_name = \"Q\" }]\n"
               "[server]\naddress = \"a\"\nclient_key = \"k\"\nreconnect_interval = \"five\"\n"
               "[tls]\ncert_file = \"c\"\nkey_file = \"k\"\nca_file = \"ca\"\n");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->Printers.size(), 1u);
  // The blanks around the id are kept, so a lookup has to give them as well.
  EXPECT_EQ(r->Printers[0].ID, " A ");
  EXPECT_EQ(r->Printers[0].Name, "Büro");
  // Load does not judge this text, unlike reconnect_max, where "five" is refused (see
  // ReconnectMax).
  EXPECT_EQ(r->Server.ReconnectInterval, "five");
}

// The range is tried at both ends, 0 and 10000, and one step beyond each. A value outside it
// refuses the whole file; it is not moved to the nearest limit.
TEST(ConfigLoad, RecoveryAndRepeatGuardKeys) {
  struct Case {
    std::string storage;  // the [storage] table's keys
    bool resume;
    int64_t remember;
    std::string error;  // empty: loads
  } cases[] = {
      {"", false, 0, ""},
      {"resume_print_jobs = true\nremember_transfers = 500\n", true, 500, ""},
      {"Resume_Print_Jobs = false\nremember_transfers = 0\n", false, 0, ""},
      {"remember_transfers = 10000\n", false, 10000, ""},
      {"remember_transfers = -1\n", false, 0,
       "config: storage.remember_transfers must be between 0 and 10000, not -1"},
      {"remember_transfers = 10001\n", false, 0,
       "config: storage.remember_transfers must be between 0 and 10000, not 10001"},
      {"remember_transfers = \"5\"\n", false, 0,
       "line 9: storage.remember_transfers: expected an integer, found a string"},
      {"resume_print_jobs = 1\n", false, 0,
       "line 9: storage.resume_print_jobs: expected a boolean, found an integer"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storage);
    auto r = LoadText(dir, std::string(kValid) + "[storage]\n" + c.storage);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->Storage.ResumePrintJobs, c.resume);
      EXPECT_EQ(r->Storage.RememberTransfers, c.remember);
    } else {
      // Searched for and not compared whole, because a type error has the file's path in front of
      // the part given in the table. The common prefix is therefore checked on its own in the next
      // step.
      EXPECT_NE(ErrorOf(r).find(c.error), std::string::npos) << ErrorOf(r);
      EXPECT_TRUE(ErrorOf(r).starts_with("config: ")) << ErrorOf(r);
    }
  }
}

TEST(ConfigLoad, ReconnectMax) {
  // The refused texts fail at different steps. "five" is no duration at all; "0" is accepted as a
  // duration even without a unit and then fails the check that it is longer than 0, as "-1m" does;
  // the bare number 300 fails earlier still, by its type.
  struct Case {
    std::string line;   // added to [server]
    std::string want;   // the stored text
    std::string error;  // empty: loads
  } cases[] = {
      {"", "", ""},
      {"reconnect_max = \"5m\"\n", "5m", ""},
      {"Reconnect_Max = \"1.5s\"\n", "1.5s", ""},
      {"reconnect_max = \"\"\n", "", ""},  // empty: as if unset
      {"reconnect_max = \"five\"\n", "",
       "config: server.reconnect_max: time: invalid duration \"five\""},
      {"reconnect_max = \"0\"\n", "",
       "config: server.reconnect_max must be longer than 0, not \"0\""},
      {"reconnect_max = \"-1m\"\n", "",
       "config: server.reconnect_max must be longer than 0, not \"-1m\""},
      {"reconnect_max = 300\n", "",
       "line 4: server.reconnect_max: expected a string, found an integer"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string text = kValid;
    text.insert(text.find("[tls]"), c.line);
    auto r = LoadText(dir, text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      // The duration is checked while loading but stored as text, so "1.5s" comes back unchanged
      // and its user has to parse it again.
      EXPECT_EQ(r->Server.ReconnectMax, c.want);
    } else {
      EXPECT_NE(ErrorOf(r).find(c.error), std::string::npos) << ErrorOf(r);
    }
  }
}

// The key is off unless set. Neither the string "true" nor the integer 1 is converted to a
// boolean, so a misquoted value refuses the file and does not silently count as off.
TEST(ConfigLoad, PromptStop) {
  struct Case {
    std::string line;  // added to [server]
    bool want;
    std::string error;  // empty: loads
  } cases[] = {
      {"", false, ""},
      {"prompt_stop = true\n", true, ""},
      {"Prompt_Stop = true\n", true, ""},
      {"prompt_stop = false\n", false, ""},
      {"prompt_stop = \"true\"\n", false,
       "line 4: server.prompt_stop: expected a boolean, found a string"},
      {"prompt_stop = 1\n", false,
       "line 4: server.prompt_stop: expected a boolean, found an integer"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string text = kValid;
    text.insert(text.find("[tls]"), c.line);
    auto r = LoadText(dir, text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->Server.PromptStop, c.want);
    } else {
      EXPECT_NE(ErrorOf(r).find(c.error), std::string::npos) << ErrorOf(r);
    }
  }
}

// An absent list and an empty array both load as an empty vector. For a wrong type, the message
// names what was found: the value itself when it is no array ("Office_*" gives a string), or the
// offending element when it is one (["a", 1] gives an integer).
TEST(ConfigLoad, CupsDiscovery) {
  struct Case {
    std::string table;  // added at the end
    bool discover;
    std::vector<std::string> include, exclude;
    std::string error;  // empty: loads
  } cases[] = {
      {"", false, {}, {}, ""},
      {"[cups]\ndiscover = true\n", true, {}, {}, ""},
      {"[cups]\ndiscover = true\ninclude = [\"Office_*\", \"Lab*\"]\nexclude = [\"Guest*\"]\n",
       true,
       {"Office_*", "Lab*"},
       {"Guest*"},
       ""},
      {"[cups]\ninclude = []\n", false, {}, {}, ""},
      {"[cups]\ndiscover = \"yes\"\n",
       false,
       {},
       {},
       "cups.discover: expected a boolean, found a string"},
      {"[cups]\ninclude = \"Office_*\"\n",
       false,
       {},
       {},
       "cups.include: expected an array of strings, found a string"},
      {"[cups]\nexclude = [\"a\", 1]\n",
       false,
       {},
       {},
       "cups.exclude: expected an array of strings, found an integer"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // kValid ends inside [tls], so each addition needs a table header of its own, as those in the
    // table have.
    auto r = LoadText(dir, std::string(kValid) + c.table);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->Cups.Discover, c.discover);
      EXPECT_EQ(r->Cups.Include, c.include);
      EXPECT_EQ(r->Cups.Exclude, c.exclude);
    } else {
      EXPECT_NE(ErrorOf(r).find(c.error), std::string::npos) << ErrorOf(r);
    }
  }
}

// Paths are resolved in two steps: cert_dir against the folder of the configuration file, then the
// certificate files against cert_dir, or against that same folder when cert_dir is empty. With
// cert_dir "/certs/", the key file "../keys/k.pem" becomes /certs/../keys/k.pem and, cleaned,
// /keys/k.pem.
TEST(ConfigLoad, PathResolution) {
  TempDir dir;
  const std::string d = base::path::Clean(dir.path());
  struct Case {
    std::string tls, storage;
    std::string cert_dir, cert_file, key_file, ca_file, temp_dir, transfer_dir;
  } cases[] = {
      {"cert_dir = \"certs\"\ncert_file = \"client.pem\"\nkey_file = \"k.pem\"\nca_file = "
       "\"ca.pem\"",
       "", d + "/certs", d + "/certs/client.pem", d + "/certs/k.pem", d + "/certs/ca.pem", "", ""},
      {"cert_file = \"client.pem\"\nkey_file = \"./k.pem\"\nca_file = \"../ca.pem\"", "", "",
       d + "/client.pem", d + "/k.pem", base::path::Dir(d) + "/ca.pem", "", ""},
      {"cert_dir = \"/certs/\"\ncert_file = \"c.pem\"\nkey_file = \"../keys/k.pem\"\n"
       "ca_file = \"/x//y/../c.pem\"",
       "temp_dir = \"/x//y/../tmp\"\ntransfer_dir = \"out/\"", "/certs", "/certs/c.pem",
       "/keys/k.pem", "/x//y/../c.pem", "/x/tmp", d + "/out"},
      {"cert_dir = \"a//b/..\"\ncert_file = \"c\"\nkey_file = \"k\"\nca_file = \"ca\"",
       "temp_dir = \"~/spool\"", d + "/a", d + "/a/c", d + "/a/k", d + "/a/ca", d + "/~/spool", ""},
      {"cert_file = \"c\"\nkey_file = \"k\"\nca_file = \"ca\"",
       "temp_dir = \"..\"\ntransfer_dir = \"\"", "", d + "/c", d + "/k", d + "/ca",
       base::path::Dir(d), ""},
  };
  for (const Case& c : cases) {
    // The cases' texts have no final line feed, hence the one in front of [storage].
    auto r = LoadText(dir, "[server]\naddress = \"a:1\"\nclient_key = \"k\"\n[tls]\n" + c.tls +
                               "\n[storage]\n" + c.storage + "\n");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->TLS.CertDir, c.cert_dir) << c.tls;
    EXPECT_EQ(r->TLS.CertFile, c.cert_file) << c.tls;
    EXPECT_EQ(r->TLS.KeyFile, c.key_file) << c.tls;
    // An absolute certificate path is kept byte for byte, so /x//y/../c.pem stays as it is.
    EXPECT_EQ(r->TLS.CAFile, c.ca_file) << c.tls;
    // Storage folders are cleaned even when absolute: /x//y/../tmp becomes /x/tmp. A leading ~ has
    // no special meaning and is taken as an ordinary folder name below the configuration folder.
    EXPECT_EQ(r->Storage.TempDir, c.temp_dir) << c.storage;
    // An empty value stays empty. Joined to the configuration folder it would become that folder,
    // and an unset key could no longer be told from a set one.
    EXPECT_EQ(r->Storage.TransferDir, c.transfer_dir) << c.storage;
  }
}

TEST(ConfigLoad, RelativePathsFollowTheFileNotTheWorkingDirectory) {
  TempDir dir;
  ::mkdir((dir / "etc").c_str(), 0755);
  WriteFile(dir / "etc/config.toml", std::string(kValid) + "[storage]\ntemp_dir = \"spool\"\n");
  ScopedChdir cd(dir.path());
  // The argument is looked up from the working directory, <dir>, but the values inside the file
  // are resolved against <dir>/etc. Mixing up the two would give <dir>/spool below.
  auto r = config::Load("etc/config.toml");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->TLS.CertFile, dir / "etc/c.pem");
  EXPECT_EQ(r->Storage.TempDir, dir / "etc/spool");
}

// Load keeps logging.log_file as written, so the caller resolves it with this function and has to
// pass the configuration's path along. An empty log_file stays empty and does not turn into the
// folder itself.
TEST(ConfigLogFile, ResolvedAgainstTheConfigurationFolder) {
  TempDir dir;
  // Needed for the last case: its configuration path is relative and is completed from the working
  // directory, which must therefore be known.
  ScopedChdir cd(dir.path());
  const std::string d = base::path::Clean(dir.path());
  struct Case {
    std::string config_path, log_file, want;
  } cases[] = {
      {"/etc/agent/config.toml", "agent.log", "/etc/agent/agent.log"},
      {"/etc/agent/config.toml", "../log//agent.log", "/etc/log/agent.log"},
      {"/etc/agent/config.toml", "/var/log/x/../agent.log", "/var/log/agent.log"},
      {"/etc/agent/config.toml", "", ""},
      {"conf/config.toml", "logs/agent.log", d + "/conf/logs/agent.log"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(config::LogFilePath(c.config_path, c.log_file), c.want) << c.log_file;
  }
}

// status.file is resolved like the storage folders; ReadAsWritten keeps every value as written
// (the doctor shows them).
TEST(ConfigLoad, StatusFileAndSystemLog) {
  TempDir dir;
  // Ends inside the [tls] table, so text appended without a header, such as "renew = false"
  // further down, is a key of [tls].
  const std::string base =
      "[server]\naddress = \"a:1\"\nclient_key = \"k\"\n"
      "[tls]\ncert_file = \"c\"\nkey_file = \"k\"\nca_file = \"ca\"\n";
  const std::string d = base::path::Clean(dir.path());
  struct Case {
    std::string file, want;
  } cases[] = {
      {"", ""},
      {"run/status.json", d + "/run/status.json"},
      {"/var/run//x/../status.json", "/var/run/status.json"},
      {"~/status.json", d + "/~/status.json"},
  };
  for (const Case& c : cases) {
    auto r = LoadText(dir, base + "[Status]\nFile = \"" + c.file + "\"\n");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Status.File, c.want);
    EXPECT_FALSE(r->Logging.Syslog);
  }
  auto r = LoadText(dir, base + "[logging]\nsyslog = true\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Logging.Syslog);
  // 14 characters are just "config: parse "; what follows holds the path and the line, which
  // matter less here than the refusal of a non-boolean.
  EXPECT_EQ(ErrorOf(LoadText(dir, base + "[logging]\nsyslog = \"yes\"\n")).substr(0, 14),
            "config: parse ");
  // tls.renew: on unless set to false.
  EXPECT_TRUE(r->TLS.Renew);
  auto no_renew = LoadText(dir, base + "renew = false\n");
  ASSERT_TRUE(no_renew.has_value()) << no_renew.error().message();
  EXPECT_FALSE(no_renew->TLS.Renew);
  EXPECT_EQ(ErrorOf(LoadText(dir, base + "renew = 0\n")).substr(0, 14), "config: parse ");

  // This text has neither [server] nor [tls], so Load would refuse it; ReadAsWritten returns it
  // without those checks.
  WriteFile(dir / "config.toml", "[storage]\ntemp_dir = \"~/spool\"\n[status]\nfile = \"s\"\n");
  auto written = config::ReadAsWritten(dir / "config.toml");
  ASSERT_TRUE(written.has_value()) << written.error().message();  // not checked either
  // Load would have turned this into a path below the folder of the file.
  EXPECT_EQ(written->Storage.TempDir, "~/spool");
  EXPECT_EQ(written->Status.File, "s");
  EXPECT_EQ(ErrorOf(config::ReadAsWritten(dir / "missing.toml")).substr(0, 13), "config: read ");
}

TEST(ConfigLoad, UnreadableWorkingDirectoryKeepsThePathAsGiven) {
  TempDir dir;
  ::mkdir((dir / "gone").c_str(), 0755);
  WriteFile(dir / "config.toml", std::string(kValid) +
                                     "[storage]\ntemp_dir = \"spool\"\n"
                                     "transfer_dir = \"/abs//out\"\n");
  // Must come before the rmdir: the constructor reads the current directory and enters the folder,
  // neither of which can be counted on once it is gone.
  ScopedChdir cd(dir / "gone");
  ASSERT_EQ(::rmdir((dir / "gone").c_str()), 0);
  if (base::path::Getwd().has_value()) GTEST_SKIP() << "this system still reads a removed cwd";

  // With no working directory to complete it, the path stays relative, and the message shows it
  // that way.
  EXPECT_EQ(ErrorOf(config::Load("config.toml")),
            "config: read \"config.toml\": open config.toml: no such file or directory");
  // Whether ".." can still be followed out of a removed folder depends on the system, so a failure
  // here skips the rest and does not count against the loader.
  auto r = config::Load("../config.toml");
  if (!r.has_value()) GTEST_SKIP() << "no lookup through a removed folder: " << ErrorOf(r);
  EXPECT_EQ(r->Storage.TempDir, "../spool");  // relative, as nothing can make it absolute
  EXPECT_EQ(r->TLS.CertFile, "../c.pem");
  // An absolute value needs no working directory and is cleaned as usual: "/abs//out" loses its
  // double slash.
  EXPECT_EQ(r->Storage.TransferDir, "/abs/out");
}

// Copies below 1 or left out become 1, so -3 and 0 both end as 1. A scale of zero becomes 1.0, but
// other odd values pass through: -1 and nan load without an error, so code that uses the scale has
// to cope with them.
TEST(ConfigLoad, PrinterDefaults) {
  TempDir dir;
  auto r =
      LoadText(dir, std::string(kValid) +
                        "[[printers]]\nid = \"a\"\nsystem_name = \"q\"\ncopies = -3\nscale = 0\n"
                        "[[printers]]\nid = \"b\"\nsystem_name = \"q\"\ncopies = 0\nscale = -0.0\n"
                        "[[printers]]\nid = \"c\"\nsystem_name = \"q\"\ncopies = 2\nscale = -1\n"
                        "[[printers]]\nid = \"d\"\nsystem_name = \"q\"\nscale = nan\n"
                        "[[printers]]\nid = \"e\"\nsystem_name = \"q\"\nscale = 0.5\n");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto& p = r->Printers;
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0].Copies, 1);
  EXPECT_EQ(p[0].Scale, 1.0);
  EXPECT_EQ(p[1].Copies, 1);
  EXPECT_EQ(p[1].Scale, 1.0);
  // -0.0 compares equal to 0, so it is replaced by the default like a plain zero and leaves no
  // sign behind.
  EXPECT_FALSE(std::signbit(p[1].Scale));
  EXPECT_EQ(p[2].Copies, 2);
  EXPECT_EQ(p[2].Scale, -1.0);
  EXPECT_EQ(p[3].Copies, 1);
  // NaN is unequal to everything, itself included, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(p[3].Scale));
  EXPECT_EQ(p[4].Scale, 0.5);
}

TEST(ConfigLookups, DefaultAndFindPrinter) {
  TempDir dir;
  auto none = LoadText(dir, kValid);
  ASSERT_TRUE(none.has_value());
  // With no printers configured there is no default either: callers must be ready for null.
  EXPECT_EQ(none->DefaultPrinter(), nullptr);
  EXPECT_EQ(none->FindPrinter(""), nullptr);

  // The ids differ in case alone and are not duplicates. Names of keys are matched without regard
  // to case, but the values are not.
  auto two = LoadText(dir, std::string(kValid) +
                               "[[printers]]\nid = \"A\"\nsystem_name = \"q\"\n"
                               "[[printers]]\nid = \"a\"\nsystem_name = \"q\"\n");
  ASSERT_TRUE(two.has_value()) << two.error().message();
  // When none is marked, the first printer in the file is the default. Addresses are compared
  // because the lookups point into the Printers vector itself: the pointers are good only while
  // that Config lives and its vector is left unchanged.
  EXPECT_EQ(two->DefaultPrinter(), &two->Printers[0]);
  EXPECT_EQ(two->FindPrinter("a"), &two->Printers[1]);
  EXPECT_EQ(two->FindPrinter("A"), &two->Printers[0]);
  EXPECT_EQ(two->FindPrinter("A "), nullptr);
  // The view has length 2 and includes the NUL. The lookup compares the full length; one that
  // stopped at the NUL, as C strings do, would find "A".
  EXPECT_EQ(two->FindPrinter(std::string_view("A\0", 2)), nullptr);

  auto marked =
      LoadText(dir, std::string(kValid) +
                        "[[printers]]\nid = \"A\"\nsystem_name = \"q\"\n"
                        "[[printers]]\nid = \"B\"\nsystem_name = \"r\"\nis_default = true\n");
  ASSERT_TRUE(marked.has_value()) << marked.error().message();
  // The mark outranks the order in the file: the second printer wins here.
  EXPECT_EQ(marked->DefaultPrinter(), &marked->Printers[1]);
}

}  // namespace

namespace {

// One configuration for a whole fleet: the client key taken from the machine when it is not
// written. ioreg exists only on macOS; a stand-in on PATH prints what it prints there.
TEST(ConfigLoad, ClientKeyFromTheMachine) {
  TempDir dir;
  const std::string tls = "[tls]\ncert_file = \"c\"\nkey_file = \"k\"\nca_file = \"ca\"\n";
  const std::string server = "[server]\naddress = \"a:1\"\n";
  // gethostname need not end a truncated name with a NUL. The array starts zeroed and the call is
  // told of one byte less, so the last byte stays 0.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);

  // The expected key is cut at find('.'). For a host name without a dot that is npos, and substr
  // then gives the whole name.
  auto r = LoadText(dir, server + "client_key_from = \"hostname\"\n" + tls);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The host name up to its first dot ("Annas-MacBook-Pro.local" on a Mac).
  EXPECT_EQ(r->Server.ClientKey, std::string(host).substr(0, std::string(host).find('.')));
  // A written client_key wins.
  r = LoadText(dir, server + "client_key = \"ws-1\"\nclient_key_from = \"hostname\"\n" + tls);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Server.ClientKey, "ws-1");
  // The check for an empty client_key comes before the check of the source: with no key, an
  // unknown source "mac" is reported as the missing key. Once a key is written, as in the next
  // case, the source itself is refused, although its value would not be needed.
  EXPECT_EQ(ErrorOf(LoadText(dir, server + "client_key_from = \"mac\"\n" + tls)),
            "config: server.client_key must not be empty");
  EXPECT_EQ(
      ErrorOf(LoadText(dir, server + "client_key = \"k\"\nclient_key_from = \"mac\"\n" + tls)),
      "config: server.client_key_from must be \"hostname\" or \"serial\", not \"mac\"");

  // This folder goes in front of PATH, so the script in it is found before a real ioreg on macOS.
  // The old entries stay behind it for other programs.
  const std::string bin = dir / "bin";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  const char* old_path = std::getenv("PATH");
  // Copied before setenv runs, since setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (bin + ":" + saved).c_str(), 1);
  // Restores PATH on every way out of the test, including a failed ASSERT, which returns from the
  // function at once. Later tests in the same process would otherwise inherit the changed value.
  struct RestorePath {
    std::string path;
    ~RestorePath() { ::setenv("PATH", path.c_str(), 1); }
  } restore{saved};
  struct Case {
    std::string ioreg;  // what the stand-in prints
    std::string want;   // the key, or the error
  };
  const Case cases[] = {
      {"+-o J314sAP  <class IOPlatformExpertDevice>\n  {\n    \"IOPlatformUUID\" = \"1A2B\"\n"
       "    \"IOPlatformSerialNumber\" = \"C02XK1ABJG5H\"\n  }\n",
       "C02XK1ABJG5H"},
      {"+-o J314sAP\n", "config: server.client_key_from: ioreg shows no IOPlatformSerialNumber"},
  };
  for (const Case& c : cases) {
    // The script prints nothing and exits with 1 unless it gets exactly these arguments, so a
    // change to the loader's command line shows up as a failure here. The output is placed between
    // single quotes in the shell text, so a case must not contain one.
    testing_util::WriteScript(bin + "/ioreg",
                              "[ \"$*\" = \"-rd1 -c IOPlatformExpertDevice\" ] || exit 1\n"
                              "printf '%s' '" +
                                  c.ioreg + "'\n");
    r = LoadText(dir, server + "client_key_from = \"serial\"\n" + tls);
    // `want` holds either a key or an error, and both outcomes are reduced to one string. The
    // serial number is expected without its quotes and with its case unchanged.
    EXPECT_EQ(r.has_value() ? r->Server.ClientKey : r.error().message(), c.want);
  }
}

TEST(ConfigExample, TheSampleLoadsAndShowsEveryKey) {
  const std::string path = testing_util::SourceDir() + "/config.example.toml";
  auto r = config::Load(path);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const std::string dir = base::path::Dir(base::path::Clean(path));
  EXPECT_EQ(r->Server.ReconnectInterval, "5s");
  EXPECT_EQ(r->TLS.CertFile, dir + "/certs/client.pem");
  EXPECT_EQ(r->Storage.TransferDir, dir + "/received");
  // Also guards the next line, which dereferences DefaultPrinter(): with printers present it is
  // not null.
  ASSERT_EQ(r->Printers.size(), 2u);
  EXPECT_EQ(r->DefaultPrinter()->ID, "office");

  std::string text = testing_util::ReadFile(path);
  // A key counts as shown when it starts a line and is followed by " = ", so a commented-out one
  // does not pass. The line feed in front also keeps "name" from matching inside system_name, and
  // "file" inside log_file. The search ignores which table a key stands in, and a new key is
  // checked only once it is added to this list.
  for (const char* key : {"address",
                          "client_key",
                          "client_key_from",
                          "reconnect_interval",
                          "reconnect_max",
                          "prompt_stop",
                          "cert_dir",
                          "cert_file",
                          "key_file",
                          "ca_file",
                          "temp_dir",
                          "transfer_dir",
                          "debug",
                          "log_file",
                          "after_print",
                          "after_transfer",
                          "id",
                          "name",
                          "system_name",
                          "is_default",
                          "landscape",
                          "copies",
                          "scale",
                          "resume_print_jobs",
                          "remember_transfers",
                          "syslog",
                          "renew",
                          "file",
                          "discover",
                          "include",
                          "exclude"}) {
    EXPECT_NE(text.find(std::string("\n") + key + " = "), std::string::npos) << key;
  }
}

}  // namespace
