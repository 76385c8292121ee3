// pagrel run the way the application runs it, without a display.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pagrel_process.h"
#include "pdffixture/pdffixture.h"
#include "tempdir/tempdir.h"

namespace e2e {
namespace {

// All four labels are present and non-empty, so a test passing this set does not fail on its
// labels.
const std::string kLabels =
    R"({"title":"Scaling","actualSize":"Actual size","shrinkToFit":"Shrink to fit","notice":"Notice"})";

// The helper is spawned directly by this process, so the test's own pid is the one that matches
// the helper's parent.
std::string owner() { return std::to_string(::getpid()); }

// Tests compare whole lines with this text, so key order and spacing in the helper's output matter
// as well as the code.
std::string failed(const std::string& code) { return R"({"event":"failed","code":")" + code + R"("})"; }

// Each test gets a fresh fixture object, hence its own directory and its own two-page document.
class PagrelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pdf_ = dir_.Join("doc.pdf");
    // The first page relies on the fixture defaults, which prepared_ expects as 612 by 792. The
    // second has a fractional width and a 90 in its second field; prepared_ expects 595.5 by 842,
    // neither rounded nor swapped.
    ASSERT_TRUE(pdffixture::WriteFile(
        pdf_, pdffixture::MakePdf({pdffixture::FixturePage{}, pdffixture::FixturePage{"[0 0 595.5 842]", 90}})));
  }
  tempdir::TempDir dir_;
  std::string pdf_;
  const std::string prepared_ =
      R"({"event":"prepared","pages":[{"width":612,"height":792},{"width":595.5,"height":842}]})";
};

