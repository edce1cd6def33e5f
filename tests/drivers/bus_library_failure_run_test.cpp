// Whole runs of point detectors on the vendors' bus libraries (the fakes,
// bound at run time): an SR830 lock-in on "EMVISA" (linux-gpib) and a 4161A
// ADC on "NIVISA", whose transfers fail for some points in the middle of the
// run as the libraries report a missing, slow or lost instrument, then
// succeed again. A failed point is never data (nor the value of the point
// before), the instrument is read again once it answers, the saved file
// holds exactly the good points, and a failure is logged once however many
// points it costs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "driver_run_util.h"
#include "experiment/save_format.h"
#include "fakes/fake_gpib.h"
#include "fakes/fake_library.h"
#include "fakes/fake_visa.h"
#include "interfaces/em_visa.h"
#include "interfaces/ni_visa.h"
#include "test_support.h"

namespace bus_library_failure_run_test {

// linux-gpib's iberr codes.
constexpr int kGpibErrorNoListener = 2;  // ENOL
constexpr int kGpibErrorAborted = 6;     // EABO

constexpr const char* kNoListenerText = "Write function detected no Listeners";
constexpr const char* kAbortedText = "I/O operation aborted";

constexpr const char* kLockInReply = "0.25\n";
constexpr const char* kLockInIdentity = "Stanford_Research_Systems,SR830,s/n00001,ver1.07\n";
constexpr double kLockInValue = 0.25;

// How the lock-in fails at each of the failing points.
enum class GpibFailure {
  kNoListener,   // gone: the command's wait ends in ERR/ENOL, nothing is read
  kReadTimeOut,  // slow: the command goes, the reply's wait ends in TIMO
  kReadAborted,  // the reply's wait ends in ERR/EABO
};

struct GpibFailureCase {
  const char* name;
  GpibFailure failure;
  bool stopOnErrors;
  const char* reason;  // the device's log line gives
};

// The fake GPIB library as the test scripts it.
class ScriptedGpib {
public:
  ScriptedGpib() : fake_("gpib") { Reset(); }

  void Reset() {
    ResetSilent();
    fake_.Get<FakeGpibSetReplyFn>("FakeGpibSetReply")(kLockInReply,
                                                      std::char_traits<char>::length(kLockInReply));
  }
  // No standing reply: the lock-in answers only the scripted answers, and
  // its identity.
  void ResetSilent() {
    fake_.Get<FakeGpibResetFn>("FakeGpibReset")();
    fake_.Get<FakeGpibSetIdentityFn>("FakeGpibSetIdentity")("*IDN?", kLockInIdentity,
                                                            std::strlen(kLockInIdentity));
  }
  void Script(const char* entry, long status, int times) {
    fake_.Get<FakeGpibScriptFn>("FakeGpibScript")(entry, status, times);
  }
  void SetIberr(int code) { fake_.Get<FakeGpibSetIberrFn>("FakeGpibSetIberr")(code); }
  int TransferInProgress() const {
    return fake_.Get<FakeGpibTransferInProgressFn>("FakeGpibTransferInProgress")();
  }
  const std::string& Path() const { return fake_.Path(); }
  static std::string Interface() { return "EMVISA"; }
  // The answers to the next reads' queries, in order.
  void Answer(const std::string& reply, long arrival) {
    fake_.Get<FakeGpibScriptAnswerFn>("FakeGpibScriptAnswer")(reply.data(), reply.size(), arrival);
  }
  int PendingMessages(int ud) const {
    return fake_.Get<FakeGpibPendingMessagesFn>("FakeGpibPendingMessages")(ud);
  }
  // The lock-in keeps its output queue across a device clear.
  void KeepQueueOnClear() { fake_.Get<FakeGpibKeepQueueOnClearFn>("FakeGpibKeepQueueOnClear")(1); }
  std::vector<std::string> Calls() const { return fake_.Calls("FakeGpib"); }
  // The instrument's one setting: command sets it, query answers it.
  void HoldSetting(const char* command, const char* query, const char* powerOn) {
    fake_.Get<FakeGpibSetSettingFn>("FakeGpibSetSetting")(command, query, powerOn);
  }
  void Power(bool on) { fake_.Get<FakeGpibPowerFn>("FakeGpibPower")(on ? 1 : 0); }
  void SlowSetting(int count, long ms) {
    fake_.Get<FakeGpibSlowSettingFn>("FakeGpibSlowSetting")(count, ms);
  }
  void SetIdentity(const std::string& identity, const char* query = "*IDN?") {
    fake_.Get<FakeGpibSetIdentityFn>("FakeGpibSetIdentity")(query, identity.data(),
                                                            identity.size());
  }
  void SetReply(const std::string& reply) {
    fake_.Get<FakeGpibSetReplyFn>("FakeGpibSetReply")(reply.data(), reply.size());
  }

