// A stand-in for a program the agent runs (lp, lpr, soffice): writes the descriptors it was
// started with beyond 0, 1 and 2, one number a line, to "<the path it was run as>.fds", and
// exits 0. Run it through a link named after the program it stands in for.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int, char** argv) {
  // Looked at before this program opens anything of its own.
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  std::vector<int> inherited;
  for (int fd = 3; fd < max; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) inherited.push_back(fd);
  }
  std::string text;
  for (int fd : inherited) text += std::to_string(fd) + "\n";
  const std::string out = std::string(argv[0]) + ".fds";
  std::FILE* f = std::fopen(out.c_str(), "w");
  if (!f) return 1;
  std::fputs(text.c_str(), f);
  return std::fclose(f) == 0 ? 0 : 1;
}
