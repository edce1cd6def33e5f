// "ER032M": the Bruker field controller on the scripted VISA session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/ini_file.h"
#include "drivers/field/er032m.h"
#include "framework/scripted_bus.h"
#include "interfaces/logged.h"
#include "runner/device_factory.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using Er = SER032M;

// Drives a magnetic field controller on a scripted session and checks the commands for centre,
// sweep width, address and sweep time, along with the values the properties keep. Open writes the
// keys, scripts the first centre and width command and sets the write log aside, after which Set
// and Value act on the device. A larger change of centre is followed by status polls, so such
// tests script an "LE" reply first. Refused or failed requests surface from Set as SError. The
// last tests need no session: they cover status parsing, key handling and the factory.
class Er032mTest : public ::testing::Test, protected ScriptedBus {
protected:
  Er032mTest() : ScriptedBus("NIVISA", "Field") {
    script->Accept("MO0");
    ExpectEveryReplyUsedAtTheEnd();
  }
  // All status digits zero means not busy. Only tests that poll call this, since an unused reply
  // fails the check at the end.
  void Idle() { script->Reply("LE", "LE0000"); }
  // Destroys the device while the scripted session and the settings in the base class still exist.
  ~Er032mTest() override { er_.reset(); }

  // Opens with these keys; the opening's writes are kept in opening_.
  Er& Open(const std::vector<std::pair<std::string, std::string>>& keys,
           const std::string& initial) {
    // The keys have to be in place before the device is created, as it takes its unit and
    // correction from them.
    for (const auto& [k, v] : keys) ini.WriteString(Section(), k, v);
    script->Accept(initial);
    er_ = ScriptedBus::Open<Er>([](Er& er) {
      // Twenty polls, 1 ms apart, keep the busy test short; that test counts exactly this number.
      er.SetStatusPolling(20, 1ms);
      er.SetRemoteModeWait(0ms);
    });
    opening_ = script->Writes();
    script->ClearWrites();
    return *er_;
  }
  // Does not catch anything, so a test can expect the SError of a failed command.
  void Set(int32_t index, double value) {
    SInputCommand command(er_.get(), index, 1, kActionSet, value, nullptr, 1);
    er_->DoCommand(command, false);
  }
  double Value(int32_t index) { return er_->GetPropImage(index)->GetValue(); }
  void SweepTimeAndWidthCases();

  std::unique_ptr<Er> er_;
  Strings opening_;
};

TEST_F(Er032mTest, OpeningSendsRemoteModeThenTheCentreAndWidthShown) {
  Er& er = Open({{"Unit", "T"}}, "CF3200\rSW500");
  // The commands are in gauss whatever the unit: 0.32 T goes out as CF3200 and 0.05 T as SW500,
  // joined by a carriage return in a single write.
  EXPECT_EQ(opening_, (Strings{"MO0", "CF3200\rSW500"}));
  EXPECT_EQ(er.GetState(), SDeviceImage::kStateIdle);
  EXPECT_EQ(er.GetDescription(), "Bruker magnetic field controller ER032M, B-H15.");
  EXPECT_DOUBLE_EQ(Value(Er::kCenterField), 0.32);
  EXPECT_DOUBLE_EQ(Value(Er::kSweep), 0.05);
  EXPECT_EQ(er.GetPropImage(Er::kField)->GetUnit(), "T");
}

TEST_F(Er032mTest, ACentreInsideTheWindowSendsTheCentreOnly) {
  Idle();
  Open({{"Unit", "T"}}, "CF3200\rSW500");
  script->Accept("CF3500");
  // The width is unchanged, so no SW command is sent with the new centre.
  Set(Er::kCenterField, 0.35);
  // A step of 0.03 T: the controller is polled until it is no longer busy.
  EXPECT_EQ(script->Writes(), (Strings{"CF3500", "LE"}));
  EXPECT_DOUBLE_EQ(Value(Er::kCenterField), 0.35);
}

