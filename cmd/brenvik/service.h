// What the provider command runs against: the service's registration with the system's service
// management and the install helper's socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "appservice/appservice.h"
#include "base/context.h"

namespace brenvik {

// The service's status as printed: 0 "notRegistered", 1 "enabled", 2 "requiresApproval",
// 3 "notFound", -1 "unavailable". Any other value is not a status.
using serviceStatus = int64_t;
inline constexpr serviceStatus serviceStatusNotRegistered = 0;
inline constexpr serviceStatus serviceStatusEnabled = 1;
inline constexpr serviceStatus serviceStatusRequiresApproval = 2;
inline constexpr serviceStatus serviceStatusNotFound = 3;
inline constexpr serviceStatus serviceStatusUnavailable = -1;

// The output text of a status, or nothing for a value outside the five.
std::optional<std::string_view> statusText(serviceStatus status);

// The whole probe (connect, write, read) ends within this bound.
inline constexpr std::chrono::seconds helperProbeTimeout{3};

class serviceClient {
 public:
  virtual ~serviceClient() = default;
  virtual serviceStatus status(std::string_view plistName) = 0;
  // Registers the daemon service of the property list; true when the registration was accepted.
  virtual bool registerService(std::string_view plistName) = 0;
  virtual bool openSettings() = 0;
  // True when the install helper answered the launch probe correctly.
  virtual bool probe(std::string_view plistName) = 0;
};

// The service client of this build: the service layer over the native functions, and the probe
// of the helper socket. Keeps no state between operations.
class nativeService final : public serviceClient {
 public:
  nativeService(std::string helperSocketPath, const appservice::nativeCalls& calls,
                base::Duration probeTimeout = helperProbeTimeout)
      : helperSocketPath_(std::move(helperSocketPath)), service_(calls), probeTimeout_(probeTimeout) {}

  serviceStatus status(std::string_view plistName) override;
  bool registerService(std::string_view plistName) override;
  bool openSettings() override;
  bool probe(std::string_view plistName) override;

 private:
  std::string helperSocketPath_;
  appservice::Service service_;
  base::Duration probeTimeout_;
};

// The client on the helper socket of the build settings and the native functions linked in.
nativeService platformService();

}  // namespace brenvik
