// This build's service management: a registry directory owned by root with a drop box where any
// user files a registration request and an approved area that only root writes.
//
//   <registry>/             root, 0755 (no group or other write)
//   <registry>/requests/    root, 01733: anyone may add an entry, only its owner may replace or
//                           remove it; entries "<uid>.<plist name>", owned by that uid
//   <registry>/approved/    root, 0755: entries "<plist name>", owned by root, mode 0644
//
// A record is one compact JSON object: a request {"label","plistDigest","uid"}, an approval
// {"label","plistDigest"}. The digest is the SHA-256 of the service's property list in the
// provider bundle, so an approval holds only while the bundle carries the same property list.
//
// The C functions of fenra_native.h are thin wrappers over these, bound to the registry location
// of the build, the running program's executable and its effective user id.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace serviceregistry {

inline constexpr long statusNotRegistered = 0;
inline constexpr long statusEnabled = 1;
inline constexpr long statusRequiresApproval = 2;
inline constexpr long statusNotFound = 3;
inline constexpr long statusUnavailable = -1;

// The error domain of the registry's own refusals.
inline constexpr const char* errorDomain = "org.fenra.ServiceRegistry";

// Codes of the registry's refusals.
enum errorCode : long {
  errorUnavailable = 1,        // the registry is missing, or its owner or modes are wrong
  errorServiceNotFound = 2,    // no launch-daemon property list of that name in the provider bundle
  errorRequestTaken = 3,       // the caller's request slot holds another user's entry
  errorNotRegistered = 4,      // nothing of the caller's to withdraw
  errorNeedsAdministrator = 5, // the approval itself can only be revoked by root
  errorNoPendingRequest = 6,   // approve without a valid request
  errorConflictingRequests = 7,  // requests naming different labels or property lists
  errorWriteFailed = 8,        // a registry file could not be written or removed
  errorInvalidName = 9,        // a property-list name that cannot name a file of the registry
};

struct Failure {
  long code = 0;
  std::string message;
};

// Who asks: the registry location, the running program's executable (the provider bundle is
// the .app three levels above it: <bundle>/Contents/MacOS/<program>) and the effective user.
struct Caller {
  std::string registry;
  std::string executable;
  unsigned uid = 0;
};

// What the provider bundle says about a service.
struct ServiceDefinition {
  std::string label;
  std::string plistDigest;  // 64 lower-case hexadecimal digits
};

// The service's property list in the provider bundle of `executable`: a regular file (not a
// symbolic link) holding a dictionary with a non-empty "Label" string and a program to run.
std::optional<ServiceDefinition> LookUpService(const std::string& executable, std::string_view plistName);

long Status(const Caller& caller, std::string_view plistName);
std::optional<Failure> Register(const Caller& caller, std::string_view plistName);
std::optional<Failure> Unregister(const Caller& caller, std::string_view plistName);

// Administration (root): create the registry; approve the pending requests of a service (all must
// agree; *approved gets what was approved); revoke the approval and drop pending requests.
std::optional<Failure> Create(const std::string& registry);
std::optional<Failure> Approve(const std::string& registry, std::string_view plistName, ServiceDefinition* approved);
std::optional<Failure> Revoke(const std::string& registry, std::string_view plistName);

}  // namespace serviceregistry
