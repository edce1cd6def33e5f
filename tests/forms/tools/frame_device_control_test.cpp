// The device control panel: its stored lines, layout, the blocks its
// controls send, and its own link in each role.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>

#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "controls/spin_edit.h"
#include "core/ini_file.h"
#include "forms/closed_port.h"
#include "forms/dialogs/device_test_image.h"
#include "forms/dialogs/form_device.h"
#include "forms/main/main_window_fixture.h"
#include "forms/program_options.h"
#include "forms/session/client_session.h"
#include "forms/session/test_program_options.h"
#include "forms/tools/frame_device_control.h"
#include "net/server.h"

namespace fs = std::filesystem;

namespace {

// Keeps what the panel's link hands to the server.
class Recorder : public SCommunicationInterface {
public:
  // Takes ownership of the pushed block and keeps a decoded copy, in order of arrival. UnpackItems
  // fills the Items list that ValueOf walks, so it has to run before the copy is stored.
  void PushIncoming(std::unique_ptr<SDataBlock> block) override {
    auto copy = STCPIPSerialBlock::FromDataBlock(*block);
    copy->UnpackItems();
    blocks.push_back(std::move(copy));
  }
  std::vector<std::unique_ptr<STCPIPSerialBlock>> blocks;
};

// device, property and value of a panel's value block.
struct SentValue {
  // An item absent from the block leaves these as they are: empty names and -1, a value that no
  // test here expects to be sent.
  std::string device, property;
  double value = -1;
};

// Walks three nested levels. On top, item 9 is the device name and item 11 holds the device's
// list; in that list, 7 is the property name and 8 holds the property's list; there, item 9 is the
// value. The same id 9 therefore means a name at the top and a number at the bottom.
SentValue ValueOf(const STCPIPSerialBlock& block) {
  SentValue v;
  SItemList device, prop;
  for (const auto& item : block.Items) {
    if (item.Id == 9) v.device = item.GetText();
    if (item.Id == 11) STCPIPSerialBlock::UnpackItems(item, device);
  }
  for (const auto& item : device) {
    if (item.Id == 7) v.property = item.GetText();
    if (item.Id == 8) STCPIPSerialBlock::UnpackItems(item, prop);
  }
  for (const auto& item : prop)
    if (item.Id == 9) item.GetDouble(v.value);
  return v;
}

class DevicePanelTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = TestScratchDir();
    TestDevice& tcp = image_.Add("TCP");
    // The range is deliberately wider than the limits set next, so a test can tell which pair a
    // control took: 0 and 10 come from the limits, -100 and 100 from the range.
    tcp.AddProp("Field", SPropImage::kAccessRead | SPropImage::kAccessWrite)
        .SetRange(-100, 100, false);
    image_.FindPropImage("TCP", "Field")->SetLimits(0, 10);
    // Whatever the panel's link pushes to peerSource_ ends up in recorder_, which stands in for
    // the server.
    peerSource_.SetForwardTarget(&recorder_);
  }
  std::unique_ptr<SProgramOptions> Options(const std::string& name, int role, int32_t port) {
    return TestProgramOptions(dir_, name, role, port, 0);
  }
  // A panel on the recorder, with the test image as its mirror.
  std::unique_ptr<TFrameDeviceControl> Panel(SClientSession& session, const std::string& ini,
                                             int height = 240) {
    // Each call overwrites the same panel.ini, so a test can build several panels one after
    // another.
    WriteFileBytes(dir_ / "panel.ini", ini);
    auto panel = std::make_unique<TFrameDeviceControl>(session);
    panel->resize(400, height);
    SIniFileEx file((dir_ / "panel.ini").string());
    panel->LoadControls(file, "ScopeWindow", "DevicePanel");
    // With a peer given, host and port stay empty: the link goes straight to peerSource_ with no
    // socket.
    panel->Connect(TFrameDeviceControl::kClientKind, "", 0, &peerSource_);
    auto image = image_.Block(tcpInfoCFGCFPfile);
    // The controls bind to devices in the panel's mirror, which this block fills. Without it they
    // would have no property to work on.
    panel->ProcessBlock(*image);
    // Drops whatever loading and connecting sent, so that a test counts only the blocks it causes
    // itself.
    recorder_.blocks.clear();
    return panel;
  }
  // Returns every value block since the last clear, oldest first; other block codes are skipped.
  // It does not empty the recorder, so counts add up between clears.
  std::vector<SentValue> Values() const {
    std::vector<SentValue> out;
    for (const auto& b : recorder_.blocks)
      if (b->Code == tcpSetParsCFG) out.push_back(ValueOf(*b));
    return out;
  }
  fs::path dir_;
  TestImage image_;
  // Members are destroyed in reverse order, so peerSource_ goes before the recorder it forwards
  // to, and promptScope_ before the prompts it refers to.
  Recorder recorder_;
  SCommunicationInterface peerSource_;
  ScriptedPrompts prompts_;
  SPromptScope promptScope_{prompts_};
};

