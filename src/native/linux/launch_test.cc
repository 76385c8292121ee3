/*
 * Exercises the launcher in two ways: with real bundles started by the system service, and with a
 * scripted service whose answers and timing the test controls. A real launch is observed from
 * outside: the started program reports its pid and arguments through a FIFO, and /proc shows its
 * parent, descriptors and groups. A scripted launch answers from a thread that can be held past
 * the caller's timeout, which forces the late-completion path. Tests must wait for the completion
 * count before reading the recorded terminations, because the launcher can return while the
 * completion is still running. The last test chains both services, so that a late completion kills
 * a real process.
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "bundlefixture/bundlefixture.h"
#include "native/fenra_native.h"
#include "native/linux/launch_service.h"
#include "workspaceapp/workspaceapp.h"

namespace fenranative {
namespace {

// The launcher takes these three together or not at all and passes them on as text, so no socket
// has to exist at this path.
constexpr const char* kEndpoint = "/tmp/fenra-health-0123/health.sock";
constexpr const char* kOperation = "5b0c3f8e-1d2a-4c6b-9e7f-0a1b2c3d4e5f";
constexpr const char* kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Waits (bounded) until the process has ended; a zombie counts as ended.
bool awaitExit(pid_t pid, int timeout_ms) {
  // The launched program is not a child of the test, so waitpid cannot watch it; a pidfd can be
  // had for a process that is not a child.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means the process has already ended and been reaped, which counts as success; another
  // error counts as failure.
  if (fd < 0) return errno == ESRCH;
  // A pidfd turns readable when its process terminates, even before anyone reaps it.
  struct pollfd p = {fd, POLLIN, 0};
  const int r = ::poll(&p, 1, timeout_ms);
  ::close(fd);
  // A timeout gives 0 and a poll error gives -1, and both read as "not ended".
  return r == 1;
}

// The guard matters because kill with 0 signals the caller's own process group and -1 signals
// every process it may reach, the test runner included.
void killProcess(pid_t pid) {
  if (pid > 0) ::kill(pid, SIGKILL);
}

// Lists a process's descriptors as "number->target", for example "0->/dev/null". The list is empty
// when the process is gone, so comparing it with the three expected entries also fails for a
// program that died early.
std::vector<std::string> openDescriptors(pid_t pid) {
  std::vector<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    char target[4096];
    const ssize_t n = ::readlink((dir + "/" + name).c_str(), target, sizeof target - 1);
    // readlink does not terminate its result, so the string is built from the returned length. A
    // link that cannot be read still appears as "?", so an unexpected descriptor is never dropped
    // silently.
    out.push_back(name + "->" + (n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?")));
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the list comparable. The order is textual, so "10->"
  // would come before "2->".
  std::sort(out.begin(), out.end());
  return out;
}

// Reads the parent from /proc/<pid>/stat, or gives -1 when that cannot be read. The program name
// stands in parentheses and may itself hold spaces or ")", so parsing starts after the last ")":
// from "12 (a) b) S 1 ..." the rest is "S 1 ...", which gives state S and parent 1.
pid_t parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  char state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// Both substitutes run in the forked child before exec, so they may do no more than
// async-signal-safe work. The launcher tests only for a nonzero result and then closes descriptors
// one by one; errno is set as the real call would set it.
int noCloseRange(unsigned, unsigned, unsigned) {
  errno = ENOSYS;  // before Linux 5.9
  return -1;
}
int noCloseOnExecFlag(unsigned, unsigned, unsigned) {
  errno = EINVAL;  // Linux 5.9 and 5.10 know close_range but not its close-on-exec form
  return -1;
}

TEST(NativeLaunch, LaunchesTheBundleDetachedWithItsArguments) {
  tempdir::TempDir temp;
  const std::string bundle = workspaceapp::BuildAppBundle(temp.path(), "Document.app", {});
  const std::string not_executable = workspaceapp::BuildAppBundle(temp.path(), "NotExecutable.app", {});
  bundlefixture::Chmod(not_executable + "/Contents/MacOS/Document", 0644);
  bundlefixture::WriteFile(temp.Join("inheritable"), "x", 0600);
  // Without close-on-exec this descriptor would survive a plain fork and exec, so its absence in
  // the program shows that the launcher's clean-up ran.
  const int inheritable = ::open(temp.Join("inheritable").c_str(), O_RDONLY);  // no close-on-exec
  ASSERT_GE(inheritable, 0);
  // dup2 leaves the copy without close-on-exec too. The number 200 makes sure the one-by-one
  // fallback goes on past the low descriptors.
  const int inheritableHigh = ::dup2(inheritable, 200);  // far above the others
  ASSERT_EQ(inheritableHigh, 200);

  struct Case {
    std::string name;
    bool updater;
    std::vector<std::string> arguments;
    closeRangeCall closeRange;  // null: the system's
  };
  const std::vector<std::string> updaterArguments = {
      std::string("--fenra-updater-health-endpoint=") + kEndpoint, std::string("--fenra-updater-operation-id=") + kOperation,
      std::string("--fenra-updater-request-digest=") + kDigest};
  // The first two cases use the system's call and the last two force the fallback, each pair once
  // with updater arguments and once without.
  const std::vector<Case> cases = {
      {"updater arguments", true, updaterArguments, nullptr},
      {"no arguments", false, {}, nullptr},
      {"kernel without close_range", true, updaterArguments, noCloseRange},
      {"kernel without close_range's close-on-exec form", false, {}, noCloseOnExecFlag},
  };
  // The call is process-wide state, so it is put back even when an ASSERT leaves the test early.
  base::ScopeGuard restore([] { setCloseRangeCall(nullptr); });
  int round = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    setCloseRangeCall(tc.closeRange);
    // Each round has its own FIFO name, so a report cannot be mistaken for one from an earlier
    // round; the bundle is pointed at the new FIFO before the launch.
    workspaceapp::ReportFifo fifo(temp.Join("report-" + std::to_string(round++)));
    workspaceapp::WriteBehavior(bundle, {.reportFifo = fifo.path()});
    int pid = 0;
    const int code = tc.updater ? FenraLaunchApplication(bundle.c_str(), kEndpoint, kOperation, kDigest, 30000, &pid)
                                : FenraLaunchApplication(bundle.c_str(), nullptr, nullptr, nullptr, 30000, &pid);
    ASSERT_EQ(code, FENRA_LAUNCH_OK);
    ASSERT_GT(pid, 0);
    // A report can only come from the program itself, so from here on exec has finished and its
    // descriptors can be examined.
    auto report = fifo.Read(30000);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->pid, pid);
    EXPECT_EQ(report->arguments, tc.arguments);

    // Detached: not our child, another session, only /dev/null as its standard streams.
    EXPECT_NE(parentOf(pid), ::getpid());
    errno = 0;
    // With WNOHANG a running child would give 0 and a zombie its pid. Only -1 with ECHILD shows
    // that there is no child at all, so the intermediate process was reaped as well.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "the launcher left a child of the caller behind";
    EXPECT_EQ(errno, ECHILD);
    EXPECT_NE(::getsid(pid), ::getsid(0));
    // Apart from the report FIFO the program opens itself, only /dev/null as its standard streams:
    // the descriptors left open to be inherited did not reach it.
    std::vector<std::string> descriptors = openDescriptors(pid);
    // The program opened the FIFO itself, after exec, so that entry is no leak and is removed
    // whatever its number.
    std::erase_if(descriptors, [&](const std::string& d) { return d.ends_with("->" + fifo.path()); });
    EXPECT_EQ(descriptors, (std::vector<std::string>{"0->/dev/null", "1->/dev/null", "2->/dev/null"}));
    killProcess(pid);
    EXPECT_TRUE(awaitExit(pid, 30000));

    // The status pipe survives the new process's clean-up: an exec failure is still reported.
    EXPECT_EQ(FenraLaunchApplication(not_executable.c_str(), nullptr, nullptr, nullptr, 30000, &pid),
              FENRA_LAUNCH_SERVICE_ERROR);
  }
  ::close(inheritable);
  ::close(inheritableHigh);
}

// A caller running setgid (the coordinator, authenticated by its group) never passes the group on:
// the application runs with the caller's real group as its real, effective and saved group.
TEST(NativeLaunch, ASetgidCallersGroupIsNotPassedOn) {
  // Taking a group that is neither the real nor the saved one needs privilege, and so does the
  // change back at the end.
  if (::geteuid() != 0) GTEST_SKIP() << "takes another effective group; needs root";
  tempdir::TempDir temp;
  const std::string bundle = workspaceapp::BuildAppBundle(temp.path(), "Document.app", {});
  workspaceapp::ReportFifo fifo(temp.Join("report"));
  workspaceapp::WriteBehavior(bundle, {.reportFifo = fifo.path()});
  const gid_t real = ::getgid();
  const gid_t coordinatorGroup = real + 4321;
  // -1 leaves the real group alone while the effective and saved groups change, which is the state
  // of a process started from a setgid file. With real group 0 the others become 4321.
  ASSERT_EQ(::setresgid(static_cast<gid_t>(-1), coordinatorGroup, coordinatorGroup), 0);
  base::ScopeGuard restore([real] { EXPECT_EQ(::setresgid(real, real, real), 0); });
  int pid = 0;
  ASSERT_EQ(FenraLaunchApplication(bundle.c_str(), nullptr, nullptr, nullptr, 30000, &pid), FENRA_LAUNCH_OK);
  // The launcher drops the group in the new process after fork, so the caller's own credentials
  // must be unchanged.
  ASSERT_EQ(::getegid(), coordinatorGroup);  // the caller keeps it
  auto report = fifo.Read(30000);
  ASSERT_TRUE(report.has_value());
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line, gids;
  while (std::getline(status, line)) {
    if (line.rfind("Gid:", 0) == 0) gids = line;
  }
  const std::string r = std::to_string(real);
  // The kernel lists the real, effective, saved and filesystem groups in this order. All four must
  // be the real one; a saved group left behind would let the program switch back to it.
  EXPECT_EQ(gids, "Gid:\t" + r + "\t" + r + "\t" + r + "\t" + r);
  killProcess(pid);
  EXPECT_TRUE(awaitExit(pid, 30000));
}

// A caller whose standard descriptors are closed: the launcher's pipes would otherwise take
// numbers 0-2, which the new process replaces with /dev/null.
TEST(NativeLaunch, CallerWithoutStandardDescriptors) {
  tempdir::TempDir temp;
  workspaceapp::ReportFifo fifo(temp.Join("report"));
  const std::string good = workspaceapp::BuildAppBundle(temp.path(), "Good.app", {.reportFifo = fifo.path()});
  const std::string not_executable = workspaceapp::BuildAppBundle(temp.path(), "NotExecutable.app", {});
  bundlefixture::Chmod(not_executable + "/Contents/MacOS/Document", 0644);

  int saved[3];
  for (int fd = 0; fd < 3; ++fd) {
    // The copies go to 3 or above so that closing 0-2 leaves them alone, and they are
    // close-on-exec so that they do not reach the launched program.
    saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved[fd], 3);
  }
  int pid = 0;
  // Nothing may fail out of this block: the test's own standard descriptors come back after it.
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
  // Results are only stored here and checked once the descriptors are back, since a failure
  // message printed now would have nowhere to go.
  const int failed = FenraLaunchApplication(not_executable.c_str(), nullptr, nullptr, nullptr, 30000, &pid);
  const int launched = FenraLaunchApplication(good.c_str(), nullptr, nullptr, nullptr, 30000, &pid);
  for (int fd = 0; fd < 3; ++fd) {
    ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }

  // If the status pipe's write end stayed at number 1, the /dev/null set-up would replace it. The
  // exec error would then vanish, and the launcher would see end of file, which it takes for a
  // successful exec.
  EXPECT_EQ(failed, FENRA_LAUNCH_SERVICE_ERROR) << "an exec failure read as success";
  ASSERT_EQ(launched, FENRA_LAUNCH_OK);
  auto report = fifo.Read(30000);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->pid, pid);
  std::vector<std::string> descriptors = openDescriptors(pid);
  std::erase_if(descriptors, [&](const std::string& d) { return d.ends_with("->" + fifo.path()); });
  EXPECT_EQ(descriptors, (std::vector<std::string>{"0->/dev/null", "1->/dev/null", "2->/dev/null"}));
  killProcess(pid);
  EXPECT_TRUE(awaitExit(pid, 30000));
}

TEST(NativeLaunch, ServiceFailuresAndInvalidArguments) {
  tempdir::TempDir temp;
  // This bundle appears only in cases refused for their arguments, so it is never started.
  const std::string good = workspaceapp::BuildAppBundle(temp.path(), "Good.app", {.exitAtOnce = true});
  const std::string not_executable = workspaceapp::BuildAppBundle(temp.path(), "NotExecutable.app", {});
  bundlefixture::Chmod(not_executable + "/Contents/MacOS/Document", 0644);
  const std::string no_plist = workspaceapp::BuildAppBundle(temp.path(), "NoPlist.app", {});
  bundlefixture::Remove(no_plist + "/Contents/Info.plist");
  const std::string bad_name = temp.path() + "/BadName.app";
  bundlefixture::MakeDirs(bad_name + "/Contents", 0755);
  // The name contains "/", so the service refuses it before it builds a path or forks.
  bundlefixture::WriteFile(bad_name + "/Contents/Info.plist",
                           bundlefixture::EncodePlistDictionary({{"CFBundleExecutable", std::string("../../x")}},
                                                                bundlefixture::PlistFormat::kXML));
  // The byte 0xff occurs nowhere in UTF-8; further down, "\xc3" is a lead byte without its
  // continuation byte.
  const std::string invalid_utf8 = good + "\xff";
  int pid = 0;

  struct Case {
    std::string name;
    const char* path;
    const char* endpoint;
    const char* operation;
    const char* digest;
    int64_t timeout;
    int* pid;
    int want;
  };
  const std::vector<Case> cases = {
      {"no path", nullptr, nullptr, nullptr, nullptr, 1000, &pid, FENRA_LAUNCH_INVALID_ARGUMENTS},
      {"no pid", good.c_str(), nullptr, nullptr, nullptr, 1000, nullptr, FENRA_LAUNCH_INVALID_ARGUMENTS},
      {"zero timeout", good.c_str(), nullptr, nullptr, nullptr, 0, &pid, FENRA_LAUNCH_INVALID_ARGUMENTS},
      {"negative timeout", good.c_str(), nullptr, nullptr, nullptr, -5, &pid, FENRA_LAUNCH_INVALID_ARGUMENTS},
      {"only an endpoint", good.c_str(), kEndpoint, nullptr, nullptr, 1000, &pid, FENRA_LAUNCH_INVALID_ARGUMENTS},
      {"no digest", good.c_str(), kEndpoint, kOperation, nullptr, 1000, &pid, FENRA_LAUNCH_INVALID_ARGUMENTS},
      {"path not UTF-8", invalid_utf8.c_str(), nullptr, nullptr, nullptr, 1000, &pid, FENRA_LAUNCH_INVALID_ARGUMENTS},
      {"endpoint not UTF-8", good.c_str(), "\xc3", kOperation, kDigest, 1000, &pid, FENRA_LAUNCH_INVALID_ARGUMENTS},
      {"exec fails", not_executable.c_str(), nullptr, nullptr, nullptr, 30000, &pid, FENRA_LAUNCH_SERVICE_ERROR},
      {"no Info.plist", no_plist.c_str(), nullptr, nullptr, nullptr, 30000, &pid, FENRA_LAUNCH_SERVICE_ERROR},
      {"executable name with separators", bad_name.c_str(), nullptr, nullptr, nullptr, 30000, &pid,
       FENRA_LAUNCH_SERVICE_ERROR},
      {"no bundle", "/nonexistent/Document.app", nullptr, nullptr, nullptr, 30000, &pid, FENRA_LAUNCH_SERVICE_ERROR},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // -7 is a value the launcher would not store. A failed completion holds pid 0 internally, so
    // copying that out by mistake would show.
    pid = -7;
    EXPECT_EQ(FenraLaunchApplication(tc.path, tc.endpoint, tc.operation, tc.digest, tc.timeout, tc.pid), tc.want);
    EXPECT_EQ(pid, -7) << "the pid is written only on success";
  }
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "a failed exec leaves no child behind";
}

// A service that answers each open as scripted, on a thread of its own that the test may hold
// back, and records forced terminations.
class scriptedService final : public launchService {
 public:
  // These settings are copied when an application is opened, so they must be set before the
  // launch; a later change does not affect a completion already under way.
  std::optional<runningApplication> answer;
  bool failed = false;
  bool holdCompletion = false;

  // Held completions are released first, or the joins would wait forever. The threads use this
  // object's members, so they must end before those are destroyed.
  ~scriptedService() override {
    Release();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(threadsMu_);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
  }

  void openApplication(const std::string& bundlePath, const launchConfiguration& configuration,
                       launchCompletion completion) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++opened_;
      lastBundle_ = bundlePath;
      lastConfiguration_ = configuration;
    }
    cv_.notify_all();
    std::lock_guard<std::mutex> threads_lock(threadsMu_);
    // The answer and flags are captured by value, so the thread does not read the public fields
    // while a test or a further open changes them.
    threads_.emplace_back([this, completion, app = answer, f = failed, hold = holdCompletion] {
      if (hold) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return released_; });
      }
      // Called without mu_ held: a late completion calls back into forceTerminate, which locks mu_
      // and would deadlock on the same thread.
      completion(app, f);
      {
        // Counted only after the completion has returned, so a forced termination it made is
        // already recorded when AwaitCompleted sees the new count.
        std::lock_guard<std::mutex> lock(mu_);
        ++completed_;
      }
      cv_.notify_all();
    });
  }

  void forceTerminate(const runningApplication& application) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      terminated_.push_back(application.pid);
    }
    // Forwarded outside the lock, after recording. Without a delegate the call is recorded only,
    // which lets tests use made-up pids without signalling anything.
    if (inner_ != nullptr) inner_->forceTerminate(application);
  }

  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Waits (bounded) until n completions have run.
  bool AwaitCompleted(int n) {
    // The predicate uses >= because completions add up over the life of the service; the result is
    // false when 30 seconds pass first.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return completed_ >= n; });
  }
  std::vector<int64_t> Terminated() {
    std::lock_guard<std::mutex> lock(mu_);
    return terminated_;
  }
  int Opened() {
    std::lock_guard<std::mutex> lock(mu_);
    return opened_;
  }
  launchConfiguration LastConfiguration() {
    std::lock_guard<std::mutex> lock(mu_);
    return lastConfiguration_;
  }
  // inner_ is not guarded by a lock, so this must be called before the first launch. The delegate
  // is not owned and must outlive the service.
  void Delegate(launchService* inner) { inner_ = inner; }

 private:
  // Guards the counters, the released flag, the last bundle and configuration, and the recorded
  // terminations; threads_ has its own mutex.
  std::mutex mu_;
  std::condition_variable cv_;
  std::mutex threadsMu_;
  std::vector<std::thread> threads_;
  // Goes from false to true once and never back, so a completion opened after Release does not
  // wait.
  bool released_ = false;
  int opened_ = 0;
  int completed_ = 0;
  std::string lastBundle_;
  launchConfiguration lastConfiguration_;
  std::vector<int64_t> terminated_;
  launchService* inner_ = nullptr;
};

TEST(NativeLaunch, CompletionVerdicts) {
  // Nothing has to exist here, as the scripted service does not touch the file system.
  const std::string bundle = "/Applications/Document.app";
  struct Case {
    std::string name;
    std::optional<runningApplication> answer;
    bool failed;
    int want;
    int wantPid;
  };
  // The spelling case resolves "/Applications/./Other/../Document.app/" to
  // "/Applications/Document.app", which equals the requested path. The failure flag outranks an
  // application given with it, and the bundle is compared before the pid is checked.
  const std::vector<Case> cases = {
      {"launched", runningApplication{bundle, 321}, false, FENRA_LAUNCH_OK, 321},
      {"same bundle, other spelling", runningApplication{"/Applications/./Other/../Document.app/", 321}, false,
       FENRA_LAUNCH_OK, 321},
      {"service error", std::nullopt, true, FENRA_LAUNCH_SERVICE_ERROR, 0},
      {"error with an application", runningApplication{bundle, 321}, true, FENRA_LAUNCH_SERVICE_ERROR, 0},
      {"no application", std::nullopt, false, FENRA_LAUNCH_SERVICE_ERROR, 0},
      {"another bundle", runningApplication{"/Applications/Other.app", 321}, false, FENRA_LAUNCH_OTHER_BUNDLE, 0},
      {"no bundle location", runningApplication{std::nullopt, 321}, false, FENRA_LAUNCH_OTHER_BUNDLE, 0},
      {"pid 0", runningApplication{bundle, 0}, false, FENRA_LAUNCH_INVALID_PID, 0},
      {"negative pid", runningApplication{bundle, -4}, false, FENRA_LAUNCH_INVALID_PID, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    scriptedService service;
    service.answer = tc.answer;
    service.failed = tc.failed;
    int pid = 0;
    EXPECT_EQ(launchApplicationWith(service, bundle.c_str(), nullptr, nullptr, nullptr, 30000, &pid), tc.want);
    EXPECT_EQ(pid, tc.wantPid);
    // The launcher may return as soon as the completion has posted its semaphore, so this wait is
    // needed before the check that nothing was terminated.
    EXPECT_TRUE(service.AwaitCompleted(1));
    EXPECT_TRUE(service.Terminated().empty()) << "a completion in time terminates nothing";
  }
}

TEST(NativeLaunch, ConfigurationOfEveryLaunch) {
  scriptedService service;
  service.answer = runningApplication{"/Applications/Document.app", 9};
  int pid = 0;
  ASSERT_EQ(launchApplicationWith(service, "/Applications/Document.app", kEndpoint, kOperation, kDigest, 30000, &pid),
            FENRA_LAUNCH_OK);
  // The configuration is stored on the calling thread before the completion thread starts, so it
  // can be read as soon as the launch returns.
  const launchConfiguration c = service.LastConfiguration();
  EXPECT_EQ(c.arguments.size(), 3u);
  EXPECT_TRUE(c.activates);
  EXPECT_FALSE(c.addsToRecentItems);
  EXPECT_FALSE(c.allowsRunningApplicationSubstitution);
  EXPECT_TRUE(c.createsNewApplicationInstance);
  EXPECT_FALSE(c.promptsUserIfNeeded);
}

TEST(NativeLaunch, LateCompletionForceTerminatesOnlyAMatchingApplication) {
  const std::string bundle = "/Applications/Document.app";
  struct Case {
    std::string name;
    runningApplication answer;
    bool terminated;
  };
  // The match depends on the bundle alone, so pid 0 is still handed to forceTerminate, where the
  // system service would ignore it. An application from another bundle is not this launch's to end
  // and is left running.
  const std::vector<Case> cases = {
      {"matching", {bundle, 77}, true},
      {"matching with an invalid pid", {bundle, 0}, true},
      {"another bundle", {"/Applications/Other.app", 78}, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    scriptedService service;
    service.answer = tc.answer;
    service.holdCompletion = true;
    int pid = 0;
    // The completion is held back, so only the timeout can end this wait.
    EXPECT_EQ(launchApplicationWith(service, bundle.c_str(), nullptr, nullptr, nullptr, 20, &pid),
              FENRA_LAUNCH_TIMED_OUT);
    EXPECT_EQ(service.Opened(), 1);
    EXPECT_EQ(pid, 0);
    EXPECT_TRUE(service.Terminated().empty());
    // The caller has already moved the state to "gave up", so the completion now loses the
    // exchange and takes the termination path.
    service.Release();
    ASSERT_TRUE(service.AwaitCompleted(1));
    EXPECT_EQ(service.Terminated(), tc.terminated ? std::vector<int64_t>{tc.answer.pid} : std::vector<int64_t>{});
  }
}

TEST(NativeLaunch, RacingCompletionsDecideExactlyOnce) {
  const std::string bundle = "/Applications/Document.app";
  scriptedService service;
  service.answer = runningApplication{bundle, 4242};
  constexpr int kRounds = 200;
  int launched = 0;
  int timedOut = 0;
  for (int i = 0; i < kRounds; ++i) {
    int pid = 0;
    // A timeout of 1 ms is close to the time a completion thread needs, so either side may win a
    // round. A completion that wins the exchange just after the wait expires still yields OK with
    // its pid.
    const int code = launchApplicationWith(service, bundle.c_str(), nullptr, nullptr, nullptr, 1, &pid);
    ASSERT_TRUE(code == FENRA_LAUNCH_OK || code == FENRA_LAUNCH_TIMED_OUT) << code;
    if (code == FENRA_LAUNCH_OK) {
      EXPECT_EQ(pid, 4242);
      ++launched;
    } else {
      EXPECT_EQ(pid, 0);
      ++timedOut;
    }
  }
  // The one service collects all rounds, so every completion must have finished before the totals
  // are compared: with 150 launched and 50 timed out, exactly 50 terminations are expected.
  ASSERT_TRUE(service.AwaitCompleted(kRounds));
  EXPECT_EQ(launched + timedOut, kRounds);
  // Every launch the caller gave up on was terminated, and no other.
  EXPECT_EQ(static_cast<int>(service.Terminated().size()), timedOut);
}

TEST(NativeLaunch, LateRealLaunchLeavesNoInstanceRunning) {
  tempdir::TempDir temp;
  workspaceapp::ReportFifo fifo(temp.Join("report"));
  const std::string bundle = workspaceapp::BuildAppBundle(temp.path(), "Document.app", {.reportFifo = fifo.path()});

  // The system service starts the application; its completion is held back past the timeout.
  class heldSystemService final : public launchService {
   public:
    // Holds the gate by reference, so the gate must be declared first and outlive this service.
    explicit heldSystemService(scriptedService& gate) : gate_(gate) {}
    void openApplication(const std::string& bundlePath, const launchConfiguration& configuration,
                         launchCompletion completion) override {
      // The real start runs first. Its completion, on the system service's thread, stores the
      // result in the gate and opens the gate with the launcher's own completion, which then waits
      // there until Release.
      systemLaunchService().openApplication(
          bundlePath, configuration, [this, completion](const std::optional<runningApplication>& app, bool failed) {
            gate_.answer = app;
            gate_.failed = failed;
            gate_.openApplication("", {}, completion);  // hands over to the held thread
          });
    }
    // The launcher terminates through the service it was given, so the call arrives here; the gate
    // records it and passes it to the system service, which sends the signal.
    void forceTerminate(const runningApplication& application) override { gate_.forceTerminate(application); }

   private:
    scriptedService& gate_;
  };
  scriptedService gate;
  gate.holdCompletion = true;
  gate.Delegate(&systemLaunchService());
  heldSystemService service(gate);

  int pid = 0;
  // The outcome does not depend on how fast the program starts, because the completion stays held
  // well after the 50 ms.
  EXPECT_EQ(launchApplicationWith(service, bundle.c_str(), nullptr, nullptr, nullptr, 50, &pid), FENRA_LAUNCH_TIMED_OUT);
  auto report = fifo.Read(30000);  // the application did start
  ASSERT_TRUE(report.has_value());
  // Signal 0 delivers nothing and only tests that the process exists, so its later end can be put
  // down to the late completion.
  ASSERT_EQ(::kill(report->pid, 0), 0) << "running before the late completion";
  gate.Release();
  ASSERT_TRUE(gate.AwaitCompleted(1));
  // The pid the program reported about itself must be the one the service recorded, which ties the
  // termination to this very instance.
  EXPECT_EQ(gate.Terminated(), std::vector<int64_t>{report->pid});
  EXPECT_TRUE(awaitExit(report->pid, 30000)) << "the late instance was force-terminated";
  killProcess(report->pid);
}

}  // namespace
}  // namespace fenranative
