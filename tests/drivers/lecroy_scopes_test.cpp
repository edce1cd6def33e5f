// The LeCroy waveform descriptor, the WaveMaster on the scripted VISA
// session (writes, descriptor and data blocks built here) and the 94xx.
#include "drivers/digitizers/lecroy_scopes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/byte_order.h"
#include "core/data_stream.h"
#include "core/ini_file.h"
#include "driver_run_util.h"
#include "framework/device_test_util.h"
#include "framework/ieee488_block.h"
#include "framework/scripted_bus.h"
#include "framework/slice_test_util.h"
#include "test_support.h"

using ::testing::Contains;
using ::testing::ElementsAre;

namespace {

// The fields are filled by position, as in Descriptor({400, 0.25f, -0.5f, 16, 2e-9f, 1}), so their
// order is part of every call: swapping gain and offset here would still compile and quietly
// change the expected traces. Trailing fields left out of a call keep these defaults.
struct DescFields {
  int32_t waveArrayCount = 500;
  float gain = 0.5f;
  float offset = 1.0f;
  uint16_t segments = 1;
  float interval = 1e-9f;
  uint16_t commOrder = 1;
};

// Builds the block from zeros and fills in only the fields the tests look at, at literal byte
// offsets. A wrong offset in the decoder therefore shows up as a wrong value instead of being
// shared by both sides.
std::string Descriptor(const DescFields& f = {}) {
  std::string d(SLeCroyWaveMasterAux::kSize, '\0');
  std::memcpy(d.data(), "WAVEDESC", 8);
  std::memcpy(d.data() + 16, "LECROY_2_3", 10);
  // Words are stored low byte first: 1 becomes 01 00. The same split is used for the segment count
  // at 174.
  d[34] = static_cast<char>(f.commOrder & 0xff);
  d[35] = static_cast<char>(f.commOrder >> 8);
  PutLE32(d.data() + 36, SLeCroyWaveMasterAux::kSize);
  // Exactly 12 bytes: seven of name, CR, LF and three blanks. The decoder must strip that tail,
  // since the test expects plain "WM8620A".
  std::memcpy(d.data() + 76, "WM8620A\r\n   ", 12);
  PutLE32(d.data() + 116, static_cast<uint32_t>(f.waveArrayCount));
  PutLEFloat(d.data() + 156, f.gain);
  PutLEFloat(d.data() + 160, f.offset);
  d[174] = static_cast<char>(f.segments & 0xff);
  d[175] = static_cast<char>(f.segments >> 8);
  PutLEFloat(d.data() + 176, f.interval);
  PutLEDouble(d.data() + 180, -2.5e-6);
  std::memset(d.data() + 196, ' ', 48);  // VERTUNIT all blanks
  // The zeros that follow end the text, so this unit decodes to "S" without any blanks to strip.
  std::memcpy(d.data() + 244, "S", 1);
  // Low byte of the last word; byte 345 stays zero, so the word reads 2. A block cut to 345 bytes
  // loses half of this word.
  d[344] = 2;
  return d;
}

// "DESC,#9000000346" + the descriptor.
std::string DescReply(const std::string& desc) {
  // The length is taken from the string passed in, so a descriptor cut to 345 bytes still makes a
  // well-formed block. Such a reply gets past the block header and fails in the descriptor
  // decoding. For 346 the three digits are padded with six zeros to the nine that "#9" announces.
  const std::string n = std::to_string(desc.size());
  return "DESC,#9" + std::string(9 - n.size(), '0') + n + desc;
}

// "DAT1,#9000000500" + the codes.
std::string DataReply(const std::vector<int8_t>& codes, std::size_t claimed = 0) {
  // A claimed of 0 means the true size. Any other value goes into the header as it is, so
  // DataReply({1, 2, 3}, 500) promises 500 bytes and carries 3, like a transfer that broke off.
  const std::string n = std::to_string(claimed ? claimed : codes.size());
  std::string reply = "DAT1,#9" + std::string(9 - n.size(), '0') + n;
  for (int8_t c : codes) reply += static_cast<char>(c);
  return reply;
}

TEST(LeCroyWaveDescTest, DecodesTheFields) {
  SLeCroyWaveMasterAux desc;
  // The gain and offset are exact in binary and the interval is compared as a float, so plain
  // equality is enough below.
  const std::string block = Descriptor({400, 0.25f, -0.5f, 16, 2e-9f, 1});
  ASSERT_TRUE(desc.Decode(block.data(), block.size()));
  EXPECT_EQ(desc.TemplateName, "LECROY_2_3");
  EXPECT_EQ(desc.InstrumentName, "WM8620A");
  EXPECT_EQ(desc.WaveArrayCount, 400);
  EXPECT_EQ(desc.VerticalGain, 0.25f);
  EXPECT_EQ(desc.VerticalOffset, -0.5f);
  EXPECT_EQ(desc.NomSubarrayCount, 16);
  EXPECT_EQ(desc.HorizInterval, 2e-9f);
  EXPECT_EQ(desc.HorizOffset, -2.5e-6);
  EXPECT_EQ(desc.VertUnit, "");
  EXPECT_EQ(desc.HorUnit, "S");
  EXPECT_EQ(desc.WaveDescriptor, 346);
  EXPECT_EQ(desc.WaveSource, 2);
  EXPECT_EQ(SLeCroyWaveMasterAux::ReadWord("\x10\x00"), 16);
  // Both bytes have their top bit set: the result must be 33023, which fails if the low byte is
  // sign-extended or the word is returned as a signed 16-bit value.
  EXPECT_EQ(SLeCroyWaveMasterAux::ReadWord("\xff\x80"), 0x80ff);

  struct Bad {
    std::string name;
    std::string block;
  };
  std::string wrongName = block;
  // Turns the marker into "WAVEDESX", so a comparison of fewer than eight characters would let it
  // through.
  wrongName[7] = 'X';
  const std::vector<Bad> bad = {
      {"COMM_ORDER 0", Descriptor({400, 1, 0, 1, 1e-9f, 0})},
      {"eighth character", wrongName},
      {"345 bytes", block.substr(0, 345)},
      {"empty", ""},
  };
  for (const Bad& b : bad) {
    // A new object for each case, so that no case depends on what an earlier decode left behind.
    SLeCroyWaveMasterAux other;
    EXPECT_FALSE(other.Decode(b.block.data(), b.block.size())) << b.name;
  }
}

TEST(LeCroyWaveformTest, TracesFromTheDataBlock) {
  SLeCroyWaveMasterAux desc;
  std::vector<double> out;
  std::vector<int8_t> codes(400);
  // The codes run 0 to 99 four times and stay below 128, so none turns negative as an int8_t.
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<int8_t>(i % 100);
  // 400 codes for 500 samples: the rest is the value of code 0, -offset.
  std::string block = Descriptor({400, 0.5f, 1.0f, 1});
  ASSERT_TRUE(desc.Decode(block.data(), block.size()));
  std::string data(codes.begin(), codes.end());
  ASSERT_TRUE(DecodeLeCroyTrace(desc, data, false, 500, out));
  ASSERT_EQ(out.size(), 500u);
  EXPECT_EQ(out[0], -1.0);
  // A point is code * gain - offset. Code 399 is 399 % 100 = 99, which gives 99 * 0.5 - 1.0 =
  // 48.5.
  EXPECT_EQ(out[399], 99 * 0.5 - 1.0);
  EXPECT_EQ(out[400], -1.0);
  EXPECT_EQ(out[499], -1.0);
  // A block shorter than WAVE_ARRAY_COUNT: only the codes received.
  block = Descriptor({5000, 0.5f, 1.0f, 1});
  ASSERT_TRUE(desc.Decode(block.data(), block.size()));
  // The descriptor promises 5000 codes but 10 bytes arrive, so the data length has to bound the
  // loop as well as the count.
  ASSERT_TRUE(DecodeLeCroyTrace(desc, data.substr(0, 10), false, 500, out));
  EXPECT_EQ(out[9], 9 * 0.5 - 1.0);
  EXPECT_EQ(out[10], -1.0);
  // Ten segments of 500: the mean at each point.
  std::string sequence;
  // Segment l holds 500 copies of code 2 * l, that is 0, 2, up to 18. Their sum is 90, so the mean
  // over ten segments is 9 at every point.
  for (int l = 0; l < 10; ++l) sequence += std::string(500, static_cast<char>(l * 2));
  // The temporary descriptor lives until the end of the full expression, so the pointer stays
  // valid throughout Decode.
  ASSERT_TRUE(desc.Decode(Descriptor({5000, 1.0f, 0.0f, 10}).data(), 346));
  ASSERT_TRUE(DecodeLeCroyTrace(desc, sequence, true, 500, out));
  EXPECT_EQ(out[0], 9.0);
  EXPECT_EQ(out[499], 9.0);
  // Segments longer than the samples asked for are indexed by their real length.
  ASSERT_TRUE(DecodeLeCroyTrace(desc, sequence, true, 100, out));
  EXPECT_EQ(out.size(), 100u);
  // Stepping by the 100 samples asked for would read only the first 1000 bytes, five times code 0
  // and five times code 2, and give a mean of 1 instead of 9.
  EXPECT_EQ(out[99], 9.0);
  // No segments: refused.
  ASSERT_TRUE(desc.Decode(Descriptor({5000, 1.0f, 0.0f, 0}).data(), 346));
  // The count of segments is the divisor of the mean, so zero must be caught first. The output
  // still holds 100 points from the previous call and has to come back empty, not stale.
  EXPECT_FALSE(DecodeLeCroyTrace(desc, sequence, true, 500, out));
  EXPECT_TRUE(out.empty());
}

TEST(LeCroyWaveformTest, BlocksAndSetup) {
  std::string_view block;
  // Held in a named string because block is a view that owns no bytes; the reply has to outlive
  // the comparison.
  const std::string reply = DataReply({1, 2, 3});
  ASSERT_TRUE(ReadLeCroyBlock(reply, block));
  EXPECT_EQ(block, std::string_view("\x01\x02\x03", 3));
  EXPECT_FALSE(ReadLeCroyBlock(DataReply({1, 2, 3}, 500), block));
  EXPECT_FALSE(ReadLeCroyBlock("DAT1", block));
  EXPECT_FALSE(ReadLeCroyBlock("", block));
  EXPECT_EQ(FormatWaveformSetup(0, 500, 0, 0), "WFSU SP,0,NP,500,FP,0,SN,0");
  // A negative first or third argument leaves its SP or FP pair out of the command, whereas 0 is
  // written as a real value.
  EXPECT_EQ(FormatWaveformSetup(-1, 500, -1, 2), "WFSU NP,500,SN,2");
}

// The replies of a scope that answers its opening and its "*OPC?" (which
// not every test waits on: no every-reply check).
void AnswerTheStatusQueries(SScript& script) {
  for (const char* query : {"CMR?", "EXR?", "DDR?"}) script.Reply(query, "0\n");
  script.Reply("*OPC?", "1\n");
}

constexpr const char* kWaveMasterKeys = "ChannelMode=EACH";

// Members are destroyed before the base classes, so the scope is gone before the ScriptedBus that
// holds its session. A test that calls SetUp again has to reset the scope itself to keep that
// order.
class WaveMasterTest : public ::testing::Test, protected ScriptedBus {
protected:
  WaveMasterTest() : ScriptedBus("NIVISA", "WM", kWaveMasterKeys) {}

