#include "controls/plot_scale.h"

#include "core/units.h"

#include <algorithm>
#include <cmath>

namespace {

// More grid lines than this on one axis would be a blur (or a runaway loop on
// an infinite box).
constexpr std::size_t kMaxGridLines = 1000;

}  // namespace

double PlotGridStep(double span) {
  const double s = std::fabs(span);
  if (!std::isfinite(s) || s < kPlotEpsilon) return 1;
  const double g = std::pow(10.0, std::floor(std::log10(s)));
  const double h = std::floor(s / g);
  if (h < 2) {
    double step = g / 10;
    if (std::floor(s / step) > 10) step *= 2;
    return step;
  }
  if (h < 3) return g / 5;
  if (h < 5) return g / 2;
  return g;
}

double PlotFirstGridValue(double from, double step) {
  double first = std::ceil(from / step) * step;
  if (std::fabs(first - from) < kPlotEpsilon) first += step;
  return first;
}

std::vector<double> PlotGridValues(double first, double step, double to) {
  std::vector<double> values;
  if (!(step > 0) || !std::isfinite(first) || !std::isfinite(step)) return values;
  for (std::size_t k = 0; k < kMaxGridLines; ++k) {
    double v = first + double(k) * step;
    if (!(v < to)) break;
    if (std::fabs(v) < step / 4) v = 0;
    values.push_back(v);
  }
  return values;
}

SPlotAxisPrefix PlotAxisPrefix(double from, double to) {
  const int index = PrefixIndexOf(std::max(std::fabs(from), std::fabs(to)));
  SPlotAxisPrefix prefix;
  if (index >= 0 && index < static_cast<int>(kPrefixLetters.size())) {
    prefix.Letter = kPrefixLetters[static_cast<std::size_t>(index)];
    prefix.Factor = std::pow(10.0, PrefixExponent(index));
  }
  return prefix;
}

std::string PlotAxisCaption(const SPlotAxisPrefix& prefix, const std::string& unit,
                            bool prefixCaption) {
  if (prefixCaption) return std::string(1, prefix.Letter) + unit;
  // Appended piece by piece: GCC 12 warns falsely (-Wstringop-overflow) on "text" + std::string.
  std::string caption = "x";
  caption += FormatGeneral(prefix.Factor);
  caption += unit;
  return caption;
}

std::string PlotGridLabel(double value, double factor) { return FormatGeneral(value / factor); }

bool PlotClipSegment(double& x0, double& y0, double& x1, double& y1, double left, double top,
                     double right, double bottom) {
  const double dx = x1 - x0, dy = y1 - y0;
  double t0 = 0, t1 = 1;
  // Each edge as p * t <= q; p = 0 means the segment runs along the edge.
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {x0 - left, right - x0, y0 - top, bottom - y0};
  for (int i = 0; i < 4; ++i) {
    if (p[i] == 0) {
      if (q[i] < 0) return false;
      continue;
    }
    const double t = q[i] / p[i];
    if (p[i] < 0) {
      if (t > t1) return false;
      t0 = std::max(t0, t);
    } else {
      if (t < t0) return false;
      t1 = std::min(t1, t);
    }
  }
  const double sx = x0, sy = y0;
  if (t1 < 1) x1 = sx + t1 * dx, y1 = sy + t1 * dy;
  if (t0 > 0) x0 = sx + t0 * dx, y0 = sy + t0 * dy;
  return true;
}

// ---------------------------------------------------------------------------
// SPlotPolylines

