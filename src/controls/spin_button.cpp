/*
 * Draws a square button split by its diagonal and turns mouse presses into step signals, one for
 * each half. A press emits its click at once and starts a repeat timer; each expiry goes through
 * the same click path until the button is released or disabled. The half shown pressed, the half
 * the press began in and the held flag are shared by the mouse handlers, the timer and the
 * clean-up after a click. Painting only copies one of three prepared pictures, which are redrawn
 * when the size, glyphs, palette or enabled state changes.
 */
#include "controls/spin_button.h"

#include <QBitmap>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>

namespace {

constexpr int kInitialSize = 20;
constexpr int kGlyphWidth = 7;
constexpr int kGlyphHeight = 6;

// Rows of the up arrow, top first: the black pixels' first column and count.
struct GlyphRow {
  int first;
  int count;
};
// first + count must stay within kGlyphWidth, as ArrowGlyph writes pixels without a check; {0, 7}
// fills a whole row.
constexpr GlyphRow kUpArrow[kGlyphHeight] = {{3, 1}, {2, 3}, {1, 5}, {0, 7}, {2, 3}, {2, 3}};

QImage ArrowGlyph(bool up) {
  QImage image(kGlyphWidth, kGlyphHeight, QImage::Format_RGB32);
  image.fill(Qt::white);
  for (int row = 0; row < kGlyphHeight; ++row) {
    const GlyphRow& r = kUpArrow[row];
    // The down arrow is the same table flipped: row 0, the tip, lands on y = 5.
    const int y = up ? row : kGlyphHeight - 1 - row;
    for (int x = r.first; x < r.first + r.count; ++x) image.setPixel(x, y, qRgb(0, 0, 0));
  }
  return image;
}

// The glyph's bottom-left pixel gives its transparent colour. A disabled
// button draws the glyph's shape in the disabled ink, so that it does not
// look as if it could be pressed.
QPixmap TransparentGlyph(const QImage& glyph, const QColor* ink = nullptr) {
  QPixmap pixmap = QPixmap::fromImage(glyph);
  if (glyph.isNull()) return pixmap;
  const QRgb key = glyph.pixel(0, glyph.height() - 1);
  // Filling loses the glyph's own colours but not its shape, since key and mask come from the
  // image, not the pixmap.
  if (ink) pixmap.fill(*ink);
  pixmap.setMask(QBitmap::fromImage(glyph.createMaskFromColor(key, Qt::MaskInColor)));
  return pixmap;
}

void Polyline(QPainter& p, const QColor& colour, std::initializer_list<QPoint> points) {
  p.setPen(QPen(colour, 1));
  const QPoint* prev = nullptr;
  for (const QPoint& pt : points) {
    if (prev) p.drawLine(*prev, pt);
    prev = &pt;
  }
}

}  // namespace

SSpinButton::SSpinButton(QWidget* parent, SControlClock& clock)
    : QWidget(parent), clock_(clock), upGlyph_(DefaultUpGlyph()),
      downGlyph_(DefaultDownGlyph()) {
  setFocusPolicy(Qt::NoFocus);
  resize(kInitialSize, kInitialSize);
  DrawAllBitmap();
}

SSpinButton::~SSpinButton() = default;

QImage SSpinButton::DefaultUpGlyph() { return ArrowGlyph(true); }
QImage SSpinButton::DefaultDownGlyph() { return ArrowGlyph(false); }

void SSpinButton::SetUpGlyph(const QImage& glyph) {
  upGlyph_ = glyph.isNull() ? DefaultUpGlyph() : glyph;
  GlyphChanged();
}

void SSpinButton::SetDownGlyph(const QImage& glyph) {
  downGlyph_ = glyph.isNull() ? DefaultDownGlyph() : glyph;
  GlyphChanged();
}

// Only marks the pictures stale, so several changes before the next paint cost one redraw.
void SSpinButton::GlyphChanged() {
  rebuild_ = true;
  update();
}

// Changes the picture only: no signal is emitted and the repeat timer is left alone.
void SSpinButton::SetDown(TSpinButtonState state) {
  if (state_ == state) return;
  state_ = state;
  update();
}

TSpinButtonState SSpinButton::HalfAt(QPoint p) const {
  // The drawn diagonal runs corner to corner, also on a button that is not square.
  const long long w = width(), h = height();
  // Both sides are scaled by w, which avoids division. At 20 x 20, point (5, 5) gives 100 > 300,
  // so up; (15, 15) gives 300 > 100, so down. A point on the diagonal counts as up.
  return p.y() * w > h * w - p.x() * h ? sbDown : sbUp;
}

void SSpinButton::TopClick() {
  emit OnTopClick();
  AfterClick();
}

void SSpinButton::BottomClick() {
  emit OnBottomClick();
  AfterClick();
}

void SSpinButton::AfterClick() {
  // A handler that opened a modal window may have taken the release from us.
  if (QGuiApplication::mouseButtons() & Qt::LeftButton) return;
  held_ = false;
  if (repeatTimer_) repeatTimer_->Stop();
  startState_ = sbNone;
  SetDown(sbNone);
}

