/*
 * Drives an acquisition manager from its three sides: client blocks that edit its channels, traces
 * that arrive from devices, and the blocks and streams it sends out. A test prepares data sets, a
 * data index that says where a trace goes, and sometimes integration windows or decision streams,
 * then calls an accept method and reads the set buffers or scope traces. The fixture's manager
 * works on the shared list of sets through a pointer, so a test can replace a set in place before
 * feeding data. CollectBlocks and RecordStream stand in for the network and the stream file and
 * record what reaches them. The final test runs clients and devices at once.
 */
#include "runner/acquisition_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/data_index.h"
#include "core/data_stream.h"
#include "core/tcpip_serial_block.h"
#include "experiment/experiment.h"
#include "runner/block_sender.h"
#include "test_support.h"

namespace {

class CollectBlocks : public SBlockSender {
public:
  void Send(std::unique_ptr<SDataBlock> block) override { blocks.push_back(std::move(block)); }
  std::vector<std::unique_ptr<SDataBlock>> blocks;
};

// One recorded write. The bytes are kept for each write, but values is filled only when the data
// is not raw, since raw text has no meaning as floats.
struct Written {
  std::string name;
  std::vector<float> values;
  uint32_t offset;
  double dwellTime;
  bool raw;
  std::string bytes;
};

// Records what the manager streams.
class RecordStream : public SStreamTarget {
public:
  // The manager takes ownership of the target, so the records and the close counter live in the
  // test and are held by reference; the test can read them without reaching into the manager.
  RecordStream(std::vector<Written>& written, bool open, bool traces, int& closed)
      : written_(written), open_(open), traces_(traces), closed_(closed) {}
  bool IsOpen() const override { return open_; }
  bool StreamsTraces() const override { return traces_; }
  void WriteData(const std::string& name, std::unique_ptr<SBuffer> buffer, uint32_t offset,
                 double dwellTime, bool raw) override {
    Written w{name,   {},
              offset, dwellTime,
              raw,    std::string(reinterpret_cast<const char*>(buffer->Data()), buffer->Size())};
    // Only whole groups of four bytes are decoded; a shorter rest is ignored here but stays
    // visible in bytes. memcpy avoids reading a float through a pointer that may not be aligned
    // for it.
    for (std::size_t i = 0; !raw && i + 4 <= buffer->Size(); i += 4) {
      float f;
      std::memcpy(&f, buffer->Data() + i, 4);
      w.values.push_back(f);
    }
    written_.push_back(std::move(w));
  }
  bool Close() override {
    ++closed_;
    return true;
  }

private:
  std::vector<Written>& written_;
  bool open_, traces_;
  int& closed_;
};

// A set of `traces` traces of `points` points along slots 0 and 1.
std::unique_ptr<SDataStream> MakeSet(const char* name, uint32_t points, uint32_t traces,
                                     uint8_t type = SDataStream::kDouble) {
  auto s = std::make_unique<SDataStream>();
  s->name = name;
  s->dimensions = traces > 1 ? 2 : 1;
  s->sizes[0] = points;
  s->sizes[1] = traces;
  s->total = points * traces;
  s->traceLength = points;
  s->axisSlots[0] = 0;
  s->axisSlots[1] = 1;
  // Point p of trace t lies at p + t * points. In a set of 4 traces of 100 points, trace 2
  // therefore starts at 200, which the offset checks below rely on.
  s->strides[0] = 1;
  s->strides[1] = points;
  s->transient = points > 1;
  // Type and shape are settled before the allocations, and the clear follows them because it needs
  // the buffers to exist.
  s->SetDataType(type);
  s->AllocateMemory();
  s->AllocateBuffers(points, true);
  s->ClearData();
  s->acceptanceMode = SDataStream::kAccumulateMode;
  return s;
}

// Builds an index with a single destination. traceCount also limits how many points are stored, so
// a test that passes more points than this sees only the first ones in the set.
SDataIndex IndexTo(int32_t dataSet, uint32_t points, uint16_t type = SDataIndex::kAcqPlain) {
  SDataIndex d;
  d.AddDest(dataSet, 1.0);
  d.traceCount = points;
  d.acquisitionType = type;
  d.xStep = 1e-9;
  return d;
}

// A channel travels as an item inside an item: its own fields are packed into the payload of one
// outer item, and their ids are separate from the outer ones.
SSerialBlock ChannelItem(const SItemList& items) {
  SSerialBlock item(SVirtualAcquisitionEngine::kItemChannel);
  STCPIPSerialBlock::PackItems(item, items);
  return item;
}

SSerialBlock Block(const SItemList& items) {
  SSerialBlock block;
  STCPIPSerialBlock::PackItems(block, items);
  return block;
}

SScopeTrace& Trace(SAcquisitionManager& m, uint32_t index) {
  auto* trace = dynamic_cast<SScopeTrace*>(m.GetChannel(index));
  EXPECT_NE(trace, nullptr);
  return *trace;
}

// The sender is declared before the manager that points to it, so it is built first and destroyed
// later. The starting set "Re" holds 4 traces of 100 double points.
class AcquisitionManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    sets.push_back(MakeSet("Re", 100, 4));
    m.SetDataStreams(&sets);
  }

  CaptureLog log;
  CollectBlocks sent;
  SAcquisitionManager m{&sent};
  SOwnedList<SDataStream> sets;
};

