/*
 * Decides whether an open request may start an install or recovery session, and gathers what a
 * granted session works from. The two decoders turn message bodies into validated requests;
 * OpenChecker::Check then judges the descriptors, the request document, the process on the socket
 * and the signed releases stage by stage, and answers with the first failing stage or a filled
 * grant. InspectPeer identifies the process at the other end, and the grant keeps that identity so
 * that StillThePeer can compare a later reading with it. Contents are read with pread at explicit
 * offsets, so a file position shared with the sender neither matters nor moves. Installers, and
 * the coordinator outside recovery, are hashed while being copied, so each digest describes the
 * bytes in the copy.
 */
#include "open_checks.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <future>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/path.h"
#include "base/text.h"
#include "helperprotocol/helperprotocol.h"
#include "native/fenra_native.h"
#include "protocol/protocol.h"

namespace installhelper {

namespace {

using helperwire::OpenFailure;

// A detail within the protocol's limits: control characters other than tab and line feeds become
// '?', and the text is cut at the byte limit on a character boundary.
std::string safeDetail(std::string text) {
  // Carriage returns are kept too. Each replacement is one byte for one byte, so the length cannot
  // change here.
  for (char& c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7f) c = '?';
  }
  // One malformed sequence costs the text all its non-ASCII bytes: what is left is plain ASCII and
  // therefore valid UTF-8, which the cut below relies on.
  if (!base::IsValidUTF8(text)) {
    for (char& c : text) {
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    }
  }
  if (text.size() > helperwire::maxOpenFailureDetailBytes) {
    // text[cut] is the first byte to be dropped. If it is a continuation byte, the cut would split
    // a character, so it moves back to that character's lead byte, which is dropped as well. With
    // a limit of 10 and a three-byte character at bytes 8 to 10, cut goes from 10 to 8 and the
    // text ends before that character.
    size_t cut = helperwire::maxOpenFailureDetailBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  // A refusal carries some text even when the caller had none to give.
  if (text.empty()) text = "refused";
  return text;
}

// Sets Failure and leaves the grant as constructed. The artifact check in Check also uses it just
// to build a Failure with a bounded detail.
OpenVerdict refuse(std::string_view stage, std::string detail) {
  OpenVerdict v;
  v.Failure = OpenFailure{std::string(stage), safeDetail(std::move(detail))};
  return v;
}

// Every byte behind fd, at most limit (more is an error).
base::Result<std::string> readAll(int fd, size_t limit) {
  std::string out;
  char buf[1 << 16];
  off_t offset = 0;
  for (;;) {
    ssize_t n = base::RetryEintr([&] { return ::pread(fd, buf, sizeof(buf), offset); });
    if (n < 0) return base::SyscallErr("pread", errno);
    if (n == 0) return out;
    // Tested before the append, so out never exceeds limit; a file of exactly limit bytes passes
    // and one more byte gives EFBIG.
    if (out.size() + static_cast<size_t>(n) > limit) return base::SyscallErr("pread", EFBIG);
    out.append(buf, static_cast<size_t>(n));
    offset += n;
  }
}

// The user-data directory of a request document opened at <u>/updater/operations/<id>/request.json:
// the path the descriptor was opened at must have that form and still name the same file.
std::optional<std::string> userDataPathOf(int fd, const std::string& operationId) {
  char link[PATH_MAX];
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(self.c_str(), link, sizeof(link));
  // readlink adds no terminator and silently truncates, so a result that fills the buffer may be
  // incomplete and is refused.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(link)) return std::nullopt;
  std::string path(link, static_cast<size_t>(n));
  // The operation id is part of the suffix, so a request document from another operation's
  // directory does not match. For id X, /home/u/updater/operations/X/request.json yields /home/u.
  // A path that is the suffix alone is refused, since nothing would remain as the user-data
  // directory.
  const std::string suffix = "/updater/operations/" + operationId + "/request.json";
  if (!base::IsAbsolutePath(path) || base::CleanPath(path) != path || path.size() <= suffix.size() ||
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  // The link text is only a name, and the name may have been given to another file since the open.
  // Comparing device and inode ties it to the descriptor, and lstat keeps a symbolic link at that
  // name from passing as the file.
  struct stat byPath {}, byFd {};
  if (::lstat(path.c_str(), &byPath) != 0 || ::fstat(fd, &byFd) != 0 || !S_ISREG(byPath.st_mode) ||
      byPath.st_dev != byFd.st_dev || byPath.st_ino != byFd.st_ino) {
    return std::nullopt;
  }
  return path.substr(0, path.size() - suffix.size());
}

// Words a mismatch for a refusal: describe("x", "1", "2") gives x is "1", the request names "2".
std::string describe(const std::string& what, const std::string& got, const std::string& want) {
  return what + " is \"" + got + "\", the request names \"" + want + "\"";
}

}  // namespace

// Checks the form of the frame: it decodes, its id and digest are a valid reference, and its nonce
// has the form of a digest. Whether the request fits the descriptors and the peer is left to
// OpenChecker::Check.
std::optional<helperwire::OpenRequest> DecodeOpenFrame(std::string_view body) {
  helperwire::OpenRequest request;
  if (helperwire::Decode(body, &request) || !helperwire::ValidReference({request.OperationID, request.RequestDigest}) ||
      !helperwire::ValidDigest(request.Nonce)) {
    return std::nullopt;
  }
  return request;
}

// The operation id and request digest come from the caller's reference and overwrite whatever the
// frame decoded to. This happens before validation, so the action that is validated is the one
// returned, bound to the caller's operation.
std::optional<helperwire::ActionRequest> DecodeActionFrame(std::string_view body,
                                                           const helperwire::Reference& reference) {
  helperwire::ActionRequest action;
  if (helperwire::Decode(body, &action)) return std::nullopt;
  action.OperationID = reference.OperationID;
  action.RequestDigest = reference.RequestDigest;
  if (!helperwire::ValidActionRequest(action)) return std::nullopt;
  return action;
}

// Fills in the effective group and the running executable of pid. info is written only after every
// read and both handle checks have succeeded, so a failure leaves it untouched.
base::Error InspectProcess(int64_t pid, int handle, PeerInfo* info) {
  // The process id alone could name another process by the time /proc is read (the peer ended
  // and its id was reused): the handle on the peer itself must still hold that id before and
  // after the reads.
  auto stillThePeer = [&]() -> base::Error {
    // A negative handle means that only the process id is known; both checks then pass without
    // testing anything.
    if (handle < 0) return {};
    if (int e = FenraRecoveryProcessHandleHolds(handle, pid)) {
      return base::Wrap("peer process " + std::to_string(pid), base::Errno(e));
    }
    return {};
  };
  RETURN_IF_ERROR(stillThePeer());
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat st {};
  // stat follows the exe link to the file being executed, so the result is that file's device and
  // inode, whatever its path says now.
  if (::stat((proc + "/exe").c_str(), &st) != 0) return base::PathErr("stat", proc + "/exe", errno);
  base::UniqueFd status(base::RetryEintr([&] { return ::open((proc + "/status").c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!status) return base::PathErr("open", proc + "/status", errno);
  base::Result<std::string> text = readAll(status.get(), 1 << 16);
  if (!text.ok()) return base::Wrap(proc + "/status", text.error());
  // "Gid:\t<real>\t<effective>\t<saved>\t<file system>"
  const size_t line = text->find("\nGid:\t");
  // The match starts at the line feed, so line + 6 is the first digit of the real id and the next
  // tab ends that id. In "Gid:\t1000\t985\t985\t985" the field after that tab is 985, the
  // effective group. A missing or malformed field leaves effective empty, which is an error below
  // rather than group 0.
  std::optional<uint32_t> effective;
  if (line != std::string::npos) {
    const size_t tab = text->find('\t', line + 6);
    if (tab != std::string::npos) {
      const std::string field = text->substr(tab + 1, text->find_first_of("\t\n", tab + 1) - tab - 1);
      // Ten digits are enough for the largest 32-bit id, 4294967295, and the digit and length
      // tests keep stoull from throwing.
      if (!field.empty() && field.size() <= 10 && field.find_first_not_of("0123456789") == std::string::npos) {
        effective = static_cast<uint32_t>(std::stoull(field));
      }
    }
  }
  if (!effective) return base::PathErr("read", proc + "/status", EINVAL);
  RETURN_IF_ERROR(stillThePeer());
  info->EffectiveGID = *effective;
  info->Executable = {st.st_dev, st.st_ino};
  return {};
}

// Combines two moments: the process id, user and group are the credentials the kernel recorded for
// the connection, while InspectProcess reads the effective group and executable as they are now.
// Check compares both groups with the coordinator group.
base::Result<PeerInfo> InspectPeer(int socketFd) {
  PeerInfo info;
  if (int e = FenraRecoveryPeerCredentials(socketFd, &info.PID, &info.UID)) {
    return base::SyscallErr("getsockopt SO_PEERCRED", e);
  }
  if (int e = FenraRecoveryPeerGroup(socketFd, &info.GID)) return base::SyscallErr("getsockopt SO_PEERCRED", e);
  // A system without process handles has the id only.
  base::UniqueFd handle;
  // ENOPROTOOPT leaves the handle empty and InspectProcess falls back to the id alone. Other
  // errors fail the inspection, so a handle that should be there is not silently done without.
  int raw = -1;
  if (int e = FenraRecoveryPeerProcessHandle(socketFd, &raw); e == 0) {
    handle.Reset(raw);
  } else if (e != ENOPROTOOPT) {
    return base::SyscallErr("getsockopt SO_PEERPIDFD", e);
  }
  RETURN_IF_ERROR(InspectProcess(info.PID, handle ? handle.get() : -1, &info));
  return info;
}

// Hashes without keeping the contents in memory. The size is the number of bytes read, not what
// fstat reports, so size and hash describe the same bytes.
base::Result<FileDigest> DigestOf(int fd) {
  base::Sha256 sha;
  char buf[1 << 16];
  off_t offset = 0;
  for (;;) {
    ssize_t n = base::RetryEintr([&] { return ::pread(fd, buf, sizeof(buf), offset); });
    if (n < 0) return base::SyscallErr("pread", errno);
    if (n == 0) break;
    sha.Update(std::string_view(buf, static_cast<size_t>(n)));
    offset += n;
  }
  return FileDigest{static_cast<uint64_t>(offset), sha.HexDigest()};
}

// Returns an unnamed private copy of fd with the digest of exactly the bytes written to it. Later
// changes to the source reach neither, so callers compare the digest and from then on use the
// copy. The copy's own file position stays at 0, because it is written with pwrite.
base::Result<VerifiedCopy> CopyWhileHashing(int fd, const std::string& dir, uint64_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::SyscallErr("fstat", errno);
  if (!S_ISREG(st.st_mode)) return base::SyscallErr("fstat", EINVAL);
  // Refuses an oversized file before anything is copied. The loop tests the limit again because
  // the file can grow after this fstat.
  if (static_cast<uint64_t>(st.st_size) > limit) return base::SyscallErr("pread", EFBIG);
  base::UniqueFd out;
  // O_TMPFILE gives a file in dir that has no name to open it by and vanishes with its last
  // descriptor. Where the file system or kernel lacks it (EOPNOTSUPP, EISDIR), or dir is empty,
  // the copy goes to anonymous memory instead. Other errors, such as a full disk, are returned and
  // do not move a large copy into memory.
  if (!dir.empty()) {
    out.Reset(base::RetryEintr([&] { return ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); }));
    if (!out && errno != EOPNOTSUPP && errno != EISDIR) return base::PathErr("open", dir, errno);
  }
  if (!out) out.Reset(::memfd_create("verified-copy", MFD_CLOEXEC));
  if (!out) return base::SyscallErr("memfd_create", errno);
  base::Sha256 sha;
  std::vector<char> buf(size_t{1} << 20);
  uint64_t offset = 0;
  for (;;) {
    ssize_t n = base::RetryEintr([&] { return ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset)); });
    if (n < 0) return base::SyscallErr("pread", errno);
    if (n == 0) break;
    if (offset + static_cast<uint64_t>(n) > limit) return base::SyscallErr("pread", EFBIG);
    sha.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    // pwrite may take fewer bytes than asked. If 300 of 1000 bytes are written, the next call
    // starts at buffer position 300 and file position offset + 300; without the loop the copy
    // would differ from its digest.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = base::RetryEintr([&] {
        return ::pwrite(out.get(), buf.data() + done, static_cast<size_t>(n - done), static_cast<off_t>(offset) + done);
      });
      if (w < 0) return base::SyscallErr("pwrite", errno);
      done += w;
    }
    offset += static_cast<uint64_t>(n);
  }
  return VerifiedCopy{FileDigest{offset, sha.HexDigest()}, std::move(out)};
}

