/*
 * Turns a request to start an application bundle into one call of the native launcher and returns
 * the process id or an error. defaultMacosWorkspaceLaunch takes the timeout from the context,
 * picks the argument form by role and ends in launchApplication, directly or through
 * LaunchUpdaterApplication. Input is checked before the launcher is called, and bad input and a
 * failed launch both give errLaunchRejected. A missing deadline, too little time left or an
 * unfitting role gives errMacosWorkspaceLaunchAmbiguous instead.
 */
#include "workspace/launch.h"

#include <string>

#include "base/path.h"
#include "native/fenra_native.h"
#include "protocol/protocol.h"
#include "workspace/controller.h"

namespace workspace {

const base::Error& errLaunchRejected() {
  static const base::Error err = base::NewError("NSWorkspace updater application launch rejected");
  return err;
}

namespace {

// The native launcher takes C strings, which end at the first zero, so an embedded one would
// silently cut the text short.
bool hasZero(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

bool validApplicationLaunchInput(std::string_view applicationPath, base::Duration timeout) {
  // The lower bound is exclusive: 999'999 ns fails and 1'000'000 ns passes. The upper bound also
  // keeps the rounding in launchApplication far from overflowing 64 bits.
  return !applicationPath.empty() && base::IsAbsolutePath(applicationPath) &&
         base::CleanPath(applicationPath) == applicationPath && !hasZero(applicationPath) &&
         timeout > std::chrono::nanoseconds(999'999) && timeout <= maximumLaunchTimeout;
}

bool validUpdaterLaunchInput(std::string_view applicationPath, std::string_view endpoint, std::string_view operationID,
                             std::string_view requestDigest, base::Duration timeout) {
  return validApplicationLaunchInput(applicationPath, timeout) && !endpoint.empty() &&
         endpoint.size() <= maximumHealthEndpointBytes && !hasZero(endpoint) &&
         protocol::IsValidOperationID(operationID) && protocol::IsValidSHA256(requestDigest);
}

base::Result<int64_t> LaunchUpdaterApplication(std::string_view applicationPath, std::string_view endpoint,
                                               std::string_view operationID, std::string_view requestDigest,
                                               base::Duration timeout) {
  if (!validUpdaterLaunchInput(applicationPath, endpoint, operationID, requestDigest, timeout)) {
    return errLaunchRejected();
  }
  return launchApplication(applicationPath, endpoint,
                           operation::Reference{std::string(operationID), std::string(requestDigest)}, timeout);
}

base::Result<int64_t> launchApplication(std::string_view applicationPath, std::optional<std::string_view> endpoint,
                                        const std::optional<operation::Reference>& reference, base::Duration timeout,
                                        nativeLaunchFunction native) {
  if (native == nullptr) native = FenraLaunchApplication;
  // Arguments for the updater come as a whole or not at all.
  if (endpoint.has_value() != reference.has_value()) return errLaunchRejected();
  if (endpoint.has_value()) {
    // The reference can be read without a check of its own because the comparison above has shown
    // that it is set whenever the endpoint is.
    if (!validUpdaterLaunchInput(applicationPath, *endpoint, reference->OperationID, reference->RequestDigest,
                                 timeout)) {
      return errLaunchRejected();
    }
  } else if (!validApplicationLaunchInput(applicationPath, timeout)) {
    return errLaunchRejected();
  }
  // Zero-terminated copies owned by this call.
  const std::string path(applicationPath);
  // An unset text reaches the launcher as a null pointer, which stays distinct from an empty
  // string.
  std::optional<std::string> endpoint_text;
  std::optional<std::string> operation_text;
  std::optional<std::string> digest_text;
  if (endpoint.has_value()) {
    endpoint_text.emplace(*endpoint);
    operation_text.emplace(reference->OperationID);
    digest_text.emplace(reference->RequestDigest);
  }
  const int64_t nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  // Adding one nanosecond less than a millisecond before dividing rounds up: 1'500'000 ns becomes
  // 2'499'999 and gives 2, while exactly 1'000'000 ns still gives 1.
  const int64_t milliseconds = (nanoseconds + 999'999) / 1'000'000;
  // Starts at zero so that a launcher that returns 0 without writing a pid still counts as failed.
  int pid = 0;
  const int code = native(path.c_str(), endpoint_text ? endpoint_text->c_str() : nullptr,
                          operation_text ? operation_text->c_str() : nullptr,
                          digest_text ? digest_text->c_str() : nullptr, milliseconds, &pid);
  if (code != 0 || pid <= 0) return errLaunchRejected();
  return static_cast<int64_t>(pid);
}

base::Result<base::Duration> macosWorkspaceLaunchTimeout(const base::Context& ctx) {
  const std::optional<base::Duration> left = ctx.Remaining();
  if (!left || *left <= std::chrono::nanoseconds(999'999)) {
    // Joining keeps both errors matchable, so a caller can still recognise an exceeded deadline
    // behind the ambiguous launch.
    return base::Join({ctx.Err(), errMacosWorkspaceLaunchAmbiguous()});
  }
  return *left;
}

base::Result<int64_t> defaultMacosWorkspaceLaunch(const base::Context& ctx, std::string_view role,
                                                  const std::string& applicationPath, const std::string& endpoint,
                                                  const operation::Reference& reference) {
  ASSIGN_OR_RETURN(const base::Duration timeout, macosWorkspaceLaunchTimeout(ctx));
  // An lkg request that carries an endpoint is not launched with the endpoint dropped; it matches
  // neither branch and ends in the error below.
  if (role == macosWorkspaceRoleLKG && endpoint.empty()) {
    return launchApplication(applicationPath, std::nullopt, std::nullopt, timeout);
  }
  if (role == macosWorkspaceRoleTarget) {
    return LaunchUpdaterApplication(applicationPath, endpoint, reference.OperationID, reference.RequestDigest,
                                    timeout);
  }
  return errMacosWorkspaceLaunchAmbiguous();
}

}  // namespace workspace