TEST_F(DevicePanelTest, ScrollBarPositionsSendStepsFromTheMinimum) {
  auto options = Options("p", kRoleNotLinked, 0);
  SClientSession session(*options, (dir_ / "p.ini").string());
  auto panel = Panel(session,
                     "[ScopeWindow]\nDevicePanel n=1\nDevicePaneln=1\n"
                     "DevicePanel0=2,Field,Field@TCP, 0, 10, 20\n");
  ASSERT_EQ(panel->Controls().size(), 1u);
  auto* bar = qobject_cast<QScrollBar*>(panel->Controls()[0].Control);
  ASSERT_NE(bar, nullptr);
  // The line's last number, 20, is the count of positions, so the bar runs from 0 to 19.
  EXPECT_EQ(bar->maximum(), 19);
  for (int position = 0; position < 20; ++position) {
    recorder_.blocks.clear();
    bar->setValue(position);
    // The bar already stands at 0, and Qt emits no change signal when the value stays the same, so
    // the handler is called by hand for that position.
    if (position == 0) panel->ScrollBarValueModified(0);
    const auto values = Values();
    ASSERT_EQ(values.size(), 1u) << position;
    EXPECT_EQ(values[0].device, "TCP");
    EXPECT_EQ(values[0].property, "Field");
    // One step is (10 - 0) / 20 = 0.5: position 0 sends the minimum, position 7 sends 3.5 and the
    // last position, 19, sends 9.5.
    EXPECT_DOUBLE_EQ(values[0].value, 0.5 * position);
  }
}

TEST_F(DevicePanelTest, ButtonLineSavesBackUnchangedAndLayoutFillsColumns) {
  auto options = Options("p", kRoleNotLinked, 0);
  SClientSession session(*options, (dir_ / "p.ini").string());
  std::string ini = "[ScopeWindow]\nDevicePaneln=5\n";
  // Kind 1 is a button, and the number at the end of the line is the value that a click sends.
  for (int i = 0; i < 5; ++i) ini += "DevicePanel" + std::to_string(i) + "=1,Field,Field@TCP, 1\n";
  auto panel = Panel(session, ini, 100);
  ASSERT_EQ(panel->Controls().size(), 5u);
  // (100 - 3) / 24 = 4 rows: the fifth control starts the second column.
  EXPECT_EQ(panel->Controls()[4].Control->x(), 190);
  // Index 3 is the last of the four rows, still in the first column; the second column starts 180
  // pixels further right.
  EXPECT_EQ(panel->Controls()[3].Control->x(), 10);
  qobject_cast<QPushButton*>(panel->Controls()[0].Control)->click();
  const auto values = Values();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].value, 1);

  // Saving goes to a separate file, so the strings read back can only come from SaveControls and
  // not from the loaded ini.
  SIniFileEx out((dir_ / "saved.ini").string());
  panel->SaveControls(out, "ScopeWindow", "DevicePanel");
  EXPECT_EQ(out.ReadString("ScopeWindow", "DevicePanel0", ""), "1,Field,Field@TCP, 1");
  EXPECT_EQ(out.ReadString("ScopeWindow", "DevicePaneln", ""), "5");
}

TEST_F(DevicePanelTest, HandEditedLinesLoadWithoutACrash) {
  auto options = Options("p", kRoleNotLinked, 0);
  SClientSession session(*options, (dir_ / "p.ini").string());
  struct Case {
    const char* ini;
    int height;
    size_t controls;
  };
  // In order: a negative count gives no controls; a huge one is capped, and the missing lines
  // still yield controls; zero positions and equal limits are both degenerate for the step
  // calculation; and height 20 leaves (20 - 3) / 24 = 0 rows, a count that must not end up as a
  // divisor.
  const Case cases[] = {
      {"[ScopeWindow]\nDevicePaneln=-5\n", 240, 0},
      {"[ScopeWindow]\nDevicePaneln=1000000000\n", 240, kMaxDeviceControls},
      {"[ScopeWindow]\nDevicePaneln=1\nDevicePanel0=2,F,Field@TCP, 0, 10, 0\n", 240, 1},
      {"[ScopeWindow]\nDevicePaneln=1\nDevicePanel0=2,F,Field@TCP, 5, 5, 4\n", 240, 1},
      {"[ScopeWindow]\nDevicePaneln=3\nDevicePanel0=0,F,Field@TCP\n", 20, 3},
  };
  for (const Case& c : cases) {
    auto panel = Panel(session, c.ini, c.height);
    EXPECT_EQ(panel->Controls().size(), c.controls) << c.ini;
  }
}

