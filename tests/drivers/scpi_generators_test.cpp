// The ESG, SMR, SMT and SMX generators against scripted instruments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include "drivers/sources/fluke60xx_rf.h"
#include "drivers/sources/scpi_generators.h"
#include "framework/device_test_util.h"
#include "framework/slice_test_util.h"
#include "generator_test_util.h"
#include "test_support.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// Replies end in a newline as an instrument sends them; GetIdentity() is expected without it, as
// OpeningReadsTheInstrumentBack checks.
constexpr const char* kEsgIdentity = "Agilent Technologies, E4420B\n";
constexpr const char* kSmrIdentity = "ROHDE&SCHWARZ,SMR20,1104.0002.20,1.05\n";

// An ESG or SMR that answers its opening queries.
void ScriptScpiOpening(SScript& script, const std::string& frequency = "1000000000",
                       const std::string& output = "0",
                       const std::string& identity = kEsgIdentity) {
  // The power and the mode are fixed because tests rely on them: "-5.5" must come back as the
  // Power value, and "SWE" must read as FreqMode 1, so a later request for mode 1 finds the
  // instrument in sweep already. Script this before Open(), which uses up these answers.
  script.Accept("*CLS");
  script.Reply("*IDN?", identity);
  script.Reply(":FREQ:CW?", frequency);
  script.Reply(":POW?", "-5.5");
  script.Reply(":FREQ:MODE?", "SWE");
  script.Reply(":OUTP:STAT?", output);
}

// The devices are made but not opened, so the names, ranges and options checked here come from the
// classes themselves and no reply has to be scripted. Each device must still be in the disabled
// state.
TEST(ScpiGeneratorsTest, DescriptionsAndProperties) {
  struct Case {
    std::string keyword;
    std::unique_ptr<SSignalGenerator> device;
    std::string description;
    Strings names;
  };
  ScriptedBus bench = GeneratorBus();
  bench.ExpectEveryReplyUsedAtTheEnd();
  const Strings general = {"Frequency", "Power", "RF output", "FreqMode", "SweepSpan"};
  // Takes a copy of the five shared names and appends the extras, so the shared list stays as it
  // is for the cases that have none.
  auto with = [&](Strings more) {
    Strings all = general;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // The order of the cases matters: the range checks after the loop pick the ESG as cases[0] and
  // the SMT as cases[2].
  std::vector<Case> cases;
  cases.push_back(
      {"ESG4420", bench.Make<SESGxx>(), "Agilent signal generator.", with({"Pulse Ext"})});
  cases.push_back(
      {"RSSMR", bench.Make<SRS_SMR>(), "Rohde&Schwarz microwave signal generator.", general});
  cases.push_back(
      {"RSSMT", bench.Make<SRS_SMT>(), "Rohde&Schwarz SMT02 100 kHz...1000MHz signal generator.",
       with({"AM", "AM Depth", "FM1", "FM Depth", "FM Src", "FM2", "FM Depth", "FM Src", "PhM1",
             "PhM Depth", "PhM2", "PhM Depth", "Pulse", "ExtCpl1", "ExtCpl2"})});
  cases.push_back({"RSSMX", bench.Make<SRS_SMX>(),
                   "Rohde&Schwarz SMX 100 kHz...1000MHz signal generator.", general});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyword);
    EXPECT_EQ(c.device->GetDescription(), c.description);
    Strings names;
    for (int32_t i = 0; i < c.device->GetPropCount(); ++i)
      names.push_back(c.device->GetPropImage(i)->GetName());
    // The order counts as well as the names. The SMT has "FM Depth", "FM Src" and "PhM Depth"
    // twice each, so a name alone cannot pick one of them; the checks below go through
    // FindChannelProperty() instead.
    EXPECT_THAT(names, ElementsAreArray(c.names));
    EXPECT_EQ(c.device->GetState(), SDeviceImage::kStateDisabled);
  }
  // Ranges of the table.
  const SPropImage* esgPower = cases[0].device->FindPropImage("Power");
  EXPECT_EQ(esgPower->GetRangeMin(), -50);
  EXPECT_EQ(esgPower->GetRangeMax(), 20);
  const SPropImage* smtFrequency = cases[2].device->FindPropImage("Frequency");
  EXPECT_EQ(smtFrequency->GetRangeMin(), 5000);
  EXPECT_EQ(smtFrequency->GetRangeMax(), 1.5e9);
  auto* smt = static_cast<SRS_SMT*>(cases[2].device.get());
  // The channel counts the modulations in table order from 0: AM is 0, FM1 is 1, FM2 is 2 and PhM1
  // is 3. Channel 1 is therefore a frequency deviation of up to 2 MHz, and channel 3 a phase that
  // may go down to -360.
  EXPECT_EQ(smt->FindChannelProperty(SSignalGenerator::kKindModDepth, 1)->GetRangeMax(), 2e6);
  EXPECT_EQ(smt->FindChannelProperty(SSignalGenerator::kKindModDepth, 3)->GetRangeMin(), -360);
  EXPECT_THAT(smt->FindChannelProperty(SSignalGenerator::kKindSource, 2)->GetOptions(),
              ElementsAre("Int 1", "Int 2", "Ext 1", "Ext 2"));
  EXPECT_THAT(smt->FindPropImage("ExtCpl2")->GetOptions(), ElementsAre("AC", "DC"));
}

