/*
 * Plays a user in the options window: scripts set its widgets by object name and press its
 * buttons, and the results are read from the options object, the settings file and grabbed
 * pictures. The fixture writes a small settings file, loads it and sets access level 3. Run
 * installs a hook that receives the dialogs the window opens, executes the window and reports
 * whether it was accepted. Values that exist just while the window is open are sampled inside the
 * script and checked after Run returns. Some tests skip Run and call FormShow and the page
 * handlers directly, which shows what acts without OK.
 */
#include "forms/dialogs/form_options.h"

#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QFontDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QToolButton>

#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "controls/spin_edit.h"
#include "core/ini_file.h"
#include "forms/dialogs/options_info_print.h"
#include "forms/dialogs/options_pages.h"
#include "forms/main/main_window_fixture.h"
#include "test_support.h"

namespace {

// Also answers the folder and file choosers.
class OptionsPrompts : public ScriptedPrompts {
public:
  // Logs the title with the start folder before answering, so a test can check which folder the
  // chooser was opened on as well as what was asked.
  std::string ChooseDirectory(QWidget*, const std::string& title,
                              const std::string& start) override {
    asked.push_back(title + " @ " + start);
    return folder;
  }
  // The third argument is neither used nor logged; the logged entry consists of title and filter.
  std::string OpenFileName(QWidget*, const std::string& title, const std::string&,
                           const std::string& filter) override {
    asked.push_back(title + " | " + filter);
    return file;
  }
  // Both choosers write to this one list, so it also records the order in which they were asked.
  std::vector<std::string> asked;
  // Empty plays a chooser that was cancelled; the folder test relies on that for the template
  // directory.
  std::string folder;
  std::string file;
};

class OptionsWindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = TestScratchDir();
    path_ = (dir_ / "settings.ini").string();
    // Later expectations lean on these values: port 3128 after a refused entry, 2000 ms shown as
    // "2 s", and format 3 shown as the first list entry. Both log files are pointed into the
    // scratch directory.
    WriteFileBytes(path_,
                   "[dir]\ntpldir=/data/tpl\ncfgdir=/data/cfg\nasavedir=/data/save\n"
                   "[Network]\nServer=0\nPort=3128\nTCPIPTimeOut=2000\n"
                   "[Action]\nTransientStreamFormat=3\n"
                   "[logging]\nClientLogFile=" +
                       (dir_ / "c.log").string() + "\nServerLogFile=" + (dir_ / "s.log").string() +
                       "\n");
    options_.LoadOptions(path_);
    // Levels above 1 make the network and directory fields editable, which the tests that change
    // them through the window depend on.
    options_.SetAccessLevel(3);
  }

  template <class T>
  T* Get(const char* name) {
    // findChild searches the whole widget tree and accepts derived classes, so asking for
    // QLineEdit or QAbstractButton also finds more special controls of that name. The check is an
    // EXPECT because an ASSERT cannot be used in a function that returns a value.
    auto* w = options_.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  void SetText(const char* name, const char* text) { Get<QLineEdit>(name)->setText(text); }
  // click() does nothing on a disabled button, so a script that presses one sees no effect rather
  // than an error.
  void Click(const char* name) { Get<QAbstractButton>(name)->click(); }
  // Runs the window: script plays the user in it; colour and font dialogs
  // take colour_ and are accepted.
  bool Run(const std::function<void()>& script) {
    // The hook holds script by reference and is therefore valid just for the duration of this Run;
    // the next Run replaces it.
    prompts_.modal = [&](QDialog& dialog) {
      // Colour and font dialogs opened by a click in the script come back into this same hook.
      // They must be answered before the script call below, or the script would start again inside
      // itself.
      if (auto* c = qobject_cast<QColorDialog*>(&dialog)) {
        c->setCurrentColor(colour_);
        c->accept();
        return true;
      }
      if (auto* f = qobject_cast<QFontDialog*>(&dialog)) {
        // Size 21 is the value the font test looks for in the print options.
        f->setCurrentFont(QFont(QStringLiteral("Serif"), 21));
        f->accept();
        return true;
      }
      // The result is reset because options_ is reused for several runs and would otherwise still
      // carry the outcome of the previous one. Scripts also read it to tell whether OK closed the
      // window or was refused.
      dialog.setResult(kOpen);
      script();
      // A window the script left open is cancelled, as Escape would.
      if (dialog.result() == kOpen) dialog.reject();
      return dialog.result() == QDialog::Accepted;
    };
    return options_.Execute();
  }
  void Ok() { Click("ButtonOK"); }
  // Brings the page (and sub-page) that holds the control to the front.
  void ShowPageOf(QWidget* control) {
    // Tab widgets can be nested, so each one that has the control somewhere below a page is
    // switched, and the others are left alone. Handling the pending events afterwards lets the
    // page change take effect before anything is grabbed or clicked.
    for (QTabWidget* tabs : options_.findChildren<QTabWidget*>())
      for (int i = 0; i < tabs->count(); ++i)
        if (tabs->widget(i)->isAncestorOf(control)) tabs->setCurrentIndex(i);
    QApplication::processEvents();
  }
  // Differs from both QDialog::Rejected (0) and QDialog::Accepted (1), so "not closed yet" can be
  // told from "cancelled".
  static constexpr int kOpen = -1;

  std::filesystem::path dir_;
  std::string path_;
  // The order of these members matters: scope_ refers to prompts_ and must follow it, and options_
  // comes last so that it is destroyed first, while the prompts are still in place.
  OptionsPrompts prompts_;
  SPromptScope scope_{prompts_};
  TFormOptions options_;
  // Three different components, so that swapping red and blue would give another number than the
  // expected 0x1E140A.
  QColor colour_{10, 20, 30};
};

