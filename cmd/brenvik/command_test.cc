/*
 * Runs runWith and runMain against a service that records its calls and a writer that records its
 * output. A case holds the arguments, the service's prepared answers and what must come of them:
 * the exit code, the calls in order and the exact text. Checking the calls as well as the code
 * shows whether a rejected command line stopped before the service and whether a failed action was
 * still followed by the status query.
 */
#include "brenvik/command.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "brenvik/build_settings.h"
#include "testio/testio.h"

namespace brenvik {
namespace {

// A service that answers as told and records what it was asked, in order.
struct fakeService final : serviceClient {
  serviceStatus statusValue = serviceStatusNotRegistered;
  bool accepted = true;
  std::vector<std::string> calls;

  // The answer does not depend on the name; the recorded text does, so a wrong or altered name
  // shows up in the expected calls.
  serviceStatus status(std::string_view name) override {
    calls.push_back("status " + std::string(name));
    return statusValue;
  }
  bool registerService(std::string_view name) override {
    calls.push_back("register " + std::string(name));
    return accepted;
  }
  // There is no name to record here, so a correct openSettings run leaves the bare word, followed
  // by the status call that carries the name.
  bool openSettings() override {
    calls.push_back("openSettings");
    return accepted;
  }
  bool probe(std::string_view name) override {
    calls.push_back("probe " + std::string(name));
    return accepted;
  }
};

// The rows with code 64 expect no calls and no output: arguments are checked before the service is
// touched. The other rows expect the action first and the status query after it, since the printed
// status is the one that holds after the command.
TEST(RunWithTest, Commands) {
  // 123 letters and the 6 bytes of ".plist" make 129, one more than is accepted; dropping the
  // first letter gives the longest accepted name, 128.
  const std::string name129 = std::string(123, 'a') + ".plist";
  const std::string name128 = name129.substr(1);
  const struct {
    const char* name;
    std::vector<std::string> args;
    // The answer to register, openSettings and probe. The plain status command does not ask for
    // it, so the row "status" has false here and still expects code 0.
    bool accepted;
    // Given as a bare number so that rows can also use values outside the five statuses, such as 4
    // and -2. Those give code 70 and no line, even when the action itself was accepted.
    serviceStatus status;
    int code;
    std::vector<std::string> calls;
    std::string out;
  } cases[] = {
      {"no arguments", {}, true, 0, 64, {}, ""},
      {"command alone", {"status"}, true, 0, 64, {}, ""},
      {"three arguments", {"status", "a", "b"}, true, 0, 64, {}, ""},
      {"upper-case name", {"status", "Helper.plist"}, true, 0, 64, {}, ""},
      {"leading hyphen", {"status", "-x.plist"}, true, 0, 64, {}, ""},
      {"hyphen before the suffix", {"status", "x-.plist"}, true, 0, 64, {}, ""},
      {"two dots", {"status", "a..b.plist"}, true, 0, 64, {}, ""},
      {"129 bytes", {"status", name129}, true, 0, 64, {}, ""},
      {"path", {"register", "../x.plist"}, true, 0, 64, {}, ""},
      {"capitalised command", {"Status", "x.plist"}, true, 0, 64, {}, ""},
      {"unknown command", {"unregister", "x.plist"}, true, 0, 64, {}, ""},
      {"status", {"status", "a.plist"}, false, 0, 0, {"status a.plist"}, R"({"command":"status","status":"notRegistered"})"
                                                                          "\n"},
      {"128 bytes", {"status", name128}, true, 1, 0, {"status " + name128}, R"({"command":"status","status":"enabled"})"
                                                                             "\n"},
      {"register accepted", {"register", "x.y-z.plist"}, true, 2, 0, {"register x.y-z.plist", "status x.y-z.plist"},
       R"({"command":"register","status":"requiresApproval"})"
       "\n"},
      {"register refused", {"register", "x.plist"}, false, 0, 65, {"register x.plist", "status x.plist"},
       R"({"command":"register","status":"notRegistered"})"
       "\n"},
      {"openSettings", {"openSettings", "x.plist"}, true, 2, 0, {"openSettings", "status x.plist"},
       R"({"command":"openSettings","status":"requiresApproval"})"
       "\n"},
      {"probe answered", {"probe", "x.plist"}, true, 1, 0, {"probe x.plist", "status x.plist"},
       R"({"command":"probe","status":"enabled"})"
       "\n"},
      {"probe failed", {"probe", "x.plist"}, false, 3, 65, {"probe x.plist", "status x.plist"},
       R"({"command":"probe","status":"notFound"})"
       "\n"},
      {"unavailable", {"status", "x.plist"}, true, -1, 0, {"status x.plist"}, R"({"command":"status","status":"unavailable"})"
                                                                            "\n"},
      {"unknown status 4", {"status", "x.plist"}, true, 4, 70, {"status x.plist"}, ""},
      {"unknown status -2", {"register", "x.plist"}, true, -2, 70, {"register x.plist", "status x.plist"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service and writer for each row keep the calls and text of one case out of the next.
    fakeService service;
    service.accepted = c.accepted;
    service.statusValue = c.status;
    testio::RecordingWriter out;
    EXPECT_EQ(runWith(c.args, &service, &out), c.code);
    EXPECT_EQ(service.calls, c.calls);
    EXPECT_EQ(out.text, c.out);
    // One line, in one write.
    EXPECT_EQ(out.writes.size(), c.out.empty() ? 0u : 1u);
  }
}

// The action and the status query come before the write, so a failed output gives 70 although the
// registration has already been asked for. The expected calls pin that order.
TEST(RunWithTest, OutputFailures) {
  const struct {
    const char* name;
    base::Error fail;
    // How many bytes the writer takes. With 5 or 0 it reports no error, so the code must compare
    // the count with the line's length to notice the loss.
    std::optional<size_t> accept;
  } cases[] = {
      {"write error", base::NewError("broken pipe"), std::nullopt},
      {"short write", base::Error(), 5},
      {"nothing taken", base::Error(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeService service;
    testio::RecordingWriter out;
    out.fail = c.fail;
    out.accept = c.accept;
    EXPECT_EQ(runWith({"register", "x.plist"}, &service, &out), 70);
    EXPECT_EQ(service.calls, (std::vector<std::string>{"register x.plist", "status x.plist"}));
  }
  // A missing service or output counts as wrong usage, 64, and is found before any call; the last
  // check confirms that the service passed along with the null output was not asked.
  fakeService service;
  testio::RecordingWriter out;
  EXPECT_EQ(runWith({"status", "x.plist"}, nullptr, &out), 64);
  EXPECT_EQ(runWith({"status", "x.plist"}, &service, nullptr), 64);
  EXPECT_TRUE(service.calls.empty());
}

TEST(RunMainTest, DescribeBuild) {
  const builddescription::Document description = buildDescription();
  ASSERT_TRUE(description.Valid());
  // The expected output is the encoder's own text, so the table below checks that runMain writes
  // it unchanged; the two searches check the content.
  const std::string line = builddescription::encodeDescription(*description.Payload());
  EXPECT_NE(line.find(R"("component":"brenvik")"), std::string::npos);
  EXPECT_NE(line.find(R"("helperSocketPath":")" + std::string(buildHelperSocketPath) + "\""), std::string::npos);

  // A path given as the argument takes the place of the build's own in the description.
  const builddescription::Document otherSocket = buildDescription("/var/run/other.sock");
  EXPECT_NE(builddescription::encodeDescription(*otherSocket.Payload()).find(R"("helperSocketPath":"/var/run/other.sock")"),
            std::string::npos);

  const struct {
    const char* name;
    std::vector<std::string> args;
    // Null selects the default-constructed document below, which is not valid and must give 70
    // without output.
    const builddescription::Document* document;
    bool failingOutput;
    int code;
    std::string out;
    std::vector<std::string> calls;
  } cases[] = {
      {"description", {"--describe-build"}, &description, false, 0, line, {}},
      {"further argument", {"--describe-build", "x.plist"}, &description, false, 64, "", {}},
      {"invalid description", {"--describe-build"}, nullptr, false, 70, "", {}},
      {"output fails", {"--describe-build"}, &description, true, 70, "", {}},
      {"a command", {"status", "x.plist"}, &description, false, 0, R"({"command":"status","status":"notRegistered"})"
                                                                    "\n",
       {"status x.plist"}},
      {"option as the name", {"status", "--describe-build"}, &description, false, 64, "", {}},
  };
  const builddescription::Document invalid;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeService service;
    testio::RecordingWriter out;
    if (c.failingOutput) out.fail = base::NewError("broken pipe");
    // The option counts only as the sole argument: followed by a name it gives 64, and in the
    // second place it is just a name that does not fit the pattern.
    EXPECT_EQ(runMain(c.args, &out, c.document ? *c.document : invalid, &service), c.code);
    EXPECT_EQ(out.text, c.out);
    EXPECT_EQ(service.calls, c.calls);
  }
}

}  // namespace
}  // namespace brenvik
