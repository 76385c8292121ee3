/*
 * Runs OpenChecker on real files and descriptors with a peer the test makes up, and InspectPeer on
 * a real process. The fixture prepares one signed operation in a temporary directory. valid()
 * opens its files into an input that is accepted, a case then changes that input or the files
 * behind it, and check() gives it to a new checker whose inspector answers with the peer stored in
 * the input. Refusal cases may rewrite the operation's request.json, so it is restored before
 * valid() opens it again. InspectPeerTest does without the fixture and needs root for its second
 * half.
 */
#include "open_checks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <functional>
#include <string>

#include "base/crypto.h"
#include "helperprotocol/helperprotocol.h"
#include "helperwire/open.h"
#include "installhelperfixture/installhelperfixture.h"
#include "operationfixture/tempdir.h"
#include "testchild/testchild.h"

namespace installhelper {
namespace {

using helperserver::MessageByte;
using operationfixture::WriteFile;

// A failed open is recorded but does not stop the caller, which goes on with an empty descriptor.
base::UniqueFd openRead(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd) << path;
  return fd;
}

// Device and inode, so a copy with equal bytes is another identity. A link is followed to its
// target.
helperserver::FileIdentity identity(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}

// Everything an open exchange brings, valid until a case breaks it.
struct Inputs {
  // valid() puts the artifact message at index 0 and the source message at index 1; the cases
  // address them by these positions.
  std::vector<MessageByte> messages;
  helperwire::OpenRequest request;
  // An error until valid() fills it in. A case that stores an error here makes the inspection
  // itself fail.
  base::Result<PeerInfo> peer = base::Errno(ENOSYS);
  // Unset means an ordinary install session; set, check() passes it on and the exchange is judged
  // as a recovery connection.
  std::optional<RecoveryExpectation> recovery;
  InstalledRelease installed;
  CoordinatorIdentity coordinator;
};

// Needs no group of that id on the system, since peer and expected coordinator both take it from
// here. It must differ from 1000, which the cases use as the wrong group.
constexpr uint32_t coordinatorGroup = 4321;

// Every test gets its own directory, key pair and signed operation, so files rewritten by one test
// never reach another.
class OpenChecksTest : public testing::Test {
 protected:
  OpenChecksTest() : key_(installhelperfixture::NewKeyPair()) {
    coordinator_ = dir_.Join("coordinator");
    WriteFile(coordinator_, "coordinator program", 0755);
    installhelperfixture::SignedOptions options;
    // Must hash the very text written to the coordinator file above. If the two differ, the
    // exchange is refused at peerAuthentication before artifacts or manifests are looked at.
    options.CoordinatorSha256 = base::Sha256Hex("coordinator program");
    op_ = installhelperfixture::PrepareSignedOperation(dir_.Join("user"), key_, options);
    auto loaded = releasemanifest::LoadPublicKey(key_.PublicPem);
    EXPECT_TRUE(loaded.ok());
    publicKey_ = std::move(*loaded);
  }

  // Manifests and installers lie in separate cache directories: a release manifest resolves to
  // updater/cache/manifests/ plus its key, anything else to updater/cache/artifacts/ plus its key.
  std::string cachePath(const protocol::CacheReference& ref) const {
    bool manifest = ref.Kind == protocol::CacheEntryKindReleaseManifest;
    return op_.userDataPath + "/updater/cache/" + (manifest ? "manifests/" : "artifacts/") + ref.CacheKey;
  }