TEST_F(DevicePanelTest, ValueEditRefusesBadTextAndGoneDevicesSendNothing) {
  auto options = Options("p", kRoleNotLinked, 0);
  SClientSession session(*options, (dir_ / "p.ini").string());
  // The unit has to be set before Panel builds its block from image_, since the edit learns it
  // from there.
  image_.FindPropImage("TCP", "Field")->SetUnit("G");
  auto panel = Panel(session, "[ScopeWindow]\nDevicePaneln=1\nDevicePanel0=0,Coil,Field@TCP\n");
  auto* edit = qobject_cast<SSpinEdit*>(panel->Controls()[0].Control);
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->Unit().toStdString(), "G");
  const double shown = edit->GetValue();
  // One text for each way to fail: not a number, too large for a double, empty, above the upper
  // limit of 10, and a unit other than G.
  for (const char* text : {"abc", "1e999", "", "11 G", "4 s"}) {
    prompts_.messages.clear();
    edit->setText(QString::fromLatin1(text));
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_TRUE(Values().empty()) << text;
    // Exactly one message for each bad entry, and it names the control by its caption, Coil.
    ASSERT_EQ(prompts_.messages.size(), 1u) << text;
    EXPECT_NE(prompts_.messages[0].find("Coil"), std::string::npos);
    // The field shows the value it had, not 0.
    EXPECT_EQ(edit->GetValue(), shown) << text;
  }
  // A report does not overwrite what the user is typing; it shows once the
  // field is left alone.
  panel->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
  panel->activateWindow();
  edit->setFocus();
  // Some platforms do not give a test window the focus; there this part is skipped, as the rule it
  // checks depends on focus.
  if (edit->hasFocus()) {
    edit->setText(QStringLiteral("7"));
    // QLineEdit::setText clears the modified flag, so it is set by hand to look like typed text.
    edit->setModified(true);  // as typing leaves it, before Enter
    image_.FindPropImage("TCP", "Field")->SetValue(2);
    panel->ProcessBlock(*image_.Block(tcpSetParsCFG));
    EXPECT_EQ(edit->text().toStdString(), "7");
    // From here the field no longer has the focus, so the next report, 3, may replace the unsent
    // 7.
    edit->clearFocus();
    image_.FindPropImage("TCP", "Field")->SetValue(3);
    panel->ProcessBlock(*image_.Block(tcpSetParsCFG));
    EXPECT_EQ(edit->GetValue(), 3);
  }

  // The unit and an SI prefix are read; the arrow key steps.
  edit->setText(QStringLiteral("4000 mG"));
  // 4000 mG is 4000 * 0.001 = 4 G, which lies within the limits 0 to 10.
  QTest::keyClick(edit, Qt::Key_Return);
  // The recorder has not been cleared since Panel, so a count of one also shows that the reports
  // and the loss of focus sent nothing.
  ASSERT_EQ(Values().size(), 1u);
  EXPECT_EQ(Values()[0].value, 4);
  QTest::keyClick(edit, Qt::Key_Up);
  ASSERT_EQ(Values().size(), 2u);
  // Only the direction is checked, so the test does not depend on the size of a step.
  EXPECT_GT(Values()[1].value, 4);
  recorder_.blocks.clear();

  // A configuration without the device: the control is disabled and silent.
  recorder_.blocks.clear();
  TestImage other;
  other.Add("Other");
  auto load = other.Block(tcpLoadCFGCFPfile);
  panel->ProcessBlock(*load);
  ASSERT_NE(panel->Controls()[0].Control, nullptr);
  EXPECT_FALSE(panel->Controls()[0].Control->isEnabled());
  // A disabled widget takes no input, so the handler is called directly to check that it refuses
  // by itself.
  panel->SpinEditValueModified(0);
  EXPECT_TRUE(Values().empty());
  // The access rule: no edits, nothing sent.
  auto again = image_.Block(tcpLoadCFGCFPfile);
  // The device is back in the mirror, and the same control is bound and enabled again without
  // being created anew.
  panel->ProcessBlock(*again);
  EXPECT_TRUE(panel->Controls()[0].Control->isEnabled());
  panel->SetEditRights(false);
  EXPECT_FALSE(panel->Controls()[0].Control->isEnabled());
  panel->ActionButtonValueModified(0);
  EXPECT_TRUE(Values().empty());
}

