// Launching application bundles on this build. FenraLaunchApplication waits for the launch
// service's completion through a small shared state: the caller and the completion each hold one
// reference, the state word moves from pending only by compare-and-exchange (to "completed" by the
// completion, to "gave up" by the caller), and the last holder frees it. A completion that loses
// the race to a caller that gave up force-terminates the application it reports, so a late launch
// leaves no untracked instance.
//
// The system service reads the bundle's Info.plist (libplist) for CFBundleExecutable and starts
// Contents/MacOS/<that> through a double fork: the intermediate child starts a new session and
// exits at once (and is reaped here), so the application is reparented away from the caller; its
// standard streams are /dev/null, every other descriptor is closed on exec, and an exec failure
// comes back through a close-on-exec pipe as a service error.
#include <fcntl.h>
#include <plist/plist.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/close_range.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/path.h"
#include "base/text.h"
#include "native/fenra_native.h"
#include "native/linux/launch_service.h"

extern char** environ;

namespace fenranative {

namespace {

constexpr int kStatePending = 0;
constexpr int kStateCompleted = 1;
constexpr int kStateGaveUp = 2;

// Shared between the waiting caller and the completion; allocated zeroed.
struct completionState {
  sem_t semaphore;
  std::atomic<int> references;
  std::atomic<int> state;
  int code;
  int pid;
};

void dropReference(completionState* s) {
  if (s->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    sem_destroy(&s->semaphore);
    s->~completionState();
    std::free(s);
  }
}

// Text given to the launcher is usable when it is well-formed UTF-8.
bool convertible(const char* s) { return s != nullptr && base::IsValidUTF8(s); }

// ---- The system launch service ----

constexpr size_t kMaximumInfoPlistBytes = 1 << 20;

bool readInfoPlist(const std::string& path, std::string& out) {
  base::UniqueFd fd(base::RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char buf[16384];
  for (;;) {
    const ssize_t n = base::RetryEintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return false;
    if (n == 0) return !out.empty();
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaximumInfoPlistBytes) return false;
  }
}

// The bundle's CFBundleExecutable: one plain file name.
std::optional<std::string> bundleExecutableName(const std::string& bundle) {
  std::string data;
  if (!readInfoPlist(bundle + "/Contents/Info.plist", data)) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (root == nullptr) return std::nullopt;
  std::unique_ptr<void, void (*)(void*)> owner(root, [](void* p) { plist_free(static_cast<plist_t>(p)); });
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  plist_t value = plist_dict_get_item(root, "CFBundleExecutable");
  if (value == nullptr || plist_get_node_type(value) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(value, &length);
  if (text == nullptr) return std::nullopt;
  std::string name(text, length);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return name;
}

bool readFull(int fd, void* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = base::RetryEintr([&] { return ::read(fd, static_cast<char*>(buf) + got, n - got); });
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

int systemCloseRange(unsigned first, unsigned last, unsigned flags) {
  return static_cast<int>(::syscall(SYS_close_range, first, last, flags));
}

std::atomic<closeRangeCall> closeRange{systemCloseRange};

// The highest descriptor number a process may hold, for closing descriptors one by one.
int descriptorLimit() {
  constexpr rlim_t kMost = 1 << 20;  // the kernel's own default ceiling (fs.nr_open)
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kMost) {
    return static_cast<int>(kMost);
  }
  return static_cast<int>(limit.rlim_cur);
}

// A pipe whose two ends lie above the standard descriptors: the new process puts /dev/null on 0-2,
// which must not replace an end of the pipe when the caller runs with them closed.
bool pipeAboveStandardDescriptors(base::UniqueFd& read_end, base::UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  base::UniqueFd ends[2] = {base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
  for (base::UniqueFd& end : ends) {
    if (end.get() > 2) continue;
    const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    end.Reset(moved);
  }
  read_end = std::move(ends[0]);
  write_end = std::move(ends[1]);
  return true;
}

// In the new process after fork: only async-signal-safe calls from here to exec. Every descriptor
// from 3 up is closed on exec; on a kernel without close_range's close-on-exec form (before 5.11)
// they are closed one by one up to the limit, all but the status pipe, which closes on exec anyway.
[[noreturn]] void execDetached(const char* executable, char* const* argv, char* const* envp, int status_fd,
                               int descriptor_limit) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0 ||
      ::chdir("/") != 0) {
    int e = errno;
    (void)!::write(status_fd, &e, sizeof e);
    ::_exit(127);
  }
  if (closeRange.load()(3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < descriptor_limit; ++fd) {
      if (fd != status_fd) ::close(fd);
    }
  }
  // A caller running setgid (the coordinator, whose group the install helper authenticates it by)
  // never passes that group on: the new program runs with the real group only.
  const gid_t real = ::getgid();
  if (::syscall(SYS_setresgid, real, real, real) != 0) {
    int e = errno;
    (void)!::write(status_fd, &e, sizeof e);
    ::_exit(127);
  }
  ::execve(executable, argv, envp);
  int e = errno;
  (void)!::write(status_fd, &e, sizeof e);
  ::_exit(127);
}

class systemService final : public launchService {
 public:
  void openApplication(const std::string& bundlePath, const launchConfiguration& configuration,
                       launchCompletion completion) override {
    try {
      std::thread([bundlePath, configuration, completion]() {
        std::optional<runningApplication> app = start(bundlePath, configuration);
        completion(app, !app.has_value());
      }).detach();
    } catch (...) {
      completion(std::nullopt, true);
    }
  }

