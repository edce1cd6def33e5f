// The PTS synthesizers on digital lines, on the fake NI-DAQ and NI-DAQmx
// libraries: digits on inverted lines in three passes, and the keys.
#include "drivers/sources/pts_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nidaq_test_util.h"
#include "runner/spectrometer.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAreArray;
using Strings = std::vector<std::string>;

// Channel 0: digit d on lines 4d..4d+3 (ports 0-4), its latch on 40 + d
// (ports 5 and 6), remote on 95 (port 11). Channel 1: digit 0 on 56..59
// (port 7), its latch on 64 (port 8).
std::string Wiring() {
  std::string keys = "DIOremote=95,-1\n";
  for (int d = 0; d < 10; ++d) {
    keys += "DIOout0_" + std::to_string(d) + "=";
    for (int b = 0; b < 4; ++b) keys += std::to_string(4 * d + b) + ",";
    keys += std::to_string(40 + d) + "\n";
  }
  return keys + "DIOout1_0=56,57,58,59,64\n";
}

template <class Driver>
Driver* Load(SSpectrometer& spec, const std::string& keyword, const std::string& keys,
             const std::string& interfaces) {
  const auto dir = TestScratchDir();
  WriteFileBytes(dir / "pts.cfg", "[spectrometer]\ndevices=PTS\n[PTS]\nDeviceDLL=" + keyword +
                                      "\n" + keys + "\n[interfaces]\n" + interfaces);
  spec.LoadConfiguration(dir.string(), "pts.cfg");
  return dynamic_cast<Driver*>(spec.GetDevice(spec.FindDeviceIndex("PTS")));
}

std::string Out(int port, int pattern) {
  return "DIG_Out_Prt(1," + std::to_string(port) + "," + std::to_string(pattern) + ")";
}

class PTSxxxTest : public ::testing::Test {
protected:
  SPTSxxx* Open(const std::string& keys) {
    return Load<SPTSxxx>(spec_, "PTSxxx", "DAQdevNumber=1\nDAQdevType=-1\nDAQdigPorts=12\n" + keys,
                         "NIDAQ=" + FakePath("nidaq") + "\n");
  }
  Strings Writes() const { return fake_.Calls("DIG_Out_Prt"); }

  FakeNiDaqLib fake_;
  CaptureLog log_;
  SSpectrometer spec_;
};

TEST_F(PTSxxxTest, DigitsGoOutOnInvertedLinesInThreePasses) {
  SPTSxxx* pts = Open(Wiring());
  ASSERT_NE(pts, nullptr);
  ASSERT_EQ(pts->GetState(), SDeviceImage::kStateIdle);
  ASSERT_EQ(pts->GetPropCount(), 2);
  EXPECT_EQ(pts->GetProperty(0)->GetRangeMax(), 309999900);
  fake_.Reset();
  pts->QueueSetValue(0, 123.4567e6, 0, nullptr, 0);
  // n = 1234567000: digits 0,0,0,7,6,5,4,3,2,1, two to a port.
  const int image[] = {0x00, 0x70, 0x56, 0x34, 0x12, 0x00, 0x00, 0, 0, 0, 0, 0x80};
  const int latch[] = {0, 0, 0, 0, 0, 0xFF, 0x03, 0, 0, 0, 0, 0};
  // The first write sets every port with a used line, channel 1's too.
  const std::vector<int> first = {0, 1, 2, 3, 4, 5, 6, 7, 8, 11};
  Strings expected;
  for (int pass = 0; pass < 3; ++pass)
    for (const int p : first)
      expected.push_back(Out(p, 0xFF & ~(image[p] | (pass == 1 ? latch[p] : 0))));
  EXPECT_THAT(Writes(), ElementsAreArray(expected));
  EXPECT_EQ(pts->GetProperty(0)->GetValue(), 123.4567e6);

  // Later writes set only the ports they touch.
  fake_.Reset();
  pts->QueueSetValue(0, 10e6, 0, nullptr, 0);
  const std::vector<int> later = {0, 1, 2, 3, 4, 5, 6, 11};
  EXPECT_EQ(Writes().size(), 3 * later.size());
  EXPECT_EQ(Writes().front(), Out(0, 0xFF));
  // 10 MHz: digit 8 is 1 (port 4, bit 0), latches pulse in pass 2.
  EXPECT_EQ(Writes()[4], Out(4, 0xFE));
  EXPECT_EQ(Writes()[later.size() + 5], Out(5, 0x00));
}

