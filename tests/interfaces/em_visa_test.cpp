#include "interfaces/em_visa.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ini_file.h"
#include "core/units.h"
#include "fakes/fake_gpib.h"
#include "fakes/fake_library.h"
#include "logged.h"
#include "stopped_transfer.h"
#include "test_support.h"
#include "thread_cpu_time.h"

namespace {

using Strings = std::vector<std::string>;

class EMVISATest : public ::testing::Test {
protected:
  EMVISATest() : fake_("gpib"), ini_("") {
    Reset();
    ini_.WriteString("interfaces", "EMVISA", fake_.Path());
  }

  Strings Calls() const { return fake_.Calls("FakeGpib"); }
  void Reset() { fake_.Get<FakeGpibResetFn>("FakeGpibReset")(); }
  void Script(const char* name, long value, int times) {
    fake_.Get<FakeGpibScriptFn>("FakeGpibScript")(name, value, times);
  }
  void Reply(const std::string& bytes) {
    fake_.Get<FakeGpibSetReplyFn>("FakeGpibSetReply")(bytes.data(), bytes.size());
  }

  SEMVISA* Open(const std::string& resource) {
    ini_.WriteString("Dev", "VISAresName", resource);
    if (!module_) module_ = std::make_unique<SEMVisaInterface>(&ini_);
    return dynamic_cast<SEMVISA*>(module_->NewSession("Dev", &ini_, 0));
  }

  static std::unique_ptr<SEMVISA::SReadOptions> ReadMode(SEMVISA& s, uint8_t mode) {
    auto options = s.NewReadOptions(true);
    options->Mode = mode;
    return options;
  }
  static std::unique_ptr<SEMVISA::SWriteOptions> WriteMode(SEMVISA& s, uint8_t mode) {
    auto options = s.NewWriteOptions(true);
    options->Mode = mode;
    return options;
  }

