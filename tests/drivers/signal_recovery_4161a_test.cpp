// The Signal Recovery 4161A against a scripted instrument: the exact writes,
// and what each reply delivers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "detector_test_util.h"
#include "drivers/digitizers/signal_recovery_4161a.h"
#include "generator_test_util.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SR4161ATest : public ::testing::Test {
protected:
  std::unique_ptr<SSignalRecovery4161A> Open(const std::string& interfaceType = "NIVISA") {
    bench = std::make_unique<ScriptedBus>("NIVISA", "Gen", GeneratorKeys(interfaceType));
    bench->ExpectEveryReplyUsedAtTheEnd();
    bench->script->Reply("ID", "4161A\n");
    bench->script->AcceptOthers();
    return bench->Open<SSignalRecovery4161A>();
  }

  CaptureLog log;
  std::unique_ptr<ScriptedBus> bench;
  DeliveryRecorder recorder;
};

TEST_F(SR4161ATest, OpeningAndModeChangesWriteTheirCommands) {
  auto adc = Open();
  EXPECT_EQ(adc->GetState(), SDeviceImage::kStateIdle);
  EXPECT_THAT(bench->script->Writes(), ElementsAre("ID", "DSPON;CSF;BSYOFF"));
  EXPECT_THAT(log.Texts(mlNotice), ::testing::Contains("4161A"));
  bench->script->ClearWrites();
  adc->ChangeMode(SDeviceImage::kStateRun);
  adc->ResetToIdle();
  EXPECT_THAT(bench->script->Writes(),
              ElementsAre("DSPOFF", "BSYON", "SSF", "CSF", "BSYOFF", "DSPON"));
}

TEST_F(SR4161ATest, AConfigurationNamingEMVISAIsOpenedAsNIVISA) {
  auto adc = Open("EMVISA");
  EXPECT_EQ(adc->GetState(), SDeviceImage::kStateIdle);
  EXPECT_THAT(log.Texts(mlNotice), ::testing::Contains("Interface EMVISA is opened as NIVISA."));
}

TEST_F(SR4161ATest, ArmNamesTheBoundInputsAndTheReplyGoesToThem) {
  struct Case {
    bool a, b;
    std::string arm, reply;
    std::vector<double> toA, toB;
  };
  const std::vector<Case> cases = {
      {true, true, "SAB", "1.5,-2.5\n", {1.5}, {-2.5}},
      {true, false, "SA", "1.5,-2.5\n", {1.5}, {}},
      {false, true, "SB", "0.75\n", {}, {0.75}},
      // One number for two inputs: B gets nothing.
      {true, true, "SAB", "0.75\n", {0.75}, {}},
      {true, true, "SAB", "junk\n", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arm + " <- " + c.reply);
    auto adc = Open();
    recorder.Clear();
    bench->script->ClearWrites();
    if (c.a) BindForRecording(*adc, recorder, 0);
    if (c.b) BindForRecording(*adc, recorder, 1);
    // The instrument answers the arm with its readings; the driver reads them at the data request.
    bench->script->Reply(c.arm, c.reply);
    CommandAt(*adc, ArmDevCommand, kActionNone, 0);
    CommandAt(*adc, GetDataCommand, kActionNone, 0);
    EXPECT_THAT(bench->script->Writes(), ElementsAre(c.arm));
    EXPECT_EQ(recorder.Values(0), c.toA);
    EXPECT_EQ(recorder.Values(1), c.toB);
  }
}

TEST_F(SR4161ATest, NoReplyIsLogged) {
  auto adc = Open();
  BindForRecording(*adc, recorder, 0);
  CommandAt(*adc, GetDataCommand, kActionNone, 0);
  EXPECT_THAT(recorder.Values(0), IsEmpty());
  EXPECT_THAT(log.Texts(mlError),
              ::testing::Contains(::testing::HasSubstr("No responce from the device.")));
}

// A reply short of values fails the point, and its line quotes the reply as
// one line of text, cut short: an instrument that babbles cannot split or
// flood the log.
TEST_F(SR4161ATest, AReplyShortOfValuesIsQuotedEscapedAndCutShort) {
  struct Case {
    std::string reply, logged;
  };
  const std::vector<Case> cases = {
      {"junk\n", "'SAB' failed: the reply carries 0 of 2 values: 'junk'"},
      {"0.75\r\n", "'SAB' failed: the reply carries 1 of 2 values: '0.75'"},
      {"1.5\r2\x07\n", "the reply carries 0 of 2 values: '1.5\\r2\\x07'"},
      {std::string(60, 'x') + "\n",
       "the reply carries 0 of 2 values: '" + std::string(40, 'x') + "...'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto adc = Open();
    log.Clear();
    BindForRecording(*adc, recorder, 0);
    BindForRecording(*adc, recorder, 1);
    bench->script->Reply("SAB", c.reply);
    CommandAt(*adc, ArmDevCommand, kActionNone, 0);
    CommandAt(*adc, GetDataCommand, kActionNone, 0);
    const std::vector<std::string> errors = log.Texts(mlError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], ::testing::HasSubstr(c.logged));
    for (const char ch : errors[0]) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << errors[0];
    EXPECT_NE(adc->TakeCommandFailure(), "");
  }
}

TEST_F(SR4161ATest, ASuspendedDeviceIgnoresCommands) {
  auto adc = Open();
  bench->script->ClearWrites();
  BindForRecording(*adc, recorder, 0);
  adc->SetState(SDeviceImage::kStateSuspended);
  CommandAt(*adc, ArmDevCommand, kActionNone, 0);
  EXPECT_THAT(bench->script->Writes(), IsEmpty());
}

}  // namespace
