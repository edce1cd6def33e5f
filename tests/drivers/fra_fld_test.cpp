// "FRAFLD": the homebuilt field controller's code bytes on the scripted
// serial session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "core/error.h"
#include "drivers/field/fra_fld.h"
#include "drivers/field_test_util.h"
#include "field_units.h"
#include "framework/scripted_bus.h"
#include "interfaces/logged.h"
#include "runner/device_factory.h"
#include "test_support.h"

namespace {

using ::testing::HasSubstr;
using Strings = std::vector<std::string>;
using Fra = SFraFLD;
const std::string kLatch = "\xE0";
const std::string kIdle = "\xC0";
const Strings kReadRequest = {"\xD0", "\xC0\xC2", "\xC0\xC4", "\xC0\xC8"};

std::string FraBytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

class FraFldTest : public ::testing::Test, protected ScriptedBus {
protected:
  // The latch, idle and read-request bytes of every operation; each test uses
  // some, so no every-reply check.
  FraFldTest() : ScriptedBus("COMMON", "Field") {
    script->Accept(kLatch);
    script->Accept(kIdle);
    // The last byte pair of a read request is answered by the test.
    for (std::size_t i = 0; i + 1 < kReadRequest.size(); ++i) script->Accept(kReadRequest[i]);
  }
  ~FraFldTest() override { fra_.reset(); }

  // Unit G and 1 A = 1 G unless the keys say otherwise.
  Fra& Open(FieldKeys keys = {}) {
    keys.insert(keys.begin(), {{"Interface", "COMMON"},
                               {"Unit", "G"},
                               {"Current2Field", "0.0001 T/A"},
                               {"ControlInterval", "10 ms"}});
    KeyValues(keys);
    fra_ = ScriptedBus::Open<Fra>();
    script->ClearWrites();
    return *fra_;
  }
  // The code's bytes as written, then latched.
  static Strings CodeWrites(int32_t code) { return {Fra::EncodeCode(code), kLatch, kIdle}; }

