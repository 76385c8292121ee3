/*
 * Turns service requests by property-list name into calls through an injected table of native
 * functions, and their error records into owned values. Service holds only a reference to that
 * table, so the table must outlive it. The administration command checks its arguments and the
 * user id before the first native call, then prints one line and returns an exit code.
 */
#include "appservice/appservice.h"

#include <re2/re2.h>

namespace appservice {

namespace {

constexpr int usageExitCode = 64;
constexpr int rejectedExitCode = 65;
constexpr int internalExitCode = 70;

constexpr std::string_view administrationUsage =
    "usage: fenra-install-helper service init | approve NAME | revoke NAME";

// The flush comes before the check so that a failure of buffered output shows here. It then
// replaces the given code: a refusal that cannot be printed gives 70, not 65.
int finish(std::ostream& stream, std::string_view line, int code) {
  stream << line << '\n';
  stream.flush();
  if (!stream) return internalExitCode;
  return code;
}

}  // namespace

bool ValidPlistName(std::string_view name) {
  static const RE2 pattern{std::string(plistNamePattern)};
  // The pattern alone would accept a..b.plist, hence the separate search for two dots. The piece
  // carries its length, so a zero byte inside the name is matched and refused instead of ending
  // it.
  return name.size() <= maxPlistNameBytes && name.find("..") == std::string_view::npos &&
         RE2::FullMatch(re2::StringPiece(name.data(), name.size()), pattern);
}

Status Service::Query(std::string_view plistName) const {
  const std::string name(plistName);
  return static_cast<Status>(calls_.status(name.c_str()));
}

OperationError Service::takeError(FenraServiceError& record) const {
  OperationError error;
  if (record.domain != nullptr) error.Domain = record.domain;
  error.Code = record.code;
  if (record.message != nullptr) error.Message = record.message;
  // Must follow the copies above, since it releases the texts they read.
  calls_.errorFree(&record);
  return error;
}

std::optional<OperationError> Service::runOperation(int kind, std::string_view plistName) const {
  int (*call)(const char*, FenraServiceError*) = nullptr;
  if (kind == operationRegister) {
    call = calls_.registerService;
  } else if (kind == operationUnregister) {
    call = calls_.unregisterService;
  } else {
    return OperationError{};
  }
  const std::string name(plistName);
  FenraServiceError record{};
  // Only 1 is success; any other result is taken as a refusal and its record is released.
  if (call(name.c_str(), &record) == 1) return std::nullopt;
  return takeError(record);
}

bool Service::OpenSettings() const {
  (void)calls_.openSettings();
  return true;
}

int runServiceAdministration(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                             const nativeCalls& calls, unsigned effectiveUid) {
  const bool init = args.size() == 1 && args[0] == "init";
  const bool named = args.size() == 2 && (args[0] == "approve" || args[0] == "revoke");
  if (!init && !named) return finish(err, administrationUsage, usageExitCode);
  if (named && !ValidPlistName(args[1])) return finish(err, "service " + args[0] + ": invalid service name", usageExitCode);
  if (effectiveUid != 0) return finish(err, "service " + args[0] + ": only root may administer services", rejectedExitCode);

  FenraServiceError record{};
  int ok = 0;
  char approval[FENRA_SERVICE_APPROVAL_MAX_SIZE] = {};
  if (init) {
    ok = calls.createRegistry(&record);
  } else if (args[0] == "approve") {
    ok = calls.approve(args[1].c_str(), approval, &record);
    // Ends the text within the buffer whatever was written, since it is printed as a C string
    // below.
    approval[sizeof approval - 1] = '\0';
  } else {
    ok = calls.revoke(args[1].c_str(), &record);
  }
  const std::string subject = init ? std::string("service init") : "service " + args[0] + " " + args[1];
  if (ok != 1) {
    // Copied before errorFree releases the text it came from.
    std::string message = record.message != nullptr ? record.message : "refused";
    calls.errorFree(&record);
    return finish(err, subject + ": " + message, rejectedExitCode);
  }
  if (init) return finish(out, "service registry ready", 0);
  if (args[0] == "approve") return finish(out, "approved " + args[1] + " " + approval, 0);
  return finish(out, "revoked " + args[1], 0);
}

}  // namespace appservice
