/*
 * Feeds generated PDFs to InspectPdf and compares page sizes and rotations, or the failure code,
 * with what each document should give. MakePdf builds ordinary documents from page options, while
 * RawPdf takes the objects as text for trees and boxes that need exact control. expectPages is the
 * shared check for accepted documents. The last test leaves PDF structure aside and covers how
 * ReadDocumentFile treats paths that are not regular files.
 */
#include "pagrel/inspection.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "pdffixture/pdffixture.h"
#include "tempdir/tempdir.h"

namespace pagrel {
namespace {

using pdffixture::FixtureOptions;
using pdffixture::FixturePage;
using pdffixture::MakePdf;
using pdffixture::RawPdf;

struct Want {
  double width, height;
  int rotation;
};

// The fatal checks guard the indexing below, but they return only from this helper: the calling
// test carries on after a failure.
void expectPages(const Inspection& got, const std::vector<Want>& want) {
  ASSERT_FALSE(got.failure) << *got.failure;
  ASSERT_EQ(got.pages.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(got.pages[i].mediaBox.Width(), want[i].width);
    EXPECT_DOUBLE_EQ(got.pages[i].mediaBox.Height(), want[i].height);
    EXPECT_EQ(got.pages[i].rotation, want[i].rotation);
  }
}

TEST(InspectionTest, PageSizesAsTheBoxesStateThem) {
  FixturePage letter;
  FixturePage a4{"[0 0 595.28 841.89]"};
  FixturePage offset{"[100 200 400 600]"};
  FixturePage turned{"[0 0 612 792]", 90};
  expectPages(InspectPdf(MakePdf({letter, a4, offset, turned})),
              {{612, 792, 0}, {595.28, 841.89, 0}, {300, 400, 0}, {612, 792, 90}});
  // The event reports the box, not the turned page.
  std::vector<PageSize> sizes = PageSizes(InspectPdf(MakePdf({turned})).pages);
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0].width, 612);
  EXPECT_EQ(sizes[0].height, 792);
}

// The first page has no box or rotation of its own and takes both from the tree; the second states
// its own, which win over the inherited ones.
TEST(InspectionTest, InheritedBoxAndRotation) {
  FixturePage bare{""};
  FixtureOptions options;
  options.inheritedMediaBox = "[0 0 300 500]";
  // The remainder of -90 by 360 stays negative in C++, so readRotation adds 360 and gives 270.
  options.inheritedRotate = "-90";
  FixturePage own{"[0 0 100 50]", 180};
  expectPages(InspectPdf(MakePdf({bare, own}, options)), {{300, 500, 270}, {100, 50, 180}});
}

TEST(InspectionTest, ABoxCountsByItsSizeWhicheverCornersItLists) {
  FixturePage upperRightFirst{"[612 792 0 0]"};
  // The x values 400 and 100 are sorted to 100 and 400, giving width 300; y runs from 200 to 600,
  // giving height 400.
  FixturePage mixed{"[400 200 100 600]"};
  FixturePage negativeCoordinates{"[0 0 -612 792]"};
  Inspection got = InspectPdf(MakePdf({upperRightFirst, mixed, negativeCoordinates}));
  expectPages(got, {{612, 792, 0}, {300, 400, 0}, {612, 792, 0}});
  // Normalised: the lower-left corner first.
  EXPECT_EQ(got.pages[1].mediaBox.x0, 100);
  EXPECT_EQ(got.pages[1].mediaBox.y0, 200);
  EXPECT_EQ(got.pages[2].mediaBox.x0, -612);
}

TEST(InspectionTest, InheritanceFollowsThePageTreeNotTheParentEntry) {
  // The page sits in the tree under object 2, but its /Parent names object 4, a node outside the
  // tree with another box and rotation. The renderer walks the tree: so does the inspection.
  std::string bytes = RawPdf({"<< /Type /Catalog /Pages 2 0 R >>",
                              "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 200 100] /Rotate 90 >>",
                              "<< /Type /Page /Parent 4 0 R >>",
                              "<< /Type /Pages /Kids [] /Count 0 /MediaBox [0 0 500 700] /Rotate 180 >>"});
  expectPages(InspectPdf(bytes), {{200, 100, 90}});
  // Nothing on the tree's path: the box the stray parent offers does not count.
  std::string stray = RawPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                              "<< /Type /Page /Parent 4 0 R >>",
                              "<< /Type /Pages /Kids [] /Count 0 /MediaBox [0 0 500 700] >>"});
  EXPECT_EQ(InspectPdf(stray).failure, kInvalidPage);
}

// 450 leaves 90 after the remainder by 360, and 45 counts as no rotation because it is not a
// quarter turn. The size stays 10 by 20 at every angle, as rotation never swaps the sides.
TEST(InspectionTest, RotationValues) {
  struct Case {
    int rotate;
    int want;
  } cases[] = {{0, 0}, {90, 90}, {180, 180}, {270, 270}, {450, 90}, {-90, 270}, {-360, 0}, {45, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotate);
    expectPages(InspectPdf(MakePdf({FixturePage{"[0 0 10 20]", c.rotate}})), {{10, 20, c.want}});
  }
}

