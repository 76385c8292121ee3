/*
 * Checks the layout arithmetic with numbers that can be worked out by hand: page stacking, the
 * exchange of width and height, placement in both scaling modes, and the transform for cropped and
 * turned pages. The stacking and placement tests use a sheet of 612 by 792 points, so consecutive
 * pages start 793 apart.
 */
#include "pagrel/layout.h"

#include <gtest/gtest.h>

namespace pagrel {
namespace {

constexpr Size kLetter{612, 792};

TEST(LayoutTest, PagesAreStackedWithOnePointGap) {
  EXPECT_EQ(RectForPage(1, kLetter), (Rect{0, 0, 612, 792}));
  EXPECT_EQ(RectForPage(3, kLetter), (Rect{0, 1586, 612, 792}));
  EXPECT_EQ(ViewSize(3, kLetter), (Size{612, 2379}));
  // Neighbouring page rectangles do not overlap, so each printed page draws only its own page.
  EXPECT_FALSE(Intersects(RectForPage(1, kLetter), RectForPage(2, kLetter)));
  EXPECT_TRUE(Intersects(RectForPage(2, kLetter), RectForPage(2, kLetter)));
}

TEST(LayoutTest, QuarterTurnsExchangeWidthAndHeight) {
  struct Case {
    int rotation;
    Size want;
  } cases[] = {{0, {200, 100}}, {90, {100, 200}}, {180, {200, 100}}, {270, {100, 200}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotation);
    EXPECT_EQ(DisplayedSize(PageGeometry{PageBox{0, 0, 200, 100}, c.rotation}), c.want);
  }
}

TEST(LayoutTest, ShrinkToFitNeverEnlargesBeyondOneOrThePrintableArea) {
  Rect page = RectForPage(2, kLetter);
  Rect printable{18, 18, 576, 756};
  struct Case {
    const char* name;
    Size displayed;
    double wantScale;
  } cases[] = {
      {"small page stays at 1 despite a 1.5 user scale", {100, 100}, 1.0},
      {"wide page fits the printable width", {1152, 200}, 0.5},
      {"tall page fits the printable height", {200, 1512}, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The user scale of 1.5 is above 1, so the cap at 1 or the printable area must decide: 576 /
    // 1152 = 0.5 and 756 / 1512 = 0.5.
    Placement p = PlacePage(c.displayed, page, printable, 1.5, true);
    EXPECT_EQ(p.target, (Rect{18, 793 + 18, 576, 756}));
    EXPECT_DOUBLE_EQ(p.scale, c.wantScale);
    EXPECT_LE(p.destination.width, printable.width);
    EXPECT_LE(p.destination.height, printable.height);
    EXPECT_DOUBLE_EQ(p.destination.x + p.destination.width / 2, 18 + 576 / 2.0);
    EXPECT_DOUBLE_EQ(p.destination.y + p.destination.height / 2, 793 + 18 + 756 / 2.0);
  }
}

TEST(LayoutTest, ActualSizeUsesTheUserScaleCentredOnThePageRectangle) {
  Rect page = RectForPage(3, kLetter);
  // The printable area has margins here, yet target must still be the whole page rectangle, since
  // the area counts only when shrinking to fit.
  Placement p = PlacePage(Size{612, 792}, page, Rect{18, 18, 576, 756}, 0.5, false);
  EXPECT_EQ(p.target, page);
  EXPECT_DOUBLE_EQ(p.scale, 0.5);
  // Half size is 306 by 396, leaving (612 - 306) / 2 = 153 at each side and 198 above and below.
  EXPECT_EQ(p.destination, (Rect{153, 1586 + 198, 306, 396}));
  // Larger than the paper at actual size: drawn larger, still centred (the clip keeps it on its page).
  Placement big = PlacePage(Size{612, 792}, page, Rect{18, 18, 576, 756}, 2, false);
  // The excess of 612 by 792 is split evenly, so the left edge lies at -306 and the top 396 above
  // the page.
  EXPECT_EQ(big.destination, (Rect{-306, 1586 - 396, 1224, 1584}));
}

TEST(LayoutTest, PageTransformPutsTheCropBoxInsideTheTurnedMediaBox) {
  Rect dest{10, 20, 100, 200};  // the media box drawn at half size
  PageBox media{0, 0, 200, 400};
  struct Case {
    const char* name;
    PageBox media;
    PageBox crop;
    int rotation;
    Rect dest;
    Affine want;
  } cases[] = {
      {"crop is media", media, media, 0, dest, {0.5, 0, 0, 0.5, 10, 20}},
      {"media box not at the origin", PageBox{50, 60, 250, 460}, PageBox{50, 60, 250, 460}, 0, dest,
       {0.5, 0, 0, 0.5, 10, 20}},
      // The crop box's top-left corner is 20 in and 40 down from the media box's.
      {"cropped", media, PageBox{20, 300, 180, 360}, 0, dest, {0.5, 0, 0, 0.5, 20, 40}},
      // Turned clockwise, the crop box's bottom-left corner becomes its top-left one.
      {"cropped, quarter turn", media, PageBox{20, 300, 180, 360}, 90, Rect{10, 20, 200, 100},
       {0.5, 0, 0, 0.5, 10 + 150, 20 + 10}},
      {"cropped, half turn", media, PageBox{20, 300, 180, 360}, 180, dest, {0.5, 0, 0, 0.5, 10 + 10, 20 + 150}},
      {"cropped, three quarter turn", media, PageBox{20, 300, 180, 360}, 270, Rect{10, 20, 200, 100},
       {0.5, 0, 0, 0.5, 10 + 20, 20 + 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The crop's share of the offset is its turned corner times 0.5. For the half turn, (20, 40)
    // and (180, 100) become (180, 360) and (20, 300); the smaller values 20 and 300 give 10 and
    // 150.
    Affine t = PageTransform(c.media, c.crop, c.rotation, c.dest);
    EXPECT_DOUBLE_EQ(t.xx, c.want.xx);
    EXPECT_DOUBLE_EQ(t.yy, c.want.yy);
    // The renderer has already turned the page, so the transform must hold no rotation or shear.
    EXPECT_DOUBLE_EQ(t.xy, 0);
    EXPECT_DOUBLE_EQ(t.yx, 0);
    EXPECT_DOUBLE_EQ(t.x0, c.want.x0);
    EXPECT_DOUBLE_EQ(t.y0, c.want.y0);
  }
}

}  // namespace
}  // namespace pagrel
