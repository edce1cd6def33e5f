// "OxfordIPS" on the scripted GPIB session: every command of the supply is
// answered, and each command is one exchange, so an answer never waits to be
// taken for the next reading.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include "core/error.h"
#include "drivers/field/oxford_ips.h"
#include "drivers/field_test_util.h"
#include "framework/scripted_bus.h"
#include "interfaces/logged.h"
#include "runner/device_factory.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
// Checks the magnet supply driver against a scripted GPIB session that pairs commands with replies
// and records what was written. The fixture scripts the identification and the closing command,
// and a test adds the readings it needs before the step that asks for them. Open then sets the
// opening's commands aside, so later checks see only what the test itself caused. The last two
// tests need no session: one covers the reply parser, the other the factory keyword.
constexpr uint8_t T = SFieldController::kUnitT;

class OxfordIpsTest : public ScriptedDeviceTest<SOxfordIPS> {
protected:
  OxfordIpsTest() : ScriptedDeviceTest("EMVISA", "Field") {
    script->Reply("V", "IPS120-10  Version 3.07");
    script->Reply("A0", "A");
    // A scripted reply that nobody asks for fails the test, so a command the driver stops sending
    // is noticed.
    ExpectEveryReplyUsedAtTheEnd();
  }

  // A reply to "R 16" has to be scripted before this call if the opening's output read is to
  // succeed.
  SOxfordIPS& Open(const FieldKeys& keys) {
    KeyValues(keys);
    OpenFromSection();
    opening_ = script->Writes();
    script->ClearWrites();
    return *device;
  }

  Strings opening_;
};

TEST_F(OxfordIpsTest, OpeningReadsTheIdentificationAndTheOutput) {
  script->Reply("R 16", "R+2.5000");
  SOxfordIPS& ips = Open({{"Current2Field", "0.1 T/A"}});
  // The identification is asked for first, then the output.
  EXPECT_EQ(opening_, (Strings{"V", "R 16"}));
  EXPECT_EQ(ips.GetIdentity(), "IPS120-10  Version 3.07");
  EXPECT_EQ(ips.GetState(), SDeviceImage::kStateIdle);
  EXPECT_EQ(ips.GetDescription(), "Oxford superconducting Magnet Power Supply IPS120-10");
  // 2.5 A x 0.1 T/A = 0.25 T.
  EXPECT_NEAR(ips.GetPropImage(SFieldController::kField)->GetValue(), 0.25, 1e-12);
  // Destroying the device closes it, and closing sends "A0".
  device.reset();
  EXPECT_EQ(script->Writes(), Strings{"A0"});
  ExpectEveryReplyUsed();
}

TEST_F(OxfordIpsTest, AnUnreadableOutputGivesTheLastGoodReadingAsNotValid) {
  script->Reply("R 16", "R+2.5000");
  // Replies to the same command are used in order: the first serves the opening, this one the read
  // below.
  script->Reply("R 16", "E");
  SOxfordIPS& ips = Open({{"Current2Field", "0.1 T/A"}});
  bool valid = true;
  EXPECT_NEAR(ips.ReadField(T, valid), 0.25, 1e-12);
  EXPECT_FALSE(valid);
  // One exchange only: a refused reading is not repeated within the call.
  EXPECT_EQ(script->Writes(), Strings{"R 16"});
}

TEST_F(OxfordIpsTest, ParametersAreReadAsRAndANumber) {
  // The opening's output read answers: no failure puts the replies out of step.
  script->Reply("R 16", "R+0.0000");
  SOxfordIPS& ips = Open({});
  script->Reply("R 7", "R-1.2500");
  double v = 0.0;
  EXPECT_TRUE(ips.ReadParameter(7, v));
  EXPECT_DOUBLE_EQ(v, -1.25);
  EXPECT_EQ(script->Writes(), Strings{"R 7"});
  // Not "R" and a number: nothing delivered.
  script->Reply("R 8", "?R8");
  // A value no reply contains, to show that a failed read leaves the caller's variable alone.
  v = 3.0;
  EXPECT_FALSE(ips.ReadParameter(8, v));
  EXPECT_DOUBLE_EQ(v, 3.0);
  EXPECT_TRUE(Logged(log, "'R 8' failed: unreadable reply '?R8'", mlError));
}

TEST_F(OxfordIpsTest, TheActivityAnswerIsNotTakenForTheNextReading) {
  // The opening's output read answers: no failure puts the replies out of step.
  script->Reply("R 16", "R+0.0000");
  SOxfordIPS& ips = Open({});
  script->Reply("A1", "A");
  script->Reply("R 7", "R+0.7500");
  // The exchange has to take the "A" as its own answer; left on the bus, it would be read as the
  // reply to "R 7".
  EXPECT_TRUE(ips.SetActivity(1));
  double v = 0.0;
  EXPECT_TRUE(ips.ReadParameter(7, v));
  EXPECT_DOUBLE_EQ(v, 0.75);
  EXPECT_EQ(script->Writes(), (Strings{"A1", "R 7"}));
}