TEST_F(AcquisitionManagerTest, StartAndStopBroadcastTheWholeEngine) {
  m.AddChannel(SDataChannel("Re", 0));
  m.AddChannel(SDataChannel("Im", 1));
  std::vector<Written> written;
  int closed = 0;
  m.SetStreamTarget(std::make_unique<RecordStream>(written, true, false, closed));
  m.Start();
  ASSERT_EQ(sent.blocks.size(), 1u);
  auto message = STCPIPSerialBlock::FromDataBlock(*sent.blocks[0]);
  EXPECT_EQ(message->Code, tcpInfoAcqEngine);
  message->UnpackItems();
  std::vector<int> ids;
  for (const auto& item : message->Items) ids.push_back(item.Id);
  // The running flag and the channel count come first, then one item 4 for each of the two
  // channels, then item 5. Items[3] is thus the second channel.
  EXPECT_EQ(ids, (std::vector<int>{0, 1, 4, 4, 5}));
  int32_t running = 0;
  uint32_t count = 0;
  message->Items[0].GetInt(running);
  message->Items[1].GetUInt(count);
  EXPECT_EQ(running, 1);
  EXPECT_EQ(count, 2u);
  SItemList channel;
  STCPIPSerialBlock::UnpackItems(message->Items[3], channel);
  ASSERT_EQ(channel.size(), 1u);
  EXPECT_EQ(channel[0].GetText(), "Im");

  m.Stop();
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(m.IsRunning());
  // Stop sends a block of its own, on top of the one from Start.
  EXPECT_EQ(sent.blocks.size(), 2u);
}

