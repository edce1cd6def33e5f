// Each point-detector keyword through the device factory and the run loop:
// three points, each reading the detector once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "core/data_stream.h"
#include "core/serial_block.h"
#include "driver_run_util.h"
#include "framework/spectrometer_image.h"
#include "nidaq_test_util.h"

namespace {

using ::testing::ElementsAre;

// An experiment of `points` points whose one signal is read from `source`.
bool RunPoints(DriverRunBench& bench, const std::string& source, int32_t points) {
  SExperiment& experiment = bench.experiment;
  experiment.programText = {"signal a", "detect 'a'"};
  experiment.compiled = 0;
  experiment.expAxes.GetAxis(kAxisT, true)->SetPointCount(1);
  experiment.expAxes.GetAxis(kAxisX, true)->SetPointCount(points);
  experiment.expAxes.GetAxis(kAxisP, true)->SetRepeats(1);
  bench.demon.SetExperiment(&experiment);
  experiment.expAxes.GetAxis(kAxisP, false)->FindVariable("RepTime")->SetDefinitionText("1 ms");
  experiment.expAxes.GetAxis(kAxisSignal, false)->FindVariable("a")->SetSource(source);
  bench.demon.PrepareExperiment(&experiment);
  if (experiment.state != 1) {
    ADD_FAILURE() << experiment.errorText;
    return false;
  }
  return bench.StartAndWaitForEnd();
}

TEST(DetectorRunTest, TheLockInIsQueriedOncePerPoint) {
  DriverRunBench bench;
  bench.script->Reply("*IDN?", "Stanford_Research_Systems,SR830,1,1\n");
  bench.script->Reply("outp?1", "0.25\n");
  bench.script->AcceptOthers();
  bench.Load("SR830", "Model=830\n", {"EMVISA"});
  SDevice* lockin = bench.Generator();
  ASSERT_NE(lockin, nullptr);
  EXPECT_EQ(lockin->GetTypeKeyword(), "SR830");
  EXPECT_EQ(lockin->GetState(), SDeviceImage::kStateIdle);
  bench.script->ClearWrites();
  ASSERT_TRUE(RunPoints(bench, "X@Gen", 3));
  EXPECT_TRUE(bench.Logged("Experiment started!"));
  EXPECT_THAT(bench.Writes("outp?"), ElementsAre("outp?1", "outp?1", "outp?1"));
  EXPECT_THAT(bench.Writes("snap?"), ::testing::IsEmpty());
  EXPECT_EQ(lockin->FindPropImage("X")->GetValue(), 0.25);
}

// A read-only reading is shown and stored as measured: negative values
// included, never clamped to a range nobody set.
TEST(DetectorRunTest, NegativeReadingsAreStoredAndShownAsMeasured) {
  struct Case {
    std::string keyword, keys, interfaceType, identityQuery, identity, query, reply, source,
        property;
    double value;
  };
  const std::vector<Case> cases = {
      {"SR830", "Model=830\n", "EMVISA", "*IDN?", "SR830\n", "outp?2", "-8.27e-4\n", "Y@Gen", "Y",
       -8.27e-4},
      {"SIGNREC4161", "", "NIVISA", "ID", "4161A\n", "SA", "-0.75\n", "A@Gen", "A", -0.75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyword);
    DriverRunBench bench;
    bench.script->Reply(c.identityQuery, c.identity);
    bench.script->Reply(c.query, c.reply);
    bench.script->AcceptOthers();
    bench.Load(c.keyword, c.keys, {c.interfaceType});
    SDevice* detector = bench.Generator();
    ASSERT_NE(detector, nullptr);
    ASSERT_TRUE(RunPoints(bench, c.source, 3));
    EXPECT_DOUBLE_EQ(detector->FindPropImage(c.property)->GetValue(), c.value);
    std::vector<double> along;
    const int32_t origin[4] = {0, 0, 0, 0};
    ASSERT_FALSE(bench.experiment.GetStreams().empty());
    ASSERT_GE(bench.experiment.GetStream(0)->ExtractTrace(16, 1, origin, along, false), 1u);
    for (double v : along) EXPECT_NEAR(v, c.value, std::abs(c.value) * 1e-6);
  }
}

TEST(DetectorRunTest, ALockInThatNeverAnsweredRefusesTheRunWithTheReason) {
  DriverRunBench bench;
  bench.script->Accept("*IDN?");  // taken, never answered
  bench.Load("SR830", "Model=830\n", {"EMVISA"});
  SDevice* lockin = bench.Generator();
  ASSERT_NE(lockin, nullptr);
  EXPECT_EQ(lockin->GetState(), SDeviceImage::kStateCommError);
  EXPECT_TRUE(bench.Logged("'*IDN?' failed"));
  // The run's own thread tries the instrument again and ends before a point.
  EXPECT_TRUE(RunPoints(bench, "X@Gen", 1));
  EXPECT_TRUE(bench.Logged("Spectrometer is not ready to run."));
  EXPECT_TRUE(bench.Logged("Experiment terminated!"));
  EXPECT_FALSE(bench.Logged("Experiment started!"));
  EXPECT_TRUE(bench.Logged("The instrument does not answer; the device stays in communication"));
}

// One that answers as another model is named, once, and never said to be
// silent or out of step, however often the run tries it again.
TEST(DetectorRunTest, ALockInOfAnotherModelIsNamedNotCalledSilent) {
  DriverRunBench bench;
  const std::string identity = "Stanford_Research_Systems,SR810,s/n1,ver1";
  bench.script->Reply("*IDN?", identity + "\n");
  bench.Load("SR830", "Model=830\n", {"EMVISA"});
  SDevice* lockin = bench.Generator();
  ASSERT_NE(lockin, nullptr);
  EXPECT_EQ(lockin->GetState(), SDeviceImage::kStateCommError);
  for (int run = 0; run < 2; ++run) EXPECT_TRUE(RunPoints(bench, "X@Gen", 1));
  const std::string named = "The instrument answers as '" + identity +
                            "', another model than SR830 or SR844; it is not used until it "
                            "answers as its model.";
  std::size_t namings = 0;
  for (const std::string& line : bench.log.Texts(mlError)) namings += line == named;
  EXPECT_EQ(namings, 1u) << bench.LogText();
  EXPECT_TRUE(bench.Logged("The instrument answers as '" + identity +
                           "', another model; the device stays in communication error."))
      << bench.LogText();
  EXPECT_FALSE(bench.Logged("does not answer")) << bench.LogText();
  EXPECT_FALSE(bench.Logged("out of step")) << bench.LogText();
  EXPECT_FALSE(bench.Logged("Experiment started!"));
}

TEST(DetectorRunTest, The4161AIsArmedAndReadOncePerPoint) {
  DriverRunBench bench;
  bench.script->Reply("ID", "4161A\n");
  bench.script->Reply("SA", "0.75\n");
  bench.script->AcceptOthers();
  bench.Load("SIGNREC4161", "", {"NIVISA"});
  SDevice* adc = bench.Generator();
  ASSERT_NE(adc, nullptr);
  EXPECT_EQ(adc->GetState(), SDeviceImage::kStateIdle);
  bench.script->ClearWrites();
  ASSERT_TRUE(RunPoints(bench, "A@Gen", 3));
  EXPECT_THAT(bench.Writes("SA"), ElementsAre("SA", "SA", "SA"));
  EXPECT_EQ(adc->FindPropImage("A")->GetValue(), 0.75);
  EXPECT_FALSE(bench.Logged("No responce from the device."));
}

TEST(DetectorRunTest, TheNIBoardScansOncePerPoint) {
  FakeNiDaqLib fake;
  const short sample = 1000;
  fake.Get<FakeNiDaqSetScanDataFn>("FakeNiDaqSetScanData")(&sample, 1);
  DriverRunBench bench;
  bench.Load("NI60xx",
             "DAQdevNumber=1\nDAQdevType=-1\nDAQaiPorts=4\nDAQaoPorts=1\nDAQdigPorts=1\n"
             "[interfaces]\nNIDAQ=" +
                 FakePath("nidaq") + "\n",
             {});
  SDevice* board = bench.Generator();
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(board->GetTypeKeyword(), "NI60xx");
  ASSERT_EQ(board->GetState(), SDeviceImage::kStateIdle);
  ASSERT_TRUE(RunPoints(bench, "In0@Gen", 3));
  EXPECT_TRUE(bench.Logged("Experiment started!"));
  EXPECT_EQ(fake.Calls("SCAN_Start").size(), 3u);
  // Input 0 alone is scanned, at gain 1.
  EXPECT_THAT(fake.Calls("SCAN_Setup"),
              ::testing::AllOf(::testing::Not(::testing::IsEmpty()),
                               ::testing::Each(std::string("SCAN_Setup(1,1,0:1)"))));
  EXPECT_DOUBLE_EQ(board->FindPropImage("In0")->GetValue(), 1000 * 5.0 / 32768);
}

TEST(DetectorRunTest, TheDAQmxTaskReadsOncePerPoint) {
  FakeDaqmxLib fake;
  fake.Get<FakeDaqmxAddChannelFn>("FakeDaqmxAddChannel")("T", "ai0", 10100, 10322, 10348, "", "");
  fake.Get<FakeDaqmxSetReadSamplesFn>("FakeDaqmxSetReadSamples")(2);
  DriverRunBench bench;
  bench.Load("NIDAQmxDev", "DAQTaskName=T\n[interfaces]\nNIDAQmx=" + FakePath("nidaqmx") + "\n",
             {});
  SDevice* daq = bench.Generator();
  ASSERT_NE(daq, nullptr);
  ASSERT_EQ(daq->GetState(), SDeviceImage::kStateIdle);
  ASSERT_TRUE(RunPoints(bench, "ai0@Gen", 3));
  EXPECT_TRUE(bench.Logged("Experiment started!"));
  EXPECT_EQ(fake.Calls("DAQmxStartTask").size(), 3u);
  EXPECT_EQ(fake.Calls("DAQmxReadAnalogF64").size(), 3u);
  EXPECT_FALSE(bench.Logged("DAQmxReadAnalogF64:"));
}

// The replies of a generator's opening after its identity (the SMR and the
// ESG read their settings back).
const std::vector<std::string> kReadBack = {":FREQ:CW?",   "1500000000", ":POW?",       "0",
                                            ":FREQ:MODE?", "FIX",        ":OUTP:STAT?", "0"};

constexpr const char* kLw420Identity = "LeCroy,LW400A,LW420B/U1019,3.0.0";

// The identity replies in turn (the last one stays), then the read-back; any
// other write is taken.
void ScriptOpening(DriverRunBench& bench, const std::string& query,
                   const std::vector<std::string>& identities) {
  for (const std::string& identity : identities) bench.script->Reply(query, identity + "\n");
  for (std::size_t i = 0; i + 1 < kReadBack.size(); i += 2)
    bench.script->Reply(kReadBack[i], kReadBack[i + 1]);
  bench.script->AcceptOthers();
}

// Every driver that checks an identity refuses another model at once, with
// a line at error level, at the load and at the reopen after a power cycle;
// the run start names it; nobody calls it silent or out of step. From then
// on the instrument is asked what it is and nothing else: at the run start,
// over a run and its end, at the unload (a safe value set to go out) and
// the close.
TEST(DetectorRunTest, AnotherModelIsRefusedAtTheLoadAndAfterAPowerCycle) {
  struct Case {
    const char* keyword;
    std::string keys, type, query, own, other;
  };
  const std::string rs = "ROHDE&SCHWARZ,";
  // Set at the load, the safe value at the unload.
  const std::string power = "Power=-12.5 dBm, 272, -20 dBm\n";
  const std::vector<Case> cases = {
      {"SIGNREC4161", "", "NIVISA", "ID", "4161A", "7265 DSP Lock-in Amplifier"},
      {"SIGNREC4161", "", "NIVISA", "ID", "4161A", "ACME,ADC-9,1,1"},
      {"RSSMR", "Interface=EMVISA\n" + power, "EMVISA", "*IDN?", rs + "SMR20,1,1",
       rs + "SMT02,1,1"},
      {"RSSMR", "Interface=EMVISA\n" + power, "EMVISA", "*IDN?", rs + "SMR20,1,1",
       "Agilent Technologies,E4421B,1,1"},
      {"RSSMT", "Interface=EMVISA\n" + power, "EMVISA", "*IDN?", rs + "SMT02,1,1",
       rs + "SMR20,1,1"},
      {"RSSMT", "Interface=EMVISA\n" + power, "EMVISA", "*IDN?", rs + "SMT02,1,1",
       "Agilent Technologies,E4421B,1,1"},
      {"RSSMX", "Interface=EMVISA\n" + power, "EMVISA", "*IDN?", rs + "SMX,1,1", rs + "SMT02,1,1"},
      {"SR830", "Model=830\nPhase=12.5, 272, 10\n", "EMVISA", "*IDN?",
       "Stanford_Research_Systems,SR830,1,1", "Stanford_Research_Systems,SR810,1,1"},
      {"SR830", "Model=844\nPhase=12.5, 272, 10\n", "EMVISA", "*IDN?",
       "Stanford_Research_Systems,SR844,1,1", "SR5210 emulated"},
      {"TDS520A", "Interface=EMVISA\nCh1 offset=0.5 V, 272, 0 V\n", "EMVISA", "*IDN?",
       "TEKTRONIX,TDS 520A,0,CF:91.1CT", "Agilent Technologies,E4421B,1,1"},
      // With no channel (the default) as with one: a run's start sets the trigger up.
      {"LW420", "", "NIVISA", "*IDN?\n", kLw420Identity, "Agilent Technologies,E4421B,1,1"},
      {"LW420", "Channel1=sine\n", "NIVISA", "*IDN?\n", kLw420Identity,
       "LeCroy,LW400A,LW420C/U1019,3.0.0"},
  };
  for (const Case& c : cases) {
    for (const bool atLoad : {true, false}) {
      SCOPED_TRACE(std::string(c.keyword) + " answering as " + c.other +
                   (atLoad ? " at the load" : " after a power cycle"));
      DriverRunBench bench;
      if (atLoad)
        ScriptOpening(bench, c.query, {c.other});
      else
        ScriptOpening(bench, c.query, {c.own, c.other});
      bench.Load(c.keyword, c.keys, {c.type});
      SDevice* device = bench.Generator();
      ASSERT_NE(device, nullptr);
      if (!atLoad) {
        ASSERT_EQ(device->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
        device->MarkConnectionLost();
      }
      bench.spec.ReopenLostDevices();  // as the run start does
      EXPECT_EQ(device->GetState(), SDeviceImage::kStateCommError);
      bool named = false;
      for (const std::string& line : bench.log.Texts(mlError))
        named |= line.find("The instrument answers as '" + c.other + "', another model") == 0;
      EXPECT_TRUE(named) << bench.LogText();
      EXPECT_TRUE(bench.Logged("The instrument answers as '" + c.other +
                               "', another model; the device stays in communication error."))
          << bench.LogText();
      EXPECT_FALSE(bench.Logged("out of step")) << bench.LogText();
      EXPECT_FALSE(bench.Logged("does not answer")) << bench.LogText();

      // A run, which its start refuses after trying this one again, and its end.
      bench.script->ClearWrites();
      EXPECT_TRUE(RunPoints(bench, "Re@Digitizer", 2));
      device->MarkConnectionLost();
      bench.spec.ReopenLostDevices();
      bench.spec.UnloadConfiguration();
      const std::vector<std::string> writes = bench.script->Writes();
      EXPECT_FALSE(writes.empty());
      for (const std::string& w : writes) EXPECT_EQ(w, c.query);
    }
  }
}

// Every driver that checks an identity, with the commands its opening sends
// after an identity it accepts.
struct IdentityCase {
  const char* keyword;
  std::string keys, type, query, own, other;
  std::vector<std::string> opening;
};

const std::vector<IdentityCase>& IdentityCheckingDrivers() {
  const std::string rs = "ROHDE&SCHWARZ,";
  const std::string power = "Interface=EMVISA\nPower=-12.5 dBm, 272, -20 dBm\n";
  static const std::vector<IdentityCase> cases = {
      {"SIGNREC4161",
       "",
       "NIVISA",
       "ID",
       "4161A",
       "7265 DSP Lock-in Amplifier",
       {"DSPON;CSF;BSYOFF"}},
      {"RSSMR", power, "EMVISA", "*IDN?", rs + "SMR20,1,1", rs + "SMT02,1,1", {"*CLS"}},
      {"RSSMT", power, "EMVISA", "*IDN?", rs + "SMT02,1,1", rs + "SMR20,1,1", {"*CLS", "*RST"}},
      {"RSSMX",
       power,
       "EMVISA",
       "*IDN?",
       rs + "SMX,1,1",
       "Agilent Technologies,E4421B,1,1",
       {"*CLS"}},
      {"SR830",
       "Model=830\nPhase=12.5, 272, 10\n",
       "EMVISA",
       "*IDN?",
       "Stanford_Research_Systems,SR830,1,1",
       "Stanford_Research_Systems,SR810,1,1",
       {"PHAS 12.5"}},
      {"SR830",
       "Model=844\nPhase=12.5, 272, 10\n",
       "EMVISA",
       "*IDN?",
       "Stanford_Research_Systems,SR844,1,1",
       "SR5210 emulated",
       {"PHAS 12.5"}},
      {"TDS520A",
       "Interface=EMVISA\nCh1 offset=0.5 V, 272, 0 V\n",
       "EMVISA",
       "*IDN?",
       "TEKTRONIX,TDS 520A,0,CF:91.1CT",
       "Agilent Technologies,E4421B,1,1",
       {"ACQ:STATE STOP"}},
      {"LW420",
       "",
       "NIVISA",
       "*IDN?\n",
       kLw420Identity,
       "Agilent Technologies,E4421B,1,1",
       {"*CLS\n", "*ESE 255\n", "*SRE 0\n"}},
  };
  return cases;
}

// Asked what it is before any other byte, wherever it is opened: at the
// load, at an enable after a disable (whether it was taken or refused
// before), and at the reopen after it went away (as a run does). Another
// model gets that query alone; the one configured its opening after it.
TEST(DetectorRunTest, EveryOpeningAsksTheIdentityBeforeAnyOtherByte) {
  enum class At { kLoad, kEnableAfterTaken, kEnableAfterRefused, kReturn };
  const std::pair<At, const char*> points[] = {
      {At::kLoad, "at the load"},
      {At::kEnableAfterTaken, "at an enable, taken before"},
      {At::kEnableAfterRefused, "at an enable, refused before"},
      {At::kReturn, "at a return after it went away"}};
  for (const IdentityCase& c : IdentityCheckingDrivers()) {
    for (const auto& [at, where] : points) {
      for (const bool own : {true, false}) {
        SCOPED_TRACE(std::string(c.keyword) + " " + c.own + (own ? ", itself, " : ", another, ") +
                     where);
        DriverRunBench bench;
        // What the identity query is answered with at the load, then at the point.
        std::vector<std::string> identities;
        if (at != At::kLoad) identities.push_back(at == At::kEnableAfterRefused ? c.other : c.own);
        identities.push_back(own ? c.own : c.other);
        ScriptOpening(bench, c.query, identities);
        bench.Load(c.keyword, c.keys, {c.type});
        SDevice* device = bench.Generator();
        ASSERT_NE(device, nullptr);
        ASSERT_TRUE(device->GetThread()->WaitDrained(std::chrono::seconds(60)));
        if (at == At::kEnableAfterTaken || at == At::kEnableAfterRefused) {
          bench.spec.SetDeviceState(device, SDeviceImage::kStateDisabled);
          ASSERT_EQ(device->GetState(), SDeviceImage::kStateDisabled);
          bench.script->ClearWrites();
          bench.spec.SetDeviceState(device, SDeviceImage::kStateIdle);
        } else if (at == At::kReturn) {
          ASSERT_EQ(device->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
          bench.script->ClearWrites();
          device->MarkConnectionLost();
          bench.spec.ReopenLostDevices();
        }
        ASSERT_TRUE(device->GetThread()->WaitDrained(std::chrono::seconds(60)));
        const std::vector<std::string> writes = bench.script->Writes();
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.front(), c.query) << ::testing::PrintToString(writes);
        if (!own) {
          EXPECT_EQ(device->GetState(), SDeviceImage::kStateCommError);
          for (const std::string& w : writes) EXPECT_EQ(w, c.query);
          continue;
        }
        EXPECT_EQ(device->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
        // Its opening follows the identity.
        for (const std::string& command : c.opening)
          EXPECT_NE(std::find(writes.begin() + 1, writes.end(), command), writes.end())
              << command << " missing from " << ::testing::PrintToString(writes);
        if (!c.opening.empty()) {
          ASSERT_GE(writes.size(), 2u);
          EXPECT_EQ(writes[1], c.opening.front()) << ::testing::PrintToString(writes);
        }
      }
    }
  }
}

// Every property of the generator, as the server holds it and as a client is
// sent it, is not known.
void ExpectNothingKnown(DriverRunBench& bench, SDevice& generator) {
  SSerialBlock block;
  bench.spec.Serialize(block, false);
  SSpecImage client;
  client.Deserialize(block);
  const SDeviceImage* sent = client.FindDevice("Gen");
  ASSERT_NE(sent, nullptr);
  ASSERT_EQ(sent->GetPropCount(), generator.GetPropCount());
  for (int32_t i = 0; i < generator.GetPropCount(); ++i) {
    SCOPED_TRACE(generator.GetPropImage(i)->GetName());
    EXPECT_TRUE(std::isnan(generator.GetPropImage(i)->GetValue()))
        << generator.GetPropImage(i)->GetValue();
    EXPECT_TRUE(std::isnan(sent->GetPropImage(i)->GetValue())) << sent->GetPropImage(i)->GetValue();
  }
}

// A generator refused as another model at the load was never read or set:
// every property the server holds and a client is sent is not known (never
// its range's lower end or 0 dBm), and a set asked meanwhile is refused,
// naming the other model, with nothing sent. Back as itself, it shows what
// it took.
TEST(DetectorRunTest, ARefusedGeneratorShowsNothingItNeverRead) {
  for (const IdentityCase& c : IdentityCheckingDrivers()) {
    if (std::string_view(c.keyword).rfind("RSSM", 0) != 0) continue;
    SCOPED_TRACE(c.keyword);
    DriverRunBench bench;
    ScriptOpening(bench, c.query, {c.other, c.own});
    bench.Load(c.keyword, c.keys, {c.type});
    SDevice* generator = bench.Generator();
    ASSERT_NE(generator, nullptr);
    ASSERT_EQ(generator->GetState(), SDeviceImage::kStateCommError);
    ExpectNothingKnown(bench, *generator);

    bench.script->ClearWrites();
    generator->FindPropImage("Power")->RequestValue(-10);
    ASSERT_TRUE(generator->GetThread()->WaitDrained(std::chrono::seconds(60)));
    EXPECT_TRUE(
        bench.Logged("'Power' = -10 dBm was not taken: the instrument is refused as "
                     "another model ('" +
                     c.other + "'); nothing was sent."))
        << bench.LogText();
    EXPECT_TRUE(bench.script->Writes().empty());

    bench.spec.ReopenLostDevices();
    ASSERT_TRUE(generator->GetThread()->WaitDrained(std::chrono::seconds(60)));
    ASSERT_EQ(generator->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
    EXPECT_EQ(generator->FindPropImage("Power")->GetValue(), -12.5);
  }
}

// A generator taken at the load that comes back as another model, found by
// the reopen after it went away or by the resync after a reply it garbled:
// what it showed was another instrument's, so every property the server
// holds and a client is sent is not known. Back as itself (the reply queued
// behind the other model's), it gets the power the lab chose again.
TEST(DetectorRunTest, AGeneratorBackAsAnotherModelShowsNothingItHolds) {
  enum class Road { kReopen, kResync };
  struct Case {
    Road road;
    const char* name;
    const char* keyword;  // of IdentityCheckingDrivers
  };
  // Only the SMR reads anything back, so only it resyncs on a garbled reply.
  const std::vector<Case> cases = {
      {Road::kReopen, "reopen", "RSSMR"},
      {Road::kReopen, "reopen", "RSSMT"},
      {Road::kReopen, "reopen", "RSSMX"},
      {Road::kResync, "resync", "RSSMR"},
  };
  for (const Case& k : cases) {
    const auto c = std::find_if(IdentityCheckingDrivers().begin(), IdentityCheckingDrivers().end(),
                                [&](const IdentityCase& d) { return d.keyword == k.keyword; });
    ASSERT_NE(c, IdentityCheckingDrivers().end());
    SCOPED_TRACE(std::string(k.keyword) + " found by the " + k.name);
    DriverRunBench bench;
    ScriptOpening(bench, c->query, {c->own, c->other});
    // The opening's read-back takes the first reply, the next read the
    // garbled one, every later read the last.
    if (k.road == Road::kResync) {
      bench.script->Reply(":POW?", "-1,2;x\n");
      bench.script->Reply(":POW?", "0\n");
    }
    bench.Load(c->keyword, c->keys, {c->type});
    SDevice* generator = bench.Generator();
    ASSERT_NE(generator, nullptr);
    ASSERT_TRUE(generator->GetThread()->WaitDrained(std::chrono::seconds(60)));
    ASSERT_EQ(generator->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
    ASSERT_EQ(generator->FindPropImage("Power")->GetValue(), -12.5);
    if (k.road == Road::kReopen) {
      generator->MarkConnectionLost();
      bench.spec.ReopenLostDevices();
    } else {
      const int32_t power = generator->FindProperty("Power");
      generator->QueueRead(power, nullptr, kActionNone);
      generator->QueueRead(power, nullptr, kActionNone);
      ASSERT_TRUE(generator->GetThread()->WaitDrained(std::chrono::seconds(60)));
    }
    ASSERT_TRUE(bench.Logged("The instrument answers as '" + c->other + "', another model"))
        << bench.LogText();
    ExpectNothingKnown(bench, *generator);

    bench.script->Reply(c->query, c->own + "\n");
    for (const bool back : {false, true}) {
      generator->MarkConnectionLost();
      bench.spec.ReopenLostDevices();
      ASSERT_TRUE(generator->GetThread()->WaitDrained(std::chrono::seconds(60)));
      ASSERT_EQ(generator->GetState(),
                back ? SDeviceImage::kStateIdle : SDeviceImage::kStateCommError)
          << bench.LogText();
    }
    EXPECT_EQ(generator->FindPropImage("Power")->GetValue(), -12.5);
  }
}

// The same model back with its maker spelled another way (case,
// punctuation) is the same instrument, at the load and after a return.
TEST(DetectorRunTest, TheMakerSpelledAnotherWayIsTheSameInstrument) {
  struct Case {
    const char* keyword;
    std::string own, back;
  };
  const std::vector<Case> cases = {
      {"RSSMT", "Rohde&Schwarz,SMT02,1,1", "ROHDE-SCHWARZ,SMT02,1,1"},
      {"RSSMR", "Rohde&Schwarz,SMR20,1,1", "ROHDE & SCHWARZ,SMR20,1,1"},
      {"ESG4420", "Agilent Technologies,E4420B,1,1", "AGILENT-TECHNOLOGIES,E4420B,1,1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.back);
    DriverRunBench bench;
    ScriptOpening(bench, "*IDN?", {c.own, c.back});
    bench.Load(c.keyword, "Interface=EMVISA\n", {"EMVISA"});
    SDevice* device = bench.Generator();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
    device->MarkConnectionLost();
    bench.spec.ReopenLostDevices();
    EXPECT_EQ(device->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
    EXPECT_TRUE(bench.Logged("The instrument is open again.")) << bench.LogText();
    EXPECT_FALSE(bench.Logged("another model")) << bench.LogText();
  }
}

}  // namespace