TEST(ScpiGeneratorsTest, EveryAcceptedInterfaceCarriesTheSession) {
  for (const std::string type : {"NIVISA", "EMVISA", "COMMON", "DUMMYTB"}) {
    SCOPED_TRACE(type);
    ScriptedBus bench = GeneratorBus(type);
    bench.ExpectEveryReplyUsedAtTheEnd();
    // The order of scripting is not the order of sending: "*CLS" is scripted first, yet the device
    // writes it after "*IDN?", as the check of the writes shows.
    bench.script->Accept("*CLS");
    bench.script->Reply("*IDN?", "ROHDE&SCHWARZ,SMX\n");
    auto smx = bench.Open<SRS_SMX>();
    EXPECT_EQ(smx->GetState(), SDeviceImage::kStateIdle);
    EXPECT_EQ(smx->GetIdentity(), "ROHDE&SCHWARZ,SMX");
    // The exact list also shows that opening an SMX asks for the identity and nothing else; no
    // settings are read back.
    EXPECT_THAT(bench.script->Writes(), ElementsAre("*IDN?", "*CLS"));
  }
}

TEST(ScpiGeneratorsTest, WithoutASessionTheDeviceStaysInError) {
  CaptureLog log;
  // Not a generator's interface: the device takes EMVISA, which is not scripted.
  ScriptedBus bench = GeneratorBus("TCPIP");
  bench.ExpectEveryReplyUsedAtTheEnd();
  auto esg = bench.Open<SESGxx>();
  EXPECT_EQ(esg->GetInterfaceType(), "EMVISA");
  EXPECT_EQ(esg->GetState(), SDeviceImage::kStateCommError);
  Command(*esg, "Frequency", kActionSet, 2e9);
  // Covers both steps: neither the failed opening nor the frequency command after it may reach the
  // scripted instrument.
  EXPECT_THAT(bench.script->Writes(), IsEmpty());
}

// An opened ESG with a clean list of writes, so that each test sees only what it caused itself.
// The wait for a range change runs on a virtual clock, which adds up the time in `waited` for the
// tests to check.
class ESGTest : public ::testing::Test {
protected:
  ESGTest() { bench.ExpectEveryReplyUsedAtTheEnd(); }

  void SetUp() override {
    // The replies must be in place before Open(), which asks for them at once. The writes are
    // cleared last so that the opening's own commands do not show up in the tests.
    ScriptScpiOpening(*bench.script);
    esg = bench.Open<SESGxx>();
    esg->SetSettleClock(&clock);
    bench.script->ClearWrites();
  }
  // Gives the live property, which the tests can change with SetRange() and SetValue(), looked up
  // by name on each call.
  SDeviceProp* Frequency() { return esg->GetProperty(esg->FindProperty("Frequency")); }
  void FrequencyCases();

  // The order of these members matters: they are destroyed from the last to the first, so the
  // generator goes while the clock and the bench it uses still exist, and the log outlives them
  // all.
  CaptureLog log;
  // The two seconds set here are the wait that CrossingARangeBoundaryWaitsTheDelay expects in the
  // warning text and on the clock.
  ScriptedBus bench = GeneratorBus("NIVISA", "RangeSwitchDelay=2 s\n");
  VirtualSettleClock clock;
  std::unique_ptr<SESGxx> esg;
};

TEST_F(ESGTest, OpeningReadsTheInstrumentBack) {
  EXPECT_EQ(esg->GetState(), SDeviceImage::kStateIdle);
  EXPECT_EQ(esg->GetIdentity(), "Agilent Technologies, E4420B");
  EXPECT_EQ(Frequency()->GetValue(), 1e9);
  EXPECT_EQ(esg->FindPropImage("Power")->GetValue(), -5.5);
  // The scripted "SWE" is shown as option 1 of the mode.
  EXPECT_EQ(esg->FindPropImage("FreqMode")->GetValue(), 1.0);
  EXPECT_EQ(esg->FindPropImage("RF output")->GetValue(), 0.0);
  EXPECT_THAT(
      esg->GetInfoText(SDeviceImage::kInfoDevice, 0),
      ::testing::HasSubstr("Agilent Technologies, E4420B\nModulation inputs:\n0: Pulse Ext\n"));
}

// The body of two tests, one in the normal locale and one in a locale with a decimal comma. Each
// case puts the instrument at `from`, forgets the writes this took, then asks for `to` and checks
// what was sent.
void ESGTest::FrequencyCases() {
  struct Case {
    double from, to;
    Strings writes;
  };
  // From 1.5 GHz, a change of 500 Hz is dropped and one of 500 kHz is sent. 2.123456789 GHz must
  // keep all ten digits, so it goes out as 2123456789, while round values go out in exponent form.
  const std::vector<Case> cases = {
      {1.5e9, 1.5000005e9, {}},           {1.5e9, 1.5005e9, {":FREQ:CW 1.5005e+09"}},
      {1e9, 2e9, {":FREQ:CW 2e+09"}},     {1e9, 2.123456789e9, {":FREQ:CW 2123456789"}},
      {3e9, 1.5e9, {":FREQ:CW 1.5e+09"}},
  };
  bench.script->AcceptOthers();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    // A change is compared with what the instrument was given last, and
    // the property shows what it was given.
    Command(*esg, "Frequency", kActionSet, c.from);
    bench.script->ClearWrites();
    Command(*esg, "Frequency", kActionSet, c.to);
    EXPECT_THAT(bench.script->Writes(), ElementsAreArray(c.writes));
    // An empty list of writes means the request was dropped, and then the property has to go back
    // to `from`; showing `to` would claim a frequency the instrument was never given.
    EXPECT_EQ(Frequency()->GetValue(), c.writes.empty() ? c.from : c.to);
  }
  // All the cases lie between 1 and 4 GHz, where no range boundary is crossed, so there must be
  // neither a wait nor a warning about one.
  EXPECT_EQ(clock.waited, std::chrono::nanoseconds(0));
  EXPECT_THAT(log.Texts(mlWarning), IsEmpty());
}

TEST_F(ESGTest, FrequencyChanges) { FrequencyCases(); }

