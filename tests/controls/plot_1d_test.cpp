/*
 * Feeds small data sets to a plot widget and checks the scales it computes, the pixels it draws
 * and its answers to simulated mouse input. Drawing tests follow one path: SetData stores a trace,
 * DrawAll renders, and Bitmap gives the picture to count colours in or compare. Positions come
 * from the plot's own data-to-screen conversions, so the checks follow its scale. The mouse tests
 * share a shown plot with round pixel factors, which lets the expected boxes be worked out by
 * hand.
 */
#include "controls/plot_1d.h"

#include "test_support.h"

#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// A data set with values of its own, kept alive beside the plot.
struct Data {
  // The trace holds raw pointers into these vectors. Whoever grows or replaces one must set the
  // pointer again and call SetData, as the persistence test does.
  std::vector<double> x, y;
  SPlotTrace trace;
  // Count comes from y, so x needs at least as many values. In the colour the low byte is red:
  // 0x0000FF draws as QColor(255, 0, 0) and 0xFF0000 as blue.
  Data(std::vector<double> xs, std::vector<double> ys, int32_t color = 0x0000FF) : x(std::move(xs)), y(std::move(ys)) {
    trace.X = x.data();
    trace.Y = y.data();
    trace.Count = static_cast<uint32_t>(y.size());
    trace.Used = true;
    trace.Color = color;
  }
};

// The x values are the point numbers: Ramp(5) runs from (0, 0) to (4, 4), so n points span n - 1
// units.
Data Ramp(int n, double y0 = 0, double dy = 1) {
  std::vector<double> x, y;
  for (int i = 0; i < n; ++i) x.push_back(i), y.push_back(y0 + dy * i);
  return Data(x, y);
}

// Only exact matches count, so blended edge pixels are left out.
int CountColor(const QImage& img, QColor c, int fromRow = 0) {
  int n = 0;
  for (int yy = fromRow; yy < img.height(); ++yy)
    for (int xx = 0; xx < img.width(); ++xx)
      if (img.pixelColor(xx, yy) == c) ++n;
  return n;
}

// Pixels that differ by more than `tolerance` in any channel.
int DifferentPixels(const QImage& a, const QImage& b, int tolerance, int fromRow = 0) {
  // Images of different size count as wholly different, which exceeds the small limits used by the
  // callers and avoids reading outside the smaller one.
  if (a.size() != b.size()) return a.width() * a.height();
  int n = 0;
  for (int yy = fromRow; yy < a.height(); ++yy)
    for (int xx = 0; xx < a.width(); ++xx) {
      const QColor p = a.pixelColor(xx, yy), q = b.pixelColor(xx, yy);
      if (std::abs(p.red() - q.red()) > tolerance || std::abs(p.green() - q.green()) > tolerance ||
          std::abs(p.blue() - q.blue()) > tolerance)
        ++n;
    }
  return n;
}

}  // namespace

TEST(Plot1D, SetDataPadsTheListUpToTheIndex) {
  SPlot1D plot;
  plot.resize(300, 200);
  Data d = Ramp(5);
  EXPECT_EQ(plot.SetData(d.trace, 3), 3);
  // SetData writes the slot back into the caller's trace.
  EXPECT_EQ(d.trace.Index, 3);
  ASSERT_EQ(plot.DatasetCount(), 4);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(plot.Dataset(i).Used);
  EXPECT_TRUE(plot.Dataset(3).Used);
  // The box order is XFrom, XTo, YFrom, YTo.
  EXPECT_EQ(plot.Dataset(3).DataBox, SFloatRect(0, 4, 0, 4));
}

TEST(Plot1D, EmptyRangesNeverDivideByZero) {
  SPlot1D plot;
  plot.resize(300, 200);
  plot.CreateOverlay();
  plot.SetPrimaryBoundBox(SFloatRect(5, 5, 2, 2));
  // An empty range is widened by 10 from its start, so 5..5 becomes 5..15 and the 300 pixel width
  // gives 300 / 10 = 30 pixels per unit.
  EXPECT_EQ(plot.PrimaryBoundBox(), SFloatRect(5, 15, 2, 12));
  EXPECT_EQ(plot.XFactor(), 30);

  // Equal x values: drawn against the point numbers.
  Data sameX({3, 3, 3}, {1, 2, 3});
  plot.SetData(sameX.trace);
  EXPECT_TRUE(plot.Dataset(0).XIsIndex);
  EXPECT_EQ(plot.Dataset(0).DataBox.XTo, 3);
  // No y values: nothing to draw and no scale from it.
  SPlotTrace none;
  none.Used = true;
  // The count claims four points although no y array was given, so the plot must not rely on the
  // count alone.
  none.Count = 4;
  plot.SetData(none);
  EXPECT_TRUE(plot.Dataset(1).YDegenerate);
  plot.DrawAll(true);
  EXPECT_TRUE(std::isfinite(plot.YFactor()));
}

