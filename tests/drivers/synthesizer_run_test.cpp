// Each synthesizer keyword through the device factory and the run loop: a
// frequency swept over three points, one write per point.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver_run_util.h"

#include "fakes/fake_library.h"
#include "fakes/fake_nidaq.h"
#include "fakes/fake_nidaqmx.h"
#include "fakes/memory_port_io.h"

namespace {

using ::testing::ElementsAre;

// Taking int values lets a test write bytes as plain hex. The explicit cast narrows each one to a
// char, and push_back keeps a zero byte where a C string would end.
std::string PtsFrame(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(SynthesizerRunTest, ThePTS310OnGPIBSweepsItsFrequency) {
  DriverRunBench bench;
  bench.script->AcceptOthers();
  bench.Load("PTSGPIB", "", {"EMVISA"});
  SDevice* pts = bench.Generator();
  ASSERT_NE(pts, nullptr);
  EXPECT_EQ(pts->GetTypeKeyword(), "PTSGPIB");
  EXPECT_EQ(pts->GetState(), SDeviceImage::kStateIdle);
  // Three points from 100 MHz in 10 MHz steps end at 100 + 2 * 10 = 120 MHz. The property must
  // hold that value afterwards, in Hz.
  ASSERT_TRUE(bench.RunSweep("Frequency@Gen", "100 MHz step 10 MHz", 3));
  EXPECT_TRUE(bench.Logged("Experiment started!"));
  EXPECT_THAT(bench.Writes("F1"), ElementsAre("F100000000", "F110000000", "F120000000"));
  EXPECT_EQ(pts->FindPropImage("Frequency")->GetValue(), 1.2e8);
}

TEST(SynthesizerRunTest, ThePTS160OnUSBSweepsItsFrequency) {
  DriverRunBench bench;
  bench.script->AcceptOthers();
  bench.Load("PTS160USB", "", {"FTDTBI"});
  SDevice* pts = bench.Generator();
  ASSERT_NE(pts, nullptr);
  EXPECT_EQ(pts->GetState(), SDeviceImage::kStateIdle);
  // The low nibble of a frame byte is 15 minus a decimal digit. At 10 MHz the tens digit 1 gives
  // 0x1E and the units digit 0 gives 0x2F. At 11 and 12 MHz only the second byte moves, to 0x2E
  // and 0x2D.
  ASSERT_TRUE(bench.RunSweep("Frequency@Gen", "10 MHz step 1 MHz", 3));
  // The first part of each frame carries the 10 MHz and 1 MHz digits.
  EXPECT_THAT(bench.Writes("\x1E"),
              ElementsAre(PtsFrame({0x1E, 0x2F, 0x3F, 0x4F}), PtsFrame({0x1E, 0x2E, 0x3F, 0x4F}),
                          PtsFrame({0x1E, 0x2D, 0x3F, 0x4F})));
  EXPECT_EQ(pts->FindPropImage("Frequency")->GetValue(), 12e6);
}

// The words latched on the port: DATA taken at CLOCK rising edges (line 0 and
// line 1), ended by LE (line 2) rising.
std::vector<uint32_t> Latched(const std::vector<SMemoryPort::SWrite>& writes) {
  std::vector<uint32_t> words;
  uint32_t word = 0;
  int32_t bits = 0, previous = 0;
  for (const auto& w : writes) {
    const int32_t v = w.Value;
    // Mask 1 is the clock and mask 2 the data, both read from the same write. Bits shift in from
    // the right, so the first one clocked ends up as the most significant.
    if ((v & 1) && !(previous & 1)) {
      word = (word << 1) | ((v & 2) ? 1u : 0u);
      ++bits;
    }
    // A latch edge with no bits clocked since the last one is skipped, so an idle pulse on LE adds
    // no zero word.
    if ((v & 4) && !(previous & 4) && bits > 0) {
      words.push_back(word);
      word = 0;
      bits = 0;
    }
    previous = v;
  }
  return words;
}

TEST(SynthesizerRunTest, TheParallelPortSynthesizersSweepTheirFrequency) {
  struct Case {
    std::string keyword, keys, sweep;
    std::vector<uint32_t> words;
  };
  // For ADF41xx the word is B << 8 | A << 2 | 1, with N = 32 * B + A. N = 65000 gives B = 2031
  // (0x7EF) and A = 8, hence 0x07EF21. For HERLEYXS73xx the word is the frequency over the
  // multiplier, in kHz: 9.5 GHz / 50 = 190 MHz gives 190000, and each 50 MHz step adds 1000.
  const std::vector<Case> cases = {
      // N = 64000, 65000, 66000 with P = 32: B in bits 20-8, A in 7-2.
      {"ADF41xx", "SettlingTime=1 ms\n", "640 MHz step 10 MHz", {0x07D001, 0x07EF21, 0x080E41}},
      {"HERLEYXS73xx",
       "Multiplier=50\nProgrammingTime=20 us\nSettlingTime=1 ms\n",
       "9.5 GHz step 50 MHz",
       {190000, 191000, 192000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyword);
    auto port = std::make_shared<SMemoryPort>();
    // Declared before the bench, so the scope and its port are still there when the bench and its
    // device are destroyed.
    SMemoryPortScope scope(port);
    DriverRunBench bench;
    bench.Load(c.keyword, "Interface=LPTBIN\n" + c.keys, {});
    SDevice* pll = bench.Generator();
    ASSERT_NE(pll, nullptr);
    ASSERT_EQ(pll->GetState(), SDeviceImage::kStateIdle);
    // Loading may write to the port too. Clearing here leaves just the words of the sweep to
    // decode.
    port->Clear();
    ASSERT_TRUE(bench.RunSweep("Frequency@Gen", c.sweep, 3));
    EXPECT_TRUE(bench.Logged("Experiment started!"));
    EXPECT_EQ(Latched(port->Writes()), c.words);
  }
}

// One channel: digit d on lines 4d..4d+3, its latch on 40 + d.
std::string PtsWiring() {
  std::string keys = "PTSchannels=1\n";
  // Digit 2, for instance, becomes "DIOout0_2=8,9,10,11,42": four data lines with the lowest bit
  // first, then the latch line.
  for (int d = 0; d < 10; ++d) {
    keys += "DIOout0_" + std::to_string(d) + "=";
    for (int b = 0; b < 4; ++b) keys += std::to_string(4 * d + b) + ",";
    keys += std::to_string(40 + d) + "\n";
  }
  return keys;
}

TEST(SynthesizerRunTest, ThePTSOnLinesSweepsItsFrequency) {
  FakeLibrary nidaq("nidaq", "FakeNiDaq");
  FakeLibrary nidaqmx("nidaqmx", "FakeDaqmx");
  const auto daqCalls = [&nidaq](const std::string& head) {
    std::vector<std::string> out;
    for (const std::string& c : nidaq.Calls())
      if (c.rfind(head, 0) == 0) out.push_back(c);
    return out;
  };
  {
    nidaq.Reset();
    DriverRunBench bench;
    bench.Load("PTSxxx",
               "DAQdevNumber=1\nDAQdevType=-1\nDAQdigPorts=12\n" + PtsWiring() +
                   "[interfaces]\nNIDAQ=" + FakePath("nidaq") + "\n",
               {});
    SDevice* pts = bench.Generator();
    ASSERT_NE(pts, nullptr);
    ASSERT_EQ(pts->GetState(), SDeviceImage::kStateIdle);
    // Drops the calls made while loading, so the list below starts with the first point of the
    // sweep.
    nidaq.Reset();
    ASSERT_TRUE(bench.RunSweep("Freq0@Gen", "100 MHz step 10 MHz", 3));
    // Port 4 holds the 10 MHz and 100 MHz digits: 0,1 then 1,1 then 2,1, inverted.
    std::vector<std::string> port4;
    for (const std::string& c : daqCalls("DIG_Out_Prt(1,4,")) port4.push_back(c);
    EXPECT_EQ(port4, (std::vector<std::string>{
                         "DIG_Out_Prt(1,4,239)", "DIG_Out_Prt(1,4,239)", "DIG_Out_Prt(1,4,239)",
                         "DIG_Out_Prt(1,4,238)", "DIG_Out_Prt(1,4,238)", "DIG_Out_Prt(1,4,238)",
                         "DIG_Out_Prt(1,4,237)", "DIG_Out_Prt(1,4,237)", "DIG_Out_Prt(1,4,237)"}));
    EXPECT_EQ(pts->FindPropImage("Freq0")->GetValue(), 1.2e8);
  }
  {
    nidaqmx.Reset();
    const auto add = nidaqmx.Get<FakeDaqmxAddChannelFn>("AddChannel");
    // The task needs its channels before the driver loads and looks it up by name. Twelve ports of
    // eight lines cover the 50 lines of the wiring.
    for (int p = 0; p < 12; ++p)
      add("T", ("port" + std::to_string(p)).c_str(), 10153, 0, 0, "", "");
    DriverRunBench bench;
    bench.Load(
        "PTSmx",
        "DAQTaskName=T\n" + PtsWiring() + "[interfaces]\nNIDAQmx=" + FakePath("nidaqmx") + "\n",
        {});
    SDevice* pts = bench.Generator();
    ASSERT_NE(pts, nullptr);
    ASSERT_EQ(pts->GetState(), SDeviceImage::kStateIdle);
    ASSERT_TRUE(bench.RunSweep("Freq0@Gen", "100 MHz step 10 MHz", 3));
    unsigned char data[64] = {};
    // The fake hands back its last write alone, so this checks the final point, not the whole
    // sweep. The 36 bytes are three times the twelve ports, and byte 4 belongs to port 4 in the
    // first twelve.
    ASSERT_EQ(nidaqmx.Get<FakeDaqmxLastDigitalWriteFn>("LastDigitalWrite")(data, 64), 36);
    EXPECT_EQ(data[4], 0xED);  // 120 MHz: digits 2 and 1, inverted
    EXPECT_EQ(pts->FindPropImage("Freq0")->GetValue(), 1.2e8);
  }
}

}  // namespace