// Judges one open request. The descriptor numbers put in the grant are borrowed from in.Messages,
// which must outlive their use, while the installer and coordinator copies belong to the grant.
OpenVerdict OpenChecker::Check(const OpenInput& in) const {
  using namespace helperwire;
  const bool recovery = in.Recovery != nullptr;

  // transport: the messages, their counts and their files.
  if (in.Messages == nullptr) return refuse(OpenFailureStageTransport, "no descriptor messages");
  const auto& messages = *in.Messages;
  // A recovery sends only the artifacts; its request document and expected peer come from
  // in.Recovery instead of a second message.
  const size_t wantMessages = recovery ? 1 : 2;
  if (messages.size() != wantMessages) {
    return refuse(OpenFailureStageTransport, "expected " + std::to_string(wantMessages) + " descriptor messages, got " +
                                                 std::to_string(messages.size()));
  }
  const char wantBytes[2] = {helperprotocol::artifactMessageByte, helperprotocol::sourceMessageByte};
  // The first message holds target manifest, target installer, rollback manifest and rollback
  // installer, in that order. The second holds the coordinator and then the request document.
  // Later code indexes Files by these positions, so the counts must be settled first.
  const size_t wantFiles[2] = {4, 2};
  for (size_t i = 0; i < messages.size(); ++i) {
    const helperserver::MessageByte& m = messages[i];
    if (m.Byte != wantBytes[i] || m.Truncated || m.Files.size() != wantFiles[i]) {
      return refuse(OpenFailureStageTransport, "descriptor message " + std::to_string(i + 1) + " is malformed (byte " +
                                                   std::to_string(static_cast<int>(m.Byte)) + ", " +
                                                   std::to_string(m.Files.size()) + " descriptors)");
    }
    // The size comparisons and the pread loops below need regular files; a pipe, for example, has
    // no offsets to read at.
    for (size_t j = 0; j < m.Files.size(); ++j) {
      struct stat st {};
      if (::fstat(m.Files[j].get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return refuse(OpenFailureStageTransport, "descriptor " + std::to_string(j + 1) + " of message " +
                                                     std::to_string(i + 1) + " is not a regular file");
      }
    }
  }
  OpenVerdict ok;
  // g refers into ok. Failures return a separate verdict made by refuse, so a half-filled grant
  // does not leave this function.
  OpenGrant& g = ok.Grant;
  for (size_t i = 0; i < 4; ++i) g.Artifacts[i] = messages[0].Files[i].get();

  // request: the open request, the document behind its descriptor, and this daemon's product.
  const OpenRequest& req = in.Request;
  const protocol::OperationRequestPayload& payload = req.Request;
  if (!helperprotocol::ValidOpenRequest(req)) return refuse(OpenFailureStageRequest, "open request is invalid");
  if (recovery) {
    g.RequestBytes = in.Recovery->RequestBytes;
  } else {
    base::Result<std::string> bytes = readAll(messages[1].Files[1].get(), protocol::RequestMaxBytes);
    if (!bytes.ok()) return refuse(OpenFailureStageRequest, "request document unreadable: " + bytes.error().Message());
    g.RequestBytes = std::move(*bytes);
  }
  // The digest is taken over the raw bytes before they are parsed, so the parser sees only a
  // document that matches the request's digest.
  if (base::Sha256Hex(g.RequestBytes) != req.RequestDigest) {
    return refuse(OpenFailureStageRequest, "request document does not match its digest");
  }
  base::Result<protocol::OperationRequestPayload> document = protocol::ParseOperationRequestPayload(g.RequestBytes);
  if (!document.ok()) return refuse(OpenFailureStageRequest, "request document is invalid: " + document.error().Message());
  // The payload sent in the frame must equal the one in the hashed document. After this, reading
  // payload is the same as reading the document, and the checks below use payload throughout.
  if (!(*document == payload)) return refuse(OpenFailureStageRequest, "request document differs from the open request");
  if (payload.Product.Product != product_.Product) {
    return refuse(OpenFailureStageRequest, describe("this helper's product", product_.Product, payload.Product.Product));
  }
  if (payload.Installation.BundleIdentifier != product_.BundleIdentifier ||
      payload.Installation.ExecutableName != product_.ExecutableName) {
    return refuse(OpenFailureStageRequest, "request names another installed application");
  }
  const protocol::SourcePrincipal& principal = payload.SourceApplication.Principal;
  if (principal.Kind != protocol::PrincipalKindPosix || !principal.UID) {
    return refuse(OpenFailureStageRequest, "request names no posix user");
  }
  g.UID = *principal.UID;
  // In a recovery UserDataPath and CoordinatorFd are not set here, as there is no second message
  // to take them from.
  if (!recovery) {
    std::optional<std::string> userData = userDataPathOf(messages[1].Files[1].get(), req.OperationID);
    if (!userData) return refuse(OpenFailureStageRequest, "request document is not in the operation's directory");
    g.UserDataPath = *userData;
    g.CoordinatorFd = messages[1].Files[0].get();
  }

  // peerInspection
  base::Result<PeerInfo> peer = inspect_ ? inspect_(in.SocketFd) : base::Result<PeerInfo>(base::Errno(ENOSYS));
  // With no inspect_ function set, the result is ENOSYS, so the request is refused and not let
  // through unexamined.
  if (!peer.ok()) return refuse(OpenFailureStagePeerInspection, "peer is unreadable: " + peer.error().Message());

  // peerAuthentication
  if (peer->UID != *principal.UID) {
    return refuse(OpenFailureStagePeerAuthentication, "peer user " + std::to_string(peer->UID) +
                                                          " is not the operation's user " +
                                                          std::to_string(*principal.UID));
  }
  if (!recovery) {
    // Only the installed coordinator, run as installed, holds an install session: the kernel gives
    // it the coordinator group (setgid) only when nobody traces it, and then runs it in secure
    // execution (no preloaded or audit libraries), and it drops the group before executing
    // anything else. The group at connect time and now, and the file run now, must all say so.
    const CoordinatorIdentity* want = in.Coordinator;
    // Reasons that lie with the installation come before those that lie with the peer: without a
    // group id or with a standing refusal, there is nothing meaningful to compare the peer with.
    if (want == nullptr) return refuse(OpenFailureStagePeerAuthentication, "no installed coordinator to compare with");
    if (!want->GID) {
      return refuse(OpenFailureStagePeerAuthentication,
                    "coordinator group \"" + want->Group +
                        "\" does not exist (fenra-install-helper service init creates it): nothing can be installed");
    }
    if (!want->Refusal.empty()) return refuse(OpenFailureStagePeerAuthentication, want->Refusal);
    // This is the group recorded for the connection; the next test uses the effective group read
    // from /proc. A process that connected with the group and has since dropped it passes here and
    // fails there.
    if (peer->GID != *want->GID) {
      return refuse(OpenFailureStagePeerAuthentication,
                    "peer connected without the coordinator group (gid " + std::to_string(peer->GID) +
                        "): it is not the installed coordinator run untraced");
    }
    if (peer->EffectiveGID != *want->GID) {
      return refuse(OpenFailureStagePeerAuthentication, "peer no longer has the coordinator group");
    }
    if (!(peer->Executable == want->Executable)) {
      return refuse(OpenFailureStagePeerAuthentication, "peer process does not run the installed coordinator");
    }
  }
  if (recovery) {
    // A recovery coordinator is recognised by the process id, user and executable in in.Recovery;
    // the coordinator group plays no part.
    if (peer->PID != in.Recovery->PID || peer->UID != in.Recovery->UID || !(peer->Executable == in.Recovery->Executable)) {
      return refuse(OpenFailureStagePeerAuthentication, "peer is not the recovery coordinator this helper started");
    }
  }
  // The cache files are checked on a thread of their own while the coordinator is copied and
  // hashed here; the verdicts are still given stage by stage. Each file is read once: the manifests
  // into memory (hashed and verified from those bytes), the installers into private copies while
  // they are hashed, and only once both manifests are signed (so only a release's own installers
  // are ever copied). The future's end waits for the thread on every path.
  struct artifactsOutcome {
    // When this is set the other members may be partly filled and are ignored by the code that
    // collects the outcome.
    std::optional<OpenFailure> failure;
    releasemanifest::Manifest manifests[2];
    base::UniqueFd copies[2];
  };
  // Runs on another thread and captures by reference. It reads g.Artifacts, payload and the
  // checker's members, while the calling thread meanwhile writes only g.Coordinator. Code added
  // between the start of the thread and get() must not touch what is read here.
  auto checkArtifacts = [&]() -> artifactsOutcome {
    artifactsOutcome out;
    auto fail = [&](std::string_view stage, std::string detail) {
      out.failure = refuse(stage, std::move(detail)).Failure;
      return std::move(out);
    };
    // Same order as the first message's files, so for release m (0 target, 1 rollback) the
    // manifest is at 2 * m and the installer at 2 * m + 1. The rollback installer, for example, is
    // at 3.
    const protocol::CacheReference* refs[4] = {&payload.Target.ReleaseManifest, &payload.Target.Installer,
                                               &payload.Rollback.ReleaseManifest, &payload.Rollback.Installer};
    const char* names[4] = {"target manifest", "target", "rollback manifest", "rollback"};
    // A wrong size is found here for all four files before any of them is read.
    for (size_t i = 0; i < 4; ++i) {
      struct stat st {};
      if (::fstat(g.Artifacts[i], &st) != 0) return fail(OpenFailureStageArtifacts, std::string(names[i]) + " unreadable");
      if (static_cast<uint64_t>(st.st_size) != static_cast<uint64_t>(refs[i]->Size)) {
        return fail(OpenFailureStageArtifacts, std::string(names[i]) + " has " + std::to_string(st.st_size) +
                                                   " bytes, its cache reference " + std::to_string(refs[i]->Size));
      }
    }
    std::string envelopes[2];
    bool tooLarge[2] = {false, false};
    for (size_t m = 0; m < 2; ++m) {
      const size_t i = 2 * m;
      base::Result<std::string> bytes = readAll(g.Artifacts[i], releasemanifest::EnvelopeMaxBytes);
      base::Result<FileDigest> digest = base::Errno(EIO);
      if (bytes.ok()) {
        envelopes[m] = std::move(*bytes);
        digest = FileDigest{envelopes[m].size(), base::Sha256Hex(envelopes[m])};
      } else {
        // A file that cannot be read fails again in DigestOf and is refused as unreadable. One
        // that is over the limit has its size and hash compared without being held in memory.
        tooLarge[m] = true;
        digest = DigestOf(g.Artifacts[i]);  // for the verdict only: it is refused as too large anyway
      }
      if (!digest.ok()) return fail(OpenFailureStageArtifacts, std::string(names[i]) + " unreadable");
      // Compares the bytes actually read, since the file may have changed after the fstat above.
      if (digest->Size != static_cast<uint64_t>(refs[i]->Size)) {
        return fail(OpenFailureStageArtifacts, std::string(names[i]) + " has " + std::to_string(digest->Size) +
                                                   " bytes, its cache reference " + std::to_string(refs[i]->Size));
      }
      if (digest->Sha256 != refs[i]->SHA256) {
        return fail(OpenFailureStageArtifacts, std::string(names[i]) + " does not have its cache reference's SHA-256");
      }
    }
    // releaseAuthorization, decided here but given after the installers' verdicts.
    std::optional<OpenFailure> release;
    const protocol::Artifact* artifacts[2] = {&payload.Target, &payload.Rollback};
    for (size_t m = 0; m < 2 && !release; ++m) {
      const char* which = m == 0 ? "target" : "rollback";
      if (tooLarge[m]) {
        release = refuse(OpenFailureStageReleaseAuthorization, std::string(which) + " manifest is too large").Failure;
        break;
      }
      if (key_ == nullptr) {
        release = refuse(OpenFailureStageReleaseAuthorization, "no trusted key").Failure;
        break;
      }
      // Verify works on the bytes hashed above, not on the descriptor, so the signature and the
      // SHA-256 cover the same content.
      base::Result<releasemanifest::Manifest> verified = releasemanifest::Verify(envelopes[m], *key_);
      if (!verified.ok()) {
        release = refuse(OpenFailureStageReleaseAuthorization,
                         std::string(which) + " manifest: " + verified.error().Message()).Failure;
        break;
      }
      const protocol::Artifact& a = *artifacts[m];
      // Binds the signed manifest to the request: each value the request claims must equal what
      // the manifest says. The installer digest matters most, as it carries the manifest's
      // signature over to the installer file, whose own hash is compared with the same request
      // value below.
      const std::pair<const char*, std::pair<const std::string*, const std::string*>> fields[] = {
          {"product", {&verified->Product, &payload.Product.Product}},
          {"edition", {&verified->Edition, &payload.Product.Edition}},
          {"platform", {&verified->Platform, &payload.TargetSystem.Platform}},
          {"architecture", {&verified->Arch, &payload.TargetSystem.Arch}},
          {"version", {&verified->Version, &a.Version}},
          {"installer SHA-256", {&verified->InstallerSha256, &a.Installer.SHA256}},
      };
      for (const auto& [field, values] : fields) {
        if (*values.first != *values.second) {
          release = refuse(OpenFailureStageReleaseAuthorization,
                           describe(std::string(which) + " manifest's " + field, *values.first, *values.second))
                        .Failure;
          // Leaves the field loop only; the outer loop then ends on its !release condition, so the
          // first mismatch is the one reported.
          break;
        }
      }
      if (!release) out.manifests[m] = std::move(*verified);
    }
    // Returning here means that no installer is copied unless both manifests verified and matched
    // the request.
    if (release) {
      out.failure = release;
      return out;
    }
    // The declared size is also the copy's limit, so a file that has grown stops there and is
    // refused. One that has shrunk copies without error and is caught by the size comparison.
    for (size_t m = 0; m < 2; ++m) {
      const size_t i = 2 * m + 1;
      base::Result<VerifiedCopy> copy =
          CopyWhileHashing(g.Artifacts[i], copyDirectory_, static_cast<uint64_t>(refs[i]->Size));
      if (!copy.ok()) return fail(OpenFailureStageArtifacts, std::string(names[i]) + " unreadable");
      if (copy->Digest.Size != static_cast<uint64_t>(refs[i]->Size) || copy->Digest.Sha256 != refs[i]->SHA256) {
        return fail(OpenFailureStageArtifacts, std::string(names[i]) + " does not have its cache reference's SHA-256");
      }
      out.copies[m] = std::move(copy->File);
    }
    return out;
  };
  // Declared after everything the lambda refers to, so it is destroyed first. The destructor of a
  // std::async future waits for its thread, and an early return below therefore cannot leave the
  // thread using locals that are gone.
  std::future<artifactsOutcome> artifactsChecked;
  if (!recovery) {
    // The descriptor must be the very file the peer executes. Otherwise a peer could run one
    // program and send another with the expected hash.
    base::Result<helperserver::FileIdentity> coordinator = helperserver::IdentityOf(g.CoordinatorFd);
    if (!coordinator.ok() || !(*coordinator == peer->Executable)) {
      return refuse(OpenFailureStagePeerAuthentication, "peer process does not run the coordinator it sent");
    }
    artifactsChecked = std::async(std::launch::async, checkArtifacts);
    base::Result<VerifiedCopy> copy = CopyWhileHashing(g.CoordinatorFd, copyDirectory_, maxCoordinatorBytes);
    if (!copy.ok() && base::IsErrno(copy.error(), EFBIG)) {
      return refuse(OpenFailureStagePeerAuthentication,
                    "coordinator is larger than " + std::to_string(maxCoordinatorBytes) + " bytes");
    }
    // Identity with the running file was shown above; this ties its contents to the digest the
    // request names. The session then gets the copy, which later writes to the installed file do
    // not change.
    if (!copy.ok() || copy->Digest.Sha256 != payload.CoordinatorSHA256) {
      return refuse(OpenFailureStagePeerAuthentication, "coordinator does not have the request's SHA-256");
    }
    g.Coordinator = std::move(copy->File);
  } else {
    artifactsChecked = std::async(std::launch::async, checkArtifacts);
  }

  // artifacts and releaseAuthorization
  artifactsOutcome checked = artifactsChecked.get();
  if (checked.failure) {
    OpenVerdict refused;
    refused.Failure = checked.failure;
    return refused;
  }
  g.TargetManifest = std::move(checked.manifests[0]);
  g.RollbackManifest = std::move(checked.manifests[1]);
  g.TargetInstaller = std::move(checked.copies[0]);
  g.RollbackInstaller = std::move(checked.copies[1]);
  // No release moves the installation backwards: the target is newer than what was installed
  // when the transaction began, and a rollback restores exactly that.
  if (in.Installed == nullptr || in.Installed->Version.empty()) {
    return refuse(OpenFailureStageReleaseAuthorization, "no installed application of this product to update");
  }
  if (!in.Installed->Refusal.empty()) return refuse(OpenFailureStageReleaseAuthorization, in.Installed->Refusal);
  const std::string& installed = in.Installed->Version;
  // The versions come from the signed manifests. With 1.4.0 installed, target 1.5.0 with rollback
  // 1.4.0 passes, while rollback 1.3.0 is refused even if its manifest is signed. The rollback
  // test is plain string equality, so another spelling of the same version does not match.
  if (!protocol::newerVersion(g.TargetManifest.Version, installed)) {
    return refuse(OpenFailureStageReleaseAuthorization,
                  "target version " + g.TargetManifest.Version + " is not newer than the installed " + installed);
  }
  if (g.RollbackManifest.Version != installed) {
    return refuse(OpenFailureStageReleaseAuthorization,
                  "rollback version " + g.RollbackManifest.Version + " is not the installed " + installed);
  }
  g.InstalledVersion = installed;
  // Kept as the reference reading for StillThePeer.
  g.Peer = *peer;
  return ok;
}

// Inspects the socket again and returns the first difference from the authenticated reading, or
// nothing if they agree. The effective group and executable are what can change within one
// process: dropping the group or executing another program shows up there while the process id
// stays the same. A failed inspection counts as a difference.
std::optional<std::string> OpenChecker::StillThePeer(int socketFd, const PeerInfo& authenticated) const {
  base::Result<PeerInfo> now = inspect_ ? inspect_(socketFd) : base::Result<PeerInfo>(base::Errno(ENOSYS));
  if (!now.ok()) return "peer is unreadable: " + now.error().Message();
  if (now->PID != authenticated.PID || now->UID != authenticated.UID || now->GID != authenticated.GID) {
    return "peer is another process";
  }
  if (now->EffectiveGID != authenticated.EffectiveGID) return "peer changed its group";
  if (!(now->Executable == authenticated.Executable)) return "peer runs another program";
  return std::nullopt;
}

}  // namespace installhelper