TEST_F(Er032mTest, AddressesLieInTheSweepWindow) {
  Idle();
  Open({{"Unit", "T"}}, "CF3200\rSW500");
  script->Accept("CF3500");
  Set(Er::kCenterField, 0.35);
  // From here on a new Field selects an address within the window instead of moving the centre.
  Set(Er::kAlgorithm, Er::kAlgorithmAddress);
  struct Case {
    double Field;
    const char* Write;
  };
  // The window is 0.35 T plus and minus half of 0.05 T, from 0.325 to 0.375. 0.36 lies 0.035/0.05
  // = 0.7 of the way up and gives 2867; the lower edge gives 1, not 0.
  for (const Case& c : {Case{0.36, "SS2867"}, Case{0.325, "SS1"}, Case{0.375, "SS4095"}}) {
    script->Accept(c.Write);
    script->ClearWrites();
    CaptureLog log;
    Set(Er::kField, c.Field);
    EXPECT_EQ(script->Writes(), Strings{c.Write}) << c.Field;
    // The property shows the requested field, even where the address was held at 4095.
    EXPECT_DOUBLE_EQ(Value(Er::kField), c.Field);
    // 0.375 would be 4096, past the 12 bits: held at 4095 and said so.
    EXPECT_EQ(Logged(log, "address 4095 is sent", mlWarning), c.Field == 0.375) << c.Field;
  }
  // Outside the window: refused, Field keeps its value.
  script->ClearWrites();
  CaptureLog log;
  EXPECT_THROW(Set(Er::kField, 0.40), SError);
  EXPECT_TRUE(script->Writes().empty());
  // 0.375 is left from the last case of the loop.
  EXPECT_DOUBLE_EQ(Value(Er::kField), 0.375);
  EXPECT_TRUE(Logged(log, "Setting of address is failed.", mlError));
}

TEST_F(Er032mTest, FieldsOutsideTheControllerRangeAreRefused) {
  Open({{"Unit", "T"}}, "CF3200\rSW500");
  CaptureLog log;
  // A direct call reports the refusal by returning false; the same centre requested through a
  // command ends in an exception. In both cases nothing is written.
  EXPECT_FALSE(er_->SetupField(2.4, 0.05));
  EXPECT_TRUE(Logged(log, "Wrong CenterField(2.400000) or Sweep (0.050000) settings.", mlError));
  EXPECT_THROW(Set(Er::kCenterField, 2.4), SError);
  EXPECT_DOUBLE_EQ(Value(Er::kCenterField), 0.32);
  EXPECT_TRUE(script->Writes().empty());
}

TEST_F(Er032mTest, AFieldOfThirtyThousandGaussKeepsTheOldValue) {
  Idle();
  Open({{"Unit", "G"}}, "CF3200\rSW500");
  // Either order of the two is taken.
  ExpectEveryReplyUsedAtTheEnd(false);
  // With the address algorithm not selected, a field is set by moving the centre and making the
  // width zero, both in one write. Only one of the two orders gets used, so the end check had to
  // be switched off.
  script->Accept("SW0\rCF3400");
  script->Accept("CF3400\rSW0");
  Set(Er::kField, 3400);
  EXPECT_DOUBLE_EQ(Value(Er::kField), 3400);
  script->ClearWrites();
  CaptureLog log;
  // 30000 G is 3 T. The request is refused before anything is sent, so the property and the
  // controller both stay at 3400.
  EXPECT_THROW(Set(Er::kField, 30000), SError);
  EXPECT_DOUBLE_EQ(Value(Er::kField), 3400);
  EXPECT_TRUE(script->Writes().empty());
  EXPECT_TRUE(Logged(log, "Wrong CenterField", mlError));
}

TEST_F(Er032mTest, AControllerThatStaysBusyFailsTheCommand) {
  Open({{"Unit", "T"}}, "CF3200\rSW500");
  // This reply stays in force, so each poll finds the controller busy until the attempts run out.
  script->Reply("LE", "LE0001");
  script->Accept("CF3500");
  CaptureLog log;
  EXPECT_THROW(Set(Er::kCenterField, 0.35), SError);
  EXPECT_TRUE(Logged(log, "Can't setup the field.", mlError));
  const Strings writes = script->Writes();
  // The centre command went out first; the failure comes from the polls after it, one "LE" for
  // each of the 20 attempts.
  EXPECT_EQ(std::count(writes.begin(), writes.end(), "LE"), 20);
}

