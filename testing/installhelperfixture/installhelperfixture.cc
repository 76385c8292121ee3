#include "installhelperfixture/installhelperfixture.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/crypto.h"
#include "operationfixture/tempdir.h"

namespace installhelperfixture {

namespace {

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(len));
  BIO_free(bio);
  return text;
}

// Writes a cache file and points the reference at it.
void putCacheFile(const std::string& userDataPath, protocol::CacheReference& ref, const std::string& content) {
  const bool manifest = ref.Kind == protocol::CacheEntryKindReleaseManifest;
  operationfixture::WriteFile(userDataPath + "/updater/cache/" + (manifest ? "manifests/" : "artifacts/") + ref.CacheKey,
                              content);
  ref.Size = static_cast<int64_t>(content.size());
  ref.SHA256 = base::Sha256Hex(content);
}

}  // namespace

KeyPair NewKeyPair() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  EXPECT_NE(pkey, nullptr);
  BIO* priv = BIO_new(BIO_s_mem());
  BIO* pub = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(priv, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_PUBKEY(pub, pkey);
  EVP_PKEY_free(pkey);
  return {bioText(priv), bioText(pub)};
}

operationfixture::PreparedOperation PrepareSignedOperation(const std::string& userDataPath, const KeyPair& key,
                                                          const SignedOptions& options) {
  operationfixture::Options op = options.Operation;
  auto edit = op.editRequest;
  op.editRequest = [&, edit](protocol::OperationRequestPayload& r) {
    if (!options.CoordinatorSha256.empty()) r.CoordinatorSHA256 = options.CoordinatorSha256;
    if (!options.BundleIdentifier.empty()) r.Installation.BundleIdentifier = options.BundleIdentifier;
    if (!options.ExecutableName.empty()) r.Installation.ExecutableName = options.ExecutableName;
    if (!options.Arch.empty()) r.TargetSystem.Arch = options.Arch;
    struct Side {
      const char* role;
      protocol::Artifact* artifact;
      const std::string* installer;
    } sides[] = {{"target", &r.Target, &options.TargetInstaller}, {"rollback", &r.Rollback, &options.RollbackInstaller}};
    for (const Side& s : sides) {
      putCacheFile(userDataPath, s.artifact->Installer, *s.installer);
      releasemanifest::Manifest m{releasemanifest::SchemaVersion, r.Product.Product,      r.Product.Edition,
                                  r.TargetSystem.Platform,         r.TargetSystem.Arch,     s.artifact->Version,
                                  s.artifact->Installer.SHA256};
      if (options.EditManifest) options.EditManifest(s.role, m);
      auto envelope = releasemanifest::Sign(m, options.SigningKeyPem.empty() ? key.PrivatePem : options.SigningKeyPem);
      EXPECT_TRUE(envelope.ok()) << envelope.error().Message();
      putCacheFile(userDataPath, s.artifact->ReleaseManifest, envelope.ok() ? *envelope : std::string("{}"));
    }
    if (edit) edit(r);
  };
  return operationfixture::PrepareOperation(userDataPath, op);
}

}  // namespace installhelperfixture
