/*
 * Draws traces, grid, markers and legend buttons into the image bitmap_, which paintEvent copies
 * to the screen. Each trace has a DataBox, the extent of its data, and a ScreenBox, the part
 * spread over the widget; primary_ is the box of the axes. In common scale the traces share one
 * box, otherwise primary_ follows the active trace or, without one, the first used. Mouse and menu
 * actions change boxes, mostly through ChangeDataScale, and DrawAll then redraws. The factors from
 * data to pixels depend on box and image size, so CalculateCoefficients must follow a change of
 * either.
 */
#include "controls/plot_1d.h"

#include "core/units.h"

#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

namespace {

constexpr int kTimerMs = 500;
// A zoom rectangle must reach further than this right of or below its anchor.
constexpr int kMinZoomPixels = 9;
// Pixel positions are kept well inside int range, whatever the data.
constexpr double kPixelLimit = 1e9;

// The tests are negated so that NaN, which fails every comparison, ends at the low limit instead
// of reaching the cast, where it would be undefined.
int ToPixel(double v) {
  if (!(v > -kPixelLimit)) return static_cast<int>(-kPixelLimit);
  if (!(v < kPixelLimit)) return static_cast<int>(kPixelLimit);
  return static_cast<int>(v);
}

// Pixels per data unit: 500 pixels over a span of 10 give 50. A span or result that is tiny or not
// finite gives 1, so the factor can be divided by in the way back from pixels to data.
double SafeFactor(double pixels, double span) {
  if (!std::isfinite(span) || std::fabs(span) < kPlotEpsilon) return 1;
  const double f = pixels / span;
  return std::isfinite(f) && std::fabs(f) >= kPlotEpsilon ? f : 1;
}

QString Q(const std::string& s) { return QString::fromStdString(s); }

unsigned ButtonBit(Qt::MouseButton b) {
  switch (b) {
    case Qt::LeftButton: return 1;
    case Qt::RightButton: return 2;
    case Qt::MiddleButton: return 4;
    default: return 0;
  }
}

// Maps the bits 1, 2 and 4 to the entries 0, 1 and 2 of pressTime_.
int ButtonSlot(unsigned bit) { return bit == 1 ? 0 : bit == 2 ? 1 : 2; }

}  // namespace

// Red sits in the lowest byte, so 0x0000FF is red and 0xFF0000 is blue.
QColor PlotColor(int32_t value) {
  return QColor(value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF);
}

SPlot1D::SPlot1D(QWidget* parent)
    : QWidget(parent), HintColor(QToolTip::palette().color(QPalette::ToolTipBase)) {
  gridPen_ = QPen(Qt::black, 1, Qt::DotLine);
  // Without tracking, moves would arrive only while a button is held, and the hint could not
  // follow the pointer.
  setMouseTracking(true);
  connect(&timer_, &QTimer::timeout, this, [this] { OnTimer(); });
  timer_.start(kTimerMs);
}

SPlot1D::~SPlot1D() = default;

// ---------------------------------------------------------------------------
// Data sets

bool SPlot1D::IsUsed(int index) const {
  return index >= 0 && index < DatasetCount() && traces_[static_cast<std::size_t>(index)].Used;
}

// Fills the automatic axes of the box from the data and puts fixed ones in order, then replaces a
// range of no width, so that scaling has something to divide by.
void SPlot1D::CompleteDataBox(SPlotTrace& t) const {
  SFloatRect& box = t.DataBox;
  const auto range = [&](const double* v, double& from, double& to, bool automatic) {
    if (!automatic) {
      if (from > to) std::swap(from, to);
      return;
    }
    if (!v) {
      from = to = 0;
      return;
    }
    // Starts with the ends reversed; if no value is finite they stay so, and the check after the
    // loop turns the range into 0 to 0.
    from = std::numeric_limits<double>::max();
    to = -std::numeric_limits<double>::max();
    for (uint32_t i = 0; i < t.Count; ++i) {
      if (!std::isfinite(v[i])) continue;
      from = std::min(from, v[i]);
      to = std::max(to, v[i]);
    }
    if (from > to) from = to = 0;
  };
  range(t.X, box.XFrom, box.XTo, t.BoxMode & kBoxModeAutoX);
  range(t.Y, box.YFrom, box.YTo, t.BoxMode & kBoxModeAutoY);
  t.XIsIndex = 0;
  t.YDegenerate = 0;
  // No x values, or all of them equal, means that the point number is the axis: 50 points give 0
  // to 50, and DrawData then ignores X.
  if (std::fabs(box.Width()) < kPlotEpsilon) {
    box.XFrom = 0;
    box.XTo = t.Count;
    t.XIsIndex = 1;
  }
  if (std::fabs(box.Height()) < kPlotEpsilon) {
    if (t.Y && t.Count > 0) {
      // Equal values are a flat line, drawn in a band around the value.
      const double v = box.YFrom;
      // A constant 4 is shown from 2 to 6 and a constant 0 from -0.5 to 0.5.
      const double half = std::fabs(v) >= kPlotEpsilon ? std::fabs(v) / 2 : 0.5;
      box.YFrom = v - half;
      box.YTo = v + half;
    } else {
      // There is nothing to draw without y values; YDegenerate keeps the trace out of DrawData and
      // out of the common y range.
      box.YFrom = 0;
      box.YTo = t.Count;
      t.YDegenerate = 1;
    }
  }
}

// Stores a copy of the trace, appended for a negative index, and returns its slot. Only the X and
// Y pointers are copied, so the caller keeps the samples alive as long as the plot holds the
// trace. Nothing is redrawn here.
int SPlot1D::SetData(SPlotTrace& trace, int index, int /*flag*/) {
  // Held for the whole call, including the OnScaleChange and OnSelectDataset callbacks reached
  // from it; DrawAll takes the same lock.
  std::lock_guard guard(lock_);
  std::size_t slot;
  if (index < 0) {
    traces_.push_back(trace);
    slot = traces_.size() - 1;
  } else {
    slot = static_cast<std::size_t>(index);
    // Growing fills the gap with default traces: index 5 in an empty plot makes slots 0 to 5.
    if (traces_.size() <= slot) traces_.resize(slot + 1);
    traces_[slot] = trace;
  }
  traces_[slot].Index = static_cast<int32_t>(slot);
  trace.Index = static_cast<int32_t>(slot);
  updateRequired_ = true;
  if (bitmap_.isNull()) CreateOverlay();
  SPlotTrace& t = traces_[slot];
  CompleteDataBox(t);
  // In common scale new data can move the shared range, so every trace is rescaled; otherwise only
  // this one is.
  if (CommonScale) {
    SetFullScale(false);
  } else {
    t.ScreenBox = AutoRescale(static_cast<int>(slot), false);
    CalculateCoefficients(static_cast<int>(slot));
  }
  // The axes need a refresh only if they belong to this trace or to none. With no active trace,
  // SetActiveDataset takes them from the first used trace again.
  if (active_ == static_cast<int>(slot) || active_ < 0 || active_ >= DatasetCount()) SetActiveDataset(active_);
  return static_cast<int>(slot);
}

// The slot is only marked unused, so the other traces keep their indices.
void SPlot1D::DeleteDataset(int index) {
  if (index < 0 || index >= DatasetCount()) return;
  traces_[static_cast<std::size_t>(index)].Used = false;
  SetCommonScale(CommonScale);
  SetActiveDataset(-1);
}

void SPlot1D::DeleteAllDataset() {
  if (traces_.empty()) return;
  traces_.clear();
  DrawAll(true);
}

const SFloatRect& SPlot1D::GetScreenBoundBox(int index) const {
  if (index < 0 || index >= DatasetCount()) return primary_;
  return traces_[static_cast<std::size_t>(index)].ScreenBox;
}

