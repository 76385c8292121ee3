/*
 * Checks marker parsing, canonical encoding, package path rules and the layout derived from an
 * installation expectation. Literal canonical markers serve as the base: they must parse and
 * encode back to themselves, and most refusal cases are made by changing one piece of them.
 * Because the replacement helper insists on a single occurrence, editing a base marker can break
 * cases that search for its text. The path and layout tests are tables of their own, and the
 * layout test feeds its results back into the validation that parsing uses.
 */
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "updatecapability/updatecapability.h"

namespace updatecapability {
namespace {

// Of the base markers, only this one has a provider, so cases about the provider bundle start from
// it. Its lower-case "document" occurs once, since the bundle name is written with a capital, and
// the product cases depend on that.
const std::string kMacOSMarker =
    R"({"appVersion":"2.4.1","autoUpdate":"on","channel":"stable","edition":"public",)"
    R"("expectedNativePaths":{"coordinator":"Contents/Resources/updater/ravelon",)"
    R"("helper":"Contents/Resources/updater/install-helper",)"
    R"("provider":"Contents/Helpers/DocumentProvider.app/Contents/MacOS/brenvik"},)"
    R"("operationProtocolVersion":1,"product":"document","schemaVersion":1})";
// Takes the nightly channel, the testing edition and a product with a dot, so that the accepted
// values differ between the base markers.
const std::string kLinuxMarker =
    R"({"appVersion":"0.10.0","autoUpdate":"on","channel":"nightly","edition":"testing",)"
    R"("expectedNativePaths":{"coordinator":"resources/updater/ravelon",)"
    R"("helper":"resources/updater/install-helper","provider":null},)"
    R"("operationProtocolVersion":1,"product":"document.desktop","schemaVersion":1})";
// Differs from the Linux layout in the .exe suffixes, and covers the beta channel.
const std::string kWindowsMarker =
    R"({"appVersion":"3.0.0","autoUpdate":"on","channel":"beta","edition":"public",)"
    R"("expectedNativePaths":{"coordinator":"resources/updater/ravelon.exe",)"
    R"("helper":"resources/updater/install-helper.exe","provider":null},)"
    R"("operationProtocolVersion":1,"product":"document","schemaVersion":1})";
// With updates off, nothing in the marker tells the platform, so one such marker serves for all of
// them.
const std::string kOffMarker =
    R"({"appVersion":"2.4.1","autoUpdate":"off","channel":"stable","edition":"public",)"
    R"("expectedNativePaths":{"coordinator":null,"helper":null,"provider":null},)"
    R"("operationProtocolVersion":1,"product":"document","schemaVersion":1})";

// The text with its one occurrence of `from` replaced.
std::string replaced(const std::string& text, const std::string& from, const std::string& to) {
  // A search text that occurs twice would leave it unclear which rule a case exercises, so both a
  // missing and a repeated match are reported.
  const size_t at = text.find(from);
  // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
  // returns a string.
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
  // The unchanged text is still a valid marker, so a refusal case built from a missed replacement
  // also fails when Parse accepts it.
  if (at == std::string::npos) return text;
  std::string out = text;
  out.replace(at, from.size(), to);
  return out;
}

TEST(MarkerParse, AcceptsCanonicalMarkers) {
  // One marker is checked field by field, which would reveal two members swapped between keys; the
  // round trip below could miss a swap made alike in reading and writing.
  base::Result<Marker> mac = Parse(kMacOSMarker);
  ASSERT_TRUE(mac.ok());
  EXPECT_EQ(mac->AppVersion, "2.4.1");
  EXPECT_EQ(mac->AutoUpdate, "on");
  EXPECT_EQ(mac->Channel, "stable");
  EXPECT_EQ(mac->Edition, "public");
  // Comparing an optional with a string also requires it to hold a value, so an absent path fails
  // here.
  EXPECT_EQ(mac->ExpectedNativePaths.Coordinator, "Contents/Resources/updater/ravelon");
  EXPECT_EQ(mac->ExpectedNativePaths.Helper, "Contents/Resources/updater/install-helper");
  EXPECT_EQ(mac->ExpectedNativePaths.Provider, "Contents/Helpers/DocumentProvider.app/Contents/MacOS/brenvik");
  EXPECT_EQ(mac->OperationProtocolVersion, 1);
  EXPECT_EQ(mac->Product, "document");
  EXPECT_EQ(mac->SchemaVersion, 1);

  // The list holds pointers, so the marker strings are not copied.
  for (const std::string* text : {&kMacOSMarker, &kLinuxMarker, &kWindowsMarker, &kOffMarker}) {
    SCOPED_TRACE(*text);
    base::Result<Marker> marker = Parse(*text);
    ASSERT_TRUE(marker.ok());
    // The canonical bytes of what was parsed are the input itself.
    base::Result<std::string> again = canonicalBytes(*marker);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *text);
  }
  base::Result<Marker> off = Parse(kOffMarker);
  ASSERT_TRUE(off.ok());
  // One path being present is enough to make the whole expression true and fail the check.
  EXPECT_FALSE(off->ExpectedNativePaths.Coordinator || off->ExpectedNativePaths.Helper ||
               off->ExpectedNativePaths.Provider);
}

TEST(MarkerParse, RefusesEverythingButTheCanonicalForm) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string paths_macos =
      R"({"coordinator":"Contents/Resources/updater/ravelon","helper":"Contents/Resources/updater/install-helper",)"
      R"("provider":"Contents/Helpers/DocumentProvider.app/Contents/MacOS/brenvik"})";
  // The cases are stopped at different stages of Parse. "provider key missing" leaves an empty raw
  // value and fails in markerFromDocument; "on without paths" gets through that and fails in
  // validEnabledPaths; "leading space" can at best decode to a valid marker and then fails the
  // byte comparison. The last case pads the marker to exactly 4097 bytes, one above
  // MarkerMaxBytes, so the size check refuses it before decoding.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"trailing line feed", kMacOSMarker + "\n"},
      {"leading space", " " + kMacOSMarker},
      {"space after a colon", replaced(kMacOSMarker, R"("appVersion":"2.4.1")", R"("appVersion": "2.4.1")")},
      {"keys reordered",
       replaced(kMacOSMarker, R"("appVersion":"2.4.1","autoUpdate":"on")", R"("autoUpdate":"on","appVersion":"2.4.1")")},
      {"native path keys reordered",
       replaced(kLinuxMarker, R"("helper":"resources/updater/install-helper","provider":null)",
                R"("provider":null,"helper":"resources/updater/install-helper")")},
      {"escaped slash in a path", replaced(kLinuxMarker, "resources/updater/ravelon", R"(resources\/updater\/ravelon)")},
      {"letter written as an escape", replaced(kMacOSMarker, R"("document")", R"("\u0064ocument")")},
      {"provider key missing", replaced(kLinuxMarker, R"(,"provider":null)", "")},
      {"provider null on macOS",
       replaced(kMacOSMarker, R"("Contents/Helpers/DocumentProvider.app/Contents/MacOS/brenvik")", "null")},
      {"provider on linux",
       replaced(kLinuxMarker, R"("provider":null)", R"("provider":"resources/updater/provider")")},
      {"provider bundle name starting with a dot",
       replaced(kMacOSMarker, "DocumentProvider.app", ".DocumentProvider.app")},
      {"provider bundle without .app", replaced(kMacOSMarker, "DocumentProvider.app", "DocumentProvider")},
      {"mixed layouts", replaced(kLinuxMarker, "resources/updater/install-helper",
                                 "Contents/Resources/updater/install-helper")},
      {"a path with ..", replaced(kLinuxMarker, "resources/updater/ravelon", "resources/../updater/ravelon")},
      {"a path as a number", replaced(kLinuxMarker, R"("provider":null)", R"("provider":1)")},
      {"native paths null", replaced(kOffMarker, R"({"coordinator":null,"helper":null,"provider":null})", "null")},
      {"off with a path", replaced(kOffMarker, R"("coordinator":null)", R"("coordinator":"resources/updater/ravelon")")},
      {"on without paths", replaced(kOffMarker, R"("autoUpdate":"off")", R"("autoUpdate":"on")")},
      {"autoUpdate unknown", replaced(kOffMarker, R"("autoUpdate":"off")", R"("autoUpdate":"Off")")},
      {"channel unknown", replaced(kMacOSMarker, R"("channel":"stable")", R"("channel":"alpha")")},
      {"edition unknown", replaced(kMacOSMarker, R"("edition":"public")", R"("edition":"private")")},
      {"leading zero in a version", replaced(kMacOSMarker, R"("2.4.1")", R"("2.04.1")")},
      {"version with two parts", replaced(kMacOSMarker, R"("2.4.1")", R"("2.4")")},
      {"version at 2^53", replaced(kMacOSMarker, R"("2.4.1")", R"("9007199254740992.0.0")")},
      {"product with a capital", replaced(kMacOSMarker, R"("document")", R"("Document")")},
      {"schema version 2", replaced(kMacOSMarker, R"("schemaVersion":1)", R"("schemaVersion":2)")},
      {"schema version as a fraction", replaced(kMacOSMarker, R"("schemaVersion":1)", R"("schemaVersion":1.0)")},
      {"schema version as a string", replaced(kMacOSMarker, R"("schemaVersion":1)", R"("schemaVersion":"1")")},
      {"protocol version 0",
       replaced(kMacOSMarker, R"("operationProtocolVersion":1)", R"("operationProtocolVersion":0)")},
      {"schema version null", replaced(kMacOSMarker, R"("schemaVersion":1)", R"("schemaVersion":null)")},
      {"channel missing", replaced(kMacOSMarker, R"("channel":"stable",)", "")},
      {"unknown key", replaced(kMacOSMarker, R"("product":"document",)", R"("product":"document","x":1,)")},
      {"unknown native path key", replaced(kLinuxMarker, R"("provider":null)", R"("provider":null,"other":null)")},
      {"duplicate key", replaced(kMacOSMarker, R"("channel":"stable",)", R"("channel":"stable","channel":"stable",)")},
      {"two documents", kMacOSMarker + kMacOSMarker},
      {"an array", "[" + kMacOSMarker + "]"},
      {"ill-formed UTF-8", replaced(kMacOSMarker, "document", "doc\xC3\x28ment")},
      {"over 4096 bytes", kMacOSMarker + std::string(4097 - kMacOSMarker.size(), ' ')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Marker> marker = Parse(c.bytes);
    // The assertion guards the call to error() below, which is meant for a failed result. It also
    // ends the test at the first accepted case, and the trace names that case.
    ASSERT_FALSE(marker.ok());
    EXPECT_TRUE(base::Is(marker.error(), ErrInvalidMarker()));
  }
}

