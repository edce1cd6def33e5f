// The SR830/SR844 lock-ins against a scripted instrument: the exact writes,
// and what each reply delivers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "detector_test_util.h"
#include "drivers/digitizers/sr830.h"
#include "generator_test_util.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

Strings PropertyNames(const SDevice& device) {
  Strings names;
  for (int32_t i = 0; i < device.GetPropCount(); ++i)
    names.push_back(device.GetPropImage(i)->GetName());
  return names;
}

class SR830Test : public ::testing::Test {
protected:
  // The identity names the model the keys choose unless one is given.
  std::unique_ptr<SSR830> Open(const std::string& keys, std::string identity = {}) {
    if (identity.empty())
      identity = std::string("Stanford_Research_Systems,") +
                 (keys.find("Model=830") != std::string::npos ? "SR830" : "SR844") + ",s/n1,ver1";
    bench = std::make_unique<ScriptedBus>("EMVISA", "Gen", GeneratorKeys("EMVISA", keys));
    bench->ExpectEveryReplyUsedAtTheEnd();
    bench->script->Reply("*IDN?", identity + "\n");
    auto lockin = bench->Open<SSR830>();
    bench->script->ClearWrites();
    return lockin;
  }

  // Case tables run as they stand and again under a comma-decimal locale.
  void QueryCases();
  void SetCases();

  CaptureLog log;
  std::unique_ptr<ScriptedBus> bench;
  DeliveryRecorder recorder;
};

TEST_F(SR830Test, DefaultKeysGiveXAndYReadOnePerQuery) {
  auto lockin = Open("");
  EXPECT_EQ(lockin->GetState(), SDeviceImage::kStateIdle);
  EXPECT_THAT(PropertyNames(*lockin),
              ElementsAre("Sensitivity", "Time constant", "Phase", "X", "Y"));
  EXPECT_EQ(lockin->GetDescription(), "Stanford Research Systems SR844 Lock-In Amplifier.");
  bench->script->Reply("outp?1", "0.125\n");
  bench->script->Reply("outp?2", "-3e-3\n");
  BindForRecording(*lockin, recorder, 3);
  BindForRecording(*lockin, recorder, 4);
  CommandAt(*lockin, 3, kActionGet, 0);
  CommandAt(*lockin, 4, kActionGet, 0);
  EXPECT_THAT(bench->script->Writes(), ElementsAre("outp?1", "outp?2"));
  EXPECT_THAT(recorder.Values(3), ElementsAre(0.125));
  EXPECT_THAT(recorder.Values(4), ElementsAre(-0.003));
}

