// The operator at a second PC: a window in role "Client" that is given the
// expert level proves the password to the server and loads what the lab's
// digitizers take, beyond a peer's bounds.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>

#include "core/axis.h"
#include "experiment/experiment.h"
#include "forms/dialogs/access_password.h"
#include "forms/dialogs/form_password.h"
#include "forms/main/main_window_fixture.h"
#include "forms/program_options.h"
#include "forms/views/file_dialogs.h"
#include "net/server.h"
#include "runner/demon.h"

namespace {

class OperatorClientTest : public ServerWindowTest {
protected:
  void Confirm(TFormMorvask& w, const char* action, const std::string& password) {
    w.findChild<QAction*>(action)->trigger();
    ASSERT_TRUE(PumpUntil(w, [&] { return w.PasswordWindow() != nullptr; }));
    w.PasswordWindow()->findChild<QLineEdit*>("Edit1")->setText(QString::fromStdString(password));
    w.PasswordWindow()->findChild<QPushButton*>("BitBtn1")->click();
    QApplication::processEvents();
  }
  void OpenFile(TFormMorvask& w, const std::string& path) {
    prompts_.modal = [path](QDialog& d) {
      auto* open = dynamic_cast<SOpenFileDialog*>(&d);
      if (!open) return false;
      open->selectFile(QString::fromStdString(path));
      open->accept();
      return open->result() == QDialog::Accepted;
    };
    w.FileOpenExpOnlyExecute();
    prompts_.modal = nullptr;
  }
};

// A four-channel transient of 1,000,000 samples, as the lab's digitizers
// take it.
std::string FourChannelTransient() {
  std::string text = ReadFileBytes(ExampleFile("echo.exp"));
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"transient = T,512,1,a,b",
                                            "transient = T,1000000,1,a,b,c,d"},
        {"b = ;a;Im@Digitizer\n",
         "b = ;a;Im@Digitizer\nc = ;a;Re@Digitizer\nd = ;a;Im@Digitizer\n"},
        {"signal a, b", "signal a, b, c, d"},
        {"detect 'a', 'b'", "detect 'a', 'b', 'c', 'd'"},
        {"sweep0 = X,64,1,tau,techo", "sweep0 = X,1,1,tau"}}) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

// With settings as shipped (no password of the lab's own) the default
// password grants the client window its levels but nothing at the server:
// no client over TCP counts as the operator.
TEST_F(OperatorClientTest, TheDefaultPasswordMakesNoClientTheOperator) {
  Start(SettingsFor(kRoleServer, ExampleDir()));
  ASSERT_NO_FATAL_FAILURE(StartClient());
  ASSERT_NO_FATAL_FAILURE(Confirm(*client_, "AccessRed", "lanternquiet"));
  EXPECT_EQ(client_->AccessLevel(), 3);
  EXPECT_TRUE(PumpUntil(*client_, [&] {
    return LoggedIn(*window_, "the server has no access password of the lab's own");
  })) << LogOf(*window_);
  EXPECT_FALSE(client_->Session().CountsAsOperator());
  EXPECT_FALSE(LoggedIn(*window_, "proved the access password"));
  // Nor does a stored copy of the default password's hash.
  EXPECT_EQ(LabAccessPasswordHash(EffectiveAccessPasswordHash("")), "");
}

TEST_F(OperatorClientTest, TheExpertAtAClientWindowLoadsAFourChannelTransientOfAMillionSamples) {
  // The lab's own password, in the settings of both PCs.
  const std::string password = "owl at night";
  const std::string settings =
      "[Action]\nAccessPasswordHash=" + HashAccessPassword(password) + "\n";
  Start(SettingsFor(kRoleServer, ExampleDir()) + settings);
  ASSERT_NO_FATAL_FAILURE(StartClient(settings));
  const std::string file = (dir_ / "four.exp").string();
  WriteFileBytes(file, FourChannelTransient());
  SServer& server = *window_->LocalServer();
  const auto transientPoints = [&] {
    auto lock = server.Runner().LockExperiment();
    const SAxis* axis = server.Experiment().expAxes.GetAxis(kAxisT, false);
    return axis ? axis->GetPointCount() : 0;
  };

  // The expert level with the lab's password; the server hears the proof.
  ASSERT_NO_FATAL_FAILURE(Confirm(*client_, "AccessRed", password));
  EXPECT_EQ(client_->AccessLevel(), 3);
  ASSERT_TRUE(PumpUntil(*client_, [&] { return client_->Session().CountsAsOperator(); }))
      << LogOf(*client_);
  EXPECT_TRUE(PumpUntil(*client_, [&] {
    return LoggedIn(*window_, "proved the access password: it counts as the operator.");
  }));

  // File Open of the client's own file: sent to the server, taken, echoed.
  OpenFile(*client_, file);
  ASSERT_TRUE(PumpUntil(*client_, [&] {
    SExperiment* editor = client_->BufferedExperiment(0);
    const SAxis* axis = editor ? editor->expAxes.GetAxis(kAxisT, false) : nullptr;
    return axis && axis->GetPointCount() == 1000000;
  })) << LogOf(*client_);
  EXPECT_EQ(transientPoints(), 1000000);
  {
    auto lock = server.Runner().LockExperiment();
    EXPECT_GT(server.Experiment().ValueBytesAfter(nullptr), SServer::kMaxClientValueBytes);
  }

  // Back at the basic level the window is a peer again: the server says so.
  client_->findChild<QAction*>("AccessGreen")->trigger();
  ASSERT_TRUE(PumpUntil(*client_, [&] { return !client_->Session().CountsAsOperator(); }));
  EXPECT_TRUE(
      PumpUntil(*client_, [&] { return LoggedIn(*window_, "no longer counts as the operator."); }));
}
