// The Chase board drivers on the fake board libraries: the pulse programmer's
// events, segments and upload records, the AWG and DA sine generators.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "core/ini_file.h"
#include "drivers/pulse/chase_awg_douts.h"
#include "drivers/sources/chase_awg_sine.h"
#include "drivers/sources/chase_da_sine.h"
#include "fakes/fake_chase.h"
#include "fakes/fake_library.h"
#include "framework/device_interface.h"
#include "framework/device_thread.h"
#include "interfaces/bus_interfaces.h"
#include "test_support.h"

namespace {

using Strings = std::vector<std::string>;
using DOUTS = SChaseAWGDOUTS;

// A registry whose CHASEAWG and CHASEDA modules bind the fakes.
struct Board {
  // The members are already built when this body runs, so the registry holds only a pointer to ini
  // and can find the two library paths once they are written here. Devices are therefore made
  // after the Board, with b.ini and b.registry. The resets come before any device exists, so the
  // calls a test reads belong to its own devices.
  Board() {
    InstallBusInterfaces();
    awg.Reset();
    da.Reset();
    ini.WriteString("interfaces", "CHASEAWG", awg.Path());
    ini.WriteString("interfaces", "CHASEDA", da.Path());
    da.Get<FakeChaseSetOpenFn>("SetOpen")(0, 0);
  }
  // The last segment table the fake AWG library was given.
  std::string Table() const { return awg.Get<const char* (*)()>("LastTable")(); }
  FakeLibrary awg{"awg1200", "FakeAwg"};
  FakeLibrary da{"da4300", "FakeDa"};
  // Declared before the registry, which takes its address: members are built in this order and
  // destroyed in reverse, so the pointer stays valid for the registry's whole life.
  SIniFileEx ini{""};
  SDeviceInterface registry{&ini};
};

// Runs the command directly in the calling thread, so its library calls, log texts and property
// changes can be checked as soon as this returns. The SInputCommand is local; a test that needs
// its Done flag has to build the command itself.
void Command(SDevice& device, int32_t code, double value) {
  SInputCommand command(&device, code, 0, kActionNone, value, nullptr, 0);
  device.DoCommand(command, false);
}

// ------------------------------------------------------------ pulse programmer

TEST(ChaseAWGDOUTS, EventsAndSegmentsFollowTheSampleGrid) {
  // Edges to events.
  Board b;
  DOUTS pulser("Pulser", &b.ini, &b.registry);
  pulser.LoadSettings(&b.ini);
  ASSERT_EQ(pulser.GetState(), SDeviceImage::kStateIdle);
  // Edges go into the sequence selected last, so this comes first. Index 0 is the first point, -2
  // the begin-of-run part, and true starts the sequence empty.
  pulser.SelectSequence(0, true);
  EXPECT_EQ(pulser.AddPulseEdge(0, 1, 0.0L, SOutputImage::kEdgeRising), 1);
  // At the default 500 MHz a sample lasts 2 ns, so 1 ns falls halfway and lands on sample 1. The
  // later edges are exact: 100 ns is sample 50 and 140 ns is sample 70.
  EXPECT_EQ(pulser.AddPulseEdge(0, 1, 1e-9L, SOutputImage::kEdgeFalling), 1);
  EXPECT_EQ(pulser.AddPulseEdge(0, 0, 100e-9L, SOutputImage::kEdgeRising), 1);
  EXPECT_EQ(pulser.AddPulseEdge(0, 0, 140e-9L, SOutputImage::kEdgeFalling), 1);
  // The edge at 0 recorded nothing; the one at 1 ns closed a 1-sample event.
  EXPECT_THAT(
      pulser.PointEvents()[0],
      ::testing::ElementsAre(DOUTS::SEvent{2, 1}, DOUTS::SEvent{0, 49}, DOUTS::SEvent{1, 20}));

  // Events to segments: (start points, event samples) -> points, repeats.
  struct Case {
    const char* what;
    std::vector<uint32_t> before;  // points of the segments already there
    int32_t samples;
    std::vector<uint32_t> points;
    // The count is stored on the segment before the repeated block, not on the block. For {128,
    // 64, 36} with {15624, 0, 0} the middle segment of 64 points is the one played 15624 times.
    std::vector<uint32_t> repeats;
  };
  // The long gap after 100 samples traces as follows: 28 samples pad the segment to 128, 15624
  // passes of 64 take 999936, and the last 36 get their own segment, 1000000 in all. The gap of
  // 2000000 uses a block of 128 points instead: 64 + 15624 × 128 + 64.
  for (const Case& c : std::vector<Case>{
           {"a short event stays in the segment", {100}, 20, {120}, {0}},
           {"a long gap after 100 samples", {100}, 1000000, {128, 64, 36}, {15624, 0, 0}},
           {"a long gap in an empty first segment", {0}, 2000000, {64, 128, 64}, {15624, 0, 0}},
           {"a gap ending on the grid leaves no remainder", {64}, 64 * 2000, {64, 64}, {2000, 0}},
           {"a full segment spills into a block", {16380}, 1060, {16384, 64, 32}, {16, 0, 0}},
           // After padding too little for one pass of a block: no block repeated 0 times.
           {"too little for a block after padding", {16380}, 40, {16384, 36}, {0, 0}},
       }) {
    SCOPED_TRACE(c.what);
    DOUTS::SSegments segments;
    for (uint32_t p : c.before) {
      segments.emplace_back(static_cast<int32_t>(segments.size()), 0, 0, 0, 0);
      // A count of 0 leaves the segment in the list but without samples, which is the starting
      // state the empty first segment case needs.
      segments.back().Append(0, p);
    }
    // Word 5 differs from the 0 already in the segments; only its length decides how the event is
    // split.
    DOUTS::AppendEvent(segments, {5, c.samples});
    std::vector<uint32_t> points;
    std::vector<uint32_t> repeats;
    uint64_t played = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      points.push_back(segments[i].Points);
      repeats.push_back(segments[i].Repeats);
      // A block plays as often as the segment before it says.
      const uint32_t passes = i > 0 && segments[i - 1].Repeats > 0 ? segments[i - 1].Repeats : 1;
      played += uint64_t{passes} * segments[i].Points;
      // Data is a raw pointer that the library reads, while appending samples may move their
      // storage. A pointer not renewed after an append would leave the board reading freed memory.
      EXPECT_EQ(segments[i].Data, segments[i].Samples().data());
      // A block never repeats 0 times.
      if (i > 0 && segments[i - 1].Repeats == 0) {
        // A segment that is played once holds at most 16384 points, so a longer stretch has to go
        // on in further segments.
        EXPECT_LE(segments[i].Points, 16384u);
      }
    }
    EXPECT_EQ(points, c.points);
    EXPECT_EQ(repeats, c.repeats);
    // The played total includes the samples that were there before the event, so these are taken
    // off. In the long gap after 100 samples: 128 + 15624 × 64 + 36 = 1000100, less 100 gives
    // 1000000.
    uint64_t before = 0;
    for (uint32_t p : c.before) before += p;
    // Every sample of the event is played (pad included), none twice.
    EXPECT_EQ(played - before, static_cast<uint64_t>(c.samples)) << played;
  }
}

