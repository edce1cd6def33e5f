/*
 * Exercises the NI-DAQ session against a fake library that records calls and returns scripted
 * statuses, board codes and rate answers. The fixture names the fake in the ini and resets it
 * before the module is built; a test then fills the "Dev" section, opens a session and compares
 * the recorded calls, the session's state and the log. Opening already initialises the board, so
 * tests that look at later calls reset the record first. The checks run from error texts and
 * loading through keys and board setup to rates, scans and single port operations.
 */
#include "interfaces/ni_daq.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/ini_file.h"
#include "fakes/fake_library.h"
#include "fakes/fake_nidaq.h"
#include "interfaces/logged.h"
#include "test_support.h"

namespace {

using Strings = std::vector<std::string>;
using ::testing::HasSubstr;

// Searching backwards from position 0 can match only at the start, so a text holding the head
// further on is not counted.
int CountStarting(const Strings& texts, const std::string& head) {
  int n = 0;
  for (const auto& t : texts)
    if (t.rfind(head, 0) == 0) ++n;
  return n;
}

class NIDAQTest : public ::testing::Test {
protected:
  NIDAQTest() : fake_("nidaq"), ini_("") {
    fake_.Get<FakeNiDaqResetFn>("FakeNiDaqReset")();
    ini_.WriteString("interfaces", "NIDAQ", fake_.Path());
  }

  Strings Calls() const { return fake_.Calls("FakeNiDaq"); }
  void Reset() { fake_.Get<FakeNiDaqResetFn>("FakeNiDaqReset")(); }
  void Board(int code) { fake_.Get<FakeNiDaqSetBoardCodeFn>("FakeNiDaqSetBoardCode")(code); }
  // Sets the timebase and interval the fake hands back for a rate, whatever rate is asked, so it
  // has to be called before the rate is set.
  void RateAnswer(int timebase, int interval) {
    fake_.Get<FakeNiDaqSetRateAnswerFn>("FakeNiDaqSetRateAnswer")(timebase, interval);
  }
  void Script(const char* name, long status, int times) {
    fake_.Get<FakeNiDaqScriptFn>("FakeNiDaqScript")(name, status, times);
  }
  void Key(const char* name, const char* value) { ini_.WriteString("Dev", name, value); }
  // The section's keys and the board code must be in place before this call, because the session
  // configures the board while it opens.
  SNIDAQ* Open() {
    if (!module_) module_ = std::make_unique<SNIDAQInterface>(&ini_);
    return dynamic_cast<SNIDAQ*>(module_->NewSession("Dev", &ini_, 0));
  }

