#include "forms/dialogs/edit_parameter_dialog.h"

#include <gtest/gtest.h>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>

#include <cmath>
#include <string>
#include <vector>

#include "controls/spin_edit.h"
#include "core/axis.h"
#include "core/axis_vector.h"
#include "core/parameter.h"
#include "editor_test_support.h"
#include "forms/dialogs/par_text.h"
#include "framework/prop_image.h"
#include "test_support.h"

namespace {

constexpr int32_t kDefinition = 56;

class EditParameterDialogTest : public ::testing::Test {
protected:
  void SetUp() override {
    prop_.SetUnit("s");
    prop_.SetRange(0, 1, true);
    prop_.SetIncrements(1e-9, 1e-9, -9);
  }
  // A dialog on a parameter of points points holding definition.
  std::unique_ptr<TEditParameterDialog> Open(const std::string& definition, int points,
                                             int tag = 8) {
    axes_ = std::make_unique<SAxisVector>();
    SAxis* axis = axes_->CreateAxis(SAxisVector::kLast, nullptr, kAxisX);
    axis->SetPointCount(points);
    SVariable* v = axis->CreateVariable("t", SObject::otParameter);
    v->SetUnit(prop_.GetUnit());
    v->Bind(0, 0);
    v->SetDigits(prop_.GetDigits());
    v->SetDefinition(definition);
    auto d = std::make_unique<TEditParameterDialog>(nullptr, recorder_.Sender());
    d->Tag = tag;
    d->LoadFromVariable(*v, prop_);
    return d;
  }
  template <typename T>
  static T* Child(QDialog& d, const char* name) {
    return d.findChild<T*>(QString::fromLatin1(name));
  }
  static SSpinEdit* Spin(QDialog& d, const char* name) { return Child<SSpinEdit>(d, name); }
  static void Type(SSpinEdit* e, const char* text) {
    e->setText(QString::fromLatin1(text));
    QTest::keyClick(e, Qt::Key_Return);
  }
  static void ExpectValues(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
      EXPECT_NEAR(got[i], want[i], 1e-6 * std::fabs(want[i]) + 1e-18) << "value " << i;
  }

