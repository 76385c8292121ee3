// The signed update feed: the document a vendor publishes next to its releases, its signature,
// the client's checks and the choice of the release to offer.
//
// On the server the feed is one file, "feed.json" (at most FeedMaxBytes, strict JSON, no other keys):
//   {"schemaVersion":1,"feed":{...},"signature":"<base64url>"}
// "signature" is the 64-byte Ed25519 signature over the exact text of the "feed" member, which
// must be the canonical compact encoding of a valid Feed (members in the order of the tables
// below, every member present):
//   {"schemaVersion":1,"product":"...","edition":"...","serial":7,"createdMs":1765870000000,
//    "releases":[{"version":"1.1.0","channel":"stable","rolloutPercent":100,"minimumVersion":"",
//                 "notes":"...","notesUrl":"",
//                 "manifest":{"url":"manifests/<sha256>.json","size":412,"sha256":"..."},
//                 "artifact":{"url":"artifacts/<sha256>.tar.gz","size":52428800,"sha256":"..."}}]}
// Keys are Ed25519 keys in PEM, as for release manifests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "releasemanifest/releasemanifest.h"
#include "strictjson/strictjson.h"

namespace releasefeed {

inline constexpr int64_t SchemaVersion = 1;
inline constexpr size_t FeedMaxBytes = 1 << 20;
inline constexpr size_t MaxReleases = 1024;
inline constexpr size_t NotesMaxBytes = 16384;
inline constexpr size_t URLMaxBytes = 512;
inline constexpr size_t ChannelMaxBytes = 32;
// Largest artifact a feed may announce (the cache's limit for installers).
int64_t ArtifactMaxBytes();
int64_t ManifestMaxBytes();

// The file is malformed, oversize, not canonical or a member breaks its rule.
const base::Error& ErrInvalidFeed();  // "update feed is invalid"
// The signature does not verify with the trusted key.
const base::Error& ErrInvalidSignature();  // "update feed signature is invalid"
// The feed's serial is lower than the highest the client has accepted: an older feed replayed.
const base::Error& ErrFeedReplayed();  // "update feed is older than one already accepted"
// The feed was made longer ago than the client's bound allows: a frozen feed.
const base::Error& ErrFeedExpired();  // "update feed has expired"
// The feed is for another product or edition.
const base::Error& ErrFeedMismatch();  // "update feed is for another product"

// A file the feed names, relative to the feed's own URL.
struct FileRef {
  std::string URL;     // "url": relative: [A-Za-z0-9._-] segments joined by '/', no "." or ".." segment
  int64_t Size = 0;    // "size": 1 ... the kind's cache limit
  std::string SHA256;  // "sha256": 64 lower-case hexadecimal digits
  bool operator==(const FileRef&) const = default;
};

struct Release {
  std::string Version;         // "version": a desktop version, once per feed
  std::string Channel;         // "channel": 1..32 of [a-z0-9-], a letter or digit first
  int64_t RolloutPercent = 0;  // "rolloutPercent": 0..100; bucket < percent is included
  std::string MinimumVersion;  // "minimumVersion": "" or a desktop version not above version
  std::string Notes;           // "notes": text, at most NotesMaxBytes of UTF-8
  std::string NotesURL;        // "notesUrl": "" or an absolute http(s) URL
  FileRef Manifest;            // "manifest": the signed release manifest
  FileRef Artifact;            // "artifact": the installer artifact
  bool operator==(const Release&) const = default;
};

struct Feed {
  int64_t SchemaVersion = 0;  // "schemaVersion": 1
  std::string Product;        // "product"
  std::string Edition;        // "edition"
  int64_t Serial = 0;         // "serial": 1 ... 2^53-1, greater with every publication
  int64_t CreatedMs = 0;      // "createdMs": milliseconds since the Unix epoch, > 0
  std::vector<Release> Releases;  // "releases"
  bool operator==(const Feed&) const = default;
};

constexpr auto JSONFields(const FileRef*) {
  using strictjson::Field;
  return strictjson::Fields(Field("url", &FileRef::URL), Field("size", &FileRef::Size),
                            Field("sha256", &FileRef::SHA256));
}
constexpr auto JSONFields(const Release*) {
  using strictjson::Field;
  return strictjson::Fields(Field("version", &Release::Version), Field("channel", &Release::Channel),
                            Field("rolloutPercent", &Release::RolloutPercent),
                            Field("minimumVersion", &Release::MinimumVersion), Field("notes", &Release::Notes),
                            Field("notesUrl", &Release::NotesURL), Field("manifest", &Release::Manifest),
                            Field("artifact", &Release::Artifact));
}
constexpr auto JSONFields(const Feed*) {
  using strictjson::Field;
  return strictjson::Fields(Field("schemaVersion", &Feed::SchemaVersion), Field("product", &Feed::Product),
                            Field("edition", &Feed::Edition), Field("serial", &Feed::Serial),
                            Field("createdMs", &Feed::CreatedMs), Field("releases", &Feed::Releases));
}

bool ValidChannel(std::string_view channel);
bool ValidRelativeURL(std::string_view url);
// Every member within its rules; versions unique.
bool ValidFeed(const Feed& feed);

// The feed file's bytes (no trailing line feed) signed with the private key. An invalid feed:
// ErrInvalidFeed; an unusable key: releasemanifest::ErrInvalidKey.
base::Result<std::string> SignFeed(const Feed& feed, const releasemanifest::Key& privateKey);

// Checks the file strictly, then the signature over the feed's exact text, then the feed's
// rules. Refusals: ErrInvalidFeed, ErrInvalidSignature, releasemanifest::ErrInvalidKey.
base::Result<Feed> VerifyFeed(std::string_view file, const releasemanifest::Key& publicKey);

// What the client holds against the feed it fetched.
struct Policy {
  std::string Product;
  std::string Edition;
  int64_t HighestSerial = 0;  // the highest serial accepted before (0: none)
  int64_t NowMs = 0;          // the wall clock
  int64_t MaxAgeMs = 0;       // a feed made longer ago than this is frozen
};

// Verify, then: the product and edition (ErrFeedMismatch), the serial (ErrFeedReplayed), the age
// (ErrFeedExpired).
base::Result<Feed> VerifyForClient(std::string_view file, const releasemanifest::Key& publicKey,
                                   const Policy& policy);

// The newest release of the channel that is newer than the installed version, whose minimum
// version the installed version meets and whose rollout includes the bucket (0..99); none when
// there is no such release.
std::optional<Release> ChooseOffer(const Feed& feed, std::string_view channel, std::string_view installedVersion,
                                   int bucket);

// The release of a version, whatever its channel.
std::optional<Release> FindRelease(const Feed& feed, std::string_view version);

// The URL of a file the feed names: relative to the directory of the feed's URL.
std::string ResolveURL(std::string_view feedURL, std::string_view relative);

}  // namespace releasefeed