TEST(InspectionTest, EncryptedDocuments) {
  FixtureOptions locked;
  locked.userPassword = "secret";
  Inspection got = InspectPdf(MakePdf({FixturePage{}}, locked));
  EXPECT_EQ(got.failure, kInvalidPdf);
  // Encrypted with an empty user password: it opens without asking, so it is not locked.
  FixtureOptions open;
  open.userPassword = "";
  expectPages(InspectPdf(MakePdf({FixturePage{}}, open)), {{612, 792, 0}});
}

// A one-page document whose page has this media box, written as it is.
std::string onePage(const std::string& mediaBox) {
  // Objects are numbered from 1 in list order, which is why the catalog refers to the second entry
  // as 2 0 R.
  return RawPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                 "<< /Type /Page /Parent 2 0 R /MediaBox " + mediaBox + " >>"});
}

// Bytes that do not open as a PDF, or hold no pages, give kInvalidPdf; a bad box gives
// kInvalidPage. In the overflow row both corners are finite, about -1e308 and 1e308, but their
// distance of 2e308 exceeds the largest double and becomes infinity.
TEST(InspectionTest, RefusedDocuments) {
  std::string valid = MakePdf({FixturePage{}, FixturePage{}});
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view want;
  } cases[] = {
      {"not a PDF", "hello, this is plain text\n", kInvalidPdf},
      {"empty", "", kInvalidPdf},
      {"truncated to its header", valid.substr(0, 20), kInvalidPdf},
      {"no pages", RawPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"}),
       kInvalidPdf},
      {"no page tree", RawPdf({"<< /Type /Catalog >>"}), kInvalidPdf},
      {"second page with an empty box", MakePdf({FixturePage{}, FixturePage{"[0 0 0 0]"}}), kInvalidPage},
      {"zero height", MakePdf({FixturePage{"[0 100 612 100]"}}), kInvalidPage},
      {"zero width, corners swapped", MakePdf({FixturePage{"[612 792 612 0]"}}), kInvalidPage},
      {"box of three numbers", MakePdf({FixturePage{"[0 0 612]"}}), kInvalidPage},
      {"box with a name", MakePdf({FixturePage{"[0 0 /W 792]"}}), kInvalidPage},
      {"no box at all", MakePdf({FixturePage{""}}), kInvalidPage},
      {"width overflows", onePage("[-1" + std::string(308, '0') + ".0 0 1" + std::string(308, '0') + ".0 1]"),
       kInvalidPage},
      {"number beyond any integer", onePage("[0 0 1" + std::string(30, '0') + " 1]"), kInvalidPage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inspection got = InspectPdf(c.bytes);
    EXPECT_EQ(got.failure, c.want);
    // One bad page refuses the whole document: in the row with a faulty second page, the first one
    // already collected must not be returned.
    EXPECT_TRUE(got.pages.empty());
  }
}

TEST(InspectionTest, HostileTreesEndWithAFailureOrThePagesTheyHold) {
  // A page tree that claims far more pages than it holds, and one that is a long chain of nodes.
  std::vector<std::string> claims = {"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R] /Count 2000000000 >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 20] >>"};
  // The result follows the one page really present, not the claimed count.
  expectPages(InspectPdf(RawPdf(claims)), {{10, 20, 0}});

  constexpr int kDepth = 5000;
  std::vector<std::string> chain = {"<< /Type /Catalog /Pages 2 0 R >>"};
  for (int i = 0; i < kDepth; ++i) {
    // The number the object about to be added will get. With only the catalog in the list it is 2,
    // so that node names 3 as its kid and 1 as its parent; the last node, 5001, points to the page
    // added after the loop.
    int self = static_cast<int>(chain.size()) + 1;
    chain.push_back("<< /Type /Pages /Kids [" + std::to_string(self + 1) + " 0 R] /Count 1 /Parent " +
                    std::to_string(self - 1) + " 0 R >>");
  }
  chain.push_back("<< /Type /Page /MediaBox [0 0 30 40] >>");
  Inspection deep = InspectPdf(RawPdf(chain));
  // Either outcome is accepted for so deep a chain. What matters is that the call returns, with
  // the document-level failure or with the correct page.
  if (deep.failure) {
    EXPECT_EQ(deep.failure, kInvalidPdf);
  } else {
    expectPages(deep, {{30, 40, 0}});
  }
}

TEST(InspectionTest, ReadDocumentFileRefusesWhatIsNotARegularFile) {
  EXPECT_FALSE(ReadDocumentFile("/nonexistent/pagrel.pdf"));
  // A directory can be opened for reading, so this one is refused by the file type check and not
  // by the open.
  EXPECT_FALSE(ReadDocumentFile("/"));
  // A FIFO with no writer would block an ordinary open for ever; it is refused at once.
  tempdir::TempDir dir;
  const std::string fifo = dir.Join("document.pdf");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A separate thread lets the test notice a blocked open. The async policy is needed because a
  // deferred task would not start until get.
  auto read = std::async(std::launch::async, [&] { return ReadDocumentFile(fifo); });
  // The failure is recorded without leaving the test, since the future's destructor would wait for
  // the blocked thread.
  if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the read blocked on the FIFO";
    // A writer that comes and goes releases the blocked open.
    base::UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  EXPECT_FALSE(read.get());
}

}  // namespace
}  // namespace pagrel