// Number formatting that follows the locale would write 1.5005e+09 with a comma, which does not
// match the scripted expectation. The same cases must give the same text here.
TEST_F(ESGTest, FrequencyChangesKeepTheirPointUnderACommaLocale) {
  RUN_UNDER_COMMA_LOCALE(FrequencyCases());
}

TEST_F(ESGTest, CrossingARangeBoundaryWaitsTheDelay) {
  // The property's 1-4 GHz never crosses a boundary; the rule is driven directly.
  Frequency()->SetRange(0, 4e9, true);
  // Sets the starting point without sending anything. From 300 MHz to 200 MHz the request crosses
  // the boundary at 250 MHz, which is what calls for the wait.
  Frequency()->SetValue(300e6);
  bench.script->Accept(":FREQ:CW 2e+08");
  EXPECT_EQ(esg->SetFrequency(0, 200e6), 200e6);
  EXPECT_THAT(bench.script->Writes(), ElementsAre(":FREQ:CW 2e+08"));
  EXPECT_THAT(log.Texts(mlWarning),
              ElementsAre("Attention. Switching the ranges. Waiting time   2.0s."));
  EXPECT_EQ(clock.waited, std::chrono::seconds(2));
  // Within one range (25-250 MHz): sent, and no wait.
  Frequency()->SetValue(30e6);
  bench.script->Accept(":FREQ:CW 1e+08");
  EXPECT_EQ(esg->SetFrequency(0, 100e6), 100e6);
  // The writes were not cleared in between, so both commands are listed. The clock is a running
  // sum too: still two seconds after the second command means that this one added nothing.
  EXPECT_THAT(bench.script->Writes(), ElementsAre(":FREQ:CW 2e+08", ":FREQ:CW 1e+08"));
  EXPECT_EQ(clock.waited, std::chrono::seconds(2));
}

// The wait is started on a second thread and ended from this one. The test has to see the wait
// begin before it asks for the end, otherwise it would not show that a wait already under way is
// cut short.
TEST_F(ESGTest, TheRangeWaitEndsOnATerminateRequest) {
  FrozenSettleClock frozen;
  esg->SetSettleClock(&frozen);
  Frequency()->SetRange(0, 4e9, true);
  Frequency()->SetValue(300e6);
  bench.script->Accept(":FREQ:CW 2e+08");
  // std::launch::async is needed: a deferred call would run only inside get(), so `waiting` would
  // never be set in the loop below. The clock is declared before the future, whose destructor
  // joins the task, so the clock outlives the task.
  auto done = std::async(std::launch::async, [&] { return esg->SetFrequency(0, 200e6); });
  // The limit turns a wait that never starts into a failed check instead of a test that hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!frozen.waiting.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(frozen.waiting.load());
  esg->MarkDeleting();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // A wait cut short is not a failed command: the new frequency is still returned.
  EXPECT_EQ(done.get(), 200e6);
}

TEST(ESGKeysTest, RangeSwitchDelayText) {
  // Each row gives the text in the configuration, the delay in seconds and the text the key shows
  // afterwards. "500 ms" is scaled to 0.5 s but keeps its unit, text that is not a number falls
  // back to 1 s, and a negative time becomes 0.
  const std::vector<std::tuple<std::string, double, std::string>> cases = {
      {"2 s", 2.0, "2 s"}, {"500 ms", 0.5, "500 ms"}, {"abc", 1.0, "1 s"}, {"-3 s", 0.0, "0 s"}};
  for (const auto& [text, seconds, shown] : cases) {
    SCOPED_TRACE(text);
    ScriptedBus bench = GeneratorBus("NIVISA", "RangeSwitchDelay=" + text + "\n");
    bench.ExpectEveryReplyUsedAtTheEnd();
    // Make() is enough, because the key is read without a session; nothing is scripted for the
    // instrument.
    auto esg = bench.Make<SESGxx>();
    EXPECT_EQ(esg->GetRangeSwitchDelay(), seconds);
    const SConfigKey* key = esg->FindConfigKey("RangeSwitchDelay");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->Value, shown);
    EXPECT_EQ(key->Help, "Time to wait when\nranges changing, s");
  }
}

// Switching the pulse input on takes two commands, the state and then the source. Close() switches
// the output off even though the opening read it as off already.
TEST_F(ESGTest, PulseModulationAndClosing) {
  bench.script->Accept(":PULM:STAT ON");
  bench.script->Accept(":PULM:SOUR EXT2");
  bench.script->Accept(":OUTP:STAT OFF");
  Command(*esg, "Pulse Ext", kActionSet, 1.0);
  EXPECT_EQ(esg->FindPropImage("Pulse Ext")->GetValue(), 1.0);
  esg->Close();
  EXPECT_THAT(bench.script->Writes(),
              ElementsAre(":PULM:STAT ON", ":PULM:SOUR EXT2", ":OUTP:STAT OFF"));
  EXPECT_EQ(esg->GetState(), SDeviceImage::kStateDisabled);
}

