/*
 * Gives tests temp folders, file and text helpers, polling waits and two ways to run a program.
 * RunProgram blocks and collects output through pipes, while ChildProcess returns at once and lets
 * the output go to files in its own TempDir, to be read while the child runs. Both take their
 * argument and environment arrays from Exec, built before the fork, and both report an exit status
 * or 128 plus the signal number. Failed set-up mostly throws std::runtime_error, but ReadFile and
 * ListDir give an empty result for what they cannot open.
 */
#include "support/test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <signal.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/text.h"

#if defined(__APPLE__)
#include <mach/mach.h>
#endif

extern char** environ;

namespace testing_util {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/pa-test-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  // Tests compare the paths the agent prints and writes with this one, and the agent resolves
  // links and drops doubled slashes: macOS's TMPDIR ends in "/" and lies under /var, a link
  // to /private/var.
  char* resolved = ::realpath(buf.data(), nullptr);
  if (!resolved) throw std::runtime_error("realpath failed");
  path_ = resolved;
  std::free(resolved);
}

// Each entry gets mode 0700 before the iterator advances, because it is the advance that opens a
// folder to go into it. File system errors land in ec, so a failed clean-up does not throw out of
// the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  // Folders a test made unreadable must not keep us from cleaning up.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string Sha256(std::string_view data) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  // Built with an explicit length, since a digest may contain zero bytes.
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// Only a line that is exactly the opening fence starts a block, so one with trailing spaces or
// another language is passed over. A block still open at the end of the page is dropped.
std::vector<std::string> ShellBlocks(const std::string& page) {
  std::vector<std::string> blocks;
  std::istringstream in(page);
  std::string line, block;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside) {
      inside = line == "```sh";
      block.clear();
    } else if (line == "```") {
      blocks.push_back(block);
      inside = false;
    } else {
      block += line + "\n";
    }
  }
  return blocks;
}

// "/a/b" gives "/a" and "/a" gives an empty string; a path without a slash comes back whole,
// because substr then gets npos as its length.
std::string Dirname(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

std::string HexOf(std::string_view bytes) {
  return base::text::Hex(std::as_bytes(std::span<const char>(bytes.data(), bytes.size())));
}

// Replaces existing content. The mode is set by chmod after the write, so the umask does not
// narrow it and an existing file gets it too.
void WriteFile(const std::string& path, std::string_view content, int mode) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  f.close();
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  // readdir promises no order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

void WriteScript(const std::string& path, std::string_view body) {
  std::string text = "#!/bin/sh\n" + std::string(body);
  if (!text.empty() && text.back() != '\n') text += '\n';
  WriteFile(path, text, 0755);
}

std::string AgentBinary() {
  return PA_AGENT_BINARY;
}
std::string SourceDir() {
  return PA_SOURCE_DIR;
}

// Throws when something already exists at the path, as symlink does not replace it.
void WriteFdReporter(const std::string& path) {
  if (::symlink(PA_FD_REPORT, path.c_str()) != 0) throw std::runtime_error("symlink " + path);
}

std::string ReportedFds(const std::string& path) {
  return Exists(path + ".fds") ? ReadFile(path + ".fds") : "(not run)";
}

namespace {

// Owns the strings that argv and envp point into, so it must outlive the execve call, and a copy
// would still point into the original. With A=0, B=2 and C=3 inherited and opts.env setting A to 1
// and B to nullopt, the child gets C=3 and A=1.
struct Exec {
  std::vector<std::string> env_store, argv_store;
  std::vector<char*> envp, argv;
  Exec(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts) {
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (opts.env.count(kv.substr(0, kv.find('=')))) continue;
      env_store.push_back(kv);
    }
    for (const auto& [k, v] : opts.env) {
      if (v) env_store.push_back(k + "=" + *v);
    }
    // Pointers are taken only once the store is complete: a later push_back could move the strings
    // and leave them dangling.
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    argv_store.push_back(opts.argv0.empty() ? program : opts.argv0);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    for (auto& s : argv_store) argv.push_back(s.data());
    argv.push_back(nullptr);
  }
};

}  // namespace

// Has no time limit: it returns once both pipes reach end of file and the child has been reaped. A
// descendant that keeps an inherited output open therefore delays the return as well.
ProcResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& opts) {
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe");

  // Built before the fork because the child of a multithreaded process may not safely allocate
  // memory before execve.
  Exec exec(program, args, opts);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // A folder that cannot be entered shows as status 126, a program that cannot be started as
    // 127. _exit skips the exit handlers and stdio buffers copied from the parent.
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), exec.argv.data(), exec.envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProcResult r;
  // Both pipes are watched together; draining one to its end first could deadlock with a child
  // blocked on the other, full one.
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  char buf[8192];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll ignores a negative descriptor, so the finished pipe drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A child ended by SIGKILL (9) gives 128 + 9 = 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// Output goes to files, so a child that writes a lot does not block when nobody reads. out_dir_ is
// a member, so its folder is removed only after the destructor body has reaped the child.
ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const RunOptions& opts) {
  Exec exec(program, args, opts);
  const std::string out = out_dir_ / "stdout", err = out_dir_ / "stderr";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::dup2(in, 0);
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), exec.argv.data(), exec.envp.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

// Once the child is reaped its pid may belong to another process, so nothing is sent then.
void ChildProcess::Signal(int sig) const {
  if (!reaped_) ::kill(pid_, sig);
}

// Checks every 10 ms and kills the child after the deadline, which then normally gives status 137.
// waitpid can collect a child only once, so the status is kept, and later calls return it with the
// files read again.
ProcResult ChildProcess::Wait(int timeout_ms) {
  if (!reaped_) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int st = 0;
    for (;;) {
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) break;
      if (r < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  ProcResult r;
  r.status = status_;
  r.out = ReadFile(out_dir_ / "stdout");
  r.err = Stderr();
  return r;
}

std::string ChildProcess::Stderr() const {
  return ReadFile(out_dir_ / "stderr");
}

// An output file the child has not created yet reads as empty, so polling may start right after
// the constructor. The child's end is not noticed here: text that never comes costs the whole
// timeout.
bool ChildProcess::WaitForStderr(const std::string& text, int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Stderr().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The condition is tested before the clock, so it runs at least once even with a limit of zero.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Moves on by one character, not by the length of the part: "aa" is found 3 times in "aaaa", at
  // 0, 1 and 2.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

long ThreadCount() {
#if defined(__linux__)
  std::error_code ec;
  long n = 0;
  // Linux keeps one entry per thread in this folder.
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
#elif defined(__APPLE__)
  thread_act_array_t threads = nullptr;
  mach_msg_type_number_t count = 0;
  if (task_threads(mach_task_self(), &threads, &count) != KERN_SUCCESS) return -1;
  // task_threads hands over a port right for each thread and an array in this process's memory;
  // both are released, or every call would leak them.
  for (mach_msg_type_number_t i = 0; i < count; ++i)
    mach_port_deallocate(mach_task_self(), threads[i]);
  vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(threads),
                count * sizeof(thread_act_t));
  return static_cast<long>(count);
#else
  return -1;
#endif
}

}  // namespace testing_util
