// A stand-in for the desktop application inside a test bundle. Its behaviour comes from the file
// Contents/Resources/behavior of its bundle, one word per line:
//   report <fifo>  writes "<pid>\n<argument count>\n<each argument>\n[helper <pid>\n]end\n" to the FIFO
//   ignore-term    ignores SIGTERM
//   helper         starts Contents/Helpers/helper (a copy of this program) before reporting
//   exit           exits once it has reported
//   not-dumpable   makes itself not dumpable (prctl) before it reports, as hardened programs do
// Without "exit" it runs until it is killed. Started with the single argument "--helper" it only
// waits to be killed.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string selfDirectory() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) ::_exit(70);
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

// Starts the helper and returns its pid once its exec has succeeded.
pid_t startHelper(const std::string& helper) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) ::_exit(71);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(helper.c_str(), helper.c_str(), "--helper", static_cast<char*>(nullptr));
    ::_exit(72);
  }
  ::close(fds[1]);
  char c;
  while (::read(fds[0], &c, 1) > 0) {
  }
  ::close(fds[0]);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--helper") {
    for (;;) ::pause();
  }
  const std::string contents = selfDirectory() + "/..";
  std::string fifo;
  bool exit_at_once = false;
  bool helper = false;
  std::ifstream behavior(contents + "/Resources/behavior");
  std::string line;
  while (std::getline(behavior, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "report") words >> fifo;
    if (word == "ignore-term") ::signal(SIGTERM, SIG_IGN);
    if (word == "helper") helper = true;
    if (word == "exit") exit_at_once = true;
    if (word == "not-dumpable" && ::prctl(PR_SET_DUMPABLE, 0) != 0) ::_exit(73);
  }
  behavior.close();  // nothing but the standard streams stays open
  std::ostringstream report;
  report << ::getpid() << "\n" << (argc - 1) << "\n";
  for (int i = 1; i < argc; ++i) report << argv[i] << "\n";
  if (helper) report << "helper " << startHelper(contents + "/Helpers/helper") << "\n";
  report << "end\n";
  if (!fifo.empty()) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      const std::string text = report.str();
      (void)!::write(fd, text.data(), text.size());
      ::close(fd);
    }
  }
  if (exit_at_once) return 0;
  for (;;) ::pause();
}
