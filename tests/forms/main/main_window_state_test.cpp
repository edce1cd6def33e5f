// The main window's roles and introduction, its block pump, its state
// display and the access levels.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>

#include <memory>
#include <string>
#include <vector>

#include "controls/dev_property_grid.h"
#include "core/byte_order.h"
#include "core/ftp_dir.h"
#include "core/tcpip_serial_block.h"
#include "forms/closed_port.h"
#include "forms/dialogs/access_password.h"
#include "forms/dialogs/form_options.h"
#include "forms/dialogs/form_password.h"
#include "forms/tools/form_scope.h"
#include "forms/views/frame_view.h"
#include "main_window_fixture.h"
#include "net/server.h"

namespace {

using asio::ip::tcp;

// Stands in for the server: keeps what the GUI link sends it.
class RecordingPeer : public SCommunicationInterface {
public:
  // Blocks are kept in the order the link sends them and in the typed form that FromDataBlock
  // returns, so a test can check Code, Bytes and Items by position.
  void PushIncoming(std::unique_ptr<SDataBlock> block) override {
    blocks.push_back(STCPIPSerialBlock::FromDataBlock(*block));
  }
  std::vector<std::unique_ptr<STCPIPSerialBlock>> blocks;
};

// A loopback port on which nothing listens, kept for the whole test program.
int32_t ClosedServerPort() {
  // A function-local static is built at the first call and lives until the program ends, so each
  // test that asks gets the same port number.
  static const SClosedPort port;
  return port.Port();
}

// Reads one int item for a comparison. The start value is one that no test expects, so a read that
// leaves it untouched shows up as a mismatch instead of passing as 0.
int32_t IntItem(STCPIPSerialBlock& block, int32_t id) {
  int32_t value = -12345;
  block.ReadInt(id, value);
  return value;
}

// The one item of each tcpPeerThreadConfig block, and the codes of the rest.
void ExpectIntroduction(std::vector<std::unique_ptr<STCPIPSerialBlock>>& blocks, int32_t clientId) {
  // At least 14 rather than exactly 14, because the TCP test hands over a fifteenth block as well.
  // The check must come first, since the loops below index up to 13. A failed ASSERT leaves only
  // this helper; the calling test goes on.
  ASSERT_GE(blocks.size(), 14u);
  // One expected configuration block: the id of its single item and the int stored under it. The
  // position in the list matters too, because entry i is compared with block i.
  struct Config {
    int32_t item;
    int32_t value;
  };
  // CompressionScope 0x0305, VB 0x0A01, SB 0x0B02, Array 0x0C08.
  const std::vector<Config> config = {{0, -1}, {1, clientId}, {15, 5},  {16, 1},  {17, 2},
                                      {18, 8}, {19, 3},       {21, 11}, {20, 10}, {22, 12}};
  // Each compression word arrives split in two: the low bytes travel in items 15 to 18, the high
  // bytes in items 19 to 22. CompressionVB 0x0A01 gives 1 in item 16 and 10 in item 20. Item 21 is
  // expected before item 20, so sorting the list by id would break the match.
  for (size_t i = 0; i < config.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(blocks[i]->Code, tcpPeerThreadConfig);
    // Items is looked at only after this call, which fills it from the block's bytes.
    blocks[i]->UnpackItems();
    ASSERT_EQ(blocks[i]->Items.size(), 1u);
    EXPECT_EQ(blocks[i]->Items[0].Id, config[i].item);
    EXPECT_EQ(IntItem(*blocks[i], config[i].item), config[i].value);
  }
  // The requests follow the ten configuration blocks, so request i sits at index 10 + i, from 10
  // to 13.
  const int requests[] = {tcpInfoCFGCFPfile, tcpInfoTPLEXPfile, tcpInfoDemon, tcpInfoBatch};
  for (size_t i = 0; i < 4; ++i) {
    const auto& b = blocks[10 + i];
    EXPECT_EQ(b->Code, requests[i]);
    // The single int, no item list.
    ASSERT_EQ(b->Bytes.size(), 4u);
    EXPECT_EQ(GetLE32(b->Bytes.data()), 0u);
  }
}

// Settings for the introduction tests, in decimal. 773 is 3 * 256 + 5, which ExpectIntroduction
// looks for as 3 in item 19 and 5 in item 15. The eight bytes all differ except for none being
// zero, so a swapped or lost half is noticed.
constexpr const char* kCompression =
    "CompressionScope=773\nCompressionVB=2561\nCompressionSB=2818\nCompressionArray=3080\n";

// Builds a data update as raw bytes: a transfer record of 68 bytes, then the trace, all zero here.
// Only two fields of the record are set, the kind in byte 0 and the trace id as a little-endian
// 32-bit number at offset 28. A negative id such as -1 goes through the unsigned cast and is
// stored as FF FF FF FF.
std::unique_ptr<SDataBlock> DataUpdate(int32_t id, uint8_t kind, size_t traceBytes = 8) {
  std::string payload(68 + traceBytes, '\0');
  payload[0] = static_cast<char>(kind);
  PutLE32(payload.data() + 28, static_cast<uint32_t>(id));
  auto block = std::make_unique<STCPIPSerialBlock>(tcpDataUpdate);
  block->BuildDataBlockFromStream(payload);
  return block;
}

// A runner report with the state as its only item. Pushed into the link, it changes the window's
// state by way of the pump, as opposed to the tests that call UpdateControls or SetRunnerState
// directly.
std::unique_ptr<SDataBlock> RunnerReport(int32_t state) {
  return STCPIPSerialBlock::WithInt(tcpInfoDemon, SDemonImage::kItemState, state);
}

class MainWindowStateTest : public MainWindowTest {
protected:
  // A client whose server cannot be reached: nothing answers, nothing logs
  // between the test's own blocks.
  void StartQuiet(const std::string& more = "") {
    // The extra settings are appended after the Port line, so they have to open with a section
    // header of their own; a bare key would land in [Network].
    Start("[Network]\nServer=2\nHost=127.0.0.1\nPort=" + std::to_string(ClosedServerPort()) + "\n" +
          more);
    // Pump first, then clear the list, so that lines logged during the start are gone. Emptying
    // the outgoing queue afterwards removes the request the constructor makes, and tests can then
    // take the next outgoing block as the answer to their own action.
    PumpAll();
    LogList()->clear();
    while (window_->Link()->PopOutgoing()) {}
  }
  void PumpAll() {
    // The limit of 1000 ticks keeps a pump that never empties its queue from hanging the program;
    // the test then fails at its own checks. One tick may leave blocks waiting, hence the loop.
    for (int i = 0; i < 1000 && window_->Link()->IncomingCount() > 0; ++i) window_->PumpBlocks();
  }
  // The pump's queued messages (the access grant) arrive.
  void Settle() {
    // The order matters: the pump posts the messages, and processEvents then delivers them. The
    // other way round they would still be waiting when the test looks.
    PumpAll();
    QApplication::processEvents();
  }
  QAction* Action(const char* name) const { return window_->findChild<QAction*>(name); }
  // Without a template argument the control comes back as a plain QWidget, which is enough for
  // isHidden and isEnabled. findChild gives null for an unknown name or a wrong type, and most
  // callers use the result unchecked.
  template <class T = QWidget>
  T* Control(const char* name) const {
    return window_->findChild<T*>(name);
  }
  // Asks for a level through its menu action and lets the request run to its end. Afterwards
  // either the level has changed or the password window is open.
  void RequestAccess(const char* action) {
    Action(action)->trigger();
    Settle();
  }
  // Types into the open password window and presses its confirm button; RequestAccess has to come
  // first. The window is looked up again for each step rather than held in a pointer, since a
  // granted request makes it go away.
  void ConfirmPassword(const std::string& text) {
    ASSERT_NE(window_->PasswordWindow(), nullptr);
    window_->PasswordWindow()->findChild<QLineEdit*>("Edit1")->setText(
        QString::fromStdString(text));
    window_->PasswordWindow()->findChild<QPushButton*>("BitBtn1")->click();
    QApplication::processEvents();
  }
};

// --- roles and the introduction ----------------------------------------------

TEST_F(MainWindowStateTest, NoNetworkIntroducesItselfWithoutASocket) {
  Start(std::string("[Network]\nServer=0\n") + kCompression);
  RecordingPeer peer;
  // The server goes; what the link sends then reaches the recorder.
  window_->ApplyServerRole(kRoleNotLinked);
  // The recorder has to be in place before ConnectLink, because the introduction is sent during
  // that call.
  window_->Link()->SetForwardTarget(&peer);
  window_->ConnectLink(kRoleNoNetwork);
  EXPECT_FALSE(window_->Link()->IsConnected());
  EXPECT_EQ(window_->LinkRole(), kRoleNoNetwork);
  // Exactly 14 here, ten configuration blocks and four requests. The constructor's own request was
  // made before the recorder was attached, so it is not among them.
  ASSERT_EQ(peer.blocks.size(), 14u);
  ExpectIntroduction(peer.blocks, window_->ClientId());
}

TEST_F(MainWindowStateTest, AClientIntroducesItselfOverTcp) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which the settings then name. The acceptor listens
  // before the window starts, so the connection succeeds although accept is called only later.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Start("[Network]\nServer=2\nHost=127.0.0.1\nPort=" +
        std::to_string(acceptor.local_endpoint().port()) + "\n" + kCompression);
  EXPECT_EQ(window_->LinkRole(), kRoleClient);
  EXPECT_EQ(window_->windowTitle().toStdString(), "Morvask4EPR Client [] Experiment");
  EXPECT_FALSE(Action("NETConnectClient1")->isEnabled());
  EXPECT_TRUE(Action("NETDisconnectClient1")->isEnabled());
  tcp::socket socket(io);
  acceptor.accept(socket);
  // Gives ReadFrom its bytes from the socket. asio::read waits until the whole count has arrived;
  // on an error or a closed connection it returns the smaller number read, and the error code
  // itself is not passed on.
  SByteSource source = [&](char* buffer, size_t count) {
    asio::error_code ec;
    return asio::read(socket, asio::buffer(buffer, count), ec);
  };
  // The introduction, then the constructor's auto-save period.
  std::vector<std::unique_ptr<STCPIPSerialBlock>> blocks;
  // 14 blocks of introduction plus one. The reads block, so the count must not exceed what the
  // client sends, or the test would wait for more.
  for (int i = 0; i < 15; ++i) {
    SDataBlock block;
    ASSERT_EQ(block.ReadFrom(source), SDataBlock::ReadResult::kBlock);
    blocks.push_back(STCPIPSerialBlock::FromDataBlock(block));
  }
  ExpectIntroduction(blocks, window_->ClientId());
  EXPECT_EQ(blocks[14]->Code, tcpEditDemon);

  // "Disconnect Client" goes through the pump; "Connect Client" links again.
  Action("NETDisconnectClient1")->trigger();
  PumpAll();
  EXPECT_EQ(window_->LinkRole(), kRoleNotLinked);
  EXPECT_EQ(window_->windowTitle().toStdString(), "Morvask4EPR Client (Disconnected) Experiment");
  EXPECT_TRUE(Action("NETConnectClient1")->isEnabled());
}