TEST(ChaseAWGDOUTS, TheFirstPointSegmentIsPaddedWithTheEndWord) {
  Board b;
  DOUTS pulser("Pulser", &b.ini, &b.registry);
  pulser.LoadSettings(&b.ini);
  // Inverting output 3 makes its idle level high, which sets bit 3 in the end word.
  pulser.SetOutputPolarity(3, 1, 0);  // end word 8
  pulser.SelectSequence(-1, true);
  pulser.SelectSequence(-2, true);
  pulser.SelectSequence(0, true);
  pulser.AddPulseEdge(0, 0, 100e-9L, SOutputImage::kEdgeRising);
  pulser.AddPulseEdge(0, 0, 140e-9L, SOutputImage::kEdgeFalling);
  Command(pulser, SendProgram2Device, 0);
  // The events take 50 + 20 = 70 samples. The next multiple of 64 is 128, so 58 samples of the end
  // word follow, and the word 8 also appears in the segment's header.
  EXPECT_EQ(b.Table(), "0:128:0:0:8:1:0{0*50 1*20 8*58}");
}

TEST(ChaseAWGDOUTS, UploadRecordsRepeatThePointPartAndMarkTheTriggers) {
  Board b;
  DOUTS pulser("Pulser", &b.ini, &b.registry);
  pulser.LoadSettings(&b.ini);
  Command(pulser, DOUTS::kTrigger, 1);  // External
  // P = 1 (begin of run), B = 2 (50 idle samples, then a pulse of 14 +
  // 64 × 300 samples: a segment and a repeated block), E = 0, R = 3.
  pulser.SelectSequence(-1, true);
  pulser.SelectSequence(-2, true);
  pulser.AddPulseEdge(0, 2, 100e-9L, SOutputImage::kEdgeRising);
  pulser.AddPulseEdge(0, 2, 200e-9L, SOutputImage::kEdgeFalling);
  pulser.SelectSequence(0, true);
  pulser.AddPulseEdge(0, 0, 100e-9L, SOutputImage::kEdgeRising);
  // The pulse starts at sample 50, so its first 14 samples fill the first segment to 64. The other
  // 19200 divide evenly into 300 passes of a 64-point block and leave no remainder segment.
  pulser.AddPulseEdge(0, 0, 100e-9L + (14 + 64 * 300) / 500e6L, SOutputImage::kEdgeFalling);
  // The count of records is P + R × B + E = 1 + 3 × 2 + 0 = 7. Record 0 is the begin of run,
  // records 1, 3 and 5 open the three passes, and 2, 4 and 6 are their repeated blocks.
  const std::vector<SCHAWG::AWGSegment> records = pulser.BuildUpload(3);
  ASSERT_EQ(records.size(), 7u) << DOUTS::SegmentTable(records);
  std::vector<int32_t> triggers;
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].Number, static_cast<int32_t>(i));
    // The records form a ring: each names its successor and the last one leads back to record 0.
    EXPECT_EQ(records[i].Next, i + 1 == records.size() ? 0 : static_cast<int32_t>(i + 1));
    triggers.push_back(records[i].TriggerFlag);
  }
  // The flag sits on the last record of each part: 0 ends the begin of run, and 2, 4 and 6 end the
  // passes. A flag on record 1 would separate the first segment of a pass from its own block.
  EXPECT_EQ(triggers, (std::vector<int32_t>{1, 0, 1, 0, 1, 0, 1}));
  // The passes share the samples of one point part.
  EXPECT_EQ(records[1].Data, records[3].Data);
  EXPECT_EQ(records[2].Data, records[6].Data);
  EXPECT_EQ(records[1].Repeats, 300u);

  // External without a begin-of-run sequence: one 64-sample trigger segment first.
  pulser.SelectSequence(-2, true);
  const std::vector<SCHAWG::AWGSegment> plain = pulser.BuildUpload(1);
  ASSERT_GE(plain.size(), 2u);
  EXPECT_EQ(plain[0].Points, 64u);
  EXPECT_EQ(plain[0].TriggerFlag, 1);
  EXPECT_EQ(plain[0].Data[0], 0);
}

