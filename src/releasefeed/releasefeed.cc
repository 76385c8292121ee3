/*
 * Signs, verifies and queries an update feed carried as strict JSON inside a small signed wrapper.
 * Signing validates the feed, encodes it once and signs that text; verification runs the other
 * way, and yields a Feed only after wrapper, signature, rules and canonical form have all passed.
 * The client entry point adds product, serial and age checks on top. Choosing an offer, finding a
 * release and resolving a URL are plain lookups that do no verification, so pass them a feed that
 * has already come through it. Nothing is remembered between calls: the caller keeps the highest
 * accepted serial.
 */
#include "releasefeed/releasefeed.h"

#include <algorithm>
#include <set>

#include "base/crypto.h"
#include "base/text.h"
#include "protocol/documents.h"
#include "protocol/protocol.h"

namespace releasefeed {
namespace {

// feed.json: an object holding the feed (objects of objects inside an array) and two scalars.
constexpr int fileDepth = 6;

// Feed stays raw text here, so the signature covers the bytes as they arrived and not a
// re-encoding of parsed values.
struct file {
  int64_t SchemaVersion = 0;
  strictjson::RawValue Feed;
  std::string Signature;
};

constexpr auto JSONFields(const file*) {
  using strictjson::Field;
  return strictjson::Fields(Field("schemaVersion", &file::SchemaVersion), Field("feed", &file::Feed),
                            Field("signature", &file::Signature));
}

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool validFileRef(const FileRef& ref, int64_t limit) {
  return ValidRelativeURL(ref.URL) && ref.Size >= 1 && ref.Size <= limit && protocol::IsValidSHA256(ref.SHA256);
}

// Empty means no notes link. The range test refuses spaces, control characters and every non-ASCII
// byte, whether char is signed or not.
bool validNotesURL(std::string_view url) {
  if (url.empty()) return true;
  if (url.size() > URLMaxBytes) return false;
  if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
  return std::all_of(url.begin(), url.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// A minimum equal to the release's own version passes; only a newer one is refused.
bool validRelease(const Release& r) {
  return protocol::IsValidDesktopVersion(r.Version) && ValidChannel(r.Channel) && r.RolloutPercent >= 0 &&
         r.RolloutPercent <= 100 &&
         (r.MinimumVersion.empty() ||
          (protocol::IsValidDesktopVersion(r.MinimumVersion) && !protocol::newerVersion(r.MinimumVersion, r.Version))) &&
         r.Notes.size() <= NotesMaxBytes && base::IsValidUTF8(r.Notes) && validNotesURL(r.NotesURL) &&
         validFileRef(r.Manifest, ManifestMaxBytes()) && validFileRef(r.Artifact, ArtifactMaxBytes());
}

}  // namespace

int64_t ArtifactMaxBytes() { return protocol::artifactMaxBytes; }
int64_t ManifestMaxBytes() { return protocol::releaseManifestMaxBytes; }

const base::Error& ErrInvalidFeed() {
  static const base::Error err = base::NewError("update feed is invalid");
  return err;
}
const base::Error& ErrInvalidSignature() {
  static const base::Error err = base::NewError("update feed signature is invalid");
  return err;
}
const base::Error& ErrFeedReplayed() {
  static const base::Error err = base::NewError("update feed is older than one already accepted");
  return err;
}
const base::Error& ErrFeedExpired() {
  static const base::Error err = base::NewError("update feed has expired");
  return err;
}
const base::Error& ErrFeedMismatch() {
  static const base::Error err = base::NewError("update feed is for another product");
  return err;
}

bool ValidChannel(std::string_view channel) {
  // The upper-case letters that alnum lets through here are refused by the scan below, so the net
  // effect of the first-character test is to bar a leading '-'.
  if (channel.empty() || channel.size() > ChannelMaxBytes || !alnum(channel[0])) return false;
  return std::all_of(channel.begin(), channel.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool ValidRelativeURL(std::string_view url) {
  if (url.empty() || url.size() > URLMaxBytes) return false;
  size_t start = 0;
  // With <= a trailing slash gets one more pass: for "a/" start becomes 2, the size, and the empty
  // segment is refused. For "a" start also becomes 2, past the size of 1, and the loop ends.
  while (start <= url.size()) {
    size_t end = url.find('/', start);
    if (end == std::string_view::npos) end = url.size();
    std::string_view segment = url.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (char c : segment) {
      if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    start = end + 1;
  }
  return true;
}

bool ValidFeed(const Feed& feed) {
  if (feed.SchemaVersion != SchemaVersion || !protocol::IsValidProduct(feed.Product) ||
      std::find(protocol::Editions.begin(), protocol::Editions.end(), feed.Edition) == protocol::Editions.end() ||
      !protocol::safeInteger(feed.Serial, 1) || !protocol::safeInteger(feed.CreatedMs, 1) ||
      feed.Releases.size() > MaxReleases) {
    return false;
  }
  // The views point into the feed's own strings, which outlive this set.
  std::set<std::string_view> versions;
  for (const Release& r : feed.Releases) {
    if (!validRelease(r) || !versions.insert(r.Version).second) return false;
  }
  return true;
}

base::Result<std::string> SignFeed(const Feed& feed, const releasemanifest::Key& privateKey) {
  if (!ValidFeed(feed)) return ErrInvalidFeed();
  file f;
  f.SchemaVersion = SchemaVersion;
  f.Feed.Text = strictjson::Encode(feed);
  ASSIGN_OR_RETURN(std::string signature, releasemanifest::SignBytes(f.Feed.Text, privateKey));
  f.Signature = base::EncodeBase64URL(signature);
  std::string bytes = strictjson::Encode(f);
  // Measured on the finished file, so the wrapper and the base64 signature count towards the
  // limit.
  if (bytes.size() > FeedMaxBytes) return ErrInvalidFeed();
  return bytes;
}

base::Result<Feed> VerifyFeed(std::string_view bytes, const releasemanifest::Key& publicKey) {
  if (!publicKey.valid()) return releasemanifest::ErrInvalidKey();
  if (bytes.empty() || bytes.size() > FeedMaxBytes) return ErrInvalidFeed();
  file f;
  if (strictjson::Decode(bytes, &f, fileDepth) || f.SchemaVersion != SchemaVersion || f.Feed.Text.empty()) {
    return ErrInvalidFeed();
  }
  auto signature = base::DecodeBase64URL(f.Signature);
  if (!signature.ok()) return ErrInvalidFeed();
  // The signature is checked over the exact text before it is interpreted.
  if (!releasemanifest::VerifyBytes(f.Feed.Text, *signature, publicKey)) return ErrInvalidSignature();
  Feed feed;
  // One nesting level fewer, since the wrapper object is gone. Encoding the result again and
  // comparing refuses signed text with other spacing or member order, so each accepted feed has
  // exactly one textual form.
  if (strictjson::Decode(f.Feed.Text, &feed, fileDepth - 1) || !ValidFeed(feed) ||
      strictjson::Encode(feed) != f.Feed.Text) {
    return ErrInvalidFeed();
  }
  return feed;
}

base::Result<Feed> VerifyForClient(std::string_view bytes, const releasemanifest::Key& publicKey,
                                   const Policy& policy) {
  ASSIGN_OR_RETURN(Feed feed, releasefeed::VerifyFeed(bytes, publicKey));
  if (feed.Product != policy.Product || feed.Edition != policy.Edition) return ErrFeedMismatch();
  // An equal serial passes, so the current feed can be fetched again: with 7 as the highest, 7 is
  // accepted and 6 refused.
  if (feed.Serial < policy.HighestSerial) return ErrFeedReplayed();
  // The bound is inclusive: at NowMs 10000 and MaxAgeMs 3000, a feed made at 7000 passes and one
  // made at 6999 does not.
  if (feed.CreatedMs < policy.NowMs - policy.MaxAgeMs) return ErrFeedExpired();
  return feed;
}

std::optional<Release> ChooseOffer(const Feed& feed, std::string_view channel, std::string_view installedVersion,
                                   int bucket) {
  const Release* best = nullptr;
  for (const Release& r : feed.Releases) {
    if (r.Channel != channel || !protocol::newerVersion(r.Version, installedVersion)) continue;
    // Skipping only this release leaves room for a stepping stone: from 1.0.0, a 1.2.0 that needs
    // 1.1.0 is passed over, while a 1.1.0 without a minimum can still be offered.
    if (!r.MinimumVersion.empty() && protocol::newerVersion(r.MinimumVersion, installedVersion)) continue;
    // At 25 percent, buckets 0 to 24 are included and 25 is not; 0 percent includes nobody.
    if (bucket < 0 || bucket >= r.RolloutPercent) continue;
    if (best == nullptr || protocol::newerVersion(r.Version, best->Version)) best = &r;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::optional<Release> FindRelease(const Feed& feed, std::string_view version) {
  for (const Release& r : feed.Releases) {
    if (r.Version == version) return r;
  }
  return std::nullopt;
}

// The query and fragment go first, as a slash inside them would be taken for the last directory:
// "a/b/feed.json?x/y" gives "a/b/". Without any slash the relative part is returned alone.
std::string ResolveURL(std::string_view feedURL, std::string_view relative) {
  std::string_view base = feedURL.substr(0, feedURL.find_first_of("?#"));
  const size_t slash = base.rfind('/');
  return std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1)) + std::string(relative);
}

}  // namespace releasefeed
