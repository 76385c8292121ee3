/*
 * Exercises runMain with recording callbacks in place of the commands, and checks the settings
 * built into the program. Each dispatch case compares the exit code, the callback that ran, the
 * arguments it got and the text it wrote. The build description cases swap in documents with one
 * setting changed and expect that no callback runs. The last test reads the build's own
 * description and follows how its names are derived from one another.
 */
#include "ravelon/entry.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "operation/streamio.h"
#include "ravelon/build_settings.h"
#include "ravelon/exit_codes.h"
#include "ravelon/invocation.h"
#include "testio/testio.h"

namespace ravelon {
namespace {

// Which callback ran, with what.
struct calls {
  std::string command;
  std::vector<std::string> args;
  bool hadClock = false;
};

// Returns callbacks that note their call in seen, which is held by reference and must outlive the
// returned commands. The codes 11, 12 and 13 differ from one another and from the program's own 0,
// 64, 65 and 70, so a matching result must have come from the callback.
entryCommands recordingCommands(calls& seen) {
  auto subcommand = [&seen](std::string name, int code) {
    // name and code are copied because they are parameters of the outer lambda and are gone by the
    // time this one runs.
    return [&seen, name, code](const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
      seen.command = name;
      seen.args = args;
      EXPECT_FALSE(streamio::WriteAll(&out, name + " out"));
      EXPECT_FALSE(streamio::WriteAll(&err, name + " err"));
      return code;
    };
  };
  return entryCommands{
      .inspectSource = subcommand("inspect-source", 11),
      .inspectOperation = subcommand("inspect-operation", 12),
      .run =
          [&seen](const base::Context& ctx, const std::vector<std::string>& args, const base::Clock* now) {
            seen.command = "run";
            seen.args = args;
            // The run command must get a working clock and a context that is neither cancelled nor
            // bound by a deadline.
            seen.hadClock = now != nullptr && now->NowMillis() > 0 && !ctx.Done() && !ctx.Deadline();
            return 13;
          },
  };
}

TEST(EntryTest, Dispatch) {
  // A command word counts only in first place and in exact case: with a, inspect-source, c the run
  // command gets all three words, and Inspect-Source goes to it as well. For the inspection
  // commands the word is removed, and --describe-build after it is an ordinary argument.
  const struct {
    std::vector<std::string> args;
    std::string command;
    std::vector<std::string> passed;
    int code;
  } cases[] = {
      {{"inspect-source"}, "inspect-source", {}, 11},
      {{"inspect-source", "--describe-build"}, "inspect-source", {"--describe-build"}, 11},
      {{"inspect-source", "/data", "0f8fad5b-d9cb-469f-a165-70867728950e", "x"},
       "inspect-source",
       {"/data", "0f8fad5b-d9cb-469f-a165-70867728950e", "x"},
       11},
      {{"inspect-operation", "a", "b"}, "inspect-operation", {"a", "b"}, 12},
      {{"inspect-operation", "inspect-source"}, "inspect-operation", {"inspect-source"}, 12},
      {{}, "run", {}, 13},
      {{"a", "b", "c"}, "run", {"a", "b", "c"}, 13},
      {{"a", "inspect-source", "c"}, "run", {"a", "inspect-source", "c"}, 13},
      {{"Inspect-Source"}, "run", {"Inspect-Source"}, 13},
      {{"a", "--describe-build"}, "run", {"a", "--describe-build"}, 13},
  };
  const builddescription::Document description = buildDescription();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    calls seen;
    testio::RecordingWriter out, err;
    EXPECT_EQ(runMain(c.args, &out, err, description, recordingCommands(seen)), c.code);
    EXPECT_EQ(seen.command, c.command);
    EXPECT_EQ(seen.args, c.passed);
    if (c.command == "run") {
      EXPECT_TRUE(seen.hadClock);
      EXPECT_EQ(out.text, "");
    } else {
      EXPECT_EQ(out.text, c.command + " out");
      EXPECT_EQ(err.text, c.command + " err");
    }
  }
}

// Descriptions built the way the program builds its own, with one setting changed.
builddescription::Document variant(void (*change)(std::string& arch, builddescription::MacOSPolicy& p)) {
  std::string arch(buildTargetArchitecture);
  builddescription::MacOSPolicy policy = buildMacOSPolicy();
  // The change is made before the document is built, so a bad value ends up inside it and has to
  // be caught when runMain handles the description.
  change(arch, policy);
  return builddescription::NewMacOSCoordinator(1, builddescription::RuntimeArchitecture(arch), policy);
}

TEST(EntryTest, DescribeBuildExitCodes) {
  const std::string own(buildTargetArchitecture);
  const builddescription::Document built = buildDescription();
  const builddescription::Document foreignArchitecture = variant([](std::string& a, builddescription::MacOSPolicy&) {
    // Picks the other of the two architectures, so the value is well formed but differs from this
    // build's.
    a = a == "amd64" ? "arm64" : "amd64";
  });
  const builddescription::Document betaEdition =
      variant([](std::string&, builddescription::MacOSPolicy& p) { p.Edition = "beta"; });
  const builddescription::Document lineFeed =
      variant([](std::string&, builddescription::MacOSPolicy& p) { p.ApplicationVersion = "1.2.8\n"; });
  const builddescription::Document testingEdition =
      variant([](std::string&, builddescription::MacOSPolicy& p) { p.Edition = "testing"; });

  // A further argument outweighs an invalid description: the beta edition gives 70 on its own but
  // 64 with the extra x.
  const struct {
    std::string name;
    std::vector<std::string> args;
    const builddescription::Document* doc;
    bool failingOutput;
    int code;
    bool printed;
  } cases[] = {
      {"built", {"--describe-build"}, &built, false, successExitCode, true},
      {"testing edition", {"--describe-build"}, &testingEdition, false, successExitCode, true},
      {"further argument", {"--describe-build", "x"}, &built, false, usageExitCode, false},
      {"further argument, invalid description", {"--describe-build", "x"}, &betaEdition, false, usageExitCode, false},
      {"foreign architecture", {"--describe-build"}, &foreignArchitecture, false, internalExitCode, false},
      {"beta edition", {"--describe-build"}, &betaEdition, false, internalExitCode, false},
      {"line feed in a setting", {"--describe-build"}, &lineFeed, false, internalExitCode, false},
      {"unwritable output", {"--describe-build"}, &built, true, internalExitCode, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls seen;
    testio::RecordingWriter out, err;
    if (c.failingOutput) out.fail = base::NewError("write failed");
    EXPECT_EQ(runMain(c.args, &out, err, *c.doc, recordingCommands(seen)), c.code);
    EXPECT_EQ(seen.command, "") << "no command may run after --describe-build";
    EXPECT_EQ(err.text, "");
    if (c.printed) {
      ASSERT_FALSE(out.text.empty());
      // The first line feed is also the last character, so the output is exactly one line.
      EXPECT_EQ(out.text.find('\n'), out.text.size() - 1) << out.text;
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(out.text.rfind(R"({"schemaVersion":1,"component":"ravelon","protocolVersion":1,"platform":"macos",)", 0),
                0u)
          << out.text;
    } else {
      EXPECT_EQ(out.text, "");
    }
  }
}

// A value-initialized entryCommands holds empty functions; each of the three routes must return 70
// without calling one.
TEST(EntryTest, MissingCommandsAreInternalFailures) {
  testio::RecordingWriter out, err;
  const builddescription::Document description = buildDescription();
  EXPECT_EQ(runMain({"inspect-source"}, &out, err, description, entryCommands{}), internalExitCode);
  EXPECT_EQ(runMain({"inspect-operation"}, &out, err, description, entryCommands{}), internalExitCode);
  EXPECT_EQ(runMain({"a", "b", "c"}, &out, err, description, entryCommands{}), internalExitCode);
}

// The default settings of this build: the provider, daemon label and socket path are derived from
// the application identifier unless configured otherwise.
TEST(BuildSettingsTest, DescriptionOfThisBuild) {
  const builddescription::Document doc = buildDescription();
  // Stops the test on an invalid document, before Payload() is dereferenced.
  ASSERT_TRUE(doc.Valid());
  const builddescription::MacOSPolicy& p = doc.Payload()->Policy;
  EXPECT_EQ(doc.Payload()->Header.Architecture, std::string(buildTargetArchitecture));
  // Each name extends the one before: an identifier app gives app.updater, then
  // app.updater.helper.v2, then /var/run/app.updater.helper.v2.sock.
  EXPECT_EQ(p.ProviderBundleIdentifier, p.ApplicationIdentifier + ".updater");
  EXPECT_EQ(p.HelperDaemonLabel, p.ProviderBundleIdentifier + ".helper.v2");
  EXPECT_EQ(p.HelperSocketPath, "/var/run/" + p.HelperDaemonLabel + ".sock");
  EXPECT_TRUE(validRecoveryHelperSocketInvocationPath(p.HelperSocketPath));
  EXPECT_EQ(p.DeveloperTeamIdentifier.size(), 10u);
  for (char ch : p.DeveloperTeamIdentifier) EXPECT_TRUE((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) << ch;
}

}  // namespace
}  // namespace ravelon
