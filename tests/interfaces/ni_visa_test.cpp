/*
 * Checks the VISA interface against a fake library that logs each call as text and can be scripted
 * to fail, answer late or never complete. A test opens a session through the fixture, scripts the
 * fake, runs a transfer and compares its result, the log and the recorded calls. In those calls 1
 * is the resource manager, 101 the session and 77 the event that ends an asynchronous job.
 * Transfers run in mode 0, synchronous, or mode 1, which queues a job, waits for its event in
 * slices and reads the outcome from that event. Scripting has to follow Reset, which starts the
 * fake afresh.
 */
#include "interfaces/ni_visa.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/ini_file.h"
#include "core/units.h"
#include "fakes/fake_library.h"
#include "fakes/fake_visa.h"
#include "framework/device_interface.h"
#include "interfaces/bus_interfaces.h"
#include "logged.h"
#include "stopped_transfer.h"
#include "test_support.h"
#include "thread_cpu_time.h"

namespace {

using Strings = std::vector<std::string>;

// The module is declared last and therefore destroyed first, so its sessions can still close
// through the fake. Tests get sessions as raw pointers and leave them to the module.
class NIVISATest : public ::testing::Test {
protected:
  NIVISATest() : fake_("visa"), ini_("") {
    fake_.Get<FakeVisaResetFn>("FakeVisaReset")();
    ini_.WriteString("interfaces", "NIVISA", fake_.Path());
  }

  Strings Calls() const { return fake_.Calls("FakeVisa"); }
  void Reset() { fake_.Get<FakeVisaResetFn>("FakeVisaReset")(); }
  // A count of -1 keeps the status until the next Reset.
  void Script(const char* name, ViStatus status, int times) {
    fake_.Get<FakeVisaScriptFn>("FakeVisaScript")(name, status, times);
  }
  // The next asynchronous job ends as its completion event says.
  void ScriptJob(ViStatus status, long count) {
    fake_.Get<FakeVisaScriptJobFn>("FakeVisaScriptJob")(status, count, 1);
  }
  void Reply(const std::string& bytes) {
    // The size is passed along because a reply may contain zero bytes, as "abc\0def" does below.
    fake_.Get<FakeVisaSetReplyFn>("FakeVisaSetReply")(bytes.data(), bytes.size());
  }

  // A session of device "Dev" on a module bound to the fake.
  SNIVISA* Open(const std::string& resource, int32_t number = 0) {
    // Follows the key naming of the sessions: number 0 reads VISAresName, number 2 reads
    // VISAresName2. The key is written before the session is made, because construction opens the
    // resource.
    ini_.WriteString("Dev", number > 0 ? "VISAresName" + std::to_string(number) : "VISAresName",
                     resource);
    if (!module_) module_ = std::make_unique<SNIVISAInterface>(&ini_);
    return dynamic_cast<SNIVISA*>(module_->NewSession("Dev", &ini_, number));
  }

  // Copies the session's default record and removes its pause, so the tests neither wait nor
  // depend on the configured delays. The downcast holds because an SNIVISA session makes records
  // of its own derived type.
  static std::unique_ptr<SNIVISA::SReadOptions> ReadMode(SNIVISA& s, uint8_t mode) {
    auto options = s.NewReadOptions(true);
    options->Mode = mode;
    static_cast<SNIVISA::SVISAReadOptions&>(*options).Delay = 0;
    return options;
  }
  static std::unique_ptr<SNIVISA::SWriteOptions> WriteMode(SNIVISA& s, uint8_t mode) {
    auto options = s.NewWriteOptions(true);
    options->Mode = mode;
    static_cast<SNIVISA::SVISAWriteOptions&>(*options).Delay = 0;
    return options;
  }