  FakeLibrary fake_;
  SIniFileEx ini_;
  std::unique_ptr<SEMVisaInterface> module_;
};

TEST(EMVISALoading, AMissingLastNameLeavesTheModuleUnloaded) {
  SIniFileEx ini("");
  ini.WriteString("interfaces", "EMVISA", FakePath("gpib_partial"));
  CaptureLog log;
  SEMVisaInterface module(&ini);
  EXPECT_FALSE(module.IsLoaded());
  EXPECT_TRUE(Logged(log, FakePath("gpib_partial") + ":WaitSRQ. "));
  EXPECT_TRUE(Logged(log, "Error during initializing of EMVISA."));
}

TEST_F(EMVISATest, TheFullLibraryBindsThroughLinuxNames) {
  CaptureLog log;
  SEMVisaInterface module(&ini_);
  EXPECT_TRUE(module.IsLoaded());
  EXPECT_TRUE(Logged(log, "EMVISA (GPIB) initialized."));
  EXPECT_FALSE(Logged(log, "Error during initializing"));
}

// gpib.conf may name a board "GPIB<n>" (linux-gpib's board descriptor is
// the board's index); the stock one names board 0 "violet". The board calls
// go to the named board only when it is the resource's own; otherwise to the
// resource's index, with a warning: the device always opens there.
TEST_F(EMVISATest, OpeningInitialisesTheResourcesBoardThenTheDevice) {
  struct Case {
    const char* Name;
    const char* Resource;
    const char* ConfigName;  // none: only "violet"
    int ConfigBoard;
    int Board;            // where the board calls and the device go
    const char* Warning;  // "" when none
  };
  const std::vector<Case> cases = {
      {"board 0 named GPIB0", "GPIB::5::INSTR", "GPIB0", 0, 0, ""},
      {"board 1 named GPIB0", "GPIB::5::INSTR", "GPIB0", 1, 0,
       "InitGPIB ibfind(GPIB0) names board 1; board 0 of the resource is used."},
      {"no board named", "GPIB::5::INSTR", nullptr, 0, 0, "InitGPIB ibfind(GPIB0). System error."},
      {"board 1 named GPIB1", "GPIB1::5::INSTR", "GPIB1", 1, 1, ""},
      {"board 0 named GPIB1", "GPIB1::5::INSTR", "GPIB1", 0, 1,
       "InitGPIB ibfind(GPIB1) names board 0; board 1 of the resource is used."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    module_.reset();
    Reset();
    if (c.ConfigName)
      fake_.Get<FakeGpibNameBoardFn>("FakeGpibNameBoard")(c.ConfigName, c.ConfigBoard);
    CaptureLog log;
    SEMVISA* s = Open(c.Resource);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->IsOpen());
    const std::string n = std::to_string(c.Board);
    EXPECT_EQ(Calls(), (Strings{"SendIFC(" + n + ")", "ibfind(GPIB" + n + ")", "ibsic(" + n + ")",
                                "ibrsc(" + n + ",1)", "ibsre(" + n + ",1)", "ibtmo(" + n + ",13)",
                                "ibconfig(" + n + ",4,0)", "ibeot(" + n + ",1)",
                                "ibeot(" + n + ",0)", "ibpad(" + n + ",0)", "ibsad(" + n + ",0)",
                                "ibdev(" + n + ",5,0,11,1,0)", "ibtmo(16,11)", "ibonl(16,1)"}));
    EXPECT_EQ(Logged(log, "InitGPIB ibfind"), *c.Warning != '\0');
    if (*c.Warning) {
      EXPECT_TRUE(Logged(log, c.Warning));
    }
    EXPECT_EQ(s->GetConfigKey(1)->Value, "GPIB" + n + "::5");
    EXPECT_EQ(s->GetInfoText(), "Dev @ GPIB" + n + "::5");
  }
}

TEST_F(EMVISATest, AnErrorAfterInterfaceClearStopsTheInitialisation) {
  Script("ibsic", kGpibERR, 1);
  fake_.Get<FakeGpibSetIberrFn>("FakeGpibSetIberr")(1);
  CaptureLog log;
  SEMVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->IsOpen());
  EXPECT_TRUE(Logged(log, "InitGPIB (ibsic). Function requires GPIB board to be CIC."));
  EXPECT_EQ(Calls().back(), "ibsic(0)");
  char buffer[8];
  std::size_t length = sizeof buffer;
  EXPECT_FALSE(s->RawRead(buffer, length, *ReadMode(*s, 0)));
  EXPECT_FALSE(s->RawWrite("x", 1, *WriteMode(*s, 0)));
  EXPECT_EQ(Calls().back(), "ibsic(0)");
}

TEST_F(EMVISATest, ResourceNamesGiveBoardAndAddress) {
  SEMVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  struct Case {
    std::string Value, Key;
    int32_t Board, Address;
  };
  const std::vector<Case> cases = {
      {"GPIB::5::INSTR", "GPIB0::5", 0, 5},
      {"GPIB1::12::INSTR", "GPIB1::12", 1, 12},
      {"GPIB5", "GPIB5", 1, 12},      // no "::": the key and the session stay as they were
      {"GPIB2::", "GPIB2::", 1, 12},  // no address
      {"ASRL1::INSTR", "GPIB0::0", 0, 0},
      {"", "GPIB0::0", 0, 0},
      {"gpib3::4", "GPIB0::0", 0, 0},
  };
  for (const Case& c : cases) {
    SConfigKey* key = s->DefineConfigKey("VISAresName", c.Value, "", false);
    EXPECT_EQ(key->Value, c.Key) << c.Value;
    EXPECT_EQ(s->GetBoard(), c.Board) << c.Value;
    EXPECT_EQ(s->GetAddress(), c.Address) << c.Value;
  }
}

TEST_F(EMVISATest, ReinitialisingTakesTheEarlierDeviceOfflineAndNamesBoardsInDecimal) {
  SEMVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  Reset();
  s->DefineConfigKey("VISAresName", "GPIB12::3::INSTR", "", true);
  const Strings calls = Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "ibonl(16,0)");
  EXPECT_EQ(CallsOf(calls, "ibfind"), Strings{"ibfind(GPIB12)"});
  EXPECT_EQ(CallsOf(calls, "ibdev"), Strings{"ibdev(12,3,0,11,1,0)"});
  EXPECT_TRUE(s->IsOpen());
}

