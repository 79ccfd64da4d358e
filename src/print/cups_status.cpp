#include "print/cups_status.h"

#include <cups/cups.h>
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "print/cups_internal.h"

namespace print {

namespace {

std::atomic<uint64_t> g_calls{0};
// The wait in milliseconds; atomic because a watcher thread may still be in a call while a test
// sets the next limits.
std::atomic<int64_t> g_wait_ms{CupsQueryLimits{}.wait.count()};

// The server the calls go to, for messages: a socket path or "host:port".
std::string ServerName() {
  const char* server = cupsServer();
  return server ? server : "";
}

// A wait for an answer that runs out ends the request (libcups would otherwise ask again).
int GiveUp(http_t*, void*) {
  return 0;
}

base::Result<HttpPtr> Connect() {
  g_calls.fetch_add(1, std::memory_order_relaxed);
  // A server that goes away mid-request must give an error, not end the process.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });

  const int wait_ms = static_cast<int>(g_wait_ms.load(std::memory_order_relaxed));
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                              wait_ms, nullptr);
  if (http == nullptr) {
    return base::Error(
        fmt::format("cannot reach CUPS at {}: {}", base::text::Quote(ServerName()),
                    cupsLastErrorString() ? cupsLastErrorString() : "connection failed"));
  }
  httpSetTimeout(http, wait_ms / 1000.0, GiveUp, nullptr);
  return HttpPtr(http);
}

// Why a request got no answer at all, in libcups' words. For a connection that failed (a wait
// that ran out, a server that went away) libcups words the error from errno, which by then may be
// 0 ("Success"); the connection keeps its own error number, which says what happened.
std::string NoAnswerText(http_t* http) {
  if (const int err = httpError(http); err != 0) return std::strerror(err);
  const char* text = cupsLastErrorString();
  if (text == nullptr || *text == '\0' || std::string_view(text) == std::strerror(0)) {
    return ippErrorString(cupsLastError());
  }
  return text;
}

}  // namespace

CupsConnection::CupsConnection() : s_(std::make_unique<State>()) {}
CupsConnection::~CupsConnection() = default;

namespace cups_internal {

// Sends the request (taking it) on the connection, made at the first question, and returns the
// answer, or why there is none.
base::Result<http_t*> Http(CupsConnection::State& c, std::string_view what) {
  if (!c.http && !c.gone) {
    auto http = Connect();
    if (http) {
      c.http = std::move(*http);
    } else {
      c.gone = http.error().message();
    }
  }
  if (c.gone) return base::Error(fmt::format("{}: {}", what, *c.gone));
  return c.http.get();
}

base::Result<IppPtr> Ask(CupsConnection::State& c, ipp_t* request, std::string_view what) {
  IppPtr req(request);  // freed here when it is not sent
  base::Result<http_t*> connected = Http(c, what);
  if (!connected) return connected.error();
  http_t* http = *connected;
  IppPtr answer(cupsDoRequest(http, req.release(), "/"));
  if (!answer) {
    const ipp_status_t status = cupsLastError();
    std::string cause =
        fmt::format("CUPS at {}: {}", base::text::Quote(ServerName()), NoAnswerText(http));
    if (httpError(http) != 0 || status == IPP_STATUS_ERROR_INTERNAL ||
        status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE) {
      // The connection failed: later questions fail at once rather than wait again.
      c.gone = cause;
      c.http.reset();
    }
    return base::Error(fmt::format("{}: {}", what, cause), status == IPP_STATUS_ERROR_NOT_FOUND
                                                               ? base::ErrorKind::kNotFound
                                                               : base::ErrorKind::kOther);
  }
  if (ippGetStatusCode(answer.get()) > IPP_STATUS_OK_CONFLICTING) {
    const ipp_status_t status = ippGetStatusCode(answer.get());
    std::string text = cupsLastErrorString() ? cupsLastErrorString() : "";
    if (text.empty()) text = ippErrorString(status);
    return base::Error(
        fmt::format("{}: CUPS at {}: {}", what, base::text::Quote(ServerName()), text),
        status == IPP_STATUS_ERROR_NOT_FOUND ? base::ErrorKind::kNotFound
                                             : base::ErrorKind::kOther);
  }
  return answer;
}

ipp_t* NewRequest(ipp_op_t op, const std::string& uri) {
  ipp_t* request = ippNewRequest(op);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  return request;
}

void RequestAttributes(ipp_t* request, std::initializer_list<const char*> names) {
  std::vector<const char*> list(names);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(list.size()), nullptr, list.data());
}