  FakeLibrary fake_;
  SIniFileEx ini_;
  std::unique_ptr<SNIVISAInterface> module_;
};

TEST(NIVISALoading, WithoutTheLibraryTheDeviceGetsNoSession) {
  InstallBusInterfaces();
  SIniFileEx ini("");
  SDeviceInterface registry(&ini);
  CaptureLog log;
  EXPECT_EQ(registry.OpenSession("NIVISA", "X", &ini, 0), nullptr);
  EXPECT_TRUE(Logged(log, "Can't open libvisa.so. "));
  EXPECT_TRUE(Logged(log, "Interface NIVISA for device X was not loaded."));
  // The interface stays registered after a failed load, so it can still be found and asked whether
  // it is loaded.
  ASSERT_NE(registry.FindInterface("NIVISA"), nullptr);
  EXPECT_FALSE(registry.FindInterface("NIVISA")->IsLoaded());
}

TEST(NIVISALoading, AMissingEntryLeavesTheModuleUnloaded) {
  SIniFileEx ini("");
  ini.WriteString("interfaces", "NIVISA", FakePath("visa_partial"));
  CaptureLog log;
  SNIVISAInterface module(&ini);
  EXPECT_FALSE(module.IsLoaded());
  // Asking an unloaded module for a session gives null and adds no further message, as the single
  // line counted below shows.
  EXPECT_EQ(module.CreateSession("Dev", &ini, 0), nullptr);
  const Strings texts = log.Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].rfind(FakePath("visa_partial") + ":viClear. ", 0), 0u) << texts[0];
}

TEST_F(NIVISATest, TheFullLibraryLoadsAndOpensTheResourceManager) {
  CaptureLog log;
  SNIVISAInterface module(&ini_);
  EXPECT_TRUE(module.IsLoaded());
  EXPECT_TRUE(Logged(log, "NIVISA initialized."));
  EXPECT_EQ(Calls(), Strings{"viOpenDefaultRM()"});
}

TEST_F(NIVISATest, OpeningSetsTheSynchronousTimeOutAndKeysShowNormalisedTimes) {
  // Written before Open because the time-out is applied as part of opening: 2.5 s becomes the 2500
  // passed to viSetAttribute.
  ini_.WriteString("Dev", "VISATMOValue", "2.5 s");
  SNIVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->IsOpen());
  EXPECT_EQ(CallsOf(Calls(), "viOpen"), Strings{"viOpen(1,GPIB::5::INSTR,0,0)"});
  EXPECT_EQ(CallsOf(Calls(), "viSetAttribute"), Strings{"viSetAttribute(101,0x3FFF001A,2500)"});
  EXPECT_EQ(s->GetSyncTimeout(), 2500);

  // Times are rounded to whole milliseconds, so 0.4 ms becomes 0 and 0.5 ms becomes 1. Text that
  // is no number and negative times both become 0.
  const std::vector<std::pair<std::string, int32_t>> async = {
      {"0.4 ms", 0}, {"0.5 ms", 1}, {"200ms", 200}, {"abc", 0}, {"-3 s", 0}};
  for (const auto& [text, ms] : async) {
    SConfigKey* key = s->DefineConfigKey("VISATimeOut", text, "", true);
    EXPECT_EQ(s->GetAsyncTimeout(), ms) << text;
    // The key shows the value in use and not the text typed, so "abc" and "-3 s" both read back as
    // a formatted zero.
    EXPECT_EQ(key->Value, FormatWithPrefix(ms * 0.001, "s", -3, -3, true)) << text;
  }
  SConfigKey* tmo = s->DefineConfigKey("VISATMOValue", "2.5 s", "", true);
  EXPECT_EQ(tmo->Value, FormatWithPrefix(2.5, "s", -3, -3, true));
  EXPECT_EQ(tmo->Help, "TMO time in s");
  s->DefineConfigKey("VISAWriteTime", "20ms", "", true);
  s->DefineConfigKey("VISAReadTime", "30ms", "", true);
  EXPECT_EQ(s->GetWriteDelay(), 20);
  EXPECT_EQ(s->GetReadDelay(), 30);
}

TEST_F(NIVISATest, AnIndexedSessionReadsSuffixedKeysButPlainMultithreaded) {
  ini_.WriteString("Dev", "Multithreaded", "true");
  // A decoy: session 2 has to take VISAresName2 and ignore this plain key.
  ini_.WriteString("Dev", "VISAresName", "GPIB::1::INSTR");
  SNIVISA* s = Open("GPIB::7::INSTR", 2);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetResourceName(), "GPIB::7::INSTR");
  EXPECT_TRUE(s->IsMultithreaded());
  Strings names;
  for (std::size_t i = 0; i < s->GetConfigKeyCount(); ++i)
    names.push_back(s->GetConfigKey(static_cast<int32_t>(i))->Name);
  // The resource name is defined last because defining it opens the session, and opening needs the
  // time-out read from VISATMOValue2.
  EXPECT_EQ(names, (Strings{"Multithreaded", "TextWriteProc2", "TextReadProc2", "VISATMOValue2",
                            "VISATimeOut2", "VISAWriteTime2", "VISAReadTime2", "VISAresName2"}));
}

