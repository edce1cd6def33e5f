// The pulse configuration editor and its channel grid in the main window:
// what each user action sends, what the window shows only after the
// server's echo, the access rules and the refusals of bad input.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block_items.h"
#include "controls/spin_edit.h"
#include "experiment/pulse_config.h"
#include "forms/dialogs/simple_ftp_browser.h"
#include "forms/main/main_window_fixture.h"
#include "forms/tools/form_pulse_config.h"
#include "forms/tools/pulse_channel_grid.h"
#include "forms/widget_lookup.h"

namespace {

using Edit = TFormPulseConfig::SListEdit;

// Reports a missing child by name but still returns null. ASSERT_NE cannot be used here, because
// it needs a function that returns void.
template <class T>
T* CheckedChild(QWidget& w, const char* name) {
  T* child = w.findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(child, nullptr) << name;
  return child;
}

std::string TextIn(const SItemList& items, int32_t id) {
  const SSerialBlock* item = Find(items, id);
  return item ? item->GetText() : "<none>";
}

// The odd start value remains when the item is missing or cannot be read as an integer, so a wrong
// block does not pass as 0.
int32_t IntIn(const SItemList& items, int32_t id) {
  int32_t v = -12345;
  if (const SSerialBlock* item = Find(items, id)) item->GetInt(v);
  return v;
}

// Keeps two copies of one configuration: the window's mirror in the session, and server_, which
// stands for the server. An edit leaves the window as a block in sent_, Echo applies it to
// server_, and the resulting changes return to the mirror. Between the two steps the tests can
// check that the window still shows the old value.
class PulseConfigEditorTest : public RecordingMainWindowTest {
protected:
  void SetUp() override {
    RecordingMainWindowTest::SetUp();
    StartRecording();
    const std::string dir = ExampleFile("dummy.cfp").parent_path().string();
    window_->Session().PulseConfig().Load(dir, "dummy.cfp");
    // Loading may leave items marked as changed. Both copies drop those marks, so the first echo
    // carries the edit under test and not the whole file.
    window_->Session().PulseConfig().ClearChanges();
    server_.Load(dir, "dummy.cfp");
    server_.ClearChanges();
    window_->PulseConfigExecute();
    form_ = window_->PulseConfigWindow();
    ASSERT_NE(form_, nullptr);
    // Level 3 opens the expert controls as well; tests about access lower it themselves.
    form_->SetAccessLevel(3);
    // Drops what opening the window and setting the level have sent, so that OneEdit counts the
    // test's own edits.
    sent_.blocks.clear();
  }

  // The pointers refer to blocks owned by sent_ and end with its next clearing, which Echo also
  // does.
  std::vector<const STCPIPSerialBlock*> Sent(int code = tcpSetParsCFP) const {
    std::vector<const STCPIPSerialBlock*> out;
    for (const auto& b : sent_.blocks)
      if (b->Code == code) out.push_back(b.get());
    return out;
  }
  // The one edit block sent since the last clear.
  const STCPIPSerialBlock& OneEdit() {
    const auto edits = Sent();
    EXPECT_EQ(edits.size(), 1u);
    // Gives callers something valid to refer to when nothing was sent: the count is reported as a
    // failure and the test runs on over an empty block.
    static const STCPIPSerialBlock empty(tcpSetParsCFP);
    return edits.empty() ? empty : *edits.back();
  }
  // Plays the server: applies every edit sent so far and feeds back what
  // changed, as the server's echo.
  void Echo() {
    // Edits are applied before the record is cleared, since Sent points into it. A change made
    // directly on server_ beforehand goes out with the same echo.
    for (const auto* block : Sent()) server_.Deserialize(*block);
    sent_.blocks.clear();
    auto echo = std::make_unique<STCPIPSerialBlock>(tcpSetParsCFP);
    // The flag limits the block to changed items. The marks are cleared afterwards, so the next
    // echo does not repeat them, and the data block is built once the items are in.
    server_.Serialize(*echo, true);
    server_.ClearChanges();
    echo->BuildDataBlock();
    Feed(std::move(echo));
  }
  QTreeWidget* Tree() { return CheckedChild<QTreeWidget>(*form_, "TreeViewCFP"); }
  // The visible text goes on with channel and state counts, so nodes are found by how they begin.
  // A missing node ends this helper, not the calling test.
  void SelectNode(const std::string& prefix) {
    QTreeWidgetItem* node = NodeStartingWith(Tree(), prefix);
    ASSERT_NE(node, nullptr) << prefix;
    Tree()->setCurrentItem(node);
  }
  TPulseChannelGrid* Grid() { return form_->Grid(); }
  std::string Cell(int row, int column) {
    QTableWidgetItem* item = Grid()->item(row, column);
    return item ? item->text().toStdString() : "<none>";
  }

  SPulseConfig server_;
  TFormPulseConfig* form_ = nullptr;
};

TEST_F(PulseConfigEditorTest, TreeShowsCommandsAndPatternsOfTheMirror) {
  QTreeWidgetItem* root = Tree()->topLevelItem(0);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->text(0).toStdString(), "dummy");
  EXPECT_EQ(form_->windowTitle().toStdString(), "Pulse configuration [dummy]");
  // The fixture file has three commands. Their patterns hang below them, with the counts as part
  // of the text.
  ASSERT_EQ(root->childCount(), 3);
  EXPECT_EQ(root->child(0)->child(0)->text(0).toStdString(), "mw  1 channel(s), 2 state(s)");
  EXPECT_EQ(root->child(0)->child(1)->text(0).toStdString(), "phase  2 channel(s), 4 state(s)");
  EXPECT_EQ(root->child(1)->child(0)->text(0).toStdString(),
            "gate (mov)  1 channel(s), 2 state(s)");
  EXPECT_EQ(Tree()->currentItem(), root);