  SPropImage prop_;
  std::unique_ptr<SAxisVector> axes_;
  EditRecorder recorder_;
  EditorPrompts prompts_;
  SPromptScope scope_{prompts_};
};

TEST_F(EditParameterDialogTest, OpeningSplitsTheDefinitionIntoItsFormAndPreview) {
  {
    auto d = Open("1 ns logto 1 ms", 4);
    EXPECT_TRUE(Child<QRadioButton>(*d, "RadioButtonTo")->isChecked());
    EXPECT_TRUE(Child<QToolButton>(*d, "ButtonLogTo")->isChecked());
    ExpectValues(d->Values(), {1e-9, 1e-7, 1e-5, 1e-3});
    // The step editor keeps the linear step.
    EXPECT_NEAR(Spin(*d, "EditStep")->GetValue(), (1e-3 - 1e-9) / 3, 1e-9);
    EXPECT_EQ(d->MemoText(), "1 ns logto 1 ms");
  }
  {
    auto d = Open("0 s step 10 ns", 3);
    EXPECT_TRUE(Child<QRadioButton>(*d, "RadioButtonStep")->isChecked());
    ExpectValues(d->Values(), {0, 1e-8, 2e-8});
    EXPECT_NEAR(Spin(*d, "EditTo")->GetValue(), 2e-8, 1e-15);
    EXPECT_NEAR(d->FTo, 2e-8, 1e-15);
  }
  {
    // "logto" decides even beside "step" (whose end value then does not read).
    auto d = Open("1 ns logto 5 ns step", 2);
    EXPECT_TRUE(Child<QToolButton>(*d, "ButtonLogTo")->isChecked());
    EXPECT_EQ(prompts_.messages.size(), 1u);
    prompts_.messages.clear();
  }
  {
    auto d = Open("1 ns,2 ns", 4);
    EXPECT_TRUE(Child<QRadioButton>(*d, "RadioButtonArray")->isChecked());
    ExpectValues(d->Values(), {1e-9, 2e-9, 0, 0});
    EXPECT_EQ(d->SizeText(), "   1/   4");
  }
  for (const char* text : {"3 ns step 1 ns", "3 ns to 9 ns", "3 ns logto 9 ns"}) {
    auto d = Open(text, 1);
    ExpectValues(d->Values(), {3e-9});
    EXPECT_NEAR(d->FFrom, 3e-9, 1e-15) << text;
  }
  // Loading sends nothing, and neither does an empty definition.
  auto d = Open("", 3);
  ExpectValues(d->Values(), {0, 0, 0});
  EXPECT_TRUE(recorder_.edits.empty());
  EXPECT_TRUE(prompts_.messages.empty());
}

TEST_F(EditParameterDialogTest, EachChangeSendsTheDefinitionAndCancelSendsTheOpeningOne) {
  auto d = Open("0 s step 10 ns", 3, 9);
  Type(Spin(*d, "EditStep"), "20 ns");
  ASSERT_EQ(recorder_.edits.size(), 1u);
  const SSentEdit& e = recorder_.edits[0];
  EXPECT_EQ(e.code, tcpEditTPLEXPfile);
  EXPECT_EQ(e.vectorId, 9);
  EXPECT_EQ(e.kind, static_cast<int32_t>(kAxisX));
  EXPECT_EQ(e.AxisText(18), "t");
  EXPECT_EQ(e.VariableText(kDefinition), "0 s step 20 ns");
  ExpectValues(d->Values(), {0, 2e-8, 4e-8});

  Child<QRadioButton>(*d, "RadioButtonTo")->click();
  ASSERT_EQ(recorder_.edits.size(), 2u);
  EXPECT_EQ(recorder_.edits[1].VariableText(kDefinition), "0 s to 40 ns");

  Child<QPushButton>(*d, "ButtonCancel")->click();
  ASSERT_EQ(recorder_.edits.size(), 3u);
  EXPECT_EQ(recorder_.edits[2].VariableText(kDefinition), "0 s step 10 ns");
  EXPECT_EQ(d->result(), QDialog::Rejected);

  recorder_.edits.clear();
  auto ok = Open("0 s step 10 ns", 3);
  Spin(*ok, "EditFromStep")->UpClick();
  ASSERT_EQ(recorder_.edits.size(), 1u);
  Child<QPushButton>(*ok, "ButtonOk")->click();
  EXPECT_EQ(recorder_.edits.size(), 1u);
  EXPECT_EQ(ok->result(), QDialog::Accepted);
}

TEST_F(EditParameterDialogTest, WalkingStopsAtTheEndsAndSendsNothing) {
  auto d = Open("1 ns,2 ns,3 ns,4 ns,5 ns", 5);
  const int w = d->ArrayViewThird();
  d->ArrayImageMouseDown(1, Qt::NoModifier);
  EXPECT_EQ(d->ArrayIndex(), 0);
  d->ArrayImageMouseDown(2 * w + 5, Qt::NoModifier);
  EXPECT_EQ(d->ArrayIndex(), 1);
  d->ArrayImageMouseDown(w + 5, Qt::NoModifier);  // the middle does nothing
  EXPECT_EQ(d->ArrayIndex(), 1);
  EXPECT_NEAR(Spin(*d, "EditArray")->GetValue(), 2e-9, 1e-15);
  d->ArrayButtonMouseDown(true, Qt::ControlModifier);
  EXPECT_EQ(d->ArrayIndex(), 4);
  EXPECT_EQ(d->SizeText(), "   5/   5");
  d->ArrayButtonMouseDown(false, Qt::NoModifier);
  EXPECT_EQ(d->ArrayIndex(), 0);
  EXPECT_TRUE(recorder_.edits.empty());
}

TEST_F(EditParameterDialogTest, ABurstOfArrayEditsSendsOneBlockWithTheLastText) {
  auto d = Open("1 ns,2 ns,3 ns", 3);
  d->MoveArrayIndex(1);
  for (int i = 0; i < 20; ++i) Spin(*d, "EditArray")->UpClick();
  EXPECT_TRUE(recorder_.edits.empty());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder_.edits.empty(); }, 10000));
  ASSERT_EQ(recorder_.edits.size(), 1u);
  EXPECT_EQ(recorder_.edits[0].VariableText(kDefinition), "1 ns,22 ns,3 ns");
  // A change waiting at OK still goes out.
  Spin(*d, "EditArray")->UpClick();
  Child<QPushButton>(*d, "ButtonOk")->click();
  ASSERT_EQ(recorder_.edits.size(), 2u);
  EXPECT_EQ(recorder_.edits[1].VariableText(kDefinition), "1 ns,23 ns,3 ns");
}