TEST_F(MainWindowStateTest, AnUnreachableServerLeavesTheClientDisconnectedAndSilent) {
  Start("[Network]\nServer=2\nHost=127.0.0.1\nPort=" + std::to_string(ClosedServerPort()) + "\n");
  EXPECT_EQ(window_->windowTitle().toStdString(), "Morvask4EPR Client (Disconnected) Experiment");
  EXPECT_TRUE(Action("NETConnectClient1")->isEnabled());
  EXPECT_FALSE(Action("NETDisconnectClient1")->isEnabled());
  // Only the constructor's own request waits: no introduction.
  std::vector<int> codes;
  while (auto b = window_->Link()->PopOutgoing()) codes.push_back(b->Code);
  EXPECT_EQ(codes, std::vector<int>{tcpEditDemon});

  // "Connect Client" tries again and fails the same way; "Update client"
  // asks for configuration, experiment and runner.
  Action("NETConnectClient1")->trigger();
  // The connect request is carried out by the pump, so the role is checked only after it has run.
  PumpAll();
  EXPECT_EQ(window_->LinkRole(), kRoleNotLinked);
  // The failed attempt leaves nothing queued. The loop above had emptied the queue, so even a
  // single introduction block would be found here.
  EXPECT_EQ(window_->Link()->PopOutgoing(), nullptr);
  Action("NETUpdateClient")->trigger();
  codes.clear();
  while (auto b = window_->Link()->PopOutgoing()) codes.push_back(b->Code);
  // These are the first three of the four requests that close an introduction, in the same order;
  // tcpInfoBatch is not asked for again.
  EXPECT_EQ(codes, (std::vector<int>{tcpInfoCFGCFPfile, tcpInfoTPLEXPfile, tcpInfoDemon}));
}