TEST_F(Er032mTest, TheCorrectionIsSentOnceAndNeverKept) {
  Idle();
  Er& er = Open({{"Unit", "G"}, {"FldCorrection0", "5 G"}}, "CF3205\rSW500");
  // The correction is added to the centre only: 3200 + 5 gives CF3205, while the width stays at
  // 500.
  EXPECT_EQ(opening_, (Strings{"MO0", "CF3205\rSW500"}));
  // The property keeps the uncorrected value. Storing 3205 would add the 5 G again at the next
  // setting.
  EXPECT_DOUBLE_EQ(Value(Er::kCenterField), 3200);
  // The same request again: the controller holds it already.
  Set(Er::kCenterField, 3200);
  EXPECT_TRUE(script->Writes().empty());
  script->Accept("CF3305");
  Set(Er::kCenterField, 3300);
  Set(Er::kCenterField, 3300);
  // Two equal requests give one command and one poll, because the second matches what the
  // controller already holds.
  EXPECT_EQ(script->Writes(), (Strings{"CF3305", "LE"}));
  EXPECT_DOUBLE_EQ(Value(Er::kCenterField), 3300);
  EXPECT_DOUBLE_EQ(er.ApplyCorrection(3300, true), 3305);
}

void Er032mTest::SweepTimeAndWidthCases() {
  Open({{"Unit", "G"}}, "CF3200\rSW500");
  EXPECT_EQ(opening_, (Strings{"MO0", "CF3200\rSW500"}));
  script->Accept("TM2.5");
  Set(Er::kTime, 2.5);
  EXPECT_DOUBLE_EQ(Value(Er::kTime), 2.5);
  script->Accept("SW200");
  Set(Er::kSweep, 200);
  EXPECT_DOUBLE_EQ(Value(Er::kSweep), 200);
  // A change of width alone sends no centre command and is not followed by a poll.
  EXPECT_EQ(script->Writes(), (Strings{"TM2.5", "SW200"}));
}

TEST_F(Er032mTest, SweepTimeAndWidthAreWrittenAsShown) { SweepTimeAndWidthCases(); }

TEST_F(Er032mTest, SweepTimeAndWidthKeepTheirPointUnderACommaLocale) {
  RUN_UNDER_COMMA_LOCALE(SweepTimeAndWidthCases());
}

TEST(Er032mStatus, StatusDigitsBecomeBits) {
  const std::vector<std::pair<const char*, int32_t>> cases = {
      {"LE0021", 0x3}, {"LE0004", 0x8}, {"LE1234", 0xF}, {"LE0000", 0},    {"XX0021", 0},
      {"LE", 0},       {"LEzz", 0},     {"", 0},         {"LE 0001", 0x1}, {"LE5678", 0},
  };
  // A digit from 1 to 4 sets the bit one below its value, wherever it stands: 0021 gives bits 1
  // and 0, or 0x3, and 0004 gives 0x8. Other digits set nothing, and a reply without the "LE"
  // prefix or without digits gives 0.
  for (const auto& [reply, bits] : cases) EXPECT_EQ(Er::ParseStatus(reply), bits) << reply;
}

TEST(Er032mKeys, KeysAreNormalisedAndASecondOrderBeyondOneIsRefused) {
  SIniFileEx ini("");
  ini.WriteString("Field", "Unit", "T");
  ini.WriteString("Field", "FldCorrection0", "0.5 mT");
  ini.WriteString("Field", "Interface", "GPIB");
  Er er("Field", &ini, nullptr);
  EXPECT_EQ(er.GetUnit(), Er::kUnitT);
  // The interface name GPIB is stored as NIVISA.
  EXPECT_EQ(er.GetInterfaceType(), "NIVISA");
  // With only order 0 defined, order 2 would leave a gap and is refused with a null result.
  EXPECT_EQ(er.DefineConfigKey("FldCorrection2", "1 G", ""), nullptr);
  ASSERT_NE(er.FindConfigKey("FldCorrection0"), nullptr);
  // 0.5 mT is 0.0005 T, so 0.3 becomes 0.3005; the refused key adds nothing.
  EXPECT_DOUBLE_EQ(er.ApplyCorrection(0.3, true), 0.3005);
  EXPECT_NE(er.GetInfoText(SDeviceImage::kInfoDevice, 0).find("Algorithm description:"),
            std::string::npos);
}

TEST(Er032mFactory, TheKeywordMakesTheDriver) {
  ASSERT_NE(FindDeviceCreator("ER032M"), nullptr);
  // The driver can be constructed without settings, as both pointers are null here.
  auto device = FindDeviceCreator("ER032M")("Field", nullptr, nullptr);
  EXPECT_NE(dynamic_cast<SER032M*>(device.get()), nullptr);
}

}  // namespace