TEST(ChaseAWGDOUTS, TwoLoopLevelsStopTheLoad) {
  Board b;
  DOUTS pulser("Pulser", &b.ini, &b.registry);
  pulser.LoadSettings(&b.ini);
  // Two levels with repeats, 2 and 3, give two opening loop counts, one more than the driver
  // accepts.
  SAcquisitionSlice record;
  record.sizes[2] = 2;
  record.repeats[1] = 2;
  record.repeats[2] = 3;
  pulser.SetLoopDimensions(record);
  pulser.SelectSequence(0, true);
  pulser.AddPulseEdge(0, 0, 100e-9L, SOutputImage::kEdgeRising);
  std::vector<int32_t> counts;
  pulser.GetOpeningLoopCounts(counts);
  ASSERT_EQ(counts.size(), 2u);
  const std::size_t before = b.awg.CallCount();
  // Caught by hand because the exact text is compared; ADD_FAILURE covers the path on which
  // nothing is thrown.
  try {
    Command(pulser, SendProgram2Device, 0);
    ADD_FAILURE() << "no error";
  } catch (const SError& e) {
    EXPECT_STREQ(e.what(), "SChaseAWGDOUTS driver supports only one nested loop.");
  }
  // The stop goes out before the loops are checked, so the refused program leaves the board
  // stopped, with nothing uploaded and nothing armed.
  EXPECT_EQ(b.awg.CallsFrom(before), (Strings{"AWG1200_SetTriggerMode(0,0)"}));
}

