/*
 * Builds an operation on disk together with the cache files that its request names.
 * PrepareOperation leads: it starts from DefaultRequest, fills in the cache references, applies
 * the caller's edits, turns the request into JSON and hashes those bytes. The order matters,
 * because the digest must cover the final bytes of request.json and the initial state carries that
 * digest. PutState later replaces the state alone, through the same StateJSON.
 */
#include "operationfixture/operation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/crypto.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "operationfixture/tempdir.h"

namespace operationfixture {

namespace {

using nlohmann::json;

json processJSON(const protocol::ProcessSnapshot& p) { return {{"pid", p.PID}, {"startIdentity", p.StartIdentity}}; }

// An unset process becomes an explicit null, so its key stays in the document.
json optionalProcessJSON(const std::optional<protocol::ProcessSnapshot>& p) {
  return p ? processJSON(*p) : json(nullptr);
}

json cacheJSON(const protocol::CacheReference& c) {
  return {{"kind", c.Kind}, {"cacheKey", c.CacheKey}, {"size", c.Size}, {"sha256", c.SHA256}};
}

json artifactJSON(const protocol::Artifact& a) {
  return {{"version", a.Version},
          {"installerKind", a.InstallerKind},
          {"releaseManifest", cacheJSON(a.ReleaseManifest)},
          {"installer", cacheJSON(a.Installer)}};
}

// Null stands for no failure at all. A failure without disk figures still has its diskSpace key,
// with null as the value.
json failureJSON(const std::optional<protocol::OperationFailure>& f) {
  if (!f) return nullptr;
  json j = {{"code", f->Code}, {"phase", f->Phase}, {"diskSpace", nullptr}};
  if (f->DiskSpace) {
    j["diskSpace"] = {{"volume", f->DiskSpace->Volume},
                      {"requiredBytes", f->DiskSpace->RequiredBytes},
                      {"availableBytes", f->DiskSpace->AvailableBytes}};
  }
  return j;
}

// Creates every missing level of the path and accepts those that exist. For "/a/b" the search
// starts after the leading slash, so partial is "/a" and then "/a/b"; the last round is the one
// where find returns npos and substr takes the whole path.
void makeDirs(const std::string& path) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      ADD_FAILURE() << "mkdir " << partial << ": " << std::strerror(errno);
      return;
    }
  }
}

// Writes a cache file and returns the reference naming it.
protocol::CacheReference cacheFile(const std::string& userDataPath, std::string_view kind, const std::string& key,
                                   const std::string& content, bool write) {
  const bool manifest = kind == protocol::CacheEntryKindReleaseManifest;
  const std::string dir = userDataPath + "/updater/cache/" + (manifest ? "manifests" : "artifacts");
  if (write) {
    makeDirs(dir);
    WriteFile(dir + "/" + key, content);
  }
  // Size and digest come from content and not from the file, so the reference is complete even
  // when write is false and nothing is on disk.
  return {std::string(kind), key, static_cast<int64_t>(content.size()), base::Sha256Hex(content)};
}

}  // namespace

