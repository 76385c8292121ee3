// fenra-release: the vendor's release tool.
//
//   fenra-release keygen --out DIR
//   fenra-release bundle --app PATH.app --out FILE.tar.gz
//   fenra-release publish --key KEY --feed DIR --artifact FILE --version V --channel NAME
//                         [--rollout PERCENT] [--minimum-version V] [--notes FILE] [--notes-url URL]
//                         [--platform P] [--arch A]
//   fenra-release rollout --key KEY --feed DIR --version V --rollout PERCENT
//   fenra-release refresh --key KEY --feed DIR
//   fenra-release sign-manifest --key PRIVATE --product P --edition E --platform PL --arch A
//                               --version V --installer FILE [--output FILE]
//
// Exit codes: 0 done, 64 invalid invocation, 65 refused (a value, a key or a file that breaks the
// rules; nothing written), 70 failure (a file could not be read or written). Errors go to
// standard error as one line "fenra-release: <command>: <why>".
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace releasetool {

inline constexpr int exitOK = 0;
inline constexpr int exitUsage = 64;
inline constexpr int exitRefused = 65;
inline constexpr int exitFailure = 70;

// File names inside the directories the tool writes.
inline constexpr std::string_view privateKeyName = "release-signing.pem";
inline constexpr std::string_view publicKeyName = "release-signing.pub.pem";
inline constexpr std::string_view feedName = "feed.json";
inline constexpr std::string_view manifestsDirectory = "manifests";
inline constexpr std::string_view artifactsDirectory = "artifacts";

// The whole command line after the program name.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Each command with the words after its name.
int RunKeygen(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int RunBundle(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int RunPublish(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int RunRollout(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int RunRefresh(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int RunSignManifest(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// What an installer artifact holds, as the install helper daemon would see it.
struct ArtifactFacts {
  std::string BundleName;  // "<name>.app"
  std::string Product;     // from the update capability marker
  std::string Edition;
  std::string MarkerVersion;
  std::string BundleVersion;  // CFBundleShortVersionString
};
// Reads the artifact with the daemon's entry rules; a file that is not a bundle archive is refused
// (bundleinstall::ErrInvalidArchive).
base::Result<ArtifactFacts> InspectArtifact(const std::string& path, const std::string& sha256);

// Writes the bundle directory as a deterministic gzip-compressed tar archive.
base::Error WriteBundleArchive(const std::string& appPath, const std::string& outPath);

}  // namespace releasetool