// The delay keys act on the records every usual transfer passes, the ones a
// caller copies included.
TEST_F(EMVISATest, TheDelayKeysSetTheDefaultRecords) {
  SEMVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  const auto writeDelay = [&] {
    return dynamic_cast<const SNIVISA::SVISAWriteOptions&>(*s->DefaultWriteOptions()).Delay;
  };
  const auto readDelay = [&] {
    return dynamic_cast<const SNIVISA::SVISAReadOptions&>(*s->DefaultReadOptions()).Delay;
  };
  EXPECT_EQ(writeDelay(), 50);
  EXPECT_EQ(readDelay(), 50);
  s->DefineConfigKey("VISAWriteTime", "0", "", true);
  s->DefineConfigKey("VISAReadTime", "2ms", "", true);
  EXPECT_EQ(writeDelay(), 0);
  EXPECT_EQ(readDelay(), 2);
  EXPECT_EQ(dynamic_cast<const SNIVISA::SVISAReadOptions&>(*s->NewReadOptions(true)).Delay, 2);
  EXPECT_EQ(dynamic_cast<const SNIVISA::SVISAWriteOptions&>(*s->NewWriteOptions(false)).Delay, -1);
}

TEST(EMVISACodes, TimeOutCodesAndErrorTexts) {
  const std::vector<std::pair<double, int>> codes = {{0.5, 10}, {2, 11},    {0.0002, 3},
                                                     {0, 0},    {5e-6, 0},  {-1, 0},
                                                     {1e-3, 5}, {1000, 17}, {5000, 17}};
  for (const auto& [seconds, code] : codes)
    EXPECT_EQ(SEMVISA::TimeoutToCode(seconds), code) << seconds;
  EXPECT_EQ(SEMVISA::CodeToSeconds(11), 1.0);
  EXPECT_EQ(SEMVISA::CodeToSeconds(0), 0.0);
  EXPECT_EQ(SEMVISA::CodeToSeconds(40), 1000.0);
  EXPECT_EQ(SEMVISA::ErrorText(27),
            "The event notification was cancelled  due to a reset of the interface");
  EXPECT_EQ(SEMVISA::ErrorText(99), "Unknown error 0x63");
  EXPECT_EQ(SEMVISA::ErrorText(0), "System error");
}

TEST_F(EMVISATest, TheSynchronousTimeOutKeyShowsTheTimeOfItsCode) {
  SEMVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  Reset();
  SConfigKey* key = s->DefineConfigKey("VISATMOValue", "2 s", "", true);
  EXPECT_EQ(s->GetTimeoutCode(), 11);
  EXPECT_EQ(key->Value, FormatWithPrefix(1.0, "s", -3, -3, true));
  EXPECT_EQ(Calls(), Strings{"ibtmo(16,11)"});
  EXPECT_EQ(s->DefineConfigKey("Multithreaded", "TRUE", "", false)->Value, "true");
}

TEST_F(EMVISATest, SynchronousReadReportsWhatStaysInTheBuffer) {
  SEMVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  for (const auto& [size, expected] :
       std::vector<std::pair<std::size_t, std::size_t>>{{10, 10}, {256, 255}}) {
    Reply(std::string(size, 'x'));
    char buffer[256];
    std::size_t length = sizeof buffer;
    ASSERT_TRUE(s->RawRead(buffer, length, *ReadMode(*s, 0)));
    EXPECT_EQ(length, expected);
    EXPECT_EQ(buffer[length], '\0');
  }
  EXPECT_EQ(CallsOf(Calls(), "ibrd").back(), "ibrd(16,256)");
}