  FakeLibrary fake_;
  SIniFileEx ini_;
  std::unique_ptr<SNIDAQInterface> module_;
};

TEST(NIDAQErrorText, PublishedLinesAndNumbers) {
  struct Case {
    int status;
    const char* text;
  };
  // Three outcomes: a code with a published line returns it with tabs; -10051, -10000 and -10943
  // return an empty text; codes outside that span, such as -5, 3 and -10944, return "Error: " and
  // the number.
  for (const Case& c : std::vector<Case>{
           {-10005, "-10005\tbadDeviceError\tThe device is invalid."},
           {-10003, "-10003\tinvalidValueError\tThe value of a numeric parameter is invalid."},
           {-10051, ""},
           {-10000, ""},
           {-10943, ""},
           {-5, "Error: -5"},
           {3, "Error: 3"},
           {-10944, "Error: -10944"},
       }) {
    EXPECT_EQ(SNIDAQ::GetErrorText(c.status), c.text) << c.status;
  }
  // A message never quotes an empty text.
  EXPECT_EQ(SNIDAQ::MessageText(-10051), "Error: -10051");
  // Where a text exists, both functions agree; the number is the fallback for an empty one.
  EXPECT_EQ(SNIDAQ::MessageText(-10005), SNIDAQ::GetErrorText(-10005));
}

TEST(NIDAQLoading, WithoutTheLibraryOrAnEntryTheModuleIsNotLoaded) {
  {
    CaptureLog log;
    // Without an ini the module tries the default name, libnidaq.so, so this case expects a
    // computer where that cannot be loaded.
    SNIDAQInterface module(nullptr);
    EXPECT_FALSE(module.IsLoaded());
    ASSERT_EQ(log.Texts().size(), 1u);
    EXPECT_EQ(log.Texts()[0].rfind("Can't open libnidaq.so. ", 0), 0u) << log.Texts()[0];
  }
  SIniFileEx ini("");
  const std::string partial = FakePath("nidaq_partial");
  ini.WriteString("interfaces", "NIDAQ", partial);
  CaptureLog log;
  SNIDAQInterface module(&ini);
  EXPECT_FALSE(module.IsLoaded());
  ASSERT_EQ(log.Texts().size(), 1u);
  // For a library that loads but lacks an entry, the message names the path and the entry. The
  // rest of the text is not compared.
  EXPECT_EQ(log.Texts()[0].rfind(partial + ":CTR_Square. ", 0), 0u) << log.Texts()[0];
}

TEST_F(NIDAQTest, KeysAreNormalised) {
  Board(200);
  // A type of -1 accepts whichever board the library reports; without it the session would stay
  // closed, as a later test shows.
  Key("DAQdevType", "-1");
  SNIDAQ* s = Open();
  ASSERT_NE(s, nullptr);
  struct Case {
    const char* key;
    const char* value;
    const char* stored;
  };
  // The rows run in order on one session, so the 12 digital ports set midway decide the length of
  // the direction lists after them. Counts above the limit are cut to it, 20 to 16 and 9 to 4, but
  // -3 also gives 16 and "x" gives 0. Missing directions become "in", and so does " out" with its
  // leading blank, while the analog settings tolerate blanks. The type drops its fraction and
  // stops at 32767.
  for (const Case& c : std::vector<Case>{
           {"DAQaiPorts", "20", "16"},
           {"DAQaiPorts", "-3", "16"},
           {"DAQaiPorts", "5", "5"},
           {"DAQaiPorts", "x", "0"},
           {"DAQaoPorts", "9", "4"},
           {"DAQdigPorts", "12", "12"},
           {"DAQdigPortDir", "out,OUT,inout", "out,out,inout,in,in,in,in,in,in,in,in,in"},
           {"DAQdigPortDir", "out_oc, out,in", "out_oc,in,in,in,in,in,in,in,in,in,in,in"},
           {"DAQaiSettings", "send, unipolar, gnd", "SEND,UNIPOLAR,GND"},
           {"DAQaiSettings", "diff", "DIFF,BIPOLAR,NOGND"},
           {"DAQportHandshake", "yes", "yes"},
           {"DAQportHandshake", "0", "no"},
           {"DAQportHandshake", "", "no"},
           {"DAQdevType", "254.7", "254"},
           {"DAQdevType", "junk", "-1"},
           {"DAQdevType", "1e9", "32767"},
       }) {
    const SConfigKey* key = s->DefineConfigKey(c.key, c.value, {}, true);
    ASSERT_NE(key, nullptr) << c.key;
    EXPECT_EQ(key->Value, c.stored) << c.key << " = " << c.value;
  }
  EXPECT_EQ(s->DefineConfigKey("Port", "1", {}, true), nullptr);
  // Ports 0 and 1 outputs, 2 bidirectional, the rest inputs.
  s->DefineConfigKey("DAQdigPortDir", "out,OUT,inout", {}, true);
  EXPECT_EQ(s->GetDigPort(0)->Direction, SNIDAQ::kDirOut);
  EXPECT_EQ(s->GetDigPort(2)->Direction, SNIDAQ::kDirInOut);
  EXPECT_EQ(s->GetDigPort(11)->Direction, SNIDAQ::kDirIn);
  // Twelve ports are numbered 0 to 11, so 12 is the first index without one.
  EXPECT_EQ(s->GetDigPort(12), nullptr);
  // The wiring reaches every input, and the board at once.
  s->DefineConfigKey("DAQaiPorts", "2", {}, true);
  Reset();
  s->DefineConfigKey("DAQaiSettings", "send, unipolar, gnd", {}, true);
  EXPECT_TRUE(s->GetAIChannel(1)->SingleEnded && s->GetAIChannel(1)->Unipolar &&
              s->GetAIChannel(1)->Ground);
  // Channel -1 addresses the whole board in one call, although two inputs are defined. The third
  // argument is now 1 for single-ended and the fifth 1 for unipolar; both are 0 in the default
  // setup.
  EXPECT_EQ(Calls(), Strings{"AI_Configure(1,-1,1,0,1,1)"});
  // A suffixed name gets the same handling.
  const SConfigKey* suffixed = s->DefineConfigKey("DAQaiPorts1", "20", {}, true);
  ASSERT_NE(suffixed, nullptr);
  EXPECT_EQ(suffixed->Value, "16");
}

TEST_F(NIDAQTest, BoardInitialisationConfiguresEveryChannelAndPort) {
  Board(200);
  Key("DAQdevType", "-1");
  Key("DAQaiPorts", "2");
  Key("DAQaoPorts", "1");
  Key("DAQdigPorts", "3");
  Key("DAQdigPortDir", "out,inout");
  Key("DAQportHandshake", "yes");
  SNIDAQ* s = Open();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->IsOpen());
  // The order is board, inputs, outputs, then digital ports. In the port calls the third argument
  // is the handshake, 1 for "yes", and the last the direction: 1 out, 2 inout, and 0 for port 2,
  // which the list leaves out and which becomes an input.
  EXPECT_EQ(Calls(),
            (Strings{"Init_DA_Brds(1)", "AI_Configure(1,0,0,0,0,1)", "AI_Configure(1,1,0,0,0,1)",
                     "AO_Configure(1,0,0,0,10.0,0)", "DIG_Prt_Config(1,0,1,1)",
                     "DIG_Prt_Config(1,1,1,2)", "DIG_Prt_Config(1,2,1,0)"}));
  EXPECT_EQ(s->GetInfoText(), "Device 1, PCI-DIO-96, code 200");

