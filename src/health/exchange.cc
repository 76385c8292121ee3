/*
 * Runs one wait for a launched process to confirm its health, taking connections one after another
 * from an endpoint until a verified acknowledgement arrives or the wait fails. Await drives it:
 * each connection passes through peer identification, framing, parsing and verification, and the
 * outcome decides whether the loop goes on. Two deadlines are carried between connections, an
 * absolute one fixed at the start and an idle one that verified progress moves forward. The
 * accepted connection leaves the loop inside a responder, which sends the final answer later and
 * at most once. Framing and deadline helpers take their limits as arguments, so the state of a
 * wait stays in Await and the responder.
 */
#include "health/exchange.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/fd.h"
#include "protocol/protocol.h"

namespace health {

// The error is built on the first call, which C++ makes thread-safe, and every call returns the
// same object. This also lets other static initialisers use it whatever order they run in.
const base::Error& ErrAcknowledgementDeadlineExceeded() {
  static const base::Error err = base::NewError("health acknowledgement deadline exceeded");
  return err;
}

const base::Error& errFrameBoundary() {
  static const base::Error err = base::NewError("health frame boundary is invalid");
  return err;
}

const base::Error& errResponseConsumed() {
  static const base::Error err = base::NewError("health response was already sent");
  return err;
}

// ---- Framing ----

base::Result<std::string> readFrame(base::Reader& reader, size_t limit) {
  // Room for the longest line, its newline and one byte to tell an over-long line.
  std::vector<char> buffer(std::max<size_t>(limit + 2, 16));
  size_t filled = 0;
  while (filled < buffer.size()) {
    auto n = reader.Read(buffer.data() + filled, buffer.size() - filled);
    if (!n.ok()) return base::Join({errFrameBoundary(), n.error()});
    auto begin = buffer.begin() + static_cast<std::ptrdiff_t>(filled);
    filled += *n;
    // Only the newly read bytes are searched, since earlier rounds found no newline in theirs.
    auto newline = std::find(begin, buffer.begin() + static_cast<std::ptrdiff_t>(filled), '\n');
    if (newline != buffer.begin() + static_cast<std::ptrdiff_t>(filled)) {
      size_t length = static_cast<size_t>(newline - buffer.begin());
      // The buffer alone does not enforce the limit, because it holds at least 16 bytes. With a
      // limit of 10, a 12-byte line and its newline fit in it and are refused here.
      if (length == 0 || length > limit) return errFrameBoundary();
      return std::string(buffer.data(), length);  // whatever follows the newline is ignored
    }
  }
  // The buffer filled up without a newline. For a limit of 100 that means 102 bytes were read, one
  // more than the longest valid line with its newline.
  return errFrameBoundary();
}

base::Result<std::string> readFrameWithContext(const base::Context& ctx, Connection& conn, size_t limit) {
  conn.SetContext(ctx);
  auto frame = readFrame(conn, limit);
  if (!frame.ok()) {
    // The context is looked at only after a failure, so a frame that was read completely just as
    // the context ended is still returned. Its error replaces the framing error, which would then
    // be a mere consequence.
    if (base::Error err = ctx.Err()) {
      (void)conn.Close();
      return err;
    }
  }
  return frame;
}

base::Error writeFrame(base::Writer& writer, std::string_view encoding, size_t limit) {
  if (encoding.empty() || encoding.size() > limit) return errFrameBoundary();
  std::string line;
  line.reserve(encoding.size() + 1);
  // Document and newline share one buffer, so a writer that takes everything at once sends the
  // whole frame in a single write.
  line.append(encoding);
  line.push_back('\n');
  size_t done = 0;
  while (done < line.size()) {
    auto n = writer.Write(line.data() + done, line.size() - done);
    if (!n.ok()) return n.error();
    if (*n == 0) return base::SyscallErr("write", EIO);  // a writer that makes no progress
    done += *n;
  }
  return base::Error();
}

// Closes the connection only when the context has ended. After any other write error it is still
// open, and closing it is left to the caller, as rejectConnection, respondProgress and the
// responder do.
base::Error writeFrameWithContext(const base::Context& ctx, Connection& conn, std::string_view encoding, size_t limit) {
  conn.SetContext(ctx);
  base::Error err = writeFrame(conn, encoding, limit);
  if (err) {
    if (base::Error ctx_err = ctx.Err()) {
      (void)conn.Close();
      return ctx_err;
    }
  }
  return err;
}

base::Error writeResponse(const base::Context& ctx, Connection& conn, std::string_view status) {
  protocol::HealthResponseDocument response{protocol::Version, std::string(status)};
  return writeFrameWithContext(ctx, conn, protocol::EncodeHealthResponseDocument(response),
                               static_cast<size_t>(protocol::HealthResponseMaxBytes));
}

void rejectConnection(const base::Context& ctx, Connection& conn) {
  (void)writeResponse(ctx, conn, protocol::HealthResponseStatusRejected);
  (void)conn.Close();
}

base::Error respondProgress(const base::Context& ctx, Connection& conn) {
  // The guard runs after the return value has been computed, so the answer is written before the
  // connection closes.
  base::ScopeGuard close([&] { (void)conn.Close(); });
  return writeResponse(ctx, conn, protocol::HealthResponseStatusProgress);
}

// On success exactly one of the two optionals is set. Await depends on this: once it has seen that
// Progress is empty, it dereferences Acknowledgement without a check.
base::Result<incomingHealthFrame> parseIncomingHealthFrame(std::string_view frame) {
  auto ack = protocol::ParseHealthAcknowledgement(frame);
  if (ack.ok()) return incomingHealthFrame{std::move(ack).value(), std::nullopt};
  auto progress = protocol::ParseHealthProgress(frame);
  if (progress.ok()) return incomingHealthFrame{std::nullopt, std::move(progress).value()};
  // Neither parser can tell which kind the sender meant, so both reasons are kept.
  return base::Join({ack.error(), progress.error()});
}

// ---- Verification ----

bool sameNonce(std::string_view a, std::string_view b) { return base::ConstantTimeEqual(a, b); }

// A principal must carry the identifier of its own kind and not the other: a POSIX one with a SID,
// or a Windows one with a UID, matches nothing, not even an equal copy. Both UIDs must be present
// before they are dereferenced. A kind other than these two is refused even when both sides agree
// on it.
bool samePrincipal(const protocol::SourcePrincipal& a, const protocol::SourcePrincipal& b) {
  if (a.Kind != b.Kind) return false;
  if (a.Kind == protocol::PrincipalKindPosix) {
    return a.UID && b.UID && *a.UID == *b.UID && a.SID.empty() && b.SID.empty();
  }
  if (a.Kind == protocol::PrincipalKindWindows) {
    return !a.UID && !b.UID && !a.SID.empty() && a.SID == b.SID;
  }
  return false;
}

Rejection verifyBinding(const Expectation& expected, const PeerIdentity& peer, std::string_view operation_id,
                        std::string_view health_nonce, std::string_view running_version,
                        const protocol::ProcessSnapshot& process) {
  if (operation_id != expected.OperationID) return Rejection(RejectionOperation);
  // The comparison takes no early exit, so its timing does not show how much of a wrong nonce
  // matched.
  if (!sameNonce(health_nonce, expected.HealthNonce)) return Rejection(RejectionNonce);
  if (running_version != expected.RunningVersion) return Rejection(RejectionVersion);
  // The pid in the message must be the launched one, and so must the kernel's peer, whose live
  // start identity proves the pid was not reused. The identity written in the message is the
  // sender's claim and is not compared.
  if (process.PID != expected.Process.PID || peer.Process.PID != expected.Process.PID ||
      peer.Process.StartIdentity != expected.Process.StartIdentity) {
    return Rejection(RejectionProcess);
  }
  if (!samePrincipal(peer.Principal, expected.Principal)) return Rejection(RejectionPrincipal);
  return Rejection();
}

Rejection Verify(const Expectation& expected, const PeerIdentity& peer, const protocol::HealthAcknowledgement& ack,
                 bool consumed) {
  // Tested before validity, so a consumed exchange yields REPLAY even for a malformed
  // acknowledgement.
  if (consumed) return Rejection(RejectionReplay);
  if (!protocol::IsValidHealthAcknowledgement(ack)) return Rejection(RejectionInvalid);
  return verifyBinding(expected, peer, ack.OperationID, ack.HealthNonce, ack.RunningVersion, ack.Process);
}

Rejection VerifyProgress(const Expectation& expected, const PeerIdentity& peer, const protocol::HealthProgress& progress) {
  if (!protocol::IsValidHealthProgress(progress)) return Rejection(RejectionInvalid);
  // A digest mismatch has no outcome of its own and is reported as OPERATION, like a wrong
  // operation id.
  if (!base::ConstantTimeEqual(progress.RequestDigest, expected.RequestDigest)) return Rejection(RejectionOperation);
  return verifyBinding(expected, peer, progress.OperationID, progress.HealthNonce, progress.RunningVersion,
                       progress.Process);
}

// ---- Deadlines ----

base::SteadyTime earlierDeadline(base::SteadyTime a, base::SteadyTime b) { return std::min(a, b); }

// Example with times in seconds, an idle timeout of 10, an absolute deadline of 40 and last
// sequence 3: at time 33, sequence 4 sets the deadline to 40 rather than 43.
progressDeadline refreshProgressDeadline(base::SteadyTime current, base::SteadyTime absolute, base::SteadyTime now,
                                         base::Duration idle_timeout, int64_t last_sequence, int64_t sequence) {
  if (sequence < last_sequence) return progressDeadline{current, last_sequence, false};
  // A sender that repeats a report still gets its PROGRESS answer, but cannot prolong the wait by
  // repeating itself.
  if (sequence == last_sequence) return progressDeadline{current, last_sequence, true};
  return progressDeadline{earlierDeadline(now + idle_timeout, absolute), sequence, true};
}

base::Error classifyAwaitContextError(const base::Context& caller, const base::Context& deadline_ctx,
                                      base::Error fallback) {
  // The caller comes first because the deadline contexts derive from its context, and its own end
  // must not be reported as a missed acknowledgement.
  if (base::Error err = caller.Err()) return err;
  if (base::Is(deadline_ctx.Err(), base::ErrDeadlineExceeded())) {
    return base::Join({ErrAcknowledgementDeadlineExceeded(), base::ErrDeadlineExceeded()});
  }
  return fallback;
}

base::Duration AbsoluteTimeout(base::Duration idle_timeout) {
  // Returned unchanged so that Await can recognise the value and refuse it.
  if (idle_timeout <= base::Duration::zero()) return idle_timeout;
  base::Duration maximum = std::chrono::duration_cast<base::Duration>(healthAbsoluteTimeoutMaximum);
  // Compared before multiplying, so that no idle timeout can overflow.
  if (idle_timeout >= maximum / healthAbsoluteTimeoutMultiplier) return maximum;
  // An idle timeout of 60 s gives 240 s. From 225 s upwards the ceiling of 900 s has already been
  // returned above.
  return idle_timeout * healthAbsoluteTimeoutMultiplier;
}

// ---- The wait ----

namespace {

// The one answer to a held acknowledgement.
struct responder {
  // Guards started only. The write happens outside the lock, so a second caller gets its error at
  // once instead of waiting for a slow peer.
  std::mutex mu;
  bool started = false;
  std::unique_ptr<Connection> conn;

