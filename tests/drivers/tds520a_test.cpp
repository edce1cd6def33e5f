// The TDS520A on the scripted session: keys and opening on each of its bus
// types, the writes of a configuration, property sets, the arm poll and the
// decoding of "CURV?" replies built here (header + signed samples).
#include "drivers/digitizers/tds520a.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/ini_file.h"
#include "driver_run_util.h"
#include "framework/device_test_util.h"
#include "framework/ieee488_block.h"
#include "framework/scripted_bus.h"
#include "framework/slice_test_util.h"
#include "interfaces/logged.h"
#include "test_support.h"
#include "thread_cpu_time.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Not;

namespace {

// The four queries go out as one message and are answered in one line, in the same order, as in
// "1.0E0;4.0E-2;1.0E-9;0". The script knows the query by this text, so the driver's spelling must
// match it.
constexpr const char* kPreambleCh3 = "WFMPRE:CH3:YOFF?;YMULT?;XINCR?;PT_OFF?";
constexpr const char* kPreambleCh1 = "WFMPRE:CH1:YOFF?;YMULT?;XINCR?;PT_OFF?";

// A block of 8-bit samples.
std::string Block8(const std::vector<int8_t>& samples) {
  std::string data(samples.size(), '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) data[i] = static_cast<char>(samples[i]);
  return DefiniteBlockHeader(data.size()) + data;
}

// A block of 16-bit samples, least significant byte first.
std::string Block16(const std::vector<int16_t>& samples) {
  std::string data;
  for (int16_t s : samples) {
    // The sample becomes unsigned before it is split, so the shift brings in zeros and not copies
    // of the sign bit. -300 is 0xFED4 and goes out as 0xD4, then 0xFE.
    const auto u = static_cast<uint16_t>(s);
    data += static_cast<char>(u & 0xff);
    data += static_cast<char>(u >> 8);
  }
  return DefiniteBlockHeader(data.size()) + data;
}

// The ramp wraps at 100, so from a start of 0 or more each value fits a signed byte: a start of 5
// reaches 99 and is back at 0 at index 95.
std::vector<int8_t> Ramp8(std::size_t n, int start) {
  std::vector<int8_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<int8_t>((start + static_cast<int>(i)) % 100);
  return v;
}

// Holds one scope on a scripted bus. A test calls Open, scripts replies, binds channels with
// Configure and sends commands with Do; the outcome is read from the writes, the engine's traces,
// the log and the last command. Scripted replies must be used by the end, so a test that leaves
// one unread has to turn that check off.
class TDS520ATest : public ::testing::Test, protected ScriptedBus {
protected:
  TDS520ATest() : ScriptedBus("NIVISA", "Scope") { ExpectEveryReplyUsedAtTheEnd(); }

  // The scope opened on a new bus of this type, which its keys name.
  void Open(const std::string& type = "NIVISA", const std::string& keys = "") {
    // The old device is destroyed before its bus is replaced, so Open can be called several times
    // in one test.
    device.reset();
    NewBus(type);
    Keys("Interface=" + type + "\n" + keys);
    // Opening asks the scope who it is, then disarms it.
    script->Accept("ACQ:STATE STOP");
    script->Reply("*IDN?", "TEKTRONIX,TDS 520A,0,CF:91.1CT\n");
    device = ScriptedBus::Open<STDS520A>();
    script->ClearWrites();
    device->SetAcquisitionEngine(&engine);
  }

  // The command is kept in a member because its Done flag is a result: 1 says that it is finished,
  // 0 asks for another run.
  void Do(int32_t code, int32_t action = kActionNone, double value = 0.0) {
    last = SInputCommand(device.get(), code, 1, action, value, nullptr, 1);
    device->DoCommand(last, false);
  }

  // Binds channels (0..3) with the slice and configures.
  void Configure(const std::vector<int32_t>& channels, const SAcquisitionSlice& slice) {
    // With six properties per channel, the first being the data, channel 2 binds property 12,
    // "Aux1". The bindings come before the configure command, which takes the channels to transfer
    // from them: {0, 2} leads to "DAT:SOU CH1, CH3".
    for (int32_t c : channels) {
      device->SetReadValue(c * STDS520A::kPropsPerChannel, nullptr, slice);
      device->PrepareDataIndex(c * STDS520A::kPropsPerChannel, 0)->AddDest(0, 1.0);
    }
    device->AllocateSequences(nullptr);
    Do(STDS520A::kConfigureCommand);
  }

  // A mark beyond the end, as after ClearWrites, is cut back to the size and gives an empty list;
  // otherwise the first iterator would pass the end.
  std::vector<std::string> WritesAfter(std::size_t from) const {
    const auto all = script->Writes();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }

  // Members are destroyed in reverse order, so the device, which was handed a pointer to this
  // engine, goes first.
  RecordingEngine engine;
  std::unique_ptr<STDS520A> device;
  SInputCommand last;
};

TEST_F(TDS520ATest, OpensOnEachOfItsBusTypes) {
  for (const std::string type : {"NIVISA", "EMVISA", "COMMON"}) {
    SCOPED_TRACE(type);
    Open(type);
    EXPECT_EQ(device->GetInterfaceType(), type);
    EXPECT_EQ(device->GetState(), SDeviceImage::kStateIdle);
    EXPECT_EQ(device->GetPropCount(), STDS520A::kPropertyCount);
    EXPECT_EQ(device->FindConfigKey("Interface")->Value, type);
  }
  Open("NIVISA");
  // "GPIB0" is not one of the three bus types, so the device falls back to "EMVISA" and changes
  // its Interface key to match, which keeps the key in step with the bus in use.
  SIniFileEx otherIni("");
  otherIni.LoadFromText("[Other]\nInterface=GPIB0\n");
  STDS520A other("Other", &otherIni, registry.get());
  EXPECT_EQ(other.GetInterfaceType(), "EMVISA");
  EXPECT_EQ(other.FindConfigKey("Interface")->Value, "EMVISA");
}

TEST_F(TDS520ATest, PropertiesAndInfo) {
  Open();
  // An index is 6 * channel + offset: 23 is 3 * 6 + 5, the bandwidth of "Aux2". The settings that
  // belong to no single channel follow from 24.
  const std::vector<std::pair<int32_t, std::string>> names = {
      {0, "Ch1"},         {1, "Ch1 scale"},       {5, "Ch1 bandwidth"},
      {12, "Aux1"},       {23, "Aux2 bandwidth"}, {24, "HorScale"},
      {26, "TrigSource"}, {31, "TrigHoldOff"}};
  for (const auto& [index, name] : names) EXPECT_EQ(device->GetProperty(index)->GetName(), name);
  const auto scale = device->GetProperty(1)->GetOptions();
  ASSERT_EQ(scale.size(), 12u);
  EXPECT_EQ(scale[0], "1 mV");
  EXPECT_EQ(scale[11], "5 V");
  const auto hor = device->GetProperty(STDS520A::kHorScale)->GetOptions();
  ASSERT_EQ(hor.size(), 28u);
  EXPECT_EQ(hor[0], "500 ps/dev");
  EXPECT_EQ(hor[27], "500 ms/dev");
  EXPECT_EQ(device->GetProperty(STDS520A::kHorScale)->GetValue(), 10);
  EXPECT_THAT(device->GetInfoText(SDeviceImage::kInfoDevice, 0),
              testing::HasSubstr("Averaging mode is implemented with StopAfter=Sequence.\n"));
}

TEST_F(TDS520ATest, PropertySetsWriteTheInstrumentsCommands) {
  struct Case {
    int32_t index;
    double value;
    std::string write;
    double shown;
  };
  // Choice properties take an option index, the others a number. Index 4 of the vertical scales 1,
  // 2, 5, 10, 20 mV is written as 2.000000E-02. Conversions differ: the coupling rounds 1.6 to 2,
  // while the hold-off cuts 12.7 to 12 and shows 12 afterwards.
  const std::vector<Case> cases = {
      {7, 4, "CH2:SCAL 2.000000E-02", 4},
      {23, 1, "CH4:BAN TWO", 1},
      {3, 1.6, "CH1:COUP GND", 2},  // the rounded index, not the truncated value
      {4, 1, "CH1:IMP MEG", 1},
      {2, 0.25, "CH1:OFFS 2.500000E-01", 0.25},
      {STDS520A::kTrigSource, 2, "TRIG:MAI:EDGE:SOU CH3", 2},
      {STDS520A::kTrigSource, 3, "TRIG:MAI:EDGE:SOU CH4", 3},
      {STDS520A::kTrigSource, 5, "TRIG:MAI:EDGE:SOU Line", 5},
      {STDS520A::kHorScale, 4, "HOR:MAI:SCA 1E-08", 4},
      {STDS520A::kDelay, 1e-6, "HOR:DEL:TIM 1E-06", 1e-6},
      {STDS520A::kTrigCoupling, 2, "TRIG:MAI:EDGE:COUP HFrej", 2},
      {STDS520A::kTrigSlope, 1, "TRIG:MAI:EDGE:SLO Fall", 1},
      {STDS520A::kTrigLevel, -0.5, "TRIG:MAI:LEV -5.000000E-01", -0.5},
      {STDS520A::kTrigMode, 1, "TRIG:MAI:MOD Norm", 1},
      {STDS520A::kTrigHoldOff, 12.7, "TRIG:MAI:HOL:VAL 12", 12},
  };
  Open();
  script->AcceptOthers();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    script->ClearWrites();
    Do(c.index, kActionSet, c.value);
    EXPECT_THAT(script->Writes(), ElementsAre(c.write));
    EXPECT_DOUBLE_EQ(device->GetProperty(c.index)->GetValue(), c.shown);
  }
  // Gets and the data properties write nothing.
  script->ClearWrites();
  Do(7, kActionGet);
  Do(0, kActionSet, 1);
  EXPECT_TRUE(script->Writes().empty());
}

TEST_F(TDS520ATest, ARefusedWriteKeepsTheOldValue) {
  CaptureLog log;
  Open();
  script->AcceptOthers();
  script->Refuse("CH2:SCAL");
  Do(7, kActionSet, 4);
  // The stored index changes only when the write succeeds; a 4 here would show a scale the scope
  // did not take.
  EXPECT_EQ(device->GetProperty(7)->GetValue(), 0);
  EXPECT_FALSE(log.Texts(mlError).empty());
}

struct ConfigCase {
  std::string name;
  std::vector<int32_t> channels;
  SAcquisitionSlice slice;
  std::vector<std::string> writes;  // up to the preamble query
  std::string message;
};

TEST_F(TDS520ATest, ConfigurationWrites) {
  // Every case answers the channel 3 preamble; not every case reads it.
  ExpectEveryReplyUsedAtTheEnd(false);
  // The order of the writes is part of the expectation. 700 samples select a record length of
  // 1000, the next one up in the message's list. Averaging switches to 16-bit data; with 20000
  // averages mode and width stay so, but no "ACQ:NUMAV" is sent and a message tells why.
  const std::vector<ConfigCase> cases = {
      {"Ch1 and Aux1",
       {0, 2},
       Slice({1000}),
       {"ACQ:MOD SAM", "DAT:ENC SRI", "DAT:WID 1", "HOR:RECO 1000", "DAT:SOU CH1, CH3",
        "CH1:POS 0;CH3:POS 0", "ACQ:STOPA SEQ", "HOR:TRIG:POS 0", "HOR:FIT OFF", "DIS:TRIGT OFF",
        "DIS:CLOC OFF", kPreambleCh3, "*WAI"},
       ""},
      {"700 samples",
       {0},
       Slice({700}),
       {"ACQ:MOD SAM", "DAT:ENC SRI", "DAT:WID 1", "HOR:RECO 1000", "DAT:SOU CH1", "CH1:POS 0"},
       "Number of samples was adapted. Use 500/1000/2500/5000/15000 for better performance."},
      {"16 averages",
       {0},
       Slice({1000}, {1, 16}),
       {"ACQ:MOD AVE", "DAT:ENC SRI", "DAT:WID 2", "HOR:RECO 1000", "ACQ:NUMAV 16", "DAT:SOU CH1",
        "CH1:POS 0"},
       ""},
      {"20000 averages",
       {0},
       Slice({1000}, {1, 20000}),
       {"ACQ:MOD AVE", "DAT:ENC SRI", "DAT:WID 2", "HOR:RECO 1000", "DAT:SOU CH1", "CH1:POS 0"},
       "Number of averages (20000) is out of range."},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLog log;
    Open();
    script->AcceptOthers();
    script->Reply(kPreambleCh3, "1.0E0;4.0E-2;1.0E-9;0\n");
    Configure(c.channels, c.slice);
    const auto writes = script->Writes();
    // An ASSERT, since the comparison below takes this many elements from the front and would run
    // past the end of a shorter list.
    ASSERT_GE(writes.size(), c.writes.size());
    EXPECT_EQ(std::vector<std::string>(
                  writes.begin(), writes.begin() + static_cast<std::ptrdiff_t>(c.writes.size())),
              c.writes);
    EXPECT_TRUE(device->IsConfigured());
    if (!c.message.empty()) {
      EXPECT_TRUE(LoggedExactly(log, c.message)) << c.message;
    }
  }
  const STDS520APreamble& p = device->GetPreamble();
  EXPECT_EQ(p.YOff, 0.0f);  // channel 1's query was not answered: defaults
  EXPECT_EQ(p.YMult, 1.0f);
}

TEST_F(TDS520ATest, PreambleReplies) {
  STDS520APreamble p;
  EXPECT_EQ(ParseTDS520APreamble("1.0E0;4.0E-2;1.0E-9;0\n", p), 4);
  EXPECT_EQ(p.YOff, 1.0f);
  EXPECT_EQ(p.YMult, 0.04f);
  EXPECT_EQ(p.XIncr, 1e-9f);
  EXPECT_EQ(p.PtOff, 0);
  STDS520APreamble q;
  q.XIncr = 5;
  // Parsing goes from left to right, stops at the first field that is no number and returns how
  // many were stored. Here "x" stops it after YOFF, so YMULT keeps its default 1 and XINCR the 5
  // set above, although a valid 3 follows.
  EXPECT_EQ(ParseTDS520APreamble("-2;x;3;4", q), 1);
  EXPECT_EQ(q.YOff, -2.0f);
  EXPECT_EQ(q.YMult, 1.0f);
  EXPECT_EQ(q.XIncr, 5.0f);
  EXPECT_EQ(ParseTDS520APreamble("", q), 0);
  float f = 3;
  EXPECT_FALSE(ParseTDS520AFloat("", f));
  EXPECT_TRUE(ParseTDS520AFloat(" +2.5E-3\n", f));
  EXPECT_EQ(f, 2.5e-3f);
}

TEST(TDS520ACurveTest, DecodesEachBlockFromItsOwnHeader) {
  std::vector<std::vector<double>> out;
  // "#41000" + 1000 bytes: the samples start at offset 6.
  const std::string one = Block8(Ramp8(1000, 0));
  ASSERT_EQ(one.substr(0, 6), "#41000");
  // After the reply come the channels, the samples wanted per channel, the bytes per sample, YOFF
  // and YMULT. A value is (sample - YOFF) * YMULT: (0 - 1) * 0.5 = -0.5 and (3 - 1) * 0.5 = 1.
  ASSERT_TRUE(DecodeTDS520ACurves(one, 1, 1000, 1, 1.0f, 0.5f, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][0], -0.5);
  EXPECT_EQ(out[0][3], 1.0);
  // Two channels; a shorter second header; fewer samples used than sent.
  const std::string two = Block8(Ramp8(1000, 5)) + Block8(Ramp8(50, 7));
  // The second block starts after all 1000 bytes of the first, though only 50 are used, and its
  // header is the four characters "#250". Assuming six again would start the second channel two
  // samples late.
  ASSERT_TRUE(DecodeTDS520ACurves(two, 2, 50, 1, 0.0f, 1.0f, out));
  EXPECT_EQ(out[0][0], 5);
  EXPECT_EQ(out[1][0], 7);
  EXPECT_EQ(out[1][49], 56);
  // 16-bit blocks "#42000", separated by ';'.
  std::vector<int16_t> a(1000, -300), b(1000, 1200);
  const std::string wide = Block16(a) + ";" + Block16(b);
  ASSERT_EQ(wide.substr(0, 6), "#42000");
  ASSERT_TRUE(DecodeTDS520ACurves(wide, 2, 1000, 2, 0.0f, 2.0f, out));
  EXPECT_EQ(out[0][999], -600);
  EXPECT_EQ(out[1][0], 2400);
  // Short replies and missing blocks deliver nothing.
  const std::vector<std::string> bad = {
      "", "#41000" + std::string(999, 'x'), one, one.substr(0, 500), "#4100", "garbage"};
  // The complete block fails as well, because two channels are asked for. The output still holds
  // the 16-bit curves on the first pass, so finding it empty shows that a failure clears it and
  // old curves can not pass for new ones.
  for (const std::string& reply : bad) {
    EXPECT_FALSE(DecodeTDS520ACurves(reply, 2, 1000, 1, 0, 1, out));
    EXPECT_TRUE(out.empty());
  }
  EXPECT_FALSE(DecodeTDS520ACurves(one, 1, 1000, 3, 0, 1, out));
}

TEST_F(TDS520ATest, GetDataDeliversEachChannelsCurve) {
  Open();
  script->AcceptOthers();
  script->Reply(kPreambleCh3, "1.0E0;4.0E-2;1.0E-9;0\n");
  Configure({0, 2}, Slice({1000}));
  script->Reply("ACQ:NUMAC?", "1\n");
  script->Reply("WFMPRE:CH1:YMUL?", "0\n");  // a YMULT of 0 becomes 1
  script->Reply("CURV?", Block8(Ramp8(1000, 0)) + Block8(Ramp8(1000, 10)));
  CaptureLog log;
  const std::size_t mark = script->Writes().size();
  Do(GetDataCommand);
  EXPECT_EQ(last.Done, 1);
  EXPECT_THAT(WritesAfter(mark),
              ElementsAre("ACQ:NUMAC?", "CURV?", "*WAI", "WFMPRE:CH1:YMUL?", "*WAI"));
  EXPECT_TRUE(LoggedExactly(log, "YMult adapted to:1.000000e+00"));
  // The YMULT read by this command, not the 4.0E-2 of the preamble, scales the curves: the second
  // channel starts at (10 - 1) * 1 = 9. YOFF and the time step come from channel 3's preamble and
  // serve both channels.
  const auto traces = engine.Traces();
  ASSERT_EQ(traces.size(), 2u);
  ASSERT_EQ(traces[0].values.size(), 1000u);
  EXPECT_EQ(traces[0].values[0], -1.0);  // (0 - YOFF 1) * 1
  EXPECT_EQ(traces[1].values[0], 9.0);
  // The step went through a float, so it equals the widened 1e-9f and not the double 1e-9.
  EXPECT_DOUBLE_EQ(traces[0].xStep, static_cast<double>(1e-9f));
  // YMULT is read once per configuration.
  Do(GetDataCommand);
  EXPECT_EQ(script->Writes().back(), "*WAI");
  EXPECT_THAT(WritesAfter(mark), Contains("WFMPRE:CH1:YMUL?").Times(1));
  EXPECT_EQ(engine.Traces().size(), 4u);
}

// Three ways to fall short with two channels bound: one block where two are due, a block cut off,
// and a header without its length. Not even a complete first channel is delivered, and Done is 1,
// so the command is not repeated.
TEST_F(TDS520ATest, AShortCurveReplyDeliversNothing) {
  for (const std::string& reply :
       {Block8(Ramp8(1000, 0)), Block8(Ramp8(1000, 0)).substr(0, 600), std::string("#9")}) {
    CaptureLog log;
    Open();
    script->AcceptOthers();
    Configure({0, 2}, Slice({1000}));
    script->Reply("ACQ:NUMAC?", "1\n");
    script->Reply("CURV?", reply);
    Do(GetDataCommand);
    EXPECT_EQ(last.Done, 1);
    EXPECT_TRUE(engine.Traces().empty());
    const auto errors = log.Texts(mlError);
    EXPECT_THAT(errors, Contains(testing::StartsWith("'CURV?' failed: Query: nSize:")));
  }
}

TEST_F(TDS520ATest, SixteenBitAveragesDecode) {
  Open();
  script->AcceptOthers();
  Configure({1}, Slice({500}, {1, 4}));
  script->Reply("ACQ:NUMAC?", "4\n");
  script->Reply("WFMPRE:CH2:YMUL?", "5.0E-1\n");
  // 500 samples of two bytes make a block of 1000 bytes. The preamble stays unanswered, so YOFF is
  // 0 and each value is -1000 * 0.5 = -500, from a raw sample that 8 bits could not hold.
  script->Reply("CURV?", Block16(std::vector<int16_t>(500, -1000)));
  Do(GetDataCommand);
  const auto traces = engine.Traces();
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].values[499], -500.0);
}

