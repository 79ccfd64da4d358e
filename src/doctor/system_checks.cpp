// The configuration path and log file, the folders, Word printing and the launch agent: what
// the agent needs of this workstation, looked at without changing anything.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "doctor/checks.h"
#include "print/soffice.h"
#include "service/launch_agent.h"

namespace doctor {
namespace {

using base::text::Quote;

// stat follows symbolic links, so a link to a folder counts as one; any failure, a missing path as
// much as a refused one, is simply false.
bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Writable(const std::string& path) {
  // Creating a file in a folder takes search permission (X_OK) as well as write permission.
  return ::access(path.c_str(), W_OK | X_OK) == 0;
}

// The nearest folder at or above `path` that exists ("/" at worst).
std::string ExistingAncestor(std::string path) {
  while (path != "/" && path != "." && !IsDir(path)) path = base::path::Dir(path);
  // For "/a/b/c" with only /a there, the loop steps to "/a/b" and stops at "/a". It stops at "/"
  // and "." without testing them, which is why FolderCheck asks IsDir about the result again.
  return path;
}

// How many names in `dir` begin with "xfer-" (transfers that never completed).
int LeftOverTransfers(const std::string& dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name).substr(0, 5) == "xfer-") ++n;
    }
    ::closedir(d);
  }
  return n;
}

// The tests build on each other: does the path exist, is it a folder, can it be written. The first
// failure decides the one result, and only a folder that passes all of them is searched for
// left-overs.
Check FolderCheck(const std::string& name, const std::string& key, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOENT alone means that the folder may still be created; other errors, such as no access to
    // a parent or a file in the middle of the path, would stand in the agent's way too.
    if (errno != ENOENT) {
      return {name, Level::kFail, fmt::format("{}: {}", path, base::ErrnoText(errno)),
              fmt::format("set {} to a folder this user can write", key)};
    }
    const std::string parent = ExistingAncestor(base::path::Dir(path));
    if (IsDir(parent) && Writable(parent)) {
      return {name, Level::kOk, path + " does not exist yet; the agent will create it", ""};
    }
    return {name, Level::kFail,
            fmt::format("{} cannot be created: {} is not writable", path, parent),
            fmt::format("create it for this user, or set {} elsewhere", key)};
  }
  if (!S_ISDIR(st.st_mode)) {
    return {name, Level::kFail, path + " is not a folder", fmt::format("set {} to a folder", key)};
  }
  if (!Writable(path)) {
    return {name, Level::kFail, path + " is not writable by this user",
            fmt::format("give this user write access, or set {} elsewhere", key)};
  }
  const int left = LeftOverTransfers(path);
  return {name, Level::kOk,
          fmt::format("{}, writable, {} left-over xfer- file{}", path, left, left == 1 ? "" : "s"),
          ""};
}

// The texts of <key>ProgramArguments</key>'s array, entities decoded.
std::optional<std::vector<std::string>> ProgramArguments(std::string_view doc) {
  // A plain text search, not an XML parser: it finds the key, then the first array after it, and
  // reads the strings between its tags. A missing tag gives nullopt, while an empty array gives an
  // empty list, which CheckLaunchAgent tests for separately.
  size_t at = doc.find("<key>ProgramArguments</key>");
  if (at == std::string_view::npos) return std::nullopt;
  size_t open = doc.find("<array>", at);
  size_t close = doc.find("</array>", at);
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  std::vector<std::string> args;
  // Ends the search at this array's closing tag, so the strings of later keys are not taken for
  // arguments.
  std::string_view array = doc.substr(open, close - open);
  for (size_t s = 0; (s = array.find("<string>", s)) != std::string_view::npos;) {
    s += 8;
    size_t e = array.find("</string>", s);
    if (e == std::string_view::npos) return std::nullopt;
    std::string text;
    std::string_view raw = array.substr(s, e - s);
    // Decodes in a single pass, so decoded text is not decoded again: "&amp;lt;" becomes "&lt;",
    // not "<". After a match, i moves to the entity's last character and the loop's ++i passes it.
    for (size_t i = 0; i < raw.size(); ++i) {
      bool replaced = false;
      for (auto [entity, c] : {std::pair{"&amp;", '&'},
                               {"&lt;", '<'},
                               {"&gt;", '>'},
                               {"&quot;", '"'},
                               {"&apos;", '\''}}) {
        std::string_view ent(entity);
        if (raw.substr(i, ent.size()) == ent) {
          text += c;
          i += ent.size() - 1;
          replaced = true;
          break;
        }
      }
      if (!replaced) text += raw[i];
    }
    args.push_back(std::move(text));
    s = e;
  }
  return args;
}

