/*
 * Exercises the window that turns field definitions into labelled editors and the edited values
 * back into field lists. The frame builds one row per definition, sample rows before experiment
 * rows, and fills each from the field of the same name; ReadBack, or GetInfoFields on the form,
 * later copies the editors into the lists. Building the form also brings the passed lists into
 * definition order, so the tests index fields by definition and not by the order they were added.
 * Refused numbers are reported through the prompt service, which the tests replace with a
 * recorder.
 */
#include "forms/dialogs/custom_info_form.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "controls/spin_edit.h"
#include "core/info_field.h"
#include "editor_test_support.h"
#include "forms/prompt_service.h"

namespace {

// Both bounds default to 0, which does not confine a number:
// TypedNumbersAndIndexesSurviveTheRebuild carries 2.5 through a field defined that way.
SInfoFieldOption Def(const std::string& name, uint16_t type, std::vector<std::string> choices = {},
                     double lower = 0, double upper = 0) {
  SInfoFieldOption d = SInfoFieldOption::FromNameAndType(name, type);
  d.choices = std::move(choices);
  d.lowerValue = lower;
  d.upperValue = upper;
  return d;
}

SInfoFieldOptions Defs(std::vector<SInfoFieldOption> list) {
  SInfoFieldOptions defs;
  defs.options = std::move(list);
  return defs;
}

// Sample rows: text, number, number, choices, memo, text.
class InfoFrameTest : public ::testing::Test {
protected:
  // The order matters: the layout test finds these six by index, with their places written out by
  // hand.
  SInfoFieldOptions sampleDefs_ = Defs({Def("Operator", kInfoText), Def("T", kInfoNumber),
                                        Def("B", kInfoNumber), Def("Tube", kInfoChoice, {"Q", "X"}),
                                        Def("Notes", kInfoMemo), Def("Batch", kInfoText)});
  SInfoFieldOptions expDefs_;
  SInfoFields sample_;
  SInfoFields exp_;
};

// Runs the same six rows through both layouts, 240 being below the narrow limit and 400 above it.
// Positions are recomputed from the frame's own edit height, so the expectations do not depend on
// the platform's font.
TEST_F(InfoFrameTest, NarrowRowsPairAndAMemoMovesLaterRows) {
  for (const int w : {240, 400}) {
    SCOPED_TRACE(w);
    TCustomInfoFrame frame(nullptr, exp_, expDefs_, sample_, sampleDefs_);
    frame.resize(w, 300);
    frame.FrameResize();
    const auto& rows = frame.Rows();
    ASSERT_EQ(rows.size(), 6u);
    const double h = frame.EditHeight();
    const bool narrow = w <= TCustomInfoFrame::kNarrowWidth;
    // When narrow, a control starts at the same x as its label and sits below it, so a line takes
    // 1.8 edit heights and the control is pushed down 18 pixels. When wide, the label is to the
    // left, and 1.3 heights with 10 pixels are enough.
    const double step = (narrow ? 1.8 : 1.3) * h;
    const int controlOffset = narrow ? 18 : 10;
    // Line of each row and the memos above it.
    struct SPlace {
      int line;
      int memos;
      int half;  // -1 wide, 0 left, 1 right
    };
    const SPlace places[] = {{0, 0, -1}, {1, 0, 0}, {1, 0, 1}, {2, 0, 0}, {3, 0, -1}, {4, 1, -1}};
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(i);
      const QRect c = rows[i].Control->geometry();
      EXPECT_EQ(c.top(),
                static_cast<int>(step * places[i].line + controlOffset + h * places[i].memos));
      int left, width;
      if (narrow) {
        // At 240 a half control is (240 - 20) / 2 = 110 wide and starts at 5 or 125; a full one is
        // 230 wide.
        left = places[i].half == 1 ? w / 2 + 5 : 5;
        width = places[i].half < 0 ? w - 10 : (w - 20) / 2;
      } else if (places[i].half < 0) {
        // At 400 the inner width is 390, so the control starts at 0.25 * 390 + 5 = 102.5, cut to
        // 102, and is 3 * 390 / 4 = 292 wide in integer division.
        left = static_cast<int>(0.25 * (w - 10) + 5);
        width = 3 * (w - 10) / 4;
      } else {
        left = static_cast<int>((0.25 + 0.5 * places[i].half) * (w - 10) + 5);
        width = static_cast<int>(0.25 * (w - 20));
      }
      EXPECT_EQ(c.left(), left);
      EXPECT_EQ(c.width(), width);
      EXPECT_EQ(rows[i].Label->x(), places[i].half == 1 ? w / 2 + 5 : 5);
    }
    EXPECT_EQ(rows[4].Control->height(), TCustomInfoFrame::kMemoHeight);
    // Five lines are used but six steps counted, because even an empty frame reports one step. The
    // single h is the memo's extra height.
    EXPECT_EQ(frame.ContentHeight(), static_cast<int>(step * 6 + (narrow ? 18 : 11) + h));
  }
}