void SR830Test::QueryCases() {
  struct Case {
    std::string keys;
    std::vector<int32_t> bound;
    std::string query, reply;
    std::vector<std::vector<double>> delivered;  // per bound property
  };
  const std::vector<Case> cases = {
      {"", {3}, "outp?1", "0.5\n", {{0.5}}},
      {"", {4}, "outp?2", "7\n", {{7}}},
      {"", {3, 4}, "snap?1,2", "0.5,-0.25\n", {{0.5}, {-0.25}}},
      // Three and four channels also go out in one query.
      {"Channel2=R\n", {3, 4, 5}, "snap?1,2,3", "1,2,3\n", {{1}, {2}, {3}}},
      {"Channel2=R\nChannel3=th\n",
       {3, 4, 5, 6},
       "snap?1,2,3,5",
       "1,2,3,45\n",
       {{1}, {2}, {3}, {45}}},
      // theta is parameter 4 on the SR830 and 5 on the SR844.
      {"Model=830\nChannel2=R\nChannel3=th\n",
       {3, 4, 5, 6},
       "snap?1,2,3,4",
       "1,2,3,45\n",
       {{1}, {2}, {3}, {45}}},
      {"Channel0=th\n", {3}, "outp?5", "-12.5\n", {{-12.5}}},
      // Too few numbers: the point fails, nothing is delivered.
      {"", {3, 4}, "snap?1,2", "0.5\n", {{}, {}}},
      {"", {3, 4}, "snap?1,2", "garbage\n", {{}, {}}},
      {"", {3}, "outp?1", "", {{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys + c.query + " <- " + c.reply);
    auto lockin = Open(c.keys);
    recorder.Clear();
    bench->script->Reply(c.query, c.reply);
    for (const int32_t i : c.bound) BindForRecording(*lockin, recorder, i);
    CommandAt(*lockin, GetDataCommand, kActionNone, 0);
    EXPECT_THAT(bench->script->Writes(), ElementsAre(c.query));
    for (std::size_t k = 0; k < c.bound.size(); ++k)
      EXPECT_EQ(recorder.Values(c.bound[k]), c.delivered[k]) << "property " << c.bound[k];
  }
}

TEST_F(SR830Test, OneQueryPerPointCarriesEveryBoundChannel) { QueryCases(); }

// One lock-in keeps its query from point to point: it follows the channels
// read and the channel keys whenever they change.
TEST_F(SR830Test, TheKeptQueryFollowsTheChannelsRead) {
  auto lockin = Open("");
  bench->script->Reply("snap?1,2", "1,2\n");
  bench->script->Reply("outp?1", "5\n");
  bench->script->Reply("outp?2", "6\n");
  bench->script->Reply("snap?1,3", "7,8\n");
  BindForRecording(*lockin, recorder, 3);
  BindForRecording(*lockin, recorder, 4);
  const auto point = [&] { CommandAt(*lockin, GetDataCommand, kActionNone, 0); };
  point();
  lockin->GetProperty(4)->readActive = false;
  point();
  lockin->GetProperty(4)->readActive = true;
  point();
  CommandAt(*lockin, 4, kActionGet, 0);
  point();
  lockin->DefineConfigKey("Channel1", "R", "");
  point();
  EXPECT_THAT(bench->script->Writes(),
              ElementsAre("snap?1,2", "outp?1", "snap?1,2", "outp?2", "snap?1,2", "snap?1,3"));
  EXPECT_THAT(recorder.Values(3), ElementsAre(1, 5, 1, 1, 7));
  EXPECT_THAT(recorder.Values(4), ElementsAre(2, 2, 6, 2, 8));
}

TEST_F(SR830Test, AnUnreadableReplyIsLoggedNotDelivered) {
  auto lockin = Open("");
  bench->script->Reply("snap?1,2", "garbage\n");
  BindForRecording(*lockin, recorder, 3);
  BindForRecording(*lockin, recorder, 4);
  lockin->GetProperty(3)->SetValue(0.5);
  CommandAt(*lockin, GetDataCommand, kActionNone, 0);
  EXPECT_THAT(recorder.Values(3), IsEmpty());
  EXPECT_EQ(lockin->GetProperty(3)->GetValue(), 0.5);
  bool logged = false;
  for (const std::string& t : log.Texts(mlError)) logged |= t.find("garbage") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(SR830Test, ModelChoosesTheLists) {
  struct Case {
    std::string model;
    std::size_t sensitivities, timeConstants;
    std::string shown;
  };
  for (const Case& c : std::vector<Case>{
           {"830", 26, 20, "830"}, {"SR830", 15, 18, "844"}, {"844", 15, 18, "844"}}) {
    SCOPED_TRACE(c.model);
    auto lockin = Open("Model=" + c.model + "\n");
    EXPECT_EQ(lockin->GetPropImage(0)->GetOptions().size(), c.sensitivities);
    EXPECT_EQ(lockin->GetPropImage(1)->GetOptions().size(), c.timeConstants);
    EXPECT_EQ(lockin->FindConfigKey("Model")->Value, c.shown);
  }
}

// The lock-in is driven with the lists of the model its identity names,
// whatever the "Model" key says, and a notice says so; an instrument that
// answers as another model is refused with a line naming it. No index of one
// model's list ever goes to the other.
TEST_F(SR830Test, TheIdentityChoosesTheListsAndAnotherModelIsNamed) {
  struct Case {
    std::string keys, identity;
    std::size_t sensitivities;  // 0: refused
    double chosen;              // a Sensitivity set once open
    std::string sent, shown;
    std::string thetaQuery;  // a point reading theta
    bool noticed;
  };
  const std::string srs = "Stanford_Research_Systems,";
  const std::vector<Case> cases = {
      {"", srs + "SR830,s/n1,ver1", 26, 5, "SENS 5", "100 nV/fA", "outp?4", true},
      {"Model=844\n", srs + "SR830,s/n1,ver1", 26, 11, "SENS 11", "10 uV/pA", "outp?4", true},
      {"Model=830\n", srs + "SR844,s/n1,ver1", 15, 5, "SENS 5", "30 uV", "outp?5", true},
      {"Model=830\n", srs + "SR830,s/n1,ver1", 26, 5, "SENS 5", "100 nV/fA", "outp?4", false},
      {"", srs + "SR844,s/n1,ver1", 15, 5, "SENS 5", "30 uV", "outp?5", false},
      {"", "sr830 lock-in", 26, 0, "SENS 0", "2 nV/fA", "outp?4", true},
      // Another model: named at error level, nothing more sent.
      {"", srs + "SR810,s/n1,ver1", 0, 0, "", "", "", false},
      {"Model=830\n", "Agilent Technologies,33250A,0,1.0", 0, 0, "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys + c.identity);
    log.Clear();
    auto lockin = Open(c.keys + "Channel0=th\n", c.identity);
    if (c.sensitivities == 0) {
      EXPECT_EQ(lockin->GetState(), SDeviceImage::kStateCommError);
      bool named = false;
      for (const std::string& t : log.Texts(mlError))
        named |=
            t.find(c.identity) != std::string::npos && t.find("another model") != std::string::npos;
      EXPECT_TRUE(named) << ::testing::PrintToString(log.Texts());
      for (const std::string& t : log.Texts())
        EXPECT_EQ(t.find("out of step"), std::string::npos) << t;
      // A second opening finds it in step: still named, never out of step.
      EXPECT_FALSE(lockin->Reopen());
      EXPECT_THAT(bench->script->Writes(), ElementsAre("*IDN?"));
      EXPECT_EQ(lockin->OtherModel(), c.identity);
      for (const std::string& t : log.Texts())
        EXPECT_EQ(t.find("out of step"), std::string::npos) << t;
      continue;
    }
    EXPECT_EQ(lockin->GetState(), SDeviceImage::kStateIdle);
    EXPECT_EQ(lockin->GetPropImage(0)->GetOptions().size(), c.sensitivities);
    bool noticed = false;
    for (const std::string& t : log.Texts(mlNotice))
      noticed |= t.find("Model=") != std::string::npos;
    EXPECT_EQ(noticed, c.noticed) << ::testing::PrintToString(log.Texts());
    bench->script->AcceptOthers();
    Command(*lockin, "Sensitivity", kActionSet, c.chosen);
    EXPECT_THAT(bench->script->Writes(), ElementsAre(c.sent));
    EXPECT_EQ(lockin->FindPropImage("Sensitivity")->FormatValue(), c.shown);
    bench->script->ClearWrites();
    bench->script->Reply(c.thetaQuery, "12\n");
    BindForRecording(*lockin, recorder, 3);
    CommandAt(*lockin, GetDataCommand, kActionNone, 0);
    EXPECT_THAT(bench->script->Writes(), ElementsAre(c.thetaQuery));
  }
}

TEST_F(SR830Test, ChannelsStopAtTheFirstNone) {
  auto lockin = Open("Channel0=R\nChannel1=-\nChannel2=X\n");
  EXPECT_THAT(PropertyNames(*lockin), ElementsAre("Sensitivity", "Time constant", "Phase", "R"));
  EXPECT_EQ(lockin->FindConfigKey("Channel1")->Value, "-");
  EXPECT_NE(lockin->GetInfoText(SDeviceImage::kInfoDevice, 0)
                .find("The Channel definition has to be consequent. "),
            std::string::npos);
  bench->script->Reply("outp?3", "2.5\n");
  BindForRecording(*lockin, recorder, 3);
  CommandAt(*lockin, GetDataCommand, kActionNone, 0);
  EXPECT_THAT(bench->script->Writes(), ElementsAre("outp?3"));
}

void SR830Test::SetCases() {
  struct Case {
    std::string model, property;
    double value;
    std::string write;
    double shown;
  };
  const std::vector<Case> cases = {
      {"830", "Sensitivity", 3.6, "SENS 4", 4},
      {"844", "Sensitivity", 40, "SENS 14", 14},
      {"844", "Sensitivity", -2, "SENS 0", 0},
      {"830", "Time constant", 7.2, "OFLT 7", 7},
      {"844", "Time constant", 100, "OFLT 17", 17},
      {"844", "Phase", 45.5, "PHAS 45.5", 45.5},
      // Clamped first, then sent.
      {"844", "Phase", -400, "PHAS -360", -360},
      {"830", "Phase", 720, "PHAS 360", 360},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.property + " " + std::to_string(c.value));
    auto lockin = Open("Model=" + c.model + "\n");
    bench->script->AcceptOthers();
    Command(*lockin, c.property, kActionSet, c.value);
    EXPECT_THAT(bench->script->Writes(), ElementsAre(c.write));
    EXPECT_EQ(lockin->FindPropImage(c.property)->GetValue(), c.shown);
  }
}

TEST_F(SR830Test, SetsSendWhatThePropertyShows) { SetCases(); }

TEST_F(SR830Test, CommandsAndRepliesKeepTheirPointUnderACommaLocale) {
  RUN_UNDER_COMMA_LOCALE(SetCases(); QueryCases());
}

TEST_F(SR830Test, ARefusedSetKeepsTheOldValue) {
  auto lockin = Open("");
  bench->script->AcceptOthers();
  Command(*lockin, "Phase", kActionSet, 10);
  bench->script->Refuse("PHAS");
  bench->script->Refuse("SENS");
  Command(*lockin, "Phase", kActionSet, -400);
  Command(*lockin, "Sensitivity", kActionSet, 5);
  EXPECT_EQ(lockin->FindPropImage("Phase")->GetValue(), 10);
  // Never sent: not known, not option 0.
  EXPECT_TRUE(std::isnan(lockin->FindPropImage("Sensitivity")->GetValue()));
  EXPECT_THAT(bench->script->Writes(), ElementsAre("PHAS 10", "PHAS -360", "SENS 5"));
}

// A reopen sends what the first opening sent (its identity query and the
// stored settings it loads) and what the user set since; a setting nobody
// chose stays the lock-in's own. A lock-in off at loading and on at the run
// start gets its first opening then, stored settings included.
TEST_F(SR830Test, AReopenSendsTheFirstOpeningAndTheUsersSettingsOnly) {
  struct Case {
    const char* what;
    bool answersAtLoad;
    std::string stored;                                // key lines; flags 16 load the saved value
    std::vector<std::pair<std::string, double>> sets;  // by the user, once it is open
    Strings opening;                                   // the first opening
    Strings reopen;
  };
  const std::vector<Case> cases = {
      {"open at load, nothing chosen", true, "", {}, {"*IDN?"}, {"*IDN?"}},
      {"off at load, nothing chosen", false, "", {}, {"*IDN?"}, {"*IDN?"}},
      {"open at load, stored settings",
       true,
       "Sensitivity=4, 16\nPhase=12.5, 16\n",
       {},
       {"*IDN?", "SENS 4", "PHAS 12.5"},
       {"*IDN?", "SENS 4", "PHAS 12.5"}},
      {"off at load, stored settings",
       false,
       "Sensitivity=4, 16\nPhase=12.5, 16\n",
       {},
       {"*IDN?", "SENS 4", "PHAS 12.5"},
       {"*IDN?", "SENS 4", "PHAS 12.5"}},
      // Stored but not to be loaded: never sent.
      {"off at load, a value kept only", false, "Phase=30, 0\n", {}, {"*IDN?"}, {"*IDN?"}},
      {"open at load, the user sets",
       true,
       "Phase=12.5, 16\n",
       {{"Time constant", 7}},
       {"*IDN?", "PHAS 12.5"},
       {"*IDN?", "OFLT 7", "PHAS 12.5"}},
      {"off at load, the user sets",
       false,
       "",
       {{"Sensitivity", 3}, {"Phase", -20}},
       {"*IDN?"},
       {"*IDN?", "SENS 3", "PHAS -20"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bench = std::make_unique<ScriptedBus>("EMVISA", "Gen",
                                          GeneratorKeys("EMVISA", "Model=830\n" + c.stored));
    // The start-up sets of a load go through the device thread, worked off here.
    SDeviceThread thread("SR830", false);
    thread.SetAcceptCommands(true);
    if (!c.answersAtLoad) bench->script->Accept("*IDN?");  // off: nothing comes
    bench->script->Reply("*IDN?", "Stanford_Research_Systems,SR830,s/n7,ver1\n");
    bench->script->AcceptOthers();
    auto lockin = bench->Open<SSR830>([&](SSR830& d) { d.SetThread(&thread); });
    thread.ProcessAll();
    if (!c.answersAtLoad) {
      EXPECT_EQ(lockin->GetState(), SDeviceImage::kStateCommError);
      EXPECT_THAT(bench->script->Writes(), ElementsAre("*IDN?"));
      bench->script->ClearWrites();
      ASSERT_TRUE(lockin->Reopen());
      thread.ProcessAll();
    }
    EXPECT_EQ(lockin->GetState(), SDeviceImage::kStateIdle);
    EXPECT_EQ(bench->script->Writes(), c.opening);
    for (const auto& [property, value] : c.sets) Command(*lockin, property, kActionSet, value);
    bench->script->ClearWrites();
    ASSERT_TRUE(lockin->Reopen());
    thread.ProcessAll();
    EXPECT_EQ(bench->script->Writes(), c.reopen);
    EXPECT_NE(lockin->GetInfoText(SDeviceImage::kInfoDevice, 0).find("s/n7"), std::string::npos);
    lockin->SetThread(nullptr);
  }
}

TEST_F(SR830Test, CommandsWaitForAnOpenInstrument) {
  auto lockin = Open("");
  bench->script->AcceptOthers();
  lockin->SetState(SDeviceImage::kStateDeviceError);
  Command(*lockin, "Phase", kActionSet, 10);
  BindForRecording(*lockin, recorder, 3);
  CommandAt(*lockin, GetDataCommand, kActionNone, 0);
  EXPECT_THAT(bench->script->Writes(), IsEmpty());
  EXPECT_TRUE(std::isnan(lockin->FindPropImage("Phase")->GetValue()));
}

}  // namespace