std::vector<std::string> Keywords(ipp_attribute_t* attr) {
  std::vector<std::string> out;
  for (int i = 0; attr != nullptr && i < ippGetCount(attr); ++i) {
    const char* s = ippGetString(attr, i, nullptr);
    if (s != nullptr && std::string_view(s) != "none") out.emplace_back(s);
  }
  return out;
}

}  // namespace cups_internal

namespace {

using cups_internal::Ask;
using cups_internal::Keywords;
using cups_internal::NewRequest;
using cups_internal::RequestAttributes;

std::string JobStateName(int state) {
  const char* s = ippEnumString("job-state", state);
  return s ? s : std::to_string(state);
}

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// CUPS leaves "printer-stopped" out of the reasons of a job that waits on a stopped queue
// (job-state-reasons is "none"), although that is why it waits. It is added here, as IPP defines
// it: a pending job whose printer's printer-state is stopped. `uris` are the jobs' printers
// (null for a job left out); each printer is asked once.
void AddPrinterStopped(CupsConnection::State& c, std::vector<CupsJob*>& jobs,
                       const std::vector<std::string>& uris) {
  std::vector<std::pair<std::string, bool>> stopped;  // printer uri -> stopped, asked once each
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (jobs[i] == nullptr) continue;
    CupsJob& job = *jobs[i];
    if (job.state != "pending" || uris[i].empty() || Contains(job.reasons, "printer-stopped")) {
      continue;
    }
    auto known = std::find_if(stopped.begin(), stopped.end(),
                              [&](const auto& p) { return p.first == uris[i]; });
    if (known == stopped.end()) {
      ipp_t* request = NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, uris[i]);
      RequestAttributes(request, {"printer-state"});
      auto answer = Ask(c, request, "look up the job's CUPS queue");
      ipp_attribute_t* state =
          answer ? ippFindAttribute(answer->get(), "printer-state", IPP_TAG_ENUM) : nullptr;
      stopped.emplace_back(uris[i],
                           state != nullptr && ippGetInteger(state, 0) == IPP_PSTATE_STOPPED);
      known = stopped.end() - 1;
    }
    if (known->second) job.reasons.emplace_back("printer-stopped");
  }
}

// One job of a Get-Jobs answer, with what it is matched on.
struct ListedJob {
  CupsJob job;
  std::string uri;
  std::optional<std::string> name;      // job-name, when the answer has it
  std::optional<std::string> document;  // document-name-supplied, when asked and answered
};

// This user's jobs: `which` is "all" or "not-completed". cupsd puts a finished job's attributes
// away about a second after it ends (or a minute after the last question about it); from then on
// it answers a Get-Jobs for its job-name with no job-name at all, unless an attribute that only
// the job's record on disk holds is asked for too (document-name-supplied), which makes it read
// every such record: `read_records` asks for that. Without `names`, only the job number, state,
// reasons and printer are asked, which cupsd answers from memory.
base::Result<std::vector<ListedJob>> ListJobs(CupsConnection::State& c, const char* which,
                                              bool names, bool read_records) {
  ipp_t* request = NewRequest(IPP_OP_GET_JOBS, "ipp://localhost/");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, which);
  ippAddBoolean(request, IPP_TAG_OPERATION, "my-jobs", 1);
  if (read_records) {
    RequestAttributes(request, {"job-id", "job-name", "job-state", "job-state-reasons",
                                "job-printer-uri", "document-name-supplied"});
  } else if (names) {
    RequestAttributes(request,
                      {"job-id", "job-name", "job-state", "job-state-reasons", "job-printer-uri"});
  } else {
    RequestAttributes(request, {"job-id", "job-state", "job-state-reasons", "job-printer-uri"});
  }
  auto answer = Ask(c, request, "list CUPS jobs");
  if (!answer) {
    // cupsd answers "not found" when it has no job to list.
    if (answer.error().Is(base::ErrorKind::kNotFound)) return std::vector<ListedJob>{};
    return answer.error();
  }

  std::vector<ListedJob> jobs;
  ListedJob job;
  auto finish = [&] {
    if (job.job.id > 0) jobs.push_back(std::move(job));
    job = ListedJob{};
  };
  // The jobs follow each other in the answer, one group of job attributes each, with a
  // separator (an attribute without a name) between two groups.
  for (ipp_attribute_t* attr = ippFirstAttribute(answer->get()); attr != nullptr;
       attr = ippNextAttribute(answer->get())) {
    const char* name = ippGetName(attr);
    if (ippGetGroupTag(attr) != IPP_TAG_JOB || name == nullptr) {
      finish();
      continue;
    }
    std::string_view n = name;
    const char* text = ippGetString(attr, 0, nullptr);
    if (n == "job-id" && ippGetValueTag(attr) == IPP_TAG_INTEGER) {
      job.job.id = ippGetInteger(attr, 0);
    } else if (n == "job-name" && text != nullptr) {
      job.name = text;
    } else if (n == "document-name-supplied" && text != nullptr) {
      job.document = text;
    } else if (n == "job-state" && ippGetValueTag(attr) == IPP_TAG_ENUM) {
      job.job.state = JobStateName(ippGetInteger(attr, 0));
    } else if (n == "job-state-reasons") {
      job.job.reasons = Keywords(attr);
    } else if (n == "job-printer-uri") {
      job.uri = text ? text : "";
    }
  }
  finish();
  return jobs;
}