TEST(ChaseAWGDOUTS, TriggerEdgeReloadStaleListsAndFailedUploads) {
  Board b;
  DOUTS pulser("Pulser", &b.ini, &b.registry);
  pulser.LoadSettings(&b.ini);
  // Builds a whole program from empty sequences and loads it. Point i pulses channel i from 100 to
  // 300 ns, which is 100 samples of word 1 << i, so each point can be told apart in the table:
  // 1*100, 2*100, 4*100.
  const auto load = [&](int32_t points) {
    pulser.SelectSequence(-1, true);
    pulser.SelectSequence(-2, true);
    for (int32_t i = 0; i < points; ++i) {
      pulser.SelectSequence(i, true);
      pulser.AddPulseEdge(0, i, 100e-9L, SOutputImage::kEdgeRising);
      pulser.AddPulseEdge(0, i, 300e-9L, SOutputImage::kEdgeFalling);
    }
    Command(pulser, SendProgram2Device, 0);
  };
  struct Edge {
    double value;
    const char* last;
  };
  // The edge reaches the board in the arming call that ends a load, so each value is followed by a
  // load. The loop leaves the edge at 1, which is why the later arming calls read (2,0).
  for (const Edge& e :
       {Edge{0, "AWG1200_SetTriggerMode(2,1)"}, Edge{1, "AWG1200_SetTriggerMode(2,0)"}}) {
    Command(pulser, DOUTS::kTriggerEdge, e.value);
    load(1);
    EXPECT_EQ(b.awg.Calls().back(), e.last);
  }
  // A reload of the same program: stop and arm, nothing else.
  pulser.SelectSequence(0, false);
  std::size_t before = b.awg.CallCount();
  Command(pulser, SendProgram2Device, 0);
  EXPECT_EQ(b.awg.CallsFrom(before),
            (Strings{"AWG1200_SetTriggerMode(0,0)", "AWG1200_SetTriggerMode(2,0)"}));

  // A shorter program after a longer one plays only its own points.
  load(3);
  EXPECT_THAT(b.Table(), ::testing::HasSubstr("4*100"));
  load(1);
  EXPECT_THAT(b.Table(), ::testing::Not(::testing::HasSubstr("2*100")));
  EXPECT_THAT(b.Table(), ::testing::Not(::testing::HasSubstr("4*100")));
  EXPECT_EQ(pulser.PointEvents().size(), 1u);

  // A refused upload stops the load with its message and leaves the board stopped.
  b.awg.Get<void (*)(int)>("SetCreateThrows")(1);
  before = b.awg.CallCount();
  CaptureLog log;
  EXPECT_THROW(load(1), SError);
  const Strings calls = b.awg.CallsFrom(before);
  // Exactly two calls: the stop and the refused upload. An arming call after the failure would
  // start the board on segments it never accepted.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "AWG1200_SetTriggerMode(0,0)");
  EXPECT_THAT(calls[1], ::testing::StartsWith("AWG1200_CreateSegments("));
  EXPECT_THAT(log.Texts(), ::testing::Contains("AWG1200_CreateSegments(...)"));

  // A point part without events is no multiple of 64: refused, not uploaded.
  b.awg.Get<void (*)(int)>("SetCreateThrows")(0);
  pulser.SelectSequence(-1, true);
  pulser.SelectSequence(-2, true);
  pulser.SelectSequence(0, true);
  before = b.awg.CallCount();
  EXPECT_THROW(Command(pulser, SendProgram2Device, 0), SError);
  EXPECT_THAT(log.Texts(), ::testing::Contains("0 segment size is not multiple of 64, 0"));
  // The size check runs after the stop but before the library is given any segments.
  EXPECT_EQ(b.awg.CallsFrom(before), (Strings{"AWG1200_SetTriggerMode(0,0)"}));
}