  SelectNode("pulse");
  // Each pattern adds one loop whose range comes from its states: "mw" with 2 states gives 0..1
  // and "phase" with 4 gives 0..3, nested in that order.
  EXPECT_EQ(CheckedChild<QPlainTextEdit>(*form_, "MemoCommandSyntax")->toPlainText().toStdString(),
            "pulse 40ns \n<, 0..1\n<, 0..3\n>\n>");
  // Selecting a command also picks its first pattern, so the name field is filled without a click
  // in the list.
  EXPECT_EQ(CheckedChild<QLineEdit>(*form_, "Comm_EditPatternName")->text().toStdString(), "mw");
  SelectNode("detect");
  EXPECT_EQ(CheckedChild<QPlainTextEdit>(*form_, "MemoCommandSyntax")->toPlainText().toStdString(),
            "detect '+a'");
  // A movable pattern opens its offset and tail editors.
  EXPECT_TRUE(CheckedChild<QLineEdit>(*form_, "Patt_EditOValue")->isEnabled());
  SelectNode("scope");
  EXPECT_FALSE(CheckedChild<QLineEdit>(*form_, "Patt_EditOValue")->isEnabled());
}

// Runs the refusals first, then one edit of each kind. The top-level id tells the edit: 81 adds,
// 82 deletes, and a rename uses 79 for the old name with the change packed in 80.
TEST_F(PulseConfigEditorTest, CommandButtonsRefuseOrSendTheirItems) {
  auto* list = CheckedChild<QListWidget>(*form_, "Root_ListBoxCommands");
  auto* name = CheckedChild<QComboBox>(*form_, "Root_ComboCommandName");
  struct Case {
    Edit edit;
    const char* typed;
    int selectedRow;  // -1: none
    const char* logged;
  };
  // A bad name is tested with a selected row and a missing row with a good name, so each refusal
  // has one possible reason. Adding needs no selection, hence the -1 there.
  const Case refusals[] = {
      {Edit::kAdd, "a b", -1, "The command has the wrong name."},
      {Edit::kRename, "a b", 0, "The command has the wrong name."},
      {Edit::kDelete, "x", -1, "No commands are selected."},
      {Edit::kRename, "x", -1, "No commands are selected."},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.logged);
    // Without clearing, a message from the case before would satisfy the check, since two messages
    // appear twice in the table.
    LogList()->clear();
    list->setCurrentRow(c.selectedRow);
    name->setEditText(QString::fromLatin1(c.typed));
    form_->Root_ButtonCommandsClick(c.edit);
    // The log line arrives through the message pump, so the test has to pump until it appears.
    EXPECT_TRUE(PumpUntil([&] { return Logged(c.logged); }));
    EXPECT_TRUE(Logged("TFormPulseConfig"));
    EXPECT_TRUE(Sent().empty());
  }

  name->setEditText(QStringLiteral("blank"));
  form_->Root_ButtonCommandsClick(Edit::kAdd);
  EXPECT_EQ(TextIn(OneEdit().Items, 81), "blank");
  sent_.blocks.clear();

  // The rows follow the commands of the file: 0 is "pulse" and 2 is "scope", whose name the delete
  // item must carry.
  list->setCurrentRow(2);
  form_->Root_ButtonCommandsClick(Edit::kDelete);
  EXPECT_EQ(TextIn(OneEdit().Items, 82), "scope");
  sent_.blocks.clear();

  list->setCurrentRow(0);
  name->setEditText(QStringLiteral("burst"));
  form_->Root_ButtonCommandsClick(Edit::kRename);
  // This reference points into the recorded block and ends with Echo below, which clears the
  // record.
  const auto& rename = OneEdit();
  EXPECT_EQ(TextIn(rename.Items, 79), "pulse");
  ASSERT_NE(Find(rename.Items, 80), nullptr);
  EXPECT_EQ(TextIn(Unpacked(*Find(rename.Items, 80)), 0), "burst");
  // Nothing changes before the echo; then list and tree follow it.
  EXPECT_EQ(list->item(0)->text().toStdString(), "pulse");
  Echo();
  EXPECT_EQ(list->item(0)->text().toStdString(), "burst");
  EXPECT_EQ(Tree()->topLevelItem(0)->child(0)->text(0).toStdString(), "burst");
}