void SPlotPolylines::Build(const double* x, const double* y, uint32_t count, double xFrom,
                           double xFactor, double yFrom, double yFactor, int width, int height,
                           bool decimate, double margin) {
  vertices_.clear();
  starts_.clear();
  decimate_ = decimate;
  inLine_ = false;
  haveRun_ = false;
  if (!y) return;
  const double left = -margin, top = -margin;
  const double right = width + margin, bottom = height + margin;
  const double h = height;
  auto inside = [&](double px, double py) {
    return px >= left && px <= right && py >= top && py <= bottom;
  };
  auto pixelX = [&](uint32_t i) { return ((x ? x[i] : double(i)) - xFrom) * xFactor; };
  auto pixelY = [&](uint32_t i) { return h - (y[i] - yFrom) * yFactor; };

  bool havePrev = false;
  bool prevInside = false;
  double prevX = 0, prevY = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const double px = pixelX(i);
    const double py = pixelY(i);
    // Points inside that stay in the pixel column being decimated: only the
    // column's extremes and last point count, kept here in registers (what
    // Add does for each, without its call and stores). Inside is finite.
    if (havePrev && prevInside && haveRun_ && inside(px, py) && static_cast<int>(px) == runX_) {
      int last = last_, low = min_, high = max_;
      bool minFirst = minFirst_;
      double qx = px, qy = py;
      for (;;) {
        const int iy = static_cast<int>(qy);
        last = iy;
        if (iy < low) {
          low = iy;
          minFirst = false;
        } else if (iy > high) {
          high = iy;
          minFirst = true;
        }
        if (i + 1 == count) break;
        const double nx = pixelX(i + 1);
        const double ny = pixelY(i + 1);
        if (!inside(nx, ny) || static_cast<int>(nx) != runX_) break;
        ++i;
        qx = nx;
        qy = ny;
      }
      prevX = qx;
      prevY = qy;
      last_ = last;
      min_ = low;
      max_ = high;
      minFirst_ = minFirst;
      continue;
    }
    if (!std::isfinite(px) || !std::isfinite(py)) {
      EndLine();
      havePrev = false;
      continue;
    }
    const bool curInside = inside(px, py);
    if (!havePrev) {
      if (curInside) Add(px, py);
    } else if (prevInside && curInside) {
      Add(px, py);
    } else {
      double ax = prevX, ay = prevY, bx = px, by = py;
      if (PlotClipSegment(ax, ay, bx, by, left, top, right, bottom)) {
        if (!prevInside) {
          EndLine();
          Add(ax, ay);
        }
        Add(bx, by);
      }
      if (!curInside) EndLine();
    }
    havePrev = true;
    prevInside = curInside;
    prevX = px;
    prevY = py;
  }
  EndLine();
  starts_.push_back(vertices_.size());
}

void SPlotPolylines::Add(double px, double py) {
  const int ix = static_cast<int>(px), iy = static_cast<int>(py);
  if (!inLine_) {
    starts_.push_back(vertices_.size());
    inLine_ = true;
  }
  if (!decimate_) {
    vertices_.push_back({ix, iy});
    return;
  }
  if (haveRun_ && ix == runX_) {
    last_ = iy;
    if (iy < min_) {
      min_ = iy;
      minFirst_ = false;  // the minimum now comes after the maximum
    } else if (iy > max_) {
      max_ = iy;
      minFirst_ = true;
    }
    return;
  }
  FlushColumn();
  haveRun_ = true;
  runX_ = ix;
  first_ = last_ = min_ = max_ = iy;
  minFirst_ = true;
}

void SPlotPolylines::FlushColumn() {
  if (!haveRun_) return;
  haveRun_ = false;
  const std::size_t lineStart = starts_.back();
  auto addVertex = [&](int y) {
    const SPlotPixel v{runX_, y};
    if (vertices_.size() > lineStart && vertices_.back() == v) return;
    vertices_.push_back(v);
  };
  addVertex(first_);
  addVertex(minFirst_ ? min_ : max_);
  addVertex(minFirst_ ? max_ : min_);
  addVertex(last_);
}

void SPlotPolylines::EndLine() {
  if (!inLine_) return;
  FlushColumn();
  inLine_ = false;
  // A single vertex joins nothing.
  if (vertices_.size() - starts_.back() < 2) {
    vertices_.resize(starts_.back());
    starts_.pop_back();
  }
}
