#include "pagrel/print_view.h"

#include <gtest/gtest.h>

#include <string>

#include "pagrel/preview_window.h"
#include "pagrel/scaling_accessory.h"
#include "pdffixture/pdffixture.h"

namespace pagrel {
namespace {

// A document of the given pages, its inspection, and the view over it.
struct ViewFixture {
  explicit ViewFixture(const std::vector<pdffixture::FixturePage>& pages) : bytes(pdffixture::MakePdf(pages)) {
    Inspection inspection = InspectPdf(bytes);
    EXPECT_FALSE(inspection.failure);
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    PopplerDocument* document = poppler_document_new_from_bytes(data, nullptr, nullptr);
    g_bytes_unref(data);
    EXPECT_NE(document, nullptr);
    view.SetDocument(document, inspection.pages);
    if (document != nullptr) g_object_unref(document);
  }
  std::string bytes;
  PrintView view{Rect{0, 0, 0, 0}};
};

// Draws page n the way a print operation does (its rectangle at the paper's origin) into a
// white image of the paper's size, and names the colour at (x, y).
std::string colourAt(PrintView& view, int n, int x, int y) {
  const PrintInfo& info = view.printInfo();
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(info.paper.width),
                                                        static_cast<int>(info.paper.height));
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  Rect r = view.RectForPage(n);
  cairo_translate(cr, -r.x, -r.y);
  view.DrawRect(cr, r);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const unsigned char* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
  uint32_t pixel = reinterpret_cast<const uint32_t*>(row)[x] & 0xffffff;
  cairo_surface_destroy(surface);
  switch (pixel) {
    case 0xffffff: return "white";
    case 0x0000ff: return "blue";
    case 0xff0000: return "red";
    default: return std::to_string(pixel);
  }
}

// A page filled blue with a red square in its lower-left corner.
pdffixture::FixturePage markedPage(const std::string& box, int rotate) {
  pdffixture::FixturePage page{box, rotate};
  page.content = "0 0 1 rg -1000 -1000 3000 3000 re f 1 0 0 rg 0 0 20 20 re f\n";
  return page;
}

TEST(PrintViewTest, PageRangeResizesTheView) {
  ViewFixture f({markedPage("[0 0 612 792]", 0), markedPage("[0 0 612 792]", 0), markedPage("[0 0 612 792]", 0)});
  f.view.SetPrintInfo(PrintInfo{Size{612, 792}, Rect{0, 0, 612, 792}, 1});
  int first = 0, count = 0;
  EXPECT_TRUE(f.view.KnowsPageRange(&first, &count));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(f.view.frame(), (Rect{0, 0, 612, 2379}));
  EXPECT_EQ(f.view.RectForPage(3), (Rect{0, 1586, 612, 792}));
}

TEST(PrintViewTest, DrawsEachPageTurnedAndPlaced) {
  // Page 1 upright (200 x 100), page 2 the same turned a quarter clockwise: its lower-left corner
  // comes to the top left.
  ViewFixture f({markedPage("[0 0 200 100]", 0), markedPage("[0 0 200 100]", 90)});
  f.view.SetPrintInfo(PrintInfo{Size{200, 100}, Rect{0, 0, 200, 100}, 1});
  EXPECT_EQ(colourAt(f.view, 1, 5, 95), "red");
  EXPECT_EQ(colourAt(f.view, 1, 5, 5), "blue");
  f.view.SetPrintInfo(PrintInfo{Size{100, 200}, Rect{0, 0, 100, 200}, 1});
  EXPECT_EQ(colourAt(f.view, 2, 5, 5), "red");
  EXPECT_EQ(colourAt(f.view, 2, 5, 195), "blue");
}

TEST(PrintViewTest, ScalingChoices) {
  ViewFixture f({markedPage("[0 0 100 200]", 0), markedPage("[0 0 400 800]", 0)});
  // Actual size at half scale: the page is centred, white around it.
  f.view.SetPrintInfo(PrintInfo{Size{100, 200}, Rect{0, 0, 100, 200}, 0.5});
  EXPECT_EQ(colourAt(f.view, 1, 5, 5), "white");
  EXPECT_EQ(colourAt(f.view, 1, 30, 60), "blue");
  EXPECT_EQ(colourAt(f.view, 1, 28, 148), "red");  // the square, 10 x 10, at (25, 140)
  // The large page at actual size shows its middle only; shrunk, all of it fits the paper.
  f.view.SetPrintInfo(PrintInfo{Size{100, 200}, Rect{0, 0, 100, 200}, 1});
  EXPECT_EQ(colourAt(f.view, 2, 2, 198), "blue");
  ScalingAccessory accessory(Labels{}, &f.view);
  accessory.ChangeScaling(1);
  EXPECT_TRUE(f.view.shrinkToFit());
  EXPECT_EQ(colourAt(f.view, 2, 2, 198), "red");
}

TEST(ScalingAccessoryTest, TheChoiceReachesTheViewAndTheSummary) {
  Labels labels;
  labels.texts = {{"title", "Scaling"}, {"actualSize", "Actual size"}, {"shrinkToFit", "Fit"}, {"notice", "N"}};
  PrintView view(Rect{0, 0, 612, 792});
  ScalingAccessory accessory(labels, &view);
  EXPECT_FALSE(accessory.shrinkToFit());
  EXPECT_EQ(accessory.SummaryItem(), (std::pair<std::string, std::string>{"Scaling", "Actual size"}));
  accessory.ChangeScaling(1);
  EXPECT_TRUE(view.shrinkToFit());
  EXPECT_EQ(accessory.SummaryItem(), (std::pair<std::string, std::string>{"Scaling", "Fit"}));
  accessory.ChangeScaling(0);
  EXPECT_FALSE(view.shrinkToFit());
  EXPECT_EQ(accessory.Title(), "Scaling");
}

TEST(PreviewTest, SheetsShowThePagesAsTheyPrint) {
  // Letter paper; page 2 is four times as wide as the paper, blue all over.
  ViewFixture f({markedPage("[0 0 612 792]", 0), markedPage("[0 0 2448 792]", 0)});
  f.view.SetPrintInfo(PrintInfo{Size{612, 792}, Rect{0, 0, 612, 792}, 1});
  PreviewLayout layout = LayoutPreview(f.view.printInfo().paper, f.view.PageCount());
  EXPECT_EQ(layout.zoom, PreviewLayout::kSheetHeight / 792);
  Rect second = layout.Sheet(2);
  EXPECT_EQ(second.y, PreviewLayout::kGap * 2 + 792 * layout.zoom);
  // The colour on sheet 2 at a fraction of its width and height.
  auto colourOnSheet = [&](double fx, double fy) {
    Size extent = layout.Extent();
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(extent.width),
                                                          static_cast<int>(extent.height));
    cairo_t* cr = cairo_create(surface);
    DrawPreview(cr, f.view, layout);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    int x = static_cast<int>(second.x + fx * second.width), y = static_cast<int>(second.y + fy * second.height);
    const unsigned char* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    uint32_t pixel = reinterpret_cast<const uint32_t*>(row)[x] & 0xffffff;
    cairo_surface_destroy(surface);
    return pixel == 0xffffff ? std::string("white") : pixel == 0x0000ff ? std::string("blue") : std::to_string(pixel);
  };
  // Actual size: the wide page is cut to the paper, blue from top to bottom.
  EXPECT_EQ(colourOnSheet(0.5, 0.02), "blue");
  EXPECT_EQ(colourOnSheet(0.5, 0.5), "blue");
  // Shrunk to fit: a quarter of its size, a blue band across the middle of white paper.
  f.view.SetShrinkToFit(true);
  EXPECT_EQ(colourOnSheet(0.5, 0.02), "white");
  EXPECT_EQ(colourOnSheet(0.5, 0.5), "blue");
  EXPECT_EQ(colourOnSheet(0.5, 0.98), "white");
  // The user's scale shows too: actual size at half scale leaves white paper at the top.
  f.view.SetShrinkToFit(false);
  f.view.SetPrintInfo(PrintInfo{Size{612, 792}, Rect{0, 0, 612, 792}, 0.5});
  EXPECT_EQ(colourOnSheet(0.5, 0.02), "white");
  EXPECT_EQ(colourOnSheet(0.5, 0.5), "blue");
}

}  // namespace
}  // namespace pagrel
