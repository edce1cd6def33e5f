/*
 * Drives the real main window through its widgets, actions and public methods, and checks the
 * layout, the setup page, and how a second plot view opens, links and fills. Each test starts the
 * window through a fixture, changes a control, then reads the result from the widgets or the
 * views. The setup tests also decode the blocks captured in sent_, so they pin both what is sent
 * and what must stay unsent. In the second-view tests an experiment is followed by the address of
 * its streams, which a view maps to a slot or to -1. Captures and prompts pile up in the fixture,
 * so a test clears them right before the step it measures.
 */
#include <gtest/gtest.h>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QRadioButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "controls/plot_1d.h"
#include "controls/spin_edit.h"
#include "core/axis.h"
#include "experiment/experiment.h"
#include "forms/views/data_list_box.h"
#include "forms/views/frame_view.h"
#include "forms/views/par_tree_view.h"
#include "main_window_fixture.h"

namespace {

using MainWindowViewsTest = MainWindowTest;

// At the first start (no saved layout) the plot gets a readable share of the
// main window at its default size, not what is left after the pages.
TEST_F(MainWindowViewsTest, TheFirstStartGivesThePlotAFairShare) {
  Start("[Network]\nServer=0\n");
  window_->show();
  // Pending layout and resize events have to run before any height is read or the window is
  // grabbed.
  QApplication::processEvents();
  // QPixmap::save does not create missing folders, and its result is not checked here, so the
  // folder has to exist first.
  std::filesystem::create_directories(MORVASK_ARTIFACT_DIR);
  window_->grab().save(QStringLiteral(MORVASK_ARTIFACT_DIR "/main_first_start.png"));
  const SPlot1D* plot = window_->View(0)->Plot();
  // Two fifths in integer arithmetic: a window 800 high needs a plot of at least 320. The text
  // streamed after the check, including the lambda that lists the splitter sizes, is evaluated
  // only when the check fails.
  EXPECT_GE(plot->height(), window_->height() * 2 / 5)
      << "plot " << plot->height() << " of a window " << window_->height() << " high; view "
      << window_->View(0)->height() << ", split " << [this] {
           std::string t;
           for (int v : window_->findChild<QSplitter*>("SplitterPages")->sizes())
             t += std::to_string(v) + " ";
           return t;
         }();
  // The pages keep room for the trees; the setup page's settings scroll.
  auto* pages = window_->findChild<QTabWidget*>("PageControl");
  EXPECT_GE(pages->height(), window_->height() / 4);
  // A tab widget hides the pages that are not current, so the setup page has to be in front before
  // isVisibleTo can hold for a field on it. That check looks at hidden parents only; a field
  // scrolled out of sight still passes.
  pages->setCurrentIndex(2);
  QApplication::processEvents();
  window_->grab().save(QStringLiteral(MORVASK_ARTIFACT_DIR "/main_first_start_setup.png"));
  EXPECT_TRUE(window_->findChild<QWidget*>("SetupWarmUpEditTime")->isVisibleTo(pages));
}

TEST_F(MainWindowViewsTest, TheEmptyExperimentShowsInTheViewAndTheTrees) {
  Start("[Network]\nServer=0\n[ExpView]\nShowRepsXYZ=0\n");
  TFrameView* view = window_->View(0);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->Mode(), TFrameView::kModeBrowse);
  EXPECT_EQ(view->Plot()->Title, "No data");
  EXPECT_EQ(view->BaseId(), 0);
  EXPECT_EQ(window_->ExpTree()->Tag(), 0);
  EXPECT_EQ(window_->SetupTree()->Tag(), 1);
  EXPECT_EQ(window_->ExpTree()->Mode(), tmEdit);

  auto* combo = window_->findChild<QComboBox*>("SetupComboDataStream");
  // The argument is the axis kind to preselect, which is why the text checked below is that of the
  // parameter axis.
  window_->FillDataStreamCombo(static_cast<int32_t>(kAxisP));
  // One entry per axis of the experiment, the parameter axis chosen.
  ASSERT_GT(combo->count(), 0);
  EXPECT_EQ(combo->currentText().toStdString(), "P axis");