  // Opens the files afresh on each call, while the open request is built from the operation in
  // memory. The two agree only as long as request.json on disk holds the original bytes.
  Inputs valid() {
    Inputs in;
    MessageByte artifacts;
    artifacts.Byte = helperprotocol::artifactMessageByte;
    // The order is part of the message: 0 is the target manifest, 1 the target installer, 2 the
    // rollback manifest, 3 the rollback installer. The cases replace files by these indexes.
    for (const protocol::CacheReference* ref : {&op_.request.Target.ReleaseManifest, &op_.request.Target.Installer,
                                                 &op_.request.Rollback.ReleaseManifest, &op_.request.Rollback.Installer}) {
      artifacts.Files.push_back(openRead(cachePath(*ref)));
    }
    MessageByte sources;
    sources.Byte = helperprotocol::sourceMessageByte;
    // The coordinator comes first and the request document second, so the cases replace them as
    // files 0 and 1 of message 1.
    sources.Files.push_back(openRead(coordinator_));
    sources.Files.push_back(openRead(op_.Path("request.json")));
    in.messages.push_back(std::move(artifacts));
    in.messages.push_back(std::move(sources));
    auto request = helperprotocol::NewOpenRequest({op_.operationId, op_.requestDigest}, std::string(64, 'a'),
                                                  op_.RequestDocument());
    EXPECT_TRUE(request.ok());
    in.request = *request;
    // The group when connected and the group now are both the coordinator's; the cases spoil them
    // one at a time. The process id 4242 is repeated in the recovery test and has to stay equal
    // there.
    in.peer = PeerInfo{4242, *op_.request.SourceApplication.Principal.UID, coordinatorGroup, coordinatorGroup,
                       identity(coordinator_)};
    // The peer's executable, the descriptor sent and the installed coordinator are one file here.
    // The empty refusal says the installed file is as it should be.
    in.coordinator = CoordinatorIdentity{"coordinators", coordinatorGroup, identity(coordinator_), ""};
    // The installed release is the one a rollback returns to: with 1.2.7 installed, the target
    // 1.2.8 moves forward and the rollback leads back to 1.2.7.
    in.installed.Version = op_.request.Rollback.Version;
    return in;
  }

  // The product settings come from the prepared operation, not from the input, so a case that
  // edits the request disagrees with them. The grant borrows descriptors from the input's
  // messages, so the input must outlive the verdict.
  OpenVerdict check(Inputs& in) {
    ProductSettings product{op_.request.Product.Product, op_.request.Installation.BundleIdentifier,
                            op_.request.Installation.ExecutableName};
    base::Result<PeerInfo> peer = in.peer;
    // The inspector ignores its socket and returns the stored peer, which is why -1 can be passed
    // as the socket below.
    OpenChecker checker(&publicKey_, product, [peer](int) { return peer; });
    return checker.Check(
        {-1, &in.messages, in.request, in.recovery ? &*in.recovery : nullptr, &in.installed, &in.coordinator});
  }

  // Replaces file i of message m by a descriptor of path.
  static void replaceFile(Inputs& in, size_t m, size_t i, base::UniqueFd fd) { in.messages[m].Files[i] = std::move(fd); }

