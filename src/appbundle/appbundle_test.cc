#include "appbundle/appbundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "base/path.h"
#include "bundlefixture/bundlefixture.h"
#include "gtest/gtest.h"
#include "native/fenra_native.h"

namespace appbundle {
namespace {

using base::JoinPath;
using bundlefixture::PlistFormat;

enum class Want { kMatch, kInvalid, kUnavailable };

void expectOutcome(const base::Error& err, Want want) {
  switch (want) {
    case Want::kMatch:
      EXPECT_FALSE(err) << err.Message();
      break;
    case Want::kInvalid:
      EXPECT_TRUE(base::Is(err, ErrInvalidInstalledApplication())) << err.Message();
      EXPECT_FALSE(base::Is(err, ErrInstalledApplicationUnavailable())) << err.Message();
      break;
    case Want::kUnavailable:
      EXPECT_TRUE(base::Is(err, ErrInstalledApplicationUnavailable())) << err.Message();
      EXPECT_FALSE(base::Is(err, ErrInvalidInstalledApplication())) << err.Message();
      break;
  }
}

Identity documentIdentity() { return Identity{"Document.app", "org.example.document", "2.4.1", "Document"}; }

// A real platform whose calls are counted, so a test can tell how far verification went.
struct CountingPlatform {
  int lookups = 0;
  int native_calls = 0;
  platform real = systemPlatform();
  platform get() {
    return platform{[this](const std::string& path) {
                      ++lookups;
                      return real.lookup(path);
                    },
                    [this](const char* a, const char* b, const char* c, const char* d) {
                      ++native_calls;
                      return real.matchStatus(a, b, c, d);
                    }};
  }
};

// An "Applications" directory holding Document.app, owned by the caller.
class BundleTree {
 public:
  explicit BundleTree(PlistFormat format = PlistFormat::kXML) {
    bundlefixture::MakeDirs(applications(), 0755);
    bundlefixture::BundleSpec spec;
    spec.format = format;
    bundlefixture::BuildBundle(applications(), "Document.app", spec);
  }
  std::string applications() const { return JoinPath(dir_.path(), "Applications"); }
  std::string bundle() const { return JoinPath(applications(), "Document.app"); }
  std::string at(const std::string& relative) const { return JoinPath(bundle(), relative); }

