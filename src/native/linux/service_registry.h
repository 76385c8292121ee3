// This build's service management: a registry directory owned by root with a drop box where any
// user files a registration request and an approved area that only root writes.
//
//   <registry>/             root, 0755 (no group or other write)
//   <registry>/requests/    root, 01777: anyone may add and list entries, only its owner may
//                           replace or remove one; entries "<uid>.<plist name>.<16 random hex
//                           digits>", owned by that uid (the random part keeps others from
//                           taking a user's entry name first; the owner decides whose it is)
//   <registry>/approved/    root, 0755: entries "<plist name>", owned by root, mode 0644
//
// A record is one compact JSON object: a request {"label","plistDigest","uid"}, an approval
// {"label","plistDigest"}. The digest is the SHA-256 of the service's property list in the
// provider bundle, so an approval holds only while the bundle carries the same property list.
// Root approves the installed provider bundle's own property list; a request is only a user's
// wish for it.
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
  errorNotRegistered = 4,      // nothing of the caller's to withdraw
  errorNeedsAdministrator = 5, // the approval itself can only be revoked by root
  errorNoPendingRequest = 6,   // approve without a valid request
  errorConflictingRequests = 7,  // the pending requests name another property list than the installed one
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

// The approval record of a definition, as the registry stores it: compact JSON
// {"label","plistDigest"}, at most maxApprovalRecordBytes bytes.
inline constexpr size_t maxApprovalRecordBytes = 4096;
std::string ApprovalRecord(const ServiceDefinition& service);

long Status(const Caller& caller, std::string_view plistName);
std::optional<Failure> Register(const Caller& caller, std::string_view plistName);
std::optional<Failure> Unregister(const Caller& caller, std::string_view plistName);

// Administration (root): create the registry; approve the service as the installed provider
// bundle `providerBundle` defines it (its property list must be root's alone), answering the
// pending requests that name that same definition (*approved gets what was approved); revoke the
// approval and drop pending requests.
std::optional<Failure> Create(const std::string& registry);
std::optional<Failure> Approve(const std::string& registry, const std::string& providerBundle, std::string_view plistName,
                               ServiceDefinition* approved);
std::optional<Failure> Revoke(const std::string& registry, std::string_view plistName);

}  // namespace serviceregistry
