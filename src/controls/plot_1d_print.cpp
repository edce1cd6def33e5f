// SPlot1D::Print: the plot on a printer (or any) painter, with a layout of
// its own: legend, framed plot area with ticks or grid lines, value labels and
// the x caption. Scales and grid steps are those of the screen.
#include "controls/plot_1d.h"

#include "core/units.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

QString PrintQ(const std::string& s) { return QString::fromStdString(s); }

QFont FontOf(const QPainter& canvas, const std::string& name, int size) {
  QFont f = canvas.font();
  if (!name.empty()) f.setFamily(PrintQ(name));
  if (size > 0) f.setPointSize(size);
  return f;
}

// Text with its top left corner at `at`, clipped to `clip`.
void TextAt(QPainter& p, const QRect& clip, QPoint at, const QString& text) {
  p.save();
  p.setClipRect(clip);
  p.drawText(QRect(at, QSize(clip.width() + 10000, clip.height() + 10000)), Qt::AlignLeft | Qt::AlignTop, text);
  p.restore();
}

// A rectangle from exclusive right and bottom edges.
QRect PrintEdges(int left, int top, int right, int bottom) {
  return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
}

// The data set names, right-aligned one a line from `top`; returns the
// line below the last.
int PrintLegend(QPainter& p, const std::vector<SPlotTrace>& traces, const SPrintOptions& o,
                int left, int top, int right) {
  const QFontMetrics fm(p.font(), p.device());
  const double space = std::max(1, right - left - o.ReservedWidth);
  for (const SPlotTrace& t : traces) {
    const QString name = PrintQ(t.Name);
    const int lh = static_cast<int>(fm.height() * 1.15);
    QString text = name;
    const int nameWidth = fm.horizontalAdvance(name);
    if (nameWidth > space) {
      const auto m = static_cast<qsizetype>(std::floor((nameWidth / space - 1) * name.size()));
      text = name.left(5) + "..." + name.mid(std::min<qsizetype>(m + 7, name.size()));
    }
    const int tw = fm.horizontalAdvance(text);
    p.setPen(PlotColor(t.Color));
    TextAt(p, PrintEdges(right - tw, top, right, top + lh), QPoint(right - tw, top + 1), text);
    top += lh;
  }
  return top;
}

// The traces' points and lines in `frame`, each in its own screen box.
void PrintTraces(QPainter& p, const std::vector<SPlotTrace>& traces, const SPrintOptions& o,
                 const QRect& frame) {
  const int left = frame.left(), top = frame.top(), right = frame.right(), bottom = frame.bottom();
  const int pw = right - left, ph = bottom - top;
  SPlotPolylines lines;
  std::vector<QPoint> points;
  for (const SPlotTrace& d : traces) {
    if (!d.Used || d.YDegenerate || !d.Y) continue;
    const QColor color = PlotColor(d.Color);
    p.setPen(QPen(color, 2 * o.DataLineWidth, Qt::SolidLine));
    p.setBrush(color);
    const double dkx = std::fabs(d.ScreenBox.Width()) < kPlotEpsilon ? 1 : pw / d.ScreenBox.Width();
    const double dky =
        std::fabs(d.ScreenBox.Height()) < kPlotEpsilon ? 1 : ph / d.ScreenBox.Height();
    const double* x = d.XIsIndex ? nullptr : d.X;
    if (d.Style & kTraceStylePoints) {
      const int s = d.PointSize;
      for (uint32_t i = 0; i < d.Count; ++i) {
        const double fx = ((x ? x[i] : double(i)) - d.ScreenBox.XFrom) * dkx + left;
        const double fy = ph - (d.Y[i] - d.ScreenBox.YFrom) * dky + top;
        if (!(fx >= left && fx <= right && fy >= top && fy <= bottom)) continue;
        const int px = static_cast<int>(fx), py = static_cast<int>(fy);
        p.drawEllipse(QRect(QPoint(px - s / 2, py - s / 2), QPoint(px + s / 2, py + s / 2)));
      }
    }
    if (d.Style & kTraceStyleLines) {
      lines.Build(x, d.Y, d.Count, d.ScreenBox.XFrom, dkx, d.ScreenBox.YFrom, dky, pw, ph,
                  d.Count >= kPlotDecimateFrom, 0);
      const auto& v = lines.Vertices();
      const auto& starts = lines.Starts();
      for (std::size_t k = 0; k < lines.LineCount(); ++k) {
        points.clear();
        for (std::size_t j = starts[k]; j < starts[k + 1]; ++j)
          points.emplace_back(v[j].X + left, v[j].Y + top);
        p.drawPolyline(points.data(), static_cast<int>(points.size()));
      }
    }
  }
}

}  // namespace