// Pattern edits sit one level deeper than command edits. Item 79 names the command, and the packed
// item 80 holds either 5 (add), 6 (delete), or 3 with the pattern's name and 4 with its changes.
TEST_F(PulseConfigEditorTest, PatternButtonsRefuseOrSendNestedItems) {
  SelectNode("pulse");
  auto* list = CheckedChild<QListWidget>(*form_, "Comm_ListBoxPattern");
  auto* name = CheckedChild<QLineEdit>(*form_, "Comm_EditPatternName");
  struct Case {
    Edit edit;
    const char* typed;
    int selectedRow;
    const char* logged;
  };
  const Case refusals[] = {
      {Edit::kAdd, "a b", 0, "Pattern has the wrong name."},
      {Edit::kRename, "a b", 0, "Pattern has the wrong name."},
      {Edit::kDelete, "x", -1, "No patterns are selected."},
      {Edit::kRename, "x", -1, "No patterns are selected."},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.logged);
    LogList()->clear();
    list->setCurrentRow(c.selectedRow);
    name->setText(QString::fromLatin1(c.typed));
    form_->Comm_ChangePatterns(c.edit);
    EXPECT_TRUE(PumpUntil([&] { return Logged(c.logged); }));
    EXPECT_TRUE(Sent().empty());
  }

  list->setCurrentRow(1);
  name->setText(QStringLiteral("ph"));
  form_->Comm_ChangePatterns(Edit::kRename);
  const auto& rename = OneEdit();
  EXPECT_EQ(TextIn(rename.Items, 79), "pulse");
  const SItemList command = Unpacked(*Find(rename.Items, 80));
  // The old names address the pattern from outside in: "pulse" in 79, "phase" in 3, and the new
  // name as item 0 inside 4.
  EXPECT_EQ(TextIn(command, 3), "phase");
  EXPECT_EQ(TextIn(Unpacked(*Find(command, 4)), 0), "ph");

  // The blank after "ph" matters. Without it the prefix would also match "phase", the name still
  // shown before the echo.
  EXPECT_EQ(NodeStartingWith(Tree(), "ph "), nullptr);
  Echo();
  EXPECT_NE(NodeStartingWith(Tree(), "ph "), nullptr);
  EXPECT_EQ(list->item(1)->text().toStdString(), "ph");

  name->setText(QStringLiteral("extra"));
  form_->Comm_ChangePatterns(Edit::kAdd);
  EXPECT_EQ(TextIn(Unpacked(*Find(OneEdit().Items, 80)), 5), "extra");
  Echo();
  // A pattern without channels shows one state.
  list->setCurrentRow(2);
  form_->Comm_ListBoxPatternClick();
  EXPECT_EQ(CheckedChild<QLineEdit>(*form_, "Patt_EditStateNumber")->text().toStdString(), "1");
  EXPECT_EQ(CheckedChild<QLineEdit>(*form_, "Patt_EditChannelNumber")->text().toStdString(), "0");

  form_->Comm_ChangePatterns(Edit::kDelete);
  EXPECT_EQ(TextIn(Unpacked(*Find(OneEdit().Items, 80)), 6), "extra");
}

TEST_F(PulseConfigEditorTest, RootPageSendsOneItemEachAndShowsTheEcho) {
  auto* digit = CheckedChild<QComboBox>(*form_, "Root_ComboSignificantDigit");
  // The index is the digit plus 12, so -10 is entry 2. The cases below follow the same rule: entry
  // 0 sends -12, entry 3 sends -9 and entry 9 sends -3.
  EXPECT_EQ(digit->currentIndex(), 2);  // -10: 100 ps
  struct Case {
    int index;
    int32_t sent;
  };
  for (const Case c : {Case{0, -12}, Case{3, -9}, Case{9, -3}}) {
    sent_.blocks.clear();
    // A choice in the combo is sent and then taken back, because the mirror has not changed. That
    // is why each of the three cases starts from index 2 again.
    digit->setCurrentIndex(c.index);
    EXPECT_EQ(IntIn(OneEdit().Items, 76), c.sent);
    // The combo shows the mirror until the echo.
    EXPECT_EQ(digit->currentIndex(), 2);
  }
  // A digit of -2 or above has no entry.
  sent_.blocks.clear();
  server_.significantDigit = -2;
  // Echo sends marked items alone, and a direct write to the field is not relied on to set the
  // mark, so item 76 is marked by hand.
  server_.MarkItem(76);
  Echo();
  EXPECT_EQ(digit->currentIndex(), -1);
  // Showing a value that came from the server must not send it back, or the two sides would answer
  // each other without end.
  EXPECT_TRUE(Sent().empty());

  const std::pair<const char*, int32_t> combos[] = {
      {"Root_ComboBoxEOS", 73}, {"Root_ComboBoxEOR", 74}, {"Root_ComboBoxRepTime", 75}};
  for (const auto& [name, id] : combos) {
    SCOPED_TRACE(name);
    sent_.blocks.clear();
    CheckedChild<QComboBox>(*form_, name)->setCurrentIndex(1);
    // Three combos share one pattern: the chosen index is sent under the item's own id, and the
    // echo has to leave that index selected.
    EXPECT_EQ(IntIn(OneEdit().Items, id), 1);
    Echo();
    EXPECT_EQ(CheckedChild<QComboBox>(*form_, name)->currentIndex(), 1);
  }

  sent_.blocks.clear();
  CheckedChild<QLineEdit>(*form_, "Root_EditResolution")->setText(QStringLiteral("2 ns"));
  // setText alone does not report an edit, so the handler is called with the item's id, 66 for the
  // resolution.
  form_->ConfigOptionChanged(66);
  long double resolution = 0;
  ASSERT_NE(Find(OneEdit().Items, 66), nullptr);
  ASSERT_TRUE(Find(OneEdit().Items, 66)->GetLongDouble(resolution));
  EXPECT_DOUBLE_EQ(static_cast<double>(resolution), 2e-9);
  Echo();
  // Compared exactly as long double, since the value passes through edit and echo in binary form.
  EXPECT_EQ(window_->Session().PulseConfig().dwellTime, resolution);

  CheckedChild<QToolButton>(*form_, "ButtonAssignConfig")->click();
  EXPECT_EQ(IntIn(OneEdit().Items, 83), 0);
  sent_.blocks.clear();
  CheckedChild<QLineEdit>(*form_, "Root_EditConfigName")->setText(QStringLiteral("renamed"));
  CheckedChild<QToolButton>(*form_, "Root_ButtonNameApply")->click();
  EXPECT_EQ(TextIn(OneEdit().Items, 64), "renamed");
  // The typed name stays out of the tree until the server has confirmed it.
  EXPECT_EQ(Tree()->topLevelItem(0)->text(0).toStdString(), "dummy");
  Echo();
  EXPECT_EQ(Tree()->topLevelItem(0)->text(0).toStdString(), "renamed");
}