TEST_F(EMVISATest, TransfersInBothModes) {
  SEMVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  Reset();
  EXPECT_TRUE(s->RawWrite("*IDN?\n", 6, *WriteMode(*s, 0)));
  EXPECT_EQ(Calls(), (Strings{"ibwrt(16,*IDN?\n)", "ibwait(16,0x100)"}));
  Reset();
  EXPECT_TRUE(s->RawWrite("*RST", 4, *WriteMode(*s, 1)));
  // A look at the status that never blocks, then the wait that ends the
  // transfer once it is complete.
  EXPECT_EQ(Calls(), (Strings{"ibwrta(16,*RST)", "ibwait(16,0x0)", "ibwait(16,0x6100)"}));
  Reset();
  Reply("ACME\n");
  char buffer[64];
  std::size_t length = sizeof buffer;
  EXPECT_TRUE(s->RawRead(buffer, length, *ReadMode(*s, 1)));
  EXPECT_EQ(std::string(buffer, length), "ACME\n");
  EXPECT_EQ(Calls(), (Strings{"ibrda(16,64)", "ibwait(16,0x0)", "ibwait(16,0x6100)"}));

  Script("ibwrt", kGpibERR, 1);
  fake_.Get<FakeGpibSetIberrFn>("FakeGpibSetIberr")(2);
  CaptureLog log;
  EXPECT_FALSE(s->RawWrite("*CLS", 4, *WriteMode(*s, 0)));
  EXPECT_TRUE(Logged(log, "GPIB0::5 OnWrite(*CLS). Write function detected no Listeners."));
  EXPECT_EQ(s->GetErrorCount(), 1);
}

// A query without pauses holds the bus once for its command and its reply;
// with the write and read pauses set it goes as a write and a read. Either
// way the library sees the same calls, and a refused write reads nothing.
TEST_F(EMVISATest, AQueryMakesTheSameCallsWithOrWithoutPauses) {
  SEMVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  fake_.Get<FakeGpibSetIberrFn>("FakeGpibSetIberr")(2);
  const std::string reply = "0.125,-8.27e-4\n";
  const std::string asyncWrite = "ibwrta(16,snap?1,2)", look = "ibwait(16,0x0)",
                    asyncWait = "ibwait(16,0x6100)";
  const std::string syncWrite = "ibwrt(16,snap?1,2)", syncWait = "ibwait(16,0x100)";
  struct Case {
    const char* Name;
    uint8_t Mode;
    const char* Refused;  // the call that fails; none: every call succeeds
    bool Ok;
    Strings Calls;
    std::string Buffer;  // what the caller's buffer holds afterwards
  };
  const std::vector<Case> cases = {
      {"asynchronous",
       1,
       nullptr,
       true,
       {asyncWrite, look, asyncWait, "ibrda(16,64)", look, asyncWait},
       reply},
      {"synchronous", 0, nullptr, true, {syncWrite, syncWait, "ibrd(16,64)"}, reply},
      {"asynchronous write refused", 1, "ibwrta", false, {asyncWrite}, "untouched"},
      {"synchronous write refused", 0, "ibwrt", false, {syncWrite, syncWait}, "untouched"},
      {"asynchronous read refused",
       1,
       "ibrda",
       false,
       {asyncWrite, look, asyncWait, "ibrda(16,64)"},
       ""},
      {"synchronous read refused", 0, "ibrd", false, {syncWrite, syncWait, "ibrd(16,64)"}, ""},
  };
  for (const char* pause : {"0", "1ms"}) {
    s->DefineConfigKey("VISAWriteTime", pause, "", true);
    s->DefineConfigKey("VISAReadTime", pause, "", true);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + ", pauses " + pause);
      Reset();
      Reply(reply);
      s->SetWriteMode(c.Mode);
      s->SetReadMode(c.Mode);
      if (c.Refused) Script(c.Refused, kGpibERR, 1);
      const int32_t errors = s->GetErrorCount();
      char buffer[64] = "untouched";
      std::size_t length = sizeof buffer;
      EXPECT_EQ(s->Query("snap?1,2", buffer, length), c.Ok);
      EXPECT_EQ(Calls(), c.Calls);
      EXPECT_EQ(std::string(buffer), c.Buffer);
      EXPECT_EQ(s->GetErrorCount() - errors, c.Refused ? 1 : 0);
    }
  }
}

