// The terminal: what the session writes and reads, what the log shows, the
// transform actions, and logging from a device thread.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "controls/spin_edit.h"
#include "forms/main/main_window_fixture.h"
#include "forms/tools/gpib_command_form.h"
#include "framework/scripted_session.h"

namespace {

class TerminalTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The session creates its window through this factory, so it has to be set before
    // OpenCommandWindow. It is shared by all sessions, and TearDown therefore resets it.
    STextBasedInterfaceSession::SetCommandWindowFactory(&MakeCommandWindow);
    // Starts each test with no transforms, so the flags checked later come only from the actions
    // triggered.
    session_.SetDefaultFlags(0, 0);
    ASSERT_NE(session_.OpenCommandWindow(nullptr), nullptr);
    // The form belongs to the window: this pointer goes stale once the session closes it and must
    // then be fetched again.
    form_ = static_cast<SCommandWindowLink*>(session_.GetCommandWindow())->Form();
  }
  void TearDown() override {
    session_.CloseCommandWindow();
    STextBasedInterfaceSession::SetCommandWindowFactory(nullptr);
  }
  // The actions are checkable, so triggering one a second time switches it off again.
  void Trigger(const char* action) { form_->Action(action)->trigger(); }
  // Only fills in the text; nothing is sent until a button handler is called.
  void Command(const char* text) {
    form_->findChild<QComboBox*>("ComboCommand")->setEditText(QString::fromLatin1(text));
  }

  // A scripted session whose default options the test sets.
  class Session : public SScriptedSession {
  public:
    explicit Session(std::shared_ptr<SScript> script)
        : SScriptedSession(nullptr, 0, "Dev", nullptr, std::move(script)) {}
    void SetDefaultFlags(uint8_t write, int32_t read) {
      auto w = std::make_unique<SWriteOptions>();
      w->Flags = write;
      auto r = std::make_unique<SReadOptions>();
      r->Flags = read;
      SetDefaultOptions(std::move(w), std::move(r));
    }
  };

  std::shared_ptr<SScript> script_ = std::make_shared<SScript>();
  // Declared after script_, because it is initialised from it.
  Session session_{script_};
  TGPIBCommandForm* form_ = nullptr;
};

