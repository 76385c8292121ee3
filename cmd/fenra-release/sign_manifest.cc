// sign-manifest: a release manifest for one installer, signed.
#include "base/path.h"
#include "release.h"
#include "release_files.h"
#include "releasemanifest/releasemanifest.h"

namespace releasetool {
namespace {

// Upper limit handed to readSmallFile for the private key file; the installer goes through
// digestOf and is not bound by it.
constexpr size_t keyFileMaxBytes = 16384;

}  // namespace

// The exit code tells the cause: exitUsage for flags that do not parse, exitFailure for trouble
// reading or writing, exitRefused when the key or the manifest is not accepted. Signing comes
// before any output, so a refusal leaves nothing written.
int RunSignManifest(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  command cmd("sign-manifest",
              "usage: fenra-release sign-manifest --key PRIVATE --product P --edition E --platform PL --arch A "
              "--version V --installer FILE [--output FILE]",
              err);
  auto flags = cmd.Parse(args, {"--key", "--product", "--edition", "--platform", "--arch", "--version", "--installer"},
                         {"--output"});
  if (!flags) return exitUsage;
  auto& f = *flags;
  auto keyPem = readSmallFile(f["--key"], keyFileMaxBytes);
  if (!keyPem.ok()) return cmd.Fail(keyPem.error(), exitFailure);
  auto key = releasemanifest::LoadPrivateKey(*keyPem);
  if (!key.ok()) return cmd.Fail(key.error(), exitRefused);
  auto digest = digestOf(f["--installer"]);
  if (!digest.ok()) return cmd.Fail(digest.error(), exitFailure);
  releasemanifest::Manifest manifest{releasemanifest::SchemaVersion, f["--product"], f["--edition"], f["--platform"],
                                     f["--arch"], f["--version"], digest->SHA256};
  auto envelope = releasemanifest::Sign(manifest, *key);
  if (!envelope.ok()) return cmd.Fail(envelope.error(), exitRefused);
  const std::string text = *envelope + "\n";
  if (f.count("--output") == 0) {
    out << text;
    // Flushing first lets a failed buffered write show in the stream state tested next.
    out.flush();
    return out ? exitOK : exitFailure;
  }
  const std::string output = base::CleanPath(f["--output"]);
  servedFile file(base::DirName(output), base::BaseName(output), 0600);
  base::Error written = file.Create();
  // A set Error is truthy, so each step runs only while none has failed: Commit is not reached
  // after a failed Write, and the first error is the one reported.
  if (!written) written = file.Write(text);
  if (!written) written = file.Commit();
  if (written) return cmd.Fail(written, exitFailure);
  return exitOK;
}

}  // namespace releasetool
