/*
 * Exercises the decoding, validation and encoding of the operation and health documents with
 * tables of cases. Valid fixtures are built in memory, one rule is broken at a time, and the
 * record goes to a predicate and, in most tables, also through the encoder and back into the
 * parser. Parser outcomes are reduced to a code string in which "" stands for success, so one
 * table column covers acceptance and refusal alike. Other tests edit the JSON text itself to reach
 * forms that a record in memory does not hold. The constants are shared and never changed, and
 * records are rebuilt or copied for each case, so cases do not depend on their order.
 */
#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace protocol {
namespace {

// A lower-case UUID. Its 36 characters also make it a wrong-shaped value where 64 hex digits are
// expected, and the health test puts it in the nonce field for that purpose.
const std::string kOperationID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kDigest(64, 'a');
// 64 characters that use both ends of the hex digit range, 0 and f. Dropping the first one leaves
// 63, which is how the short nonce case is made.
const std::string kNonce = std::string(32, '0') + std::string(32, 'f');

// Repeats whatever character it is given without checking it. 'a' to 'f' give a well-formed
// digest, while 'A', 'G' or 'g' give the right length with a wrong alphabet, so such a case fails
// on the characters alone.
std::string Hex64(char c) { return std::string(64, c); }

// Takes the digest as one character and expands it to 64, so the caller must pass a lower-case hex
// digit to get a valid reference.
CacheReference Ref(std::string_view kind, std::string key, int64_t size, char digest) {
  return CacheReference{std::string(kind), std::move(key), size, Hex64(digest)};
}

// The tag ends up in both cache keys: "2.4.0" gives "manifest-2.4.0.json" and "installer-2.4.0".
// Target and rollback need different tags, because validation refuses a request whose two
// artifacts share a manifest key or an installer key. The sizes, 4096 and 1048576 bytes, lie
// within the limits for their kinds.
Artifact MakeArtifact(std::string version, std::string_view installer_kind, const std::string& tag) {
  return Artifact{std::move(version), std::string(installer_kind),
                  Ref(CacheEntryKindReleaseManifest, "manifest-" + tag + ".json", 4096, 'b'),
                  Ref(CacheEntryKindArtifact, "installer-" + tag, 1 << 20, 'c')};
}

// A valid request for the platform.
OperationRequestPayload MakeRequest(std::string_view platform) {
  // This record has to satisfy all the request rules at once. The mutation tables start from it,
  // and a flaw here would make their invalid cases pass for the wrong reason.
  OperationRequestPayload r;
  r.SchemaVersion = 1;
  r.OperationID = kOperationID;
  r.CreatedAt = 1700000000000;
  r.Product = {"zantor-document", std::string(EditionPublic)};
  // Both artifacts get the kind that validation demands for the platform. An unknown platform
  // would yield "" here and so an invalid request.
  std::string_view kind = expectedInstallerKind(platform);
  // macOS is accepted with the universal architecture and the other platforms with x64; the cases
  // "macos on x64" and "debian universal" expect the swapped pairs to be refused.
  r.TargetSystem = {std::string(platform),
                    std::string(platform == PlatformMacOS ? ArchitectureUniversal : ArchitectureX64)};
  // The target must be strictly newer than the rollback. 2.4.0 against 2.3.9 is decided at the
  // minor number, 4 over 3, so the patch numbers are not compared.
  r.Target = MakeArtifact("2.4.0", kind, "2.4.0");
  r.Rollback = MakeArtifact("2.3.9", kind, "2.3.9");
  r.Installation.ExecutableName = "Zantor Document";
  // Each platform fills in its own identifying members and leaves the others empty. The emptiness
  // matters as much as the values: a macOS installation that also carries a package name, upgrade
  // code or scope is refused.
  if (platform == PlatformMacOS) {
    r.Installation.Kind = std::string(InstallationKindMacOS);
    r.Installation.BundleIdentifier = "com.zantor.document";
  } else if (platform == PlatformWindows) {
    r.Installation.Kind = std::string(InstallationKindWindows);
    r.Installation.UpgradeCode = "6f1c3c8e-8d3c-4d1f-9a55-2b4e7b1e0c11";
    r.Installation.Scope = std::string(WindowsInstallationScopePerMachine);
  } else {
    // Platforms other than macOS and Windows land here, among them Debian, RPM and Astra, and
    // share one installation kind identified by a package name.
    r.Installation.Kind = std::string(InstallationKindLinux);
    r.Installation.PackageName = "zantor-document";
  }
  // The principal and the helper digest depend on the platform together. Windows needs a SID, no
  // uid and a helper digest; the others need a uid, an empty SID and no helper digest. For the
  // latter the optional must stay unset, since even an empty string counts as present and is
  // refused.
  if (platform == PlatformWindows) {
    r.SourceApplication.Principal = {std::string(PrincipalKindWindows), std::nullopt, "S-1-5-21-100-200-300-1001"};
    r.WindowsHelperSHA256 = Hex64('d');
  } else {
    // The uid has to be present and non-zero, as 0 is refused for a POSIX principal.
    r.SourceApplication.Principal = {std::string(PrincipalKindPosix), 501u, ""};
  }
  r.SourceApplication.MainProcess = {4242, "darwin:1700000000:123456"};
  // The three process ids 4242, 4243 and 4244 must differ, because a related process may repeat
  // neither the main process id nor that of another related process. The list may be empty but
  // must be present.
  r.SourceApplication.RelatedProcesses = std::vector<ProcessSnapshot>{{4243, "darwin:1700000001:000001"},
                                                                      {4244, "darwin:1700000002:000002"}};
  r.CoordinatorSHA256 = Hex64('e');
  r.HealthNonce = kNonce;
  // Milliseconds, inside the accepted range of 1000 to 86400000 with both ends included.
  r.HealthCheckTimeout = 60000;
  return r;
}

std::string Code(const base::Error& err) { return ValidationErrorCodeOf(err); }

// Turns a result of any document type into its error code, or "" on success. Tables can then hold
// the expected outcome as a plain string and compare it in one step.
template <typename T>
std::string CodeOf(const base::Result<T>& r) {
  return r.ok() ? "" : Code(r.error());
}

TEST(RequestTest, ValidOnEveryPlatformAndRoundTrips) {
  for (std::string_view platform : Platforms) {
    SCOPED_TRACE(platform);
    OperationRequestPayload want = MakeRequest(platform);
    // Encoding and parsing together must lose nothing: the comparison below covers the whole
    // record, including optional members that are unset on some platforms.
    auto got = ParseOperationRequestPayload(EncodeOperationRequestPayload(want));
    ASSERT_TRUE(got.ok()) << CodeOf(got);
    EXPECT_EQ(*got, want);
    EXPECT_TRUE(IsValidOperationRequestDocument(OperationRequestDocument{want, kDigest}));
    // Swapping the first digit for 'A' keeps the length at 64, so the refusal can come only from
    // the upper-case letter. The payload is the same valid one as in the line above.
    EXPECT_FALSE(IsValidOperationRequestDocument(OperationRequestDocument{want, "A" + kDigest.substr(1)}));
  }
}

TEST(RequestTest, Rules) {
  using Mutation = std::function<void(OperationRequestPayload&)>;
  // The platform picks the valid starting request, and the mutation then changes what the case is
  // about. Rules that hold for one platform only, such as the Windows SID rules, must therefore
  // name that platform.
  struct Case {
    std::string name;
    std::string_view platform;
    Mutation mutate;
    bool valid;
  };
  // The explicit reference return type is needed. A deduced type would return a copy of the
  // vector, and edits such as related(r)[0].PID = 0 would be lost without a compile error. The
  // optional must hold a value, which MakeRequest ensures.
  auto related = [](OperationRequestPayload& r) -> std::vector<ProcessSnapshot>& {
    return *r.SourceApplication.RelatedProcesses;
  };
  // The bytes C2 A0 are U+00A0, a no-break space. Display identifiers bar characters below U+0020,
  // U+007F and U+FFFD, so this one is accepted although it is not ASCII.
  const std::string nbsp = "id\xC2\xA0x";
  std::string long_sid = "S-12";  // 184 bytes: "S-12" and 90 times "-1"
  // 4 + 90 * 2 = 184 bytes, the longest SID accepted. Appending one more "1" gives 185 bytes that
  // still match the SID pattern, so that case fails on length alone.
  for (int i = 0; i < 90; ++i) long_sid += "-1";
  // Limits come in pairs, the last accepted value and the first refused one, such as a timeout of
  // 1000 and 999. Some cases need two edits to isolate a rule: 1.10.0 must also lower the rollback
  // to 1.9.9, since the fixture's 2.3.9 would be newer, and "rpm with deb" changes both artifacts
  // so that they agree with each other and differ only from the platform. The lists of 128 and 129
  // processes use ids from 10 upwards, clear of the main id 4242.
  const Case cases[] = {
      {"schema version 2", PlatformMacOS, [](auto& r) { r.SchemaVersion = 2; }, false},
      {"upper-case operation id", PlatformMacOS, [](auto& r) { r.OperationID = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }, false},
      {"negative createdAt", PlatformMacOS, [](auto& r) { r.CreatedAt = -1; }, false},
      {"createdAt above 2^53-1", PlatformMacOS, [](auto& r) { r.CreatedAt = maxSafeInteger + 1; }, false},
      {"createdAt 0", PlatformMacOS, [](auto& r) { r.CreatedAt = 0; }, true},
      {"product with capitals", PlatformMacOS, [](auto& r) { r.Product.Product = "Zantor"; }, false},
      {"unknown edition", PlatformMacOS, [](auto& r) { r.Product.Edition = "beta"; }, false},
      {"testing edition", PlatformMacOS, [](auto& r) { r.Product.Edition = "testing"; }, true},
      {"macos on x64", PlatformMacOS, [](auto& r) { r.TargetSystem.Arch = "x64"; }, false},
      {"debian universal", PlatformDebian, [](auto& r) { r.TargetSystem.Arch = "universal"; }, false},
      {"unknown platform", PlatformMacOS, [](auto& r) { r.TargetSystem.Platform = "linux"; }, false},
      {"leading zero version", PlatformMacOS, [](auto& r) { r.Target.Version = "02.4.0"; }, false},
      {"two-part version", PlatformMacOS, [](auto& r) { r.Target.Version = "2.4"; }, false},
      {"four-part version", PlatformMacOS, [](auto& r) { r.Target.Version = "2.4.0.1"; }, false},
      {"version number 2^53", PlatformMacOS, [](auto& r) { r.Target.Version = "9007199254740992.0.0"; }, false},
      {"version number 2^53-1", PlatformMacOS, [](auto& r) { r.Target.Version = "9007199254740991.0.0"; }, true},
      {"same version as rollback", PlatformMacOS, [](auto& r) { r.Target.Version = "2.3.9"; }, false},
      {"downgrade", PlatformMacOS, [](auto& r) { r.Target.Version = "2.3.8"; }, false},
      {"1.10.0 over 1.9.9", PlatformMacOS, [](auto& r) { r.Target.Version = "1.10.0", r.Rollback.Version = "1.9.9"; }, true},
      {"unknown installer kind", PlatformMacOS, [](auto& r) { r.Target.InstallerKind = "zip"; }, false},
      {"installer kind of another platform", PlatformMacOS, [](auto& r) { r.Rollback.InstallerKind = "msi"; }, false},
      {"rpm with deb", PlatformRPM, [](auto& r) { r.Target.InstallerKind = "deb", r.Rollback.InstallerKind = "deb"; }, false},
      {"manifest of kind artifact", PlatformMacOS, [](auto& r) { r.Target.ReleaseManifest.Kind = "artifact"; }, false},
      {"installer of kind releaseManifest", PlatformMacOS, [](auto& r) { r.Rollback.Installer.Kind = "releaseManifest"; }, false},
      {"cache key starting with a dot", PlatformMacOS, [](auto& r) { r.Target.Installer.CacheKey = ".hidden"; }, false},
      {"cache key of 129 characters", PlatformMacOS, [](auto& r) { r.Target.Installer.CacheKey = std::string(129, 'k'); }, false},
      {"cache key with a slash", PlatformMacOS, [](auto& r) { r.Target.Installer.CacheKey = "a/b"; }, false},
      {"zero size", PlatformMacOS, [](auto& r) { r.Target.Installer.Size = 0; }, false},
      {"manifest at its limit", PlatformMacOS, [](auto& r) { r.Target.ReleaseManifest.Size = releaseManifestMaxBytes; }, true},
      {"manifest over its limit", PlatformMacOS, [](auto& r) { r.Target.ReleaseManifest.Size = releaseManifestMaxBytes + 1; }, false},
      {"installer at its limit", PlatformMacOS, [](auto& r) { r.Rollback.Installer.Size = artifactMaxBytes; }, true},
      {"installer over its limit", PlatformMacOS, [](auto& r) { r.Rollback.Installer.Size = artifactMaxBytes + 1; }, false},
      {"upper-case digest", PlatformMacOS, [](auto& r) { r.Target.Installer.SHA256 = Hex64('A'); }, false},
      {"shared manifest key", PlatformMacOS, [](auto& r) { r.Rollback.ReleaseManifest.CacheKey = r.Target.ReleaseManifest.CacheKey; }, false},
      {"shared installer key", PlatformMacOS, [](auto& r) { r.Rollback.Installer.CacheKey = r.Target.Installer.CacheKey; }, false},
      {"manifest and installer share a key", PlatformMacOS, [](auto& r) { r.Target.Installer.CacheKey = r.Target.ReleaseManifest.CacheKey; }, true},
      {"macos installation of kind linux", PlatformMacOS, [](auto& r) { r.Installation.Kind = "linux"; }, false},
      {"macos without bundle identifier", PlatformMacOS, [](auto& r) { r.Installation.BundleIdentifier = ""; }, false},
      {"bundle identifier with underscore", PlatformMacOS, [](auto& r) { r.Installation.BundleIdentifier = "com.a_b"; }, false},
      {"macos with package name", PlatformMacOS, [](auto& r) { r.Installation.PackageName = "x"; }, false},
      {"macos with upgrade code", PlatformMacOS, [](auto& r) { r.Installation.UpgradeCode = kOperationID; }, false},
      {"macos with scope", PlatformMacOS, [](auto& r) { r.Installation.Scope = "perMachine"; }, false},
      {"empty executable name", PlatformMacOS, [](auto& r) { r.Installation.ExecutableName = ""; }, false},
      {"executable name with a tab", PlatformMacOS, [](auto& r) { r.Installation.ExecutableName = "a\tb"; }, false},
      {"executable name of 257 bytes", PlatformMacOS, [](auto& r) { r.Installation.ExecutableName = std::string(257, 'x'); }, false},
      {"executable name of 256 bytes", PlatformMacOS, [](auto& r) { r.Installation.ExecutableName = std::string(256, 'x'); }, true},
      {"windows without scope", PlatformWindows, [](auto& r) { r.Installation.Scope = ""; }, false},
      {"windows upgrade code not a uuid", PlatformWindows, [](auto& r) { r.Installation.UpgradeCode = "{6F1C}"; }, false},
      {"windows with bundle identifier", PlatformWindows, [](auto& r) { r.Installation.BundleIdentifier = "com.a"; }, false},
      {"linux package with capitals", PlatformDebian, [](auto& r) { r.Installation.PackageName = "Zantor"; }, false},
      {"linux package with plus", PlatformAstra, [](auto& r) { r.Installation.PackageName = "zantor+doc"; }, true},
      {"linux with scope", PlatformRPM, [](auto& r) { r.Installation.Scope = "perMachine"; }, false},
      {"posix principal without uid", PlatformMacOS, [](auto& r) { r.SourceApplication.Principal.UID.reset(); }, false},
      {"posix principal with uid 0", PlatformDebian, [](auto& r) { r.SourceApplication.Principal.UID = 0u; }, false},
      {"posix principal with sid", PlatformMacOS, [](auto& r) { r.SourceApplication.Principal.SID = "S-1-5"; }, false},
      {"windows principal kind on macos", PlatformMacOS, [](auto& r) { r.SourceApplication.Principal.Kind = "windows"; }, false},
      {"windows principal with uid", PlatformWindows, [](auto& r) { r.SourceApplication.Principal.UID = 5u; }, false},
      {"windows sid with one number", PlatformWindows, [](auto& r) { r.SourceApplication.Principal.SID = "S-1"; }, false},
      {"windows sid of two numbers", PlatformWindows, [](auto& r) { r.SourceApplication.Principal.SID = "S-1-5"; }, true},
      {"windows sid of 184 bytes", PlatformWindows, [&](auto& r) { r.SourceApplication.Principal.SID = long_sid; }, true},
      {"windows sid over 184 bytes", PlatformWindows, [&](auto& r) { r.SourceApplication.Principal.SID = long_sid + "1"; }, false},
      {"windows posix principal", PlatformWindows, [](auto& r) { r.SourceApplication.Principal = {"posix", 501u, ""}; }, false},
      {"main pid 0", PlatformMacOS, [](auto& r) { r.SourceApplication.MainProcess.PID = 0; }, false},
      {"main pid above the maximum", PlatformMacOS, [](auto& r) { r.SourceApplication.MainProcess.PID = maxProcessID + 1; }, false},
      {"main pid at the maximum", PlatformMacOS, [](auto& r) { r.SourceApplication.MainProcess.PID = maxProcessID; }, true},
      {"start identity with a tab", PlatformMacOS, [](auto& r) { r.SourceApplication.MainProcess.StartIdentity = "a\tb"; }, false},
      {"start identity with DEL", PlatformMacOS, [](auto& r) { r.SourceApplication.MainProcess.StartIdentity = "a\x7f"; }, false},
      {"start identity with U+FFFD", PlatformMacOS, [](auto& r) { r.SourceApplication.MainProcess.StartIdentity = "a\xEF\xBF\xBD"; }, false},
      {"start identity with U+00A0", PlatformMacOS, [&](auto& r) { r.SourceApplication.MainProcess.StartIdentity = nbsp; }, true},
      {"empty start identity", PlatformMacOS, [&](auto& r) { related(r)[0].StartIdentity = ""; }, false},
      {"start identity of 257 bytes", PlatformMacOS, [&](auto& r) { related(r)[1].StartIdentity = std::string(257, 's'); }, false},
      {"no related processes", PlatformMacOS, [](auto& r) { r.SourceApplication.RelatedProcesses.reset(); }, false},
      {"empty related processes", PlatformMacOS, [&](auto& r) { related(r).clear(); }, true},
      {"related process with the main pid", PlatformMacOS, [&](auto& r) { related(r)[1].PID = 4242; }, false},
      {"two related processes with one pid", PlatformMacOS, [&](auto& r) { related(r)[1].PID = related(r)[0].PID; }, false},
      {"related process pid 0", PlatformMacOS, [&](auto& r) { related(r)[0].PID = 0; }, false},
      {"128 related processes", PlatformMacOS, [&](auto& r) { related(r).resize(128); for (int i = 0; i < 128; ++i) related(r)[i] = {10 + i, "s"}; }, true},
      {"129 related processes", PlatformMacOS, [&](auto& r) { related(r).resize(129); for (int i = 0; i < 129; ++i) related(r)[i] = {10 + i, "s"}; }, false},
      {"bad coordinator digest", PlatformMacOS, [](auto& r) { r.CoordinatorSHA256 = Hex64('g'); }, false},
      {"helper digest on macos", PlatformMacOS, [](auto& r) { r.WindowsHelperSHA256 = Hex64('d'); }, false},
      {"empty helper digest on linux", PlatformDebian, [](auto& r) { r.WindowsHelperSHA256 = ""; }, false},
      {"windows without helper digest", PlatformWindows, [](auto& r) { r.WindowsHelperSHA256.reset(); }, false},
      {"windows with a short helper digest", PlatformWindows, [](auto& r) { r.WindowsHelperSHA256 = "abc"; }, false},
      {"short health nonce", PlatformMacOS, [](auto& r) { r.HealthNonce = kNonce.substr(1); }, false},
      {"timeout 999", PlatformMacOS, [](auto& r) { r.HealthCheckTimeout = 999; }, false},
      {"timeout 1000", PlatformMacOS, [](auto& r) { r.HealthCheckTimeout = 1000; }, true},
      {"timeout 24 h", PlatformMacOS, [](auto& r) { r.HealthCheckTimeout = 86400000; }, true},
      {"timeout over 24 h", PlatformMacOS, [](auto& r) { r.HealthCheckTimeout = 86400001; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh request for each case, so that one mutation cannot hide or cause the outcome of the
    // next.
    OperationRequestPayload r = MakeRequest(c.platform);
    c.mutate(r);
    // The rule is checked twice, on the record and then through its JSON. The second check relies
    // on the encoder writing invalid records as they are instead of refusing them.
    EXPECT_EQ(validRequestPayload(r), c.valid);
    auto parsed = ParseOperationRequestPayload(EncodeOperationRequestPayload(r));
    // The invalid cases still encode to well-formed UTF-8 and correct JSON, so they must get
    // through the earlier stages and fail in the last one. Even U+FFFD, as the bytes EF BF BD, is
    // well-formed and ends as INVALID_DOCUMENT.
    EXPECT_EQ(CodeOf(parsed), c.valid ? "" : "INVALID_DOCUMENT");
  }
}

TEST(RequestTest, MemberForms) {
  const std::string base = EncodeOperationRequestPayload(MakeRequest(PlatformMacOS));
  // Works on a new copy of the base text and replaces the first match only. The text looked for
  // must occur: EXPECT_NE records a miss but does not stop, and replace then throws
  // std::out_of_range for npos.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = base;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // MakeRequest is deterministic, so this is the same array text that stands inside the base
  // document and can be used to find it there. The temporary request lives until the end of the
  // full expression, which keeps the dereferenced list valid during encoding.
  const std::string related_json = strictjson::Encode(*MakeRequest(PlatformMacOS).SourceApplication.RelatedProcesses);
  struct Case {
    std::string name;
    std::string input;
    std::string code;
  };
  const Case cases[] = {
      {"helper digest null reads as absent", replaced(R"("healthNonce")", R"("windowsHelperSha256":null,"healthNonce")"), ""},
      {"related processes null", replaced(related_json, "null"), "INVALID_DOCUMENT"},
      {"related processes missing", replaced(R"(,"relatedProcesses":)" + related_json, ""), "INVALID_DOCUMENT"},
      {"uid given as 0", replaced(R"("uid":501)", R"("uid":0)"), "INVALID_DOCUMENT"},
      {"uid given as null", replaced(R"("uid":501)", R"("uid":null)"), "INVALID_DOCUMENT"},
      {"negative uid", replaced(R"("uid":501)", R"("uid":-1)"), "INVALID_DOCUMENT"},
      {"uid above 32 bits", replaced(R"("uid":501)", R"("uid":4294967296)"), "INVALID_DOCUMENT"},
      {"extra member", replaced(R"("healthNonce")", R"("extra":1,"healthNonce")"), "INVALID_DOCUMENT"},
      {"extra nested member", replaced(R"("arch":"universal")", R"("arch":"universal","os":"13")"), "INVALID_DOCUMENT"},
      {"timeout as fraction", replaced(R"("healthCheckTimeoutMs":60000)", R"("healthCheckTimeoutMs":60000.0)"), "INVALID_DOCUMENT"},
      {"timeout as exponent", replaced(R"("healthCheckTimeoutMs":60000)", R"("healthCheckTimeoutMs":6e4)"), "INVALID_DOCUMENT"},
      {"escaped member name", replaced(R"("createdAt")", R"("cre\u0061tedAt")"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodeOf(ParseOperationRequestPayload(c.input)), c.code);
  }
  // Reordered members (as the application may write them) read the same.
  std::string reordered = replaced(R"({"schemaVersion":1,)", "{");
  // size() - 1 is the position of the closing brace, so the member removed from the front returns
  // as the last one inside the object.
  reordered.insert(reordered.size() - 1, R"(,"schemaVersion":1)");
  auto got = ParseOperationRequestPayload(reordered);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, MakeRequest(PlatformMacOS));
}

// A valid state with a target process but no rollback process and no failure, both of which a
// state may lack. The text tests depend on two of its values: the sequence 7 is repeated as a
// duplicate key, and the install attempts 1 is searched for and replaced.
OperationStateDocument MakeState() {
  OperationStateDocument s;
  s.SchemaVersion = 1;
  s.OperationID = kOperationID;
  s.RequestDigest = kDigest;
  s.Sequence = 7;
  s.Phase = std::string(PhaseHealthCheck);
  s.InstallAttempts = 1;
  s.TargetProcess = ProcessSnapshot{900, "darwin:1700000000:000001"};
  s.UpdatedAt = 1700000001234;
  return s;
}

TEST(BoundedDecodingTest, CodesAndTheirOrder) {
  const std::string state = EncodeOperationStateDocument(MakeState());
  // Pads with spaces, which JSON allows after the value, so the size changes and the content does
  // not. The total must not be below the state's own size, or the unsigned subtraction wraps round
  // to a huge count.
  auto padded = [&](size_t total) { return state + std::string(total - state.size(), ' '); };
  struct Case {
    std::string name;
    std::string input;
    std::string code;
  };
  const Case cases[] = {
      {"empty", "", "DOCUMENT_TOO_LARGE"},
      {"exactly the limit", padded(StateMaxBytes), ""},
      {"one byte over the limit", padded(StateMaxBytes + 1), "DOCUMENT_TOO_LARGE"},
      {"over the limit and ill-formed", std::string(StateMaxBytes + 1, '\xff'), "DOCUMENT_TOO_LARGE"},
      {"ill-formed UTF-8 in a string", state.substr(0, state.size() - 1) + ",\"x\":\"\xC3\x28\"}", "INVALID_UTF8"},
      {"ill-formed UTF-8 before a syntax error", "\xff{", "INVALID_UTF8"},
      {"surrogate encoded in UTF-8", "\"\xED\xA0\x80\"", "INVALID_UTF8"},
      {"syntax error", "{\"schemaVersion\":}", "INVALID_JSON"},
      {"two documents", state + state, "INVALID_JSON"},
      {"byte-order mark", "\xEF\xBB\xBF" + state, "INVALID_JSON"},
      {"duplicate key before a syntax error", "{\"a\":1,\"a\":1", "INVALID_JSON"},
      {"trailing white space", state + "\n\t ", ""},
      {"duplicate key", state.substr(0, state.size() - 1) + ",\"sequence\":7}", "INVALID_DOCUMENT"},
      {"escaped duplicate key", state.substr(0, state.size() - 1) + ",\"s\\u0065quence\":7}", "INVALID_DOCUMENT"},
      {"unknown key", state.substr(0, state.size() - 1) + ",\"note\":\"x\"}", "INVALID_DOCUMENT"},
      {"nesting beyond 64", state.substr(0, state.size() - 1) + ",\"x\":" + std::string(70, '[') + std::string(70, ']') + "}", "INVALID_DOCUMENT"},
      {"array document", "[]", "INVALID_DOCUMENT"},
      {"null document", "null", "INVALID_DOCUMENT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseOperationStateDocument(c.input);
    EXPECT_EQ(CodeOf(r), c.code);
    if (!r.ok()) {
      // The code alone is not enough: callers must also be able to recover the concrete
      // ValidationError from the general error.
      EXPECT_NE(base::As<ValidationError>(r.error()), nullptr);
    }
  }
  // Each parser applies its own limit.
  struct Limit {
    std::string name;
    // The parsers return different result types, so each is wrapped to return just its code and
    // all five fit in one table.
    std::function<std::string(std::string_view)> parse;
    int64_t limit;
  };
  const Limit limits[] = {
      {"request", [](std::string_view s) { return CodeOf(ParseOperationRequestPayload(s)); }, RequestMaxBytes},
      {"state", [](std::string_view s) { return CodeOf(ParseOperationStateDocument(s)); }, StateMaxBytes},
      {"result", [](std::string_view s) { return CodeOf(ParseOperationResultDocument(s)); }, ResultMaxBytes},
      {"acknowledgement", [](std::string_view s) { return CodeOf(ParseHealthAcknowledgement(s)); }, HealthAcknowledgementMaxBytes},
      {"progress", [](std::string_view s) { return CodeOf(ParseHealthProgress(s)); }, HealthProgressMaxBytes},
  };
  for (const auto& l : limits) {
    SCOPED_TRACE(l.name);
    EXPECT_EQ(l.parse(""), "DOCUMENT_TOO_LARGE");
    // 2 + (limit - 1) is one byte over the limit. The next line uses limit - 2 spaces and so hits
    // the limit exactly; that input passes the size check and fails only because "{}" lacks the
    // required members.
    EXPECT_EQ(l.parse("{}" + std::string(static_cast<size_t>(l.limit) - 1, ' ')), "DOCUMENT_TOO_LARGE");
    EXPECT_EQ(l.parse("{}" + std::string(static_cast<size_t>(l.limit) - 2, ' ')), "INVALID_DOCUMENT");
    EXPECT_EQ(l.parse("{"), "INVALID_JSON");
  }
}

TEST(StateTest, Rules) {
  using Mutation = std::function<void(OperationStateDocument&)>;
  struct Case {
    std::string name;
    Mutation mutate;
    bool valid;
  };
  // Rollback attempts may not exceed install attempts: 1 and 1 is accepted, 0 and 1 is refused.
  // Install attempts themselves stop at 1. A terminal phase is as valid in a state as a running
  // one, and processes may be absent, but a process that is present must be valid.
  const Case cases[] = {
      {"as built", [](auto&) {}, true},
      {"schema version 0", [](auto& s) { s.SchemaVersion = 0; }, false},
      {"bad operation id", [](auto& s) { s.OperationID = "x"; }, false},
      {"bad digest", [](auto& s) { s.RequestDigest = kDigest.substr(2); }, false},
      {"negative sequence", [](auto& s) { s.Sequence = -1; }, false},
      {"sequence above 2^53-1", [](auto& s) { s.Sequence = maxSafeInteger + 1; }, false},
      {"negative updatedAt", [](auto& s) { s.UpdatedAt = -1; }, false},
      {"lower-case phase", [](auto& s) { s.Phase = "install"; }, false},
      {"terminal phase", [](auto& s) { s.Phase = std::string(PhaseRolledBack); }, true},
      {"install attempts 2", [](auto& s) { s.InstallAttempts = 2; }, false},
      {"rollback attempts above install attempts", [](auto& s) { s.InstallAttempts = 0, s.RollbackAttempts = 1; }, false},
      {"both attempts", [](auto& s) { s.RollbackAttempts = 1; }, true},
      {"no processes", [](auto& s) { s.TargetProcess.reset(); }, true},
      {"invalid rollback process", [](auto& s) { s.RollbackProcess = ProcessSnapshot{-4, "x"}; }, false},
      {"valid failure", [](auto& s) { s.Failure = OperationFailure{"HEALTH_CHECK_FAILED", "HEALTH_CHECK", {}}; }, true},
      {"unknown failure code", [](auto& s) { s.Failure = OperationFailure{"TIMEOUT", "HEALTH_CHECK", {}}; }, false},
      {"failure without phase", [](auto& s) { s.Failure = OperationFailure{"INTERNAL_FAILURE", "", {}}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OperationStateDocument s = MakeState();
    c.mutate(s);
    EXPECT_EQ(validState(s), c.valid);
    auto parsed = ParseOperationStateDocument(EncodeOperationStateDocument(s));
    EXPECT_EQ(CodeOf(parsed), c.valid ? "" : "INVALID_DOCUMENT");
    // The value may be read only when parsing succeeded, so the round-trip comparison is limited
    // to valid cases; a wrong outcome has already been reported by the line above.
    if (c.valid && parsed.ok()) {
      EXPECT_EQ(*parsed, s);
    }
  }
  // Counters out of their decoded width are refused by decoding.
  const std::string text = EncodeOperationStateDocument(MakeState());
  for (std::string bad : {"256", "-1", "1.0"}) {
    SCOPED_TRACE(bad);
    std::string s = text;
    // 19 is the length of "installAttempts":1 with its quotes, colon and digit. It must change
    // together with the searched text or with the value set in MakeState.
    s.replace(s.find("\"installAttempts\":1"), 19, "\"installAttempts\":" + bad);
    EXPECT_EQ(CodeOf(ParseOperationStateDocument(s)), "INVALID_DOCUMENT");
  }
}

TEST(FailureTest, WithAndWithoutDiskSpace) {
  // The order is volume, required, available. 99 of 100 is the closest shortfall, as the available
  // amount must be strictly below the required one.
  const DiskSpaceOutcome disk{"staging", 100, 99};
  struct Case {
    std::string name;
    std::optional<OperationFailure> failure;
    bool valid;
  };
  // The disk detail must be present for INSUFFICIENT_DISK_SPACE and absent for other codes. An
  // absent failure is refused here although a state may go without one, so a caller for whom the
  // failure is optional has to test for absence first.
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"plain failure", OperationFailure{"INSTALLER_FAILED", "INSTALL", {}}, true},
      {"terminal phase", OperationFailure{"INTERNAL_FAILURE", "TERMINAL_FAILURE", {}}, true},
      {"disk space with detail", OperationFailure{"INSUFFICIENT_DISK_SPACE", "INSTALL", disk}, true},
      {"disk space without detail", OperationFailure{"INSUFFICIENT_DISK_SPACE", "INSTALL", {}}, false},
      {"detail on another code", OperationFailure{"INSTALLER_FAILED", "INSTALL", disk}, false},
      {"unknown volume", OperationFailure{"INSUFFICIENT_DISK_SPACE", "INSTALL", DiskSpaceOutcome{"tmp", 100, 99}}, false},
      {"nothing required", OperationFailure{"INSUFFICIENT_DISK_SPACE", "INSTALL", DiskSpaceOutcome{"cache", 0, 0}}, false},
      {"enough available", OperationFailure{"INSUFFICIENT_DISK_SPACE", "INSTALL", DiskSpaceOutcome{"cache", 100, 100}}, false},
      {"none available", OperationFailure{"INSUFFICIENT_DISK_SPACE", "INSTALL", DiskSpaceOutcome{"destination", 1, 0}}, true},
      {"negative available", OperationFailure{"INSUFFICIENT_DISK_SPACE", "INSTALL", DiskSpaceOutcome{"cache", 5, -1}}, false},
      {"required above 2^53-1", OperationFailure{"INSUFFICIENT_DISK_SPACE", "INSTALL", DiskSpaceOutcome{"cache", maxSafeInteger + 1, 0}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validFailure(c.failure), c.valid);
    // The outcome predicate is compared only where the detail belongs to the code. In "detail on
    // another code" the outcome itself is valid and only the pairing is wrong, so the two answers
    // would rightly differ.
    if (c.failure && c.failure->Code == FailureCodeInsufficientDiskSpace && c.failure->DiskSpace) {
      EXPECT_EQ(IsValidDiskSpaceOutcome(*c.failure->DiskSpace), c.valid);
    }
  }
  for (std::string_view code : FailureCodes) EXPECT_TRUE(IsFailureCode(code)) << code;
  EXPECT_FALSE(IsFailureCode("insufficient_disk_space"));
  // A set drops duplicates, so a code listed twice would show up as a smaller count. Adding a code
  // or a phase means changing these numbers too.
  EXPECT_EQ(validFailureCodes().size(), 29u);
  EXPECT_EQ(validPhases().size(), 20u);
}

TEST(ResultTest, MembersMatchTheStatus) {
  // kMemberCount must stay last, as it is the bound of the loop over members. The names below are
  // indexed by these values and must keep the same order.
  enum Member { kInstalled, kTarget, kFailure, kPhase, kRestored, kRollback, kRecovery, kMemberCount };
  const char* names[] = {"installedVersion", "targetProcess", "failure", "phase", "restoredVersion", "rollbackProcess",
                         "recoveryArtifact"};
  // Gives the chosen member a value that is valid by itself, so a refusal can come only from the
  // member being present under a status that does not allow it.
  auto set = [](OperationResultDocument& r, int m) {
    switch (m) {
      case kInstalled: r.InstalledVersion = "2.4.0"; break;
      case kTarget: r.TargetProcess = ProcessSnapshot{77, "darwin:1:000001"}; break;
      case kFailure: r.Failure = OperationFailure{"HEALTH_CHECK_FAILED", "HEALTH_CHECK", {}}; break;
      case kPhase: r.AuthorizationPhase = std::string(PhaseInstall); break;
      case kRestored: r.RestoredVersion = "2.3.9"; break;
      case kRollback: r.RollbackProcess = ProcessSnapshot{78, "darwin:2:000002"}; break;
      case kRecovery: r.RecoveryArtifact = MakeArtifact("2.3.9", InstallerKindPkg, "lkg"); break;
    }
  };
  // Lists the members each status requires; those not listed must be absent. The test derives both
  // kinds of invalid document from this table, so a new status needs just one new row.
  const std::vector<std::pair<std::string_view, std::vector<int>>> statuses = {
      {ResultStatusCommitted, {kInstalled, kTarget}},
      {ResultStatusRetryReady, {kFailure}},
      {ResultStatusTerminalFailure, {kFailure}},
      {ResultStatusRolledBack, {kFailure, kRestored, kRollback}},
      {ResultStatusRepairRequired, {kFailure, kRecovery}},
      {ResultStatusAuthorizationCancelled, {kPhase}},
  };
  for (const auto& entry : statuses) {
    // The two halves of the entry get names of their own because the lambda below captures them,
    // and C++17 does not let a lambda capture structured bindings.
    const std::string_view status = entry.first;
    const std::vector<int>& required = entry.second;
    auto make = [&] {
      OperationResultDocument r;
      r.SchemaVersion = 1;
      r.OperationID = kOperationID;
      r.RequestDigest = kDigest;
      r.CompletedAt = 1700000005000;
      r.Status = std::string(status);
      for (int m : required) set(r, m);
      return r;
    };
    SCOPED_TRACE(status);
    const OperationResultDocument good = make();
    auto parsed = ParseOperationResultDocument(EncodeOperationResultDocument(good));
    ASSERT_TRUE(parsed.ok()) << CodeOf(parsed);
    EXPECT_EQ(*parsed, good);
    // Flips the presence of one member at a time. COMMITTED requires two of the seven, which gives
    // two documents lacking a required member and five carrying a foreign one, all to be refused.
    for (int m = 0; m < kMemberCount; ++m) {
      SCOPED_TRACE(names[m]);
      OperationResultDocument r = make();
      bool is_required = std::find(required.begin(), required.end(), m) != required.end();
      if (is_required) {
        // Starts again from an empty record and sets the required members except this one. For
        // ROLLED_BACK without its restored version, that leaves the failure and the rollback
        // process.
        r = OperationResultDocument{};
        r.SchemaVersion = 1, r.OperationID = kOperationID, r.RequestDigest = kDigest, r.Status = std::string(status);
        for (int other : required) {
          if (other != m) set(r, other);
        }
      } else {
        set(r, m);
      }
      EXPECT_FALSE(validResult(r));
      EXPECT_EQ(CodeOf(ParseOperationResultDocument(EncodeOperationResultDocument(r))), "INVALID_DOCUMENT");
    }
  }
  // Invalid values in the members a status carries, and the common members.
  using Mutation = std::function<void(OperationResultDocument&)>;
  // These mutations apply to a COMMITTED result. The one that writes through TargetProcess depends
  // on that member having been set beforehand.
  const std::pair<std::string, Mutation> bad[] = {
      {"unknown status", [](auto& r) { r.Status = "DONE"; }},
      {"bad installed version", [](auto& r) { r.InstalledVersion = "2.4"; }},
      {"invalid target process", [](auto& r) { r.TargetProcess->PID = 0; }},
      {"negative completedAt", [](auto& r) { r.CompletedAt = -1; }},
      {"schema version 2", [](auto& r) { r.SchemaVersion = 2; }},
      {"bad digest", [](auto& r) { r.RequestDigest = "x"; }},
  };
  for (const auto& [name, mutate] : bad) {
    SCOPED_TRACE(name);
    OperationResultDocument r;
    r.SchemaVersion = 1, r.OperationID = kOperationID, r.RequestDigest = kDigest, r.Status = "COMMITTED";
    set(r, kInstalled);
    set(r, kTarget);
    // Confirms that the record is valid before it is mutated, so the refusal afterwards can be put
    // down to the mutation.
    ASSERT_TRUE(validResult(r));
    mutate(r);
    EXPECT_FALSE(validResult(r));
  }
  OperationResultDocument cancelled;
  cancelled.SchemaVersion = 1, cancelled.OperationID = kOperationID, cancelled.RequestDigest = kDigest;
  cancelled.Status = std::string(ResultStatusAuthorizationCancelled);
  // Not every phase may be named by a cancelled authorization: the status table above uses the
  // install phase and is accepted, whereas the launch phase is refused.
  cancelled.AuthorizationPhase = std::string(PhaseLaunch);
  EXPECT_FALSE(validResult(cancelled));
  OperationResultDocument repair;
  repair.SchemaVersion = 1, repair.OperationID = kOperationID, repair.RequestDigest = kDigest;
  repair.Status = std::string(ResultStatusRepairRequired);
  set(repair, kFailure);
  set(repair, kRecovery);
  // The members match the status here, so the refusal shows that validation also looks inside the
  // recovery artifact, down to the size of its installer.
  repair.RecoveryArtifact->Installer.Size = 0;
  EXPECT_FALSE(validResult(repair));
}

TEST(HealthTest, AcknowledgementAndProgressRules) {
  // Filled by position: schema version, operation id, nonce, running version, process. The
  // mutation tables below copy this record and the progress record before changing them.
  HealthAcknowledgement ack{1, kOperationID, kNonce, "2.4.0", {900, "darwin:1700000000:000001"}};
  auto got_ack = ParseHealthAcknowledgement(EncodeHealthAcknowledgement(ack));
  ASSERT_TRUE(got_ack.ok());
  EXPECT_EQ(*got_ack, ack);
  HealthProgress progress{1, "PROGRESS", kOperationID, kDigest, kNonce, "2.4.0", {900, "s"}, 1};
  auto got_progress = ParseHealthProgress(EncodeHealthProgress(progress));
  ASSERT_TRUE(got_progress.ok());
  EXPECT_EQ(*got_progress, progress);

  // The first two string cases swap shapes: a 64-digit digest stands in for the UUID, and a UUID
  // for the nonce. The version case shows that a leading "v" is not tolerated.
  const std::pair<std::string, std::function<void(HealthAcknowledgement&)>> bad_acks[] = {
      {"schema", [](auto& a) { a.SchemaVersion = 0; }},
      {"operation id", [](auto& a) { a.OperationID = kDigest; }},
      {"nonce", [](auto& a) { a.HealthNonce = kOperationID; }},
      {"running version", [](auto& a) { a.RunningVersion = "v2.4.0"; }},
      {"process", [](auto& a) { a.Process.StartIdentity = ""; }},
  };
  for (const auto& [name, mutate] : bad_acks) {
    SCOPED_TRACE(name);
    HealthAcknowledgement a = ack;
    mutate(a);
    EXPECT_FALSE(IsValidHealthAcknowledgement(a));
    EXPECT_EQ(CodeOf(ParseHealthAcknowledgement(EncodeHealthAcknowledgement(a))), "INVALID_DOCUMENT");
  }
  // A progress sequence starts at 1, so 0 is refused, and it ends at 2^53-1. "ACCEPTED" is a
  // response status and not a kind of progress.
  const std::pair<std::string, std::function<void(HealthProgress&)>> bad_progress[] = {
      {"kind", [](auto& p) { p.Kind = "ACCEPTED"; }},
      {"sequence 0", [](auto& p) { p.Sequence = 0; }},
      {"sequence above 2^53-1", [](auto& p) { p.Sequence = maxSafeInteger + 1; }},
      {"digest", [](auto& p) { p.RequestDigest = ""; }},
      {"nonce", [](auto& p) { p.HealthNonce = Hex64('G'); }},
      {"process", [](auto& p) { p.Process.PID = 0; }},
  };
  for (const auto& [name, mutate] : bad_progress) {
    SCOPED_TRACE(name);
    HealthProgress p = progress;
    mutate(p);
    EXPECT_FALSE(IsValidHealthProgress(p));
    EXPECT_EQ(CodeOf(ParseHealthProgress(EncodeHealthProgress(p))), "INVALID_DOCUMENT");
  }
  // An acknowledgement is not a progress document and the reverse.
  EXPECT_EQ(CodeOf(ParseHealthProgress(EncodeHealthAcknowledgement(ack))), "INVALID_DOCUMENT");
  // Strict decoding keeps the two apart in both directions: the acknowledgement lacks the kind,
  // digest and sequence that progress requires, and those same members are unknown to the
  // acknowledgement parser.
  EXPECT_EQ(CodeOf(ParseHealthAcknowledgement(EncodeHealthProgress(progress))), "INVALID_DOCUMENT");
  // Compares exact bytes, which fixes the member order and the absence of white space as part of
  // the format.
  EXPECT_EQ(EncodeHealthResponseDocument({1, std::string(HealthResponseStatusAccepted)}),
            R"({"schemaVersion":1,"status":"ACCEPTED"})");
}

TEST(VersionTest, GrammarAndOrder) {
  struct Case {
    std::string version;
    bool valid;
  };
  // Each of the three numbers may reach 2^53-1, or 9007199254740991, and one more is refused. The
  // value of twenty nines exceeds 64 bits as well, so it must be refused as too large and not wrap
  // round to a small number.
  const Case versions[] = {
      {"0.0.0", true},      {"1.2.3", true},         {"10.20.30", true},
      {"01.2.3", false},    {"1.02.3", false},       {"1.2", false},
      {"1.2.3.4", false},   {"1.2.3-beta", false},   {" 1.2.3", false},
      {"", false},          {"a.b.c", false},        {"9007199254740991.9007199254740991.9007199254740991", true},
      {"9007199254740992.0.0", false},               {"0.0.99999999999999999999", false},
      {"\xD9\xA1.2.3", false},  // a non-ASCII digit
  };
  for (const auto& c : versions) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(IsValidDesktopVersion(c.version), c.valid);
  }
  struct Order {
    std::string candidate, installed;
    bool newer;
  };
  // Numbers are compared by value and not as text: in 1.10.0 against 1.9.9 the minor 10 beats 9,
  // though "1" sorts before "9". A malformed version on either side gives false, so false does not
  // by itself mean that the candidate is older or equal.
  const Order orders[] = {
      {"1.10.0", "1.9.9", true}, {"2.0.0", "1.99.99", true}, {"1.2.4", "1.2.3", true},
      {"1.2.3", "1.2.3", false}, {"1.2.3", "1.2.4", false},  {"1.3.0", "1.2.9", true},
      {"1.2.3", "1.2", false},   {"x", "1.0.0", false},
  };
  for (const auto& c : orders) {
    SCOPED_TRACE(c.candidate + " vs " + c.installed);
    EXPECT_EQ(newerVersion(c.candidate, c.installed), c.newer);
  }
}

TEST(PatternTest, Predicates) {
  struct Case {
    std::string name;
    // A plain function pointer is enough, as the predicates share one signature. The string value
    // converts to a view on the call and outlives it in the table.
    bool (*predicate)(std::string_view);
    std::string value;
    bool valid;
  };
  // The patterns must match the whole input. The UUID followed by a newline guards against an end
  // anchor that tolerates a final line break, and "S-1-5-" against a match that stops before the
  // last dash. Lengths are tested on both sides of the limit for the digest, at 63 and 65, and for
  // the bundle identifier, at 256 and 257.
  const Case cases[] = {
      {"uuid", IsValidOperationID, kOperationID, true},
      {"uuid upper", IsValidOperationID, "0F8FAD5B-D9CB-469F-A165-70867728950E", false},
      {"uuid without dashes", IsValidOperationID, "0f8fad5bd9cb469fa16570867728950e", false},
      {"uuid with newline", IsValidOperationID, kOperationID + "\n", false},
      {"upgrade code", IsValidWindowsUpgradeCode, kOperationID, true},
      {"sha256", IsValidSHA256, kDigest, true},
      {"sha256 of 63", IsValidSHA256, kDigest.substr(1), false},
      {"sha256 of 65", IsValidSHA256, kDigest + "a", false},
      {"cache key", IsValidCacheKey, "Zantor_2.4.0-x64.pkg", true},
      {"cache key of 128", IsValidCacheKey, std::string(128, 'k'), true},
      {"cache key empty", IsValidCacheKey, "", false},
      {"product", IsValidProduct, "zantor-document", true},
      {"product with underscore first", IsValidProduct, "_zantor", false},
      {"bundle identifier of 256", IsValidBundleIdentifier, std::string(256, 'b'), true},
      {"bundle identifier of 257", IsValidBundleIdentifier, std::string(257, 'b'), false},
      {"linux package", IsValidLinuxPackageName, "libc++-dev", true},
      {"linux package with underscore", IsValidLinuxPackageName, "lib_x", false},
      {"sid", IsValidWindowsSID, "S-1-5-18", true},
      {"sid lower-case", IsValidWindowsSID, "s-1-5-18", false},
      {"sid trailing dash", IsValidWindowsSID, "S-1-5-", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.predicate(c.value), c.valid);
  }
}

}  // namespace
}  // namespace protocol
