// The install engine: installs an application bundle shipped as a tar archive (optionally gzip)
// of the ".app" directory.
//
// Every transaction works in one directory beside the application, on the same file system:
//   <applications>/.<bundle name>.<transaction>/            (root, 0700)  the work directory
//   <work>/target/<bundle name>, <work>/rollback/<bundle name>           the staged bundles
//   <work>/target.swap, <work>/rollback.swap                              a role's swap started
// Staging unpacks an archive into <work>/<role>/ (in a child process, see RunExtractor), flushes
// it and checks the staged bundle. Swapping exchanges <applications>/<bundle name> with the staged
// bundle in one rename, so the installed bundle is always the old or the new one, whole; after an
// exchange <work>/<role>/<bundle name> holds the bundle that was replaced (the backup). Finalizing
// with "cleanup" removes the work directory, "preserve" keeps only the backup of the first swap.
//
// The applications directory must be root's and writable by nobody else. Everything inside it is
// reached through directory descriptors opened without following symbolic links and checked with
// fstat (owner, mode, file system), never by walking a path again, so a path swapped by anyone
// cannot redirect a write, an extraction or a removal out of the work tree.
//
// Only Swap changes the applications directory's entry for the bundle. A caller that records
// progress (before and after each call) judges an interrupted swap with JudgeSwap.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appbundle/appbundle.h"
#include "base/context.h"
#include "base/result.h"
#include "helperwire/action.h"
#include "protocol/documents.h"
#include "updatecapability/updatecapability.h"