TEST_F(MainWindowStateTest, TurningTheServerIntoAClientDeletesTheLocalServer) {
  // The server listens on a port of its own choosing; its link follows it.
  Start("[Network]\nServer=1\nHost=127.0.0.1\nPort=0\n");
  ASSERT_NE(window_->LocalServer(), nullptr);
  EXPECT_EQ(window_->LinkRole(), kRoleServer);
  EXPECT_TRUE(window_->Link()->IsConnected());
  EXPECT_EQ(window_->windowTitle().toStdString(), "Morvask4EPR Server [] Experiment");

  // Setting the option alone changes nothing yet; ApplyOptions is what carries out the change of
  // role.
  window_->Options().Server = kRoleClient;
  window_->ApplyOptions();
  // The server went first, so the link found nothing at its port.
  EXPECT_EQ(window_->LocalServer(), nullptr);
  EXPECT_FALSE(window_->Link()->IsConnected());
  EXPECT_EQ(window_->LinkRole(), kRoleNotLinked);
  EXPECT_EQ(window_->windowTitle().toStdString(), "Morvask4EPR Client (Disconnected) Experiment");
}

// --- the block pump ------------------------------------------------------------

TEST_F(MainWindowStateTest, UnderLoadADataUpdateGivesWayOnlyToANewerOneOfItsTrace) {
  // The expected numbers fit a count taken behind the newer update. Of the first five, the second
  // to the fifth have 27, 26, 25 and 24 blocks behind them, so each replaces the one before it.
  // The fifth is drawn ahead of the log lines, and the last update, with nothing behind it, makes
  // the second drawing.
  StartQuiet();
  TFrameView* view = window_->View(0);
  ASSERT_NE(view, nullptr);
  // Five updates of one trace with 24 and more behind each, 23 log lines, an
  // update with nothing behind it: the five are drawn once, the newest, before
  // the first line; no line is dropped.
  for (int i = 0; i < 5; ++i) window_->Link()->PushIncoming(DataUpdate(0, 2));
  for (int i = 0; i < 23; ++i)
    window_->Link()->PushIncoming(LogBlock("line " + std::to_string(i), 0));
  window_->Link()->PushIncoming(DataUpdate(0, 2));
  // What gives way follows what waits behind an update, not how many blocks
  // one tick's time budget takes on a busy machine.
  PumpAll();
  EXPECT_EQ(window_->Link()->IncomingCount(), 0u);
  EXPECT_EQ(view->DataUpdatesReceived(), 2u);
  EXPECT_EQ(LogLines().size(), 23u);

  // 21 waiting behind an update is overload, 20 is not: three updates with 20
  // lines behind them draw two, with 19 lines all three.
  for (const auto& [lines, drawn] : {std::pair{20, 2u}, std::pair{19, 3u}}) {
    SCOPED_TRACE(lines);
    // The view's counter runs on through the whole test, so each case compares it with its value
    // at the start of the case.
    const std::size_t before = view->DataUpdatesReceived();
    for (int i = 0; i < 3; ++i) window_->Link()->PushIncoming(DataUpdate(0, 2));
    for (int i = 0; i < lines; ++i) window_->Link()->PushIncoming(LogBlock("more", 0));
    PumpAll();
    EXPECT_EQ(view->DataUpdatesReceived() - before, drawn);
  }
}

