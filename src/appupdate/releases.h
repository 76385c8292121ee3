// Finding and fetching releases: the application asks its signed update feed for an offer
// (CheckForUpdate) and fetches the offered release, with the installed version's own release as
// the rollback pair, into its cache (Download). The result fills an UpdateRequest.
//
// Under <userData>/updater/feed/ the library keeps "state.json" (the rollout bucket of this
// installation, the highest feed serial accepted, the feed's URL and its server validators) and
// "feed.json" (the last feed accepted, used again when the server answers 304). Cache entries are
// named "<product>-<version>.manifest" and "<product>-<version>.tar.gz".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "download/download.h"
#include "protocol/documents.h"
#include "releasefeed/releasefeed.h"

namespace appupdate {

// Neither the feed nor the cache holds the installed version's manifest and artifact.
const base::Error& ErrNoRollbackRelease();  // "installed version's release is not available"
// A downloaded release manifest does not name the release the feed announced.
const base::Error& ErrReleaseMismatch();  // "release manifest does not match the feed"

struct FeedSource {
  std::string URL;            // the feed file, http or https
  std::string TrustedKeyPem;  // the application's built-in Ed25519 public key
  std::string Product;        // e.g. "zantor-document"
  std::string Edition;        // "public" or "testing"
  std::string Channel;        // e.g. "stable"
  std::string InstalledVersion;
  // A feed made longer ago than this is refused (a frozen feed).
  base::Duration MaxFeedAge = std::chrono::hours(24 * 14);
  download::Options Transfer;  // retries, stall bound, redirects, progress
  const base::Clock* Clock = &base::DefaultClock();
};

struct Offer {
  std::string FeedURL;
  int64_t FeedSerial = 0;
  releasefeed::Release Target;
  // The installed version's release, when the feed still lists it.
  std::optional<releasefeed::Release> Installed;
};

// This installation's stable rollout bucket (0..99), drawn once and kept in state.json.
base::Result<int> RolloutBucket(const std::string& userDataPath);

// Fetches the feed (conditionally, with the validators of the last answer), verifies it against
// the trusted key, the highest serial accepted and MaxFeedAge, records it, and returns the offer
// for the installed version, channel and rollout bucket, or none. Every failure names the URL.
base::Result<std::optional<Offer>> CheckForUpdate(const base::Context& ctx, const std::string& userDataPath,
                                                  const FeedSource& source);

struct DownloadedUpdate {
  std::string TargetVersion;
  protocol::CacheReference TargetManifest;
  protocol::CacheReference TargetInstaller;
  std::string RollbackVersion;
  protocol::CacheReference RollbackManifest;
  protocol::CacheReference RollbackInstaller;
};

// The cache keys of a version's manifest and artifact.
std::string ManifestCacheKey(std::string_view product, std::string_view version);
std::string ArtifactCacheKey(std::string_view product, std::string_view version);

// Places the offer's manifest and artifact in the cache, and the installed version's when the
// cache does not hold them (from the feed; ErrNoRollbackRelease when it no longer lists them).
// Entries already cached with the announced size and SHA-256 are not fetched again; a partial
// transfer is resumed. Each manifest must verify with the trusted key and name its release and
// artifact (ErrReleaseMismatch). Progress (source.Transfer.OnProgress) counts all files together.
base::Result<DownloadedUpdate> Download(const base::Context& ctx, const std::string& userDataPath,
                                        const FeedSource& source, const Offer& offer);

}  // namespace appupdate