// The script touches controls of many kinds before Cancel. Afterwards the file must be unchanged
// byte for byte and the settings text equal, except for the scope channel colour, which is live as
// soon as it is chosen.
TEST_F(OptionsWindowTest, CancelPutsBackEveryPageButTheEditsThatActAtOnce) {
  const std::string fileBefore = ReadFileBytes(path_);
  const std::string before = options_.ToSettingsText();
  const int32_t scopeChannelBefore = options_.Scope.ChannelColor1;
  EXPECT_FALSE(Run([&] {
    SetText("Dir_EditTPLRoot", "/elsewhere");
    SetText("Dir_EditBkupFilePrefix", "b_");
    Get<QComboBox>("ComboShowGrid")->setCurrentIndex(0);
    Get<QCheckBox>("CheckBoxPoints")->setChecked(true);
    Click("View_ButtonColTrace1");  // the working copy
    Get<QCheckBox>("Exp_CheckShowRepsXYZ")->setChecked(true);
    SetText("EditScopeMax", "77");
    Click("ButtonScopeCh1");  // live at once
    SetText("EditScreenUpdate", "1.5");
    Get<QComboBox>("ComboBoxDemonPriorityRun")->setCurrentIndex(6);
    Get<QComboBox>("ComboServer")->setCurrentIndex(2);
    SetText("EditPort", "4000");
    Get<QCheckBox>("Log_CheckBoxLog2File")->setChecked(true);
    SetText("EditQueueSize", "50");
    Click("ButtonCancel");
  }));
  EXPECT_EQ(ReadFileBytes(path_), fileBefore);
  EXPECT_EQ(options_.Scope.ChannelColor1, 0x1E140A);  // 0x00BBGGRR of (10, 20, 30)
  // Put back by hand so that the comparison of the whole settings text covers everything else.
  options_.Scope.ChannelColor1 = scopeChannelBefore;
  EXPECT_EQ(options_.ToSettingsText(), before);

  // The cancelled view colour goes live with the next OK.
  EXPECT_NE(options_.View.Traces[0].Color, 0x1E140A);
  // This run presses nothing but OK, so a changed trace colour can come just from the working copy
  // that outlived the cancelled run.
  EXPECT_TRUE(Run([&] { Ok(); }));
  EXPECT_EQ(options_.View.Traces[0].Color, 0x1E140A);
  // The file holds the colour in decimal: 30 * 65536 + 20 * 256 + 10 = 1971210.
  EXPECT_NE(ReadFileBytes(path_).find("Trace0=1971210"), std::string::npos);
}

TEST_F(OptionsWindowTest, OkConvertsWhatThePagesShow) {
  // Sampled before the script edits the fields, since the same controls are overwritten a few
  // lines later.
  bool shownTimeout = false, shownFormat = false;
  EXPECT_TRUE(Run([&] {
    // Stored 2000 ms shows as 2 s; TransientStreamFormat 3 as the first entry.
    shownTimeout = Get<QLineEdit>("EditTimeout")->text() == "2 s";
    shownFormat = Get<QComboBox>("Act_ExpAcqFormat")->currentText() == "As in the experiment";
    // With neither points nor lines ticked no style would be left; the expectation is that OK then
    // stores lines, checked on the first trace and on a later one.
    Get<QCheckBox>("CheckBoxPoints")->setChecked(false);
    Get<QCheckBox>("CheckBoxLines")->setChecked(false);
    // The field is in seconds and the member in milliseconds, so 2.5 s must arrive as 2500.
    SetText("EditTimeout", "2.5 s");
    // Chosen by text because the list position is not the stored number: this entry stores 2,
    // while the stored 3 appears as the first entry.
    Get<QComboBox>("Act_ExpAcqFormat")->setCurrentText("floating point (4 bytes)");
    // Length, tick and sample format are joined into one number in the file. The length sits above
    // the low byte: 300 * 256 = 76800, and the remaining 5 of 76805 comes from the ticked box and
    // the 16 bit choice.
    SetText("Net_EditScopeXComp", "300");
    Get<QCheckBox>("Net_CheckScopeXComp")->setChecked(true);
    Get<QComboBox>("Net_ComboScopeComp")->setCurrentText("16 bit");
    // Just one of the three boxes is ticked, so ShowFlags must be exactly the date's bit, 2.
    Get<QCheckBox>("CheckBoxShowDate")->setChecked(true);
    Get<QCheckBox>("CheckBoxShowTime")->setChecked(false);
    Get<QCheckBox>("CheckBoxShowSender")->setChecked(false);
    // Again a single ticked box, set against three cleared ones, so the permission mask must be
    // exactly 8.
    Get<QCheckBox>("CheckPlotAllowYSc")->setChecked(true);
    Get<QCheckBox>("CheckPlotAllowXSh")->setChecked(false);
    Get<QCheckBox>("CheckPlotAllowYSh")->setChecked(false);
    Get<QCheckBox>("CheckPlotAllowXSc")->setChecked(false);
    Ok();
  }));
  EXPECT_TRUE(shownTimeout);
  EXPECT_TRUE(shownFormat);
  EXPECT_EQ(options_.View.Traces[0].Style, kTraceStyleLines);
  EXPECT_EQ(options_.View.Traces[3].Style, kTraceStyleLines);
  EXPECT_EQ(options_.Network.TCPIPTimeOut, 2500);
  EXPECT_EQ(options_.TransientStreamFormat, 2);
  EXPECT_EQ(options_.ShowFlags, 2);
  EXPECT_EQ(options_.View.Plot.ScalePermission, 8);
  // A separate reader on the same path checks what was written to disk, not what the window holds
  // in memory.
  SIniFileEx ini(path_);
  EXPECT_EQ(ini.ReadInteger("Network", "CompressionScope", 0), 76805);
  EXPECT_EQ(ini.ReadInteger("Network", "TCPIPTimeOut", 0), 2500);
}

// The backup prefix is kept as typed and the temporary one gets "tmp_" in front, so "run_" twice
// becomes "run_" and "tmp_run_".
TEST_F(OptionsWindowTest, EqualPrefixesMakeTheTemporaryOneDifferent) {
  EXPECT_TRUE(Run([&] {
    SetText("Dir_EditBkupFilePrefix", "run_");
    SetText("Dir_EditTmpFilePrefix", "run_");
    Ok();
  }));
  EXPECT_EQ(options_.Runner.BackupPrefix, "run_");
  EXPECT_EQ(options_.Runner.TempPrefix, "tmp_run_");
}

TEST_F(OptionsWindowTest, DefaultThenCancelUndoesTheReset) {
  options_.Server = kRoleServer;
  // Set in memory and different from the 3128 in the file, so a Cancel that reloaded the file
  // would fail here just like one that kept the defaults.
  options_.Network.Port = 4321;
  const std::string before = options_.ToSettingsText();
  EXPECT_FALSE(Run([&] {
    Click("ButtonDefault");
    Click("ButtonCancel");
  }));
  EXPECT_EQ(options_.Server, kRoleServer);
  EXPECT_EQ(options_.Network.Port, 4321);
  EXPECT_EQ(options_.TplDir, "/data/tpl");
  EXPECT_EQ(options_.ToSettingsText(), before);
}

