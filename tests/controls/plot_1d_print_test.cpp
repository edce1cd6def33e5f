/*
 * Prints a plot into an image or a PDF and checks the result by its pixels or bytes. The fixture
 * owns the points, the trace that refers to them and the plot. The image tests first find the
 * frame's bottom edge, then judge the other ink relative to it, so they don't depend on exact
 * margins.
 */
#include "controls/plot_1d.h"

#include "test_support.h"

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr int kW = 600, kH = 400;

// A plot of one red line from (2, 5) inside to (8, -1000) far below its box.
struct PrintFixture {
  // The trace points into these vectors, so they must keep their buffers while the plot uses it.
  std::vector<double> x{2, 8}, y{5, -1000};
  SPlotTrace trace;
  SPlot1D plot;
  PrintFixture() {
    plot.resize(300, 200);
    trace.X = x.data();
    trace.Y = y.data();
    trace.Count = 2;
    trace.Used = true;
    trace.Color = 0x0000FF;
    trace.Name = "line";
    plot.SetData(trace);
    plot.SetScreenBoundBox(SFloatRect(0, 10, 0, 10));
  }
  QImage Print(const SPrintOptions& o) const {
    QImage img(kW, kH, QImage::Format_RGB32);
    // Gray is neither pure black nor pure red, so areas left unpainted never count as ink.
    img.fill(Qt::gray);
    QPainter p(&img);
    plot.Print(p, o);
    return img;
  }
  static SPrintOptions Options() {
    SPrintOptions o;
    // Left, top, right, bottom: the print is twice the widget's 300 by 200.
    o.Area = {0, 0, kW, kH};
    return o;
  }
};

// The lowest row whose black run covers half the width: the frame's bottom edge.
int FrameBottom(const QImage& img) {
  for (int y = img.height() - 1; y >= 0; --y) {
    int black = 0;
    for (int x = 0; x < img.width(); ++x) black += img.pixelColor(x, y) == QColor(Qt::black);
    if (black > img.width() / 2) return y;
  }
  // No frame found; callers must not take this for a row.
  return -1;
}

}  // namespace

TEST(Plot1DPrint, ALineLeavingDownwardEndsOnTheFrame) {
  PrintFixture f;
  const QImage img = f.Print(PrintFixture::Options());
  const int bottom = FrameBottom(img);
  // Also stops the test when FrameBottom gives -1.
  ASSERT_GT(bottom, kH / 2);
  int lowestRed = -1;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      if (img.pixelColor(x, y) == QColor(255, 0, 0)) lowestRed = std::max(lowestRed, y);
  // The pen is 4 wide: it may overlap the frame edge by half its width.
  EXPECT_GE(lowestRed, bottom - 3);
  // With the edge at row 350, the lowest red must lie in rows 347 to 352.
  EXPECT_LE(lowestRed, bottom + 2);
}

TEST(Plot1DPrint, NegativeTickHeightDrawsFullDottedLines) {
  PrintFixture f;
  f.trace.Used = false;
  f.plot.SetData(f.trace, 0);
  // Interior columns that are black over much, but not all, of the height.
  const auto dottedColumns = [&](double tick) {
    SPrintOptions o = PrintFixture::Options();
    o.XTickHeight = tick;
    const QImage img = f.Print(o);
    const int bottom = FrameBottom(img);
    int found = 0;
    for (int x = 100; x < kW - 10; ++x) {
      int black = 0;
      for (int y = 60; y < bottom - 10; ++y) black += img.pixelColor(x, y) == QColor(Qt::black);
      const int rows = bottom - 70;
      // With bottom at 350 there are 280 rows, so 71 to 251 black ones count: short ticks fall
      // below that, solid lines above it.
      if (black > rows / 4 && black < rows * 9 / 10) ++found;
    }
    return found;
  };
  EXPECT_GE(dottedColumns(-0.01), 5);
  EXPECT_EQ(dottedColumns(0.01), 0);
  EXPECT_EQ(dottedColumns(0), 0);
}

TEST(Plot1DPrint, PrintsToAPdf) {
  PrintFixture f;
  const QString path = QString::fromStdString((TestScratchDir() / "plot.pdf").string());
  {
    // The inner scope ends the painter first and then the writer, which completes the file before
    // it is read.
    QPdfWriter pdf(path);
    QPainter p(&pdf);
    SPrintOptions o;
    const QRect page = p.viewport();
    o.Area = {page.left(), page.top(), page.right(), page.bottom()};
    f.plot.Print(p, o);
  }
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  EXPECT_TRUE(bytes.startsWith("%PDF"));
  EXPECT_GT(bytes.size(), 1000);
}