// One job by number, with a Get-Job-Attributes; its printer-stopped reason is left to the
// caller. `uri` receives the job's printer.
base::Result<CupsJob> JobAttributes(CupsConnection::State& c, int id, std::string* uri) {
  ipp_t* request = NewRequest(IPP_OP_GET_JOB_ATTRIBUTES, "ipp://localhost/");
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id);
  RequestAttributes(request, {"job-id", "job-state", "job-state-reasons", "job-printer-uri"});
  auto answer = Ask(c, request, fmt::format("look up CUPS job {}", id));
  if (!answer) return answer.error();
  CupsJob job;
  job.id = id;
  ipp_attribute_t* state = ippFindAttribute(answer->get(), "job-state", IPP_TAG_ENUM);
  if (state == nullptr) {
    return base::Error(fmt::format("look up CUPS job {}: no job-state in the answer", id));
  }
  job.state = JobStateName(ippGetInteger(state, 0));
  job.reasons = Keywords(ippFindAttribute(answer->get(), "job-state-reasons", IPP_TAG_ZERO));
  ipp_attribute_t* printer = ippFindAttribute(answer->get(), "job-printer-uri", IPP_TAG_URI);
  const char* uri_text = printer ? ippGetString(printer, 0, nullptr) : nullptr;
  *uri = uri_text ? uri_text : "";
  return job;
}

}  // namespace

bool IsFinalCupsJobState(std::string_view state) {
  return state == "completed" || state == "canceled" || state == "aborted";
}

base::Result<std::vector<CupsJob>> FindCupsJobs(std::string_view job_name) {
  CupsConnection c;
  // The short question first: the jobs CUPS has in memory (every job not yet finished, and a
  // finished one until it is put away) answer with their names. Only when the job is not among
  // them and some finished job came without its name is CUPS asked to read its records.
  auto listed = ListJobs(*c.s_, "all", true, false);
  if (!listed) return listed.error();
  auto named = [&](const ListedJob& j) { return j.name && *j.name == job_name; };
  const bool found = std::any_of(listed->begin(), listed->end(), named);
  const bool nameless =
      std::any_of(listed->begin(), listed->end(), [](const ListedJob& j) { return !j.name; });
  if (!found && nameless) {
    listed = ListJobs(*c.s_, "all", true, true);
    if (!listed) return listed.error();
  }

  std::vector<CupsJob> jobs;
  std::vector<std::string> uris;
  for (ListedJob& j : *listed) {
    // A job whose name still does not come is known by its document's name, which lp and lpr
    // also set to the file's base name.
    const bool matches = j.name ? *j.name == job_name : j.document && *j.document == job_name;
    if (!matches) continue;
    jobs.push_back(std::move(j.job));
    uris.push_back(std::move(j.uri));
  }
  std::vector<CupsJob*> each;
  for (CupsJob& j : jobs) each.push_back(&j);
  AddPrinterStopped(*c.s_, each, uris);
  // Newest first (CUPS numbers jobs in the order they come).
  std::sort(jobs.begin(), jobs.end(),
            [](const CupsJob& a, const CupsJob& b) { return a.id > b.id; });
  return jobs;
}