TEST(ChaseAWGDOUTS, TheClockKeySetsTheBoardAndTheProperty) {
  Board b;
  b.ini.WriteString("Pulser", "Clock", "250 MHz");
  DOUTS pulser("Pulser", &b.ini, &b.registry);
  pulser.LoadSettings(&b.ini);
  EXPECT_THAT(b.awg.Calls(), ::testing::Contains("AWG1200_SetClock(250000000.000000)"));
  EXPECT_DOUBLE_EQ(pulser.GetProperty(DOUTS::kClock)->GetValue(), 250e6);
  Command(pulser, DOUTS::kClock, 400e6);
  EXPECT_EQ(b.awg.Calls().back(), "AWG1200_SetClock(400000000.000000)");
  pulser.SelectSequence(0, true);
  // Times become samples at the clock now in force: 100 ns × 400 MHz = 40. Only the idle event
  // shows, since the pulse has no closing edge yet.
  pulser.AddPulseEdge(0, 0, 100e-9L, SOutputImage::kEdgeRising);
  EXPECT_THAT(pulser.PointEvents()[0], ::testing::ElementsAre(DOUTS::SEvent{0, 40}));
}

// ------------------------------------------------------------ AWG sine

TEST(ChaseAWGAWG, FrequencyChoosesClockAndSegment) {
  Board b;
  SChaseAWGAWG sine("Sine", &b.ini, &b.registry);
  sine.LoadSettings(&b.ini);
  ASSERT_EQ(sine.GetState(), SDeviceImage::kStateIdle);
  sine.SetStoredValue(1.0005e-3L);
  struct Case {
    double hz;
    const char* clock;  // none: refused
    const char* segments;
  };
  // The clock is the frequency times the points per period: 64 × 10 MHz, 256 × 1 MHz and 8 × 100
  // MHz. The repeats make 100 µs each time: 1000 × 100 ns, 100 × 1 µs and 1250 × 80 ns. The
  // refused case has to stay last, because it expects the frequency of the case before it.
  for (const Case& c : std::vector<Case>{
           {10e6, "AWG1200_SetClock(640000000.000000)",
            "AWG1200_CreateSegments(2,[0:64:1000:1,1:64:0:0])"},
           {1e6, "AWG1200_SetClock(256000000.000000)",
            "AWG1200_CreateSegments(2,[0:256:100:1,1:256:0:0])"},
           {100e6, "AWG1200_SetClock(800000000.000000)",
            "AWG1200_CreateSegments(2,[0:64:1250:1,1:64:0:0])"},
           {450e6, nullptr, nullptr},
       }) {
    SCOPED_TRACE(c.hz);
    const std::size_t before = b.awg.CallCount();
    CaptureLog log;
    Command(sine, SChaseAWGAWG::kFrequency, c.hz);
    const Strings calls = b.awg.CallsFrom(before);
    if (!c.clock) {
      // A refused frequency still stops and arms the board, but sets no clock and uploads nothing,
      // so the 100 MHz sine plays on and the property keeps showing it.
      EXPECT_EQ(calls, (Strings{"AWG1200_SetTriggerMode(0,0)", "AWG1200_SetTriggerMode(2,0)"}));
      EXPECT_FALSE(log.Texts().empty());
      EXPECT_DOUBLE_EQ(sine.GetProperty(SChaseAWGAWG::kFrequency)->GetValue(), 100e6);
      continue;
    }
    EXPECT_EQ(calls, (Strings{"AWG1200_SetTriggerMode(0,0)", c.clock, c.segments,
                              "AWG1200_SetTriggerMode(2,0)"}));
    EXPECT_DOUBLE_EQ(sine.GetProperty(SChaseAWGAWG::kFrequency)->GetValue(), c.hz);
  }
  // 100 MHz: eight periods in 64 samples (amplitude code 0 until set).
  Command(sine, SChaseAWGAWG::kAmplitude, 100);
  // Full scale 450 corresponds to code 2047, so 100 gives 100 / 450 × 2047 = 454.9, rounded to
  // 455.
  EXPECT_EQ(sine.GetAmplitudeCode(), 455);
  // With 8 points per period the samples step by 45 degrees around the middle level 2047: 2047 +
  // 455 × 0.707 = 2368.7, cut to 2368, then the peak 2047 + 455 = 2502.
  EXPECT_THAT(b.Table(), ::testing::StartsWith("0:64:1250:2047:2047:0:1{2047*1 2368*1 2502*1"));
  Command(sine, SChaseAWGAWG::kAmplitude, 450);
  EXPECT_EQ(sine.GetAmplitudeCode(), 2047);
  {
    CaptureLog log;
    const std::size_t before = b.awg.CallCount();
    // Just above the limit the value is refused, not clamped. Code 2047 alone would not tell the
    // two apart, so the log text is checked as well.
    Command(sine, SChaseAWGAWG::kAmplitude, 450.1);
    EXPECT_EQ(sine.GetAmplitudeCode(), 2047);
    EXPECT_THAT(log.Texts(), ::testing::Contains("Amplitude exceeds maximal value"));
    EXPECT_EQ(b.awg.CallsFrom(before).size(), 2u);
  }
  // The frequency in force again: stop and arm only.
  const std::size_t before = b.awg.CallCount();
  Command(sine, SChaseAWGAWG::kFrequency, 100e6);
  EXPECT_EQ(b.awg.CallsFrom(before),
            (Strings{"AWG1200_SetTriggerMode(0,0)", "AWG1200_SetTriggerMode(2,0)"}));
}