// Every number field refuses a text that is no number or out of its range
// with a message naming it; OK then stores nothing and the window stays
// open on the field's page.
// Number fields are spin edits: a unit with an SI prefix is typed, the arrow
// keys step by the field's increment, and the print borders reach the
// preview while they are typed.
TEST_F(OptionsWindowTest, NumberFieldsTakeUnitsPrefixesAndArrowSteps) {
  struct SCase {
    const char* field;
    const char* typed;
    // Given in the unit of the member, not of the field: "1500 ms" is typed into a field that
    // shows seconds and is stored as 1500, while "250 ms" is stored as 0.25.
    double value;
    std::function<double(const TFormOptions&)> stored;
  };
  const std::vector<SCase> cases = {
      {"EditScreenUpdate", "250 ms", 0.25, [](auto& o) { return o.ScreenUpdate; }},
      {"EditTimeout", "1500 ms", 1500, [](auto& o) { return o.Network.TCPIPTimeOut; }},
      {"EditArm2TrigDelay", "20 us", 20e-6, [](auto& o) { return o.Runner.ArmDelay; }},
      {"Act_EditExpCopySize", "2 MB", 2e6, [](auto& o) { return o.ExpSaveCopyExpSize; }},
      {"Print_EditBorderX", "0.125", 0.125, [](auto& o) { return o.PrintBorderX; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // The prompts live as long as the fixture, so messages of the previous case have to go before
    // this one is judged.
    prompts_.messages.clear();
    EXPECT_TRUE(Run([&] {
      SetText(c.field, c.typed);
      Ok();
    }));
    // The streamed part is evaluated just when the check fails, that is when there is a message,
    // so front() is not reached on an empty list.
    EXPECT_TRUE(prompts_.messages.empty()) << prompts_.messages.front();
    // The tolerance is relative because the values run from 20e-6 to 2e6. A fixed 1e-6 would
    // accept an arm delay that is 5 % off.
    EXPECT_NEAR(c.stored(options_), c.value, std::fabs(c.value) * 1e-6);
  }

  struct SStep {
    const char* field;
    Qt::Key key;
    std::function<double(const TFormOptions&)> stored;
    // Change of the stored member after one key press, negative for the down arrow.
    double change;
  };
  const std::vector<SStep> steps = {
      {"EditHintx", Qt::Key_Up, [](auto& o) { return o.View.Plot.HintPrecX; }, 1},
      {"Print_EditBorderY", Qt::Key_Down, [](auto& o) { return o.PrintBorderY; }, -0.01},
      {"EditScreenUpdate", Qt::Key_Up, [](auto& o) { return o.ScreenUpdate; }, 0.001},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.field);
    // Read anew for each step because the cases above have already stored values. Screen update,
    // for example, starts here at 0.25 and must end at 0.251.
    const double before = st.stored(options_);
    EXPECT_TRUE(Run([&] {
      QTest::keyClick(Get<QLineEdit>(st.field), st.key);
      Ok();
    }));
    EXPECT_NEAR(st.stored(options_), before + st.change, 1e-6);
  }

  // A border typed reaches the options (and the preview) before OK.
  bool live = false;
  // The script presses no button, so Run cancels the window and its result is of no interest. What
  // counts is sampled while the window is still open.
  Run([&] {
    auto* border = Get<QLineEdit>("Print_EditBorderX");
    // Selecting first makes the typed keys replace the old text instead of being added to it.
    border->selectAll();
    QTest::keyClicks(border, QStringLiteral("0.05"));
    live = std::fabs(options_.PrintBorderX - 0.05) < 1e-6;
  });
  EXPECT_TRUE(live);
}

TEST_F(OptionsWindowTest, NumberFieldsRefuseBadTextsByName) {
  struct SCase {
    const char* field;
    // The name the user sees in the message, which is not the object name used to find the field.
    const char* name;
    // A well-formed number beyond a limit of the field, such as 65536 for the port. It exercises
    // the range check, where "abc" and the empty text already fail as numbers.
    const char* outside;
    std::function<double(const TFormOptions&)> value;
  };
  const std::vector<SCase> cases = {
      {"EditScreenUpdate", "Screen update", "5.5", [](auto& o) { return o.ScreenUpdate; }},
      {"EditPort", "Port", "65536", [](auto& o) { return o.Network.Port; }},
      {"EditQueueSize", "Queue size", "4", [](auto& o) { return o.QueueSize; }},
      {"Act_EditVBLength", "Trace Length", "1001", [](auto& o) { return o.Runner.TuneVBLength; }},
      {"EditTimeout", "Timeout", "-1", [](auto& o) { return o.Network.TCPIPTimeOut; }},
      {"EditHintx", "Hint x", "11", [](auto& o) { return o.View.Plot.HintPrecX; }},
      {"EditLineWidthCh", "Trace width Channel", "0",
       [](auto& o) { return o.Scope.LineWidthChannel; }},
      {"EditArm2TrigDelay", "Arm To Trigger Delay", "-2",
       [](auto& o) { return o.Runner.ArmDelay; }},
      {"Net_EditArrayXComp", "Max trace length (Main array)", "5001",
       [](auto& o) { return o.CompressionLength[kCompressArray]; }},
      {"Print_EditBorderY", "Border Y", "0.4", [](auto& o) { return o.PrintBorderY; }},
      {"Print_EditTickHeightX", "X Tick Height", "0.12",
       [](auto& o) { return o.Print.XTickHeight; }},
  };
  // Taken once for the whole table: none of the refused entries may reach the file.
  const std::string fileBefore = ReadFileBytes(path_);
  for (const auto& c : cases) {
    for (const char* text : {"abc", "", c.outside}) {
      SCOPED_TRACE(std::string(c.field) + " \"" + text + "\"");
      const double before = c.value(options_);
      prompts_.messages.clear();
      bool stayedOpen = false;
      bool onPage = false;
      EXPECT_FALSE(Run([&] {
        SetText(c.field, text);
        Click("ButtonOK");
        // Must be read before Cancel is pressed, because Cancel sets the result itself. After a
        // refused OK it still holds the open marker set by Run.
        stayedOpen = options_.result() != QDialog::Accepted;
        auto* field = Get<QLineEdit>(c.field);
        auto* pages = Get<QTabWidget>("PageControl1");
        // The outer tab widget is the one asked, so this proves that the refusal left the window
        // on the page with the field.
        onPage = pages->currentWidget()->isAncestorOf(field);
        Click("ButtonCancel");
      }));
      EXPECT_TRUE(stayedOpen);
      EXPECT_TRUE(onPage);
      // An ASSERT, because the next check reads the first element.
      ASSERT_EQ(prompts_.messages.size(), 1u);
      // rfind with position 0 can match just at the start, which makes it a prefix test. The colon
      // closes the name, so a longer name with the same beginning does not pass.
      EXPECT_EQ(prompts_.messages[0].rfind(std::string(c.name) + ":", 0), 0u)
          << prompts_.messages[0];
      EXPECT_EQ(c.value(options_), before);
    }
  }
  EXPECT_EQ(ReadFileBytes(path_), fileBefore);
}

// Typed and confirmed with Enter, a value outside a field's range or not
// whole stays as typed and OK refuses it with the range named: it is never
// brought silently to the nearest value the field takes.
TEST_F(OptionsWindowTest, EnterNeverBringsATypedValueToTheRange) {
  const struct {
    const char* field;
    const char* typed;
    // The complete message, compared word for word below.
    const char* said;
  } cases[] = {
      {"EditScopeMax", "0.7", "Max: 0.7 is not a whole number."},
      {"EditDemonWaitTime", "2.5",
       "Communication warning: 2.5 s is not a whole number of seconds."},
      {"EditHintx", "1e30", "Hint x: 1e30 is outside 0 .. 10."},
      {"EditScopeHintx", "99", "Scope hint x: 99 is outside 0 .. 10."},
      {"EditLineWidthCh", "-3", "Trace width Channel: -3 is outside 1 .. 3."},
      {"EditHinty", "2,5",
       "Hint y: \"2,5\" is not a number. It has a decimal comma: numbers are "
       "written with a point (\"2.5\")."},
  };
  const std::string fileBefore = ReadFileBytes(path_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    prompts_.messages.clear();
    std::string shown;
    bool stayedOpen = false;
    EXPECT_FALSE(Run([&] {
      auto* edit = Get<QLineEdit>(c.field);
      edit->setFocus();
      edit->selectAll();
      QTest::keyClicks(edit, QString::fromLatin1(c.typed));
      // Return confirms the entry inside the field, and the text is read before OK is pressed, so
      // any change to it would come from Return alone.
      QTest::keyClick(edit, Qt::Key_Return);
      shown = edit->text().toStdString();
      Click("ButtonOK");
      stayedOpen = options_.result() != QDialog::Accepted;
      Click("ButtonCancel");
    }));
    // Compared as a prefix because the field may add its unit to what was typed.
    EXPECT_EQ(shown.rfind(c.typed, 0), 0u) << "Enter changed what was typed: " << shown;
    EXPECT_TRUE(stayedOpen);
    EXPECT_EQ(prompts_.messages, std::vector<std::string>{c.said});
  }
  EXPECT_EQ(ReadFileBytes(path_), fileBefore);
}

TEST_F(OptionsWindowTest, NetworkAndDirectoriesFollowTheAccessLevel) {
  for (uint8_t level : {uint8_t{1}, uint8_t{3}}) {
    SCOPED_TRACE(level);
    // Reloading gives both levels the same start.
    options_.LoadOptions(path_);
    options_.SetAccessLevel(level);
    bool enabled = false;
    EXPECT_TRUE(Run([&] {
      // One field of each page stands for the whole page here.
      enabled =
          Get<QLineEdit>("EditHost")->isEnabled() && Get<QLineEdit>("Dir_EditCFGRoot")->isEnabled();
      // setText works on disabled fields too. At level 1 the widgets therefore really hold the new
      // texts, and the test shows that OK does not take them over.
      Get<QLineEdit>("EditHost")->setText("10.0.0.9");
      Get<QLineEdit>("EditPort")->setText("abc");  // not read where it cannot be changed
      Get<QLineEdit>("Dir_EditCFGRoot")->setText("/other");
      Get<QComboBox>("ComboServer")->setCurrentIndex(kRoleClient);
      // At level 1 the port keeps "abc" and OK must still succeed, since the field is not read. At
      // level 3 the same text would be refused, so a valid number replaces it.
      Get<QLineEdit>("EditPort")->setText(level > 1 ? "3129" : "abc");
      Ok();
    }));
    EXPECT_EQ(enabled, level > 1);
    // The settings file has no Host entry, so the value expected at level 1 is the one LoadOptions
    // leaves without it.
    EXPECT_EQ(options_.Network.Host, level > 1 ? "10.0.0.9" : "127.0.0.1");
    EXPECT_EQ(options_.CfgDir, level > 1 ? "/other" : "/data/cfg");
    EXPECT_EQ(options_.Server, level > 1 ? kRoleClient : kRoleNoNetwork);
  }
}

// Where the level cannot change the network page, its numbers look as
// read-only as its texts: the disabled text of the style (even for a field
// that once showed a refused text in red), and spin buttons drawn in the
// disabled ink, not in the black of buttons one can press.
TEST_F(OptionsWindowTest, TheNetworkPageLooksReadOnlyBelowItsLevel) {
  const char* numbers[] = {"EditPort",        "EditTimeout",     "Net_EditScopeXComp",
                           "Net_EditVBXComp", "Net_EditSBXComp", "Net_EditArrayXComp",
                           "Network_DSport",  "Network_DS_ID"};
  // Filled in the pass at level 3 and read in the pass at level 1.
  std::map<std::string, QColor> editable;
  // The order is essential: level 3 records the editable colours and leaves each field with a
  // refused text, and level 1 then has to show that neither the red nor the editable colour
  // lingers.
  for (uint8_t level : {uint8_t{3}, uint8_t{1}}) {
    SCOPED_TRACE(level);
    options_.SetAccessLevel(level);
    Run([&] {
      ShowPageOf(Get<QLineEdit>("EditHost"));
      // The host is a plain text field and serves as the reference for how a text looks at this
      // level.
      const QColor hostText = Get<QLineEdit>("EditHost")->palette().color(QPalette::Text);
      for (const char* name : numbers) {
        SCOPED_TRACE(name);
        auto* edit = Get<QLineEdit>(name);
        EXPECT_EQ(edit->isEnabled(), level > 1);
        const QColor text = edit->palette().color(QPalette::Text);
        QWidget* button = nullptr;
        // The spin button is a child of the edit and is recognised by its class name through the
        // meta-object system.
        for (QWidget* child : edit->findChildren<QWidget*>())
          if (child->inherits("SSpinButton")) button = child;
        // Inside the lambda an ASSERT leaves just the script; Run then cancels the window.
        ASSERT_NE(button, nullptr);
        const QImage buttonPicture = button->grab().toImage();
        if (level > 1) {
          editable[name] = text;
          edit->setText(QStringLiteral("abc"));  // refused: red, then cancelled
          continue;
        }
        EXPECT_EQ(text, hostText) << text.name().toStdString();
        // Guards the comparison with the host: without it, both fields looking editable would also
        // count as equal.
        EXPECT_NE(text, editable[name]) << text.name().toStdString();
        // The ink is taken from the Active group although the button is disabled, because that is
        // the colour a pressable button would use. Not a single pixel of the picture may have it.
        const QColor ink = button->palette().color(QPalette::Active, QPalette::WindowText);
        int inked = 0;
        for (int y = 0; y < buttonPicture.height(); ++y)
          for (int x = 0; x < buttonPicture.width(); ++x)
            inked += buttonPicture.pixelColor(x, y) == ink;
        EXPECT_EQ(inked, 0) << "the spin button is drawn as if it could be pressed";
      }
    });
  }
}

// The colour buttons show their caption in the colour they hold on a face
// it reads on (contrast at least 4.5, as for body text), white and pale
// colours included; drawn offscreen and measured on the picture.
TEST_F(OptionsWindowTest, ColourCaptionsCanBeReadWhateverTheColour) {
  // Relative luminance: each channel is made linear by undoing the sRGB curve, then weighted by
  // how bright the eye sees it. The result runs from 0 for black to 1 for white.
  auto luminance = [](const QColor& c) {
    auto linear = [](double v) {
      return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
  };
  // The lighter colour is divided by the darker one, so the order of the arguments does not
  // matter. Black on white gives 1.05 / 0.05 = 21, equal colours give 1.
  auto contrast = [&](const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
  };
  // White, pale yellow, pale greys, the mid greys either side of the
  // turn, black, red, yellow, navy.
  const QRgb colours[] = {0xFFFFFF, 0xFFFFC8, 0xE0E0E0, 0xF0F0F0, 0x808080,
                          0x767676, 0x000000, 0xFF0000, 0xFFFF00, 0x000080};
  for (const QRgb rgb : colours) {
    const QColor colour(rgb);
    SCOPED_TRACE(colour.name().toStdString());
    // Packed with red in the lowest byte, the reverse of QRgb: 0xFFFFC8 becomes 0xC8FFFF.
    options_.Scope.ChannelColor1 = colour.red() | colour.green() << 8 | colour.blue() << 16;
    Run([&] {
      auto* button = Get<QPushButton>("ButtonScopeCh1");
      ShowPageOf(button);
      const QImage picture = button->grab().toImage();
      // Pixels are counted by exact value including alpha. QColor built from a QRgb is opaque, so
      // its rgb() can be looked up here directly.
      std::map<QRgb, int> count;
      for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) ++count[picture.pixel(x, y)];
      // The most frequent pixel value is taken as the face, as the background covers more of the
      // button than the caption does.
      const auto face = std::max_element(count.begin(), count.end(), [](auto& a, auto& b) {
                          return a.second < b.second;
                        })->first;
      EXPECT_GE(contrast(colour, QColor(face)), 4.5)
          << "face " << QColor(face).name().toStdString();
      // The caption itself is drawn in the colour the button holds.
      EXPECT_GT(count[colour.rgb()], 0);
    });
  }
}

TEST_F(OptionsWindowTest, ColourFolderAndFontChoicesGoThroughThePrompts) {
  // The view buttons flip one bit of these values and leave the rest, so the expectation is the
  // old value with that bit inverted, whatever it was.
  const uint8_t mainBefore = options_.OnStartMainViewPort;
  const uint8_t secondBefore = options_.OnStartSecondaryViewPort;
  EXPECT_FALSE(Run([&] {
    // Opens a font dialog, which the hook in Run accepts with its fixed font.
    Click("Prt_FontAxisButton");
    Click("Act_ExpRunView1Buffer");
    Click("Act_ExpRunView2Array");
    Click("ButtonCancel");
  }));
  // Fonts and view-state toggles act at once; Cancel keeps them.
  EXPECT_EQ(options_.Print.LabelFontSize, 21);
  EXPECT_FALSE(options_.Print.LabelFontName.empty());
  EXPECT_EQ(options_.OnStartMainViewPort, mainBefore ^ 4);
  EXPECT_EQ(options_.OnStartSecondaryViewPort, secondBefore ^ 16);
  // A chosen folder and log file go into their fields; a cancelled one changes nothing.
  EXPECT_TRUE(Run([&] {
    prompts_.folder = "/picked/cfg";
    Click("ButtonCFG");
    // From here on the folder chooser answers as if cancelled, so the template directory must keep
    // its loaded value.
    prompts_.folder.clear();
    Click("ButtonTPL");
    prompts_.file = "/logs/c.log";
    Click("ButtonClientLogFile");
    Ok();
  }));
  EXPECT_EQ(options_.CfgDir, "/picked/cfg");
  EXPECT_EQ(options_.TplDir, "/data/tpl");
  EXPECT_EQ(options_.ClientLogFile, "/logs/c.log");
  // The list covers both runs. The first adds nothing, since fonts do not go through these
  // choosers, and the start folders are the values the fields held before anything was picked.
  EXPECT_EQ(prompts_.asked, (std::vector<std::string>{
                                "Select Configuration directory @ /data/cfg",
                                "Select Template directory @ /data/tpl",
                                "Select Log File | Log Files (*.log)|*.log|All Files (*.*)|*.*"}));
  // The inert controls say so.
  for (const char* name : {"CheckBox1", "EditMessageSize", "Act_RunFileDialog"}) {
    auto* w = options_.findChild<QWidget*>(QString::fromLatin1(name));
    ASSERT_NE(w, nullptr) << name;
    EXPECT_FALSE(w->isEnabled()) << name;
    EXPECT_EQ(w->toolTip(), "No function") << name;
  }
}

TEST_F(OptionsWindowTest, RecentListButtonsAtTheEnds) {
  options_.RecentFiles = {"a.cfg", "b.cfg", "c.cfg"};
  // Fills the list widget from RecentFiles. The handlers called below then change RecentFiles at
  // once, with no OK involved.
  options_.FormShow();
  auto* list = Get<QListWidget>("Act_ListStartup");
  list->setCurrentRow(0);
  options_.ActionPage().Misc_ButtonConfigList(TOptionsActionPage::ListButton::kMoveUp);
  list->setCurrentRow(2);
  options_.ActionPage().Misc_ButtonConfigList(TOptionsActionPage::ListButton::kMoveDown);
  // Row -1 means that nothing is selected, so there is nothing to remove.
  list->setCurrentRow(-1);
  options_.ActionPage().Misc_ButtonConfigList(TOptionsActionPage::ListButton::kRemove);
  EXPECT_EQ(options_.RecentFiles, (std::vector<std::string>{"a.cfg", "b.cfg", "c.cfg"}));
  list->setCurrentRow(1);
  options_.ActionPage().Misc_ButtonConfigList(TOptionsActionPage::ListButton::kMoveUp);
  EXPECT_EQ(options_.RecentFiles, (std::vector<std::string>{"b.cfg", "a.cfg", "c.cfg"}));
  // The selection follows the moved entry, so pressing the button again would act on the same
  // file.
  EXPECT_EQ(list->currentRow(), 0);
}

// ---------------------------------------------------------------------------
// Page "Information"

TEST_F(OptionsWindowTest, InformationPageEditsTheDefinitions) {
  options_.Runner.ExperimentInfo.options.clear();
  options_.FormShow();
  Get<QComboBox>("Info_ComboInfo")->setCurrentIndex(1);
  // Called explicitly because setting an index that is already current sends no change signal.
  options_.InformationPage().Info_ComboInfoChange();
  options_.InformationPage().Info_ButtonClick(TOptionsInformationPage::InfoButton::kAdd);
  // Refers to the vector itself, not to an element, so it stays valid when adding definitions
  // makes the vector reallocate.
  auto& list = options_.Runner.ExperimentInfo.options;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "new_field");
  EXPECT_EQ(Get<QComboBox>("Info_ComboType")->currentText(), "Text string");
  EXPECT_EQ(Get<QLabel>("Info_TextOptions")->text(), "Options: string length.");
  EXPECT_EQ(Get<QLineEdit>("Info_EditSettings")->text(), "1");

  // Memo and Required; bits 12..15 stay.
  list[0].type = static_cast<uint16_t>(list[0].type | 0x1000);
  Get<QComboBox>("Info_ComboType")->setCurrentText("Memo");
  Get<QCheckBox>("Info_CheckRequired")->setChecked(true);
  Get<QLineEdit>("Info_EditName")->setText("operator");
  options_.InformationPage().Info_ApplyButtonClick();
  // Memo with Required gives 257 (0x101). The 0x1000 put in by hand must survive next to it,
  // making 0x1101.
  EXPECT_EQ(list[0].type, 0x1000 + 257);
  EXPECT_EQ(list[0].name, "operator");

  options_.InformationPage().Info_ButtonClick(TOptionsInformationPage::InfoButton::kAdd);
  options_.InformationPage().Info_ButtonClick(TOptionsInformationPage::InfoButton::kAdd);
  ASSERT_EQ(list.size(), 3u);
  // Renamed directly so that swapping entries becomes visible in names().
  list[1].name = "second";
  auto* fields = Get<QListWidget>("Info_ListFields");
  // Nothing selected: apply, remove and the moves change nothing.
  const auto names = [&] {
    // Name and type go into the snapshot together, so an apply that altered just the type would be
    // noticed too.
    std::vector<std::string> n;
    for (const auto& d : list) n.push_back(d.name + "/" + std::to_string(d.type));
    return n;
  };
  const auto before = names();
  using InfoButton = TOptionsInformationPage::InfoButton;
  for (auto which : {InfoButton::kRemove, InfoButton::kMoveUp, InfoButton::kMoveDown}) {
    // The selection is cleared before each call, in case the previous handler selected a row.
    fields->setCurrentRow(-1);
    options_.InformationPage().Info_ButtonClick(which);
  }
  fields->setCurrentRow(-1);
  options_.InformationPage().Info_ApplyButtonClick();
  // First up and last down change nothing either.
  fields->setCurrentRow(0);
  options_.InformationPage().Info_ButtonClick(TOptionsInformationPage::InfoButton::kMoveUp);
  fields->setCurrentRow(2);
  options_.InformationPage().Info_ButtonClick(TOptionsInformationPage::InfoButton::kMoveDown);
  EXPECT_EQ(names(), before);

  fields->setCurrentRow(2);
  options_.InformationPage().Info_ButtonClick(TOptionsInformationPage::InfoButton::kRemove);
  EXPECT_EQ(list.size(), 2u);
  // After a removal the first definition is selected, not the neighbour of the removed one, and
  // the edit fields follow it.
  EXPECT_EQ(fields->currentRow(), 0);
  EXPECT_EQ(Get<QLineEdit>("Info_EditName")->text(), "operator");
}