// Numbering restarts for the experiment list, with S or E telling the lists apart, and a required
// field gets a star. 0x400 matches no known kind, so its row has a null Control, which users of
// Rows() must check for before they touch it.
TEST_F(InfoFrameTest, LabelsNumberEachListAndMarkRequiredFields) {
  sampleDefs_ = Defs({Def("Operator", kInfoText | kInfoRequired), Def("Tube", kInfoChoice)});
  expDefs_ = Defs({Def("Aim", kInfoMemo), Def("Odd", 0x400)});
  TCustomInfoFrame frame(nullptr, exp_, expDefs_, sample_, sampleDefs_);
  std::vector<std::string> labels;
  for (const auto& row : frame.Rows()) labels.push_back(row.Label->text().toStdString());
  EXPECT_EQ(labels, (std::vector<std::string>{"S1. Operator *", "S2. Tube", "E1. Aim", "E2. Odd"}));
  EXPECT_EQ(frame.Rows()[3].Control, nullptr) << "an unknown kind has its label only";
}

// An underscore becomes a space and the first character is capitalised. For "_x" that first
// character is the space, so x stays small and the caption has two spaces after the dot.
TEST_F(InfoFrameTest, LabelsReadKeysAsWords) {
  sampleDefs_ = Defs({Def("sample_info", kInfoMemo), Def("_x", kInfoText)});
  expDefs_ = Defs({});
  TCustomInfoFrame frame(nullptr, exp_, expDefs_, sample_, sampleDefs_);
  std::vector<std::string> labels;
  for (const auto& row : frame.Rows()) labels.push_back(row.Label->text().toStdString());
  EXPECT_EQ(labels, (std::vector<std::string>{"S1. Sample info", "S2.  x"}));
}

// With no rows the frame still reports one step plus a margin: 1.8 * h + 18 at 200, which is
// narrow, and 1.3 * h + 11 at 300.
TEST_F(InfoFrameTest, NoDefinitionsGiveTheEmptyContentHeights) {
  sampleDefs_ = {};
  for (const int w : {200, 300}) {
    TCustomInfoFrame frame(nullptr, exp_, expDefs_, sample_, sampleDefs_);
    frame.resize(w, 100);
    frame.FrameResize();
    const double h = frame.EditHeight();
    EXPECT_TRUE(frame.Rows().empty());
    EXPECT_EQ(frame.ContentHeight(),
              w <= 250 ? static_cast<int>(1.8 * h + 18) : static_cast<int>(1.3 * h + 11))
        << w;
  }
}

