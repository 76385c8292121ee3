/*
 * Runs the bundle examination against real directories and the string comparison against property
 * lists built in memory. Each bundle case starts from a freshly built bundle that matches, changes
 * one aspect of it on disk, and passes the resulting path through the native call. The expected
 * status separates a bundle that was examined and differs (0) from one that could not be examined
 * (-1).
 */
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/path.h"
#include "bundlefixture/bundlefixture.h"
#include "gtest/gtest.h"
#include "native/fenra_native.h"

namespace {

using bundlefixture::BuildBundle;
using bundlefixture::BundleSpec;
using bundlefixture::PlistFormat;
using bundlefixture::TempDir;
using base::JoinPath;

// These have to agree with what BuildBundle writes by default, because the first case examines an
// unchanged bundle and expects a match.
constexpr const char* kIdentifier = "org.example.document";
constexpr const char* kVersion = "2.4.1";
constexpr const char* kExecutable = "Document";

struct Case {
  // Shown through SCOPED_TRACE, so a failure inside the loop says which case it belongs to.
  const char* name;
  // Changes the freshly built bundle; returns the path to examine.
  std::function<std::string(const std::string& parent, const std::string& bundle)> prepare;
  int want;
};

std::string infoPlist(const std::string& bundle) { return JoinPath(bundle, "Contents/Info.plist"); }
std::string executable(const std::string& bundle) { return JoinPath(bundle, "Contents/MacOS", kExecutable); }

// The entries form the complete dictionary, so a key left out here is absent from the file rather
// than kept from the built bundle.
void writeInfo(const std::string& bundle, std::vector<bundlefixture::PlistEntry> entries,
               PlistFormat format = PlistFormat::kXML) {
  bundlefixture::WriteFile(infoPlist(bundle), bundlefixture::EncodePlistDictionary(entries, format));
}

// The examination goes from the bundle directory to the property list and then to the executable,
// stopping at the first failure. A case therefore leaves the earlier stages intact, so that the
// stage it aims at decides the result.
TEST(NativeInstalledApplicationMatchStatus, ExaminesTheBundle) {
  const auto same = [](const std::string&, const std::string& bundle) { return bundle; };
  const std::vector<Case> cases = {
      {"xml property list matches", same, 1},
      {"binary property list matches",
       [](const std::string&, const std::string& b) {
         writeInfo(b,
                   {{"CFBundleIdentifier", std::string(kIdentifier)},
                    {"CFBundleShortVersionString", std::string(kVersion)},
                    {"CFBundleExecutable", std::string(kExecutable)}},
                   PlistFormat::kBinary);
         return b;
       },
       1},
      {"trailing slash on the bundle path", [](const std::string&, const std::string& b) { return b + "/"; }, 1},
      {"owner-only execute bit is enough",
       [](const std::string&, const std::string& b) {
         // Mode 0744 gives execute permission to the owner alone. The test owns the file, so the
         // effective-id access check succeeds.
         bundlefixture::Chmod(executable(b), 0744);
         return b;
       },
       1},
      {"other identifier",
       [](const std::string&, const std::string& b) {
         writeInfo(b, {{"CFBundleIdentifier", std::string("org.example.other")},
                       {"CFBundleShortVersionString", std::string(kVersion)},
                       {"CFBundleExecutable", std::string(kExecutable)}});
         return b;
       },
       0},
      {"version as a number",
       [](const std::string&, const std::string& b) {
         // The value is an integer node, so it is refused by type before any text is compared.
         writeInfo(b, {{"CFBundleIdentifier", std::string(kIdentifier)},
                       {"CFBundleShortVersionString", int64_t{241}},
                       {"CFBundleExecutable", std::string(kExecutable)}});
         return b;
       },
       0},
      {"version with a longer text",
       [](const std::string&, const std::string& b) {
         // "2.4.10" begins with the expected "2.4.1" but has six characters instead of five; a
         // prefix comparison would wrongly accept it.
         writeInfo(b, {{"CFBundleIdentifier", std::string(kIdentifier)},
                       {"CFBundleShortVersionString", std::string("2.4.10")},
                       {"CFBundleExecutable", std::string(kExecutable)}});
         return b;
       },
       0},
      {"executable key missing",
       [](const std::string&, const std::string& b) {
         writeInfo(b, {{"CFBundleIdentifier", std::string(kIdentifier)},
                       {"CFBundleShortVersionString", std::string(kVersion)}});
         return b;
       },
       0},
      {"property list is an array",
       [](const std::string&, const std::string& b) {
         // The array parses and even contains the right identifier, but the root node is not a
         // dictionary.
         bundlefixture::WriteFile(infoPlist(b), bundlefixture::EncodePlistArray({kIdentifier}, PlistFormat::kXML));
         return b;
       },
       0},
      {"property list is not a property list",
       [](const std::string&, const std::string& b) {
         // The file can be read, so a failed parse counts as a mismatch (0), not as a bundle that
         // could not be examined.
         bundlefixture::WriteFile(infoPlist(b), "not a property list\n");
         return b;
       },
       0},
      {"property list is empty",
       [](const std::string&, const std::string& b) {
         // Reading succeeds with no bytes, the parser is then skipped and the root stays null,
         // which gives 0.
         bundlefixture::WriteFile(infoPlist(b), "");
         return b;
       },
       0},
      {"property list missing",
       [](const std::string&, const std::string& b) {
         bundlefixture::Remove(infoPlist(b));
         return b;
       },
       -1},
      {"property list is a directory",
       [](const std::string&, const std::string& b) {
         bundlefixture::Remove(infoPlist(b));
         // Opening a directory read-only succeeds on Linux; it is the regular-file check after the
         // open that turns this into -1.
         bundlefixture::MakeDirs(infoPlist(b));
         return b;
       },
       -1},
      {"directory name without .app",
       [](const std::string& parent, const std::string& b) {
         // The contents stay valid, so only the missing suffix can cause the mismatch.
         const std::string renamed = JoinPath(parent, "Document");
         bundlefixture::Rename(b, renamed);
         return renamed;
       },
       0},
      {"bundle is a symbolic link to a bundle",
       [](const std::string& parent, const std::string& b) {
         // The link's own name ends in ".app", which leaves the lstat type check as the one thing
         // that rejects it.
         const std::string link = JoinPath(parent, "Link.app");
         bundlefixture::Symlink(b, link);
         return link;
       },
       0},
      {"bundle is a regular file",
       [](const std::string& parent, const std::string&) {
         const std::string file = JoinPath(parent, "File.app");
         bundlefixture::WriteFile(file, "x");
         return file;
       },
       0},
      {"bundle missing", [](const std::string& parent, const std::string&) { return JoinPath(parent, "Gone.app"); },
       -1},
      {"executable missing",
       [](const std::string&, const std::string& b) {
         // The property list still matches, but lstat on the executable fails, and a failed query
         // gives -1 rather than 0.
         bundlefixture::Remove(executable(b));
         return b;
       },
       -1},
      {"executable is a symbolic link to an executable",
       [](const std::string&, const std::string& b) {
         // The target is a proper executable, so following the link would give 1; the result 0
         // shows that the link itself is judged.
         const std::string real = JoinPath(b, "Contents/MacOS/Real");
         bundlefixture::Rename(executable(b), real);
         bundlefixture::Symlink(real, executable(b));
         return b;
       },
       0},
      {"executable is a directory",
       [](const std::string&, const std::string& b) {
         // A directory can carry execute bits too, so the file type has to be checked before the
         // access query.
         bundlefixture::Remove(executable(b));
         bundlefixture::MakeDirs(executable(b));
         return b;
       },
       0},
      {"executable without execute bits",
       [](const std::string&, const std::string& b) {
         // With no execute bit at all, access is denied with EACCES even to root, and that error
         // alone maps to 0; other access errors give -1.
         bundlefixture::Chmod(executable(b), 0644);
         return b;
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so renames, links and removals cannot leak into the next one.
    TempDir dir;
    const std::string bundle = BuildBundle(dir.path(), "Document.app");
    const std::string path = c.prepare(dir.path(), bundle);
    EXPECT_EQ(FenraInstalledApplicationMatchStatus(path.c_str(), kIdentifier, kVersion, kExecutable), c.want);
  }
}

TEST(NativeInstalledApplicationMatchStatus, MissingOrMalformedArgumentsDoNotMatch) {
  TempDir dir;
  const std::string bundle = BuildBundle(dir.path(), "Document.app");
  const char* b = bundle.c_str();
  // The bytes C0 80 are an overlong encoding of NUL, which UTF-8 forbids; the final 0 ends the
  // string.
  const char bad_utf8[] = {'2', '.', '\xC0', '\x80', 0};
  EXPECT_EQ(FenraInstalledApplicationMatchStatus(nullptr, kIdentifier, kVersion, kExecutable), 0);
  EXPECT_EQ(FenraInstalledApplicationMatchStatus(b, nullptr, kVersion, kExecutable), 0);
  EXPECT_EQ(FenraInstalledApplicationMatchStatus(b, kIdentifier, nullptr, kExecutable), 0);
  EXPECT_EQ(FenraInstalledApplicationMatchStatus(b, kIdentifier, kVersion, nullptr), 0);
  EXPECT_EQ(FenraInstalledApplicationMatchStatus(b, kIdentifier, bad_utf8, kExecutable), 0);
  // The same bundle with good arguments matches, which shows that the zeros above came from the
  // arguments.
  EXPECT_EQ(FenraInstalledApplicationMatchStatus(b, kIdentifier, kVersion, kExecutable), 1);
}

TEST(NativeStringValueMatches, ComparesStringValuesExactly) {
  plist_t dict = plist_new_dict();
  // The dictionary takes ownership of the nodes set into it, so they are released together with
  // it.
  plist_dict_set_item(dict, "name", plist_new_string("2.4.1"));
  plist_dict_set_item(dict, "number", plist_new_uint(241));
  plist_dict_set_item(dict, "flag", plist_new_bool(1));
  plist_t array = plist_new_array();
  plist_array_append_item(array, plist_new_string("2.4.1"));
  struct Probe {
    const char* name;
    const void* dictionary;
    const char* key;
    const char* expected;
    bool want;
  };
  // "241" and "true" are the texts one might expect from the number and boolean nodes, and they
  // must still fail: values are not converted to strings.
  const std::vector<Probe> probes = {
      {"equal string", dict, "name", "2.4.1", true},
      {"longer expected", dict, "name", "2.4.10", false},
      {"shorter expected", dict, "name", "2.4", false},
      {"trailing space", dict, "name", "2.4.1 ", false},
      {"number value", dict, "number", "241", false},
      {"boolean value", dict, "flag", "true", false},
      {"missing key", dict, "absent", "2.4.1", false},
      {"not a dictionary", array, "name", "2.4.1", false},
      {"no dictionary", nullptr, "name", "2.4.1", false},
      {"no key", dict, nullptr, "2.4.1", false},
      {"no expected value", dict, "name", nullptr, false},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(FenraStringValueMatches(p.dictionary, p.key, p.expected), p.want);
  }
  // The array was never put into the dictionary, so it needs its own free. Both stay alive until
  // here because the probes hold plain pointers to them.
  plist_free(array);
  plist_free(dict);
}

}  // namespace