 private:
  bundlefixture::TempDir dir_;
};

TEST(AppBundleApplicationPath, AcceptsOnlyValidBundleNames) {
  const std::string name132 = std::string(128, 'a') + ".app";
  const std::string name133 = std::string(129, 'a') + ".app";
  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"Document.app", true},
      {"9 Lives.app", true},
      {name132, true},
      {name133, false},
      {".Document.app", false},
      {"_Document.app", false},
      {"Document", false},
      {"Document.APP", false},
      {".app", false},
      {"", false},
      {"Sub/Document.app", false},
      {"..", false},
      {std::string("Doc\0x.app", 9), false},
      {"Doc\xC3(.app", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> path = ApplicationPath(c.name);
    if (c.valid) {
      ASSERT_TRUE(path.ok());
      EXPECT_EQ(*path, "/Applications/" + c.name);
    } else {
      ASSERT_FALSE(path.ok());
      EXPECT_TRUE(base::Is(path.error(), ErrInvalidInstalledApplication()));
    }
  }
}

TEST(AppBundleVerify, ChecksOwnershipModesAndIdentity) {
  const uid_t me = ::geteuid();
  struct Case {
    const char* name;
    PlistFormat format;
    std::function<void(const BundleTree&)> change;
    Want want;
    bool native_runs;
    bool needs_root;
  };
  const auto none = [](const BundleTree&) {};
  const std::vector<Case> cases = {
      {"xml property list", PlistFormat::kXML, none, Want::kMatch, true, false},
      {"binary property list", PlistFormat::kBinary, none, Want::kMatch, true, false},
      {"group-writable applications directory",
       PlistFormat::kXML, [](const BundleTree& t) { bundlefixture::Chmod(t.applications(), 0775); }, Want::kMatch,
       true, false},
      {"executable 0744", PlistFormat::kXML,
       [](const BundleTree& t) { bundlefixture::Chmod(t.at("Contents/MacOS/Document"), 0744); }, Want::kMatch, true,
       false},
      {"applications directory owned by another user", PlistFormat::kXML,
       [](const BundleTree& t) { bundlefixture::Chown(t.applications(), bundlefixture::kForeignUID); },
       Want::kInvalid, false, true},
      {"bundle missing", PlistFormat::kXML,
       [](const BundleTree& t) { bundlefixture::Rename(t.bundle(), t.applications() + "/Other.app"); },
       Want::kInvalid, false, false},
      {"bundle is a symbolic link to a bundle", PlistFormat::kXML,
       [](const BundleTree& t) {
         bundlefixture::Rename(t.bundle(), t.applications() + "/Real.app");
         bundlefixture::Symlink("Real.app", t.bundle());
       },
       Want::kInvalid, false, false},
      {"group-writable bundle", PlistFormat::kXML, [](const BundleTree& t) { bundlefixture::Chmod(t.bundle(), 0775); },
       Want::kInvalid, false, false},
      {"other-writable bundle", PlistFormat::kXML, [](const BundleTree& t) { bundlefixture::Chmod(t.bundle(), 0757); },
       Want::kInvalid, false, false},
      {"bundle owned by another user", PlistFormat::kXML,
       [](const BundleTree& t) { bundlefixture::Chown(t.bundle(), bundlefixture::kForeignUID); }, Want::kInvalid,
       false, true},
      {"Contents is a symbolic link", PlistFormat::kXML,
       [](const BundleTree& t) {
         bundlefixture::Rename(t.at("Contents"), t.at("RealContents"));
         bundlefixture::Symlink("RealContents", t.at("Contents"));
       },
       Want::kInvalid, false, false},
      {"group-writable MacOS directory", PlistFormat::kXML,
       [](const BundleTree& t) { bundlefixture::Chmod(t.at("Contents/MacOS"), 0775); }, Want::kInvalid, false, false},
      {"MacOS is a file", PlistFormat::kXML,
       [](const BundleTree& t) {
         bundlefixture::Rename(t.at("Contents/MacOS"), t.at("Contents/Elsewhere"));
         bundlefixture::WriteFile(t.at("Contents/MacOS"), "x");
       },
       Want::kInvalid, false, false},
      {"Info.plist missing", PlistFormat::kXML,
       [](const BundleTree& t) { bundlefixture::Remove(t.at("Contents/Info.plist")); }, Want::kInvalid, false, false},
      {"Info.plist is a symbolic link", PlistFormat::kXML,
       [](const BundleTree& t) {
         bundlefixture::Rename(t.at("Contents/Info.plist"), t.at("Contents/Real.plist"));
         bundlefixture::Symlink("Real.plist", t.at("Contents/Info.plist"));
       },
       Want::kInvalid, false, false},
      {"group-writable Info.plist", PlistFormat::kXML,
       [](const BundleTree& t) { bundlefixture::Chmod(t.at("Contents/Info.plist"), 0664); }, Want::kInvalid, false,
       false},
      {"Info.plist owned by another user", PlistFormat::kXML,
       [](const BundleTree& t) { bundlefixture::Chown(t.at("Contents/Info.plist"), bundlefixture::kForeignUID); },
       Want::kInvalid, false, true},
      {"executable 0644", PlistFormat::kXML,
       [](const BundleTree& t) { bundlefixture::Chmod(t.at("Contents/MacOS/Document"), 0644); }, Want::kInvalid,
       false, false},
      {"executable 0755 owned by another user", PlistFormat::kXML,
       [](const BundleTree& t) { bundlefixture::Chown(t.at("Contents/MacOS/Document"), bundlefixture::kForeignUID); },
       Want::kInvalid, false, true},
      {"other-writable executable", PlistFormat::kXML,
       [](const BundleTree& t) { bundlefixture::Chmod(t.at("Contents/MacOS/Document"), 0757); }, Want::kInvalid,
       false, false},
      {"executable is a symbolic link", PlistFormat::kXML,
       [](const BundleTree& t) {
         bundlefixture::Rename(t.at("Contents/MacOS/Document"), t.at("Contents/MacOS/Real"));
         bundlefixture::Symlink("Real", t.at("Contents/MacOS/Document"));
       },
       Want::kInvalid, false, false},
      {"version is a number", PlistFormat::kBinary,
       [](const BundleTree& t) {
         bundlefixture::WriteFile(t.at("Contents/Info.plist"),
                                  bundlefixture::EncodePlistDictionary(
                                      {{"CFBundleIdentifier", std::string("org.example.document")},
                                       {"CFBundleShortVersionString", int64_t{241}},
                                       {"CFBundleExecutable", std::string("Document")}},
                                      PlistFormat::kXML));
       },
       Want::kInvalid, true, false},
      {"other bundle identifier", PlistFormat::kXML,
       [](const BundleTree& t) {
         bundlefixture::WriteFile(t.at("Contents/Info.plist"),
                                  bundlefixture::EncodePlistDictionary(
                                      {{"CFBundleIdentifier", std::string("org.example.other")},
                                       {"CFBundleShortVersionString", std::string("2.4.1")},
                                       {"CFBundleExecutable", std::string("Document")}},
                                      PlistFormat::kBinary));
       },
       Want::kInvalid, true, false},
      {"Info.plist unreadable as a property list dictionary", PlistFormat::kXML,
       [](const BundleTree& t) { bundlefixture::WriteFile(t.at("Contents/Info.plist"), "garbage"); },
       Want::kInvalid, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !bundlefixture::RunningAsRoot()) continue;  // chown to another user needs root
    BundleTree tree(c.format);
    c.change(tree);
    CountingPlatform counting;
    expectOutcome(verifyWith(tree.bundle(), documentIdentity(), me, counting.get()), c.want);
    EXPECT_EQ(counting.native_calls, c.native_runs ? 1 : 0);
  }
  // The public entry point runs the same checks against the system.
  BundleTree tree;
  EXPECT_FALSE(Verify(tree.bundle(), documentIdentity(), me));
  EXPECT_TRUE(base::Is(Verify(tree.bundle(), documentIdentity(), me + 1), ErrInvalidInstalledApplication()));
}

TEST(AppBundleVerify, RefusesBadPathsAndIdentitiesBeforeExaminingFiles) {
  struct Case {
    const char* name;
    std::string path;
    Identity identity;
  };
  const Identity good = documentIdentity();
  auto with = [&](std::function<void(Identity&)> f) {
    Identity i = good;
    f(i);
    return i;
  };
  const std::vector<Case> cases = {
      {"relative path", "Applications/Document.app", good},
      {"unclean path", "/Applications/../Applications/Document.app", good},
      {"trailing slash", "/Applications/Document.app/", good},
      {"last element differs", "/Applications/Other.app", good},
      {"bad bundle identifier", "/Applications/Document.app",
       with([](Identity& i) { i.BundleIdentifier = "org.example/document"; })},
      {"bundle identifier with a space", "/Applications/Document.app",
       with([](Identity& i) { i.BundleIdentifier = "org example"; })},
      {"bundle identifier of 256 bytes", "/Applications/Document.app",
       with([](Identity& i) { i.BundleIdentifier = std::string(256, 'a'); })},
      {"empty version", "/Applications/Document.app", with([](Identity& i) { i.Version = ""; })},
      {"version with NUL", "/Applications/Document.app",
       with([](Identity& i) { i.Version = std::string("2.4\0.1", 6); })},
      {"executable name with a slash", "/Applications/Document.app",
       with([](Identity& i) { i.ExecutableName = "../Document"; })},
      {"executable name ..", "/Applications/Document.app", with([](Identity& i) { i.ExecutableName = ".."; })},
      {"executable name /", "/Applications/Document.app", with([](Identity& i) { i.ExecutableName = "/"; })},
      {"bundle name without .app", "/Applications/Document",
       with([](Identity& i) { i.BundleName = "Document"; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    platform p{[&](const std::string&) -> base::Result<fileInfo> {
                 ++calls;
                 return fileInfo{S_IFDIR | 0755, 0};
               },
               [&](const char*, const char*, const char*, const char*) {
                 ++calls;
                 return 1;
               }};
    expectOutcome(verifyWith(c.path, c.identity, 0, p), Want::kInvalid);
    EXPECT_EQ(calls, 0);
  }
  // A 256-byte identifier is one too many; 255 bytes is the limit.
  EXPECT_TRUE(validCodeIdentifier(std::string(255, 'a')));
}

TEST(AppBundleVerify, LookUpFailuresOtherThanAbsenceAreUnavailable) {
  struct Case {
    const char* name;
    std::string failing;  // relative to the bundle; "" for the bundle, ".." for its parent
    bool drop_owner;      // the look-up succeeds without owner information
    base::Error cause;
  };
  const std::vector<Case> cases = {
      {"parent input/output error", "..", false, base::Errno(EIO)},
      {"Contents permission denied", "Contents", false, base::Errno(EACCES)},
      {"executable name too long", "Contents/MacOS/Document", false, base::Errno(ENAMETOOLONG)},
      {"bundle without owner information", "", true, errDirectoryOwnershipUnavailable()},
      {"Info.plist without owner information", "Contents/Info.plist", true, errFileOwnershipUnavailable()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BundleTree tree;
    const std::string failing = JoinPath(tree.bundle(), c.failing);
    const platform real = systemPlatform();
    int native_calls = 0;
    platform p{[&](const std::string& path) -> base::Result<fileInfo> {
                 base::Result<fileInfo> info = real.lookup(path);
                 if (path != failing) return info;
                 if (!c.drop_owner) return base::PathErr("lstat", path, c.cause);
                 fileInfo without = *info;
                 without.owner.reset();
                 return without;
               },
               [&](const char*, const char*, const char*, const char*) {
                 ++native_calls;
                 return 1;
               }};
    const base::Error err = verifyWith(tree.bundle(), documentIdentity(), ::geteuid(), p);
    expectOutcome(err, Want::kUnavailable);
    EXPECT_TRUE(base::Is(err, c.cause)) << err.Message();
    EXPECT_EQ(native_calls, 0);
  }
}

TEST(AppBundleVerify, NativeStatusDecidesLast) {
  struct Case {
    int status;
    Want want;
  };
  const std::vector<Case> cases = {{1, Want::kMatch}, {0, Want::kInvalid}, {-1, Want::kUnavailable},
                                   {2, Want::kUnavailable}, {INT_MIN, Want::kUnavailable}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    BundleTree tree;
    std::vector<std::string> seen;
    platform p = systemPlatform();
    p.matchStatus = [&](const char* path, const char* identifier, const char* version, const char* executable) {
      seen = {path, identifier, version, executable};
      return c.status;
    };
    const base::Error err = verifyWith(tree.bundle(), documentIdentity(), ::geteuid(), p);
    expectOutcome(err, c.want);
    if (c.want == Want::kUnavailable) {
      EXPECT_TRUE(base::Is(err, errNativeVerificationUnavailable()));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{tree.bundle(), "org.example.document", "2.4.1", "Document"}));
  }
}

TEST(AppBundleErrors, Texts) {
  EXPECT_EQ(ErrInvalidInstalledApplication().Message(), "installed macOS application is invalid");
  EXPECT_EQ(nativeValidationError(-1).Message(),
            "installed macOS application is unavailable\nnative installed application verification is unavailable");
}

}  // namespace
}  // namespace appbundle