  // Every point's query is a command and a reply; a transfer that
  // completes takes two waits (a look at its status, then the wait that ends
  // it), one that fails its first. The first `good` points answer, the next
  // `failing` ones fail as `failure` says, and every later wait completes
  // again.
  void FailPoints(int good, int failing, GpibFailure failure) {
    constexpr int kWaitsOfATransfer = 2;
    Script("ibwait", kGpibCMPL, 2 * kWaitsOfATransfer * good);
    for (int p = 0; p < failing; ++p) switch (failure) {
        case GpibFailure::kNoListener: Script("ibwait", kGpibERR, 1); break;
        case GpibFailure::kReadTimeOut:
          // The read stays under way in the library (EOIP to every other
          // call) until the session stops it.
          Script("ibwait", kGpibCMPL, kWaitsOfATransfer);
          Script("ibwait", kGpibTIMO, 1);
          break;
        case GpibFailure::kReadAborted:
          Script("ibwait", kGpibCMPL, kWaitsOfATransfer);
          Script("ibwait", kGpibERR, 1);
          break;
      }
    SetIberr(failure == GpibFailure::kNoListener ? kGpibErrorNoListener : kGpibErrorAborted);
  }

private:
  FakeLibrary fake_;
};

// The lock-in's section: its outputs read at once (no pauses around a
// query), and an asynchronous transfer that is not complete at its first
// wait is out of time, so that each transfer takes one wait of the script.
std::string LockInKeys(const ScriptedGpib& gpib) {
  return "Model=830\nVISAresName=GPIB0::8::INSTR\nVISAWriteTime=0\nVISAReadTime=0\n"
         "VISATimeOut=0\n[interfaces]\nEMVISA=" +
         gpib.Path() + "\n";
}

// N points of X, one of T, each reading `signal` once.
bool RunPointsOf(DriverRunBench& bench, int32_t points, const std::string& signal) {
  return bench.RunProgram({"signal a", "detect 'a'"}, "delay", "StartDelay@Dummy", "0 ns step 1 ns",
                          points, 1, signal);
}

// The readings as the saved file gives them back.
std::vector<double> SavedReadings(DriverRunBench& bench, const std::string& name) {
  const std::string path = (TestScratchDir() / (name + ".exp")).string();
  const SSaveFormat format = bench.demon.GetSaveFormat();
  {
    SExperimentLock lock(bench.experiment);
    if (!bench.experiment.SaveToFiles(path, format, true, "test", false)) return {};
  }
  const auto loaded = SExperiment::LoadExperiment(path, "d01", {}, true);
  return DriverRunBench::AlongX(*loaded);
}

// The expected readings: the failing points missing; a run that stopped at
// the first failure measured nothing after it (left out of the comparison).
constexpr double kNotMeasured = -1;
std::vector<double> GoodPointsOnly(int32_t points, int good, int failing, bool stopped,
                                   double value = kLockInValue) {
  std::vector<double> expected(static_cast<std::size_t>(points), value);
  for (int p = good; p < good + failing; ++p) expected[static_cast<std::size_t>(p)] = std::nan("");
  if (stopped)
    for (int p = good + 1; p < points; ++p) expected[static_cast<std::size_t>(p)] = kNotMeasured;
  return expected;
}

void ExpectReadings(const std::vector<double>& got, const std::vector<double>& expected,
                    const char* what) {
  ASSERT_EQ(got.size(), expected.size()) << what;
  for (std::size_t p = 0; p < got.size(); ++p) {
    if (std::isnan(expected[p])) {
      EXPECT_TRUE(std::isnan(got[p])) << what << ": point " << p << " holds " << got[p];
    } else if (expected[p] != kNotMeasured) {
      EXPECT_EQ(got[p], expected[p]) << what << ": point " << p;
    }
  }
}

// The first `good` points measured, the next one missing, each later one
// missing or measured; the run's end counts the missing ones.
void ExpectGoodThenMissing(const DriverRunBench& bench, const std::vector<double>& along, int good,
                           double value) {
  ASSERT_GT(along.size(), static_cast<std::size_t>(good));
  std::size_t missing = 0;
  for (std::size_t p = 0; p < along.size(); ++p) {
    if (p < static_cast<std::size_t>(good)) {
      EXPECT_EQ(along[p], value) << "point " << p;
    }
    if (p == static_cast<std::size_t>(good)) {
      EXPECT_TRUE(std::isnan(along[p]));
    }
    if (std::isnan(along[p])) {
      ++missing;
    } else {
      EXPECT_EQ(along[p], value) << "point " << p;
    }
  }
  EXPECT_TRUE(bench.Logged(std::to_string(missing) +
                           " points lack 1 of 1 scans; they are stored as missing."))
      << bench.LogText();
}

// Log lines that begin with text.
std::size_t LinesStartingWith(const DriverRunBench& bench, const std::string& text) {
  std::size_t n = 0;
  for (const std::string& line : bench.log.Texts()) n += line.rfind(text, 0) == 0;
  return n;
}

TEST(GpibFailureRun, FailedTransfersAreNeverDataAndTheLockInIsReadAgainWhenItAnswers) {
  constexpr int32_t kPoints = 7;
  constexpr int kGood = 2;
  constexpr int kFailing = 3;
  const std::vector<GpibFailureCase> cases = {
      {"no listener, going on", GpibFailure::kNoListener, false, kNoListenerText},
      {"read time-out, going on", GpibFailure::kReadTimeOut, false, kAbortedText},
      {"read aborted, going on", GpibFailure::kReadAborted, false, kAbortedText},
      {"no listener, stop on errors", GpibFailure::kNoListener, true, kNoListenerText},
      {"read time-out, stop on errors", GpibFailure::kReadTimeOut, true, kAbortedText},
  };
  for (const GpibFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGpib gpib;
    DriverRunBench bench;
    bench.log.SetAlertOnError(c.stopOnErrors ? 1 : 0);
    bench.Load("SR830", LockInKeys(gpib), {});
    SDevice* lockIn = bench.Generator();
    ASSERT_NE(lockIn, nullptr);
    ASSERT_EQ(lockIn->GetState(), SDeviceImage::kStateIdle) << bench.LogText();

    gpib.Reset();
    gpib.FailPoints(kGood, kFailing, c.failure);
    bench.log.Clear();
    ASSERT_TRUE(RunPointsOf(bench, kPoints, "X@Gen"));
    if (c.stopOnErrors) {
      const std::vector<double> expected = GoodPointsOnly(kPoints, kGood, kFailing, true);
      ExpectReadings(bench.AlongX(), expected, "run");
      ExpectReadings(SavedReadings(bench, "lockin"), expected, "saved file");
      // The session's own line, if any, comes once for the whole outage too.
      EXPECT_LE(LinesStartingWith(bench, "GPIB0::8 On"), 1u) << bench.LogText();
    } else {
      // A point it answered nothing for takes it as gone: the points until
      // a reopen brings it back are missing, the later ones its own.
      const std::vector<double> along = bench.AlongX();
      ExpectGoodThenMissing(bench, along, kGood, kLockInValue);
      ExpectReadings(SavedReadings(bench, "lockin"), along, "saved file");
      EXPECT_TRUE(bench.Logged("The instrument went away at point " + std::to_string(kGood + 1)))
          << bench.LogText();
    }
    EXPECT_EQ(gpib.TransferInProgress(), -1) << "a failed transfer was left under way";

    // The device's line names the instrument's own reason, not the abort
    // that ended the transfer after it.
    const std::size_t failedLines =
        LinesStartingWith(bench, "'outp?1' failed: the exchange failed: " + std::string(c.reason));
    if (c.stopOnErrors) {
      EXPECT_EQ(failedLines, 1u) << bench.LogText();
      EXPECT_TRUE(bench.Logged("Device error. Gen:")) << bench.LogText();
      EXPECT_TRUE(bench.Logged("Experiment terminated!"));
    } else {
      // The first failing point says so; the ones after it, failing alike,
      // add no line of their own, and the points after them none.
      EXPECT_EQ(failedLines, 1u) << bench.LogText();
      EXPECT_FALSE(bench.Logged("Experiment terminated!"));
    }

    // The next run, the lock-in answering, reads every point.
    gpib.Reset();
    bench.log.Clear();
    ASSERT_TRUE(bench.RunAgain());
    EXPECT_FALSE(bench.Logged("failed")) << bench.LogText();
    ExpectReadings(bench.AlongX(), GoodPointsOnly(kPoints, 0, 0, false), "next run");
    EXPECT_EQ(lockIn->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
  }
}

// Point p of run r answers 10 r + p + 1, on time unless p is late.
std::string PointReply(int run, int point) { return std::to_string(10 * run + point + 1) + "\n"; }

struct LateReplyCase {
  const char* name;
  std::vector<int> late;  // points whose replies come after their reads gave up
};

const std::vector<LateReplyCase>& LateReplyCases() {
  static const std::vector<LateReplyCase> cases = {
      {"two replies late in the middle", {2, 3}},
      {"the first reply late", {0}},
      {"the last reply late: the next run clears it", {6}},
      {"every other reply late", {1, 3, 5}},
  };
  return cases;
}

bool IsLate(const LateReplyCase& c, int point) {
  return std::find(c.late.begin(), c.late.end(), point) != c.late.end();
}

// Run r's readings as they must be: each point its own reply, a late one
// missing.
std::vector<double> OwnReplies(int32_t points, int run, const LateReplyCase* c) {
  std::vector<double> expected;
  for (int p = 0; p < points; ++p)
    expected.push_back(c && IsLate(*c, p) ? std::nan("") : 10.0 * run + p + 1);
  return expected;
}

// A reply that comes after its read timed out waits in the lock-in's output
// queue; the device clear that follows the failure empties it. No later
// point of this run or the next stores it, and each stores its own reply.
TEST(GpibFailureRun, AReplyThatComesAfterItsReadGaveUpIsNeverStoredAsALaterPoint) {
  constexpr int32_t kPoints = 7;
  constexpr int kLockInDevice = 16;
  for (const LateReplyCase& c : LateReplyCases()) {
    SCOPED_TRACE(c.name);
    ScriptedGpib gpib;
    DriverRunBench bench;
    bench.log.SetAlertOnError(0);
    bench.Load("SR830", LockInKeys(gpib), {});
    ASSERT_NE(bench.Generator(), nullptr);
    ASSERT_EQ(bench.Generator()->GetState(), SDeviceImage::kStateIdle) << bench.LogText();

    // From here the lock-in answers only what is scripted.
    gpib.ResetSilent();
    for (int p = 0; p < kPoints; ++p)
      gpib.Answer(PointReply(0, p), IsLate(c, p) ? FAKE_ANSWER_LATE : FAKE_ANSWER_ON_TIME);
    bench.log.Clear();
    ASSERT_TRUE(RunPointsOf(bench, kPoints, "X@Gen"));
    ExpectReadings(bench.AlongX(), OwnReplies(kPoints, 0, &c), "run");

    for (int p = 0; p < kPoints; ++p) gpib.Answer(PointReply(1, p), FAKE_ANSWER_ON_TIME);
    bench.log.Clear();
    ASSERT_TRUE(bench.RunAgain());
    ExpectReadings(bench.AlongX(), OwnReplies(kPoints, 1, nullptr), "next run");

    // One device clear after each failure, before the next command.
    const std::vector<std::string> calls = gpib.Calls();
    EXPECT_EQ(CallsOf(calls, "ibclr").size(), c.late.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i] != "ibstop(16)") continue;
      const auto next = std::find_if(
          calls.begin() + static_cast<std::ptrdiff_t>(i), calls.end(), [](const std::string& call) {
            return call.rfind("ibwrt", 0) == 0 || call.rfind("ibclr", 0) == 0;
          });
      ASSERT_NE(next, calls.end());
      // On the device, or on it opened anew after it answered nothing.
      EXPECT_EQ(next->rfind("ibclr(", 0), 0u) << "a command went before the clear: " << *next;
    }
    EXPECT_EQ(gpib.PendingMessages(kLockInDevice), 0);
  }
}

