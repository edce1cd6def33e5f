// Pulse commands applied to the virtual channels, the merge of their events
// into device edges, and the resolution of hard channels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.h"
#include "framework/acquisition_slice.h"
#include "spectrometer_test_util.h"

using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

// Builds pulse commands in memory on a spectrometer loaded from a generated configuration, then
// checks the channel events, device edges or log texts that result. The usual order is load, add
// commands, resolve hard channels, select a sequence, apply commands, build. Applying puts events
// on the virtual channels; building validates and merges them and hands edges to the outputs,
// where the recording device keeps those it accepted. Recorded edges pile up over several builds,
// while selecting a sequence starts its events afresh, so a test with two builds has to mind both.
constexpr long double kNs = 1e-9L;

// One TEST device "PG" with four outputs O0..O3 of the given capacity, and
// a pulse configuration built in code.
class PulseTest : public ::testing::Test {
protected:
  // extraDevices is glued directly behind "PG" in the device list, so it has to begin with a
  // space.
  void Load(int capacity = 100, const std::string& extraDevices = {}) {
    const std::string dir = WriteConfiguration(
        "pulses",
        "[spectrometer]\ndevices = PG" + extraDevices +
            "\n[PG]\nDeviceDLL = TEST\noutputs = 4\ncapacity = " + std::to_string(capacity) + "\n");
    spec.LoadConfiguration(dir, "pulses.cfg");
    // Sets a repetition time of 1 ms, long against the nanosecond pulses used here.
    spec.SetValue(-2, -5, 1e-3, 0);
    // Configured devices count from index 1. The cast inside gives null for another device type,
    // and the assertion below then leaves only Load, not the calling test.
    pg = spec.Recording(1);
    ASSERT_NE(pg, nullptr);
  }
  // A command of one pattern with a channel per (mode, hardware text); the
  // channels are on in state 1 and off in state 0.
  SPattern& AddCommand(const std::string& name, std::vector<std::pair<uint8_t, std::string>> chans,
                       uint32_t states = 2) {
    SPulseCommand& command = spec.commands.emplace_back(name);
    SPattern& pattern = command.patterns.emplace_back("a");
    for (std::size_t i = 0; i < chans.size(); ++i) {
      SVirtChannel& channel = pattern.channels.emplace_back();
      channel.mode = chans[i].first;
      channel.hardText = chans[i].second;
      // Paths count channels from 1, so the first channel of command p is "1@a@p". Error texts and
      // links between channels use this form.
      channel.path = std::to_string(i + 1) + "@a@" + name;
    }
    // Has to follow the creation of the channels and precede the writes to their state flags
    // below, which index up to states - 1.
    pattern.SetStateCount(states);
    for (SVirtChannel& channel : pattern.channels)
      for (uint32_t s = 1; s < states; ++s) channel.states[s] = true;
    pattern.defaultState = 1;
    return pattern;
  }
  // The length goes in twice, as an argument and as the first value; the state is the second
  // value. It is a double so that tests can pass numbers that are no valid state.
  void Apply(uint8_t command, double start, double length, double state = 1) {
    const double values[2] = {length, state};
    spec.ApplyPulseCommand(0, command, start, length, values, 2);
  }
  // Returns a copy in the order of sending, so a caller has to fetch it again after another build.
  std::vector<RecordingDevice::Edge> EdgesOf(int32_t output) const {
    std::vector<RecordingDevice::Edge> edges;
    for (const auto& e : pg->Edges)
      if (e.output == output) edges.push_back(e);
    return edges;
  }

  // Declared before spec, so it is constructed first and destroyed last.
  CaptureLog log;
  TestSpectrometer spec;
  // Not owned here, and null until Load has run.
  RecordingDevice* pg = nullptr;
};