void SPlot1D::SetScreenBoundBox(const SFloatRect& box) {
  SetPrimaryBoundBox(box);
  for (std::size_t i = 0; i < traces_.size(); ++i) {
    if (!traces_[i].Used) continue;
    // Takes primary_ rather than box, since SetPrimaryBoundBox may have reordered or widened it.
    traces_[i].ScreenBox = primary_;
    CalculateCoefficients(static_cast<int>(i));
  }
  DrawAll(true);
}

double SPlot1D::GetSafeX(int dataset, int point) const {
  if (dataset < 0 || dataset >= DatasetCount()) return primary_.XFrom;
  const SPlotTrace& t = traces_[static_cast<std::size_t>(dataset)];
  if (t.Count == 0) return primary_.XFrom;
  // Point 12 of 10 reads the last one, 9, and a negative point reads 0. The empty trace has to
  // return earlier, because Count - 1 would wrap around.
  const auto i = static_cast<uint32_t>(std::clamp<int64_t>(point, 0, t.Count - 1));
  // Without x values the point number is the coordinate.
  return t.X ? t.X[i] : double(i);
}

double SPlot1D::GetSafeY(int dataset, int point) const {
  if (dataset < 0 || dataset >= DatasetCount()) return primary_.YFrom;
  const SPlotTrace& t = traces_[static_cast<std::size_t>(dataset)];
  if (t.Count == 0 || !t.Y) return primary_.YFrom;
  return t.Y[std::clamp<int64_t>(point, 0, t.Count - 1)];
}

void SPlot1D::SetCaptionsFrom(const SPlotTrace& t) {
  xUnit_ = t.XUnit;
  yUnit_ = t.YUnit;
  xPrefixCaption_ = t.XPrefixCaption;
  yPrefixCaption_ = t.YPrefixCaption;
}

// Makes the axes, captions and label colour those of one trace and leaves common scale. An index
// out of range deselects; an unused slot changes nothing. SetCommonScale(true) calls back here
// with -1, which ends because the flag is already set by then.
void SPlot1D::SetActiveDataset(int index) {
  if (index < 0 || index >= DatasetCount()) {
    if (!CommonScale) SetCommonScale(false);
    active_ = -1;
    if (OnSelectDataset) OnSelectDataset(this, -1);
    return;
  }
  SPlotTrace& t = traces_[static_cast<std::size_t>(index)];
  if (!t.Used) return;
  active_ = index;
  // Has to come first: it sets the label colour and axes from the first used trace, and the lines
  // below replace them with this trace's. OnScaleChange therefore runs twice.
  SetCommonScale(false);
  SetCaptionsFrom(t);
  labelColor_ = PlotColor(t.Color);
  SetPrimaryBoundBox(t.ScreenBox);
  CalculateCoefficients(index);
  if (OnSelectDataset) OnSelectDataset(this, index);
}

void SPlot1D::SetCommonScale(bool on) {
  // Set before SetActiveDataset(-1) is called below, which would otherwise see separate scales and
  // switch common scale off again.
  CommonScale = on;
  labelColor_ = LabelColor;
  SFloatRect common(0, 10, 0, 10);
  if (on) {
    SetActiveDataset(-1);
    if (!traces_.empty()) {
      // One trace drawn by point number makes the common x range 0 to the count of data set 0.
      const bool anyIndex =
          std::any_of(traces_.begin(), traces_.end(), [](const SPlotTrace& t) { return t.XIsIndex; });
      if (anyIndex) {
        for (auto& t : traces_) {
          t.ScreenBox.XFrom = t.DataBox.XFrom = 0;
          t.ScreenBox.XTo = t.DataBox.XTo = t.Count;
        }
        common.XFrom = 0;
        common.XTo = traces_[0].Count;
      } else {
        common.XFrom = traces_[0].ScreenBox.XFrom;
        common.XTo = traces_[0].ScreenBox.XTo;
        for (const auto& t : traces_) {
          common.XFrom = std::min(common.XFrom, t.ScreenBox.XFrom);
          common.XTo = std::max(common.XTo, t.ScreenBox.XTo);
        }
      }
      // The y range is the union over the used traces that have y values: 0 to 5 and -2 to 3 give
      // -2 to 5. The first of them also supplies units and captions.
      common.YFrom = common.YTo = 0;
      bool first = true;
      for (const auto& t : traces_) {
        if (!t.Used || t.YDegenerate) continue;
        if (first) {
          common.YFrom = t.ScreenBox.YFrom;
          common.YTo = t.ScreenBox.YTo;
          SetCaptionsFrom(t);
          first = false;
        }
        common.YFrom = std::min(common.YFrom, t.ScreenBox.YFrom);
        common.YTo = std::max(common.YTo, t.ScreenBox.YTo);
      }
      const SPlotTrace& t0 = traces_[0];
      // If the union has no width, data set 0 supplies a range, so that the axes do not fall back
      // to an arbitrary one.
      if (std::fabs(common.Width()) < kPlotEpsilon) {
        common.XFrom = t0.ScreenBox.XFrom;
        common.XTo = t0.ScreenBox.XFrom + t0.Count;
      }
      if (std::fabs(common.Height()) < kPlotEpsilon) {
        if (std::fabs(t0.ScreenBox.Height()) >= kPlotEpsilon) {
          common.YFrom = t0.ScreenBox.YFrom;
          common.YTo = t0.ScreenBox.YTo;
        } else {
          common.YFrom = t0.ScreenBox.YFrom;
          common.YTo = t0.ScreenBox.YFrom + t0.Count;
        }
      }
      // The traces' own boxes are overwritten here. After a return to separate scales they start
      // from the common box until each is rescaled.
      for (std::size_t i = 0; i < traces_.size(); ++i) {
        if (!traces_[i].Used) continue;
        traces_[i].ScreenBox = common;
        CalculateCoefficients(static_cast<int>(i));
      }
    }
  } else {
    // Back on separate scales, the first used trace lends its box and colour to the axes; with
    // none used, primary_ stays as it was.
    const auto it = std::find_if(traces_.begin(), traces_.end(), [](const SPlotTrace& t) { return t.Used; });
    if (it == traces_.end()) return;
    labelColor_ = PlotColor(it->Color);
    common = it->ScreenBox;
  }
  SetPrimaryBoundBox(common);
}

// ---------------------------------------------------------------------------
// Scales

void SPlot1D::SetPrimaryBoundBox(const SFloatRect& box) {
  // Every change of the axes comes through here: the box is put in order, given a least size, and
  // the factors and grid follow. The callback comes last, so it can already convert coordinates
  // with the new scale.
  updateRequired_ = true;
  primary_ = box;
  primary_.Normalize();
  // Written as a negation so that a NaN width is caught as well; a box from 3 to 3 becomes 3 to
  // 13.
  if (!(primary_.Width() >= kPlotEpsilon)) primary_.XTo = primary_.XFrom + 10;
  if (!(primary_.Height() >= kPlotEpsilon)) primary_.YTo = primary_.YFrom + 10;
  CalculateCoefficients();
  if (OnScaleChange) OnScaleChange(this, primary_, active_);
}

// Serves the axes, the overload with an index a single trace. Without an image the factors keep
// their old values, and only the grid steps are renewed.
void SPlot1D::CalculateCoefficients() {
  if (!bitmap_.isNull()) {
    xFactor_ = SafeFactor(bitmap_.width(), primary_.Width());
    yFactor_ = SafeFactor(bitmap_.height(), primary_.Height());
  }
  xStep_ = PlotGridStep(primary_.Width());
  xFirst_ = PlotFirstGridValue(primary_.XFrom, xStep_);
  yStep_ = PlotGridStep(primary_.Height());
  yFirst_ = PlotFirstGridValue(primary_.YFrom, yStep_);
}

