// A private cupsd for a test program: its own configuration, spool, logs and output folders in
// one temp folder, listening only on a Unix socket there, started once per process at the first
// call of Shared() and stopped by its PID when the process exits.
//
// Shared() sets CUPS_SERVER in this process's environment, so every child it starts from then
// on (lp, lpr, lpstat, soffice, the agent) talks to this server and to no other.
//
// Queues, each with the Generic PDF driver of cups-filters:
//   Office, Office_Color   every job lands as OutputDir(queue)/job-<id>.pdf (names sharing a
//                          substring on purpose)
//   Rejecting              refuses every job: lp and lpr exit 1
#pragma once

#include <sys/types.h>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace testing_util {

class CupsServer {
 public:
  static constexpr const char* kOffice = "Office";
  static constexpr const char* kOfficeColor = "Office_Color";
  static constexpr const char* kRejecting = "Rejecting";

  // The running server, or nullptr when no cupsd can run here; `why` then says why (for
  // GTEST_SKIP). Safe to call from any test; the first call starts the server.
  static CupsServer* Shared(std::string* why = nullptr);

  const std::string& Root() const { return root_; }
  const std::string& Socket() const { return socket_; }

  // Adds (or replaces) a queue whose jobs land as OutputDir(name)/job-<id>.pdf. Empty on
  // success, else the reason.
  std::string AddSavingQueue(const std::string& name);

  std::string OutputDir(std::string_view queue) const;

  // The options CUPS handed the backend for the job whose output is `output` (a path that
  // Outputs gave), as one line of space-separated name=value pairs.
  static std::string OptionsOf(const std::string& output);

  // The finished outputs of a queue, in the order of their job ids.
  std::vector<std::string> Outputs(std::string_view queue) const;

  // Waits until the queue has at least `count` finished outputs or `timeout` has passed, and
  // returns the outputs there are. CUPS finishes a job on its own time, so this polls.
  std::vector<std::string> WaitForOutputs(
      std::string_view queue, size_t count,
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // Waits up to 20 s until a plain Get-Jobs, asking for job-id and job-name only, no longer names
  // a job `name`; false when it still does. cupsd puts a finished job's attributes away about a
  // second after it ended (a minute after the last question about it); from then on such a
  // question no longer gets the job's name.
  bool WaitUntilPutAway(std::string_view name) const;

  // What cupsd wrote to its error log (for failure messages).
  std::string ErrorLog() const;

  // The IPP requests cupsd has answered so far, one access-log line each (the operation's name
  // among its words), oldest first.
  std::vector<std::string> Requests() const;

  ~CupsServer();
  CupsServer(const CupsServer&) = delete;
  CupsServer& operator=(const CupsServer&) = delete;

 private:
  CupsServer() = default;
  std::string Start();  // empty on success, else the reason
  std::string CreateQueues();
  void Stop();

  std::string root_;
  std::string socket_;
  pid_t pid_ = -1;
};

// "Pages: N" of pdfinfo for a PDF, or -1 when it cannot be read.
int PdfPages(const std::string& pdf);

// The output of `pdfinfo pdf` (empty when it fails).
std::string PdfInfo(const std::string& pdf);

}  // namespace testing_util
