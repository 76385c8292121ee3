// Test support: application bundles whose executable is a real program (testing/workspaceapp),
// so that the process's executable path is the bundle's own, and a FIFO through which the
// launched program reports its pid, arguments and helper.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace workspaceapp {

struct Behavior {
  bool ignoreTerm = false;
  bool helper = false;      // starts Contents/Helpers/helper
  bool exitAtOnce = false;
  bool notDumpable = false;  // prctl(PR_SET_DUMPABLE, 0) before reporting
  std::string reportFifo;   // empty: no report
};

// Builds <parent>/<name> with the bundle fixture, replaces its executable with a copy of the test
// program (and the helper with another copy) and writes the behaviour file. Returns the bundle path.
std::string BuildAppBundle(const std::string& parent, const std::string& name, const Behavior& behavior,
                           const std::string& executable = "Document");

// Rewrites the behaviour file of an existing bundle.
void WriteBehavior(const std::string& bundle, const Behavior& behavior);

// The program's path (to start it directly, outside the launcher).
std::string ProgramPath();

// A FIFO that a launched program reports through; opened for reading without blocking.
class ReportFifo {
 public:
  explicit ReportFifo(const std::string& path);
  ~ReportFifo();
  const std::string& path() const { return path_; }

  struct Report {
    pid_t pid = -1;
    std::vector<std::string> arguments;
    std::optional<pid_t> helper;
  };
  // Waits (bounded by timeout_ms, polling the FIFO) for the next complete report; nullopt on
  // timeout. Reports of several programs are read one after the other.
  std::optional<Report> Read(int timeout_ms);

 private:
  std::string path_;
  int fd_ = -1;
  int keepOpen_ = -1;  // a writer of our own, so the FIFO never reads as ended between reporters
  std::string pending_;
};

}  // namespace workspaceapp