TEST(Plot1D, EqualYValuesAreDrawnAsAFlatLine) {
  SPlot1D plot;
  plot.resize(300, 200);
  plot.ShowGrid = gpNone;
  Data flat({0, 1, 2, 3}, {2, 2, 2, 2}, 0x0000FF);
  plot.SetData(flat.trace);
  EXPECT_FALSE(plot.Dataset(0).YDegenerate);
  plot.DrawAll(true);
  const int row = plot.YDataToScreen(0, 2);
  int red = 0;
  // The row is where the plot itself places the value 2. Asking for over 200 of the 300 columns
  // leaves room for margins beside the line.
  for (int x = 0; x < 300; ++x) red += plot.Bitmap().pixelColor(x, row) == QColor(255, 0, 0);
  EXPECT_GT(red, 200);
}

// Points nobody measured are NaN: they are drawn as nothing, never as a 0,
// and a trace of nothing else leaves the scale finite. (The legend shows
// the trace's colour whatever it holds.)
TEST(Plot1D, MissingPointsAreNotDrawn) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const QColor red(255, 0, 0);
  // The trace's red pixels from column `from` on; the plot's scales.
  const auto draw = [&](std::vector<double> y, uint32_t count, int& lastMeasured) {
    SPlot1D plot;
    plot.resize(300, 200);
    plot.ShowGrid = gpNone;
    Data d({0, 1, 2, 3, 4, 5, 6, 7}, std::move(y), 0x0000FF);
    d.trace.Count = count;
    d.trace.BoxMode = 0;  // one fixed box for every trace
    // A fixed box gives all three pictures the same scale, so their pixels can be compared
    // directly, even when there is no finite value to scale from.
    d.trace.DataBox = SFloatRect(0, 7, 0, 5);
    plot.SetData(d.trace);
    plot.DrawAll(true);
    EXPECT_TRUE(std::isfinite(plot.YFactor()));
    EXPECT_TRUE(std::isfinite(plot.XFactor()));
    // The column of x = 3, the last finite point in the head case.
    lastMeasured = plot.XDataToScreen(0, 3);
    return plot.Bitmap().copy();
  };
  const auto redFrom = [&](const QImage& image, int from) {
    int n = 0;
    for (int yy = 0; yy < image.height(); ++yy)
      for (int xx = std::max(from, 0); xx < image.width(); ++xx)
        n += image.pixelColor(xx, yy) == red;
    return n;
  };
  int lastMeasured = 0;
  // The legend's red is in this picture too, so comparing counts with it cancels the legend out.
  const QImage nothing = draw(std::vector<double>(8, 0.0), 0, lastMeasured);
  const QImage allMissing = draw(std::vector<double>(8, nan), 8, lastMeasured);
  EXPECT_EQ(redFrom(allMissing, 0), redFrom(nothing, 0)) << "only the legend";
  const QImage head = draw({1, 2, 3, 4, nan, nan, nan, nan}, 8, lastMeasured);
  EXPECT_GT(redFrom(head, 0), redFrom(nothing, 0)) << "the measured head is drawn";
  // Three columns of slack allow for the pen around the last point. NaN drawn as 0 would leave red
  // along the bottom of the box beyond it.
  EXPECT_EQ(redFrom(head, lastMeasured + 3), redFrom(nothing, lastMeasured + 3))
      << "nothing right of the last measured point";
}

TEST(Plot1D, RescaleKeepsTheScaleWithinHalfAMargin) {
  SPlot1D plot;
  plot.resize(300, 200);
  Data d({0, 10}, {0, 10});
  plot.SetData(d.trace);
  ASSERT_EQ(plot.AutoScaleMargin, 0.1);
  const struct {
    double from, to, wantFrom, wantTo;
  } cases[] = {{-0.5, 10.5, -0.5, 10.5}, {-3, 13, -1, 11}};
  for (const auto& c : cases) {
    plot.SetPrimaryBoundBox(SFloatRect(0, 10, c.from, c.to));
    const SFloatRect b = plot.AutoRescale(0, true);
    EXPECT_DOUBLE_EQ(b.YFrom, c.wantFrom);
    EXPECT_DOUBLE_EQ(b.YTo, c.wantTo);
    EXPECT_DOUBLE_EQ(b.XFrom, -1);
  }
}