std::string RandomOperationID() {
  uint8_t b[16];
  EXPECT_FALSE(base::RandomFill(b, sizeof b));
  // These two lines set the marks of a random (version 4) UUID: the high half of byte 6 becomes 4
  // and the top two bits of byte 8 become 10. For example, 0xab in byte 6 turns into 0x4b, and
  // 0xff in byte 8 into 0xbf.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = base::HexEncode(std::string_view(reinterpret_cast<char*>(b), sizeof b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

protocol::OperationRequestPayload DefaultRequest(const std::string& operationId) {
  protocol::OperationRequestPayload r;
  r.SchemaVersion = protocol::Version;
  r.OperationID = operationId;
  // Milliseconds since the Unix epoch. PrepareOperation also uses this value as the updatedAt of
  // the initial state.
  r.CreatedAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  r.Product = {"zantor-document", std::string(protocol::EditionPublic)};
  r.TargetSystem = {std::string(protocol::PlatformMacOS), std::string(protocol::ArchitectureUniversal)};
  r.Target.Version = "1.2.8";
  r.Target.InstallerKind = std::string(protocol::InstallerKindPkg);
  r.Rollback.Version = "1.2.7";
  r.Rollback.InstallerKind = std::string(protocol::InstallerKindPkg);
  r.Installation.Kind = std::string(protocol::InstallationKindMacOS);
  r.Installation.BundleIdentifier = "com.example.zantor-document";
  r.Installation.ExecutableName = "zantor-document";
  const uid_t uid = ::getuid();
  // The principal is the user running the test, except that root is replaced by uid 501, so a
  // default request never names uid 0.
  r.SourceApplication.Principal = {std::string(protocol::PrincipalKindPosix), uid == 0 ? 501u : uid, ""};
  // The pid is that of the running test, but the start identity is a fixed text that is not read
  // from the system.
  r.SourceApplication.MainProcess = {static_cast<int64_t>(::getpid()), "linux:1000:000001"};
  // Set but empty, which RequestJSON writes as []. Leaving it unset would give null instead.
  r.SourceApplication.RelatedProcesses = std::vector<protocol::ProcessSnapshot>{};
  r.CoordinatorSHA256 = base::Sha256Hex("coordinator");
  // Derived from the operation id, so it differs between operations and a test can compute it
  // again.
  r.HealthNonce = base::Sha256Hex(operationId + " health nonce");
  r.HealthCheckTimeout = 30000;
  return r;
}

protocol::OperationStateDocument InitialState(const std::string& operationId, const std::string& requestDigest,
                                              int64_t updatedAt) {
  protocol::OperationStateDocument s;
  s.SchemaVersion = protocol::Version;
  s.OperationID = operationId;
  s.RequestDigest = requestDigest;
  s.Sequence = 0;
  s.Phase = std::string(protocol::PhasePrepareToQuit);
  s.UpdatedAt = updatedAt;
  return s;
}

// Optional members are left out when unset or empty, but relatedProcesses is always written. The
// text is compact, on one line, and its exact bytes are what PrepareOperation hashes.
std::string RequestJSON(const protocol::OperationRequestPayload& r) {
  json principal = {{"kind", r.SourceApplication.Principal.Kind}};
  // Tests whether a uid is present, not its value, so uid 0 is written too.
  if (r.SourceApplication.Principal.UID) principal["uid"] = *r.SourceApplication.Principal.UID;
  if (!r.SourceApplication.Principal.SID.empty()) principal["sid"] = r.SourceApplication.Principal.SID;
  json related = nullptr;
  if (r.SourceApplication.RelatedProcesses) {
    related = json::array();
    for (const auto& p : *r.SourceApplication.RelatedProcesses) related.push_back(processJSON(p));
  }
  json installation = {{"kind", r.Installation.Kind}, {"executableName", r.Installation.ExecutableName}};
  if (!r.Installation.BundleIdentifier.empty()) installation["bundleIdentifier"] = r.Installation.BundleIdentifier;
  if (!r.Installation.UpgradeCode.empty()) installation["upgradeCode"] = r.Installation.UpgradeCode;
  if (!r.Installation.Scope.empty()) installation["scope"] = r.Installation.Scope;
  if (!r.Installation.PackageName.empty()) installation["packageName"] = r.Installation.PackageName;
  json j = {
      {"schemaVersion", r.SchemaVersion},
      {"operationId", r.OperationID},
      {"createdAt", r.CreatedAt},
      {"product", {{"product", r.Product.Product}, {"edition", r.Product.Edition}}},
      {"targetSystem", {{"platform", r.TargetSystem.Platform}, {"arch", r.TargetSystem.Arch}}},
      {"target", artifactJSON(r.Target)},
      {"rollback", artifactJSON(r.Rollback)},
      {"installation", installation},
      {"sourceApplication",
       {{"principal", principal}, {"mainProcess", processJSON(r.SourceApplication.MainProcess)}, {"relatedProcesses", related}}},
      {"coordinatorSha256", r.CoordinatorSHA256},
      {"healthNonce", r.HealthNonce},
      {"healthCheckTimeoutMs", r.HealthCheckTimeout},
  };
  if (r.WindowsHelperSHA256) j["windowsHelperSha256"] = *r.WindowsHelperSHA256;
  return j.dump();
}

std::string StateJSON(const protocol::OperationStateDocument& s) {
  json j = {
      {"schemaVersion", s.SchemaVersion},
      {"operationId", s.OperationID},
      {"requestDigest", s.RequestDigest},
      {"sequence", s.Sequence},
      {"phase", s.Phase},
      {"installAttempts", s.InstallAttempts},
      {"rollbackAttempts", s.RollbackAttempts},
      {"targetProcess", optionalProcessJSON(s.TargetProcess)},
      {"rollbackProcess", optionalProcessJSON(s.RollbackProcess)},
      {"failure", failureJSON(s.Failure)},
      {"updatedAt", s.UpdatedAt},
  };
  return j.dump();
}

// Replaces the whole document and takes requestDigest from the given state, so start from
// initialState to keep it matching request.json.
void PreparedOperation::PutState(const protocol::OperationStateDocument& state) const {
  WriteFile(Path("state.json"), StateJSON(state));
}

// Cache file names and contents depend only on the version. Operations prepared under the same
// userDataPath therefore share the four files, and each call rewrites them with the same bytes.
PreparedOperation PrepareOperation(const std::string& userDataPath, const Options& options) {
  PreparedOperation op;
  op.userDataPath = userDataPath;
  op.operationId = options.operationId.empty() ? RandomOperationID() : options.operationId;
  op.directory = userDataPath + "/updater/operations/" + op.operationId;
  makeDirs(op.directory);

  op.request = DefaultRequest(op.operationId);
  const bool write = options.cacheFiles;
  // These are the default versions. editRequest runs after the cache files are written, so
  // changing a version there neither renames a file nor alters its content.
  const auto& target = op.request.Target.Version;
  const auto& rollback = op.request.Rollback.Version;
  op.request.Target.ReleaseManifest = cacheFile(userDataPath, protocol::CacheEntryKindReleaseManifest,
                                                "manifest-" + target + ".json", "{\"version\":\"" + target + "\"}\n", write);
  op.request.Target.Installer = cacheFile(userDataPath, protocol::CacheEntryKindArtifact, "installer-" + target + ".pkg",
                                          "target installer " + target + "\n", write);
  op.request.Rollback.ReleaseManifest = cacheFile(userDataPath, protocol::CacheEntryKindReleaseManifest,
                                                  "manifest-" + rollback + ".json", "{\"version\":\"" + rollback + "\"}\n", write);
  op.request.Rollback.Installer = cacheFile(userDataPath, protocol::CacheEntryKindArtifact,
                                            "installer-" + rollback + ".pkg", "rollback installer " + rollback + "\n", write);
  if (options.editRequest) options.editRequest(op.request);

  op.requestBytes = RequestJSON(op.request);
  // This edit reaches only the bytes and the digest. op.request keeps its earlier values and may
  // then differ from what request.json says.
  if (options.editRequestBytes) op.requestBytes = options.editRequestBytes(op.requestBytes);
  op.requestDigest = base::Sha256Hex(op.requestBytes);
  WriteFile(op.Path("request.json"), op.requestBytes);

  // The id is the one that names the directory, even if editRequest changed the id in the request,
  // while the time comes from the edited request.
  op.initialState = InitialState(op.operationId, op.requestDigest, op.request.CreatedAt);
  op.PutState(op.initialState);
  // The lock holder program opens this file without O_CREAT, so it has to exist before a
  // LockHolder is started on it.
  WriteFile(op.Path("operation.lock"), "");
  if (options.journal) WriteFile(op.Path("journal.jsonl"), "");
  return op;
}

// The newline ends a line and does not start another: "{}\n" gives one entry, and "{}\n{}" gives
// two, because a last line without its newline is parsed as well.
std::vector<nlohmann::json> JSONLines(const std::string& path) {
  std::vector<nlohmann::json> out;
  if (!Exists(path)) return out;
  const std::string text = ReadFile(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // With exceptions turned off, bad text gives a discarded value. It fails the test but is still
    // appended, so entries keep the positions of their lines. An empty line counts as bad text.
    nlohmann::json entry = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
    if (entry.is_discarded()) ADD_FAILURE() << path << ": a line is not JSON: " << text.substr(start, end - start);
    out.push_back(std::move(entry));
    start = end + 1;
  }
  return out;
}

}  // namespace operationfixture