  operationfixture::TempDir dir_;
  installhelperfixture::KeyPair key_;
  std::string coordinator_;
  operationfixture::PreparedOperation op_;
  // The checkers keep a pointer to this key, so it must outlive them.
  releasemanifest::Key publicKey_;
};

// The baseline for the refusals below: it shows that the unbroken input passes every stage, so a
// refusal there comes from the one thing the case changed.
TEST_F(OpenChecksTest, ValidExchangeIsGranted) {
  Inputs in = valid();
  OpenVerdict v = check(in);
  ASSERT_FALSE(v.Failure) << v.Failure->Stage << ": " << v.Failure->Detail;
  EXPECT_EQ(v.Grant.UserDataPath, op_.userDataPath);
  EXPECT_EQ(v.Grant.RequestBytes, op_.requestBytes);
  EXPECT_EQ(v.Grant.UID, *op_.request.SourceApplication.Principal.UID);
  EXPECT_EQ(v.Grant.TargetManifest.Version, op_.request.Target.Version);
  EXPECT_EQ(v.Grant.RollbackManifest.InstallerSha256, op_.request.Rollback.Installer.SHA256);
  EXPECT_EQ(v.Grant.InstalledVersion, op_.request.Rollback.Version);
}

// Expecting the exact stage, not just a refusal, shows which check answered. A case must therefore
// leave everything intact that earlier stages look at.
TEST_F(OpenChecksTest, EachBrokenInputIsRefusedAtItsStage) {
  // Serves as wrong request document, wrong executable and wrong-sized installer. For the last,
  // the target installer must not also be 23 bytes long.
  const std::string other = dir_.Join("other");
  WriteFile(other, "something else entirely");
  const std::string fifo = dir_.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const installhelperfixture::KeyPair otherKey = installhelperfixture::NewKeyPair();

  // The request document as the descriptor shows it, with the open request following it.
  auto rewriteRequest = [&](Inputs& in, const std::function<void(protocol::OperationRequestPayload&)>& edit) {
    // Starts from the prepared request and not from the input's, so edits of earlier cases do not
    // add up.
    protocol::OperationRequestPayload p = op_.request;
    edit(p);
    std::string bytes = operationfixture::RequestJSON(p);
    // Written to the document's own path, because a request document outside its operation
    // directory is refused for that alone.
    WriteFile(op_.Path("request.json"), bytes);
    replaceFile(in, 1, 1, openRead(op_.Path("request.json")));
    // The open request and its digest follow the edited document. Otherwise the mismatch would be
    // refused at the request stage, and a case such as the changed user id would never reach
    // peerAuthentication.
    in.request.Request = p;
    in.request.RequestDigest = base::Sha256Hex(bytes);
  };

  // Another target manifest envelope in place of the cache file, with the request naming it, so
  // that only the manifest's content is wrong.
  auto resign = [&](Inputs& in, const std::string& privatePem, const std::function<void(releasemanifest::Manifest&)>& edit) {
    // Product, edition, platform, architecture, version and installer hash are copied from the
    // request, so an edit leaves a single disagreement.
    releasemanifest::Manifest m{1, op_.request.Product.Product, op_.request.Product.Edition,
                                op_.request.TargetSystem.Platform, op_.request.TargetSystem.Arch,
                                op_.request.Target.Version, op_.request.Target.Installer.SHA256};
    edit(m);
    auto envelope = releasemanifest::Sign(m, privatePem);
    // A fatal failure inside a lambda leaves only the lambda: the test is marked failed, but the
    // case goes on with its input unchanged.
    ASSERT_TRUE(envelope.ok());
    std::string path = dir_.Join("manifest");
    WriteFile(path, *envelope);
    replaceFile(in, 0, 0, openRead(path));
    // The request must name the new envelope's size and hash, or the file would be refused at the
    // artifacts stage before its signature or content counts.
    rewriteRequest(in, [&](auto& p) {
      p.Target.ReleaseManifest.Size = static_cast<int64_t>(envelope->size());
      p.Target.ReleaseManifest.SHA256 = base::Sha256Hex(*envelope);
    });
  };

  struct Case {
    std::string name;
    std::function<void(Inputs&)> breakIt;
    std::string_view stage;
  };
  // Listed in the order of the stages. The lambdas capture locals by reference and so must run
  // before the test returns. Release 1.10.0 is chosen as the newer one because a comparison as
  // text would put it before 1.2.8.
  const std::vector<Case> cases = {
      {"three artifact descriptors", [](Inputs& in) { in.messages[0].Files.pop_back(); },
       helperwire::OpenFailureStageTransport},
      {"truncated rights message", [](Inputs& in) { in.messages[0].Truncated = true; },
       helperwire::OpenFailureStageTransport},
      {"no source message", [](Inputs& in) { in.messages.pop_back(); }, helperwire::OpenFailureStageTransport},
      {"messages swapped", [](Inputs& in) { std::swap(in.messages[0], in.messages[1]); },
       helperwire::OpenFailureStageTransport},
      {"a FIFO for the target", [&](Inputs& in) {
         // Without O_NONBLOCK, opening a FIFO for reading waits for a writer, and the test would
         // hang here.
         replaceFile(in, 0, 1, base::UniqueFd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)));
       }, helperwire::OpenFailureStageTransport},
      {"a directory for the request", [&](Inputs& in) { replaceFile(in, 1, 1, openRead(dir_.path())); },
       helperwire::OpenFailureStageTransport},
      {"a socket for the coordinator", [](Inputs& in) {
         replaceFile(in, 1, 0, base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)));
       }, helperwire::OpenFailureStageTransport},
      {"request bytes do not hash to the digest", [&](Inputs& in) { replaceFile(in, 1, 1, openRead(other)); },
       helperwire::OpenFailureStageRequest},
      {"document differs from the open request", [](Inputs& in) { in.request.Request.HealthCheckTimeout += 1; },
       helperwire::OpenFailureStageRequest},
      {"request document outside its operation directory", [&](Inputs& in) {
         // The bytes are the same and still hash to the digest; only the place of the file is
         // wrong.
         std::string copy = dir_.Join("request.json");
         WriteFile(copy, op_.requestBytes);
         replaceFile(in, 1, 1, openRead(copy));
       }, helperwire::OpenFailureStageRequest},
      {"another product", [&](Inputs& in) { rewriteRequest(in, [](auto& p) { p.Product.Product = "other-product"; }); },
       helperwire::OpenFailureStageRequest},
      {"another installed application", [&](Inputs& in) {
         rewriteRequest(in, [](auto& p) { p.Installation.BundleIdentifier = "com.example.other"; });
       }, helperwire::OpenFailureStageRequest},
      {"peer unreadable", [](Inputs& in) { in.peer = base::Errno(ESRCH); }, helperwire::OpenFailureStagePeerInspection},
      {"peer of another user", [](Inputs& in) { in.peer->UID += 1; }, helperwire::OpenFailureStagePeerAuthentication},
      {"peer runs another executable", [&](Inputs& in) { in.peer->Executable = identity(other); },
       helperwire::OpenFailureStagePeerAuthentication},
      // A copy of the coordinator, or one started under the user's tracer, runs without the group.
      {"peer connected without the coordinator group", [](Inputs& in) { in.peer->GID = 1000; },
       helperwire::OpenFailureStagePeerAuthentication},
      {"peer has dropped the coordinator group", [](Inputs& in) { in.peer->EffectiveGID = 1000; },
       helperwire::OpenFailureStagePeerAuthentication},
      {"peer runs and sent a file that is not the installed coordinator", [&](Inputs& in) {
         // Peer, sent descriptor and request hash still agree with one another here; only the
         // comparison with the installed file can refuse them.
         in.coordinator.Executable = identity(other);
       }, helperwire::OpenFailureStagePeerAuthentication},
      {"no coordinator group on this system", [](Inputs& in) { in.coordinator.GID.reset(); },
       helperwire::OpenFailureStagePeerAuthentication},
      {"installed coordinator not setgid", [](Inputs& in) { in.coordinator.Refusal = "not setgid"; },
       helperwire::OpenFailureStagePeerAuthentication},
      {"coordinator does not hash to the request's value", [&](Inputs& in) {
         rewriteRequest(in, [](auto& p) { p.CoordinatorSHA256 = std::string(64, '0'); });
       }, helperwire::OpenFailureStagePeerAuthentication},
      {"user asks for another user", [&](Inputs& in) {
         // The reverse of the peer of another user: the peer stays as it was and the request names
         // a different user.
         rewriteRequest(in, [](auto& p) { *p.SourceApplication.Principal.UID += 7; });
       }, helperwire::OpenFailureStagePeerAuthentication},
      {"target installer of another size", [&](Inputs& in) { replaceFile(in, 0, 1, openRead(other)); },
       helperwire::OpenFailureStageArtifacts},
      {"rollback installer of the same size, other bytes", [&](Inputs& in) {
         // With the size equal, only hashing the content can tell this file from the installer.
         std::string same(static_cast<size_t>(op_.request.Rollback.Installer.Size), 'x');
         WriteFile(dir_.Join("same-size"), same);
         replaceFile(in, 0, 3, openRead(dir_.Join("same-size")));
       }, helperwire::OpenFailureStageArtifacts},
      {"manifest signed by another key", [&](Inputs& in) { resign(in, otherKey.PrivatePem, [](auto&) {}); },
       helperwire::OpenFailureStageReleaseAuthorization},
      {"manifest naming another version", [&](Inputs& in) {
         resign(in, key_.PrivatePem, [](auto& m) { m.Version = "9.9.9"; });
       }, helperwire::OpenFailureStageReleaseAuthorization},
      {"manifest naming another installer", [&](Inputs& in) {
         // The request and the cached installer keep the true hash, so the artifacts stage passes
         // and the signed manifest alone disagrees.
         resign(in, key_.PrivatePem, [](auto& m) { m.InstallerSha256 = std::string(64, 'b'); });
       }, helperwire::OpenFailureStageReleaseAuthorization},
      {"manifest for another edition", [&](Inputs& in) {
         // Switches to whichever edition the operation does not have, so the case holds for any
         // edition the fixture prepares.
         resign(in, key_.PrivatePem, [](auto& m) { m.Edition = m.Edition == "public" ? "testing" : "public"; });
       }, helperwire::OpenFailureStageReleaseAuthorization},
      {"manifest that is not an envelope", [&](Inputs& in) {
         // Breaks the rollback manifest (file 2), where the resigned cases break the target's.
         // Size and hash are updated with it, so the failure is that of the content.
         const std::string plain = "{\"version\":\"1\"}";
         WriteFile(dir_.Join("plain"), plain);
         replaceFile(in, 0, 2, openRead(dir_.Join("plain")));
         rewriteRequest(in, [&](auto& p) {
           p.Rollback.ReleaseManifest.Size = static_cast<int64_t>(plain.size());
           p.Rollback.ReleaseManifest.SHA256 = base::Sha256Hex(plain);
         });
       }, helperwire::OpenFailureStageReleaseAuthorization},
      // The installed release (1.2.7 for this operation: target 1.2.8, rollback 1.2.7).
      {"nothing installed", [](Inputs& in) { in.installed.Version.clear(); },
       helperwire::OpenFailureStageReleaseAuthorization},
      {"the target installed already", [](Inputs& in) { in.installed.Version = "1.2.8"; },
       helperwire::OpenFailureStageReleaseAuthorization},
      {"a newer release installed (a downgrade)", [](Inputs& in) { in.installed.Version = "1.10.0"; },
       helperwire::OpenFailureStageReleaseAuthorization},
      {"a rollback to a release older than the installed one", [](Inputs& in) { in.installed.Version = "1.2.6"; },
       helperwire::OpenFailureStageReleaseAuthorization},
      {"the installed bundle of another edition", [](Inputs& in) { in.installed.Refusal = "another edition"; },
       helperwire::OpenFailureStageReleaseAuthorization},
  };
  const std::string original = op_.requestBytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // rewriteRequest leaves its edited document on disk, and valid() would open that one. Without
    // this, the case after such an edit would fail at the request stage because the bytes no
    // longer match the digest.
    WriteFile(op_.Path("request.json"), original);
    Inputs in = valid();
    c.breakIt(in);
    OpenVerdict v = check(in);
    // Stops the whole test at the first case that is wrongly granted, since the lines below read
    // the failure.
    ASSERT_TRUE(v.Failure.has_value());
    EXPECT_EQ(v.Failure->Stage, c.stage) << v.Failure->Detail;
    // A refusal must also pass the wire format's own check, not just name the right stage.
    EXPECT_TRUE(helperwire::validOpenFailure(*v.Failure)) << v.Failure->Detail;
  }
}

