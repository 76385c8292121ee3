// The service layer of the provider: the install helper's launch-daemon service as the system's
// service management sees it (its status, registering and unregistering it), over the native
// service functions; and the administrator's approval command of the install helper program.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "native/fenra_native.h"

namespace appservice {

// The service's status as the service management reports it. Values other than the five are
// passed through as they are; callers decide what an unknown value means.
enum Status : int64_t {
  StatusUnavailable = -1,
  StatusNotRegistered = 0,
  StatusEnabled = 1,
  StatusRequiresApproval = 2,
  StatusNotFound = 3,
};

// Why the service management refused an operation, copied from its error record.
struct OperationError {
  std::string Domain;
  int64_t Code = 0;
  std::string Message;
};

enum operationKind : int {
  operationRegister = 0,
  operationUnregister = 1,
};

// The native service functions. Tests stand in their own; programs use systemCalls().
struct nativeCalls {
  long (*status)(const char* plist_name) = nullptr;
  int (*registerService)(const char* plist_name, FenraServiceError* error) = nullptr;
  int (*unregisterService)(const char* plist_name, FenraServiceError* error) = nullptr;
  int (*openSettings)() = nullptr;
  void (*errorFree)(FenraServiceError* error) = nullptr;
  int (*createRegistry)(FenraServiceError* error) = nullptr;
  // approval: FENRA_SERVICE_APPROVAL_MAX_SIZE bytes for the approval record.
  int (*approve)(const char* plist_name, char* approval, FenraServiceError* error) = nullptr;
  int (*revoke)(const char* plist_name, FenraServiceError* error) = nullptr;
};

// The functions of the native layer this program was linked with.
const nativeCalls& systemCalls();

// Property-list names of services: at most maxPlistNameBytes bytes, no "..", lower-case letters,
// digits, dots and hyphens beginning and ending with a letter or digit, then ".plist".
inline constexpr size_t maxPlistNameBytes = 128;
inline constexpr std::string_view plistNamePattern = R"(^[a-z0-9]([a-z0-9.-]*[a-z0-9])?\.plist$)";
bool ValidPlistName(std::string_view name);

class Service {
 public:
  explicit Service(const nativeCalls& calls) : calls_(calls) {}

  // The service's status for the property-list name.
  Status Query(std::string_view plistName) const;
  // Registers (kind 0) or unregisters (kind 1) the service; any other kind fails with an empty
  // error and no native call. Nothing on success.
  std::optional<OperationError> runOperation(int kind, std::string_view plistName) const;
  // Opens the system's login-items settings; the framework reports nothing, so always true.
  bool OpenSettings() const;

 private:
  // Copies the record's texts and code, then releases its texts.
  OperationError takeError(FenraServiceError& record) const;

  const nativeCalls& calls_;
};

// The same through systemCalls().
Status Query(std::string_view plistName);
std::optional<OperationError> runOperation(int kind, std::string_view plistName);

// The administrator's command `fenra-install-helper service ...`, given the arguments after
// "service": "init" creates the registry, "approve NAME" approves the service NAME as the
// installed provider bundle defines it and prints what it approved ("approved NAME " and the
// approval record), "revoke NAME" withdraws its approval and drops its requests. Root only.
// Prints one line on `out` on success, one line on `err` otherwise; returns 0, 64 (usage), 65
// (refused: not root, or the registry refused) or 70 (output failed).
int RunServiceAdministration(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int runServiceAdministration(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                             const nativeCalls& calls, unsigned effectiveUid);

}  // namespace appservice
