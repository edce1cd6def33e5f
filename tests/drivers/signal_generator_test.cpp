// The generator base: the property model built from a channel table, the
// keys it shares with every generator, and the command dispatcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "drivers/sources/signal_generator.h"
#include "framework/device_test_util.h"
#include "framework/slice_test_util.h"
#include "generator_test_util.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class TestGenerator : public SSignalGenerator {
public:
  TestGenerator() : SSignalGenerator("Gen", nullptr, nullptr) {}

  std::optional<bool> SetOutput(int32_t channel, bool on) override {
    calls.push_back("SetOutput " + std::to_string(channel) + (on ? " on" : " off"));
    return on;
  }
  std::optional<double> SetExtraProperty(int32_t extra, double value) override {
    calls.push_back("SetExtraProperty " + std::to_string(extra));
    return value * 2;
  }
  double ReadFrequency(int32_t /*channel*/) override { return reading; }

  std::vector<std::string> calls;
  double reading = 2.5e9;
};

std::vector<std::string> Names(const SDevice& device) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < device.GetPropCount(); ++i)
    names.push_back(device.GetPropImage(i)->GetName());
  return names;
}

const std::vector<std::string> kGeneral = {"Frequency", "Power", "RF output", "FreqMode",
                                           "SweepSpan"};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SignalGeneratorTest, PropertiesFollowTheChannelTable) {
  using G = SSignalGenerator;
  struct Case {
    std::string label;
    std::string modulation;
    int32_t generators;
    std::vector<G::SChannelSpec> channels;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"pulse channel", "", 1, {{"Pulse Ext", G::kModPulse}}, Join(kGeneral, {"Pulse Ext"})},
      {"pulse with length and frequency",
       "",
       1,
       {{"P", G::kModPulse | G::kModFrequency | G::kModPulseLength}},
       Join(kGeneral, {"P", "Pulse length", "Pulse Freq"})},
      {"every sub-property",
       "",
       1,
       {{"F", G::kModFM | G::kModFrequency | G::kModCoupling | G::kModCoupling2 | G::kModSource},
        {"A", G::kModAM},
        {"Q", G::kModPhM},
        {"N", G::kModFrequency},
        {"X", G::kModAM | G::kModNoProperty}},
       Join(kGeneral, {"F", "FM Depth", "FM Freq", "FM Cpl", "FM Cpl2", "FM Src", "A", "AM Depth",
                       "Q", "PhM Depth", "N", "? Freq"})},
      {"modulation inputs 1 and 2",
       "1,2",
       1,
       {{"C0", G::kModAM}, {"C1", G::kModFM}, {"C2", G::kModPulse}},
       Join(kGeneral, {"C1", "FM Depth", "C2"})},
      {"two generators",
       "",
       2,
       {},
       {"FrequencyA", "PowerA", "RF outputA", "FreqModeA", "SweepSpanA", "FrequencyB", "PowerB",
        "RF outputB", "FreqModeB", "SweepSpanB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestGenerator gen;
    gen.DefineConfigKey("Modulation", c.modulation, "");
    gen.BuildProperties(c.generators, c.channels);
    EXPECT_THAT(Names(gen), ElementsAreArray(c.names));
    EXPECT_EQ(gen.GetBasePropertyCount(), gen.GetPropCount());
    EXPECT_EQ(gen.GetModChannels().size(), c.channels.size());
    for (int32_t i = 0; i < gen.GetPropCount(); ++i) {
      const SPropImage* prop = gen.GetPropImage(i);
      EXPECT_EQ(prop->GetGroup(), "General");
      EXPECT_EQ(prop->GetAccess(), 0x23);
    }
  }
}

TEST(SignalGeneratorTest, KindsChannelsAndListItems) {
  using G = SSignalGenerator;
  TestGenerator gen;
  const G::SChannelSpec channels[] = {{"Pulse Ext", G::kModPulse},
                                      {"FM", G::kModFM | G::kModSource | G::kModCoupling}};
  gen.BuildProperties(2, channels);
  std::vector<int32_t> list;
  EXPECT_EQ(gen.GetPropertyKind(gen.FindProperty("PowerB"), list), G::kKindPower);
  EXPECT_THAT(list, ElementsAre(1));
  EXPECT_EQ(gen.GetPropertyKind(gen.FindProperty("FM Src"), list), G::kKindSource);
  EXPECT_THAT(list, ElementsAre(1));
  EXPECT_EQ(gen.GetPropertyKind(gen.GetPropCount() + 2, list), G::kKindExtra);
  EXPECT_THAT(list, ElementsAre(2));
  gen.ListPropertiesOfKind(G::kKindFrequency, list);
  EXPECT_THAT(list, ElementsAre(0, 5));
  EXPECT_EQ(gen.FindChannelProperty(G::kKindModulation, 1)->GetName(), "FM");
  EXPECT_EQ(gen.FindChannelProperty(G::kKindModulation, 5), nullptr);
  EXPECT_THAT(gen.FindPropImage("Pulse Ext")->GetOptions(), ElementsAre("off", "on"));
  EXPECT_THAT(gen.FindPropImage("FreqModeA")->GetOptions(), ElementsAre("Fixed", "Sweep", "List"));
  EXPECT_THAT(gen.FindPropImage("FM Src")->GetOptions(), ElementsAre("Int", "Ext"));
  EXPECT_THAT(gen.FindPropImage("FM Cpl")->GetOptions(), ElementsAre("AC", "DC"));
  // The info text lists the channels.
  EXPECT_THAT(gen.GetInfoText(SDeviceImage::kInfoDevice, 0),
              ::testing::EndsWith("Modulation inputs:\n0: Pulse Ext\n1: FM\n"));
}

TEST(SignalGeneratorTest, PrefixOfTheLowestTypeBit) {
  using G = SSignalGenerator;
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {G::kModAM | G::kModFM, "AM"}, {G::kModFM | G::kModPulse, "FM"},
      {G::kModPhM, "PhM"},           {G::kModPulse, "Pulse"},
      {G::kModSource, "?"},          {0, "?"}};
  std::string out = "stale";
  for (const auto& [flags, prefix] : cases) {
    G::WriteModulationPrefix(out, flags);
    EXPECT_EQ(out, prefix) << flags;
  }
}

