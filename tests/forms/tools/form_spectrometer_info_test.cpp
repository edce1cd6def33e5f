// The calculator: the isotope grid, the converters and refused input.
#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "controls/spin_edit.h"
#include "forms/main/main_window_fixture.h"
#include "forms/tools/form_spectrometer_info.h"
#include "forms/tools/isotope_table.h"

namespace {

// Each test gets a fresh form built under scripted prompts. Most tests write a field with
// `setText` and then call the handler themselves, so a check covers that handler's calculation;
// the sweep and focus tests send real key and mouse events instead, because there the taking over
// of a typed value is what is being tested.
class CalculatorTest : public ::testing::Test {
protected:
  // The lookup needs both the object name and the widget type to match. `findChild` gives null
  // otherwise, and `Text` dereferences the result, so renaming a field in the form crashes these
  // tests rather than failing an expectation.
  SSpinEdit* Edit(const char* name) { return form_.findChild<SSpinEdit*>(name); }
  QString Text(const char* name) { return Edit(name)->text(); }
  // A cell without an item reads as an empty string, so comparing with "" holds for a missing item
  // as well as for a blank one.
  QString Cell(int row, int column) {
    auto* item = form_.IsotopeGrid()->item(row, column);
    return item ? item->text() : QString();
  }
  // Declaration order matters: the scope takes `prompts_`, and the form comes last. The form is
  // therefore built after the scope and destroyed before it, so a message raised in its
  // constructor or destructor still falls within the scope's lifetime.
  ScriptedPrompts prompts_;
  SPromptScope scope_{prompts_};
  TFormSpecInfo form_;
};

TEST(IsotopeTableTest, RowsAreConsistentWithTheElementTable) {
  // Isotopes of one element are consecutive, at most five, of a known
  // element; the telling rows hold their values.
  std::set<int> seen;
  // 0 is no atomic number, so the first row always counts as a new element and starts its own run.
  int last = 0, run = 0;
  for (const auto& iso : Isotopes()) {
    ASSERT_NE(ElementOf(iso.Number), nullptr);
    if (iso.Number != last) {
      // The number is looked up only where it changes. An element split into two blocks, such as
      // H, He, H, is found in `seen` when it comes back.
      EXPECT_FALSE(seen.contains(iso.Number)) << iso.Number;
      seen.insert(iso.Number);
      last = iso.Number;
      run = 0;
    }
    EXPECT_LE(++run, 5) << iso.Number;
    // The mass number counts protons and neutrons, so it can equal the atomic number, as for 1H,
    // but never be below it.
    EXPECT_GE(iso.Mass, iso.Number);
  }
  EXPECT_LE(Isotopes().size(), kFullIsotopeCount);
  EXPECT_EQ(Elements().size(), 110u);
  EXPECT_STREQ(ElementOf(85)->Name, "astatine");
  EXPECT_FLOAT_EQ(Isotopes()[0].Gn, 5.585691f);
  // 235U: moment -0.38 nuclear magnetons over spin 7/2.
  EXPECT_FLOAT_EQ(Isotopes().back().Gn, -0.108571f);
  for (int number : {85, 86, 87, 88, 91, 93, 110}) EXPECT_FALSE(seen.contains(number)) << number;
}

TEST(IsotopeTableTest, TableIsCompleteInTheListedOrder) {
  // Every listed row is present, in the listed order, so the window shows
  // no note about a partial table and "Show All" lists all of them.
  const std::string expected =
      "1H 2H 3H 3He 6Li 7Li 9Be 10B 11B 13C 14C 14N 15N 17O 19F 21Ne 22Na 23Na 25Mg 27Al 29Si "
      "31P 33S 35Cl 36Cl 37Cl 39Ar 39K 40K 41K 41Ca 43Ca 45Sc 47Ti 49Ti 50V 51V 53Cr 53Mn 55Mn "
      "57Fe 59Co 60Co 61Ni 63Cu 65Cu 67Zn 69Ga 71Ga 73Ge 75As 77Se 79Se 79Br 81Br 83Kr 85Kr "
      "85Rb 87Rb 87Sr 89Y 91Zr 93Nb 95Mo 97Mo 99Tc 99Ru 101Ru 102Rh 103Rh 105Pd 107Ag 109Ag "
      "111Cd 113Cd 113In 115In 115Sn 117Sn 119Sn 121Sb 123Sb 125Sb 123Te 125Te 127I 129I 129Xe "
      "131Xe 133Cs 134Cs 135Cs 137Cs 133Ba 135Ba 137Ba 137La 138La 139La 138Ce 140Ce 141Pr 143Nd "
      "145Nd 147Pm 147Sm 149Sm 151Sm 151Eu 152Eu 153Eu 154Eu 155Eu 155Gd 157Gd 157Tb 159Tb "
      "160Tb 161Dy 163Dy 165Ho 167Er 169Tm 171Tm 171Yb 173Yb 173Lu 174Lu 175Lu 176Lu 177Hf "
      "179Hf 181Ta 183W 185Re 187Re 187Os 189Os 191Ir 193Ir 195Pt 197Au 199Hg 201Hg 203Tl 204Tl "
      "205Tl 207Pb 207Bi 209Bi 209Po 227Ac 229Th 235U";
  // Joining mass and symbol of every row into one string checks order, mass and element together.
  // The pieces of `expected` must keep their trailing space, except the last, because the loop
  // puts exactly one space between names and none at the end.
  std::string names;
  for (const auto& iso : Isotopes()) {
    if (!names.empty()) names += ' ';
    names += std::to_string(iso.Mass) + ElementOf(iso.Number)->Symbol;
  }
  EXPECT_EQ(names, expected);
  EXPECT_EQ(Isotopes().size(), kFullIsotopeCount);

  // This test has no fixture, so it sets up prompts, scope and form itself, in the same order as
  // the fixture does.
  ScriptedPrompts prompts;
  SPromptScope scope{prompts};
  TFormSpecInfo form;
  // The label must not exist at all; one that was created and then hidden would fail here.
  EXPECT_EQ(form.findChild<QLabel*>("LabelPartialTable"), nullptr);
  form.ButtonShowAllNMRClick();
  EXPECT_EQ(form.IsotopeGrid()->rowCount(), static_cast<int>(kFullIsotopeCount));
}

TEST(IsotopeTableTest, PeriodicTableLayoutHoldsEveryElementOnce) {
  std::set<int> numbers;
  // `CellNumber` takes the column first, then the row. A 0 marks a cell without an element and is
  // skipped; `insert(n).second` turns false when a number turns up a second time.
  for (int row = 0; row < TFormSpecInfo::kRows; ++row)
    for (int column = 0; column < TFormSpecInfo::kColumns; ++column)
      if (int n = TFormSpecInfo::CellNumber(column, row)) {
        EXPECT_TRUE(numbers.insert(n).second) << n;
      }
  EXPECT_EQ(numbers.size(), 110u);
  // Fixed points of the layout: helium ends the first row, the gap at column 2 of row 5 is empty,
  // its series starts with 57 in row 7, and column 18, one past helium, gives 0 instead of an
  // element.
  EXPECT_EQ(TFormSpecInfo::CellNumber(17, 0), 2);
  EXPECT_EQ(TFormSpecInfo::CellNumber(2, 5), 0);
  EXPECT_EQ(TFormSpecInfo::CellNumber(2, 7), 57);
  EXPECT_EQ(TFormSpecInfo::CellNumber(18, 0), 0);
}

TEST_F(CalculatorTest, ElementClickShowsItsIsotopesAndLarmorFrequency) {
  Edit("FieldEdit")->setText("0.35 T");
  form_.FieldEditChange();
  // The arguments are pixels within the table, not cell indices. With cells of 25 pixels, (5, 5)
  // falls in column 0, row 0.
  form_.PeriodicTableClick(5, 5);  // hydrogen
  EXPECT_EQ(form_.windowTitle(), "Spectroscopic Data [1: hydrogen]");
  EXPECT_EQ(form_.IsotopeGrid()->rowCount(), 3);
  EXPECT_EQ(Cell(0, 0), "1 H");
  EXPECT_EQ(Cell(0, 1), " 0.5");
  // The frequency is gn times the nuclear magneton times the field over h: 5.585691 x 7.6226 MHz/T
  // x 0.35 T = 14.902 MHz.
  EXPECT_EQ(Cell(0, 3), "14.902 MHz");
  EXPECT_EQ(Cell(0, 5), "      -      ");
  EXPECT_EQ(Cell(1, 5).trimmed(), "0.00286");

  // The field in gauss gives the same row.
  form_.findChild<QRadioButton*>("RadioFieldG")->setChecked(true);
  // The unit change has to convert the value too: 0.35 T becomes 3500 G and the frequency stays.
  // Swapping only the unit text would make it 10000 times smaller.
  form_.RadioFldUnitsNMRClick(false);
  EXPECT_EQ(Edit("FieldEdit")->Unit(), "G");
  EXPECT_EQ(Cell(0, 3), "14.902 MHz");

  // Astatine (row 6, column 16) has no isotope rows: one empty data row.
  form_.PeriodicTableClick(16 * 25 + 3, 5 * 25 + 3);
  EXPECT_EQ(form_.windowTitle(), "Spectroscopic Data [85: astatine]");
  // The grid keeps one blank row for an element without isotopes, so the count is 1 and not 0.
  EXPECT_EQ(form_.IsotopeGrid()->rowCount(), 1);
  EXPECT_EQ(Cell(0, 0), "");

  // An empty cell and a point outside the table show the full list.
  for (auto [x, y] : {std::pair{2 * 25 + 3, 5 * 25 + 3}, std::pair{1000, 10}, std::pair{-3, 4}}) {
    // Selects an element first (column 3, row 5), so that the full list checked below comes from
    // the second click and is not left over from the previous pass.
    form_.PeriodicTableClick(85, 140);
    form_.PeriodicTableClick(x, y);
    // -1 stands for no selected element.
    EXPECT_EQ(form_.ShownElement(), -1);
    EXPECT_EQ(form_.IsotopeGrid()->rowCount(), static_cast<int>(Isotopes().size()));
    EXPECT_EQ(form_.windowTitle(), "Spectroscopic Data");
  }
}

TEST_F(CalculatorTest, LarmorSortOrdersByMagnitudeOfGn) {
  form_.findChild<QRadioButton*>("RadioSortLarmor")->setChecked(true);
  form_.ButtonShowAllNMRClick();
  // Starts below every magnitude so that the first row passes whatever it holds.
  double previous = -1;
  for (int row = 0; row < form_.IsotopeGrid()->rowCount(); ++row) {
    // The sign is dropped because gn can be negative, as for 235U with -0.108571. Text that is no
    // number reads as 0 and would fail after any row with a larger value.
    const double gn = std::fabs(Cell(row, 2).toDouble());
    EXPECT_GE(gn, previous) << row;
    previous = gn;
  }
}

TEST_F(CalculatorTest, FieldToGFactorAndBack) {
  // g = h x frequency / (Bohr magneton x field). At 9.5 GHz the numerator over the magneton is
  // 0.67875 T, and 0.67875 / 0.339 = 2.002. Both operands are the same field in different units,
  // and the uneven spacing between them comes out as a plain ", ".
  Edit("EditEPRfrequency")->setText("9.5 GHz");
  form_.findChild<QPlainTextEdit*>("MemoEPROperand1")->setPlainText("0.339 T,  339 mT");
  form_.ButtonFld2gClick();
  EXPECT_EQ(form_.findChild<QPlainTextEdit*>("MemoEPRResult1")->toPlainText(), "2.002, 2.002");

  // The same button now converts the other way, as the radio button selects: 0.67875 T / 2.0023 =
  // 0.33899 T, shown as 339 mT.
  form_.findChild<QRadioButton*>("RadioButtonEPRgfactor")->setChecked(true);
  form_.findChild<QPlainTextEdit*>("MemoEPROperand1")->setPlainText("2.0023");
  form_.ButtonFld2gClick();
  EXPECT_EQ(form_.findChild<QPlainTextEdit*>("MemoEPRResult1")->toPlainText(), "339 mT");
}

TEST_F(CalculatorTest, ConvertersFollowTheirFormulas) {
  // Voltage and power, peak to peak.
  form_.findChild<QRadioButton*>("VtoP_PPCheck")->setChecked(true);
  form_.findChild<QRadioButton*>("VtoP_RMSCheck")->setChecked(false);
  Edit("VtoP_VoltageEdit")->setText("2 V");
  form_.VoltageChange();
  // 2 V peak to peak is an amplitude of 1 V, or 0.7071 V RMS. Into 50 ohm that gives 0.5 / 50 =
  // 0.01 W, which is 10 dBm.
  EXPECT_NEAR(Edit("VtoP_PowerWEdit")->GetValue(), 0.01, 1e-9);
  EXPECT_NEAR(Edit("VtoP_PowerdBmEdit")->GetValue(), 10, 1e-6);
  Edit("VtoP_PowerdBmEdit")->setText("10 dBm");
  form_.PowerDBmChange();
  EXPECT_NEAR(Edit("VtoP_VoltageEdit")->GetValue(), 2, 1e-6);

  // Duration: 3725 s shown with two-character numbers.
  Edit("EditDim1")->setText("3725");
  Edit("EditRepTime")->setText("1 s");
  form_.DurationChange();
  EXPECT_EQ(form_.findChild<QPlainTextEdit*>("EditExpDuration")->toPlainText(), " 1 h  2 min  5 s");
  EXPECT_NEAR(Edit("EditDuration")->GetValue(), 3725, 1e-9);
  // The hours, minutes and seconds agree with the duration shown beside them.
  struct SDurationCase {
    const char* dim1;
    const char* repTime;
    const char* duration;  // the field
    const char* spelled;   // hours, minutes and seconds beside it
  };
  // The last row tells rounding apart: 30 x 123.45 s = 3703.5 s. The field rounds this to 3.704
  // ks, but the spelled time must come from the unrounded value; 3704 s would end in 44 s instead
  // of 43.5 s.
  const SDurationCase durations[] = {
      {"5", "500 ms", "2.5 s", " 0 h  0 min 2.5 s"},
      {"1", "1.234 ms", "1.234 ms", " 0 h  0 min 0.001234 s"},
      {"30", "123.45 s", "3.704 ks", " 1 h  1 min 43.5 s"},
  };
  for (const SDurationCase& c : durations) {
    SCOPED_TRACE(c.spelled);
    Edit("EditDim1")->setText(c.dim1);
    Edit("EditRepTime")->setText(c.repTime);
    form_.DurationChange();
    EXPECT_EQ(Text("EditDuration").toStdString(), c.duration);
    EXPECT_EQ(form_.findChild<QPlainTextEdit*>("EditExpDuration")->toPlainText().toStdString(),
              c.spelled);
  }

  // Excitation bandwidth of a 10 ns pulse.
  Edit("EditExcitPulse")->setText("10 ns");
  form_.ExcitPulseChange();
  // The bandwidth is 1 / (2 x pulse length): 0.5 / 10 ns = 50 MHz, compared to within 1 Hz.
  EXPECT_NEAR(Edit("EditExcitFreq")->GetValue(), 5e7, 1);

  // Harmonics: N - 1 columns from 2 up.
  Edit("EditHarmFreq")->setText("9 GHz");
  Edit("EditHarmNumber")->setText("6");
  form_.HarmonicsChange();
  auto* grid = form_.findChild<QTableWidget*>("GridHarmFreq");
  // Asserted, not just expected, because the next check dereferences the item in column 1. That
  // column is harmonic 3, where 9 GHz / 3 gives 3 GHz.
  ASSERT_EQ(grid->columnCount(), 5);
  EXPECT_TRUE(grid->item(0, 1)->text().startsWith("3: 3"))
      << grid->item(0, 1)->text().toStdString();
}

TEST_F(CalculatorTest, BadInputNamesTheFieldAndChangesNoResult) {
  // A valid voltage first gives the power a computed value, which the refused inputs must then
  // leave alone.
  Edit("VtoP_VoltageEdit")->setText("2 V");
  form_.VoltageChange();
  const QString power = Text("VtoP_PowerWEdit");
  struct Case {
    const char* editor;
    const char* text;
    void (TFormSpecInfo::*handler)();
    const char* result;
    const char* name;
  };
  // Covers text that is no number, an empty field, a readable time that is refused as a pulse
  // length, and a zero. Each handler is a member pointer, so one loop can run them all.
  const Case cases[] = {
      {"VtoP_VoltageEdit", "abc", &TFormSpecInfo::VoltageChange, "VtoP_PowerWEdit", "Voltage"},
      {"VtoP_VoltageEdit", "", &TFormSpecInfo::VoltageChange, "VtoP_PowerWEdit", "Voltage"},
      {"EditExcitPulse", "5 s", &TFormSpecInfo::ExcitPulseChange, "EditExcitFreq", "Pulse length"},
      {"ResEf_EditQ", "0", &TFormSpecInfo::ResonatorEfficiencyChange, "ResEf_Efficiency", "Q"},
  };
  for (const auto& c : cases) {
    const QString before = Text(c.result);
    prompts_.messages.clear();
    Edit(c.editor)->setText(c.text);
    (form_.*c.handler)();
    // Exactly one message is required, and the assertion also guards the access to `messages[0]`
    // below.
    ASSERT_EQ(prompts_.messages.size(), 1u) << c.editor << " " << c.text;
    // `rfind` with position 0 can match only at the start, so this tests that the message begins
    // with the field's name and a colon.
    EXPECT_EQ(prompts_.messages[0].rfind(std::string(c.name) + ":", 0), 0u) << prompts_.messages[0];
    EXPECT_EQ(Text(c.result), before) << c.editor;
  }
  EXPECT_EQ(Text("VtoP_PowerWEdit"), power);
}

// Sweep = Duration x Rate: a result is shown as computed, never brought into
// the field's range; one outside it is named on the note line, and a typed
// value outside it is refused, not replaced.
TEST_F(CalculatorTest, ASweepResultIsShownAsComputedOrSaidToLieOutside) {
  QLabel* note = form_.findChild<QLabel*>("LabelResultNote");
  ASSERT_NE(note, nullptr);
  // Return makes the editor take the value as it does for a user, without a direct call of the
  // form's handler.
  auto type = [&](const char* name, const char* text) {
    Edit(name)->setText(QString::fromLatin1(text));
    QTest::keyClick(Edit(name), Qt::Key_Return);
  };
  type("EditOverhead", "10");
  type("EditRepTime", "8.9 ms");
  type("EditSweepRate", "200 uT/s");
  // The overhead of 10 is a percentage: 32 x 8.9 ms x 1.1 = 313.28 ms, and times 200 uT/s that is
  // 62.656 uT. With one point it is 9.79 ms and 1.958 uT. Both sweeps lie below the lower limit of
  // 100 uT.
  const struct {
    const char* dim1;
    const char* duration;
    const char* sweep;
  } cases[] = {{"32", "313.3 ms", "62.66 uT"}, {"1", "9.79 ms", "1.958 uT"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dim1);
    type("EditDim1", c.dim1);
    EXPECT_EQ(Text("EditDuration").toStdString(), c.duration);
    EXPECT_EQ(Text("EditSweepWidth").toStdString(), c.sweep);
    EXPECT_NE(note->text().toStdString().find(std::string("Sweep: the result ") + c.sweep +
                                              " lies outside the field's range 100 uT .. 100 T."),
              std::string::npos)
        << note->text().toStdString();
  }
  // A computed result out of range only sets the note and raises no message. The streamed
  // `front()` is evaluated only on failure, when the list is not empty.
  EXPECT_TRUE(prompts_.messages.empty()) << prompts_.messages.front();

  // A typed sweep below the range is refused with it; the result stays.
  type("EditSweepWidth", "5 uT");
  ASSERT_EQ(prompts_.messages.size(), 1u);
  EXPECT_EQ(prompts_.messages[0], "Sweep: 5 uT is outside 100 uT .. 100 T.");
  EXPECT_EQ(Text("EditSweepWidth").toStdString(), "1.958 uT");

  // A result inside the range clears the note.
  type("EditDim1", "1024");
  // 1024 x 8.9 ms x 1.1 = 10.025 s, and times 200 uT/s that is 2.005 mT, inside the range.
  EXPECT_EQ(Text("EditSweepWidth").toStdString(), "2.005 mT");
  EXPECT_TRUE(note->text().isEmpty()) << note->text().toStdString();
}

// A value left with Tab or a click is taken as Enter takes it: the results
// come from what the fields show, and a value refused on leaving is named.
TEST_F(CalculatorTest, AValueLeftWithTabOrAClickIsTheOneComputedFrom) {
  auto* pages = form_.findChild<QTabWidget*>("PageControl");
  ASSERT_NE(pages, nullptr);
  // Brings the page with these fields to the front, since a widget on a hidden page cannot take
  // the focus.
  for (int i = 0; i < pages->count(); ++i)
    if (pages->widget(i)->isAncestorOf(Edit("EditRepTime"))) pages->setCurrentIndex(i);
  form_.show();
  form_.activateWindow();
  // Focus changes reach the fields only in an active window, so without one the cases below would
  // mean nothing.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form_));
  // Selecting everything lets the typed keys replace the old text. The value is left uncommitted;
  // the caller decides whether Return, Tab or a click ends the edit.
  auto type = [&](const char* name, const char* text) {
    SSpinEdit* edit = Edit(name);
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, QString::fromLatin1(text));
  };
  type("EditDim1", "2200");
  QTest::keyClick(Edit("EditDim1"), Qt::Key_Return);
  type("EditRepTime", "8.91234567 ms");
  QTest::keyClick(Edit("EditRepTime"), Qt::Key_Return);
  ASSERT_EQ(Text("EditDuration").toStdString(), "19.61 s");