// Text without a kind is interpreted by its definition: "2" selects index 2 for Band, and "77.5"
// becomes a number for T. ReadBack then stores a text, an index or a number in the member that
// belongs to the kind.
TEST_F(InfoFrameTest, ReadBackStoresEachKindIntoItsField) {
  sampleDefs_ =
      Defs({Def("Name", kInfoText), Def("Tube", kInfoChoice, {"Q", "X"}),
            Def("Band", kInfoChoiceIndex, {"S", "X", "Q"}), Def("T", kInfoNumber, {}, 0, 500)});
  expDefs_ = Defs({Def("Notes", kInfoMemo)});
  // Values as they come from a settings section: text only, no kind yet.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"Name", "A"}, {"Tube", "K"}, {"Band", "2"}, {"T", "77.5"}})
    sample_.fields.emplace_back(name, 0).text = text;
  // The CRLF comes back as a plain newline, because QPlainTextEdit hands out its text with "\n"
  // between lines.
  exp_.fields.emplace_back("Notes", kInfoMemo).text = "one\r\ntwo";
  TCustomInfoFrame frame(nullptr, exp_, expDefs_, sample_, sampleDefs_);
  const auto& rows = frame.Rows();
  auto* tube = static_cast<QComboBox*>(rows[1].Control);
  EXPECT_EQ(tube->currentIndex(), -1) << "K is not among the choices";
  EXPECT_EQ(static_cast<QComboBox*>(rows[2].Control)->currentIndex(), 2);
  EXPECT_DOUBLE_EQ(static_cast<SSpinEdit*>(rows[3].Control)->GetValue(), 77.5);

  static_cast<QLineEdit*>(rows[0].Control)->setText(QStringLiteral("B"));
  static_cast<QComboBox*>(rows[2].Control)->setCurrentIndex(0);
  static_cast<SSpinEdit*>(rows[3].Control)->SetValue(4.25);
  static_cast<QPlainTextEdit*>(rows[4].Control)->appendPlainText(QStringLiteral("three"));
  frame.ReadBack(sample_, exp_);
  EXPECT_EQ(sample_.fields[0].text, "B");
  EXPECT_EQ(sample_.fields[1].text, "");
  EXPECT_EQ(sample_.fields[2].integer, 0);
  EXPECT_DOUBLE_EQ(sample_.fields[3].number, 4.25);
  EXPECT_EQ(exp_.fields[0].text, "one\ntwo\nthree");
}

// A number nobody gave is not preset to the range's minimum, and stays
// unsaved unless typed.
TEST_F(InfoFrameTest, AnUnsetNumberStaysEmptyUntilTyped) {
  // The range starts at 2, so a preset to the minimum would show as 2 and fail the check for an
  // empty text.
  sampleDefs_ = Defs({Def("temperature", kInfoNumber, {}, 2, 400)});
  sample_.fields.emplace_back("temperature", 0);
  TCustomInfoFrame frame(nullptr, exp_, expDefs_, sample_, sampleDefs_);
  auto* spin = static_cast<SSpinEdit*>(frame.Rows()[0].Control);
  EXPECT_TRUE(spin->text().isEmpty()) << spin->text().toStdString();
  frame.ReadBack(sample_, exp_);
  EXPECT_EQ(sample_.fields[0].text, "");
  // No Enter follows: ReadBack takes the text as it stands in the editor, so a number still being
  // typed is not lost.
  spin->setText(QStringLiteral("77"));
  frame.ReadBack(sample_, exp_);
  EXPECT_EQ(sample_.fields[0].text, "77");
  EXPECT_DOUBLE_EQ(sample_.fields[0].number, 77);
}

TEST_F(InfoFrameTest, TypedNumbersAndIndexesSurviveTheRebuild) {
  sampleDefs_ = Defs({Def("Band", kInfoChoiceIndex, {"S", "X", "Q"}), Def("T", kInfoNumber)});
  // As a list comes from the server or a previous edit: typed, the text stale.
  sample_.fields.emplace_back("Band", kInfoChoiceIndex).integer = 1;
  sample_.fields.emplace_back("T", kInfoNumber).number = 2.5;
  sample_.fields[1].text = "12";
  // The second round starts from what the first ReadBack wrote, so a value altered on its way out
  // would fail there.
  for (int round = 0; round < 2; ++round) {
    TCustomInfoFrame frame(nullptr, exp_, expDefs_, sample_, sampleDefs_);
    EXPECT_EQ(static_cast<QComboBox*>(frame.Rows()[0].Control)->currentIndex(), 1);
    EXPECT_EQ(sample_.fields[1].number, 2.5);
    frame.ReadBack(sample_, exp_);
  }
  EXPECT_EQ(sample_.fields[0].integer, 1);
}