TEST(Plot1D, MicrosecondAxisCaptionAndFirstLabel) {
  SPlot1D plot;
  plot.resize(300, 200);
  Data d({0, 1e-6}, {0, 1});
  d.trace.XUnit = "s";
  plot.SetData(d.trace);
  plot.SetPrimaryBoundBox(SFloatRect(0, 1e-6, 0, 1));
  EXPECT_EQ(plot.XCaption(), "us");
  EXPECT_NEAR(plot.XGridStep(), 1e-7, 1e-20);
  // The first grid line is one step in, not at the left edge. With the micro prefix 1e-7 s reads
  // 0.1, and the tolerance is tiny because the values are.
  EXPECT_NEAR(plot.XFirstGrid(), 1e-7, 1e-20);
  EXPECT_EQ(PlotGridLabel(plot.XFirstGrid(), PlotAxisPrefix(0, 1e-6).Factor), "0.1");
}

TEST(Plot1D, PersistenceKeepsOldCurvesUntilAForcedRedraw) {
  SPlot1D plot;
  plot.resize(200, 100);
  plot.ShowGrid = gpNone;
  plot.DPO = true;
  plot.CommonScale = false;
  // With a manual, separate scale the box stays at 0..10, so the old curve's row still means y = 1
  // after the data change.
  plot.PlotRescale = prManualScale;
  Data d({0, 10}, {1, 1});
  d.trace.BoxMode = 0;  // the given box
  d.trace.DataBox = SFloatRect(0, 10, 0, 10);
  d.trace.ScreenBox = SFloatRect(0, 10, 0, 10);
  plot.SetData(d.trace, 0);
  plot.DrawAll(true);
  const QColor red(255, 0, 0);
  const int oldRow = plot.YDataToScreen(0, 1);
  EXPECT_EQ(plot.Bitmap().pixelColor(100, oldRow), red);

  // New contents may move the vector's buffer, so the pointer is set again before the trace is
  // handed over.
  d.y = {8, 8};
  d.trace.Y = d.y.data();
  plot.SetData(d.trace, 0);
  plot.DrawAll(false);
  // An unforced draw adds to the picture: in a height of 100 the old curve stays near row 90 while
  // the new one appears near row 20.
  EXPECT_EQ(plot.Bitmap().pixelColor(100, oldRow), red);
  EXPECT_EQ(plot.Bitmap().pixelColor(100, plot.YDataToScreen(0, 8)), red);
  plot.DrawAll(true);
  EXPECT_NE(plot.Bitmap().pixelColor(100, oldRow), red);
}

// Decimated drawing of a long trace gives the picture of the full polyline.
TEST(Plot1D, LongTracesLookTheSameDecimated) {
  SPlot1D plot;
  plot.resize(400, 200);
  plot.ShowGrid = gpNone;
  std::vector<double> x, y;
  // 100000 points over 400 columns are about 250 per column. The fast oscillation makes each
  // column span a range of y, so dropping its extremes would show.
  for (int i = 0; i < 100000; ++i) {
    x.push_back(i);
    y.push_back(std::sin(i * 0.0005) + 0.3 * std::sin(i * 0.37) * std::cos(i * 0.011));
  }
  Data d(x, y);
  plot.SetData(d.trace);
  plot.SetFullScale(true);
  plot.DrawAll(true);
  const QImage decimated = plot.Bitmap().copy();

  // The reference: every segment drawn, on the same background.
  const SPlotTrace& t = plot.Dataset(0);
  // The box and factors are copied now because t refers to slot 0, which the SetData below
  // overwrites.
  const SFloatRect s = t.ScreenBox;
  const double xf = t.XFactor, yf = t.YFactor;
  // Hiding the trace leaves just the background, on which the reference is then drawn by hand.
  d.trace.Used = false;
  plot.SetData(d.trace, 0);
  plot.DrawAll(true);
  QImage reference = plot.Bitmap().copy();
  {
    QPainter p(&reference);
    p.setPen(QPen(QColor(255, 0, 0), 1));
    std::vector<QPoint> all;
    // Screen rows grow downwards, hence 200 minus the scaled y. Both coordinates are cut to whole
    // pixels; rounding them instead could shift points by one pixel.
    for (int i = 0; i < 100000; ++i)
      all.emplace_back(static_cast<int>((x[i] - s.XFrom) * xf), static_cast<int>(200 - (y[i] - s.YFrom) * yf));
    p.drawPolyline(all.data(), static_cast<int>(all.size()));
  }
  // Below the legend row, which shows the slot differently. The rasteriser may
  // end a joined segment one pixel apart; a lost column would differ by hundreds.
  EXPECT_LE(DifferentPixels(decimated, reference, 0, SPlot1D::kButtonHeight + 1), 3);
  // Guards against two equally empty pictures passing the comparison.
  EXPECT_GT(CountColor(decimated, QColor(255, 0, 0)), 1000);
}

