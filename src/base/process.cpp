#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/error.h"
#include "base/files.h"

extern char** environ;

namespace base::process {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string SignalText(int sig) {
  const char* name = ::strsignal(sig);
  std::string text = name ? name : ("signal " + std::to_string(sig));
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return "signal: " + text;
}

// Children are spawned under this lock, and descriptors that cannot be made close-on-exec
// atomically are created under it: print workers spawn from several threads, and a child
// started between another thread's pipe() and fcntl() would inherit that pipe's write end (or
// the connection's socket) and hold it open until the child ends.
std::mutex g_spawn_mu;

#if defined(__APPLE__) || \
    (defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34)))
#define PA_SPAWN_CLOSES_OTHER_FDS 1
#endif

// MakePipe's work; where pipe2 is missing, the caller holds g_spawn_mu.
Result<Pipe> NewPipe(bool nonblock) {
  int fds[2];
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC | (nonblock ? O_NONBLOCK : 0)) != 0) return Error::FromErrno(errno, "pipe");
  return Pipe{Fd(fds[0]), Fd(fds[1])};
#else
  if (::pipe(fds) != 0) return Error::FromErrno(errno, "pipe");
  Pipe p{Fd(fds[0]), Fd(fds[1])};
  for (int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
        (nonblock && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)) {
      return Error::FromErrno(errno, "pipe");
    }
  }
  return p;
#endif
}

// RAII holders for the spawn attribute objects; `rc` is the result of the init call, and an
// object whose init failed is not destroyed.
struct FileActions {
  posix_spawn_file_actions_t fa;
  int rc;
  FileActions() : rc(posix_spawn_file_actions_init(&fa)) {}
  ~FileActions() {
    if (rc == 0) posix_spawn_file_actions_destroy(&fa);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};
struct Attr {
  posix_spawnattr_t attr;
  int rc;
  Attr() : rc(posix_spawnattr_init(&attr)) {}
  ~Attr() {
    if (rc == 0) posix_spawnattr_destroy(&attr);
  }
  Attr(const Attr&) = delete;
  Attr& operator=(const Attr&) = delete;
};

// The first failure among the results of the posix_spawn_* set-up calls, in order; 0 when all
// of them succeeded. A child started without its set-up (its input, output, signal state or
// process group) would not be the child this runner promises, so none is started then.
class SetupResult {
 public:
  void Check(int rc, const char* call) {
    if (rc_ == 0 && rc != 0) {
      rc_ = rc;
      call_ = call;
    }
  }
  int rc() const { return rc_; }
  const char* call() const { return call_; }

 private:
  int rc_ = 0;
  const char* call_ = "";
};

using Clock = std::chrono::steady_clock;

// The child and every process of its group (the child too, should it have left the group).
void KillGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Waits until the child `pid` has ended or `deadline` has passed; false when the deadline came
// first, and the child's group has then been killed. The
// child is not reaped (WNOWAIT): until the caller reaps it, its pid, and so its process group,
// cannot be taken by another process, and killing that group stays safe.
bool WaitForExit(pid_t pid, Clock::time_point deadline) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };
  auto shared = std::make_shared<Shared>();
  std::thread waiter;
  try {
    waiter = std::thread([pid, shared] {
      siginfo_t info{};
      while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
      std::lock_guard lock(shared->mu);
      shared->ended = true;
      shared->cv.notify_all();
    });
  } catch (const std::system_error&) {
    return true;  // no thread to wait with: the caller waits without a limit, as it once did
  }
  bool ended;
  {
    std::unique_lock lock(shared->mu);
    ended = shared->cv.wait_until(lock, deadline, [&] { return shared->ended; });
  }
  if (!ended) KillGroup(pid);  // the waiter then returns at once
  waiter.join();
  return ended;
}

// The child's descriptors 0, 1 and 2: input from /dev/null; output and error to /dev/null or
// to `capture_fd`, the write end of the capture pipe, as `output` asks.
void SetStandardDescriptors(FileActions& fa, Output output, int capture_fd, SetupResult& setup) {
  auto open_null = [&](int fd, int flags) {
    setup.Check(posix_spawn_file_actions_addopen(&fa.fa, fd, "/dev/null", flags, 0),
                "posix_spawn_file_actions_addopen");
  };
  auto to_capture = [&](int fd) {
    setup.Check(posix_spawn_file_actions_adddup2(&fa.fa, capture_fd, fd),
                "posix_spawn_file_actions_adddup2");
  };
  open_null(0, O_RDONLY);
  switch (output) {
    case Output::kDiscard:
      open_null(1, O_WRONLY);
      open_null(2, O_WRONLY);
      break;
    case Output::kCaptureStdout:
      to_capture(1);
      open_null(2, O_WRONLY);
      break;
    case Output::kCaptureCombined:
      to_capture(1);
      to_capture(2);
      break;
  }
}

// Everything else the child starts with: no descriptor beyond 0, 1 and 2 where the system can
// promise it, no blocked signals, default handling for every signal, and a process group of
// its own.
void SetChildState(FileActions& fa, Attr& attr, SetupResult& setup) {
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Nothing beyond 0, 1 and 2 reaches the child, whether or not its creator made it
  // close-on-exec (a library's, or one made in two steps on a system without atomic flags).
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  (void)fa;
#elif defined(PA_SPAWN_CLOSES_OTHER_FDS)
  setup.Check(posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3),
              "posix_spawn_file_actions_addclosefrom_np");
#else
  (void)fa;