  struct Case {
    const char* field;
    const char* typed;
    bool click;         // left by a click on Shots, else with Tab
    const char* said;   // nullptr: taken
    const char* shown;  // the field afterwards
    const char* duration;
  };
  // The cases build on each other, so their order matters: 2200 x 123.456789012 ms = 271.6 s, then
  // 1100 points halve it to 135.8 s. The refused 2.5 leaves 1100 in place, and 1100 x 2 s = 2.2
  // ks.
  const Case cases[] = {
      {"EditRepTime", "123.456789012 ms", false, nullptr, "123.456789012 ms", "271.6 s"},
      {"EditDim1", "1100", true, nullptr, "1100", "135.8 s"},
      {"EditDim1", "2.5", false, "Dim1: 2.5 is not a whole number.", "1100", "135.8 s"},
      {"EditRepTime", "2 s", true, nullptr, "2 s", "2.2 ks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.typed);
    prompts_.messages.clear();
    type(c.field, c.typed);
    if (c.click)
      QTest::mouseClick(Edit("EditShots"), Qt::LeftButton);
    else
      QTest::keyClick(Edit(c.field), Qt::Key_Tab);
    // Proves that the field was really left; otherwise the checks below would not concern leaving
    // it.
    ASSERT_FALSE(Edit(c.field)->hasFocus());
    // The whole list is compared, so an accepted value must also raise no message.
    EXPECT_EQ(prompts_.messages,
              c.said ? std::vector<std::string>{c.said} : std::vector<std::string>{});
    EXPECT_EQ(Text(c.field).toStdString(), c.shown);
    EXPECT_EQ(Text("EditDuration").toStdString(), c.duration);
  }
}

// Every caption, button text and group title of every page is whole at the
// window's own size; each page is kept as a picture.
TEST_F(CalculatorTest, EveryCaptionShowsWholeAtTheDefaultSize) {
  // Fills the isotope grid, so that the column widths are measured against real texts.
  form_.PeriodicTableClick(5, 5);  // hydrogen: three rows
  form_.show();
  auto* pages = form_.findChild<QTabWidget*>("PageControl");
  ASSERT_NE(pages, nullptr);
  // `save` does not create missing directories, so the target has to exist before the first
  // picture.
  std::filesystem::create_directories(MORVASK_ARTIFACT_DIR);
  for (int i = 0; i < pages->count(); ++i) {
    pages->setCurrentIndex(i);
    // Lets pending layout and paint events run before anything is measured. Only the current page
    // is visible, which is why each page is brought up in turn.
    QApplication::processEvents();
    const std::string page = pages->tabText(i).toStdString();
    form_.grab().save(QString::fromStdString(MORVASK_ARTIFACT_DIR "/calculator_" + page + ".png"));
    for (auto* label : pages->widget(i)->findChildren<QLabel*>()) {
      // A wrapping label may break its text over several lines, so the width of the text on one
      // line says nothing about it.
      if (!label->isVisible() || label->text().isEmpty() || label->wordWrap()) continue;
      EXPECT_GE(label->contentsRect().width(),
                label->fontMetrics().horizontalAdvance(label->text()))
          << page << ": " << label->text().toStdString();
    }
    for (auto* button : pages->widget(i)->findChildren<QAbstractButton*>()) {
      if (!button->isVisible() || button->text().isEmpty()) continue;
      // The size hint covers the text together with the style's padding and any check or radio
      // indicator, so it is stricter than the text width alone.
      EXPECT_GE(button->width(), button->sizeHint().width())
          << page << ": " << button->text().toStdString();
    }
    for (auto* group : pages->widget(i)->findChildren<QGroupBox*>()) {
      if (!group->isVisible() || group->title().isEmpty()) continue;
      EXPECT_GE(group->width(), group->fontMetrics().horizontalAdvance(group->title()) + 16)
          << page << ": " << group->title().toStdString();
    }
    // Grid columns show their header and every text whole.
    for (auto* grid : pages->widget(i)->findChildren<QTableWidget*>()) {
      if (!grid->isVisible()) continue;
      for (int c = 0; c < grid->columnCount(); ++c) {
        const std::string where =
            page + ": " + grid->objectName().toStdString() + " column " + std::to_string(c);
        if (!grid->horizontalHeader()->isHidden()) {
          EXPECT_GE(grid->columnWidth(c), grid->horizontalHeader()->sectionSizeHint(c)) << where;
        }
        for (int r = 0; r < grid->rowCount(); ++r) {
          const auto* item = grid->item(r, c);
          if (!item) continue;
          // The 6 extra pixels leave room for the margins around a cell's text.
          EXPECT_GE(grid->columnWidth(c), grid->fontMetrics().horizontalAdvance(item->text()) + 6)
              << where << " " << item->text().toStdString();
        }
      }
    }
    // Nothing sticks out of the page.
    for (auto* child : pages->widget(i)->findChildren<QWidget*>()) {
      if (!child->isVisible()) continue;
      // `findChildren` also returns nested widgets, whose positions are relative to their own
      // parent. `mapTo` brings them into page coordinates before the comparison.
      const QRect at(child->mapTo(pages->widget(i), QPoint(0, 0)), child->size());
      EXPECT_TRUE(pages->widget(i)->rect().contains(at))
          << page << ": " << child->objectName().toStdString() << " "
          << child->metaObject()->className();
    }
  }

  // The element symbols of the periodic table fit inside their cells.
  QFont bold = form_.font();
  // Bold glyphs are usually wider, so the symbols are measured in the bold form, with 4 pixels of
  // the cell kept free.
  bold.setBold(true);
  const QFontMetrics symbols(TFormSpecInfo::SymbolFont(bold));
  for (const auto& element : Elements())
    EXPECT_LE(symbols.horizontalAdvance(QString::fromLatin1(element.Symbol)),
              TFormSpecInfo::kCell - 4)
        << element.Symbol;
}

}  // namespace