TEST_F(AcquisitionManagerTest, ClientBlocksEditTheScopeTraces) {
  m.AddChannel(SDataChannel("a", 0));
  m.AddChannel(SDataChannel("b", 1));
  // An unknown name: the channel item that follows changes nothing.
  m.Deserialize(Block({TextItem(3, "nope"), ChannelItem({TextItem(0, "x"), IntItem(1, 5)})}));
  // Neither the name nor the slot may leak into a channel: both traces must still show slot 0,
  // though the dropped item asked for 5.
  EXPECT_EQ(m.GetChannel(0)->GetName(), "a");
  EXPECT_EQ(Trace(m, 0).GetTraceSlot(), 0);
  EXPECT_EQ(Trace(m, 1).GetTraceSlot(), 0);
  // The scope window picks the trace slot of a channel by name.
  m.Deserialize(Block({TextItem(3, "b"), ChannelItem({IntItem(1, 3)})}));
  EXPECT_EQ(Trace(m, 1).GetTraceSlot(), 3);
  EXPECT_EQ(m.GetChannel(1)->GetName(), "b");
  // A short trace slot fails only that item.
  m.Deserialize(Block({IntItem(2, 0), ChannelItem({SSerialBlock(1, "x")})}));
  // One byte is too short for the slot number. The failure is recorded on the trace itself, in the
  // item's state and in the change word.
  EXPECT_EQ(Trace(m, 0).GetItemState(SScopeTrace::kItemTraceSlot), kItemFailed);
  EXPECT_TRUE(Trace(m, 0).GetChangeWord() & kChangeFailed);

  // A count of 3 rebuilds three scope traces, filled by the items that follow.
  m.Deserialize(Block({UIntItem(1, 3), ChannelItem({TextItem(0, "p")}), IntItem(2, 0),
                       ChannelItem({TextItem(0, "q")}), TextItem(3, "p"),
                       ChannelItem({TextItem(0, "r"), IntItem(1, 2)})}));
  // The selectors in between point back to index 0 and to "p", yet the channel items still land in
  // places 0, 1 and 2. Had the selectors been followed, "q" and "r" would have overwritten the
  // first trace.
  ASSERT_EQ(m.GetChannelCount(), 3u);
  EXPECT_EQ(m.GetChannel(0)->GetName(), "p");
  EXPECT_EQ(m.GetChannel(1)->GetName(), "q");
  EXPECT_EQ(Trace(m, 2).GetName(), "r");
  EXPECT_EQ(Trace(m, 2).GetTraceSlot(), 2);
  EXPECT_EQ(Trace(m, 2).GetChangeWord(), 1);
}

TEST_F(AcquisitionManagerTest, EnableAndDisableIgnoreIndexesPastTheEnd) {
  m.AddChannel(SDataChannel("a", 0));
  m.AddEmptyChannel();
  m.EnableChannel(2);  // the count itself
  // The largest unsigned value is what a -1 turns into, and a check that added one to the index
  // would wrap to 0 and let it through.
  m.EnableChannel(0xFFFFFFFFu);
  EXPECT_EQ(Trace(m, 0).GetState(), SScopeTrace::kDisabled);
  EXPECT_EQ(Trace(m, 1).GetState(), SScopeTrace::kDisabled);
  m.EnableChannel(1);
  EXPECT_EQ(Trace(m, 1).GetState(), SScopeTrace::kCollecting);
  m.DisableChannel(2);
  m.DisableChannel(1);
  EXPECT_EQ(Trace(m, 1).GetState(), SScopeTrace::kDisabled);
}

TEST_F(AcquisitionManagerTest, ScopeAverageCompletesOnTheLastTrace) {
  m.AddChannel(SDataChannel("a", 0));
  // Item 5 sets the number of traces to average, here 4.
  m.Deserialize(Block({IntItem(5, 4)}));
  m.EnableChannel(0);
  SDataIndex d = IndexTo(0, 10);
  for (int k = 1; k <= 4; ++k) {
    std::vector<double> y(10, 1.0 * k);
    // An accept call can rewrite the step in the index it is given, as the spectrum test shows, so
    // it is set again before each trace.
    d.xStep = 2e-9;
    m.AcceptDoubleData(d, y.data(), 10);
    EXPECT_EQ(Trace(m, 0).GetState(), k < 4 ? SScopeTrace::kCollecting : SScopeTrace::kComplete)
        << k;
  }
  const SScopeTrace& t = Trace(m, 0);
  // The traces hold 1, 2, 3 and 4, so each point is 10 / 4 = 2.5. On completion the mean replaces
  // the sum and the count of summed traces returns to 0.
  EXPECT_EQ(t.GetPoints(), std::vector<double>(10, 2.5));
  EXPECT_EQ(t.GetSummedTraces(), 0);
  EXPECT_EQ(t.GetLastPointCount(), 10);
  EXPECT_EQ(t.GetXStep(), 2e-9);
  // A complete trace takes nothing until it is enabled again.
  std::vector<double> y(10, 9.0);
  m.AcceptDoubleData(d, y.data(), 10);
  EXPECT_EQ(t.GetPoints()[0], 2.5);
}