TEST_F(PulseConfigEditorTest, NumericFieldsRefuseBadTextSendNothingAndRestore) {
  SelectNode("detect");  // a movable pattern: every pattern editor is open
  struct Field {
    const char* name;
    int32_t id;
    bool pattern;
    const char* outOfRange;
    const char* label;
  };
  // Each row names the field, its item id, which of the two handlers it belongs to, a number just
  // outside its range, and the label the message has to contain.
  const Field fields[] = {
      {"Root_EditResolution", 66, false, "11 s", "Resolution"},
      {"Root_EditMinRepTime", 68, false, "-1 s", "Min. rep. time"},
      {"Root_EditMaxRepTime", 69, false, "1001 s", "Max. rep. time"},
      {"Patt_EditChannelNumber", 2, true, "513", "Channels"},
      {"Patt_EditStateNumber", 6, true, "0", "States"},
      {"Patt_EditDefaultStatePattern", 1, true, "1", "Default"},
      {"Patt_EditTMaxValue", 9, true, "10001 s", "Tail maximum"},
      {"Patt_EditOValue", 13, true, "2 us", "Offset"},
  };
  for (const Field& f : fields) {
    auto* field = CheckedChild<QLineEdit>(*form_, f.name);
    // The text before the edit is the reference: after each refusal the field must show exactly
    // this again, for all three bad inputs in turn.
    const QString shown = field->text();
    for (const char* bad : {"abc", "", f.outOfRange}) {
      SCOPED_TRACE(std::string(f.name) + " '" + bad + "'");
      prompts_.messages.clear();
      sent_.blocks.clear();
      field->setText(QString::fromLatin1(bad));
      if (f.pattern)
        form_->Pattern_OptionsChange(f.id);
      else
        form_->ConfigOptionChanged(f.id);
      EXPECT_TRUE(Sent().empty());
      EXPECT_EQ(field->text(), shown);
      ASSERT_EQ(prompts_.messages.size(), 1u);
      EXPECT_NE(prompts_.messages[0].find(f.label), std::string::npos) << prompts_.messages[0];
    }
  }
  // A good value inside the pattern's range goes, wrapped in command and pattern.
  sent_.blocks.clear();
  // 200 ns is accepted where "2 us" was refused above. It goes out in seconds, as 2e-7.
  CheckedChild<QLineEdit>(*form_, "Patt_EditOValue")->setText(QStringLiteral("200 ns"));
  form_->Pattern_OptionsChange(13);
  const auto& edit = OneEdit();
  EXPECT_EQ(TextIn(edit.Items, 79), "detect");
  const SItemList command = Unpacked(*Find(edit.Items, 80));
  EXPECT_EQ(TextIn(command, 3), "gate");
  double offset = 0;
  // The path to the value is 80, the command's items, then 4, the pattern's items, then 13, the
  // offset.
  ASSERT_TRUE(Find(Unpacked(*Find(command, 4)), 13)->GetDouble(offset));
  EXPECT_DOUBLE_EQ(offset, 2e-7);
}

// The times are spin edits in seconds: a prefix is typed, Enter sends, and an
// arrow step sends the value one nanosecond on.
TEST_F(PulseConfigEditorTest, TimesTakePrefixesAndSendOnEnterAndArrowSteps) {
  SelectNode("detect");
  sent_.blocks.clear();
  auto* resolution = CheckedChild<QLineEdit>(*form_, "Root_EditResolution");
  // Selecting first makes the typed keys replace the old text instead of being added to it.
  resolution->selectAll();
  QTest::keyClicks(resolution, QStringLiteral("20 ns"));
  QTest::keyClick(resolution, Qt::Key_Enter);
  long double value = 0;
  ASSERT_NE(Find(OneEdit().Items, 66), nullptr);
  ASSERT_TRUE(Find(OneEdit().Items, 66)->GetLongDouble(value));
  // The prefix is applied by arithmetic, so the last bits may differ; 1e-18 is tiny beside 2e-8.
  EXPECT_NEAR(static_cast<double>(value), 20e-9, 1e-18);

  auto* tailMax = CheckedChild<QLineEdit>(*form_, "Patt_EditTMaxValue");
  double before = 0;
  // Reads the number behind the text before the step, so the check does not depend on the value in
  // the fixture file.
  ASSERT_TRUE(qobject_cast<SSpinEdit*>(tailMax)->TextValue(before));
  sent_.blocks.clear();
  // The arrow key sends at once, without Enter, and the sent value is the old one plus 1e-9 s.
  QTest::keyClick(tailMax, Qt::Key_Up);
  const SItemList command = Unpacked(*Find(OneEdit().Items, 80));
  double sent = 0;
  ASSERT_TRUE(Find(Unpacked(*Find(command, 4)), 9)->GetDouble(sent));
  EXPECT_NEAR(sent, before + 1e-9, 1e-15);
}

