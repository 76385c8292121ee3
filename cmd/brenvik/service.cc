/*
 * Turns status numbers into their output text and carries out the command's operations. Status,
 * registration and settings go through the native service layer, while the probe makes its own
 * connection to the helper's socket and closes it on every way out.
 */
#include "brenvik/service.h"

#include <memory>

#include "base/fd.h"
#include "base/socket.h"
#include "brenvik/build_settings.h"
#include "helperprotocol/helperprotocol.h"

namespace brenvik {

std::optional<std::string_view> statusText(serviceStatus status) {
  switch (status) {
    case serviceStatusNotRegistered:
      return "notRegistered";
    case serviceStatusEnabled:
      return "enabled";
    case serviceStatusRequiresApproval:
      return "requiresApproval";
    case serviceStatusNotFound:
      return "notFound";
    case serviceStatusUnavailable:
      return "unavailable";
    default:
      return std::nullopt;
  }
}

serviceStatus nativeService::status(std::string_view plistName) { return service_.Query(plistName); }

bool nativeService::registerService(std::string_view plistName) {
  // Why the registration was refused is not reported; the status printed afterwards tells.
  return !service_.runOperation(appservice::operationRegister, plistName).has_value();
}

bool nativeService::openSettings() { return service_.OpenSettings(); }

// The name plays no part: the probe concerns the helper's socket, not a property list.
bool nativeService::probe(std::string_view) {
  // One deadline covers dialing, writing and reading, so time spent connecting is taken from the
  // exchange.
  const base::Context ctx = base::WithTimeout(base::Context::Background(), probeTimeout_);
  base::Result<std::unique_ptr<base::SocketConn>> dialed = base::DialUnix(ctx, helperSocketPath_);
  if (!dialed.ok()) return false;
  const std::unique_ptr<base::SocketConn> connection = std::move(dialed).value();
  base::ScopeGuard close([&] { (void)connection->Close(); });
  if (connection->SetDeadline(ctx.Deadline())) return false;
  base::Result<std::string> nonce = helperprotocol::NewLaunchProbeNonce();
  if (!nonce.ok()) return false;
  if (helperprotocol::SendLaunchProbe(connection.get(), *nonce)) return false;
  // The send and read calls return an error that is true on failure, hence the negation. The
  // answer is checked against the nonce just sent.
  return !helperprotocol::ReadLaunchProbeResponse(connection.get(), *nonce);
}

nativeService platformService() {
  return nativeService(std::string(buildHelperSocketPath), appservice::systemCalls());
}

}  // namespace brenvik
