// A magnet's field window and the batch queue through the windows' own
// commands, once with the server in the same process and once as a client
// over TCP: the field controller's state comes back into the window, and
// two queued runs of an experiment run through the run panel.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "controls/plot_1d.h"
#include "drivers/field_test_util.h"
#include "forms/dialogs/form_options.h"
#include "forms/main/direct_controls.h"
#include "forms/main/main_window_fixture.h"
#include "forms/main/window_commands.h"
#include "forms/program_options.h"
#include "forms/tools/form_chat.h"
#include "forms/tools/form_field.h"
#include "forms/tools/form_network_monitor.h"
#include "forms/tools/form_scope.h"
#include "net/server.h"
#include "net/tcp_server.h"
#include "runner/spectrometer.h"

namespace fs = std::filesystem;

namespace {

using Form = SFieldFormOptions;
// tcpLoadTPLEXPfile's listing kind: the server's template folder.
constexpr int32_t kListTemplates = 2;

// The recording controller with a field window; a set field is taken at once.
class WindowedController : public RecordingController {
public:
  WindowedController(SIniFileEx* ini, std::string_view section)
      : RecordingController(ini, section) {
    SetDirectControl("FIELDFSWEEP", "Set Field");
  }
  void GoToField(double value, uint8_t unit) override {
    RecordingController::GoToField(value, unit);
    FormOptions().SetState(Form::kStateSetting);
    FormOptions().SetPresentField(value);
    SendFormState();
  }
};

std::unique_ptr<SDevice> MakeField(std::string_view section, SIniFileEx* ini, SDeviceInterface*) {
  return std::make_unique<WindowedController>(ini, section);
}

// Whether any of the server's links has the window on its list.
bool ServerHoldsForm(SServer& server, int32_t handle) {
  bool held = false;
  {
    const auto lock = server.LocalConfig().Lock();
    held = server.LocalConfig().IndexOfForm(handle) >= 0;
  }
  server.ForEachPeer([&](SPeerThread& peer) {
    if (SThreadConfig* config = peer.Config()) {
      const auto lock = config->Lock();
      held = held || config->IndexOfForm(handle) >= 0;
    }
  });
  return held;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class FieldQueueRoadTest : public ServerWindowTest {
protected:
  FieldQueueRoadTest() { pumpTimeout_ = std::chrono::seconds(60); }
  void SetUp() override {
    MainWindowTest::SetUp();
    // The example spectrometer with a test magnet in place of its own and
    // without its generator.
    std::string cfg = ReadText(ExampleFile("dummy.cfg"));
    const std::string devices = "devices=Dummy Digitizer Field Magnet Generator";
    const size_t at = cfg.find(devices);
    ASSERT_NE(at, std::string::npos);
    cfg.replace(at, devices.size(), "devices=Dummy Digitizer Field Magnet");
    const size_t magnet = cfg.find("[Magnet]");
    ASSERT_NE(magnet, std::string::npos);
    cfg.erase(magnet, cfg.find("[Generator]") - magnet);
    cfg += "\n[Magnet]\nDeviceDLL=FIELDTEST\nFormCaption=Magnet B0\n";
    WriteFileBytes(dir_ / "field.cfg", cfg);
    WriteFileBytes(dir_ / "field.cfp", ReadText(ExampleFile("dummy.cfp")));
    WriteFileBytes(dir_ / "echo.exp", ReadText(ExampleFile("echo.exp")));
  }
  std::string Settings(int role) const {
    return SettingsFor(role, dir_, "[Action]\nStartupMode=1\n");
  }

  void Walk(TFormMorvask& w, SServer& server) {
    server.Spectrometer().SetTestDeviceType("FIELDTEST", &MakeField);
    w.Session().Send(
        STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, 0x200, 1, "field.cfg"));
    ASSERT_TRUE(PumpUntil(w, [&] { return w.DirectControls().Count() == 1; })) << LogOf(w);
    EXPECT_EQ(w.DirectControls().MenuItem(0)->text().toStdString(), "Set Field form, Magnet");

    // The field window from "DDI": the controller's options come back.
    w.DirectControls().MenuItem(0)->trigger();
    TFormField* field = w.DirectControls().Window(0);
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(PumpUntil(w, [&] { return field->windowTitle() == "Magnet B0"; })) << LogOf(w);
    ASSERT_TRUE(PumpUntil(
        w, [&] { return field->findChild<QComboBox*>("ComboBoxChargeRate")->count() == 5; }));
    field->findChild<QLineEdit*>("EditSetField")->setText(QStringLiteral("0.5"));
    field->findChild<QToolButton*>("ButtonSetField")->click();
    ASSERT_TRUE(
        PumpUntil(w,
                  [&] {
                    return field->Values().State == Form::kStateSetting &&
                           field->findChild<QLabel*>("ImageRun")->property("ImageIndex").toInt() ==
                               TFormField::kImageRunSetting &&
                           field->findChild<QLineEdit*>("EditFieldIndicator")->text() == "500 mT";
                  }))
        << LogOf(w) << (prompts_.messages.empty() ? "" : prompts_.messages.back()) << " state "
        << int(field->Values().State) << " text "
        << field->findChild<QLineEdit*>("EditFieldIndicator")->text().toStdString();
    EXPECT_TRUE(field->findChild<QToolButton*>("ButtonSetField")->isChecked());

    // The queue: the editor's experiment twice, then run.
    // The example experiment from the server's templates into the editor.
    w.Session().Send(
        STCPIPSerialBlock::WithIntAndText(tcpLoadTPLEXPfile, 0, kListTemplates, 1, "echo.exp"));
    ASSERT_TRUE(PumpUntil(w, [&] {
      return std::string(w.Session().Editor()->GetName()) == "Two-pulse echo";
    })) << LogOf(w);
    auto* list = w.findChild<QListWidget*>("ListBoxQueue");
    QAction* add = w.findChild<QAction*>("ExpAddExpToBatch");
    add->trigger();
    add->trigger();
    ASSERT_TRUE(PumpUntil(w, [&] { return list->count() == 2; })) << LogOf(w);
    EXPECT_EQ(list->item(1)->text().toStdString(), " 2. Two-pulse echo (1 time(s))");

    w.findChild<QLineEdit*>("EditQueueTemplate")
        ->setText(QString::fromStdString((dir_ / "queued").string()));
    QAction* queue = w.findChild<QAction*>("ActionQueue");
    ASSERT_TRUE(queue->isEnabled());
    queue->trigger();
    ASSERT_TRUE(PumpUntil(w, [&] {
      return LoggedIn(w, "Queue execution is finished.") && w.RunnerState() == SDemonImage::kReady;
    })) << LogOf(w);
    // The run panel showed the runner's reports: its points, and idle at the end.
    EXPECT_GT(w.Session().Runner().PointsDone, 0);
    EXPECT_EQ(w.findChild<QLabel*>("StateWord")->text().toStdString(),
              RunnerStateWord(SDemonImage::kReady));
    // The list still shows the server's queue.
    EXPECT_EQ(list->count(), 2);
    EXPECT_TRUE(LoggedIn(w, "Run 2.")) << LogOf(w);
    // Each run was saved under the queue's template.
    int saved = 0;
    for (const auto& entry : fs::directory_iterator(dir_))
      if (entry.path().filename().string().starts_with("queued") &&
          entry.path().extension() == ".exp")
        ++saved;
    EXPECT_EQ(saved, 2);

    // A new configuration closes the window and the server forgets it.
    const int32_t handle = field->FormId();
    EXPECT_TRUE(ServerHoldsForm(server, handle));
    w.Session().Send(
        STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, 0x200, 1, "field.cfg"));
    ASSERT_TRUE(PumpUntil(w, [&] { return w.DirectControls().Window(0) == nullptr; }));
    EXPECT_TRUE(PumpUntil(w, [&] { return !ServerHoldsForm(server, handle); }));
  }
};