// The counts in the case names include the program path: "three arguments in all" is the program
// plus two entries, "seven" is the program plus six. The other tests here pass three to five
// entries after the program.
TEST_F(PagrelTest, RefusedCommandLines) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string code;
  } cases[] = {
      {"three arguments in all", {"--inspect", pdf_}, "invalid-arguments"},
      {"seven arguments in all", {"--inspect", pdf_, "t", owner(), kLabels, "x"}, "invalid-arguments"},
      {"mode with a capital", {"--Inspect", pdf_, "t"}, "invalid-arguments"},
      {"relative path of an existing file", {"--inspect", "doc.pdf", "t"}, "invalid-arguments"},
      {"owner zero", {"--inspect", pdf_, "t", "0"}, "invalid-owner"},
      {"owner with trailing letters", {"--inspect", pdf_, "t", owner() + "x"}, "invalid-owner"},
      {"owner not the parent", {"--inspect", pdf_, "t", "1"}, "invalid-owner"},
      // The labels are refused before the document is looked at: this one does not exist.
      {"labels an array", {"--print", "/nonexistent/doc.pdf", "t", owner(), "[]"}, "invalid-labels"},
      {"document missing", {"--print", "/nonexistent/doc.pdf", "t"}, "invalid-pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PagrelOptions options;
    options.args = c.args;
    // Running inside the directory that holds doc.pdf makes the relative path resolve to a real
    // file, so that case is refused for the form of its path and not for a missing document.
    options.workingDirectory = dir_.path();
    PagrelRun run = RunPagrel(PAGREL_BINARY, options);
    EXPECT_EQ(run.exitCode, 1);
    // Exactly one line is expected: a refused command line must not be preceded by a "prepared"
    // event.
    EXPECT_EQ(run.lines, std::vector<std::string>{failed(c.code)});
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(PagrelTest, InspectReportsEveryPageWithoutADisplay) {
  // No DISPLAY at all: inspecting never needs one.
  for (bool withOwner : {false, true}) {
    // The owner pid is optional for inspecting, and the result has to be identical with and
    // without it.
    SCOPED_TRACE(withOwner);
    PagrelOptions options;
    options.args = {"--inspect", pdf_, "Job"};
    if (withOwner) options.args.push_back(owner());
    PagrelRun run = RunPagrel(PAGREL_BINARY, options);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.lines, std::vector<std::string>{prepared_});
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(PagrelTest, DocumentFailures) {
  pdffixture::FixtureOptions locked;
  locked.userPassword = "secret";
  struct Case {
    const char* name;
    std::string bytes;
    std::string code;
  } cases[] = {
      {"not a PDF", "just text\n", "invalid-pdf"},
      {"password protected", pdffixture::MakePdf({pdffixture::FixturePage{}}, locked), "invalid-pdf"},
      {"second page with an empty box",
       pdffixture::MakePdf({pdffixture::FixturePage{}, pdffixture::FixturePage{"[0 0 0 0]"}}), "invalid-page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same file name is reused, so each case overwrites the document of the one before.
    std::string path = dir_.Join("bad.pdf");
    ASSERT_TRUE(pdffixture::WriteFile(path, c.bytes));
    // Owner and labels are valid in both modes, leaving the document as the only reason to fail.
    // Printing must therefore report the same single line as inspecting, with no "prepared" event
    // even when only the second page is bad.
    for (const char* mode : {"--inspect", "--print"}) {
      SCOPED_TRACE(mode);
      PagrelOptions options;
      options.args = {mode, path, "Job", owner(), kLabels};
      PagrelRun run = RunPagrel(PAGREL_BINARY, options);
      EXPECT_EQ(run.exitCode, 1);
      EXPECT_EQ(run.lines, std::vector<std::string>{failed(c.code)});
      EXPECT_EQ(run.err, "");
    }
  }
}

// Labels are checked in two stages. An array is refused before the document is opened, as
// RefusedCommandLines shows, while absent, incomplete or empty labels are reported only after the
// "prepared" line.
TEST_F(PagrelTest, PrintChecksTheLabelsAfterPreparing) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
  } cases[] = {
      {"owner but no labels", {owner()}},
      {"a label missing", {owner(), R"({"title":"T","actualSize":"A","shrinkToFit":"S"})"}},
      {"a label empty", {owner(), R"({"title":"","actualSize":"A","shrinkToFit":"S","notice":"N"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PagrelOptions options;
    options.args = {"--print", pdf_, "Job"};
    options.args.insert(options.args.end(), c.extra.begin(), c.extra.end());
    PagrelRun run = RunPagrel(PAGREL_BINARY, options);
    EXPECT_EQ(run.exitCode, 1);
    // The extra parentheses keep the comma between the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(run.lines, (std::vector<std::string>{prepared_, failed("invalid-labels")}));
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(PagrelTest, WithoutAnOwnerStandardInputIsNotWatched) {
  // "--print" without an owner pid, standard input at end of file from the start: no watch ends
  // the helper, which runs to its own end (the labels come only with an owner pid, so printing
  // stops there).
  PagrelOptions options;
  options.args = {"--print", pdf_, "Job"};
  // This gives the child /dev/null, whose first read is already end of file. A helper that watched
  // its input here could stop early and miss the expected failure line.
  options.stdinPipe = false;
  PagrelRun run = RunPagrel(PAGREL_BINARY, options);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.lines, (std::vector<std::string>{prepared_, failed("invalid-labels")}));
  EXPECT_EQ(run.err, "");
}

TEST_F(PagrelTest, PrintWithoutADisplayFailsQuietly) {
  PagrelOptions options;
  // Valid labels carry the run past the label check, so the failure that follows comes from the
  // printing step.
  options.args = {"--print", pdf_, "Job", owner(), kLabels};
  // Both display variables are set but empty, and HOME points into the test's directory instead of
  // the user's own.
  options.environment = {"DISPLAY=", "WAYLAND_DISPLAY=", "HOME=" + dir_.path()};
  PagrelRun run = RunPagrel(PAGREL_BINARY, options);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.lines, (std::vector<std::string>{prepared_, failed("native-exception")}));
  EXPECT_EQ(run.err, "");
}

TEST_F(PagrelTest, OwnerClosingStandardInputEndsTheHelperQuietly) {
  // Standard input at end of file from the start: the owner is already gone. Whether the
  // inspection got out first is a race; the exit code and the silence on error are not.
  PagrelOptions options;
  options.args = {"--inspect", pdf_, "Job", owner()};
  options.stdinPipe = false;
  PagrelRun run = RunPagrel(PAGREL_BINARY, options);
  EXPECT_EQ(run.exitCode, 0);
  // Zero lines means the end of input won the race, one means the inspection did; a second line,
  // such as a failure event, would be wrong in either case.
  EXPECT_LE(run.lines.size(), 1u);
  if (!run.lines.empty()) {
    EXPECT_EQ(run.lines[0], prepared_);
  }
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace e2e
