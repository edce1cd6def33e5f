// The scope window: its link states and subscriptions, the blocks its edits
// send, the markers and ranges that follow the traces, and a live run shown
// in it, in one process and as a client over TCP.
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QToolButton>

#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "controls/plot_1d.h"
#include "core/data_transfer.h"
#include "core/integration_windows.h"
#include "forms/main/main_window_fixture.h"
#include "forms/session/client_session.h"
#include "forms/tools/form_scope.h"
#include "forms/tools/frame_device_control.h"
#include "framework/acquisition_engine.h"
#include "net/server.h"

namespace fs = std::filesystem;

namespace {

// The server's report of an engine with the given channels.
std::unique_ptr<STCPIPSerialBlock> EngineState(const std::vector<std::string>& names, bool running,
                                               int32_t average = 0) {
  // A real engine fills the report, so its item layout comes from Serialize itself. Channel i gets
  // i as its second argument, and the average is patched into the serialized items afterwards.
  SVirtualAcquisitionEngine engine;
  for (size_t i = 0; i < names.size(); ++i)
    engine.AddChannel(SDataChannel(names[i], static_cast<int32_t>(i)));
  if (running) engine.Start();
  auto block = std::make_unique<STCPIPSerialBlock>(tcpInfoAcqEngine);
  engine.Serialize(*block, false);
  // The items have to be unpacked before one can be changed, then packed and built again, or the
  // block would still carry the engine's own average. With the default of 0 the accumulations edit
  // later shows "0".
  STCPIPSerialBlock::UnpackItems(*block, block->Items);
  for (auto& item : block->Items)
    if (item.Id == SVirtualAcquisitionEngine::kItemScopeAverage) item.SetInt(average);
  block->PackItems();
  block->BuildDataBlock();
  return block;
}

// A data update for trace id with n raw points, every step-th sent.
std::unique_ptr<STCPIPSerialBlock> ScopeTrace(int32_t id, uint32_t n, uint32_t step = 1) {
  // Kind 1 together with the id as key is the pair the window puts into its own subscriptions, so
  // an update with key 40 reaches channel 1 and one with key 41 reaches channel 2.
  SDataTransferRequest request;
  request.kind = 1;
  request.key = id;
  char header[kTransferRecordSize];
  WriteTransferRecord(request, header);
  std::vector<double> x(n), y(n);
  // The x values rise by 1 ns per point and y is a sawtooth that climbs from 0 to 0.49 and
  // restarts every 50 points, so both axes have a nonzero extent.
  for (uint32_t i = 0; i < n; ++i) {
    x[i] = i * 1e-9;
    y[i] = (i % 50) * 0.01;
  }
  int32_t flags = kPackXLinear;
  // The step shares the flags word with the option bits, shifted above them. The full count n is
  // still passed on, so 1000 points with step 4 arrive as 250 while the reader can still learn the
  // raw length of 1000.
  if (step > 1) flags |= kPackDecimate | static_cast<int32_t>(step << kPackStepShift);
  std::ostringstream out;
  WritePackedTrace(out, flags, x.data(), y.data(), n, header, nullptr, nullptr);
  auto block = std::make_unique<STCPIPSerialBlock>(tcpDataUpdate);
  block->BuildDataBlockFromStream(out.str());
  return block;
}

// Reads the transfer record out of item 8 of a request. If that item is missing, the caller gets
// the reset record and no failure here, so the fields have to be compared by the caller.
SDataTransfer RecordOf(const STCPIPSerialBlock& block) {
  SDataTransfer record;
  record.Reset();
  record.fresh = 0;
  if (const SSerialBlock* item = Item(block, 8)) record.Deserialize(*item);
  return record;
}

// Gathers the values of all items with this id in block order and skips those that do not read as
// an integer. The tests use id 5 for subscribed traces and id 6 for cancelled ones; an empty
// result means the block has none.
std::vector<int32_t> IdsOf(const STCPIPSerialBlock& block, int32_t id) {
  std::vector<int32_t> ids;
  for (const auto& item : block.Items) {
    int32_t v = 0;
    if (item.Id == id && item.GetInt(v)) ids.push_back(v);
  }
  return ids;
}

// The inner items of a nested item.
SItemList Inner(const STCPIPSerialBlock& block, int32_t id) {
  SItemList items;
  // A missing item gives an empty list, so callers check the size or use at(), which throws,
  // before they rely on an element.
  if (const SSerialBlock* item = Item(block, id)) STCPIPSerialBlock::UnpackItems(*item, items);
  return items;
}

// Drives the scope of a recording main window: Feed plays the server's part, and sent_ holds the
// blocks the window sends out. Tests clear sent_ between steps, because Codes() is compared with
// the whole list.
class FormScopeTest : public RecordingMainWindowTest {
protected:
  void SetUp() override {
    RecordingMainWindowTest::SetUp();
    StartRecording();
  }
  TFormScope& Scope() { return *window_->Scope(); }
  template <class T>
  T* Child(const char* name) {
    // findChild gives null for an unknown name or a wrong type. Type() checks for that, while
    // Text() uses the pointer directly.
    return Scope().findChild<T*>(QString::fromLatin1(name));
  }
  std::string Caption() { return Scope().windowTitle().toStdString(); }
  // Opens the window with its command and lets the server report two running channels.
  void OpenConnected(const std::vector<std::string>& names = {"Re", "Im"}) {
    Action("ScopeWindow")->trigger();
    Feed(EngineState(names, true));
    // Opening and the first engine report send requests of their own; they are dropped here so
    // that a test sees just the blocks its own steps cause.
    sent_.blocks.clear();
  }
  // Types text into an edit and leaves it.
  void Type(const char* name, const std::string& text) {
    auto* edit = Child<QLineEdit>(name);
    ASSERT_NE(edit, nullptr) << name;
    // setText does not emit editingFinished, so the signal is raised by hand. This also bypasses
    // the enabled state of the edit, which lets a test reach the handler behind a disabled field.
    edit->setText(QString::fromStdString(text));
    emit edit->editingFinished();
  }
  std::string Text(const char* name) { return Child<QLineEdit>(name)->text().toStdString(); }
};

TEST_F(FormScopeTest, OpeningAsksForTheEngineAndSubscribesBothChannels) {
  EXPECT_EQ(Caption(), "Scope [disabled]");
  Action("ScopeWindow")->trigger();
  EXPECT_TRUE(Scope().isVisible());
  EXPECT_TRUE(Action("ScopeWindow")->isChecked());
  EXPECT_EQ(Caption(), "Scope [waiting for the responce]");
  // The engine is asked for; the device panel's own link joins and takes the
  // configuration the window holds (asking would make it arrive again).
  ASSERT_EQ(Codes(), (std::vector<int>{tcpInfoAcqEngine, tcpPeerThreadConfig}));
  EXPECT_EQ(IntOf(*sent_.blocks[0], 0), 0);
  sent_.blocks.clear();

  Feed(EngineState({"Re", "Im", "Abs"}, true));
  EXPECT_EQ(Caption(), "Scope [connected]");
  // Three channels plus the "none" entry make four. Without an earlier choice channel 2 takes the
  // second name in the list, "Im".
  EXPECT_EQ(Child<QComboBox>("ComboChannel1")->count(), 4);
  EXPECT_EQ(Child<QComboBox>("ComboChannel2")->currentText().toStdString(), "Im");
  ASSERT_EQ(Codes(),
            (std::vector<int>{tcpDataUpdateRequest, tcpDataUpdateRequest, tcpEditAcqEngine}));
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    // Trace ids are 40 plus the scope channel, and the same number appears as item 5 and as the
    // key of the record, while dataIndex names the engine's channel, here 0 and 1.
    EXPECT_EQ(IdsOf(*sent_.blocks[size_t(k)], 5), std::vector<int32_t>{40 + k});
    const SDataTransfer r = RecordOf(*sent_.blocks[size_t(k)]);
    EXPECT_EQ(r.key, 40 + k);
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.dataIndex, k);
  }
  // Each channel's trigger (the edits show 1, the engine counts from 0).
  const auto& triggers = *sent_.blocks[2];
  // The items come in pairs, a channel name followed by a nested item with its trigger: index 0
  // and 1 for "Re", 2 and 3 for "Im".
  ASSERT_EQ(triggers.Items.size(), 4u);
  EXPECT_EQ(triggers.Items[0].GetText(), "Re");
  EXPECT_EQ(triggers.Items[2].GetText(), "Im");
  SItemList inner;
  STCPIPSerialBlock::UnpackItems(triggers.Items[3], inner);
  ASSERT_EQ(inner.size(), 1u);
  int32_t trigger = -1;
  EXPECT_TRUE(inner[0].GetInt(trigger));
  EXPECT_EQ(trigger, 0);
  sent_.blocks.clear();

  // An engine that stops leaves the window idle, not disconnected: the link is up.
  Feed(Block(tcpInfoAcqEngine, {IntItem(SVirtualAcquisitionEngine::kItemRunning, 0)}));
  EXPECT_EQ(Caption(), "Scope [idle]");

  // The command again closes the window through its message.
  Action("ScopeWindow")->trigger();
  // Closing goes through a posted message, so the cancel and the caption change happen once the
  // queue is pumped. One request then cancels both traces.
  window_->PumpBlocks();
  EXPECT_FALSE(Scope().isVisible());
  EXPECT_FALSE(Action("ScopeWindow")->isChecked());
  EXPECT_EQ(Caption(), "Scope [disabled]");
  ASSERT_FALSE(sent_.blocks.empty());
  EXPECT_EQ(sent_.blocks.back()->Code, tcpDataUpdateRequest);
  EXPECT_EQ(IdsOf(*sent_.blocks.back(), 6), (std::vector<int32_t>{40, 41}));
}

