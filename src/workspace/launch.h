// Launching an application bundle through the workspace service: input rules, the conversion to
// the native launcher's plain-C arguments, and the launch effect of the workspace controller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "operation/store.h"

namespace workspace {

// "NSWorkspace updater application launch rejected": every failed native launch and every
// invalid input to it.
const base::Error& errLaunchRejected();

inline constexpr base::Duration maximumLaunchTimeout = std::chrono::hours(24);
inline constexpr size_t maximumHealthEndpointBytes = 512;

// The argument prefixes handed to the launched target, in this order.
inline constexpr std::string_view healthEndpointArgumentPrefix = "--fenra-updater-health-endpoint=";
inline constexpr std::string_view operationIDArgumentPrefix = "--fenra-updater-operation-id=";
inline constexpr std::string_view requestDigestArgumentPrefix = "--fenra-updater-request-digest=";

// A non-empty, absolute, clean path without zero characters and a timeout from 1 ms up to and
// including 24 hours.
bool validApplicationLaunchInput(std::string_view applicationPath, base::Duration timeout);
// The above, an endpoint of 1..512 bytes without zero characters, a lower-case UUID operation
// identifier and a 64-digit lower-case hex request digest.
bool validUpdaterLaunchInput(std::string_view applicationPath, std::string_view endpoint, std::string_view operationID,
                             std::string_view requestDigest, base::Duration timeout);

// The native launcher's signature (FenraLaunchApplication), replaceable in tests.
using nativeLaunchFunction = int (*)(const char* application_path, const char* health_endpoint,
                                     const char* operation_id, const char* request_digest, int64_t timeout_ms,
                                     int* pid);

// Launches the target application with its three health arguments.
base::Result<int64_t> LaunchUpdaterApplication(std::string_view applicationPath, std::string_view endpoint,
                                               std::string_view operationID, std::string_view requestDigest,
                                               base::Duration timeout);

// Launches the bundle, with the three health arguments when an endpoint and a reference are
// given and with none otherwise. The timeout is passed in whole milliseconds, rounded up.
base::Result<int64_t> launchApplication(std::string_view applicationPath, std::optional<std::string_view> endpoint,
                                        const std::optional<operation::Reference>& reference, base::Duration timeout,
                                        nativeLaunchFunction native = nullptr);

// The time left until the context's deadline; at least 1 ms must be left.
base::Result<base::Duration> macosWorkspaceLaunchTimeout(const base::Context& ctx);

// The controller's launch effect: "target" with the updater arguments, "lkg" (empty endpoint)
// without any.
base::Result<int64_t> defaultMacosWorkspaceLaunch(const base::Context& ctx, std::string_view role,
                                                  const std::string& applicationPath, const std::string& endpoint,
                                                  const operation::Reference& reference);

}  // namespace workspace
