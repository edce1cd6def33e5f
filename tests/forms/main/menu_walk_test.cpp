// Every command of the main window's menus, once, as a user would choose
// it: offscreen, with the in-process server on the dummy configuration and
// again as a client over TCP, every modal window cancelled.
#include <QApplication>
#include <QComboBox>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QTreeWidget>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "forms/dialogs/form_device.h"
#include "forms/main/main_window_fixture.h"
#include "forms/main/window_commands.h"
#include "forms/program_options.h"
#include "forms/tools/form_field.h"
#include "forms/tools/form_pulse_config.h"
#include "forms/tools/form_scope.h"
#include "forms/tools/form_spectrometer_info.h"
#include "net/server.h"

namespace {

// Commands whose windows are still being built elsewhere: the walk triggers
// them when they exist but demands no window of them yet.
// Force Termination ends the program without the close questions, as Exit
// does with them; its own test covers it, and Exit ends the walk.
const std::set<std::string> kClosing = {"ExpUserTermination"};

// Commands that have no function by design.
const std::set<std::string> kInert = {"InterfaceConfig"};

// Receivers of a signal, through the protected member, without a cast.
struct SignalPeek : QObject {
  static int Receivers(const QObject& object, const char* signal) {
    const auto receivers = &SignalPeek::receivers;
    return (object.*receivers)(signal);
  }
};

// A picture of the widget, kept for whoever looks at the build.
void ArtifactShot(QWidget& widget, const std::string& name) {
  std::filesystem::create_directories(MORVASK_ARTIFACT_DIR);
  widget.grab().save(QString::fromStdString(std::string(MORVASK_ARTIFACT_DIR "/") + name));
}

QWidget* TopLevel(const char* objectName) {
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->objectName() == QLatin1String(objectName) && top->isVisible()) return top;
  return nullptr;
}

class MenuWalkTest : public ServerWindowTest {
protected:
  MenuWalkTest() { pumpTimeout_ = std::chrono::seconds(60); }
  std::string Settings(int role) const {
    return SettingsFor(role, ExampleDir(),
                       "[Action]\nStartupMode=2\n[lastsetup]\ncfgfile=dummy.cfg\n");
  }

  static std::vector<QAction*> Walkable(QMenu& menu) {
    // A menu that fills itself when shown is filled first.
    QMetaObject::invokeMethod(&menu, "aboutToShow");
    std::vector<QAction*> actions;
    for (QAction* action : menu.actions()) {
      if (action->isSeparator()) continue;
      if (action->menu()) {
        for (QAction* inner : Walkable(*action->menu())) actions.push_back(inner);
        continue;
      }
      actions.push_back(action);
    }
    return actions;
  }

  // A window that a toggle opened, by the toggle's name.
  QWidget* ToggleWindow(TFormMorvask& w, const std::string& name) {
    if (name == "NetworkMonitor") return w.Commands().NetworkMonitor();
    if (name == "ActionChat") return w.Commands().Chat();
    if (name == "DeviceConfig") return w.DeviceWindow();
    if (name == "HelpInfo") return w.Calculator()->isVisible() ? w.Calculator() : nullptr;
    if (name == "PulseConfig") return w.PulseConfigWindow();
    if (name == "ScopeWindow") return w.Scope()->IsActive() ? w.Scope() : nullptr;
    return nullptr;
  }

  static bool Forbidden(const std::string& text) {
    QString t = QString::fromStdString(text).toLower();
    return t.contains(QStringLiteral("not available yet")) ||
           t.contains(QStringLiteral("placeholder"));
  }