// A fixture without text is compared with its stored picture.
TEST(Plot1D, RendersLikeTheGoldenImage) {
  SPlot1D plot;
  plot.resize(160, 100);
  plot.ShowGrid = gpNone;
  Data a({0, 1, 2, 3, 4, 5}, {0, 3, 1, 4, 1, 5}, 0x0000FF);
  a.trace.Style = kTraceStyleLines | kTraceStylePoints;
  a.trace.PointSize = 4;
  Data b({0, 5}, {5, 0}, 0xFF0000);
  b.trace.LineWidth = 2;
  plot.SetData(a.trace);
  plot.SetData(b.trace);
  SMarkerDescriptor m;
  m.Visible = true;
  m.Kind = kMarkerHorizontal;
  m.YValue = 2.5;
  m.Color = 0x008000;
  plot.SetMarker(m);
  plot.DrawAll(true);
  const QString golden = QString(MORVASK_TEST_DATA_DIR) + "/plot_1d_golden.png";
  // With the variable set, the picture is stored before it is loaded, so that run compares the
  // plot with its own output. Look at the new image before keeping it.
  if (qEnvironmentVariableIsSet("MORVASK_WRITE_GOLDEN")) plot.Bitmap().save(golden);
  QImage expected(golden);
  // A missing or unreadable picture stops the test here rather than being compared as an empty
  // image.
  ASSERT_FALSE(expected.isNull()) << golden.toStdString();
  expected = expected.convertToFormat(QImage::Format_RGB32);
  // The legend's "=" depends on the fonts at hand; everything else is exact.
  EXPECT_LE(DifferentPixels(plot.Bitmap(), expected, 8), 40);
}

// --- mouse ----------------------------------------------------------------

namespace {

// At 400 by 300 pixels over a 10 by 10 box, one unit is 40 pixels in x and 30 in y; the tests
// below rely on these factors. The box is set after the data so that it has the last word on the
// scale.
struct ShownPlot {
  SPlot1D plot;
  Data d = Ramp(11);
  ShownPlot() {
    plot.resize(400, 300);
    plot.show();
    plot.SetData(d.trace);
    plot.SetScreenBoundBox(SFloatRect(0, 10, 0, 10));
  }
};

}  // namespace

TEST(Plot1DMouse, ZoomRectangleNeedsTenPixelsRightOrDown) {
  ShownPlot f;
  const SFloatRect before = f.plot.PrimaryBoundBox();
  int zooms = 0;
  f.plot.OnMouseZoom = [&](SPlot1D*) { ++zooms; };

  // Dragging 20 pixels up and left must leave the box alone and not call the handler.
  QTest::mousePress(&f.plot, Qt::LeftButton, {}, QPoint(200, 200));
  QTest::mouseMove(&f.plot, QPoint(180, 180));
  QTest::mouseRelease(&f.plot, Qt::LeftButton, {}, QPoint(180, 180));
  EXPECT_EQ(f.plot.PrimaryBoundBox(), before);
  EXPECT_EQ(zooms, 0);

  // Only 5 pixels right but 20 down: one direction over the limit is enough. The new box starts at
  // x = 100 / 40 = 2.5 and is 5 / 40 = 0.125 wide and 20 / 30 high.
  QTest::mousePress(&f.plot, Qt::LeftButton, {}, QPoint(100, 100));
  QTest::mouseMove(&f.plot, QPoint(105, 120));
  QTest::mouseRelease(&f.plot, Qt::LeftButton, {}, QPoint(105, 120));
  EXPECT_EQ(zooms, 1);
  const SFloatRect after = f.plot.PrimaryBoundBox();
  EXPECT_NEAR(after.XFrom, 100 / 40.0, 1e-9);
  EXPECT_NEAR(after.Width(), 5 / 40.0, 1e-9);
  EXPECT_NEAR(after.Height(), 20 / 30.0, 1e-9);
  EXPECT_EQ(f.plot.MouseAction(), SPlot1D::kMouseNone);
}