TEST_F(FormScopeTest, ClosingTheWindowPostsItsCodeAndAShorterChannelListFallsBackToNone) {
  OpenConnected({"Re", "Im"});
  Feed(EngineState({"Re"}, true));
  EXPECT_EQ(Child<QComboBox>("ComboChannel2")->currentIndex(), 0);
  // Selected 0 stands for "none". Channel 2 showed the second name, which the shorter list no
  // longer has, so its trace 41 is cancelled in the second block.
  EXPECT_EQ(Scope().Chain().Records[1].Selected, 0);
  ASSERT_GE(sent_.blocks.size(), 2u);
  EXPECT_EQ(IdsOf(*sent_.blocks[1], 6), std::vector<int32_t>{41});
  // A trace for a channel set to "none" is not read.
  Feed(ScopeTrace(41, 100));
  EXPECT_EQ(Scope().Chain().Records[1].Trace.Count, 0u);

  // The user picks "none" for channel 1 too: a cancel.
  sent_.blocks.clear();
  Child<QComboBox>("ComboChannel1")->setCurrentIndex(0);
  // The index is set from code, which alone sends nothing, and the handler is then called as for a
  // user's choice. The exact comparison below would fail if the two together sent two requests.
  Scope().ComboChannelChange(0);
  ASSERT_EQ(Codes(), std::vector<int>{tcpDataUpdateRequest});
  EXPECT_EQ(IdsOf(*sent_.blocks[0], 6), std::vector<int32_t>{40});

  sent_.blocks.clear();
  Scope().close();
  EXPECT_FALSE(Scope().isVisible());
  // The window is hidden at once, but it stays active and subscribed until its close message is
  // handled here.
  window_->PumpBlocks();
  EXPECT_FALSE(Scope().IsActive());
  EXPECT_FALSE(Action("ScopeWindow")->isChecked());
  EXPECT_EQ(IdsOf(*sent_.blocks.back(), 6), (std::vector<int32_t>{40, 41}));
}