  void Walk(TFormMorvask& w) {
    const std::set<std::string> toggles = {"NetworkMonitor", "ActionChat",  "DeviceConfig",
                                           "HelpInfo",       "PulseConfig", "ScopeWindow"};
    // A plain action in a menu has this many receivers of its own.
    QMenu probeMenu;
    QAction* probe = probeMenu.addAction(QStringLiteral("probe"));
    const int baseline = SignalPeek::Receivers(*probe, SIGNAL(triggered(bool)));

    std::vector<QAction*> actions;
    for (QAction* top : w.menuBar()->actions())
      if (top->menu())
        for (QAction* a : Walkable(*top->menu())) actions.push_back(a);
    QAction* exit = nullptr;
    std::set<std::string> seen;
    for (QAction* action : actions) {
      const std::string name = action->objectName().toStdString();
      const std::string label = name.empty() ? action->text().toStdString() : name;
      // An entry that a rebuilt menu dropped (the DDI menu after a
      // configuration report) is no command any more.
      if (action->associatedObjects().isEmpty()) continue;
      if (name == "FileExit") {
        exit = action;
        continue;
      }
      seen.insert(name);
      if (kInert.contains(name)) {
        EXPECT_FALSE(action->isEnabled()) << label;
        continue;
      }
      EXPECT_GT(SignalPeek::Receivers(*action, SIGNAL(triggered(bool))), baseline)
          << label << " has no handler";
      if (!action->isEnabled() || kClosing.contains(name)) continue;
      SCOPED_TRACE(label);
      try {
        action->trigger();
        w.PumpBlocks();
        QApplication::processEvents();
      } catch (const std::exception& e) {
        ADD_FAILURE() << label << " let an exception through: " << e.what();
      } catch (...) {
        ADD_FAILURE() << label << " let an exception through";
      }
      EXPECT_FALSE(w.IsClosed()) << label << " closed the window";
      if (toggles.contains(name)) {
        EXPECT_NE(ToggleWindow(w, name), nullptr) << label << " opened no window";
      }
      for (const auto& m : prompts_.messages) EXPECT_FALSE(Forbidden(m)) << label << ": " << m;
      for (const auto& m : prompts_.errors) EXPECT_FALSE(Forbidden(m)) << label << ": " << m;
      prompts_.messages.clear();
      prompts_.errors.clear();
    }
    for (const char* name :
         {"NetworkMonitor", "ActionChat", "DeviceConfig", "HelpInfo", "HelpHelp", "HelpAbout1",
          "ActionPrinterSetup", "InterfaceConfig", "OptionsDialog", "PulseConfig", "ScopeWindow"})
      EXPECT_TRUE(seen.contains(name)) << name << " is in no menu";
    auto* log = w.findChild<QListWidget*>("LogList");
    for (int i = 0; i < log->count(); ++i)
      EXPECT_FALSE(Forbidden(log->item(i)->text().toStdString()))
          << log->item(i)->text().toStdString();
    for (QWidget* top : QApplication::topLevelWidgets())
      EXPECT_FALSE(Forbidden(top->windowTitle().toStdString())) << top->objectName().toStdString();

    // Exit last: the window closes for good, nothing unsaved is kept.
    ASSERT_NE(exit, nullptr);
    prompts_.answer = SPromptService::Answer::kNo;
    exit->trigger();
    QApplication::processEvents();
    EXPECT_TRUE(w.IsClosed());
    EXPECT_FALSE(w.isVisible());
  }

  // The example's simulated magnet from the DDI menu: its field window
  // shows the simulated supply's reading and needs no polarity choice.
  void WalkFieldWindow(TFormMorvask& w, const std::string& tag) {
    auto* ddi = w.findChild<QMenu*>("DDI");
    ASSERT_NE(ddi, nullptr);
    ASSERT_TRUE(PumpUntil(w, [&] { return !ddi->actions().isEmpty(); })) << LogOf(w);
    QAction* entry = ddi->actions().front();
    EXPECT_EQ(entry->text().toStdString(), "Set Field form, Magnet");
    entry->trigger();
    auto* field = w.findChild<TFormField*>("FormField");
    ASSERT_NE(field, nullptr);
    auto* indicator = field->findChild<QLineEdit*>("EditFieldIndicator");
    ASSERT_TRUE(PumpUntil(w, [&] { return field->isVisible() && !indicator->text().isEmpty(); }))
        << LogOf(w);
    EXPECT_TRUE(field->findChild<QRadioButton*>("RadioPolarityPlus")->isChecked());
    ArtifactShot(*field, "field_window_" + tag + ".png");
  }

