// The Fluke / Giga-tronics 6080A and 6082A against a scripted instrument.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drivers/sources/fluke60xx_rf.h"
#include "framework/device_test_util.h"
#include "framework/slice_test_util.h"
#include "generator_test_util.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// Open scripts these as accepted, and the opening test expects them in this order. That test
// compares position by position, so changing the order here breaks it even if the set of commands
// stays the same.
const Strings kModulationOff = {"EXTAC_AM 0", "EXTDC_AM 0",  "INT_AM 0",
                                "EXTAC_FM 0", "EXTDC_FM 0",  "INT_FM 0",
                                "HIRATEPM 0", "EXT_PULSE 0", "INT_PULSE 0"};

// A fixture with a scripted bus of its own for each test. The log is declared before the bench, so
// it exists while the bus is built and is destroyed after it.
class FlukeTest : public ::testing::Test {
protected:
  FlukeTest() { bench.ExpectEveryReplyUsedAtTheEnd(); }

  // Scripts everything the driver sends or asks while it opens, then opens it. The script has to
  // be complete before bench.Open, because the driver queries the instrument during that call. The
  // two parameters replace the read-back texts; with the defaults the properties show 1.5e9 Hz and
  // -10 dBm.
  std::unique_ptr<SFluke60xxRF> Open(const std::string& frequency = "1.5 GHZ",
                                     const std::string& power = "-10.0,DBM") {
    // The script matches by command text and not by order: the driver asks for *IDN? before it
    // sends *CLS, as the opening test shows.
    bench.script->Accept("*CLS");
    bench.script->Reply("*IDN?", "GIGA-TRONICS,6082A\r\n");
    for (const std::string& off : kModulationOff) bench.script->Accept(off);
    bench.script->Reply("FREQ?", frequency);
    bench.script->Reply("AMPL?", power);
    return bench.Open<SFluke60xxRF>();
  }

  CaptureLog log;
  ScriptedBus bench = GeneratorBus();
};

TEST_F(FlukeTest, OpeningSwitchesEveryModulationOffAndReadsBack) {
  auto fluke = Open();
  Strings expected = {"*IDN?", "*CLS"};
  expected.insert(expected.end(), kModulationOff.begin(), kModulationOff.end());
  expected.insert(expected.end(), {"FREQ?", "AMPL?"});
  EXPECT_THAT(bench.script->Writes(), ElementsAreArray(expected));
  EXPECT_EQ(fluke->GetState(), SDeviceImage::kStateIdle);
  // The scripted reply ends in "\r\n"; the identity is kept without the line end.
  EXPECT_EQ(fluke->GetIdentity(), "GIGA-TRONICS,6082A");
  EXPECT_EQ(fluke->FindPropImage("Frequency")->GetValue(), 1.5e9);
  EXPECT_EQ(fluke->FindPropImage("Power")->GetValue(), -10.0);
  // INT_PULSE is the command word sent to the instrument, while the property is named Pulse_Int,
  // so a search by the command word finds nothing.
  EXPECT_EQ(fluke->FindPropImage("INT_PULSE"), nullptr);
  EXPECT_EQ(fluke->FindPropImage("Pulse_Int")->GetValue(), 0.0);
}

// Make builds the driver without opening it, so nothing is scripted: the property list must be
// there before any contact with the instrument.
TEST_F(FlukeTest, PropertiesOfTheNineChannels) {
  auto fluke = bench.Make<SFluke60xxRF>();
  Strings names;
  for (int32_t i = 0; i < fluke->GetPropCount(); ++i)
    names.push_back(fluke->GetPropImage(i)->GetName());
  // Five general properties come first, then the channels in order, each led by its switch.
  // Counting channels from 0, AM_Int is 2, FM_Int is 5, PhM is 6 and Pulse_Int is 8; the channel
  // numbers in the command test rest on this order.
  EXPECT_THAT(names, ElementsAreArray(Strings{
                         "Frequency", "Power",     "RF output", "FreqMode",     "SweepSpan",
                         "AM_Ext_AC", "AM Depth",  "AM_Ext_DC", "AM Depth",     "AM_Int",
                         "AM Depth",  "AM Freq",   "FM_Ext_AC", "FM Depth",     "FM_Ext_DC",
                         "FM Depth",  "FM_Int",    "FM Depth",  "FM Freq",      "PhM",
                         "PhM Depth", "Pulse_Ext", "Pulse_Int", "Pulse length", "Pulse Freq"}));
  EXPECT_EQ(fluke->FindPropImage("Frequency")->GetRangeMax(), 2.2e9);
  EXPECT_EQ(fluke->FindPropImage("Pulse length")->GetDigits(), -9);
}

