/*
 * Runs the command with a recording fake in place of the real capture, so results do not depend on
 * the processes of the machine. Small builders assemble the request JSON as text, which lets a
 * case drop, repeat or corrupt a member. The text is then encoded, run, and judged by exit code,
 * by what both writers recorded and by what the fake received. The tests cover refused requests,
 * accepted requests, and the output side with its diagnostics and failures.
 */
#include "ravelon/inspect_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "ravelon/exit_codes.h"
#include "testio/testio.h"

namespace ravelon {
namespace {

// The rest parameter replaces the last two members, so a case can omit one or give it a wrong
// type. The creation time ends in .25, which a double holds exactly, so a later test can compare
// it for equality.
std::string hintJSON(int64_t pid, const std::string& rest = R"("sandboxed":null,"integrityLevel":null)") {
  return R"({"pid":)" + std::to_string(pid) + R"(,"type":"Browser","creationTime":1700000000000.25,)" + rest + "}";
}

// Both process arguments are raw JSON, so "null" can be passed for either. The extra text lands
// before the closing brace and must bring its own leading comma.
std::string requestJSON(const std::string& main, const std::string& related, const std::string& extra = "") {
  return R"({"schemaVersion":1,"mainProcess":)" + main + R"(,"relatedProcesses":)" + related + extra + "}";
}

// PIDs run upwards from 1000, distinct from each other and from the main PID 42. A list of 129 is
// therefore refused for its length and not for a repeated PID.
std::string relatedList(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += hintJSON(1000 + i);
  }
  return s + "]";
}

// A capture that records its hints and answers with a fixed application.
struct fakeCapture {
  // Tells a request refused before the capture (0) from one that reached it (1).
  int calls = 0;
  process::SourceProcessHint main;
  std::vector<process::SourceProcessHint> related;
  base::Result<process::SourceApplicationCapture> answer = process::SourceApplicationCapture{};