// ---------------------------------------------------------------------------
// Page "Print"

TEST(PrintPreview, BordersAndTicks) {
  // Borders are fractions of the page size: 0.125 * 200 = 25 at the left and right, 0.25 * 100 =
  // 25 at the top and bottom, which leaves 25 .. 175 by 25 .. 75.
  const auto p = MakePrintPreview(200, 100, 0.125, 0.25, 0.05, 0.05);
  EXPECT_EQ(p.Left, 25);
  EXPECT_EQ(p.Right, 175);
  EXPECT_EQ(p.Top, 25);
  EXPECT_EQ(p.Bottom, 75);

  struct SCase {
    // The sign selects the drawing: zero gives no lines, a negative height dotted lines without a
    // tick length, a positive one solid ticks.
    double tick;
    size_t lines;
    bool dotted;
    int length;
  };
  // Inner height 80 (borders 0, 0.1 on 100 x 100); X step (100 + 6) / 4 = 26.
  for (const auto& c :
       {SCase{0, 0, false, 0}, SCase{-0.01, 3, true, 0}, SCase{0.05, 6, false, 4}}) {
    SCOPED_TRACE(c.tick);
    const auto q = MakePrintPreview(100, 100, 0, 0.1, c.tick, 0);
    // The expected tick length is derived from this height, 0.05 * 80 = 4, so the case stops here
    // if the height is off.
    ASSERT_EQ(q.Bottom - q.Top, 80);
    EXPECT_EQ(q.XTicks.size(), c.lines);
    EXPECT_EQ(q.XTickLength, c.length);
    for (const auto& line : q.XTicks) EXPECT_EQ(line.Dotted, c.dotted);
    if (c.tick > 0) {
      // The first tick starts one pixel inside the frame and runs down by the tick length.
      EXPECT_EQ(q.XTicks[0].Y1, q.Top + 1);
      EXPECT_EQ(q.XTicks[0].Y2, q.Top + 4 + 1);
    }
    EXPECT_TRUE(q.YTicks.empty());
  }
  // The picture: white page, red frame of the plot area.
  const QImage image = DrawPrintPreview(200, 100, p);
  EXPECT_EQ(image.pixelColor(100, 50), QColor(Qt::white));
  // The upper edge of the frame lies at 25; either that row or the one above it may carry the red
  // line, depending on how the pen falls on the pixels.
  const bool frame = image.pixelColor(100, 24) == QColor(255, 0, 0) ||
                     image.pixelColor(100, 25) == QColor(255, 0, 0);
  EXPECT_TRUE(frame);
}

