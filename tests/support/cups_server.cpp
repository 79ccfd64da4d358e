/*
 * Runs a private cupsd in a folder of its own under /tmp, so that tests can print through real
 * CUPS queues and look at what comes out. The first use writes the configuration, forks the
 * daemon, points CUPS_SERVER at its socket and adds the queues once the scheduler answers. A job
 * sent to a saving queue passes through the testsave backend into that queue's output folder,
 * where the lookup methods find it by polling the files. The daemon's process id and the root
 * folder are the state that start and stop share. Errors travel as strings, and an empty one means
 * success.
 */
#include "support/cups_server.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "support/test_util.h"

namespace testing_util {
namespace {

namespace fs = std::filesystem;

// The driver: PDF out, no network.
constexpr const char* kGenericPdfPpd = "lsb/usr/cupsfilters/Generic-PDF_Printer-PDF.ppd";

// Device URI testsave:/DIR saves each job as DIR/job-<id>.pdf, and the options CUPS hands the
// backend (its fifth argument) as DIR/job-<id>.options, written first. Mode 0700 makes cupsd run
// it as root, so it can write wherever the test wants.
constexpr const char* kTestsaveBackend = R"(#!/bin/sh
if [ $# -eq 0 ]; then
  echo 'direct testsave "Unknown" "Save jobs to a folder"'
  exit 0
fi
dir=${DEVICE_URI#testsave:}
printf '%s\n' "$5" > "$dir/job-$1.options"
if [ -n "$6" ]; then cat "$6"; else cat; fi > "$dir/job-$1.tmp" && mv "$dir/job-$1.tmp" "$dir/job-$1.pdf"
)";

// CUPS tools live in /usr/sbin as well as /usr/bin, and /usr/sbin need not be on PATH.
std::string FindTool(const std::string& name) {
  // PATH wins over the fixed folders. An empty result means not found, and callers must test for
  // it before running anything.
  if (auto found = base::process::LookPath(name)) return *found;
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/"}) {
    std::string p = dir + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// The folder that holds CUPS's own filters, backends and helper programs; its place differs
// between systems, and the first that exists is taken.
std::string CupsLibDir() {
  for (const char* dir : {"/usr/lib/cups", "/usr/libexec/cups"}) {
    if (fs::is_directory(dir)) return dir;
  }
  return "";
}

// Runs a CUPS tool; empty on success, else what it said.
std::string RunTool(const std::string& name, const std::vector<std::string>& args) {
  std::string path = FindTool(name);
  if (path.empty()) return name + " not found";
  ProcResult r = RunProgram(path, args);
  if (r.status == 0) return "";
  // The name and status keep this text from being empty when a tool fails without a word, which
  // callers would take for success.
  return name + " exited " + std::to_string(r.status) + ": " + r.err + r.out;
}

std::string JoinLines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Outlives the failed server object, so each later call of Shared can still give the reason.
std::string g_start_error;

}  // namespace

// Returns null when the server could not start, and fills `why` if given. A failed start is not
// tried again: the static stays null for the rest of the program.
CupsServer* CupsServer::Shared(std::string* why) {
  // Started once; the static's destructor stops it when the program exits.
  static std::unique_ptr<CupsServer> server = [] {
    std::unique_ptr<CupsServer> s(new CupsServer());
    g_start_error = s->Start();
    // The destructor runs Stop, which ends a cupsd that did come up and removes the folder,
    // however far Start got.
    if (!g_start_error.empty()) s.reset();
    return s;
  }();
  if (!server && why) *why = "no private cupsd: " + g_start_error;
  return server.get();
}

std::string CupsServer::Start() {
  std::string cupsd = FindTool("cupsd");
  std::string libdir = CupsLibDir();
  if (cupsd.empty() || libdir.empty()) return "cupsd is not installed";
  if (::geteuid() != 0) return "a private cupsd needs root here";

  // Filters and backends run as user lp: every folder on the way must be traversable.
  char tmpl[] = "/tmp/pa-cups-XXXXXX";
  if (!::mkdtemp(tmpl)) return std::string("mkdtemp: ") + std::strerror(errno);
  root_ = tmpl;
  ::chmod(root_.c_str(), 0755);
  socket_ = root_ + "/cups.sock";

  std::error_code ec;
  for (const char* d : {"etc/ppd", "spool/tmp", "cache", "state", "log", "out", "lib/backend"}) {
    fs::create_directories(root_ + "/" + d, ec);
  }
  for (const char* d : {"cgi-bin", "daemon", "driver", "filter", "monitor", "notifier"}) {
    fs::create_directory_symlink(libdir + "/" + d, root_ + "/lib/" + d, ec);
  }
  // The backends are linked one by one into a real folder, unlike the folders above, so that
  // testsave can be added beside them without writing to the installed one.
  for (const auto& entry : fs::directory_iterator(libdir + "/backend", ec)) {
    fs::create_symlink(entry.path(), root_ + "/lib/backend/" + entry.path().filename().string(),
                       ec);
  }
  WriteFile(root_ + "/lib/backend/testsave", kTestsaveBackend, 0700);

  const std::string& c = root_;
  WriteFile(c + "/etc/cups-files.conf",
            JoinLines({"SystemGroup root", "ServerRoot " + c + "/etc", "ServerBin " + c + "/lib",
                       "RequestRoot " + c + "/spool", "TempDir " + c + "/spool/tmp",
                       "CacheDir " + c + "/cache", "StateDir " + c + "/state",
                       "Printcap " + c + "/printcap", "AccessLog " + c + "/log/access_log",
                       "ErrorLog " + c + "/log/error_log", "PageLog " + c + "/log/page_log",
                       "FileDevice Yes"}));
  // Requests() relies on AccessLogLevel all, and the job-name lookup on JobPrivateValues none,
  // which leaves job names readable. With abort-job, a failed job is dropped and does not stop its
  // queue.
  WriteFile(c + "/etc/cupsd.conf",
            JoinLines({"LogLevel info", "Listen " + socket_, "Browsing No", "WebInterface No",
                       "DefaultAuthType None", "ErrorPolicy abort-job", "<Location />",
                       "  Order allow,deny", "  Allow all", "</Location>", "<Policy default>",
                       "  JobPrivateAccess all", "  JobPrivateValues none",
                       "  SubscriptionPrivateAccess all", "  SubscriptionPrivateValues none",
                       "  <Limit All>", "    Order deny,allow", "  </Limit>", "</Policy>",
                       "AccessLogLevel all"}));

  // These strings are built before the fork: the child of a threaded program must not allocate,
  // since another thread may have held the allocator's lock.
  std::string conf = c + "/etc/cupsd.conf", files_conf = c + "/etc/cups-files.conf";
  std::string out_log = c + "/log/cupsd.out";
  pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
#ifdef __linux__
    // A test program that dies without running its exit handlers takes cupsd with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // _exit skips the exit handlers and buffered output copied from the test program. The parent
    // sees the early end in its waiting loop.
    if (in < 0 || out < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execl(cupsd.c_str(), cupsd.c_str(), "-f", "-c", conf.c_str(), "-s", files_conf.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // With -f cupsd stays in the foreground, so this is the daemon's own id and Stop can signal and
  // reap it.
  pid_ = pid;
  ::setenv("CUPS_SERVER", socket_.c_str(), 1);

  // cupsd answers within a tenth of a second; give it ten. lpstat -r exits 0 either way: only
  // its words tell.
  std::string lpstat = FindTool("lpstat");
  if (lpstat.empty()) return "lpstat not found";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // The answer is compared word for word, so it must not be translated.
    RunOptions c_locale;
    c_locale.env["LC_ALL"] = "C";
    if (RunProgram(lpstat, {"-r"}, c_locale).out == "scheduler is running\n") break;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // waitpid has reaped the process, and its number may be reused; -1 keeps Stop from
      // signalling it.
      pid_ = -1;
      return "cupsd exited at start: " + ReadFile(out_log) + ErrorLog();
    }
    if (std::chrono::steady_clock::now() > deadline) return "cupsd did not come up: " + ErrorLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::string err = CreateQueues();
  if (!err.empty()) err += "\ncupsd's error log:\n" + ErrorLog();
  return err;
}

std::string CupsServer::CreateQueues() {
  for (const char* q : {kOffice, kOfficeColor}) {
    if (std::string err = AddSavingQueue(q); !err.empty()) return err;
  }
  if (std::string err = RunTool(
          "lpadmin", {"-p", kRejecting, "-E", "-v", "file:///dev/null", "-m", kGenericPdfPpd});
      !err.empty()) {
    return err;
  }
  // The -E above made the queue accept jobs, so this must come after it.
  return RunTool("cupsreject", {"-r", "test: rejects jobs", kRejecting});
}

// The folder must exist before a job arrives, because the backend's shell redirections do not
// create it. The backend gets the folder back by cutting "testsave:" off the device URI.
std::string CupsServer::AddSavingQueue(const std::string& name) {
  std::string dir = OutputDir(name);
  std::error_code ec;
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0755);
  return RunTool("lpadmin", {"-p", name, "-E", "-v", "testsave:" + dir, "-m", kGenericPdfPpd});
}

// Takes a path as Outputs returns it: ".../job-7.pdf" leads to ".../job-7.options".
std::string CupsServer::OptionsOf(const std::string& output) {
  std::string path = output;
  if (path.ends_with(".pdf")) path.resize(path.size() - 4);
  std::string text = testing_util::ReadFile(path + ".options");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string CupsServer::OutputDir(std::string_view queue) const {
  return root_ + "/out/" + std::string(queue);
}

std::vector<std::string> CupsServer::Outputs(std::string_view queue) const {
  // The whole name must match, so "job-7.tmp" is passed over. The backend renames a job to .pdf
  // only when it is fully written, so a listed file is complete.
  static const std::regex kJob(R"(job-(\d+)\.pdf)");
  std::vector<std::pair<long, std::string>> jobs;
  std::string dir = OutputDir(queue);
  for (const std::string& name : ListDir(dir)) {
    std::smatch m;
    if (std::regex_match(name, m, kJob)) jobs.emplace_back(std::stol(m[1]), dir + "/" + name);
  }
  // Sorted by number, since by name "job-10.pdf" would come before "job-9.pdf".
  std::sort(jobs.begin(), jobs.end());
  std::vector<std::string> out;
  for (auto& [id, path] : jobs) out.push_back(path);
  return out;
}

// Returns what is there when time runs out, so the caller must check the size; it may also hold
// more than `count`.
std::vector<std::string> CupsServer::WaitForOutputs(std::string_view queue, size_t count,
                                                    std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<std::string> out = Outputs(queue);
    if (out.size() >= count || std::chrono::steady_clock::now() > deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

namespace {

bool ListsJobNamed(std::string_view name) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  const char* attrs[] = {"job-id", "job-name"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                attrs);
  // cupsDoRequest frees the request, so only the answer is left to delete.
  ipp_t* answer = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  bool named = false;
  // The attributes of all jobs come in one flat list. The separators between jobs have no name,
  // hence the null check.
  for (ipp_attribute_t* a = ippFirstAttribute(answer); a != nullptr; a = ippNextAttribute(answer)) {
    const char* attr_name = ippGetName(a);
    const char* text = ippGetString(a, 0, nullptr);
    if (attr_name != nullptr && std::string_view(attr_name) == "job-name" && text != nullptr &&
        name == text) {
      named = true;
    }
  }
  ippDelete(answer);
  return named;
}

}  // namespace

// Waits until no job in any state is listed under this name, looking up to 200 times at 100 ms,
// about 20 seconds in all.
bool CupsServer::WaitUntilPutAway(std::string_view name) const {
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!ListsJobNamed(name)) return true;
  }
  return false;
}

std::string CupsServer::ErrorLog() const {
  return ReadFile(root_ + "/log/error_log");
}

std::vector<std::string> CupsServer::Requests() const {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(root_ + "/log/access_log"));
  for (std::string line; std::getline(in, line);) {
    // IPP requests travel as HTTP POST, so this leaves out plain page fetches.
    if (line.find("\"POST ") != std::string::npos) out.push_back(line);
  }
  return out;
}

void CupsServer::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int st = 0;
    // waitpid gives 0 while cupsd still runs. After five seconds it is killed, and the blocking
    // wait then reaps it.
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
  // Comes last, as cupsd uses these files until it has exited.
  if (!root_.empty()) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

CupsServer::~CupsServer() {
  Stop();
}

std::string PdfInfo(const std::string& pdf) {
  std::string tool = FindTool("pdfinfo");
  if (tool.empty()) return "";
  ProcResult r = RunProgram(tool, {pdf});
  return r.status == 0 ? r.out : "";
}

// Gives -1 when pdfinfo is absent, fails or prints no page count; a line "Pages:   3" gives 3.
int PdfPages(const std::string& pdf) {
  static const std::regex kPages(R"(Pages:\s+(\d+))");
  std::string info = PdfInfo(pdf);
  std::smatch m;
  if (!std::regex_search(info, m, kPages)) return -1;
  return std::stoi(m[1]);
}

}  // namespace testing_util