// The levels build on each other: 2 opens the advanced controls and 3 the expert ones too, while 0
// and 1 keep both groups closed.
TEST_F(PulseConfigEditorTest, AccessLevelsGateTheControls) {
  struct Case {
    int level;
    bool advanced, expert;
  };
  const char* advancedControls[] = {
      "ButtonLoadConfig",           "ButtonSaveConfig",          "ButtonReloadConfig",
      "ButtonSaveAsConfig",         "Root_ComboBoxEOS",          "Root_ComboBoxEOR",
      "Root_EditConfigName",        "Root_EditResolution",       "ButtonAssignConfig",
      "Root_ComboSignificantDigit", "Root_CheckBoxKeepDwellTime"};
  const char* expertControls[] = {"Root_ListBoxCommands", "Root_ButtonAddCommand",
                                  "Root_ComboBoxRepTime", "Patt_CheckBitSelection",
                                  "Patt_EditChannelNumber"};
  SelectNode("pulse");  // a pattern is picked: its settings follow the level
  for (const Case c :
       {Case{0, false, false}, Case{1, false, false}, Case{2, true, false}, Case{3, true, true}}) {
    SCOPED_TRACE(c.level);
    form_->SetAccessLevel(c.level);
    EXPECT_EQ(form_->AccessLevel(), c.level);
    for (const char* name : advancedControls)
      EXPECT_EQ(CheckedChild<QWidget>(*form_, name)->isEnabled(), c.advanced) << name;
    for (const char* name : expertControls)
      EXPECT_EQ(CheckedChild<QWidget>(*form_, name)->isEnabled(), c.expert) << name;
    EXPECT_EQ(CheckedChild<QToolButton>(*form_, "ToolButtonExpert")->isChecked(), c.level == 3);
  }
  // An observer sends nothing, even when a handler runs.
  form_->SetAccessLevel(0);
  sent_.blocks.clear();
  // Handlers are called directly because disabled widgets would not run them. They have to check
  // the level themselves, also for the reload, which is why the whole record is tested and not
  // just the edits.
  form_->ButtonAssignConfigClick();
  form_->ButtonReloadConfigClick();
  CheckedChild<QLineEdit>(*form_, "Root_EditResolution")->setText(QStringLiteral("5 ns"));
  form_->ConfigOptionChanged(66);
  EXPECT_TRUE(sent_.blocks.empty());

  // The access buttons ask the main window, which sets the level.
  form_->SetAccessLevel(1);
  // Stands in for a user who cancels the dialog that asks for the higher level.
  prompts_.modal = [](QDialog& d) {
    d.reject();
    return false;
  };
  CheckedChild<QToolButton>(*form_, "ToolButtonAdvanced")->click();
  // The button only queues a request for the main window; the pump runs it. As it is turned down,
  // the level stays 1 and the Basic button has to be the checked one again, although Advanced was
  // clicked.
  window_->PumpBlocks();
  EXPECT_EQ(form_->AccessLevel(), 1);
  EXPECT_TRUE(CheckedChild<QToolButton>(*form_, "ToolButtonBasic")->isChecked());
}

TEST_F(PulseConfigEditorTest, BitwiseSelectionDisablesStatesAndShowsNaInTheGrid) {
  SelectNode("pulse");
  CheckedChild<QListWidget>(*form_, "Comm_ListBoxPattern")->setCurrentRow(1);
  form_->Comm_ListBoxPatternClick();
  // Sends item 5 with value 1 inside the pattern's items. The state fields stay enabled at first
  // and close with the echo, as the lines below check.
  CheckedChild<QCheckBox>(*form_, "Patt_CheckBitSelection")->setChecked(true);
  EXPECT_EQ(IntIn(Unpacked(*Find(Unpacked(*Find(OneEdit().Items, 80)), 4)), 5), 1);
  EXPECT_TRUE(CheckedChild<QLineEdit>(*form_, "Patt_EditStateNumber")->isEnabled());
  Echo();
  EXPECT_FALSE(CheckedChild<QLineEdit>(*form_, "Patt_EditStateNumber")->isEnabled());
  EXPECT_FALSE(CheckedChild<QLineEdit>(*form_, "Patt_EditDefaultStatePattern")->isEnabled());
  SelectNode("phase");
  // Rows 1 and 2 are the two channels and columns 1 to 4 their states; row 0 and column 0 hold the
  // headings.
  for (int row = 1; row <= 2; ++row)
    for (int column = 1; column <= 4; ++column) EXPECT_EQ(Cell(row, column), "na");
}

// Four buttons lead to two requests. Revert is a load and Save a save, both with an empty name;
// the two that open the browser use the same codes with the chosen name.
TEST_F(PulseConfigEditorTest, LoadSaveAndRevertAskForThePulseConfigurationAlone) {
  form_->SetAccessLevel(2);
  CheckedChild<QToolButton>(*form_, "ButtonReloadConfig")->click();
  CheckedChild<QToolButton>(*form_, "ButtonSaveConfig")->click();
  std::vector<bool> saveModes;
  // Answers the file browser as a user would. Other dialogs are left alone by returning false. The
  // hook writes into a local vector, so it may not run after this test's body has ended.
  prompts_.modal = [&saveModes](QDialog& d) {
    auto* browser = dynamic_cast<TSimpleFTPBrowser*>(&d);
    if (!browser) return false;
    // The mode is recorded before the next lines change it, so the list shows how the window
    // opened the browser: false for loading, true for saving.
    saveModes.push_back(browser->SaveMode());
    EXPECT_EQ(browser->ListingKind(), 257);
    browser->SetSaveMode(true);
    browser->findChild<QLineEdit*>("MemoFileName")->setText(QStringLiteral("copy.cfp"));
    browser->accept();
    return true;
  };
  CheckedChild<QToolButton>(*form_, "ButtonLoadConfig")->click();
  CheckedChild<QToolButton>(*form_, "ButtonSaveAsConfig")->click();
  EXPECT_EQ(saveModes, (std::vector<bool>{false, true}));
  const std::vector<std::pair<int, std::string>> expected = {{tcpLoadCFGCFPfile, ""},
                                                             {tcpSaveCFGCFPfile, ""},
                                                             {tcpLoadCFGCFPfile, "copy.cfp"},
                                                             {tcpSaveCFGCFPfile, "copy.cfp"}};
  std::vector<std::pair<int, std::string>> sent;
  for (const auto& b : sent_.blocks) {
    // The number 257, also used as the browser's listing kind, has to go with each request and
    // limits it to the pulse configuration.
    EXPECT_EQ(IntOf(*b, 0), 257);
    sent.emplace_back(b->Code, TextIn(b->Items, 1));
  }
  EXPECT_EQ(sent, expected);
}