TEST_F(NIVISATest, AsynchronousReadQueuesAtLeast512BytesAndCopiesUpToTheFirstZero) {
  SNIVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  auto options = ReadMode(*s, 1);
  // The buffer holds 100 bytes, one of them for the closing zero. A reply of 150 bytes is
  // therefore cut to 99, and the 7 bytes of the second case end at the zero after "abc".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(150, 'a'), std::string(99, 'a')},
      {std::string("abc\0def", 7), "abc"},
  };
  for (const auto& [reply, expected] : cases) {
    Reset();
    Reply(reply);
    char buffer[100];
    std::size_t length = sizeof buffer;
    ASSERT_TRUE(s->RawRead(buffer, length, *options));
    EXPECT_EQ(std::string(buffer, length), expected);
    EXPECT_EQ(buffer[length], '\0');
    // The job's own status and count are read from its event, which is then closed.
    const Strings calls = Calls();
    // Guards the iterator arithmetic below, which needs at least four recorded calls.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(Strings(calls.end() - 4, calls.end()),
              (Strings{"viWaitOnEvent(101,0x3FFF2009,100)", "viGetAttribute(77,0x3FFF4025)",
                       "viGetAttribute(77,0x3FFF4026)", "viClose(77)"}));
    // The request is 512 bytes although the caller's buffer has 100, so the job cannot be reading
    // straight into that buffer.
    EXPECT_EQ(CallsOf(Calls(), "viReadAsync"), Strings{"viReadAsync(101,512)"});
  }
}

TEST_F(NIVISATest, SynchronousReadReportsWhatStaysInTheBuffer) {
  SNIVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  auto options = ReadMode(*s, 0);
  for (const auto& [size, expected] :
       std::vector<std::pair<std::size_t, std::size_t>>{{10, 10}, {256, 255}}) {
    Reply(std::string(size, 'x'));
    char buffer[256];
    std::size_t length = sizeof buffer;
    ASSERT_TRUE(s->RawRead(buffer, length, *options));
    EXPECT_EQ(length, expected);
    EXPECT_EQ(buffer[length], '\0');
  }
}

TEST_F(NIVISATest, AsynchronousWriteRetriesABusyBusTenTimes) {
  SNIVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  Reset();
  // The bus never becomes free here, so only the session's own limit ends the retries.
  Script("viWriteAsync", VI_ERROR_IN_PROGRESS, -1);
  auto options = WriteMode(*s, 1);
  s->RawWrite("*RST", 4, *options);
  EXPECT_EQ(CallsOf(Calls(), "viWriteAsync").size(), 10u);
  EXPECT_EQ(CallsOf(Calls(), "viWaitOnEvent").size(), 1u) << "the wait still runs";

  Reset();
  EXPECT_TRUE(s->RawWrite("*RST", 4, *options));
  // The complete order of one asynchronous write. The event is enabled before the job is queued,
  // since a job that finished earlier would leave no event to wait for.
  EXPECT_EQ(Calls(), (Strings{"viEnableEvent(101,0x3FFF2009,1,0)", "viWriteAsync(101,*RST)",
                              "viWaitOnEvent(101,0x3FFF2009,100)", "viGetAttribute(77,0x3FFF4025)",
                              "viGetAttribute(77,0x3FFF4026)", "viClose(77)"}));
  EXPECT_EQ(s->ViWriteCheck("*CLS", -1), 4u);
}