void SPlot1D::Print(QPainter& canvas, SPrintOptions o) const {
  QPainter& p = canvas;
  p.save();
  const QString defaultFamily = p.font().family();
  if (o.LabelFontName.empty()) o.LabelFontName = defaultFamily.toStdString();
  if (o.CaptionFontName.empty()) o.CaptionFontName = defaultFamily.toStdString();
  if (o.TextFontName.empty()) o.TextFontName = defaultFamily.toStdString();
  const SPrintRect& area = o.Area;
  const QColor background = PlotColor(o.BackgroundColor);
  const QColor frameColor = PlotColor(o.FrameColor);
  p.fillRect(PrintEdges(area.Left, area.Top, area.Right, area.Bottom), background);
  int left = area.Left, top = area.Top, right = area.Right, bottom = area.Bottom;

  // Legend of the data set names, top right.
  p.setFont(FontOf(p, "", o.LegendFontSize));
  top = PrintLegend(p, traces_, o, left, top, right);
  top = std::max(top, area.Top + o.ReservedHeight);

  const SPlotAxisPrefix xp = PlotAxisPrefix(primary_.XFrom, primary_.XTo);
  const SPlotAxisPrefix yp = PlotAxisPrefix(primary_.YFrom, primary_.YTo);
  const QFont captionFont = FontOf(p, o.CaptionFontName, o.CaptionFontSize);
  const QFont labelFont = FontOf(p, o.LabelFontName, o.LabelFontSize);
  // Measured on the page: a printer has more dots per inch than the screen.
  const int t = static_cast<int>(QFontMetrics(captionFont, p.device()).height() * 1.5);
  const QFontMetrics lfm(labelFont, p.device());
  const int th = lfm.height();
  // The y caption with its unit, on a line of its own above the plot.
  if (!LabelY.empty() || !yUnit_.empty()) {
    p.setFont(captionFont);
    const QString text = PrintQ(LabelY) + " [" + QChar(yp.Letter) + PrintQ(yUnit_) + "]";
    p.setPen(frameColor);
    TextAt(p, PrintEdges(area.Left, top, right, top + t), QPoint(area.Left + 1, top + 1), text);
    top += t;
  }
  const auto label = [](double v, double factor) {
    return PrintQ(FormatWithPrefix(v / factor, "", static_cast<int>(std::trunc(factor)), 6, true));
  };
  const std::vector<double> xs = PlotGridValues(xFirst_, xStep_, primary_.XTo);
  const std::vector<double> ys = PlotGridValues(yFirst_, yStep_, primary_.YTo);
  bottom = static_cast<int>(bottom - (th + o.XGap + t));
  int wy = 0;
  for (double v : ys) wy = std::max(wy, lfm.horizontalAdvance(label(v, yp.Factor)));
  // The widest value whole: its column starts 3 in and ends two frame widths
  // before the frame, and the ticks start at the frame.
  left = static_cast<int>(wy + o.YGap + 4 + 3 + 2 * o.FrameWidth + left);
  const int pw = right - left, ph = bottom - top;

  // Frame.
  p.setPen(QPen(frameColor, o.FrameWidth, Qt::SolidLine));
  p.setBrush(Qt::NoBrush);
  p.drawRect(QRect(QPoint(left, top), QPoint(right, bottom)));

  // x caption, centred below the plot.
  p.setFont(captionFont);
  {
    const QString text = PrintQ(LabelX) + " [" + QChar(xp.Letter) + PrintQ(xUnit_) + "]";
    const int tw = QFontMetrics(captionFont, p.device()).horizontalAdvance(text);
    p.setPen(frameColor);
    TextAt(p, PrintEdges(left, area.Bottom - t, right, area.Bottom),
           QPoint(left + pw / 2 - tw / 2, area.Bottom - t + 1), text);
  }

  p.setFont(labelFont);
  const double kx = pw / primary_.Width(), ky = ph / primary_.Height();
  const auto tickPen = [&](double tick) {
    return tick > 0 ? QPen(frameColor, o.FrameWidth, Qt::SolidLine) : QPen(frameColor, 1, Qt::DotLine);
  };

  const int kxTick = static_cast<int>(ph * o.XTickHeight);
  for (double v : xs) {
    const int px = static_cast<int>((v - primary_.XFrom) * kx + left);
    p.setPen(tickPen(o.XTickHeight));
    if (kxTick > 0) {
      p.drawLine(px, bottom, px, bottom - kxTick);
      p.drawLine(px, top, px, top + kxTick);
    } else if (kxTick < 0) {
      p.drawLine(px, bottom, px, top);
    }
    const QString text = label(v, xp.Factor);
    const int w = lfm.horizontalAdvance(text) + 4;
    const int rowTop = bottom + o.FrameWidth;
    const int rowBottom = static_cast<int>(bottom + o.FrameWidth + o.XGap + th);
    const int l = std::max(px - w / 2, area.Left);
    const int r = std::min(l + w, area.Right);
    p.setPen(frameColor);
    TextAt(p, PrintEdges(l, rowTop, r, rowBottom), QPoint(l + 2, rowTop + 1), text);
  }

  const int kyTick = static_cast<int>(pw * o.YTickHeight);
  for (double v : ys) {
    const int py = static_cast<int>(bottom - (v - primary_.YFrom) * ky);
    p.setPen(tickPen(o.YTickHeight));
    if (kyTick > 0) {
      p.drawLine(left, py, left + kyTick, py);
      p.drawLine(right, py, right - kyTick, py);
    } else if (kyTick < 0) {
      p.drawLine(left, py, right, py);
    }
    const QString text = label(v, yp.Factor);
    const int colRight = left - 2 * o.FrameWidth;
    const int ltop = std::max(py - th / 2, area.Top);
    const int lbottom = std::min(py + th / 2, area.Bottom);
    p.setPen(frameColor);
    TextAt(p, PrintEdges(area.Left, ltop, colRight, lbottom), QPoint(area.Left + 3, ltop + 1),
           text);
  }

  // Data, clipped to the frame.
  PrintTraces(p, traces_, o, QRect(QPoint(left, top), QPoint(right, bottom)));
  p.restore();
}