// OK in Options sends the introduction again and the server answers with
// the configuration it holds: the field window stays open and served,
// whatever the change.
class FieldAcrossOptionsTest : public FieldQueueRoadTest {
protected:
  void OptionsOk(TFormMorvask& w, const std::function<void(TFormOptions&)>& edit) {
    prompts_.modal = [&edit](QDialog& dialog) {
      auto* options = qobject_cast<TFormOptions*>(&dialog);
      if (!options) return false;
      edit(*options);
      options->findChild<QPushButton*>(QStringLiteral("ButtonOK"))->click();
      return options->result() == QDialog::Accepted;
    };
    w.findChild<QAction*>(QStringLiteral("OptionsDialog"))->trigger();
    prompts_.modal = nullptr;
  }
  void Walk(TFormMorvask& w, SServer& server) {
    server.Spectrometer().SetTestDeviceType("FIELDTEST", &MakeField);
    w.Session().Send(
        STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, 0x200, 1, "field.cfg"));
    ASSERT_TRUE(PumpUntil(w, [&] { return w.DirectControls().Count() == 1; })) << LogOf(w);
    w.DirectControls().MenuItem(0)->trigger();
    TFormField* field = w.DirectControls().Window(0);
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(PumpUntil(w, [&] { return field->windowTitle() == "Magnet B0"; })) << LogOf(w);
    const int32_t handle = field->FormId();