TEST(ChaseAWGAWG, OpeningFillsTheMemoryAndABadClockFallsBackTo850MHz) {
  Board b;
  b.ini.WriteString("Sine", "Clock", "abc");
  // Capturing starts before the device is made, because the constructor already reads the Clock
  // key and logs the bad value.
  CaptureLog log;
  SChaseAWGAWG sine("Sine", &b.ini, &b.registry);
  EXPECT_DOUBLE_EQ(sine.GetClockFrequency(), 850e6);
  EXPECT_FALSE(log.Texts().empty());
  sine.LoadSettings(&b.ini);
  const Strings calls = b.awg.Calls();
  ASSERT_GE(calls.size(), 67u);
  EXPECT_EQ(calls[1], "AWG1200_SetTriggerMode(0,0)");
  EXPECT_EQ(calls[2], "AWG1200_SetClock(850000000.000000)");
  EXPECT_EQ(calls[3], "AWG1200_WriteBlock(0,0,16384,2047)");
  // The fill takes 64 blocks of 16384 points, calls 3 to 66, and the last one starts at 63 × 16384
  // = 1032192. The value 2047 is the middle level of the sine, so the memory holds a zero output.
  EXPECT_EQ(calls[66], "AWG1200_WriteBlock(0,1032192,16384,2047)");
  // A mode change before any frequency fills again and uploads nothing.
  const std::size_t before = b.awg.CallCount();
  sine.ChangeMode(SDeviceImage::kStateRun);
  const Strings change = b.awg.CallsFrom(before);
  // One stop and the 64 fill blocks. An arming call or an upload would make the count larger.
  EXPECT_EQ(change.size(), 65u);
  EXPECT_EQ(change.front(), "AWG1200_SetTriggerMode(0,0)");
}

// ------------------------------------------------------------ DA sine

