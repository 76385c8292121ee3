// The health exchange on the endpoint: the launched application sends progress reports and one
// acknowledgement, one JSON line per connection; each is verified against what the coordinator
// expects (operation, secret nonce, version, and the launched process and its user as the kernel
// reports them) and answered. A verified acknowledgement is held open and answered once, later.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "health/endpoint.h"
#include "protocol/documents.h"

namespace health {

inline constexpr int64_t healthAbsoluteTimeoutMultiplier = 4;
inline constexpr std::chrono::seconds healthAbsoluteTimeoutMaximum{900};

// ---- Errors ----

const base::Error& ErrAcknowledgementDeadlineExceeded();  // "health acknowledgement deadline exceeded"
const base::Error& errFrameBoundary();                    // "health frame boundary is invalid"
const base::Error& errResponseConsumed();                 // "health response was already sent"

// ---- Types ----

// What a message must match.
struct Expectation {
  std::string OperationID;
  std::string RequestDigest;
  std::string HealthNonce;
  std::string RunningVersion;
  protocol::ProcessSnapshot Process;    // the launched target
  protocol::SourcePrincipal Principal;  // the application's user
};

// A verification outcome: empty = accepted, otherwise one of the values below. Internal: the peer
// only ever sees REJECTED.
using Rejection = std::string;
inline constexpr std::string_view RejectionInvalid = "INVALID";
inline constexpr std::string_view RejectionReplay = "REPLAY";
inline constexpr std::string_view RejectionOperation = "OPERATION";
inline constexpr std::string_view RejectionNonce = "NONCE";
inline constexpr std::string_view RejectionVersion = "VERSION";
inline constexpr std::string_view RejectionProcess = "PROCESS";
inline constexpr std::string_view RejectionPrincipal = "PRINCIPAL";

// The result of a successful wait: the verified acknowledgement and the one answer to it.
struct PendingAcknowledgement {
  protocol::HealthAcknowledgement Acknowledgement;
  // Answers the held connection with ACCEPTED or REJECTED, once; may be called from any thread.
  // Another status is errInvalidTransport (and consumes nothing); a second answer is
  // errResponseConsumed. The connection is closed after the answer, also when writing it failed.
  std::function<base::Error(const base::Context& ctx, std::string_view status)> Respond;
};

// ---- The wait ----

// min(4 × idle, 900 s); zero or less for an idle timeout of zero or less.
base::Duration AbsoluteTimeout(base::Duration idle_timeout);

// Waits for the verified acknowledgement. Every connection gets one frame: a malformed or refused
// one is answered REJECTED (an unreadable one not at all) and the wait goes on; a verified
// progress report with a new sequence moves the idle deadline (never past the absolute one).
// Ends with ErrAcknowledgementDeadlineExceeded at the idle or absolute deadline, with the
// caller's context error, or with the error of a peer that cannot be identified. The endpoint is
// closed before Await returns.
base::Result<PendingAcknowledgement> Await(const base::Context& ctx, std::shared_ptr<Endpoint> endpoint,
                                           base::Duration idle_timeout, const Expectation& expected);

// ---- Verification ----

Rejection Verify(const Expectation& expected, const PeerIdentity& peer, const protocol::HealthAcknowledgement& ack,
                 bool consumed);
Rejection VerifyProgress(const Expectation& expected, const PeerIdentity& peer, const protocol::HealthProgress& progress);
// Operation, nonce, version, process (message pid, kernel pid and live start identity), principal;
// the first failure wins.
Rejection verifyBinding(const Expectation& expected, const PeerIdentity& peer, std::string_view operation_id,
                        std::string_view health_nonce, std::string_view running_version,
                        const protocol::ProcessSnapshot& process);
// Equal lengths and equal bytes, compared without an early exit.
bool sameNonce(std::string_view a, std::string_view b);
bool samePrincipal(const protocol::SourcePrincipal& a, const protocol::SourcePrincipal& b);

// ---- Deadlines ----

struct progressDeadline {
  base::SteadyTime Deadline;
  int64_t LastSequence = 0;
  bool Accepted = false;
};
// A lower sequence is refused (deadline unchanged); the same one is accepted without extending;
// a higher one is accepted, becomes the last, and moves the deadline to the earlier of
// now + idle timeout and the absolute deadline.
progressDeadline refreshProgressDeadline(base::SteadyTime current, base::SteadyTime absolute, base::SteadyTime now,
                                         base::Duration idle_timeout, int64_t last_sequence, int64_t sequence);
base::SteadyTime earlierDeadline(base::SteadyTime a, base::SteadyTime b);
// The caller's error when its context ended; ErrAcknowledgementDeadlineExceeded (joined with the
// context deadline error) when the deadline context ran out; otherwise the fallback.
base::Error classifyAwaitContextError(const base::Context& caller, const base::Context& deadline_ctx,
                                      base::Error fallback);

// ---- Framing ----

// One line of at most `limit` bytes before its newline, without the newline. A missing newline
// (within limit + 2 bytes, or before the stream ends or fails), an empty line or a longer one is
// errFrameBoundary (joined with the stream's error where there was one).
base::Result<std::string> readFrame(base::Reader& reader, size_t limit);
// readFrame bounded by ctx: once ctx ends the connection is closed and ctx's error returned.
base::Result<std::string> readFrameWithContext(const base::Context& ctx, Connection& conn, size_t limit);
// Writes the encoded document and a newline completely; an empty encoding or one longer than
// `limit` is errFrameBoundary and nothing is written.
base::Error writeFrame(base::Writer& writer, std::string_view encoding, size_t limit);
base::Error writeFrameWithContext(const base::Context& ctx, Connection& conn, std::string_view encoding, size_t limit);
// {"schemaVersion":1,"status":<status>} as a frame.
base::Error writeResponse(const base::Context& ctx, Connection& conn, std::string_view status);
// Answers REJECTED (whether that works or not) and closes the connection.
void rejectConnection(const base::Context& ctx, Connection& conn);
// Answers PROGRESS and closes the connection; the write's error.
base::Error respondProgress(const base::Context& ctx, Connection& conn);

// An incoming frame is an acknowledgement, a progress report, or malformed (the error).
struct incomingHealthFrame {
  std::optional<protocol::HealthAcknowledgement> Acknowledgement;
  std::optional<protocol::HealthProgress> Progress;
};
base::Result<incomingHealthFrame> parseIncomingHealthFrame(std::string_view frame);

}  // namespace health
