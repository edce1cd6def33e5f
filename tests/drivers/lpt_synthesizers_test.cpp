// The ADF41xx PLL and the Herley-CTI XS73xx on the in-memory parallel port:
// the words read back by sampling DATA at each CLOCK rising edge.
#include "drivers/sources/lpt_synthesizers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fakes/memory_port_io.h"
#include "runner/spectrometer.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The bits of the data byte that carry the three serial lines.
constexpr int32_t kClock = 1, kData = 2, kLe = 4;

// The words latched on the port: the DATA bits taken at CLOCK rising edges,
// ended by LE rising.
std::vector<uint32_t> Words(const std::vector<SMemoryPort::SWrite>& writes, int32_t* lastBits) {
  std::vector<uint32_t> words;
  uint32_t word = 0;
  int32_t bits = 0;
  // Starting from all lines low, a first write with CLOCK already high counts as an edge.
  int32_t previous = 0;
  for (const auto& w : writes) {
    const int32_t v = w.Value;
    if ((v & kClock) && !(previous & kClock)) {
      // Most significant bit first: DATA 1, 0, 1 at three edges gives 5.
      word = (word << 1) | ((v & kData) ? 1u : 0u);
      ++bits;
    }
    // LE rising with no bits clocked since the last word adds nothing, and bits that LE never
    // follows are dropped. lastBits gets the length of the last word only and stays untouched when
    // there is none.
    if ((v & kLe) && !(previous & kLe) && bits > 0) {
      words.push_back(word);
      if (lastBits) *lastBits = bits;
      word = 0;
      bits = 0;
    }
    previous = v;
  }
  return words;
}

// The spectrometer is held by pointer so that a test can load several configurations in turn. Each
// Load destroys the previous spectrometer, and driver pointers from earlier calls die with it.
// spec_ is declared last and so goes first, while settles_, which the waiter fills, still exists.
class LptSynthesizerTest : public ::testing::Test {
protected:
  LptSynthesizerTest() : port_(std::make_shared<SMemoryPort>()), scope_(port_) {}

  template <class Driver>
  Driver* Load(const std::string& keyword, const std::string& keys = {}) {
    const auto dir = TestScratchDir();
    WriteFileBytes(dir / "pll.cfg", "[spectrometer]\ndevices=PLL\n[PLL]\nDeviceDLL=" + keyword +
                                        "\nInterface=LPTBIN\n" + keys);
    spec_ = std::make_unique<SSpectrometer>();
    spec_->LoadConfiguration(dir.string(), "pll.cfg");
    auto* d = dynamic_cast<Driver*>(spec_->GetDevice(spec_->FindDeviceIndex("PLL")));
    // ASSERT cannot be used in a function that returns a value, so callers repeat the check as a
    // fatal one.
    EXPECT_NE(d, nullptr);
    // Records the settling times instead of sleeping. It is installed after loading, so settles_
    // holds nothing from the opening.
    if (d) d->SetSettleWaiter([this](std::chrono::nanoseconds t) { settles_.push_back(t); });
    return d;
  }
  static void Set(SDevice* device, double value) {
    SInputCommand command(device, 0, 1, kActionSet, value, nullptr, 1);
    device->DoCommand(command, false);
  }
  std::vector<uint32_t> Latched(int32_t* bits = nullptr) { return Words(port_->Writes(), bits); }

  std::shared_ptr<SMemoryPort> port_;
  SMemoryPortScope scope_;
  CaptureLog log_;
  std::vector<std::chrono::nanoseconds> settles_;
  std::unique_ptr<SSpectrometer> spec_;
};

TEST_F(LptSynthesizerTest, TheADFIsProgrammedAtOpeningAndPerFrequency) {
  SADF41xx* adf = Load<SADF41xx>("ADF41xx");
  ASSERT_NE(adf, nullptr);
  ASSERT_EQ(adf->GetState(), SDeviceImage::kStateIdle);
  int32_t bits = 0;
  // The second word carries R above its two control bits: 0xFA0 >> 2 is 1000, and 10 MHz / 1000 is
  // the 10 kHz spacing. The top two bits of the first word, binary 10, are prescaler code 2.
  EXPECT_THAT(Latched(&bits), ElementsAre(0x9F8083u, 0x000FA0u));
  EXPECT_EQ(bits, 24);
  EXPECT_EQ(adf->GetProperty(0)->GetRangeMin(), 10240000);
  // In steps of 10 kHz the range runs from N = 1024 to N = 262143, which is 8192 x 32 - 1.
  EXPECT_EQ(adf->GetProperty(0)->GetRangeMax(), 2621430000.0);
  port_->Clear();
  Set(adf, 640e6);
  // N = 640 MHz / 10 kHz = 64000 = 2000 x 32 + 0. The 2000 (0x7D0) stands from bit 8 up, the
  // remainder 0 below it, and the control bits are 01.
  EXPECT_THAT(Latched(), ElementsAre(0x07D001u));
  EXPECT_EQ(adf->GetProperty(0)->GetValue(), 640e6);
  EXPECT_THAT(settles_, ElementsAre(std::chrono::milliseconds(100)));
}