TEST(SignalGeneratorTest, InterfaceAndModulationKeys) {
  struct Case {
    std::string key, value, shown;
  };
  const std::vector<Case> cases = {
      {"Interface", "GPIB", "EMVISA"},       {"Interface", "COMMON", "COMMON"},
      {"Interface", "DUMMYTB", "DUMMYTB"},   {"Interface", "", "NIVISA"},
      {"Modulation", "1, 2,x,3.7", "1,2,3"}, {"Modulation", "", ""},
      {"Modulation", "x,2", ",2"},           {"Modulation", "1e30,4", ",4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    TestGenerator gen;
    const SConfigKey* key = gen.DefineConfigKey(c.key, c.value, "");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->Value, c.shown);
    if (c.key == "Interface") {
      EXPECT_EQ(gen.GetInterfaceType(), c.shown);
      EXPECT_STREQ(gen.GetInterfaceModule(0), c.shown.c_str());
      EXPECT_EQ(gen.GetInterfaceModuleCount(), 1);
      EXPECT_EQ(key->Help, "NIVISA / EMVISA / COMMON");
    }
  }
  TestGenerator gen;
  EXPECT_EQ(gen.DefineConfigKey("Other", "1", ""), nullptr);
  gen.DefineConfigKey("Modulation", "1,2", "");
  EXPECT_THAT(gen.GetModulationInputs(), ElementsAre(1, 2));
}

class GeneratorCommands : public ::testing::Test {
protected:
  void SetUp() override {
    const SSignalGenerator::SChannelSpec channels[] = {{"Pulse Ext", SSignalGenerator::kModPulse}};
    gen.BuildProperties(1, channels);
    gen.SetState(SDeviceImage::kStateIdle);
  }
  CaptureLog log;
  TestGenerator gen;
};