  void forceTerminate(const runningApplication& application) override {
    if (application.pid <= 0 || !application.hasStartTime) return;
    uint64_t seconds = 0;
    uint64_t microseconds = 0;
    const int pid = static_cast<int>(application.pid);
    // Signalled only while the pid still denotes the process that was reported.
    if (FenraReadProcessStartTime(pid, &seconds, &microseconds) != 0 || seconds != application.startSeconds ||
        microseconds != application.startMicroseconds) {
      return;
    }
    ::kill(pid, SIGKILL);
  }

 private:
  static std::optional<runningApplication> start(const std::string& bundlePath, const launchConfiguration& configuration) {
    const std::optional<std::string> name = bundleExecutableName(bundlePath);
    if (!name) return std::nullopt;
    const std::string executable = bundlePath + "/Contents/MacOS/" + *name;

    // Everything the new process needs is prepared before fork.
    std::vector<std::string> args;
    args.push_back(executable);
    args.insert(args.end(), configuration.arguments.begin(), configuration.arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char** envp = environ;

    const int descriptor_limit = descriptorLimit();
    base::UniqueFd status_read, status_write, pid_read, pid_write;
    if (!pipeAboveStandardDescriptors(status_read, status_write)) return std::nullopt;
    if (!pipeAboveStandardDescriptors(pid_read, pid_write)) return std::nullopt;

    const pid_t intermediate = ::fork();
    if (intermediate < 0) return std::nullopt;
    if (intermediate == 0) {
      ::setsid();
      const pid_t app = ::fork();
      if (app == 0) execDetached(executable.c_str(), argv.data(), envp, status_write.get(), descriptor_limit);
      const int32_t reported = app;  // -1 when the second fork failed
      (void)!::write(pid_write.get(), &reported, sizeof reported);
      ::_exit(0);
    }
    status_write.Reset();
    pid_write.Reset();
    int wait_status = 0;
    base::RetryEintr([&] { return ::waitpid(intermediate, &wait_status, 0); });

    int32_t app_pid = -1;
    if (!readFull(pid_read.get(), &app_pid, sizeof app_pid) || app_pid <= 0) return std::nullopt;
    // End of file without a number: the exec succeeded.
    int exec_errno = 0;
    if (readFull(status_read.get(), &exec_errno, sizeof exec_errno)) return std::nullopt;

    runningApplication app;
    app.bundlePath = standardizedPath(bundlePath);
    app.pid = app_pid;
    app.hasStartTime = FenraReadProcessStartTime(app_pid, &app.startSeconds, &app.startMicroseconds) == 0;
    return app;
  }
};

}  // namespace

void setCloseRangeCall(closeRangeCall call) { closeRange.store(call != nullptr ? call : systemCloseRange); }

launchService& systemLaunchService() {
  static systemService service;
  return service;
}

std::string standardizedPath(const std::string& path) { return base::CleanPath(path); }

int launchApplicationWith(launchService& service, const char* application_path, const char* health_endpoint,
                          const char* operation_id, const char* request_digest, int64_t timeout_ms, int* pid) {
  if (application_path == nullptr || pid == nullptr || timeout_ms <= 0) return FENRA_LAUNCH_INVALID_ARGUMENTS;
  const int given = (health_endpoint != nullptr) + (operation_id != nullptr) + (request_digest != nullptr);
  if (given != 0 && given != 3) return FENRA_LAUNCH_INVALID_ARGUMENTS;
  if (!convertible(application_path)) return FENRA_LAUNCH_INVALID_ARGUMENTS;
  launchConfiguration configuration;
  if (given == 3) {
    if (!convertible(health_endpoint) || !convertible(operation_id) || !convertible(request_digest)) {
      return FENRA_LAUNCH_INVALID_ARGUMENTS;
    }
    configuration.arguments = {std::string("--fenra-updater-health-endpoint=") + health_endpoint,
                               std::string("--fenra-updater-operation-id=") + operation_id,
                               std::string("--fenra-updater-request-digest=") + request_digest};
  }
  // The bundle location as a directory, as the service reports it.
  const std::string requested = standardizedPath(application_path);

  void* memory = std::calloc(1, sizeof(completionState));
  if (memory == nullptr) return FENRA_LAUNCH_NO_MEMORY;
  completionState* state = new (memory) completionState();
  if (sem_init(&state->semaphore, 0, 0) != 0) {
    state->~completionState();
    std::free(memory);
    return FENRA_LAUNCH_NO_MEMORY;
  }
  state->references.store(2, std::memory_order_relaxed);
  state->state.store(kStatePending, std::memory_order_relaxed);
  state->code = FENRA_LAUNCH_SERVICE_ERROR;

  launchService* svc = &service;
  service.openApplication(
      application_path, configuration,
      [svc, requested, state](const std::optional<runningApplication>& app, bool failed) {
        int code = FENRA_LAUNCH_SERVICE_ERROR;
        int app_pid = 0;
        bool matched = false;
        if (!failed && app.has_value()) {
          if (!app->bundlePath || standardizedPath(*app->bundlePath) != requested) {
            code = FENRA_LAUNCH_OTHER_BUNDLE;
          } else {
            matched = true;
            if (app->pid <= 0 || app->pid > INT32_MAX) {
              code = FENRA_LAUNCH_INVALID_PID;
            } else {
              code = FENRA_LAUNCH_OK;
              app_pid = static_cast<int>(app->pid);
            }
          }
        }
        state->code = code;
        state->pid = app_pid;
        int expected = kStatePending;
        if (state->state.compare_exchange_strong(expected, kStateCompleted, std::memory_order_acq_rel)) {
          sem_post(&state->semaphore);
        } else if (expected == kStateGaveUp && matched) {
          svc->forceTerminate(*app);
        }
        dropReference(state);
      });

  struct timespec deadline {};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const int64_t max_seconds = INT64_C(1) << 40;  // far beyond any timeout a caller passes
  const int64_t seconds = std::min<int64_t>(timeout_ms / 1000, max_seconds);
  deadline.tv_sec += static_cast<time_t>(seconds);
  deadline.tv_nsec += static_cast<long>((timeout_ms % 1000) * 1'000'000);
  if (deadline.tv_nsec >= 1'000'000'000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000;
  }
  int waited;
  do {
    waited = sem_clockwait(&state->semaphore, CLOCK_MONOTONIC, &deadline);
  } while (waited != 0 && errno == EINTR);

  if (waited != 0) {
    int expected = kStatePending;
    if (state->state.compare_exchange_strong(expected, kStateGaveUp, std::memory_order_acq_rel)) {
      dropReference(state);
      return FENRA_LAUNCH_TIMED_OUT;
    }
  }
  int code = FENRA_LAUNCH_SERVICE_ERROR;
  if (state->state.load(std::memory_order_acquire) == kStateCompleted) {
    code = state->code;
    if (code == FENRA_LAUNCH_OK) *pid = state->pid;
  }
  dropReference(state);
  return code;
}

}  // namespace fenranative

extern "C" int FenraLaunchApplication(const char* application_path, const char* health_endpoint,
                                      const char* operation_id, const char* request_digest, int64_t timeout_ms,
                                      int* pid) {
  return fenranative::launchApplicationWith(fenranative::systemLaunchService(), application_path, health_endpoint,
                                            operation_id, request_digest, timeout_ms, pid);
}