TEST_F(TDS520ATest, AnIgnoredConfigurationDeliversNoData) {
  ExpectEveryReplyUsedAtTheEnd(false);
  CaptureLog log;
  Open();
  script->AcceptOthers();
  Configure({0}, Slice({1000}));
  EXPECT_TRUE(device->IsConfigured());
  script->ClearWrites();
  // Dimension 1 sized: the scope cannot serve it, nor what came before.
  Configure({0}, Slice({20000, 4}));
  // A refused layout also drops the earlier one; if that stayed in force, the next GetDataCommand
  // would read a curve for a layout no longer asked for.
  EXPECT_FALSE(device->IsConfigured());
  EXPECT_TRUE(script->Writes().empty());
  script->Reply("CURV?", Block8(Ramp8(1000, 0)));
  Do(GetDataCommand);
  EXPECT_TRUE(engine.Traces().empty());
  EXPECT_THAT(script->Writes(), Not(Contains("CURV?")));
  EXPECT_TRUE(
      LoggedExactly(log, "GetDataCommand: no acquisition is configured; the point gets no data."));
}

TEST_F(TDS520ATest, ArmWaitsForAReadyTriggerThenStarts) {
  CaptureLog log;
  Open();
  script->AcceptOthers();
  script->Reply("TRIG:STATE?", "SAV\n");
  script->Reply("ACQ:STATE?", "1\n");
  Do(ArmDevCommand);
  const auto writes = script->Writes();
  // "SAV" does not count as ready, so the wait ends after ten rounds, each asking for both states.
  // The timeout is logged as an error, yet the acquisition is started all the same.
  EXPECT_EQ(std::count(writes.begin(), writes.end(), "TRIG:STATE?"), 10);
  EXPECT_EQ(std::count(writes.begin(), writes.end(), "ACQ:STATE?"), 10);
  EXPECT_EQ(writes.back(), "ACQ:STATE RUN");
  EXPECT_TRUE(LoggedExactly(log, "'TRIG:STATE?' failed: Waiting time to ARM > 1 s", mlError));
  EXPECT_TRUE(LoggedExactly(log, "Acquisition Armed"));

  Open();
  script->AcceptOthers();
  script->Reply("TRIG:STATE?", "REA\n");
  Do(ArmDevCommand);
  EXPECT_THAT(script->Writes(), ElementsAre("TRIG:STATE?", "ACQ:STATE RUN"));
}