TEST_F(OptionsWindowTest, BordersAreStoredAsTheyAreTyped) {
  options_.FormShow();
  auto* border = Get<QLineEdit>("Print_EditBorderX");
  border->setText("0.125");
  // The page's handler is called directly, and the member must have the new value with no OK
  // pressed.
  options_.PrintPage().EditPrintBorderValueModified();
  EXPECT_FLOAT_EQ(options_.PrintBorderX, 0.125f);
  border->setText("0.9");  // out of range: left for OK to refuse
  options_.PrintPage().EditPrintBorderValueModified();
  EXPECT_FLOAT_EQ(options_.PrintBorderX, 0.125f);
}

// The settings' own tick height (0.1, the default) is shown and kept as it
// is, not clamped to a narrower field.
TEST_F(OptionsWindowTest, ThePrintPageShowsAndKeepsTheSettingsTickHeights) {
  // Asserted first, because the test says nothing about 0.1 being kept unless the settings start
  // with it.
  ASSERT_DOUBLE_EQ(options_.Print.XTickHeight, 0.1);
  ASSERT_DOUBLE_EQ(options_.Print.YTickHeight, 0.1);
  std::string shownX, shownY;
  EXPECT_TRUE(Run([&] {
    shownX = Get<QLineEdit>("Print_EditTickHeightX")->text().toStdString();
    shownY = Get<QLineEdit>("Print_EditTickHeightY")->text().toStdString();
    Ok();
  }));
  EXPECT_EQ(shownX, "0.1");
  EXPECT_EQ(shownY, "0.1");
  EXPECT_DOUBLE_EQ(options_.Print.XTickHeight, 0.1);
  EXPECT_DOUBLE_EQ(options_.Print.YTickHeight, 0.1);
}