// Building the form drops "Gone", which has no definition, and adds fields for the definitions
// without one, so two fields become six with Operator first.
TEST_F(InfoFrameTest, FormFitsItsHeightAndRebuildsTheListsEvenWhenCancelled) {
  sample_.fields.emplace_back("Gone", kInfoText).text = "x";
  sample_.fields.emplace_back("Operator", kInfoText).text = "Ann";
  TCustomInfoForm form(nullptr, exp_, expDefs_, sample_, sampleDefs_);
  EXPECT_EQ(form.windowTitle().toStdString(), "Sample & Experiment Information");
  ASSERT_EQ(sample_.fields.size(), 6u);
  EXPECT_EQ(sample_.fields[0].name, "Operator");
  EXPECT_EQ(sample_.fields[0].text, "Ann");
  form.show();
  EXPECT_EQ(form.width(), 364);
  EXPECT_EQ(form.height(), form.Frame()->ContentHeight() + TCustomInfoForm::kLowerPanelHeight + 10);
  // The 500 is overridden: at width 200 the frame lays itself out anew, and the window's height
  // has to follow the new content height.
  form.resize(200, 500);
  EXPECT_EQ(form.height(), form.Frame()->ContentHeight() + TCustomInfoForm::kLowerPanelHeight + 10);

  static_cast<QLineEdit*>(form.Frame()->Rows()[0].Control)->setText(QStringLiteral("Bo"));
  form.reject();
  EXPECT_EQ(sample_.fields[0].text, "Ann") << "only GetInfoFields writes back";
  // GetInfoFields reads the editors whatever the dialog's result is, so a caller that wants Cancel
  // to discard edits has to check the result first.
  form.GetInfoFields(sample_, exp_);
  EXPECT_EQ(sample_.fields[0].text, "Bo");
}

// The example's definitions: every caption whole beside its control at the
// window's own width, and the numbers with their units.
TEST_F(InfoFrameTest, TheExampleShowsWholeCaptionsAndUnits) {
  SInfoFieldOptions sample, experiment;
  // In the 128 entries the parts that follow are lower bound, upper bound and unit, as the refusal
  // messages in the next test show.
  for (const char* text : {"17,40", "128,0,1000,mM", "32,toluene,water,none", "256,"})
    sample.options.emplace_back().FromIniText(text);
  for (const char* text : {"17,30", "128,2,400,K", "32,MD5,MS3,ER4118"})
    experiment.options.emplace_back().FromIniText(text);
  const char* names[] = {"sample", "concentration", "solvent", "sample_info"};
  // The ini text carries no name, so names are assigned by index. This has to come before the form
  // is built, since the captions and the match with sample_ depend on them.
  for (size_t i = 0; i < 4; ++i) sample.options[i].name = names[i];
  const char* expNames[] = {"operator", "temperature", "resonator"};
  for (size_t i = 0; i < 3; ++i) experiment.options[i].name = expNames[i];
  sample_.fields.emplace_back("concentration", kInfoNumber).number = 2.5;
  sample_.fields.back().text = "2.5";

  TCustomInfoForm form(nullptr, exp_, experiment, sample_, sample);
  FitDialogToContent(form);
  form.show();
  QApplication::processEvents();
  std::filesystem::create_directories(MORVASK_ARTIFACT_DIR);
  form.grab().save(QStringLiteral(MORVASK_ARTIFACT_DIR "/info_window_example.png"));
  for (const auto& row : form.Frame()->Rows()) {
    SCOPED_TRACE(row.Label->text().toStdString());
    EXPECT_GE(row.Label->width(), row.Label->sizeHint().width());
    if (row.Control) {
      EXPECT_LE(row.Label->geometry().right(), row.Control->geometry().left());
    }
  }
  const auto& rows = form.Frame()->Rows();
  auto* concentration = static_cast<SSpinEdit*>(rows[1].Control);
  EXPECT_EQ(concentration->text().toStdString(), "2.5 mM");
  concentration->setText(QStringLiteral("7"));  // a bare number is in the field's unit
  // Four sample rows come first, so row 5 is the second experiment field.
  auto* temperature = static_cast<SSpinEdit*>(rows[5].Control);
  temperature->setText(QStringLiteral("77 K"));
  form.GetInfoFields(sample_, exp_);
  EXPECT_DOUBLE_EQ(sample_.fields[1].number, 7);
  EXPECT_DOUBLE_EQ(exp_.fields[1].number, 77);
}