    auto text = [](const char* name, const char* value) {
      return [=](TFormOptions& o) {
        o.findChild<QLineEdit*>(QString::fromLatin1(name))->setText(QString::fromLatin1(value));
      };
    };
    const struct {
      const char* what;
      std::function<void(TFormOptions&)> edit;
    } changes[] = {
        {"screen update", text("EditScreenUpdate", "300 ms")},
        {"hint precision", text("EditHintx", "2")},
        {"a check box",
         [](TFormOptions& o) { o.findChild<QCheckBox*>("Exp_CheckShowRepsXYZ")->toggle(); }},
    };
    for (const auto& c : changes) {
      SCOPED_TRACE(c.what);
      const std::string before = w.Options().Fingerprint();
      OptionsOk(w, c.edit);
      ASSERT_TRUE(w.Options().Fingerprint() != before) << "nothing changed";
      // The chat's echo comes after the server's answers to the introduction.
      const QString marker = QStringLiteral("after ") + QString::fromLatin1(c.what);
      w.Session().Send(
          Block(tcpChatMessage, {TextItem(0, "t"), TextItem(1, marker.toStdString())}));
      ASSERT_TRUE(PumpUntil(w, [&] {
        return w.Commands().Chat() &&
               w.Commands().Chat()->Received()->toPlainText().contains(marker);
      })) << LogOf(w);
      ASSERT_EQ(w.DirectControls().Window(0), field);
      EXPECT_TRUE(field->isVisible());
      EXPECT_TRUE(ServerHoldsForm(server, handle));
    }
    // Still served: a field set in it comes back.
    field->findChild<QLineEdit*>("EditSetField")->setText(QStringLiteral("0.5"));
    field->findChild<QToolButton*>("ButtonSetField")->click();
    EXPECT_TRUE(PumpUntil(w, [&] {
      return field->findChild<QLineEdit*>("EditFieldIndicator")->text() == "500 mT";
    })) << LogOf(w);
  }
};

// Tool windows opened and closed around an open field window: it stays open,
// still on its device, and its menu entry keeps its check mark.
class FieldAcrossToolWindowsTest : public FieldAcrossOptionsTest {
protected:
  void Walk(TFormMorvask& w, SServer& server) {
    server.Spectrometer().SetTestDeviceType("FIELDTEST", &MakeField);
    w.Session().Send(
        STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, 0x200, 1, "field.cfg"));
    ASSERT_TRUE(PumpUntil(w, [&] { return w.DirectControls().Count() == 1; })) << LogOf(w);
    QAction* item = w.DirectControls().MenuItem(0);
    EXPECT_FALSE(item->isChecked());
    item->trigger();
    TFormField* field = w.DirectControls().Window(0);
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(PumpUntil(w, [&] { return field->windowTitle() == "Magnet B0"; })) << LogOf(w);
    EXPECT_TRUE(item->isChecked());
    const int32_t handle = field->FormId();

    // Each step ends with a chat round trip: whatever the step asked of the
    // server has come back before it.
    int round = 0;
    auto settle = [&] {
      const QString marker = QStringLiteral("step ") + QString::number(++round);
      w.Session().Send(
          Block(tcpChatMessage, {TextItem(0, "t"), TextItem(1, marker.toStdString())}));
      return PumpUntil(w, [&] {
        return w.Commands().Chat() &&
               w.Commands().Chat()->Received()->toPlainText().contains(marker);
      });
    };
    const struct {
      const char* what;
      std::function<void()> step;
    } steps[] = {
        {"scope opened", [&] { w.findChild<QAction*>("ScopeWindow")->trigger(); }},
        {"monitor opened", [&] { w.findChild<QAction*>("NetworkMonitor")->trigger(); }},
        {"monitor closed", [&] { w.findChild<QAction*>("NetworkMonitor")->trigger(); }},
        {"options applied",
         [&] {
           OptionsOk(w, [](TFormOptions& o) {
             o.findChild<QLineEdit*>("EditScreenUpdate")->setText(QStringLiteral("300 ms"));
           });
         }},
    };
    for (const auto& s : steps) {
      SCOPED_TRACE(s.what);
      s.step();
      ASSERT_TRUE(settle()) << LogOf(w);
      ASSERT_EQ(w.DirectControls().Window(0), field);
      EXPECT_TRUE(field->isVisible());
      EXPECT_EQ(field->windowTitle().toStdString(), "Magnet B0");
      EXPECT_TRUE(item->isChecked());
      EXPECT_TRUE(ServerHoldsForm(server, handle));
    }
    EXPECT_TRUE(w.Scope()->IsActive());
    // The menu entry hides and shows the window, its mark following.
    item->trigger();
    EXPECT_FALSE(field->isVisible());
    EXPECT_FALSE(item->isChecked());
    item->trigger();
    EXPECT_TRUE(field->isVisible());
    EXPECT_TRUE(item->isChecked());
  }
};

