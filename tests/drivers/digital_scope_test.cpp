// The digital scope base: its property layout, keys, the sizing of an
// acquisition from the bound slices, the poll cycle and the routing of sets.
#include "drivers/digitizers/digital_scope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/ini_file.h"
#include "framework/slice_test_util.h"
#include "interfaces/logged.h"
#include "test_support.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

using Scope = SDigitalScope;

// Runs the digital scope base without hardware. TestScope overrides driver hooks that count or
// record their calls, and its acquisition check returns scripted answers. The tests build a scope
// from ini text, then inspect its properties and keys, or push commands through DoCommand and look
// at what the hooks recorded. Sizing an acquisition needs a fixed order: a slice is bound to a
// channel, AllocateSequences derives the channel list, and then the configure command runs. Poll
// answers come from the checks queue, which has to be filled before the command that polls.
class TestScope : public SDigitalScope {
public:
  // BuildProperties is called from this body because virtual calls reach TestScope's InitProperty
  // only after the base constructor has finished. The sample maximum of 1000 is what makes the
  // 2000-sample case below exceed the device.
  TestScope(SIniFileEx* ini, uint32_t channels) : SDigitalScope("Scope", ini, nullptr) {
    SetDeviceMaxima(1000, 100, 100, 100);
    BuildProperties(channels);
  }
  // The base sets the property up first; the wide range is then put on every kind but data, so
  // that test values such as 5, 7 and 0.4 lie within it.
  void InitProperty(SDeviceProp* prop, int16_t kind, int32_t channel) override {
    SDigitalScope::InitProperty(prop, kind, channel);
    if (kind != kKindData) prop->SetRange(-100, 100, true);
  }
  // Copies the four sizes out of the caller's array, in the order samples, waveforms, segments,
  // cycles, so that a test can compare them after the command has returned.
  void ConfigureAcquisition(const SChannelList& channels, const uint32_t requested[4]) override {
    configured.push_back({channels, {requested[0], requested[1], requested[2], requested[3]}});
  }
  // Takes one scripted answer per poll. An exhausted queue answers "running", so a test that
  // scripts nothing sees an acquisition that does not end by itself.
  int32_t CheckAcquisition(int32_t waitMs) override {
    waits.push_back(waitMs);
    if (checks.empty()) return kAcquisitionRunning;
    const int32_t r = checks.front();
    checks.pop_front();
    return r;
  }
  void ReadData(const SChannelList& /*channels*/) override { ++reads; }
  void StopAcquisition() override { ++stops; }
  void ForceTrigger() override { ++forced; }
  void StartAcquisition() override { ++starts; }
  // Returns a value other than the one asked for, so that a test can tell whether the caller goes
  // on with the request or with the driver's answer.
  double SetScale(int32_t channel, double value) override {
    scales.emplace_back(channel, value);
    return value * 2;
  }

  struct Configured {
    SChannelList channels;
    std::vector<uint32_t> requested;
  };
  std::vector<Configured> configured;
  std::deque<int32_t> checks;
  std::vector<int32_t> waits;
  std::vector<std::pair<int32_t, double>> scales;
  int reads = 0, stops = 0, forced = 0, starts = 0;
};

// The ini object ends with this call, so the scope has to take its keys while it is constructed.
// Later key changes go through DefineConfigKey.
std::unique_ptr<TestScope> MakeScope(const std::string& keys, uint32_t channels) {
  SIniFileEx ini("");
  ini.LoadFromText("[Scope]\n" + keys);
  return std::make_unique<TestScope>(&ini, channels);
}

// The command is passed by reference because callers read its Done flag afterwards.
void Execute(SDigitalScope& scope, SInputCommand& command) { scope.DoCommand(command, false); }

// The second argument holds a command code here, while the set and get commands of the last test
// put a property index in the same place.
SInputCommand Coded(SDigitalScope& scope, int32_t code) {
  return SInputCommand(&scope, code, 0, kActionNone, 0.0, nullptr, 1);
}