// The -config value the agent would see in `args` (after the program), as its flag parser
// reads it: "-config v", "-config=v", with one or two hyphens; "config.toml" when absent.
std::string ConfigArgument(const std::vector<std::string>& args) {
  std::string value = "config.toml";
  // Starts at 1 to pass over the program itself. Later values replace earlier ones, so "-config a
  // --config=b" gives "b".
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") break;
    // The first argument that is no flag ends the flags, as does a single "-"; what follows is not
    // looked at.
    if (a.size() < 2 || a[0] != '-') break;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    if (a == "config" && i + 1 < args.size()) {
      value = args[++i];
    } else if (a.substr(0, 7) == "config=") {
      value = std::string(a.substr(7));
    }
  }
  return value;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  // Device and inode numbers settle it when both files exist, so a symbolic or hard link counts as
  // the same file. Otherwise only the cleaned texts can be compared.
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  return base::path::Clean(a) == base::path::Clean(b);
}

// `s` as one word for a POSIX shell: as it is when it holds only safe characters, else in
// single quotes.
std::string ShellWord(const std::string& s) {
  // An empty string needs quotes too, or the word would vanish from the command. "~" is not in the
  // list, so a path that starts with it is quoted and the shell leaves it alone.
  const bool safe = !s.empty() && s.find_first_not_of(
                                      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                      "0123456789/._-+,:@%") == std::string::npos;
  if (safe) return s;
  std::string out = "'";
  // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
  // opens them again: a'b becomes 'a'\''b'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string AbsConfigPath(const Options& options) {
  auto abs = base::path::Abs(options.config_path);
  return abs ? *abs : options.config_path;
}

}  // namespace

bool LaunchAgentInstalled() {
  const std::string plist = CurrentTarget().plist;
  struct stat st {};
  return !plist.empty() && ::stat(plist.c_str(), &st) == 0;
}

// Yields exactly two lines, one for the configuration path and one for the log file, whichever
// branches are taken.
std::vector<Check> CheckConfigPath(const Options& options, const config::Config& cfg,
                                   bool launch_agent_installed) {
  std::vector<Check> out;
  const std::string abs = AbsConfigPath(options);
  if (base::path::IsAbs(options.config_path)) {
    out.push_back({"config path", Level::kOk, "absolute, as launchd needs it", ""});
  } else if (launch_agent_installed) {
    // What launchd runs is in the property list, checked on its own line.
    out.push_back({"config path", Level::kOk,
                   fmt::format("{} is relative; the launch agent's -config is checked below",
                               Quote(options.config_path)),
                   ""});
  } else {
    out.push_back(
        {"config path", Level::kWarn,
         fmt::format("{} is relative, and launchd starts the agent in /",
                     Quote(options.config_path)),
         "install with an absolute path: print-agent -install -config " + ShellWord(abs)});
  }

  if (cfg.Logging.LogFile.empty()) {
    if (launch_agent_installed) {
      out.push_back({"log file", Level::kWarn,
                     "logging.log_file is not set, and launchd discards standard error",
                     "set logging.log_file, e.g. log_file = \"print-agent.log\""});
    } else {
      out.push_back({"log file", Level::kOk, "not set: the log goes to standard error only", ""});
    }
    return out;
  }
  const std::string path = config::LogFilePath(options.config_path, cfg.Logging.LogFile);
  struct stat st {};
  // For an existing file its own permission decides; only when it is missing does the folder
  // matter, as the agent then has to create the file there.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      out.push_back(
          {"log file", Level::kFail, path + " is a folder", "set logging.log_file to a file name"});
    } else if (::access(path.c_str(), W_OK) != 0) {
      out.push_back({"log file", Level::kFail, path + " is not writable by this user",
                     "give this user write access to it"});
    } else {
      out.push_back({"log file", Level::kOk, path + ", appended to", ""});
    }
  } else if (const std::string dir = base::path::Dir(path); !IsDir(dir)) {
    // Never advise creating a folder named "~": the cure for it (rm -rf ~) would delete the
    // home folder.
    const bool tilde = cfg.Logging.LogFile.starts_with("~");
    out.push_back({"log file", Level::kFail, fmt::format("{}: folder {} does not exist", path, dir),
                   tilde ? TildeAdvice(cfg.Logging.LogFile)
                         : "create the folder: mkdir -p " + ShellWord(dir)});
  } else if (!Writable(dir)) {
    out.push_back({"log file", Level::kFail,
                   fmt::format("{}: folder {} is not writable", path, dir),
                   "give this user write access to " + dir});
  } else {
    out.push_back({"log file", Level::kOk, path + ", created at start (mode 0640)", ""});
  }
  return out;
}