TEST_F(PulseConfigEditorTest, GridShowsChannelsAndGatesItsEditors) {
  SelectNode("phase");
  // With four states the grid has 1 heading column, 4 state columns and 9 property columns, 14 in
  // total, and 1 heading row plus 2 channels, 3 rows.
  ASSERT_EQ(Grid()->StateCount(), 4);
  EXPECT_EQ(Grid()->rowCount(), 3);
  EXPECT_EQ(Grid()->columnCount(), 14);
  EXPECT_EQ(Cell(0, 0), "States");
  EXPECT_EQ(Cell(0, 1), "0");
  EXPECT_EQ(Cell(0, 5), "Type");
  EXPECT_EQ(Cell(0, 13), "Phys.Channel/Link");
  EXPECT_EQ(Cell(1, 0), "Channel 1");
  // ch0=0,1,0,1
  EXPECT_EQ(Cell(1, 1), "");
  // State n stands in column n + 1, so the 1 in second place of 0,1,0,1 appears as "x" in column
  // 2.
  EXPECT_EQ(Cell(1, 2), "x");
  EXPECT_EQ(Cell(1, 5), "connect");
  EXPECT_EQ(Cell(1, 6), "-20 ns");
  EXPECT_EQ(Cell(1, 9), "50.0 %");
  EXPECT_EQ(Cell(1, 10), "50 ns");
  EXPECT_EQ(Cell(1, 11), "Pos");
  EXPECT_EQ(Cell(1, 13), "P2@Dummy");
  // Never resolved in this mirror: the link text is red.
  EXPECT_EQ(Grid()->item(1, 13)->foreground().color(), QColor(Qt::red));
  // Written straight into the mirror without an echo, so the grid does not learn of it and has to
  // be refreshed by hand.
  window_->Session().PulseConfig().FindCommand("pulse")->FindPattern("phase")->channels[0].valid =
      1;
  Grid()->RefreshCells();
  EXPECT_EQ(Grid()->item(1, 13)->foreground().color(), QColor(Qt::black));

  // Level 2: no toggles, but Lead, Trail and Length/Connect open the number editor.
  form_->SetAccessLevel(2);
  sent_.blocks.clear();
  // At this level a double click on a state, the polarity or the protection must be ignored.
  for (int column : {1, 2, 11, 12}) Grid()->GridChannelDblClick(1, column);
  EXPECT_TRUE(sent_.blocks.empty());
  for (int column : {6, 7, 10}) {
    Grid()->GridChannelSelectCell(1, column);
    EXPECT_EQ(Grid()->ShownEditor(), Grid()->NumberEditor()) << column;
  }
  // Type, MaxLength, DutyCycle and the link column stay closed at level 2, although they can be
  // seen.
  for (int column : {5, 8, 9, 13}) {
    Grid()->GridChannelSelectCell(1, column);
    EXPECT_EQ(Grid()->ShownEditor(), nullptr) << column;
  }

  // Length/Connect of a connect channel sends item 11.
  Grid()->GridChannelSelectCell(2, 10);
  Grid()->NumberEditor()->setText(QStringLiteral("100 ns"));
  Grid()->Channel_OptionsChange();
  {
    const SItemList command = Unpacked(*Find(OneEdit().Items, 80));
    EXPECT_EQ(TextIn(command, 3), "phase");
    const SItemList pattern = Unpacked(*Find(command, 4));
    // Inside the pattern, item 3 is the channel index and item 4 holds the channel's changes,
    // where 11 is the connect time.
    EXPECT_EQ(IntIn(pattern, 3), 1);
    long double v = 0;
    ASSERT_TRUE(Find(Unpacked(*Find(pattern, 4)), 11)->GetLongDouble(v));
    EXPECT_DOUBLE_EQ(static_cast<double>(v), 1e-7);
  }
  // A bad number names its column and sends nothing.
  sent_.blocks.clear();
  prompts_.messages.clear();
  Grid()->GridChannelSelectCell(1, 6);
  Grid()->NumberEditor()->setText(QStringLiteral("11 s"));
  Grid()->Channel_OptionsChange();
  EXPECT_TRUE(sent_.blocks.empty());
  ASSERT_EQ(prompts_.messages.size(), 1u);
  EXPECT_NE(prompts_.messages[0].find("Lead"), std::string::npos);
  // The refused text gives way to the channel's own value, as in the other number fields.
  EXPECT_EQ(Grid()->NumberEditor()->text().toStdString(), "-20 ns");

  // Level 3: double clicks toggle a state bit, the polarity and protection.
  form_->SetAccessLevel(3);
  struct Toggle {
    int column;
    std::vector<std::pair<int32_t, int32_t>> items;
  };
  // The rows depend on each other through the echo. Item 5 is the state and 6 its new value:
  // column 2 is state 1, on before, so 0 is sent. Item 15 holds flags: the polarity sets 1, and
  // the protection adds 4 to it, giving 5.
  const Toggle toggles[] = {{2, {{5, 1}, {6, 0}}},
                            {3, {{5, 2}, {6, 1}}},
                            {11, {{15, 1}}},
                            {12, {{15, 5}}}};  // polarity already echoed
  for (const Toggle& t : toggles) {
    SCOPED_TRACE(t.column);
    sent_.blocks.clear();
    Grid()->GridChannelDblClick(1, t.column);
    const SItemList channel =
        Unpacked(*Find(Unpacked(*Find(Unpacked(*Find(OneEdit().Items, 80)), 4)), 4));
    // The exact count makes sure that a toggle sends its own items and nothing else about the
    // channel.
    ASSERT_EQ(channel.size(), t.items.size());
    for (const auto& [id, value] : t.items) EXPECT_EQ(IntIn(channel, id), value) << id;
    if (t.column == 3) {
      EXPECT_EQ(Cell(1, 3), "");  // nothing shown before the echo
    }
    // The next toggle is worked out from the mirror, so each one must come back before the
    // following double click.
    Echo();
  }
  EXPECT_EQ(Cell(1, 2), "");
  EXPECT_EQ(Cell(1, 3), "x");
  EXPECT_EQ(Cell(1, 11), "Neg");
  EXPECT_EQ(Cell(1, 12), "x");

  // The mode list.
  sent_.blocks.clear();
  Grid()->GridChannelSelectCell(1, 5);
  ASSERT_EQ(Grid()->ShownEditor(), Grid()->ModeEditor());
  EXPECT_EQ(Grid()->ModeEditor()->count(), 8);
  // The index in the list is sent as the mode itself, so entry 7 goes out as 7 in item 3.
  Grid()->ModeEditor()->setCurrentIndex(7);
  Grid()->Channel_OptionsChange();
  EXPECT_EQ(IntIn(Unpacked(*Find(Unpacked(*Find(Unpacked(*Find(OneEdit().Items, 80)), 4)), 4)), 3),
            7);
  Echo();
  // Exact, potential and space have no length: "-", and it cannot be picked.
  EXPECT_EQ(Cell(1, 10), "-");
  EXPECT_FALSE(Grid()->item(1, 10)->flags() & Qt::ItemIsSelectable);
  Grid()->GridChannelSelectCell(1, 10);
  EXPECT_EQ(Grid()->ShownEditor(), nullptr);
}