  std::unique_ptr<Fra> fra_;
};

TEST(FraFldCode, BytesCarrySixBitsAndAnAddressInReversedOrder) {
  EXPECT_EQ(Fra::ReverseBits8(0x01), 0x80);
  EXPECT_EQ(Fra::ReverseBits8(0x02), 0x40);
  EXPECT_EQ(Fra::ReverseBits8(0x80), 0x01);
  EXPECT_EQ(Fra::CodeOf(0.0, 800.0), 0x20000);
  EXPECT_EQ(Fra::EncodeCode(0x20000), FraBytes({0x80, 0x40, 0x01}));
  EXPECT_EQ(Fra::DecodeCode(0x01, 0x40, 0x80), 0x20000);
  EXPECT_NEAR(Fra::ValueOf(0x20000, 800.0), -0.0000908, 5e-8);
  for (int32_t code : {0, 1, 0x3f, 0x40, 0x1234, 0x20000, 0x3ffff}) {
    const std::string b = Fra::EncodeCode(code);
    // Read back high six bits first.
    EXPECT_EQ(Fra::DecodeCode(static_cast<uint8_t>(b[2]), static_cast<uint8_t>(b[1]),
                              static_cast<uint8_t>(b[0])),
              code)
        << code;
  }
}

TEST_F(FraFldTest, FieldsBecomeCodesWithinTheCodeRange) {
  Fra& fra = Open();
  struct Case {
    double Field;  // G, 1 A each
    int32_t Code;
    bool Limited;
  };
  const std::vector<Case> cases = {
      {0.0, 0x20000, false},
      {30.0, 0, true},         // a negative code
      {-30.0, 0x3ffff, true},  // above the range
      {10.0, static_cast<int32_t>(Fra::CodeOf(10.0, 800.0)), false},
  };
  for (const Case& c : cases) {
    script->Accept(Fra::EncodeCode(c.Code));
    script->ClearWrites();
    CaptureLog log;
    fra.SetField(c.Field, G);
    EXPECT_EQ(script->Writes(), CodeWrites(c.Code)) << c.Field;
    EXPECT_EQ(Logged(log, "Field code exceeds the range 0-0x3ffff.", mlNotice), c.Limited)
        << c.Field;
    const double shown = c.Limited ? Fra::ValueOf(c.Code, 800.0) : c.Field;
    EXPECT_NEAR(fra.GetPropImage(SFieldController::kField)->GetValue(), shown, 1e-9) << c.Field;
  }
}

TEST_F(FraFldTest, ReadingDecodesThreeBytesAndAShortReadIsNotValid) {
  Fra& fra = Open();
  script->Reply("\xC0\xC8", FraBytes({0x01, 0x40, 0x80}));
  bool valid = false;
  EXPECT_NEAR(fra.ReadField(G, valid), -0.0000908, 5e-8);
  EXPECT_TRUE(valid);
  Strings expected = kReadRequest;
  EXPECT_EQ(script->Writes(), expected);
}

TEST_F(FraFldTest, AReadOfTwoBytesIsNotValid) {
  Fra& fra = Open();
  script->Reply("\xC0\xC8", FraBytes({0x01, 0x40}));
  bool valid = true;
  fra.ReadField(G, valid);
  EXPECT_FALSE(valid);
}

TEST_F(FraFldTest, AWriteThenAReadGivesTheValueWithinOneCodeStep) {
  // In T, with a field table where A and G differ.
  Fra& fra = Open({{"Unit", "T"}, {"Current2Field", "0.01 T/A"}, {"CenterField", "0.3 T"}});
  constexpr uint8_t kA = SFieldController::kUnitA;
  const double field = 0.3123;
  const int32_t code = static_cast<int32_t>(Fra::CodeOf(fra.ConvertField(T, field, kA), 800.0));
  const std::string written = Fra::EncodeCode(code);
  script->Accept(written);
  fra.SetField(field, T);
  script->Reply("\xC0\xC8", std::string{written[2], written[1], written[0]});
  bool valid = false;
  const double read = fra.ReadField(T, valid);
  EXPECT_TRUE(valid);
  EXPECT_NEAR(read, field, fra.ConvertFieldSpan(kA, Fra::kUnitsPerCode, T));
  EXPECT_NE(read, field);  // the half step lost in the code
}

// A write the supply does not take is the device's failure, for the run
// loop, logged once by the link: the field keeps its value.
TEST_F(FraFldTest, AFailedWriteKeepsTheFieldAndFailsTheCommand) {
  Fra& fra = Open();
  script->Accept(Fra::EncodeCode(0x20000));
  fra.SetField(0.0, G);
  fra.TakeCommandFailure();
  CaptureLog log;
  // The code of 5 G is not scripted: the write fails.
  fra.SetField(5.0, G);
  EXPECT_EQ(fra.GetPropImage(SFieldController::kField)->GetValue(), 0.0);
  EXPECT_TRUE(Logged(log, "failed: the write failed", mlError));
  EXPECT_THAT(fra.TakeCommandFailure(), ::testing::StartsWith("'field code 0x"));
  SInputCommand set(&fra, SFieldController::kField, 1, kActionSet, 5.0, nullptr, 1);
  fra.DoCommand(set, false);
  EXPECT_EQ(fra.GetPropImage(SFieldController::kField)->GetValue(), 0.0);
  EXPECT_THAT(fra.TakeCommandFailure(), ::testing::StartsWith("'field code 0x"));
  EXPECT_EQ(log.Texts(mlError).size(), 1u) << "the same failure again adds no line";
}

// A ramp ends at the step the supply did not take: nothing more is written,
// the field keeps its value, and the failure is the device's, logged once.
TEST_F(FraFldTest, ARampEndsAtTheStepTheSupplyDidNotTake) {
  Fra& fra = Open();
  fra.TakeCommandFailure();
  fra.SetState(SDeviceImage::kStateRun);
  CaptureLog log;
  Watchdog watchdog(std::chrono::seconds(60), "ramp");
  // No code is scripted: the first step's write fails.
  SInputCommand set(&fra, SFieldController::kField, 1, kActionSet, 1000.0, nullptr, 1);
  fra.DoCommand(set, false);
  EXPECT_EQ(fra.GetPropImage(SFieldController::kField)->GetValue(), 0.0);
  EXPECT_THAT(fra.TakeCommandFailure(), ::testing::StartsWith("'field code 0x"));
  EXPECT_EQ(script->Writes().size(), 1u) << "one step was tried";
  EXPECT_EQ(log.Texts(mlError).size(), 1u) << ::testing::PrintToString(log.Texts());
  fra.SetState(SDeviceImage::kStateIdle);
}

TEST_F(FraFldTest, NothingIsWrittenWithoutASession) {
  KeyValues({{"Unit", "G"}});
  auto fra = std::make_unique<Fra>("Field", &ini, nullptr);
  fra->LoadSettings(&ini);
  EXPECT_EQ(fra->GetState(), SDeviceImage::kStateCommError);
  fra->SetField(1.0, G);
  EXPECT_EQ(fra->GetPropImage(SFieldController::kField)->GetValue(), 0.0);
  bool valid = true;
  fra->ReadField(G, valid);
  EXPECT_FALSE(valid);
  EXPECT_TRUE(script->Writes().empty());
}

TEST(FraFldKeys, TheInterfaceKeyTakesTheThreeTypesOnly) {
  for (const auto& [value, expected] : std::vector<std::pair<std::string, std::string>>{
           {"COMMON", "COMMON"}, {"NIVISA", "NIVISA"}, {"GPIB", "EMVISA"}, {"", "EMVISA"}}) {
    auto ini = FieldIni({{"Interface", value}});
    Fra fra("Field", ini.get(), nullptr);
    EXPECT_EQ(fra.GetInterfaceType(), expected) << value;
    EXPECT_STREQ(fra.GetInterfaceModule(0), expected.c_str()) << value;
  }
  auto ini = FieldIni({{"FieldCodeOffset", "x"}});
  Fra fra("Field", ini.get(), nullptr);
  EXPECT_EQ(fra.GetCodeOffset(), 800.0);
  ASSERT_NE(fra.FindConfigKey("FieldCodeOffset"), nullptr);
  EXPECT_EQ(fra.FindConfigKey("FieldCodeOffset")->Value, FormatWithPrefix(800, "G", 1, -7, true));
}

TEST_F(FraFldTest, DegaussRunOnlyGoesToTheDegaussFieldBeforeARunSweep) {
  Fra& fra = Open({{"Unit", "T"}, {"Current2Field", "0.01 T/A"}});
  SInputCommand degauss(&fra, Fra::kDegauss, 1, kActionSet, 1.0, nullptr, 1);
  fra.DoCommand(degauss, false);
  const double values[2] = {0.1, 0.2};
  // Tune mode: nothing happens.
  fra.SetState(SDeviceImage::kStateTune);
  fra.PrepareSweep(SFieldController::kField, 2, values, nullptr, 0);
  EXPECT_TRUE(script->Writes().empty());
  // Run mode: 750 G, 7.5 A here.
  const int32_t code = static_cast<int32_t>(Fra::CodeOf(7.5, 800.0));
  script->Accept(Fra::EncodeCode(code));
  fra.SetState(SDeviceImage::kStateRun);
  Watchdog watchdog(std::chrono::seconds(60), "degauss");
  fra.PrepareSweep(SFieldController::kField, 2, values, nullptr, 0);
  EXPECT_EQ(script->Writes(), CodeWrites(code)) << VisibleText(script->Writes().at(0));
  EXPECT_NEAR(fra.GetPropImage(SFieldController::kField)->GetValue(), 0.075, 1e-6);
  fra.SetState(SDeviceImage::kStateIdle);
}

TEST(FraFldFactory, TheKeywordMakesTheDriver) {
  ASSERT_NE(FindDeviceCreator("FRAFLD"), nullptr);
  auto device = FindDeviceCreator("FRAFLD")("Field", nullptr, nullptr);
  auto* fra = dynamic_cast<SFraFLD*>(device.get());
  ASSERT_NE(fra, nullptr);
  EXPECT_EQ(fra->GetVersion(), "1.1.4.46");
  EXPECT_EQ(fra->GetPropImage(SFraFLD::kDegaussField)->GetValue(), 750.0);
  EXPECT_EQ(fra->GetPropImage(SFraFLD::kDegauss)->GetListIndex(), 0u);
}

}  // namespace
