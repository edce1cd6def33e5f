#pragma once
// A self-drawn track bar: a thumb carrying the integer value as its caption
// slides between Min and Max. Only the user's changes (keys, dragging) raise
// OnChangedValue; SetPos and the other setters raise nothing.
#include <QColor>
#include <QRect>
#include <QWidget>

#include <functional>

enum TTrackBarOrientation { trHorizontal, trVertical };

class STrackBar : public QWidget {
  Q_OBJECT

public:
  explicit STrackBar(QWidget* parent = nullptr);
  ~STrackBar() override;

  int Min() const { return min_; }
  void SetMin(int v);
  int Max() const { return max_; }
  void SetMax(int v);
  int Value() const { return value_; }
  void SetPos(int v);
  int Step() const { return step_; }
  void SetStep(int v);
  int FastStep() const { return fastStep_; }
  void SetFastStep(int v);
  TTrackBarOrientation Orientation() const { return orientation_; }
  void SetOrientation(TTrackBarOrientation o);
  int ThumbWidth() const { return thumbWidth_; }
  void SetThumbWidth(int v);
  int ThumbHeight() const { return thumbHeight_; }
  void SetThumbHeight(int v);
  int TrackBorder() const { return trackBorder_; }
  void SetTrackBorder(int v);
  QColor LeftBackColor() const { return leftBackColor_; }
  void SetLeftBackColor(const QColor& c);
  QColor RightBackColor() const { return rightBackColor_; }
  void SetRightBackColor(const QColor& c);
  QColor TrackColor() const { return trackColor_; }
  void SetTrackColor(const QColor& c);
  QColor ThumbColor() const { return thumbColor_; }
  void SetThumbColor(const QColor& c);

  // Keys the bar does not handle; set the key to 0 to consume it.
  std::function<void(STrackBar&, int& key, Qt::KeyboardModifiers)> OnKeyDown;

  // Pixels along the track: the thumb's centre and its two ends.
  int ThumbPos() const { return p_; }
  int ThumbMin() const { return pmin_; }
  int ThumbMax() const { return pmax_; }
  QRect ThumbRect() const { return thumbRect_; }
  QRect TrackRect() const { return trackRect_; }

signals:
  void OnChangedValue(int value);

protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

private:
  void UpdatePosition();
  void UpdateValue();
  void SetThumbMinMax();
  void SetThumbRect();
  void SetTrackRect();
  void Relayout();
  void DoChangedValue(int v);
  // A user's change: clamped, placed, reported.
  void UserSetPos(long long v);

  int min_ = 0;
  int max_ = 100;
  int value_ = 45;
  int step_ = 1;
  int fastStep_ = 10;
  TTrackBarOrientation orientation_ = trHorizontal;
  int thumbWidth_ = 20;
  int thumbHeight_ = 18;
  int trackBorder_ = 10;
  QColor leftBackColor_{0xC0, 0xC0, 0xC0};
  QColor rightBackColor_{0xC0, 0xC0, 0xC0};
  QColor trackColor_{0x80, 0x80, 0x80};
  QColor thumbColor_{0xC0, 0xC0, 0xC0};

  int p_ = 0;
  int pmin_ = 0;
  int pmax_ = 0;
  int trackThickness_;  // 0: no track is drawn
  bool caption_ = true;
  bool trackFrame_ = true;
  QRect thumbRect_;
  QRect trackRect_;
  bool dragging_ = false;
};
