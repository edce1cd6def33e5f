// The DG535 delay generator on the scripted VISA session: opening, keys,
// trigger modes, bursts and the delays written for a program.
#include "drivers/pulse/dg535.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "core/error.h"
#include "core/ini_file.h"
#include "core/text_utils.h"
#include "framework/scripted_bus.h"
#include "test_support.h"

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr uint8_t kOn = SOutputImage::kEdgeRising;
constexpr uint8_t kOff = SOutputImage::kEdgeFalling;

class DG535Test : public ScriptedDeviceTest<SDG535> {
protected:
  DG535Test() : ScriptedDeviceTest("NIVISA", "DG") { ExpectEveryReplyUsedAtTheEnd(); }

  void SetUp() override {
    script->AcceptOthers();
    script->Reply("ES\n", "0\n");
  }

  // One repeat loop of `shots` passes around one sequence.
  void Loops(int32_t shots) {
    SAcquisitionSlice record;
    record.repeats[1] = shots;
    device->SetLoopDimensions(record);
  }

  struct Edge {
    int32_t output;
    long double time;
    uint8_t kind;
  };
  void Program(const std::vector<Edge>& edges) {
    device->SelectSequence(0, true);
    for (const Edge& e : edges) ASSERT_EQ(device->AddPulseEdge(0, e.output, e.time, e.kind), 1);
  }
};

TEST_F(DG535Test, OpeningClearsTheInstrumentAndSetsEveryOutput) {
  Open();
  ASSERT_EQ(device->GetState(), SDeviceImage::kStateIdle);
  const std::vector<std::string> expected = {"CL\n",
                                             "ES\n",
                                             "TZ 1,0;OM 1,0\n",
                                             "OP 1,0\n",
                                             "TZ 2,0;OM 2,0\n",
                                             "OP 2,0\n",
                                             "TZ 3,0;OM 3,0\n",
                                             "OP 3,0\n",
                                             "TZ 4,0;OM 4,0\n",
                                             "TZ 5,0;OM 5,0\n",
                                             "OP 5,0\n",
                                             "TZ 6,0;OM 6,0\n",
                                             "OP 6,0\n",
                                             "TZ 7,0;OM 7,0\n",
                                             "DS_HALLO_\n"};
  EXPECT_EQ(script->Writes(), expected);
  EXPECT_EQ(device->GetOutputCount(), 2);
  EXPECT_EQ(device->GetOutput(1)->GetName(), "cd");
  EXPECT_EQ(device->FindConfigKey("External")->Value, "1 V,FALLING,LOWZ");
  EXPECT_EQ(device->FindConfigKey("DGoutCD")->Value, "TTL,LOWZ,POSITIVE");
  EXPECT_EQ(device->FindConfigKey("BurstAddDel")->Value, "100ms");

  // An error status leaves the device in error and greets nobody.
  NewBus();
  script->AcceptOthers();
  script->Reply("ES\n", "33\n");
  log.Clear();
  Open();
  EXPECT_EQ(device->GetState(), SDeviceImage::kStateDeviceError);
  EXPECT_THAT(log.Texts(mlWarning),
              Contains("Error Status: Delay range error Unrecognised command"));
  EXPECT_THAT(script->Writes(), Not(Contains("DS_HALLO_\n")));
}

// An error status that does not read is a failure of the "ES" query: the
// device stays in error, the reply named, and nobody is greeted.
TEST_F(DG535Test, AnUnreadableErrorStatusIsAFailedQuery) {
  for (const char* reply : {"x\n", "256\n", "-1\n"}) {
    SCOPED_TRACE(reply);
    NewBus();
    script->AcceptOthers();
    script->Reply("ES\n", reply);
    log.Clear();
    Open();
    EXPECT_EQ(device->GetState(), SDeviceImage::kStateDeviceError);
    EXPECT_THAT(log.Texts(mlError), Contains(AllOf(HasSubstr("ES"), HasSubstr("unreadable reply"),
                                                   HasSubstr(std::string(Trim(reply, "\n"))))));
    EXPECT_THAT(script->Writes(), Not(Contains("DS_HALLO_\n")));
  }
}