TEST_F(GeneratorCommands, OutputValueBelowHalfSwitchesOff) {
  Command(gen, "RF output", kActionSet, 1.0);
  EXPECT_EQ(gen.FindPropImage("RF output")->GetValue(), 1.0);
  Command(gen, "RF output", kActionSet, 0.4);
  EXPECT_THAT(gen.calls, ElementsAre("SetOutput 0 on", "SetOutput 0 off"));
  EXPECT_EQ(gen.FindPropImage("RF output")->GetValue(), 0.0);
}

TEST_F(GeneratorCommands, ExtraPropertiesGetTheirOwnIndex) {
  SDeviceProp* extra = gen.AddProperty("General", "Extra", "", 0x23);
  extra->SetRange(0, 100, true);
  Command(gen, "Extra", kActionSet, 3.0);
  EXPECT_THAT(gen.calls, ElementsAre("SetExtraProperty 0"));
  EXPECT_EQ(extra->GetValue(), 6.0);
}

TEST_F(GeneratorCommands, NothingRunsBelowIdle) {
  for (int8_t state : {SDeviceImage::kStateDisabled, SDeviceImage::kStateCommError,
                       SDeviceImage::kStateDeviceError}) {
    gen.SetState(state);
    Command(gen, "RF output", kActionSet, 1.0);
  }
  EXPECT_TRUE(gen.calls.empty());
}

TEST_F(GeneratorCommands, AReadStreamsTheReadingAndKeepsTheProperty) {
  RecordingEngine engine;
  gen.SetAcquisitionEngine(&engine);
  SDeviceProp* frequency = gen.GetProperty(0);
  frequency->SetRange(0, 1e10, true);
  frequency->SetValue(1e9);
  gen.SetReadValue(0, nullptr, Slice({1}));
  gen.PrepareDataIndex(0, 0)->AddDest(0, 1.0);
  Command(gen, "Frequency", kActionGet, 0.0);
  gen.reading = SSignalGenerator::kNoReading;  // an unreadable reply: nothing for that point
  Command(gen, "Frequency", kActionGet, 0.0);
  const auto traces = engine.Traces();
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_THAT(traces[0].values, ElementsAre(2.5e9));
  EXPECT_EQ(frequency->GetValue(), 1e9);
}

TEST(SignalGeneratorTest, RoundTripText) {
  const std::vector<std::pair<double, std::string>> cases = {
      {2e9, "2e+09"},  {2.123456789e9, "2123456789"}, {1.5e9, "1.5e+09"}, {-10, "-10"},
      {0.5, "0.5"},    {1234567, "1234567"},          {123456, "123456"}, {0.1, "0.1"},
      {1e-5, "1e-05"}, {1.0000001e9, "1000000100"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(FormatRoundTrip(value), text) << text;
}

TEST(SignalGeneratorTest, ReplyParsers) {
  EXPECT_EQ(ParseNumberReply("2000000000\n"), 2e9);
  EXPECT_EQ(ParseNumberReply(" -10.5"), -10.5);
  EXPECT_EQ(ParseNumberReply("garbage"), std::nullopt);
  EXPECT_EQ(ParseNumberReply(""), std::nullopt);
  EXPECT_EQ(ParseNumberReply("1e999"), std::nullopt);
  EXPECT_EQ(ParseFrequencyModeReply("FIX"), 0);
  EXPECT_EQ(ParseFrequencyModeReply("SWE"), 1);
  EXPECT_EQ(ParseFrequencyModeReply("LIST"), 2);
  EXPECT_EQ(ParseFrequencyModeReply("SWE\n"), 0);
  EXPECT_TRUE(ParseOutputReply("1"));
  EXPECT_FALSE(ParseOutputReply("0"));
  EXPECT_FALSE(ParseOutputReply("ON"));
}

}  // namespace
