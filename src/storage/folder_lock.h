// One agent per temp folder. Two agents on one storage.temp_dir would take each other's files
// for their own: the second one's start would remove the first one's transfer in progress and
// queue its recorded jobs a second time. The running agent therefore holds an exclusive lock
// (flock) on a descriptor of the folder itself, for as long as the process lives: the lock
// needs no file of its own in the folder, and it goes with the process, however that ends.
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/result.h"

namespace storage {

// Takes the lock on `temp_dir`, creating the folder (mode 0750, with its parents) when it is
// missing, and returns the descriptor that holds it, to keep open for the run. A lock that
// another process holds is waited for, up to 2 seconds (print-agent-doctor's brief look at it
// ends well within that); the error has errno EWOULDBLOCK when it is held still.
base::Result<base::Fd> LockTempDir(const std::string& temp_dir);

// Whether another process holds the lock on `temp_dir` right now: tried with a shared lock that
// is released at once, so that it never keeps an agent out for longer than the try.
bool TempDirLocked(const std::string& temp_dir);

// The process id that a status file names, when it belongs to a process other than this one
// that is still running and did not write "stopped"; nothing otherwise.
std::optional<pid_t> RunningAgentPid(const std::string& status_file);

}  // namespace storage