// An asynchronous read is whole when the library reports CMPL; while it is
// not, a driver's own test may find the reply whole, shown the bytes and the
// count received so far: the transfer is then ended with its bytes kept.
TEST_F(EMVISATest, AReadEndsAtCompleteOrWhereTheDriversTestSays) {
  SEMVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  s->DefineConfigKey("VISAReadTime", "0", "", true);
  s->DefineConfigKey("VISATimeOut", "60s", "", true);
  const auto inProgress = fake_.Get<FakeGpibTransferInProgressFn>("FakeGpibTransferInProgress");
  const std::string reply = "1.5\n";
  char buffer[64];
  std::size_t length = sizeof buffer;

  Reset();
  Reply(reply);
  Script("ibwait", 0, 1);  // still under way at the first look
  ASSERT_TRUE(s->RawRead(buffer, length, *ReadMode(*s, 1)));
  EXPECT_EQ(Calls(),
            (Strings{"ibrda(16,64)", "ibwait(16,0x0)", "ibwait(16,0x0)", "ibwait(16,0x6100)"}));
  EXPECT_EQ(std::string(buffer, length), reply);

  std::vector<std::string> seen;
  s->SetReadComplete([&seen](const char* text, std::size_t count) {
    seen.emplace_back(text, count);
    return seen.size() == 2;
  });
  Reset();
  Reply(reply);
  Script("ibwait", 0, -1);  // the library never says complete
  length = sizeof buffer;
  ASSERT_TRUE(s->RawRead(buffer, length, *ReadMode(*s, 1)));
  EXPECT_EQ(Calls(), (Strings{"ibrda(16,64)", "ibwait(16,0x0)", "ibwait(16,0x0)", "ibstop(16)"}));
  EXPECT_EQ(seen, (std::vector<std::string>{reply, reply}));
  EXPECT_EQ(std::string(buffer, length), reply);
  EXPECT_EQ(inProgress(), -1);
  s->SetReadComplete(nullptr);
}

// The asynchronous time-out bounds a transfer from its start, however long
// the device's time-out (here 100 s): no wait blocks for it.
TEST_F(EMVISATest, AsynchronousTransfersThatNeverCompleteStopAtTheTimeOut) {
  SEMVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->GetAsyncTimeout(), 200);
  s->DefineConfigKey("VISATMOValue", "100s", "", true);
  Reset();  // the instrument has nothing to say
  bool ok = true;
  char buffer[64];
  std::size_t length = sizeof buffer;
  const SMeasured read = Measure([&] { ok = s->RawRead(buffer, length, *ReadMode(*s, 1)); });
  EXPECT_FALSE(ok);
  EXPECT_LT(read.CpuSeconds, 0.25 * read.WallSeconds) << "the poll must pause between waits";
  EXPECT_EQ(CallsOf(Calls(), "ibstop"), Strings{"ibstop(16)"});
  EXPECT_EQ(fake_.Get<FakeGpibBlockedWaitsFn>("FakeGpibBlockedWaits")(), 0)
      << "a wait blocked up to the device's time-out";

  Reset();
  Script("ibwait", 0, -1);
  const SMeasured write = Measure([&] { ok = s->RawWrite("*OPC", 4, *WriteMode(*s, 1)); });
  EXPECT_FALSE(ok);
  EXPECT_LT(write.CpuSeconds, 0.25 * write.WallSeconds);
  EXPECT_EQ(CallsOf(Calls(), "ibstop"), Strings{"ibstop(16)"});
  std::printf("[ measured ] GPIB read %.0f ms wall, %.2f ms CPU; write %.0f ms wall, %.2f ms CPU\n",
              read.WallSeconds * 1e3, read.CpuSeconds * 1e3, write.WallSeconds * 1e3,
              write.CpuSeconds * 1e3);
}