// A scope that does not say what it is is not disarmed: the command might
// be another instrument's.
TEST_F(TDS520ATest, OpeningDisarmsOnlyAScopeThatSaidWhatItIs) {
  NewBus("COMMON");
  Keys("Interface=COMMON");
  script->AcceptOthers();
  script->Accept("*IDN?");  // taken, never answered
  CaptureLog log;
  device = ScriptedBus::Open<STDS520A>();
  // AcceptOthers would have taken a disarm command, so its absence from this list is the driver's
  // own choice.
  EXPECT_THAT(script->Writes(), ElementsAre("*IDN?"));
  EXPECT_EQ(device->GetState(), SDeviceImage::kStateCommError);
  EXPECT_THAT(log.Texts(mlError), Contains(testing::HasSubstr("'*IDN?' failed")));

  device.reset();
  NewBus("COMMON");
  Keys("Interface=COMMON");
  script->Accept("ACQ:STATE STOP");
  script->Reply("*IDN?", "TEKTRONIX,TDS 520A,0,CF:91.1CT\n");
  device = ScriptedBus::Open<STDS520A>();
  EXPECT_THAT(script->Writes(), ElementsAre("*IDN?", "ACQ:STATE STOP"));
  EXPECT_EQ(device->GetState(), SDeviceImage::kStateIdle);
}

