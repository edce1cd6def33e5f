#include "controls/dev_property_grid.h"

#include "controls/spin_edit.h"
#include "framework/image_test_util.h"

#include <gtest/gtest.h>
#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

#include <limits>
#include <string>
#include <vector>

namespace {

// Dev0: a numeric property, a read-only one, a hidden one and a list of three
// options holding 7; Dev1: read-only properties only; Dev2: none.
class GridSpec : public TestSpec {
public:
  GridSpec() {
    TestDevice& d0 = AddDevice("Dev0");
    d0.AddProp("Volts", 1.5);
    d0.AddProp("Reading").SetAccess(SPropImage::kAccessRead);
    d0.AddProp("Secret").SetFlagWord(SPropImage::kFlagHidden);
    SPropImage& list = d0.AddProp("Mode");
    for (const char* option : {"Low", "Mid", "High"}) list.AddListItem(option);
    list.SetValue(7);
    TestDevice& d1 = AddDevice("Dev1");
    d1.AddProp("Temperature").SetAccess(SPropImage::kAccessRead);
    AddDevice("Dev2");
  }
  SSerialBlock Whole() {
    SSerialBlock block(0);
    Serialize(block, false);
    return block;
  }
};

std::vector<std::string> RowNames(const SDevPropertyGrid& grid) {
  std::vector<std::string> names;
  for (const auto& row : grid.Index())
    names.push_back(row.Property ? "  " + row.Property->GetName() : row.Device->GetName());
  return names;
}

struct DevPropertyGridTest : ::testing::Test {
  DevPropertyGridTest() {
    grid.resize(400, 200);
    grid.SetPropertyColor(Qt::white);
    grid.SetDeviceColor(Qt::blue);
    grid.Deserialize(spec.Whole());
  }
  int RowOf(const std::string& name) const {
    const auto names = RowNames(grid);
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name || names[i] == "  " + name) return static_cast<int>(i);
    return -1;
  }
  // Opens the editor of a property's row with Enter, as the user does.
  QWidget* OpenEditor(const std::string& name) {
    grid.setCurrentCell(RowOf(name), 0);
    QTest::keyClick(&grid, Qt::Key_Return);
    return grid.Editor();
  }
  void DoubleClick(int row, int column = 1) {
    const QRect r = grid.visualRect(grid.model()->index(row, column));
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, r.center());
    QTest::mouseDClick(grid.viewport(), Qt::LeftButton, {}, r.center());
  }
  GridSpec spec;
  SDevPropertyGrid grid;
};

TEST(DevPropertyGrid, EmptyImageLeavesADisabledGridWithHeaderAndOneRow) {
  SDevPropertyGrid grid;
  TestSpec empty;
  SSerialBlock block(0);
  empty.Serialize(block, false);
  grid.Deserialize(block);
  EXPECT_TRUE(grid.Index().empty());
  EXPECT_FALSE(grid.isEnabled());
  EXPECT_EQ(grid.rowCount(), 1);
  EXPECT_FALSE(grid.horizontalHeader()->isHidden());
  EXPECT_EQ(grid.model()->headerData(2, Qt::Horizontal).toString(), "Exp Info");
}

TEST_F(DevPropertyGridTest, RowsAreDevicesWithTheirSettableShownProperties) {
  EXPECT_TRUE(grid.isEnabled());
  EXPECT_EQ(RowNames(grid), (std::vector<std::string>{"Dev0", "  Volts", "  Mode", "Dev1"}));
  EXPECT_EQ(grid.rowCount(), 4);
  // A device without any property image is dropped from the mirror.
  EXPECT_EQ(grid.Mirror().GetDeviceCount(), 2);
  EXPECT_EQ(grid.GetDeviceNode(1)->GetName(), "Dev1");
  EXPECT_EQ(grid.GetPropertyNode(grid.GetDeviceNode(0), 3)->GetName(), "Mode");
  EXPECT_EQ(grid.GetPropertyNode(grid.GetDeviceNode(0), 9), nullptr);

  grid.Clear();
  EXPECT_TRUE(grid.Index().empty());
  EXPECT_FALSE(grid.isEnabled());
}