TEST_F(MainWindowStateTest, DataUpdatesGoToTheViewTheirTraceIdNames) {
  StartQuiet();
  TFrameView* view = window_->View(0);
  // The ids sit on both sides of the borders between views, with a negative and a very large one
  // added. Eleven blocks are queued in all, too few for any update to give way, so the count below
  // depends on the trace id alone.
  for (int32_t id : {0, 9, 10, 29, 30, 39, 40, 60, -1, 1000})
    window_->Link()->PushIncoming(DataUpdate(id, 1));
  // Too short for its transfer record.
  auto shortBlock = std::make_unique<STCPIPSerialBlock>(tcpDataUpdate);
  // One byte less than the 68 of the transfer record.
  shortBlock->BuildDataBlockFromStream(std::string(67, '\0'));
  window_->Link()->PushIncoming(std::move(shortBlock));
  PumpAll();
  // Ids 0-19 are the main view's; there is no second view.
  EXPECT_EQ(view->DataUpdatesReceived(), 3u);
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(MainWindowStateTest, AnErrorLineShowsInTheStatusBarFor40Ticks) {
  StartQuiet();
  auto* button = Control<QPushButton>("ButtonErrStBar");
  auto* edit = Control<QLineEdit>("EditErrStBar");
  SMessage m;
  m.Text = "it failed";
  m.Source = "Test";
  m.Level = mlError;
  auto block = std::make_unique<STCPIPSerialBlock>(tcpLogMessage);
  // Serialize fills the block's items and BuildDataBlock turns them into the bytes to be sent, so
  // it has to come after.
  m.Serialize(*block);
  block->BuildDataBlock();
  window_->Link()->PushIncoming(std::move(block));
  window_->PumpBlocks();
  EXPECT_EQ(button->text().toStdString(), "E");
  EXPECT_NE(edit->text().toStdString().find("it failed"), std::string::npos);
  // The tick that took the line has already run. These 39 empty ticks leave the text standing, and
  // the next one, the fortieth, clears the button and the field together.
  for (int tick = 1; tick < 40; ++tick) window_->PumpBlocks();
  EXPECT_EQ(button->text().toStdString(), "E");
  window_->PumpBlocks();
  EXPECT_TRUE(button->text().isEmpty());
  EXPECT_TRUE(edit->text().isEmpty());

  // A line in between starts the count again (a notice does not mark "E").
  window_->Link()->PushIncoming(LogBlock("first", 0));
  window_->PumpBlocks();
  // After 29 empty ticks the second line arrives, and 39 more follow it. That is 70 ticks since
  // the first line, far beyond 40, so the text can only still be there because the second line
  // restarted the count.
  for (int tick = 1; tick < 30; ++tick) window_->PumpBlocks();
  window_->Link()->PushIncoming(LogBlock("second", 0));
  window_->PumpBlocks();
  for (int tick = 1; tick < 40; ++tick) window_->PumpBlocks();
  EXPECT_NE(edit->text().toStdString().find("second"), std::string::npos);
  window_->PumpBlocks();
  EXPECT_TRUE(edit->text().isEmpty());
}

TEST_F(MainWindowStateTest, TheLogListStartsAgainAtItsQueueSize) {
  struct Case {
    int queueSize;
    int lines;
    int expected;
  };
  for (const Case& c :
       std::vector<Case>{{500, 499, 499}, {500, 500, 1}, {500, 998, 499}, {1, 3, 1}}) {
    // Packs both numbers into one for the failure message: 500 and 499 read as 5000499.
    SCOPED_TRACE(c.queueSize * 10000 + c.lines);
    // The window of the previous case goes before the next one is built, so two never exist at
    // once and each case begins with an empty list.
    window_.reset();
    StartQuiet("[logging]\nQueueSize=" + std::to_string(c.queueSize) + "\n");
    for (int i = 1; i <= c.lines; ++i)
      window_->Link()->PushIncoming(LogBlock("line " + std::to_string(i), 0));
    PumpAll();
    // ASSERT rather than EXPECT, because the next line takes the last entry and needs a list that
    // is not empty.
    ASSERT_EQ(LogList()->count(), c.expected);
    EXPECT_NE(LogLines().back().find("line " + std::to_string(c.lines)), std::string::npos);
  }
}

TEST_F(MainWindowStateTest, RemoteFileRepliesFillTheirSlotOnly) {
  StartQuiet();
  // Tags 0 and 2 have a slot; 3 and -1 lie just outside and are dropped without a log line. Tag 1
  // is left out on purpose of the check below, which wants slot 1 still empty after its neighbours
  // were filled.
  for (int32_t tag : {0, 2, 3, -1}) {
    auto block = std::make_unique<STCPIPSerialBlock>(tcpFTPfile);
    block->BuildDataBlockFromStream("text " + std::to_string(tag));
    // The slot number travels in a header word; the payload holds nothing but the file's text.
    block->SetHeaderWord18(tag);
    window_->Link()->PushIncoming(std::move(block));
  }
  PumpAll();
  EXPECT_EQ(window_->RemoteFileText(0), "text 0");
  EXPECT_EQ(window_->RemoteFileText(1), "");
  EXPECT_EQ(window_->RemoteFileText(2), "text 2");
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(MainWindowStateTest, ListingsAreLoggedAndAnEmptyQueueIsClearedWhenAsked) {
  StartQuiet("[Action]\nFinishQueueEmpty=1\n");
  SFTPDir listing;
  // One entry of each sort: the directory is logged in square brackets, the file by its bare name.
  listing.Entries.push_back({"sub", "", 0, SFTPData::kDirectory, 0});
  listing.Entries.push_back({"a.exp", "", 10, 0, 0});
  auto dir = std::make_unique<STCPIPSerialBlock>(tcpFTPdir);
  listing.Serialize(*dir);
  dir->BuildDataBlock();
  window_->Link()->PushIncoming(std::move(dir));
  window_->Link()->PushIncoming(
      STCPIPSerialBlock::WithIntAndText(tcpGeneralInfo, 0, 7, 1, "queue done"));
  PumpAll();
  EXPECT_TRUE(Logged("LIST: [sub]"));
  EXPECT_TRUE(Logged("LIST: a.exp"));
  // StartQuiet has emptied the outgoing queue, so this block is the window's reaction to the
  // finished queue.
  auto sent = window_->Link()->PopOutgoing();
  ASSERT_NE(sent, nullptr);
  auto batch = STCPIPSerialBlock::FromDataBlock(*sent);
  EXPECT_EQ(batch->Code, tcpEditBatch);
  // A 0 here really comes from the block, since IntItem starts from another value.
  EXPECT_EQ(IntItem(*batch, 1), 0);
}

TEST_F(MainWindowStateTest, AFinishedSavedPartIsLogged) {
  StartQuiet();
  const std::string path = (dir_ / "saved.exp").string();
  // The request has to be registered before the data arrives: the reply names it by the ticket
  // returned here, and that is how the text finds its path.
  const SFileSaveData request = window_->RemoteSave()->AddRequest(0, path);
  // The reply begins with two little-endian 32-bit numbers, the ticket at offset 0 and the part
  // marker at offset 4. What follows these 8 bytes is written to the file, as the comparison with
  // the bare text below shows.
  std::string payload(8, '\0');
  PutLE32(payload.data(), static_cast<uint32_t>(request.Ticket));
  PutLE32(payload.data() + 4, static_cast<uint32_t>(SRemoteFileSave::kDataLast));
  payload += "[general]\n";
  auto block = std::make_unique<SDataBlock>(tcpAllData);
  block->SetPayload(payload.data(), payload.size());
  block->WriteHeader();
  window_->Link()->PushIncoming(std::move(block));
  PumpAll();
  EXPECT_TRUE(Logged("File '" + path + "' is saved."));
  EXPECT_EQ(ReadFileBytes(path), "[general]\n");
  // The last part closes the request, so none is left waiting.
  EXPECT_TRUE(window_->RemoteSave()->Empty());
}

// --- state display ---------------------------------------------------------------

TEST_F(MainWindowStateTest, PausedRunnerTerminatesFromTheRunButton) {
  StartQuiet();
  window_->Link()->PushIncoming(RunnerReport(SDemonImage::kPaused));
  PumpAll();
  EXPECT_EQ(window_->RunnerState(), SDemonImage::kPaused);
  // A paused run can still be ended, so the run button now stands for termination, while ActionRun
  // itself is disabled and going on is left to the checked pause button.
  EXPECT_EQ(window_->RunButtonAction(), Action("ActionTerminate"));
  EXPECT_EQ(window_->RunButtonPicture(), TFormMorvask::kPictureStop);
  auto* pause = Control<QToolButton>("ButtonPause");
  EXPECT_TRUE(pause->isEnabled());
  EXPECT_TRUE(pause->isChecked());
  EXPECT_FALSE(Action("ActionRun")->isEnabled());
  EXPECT_FALSE(Action("ActionRun")->isChecked());
  EXPECT_TRUE(Action("ActionTerminate")->isEnabled());
  // isHidden looks at the widget's own flag, not at whether it can be seen, so the check holds
  // even if a parent window is not on the screen.
  EXPECT_FALSE(Control("TimePanel")->isHidden());
  EXPECT_TRUE(Control("ImageQVlogo")->isHidden());
  EXPECT_EQ(Control<QLabel>("StateWord")->text(), QStringLiteral("Paused"));
}

// A run in its warm-up by time says so beside the run buttons; once it
// stores scans it reads as running again.
TEST_F(MainWindowStateTest, ARunThatWarmsUpSaysSo) {
  StartQuiet();
  auto report = [&](bool warmingUp) {
    auto block = std::make_unique<STCPIPSerialBlock>(tcpInfoDemon);
    // The leading :: is needed: inside this namespace the plain name finds the test's own IntItem,
    // which reads an item, and not the global one that makes one. The state is the same in both
    // reports, so the change of the label comes from the warm-up item alone.
    STCPIPSerialBlock::PackItems(*block, {::IntItem(SDemonImage::kItemState, SDemonImage::kRunning),
                                          ::IntItem(SDemonImage::kItemWarmingUp, warmingUp)});
    block->BuildDataBlock();
    window_->Link()->PushIncoming(std::move(block));
    PumpAll();
  };
  report(true);
  EXPECT_EQ(Control<QLabel>("StateWord")->text(), QStringLiteral("Warming up"));
  report(false);
  EXPECT_EQ(Control<QLabel>("StateWord")->text(), QStringLiteral("Running"));
}

TEST_F(MainWindowStateTest, RunActionsFollowStateAndLevel) {
  // With its server in the process: a client without one may not start.
  Start("[Network]\nServer=0\n");
  // One row per state and level. The enabled string has a letter for an enabled action and a dash
  // for a disabled one, at the same index as the name in the list below.
  struct Case {
    int8_t state;
    uint8_t level;
    const char* enabled;  // run actions enabled, in the order F R T P X (finish .. terminate)
    const char* runButton;
    const char* tuneButton;
  };
  // Read {3, 1, "-RT--"} as state 3 at level 1, with Run and Tune enabled. At level 0 all five are
  // disabled, yet the buttons keep the action of their state: {5, 0} still shows ActionTerminate
  // on the run button.
  const std::vector<Case> cases = {
      {0, 1, "-----", "ActionReset", "ActionTune"},
      {2, 1, "-----", "ActionReset", "ActionTune"},
      {3, 1, "-RT--", "ActionRun", "ActionTune"},
      {3, 0, "-----", "ActionRun", "ActionTune"},
      {4, 1, "----X", "ActionTerminate", "ActionTerminate"},
      {5, 1, "F--PX", "ActionTerminate", "ActionTune"},
      {5, 0, "-----", "ActionTerminate", "ActionTune"},
      {6, 1, "-----", "ActionRun", "ActionTune"},
      {7, 1, "---PX", "ActionTerminate", "ActionTune"},
  };
  const char* names[] = {"ActionFinish", "ActionRun", "ActionTune", "ActionPause",
                         "ActionTerminate"};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + "/" + std::to_string(c.level));
    // Sets the display directly, without a report through the pump. The arguments are the runner
    // state, whether the experiment is ready, and the access level.
    window_->UpdateControls(c.state, 1, c.level);
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(Action(names[i])->isEnabled(), c.enabled[i] != '-') << names[i];
    EXPECT_EQ(window_->RunButtonAction()->objectName().toStdString(), c.runButton);
    EXPECT_EQ(window_->TuneButtonAction()->objectName().toStdString(), c.tuneButton);
    EXPECT_EQ(Action("ActionReset")->isEnabled(), c.state < 3);
    // Force Termination stops the server whatever it does: level 1 and up.
    EXPECT_EQ(Action("ExpUserTermination")->isEnabled(), c.level > 0);
    // The button is usable in state 4 although ActionTune is disabled there, because it then
    // carries ActionTerminate and ends the tuning.
    EXPECT_EQ(Control<QToolButton>("ButtonTune")->isEnabled(),
              (c.state == 3 || c.state == 4) && c.level > 0);
    EXPECT_EQ(Control<QToolButton>("ButtonTune")->isChecked(), c.state == 4);
    EXPECT_EQ(Control("PanelScope")->isHidden(), c.state == 0 || c.state == 3);
  }
}

