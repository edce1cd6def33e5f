// Property lines as labs keep them, hand-edited, through a whole
// configuration load and unload: a generator on a scripted bus that records
// every write, a lock-in on the fake GPIB library, a remote device server on
// loopback. What the lab wrote is what is sent and kept: a field that does
// not read or a value the instrument cannot take is named and never sent, a
// safe value is checked like the value, a save gives back the lab's lines.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "driver_run_util.h"
#include "emulators/tcp_device_emulator.h"
#include "fakes/fake_gpib.h"
#include "fakes/fake_library.h"
#include "interfaces/bus_interfaces.h"

namespace stored_lines_run_test {

// The SMR's opening: the values it reads back at the load.
void AnswerTheOpening(SScript& script, const std::string& power = "0") {
  const std::vector<std::string> opening = {"*IDN?",       "ROHDE&SCHWARZ,SMR20,1,1\n",
                                            ":FREQ:CW?",   "1500000000",
                                            ":POW?",       power,
                                            ":FREQ:MODE?", "FIX",
                                            ":OUTP:STAT?", "0"};
  for (std::size_t i = 0; i + 1 < opening.size(); i += 2) script.Reply(opening[i], opening[i + 1]);
  script.AcceptOthers();
}

// The power and frequency sets, in the order they went.
std::vector<std::string> GeneratorSets(const DriverRunBench& bench) {
  std::vector<std::string> sent;
  for (const std::string& w : bench.script->Writes())
    if (w.rfind(":POW ", 0) == 0 || w.rfind(":FREQ:CW ", 0) == 0) sent.push_back(w);
  return sent;
}

// The lines of the log about stored lines.
std::vector<std::string> StoredLineLog(const DriverRunBench& bench) {
  std::vector<std::string> lines;
  for (const std::string& t : bench.log.Texts())
    if (t.find("LoadFromFile") != std::string::npos || t.find("value (") != std::string::npos)
      lines.push_back(t);
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

struct SafeCase {
  std::string keys;
  std::vector<std::string> loaded;    // sent by the load
  std::vector<std::string> unloaded;  // sent by the unload
  std::vector<std::string> logged;    // parts of the log's lines, one a line
};

// Flags 256 is "safe value at unload", 32 "safe value at load", 16 "the
// value at load". The SMR takes -30..25 dBm and 1..4 GHz. The unload comes
// at once after the load: it follows the load's sets.
TEST(StoredLinesRun, SafeValuesAreReadAndCheckedLikeTheValue) {
  const std::string cfg = "gen.cfg";
  const std::vector<SafeCase> cases = {
      {"Power=-12.5 dBm, 272, -20 dBm\nFrequency=2.5 GHz, 272, 3 GHz\n",
       {":FREQ:CW 2.5e+09", ":POW -12.5"},
       {":FREQ:CW 3e+09", ":POW -20"},
       {}},
      {"Power=-12.5 dBm, 272, 50 dBm\n",
       {":POW -12.5"},
       {},
       {"'Power' safe value (50 dBm) is out of range (-30 dBm .. 25 dBm)."}},
      {"Frequency=2.5 GHz, 272, 9 GHz\n",
       {":FREQ:CW 2.5e+09"},
       {},
       {"'Frequency' safe value (9 GHz) is out of range (1 GHz .. 4 GHz)."}},
      {"Power=-12.5 dBm, 272,\nFrequency=2.5 GHz, 272,\n",
       {":FREQ:CW 2.5e+09", ":POW -12.5"},
       {},
       {}},
      {"Power=-12.5 dBm, 272, abc\n",
       {":POW -12.5"},
       {},
       {"LoadFromFile: Power: \"abc\" of ", " does not read as a value in dBm; left as it is."}},
      // The safe value at the load is the instrument's at the unload already.
      {"Power=-12.5 dBm, 288, -20 dBm\n", {":POW -20"}, {}, {}},
      {"Power=-12.5 dBm, 32,\n", {}, {}, {}},
      {"Power=-12.5 dBm, 32, 50 dBm\n",
       {},
       {},
       {"'Power' safe value (50 dBm) is out of range (-30 dBm .. 25 dBm)."}},
      {"Power=-12.5 dBm, 256, 5, -30 dBm, -5 dBm\n",
       {},
       {":POW -5"},
       {"'Power' safe value (5 dBm) is outside the limits of the configuration (-30 dBm .. -5 "
        "dBm); "
        "-5 dBm is set."}},
      // A refusal quotes every digit the lab wrote, not the window's.
      {"Frequency=2.5 GHz, 272, 4.0000004567 GHz\n",
       {":FREQ:CW 2.5e+09"},
       {},
       {"'Frequency' safe value (4.0000004567 GHz) is out of range (1 GHz .. 4 GHz)."}},
      {"Frequency=4.0000004567 GHz, 16\n",
       {},
       {},
       {"'Frequency' value (4.0000004567 GHz) is out of range (1 GHz .. 4 GHz)."}},
      {"Power=30.123456 dBm, 16\n",
       {},
       {},
       {"'Power' value (30.123456 dBm) is out of range (-30 dBm .. 25 dBm)."}},
      {"Power=-12.5 dBm, 256, -5.123456789005 dBm, -30 dBm, -5.12345678901 dBm\n",
       {},
       {":POW -5.12345678901"},
       {"'Power' safe value (-5.123456789005 dBm) is outside the limits of the configuration "
        "(-30 dBm .. -5.12345678901 dBm); -5.12345678901 dBm is set."}},
      {"Power=-4.1234567891, 16, , -30 dBm, -5.12345678901\n",
       {":POW -5.12345678901"},
       {},
       {"'Power' value (-4.1234567891 dBm) is outside the limits of the configuration "
        "(-30 dBm .. -5.12345678901 dBm); -5.12345678901 dBm is set."}},
  };
  for (const SafeCase& c : cases) {
    SCOPED_TRACE(c.keys);
    DriverRunBench bench;
    AnswerTheOpening(*bench.script);
    bench.Load("RSSMR", "Interface=EMVISA\n" + c.keys, {"EMVISA"});
    SDevice* gen = bench.Generator();
    ASSERT_NE(gen, nullptr);
    ASSERT_EQ(gen->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
    bench.spec.UnloadConfiguration();
    std::vector<std::string> all = c.loaded;
    all.insert(all.end(), c.unloaded.begin(), c.unloaded.end());
    EXPECT_EQ(GeneratorSets(bench), all) << bench.LogText();
    const std::vector<std::string> lines = StoredLineLog(bench);
    ASSERT_EQ(lines.size(), c.logged.empty() ? 0u : 1u) << Joined(lines);
    for (const std::string& part : c.logged)
      EXPECT_NE(lines[0].find(part), std::string::npos) << lines[0];
  }
}

// The program's own save writes back the safe values the lab stored,
// whatever the load mode, and what it did not take as it was written: a
// save and a reload unload as the lab's file did.
TEST(StoredLinesRun, ASaveKeepsTheLabsSafeValuesAndRefusedLines) {
  const std::string keys =
      "Power=-12.5 dBm, 256, -20 dBm\nFrequency=2.5 GHz, 272, 3 GHz\n"
      "RF output=1,16\n";
  DriverRunBench bench;
  AnswerTheOpening(*bench.script);
  bench.Load("RSSMR", "Interface=EMVISA\n" + keys, {"EMVISA"});
  ASSERT_EQ(bench.Generator()->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
  ASSERT_TRUE(bench.Generator()->GetThread()->WaitDrained(std::chrono::seconds(60)));
  const auto dir = TestScratchDir();
  ASSERT_TRUE(bench.spec.SaveConfiguration(dir.string(), "saved.cfg"));
  SIniFileEx saved((dir / "saved.cfg").string());
  EXPECT_EQ(saved.ReadString("Gen", "Power", ""), "0 dBm, 256,-20 dBm, -30 dBm, 25 dBm");
  EXPECT_EQ(saved.ReadString("Gen", "Frequency", "").substr(0, 27), "2.5 GHz, 272,3 GHz, 1 GHz, ");
  // A list's line: option 1, flags 16.
  EXPECT_EQ(saved.ReadString("Gen", "RF output", ""), "1, 16,");

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    bench.script->ClearWrites();
    bench.spec.UnloadConfiguration();
    EXPECT_EQ(GeneratorSets(bench), (std::vector<std::string>{":FREQ:CW 3e+09", ":POW -20"}));
    bench.script->ClearWrites();
    bench.spec.LoadConfiguration(dir.string(), "saved.cfg");
    ASSERT_NE(bench.Generator(), nullptr);
    ASSERT_TRUE(bench.Generator()->GetThread()->WaitDrained(std::chrono::seconds(60)));
    EXPECT_EQ(GeneratorSets(bench), (std::vector<std::string>{":FREQ:CW 2.5e+09"}));
  }
}

// A decimal comma reads as another number or as two fields: the line is
// refused whole and named, and nothing of it is sent, at the load or at the
// unload; flags that do not read refuse the line too.
TEST(StoredLinesRun, DecimalCommasAndFlagsThatDoNotReadRefuseTheLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Power=-12,5 dBm, 16, 0\n",
       "LoadFromFile: Power: \"-12,5 dBm, 16, 0\" of %s has a probable decimal comma (\"-12,5 "
       "dBm\"; a decimal is written with a point); nothing of the line is set."},
      {"Power=-12,16\n",
       "LoadFromFile: Power: \"-12,16\" of %s has a probable decimal comma (\"-12,16\"; a "
       "decimal is written with a point); nothing of the line is set."},
      {"Power=-12,5 dBm, 272, -20 dBm\n",
       "LoadFromFile: Power: \"-12,5 dBm, 272, -20 dBm\" of %s has a probable decimal comma"},
      {"Power=-12.5 dBm, 1x6, 0\n",
       "LoadFromFile: Power: the flags \"1x6\" of %s do not read as a whole number; nothing of "
       "the line is set."},
      {"Power=-12.5 dBm, 16.0, 0\n", "LoadFromFile: Power: the flags \"16.0\" of %s"},
      // Past the first comma too: read as separators they shifted the
      // fields, and "5 dBm" became a limit and the value sent.
      {"Power=-12.5 dBm, 272, -20,5 dBm\n",
       "LoadFromFile: Power: \"-12.5 dBm, 272, -20,5 dBm\" of %s has a probable decimal comma "
       "(\"-20,5 dBm\"; a decimal is written with a point); nothing of the line is set."},
      {"Frequency=2.5 GHz, 272, 3,5 GHz\n",
       "LoadFromFile: Frequency: \"2.5 GHz, 272, 3,5 GHz\" of %s has a probable decimal comma "
       "(\"3,5 GHz\";"},
      {"Power=-12.5 dBm, 16, , -20,5 dBm, 0 dBm\n",
       "LoadFromFile: Power: \"-12.5 dBm, 16, , -20,5 dBm, 0 dBm\" of %s has a probable decimal "
       "comma (\"-20,5 dBm\";"},
      {"Power=-12.5 dBm, 16, , -20 dBm, 2,5 dBm\n",
       "LoadFromFile: Power: \"-12.5 dBm, 16, , -20 dBm, 2,5 dBm\" of %s has a probable decimal "
       "comma (\"2,5 dBm\";"},
  };
  for (const auto& [keys, logged] : cases) {
    SCOPED_TRACE(keys);
    DriverRunBench bench;
    AnswerTheOpening(*bench.script);
    bench.Load("RSSMR", "Interface=EMVISA\n" + keys, {"EMVISA"});
    ASSERT_EQ(bench.Generator()->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
    // Saved back as the lab wrote it.
    const auto dir = TestScratchDir();
    ASSERT_TRUE(bench.spec.SaveConfiguration(dir.string(), "saved.cfg"));
    const std::size_t equals = keys.find('=');
    EXPECT_EQ(
        SIniFileEx((dir / "saved.cfg").string()).ReadString("Gen", keys.substr(0, equals), ""),
        keys.substr(equals + 1, keys.size() - equals - 2));
    bench.spec.UnloadConfiguration();
    EXPECT_TRUE(GeneratorSets(bench).empty()) << bench.LogText();
    const std::vector<std::string> lines = StoredLineLog(bench);
    ASSERT_EQ(lines.size(), 1u) << Joined(lines);
    const std::string file = (TestScratchDir() / "gen.cfg").string();
    std::string expected = logged;
    expected.replace(expected.find("%s"), 2, file);
    EXPECT_EQ(lines[0].substr(0, expected.size()), expected);
  }
}

// A value the instrument cannot take is refused and the property shows what
// the instrument holds, read again; one inside the range but outside the
// lab's narrowed limits is brought to the limit with a line.
TEST(StoredLinesRun, RefusedValuesShowTheInstrumentsSettingAndLimitsAreInForce) {
  {
    DriverRunBench bench;
    AnswerTheOpening(*bench.script, "-7");
    bench.Load("RSSMR", "Interface=EMVISA\nPower=40, 16, 0\n", {"EMVISA"});
    SDevice* gen = bench.Generator();
    ASSERT_TRUE(gen->GetThread()->WaitDrained(std::chrono::seconds(60)));
    EXPECT_TRUE(GeneratorSets(bench).empty());
    // Read at the opening, and again once the stored value is refused.
    EXPECT_EQ(bench.Writes(":POW?").size(), 2u);
    EXPECT_TRUE(bench.Logged("'Power' value (40 dBm) is out of range (-30 dBm .. 25 dBm)."));
    EXPECT_EQ(gen->FindPropImage("Power")->GetValue(), -7.0);
    // Saved as the lab wrote it, not as read back with the lab's flags: the
    // next load refuses it again and sends nothing.
    const auto dir = TestScratchDir();
    ASSERT_TRUE(bench.spec.SaveConfiguration(dir.string(), "saved.cfg"));
    SIniFileEx saved((dir / "saved.cfg").string());
    EXPECT_EQ(saved.ReadString("Gen", "Power", ""), "40, 16,0, -30 dBm, 25 dBm");
  }
  {
    // Read at the opening, the output's state is known: a refused option
    // leaves it so, not "not known".
    DriverRunBench bench;
    AnswerTheOpening(*bench.script);
    bench.Load("RSSMR", "Interface=EMVISA\nRF output=5, 16\n", {"EMVISA"});
    SDevice* gen = bench.Generator();
    ASSERT_TRUE(gen->GetThread()->WaitDrained(std::chrono::seconds(60)));
    EXPECT_TRUE(bench.Logged("'RF output' value (5) is not one of the options")) << bench.LogText();
    EXPECT_EQ(gen->FindPropImage("RF output")->GetValue(), 0.0);
  }
  {
    DriverRunBench bench;
    AnswerTheOpening(*bench.script);
    bench.Load("RSSMR", "Interface=EMVISA\nPower=20 dBm, 16, , -30 dBm, 10 dBm\n", {"EMVISA"});
    SDevice* gen = bench.Generator();
    ASSERT_TRUE(gen->GetThread()->WaitDrained(std::chrono::seconds(60)));
    EXPECT_EQ(GeneratorSets(bench), std::vector<std::string>{":POW 10"});
    EXPECT_TRUE(
        bench.Logged("'Power' value (20 dBm) is outside the limits of the configuration "
                     "(-30 dBm .. 10 dBm); 10 dBm is set."))
        << bench.LogText();
  }
}

// A value the generator cannot take, through a load, a save and a load of
// the saved file: it stays the lab's text, and no power is sent at either
// load (the instrument's read-back saved with the lab's flags would be).
// A line refused whole and a power the lab then sets: saved with the lab's
// load flags, so that the next load sets it.
TEST(StoredLinesRun, ARefusedValueAndTheLabsLaterSetSaveSoTheNextLoadDoesWhatTheLabChose) {
  struct Case {
    std::string line;
    double labSets;  // NaN: the lab sets nothing
    std::string saved;
    std::vector<std::string> sentAgain;  // power and frequency sets of the second load
  };
  const double none = std::nan("");
  const std::vector<Case> cases = {
      {"Power=30 dBm, 16, 0", none, "30 dBm, 16,0, -30 dBm, 25 dBm", {}},
      {"Power=-12,5 dBm, 16, 0", -7.0, "-7 dBm, 16,, -30 dBm, 25 dBm", {":POW -7"}},
      {"Power=30 dBm, 16, 0", -7.0, "-7 dBm, 16,0, -30 dBm, 25 dBm", {":POW -7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + (std::isnan(c.labSets) ? "" : ", then the lab sets a power"));
    const auto dir = TestScratchDir();
    DriverRunBench bench;
    AnswerTheOpening(*bench.script, "0");
    bench.Load("RSSMR", "Interface=EMVISA\n" + c.line + "\n", {"EMVISA"});
    SDevice* gen = bench.Generator();
    ASSERT_EQ(gen->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
    ASSERT_TRUE(gen->GetThread()->WaitDrained(std::chrono::seconds(60)));
    EXPECT_TRUE(GeneratorSets(bench).empty()) << bench.LogText();
    if (!std::isnan(c.labSets)) {
      gen->FindPropImage("Power")->RequestValue(c.labSets);
      ASSERT_TRUE(gen->GetThread()->WaitDrained(std::chrono::seconds(60)));
    }
    ASSERT_TRUE(bench.spec.SaveConfiguration(dir.string(), "saved.cfg"));
    EXPECT_EQ(SIniFileEx((dir / "saved.cfg").string()).ReadString("Gen", "Power", ""), c.saved);
    bench.spec.UnloadConfiguration();
    bench.script->ClearWrites();
    bench.spec.LoadConfiguration(dir.string(), "saved.cfg");
    ASSERT_NE(bench.Generator(), nullptr) << bench.LogText();
    ASSERT_TRUE(bench.Generator()->GetThread()->WaitDrained(std::chrono::seconds(60)));
    EXPECT_EQ(GeneratorSets(bench), c.sentAgain) << bench.LogText();
  }
}

// The SR830 on the fake GPIB library: every read answers "0.25".
class LockInBus {
public:
  LockInBus() : fake_("gpib") {
    fake_.Get<FakeGpibResetFn>("FakeGpibReset")();
    fake_.Get<FakeGpibSetReplyFn>("FakeGpibSetReply")("0.25\n", 5);
    const std::string identity = "Stanford_Research_Systems,SR830,s/n1,ver1.07\n";
    fake_.Get<FakeGpibSetIdentityFn>("FakeGpibSetIdentity")("*IDN?", identity.data(),
                                                            identity.size());
  }
  std::string Keys() const {
    return "Model=830\nVISAresName=GPIB0::8::INSTR\nVISAWriteTime=0\nVISAReadTime=0\n"
           "VISATimeOut=0\n";
  }
  std::string Interfaces() const { return "[interfaces]\nEMVISA=" + fake_.Path() + "\n"; }
  // Off: nothing on the bus answers.
  void Power(bool on) { fake_.Get<FakeGpibPowerFn>("FakeGpibPower")(on ? 1 : 0); }
  // The sensitivity, time-constant and phase sets written, in order.
  std::vector<std::string> ListSets() const {
    std::vector<std::string> sets;
    for (const std::string& call : fake_.Calls("FakeGpib")) {
      if (call.rfind("ibwrt", 0) != 0) continue;
      const std::size_t comma = call.find(',');
      std::string text = call.substr(comma + 1, call.size() - comma - 2);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (text.rfind("SENS ", 0) == 0 || text.rfind("OFLT ", 0) == 0 || text.rfind("PHAS ", 0) == 0)
        sets.push_back(text);
    }
    return sets;
  }

private:
  FakeLibrary fake_;
};

// An option index is an option's number: one outside the list, negative,
// fractional or empty is refused with the options named (empty: nothing
// chosen, nothing said), never "adapted" to the most sensitive range.
TEST(StoredLinesRun, ListIndicesOutsideTheOptionsAreRefusedWithTheOptionsNamed) {
  const std::string options = " is not one of the options (0: 2 nV/fA, 1: 5 nV/fA, ";
  const std::vector<SafeCase> cases = {
      {"Sensitivity=40, 16, 0\n", {}, {}, {"'Sensitivity' value (40)" + options}},
      {"Sensitivity=-1, 16, 0\n", {}, {}, {"'Sensitivity' value (-1)" + options}},
      {"Sensitivity=17.5, 16, 0\n", {}, {}, {"'Sensitivity' value (17.5)" + options}},
      {"Sensitivity=, 16, 12\n", {}, {}, {}},
      {"Time constant=-1, 16, 0\n",
       {},
       {},
       {"'Time constant' value (-1) is not one of the options (0: 10 us, 1: 30 us, "}},
      {"Sensitivity=12, 16, 0\n", {"SENS 12"}, {}, {}},
      {"Sensitivity=12, 272, 40\n", {"SENS 12"}, {}, {"'Sensitivity' safe value (40)" + options}},
      {"Sensitivity=12, 272, 20\n", {"SENS 12"}, {"SENS 20"}, {}},
      {"Sensitivity=12, 32, 20\n", {"SENS 20"}, {}, {}},
      // Not brought into the range (once "PHAS 360").
      {"Phase=10, 272, 999\n", {"PHAS 10"}, {}, {"'Phase' safe value (999", "out of range (-360"}},
  };
  for (const SafeCase& c : cases) {
    SCOPED_TRACE(c.keys);
    LockInBus gpib;
    DriverRunBench bench;
    bench.Load("SR830", gpib.Keys() + c.keys + gpib.Interfaces(), {});
    SDevice* lockIn = bench.Generator();
    ASSERT_NE(lockIn, nullptr);
    ASSERT_EQ(lockIn->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
    ASSERT_TRUE(lockIn->GetThread()->WaitDrained(std::chrono::seconds(60)));
    EXPECT_EQ(gpib.ListSets(), c.loaded);
    bench.spec.UnloadConfiguration();
    std::vector<std::string> all = c.loaded;
    all.insert(all.end(), c.unloaded.begin(), c.unloaded.end());
    EXPECT_EQ(gpib.ListSets(), all) << bench.LogText();
    const std::vector<std::string> lines = StoredLineLog(bench);
    ASSERT_EQ(lines.size(), c.logged.empty() ? 0u : 1u) << Joined(lines);
    for (const std::string& part : c.logged)
      EXPECT_NE(lines[0].find(part), std::string::npos) << lines[0];
  }
}

// A stored line through a load, a save and a load of the saved line, on the
// lock-in over the fake GPIB library, logging at the default report level
// (errors and notices) with stop on error: the lock-in is sent at each load
// and unload exactly what the lab's line chooses (nothing of a refused line,
// nothing for a value not known), the save gives back the lab's text for
// what was not taken, and no refusal stops the runner.
struct RoundTripCase {
  std::string line;
  std::vector<std::string> loaded;    // sent by the load
  std::vector<std::string> unloaded;  // sent by the unload
  std::string saved;                  // the line as saved
  std::vector<std::string> logged;    // parts of the log's lines
  bool notKnown = false;              // the value after the load
};

TEST(StoredLinesRun, AStoredLineComesBackAsTheLabWroteItThroughASaveAndALoad) {
  const std::string options = " is not one of the options (0: 2 nV/fA, 1: 5 nV/fA, ";
  const std::string comma = "has a probable decimal comma (\"";
  const std::vector<RoundTripCase> cases = {
      // Decimal commas in the value, safe and limit fields; flags that do
      // not read: refused whole, saved as written.
      {"Phase=10, 272, -20,5", {}, {}, "10, 272, -20,5", {comma + "-20,5\""}, true},
      {"Phase=10, 16, , -90,5, 90", {}, {}, "10, 16, , -90,5, 90", {comma + "-90,5\""}, true},
      {"Phase=10, 16, , -90, 90,5", {}, {}, "10, 16, , -90, 90,5", {comma + "90,5\""}, true},
      {"Phase=12,5, 16", {}, {}, "12,5, 16", {comma + "12,5\""}, true},
      {"Phase=10, 1x6", {}, {}, "10, 1x6", {"the flags \"1x6\""}, true},
      // Refused and empty values: not known, saved as written, so that the
      // next load refuses them again and sends nothing.
      {"Phase=400, 16",
       {},
       {},
       "400, 16,, -360, 360",
       {"'Phase' value (400) is out of range"},
       true},
      {"Sensitivity=40, 16, 0", {}, {}, "40, 16,0", {"'Sensitivity' value (40)" + options}, true},
      {"Sensitivity=17.5, 16", {}, {}, "17.5, 16,", {"'Sensitivity' value (17.5)" + options}, true},
      {"Sensitivity=, 16, 5", {}, {}, ", 16,5", {}, true},
      {"Sensitivity=12, 32, 40", {}, {}, "12, 32,40", {"'Sensitivity' safe value (40)"}, true},
      // A list's fields are whole numbers: every comma separates them.
      {"Sensitivity=1,16", {"SENS 1"}, {}, "1, 16,", {}},
      {"Time constant=9,16,3", {"OFLT 9"}, {}, "9, 16,3", {}},
      {"Sensitivity=12, 272, 20", {"SENS 12"}, {"SENS 20"}, "12, 272,20", {}},
      // The comma after the flags separates the safe value.
      {"Phase=10, 16,5", {"PHAS 10"}, {}, "10, 16,5, -360, 360", {}},
      {"Phase=12.5, 32, 7.25", {"PHAS 7.25"}, {}, "7.25, 32,7.25, -360, 360", {}},
      // A safe value brought to the lab's limit keeps the lab's text.
      {"Phase=10, 272, 50, -20, 20",
       {"PHAS 10"},
       {"PHAS 20"},
       "10, 272,50, -20, 20",
       {"'Phase' safe value (50) is outside the limits of the configuration (-20 .. 20); 20 is "
        "set."}},
  };
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string key = c.line.substr(0, c.line.find('='));
    std::string line = c.line;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "the lab's line" : "the saved line");
      LockInBus gpib;
      DriverRunBench bench;
      bench.log.SetThreshold(mlError);  // the default report level
      bench.Load("SR830", gpib.Keys() + line + "\n" + gpib.Interfaces(), {});
      SDevice* lockIn = bench.Generator();
      ASSERT_NE(lockIn, nullptr);
      ASSERT_EQ(lockIn->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
      ASSERT_TRUE(lockIn->GetThread()->WaitDrained(std::chrono::seconds(60)));
      EXPECT_EQ(gpib.ListSets(), c.loaded);
      EXPECT_EQ(std::isnan(lockIn->FindPropImage(key)->GetValue()), c.notKnown);
      const auto dir = TestScratchDir();
      ASSERT_TRUE(bench.spec.SaveConfiguration(dir.string(), "saved.cfg"));
      bench.spec.UnloadConfiguration();
      std::vector<std::string> all = c.loaded;
      all.insert(all.end(), c.unloaded.begin(), c.unloaded.end());
      EXPECT_EQ(gpib.ListSets(), all) << bench.LogText();
      SIniFileEx saved((dir / "saved.cfg").string());
      EXPECT_EQ(saved.ReadString("Gen", key, "\x01none"), c.saved);
      line = key + "=" + saved.ReadString("Gen", key, "");
      const std::string log = bench.LogText();
      for (const std::string& part : c.logged) EXPECT_NE(log.find(part), std::string::npos) << log;
      if (c.logged.empty()) {
        EXPECT_EQ(Joined(StoredLineLog(bench)), "");
      }
      EXPECT_FALSE(bench.log.TestAlertBits(alertStopOnError)) << log;
    }
  }
}

// A remote device server that is off at the load: the property line's
// limits, flags and safe value are in force from the load on (not the
// 0..1 nobody set), and its stored value goes at the first reopen.
TEST(StoredLinesRun, ATcpDeviceOffAtTheLoadHasTheLimitsOfItsLine) {
  InstallBusInterfaces();
  PacketServer server(PacketServer::Echo);
  server.SetGone(true);
  DriverRunBench bench;
  bench.Load("TCPDEV",
             "IP=127.0.0.1\nPort=" + std::to_string(server.Port()) +
                 "\nReadTimeOut=5 s\nConnectTimeOut=2 s\nUseEOP=0\n"
                 "par0 = Level, dB, write, hshake, 1, 1, 1\n"
                 "Level = 1.25 dB, 272, 0.5 dB, 0 dB, 40 dB\n",
             {});
  SDevice* device = bench.Generator();
  ASSERT_NE(device, nullptr);
  ASSERT_LT(device->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
  const SPropImage* level = device->GetPropImage(0);
  EXPECT_EQ(level->GetLowerLimit(), 0.0);
  EXPECT_EQ(level->GetUpperLimit(), 40.0);
  EXPECT_EQ(level->GetSafeValue(), 0.5);
  EXPECT_TRUE(device->CheckRange(0, 38.0, false));
  // A sweep inside them is taken before the server is back.
  EXPECT_TRUE(bench.PrepareProgram({"signal a", "detect 'a'"}, "l", "Level@Gen",
                                   "1.25 dB step 36.75 dB", 2, 8))
      << bench.experiment.errorText;
  const auto levelSets = [&] {
    std::vector<double> values;
    for (const Packet& p : server.Packets())
      if (p.code == 0) values.push_back(p.value);
    return values;
  };
  EXPECT_TRUE(levelSets().empty());

  server.SetGone(false);
  device->MarkConnectionLost();
  bench.spec.ReopenLostDevices();
  ASSERT_EQ(device->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
  EXPECT_EQ(levelSets(), std::vector<double>{1.25});
  bench.spec.UnloadConfiguration();
  EXPECT_EQ(levelSets(), (std::vector<double>{1.25, 0.5}));
}

// A configuration-defined GPIB instrument that does not take its opening
// has the limits and safe value of its line from the load on, and nothing
// of it is sent.
TEST(StoredLinesRun, AnEasyGpibInstrumentOffAtTheLoadHasTheLimitsOfItsLine) {
  DriverRunBench bench;
  bench.script->Refuse("*RST");
  bench.script->AcceptOthers();
  bench.Load("EASYGPIB",
             "par0 = Voltage, V, rw, val, VOLT %g, VOLT?, %lf\nval0 = 0 V, 30 V, 100 mV, 1 mV\n"
             "init0 = *RST\nVoltage = 12 V, 272, 2 V, 1 V, 20 V\n",
             {"EMVISA"});
  SDevice* device = bench.Generator();
  ASSERT_NE(device, nullptr);
  ASSERT_LT(device->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
  const SPropImage* voltage = device->GetPropImage(0);
  EXPECT_EQ(voltage->GetLowerLimit(), 1.0);
  EXPECT_EQ(voltage->GetUpperLimit(), 20.0);
  EXPECT_EQ(voltage->GetSafeValue(), 2.0);
  EXPECT_TRUE(bench.Writes("VOLT ").empty());
}

// Saved under a new name while the instrument is off (its opening refused,
// its server down, its bus without it): the new file has every key and
// stored line of it as loaded, and loads as the lab's file does; with the
// instrument back, it opens.
TEST(StoredLinesRun, AConfigurationSavedAsWhileAnInstrumentIsOffKeepsItWhole) {
  InstallBusInterfaces();
  PacketServer server(PacketServer::Echo);
  server.SetGone(true);
  LockInBus gpib;
  struct Case {
    std::string what, keyword, keys;
    std::vector<std::string> interfaceTypes;
    std::function<void(DriverRunBench&)> off, back;  // back: none when it stays off
  };
  const std::vector<Case> cases = {
      {"EASYGPIB, its opening refused",
       "EASYGPIB",
       "VISAresName=GPIB0::5::INSTR\nVISATMOValue=13\n"
       "par0 = Voltage, V, rw, val, VOLT %g, VOLT?, %lf\nval0 = 0 V, 30 V, 100 mV, 1 mV\n"
       "par1 = Current, A, rw, val, CURR %g, CURR?, %lf\nval1 = 0 A, 2 A, 10 mA, 1 mA\n"
       "init0 = *RST\nVoltage = 12 V, 272, 2 V, 1 V, 20 V\nCurrent = 1 A, 16\n",
       {"EMVISA"},
       [](DriverRunBench& bench) {
         bench.script->Refuse("*RST");
         bench.script->AcceptOthers();
       },
       nullptr},
      {"TCP/IP, its server down",
       "TCPDEV",
       "IP=127.0.0.1\nPort=" + std::to_string(server.Port()) +
           "\nReadTimeOut=5 s\nConnectTimeOut=2 s\nUseEOP=0\n"
           "par0 = Level, dB, write, hshake, 1, 1, 1\nLevel=5 dB, 16, 0\n",
       {},
       nullptr,
       [&](DriverRunBench&) { server.SetGone(false); }},
      {"GPIB SR830, not on the bus",
       "SR830",
       gpib.Keys() + "Channel0=X\nChannel1=Y\nSensitivity=12, 272, 20\nPhase=10, 16, , -20, 20\n" +
           gpib.Interfaces(),
       {},
       [&](DriverRunBench&) { gpib.Power(false); },
       [&](DriverRunBench&) { gpib.Power(true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DriverRunBench bench;
    if (c.off) c.off(bench);
    bench.Load(c.keyword, c.keys, c.interfaceTypes);
    SDevice* device = bench.Generator();
    ASSERT_NE(device, nullptr);
    ASSERT_LT(device->GetState(), SDeviceImage::kStateSuspended) << bench.LogText();
    const SPropImage* first = device->GetPropImage(0);
    const double lower = first->GetLowerLimit(), upper = first->GetUpperLimit();
    const auto dir = TestScratchDir() / "new";
    ASSERT_TRUE(bench.spec.SaveConfiguration(dir.string(), "new.cfg"));
    EXPECT_TRUE(bench.Logged("Device Gen state: ")) << bench.LogText();

    SIniFileEx loaded((TestScratchDir() / "gen.cfg").string());
    SIniFileEx saved((dir / "new.cfg").string());
    std::vector<std::string> keys;
    loaded.ReadSection("Gen", keys);
    ASSERT_GT(keys.size(), 3u);
    for (const std::string& key : keys)
      EXPECT_EQ(saved.ReadString("Gen", key, "\x01none"), loaded.ReadString("Gen", key, "")) << key;
    EXPECT_EQ(saved.ReadString("Gen", "IsDisabled", ""), "0");

    // The new file loads as the lab's: the same instrument, off, with the
    // limits of its line.
    bench.spec.UnloadConfiguration();
    bench.spec.LoadConfiguration(dir.string(), "new.cfg");
    device = bench.Generator();
    ASSERT_NE(device, nullptr);
    EXPECT_LT(device->GetState(), SDeviceImage::kStateSuspended) << bench.LogText();
    EXPECT_EQ(device->GetPropImage(0)->GetLowerLimit(), lower);
    EXPECT_EQ(device->GetPropImage(0)->GetUpperLimit(), upper);
    if (!c.back) continue;
    c.back(bench);
    bench.spec.UnloadConfiguration();
    bench.spec.LoadConfiguration(dir.string(), "new.cfg");
    ASSERT_NE(bench.Generator(), nullptr);
    EXPECT_EQ(bench.Generator()->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
  }
}

// A lock-in whose model is learnt from its identity, at the load or at the
// reopen that brings it back: the stored lines are taken against that
// model's lists as a load with the instrument on takes them, the window
// shows what was sent, and a save reads back to the same bytes.
constexpr const char* kLockIn830 = "Stanford_Research_Systems,SR830,s/n1,ver1.07\n";
constexpr const char* kLockIn844 = "Stanford_Research_Systems,SR844,s/n2,ver1.07\n";

struct LockInLoaded {
  std::vector<std::string> sent;  // the "SENS" writes, load and reopen
  double shown = 0;
  std::string savedLine, savedModel, log;
};

// Loads keys with the instrument answering identity (at the load, or only
// at the reopen of the run start), then saves the configuration.
LockInLoaded LoadLockInAndSave(const std::string& keys, const char* identity, bool onAtLoad) {
  DriverRunBench bench;
  bench.log.SetThreshold(mlError);               // the default report level
  if (!onAtLoad) bench.script->Accept("*IDN?");  // off: nothing comes
  bench.script->Reply("*IDN?", identity);
  bench.script->AcceptOthers();
  bench.Load("SR830", keys, {"EMVISA"});
  LockInLoaded out;
  SDevice* lockIn = bench.Generator();
  if (!lockIn) return out;
  if (!onAtLoad) {
    EXPECT_EQ(lockIn->GetState(), SDeviceImage::kStateCommError);
    EXPECT_TRUE(lockIn->Reopen()) << bench.LogText();
  }
  EXPECT_EQ(lockIn->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
  EXPECT_TRUE(lockIn->GetThread()->WaitDrained(std::chrono::seconds(60)));
  out.sent = bench.Writes("SENS");
  out.shown = lockIn->FindPropImage("Sensitivity")->GetValue();
  const auto dir = TestScratchDir();
  EXPECT_TRUE(bench.spec.SaveConfiguration(dir.string(), "saved.cfg"));
  SIniFileEx saved((dir / "saved.cfg").string());
  out.savedLine = saved.ReadString("Gen", "Sensitivity", "\x01none");
  out.savedModel = saved.ReadString("Gen", "Model", "\x01none");
  out.log = bench.LogText();
  return out;
}

TEST(LockInModelRun, StoredLinesAreTakenAgainstTheListsOfTheModelThatAnswers) {
  const std::string notAnOption = "'Sensitivity' value (17) is not one of the options (0: 100 nV";
  struct Case {
    std::string modelKey;  // empty: no key
    const char* identity;
    std::string line;  // in both lists (5) or in the SR830's only (17)
  };
  std::vector<Case> cases;
  for (const std::string key : {"", "Model=830\n", "Model=844\n"})
    for (const char* identity : {kLockIn830, kLockIn844})
      for (const std::string line : {"5", "17"}) cases.push_back({key, identity, line});
  for (const Case& c : cases) {
    for (const bool onAtLoad : {true, false}) {
      const bool sr830 = c.identity == kLockIn830;
      const bool fits = c.line == "5" || sr830;
      SCOPED_TRACE(c.modelKey + c.identity + "Sensitivity=" + c.line +
                   (onAtLoad ? ", on at the load" : ", off at the load"));
      const LockInLoaded first =
          LoadLockInAndSave(c.modelKey + "Sensitivity=" + c.line + ", 16\n", c.identity, onAtLoad);
      // Sent where it is an option of the model that answers, never clamped.
      const std::vector<std::string> sent =
          fits ? std::vector<std::string>{"SENS " + c.line} : std::vector<std::string>{};
      EXPECT_EQ(first.sent, sent) << first.log;
      if (fits) {
        EXPECT_EQ(first.shown, std::stod(c.line));
      } else {
        EXPECT_TRUE(std::isnan(first.shown)) << first.shown;
        EXPECT_NE(first.log.find(notAnOption), std::string::npos) << first.log;
      }
      // Refused against the key's lists with the lock-in off, then sent when
      // it answers as the model whose list has it: said as the refusal was.
      const bool retaken = !onAtLoad && sr830 && c.line == "17" && c.modelKey != "Model=830\n";
      EXPECT_EQ(first.log.find(notAnOption) != std::string::npos, !fits || retaken) << first.log;
      EXPECT_EQ(first.log.find("'Sensitivity' value (17), refused at the load, is one of the "
                               "options (17: 1 mV/nA) of the model that answers; it is set.") !=
                    std::string::npos,
                retaken)
          << first.log;
      EXPECT_EQ(first.savedModel, sr830 ? "830" : "844");
      // An index refused stays the lab's: the next load refuses it again.
      EXPECT_EQ(first.savedLine, c.line + ", 16,");
      // The saved configuration sends the same bytes, at a load with the
      // instrument on and at one with it off.
      const std::string saved =
          "Model=" + first.savedModel + "\nSensitivity=" + first.savedLine + "\n";
      for (const bool again : {true, false}) {
        const LockInLoaded next = LoadLockInAndSave(saved, c.identity, again);
        EXPECT_EQ(next.sent, sent) << next.log;
        EXPECT_EQ(next.savedLine, first.savedLine);
        EXPECT_EQ(next.savedModel, first.savedModel);
      }
    }
  }
}

// A value with more digits than the window shows: the save writes every
// digit it carries, so the next load sends the same bytes as the first.
struct DigitsCase {
  std::string keyword, keys, property, line;
  std::vector<std::string> replies;  // command, reply, ...
  std::string prefix, sent;          // the set of the line, as it went
  std::string saved;                 // the value as saved
};

std::vector<std::string> LoadSavingTheLine(const DigitsCase& c, const std::string& line,
                                           std::string& saved) {
  DriverRunBench bench;
  for (std::size_t i = 0; i + 1 < c.replies.size(); i += 2)
    bench.script->Reply(c.replies[i], c.replies[i + 1]);
  bench.script->AcceptOthers();
  bench.Load(c.keyword, c.keys + c.property + "=" + line + "\n", {"EMVISA"});
  SDevice* device = bench.Generator();
  if (!device) return {};
  EXPECT_EQ(device->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
  EXPECT_TRUE(device->GetThread()->WaitDrained(std::chrono::seconds(60)));
  const auto dir = TestScratchDir();
  EXPECT_TRUE(bench.spec.SaveConfiguration(dir.string(), "saved.cfg"));
  saved = SIniFileEx((dir / "saved.cfg").string()).ReadString("Gen", c.property, "");
  return bench.Writes(c.prefix);
}

TEST(StoredLinesRun, ASaveKeepsEveryDigitSoTheNextLoadSendsTheSameBytes) {
  const std::vector<std::string> smr = {"*IDN?",       "ROHDE&SCHWARZ,SMR20,1,1\n",
                                        ":FREQ:CW?",   "1500000000",
                                        ":POW?",       "0",
                                        ":FREQ:MODE?", "FIX",
                                        ":OUTP:STAT?", "0"};
  const std::vector<std::string> smt = {"*IDN?", "ROHDE&SCHWARZ,SMT02,1,1\n"};
  const std::vector<std::string> lockIn = {"*IDN?", "Stanford_Research_Systems,SR830,1,1\n"};
  const std::vector<DigitsCase> cases = {
      {"RSSMT", "Interface=EMVISA\n", "Frequency", "1234567 Hz, 16", smt, ":FREQ ",
       ":FREQ 1.234567 MHz", "1.234567 MHz"},
      {"RSSMT", "Interface=EMVISA\n", "Power", "0.1 dBm, 16", smt, ":POW ", ":POW 0.1 dBm",
       "0.1 dBm"},
      {"RSSMR", "Interface=EMVISA\n", "Frequency", "1234567890 Hz, 16", smr, ":FREQ:CW ",
       ":FREQ:CW 1234567890", "1.23456789 GHz"},
      {"RSSMR", "Interface=EMVISA\n", "Power", "-12.345 dBm, 16", smr, ":POW ", ":POW -12.345",
       "-12.345 dBm"},
      {"SR830", "Model=830\n", "Phase", "12.3456789, 16", lockIn, "PHAS ", "PHAS 12.3456789",
       "12.3456789"},
  };
  for (const DigitsCase& c : cases) {
    SCOPED_TRACE(c.keyword + " " + c.property + "=" + c.line);
    std::string saved;
    const std::vector<std::string> first = LoadSavingTheLine(c, c.line, saved);
    EXPECT_EQ(first, std::vector<std::string>{c.sent});
    EXPECT_EQ(saved.substr(0, saved.find(',')), c.saved);
    std::string savedAgain;
    EXPECT_EQ(LoadSavingTheLine(c, saved, savedAgain), first);
    EXPECT_EQ(savedAgain, saved);
  }
}

// The same for a remote device server's level, which goes out as the
// double itself: a value of 17 digits comes back to the bit through the
// shortest text a save writes of it.
TEST(StoredLinesRun, ATcpDevicesLevelIsSavedWithEveryDigit) {
  struct Case {
    std::string line, saved, sent;  // the value as saved, the double sent as its 17 digits
  };
  const std::vector<Case> cases = {
      {"5.123456 dB", "5.123456 dB", "5.123456"},
      {"-156.15454225863309 dB", "-156.1545422586331 dB", "-156.15454225863309"},
  };
  InstallBusInterfaces();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    PacketServer server(PacketServer::Echo);
    std::string line = c.line + ", 16";
    std::vector<std::vector<double>> sent;
    for (int round = 0; round < 2; ++round) {
      DriverRunBench bench;
      bench.Load("TCPDEV",
                 "IP=127.0.0.1\nPort=" + std::to_string(server.Port()) +
                     "\nReadTimeOut=5 s\nConnectTimeOut=2 s\nUseEOP=0\n"
                     "par0 = Level, dB, write, hshake, 1, 1, 1\nLevel = " +
                     line + "\n",
                 {});
      SDevice* device = bench.Generator();
      ASSERT_NE(device, nullptr);
      ASSERT_EQ(device->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
      ASSERT_TRUE(device->GetThread()->WaitDrained(std::chrono::seconds(60)));
      std::vector<double> values;
      for (const Packet& p : server.Packets())
        if (p.code == 0) values.push_back(p.value);
      sent.push_back(values);
      const auto dir = TestScratchDir();
      ASSERT_TRUE(bench.spec.SaveConfiguration(dir.string(), "saved.cfg"));
      line = SIniFileEx((dir / "saved.cfg").string()).ReadString("Gen", "Level", "");
      EXPECT_EQ(line.substr(0, line.find(',')), c.saved);
    }
    ASSERT_EQ(sent[0].size(), 1u);
    EXPECT_EQ(FormatGeneral(sent[0][0], 17), c.sent);
    EXPECT_EQ(sent[1], (std::vector<double>{sent[0][0], sent[0][0]}));
  }
}

}  // namespace stored_lines_run_test