  // The window starts with the switch on; the button turns it off.
  EXPECT_TRUE(window_->ShowInSecondView());
  window_->ButtonShowInWindowClick();
  EXPECT_FALSE(window_->ShowInSecondView());
}

// Adds typed access to the setup controls and turns the captured blocks into plain numbers that
// can be compared with a literal.
class MainWindowSetupTest : public RecordingMainWindowTest {
protected:
  // Gives null when no child has both this name and this type, so a renamed control shows up as a
  // null pointer in the calling test.
  template <class T>
  T* Control(const char* name) const {
    return window_->findChild<T*>(QString::fromLatin1(name));
  }
  // The (item, value) pairs of each sent block, in order.
  std::vector<std::vector<std::pair<int32_t, double>>> Sent() const {
    // Integers and doubles both end up as double, so an expected {21, 5} matches an integer 5. The
    // size test comes first so that only a four-byte payload is read as an integer. An item that
    // fits neither reading is left out, which makes its block shorter than expected.
    std::vector<std::vector<std::pair<int32_t, double>>> all;
    for (const auto& b : sent_.blocks) {
      EXPECT_EQ(b->Code, tcpEditTPLEXPfile);
      auto& items = all.emplace_back();
      for (const auto& item : b->Items) {
        int32_t i = 0;
        double d = 0;
        if (item.Bytes.size() == sizeof(int32_t) && item.GetInt(i))
          items.emplace_back(item.Id, i);
        else if (item.GetDouble(d))
          items.emplace_back(item.Id, d);
      }
    }
    return all;
  }
  using Blocks = std::vector<std::vector<std::pair<int32_t, double>>>;
};

TEST_F(MainWindowSetupTest, StreamTypeThenTheStreamAxisAndTheFormat) {
  StartRecording();
  auto* stream = Control<QComboBox>("SetupComboDataStream");
  ASSERT_GT(stream->count(), 0);
  const double axisKind = static_cast<double>(stream->currentData().toLongLong());
  // A known starting state: with all three boxes off, the two clicks that follow leave exactly the
  // file and save-after boxes on.
  for (const char* box : {"SetupCheckStreamFile", "SetupCheckStreamTCPIP", "SetupCheckSaveAfter"})
    Control<QCheckBox>(box)->setChecked(false);
  Control<QCheckBox>("SetupCheckStreamFile")->click();
  // Drops what the first click sent, so the comparison covers the second click alone: the stream
  // type in one block, then the stream axis in another.
  sent_.blocks.clear();
  Control<QCheckBox>("SetupCheckSaveAfter")->click();
  EXPECT_EQ(Sent(), (Blocks{{{21, 5}}, {{20, axisKind}}}));

  // A stream axis kind that no axis has selects the last entry.
  window_->FillDataStreamCombo(0x7777);
  EXPECT_EQ(stream->currentIndex(), stream->count() - 1);

  auto* format = Control<QComboBox>("SetupComboAcqFormat");
  ASSERT_EQ(format->count(), 3);
  EXPECT_EQ(format->itemText(0).toStdString(), "integer (4 bytes, highest speed)");
  sent_.blocks.clear();
  format->setCurrentIndex(2);
  // The handler is called directly after the index is set. The expected list holds a single {19,
  // 2}, so the index change must not send a block of its own.
  window_->SetupComboAcqFormatChange();
  // Packing sends both numbers in one block, packed axes first.
  auto* pack = Control<SSpinEdit>("EditPackAxis");
  auto* sequences = Control<SSpinEdit>("EditMaxSequence");
  EXPECT_EQ(pack->MaxValue(), 3);
  pack->SetValue(2);
  sequences->SetValue(100);
  // Only the second field reports a change, yet the block carries both values. Setting the first
  // field from code must not send anything, or an extra block would come before this one.
  emit sequences->OnValueModified();
  EXPECT_EQ(Sent(), (Blocks{{{19, 2}}, {{14, 2}, {13, 100}}}));
}