TEST_F(MainWindowStateTest, ObserverMayLookButNotChange) {
  // With its server in the process: a client without one may not start.
  Start("[Network]\nServer=0\n");
  // The runner is ready and so is the experiment, so what is disabled below is disabled by level 0
  // alone.
  window_->UpdateControls(SDemonImage::kReady, 1, 0);
  for (const char* name :
       {"ActionRun", "ActionTune", "FileNew", "FileOpenExpOnly", "ExpResetHasDataFlag",
        "ExpInfiniteReps", "FileLoadIni", "FileSaveIniAs", "ActionQueue"})
    EXPECT_FALSE(Action(name)->isEnabled()) << name;
  // Saving under a new name stays open to an observer, unlike the actions that load or change
  // something.
  EXPECT_TRUE(Action("FileSaveAs")->isEnabled());
  EXPECT_TRUE(Control<SDevPropertyGrid>("DevProperty")->ReadOnly());
  EXPECT_FALSE(Control("ExpParTreeView")->isEnabled());
  EXPECT_FALSE(Control("EditPackAxis")->isEnabled());
  EXPECT_FALSE(Control("TabPpl")->isEnabled());
  EXPECT_FALSE(window_->Scope()->AcquisitionEditable());
  EXPECT_FALSE(window_->Scope()->DevicePanelEditable());

  // Basic: the experiment, not the configurations; the grid is locked during a run only.
  window_->UpdateControls(SDemonImage::kReady, 1, 1);
  for (const char* name : {"ActionRun", "FileNew", "FileOpenExpOnly", "ExpResetHasDataFlag"})
    EXPECT_TRUE(Action(name)->isEnabled()) << name;
  EXPECT_FALSE(Action("FileLoadIni")->isEnabled());
  EXPECT_FALSE(Control<SDevPropertyGrid>("DevProperty")->ReadOnly());
  EXPECT_TRUE(window_->Scope()->AcquisitionEditable());
  // Same level, only the state changes. This separates what a run locks from what the level locks:
  // the grid and opening a file are blocked, resetting the data flag is not.
  window_->UpdateControls(SDemonImage::kRunning, 1, 1);
  EXPECT_TRUE(Control<SDevPropertyGrid>("DevProperty")->ReadOnly());
  EXPECT_FALSE(window_->Scope()->DevicePanelEditable());
  EXPECT_FALSE(Action("FileOpenExpOnly")->isEnabled());
  EXPECT_TRUE(Action("ExpResetHasDataFlag")->isEnabled());

  // Advanced: configurations too, but no configuration load while busy.
  window_->UpdateControls(SDemonImage::kRunning, 1, 2);
  EXPECT_TRUE(Action("FileSaveIniAs")->isEnabled());
  EXPECT_FALSE(Action("FileLoadIni")->isEnabled());
  // The state goes back to ready at the same level, which shows that the run was what blocked
  // loading a configuration.
  window_->UpdateControls(SDemonImage::kReady, 1, 2);
  EXPECT_TRUE(Action("FileLoadIni")->isEnabled());

  // An experiment that is not ready hides the run actions and shows its errors.
  window_->UpdateControls(SDemonImage::kReady, 0, 1);
  // Hidden, not merely disabled: this checks isVisible, while the level and state checks above
  // look at isEnabled.
  EXPECT_FALSE(Action("ActionRun")->isVisible());
  EXPECT_FALSE(Control("ErrorListBox")->isHidden());
  window_->UpdateControls(SDemonImage::kReady, 1, 1);
  EXPECT_TRUE(Action("ActionRun")->isVisible());
  EXPECT_TRUE(Control("ErrorListBox")->isHidden());
}

