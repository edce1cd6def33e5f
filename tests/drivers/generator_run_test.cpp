// Each generator keyword through the device factory and the run loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver_run_util.h"

namespace {

using ::testing::ElementsAreArray;

// The SCPI opening answered by an SMR: it names its maker and model.
std::vector<std::string> SmrOpening(std::vector<std::string> opening) {
  opening[1] = "ROHDE&SCHWARZ,SMR20,1104.0002.20,1.05\n";
  return opening;
}

struct RunCase {
  std::string keyword;
  std::vector<std::string> opening;  // scripted replies: command, reply, ...
  std::string prefix;                // of the frequency command
  std::vector<std::string> writes;   // one per point
};

TEST(GeneratorRunTest, EachKeywordSweepsItsFrequency) {
  const std::vector<std::string> scpiOpening = {
      "*IDN?", "ACME\n",      ":FREQ:CW?", "1500000000",  ":POW?",
      "0",     ":FREQ:MODE?", "FIX",       ":OUTP:STAT?", "0"};
  const std::vector<RunCase> cases = {
      {"ESG4420",
       scpiOpening,
       ":FREQ:CW ",
       {":FREQ:CW 1.1e+09", ":FREQ:CW 1.11e+09", ":FREQ:CW 1.12e+09"}},
      {"RSSMR",
       SmrOpening(scpiOpening),
       ":FREQ:CW ",
       {":FREQ:CW 1.1e+09", ":FREQ:CW 1.11e+09", ":FREQ:CW 1.12e+09"}},
      {"RSSMT",
       {"*IDN?", "SMT\n"},
       ":FREQ ",
       {":FREQ 1.1 GHz", ":FREQ 1.11 GHz", ":FREQ 1.12 GHz"}},
      {"RSSMX", {"*IDN?", "SMX\n"}, "RF ", {"RF 1.1e+09", "RF 1.11e+09", "RF 1.12e+09"}},
      {"HP86xx", {}, "FR", {"FR1.1GZ", "FR1.11GZ", "FR1.12GZ"}},
      {"FLUKERF60xx",
       {"*IDN?", "6082A\n"},
       "FREQ ",
       {"FREQ 1.1 GHZ", "FREQ 1.11 GHZ", "FREQ 1.12 GHZ"}},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.keyword);
    DriverRunBench bench;
    for (const char* command :
         {"*CLS", "*RST", "MO", "W1", "EXTAC_AM 0", "EXTDC_AM 0", "INT_AM 0", "EXTAC_FM 0",
          "EXTDC_FM 0", "INT_FM 0", "HIRATEPM 0", "EXT_PULSE 0", "INT_PULSE 0"})
      bench.script->Accept(command);
    for (std::size_t i = 0; i + 1 < c.opening.size(); i += 2)
      bench.script->Reply(c.opening[i], c.opening[i + 1]);
    for (const std::string& w : c.writes) bench.script->Accept(w);
    bench.Load(c.keyword, "Interface=EMVISA\n", {"EMVISA"});
    SDevice* gen = bench.Generator();
    ASSERT_NE(gen, nullptr);
    EXPECT_EQ(gen->GetTypeKeyword(), c.keyword);
    EXPECT_EQ(gen->GetState(), SDeviceImage::kStateIdle);
    ASSERT_TRUE(bench.spec.IsReadyToRun());
    ASSERT_TRUE(bench.RunSweep("Frequency@Gen", "1.1 GHz step 10 MHz", 3));
    EXPECT_TRUE(bench.Logged("Experiment started!"));
    EXPECT_THAT(bench.Writes(c.prefix), ElementsAreArray(c.writes));
    EXPECT_EQ(gen->FindPropImage("Frequency")->GetValue(), 1.12e9);
  }
}

TEST(GeneratorRunTest, TheNetworkAnalyzerIsPreparedThenTriggeredPerPoint) {
  DriverRunBench bench;
  for (const char* command :
       {"POIN3", "CENT1.11e+09HZ", "SPAN2e+07HZ", "MANTRIG", "CENT1.5e+09HZ", "SPAN1e+06HZ"})
    bench.script->Accept(command);
  bench.Load("HP87xxEx", "", {"EMVISA"});
  SDevice* analyzer = bench.Generator();
  ASSERT_NE(analyzer, nullptr);
  EXPECT_EQ(analyzer->GetState(), SDeviceImage::kStateIdle);
  ASSERT_TRUE(bench.RunSweep("Sweep@Gen", "1.1 GHz step 10 MHz", 3));
  EXPECT_THAT(bench.script->Writes(),
              ElementsAreArray({"POIN3", "CENT1.11e+09HZ", "SPAN2e+07HZ", "MANTRIG", "MANTRIG",
                                "MANTRIG", "MANTRIG"}));
  EXPECT_FALSE(bench.Logged("Device error."));
}

