/*
 * Builds a validated macOS description of a program and answers one command-line query with it, as
 * a single line of JSON. The two public constructors differ in the component name they pass to
 * newMacOSDocument, which fills in the header, decides validity once and stores the verdict beside
 * the payload. Handle then looks at the arguments, the output and the document before it encodes
 * anything, so a refused request leaves the output untouched.
 */
#include "builddescription/description.h"

#include <initializer_list>
#include <utility>

#include "operation/streamio.h"
#include "strictjson/strictjson.h"

namespace builddescription {

namespace {

constexpr std::string_view describeBuildArgument = "--describe-build";

#if defined(__x86_64__)
constexpr std::string_view runningArchitecture = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view runningArchitecture = "arm64";
#else
// On any other processor the name is empty, so RuntimeArchitecture returns an empty string for
// every input and a description built from that result is invalid.
constexpr std::string_view runningArchitecture = "";
#endif

// A carriage return or line feed is refused anywhere in the value, so "arm64\n" fails although its
// visible text is right. Quotes and other special characters pass and are left to the JSON
// encoder.
bool validString(std::string_view s) {
  return !s.empty() && s.find('\r') == std::string_view::npos && s.find('\n') == std::string_view::npos;
}

bool validStrings(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!validString(v)) return false;
  }
  return true;
}

// The description as printed: one flat object.
struct descriptionLine {
  // encodeDescription fills this struct by position, so the member order must match its
  // initialiser list. Most neighbours are strings, so two swapped members would still compile and
  // would print under each other's key.
  int SchemaVersion = 0;
  std::string Component;
  int ProtocolVersion = 0;
  std::string Platform;
  std::string Architecture;
  std::string ApplicationVersion;
  std::string Product;
  std::string Edition;
  std::string ExecutableName;
  std::string ApplicationBundleName;
  std::string ApplicationIdentifier;
  std::string ProviderBundleName;
  std::string ProviderBundleIdentifier;
  std::string DeveloperTeamIdentifier;
  std::string HelperSocketPath;
  std::string HelperDaemonLabel;
  int ApplicationLaunchVersion = 0;
};

// Pairs each JSON key with the member that supplies it. The sample line in the tests holds the
// keys in this same order, so a renamed or moved entry has to be changed there too.
constexpr auto JSONFields(const descriptionLine*) {
  using strictjson::Field;
  using L = descriptionLine;
  return strictjson::Fields(
      Field("schemaVersion", &L::SchemaVersion), Field("component", &L::Component),
      Field("protocolVersion", &L::ProtocolVersion), Field("platform", &L::Platform),
      Field("architecture", &L::Architecture), Field("applicationVersion", &L::ApplicationVersion),
      Field("product", &L::Product), Field("edition", &L::Edition), Field("executableName", &L::ExecutableName),
      Field("applicationBundleName", &L::ApplicationBundleName),
      Field("applicationIdentifier", &L::ApplicationIdentifier), Field("providerBundleName", &L::ProviderBundleName),
      Field("providerBundleIdentifier", &L::ProviderBundleIdentifier),
      Field("developerTeamIdentifier", &L::DeveloperTeamIdentifier), Field("helperSocketPath", &L::HelperSocketPath),
      Field("helperDaemonLabel", &L::HelperDaemonLabel),
      Field("applicationLaunchVersion", &L::ApplicationLaunchVersion));
}

// Names are compared exactly, so "macOS" and "darwin" both fail. arm64 goes with macos alone:
// linux with amd64 passes, linux with arm64 does not.
bool validPlatformArchitecture(std::string_view platform, std::string_view architecture) {
  if (platform == "macos") return architecture == "amd64" || architecture == "arm64";
  if (platform == "linux" || platform == "windows") return architecture == "amd64";
  return false;
}

}  // namespace

const base::Error& ErrInvalidInvocation() {
  static const base::Error err = base::NewError("build description invocation is invalid");
  return err;
}

const base::Error& ErrInvalidDocument() {
  static const base::Error err = base::NewError("build description document is invalid");
  return err;
}