std::vector<base::Result<CupsJob>> CupsConnection::Jobs(const std::vector<int>& ids) {
  std::vector<base::Result<CupsJob>> out(ids.size(), base::Error("not asked"));
  std::vector<std::string> uris(ids.size());
  std::vector<bool> asked(ids.size(), false);
  // One question for every job still going: a followed job is found among them, or has ended
  // (or CUPS no longer knows it), which only a question about that job tells.
  if (ids.size() > 1) {
    auto listed = ListJobs(*s_, "not-completed", false, false);
    if (!listed) {
      for (auto& r : out) r = listed.error();
      return out;
    }
    for (ListedJob& j : *listed) {
      auto it = std::find(ids.begin(), ids.end(), j.job.id);
      if (it == ids.end()) continue;
      const size_t i = static_cast<size_t>(it - ids.begin());
      if (asked[i]) continue;
      out[i] = std::move(j.job);
      uris[i] = std::move(j.uri);
      asked[i] = true;
    }
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (asked[i]) continue;
    out[i] = JobAttributes(*s_, ids[i], &uris[i]);
  }
  std::vector<CupsJob*> each;
  for (auto& r : out) each.push_back(r ? &*r : nullptr);
  AddPrinterStopped(*s_, each, uris);
  return out;
}

base::Result<CupsPrinter> CupsConnection::Printer(std::string_view queue) {
  char uri[HTTP_MAX_URI];
  std::string name(queue);
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0,
                   "/printers/%s", name.c_str());
  ipp_t* request = NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, uri);
  RequestAttributes(request, {"printer-state", "printer-state-reasons", "printer-state-message",
                              "printer-is-accepting-jobs"});
  auto answer = Ask(*s_, request, fmt::format("look up CUPS queue {}", base::text::Quote(queue)));
  if (!answer) return answer.error();
  CupsPrinter printer;
  ipp_attribute_t* state = ippFindAttribute(answer->get(), "printer-state", IPP_TAG_ENUM);
  if (state == nullptr) {
    return base::Error(fmt::format("look up CUPS queue {}: no printer-state in the answer",
                                   base::text::Quote(queue)));
  }
  const char* state_name = ippEnumString("printer-state", ippGetInteger(state, 0));
  printer.state = state_name ? state_name : std::to_string(ippGetInteger(state, 0));
  ipp_attribute_t* accepting =
      ippFindAttribute(answer->get(), "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
  printer.accepting = accepting != nullptr && ippGetBoolean(accepting, 0);
  printer.reasons =
      Keywords(ippFindAttribute(answer->get(), "printer-state-reasons", IPP_TAG_ZERO));
  ipp_attribute_t* message = ippFindAttribute(answer->get(), "printer-state-message", IPP_TAG_ZERO);
  if (const char* s = message ? ippGetString(message, 0, nullptr) : nullptr) printer.message = s;
  return printer;
}

base::Result<std::vector<std::string>> CupsConnection::ListQueues() {
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  RequestAttributes(request, {"printer-name"});
  auto answer = Ask(*s_, request, "list CUPS queues");
  if (!answer) {
    // No queue at all is no error for the caller.
    if (answer.error().Is(base::ErrorKind::kNotFound)) return std::vector<std::string>{};
    return answer.error();
  }
  std::vector<std::string> names;
  for (ipp_attribute_t* attr = ippFirstAttribute(answer->get()); attr != nullptr;
       attr = ippNextAttribute(answer->get())) {
    const char* name = ippGetName(attr);
    if (ippGetGroupTag(attr) != IPP_TAG_PRINTER || name == nullptr) continue;
    if (std::string_view(name) != "printer-name") continue;
    if (const char* s = ippGetString(attr, 0, nullptr)) names.emplace_back(s);
  }
  return names;
}

uint64_t CupsCallsForTesting() {
  return g_calls.load(std::memory_order_relaxed);
}

ScopedCupsQueryLimitsForTesting::ScopedCupsQueryLimitsForTesting(const CupsQueryLimits& limits)
    : saved_(std::chrono::milliseconds(g_wait_ms.exchange(limits.wait.count()))) {}

ScopedCupsQueryLimitsForTesting::~ScopedCupsQueryLimitsForTesting() {
  g_wait_ms.store(saved_.count());
}

}  // namespace print