TEST_F(AcquisitionManagerTest, ScopeTraceFollowsChannelAndSlot) {
  m.AddChannel(SDataChannel("a", 0));
  m.AddChannel(SDataChannel("b", 1));
  m.EnableChannel(0);
  m.EnableChannel(1);
  m.Deserialize(Block({IntItem(2, 1), ChannelItem({IntItem(1, 2)})}));  // channel 1 shows slot 2
  SDataIndex d = IndexTo(0, 4);
  // Without destinations nothing goes to a data set, so the scope trace has to be found by
  // dataChannel and traceSlot alone.
  d.dests.clear();
  d.dataChannel = 1;
  d.traceSlot = 1;
  std::vector<int32_t> y = {1, 2, 3, 4};
  m.AcceptIntData(d, y.data(), 4);
  EXPECT_EQ(Trace(m, 1).GetCapacity(), 0u) << "another slot";
  d.traceSlot = 2;
  d.position2 = 1;  // not the last of an automatic average
  m.AcceptIntData(d, y.data(), 4);
  EXPECT_EQ(Trace(m, 1).GetState(), SScopeTrace::kCollecting);
  d.position2 = 0;
  m.AcceptIntData(d, y.data(), 4);
  EXPECT_EQ(Trace(m, 1).GetState(), SScopeTrace::kComplete);
  // The same trace was accepted twice, once while collecting and once to complete, and the points
  // are still 1 to 4, not their doubled sum.
  EXPECT_EQ(Trace(m, 1).GetPoints(), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(Trace(m, 0).GetCapacity(), 0u);
  d.dataChannel = -1;  // no such channel
  m.AcceptIntData(d, y.data(), 4);
}

TEST_F(AcquisitionManagerTest, WithoutDataSetsNothingIsAccepted) {
  m.SetDataStreams(nullptr);
  m.AddChannel(SDataChannel("a", 0));
  m.EnableChannel(0);
  SIntegrationWindows w;
  w.SetValue(SIntegrationWindows::sidBFirstPoint, 0);
  w.SetValue(SIntegrationWindows::sidBOption, kBaselineConstant);
  m.SetIntegrationWindows(w);
  SDataIndex d = IndexTo(0, 3);
  std::vector<double> y = {1, 2, 3};
  m.AcceptDoubleData(d, y.data(), 3);
  // The caller's array is compared too, so a baseline correction made in place before the missing
  // sets are noticed would show.
  EXPECT_EQ(y, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(Trace(m, 0).GetCapacity(), 0u);
}

TEST_F(AcquisitionManagerTest, BaselineCorrectedTraceLandsAtItsOffset) {
  SIntegrationWindows w;
  w.SetValue(SIntegrationWindows::sidBFirstPoint, 0);
  w.SetValue(SIntegrationWindows::sidBWidth, 10);
  w.SetValue(SIntegrationWindows::sidBOption, kBaselineConstant);
  m.SetIntegrationWindows(w);
  SDataIndex d = IndexTo(0, 100);
  const int32_t positions[4] = {0, 2, 0, 0};
  // The position on slot 1 is 2 and its stride is 100, which gives the offset 200.
  m.PositionStreamDest(d.dests[0], positions);
  EXPECT_EQ(d.dests[0].pointOffset, 200u);
  std::vector<double> y(100);
  for (uint32_t i = 0; i < 100; ++i) y[i] = i < 10 ? 2.0 : 10.0;
  // The first ten points average 2, and that is subtracted from the whole trace: 2 becomes 0 and
  // 10 becomes 8. Index 100 belongs to trace 1 and must stay untouched.
  m.AcceptDoubleData(d, y.data(), 100);
  const double* scan = sets[0]->DoubleBuffer(SDataStream::kScanBuffer);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(scan[200], 0.0);
  EXPECT_EQ(scan[210], 8.0);
  EXPECT_EQ(scan[299], 8.0);
  EXPECT_EQ(scan[100], 0.0);
  EXPECT_EQ(sets[0]->GetDwellTime(), 1e-9);
  EXPECT_EQ(sets[0]->GetAxisUnit(), "s");
  // The point limit bounds what is stored.
  m.SetIntegrationWindows(SIntegrationWindows());
  // The windows were reset first because the constant baseline would turn a flat trace of 4.0 into
  // zeros. Trace 3 starts at 300, so a limit of 5 fills 300 to 304 and leaves 305 empty, although
  // 100 points are passed.
  d.traceCount = 5;
  std::fill(y.begin(), y.end(), 4.0);
  const int32_t next[4] = {0, 3, 0, 0};
  m.PositionStreamDest(d.dests[0], next);
  m.AcceptDoubleData(d, y.data(), 100);
  EXPECT_EQ(scan[304], 4.0);
  EXPECT_EQ(scan[305], 0.0);
}

TEST_F(AcquisitionManagerTest, WindowMeanIsStoredAsOnePoint) {
  sets.push_back(MakeSet("mean", 1, 1));
  SIntegrationWindows w;
  w.SetValue(SIntegrationWindows::sidIFirstPoint, 10);
  w.SetValue(SIntegrationWindows::sidIWidth, 20);
  m.SetIntegrationWindows(w);
  // One point is stored, but the mean is taken over the window in all 100 points handed in, so the
  // limit of 1 applies to the result and not to the input.
  SDataIndex d = IndexTo(1, 1, SDataIndex::kAcqDetect1);
  std::vector<double> y(100);
  for (uint32_t i = 0; i < 100; ++i) y[i] = i;
  m.AcceptDoubleData(d, y.data(), 100);
  EXPECT_DOUBLE_EQ(sets[1]->DoubleBuffer(SDataStream::kScanBuffer)[0], 19.5);  // mean of 10..29
}

TEST_F(AcquisitionManagerTest, SpectrumSetsFrequencyStepAndUnit) {
  sets.replace(0, MakeSet("Re", 1000, 1));
  SDataIndex d = IndexTo(0, 1000, SDataIndex::kAcqTransient);
  std::vector<double> y(1000, 1.0);
  // Cleared beforehand, so that the bit found set afterwards can only come from this accept.
  log.ClearAlertBits(alertAcqData);
  m.AcceptDoubleData(d, y.data(), 1000);
  // The 1000 points are extended to the next power of two, 1024, so the step is 1 / (1 ns * 1024)
  // = 976562.5 Hz. The added points contribute nothing to the DC bin, which is the plain sum of
  // 1000 ones.
  EXPECT_DOUBLE_EQ(d.xStep, 1.0 / (1e-9 * 1024));
  EXPECT_DOUBLE_EQ(sets[0]->GetDwellTime(), 976562.5);
  EXPECT_EQ(sets[0]->GetAxisUnit(), "Hz");
  EXPECT_TRUE(log.TestAlertBits(alertAcqData));
  EXPECT_DOUBLE_EQ(sets[0]->DoubleBuffer(SDataStream::kScanBuffer)[0], 1000.0);  // the DC bin
}

TEST_F(AcquisitionManagerTest, DecisionDestinationsEvaluateTheirStream) {
  std::vector<SDecisionStream> decisions(3);
  for (auto& s : decisions) {
    s.SetThreshold(false, 5.0);
    s.SetDecisionIfTrue(1);
    s.SetDecisionIfFalse(2);
  }
  m.SetDecisionStreams(&decisions);
  SDataIndex d;
  // Destinations from kDecisionStreamBase upward address decision streams instead of data sets;
  // this one is stream 2, the last of three.
  d.AddDest(kDecisionStreamBase + 2, 1.0);
  d.AddDest(kDecisionStreamBase + 3, 1.0);  // past the streams: skipped
  d.AddDest(-1, 1.0);
  d.traceCount = 1;
  double v = 7.0;
  m.AcceptDoubleData(d, &v, 1);
  // 7 is above the threshold of 5 and gives the true decision 1; the 3 that follows as an integer
  // gives 2. The streams not addressed keep 0.
  EXPECT_EQ(decisions[2].decision, 1);
  EXPECT_EQ(decisions[0].decision, 0);
  EXPECT_EQ(decisions[1].decision, 0);
  int32_t low = 3;
  m.AcceptIntData(d, &low, 1);
  EXPECT_EQ(decisions[2].decision, 2);
  // Nothing to evaluate in an empty trace.
  m.AcceptIntData(d, &low, 0);
  EXPECT_EQ(decisions[2].decision, 2);
}

TEST_F(AcquisitionManagerTest, IntegerTracesGoToIntegerSets) {
  sets.replace(0, MakeSet("Re", 4, 1, SDataStream::kInt32));
  SDataIndex d = IndexTo(0, 4);
  // A negative scale has to survive the integer path, so the signs come out reversed.
  d.dests[0].scale = -1.0;
  std::vector<int32_t> y = {1, -2, 3, -4};
  m.AcceptIntData(d, y.data(), 4);
  const int32_t* scan = sets[0]->IntBuffer(SDataStream::kScanBuffer);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(std::vector<int32_t>(scan, scan + 4), (std::vector<int32_t>{-1, 2, -3, 4}));
}

TEST_F(AcquisitionManagerTest, StreamingForwardsTracesAndBlocks) {
  std::vector<Written> written;
  int closed = 0;
  m.SetStreamTarget(std::make_unique<RecordStream>(written, true, true, closed));
  sets[0]->pointOffset = 1000;
  sets[0]->streamingSlot = 1;
  sets[0]->streamingBlock = 100;
  SDataIndex d = IndexTo(0, 3);
  d.dests[0].scale = 2.0;
  d.dests[0].pointOffset = 100;
  std::vector<double> y = {1, 2, 3};
  m.AcceptDoubleData(d, y.data(), 3);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].name, "Re");
  EXPECT_EQ(written[0].values, (std::vector<float>{2, 4, 6}));
  // The set's own offset of 1000 is added to the destination's 100. The values are already scaled
  // by 2 when they are forwarded.
  EXPECT_EQ(written[0].offset, 1100u);
  EXPECT_FALSE(written[0].raw);

  m.StreamBlock(1);  // the block of trace 1
  ASSERT_EQ(written.size(), 2u);
  // A block covers the 100 points of streamingBlock from point 100 of the set; unlike the
  // forwarded trace, it carries no added 1000 in its offset.
  EXPECT_EQ(written[1].offset, 100u);
  ASSERT_EQ(written[1].values.size(), 100u);
  EXPECT_EQ(written[1].values[0], 2.0f);  // as stored, with the destination's scale
  EXPECT_EQ(written[1].values[2], 6.0f);

  SExperiment experiment;
  m.SendExperimentHeader(experiment, false, "runner");
  m.SendExperimentInfo(experiment);
  // Header and info each make one further write, both raw, and the header has no set name.
  ASSERT_EQ(written.size(), 4u);
  EXPECT_TRUE(written[2].raw);
  EXPECT_EQ(written[2].name, "");
  EXPECT_FALSE(written[2].bytes.empty());
  EXPECT_TRUE(written[3].raw);
}

