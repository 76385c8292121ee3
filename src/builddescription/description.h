// The build description: what a program was built as (component, protocol, platform,
// architecture and the product's macOS settings), validated once and printed on request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/io.h"

namespace builddescription {

inline constexpr int SchemaVersion = 1;
inline constexpr int MacOSApplicationLaunchVersion = 1;

inline constexpr std::string_view coordinatorComponent = "ravelon";
inline constexpr std::string_view providerComponent = "brenvik";
inline constexpr std::string_view macOSPlatform = "macos";

// "build description invocation is invalid": --describe-build with further arguments.
const base::Error& ErrInvalidInvocation();
// "build description document is invalid": no output, no payload, or an invalid description.
const base::Error& ErrInvalidDocument();

// The members every description begins with.
struct documentHeader {
  int SchemaVersion = 0;
  std::string Component;
  int ProtocolVersion = 0;
  std::string Platform;
  std::string Architecture;
};

// The product's macOS build settings.
struct MacOSPolicy {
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
  int ApplicationLaunchVersion = MacOSApplicationLaunchVersion;
};

// What --describe-build prints: the header members, then the settings.
struct macOSPayload {
  documentHeader Header;
  MacOSPolicy Policy;
};

// A description and whether it is valid; validity is decided once, when the document is built.
// A default-constructed document has no payload.
class Document {
 public:
  Document() = default;
  const std::optional<macOSPayload>& Payload() const { return payload_; }
  bool Valid() const { return valid_; }

 private:
  Document(macOSPayload payload, bool valid) : payload_(std::move(payload)), valid_(valid) {}
  friend Document newMacOSDocument(std::string_view component, int protocolVersion, std::string architecture,
                                   MacOSPolicy policy);

  std::optional<macOSPayload> payload_;
  bool valid_ = false;
};

// The description of the coordinator ("ravelon") or the provider ("brenvik") on macOS.
Document NewMacOSCoordinator(int protocolVersion, std::string architecture, MacOSPolicy policy);
Document NewMacOSProvider(int protocolVersion, std::string architecture, MacOSPolicy policy);

// The configured architecture when it is the one this program runs as ("amd64" on x86-64,
// "arm64" on 64-bit ARM); empty otherwise, which makes a description invalid.
std::string RuntimeArchitecture(std::string_view configured);

bool validHeader(const documentHeader& header);
bool validMacOSPolicy(const MacOSPolicy& policy);

// The compact JSON line of a payload: the header members, then the settings, ending in a line feed.
std::string encodeDescription(const macOSPayload& payload);

struct HandleResult {
  bool handled = false;
  base::Error error;
};

// The build description query. Not handled unless the first argument is exactly
// "--describe-build"; further arguments are ErrInvalidInvocation. The description is written to
// `output` in a single write; on any error nothing is written.
HandleResult Handle(const std::vector<std::string>& args, base::Writer* output, const Document& document);

}  // namespace builddescription