// Transfers that would poll a minute for an instrument that never answers:
// a stop ends each at its next wait, as a time-out.
TEST_F(EMVISATest, AStopEndsAnAsynchronousTransfer) {
  SEMVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  s->DefineConfigKey("VISATimeOut", "60s", "", true);
  ASSERT_EQ(s->GetAsyncTimeout(), 60000);
  for (const bool read : {true, false}) {
    SCOPED_TRACE(read ? "read" : "write");
    Reset();
    Script("ibwait", 0, -1);
    const SStoppedTransfer stopped =
        StopDuringTransfer(*s, read, *ReadMode(*s, 1), *WriteMode(*s, 1));
    ASSERT_TRUE(stopped.ended) << "the stop did not end the wait";
    EXPECT_FALSE(stopped.result);
    EXPECT_EQ(CallsOf(Calls(), "ibstop"), Strings{"ibstop(16)"});
  }
}

// A reply that takes seconds, with a device time-out (100 s) far beyond what
// a stop may wait: no look at the transfer blocks, so a stop ends it at once,
// as its time-out would, and the device is free again. The reply comes only
// when released, so the transfer is still under way whenever the stop comes.
TEST_F(EMVISATest, AStopDuringASlowAsynchronousReadIsAnsweredAtOnce) {
  SEMVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  s->DefineConfigKey("VISATMOValue", "100s", "", true);
  s->DefineConfigKey("VISATimeOut", "60s", "", true);
  s->DefineConfigKey("VISAReadTime", "0", "", true);
  Reset();
  const auto inProgress = fake_.Get<FakeGpibTransferInProgressFn>("FakeGpibTransferInProgress");
  constexpr long kSlowerThanAnyStop = 600000;  // ms
  const std::string reply = "1.5\n";
  fake_.Get<FakeGpibScriptAnswerFn>("FakeGpibScriptAnswer")(reply.data(), reply.size(),
                                                            kSlowerThanAnyStop);
  const auto readOptions = ReadMode(*s, 1);
  auto read = std::async(std::launch::async, [&] {
    char buffer[64];
    std::size_t length = sizeof buffer;
    return s->RawRead(buffer, length, *readOptions);
  });
  const auto generous = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (inProgress() != 16 && std::chrono::steady_clock::now() < generous)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(inProgress(), 16);

  const auto raised = std::chrono::steady_clock::now();
  SSessionStop::Raise();
  const bool ended = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const std::chrono::duration<double, std::milli> answered =
      std::chrono::steady_clock::now() - raised;
  SSessionStop::Lower();
  // A read still blocked in a wait ends now.
  fake_.Get<FakeGpibReleaseAnswersFn>("FakeGpibReleaseAnswers")();
  const bool result = read.get();
  EXPECT_TRUE(ended) << "the stop waited for the device's time-out";
  EXPECT_FALSE(result);
  EXPECT_EQ(CallsOf(Calls(), "ibstop"), Strings{"ibstop(16)"});
  EXPECT_EQ(inProgress(), -1);
  std::printf("[ measured ] a stop during a slow asynchronous GPIB read answered in %.1f ms\n",
              answered.count());
}

TEST_F(EMVISATest, TheLibraryRefusesWaitMasksADeviceCannotHave) {
  SEMVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  // The mask once used (ERR|TIMO|END|CMPL): linux-gpib answers it with
  // ERR/EARG on a device, so no asynchronous transfer could complete.
  const auto ibwait = fake_.Get<int (*)(int, int)>("ibwait");
  EXPECT_EQ(ibwait(16, kGpibERR | kGpibDeviceWaitMask) & kGpibERR, kGpibERR);
  EXPECT_EQ(fake_.Get<int (*)()>("ThreadIberr")(), 4);
  EXPECT_EQ(ibwait(16, kGpibDeviceWaitMask | kGpibRQS) & kGpibERR, 0);
}

