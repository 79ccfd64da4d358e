/*
 * Installs and removes a per-user launchd job by writing a property list and driving launchctl.
 * Install and Uninstall both take the plist path from launchAgentPath, so they meet on the same
 * file only while HOME stays the same. Install renders the document with PlistDocument, writes it,
 * then replaces the loaded job with the new one; Uninstall unloads the job and deletes the file.
 */
#include "service/launch_agent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"

namespace service {
namespace {

using base::Error;

// Copies byte by byte, so UTF-8 text passes through: no byte of a multi-byte character equals one
// of these three. Quotes stay as they are, which suits element text but not attribute values.
std::string EscapeXml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The user's graphical login session, read afresh for each command.
std::string Domain() {
  return fmt::format("gui/{}", ::getuid());
}

// Runs launchctl with its output discarded and standard input from /dev/null.
base::Status Launchctl(std::vector<std::string> args) {
  return base::process::Run("launchctl", args, base::process::Output::kDiscard).status;
}

}  // namespace

std::string PlistDocument(std::string_view label, const std::vector<std::string>& args) {
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "    <key>Label</key>\n";
  doc += "    <string>" + EscapeXml(label) + "</string>\n";
  doc +=
      "    <key>ProgramArguments</key>\n"
      "    <array>\n";
  for (const std::string& a : args) doc += "        <string>" + EscapeXml(a) + "</string>\n";
  // With both keys true, launchd starts the program once the plist is loaded and again when it
  // exits, so the bootstrap in Install already runs it.
  doc +=
      "    </array>\n"
      "    <key>RunAtLoad</key>\n"
      "    <true/>\n"
      "    <key>KeepAlive</key>\n"
      "    <true/>\n"
      "</dict>\n"
      "</plist>\n";
  return doc;
}

base::Result<std::string> launchAgentPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Error("$HOME is not defined").Wrap("home dir");
  }
  return base::path::Join(home, "Library", "LaunchAgents", std::string(kLabel) + ".plist");
}

base::Status Install(std::string_view exe_path, const std::vector<std::string>& extra_args) {
  // launchd does not start the job in the installer's working directory, so a relative path would
  // not lead to the program.
  auto exe = base::path::Abs(exe_path);
  if (!exe) return exe.error().Wrap("abs path");

  auto plist = launchAgentPath();
  if (!plist) return plist.error();

  if (base::Status s = base::files::MkdirAll(base::path::Dir(*plist), 0755); !s) {
    return s.error().Wrap("create launch agent dir");
  }

  // Truncating keeps the tail of a longer earlier plist from surviving. The umask narrows 0666,
  // for example 022 leaves 0644.
  base::Fd file(::open(plist->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid()) return Error::FromErrno(errno, "open " + *plist).Wrap("create plist");

  std::vector<std::string> args{*exe};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  if (base::Status s = base::files::WriteAll(file.get(), PlistDocument(kLabel, args)); !s) {
    const Error& e = s.error();
    std::string what = "write " + *plist;
    return (e.sys_errno() != 0 ? Error::FromErrno(e.sys_errno(), what)
                               : Error(what + ": " + e.message()))
        .Wrap("write plist");
  }

  (void)Launchctl({"bootout", Domain(), *plist});  // nothing may be loaded yet
  // bootstrap fails for a job that is already loaded, hence the bootout before it. On an error
  // here the new plist stays on disk.
  if (base::Status s = Launchctl({"bootstrap", Domain(), *plist}); !s) {
    return s.error().Wrap("launchctl bootstrap");
  }
  if (base::Status s = Launchctl({"enable", Domain() + "/" + std::string(kLabel)}); !s) {
    base::log::Print(fmt::format("service: launchctl enable warning: {}", s.error().message()));
  }
  base::log::Print(fmt::format("service: installed launch agent {} at {}", kLabel, *plist));
  return base::Ok();
}

base::Status Uninstall() {
  auto plist = launchAgentPath();
  if (!plist) return plist.error();

  (void)Launchctl({"bootout", Domain(), *plist});  // it may not be loaded
  // The file goes after the bootout, which is given its path. ENOENT counts as success, so
  // Uninstall can be repeated.
  if (::unlink(plist->c_str()) != 0 && errno != ENOENT) {
    return Error::FromErrno(errno, "remove " + *plist).Wrap("remove plist");
  }
  base::log::Print(fmt::format("service: uninstalled launch agent {}", kLabel));
  return base::Ok();
}

}  // namespace service