  base::Error Respond(const base::Context& ctx, std::string_view status) {
    if (status != protocol::HealthResponseStatusAccepted && status != protocol::HealthResponseStatusRejected) {
      return errInvalidTransport();
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      if (started) return errResponseConsumed();
      // Set before writing, so a failed write also uses up the answer and a half-sent frame is
      // never followed by another.
      started = true;
    }
    base::ScopeGuard close([&] { (void)conn->Close(); });
    return writeResponse(ctx, *conn, status);
  }
};

}  // namespace

base::Result<PendingAcknowledgement> Await(const base::Context& ctx, std::shared_ptr<Endpoint> endpoint,
                                           base::Duration idle_timeout, const Expectation& expected) {
  if (!endpoint) return errInvalidTransport();
  // The endpoint is consumed by the wait: closed on every way out.
  base::ScopeGuard close_endpoint([&] { (void)endpoint->Close(); });
  base::Duration absolute_timeout = AbsoluteTimeout(idle_timeout);
  // The guard is already armed here, so a refused timeout closes the endpoint too.
  if (absolute_timeout <= base::Duration::zero()) return errInvalidTransport();

  // An idle timeout beyond the ceiling acts as the ceiling; this also keeps now + idle in range.
  idle_timeout = std::min(idle_timeout, absolute_timeout);
  base::Context absolute_ctx = base::WithTimeout(ctx, absolute_timeout);
  base::SteadyTime absolute_deadline = *absolute_ctx.Deadline();
  base::SteadyTime idle_deadline = earlierDeadline(std::chrono::steady_clock::now() + idle_timeout, absolute_deadline);
  int64_t last_sequence = 0;

  for (;;) {
    // Built anew each round to pick up a moved idle deadline. Refused connections do not move it,
    // so a slow or wrong sender uses up the time left for the next one.
    base::Context attempt = base::WithDeadline(absolute_ctx, idle_deadline);
    auto accepted = endpoint->Accept(attempt);
    if (!accepted.ok()) return classifyAwaitContextError(ctx, attempt, accepted.error());
    std::unique_ptr<Connection> conn = std::move(accepted).value();

    auto peer = conn->PeerIdentity();
    // Unlike a bad frame, a peer without an identity ends the whole wait, because nothing it sends
    // could be verified.
    if (!peer.ok()) {
      (void)conn->Close();
      return peer.error();
    }

    // The kind of message is unknown until it is parsed, so this one limit applies to progress
    // reports as well.
    auto frame = readFrameWithContext(attempt, *conn, static_cast<size_t>(protocol::HealthAcknowledgementMaxBytes));
    if (!frame.ok()) {
      // Unreadable frames get no answer; only the deadlines end the wait.
      (void)conn->Close();
      if (attempt.Err()) return classifyAwaitContextError(ctx, attempt, frame.error());
      continue;
    }

    auto incoming = parseIncomingHealthFrame(*frame);
    if (!incoming.ok()) {
      rejectConnection(attempt, *conn);
      continue;
    }

    if (incoming->Progress) {
      const protocol::HealthProgress& progress = *incoming->Progress;
      if (VerifyProgress(expected, *peer, progress).empty()) {
        progressDeadline refreshed = refreshProgressDeadline(idle_deadline, absolute_deadline,
                                                             std::chrono::steady_clock::now(), idle_timeout,
                                                             last_sequence, progress.Sequence);
        if (refreshed.Accepted) {
          // The deadline moves before the answer is written, so the write runs under the extended
          // deadline and not under that of the attempt.
          idle_deadline = refreshed.Deadline;
          last_sequence = refreshed.LastSequence;
          base::Context answer_ctx = base::WithDeadline(absolute_ctx, idle_deadline);
          base::Error err = respondProgress(answer_ctx, *conn);
          // A failed answer alone does not end the wait: the report has been counted, and the
          // sender can repeat its sequence on a new connection.
          if (err && answer_ctx.Err()) return classifyAwaitContextError(ctx, answer_ctx, err);
          continue;
        }
      }
      // Reached both by a report that failed verification and by a verified one with a lower
      // sequence.
      rejectConnection(attempt, *conn);
      // rejectConnection reports no error, so a deadline error stands in as the fallback.
      if (attempt.Err()) return classifyAwaitContextError(ctx, attempt, base::ErrDeadlineExceeded());
      continue;
    }

    const protocol::HealthAcknowledgement& ack = *incoming->Acknowledgement;
    if (Verify(expected, *peer, ack, false).empty()) {
      // No further connections: the socket and its directory go away now.
      (void)endpoint->Close();
      // Shared because std::function must be copyable, while the responder's mutex and unique_ptr
      // are not. All copies of the callback thus share one started flag and one connection, which
      // lives as long as the last copy.
      auto held = std::make_shared<responder>();
      held->conn = std::move(conn);
      return PendingAcknowledgement{
          ack, [held](const base::Context& answer_ctx, std::string_view status) { return held->Respond(answer_ctx, status); }};
    }
    rejectConnection(attempt, *conn);
    if (attempt.Err()) return classifyAwaitContextError(ctx, attempt, base::ErrDeadlineExceeded());
  }
}

}  // namespace health
