/*
 * Exercises the installed-capability check on real files in a temporary directory. Installation
 * lays out a valid tree, a case then alters the tree, the expectation or one function of the
 * fileSystem, and expectOutcome judges the error. Changes made beforehand go through
 * VerifyInstalled, while changes that must strike in the middle of the check are hooked into a
 * fileSystem and go through verifyInstalledWith. The hooks wrap the system functions or replace
 * them with failing ones.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "base/path.h"
#include "bundlefixture/bundlefixture.h"
#include "gtest/gtest.h"
#include "updatecapability/updatecapability.h"

namespace updatecapability {
namespace {

using base::JoinPath;

// Unavailable means that the check could not be completed, as opposed to an installation found to
// be wrong.
enum class Want { kMatch, kInvalid, kUnavailable };

// Requires the expected error and also the absence of the opposite one, so an error that joined
// both kinds would fail.
void expectOutcome(const base::Error& err, Want want) {
  switch (want) {
    case Want::kMatch:
      EXPECT_FALSE(err) << err.Message();
      break;
    case Want::kInvalid:
      EXPECT_TRUE(base::Is(err, ErrInvalidInstalledCapability())) << err.Message();
      EXPECT_FALSE(base::Is(err, ErrInstalledCapabilityUnavailable())) << err.Message();
      // The parser's own error must not show through when the marker is unreadable as a marker.
      EXPECT_FALSE(base::Is(err, ErrInvalidMarker())) << err.Message();
      break;
    case Want::kUnavailable:
      EXPECT_TRUE(base::Is(err, ErrInstalledCapabilityUnavailable())) << err.Message();
      EXPECT_FALSE(base::Is(err, ErrInvalidInstalledCapability())) << err.Message();
      break;
  }
}

// The text is compact with sorted keys, and tests append to it or swap it in byte for byte. Its
// length stays the same between calls with equal arguments, which the same-size swap below relies
// on.
std::string macOSMarker(const std::string& channel = "stable", const std::string& auto_update = "on") {
  // With auto_update "off" the three native paths become null instead of strings.
  const bool on = auto_update == "on";
  return R"({"appVersion":"2.4.1","autoUpdate":")" + auto_update + R"(","channel":")" + channel +
         R"(","edition":"public","expectedNativePaths":{"coordinator":)" +
         (on ? R"("Contents/Resources/updater/ravelon")" : "null") + R"(,"helper":)" +
         (on ? R"("Contents/Resources/updater/install-helper")" : "null") + R"(,"provider":)" +
         (on ? R"("Contents/Helpers/DocumentProvider.app/Contents/MacOS/brenvik")" : "null") +
         R"(},"operationProtocolVersion":1,"product":"document","schemaVersion":1})";
}

// For Linux and Windows, where the provider is null; the caller supplies paths with or without
// ".exe".
std::string otherMarker(const std::string& coordinator, const std::string& helper) {
  return R"({"appVersion":"2.4.1","autoUpdate":"on","channel":"stable","edition":"public",)"
         R"("expectedNativePaths":{"coordinator":")" +
         coordinator + R"(","helper":")" + helper +
         R"(","provider":null},"operationProtocolVersion":1,"product":"document","schemaVersion":1})";
}

// The values agree with the marker texts above, so a case that changes one field tests that field
// alone.
InstalledExpectation expectationFor(const std::string& platform) {
  return InstalledExpectation{platform, "document", "public", "2.4.1",
                              platform == "macos" ? "DocumentProvider.app" : ""};
}

// An installation root laid out for one platform, with executables 0755 and a canonical marker.
class Installation {
 public:
  explicit Installation(std::string platform = "macos") : platform_(std::move(platform)) {
    // The root has the same name on each platform; the platform shows in the tree below it.
    bundlefixture::MakeDirs(root(), 0755);
    if (platform_ == "macos") {
      marker_ = "Contents/Resources/updater/update-capability.json";
      coordinator_ = "Contents/Resources/updater/ravelon";
      helper_ = "Contents/Resources/updater/install-helper";
      provider_ = "Contents/Helpers/DocumentProvider.app/Contents/MacOS/brenvik";
    } else {
      const std::string ext = platform_ == "windows" ? ".exe" : "";
      marker_ = "resources/updater/update-capability.json";
      coordinator_ = "resources/updater/ravelon" + ext;
      helper_ = "resources/updater/install-helper" + ext;
    }
    for (const std::string* rel : {&coordinator_, &helper_, &provider_}) {
      // provider_ stays empty outside macOS, and at("") would not name a file to create.
      if (rel->empty()) continue;
      bundlefixture::MakeDirs(base::DirName(at(*rel)), 0755);
      // The content has to be non-empty, because an empty executable is refused.
      bundlefixture::WriteFile(at(*rel), "#!/bin/sh\nexit 0\n", 0755);
    }
    // The marker lies in the coordinator's directory, which the loop has just made.
    writeMarker(platform_ == "macos" ? macOSMarker() : otherMarker(coordinator_, helper_));
  }

  std::string root() const { return JoinPath(dir_.path(), "Document.app"); }
  std::string at(const std::string& relative) const { return JoinPath(root(), relative); }
  std::string marker() const { return at(marker_); }
  const std::string& platform() const { return platform_; }
  std::string coordinator() const { return at(coordinator_); }
  std::string helper() const { return at(helper_); }
  std::string provider() const { return at(provider_); }
  // Names a place beside the root, inside the same temporary directory, so files kept there do not
  // disturb the tree under test.
  std::string scratch(const std::string& name) const { return JoinPath(dir_.path(), name); }
  void writeMarker(const std::string& bytes) const { bundlefixture::WriteFile(marker(), bytes, 0644); }

 private:
  bundlefixture::TempDir dir_;
  std::string platform_;
  std::string marker_, coordinator_, helper_, provider_;
};

// Moves an entry aside and puts a symbolic link to it in its place.
void replaceWithLink(const Installation& inst, const std::string& path) {
  // The name is fixed, so this can be used once per installation.
  const std::string aside = inst.scratch("aside");
  bundlefixture::Rename(path, aside);
  // The link leads to the intact entry, so a check that followed links would still succeed; the
  // refusal is due to the link itself.
  bundlefixture::Symlink(aside, path);
}

// Each row alters one thing about a valid installation, on disk through change or in the
// expectation through expect.
TEST(VerifyInstalled, ChecksMarkerAndExecutables) {
  struct Case {
    const char* name;
    std::string platform;
    std::function<void(const Installation&)> change;
    Want want;
    // The default does nothing, so rows that alter just the files can leave this field out.
    std::function<void(InstalledExpectation&)> expect = [](InstalledExpectation&) {};
  };
  const auto none = [](const Installation&) {};
  const std::vector<Case> cases = {
      {"macos as installed", "macos", none, Want::kMatch},
      {"linux as installed", "linux", none, Want::kMatch},
      {"windows as installed", "windows", none, Want::kMatch},
      {"channel beta", "macos", [](const Installation& i) { i.writeMarker(macOSMarker("beta")); }, Want::kMatch},
      {"helper 0744", "macos", [](const Installation& i) { bundlefixture::Chmod(i.helper(), 0744); }, Want::kMatch},
      {"helper 0644", "macos", [](const Installation& i) { bundlefixture::Chmod(i.helper(), 0644); }, Want::kInvalid},
      {"linux helper 0644", "linux", [](const Installation& i) { bundlefixture::Chmod(i.helper(), 0644); },
       Want::kInvalid},
      {"windows executables 0644", "windows",
       [](const Installation& i) {
         // Both files lose their execute bits and the row still matches, unlike the Linux row with
         // a single helper at 0644.
         bundlefixture::Chmod(i.helper(), 0644);
         bundlefixture::Chmod(i.coordinator(), 0644);
       },
       Want::kMatch},
      {"windows empty helper", "windows", [](const Installation& i) { bundlefixture::WriteFile(i.helper(), "", 0644); },
       Want::kInvalid},
      {"autoUpdate off", "macos", [](const Installation& i) { i.writeMarker(macOSMarker("stable", "off")); },
       Want::kInvalid},
      {"marker with a trailing line feed", "macos", [](const Installation& i) { i.writeMarker(macOSMarker() + "\n"); },
       Want::kInvalid},
      {"other version expected", "macos", none, Want::kInvalid, [](InstalledExpectation& e) { e.AppVersion = "2.4.2"; }},
      {"other edition expected", "macos", none, Want::kInvalid, [](InstalledExpectation& e) { e.Edition = "testing"; }},
      {"other product expected", "macos", none, Want::kInvalid, [](InstalledExpectation& e) { e.Product = "other"; }},
      {"other provider bundle expected", "macos", none, Want::kInvalid,
       [](InstalledExpectation& e) { e.MacOSProviderBundleName = "OtherProvider.app"; }},
      {"provider name without .app", "macos", none, Want::kInvalid,
       [](InstalledExpectation& e) { e.MacOSProviderBundleName = "DocumentProvider"; }},
      {"linux marker on a windows expectation", "linux", none, Want::kInvalid,
       [](InstalledExpectation& e) { e.Platform = "windows"; }},
      {"updater directory is a symbolic link", "macos",
       [](const Installation& i) { replaceWithLink(i, i.at("Contents/Resources/updater")); }, Want::kInvalid},
      {"Contents is a symbolic link", "macos", [](const Installation& i) { replaceWithLink(i, i.at("Contents")); },
       Want::kInvalid},
      {"root is a symbolic link", "macos", [](const Installation& i) { replaceWithLink(i, i.root()); }, Want::kInvalid},
      {"marker is a symbolic link", "macos", [](const Installation& i) { replaceWithLink(i, i.marker()); },
       Want::kInvalid},
      {"marker missing", "macos", [](const Installation& i) { bundlefixture::Remove(i.marker()); }, Want::kInvalid},
      {"marker is a directory", "macos",
       [](const Installation& i) {
         // The file has to go first, since a directory cannot be made under a name already in use.
         bundlefixture::Remove(i.marker());
         bundlefixture::MakeDirs(i.marker());
       },
       Want::kInvalid},
      {"marker empty", "macos", [](const Installation& i) { i.writeMarker(""); }, Want::kInvalid},
      {"marker of 4097 bytes", "macos", [](const Installation& i) { i.writeMarker(std::string(4097, ' ')); },
       Want::kInvalid},
      {"updater directory is a file", "linux",
       [](const Installation& i) {
         // Moves the real directory away and puts a file under its name, so the directory check
         // fails before the marker is looked up.
         bundlefixture::Rename(i.at("resources/updater"), i.scratch("aside"));
         bundlefixture::WriteFile(i.at("resources/updater"), "x");
       },
       Want::kInvalid},
      {"coordinator missing", "macos", [](const Installation& i) { bundlefixture::Remove(i.coordinator()); },
       Want::kInvalid},
      {"coordinator empty", "macos", [](const Installation& i) { bundlefixture::WriteFile(i.coordinator(), "", 0755); },
       Want::kInvalid},
      {"coordinator is a symbolic link", "macos", [](const Installation& i) { replaceWithLink(i, i.coordinator()); },
       Want::kInvalid},
      {"provider bundle is a symbolic link", "macos",
       [](const Installation& i) { replaceWithLink(i, i.at("Contents/Helpers/DocumentProvider.app")); },
       Want::kInvalid},
      {"provider is a directory", "macos",
       [](const Installation& i) {
         // The provider's name is kept but its type changes, which the regular-file test must
         // catch.
         bundlefixture::Remove(i.provider());
         bundlefixture::MakeDirs(i.provider());
       },
       Want::kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh installation for each row keeps one row's damage away from the next.
    Installation inst(c.platform);
    c.change(inst);
    InstalledExpectation expectation = expectationFor(c.platform);
    // Applied after the files are laid out, so the expectation can differ from what is on disk.
    c.expect(expectation);
    expectOutcome(VerifyInstalled(inst.root(), expectation), c.want);
  }
}

// The installation itself is valid, so the refusal can come just from the root or the expectation.
// Counting lstat calls shows that it comes before the file system is consulted.
TEST(VerifyInstalled, RefusesBadRootsAndLayoutsBeforeLookingAtFiles) {
  Installation inst;
  struct Case {
    const char* name;
    std::string root;
    InstalledExpectation expectation;
  };
  InstalledExpectation no_layout = expectationFor("macos");
  // The slash makes this more than one path element, so no layout is found for it.
  no_layout.MacOSProviderBundleName = "Helpers/DocumentProvider.app";
  const std::vector<Case> cases = {
      {"relative root", "Document.app", expectationFor("macos")},
      {"unclean root", inst.root() + "/", expectationFor("macos")},
      {"root with ..", inst.root() + "/../Document.app", expectationFor("macos")},
      {"no layout", inst.root(), no_layout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int lookups = 0;
    fileSystem fs = systemFileSystem();
    // The real function is copied into the lambda before the member is replaced; calling fs.lstat
    // inside would call the wrapper again without end.
    fs.lstat = [&, real = fs.lstat](const std::string& path) {
      ++lookups;
      return real(path);
    };
    expectOutcome(verifyInstalledWith(fs, c.root, c.expectation), Want::kInvalid);
    EXPECT_EQ(lookups, 0);
  }
}

// Changes made through the file-system seam at exact points of the check.
TEST(VerifyInstalled, SeparatesUnexaminableFromInvalid) {
  struct Case {
    const char* name;
    // Called once before the check to install a wrapper or a failing function; the change that a
    // wrapper holds happens later, during the check.
    std::function<void(const Installation&, fileSystem&)> hook;
    Want want;
    base::Error cause;  // must be reachable from the error when set
  };
  // Makes the look-up of one path fail with the given errno and passes the others on. An empty
  // relative path stands for the root.
  const auto failLstat = [](std::string relative, int code) {
    return [relative, code](const Installation& inst, fileSystem& fs) {
      fs.lstat = [target = inst.at(relative), code, real = fs.lstat](const std::string& path) -> base::Result<struct stat> {
        if (path == target) return base::PathErr("lstat", path, code);
        return real(path);
      };
    };
  };
  // Makes the change after the marker was examined by path and before it is opened, the gap that
  // the comparison after opening has to cover.
  const auto beforeOpen = [](std::function<void(const Installation&)> change) {
    return [change](const Installation& inst, fileSystem& fs) {
      // Holds the installation by reference, so the installation has to outlive the calls made
      // through this fileSystem; the loop below keeps both alive until the row ends.
      fs.openReadOnly = [&inst, change, real = fs.openReadOnly](const std::string& path) {
        change(inst);
        return real(path);
      };
    };
  };
  // Makes the change at the first read, when the marker is open and has been compared once, so the
  // examination after reading has to notice it.
  const auto beforeRead = [](std::function<void(const Installation&)> change) {
    return [change](const Installation& inst, fileSystem& fs) {
      // The flag is held by a shared pointer because a lambda that is not mutable cannot change
      // its own captured copies. It limits the change to the first call, as the read loop calls
      // this function repeatedly.
      fs.read = [&inst, change, done = std::make_shared<bool>(false), real = fs.read](
                    int fd, const std::string& path, char* buffer, size_t size) {
        if (!*done) change(inst);
        *done = true;
        return real(fd, path, buffer, size);
      };
    };
  };
  const std::vector<Case> cases = {
      {"updater directory look-up fails", failLstat("Contents/Resources/updater", EIO), Want::kUnavailable,
       base::Errno(EIO)},
      {"root look-up fails", failLstat("", EACCES), Want::kUnavailable, base::Errno(EACCES)},
      {"marker look-up fails", failLstat("Contents/Resources/updater/update-capability.json", EIO),
       Want::kUnavailable, base::Errno(EIO)},
      {"provider look-up fails", failLstat("Contents/Helpers/DocumentProvider.app/Contents/MacOS/brenvik", ENOMEM),
       Want::kUnavailable, base::Errno(ENOMEM)},
      {"helper directory disappears", failLstat("Contents/Resources/updater", ENOENT), Want::kInvalid, {}},
      {"marker swapped for a file of the same size before opening",
       beforeOpen([](const Installation& i) {
         // Same bytes and same length, so the size cannot give the swap away; the new file's inode
         // must.
         bundlefixture::WriteFile(i.scratch("swap"), macOSMarker(), 0644);
         bundlefixture::Rename(i.scratch("swap"), i.marker());
       }),
       Want::kUnavailable, errChangedWhileOpening()},
      {"marker replaced by a symbolic link before opening",
       beforeOpen([](const Installation& i) { replaceWithLink(i, i.marker()); }), Want::kUnavailable,
       base::Errno(ELOOP)},
      {"marker replaced by a FIFO before opening",
       beforeOpen([](const Installation& i) {
         // The open must not wait for a writer here. It succeeds on the FIFO, and the status taken
         // from the descriptor then differs from that of the marker: an empty FIFO has size 0.
         bundlefixture::Remove(i.marker());
         ASSERT_EQ(::mkfifo(i.marker().c_str(), 0644), 0);
       }),
       Want::kUnavailable, errChangedWhileOpening()},
      {"marker grows while reading",
       beforeRead([](const Installation& i) {
         // Appending through a second descriptor changes the same file in place, so device and
         // inode stay equal and just the size and the byte count differ.
         const int fd = ::open(i.marker().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, " ", 1), 1);
         ::close(fd);
       }),
       Want::kUnavailable, errChangedWhileReading()},
      {"marker shrinks while reading",
       beforeRead([](const Installation& i) { ASSERT_EQ(::truncate(i.marker().c_str(), 10), 0); }),
       Want::kUnavailable, errChangedWhileReading()},
      {"open fails",
       [](const Installation&, fileSystem& fs) {
         // Replaces the open altogether, so the errno must reach the caller as a cause although no
         // file was at fault.
         fs.openReadOnly = [](const std::string& path) -> base::Result<base::UniqueFd> {
           return base::PathErr("open", path, EMFILE);
         };
       },
       Want::kUnavailable, base::Errno(EMFILE)},
      {"read fails",
       [](const Installation&, fileSystem& fs) {
         // The read loop stops at this first error; the file is still examined and closed before
         // the error is returned.
         fs.read = [](int, const std::string& path, char*, size_t) -> base::Result<size_t> {
           return base::PathErr("read", path, EIO);
         };
       },
       Want::kUnavailable, base::Errno(EIO)},
      {"status of the open file fails",
       [](const Installation&, fileSystem& fs) {
         // The first use comes right after opening, so the check ends there and the marker is not
         // read.
         fs.fstat = [](int, const std::string& path) -> base::Result<struct stat> {
           return base::PathErr("stat", path, EOVERFLOW);
         };
       },
       Want::kUnavailable, base::Errno(EOVERFLOW)},
      {"close fails",
       [](const Installation&, fileSystem& fs) {
         fs.close = [](base::UniqueFd fd, const std::string& path) -> base::Error {
           fd.Reset();
           return base::PathErr("close", path, EIO);
         };
       },
       Want::kUnavailable, base::Errno(EIO)},
  };
  // The hook has to be installed before the check starts, and each row gets its own installation
  // and its own set of functions.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    fileSystem fs = systemFileSystem();
    c.hook(inst, fs);
    const base::Error err = verifyInstalledWith(fs, inst.root(), expectationFor("macos"));
    expectOutcome(err, c.want);
    // Rows with an empty cause, such as the ENOENT one, are judged by the kind of error alone.
    if (c.cause) {
      EXPECT_TRUE(base::Is(err, c.cause)) << err.Message();
    }
  }
}

// Both sizes end as invalid, so the outcome cannot tell them apart; the number of opens can.
TEST(VerifyInstalled, OversizeMarkerIsRefusedBeforeItIsOpened) {
  struct Case {
    size_t size;
    Want want;
    int opens;
  };
  // 4096 bytes of white space is read and then refused as a marker; 4097 is never opened.
  const std::vector<Case> cases = {{4096, Want::kInvalid, 1}, {4097, Want::kInvalid, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Installation inst;
    // White space is never a valid marker, so the row of the permitted size gets through the read
    // and fails in the parser.
    inst.writeMarker(std::string(c.size, ' '));
    int opens = 0;
    fileSystem fs = systemFileSystem();
    fs.openReadOnly = [&, real = fs.openReadOnly](const std::string& path) {
      ++opens;
      return real(path);
    };
    expectOutcome(verifyInstalledWith(fs, inst.root(), expectationFor("macos")), c.want);
    EXPECT_EQ(opens, c.opens);
  }
}

// Calls the reader directly, to see the bytes that the full check keeps to itself.
TEST(ReadBoundedRegularFile, ReadsExactlyTheExaminedFile) {
  Installation inst;
  const fileSystem fs = systemFileSystem();
  base::Result<std::string> bytes = readBoundedRegularFile(fs, inst.marker(), MarkerMaxBytes);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, macOSMarker());
  // The marker is longer than 10 bytes, so it is refused by its size; the reader does not return a
  // shortened text.
  base::Result<std::string> small = readBoundedRegularFile(fs, inst.marker(), 10);
  ASSERT_FALSE(small.ok());
  EXPECT_TRUE(base::Is(small.error(), ErrInvalidInstalledCapability()));
}

// Pins the exact texts, including how a general error and its cause are joined.
TEST(VerifyInstalled, ErrorTexts) {
  EXPECT_EQ(ErrInvalidInstalledCapability().Message(), "installed desktop update capability is invalid");
  EXPECT_EQ(ErrInvalidMarker().Message(), "desktop update capability marker is invalid");
  Installation inst;
  fileSystem fs = systemFileSystem();
  fs.openReadOnly = [&, real = fs.openReadOnly](const std::string& path) {
    // Written elsewhere and then renamed over the marker, so that the path leads to a different
    // file by the time it is opened.
    bundlefixture::WriteFile(inst.scratch("swap"), macOSMarker(), 0644);
    bundlefixture::Rename(inst.scratch("swap"), inst.marker());
    return real(path);
  };
  // The general error comes first and the cause follows on its own line; the close that succeeded
  // adds nothing.
  EXPECT_EQ(verifyInstalledWith(fs, inst.root(), expectationFor("macos")).Message(),
            "installed desktop update capability is unavailable\ninstalled capability changed while opening");
}

}  // namespace
}  // namespace updatecapability