// The example's number fields, focused as the lab leaves them after Enter: a
// refused value brings back the one held, shown from its first digit, whole.
TEST_F(InfoFrameTest, ARefusalShowsTheValueHeldWhole) {
  EditorPrompts prompts;
  SPromptScope scope(prompts);
  SInfoFieldOptions sample, experiment;
  for (const char* text : {"17,40", "128,0,1000,mM"})
    sample.options.emplace_back().FromIniText(text);
  for (const char* text : {"17,30", "128,2,400,K"})
    experiment.options.emplace_back().FromIniText(text);
  sample.options[0].name = "sample";
  sample.options[1].name = "concentration";
  experiment.options[0].name = "operator";
  experiment.options[1].name = "temperature";
  TCustomInfoForm form(nullptr, exp_, experiment, sample_, sample);
  FitDialogToContent(form);
  form.show();
  form.activateWindow();
  // Qt reports focus only for a widget in the active window, so hasFocus below depends on this
  // wait.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  const auto& rows = form.Frame()->Rows();
  struct Case {
    size_t row;
    const char* held;
    const char* refused;
    const char* said;
    const char* shown;
  };
  // Each refused value is 0.0001 past the upper bound, so rounding it to fewer digits before the
  // check would let it through.
  const Case cases[] = {
      {1, "12.3456789", "1000.0001", "S2. Concentration: 1000.0001 mM is outside 0 mM .. 1000 mM.",
       "12.3456789 mM"},
      {3, "123.456789", "400.0001", "E2. Temperature: 400.0001 K is outside 2 K .. 400 K.",
       "123.456789 K"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    auto* edit = static_cast<SSpinEdit*>(rows[c.row].Control);
    edit->setFocus();
    ASSERT_TRUE(edit->hasFocus());
    // The held value goes in first and must be taken silently, as one message is expected after
    // both. Selecting all makes the typing replace the shown text together with its unit.
    for (const char* typed : {c.held, c.refused}) {
      edit->selectAll();
      QTest::keyClicks(edit, QString::fromLatin1(typed));
      QTest::keyClick(edit, Qt::Key_Return);
    }
    EXPECT_EQ(prompts.messages, std::vector<std::string>{c.said});
    prompts.messages.clear();
    EXPECT_EQ(edit->text().toStdString(), c.shown);
    // Seen from its first digit to its unit: nothing scrolled out of sight.
    constexpr int kMargin = 2;  // QLineEdit's, either side of its text
    EXPECT_EQ(edit->cursorPosition(), 0);
    EXPECT_LE(edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().left(), 2 * kMargin);
    EXPECT_LE(edit->fontMetrics().horizontalAdvance(edit->text()),
              edit->contentsRect().width() - 2 * kMargin);
  }
}

// A number field shows its value in one prefix (a unit with a prefix takes no
// second one), its unit while empty, refuses a number outside its range by
// name and never clamps it, and gives back what nobody touched as it came.
TEST_F(InfoFrameTest, NumbersShowOnePrefixTheirUnitAndWhatTheUserGave) {
  EditorPrompts prompts;
  SPromptScope scope(prompts);
  sampleDefs_ = {};
  for (const char* text : {"128,0,1000,mM", "128,0,10,mM", "128,2,400,K", "128,0,5,T"})
    sampleDefs_.options.emplace_back().FromIniText(text);
  const char* names[] = {"concentration", "dose", "temperature", "field"};
  for (size_t i = 0; i < 4; ++i) sampleDefs_.options[i].name = names[i];
  sample_.fields.emplace_back("concentration", kInfoNumber).number = 0.7;
  sample_.fields.emplace_back("temperature", kInfoNumber).number = 77.123456789;
  sample_.fields.emplace_back("field", kInfoNumber).number = 0.34;
  TCustomInfoForm form(nullptr, exp_, expDefs_, sample_, sampleDefs_);
  const auto& rows = form.Frame()->Rows();
  auto spin = [&](size_t i) { return static_cast<SSpinEdit*>(rows[i].Control); };
  EXPECT_EQ(spin(0)->text().toStdString(), "0.7 mM");
  EXPECT_EQ(spin(1)->text().toStdString(), "");
  EXPECT_EQ(spin(1)->placeholderText().toStdString(), "mM");
  EXPECT_EQ(spin(2)->text().toStdString(), "77.123456789 K") << "every digit it was given";
  // T has no prefix of its own, so 0.34 T may be shown as 340 mT; mM already has one, so 0.7 mM
  // stays as it is.
  EXPECT_EQ(spin(3)->text().toStdString(), "340 mT");

  struct Case {
    size_t row;
    const char* typed;
    const char* said;   // nullptr: taken
    const char* shown;  // after Enter
  };
  // The cases build on each other: a refusal has to show what the field held before it, so row 0
  // is refused twice while it holds 0.7 and takes 0.6 after that. In row 3 a bare 345 is read in
  // the shown mT, which makes 0.345 T.
  const Case cases[] = {
      {0, "2000", "S1. Concentration: 2000 mM is outside 0 mM .. 1000 mM.", "0.7 mM"},
      {0, "1.5 M", "S1. Concentration: \"1.5 M\" is not a number in mM.", "0.7 mM"},
      {0, "0.6", nullptr, "0.6 mM"},
      {2, "4.2345", nullptr, "4.2345 K"},  // not rounded to the digits shown
      {2, "77.123456789", nullptr, "77.123456789 K"},
      {3, "6 T", "S4. Field: 6 T is outside 0 T .. 5 T.", "340 mT"},
      {3, "345", nullptr, "345 mT"},  // bare: in the unit shown
      {1, "", nullptr, ""},           // still no value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    prompts.messages.clear();
    spin(c.row)->setText(QString::fromLatin1(c.typed));
    QTest::keyClick(spin(c.row), Qt::Key_Return);
    EXPECT_EQ(prompts.messages,
              c.said ? std::vector<std::string>{c.said} : std::vector<std::string>{});
    EXPECT_EQ(spin(c.row)->text().toStdString(), c.shown);
  }
  // OK refuses a number out of range typed without Enter.
  prompts.messages.clear();
  spin(1)->setText(QStringLiteral("20"));
  // accept() checks the text that was never committed, stays open and puts back the empty state,
  // so the second accept() finds nothing to refuse.
  form.accept();
  EXPECT_NE(form.result(), QDialog::Accepted);
  EXPECT_EQ(prompts.messages,
            std::vector<std::string>{"S2. Dose: 20 mM is outside 0 mM .. 10 mM."});
  EXPECT_EQ(spin(1)->text().toStdString(), "") << "no value, not a 0 nobody gave";
  form.accept();
  EXPECT_EQ(form.result(), QDialog::Accepted);
  form.GetInfoFields(sample_, exp_);
  EXPECT_DOUBLE_EQ(sample_.fields[0].number, 0.6);
  EXPECT_EQ(sample_.fields[0].text, "0.6");
  EXPECT_EQ(sample_.fields[1].text, "");
  // Compared exactly: the field took 4.2345 in between, and typing the old digits again has to
  // give the same double.
  EXPECT_EQ(sample_.fields[2].number, 77.123456789) << "not rounded to the digits shown";
  EXPECT_DOUBLE_EQ(sample_.fields[3].number, 0.345);
}

// Without any definition (the example's settings) the window shrinks to the
// empty content and must still show OK and Cancel inside it.
TEST_F(InfoFrameTest, TheButtonsShowAtEveryFittedHeight) {
  std::filesystem::create_directories(MORVASK_ARTIFACT_DIR);
  struct InfoFormCase {
    const char* name;
    SInfoFieldOptions defs;
  };
  const std::vector<InfoFormCase> cases = {{"info_window_empty", SInfoFieldOptions{}},
                                           {"info_window_fields", sampleDefs_}};
  for (const auto& c : cases) {
    TCustomInfoForm form(nullptr, exp_, expDefs_, sample_, c.defs);
    // As the modal run does before showing it.
    FitDialogToContent(form);
    form.show();
    QApplication::processEvents();
    form.grab().save(
        QString::fromStdString(MORVASK_ARTIFACT_DIR "/" + std::string(c.name) + ".png"));
    for (const char* button : {"ButtonOk", "ButtonCancel"}) {
      auto* b = form.findChild<QPushButton*>(button);
      ASSERT_NE(b, nullptr);
      // A child's own geometry is relative to its parent, so the corner is mapped into window
      // coordinates first. The whole rectangle has to lie inside the window, not just that corner.
      const QRect at(b->mapTo(&form, QPoint(0, 0)), b->size());
      EXPECT_TRUE(b->isVisible()) << c.name << " " << button;
      EXPECT_TRUE(form.rect().contains(at)) << c.name << " " << button << " at " << at.y()
                                            << " in a window " << form.height() << " high";
    }
  }
}

}  // namespace