// The wait only says that a job ended; its completion event says how. A job
// that ended in an error fails its transfer (a lost connection also ends the
// session), whatever bytes it moved; a read keeps only what the job moved;
// a success with a warning (the terminator read) is a success.
TEST_F(NIVISATest, AJobEndsAsItsCompletionEventSays) {
  struct JobOutcomeCase {
    const char* name;
    ViStatus status;
    long count;  // < 0: every byte asked
    bool ok;
    std::string read;      // what a read gives when ok
    ViUInt32 written;      // of the 4 bytes of "*RST"
    const char* writeLog;  // after the resource name
  };
  const std::string reply = "0.75\n";
  // In the first row the job moved 2 of 4 bytes, yet the transfer fails and a read returns
  // nothing. In the aborted row all 4 bytes moved and it still fails. The short count is a
  // success: 3 bytes of "0.75\n" give "0.7".
  const std::vector<JobOutcomeCase> cases = {
      {"its own time-out", VI_ERROR_TMO, 2, false, "", 2,
       "ViWriteCheck(*RST) status VI_ERROR_TMO."},
      {"a lost connection", VI_ERROR_CONN_LOST, 0, false, "", 0, "ViWriteCheck(*RST) Error."},
      {"aborted", VI_ERROR_ABORT, -1, false, "", 4, "ViWriteCheck(*RST) Error."},
      {"a short count", VI_SUCCESS, 3, true, "0.7", 3, nullptr},
      {"the terminator read", VI_SUCCESS_TERM_CHAR, -1, true, reply, 4, nullptr},
      {"the count reached", VI_SUCCESS_MAX_CNT, -1, true, reply, 4, nullptr},
  };
  SNIVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  for (const JobOutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const bool closes = c.status == VI_ERROR_CONN_LOST;
    // Each transfer on a fresh fake, the session open again after a loss,
    // after a write and a read that went through (each outage's line comes
    // once).
    const auto begin = [&] {
      Reset();
      Reply(reply);
      ASSERT_TRUE(s->Reopen());
      char buffer[64];
      std::size_t length = sizeof buffer;
      ASSERT_TRUE(s->Write("*CLS", 4, WriteMode(*s, 0).get()));
      ASSERT_TRUE(s->Read(buffer, length, ReadMode(*s, 0).get()));
      Reset();
      Reply(reply);
      s->ClearCount();
      ScriptJob(c.status, c.count);
    };
    // A failed transfer closes its event in any case. After a lost connection the session is
    // closed as well, and only after the event that belongs to it.
    const auto expectFailure = [&](const CaptureLog& log, const char* line) {
      EXPECT_GE(s->GetErrorCount(), 1);
      EXPECT_EQ(s->GetLastStatus(), c.status);
      if (line) {
        EXPECT_TRUE(Logged(log, std::string("GPIB::5::INSTR ") + line));
      }
      EXPECT_EQ(s->IsOpen(), !closes);
      EXPECT_EQ(CallsOf(Calls(), "viClose"),
                closes ? (Strings{"viClose(77)", "viClose(101)"}) : Strings{"viClose(77)"})
          << "the event is closed first";
    };

    {
      SCOPED_TRACE("read");
      begin();
      CaptureLog log;
      char buffer[64];
      std::size_t length = sizeof buffer;
      EXPECT_EQ(s->RawRead(buffer, length, *ReadMode(*s, 1)), c.ok);
      if (c.ok) {
        EXPECT_EQ(std::string(buffer, length), c.read);
        EXPECT_EQ(s->GetErrorCount(), 0);
        // The warnings are not passed on: the rows ending with the terminator or the full count
        // also show plain VI_SUCCESS.
        EXPECT_EQ(s->GetLastStatus(), VI_SUCCESS);
      } else {
        EXPECT_EQ(length, 0u);
        expectFailure(log, "ViReadCheck Error.");
      }
    }
    {
      SCOPED_TRACE("write");
      begin();
      CaptureLog log;
      EXPECT_EQ(s->RawWrite("*RST", 4, *WriteMode(*s, 1)), c.ok);
      if (c.ok) {
        EXPECT_EQ(s->GetErrorCount(), 0);
      } else {
        expectFailure(log, c.writeLog);
      }
      // The scripted outcome applies to one job and the write above used it up, so the state is
      // built again before the byte count is checked.
      begin();
      EXPECT_EQ(s->ViWriteCheck("*RST", -1), c.written) << "the bytes the job moved";
    }
    {
      SCOPED_TRACE("binary read");
      begin();
      // ReadBinary takes no option record; the session's write mode decides whether it queues a
      // job. It is set back at the end of the block so that the next case starts from mode 0.
      s->SetWriteMode(1);
      CaptureLog log;
      char buffer[64];
      std::size_t count = sizeof buffer;
      EXPECT_EQ(s->ReadBinary(buffer, count, 100), c.ok);
      if (c.ok) {
        EXPECT_EQ(std::string(buffer, count), c.read);
      } else {
        EXPECT_EQ(count, 0u);
        expectFailure(log, "ViReadCheck Error.");
      }
      s->SetWriteMode(0);
    }
  }
}