// Three lookups feed one answer, in order of their use to an agent started by launchd: launchd's
// own search path, then the application folders, then this user's search path, which is enough
// only when no launch agent is installed.
std::vector<Check> CheckSoffice(const Options& options, bool launch_agent_installed) {
  auto own = base::process::LookPath("soffice");
  auto launchd = base::process::LookPathIn("soffice", options.launchd_path);
  std::optional<std::string> bundled;
  for (const std::string& dir : options.app_dirs) {
    if (auto found = base::process::LookPath(print::SofficeInAppDir(dir))) {
      bundled = *found;
      break;
    }
  }
  if (launchd) return {{"soffice", Level::kOk, *launchd + ", also on launchd's search path", ""}};
  if (bundled) return {{"soffice", Level::kOk, *bundled, ""}};
  if (own) {
    if (!launch_agent_installed) return {{"soffice", Level::kOk, *own, ""}};
    return {{"soffice", Level::kWarn,
             fmt::format("{} is on this search path, not on launchd's ({})", *own,
                         options.launchd_path),
             "install LibreOffice in /Applications, or Word documents fail under launchd"}};
  }
  return {{"soffice", Level::kWarn, "not found: .doc and .docx jobs fail",
           "install LibreOffice to print Word documents"}};
}

std::vector<Check> CheckFolders(const config::Config& cfg) {
  std::vector<Check> out;
  if (cfg.Storage.TempDir.empty()) {
    out.push_back({"temp folder", Level::kFail, "storage.temp_dir is not set: every transfer fails",
                   "set storage.temp_dir"});
  } else {
    out.push_back(FolderCheck("temp folder", "storage.temp_dir", cfg.Storage.TempDir));
  }
  // A save folder equal to the temp folder would only give the same findings twice; an unset
  // transfer_dir gives no line.
  if (!cfg.Storage.TransferDir.empty() && cfg.Storage.TransferDir != cfg.Storage.TempDir) {
    out.push_back(FolderCheck("save folder", "storage.transfer_dir", cfg.Storage.TransferDir));
  }
  return out;
}

std::vector<Check> CheckLaunchAgent(const Options& options) {
  const Target target = CurrentTarget();
  // An empty path in the target stands for one that cannot be told, so launchAgentPath is asked
  // instead and its error can serve as the finding.
  auto plist =
      target.plist.empty() ? service::launchAgentPath() : base::Result<std::string>(target.plist);
  struct stat st {};
  // The order of the two tests matters: plist is dereferenced only when it holds a path. Any stat
  // failure counts as not installed.
  if (!plist || ::stat(plist->c_str(), &st) != 0) {
#if defined(__APPLE__)
    if (!plist) return {{"launch agent", Level::kWarn, plist.error().message(), "set HOME"}};
    return {{"launch agent", Level::kOk, "not installed (" + *plist + ")", ""}};
#else
    return {};
#endif
  }
  auto doc = base::files::ReadRegularFile(*plist, kMaxFileSize);
  if (!doc) {
    return {{"launch agent", Level::kFail, ReadError(*plist, doc.error()),
             "reinstall: print-agent -install -config " + ShellWord(AbsConfigPath(options))}};
  }
  auto args = ProgramArguments(*doc);
  const std::string reinstall =
      target.daemon
          ? "set it up again: deploy.sh --system (docs/deploy.md)"
          : "reinstall: print-agent -install -config " + ShellWord(AbsConfigPath(options));
  // The test for an empty list also guards (*args)[0] below.
  if (!args || args->empty()) {
    return {{"launch agent", Level::kFail, *plist + " has no ProgramArguments", reinstall}};
  }
  std::vector<Check> out;
  out.push_back({"launch agent", Level::kOk, *plist, ""});
  if (auto exe = base::process::LookPath((*args)[0]); exe && base::path::IsAbs(*exe)) {
    out.push_back({"agent program", Level::kOk, *exe, ""});
  } else {
    out.push_back({"agent program", Level::kFail,
                   fmt::format("{} is not an executable file", Quote((*args)[0])), reinstall});
  }
  // Takes -config from the property list, so the lines below compare what launchd would run with
  // the file this doctor was given. The relative case comes first: the agent would resolve such a
  // value against /, but SameFile against the current folder, and the two could then wrongly pass
  // for the same file.
  const std::string value = ConfigArgument(*args);
  if (!base::path::IsAbs(value)) {
    out.push_back({"agent config", Level::kFail,
                   fmt::format("-config {} is relative: launchd starts the agent in /, where it "
                               "reads {}",
                               Quote(value), base::path::Join("/", value)),
                   reinstall});
  } else if (!SameFile(value, AbsConfigPath(options))) {
    out.push_back({"agent config", Level::kWarn,
                   fmt::format("-config {}, not this file", Quote(value)),
                   "check that file too: print-agent-doctor -config " + ShellWord(value)});
  } else {
    out.push_back({"agent config", Level::kOk, "-config " + value + ", this file", ""});
  }
  return out;
}

}  // namespace doctor
