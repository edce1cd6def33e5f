#pragma once
// The arithmetic of the 1-D plot that needs no painter: grid steps, axis
// prefixes, segment clipping and the per-column reduction of long traces.
#include <cstdint>
#include <string>
#include <vector>

// Below this magnitude a width, height or factor counts as empty.
inline constexpr double kPlotEpsilon = 1e-25;
// Traces of this many points and more are reduced to the extremes of each
// pixel column (the picture stays the same, the drawing gets cheap).
inline constexpr uint32_t kPlotDecimateFrom = 10000;
// Screen lines are clipped this far outside the bitmap, so that wide pens and
// their caps look as they would unclipped.
inline constexpr double kPlotClipMargin = 64;

// Grid step for an axis span (from the leading digit of the span).
double PlotGridStep(double span);
// First grid value strictly inside the axis (one step on when it hits `from`).
double PlotFirstGridValue(double from, double step);
// Grid values from `first` while below `to`, values within a quarter step of
// zero snapped to 0. Bounded, whatever the numbers.
std::vector<double> PlotGridValues(double first, double step, double to);

// SI prefix of an axis from the larger magnitude of its ends; magnitudes out
// of the letters count as no prefix.
struct SPlotAxisPrefix {
  char Letter = ' ';
  double Factor = 1;
};
SPlotAxisPrefix PlotAxisPrefix(double from, double to);
// "%c%s" with the prefix letter, or "x%g%s" with the factor.
std::string PlotAxisCaption(const SPlotAxisPrefix& prefix, const std::string& unit, bool prefixCaption);
// A grid label: the value over the factor in "%g" form.
std::string PlotGridLabel(double value, double factor);

// Clips a segment to the rectangle [left, right] x [top, bottom] (Liang-Barsky).
// False when nothing of it is inside; the ends are moved onto the edges.
bool PlotClipSegment(double& x0, double& y0, double& x1, double& y1, double left, double top,
                     double right, double bottom);

// A vertex in pixels.
struct SPlotPixel {
  int X = 0;
  int Y = 0;
  bool operator==(const SPlotPixel&) const = default;
};

// Turns data points into polylines for a W x H bitmap. Points are mapped with
// px = (x - xFrom) * xFactor, py = H - (y - yFrom) * yFactor and truncated;
// segments are clipped to the bitmap widened by `margin`; points that are not
// finite break the line. With `decimate`, each run of vertices in one pixel
// column becomes at most four (first, the two extremes in their order, last),
// which draws the same pixels. `x` may be null: the point number is used.
class SPlotPolylines {
public:
  void Build(const double* x, const double* y, uint32_t count, double xFrom, double xFactor,
             double yFrom, double yFactor, int width, int height, bool decimate, double margin);
  // Vertices of all lines, one after the other.
  const std::vector<SPlotPixel>& Vertices() const { return vertices_; }
  // Start of each line in Vertices(), and its end as the last entry.
  const std::vector<std::size_t>& Starts() const { return starts_; }
  std::size_t LineCount() const { return starts_.empty() ? 0 : starts_.size() - 1; }

private:
  void Add(double px, double py);
  void FlushColumn();
  void EndLine();

  std::vector<SPlotPixel> vertices_;
  std::vector<std::size_t> starts_;
  bool decimate_ = false;
  bool inLine_ = false;
  // The run of vertices in the current pixel column.
  bool haveRun_ = false;
  int runX_ = 0;
  int first_ = 0, last_ = 0, min_ = 0, max_ = 0;
  bool minFirst_ = true;
};