  // The returned function holds a pointer to this object, so the fake must outlive it and stay
  // where it is. The answer is returned as a copy and can serve several calls.
  sourceApplicationCaptureFunc func() {
    return [this](const process::SourceProcessHint& m, const std::vector<process::SourceProcessHint>& r) {
      ++calls;
      main = m;
      related = r;
      return answer;
    };
  }
};

// The second start identity contains <, & and > so that the output test can see how the encoder
// escapes them.
process::SourceApplicationCapture sampleCapture() {
  process::SourceApplicationCapture c;
  c.Application.Principal = {"posix", 501u, ""};
  c.Application.MainProcess = {42, "linux:17:000001"};
  c.Application.RelatedProcesses = std::vector<protocol::ProcessSnapshot>{{43, "linux:<&>:1"}};
  return c;
}

TEST(InspectSourceTest, RefusedRequestsExit64WithoutOutput) {
  const std::string valid = base::EncodeBase64URL(requestJSON(hintJSON(42), "[]"));
  // A request's bytes only ever encode to '-' or '_' next to bytes no valid request holds, so
  // the standard alphabet's '+' and '/' stand in the place of valid characters here.
  const std::string standard = "+/+/" + valid.substr(4);
  // Trailing white space until the encoding needs padding, then the padding.
  std::string paddable = requestJSON(hintJSON(42), "[]");
  while (base::EncodeBase64URL(paddable).size() % 4 == 0) paddable += " ";
  std::string padded = base::EncodeBase64URL(paddable);
  while (padded.size() % 4 != 0) padded += "=";
  // An encoding whose last character carries unused bits, with one of them set.
  std::string noncanonical;
  for (std::string json = requestJSON(hintJSON(42), "[]"); noncanonical.empty(); json += " ") {
    const std::string enc = base::EncodeBase64URL(json);
    // A length divisible by four leaves no unused bits. It occurs when the byte count is a
    // multiple of three, so at most one added space gets past it.
    if (enc.size() % 4 == 0) continue;
    // Adding one to the character code below is also one step in the alphabet: its runs of letters
    // and digits end at indexes 25, 51 and 61, none a multiple of four. 'Y' becomes 'Z' and '8'
    // becomes '9'.
    noncanonical = enc;
    // The canonical last character's index is a multiple of 4: the next one sets an unused bit.
    noncanonical.back() = static_cast<char>(enc.back() + 1);
  }
  // The 20481 spaces alone would encode to 27308 characters, one above the argument limit, so the
  // size check refuses this before any decoding.
  const std::string oversized = base::EncodeBase64URL(requestJSON(hintJSON(42), "[]") + std::string(20481, ' '));

  // Wraps the JSON in the right tag and a canonical encoding, so such a case can only fail on its
  // content.
  auto doc = [](const std::string& json) { return std::vector<std::string>{"v1", base::EncodeBase64URL(json)}; };
  // The early cases break the argument list or the encoding; those built with doc break the JSON
  // or a value. Several sit one step past a limit that the next test meets exactly, such as 129
  // related processes, PID 2147483648 and creation time 2^53.
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"no arguments", {}},
      {"only the tag", {"v1"}},
      {"three arguments", {"v1", valid, valid}},
      {"other tag", {"v2", valid}},
      {"empty request", {"v1", ""}},
      {"padded", {"v1", padded}},
      {"standard alphabet", {"v1", standard}},
      {"non-canonical bits", {"v1", noncanonical}},
      {"too long", {"v1", oversized}},
      {"not JSON", doc("hello")},
      {"two documents", doc(requestJSON(hintJSON(42), "[]") + "{}")},
      {"duplicate key", doc(R"({"schemaVersion":1,"schemaVersion":1,"mainProcess":)" + hintJSON(42) + R"(,"relatedProcesses":[]})")},
      {"additional member", doc(requestJSON(hintJSON(42), "[]", R"(,"x":1)"))},
      {"schema version 2", doc(R"({"schemaVersion":2,"mainProcess":)" + hintJSON(42) + R"(,"relatedProcesses":[]})")},
      {"schema version missing", doc(R"({"mainProcess":)" + hintJSON(42) + R"(,"relatedProcesses":[]})")},
      {"main missing", doc(R"({"schemaVersion":1,"relatedProcesses":[]})")},
      {"main null", doc(requestJSON("null", "[]"))},
      {"related missing", doc(R"({"schemaVersion":1,"mainProcess":)" + hintJSON(42) + "}")},
      {"related null", doc(requestJSON(hintJSON(42), "null"))},
      {"related element null", doc(requestJSON(hintJSON(42), "[null]"))},
      {"129 related", doc(requestJSON(hintJSON(42), relatedList(129)))},
      {"related pid equals main", doc(requestJSON(hintJSON(42), "[" + hintJSON(42) + "]"))},
      {"related pids repeated", doc(requestJSON(hintJSON(42), "[" + hintJSON(43) + "," + hintJSON(43) + "]"))},
      {"sandboxed missing", doc(requestJSON(hintJSON(42, R"("integrityLevel":null)"), "[]"))},
      {"sandboxed not a boolean", doc(requestJSON(hintJSON(42, R"("sandboxed":"yes","integrityLevel":null)"), "[]"))},
      {"integrity missing", doc(requestJSON(hintJSON(42, R"("sandboxed":true)"), "[]"))},
      {"integrity system", doc(requestJSON(hintJSON(42, R"("sandboxed":true,"integrityLevel":"system")"), "[]"))},
      {"integrity not a string", doc(requestJSON(hintJSON(42, R"("sandboxed":true,"integrityLevel":3)"), "[]"))},
      {"unknown hint member", doc(requestJSON(hintJSON(42, R"("sandboxed":true,"integrityLevel":null,"x":0)"), "[]"))},
      {"pid 0", doc(requestJSON(hintJSON(0), "[]"))},
      {"pid too large", doc(requestJSON(hintJSON(2147483648), "[]"))},
      {"pid fraction", doc(requestJSON(R"({"pid":4.5,"type":"GPU","creationTime":1,"sandboxed":null,"integrityLevel":null})", "[]"))},
      {"type lower case", doc(requestJSON(R"({"pid":4,"type":"gpu","creationTime":1,"sandboxed":null,"integrityLevel":null})", "[]"))},
      {"creation 0", doc(requestJSON(R"({"pid":4,"type":"GPU","creationTime":0,"sandboxed":null,"integrityLevel":null})", "[]"))},
      {"creation negative", doc(requestJSON(R"({"pid":4,"type":"GPU","creationTime":-1,"sandboxed":null,"integrityLevel":null})", "[]"))},
      {"creation 2^53", doc(requestJSON(R"({"pid":4,"type":"GPU","creationTime":9007199254740992,"sandboxed":null,"integrityLevel":null})", "[]"))},
      {"creation huge", doc(requestJSON(R"({"pid":4,"type":"GPU","creationTime":1e400,"sandboxed":null,"integrityLevel":null})", "[]"))},
      {"creation text", doc(requestJSON(R"({"pid":4,"type":"GPU","creationTime":"1","sandboxed":null,"integrityLevel":null})", "[]"))},
      {"creation null", doc(requestJSON(R"({"pid":4,"type":"GPU","creationTime":null,"sandboxed":null,"integrityLevel":null})", "[]"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeCapture capture;
    // The fake would answer with success, so a request let through by mistake shows up as a wrong
    // exit code and as output.
    capture.answer = sampleCapture();
    testio::RecordingWriter out, err;
    EXPECT_EQ(runInspectSourceWithCapture(c.args, &out, err, capture.func()), usageExitCode);
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(err.text, "");
    EXPECT_EQ(capture.calls, 0);
  }

  testio::RecordingWriter out, err;
  fakeCapture capture;
  EXPECT_EQ(runInspectSourceWithCapture({"v1", valid}, nullptr, err, capture.func()), usageExitCode);
  // The nullptr converts to an empty std::function. The request is valid in both calls, so only
  // the missing writer or capture can cause the refusal.
  EXPECT_EQ(runInspectSourceWithCapture({"v1", valid}, &out, err, nullptr), usageExitCode);
  EXPECT_EQ(err.text, "");
}

TEST(InspectSourceTest, AcceptedRequestsReachTheCapture) {
  // Gives every nullable member a value, as the counterpart to the nulls that hintJSON writes by
  // default.
  const std::string full = R"({"pid":7,"type":"Pepper Plugin Broker","creationTime":1.5,"sandboxed":true,"integrityLevel":"untrusted"})";
  const std::string padded = requestJSON(hintJSON(42), "[]");
  // Limits are inclusive: 128 related processes, PID 2147483647, creation time 2^53 - 1 and a
  // request filled with spaces to exactly 20480 bytes all pass.
  const struct {
    const char* name;
    std::string json;
    size_t related;
  } cases[] = {
      {"nulls", requestJSON(hintJSON(42), "[" + full + "]"), 1},
      {"128 related", requestJSON(hintJSON(42), relatedList(128)), 128},
      {"members in any order",
       R"({"relatedProcesses":[],"mainProcess":{"integrityLevel":null,"sandboxed":false,"creationTime":9007199254740991,"type":"Unknown","pid":2147483647},"schemaVersion":1})",
       0},
      {"largest request", padded + std::string(20480 - padded.size(), ' '), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeCapture capture;
    capture.answer = sampleCapture();
    testio::RecordingWriter out, err;
    EXPECT_EQ(runInspectSourceWithCapture({"v1", base::EncodeBase64URL(c.json)}, &out, err, capture.func()),
              successExitCode);
    EXPECT_EQ(capture.calls, 1);
    EXPECT_EQ(capture.related.size(), c.related);
    EXPECT_NE(out.text, "");
  }

  // Runs once more to compare the hints themselves, which the loop above checks only by number.
  fakeCapture capture;
  testio::RecordingWriter out, err;
  ASSERT_EQ(runInspectSourceWithCapture({"v1", base::EncodeBase64URL(requestJSON(hintJSON(42), "[" + full + "]"))}, &out,
                                        err, capture.func()),
            successExitCode);
  EXPECT_EQ(capture.main.PID, 42);
  EXPECT_EQ(capture.main.Type, "Browser");
  EXPECT_EQ(capture.main.CreationTimeMilliseconds, 1700000000000.25);
  // Null must arrive as an empty optional, not as false or an empty string.
  EXPECT_FALSE(capture.main.Sandboxed.has_value());
  EXPECT_FALSE(capture.main.IntegrityLevel.has_value());
  ASSERT_EQ(capture.related.size(), 1u);
  EXPECT_EQ(capture.related[0].PID, 7);
  EXPECT_EQ(capture.related[0].Type, "Pepper Plugin Broker");
  EXPECT_EQ(capture.related[0].CreationTimeMilliseconds, 1.5);
  EXPECT_EQ(capture.related[0].Sandboxed, true);
  EXPECT_EQ(capture.related[0].IntegrityLevel, "untrusted");
}

TEST(InspectSourceTest, OutputDiagnosticsAndExitCodes) {
  const std::vector<std::string> args = {"v1", base::EncodeBase64URL(requestJSON(hintJSON(42), "[" + hintJSON(43) + "]"))};
  const base::Error boom = base::NewError("boom");

  // Captured: diagnostics on standard error in order, then the document.
  fakeCapture capture;
  capture.answer = sampleCapture();
  // PIDs 44 and 45 do not occur in the request, so the expected lines can only come from the
  // capture's result.
  capture.answer->Diagnostics = {{"related.capture", 44, "notFound", 0}, {"related.creationTime", 45, "creationTimeMismatch", 0}};
  testio::RecordingWriter out, err;
  EXPECT_EQ(runInspectSourceWithCapture(args, &out, err, capture.func()), successExitCode);
  EXPECT_EQ(out.text,
            R"({"principal":{"kind":"posix","uid":501},"mainProcess":{"pid":42,"startIdentity":"linux:17:000001"},)"
            R"("relatedProcesses":[{"pid":43,"startIdentity":"linux:\u003c\u0026\u003e:1"}]})"
            "\n");
  EXPECT_EQ(err.text,
            "capture updater source application: stage=related.capture pid=44 reason=notFound\n"
            "capture updater source application: stage=related.creationTime pid=45 reason=creationTimeMismatch\n");

  // Failed capture: one diagnostic line, from the capture error or the fallback.
  const struct {
    const char* name;
    base::Error error;
    std::string line;
  } failures[] = {
      {"capture diagnostic", process::sourceCaptureFailure("main.capture", 42, process::ErrNotFound()),
       "capture updater source application: stage=main.capture pid=42 reason=notFound\n"},
      {"principal", process::sourceCaptureFailure("principal", 0, process::errInvalidCurrentUser()),
       "capture updater source application: stage=principal pid=0 reason=captureFailed\n"},
      {"plain error", boom, "capture updater source application: stage=main.capture pid=42 reason=captureFailed\n"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    fakeCapture failing;
    failing.answer = f.error;
    testio::RecordingWriter o, e;
    EXPECT_EQ(runInspectSourceWithCapture(args, &o, e, failing.func()), internalExitCode);
    // A failed capture must leave standard output empty, so a reader never gets a partial
    // document.
    EXPECT_EQ(o.text, "");
    EXPECT_EQ(e.text, f.line);
  }

  // The output cannot be written.
  testio::RecordingWriter broken, errors;
  // Makes writes to the output fail while the separate error writer still records the message.
  broken.fail = base::SyscallErr("write", EPIPE);
  fakeCapture ok;
  ok.answer = sampleCapture();
  EXPECT_EQ(runInspectSourceWithCapture(args, &broken, errors, ok.func()), internalExitCode);
  // The sample capture has no diagnostics, so this message is the whole error text.
  EXPECT_EQ(errors.text, "encode updater source application: " + broken.fail.Message() + "\n");
}

}  // namespace
}  // namespace ravelon