TEST_F(MainWindowStateTest, ViewModesFollowTheRunnerState) {
  StartQuiet("[Action]\nOnStartMainViewPort=4\nOnStartSecondaryViewPort=8\n");
  struct Case {
    int8_t state;
    int main;
    int second;
  };
  // State 4 gives mode 2 in both views, whatever the settings say. State 5 takes the two settings,
  // 4 and 8. States 3 and 7 give 16. The settings differ from each other and from the fixed modes,
  // so a mix-up of the views would show.
  for (const Case& c : std::vector<Case>{{4, 2, 2}, {5, 4, 8}, {3, 16, 16}, {7, 16, 16}}) {
    window_->SetRunnerState(c.state);
    EXPECT_EQ(window_->GetViewMode(0), c.main) << int(c.state);
    EXPECT_EQ(window_->GetViewMode(1), c.second) << int(c.state);
  }
}

// View 0 shows the visual buffer while tuning and what the setting names
// while running; 255 leaves it as it was.
TEST_F(MainWindowStateTest, ViewZeroFollowsARunOrATune) {
  StartQuiet();
  struct Case {
    const char* what;
    int option;
    int8_t state;
    int mask;  // -1: as before
  };
  // A mask of -1 means that the view must keep the sources it had. The tuning row has the same
  // setting as the first running row but expects another mask, so the setting counts for a run
  // only.
  const std::vector<Case> cases = {
      {"tune", 4, SDemonImage::kTuning, TFrameView::kVisualBuffer},
      {"run, buffer", 4, SDemonImage::kRunning, TFrameView::kScanBuffer},
      {"run, kept", 255, SDemonImage::kRunning, -1},
  };
  TFrameView* view = window_->View(0);
  ASSERT_NE(view, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Back to ready between the cases, so that the next report is a real change of state and not a
    // repetition.
    window_->Link()->PushIncoming(RunnerReport(SDemonImage::kReady));
    PumpAll();
    // Set after the ready report has been handled, so the mask is known just before the change. It
    // combines two sources, so it is neither of the masks the first two cases expect.
    view->SetSources(TFrameView::kRecordedData | TFrameView::kLastBuffer);
    const uint8_t before = view->SourceMask();
    // The option must be in place before the report is pumped, because the view is switched while
    // that report is handled.
    window_->Options().OnStartMainViewPort = static_cast<uint8_t>(c.option);
    window_->Link()->PushIncoming(RunnerReport(c.state));
    PumpAll();
    EXPECT_EQ(view->SourceMask(), c.mask < 0 ? before : c.mask);
  }
}

