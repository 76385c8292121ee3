// The service layer bound to the native functions this program was linked with (kept apart so
// that code using only injected calls does not need them).
#include <unistd.h>

#include "appservice/appservice.h"

namespace appservice {

const nativeCalls& systemCalls() {
  static const nativeCalls calls{
      .status = FenraServiceStatus,
      .registerService = FenraServiceRegister,
      .unregisterService = FenraServiceUnregister,
      .openSettings = FenraServiceOpenSystemSettingsLoginItems,
      .errorFree = FenraServiceErrorFree,
      .createRegistry = FenraServiceRegistryCreate,
      .approve = FenraServiceRegistryApprove,
      .revoke = FenraServiceRegistryRevoke,
  };
  return calls;
}

Status Query(std::string_view plistName) { return Service(systemCalls()).Query(plistName); }

std::optional<OperationError> runOperation(int kind, std::string_view plistName) {
  return Service(systemCalls()).runOperation(kind, plistName);
}

int RunServiceAdministration(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return runServiceAdministration(args, out, err, systemCalls(), static_cast<unsigned>(::geteuid()));
}

}  // namespace appservice