// Only readings that can be parsed reach the engine. The frequency part shows a good answer
// followed by a bad one; the power part shows that reading goes on normally afterwards and leaves
// the set value alone.
TEST_F(ESGTest, AnUnreadableReplyStreamsNothing) {
  RecordingEngine engine;
  esg->SetAcquisitionEngine(&engine);
  // Property 0 is the frequency, the first in the table. Each property read here gets a read value
  // and a destination before the get commands, so that its result has somewhere to go.
  esg->SetReadValue(0, nullptr, Slice({1}));
  esg->PrepareDataIndex(0, 0)->AddDest(0, 1.0);
  bench.script->Reply(":FREQ:CW?", "garbage");
  Command(*esg, "Frequency", kActionGet, 0.0);  // the instrument's first answer, 1 GHz
  Command(*esg, "Frequency", kActionGet, 0.0);
  ASSERT_EQ(engine.Traces().size(), 1u);
  EXPECT_THAT(engine.Traces()[0].values, ElementsAre(1e9));
  EXPECT_THAT(log.Texts(mlError), ElementsAre("':FREQ:CW?' failed: unreadable reply 'garbage'"));
  bench.script->Reply(":POW?", "-7.25\n");
  const int32_t power = esg->FindProperty("Power");
  // A value unlike either answer, so that the last check can tell whether a read overwrites what
  // the user set. It must not: the readings go to the engine and the property stays at 3.
  esg->GetProperty(power)->SetValue(3);
  esg->SetReadValue(power, nullptr, Slice({1}));
  esg->PrepareDataIndex(power, 0)->AddDest(0, 1.0);
  Command(*esg, "Power", kActionGet, 0.0);
  Command(*esg, "Power", kActionGet, 0.0);
  // Three traces in all: one from the frequency, whose second read failed, and two from the power.
  // The newline after -7.25 does not make the reply unreadable.
  ASSERT_EQ(engine.Traces().size(), 3u);
  EXPECT_THAT(engine.Traces()[1].values, ElementsAre(-5.5));
  EXPECT_THAT(engine.Traces()[2].values, ElementsAre(-7.25));
  EXPECT_EQ(esg->GetProperty(power)->GetValue(), 3);
}

// The script refuses every write it was not told to accept. A refused write must leave the
// property at the old value, log one error and one warning, and keep the failure for
// TakeCommandFailure().
TEST_F(ESGTest, ARefusedWriteKeepsTheOldValue) {
  Command(*esg, "Frequency", kActionSet, 3e9);  // ":FREQ:CW 3e+09" is not in the script
  EXPECT_EQ(Frequency()->GetValue(), 1e9);
  const Strings errors = log.Texts(mlError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::StartsWith("':FREQ:CW 3e+09' failed: "));
  EXPECT_THAT(log.Texts(mlWarning), Contains("'Frequency' is kept at 1 GHz."));
  EXPECT_THAT(esg->TakeCommandFailure(), ::testing::HasSubstr("':FREQ:CW 3e+09' failed"));
  // The next request is compared with what the instrument holds.
  bench.script->Accept(":FREQ:CW 3e+09");
  // This is the same request as before and it must go out. Had the refused 3 GHz been remembered
  // as given, the difference would be zero and the request would be dropped.
  Command(*esg, "Frequency", kActionSet, 3e9);
  EXPECT_EQ(Frequency()->GetValue(), 3e9);
  // Output writes are always sent by the ESG, and refused ones kept too.
  Command(*esg, "RF output", kActionSet, 1.0);
  EXPECT_EQ(esg->FindPropImage("RF output")->GetValue(), 0.0);
}

// A run of steps each below the instrument's 0.1 dB / 1 kHz is compared
// with what the instrument was given last, not with the value shown: the
// instrument follows a walk of small steps, and the window shows what it
// was given at every step (said once a run of kept changes).
TEST(SMRTest, SmallStepsFollowWhatTheInstrumentWasGivenAndTheWindowShowsIt) {
  CaptureLog log;
  ScriptedBus bench = GeneratorBus();
  ScriptScpiOpening(*bench.script, "1000000000", "0", kSmrIdentity);
  auto smr = bench.Open<SRS_SMR>();
  bench.script->AcceptOthers();
  SDeviceProp* power = smr->GetProperty(smr->FindProperty("Power"));
  // Lists the writes that begin with the prefix. The space at the end of ":POW " and ":FREQ:CW "
  // matters: it leaves out the queries ":POW?" and ":FREQ:CW?" from the opening.
  const auto writes = [&](const std::string& prefix) {
    Strings found;
    for (const std::string& w : bench.script->Writes())
      if (w.rfind(prefix, 0) == 0) found.push_back(w);
    return found;
  };
  const auto lastPowerSent = [&] {
    // NaN stands for nothing sent yet. It compares false with every number, so the checks below
    // fail rather than pass by chance if no power command went out.
    double sent = std::nan("");
    for (const std::string& w : bench.script->Writes())
      if (w.rfind(":POW ", 0) == 0) sent = std::stod(w.substr(5));
    return sent;
  };
  Command(*smr, "Power", kActionSet, -12.3);
  // The walk covers 0.24 dB in steps of 0.01 dB. At each step the property must equal the last
  // power sent, and the request may be less than 0.1 dB away from it.
  for (int step = 1; step <= 24; ++step) {
    const double asked = -12.3 - 0.01 * step;
    SCOPED_TRACE(asked);
    Command(*smr, "Power", kActionSet, asked);
    EXPECT_EQ(power->GetValue(), lastPowerSent());
    EXPECT_LT(std::fabs(asked - lastPowerSent()), 0.1);
  }
  // It follows the walk, a step of at least 0.1 dB at a time.
  EXPECT_GE(writes(":POW ").size(), 3u) << ::testing::PrintToString(bench.script->Writes());

  SDeviceProp* frequency = smr->GetProperty(smr->FindProperty("Frequency"));
  Command(*smr, "Frequency", kActionSet, 2e9);
  // 999 Hz above the 2 GHz already given, just under the 1 kHz step, so it is dropped with a
  // notice and the property stays at 2 GHz.
  Command(*smr, "Frequency", kActionSet, 2.000000999e9);
  EXPECT_EQ(frequency->GetValue(), 2e9);
  EXPECT_EQ(writes(":FREQ:CW "), (Strings{":FREQ:CW 2e+09"}));
  EXPECT_THAT(log.Texts(mlNotice),
              Contains("Frequency 2000000999 Hz differs by less than 1 kHz from the 2000000000 Hz "
                       "it was given: not sent."));
}

