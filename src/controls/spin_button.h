#pragma once
// A small square button split along its diagonal: the upper-left half steps
// up, the lower-right half down. A press clicks once, a held half repeats
// after 400 ms and then every 100 ms. It is the button of SSpinEdit.
#include "controls/control_clock.h"

#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <array>
#include <memory>

enum TSpinButtonState { sbNone = 0, sbUp = 1, sbDown = 2 };

class SSpinButton : public QWidget {
  Q_OBJECT

public:
  static constexpr int kFirstRepeatMs = 400;
  static constexpr int kRepeatMs = 100;

  explicit SSpinButton(QWidget* parent = nullptr,
                       SControlClock& clock = SControlClock::System());
  ~SSpinButton() override;

  QImage GetUpGlyph() const { return upGlyph_; }
  QImage GetDownGlyph() const { return downGlyph_; }
  // A null image brings the built-in arrow back.
  void SetUpGlyph(const QImage& glyph);
  void SetDownGlyph(const QImage& glyph);
  // The built-in 7 x 6 arrows, black on white, white being transparent.
  static QImage DefaultUpGlyph();
  static QImage DefaultDownGlyph();

  // Takes the focus when the button is pressed; cleared when it is destroyed.
  QWidget* FocusControl() const { return focusControl_; }
  void SetFocusControl(QWidget* control) { focusControl_ = control; }

  TSpinButtonState State() const { return state_; }
  void SetDown(TSpinButtonState state);
  // Which half a point of the control lies in (sbUp or sbDown).
  TSpinButtonState HalfAt(QPoint p) const;

signals:
  void OnTopClick();
  void OnBottomClick();

protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;

private:
  void GlyphChanged();
  void TopClick();
  void BottomClick();
  void AfterClick();
  void TimerExpired();
  void DrawAllBitmap();
  void DrawBitmap(QPixmap& bitmap, TSpinButtonState state) const;

  SControlClock& clock_;
  QImage upGlyph_;
  QImage downGlyph_;
  std::array<QPixmap, 3> stateBitmaps_;  // by TSpinButtonState
  TSpinButtonState state_ = sbNone;
  TSpinButtonState startState_ = sbNone;
  bool held_ = false;
  bool fastRepeat_ = false;  // the repeat timer runs at kRepeatMs
  bool rebuild_ = false;
  QPointer<QWidget> focusControl_;
  std::unique_ptr<SControlTimer> repeatTimer_;  // made on the first press
};