// --- access levels -----------------------------------------------------------------

TEST_F(MainWindowStateTest, BasicAndObserverNeedNoPassword) {
  StartQuiet();
  EXPECT_EQ(window_->AccessLevel(), 1);
  EXPECT_TRUE(Action("AccessGreen")->isChecked());
  // Going down to observer and back up to basic both finish inside RequestAccess; no password
  // window is left to confirm.
  RequestAccess("AccessObserver");
  EXPECT_EQ(window_->AccessLevel(), 0);
  EXPECT_TRUE(Action("AccessObserver")->isChecked());
  EXPECT_FALSE(Action("ActionRun")->isEnabled());
  EXPECT_FALSE(window_->Options().NetworkPageEditable());
  RequestAccess("AccessGreen");
  EXPECT_EQ(window_->AccessLevel(), 1);
  EXPECT_EQ(window_->PasswordWindow(), nullptr);
  // Nothing about the level reaches the server.
  EXPECT_EQ(window_->Link()->PopOutgoing(), nullptr);
}

TEST_F(MainWindowStateTest, TheDefaultPasswordGrantsTheHigherLevels) {
  StartQuiet();
  RequestAccess("AccessRed");
  ASSERT_NE(window_->PasswordWindow(), nullptr);
  // The window offers nothing; the menu still shows the level held.
  EXPECT_EQ(window_->PasswordWindow()->findChild<QLineEdit*>("Edit1")->text().toStdString(), "");
  EXPECT_TRUE(Action("AccessGreen")->isChecked());
  ConfirmPassword("lanternquiet");
  EXPECT_EQ(window_->AccessLevel(), 3);
  EXPECT_TRUE(Action("AccessRed")->isChecked());
  EXPECT_EQ(window_->PasswordWindow(), nullptr);
  EXPECT_TRUE(window_->Options().NetworkPageEditable());

  // Going down from 3 to 2 asks for the password as well; ConfirmPassword would fail without an
  // open window.
  RequestAccess("AccessYellow");
  ConfirmPassword("lanternquiet");
  EXPECT_EQ(window_->AccessLevel(), 2);
}