void SPlot1D::CalculateCoefficients(int index) {
  if (!IsUsed(index)) return;
  SPlotTrace& t = traces_[static_cast<std::size_t>(index)];
  // Before the image exists the widget's size stands in; GuardPrimaryBox computes the factors
  // again once there is an image.
  const int w = bitmap_.isNull() ? width() : bitmap_.width();
  const int h = bitmap_.isNull() ? height() : bitmap_.height();
  t.XFactor = SafeFactor(w, t.ScreenBox.Width());
  t.YFactor = SafeFactor(h, t.ScreenBox.Height());
}

// Works out a new screen box for a trace but does not store it. PlotRescale chooses the axes that
// follow the data; force rescales both whatever it says.
SFloatRect SPlot1D::AutoRescale(int index, bool force) const {
  if (index < 0 || index >= DatasetCount()) return primary_;
  const SPlotTrace& t = traces_[static_cast<std::size_t>(index)];
  SFloatRect b = t.ScreenBox;
  const SFloatRect& d = t.DataBox;
  if (force || PlotRescale == prFullScaleX || PlotRescale == prFullRescale) {
    const double mx = std::fabs(d.Width()) * AutoScaleMargin;
    b.XFrom = d.XFrom - mx;
    b.XTo = d.XTo + mx;
  }
  if (ShowGridZero & gpX) b.IncludeX(0);
  // Data from 0 to 100 with a margin of 0.05 give my = 5 and a box from -5 to 105. If the axis
  // already starts at -6, that is off by 1, within 2.5, and it stays at -6.
  const double my = std::fabs(d.Height()) * AutoScaleMargin;
  if (force || PlotRescale == prFullScaleY || PlotRescale == prFullRescale) {
    // Within half a margin the scale stays still while live data change a little.
    b.YFrom = std::fabs(primary_.YFrom - d.YFrom + my) <= my / 2 ? primary_.YFrom : d.YFrom - my;
    b.YTo = std::fabs(primary_.YTo - d.YTo - my) <= my / 2 ? primary_.YTo : d.YTo + my;
  }
  if (ShowGridZero & gpY) b.IncludeY(0);
  return b;
}

// In common scale each trace is rescaled and SetCommonScale joins the results. Otherwise the full
// ranges of all traces are joined in axis coordinates and reached with one ChangeDataScale, so the
// traces keep their positions relative to each other. The force argument matters only in common
// scale.
void SPlot1D::SetFullScale(bool force) {
  if (CommonScale) {
    for (std::size_t i = 0; i < traces_.size(); ++i) {
      if (!traces_[i].Used) continue;
      traces_[i].ScreenBox = AutoRescale(static_cast<int>(i), force);
      CalculateCoefficients(static_cast<int>(i));
    }
    SetCommonScale(true);
    return;
  }
  bool first = true;
  SFloatRect all;
  for (std::size_t i = 0; i < traces_.size(); ++i) {
    const SPlotTrace& t = traces_[i];
    if (!t.Used) continue;
    SFloatRect b = AutoRescale(static_cast<int>(i), true);
    if (!first) {
      const SFloatRect& s = t.ScreenBox;
      const double sw = std::fabs(s.Width()) < kPlotEpsilon ? 1 : s.Width();
      const double sh = std::fabs(s.Height()) < kPlotEpsilon ? 1 : s.Height();
      // Converts the trace's full range to axis coordinates through its screen box. With a screen
      // box of 0 to 10, a full range of -1 to 11 and axes of 0 to 100, it becomes -10 to 110.
      b = SFloatRect((b.XFrom - s.XFrom) / sw * primary_.Width() + primary_.XFrom,
                     (b.XTo - s.XFrom) / sw * primary_.Width() + primary_.XFrom,
                     (b.YFrom - s.YFrom) / sh * primary_.Height() + primary_.YFrom,
                     (b.YTo - s.YFrom) / sh * primary_.Height() + primary_.YFrom);
      all.Union(b);
    } else {
      // The first used trace needs no conversion, since the axes follow its box when none is
      // active.
      all = b;
      first = false;
    }
  }
  if (first) return;
  const double w = primary_.Width(), h = primary_.Height();
  ChangeDataScale((all.XFrom - primary_.XFrom) / w, (all.YFrom - primary_.YFrom) / h,
                  std::fabs(all.Width() / w), std::fabs(all.Height() / h));
}

// Shifts are fractions of the present axis range and scales are factors on it; the start moves
// first and the new size is laid off from there. Axes of 0 to 10 with a shift of 0.25 and a scale
// of 0.5 become 2.5 to 7.5.
void SPlot1D::ChangeDataScale(double xShift, double yShift, double xScale, double yScale) {
  // The permissions bind only while a trace is active. Forbidding the shift also forbids the
  // scale, because scaling around a point needs both.
  const bool haveActive = IsUsed(active_);
  if (haveActive) {
    if (!(ScalePermission & kAllowXShift)) xShift = 0, xScale = 1;
    if (!(ScalePermission & kAllowYShift)) yShift = 0, yScale = 1;
    if (!(ScalePermission & kAllowXScale)) xScale = 1;
    if (!(ScalePermission & kAllowYScale)) yScale = 1;
  }
  const double w = primary_.Width(), h = primary_.Height();
  SFloatRect box;
  box.XFrom = primary_.XFrom + w * xShift;
  box.XTo = box.XFrom + w * xScale;
  box.YFrom = primary_.YFrom + h * yShift;
  box.YTo = box.YFrom + h * yScale;
  SetPrimaryBoundBox(box);
  if (CommonScale || haveActive) {
    if (CommonScale) {
      for (std::size_t i = 0; i < traces_.size(); ++i) {
        if (!traces_[i].Used) continue;
        traces_[i].ScreenBox = primary_;
        CalculateCoefficients(static_cast<int>(i));
      }
    } else {
      // Stored before the call, because SetActiveDataset reads the axes back from this box.
      traces_[static_cast<std::size_t>(active_)].ScreenBox = primary_;
      SetActiveDataset(active_);
    }
    return;
  }
  // With separate scales and no active trace, each trace moves by the same fraction of its own
  // box, so the picture moves as a whole.
  for (std::size_t i = 0; i < traces_.size(); ++i) {
    SPlotTrace& t = traces_[i];
    if (!t.Used) continue;
    SFloatRect& s = t.ScreenBox;
    const double sw = s.Width(), sh = s.Height();
    s.XFrom += sw * xShift;
    s.XTo = s.XFrom + sw * xScale;
    s.YFrom += sh * yShift;
    s.YTo = s.YFrom + sh * yScale;
    CalculateCoefficients(static_cast<int>(i));
  }
}

// A data set out of range, by custom -1, selects the scale of the axes; grid and markers use that.
int SPlot1D::XDataToScreen(int dataset, double x) const {
  if (dataset >= 0 && dataset < DatasetCount()) {
    const SPlotTrace& t = traces_[static_cast<std::size_t>(dataset)];
    return ToPixel((x - t.ScreenBox.XFrom) * t.XFactor);
  }
  return ToPixel((x - primary_.XFrom) * xFactor_);
}

int SPlot1D::YDataToScreen(int dataset, double y) const {
  // Pixels count downwards and values upwards: at a height of 400 and a factor of 40 over 0 to 10,
  // the value 2.5 lands at 400 - 100 = 300.
  const double h = bitmap_.height();
  if (dataset >= 0 && dataset < DatasetCount()) {
    const SPlotTrace& t = traces_[static_cast<std::size_t>(dataset)];
    return ToPixel(h - (y - t.ScreenBox.YFrom) * t.YFactor);
  }
  return ToPixel(h - (y - primary_.YFrom) * yFactor_);
}