// What a newcomer sees in role "No network": the Experiment menu's captions,
// the idle Scope's title and the network monitor with nothing to show. The
// pictures go to the artifacts folder.
TEST_F(FieldQueueRoadTest, TheMenuTheScopeAndTheMonitorAsANewcomerSeesThem) {
  Start(Settings(kRoleNoNetwork));
  TFormMorvask& w = *window_;
  w.resize(1000, 700);
  w.show();
  const std::string shots = MORVASK_ARTIFACT_DIR;
  fs::create_directories(shots);

  QAction* add = w.findChild<QAction*>("ExpAddExpToBatch");
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->text().toStdString(), "Add to Queue");
  EXPECT_EQ(add->toolTip().toStdString(), "Add experiment from Editor to Queue");
  QMenu* menu = nullptr;
  for (QObject* o : add->associatedObjects())
    if (auto* m = qobject_cast<QMenu*>(o)) menu = m;
  ASSERT_NE(menu, nullptr);
  for (QAction* a : menu->actions())
    EXPECT_EQ(a->text().indexOf("ActionBar"), -1) << a->text().toStdString();
  menu->popup(QPoint(20, 20));
  QApplication::processEvents();
  menu->grab().save(QString::fromStdString(shots + "/menu_experiment.png"));
  menu->hide();

  w.findChild<QAction*>("ScopeWindow")->trigger();
  ASSERT_TRUE(PumpUntil(w, [&] { return w.Scope()->windowTitle() == "Scope [idle]"; }))
      << w.Scope()->windowTitle().toStdString();
  {
    // An offscreen grab has no title bar: the title is drawn above the window.
    const QPixmap body = w.Scope()->grab();
    QPixmap shot(body.width(), body.height() + 24);
    shot.fill(QColor(220, 220, 220));
    QPainter p(&shot);
    p.drawText(QRect(0, 0, shot.width(), 24), Qt::AlignCenter, w.Scope()->windowTitle());
    p.drawPixmap(0, 24, body);
    p.end();
    shot.save(QString::fromStdString(shots + "/scope_idle.png"));
  }

  w.findChild<QAction*>("NetworkMonitor")->trigger();
  TFormNetworkMonitor* monitor = w.Commands().NetworkMonitor();
  ASSERT_NE(monitor, nullptr);
  monitor->Timer1Timer();
  const SFloatRect box = monitor->Monitor()->PrimaryBoundBox();
  EXPECT_EQ(box.YFrom, 0);
  EXPECT_EQ(box.YTo, TFormNetworkMonitor::kEmptyScale);
  monitor->resize(520, 360);
  monitor->grab().save(QString::fromStdString(shots + "/network_monitor_empty.png"));
}

// A start the server refuses to a client over TCP is answered to it and
// shown in the operator's own window too.
TEST_F(FieldQueueRoadTest, APeersRefusedStartIsShownInTheOperatorsWindow) {
  Start(Settings(kRoleServer));
  ASSERT_NO_FATAL_FAILURE(StartClient());
  // Sent as it is: the client's window would refuse it itself.
  client_->Session().SendRunnerRequest(SDemonImage::kItemState, 5);
  EXPECT_TRUE(PumpUntil(*client_, [&] { return LoggedIn(*client_, "Start refused."); }))
      << LogOf(*client_);
  EXPECT_TRUE(PumpUntil(*window_, [&] { return LoggedIn(*window_, "Start refused."); }))
      << LogOf(*window_);
  EXPECT_NE(window_->RunnerState(), SDemonImage::kRunning);
}

TEST_F(FieldAcrossToolWindowsTest, InOneProcess) {
  Start(Settings(kRoleNoNetwork));
  ASSERT_NE(window_->LocalServer(), nullptr);
  Walk(*window_, *window_->LocalServer());
}

TEST_F(FieldAcrossToolWindowsTest, AClientOverTcp) {
  Start(Settings(kRoleServer));
  ASSERT_NO_FATAL_FAILURE(StartClient());
  Walk(*client_, *window_->LocalServer());
}

TEST_F(FieldAcrossOptionsTest, InOneProcess) {
  Start(Settings(kRoleNoNetwork));
  ASSERT_NE(window_->LocalServer(), nullptr);
  Walk(*window_, *window_->LocalServer());
}

TEST_F(FieldAcrossOptionsTest, AClientOverTcp) {
  Start(Settings(kRoleServer));
  ASSERT_NO_FATAL_FAILURE(StartClient());
  Walk(*client_, *window_->LocalServer());
}

TEST_F(FieldQueueRoadTest, InOneProcess) {
  Start(Settings(kRoleNoNetwork));
  ASSERT_NE(window_->LocalServer(), nullptr);
  Walk(*window_, *window_->LocalServer());
}

TEST_F(FieldQueueRoadTest, AClientOverTcp) {
  Start(Settings(kRoleServer));
  ASSERT_NO_FATAL_FAILURE(StartClient());
  Walk(*client_, *window_->LocalServer());
}

}  // namespace