TEST_F(FormScopeTest, ANewConfigurationKeepsTheWindowAndAsksForTheChannelsAgain) {
  OpenConnected();
  // Dropping the configuration does not close the scope. It goes back to waiting and asks for the
  // engine again, since the old channel list no longer holds.
  window_->Session().CloseConfigurationWindows();
  EXPECT_TRUE(Scope().isVisible());
  EXPECT_EQ(Caption(), "Scope [waiting for the responce]");
  ASSERT_EQ(Codes(), std::vector<int>{tcpInfoAcqEngine});
  // The new engine has one channel: channel 2 falls back to "none" and is cancelled.
  sent_.blocks.clear();
  Feed(EngineState({"Signal"}, false));
  EXPECT_EQ(Caption(), "Scope [idle]");
  EXPECT_EQ(Child<QComboBox>("ComboChannel1")->currentText().toStdString(), "Signal");
  EXPECT_EQ(Child<QComboBox>("ComboChannel2")->currentText().toStdString(), "none");
  ASSERT_GE(sent_.blocks.size(), 2u);
  EXPECT_EQ(IdsOf(*sent_.blocks[0], 5), std::vector<int32_t>{40});
  EXPECT_EQ(IdsOf(*sent_.blocks[1], 6), std::vector<int32_t>{41});
}