TEST_F(TDS520ATest, StopForceAndNothingWithoutASession) {
  Open();
  script->AcceptOthers();
  Do(STDS520A::kStopCommand);
  Do(STDS520A::kForceTriggerCommand);
  EXPECT_THAT(script->Writes(), ElementsAre("ACQ:STATE STOP", "TRIG FORC"));
  device->Close();
  script->ClearWrites();
  Do(STDS520A::kForceTriggerCommand);
  Do(7, kActionSet, 2);
  EXPECT_TRUE(script->Writes().empty());
}

TEST_F(TDS520ATest, AveragingWaitsUseLittleCpuAndRequeueWithAWait) {
  CaptureLog log;
  Open();
  script->AcceptOthers();
  Configure({0}, Slice({1000}, {1, 4}));
  device->SetStoredValue(0.005L);  // 6 ms per trigger
  script->Reply("ACQ:NUMAC?", "0\n");
  const auto wallStart = std::chrono::steady_clock::now();
  const double cpuStart = ThreadCpuSeconds();
  Do(GetDataCommand);
  const double cpu = ThreadCpuSeconds() - cpuStart;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  EXPECT_EQ(last.Done, 0);  // not complete: asks to run again
  const auto writes = script->Writes();
  EXPECT_EQ(std::count(writes.begin(), writes.end(), "ACQ:NUMAC?"), 1 + 4 + 10);
  EXPECT_TRUE(LoggedExactly(log, "Waiting time for DATA > 1 s"));
  ASSERT_GT(wall, 0.0);
  // The thread's CPU time against elapsed time: under a quarter shows that the driver sleeps
  // between its 15 polls instead of spinning. The ASSERT above keeps the divisor from being zero.
  EXPECT_LT(cpu / wall, 0.25);

  // An idle request ends it: the acquisition is stopped, the point has no data.
  device->SetState(SDeviceImage::kStateIdleRequested);
  script->ClearWrites();
  Do(GetDataCommand);
  // Done is 1 although the averages are still incomplete; a 0 would ask for yet another run.
  EXPECT_EQ(last.Done, 1);
  EXPECT_EQ(script->Writes().back(), "ACQ:STATE STOP");
  EXPECT_TRUE(LoggedExactly(log, "Acquisition is terminated."));
  EXPECT_TRUE(engine.Traces().empty());
}

}  // namespace