// A lock-in that keeps a reply across the device clear (outside IEEE
// 488.2, but such instruments exist): after the clear the session reads off
// what is still pending and drops it with a line, so no point of this run
// or the next stores a reply three queries back.
TEST(GpibFailureRun, AReplyKeptAcrossTheClearIsDroppedBeforeTheNextValue) {
  constexpr int32_t kPoints = 7;
  constexpr int kLockInDevice = 16;
  for (const LateReplyCase& c : LateReplyCases()) {
    SCOPED_TRACE(c.name);
    ScriptedGpib gpib;
    DriverRunBench bench;
    bench.log.SetAlertOnError(0);
    bench.Load("SR830", LockInKeys(gpib), {});
    ASSERT_EQ(bench.Generator()->GetState(), SDeviceImage::kStateIdle) << bench.LogText();

    gpib.ResetSilent();
    gpib.KeepQueueOnClear();
    for (int p = 0; p < kPoints; ++p)
      gpib.Answer(PointReply(0, p), IsLate(c, p) ? FAKE_ANSWER_LATE : FAKE_ANSWER_ON_TIME);
    bench.log.Clear();
    ASSERT_TRUE(RunPointsOf(bench, kPoints, "X@Gen"));
    ExpectReadings(bench.AlongX(), OwnReplies(kPoints, 0, &c), "run");

    for (int p = 0; p < kPoints; ++p) gpib.Answer(PointReply(1, p), FAKE_ANSWER_ON_TIME);
    ASSERT_TRUE(bench.RunAgain());
    ExpectReadings(bench.AlongX(), OwnReplies(kPoints, 1, nullptr), "next run");
    EXPECT_EQ(gpib.PendingMessages(kLockInDevice), 0);
    // One line for each reply dropped (the last run's in the next run), naming it.
    EXPECT_EQ(LinesStartingWith(bench, "GPIB0::8 kept "), c.late.size()) << bench.LogText();
    EXPECT_TRUE(bench.Logged("they were dropped: '" + std::to_string(c.late.front() + 1) + "'"))
        << bench.LogText();
  }
}

constexpr const char* kAdcReply = "0.75\n";
constexpr const char* kAdcIdentity = "4161A\n";
constexpr double kAdcValue = 0.75;

enum class VisaFailure {
  kReadTimeOut,     // the reply's job is not complete in time: terminated
  kConnectionLost,  // an arming command finds VI_ERROR_CONN_LOST: the session is dead
  // The same, said only by the job's completion event after a wait that succeeded:
  kJobTimedOut,        // the reply's job ends by its own time-out, with a part of the reply
  kJobConnectionLost,  // an arming command's job ends with the connection lost
};

bool LosesTheConnection(VisaFailure failure) {
  return failure == VisaFailure::kConnectionLost || failure == VisaFailure::kJobConnectionLost;
}

struct VisaFailureCase {
  const char* name;
  VisaFailure failure;
  bool stopOnErrors;
};

// The fake VISA library as the test scripts it.
class ScriptedVisa {
public:
  ScriptedVisa() : fake_("visa") { Reset(); }

  void Reset() {
    ResetSilent();
    fake_.Get<FakeVisaSetReplyFn>("FakeVisaSetReply")(kAdcReply,
                                                      std::char_traits<char>::length(kAdcReply));
  }
  void Script(const char* entry, ViStatus status, int times) {
    fake_.Get<FakeVisaScriptFn>("FakeVisaScript")(entry, status, times);
  }
  void ScriptJob(ViStatus status, long count, int times) {
    fake_.Get<FakeVisaScriptJobFn>("FakeVisaScriptJob")(status, count, times);
  }
  // No standing reply: the ADC answers only the scripted answers, and its
  // identity.
  void ResetSilent() {
    fake_.Get<FakeVisaResetFn>("FakeVisaReset")();
    fake_.Get<FakeVisaSetIdentityFn>("FakeVisaSetIdentity")("ID", kAdcIdentity,
                                                            std::strlen(kAdcIdentity));
  }
  void Answer(const std::string& reply, long arrival) {
    fake_.Get<FakeVisaScriptAnswerFn>("FakeVisaScriptAnswer")(reply.data(), reply.size(), arrival);
  }
  void KeepQueueOnClear() { fake_.Get<FakeVisaKeepQueueOnClearFn>("FakeVisaKeepQueueOnClear")(1); }
  void HoldSetting(const char* command, const char* query, const char* powerOn) {
    fake_.Get<FakeVisaSetSettingFn>("FakeVisaSetSetting")(command, query, powerOn);
  }
  void Power(bool on) { fake_.Get<FakeVisaPowerFn>("FakeVisaPower")(on ? 1 : 0); }
  void SlowSetting(int count, long ms) {
    fake_.Get<FakeVisaSlowSettingFn>("FakeVisaSlowSetting")(count, ms);
  }
  void SetIdentity(const std::string& identity, const char* query = "*IDN?") {
    fake_.Get<FakeVisaSetIdentityFn>("FakeVisaSetIdentity")(query, identity.data(),
                                                            identity.size());
  }
  void SetReply(const std::string& reply) {
    fake_.Get<FakeVisaSetReplyFn>("FakeVisaSetReply")(reply.data(), reply.size());
  }
  int PendingMessages(const char* resource) const {
    return fake_.Get<FakeVisaPendingMessagesFn>("FakeVisaPendingMessages")(resource);
  }
  std::vector<std::string> Calls() const { return fake_.Calls("FakeVisa"); }
  std::string CallText() const {
    std::string text;
    for (const std::string& c : Calls()) text += c + "\n";
    return text;
  }
  const std::string& Path() const { return fake_.Path(); }
  static std::string Interface() { return "NIVISA"; }

  // A run's start sends the ADC's three run-mode commands; then each point
  // is an arming command and a read of the reply, each ended by one wait
  // for its job. The first `good` points answer; then a lost connection
  // ends the session for good, or the next `failing` replies time out.
  void FailPoints(int good, int failing, VisaFailure failure) {
    constexpr int kRunModeCommands = 3;
    if (failure == VisaFailure::kJobTimedOut || failure == VisaFailure::kJobConnectionLost) {
      ScriptJob(VI_SUCCESS, -1, kRunModeCommands + 2 * good);
      if (failure == VisaFailure::kJobConnectionLost) {
        ScriptJob(VI_ERROR_CONN_LOST, 0, 1);
        return;
      }
      for (int p = 0; p < failing; ++p) {
        ScriptJob(VI_SUCCESS, -1, 1);
        // "0." of "0.75": taken as a reply, it would be a plausible 0.
        ScriptJob(VI_ERROR_TMO, 2, 1);
      }
      return;
    }
    if (failure == VisaFailure::kConnectionLost) {
      Script("viWriteAsync", VI_SUCCESS, kRunModeCommands + good);
      Script("viWriteAsync", VI_ERROR_CONN_LOST, 1);
      return;
    }
    Script("viWaitOnEvent", VI_SUCCESS, kRunModeCommands + 2 * good);
    for (int p = 0; p < failing; ++p) {
      Script("viWaitOnEvent", VI_SUCCESS, 1);
      // The reply's wait runs out; the wait after viTerminate collects the
      // terminated job's completion event, as VISA queues one for it.
      Script("viWaitOnEvent", VI_ERROR_TMO, 1);
      Script("viWaitOnEvent", VI_SUCCESS, 1);
    }
  }

private:
  FakeLibrary fake_;
};

// The ADC's section: no pauses around a transfer, and asynchronous jobs
// given one wait of the script (a time-out shorter than a wait's slice).
std::string AdcKeys(const ScriptedVisa& visa) {
  return "VISAresName=GPIB0::9::INSTR\nVISAWriteTime=0\nVISAReadTime=0\nVISATimeOut=50ms\n"
         "[interfaces]\nNIVISA=" +
         visa.Path() + "\n";
}