// Inverts the conversion of the axes, not that of a single trace; SafeFactor never returns 0, so
// its factors can be divided by.
double SPlot1D::XScreenToData(int px) const { return px / xFactor_ + primary_.XFrom; }

double SPlot1D::YScreenToData(int py) const { return (bitmap_.height() - py) / yFactor_ + primary_.YFrom; }

std::string SPlot1D::XCaption() const {
  return PlotAxisCaption(PlotAxisPrefix(primary_.XFrom, primary_.XTo), xUnit_, xPrefixCaption_);
}

std::string SPlot1D::YCaption() const {
  return PlotAxisCaption(PlotAxisPrefix(primary_.YFrom, primary_.YTo), yUnit_, yPrefixCaption_);
}

// ---------------------------------------------------------------------------
// Markers and options

int SPlot1D::SetMarker(const SMarkerDescriptor& marker, int index, bool redraw) {
  updateRequired_ = true;
  int slot;
  if (index < 0) {
    markers_.push_back(marker);
    slot = MarkerCount() - 1;
  } else {
    // An index past the end grows the list, so a caller can use fixed marker numbers in any order.
    if (index >= MarkerCount()) markers_.resize(static_cast<std::size_t>(index) + 1);
    markers_[static_cast<std::size_t>(index)] = marker;
    slot = index;
  }
  if (redraw) DrawAll(false);
  return slot;
}

// Only the last marker is really removed. Others are hidden, as removing them would renumber the
// markers that follow.
void SPlot1D::DeleteMarker(int index) {
  if (index < 0 || index >= MarkerCount()) return;
  updateRequired_ = true;
  if (index == MarkerCount() - 1)
    markers_.pop_back();
  else
    markers_[static_cast<std::size_t>(index)].Visible = false;
  DrawAll(true);
}

void SPlot1D::DeleteAllMarkers() {
  updateRequired_ = true;
  markers_.clear();
  DrawAll(true);
}