TEST_F(PulseTest, EdgesReachTheOutputsInTimeOrder) {
  Load();
  AddCommand("p", {{vcExact, "O0@PG"}, {vcExact, "O1@PG"}});
  spec.ResolveChannels();
  spec.SelectSequenceAll(0, true);
  // The later pulse is applied first, so the build has to sort. Two pulses on two channels with
  // two edges apiece make the 8 edges expected below.
  Apply(0, 200e-9, 10e-9);
  Apply(0, 0, 10e-9);
  spec.BuildPulseSequence(0, true, 1);
  ASSERT_EQ(pg->Edges.size(), 8u);
  // Equal times keep the channels' order in the configuration.
  EXPECT_EQ(pg->Edges[0].output, 0);
  EXPECT_EQ(pg->Edges[1].output, 1);
  EXPECT_EQ(pg->Edges[0].kind, sbUp);
  for (std::size_t i = 1; i < pg->Edges.size(); ++i)
    EXPECT_LE(pg->Edges[i - 1].time, pg->Edges[i].time);
  EXPECT_EQ(pg->Sends, 1);
}

TEST_F(PulseTest, InvertedChannelSendsTheOppositeEdges) {
  Load();
  SPattern& pattern = AddCommand("p", {{vcExact, "O2@PG"}});
  pattern.channels[0].flags |= vcPolarity;
  spec.ResolveChannels();
  spec.SelectSequenceAll(0, true);
  Apply(0, 0, 10e-9);
  spec.BuildPulseSequence(0, true, 0);
  ASSERT_EQ(pg->Edges.size(), 2u);
  EXPECT_EQ(pg->Edges[0].kind, sbDn);
  EXPECT_EQ(pg->Edges[1].kind, sbUp);
  // Loading gave the inverted output its idle level as a pair of calls.
  spec.ApplyOutputPolarities();
  // The triples are output, level and which, as the recording device stores them: output 2 gets
  // level 1 for both values of which. Their order is not checked.
  EXPECT_THAT(pg->Polarities, Contains(std::array<int32_t, 3>{2, 1, 1}));
  EXPECT_THAT(pg->Polarities, Contains(std::array<int32_t, 3>{2, 1, 0}));
}

TEST_F(PulseTest, InvertedChannelReachesTheDummyAsFalling) {
  // Uses its own configuration in place of Load, so pg stays null and the result is read from the
  // output image.
  const std::string dir = WriteConfiguration(
      "dummy", "[spectrometer]\ndevices = D\n[D]\nDeviceDLL = DUMMY\nch0 = P1, 10\n");
  spec.LoadConfiguration(dir, "dummy.cfg");
  spec.SetValue(-2, -5, 1e-3, 0);
  SPattern& pattern = AddCommand("p", {{vcUp, "P1@D"}});
  pattern.channels[0].flags |= vcPolarity;
  spec.ResolveChannels();
  spec.SelectSequenceAll(0, true);
  Apply(0, 0, 10e-9);
  spec.BuildPulseSequence(0, true, 0);
  const SOutputImage* output = spec.GetDevice(1)->GetOutput(0);
  EXPECT_EQ(output->EdgeCount, 1);
  EXPECT_EQ(output->LastEdge, SOutputImage::kEdgeFalling);
}

TEST_F(PulseTest, FlexibleFallMovesToTheNextEdgeOfAnotherChannel) {
  Load();
  SPattern& flex = AddCommand("flex", {{vcFlexUp, "O0@PG"}});
  // The flexible pulse takes its length from the channel, which is why it is applied with length 0
  // below. Its fall would come at 10 ns but moves to the rise of the other channel at 500 ns.
  flex.channels[0].length = 10 * kNs;
  AddCommand("other", {{vcExact, "O1@PG"}});
  spec.ResolveChannels();

  spec.SelectSequenceAll(0, true);
  Apply(0, 0, 0);
  Apply(1, 500e-9, 20e-9);
  spec.BuildPulseSequence(0, true, 0);
  auto flexEdges = EdgesOf(0);
  ASSERT_EQ(flexEdges.size(), 2u);
  EXPECT_NEAR(static_cast<double>(flexEdges[0].time), 0, 1e-15);
  EXPECT_NEAR(static_cast<double>(flexEdges[1].time), 500e-9, 1e-15);
  EXPECT_EQ(flexEdges[1].kind, sbDn);

  // Without a later edge of another channel the fall keeps its time.
  pg->Edges.clear();
  // Selecting again drops the earlier events; otherwise the other channel's rise at 500 ns would
  // still stretch the pulse.
  spec.SelectSequenceAll(0, true);
  Apply(0, 0, 0);
  spec.BuildPulseSequence(0, true, 0);
  flexEdges = EdgesOf(0);
  ASSERT_EQ(flexEdges.size(), 2u);
  EXPECT_NEAR(static_cast<double>(flexEdges[1].time), 10e-9, 1e-15);
}