TEST(VisaFailureRun, FailedJobsAreNeverDataAndTheAdcIsReadAgainWhenItAnswers) {
  constexpr int32_t kPoints = 7;
  constexpr int kGood = 2;
  constexpr int kTimedOut = 3;
  const std::vector<VisaFailureCase> cases = {
      {"read time-out, going on", VisaFailure::kReadTimeOut, false},
      {"connection lost, going on", VisaFailure::kConnectionLost, false},
      {"read time-out, stop on errors", VisaFailure::kReadTimeOut, true},
      {"connection lost, stop on errors", VisaFailure::kConnectionLost, true},
      {"job's own time-out, going on", VisaFailure::kJobTimedOut, false},
      {"job's connection lost, going on", VisaFailure::kJobConnectionLost, false},
      {"job's own time-out, stop on errors", VisaFailure::kJobTimedOut, true},
  };
  for (const VisaFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedVisa visa;
    DriverRunBench bench;
    bench.log.SetAlertOnError(c.stopOnErrors ? 1 : 0);
    bench.Load("SIGNREC4161", AdcKeys(visa), {});
    SDevice* adc = bench.Generator();
    ASSERT_NE(adc, nullptr);
    ASSERT_EQ(adc->GetState(), SDeviceImage::kStateIdle) << bench.LogText();

    visa.Reset();
    visa.FailPoints(kGood, kTimedOut, c.failure);
    bench.log.Clear();
    ASSERT_TRUE(RunPointsOf(bench, kPoints, "A@Gen"));
    // An instrument lost, or silent for a whole point, is opened again within
    // a run that goes on, at once, and after pauses while it does not
    // answer: the points until then fail. A run that stops on the error
    // leaves it to the next run's start.
    const bool lost = LosesTheConnection(c.failure);
    const bool backInRun = !c.stopOnErrors;
    if (c.stopOnErrors) {
      const std::vector<double> expected =
          GoodPointsOnly(kPoints, kGood, kTimedOut, true, kAdcValue);
      ExpectReadings(bench.AlongX(), expected, "run");
      ExpectReadings(SavedReadings(bench, "adc"), expected, "saved file");
    } else {
      const std::vector<double> along = bench.AlongX();
      ExpectGoodThenMissing(bench, along, kGood, kAdcValue);
      ExpectReadings(SavedReadings(bench, "adc"), along, "saved file");
    }

    // The session's own lines, if any, come once each for the whole outage
    // too (a stopped run's end may meet a failed write besides the read).
    for (const std::string& line : bench.log.Texts()) {
      if (line.rfind("GPIB0::9::INSTR Vi", 0) == 0) {
        // Once for the session lost, once for the one opened anew.
        EXPECT_LE(LinesStartingWith(bench, line), 2u) << bench.LogText();
      }
    }

    // Said once however many points it costs: the time-out, or the loss
    // and then that the instrument is not connected.
    const std::size_t failedLines = LinesStartingWith(bench, "'SA' failed");
    if (c.stopOnErrors) {
      EXPECT_EQ(failedLines, 1u) << bench.LogText();
      EXPECT_TRUE(bench.Logged("Experiment terminated!"));
    } else {
      EXPECT_GE(failedLines, 1u) << bench.LogText();
      EXPECT_TRUE(bench.Logged("The instrument went away at point")) << bench.LogText();
    }

    visa.Reset();
    bench.log.Clear();
    ASSERT_TRUE(bench.RunAgain());
    // Opened again at its start only when the run before ended with it away.
    if (!backInRun) {
      EXPECT_EQ(bench.Logged("The instrument is open again."), lost) << bench.LogText();
    }
    EXPECT_FALSE(bench.Logged("failed")) << bench.LogText();
    ExpectReadings(bench.AlongX(), GoodPointsOnly(kPoints, 0, 0, false, kAdcValue), "next run");
    // Its reset to idle only sends the idle commands: the state the run end
    // asked for stays, which takes commands like idle.
    EXPECT_GE(adc->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
  }
}

// The same on VISA: the device clear there is viClear.
TEST(VisaFailureRun, AReplyThatComesAfterItsReadGaveUpIsNeverStoredAsALaterPoint) {
  constexpr int32_t kPoints = 7;
  for (const LateReplyCase& c : LateReplyCases()) {
    SCOPED_TRACE(c.name);
    ScriptedVisa visa;
    DriverRunBench bench;
    bench.log.SetAlertOnError(0);
    bench.Load("SIGNREC4161", AdcKeys(visa), {});
    ASSERT_NE(bench.Generator(), nullptr);
    ASSERT_EQ(bench.Generator()->GetState(), SDeviceImage::kStateIdle) << bench.LogText();

    visa.ResetSilent();
    for (int p = 0; p < kPoints; ++p)
      visa.Answer(PointReply(0, p), IsLate(c, p) ? FAKE_ANSWER_LATE : FAKE_ANSWER_ON_TIME);
    bench.log.Clear();
    ASSERT_TRUE(RunPointsOf(bench, kPoints, "A@Gen"));
    ExpectReadings(bench.AlongX(), OwnReplies(kPoints, 0, &c), "run");

    for (int p = 0; p < kPoints; ++p) visa.Answer(PointReply(1, p), FAKE_ANSWER_ON_TIME);
    bench.log.Clear();
    ASSERT_TRUE(bench.RunAgain());
    ExpectReadings(bench.AlongX(), OwnReplies(kPoints, 1, nullptr), "next run");

    const std::vector<std::string> calls = visa.Calls();
    EXPECT_EQ(CallsOf(calls, "viClear").size(), c.late.size()) << visa.CallText();
    EXPECT_EQ(visa.PendingMessages("GPIB0::9::INSTR"), 0);
  }
}

// A long run, "Stop on errors" off, that the test ends with a Stop.
class LongPointRun {
public:
  LongPointRun(DriverRunBench& bench, const std::string& signal) : bench_(bench) {
    run_ = std::async(std::launch::async,
                      [this, signal] { return RunPointsOf(bench_, kPoints, signal); });
  }
  ~LongPointRun() { Stop(); }
  void Stop() {
    if (!run_.valid()) return;
    bench_.demon.SetState(SDemonImage::kStopped);
    EXPECT_EQ(run_.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(run_.get());
  }
  static constexpr int32_t kPoints = 100000;

private:
  DriverRunBench& bench_;
  std::future<bool> run_;
};

bool Within60s(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The points a run stored before its Stop: each the instrument's value or
// missing, the missing ones counted by the run's end (with the point the
// Stop cut short), and none missing after the first one measured again.
void ExpectMeasuredMissingMeasured(const DriverRunBench& bench, double value) {
  const std::vector<double> along = bench.AlongX();
  std::size_t missing = 0, measured = 0, back = 0;
  for (std::size_t p = 0; p < along.size(); ++p) {
    if (std::isnan(along[p])) {
      if (back == 0 && measured > 0) ++missing;
      continue;
    }
    ASSERT_EQ(along[p], value) << "point " << p;
    if (missing > 0) ++back;
    ++measured;
  }
  EXPECT_GE(missing, 1u);
  EXPECT_GE(back, 1u) << "nothing was measured after the return";
  bench.ExpectMissingCounted(missing);
}

// The place of the first call at or after from that starts with text; the
// calls' count when none.
std::size_t CallAt(const std::vector<std::string>& calls, const std::string& text,
                   std::size_t from = 0) {
  for (std::size_t i = from; i < calls.size(); ++i)
    if (calls[i].rfind(text, 0) == 0) return i;
  return calls.size();
}

// The lock-in is switched off in the middle of a run: every exchange ends
// in ENOL while linux-gpib keeps the device open. A point it answers
// nothing for takes it as gone: its device goes off line and is opened
// again after pauses; switched on again (its phase back at its power-on
// value), it is asked its identity, sent the phase the user chose, and
// measures the rest of the run.
TEST(GpibFailureRun, ALockInSwitchedOffAndOnGetsItsChosenPhaseAgainAndMeasuresTheRest) {
  ScriptedGpib gpib;
  DriverRunBench bench;
  bench.log.SetAlertOnError(0);
  bench.Load("SR830", LockInKeys(gpib), {});
  SDevice* lockIn = bench.Generator();
  ASSERT_EQ(lockIn->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
  // The phase the user set.
  SDeviceProp* phase = lockIn->GetProperty(2);
  ASSERT_EQ(phase->GetName(), "Phase");
  phase->SetValue(12.5);
  phase->MarkChosen();

  gpib.Reset();
  const auto callCount = [&] { return gpib.Calls().size(); };
  LongPointRun run(bench, "X@Gen");
  // Early: the library keeps the first 4,096 calls.
  ASSERT_TRUE(Within60s([&] { return callCount() >= 20; }));
  // Off: the next three exchanges find no listener (the failing point and
  // the first two reopens); then it answers again.
  gpib.SetIberr(kGpibErrorNoListener);
  gpib.Script("ibwait", kGpibERR, 3);
  ASSERT_TRUE(Within60s([&] { return bench.Logged("The instrument is back after point"); }))
      << bench.LogText();
  // Said once a point was measured again: the run may end.
  run.Stop();

  EXPECT_TRUE(bench.Logged("The instrument went away at point")) << bench.LogText();
  const std::vector<std::string> calls = gpib.Calls();
  // Taken as gone: off line, then opened anew, asked who it is, given its phase.
  const std::size_t offLine = CallAt(calls, "ibonl(16,0)");
  ASSERT_LT(offLine, calls.size()) << "the device was never taken off line";
  const std::size_t phaseSent = [&] {
    for (std::size_t i = offLine; i < calls.size(); ++i)
      if (calls[i].rfind("ibwrta(", 0) == 0 && calls[i].find(",PHAS 12.5") != std::string::npos)
        return i;
    return calls.size();
  }();
  const std::size_t lastIdentity = [&] {
    std::size_t at = calls.size();
    for (std::size_t i = offLine; i < phaseSent && i < calls.size(); ++i)
      if (calls[i].find(",*IDN?") != std::string::npos) at = i;
    return at;
  }();
  EXPECT_LT(phaseSent, calls.size()) << "the chosen phase was not sent again";
  EXPECT_LT(lastIdentity, phaseSent);
  ExpectMeasuredMissingMeasured(bench, kLockInValue);
}

// The same on VISA for the ADC: no listeners while it is off; back, it is
// greeted and put in the run's mode again before it measures.
TEST(VisaFailureRun, AnAdcSwitchedOffAndOnIsOpenedAnewAndMeasuresTheRest) {
  ScriptedVisa visa;
  DriverRunBench bench;
  bench.log.SetAlertOnError(0);
  bench.Load("SIGNREC4161", AdcKeys(visa), {});
  ASSERT_EQ(bench.Generator()->GetState(), SDeviceImage::kStateIdle) << bench.LogText();

  visa.Reset();
  const auto callCount = [&] { return visa.Calls().size(); };
  LongPointRun run(bench, "A@Gen");
  // Early: the library keeps the first 4,096 calls.
  ASSERT_TRUE(Within60s([&] { return callCount() >= 20; }));
  constexpr ViStatus kNoListeners = static_cast<ViStatus>(0xBFFF005Fu);
  // Off for one command: the library keeps only its first 4,096 calls, and
  // a point fails in a millisecond.
  visa.Script("viWriteAsync", kNoListeners, 1);
  ASSERT_TRUE(Within60s([&] { return bench.Logged("The instrument is back after point"); }))
      << bench.LogText();
  // Said once a point was measured again: the run may end.
  run.Stop();

  EXPECT_TRUE(bench.Logged("The instrument went away at point")) << bench.LogText();
  const std::vector<std::string> calls = visa.Calls();
  const std::size_t closed = CallAt(calls, "viClose(101)");
  ASSERT_LT(closed, calls.size()) << "the session was never closed";
  const std::size_t reopened = CallAt(calls, "viOpen(", closed);
  ASSERT_LT(reopened, calls.size());
  EXPECT_LT(CallAt(calls, "viWriteAsync(10", reopened), calls.size());
  // The last session's greeting, then the run's mode, before its points.
  const std::string lastSession = [&] {
    std::string session;
    for (const std::string& c : calls)
      if (c.rfind("viWriteAsync(", 0) == 0 && c.find(",ID") != std::string::npos)
        session = c.substr(0, c.find(','));
    return session;
  }();
  const std::size_t greeted = CallAt(calls, lastSession + ",ID");
  EXPECT_LT(CallAt(calls, lastSession + ",DSPOFF", greeted),
            CallAt(calls, lastSession + ",SA", greeted))
      << visa.CallText();
  ExpectMeasuredMissingMeasured(bench, kAdcValue);
}

// An instrument outside IEEE 488.2 keeps the reply it is still making
// across the device clear, and it comes 2 to 10 time-outs after its read
// gave up. After each failure the replies are put back in step by the
// identity query, read until it comes: no point stores another's reply.
struct StillMadeCase {
  const char* name;
  std::vector<std::pair<int, long>> slow;  // point, time-outs late
};

const std::vector<StillMadeCase>& StillMadeCases() {
  static const std::vector<StillMadeCase> cases = {
      {"two time-outs late", {{2, 2}}},
      {"five time-outs late, twice", {{1, 5}, {5, 5}}},
      {"ten time-outs late", {{3, 10}}},
      {"late replies one after the other", {{2, 2}, {3, 4}, {4, 8}}},
  };
  return cases;
}

// Point p answers 10 r + p + 1 in run r: a value found at another point is stale.
std::size_t StaleValues(const std::vector<double>& along, int run) {
  std::size_t stale = 0;
  for (std::size_t p = 0; p < along.size(); ++p)
    stale += std::isfinite(along[p]) && along[p] != 10.0 * run + static_cast<double>(p) + 1;
  return stale;
}

constexpr long kTimeOutMs = 50;

// Each case on a freshly loaded instrument: `driver` with `keys` on the bus
// `Bus` scripts (silent but for its identity, keeping its queue across the
// clear), the points read through `signal`.
template <class Bus>
void ExpectNoReplyStillMadeIsStored(const std::string& driver, const std::string& keys,
                                    const std::string& signal) {
  constexpr int32_t kPoints = 9;
  for (const StillMadeCase& c : StillMadeCases()) {
    SCOPED_TRACE(c.name);
    Bus bus;
    DriverRunBench bench;
    bench.log.SetAlertOnError(0);
    bench.Load(driver, keys + "[interfaces]\n" + bus.Interface() + "=" + bus.Path() + "\n", {});
    ASSERT_EQ(bench.Generator()->GetState(), SDeviceImage::kStateIdle) << bench.LogText();

    bus.ResetSilent();
    bus.KeepQueueOnClear();
    for (int p = 0; p < kPoints; ++p) {
      long arrival = FAKE_ANSWER_ON_TIME;
      for (const auto& [point, late] : c.slow)
        if (point == p) arrival = late * kTimeOutMs;
      bus.Answer(PointReply(0, p), arrival);
    }
    bench.log.Clear();
    ASSERT_TRUE(RunPointsOf(bench, kPoints, signal));
    const std::vector<double> along = bench.AlongX();
    EXPECT_EQ(StaleValues(along, 0), 0u) << bench.LogText();
    for (const auto& [point, late] : c.slow)
      EXPECT_TRUE(std::isnan(along[static_cast<std::size_t>(point)])) << point;
    // The points after the last slow one are measured again.
    EXPECT_TRUE(std::isfinite(along.back())) << bench.LogText();
  }
}

TEST(GpibFailureRun, AReplyStillMadeAcrossTheClearIsNeverALaterPointsValue) {
  ExpectNoReplyStillMadeIsStored<ScriptedGpib>(
      "SR830",
      "Model=830\nVISAresName=GPIB0::8::INSTR\nVISAWriteTime=0\nVISAReadTime=0\n"
      "VISATimeOut=50ms\n",
      "X@Gen");
}

// A read's job waits its time-out for the reply.
TEST(VisaFailureRun, AReplyStillMadeAcrossTheClearIsNeverALaterPointsValue) {
  ExpectNoReplyStillMadeIsStored<ScriptedVisa>(
      "SIGNREC4161",
      "VISAresName=GPIB0::9::INSTR\nVISAWriteTime=0\nVISAReadTime=0\nVISATMOValue=50ms\n"
      "VISATimeOut=50ms\n",
      "A@Gen");
}

// An instrument that holds one setting (the fake answers each point's query
// with the value in force), switched off and on in the middle of a long run,
// `cycles` times. Back, it holds its power-on value: a value stored before
// the reopen that sends the chosen one again would be that value.
struct PowerCycleCase {
  const char* name;
  std::string driver;
  std::string keys;  // the device's lines, the chosen setting's among them
  const char* command;
  const char* query;
  const char* powerOn;
  double chosen;
  std::string signal;
  std::string identity;
  std::string reply;  // the instrument's answer to its other queries
};

template <class Bus>
void ExpectNothingStoredAtPowerOnSettings(const PowerCycleCase& c, int cycles) {
  Bus bus;
  bus.ResetSilent();
  bus.SetIdentity(c.identity);
  if (!c.reply.empty()) bus.SetReply(c.reply);
  bus.HoldSetting(c.command, c.query, c.powerOn);
  DriverRunBench bench;
  bench.log.SetAlertOnError(0);
  bench.Load(c.driver, c.keys + "[interfaces]\n" + bus.Interface() + "=" + bus.Path() + "\n", {});
  ASSERT_EQ(bench.Generator()->GetState(), SDeviceImage::kStateIdle) << bench.LogText();

  LongPointRun run(bench, c.signal);
  const auto measured = [&] {
    const auto lock = bench.demon.LockRunState();
    return static_cast<std::size_t>(bench.demon.PointsDone);
  };
  ASSERT_TRUE(Within60s([&] { return measured() >= 3; })) << bench.LogText();
  for (int k = 1; k <= cycles; ++k) {
    bus.Power(false);
    ASSERT_TRUE(Within60s([&] {
      return LinesStartingWith(bench, "The instrument went away at point") >= std::size_t(k);
    })) << bench.LogText();
    // On again while the run waits to open it: the points go on meanwhile.
    bus.Power(true);
    ASSERT_TRUE(Within60s([&] {
      return LinesStartingWith(bench, "The instrument is back after point") >= std::size_t(k);
    })) << bench.LogText();
  }
  const std::size_t before = measured();
  ASSERT_TRUE(Within60s([&] { return measured() >= before + 2; })) << bench.LogText();
  run.Stop();

  // Every value stored was made at the chosen setting; the points between
  // the first and the last measured one that are missing are counted, and
  // so is the point the Stop cut short.
  const std::vector<double> along = bench.AlongX();
  std::size_t first = along.size(), last = 0, atPowerOn = 0;
  for (std::size_t p = 0; p < along.size(); ++p) {
    if (!std::isfinite(along[p])) continue;
    first = std::min(first, p);
    last = p;
    if (along[p] != c.chosen) ++atPowerOn;
  }
  EXPECT_EQ(atPowerOn, 0u) << "values made at settings nobody chose\n" << bench.LogText();
  std::size_t missing = 0;
  for (std::size_t p = first; p <= last && p < along.size(); ++p)
    missing += std::isnan(along[p]) ? 1 : 0;
  EXPECT_GE(missing, static_cast<std::size_t>(cycles));
  bench.ExpectMissingCounted(missing);
}

const std::vector<PowerCycleCase>& PowerCycleCases() {
  static const std::vector<PowerCycleCase> cases = {
      {"GPIB lock-in", "SR830",
       "Model=830\nVISAresName=GPIB0::8::INSTR\nVISAWriteTime=0\nVISAReadTime=0\n"
       "VISATimeOut=0\nPhase=12.5, 16\n",
       "PHAS", "outp?1", "45", 12.5, "X@Gen", kLockInIdentity, ""},
      {"GPIB generator", "RSSMR",
       "Interface=EMVISA\nVISAresName=GPIB0::8::INSTR\nVISAWriteTime=0\nVISAReadTime=0\n"
       "VISATimeOut=0\nPower=-12.5, 16\n",
       ":POW", ":POW?", "0", -12.5, "Power@Gen", "ROHDE&SCHWARZ,SMR20,1104.0002.20,1.05\n",
       "2500000000\n"},
  };
  return cases;
}

TEST(GpibFailureRun, AnInstrumentBackFromAPowerCycleStoresNothingUntilItsChoiceIsSentAgain) {
  for (const PowerCycleCase& c : PowerCycleCases()) {
    for (const int cycles : {1, 4}) {
      SCOPED_TRACE(std::string(c.name) + (cycles > 1 ? ", flapping" : ", once"));
      ExpectNothingStoredAtPowerOnSettings<ScriptedGpib>(c, cycles);
    }
  }
}

TEST(VisaFailureRun, AGeneratorBackFromAPowerCycleStoresNothingUntilItsPowerIsSentAgain) {
  const PowerCycleCase c = {"VISA generator",
                            "RSSMR",
                            "Interface=NIVISA\nVISAresName=GPIB0::9::INSTR\nVISAWriteTime=0\n"
                            "VISAReadTime=0\nVISATimeOut=50ms\nPower=-12.5, 16\n",
                            ":POW",
                            ":POW?",
                            "0",
                            -12.5,
                            "Power@Gen",
                            "ROHDE&SCHWARZ,SMR20,1104.0002.20,1.05\n",
                            "2500000000\n"};
  for (const int cycles : {1, 4}) {
    SCOPED_TRACE(cycles > 1 ? "flapping" : "once");
    ExpectNothingStoredAtPowerOnSettings<ScriptedVisa>(c, cycles);
  }
}

// The SMT has no read-back, and its opening resets it (*RST): reopened in
// the middle of a run, it is given every chosen value again after the
// reset, before the run goes on (its next point's frequency).
TEST(GpibFailureRun, AGeneratorWithoutReadBackGetsEveryChosenValueAfterTheResetOfItsReopen) {
  ScriptedGpib gpib;
  gpib.ResetSilent();
  gpib.SetIdentity("ROHDE&SCHWARZ,SMT02,1039.3008.02,2.04\n");
  gpib.HoldSetting(":POW", ":POW?", "0 dBm");
  DriverRunBench bench;
  bench.log.SetAlertOnError(0);
  bench.Load("RSSMT",
             "Interface=EMVISA\nVISAresName=GPIB0::8::INSTR\nVISAWriteTime=0\nVISAReadTime=0\n"
             "VISATimeOut=0\nPower=-12.5, 16\n[interfaces]\nEMVISA=" +
                 gpib.Path() + "\n",
             {});
  ASSERT_EQ(bench.Generator()->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
  ASSERT_TRUE(bench.Generator()->GetThread()->WaitDrained(std::chrono::seconds(60)));
  const std::vector<std::string> atLoad = gpib.Calls();
  const auto written = [](const std::vector<std::string>& calls, const std::string& text,
                          std::size_t from) {
    for (std::size_t i = from; i < calls.size(); ++i)
      if (calls[i].rfind("ibwrt", 0) == 0 && calls[i].find("," + text) != std::string::npos)
        return i;
    return calls.size();
  };
  ASSERT_LT(written(atLoad, ":POW -12.5 dBm", 0), atLoad.size()) << bench.LogText();

  const auto run = std::async(std::launch::async, [&] {
    return bench.RunProgram({"signal a", "detect 'a'"}, "f", "Frequency@Gen", "100 MHz step 10 kHz",
                            LongPointRun::kPoints, 1);
  });
  ASSERT_TRUE(Within60s([&] { return gpib.Calls().size() >= atLoad.size() + 20; }));
  gpib.Power(false);
  ASSERT_TRUE(Within60s([&] { return bench.Logged("The instrument went away at point"); }))
      << bench.LogText();
  gpib.Power(true);
  ASSERT_TRUE(Within60s([&] { return bench.Logged("The instrument is back after point"); }))
      << bench.LogText();
  bench.demon.SetState(SDemonImage::kStopped);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);

  const std::vector<std::string> calls = gpib.Calls();
  // The last reset, then the chosen frequency and power (in the order of
  // the properties), then the run's next frequency.
  std::size_t reset = calls.size();
  for (std::size_t at = written(calls, "*RST", atLoad.size()); at < calls.size();
       at = written(calls, "*RST", at + 1))
    reset = at;
  ASSERT_LT(reset, calls.size()) << "never reopened";
  const std::size_t power = written(calls, ":POW -12.5 dBm", reset);
  const std::size_t chosenFrequency = written(calls, ":FREQ ", reset);
  const std::size_t nextFrequency = written(calls, ":FREQ ", chosenFrequency + 1);
  EXPECT_LT(power, calls.size()) << "the chosen power was not sent after the reset";
  EXPECT_LT(chosenFrequency, power);
  EXPECT_LT(power, nextFrequency);
}

// An instrument back from a power cycle with another identity: of its own
// model (new firmware, another unit) it is taken back with a line and
// measures again; of another model it is refused with a line and measures
// nothing more.
TEST(GpibFailureRun, AnInstrumentBackWithAnotherIdentityIsTakenOnlyAsItsOwnModel) {
  struct Case {
    const char* name;
    std::string identity;
    bool taken;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"new firmware and serial number", "Stanford_Research_Systems,SR830,s/n12345,ver1.08\n", true,
       "The instrument answers as 'Stanford_Research_Systems,SR830,s/n12345,ver1.08' now, not as "
       "'Stanford_Research_Systems,SR830,s/n00001,ver1.07'; it is taken as the same model."},
      {"another model", "Stanford_Research_Systems,SR844,s/n00002,ver1.07\n", false,
       "The instrument answers as 'Stanford_Research_Systems,SR844,s/n00002,ver1.07', another "
       "model than 'Stanford_Research_Systems,SR830,s/n00001,ver1.07'; it is not used until the "
       "configuration is loaded again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGpib gpib;
    gpib.ResetSilent();
    gpib.HoldSetting("PHAS", "outp?1", "45");
    DriverRunBench bench;
    bench.log.SetAlertOnError(0);
    bench.Load("SR830",
               "Model=830\nVISAresName=GPIB0::8::INSTR\nVISAWriteTime=0\nVISAReadTime=0\n"
               "VISATimeOut=0\nPhase=12.5, 16\n[interfaces]\nEMVISA=" +
                   gpib.Path() + "\n",
               {});
    ASSERT_EQ(bench.Generator()->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
    LongPointRun run(bench, "X@Gen");
    const auto done = [&] {
      const auto lock = bench.demon.LockRunState();
      return bench.demon.PointsDone;
    };
    ASSERT_TRUE(Within60s([&] { return done() >= 3; }));
    gpib.Power(false);
    ASSERT_TRUE(Within60s([&] { return bench.Logged("The instrument went away at point"); }))
        << bench.LogText();
    gpib.SetIdentity(c.identity);
    gpib.Power(true);
    ASSERT_TRUE(Within60s([&] { return bench.Logged(c.line); })) << bench.LogText();
    if (c.taken) {
      ASSERT_TRUE(Within60s([&] { return bench.Logged("The instrument is back after point"); }))
          << bench.LogText();
    }
    const int32_t atLine = done();
    if (c.taken) {
      ASSERT_TRUE(Within60s([&] { return done() >= atLine + 2; }));
    }
    run.Stop();
    EXPECT_EQ(bench.Logged("The instrument is back after point"), c.taken) << bench.LogText();
    // Said once however often the run tries it again.
    EXPECT_EQ(LinesStartingWith(bench, c.line), 1u) << bench.LogText();
    for (const double v : bench.AlongX())
      if (std::isfinite(v)) {
        EXPECT_EQ(v, 12.5);
      }
  }
}

// An instrument off for several reopens, back as another model: the line
// that reports it back names the model, and no line calls the replies out
// of step (while it is off nothing answers: that is what is said).
struct BackAsAnotherCase {
  std::string driver, keys, signal;
  const char* query;
  std::string other;
};

template <class Bus>
void ExpectBackAsAnotherModelNamedAtOnce(const BackAsAnotherCase& c) {
  Bus bus;
  bus.ResetSilent();
  bus.SetReply("0.5\n");
  DriverRunBench bench;
  bench.log.SetAlertOnError(0);
  bench.Load(c.driver, c.keys + "[interfaces]\n" + bus.Interface() + "=" + bus.Path() + "\n", {});
  ASSERT_EQ(bench.Generator()->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
  LongPointRun run(bench, c.signal);
  const auto done = [&] {
    const auto lock = bench.demon.LockRunState();
    return bench.demon.PointsDone;
  };
  ASSERT_TRUE(Within60s([&] { return done() >= 3; }));
  const std::string asked = std::string(",") + c.query;
  const auto identityWrites = [&] {
    std::size_t n = 0;
    for (const std::string& call : bus.Calls()) n += call.find(asked) != std::string::npos;
    return n;
  };
  const std::size_t before = identityWrites();
  bus.Power(false);
  ASSERT_TRUE(Within60s([&] { return bench.Logged("The instrument went away at point"); }))
      << bench.LogText();
  // Asked who it is twice while it is off.
  ASSERT_TRUE(Within60s([&] { return identityWrites() >= before + 2; })) << bench.LogText();
  bus.SetIdentity(c.other + "\n", c.query);
  const std::size_t on = bench.log.Texts().size();
  bus.Power(true);
  const std::string named = "The instrument answers as '" + c.other + "', another model";
  ASSERT_TRUE(Within60s([&] { return bench.Logged(named); })) << bench.LogText();
  run.Stop();
  EXPECT_FALSE(bench.Logged("out of step")) << bench.LogText();
  // Back, its first answer names it: before that line, only an attempt
  // made while it was still off may say the query did not go out.
  const std::vector<std::string> lines = bench.log.Texts();
  const std::string failed = "'" + std::string(c.query) + "' failed: ";
  std::size_t stillOff = 0;
  for (std::size_t i = on; i < lines.size() && lines[i].rfind(named, 0) != 0; ++i) {
    if (lines[i].rfind(failed, 0) != 0) continue;
    ++stillOff;
    EXPECT_EQ(lines[i].find(failed + "the write failed"), 0u) << bench.LogText();
  }
  EXPECT_LE(stillOff, 1u) << bench.LogText();
}

TEST(GpibFailureRun, ALockInBackAsAnotherModelIsNamedAtOnce) {
  for (const char* timeOut : {"0", "50ms"}) {
    SCOPED_TRACE(timeOut);
    ExpectBackAsAnotherModelNamedAtOnce<ScriptedGpib>(
        {"SR830",
         "Model=830\nVISAresName=GPIB0::8::INSTR\nVISAWriteTime=0\nVISAReadTime=0\n"
         "VISATimeOut=" +
             std::string(timeOut) + "\n",
         "X@Gen", "*IDN?", "Stanford_Research_Systems,SR844,s/n00002,ver1.07"});
  }
}

TEST(VisaFailureRun, AnAdcBackAsAnotherModelIsNamedAtOnce) {
  ExpectBackAsAnotherModelNamedAtOnce<ScriptedVisa>(
      {"SIGNREC4161",
       "VISAresName=GPIB0::9::INSTR\nVISAWriteTime=0\nVISAReadTime=0\nVISATMOValue=50ms\n"
       "VISATimeOut=50ms\n",
       "A@Gen", "ID", "SR5210 emulated"});
}

// Back from a power cycle in the middle of a run, as itself or as another
// model: the first bytes that reach it are its identity query, and nothing
// else goes before the reply. Another model gets that query alone, and a
// generator refused so shows every value as not known; the one configured
// gets its opening after it (the SMT's clear and reset among it).
struct AskedFirstCase {
  const char* name;
  std::string driver, keys;
  std::string swept, definition, signal;  // the run: what it sweeps, what it reads
  const char* query;
  std::string own, other, reply;
  const char* opening;  // the first command after an identity it takes
};

// What was written to the instrument from call `from` on, line ends cut.
std::vector<std::string> WrittenSince(const std::vector<std::string>& calls, std::size_t from) {
  std::vector<std::string> written;
  for (std::size_t i = from; i < calls.size(); ++i) {
    const std::string& call = calls[i];
    const bool write = call.rfind("ibwrt", 0) == 0 ||
                       (call.rfind("viWrite", 0) == 0 && call.rfind("viWriteFromFile", 0) != 0);
    const std::size_t comma = call.find(',');
    if (!write || comma == std::string::npos || call.back() != ')') continue;
    std::string text = call.substr(comma + 1, call.size() - comma - 2);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    written.push_back(text);
  }
  return written;
}

template <class Bus>
void ExpectAskedFirstWhenBack(const AskedFirstCase& c, bool own) {
  Bus bus;
  bus.ResetSilent();
  bus.SetIdentity(c.own + "\n", c.query);
  if (!c.reply.empty()) bus.SetReply(c.reply);
  DriverRunBench bench;
  bench.log.SetAlertOnError(0);
  bench.Load(c.driver, c.keys + "[interfaces]\n" + bus.Interface() + "=" + bus.Path() + "\n", {});
  ASSERT_EQ(bench.Generator()->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
  auto run = std::async(std::launch::async, [&] {
    return bench.RunProgram({"signal a", "detect 'a'"}, "v", c.swept, c.definition,
                            LongPointRun::kPoints, 1, c.signal);
  });
  const auto done = [&] {
    const auto lock = bench.demon.LockRunState();
    return bench.demon.PointsDone;
  };
  ASSERT_TRUE(Within60s([&] { return done() >= 3; })) << bench.LogText();
  bus.Power(false);
  ASSERT_TRUE(Within60s([&] { return bench.Logged("The instrument went away at point"); }))
      << bench.LogText();
  bus.SetIdentity((own ? c.own : c.other) + "\n", c.query);
  const std::size_t on = bus.Calls().size();
  bus.Power(true);
  const std::string line = own ? "The instrument is back after point"
                               : "The instrument answers as '" + c.other + "', another model";
  ASSERT_TRUE(Within60s([&] { return bench.Logged(line); })) << bench.LogText();
  if (own) {
    const int32_t back = done();
    ASSERT_TRUE(Within60s([&] { return done() >= back + 2; })) << bench.LogText();
  }
  bench.demon.SetState(SDemonImage::kStopped);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(run.get());

  const std::vector<std::string> written = WrittenSince(bus.Calls(), on);
  const auto first = std::find_if(written.begin(), written.end(),
                                  [&](const std::string& w) { return w != c.query; });
  ASSERT_NE(first, written.begin()) << "not asked first: " << ::testing::PrintToString(written);
  if (own) {
    ASSERT_NE(first, written.end()) << ::testing::PrintToString(written);
    EXPECT_EQ(*first, c.opening) << ::testing::PrintToString(written);
    return;
  }
  EXPECT_EQ(first, written.end()) << ::testing::PrintToString(written);
  // A generator shows nothing of what the instrument refused now holds.
  if (c.driver.rfind("RSSM", 0) != 0) return;
  const SDevice& generator = *bench.Generator();
  for (int32_t i = 0; i < generator.GetPropCount(); ++i)
    EXPECT_TRUE(std::isnan(generator.GetPropImage(i)->GetValue()))
        << generator.GetPropImage(i)->GetName() << " " << generator.GetPropImage(i)->GetValue();
}

const std::vector<AskedFirstCase>& AskedFirstGpibCases() {
  const std::string gpib =
      "VISAresName=GPIB0::8::INSTR\nVISAWriteTime=0\nVISAReadTime=0\n"
      "VISATimeOut=0\n";
  const std::string generator = "Interface=EMVISA\n" + gpib + "Power=-12.5, 16\n";
  const std::string rs = "ROHDE&SCHWARZ,";
  static const std::vector<AskedFirstCase> cases = {
      {"SR830", "SR830", "Model=830\n" + gpib + "Phase=12.5, 16\n", "StartDelay@Dummy",
       "0 ns step 1 ns", "X@Gen", "*IDN?", kLockInIdentity, "Stanford_Research_Systems,SR844,1,1",
       kLockInReply, "PHAS 12.5"},
      {"SMR", "RSSMR", generator, "StartDelay@Dummy", "0 ns step 1 ns", "Power@Gen", "*IDN?",
       rs + "SMR20,1104.0002.20,1.05", rs + "SMT02,1039.3008.02,2.04", "2500000000\n", "*CLS"},
      {"SMT", "RSSMT", generator, "Frequency@Gen", "100 MHz step 10 kHz", "Re@Digitizer", "*IDN?",
       rs + "SMT02,1039.3008.02,2.04", rs + "SMR20,1104.0002.20,1.05", "", "*CLS"},
      {"SMX", "RSSMX", generator, "Frequency@Gen", "1 GHz step 1 kHz", "Re@Digitizer", "*IDN?",
       rs + "SMX,1,1", "Agilent Technologies,E4421B,1,1", "", "*CLS"},
  };
  return cases;
}

TEST(GpibFailureRun, AnInstrumentBackFromAPowerCycleIsAskedWhatItIsBeforeAnythingElse) {
  for (const AskedFirstCase& c : AskedFirstGpibCases())
    for (const bool own : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (own ? ", back as itself" : ", back as another model"));
      ExpectAskedFirstWhenBack<ScriptedGpib>(c, own);
    }
}

TEST(VisaFailureRun, AnInstrumentBackFromAPowerCycleIsAskedWhatItIsBeforeAnythingElse) {
  const std::string visa =
      "VISAresName=GPIB0::9::INSTR\nVISAWriteTime=0\nVISAReadTime=0\nVISATMOValue=50ms\n"
      "VISATimeOut=50ms\n";
  const std::vector<AskedFirstCase> cases = {
      {"4161A", "SIGNREC4161", visa, "StartDelay@Dummy", "0 ns step 1 ns", "A@Gen", "ID", "4161A",
       "SR5210 emulated", kAdcReply, "DSPON;CSF;BSYOFF"},
      {"SMR", "RSSMR", "Interface=NIVISA\n" + visa + "Power=-12.5, 16\n", "StartDelay@Dummy",
       "0 ns step 1 ns", "Power@Gen", "*IDN?", "ROHDE&SCHWARZ,SMR20,1104.0002.20,1.05",
       "ROHDE&SCHWARZ,SMT02,1039.3008.02,2.04", "2500000000\n", "*CLS"},
  };
  for (const AskedFirstCase& c : cases)
    for (const bool own : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (own ? ", back as itself" : ", back as another model"));
      ExpectAskedFirstWhenBack<ScriptedVisa>(c, own);
    }
}

// An instrument slow for several queries in a row (each reply two
// time-outs late) that keeps its replies across the device clear. The run
// sweeps the setting the instrument answers with, so a value stored at a
// point is the reply of that point's query only if it is that point's
// setting: none of this run or of the next, where it is never slow, is
// another's.
struct SlowQueriesCase {
  const char* name;
  std::string driver;
  std::string keys;
  const char* command;
  const char* query;
  std::string identity;
  std::string reply;
  std::string swept;
  std::string definition;
  double first;
  double step;
  std::string signal;
};

template <class Bus>
void ExpectNoStaleValueAfterSlowQueries(const SlowQueriesCase& c) {
  constexpr int32_t kPoints = 24;
  for (const int slow : {3, 4, 8, 16}) {
    SCOPED_TRACE(std::to_string(slow) + " slow queries");
    Bus bus;
    bus.ResetSilent();
    bus.SetIdentity(c.identity);
    if (!c.reply.empty()) bus.SetReply(c.reply);
    bus.HoldSetting(c.command, c.query, "7");
    bus.KeepQueueOnClear();
    DriverRunBench bench;
    bench.log.SetAlertOnError(0);
    bench.Load(c.driver, c.keys + "[interfaces]\n" + bus.Interface() + "=" + bus.Path() + "\n", {});
    ASSERT_EQ(bench.Generator()->GetState(), SDeviceImage::kStateIdle) << bench.LogText();

    bus.SlowSetting(slow, 2 * kTimeOutMs);
    const auto stale = [&](const std::vector<double>& along) {
      std::size_t n = 0;
      for (std::size_t p = 0; p < along.size(); ++p)
        n += std::isfinite(along[p]) && along[p] != c.first + c.step * static_cast<double>(p);
      return n;
    };
    ASSERT_TRUE(bench.RunProgram({"signal a", "detect 'a'"}, "v", c.swept, c.definition, kPoints, 1,
                                 c.signal));
    const std::vector<double> along = bench.AlongX();
    EXPECT_EQ(stale(along), 0u) << bench.LogText();

    // Quick again: the next run's start opens it if this run left it away.
    bus.SlowSetting(0, 0);
    bench.log.Clear();
    ASSERT_TRUE(bench.RunAgain());
    const std::vector<double> next = bench.AlongX();
    EXPECT_EQ(stale(next), 0u) << "next run\n" << bench.LogText();
    EXPECT_TRUE(std::isfinite(next.back())) << bench.LogText();
  }
}

const SlowQueriesCase kSlowLockIn = {
    "GPIB lock-in",
    "SR830",
    "Model=830\nVISAresName=GPIB0::8::INSTR\nVISAWriteTime=0\nVISAReadTime=0\nVISATimeOut=50ms\n",
    "PHAS",
    "outp?1",
    kLockInIdentity,
    "",
    "Phase@Gen",
    "0 step 1",
    0,
    1,
    "X@Gen"};
// The generator's stand-in answers its power query with the frequency in
// force: the run sweeps the frequency and reads the power, so each value
// names the point its query was made at.
const SlowQueriesCase kSlowGenerator = {
    "VISA generator",
    "RSSMR",
    "Interface=NIVISA\nVISAresName=GPIB0::9::INSTR\nVISAWriteTime=0\nVISAReadTime=0\n"
    "VISATMOValue=50ms\nVISATimeOut=50ms\n",
    ":FREQ:CW",
    ":POW?",
    "ROHDE&SCHWARZ,SMR20,1104.0002.20,1.05\n",
    "2500000000\n",
    "Frequency@Gen",
    "1 GHz step 1 MHz",
    1e9,
    1e6,
    "Power@Gen"};

TEST(GpibFailureRun, SlowQueriesInARowStoreNoStaleValueInThisRunOrTheNext) {
  ExpectNoStaleValueAfterSlowQueries<ScriptedGpib>(kSlowLockIn);
}

TEST(GpibFailureRun, SlowQueriesInARowStoreNoStaleValueUnderACommaLocale) {
  RUN_UNDER_COMMA_LOCALE(ExpectNoStaleValueAfterSlowQueries<ScriptedGpib>(kSlowLockIn));
}

TEST(VisaFailureRun, SlowQueriesInARowStoreNoStaleValueInThisRunOrTheNext) {
  ExpectNoStaleValueAfterSlowQueries<ScriptedVisa>(kSlowGenerator);
}

TEST(VisaFailureRun, SlowQueriesInARowStoreNoStaleValueUnderACommaLocale) {
  RUN_UNDER_COMMA_LOCALE(ExpectNoStaleValueAfterSlowQueries<ScriptedVisa>(kSlowGenerator));
}

}  // namespace bus_library_failure_run_test
