/*
 * Draws a slider and turns key presses and thumb drags into an integer inside a range. The setting
 * lives in two forms, the value and the thumb's centre pixel p_: UpdatePosition derives the pixel
 * from the value, UpdateValue the value from a dragged pixel. Both rely on the ends of travel,
 * which depend on the widget's size, the thumb and the border, so these are computed first. Keys
 * and drags finish by emitting OnChangedValue; SetPos and the range setters move the thumb
 * silently.
 */
#include "controls/track_bar.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kInitialWidth = 150;
constexpr int kInitialHeight = 24;
constexpr int kTrackThickness = 4;
// Room around the caption inside the thumb.
constexpr int kCaptionWidthPad = 8;
constexpr int kCaptionHeightPad = 2;

// A rectangle from its edges, right and bottom excluded.
QRect Edges(int left, int top, int right, int bottom) {
  return QRect(left, top, right - left, bottom - top);
}

// One-pixel 3-D frame inside r: `topLeft` along the top and left edges.
void Frame3D(QPainter& p, const QRect& r, const QColor& topLeft, const QColor& bottomRight) {
  // QRect's right() and bottom() are the last pixels inside, so the lines stay within r. The
  // second colour is drawn last and takes the top-right and bottom-left corners.
  if (r.width() < 1 || r.height() < 1) return;
  p.setPen(topLeft);
  p.drawLine(r.left(), r.bottom(), r.left(), r.top());
  p.drawLine(r.left(), r.top(), r.right(), r.top());
  p.setPen(bottomRight);
  p.drawLine(r.right(), r.top(), r.right(), r.bottom());
  p.drawLine(r.right(), r.bottom(), r.left(), r.bottom());
}

}  // namespace

STrackBar::STrackBar(QWidget* parent) : QWidget(parent), trackThickness_(kTrackThickness) {
  setFocusPolicy(Qt::StrongFocus);
  // The size is set before the layout, because the ends of travel come from width() and height().
  resize(kInitialWidth, kInitialHeight);
  Relayout();
  UpdatePosition();
}

STrackBar::~STrackBar() = default;

// pmin_ and pmax_ bound the thumb's centre, not its edge, so that half a thumb and the border fit
// beyond each. A thumb 10 wide with a border of 2 in 150 pixels travels from 7 to 143.
void STrackBar::SetThumbMinMax() {
  if (orientation_ == trHorizontal) {
    pmin_ = thumbWidth_ / 2 + trackBorder_;
    pmax_ = width() - pmin_;
  } else {
    pmin_ = thumbHeight_ / 2 + trackBorder_;
    pmax_ = height() - pmin_;
  }
}

void STrackBar::SetThumbRect() {
  const int w = width(), h = height();
  if (orientation_ == trHorizontal)
    thumbRect_ = Edges(p_ - thumbWidth_ / 2, (h - thumbHeight_) / 2, p_ + thumbWidth_ / 2,
                       h - (h - thumbHeight_) / 2);
  else
    thumbRect_ = Edges((w - thumbWidth_) / 2, p_ - thumbHeight_ / 2, w - (w - thumbWidth_) / 2,
                       p_ + thumbHeight_ / 2);
}

// The track runs between the ends of the centre's travel and takes equal margins across: 4 thick
// in a height of 24, it spans 10 to 14.
void STrackBar::SetTrackRect() {
  const int w = width(), h = height(), t = trackThickness_;
  if (orientation_ == trHorizontal)
    trackRect_ = Edges(pmin_, (h - t) / 2, pmax_, h - (h - t) / 2);
  else
    trackRect_ = Edges((w - t) / 2, pmin_, w - (w - t) / 2, pmax_);
}

void STrackBar::Relayout() {
  SetThumbMinMax();
  SetThumbRect();
  SetTrackRect();
}