// An instrument that stays away fails the same way at every point: each
// failure's line comes once, until a transfer of its kind goes through.
TEST_F(NIVISATest, AnOutageLogsEachFailureOnceUntilATransferGoesThrough) {
  SNIVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  CaptureLog log;
  const auto lines = [&](const std::string& text) {
    std::size_t n = 0;
    // Adds 1 for each error line that contains the text, since the comparison converts to 0 or 1.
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
  Reply("0.5\n");
  // Seven failures are scripted: three rounds of one write and one read take six, and the single
  // write after the loop takes the seventh.
  fake_.Get<FakeVisaScriptJobFn>("FakeVisaScriptJob")(VI_ERROR_TMO, 0, 7);
  for (int point = 0; point < 3; ++point) {
    EXPECT_FALSE(write("SA\n"));
    EXPECT_FALSE(read());
  }
  // The closing newline of the command does not appear in the message, whereas one inside a
  // command is shown as \n.
  EXPECT_EQ(lines("GPIB::5::INSTR ViWriteCheck(SA) status VI_ERROR_TMO."), 1u)
      << ::testing::PrintToString(log.Texts());
  EXPECT_EQ(lines("GPIB::5::INSTR ViReadCheck Error."), 1u);
  // The same failure of another command (a value set at every point) is
  // told by the first line.
  EXPECT_FALSE(s->RawWrite("S\nB", 3, *WriteMode(*s, 1)));
  EXPECT_EQ(lines("ViWriteCheck(S\\nB)"), 0u) << "the outage is told once";

  EXPECT_TRUE(write("SA\n"));  // the scripted failures are used up
  // Enough for one write and one read. The write has gone through since its last failure and is
  // reported again; the read has not, so its count stays at 1.
  fake_.Get<FakeVisaScriptJobFn>("FakeVisaScriptJob")(VI_ERROR_TMO, 0, 2);
  EXPECT_FALSE(write("SA\n"));
  EXPECT_FALSE(read());
  EXPECT_EQ(lines("ViWriteCheck(SA"), 2u) << "a write went through: a new outage";
  EXPECT_EQ(lines("ViReadCheck Error."), 1u) << "no reply came in between";
  EXPECT_TRUE(read());
  fake_.Get<FakeVisaScriptJobFn>("FakeVisaScriptJob")(VI_ERROR_TMO, 0, 1);
  EXPECT_FALSE(read());
  EXPECT_EQ(lines("ViReadCheck Error."), 2u) << "a reply came: a new outage";
}

TEST_F(NIVISATest, ADeviceThatIsNotPresentLeavesTheSessionClosed) {
  // This status is a warning and not an error: viOpen hands out a handle all the same, so the
  // session has to treat it as a failure itself.
  Script("viOpen", VI_SUCCESS_DEV_NPRESENT, 1);
  CaptureLog log;
  SNIVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->IsOpen());
  EXPECT_TRUE(Logged(log, "Session 'GPIB::5::INSTR' for device Dev is not responding"));
  // The handle that viOpen returned must be given back, or it would stay open in the library. No
  // time-out is set on it.
  EXPECT_EQ(CallsOf(Calls(), "viClose"), Strings{"viClose(101)"});
  EXPECT_TRUE(CallsOf(Calls(), "viSetAttribute").empty());
}

TEST_F(NIVISATest, AnEmptyResourceFailsAndNoTransferReachesTheLibrary) {
  CaptureLog log;
  SNIVISA* s = Open("");
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->IsOpen());
  EXPECT_TRUE(Logged(log, "Can't open '' session for device Dev."));
  // Taken after the failed open, so any later increase comes from the transfers. Both modes, the
  // binary read and the two checks must turn back before they reach the library.
  const std::size_t before = Calls().size();
  char buffer[16];
  std::size_t length = sizeof buffer;
  for (uint8_t mode : {0, 1}) {
    EXPECT_FALSE(s->RawWrite("x", 1, *WriteMode(*s, mode)));
    EXPECT_FALSE(s->RawRead(buffer, length, *ReadMode(*s, mode)));
  }
  EXPECT_FALSE(s->ReadBinary(buffer, length, 100));
  EXPECT_EQ(s->ViWriteCheck("x", 10), 0u);
  EXPECT_EQ(s->ViReadCheck(10, 10), "");
  EXPECT_EQ(Calls().size(), before);
}

TEST_F(NIVISATest, RedefiningTheResourceClosesTheEarlierSession) {
  SNIVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  Reset();
  s->DefineConfigKey("VISAresName", "GPIB::6::INSTR", "", true);
  EXPECT_TRUE(s->IsOpen());
  const Strings calls = Calls();
  ASSERT_GE(calls.size(), 2u);
  // The old handle is closed before the new resource is opened, so one session never holds two
  // handles.
  EXPECT_EQ(calls[0], "viClose(101)");
  EXPECT_EQ(calls[1], "viOpen(1,GPIB::6::INSTR,0,0)");
}