TEST_F(DG535Test, OutputAndTriggerKeys) {
  Open("External = 0.5V, rising, highz");
  EXPECT_EQ(device->FindConfigKey("External")->Value, "500 mV,RISING,HIGHZ");
  script->ClearWrites();
  device->DefineConfigKey("DGoutAB", "var, highz, 2.5V", "");
  EXPECT_EQ(script->Writes(),
            (std::vector<std::string>{"TZ 4,1;OM 4,3\n", "OA 4,2.500000;OO 4,0.000000\n"}));
  EXPECT_EQ(device->FindConfigKey("DGoutAB")->Value, "VAR,HIGHZ,2.5 V");
  script->ClearWrites();
  device->DefineConfigKey("DGoutT0", "nim, lowz, negative", "");
  EXPECT_EQ(script->Writes(), (std::vector<std::string>{"TZ 1,0;OM 1,1\n", "OP 1,1\n"}));
  device->DefineConfigKey("DGoutX", "TTL", "");
  EXPECT_EQ(device->FindConfigKey("DGoutX"), nullptr);
  device->DefineConfigKey("BurstAddDel", "20 ms", "");
  EXPECT_EQ(device->GetBurstPause(), 20);

  struct Case {
    int32_t code;
    double value;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {SDG535::kTrigger, 3, {"TM 1;TZ 0,1;TL 0.5;TS 1\n"}},
      {SDG535::kTrigger, 1, {"TM 0;TR 0,1000\n"}},
      {SDG535::kTriggerRate, 50, {"TM 0;TR 0,50\n"}},
      {SDG535::kTrigger, 2, {"TR 1,50;BC 2;BP 100\n"}},
      {SDG535::kBurstCount, 1, {}},
      {SDG535::kTrigger, 2, {"TM 2\n"}},
      {SDG535::kTrigger, 4, {"TM 2\n"}},
      {SDG535::kTrigger, 0, {"TM 2\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code * 10 + static_cast<int>(c.value));
    script->ClearWrites();
    Set(c.code, c.value);
    EXPECT_EQ(script->Writes(), c.sent);
  }
  script->ClearWrites();
  device->Trigger(nullptr);
  device->ResetToIdle();
  EXPECT_EQ(script->Writes(), (std::vector<std::string>{"SS\n", "TM 2\n"}));
}

TEST_F(DG535Test, AnOutputsSettingsAllGoOutAfterARefusedOne) {
  Open();
  script->ClearWrites();
  script->Refuse("TZ 4");
  device->DefineConfigKey("DGoutAB", "var, highz, 2.5V", "");
  EXPECT_EQ(script->Writes(),
            (std::vector<std::string>{"TZ 4,1;OM 4,3\n", "OA 4,2.500000;OO 4,0.000000\n"}));
}

// A command the instrument did not take since its last clear, whatever it
// was, has the next mode change clear the instrument and set it up again; a
// mode change after none sends no clear.
TEST_F(DG535Test, AModeChangeAfterARefusedCommandClearsAndSetsUpAgain) {
  struct RefusalCase {
    const char* name;
    const char* refused;  // none: every command is taken
    std::function<void(SDG535&)> act;
    bool sentAgain;  // the set-up sends it again, refused again
  };
  const std::vector<RefusalCase> cases = {
      {"nothing refused", nullptr, [](SDG535& d) { d.Trigger(nullptr); }, false},
      {"a trigger", "SS", [](SDG535& d) { d.Trigger(nullptr); }, false},
      {"an output's setting", "TZ 4",
       [](SDG535& d) { d.DefineConfigKey("DGoutAB", "var, highz, 2.5V", ""); }, true},
      {"the single-shot mode at the end", "TM 2", [](SDG535& d) { d.ResetToIdle(); }, true},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    NewBus();
    SetUp();
    Open();
    ASSERT_EQ(device->GetState(), SDeviceImage::kStateIdle);
    if (c.refused) script->Refuse(c.refused);
    c.act(*device);
    script->Reply("ES\n", "0\n");
    script->ClearWrites();
    device->ChangeMode(SDeviceImage::kStateRun);
    const std::vector<std::string> writes = script->Writes();
    EXPECT_EQ(std::count(writes.begin(), writes.end(), "CL\n"), c.refused ? 1 : 0)
        << ::testing::PrintToString(writes);
    if (c.refused) {
      EXPECT_THAT(writes, Contains("TZ 7,0;OM 7,0\n"));
    }
    EXPECT_EQ(device->GetState(), SDeviceImage::kStateRun);
    // Cleared: the next mode change finds nothing refused, unless the
    // instrument refused its set-up again.
    script->ClearWrites();
    device->ChangeMode(SDeviceImage::kStateIdle);
    const std::vector<std::string> again = script->Writes();
    EXPECT_EQ(std::count(again.begin(), again.end(), "CL\n"), c.sentAgain ? 1 : 0)
        << ::testing::PrintToString(again);
  }
}

// A property refused at the load and never read is not known: a set-up
// that needs it sends nothing (no "nan" reaches the instrument), is told
// once at the default level, and goes out once the lab has set the value.
TEST_F(DG535Test, ASetUpWithAValueNotKnownIsNotSentUntilTheValueIsSet) {
  struct NotKnownCase {
    int32_t forgotten;
    const char* name;
    double trigger;
    const char* refused;  // the command not sent
    double value;         // then set by the lab
    const char* sent;     // what the set-up sends with it
  };
  const std::vector<NotKnownCase> cases = {
      {SDG535::kTriggerRate, "TriggerRate", 1, "TM 0;TR 0,nan", 50, "TM 0;TR 0,50\n"},
      {SDG535::kBurstCount, "BurstCount", 2, "TR 1,1000;BC nan;BP 100", 3,
       "TR 1,1000;BC 3;BP 100\n"},
  };
  for (const NotKnownCase& c : cases) {
    SCOPED_TRACE(c.name);
    NewBus();
    SetUp();
    Open();
    ASSERT_EQ(device->GetState(), SDeviceImage::kStateIdle);
    device->GetProperty(c.forgotten)->ForgetValue();
    log.Clear();
    script->ClearWrites();
    Set(SDG535::kTrigger, c.trigger);
    Set(SDG535::kTrigger, 0);
    Set(SDG535::kTrigger, c.trigger);
    for (std::string write : script->Writes()) {
      for (char& ch : write) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_THAT(write, Not(HasSubstr("nan")));
    }
    const std::string told = std::string("'") + c.refused + "' is not sent: " + c.name +
                             " is not known; set it or read it first.";
    const std::vector<std::string> notices = log.Texts(mlNotice);
    EXPECT_EQ(std::count(notices.begin(), notices.end(), told), 1)
        << ::testing::PrintToString(log.Texts());
    EXPECT_TRUE(std::isnan(device->GetProperty(c.forgotten)->GetValue()));

    script->ClearWrites();
    Set(c.forgotten, c.value);
    Set(SDG535::kTrigger, c.trigger);
    EXPECT_THAT(script->Writes(), Contains(c.sent));
  }
}

// Each key's comma items as read, shown and sent: unreadable voltages take
// their defaults, a VAR output has no polarity, AB and CD send none.
TEST_F(DG535Test, KeyItemsAreReadShownAndSent) {
  Open();
  struct KeyCase {
    const char* key;
    const char* value;
    const char* shown;
    std::vector<std::string> sent;
  };
  const std::vector<KeyCase> cases = {
      {"External", "x, y", "-1 V,FALLING,LOWZ", {}},
      {"External", " -2.5 V , Rising, HighZ, more", "-2.5 V,RISING,HIGHZ", {}},
      {"DGoutA", "ecl", "ECL,LOWZ,POSITIVE", {"TZ 2,0;OM 2,2\n", "OP 2,0\n"}},
      {"DGoutB",
       "VAR",
       "VAR,LOWZ,2 V",
       {"TZ 3,0;OM 3,3\n", "OP 3,0\n", "OA 3,2.000000;OO 3,0.000000\n"}},
      {"DGoutD",
       "var, x, negative",
       "VAR,LOWZ,2 V",
       {"TZ 6,0;OM 6,3\n", "OP 6,0\n", "OA 6,2.000000;OO 6,0.000000\n"}},
      {"DGoutCD", "ttl, highz, negative", "TTL,HIGHZ,NEGATIVE", {"TZ 7,1;OM 7,0\n"}},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    script->ClearWrites();
    device->DefineConfigKey(c.key, c.value, "");
    EXPECT_EQ(device->FindConfigKey(c.key)->Value, c.shown);
    EXPECT_EQ(script->Writes(), c.sent);
  }
  // The external trigger is set up from what the last "External" holds.
  script->ClearWrites();
  Set(SDG535::kTrigger, SDG535::kExternal);
  EXPECT_EQ(script->Writes(), std::vector<std::string>{"TM 1;TZ 0,1;TL -2.5;TS 1\n"});
}

TEST_F(DG535Test, OnlyChangedDelaysAreWritten) {
  Open();
  device->ChangeMode(SDeviceImage::kStateRun);
  Loops(1);
  struct Case {
    std::vector<Edge> edges;
    std::string sent;  // empty: nothing written
  };
  const std::vector<Case> cases = {
      {{{0, 1e-6L, kOn}, {0, 1.05e-6L, kOff}}, "DT2,1,1e-06;DT3,2,5e-08;DT6,5,0"},
      {{{0, 1e-6L, kOn}, {0, 1.05e-6L, kOff}}, ""},
      {{{0, 1.02e-6L, kOn}, {0, 1.07e-6L, kOff}}, "DT2,1,1.02e-06"},
      {{{0, 1.02e-6L, kOn}, {0, 1.12e-6L, kOff}, {1, 0, kOn}, {1, 1e-3L, kOff}},
       "DT3,2,1e-07;DT6,5,0.001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    script->ClearWrites();
    Program(c.edges);
    Transfer();
    EXPECT_EQ(script->Writes(),
              c.sent.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.sent});
  }
  EXPECT_DOUBLE_EQ(static_cast<double>(device->GetSentTime(1)), 1.12e-6);
  // A third edge on one output is refused.
  device->SelectSequence(0, true);
  EXPECT_EQ(device->AddPulseEdge(0, 0, 0.0L, kOn), 1);
  EXPECT_EQ(device->AddPulseEdge(0, 0, 1e-6L, kOff), 1);
  EXPECT_NE(device->AddPulseEdge(0, 0, 2e-6L, kOn), 1);
  // The end-of-run sequence gives the instrument nothing.
  EXPECT_EQ(device->AddPulseEdge(-1, 1, 0.0L, kOn), -1);
  // Not a new program: nothing is sent.
  device->SelectSequence(0, false);
  script->ClearWrites();
  Transfer();
  EXPECT_TRUE(script->Writes().empty());
}

TEST_F(DG535Test, AnUnfinishedPulseStopsTheSendAndTheNextOneWritesEverything) {
  Open();
  device->ChangeMode(SDeviceImage::kStateRun);
  Loops(1);
  Program({{0, 1e-6L, kOn}, {0, 2e-6L, kOff}, {1, 3e-6L, kOn}});
  script->ClearWrites();
  try {
    Transfer();
    FAIL() << "no error";
  } catch (const SError& e) {
    EXPECT_STREQ(e.what(), "Channel CD, mistake in pulse programming");
  }
  EXPECT_TRUE(script->Writes().empty());
  EXPECT_EQ(device->GetSentTime(0), 0) << "nothing was written";
  Program({{0, 1e-6L, kOn}, {0, 2e-6L, kOff}, {1, 3e-6L, kOn}, {1, 4e-6L, kOff}});
  Transfer();
  EXPECT_EQ(script->Writes(),
            std::vector<std::string>{"DT2,1,1e-06;DT3,2,1e-06;DT5,1,3e-06;DT6,5,1e-06"});
}

TEST_F(DG535Test, BurstAutoFollowsTheRepetitionTimeAndTheLoop) {
  Open("BurstAddDel = 0 ms");
  Set(SDG535::kTrigger, SDG535::kBurstAuto);
  device->ChangeMode(SDeviceImage::kStateRun);
  struct Case {
    long double repTime;
    int32_t shots;
    double rate, count, period;
  };
  const std::vector<Case> cases = {
      {1e-3L, 50, 1000, 50, 52},
      {1e-3L, 1, 1000, 1, 4},  // 3, raised to the lowest period
      {0, 50, 1000, 50, 52},   // no repetition time: the default rate
      {0.5L, 10, 2, 10, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shots);
    device->SetStoredValue(c.repTime);
    Loops(c.shots);
    Program({});
    Transfer();
    EXPECT_EQ(device->GetProperty(SDG535::kTriggerRate)->GetValue(), c.rate);
    EXPECT_EQ(device->GetProperty(SDG535::kBurstCount)->GetValue(), c.count);
    EXPECT_EQ(device->GetProperty(SDG535::kBurstPeriod)->GetValue(), c.period);
  }
  // The pause between bursts counts in repetition times.
  device->DefineConfigKey("BurstAddDel", "5 ms", "");
  device->SetStoredValue(2e-3L);
  Loops(50);
  Program({});
  Transfer();
  EXPECT_DOUBLE_EQ(device->GetProperty(SDG535::kTriggerRate)->GetValue(), 500);
  EXPECT_EQ(device->GetProperty(SDG535::kBurstPeriod)->GetValue(), 54);

  // In tune mode the set-up goes with the program; one shot is a single shot.
  device->ChangeMode(SDeviceImage::kStateTune);
  Loops(1);
  Program({});
  script->ClearWrites();
  Transfer();
  EXPECT_THAT(script->Writes(), Contains("TM 2\n"));
  script->ClearWrites();
  device->Trigger(nullptr);
  device->Trigger(nullptr);
  EXPECT_EQ(script->Writes(), (std::vector<std::string>{"SS\n", "SS\n"}));
  // A burst starts once until the next mode change.
  Loops(50);
  Program({});
  Transfer();
  script->ClearWrites();
  device->Trigger(nullptr);
  device->Trigger(nullptr);
  EXPECT_EQ(script->Writes(), std::vector<std::string>{"TM 3\n"});
  device->ChangeMode(SDeviceImage::kStateRun);
  script->ClearWrites();
  device->Trigger(nullptr);
  EXPECT_EQ(script->Writes(), std::vector<std::string>{"TM 3\n"});

  SAcquisitionSlice two;
  two.sizes[2] = 2;
  two.repeats[1] = 3;
  try {
    device->SetLoopDimensions(two);
    FAIL() << "no error";
  } catch (const SError& e) {
    EXPECT_STREQ(e.what(), "SDG535 driver supports only one nested loops.");
  }
}

TEST_F(DG535Test, TimePropertiesShowTheProgramAndTheInstrument) {
  Open();
  Set(SDG535::kPropT_AB, 2e-6);
  EXPECT_EQ(device->GetProperty(SDG535::kPropT_AB)->GetValue(), 2e-6);
  Set(SDG535::kPropAB, 3e-6);
  device->ChangeMode(SDeviceImage::kStateRun);  // the program restarts from the instrument's
  device->SelectSequence(0, true);
  script->ClearWrites();
  Transfer();
  EXPECT_EQ(script->Writes(), std::vector<std::string>{"DT3,2,0;DT6,5,0"});
  device->SetOutputPolarity(0, 1, 1);
  EXPECT_THAT(log.Texts(mlWarning),
              Contains("For inverse pulse polarity connect inverse outputs."));
  EXPECT_THAT(device->GetInfoText(SDeviceImage::kInfoDevice, 0), HasSubstr("Trigger: Software\n"));
}

// An instrument that was in error is cleared and set up again when it is
// reopened, without a reload: outputs and trigger.
TEST_F(DG535Test, AReopenedInstrumentIsClearedAndSetUpAgain) {
  NewBus();
  script->AcceptOthers();
  script->Reply("ES\n", "33\n");
  script->Reply("ES\n", "0\n");
  Open();
  ASSERT_EQ(device->GetState(), SDeviceImage::kStateDeviceError);
  script->ClearWrites();
  EXPECT_TRUE(device->Reopen());
  EXPECT_EQ(device->GetState(), SDeviceImage::kStateIdle);
  const std::vector<std::string> writes = script->Writes();
  ASSERT_GE(writes.size(), 3u);
  EXPECT_EQ(writes[0], "CL\n");
  EXPECT_EQ(writes[1], "ES\n");
  EXPECT_THAT(writes, Contains("TZ 7,0;OM 7,0\n"));
  EXPECT_EQ(writes.back(), "TM 2\n");
}

TEST(DG535Replies, ErrorStatus) {
  EXPECT_EQ(ParseDG535ErrorStatus("0\r\n"), std::optional<int32_t>(0));
  EXPECT_EQ(ParseDG535ErrorStatus("64"), std::optional<int32_t>(64));
  EXPECT_EQ(ParseDG535ErrorStatus(""), std::nullopt);
  EXPECT_EQ(ParseDG535ErrorStatus("256"), std::nullopt);
  EXPECT_EQ(ParseDG535ErrorStatus("x"), std::nullopt);
  EXPECT_EQ(SDG535::ErrorStatusText(0x41),
            "Error Status: Recalled data was corrupt Unrecognised command");
}

}  // namespace
