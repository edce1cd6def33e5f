// The PTS 310 on GPIB and the PTS D160 on USB against a scripted bus: the
// exact commands and frames, and what the properties show after them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drivers/sources/pts_synthesizers.h"
#include "generator_test_util.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}

class PTSGPIBTest : public ::testing::Test {
protected:
  PTSGPIBTest() { bench.ExpectEveryReplyUsedAtTheEnd(); }

  std::unique_ptr<SPTSGPIB> Open() {
    bench.script->AcceptOthers();
    auto pts = bench.Open<SPTSGPIB>();
    return pts;
  }
  CaptureLog log;
  ScriptedBus bench = GeneratorBus("EMVISA");
};

TEST_F(PTSGPIBTest, OpeningAndClosingWriteTheirStrings) {
  auto pts = Open();
  EXPECT_EQ(pts->GetState(), SDeviceImage::kStateIdle);
  EXPECT_THAT(bench.script->Writes(), ElementsAre("F000000000\nA0\nD?00\n"));
  EXPECT_EQ(pts->GetPropImage(1)->GetOptions().front(), "13 dBm");
  EXPECT_EQ(pts->GetPropImage(1)->GetOptions().back(), "4 dBm");
  bench.script->ClearWrites();
  pts->Close();
  EXPECT_THAT(bench.script->Writes(), ElementsAre("\x01"));
}

TEST_F(PTSGPIBTest, EachSetSendsWhatThePropertyThenShows) {
  struct Case {
    const char* property;
    double value;
    std::string write;
    double shown;
  };
  const std::vector<Case> cases = {
      {"Frequency", 123456789.9, "F123456789", 123456789},
      // Below the range: the lowest frequency is sent, and shown.
      {"Frequency", 50000, "F100000", 100000},
      {"Frequency", 4e8, "F310000000", 310000000},
      {"Power", 12, "A9", 9},
      {"Power", 3.7, "A3", 3},
      {"Power", -2, "A0", 0},
      {"Phase", 89.5, "D?00", 0},
      {"Phase", 89.55, "D>00", 90},
      {"Phase", 180, "D=00", 180},
      {"Phase", 269.9, "D<00", 270},
      {"Phase", 400, "D<00", 270},
      // A negative phase never reads past the digit table.
      {"Phase", -10, "D?00", 0},
      {"Phase", -1e300, "D?00", 0},
  };
  auto pts = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.property) + " " + std::to_string(c.value));
    bench.script->ClearWrites();
    Command(*pts, c.property, kActionSet, c.value);
    EXPECT_THAT(bench.script->Writes(), ElementsAre(c.write));
    EXPECT_EQ(pts->FindPropImage(c.property)->GetValue(), c.shown);
  }
}

TEST_F(PTSGPIBTest, ARefusedWriteKeepsTheOldValue) {
  auto pts = Open();
  Command(*pts, "Frequency", kActionSet, 2e8);
  bench.script->Refuse("F");
  Command(*pts, "Frequency", kActionSet, 1e8);
  EXPECT_EQ(pts->FindPropImage("Frequency")->GetValue(), 2e8);
  EXPECT_THAT(log.Texts(mlError), ::testing::Contains(::testing::HasSubstr("'F100000000' failed")));
}

class PTS160USBTest : public ::testing::Test {
protected:
  PTS160USBTest() { bench.ExpectEveryReplyUsedAtTheEnd(); }

  std::unique_ptr<SPTS160USB> Open() {
    bench.script->AcceptOthers();
    auto pts = bench.Open<SPTS160USB>();
    bench.script->ClearWrites();
    return pts;
  }
  CaptureLog log;
  ScriptedBus bench = GeneratorBus("FTDTBI");
};

TEST_F(PTS160USBTest, TheFrameCarriesEveryDigit) {
  struct Case {
    double hz;
    std::vector<std::string> writes;
  };
  const std::vector<Case> cases = {
      {10.7e6, {Bytes({0x1E, 0x2F, 0x38, 0x4F}), Bytes({0x5F, 0x6F, 0x7F, 0x8F}), Bytes({0x9F})}},
      {0, {Bytes({0x1F, 0x2F, 0x3F, 0x4F}), Bytes({0x5F, 0x6F, 0x7F, 0x8F}), Bytes({0x9F})}},
      // Integer digits: the tenths digit is 3, not 2 as a truncated remainder gives.
      {123456789.3,
       {Bytes({0x13, 0x2C, 0x3B, 0x4A}), Bytes({0x59, 0x68, 0x77, 0x86}), Bytes({0x9C})}},
      {159999900,
       {Bytes({0x10, 0x26, 0x36, 0x46}), Bytes({0x56, 0x66, 0x7F, 0x8F}), Bytes({0x9F})}},
  };
  auto pts = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hz);
    bench.script->ClearWrites();
    Command(*pts, "Frequency", kActionSet, c.hz);
    EXPECT_EQ(bench.script->Writes(), c.writes);
  }
}

TEST_F(PTS160USBTest, ARefusedOrFailedFrequencyKeepsTheOldValue) {
  auto pts = Open();
  Command(*pts, "Frequency", kActionSet, 10.7e6);
  bench.script->ClearWrites();
  Command(*pts, "Frequency", kActionSet, 50000);
  EXPECT_THAT(bench.script->Writes(), IsEmpty());
  EXPECT_EQ(pts->FindPropImage("Frequency")->GetValue(), 10.7e6);
  EXPECT_THAT(log.Texts(mlNotice),
              ::testing::Contains("Allowable frequency range for PTS160 is 0.1MHz-159.9999999MHz"));
  // The middle part of 20 MHz fails: the rest still goes out, the value stays.
  bench.script->Refuse(Bytes({0x5F}));
  Command(*pts, "Frequency", kActionSet, 20e6);
  EXPECT_EQ(bench.script->Writes().size(), 3u);
  EXPECT_EQ(pts->FindPropImage("Frequency")->GetValue(), 10.7e6);
  EXPECT_THAT(log.Texts(mlNotice), ::testing::Contains("Error writing middle 4 bytes\n"));
}

TEST_F(PTS160USBTest, ADeviceNotOpenIgnoresCommands) {
  auto pts = Open();
  pts->SetState(SDeviceImage::kStateDeviceError);
  Command(*pts, "Frequency", kActionSet, 10.7e6);
  EXPECT_THAT(bench.script->Writes(), IsEmpty());
}

}  // namespace