// In recovery the request bytes and the expected process come from the daemon's record instead of
// a source message, so just the artifact message is sent.
TEST_F(OpenChecksTest, RecoveryConnectionIsTheStartedCoordinator) {
  RecoveryExpectation expected{op_.requestBytes, 4242, *op_.request.SourceApplication.Principal.UID,
                               identity(coordinator_)};
  struct Case {
    std::string name;
    std::function<void(Inputs&)> change;
    // Unset when the connection is to be granted.
    std::optional<std::string_view> stage;
  };
  // The space added to the kept request changes nothing in the JSON it holds, but its bytes no
  // longer hash to the digest.
  const std::vector<Case> cases = {
      {"the started coordinator", [](Inputs&) {}, std::nullopt},
      {"another process of the user", [](Inputs& in) { in.peer->PID += 1; },
       helperwire::OpenFailureStagePeerAuthentication},
      {"a source message sent", [&](Inputs& in) {
         // The very message an install session must send; on a recovery connection its presence is
         // the fault.
         MessageByte sources;
         sources.Byte = helperprotocol::sourceMessageByte;
         sources.Files.push_back(openRead(coordinator_));
         sources.Files.push_back(openRead(op_.Path("request.json")));
         in.messages.push_back(std::move(sources));
       }, helperwire::OpenFailureStageTransport},
      {"another request", [&](Inputs& in) { in.recovery->RequestBytes += " "; }, helperwire::OpenFailureStageRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in = valid();
    // Both this and the expectation are set before the case's change, because one case adds a
    // source message again and another edits the kept request.
    in.messages.pop_back();  // no source message in recovery mode
    in.recovery = expected;
    c.change(in);
    OpenVerdict v = check(in);
    if (!c.stage) {
      EXPECT_FALSE(v.Failure.has_value()) << v.Failure->Detail;
      EXPECT_EQ(v.Grant.CoordinatorFd, -1);
    } else {
      ASSERT_TRUE(v.Failure.has_value());
      EXPECT_EQ(v.Failure->Stage, *c.stage) << v.Failure->Detail;
    }
  }
}

// Each action asks again: the session is the authenticated process's, unchanged.
TEST_F(OpenChecksTest, SessionIsLostWhenThePeerChanges) {
  const PeerInfo authenticated{4242, 1000, coordinatorGroup, coordinatorGroup, identity(coordinator_)};
  struct Case {
    std::string name;
    std::function<void(base::Result<PeerInfo>&)> change;
    bool kept;
  };
  // Each change touches one field of the answer or replaces it by an error; an inspector that
  // cannot read the peer ends the session just as a changed peer does.
  const std::vector<Case> cases = {
      {"unchanged", [](base::Result<PeerInfo>&) {}, true},
      {"executed another program", [&](base::Result<PeerInfo>& p) { p->Executable = identity(op_.Path("request.json")); },
       false},
      {"dropped the group", [](base::Result<PeerInfo>& p) { p->EffectiveGID = 1000; }, false},
      {"ended, its connection held by another", [](base::Result<PeerInfo>& p) { p = base::Errno(ESRCH); }, false},
      {"another process", [](base::Result<PeerInfo>& p) { p->PID += 1; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<PeerInfo> now = authenticated;
    c.change(now);
    OpenChecker checker(&publicKey_, {}, [now](int) { return now; });
    // StillThePeer returns the reason for a loss, so no value means the session is kept.
    EXPECT_EQ(!checker.StillThePeer(-1, authenticated).has_value(), c.kept);
  }
}

// The peer is read as the process that connected, and never as another process that holds its
// id by the time it is read: here a sleeper is started under the ended peer's id.
TEST(InspectPeerTest, ReadsTheProcessThatConnectedAndNeverOneThatReusedItsId) {
  testchild::ConnectedPeer peer;
  ASSERT_GT(peer.pid(), 0);
  ASSERT_GE(peer.Connection(), 0);
  struct stat self {};
  ASSERT_EQ(::stat("/proc/self/exe", &self), 0);  // the peer is a fork of this program
  base::Result<PeerInfo> info = InspectPeer(peer.Connection());
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->PID, peer.pid());
  EXPECT_EQ(info->UID, ::geteuid());
  EXPECT_EQ(info->GID, ::getegid());
  EXPECT_EQ(info->EffectiveGID, ::getegid());
  // The extra parentheses keep the macro from taking the comma inside the braces as an argument
  // separator.
  EXPECT_TRUE((info->Executable == helperserver::FileIdentity{self.st_dev, self.st_ino}));

  // Ending is not enough: the kernel keeps the id of an ended process taken until it has been
  // reaped, and the reuse below needs it free.
  peer.End();
  peer.Reap();
  // The connection is still open and its recorded credentials still name the old id, but there is
  // no such process left to read.
  EXPECT_FALSE(InspectPeer(peer.Connection()).ok());
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process under a chosen id needs root";
  // The next process id is chosen through ns_last_pid; another process of the machine may take it
  // first, so attempts are repeated (bounded). The reuser is a fork of this program, so it even runs
  // the executable the peer ran; it waits on a pipe until the test ends.
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  pid_t reuser = -1;
  for (int attempt = 0; attempt < 500 && reuser != peer.pid(); ++attempt) {
    // A child that got another id is ended before the next try, so at most one sleeper exists at a
    // time.
    if (reuser > 0) testchild::KillAndReapPid(reuser);
    // The kernel looks for a free id from the one after this value: for a peer that was 5000,
    // writing 4999 makes the next fork 5000 if it is free. The temporary stream closes at the end
    // of the statement, so the value is written before the fork.
    std::ofstream("/proc/sys/kernel/ns_last_pid") << (peer.pid() - 1);
    reuser = ::fork();
    // The child inherits both ends of the pipe, so the parent closing its own does not wake it; it
    // sleeps until it is killed.
    if (reuser == 0) {
      char b;
      (void)!::read(hold[0], &b, 1);
      ::_exit(0);
    }
    ASSERT_GT(reuser, 0);
  }
  testchild::Child reaped(reuser);  // killed and reaped at the end of the test
  ::close(hold[0]);
  ::close(hold[1]);
  // Comes after the child has been handed to its owner, so a child under the wrong id is ended too
  // when this fails.
  ASSERT_EQ(reuser, peer.pid()) << "could not start a process under id " << peer.pid();
  // The process now under this id runs the same executable as the same user and group, so
  // comparing those cannot tell it apart; InspectPeer has to notice that it is not the process
  // that connected.
  base::Result<PeerInfo> again = InspectPeer(peer.Connection());
  EXPECT_FALSE(again.ok()) << "read process " << again->PID << " as the peer";
}

}  // namespace
}  // namespace installhelper