TEST(ChaseAWGDA, FrequencyGivesPointsPerPeriodAndShowsWhatIsPlayed) {
  Board b;
  SChaseAWGDA da("DA", &b.ini, &b.registry);
  da.LoadSettings(&b.ini);
  ASSERT_EQ(da.GetState(), SDeviceImage::kStateIdle);
  EXPECT_THAT(b.da.Calls(), ::testing::Contains("da4300_SetClock(1,300000000)"));
  struct Case {
    double hz;
    int32_t p;
    double shown;
  };
  // Points per period are whole: 300 / 10 = 30 is exact, while 300 / 7 = 42.9 is cut to 42. The
  // board then plays 300 MHz / 42, about 7.143 MHz, and the property shows that instead of the 7
  // MHz asked for.
  for (const Case& c : {Case{10e6, 30, 10e6}, Case{7e6, 42, 300e6 / 42}}) {
    CaptureLog log;
    Command(da, SChaseAWGDA::kFrequency, c.hz);
    EXPECT_THAT(log.Texts(), ::testing::Contains(
                                 ::testing::HasSubstr("pointsPerPeriod " + std::to_string(c.p))));
    EXPECT_DOUBLE_EQ(da.GetProperty(SChaseAWGDA::kFrequency)->GetValue(), c.shown);
    EXPECT_THAT(b.da.Calls().back(),
                ::testing::StartsWith("da4300_CreateSegments(1,1,2,[0:256:0:1,1:256:0:0])"));
  }
  EXPECT_EQ(static_cast<int64_t>(da.GetProperty(SChaseAWGDA::kFrequency)->GetValue()), 7142857);
  // Refused: above the clock and 0, no upload, the command finished.
  for (double hz : {400e6, 0.0}) {
    CaptureLog log;
    const std::size_t before = b.da.CallCount();
    SInputCommand command(&da, SChaseAWGDA::kFrequency, 0, kActionNone, hz, nullptr, 0);
    da.DoCommand(command, false);
    // A refused command must still be marked done, or whoever waits for it would go on waiting.
    EXPECT_EQ(command.Done, 1);
    EXPECT_FALSE(log.Texts().empty());
    for (const std::string& call : b.da.CallsFrom(before))
      EXPECT_THAT(call, ::testing::Not(::testing::StartsWith("da4300_CreateSegments")));
  }
}

TEST(ChaseAWGDA, ARunModeFrequencyStopsUploadsAndArmsInOrder) {
  Board b;
  SChaseAWGDA da("DA", &b.ini, &b.registry);
  da.LoadSettings(&b.ini);
  da.ChangeMode(SDeviceImage::kStateRun);
  da.Arm();
  // Made after the opening, the mode change and the arming, so the ten texts belong to the
  // frequency command alone. The detail level is needed to capture the step-by-step texts.
  CaptureLog log(mlDetail);
  Command(da, SChaseAWGDA::kFrequency, 10e6);
  const Strings texts = log.Texts();
  ASSERT_EQ(texts.size(), 10u) << ::testing::PrintToString(texts);
  EXPECT_EQ(texts[0], "DoCommand::ptFrequency 1e+07");
  EXPECT_EQ(texts[1], "SetFrequency::Stopping");
  EXPECT_EQ(texts[2], "Reset::Stopped");
  // 300 MHz / 10 MHz gives 30 points per period, and 8 whole periods fit into the 256 points of a
  // segment.
  EXPECT_EQ(texts[3],
            "Clock 300000000, pointsPerSegment 256, periodsPerSegment 8, pointsPerPeriod 30");
  EXPECT_THAT(texts[4], ::testing::StartsWith("0,"));
  EXPECT_THAT(texts[5], ::testing::StartsWith("1,"));
  // The second sample is one step of 360 / 30 = 12 degrees: 2047 + 2047 × 0.2079 = 2472.6, cut to
  // 2472.
  EXPECT_THAT(texts[6], ::testing::StartsWith("2047 2472 "));
  EXPECT_EQ(texts[7], "SetFrequency::CreateSegments done");
  EXPECT_EQ(texts[8], "SetFrequency::Arming");
  EXPECT_EQ(texts[9], "Arm::Armed");
  EXPECT_TRUE(da.IsArmed());
}

TEST(ChaseAWGDA, TheClockKeyIsReadInWholeHertz) {
  struct Case {
    const char* text;
    const char* call;
  };
  for (const Case& c : {Case{"250 MHz", "da4300_SetClock(1,250000000)"},
                        Case{"abc", "da4300_SetClock(1,300000000)"}}) {
    // A new board for each case, so the clock call found was made by this device and not by the
    // one before.
    Board b;
    b.ini.WriteString("DA", "Clock", c.text);
    SChaseAWGDA da("DA", &b.ini, &b.registry);
    da.LoadSettings(&b.ini);
    EXPECT_THAT(b.da.Calls(), ::testing::Contains(c.call)) << c.text;
  }
}

}  // namespace