TEST(DigitalScopeTest, PropertyIndicesFollowTheChannelMode) {
  struct Case {
    std::string mode;
    uint32_t channels;
    uint32_t firstDriver;
    std::vector<std::string> names;  // from index 0
  };
  // EACH takes five properties per channel and ALL one per channel plus four shared settings; six
  // common ones follow. Two channels give 2 * 5 + 6 = 16 or 2 + 4 + 6 = 12. With no channels the
  // shared settings vanish too, leaving 6.
  const std::vector<Case> cases = {
      {"EACH",
       2,
       16,
       {"A", "A Scale", "A Offset", "A Coupling", "A Bandwidth", "B", "B Scale", "B Offset",
        "B Coupling", "B Bandwidth", "Sampling", "Delay", "Trigger", "T_Coupling", "T_Slope",
        "T_Level"}},
      {"ALL",
       2,
       12,
       {"A", "B", "Scale", "Offset", "Coupling", "Bandwidth", "Sampling", "Delay", "Trigger",
        "T_Coupling", "T_Slope", "T_Level"}},
      {"EACH", 0, 6, {"Sampling", "Delay", "Trigger", "T_Coupling", "T_Slope", "T_Level"}},
      {"ALL", 0, 6, {"Sampling", "Delay", "Trigger", "T_Coupling", "T_Slope", "T_Level"}},
      {"ALL", 12, 18, {"A", "B", "C", "D", "E", "F", "G", "H", "Scale"}},
      {"EACH", 12, 46, {"A", "A Scale"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + std::to_string(c.channels));
    auto scope = MakeScope("ChannelMode=" + c.mode + "\n", c.channels);
    // Twelve requested channels are cut to eight, hence 8 + 4 + 6 = 18 properties for ALL and 8 *
    // 5 + 6 = 46 for EACH.
    EXPECT_EQ(scope->GetChannelCount(), std::min(c.channels, 8u));
    EXPECT_EQ(scope->GetFirstDriverProperty(), c.firstDriver);
    // TestScope adds no properties of its own, so the first driver index is also the total count.
    EXPECT_EQ(static_cast<uint32_t>(scope->GetPropCount()), c.firstDriver);
    for (std::size_t i = 0; i < c.names.size(); ++i)
      EXPECT_EQ(scope->GetProperty(static_cast<int32_t>(i))->GetName(), c.names[i]) << i;
  }
}

TEST(DigitalScopeTest, ClassifyListAndFind) {
  auto each = MakeScope("ChannelMode=EACH\n", 2);
  std::vector<int32_t> list;
  EXPECT_EQ(each->ClassifyProperty(0, list), Scope::kKindData);
  EXPECT_THAT(list, ElementsAre(0));
  // Index 7 is 1 * 5 + 2, the third property of channel 1. The list still held 0 from the call
  // before, so this also shows that a call replaces its content.
  EXPECT_EQ(each->ClassifyProperty(7, list), Scope::kKindOffset);
  EXPECT_THAT(list, ElementsAre(1));
  EXPECT_EQ(each->ClassifyProperty(12, list), Scope::kKindTrigger);
  EXPECT_TRUE(list.empty());
  // With 16 base properties, index 17 is the driver's own property 1, and the list carries that
  // relative index instead of a channel. No such property exists in this scope, so the answer
  // comes from the index alone.
  EXPECT_EQ(each->ClassifyProperty(17, list), Scope::kKindExtra);
  EXPECT_THAT(list, ElementsAre(1));
  each->GetKindProperties(Scope::kKindScale, list);
  EXPECT_THAT(list, ElementsAre(1, 6));
  each->GetKindProperties(Scope::kKindTriggerLevel, list);
  EXPECT_THAT(list, ElementsAre(15));
  EXPECT_EQ(each->FindProperty(Scope::kKindBandwidth, 1), 9);
  EXPECT_EQ(each->FindProperty(Scope::kKindSampling, 0), 10);
  // A channel beyond those built gives -1, not the index of another channel.
  EXPECT_EQ(each->FindProperty(Scope::kKindScale, 5), -1);

  auto all = MakeScope("ChannelMode=ALL\n", 2);
  EXPECT_EQ(all->ClassifyProperty(1, list), Scope::kKindData);
  EXPECT_THAT(list, ElementsAre(1));
  EXPECT_EQ(all->ClassifyProperty(5, list), Scope::kKindBandwidth);
  // One shared setting stands for all channels, so its list names both.
  EXPECT_THAT(list, ElementsAre(0, 1));
  EXPECT_EQ(all->ClassifyProperty(11, list), Scope::kKindTriggerLevel);
  EXPECT_THAT(list, ElementsAre(0));
  all->GetKindProperties(Scope::kKindData, list);
  EXPECT_THAT(list, ElementsAre(0, 1));
  all->GetKindProperties(Scope::kKindCoupling, list);
  EXPECT_THAT(list, ElementsAre(4));
  // The shared settings record the last channel.
  EXPECT_EQ(all->FindProperty(Scope::kKindScale, 1), 2);
  // A search for a shared setting therefore has to name the last channel; channel 0 finds nothing
  // although the setting applies to it as well.
  EXPECT_EQ(all->FindProperty(Scope::kKindScale, 0), -1);
}

TEST(DigitalScopeTest, Keys) {
  struct Case {
    std::string keys;
    bool allMode;
    std::string modeShown;
    bool volts;
    uint32_t delayMs;
    std::string delayShown;
  };
  // The mode is read without regard to case, but the unit is not: "v" leaves the scope in bits. "2
  // s" becomes 2000 ms, unreadable delay text falls back to 100 ms, and an explicit zero is kept
  // as zero.
  const std::vector<Case> cases = {
      {"", true, "ALL", false, 800, "800 ms"},
      {"ChannelMode=each\nUnit=v\nAutoTriggerDelay=2 s\n", false, "EACH", false, 2000, "2 s"},
      {"ChannelMode=\nUnit=V\nAutoTriggerDelay=xyz\n", false, "EACH", true, 100, "100 ms"},
      {"ChannelMode=all\nUnit=bit\nAutoTriggerDelay=0 s\n", true, "ALL", false, 0, "0 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    auto scope = MakeScope(c.keys, 2);
    EXPECT_EQ(scope->IsAllMode(), c.allMode);
    EXPECT_EQ(scope->FindConfigKey("ChannelMode")->Value, c.modeShown);
    EXPECT_EQ(scope->IsVolts(), c.volts);
    // The key shows the setting in effect, not the text given, so "v" is shown as "bit".
    EXPECT_EQ(scope->FindConfigKey("Unit")->Value, c.volts ? "V" : "bit");
    EXPECT_EQ(scope->GetAutoTriggerDelay(), c.delayMs);
    EXPECT_EQ(scope->FindConfigKey("AutoTriggerDelay")->Value, c.delayShown);
    EXPECT_EQ(scope->GetProperty(0)->GetUnit(), c.volts ? "V" : "bit");
  }
  auto scope = MakeScope("", 1);
  // A key that the scope does not know is refused with a null result.
  EXPECT_EQ(scope->DefineConfigKey("Other", "1", ""), nullptr);
}

TEST(DigitalScopeTest, ARebuildKeepsTheValuesOfPropertiesThatStillExist) {
  auto scope = MakeScope("ChannelMode=EACH\n", 2);
  scope->GetProperty(1)->SetValue(5);   // A Scale
  scope->GetProperty(10)->SetValue(7);  // Sampling
  // Defining the mode again with the same value must leave the settings alone.
  scope->DefineConfigKey("ChannelMode", "EACH", "");
  EXPECT_EQ(scope->GetProperty(1)->GetValue(), 5);
  EXPECT_EQ(scope->GetProperty(10)->GetValue(), 7);
  // Values follow the property name, not the index: "Sampling" moves from 10 to 6 and keeps its 7,
  // while the 5 of "A Scale" has no property of that name to go to.
  scope->DefineConfigKey("ChannelMode", "ALL", "");
  EXPECT_EQ(scope->GetFirstDriverProperty(), 12u);
  EXPECT_EQ(scope->GetProperty(6)->GetName(), "Sampling");
  EXPECT_EQ(scope->GetProperty(6)->GetValue(), 7);
  EXPECT_EQ(scope->GetProperty(2)->GetValue(), 0);  // "Scale" is a new property
}

// The requested sizes and the timeout are compared for accepted cases, the message for refused
// ones.
struct CycleCase {
  std::string name;
  SAcquisitionSlice slice;
  std::string delay;
  bool configured;
  std::vector<uint32_t> requested;
  uint32_t tuneTimeout;
  std::string message;
};

TEST(DigitalScopeTest, ConfigureSizesTheAcquisitionFromTheBoundSlice) {
  // The slice asks for 1 * 4 * 5 * 2 = 40 triggers, but waveforms, segments and cycles account for
  // only 20, so the configuration is refused.
  SAcquisitionSlice wide = Slice({100, 1, 4, 5}, {2});
  // The tune timeout is the trigger count times the delay: 32 * 16 = 512 triggers at 800 ms, or 4
  // * 3 = 12. A zero delay would leave no time at all, so 200 ms is used instead.
  const std::vector<CycleCase> cases = {
      {"waveforms and segments",
       Slice({1000, 1, 32}, {1, 16}),
       "800 ms",
       true,
       {1000, 16, 32, 1},
       512 * 800,
       ""},
      {"segments then cycles",
       Slice({500, 4}, {1, 3}),
       "800 ms",
       true,
       {500, 1, 4, 3},
       12 * 800,
       ""},
      {"no delay", Slice({10}), "0 s", true, {10, 1, 1, 1}, 200, ""},
      {"too many samples",
       Slice({2000}),
       "800 ms",
       false,
       {},
       0,
       "Requested acquisition mode exceeds device capabilities."},
      {"triggers do not factor",
       wide,
       "800 ms",
       false,
       {},
       0,
       "Triggers 40 != waveforms 1 * segments 4 * cycles 5"},
  };
  for (const CycleCase& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLog log;
    auto scope = MakeScope("AutoTriggerDelay=" + c.delay + "\n", 2);
    scope->SetReadValue(1, nullptr, c.slice);
    // The channel list is derived from the bindings, so this has to follow SetReadValue and
    // precede the configure command.
    scope->AllocateSequences(nullptr);
    EXPECT_THAT(scope->GetChannelList(), ElementsAre(Scope::SScopeChannel{1, 1}));
    SInputCommand configure = Coded(*scope, Scope::kConfigureCommand);
    Execute(*scope, configure);
    // A refused request must not reach the driver. The assertion also guards the access to the
    // first element below.
    ASSERT_EQ(scope->configured.size(), c.configured ? 1u : 0u);
    if (c.configured) {
      EXPECT_THAT(scope->configured[0].requested, ElementsAreArray(c.requested));
      EXPECT_EQ(scope->GetTuneTimeout(), c.tuneTimeout);
    } else {
      EXPECT_TRUE(LoggedExactly(log, c.message)) << c.message;
    }
  }
}

TEST(DigitalScopeTest, NoBoundChannelMeansNoChannelList) {
  auto scope = MakeScope("", 2);
  scope->AllocateSequences(nullptr);
  EXPECT_TRUE(scope->GetChannelList().empty());
}

TEST(DigitalScopeTest, GetDataPollsUntilDoneFailedOrIdle) {
  struct Case {
    int8_t state;
    int32_t check;
    bool done;
    int reads, stops;
    std::string message;
  };
  // Ready reads the data once; failure and a requested idle state stop the acquisition without
  // reading. A running acquisition leaves the command unfinished, so it will be polled again.
  const std::vector<Case> cases = {
      {SDeviceImage::kStateRun, Scope::kAcquisitionReady, true, 1, 0, ""},
      {SDeviceImage::kStateRun, Scope::kAcquisitionFailed, true, 0, 1, "Scope acquisition error."},
      {SDeviceImage::kStateRun, Scope::kAcquisitionRunning, false, 0, 0, ""},
      {SDeviceImage::kStateTune, Scope::kAcquisitionRunning, false, 0, 0, ""},
      {SDeviceImage::kStateIdleRequested, Scope::kAcquisitionRunning, true, 0, 1,
       "StopAcquisition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.check);
    CaptureLog log;
    auto scope = MakeScope("", 1);
    scope->SetState(c.state);
    scope->checks.push_back(c.check);
    SInputCommand get = Coded(*scope, GetDataCommand);
    Execute(*scope, get);
    EXPECT_EQ(get.Done != 0, c.done);
    EXPECT_EQ(scope->reads, c.reads);
    EXPECT_EQ(scope->stops, c.stops);
    // One command makes exactly one poll, with the fixed wait.
    EXPECT_THAT(scope->waits, ElementsAre(Scope::kPollWaitMs));
    if (!c.message.empty()) {
      EXPECT_TRUE(LoggedExactly(log, c.message));
    }
  }
}

TEST(DigitalScopeTest, TuneModeForcesATriggerAfterTheTimeout) {
  CaptureLog log;
  auto scope = MakeScope("AutoTriggerDelay=0 s\n", 1);
  scope->SetState(SDeviceImage::kStateTune);
  SInputCommand arm = Coded(*scope, ArmDevCommand);
  Execute(*scope, arm);
  EXPECT_EQ(scope->starts, 1);
  // The timeout is 200 ms from the arm: poll until the trigger is forced.
  for (int i = 0; i < 1000 && scope->forced == 0; ++i) {
    SInputCommand get = Coded(*scope, GetDataCommand);
    Execute(*scope, get);
    // Forcing the trigger does not complete the command; the data still have to arrive, so Done
    // stays 0 even in the poll that forces it.
    EXPECT_EQ(get.Done, 0);
    if (scope->forced == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(scope->forced, 1);
  EXPECT_TRUE(LoggedExactly(
      log, "Acquisition timeout. Check the trigger or increase AutoTriggerDelay (now 0 s)."));
}

// Each channel receives what the previous one returned: 0.1 goes to channel 0, which answers 0.2;
// channel 1 gets 0.2 and answers 0.4, which the shared property stores. Doubling is exact in
// binary floating point, so the pairs can be compared exactly.
TEST(DigitalScopeTest, AnAllModeSetChainsThroughTheChannels) {
  auto scope = MakeScope("ChannelMode=ALL\n", 2);
  SInputCommand set(scope.get(), 2, 1, kActionSet, 0.1, nullptr, 1);
  Execute(*scope, set);
  EXPECT_THAT(scope->scales,
              ElementsAre(std::pair<int32_t, double>{0, 0.1}, std::pair<int32_t, double>{1, 0.2}));
  EXPECT_DOUBLE_EQ(scope->GetProperty(2)->GetValue(), 0.4);
  // A get of a setting does nothing.
  SInputCommand get(scope.get(), 2, 0, kActionGet, 0.0, nullptr, 1);
  Execute(*scope, get);
  EXPECT_EQ(scope->scales.size(), 2u);
}

}  // namespace