TEST(EscapeLogBytesTest, ControlAndHighBytes) {
  // Line ends are shown as \n and \r, other bytes outside the printable range as a dot and two hex
  // digits; ~ is the last printable one. In hex mode every byte is written that way, line ends
  // too: A and a line feed give .41.0A. The length is passed explicitly, so a zero byte does not
  // end the text.
  const struct {
    std::string bytes;
    bool hex;
    std::string line;
  } cases[] = {
      {"*IDN?\n\r", false, "*IDN?\\n\\r"},
      {std::string("a\0b", 3), false, "a.00b"},
      {"\x7F\xB5\x1F~", false, ".7F.B5.1F~"},
      {"A\n", true, ".41.0A"},
      {"", false, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EscapeLogBytes(c.bytes.data(), c.bytes.size(), c.hex), c.line) << c.line;
}

TEST_F(TerminalTest, ASessionWithoutInfoTextIsNamedByItsDevice) {
  ASSERT_TRUE(session_.GetInfoText().empty());
  EXPECT_EQ(form_->windowTitle().toStdString(), "Text-Based Command Interface (Dev)");
}

TEST_F(TerminalTest, WriteWithLineEndsSendsSevenBytesAndLogsThem) {
  script_->Accept("*IDN?\n\r");
  Trigger("ActionWriteAddLF");
  Trigger("ActionWriteAddCR");
  // Bit 1 adds the line feed and bit 2 the carriage return: 1 | 2 = 3.
  EXPECT_EQ(session_.DefaultWriteOptions()->Flags, 3);
  Command("*IDN?");
  form_->ButtonWriteClick();
  ASSERT_EQ(script_->Writes().size(), 1u);
  // Five characters of *IDN? plus the two line ends.
  EXPECT_EQ(script_->Writes()[0].size(), 7u);
  EXPECT_EQ(form_->LogLines(), std::vector<std::string>{"*IDN?\\n\\r"});
  // A new command joins the history once.
  Command("*RST");
  script_->Accept("*RST\n\r");
  form_->ButtonWriteClick();
  form_->ButtonWriteClick();
  // Two entries, *IDN? and *RST, although *RST was written twice.
  EXPECT_EQ(form_->findChild<QComboBox*>("ComboCommand")->count(), 2);
}

TEST_F(TerminalTest, LengthLimitCutsWritesOnly) {
  script_->AcceptOthers();
  const std::string longText(100, 'x');
  // A limit of 0 means no limit: the 100 characters are logged as 40 first and then in full.
  for (int limit : {40, 0}) {
    form_->findChild<SSpinEdit*>("EditMaxStringLength")->SetValue(limit);
    form_->ActionClearListExecute();
    session_.WriteString(longText.c_str());
    // The line was written through the session and not by the form's button, so the waiting log
    // has to be moved into the list before it is read.
    form_->DrainLog();
    ASSERT_EQ(form_->LogLines().size(), 1u);
    EXPECT_EQ(form_->LogLines()[0].size(), limit ? 40u : 100u);
  }
}

// A display limit it cannot hold is refused with its range, never taken as
// the range's end; the limit held stays in force.
TEST_F(TerminalTest, DisplayLimitsRefuseWhatTheyCannotHold) {
  ScriptedPrompts prompts;
  SPromptScope scope{prompts};
  script_->AcceptOthers();
  struct Case {
    const char* field;
    const char* typed;
    const char* said;
    const char* shown;
  };
  const Case cases[] = {
      {"EditMaxStringLength", "99999", "Number of symbols to show: 99999 is outside 0 .. 500.",
       "40"},
      {"EditMaxStringLength", "2.5", "Number of symbols to show: 2.5 is not a whole number.", "40"},
      {"EditMaxLineNumber", "0", "Number of lines in the list: 0 is outside 30 .. 1000.", "200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    prompts.messages.clear();
    auto* edit = form_->findChild<SSpinEdit*>(c.field);
    edit->setText(QString::fromLatin1(c.typed));
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(prompts.messages, std::vector<std::string>{c.said});
    // The field goes back to the limit in force, here the 40 or 200 the form started with.
    EXPECT_EQ(edit->text().toStdString(), c.shown);
  }
  const std::string longText(100, 'x');
  session_.WriteString(longText.c_str());
  form_->DrainLog();
  ASSERT_EQ(form_->LogLines().size(), 1u);
  EXPECT_EQ(form_->LogLines()[0].size(), 40u);
}

TEST_F(TerminalTest, ReadLogsTheAnswerWithOrWithoutLineEnds) {
  script_->Reply("V?", "1.5\r\n");
  // The plain case comes first, because stripping stays on for the rest of the test once
  // triggered.
  for (bool strip : {false, true}) {
    if (strip) Trigger("ActionReadRemoveLFCR");
    form_->ActionClearListExecute();
    Command("V?");
    form_->ButtonQueryClick();
    // The command is one line and the answer, marked with >>, the other.
    ASSERT_EQ(form_->LogLines().size(), 2u);
    EXPECT_EQ(form_->LogLines()[1], strip ? ">> 1.5" : ">> 1.5\\r\\n");
  }
  // A byte from 128 up in an answer.
  script_->Reply("MU?", "\xB5");
  Command("MU?");
  form_->ButtonQueryClick();
  EXPECT_EQ(form_->LogLines().back(), ">> .B5");
}

TEST_F(TerminalTest, MonitoringOffStillLogsErrors) {
  script_->Accept("A");
  Trigger("ActionMonitor");  // off
  Command("A");
  form_->ButtonWriteClick();
  Command("NOT-SCRIPTED");
  form_->ButtonWriteClick();
  // The accepted write of A leaves no line; the one the script does not know fails, and its error
  // line starts with !!.
  ASSERT_EQ(form_->LogLines().size(), 1u);
  EXPECT_EQ(form_->LogLines()[0].rfind("!! ", 0), 0u);
}

TEST_F(TerminalTest, CaseActionsExcludeEachOther) {
  Trigger("ActionWriteAddLF");
  Trigger("ActionWriteLowerCase");
  Trigger("ActionWriteUpperCase");
  EXPECT_FALSE(form_->Action("ActionWriteLowerCase")->isChecked());
  // Upper case is 8 and lower case 4. Choosing one clears the other but leaves the line feed bit,
  // 1, alone.
  EXPECT_EQ(session_.DefaultWriteOptions()->Flags, 8 | 1);
  Trigger("ActionReadLowerCase");
  Trigger("ActionReadUpperCase");
  EXPECT_EQ(session_.DefaultReadOptions()->Flags, 32);
  // The session's options show in the actions.
  form_->SetWriteOptions(4 | 2);
  // 4 | 2 is lower case with a carriage return, so the line feed and upper case set before must go
  // off.
  EXPECT_TRUE(form_->Action("ActionWriteLowerCase")->isChecked());
  EXPECT_TRUE(form_->Action("ActionWriteAddCR")->isChecked());
  EXPECT_FALSE(form_->Action("ActionWriteAddLF")->isChecked());
}

TEST_F(TerminalTest, DeviceThreadLogsWithoutHoldingTheGuiThread) {
  script_->AcceptOthers();
  form_->findChild<SSpinEdit*>("EditMaxLineNumber")->SetValue(1000);
  // Twice what the list can hold, so old lines have to be dropped while new ones arrive.
  constexpr int kLines = 2000;
  std::atomic<bool> done{false};
  std::thread device([&] {
    for (int i = 0; i < kLines; ++i) {
      const std::string line = "L" + std::to_string(i);
      session_.WriteString(line.c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    done = true;
  });
  // The GUI thread keeps turning while the lines arrive in batches.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // done alone is not enough, as the last batch may still be waiting when the thread ends. The
  // empty check comes before back(), which needs at least one line.
  while ((!done || form_->LogLines().empty() || form_->LogLines().back() != "L1999") &&
         std::chrono::steady_clock::now() < deadline)
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  // Joined before any assertion: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable ends the program.
  device.join();
  ASSERT_FALSE(form_->LogLines().empty());
  EXPECT_EQ(form_->LogLines().back(), "L1999");
  EXPECT_EQ(form_->LogLines().size(), 1000u);
}

TEST_F(TerminalTest, SessionClosingItsWindowFromAnotherThread) {
  script_->AcceptOthers();
  session_.WriteString("x");
  std::thread other([&] { session_.CloseCommandWindow(); });
  // The GUI thread is blocked here and handles no events, so a CloseCommandWindow that waited for
  // it would deadlock.
  other.join();
  QApplication::processEvents();
  // processEvents does not carry out deferred deletions, so they are delivered explicitly to
  // destroy the old form.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(session_.GetCommandWindow(), nullptr);
  // Opened again, the window is a new one.
  ASSERT_NE(session_.OpenCommandWindow(nullptr), nullptr);
  form_ = static_cast<SCommandWindowLink*>(session_.GetCommandWindow())->Form();
  EXPECT_TRUE(form_->LogLines().empty());
}

}  // namespace
