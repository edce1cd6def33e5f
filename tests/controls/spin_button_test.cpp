#include "controls/spin_button.h"

#include "controls/manual_clock.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <vector>

namespace {

// Counts the clicks of both halves, with the clock's time of each.
struct ClickLog {
  std::vector<std::int64_t> up, down;
  ClickLog(SSpinButton& b, const SControlClock& clock) {
    QObject::connect(&b, &SSpinButton::OnTopClick, [this, &clock] { up.push_back(clock.NowMs()); });
    QObject::connect(&b, &SSpinButton::OnBottomClick,
                     [this, &clock] { down.push_back(clock.NowMs()); });
  }
};

TEST(SpinButton, HalvesSplitAlongTheDiagonal) {
  struct Case {
    QSize size;
    QPoint point;
    TSpinButtonState half;
  };
  const std::vector<Case> cases = {
      {{20, 20}, {15, 15}, sbDown},
      {{20, 20}, {5, 5}, sbUp},
      {{20, 20}, {10, 10}, sbUp},  // on the diagonal
      {{20, 20}, {12, 3}, sbUp},
      {{20, 20}, {3, 12}, sbUp},
      {{20, 20}, {17, 5}, sbDown},
      {{20, 20}, {11, 10}, sbDown},
      // Not square: the corner-to-corner diagonal still divides it.
      {{40, 20}, {35, 15}, sbDown},
      {{40, 20}, {5, 5}, sbUp},
  };
  for (const Case& c : cases) {
    SSpinButton b;
    b.resize(c.size);
    EXPECT_EQ(b.HalfAt(c.point), c.half) << c.point.x() << "," << c.point.y();
    SManualClock clock;
    SSpinButton pressed(nullptr, clock);
    pressed.resize(c.size);
    ClickLog log(pressed, clock);
    QTest::mousePress(&pressed, Qt::LeftButton, {}, c.point);
    EXPECT_EQ(pressed.State(), c.half);
    EXPECT_EQ(log.up.size(), c.half == sbUp ? 1u : 0u);
    EXPECT_EQ(log.down.size(), c.half == sbDown ? 1u : 0u);
    QTest::mouseRelease(&pressed, Qt::LeftButton, {}, c.point);
    EXPECT_EQ(pressed.State(), sbNone);
  }
}

TEST(SpinButton, HeldHalfRepeatsAfter400AndThenEvery100Ms) {
  SManualClock clock;
  SSpinButton b(nullptr, clock);
  ClickLog log(b, clock);
  const std::int64_t t0 = clock.NowMs();
  QTest::mousePress(&b, Qt::LeftButton, {}, {5, 5});
  clock.Advance(650);
  std::vector<std::int64_t> at;
  for (auto t : log.up) at.push_back(t - t0);
  EXPECT_EQ(at, (std::vector<std::int64_t>{0, 400, 500, 600}));
  EXPECT_TRUE(log.down.empty());

  QTest::mouseRelease(&b, Qt::LeftButton, {}, {5, 5});
  clock.Advance(1000);
  EXPECT_EQ(log.up.size(), 4u);

  // The next press starts with the long delay again.
  const std::int64_t t1 = clock.NowMs();
  QTest::mousePress(&b, Qt::LeftButton, {}, {15, 15});
  clock.Advance(450);
  ASSERT_EQ(log.down.size(), 2u);
  EXPECT_EQ(log.down[1] - t1, 400);
  QTest::mouseRelease(&b, Qt::LeftButton, {}, {15, 15});
}

TEST(SpinButton, RealTimersRepeatOnTime) {
  SSpinButton b;
  QElapsedTimer elapsed;
  std::vector<qint64> at;
  QEventLoop loop;
  QObject::connect(&b, &SSpinButton::OnTopClick, [&] {
    at.push_back(elapsed.elapsed());
    if (at.size() == 4) loop.quit();
  });
  elapsed.start();
  QTest::mousePress(&b, Qt::LeftButton, {}, {5, 5});
  // A plain event loop: QTest::qWait sleeps between its passes and adds latency.
  // The exact times are shown on the manual clock; on a loaded machine real
  // timers only promise never to fire early.
  QTimer::singleShot(60000, &loop, &QEventLoop::quit);
  loop.exec();
  QTest::mouseRelease(&b, Qt::LeftButton, {}, {5, 5});
  ASSERT_EQ(at.size(), 4u);
  // A late repeat may be followed by a quick one catching up, so only the
  // times since the press are bounded: a repeat never comes early.
  const qint64 earliest[] = {0, 400, 500, 600};
  for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i], earliest[i] - 20) << i;
}

