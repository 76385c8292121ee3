/*
 * Builds journal entries in memory and appends them to the operation's files, with failures ending
 * in silence instead of an error. A call to record formats one JSON line under the mutex, checks
 * it against the cap and writes it in a single call; the file descriptor, byte count and sequence
 * number change only under that lock once the object is built. Helper responses become a journal
 * entry first, then their raw output goes to a separate log chosen by artifact role. Error details
 * are flattened from the cause tree into a list plus a few top-level fields.
 */
#include "ravelon/diagnostics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "strictjson/strictjson.h"
#include "transaction/transaction.h"

namespace ravelon {

namespace {

// Needs v in 0 to 99: 7 gives "07" and 45 gives "45". A larger value would yield a character that
// is not a digit.
void appendTwo(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// The last branch takes whatever is not text, integer or boolean as an error chain, so a new
// alternative in diagnosticValue needs its own branch here or std::get throws.
void writeValue(strictjson::Writer& w, const diagnosticValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) {
    w.String(*s);
  } else if (const auto* i = std::get_if<int64_t>(&value)) {
    w.Int(*i);
  } else if (const auto* b = std::get_if<bool>(&value)) {
    w.Bool(*b);
  } else {
    w.BeginArray();
    for (const diagnosticChainEntry& entry : std::get<std::vector<diagnosticChainEntry>>(value)) {
      w.BeginObject();
      for (const auto& [key, member] : entry) {
        w.Key(key);
        if (const auto* text = std::get_if<std::string>(&member)) {
          w.String(*text);
        } else {
          w.Int(std::get<int64_t>(member));
        }
      }
      w.EndObject();
    }
    w.EndArray();
  }
}

// The depth-first chain of err: itself, then each reported error with its own chain.
void collectChain(const base::Error& err, std::vector<base::Error>& out) {
  // Added before its causes, so an error with causes A (itself caused by A1) and B comes out as
  // error, A, A1, B.
  out.push_back(err);
  for (const base::Error& cause : err.Causes()) collectChain(cause, out);
}

std::string installerLogHeader(const std::string& timestamp, const helperwire::ActionResponse& response,
                               const helperwire::InstallerDiagnostics& d) {
  std::string out = "[" + timestamp + "] verb=" + response.Verb + " status=" + response.Status +
                    " nativeOutcome=" + d.NativeOutcome + " durationMs=" + std::to_string(d.DurationMs) +
                    " exitCode=" + std::to_string(d.ExitCode) + " signaled=" + (d.Signaled ? "true" : "false") +
                    " truncated=" + (d.OutputTruncated ? "true" : "false") + "\n";
  return out;
}

}  // namespace

std::string diagnosticTimestamp(int64_t unixNanos) {
  int64_t seconds = unixNanos / 1000000000;
  int64_t nanos = unixNanos % 1000000000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1 ns
  // this turns 0 s and -1 ns into -1 s and 999999999 ns.
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  const time_t t = static_cast<time_t>(seconds);
  struct tm local = {};
  localtime_r(&t, &local);

  std::string out = std::to_string(local.tm_year + 1900);
  while (out.size() < 4) out.insert(out.begin(), '0');
  out.push_back('-');
  appendTwo(out, local.tm_mon + 1);
  out.push_back('-');
  appendTwo(out, local.tm_mday);
  out.push_back('T');
  appendTwo(out, local.tm_hour);
  out.push_back(':');
  appendTwo(out, local.tm_min);
  out.push_back(':');
  appendTwo(out, local.tm_sec);
  if (nanos != 0) {
    std::string fraction = std::to_string(nanos);
    // Pads to nine digits before trimming, since leading zeros carry the value: 50000000 ns
    // becomes "050000000", then ".05". The trimming loop ends because nanos is not zero here.
    fraction.insert(fraction.begin(), 9 - fraction.size(), '0');
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  // tm_gmtoff is in seconds east of UTC, so 19800 gives 330 minutes and "+05:30".
  const long offset_minutes = local.tm_gmtoff / 60;
  if (offset_minutes == 0) {
    out.push_back('Z');
  } else {
    // Split without the sign, because the remainder of a negative number is negative too: -210 is
    // written as "-03:30".
    const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    out.push_back(offset_minutes < 0 ? '-' : '+');
    appendTwo(out, static_cast<int>(magnitude / 60));
    out.push_back(':');
    appendTwo(out, static_cast<int>(magnitude % 60));
  }
  return out;
}

void addDiagnosticError(diagnosticDetails& details, const base::Error& err) {
  if (!err) return;
  details["errorType"] = std::string(err.TypeName());
  details["errorMessage"] = err.Message();
  std::vector<base::Error> chain;
  collectChain(err, chain);
  std::vector<diagnosticChainEntry> entries;
  // Each flag lets only the first match in chain order fill its top-level field; later matches
  // still appear in their own chain entries.
  bool have_path = false, have_call = false, have_code = false;
  for (const base::Error& e : chain) {
    diagnosticChainEntry entry{{"type", std::string(e.TypeName())}, {"message", e.Message()}};
    // A link error has two paths, so it fills only its chain entry and leaves systemOperation and
    // systemPath alone.
    if (const auto* link = dynamic_cast<const base::LinkError*>(e.node())) {
      entry["operation"] = link->op();
      entry["oldPath"] = link->old_path();
      entry["newPath"] = link->new_path();
    } else if (const auto* path = dynamic_cast<const base::PathError*>(e.node())) {
      entry["operation"] = path->op();
      entry["path"] = path->path();
      if (!have_path) {
        details["systemOperation"] = path->op();
        details["systemPath"] = path->path();
        have_path = true;
      }
    } else if (const auto* code = dynamic_cast<const base::ErrnoError*>(e.node())) {
      entry["systemCode"] = static_cast<int64_t>(code->code());
      if (!have_code) {
        details["systemCode"] = static_cast<int64_t>(code->code());
        have_code = true;
      }
    } else if (const auto* call = dynamic_cast<const base::SyscallError*>(e.node())) {
      entry["systemCall"] = call->call();
      if (!have_call) {
        details["systemCall"] = call->call();
        have_call = true;
      }
    }
    entries.push_back(std::move(entry));
  }
  details["errorChain"] = std::move(entries);
}

operationDiagnostics::operationDiagnostics(std::shared_ptr<operation::Store> store, std::string operationID,
                                           std::shared_ptr<const base::Clock> clock)
    : store_(std::move(store)),
      operationID_(std::move(operationID)),
      clock_(clock ? std::move(clock) : std::make_shared<base::SystemClock>()) {}

// Falls back to the system calls when there is no store, so callers need no null check.
operation::FileCalls& operationDiagnostics::calls() const {
  return store_ ? store_->calls() : operation::SystemFileCalls();
}

operationDiagnostics::~operationDiagnostics() { close(); }

std::shared_ptr<operationDiagnostics> operationDiagnostics::newOperationDiagnostics(
    std::shared_ptr<operation::Store> store, std::string operationID, std::shared_ptr<const base::Clock> clock) {
  // Plain new because the constructor is private to make_shared. The store is copied, not moved,
  // since it is used again below.
  std::shared_ptr<operationDiagnostics> d(new operationDiagnostics(store, std::move(operationID), std::move(clock)));
  if (store == nullptr) return d;
  auto file = store->OpenDiagnosticFile(operation::DiagnosticCoordinator);
  if (!file.ok()) return d;
  d->file_ = std::move(*file);
  struct stat st = {};
  // Starting from the size already on disk is what makes the cap span earlier runs. If the size
  // cannot be read, counting starts at 0.
  d->written_ = d->calls().Fstat(d->file_.get(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  return d;
}

// The lock covers numbering, formatting and writing, so lines reach the file whole and in sequence
// order.
void operationDiagnostics::record(std::string_view component, std::string_view event,
                                  const diagnosticDetails& details) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!file_.valid() || truncated_ || written_ >= maximumCoordinatorDiagnosticBytes) return;

  // Counts from 1 for each journal object, even when the file already holds entries from an
  // earlier run.
  ++sequence_;
  std::string line;
  strictjson::Writer w(line);
  w.BeginObject();
  w.Key("schemaVersion");
  w.Int(coordinatorDiagnosticSchemaVersion);
  w.Key("timestamp");
  w.String(diagnosticTimestamp(clock_->NowNanos()));
  w.Key("sequence");
  w.Uint(sequence_);
  w.Key("processId");
  w.Int(static_cast<int64_t>(::getpid()));
  w.Key("operationId");
  w.String(operationID_);
  w.Key("component");
  w.String(component);
  w.Key("event");
  w.String(event);
  if (!details.empty()) {
    w.Key("details");
    w.BeginObject();
    for (const auto& [key, value] : details) {
      w.Key(key);
      writeValue(w, value);
    }
    w.EndObject();
  }
  w.EndObject();
  line.push_back('\n');

  // A line that ends exactly at the cap still fits: with 1048500 bytes written, 76 more are
  // accepted and 77 are not.
  if (written_ + static_cast<int64_t>(line.size()) > maximumCoordinatorDiagnosticBytes) {
    truncated_ = true;  // no marker; later entries are skipped too
    return;
  }
  ssize_t n = calls().Write(file_.get(), line.data(), line.size());
  // A short write may leave half a line behind; stopping here keeps a later entry from being glued
  // onto it. The sign is tested first because the cast would turn -1 into a huge size.
  if (n < 0 || static_cast<size_t>(n) != line.size()) {
    file_.Reset();  // journaling off for the rest of the run
    return;
  }
  written_ += n;
}

// When err is set, the response is not read at all and no installer log is touched.
void operationDiagnostics::recordHelperResponse(std::string_view verb, const base::Error& err,
                                                std::chrono::nanoseconds duration,
                                                const helperwire::ActionResponse& response) {
  // The duration is cut to whole milliseconds, so 1.9 ms is recorded as 1.
  diagnosticDetails details{
      {"verb", std::string(verb)},
      {"durationMs", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count())},
      {"transport", std::string("success")},
  };
  if (err) {
    details["transport"] = std::string("failed");
    addDiagnosticError(details, err);
    record("helper", "action.completed", details);
    return;
  }
  details["status"] = response.Status;
  details["artifactRole"] = response.ArtifactRole;
  if (!response.FailureCode.empty()) details["failureCode"] = response.FailureCode;
  if (response.DiskSpace) {
    details["diskSpaceVolume"] = response.DiskSpace->Volume;
    details["requiredBytes"] = response.DiskSpace->RequiredBytes;
    details["availableBytes"] = response.DiskSpace->AvailableBytes;
  }
  if (response.Diagnostics) {
    const helperwire::InstallerDiagnostics& d = *response.Diagnostics;
    details["nativeOutcome"] = d.NativeOutcome;
    details["nativeDurationMs"] = d.DurationMs;
    details["exitCode"] = d.ExitCode;
    details["signaled"] = d.Signaled;
    // Only the size goes into the journal; the text itself goes to the installer log.
    details["outputBytes"] = static_cast<int64_t>(d.Output.size());
    details["outputTruncated"] = d.OutputTruncated;
  }
  record("helper", "action.completed", details);
  // Runs after record has released the mutex. It depends on the store and not on the journal file,
  // so installer output is still logged when the journal is full or closed.
  writeInstaller(response);
}

// Does nothing without a store, without diagnostics in the response, or for a role other than
// target and rollback.
void operationDiagnostics::writeInstaller(const helperwire::ActionResponse& response) {
  if (store_ == nullptr || !response.Diagnostics) return;
  operation::DiagnosticFile kind;
  if (response.ArtifactRole == transaction::ArtifactRoleTarget) {
    kind = operation::DiagnosticTargetInstaller;
  } else if (response.ArtifactRole == transaction::ArtifactRoleRollback) {
    kind = operation::DiagnosticRollbackInstaller;
  } else {
    return;
  }
  auto file = store_->OpenDiagnosticFile(kind);
  if (!file.ok()) return;
  struct stat st = {};
  if (calls().Fstat(file->get(), &st) != 0 || st.st_size >= maximumInstallerDiagnosticBytes) return;

  const helperwire::InstallerDiagnostics& d = *response.Diagnostics;
  std::string entry = installerLogHeader(diagnosticTimestamp(clock_->NowNanos()), response, d);
  entry += d.Output;
  // Ends the output with a newline so that the next header starts on its own line.
  if (!d.Output.empty() && d.Output.back() != '\n') entry.push_back('\n');
  // Positive, because a full log returned above. At 262000 bytes there is room for 144 more, and
  // the entry, header included, is cut to that.
  const size_t room = static_cast<size_t>(maximumInstallerDiagnosticBytes - st.st_size);
  if (entry.size() > room) entry.resize(room);
  (void)calls().Write(file->get(), entry.data(), entry.size());
}

void operationDiagnostics::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closeLocked();
}

// The caller must hold mutex_. A second close, or one after a failed write, finds the descriptor
// invalid and returns, so the destructor can follow an explicit close.
void operationDiagnostics::closeLocked() {
  if (!file_.valid()) return;
  (void)calls().Sync(file_.get());
  file_.Reset();
}

}  // namespace ravelon