void SSpinButton::mousePressEvent(QMouseEvent* event) {
  QWidget::mousePressEvent(event);
  if (event->button() != Qt::LeftButton || !isEnabled()) return;
  QWidget* fc = focusControl_;
  // Focus moves before the click is emitted, so the field losing it handles its focus-out before
  // the step.
  if (fc && (fc->focusPolicy() & Qt::TabFocus) && fc->isEnabled() && fc->isVisible() &&
      !fc->hasFocus())
    fc->setFocus(Qt::MouseFocusReason);
  held_ = true;
  if (state_ == sbNone) {
    startState_ = HalfAt(event->position().toPoint());
    state_ = startState_;
    update();
    if (startState_ == sbDown)
      BottomClick();
    else
      TopClick();
  }
  if (!repeatTimer_) repeatTimer_ = clock_.NewTimer([this] { TimerExpired(); });
  // A click handler may have released the button (a modal window, say).
  if (held_) {
    repeatTimer_->Start(kFirstRepeatMs);
    // Makes the first expiry switch to the short interval: a held half clicks at 0, 400, 500, 600
    // ms and so on.
    fastRepeat_ = false;
  }
}

void SSpinButton::TimerExpired() {
  // Restarted once only, so that the 100 ms beat does not drift.
  if (!fastRepeat_) {
    repeatTimer_->Start(kRepeatMs);
    fastRepeat_ = true;
  }
  // The timer keeps running while the pointer is off the starting half, so clicks resume on the
  // next beat once it returns.
  if (!held_ || state_ == sbNone) return;
  try {
    if (state_ == sbDown)
      BottomClick();
    else
      TopClick();
  } catch (...) {
    // Without the stop, a throwing handler would be called again at every beat.
    if (repeatTimer_) repeatTimer_->Stop();
    throw;
  }
}

void SSpinButton::mouseMoveEvent(QMouseEvent* event) {
  QWidget::mouseMoveEvent(event);
  if (!held_) return;
  const QPoint p = event->position().toPoint();
  TSpinButtonState next = sbNone;
  if (rect().contains(p)) {
    const TSpinButtonState half = HalfAt(p);
    // A drag never switches direction: crossing the diagonal raises the button, and coming back
    // presses it again.
    next = half == startState_ ? half : sbNone;
  }
  SetDown(next);
}

void SSpinButton::mouseReleaseEvent(QMouseEvent* event) {
  QWidget::mouseReleaseEvent(event);
  if (event->button() != Qt::LeftButton) return;
  held_ = false;
  // Nothing repeats until the next press.
  if (repeatTimer_) repeatTimer_->Stop();
  startState_ = sbNone;
  SetDown(sbNone);
}

void SSpinButton::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The pictures are kept: drawn again in the colours of the new state.
  if (event->type() == QEvent::EnabledChange || event->type() == QEvent::PaletteChange) {
    rebuild_ = true;
    update();
  }
  // Disabling ends a press as a release would, so no repeat goes on from a disabled button.
  if (event->type() == QEvent::EnabledChange && !isEnabled()) {
    held_ = false;
    if (repeatTimer_) repeatTimer_->Stop();
    startState_ = sbNone;
    SetDown(sbNone);
  }
}

void SSpinButton::paintEvent(QPaintEvent*) {
  // The three pictures are always drawn together, so the size of one stands for all.
  if (stateBitmaps_[sbNone].size() != size() || rebuild_) DrawAllBitmap();
  rebuild_ = false;
  QPainter p(this);
  p.drawPixmap(0, 0, stateBitmaps_[state_]);
}

void SSpinButton::DrawAllBitmap() {
  DrawBitmap(stateBitmaps_[sbUp], sbUp);
  DrawBitmap(stateBitmaps_[sbDown], sbDown);
  DrawBitmap(stateBitmaps_[sbNone], sbNone);
}

void SSpinButton::DrawBitmap(QPixmap& bitmap, TSpinButtonState state) const {
  const int w = std::max(1, width()), h = std::max(1, height());
  bitmap = QPixmap(w, h);
  const QPalette& pal = palette();
  const QColor face = pal.color(QPalette::Button);
  const QColor frame = pal.color(QPalette::WindowText);
  const QColor light = pal.color(QPalette::Light);
  const QColor shadow = pal.color(QPalette::Dark);
  bitmap.fill(face);
  QPainter p(&bitmap);
  p.setPen(QPen(frame, 1));
  p.drawRect(0, 0, w - 1, h - 1);
  p.drawLine(-1, h, w, -1);

  const bool up = state == sbUp;
  // Swapping light and shadow along a half's edges makes it look sunken.
  Polyline(p, up ? shadow : light, {{1, h - 4}, {1, 1}, {w - 3, 1}});
  if (!up) Polyline(p, shadow, {{1, h - 3}, {w - 2, 0}});
  const bool down = state == sbDown;
  Polyline(p, down ? light : shadow, {{2, h - 2}, {w - 2, h - 2}, {w - 2, 1}});
  Polyline(p, down ? shadow : light, {{2, h - 2}, {w - 1, 1}});

  const QColor* ink = isEnabled() ? nullptr : &frame;
  const QPixmap upGlyph = TransparentGlyph(upGlyph_, ink);
  const QPixmap downGlyph = TransparentGlyph(downGlyph_, ink);
  // A pressed up glyph moves one pixel right and down: at 20 x 20 the built-in arrow goes from (3,
  // 3) to (4, 4). The down glyph stays at (11, 11); its press shows in the edges alone.
  const int k = up ? 2 : 1;
  p.drawPixmap(w / 4 - upGlyph.width() / 2 + k, h / 4 - upGlyph.height() / 2 + k, upGlyph);
  p.drawPixmap(3 * w / 4 - downGlyph.width() / 2 - 1, 3 * h / 4 - downGlyph.height() / 2 - 1,
               downGlyph);
  if (down) Polyline(p, shadow, {{3, h - 2}, {w - 1, 2}});
}