// Tests the five number columns against bad text, then the keys, then how the Length/Connect
// column changes its meaning with the channel's mode.
TEST_F(PulseConfigEditorTest, GridNumberEditorsRefuseBadTextAndLengthFollowsTheMode) {
  SelectNode("phase");
  struct Column {
    int column;
    const char* outOfRange;
    const char* label;
  };
  // Columns after the four states: Lead, Trail, MaxLength, DutyCycle, Length/Connect.
  const Column columns[] = {{6, "10.5 s", "Lead"},
                            {7, "-11 s", "Trail"},
                            {8, "3601 s", "MaxLength"},
                            {9, "100.1 %", "DutyCycle"},
                            {10, "-1 ns", "Length/Connect"}};
  for (const Column& c : columns) {
    Grid()->GridChannelSelectCell(1, c.column);
    ASSERT_EQ(Grid()->ShownEditor(), Grid()->NumberEditor()) << c.label;
    // No edit is accepted in this loop, so the text read once per column stays the right reference
    // for its three bad inputs.
    const QString shown = Grid()->NumberEditor()->text();
    for (const char* bad : {"abc", "", c.outOfRange}) {
      SCOPED_TRACE(std::string(c.label) + " '" + bad + "'");
      prompts_.messages.clear();
      sent_.blocks.clear();
      Grid()->NumberEditor()->setText(QString::fromLatin1(bad));
      Grid()->Channel_OptionsChange();
      EXPECT_TRUE(sent_.blocks.empty());
      EXPECT_EQ(Grid()->NumberEditor()->text(), shown);
      ASSERT_EQ(prompts_.messages.size(), 1u);
      EXPECT_NE(prompts_.messages[0].find(c.label), std::string::npos) << prompts_.messages[0];
    }
  }

  // A number with unit and prefix is read; Esc closes the cell's editor and
  // nothing else.
  form_->show();
  sent_.blocks.clear();
  Grid()->GridChannelSelectCell(1, 6);
  Grid()->NumberEditor()->setText(QStringLiteral("10ns"));
  // Return sends by itself, without a call of the handler. The missing blank in "10ns" is
  // accepted, and the value goes out as 1e-8.
  QTest::keyClick(Grid()->NumberEditor(), Qt::Key_Return);
  {
    const SItemList items =
        Unpacked(*Find(Unpacked(*Find(Unpacked(*Find(OneEdit().Items, 80)), 4)), 4));
    long double lead = 0;
    ASSERT_NE(Find(items, 9), nullptr);
    ASSERT_TRUE(Find(items, 9)->GetLongDouble(lead));
    EXPECT_DOUBLE_EQ(static_cast<double>(lead), 1e-8);
  }
  for (int column : {5, 6}) {
    Grid()->GridChannelSelectCell(1, column);
    ASSERT_NE(Grid()->ShownEditor(), nullptr) << column;
    // Both kinds of editor, the mode list and the number field, must use up the Esc key, so that
    // it does not go on to close the window.
    QTest::keyClick(Grid()->ShownEditor(), Qt::Key_Escape);
    EXPECT_EQ(Grid()->ShownEditor(), nullptr) << column;
    EXPECT_TRUE(form_->isVisible()) << column;
  }

  // Length/Connect: the connect time for "connect", the length for the
  // pulse modes, nothing for the others.
  struct Mode {
    uint8_t mode;
    const char* shown;
    int32_t item;  // 0: not selectable
  };
  const Mode modes[] = {{0, "-", 0},    {1, "50 ns", 11}, {2, "-", 0},    {3, "0 s", 12},
                        {4, "0 s", 12}, {5, "0 s", 12},   {6, "0 s", 12}, {7, "-", 0}};
  // A reference into the mirror. No echo is fed in the loop, so the channel stays in place and
  // keeps its times, and only the mode differs between the turns.
  SVirtChannel& channel =
      window_->Session().PulseConfig().FindCommand("pulse")->FindPattern("phase")->channels[0];
  for (const Mode& m : modes) {
    SCOPED_TRACE(static_cast<int>(m.mode));
    channel.mode = m.mode;
    // The mode was set behind the grid's back, so its cells have to be redrawn before they are
    // read or selected.
    Grid()->RefreshCells();
    EXPECT_EQ(Cell(1, 10), m.shown);
    sent_.blocks.clear();
    Grid()->GridChannelSelectCell(1, 10);
    if (m.item == 0) {
      EXPECT_EQ(Grid()->ShownEditor(), nullptr);
      continue;
    }
    ASSERT_EQ(Grid()->ShownEditor(), Grid()->NumberEditor());
    Grid()->NumberEditor()->setText(QStringLiteral("20 ns"));
    Grid()->Channel_OptionsChange();
    const SItemList items =
        Unpacked(*Find(Unpacked(*Find(Unpacked(*Find(OneEdit().Items, 80)), 4)), 4));
    // The same column edits two different items: mode 1 sends 11, the connect time, and modes 3 to
    // 6 send 12, the length.
    EXPECT_NE(Find(items, m.item), nullptr);
  }
}