// A configuration report that arrives while the add-control dialogs are open
// (a tune sends them all the time) must not free the property they show; it
// is taken in once they close. Played many times: the fault was intermittent.
TEST_F(DevicePanelTest, AddingAControlWhileReportsArriveKeepsTheDialogsValid) {
  auto options = Options("p", kRoleNotLinked, 0);
  SClientSession session(*options, (dir_ / "p.ini").string());
  auto panel = Panel(session, "[ScopeWindow]\nDevicePaneln=0\n");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Even rounds cancel at the second dialog and odd rounds add a control, so 20 rounds leave 10
    // controls.
    const bool cancel = round % 2 == 0;
    int reports = 0;
    // Runs once for each dialog that MenuItemClick opens: first the device form, then the control
    // options. That is why two reports are counted per round, cancelled or not.
    prompts_.modal = [&](QDialog& dialog) {
      // The server's report lands in the panel's link and the timer ticks;
      // what the dialog was built from stays where it is.
      const SPropImage* shown = panel->Mirror().FindPropImage("TCP", "Field");
      panel->Link()->PushIncoming(image_.Block(tcpLoadCFGCFPfile));
      panel->ProcessIncoming();
      // The pointer is compared, not the contents: a mirror rebuilt with equal values would still
      // leave the dialog with a dangling property.
      EXPECT_EQ(panel->Mirror().FindPropImage("TCP", "Field"), shown);
      ++reports;
      if (auto* device = dynamic_cast<TFormDevice*>(&dialog)) {
        device->findChild<QLineEdit*>("EditProperty")->setText(QStringLiteral("Field@TCP"));
        device->findChild<QLineEdit*>("EditVariable")->setText(QStringLiteral("Coil"));
        dialog.done(QDialog::Accepted);
        return true;
      }
      if (cancel) {
        dialog.done(QDialog::Rejected);
        return false;
      }
      // Entry 2 is the scroll bar, the same number as its kind in a stored line.
      dialog.findChild<QComboBox*>("ComboControlOptions")->setCurrentIndex(2);
      dialog.done(QDialog::Accepted);
      return dialog.result() == QDialog::Accepted;
    };
    const size_t before = panel->Controls().size();
    panel->MenuItemClick(0);
    EXPECT_EQ(reports, 2);
    ASSERT_EQ(panel->Controls().size(), before + (cancel ? 0 : 1));
    // What waited is taken in now: every control is bound and enabled.
    panel->ProcessIncoming();
    for (const auto& c : panel->Controls()) {
      ASSERT_NE(c.Control, nullptr);
      EXPECT_TRUE(c.Control->isEnabled());
    }
  }
  ASSERT_EQ(panel->Controls().size(), 10u);
  // The scroll bar's limits came from the property the dialog showed.
  EXPECT_EQ(panel->Controls()[0].Line.ScrollMin, 0);
  // The limit of 10 and not the range's 100, see SetUp.
  EXPECT_EQ(panel->Controls()[0].Line.ScrollMax, 10);
}

TEST_F(DevicePanelTest, NothingListeningMeansNoSubscriptionAndDroppedSends) {
  static const SClosedPort closed;
  auto options = Options("p", kRoleNotLinked, 0);
  SClientSession session(*options, (dir_ / "p.ini").string());
  TFrameDeviceControl panel(session);
  // Without a peer the link has to go over TCP to the given host and port, where the connection is
  // refused.
  panel.Connect(TFrameDeviceControl::kClientKind, "127.0.0.1", closed.Port(), nullptr);
  EXPECT_FALSE(panel.IsConnected());
  panel.Send(STCPIPSerialBlock::WithRawInt(tcpInfoCFGCFPfile, 0));
  // An empty queue shows both that Connect left no subscription behind and that Send dropped its
  // block instead of keeping it for later.
  EXPECT_EQ(panel.Link()->PopOutgoing(), nullptr);
}