// Setup values and the tune trigger typed outside their ranges are refused
// with the range named; nothing is sent, and the field shows what it held.
TEST_F(MainWindowSetupTest, ValuesOutsideTheirRangesAreRefusedByNameAndNotSent) {
  StartRecording();
  const struct {
    const char* field;
    const char* typed;
    const char* said;
  } cases[] = {
      {"EditPackAxis", "99999", "Packed axes: 99999 is outside 0 .. 3."},
      {"EditMaxSequence", "0", "Sequences per shot: 0 is outside 1 .. "},
      {"EditTrigger", "-1", "Trigger: -1 is outside 0 .. 1000."},
      {"EditPackAxis", "2,5", "Packed axes: \"2,5\" is not a number. It has a decimal comma"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.typed);
    auto* edit = Control<SSpinEdit>(c.field);
    ASSERT_NE(edit, nullptr);
    // A disabled widget takes no keyboard input, so the field is enabled whatever the current
    // setup made of it.
    edit->setEnabled(true);
    // Read before typing, as this is the text the field must return to after the refusal.
    const QString held = edit->text();
    sent_.blocks.clear();
    prompts_.messages.clear();
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, QString::fromLatin1(c.typed));
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_TRUE(sent_.blocks.empty());
    ASSERT_EQ(prompts_.messages.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test. It lets a case
    // leave out the end of the message, such as the upper limit for the sequences.
    EXPECT_EQ(prompts_.messages[0].rfind(c.said, 0), 0u) << prompts_.messages[0];
    EXPECT_EQ(edit->text(), held);
  }
}

TEST_F(MainWindowSetupTest, WarmUpValuesChooseTheirModeButNotDuringAReport) {
  StartRecording();
  auto* scans = Control<SSpinEdit>("SetupWarmUpEditScans");
  auto* time = Control<SSpinEdit>("SetupWarmUpEditTime");
  ASSERT_TRUE(Control<QRadioButton>("SetupWarmUpOption1")->isChecked());
  scans->SetValue(5);
  emit scans->OnValueModified();
  EXPECT_TRUE(Control<QRadioButton>("SetupWarmUpOption2")->isChecked());
  scans->SetValue(6);
  emit scans->OnValueModified();
  time->SetValue(2.5);
  emit time->OnValueModified();
  Control<QRadioButton>("SetupWarmUpOption1")->click();
  // Nothing was cleared since the start, so this is the full traffic. The value goes first and the
  // mode follows only if it changes: 5 scans send {16, 5} and {15, 1}, but 6 scans send just {16,
  // 6} because mode 1 is already set. The time then brings mode 2, and the click on the first
  // option mode 0.
  EXPECT_EQ(Sent(), (Blocks{{{16, 5}}, {{15, 1}}, {{16, 6}}, {{17, 2.5}}, {{15, 2}}, {{15, 0}}}));

  // The server's report sets the controls and nothing goes back.
  sent_.blocks.clear();
  SExperiment server;
  // Differs from the mode 0 left by the last click, so the report really moves the radio buttons
  // and an echo would be caught below.
  server.warmUp = 1;
  server.warmUpScans = 7;
  server.warmUpTime = 1.5;
  server.streamType = 6;
  server.tformat = 0;
  FeedExperimentReport(server);
  EXPECT_TRUE(Control<QRadioButton>("SetupWarmUpOption2")->isChecked());
  EXPECT_EQ(scans->GetAsInteger(), 7);
  EXPECT_FALSE(Control<QCheckBox>("SetupCheckStreamFile")->isChecked());
  EXPECT_TRUE(Control<QCheckBox>("SetupCheckSaveAfter")->isChecked());
  EXPECT_EQ(Control<QComboBox>("SetupComboAcqFormat")->currentIndex(), 0);
  EXPECT_TRUE(sent_.blocks.empty());
}

// Entry 0 of the buffer is the editor's experiment, so the added entries start at 1 while the list
// rows start at 0: row 0 is entry 1, "first".
class MainWindowSecondViewTest : public RecordingMainWindowTest {
protected:
  void StartWithTwoEntries() {
    StartRecording();
    const std::string path = ExampleFile("echo.exp").string();
    window_->AddExperimentToBuffer(path, "first");
    window_->AddExperimentToBuffer(path, "second");
    list_ = window_->findChild<TDataListBox*>("DataView");
    list_->Grid()->Select(0);
  }
  // The address serves as the identity of an entry when a view is asked for its slot. It holds
  // only as long as the entry stays in the buffer.
  const TFrameView::SStreams* Streams(size_t entry) const {
    return &window_->BufferedExperiment(entry)->GetStreams();
  }
  // Stays null in a test that calls StartRecording directly.
  TDataListBox* list_ = nullptr;
};