TEST_F(EditParameterDialogTest, BadNumbersInAnyFieldAreNamedAndSendNothing) {
  struct Case {
    const char* mode;
    const char* field;
    const char* name;
  };
  const std::vector<Case> cases = {{"RadioButtonStep", "EditFromStep", "From"},
                                   {"RadioButtonStep", "EditStep", "Step"},
                                   {"RadioButtonTo", "EditFromTo", "From"},
                                   {"RadioButtonTo", "EditTo", "To"},
                                   {"RadioButtonArray", "EditArray", "Array value"}};
  for (const auto& c : cases) {
    for (const char* text : {"abc", "", "5 s"}) {
      auto d = Open("1 ns,2 ns", 2);
      Child<QRadioButton>(*d, c.mode)->click();
      d->FlushPendingArray();
      recorder_.edits.clear();
      prompts_.messages.clear();
      Type(Spin(*d, c.field), text);
      d->FlushPendingArray();
      EXPECT_TRUE(recorder_.edits.empty()) << c.field << " " << text;
      ASSERT_EQ(prompts_.messages.size(), 1u) << c.field << " " << text;
      EXPECT_EQ(prompts_.messages[0].rfind(std::string(c.name) + ": ", 0), 0u)
          << prompts_.messages[0];
    }
  }
}

TEST_F(EditParameterDialogTest, UnreadableTextsAreReportedAndNothingIsSent) {
  auto d = Open("1 ns 2 ns", 3);
  ASSERT_EQ(prompts_.messages.size(), 1u);
  EXPECT_NE(prompts_.messages[0].find("Value 2 (\"2 ns\")"), std::string::npos);
  EXPECT_TRUE(recorder_.edits.empty());

  const auto dir = TestScratchDir();
  const std::string bad = (dir / "bad.txt").string();
  const std::string good = (dir / "good.txt").string();
  WriteFileBytes(bad, "1 ns,\n2 ns,\nthree\n");
  WriteFileBytes(good, "5 ns,\n6 ns,\n7 ns\n");
  prompts_.messages.clear();
  prompts_.file = bad;
  Child<QPushButton>(*d, "ButtonLoadFromFile")->click();
  ASSERT_EQ(prompts_.messages.size(), 1u);
  EXPECT_NE(prompts_.messages[0].find("Value 3 (\"three\")"), std::string::npos)
      << prompts_.messages[0];
  EXPECT_TRUE(recorder_.edits.empty());

  prompts_.file = good;
  Child<QPushButton>(*d, "ButtonLoadFromFile")->click();
  ASSERT_EQ(recorder_.edits.size(), 1u);
  EXPECT_EQ(recorder_.edits[0].VariableText(kDefinition), "5 ns,6 ns,7 ns");

  // One value a line, without commas, loads as well.
  const std::string column = (dir / "column.txt").string();
  WriteFileBytes(column, "8 ns\r\n9 ns\r\n10 ns\r\n");
  prompts_.file = column;
  prompts_.messages.clear();
  Child<QPushButton>(*d, "ButtonLoadFromFile")->click();
  EXPECT_TRUE(prompts_.messages.empty()) << prompts_.messages.front();
  ASSERT_EQ(recorder_.edits.size(), 2u);
  EXPECT_EQ(recorder_.edits[1].VariableText(kDefinition), "8 ns,9 ns,10 ns");
}

TEST_F(EditParameterDialogTest, TheAcquisitionOrderGoesAloneAndOnlyForABoundParameter) {
  auto d = Open("0 s step 1 ns", 2);
  Child<QRadioButton>(*d, "SequenceButtonAfter")->click();
  ASSERT_EQ(recorder_.edits.size(), 1u);
  EXPECT_EQ(recorder_.edits[0].VariableInt(55), 0);
  EXPECT_FALSE(recorder_.edits[0].HasVariableItem(kDefinition));
  EXPECT_FALSE(Child<QRadioButton>(*d, "SequenceButtonBefore")->isChecked());
  axes_->GetAt(0)->GetVariable(0)->Unbind();
  auto unbound = std::make_unique<TEditParameterDialog>(nullptr, recorder_.Sender());
  unbound->LoadFromVariable(*axes_->GetAt(0)->GetVariable(0), prop_);
  EXPECT_FALSE(Child<QRadioButton>(*unbound, "SequenceButtonAfter")->isEnabled());
}