TEST_F(MainWindowStateTest, AWrongPasswordKeepsTheLevelAndSaysSo) {
  StartQuiet();
  // Raised to 2 first, so that a kept level can be told apart from the level 1 that each start
  // gives.
  RequestAccess("AccessYellow");
  ConfirmPassword("lanternquiet");
  ASSERT_EQ(window_->AccessLevel(), 2);
  RequestAccess("AccessRed");
  // One letter short: a beginning that matches is not enough.
  ConfirmPassword("lanternquie");
  EXPECT_EQ(window_->AccessLevel(), 2);
  EXPECT_TRUE(Action("AccessYellow")->isChecked());
  // The rights of the level stay too, not only its number and its mark in the menu.
  EXPECT_TRUE(Action("FileRenameExp")->isEnabled());
  EXPECT_EQ(prompts_.messages.back(), "Wrong password: the access level stays as it was.");
}

TEST_F(MainWindowStateTest, ThePasswordWindowsCancelKeepsTheLevel) {
  StartQuiet();
  RequestAccess("AccessRed");
  ASSERT_NE(window_->PasswordWindow(), nullptr);
  auto* cancel = window_->PasswordWindow()->findChild<QPushButton*>("ButtonCancel");
  ASSERT_NE(cancel, nullptr);
  cancel->click();
  // The window's end is checked after the event loop has run, since it may not be gone the moment
  // the button is clicked.
  Settle();
  EXPECT_EQ(window_->PasswordWindow(), nullptr);
  EXPECT_EQ(window_->AccessLevel(), 1);
}

TEST_F(MainWindowStateTest, AStoredHashReplacesTheDefaultPassword) {
  // The settings hold the hash, not the text, so it is made before the window starts and reads it.
  const std::string hash = HashAccessPassword("owl at night");
  StartQuiet("[Action]\nAccessPasswordHash=" + hash + "\n");
  RequestAccess("AccessRed");
  ConfirmPassword("lanternquiet");
  EXPECT_EQ(window_->AccessLevel(), 1);
  RequestAccess("AccessRed");
  ConfirmPassword("owl at night");
  EXPECT_EQ(window_->AccessLevel(), 3);
  // A damaged hash lets nobody in.
  window_->Options().AccessPasswordHash = "$argon2id$damaged";
  // Down to 0 first. A refusal keeps the level held, so without this step the test would end at 3
  // and could not tell a refusal from an earlier grant.
  RequestAccess("AccessObserver");
  RequestAccess("AccessYellow");
  ConfirmPassword("owl at night");
  EXPECT_EQ(window_->AccessLevel(), 0);
}

TEST_F(MainWindowStateTest, ASecondRequestReusesTheOpenWindow) {
  StartQuiet();
  RequestAccess("AccessYellow");
  TFormPassword* first = window_->PasswordWindow();
  ASSERT_NE(first, nullptr);
  // Text typed halfway shows whether the second request keeps the window as it is: only the
  // requested level changes, the field does not.
  first->findChild<QLineEdit*>("Edit1")->setText("lantern");
  RequestAccess("AccessRed");
  ASSERT_EQ(window_->PasswordWindow(), first);
  EXPECT_EQ(first->RequestedLevel(), 3);
  EXPECT_EQ(first->findChild<QLineEdit*>("Edit1")->text().toStdString(), "lantern");
  // setText replaces the half-typed text. The grant follows the later request, 3, and not the 2
  // the window was opened for.
  ConfirmPassword("lanternquiet");
  EXPECT_EQ(window_->AccessLevel(), 3);
}

TEST_F(MainWindowStateTest, ClosingThePasswordWindowKeepsTheLevel) {
  StartQuiet();
  RequestAccess("AccessRed");
  ASSERT_NE(window_->PasswordWindow(), nullptr);
  // Closing the window by itself, without either button, has to end like Cancel: the window is
  // gone and the level and its menu mark are unchanged.
  window_->PasswordWindow()->close();
  Settle();
  EXPECT_EQ(window_->PasswordWindow(), nullptr);
  EXPECT_EQ(window_->AccessLevel(), 1);
  EXPECT_TRUE(Action("AccessGreen")->isChecked());
}

}  // namespace
