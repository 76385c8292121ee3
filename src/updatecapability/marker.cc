// The marker format: validity rules, canonical encoding and strict parsing.
#include <re2/re2.h>

#include <utility>

#include "base/path.h"
#include "base/text.h"
#include "protocol/protocol.h"
#include "strictjson/strictjson.h"
#include "updatecapability/updatecapability.h"

namespace updatecapability {

// Writing: keys in declaration order (alphabetical at both levels), null for absent paths.
constexpr auto JSONFields(const NativePaths*) {
  using strictjson::Field;
  return strictjson::Fields(Field("coordinator", &NativePaths::Coordinator), Field("helper", &NativePaths::Helper),
                            Field("provider", &NativePaths::Provider));
}

constexpr auto JSONFields(const Marker*) {
  using strictjson::Field;
  // Parse re-encodes through this list and the NativePaths list above, then compares bytes, so
  // renaming or moving a field in either changes which markers are accepted.
  return strictjson::Fields(Field("appVersion", &Marker::AppVersion), Field("autoUpdate", &Marker::AutoUpdate),
                            Field("channel", &Marker::Channel), Field("edition", &Marker::Edition),
                            Field("expectedNativePaths", &Marker::ExpectedNativePaths),
                            Field("operationProtocolVersion", &Marker::OperationProtocolVersion),
                            Field("product", &Marker::Product), Field("schemaVersion", &Marker::SchemaVersion));
}

namespace {

// Reading: every member optional, so that absence and null are told apart from values; the
// native paths are kept as raw values and decoded one by one.
struct nativePathsDocument {
  // Text stays empty when the key is absent, which keeps a missing key apart from the literal
  // null.
  strictjson::RawValue Coordinator;
  strictjson::RawValue Helper;
  strictjson::RawValue Provider;
};

constexpr auto JSONFields(const nativePathsDocument*) {
  using strictjson::Field;
  return strictjson::Fields(Field("coordinator", &nativePathsDocument::Coordinator),
                            Field("helper", &nativePathsDocument::Helper),
                            Field("provider", &nativePathsDocument::Provider));
}

struct markerDocument {
  // An empty member stands for a missing key as well as for null; markerFromDocument refuses both
  // alike.
  std::optional<std::string> AppVersion;
  std::optional<std::string> AutoUpdate;
  std::optional<std::string> Channel;
  std::optional<std::string> Edition;
  std::optional<nativePathsDocument> ExpectedNativePaths;
  std::optional<int64_t> OperationProtocolVersion;
  std::optional<std::string> Product;
  std::optional<int64_t> SchemaVersion;
};

constexpr auto JSONFields(const markerDocument*) {
  using strictjson::Field;
  // These key names must match the writing list for Marker, or bytes made by canonicalBytes would
  // no longer parse.
  return strictjson::Fields(Field("appVersion", &markerDocument::AppVersion),
                            Field("autoUpdate", &markerDocument::AutoUpdate),
                            Field("channel", &markerDocument::Channel), Field("edition", &markerDocument::Edition),
                            Field("expectedNativePaths", &markerDocument::ExpectedNativePaths),
                            Field("operationProtocolVersion", &markerDocument::OperationProtocolVersion),
                            Field("product", &markerDocument::Product),
                            Field("schemaVersion", &markerDocument::SchemaVersion));
}

// A valid marker nests just two objects, the document and its native paths, so it stays well
// within this limit.
constexpr int kMarkerMaximumDepth = 16;

// A native path member: the literal null (no path) or a JSON string; absent or anything else
// refuses.
std::optional<std::optional<std::string>> parseNullablePath(const strictjson::RawValue& raw) {
  // The outer optional says whether the member is acceptable, the inner one whether a path is
  // given: null yields an engaged outer with an empty inner, while 1 yields an empty outer.
  if (raw.Text == "null") return std::optional<std::string>();
  if (raw.Text.empty() || raw.Text.front() != '"') return std::nullopt;
  std::string path;
  // Decode returns an error that tests true on failure, so a malformed string ends as a refusal.
  if (strictjson::Decode(raw.Text, &path, kMarkerMaximumDepth)) return std::nullopt;
  return std::optional<std::string>(std::move(path));
}

// All eight keys present and not null, and all three native path keys present.
std::optional<Marker> markerFromDocument(const markerDocument& doc) {
  if (!doc.AppVersion || !doc.AutoUpdate || !doc.Channel || !doc.Edition || !doc.ExpectedNativePaths ||
      !doc.OperationProtocolVersion || !doc.Product || !doc.SchemaVersion) {
    return std::nullopt;
  }
  const nativePathsDocument& paths = *doc.ExpectedNativePaths;
  const std::optional<std::optional<std::string>> coordinator = parseNullablePath(paths.Coordinator);
  const std::optional<std::optional<std::string>> helper = parseNullablePath(paths.Helper);
  const std::optional<std::optional<std::string>> provider = parseNullablePath(paths.Provider);
  // Only the outer level is tested. A null path passes here, and validMarker decides later whether
  // it fits the AutoUpdate mode.
  if (!coordinator || !helper || !provider) return std::nullopt;
  Marker marker;
  marker.AppVersion = *doc.AppVersion;
  marker.AutoUpdate = *doc.AutoUpdate;
  marker.Channel = *doc.Channel;
  marker.Edition = *doc.Edition;
  // Each dereference strips the outer optional only, so a null path reaches the marker as an empty
  // member. The values follow the member order of NativePaths.
  marker.ExpectedNativePaths = NativePaths{*coordinator, *helper, *provider};
  marker.OperationProtocolVersion = *doc.OperationProtocolVersion;
  marker.Product = *doc.Product;
  marker.SchemaVersion = *doc.SchemaVersion;
  return marker;
}

}  // namespace

const base::Error& ErrInvalidMarker() {
  static const base::Error err = base::NewError("desktop update capability marker is invalid");
  return err;
}

namespace {

constexpr size_t kMaxPackageRelativePathBytes = 512;

const RE2& nativePathSegmentPattern() {
  // The first character must be a letter or digit, which refuses empty segments, "." and "..", and
  // hidden names such as ".hidden".
  static const RE2 pattern("^[A-Za-z0-9][A-Za-z0-9._-]*$");
  return pattern;
}

const RE2& macOSProviderPathPattern() {
  // One leading character plus up to 127 more allows a bundle stem of 1 to 128 characters before
  // the literal ".app".
  static const RE2 pattern("^Contents/Helpers/[A-Za-z0-9][A-Za-z0-9._-]{0,127}\\.app/Contents/MacOS/brenvik$");
  return pattern;
}

bool equals(const std::optional<std::string>& path, std::string_view want) { return path && *path == want; }

bool oneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (value == a) return true;
  }
  return false;
}

}  // namespace