TEST_F(PulseTest, ModesAddTheirEvents) {
  Load();
  AddCommand("m",
             {{vcPotential, "O0@PG"}, {vcDown, "O1@PG"}, {vcUpDown, "O2@PG"}, {vcSpace, "O3@PG"}});
  SPattern& pattern = spec.commands[0].patterns[0];
  pattern.channels[1].length = 5 * kNs;
  spec.ResolveChannels();
  spec.SelectSequenceAll(0, true);
  Apply(0, 100e-9, 20e-9);
  // The off state adds two events to the first channel and one to the space channel, but none to
  // the other two. The events are read without a build, so before any merging.
  Apply(0, 200e-9, 20e-9, 0);
  const auto& ch = pattern.channels;
  ASSERT_EQ(ch[0].events.size(), 4u);  // Up/DontCare, then Dn/DontCare for the off state
  EXPECT_EQ(ch[0].events[0].kind, sbUp);
  EXPECT_EQ(ch[0].events[1].kind, sbDontCare);
  EXPECT_EQ(ch[0].events[2].kind, sbDn);
  ASSERT_EQ(ch[1].events.size(), 2u);  // a pulse ending at the start
  EXPECT_NEAR(static_cast<double>(ch[1].events[0].time), 95e-9, 1e-15);
  ASSERT_EQ(ch[2].events.size(), 1u);  // the toggle starts up
  EXPECT_EQ(ch[2].events[0].kind, sbUp);
  ASSERT_EQ(ch[3].events.size(), 2u);  // space: always, at the end
  EXPECT_EQ(ch[3].events[0].kind, sbNoChange);
  EXPECT_NEAR(static_cast<double>(ch[3].events[0].time), 120e-9, 1e-15);
}

TEST_F(PulseTest, BadCommandsAndStates) {
  Load();
  AddCommand("p", {{vcExact, "O0@PG"}});
  spec.ResolveChannels();
  spec.SelectSequenceAll(0, true);
  // A bad command index is only logged, whereas a bad state below is logged and also throws.
  Apply(1, 0, 10e-9);  // equal to the command count
  EXPECT_THAT(log.Texts(mlError), Contains("Incorrect pulse command."));
  EXPECT_TRUE(spec.commands[0].patterns[0].channels[0].events.empty());

  for (double state : {2.0, -1.0, 1e300}) {  // 2 is the pattern's selnumber
    // Clearing on each pass makes sure the message found belongs to the state just tried.
    log.Clear();
    EXPECT_THROW(Apply(0, 0, 10e-9, state), SError) << state;
    EXPECT_THAT(log.Texts(mlError),
                Contains(HasSubstr("does not exist in command 'p', pattern 'a'")));
  }
  // The log was last cleared before 1e300 was tried, so this text comes from that value: a number
  // too large for a state is reported as -1.
  EXPECT_THAT(log.Texts(mlError), Contains("state -1 does not exist in command 'p', pattern 'a'"));
}