TEST_F(MainWindowSecondViewTest, TheSecondViewComesAndGoesWithItsAction) {
  StartRecording();
  QAction* second = Action("WindowAddSecondView");
  QAction* link = Action("WindowLink");
  auto* panel = window_->findChild<QWidget*>("PanelSecondPlot");
  EXPECT_FALSE(link->isEnabled());
  EXPECT_EQ(window_->View(1), nullptr);

  second->trigger();
  ASSERT_NE(window_->View(1), nullptr);
  EXPECT_EQ(window_->View(1)->BaseId(), 20);
  EXPECT_TRUE(panel->isVisibleTo(window_.get()));
  EXPECT_TRUE(link->isEnabled());
  EXPECT_EQ(window_->SecondViewImage(), 5);

  // Linked: the second view follows every scale change of the first.
  link->trigger();
  EXPECT_EQ(window_->View(1)->ScaleMode(), 3);
  // The order is X from, X to, Y from, Y to, so the linked view must report 40 as XTo and -3 as
  // YFrom.
  const SFloatRect box(2, 40, -3, 3);
  window_->View(0)->Plot()->SetPrimaryBoundBox(box);
  EXPECT_DOUBLE_EQ(window_->View(1)->Plot()->PrimaryBoundBox().XTo, 40);
  EXPECT_DOUBLE_EQ(window_->View(1)->Plot()->PrimaryBoundBox().YFrom, -3);
  link->trigger();
  EXPECT_EQ(window_->View(1)->ScaleMode(), 1);
  // With the link off the first view goes to 0 .. 5, and the second must keep the 40 it took over
  // earlier.
  window_->View(0)->Plot()->SetPrimaryBoundBox(SFloatRect(0, 5, 0, 1));
  EXPECT_DOUBLE_EQ(window_->View(1)->Plot()->PrimaryBoundBox().XTo, 40);

  second->trigger();
  EXPECT_EQ(window_->View(1), nullptr);
  EXPECT_FALSE(panel->isVisibleTo(window_.get()));
  EXPECT_FALSE(link->isEnabled());
  EXPECT_EQ(window_->SecondViewImage(), 6);
  second->trigger();
  ASSERT_NE(window_->View(1), nullptr);
  EXPECT_EQ(window_->View(1)->ScaleMode(), 0);  // a new view
}

TEST_F(MainWindowSecondViewTest, TheSelectedEntryGoesToTheChosenSlot) {
  StartWithTwoEntries();
  Action("WindowAddSecondView")->trigger();
  TFrameView& view = *window_->View(1);
  // Opening the view shows the selected entry in slot 0.
  ASSERT_EQ(list_->Selected(), 0);
  EXPECT_EQ(view.FindSource(Streams(1)), 0);
  EXPECT_FALSE(view.Sources()[0].Live);

  window_->findChild<QComboBox*>("ComboTraceInWindow")->setCurrentIndex(2);
  // Row 1 is entry 2, and the combo box index is the slot number, so the entry lands in slot 2 and
  // leaves slot 0 alone.
  list_->Grid()->Select(1);
  EXPECT_EQ(view.FindSource(Streams(2)), 2);

  // A new entry shows at once in slot 0 while the switch is on, not after.
  window_->AddExperimentToBuffer(ExampleFile("echo.exp").string(), "third");
  EXPECT_EQ(view.FindSource(Streams(3)), 0);
  window_->findChild<QToolButton*>("ButtonShowInWindow")->click();
  EXPECT_FALSE(window_->ShowInSecondView());
  window_->AddExperimentToBuffer(ExampleFile("echo.exp").string(), "fourth");
  EXPECT_EQ(view.FindSource(Streams(4)), -1);
  list_->Grid()->Select(0);
  // "third" pushed entry 1 out of slot 0 above, so with the switch off selecting its row must not
  // bring it back.
  EXPECT_EQ(view.FindSource(Streams(1)), -1);

  // An entry removed from the buffer leaves the view first.
  const auto* third = Streams(3);
  ASSERT_TRUE(window_->RemoveBufferedExperiment(window_->BufferedExperiment(3)));
  EXPECT_EQ(view.FindSource(third), -1);
  // Redraws after the entry is gone; a source still pointing at its streams would be used here.
  view.RefreshView();
}

