// Strict parsing with full validation of a request (with 2 and with 128 related processes) and of
// a state document, the canonical state encoder, and as the peer a plain DOM parse of the same
// bytes without any validation.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "protocol/protocol.h"

namespace {

// The digest character is repeated 64 times, so 'b' gives a 64-character string of b's. The
// callers here pass letters from a to f, which keeps the result shaped like a hex SHA-256 without
// hashing anything.
protocol::CacheReference ref(std::string_view kind, std::string key, int64_t size, char digest) {
  return {std::string(kind), std::move(key), size, std::string(64, digest)};
}

// The tag only goes into the two file names: "2.4.0" gives zantor-document-2.4.0-manifest.json and
// zantor-document-2.4.0-universal.pkg. Sizes and digests are the same for every tag, so target and
// rollback differ in version and names alone.
protocol::Artifact artifact(std::string version, const std::string& tag) {
  return {std::move(version), std::string(protocol::InstallerKindPkg),
          ref(protocol::CacheEntryKindReleaseManifest, "zantor-document-" + tag + "-manifest.json", 18234, 'b'),
          ref(protocol::CacheEntryKindArtifact, "zantor-document-" + tag + "-universal.pkg", 412338176, 'c')};
}

// A macOS request as the application writes it.
std::string requestBytes(int related) {
  protocol::OperationRequestPayload r;
  r.SchemaVersion = 1;
  r.OperationID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  r.CreatedAt = 1700000000000;
  r.Product = {"zantor-document", std::string(protocol::EditionPublic)};
  r.TargetSystem = {std::string(protocol::PlatformMacOS), std::string(protocol::ArchitectureUniversal)};
  r.Target = artifact("2.4.0", "2.4.0");
  r.Rollback = artifact("2.3.9", "2.3.9");
  r.Installation = {std::string(protocol::InstallationKindMacOS), "com.zantor.document", "", "", "", "Zantor Document"};
  r.SourceApplication.Principal = {std::string(protocol::PrincipalKindPosix), 501u, ""};
  r.SourceApplication.MainProcess = {4242, "darwin:1700000000:123456"};
  // Makes the list present before the loop appends through it; with related at 0 it stays present
  // but empty.
  r.SourceApplication.RelatedProcesses.emplace();
  for (int i = 0; i < related; ++i) {
    // The index keeps every entry distinct and of equal length. Adding 10 to i % 90 always yields
    // two digits, so i = 0 gives darwin:1700000010:100000 and i = 127 gives
    // darwin:1700000047:100127. From i = 90 on the middle number repeats, but the process id and
    // the last number still differ.
    r.SourceApplication.RelatedProcesses->push_back(
        {5000 + i, "darwin:17000000" + std::to_string(10 + i % 90) + ":" + std::to_string(100000 + i)});
  }
  r.CoordinatorSHA256 = std::string(64, 'e');
  r.HealthNonce = std::string(64, 'f');
  r.HealthCheckTimeout = 60000;
  std::string bytes = protocol::EncodeOperationRequestPayload(r);
  // A rejected request would leave the benchmark timing an early error return, so it stops the
  // program here, before any timing. Unlike an assert, this check also holds in builds with
  // NDEBUG.
  if (!protocol::ParseOperationRequestPayload(bytes).ok()) std::abort();
  return bytes;
}

// A state in the middle of a rollback, with one attempt of each kind used. The target process and
// the failure are both filled in, so parsing and encoding cover the nested objects too.
protocol::OperationStateDocument state() {
  protocol::OperationStateDocument s;
  s.SchemaVersion = 1;
  s.OperationID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  s.RequestDigest = std::string(64, 'a');
  s.Sequence = 9;
  s.Phase = std::string(protocol::PhaseRollback);
  s.InstallAttempts = 1;
  s.RollbackAttempts = 1;
  s.TargetProcess = protocol::ProcessSnapshot{4300, "darwin:1700000100:000042"};
  s.Failure = protocol::OperationFailure{std::string(protocol::FailureCodeHealthCheckFailed),
                                         std::string(protocol::PhaseHealthCheck), std::nullopt};
  s.UpdatedAt = 1700000123456;
  return s;
}

void BM_ParseOperationRequestPayload(benchmark::State& bench) {
  // Built before the loop, so encoding and the trial parse stay out of the measured time.
  const std::string bytes = requestBytes(static_cast<int>(bench.range(0)));
  for (auto _ : bench) {
    auto r = protocol::ParseOperationRequestPayload(bytes);
    benchmark::DoNotOptimize(r);
  }
  // Reports throughput as well as time, which makes the runs with 2 and 128 processes comparable
  // despite their different input sizes.
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ParseOperationRequestPayload)->Arg(2)->Arg(128);

void BM_PeerParseRequest(benchmark::State& bench) {
  const std::string bytes = requestBytes(static_cast<int>(bench.range(0)));
  for (auto _ : bench) {
    auto j = nlohmann::json::parse(bytes);
    benchmark::DoNotOptimize(j);
  }
  bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations()) * static_cast<int64_t>(bytes.size()));
}
// Keep these arguments equal to those of the validating benchmark, since the two are only
// comparable on the same bytes.
BENCHMARK(BM_PeerParseRequest)->Arg(2)->Arg(128);

void BM_ParseOperationStateDocument(benchmark::State& bench) {
  const std::string bytes = protocol::EncodeOperationStateDocument(state());
  for (auto _ : bench) {
    auto r = protocol::ParseOperationStateDocument(bytes);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseOperationStateDocument);

void BM_PeerParseState(benchmark::State& bench) {
  const std::string bytes = protocol::EncodeOperationStateDocument(state());
  for (auto _ : bench) {
    auto j = nlohmann::json::parse(bytes);
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_PeerParseState);

void BM_EncodeOperationStateDocument(benchmark::State& bench) {
  // The document is built once, so each iteration measures the encoder together with creating and
  // freeing its output string.
  const protocol::OperationStateDocument s = state();
  for (auto _ : bench) {
    std::string out = protocol::EncodeOperationStateDocument(s);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeOperationStateDocument);

}  // namespace