TEST_F(FormScopeTest, MarkersAndRangesFollowTheTraces) {
  OpenConnected();
  // 1000 raw points sent with every fourth.
  Feed(ScopeTrace(40, 1000, 4));
  EXPECT_EQ(Scope().Chain().Records[0].Trace.Count, 250u);
  // Integration limits count raw points, so the record length has to be 1000 although the trace
  // holds 250.
  EXPECT_EQ(Scope().RecordLength(), 1000);
  EXPECT_EQ(Scope().IntegrationRange(0), (std::pair<double, double>{0, 1000}));
  EXPECT_EQ(Scope().IntegrationRange(3), (std::pair<double, double>{1, 999}));
  Scope().SetIntWidth(200);
  Scope().SetIntFirst(100);
  // Settings are in raw points and markers in sent points: with step 4 the first point 100 lands
  // at 25, and the end 100 + 200 = 300 lands at 75.
  EXPECT_EQ(Scope().Marker(0).XValue, 25);
  EXPECT_EQ(Scope().Marker(1).XValue, 75);
  EXPECT_EQ(Text("EditIntFirst"), "100");

  // The experiment's settings all at once; markers 4-7 show with a correction.
  SIntegrationWindows w;
  w.SetValue(SIntegrationWindows::sidBFirstPoint, 40);
  w.SetValue(SIntegrationWindows::sidBWidth, 8);
  w.SetValue(SIntegrationWindows::sidBOption, 1);
  Scope().ShowIntegration(w);
  // The same division by 4 applies to the baseline: 40 becomes 10, and the end 40 + 8 = 48 becomes
  // 12.
  EXPECT_EQ(Scope().Marker(4).XValue, 10);
  EXPECT_EQ(Scope().Marker(5).XValue, 12);
  EXPECT_TRUE(Scope().Marker(4).Visible);
  EXPECT_TRUE(Child<QToolButton>("ButtonFirstOrder")->isChecked());

  // Full range: the raw count, not the decimated one.
  sent_.blocks.clear();
  Scope().ButtonIntWindowClick();
  ASSERT_EQ(Codes(), std::vector<int>{tcpEditTPLEXPfile});
  const SItemList inner = Inner(*sent_.blocks[0], 12);
  ASSERT_EQ(inner.size(), 2u);
  // Starting at -1 makes an item that cannot be read show up as a wrong value instead of passing
  // as 0.
  int32_t first = -1, width = -1;
  inner[0].GetInt(first);
  inner[1].GetInt(width);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(width, 999);
}

// The plot's scale is manual, so the first trace after opening sets both
// axes to it; later traces keep whatever the user zoomed to.
TEST_F(FormScopeTest, TheFirstTraceFitsBothAxesAndLaterOnesKeepTheZoom) {
  OpenConnected();
  auto* plot = Child<SPlot1D>("Plot");
  ASSERT_NE(plot, nullptr);
  // The box has to enclose the data and may be at most half as large again on each axis, so data 4
  // wide allows a box up to 6 wide. Enclosing alone would also accept a trace squeezed into a
  // corner.
  const auto fits = [plot](const SFloatRect& data) {
    const SFloatRect& box = plot->PrimaryBoundBox();
    return box.XFrom <= data.XFrom && box.XTo >= data.XTo && box.YFrom <= data.YFrom &&
           box.YTo >= data.YTo && box.Width() <= 1.5 * data.Width() &&
           box.Height() <= 1.5 * data.Height();
  };
  for (int opening = 0; opening < 2; ++opening) {
    SCOPED_TRACE(opening);
    // Far from any trace, as an empty plot starts.
    plot->SetScreenBoundBox(SFloatRect(1, 9, 5, 6));
    Feed(ScopeTrace(40, 1000, 4));
    ASSERT_GE(plot->DatasetCount(), 1);
    // A copy, because the trace fed further down replaces the dataset while the zoom is still
    // derived from this box.
    const SFloatRect data = plot->Dataset(0).DataBox;
    ASSERT_GT(data.Width(), 0);
    EXPECT_TRUE(fits(data)) << plot->PrimaryBoundBox().XFrom << ".." << plot->PrimaryBoundBox().XTo
                            << " " << plot->PrimaryBoundBox().YFrom << ".."
                            << plot->PrimaryBoundBox().YTo;
    const SFloatRect zoom(data.XFrom, data.XFrom + data.Width() / 4, data.YFrom, data.YTo);
    plot->SetScreenBoundBox(zoom);
    Feed(ScopeTrace(40, 1000, 4));
    EXPECT_DOUBLE_EQ(plot->PrimaryBoundBox().XTo, zoom.XTo);
    // Closing and opening again makes the next trace count as the first one. The fresh engine
    // report then reconnects the link before the second pass feeds its trace.
    Scope().SetActive(false);
    Scope().SetActive(true);
    Feed(EngineState({"Re", "Im"}, true));
  }
}