TEST_F(LptSynthesizerTest, TheADFKeysSetTheDividers) {
  struct Case {
    std::string keys;
    int32_t r;
    double spacing;
    int32_t prescaler;
  };
  // R is 10 MHz over the spacing, rounded up and capped at 16383: 100 Hz would need 100000, and 8
  // MHz gives 1.25, so 2. With Multiplier=2, a 10 kHz channel is 5 kHz before multiplication,
  // hence R = 2000.
  const std::vector<Case> cases = {
      {"ChannelSpacing=100 Hz\n", 16383, 10e6 / 16383, 2},
      {"ChannelSpacing=8 MHz\n", 2, 5e6, 2},
      {"Multiplier=2\nOffset=1 GHz\nChannelSpacing=10 kHz\n", 2000, 10e3, 2},
      {"Prescaler=20\n", 1000, 10e3, 1},
      {"Prescaler=100\n", 1000, 10e3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    SADF41xx* adf = Load<SADF41xx>("ADF41xx", c.keys);
    ASSERT_NE(adf, nullptr);
    EXPECT_EQ(adf->GetR(), c.r);
    EXPECT_DOUBLE_EQ(adf->GetSpacing(), c.spacing);
    EXPECT_EQ(adf->GetPrescalerCode(), c.prescaler);
  }
}

TEST_F(LptSynthesizerTest, AFrequencyTheADFCannotMakeIsRefusedWhole) {
  SADF41xx* adf = Load<SADF41xx>("ADF41xx", "Prescaler=8\n");
  ASSERT_NE(adf, nullptr);
  Set(adf, 100e6);
  port_->Clear();
  settles_.clear();
  // N = 8192 x 8 lies beyond the counter.
  Set(adf, 8192 * 8 * 10e3);
  EXPECT_THAT(port_->Writes(), IsEmpty());
  EXPECT_THAT(settles_, IsEmpty());
  // The 100 MHz set before the refusal is still shown.
  EXPECT_EQ(adf->GetProperty(0)->GetValue(), 100e6);
  EXPECT_THAT(log_.Texts(mlError),
              ::testing::Contains("N Counter exceed 65535. Increase the channel spacing."));
  EXPECT_EQ(adf->TakeCommandFailure(), "N Counter exceed 65535. Increase the channel spacing.");
  // In state 2 a command does nothing.
  adf->SetState(SDeviceImage::kStateDeviceError);
  Set(adf, 200e6);
  EXPECT_THAT(port_->Writes(), IsEmpty());
}

TEST_F(LptSynthesizerTest, TheHerleyTakesAnEighteenBitCode) {
  SHerleyCTIXS73xx* herley =
      Load<SHerleyCTIXS73xx>("HERLEYXS73xx", "Multiplier=50\nProgrammingTime=20 us\n");
  ASSERT_NE(herley, nullptr);
  ASSERT_EQ(herley->GetState(), SDeviceImage::kStateIdle);
  EXPECT_THAT(port_->Writes(), IsEmpty());
  int32_t bits = 0;
  Set(herley, 9.5e9);
  // With Multiplier=50 the top of 10 GHz is code 200000, so one step is 50 kHz and 9.5 GHz is code
  // 190000.
  EXPECT_THAT(Latched(&bits), ElementsAre(0b10'1110'0110'0011'0000u));
  EXPECT_EQ(bits, 18);
  port_->Clear();
  Set(herley, 0);     // the Offset: code 0
  Set(herley, 1e10);  // the top of the range
  EXPECT_THAT(Latched(), ElementsAre(0u, 200000u));
  EXPECT_EQ(herley->GetProperty(0)->GetValue(), 1e10);

  // A smaller Multiplier later: the old top is beyond the code.
  herley->DefineConfigKey("Multiplier", "1", {});
  port_->Clear();
  settles_.clear();
  Set(herley, 9.5e9);
  // The refusal comes before any bit is clocked, so the synthesizer never receives part of a code.
  EXPECT_THAT(port_->Writes(), IsEmpty());
  EXPECT_THAT(settles_, IsEmpty());
  EXPECT_EQ(herley->GetProperty(0)->GetValue(), 1e10);
  EXPECT_THAT(log_.Texts(mlError),
              ::testing::Contains(::testing::StartsWith("Frequency is bigger than ")));
}

}  // namespace
