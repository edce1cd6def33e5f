// The program's message loop ends on Exit with a Chat window left open: the
// main window closes, the chat window stays, and the loop must not wait on it.
#include "app/quit_with_window.h"

#include <QAction>
#include <QApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "forms/main/form_morvask.h"
#include "forms/main/main_window_fixture.h"
#include "forms/main/window_commands.h"
#include "forms/tools/form_chat.h"
#include "test_support.h"

namespace {

// Builds the main window on scratch settings and opens Chat through its action. Two timers are
// then queued for the real event loop: one triggers FileExit, the other breaks a hang. The verdict
// comes from the loop's exit code, a flag set just before Exit, and the window's closed state.
TEST(QuitWithWindow, ExitEndsTheLoopWithAChatWindowOpen) {
  // Qt picks its platform plugin while QApplication is constructed, so this must come first.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int argc = 1;
  char name[] = "morvask4epr";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  const auto dir = TestScratchDir();
  const std::string settings = (dir / "settings.ini").string();
  WriteFileBytes(settings, "[logging]\nClientLogFile=" + (dir / "client.log").string() +
                               "\nServerLogFile=" + (dir / "server.log").string() +
                               "\n[Network]\nServer=0\n[Action]\nStartupMode=1\n[dir]\nasavedir=" +
                               (dir / "autosave").string() + "\n");
  ScriptedPrompts prompts;
  SPromptScope scope{prompts};
  prompts.answer = SPromptService::Answer::kNo;
  auto window = std::make_unique<TFormMorvask>(std::vector<std::string>{"-I" + settings},
                                               (dir / "morvask4epr").string());
  auto quit = std::make_unique<SQuitWithWindow>(*window);
  window->show();
  window->findChild<QAction*>("ActionChat")->trigger();
  ASSERT_NE(window->Commands().Chat(), nullptr);
  ASSERT_TRUE(window->Commands().Chat()->isVisible());

  bool chatOpenAtExit = false;
  // A zero timer fires only once exec() is running; a quit requested before that would be lost.
  QTimer::singleShot(0, window.get(), [&] {
    chatOpenAtExit = window->Commands().Chat()->isVisible();
    window->findChild<QAction*>("FileExit")->trigger();
  });
  // Only a hung loop meets this.
  constexpr int kHung = 3;
  // After two minutes exec() returns 3, so a hang fails the comparison with 0 instead of stalling
  // the run.
  QTimer::singleShot(120000, &app, [] { QCoreApplication::exit(kHung); });
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_TRUE(chatOpenAtExit);
  EXPECT_TRUE(window->IsClosed());
  // quit was built on *window, so it goes first; both go while app still exists.
  quit.reset();
  window.reset();
}

}  // namespace