TEST(SpinButton, DraggingOntoTheOtherHalfStopsTheRepeatUntilBack) {
  SManualClock clock;
  SSpinButton b(nullptr, clock);
  ClickLog log(b, clock);
  QTest::mousePress(&b, Qt::LeftButton, {}, {5, 5});
  QTest::mouseMove(&b, {15, 15});
  EXPECT_EQ(b.State(), sbNone);
  clock.Advance(700);
  EXPECT_EQ(log.up.size(), 1u);
  EXPECT_TRUE(log.down.empty());

  QTest::mouseMove(&b, {30, 5});  // outside
  EXPECT_EQ(b.State(), sbNone);
  QTest::mouseMove(&b, {4, 6});
  EXPECT_EQ(b.State(), sbUp);
  clock.Advance(100);
  EXPECT_EQ(log.up.size(), 2u);
  QTest::mouseRelease(&b, Qt::LeftButton, {}, {4, 6});
}

TEST(SpinButton, ReleaseTakenByAHandlersWindowEndsTheRepeat) {
  SManualClock clock;
  SSpinButton b(nullptr, clock);
  QWidget modal;  // stands for a window the click opened, which gets the release
  int clicks = 0;
  QObject::connect(&b, &SSpinButton::OnTopClick, [&] {
    if (++clicks == 1) QTest::mouseRelease(&modal, Qt::LeftButton, {}, {1, 1});
  });
  QTest::mousePress(&b, Qt::LeftButton, {}, {5, 5});
  EXPECT_EQ(b.State(), sbNone);
  clock.Advance(1000);
  EXPECT_EQ(clicks, 1);
}

TEST(SpinButton, DisabledButtonIgnoresPresses) {
  SManualClock clock;
  SSpinButton b(nullptr, clock);
  ClickLog log(b, clock);
  b.setEnabled(false);
  QTest::mousePress(&b, Qt::LeftButton, {}, {5, 5});
  clock.Advance(600);
  QTest::mouseRelease(&b, Qt::LeftButton, {}, {5, 5});
  EXPECT_TRUE(log.up.empty());
  EXPECT_EQ(b.State(), sbNone);
}

TEST(SpinButton, PressFocusesTheFocusControlAndForgetsItWhenDestroyed) {
  QWidget window;
  auto* edit = new QLineEdit(&window);
  SSpinButton b(&window);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  window.activateWindow();
  b.SetFocusControl(edit);
  QTest::mouseClick(&b, Qt::LeftButton, {}, {5, 5});
  EXPECT_TRUE(edit->hasFocus());
  delete edit;
  EXPECT_EQ(b.FocusControl(), nullptr);
  QTest::mouseClick(&b, Qt::LeftButton, {}, {5, 5});
}

TEST(SpinButton, NullGlyphRestoresTheArrow) {
  SSpinButton b;
  const QImage arrow = SSpinButton::DefaultUpGlyph();
  ASSERT_EQ(arrow.size(), QSize(7, 6));
  // Top row: one black pixel in the middle; the stem rows are 3 wide.
  EXPECT_EQ(arrow.pixel(3, 0), qRgb(0, 0, 0));
  EXPECT_EQ(arrow.pixel(2, 0), qRgb(255, 255, 255));
  EXPECT_EQ(arrow.pixel(0, 3), qRgb(0, 0, 0));
  EXPECT_EQ(arrow.pixel(1, 5), qRgb(255, 255, 255));
  EXPECT_EQ(SSpinButton::DefaultDownGlyph().pixel(3, 5), qRgb(0, 0, 0));

  QImage custom(5, 5, QImage::Format_RGB32);
  custom.fill(Qt::green);
  b.SetUpGlyph(custom);
  EXPECT_EQ(b.GetUpGlyph(), custom);
  b.SetUpGlyph(QImage());
  EXPECT_EQ(b.GetUpGlyph(), arrow);
}

TEST(SpinButton, PressedHalfIsDrawnSunken) {
  SManualClock clock;
  SSpinButton b(nullptr, clock);
  const QImage idle = b.grab().toImage();
  QTest::mousePress(&b, Qt::LeftButton, {}, {5, 5});
  const QImage pressed = b.grab().toImage();
  EXPECT_NE(idle, pressed);
  QTest::mouseRelease(&b, Qt::LeftButton, {}, {5, 5});
  EXPECT_EQ(b.grab().toImage(), idle);
}

}  // namespace
