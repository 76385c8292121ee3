// The launch service behind FenraLaunchApplication on this build, and the launcher's completion
// protocol over any such service (so tests can make the service slow, failing or lying).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fenranative {

// An application the service started.
struct runningApplication {
  std::optional<std::string> bundlePath;  // the launched bundle's location; none when unknown
  int64_t pid = 0;
  // Start time of the process when it was reported, so a later forced termination can make sure
  // the pid still denotes it.
  bool hasStartTime = false;
  uint64_t startSeconds = 0;
  uint64_t startMicroseconds = 0;
};

// How an application is opened. Only the arguments and a new instance have a meaning on this
// build: there is no activation, no recent-items list, no substitution of a running application
// and no user prompt; those settings are carried so every launch states them.
struct launchConfiguration {
  std::vector<std::string> arguments;
  bool activates = true;
  bool addsToRecentItems = false;
  bool allowsRunningApplicationSubstitution = false;
  bool createsNewApplicationInstance = true;
  bool promptsUserIfNeeded = false;
};

// Called exactly once per openApplication: the application, or none together with an error flag.
using launchCompletion = std::function<void(const std::optional<runningApplication>& application, bool failed)>;

class launchService {
 public:
  virtual ~launchService() = default;
  // Starts the bundle; the completion runs later on a thread of the service (or at once on the
  // caller's thread when the service cannot start one).
  virtual void openApplication(const std::string& bundlePath, const launchConfiguration& configuration,
                               launchCompletion completion) = 0;
  // Ends an application this service reported, at once and without grace.
  virtual void forceTerminate(const runningApplication& application) = 0;
};

// The service of this build: runs the bundle's CFBundleExecutable detached (new session,
// standard streams on /dev/null, no other inherited descriptors, reparented away from the caller
// so that it never leaves a zombie behind).
launchService& systemLaunchService();

// The call with which the service's new process marks its inherited descriptors close-on-exec:
// close_range(2) with CLOSE_RANGE_CLOEXEC (Linux 5.11); 0, or -1 with errno. When it fails the
// descriptors are closed one by one. Tests put in a call that fails as an older kernel does;
// null restores the system's.
using closeRangeCall = int (*)(unsigned first, unsigned last, unsigned flags);
void setCloseRangeCall(closeRangeCall call);

// A path with "." and ".." elements and doubled separators resolved, as bundle paths are compared.
std::string standardizedPath(const std::string& path);

// FenraLaunchApplication over the given service.
int launchApplicationWith(launchService& service, const char* application_path, const char* health_endpoint,
                          const char* operation_id, const char* request_digest, int64_t timeout_ms, int* pid);

}  // namespace fenranative