TEST_F(NIVISATest, TheErrorTextDescribesTheLastStatus) {
  SNIVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  Script("viWrite", VI_ERROR_TMO, 1);
  CaptureLog log;
  EXPECT_FALSE(s->RawWrite("*IDN?", 5, *WriteMode(*s, 0)));
  // The message gives the status in hexadecimal, and the text fetched below describes that same
  // code.
  EXPECT_TRUE(Logged(log, "GPIB::5::INSTR ViWrite(*IDN?) Error bfff0015."));
  EXPECT_EQ(s->GetLastErrorText(), "Fake status 0xBFFF0015");
  EXPECT_EQ(s->GetErrorCount(), 1);
  // When the library cannot describe the status either, a fixed word is returned, so the caller
  // still has something to show.
  Script("viStatusDesc", VI_ERROR_INV_OBJECT, 1);
  EXPECT_EQ(s->GetLastErrorText(), "error");
}

TEST_F(NIVISATest, WaitsThatNeverCompleteEndAtTheTimeOutWithoutBurningACore) {
  SNIVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  // The figures below rest on this default of 200 ms: a first slice of 100, then the remainder in
  // slices of at most 100.
  ASSERT_EQ(s->GetAsyncTimeout(), 200);
  Reset();
  // Set after Reset, so that the waits really block instead of finding a finished job.
  fake_.Get<FakeVisaSetBlockingWaitsFn>("FakeVisaSetBlockingWaits")(1);
  CaptureLog log;
  bool ok = true;
  char buffer[64];
  std::size_t length = sizeof buffer;
  const SMeasured read = Measure([&] { ok = s->RawRead(buffer, length, *ReadMode(*s, 1)); });
  EXPECT_FALSE(ok);
  EXPECT_LT(read.WallSeconds, 5.0);
  EXPECT_LT(read.CpuSeconds, 0.25 * read.WallSeconds) << "a waiting read must not spin";
  // A job that timed out is still pending in the library and could go on filling its buffer, so it
  // is terminated before the read returns.
  EXPECT_EQ(CallsOf(Calls(), "viTerminate"), Strings{"viTerminate(101,0,9)"});
  // In slices, so that a stop can end the wait; the last slice is what is left
  // of the time-out, which depends on how late the thread woke.
  const Strings waits = CallsOf(Calls(), "viWaitOnEvent");
  // At least a first slice, one more before the time-out and the closing wait of 0 ms. The loop
  // below therefore looks at the slices between the first and the last.
  ASSERT_GE(waits.size(), 3u);
  EXPECT_EQ(waits.front(), "viWaitOnEvent(101,0x3FFF2009,100)");
  EXPECT_EQ(waits.back(), "viWaitOnEvent(101,0x3FFF2009,0)") << "collects the terminated job";
  const std::string prefix = "viWaitOnEvent(101,0x3FFF2009,";
  for (std::size_t i = 1; i + 1 < waits.size(); ++i) {
    ASSERT_EQ(waits[i].rfind(prefix, 0), 0u) << waits[i];
    const int slice = std::stoi(waits[i].substr(prefix.size()));
    EXPECT_GE(slice, 0) << waits[i];
    EXPECT_LE(slice, 100) << waits[i];
  }
  EXPECT_TRUE(Logged(log, "GPIB::5::INSTR ViReadCheck Error."));

  const SMeasured write = Measure([&] { ok = s->RawWrite("*OPC", 4, *WriteMode(*s, 1)); });
  EXPECT_FALSE(ok);
  EXPECT_LT(write.WallSeconds, 5.0);
  EXPECT_LT(write.CpuSeconds, 0.25 * write.WallSeconds);
  EXPECT_TRUE(Logged(log, "GPIB::5::INSTR ViWriteCheck(*OPC) status VI_ERROR_TMO."));
  std::printf("[ measured ] VISA read %.0f ms wall, %.2f ms CPU; write %.0f ms wall, %.2f ms CPU\n",
              read.WallSeconds * 1e3, read.CpuSeconds * 1e3, write.WallSeconds * 1e3,
              write.CpuSeconds * 1e3);
}

