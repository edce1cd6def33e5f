// "CRYOSMSxxx": the Cryogenic SMS supply on the scripted GPIB session and on
// the fake GPIB library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "core/error.h"
#include "drivers/field/cryo_sms.h"
#include "drivers/field_test_util.h"
#include "fakes/fake_gpib.h"
#include "fakes/fake_library.h"
#include "field_units.h"
#include "framework/scripted_bus.h"
#include "interfaces/bus_interfaces.h"
#include "interfaces/logged.h"
#include "runner/device_factory.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;
// The reply texts open with a time stamp; ClassifyReply recognises such a line by the colons at
// its third and sixth characters.
constexpr const char* kUnitsTesla = "12:00:00 UNITS: TESLA";
constexpr const char* kUnitsAmps = "12:00:00 UNITS: AMPS";
constexpr const char* kLimit = "12:00:01 VOLTAGE LIMIT: 5.0 VOLTS";

// Waits until done holds (true) or the time runs out (false).
template <class F>
bool WaitFor(F&& done, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class CryoSmsTest : public ::testing::Test, protected ScriptedBus {
protected:
  // P1 is the command the driver writes when it is destroyed. It is accepted here because each
  // test that opens a supply ends with it.
  CryoSmsTest() : ScriptedBus("EMVISA", "Field") {
    script->Accept("P1");
    ExpectEveryReplyUsedAtTheEnd();
  }
  // The driver writes P1 as it goes, so it is destroyed here, while the script in the base class
  // still exists.
  ~CryoSmsTest() override { sms_.reset(); }

  // Opens the supply with these keys; the opening's writes are cleared.
  SCryoSMSxxx& Open(const FieldKeys& keys, const char* unitsCommand = "T 1",
                    const char* unitsReply = kUnitsTesla) {
    KeyValues(keys);
    script->Reply(unitsCommand, unitsReply);
    script->Reply("SL 5", kLimit);
    // The settle time is set to zero before the opening, which would otherwise really wait for the
    // controller.
    sms_ = ScriptedBus::Open<SCryoSMSxxx>([](SCryoSMSxxx& sms) { sms.SetSettleTime(0ms); });
    opening_ = script->Writes();
    script->ClearWrites();
    return *sms_;
  }

  std::unique_ptr<SCryoSMSxxx> sms_;
  Strings opening_;
};

TEST_F(CryoSmsTest, OpeningSetsTheUnitsTwiceAndTheVoltageLimit) {
  CaptureLog log;
  // Scripted before Open, because the opening ends with a first reading of the output; that
  // reading gives the field of 0.5 T checked below.
  script->Reply("go", "12:00:02 OUTPUT: 0.5 TESLA AT 0.1 VOLTS");
  SCryoSMSxxx& sms = Open({{"MaxVoltage", "5 V"}});
  EXPECT_EQ(opening_, (Strings{"T 1", "T 1", "SL 5", "go"}));
  EXPECT_EQ(sms.GetState(), SDeviceImage::kStateIdle);
  EXPECT_EQ(sms.GetDescription(), "Cryogenic SMS 80C and 150C");
  EXPECT_EQ(sms.GetVersion(), "0.8");
  EXPECT_NEAR(sms.GetPropImage(SFieldController::kField)->GetValue(), 0.5, 1e-12);
  EXPECT_THAT(sms.GetInfoText(SDeviceImage::kInfoDevice, 0),
              HasSubstr("\n\nController requires at least 2.5 seconds for initialization."));
  sms_.reset();
  // Open cleared the earlier writes, so this shows that closing sends P1 and nothing else.
  EXPECT_EQ(script->Writes(), Strings{"P1"});
}

TEST(CryoSmsUnits, TheUnitsCommandFollowsTheDeviceUnit) {
  struct Case {
    const char* DeviceUnit;
    const char* Command;
    const char* Reply;
  };
  // The supply counts in amps or in tesla only. A device unit of gauss therefore also selects
  // tesla, and the driver converts the values itself.
  for (const Case& c : {Case{"A", "T 0", kUnitsAmps}, Case{"T", "T 1", kUnitsTesla},
                        Case{"G", "T 1", kUnitsTesla}}) {
    ScriptedBus bus("EMVISA", "Field");
    bus.ExpectEveryReplyUsedAtTheEnd();
    bus.script->Reply(c.Command, c.Reply);
    bus.script->Reply("SL 5", kLimit);
    bus.script->Accept("P1");
    bus.KeyValues({{"DeviceUnit", c.DeviceUnit}});
    auto sms = bus.Open<SCryoSMSxxx>([](SCryoSMSxxx& d) { d.SetSettleTime(0ms); });
    const Strings writes = bus.script->Writes();
    ASSERT_GE(writes.size(), 2u) << c.DeviceUnit;
    EXPECT_EQ(writes[0], c.Command) << c.DeviceUnit;
    EXPECT_EQ(writes[1], c.Command) << c.DeviceUnit;
    EXPECT_TRUE(sms->IsReplyValid() || writes.size() > 2) << c.DeviceUnit;
    sms.reset();
  }
}

TEST_F(CryoSmsTest, SettingsInGaussGoOutInTeslaAndComeBackInGauss) {
  SCryoSMSxxx& sms = Open({{"Unit", "G"}});
  // 500 G is 0.05 T, so the command carries 0.05. The value in the reply is converted back, and v,
  // which is both input and result, reads 500 again.
  script->Reply("S% 0.05", "12:00:03 MID SETTING: 0.05 TESLA");
  double v = 500.0;
  EXPECT_TRUE(sms.SetParameter(SCryoSMSxxx::kSetMid, v));
  EXPECT_NEAR(v, 500.0, 1e-9);
  EXPECT_EQ(script->Writes(), Strings{"S% 0.05"});
}

TEST_F(CryoSmsTest, ASetAnsweredByNoAnswerLineIsLoggedAndReadBack) {
  SCryoSMSxxx& sms = Open({});
  CaptureLog log;
  // This line carries no setting, so the driver logs it as a notice and asks for the value with
  // g%. What the supply reports wins: v goes in as 0.2 and comes out as 0.25.
  script->Reply("S% 0.2", "------- busy");
  script->Reply("g%", "12:00:04 MID SETTING: 0.25 TESLA");
  double v = 0.2;
  EXPECT_TRUE(sms.SetParameter(SCryoSMSxxx::kSetMid, v));
  EXPECT_DOUBLE_EQ(v, 0.25);
  EXPECT_EQ(script->Writes(), (Strings{"S% 0.2", "g%"}));
  EXPECT_TRUE(Logged(log, "------- busy", mlNotice));
}

TEST_F(CryoSmsTest, ASetWhoseReplyDoesNotParseFailsAndKeepsTheValue) {
  SCryoSMSxxx& sms = Open({});
  CaptureLog log;
  // A well-formed line about another quantity. It must not be taken for the ramp rate, so the set
  // fails and v keeps the value asked for.
  script->Reply("SR 0.5", "12:00:05 RAMP TARGET: MID");
  double v = 0.5;
  EXPECT_FALSE(sms.SetParameter(SCryoSMSxxx::kSetRampRate, v));
  EXPECT_DOUBLE_EQ(v, 0.5);
  EXPECT_TRUE(Logged(log, "does not hold the setting", mlError));
  // An unscripted command is a bus error: no reply, no value.
  v = 0.7;
  EXPECT_FALSE(sms.SetParameter(SCryoSMSxxx::kSetRampRate, v));
  EXPECT_DOUBLE_EQ(v, 0.7);
}

TEST_F(CryoSmsTest, TheDirectionIsWrittenWithoutAReply) {
  SCryoSMSxxx& sms = Open({});
  // Accept scripts a write that gets no answer. The direction succeeds on the write alone, whereas
  // the heater below needs a reply that confirms it.
  script->Accept("D +");
  script->Accept("D -");
  double up = 1.0, down = 0.0;
  EXPECT_TRUE(sms.SetParameter(SCryoSMSxxx::kSetDirection, up));
  EXPECT_TRUE(sms.SetParameter(SCryoSMSxxx::kSetDirection, down));
  EXPECT_EQ(script->Writes(), (Strings{"D +", "D -"}));
  double heater = 1.0;
  script->Reply("H ON", "12:00:06 HEATER STATUS: ON");
  EXPECT_TRUE(sms.SetParameter(SCryoSMSxxx::kSetHeater, heater));
  EXPECT_DOUBLE_EQ(heater, 1.0);
}

TEST_F(CryoSmsTest, UnitsThatAreNeverConfirmedAreTriedFiveTimes) {
  // Opened in amps, so that T 1 is not sent during the opening and each one counted below comes
  // from SetUnits.
  SCryoSMSxxx& sms = Open({{"DeviceUnit", "A"}}, "T 0", kUnitsAmps);
  script->Reply("T 1", "garbage");
  EXPECT_FALSE(sms.SetUnits(true));
  // Each garbage answer leads to another try and the fifth is the last, so a supply that never
  // confirms cannot hold the driver for ever.
  EXPECT_EQ(script->Writes(), Strings(5, "T 1"));
  EXPECT_FALSE(sms.IsReplyValid());
}

TEST(CryoSmsReplies, RepliesParseByKind) {
  struct Case {
    int32_t Kind;
    bool Amps;
    const char* Reply;
    bool Ok;
    // The second value depends on the kind. For the same OUTPUT line kind 0 gives the volts, 0.8,
    // and kind 1 the sign of the output, -1 for -12.5.
    double First, Second;
  };
  // Amps says which unit the text has to name, so an AMPS line is refused while the supply counts
  // in tesla. Kind 6 gives 0 and the field when holding, but 1 and the starting field when
  // ramping: FROM 1.0 TO 2.0 gives 1.0, not 2.0. For kind 12 OFF is -1, while for the heater, kind
  // 14, it is 0.
  const std::vector<Case> cases = {
      {0, true, "OUTPUT: -12.5 AMPS AT 0.8 VOLTS", true, -12.5, 0.8},
      {1, true, "OUTPUT: -12.5 AMPS AT 0.8 VOLTS", true, -12.5, -1.0},
      {1, false, "12:00:00 OUTPUT: 1.25 TESLA AT 0.8 VOLTS", true, 1.25, 1.0},
      {0, false, "OUTPUT: -12.5 AMPS AT 0.8 VOLTS", false, 0, 0},  // the unit is TESLA
      {6, false, "HOLDING ON TARGET AT 1.5 TESLA", true, 0.0, 1.5},
      {6, false, "12:00:00 RAMP STATUS: RAMPING FROM 1.0 TO 2.0 TESLA", true, 1.0, 1.0},
      {6, false, "12:00:00 RAMP STATUS: QUENCH TRIP", false, 0, 0},
      {3, false, "12:00:00 MID SETTING: 0.05 TESLA", true, 0.05, 0},
      {4, true, "12:00:00 MAX SETTING: 80 AMPS", true, 80, 0},
      {2, false, "12:00:00 LEVEL GAUGE: 312.5 mm", true, 312.5, 0},
      {5, false, "12:00:00 RAMP RATE: 0.1 A/SEC", true, 0.1, 0},
      {7, false, "12:00:00 FIELD CONSTANT: 0.07 T/A", true, 0.07, 0},
      {8, false, "12:00:00 HEATER OUTPUT: 2.5 VOLTS", true, 2.5, 0},
      {13, false, "12:00:00 VOLTAGE LIMIT: 5.0 VOLTS", true, 5.0, 0},
      {9, false, "CURRENT DIRECTION: NEGATIVE", true, -1.0, 0},
      {9, false, "CURRENT DIRECTION: ?", false, 0, 0},
      {11, false, "UNITS: AMPS", true, 0.0, 0},
      {12, false, "PAUSE STATUS: OFF", true, -1.0, 0},
      {12, false, "PAUSE STATUS: ON", true, 1.0, 0},
      {14, false, "HEATER STATUS: SWITCHED OFF AT 0.25 TESLA", true, 0.0, 0.25},
      {14, false, "HEATER STATUS: ON", true, 1.0, 0.0},
      {10, false, "anything", false, 0, 0},
      {15, false, "OUTPUT: 1 TESLA AT 1 VOLTS", false, 0, 0},
      {-1, false, "", false, 0, 0},
  };
  for (const Case& c : cases) {
    double first = 0.0, second = 0.0;
    EXPECT_EQ(SCryoSMSxxx::ParseReplyText(c.Kind, c.Reply, c.Amps, first, second), c.Ok)
        << c.Kind << " " << c.Reply;
    // After a refused reply only the result false counts; the two values are not compared.
    if (!c.Ok) continue;
    EXPECT_DOUBLE_EQ(first, c.First) << c.Kind << " " << c.Reply;
    EXPECT_DOUBLE_EQ(second, c.Second) << c.Kind << " " << c.Reply;
  }
}

TEST(CryoSmsReplies, RepliesFallIntoClasses) {
  // A line needs at least 9 characters to get a class other than 0. The time stamp is tested
  // before the markers: a stamped line that also holds dots is class 2, while the dots without a
  // stamp give class 3.
  const std::vector<std::pair<const char*, int32_t>> cases = {
      {"12:00:00", 0},   // 8 characters
      {"12:00:00 ", 2},  // 9 characters, ':' third and sixth
      {"12:00:00 ........ x", 2},
      {"x ........", 3},
      {"x =======>", 4},
      {"x ------->", 5},
      {"nothing special here", 0},
      {"", 0},
  };
  for (const auto& [reply, cls] : cases) EXPECT_EQ(SCryoSMSxxx::ClassifyReply(reply), cls) << reply;
}

TEST_F(CryoSmsTest, MonitoringShowsTheOutputConvertedToTheField) {
  SCryoSMSxxx& sms =
      Open({{"DeviceUnit", "A"}, {"Current2Field", "0.1 T/A"}, {"ControlInterval", "10 ms"}}, "T 0",
           kUnitsAmps);
  EXPECT_FALSE(sms.IsFieldValid());  // "go" was not answered at opening
  // 5 A × 0.1 T/A = 0.5 T. The reply is scripted only after the opening, so the valid field below
  // can come from monitoring alone.
  script->Reply("go", "12:00:07 OUTPUT: 5.0 AMPS AT 0.8 VOLTS");
  Watchdog watchdog(60s, "monitoring");
  sms.SetMonitoring(true);
  // The readings arrive while the test goes on, so the field is polled; with a control interval of
  // 10 ms this normally takes only a moment.
  EXPECT_TRUE(WaitFor([&] {
    return std::fabs(sms.GetPropImage(SFieldController::kField)->GetValue() - 0.5) < 1e-9;
  }));
  // Monitoring ends before the writes are read, so that no further reading is being sent
  // meanwhile.
  sms.SetMonitoring(false);
  EXPECT_TRUE(sms.IsFieldValid());
  EXPECT_THAT(script->Writes(), Contains("go"));
}

TEST_F(CryoSmsTest, AGoToFieldWithoutReadingsEndsWithTheTimeOut) {
  // No reply to go is scripted, so no reading ever becomes valid and only the timeout of 1 s can
  // end the set.
  SCryoSMSxxx& sms = Open({{"FieldSetTimeout", "1 s"}, {"ControlInterval", "10 ms"}});
  CaptureLog log;
  Watchdog watchdog(60s, "go to field");
  sms.GoToField(0.5, T);
  // GoToField returns before the set is over. True means that the set has ended within 30 s, not
  // that the field was reached; the failure shows only in the log.
  EXPECT_TRUE(sms.WaitForAutoSet(30s));
  EXPECT_TRUE(
      Logged(log, "No valid reading of the current within 1 s; the field is not set.", mlError));
  // In a run the set fails with the same text.
  try {
    // The last argument marks the set as part of a run, where the failure has to reach the caller
    // as an SError and not just the log.
    sms.StartFieldSweep(0.5, T, true);
    ADD_FAILURE() << "the set did not fail";
  } catch (const SError& e) {
    EXPECT_THAT(e.what(), HasSubstr("No valid reading of the current"));
  }
}

TEST_F(CryoSmsTest, ClosingWithoutASessionOnlyDisables) {
  ExpectEveryReplyUsedAtTheEnd(false);  // this supply has no session
  CaptureLog log;
  // Without a registry the device cannot get a session, so loading ends in the communication error
  // state instead of throwing.
  auto sms = std::make_unique<SCryoSMSxxx>("Field", nullptr, nullptr);
  sms->LoadSettings(nullptr);
  EXPECT_EQ(sms->GetState(), SDeviceImage::kStateCommError);
  double v = 1.0;
  // Without a session a set returns false and a query an empty text.
  EXPECT_FALSE(sms->SetParameter(SCryoSMSxxx::kSetMid, v));
  EXPECT_EQ(sms->Query(0), "");
  sms->Close();
  EXPECT_EQ(sms->GetState(), SDeviceImage::kStateDisabled);
  // Not even P1 is written, as there is no session to carry it; Close only changes the state.
  EXPECT_TRUE(script->Writes().empty());
}

TEST(CryoSmsFactory, TheKeywordMakesTheDriver) {
  ASSERT_NE(FindDeviceCreator("CRYOSMSxxx"), nullptr);
  // The creator has to cope with null settings and registry, since making a device does not open
  // it. It returns a base pointer, so the cast proves which driver the keyword selects.
  auto device = FindDeviceCreator("CRYOSMSxxx")("Magnet", nullptr, nullptr);
  EXPECT_NE(dynamic_cast<SCryoSMSxxx*>(device.get()), nullptr);
}

// The session set-up as the GPIB library sees it.
TEST(CryoSmsGpib, TheSessionIsPreparedForTheSupply) {
  FakeLibrary fake("gpib");
  // The fake keeps its recorded calls until it is reset, so this comes before anything that opens
  // the supply.
  fake.Get<FakeGpibResetFn>("FakeGpibReset")();
  InstallBusInterfaces();
  SIniFileEx ini("");
  ini.WriteString("interfaces", "EMVISA", fake.Path());
  ini.WriteString("Magnet", "VISAresName", "GPIB::5::INSTR");
  SDeviceInterface registry(&ini);
  auto sms = std::make_unique<SCryoSMSxxx>("Magnet", &ini, &registry);
  // Set before LoadSettings, which opens the session and would otherwise wait the full settle
  // time.
  sms->SetSettleTime(0ms);
  sms->LoadSettings(&ini);
  const Strings calls = fake.Calls("FakeGpib");
  EXPECT_THAT(calls, Contains("ibconfig(16,6,1)"));
  // End of string 0x140A: reads end at a line feed compared on all 8 bits.
  EXPECT_THAT(CallsOf(calls, "ibeos"), ElementsAre("ibeos(16,5130)"));
  // Commands go out through the asynchronous ibwrta, and the check below shows that the blocking
  // ibwrt is not used. Without a DeviceUnit key the first command selects tesla.
  const Strings writes = CallsOf(calls, "ibwrta");
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.front(), "ibwrta(16,T 1)");
  EXPECT_TRUE(CallsOf(calls, "ibwrt").empty());
  sms.reset();
}

}  // namespace