TEST_F(AcquisitionManagerTest, ClosedTargetsGetNoBlocks) {
  std::vector<Written> written;
  int closed = 0;
  // Both answers are false here: the target is not open and wants no traces, so neither the accept
  // nor the block request may reach WriteData.
  m.SetStreamTarget(std::make_unique<RecordStream>(written, false, false, closed));
  SDataIndex d = IndexTo(0, 3);
  std::vector<double> y = {1, 2, 3};
  m.AcceptDoubleData(d, y.data(), 3);
  m.StreamBlock(0);
  EXPECT_TRUE(written.empty());
}

TEST_F(AcquisitionManagerTest, ScanOperationsReachEverySet) {
  sets.push_back(MakeSet("Im", 100, 4));
  SDataIndex d = IndexTo(0, 100);
  d.AddDest(1, 1.0);
  std::vector<double> y(100, 1.0);
  m.AcceptDoubleData(d, y.data(), 100);
  m.CompleteScanAll(true);
  for (SDataStream* s : sets) {
    // Completing the scan carries its values into the sum buffer and counts one scan, in each set
    // and not only in the first.
    EXPECT_EQ(s->DoubleBuffer(SDataStream::kSumBuffer)[5], 1.0) << s->name;
    EXPECT_EQ(s->GetScans(), 1u) << s->name;
  }
  m.AcceptDoubleData(d, y.data(), 100);
  const int32_t positions[4] = {0, 0, 0, 0};
  m.ClearStreamPoints(SAcquisitionManager::kClearPoint, 0, positions);
  for (SDataStream* s : sets) {
    EXPECT_EQ(s->DoubleBuffer(SDataStream::kScanBuffer)[0], 0.0) << s->name;
    // The second trace leaves 1.0 and not 2.0 in the scan buffer, so the finished scan does not
    // pile up with the new one. Clearing a point touches index 0 alone; clearing the line takes
    // the rest of the trace.
    EXPECT_EQ(s->DoubleBuffer(SDataStream::kScanBuffer)[1], 1.0) << s->name;
  }
  m.ClearStreamPoints(SAcquisitionManager::kClearLine, 0, positions);
  for (SDataStream* s : sets) EXPECT_EQ(s->DoubleBuffer(SDataStream::kScanBuffer)[1], 0.0);
}

