// Test support: a daemon in this process whose peers all count as the operation's user running
// this program (the test process is both the coordinator and the daemon), with the product
// installed at each operation's rollback version.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "builddescription/build_settings.h"
#include "daemon.h"
#include "helperdaemon/fixture.h"
#include "installhelperfixture/installhelperfixture.h"
#include "operationfixture/tempdir.h"

namespace installhelper {

// The path of the running program. readlink adds no terminating zero, so the string is built from
// the length it returns; when it fails the result is empty.
inline std::string selfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class InProcessDaemonTest : public testing::Test {
 protected:
  // Each test signs with a key pair of its own. The check is an EXPECT because gtest's ASSERT
  // macros return from the function, which a constructor does not allow.
  InProcessDaemonTest() : key_(installhelperfixture::NewKeyPair()) {
    auto loaded = releasemanifest::LoadPublicKey(key_.PublicPem);
    EXPECT_TRUE(loaded.ok());
    publicKey_ = std::move(*loaded);
  }

  operationfixture::PreparedOperation operation() {
    installhelperfixture::SignedOptions options;
    // The digest of this very program, since the test process is the coordinator that the request
    // names.
    options.CoordinatorSha256 = base::Sha256Hex(operationfixture::ReadFile(selfExe()));
    options.BundleIdentifier = std::string(builddescription::settings::kApplicationIdentifier);
    options.ExecutableName = std::string(builddescription::settings::kExecutableName);
    // The counter gives each operation its own directory: the first call uses user1, the second
    // user2.
    return installhelperfixture::PrepareSignedOperation(dir_.Join("user" + std::to_string(++ops_)), key_, options);
  }

  // Call it once per test: the mkdir below insists on creating the applications directory and
  // fails if it already exists.
  void start(const operationfixture::PreparedOperation& op, base::Duration actionRead = std::chrono::hours(1),
             const std::function<void(TransactionStore&)>& seed = nullptr,
             std::unique_ptr<Engine> engine = nullptr, base::Duration prepareBound = std::chrono::seconds(300)) {
    auto store = TransactionStore::Open(dir_.Join("state"));
    ASSERT_TRUE(store.ok());
    // Seeding comes before the store moves into the daemon, so the daemon finds the seeded records
    // when it starts.
    if (seed) seed(**store);
    DaemonConfig config;
    config.SocketPath = dir_.Join("helper.sock");
    config.ApplicationsDir = dir_.Join("apps");
    config.BundleName = "Zantor Document.app";
    config.ProviderBundleName = std::string(builddescription::settings::kProviderBundleName);
    // The release every operation moves forward from (its rollback version).
    ASSERT_EQ(::mkdir(config.ApplicationsDir.c_str(), 0755), 0);
    installhelperfixture::PlaceBundle(config.ApplicationsDir, op.request.Rollback.Version);
    config.Product = {op.request.Product.Product, op.request.Installation.BundleIdentifier,
                      op.request.Installation.ExecutableName};
    config.ActionReadTimeout = actionRead;
    config.PrepareTimeout = prepareBound;
    // Runs after the defaults above so that a test's values win. ExpectedCoordinator is still
    // assigned afterwards and replaces one set here.
    if (configure_) configure_(config);
    const uint32_t uid = *op.request.SourceApplication.Principal.UID;
    struct stat st {};
    // The device and inode of this executable go into both the expected coordinator and the
    // reported peer, so that the two agree.
    ASSERT_EQ(::stat(selfExe().c_str(), &st), 0);
    // The test program stands for the installed coordinator run setgid to its group.
    static constexpr uint32_t group = 4321;
    config.ExpectedCoordinator = [st] { return CoordinatorIdentity{"coordinators", group, {st.st_dev, st.st_ino}, ""}; };
    // The descriptor is ignored: whoever connects is reported as this process, with the request's
    // user and the expected group.
    PeerInspector peer = [uid, st](int) -> base::Result<PeerInfo> {
      return PeerInfo{::getpid(), uid, group, group, {st.st_dev, st.st_ino}};
    };
    // The configuration is passed as a copy, not moved: the checker's argument reads
    // config.Product in the same call, and the order in which arguments are evaluated is not
    // fixed.
    auto daemon = Daemon::Start(config, std::move(*store), engine ? std::move(engine) : NewBundleEngine({}),
                                OpenChecker(&publicKey_, config.Product, peer));
    ASSERT_TRUE(daemon.ok()) << daemon.error().Message();
    daemon_ = std::move(*daemon);
  }

  helperdaemon::OpenedClient open(const operationfixture::PreparedOperation& op) {
    return helperdaemon::OpenHelperClient(base::WithTimeout(base::Context::Background(), std::chrono::seconds(60)), daemon_->config().SocketPath,
                                          op);
  }

  // Empty unless the error is a rejection that carries a failure, so comparing with a stage name
  // also fails when the open succeeded.
  static std::string stageOf(const helperdaemon::OpenedClient& opened) {
    const auto* rejected = base::As<helperwire::OpenRejectedError>(opened.err);
    return rejected && rejected->Failure ? rejected->Failure->Stage : "";
  }

  operationfixture::TempDir dir_;
  installhelperfixture::KeyPair key_;
  releasemanifest::Key publicKey_;
  // Declared after the directory and the public key, hence destroyed before them: the checker was
  // given the key's address, and the socket and state lie in the directory.
  std::unique_ptr<Daemon> daemon_;
  std::function<void(DaemonConfig&)> configure_;  // applied last by start
  int ops_ = 0;
};

}  // namespace installhelper