// The SMR drops requests that would change nothing, where the ESG always sends its output state.
// Of the six commands three are written: the second switch-on, the sweep mode read at the opening
// and the power 0.05 dB from the last one are left out.
TEST(SMRTest, OutputOnTwiceSendsOnce) {
  ScriptedBus bench = GeneratorBus();
  bench.ExpectEveryReplyUsedAtTheEnd();
  ScriptScpiOpening(*bench.script, "1000000000", "0", kSmrIdentity);
  auto smr = bench.Open<SRS_SMR>();
  bench.script->ClearWrites();
  bench.script->Accept(":OUTP:STAT ON");
  bench.script->Accept(":FREQ:MODE LIST");
  bench.script->Accept(":POW -10");
  Command(*smr, "RF output", kActionSet, 1.0);
  Command(*smr, "RF output", kActionSet, 1.0);
  Command(*smr, "FreqMode", kActionSet, 1.0);  // the instrument is in sweep already
  Command(*smr, "FreqMode", kActionSet, 2.0);
  Command(*smr, "Power", kActionSet, -10.0);
  Command(*smr, "Power", kActionSet, -10.05);
  EXPECT_THAT(bench.script->Writes(), ElementsAre(":OUTP:STAT ON", ":FREQ:MODE LIST", ":POW -10"));
  EXPECT_EQ(smr->FindPropImage("RF output")->GetValue(), 1.0);
  EXPECT_EQ(smr->FindPropImage("FreqMode")->GetValue(), 2.0);
  // The instrument keeps the -10 dBm it was given: the window shows that.
  EXPECT_EQ(smr->FindPropImage("Power")->GetValue(), -10.0);
}

TEST(SMRTest, SweepRangeIsOneCommand) {
  ScriptedBus bench = GeneratorBus();
  bench.ExpectEveryReplyUsedAtTheEnd();
  ScriptScpiOpening(*bench.script, "1000000000", "0", kSmrIdentity);
  auto smr = bench.Open<SRS_SMR>();
  bench.script->ClearWrites();
  // A step of 0 leaves the step part out of the command. Nothing has to be accepted for this test,
  // because the writes are listed whether or not the script takes them.
  smr->SetSweepRange(0, 1e9, 2e9, 0);
  smr->SetSweepRange(0, 1e9, 2e9, 1e6);
  EXPECT_THAT(bench.script->Writes(),
              ElementsAre(":FREQ:START 1e+09; :FREQ:STOP 2e+09",
                          ":FREQ:START 1e+09; :FREQ:STOP 2e+09; :FREQ:STEP 1e+06"));
}

// An opened SMT with a clean list of writes. Only the identity has a reply, since this opening
// reads no settings back; "*RST" is accepted as well as "*CLS".
class SMTTest : public ::testing::Test {
protected:
  SMTTest() { bench.ExpectEveryReplyUsedAtTheEnd(); }

  void SetUp() override {
    bench.script->Accept("*CLS");
    bench.script->Accept("*RST");
    bench.script->Reply("*IDN?", "ROHDE&SCHWARZ,SMT02\n");
    smt = bench.Open<SRS_SMT>();
    bench.script->ClearWrites();
  }
  // The index of a channel's source property. Both are named "FM Src", so a command by name could
  // not say which of the two is meant.
  int32_t SourceOf(int32_t channel) {
    return smt->FindChannelProperty(SSignalGenerator::kKindSource, channel)->GetIndex();
  }

  // Declared before the generator, so that the generator is destroyed first, while its scripted
  // instrument still exists.
  ScriptedBus bench = GeneratorBus();
  std::unique_ptr<SRS_SMT> smt;
};

TEST_F(SMTTest, OpeningReadsNothingBack) {
  EXPECT_EQ(smt->GetState(), SDeviceImage::kStateIdle);
  EXPECT_EQ(smt->GetIdentity(), "ROHDE&SCHWARZ,SMT02");
}

TEST_F(SMTTest, ValuesGoOutWithTheirUnits) {
  // The accepted texts fix the format exactly: the power has one decimal, the frequency goes out
  // in GHz with digits down to the hertz, and the FM deviation goes out in kHz. Any other spelling
  // would be refused.
  for (const char* w : {":POW -10.0 dBm", ":POW 0.5 dBm", ":FREQ 1.5 GHz", ":FREQ 1.234567891 GHz",
                        ":FM1 25 kHz", ":FREQ:STAR 1 GHz", ":FREQ:STOP 1.2 GHz"})
    bench.script->Accept(w);
  Command(*smt, "Power", kActionSet, -10.0);
  // 0.05 dB from the -10 dBm just given, so nothing is sent; the list of writes has no entry for
  // it.
  Command(*smt, "Power", kActionSet, -10.05);
  Command(*smt, "Power", kActionSet, 0.5);
  Command(*smt, "Frequency", kActionSet, 1.5e9);
  Command(*smt, "Frequency", kActionSet, 1.234567891e9);
  CommandAt(*smt, smt->FindChannelProperty(SSignalGenerator::kKindModDepth, 1)->GetIndex(),
            kActionSet, 25e3);
  // The AM depth only changes its property here: no command goes out, and the value is still taken
  // over as 30.
  CommandAt(*smt, smt->FindChannelProperty(SSignalGenerator::kKindModDepth, 0)->GetIndex(),
            kActionSet, 30);
  // Unlike the SMR, the SMT gets the start and the stop as two commands, and the step of 1 MHz is
  // not sent.
  smt->SetSweepRange(0, 1e9, 1.2e9, 1e6);
  EXPECT_THAT(bench.script->Writes(), ElementsAre(":POW -10.0 dBm", ":POW 0.5 dBm", ":FREQ 1.5 GHz",
                                                  ":FREQ 1.234567891 GHz", ":FM1 25 kHz",
                                                  ":FREQ:STAR 1 GHz", ":FREQ:STOP 1.2 GHz"));
  EXPECT_EQ(smt->FindChannelProperty(SSignalGenerator::kKindModDepth, 0)->GetValue(), 30);
}