// The panel against a real server: in the same process, and over TCP.
class DevicePanelServerTest : public DevicePanelTest {
protected:
  // Drives all sessions, the panel and Qt's events from this one thread until done holds or 30
  // seconds pass. Each turn waits at most 10 ms on the first session's link, so sessions must not
  // be empty. done is evaluated once more at the end, so a success on the last turn still counts.
  bool PumpUntil(const std::vector<SClientSession*>& sessions, TFrameDeviceControl& panel,
                 const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < end) {
      for (auto* s : sessions) s->Pump();
      panel.ProcessIncoming();
      QCoreApplication::processEvents();
      sessions.front()->Link()->WaitIncoming(std::chrono::steady_clock::now() +
                                             std::chrono::milliseconds(10));
    }
    return done();
  }
  // Loads the examples' configuration through session, then connects a
  // panel with a control on Field and sets it.
  void Walk(SClientSession& user, const std::vector<SClientSession*>& sessions, const char* shot) {
    user.Send(STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, 0, 1, "dummy.cfg"));
    TFrameDeviceControl panel(user);
    ASSERT_TRUE(PumpUntil(sessions, panel, [&] { return user.Spectrometer().FindDevice("Field"); }))
        << ReadFileBytes(dir_ / "local-client.log") << ReadFileBytes(dir_ / "local-server.log");
    // Added before the panel is connected, so the control starts unbound and is enabled only when
    // the configuration reaches the panel's mirror.
    panel.AddControl(SDCFrameControlLine::kButton, "Set", "Field", "Field");
    panel.ConnectTo();
    ASSERT_TRUE(panel.IsConnected());
    // Taken right after connecting, so that a failed wait can print how the mirror stood before
    // and after it.
    const bool joined = panel.Joined();
    const size_t devices = panel.Mirror().GetDeviceCount();
    ASSERT_TRUE(PumpUntil(
        sessions, panel,
        [&] { return panel.Controls()[0].Control && panel.Controls()[0].Control->isEnabled(); }))
        << joined << " " << devices << " " << panel.Mirror().GetDeviceCount();
    // This one is added with the mirror already filled, the other order of events. The unit is
    // awaited too, so that the picture shows the finished control.
    panel.AddControl(SDCFrameControlLine::kValue, "Field", "Field", "Field");
    ASSERT_TRUE(PumpUntil(sessions, panel, [&] {
      auto* edit = qobject_cast<SSpinEdit*>(panel.Controls()[1].Control);
      return edit && edit->isEnabled() && !edit->Unit().isEmpty();
    }));
    std::filesystem::create_directories(MORVASK_ARTIFACT_DIR);
    EXPECT_TRUE(panel.grab().save(QStringLiteral(MORVASK_ARTIFACT_DIR "/") + QLatin1String(shot)));
    // Controls() gives read access only; the cast sets the value that the button will send.
    const_cast<SDCFrameControlLine&>(panel.Controls()[0].Line).ActionValue = 1234;
    panel.ActionButtonValueModified(0);
    ASSERT_TRUE(PumpUntil(sessions, panel, [&] {
      // Looks in the user's session and not in the panel's mirror, so the value must have gone
      // from the panel through the server to another client.
      const SPropImage* p = user.Spectrometer().FindPropImage("Field", "Field");
      return p && p->GetValue() == 1234;
    }));
  }
};

TEST_F(DevicePanelServerTest, ReachesTheInProcessServerInRoleNoNetwork) {
  auto options = Options("local", kRoleNoNetwork, 0);
  SClientSession session(*options, (dir_ / "local.ini").string());
  session.ApplyOptions();
  ASSERT_NE(session.LocalServer(), nullptr);
  // One session holds both the client and the server here, so pumping it alone is enough.
  Walk(session, {&session}, "device_panel_one_process.png");
  const std::string log = ReadFileBytes(dir_ / "local-client.log");
  EXPECT_EQ(log.find("Connection Error"), std::string::npos) << log;
}

TEST_F(DevicePanelServerTest, ReachesAServerOverTcpAsAClient) {
  auto serverOptions = Options("server", kRoleServer, 0);
  SClientSession server(*serverOptions, (dir_ / "server.ini").string());
  server.ApplyOptions();
  ASSERT_NE(server.LocalServer(), nullptr);
  // The server was started with port 0, which lets the system choose a free one; the real number
  // is known only after ApplyOptions.
  const int32_t port = server.LocalServer()->ListeningPort();
  auto clientOptions = Options("client", kRoleClient, port);
  SClientSession client(*clientOptions, (dir_ / "client.ini").string());
  client.ApplyOptions();
  ASSERT_TRUE(client.Link()->IsConnected());
  // The client comes first because PumpUntil waits on the front session's link; the server's
  // session needs pumping as well.
  Walk(client, {&client, &server}, "device_panel_tcp_client.png");
}

}  // namespace