TEST_F(PTSxxxTest, KeysAreKeptAsTheyAreUsed) {
  SPTSxxx* pts = Open("PTStype=250\nPTSchannels=1\nDIOout0_3=8,9\nDIOout2_0=1,2,3,4,5\n");
  ASSERT_NE(pts, nullptr);
  EXPECT_EQ(pts->FindConfigKey("DIOout0_3")->Value, "8,9,-1,-1,-1");
  EXPECT_EQ(pts->FindConfigKey("DIOout2_0"), nullptr);
  EXPECT_EQ(pts->DigitLine(0, 3, 1), 9);
  ASSERT_EQ(pts->GetPropCount(), 1);
  EXPECT_EQ(pts->GetProperty(0)->GetRangeMin(), 100000);
  EXPECT_EQ(pts->GetProperty(0)->GetRangeMax(), 159999900);
  EXPECT_EQ(pts->GetProperty(0)->GetDigits(), 0);
}

TEST_F(PTSxxxTest, NoChannelsNoProperty) {
  SPTSxxx* pts = Open("PTSchannels=0\n");
  ASSERT_NE(pts, nullptr);
  EXPECT_EQ(pts->GetPropCount(), 0);
  pts->QueueSetValue(0, 1e8, 0, nullptr, 0);
  EXPECT_TRUE(Writes().empty());
}

TEST_F(PTSxxxTest, TwoThreadsNeverInterleaveTheirPasses) {
  SPTSxxx* pts = Open(Wiring());
  ASSERT_NE(pts, nullptr);
  pts->QueueSetValue(0, 1e8, 0, nullptr, 0);
  fake_.Reset();
  constexpr int kRounds = 60;
  std::thread a([pts] {
    for (int i = 0; i < kRounds; ++i) pts->QueueSetValue(0, 1e8 + i * 1e3, 0, nullptr, 0);
  });
  std::thread b([pts] {
    for (int i = 0; i < kRounds; ++i) pts->QueueSetValue(1, 1e8 + i * 1e3, 0, nullptr, 0);
  });
  a.join();
  b.join();
  // Each write is three whole passes over its own ports.
  const std::vector<int> ports0 = {0, 1, 2, 3, 4, 5, 6, 11}, ports1 = {7, 8};
  const Strings writes = Writes();
  std::size_t at = 0;
  int count0 = 0, count1 = 0;
  while (at < writes.size()) {
    const bool first = writes[at].rfind("DIG_Out_Prt(1,0,", 0) == 0;
    const std::vector<int>& ports = first ? ports0 : ports1;
    ASSERT_LE(at + 3 * ports.size(), writes.size());
    for (int pass = 0; pass < 3; ++pass)
      for (const int p : ports) {
        const std::string head = "DIG_Out_Prt(1," + std::to_string(p) + ",";
        ASSERT_EQ(writes[at].rfind(head, 0), 0u) << at << ": " << writes[at];
        ++at;
      }
    ++(first ? count0 : count1);
  }
  EXPECT_EQ(count0, kRounds);
  EXPECT_EQ(count1, kRounds);
}

TEST(PTSmxTest, ThreeMaskedSamplesInOneWrite) {
  FakeDaqmxLib fake;
  const auto add = fake.Get<FakeDaqmxAddChannelFn>("FakeDaqmxAddChannel");
  for (int p = 0; p < 11; ++p)
    add("Short", ("port" + std::to_string(p)).c_str(), 10153, 0, 0, "", "");
  for (int p = 0; p < 12; ++p) add("T", ("port" + std::to_string(p)).c_str(), 10153, 0, 0, "", "");
  CaptureLog log;
  {
    SSpectrometer spec;
    Load<SPTSmx>(spec, "PTSmx", "DAQTaskName=Short\n", "NIDAQmx=" + FakePath("nidaqmx") + "\n");
    EXPECT_THAT(log.Texts(mlWarning), ::testing::Contains("Insufficient channels."));
  }
  SSpectrometer spec;
  auto* pts =
      Load<SPTSmx>(spec, "PTSmx", "DAQTaskName=T\nPTSchannels=1\nDIOout0_8=32,33,34,35,36\n",
                   "NIDAQmx=" + FakePath("nidaqmx") + "\n");
  ASSERT_NE(pts, nullptr);
  ASSERT_EQ(pts->GetState(), SDeviceImage::kStateIdle);
  pts->QueueSetValue(0, 10e6, 0, nullptr, 0);
  EXPECT_THAT(fake.Calls("DAQmxWriteDigitalU8"),
              ElementsAreArray({"DAQmxWriteDigitalU8(T,3,1,10.0,1)"}));
  std::vector<unsigned char> data(64);
  const int n = fake.Get<FakeDaqmxLastDigitalWriteFn>("FakeDaqmxLastDigitalWrite")(
      data.data(), static_cast<int>(data.size()));
  ASSERT_EQ(n, 36);
  // Port 4 holds digit 8 (value 1, asserted: low) and its latch: only used lines driven.
  EXPECT_EQ(data[4], 0x1E);
  EXPECT_EQ(data[12 + 4], 0x0E);
  EXPECT_EQ(data[24 + 4], 0x1E);
  EXPECT_EQ(data[0], 0);
}

}  // namespace