bool validPackageRelativePath(std::string_view path) {
  // The limit counts bytes, not characters. Comparing with the cleaned path refuses spellings that
  // cleaning would change, such as "a//b" or "a/../b", instead of silently normalizing them.
  if (path.empty() || path.size() > kMaxPackageRelativePathBytes || !base::IsValidUTF8(path) ||
      path.front() == '/' || base::CleanPath(path) != path || path.find('\\') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  // The bound is inclusive so that a path ending in a slash would still yield its empty last
  // segment and be refused. For "a/b" (size 3), start 0 gives "a", start 2 gives "b", and start 4
  // ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (!RE2::FullMatch(re2::StringPiece(segment.data(), segment.size()), nativePathSegmentPattern())) return false;
    start = end + 1;
  }
  return true;
}

bool validEnabledPaths(const NativePaths& paths) {
  // Presence is checked before each dereference; the order of these operands matters.
  if (!paths.Coordinator || !paths.Helper || !validPackageRelativePath(*paths.Coordinator) ||
      !validPackageRelativePath(*paths.Helper)) {
    return false;
  }
  if (paths.Provider && !validPackageRelativePath(*paths.Provider)) return false;
  // A layout matches only as a whole, so a Linux coordinator beside a macOS helper fits none.
  // Windows and Linux require the provider to be absent, macOS requires it to be present.
  const bool windows = equals(paths.Coordinator, "resources/updater/ravelon.exe") &&
                       equals(paths.Helper, "resources/updater/install-helper.exe") && !paths.Provider;
  const bool linux_layout = equals(paths.Coordinator, "resources/updater/ravelon") &&
                            equals(paths.Helper, "resources/updater/install-helper") && !paths.Provider;
  const bool macos = equals(paths.Coordinator, "Contents/Resources/updater/ravelon") &&
                     equals(paths.Helper, "Contents/Resources/updater/install-helper") && paths.Provider &&
                     RE2::FullMatch(*paths.Provider, macOSProviderPathPattern());
  return windows || linux_layout || macos;
}

bool validMarker(const Marker& marker) {
  // A default-constructed Marker has both version numbers at 0 and is refused by the first test.
  if (marker.SchemaVersion != 1 || marker.OperationProtocolVersion != 1 ||
      !protocol::IsValidProduct(marker.Product) || !protocol::IsValidDesktopVersion(marker.AppVersion) ||
      !oneOf(marker.Edition, {EditionPublic, EditionTesting}) ||
      !oneOf(marker.Channel, {ChannelStable, ChannelBeta, ChannelNightly})) {
    return false;
  }
  const NativePaths& paths = marker.ExpectedNativePaths;
  // With updates off, even one path makes the marker invalid.
  if (marker.AutoUpdate == AutoUpdateOff) return !paths.Coordinator && !paths.Helper && !paths.Provider;
  if (marker.AutoUpdate == AutoUpdateOn) return validEnabledPaths(paths);
  // The mode is compared exactly, so a value such as "Off" ends here.
  return false;
}

base::Result<std::string> canonicalBytes(const Marker& marker) {
  std::string bytes = strictjson::Encode(marker);
  // Encode does not apply the marker rules; only the size is checked here. An encoding of exactly
  // MarkerMaxBytes passes, one byte more is refused.
  if (bytes.empty() || bytes.size() > MarkerMaxBytes) return ErrInvalidMarker();
  return bytes;
}

base::Result<Marker> Parse(std::string_view bytes) {
  // Size and UTF-8 are checked first, so oversized or ill-formed input never reaches the decoder.
  if (bytes.empty() || bytes.size() > MarkerMaxBytes || !base::IsValidUTF8(bytes)) return ErrInvalidMarker();
  markerDocument doc;
  if (strictjson::Decode(bytes, &doc, kMarkerMaximumDepth)) return ErrInvalidMarker();
  std::optional<Marker> marker = markerFromDocument(doc);
  if (!marker || !validMarker(*marker)) return ErrInvalidMarker();
  base::Result<std::string> canonical = canonicalBytes(*marker);
  if (!canonical.ok() || *canonical != bytes) return ErrInvalidMarker();
  return std::move(*marker);
}

}  // namespace updatecapability