TEST_F(FormScopeTest, EditsSendBlocksAndShowWhatTheServerReportsBack) {
  OpenConnected();
  // Accumulations: sent, shown as the engine echoes them.
  Type("EditAccumulations", "12");
  ASSERT_EQ(Codes(), std::vector<int>{tcpEditAcqEngine});
  EXPECT_EQ(IntOf(*sent_.blocks[0], 5), 12);
  // The edit falls back to the engine's value after sending and takes the typed 12 only when a
  // report confirms it, so the user sees what the server really holds.
  EXPECT_EQ(Text("EditAccumulations"), "0");
  Feed(Block(tcpInfoAcqEngine, {IntItem(SVirtualAcquisitionEngine::kItemScopeAverage, 12)}));
  EXPECT_EQ(Text("EditAccumulations"), "12");

  // An integration edit: item 12 with the one value.
  sent_.blocks.clear();
  const std::string shown = Text("EditBkgWidth2");
  Type("EditBkgWidth2", "30");
  ASSERT_EQ(Codes(), std::vector<int>{tcpEditTPLEXPfile});
  const SItemList inner = Inner(*sent_.blocks[0], 12);
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].Id, 5);
  // Integration edits follow the same rule: the value goes out, and the field keeps the old text
  // until the server reports a new one.
  EXPECT_EQ(Text("EditBkgWidth2"), shown);

  // The baseline order.
  sent_.blocks.clear();
  Child<QToolButton>("ButtonBaseline")->click();
  ASSERT_EQ(Codes(), std::vector<int>{tcpEditTPLEXPfile});
  EXPECT_EQ(Inner(*sent_.blocks[0], 12).at(0).Id, SIntegrationWindows::sidBOption);

  // Channel 2's trigger stays its own.
  sent_.blocks.clear();
  Type("EditTrigCh1", "3");
  Type("EditTrigCh2", "5");
  EXPECT_EQ(Text("EditTrigCh2"), "5");
  ASSERT_EQ(sent_.blocks.size(), 2u);
  // Reads the second block, which carries both channels' triggers. Items 1 and 3 are the nested
  // ones, each behind its channel's name.
  auto triggerOf = [&](size_t item) {
    SItemList nested;
    STCPIPSerialBlock::UnpackItems(sent_.blocks[1]->Items.at(item), nested);
    int32_t v = -1;
    nested.at(0).GetInt(v);
    return v;
  };
  // The edits count from 1 and the engine from 0, so 3 goes out as 2 and 5 as 4. No report came in
  // between, so the first edit's trigger must have been kept locally to appear in the second
  // block.
  EXPECT_EQ(triggerOf(1), 2);
  EXPECT_EQ(triggerOf(3), 4);
}

TEST_F(FormScopeTest, RefusedNumbersSendNothingAndKeepTheField) {
  OpenConnected();
  struct Field {
    const char* object;
    const char* name;
    const char* outside;
  };
  // Each row pairs an edit with the name its message must contain and one value outside its range.
  // The search is case-sensitive, so the names have to be spelled exactly as the messages spell
  // them.
  const std::vector<Field> fields = {
      {"EditTrigCh1", "Trigger of channel 1", "100001"},
      {"EditTrigCh2", "Trigger of Channel 2", "0"},
      {"EditAccumulations", "Accumulations", "1001"},
      {"EditIntFirst", "First point", "101"},
      {"EditIntWidth", "Integration window width", "0"},
      {"EditBkgFirst1", "First baseline interval start", "-1"},
      {"EditBkgWidth1", "First baseline interval width", "1001"},
      {"EditBkgFirst2", "Second baseline interval start", "101"},
      {"EditBkgWidth2", "Second baseline interval width", "0"},
      {"EditFFTWindowWidth", "FFT window width", "24"},
      {"EditFFTFirstPoint", "FFT first point", "1000001"},
      {"EditFFTPhase0", "Zero order phase", "-361"},
  };
  for (const Field& f : fields) {
    // Every field meets text that is no number, an empty entry and its outside value. Each must
    // give exactly one message, send no block and leave the old text standing.
    for (const std::string& text : {std::string("abc"), std::string(), std::string(f.outside)}) {
      SCOPED_TRACE(std::string(f.object) + " '" + text + "'");
      const std::string before = Text(f.object);
      prompts_.messages.clear();
      sent_.blocks.clear();
      Type(f.object, text);
      ASSERT_EQ(prompts_.messages.size(), 1u);
      EXPECT_NE(prompts_.messages[0].find(f.name), std::string::npos) << prompts_.messages[0];
      EXPECT_TRUE(sent_.blocks.empty());
      EXPECT_EQ(Text(f.object), before);
    }
  }
  // The refused FFT entries must not have reached the processing chain either, so the width is
  // still the full record.
  EXPECT_DOUBLE_EQ(Scope().Chain().Fft.WidthFraction, 1.0);
  // Accepted local settings.
  Type("EditFFTWindowWidth", "50 %");
  Type("EditFFTPhase0", "90");
  // Local settings act at once without a block: 50 % becomes the fraction 0.5, and 90 degrees
  // become pi/2 in radians.
  EXPECT_DOUBLE_EQ(Scope().Chain().Fft.WidthFraction, 0.5);
  EXPECT_NEAR(Scope().Chain().Fft.Phase, 1.5707963267948966, 1e-15);
}

