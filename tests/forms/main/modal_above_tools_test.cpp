// A modal window of the main window comes up above the tool windows that
// stay on top (the scope, a field window), so that the main window never
// looks dead behind them: the program's own message boxes and windows, run
// as the program runs them, looked at while they are up.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forms/dialogs/form_options.h"
#include "forms/main/main_window_fixture.h"
#include "forms/tools/form_scope.h"

namespace {

// The program's prompts, each modal window looked at while it is up and
// then cancelled as a user would.
class LookingPrompts : public SWidgetPrompts {
public:
  struct SSeen {
    QString text;
    const QWidget* parent = nullptr;
    const QWindow* transientParent = nullptr;
    bool onTop = false;
    bool modal = false;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
  };
  std::vector<SSeen> seen;

protected:
  int Exec(QDialog& dialog) override {
    QTimer::singleShot(0, &dialog, [this, &dialog] {
      SSeen s;
      if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
        s.text = box->text();
        s.icon = box->icon();
      }
      s.parent = dialog.parentWidget();
      s.transientParent =
          dialog.windowHandle() ? dialog.windowHandle()->transientParent() : nullptr;
      s.onTop = dialog.windowFlags().testFlag(Qt::WindowStaysOnTopHint);
      s.modal = dialog.isVisible() && QApplication::activeModalWidget() == &dialog;
      seen.push_back(s);
      auto* box = qobject_cast<QMessageBox*>(&dialog);
      if (box && box->button(QMessageBox::Cancel))
        box->button(QMessageBox::Cancel)->click();
      else
        dialog.reject();
    });
    return SWidgetPrompts::Exec(dialog);
  }
};

class ModalAboveToolsTest : public RecordingMainWindowTest {
protected:
  void SetUp() override {
    RecordingMainWindowTest::SetUp();
    StartRecording();
    window_->show();
  }
  LookingPrompts looking_;
};

TEST_F(ModalAboveToolsTest, TheUnsavedDataQuestionComesUpAboveTheScope) {
  Action("ScopeWindow")->trigger();
  TFormScope* scope = window_->Scope();
  ASSERT_TRUE(scope->isVisible());
  ASSERT_TRUE(scope->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  window_->BufferedExperiment(0)->dataState = 1;

  SPromptScope real(looking_);
  for (const char* action : {"ActionTune", "ActionRun"}) {
    SCOPED_TRACE(action);
    looking_.seen.clear();
    sent_.blocks.clear();
    window_->ActionList2Execute(Action(action));
    ASSERT_EQ(looking_.seen.size(), 1u);
    const auto& question = looking_.seen[0];
    EXPECT_TRUE(question.text.contains("contains unsaved data")) << question.text.toStdString();
    // The main window's question, modal, tied to it and on top as the scope is.
    EXPECT_EQ(question.parent, window_.get());
    EXPECT_EQ(question.transientParent, window_->windowHandle());
    EXPECT_TRUE(question.modal);
    EXPECT_TRUE(question.onTop);
    // Cancelled: nothing went to the server.
    EXPECT_TRUE(sent_.blocks.empty());
  }

  // Without a tool window on top the question is an ordinary dialog.
  Action("ScopeWindow")->trigger();
  window_->PumpBlocks();
  ASSERT_FALSE(scope->isVisible());
  looking_.seen.clear();
  window_->ActionList2Execute(Action("ActionTune"));
  ASSERT_EQ(looking_.seen.size(), 1u);
  EXPECT_FALSE(looking_.seen[0].onTop);
}

// A refusal comes up with a warning, a note (a help text) with the
// information icon, both over the main window.
TEST_F(ModalAboveToolsTest, RefusalsWarnAndNotesInform) {
  SPromptScope real(looking_);
  Prompts().ShowMessage(window_.get(), "Hint x: 11 is outside 0 .. 10.");
  Prompts().ShowNote(window_.get(), "A help text.");
  ASSERT_EQ(looking_.seen.size(), 2u);
  EXPECT_EQ(looking_.seen[0].icon, QMessageBox::Warning);
  EXPECT_EQ(looking_.seen[1].icon, QMessageBox::Information);
  for (const auto& s : looking_.seen) EXPECT_EQ(s.parent, window_.get());
}

// The program's own windows take the same road: the options window comes up
// above the scope, and shown again without it comes up as it was made.
TEST_F(ModalAboveToolsTest, TheOptionsWindowComesUpAboveTheScopeAndOnlyThen) {
  SPromptScope real(looking_);
  QAction* options = window_->findChild<QAction*>(QStringLiteral("OptionsDialog"));
  ASSERT_NE(options, nullptr);
  const bool scopeShown[] = {true, false};
  for (bool shown : scopeShown) {
    SCOPED_TRACE(shown);
    if (window_->Scope()->isVisible() != shown) Action("ScopeWindow")->trigger();
    window_->PumpBlocks();
    ASSERT_EQ(window_->Scope()->isVisible(), shown);
    looking_.seen.clear();
    options->trigger();
    ASSERT_EQ(looking_.seen.size(), 1u);
    EXPECT_EQ(looking_.seen[0].onTop, shown);
    EXPECT_TRUE(looking_.seen[0].modal);
    EXPECT_FALSE(window_->Options().windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  }
}

}  // namespace
