// Builders shared by the coordinator tests and benchmarks: a valid request and states in any phase.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "coordinator/transition.h"
#include "protocol/documents.h"

namespace coordinator::testing {

// The request from validRequest() and the states from S carry this ID and the digest below, so
// they belong to the same operation without further setup.
inline constexpr std::string_view kOperationID = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr std::string_view kRequestDigest = "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8";
// Base time of the states. The event builders default to 10 more, 1700000000010, because a
// transition rejects an event that occurred before the state's UpdatedAt.
inline constexpr int64_t kUpdatedAt = 1700000000000;

// The last member is `digit` repeated 64 times. validRequest() passes 'a' to 'd', so a test that
// mixes up two references sees different values.
inline protocol::CacheReference cacheReference(std::string_view kind, std::string_view key, int64_t size, char digit) {
  return protocol::CacheReference{std::string(kind), std::string(key), size, std::string(64, digit)};
}

// A valid macOS request for 2.0.0 with 1.9.0 as the last known good version.
inline protocol::OperationRequestDocument validRequest() {
  protocol::OperationRequestDocument doc;
  protocol::OperationRequestPayload& r = doc.Request;
  r.SchemaVersion = 1;
  r.OperationID = std::string(kOperationID);
  r.CreatedAt = 1699999999000;
  r.Product = {"zantor-document", "public"};
  r.TargetSystem = {"macos", "universal"};
  r.Target = {"2.0.0", "pkg", cacheReference("releaseManifest", "target-manifest", 2048, 'a'),
              cacheReference("artifact", "target-installer", 104857600, 'b')};
  r.Rollback = {"1.9.0", "pkg", cacheReference("releaseManifest", "rollback-manifest", 2040, 'c'),
                cacheReference("artifact", "rollback-installer", 104857000, 'd')};
  r.Installation.Kind = "macos";
  r.Installation.BundleIdentifier = "com.example.zantor";
  r.Installation.ExecutableName = "Zantor";
  r.SourceApplication.Principal.Kind = "posix";
  r.SourceApplication.Principal.UID = 501;
  r.SourceApplication.MainProcess = {4100, "linux:1700000000:000001"};
  r.SourceApplication.RelatedProcesses.emplace();
  r.SourceApplication.RelatedProcesses->push_back({4101, "linux:1700000001:000002"});
  r.CoordinatorSHA256 = std::string(64, 'e');
  r.HealthNonce = std::string(64, 'f');
  r.HealthCheckTimeout = 30000;
  doc.RequestDigest = std::string(kRequestDigest);
  return doc;
}

inline protocol::ProcessSnapshot process(int64_t pid) {
  // The suffix is derived from the pid alone, so the same pid gives an equal snapshot every time.
  // For a non-negative pid it has six digits: 4200 gives 104200, and 900000 wraps to 100000.
  return protocol::ProcessSnapshot{pid, "linux:1700000100:" + std::to_string(100000 + pid % 900000)};
}

inline protocol::OperationFailure failure(std::string_view code, std::string_view phase) {
  protocol::OperationFailure f{std::string(code), std::string(phase), std::nullopt};
  // Only this code gets disk space figures; other codes leave the member empty.
  if (code == protocol::FailureCodeInsufficientDiskSpace) {
    f.DiskSpace = protocol::DiskSpaceOutcome{std::string(protocol::DiskSpaceVolumeStaging), 4096, 1024};
  }
  return f;
}

// A state of the test request, built member by member.
class S {
 public:
  // The phase is stored unchecked, so a test can also build a state in an unknown phase. Sequence
  // starts at 5, so an accepted event must give 6.
  explicit S(std::string_view phase) {
    doc_.SchemaVersion = 1;
    doc_.OperationID = std::string(kOperationID);
    doc_.RequestDigest = std::string(kRequestDigest);
    doc_.Sequence = 5;
    doc_.Phase = std::string(phase);
    doc_.UpdatedAt = kUpdatedAt;
  }
  // The cast keeps the low eight bits: 2 stays 2, which the transition boundary rejects, but 256
  // becomes 0.
  S& install(int n) { return set([&](auto& d) { d.InstallAttempts = static_cast<uint8_t>(n); }); }
  S& rollback(int n) { return set([&](auto& d) { d.RollbackAttempts = static_cast<uint8_t>(n); }); }
  S& target(int64_t pid) { return set([&](auto& d) { d.TargetProcess = process(pid); }); }
  S& rollbackProcess(int64_t pid) { return set([&](auto& d) { d.RollbackProcess = process(pid); }); }
  // The failure's phase is separate from the state's own, as a state in reconciliation holds a
  // failure from an earlier phase.
  S& failed(std::string_view code, std::string_view phase) {
    return set([&](auto& d) { d.Failure = failure(code, phase); });
  }
  S& sequence(int64_t n) { return set([&](auto& d) { d.Sequence = n; }); }
  S& updatedAt(int64_t t) { return set([&](auto& d) { d.UpdatedAt = t; }); }
  S& schema(int64_t v) { return set([&](auto& d) { d.SchemaVersion = v; }); }

  // Lets a builder chain be passed where a state is expected. This hands out a copy, while doc()
  // refers into the builder and must not outlive it.
  operator protocol::OperationStateDocument() const { return doc_; }  // NOLINT(google-explicit-constructor)
  const protocol::OperationStateDocument& doc() const { return doc_; }

 private:
  template <typename F>
  S& set(F f) {
    f(doc_);
    return *this;
  }
  protocol::OperationStateDocument doc_;
};

enum class Shape { Simple, Process, Failure };

// The shape in which the runtime reports each event kind.
inline Shape shapeOf(std::string_view kind) {
  if (kind == EventTargetLaunched || kind == EventLKGLaunched || kind == EventRestartResumed ||
      kind == EventRollbackRestartResumed) {
    return Shape::Process;
  }
  if (kind == EventInstallFailed || kind == EventMutationOutcomeUnknown || kind == EventPreMutationFailed ||
      kind == EventTerminalFailed || kind == EventCoordinatorFailed || kind == EventTargetFailed ||
      kind == EventLaunchAbandoned || kind == EventRollbackFailed) {
    return Shape::Failure;
  }
  // A kind that is in neither list, even an unknown one, counts as simple.
  return Shape::Simple;
}

inline Event simpleEvent(std::string_view kind, int64_t at = kUpdatedAt + 10) {
  return Event{std::string(kind), at, std::nullopt, std::nullopt};
}
inline Event processEvent(std::string_view kind, int64_t pid, int64_t at = kUpdatedAt + 10) {
  return Event{std::string(kind), at, std::nullopt, process(pid)};
}
// For the event to be accepted, `phase` has to equal the phase of the state it is applied to.
inline Event failureEvent(std::string_view kind, std::string_view code, std::string_view phase,
                          int64_t at = kUpdatedAt + 10) {
  return Event{std::string(kind), at, failure(code, phase), std::nullopt};
}

}  // namespace coordinator::testing