#endif

  // The child starts with no blocked signals and default handling for every signal, whatever
  // the agent itself ignores (SIGPIPE) or catches (SIGINT, SIGTERM).
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  setup.Check(posix_spawnattr_setsigmask(&attr.attr, &empty), "posix_spawnattr_setsigmask");
  setup.Check(posix_spawnattr_setsigdefault(&attr.attr, &all), "posix_spawnattr_setsigdefault");
  // A group of its own, so that a program past its time limit is ended with all it started.
  setup.Check(posix_spawnattr_setpgroup(&attr.attr, 0), "posix_spawnattr_setpgroup");
  flags |= POSIX_SPAWN_SETPGROUP;
  setup.Check(posix_spawnattr_setflags(&attr.attr, flags), "posix_spawnattr_setflags");
}

// A started child, and the read end of its capture pipe (invalid with Output::kDiscard).
struct Child {
  pid_t pid;
  Fd output;
};

// Spawns `path` with `args`, under the spawn lock. The capture pipe's write end is closed
// before the lock is let go, so that the pipe reaches end of file once the child and its own
// children have closed their copies.
Result<Child> Start(const std::string& path, const std::vector<std::string>& args, Output output) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::lock_guard<std::mutex> spawn_lock(g_spawn_mu);
  Pipe capture;
  if (output != Output::kDiscard) {
    auto p = NewPipe(false);
    if (!p) return p.error();
    capture = std::move(*p);
  }

  SetupResult setup;
  FileActions fa;
  setup.Check(fa.rc, "posix_spawn_file_actions_init");
  Attr attr;
  setup.Check(attr.rc, "posix_spawnattr_init");
  if (setup.rc() == 0) {
    SetStandardDescriptors(fa, output, capture.write.get(), setup);
    SetChildState(fa, attr, setup);
  }
  if (setup.rc() != 0) {
    return Error::FromErrno(setup.rc(), fmt::format("fork/exec {}: {}", path, setup.call()));
  }

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa.fa, &attr.attr, argv.data(), environ);
  if (rc != 0) return Error::FromErrno(rc, "fork/exec " + path);
  return Child{pid, std::move(capture.read)};
}

// Reads the child's output from `fd` into `out` until the pipe is closed. False when `deadline`
// came first: the child's group has then been killed (the child is not reaped yet).
bool Capture(int fd, pid_t pid, const std::optional<Clock::time_point>& deadline, Outcome& out) {
  char buf[16384];
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    int ready = ::poll(&p, 1, PollTimeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      KillGroup(pid);
      return false;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    const size_t got = static_cast<size_t>(n);
    const size_t keep = std::min(got, kMaxOutput - out.output.size());
    out.output.append(buf, keep);
    out.left_out += got - keep;
  }
}

// Reaps the child and says how it ended.
Status Reap(pid_t pid, bool killed, std::chrono::nanoseconds time_limit) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return Error::FromErrno(errno, "wait");
  }
  if (killed) {
    return Error(fmt::format("killed after the time limit of {}", FormatDuration(time_limit)),
                 ErrorKind::kTimeout);
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) != 0) return Error("exit status " + std::to_string(WEXITSTATUS(st)));
  if (WIFSIGNALED(st)) return Error(SignalText(WTERMSIG(st)));
  return Ok();
}

}  // namespace

std::string ShownOutput(const Outcome& out) {
  if (out.left_out == 0) return out.output;
  return fmt::format("{} [{} more bytes left out]", out.output, out.left_out);
}

std::unique_lock<std::mutex> HoldSpawns() { return std::unique_lock<std::mutex>(g_spawn_mu); }

Result<Pipe> MakePipe(bool nonblock) {
#if defined(__linux__)
  return NewPipe(nonblock);
#else
  auto no_spawns = HoldSpawns();
  return NewPipe(nonblock);
#endif
}

bool ChildGetsOnlyStandardDescriptors() {
#if defined(PA_SPAWN_CLOSES_OTHER_FDS)
  return true;
#else
  return false;
#endif
}

Result<std::string> LookPath(std::string_view name) {
  // No PATH means no folders to search; the working directory is not searched in its place.
  const char* env = std::getenv("PATH");
  return LookPathIn(name, env ? env : "");
}

Result<std::string> LookPathIn(std::string_view name, std::string_view path_list) {
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (IsExecutableFile(n)) return n;
    return Error("exec: \"" + n + "\": " + (::access(n.c_str(), F_OK) == 0 ? "permission denied" : "no such file or directory"),
                 ErrorKind::kNotFound);
  }
  size_t start = 0;
  while (!n.empty() && !path_list.empty() && start <= path_list.size()) {
    size_t colon = path_list.find(':', start);
    if (colon == std::string::npos) colon = path_list.size();
    std::string dir(path_list.substr(start, colon - start));
    start = colon + 1;
    // A shell reads an empty element, and a relative one, against the working directory; the
    // agent runs no shell and does not choose its working directory, so only absolute folders
    // are searched, and a list without any finds nothing.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + n;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return Error("exec: \"" + n + "\": executable file not found in $PATH", ErrorKind::kNotFound);
}

Outcome Run(std::string_view program, const std::vector<std::string>& args, Output output,
            std::chrono::nanoseconds time_limit) {
  Outcome out;
  auto found = LookPath(program);
  if (!found) {
    out.status = found.error();
    return out;
  }
  auto child = Start(*found, args, output);
  if (!child) {
    out.status = child.error();
    return out;
  }
  std::optional<Clock::time_point> deadline;
  if (time_limit > std::chrono::nanoseconds::zero()) deadline = Clock::now() + time_limit;

  bool killed = child->output.valid() && !Capture(child->output.get(), child->pid, deadline, out);
  if (deadline && !killed) killed = !WaitForExit(child->pid, *deadline);
  out.status = Reap(child->pid, killed, time_limit);
  return out;
}

}  // namespace base::process