  // The terminal of the example's simulated generator, opened from the
  // device window: its instrument answers what the user asks.
  void WalkTerminal(TFormMorvask& w, const std::string& tag) {
    w.DeviceConfigExecute();
    TFormDevice* d = w.DeviceWindow();
    ASSERT_NE(d, nullptr);
    d->SetAccessLevel(3);
    auto* tree = d->findChild<QTreeWidget*>("DeviceTreeView");
    QTreeWidgetItem* generator = nullptr;
    ASSERT_TRUE(PumpUntil(w, [&] {
      const auto found =
          tree->findItems(QStringLiteral("Generator"), Qt::MatchStartsWith | Qt::MatchRecursive);
      generator = found.isEmpty() ? nullptr : found.front();
      return generator != nullptr;
    }));
    tree->setCurrentItem(generator);
    d->findChild<QToolButton*>("ButtonTerminal")->click();
    EXPECT_TRUE(prompts_.messages.empty()) << prompts_.messages.front();
    QWidget* terminal = TopLevel("GPIBCommandForm");
    ASSERT_NE(terminal, nullptr);
    auto* command = terminal->findChild<QComboBox*>("ComboCommand");
    auto* history = terminal->findChild<QPlainTextEdit*>("EditHistory");
    auto ask = [&](const char* text, const char* button) {
      command->setEditText(QString::fromLatin1(text));
      terminal->findChild<QPushButton*>(button)->click();
    };
    ask("*IDN?", "ButtonQuery");
    EXPECT_TRUE(PumpUntil(w, [&] {
      return history->toPlainText().contains(QStringLiteral("Simulated text instrument"));
    })) << history->toPlainText().toStdString();
    ask(":FREQ 12.5 MHz", "ButtonWrite");
    ask(":FREQ?", "ButtonQuery");
    EXPECT_TRUE(PumpUntil(w, [&] {
      return history->toPlainText().contains(QStringLiteral("12.5 MHz"));
    })) << history->toPlainText().toStdString();
    ArtifactShot(*terminal, "terminal_" + tag + ".png");
    terminal->close();
    d->close();
  }
};

TEST_F(MenuWalkTest, EveryCommandInProcess) {
  Start(Settings(kRoleNoNetwork));
  ASSERT_TRUE(PumpUntil(
      *window_, [&] { return window_->Session().Spectrometer().FindDevice("Field") != nullptr; }));
  window_->SetAccessLevel(3);
  ASSERT_NO_FATAL_FAILURE(WalkFieldWindow(*window_, "in_process"));
  ASSERT_NO_FATAL_FAILURE(WalkTerminal(*window_, "in_process"));
  Walk(*window_);
}

TEST_F(MenuWalkTest, EveryCommandAsAClientOverTcp) {
  Start(Settings(kRoleServer));
  ASSERT_NO_FATAL_FAILURE(StartClient());
  TFormMorvask& client = *client_;
  ASSERT_TRUE(PumpUntil(
      client, [&] { return client.Session().Spectrometer().FindDevice("Field") != nullptr; }));
  client.SetAccessLevel(3);
  ASSERT_NO_FATAL_FAILURE(WalkFieldWindow(client, "client"));
  // The terminal drives the instrument session itself: it opens in the
  // server's own window while the client is connected; the client's button
  // is off and says why.
  ASSERT_NO_FATAL_FAILURE(WalkTerminal(*window_, "server"));
  client.DeviceConfigExecute();
  TFormDevice* d = client.DeviceWindow();
  ASSERT_NE(d, nullptr);
  d->SetAccessLevel(3);
  auto* tree = d->findChild<QTreeWidget*>("DeviceTreeView");
  ASSERT_TRUE(PumpUntil(client, [&] {
    return !tree->findItems(QStringLiteral("Generator"), Qt::MatchStartsWith | Qt::MatchRecursive)
                .isEmpty();
  }));
  tree->setCurrentItem(
      tree->findItems(QStringLiteral("Generator"), Qt::MatchStartsWith | Qt::MatchRecursive)
          .front());
  QApplication::processEvents();
  auto* terminal = d->findChild<QToolButton*>("ButtonTerminal");
  EXPECT_FALSE(terminal->isEnabled());
  EXPECT_EQ(terminal->toolTip().toStdString(),
            "A client over the network holds no instrument sessions");
  d->close();
  Walk(client);
}

}  // namespace