// A value the SMT takes only to its last digit (a tenth of a dB, a hertz)
// goes out rounded there, and the property shows and saves what went out,
// with a notice; the change below the step is still compared with what the
// user asked.
TEST(SMTSteps, AValueBeyondTheLastDigitIsSentRoundedAndShownAsSent) {
  struct Case {
    const char* property;
    int32_t channel;  // of a modulation depth; -1: the named property
    std::vector<double> asked;
    Strings writes;
    double shown;
    bool noticed;
  };
  // Rounding goes to the nearest tenth: -12.54 becomes -12.5 and -12.56 becomes -12.6. -0.04 must
  // go out as 0.0 without a minus sign. 1234567890.4 Hz loses its last 0.4 Hz. The FM depth is
  // rounded in the same way but gives no notice.
  const std::vector<Case> cases = {
      {"Power", -1, {-12.54}, {":POW -12.5 dBm"}, -12.5, true},
      {"Power", -1, {-12.56}, {":POW -12.6 dBm"}, -12.6, true},
      {"Power", -1, {-0.04}, {":POW 0.0 dBm"}, 0, true},
      {"Power", -1, {-12.5}, {":POW -12.5 dBm"}, -12.5, false},
      // Within the step of what went out: kept, as for every generator.
      {"Power", -1, {-10, -10.05}, {":POW -10.0 dBm"}, -10, true},
      {"Frequency", -1, {1.2345678904e9}, {":FREQ 1.23456789 GHz"}, 1.23456789e9, true},
      {"FM Depth", 1, {25e3 + 0.4}, {":FM1 25 kHz"}, 25e3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.property) + " " + ::testing::PrintToString(c.asked));
    ScriptedBus bench = GeneratorBus();
    bench.script->Reply("*IDN?", "ROHDE&SCHWARZ,SMT02\n");
    bench.script->AcceptOthers();
    auto smt = bench.Open<SRS_SMT>();
    bench.script->ClearWrites();
    // Created after the opening, so that only the messages of the requests below are counted.
    CaptureLog log;
    // A depth has to be found by its channel because its name occurs twice; the other properties
    // are found by name.
    const int32_t index =
        c.channel < 0
            ? smt->FindPropImage(c.property)->GetIndex()
            : smt->FindChannelProperty(SSignalGenerator::kKindModDepth, c.channel)->GetIndex();
    for (const double v : c.asked) CommandAt(*smt, index, kActionSet, v);
    EXPECT_EQ(bench.script->Writes(), c.writes);
    EXPECT_EQ(smt->GetProperty(index)->GetValue(), c.shown);
    EXPECT_EQ(!log.Texts(mlNotice).empty(), c.noticed) << ::testing::PrintToString(log.Texts());
  }
}

// Each rounded value is said, not only the first of a run of them.
TEST(SMTSteps, EveryRoundedValueIsSaidWithWhatWent) {
  ScriptedBus bench = GeneratorBus();
  bench.script->Reply("*IDN?", "ROHDE&SCHWARZ,SMT02\n");
  bench.script->AcceptOthers();
  auto smt = bench.Open<SRS_SMT>();
  CaptureLog log;
  // The values lie more than 1 dB apart, so none is dropped as a small step and each one is
  // rounded on its own.
  for (const double asked : {-12.54, -11.46, -10.04}) Command(*smt, "Power", kActionSet, asked);
  Strings said;
  // Keeps the part of each line up to the second unit. The search text includes the comma, so the
  // first " dBm", which is followed by "went", does not end the cut.
  for (const std::string& line : log.Texts(mlNotice))
    said.push_back(line.substr(0, line.find(" dBm, ")));
  EXPECT_THAT(said, ElementsAre("Power -12.54 dBm went to the instrument as -12.5",
                                "Power -11.46 dBm went to the instrument as -11.5",
                                "Power -10.04 dBm went to the instrument as -10"));
}