// Device threads accept while the server rebuilds and switches channels.
TEST(AcquisitionManagerThreads, RebuildDuringAcceptIsSafe) {
  constexpr uint32_t kPoints = 8192;
  SOwnedList<SDataStream> sets;
  sets.push_back(MakeSet("Re", kPoints, 8));
  sets.push_back(MakeSet("Im", kPoints, 8));
  SAcquisitionManager m;
  m.SetDataStreams(&sets);
  SIntegrationWindows w;
  w.SetValue(SIntegrationWindows::sidBFirstPoint, 0);
  w.SetValue(SIntegrationWindows::sidBOption, kBaselineLinear);
  m.SetIntegrationWindows(w);
  m.AddChannel(SDataChannel("Re", 0));
  m.AddChannel(SDataChannel("Im", 1));
  m.Start();
  std::atomic<bool> stop{false};
  auto device = [&](int32_t channel, uint16_t type) {
    // Each device thread has its own index and array and writes to its own set, so what the
    // threads share is the manager and the things it manages.
    SDataIndex d = IndexTo(channel, kPoints, type);
    d.dataChannel = channel;
    std::vector<double> y(kPoints);
    for (int k = 0; k < 40; ++k) {
      for (uint32_t i = 0; i < kPoints; ++i) y[i] = 0.5 * i + k;
      // Moves through the eight traces of the set in turn, so the offsets stay inside it over all
      // 40 passes.
      const int32_t positions[4] = {0, k % 8, 0, 0};
      m.PositionStreamDest(d.dests[0], positions);
      m.AcceptDoubleData(d, y.data(), kPoints);
    }
  };
  std::thread server([&] {
    uint32_t round = 0;
    while (!stop.load()) {
      // The count runs through 1, 2 and 3. With 1, channel 1 disappears while the second device is
      // still delivering to it.
      const uint32_t n = 1 + round % 3;
      SItemList items = {UIntItem(1, n)};
      for (uint32_t i = 0; i < n; ++i)
        items.push_back(ChannelItem({TextItem(0, "c"), IntItem(1, 0)}));
      m.Deserialize(Block(items));
      for (uint32_t i = 0; i < n; ++i) m.EnableChannel(i);
      SSerialBlock out;
      // Reads the channels out while the devices may be filling them, which adds a reader to the
      // mix of rebuilds and writes.
      m.Serialize(out, false);
      ++round;
    }
  });
  std::thread first(device, 0, SDataIndex::kAcqPlain);
  std::thread second(device, 1, SDataIndex::kAcqTransient);
  first.join();
  second.join();
  // Set only after both devices are done, so rebuilding goes on for as long as traces arrive. The
  // server thread is joined before Stop, which then runs with no other thread using the manager.
  stop = true;
  server.join();
  m.Stop();
  EXPECT_EQ(sets[1]->GetAxisUnit(), "Hz");
  // The exact count depends on which round came last, but a rebuild never leaves fewer than one
  // channel.
  EXPECT_GE(m.GetChannelCount(), 1u);
}

}  // namespace