// Transfers that would wait a minute for an instrument that never answers:
// a stop ends each at its next slice, as a time-out.
TEST_F(NIVISATest, AStopEndsAnAsynchronousWait) {
  SNIVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  // Far longer than the test should run, so an early return can only be due to the stop.
  s->DefineConfigKey("VISATimeOut", "60s", "", true);
  ASSERT_EQ(s->GetAsyncTimeout(), 60000);
  fake_.Get<FakeVisaSetBlockingWaitsFn>("FakeVisaSetBlockingWaits")(1);
  for (const bool read : {true, false}) {
    SCOPED_TRACE(read ? "read" : "write");
    Reset();
    fake_.Get<FakeVisaSetBlockingWaitsFn>("FakeVisaSetBlockingWaits")(1);
    CaptureLog log;
    const SStoppedTransfer stopped =
        StopDuringTransfer(*s, read, *ReadMode(*s, 1), *WriteMode(*s, 1));
    ASSERT_TRUE(stopped.ended) << "the stop did not end the wait";
    EXPECT_FALSE(stopped.result);
    // A stopped job is ended in the library just like one that timed out; giving up the wait alone
    // would leave it pending.
    EXPECT_EQ(CallsOf(Calls(), "viTerminate"), Strings{"viTerminate(101,0,9)"});
    // No wait asked the library for more than a slice (the fake caps a
    // longer one at 10 s, which the bound above would not notice).
    for (const std::string& call : CallsOf(Calls(), "viWaitOnEvent")) {
      // Cuts out the last argument without the closing bracket:
      // "viWaitOnEvent(101,0x3FFF2009,100)" has 33 characters and its last comma at 28, so 3
      // characters are taken from 29, giving "100".
      const std::string ms = call.substr(call.rfind(',') + 1, call.size() - call.rfind(',') - 2);
      EXPECT_LE(std::stoi(ms), SSessionStop::kSliceMs) << call;
    }
  }
}

TEST_F(NIVISATest, BinaryReadFollowsTheWriteModeAndReportsTheBytesReceived) {
  SNIVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  Reply("12345");
  char buffer[64];
  std::size_t count = sizeof buffer;
  ASSERT_TRUE(s->ReadBinary(buffer, count, 100));
  EXPECT_EQ(std::string(buffer, count), "12345");
  s->SetWriteMode(1);
  // The count is both input and output. It came back as 5 from the first read and must be set to
  // the buffer size again, or the next request would be for 5 bytes.
  count = sizeof buffer;
  Reset();
  Reply("abc");
  ASSERT_TRUE(s->ReadBinary(buffer, count, 100));
  EXPECT_EQ(count, 3u);
  // A binary read asks for exactly the 64 bytes the buffer holds; the minimum of 512 applies to
  // the text read.
  EXPECT_EQ(CallsOf(Calls(), "viReadAsync"), Strings{"viReadAsync(101,64)"});
}

// The flush after a failed exchange is viClear, which empties the
// instrument's output queue of a reply that came after its read gave up;
// with no transfer since the session opened or since the last clear none is
// sent, and a refused one is sent again at the next flush.
TEST_F(NIVISATest, FlushingClearsTheDeviceWhenATransferMayHaveLeftSomething) {
  SNIVISA* s = Open("GPIB0::5::INSTR");
  ASSERT_NE(s, nullptr);
  // Counts the replies still waiting in the fake instrument, which shows whether the clear really
  // emptied the queue and was not merely sent.
  const auto pending = [&] {
    return fake_.Get<FakeVisaPendingMessagesFn>("FakeVisaPendingMessages")("GPIB0::5::INSTR");
  };
  const auto clears = [&] { return CallsOf(Calls(), "viClear"); };
  s->FlushInput();
  EXPECT_TRUE(clears().empty()) << "nothing was exchanged yet";

  for (const uint8_t mode : {0, 1}) {
    SCOPED_TRACE(mode == 0 ? "synchronous read" : "asynchronous read");
    Reset();
    const std::string late = "0.5\n";
    // The reply arrives only after the read has given up. Left in the queue, it would be taken for
    // the answer to the next command.
    fake_.Get<FakeVisaScriptAnswerFn>("FakeVisaScriptAnswer")(late.data(), late.size(),
                                                              FAKE_ANSWER_LATE);
    char buffer[64];
    std::size_t length = sizeof buffer;
    EXPECT_FALSE(s->RawRead(buffer, length, *ReadMode(*s, mode)));
    EXPECT_EQ(pending(), 1) << "the reply came after its read";
    s->FlushInput();
    EXPECT_EQ(clears(), Strings{"viClear(101)"});
    EXPECT_EQ(pending(), 0);
    // The first flush succeeded, so the session knows there is nothing left and does not disturb
    // the device again.
    s->FlushInput();
    EXPECT_EQ(clears().size(), 1u) << "nothing was exchanged since the clear";
  }

  Reset();
  // Only the first clear is refused. The session must still count the device as uncleared, so the
  // second flush sends the command once more.
  Script("viClear", VI_ERROR_TMO, 1);
  EXPECT_TRUE(s->RawWrite("*CLS", 4, *WriteMode(*s, 0)));
  s->FlushInput();
  s->FlushInput();
  EXPECT_EQ(clears(), (Strings{"viClear(101)", "viClear(101)"}));
}