TEST_F(PulseConfigEditorTest, APatternWithoutChannelsHasOnlyPropertyColumns) {
  // Added on the server's side alone, as if another client had done it; the echo brings the
  // pattern to the window.
  server_.FindCommand("scope")->AddPattern("none");
  Echo();
  SelectNode("none");
  EXPECT_EQ(Grid()->StateCount(), 0);
  // Without states just the heading and the 9 property columns remain, 10 in total, so "Type"
  // moves from column 5 to column 1.
  EXPECT_EQ(Grid()->columnCount(), 10);
  EXPECT_EQ(Grid()->rowCount(), 1);
  EXPECT_EQ(Cell(0, 1), "Type");
}

// Removes the selected pattern from the server's side. The window must drop its selection, and the
// grid must not go on working with a pattern that no longer exists.
TEST_F(PulseConfigEditorTest, ASelectionThatWentIsClearedNotUsed) {
  SelectNode("phase");
  ASSERT_EQ(form_->CurrentPattern(), "phase");
  server_.FindCommand("pulse")->DeletePattern("phase");
  Echo();
  EXPECT_NE(form_->CurrentPattern(), "phase");
  EXPECT_EQ(NodeStartingWith(Tree(), "phase"), nullptr);
  // The command page of the pattern's command is shown instead.
  EXPECT_EQ(Tree()->currentItem(), NodeStartingWith(Tree(), "pulse"));
  EXPECT_TRUE(Grid()->Pattern().empty());
  sent_.blocks.clear();
  // The grid has no pattern now. A double click and a cell selection at places that were valid
  // before must do nothing instead of addressing the deleted channels.
  Grid()->GridChannelDblClick(1, 1);
  Grid()->GridChannelSelectCell(1, 6);
  EXPECT_EQ(Grid()->ShownEditor(), nullptr);
  EXPECT_TRUE(sent_.blocks.empty());
}

TEST_F(PulseConfigEditorTest, OkClosesOnlyWithTheFocusAndTheCommandToggles) {
  // Called while the button does not have the focus, so the window has to stay open even after the
  // pump has run.
  form_->ButtonOkClick();
  window_->PumpBlocks();
  EXPECT_EQ(window_->PulseConfigWindow(), form_);

  // The command again closes it through the queued close message (code 20).
  auto* action = Action("PulseConfig");
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->text().toStdString(), "Edit &Pulse Config");
  EXPECT_TRUE(action->isChecked());
  // Triggering just queues the close message. The window is still there on the next line and goes
  // when the pump handles the message, so form_ must not be used after that.
  action->trigger();
  EXPECT_NE(window_->PulseConfigWindow(), nullptr);
  window_->PumpBlocks();
  EXPECT_EQ(window_->PulseConfigWindow(), nullptr);
  EXPECT_FALSE(action->isChecked());
  // The session must forget the window too, or later messages under this code would go to an
  // object that is gone.
  EXPECT_FALSE(window_->Session().HasToolWindow(TFormPulseConfig::kCloseCode));

  action->trigger();
  ASSERT_NE(window_->PulseConfigWindow(), nullptr);
  // Opening again creates a new window, so the test takes a fresh pointer and does not use form_,
  // which belonged to the closed one.
  TFormPulseConfig* again = window_->PulseConfigWindow();
  again->activateWindow();
  auto* okAgain = CheckedChild<QPushButton>(*again, "ButtonOk");
  okAgain->setFocus();
  QApplication::processEvents();
  // Some platforms never give a window the focus. The rest cannot be tested there, so the test is
  // skipped instead of failing.
  if (!okAgain->hasFocus()) GTEST_SKIP() << "the platform gives no focus";
  again->ButtonOkClick();
  window_->PumpBlocks();
  EXPECT_EQ(window_->PulseConfigWindow(), nullptr);
}

}  // namespace