TEST_F(DevPropertyGridTest, DoubleClickFoldsADeviceAndShowsAPlus) {
  grid.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));
  const QRect cell = grid.visualRect(grid.model()->index(0, 0));
  // The fold box's vertical stroke, above the horizontal one (devIndent 14: side 9).
  const QPoint stroke(cell.left() + 2 + 9 / 2, cell.top() + (cell.height() - 9) / 2 + 2);
  EXPECT_NE(grid.viewport()->grab().toImage().pixelColor(stroke), QColor(Qt::black));

  DoubleClick(0, 0);
  EXPECT_TRUE(grid.GetDeviceNode(0)->Collapsed);
  EXPECT_EQ(RowNames(grid), (std::vector<std::string>{"Dev0", "Dev1"}));
  EXPECT_EQ(grid.viewport()->grab().toImage().pixelColor(stroke), QColor(Qt::black));

  // The flag survives the server's updates of the device.
  SSerialBlock update(0);
  spec.SerializeAndReset(update, false);
  spec.GetDevice(0)->GetPropImage(0)->SetValue(2.0);
  spec.GetDevice(0)->HasChangedProperty();
  spec.SerializeAndReset(update, true);
  grid.Deserialize(update);
  EXPECT_EQ(grid.GetPropertyNode(grid.GetDeviceNode(0), 0)->GetValue(), 2.0);
  EXPECT_EQ(RowNames(grid), (std::vector<std::string>{"Dev0", "Dev1"}));
  DoubleClick(0, 0);
  EXPECT_EQ(grid.rowCount(), 4);
}

TEST_F(DevPropertyGridTest, ListValueOutsideItsOptionsOpensTheComboOnTheFirst) {
  QSignalSpy changed(&grid, &SDevPropertyGrid::OnPropertyChanged);
  DoubleClick(RowOf("Mode"));
  auto* combo = qobject_cast<QComboBox*>(grid.Editor());
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(combo->count(), 3);
  EXPECT_EQ(combo->currentIndex(), 0);
  EXPECT_EQ(combo->maxVisibleItems(), 6);
  EXPECT_EQ(changed.count(), 0);  // opening sends nothing

  QTest::keyClick(combo, Qt::Key_Down);
  ASSERT_GE(changed.count(), 1);
  QTest::keyClick(combo, Qt::Key_Return);
  EXPECT_FALSE(combo->isVisible());
  const QList<QVariant> last = changed.last();
  EXPECT_EQ(last[0].toInt(), 0);  // device index
  EXPECT_EQ(last[1].toInt(), 3);  // property index
  EXPECT_EQ(last[2].toDouble(), 1.0);
}