// The schema version must equal the constant, while any positive protocol version passes. The
// component need only be one non-empty line; it is not compared with the two known names.
bool validHeader(const documentHeader& header) {
  return header.SchemaVersion == SchemaVersion && header.ProtocolVersion > 0 &&
         validStrings({header.Component, header.Platform, header.Architecture}) &&
         validPlatformArchitecture(header.Platform, header.Architecture);
}

// Edition is left out of validStrings because matching one of its two permitted values already
// rules out empty text and line breaks.
bool validMacOSPolicy(const MacOSPolicy& p) {
  return p.ApplicationLaunchVersion == MacOSApplicationLaunchVersion &&
         (p.Edition == "public" || p.Edition == "testing") &&
         validStrings({p.ApplicationVersion, p.Product, p.ExecutableName, p.ApplicationBundleName,
                       p.ApplicationIdentifier, p.ProviderBundleName, p.ProviderBundleIdentifier,
                       p.DeveloperTeamIdentifier, p.HelperSocketPath, p.HelperDaemonLabel});
}

Document newMacOSDocument(std::string_view component, int protocolVersion, std::string architecture,
                          MacOSPolicy policy) {
  macOSPayload payload{
      documentHeader{SchemaVersion, std::string(component), protocolVersion, std::string(macOSPlatform),
                     std::move(architecture)},
      std::move(policy)};
  // Validity must be worked out before the payload is moved into the document. An invalid payload
  // is stored as well, so Payload() can hold a value while Valid() is false.
  bool valid = validHeader(payload.Header) && validMacOSPolicy(payload.Policy);
  return Document(std::move(payload), valid);
}

Document NewMacOSCoordinator(int protocolVersion, std::string architecture, MacOSPolicy policy) {
  return newMacOSDocument(coordinatorComponent, protocolVersion, std::move(architecture), std::move(policy));
}

Document NewMacOSProvider(int protocolVersion, std::string architecture, MacOSPolicy policy) {
  return newMacOSDocument(providerComponent, protocolVersion, std::move(architecture), std::move(policy));
}

std::string RuntimeArchitecture(std::string_view configured) {
  // The match is exact: in an amd64 program both "arm64" and "amd64 " with a trailing space give
  // an empty string.
  if (configured.empty() || configured != runningArchitecture) return std::string();
  return std::string(configured);
}

std::string encodeDescription(const macOSPayload& payload) {
  const documentHeader& h = payload.Header;
  const MacOSPolicy& p = payload.Policy;
  const descriptionLine line{h.SchemaVersion,           h.Component,
                             h.ProtocolVersion,         h.Platform,
                             h.Architecture,            p.ApplicationVersion,
                             p.Product,                 p.Edition,
                             p.ExecutableName,          p.ApplicationBundleName,
                             p.ApplicationIdentifier,   p.ProviderBundleName,
                             p.ProviderBundleIdentifier, p.DeveloperTeamIdentifier,
                             p.HelperSocketPath,        p.HelperDaemonLabel,
                             p.ApplicationLaunchVersion};
  std::string out = strictjson::Encode(line);
  // The line feed joins the text before the write, so that Handle can send the line and its ending
  // in one call.
  out.push_back('\n');
  return out;
}

HandleResult Handle(const std::vector<std::string>& args, base::Writer* output, const Document& document) {
  // Only the first argument decides, so "inspect-source --describe-build" is not handled here and
  // stays with the caller.
  if (args.empty() || args[0] != describeBuildArgument) return {false, base::Error()};
  // The count is judged before the document: an extra argument, even an empty one, gives
  // ErrInvalidInvocation also when the document is invalid.
  if (args.size() != 1) return {true, ErrInvalidInvocation()};
  if (output == nullptr || !document.Valid() || !document.Payload()) return {true, ErrInvalidDocument()};
  const std::string line = encodeDescription(*document.Payload());
  base::Result<size_t> written = output->Write(line.data(), line.size());
  if (!written.ok()) return {true, written.error()};
  // A write can succeed with fewer bytes than the line has. That is reported as an error, and the
  // remainder is not sent.
  if (*written != line.size()) return {true, streamio::ErrShortWrite()};
  return {true, base::Error()};
}

}  // namespace builddescription
