/*
 * Builds bundles around a real test program and reads back what that program says once launched.
 * BuildAppBundle copies the program's bytes into the bundle and WriteBehavior leaves the words it
 * obeys at startup. The launched program then writes its report to the FIFO of a ReportFifo, which
 * must exist before the launch, and Read takes reports off it in turn.
 */
#include "workspaceapp/workspaceapp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "bundlefixture/bundlefixture.h"

namespace workspaceapp {

namespace {

// A file that cannot be opened yields an empty string, which BuildAppBundle turns into a test
// failure.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::string ProgramPath() { return FENRA_WORKSPACE_TEST_APP; }

// The program reads this file once at startup, so a rewrite affects later launches only. It takes
// the FIFO path as one word: a path with a space would be cut short.
void WriteBehavior(const std::string& bundle, const Behavior& behavior) {
  std::string text;
  if (behavior.ignoreTerm) text += "ignore-term\n";
  if (behavior.helper) text += "helper\n";
  if (behavior.exitAtOnce) text += "exit\n";
  if (behavior.notDumpable) text += "not-dumpable\n";
  if (!behavior.reportFifo.empty()) text += "report " + behavior.reportFifo + "\n";
  bundlefixture::WriteFile(bundle + "/Contents/Resources/behavior", text, 0644);
}

std::string BuildAppBundle(const std::string& parent, const std::string& name, const Behavior& behavior,
                           const std::string& executable) {
  bundlefixture::BundleSpec spec;
  spec.executable = executable;
  const std::string bundle = bundlefixture::BuildBundle(parent, name, spec);
  const std::string program = readAll(ProgramPath());
  EXPECT_FALSE(program.empty()) << "test program missing: " << ProgramPath();
  bundlefixture::WriteFile(bundle + "/Contents/MacOS/" + executable, program, 0755);
  bundlefixture::MakeDirs(bundle + "/Contents/Helpers", 0755);
  // Copied even when behavior.helper is false, so a later WriteBehavior can turn the helper on.
  bundlefixture::WriteFile(bundle + "/Contents/Helpers/helper", program, 0755);
  bundlefixture::MakeDirs(bundle + "/Contents/Resources", 0755);
  WriteBehavior(bundle, behavior);
  return bundle;
}

ReportFifo::ReportFifo(const std::string& path) : path_(path) {
  if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path;
  // The reading end comes first: a non-blocking open for writing fails with ENXIO while a FIFO has
  // no reader.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) ADD_FAILURE() << "open " << path;
  keepOpen_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (keepOpen_ < 0) ADD_FAILURE() << "open for writing " << path;
}

ReportFifo::~ReportFifo() {
  if (fd_ >= 0) ::close(fd_);
  if (keepOpen_ >= 0) ::close(keepOpen_);
  ::unlink(path_.c_str());
}

std::optional<ReportFifo::Report> ReportFifo::Read(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  static constexpr std::string_view kEnd = "end\n";
  size_t end = std::string::npos;
  while ((end = pending_.find(kEnd)) == std::string::npos ||
         (end != 0 && pending_[end - 1] != '\n')) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // On timeout a partial report stays in pending_, and the next call continues it.
    if (left <= 0) return std::nullopt;
    struct pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) pending_.append(buf, static_cast<size_t>(n));
  }
  // For example "41\n2\na b\nc\nhelper 42\nend\n" gives pid 41, arguments "a b" and "c", and
  // helper 42.
  std::istringstream in(pending_.substr(0, end));
  // Bytes after the end line belong to the next report and are kept.
  pending_.erase(0, end + kEnd.size());
  Report report;
  size_t count = 0;
  if (!(in >> report.pid >> count)) return std::nullopt;
  std::string line;
  // Consumes the rest of the count's line, which would otherwise become the first argument.
  std::getline(in, line);
  for (size_t i = 0; i < count && std::getline(in, line); ++i) report.arguments.push_back(line);
  std::string word;
  pid_t helper = -1;
  if (in >> word >> helper && word == "helper") report.helper = helper;
  return report;
}

}  // namespace workspaceapp