// A typed value that does not read whole (a decimal comma among them) or
// lies outside the range sends nothing: the refusal names the property and
// why, and the editor shows the value held.
TEST_F(DevPropertyGridTest, ATypedValueThatDoesNotReadOrLiesOutsideIsRefused) {
  const struct {
    const char* typed;
    const char* reason;
  } cases[] = {
      {"2,5 V",
       "Volts: \"2,5 V\" is not a number in V. It has a decimal comma: numbers are "
       "written with a point (\"2.5 V\")."},
      {"-3,7 V", "decimal comma"},
      {"7,0", "decimal comma"},
      {"abc", "Volts: \"abc\" is not a number in V."},
      {"40 V", "Volts: 40 V is outside -10 V .. 10 V."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    QSignalSpy changed(&grid, &SDevPropertyGrid::OnPropertyChanged);
    QSignalSpy refused(&grid, &SDevPropertyGrid::OnPropertyRefused);
    auto* edit = qobject_cast<SSpinEdit*>(OpenEditor("Volts"));
    ASSERT_NE(edit, nullptr);
    edit->selectAll();
    QTest::keyClicks(edit, c.typed);
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(changed.count(), 0);
    ASSERT_EQ(refused.count(), 1);
    EXPECT_NE(refused[0][2].toString().toStdString().find(c.reason), std::string::npos)
        << refused[0][2].toString().toStdString();
    grid.setCurrentCell(RowOf("Mode"), 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// A bare number is in the unit the editor shows, as in every other window;
// the range still holds for it.
TEST_F(DevPropertyGridTest, ABareNumberIsTakenInTheUnitShown) {
  const struct {
    const char* typed;
    double sent;
  } cases[] = {{"-2.54", -2.54}, {"5", 5}, {" 7 ", 7}, {"-2.54 V", -2.54}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    QSignalSpy changed(&grid, &SDevPropertyGrid::OnPropertyChanged);
    QSignalSpy refused(&grid, &SDevPropertyGrid::OnPropertyRefused);
    auto* edit = qobject_cast<SSpinEdit*>(OpenEditor("Volts"));
    ASSERT_NE(edit, nullptr);
    edit->selectAll();
    QTest::keyClicks(edit, c.typed);
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(refused.count(), 0) << (refused.empty() ? ""
                                                      : refused[0][2].toString().toStdString());
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][2].toDouble(), c.sent);
    grid.setCurrentCell(RowOf("Mode"), 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  QSignalSpy refused(&grid, &SDevPropertyGrid::OnPropertyRefused);
  auto* edit = qobject_cast<SSpinEdit*>(OpenEditor("Volts"));
  ASSERT_NE(edit, nullptr);
  edit->selectAll();
  QTest::keyClicks(edit, "40");
  QTest::keyClick(edit, Qt::Key_Return);
  ASSERT_EQ(refused.count(), 1);
  EXPECT_EQ(refused[0][2].toString().toStdString(), "Volts: 40 V is outside -10 V .. 10 V.");
}

TEST_F(DevPropertyGridTest, SpinEditorReportsTheEditedValue) {
  QSignalSpy changed(&grid, &SDevPropertyGrid::OnPropertyChanged);
  grid.setCurrentCell(RowOf("Volts"), 0);
  QTest::keyClick(&grid, Qt::Key_Return);
  auto* edit = qobject_cast<SSpinEdit*>(grid.Editor());
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->text(), "1.5 V");
  EXPECT_EQ(edit->selectedText(), "1.5 V");
  EXPECT_EQ(edit->Unit(), "V");
  EXPECT_EQ(edit->MinValue(), -10);
  EXPECT_EQ(edit->MaxValue(), 10);
  EXPECT_EQ(edit->ValueType(), vtFloat);
  const QRect cell = grid.visualRect(grid.model()->index(RowOf("Volts"), 1));
  EXPECT_EQ(edit->geometry(), cell.adjusted(0, 0, 0, 2));
  EXPECT_EQ(changed.count(), 0);

  QTest::keyClicks(edit, "2.5 V");
  QTest::keyClick(edit, Qt::Key_Return);
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][0].toInt(), 0);
  EXPECT_EQ(changed[0][1].toInt(), 0);
  EXPECT_EQ(changed[0][2].toDouble(), 2.5);
  EXPECT_FALSE(edit->isVisible());
  // The grid leaves its mirror alone: the server's next block brings the value.
  EXPECT_EQ(grid.GetPropertyNode(grid.GetDeviceNode(0), 0)->GetValue(), 1.5);

  grid.setCurrentCell(RowOf("Mode"), 0);  // moving on frees the editor
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(grid.Editor(), nullptr);
}

// A value typed and left without Enter (a click on another row, Tab, the
// focus moving on) goes out as with Enter, or the refusal says it did not.
TEST_F(DevPropertyGridTest, AValueLeftWithoutEnterIsSentOrRefused) {
  enum class SLeave { kClickRow, kTab, kFocusMoves };
  const struct {
    const char* typed;
    SLeave leave;
    double sent;         // when no refusal
    const char* reason;  // nullptr: sent
  } cases[] = {
      {"-7.3", SLeave::kClickRow, -7.3, nullptr},
      {"-8.1", SLeave::kTab, -8.1, nullptr},
      {"3 V", SLeave::kFocusMoves, 3, nullptr},
      {"40 V", SLeave::kClickRow, 0, "Volts: 40 V is outside -10 V .. 10 V."},
      {"2,5", SLeave::kTab, 0, "Volts: \"2,5\" is not a number in V."},
  };
  grid.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&grid));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    QSignalSpy changed(&grid, &SDevPropertyGrid::OnPropertyChanged);
    QSignalSpy refused(&grid, &SDevPropertyGrid::OnPropertyRefused);
    auto* edit = qobject_cast<SSpinEdit*>(OpenEditor("Volts"));
    ASSERT_NE(edit, nullptr);
    ASSERT_TRUE(edit->hasFocus());
    edit->selectAll();
    QTest::keyClicks(edit, c.typed);
    if (c.leave == SLeave::kClickRow)
      QTest::mouseClick(grid.viewport(), Qt::LeftButton, {},
                        grid.visualRect(grid.model()->index(RowOf("Mode"), 0)).center());
    else if (c.leave == SLeave::kTab)
      QTest::keyClick(edit, Qt::Key_Tab);
    else
      grid.setFocus(Qt::OtherFocusReason);
    EXPECT_FALSE(edit->isVisible());
    if (c.reason) {
      EXPECT_EQ(changed.count(), 0);
      ASSERT_EQ(refused.count(), 1);
      EXPECT_EQ(refused[0][2].toString().toStdString().rfind(c.reason, 0), 0u)
          << refused[0][2].toString().toStdString();
    } else {
      EXPECT_EQ(refused.count(), 0);
      ASSERT_EQ(changed.count(), 1);
      EXPECT_EQ(changed[0][2].toDouble(), c.sent);
    }
    grid.setCurrentCell(RowOf("Mode"), 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

TEST_F(DevPropertyGridTest, ReadOnlyGridOpensNoEditor) {
  grid.SetReadOnly(true);
  DoubleClick(RowOf("Volts"));
  EXPECT_EQ(grid.Editor(), nullptr);
  grid.SetReadOnly(false);
  DoubleClick(RowOf("Volts"));
  EXPECT_NE(grid.Editor(), nullptr);
  grid.SetReadOnly(true);  // closes it
  EXPECT_EQ(grid.Editor(), nullptr);
}

// Pixels of a cell: text drawn in black, and in magenta.
struct InkCount {
  int black = 0, magenta = 0;
};
InkCount Ink(SDevPropertyGrid& grid, int row, int column) {
  const QImage image = grid.viewport()->grab().toImage();
  const QRect cell = grid.visualRect(grid.model()->index(row, column)).adjusted(1, 2, -1, -2);
  InkCount ink;
  for (int y = cell.top(); y <= cell.bottom(); ++y)
    for (int x = cell.left(); x <= cell.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.red() < 60 && c.green() < 60 && c.blue() < 60) ++ink.black;
      if (c.red() > 180 && c.blue() > 180 && c.green() < 100) ++ink.magenta;
    }
  return ink;
}

