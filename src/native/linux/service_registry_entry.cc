// The service functions of the native layer, bound to this program: the registry location the
// program was built with, its own executable (which gives the provider bundle) and its effective
// user id.
#include <unistd.h>

#include <cstring>
#include <string>

#include "native/fenra_native.h"
#include "native/linux/service_registry.h"

#ifndef FENRA_SERVICE_REGISTRY_DIRECTORY
#error "FENRA_SERVICE_REGISTRY_DIRECTORY names the registry this build uses"
#endif
#ifndef FENRA_SERVICE_PROVIDER_BUNDLE
#error "FENRA_SERVICE_PROVIDER_BUNDLE names the installed provider bundle whose services are approved"
#endif

namespace {

// Built afresh for each call, so the effective user id is the one in force at that moment. When
// the path cannot be found, the executable stays empty; such a caller belongs to no bundle, and
// its look-ups end in statusNotFound or errorServiceNotFound.
serviceregistry::Caller thisProgram() {
  char path[FENRA_PROCESS_PATH_MAX_SIZE];
  std::string executable;
  if (FenraProcessExecutablePath(static_cast<int>(::getpid()), path)) executable = path;
  return serviceregistry::Caller{FENRA_SERVICE_REGISTRY_DIRECTORY, executable, static_cast<unsigned>(::geteuid())};
}

// Turns the registry's optional failure into the C convention: 1 on success, with error left
// untouched, and 0 on failure, after error is filled in. registryError only borrows the text held
// by failure, so its pointers are good no longer than this call.
int report(const std::optional<serviceregistry::Failure>& failure, FenraServiceError* error) {
  if (!failure) return 1;
  const FenraServiceRegistryError registryError{serviceregistry::errorDomain, failure->code, failure->message.c_str()};
  FenraSetServiceError(&registryError, error);
  return 0;
}

bool present(const char* text) { return text != nullptr; }

}  // namespace

extern "C" long FenraServiceStatus(const char* plist_name) {
  // There is no error argument here, so a null name has to be told through the status itself.
  if (!present(plist_name)) return serviceregistry::statusNotFound;
  return serviceregistry::Status(thisProgram(), plist_name);
}

extern "C" int FenraServiceRegister(const char* plist_name, FenraServiceError* error) {
  // The null check comes first because a C++ string cannot be built from a null pointer.
  if (!present(plist_name)) return report(serviceregistry::Failure{serviceregistry::errorInvalidName, "the property-list name is missing"}, error);
  return report(serviceregistry::Register(thisProgram(), plist_name), error);
}

extern "C" int FenraServiceUnregister(const char* plist_name, FenraServiceError* error) {
  if (!present(plist_name)) return report(serviceregistry::Failure{serviceregistry::errorInvalidName, "the property-list name is missing"}, error);
  return report(serviceregistry::Unregister(thisProgram(), plist_name), error);
}

extern "C" int FenraServiceRegistryCreate(FenraServiceError* error) {
  return report(serviceregistry::Create(FENRA_SERVICE_REGISTRY_DIRECTORY), error);
}

extern "C" int FenraServiceRegistryApprove(const char* plist_name, char* approval, FenraServiceError* error) {
  if (!present(plist_name)) return report(serviceregistry::Failure{serviceregistry::errorInvalidName, "the property-list name is missing"}, error);
  serviceregistry::ServiceDefinition approved;
  // On failure report has already filled error, and approval keeps whatever the caller had in it.
  if (!report(serviceregistry::Approve(FENRA_SERVICE_REGISTRY_DIRECTORY, FENRA_SERVICE_PROVIDER_BUNDLE, plist_name, &approved),
              error)) {
    return 0;
  }
  // A caller that does not want the record passes null; otherwise the buffer must hold
  // FENRA_SERVICE_APPROVAL_MAX_SIZE bytes.
  if (approval != nullptr) {
    // Within the bound: a label is limited so that its record always fits.
    const std::string record = serviceregistry::ApprovalRecord(approved).substr(0, FENRA_SERVICE_APPROVAL_MAX_SIZE - 1);
    // The extra byte is the terminating NUL. The record was cut to one less than the buffer size,
    // so the copy fills the buffer at most exactly.
    std::memcpy(approval, record.c_str(), record.size() + 1);
  }
  return 1;
}

extern "C" int FenraServiceRegistryRevoke(const char* plist_name, FenraServiceError* error) {
  if (!present(plist_name)) return report(serviceregistry::Failure{serviceregistry::errorInvalidName, "the property-list name is missing"}, error);
  return report(serviceregistry::Revoke(FENRA_SERVICE_REGISTRY_DIRECTORY, plist_name), error);
}