namespace {

// Takes the path of a real run: the driver is created from its keyword and keys, then a sweep sets
// three offsets on channel 1, with one start and one curve for each. The replies are scripted
// before Load, because opening already asks "*IDN?".
TEST(TDS520ARunTest, LoadsThroughTheFactoryAndRunsThreePoints) {
  for (const std::string type : {"NIVISA", "EMVISA", "COMMON"}) {
    SCOPED_TRACE(type);
    DriverRunBench bench;
    bench.script->AcceptOthers();
    bench.script->Reply("*IDN?", "TEKTRONIX,TDS 520A,0,CF:91.1CT\n");
    bench.script->Reply("WFMPRE:CH1:YOFF?;YMULT?;XINCR?;PT_OFF?", "0;2.0E-2;1.0E-8;0\n");
    bench.script->Reply("TRIG:STATE?", "REA\n");
    bench.script->Reply("ACQ:NUMAC?", "1\n");
    bench.script->Reply("WFMPRE:CH1:YMUL?", "2.0E-2\n");
    std::string curve(500, '\0');
    for (std::size_t i = 0; i < curve.size(); ++i) curve[i] = static_cast<char>(i % 50);
    bench.script->Reply("CURV?", DefiniteBlockHeader(curve.size()) + curve);
    bench.Load("TDS520A", "Interface=" + type + "\n", {type});
    SDevice* scope = bench.Generator();
    ASSERT_NE(scope, nullptr);
    EXPECT_EQ(scope->GetTypeKeyword(), "TDS520A");
    EXPECT_EQ(scope->GetState(), SDeviceImage::kStateIdle);
    ASSERT_TRUE(bench.spec.IsReadyToRun());
    ASSERT_TRUE(bench.RunSweep("Ch1 offset@Gen", "0 V step 0.1 V", 3, "Ch1@Gen"));
    EXPECT_TRUE(bench.Logged("Experiment started!"));
    EXPECT_THAT(
        bench.Writes("CH1:OFFS"),
        ElementsAre("CH1:OFFS 0.000000E+00", "CH1:OFFS 1.000000E-01", "CH1:OFFS 2.000000E-01"));
    // Configured when the run binds its streams.
    EXPECT_THAT(bench.Writes("DAT:SOU"),
                testing::AllOf(Not(testing::IsEmpty()), testing::Each(std::string("DAT:SOU CH1"))));
    EXPECT_EQ(bench.Writes("ACQ:STATE RUN").size(), 3u);
    EXPECT_EQ(bench.Writes("CURV?").size(), 3u);
    EXPECT_FALSE(bench.Logged("Scope acquisition error."));
    // The last point's trace is the fixture's, scaled: its last value shows.
    const double last = scope->GetProperty(0)->GetValue();
    // Sample i is i % 50 and YOFF is 0, so the last value is (size - 1) * 0.02; a size of 50 gives
    // 49 * 0.02 = 0.98. Beyond 50 the ramp starts again at 0 and the formula no longer holds.
    EXPECT_NEAR(last, static_cast<double>(scope->GetProperty(0)->sizes[0] - 1) * 0.02, 1e-6);
  }
}

}  // namespace
