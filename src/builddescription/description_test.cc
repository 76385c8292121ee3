/*
 * Checks which headers and settings count as valid, and what the command-line query returns and
 * writes. samplePolicy supplies a valid set of settings, and the rejection cases for settings
 * alter one value of it, so that a failure points at one rule. The query is driven by a table that
 * pairs arguments, document and writer behaviour with the expected result, and a recording writer
 * lets the tests compare the exact bytes and the number of writes.
 */
#include "builddescription/description.h"

#include <sys/utsname.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "operation/streamio.h"
#include "testio/testio.h"

namespace builddescription {
namespace {

// ApplicationLaunchVersion is not set here and keeps the struct's default, the one value
// validMacOSPolicy accepts. The other values appear again in kSampleLine, so both must change
// together.
MacOSPolicy samplePolicy() {
  MacOSPolicy p;
  p.ApplicationVersion = "1.2.8";
  p.Product = "zantor-document";
  p.Edition = "public";
  p.ExecutableName = "zantor-document";
  p.ApplicationBundleName = "Zantor Document.app";
  p.ApplicationIdentifier = "com.zantor.document";
  p.ProviderBundleName = "ZantorDocumentUpdater.app";
  p.ProviderBundleIdentifier = "com.zantor.document.updater";
  p.DeveloperTeamIdentifier = "ZD7Q4K2M9P";
  p.HelperSocketPath = "/var/run/com.zantor.document.updater.helper.v2.sock";
  p.HelperDaemonLabel = "com.zantor.document.updater.helper.v2";
  return p;
}

// The full expected output for samplePolicy as coordinator with protocol 1 and arm64, including
// key order and the lack of spaces. The final line feed is an ordinary literal because inside a
// raw one it would remain a backslash and an n.
const char kSampleLine[] =
    R"({"schemaVersion":1,"component":"ravelon","protocolVersion":1,"platform":"macos","architecture":"arm64",)"
    R"("applicationVersion":"1.2.8","product":"zantor-document","edition":"public","executableName":"zantor-document",)"
    R"("applicationBundleName":"Zantor Document.app","applicationIdentifier":"com.zantor.document",)"
    R"("providerBundleName":"ZantorDocumentUpdater.app","providerBundleIdentifier":"com.zantor.document.updater",)"
    R"("developerTeamIdentifier":"ZD7Q4K2M9P","helperSocketPath":"/var/run/com.zantor.document.updater.helper.v2.sock",)"
    R"("helperDaemonLabel":"com.zantor.document.updater.helper.v2","applicationLaunchVersion":1})"
    "\n";

// The architecture of this machine as the kernel names it, mapped to the product's names.
std::string machineArchitecture() {
  // Asking the kernel gives a source independent of the compile-time choice that
  // RuntimeArchitecture relies on. A machine name not listed below yields an empty string, which
  // the calling test reports as a failure.
  struct utsname u {};
  EXPECT_EQ(::uname(&u), 0);
  std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64") return "arm64";
  return "";
}

TEST(DescriptionTest, Validity) {
  using Mutation = std::function<void(int& protocolVersion, std::string& architecture, MacOSPolicy& p)>;
  // Each mutation receives references to the protocol version, the architecture and the settings,
  // so a row can alter any of the three and leave the others valid.
  const struct {
    std::string name;
    Mutation mutate;
    bool valid;
  } cases[] = {
      {"sample", [](int&, std::string&, MacOSPolicy&) {}, true},
      {"amd64", [](int&, std::string& a, MacOSPolicy&) { a = "amd64"; }, true},
      {"testing edition", [](int&, std::string&, MacOSPolicy& p) { p.Edition = "testing"; }, true},
      {"later protocol", [](int& v, std::string&, MacOSPolicy&) { v = 2; }, true},
      {"setting with quotes", [](int&, std::string&, MacOSPolicy& p) { p.ApplicationBundleName = "\"<&>\""; }, true},
      {"empty architecture", [](int&, std::string& a, MacOSPolicy&) { a = ""; }, false},
      {"x86_64 spelling", [](int&, std::string& a, MacOSPolicy&) { a = "x86_64"; }, false},
      {"architecture with line feed", [](int&, std::string& a, MacOSPolicy&) { a = "arm64\n"; }, false},
      {"protocol 0", [](int& v, std::string&, MacOSPolicy&) { v = 0; }, false},
      {"protocol -1", [](int& v, std::string&, MacOSPolicy&) { v = -1; }, false},
      {"beta edition", [](int&, std::string&, MacOSPolicy& p) { p.Edition = "beta"; }, false},
      {"capitalised edition", [](int&, std::string&, MacOSPolicy& p) { p.Edition = "Public"; }, false},
      {"launch version 2", [](int&, std::string&, MacOSPolicy& p) { p.ApplicationLaunchVersion = 2; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The starting values are made anew for each case, so one mutation cannot carry over into the
    // next.
    int version = 1;
    std::string arch = "arm64";
    MacOSPolicy policy = samplePolicy();
    c.mutate(version, arch, policy);
    Document doc = NewMacOSCoordinator(version, arch, policy);
    // This holds for the rejected cases too: an invalid description keeps its payload and only its
    // verdict differs.
    ASSERT_TRUE(doc.Payload().has_value());
    EXPECT_EQ(doc.Valid(), c.valid);
    // The provider must reach the same verdict, since it differs from the coordinator in nothing
    // but the component name.
    EXPECT_EQ(NewMacOSProvider(version, arch, policy).Valid(), c.valid);
  }
}

// Covers the ten settings whose only rule is to be one non-empty line, each with four bad values,
// which makes 40 combinations. Edition is absent because it has a fixed list of values, covered by
// the Validity cases.
TEST(DescriptionTest, EverySettingMustBeOneNonEmptyLine) {
  // Pointers to members let one loop body reach each setting: p.*settings[i] is the setting at
  // position i within the copy p.
  std::string MacOSPolicy::*const settings[] = {
      &MacOSPolicy::ApplicationVersion,      &MacOSPolicy::Product,
      &MacOSPolicy::ExecutableName,          &MacOSPolicy::ApplicationBundleName,
      &MacOSPolicy::ApplicationIdentifier,   &MacOSPolicy::ProviderBundleName,
      &MacOSPolicy::ProviderBundleIdentifier, &MacOSPolicy::DeveloperTeamIdentifier,
      &MacOSPolicy::HelperSocketPath,        &MacOSPolicy::HelperDaemonLabel,
  };
  for (size_t i = 0; i < std::size(settings); ++i) {
    for (const std::string& bad : {std::string(), std::string("a\nb"), std::string("a\r"), std::string("\n")}) {
      // PrintToString shows the bad value quoted and escaped, so that an empty string or a bare
      // line feed is recognisable in a failure message.
      SCOPED_TRACE("setting " + std::to_string(i) + " = " + testing::PrintToString(bad));
      MacOSPolicy p = samplePolicy();
      p.*settings[i] = bad;
      EXPECT_FALSE(validMacOSPolicy(p));
      // The second check goes through the constructor, to show that the verdict on the settings
      // reaches the document.
      EXPECT_FALSE(NewMacOSCoordinator(1, "arm64", p).Valid());
    }
  }
}

// Calls validHeader directly because the constructors fix the platform to macos and the schema
// version to the constant, so rows such as linux or schema 2 could not be reached through them.
TEST(DescriptionTest, HeaderPlatformPairs) {
  const struct {
    documentHeader header;
    bool valid;
  } cases[] = {
      {{1, "ravelon", 1, "macos", "amd64"}, true},
      {{1, "ravelon", 1, "macos", "arm64"}, true},
      {{1, "brenvik", 1, "linux", "amd64"}, true},
      {{1, "brenvik", 1, "windows", "amd64"}, true},
      {{1, "ravelon", 1, "linux", "arm64"}, false},
      {{1, "ravelon", 1, "windows", "arm64"}, false},
      {{1, "ravelon", 1, "darwin", "amd64"}, false},
      {{1, "ravelon", 1, "macOS", "amd64"}, false},
      {{2, "ravelon", 1, "macos", "amd64"}, false},
      {{1, "", 1, "macos", "amd64"}, false},
      {{1, "rave\rlon", 1, "macos", "amd64"}, false},
      {{1, "ravelon", 0, "macos", "amd64"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.Component + "/" + c.header.Platform + "/" + c.header.Architecture);
    EXPECT_EQ(validHeader(c.header), c.valid);
  }
}

TEST(DescriptionTest, RuntimeArchitecture) {
  const std::string own = machineArchitecture();
  // Without a known name there is nothing the comparisons below could match, so the test ends
  // here.
  ASSERT_FALSE(own.empty()) << "unsupported build machine";
  // Picks the supported name that this machine does not have: arm64 on an amd64 machine, amd64 on
  // an arm64 one.
  const std::string other = own == "amd64" ? "arm64" : "amd64";
  EXPECT_EQ(RuntimeArchitecture(own), own);
  EXPECT_EQ(RuntimeArchitecture(other), "");
  EXPECT_EQ(RuntimeArchitecture(""), "");
  EXPECT_EQ(RuntimeArchitecture(own + " "), "");
  // A configured architecture this program does not run as leaves the description invalid.
  EXPECT_TRUE(NewMacOSCoordinator(1, RuntimeArchitecture(own), samplePolicy()).Valid());
  // The mismatch comes back as an empty architecture, which validHeader refuses.
  EXPECT_FALSE(NewMacOSCoordinator(1, RuntimeArchitecture(other), samplePolicy()).Valid());
}

TEST(DescriptionTest, ComponentsAndHeader) {
  Document coordinator = NewMacOSCoordinator(1, "arm64", samplePolicy());
  Document provider = NewMacOSProvider(1, "arm64", samplePolicy());
  // Must be an ASSERT, since the lines below dereference both payloads.
  ASSERT_TRUE(coordinator.Payload() && provider.Payload());
  EXPECT_EQ(coordinator.Payload()->Header.Component, "ravelon");
  EXPECT_EQ(provider.Payload()->Header.Component, "brenvik");
  EXPECT_EQ(coordinator.Payload()->Header.SchemaVersion, SchemaVersion);
  EXPECT_EQ(coordinator.Payload()->Header.Platform, "macos");
  EXPECT_FALSE(Document().Payload().has_value());
  EXPECT_FALSE(Document().Valid());
}

// The rows also fix the order of the checks in Handle: whether the query is meant at all, then
// extra arguments, then document and output, and last the result of the write.
TEST(HandleTest, Outcomes) {
  const Document valid = NewMacOSCoordinator(1, "arm64", samplePolicy());
  MacOSPolicy beta = samplePolicy();
  beta.Edition = "beta";
  const Document invalid = NewMacOSCoordinator(1, "arm64", beta);
  const Document empty;
  // The table keeps pointers to errors, so this object has to live as long as the loop that reads
  // them.
  const base::Error writeFailure = base::NewError("write failed");

  enum class Out { normal, none, failing, shortWrite };
  const struct {
    std::string name;
    std::vector<std::string> args;
    const Document* doc;
    Out out;
    bool handled;
    const base::Error* err;
    // An empty list means that nothing may be written. The failing and the short write still
    // expect the whole line, because the writer records what it was offered.
    std::vector<std::string> written;
  } cases[] = {
      {"no arguments", {}, &valid, Out::normal, false, nullptr, {}},
      {"another command", {"inspect-source", "--describe-build"}, &valid, Out::normal, false, nullptr, {}},
      {"not exact", {"--describe-build=1"}, &valid, Out::normal, false, nullptr, {}},
      {"other case", {"--Describe-Build"}, &valid, Out::normal, false, nullptr, {}},
      {"described", {"--describe-build"}, &valid, Out::normal, true, nullptr, {kSampleLine}},
      {"extra argument", {"--describe-build", "x"}, &valid, Out::normal, true, &ErrInvalidInvocation(), {}},
      {"extra empty argument", {"--describe-build", ""}, &valid, Out::normal, true, &ErrInvalidInvocation(), {}},
      {"extra argument, invalid document", {"--describe-build", "x"}, &invalid, Out::normal, true,
       &ErrInvalidInvocation(), {}},
      {"invalid document", {"--describe-build"}, &invalid, Out::normal, true, &ErrInvalidDocument(), {}},
      {"no payload", {"--describe-build"}, &empty, Out::normal, true, &ErrInvalidDocument(), {}},
      {"no output", {"--describe-build"}, &valid, Out::none, true, &ErrInvalidDocument(), {}},
      {"write error", {"--describe-build"}, &valid, Out::failing, true, &writeFailure, {kSampleLine}},
      {"short write", {"--describe-build"}, &valid, Out::shortWrite, true, &streamio::ErrShortWrite(), {kSampleLine}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testio::RecordingWriter out;
    if (c.out == Out::failing) out.fail = writeFailure;
    // Ten bytes are fewer than the sample line has, so the write succeeds with a count that Handle
    // must turn into an error.
    if (c.out == Out::shortWrite) out.accept = 10;
    HandleResult r = Handle(c.args, c.out == Out::none ? nullptr : &out, *c.doc);
    EXPECT_EQ(r.handled, c.handled);
    if (c.err == nullptr) {
      EXPECT_FALSE(r.error) << r.error.Message();
    } else {
      EXPECT_TRUE(base::Is(r.error, *c.err)) << r.error.Message();
    }
    // Comparing the whole list would also reveal a line split over two writes.
    EXPECT_EQ(out.writes, c.written);
  }
}

TEST(HandleTest, EscapesSettings) {
  MacOSPolicy p = samplePolicy();
  // The bytes e2 80 a8 are U+2028, the line separator, in UTF-8. validString looks only for
  // carriage return and line feed, so the setting is valid and the encoder has to deal with it.
  p.ApplicationBundleName = "Zantor \"Doc\" <&>\\ \xe2\x80\xa8.app";
  testio::RecordingWriter out;
  HandleResult r = Handle({"--describe-build"}, &out, NewMacOSCoordinator(1, "arm64", p));
  ASSERT_FALSE(r.error) << r.error.Message();
  ASSERT_EQ(out.writes.size(), 1u);
  EXPECT_NE(out.writes[0].find(R"("applicationBundleName":"Zantor \"Doc\" \u003c\u0026\u003e\\ \u2028.app",)"),
            std::string::npos)
      << out.writes[0];
}

// The outcome table compares errors through base::Is and does not spell out their messages, so the
// wording is pinned here.
TEST(HandleTest, ErrorTexts) {
  EXPECT_EQ(ErrInvalidInvocation().Message(), "build description invocation is invalid");
  EXPECT_EQ(ErrInvalidDocument().Message(), "build description document is invalid");
}

}  // namespace
}  // namespace builddescription