namespace {

// Relative luminance as in WCAG: the sRGB curve is undone per channel, then the weighted sum runs
// from 0 for black to 1 for white.
double Luminance(const QColor& c) {
  auto channel = [](double v) {
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// Symmetric in its arguments: 1 for equal colours, up to 1.05 / 0.05 = 21 for black and white.
double Contrast(const QColor& a, const QColor& b) {
  const double la = Luminance(a), lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace

QColor ReadableOn(const QColor& text, const QColor& background) {
  constexpr double kLeast = 3.0;
  // Yellow on white reaches only about 1.07 and turns black; a colour with a contrast of 3 or more
  // is kept.
  if (Contrast(text, background) >= kLeast) return text;
  const QColor black(Qt::black), white(Qt::white);
  return Contrast(black, background) >= Contrast(white, background) ? black : white;
}

// Masks the flag fields to the bits in use and redraws nothing; the new colours show after the
// next DrawAll.
void SPlot1D::SetOptions(const SPlot1DPars& pars) {
  Color = PlotColor(pars.BackgroundColor);
  HintColor = PlotColor(pars.HintColor);
  gridPen_.setColor(PlotColor(pars.GridColor));
  ZeroGridColor = PlotColor(pars.ZeroGridColor);
  LabelColor = PlotColor(pars.LabelColor);
  ShowGrid = pars.ShowGrid & gpBoth;
  ShowGridZero = pars.ShowGridZero & gpBoth;
  ShowLabel = pars.ShowLabel & gpBoth;
  HintPrecX = pars.HintPrecX;
  HintPrecY = pars.HintPrecY;
  AutoScaleMargin = pars.AutoScaleMargin;
  ScalePermission = pars.ScalePermission & 15;
}

void SPlot1D::SetGridPen(const QPen& pen) {
  gridPen_ = pen;
  DrawAll(false);
}

// ---------------------------------------------------------------------------
// Drawing

void SPlot1D::CreateOverlay() {
  // A widget without a size leaves a null image, which the drawing methods test for before they
  // paint.
  if (width() <= 0 || height() <= 0) {
    bitmap_ = QImage();
    return;
  }
  bitmap_ = QImage(width(), height(), QImage::Format_RGB32);
  bitmap_.fill(Color);
}

// Runs after the image has changed size: the boxes stay, but all factors, of traces and axes,
// depend on the size in pixels.
void SPlot1D::GuardPrimaryBox() {
  if (std::fabs(primary_.Width()) < kPlotEpsilon) primary_ = SFloatRect(0, 10, 0, 10);
  for (int i = 0; i < DatasetCount(); ++i) CalculateCoefficients(i);
  CalculateCoefficients();
}

// Redraws the image from the bottom up: grid, traces, markers, legend, each over the one before.
// Without an image it does nothing, since the first paintEvent creates and draws one.
void SPlot1D::DrawAll(bool force) {
  if (bitmap_.isNull()) return;
  std::lock_guard guard(lock_);
  {
    QPainter p(&bitmap_);
    // With DPO set, an unforced redraw keeps the old picture and draws over it.
    if (!DPO || force) {
      p.fillRect(bitmap_.rect(), Color);
      p.setPen(QPen(BorderColor, 1));
      p.setBrush(Qt::NoBrush);
      p.drawRect(0, 0, bitmap_.width() - 1, bitmap_.height() - 1);
    }
    // A failing part ends this redraw's drawing; what is there is still shown.
    try {
      DrawGrid(p);
      DrawData(p);
      DrawCursors(p);
      DrawLegend(p);
    } catch (const std::exception&) {
    }
  }
  Paint();
  updateRequired_ = false;
}

// Only asks Qt for a paint event, so several requests in a row may end in one copy to the screen.
void SPlot1D::Paint() { update(); }

void SPlot1D::paintEvent(QPaintEvent*) {
  if (bitmap_.isNull()) {
    // Reached when the widget is shown before any data or resize has made the image.
    CreateOverlay();
    if (bitmap_.isNull()) return;
    GuardPrimaryBox();
    DrawAll(true);
  }
  QPainter p(this);
  p.setCompositionMode(QPainter::CompositionMode_Source);
  p.drawImage(0, 0, bitmap_);
}

// The old picture is not stretched; a new image of the new size is drawn from the data.
void SPlot1D::Resize() {
  updateRequired_ = true;
  CreateOverlay();
  if (bitmap_.isNull()) return;
  GuardPrimaryBox();
  DrawAll(true);
}

void SPlot1D::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Resize();
}

void SPlot1D::DrawGrid(QPainter& p) {
  const int W = bitmap_.width(), H = bitmap_.height();
  p.setBrush(QBrush(Color));
  const SPlotAxisPrefix xp = PlotAxisPrefix(primary_.XFrom, primary_.XTo);
  const SPlotAxisPrefix yp = PlotAxisPrefix(primary_.YFrom, primary_.YTo);
  // Without a grid the axis captions, the scale comparison and the title are left out too, since
  // they follow below.
  if (ShowGrid == gpNone) return;
  QPen pen = gridPen_;
  p.setFont(font());
  const QFontMetrics fm(font());
  // Text on the background colour, clipped to its rectangle, top left at `at`.
  const auto label = [&](const QRect& r, QPoint at, const std::string& text) {
    p.save();
    p.setClipRect(r);
    p.fillRect(r, Color);
    p.setPen(ReadableOn(labelColor_, Color));
    // The text rectangle is made far larger than needed, so that only the clip set above limits
    // the text.
    p.drawText(QRect(at, QSize(r.width() + 1000, r.height() + 1000)), Qt::AlignLeft | Qt::AlignTop, Q(text));
    p.restore();
  };

  if (ShowGrid & gpX) {
    const int B = H - 2;
    for (double v : PlotGridValues(xFirst_, xStep_, primary_.XTo)) {
      const int px = XDataToScreen(-1, v);
      pen.setColor(v == 0 && (ShowGridZero & gpX) ? ZeroGridColor : gridPen_.color());
      p.setPen(pen);
      p.drawLine(px, 1, px, B);
      if (ShowLabel & gpX) {
        const std::string text = PlotGridLabel(v, xp.Factor);
        const QSize ext = fm.size(Qt::TextSingleLine, Q(text));
        // A text of 30 by 14 gets a field of 37 by 19. For a grid line at 5 its left edge would be
        // 5 - 18 = -13, and it is moved to 1.
        const int w = ext.width() + 7, h = static_cast<int>(ext.height() * 1.4);
        // A label at the edge moves in rather than lose its sign or digits.
        const int left = std::clamp(px - w / 2, 1, std::max(1, W - 1 - w));
        const int bottom = B - 5, top = bottom - h;
        if (bottom > 1 && top < H - 1)
          label(QRect(QPoint(left, top), QPoint(left + w - 1, bottom - 1)), QPoint(left + 3, top + 3), text);
      }
    }
  }
  if (ShowGrid & gpY) {
    const int R = W - 2;
    for (double v : PlotGridValues(yFirst_, yStep_, primary_.YTo)) {
      const int py = YDataToScreen(-1, v);
      pen.setColor(v == 0 && (ShowGridZero & gpY) ? ZeroGridColor : gridPen_.color());
      p.setPen(pen);
      p.drawLine(1, py, R, py);
      if (ShowLabel & gpY) {
        const std::string text = PlotGridLabel(v, yp.Factor);
        const QSize ext = fm.size(Qt::TextSingleLine, Q(text));
        const int w = ext.width() + 7, h = static_cast<int>(ext.height() * 1.4);
        const int right = R - 20, left = right - w;
        const int top = std::clamp(py - h / 2, 1, std::max(1, H - 1 - h)), bottom = top + h;
        if (bottom > 1 && top < H - 1)
          label(QRect(QPoint(left, top), QPoint(right - 1, bottom - 1)), QPoint(left + 3, top + 3), text);
      }
    }
  }

  // Axis captions in the top left corner.
  const bool common = CommonScale || !IsUsed(active_);
  // The captions take the active trace's colour to show whose axes these are, and the grid's
  // colour when the axes belong to no single trace.
  const QColor captionColor = common ? gridPen_.color() : PlotColor(traces_[static_cast<std::size_t>(active_)].Color);
  p.setPen(QPen(captionColor, 1, Qt::SolidLine));
  {
    const std::string text = XCaption();
    const QSize ext = fm.size(Qt::TextSingleLine, Q(text));
    const int cx = ext.width() + 7, cy = static_cast<int>(ext.height() * 1.2);
    p.drawLine(50, cy + 4, 5, cy + 4);
    p.drawLine(5, cy + 4, 5, cy + 40);
    label(QRect(QPoint(25, 2), QPoint(25 + cx - 1, cy + 1)), QPoint(27, 4), text);
  }
  {
    const std::string text = YCaption();
    const QSize ext = fm.size(Qt::TextSingleLine, Q(text));
    const int cx = ext.width() + 7, h = static_cast<int>(ext.height() * 1.4);
    label(QRect(QPoint(9, 40), QPoint(9 + cx - 1, 40 + h - 1)), QPoint(11, 42), text);
  }

  // Scale of the active data set relative to data set 0.
  if (active_ > 0 && active_ < DatasetCount()) {
    // Tells how far the two boxes' starts lie apart and how their sizes compare: 20 for data set 0
    // against 10 for the active one prints 2. The active one's size of 0 prints 0 instead of
    // dividing.
    const SFloatRect& a = traces_[0].ScreenBox;
    const SFloatRect& s = traces_[static_cast<std::size_t>(active_)].ScreenBox;
    // "%4.2g", whatever the process locale.
    const auto ratio = [](double num, double den) {
      std::string r = FormatGeneral(std::fabs(den) < kPlotEpsilon ? 0.0 : num / den, 2);
      if (r.size() < 4) r.insert(0, 4 - r.size(), ' ');
      return r;
    };
    const std::string line1 = "x ->" + FormatWithPrefix(a.XFrom - s.XFrom, xUnit_, 0, HintPrecX, true) +
                              " <>" + ratio(a.Width(), s.Width());
    const std::string line2 = "y ->" + FormatWithPrefix(a.YFrom - s.YFrom, yUnit_, 0, HintPrecY, true) +
                              " <>" + ratio(a.Height(), s.Height());
    const int w = std::max(100, 2 + std::max(fm.horizontalAdvance(Q(line1)), fm.horizontalAdvance(Q(line2))));
    label(QRect(QPoint(W - w - 1, 15), QPoint(W - 2, 29)), QPoint(W - w, 16), line1);
    label(QRect(QPoint(W - w - 1, 30), QPoint(W - 2, 44)), QPoint(W - w, 31), line2);
  }

  if (!Title.empty() && !traces_.empty()) {
    const int n = DatasetCount();
    const QSize ext = fm.size(Qt::TextSingleLine, Q(Title));
    // Centres the title in the space left of the legend buttons; a title too long is clipped
    // before them.
    const int c = (width() - kButtonWidth * n - 70) / 2 + 40;
    const int left = std::max(40, c - ext.width() / 2 - 2);
    const int right = std::min(width() - kButtonWidth * n - 30, left + ext.width() + 4);
    p.save();
    p.setClipRect(QRect(QPoint(left, 1), QPoint(right - 1, ext.height() + 3)));
    p.setPen(ReadableOn(LabelColor, Color));
    p.drawText(QRect(left + 2, 2, ext.width() + 10, ext.height() + 10), Qt::AlignLeft | Qt::AlignTop, Q(Title));
    p.restore();
  }
}

// Draws each used trace that has y values through its own box and factors, not those of the axes.
// A trace may have lines, points or both.
void SPlot1D::DrawData(QPainter& p) {
  const int W = bitmap_.width(), H = bitmap_.height();
  for (const SPlotTrace& t : traces_) {
    if (!t.Used || t.YDegenerate || !t.Y) continue;
    const QColor color = PlotColor(t.Color);
    p.setPen(QPen(color, t.LineWidth, Qt::SolidLine));
    p.setBrush(QBrush(color));
    const double* x = t.XIsIndex ? nullptr : t.X;
    if (t.Style & kTraceStyleLines) {
      lines_.Build(x, t.Y, t.Count, t.ScreenBox.XFrom, t.XFactor, t.ScreenBox.YFrom, t.YFactor, W, H,
                   t.Count >= kPlotDecimateFrom, kPlotClipMargin);
      const auto& v = lines_.Vertices();
      const auto& starts = lines_.Starts();
      for (std::size_t k = 0; k < lines_.LineCount(); ++k) {
        points_.clear();
        // Line k runs from vertex starts[k] up to, but not including, starts[k + 1]: starts of 0,
        // 3 and 5 make lines of 3 and 2 vertices. The buffer points_ is reused to save
        // allocations.
        for (std::size_t j = starts[k]; j < starts[k + 1]; ++j) points_.emplace_back(v[j].X, v[j].Y);
        p.drawPolyline(points_.data(), static_cast<int>(points_.size()));
      }
    }
    if (t.Style & kTraceStylePoints) {
      const int s = t.PointSize;
      // This start value can match no point, as ToPixel stops at -1e9.
      QPoint last(std::numeric_limits<int>::min(), 0);
      for (uint32_t i = 0; i < t.Count; ++i) {
        const double xv = x ? x[i] : double(i);
        const int px = ToPixel((xv - t.ScreenBox.XFrom) * t.XFactor);
        const int py = ToPixel(H - (t.Y[i] - t.ScreenBox.YFrom) * t.YFactor);
        // Skips points outside the image and a point on the same pixel as the one just drawn,
        // which saves much work in dense data. A NaN lands at -1e9 and is dropped here as well.
        if (px < -s || px > W + s || py < -s || py > H + s || QPoint(px, py) == last) continue;
        last = QPoint(px, py);
        p.drawEllipse(QRect(QPoint(px - s / 2, py - s / 2), QPoint(px + s / 2, py + s / 2)));
      }
    }
  }
}

void SPlot1D::DrawCursors(QPainter& p) {
  const int W = bitmap_.width(), H = bitmap_.height();
  // A redraw that cleared the image also removed the zoom rectangle. It has to be put back,
  // because the next OutLineNow erases by inverting and would otherwise draw one.
  if (mouseAction_ == kMouseZoom && rectTop_ != -1) OutLineRegion(p, Rubber());
  const int dataset = IsUsed(active_) ? active_ : 0;
  for (const SMarkerDescriptor& m : markers_) {
    if (!m.Visible) continue;
    p.setPen(QPen(PlotColor(m.Color), m.Width, Qt::SolidLine));
    // With this flag the marker's value is a point number: 7 puts the line at point 7 of the
    // active trace, or of data set 0 when none is active. Otherwise the value is an axis
    // coordinate.
    const bool pointNumber = (m.Kind & kMarkerPointNumber) != 0;
    const int kind = m.Kind & 0xFF;
    if (kind == 0 || kind == kMarkerHorizontal) {
      const double y = pointNumber ? GetSafeY(dataset, ToPixel(m.YValue)) : m.YValue;
      const int py = YDataToScreen(-1, y);
      p.drawLine(1, py, W - 2, py);
    } else if (kind == kMarkerVertical) {
      const double x = pointNumber ? GetSafeX(dataset, ToPixel(m.XValue)) : m.XValue;
      const int px = XDataToScreen(-1, x);
      p.drawLine(px, 1, px, H - 2);
    }
  }
}

// The rightmost button stands for all traces and is drawn pressed while none is active. The trace
// buttons run to its left in index order, ending with the last used one at L.
void SPlot1D::DrawLegend(QPainter& p) {
  const int W = bitmap_.width();
  DrawButton(p, QRect(QPoint(W - kButtonWidth, 0), QPoint(W - 1, kButtonHeight - 1)), IsUsed(active_),
             Qt::black, CommonScale ? '=' : '!', 0);
  int L = DatasetCount();
  for (int i = DatasetCount() - 1; i >= 0; --i)
    if (traces_[static_cast<std::size_t>(i)].Used) {
      L = i;
      break;
    }
  for (int i = 0; i <= L && i < DatasetCount(); ++i) {
    const SPlotTrace& t = traces_[static_cast<std::size_t>(i)];
    // With L = 2 the right edges lie 3, 2 and 1 button widths from the image's right side for
    // traces 0, 1 and 2.
    const int right = W - (L - i + 1) * kButtonWidth;
    char kind = 'N';
    if (t.Used) {
      const bool points = t.Style & kTraceStylePoints, lines = t.Style & kTraceStyleLines;
      // The letters pick the sign in DrawButton: a dot on a line, a line alone, or a dot alone; an
      // unused slot keeps 'N' and gets an empty face.
      kind = points && lines ? 'L' : lines ? 'l' : 'd';
    }
    DrawButton(p, QRect(QPoint(right - kButtonWidth, 0), QPoint(right - 1, kButtonHeight - 1)), i != active_,
               PlotColor(t.Color), kind, t.PointSize);
  }
}

void SPlot1D::DrawButton(QPainter& p, const QRect& rect, bool raised, const QColor& color, char kind, int size) {
  p.save();
  p.setPen(QPen(gridPen_.color(), 1, Qt::SolidLine));
  p.drawRect(rect.adjusted(0, 0, -1, -1));
  const QRect r = rect.adjusted(2, 2, -2, -2);
  const QColor light = Qt::white, dark = palette().color(QPalette::Window);
  // A light upper left edge over a dark lower right one looks raised; swapping the two looks
  // pressed.
  p.setPen(QPen(raised ? light : dark, 2));
  p.drawPolyline(QPolygon({r.topRight(), r.topLeft(), r.bottomLeft()}));
  p.setPen(QPen(raised ? dark : light, 2));
  p.drawPolyline(QPolygon({r.bottomLeft(), r.bottomRight(), r.topRight()}));
  const QRect face = r.adjusted(1, 1, -1, -1);
  p.fillRect(face, palette().color(QPalette::Button));
  const QRect inner = face.adjusted(1, 1, -1, -1);
  const int cy = 7, cx = rect.center().x();
  if (kind == '!' || kind == '=') {
    p.setClipRect(inner);
    p.setPen(color);
    p.drawText(QRect(inner.left() + 9, inner.top() - 3, inner.width() + 20, inner.height() + 20),
               Qt::AlignLeft | Qt::AlignTop, kind == '!' ? "!=" : "=");
  } else if (kind == 'L' || kind == 'd' || kind == 'l') {
    p.setPen(QPen(color, 2, Qt::SolidLine));
    p.setBrush(color);
    if (kind != 'l') p.drawEllipse(QPoint(cx, cy), size / 2, size / 2);
    if (kind != 'd') p.drawLine(inner.left() + 1, cy, inner.right() - 1, cy);
  }
  p.restore();
}

// Inverts the pixels under the outline, so drawing the same rectangle twice restores the picture.
// The pen colour has no effect on it.
void SPlot1D::OutLineRegion(QPainter& p, const QRect& rect) {
  p.save();
  p.setCompositionMode(QPainter::RasterOp_NotDestination);
  p.setPen(QPen(Qt::black, 1, Qt::SolidLine));
  p.setBrush(Qt::NoBrush);
  p.drawRect(rect.normalized());
  p.restore();
}

// Changes only the image; Paint must follow for it to appear on the screen.
void SPlot1D::OutLineNow(const QRect& rect) {
  if (bitmap_.isNull()) return;
  QPainter p(&bitmap_);
  OutLineRegion(p, rect);
}

QRect SPlot1D::Rubber() const { return QRect(QPoint(rectLeft_, rectTop_), QPoint(rectRight_, rectBottom_)); }

// ---------------------------------------------------------------------------
// Mouse

int SPlot1D::LegendButtonAt(int x, int y) const {
  // Counts from the left edge of the row, so DatasetCount() stands for the rightmost button, the
  // one for all traces. Returns -1 below or left of the row.
  const int d = bitmap_.width() - (DatasetCount() * kButtonWidth + kButtonWidth);
  if (y >= kButtonHeight || x <= d) return -1;
  return (x - d) / kButtonWidth;
}

void SPlot1D::MouseDown(Qt::MouseButton button, Qt::KeyboardModifiers, int x, int y, int64_t time) {
  const unsigned bit = ButtonBit(button);
  if (bit == 0) return;
  // Only the first button pressed is recorded, so a second one does not start an action of its own
  // while the first is held.
  if (buttonsDown_ == 0) {
    buttonsDown_ |= bit;
    pressTime_[ButtonSlot(bit)] = time;
  }
  // Qt sends the moves to the pressing widget until the release (the capture).
  const int legend = LegendButtonAt(x, y);
  if (buttonsDown_ & 1) {
    if (legend >= 0) {
      // The button for all traces passes DatasetCount(), which is out of range and so deselects.
      SetActiveDataset(legend);
      if (legend < DatasetCount()) {
        SetCommonScale(false);
        SetActiveDataset(legend);
      } else {
        active_ = -1;
      }
      DrawAll(true);
    } else {
      // The point pressed is also the reference from which the hint measures while Alt is held.
      refX_ = XScreenToData(x);
      refY_ = YScreenToData(y);
      rectLeft_ = rectRight_ = x;
      rectTop_ = rectBottom_ = y;
      // Draws the first, tiny outline, since MouseMove begins by erasing the one before it.
      OutLineNow(Rubber());
      mouseAction_ = kMouseZoom;
    }
  } else if (buttonsDown_ & 2) {
    if (legend >= 0) {
      // Cleared at once, because the open menu takes the mouse and the release may not arrive
      // here.
      buttonsDown_ &= ~2u;
      OpenLegendMenu(legend, mapToGlobal(QPoint(x, y)));
    } else {
      rectLeft_ = rectRight_ = x;
      rectTop_ = rectBottom_ = y;
      // The stretch is worked out afresh from this box on every move, so it does not add up from
      // move to move.
      savedBox_ = primary_;
      mouseAction_ = kMouseStretch;
    }
  } else if (buttonsDown_ & 4) {
    rectLeft_ = rectRight_ = x;
    rectTop_ = rectBottom_ = y;
    mouseAction_ = kMousePan;
  }
}

void SPlot1D::MouseMove(Qt::KeyboardModifiers shift, int x, int y) {
  if (freeMouseAction_ == 1) DrawHint(shift, x, y);
  const bool ctrl = shift & Qt::ControlModifier, shiftKey = shift & Qt::ShiftModifier;
  if ((buttonsDown_ & 1) && mouseAction_ == kMouseZoom) {
    if (x == rectRight_ && y == rectBottom_) return;
    // The old outline must be inverted away before its corners change.
    OutLineNow(Rubber());
    rectRight_ = x;
    rectBottom_ = y;
    OutLineNow(Rubber());
    Paint();
  } else if ((buttonsDown_ & 4) && mouseAction_ == kMousePan) {
    // Ctrl holds x still and Shift holds y. At 50 pixels per unit a drag of 100 to the right gives
    // dx = -2, so axes of 0 to 10 become -2 to 8 and the data follow the pointer.
    double dx = 0, dy = 0;
    if (!ctrl) {
      rectRight_ = x;
      dx = -(rectRight_ - rectLeft_) / xFactor_;
    }
    if (!shiftKey) {
      rectBottom_ = y;
      dy = (rectBottom_ - rectTop_) / yFactor_;
    }
    if (rectRight_ == rectLeft_ && rectBottom_ == rectTop_) {
      rectLeft_ = rectRight_ = x;
      rectTop_ = rectBottom_ = y;
      return;
    }
    ChangeDataScale(dx / primary_.Width(), dy / primary_.Height(), 1, 1);
    // The anchor moves along, so each move shifts the axes only by the distance since the last
    // one.
    rectLeft_ = rectRight_ = x;
    rectTop_ = rectBottom_ = y;
    DrawAll(true);
  } else if ((buttonsDown_ & 2) && mouseAction_ == kMouseStretch) {
    const double wc = std::max(1, width()), hc = std::max(1, height());
    double q = 0, s = 0;
    if (!ctrl) {
      rectRight_ = x;
      q = -(rectRight_ - rectLeft_) / wc;
      q = (rectBottom_ - rectTop_) < 0 ? 8 * std::fabs(q) * q : 1.2 * q;
      // Keeps the factor q + 1 between 0.1 and 6, so the box cannot collapse or turn over; s is
      // limited below in the same way.
      q = std::clamp(q, -0.9, 5.0);
    }
    if (!shiftKey) {
      rectBottom_ = y;
      const int dyPix = rectBottom_ - rectTop_;
      // A drag of 100 down in a height of 400 gives 0.25 * 2 = 0.5 and a range 1.5 times as large;
      // a drag up shrinks it.
      s = dyPix / hc * (dyPix > 0 ? 2 : 1.2);
      s = std::clamp(s, -0.9, 2.0);
    }
    if (std::fabs(q) < kPlotEpsilon && std::fabs(s) < kPlotEpsilon) return;
    // Goes back to the box saved at the press. With separate scales and no active trace the boxes
    // of all traces must go back as well, so that case uses ChangeDataScale.
    if (CommonScale || IsUsed(active_)) {
      SetPrimaryBoundBox(savedBox_);
    } else {
      const double w = primary_.Width(), h = primary_.Height();
      ChangeDataScale((savedBox_.XFrom - primary_.XFrom) / w, (savedBox_.YFrom - primary_.YFrom) / h,
                      std::fabs(savedBox_.Width() / w), std::fabs(savedBox_.Height() / h));
    }
    // The shift is chosen so that the point pressed keeps its place. With q = 1 at the middle it
    // is -0.5 and the scale 2: axes of 0 to 10 become -5 to 15, and 5 stays in the middle.
    ChangeDataScale(-q * rectLeft_ / wc, -(hc - rectTop_) * s / hc, std::fabs(q + 1), std::fabs(s + 1));
    DrawAll(true);
  }
}

// Ends the action of the button recorded at the press, which decides the branch here; the button
// released only clears its own bit at the end.
void SPlot1D::MouseUp(Qt::MouseButton button, Qt::KeyboardModifiers shift, int, int, int64_t time) {
  const unsigned bit = ButtonBit(button);
  if (buttonsDown_ & 1) {
    if (mouseAction_ == kMouseZoom) {
      mouseAction_ = kMouseNone;
      // A drag up and to the left reaches neither limit and cancels the zoom; one of 40 left and
      // 20 down counts, which is why the rectangle is normalised.
      if (rectRight_ - rectLeft_ > kMinZoomPixels || rectBottom_ - rectTop_ > kMinZoomPixels) {
        const QRect r = Rubber().normalized();
        const double x1 = XScreenToData(r.left()), x2 = XScreenToData(r.right());
        const double y1 = YScreenToData(r.bottom()), y2 = YScreenToData(r.top());
        const double w = primary_.Width(), h = primary_.Height();
        rectTop_ = -1;
        // The rectangle becomes a fraction of the axes: 2 to 4 on axes of 0 to 10 gives a shift of
        // 0.2 and a scale of 0.2.
        ChangeDataScale(std::fabs(x1 - primary_.XFrom) / w, std::fabs(y1 - primary_.YFrom) / h,
                        std::fabs((x2 - x1) / w), std::fabs((y2 - y1) / h));
        if (OnMouseZoom) OnMouseZoom(this);
        DrawAll(true);
      } else {
        // No zoom: inverting the outline once more takes it off the image.
        OutLineNow(Rubber());
        rectTop_ = -1;
        Paint();
      }
    }
  } else if (buttonsDown_ & 4) {
    mouseAction_ = kMouseNone;
    rectTop_ = -1;
  } else if (buttonsDown_ & 2) {
    mouseAction_ = kMouseNone;
    rectTop_ = -1;
    // A short right click widens the range to twice its size around the centre: 0 to 10 becomes -5
    // to 15. Ctrl leaves x alone, Shift y.
    if (time - pressTime_[ButtonSlot(2)] < kQuickClickMs) {
      double xs = 0, xk = 1, ys = 0, yk = 1;
      if (!(shift & Qt::ControlModifier)) xs = -0.5, xk = 2;
      if (!(shift & Qt::ShiftModifier)) ys = -0.5, yk = 2;
      ChangeDataScale(xs, ys, xk, yk);
      DrawAll(true);
    }
  }
  buttonsDown_ &= ~bit;
}

void SPlot1D::DblClick() { SetFullScaleDataset(); }

// Rescales the active trace alone, or all of them in common scale or when none is active.
void SPlot1D::SetFullScaleDataset() {
  if (CommonScale || !IsUsed(active_)) {
    SetFullScale(true);
  } else {
    SPlotTrace& t = traces_[static_cast<std::size_t>(active_)];
    const SFloatRect s = t.ScreenBox;
    SFloatRect b = AutoRescale(active_, true);
    // The scale test comes before the shift test, which overrides it. From 0 to 10 with a full
    // range of 5 to 25, a forbidden scale gives 5 to 15 and a forbidden shift leaves 0 to 10.
    if (!(ScalePermission & kAllowXScale)) b.XTo = b.XFrom + s.Width();
    if (!(ScalePermission & kAllowXShift)) b.XFrom = s.XFrom, b.XTo = s.XTo;
    if (!(ScalePermission & kAllowYScale)) b.YTo = b.YFrom + s.Height();
    if (!(ScalePermission & kAllowYShift)) b.YFrom = s.YFrom, b.YTo = s.YTo;
    // Stored first, since SetActiveDataset copies this box to the axes.
    t.ScreenBox = b;
    SetActiveDataset(active_);
    CalculateCoefficients(active_);
  }
  DrawAll(true);
}

void SPlot1D::MenuSetCommonScale() {
  // Has to come first, so that SetFullScale takes its branch for common scale.
  SetCommonScale(true);
  SetFullScale(true);
  DrawAll(true);
}

void SPlot1D::MenuSetFullScale() { SetFullScale(true); }

// Tags 100 to 103 toggle bits 0 to 3, in the order of the menu's names: 102 toggles bit 2, the x
// scale. Other tags are ignored.
void SPlot1D::MenuScalePermission(int tag) {
  if (tag >= 100 && tag <= 103) ScalePermission ^= static_cast<uint8_t>(1u << (tag - 100));
}

// The plot removes nothing itself; the handler decides and gets -1 for all data sets.
void SPlot1D::DeleteSelectedDataset(int tag) {
  if (OnDeleteDataset) OnDeleteDataset(this, tag);
}

void SPlot1D::OpenLegendMenu(int button, const QPoint& global) {
  // Kept in a member because popup returns while the menu is still open; a local menu would vanish
  // at once.
  menu_ = std::make_unique<QMenu>();
  QMenu& m = *menu_;
  if (button < DatasetCount()) {
    m.addAction(Q(traces_[static_cast<std::size_t>(button)].Name));
    m.addSeparator();
    m.addAction("Rescale dataset", this, [this] { SetFullScaleDataset(); });
    if (OnDeleteDataset) {
      m.addSeparator();
      m.addAction("Delete", this, [this, button] { DeleteSelectedDataset(button); });
    }
  } else {
    QAction* common = m.addAction("Common scale", this, [this] { MenuSetCommonScale(); });
    common->setCheckable(true);
    common->setChecked(CommonScale);
    m.addAction("Full scale", this, [this] { MenuSetFullScale(); });
    QAction* hint = m.addAction("Show hint", this, [this] { SetHintState(); });
    hint->setCheckable(true);
    hint->setChecked(freeMouseAction_ != 0);
    m.addSeparator();
    const char* names[] = {"Allow X shift", "Allow Y shift", "Allow X scale", "Allow Y scale"};
    for (int k = 0; k < 4; ++k) {
      QAction* a = m.addAction(names[k], this, [this, k] { MenuScalePermission(100 + k); });
      a->setCheckable(true);
      a->setChecked(ScalePermission & (1u << k));
    }
    m.addSeparator();
    m.addAction("Delete All", this, [this] { DeleteSelectedDataset(-1); });
  }
  m.popup(global);
}

void SPlot1D::SetFreeMouseAction(int action) {
  freeMouseAction_ = action;
  // The hint is destroyed, not hidden, so the next one is built with the current HintColor.
  if (action == 0) hint_.reset();
}

void SPlot1D::SetHintState() { SetFreeMouseAction(freeMouseAction_ == 0 ? 1 : 0); }

// Shows the pointer's position in axis units or, while Alt is held, its distance from a reference
// point, and adds the nearest point number if a trace is active.
void SPlot1D::DrawHint(Qt::KeyboardModifiers shift, int x, int y) {
  const double xd = XScreenToData(x), yd = YScreenToData(y);
  if (!hint_) {
    hint_ = std::make_unique<QLabel>(nullptr, Qt::ToolTip);
    hint_->setAutoFillBackground(true);
    QPalette pal = hint_->palette();
    pal.setColor(QPalette::Window, HintColor);
    hint_->setPalette(pal);
  }
  std::string text;
  if (shift & Qt::AltModifier) {
    // Pressing Alt makes the present position the reference, but not during a drag, where the
    // point of the press stays the reference.
    if (!(lastShift_ & Qt::AltModifier) && buttonsDown_ == 0) refX_ = xd, refY_ = yd;
    // Appended piece by piece: GCC 12 warns falsely (-Wstringop-overflow) on "text" + std::string.
    text = "<";
    text += FormatWithPrefix(xd - refX_, xUnit_, 0, HintPrecX, true);
    text += ",";
    text += FormatWithPrefix(yd - refY_, yUnit_, 0, HintPrecY, true);
    text += ">";
  } else {
    text = FormatWithPrefix(xd, xUnit_, 0, HintPrecX, true) + "," +
           FormatWithPrefix(yd, yUnit_, 0, HintPrecY, true);
  }
  if (IsUsed(active_)) {
    const SPlotTrace& t = traces_[static_cast<std::size_t>(active_)];
    const SFloatRect& d = t.DataBox;
    if (d.Width() >= kPlotEpsilon && xd > d.XFrom && xd < d.XTo && t.Count >= 2) {
      // Assumes evenly spaced points and counts from 1. With 11 points over 0 to 10, a position of
      // 3.2 gives 3.2 + 1.5 = 4.7, so point 4, the one at 3.
      const double n = std::floor((xd - d.XFrom) / d.Width() * (t.Count - 1) + 1.5);
      text += " [" + std::to_string(static_cast<long long>(n)) + "]";
    }
  }
  lastShift_ = shift;
  hintText_ = Q(text);
  hint_->setText(hintText_);
  const QPoint s = mapToGlobal(QPoint(x, y));
  const QSize ext = hint_->fontMetrics().size(Qt::TextSingleLine, hintText_);
  hint_->setGeometry(QRect(QPoint(s.x() + 16, s.y() + 16), QPoint(s.x() + ext.width() + 19, s.y() + ext.height() + 19)));
  hint_->show();
}

void SPlot1D::OnTimer() {
  // A widget gets no moves once the pointer has left it, so the timer looks for that and removes
  // the hint.
  if (hint_ && !rect().contains(mapFromGlobal(QCursor::pos()))) hint_.reset();
}

void SPlot1D::mousePressEvent(QMouseEvent* e) {
  const QPoint p = e->position().toPoint();
  // The event's own time stamps let MouseUp tell a quick click from a drag, however late the
  // events are handled.
  MouseDown(e->button(), e->modifiers(), p.x(), p.y(), static_cast<int64_t>(e->timestamp()));
}

void SPlot1D::mouseMoveEvent(QMouseEvent* e) {
  const QPoint p = e->position().toPoint();
  MouseMove(e->modifiers(), p.x(), p.y());
}

void SPlot1D::mouseReleaseEvent(QMouseEvent* e) {
  const QPoint p = e->position().toPoint();
  MouseUp(e->button(), e->modifiers(), p.x(), p.y(), static_cast<int64_t>(e->timestamp()));
}

// Qt sends this instead of the second press, so MouseDown does not see that press, and the release
// after it finds no button recorded.
void SPlot1D::mouseDoubleClickEvent(QMouseEvent*) { DblClick(); }