// The sweep span takes what the generator's frequency range spans: a span
// of 1 MHz is shown and saved as 1 MHz; one wider than the range is
// refused with a line and changes nothing.
TEST(ScpiSweepSpan, ASpanInsideTheFrequencyRangeIsTakenAndAWiderOneRefused) {
  struct Case {
    const char* label;
    // Opens the generator of the case. Each one scripts its own replies first, since the two
    // openings ask for different things.
    std::function<std::unique_ptr<SSignalGenerator>(ScriptedBus&)> open;
    double widest;
  };
  const std::vector<Case> cases = {
      {"SMT",
       [](ScriptedBus& bench) -> std::unique_ptr<SSignalGenerator> {
         bench.script->Reply("*IDN?", "ROHDE&SCHWARZ,SMT02\n");
         bench.script->AcceptOthers();
         return bench.Open<SRS_SMT>();
       },
       1.5e9 - 5000},
      {"SMR",
       [](ScriptedBus& bench) -> std::unique_ptr<SSignalGenerator> {
         ScriptScpiOpening(*bench.script, "1000000000", "0", kSmrIdentity);
         bench.script->AcceptOthers();
         return bench.Open<SRS_SMR>();
       },
       3e9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedBus bench = GeneratorBus();
    auto gen = c.open(bench);
    // Requests made through the property are carried out by the device's thread object. The test
    // calls ProcessAll() itself, so each result can be checked on the next line.
    SDeviceThread thread("Gen", false);
    thread.SetAcceptCommands(true);
    gen->SetThread(&thread);
    SDeviceProp* span = gen->GetProperty(gen->FindProperty("SweepSpan"));
    EXPECT_EQ(span->GetRangeMin(), 0);
    EXPECT_EQ(span->GetRangeMax(), c.widest);
    CaptureLog log;
    span->RequestValue(1e6);  // as the device window asks
    thread.ProcessAll();
    EXPECT_EQ(span->GetValue(), 1e6);
    EXPECT_EQ(FormatKeyValue(*span, span->GetValue()), "1 MHz");
    // Wider than both generators allow: the SMT spans 1.5 GHz less 5 kHz and the SMR 3 GHz. The
    // value must stay at the 1 MHz taken before, and the log must hold this one error only.
    span->RequestValue(5e9);
    thread.ProcessAll();
    EXPECT_EQ(span->GetValue(), 1e6);
    EXPECT_THAT(
        log.Texts(mlError),
        ElementsAre(::testing::StartsWith("'SweepSpan' value (5 GHz) is out of range (0 Hz .. ")));
    // The thread object is declared after the generator and so is destroyed first; without this
    // the generator would be left pointing at it.
    gen->SetThread(nullptr);
  }
}

TEST_F(SMTTest, FMSources) {
  bench.script->Accept(":FM2:SOUR EXT2");
  bench.script->Accept(":FM1:SOUR INT");
  bench.script->Accept(":FM1:INT:FREQ 1 kHz");
  bench.script->Accept(":FM1:SOUR EXT1");
  // The value is the place in the option list: 0 "Int 1", 1 "Int 2", 2 "Ext 1", 3 "Ext 2". An
  // internal source takes a second command that sets its frequency, here 1 kHz, while an external
  // one takes only the source command.
  CommandAt(*smt, SourceOf(2), kActionSet, 3);    // "Ext 2"
  CommandAt(*smt, SourceOf(1), kActionSet, 0);    // "Int 1"
  CommandAt(*smt, SourceOf(1), kActionSet, 2.7);  // "Ext 1", the fraction cut off
  EXPECT_THAT(bench.script->Writes(), ElementsAre(":FM2:SOUR EXT2", ":FM1:SOUR INT",
                                                  ":FM1:INT:FREQ 1 kHz", ":FM1:SOUR EXT1"));
  EXPECT_EQ(smt->GetProperty(SourceOf(2))->GetValue(), 3);
  EXPECT_EQ(smt->GetProperty(SourceOf(1))->GetValue(), 2);
}

TEST_F(SMTTest, WhatFollowsARefusedCommandIsNotSent) {
  // Nothing beyond the opening is accepted, so the first command of each pair is refused. It still
  // appears among the writes, but the second one must not.
  smt->SetSweepRange(0, 1e9, 1.2e9, 1e6);       // the stop after a refused start
  CommandAt(*smt, SourceOf(1), kActionSet, 0);  // the frequency after a refused source
  EXPECT_THAT(bench.script->Writes(), ElementsAre(":FREQ:STAR 1 GHz", ":FM1:SOUR INT"));
}

TEST_F(SMTTest, ModulationSwitchesAndExternalCoupling) {
  for (const char* w : {":FM2:STAT ON", ":PULM:STAT ON", ":FM:EXT2:COUP DC"})
    bench.script->Accept(w);
  // The second command is refused, and the two after it must still go out: a refusal does not hold
  // up other properties. Value 1 of "ExtCpl2" is "DC", the second of its two options.
  Command(*smt, "FM2", kActionSet, 1);
  Command(*smt, "PhM1", kActionSet, 1);  // refused by the instrument
  Command(*smt, "Pulse", kActionSet, 1);
  Command(*smt, "ExtCpl2", kActionSet, 1);
  EXPECT_THAT(bench.script->Writes(),
              ElementsAre(":FM2:STAT ON", ":PM1:STAT ON", ":PULM:STAT ON", ":FM:EXT2:COUP DC"));
  EXPECT_EQ(smt->FindPropImage("FM2")->GetValue(), 1.0);
  EXPECT_EQ(smt->FindPropImage("PhM1")->GetValue(), 0.0);  // ":PM1:STAT ON" was not taken
  EXPECT_EQ(smt->FindPropImage("ExtCpl2")->GetValue(), 1.0);
}

TEST(SMXTest, CommandsAndNoFrequencyModes) {
  ScriptedBus bench = GeneratorBus();
  bench.ExpectEveryReplyUsedAtTheEnd();
  bench.script->Accept("*CLS");
  bench.script->Reply("*IDN?", "SMX\n");
  auto smx = bench.Open<SRS_SMX>();
  bench.script->ClearWrites();
  for (const char* w : {"RF 2e+09", "L-10", "L:ON"}) bench.script->Accept(w);
  // The SMX has no frequency modes: the request sends nothing and the property stays at 0. The
  // list of writes below starts with the frequency for that reason.
  Command(*smx, "FreqMode", kActionSet, 1.0);
  EXPECT_EQ(smx->FindPropImage("FreqMode")->GetValue(), 0.0);
  Command(*smx, "Frequency", kActionSet, 2e9);
  Command(*smx, "Power", kActionSet, -10);
  Command(*smx, "RF output", kActionSet, 1);
  EXPECT_THAT(bench.script->Writes(), ElementsAre("RF 2e+09", "L-10", "L:ON"));
}

// A read-back the generator cannot read is a device failure of that point
// (kept for the run loop, which stops the run), and nothing is streamed.
TEST(GeneratorReadBackTest, AnUnreadableReplyIsADeviceFailure) {
  struct Case {
    std::string label;
    std::function<std::unique_ptr<SSignalGenerator>(ScriptedBus&)> open;
    std::string property, query, garbage;
  };
  // Builds the `open` function of a case: it scripts the common opening with the given identity
  // and then calls `make`. Both are captured by value because the returned function is used after
  // this call has ended.
  const auto scpi = [](auto make, const char* identity) {
    return [make, identity](ScriptedBus& bench) {
      ScriptScpiOpening(*bench.script, "1000000000", "0", identity);
      return make(bench);
    };
  };
  // The Fluke answers with units, "1.5 GHZ" and "-10,DBM", and these must be readable for the
  // opening to succeed.
  const auto fluke = [](ScriptedBus& bench) -> std::unique_ptr<SSignalGenerator> {
    bench.script->AcceptOthers();
    bench.script->Reply("*IDN?", "6082A\n");
    bench.script->Reply("FREQ?", "1.5 GHZ");
    bench.script->Reply("AMPL?", "-10,DBM");
    return bench.Open<SFluke60xxRF>();
  };
  const std::vector<Case> cases = {
      {"ESG frequency", scpi([](ScriptedBus& b) { return b.Open<SESGxx>(); }, kEsgIdentity),
       "Frequency", ":FREQ:CW?", "1,5 GHz"},
      {"SMR power", scpi([](ScriptedBus& b) { return b.Open<SRS_SMR>(); }, kSmrIdentity), "Power",
       ":POW?", "\x01\x02"},
      {"Fluke frequency", fluke, "Frequency", "FREQ?", "12 V"},
      {"Fluke power", fluke, "Power", "AMPL?", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CaptureLog log;
    ScriptedBus bench = GeneratorBus();
    bench.ExpectEveryReplyUsedAtTheEnd();
    auto gen = c.open(bench);
    // The opening must have worked and left no failure behind; otherwise the failure checked at
    // the end could come from the opening and not from the read-back.
    ASSERT_EQ(gen->GetState(), SDeviceImage::kStateIdle);
    EXPECT_EQ(gen->TakeCommandFailure(), "");
    RecordingEngine engine;
    gen->SetAcquisitionEngine(&engine);
    const int32_t index = gen->FindProperty(c.property);
    gen->SetReadValue(index, nullptr, Slice({1}));
    gen->PrepareDataIndex(index, 0)->AddDest(0, 1.0);
    bench.script->Reply(c.query, c.garbage);  // after the opening's answer, which stays first
    Command(*gen, c.property, kActionGet, 0.0);
    Command(*gen, c.property, kActionGet, 0.0);
    EXPECT_EQ(engine.Traces().size(), 1u) << "only the readable reply is streamed";
    EXPECT_THAT(gen->TakeCommandFailure(), ::testing::StartsWith("'" + c.query + "' failed: "));
  }
}

// An instrument that did not answer its opening stays in communication
// error; once it answers, the run start's reopen brings it back without a
// reload and reads its settings again.
TEST(GeneratorReopenTest, AnInstrumentThatComesBackIsOpenedAgain) {
  CaptureLog log;
  ScriptedBus bench = GeneratorBus();
  // The opening is scripted again behind the first "*CLS", which stays in front.
  bench.ExpectEveryReplyUsedAtTheEnd(false);
  bench.script->Accept("*CLS");  // "*IDN?" goes unanswered
  auto esg = bench.Open<SESGxx>();
  EXPECT_EQ(esg->GetState(), SDeviceImage::kStateCommError);
  // The instrument is still silent, so the reopen must report that it failed and leave the device
  // as it was.
  EXPECT_FALSE(esg->Reopen());
  // The frequency and the output differ from the defaults of the helper, so finding 2 GHz and an
  // output that is on shows that the reopen really read them.
  ScriptScpiOpening(*bench.script, "2000000000", "1");
  ASSERT_TRUE(esg->Reopen());
  EXPECT_EQ(esg->GetState(), SDeviceImage::kStateIdle);
  EXPECT_EQ(esg->GetIdentity(), "Agilent Technologies, E4420B");
  EXPECT_EQ(esg->FindPropImage("Frequency")->GetValue(), 2e9);
  EXPECT_EQ(esg->FindPropImage("RF output")->GetValue(), 1.0);
}

// A generator switched off and on comes back at its power-on level: the
// reopen reads its settings back and sends the power the user chose again,
// so the property and the instrument agree.
TEST(GeneratorReopenTest, AReopenSendsTheChosenPowerAgain) {
  ScriptedBus bench = GeneratorBus();
  bench.ExpectEveryReplyUsedAtTheEnd(false);
  ScriptScpiOpening(*bench.script, "1000000000", "0", kSmrIdentity);
  auto smr = bench.Open<SRS_SMR>();
  bench.script->Accept(":POW -12.5");
  Command(*smr, "Power", kActionSet, -12.5);
  ASSERT_EQ(bench.script->Writes().back(), ":POW -12.5");
  // Without this, the -12.5 sent by the first command would still be in the list and could be
  // taken for the one the reopen sends.
  bench.script->ClearWrites();
  bench.script->Reply(":POW?", "0");  // its power-on level
  ASSERT_TRUE(smr->Reopen());
  const Strings writes = bench.script->Writes();
  // The search for the power command starts at the query, so the test also fixes the order: the
  // reopen reads the power first and sends the chosen one afterwards.
  const auto read = std::find(writes.begin(), writes.end(), ":POW?");
  ASSERT_NE(read, writes.end());
  EXPECT_NE(std::find(read, writes.end(), ":POW -12.5"), writes.end())
      << "the chosen power was not sent again";
  // The level read during the reopen must not replace the value the user chose.
  EXPECT_EQ(smr->FindPropImage("Power")->GetValue(), -12.5);
}

}  // namespace
