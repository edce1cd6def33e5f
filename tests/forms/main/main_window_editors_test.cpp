// A parameter edited through the tree's value dialog against a real server,
// once in one process and once as a client over TCP: the tree shows what the
// server sends back, and rows rebuilt while the dialog is open never turn
// the edit onto another variable.
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <QLineEdit>
#include <QRadioButton>

#include <sstream>

#include "controls/spin_edit.h"
#include "experiment/experiment.h"
#include "forms/dialogs/edit_parameter_dialog.h"
#include "forms/program_options.h"
#include "forms/views/par_tree_view.h"
#include "main_window_fixture.h"
#include "net/server.h"
#include "runner/demon.h"

namespace {

class MainWindowEditorsTest : public ServerWindowTest {
protected:
  std::string ServerSettings(int role) {
    // The example with a parameter bound to a device property.
    std::string echo = ReadFileBytes(ExampleFile("echo.exp"));
    echo.replace(echo.find("X,64,1,tau"), 10, "X,64,1,tau,dl");
    echo.replace(echo.find("[params]\n"), 9, "[params]\ndl = 20 ms step 1 us;p;Delay@Digitizer\n");
    WriteFileBytes(dir_ / "echo.exp", echo);
    return SettingsFor(role, ExampleDir());
  }
  void EditThroughTheTree(TFormMorvask& user) {
    user.Link()->Send(
        STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, 0x200, 1, "dummy.cfg"));
    ASSERT_TRUE(PumpUntil(user, [&] { return user.windowTitle().contains("[Dummy"); }))
        << user.windowTitle().toStdString();
    user.Link()->Send(STCPIPSerialBlock::WithIntAndText(tcpLoadTPLEXPfile, 0, 3, 1, "echo.exp"));
    TParTreeView& tree = *user.ExpTree();
    ASSERT_TRUE(PumpUntil(user, [&] { return RowOf(tree, "dl") > 0; }));
    ASSERT_TRUE(PumpUntil(user, [&] {
      return tree.CellText(RowOf(tree, "dl"), 1).find("20 ms") == 0;
    })) << tree.CellText(RowOf(tree, "dl"), 1);
    const std::string tau = tree.CellText(RowOf(tree, "tau"), 1);
    const int row = RowOf(tree, "dl");
    ASSERT_EQ(RowOf(tree, "tau"), row - 1);
    tree.SelectRow(row);

    bool opened = false;
    prompts_.modal = [&](QDialog& dialog) {
      auto* editor = dynamic_cast<TEditParameterDialog*>(&dialog);
      if (!editor) {
        dialog.reject();
        return false;
      }
      opened = true;
      // The rows change under the open dialog: dl moves above tau.
      tree.ParamMoveUpExecute();
      EXPECT_TRUE(PumpUntil(user, [&] { return RowOf(tree, "dl") == row - 1; }));
      auto* step = dialog.findChild<SSpinEdit*>("EditStep");
      step->setText(QStringLiteral("2 ms"));
      QTest::keyClick(step, Qt::Key_Return);
      dialog.accept();
      return true;
    };
    tree.MagicButtonExecute();
    ASSERT_TRUE(opened);
    // The tree shows the server's echo of the edit, on dl only.
    ASSERT_TRUE(PumpUntil(
        user,
        [&] { return tree.CellText(RowOf(tree, "dl"), 1).find("step 2 ms") != std::string::npos; }))
        << tree.CellText(RowOf(tree, "dl"), 1) << ::testing::PrintToString(prompts_.messages)
        << ::testing::PrintToString(LogLines());
    EXPECT_EQ(tree.CellText(RowOf(tree, "tau"), 1), tau);
    prompts_.modal = nullptr;
  }
};

TEST_F(MainWindowEditorsTest, InOneProcess) {
  Start(ServerSettings(kRoleNoNetwork));
  EditThroughTheTree(*window_);
}

TEST_F(MainWindowEditorsTest, AClientOverTcp) {
  Start(ServerSettings(kRoleServer));
  ASSERT_NO_FATAL_FAILURE(StartClient());
  EditThroughTheTree(*client_);
}

// Ranges switched to the step form in the dialog: the tree and the header the
// server saves hold the lab's end and no more digits than the lab wrote.
TEST_F(MainWindowEditorsTest, ARangeSwitchedToAStepKeepsTheLabsEndInTheTreeAndTheFile) {
  Start(ServerSettings(kRoleNoNetwork));
  TFormMorvask& user = *window_;
  user.Link()->Send(STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, 0x200, 1, "dummy.cfg"));
  ASSERT_TRUE(PumpUntil(user, [&] { return user.windowTitle().contains("[Dummy"); }));
  user.Link()->Send(STCPIPSerialBlock::WithIntAndText(tcpLoadTPLEXPfile, 0, 3, 1, "echo.exp"));
  TParTreeView& tree = *user.ExpTree();
  ASSERT_TRUE(PumpUntil(user, [&] { return RowOf(tree, "techo") > 0; }));
  struct Case {
    const char* row;
    const char* range;  // over the example's 64 points
    const char* held;   // after the step form is chosen and OK
  };
  // tau last: its echo comes after anything the dialog sent for techo.
  const Case cases[] = {{"techo", "200 ns to 300 ns", "200 ns to 300 ns"},
                        {"tau", "200 ns to 515 ns", "200 ns step 5 ns"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    tree.SelectRow(RowOf(tree, c.row));
    tree.ParamChangeValueExecute();
    QLineEdit* field = tree.TextEdit();
    field->setText(QString::fromLatin1(c.range));
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(PumpUntil(user, [&] { return tree.CellText(RowOf(tree, c.row), 1) == c.range; }))
        << tree.CellText(RowOf(tree, c.row), 1);
    tree.SelectRow(RowOf(tree, c.row));
    bool opened = false;
    prompts_.modal = [&](QDialog& dialog) {
      if (!dynamic_cast<TEditParameterDialog*>(&dialog)) return false;
      opened = true;
      dialog.findChild<QRadioButton*>("RadioButtonStep")->click();
      dialog.accept();
      return true;
    };
    tree.MagicButtonExecute();
    prompts_.modal = nullptr;
    ASSERT_TRUE(opened);
  }
  ASSERT_TRUE(PumpUntil(user, [&] {
    return tree.CellText(RowOf(tree, "tau"), 1) == cases[1].held;
  })) << tree.CellText(RowOf(tree, "tau"), 1);
  EXPECT_EQ(tree.CellText(RowOf(tree, "techo"), 1), cases[0].held);
  std::ostringstream header;
  {
    SDemon& runner = user.LocalServer()->Runner();
    const SRunnerOptions options = runner.GetOptions();
    const SSaveFormat format = runner.GetSaveFormat();
    auto lock = runner.LockExperiment();
    runner.GetExperiment()->WriteFilePart(SExperiment::fpHeader, header, format,
                                          options.NormalizeData, options.ProgramVersion);
  }
  for (const Case& c : cases)
    EXPECT_NE(header.str().find(std::string(c.row) + " = " + c.held + ";"), std::string::npos)
        << header.str();
  EXPECT_EQ(header.str().find("1.5873"), std::string::npos);
}

}  // namespace