TEST(GeneratorRunTest, ADescendingAnalyzerSweepStopsTheRunBeforeItsFirstPoint) {
  DriverRunBench bench;
  bench.script->Accept("MANTRIG");
  bench.Load("HP87xxEx", "", {"EMVISA"});
  ASSERT_TRUE(bench.RunSweep("Sweep@Gen", "1.12 GHz step -10 MHz", 3));
  EXPECT_TRUE(bench.script->Writes().empty());
  EXPECT_TRUE(bench.Logged("the analyzer sweeps upwards only."));
  EXPECT_TRUE(bench.Logged("Device error. Gen: The sweep axis runs down"));
  EXPECT_TRUE(bench.Logged("Experiment terminated!"));
}

}  // namespace

namespace {

// A generator that does not take a command of the sweep fails the run on the
// device-error path: the run stops with the device's failure and keeps its
// failure copy, and nothing after the failed point is sent.
TEST(GeneratorRunTest, AFailedCommandOrReplyOfAnyGeneratorStopsTheRun) {
  struct Case {
    std::string keyword;
    std::vector<std::string> opening;  // scripted replies: command, reply, ...
    std::string refused;               // the second point's command
    std::string definition = "1.1 GHz step 10 MHz";
  };
  const std::vector<std::string> scpiOpening = {
      "*IDN?", "ACME\n",      ":FREQ:CW?", "1500000000",  ":POW?",
      "0",     ":FREQ:MODE?", "FIX",       ":OUTP:STAT?", "0"};
  const std::vector<Case> cases = {
      {"ESG4420", scpiOpening, ":FREQ:CW 1.11e+09"},
      {"RSSMR", SmrOpening(scpiOpening), ":FREQ:CW 1.11e+09"},
      {"RSSMT", {"*IDN?", "SMT\n"}, ":FREQ 1.11 GHz"},
      {"RSSMX", {"*IDN?", "SMX\n"}, "RF 1.11e+09"},
      {"HP86xx", {}, "FR1.11GZ"},
      {"FLUKERF60xx", {"*IDN?", "6082A\n"}, "FREQ 1.11 GHZ"},
      {"PTSGPIB", {}, "F110000000", "100 MHz step 10 MHz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyword);
    DriverRunBench bench;
    bench.demon.AutoSave = true;  // a failed run keeps its failure copy
    for (std::size_t i = 0; i + 1 < c.opening.size(); i += 2)
      bench.script->Reply(c.opening[i], c.opening[i + 1]);
    bench.script->AcceptOthers();
    bench.script->Refuse(c.refused);
    bench.Load(c.keyword, "Interface=EMVISA\n", {"EMVISA"});
    ASSERT_NE(bench.Generator(), nullptr);
    ASSERT_EQ(bench.Generator()->GetState(), SDeviceImage::kStateIdle);
    ASSERT_TRUE(bench.RunSweep("Frequency@Gen", c.definition, 3));
    EXPECT_TRUE(bench.Logged("Device error. Gen:"));
    EXPECT_TRUE(bench.Logged("Experiment terminated!"));
    EXPECT_TRUE(bench.Logged("The run ended on an error; its data are kept in"));
    const std::string third = c.keyword == "PTSGPIB" ? "F120000000" : "1.12";
    for (const std::string& w : bench.script->Writes())
      EXPECT_EQ(w.find(third), std::string::npos) << w << ": sent after the failed point";
  }
}

}  // namespace

namespace {

// A stored property value as a lab or another tool writes it: a bare number
// is in the property's own unit; a text that does not read, or a value
// outside the limits, is named in the log and nothing is sent for it (the
// instrument keeps its setting and the property shows what it read back).
TEST(GeneratorRunTest, StoredValuesAreReadInTheirUnitAndWhatDoesNotReadIsNamedAndNotSent) {
  struct Case {
    std::string keys;
    std::vector<std::string> sent;  // the power and frequency sets of the load
    std::string logged;             // what the load logs about them
  };
  const std::vector<Case> cases = {
      {"Power=-12.5 dBm, 16, 0\n", {":POW -12.5"}, ""},
      {"Power=-12.5, 16, 0\n", {":POW -12.5"}, ""},
      {"Frequency=2500000000, 16, 0\n", {":FREQ:CW 2.5e+09"}, ""},
      {"Frequency=2.5 GHz, 16, 0\n", {":FREQ:CW 2.5e+09"}, ""},
      {"Power=-12.5, 16, 0\nFrequency=2500000000, 16, 0\n", {":FREQ:CW 2.5e+09", ":POW -12.5"}, ""},
      {"Power=abc, 16, 0\n", {}, "LoadFromFile: Power: \"abc\" of "},
      {"Power=-12.5 dB, 16, 0\n", {}, "does not read as a value in dBm; left as it is."},
      {"Frequency=2.5 GHz x, 16, 0\n", {}, "LoadFromFile: Frequency: \"2.5 GHz x\" of "},
      {"Power=, 16, 0\n", {}, ""},
      {"Power=40, 16, 0\n", {}, "'Power' value (40 dBm) is out of range (-30 dBm .. 25 dBm)."},
  };
  const std::vector<std::string> opening = {"*IDN?",       "ROHDE&SCHWARZ,SMR20,1,1\n",
                                            ":FREQ:CW?",   "1500000000",
                                            ":POW?",       "0",
                                            ":FREQ:MODE?", "FIX",
                                            ":OUTP:STAT?", "0"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    DriverRunBench bench;
    for (std::size_t i = 0; i + 1 < opening.size(); i += 2)
      bench.script->Reply(opening[i], opening[i + 1]);
    bench.script->AcceptOthers();
    bench.Load("RSSMR", "Interface=EMVISA\n" + c.keys, {"EMVISA"});
    SDevice* gen = bench.Generator();
    ASSERT_NE(gen, nullptr);
    ASSERT_EQ(gen->GetState(), SDeviceImage::kStateIdle);
    // The stored settings are sent from the instrument's own thread.
    ASSERT_TRUE(gen->GetThread()->WaitDrained(std::chrono::seconds(60)));
    std::vector<std::string> sent;
    for (const std::string& w : bench.script->Writes())
      if (w.rfind(":POW ", 0) == 0 || w.rfind(":FREQ:CW ", 0) == 0) sent.push_back(w);
    EXPECT_EQ(sent, c.sent);
    std::vector<std::string> lines;
    for (const std::string& t : bench.log.Texts())
      if (t.find("LoadFromFile") != std::string::npos ||
          t.find("out of range") != std::string::npos)
        lines.push_back(t);
    if (c.logged.empty()) {
      EXPECT_TRUE(lines.empty()) << bench.LogText();
    } else {
      ASSERT_EQ(lines.size(), 1u) << bench.LogText();
      EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
      if (lines[0].find("LoadFromFile") != std::string::npos) {
        EXPECT_NE(lines[0].find("gen.cfg"), std::string::npos) << lines[0];
      }
    }
    // Nothing unreadable stands in for the instrument's own setting.
    if (c.sent.empty()) {
      EXPECT_EQ(gen->FindPropImage("Power")->GetValue(), 0.0);
    }
  }
}

}  // namespace

namespace {

// A generator's power as a signal: read at every point with its query where
// the instrument has one; refused when the experiment is prepared, with the
// reason, where it has none. Never a 0 at every point.
TEST(GeneratorRunTest, APowerSignalIsReadWithItsQueryOrRefusedWhenPrepared) {
  {
    SCOPED_TRACE("RSSMR: :POW?");
    DriverRunBench bench;
    const std::vector<std::string> opening = {"*IDN?",       "ROHDE&SCHWARZ,SMR20,1,1\n",
                                              ":FREQ:CW?",   "1500000000",
                                              ":FREQ:MODE?", "FIX",
                                              ":OUTP:STAT?", "0"};
    for (std::size_t i = 0; i + 1 < opening.size(); i += 2)
      bench.script->Reply(opening[i], opening[i + 1]);
    bench.script->Reply(":POW?", "-12.5");
    bench.script->AcceptOthers();
    bench.Load("RSSMR", "Interface=EMVISA\n", {"EMVISA"});
    // One reading a point: a transient of one point.
    ASSERT_TRUE(bench.RunProgram({"signal a", "detect 'a'"}, "f", "Frequency@Gen",
                                 "1.1 GHz step 10 MHz", 3, 1, "Power@Gen"));
    EXPECT_TRUE(bench.Logged("Experiment started!")) << bench.LogText();
    int queries = 0;
    for (const std::string& w : bench.script->Writes()) queries += w == ":POW?" ? 1 : 0;
    EXPECT_GE(queries, 4);  // the opening's, then one a point
    for (double v : bench.AlongX()) EXPECT_EQ(v, -12.5);
  }
  {
    SCOPED_TRACE("RSSMT: no power query");
    DriverRunBench bench;
    bench.script->Reply("*IDN?", "SMT\n");
    bench.script->AcceptOthers();
    bench.Load("RSSMT", "Interface=EMVISA\n", {"EMVISA"});
    SExperiment& e = bench.experiment;
    bench.PrepareSignal("Power@Gen");
    EXPECT_NE(e.state, 1);
    EXPECT_NE(e.errorText.find("'a' assignement failed."), std::string::npos) << e.errorText;
    EXPECT_TRUE(bench.Logged(
        "Signal 'a': 'Power@Gen' cannot be read at a point: the instrument has no query for it."))
        << bench.LogText();
  }
}

}  // namespace