void STrackBar::UpdatePosition() {
  // A hidden control gets no resize event, so its ends are taken afresh.
  SetThumbMinMax();
  SetTrackRect();
  // An empty range or a bar too small for its thumb keeps the thumb at the start.
  if (max_ == min_ || pmax_ == pmin_) {
    p_ = pmin_;
  } else {
    // Working in double keeps max_ - min_ from overflowing int on a wide range. With ends 7 and
    // 143 and a range of 0 to 100, value 25 gives 34, so p_ is 41.
    const double f = double(pmax_ - pmin_) * (double(value_) - min_) / (double(max_) - min_);
    p_ = static_cast<int>(std::floor(f + 0.5)) + pmin_;
  }
  SetThumbRect();
  update();
}

void STrackBar::UpdateValue() {
  if (pmax_ == pmin_ || max_ == min_) {
    value_ = min_;
    return;
  }
  // The inverse of UpdatePosition, rounded to the nearest value: pixel 41 with ends 7 and 143 and
  // a range of 0 to 100 gives 25 again.
  const double v =
      std::floor(double(p_ - pmin_) * (double(max_) - min_) / double(pmax_ - pmin_) + min_ + 0.5);
  // Beyond the track's ends the value stops at Min or Max.
  value_ = static_cast<int>(std::clamp(v, double(min_), double(max_)));
}

// A minimum not below the current maximum is ignored, so the order of calls matters: going from
// 0..100 to 200..300 needs SetMax first. A value left below the new minimum is raised to it,
// without a signal.
void STrackBar::SetMin(int v) {
  if (v >= max_) return;
  min_ = v;
  if (value_ < v) value_ = v;
  UpdatePosition();
}

void STrackBar::SetMax(int v) {
  if (v <= min_) return;
  max_ = v;
  if (value_ > v) value_ = v;
  const QFontMetrics fm(font());
  const QString text = QString::number(max_);
  const int tw = fm.horizontalAdvance(text), th = fm.height();
  // The thumb grows until the maximum fits as its caption, and a smaller maximum does not shrink
  // it again.
  if (thumbRect_.width() < tw) SetThumbWidth(std::max(tw + kCaptionWidthPad, thumbWidth_));
  if (thumbRect_.height() < th) SetThumbHeight(std::max(th + kCaptionHeightPad, thumbHeight_));
  UpdatePosition();
}

void STrackBar::SetPos(int v) {
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp
  // requires.
  value_ = std::clamp(v, min_, std::max(min_, max_));
  UpdatePosition();
}

void STrackBar::SetStep(int v) { step_ = std::max(v, 1); }
void STrackBar::SetFastStep(int v) { fastStep_ = std::max(v, 1); }

void STrackBar::SetThumbWidth(int v) {
  thumbWidth_ = v;
  Relayout();
  update();
}

void STrackBar::SetThumbHeight(int v) {
  // A thumb as tall as the widget or taller is ignored, so enlarge the widget first.
  if (v >= height()) return;
  thumbHeight_ = v;
  Relayout();
  update();
}

void STrackBar::SetTrackBorder(int v) {
  trackBorder_ = v;
  Relayout();
  update();
}

void STrackBar::SetOrientation(TTrackBarOrientation o) {
  orientation_ = o;
  update();
}

void STrackBar::SetLeftBackColor(const QColor& c) {
  leftBackColor_ = c;
  update();
}

void STrackBar::SetRightBackColor(const QColor& c) {
  rightBackColor_ = c;
  update();
}

void STrackBar::SetTrackColor(const QColor& c) {
  trackColor_ = c;
  update();
}

void STrackBar::SetThumbColor(const QColor& c) {
  thumbColor_ = c;
  update();
}

void STrackBar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  SetThumbMinMax();
  SetTrackRect();
  // The value is kept and the pixel recomputed from it, so resizing emits nothing.
  UpdatePosition();
}