TEST(Plot1DMouse, QuickRightClickWithCtrlDoublesOnlyY) {
  ShownPlot f;
  QTest::mousePress(&f.plot, Qt::RightButton, {}, QPoint(200, 150));
  // The last argument is the delay in milliseconds before the release; 200 still counts as quick.
  // The y range 0..10 doubles around its middle 5 to -5..15. Row 150 is that middle, so the
  // pointer's position does not shift the result.
  QTest::mouseRelease(&f.plot, Qt::RightButton, Qt::ControlModifier, QPoint(200, 150), 200);
  EXPECT_EQ(f.plot.PrimaryBoundBox(), SFloatRect(0, 10, -5, 15));

  QTest::mousePress(&f.plot, Qt::RightButton, {}, QPoint(200, 150));
  // After 300 ms the press is no longer a quick click, so the box from the first click stays.
  QTest::mouseRelease(&f.plot, Qt::RightButton, Qt::ControlModifier, QPoint(200, 150), 300);
  EXPECT_EQ(f.plot.PrimaryBoundBox(), SFloatRect(0, 10, -5, 15));
}

TEST(Plot1DMouse, HintNumbersTheNearestPoint) {
  ShownPlot f;
  f.plot.SetActiveDataset(0);
  f.plot.SetFreeMouseAction(1);
  // Column 136 is 136 / 40 = 3.4, nearest to the point at x = 3. That point has index 3, and the
  // hint counts from 1, hence [4].
  ASSERT_DOUBLE_EQ(f.plot.XScreenToData(136), 3.4);
  f.plot.MouseMove({}, 136, 150);
  EXPECT_TRUE(f.plot.HintText().endsWith(" [4]")) << f.plot.HintText().toStdString();
  EXPECT_TRUE(f.plot.HasHintWindow());
  f.plot.SetFreeMouseAction(0);
  EXPECT_FALSE(f.plot.HasHintWindow());
}

TEST(Plot1DMouse, LegendMenusOfferDeleteOnlyWithAHandler) {
  ShownPlot f;
  // Fetches the menu anew at each call, since another click may have replaced it.
  const auto texts = [&] {
    QStringList t;
    for (QAction* a : f.plot.LegendMenu()->actions()) t << a->text();
    return t;
  };
  // Slot 0's button lies left of the common-scale button.
  QTest::mouseClick(&f.plot, Qt::RightButton, {}, QPoint(400 - 45, 7));
  ASSERT_NE(f.plot.LegendMenu(), nullptr);
  EXPECT_FALSE(texts().contains("Delete"));
  // An empty handler is enough: its presence decides whether the entry is offered. It is set
  // before the next click because the menu is built for that click.
  f.plot.OnDeleteDataset = [](SPlot1D*, int) {};
  QTest::mouseClick(&f.plot, Qt::RightButton, {}, QPoint(400 - 45, 7));
  EXPECT_TRUE(texts().contains("Delete"));
  // The common-scale button, at the right end, has a menu for the whole list.
  QTest::mouseClick(&f.plot, Qt::RightButton, {}, QPoint(400 - 15, 7));
  EXPECT_TRUE(texts().contains("Delete All"));
  // Closes the popup so that it does not stay open past the test.
  f.plot.LegendMenu()->close();
}

TEST(Plot1DMouse, DoubleClickKeepsYWithoutYShiftPermission) {
  ShownPlot f;
  f.plot.SetActiveDataset(0);
  f.plot.SetPrimaryBoundBox(SFloatRect(0, 10, 2, 4));
  f.plot.ChangeDataScale(0, 0, 1, 1);
  // Clears just the y shift bit of the four low permission bits; the rest stay allowed.
  f.plot.ScalePermission = 15 & ~kAllowYShift;
  f.plot.DblClick();
  EXPECT_EQ(f.plot.PrimaryBoundBox().YFrom, 2);
  EXPECT_EQ(f.plot.PrimaryBoundBox().YTo, 4);
  // X is still rescaled: the data's 0..10 plus a margin of 0.1 of its width starts at -1, while y
  // keeps 2..4.
  EXPECT_DOUBLE_EQ(f.plot.PrimaryBoundBox().XFrom, -1);
}

// Labels keep their colour where it stands out from the plot and turn black
// or white where it would fade into it.
TEST(Plot1D, LabelsAreReadableOnEveryBackground) {
  struct Case {
    QColor text, background, shown;
  };
  // Grey and lilac differ by at most 25 in a channel, too little to read, so grey text there turns
  // black.
  const QColor grey(200, 200, 200), lilac(225, 200, 225), navy(0, 0, 128);
  const std::vector<Case> cases = {
      {grey, lilac, Qt::black},           // the demo's font on its run colour
      {grey, Qt::black, grey},            // kept: it stands out
      {navy, Qt::black, Qt::white},       // dark on dark
      {Qt::black, Qt::white, Qt::black},  // kept
      {Qt::red, Qt::red, Qt::black},      // the trace colour on its own colour
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReadableOn(c.text, c.background), c.shown)
        << c.text.name().toStdString() << " on " << c.background.name().toStdString();
}