namespace bundleinstall {

// The applications directory is missing, not a directory, a symbolic link, not owned by the
// expected owner, or writable by its group or others.
const base::Error& ErrUnsafeApplicationsDirectory();  // "applications directory is unsafe"
// The archive could not be read as a tar archive of the bundle, or its bytes do not have the
// expected SHA-256.
const base::Error& ErrInvalidArchive();  // "installer archive is invalid"
// The extractor child did not unpack the archive (refused entry, bad archive, failure, signal) or
// could not be started; a child ended because ctx ended gives ctx's error instead.
const base::Error& ErrExtractionFailed();  // "installer extraction failed"
// The staged bundle does not declare the expected identity, version or capability marker.
const base::Error& ErrStagedBundleMismatch();  // "staged application does not match"
// Stage was asked for a role whose swap has started: <work>/<role> may hold the replaced bundle,
// which staging must never remove. JudgeSwap tells what happened.
const base::Error& ErrSwapStarted();  // "application swap already started"
// Settings::CoordinatorGroup names no group of this system.
const base::Error& ErrCoordinatorGroupMissing();  // "coordinator group does not exist"
// The coordinator inside a bundle directory.
inline constexpr const char* CoordinatorPath = "Contents/Resources/updater/ravelon";
// The coordinator's mode once staged with a coordinator group: setgid, read and run by all.
inline constexpr mode_t CoordinatorMode = 02755;
// The group id of name; ErrCoordinatorGroupMissing when there is none.
base::Result<gid_t> LookUpGroup(const std::string& name);

// Nothing is staged for the role (Swap without a successful Stage).
const base::Error& ErrNotStaged();  // "no staged application"
// The layout, the expectation's bundle name, an archive reference or a finalization policy is
// invalid, or the work directory is not a private directory of the owner.
const base::Error& ErrInvalidLayout();  // "install layout is invalid"

enum class Role { kTarget, kRollback };
std::string_view RoleName(Role role);  // "target", "rollback"

// Where one transaction installs. ApplicationsDir is absolute and clean; BundleName a valid
// bundle name ("Foo.app"); Transaction names the work directory, 1 to 64 of [a-z0-9-] (an
// operation identifier fits).
struct Layout {
  std::string ApplicationsDir;
  std::string BundleName;
  std::string Transaction;
};
bool ValidLayout(const Layout& layout);
std::string ApplicationPath(const Layout& layout);             // <applications>/<bundle>
std::string WorkDirectory(const Layout& layout);               // <applications>/.<bundle>.<transaction>
std::string StagingDirectory(const Layout& layout, Role role);  // <work>/<role>
std::string StagedBundlePath(const Layout& layout, Role role);  // <work>/<role>/<bundle>
std::string SwapMarkerPath(const Layout& layout, Role role);    // <work>/<role>.swap

// One installer archive: an open descriptor (read with pread from offset 0, so a shared file
// offset is never moved) and the SHA-256 its bytes must have. The descriptor stays the caller's.
// It must be a file only root can change whose bytes were verified already (the daemon's private
// copy of the cache file): Prepare decompresses it to measure it, and the extractor checks the
// SHA-256 again only against damage.
struct Archive {
  int Fd = -1;
  std::string Sha256;
};

// What the staged bundle must declare: the Info.plist identity (BundleName must equal the
// layout's) and the capability marker (Platform "macos").
struct Expectation {
  appbundle::Identity Bundle;
  updatecapability::InstalledExpectation Capability;
};

// Free space of the volume holding a path.
struct VolumeSpace {
  uint64_t AvailableBytes = 0;
};
using VolumeSpaceFn = std::function<base::Result<VolumeSpace>(const std::string& path)>;
VolumeSpaceFn SystemVolumeSpace();  // statvfs: f_bavail * f_frsize

inline constexpr uint64_t defaultMaxUnpackedBytes = uint64_t{8} << 30;

struct Settings {
  // The program and leading arguments that start the extractor (RunExtractor); [0] is an
  // absolute path, executed directly with an empty environment. The engine appends the
  // extractor's flags.
  std::vector<std::string> ExtractorCommand;
  uid_t Owner = 0;  // owner of the applications directory and of every installed entry
  // When set, the staged bundle's coordinator (CoordinatorPath) is made Owner:<this group>,
  // mode 02755, before the bundle can be swapped in: the kernel then runs it with that group in
  // secure-execution mode, which is what the install helper authenticates its peer by. A group
  // that does not exist fails the stage (ErrCoordinatorGroupMissing).
  std::string CoordinatorGroup;
  VolumeSpaceFn VolumeSpace = SystemVolumeSpace();
  uint64_t MarginBytes = uint64_t{64} << 20;  // free space kept beyond the unpacked sizes
  // Extraction output kept for the diagnostics.
  size_t MaxOutputBytes = helperwire::maxInstallerOutputBytes;
  // The most an archive may unpack to (sum of its regular files); more refuses it, in Prepare
  // before anything is written and in the extractor before the file that would pass it.
  uint64_t MaxUnpackedBytes = defaultMaxUnpackedBytes;
};

// ---- Prepare ----

// What an archive unpacks to.
struct ArchiveSize {
  uint64_t Entries = 0;
  uint64_t Bytes = 0;  // sum of regular file sizes
};
// Reads every header of the archive (a plain tar archive's contents are skipped over unread);
// ErrInvalidArchive when it is not a readable tar (or gzip tar) archive of the bundle directory
// bundleName whose entries all pass the extractor's rules. The bytes are not hashed here: the
// extractor checks the SHA-256 of every byte it unpacks, and a file that changes after it was
// measured is refused there. Nothing is written.
// More than maxBytes unpacked, or more than 500,000 entries, refuse it (ErrInvalidArchive).
base::Result<ArchiveSize> MeasureArchive(const base::Context& ctx, const Archive& archive,
                                         std::string_view bundleName, uint64_t maxBytes = defaultMaxUnpackedBytes);

// The applications directory exists, is a directory and not a symbolic link, is owned by owner
// and is writable by nobody else (group included); else ErrUnsafeApplicationsDirectory (or a
// system error).
base::Error CheckApplicationsDirectory(const std::string& dir, uid_t owner);

struct PrepareOutcome {
  uint64_t RequiredBytes = 0;   // unpacked sizes (rounded to blocks) plus the margin
  uint64_t AvailableBytes = 0;  // free space on the applications directory's volume
  // Set when the space does not suffice (volume "destination"); the caller answers
  // "INSUFFICIENT_DISK_SPACE" with it.
  std::optional<protocol::DiskSpaceOutcome> Insufficient;
};
// Checks the applications directory, measures every archive (the target and the rollback: both
// may be unpacked beside the installed bundle during one transaction), compares with the free
// space and creates the work directory. Changes nothing else.
base::Result<PrepareOutcome> Prepare(const base::Context& ctx, const Settings& settings, const Layout& layout,
                                     const std::vector<Archive>& archives);

// ---- Stage ----

// The identity of a directory entry.
struct FileIdentity {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct StageOutcome {
  // The extractor run; Started false when it could not be started (or Stage failed before).
  helperwire::InstallerDiagnostics Diagnostics;
  FileIdentity Staged;  // the staged bundle directory, valid when Error is empty
  base::Error Error;    // empty on success
};
// Checks the applications directory again (CheckApplicationsDirectory), removes what an
// earlier attempt left in <work>/<role>, unpacks the archive there through the
// extractor child (bounded by ctx: on its end the child is killed), flushes the file system,
// and checks the staged bundle against the expectation (appbundle::Verify with the settings'
// owner and updatecapability::VerifyInstalled). The applications directory's bundle is never
// touched. On failure the staging directory is removed again. Errors: ErrExtractionFailed,
// ErrStagedBundleMismatch, ErrSwapStarted, ctx's error, ErrInvalidLayout, system errors.
StageOutcome Stage(const base::Context& ctx, const Settings& settings, const Layout& layout, Role role,
                   const Archive& archive, const Expectation& expectation);

// ---- Swap ----

struct SwapOutcome {
  bool Replaced = false;  // a bundle was installed before and is now the backup in <work>/<role>
};
// Puts the staged bundle of the role in place: records (durably) that the role's swap started,
// then renameat2 RENAME_EXCHANGE when a bundle is installed, else a rename that never replaces;
// then flushes both directories. ErrNotStaged when <work>/<role>/<bundle> does not exist. Must
// not be repeated after it succeeded (it would swap back): after an interruption, or an error
// from the flushes that follow the rename, use JudgeSwap; kNotSwapped means Swap may run again.
base::Result<SwapOutcome> Swap(const Layout& layout, Role role);

// What is at the application path now.
struct InstalledBundle {
  bool Present = false;
  FileIdentity Identity;  // when present
  std::string Version;    // CFBundleShortVersionString, empty when unreadable or absent
  std::string BundleIdentifier;
};
base::Result<InstalledBundle> InspectInstalled(const Layout& layout);

enum class SwapState {
  kNotSwapped,  // the staged bundle (by identity) is still at <work>/<role>
  kSwapped,     // the staged bundle is at the application path
  kUnknown,     // neither: something else changed the tree
};
// Removes the role's swap marker (through the work directory's descriptor), so that the role may
// be staged again; absent is fine. Only for a swap known not to have put the staged bundle in place.
base::Error ClearSwapMarker(const Layout& layout, Role role);

// Judges a swap from the staged bundle's identity recorded before it (StageOutcome::Staged).
base::Result<SwapState> JudgeSwap(const Layout& layout, Role role, const FileIdentity& staged);

// ---- Finalize ----

// "cleanup" removes the work directory (absent is fine, so a repeat succeeds); "preserve" keeps
// only the backup: <work>/<role> and its marker of the first role whose swap started (target
// before rollback), and removes everything else (the whole work directory when no swap started).
// Both remove through descriptors (see removeAt in the source). Any other policy: ErrInvalidLayout.
base::Error Finalize(const Layout& layout, std::string_view policy);

// Removes every work directory of the bundle in the applications directory whose transaction keep
// does not claim (retention: the daemon keeps the open transactions and the last preserved one).
base::Error RemoveWorkDirectories(const std::string& applicationsDir, const std::string& bundleName,
                                  const std::function<bool(std::string_view transaction)>& keep);

// Puts back the bundle the role's swap replaced: only while the installed bundle is still the
// one that swap put in place (staged) and the backup verifies as the bundle backup, owned by the
// settings' owner; one RENAME_EXCHANGE, then both directories flushed. ErrNotStaged when the swap
// never started or the installed bundle is another; ErrStagedBundleMismatch when the backup does
// not verify.
base::Error RestoreBackup(const Settings& settings, const Layout& layout, Role role, const FileIdentity& staged,
                          const appbundle::Identity& backup);

// Called with each directory's path once removal holds it open and before it is read; tests use
// it to swap paths at that moment. Not thread-safe: set it only while nothing is removed.
void SetRemovalHookForTesting(std::function<void(const std::string& path)> hook);

// ---- Extractor child ----

// Entry of the extractor mode. argv[0] is the mode's name (ignored), then the flags
//   --archive-fd N --staging-fd M --bundle-name NAME --sha256 HEX --max-bytes B
// It unpacks the archive read from descriptor N into the directory open as descriptor M, which
// must be empty, creating every entry below that descriptor (openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV for its parent) and never more than B bytes of files:
// every entry must lie under NAME/, be a directory, regular file or symbolic link (a hard link
// only to a regular file of the archive), with no absolute path, no "..", no link leaving NAME,
// no setuid or setgid bit; entries are owned by the running user (root), directories get 0755,
// files 0755 when any execute bit is set and 0644 otherwise. The bytes read must hash to HEX.
// Writes short progress and refusal lines to standard output. Exit codes: 0 unpacked, 64
// invalid invocation, 65 archive refused, 70 failure.
int RunExtractor(int argc, char** argv);

// Called by RunExtractor with each entry's name right before it is created; tests run the
// extractor in their own process and swap paths at that moment.
void SetExtractionHookForTesting(std::function<void(const std::string& entry)> hook);

inline constexpr int extractorExitRefused = 65;

}  // namespace bundleinstall