TEST_F(DevPropertyGridTest, ExpInfoIsBlackOnlyWhenItEqualsTheValueText) {
  grid.resize(600, 200);
  grid.ShowExpInfo();
  grid.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));
  grid.clearSelection();
  const int volts = RowOf("Volts"), mode = RowOf("Mode");
  EXPECT_EQ(grid.GetPropertyNode(grid.GetDeviceNode(0), 0)->FormatValue(), "1.5 V");
  grid.AddInfo("Dev0", "Volts", "1.5 V");
  grid.AddInfo("Dev0", "Mode", "1.50 V");  // differs, if only in its digits
  grid.AddInfo("Dev0", "Nothing", "x");    // no such property: ignored
  grid.viewport()->repaint();
  const InkCount same = Ink(grid, volts, 2), differs = Ink(grid, mode, 2);
  EXPECT_GT(same.black, 0);
  EXPECT_EQ(same.magenta, 0);
  EXPECT_GT(differs.magenta, 0);
  EXPECT_EQ(differs.black, 0);

  grid.RemoveAllInfo();
  grid.viewport()->repaint();
  EXPECT_EQ(Ink(grid, volts, 2).black, 0);
  EXPECT_EQ(Ink(grid, mode, 2).magenta, 0);
}

TEST_F(DevPropertyGridTest, UpdateAllNodesAsksForEveryShownDevicesValues) {
  std::vector<std::pair<int, int>> asked;
  grid.UpdateValue = [&](SDevPropertyGrid&, int32_t device, int32_t prop, double& value) {
    asked.emplace_back(device, prop);
    if (prop == 0) value = 4.0;
  };
  grid.GetDeviceNode(1)->Collapsed = true;
  grid.UpdateAllNodes();
  EXPECT_EQ(asked, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {0, 2}, {0, 3}}));
  EXPECT_EQ(grid.GetPropertyNode(grid.GetDeviceNode(0), 0)->GetValue(), 4.0);
}