TEST_F(PulseTest, BitSelectionTakesTheStateAsChannelBits) {
  Load();
  SPattern& pattern = AddCommand("b", {{vcExact, "O0@PG"}, {vcExact, "O1@PG"}, {vcExact, "O2@PG"}});
  pattern.bitSelection = 1;
  spec.ResolveChannels();
  spec.SelectSequenceAll(0, true);
  // 5 is binary 101, so bits 0 and 2 pick the first and third channels. It lies above the
  // pattern's state count of 2, yet is accepted because the bits are not a state index.
  Apply(0, 0, 10e-9, 5);  // channels 1 and 3
  EXPECT_EQ(pattern.channels[0].events.size(), 2u);
  EXPECT_TRUE(pattern.channels[1].events.empty());
  EXPECT_EQ(pattern.channels[2].events.size(), 2u);
}

TEST_F(PulseTest, ValidationFailuresAreCollectedAndNothingIsProgrammed) {
  Load();
  SPattern& pattern = AddCommand("p", {{vcExact, "O0@PG"}, {vcConnect, "O1@PG"}});
  spec.ResolveChannels();
  // Turns the exception into its text, so that a build that wrongly succeeds shows up as a
  // readable mismatch.
  const auto buildFailure = [&] {
    try {
      spec.BuildPulseSequence(0, true, 1);
    } catch (const SError& e) {
      return std::string(e.what());
    }
    return std::string("no exception");
  };
  spec.SelectSequenceAll(0, true);
  Apply(0, 0, 10e-9);
  // The pulses cover 0 to 10 ns and 5 to 15 ns. The exact channel cannot take that, so the error
  // names channel 1.
  Apply(0, 5e-9, 10e-9);  // overlaps; the connect channel merges them
  EXPECT_EQ(buildFailure(),
            "1@a@p: Sequence of events failure. The possible reason is an overlap of pulses.");

  // Now the first channel is valid and only the second breaks its limit, with 10 ns against 5 ns.
  pattern.channels[1].maxLength = 5 * kNs;
  spec.SelectSequenceAll(0, true);
  Apply(0, 0, 10e-9);
  EXPECT_THAT(buildFailure(),
              HasSubstr("Sequence validation failed. Channel 2@a@p. Pulse duration"));
  // Not even the valid first channel's edges went out, so validation has to finish before
  // programming starts.
  EXPECT_TRUE(pg->Edges.empty());
  EXPECT_EQ(pg->Sends, 0);
}

TEST_F(PulseTest, NegativeSequencesCheckOnlyThePulseLength) {
  Load();
  SPattern& pattern = AddCommand("p", {{vcExact, "O0@PG"}});
  pattern.channels[0].maxDutyCycle = 1;
  spec.ResolveChannels();
  // Replaces the 1 ms from Load, under which the pulse would be 0.001 % and pass the 1 % limit.
  spec.SetValue(-2, -5, 100e-9, 0);  // a 10 ns pulse is 10 % of it
  spec.SelectSequenceAll(0, true);
  Apply(0, 0, 10e-9);
  EXPECT_THROW(spec.BuildPulseSequence(0, true, 0), SError);
  // The cast makes this 255, while the calls below name the same sequence as -1.
  spec.SelectSequenceAll(static_cast<uint8_t>(-1), true);
  // No values are passed, so no state is given, and the two edges expected below show that the
  // pulse is still made.
  spec.ApplyPulseCommand(-1, 0, 0, 10e-9, nullptr, 0);
  EXPECT_NO_THROW(spec.BuildPulseSequence(-1, true, 0));
  EXPECT_EQ(pg->Edges.size(), 2u);
  EXPECT_EQ(pg->Edges[0].owner, -1);
}

TEST_F(PulseTest, FullOutputsPassTheEdgesToTheNextHardChannel) {
  // With room for one pulse per output, the second pulse has to move on to O1. The device records
  // only accepted edges, so refused ones do not disturb the counts.
  Load(1);
  AddCommand("p", {{vcExact, "O0@PG O1@PG"}});
  spec.ResolveChannels();
  spec.SelectSequenceAll(0, true);
  Apply(0, 0, 10e-9);
  Apply(0, 100e-9, 10e-9);
  spec.BuildPulseSequence(0, true, 0);
  EXPECT_EQ(EdgesOf(0).size(), 2u);
  EXPECT_EQ(EdgesOf(1).size(), 2u);

  // No output left: the build names the channel.
  spec.SelectSequenceAll(0, true);
  // Three pulses exceed the two places that O0 and O1 offer together.
  for (int i = 0; i < 3; ++i) Apply(0, i * 100e-9, 10e-9);
  try {
    spec.BuildPulseSequence(0, true, 0);
    FAIL() << "no exception";
  } catch (const SError& e) {
    EXPECT_STREQ(e.what(), "EndOfProgram: 1@a@p: Error during pulse creation.");
  }
}