// The scope's numbers are spin edits: Enter and the arrow keys send, each
// step by the edit's increment, and the FFT width is typed with its unit.
TEST_F(FormScopeTest, NumberEditsSendOnEnterAndOnArrowSteps) {
  OpenConnected();
  auto* accumulations = Child<QLineEdit>("EditAccumulations");
  // Selecting everything lets the typed digit replace the shown text; otherwise the 7 would be
  // added to the 0 already there.
  accumulations->selectAll();
  QTest::keyClicks(accumulations, QStringLiteral("7"));
  QTest::keyClick(accumulations, Qt::Key_Enter);
  ASSERT_EQ(Codes(), std::vector<int>{tcpEditAcqEngine});
  EXPECT_EQ(IntOf(*sent_.blocks[0], 5), 7);

  struct SCase {
    const char* object;
    Qt::Key key;
    int code;
  };
  // One arrow step has to send exactly one block. The code tells the two kinds apart:
  // accumulations and triggers belong to the engine, the integration width to the experiment.
  for (const SCase& c : {SCase{"EditAccumulations", Qt::Key_Up, tcpEditAcqEngine},
                         SCase{"EditTrigCh1", Qt::Key_Up, tcpEditAcqEngine},
                         SCase{"EditIntWidth", Qt::Key_Down, tcpEditTPLEXPfile}}) {
    SCOPED_TRACE(c.object);
    sent_.blocks.clear();
    QTest::keyClick(Child<QLineEdit>(c.object), c.key);
    EXPECT_EQ(Codes(), std::vector<int>{c.code});
  }

  auto* width = Child<QLineEdit>("EditFFTWindowWidth");
  width->selectAll();
  QTest::keyClicks(width, QStringLiteral("60 %"));
  QTest::keyClick(width, Qt::Key_Enter);
  EXPECT_DOUBLE_EQ(Scope().Chain().Fft.WidthFraction, 0.6);
  QTest::keyClick(width, Qt::Key_Down);
  // One step down is one percent, from 0.6 to 0.59. The tolerance allows for rounding, and the
  // text keeps its unit.
  EXPECT_NEAR(Scope().Chain().Fft.WidthFraction, 0.59, 1e-12);
  EXPECT_EQ(Text("EditFFTWindowWidth"), "59 %");
}

TEST_F(FormScopeTest, EditsThatChangeStoredDataFollowAccessAndTheRun) {
  OpenConnected();
  struct Case {
    bool access;
    bool running;
    bool integration;  // integration edits send
    bool acquisition;  // accumulations send
  };
  // A run locks the integration edits but leaves the accumulations open, while missing access
  // locks both.
  for (const Case c : {Case{true, false, true, true}, Case{true, true, false, true},
                       Case{false, false, false, false}}) {
    SCOPED_TRACE(std::to_string(c.access) + std::to_string(c.running));
    Scope().SetEditRights(c.access, c.access);
    Scope().SetRunLock(c.running);
    EXPECT_EQ(Child<QLineEdit>("EditIntFirst")->isEnabled(), c.integration);
    EXPECT_EQ(Child<QLineEdit>("EditAccumulations")->isEnabled(), c.acquisition);
    sent_.blocks.clear();
    Scope().ButtonIntWindowClick();
    // The signal is emitted even when the edit is disabled, so this checks that the handlers
    // refuse by themselves and do not rely on the greyed-out field.
    Type("EditIntFirst", "10");
    Type("EditAccumulations", "3");
    // The window button and the first-point edit each send one block, the accumulations one more,
    // which gives 3, 1 and 0 for the three cases.
    size_t expected = (c.integration ? 2u : 0u) + (c.acquisition ? 1u : 0u);
    EXPECT_EQ(sent_.blocks.size(), expected);
  }
}