  // Redefining the device number initialises the board again; the first
  // failing port ends the port loop.
  Reset();
  Board(200);
  Script("DIG_Prt_Config", -10005, 1);
  CaptureLog log;
  s->DefineConfigKey("DAQdevNumber", "2", {}, true);
  EXPECT_TRUE(LoggedExactly(log, "Error configuring device 2 dig. output 0"));
  // Only one failure is scripted and three ports are defined, so a single recorded call proves
  // that the loop stopped. The session stays open regardless.
  EXPECT_EQ(CallsOf(Calls(), "DIG_Prt_Config").size(), 1u);
  EXPECT_TRUE(s->IsOpen());
}

TEST_F(NIDAQTest, AnUnexpectedBoardListsTheKnownOnesAndStaysClosed) {
  Board(200);
  CaptureLog log;
  SNIDAQ* s = Open();
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->IsOpen());
  EXPECT_TRUE(
      LoggedExactly(log, "Error in DAQ initialization: unexpected device PCI-DIO-96 (200)."));
  const Strings warnings = log.Texts(mlWarning);
  // One warning is logged for each known board, and the first and last pin the ends of the list.
  EXPECT_EQ(warnings.size(), 114u);
  EXPECT_EQ(warnings.front(), "1: 'Not a National Instruments DAQ device'");
  EXPECT_EQ(warnings.back(), "367: 'PCI-6014'");
  // A rejected board gets no channel or port configuration.
  EXPECT_EQ(Calls(), Strings{"Init_DA_Brds(1)"});

  // A failing initialisation quotes the error text.
  Reset();
  Script("Init_DA_Brds", -10051, 1);
  log.Clear();
  // Accepting any board first leaves the scripted status as the sole reason for the failure that
  // redefining the device number brings out.
  s->DefineConfigKey("DAQdevType", "-1", {}, true);
  s->DefineConfigKey("DAQdevNumber", "1", {}, true);
  EXPECT_TRUE(LoggedExactly(log, "Error in DAQ initialization (code Error: -10051)."));
  EXPECT_FALSE(s->IsOpen());
  // The next call that succeeds opens it again.
  int32_t pattern = 0;
  // The open state follows the result of the latest library call, so one success is enough to
  // restore it.
  EXPECT_EQ(s->DigInPrt(0, pattern), 0);
  EXPECT_TRUE(s->IsOpen());
}