TEST_F(PulseTest, NormalizeShiftsToTheEarliestEvent) {
  Load();
  AddCommand("p", {{vcExact, "O0@PG"}, {vcExact, "O1@PG"}});
  spec.ResolveChannels();
  spec.SelectSequenceAll(0, true);
  SVirtChannel& used = spec.commands[0].patterns[0].channels[0];
  used.AddEvent(2e-6L, 0, sbUp, true);
  used.AddEvent(5e-6L, 0, sbDn, true);
  // The empty channel counts 0 for both ends, so nothing moves.
  EXPECT_NEAR(static_cast<double>(spec.NormalizeSequenceTimes()), 5e-6, 1e-18);
  EXPECT_NEAR(static_cast<double>(used.events[0].time), 2e-6, 1e-18);

  // The earliest event is now at 1 us and the latest at 5 us, so the result is 4 us and the event
  // at 2 us moves to 1 us.
  spec.commands[0].patterns[0].channels[1].AddEvent(1e-6L, 0, sbUp, true);
  EXPECT_NEAR(static_cast<double>(spec.NormalizeSequenceTimes()), 4e-6, 1e-18);
  EXPECT_NEAR(static_cast<double>(used.events[0].time), 1e-6, 1e-18);
}

TEST_F(PulseTest, ResolvingReportsMissingDevicesAndOutputs) {
  Load();
  AddCommand("p", {{vcExact, "O0@PG"}, {vcExact, "O9@PG"}, {vcExact, "O0@Nowhere"}});
  // The hard text is the path of a channel in command p rather than an output, so this channel is
  // linked to that one.
  SPattern& pattern = AddCommand("q", {{vcExact, "1@a@p"}});
  pattern.channels[0].flags |= vcProtect;
  spec.ResolveChannels();
  const auto& ch = spec.commands[0].patterns[0].channels;
  EXPECT_TRUE(ch[0].valid);
  EXPECT_EQ(ch[0].hardChannels[0].deviceIndex, 1);
  EXPECT_FALSE(ch[1].valid);
  // The device exists, but without the output (only O0 to O3 do) its index stays unset too.
  EXPECT_EQ(ch[1].hardChannels[0].deviceIndex, -1);
  EXPECT_FALSE(ch[2].valid);
  EXPECT_THAT(log.Texts(mlWarning), Contains("Assign: output O9 of device PG was not found."));
  EXPECT_THAT(log.Texts(mlWarning), Contains("Assign: device Nowhere was not found."));
  // The link is a plain pointer, so the target channel must not move in memory after resolving.
  EXPECT_EQ(pattern.channels[0].linkedChannel, &spec.commands[0].patterns[0].channels[0]);
  EXPECT_TRUE(pattern.channels[0].valid);
}

TEST_F(PulseTest, SequencesPerRunThatADeviceCannotMake) {
  Load();
  SAcquisitionSlice record;
  record.sizes[2] = 4;
  record.repeats[2] = 5;
  EXPECT_NO_THROW(spec.SetSequencePerRun(record));
  // The device now cuts the 5 requested repeats to 2, and the spectrometer has to notice the
  // difference. At the default of 0 it cuts nothing.
  pg->MaxRepeats = 2;
  EXPECT_THROW(spec.SetSequencePerRun(record), SError);
  EXPECT_THAT(log.Texts(mlError),
              Contains("SetSequencePerRun:Device PG can't make specified number of "
                       "sequences/repeats or their combination per run."));
}

}  // namespace