TEST_F(FormScopeTest, ProcessingSwitchesShapeWhatThePlotShows) {
  OpenConnected();
  Child<QToolButton>("ButtonMagnitude")->click();
  Feed(ScopeTrace(40, 64));
  Feed(ScopeTrace(41, 64));
  // The magnitude is the third dataset, after the two channels, and is computed from both, so both
  // traces are fed first.
  ASSERT_GE(Scope().Plot()->DatasetCount(), 3);
  EXPECT_TRUE(Scope().Plot()->Dataset(2).Used);
  EXPECT_EQ(Scope().Plot()->Dataset(2).Count, 64u);

  Child<QToolButton>("ButtonFT")->click();
  EXPECT_EQ(Scope().Plot()->LabelX, "Frequency");
  Child<QComboBox>("ComboFFTShow")->setCurrentIndex(1);
  Scope().ComboFFTShowChange();
  Child<QComboBox>("CoboFFTUnit")->setCurrentIndex(1);
  Scope().CoboFFTUnitChange();
  EXPECT_EQ(Scope().Chain().Records[0].Trace.XUnit, "G");
  // Channel 1 alone is not drawn; the pair is.
  Feed(ScopeTrace(40, 64));
  EXPECT_FALSE(Scope().Plot()->Dataset(0).Used);
  Feed(ScopeTrace(41, 64));
  EXPECT_TRUE(Scope().Plot()->Dataset(0).Used);
  // With 64 points the zero of the frequency axis sits at index 64 / 2 = 32, with negative
  // frequencies before it.
  EXPECT_DOUBLE_EQ(Scope().Plot()->Dataset(0).X[32], 0);

  // A record that is shorter than it says is refused with a log line.
  auto broken = ScopeTrace(40, 64);
  // Cutting bytes off the end leaves the header still promising 64 points. The rest is wrapped
  // into a properly built block, so it is the trace reader that has to notice the shortage.
  auto bytes = std::string(broken->Payload(), broken->PayloadLength() - 9);
  auto shortened = std::make_unique<STCPIPSerialBlock>(tcpDataUpdate);
  shortened->BuildDataBlockFromStream(bytes);
  Feed(std::move(shortened));
  EXPECT_TRUE(PumpUntil([&] { return Logged("Scope trace 40 refused"); }))
      << ::testing::PrintToString(LogLines());
  // A refused trace also takes the earlier spectrum off the plot, and drawing has to cope with
  // that state.
  EXPECT_FALSE(Scope().Plot()->Dataset(0).Used);
  Scope().Plot()->DrawAll(true);

  Child<QToolButton>("ButtonFT")->click();
  EXPECT_EQ(Scope().Plot()->LabelX, "Time");
  EXPECT_EQ(Scope().Chain().Records[0].Trace.XUnit, "s");
}

// --- a run shown live ---------------------------------------------------------

class ScopeRunTest : public ServerWindowTest {
protected:
  std::string ServerSettings(int role) const {
    return SettingsFor(role, ExampleDir(), "[Action]\nStartupMode=1\n");
  }
  // The example with a delay per point, so that the run spans many ticks.
  void WriteSlowEcho() {
    std::string echo = ReadFileBytes(ExampleFile("echo.exp"));
    // The lengths 10 and 9 match the search texts exactly. If the example no longer contains one
    // of them, find returns npos and replace throws, so the test stops instead of running without
    // the delay.
    echo.replace(echo.find("X,64,1,tau"), 10, "X,64,1,tau,dl");
    echo.replace(echo.find("[params]\n"), 9, "[params]\ndl = 30 ms step 1 us;p;Delay@Digitizer\n");
    WriteFileBytes(dir_ / "echo.exp", echo);
  }
  // Loads, opens the scope, runs and watches both channels.
  void WatchARun(TFormMorvask& user, const char* shot) {
    // The steps build on each other: configuration, experiment, compilation, scope, run. Each wait
    // ends on something the user would see, so the next command is not sent too early.
    user.Link()->Send(
        STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, 0x200, 1, "dummy.cfg"));
    ASSERT_TRUE(PumpUntil(user, [&] { return user.windowTitle().contains("[Dummy"); }))
        << user.windowTitle().toStdString();
    user.Link()->Send(STCPIPSerialBlock::WithIntAndText(tcpLoadTPLEXPfile, 0, 3, 1, "echo.exp"));
    ASSERT_TRUE(PumpUntil(user, [&] {
      return user.findChild<QPlainTextEdit*>("RichEditPPL")->toPlainText().contains("pulse");
    }));
    user.ButtonCompileClick();
    ASSERT_TRUE(PumpUntil(user, [&] { return LoggedIn(user, "Program compiled"); }));