// A value the lab did not touch goes out as stored, off the property's
// resolution too; only the field the lab typed in changes.
TEST_F(EditParameterDialogTest, AnEditKeepsEveryUntouchedValueAsStored) {
  struct Case {
    const char* unit;
    double resolution;
    int digits;
    const char* stored;
    const char* field;
    const char* typed;
    const char* sent;
  };
  const std::vector<Case> cases = {
      {"s", 1e-9, -9, "200.5 ns step 10 ns", "EditStep", "20 ns", "200.5 ns step 20 ns"},
      {"s", 1e-9, -9, "0 s step 2.5 ns", "EditFromStep", "10 ns", "10 ns step 2.5 ns"},
      {"s", 1e-9, -9, "200.5 ns to 515.5 ns", "EditTo", "600 ns", "200.5 ns to 600 ns"},
      {"s", 1e-9, -9, "200 ns to 515.5 ns", "EditFromTo", "100 ns", "100 ns to 515.5 ns"},
      {"G", 0.01, -2, "3400.005 G step 0.5 G", "EditStep", "1 G", "3400.005 G step 1 G"},
      {"G", 0.01, -2, "3400 G step 0.125 G", "EditFromStep", "3300 G", "3.3 kG step 0.125 G"},
      {"G", 0.01, -2, "3400 G to 3500.005 G", "EditFromTo", "3300 G", "3.3 kG to 3500.005 G"},
      {"G", 0.01, -2, "3400.005 G to 3500 G", "EditTo", "3600 G", "3400.005 G to 3.6 kG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " / " + c.field);
    prop_.SetUnit(c.unit);
    prop_.SetRange(0, 20000, true);
    prop_.SetIncrements(c.resolution, c.resolution, c.digits);
    auto d = Open(c.stored, 64);
    recorder_.edits.clear();
    Type(Spin(*d, c.field), c.typed);
    EXPECT_TRUE(prompts_.messages.empty()) << prompts_.messages.front();
    ASSERT_EQ(recorder_.edits.size(), 1u);
    EXPECT_EQ(recorder_.edits[0].VariableText(kDefinition), c.sent);
  }
}

// Enter on a stored value nobody typed over takes it as it is; a typed value
// off the resolution is refused with it, and sends nothing.
TEST_F(EditParameterDialogTest, OnlyWhatTheLabTypedIsHeldToTheResolution) {
  auto d = Open("200.5 ns step 10 ns", 64);
  SSpinEdit* from = Spin(*d, "EditFromStep");
  EXPECT_EQ(from->text().toStdString(), "200.5 ns");
  QTest::keyClick(from, Qt::Key_Return);
  EXPECT_TRUE(prompts_.messages.empty()) << prompts_.messages.front();
  ASSERT_EQ(recorder_.edits.size(), 1u);
  EXPECT_EQ(recorder_.edits[0].VariableText(kDefinition), "200.5 ns step 10 ns");

  recorder_.edits.clear();
  Type(Spin(*d, "EditStep"), "20.5 ns");
  ASSERT_EQ(prompts_.messages.size(), 1u);
  EXPECT_EQ(prompts_.messages[0], "Step: 20.5 ns is not a multiple of 1 ns.");
  EXPECT_TRUE(recorder_.edits.empty());
  EXPECT_EQ(Spin(*d, "EditStep")->text().toStdString(), "10 ns");
  EXPECT_EQ(from->text().toStdString(), "200.5 ns");
}

// The end a step form gives, and the step a range gives, carry the digits of
// their inputs: choosing the other form writes them so.
TEST_F(EditParameterDialogTest, AComputedEndOrStepHasTheDigitsOfItsInputs) {
  auto d = Open("200 ns step 5 ns", 64);
  EXPECT_EQ(Spin(*d, "EditTo")->text().toStdString(), "515 ns");
  EXPECT_EQ(d->FTo, StepEnd(200e-9, 5e-9, 64));
  Child<QRadioButton>(*d, "RadioButtonTo")->click();
  ASSERT_EQ(recorder_.edits.size(), 1u);
  EXPECT_EQ(recorder_.edits[0].VariableText(kDefinition), "200 ns to 515 ns");
  EXPECT_EQ(Spin(*d, "EditStep")->text().toStdString(), "5 ns");
  Child<QRadioButton>(*d, "RadioButtonStep")->click();
  ASSERT_EQ(recorder_.edits.size(), 2u);
  EXPECT_EQ(recorder_.edits[1].VariableText(kDefinition), "200 ns step 5 ns");

  // A range whose step has no end in decimals shows 15 digits of it, no noise.
  auto third = Open("0 s to 1 ns", 4);
  EXPECT_EQ(Spin(*third, "EditStep")->text().toStdString(), "333.333333333333 ps");
}

// A range switched to the step form keeps the lab's end: the step is the
// range's quotient where that ends in a few digits on the resolution; where
// not, the range stays as the lab wrote it, and the lab is told why.
TEST_F(EditParameterDialogTest, ARangeSwitchedToAStepKeepsTheLabsEnd) {
  struct Case {
    const char* unit;
    double resolution;
    int digits;
    const char* range;
    int points;
    const char* sent;  // the step form sent; nullptr: none, the range stays
    const char* said;  // the start of what the lab is told
    const char* end;   // the end field afterwards
  };
  const std::vector<Case> cases = {
      {"s", 1e-9, -9, "200 ns to 300 ns", 101, "200 ns step 1 ns", nullptr, "300 ns"},
      {"s", 1e-9, -9, "200 ns to 300 ns", 5, "200 ns step 25 ns", nullptr, "300 ns"},
      {"s", 1e-12, -12, "0.3 us to 0.9 us", 4, "0.3 us step 200 ns", nullptr, "0.9 us"},
      {"s", 1e-9, -9, "200 ns to 300 ns", 64, nullptr,
       "The step of 200 ns to 300 ns over 64 points, 1.58730158730159 ns, has no end in "
       "decimals: the definition stays 200 ns to 300 ns until a step is typed.",
       "300 ns"},
      // Exact, but off the resolution a typed step is held to.
      {"s", 1e-9, -9, "200 ns to 201 ns", 3, nullptr,
       "The step of 200 ns to 201 ns over 3 points, 500 ps, is not a multiple of 1 ns: the "
       "definition stays 200 ns to 201 ns until a step is typed.",
       "201 ns"},
      {"T", 1e-7, -8, "339 mT to 350.00005 mT", 64, nullptr,
       "The step of 339 mT to 350.00005 mT over 64 points, 174.603968253968 uT, has no end in "
       "decimals",
       "350.00005 mT"},
      {"T", 1e-7, -8, "339 mT to 350 mT", 12, "339 mT step 1 mT", nullptr, "350 mT"},
      {"T", 1e-7, -8, "339 mT to 339.00015 mT", 4, nullptr,
       "The step of 339 mT to 339.00015 mT over 4 points, 50 nT, is not a multiple of 100 nT",
       "339.00015 mT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.range) + " over " + std::to_string(c.points));
    prop_.SetUnit(c.unit);
    prop_.SetRange(0, 5, true);
    prop_.SetIncrements(c.resolution, c.resolution, c.digits);
    auto d = Open(c.range, c.points);
    recorder_.edits.clear();
    prompts_.messages.clear();
    const std::vector<double> before = d->Values();
    Child<QRadioButton>(*d, "RadioButtonStep")->click();
    EXPECT_EQ(Spin(*d, "EditTo")->text().toStdString(), c.end);
    if (c.sent) {
      EXPECT_TRUE(prompts_.messages.empty()) << prompts_.messages.front();
      ASSERT_EQ(recorder_.edits.size(), 1u);
      EXPECT_EQ(recorder_.edits[0].VariableText(kDefinition), c.sent);
      ExpectValues(d->Values(), before);
      continue;
    }
    EXPECT_TRUE(recorder_.edits.empty()) << recorder_.edits[0].VariableText(kDefinition);
    ASSERT_EQ(prompts_.messages.size(), 1u);
    EXPECT_EQ(prompts_.messages[0].rfind(c.said, 0), 0u) << prompts_.messages[0];
    // Nothing to send until the lab types a step; Enter on the empty field
    // is refused, and From alone sends nothing either.
    SSpinEdit* step = Spin(*d, "EditStep");
    EXPECT_EQ(step->text().toStdString(), "");
    QTest::keyClick(step, Qt::Key_Return);
    QTest::keyClick(Spin(*d, "EditFromStep"), Qt::Key_Return);
    EXPECT_TRUE(recorder_.edits.empty()) << recorder_.edits[0].VariableText(kDefinition);
    // A step the lab types is the lab's, and goes out as typed.
    prompts_.messages.clear();
    const std::string from = Spin(*d, "EditFromStep")->text().toStdString();
    const std::string typed = std::string("2 ") + (std::string(c.unit) == "s" ? "ns" : "mT");
    Type(step, typed.c_str());
    EXPECT_TRUE(prompts_.messages.empty()) << prompts_.messages.front();
    ASSERT_EQ(recorder_.edits.size(), 1u);
    EXPECT_EQ(recorder_.edits[0].VariableText(kDefinition), from + " step " + typed);
  }
}

}  // namespace

namespace {

enum class SLeave { kNoKey, kTab, kClickElsewhere };

// Types text into field as the lab does (no Enter) and leaves it as leave says.
void TypeAndLeave(QDialog& d, SSpinEdit* field, const char* text, SLeave leave) {
  field->setFocus();
  field->selectAll();
  QTest::keyClicks(field, QString::fromLatin1(text));
  if (leave == SLeave::kTab) QTest::keyClick(field, Qt::Key_Tab);
  if (leave == SLeave::kClickElsewhere)
    QTest::mouseClick(d.findChild<QPlainTextEdit*>("MemoArray")->viewport(), Qt::LeftButton);
}

}  // namespace

// A value typed and left without Enter is taken by OK (sent as the
// definition), or refused with its text quoted while the dialog stays open.
TEST_F(EditParameterDialogTest, OkTakesAValueTypedWithoutEnter) {
  struct Case {
    const char* name;
    const char* unit;
    double resolution;
    int digits;
    double top;
    const char* opening;
    int points;
    bool toStep;  // "From ... step" chosen first, over a range that has no step
    const char* field;
    const char* typed;
    SLeave leave;
    const char* sent;  // nullptr: refused
    const char* said;  // the start of the refusal
  };
  const std::vector<Case> cases = {
      {"2 G after the box on 3.4 kG to 3.5 kG", "G", 1e-3, -3, 20000, "3.4 kG to 3.5 kG", 64, true,
       "EditStep", "2 G", SLeave::kNoKey, "3.4 kG step 2 G", nullptr},
      {"0.2 mT on 339 mT to 350.00005 mT", "T", 1e-7, -8, 5, "339 mT to 350.00005 mT", 64, true,
       "EditStep", "0.2 mT", SLeave::kNoKey, "339 mT step 200 uT", nullptr},
      {"10 ns and Tab on 200 ns step 2 ns", "s", 1e-9, -9, 1, "200 ns step 2 ns", 64, false,
       "EditStep", "10 ns", SLeave::kTab, "200 ns step 10 ns", nullptr},
      {"3 ns with no key on 200 ns step 2 ns", "s", 1e-9, -9, 1, "200 ns step 2 ns", 64, false,
       "EditStep", "3 ns", SLeave::kNoKey, "200 ns step 3 ns", nullptr},
      {"From 300 ns on 200 ns step 5 ns", "s", 1e-9, -9, 1, "200 ns step 5 ns", 64, false,
       "EditFromStep", "300 ns", SLeave::kClickElsewhere, "300 ns step 5 ns", nullptr},
      {"To 400 ns on 200 ns to 300 ns", "s", 1e-9, -9, 1, "200 ns to 300 ns", 64, false, "EditTo",
       "400 ns", SLeave::kNoKey, "200 ns to 400 ns", nullptr},
      {"a decimal comma in the step", "s", 1e-9, -9, 1, "200 ns step 2 ns", 64, false, "EditStep",
       "2,5 ns", SLeave::kTab, nullptr, "Step: \"2,5 ns\" is not a number in s."},
      {"a step off the resolution", "s", 1e-9, -9, 1, "200 ns step 2 ns", 64, false, "EditStep",
       "2.5 ns", SLeave::kNoKey, nullptr, "Step: 2.5 ns is not a multiple of 1 ns."},
      {"From above the range", "s", 1e-9, -9, 1, "200 ns step 2 ns", 64, false, "EditFromStep",
       "2 s", SLeave::kClickElsewhere, nullptr, "From: 2 s is outside 0 s .. 1 s."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prop_.SetUnit(c.unit);
    prop_.SetRange(0, c.top, true);
    prop_.SetIncrements(c.resolution, c.resolution, c.digits);
    auto d = Open(c.opening, c.points);
    d->show();
    if (c.toStep) {
      QTest::mouseClick(Child<QRadioButton>(*d, "RadioButtonStep"), Qt::LeftButton);
      ASSERT_EQ(prompts_.messages.size(), 1u);
      EXPECT_NE(prompts_.messages[0].find("until a step is typed"), std::string::npos);
    }
    recorder_.edits.clear();
    prompts_.messages.clear();
    const std::string before = Spin(*d, c.field)->text().toStdString();
    TypeAndLeave(*d, Spin(*d, c.field), c.typed, c.leave);
    QTest::mouseClick(Child<QPushButton>(*d, "ButtonOk"), Qt::LeftButton);
    if (c.sent) {
      EXPECT_TRUE(prompts_.messages.empty()) << prompts_.messages.front();
      ASSERT_FALSE(recorder_.edits.empty());
      EXPECT_EQ(recorder_.edits.back().VariableText(kDefinition), c.sent);
      EXPECT_FALSE(d->isVisible());
      EXPECT_EQ(d->result(), QDialog::Accepted);
      continue;
    }
    ASSERT_EQ(prompts_.messages.size(), 1u);
    EXPECT_EQ(prompts_.messages[0].rfind(c.said, 0), 0u) << prompts_.messages[0];
    EXPECT_TRUE(recorder_.edits.empty()) << recorder_.edits[0].VariableText(kDefinition);
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(Spin(*d, c.field)->text().toStdString(), before);
  }
  // The point browser's arrows take a point typed without Enter before they move.
  {
    prop_.SetUnit("s");
    prop_.SetRange(0, 1, true);
    prop_.SetIncrements(1e-9, 1e-9, -9);
    auto d = Open("1 ns,2 ns,3 ns", 3);
    d->show();
    prompts_.messages.clear();
    TypeAndLeave(*d, Spin(*d, "EditArray"), "5 ns", SLeave::kNoKey);
    QTest::mouseClick(Child<QToolButton>(*d, "SpeedButtonIncrease"), Qt::LeftButton);
    EXPECT_TRUE(prompts_.messages.empty()) << prompts_.messages.front();
    ExpectValues(d->Values(), {5e-9, 2e-9, 3e-9});
    EXPECT_EQ(d->ArrayIndex(), 2);
  }
  // Cancel takes nothing typed, whether it reads or not: it closes.
  for (const char* typed : {"2,5 ns", "7 ns"}) {
    SCOPED_TRACE(typed);
    auto d = Open("200 ns step 2 ns", 64);
    d->show();
    recorder_.edits.clear();
    prompts_.messages.clear();
    TypeAndLeave(*d, Spin(*d, "EditStep"), typed, SLeave::kNoKey);
    QTest::mouseClick(Child<QPushButton>(*d, "ButtonCancel"), Qt::LeftButton);
    EXPECT_TRUE(prompts_.messages.empty()) << prompts_.messages.front();
    EXPECT_FALSE(d->isVisible());
    ASSERT_EQ(recorder_.edits.size(), 1u);
    EXPECT_EQ(recorder_.edits[0].VariableText(kDefinition), "200 ns step 2 ns");
  }
}

// The point browser shows each point with the digits the definition gives:
// no binary noise of the sums and quotients behind it.
TEST_F(EditParameterDialogTest, ThePointBrowserShowsPointsWithTheirDefinitionsDigits) {
  struct Case {
    const char* definition;
    int points;
    std::vector<const char*> shown;  // the first points, walked with ">>"'s neighbour
  };
  const std::vector<Case> cases = {
      {"200 ns step 2 ns", 64, {"200 ns", "202 ns", "204 ns", "206 ns"}},
      {"0.1 us step 0.1 us", 8, {"100 ns", "200 ns", "300 ns", "400 ns"}},
      {"200 ns to 300 ns",
       64,
       {"200 ns", "201.587301587302 ns", "203.174603174603 ns", "204.761904761905 ns"}},
      {"200 ns to 300 ns", 101, {"200 ns", "201 ns", "202 ns", "203 ns"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition);
    auto d = Open(c.definition, c.points);
    SSpinEdit* point = Spin(*d, "EditArray");
    for (size_t i = 0; i < c.shown.size(); ++i) {
      EXPECT_EQ(point->text().toStdString(), c.shown[i]) << "point " << i;
      d->MoveArrayIndex(1);
    }
  }
  // The last point of the range is its end, to the digit.
  auto d = Open("200 ns to 300 ns", 64);
  d->MoveArrayIndex(63);
  EXPECT_EQ(Spin(*d, "EditArray")->text().toStdString(), "300 ns");
}