TEST_F(NIVISATest, OptionRecordsTakeDelayAndFlag) {
  SNIVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  auto w = s->NewWriteOptions(true);
  auto& visa = static_cast<SNIVISA::SVISAWriteOptions&>(*w);
  EXPECT_EQ(visa.Delay, 50);
  // Option 0 is the pause and drops the fraction, so 100.7 becomes 100. Option 1 is the flag, for
  // which 0.2 counts as false. Index 5 is unknown and changes nothing.
  visa.SetOption(0, 100.7);
  visa.SetOption(1, 0.2);
  visa.SetOption(5, 9);
  EXPECT_EQ(visa.Delay, 100);
  EXPECT_FALSE(visa.Flag);
  auto fresh = s->NewReadOptions(false);
  // A record made without the defaults carries -1, which keeps it apart from a configured pause of
  // 0.
  EXPECT_EQ(static_cast<SNIVISA::SVISAReadOptions&>(*fresh).Delay, -1);
}

// A transfer pauses as its record says: the session's default record as the
// keys set it (also after a later key), a caller's changed copy, a fresh
// record (none) or one of another kind (none).
TEST_F(NIVISATest, APauseIsTheOneItsRecordCarries) {
  SNIVISA* s = Open("GPIB::5::INSTR");
  ASSERT_NE(s, nullptr);
  using Write = SNIVISA::SVISAWriteOptions;
  using Read = SNIVISA::SVISAReadOptions;
  // Fetched before the keys change and used to the end, so the session must update its default
  // records in place and not replace them.
  const auto* writeDefaults = dynamic_cast<const Write*>(s->DefaultWriteOptions());
  const auto* readDefaults = dynamic_cast<const Read*>(s->DefaultReadOptions());
  ASSERT_NE(writeDefaults, nullptr);
  ASSERT_NE(readDefaults, nullptr);
  s->DefineConfigKey("VISAWriteTime", "20ms", "", true);
  s->DefineConfigKey("VISAReadTime", "30ms", "", true);
  // Copied while the default is 20; changing the copy to 7 must leave the session's own record
  // alone, which is why both are checked.
  auto changed = s->NewWriteOptions(true);
  static_cast<Write&>(*changed).Delay = 7;
  const auto fresh = s->NewReadOptions(false);
  // Records of the base type have no Delay field at all. DelayOf has to recognise this and answer
  // 0 instead of reading a member that is not there.
  const STextBasedInterfaceSession::SWriteOptions otherWrite;
  const STextBasedInterfaceSession::SReadOptions otherRead;
  EXPECT_EQ(SNIVISA::DelayOf(*s->DefaultWriteOptions(), writeDefaults), 20);
  EXPECT_EQ(SNIVISA::DelayOf(*s->DefaultReadOptions(), readDefaults), 30);
  EXPECT_EQ(SNIVISA::DelayOf(*changed, writeDefaults), 7);
  EXPECT_EQ(SNIVISA::DelayOf(*fresh, readDefaults), -1);
  EXPECT_EQ(SNIVISA::DelayOf(otherWrite, writeDefaults), 0);
  EXPECT_EQ(SNIVISA::DelayOf(otherRead, readDefaults), 0);
  // A later key reaches the default record as well, and the read pause keeps its 30 because the
  // two times are stored apart.
  s->DefineConfigKey("VISAWriteTime", "40ms", "", true);
  EXPECT_EQ(SNIVISA::DelayOf(*s->DefaultWriteOptions(), writeDefaults), 40);
  EXPECT_EQ(s->GetWriteDelay(), 40);
  EXPECT_EQ(s->GetReadDelay(), 30);
}

}  // namespace