TEST_F(DevPropertyGridTest, PopupMenuAndInfoColumn) {
  std::vector<QString> texts;
  for (QAction* a : grid.PopupMenu()->actions())
    texts.push_back(a->isSeparator() ? "-" : a->text());
  EXPECT_EQ(texts, (std::vector<QString>{"Update", "-", "Show Exp Info", "Hide Exp Info"}));

  const int width = grid.viewport()->width();
  grid.ShowExpInfo();
  EXPECT_EQ(grid.columnWidth(1), (width - grid.columnWidth(0)) / 2);
  EXPECT_EQ(grid.columnWidth(2), width - grid.columnWidth(0) - grid.columnWidth(1) - 2);
  grid.HideExpInfo();
  EXPECT_EQ(grid.columnWidth(0) + grid.columnWidth(1), width);
}

TEST_F(DevPropertyGridTest, ClearedEnabledMarkIsRestored) {
  SPropertyNodeInfo* volts = grid.GetPropertyNode(grid.GetDeviceNode(0), 0);
  volts->Enabled = false;
  grid.EnableAllNodes();
  EXPECT_TRUE(volts->Enabled);
}

}  // namespace

namespace {

// A value not known (NaN) shows as the grey "not known", in the value cell,
// the experiment's record of it and the editor opened on it; a value typed
// there is sent as before, and Enter on the empty editor is refused by name.
TEST_F(DevPropertyGridTest, AValueNotKnownShowsAsNotKnownAndTypingStillSends) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  grid.GetPropertyNode(grid.GetDeviceNode(0), 0)->SetValue(nan);  // Volts
  grid.GetPropertyNode(grid.GetDeviceNode(0), 3)->SetValue(nan);  // Mode
  grid.AddInfo("Dev0", "Volts", "nan V");  // as the server records a value not known
  grid.AddInfo("Dev0", "Mode", "-nan");
  const struct {
    const char* cell;
    int column;
  } cells[] = {{"Volts", 1}, {"Volts", 2}, {"Mode", 1}, {"Mode", 2}};
  for (const auto& c : cells) {
    SCOPED_TRACE(std::string(c.cell) + " column " + std::to_string(c.column));
    EXPECT_EQ(grid.CellText(c.column, RowOf(c.cell)), "not known");
  }
  auto* combo = qobject_cast<QComboBox*>(OpenEditor("Mode"));
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(combo->currentIndex(), -1);
  EXPECT_EQ(combo->placeholderText(), "not known");

  QSignalSpy changed(&grid, &SDevPropertyGrid::OnPropertyChanged);
  QSignalSpy refused(&grid, &SDevPropertyGrid::OnPropertyRefused);
  auto* edit = qobject_cast<SSpinEdit*>(OpenEditor("Volts"));
  ASSERT_NE(edit, nullptr);
  EXPECT_TRUE(edit->ShowsNotKnown());
  EXPECT_EQ(edit->text(), "");
  EXPECT_EQ(edit->placeholderText(), "not known");
  QTest::keyClick(edit, Qt::Key_Return);
  EXPECT_EQ(changed.count(), 0);
  ASSERT_EQ(refused.count(), 1);
  EXPECT_EQ(refused[0][2].toString().toStdString(), "Volts: \"\" is not a number in V.");
  EXPECT_TRUE(edit->ShowsNotKnown());

  edit = qobject_cast<SSpinEdit*>(OpenEditor("Volts"));
  ASSERT_NE(edit, nullptr);
  QTest::keyClicks(edit, "2.5 V");
  QTest::keyClick(edit, Qt::Key_Return);
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][2].toDouble(), 2.5);
}