// Whatever ends the first asynchronous transfer early, it is stopped, and the
// device keeps working: the library refuses every call on a device whose
// transfer is still in progress.
TEST_F(EMVISATest, AFailedOrTimedOutWaitStopsTheTransferAndLaterExchangesSucceed) {
  SEMVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  const auto inProgress = fake_.Get<FakeGpibTransferInProgressFn>("FakeGpibTransferInProgress");
  const auto setIberr = fake_.Get<FakeGpibSetIberrFn>("FakeGpibSetIberr");
  struct Case {
    const char* Name;
    long WaitStatus;  // the first wait's status; 0: never completes
    int WaitTimes;
    bool Read;
    const char* Logged;  // "" when nothing is logged
  };
  const std::vector<Case> cases = {
      {"failed read", kGpibERR, 1, true, "GPIB0::5 OnRead() wait. Interface board not addressed"},
      {"failed write", kGpibERR, 1, false, "GPIB0::5 OnWrite(*OPC) wait. Interface board not"},
      {"timed-out read", 0, -1, true, ""},
      {"timed-out write", 0, -1, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Reset();
    setIberr(3);
    Script("ibwait", c.WaitStatus, c.WaitTimes);
    CaptureLog log;
    char buffer[64] = {};
    std::size_t length = sizeof buffer;
    EXPECT_FALSE(c.Read ? s->RawRead(buffer, length, *ReadMode(*s, 1))
                        : s->RawWrite("*OPC", 4, *WriteMode(*s, 1)));
    EXPECT_EQ(CallsOf(Calls(), "ibstop"), Strings{"ibstop(16)"});
    EXPECT_EQ(inProgress(), -1);
    if (*c.Logged) {
      EXPECT_TRUE(Logged(log, c.Logged));
    }

    // iberr still holds the abort's code, as linux-gpib leaves it after calls
    // without ERR: the next exchanges must wait for their own completion.
    Reset();
    *fake_.Get<volatile int*>("iberr") = 6;
    Reply("0.125,-8.27e-4\n");
    EXPECT_TRUE(s->RawWrite("snap?1,2\n", 9, *WriteMode(*s, 1)));
    length = sizeof buffer;
    ASSERT_TRUE(s->RawRead(buffer, length, *ReadMode(*s, 1)));
    EXPECT_EQ(std::string(buffer, length), "0.125,-8.27e-4\n");
    EXPECT_TRUE(s->RawWrite("PHAS 12.5\n", 10, *WriteMode(*s, 0)));
    EXPECT_EQ(Calls(), (Strings{"ibwrta(16,snap?1,2\n)", "ibwait(16,0x0)", "ibwait(16,0x6100)",
                                "ibrda(16,64)", "ibwait(16,0x0)", "ibwait(16,0x6100)",
                                "ibwrt(16,PHAS 12.5\n)", "ibwait(16,0x100)"}));
  }
}

// The flush after a failed exchange is a selected device clear, which
// empties the instrument's output queue of a reply that came after its read
// gave up. With no transfer since the device opened or since the last clear
// there is nothing to clear, and no clear is sent; a clear the instrument
// refused is sent again at the next flush.
TEST_F(EMVISATest, FlushingClearsTheDeviceWhenATransferMayHaveLeftSomething) {
  SEMVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  s->DefineConfigKey("VISAReadTime", "0", "", true);
  s->DefineConfigKey("VISATimeOut", "0", "", true);
  const auto pending = [&] {
    return fake_.Get<FakeGpibPendingMessagesFn>("FakeGpibPendingMessages")(16);
  };
  const auto clears = [&] { return CallsOf(Calls(), "ibclr"); };
  Reset();
  s->FlushInput();
  EXPECT_TRUE(clears().empty()) << "nothing was exchanged yet";

  const std::string late = "0.5\n";
  fake_.Get<FakeGpibScriptAnswerFn>("FakeGpibScriptAnswer")(late.data(), late.size(),
                                                            FAKE_ANSWER_LATE);
  char buffer[64];
  std::size_t length = sizeof buffer;
  EXPECT_FALSE(s->RawRead(buffer, length, *ReadMode(*s, 1)));
  EXPECT_EQ(pending(), 1) << "the reply came after its read";
  s->FlushInput();
  EXPECT_EQ(clears(), Strings{"ibclr(16)"});
  EXPECT_EQ(pending(), 0);
  s->FlushInput();
  EXPECT_EQ(clears().size(), 1u) << "nothing was exchanged since the clear";

  Reset();
  Script("ibclr", kGpibERR, 1);
  EXPECT_TRUE(s->RawWrite("*CLS", 4, *WriteMode(*s, 0)));
  s->FlushInput();
  s->FlushInput();
  EXPECT_EQ(clears(), (Strings{"ibclr(16)", "ibclr(16)"}));
}

// A read that fails shows what it received itself, as one line of text:
// the buffer still holds the reply before it, which is none of its bytes.
TEST_F(EMVISATest, AFailedReadShowsOnlyItsOwnBytesOnOneLine) {
  SEMVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  const auto setIberr = fake_.Get<FakeGpibSetIberrFn>("FakeGpibSetIberr");
  struct Case {
    std::string received, shown;
  };
  const std::vector<Case> cases = {{"", "GPIB0::5 OnRead() wait."},
                                   {"1.5\r2", "GPIB0::5 OnRead(1.5\\r2) wait."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received);
    Reset();
    setIberr(3);
    Script("ibwait", kGpibERR, 1);
    if (!c.received.empty()) Reply(c.received);
    CaptureLog log;
    char buffer[64] = "0.125,-8.27e-4\n";  // the reply before
    std::size_t length = sizeof buffer;
    EXPECT_FALSE(s->RawRead(buffer, length, *ReadMode(*s, 1)));
    EXPECT_TRUE(Logged(log, c.shown));
    for (const std::string& text : log.Texts(-1)) {
      EXPECT_EQ(text.find("0.125"), std::string::npos) << text;
      EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
  }
}

// An instrument that stays away fails every point alike: the session's
// line for each way it fails comes once, and again only after a transfer of
// that kind went through.
TEST_F(EMVISATest, AnOutageLogsEachFailureOnceUntilATransferGoesThrough) {
  SEMVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  const auto setIberr = fake_.Get<FakeGpibSetIberrFn>("FakeGpibSetIberr");
  CaptureLog log;
  const auto lines = [&](const std::string& text) {
    std::size_t n = 0;
    for (const std::string& t : log.Texts(mlError)) n += t.find(text) != std::string::npos;
    return n;
  };
  const auto write = [&](const char* command) {
    return s->Write(command, std::strlen(command), WriteMode(*s, 1).get());
  };
  const auto read = [&] {
    char buffer[64] = {};
    std::size_t length = sizeof buffer;
    return s->Read(buffer, length, ReadMode(*s, 1).get());
  };
  Reset();
  setIberr(2);
  Script("ibwait", kGpibERR, 7);
  for (int point = 0; point < 3; ++point) {
    EXPECT_FALSE(write("outp?1\n"));
    EXPECT_FALSE(read());
  }
  EXPECT_EQ(lines("OnWrite(outp?1) wait."), 1u);
  EXPECT_EQ(lines("OnRead() wait."), 1u);
  EXPECT_EQ(lines("OnWrite(outp?2"), 0u);
  // The same failure of another command (a value set at every point) is
  // told by the first line.
  EXPECT_FALSE(write("outp?2\n"));
  EXPECT_EQ(lines("OnWrite(outp?2) wait."), 0u) << "the outage is told once";

  Script("ibwait", kGpibCMPL, 1);
  EXPECT_TRUE(write("outp?1\n"));
  Script("ibwait", kGpibERR, 2);
  EXPECT_FALSE(write("outp?1\n"));
  EXPECT_FALSE(read());
  EXPECT_EQ(lines("OnWrite(outp?1) wait."), 2u) << "a write went through: a new outage";
  EXPECT_EQ(lines("OnRead() wait."), 1u) << "no reply came in between";
}

TEST_F(EMVISATest, ClosingTakesTheDeviceOffline) {
  SEMVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  Reset();
  module_->RemoveSession(s);
  EXPECT_EQ(Calls(), Strings{"ibonl(16,0)"});
}

}  // namespace