TEST_F(MainWindowSecondViewTest, SelectDataOffersASlotPerMarkColour) {
  StartWithTwoEntries();
  Action("WindowAddSecondView")->trigger();
  TFrameView& second = *window_->View(1);
  ASSERT_EQ(second.FindSource(Streams(1)), 0);

  struct SSeen {
    int buttons = 0;  // mark colours plus the cross
    std::vector<std::string> names;
    std::vector<int32_t> marks;
    std::string title;
  } seen;
  bool ok = true;
  // Runs while the dialog is open, so it has to be installed before the button is clicked. It
  // holds seen and ok by reference: each dialog overwrites the record, and changing ok later turns
  // the same hook into a cancel.
  prompts_.modal = [&](QDialog& dialog) {
    seen = {};
    seen.title = dialog.windowTitle().toStdString();
    auto* list = dialog.findChild<TDataListBox*>();
    // The buttons are numbered from 0 without gaps, so the first name not found gives the count.
    while (list->findChild<QToolButton*>(QStringLiteral("MarkButton%1").arg(seen.buttons)))
      ++seen.buttons;
    for (size_t i = 0; i < list->Count(); ++i) {
      seen.names.push_back(list->ShownItem(i).Name);
      seen.marks.push_back(list->ShownItem(i).Mark);
    }
    // Row 3 (the second entry) into slot 2.
    list->Grid()->Select(2);
    // Row and button both count from 0: row 2 is "second", and button 1 puts it into slot 1.
    list->ClickMarkButton(1);
    if (ok)
      dialog.accept();
    else
      dialog.reject();
    return ok;
  };
  second.DataListButton()->click();
  EXPECT_EQ(seen.title, "Select Data");
  EXPECT_EQ(seen.buttons, 5);
  EXPECT_EQ(seen.names, (std::vector<std::string>{
                            "--[" + std::string(window_->BufferedExperiment(0)->GetName()) + "]--",
                            "first", "second"}));
  // Marks count from 1 and 0 means not shown, so a mark is the slot plus one: "first" in slot 0
  // has mark 1.
  EXPECT_EQ(seen.marks, (std::vector<int32_t>{0, 1, 0}));
  EXPECT_EQ(second.FindSource(Streams(1)), 0);
  EXPECT_EQ(second.FindSource(Streams(2)), 1);

  // Cancel changes nothing; the first view offers two colours.
  ok = false;
  window_->View(0)->DataListButton()->click();
  EXPECT_EQ(seen.buttons, 3);
  // The editor's experiment in slot 0; the entry loaded last while there was
  // no second view shows beside it in slot 1.
  EXPECT_EQ(seen.marks, (std::vector<int32_t>{1, 0, 2}));
  EXPECT_EQ(window_->View(0)->FindSource(Streams(2)), 1);
  EXPECT_EQ(window_->View(0)->FindSource(Streams(1)), -1);

  // Two rows of one colour: the later row takes the slot.
  window_->ShowMarkedData(second, {{window_->BufferedExperiment(1), 1},
                                   {window_->BufferedExperiment(0), 0},
                                   {window_->BufferedExperiment(2), 1}});
  // The list replaces the view's whole content. Mark 0 leaves the editor's experiment out, and
  // both rows with mark 1 compete for slot 0, so one source remains and the old slot 1 is empty.
  ASSERT_EQ(second.Sources().size(), 1u);
  EXPECT_EQ(second.FindSource(Streams(2)), 0);
  EXPECT_EQ(second.FindSource(Streams(1)), -1);
}

}  // namespace
