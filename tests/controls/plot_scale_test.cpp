/*
 * Checks the arithmetic that turns plot data into grid lines, axis texts and pixel polylines, by
 * number alone and with nothing painted. The grid and label functions return plain values.
 * PlotClipSegment rewrites its endpoints in place, and SPlotPolylines must be built before its
 * lines, starts and vertices are read.
 */
#include "controls/plot_scale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

TEST(PlotScale, GridStepFollowsTheLeadingDigit) {
  // Each finite span holds 7 to 10 steps, such as 0.37 / 0.05 = 7.4, and the sign of the span is
  // ignored.
  const struct {
    double span, step;
  } cases[] = {{0.37, 0.05}, {1.5, 0.2}, {7, 1}, {1, 0.1}, {2, 0.2}, {4, 0.5}, {1e-6, 1e-7}, {-7, 1}};
  // The tolerance scales with the step, because a fixed 1e-9 would be 1% of the smallest step,
  // 1e-7.
  for (const auto& c : cases) EXPECT_NEAR(PlotGridStep(c.span), c.step, c.step * 1e-9) << c.span;
  // Empty or endless spans still give a usable step.
  for (double bad : {0.0, double(INFINITY), double(NAN)}) EXPECT_EQ(PlotGridStep(bad), 1) << bad;
}

// The result lies strictly above the edge: -1 is itself a multiple of 0.5, yet -0.5 comes back.
TEST(PlotScale, FirstGridValueSkipsTheEdge) {
  EXPECT_NEAR(PlotFirstGridValue(0, 1e-7), 1e-7, 1e-20);
  EXPECT_EQ(PlotFirstGridValue(0.3, 0.5), 0.5);
  EXPECT_EQ(PlotFirstGridValue(-1, 0.5), -0.5);
}

TEST(PlotScale, GridValuesSnapZeroAndStayBounded) {
  const auto v = PlotGridValues(-0.2 + 1e-17, 0.1, 0.15);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[2], 0.0);
  // Stepping by 1e-300 up to 1 would take about 1e300 values, so the count stops at 1000.
  EXPECT_EQ(PlotGridValues(0, 1e-300, 1).size(), 1000u);
  EXPECT_TRUE(PlotGridValues(0, 0, 1).empty());
}

TEST(PlotScale, CaptionsAndLabels) {
  const SPlotAxisPrefix micro = PlotAxisPrefix(0, 1e-6);
  EXPECT_EQ(micro.Letter, 'u');
  EXPECT_EQ(PlotAxisCaption(micro, "s", true), "us");
  EXPECT_EQ(PlotAxisCaption(micro, "s", false), "x1e-06s");
  // A label is the value divided by the axis factor: 1e-7 / 1e-6 = 0.1.
  EXPECT_EQ(PlotGridLabel(1e-7, micro.Factor), "0.1");
  // Below the smallest prefix: blank letter, factor 1.
  const SPlotAxisPrefix tiny = PlotAxisPrefix(-1e-13, 1e-14);
  EXPECT_EQ(tiny.Letter, ' ');
  EXPECT_EQ(tiny.Factor, 1);
}

TEST(PlotScale, ClipSegmentToARectangle) {
  // Rectangle 0..100 x 0..50 (y downward).
  const struct {
    const char* name;
    double x0, y0, x1, y1;
    bool visible;
    double wx0, wy0, wx1, wy1;
  } cases[] = {
      {"inside", 10, 10, 20, 20, true, 10, 10, 20, 20},
      {"inside to far below ends on the bottom", 50, 25, 50, 1e9, true, 50, 25, 50, 50},
      {"slanted to far below", 0, 0, 100, 100, true, 0, 0, 50, 50},
      {"horizontal step out through the right", 90, 30, 150, 30, true, 90, 30, 100, 30},
      {"horizontal step in through the left", -50, 30, 10, 30, true, 0, 30, 10, 30},
      {"vertical through top and bottom", 40, -10, 40, 60, true, 40, 0, 40, 50},
      {"outside, beside", 120, 10, 130, 40, false, 0, 0, 0, 0},
      {"horizontal outside, above", -10, -5, 200, -5, false, 0, 0, 0, 0},
      {"through two corners", -10, -10, 110, 110, true, 0, 0, 50, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clipping overwrites these copies, so the table keeps the original endpoints.
    double x0 = c.x0, y0 = c.y0, x1 = c.x1, y1 = c.y1;
    ASSERT_EQ(PlotClipSegment(x0, y0, x1, y1, 0, 0, 100, 50), c.visible);
    if (!c.visible) continue;
    EXPECT_NEAR(x0, c.wx0, 1e-9);
    EXPECT_NEAR(y0, c.wy0, 1e-9);
    EXPECT_NEAR(x1, c.wx1, 1e-9);
    EXPECT_NEAR(y1, c.wy1, 1e-9);
  }
}

TEST(PlotScale, DecimationKeepsEachColumnsExtremesInOrder) {
  // Ten points in column 0 and then one in column 5.
  const std::vector<double> x = {0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 5};
  const std::vector<double> y = {5, 7, 9, 2, 8, 1, 3, 4, 6, 5, 5};
  SPlotPolylines lines;
  // With a null x, as in the next test, the sample index takes its place; here 0 to 0.9 all fall
  // in pixel column 0.
  lines.Build(x.data(), y.data(), 11, 0, 1, 0, 1, 100, 10, true, 0);
  ASSERT_EQ(lines.LineCount(), 1u);
  // H - y: first 5, maximum 9 (row 1) before minimum 1 (row 9), last 5.
  const std::vector<SPlotPixel> want = {{0, 5}, {0, 1}, {0, 9}, {0, 5}, {5, 5}};
  EXPECT_EQ(lines.Vertices(), want);
}

TEST(PlotScale, PolylinesBreakAtGapsAndLeaveOutWhatIsOutside) {
  const std::vector<double> y = {1, 2, NAN, 3, 4, 1e30, 1e30, 5};
  SPlotPolylines lines;
  lines.Build(nullptr, y.data(), static_cast<uint32_t>(y.size()), 0, 10, 0, 1, 100, 10, false, 0);
  // (0,9)-(10,8); (30,7)-(40,6)-clipped; the far points; clipped-(70,5).
  ASSERT_EQ(lines.LineCount(), 3u);
  // Starts are indexes into the shared vertex list: the first line fills 0 and 1, so the second
  // begins at 2.
  EXPECT_EQ(lines.Starts()[1], 2u);
  EXPECT_EQ(lines.Vertices()[3].Y, 6);
  EXPECT_EQ(lines.Vertices()[4].Y, 0);  // leaves through the top
  EXPECT_EQ(lines.Vertices().back(), (SPlotPixel{70, 5}));
}