  // A fresh bus and scope; the scope of the last one must be gone.
  void SetUp() override {
    NewBus();
    script->AcceptOthers();
    AnswerTheStatusQueries(*script);
    scope = Open<SLeCroyWaveMaster>();
    scope->SetAcquisitionEngine(&engine);
    // Drops the opening commands, so that a test sees only what it causes itself.
    script->ClearWrites();
  }

  // The code is either a property index, used with kActionSet and a value, or a command code such
  // as kConfigureCommand with no action. The command is kept in last so that a test can look at
  // Done afterwards.
  void Do(int32_t code, int32_t action = kActionNone, double value = 0.0) {
    last = SInputCommand(scope.get(), code, 1, action, value, nullptr, 1);
    scope->DoCommand(last, false);
  }

  // Gives a channel's data property a slice and a destination. Channels count from 0 here, so
  // channel 0 is C1 on the wire. The tests follow it with AllocateSequences and then the configure
  // command before they read data.
  void Bind(int32_t channel, const SAcquisitionSlice& slice) {
    const int32_t index = scope->FindProperty(SDigitalScope::kKindData, channel);
    scope->SetReadValue(index, nullptr, slice);
    scope->PrepareDataIndex(index, 0)->AddDest(0, 1.0);
  }

  // Declared ahead of scope: members are destroyed in reverse order, so the engine outlives the
  // scope that was given its address.
  RecordingEngine engine;
  std::unique_ptr<SLeCroyWaveMaster> scope;
  SInputCommand last;
};

TEST_F(WaveMasterTest, OpensWithFourChannelsAndItsStartUpCommands) {
  EXPECT_EQ(scope->GetState(), SDeviceImage::kStateIdle);
  EXPECT_EQ(scope->GetChannelCount(), 4u);
  const int32_t trigger = scope->FindProperty(SDigitalScope::kKindTrigger, 0);
  const auto options = scope->GetProperty(trigger)->GetOptions();
  // Option 7 is the line trigger a second time, as stored settings know it.
  EXPECT_EQ(std::count(options.begin(), options.end(), "Line"), 2);
  EXPECT_EQ(options.size(), 8u);
  // SetUp has already cleared the fixture's own opening writes, so a second scope is opened on its
  // own bus to see them.
  ScriptedBus fresh("NIVISA", "WM", kWaveMasterKeys);
  fresh.script->AcceptOthers();
  AnswerTheStatusQueries(*fresh.script);
  auto other = fresh.Open<SLeCroyWaveMaster>();
  // Checks presence only; the exact order is pinned by the reopening test further down.
  EXPECT_THAT(fresh.script->Writes(), testing::IsSupersetOf({"*CLS; CORD LO", "CHDR OFF", "CMR?",
                                                             "EXR?", "DDR?", "TRMD NORM"}));
}

TEST_F(WaveMasterTest, SettersWriteTheirCommands) {
  struct Case {
    int16_t kind;
    int32_t channel;
    double value;
    std::string write;
    double shown;
  };
  // The cases share one scope and their order matters. Trigger coupling goes to EX until trigger
  // option 1 selects C2, after which coupling and slope are written for C2. The option lists also
  // differ by source: on EX, setting 0 writes DC50 and shows as 1, while on C2, setting 3 writes
  // DC and shows as 0.
  const std::vector<Case> cases = {
      {SDigitalScope::kKindBandwidth, 0, 1, "BWL C1,ON", 1},
      {SDigitalScope::kKindScale, 1, 4, "C2:VDIV 20mV", 4},
      {SDigitalScope::kKindCoupling, 2, 0, "C3:CPL D50", 0},
      {SDigitalScope::kKindTriggerCoupling, 0, 0, "EX:TRCP DC50", 1},
      {SDigitalScope::kKindTrigger, 0, 7, "TRSE EDGE, SR,LINE,HT,OFF", 7},
      {SDigitalScope::kKindTrigger, 0, 1, "TRSE EDGE, SR,C2,HT,OFF", 1},
      {SDigitalScope::kKindTriggerCoupling, 0, 3, "C2:TRCP DC", 0},
      {SDigitalScope::kKindTriggerSlope, 0, 1, "C2:TRSL POS", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    script->ClearWrites();
    // Kinds numbered up to 4 are looked up with the case's channel, the others under channel 0.
    const int32_t index = scope->FindProperty(c.kind, c.kind <= 4 ? c.channel : 0);
    Do(index, kActionSet, c.value);
    EXPECT_THAT(script->Writes(), ElementsAre(c.write));
    EXPECT_EQ(scope->GetProperty(index)->GetValue(), c.shown);
  }
}

TEST_F(WaveMasterTest, ConfigureWritesTheSequenceAndSetup) {
  struct Case {
    SAcquisitionSlice slice;
    std::vector<std::string> writes;
  };
  // Without segments SEQ OFF and the format travel in one write; with ten segments SEQ ON,10 is a
  // write of its own. In both, "*OPC?" comes before the waveform setup, and NP stays at the 500
  // points of one segment.
  const std::vector<Case> cases = {
      {Slice({500}), {"SEQ OFF;CFMT DEF9, BYTE,BIN", "*OPC?", "WFSU SP,0,NP,500,FP,0,SN,0"}},
      {Slice({500, 1}, {1, 10}),
       {"SEQ ON,10", "CFMT DEF9, BYTE,BIN", "*OPC?", "WFSU SP,0,NP,500,FP,0,SN,0"}},
  };
  for (const Case& c : cases) {
    script->ClearWrites();
    Bind(0, c.slice);
    scope->AllocateSequences(nullptr);
    Do(SDigitalScope::kConfigureCommand);
    // Compares the whole list, so an extra, missing or reordered write fails.
    EXPECT_EQ(script->Writes(), c.writes);
  }
}

TEST_F(WaveMasterTest, ReadsOneDescriptorAndEachChannelsData) {
  Bind(0, Slice({500}));
  Bind(1, Slice({500}));
  scope->AllocateSequences(nullptr);
  Do(SDigitalScope::kConfigureCommand);
  std::vector<int8_t> codes(400);
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<int8_t>(i % 100);
  script->Reply("INR?", "1\n");
  script->Reply("C1:WF? DESC", DescReply(Descriptor({400, 0.5f, 1.0f, 1})));
  script->Reply("C1:WF? DAT1", DataReply(codes));
  // Sends 500 codes although the descriptor says 400, so the last 100 must be ignored. Each used
  // code gives 4 * 0.5 - 1.0 = 1.0.
  script->Reply("C2:WF? DAT1", DataReply(std::vector<int8_t>(500, 4)));
  script->ClearWrites();
  Do(GetDataCommand);
  EXPECT_EQ(last.Done, 1);
  // The exact list also proves that no "C2:WF? DESC" is sent.
  EXPECT_THAT(script->Writes(), ElementsAre("INR?", "C1:WF? DESC", "C1:WF? DAT1", "C2:WF? DAT1"));
  const auto traces = engine.Traces();
  ASSERT_EQ(traces.size(), 2u);
  ASSERT_EQ(traces[0].values.size(), 500u);
  EXPECT_EQ(traces[0].values[399], 99 * 0.5 - 1.0);
  EXPECT_EQ(traces[0].values[400], -1.0);
  // One descriptor serves both: 400 codes of 4, then the value of code 0.
  EXPECT_EQ(traces[1].values[399], 1.0);
  EXPECT_EQ(traces[1].values[400], -1.0);
  // The descriptor stores the interval as a float. Widened to double it is not equal to 1e-9, so
  // the expected value takes the same route.
  EXPECT_DOUBLE_EQ(traces[0].xStep, static_cast<double>(1e-9f));
}

TEST_F(WaveMasterTest, AnUndecodableDescriptorOrShortBlockDeliversNothing) {
  Bind(0, Slice({500}));
  scope->AllocateSequences(nullptr);
  Do(SDigitalScope::kConfigureCommand);
  script->Reply("INR?", "1\n");
  // Three different faults end in the same message: a complete block one byte short of a
  // descriptor, a header promising 346 bytes with only eight behind it, and a full descriptor with
  // COMM_ORDER 0.
  for (const std::string& desc :
       {DescReply(Descriptor().substr(0, 345)), std::string("DESC,#9000000346WAVEDESC"),
        DescReply(Descriptor({400, 1, 0, 1, 1e-9f, 0}))}) {
    // Made anew for each reply, so a message from an earlier pass cannot satisfy a later one.
    CaptureLog log;
    script->Reply("C1:WF? DESC", desc);
    Do(GetDataCommand);
    EXPECT_THAT(log.Texts(mlError), Contains("Error in WAVEDESCriptor decoding."));
  }
  // With a good descriptor the read gets as far as the data block, which breaks off after 3 of 500
  // bytes.
  script->Reply("C1:WF? DESC", DescReply(Descriptor()));
  script->Reply("C1:WF? DAT1", DataReply({1, 2, 3}, 500));
  Do(GetDataCommand);
  EXPECT_TRUE(engine.Traces().empty());
}

TEST_F(WaveMasterTest, AFailingStatusQueryStopsThePoint) {
  CaptureLog log;
  script->Refuse("INR?");
  Do(GetDataCommand);
  // The command still counts as done after the failure, and the scope is left with STOP as its
  // last write.
  EXPECT_EQ(last.Done, 1);
  EXPECT_THAT(log.Texts(), Contains("Scope acquisition error."));
  EXPECT_EQ(script->Writes().back(), "STOP");
}

// Whatever keeps a point from its trace fails the point for the run loop,
// and the failure is logged once.
TEST_F(WaveMasterTest, AReadThatBringsNoTraceFailsThePoint) {
  struct Case {
    const char* name;
    // An empty desc stands for a refused query, not for an empty reply.
    std::string desc, data;
    const char* failure;
  };
  const std::vector<Case> cases = {
      {"bad descriptor", DescReply(Descriptor().substr(0, 345)), DataReply({1}),
       "Error in WAVEDESCriptor decoding."},
      {"short data", DescReply(Descriptor()), DataReply({1, 2, 3}, 500),
       "Waveform data of C1: no complete block."},
      {"no descriptor", "", DataReply({1}), "'C1:WF? DESC' failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scope.reset();  // before the registry that holds its session
    SetUp();        // a fresh scope and script
    Bind(0, Slice({500}));
    scope->AllocateSequences(nullptr);
    Do(SDigitalScope::kConfigureCommand);
    script->Reply("INR?", "1\n");
    // Starts after the opening and the setup, so the count of one error below covers the read
    // alone.
    CaptureLog log;
    if (c.desc.empty())
      script->Refuse("C1:WF? DESC");
    else
      script->Reply("C1:WF? DESC", c.desc);
    script->Reply("C1:WF? DAT1", c.data);
    Do(GetDataCommand);
    EXPECT_THAT(scope->TakeCommandFailure(), testing::StartsWith(c.failure));
    EXPECT_EQ(log.Texts(mlError).size(), 1u) << testing::PrintToString(log.Texts());
    EXPECT_TRUE(engine.Traces().empty());
  }
  scope.reset();
  SetUp();
  // Here the query is answered, but not with a number, which must be reported as an unreadable
  // reply.
  script->Reply("INR?", "\x15zz\n");
  Do(GetDataCommand);
  EXPECT_THAT(scope->TakeCommandFailure(), testing::StartsWith("'INR?' failed: unreadable reply"));
}

// A scope that does not answer its opening queries opens in communication
// error; once it answers, opening it again brings it back without a reload.
TEST(LeCroyOpeningTest, ASilentScopeOpensInCommunicationErrorAndComesBack) {
  ScriptedBus bus("NIVISA", "WM", kWaveMasterKeys);
  bus.script->AcceptOthers();
  CaptureLog log;
  // Writes are accepted but no query has a reply yet, so the opening fails at "CMR?", the first
  // one it asks.
  auto scope = bus.Open<SLeCroyWaveMaster>();
  EXPECT_EQ(scope->GetState(), SDeviceImage::kStateCommError);
  EXPECT_THAT(log.Texts(mlError), Contains(testing::StartsWith("'CMR?' failed")));

  AnswerTheStatusQueries(*bus.script);
  bus.script->ClearWrites();
  // Reopens the same object, so it must go through the full opening sequence again and leave the
  // error state.
  ASSERT_TRUE(scope->Reopen());
  EXPECT_EQ(scope->GetState(), SDeviceImage::kStateIdle);
  EXPECT_THAT(bus.script->Writes(),
              ElementsAre("*CLS; CORD LO", "CHDR OFF", "CMR?", "EXR?", "DDR?", "TRMD NORM"));
}

TEST(LeCroy94xxTest, OpensItsGpibSessionAndCopiesItsKeys) {
  ScriptedBus bus("EMVISA", "Old", "TextWriteProc=AddLF");
  // Make builds the scope without loading its settings, which is why it has no keys until
  // LoadSettings runs.
  auto scope = bus.Make<SLeCroy94xx>();
  EXPECT_EQ(scope->GetConfigKeyCount(), 0);
  scope->LoadSettings(&bus.ini);
  EXPECT_EQ(scope->GetState(), SDeviceImage::kStateIdle);
  EXPECT_EQ(scope->GetPropCount(), 0);
  ASSERT_NE(scope->FindConfigKey("TextWriteProc"), nullptr);
  scope->Close();
  // Once the scope is closed, defining a key yields null, even for a name it had before.
  EXPECT_EQ(scope->DefineConfigKey("TextWriteProc", "", ""), nullptr);
}

// The 94xx has no property and acquires nothing: in a run it is opened with
// its keys and sends nothing while the others sweep.
TEST(LeCroyRunTest, The94xxLoadsThroughTheFactoryAndStaysQuietInARun) {
  DriverRunBench bench;
  bench.script->AcceptOthers();
  bench.Load("LECROY94xx", "TextWriteProc=AddLF\n", {"EMVISA"});
  SDevice* scope = bench.Generator();
  ASSERT_NE(scope, nullptr);
  EXPECT_EQ(scope->GetTypeKeyword(), "LECROY94xx");
  EXPECT_EQ(scope->GetState(), SDeviceImage::kStateIdle);
  EXPECT_NE(scope->FindConfigKey("TextWriteProc"), nullptr);
  ASSERT_TRUE(bench.spec.IsReadyToRun());
  ASSERT_TRUE(bench.RunSweep("StartDelay@Digitizer", "0 ns step 1 ns", 3));
  EXPECT_TRUE(bench.Logged("Experiment is finished."));
  EXPECT_EQ(bench.experiment.GetStream(0)->GetScans(), 1u);
  // The writes are never cleared in this test, so this covers the opening as well as the run.
  EXPECT_TRUE(bench.script->Writes().empty()) << ::testing::PrintToString(bench.script->Writes());
  EXPECT_EQ(scope->GetState(), SDeviceImage::kStateIdle);
}

TEST(LeCroyRunTest, WaveMasterLoadsThroughTheFactoryAndRunsThreePoints) {
  DriverRunBench bench;
  bench.script->AcceptOthers();
  AnswerTheStatusQueries(*bench.script);
  bench.script->Reply("INR?", "1\n");
  // Eight points with gain 0.125 and offset 0, matching the eight codes of the data reply and the
  // NP,8 expected in the setup.
  bench.script->Reply("C1:WF? DESC", DescReply(Descriptor({8, 0.125f, 0.0f, 1})));
  bench.script->Reply("C1:WF? DAT1", DataReply({0, 1, 2, 3, 4, 5, 6, 7}));
  bench.Load("WAVEMASTERIP", "", {"NIVISA"});
  SDevice* scope = bench.Generator();
  ASSERT_NE(scope, nullptr);
  EXPECT_EQ(scope->GetTypeKeyword(), "WAVEMASTERIP");
  EXPECT_EQ(scope->GetState(), SDeviceImage::kStateIdle);
  ASSERT_TRUE(bench.spec.IsReadyToRun());
  ASSERT_TRUE(bench.RunSweep("Offset@Gen", "0 V step 0.1 V", 3, "A@Gen"));
  EXPECT_TRUE(bench.Logged("Experiment started!"));
  EXPECT_THAT(bench.Writes("C1:OFST"), ElementsAre("C1:OFST 0V", "C1:OFST 100mV", "C1:OFST 200mV"));
  // One arming and one data read for each of the three points; the single scripted data reply
  // serves all of them.
  EXPECT_EQ(bench.Writes("*CLS;CLSW;ARM").size(), 3u);
  EXPECT_EQ(bench.Writes("C1:WF? DAT1").size(), 3u);
  EXPECT_FALSE(bench.Logged("Error in WAVEDESCriptor decoding."));
  EXPECT_THAT(bench.Writes("WFSU"), Contains("WFSU SP,0,NP,8,FP,0,SN,0"));
  // Code 7 gives 7 * 0.125 - 0 = 0.875; it is both the last and the largest of the eight codes.
  EXPECT_EQ(scope->GetProperty(0)->GetValue(), 7 * 0.125);
}

}  // namespace