    TFormScope& scope = *user.Scope();
    user.findChild<QAction*>("ScopeWindow")->trigger();
    EXPECT_TRUE(scope.isVisible());
    // The device panel connects with the window and lists the devices.
    auto* panel = scope.findChild<TFrameDeviceControl*>();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(PumpUntil(
        user,
        [&] { return panel->IsConnected() && panel->Mirror().FindDevice("Digitizer") != nullptr; }))
        << panel->IsConnected() << " " << panel->Mirror().GetDeviceCount();
    user.ActionList2Execute(user.findChild<QAction*>("ActionRun"));
    // The count is tested first, because the plot has no datasets before the first trace and
    // Dataset(k) may be asked for only below it.
    auto shows = [&](int k) {
      const int n = scope.Plot()->DatasetCount();
      return n > k && scope.Plot()->Dataset(k).Used && scope.Plot()->Dataset(k).Count > 0;
    };
    ASSERT_TRUE(PumpUntil(user, [&] { return shows(0) && shows(1); }))
        << scope.windowTitle().toStdString() << " channels " << scope.Engine().GetChannelCount()
        << " running " << scope.Engine().IsRunning() << " sets " << scope.Plot()->DatasetCount()
        << " selected " << scope.Chain().Records[0].Selected << " received "
        << scope.Chain().Records[0].Trace.Count << "\n"
        << LogOf(user);
    EXPECT_EQ(scope.LinkState(), TFormScope::kConnected);
    // The first trace set both axes: the transient is inside the box, not
    // squeezed against one edge of it.
    {
      // Both boxes are copied so that the comparisons use one state of the plot.
      const SFloatRect box = scope.Plot()->PrimaryBoundBox();
      const SFloatRect data = scope.Plot()->Dataset(0).DataBox;
      EXPECT_LE(box.XFrom, data.XFrom);
      EXPECT_GE(box.XTo, data.XTo);
      EXPECT_LE(box.Width(), 1.5 * data.Width()) << box.XFrom << ".." << box.XTo;
    }
    scope.Plot()->DrawAll(true);
    std::filesystem::create_directories(MORVASK_ARTIFACT_DIR);
    EXPECT_TRUE(scope.grab().save(QStringLiteral(MORVASK_ARTIFACT_DIR "/") + QLatin1String(shot)));

    // The engine's echo of an accumulation count.
    auto* accumulations = scope.findChild<QLineEdit*>("EditAccumulations");
    // After sending, the edit shows the engine's old value again, so a 4 that is found while
    // pumping has come back from the server. The mirrored engine is checked as well.
    accumulations->setText(QStringLiteral("4"));
    emit accumulations->editingFinished();
    EXPECT_TRUE(PumpUntil(user, [&] { return accumulations->text() == QStringLiteral("4"); }));
    EXPECT_EQ(scope.Engine().GetScopeAverage(), 4);

    // Closing: code 30, then the channels are cancelled and stay empty.
    scope.close();
    EXPECT_TRUE(PumpUntil(user, [&] { return !scope.IsActive(); }));
    EXPECT_FALSE(user.findChild<QAction*>("ScopeWindow")->isChecked());
    EXPECT_EQ(scope.Plot()->DatasetCount(), 0);
    EXPECT_TRUE(
        PumpUntil(user, [&] { return LoggedIn(user, "Experiment execution is finished."); }));
    EXPECT_EQ(scope.Plot()->DatasetCount(), 0);
  }
};

TEST_F(ScopeRunTest, InOneProcess) {
  // The experiment file has to be in place before WatchARun asks the server to load it by name.
  WriteSlowEcho();
  Start(ServerSettings(0));
  window_->resize(1000, 700);
  WatchARun(*window_, "scope_one_process.png");
}

TEST_F(ScopeRunTest, AsAClientOverTcp) {
  WriteSlowEcho();
  Start(ServerSettings(1));
  // A failed ASSERT inside StartClient leaves only that function. This wrapper ends the test too,
  // before client_ is dereferenced.
  ASSERT_NO_FATAL_FAILURE(StartClient());
  WatchARun(*client_, "scope_tcp_client.png");
}

}  // namespace