TEST_F(FlukeTest, CommandsAndWhatIsOnlyKept) {
  auto fluke = Open();
  bench.script->ClearWrites();
  // This list is both what the script accepts and the exact sequence expected at the end. A
  // setting that is only kept has no entry here, so if the driver sent something for it the final
  // comparison would fail.
  const Strings commands = {"FREQ 1.234567891 GHZ",
                            "AMPL -10.5 DBM",
                            "AMPL 0.5 DBM",
                            "RFOUT 1",
                            "INT_FM 1",
                            "AM 30 %",
                            "FM 25 kHZ",
                            "MODF 1 kHZ",
                            "PULSE_WIDTH 1.5 uS"};
  for (const std::string& c : commands) bench.script->Accept(c);
  Command(*fluke, "Frequency", kActionSet, 1.234567891e9);
  Command(*fluke, "Power", kActionSet, -10.5);
  Command(*fluke, "Power", kActionSet, 0.5);
  Command(*fluke, "RF output", kActionSet, 1);
  Command(*fluke, "FM_Int", kActionSet, 1);
  // "AM Depth" and "FM Depth" occur once per channel, so a name does not pick out one property.
  // This looks the property up by kind and channel and returns its index for CommandAt.
  auto at = [&](int32_t kind, int32_t channel) {
    return fluke->FindChannelProperty(kind, channel)->GetIndex();
  };
  CommandAt(*fluke, at(SSignalGenerator::kKindModDepth, 2), kActionSet, 30);
  // 25e3 is in hertz; the driver picks the prefix, giving "FM 25 kHZ". In the same way a pulse
  // length of 1.5e-6 s goes out as "1.5 uS".
  CommandAt(*fluke, at(SSignalGenerator::kKindModDepth, 5), kActionSet, 25e3);
  CommandAt(*fluke, at(SSignalGenerator::kKindModDepth, 6), kActionSet, 0.5);  // PhM: kept
  CommandAt(*fluke, at(SSignalGenerator::kKindModFrequency, 5), kActionSet, 1000);
  CommandAt(*fluke, at(SSignalGenerator::kKindModFrequency, 8), kActionSet, 5000);  // kept
  Command(*fluke, "Pulse length", kActionSet, 1.5e-6);
  Command(*fluke, "FreqMode", kActionSet, 1);     // "Sweep": nothing sent, back to "Fixed"
  Command(*fluke, "SweepSpan", kActionSet, 0.5);  // only kept, in the default range
  EXPECT_THAT(bench.script->Writes(), ElementsAreArray(commands));
  EXPECT_EQ(fluke->GetProperty(at(SSignalGenerator::kKindModFrequency, 8))->GetValue(), 5000);
  EXPECT_EQ(fluke->GetProperty(at(SSignalGenerator::kKindModDepth, 6))->GetValue(), 0.5);
  EXPECT_EQ(fluke->FindPropImage("FreqMode")->GetValue(), 0);
  EXPECT_EQ(fluke->FindPropImage("SweepSpan")->GetValue(), 0.5);
}

// The two replies fail in different ways: "xyz" holds no number, while "-3 V" holds one but in a
// unit that is not the power's. A number with the wrong unit must not be taken as dBm.
TEST_F(FlukeTest, UnreadableRepliesDeliverNothing) {
  auto fluke = Open("xyz", "-3 V");
  // Opening kept what the properties held and logged both replies.
  EXPECT_EQ(fluke->FindPropImage("Frequency")->GetValue(), 500);
  EXPECT_EQ(fluke->FindPropImage("Power")->GetValue(), 0);
  // Checked before the gets below, since they meet unreadable replies as well.
  EXPECT_THAT(log.Texts(mlError), ElementsAre("'FREQ?' failed: unreadable reply 'xyz'",
                                              "'AMPL?' failed: unreadable reply '-3 V'"));
  RecordingEngine engine;
  fluke->SetAcquisitionEngine(&engine);
  const int32_t power = fluke->FindProperty("Power");
  // A get needs somewhere to deliver: the engine, the read value and a destination are set up so
  // that a readable reply becomes a trace that can be counted.
  fluke->SetReadValue(power, nullptr, Slice({1}));
  fluke->PrepareDataIndex(power, 0)->AddDest(0, 1.0);
  // The opening's "-3 V" still answers the first get ahead of these two replies, which is why the
  // loop runs three times.
  bench.script->Reply("AMPL?", "xyz");
  bench.script->Reply("AMPL?", "-12.5 DBM");
  for (int i = 0; i < 3; ++i) Command(*fluke, "Power", kActionGet, 0);  // "-3 V", "xyz", -12.5
  const auto traces = engine.Traces();
  // Three gets leave one trace: an unreadable reply adds no point, neither a zero nor the previous
  // value.
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_THAT(traces[0].values, ElementsAre(-12.5));
  // The reading of -12.5 went to the trace; the property itself keeps the value it held before.
  EXPECT_EQ(fluke->FindPropImage("Power")->GetValue(), 0);
}

// The second argument is the base unit the reply must carry. Space and comma both separate number
// and unit, a trailing line end is ignored, and a prefix scales the number: 1500 MHZ gives 1500 x
// 1e6 = 1.5e9. A bare number is refused even when it would make sense in hertz.
TEST(FlukeReplyTest, Units) {
  EXPECT_EQ(ParseFlukeReply("1.5 GHZ", "HZ"), 1.5e9);
  EXPECT_EQ(ParseFlukeReply("1500,MHZ\n", "HZ"), 1.5e9);
  EXPECT_EQ(ParseFlukeReply("-10.0 DBM", "DBM"), -10.0);
  EXPECT_EQ(ParseFlukeReply("1500000000", "HZ"), std::nullopt);
  EXPECT_EQ(ParseFlukeReply("", "HZ"), std::nullopt);
}

}  // namespace