void STrackBar::paintEvent(QPaintEvent*) {
  // The rectangles are rebuilt at each paint, since SetOrientation only requests a repaint.
  Relayout();
  QPainter painter(this);
  const int w = width(), h = height();
  // The two colours meet at the thumb, along the track's own axis.
  if (orientation_ == trHorizontal) {
    painter.fillRect(Edges(0, 0, p_, h), leftBackColor_);
    painter.fillRect(Edges(p_ + 1, 0, w, h), rightBackColor_);
  } else {
    painter.fillRect(Edges(0, 0, w, p_), leftBackColor_);
    painter.fillRect(Edges(0, p_ + 1, w, h), rightBackColor_);
  }
  const QColor highlight = palette().color(QPalette::Light);
  if (trackThickness_ != 0) {
    painter.fillRect(trackRect_, trackColor_);
    if (trackFrame_) Frame3D(painter, trackRect_, Qt::black, highlight);
  }
  painter.fillRect(thumbRect_, thumbColor_);
  // Light on top and left makes the thumb look raised; the track's frame swaps the colours and
  // looks sunken.
  Frame3D(painter, thumbRect_, highlight, Qt::black);
  if (caption_) {
    painter.setPen(palette().color(QPalette::WindowText));
    painter.setFont(font());
    painter.drawText(thumbRect_.adjusted(1, 1, -1, -1), Qt::AlignHCenter | Qt::AlignTop,
                     QString::number(value_));
  }
}

void STrackBar::DoChangedValue(int v) { emit OnChangedValue(v); }

// Taking long long lets callers add a step to a value near int's limits; the sum is clamped before
// it is narrowed. At 95 with a step of 10 and a maximum of 100 it lands on 100. The signal goes
// out even when the value did not change.
void STrackBar::UserSetPos(long long v) {
  SetPos(static_cast<int>(std::clamp<long long>(v, min_, std::max(min_, max_))));
  DoChangedValue(value_);
}

void STrackBar::keyPressEvent(QKeyEvent* event) {
  const long long v = value_;
  const int key = event->key();
  if (orientation_ == trHorizontal) {
    switch (key) {
    case Qt::Key_PageUp: return UserSetPos(v - fastStep_);
    case Qt::Key_PageDown: return UserSetPos(v + fastStep_);
    case Qt::Key_End: return UserSetPos(max_);
    case Qt::Key_Home: return UserSetPos(min_);
    case Qt::Key_Left: return UserSetPos(v - step_);
    case Qt::Key_Right: return UserSetPos(v + step_);
    default: break;
    }
  } else {
    switch (key) {
    case Qt::Key_Up: return UserSetPos(v - 1);
    case Qt::Key_Down: return UserSetPos(v + 1);
    default: break;
    }
  }
  // Keys that moved the thumb have already returned, so the handler sees only the others. When k
  // comes back as 0 the key counts as used up and does not reach QWidget, which would pass it on
  // to the parent.
  if (OnKeyDown) {
    int k = key;
    OnKeyDown(*this, k, event->modifiers());
    if (k == 0) return;
  }
  QWidget::keyPressEvent(event);
}

void STrackBar::mousePressEvent(QMouseEvent* event) {
  if (!hasFocus()) setFocus(Qt::MouseFocusReason);
  // Only a press on the thumb starts a drag; one elsewhere on the bar leaves the value alone.
  dragging_ = thumbRect_.contains(event->position().toPoint());
  QWidget::mousePressEvent(event);
}

void STrackBar::mouseMoveEvent(QMouseEvent* event) {
  if ((event->buttons() & Qt::LeftButton) && dragging_) {
    const QPoint pt = event->position().toPoint();
    p_ = orientation_ == trHorizontal ? pt.x() : pt.y();
    // The pointer's pixel becomes a value, then SetPos snaps the thumb to that value's own pixel.
    // With ends 7 and 143 and a range of 0 to 10, pointer 50 gives 3 and the thumb settles at 48.
    UpdateValue();
    SetPos(value_);
    SetThumbRect();
    update();
    DoChangedValue(value_);
  }
  QWidget::mouseMoveEvent(event);
}

void STrackBar::mouseReleaseEvent(QMouseEvent* event) {
  dragging_ = false;
  QWidget::mouseReleaseEvent(event);
}