TEST_F(NIDAQTest, RatesBecomeTimebaseAndInterval) {
  Key("DAQdevType", "-1");
  SNIDAQ* s = Open();
  ASSERT_NE(s, nullptr);
  RateAnswer(1, 7);
  struct Case {
    double rate;
    uint16_t interval;
  };
  // The library's timebase 1 is replaced by timebase 2, ticks of 100 kHz, and the interval is
  // worked out anew: 100000 / 10 = 10000, and 100000 / 3 is cut to 33333. The result is held
  // between 2 and 65535, so a rate of 100000 gives 2 instead of 1, and a rate of 1 gives 65535
  // instead of 100000.
  for (const Case& c : std::vector<Case>{{10, 10000}, {100000, 2}, {1, 65535}, {3, 33333}}) {
    int16_t timebase = 0;
    uint16_t interval = 0;
    EXPECT_EQ(s->DAQRate(c.rate, 0, timebase, interval), 0);
    EXPECT_EQ(timebase, 2) << c.rate;
    EXPECT_EQ(interval, c.interval) << c.rate;
  }
  // Seconds per point.
  int16_t timebase = 0;
  uint16_t interval = 0;
  // With the second argument at 1 the rate is a time: 0.01 s at 100 kHz is 1000 ticks.
  s->DAQRate(0.01, 1, timebase, interval);
  EXPECT_EQ(interval, 1000);
  // The 20 MHz and 100 kHz answers stand.
  RateAnswer(-3, 7);
  EXPECT_EQ(s->SetSampleRate(10), 0);
  EXPECT_EQ(s->GetSampleTimebase(), -3);
  EXPECT_EQ(s->GetSampleInterval(), 7);

  // No interval for a rate that has none: refused before the library.
  Reset();
  CaptureLog log;
  // Zero, a negative, NaN and infinity are each refused with one warning, hence the count of 4
  // below.
  for (double rate : {0.0, -5.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(s->DAQRate(rate, 0, timebase, interval), SNIDAQ::kInvalidValue);
  }
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(CountStarting(log.Texts(mlWarning), "DAQ_Rate: -10003\tinvalidValueError"), 4);
}

TEST_F(NIDAQTest, ScanBufferHoldsEveryEnabledChannel) {
  Key("DAQdevType", "-1");
  SNIDAQ* s = Open();
  ASSERT_NE(s, nullptr);
  for (int channel : {1, 4, 6}) s->GetAIChannel(channel)->Enabled = true;
  s->GetAIChannel(4)->Gain = 10;
  Reset();
  int32_t count = 0;
  EXPECT_EQ(s->ScanSetup(count, 1), 0);
  EXPECT_EQ(count, 3);
  // One scan was asked for, yet the buffer has room for two: 3 channels times 2 samples. Four
  // scans of two channels, in the next test, give 8.
  EXPECT_EQ(s->GetBufferLength(), 6);
  // The list pairs channel and gain, in channel order; only channel 4 was given a gain other than
  // 1.
  EXPECT_EQ(Calls(), Strings{"SCAN_Setup(1,3,1:1,4:10,6:1)"});
  ASSERT_EQ(s->ScanStart(), 0);
  int16_t stopped = 0;
  uint32_t retrieved = 0;
  EXPECT_EQ(s->DAQCheck(stopped, retrieved), 0);
  // The fake numbers the samples: the second channel starts at sample 2.
  ASSERT_NE(s->GetChannelData(4), nullptr);
  // With two samples per channel, channel 1 holds samples 0 and 1, channel 4 starts at 2 and
  // channel 6 at 4.
  EXPECT_EQ(*s->GetChannelData(4), 2);
  EXPECT_EQ(*s->GetChannelData(6), 4);
  // Channel 0 exists but was not enabled, and 16 is past the last input; both give null.
  EXPECT_EQ(s->GetChannelData(0), nullptr);
  EXPECT_EQ(s->GetChannelData(16), nullptr);
  // Demultiplexed once per scan.
  EXPECT_EQ(s->ScanDemux(), 0);
  EXPECT_EQ(CallsOf(Calls(), "SCAN_Demux"), Strings{"SCAN_Demux(6,3,0)"});

  // A buffer that 32 bits cannot count is refused before the library.
  Reset();
  CaptureLog log;
  // Three channels times the largest 32-bit number overflows. Like the negative count, it is
  // refused and the earlier length of 6 stays.
  EXPECT_EQ(s->ScanSetup(count, std::numeric_limits<int32_t>::max()), SNIDAQ::kInvalidValue);
  EXPECT_EQ(s->ScanSetup(count, -4), SNIDAQ::kInvalidValue);
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(CountStarting(log.Texts(mlWarning), "SCAN_Setup: -10003"), 2);
  EXPECT_EQ(s->GetBufferLength(), 6);
}

TEST_F(NIDAQTest, ScanStartPassesTheClocks) {
  Key("DAQdevType", "-1");
  SNIDAQ* s = Open();
  ASSERT_NE(s, nullptr);
  s->GetAIChannel(0)->Enabled = true;
  s->GetAIChannel(1)->Enabled = true;
  int32_t count = 0;
  s->ScanSetup(count, 4);
  RateAnswer(2, 50);
  s->SetSampleRate(2000);
  // The sample rate has already taken 50, so changing the fake's answer now affects the scan rate
  // alone.
  RateAnswer(2, 40000);
  s->SetScanRate(2.5);
  struct Case {
    uint8_t mode;
    const char* call;
  };
  // Bit 0 of the mode sends 0 for the sample timebase and bit 1 sends 0 for the scan timebase; the
  // intervals are still passed. In mode 0 the scan interval goes out as 65535, while the other
  // modes pass the stored 40000. The 8 is two channels times four scans.
  for (const Case& c : std::vector<Case>{{0, "SCAN_Start(1,8,2,50,2,65535)"},
                                         {1, "SCAN_Start(1,8,0,50,2,40000)"},
                                         {2, "SCAN_Start(1,8,2,50,0,40000)"},
                                         {3, "SCAN_Start(1,8,0,50,0,40000)"}}) {
    Reset();
    ASSERT_EQ(s->ConfigDAQ(0, c.mode), 0);
    s->ScanStart();
    EXPECT_EQ(CallsOf(Calls(), "SCAN_Start"), Strings{c.call}) << int{c.mode};
  }
  // A refused configuration keeps the old clocks.
  Script("DAQ_Config", -10005, 1);
  EXPECT_NE(s->ConfigDAQ(0, 0), 0);
  Reset();
  s->ScanStart();
  // The refused call asked for mode 0, so seeing the mode 3 arguments again shows that the last
  // accepted mode still holds.
  EXPECT_EQ(CallsOf(Calls(), "SCAN_Start"), Strings{"SCAN_Start(1,8,0,50,0,40000)"});
}

TEST_F(NIDAQTest, PortAndAnalogOperationsReportWithTheirTexts) {
  Key("DAQdevType", "-1");
  Key("DAQdigPorts", "2");
  SNIDAQ* s = Open();
  ASSERT_NE(s, nullptr);
  Reset();
  // Only ports 0 and 1 are defined; port 5 gives -1 before the library is called.
  EXPECT_EQ(s->DigPortConfig(5, 0, 1), -1);
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(s->DigPortConfig(1, 0, 1), 0);
  // A successful call also updates the direction the session keeps for the port.
  EXPECT_EQ(s->GetDigPort(1)->Direction, SNIDAQ::kDirOut);
  CaptureLog log;
  Script("DIG_Out_Prt", -10005, 1);
  EXPECT_EQ(s->DigOutPrt(1, 7), -10005);
  EXPECT_FALSE(s->IsOpen());
  Script("DIG_Line_Config", -10003, 1);
  s->DigLineConfig(0, 3, 1);
  Script("AO_VWrite", -10051, 1);
  s->AOVWrite(0, 1.5);
  double volts = 0;
  EXPECT_EQ(s->AIVRead(2, 1, volts), 0);
  EXPECT_EQ(volts, 1.25);
  // The failed output closed the session and the successful analog read opened it again.
  EXPECT_TRUE(s->IsOpen());
  // The three reports differ in form: the port output adds a full stop to a text that already ends
  // in one, the line configuration gives the bare number although -10003 has a text, and the
  // analog output falls back to "Error: -10051" because that text is empty.
  EXPECT_EQ(log.Texts(mlError),
            (Strings{"DigOutPrt 1: -10005\tbadDeviceError\tThe device is invalid..",
                     "DigLineConfig error: -10003", "VWriteAO port 0: Error: -10051"}));
  // A call that returned an error is still in the record.
  EXPECT_EQ(CallsOf(Calls(), "DIG_Out_Prt"), Strings{"DIG_Out_Prt(1,1,7)"});
}

}  // namespace