TEST(MarkerParse, CanonicalBytesAreBoundedAndEscaped) {
  base::Result<Marker> marker = Parse(kOffMarker);
  ASSERT_TRUE(marker.ok());
  Marker big = *marker;
  // The product alone fills the 4096 bytes, so the keys, quotes and other values push the encoding
  // over the limit. The marker is built directly because Parse would never return one like this.
  big.Product = std::string(MarkerMaxBytes, 'a');
  base::Result<std::string> too_big = canonicalBytes(big);
  ASSERT_FALSE(too_big.ok());
  EXPECT_TRUE(base::Is(too_big.error(), ErrInvalidMarker()));

  // The encoder's escapes apply (an invalid marker still encodes; Parse refuses it separately).
  Marker odd = *marker;
  // None of the known channels has this value, but canonicalBytes does not call validMarker, so
  // the text reaches the encoder.
  odd.Channel = "<&>\n";
  base::Result<std::string> bytes = canonicalBytes(odd);
  ASSERT_TRUE(bytes.ok());
  EXPECT_NE(bytes->find(R"("channel":"\u003c\u0026\u003e\n")"), std::string::npos) << *bytes;
}

TEST(MarkerPaths, PackageRelativePaths) {
  struct Case {
    std::string path;
    bool valid;
  };
  // The pair of 512 and 513 characters brackets the length limit; a single segment has no shorter
  // limit of its own. The accented letter is valid UTF-8, so that path is refused by the segment
  // pattern and not by the encoding check.
  const std::vector<Case> cases = {
      {"resources/updater/ravelon", true},
      {"a", true},
      {"A.b_c-d/9", true},
      {std::string(512, 'a'), true},
      {std::string(513, 'a'), false},
      {"", false},
      {"/resources/ravelon", false},
      {"resources//ravelon", false},
      {"resources/./ravelon", false},
      {"resources/../ravelon", false},
      {"resources/", false},
      {".", false},
      {".hidden/ravelon", false},
      {"resources\\ravelon", false},
      {"res ources/ravelon", false},
      {"r\xC3\xA9sources/ravelon", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(validPackageRelativePath(c.path), c.valid);
  }
}

TEST(MarkerLayout, DerivedFromTheExpectation) {
  struct Case {
    const char* name;
    // Filled by position: platform, product, edition, version, then the macOS provider bundle
    // name.
    InstalledExpectation expectation;
    std::optional<std::string> marker_path;  // none: no layout
    std::optional<std::string> provider;
  };
  // These sit on both sides of the stem limit in macOSProviderPathPattern: one leading character
  // plus 127 more makes 128, and the ".app" suffix is not counted.
  const std::string name128 = std::string(128, 'p') + ".app";
  const std::string name129 = std::string(129, 'p') + ".app";
  // Product, edition and version are the same in each row; only the platform and the provider
  // bundle name vary. A bundle name is required on macOS and refused on Linux, and a platform name
  // must match exactly, so "darwin" has no layout.
  const std::vector<Case> cases = {
      {"macos", {"macos", "document", "public", "2.4.1", "DocumentProvider.app"},
       "Contents/Resources/updater/update-capability.json",
       "Contents/Helpers/DocumentProvider.app/Contents/MacOS/brenvik"},
      {"macos, 128-character bundle stem", {"macos", "document", "public", "2.4.1", name128},
       "Contents/Resources/updater/update-capability.json", "Contents/Helpers/" + name128 + "/Contents/MacOS/brenvik"},
      {"macos, 129-character bundle stem", {"macos", "document", "public", "2.4.1", name129}, std::nullopt, {}},
      {"macos, provider without .app", {"macos", "document", "public", "2.4.1", "DocumentProvider"}, std::nullopt, {}},
      {"macos, provider with a slash", {"macos", "document", "public", "2.4.1", "Helpers/DocumentProvider.app"},
       std::nullopt, {}},
      {"macos, provider ..", {"macos", "document", "public", "2.4.1", ".."}, std::nullopt, {}},
      {"macos, no provider", {"macos", "document", "public", "2.4.1", ""}, std::nullopt, {}},
      {"linux", {"linux", "document", "public", "2.4.1", ""}, "resources/updater/update-capability.json", {}},
      {"linux with a provider", {"linux", "document", "public", "2.4.1", "DocumentProvider.app"}, std::nullopt, {}},
      {"windows", {"windows", "document", "public", "2.4.1", ""}, "resources/updater/update-capability.json", {}},
      {"unknown platform", {"darwin", "document", "public", "2.4.1", ""}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<installedLayout> layout = installedLayoutFor(c.expectation);
    // Once both sides agree on whether a layout exists, passing the check for a missing one below
    // also means that marker_path can be dereferenced.
    ASSERT_EQ(layout.has_value(), c.marker_path.has_value());
    if (!layout) continue;
    EXPECT_EQ(layout->markerPath, *c.marker_path);
    // Two empty optionals compare equal, so the Linux and Windows rows check here that no provider
    // path was produced.
    EXPECT_EQ(layout->paths.Provider, c.provider);
    // Ties the derived layout to the parser's rules: if the two drifted apart, an enabled marker
    // naming exactly these paths would be refused by Parse.
    EXPECT_TRUE(validEnabledPaths(layout->paths));
  }
}

}  // namespace
}  // namespace updatecapability
