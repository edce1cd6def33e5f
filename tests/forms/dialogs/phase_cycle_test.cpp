// The phase-cycling helper: phase tables, detection signs, rotation, channel
// exchange and the text it writes.
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "controls/spin_edit.h"
#include "forms/dialogs/phase_cycle_form.h"
#include "forms/dialogs/phase_cycle_scheme.h"
#include "forms/main/main_window_fixture.h"

namespace pc = phase_cycle;

namespace {

// A newline at the end of the text adds no entry, while a blank line inside it does: "a\n\nb\n"
// gives "a", "", "b". Comparisons made through this helper therefore do not notice whether the
// last line is terminated.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// An upper-case letter is half a turn from its lower-case one: x is 0 and X is 2, y is 1 and Y is
// 3. Any other character also falls into the default and gives 3, so this helper does not reveal a
// wrong letter.
int Quarter(char letter) {
  switch (letter) {
    case 'x': return 0;
    case 'y': return 1;
    case 'X': return 2;
    default: return 3;
  }
}

TEST(PhaseCycleTest, EveryRowOfTheFixedTablesFollowsItsPhaseRule) {
  // +1 0, +i 1, -1 2, -i 3 quarter turns.
  const std::vector<std::pair<int, size_t>> tables = {{1, 4}, {2, 16}, {3, 48}, {4, 56}};
  for (const auto& [pulses, rows] : tables) {
    SCOPED_TRACE(pulses);
    ASSERT_EQ(pc::PhaseRows(pulses).size(), rows);
    for (const auto& row : pc::PhaseRows(pulses)) {
      SCOPED_TRACE(row.letters);
      // Has to stop the test on a mismatch, since the rule below indexes q by the pulse count.
      ASSERT_EQ(row.letters.size(), static_cast<size_t>(pulses));
      std::vector<int> q;
      for (char c : row.letters) q.push_back(Quarter(c));
      // With two pulses the second counts twice: "xy" gives 0 - 2 * 1 = -2, which is phase 2. With
      // four pulses q[2] has no influence on the result.
      const int expected = pulses == 1   ? q[0]
                           : pulses == 2 ? q[0] - 2 * q[1]
                           : pulses == 3 ? q[0] - q[1] - q[2]
                                         : q[0] - q[1] - q[3];
      // The % operator keeps the sign of its left operand, so 4 is added before the second one.
      // For "xY" the sum is -6, -6 % 4 is -2, and the result is 2.
      EXPECT_EQ(pc::SignalPhase(row.letters), ((expected % 4) + 4) % 4);
    }
  }
  // Letters that fit no rule give -1, which lies outside the valid range 0 to 3.
  EXPECT_EQ(pc::SignalPhase("xyyy?"), -1);
}

TEST(PhaseCycleTest, LayoutsGiveTheirCycleLengthsAndEveryStepIsKnown) {
  const size_t lengths[] = {2, 4, 4, 16, 8, 16, 32, 32, 16, 32};
  ASSERT_EQ(pc::LayoutNames().size(), 10u);
  for (int layout = 0; layout < 10; ++layout) {
    SCOPED_TRACE(pc::LayoutNames()[static_cast<size_t>(layout)]);
    const auto table = pc::BuildPhaseTable(layout);
    ASSERT_FALSE(table.empty());
    // Step k of the cycle takes entry k of each pulse, so the lists of one layout must all be
    // equally long.
    for (const auto& pulse : table) EXPECT_EQ(pulse.size(), lengths[layout]);
    pc::SPhaseCycleRequest request;
    request.layout = layout;
    const std::string out = pc::ComposePhaseCycle(request, nullptr);
    // One search over the whole text covers both det lines and all steps of the layout.
    EXPECT_EQ(out.find("'?'"), std::string::npos);
  }
  // The first pulse varies slowest.
  EXPECT_EQ(pc::BuildPhaseTable(2), (std::vector<std::vector<int>>{{0, 0, 1, 1}, {0, 1, 0, 1}}));
  // The first index past the ten names yields an empty table.
  EXPECT_TRUE(pc::BuildPhaseTable(10).empty());
}

TEST(PhaseCycleTest, OutputOfTheStandardCases) {
  struct Case {
    int layout;
    std::string channels;
    int rotate;
    bool exchange;
    std::vector<std::string> lines;
  };
  // Table entries are indexes into the four channel numbers: with "4;5;6;7" the phases 0 to 3 are
  // printed as 4 to 7. The last row shows that the det lines come from the phases and not from the
  // printed numbers, because they still change sign when empty channel text makes each printed
  // number 0.
  const Case cases[] = {
      {0,
       "0, 1, 2, 3",
       0,
       false,
       {"phase1 = [0, 1]", "", "det1 = ['a', '-a']", "det2 = ['b', '-b']"}},
      {1,
       "4;5;6;7",
       0,
       false,
       {"phase1 = [4, 5, 6, 7]", "", "det1 = ['a', '-a', 'b', '-b']",
        "det2 = ['b', '-b', '-a', 'a']"}},
      // One quarter turn: +a -> +b -> -a -> -b -> +a.
      {0,
       "0, 1, 2, 3",
       1,
       false,
       {"phase1 = [0, 1]", "", "det1 = ['b', '-b']", "det2 = ['-a', 'a']"}},
      {0,
       "0, 1, 2, 3",
       4,
       false,
       {"phase1 = [0, 1]", "", "det1 = ['a', '-a']", "det2 = ['b', '-b']"}},
      {0,
       "0, 1, 2, 3",
       -4,
       false,
       {"phase1 = [0, 1]", "", "det1 = ['a', '-a']", "det2 = ['b', '-b']"}},
      // The exchange swaps the lines' contents, not their labels.
      {0,
       "0, 1, 2, 3",
       0,
       true,
       {"phase1 = [0, 1]", "", "det1 = ['b', '-b']", "det2 = ['a', '-a']"}},
      {2,
       "",
       0,
       false,
       {"phase1 = [0, 0, 0, 0]", "phase2 = [0, 0, 0, 0]", "", "det1 = ['a', 'a', '-a', '-a']",
        "det2 = ['b', 'b', '-b', '-b']"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    SCOPED_TRACE(c.rotate);
    pc::SPhaseCycleRequest request;
    request.layout = c.layout;
    request.channels = c.channels;
    request.rotate = c.rotate;
    request.exchange = c.exchange;
    EXPECT_EQ(Lines(pc::ComposePhaseCycle(request, nullptr)), c.lines);
  }
  for (int code : {pc::kPlusA, pc::kPlusB, pc::kMinusA, pc::kMinusB}) {
    // One quarter turn and then three make a full turn, so the code comes back. For the same
    // reason -1 must equal 3.
    EXPECT_EQ(pc::RotateDetection(pc::RotateDetection(code, 1), 3), code);
    EXPECT_EQ(pc::RotateDetection(code, -1), pc::RotateDetection(code, 3));
  }
  // Rotation must not turn an unknown step into a valid detection code.
  EXPECT_EQ(pc::RotateDetection(pc::kUnknown, 1), pc::kUnknown);
}

TEST(PhaseCycleTest, PhaseChannelTextIsReadLeniently) {
  struct Case {
    std::string text;
    std::array<int32_t, 4> numbers;
    std::string shown;
  };
  // Blanks, commas and semicolons all separate. Reading stops at the first character that does not
  // belong to the number, so "-2x" gives -2 and "abc" gives 0. A number too large for 32 bits
  // becomes 0 rather than the nearest limit, and missing entries are 0. When shown, each number
  // has a blank of its own besides the ", " between them, hence the two blanks.
  const Case cases[] = {
      {"4;5", {4, 5, 0, 0}, " 4,  5,  0,  0"},
      {"", {0, 0, 0, 0}, " 0,  0,  0,  0"},
      {"0, 1, 2, 3", {0, 1, 2, 3}, " 0,  1,  2,  3"},
      {" 7 8,-2x;abc", {7, 8, -2, 0}, " 7,  8,  -2,  0"},
      {"99999999999, 1", {0, 1, 0, 0}, " 0,  1,  0,  0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pc::ParsePhaseChannels(c.text), c.numbers);
    EXPECT_EQ(pc::FormatPhaseChannels(c.numbers), c.shown);
  }
}

TEST(PhaseCycleTest, TheFormWritesTheFullScriptAndRewritesTheChannels) {
  TPhaseCycleForm form;
  form.findChild<QComboBox*>("SequenceComboBox")->setCurrentIndex(4);
  form.findChild<QLineEdit*>("EditPhaseChannel")->setText(QStringLiteral("4;5"));
  form.findChild<QCheckBox*>("cbFullScript")->setChecked(true);
  form.findChild<QPushButton*>("BitBtn3")->click();
  // The button also writes the numbers it understood back into the edit, filled up to four.
  EXPECT_EQ(form.findChild<QLineEdit*>("EditPhaseChannel")->text().toStdString(), " 4,  5,  0,  0");
  const auto lines = Lines(form.findChild<QPlainTextEdit*>("OutMemo")->toPlainText().toStdString());
  // Layout 4 has three pulses with two phases each, which makes 8 steps. In this table det1 is 'a'
  // where an even number of pulses use channel 5 and '-a' where the number is odd: step 4 is 4, 5,
  // 5 and gives 'a', step 8 is 5, 5, 5 and gives '-a'.
  const std::vector<std::string> expected = {
      "time t90, tau, T",
      "int ph",
      "signal a,b",
      "",
      "phase1 = [4, 4, 4, 4, 5, 5, 5, 5]",
      "phase2 = [4, 4, 5, 5, 4, 4, 5, 5]",
      "phase3 = [4, 5, 4, 5, 4, 5, 4, 5]",
      "",
      "det1 = ['a', '-a', '-a', 'a', '-a', 'a', 'a', '-a']",
      "det2 = ['b', '-b', '-b', 'b', '-b', 'b', 'b', '-b']",
      "",
      "mwpulse t90, phase1(ph)",
      "wait tau",
      "mwpulse t90, phase2(ph)",
      "wait T",
      "mwpulse t90, phase3(ph)",
      "wait tau",
      "detect det1(ph), det2(ph)",
  };
  EXPECT_EQ(lines, expected);
}

// Rotate holds a whole number of quarter turns in -4 .. 4: anything else is
// refused with the reason, never taken as the nearest one.
TEST(PhaseCycleTest, RotateTakesWholeQuarterTurnsOrSaysWhy) {
  // The prompts and their scope are declared before the form, so they are destroyed after it.
  ScriptedPrompts prompts;
  SPromptScope scope{prompts};
  TPhaseCycleForm form;
  auto* rotate = form.findChild<SSpinEdit*>("SpinEditRotate");
  auto* memo = form.findChild<QPlainTextEdit*>("OutMemo");
  struct Case {
    const char* typed;
    const char* said;  // nullptr: composed
  };
  // The limits themselves are allowed, as -4 shows, and the unit "x" may be left out.
  const Case cases[] = {
      {"1.5 x", "Rotate: 1.5 x is not a whole number."},
      {"5 x", "Rotate: 5 x is outside -4 x .. 4 x."},
      {"1", nullptr},
      {"-4 x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // One form serves all rows, so messages and output of the previous row must go first.
    // Otherwise the text composed for "1" would let "-4 x" pass without composing anything.
    prompts.messages.clear();
    memo->clear();
    rotate->setText(QString::fromLatin1(c.typed));
    form.findChild<QPushButton*>("BitBtn3")->click();
    if (c.said) {
      EXPECT_EQ(prompts.messages, std::vector<std::string>{c.said});
      EXPECT_TRUE(memo->toPlainText().isEmpty());
    } else {
      EXPECT_EQ(prompts.messages, std::vector<std::string>{});
      EXPECT_FALSE(memo->toPlainText().isEmpty());
    }
  }
  // OK reads Rotate as Test does: a refusal keeps the window open.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("OK with ") + c.typed);
    prompts.messages.clear();
    // An accepted row leaves the form hidden with the result Accepted. Both are put back before
    // each row, or a refusal could not be told from what the row before left behind.
    form.setResult(QDialog::Rejected);
    form.show();
    rotate->setText(QString::fromLatin1(c.typed));
    auto* box = form.findChild<QDialogButtonBox*>();
    ASSERT_NE(box, nullptr);
    box->button(QDialogButtonBox::Ok)->click();
    EXPECT_EQ(prompts.messages,
              c.said ? std::vector<std::string>{c.said} : std::vector<std::string>{});
    EXPECT_EQ(form.isVisible(), c.said != nullptr);
    EXPECT_EQ(form.result(), c.said ? QDialog::Rejected : QDialog::Accepted);
  }
}

using PhaseCycleWindowTest = MainWindowTest;

TEST_F(PhaseCycleWindowTest, TheProgramPageOpensTheGeneratorModally) {
  Start("[Network]\nServer=0\n");
  std::string caption;
  // Runs in place of the modal loop, so the click returns instead of waiting for a user. The
  // caption has to be copied here, while the dialog is at hand.
  prompts_.modal = [&caption](QDialog& d) {
    caption = d.windowTitle().toStdString();
    d.reject();
    return false;
  };
  auto* button = window_->findChild<QPushButton*>("ppl_PhaseCycleBtn");
  ASSERT_NE(button, nullptr);
  button->click();
  EXPECT_EQ(caption, "Phase Cycling Scheme Generator");
}

}  // namespace
