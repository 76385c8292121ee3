// Decoding and validation of the operation documents, the value predicates they use, and the
// canonical encoding of the documents the coordinator writes.
//
// Every Parse* function reads raw bytes in this order, the first failure winning: empty or over
// the document's byte limit → DOCUMENT_TOO_LARGE; ill-formed UTF-8 → INVALID_UTF8; not exactly
// one JSON value → INVALID_JSON; strict decoding (depth 64, duplicate or unknown keys, types and
// ranges) or the document's validity rules fail → INVALID_DOCUMENT. The error is a
// ValidationError carrying that code; no record is returned with it.
//
// The patterns and tables are built once and read-only afterwards; every function here may run
// on any thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "base/result.h"
#include "protocol/documents.h"

namespace protocol {

// ---- Parsing ----

base::Result<OperationRequestPayload> ParseOperationRequestPayload(std::string_view raw);
base::Result<OperationStateDocument> ParseOperationStateDocument(std::string_view raw);
base::Result<OperationResultDocument> ParseOperationResultDocument(std::string_view raw);
base::Result<HealthAcknowledgement> ParseHealthAcknowledgement(std::string_view raw);
base::Result<HealthProgress> ParseHealthProgress(std::string_view raw);

// ---- Canonical encoding (compact, members in declaration order) ----

std::string EncodeOperationStateDocument(const OperationStateDocument& state);
std::string EncodeOperationResultDocument(const OperationResultDocument& result);
std::string EncodeHealthResponseDocument(const HealthResponseDocument& response);
// Documents the application writes; used by tools and tests that play the application.
std::string EncodeOperationRequestPayload(const OperationRequestPayload& request);
std::string EncodeHealthAcknowledgement(const HealthAcknowledgement& ack);
std::string EncodeHealthProgress(const HealthProgress& progress);

// ---- Predicates on records held in memory ----

// The request digest is 64 lower-case hex digits and the payload satisfies the request rules.
bool IsValidOperationRequestDocument(const OperationRequestDocument& document);
bool IsValidHealthAcknowledgement(const HealthAcknowledgement& ack);
bool IsValidHealthProgress(const HealthProgress& progress);

// Three decimal numbers without leading zeros joined by dots, each below 2^53.
bool IsValidDesktopVersion(std::string_view version);
// Full matches of the protocol patterns.
bool IsValidOperationID(std::string_view id);          // lower-case UUID
bool IsValidSHA256(std::string_view digest);           // 64 lower-case hex digits
bool IsValidCacheKey(std::string_view key);            // 1..128 of [A-Za-z0-9._-], alphanumeric first
bool IsValidProduct(std::string_view product);         // 1..128 of [a-z0-9._-], alphanumeric first
bool IsValidBundleIdentifier(std::string_view id);     // 1..256 of [A-Za-z0-9.-], alphanumeric first
bool IsValidLinuxPackageName(std::string_view name);   // 1..128 of [a-z0-9+.-], alphanumeric first
bool IsValidWindowsUpgradeCode(std::string_view code);  // lower-case UUID
bool IsValidWindowsSID(std::string_view sid);          // S-<digits>(-<digits>)+

bool IsFailureCode(std::string_view code);
// Volume cache/staging/destination; 1 <= required <= 2^53-1; 0 <= available <= 2^53-1;
// available < required.
bool IsValidDiskSpaceOutcome(const DiskSpaceOutcome& outcome);

// The set of the 20 phases and of the 29 failure codes.
const std::unordered_set<std::string_view>& validPhases();
const std::unordered_set<std::string_view>& validFailureCodes();
// Builds the patterns and tables now instead of on first use (call once at program start).
void InitializeTables();

// ---- Rules used by the parsers (exposed for packages that check records they build) ----

// Both are desktop versions and candidate is greater (major, then minor, then patch).
bool newerVersion(std::string_view candidate, std::string_view installed);
// 1..limit bytes of well-formed UTF-8 without U+FFFD.
bool boundedString(std::string_view value, size_t limit);
// A bounded string of at most 256 bytes without characters below U+0020 or U+007F.
bool displayIdentifier(std::string_view value);
bool safeInteger(int64_t value, int64_t minimum, int64_t maximum = maxSafeInteger);
// pid 1..2147483647 and a display-identifier start identity.
bool validProcessSnapshot(const ProcessSnapshot& process);
bool validNullableProcess(const std::optional<ProcessSnapshot>& process);
bool validFailure(const std::optional<OperationFailure>& failure);
bool validTarget(const Target& target);
// The installer kind a platform requires ("" for an unknown platform).
std::string_view expectedInstallerKind(std::string_view platform);
bool validArtifact(const Artifact& artifact);
bool validRequestPayload(const OperationRequestPayload& request);
bool validRequest(const OperationRequestDocument& document);
bool validState(const OperationStateDocument& state);
bool validResult(const OperationResultDocument& result);

}  // namespace protocol
