// The process-wide logger: one line per message on standard error.
//
//   2026/12/16 02:55:50 client: connecting to print.example:7000
//   2026/12/16 02:55:50 client.cpp:88: client: connecting to ...     (debug prefix)
//
// Each line goes out in a single write(2) under a lock, so lines from worker threads never
// interleave. The debug prefix names the calling file and line (filled in by default arguments).
//
// With a log file open (OpenLogFile), every line is also appended to that file, the same bytes in
// one write. Rotation by rename (newsyslog, logrotate) is noticed: at most once a second the
// logger checks whether the path still names the file it holds, and reopens the path when not.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base::log {

void SetDebug(bool on);
bool Debug();

// Every line also goes to the system log (syslog(3), as "print-agent", priority notice; on
// macOS that is the unified log). A fatal line always goes there, at priority error, whatever
// this says: under launchd it may be the only trace of a failed start.
void SetSystemLog(bool on);

// Writes lines to `fd` instead of standard error (tests).
void SetOutputFd(int fd);

// Opens `path` for appending (created with mode 0640 when missing; its folder must exist) and
// copies every later line there too. Fails with "open <path>: <reason>"; the log then stays on
// standard error alone. A file opened before is closed first.
base::Status OpenLogFile(const std::string& path);
// Stops copying lines to the log file (tests).
void CloseLogFile();

void Print(std::string_view message, const char* file = __builtin_FILE(),
           int line = __builtin_LINE());

// Writes the line, then ends the process with status 1 at once (_exit: running worker
// threads never meet destroyed globals).
[[noreturn]] void Fatal(std::string_view message, const char* file = __builtin_FILE(),
                        int line = __builtin_LINE());

// The line as Print would write it, at the given time (seconds since the epoch, local time).
std::string FormatLine(long epoch_seconds, std::string_view message, const char* file, int line,
                       bool debug);

}  // namespace base::log