// A value typed outside a field's range is refused with the range as the
// field writes it: its unit and prefix (none on a level in decibels), each
// end once, joined by " .. ", which no negative end can be read into.
TEST(DevPropertyGridRanges, ARefusalQuotesTheRangeInTheFieldsUnits) {
  const struct {
    const char* name;
    const char* unit;
    double lower, upper;
    const char* typed;
    const char* reason;
  } cases[] = {
      {"Frequency", "Hz", 5000, 1.5e9, "1.5 kHz",
       "Frequency: 1.5 kHz is outside 5 kHz .. 1.5 GHz."},
      {"Power", "dBm", -30, 25, "-40", "Power: -40 dBm is outside -30 dBm .. 25 dBm."},
      {"Level", "dB", -1e6, 1e6, "2e6", "Level: 2e6 dB is outside -1000000 dB .. 1000000 dB."},
      {"Phase", "", -360, 360, "400", "Phase: 400 is outside -360 .. 360."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestSpec spec;
    SPropImage& prop = spec.AddDevice("Gen").AddProp(c.name, 0);
    prop.SetUnit(c.unit);
    prop.SetRange(c.lower, c.upper, true);
    prop.SetIncrements(1, 1, 0);
    SDevPropertyGrid grid;
    grid.resize(400, 200);
    SSerialBlock block(0);
    spec.Serialize(block, false);
    grid.Deserialize(block);
    QSignalSpy refused(&grid, &SDevPropertyGrid::OnPropertyRefused);
    grid.setCurrentCell(1, 0);
    QTest::keyClick(&grid, Qt::Key_Return);
    auto* edit = qobject_cast<SSpinEdit*>(grid.Editor());
    ASSERT_NE(edit, nullptr);
    edit->selectAll();
    QTest::keyClicks(edit, c.typed);
    QTest::keyClick(edit, Qt::Key_Return);
    ASSERT_EQ(refused.count(), 1);
    EXPECT_EQ(refused[0][2].toString().toStdString(), c.reason);
  }
}

}  // namespace

namespace {

// The grid shows the value the instrument holds with every digit it has,
// in the property's unit, never the display digits' rounding.
TEST(DevPropertyGrid, AValueHeldIsShownWhole) {
  struct Case {
    double held;
    const char* shown;
  };
  const Case cases[] = {
      {2345678, "2.345678 MHz"},       {345679, "345.679 kHz"},
      {1234567891, "1.234567891 GHz"}, {2e6, "2 MHz"},
      {1234568, "1.234568 MHz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    TestSpec spec;
    SPropImage& frequency = spec.AddDevice("Generator").AddProp("Frequency", c.held);
    frequency.SetUnit("Hz");
    frequency.SetIncrements(1000, 1, 3);
    SSerialBlock block(0);
    spec.Serialize(block, false);
    SDevPropertyGrid grid;
    grid.Deserialize(block);
    EXPECT_EQ(grid.CellText(1, 1), c.shown);
    // Marked as the same value beside an experiment that records it so.
    const SPropertyNodeInfo* prop = grid.GetPropertyNode(grid.GetDeviceNode(0), 0);
    ASSERT_NE(prop, nullptr);
    EXPECT_EQ(prop->GetValue(), c.held);
  }
}

// A reading (a value with more digits than a typed number carries: a
// simulated magnet's field, a unit converted) shows the property's usual
// digits; a value a lab types never has that many and stays whole.
TEST(DevPropertyGrid, AReadingShowsTheUsualDigits) {
  struct Case {
    double held;
    int digits;
    const char* shown;
  };
  const Case cases[] = {
      {0.35003996439558094, -5, "350.04 mT"},
      {0.35003996439558094, -4, "350 mT"},
      {0.35, -5, "350 mT"},
      {0.350039964395581, -5, "350.039964395581 mT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    TestSpec spec;
    SPropImage& field = spec.AddDevice("Magnet").AddProp("Field", c.held);
    field.SetUnit("T");
    field.SetIncrements(0.001, 0, c.digits);
    SSerialBlock block(0);
    spec.Serialize(block, false);
    SDevPropertyGrid grid;
    grid.Deserialize(block);
    EXPECT_EQ(grid.CellText(1, 1), c.shown);
  }
}

}  // namespace