TEST_F(OxfordIpsTest, OnlyTheFourActivitiesAreSent) {
  SOxfordIPS& ips = Open({});
  // -1 and 4 lie just outside the codes 0 to 3. They are refused before anything reaches the bus.
  for (int32_t code : {-1, 4, 100}) EXPECT_FALSE(ips.SetActivity(code)) << code;
  EXPECT_TRUE(script->Writes().empty());
}

TEST_F(OxfordIpsTest, ClosingWithoutASessionSendsNothing) {
  ExpectEveryReplyUsedAtTheEnd(false);  // this supply has no session
  auto ips = std::make_unique<SOxfordIPS>("Field", nullptr, nullptr);
  ips->LoadSettings(nullptr);
  // Without a session, loading ends in a communication error, and closing from there must still
  // reach the disabled state.
  EXPECT_EQ(ips->GetState(), SDeviceImage::kStateCommError);
  ips->Close();
  EXPECT_EQ(ips->GetState(), SDeviceImage::kStateDisabled);
  EXPECT_TRUE(script->Writes().empty());
}

TEST_F(OxfordIpsTest, MonitoringShowsTheOutputConvertedToTheField) {
  SOxfordIPS& ips = Open({{"Current2Field", "0.1 T/A"}, {"ControlInterval", "10 ms"}});
  EXPECT_FALSE(ips.IsFieldValid());  // the output was not answered at opening
  script->Reply("R 16", "R+5.0000");
  // Ends a hung test. It is longer than the 20 s of the loop below, so a field that merely never
  // arrives fails as an ordinary expectation.
  Watchdog watchdog(60s, "monitoring");
  ips.SetMonitoring(true);
  const auto end = std::chrono::steady_clock::now() + 20s;
  // Monitoring updates the property in its own time, so the test polls until 5 A x 0.1 T/A = 0.5 T
  // shows or the time is up.
  while (std::fabs(ips.GetPropImage(SFieldController::kField)->GetValue() - 0.5) > 1e-9 &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  ips.SetMonitoring(false);
  EXPECT_NEAR(ips.GetPropImage(SFieldController::kField)->GetValue(), 0.5, 1e-9);
  double amps = 0.0;
  // In amperes the output comes back as the supply gave it, without Current2Field.
  EXPECT_TRUE(ips.ReadOutput(amps, SFieldController::kUnitA));
  EXPECT_DOUBLE_EQ(amps, 5.0);
}

TEST_F(OxfordIpsTest, AGoToFieldWithoutReadingsEndsWithTheTimeOut) {
  SOxfordIPS& ips = Open({{"FieldSetTimeout", "1 s"}, {"ControlInterval", "10 ms"}});
  script->Reply("R 16", "E");  // the supply refuses the reading
  Watchdog watchdog(60s, "go to field");
  ips.GoToField(0.5, T);
  // True means only that the attempt ended within 30 s, not that the field was reached; the
  // failure shows in the log.
  EXPECT_TRUE(ips.WaitForAutoSet(30s));
  EXPECT_TRUE(
      Logged(log, "No valid reading of the current within 1 s; the field is not set.", mlError));
}

TEST(OxfordIpsReplies, OnlyRAndANumberIsAReading) {
  struct Case {
    const char* Reply;
    bool Ok;
    double Value;
  };
  // The number must follow the R directly and fill the rest of the reply. Blanks, a second sign,
  // trailing text and "inf" are refused, though strtod by itself would accept a leading blank or
  // "inf".
  for (const Case& c :
       {Case{"R+5.0000", true, 5.0}, Case{"R-0.25", true, -0.25}, Case{"R12", true, 12.0},
        Case{"R", false, 0}, Case{"R+", false, 0}, Case{"A", false, 0}, Case{"5.0", false, 0},
        Case{"", false, 0}, Case{"Rx", false, 0}, Case{"R 5", false, 0}, Case{"R\t5", false, 0},
        Case{"R1.5x", false, 0}, Case{"R+-1", false, 0}, Case{"Rinf", false, 0}}) {
    const std::optional<double> v = STextLink::ParseNumberAfter(c.Reply, "R");
    EXPECT_EQ(v.has_value(), c.Ok) << c.Reply;
    if (c.Ok) {
      EXPECT_DOUBLE_EQ(*v, c.Value) << c.Reply;
    }
  }
}

TEST(OxfordIpsFactory, TheKeywordMakesTheDriver) {
  // Fatal, because the creator found here is called on the next line.
  ASSERT_NE(FindDeviceCreator("OxfordIPS"), nullptr);
  auto device = FindDeviceCreator("OxfordIPS")("Magnet", nullptr, nullptr);
  EXPECT_NE(dynamic_cast<SOxfordIPS*>(device.get()), nullptr);
}

}  // namespace