// The member a bound control stands for, as the window keeps it after OK.
SOptionField StoredField(TFormOptions& o, const SOptionRow& row) {
  // Rows with a view accessor are resolved against the live View, not the working copy that the
  // window edits, so they show a new value just after OK has copied it over.
  return row.view ? row.view(o.View) : row.Field(o);
}

// The variant holds a pointer to the member, and the visitor reads whatever number type it points
// to. Fractions are cut off and a text member gives 0, so this suits flags and list entries. The
// branch must be constexpr, since the cast would not compile for a string.
int64_t WholeOf(const SOptionField& field) {
  return std::visit(
      [](auto* value) -> int64_t {
        using T = std::remove_pointer_t<decltype(value)>;
        if constexpr (std::is_arithmetic_v<T>)
          return static_cast<int64_t>(*value);
        else
          return 0;
      },
      field);
}

// Same reading as WholeOf but as double, so fractions survive for the number fields.
double NumberOf(const SOptionField& field) {
  return std::visit(
      [](auto* value) -> double {
        using T = std::remove_pointer_t<decltype(value)>;
        if constexpr (std::is_arithmetic_v<T>)
          return static_cast<double>(*value);
        else
          return 0;
      },
      field);
}

// Every control bound to a row stores what the user set in it, and shows
// that again: a control bound to another row, a list with the wrong entries
// or a lost scale changes a value below. Every row that names a page is
// bound there, but for the few its page shows with code of its own; a colour
// button edits its row's member.
TEST_F(OptionsWindowTest, EveryBoundControlStoresWhatItShows) {
  using Kind = TOptionsPage::SBound::Kind;
  auto* tabs = Get<QTabWidget>("PageControl1");
  // The tab widgets are cast without a check, so each page of PageControl1 has to be a
  // TOptionsPage.
  std::vector<const TOptionsPage*> pages;
  for (int i = 0; i < tabs->count(); ++i)
    pages.push_back(static_cast<const TOptionsPage*>(tabs->widget(i)));
  // What the user set: a flag, an entry, a number (in the field's unit) or a text.
  std::map<const QWidget*, double> set;
  std::map<const QWidget*, std::string> texts;
  EXPECT_TRUE(Run([&] {
    for (const TOptionsPage* page : pages)
      for (const auto& b : page->Bound()) {
        // Colour buttons match none of the branches below and are left alone here. After OK they
        // are checked by the member they point to.
        const std::string key = b.row->key;
        if (b.kind == Kind::kFlag) {
          auto* button = static_cast<QAbstractButton*>(b.control);
          const bool on = !button->isChecked();
          // A radio button clears by checking its neighbour.
          if (auto* radio = qobject_cast<QRadioButton*>(button); radio && !on) {
            for (auto* other : radio->parentWidget()->findChildren<QRadioButton*>())
              if (other != radio) other->setChecked(true);
          } else {
            button->setChecked(on);
          }
          set[b.control] = on;
        } else if (b.kind == Kind::kChoice) {
          auto* list = static_cast<QComboBox*>(b.control);
          // Moves on to the next entry and wraps at the end, so the choice differs from the stored
          // one in a list of two or more.
          list->setCurrentIndex((list->currentIndex() + 1) % list->count());
          set[b.control] = list->currentIndex();
        } else if (b.kind == Kind::kText) {
          // The key is part of the text, so two text fields bound to each other's rows cannot both
          // pass.
          texts[b.control] = "v_" + key;
          static_cast<QLineEdit*>(b.control)->setText(QString::fromStdString(texts[b.control]));
        } else if (b.kind == Kind::kNumber) {
          auto* spin = qobject_cast<SSpinEdit*>(b.control);
          ASSERT_NE(spin, nullptr) << key;
          // Brings the member into the unit of the field: a timeout of 2000 ms with a scale of
          // 1000 is 2.
          const double now = NumberOf(StoredField(options_, *b.row)) / b.scale;
          // Members that are neither double nor float are integers, and a fraction typed for them
          // would be refused.
          const bool whole = !std::holds_alternative<double*>(b.row->Field(options_)) &&
                             !std::holds_alternative<float*>(b.row->Field(options_));
          double value = now;
          // Aims at 3/8 of the field's range and falls back to 5/8 if that happens to be the
          // current value, so the field really changes.
          for (const double part : {0.375, 0.625}) {
            value = spin->MinValue() + (spin->MaxValue() - spin->MinValue()) * part;
            // Two digits, as a user types; whole in the member.
            if (value != 0) {
              // The unit is the place of the second significant digit: for 1234 the logarithm's
              // floor is 3, the unit 100, and the value becomes 1200. Zero is kept out because it
              // has no finite logarithm.
              const double unit = std::pow(10, std::floor(std::log10(std::fabs(value))) - 1);
              value = std::round(value / unit) * unit;
            }
            // Rounded in the member's unit, not the field's: with a scale of 1000, 2.34 is 2340
            // and stays, while with a scale of 1 it becomes 2.
            if (whole) value = std::round(value * b.scale) / b.scale;
            if (value != now) break;
          }
          // Records the rounded value, which is the one typed, for the comparisons after OK.
          set[b.control] = value;
          QString typed = QString::number(value, 'g', 12);
          if (!spin->Unit().isEmpty()) typed += " " + spin->Unit();
          spin->setText(typed);
        }
      }
    Ok();
  })) << (prompts_.messages.empty() ? "" : prompts_.messages.back())
      << (prompts_.errors.empty() ? "" : prompts_.errors.back());

  std::set<std::string> bound;
  for (const TOptionsPage* page : pages)
    for (const auto& b : page->Bound()) {
      const std::string key = std::string(b.row->section) + "/" + b.row->key;
      SCOPED_TRACE(key);
      // insert reports false for a key already present, so two controls bound to the same row fail
      // here.
      EXPECT_TRUE(bound.insert(key).second);
      EXPECT_EQ(page->objectName().toStdString(), b.row->page);
      const SOptionField stored = StoredField(options_, *b.row);
      switch (b.kind) {
        case Kind::kFlag: EXPECT_EQ(WholeOf(stored), set[b.control]); break;
        case Kind::kChoice: {
          const int entry = static_cast<int>(set[b.control]);
          // A list may carry its own mapping from entry to stored number; without one the index
          // itself is stored.
          EXPECT_EQ(WholeOf(stored), b.value ? b.value(entry) : entry);
          break;
        }
        case Kind::kNumber:
          // The comparison is made in the member's unit, so the tolerance grows with the scale.
          EXPECT_NEAR(NumberOf(stored), set[b.control] * b.scale, 1e-6 * b.scale);
          break;
        case Kind::kText: EXPECT_EQ(*std::get<std::string*>(stored), texts[b.control]); break;
        case Kind::kColor: {
          // A colour button of the view edits the working copy, so its pointer is compared with
          // the member there. Other colour rows are edited in the options directly.
          const SOptionField edited =
              b.row->view ? b.row->view(options_.ViewWorkingCopy) : b.row->Field(options_);
          // Pointers are compared, not colours, as two members that happen to hold the same colour
          // would hide a wrong binding.
          EXPECT_EQ(options_.ColorOfButton(b.control), std::get<int32_t*>(edited));
          break;
        }
      }
    }
  // Shown again, each control shows what was set.
  options_.FormShow();
  // FormShow has just refilled the controls from the options, so this pass checks the way from
  // member to display, the reverse of the pass above.
  for (const TOptionsPage* page : pages)
    for (const auto& b : page->Bound()) {
      SCOPED_TRACE(b.row->key);
      if (b.kind == Kind::kFlag) {
        EXPECT_EQ(static_cast<QAbstractButton*>(b.control)->isChecked(), set[b.control] != 0);
      } else if (b.kind == Kind::kChoice) {
        EXPECT_EQ(static_cast<QComboBox*>(b.control)->currentIndex(), set[b.control]);
      } else if (b.kind == Kind::kText) {
        EXPECT_EQ(static_cast<QLineEdit*>(b.control)->text().toStdString(), texts[b.control]);
      } else if (b.kind == Kind::kNumber) {
        const double shown = static_cast<SSpinEdit*>(b.control)->GetValue();
        EXPECT_NEAR(shown, set[b.control], 1e-9 + 1e-9 * std::fabs(shown));
      }
    }

  // Shown by their pages' own code: bits of a mask, a joined value, the
  // toggles and lists that act at once.
  const std::set<std::string> ownCode = {"ViewPort/Style", "ViewPort/ScalePermission",
                                         "Action/OnStartMainViewPort",
                                         "Action/OnStartSecondaryViewPort", "logging/ShowFlags"};
  // The reverse direction: the loops above can just see bindings that exist, while this one finds
  // rows that name a page but have no control bound there.
  for (const SOptionRow& row : ProgramOptionRows()) {
    const std::string key = std::string(row.section) + "/" + row.key;
    if (!row.page || !row.HasField() || ownCode.count(key)) continue;
    EXPECT_TRUE(bound.count(key)) << key << " is on no control of page " << row.page;
  }
}

}  // namespace

namespace {

// A number typed and left without Enter (Tab, or no key), then OK pressed as
// the lab presses it: taken, or refused with its text quoted while the
// window stays open.
TEST_F(OptionsWindowTest, OkTakesAValueTypedWithoutEnter) {
  struct Case {
    const char* typed;
    // True moves the focus out of the field before OK is pressed; false leaves the typed text
    // without any key that confirms it.
    bool tab;
    const char* said;  // nullptr: taken
    int32_t port;      // the port afterwards
  };
  // The port carries over from case to case. The refused first entry must leave the 3128 of the
  // file, and each accepted number differs from the one before it.
  const Case cases[] = {
      {"3,5", true, "Port: \"3,5\" is not a number.", 3128},
      {"3129", true, nullptr, 3129},
      {"3130", false, nullptr, 3130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    prompts_.messages.clear();
    bool stayedOpen = false;
    const bool accepted = Run([&] {
      // The window is shown because this test works with focus, Tab and the mouse instead of
      // setting values directly.
      options_.show();
      auto* port = Get<QLineEdit>("EditPort");
      ShowPageOf(port);
      port->setFocus();
      port->selectAll();
      QTest::keyClicks(port, QString::fromLatin1(c.typed));
      if (c.tab) QTest::keyClick(port, Qt::Key_Tab);
      // Sends a mouse press and release to the button, where the other scripts call click().
      QTest::mouseClick(Get<QAbstractButton>("ButtonOK"), Qt::LeftButton);
      stayedOpen = options_.result() != QDialog::Accepted;
      // Pressed just after a refusal, since Cancel after an accepted OK would overwrite the result
      // that Run reports.
      if (stayedOpen) Click("ButtonCancel");
    });
    EXPECT_EQ(accepted, c.said == nullptr);
    EXPECT_EQ(stayedOpen, c.said != nullptr);
    if (c.said) {
      ASSERT_EQ(prompts_.messages.size(), 1u);
      // A prefix is enough here: for a decimal comma the message goes on with advice about the
      // point.
      EXPECT_EQ(prompts_.messages[0].rfind(c.said, 0), 0u) << prompts_.messages[0];
    }
    EXPECT_EQ(options_.Network.Port, c.port);
  }
}

}  // namespace
