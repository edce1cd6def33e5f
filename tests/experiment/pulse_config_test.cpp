/*
 * Checks that a pulse configuration survives its two ways of travelling: as the text of a .cfp
 * file through Load and Save, and as nested items in an SSerialBlock through Serialize and
 * Deserialize. Most cases start from Sample, which fills nearly every kind of field and has its
 * change marks cleared, or from a short ini text given to LoadText. Results are compared with
 * ExpectSameConfig, or by bytes where a rewrite has to be identical. Changed-only writes are
 * applied to a second, fresh Sample that plays the receiving side, so whatever arrives there must
 * have come through the block. Refused input has to leave the held configuration as it was and
 * produce a log line.
 */
#include "experiment/pulse_config.h"

#include "core/ini_file.h"
#include "core/serial_block.h"
#include "core/tcpip_serial_block.h"
#include "test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ::testing::Contains;
using ::testing::Pair;

std::string ScratchDir() { return TestScratchDir().string(); }

// Loads a configuration from ini text. Each call has a file of its own: ctest
// runs the tests of this program in parallel processes.
SPulseConfig LoadText(const std::string& text) {
  static int counter = 0;
  // The name is built from the running test, so this can be called only from within one.
  const std::string file =
      std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
      std::to_string(++counter) + ".cfp";
  const std::string dir = ScratchDir();
  // The stream is a temporary that closes at the end of this statement, so the text is fully on
  // disk before Load opens the file.
  std::ofstream(dir + "/" + file, std::ios::binary) << text;
  SPulseConfig cfg;
  cfg.Load(dir, file);
  return cfg;
}

// Binary mode keeps line ends as they are, which the byte-by-byte comparisons of saved files need.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes one character per state, so {true, false, true} becomes "101" and a mismatch is easy to
// read.
std::string Levels(const SVirtChannel& ch) {
  std::string out;
  for (bool b : ch.states) out += b ? '1' : '0';
  return out;
}

// A configuration with a bit of everything.
SPulseConfig Sample() {
  // Fields get values other than their defaults where possible, so a field that is lost on the way
  // is noticed.
  SPulseConfig cfg;
  cfg.name = "sample";
  cfg.dwellTime = 2e-9L;
  cfg.keepDwellTime = 1;
  cfg.significantDigit = -11;
  cfg.minRepTime = 1e-5L;
  cfg.maxRepTime = 2;
  cfg.repTypeFixed = 1;
  cfg.softSyncRepTime = 1;
  cfg.softRepTimeSync = 3;
  cfg.eosAtEnd = 1;
  cfg.eorAtEnd = 0;
  cfg.repTimeMode = 2;
  cfg.AddCommand("pulse");
  cfg.AddCommand("bos");
  // Both commands exist before this reference is taken, and both patterns before x and phase are,
  // so no later addition can move what the references point at.
  SPulseCommand& pulse = cfg.commands[0];
  pulse.AddPattern("x");
  pulse.AddPattern("phase");
  SPattern& x = pulse.patterns[0];
  x.stateCount = 3;
  x.defaultState = 1;
  x.movable = 0;
  x.tail = 5e-9;  // kept although the pattern is not movable
  x.offset = -3e-9;
  x.tailMin = -1e-8;
  x.tailMax = 2e-8;
  x.offsetMin = -4e-9;
  x.offsetMax = 4e-9;
  for (int i = 0; i < 2; ++i) {
    SVirtChannel ch;
    // A channel path counts from 1 and reads channel@pattern@command, so the first channel of x is
    // "1@x@pulse".
    ch.path = std::to_string(i + 1) + "@x@pulse";
    ch.lead = -10e-9L * (i + 1);
    ch.trail = 5e-9L;
    ch.mode = i == 0 ? vcConnect : vcPotential;
    ch.length = i == 0 ? 0 : 1.5e-7L;
    ch.connectSpace = 1e-8L;
    ch.maxDutyCycle = 12.5;
    ch.maxLength = 1e-6L;
    ch.flags = i == 0 ? vcPolarity : (vcFit | vcProtect);
    // The first channel drives two outputs of a device, the second one another virtual channel, so
    // both kinds of target are covered.
    ch.ParseHardChannels(i == 0 ? "TTL1@Dummy TTL2@Dummy" : "1@phase@pulse");
    // Each list needs exactly stateCount entries, here 3.
    ch.states =
        i == 0 ? std::vector<bool>{true, false, true} : std::vector<bool>{false, true, true};
    x.channels.push_back(ch);
  }
  SPattern& phase = pulse.patterns[1];
  phase.movable = 1;
  phase.tail = 1e-8;
  phase.stateCount = 4;
  // With bit selection the file holds "$" in place of a level list, so the levels below stay all
  // off.
  phase.bitSelection = 1;
  SVirtChannel ch;
  ch.path = "1@phase@pulse";
  ch.ParseHardChannels("P1@Dummy");
  ch.states.assign(4, false);
  phase.channels.push_back(ch);
  cfg.commands[1].AddPattern("b");
  // Building the configuration leaves change marks behind. Clearing them makes a changed-only
  // write start out empty, so each case sees nothing but its own edits.
  cfg.ClearChanges();
  return cfg;
}

// The valid flag and the resolved device and output indices are not compared; cases that need them
// check them on their own.
void ExpectSameChannel(const SVirtChannel& a, const SVirtChannel& b, const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(a.path, b.path);
  EXPECT_EQ(a.hardText, b.hardText);
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.states, b.states);
  // Times are compared with a tolerance because the file stores them as decimal text, which need
  // not give back the same last bits.
  EXPECT_NEAR(static_cast<double>(a.lead), static_cast<double>(b.lead), 1e-15);
  EXPECT_NEAR(static_cast<double>(a.trail), static_cast<double>(b.trail), 1e-15);
  EXPECT_NEAR(static_cast<double>(a.length), static_cast<double>(b.length), 1e-15);
  EXPECT_NEAR(static_cast<double>(a.connectSpace), static_cast<double>(b.connectSpace), 1e-15);
  EXPECT_NEAR(static_cast<double>(a.maxLength), static_cast<double>(b.maxLength), 1e-15);
  EXPECT_NEAR(a.maxDutyCycle, b.maxDutyCycle, 1e-9);
  // The loop below indexes both lists, so unequal sizes must stop here. The assertion leaves only
  // this function, and the caller goes on with the next channel.
  ASSERT_EQ(a.hardChannels.size(), b.hardChannels.size());
  for (std::size_t i = 0; i < a.hardChannels.size(); ++i) {
    EXPECT_EQ(a.hardChannels[i].outputName, b.hardChannels[i].outputName);
    EXPECT_EQ(a.hardChannels[i].deviceName, b.hardChannels[i].deviceName);
  }
}

// The file name is left out on purpose of the comparison: a copy loaded from another file may
// differ in it and still be the same configuration.
void ExpectSameConfig(const SPulseConfig& a, const SPulseConfig& b) {
  EXPECT_EQ(a.name, b.name);
  EXPECT_NEAR(static_cast<double>(a.dwellTime), static_cast<double>(b.dwellTime), 1e-18);
  EXPECT_EQ(a.keepDwellTime, b.keepDwellTime);
  EXPECT_EQ(a.significantDigit, b.significantDigit);
  EXPECT_NEAR(static_cast<double>(a.minRepTime), static_cast<double>(b.minRepTime), 1e-15);
  EXPECT_NEAR(static_cast<double>(a.maxRepTime), static_cast<double>(b.maxRepTime), 1e-12);
  EXPECT_EQ(a.repTypeFixed, b.repTypeFixed);
  EXPECT_EQ(a.softSyncRepTime, b.softSyncRepTime);
  EXPECT_EQ(a.softRepTimeSync, b.softRepTimeSync);
  EXPECT_EQ(a.eosAtEnd, b.eosAtEnd);
  EXPECT_EQ(a.eorAtEnd, b.eorAtEnd);
  EXPECT_EQ(a.repTimeMode, b.repTimeMode);
  ASSERT_EQ(a.commands.size(), b.commands.size());
  for (std::size_t c = 0; c < a.commands.size(); ++c) {
    const auto& ca = a.commands[c];
    const auto& cb = b.commands[c];
    EXPECT_EQ(ca.name, cb.name);
    ASSERT_EQ(ca.patterns.size(), cb.patterns.size());
    for (std::size_t p = 0; p < ca.patterns.size(); ++p) {
      const auto& pa = ca.patterns[p];
      const auto& pb = cb.patterns[p];
      // Adds command and pattern to every failure below, since the plain field comparisons do not
      // say where they were made.
      SCOPED_TRACE(ca.name + "/" + pa.name);
      EXPECT_EQ(pa.name, pb.name);
      EXPECT_EQ(pa.stateCount, pb.stateCount);
      EXPECT_EQ(pa.defaultState, pb.defaultState);
      EXPECT_EQ(pa.movable, pb.movable);
      EXPECT_EQ(pa.bitSelection, pb.bitSelection);
      EXPECT_NEAR(pa.tail, pb.tail, 1e-15);
      EXPECT_NEAR(pa.offset, pb.offset, 1e-15);
      EXPECT_NEAR(pa.tailMin, pb.tailMin, 1e-15);
      EXPECT_NEAR(pa.tailMax, pb.tailMax, 1e-15);
      EXPECT_NEAR(pa.offsetMin, pb.offsetMin, 1e-15);
      EXPECT_NEAR(pa.offsetMax, pb.offsetMax, 1e-15);
      ASSERT_EQ(pa.channels.size(), pb.channels.size());
      for (std::size_t k = 0; k < pa.channels.size(); ++k)
        ExpectSameChannel(pa.channels[k], pb.channels[k], "channel " + std::to_string(k + 1));
    }
  }
}

SItemList Unpack(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  return items;
}

// Calls can be nested to build a block inside a block. The id matters only when the result becomes
// an item of another list; outermost blocks use 0.
SSerialBlock Packed(std::int32_t id, const SItemList& items) {
  SSerialBlock block(id);
  STCPIPSerialBlock::PackItems(block, items);
  return block;
}

}  // namespace

// ------------------------------------------------------------------ .cfp file

TEST(PulseConfigFile, GeneralKeys) {
  struct Case {
    // The lines placed under [general], without the section header itself.
    std::string general;
    std::function<void(const SPulseConfig&)> check;
  };
  // For eos and eor, begin in any letter case gives 0 and other words give 1, even the meaningless
  // "x". SignificantDigit stops at -12. MinRepTime follows DwellTime when it has no key of its
  // own: 2 ns gives 2 us, a thousand times as much. Zero or negative times are replaced: a dwell
  // time of 0 becomes 1 ns, a maximum of 0 becomes 10 s and a negative minimum becomes 0.
  const std::vector<Case> cases = {
      {"eos = end", [](const SPulseConfig& c) { EXPECT_EQ(c.eosAtEnd, 1); }},
      {"eos = End", [](const SPulseConfig& c) { EXPECT_EQ(c.eosAtEnd, 1); }},
      {"eos = x", [](const SPulseConfig& c) { EXPECT_EQ(c.eosAtEnd, 1); }},
      {"eos = Begin", [](const SPulseConfig& c) { EXPECT_EQ(c.eosAtEnd, 0); }},
      {"eos = begin ", [](const SPulseConfig& c) { EXPECT_EQ(c.eosAtEnd, 0); }},
      {"eor = END", [](const SPulseConfig& c) { EXPECT_EQ(c.eorAtEnd, 1); }},
      {"RepTime = none", [](const SPulseConfig& c) { EXPECT_EQ(c.repTimeMode, 2); }},
      {"RepTime = end", [](const SPulseConfig& c) { EXPECT_EQ(c.repTimeMode, 1); }},
      {"reptype = fixed", [](const SPulseConfig& c) { EXPECT_EQ(c.repTypeFixed, 1); }},
      {"SignificantDigit = -15", [](const SPulseConfig& c) { EXPECT_EQ(c.significantDigit, -12); }},
      {"SignificantDigit = -9", [](const SPulseConfig& c) { EXPECT_EQ(c.significantDigit, -9); }},
      {"MaxRepTime = 0 s",
       [](const SPulseConfig& c) { EXPECT_DOUBLE_EQ(static_cast<double>(c.maxRepTime), 10); }},
      {"DwellTime = 2 ns",
       [](const SPulseConfig& c) { EXPECT_NEAR(static_cast<double>(c.minRepTime), 2e-6, 1e-18); }},
      {"DwellTime = 0 s",
       [](const SPulseConfig& c) { EXPECT_NEAR(static_cast<double>(c.dwellTime), 1e-9, 1e-24); }},
      {"MinRepTime = -1 s",
       [](const SPulseConfig& c) { EXPECT_EQ(static_cast<double>(c.minRepTime), 0); }},
      {"MinRepTime = 5 us\nMaxRepTime = 20 ms\nKeepDwellTime = true\nSoftSyncRepTime = 1\n"
       "SoftRepTimeSync = 3\nname = lab",
       [](const SPulseConfig& c) {
         EXPECT_NEAR(static_cast<double>(c.minRepTime), 5e-6, 1e-18);
         EXPECT_NEAR(static_cast<double>(c.maxRepTime), 2e-2, 1e-15);
         EXPECT_EQ(c.keepDwellTime, 1);
         EXPECT_EQ(c.softSyncRepTime, 1);
         EXPECT_EQ(c.softRepTimeSync, 3);
         EXPECT_EQ(c.GetConfigName(), "lab");
       }},
      // Defaults of an empty section.
      {"",
       [](const SPulseConfig& c) {
         EXPECT_EQ(c.significantDigit, -10);
         EXPECT_NEAR(static_cast<double>(c.dwellTime), 1e-9, 1e-24);
         EXPECT_NEAR(static_cast<double>(c.minRepTime), 1e-6, 1e-18);
         // A missing key gives 1 s, whereas an explicit "0 s" gives 10 s, so the two must not be
         // treated alike.
         EXPECT_DOUBLE_EQ(static_cast<double>(c.maxRepTime), 1);
         EXPECT_EQ(c.eosAtEnd, 0);
         EXPECT_EQ(c.repTimeMode, 0);
         EXPECT_EQ(c.repTypeFixed, 0);
         EXPECT_TRUE(c.commands.empty());
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].general);
    cases[i].check(LoadText("[general]\n" + cases[i].general + "\n"));
  }
}

TEST(PulseConfigFile, MissingFileGivesDefaults) {
  SPulseConfig cfg;
  cfg.Load(ScratchDir(), "does-not-exist.cfp");
  EXPECT_TRUE(cfg.commands.empty());
  EXPECT_EQ(cfg.significantDigit, -10);
  // The name is taken over even though no such file exists. A file that exists but is refused
  // leaves the old name in place.
  EXPECT_EQ(cfg.fileName, "does-not-exist.cfp");
}

TEST(PulseConfigFile, ChannelListsAreReadInStep) {
  // In the channels list a comma starts a new channel, while a space only adds another output to
  // the same one. The value lists are matched to the channels by position and may be shorter than
  // the channel list.
  const SPulseConfig cfg = LoadText(
      "[general]\ncommands = cmd\n"
      "[cmd]\narguments = x\n"
      "[cmd/x]\nchannels = a@dev b@dev, c@dev\nleads = 10 ns\n"
      "type = connect,space\ndutycycle = 50 %, bogus\nprotect = 0, 1.7\npolarity = 0.5\n");
  ASSERT_EQ(cfg.commands.size(), 1u);
  ASSERT_EQ(cfg.commands[0].patterns.size(), 1u);
  const SPattern& x = cfg.commands[0].patterns[0];
  EXPECT_EQ(x.name, "x");
  ASSERT_EQ(x.channels.size(), 2u);
  const SVirtChannel& c1 = x.channels[0];
  const SVirtChannel& c2 = x.channels[1];
  EXPECT_EQ(c1.path, "1@x@cmd");
  EXPECT_EQ(c2.path, "2@x@cmd");
  EXPECT_EQ(c1.hardText, "a@dev b@dev");
  EXPECT_EQ(c1.hardChannels.size(), 2u);
  EXPECT_NEAR(static_cast<double>(c1.lead), 10e-9, 1e-20);
  // The leads list has one entry, so the second channel falls back to 0.
  EXPECT_EQ(static_cast<double>(c2.lead), 0);
  // No key is given for this value, so both channels get the default of 1.
  EXPECT_EQ(static_cast<double>(c1.connectSpace), 1);
  EXPECT_EQ(static_cast<double>(c2.connectSpace), 1);
  EXPECT_EQ(c1.mode, vcConnect);
  EXPECT_EQ(c2.mode, vcSpace);
  EXPECT_DOUBLE_EQ(c1.maxDutyCycle, 50);
  // "bogus" is no number, and the duty cycle falls back to 100 percent.
  EXPECT_DOUBLE_EQ(c2.maxDutyCycle, 100);
  EXPECT_EQ(static_cast<double>(c1.maxLength), 1);
  EXPECT_EQ(c1.flags, 0);  // 0.5 truncates to 0
  // 1.7 truncates to 1 and sets the flag for the second channel; the first has 0 in the same list.
  EXPECT_EQ(c2.flags, vcProtect);
  // Without selnumber a pattern has one state, and every channel gets one level to match.
  EXPECT_EQ(x.stateCount, 1u);
  EXPECT_EQ(c1.states.size(), 1u);
}

TEST(PulseConfigFile, StateLists) {
  struct Case {
    std::string selnumber;
    std::string ch0;
    std::string levels;
    bool bitSelection;
  };
  // "+" reads as on and an unknown letter as off, so "1,0,+,x" gives 1010. Missing levels are
  // filled with off and surplus ones are dropped. The empty entry after a trailing comma counts as
  // on, which is why "1," gives 1100, while an empty list gives 0000. A "$" selects bit selection,
  // and a count of 0 or below becomes 1.
  const std::vector<Case> cases = {
      {"4", "1,0,+,x", "1010", false}, {"4", "1,", "1100", false}, {"4", "$", "0000", true},
      {"4", " $", "0000", true},       {"4", "", "0000", false},   {"2", "1,1,1,1", "11", false},
      {"3", "0,+", "010", false},      {"0", "1", "1", false},     {"-3", "1", "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("selnumber " + c.selnumber + " ch0 '" + c.ch0 + "'");
    const SPulseConfig cfg = LoadText(
        "[general]\ncommands = cmd\n[cmd]\narguments = x\n"
        "[cmd/x]\nchannels = a@d\nselnumber = " +
        c.selnumber + "\nch0 = " + c.ch0 + "\n");
    const SPattern& x = cfg.commands.at(0).patterns.at(0);
    EXPECT_EQ(Levels(x.channels.at(0)), c.levels);
    EXPECT_EQ(x.bitSelection != 0, c.bitSelection);
    // The expected string has one character per state, so its length doubles as the expected state
    // count.
    EXPECT_EQ(x.stateCount, c.levels.size());
  }
}

TEST(PulseConfigFile, HugeStateCountIsBoundedAndRefused) {
  CaptureLog log;
  const SPulseConfig cfg = LoadText(
      "[general]\ncommands = cmd\n[cmd]\narguments = x\n"
      "[cmd/x]\nchannels = a@d\nselnumber = 4000000000\n");
  // Bounded at 2^20, which is still more than a configuration may hold.
  EXPECT_TRUE(cfg.commands.empty());
  // The message names the bounded count, 1048576, and not the 4000000000 that stands in the file.
  EXPECT_THAT(log.Texts(mlError),
              Contains("Pattern x: 1048576 states on 1 channels are more than a configuration may "
                       "hold (262144 states of all channels together); the file is refused."));
}

// A few bytes of file or block must not ask for a configuration that would
// cost hundreds of megabytes to build, write back and send to every client:
// the states of all patterns together are bounded by what the pattern
// editor can make, and a file that would pass the bound is refused whole
// with a line before anything is built: the configuration held before
// stays, never a cut one.
TEST(PulseConfigFile, AFewBytesAskingForMillionsOfStatesAreRefused) {
  struct Case {
    std::string patterns;                    // sections after [cmd]
    std::vector<std::uint32_t> stateCounts;  // empty: refused
  };
  // The bound is 262144 states over all channels. Four channels of 65536 meet it exactly, and with
  // 65537 they need 262148 and are refused. Fourteen channels of 16384 make 229376 and fit. In the
  // last case each pattern needs 160000, but the two together need 320000.
  const std::vector<Case> cases = {
      // 97 bytes that ask for 4 x 2^20 states.
      {"arguments = x\n[cmd/x]\nchannels = A,B,C,D\nselnumber = 1048576\n", {}},
      {"arguments = x\n[cmd/x]\nchannels = A,B,C,D\nselnumber = 65536\n", {65536}},
      {"arguments = x\n[cmd/x]\nchannels = A,B,C,D\nselnumber = 65537\n", {}},
      // A bit-selection pattern of 14 channels and all its 16384 states.
      {"arguments = x\n[cmd/x]\nchannels = " + std::string("A,B,C,D,E,F,G,H,I,J,K,L,M,N") +
           "\nselnumber = 16384\nch0 = $\n",
       {16384}},
      // Each fits; together they do not: the file is refused.
      {"arguments = x,y\n[cmd/x]\nchannels = A,B\nselnumber = 80000\n"
       "[cmd/y]\nchannels = A,B\nselnumber = 80000\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patterns);
    CaptureLog log;
    const SPulseConfig cfg = LoadText("[general]\ncommands = cmd\n[cmd]\n" + c.patterns);
    if (c.stateCounts.empty()) {
      EXPECT_TRUE(cfg.commands.empty());
      // One line tells which pattern is too large, the other that the file is refused.
      EXPECT_EQ(log.Texts(mlError).size(), 2u);
      continue;
    }
    ASSERT_EQ(cfg.commands.at(0).patterns.size(), c.stateCounts.size());
    for (std::size_t i = 0; i < c.stateCounts.size(); ++i) {
      const SPattern& p = cfg.commands[0].patterns[i];
      EXPECT_EQ(p.stateCount, c.stateCounts[i]);
      for (const auto& ch : p.channels) EXPECT_EQ(ch.states.size(), c.stateCounts[i]);
    }
    // The bound is inclusive, since the case of exactly 262144 states has to load.
    EXPECT_LE(cfg.StateCells(), SPattern::kMaxStateCells);
    EXPECT_TRUE(log.Texts(mlError).empty());
  }
}

// What the pattern editor makes at its most, 512 channels of 512 states,
// loads; one state more is refused whole, the configuration held before is
// kept, and a save writes that one, leaving the refused file as it was.
TEST(PulseConfigFile, AConfigurationOverTheBoundIsRefusedWholeAndNeverSavedCut) {
  std::string channels, levels;
  // The names run from A0 to A511 and are joined by commas without one at the front, because an
  // extra comma could be read as an extra channel.
  for (std::uint32_t i = 0; i < SPattern::kEditorMaxChannels; ++i)
    channels += (i ? ",A" : "A") + std::to_string(i);
  for (std::uint32_t s = 0; s < SPattern::kEditorMaxStates; ++s) levels += s ? ",1" : "1";
  // Only the state count varies. The level list always has kEditorMaxStates entries, so the larger
  // file is over the bound through its count alone.
  const auto text = [&](std::uint32_t states) {
    return "[general]\nname = big\ncommands = cmd\n[cmd]\narguments = x\n[cmd/x]\nchannels = " +
           channels + "\nselnumber = " + std::to_string(states) + "\nch0 = " + levels + "\n";
  };
  const SPulseConfig most = LoadText(text(SPattern::kEditorMaxStates));
  ASSERT_EQ(most.commands.size(), 1u);
  // 512 channels of 512 states are 262144, exactly the bound, so the largest pattern the editor
  // can make still loads.
  EXPECT_EQ(most.StateCells(), SPattern::kMaxStateCells);

  CaptureLog log;
  const std::string dir = ScratchDir();
  std::ofstream(dir + "/held.cfp", std::ios::binary)
      << "[general]\nname = held\ncommands = cmd\n[cmd]\narguments = x\n[cmd/x]\nchannels = "
         "a@d\nselnumber = 2\nch0 = 1,0\n";
  const std::string over = text(SPattern::kEditorMaxStates + 1);
  std::ofstream(dir + "/over.cfp", std::ios::binary) << over;
  SPulseConfig cfg;
  cfg.Load(dir, "held.cfp");
  // The second load goes into the object that already holds a configuration; a fresh object could
  // not show that the old one is kept.
  cfg.Load(dir, "over.cfp");
  EXPECT_EQ(cfg.name, "held");
  // The name has to stay with the configuration it belongs to. Had it changed to over.cfp, the
  // save below would write the small configuration over the refused file.
  EXPECT_EQ(cfg.fileName, "held.cfp");
  ASSERT_EQ(cfg.commands.size(), 1u);
  EXPECT_EQ(cfg.commands[0].patterns.at(0).stateCount, 2u);
  EXPECT_THAT(log.Texts(mlError),
              Contains("Pulse configuration file '" + dir +
                       "/over.cfp' is refused; the configuration loaded before is kept."));
  ASSERT_TRUE(cfg.Save(dir, cfg.fileName));
  // The refused file is compared byte for byte with what was written before.
  EXPECT_EQ(ReadFile(dir + "/over.cfp"), over);
}

TEST(PulseConfigFile, EmptyArgumentListIsLogged) {
  CaptureLog log;
  // There is no [cmd] section, so the first command has no arguments. It is kept with an empty
  // pattern list, and the next command is still read.
  const SPulseConfig cfg = LoadText("[general]\ncommands = cmd,other\n[other]\narguments = a\n");
  ASSERT_EQ(cfg.commands.size(), 2u);
  EXPECT_TRUE(cfg.commands[0].patterns.empty());
  EXPECT_EQ(cfg.commands[1].patterns.size(), 1u);
  EXPECT_THAT(log.messages,
              Contains(Pair("SPulseCommand", "Empty arguments list in cmd command.")));
}

TEST(PulseConfigFile, SaveThenLoadIsIdentical) {
  CaptureLog log;
  SPulseConfig cfg = Sample();
  const std::string dir = ScratchDir();
  // Stale content under the target name must not survive the save.
  std::ofstream(dir + "/round.cfp") << "[stale]\nkey = 1\n";
  ASSERT_TRUE(cfg.Save(dir, "round.cfp"));
  EXPECT_THAT(log.messages, Contains(Pair("SPulseConfig", "Pulse configuration file '" + dir +
                                                              "/round.cfp' is saved.")));
  const std::string first = ReadFile(dir + "/round.cfp");
  // A save replaces the whole file instead of merging its keys into what is there.
  EXPECT_EQ(first.find("[stale]"), std::string::npos);

  SPulseConfig loaded;
  loaded.Load(dir, "round.cfp");
  ExpectSameConfig(cfg, loaded);
  EXPECT_EQ(loaded.fileName, "round.cfp");

  ASSERT_TRUE(loaded.Save(dir, "round2.cfp"));
  // Comparing a second generation by bytes catches values that drift a little with each save,
  // which the tolerances in ExpectSameConfig would let through.
  EXPECT_EQ(ReadFile(dir + "/round2.cfp"), first);
}

TEST(PulseConfigFile, SaveWritesGeneralKeysAndPatternLists) {
  SPulseConfig cfg = Sample();
  const std::string dir = ScratchDir();
  ASSERT_TRUE(cfg.Save(dir, "keys.cfp"));
  SIniFileEx ini(dir + "/keys.cfp");
  // Save separates names with spaces; Load takes commas as well, as other cases here show.
  EXPECT_EQ(ini.ReadString("general", "commands", ""), "pulse bos");
  EXPECT_EQ(ini.ReadString("general", "eos", ""), "End");
  EXPECT_EQ(ini.ReadString("general", "RepTime", ""), "None");
  EXPECT_EQ(ini.ReadString("general", "reptype", ""), "Fixed");
  EXPECT_EQ(ini.ReadString("pulse", "arguments", ""), "x phase");
  // The space keeps the two outputs of the first channel together, and the comma begins the second
  // channel.
  EXPECT_EQ(ini.ReadString("pulse/x", "channels", ""), "TTL1@Dummy TTL2@Dummy,1@phase@pulse");
  EXPECT_EQ(ini.ReadString("pulse/x", "type", ""), "connect,potential");
  EXPECT_EQ(ini.ReadString("pulse/x", "dutycycle", ""), "12.5 %,12.5 %");
  // Each flag has a list of its own with 0 or 1 per channel. In Sample only the first channel has
  // vcPolarity and only the second vcProtect, so the two lists are mirror images.
  EXPECT_EQ(ini.ReadString("pulse/x", "polarity", ""), "1,0");
  EXPECT_EQ(ini.ReadString("pulse/x", "protect", ""), "0,1");
  EXPECT_EQ(ini.ReadString("pulse/x", "ch0", ""), "1,0,1");
  EXPECT_EQ(ini.ReadString("pulse/x", "selnumber", ""), "3");
  // The tail is written although x is not movable, so switching the pattern back later does not
  // lose the value.
  EXPECT_TRUE(ini.ValueExists("pulse/x", "tail"));
  // A bit-selection pattern stores the mark instead of its levels.
  EXPECT_EQ(ini.ReadString("pulse/phase", "ch0", ""), "$");
  std::vector<std::string> sections;
  ini.ReadSections(sections);
  EXPECT_EQ(sections.front(), "general");
}

TEST(PulseConfigFile, LoneChannelWithoutHardwareTextSurvives) {
  SPulseConfig cfg = Sample();
  SPattern& b = cfg.commands[1].patterns[0];
  // The single channel has no hardware text, so its channels list is empty in the file. It must
  // still come back as one channel and not as none.
  b.channels.resize(1);
  b.channels[0].path = "1@b@bos";
  b.channels[0].states.assign(1, true);
  const std::string dir = ScratchDir();
  ASSERT_TRUE(cfg.Save(dir, "lone.cfp"));
  SPulseConfig loaded;
  loaded.Load(dir, "lone.cfp");
  ASSERT_EQ(loaded.commands[1].patterns[0].channels.size(), 1u);
  EXPECT_EQ(Levels(loaded.commands[1].patterns[0].channels[0]), "1");
}

TEST(PulseConfigFile, SaveIntoMissingDirectoryFails) {
  CaptureLog log;
  SPulseConfig cfg = Sample();
  // Save reports failure through its return value and does not create missing directories.
  EXPECT_FALSE(cfg.Save(ScratchDir() + "/no/such/dir", "x.cfp"));
  ASSERT_FALSE(log.messages.empty());
  EXPECT_EQ(log.messages[0].first, "SPulseConfig");
  EXPECT_EQ(log.levels[0], 2);
  // A failed save must not also claim success in the log.
  for (const auto& m : log.messages) EXPECT_EQ(m.second.find("is saved"), std::string::npos);
}

TEST(PulseConfigFile, DummyExampleLoads) {
  CaptureLog log;
  SPulseConfig cfg;
  const std::string data = MORVASK_TEST_DATA_DIR;  // <source>/tests/data
  // The examples directory lies beside tests in the source tree, so "/tests/data" is cut off the
  // end of the data path first.
  cfg.Load(data.substr(0, data.rfind("/tests/data")) + "/examples", "dummy.cfp");
  EXPECT_EQ(cfg.GetConfigName(), "dummy");
  ASSERT_EQ(cfg.commands.size(), 3u);
  EXPECT_EQ(cfg.FindCommandIndex("scope"), 2u);
  const SPattern* phase = cfg.FindCommand("pulse")->FindPattern("phase");
  ASSERT_NE(phase, nullptr);
  EXPECT_EQ(phase->stateCount, 4u);
  EXPECT_EQ(Levels(phase->channels.at(1)), "0011");
  EXPECT_EQ(phase->channels[0].mode, vcConnect);
  EXPECT_TRUE(cfg.FindCommand("detect")->patterns.at(0).movable);
  // Index 2 is the scope command, as the lookup above confirms.
  EXPECT_NEAR(static_cast<double>(cfg.GetMaxChannelLength(2)), 100e-9, 1e-20);
  for (const auto& c : cfg.commands)
    for (const auto& p : c.patterns)
      for (const auto& ch : p.channels) {
        ASSERT_EQ(ch.hardChannels.size(), 1u) << ch.path;
        EXPECT_EQ(ch.hardChannels[0].deviceName, "Dummy");
      }
  // The example has to load without a single log line, warnings included.
  EXPECT_TRUE(log.messages.empty());
}

// ------------------------------------------------------------------- lookups

TEST(PulseConfig, Lookups) {
  CaptureLog log;
  SPulseConfig cfg = LoadText(
      "[general]\ncommands = cmd\n[cmd]\narguments = x y\n"
      "[cmd/x]\nchannels = a@d,b@d\nlength = 10 ns, 30 ns\n"
      "[cmd/y]\nchannels = c@d\nlength = 20 ns\n");
  EXPECT_EQ(cfg.FindCommandIndex("cmd"), 0u);
  // 255 means that the command is not found, the same answer that the compiler's command lookup
  // gives.
  EXPECT_EQ(cfg.FindCommandIndex("nope"), 255u);
  EXPECT_EQ(cfg.FindCommand("nope"), nullptr);
  // The longest channel of all patterns counts: x has 10 and 30 ns and y has 20 ns, so the result
  // is 30 ns.
  EXPECT_NEAR(static_cast<double>(cfg.GetMaxChannelLength(0)), 30e-9, 1e-20);
  // An index past the last command gives 0 instead of reading beyond the list.
  EXPECT_EQ(static_cast<double>(cfg.GetMaxChannelLength(5)), 0);

  SVirtChannel* ch = cfg.FindChannel("2@x@cmd");
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(ch->path, "2@x@cmd");
  // The result points into the configuration itself and is not a copy. Channel numbers in a path
  // start at 1, so "2" is the element at index 1.
  EXPECT_EQ(ch, &cfg.commands[0].patterns[0].channels[1]);
  EXPECT_TRUE(log.messages.empty());

  struct Bad {
    std::string path;
    std::string message;  // empty: nothing logged
  };
  // A message appears only when command and pattern exist and a channel is named that the pattern
  // does not have. An empty channel part, an unknown pattern or command and a path with too few
  // parts all give null in silence.
  const std::vector<Bad> bad = {
      {"0@x@cmd", "Pattern x does not contain 0 channel."},
      {"3@x@cmd", "Pattern x does not contain 3 channel."},
      {"z@x@cmd", "Pattern x does not contain z channel."},
      {"@x@cmd", ""},
      {"1@q@cmd", ""},
      {"1@x@nope", ""},
      {"1@x", ""},
      {"", ""},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.path);
    // Without this, a message from an earlier path could satisfy or spoil the check for the next
    // one.
    log.messages.clear();
    EXPECT_EQ(cfg.FindChannel(b.path), nullptr);
    if (b.message.empty())
      EXPECT_TRUE(log.messages.empty());
    else
      EXPECT_THAT(log.messages, Contains(Pair("SPulseConfig", b.message)));
  }
}

TEST(PulseConfig, AddAndDeleteByName) {
  CaptureLog log;
  SPulseConfig cfg;
  EXPECT_TRUE(cfg.AddCommand("a"));
  EXPECT_FALSE(cfg.AddCommand("a"));
  EXPECT_THAT(log.messages,
              Contains(Pair("SPulseConfig", "Command with the name a already exist.")));
  // Lookups are case-sensitive, but a name that differs only in letter case
  // would share the command's section of the file.
  EXPECT_EQ(cfg.FindCommand("A"), nullptr);
  EXPECT_FALSE(cfg.AddCommand("A"));
  EXPECT_THAT(log.messages,
              Contains(Pair("SPulseConfig", "Command A differs from a only in letter case.")));
  EXPECT_TRUE(cfg.AddCommand("B"));
  EXPECT_EQ(cfg.commands.size(), 2u);

  // The reference is used only until the patterns are done; deleting the command further down
  // makes it invalid.
  SPulseCommand& a = cfg.commands[0];
  EXPECT_TRUE(a.AddPattern("p"));
  EXPECT_FALSE(a.AddPattern("p"));
  EXPECT_THAT(log.messages,
              Contains(Pair("SPulseCommand", "Pattern with the name p already exist.")));
  EXPECT_EQ(a.patterns.size(), 1u);
  EXPECT_EQ(a.FindPattern("p")->GetName(), "p");
  EXPECT_FALSE(a.DeletePattern("q"));
  EXPECT_TRUE(a.DeletePattern("p"));
  EXPECT_TRUE(a.patterns.empty());

  // Deleting compares letter case as well, so "b" does not remove "B".
  EXPECT_FALSE(cfg.DeleteCommand("b"));
  EXPECT_TRUE(cfg.DeleteCommand("a"));
  EXPECT_EQ(cfg.commands.size(), 1u);
  EXPECT_EQ(cfg.commands[0].GetName(), "B");
}

TEST(PulseConfig, NamesASavedFileCannotKeepAreRefused) {
  struct Case {
    const char* what;
    // Tries the addition on a fresh Sample and returns what the method reported.
    std::function<bool(SPulseConfig&)> add;
    std::pair<const char*, const char*> message;
  };
  const Case cases[] = {
      {"pattern without a name",
       [](SPulseConfig& c) { return c.commands[0].AddPattern(""); },
       {"SPulseCommand", "Pattern without a name in pulse command."}},
      {"pattern differing in case",
       [](SPulseConfig& c) { return c.commands[0].AddPattern("PHASE"); },
       {"SPulseCommand", "Pattern PHASE of pulse command differs from phase only in letter case."}},
      {"command differing in case",
       [](SPulseConfig& c) { return c.AddCommand("Bos"); },
       {"SPulseConfig", "Command Bos differs from bos only in letter case."}},
      {"command without a name",
       [](SPulseConfig& c) { return c.AddCommand(""); },
       {"SPulseConfig", "Command without a name."}},
  };
  for (const auto& c : cases) {
    CaptureLog log;
    SPulseConfig cfg = Sample();
    SSerialBlock before(0);
    // Writing everything out before and after gives a byte-wise picture of the configuration, so a
    // change in any serialized field would show, not just one in the name lists.
    cfg.Serialize(before, false);
    EXPECT_FALSE(c.add(cfg)) << c.what;
    SSerialBlock after(0);
    cfg.Serialize(after, false);
    EXPECT_EQ(after.Bytes, before.Bytes) << c.what << ": nothing changes";
    EXPECT_THAT(log.messages, Contains(Pair(c.message.first, c.message.second))) << c.what;
    EXPECT_EQ(log.levels.back(), mlError) << c.what;
  }

  // The same names in received items are left out.
  CaptureLog log;
  SPulseConfig cfg = Sample();
  // Item 81 adds a command and 79 selects one by name, with its contents following in 80. Inside,
  // 5 adds a pattern and the next 4 fills it. Since "X" is refused, nothing is selected for that
  // 4, and its default state of 9 must not land in the existing x, which keeps 1.
  cfg.Deserialize(
      Packed(0, {TextItem(81, "PULSE"), TextItem(79, "pulse"),
                 Packed(80, {TextItem(5, "X"), Packed(4, {IntItem(1, 9)}), TextItem(5, "")})}));
  ASSERT_EQ(cfg.commands.size(), 2u);
  ASSERT_EQ(cfg.commands[0].patterns.size(), 2u);
  EXPECT_EQ(cfg.commands[0].patterns[0].defaultState, 1)
      << "the refused pattern's block is ignored";
}

TEST(PulseConfigFile, EntriesASaveWouldLoseAreLeftOut) {
  // "phase/" names its pattern by the empty part after the "/"; "Pulse" and
  // "MW" would share the sections of "pulse" and "mw".
  CaptureLog log;
  const SPulseConfig cfg = LoadText(
      "[general]\ncommands = pulse Pulse\n"
      "[pulse]\narguments = mw,,phase/ MW x\n"
      "[pulse/mw]\nchannels = a@d\n[pulse/x]\nchannels = b@d\n");
  ASSERT_EQ(cfg.commands.size(), 1u);
  const SPulseCommand& pulse = cfg.commands[0];
  ASSERT_EQ(pulse.patterns.size(), 2u);
  EXPECT_EQ(pulse.patterns[0].name, "mw");
  EXPECT_EQ(pulse.patterns[1].name, "x");
  // The pattern after the refused ones still gets the values of its own section.
  EXPECT_EQ(pulse.patterns[1].channels.at(0).hardText, "b@d");
  EXPECT_THAT(log.messages,
              Contains(Pair("SPulseCommand", "Pattern without a name in pulse command.")));
  EXPECT_THAT(log.messages,
              Contains(Pair("SPulseCommand",
                            "Pattern MW of pulse command differs from mw only in letter case.")));
  EXPECT_THAT(
      log.messages,
      Contains(Pair("SPulseConfig", "Command Pulse differs from pulse only in letter case.")));

  // What is left saves and loads again unchanged.
  SPulseConfig loaded = cfg;
  const std::string dir = ScratchDir();
  ASSERT_TRUE(loaded.Save(dir, "left-out.cfp"));
  const std::string first = ReadFile(dir + "/left-out.cfp");
  SPulseConfig again;
  again.Load(dir, "left-out.cfp");
  ASSERT_TRUE(again.Save(dir, "left-out2.cfp"));
  // Two saves with a load between them give the same bytes, so no name that was kept collides in
  // the file.
  EXPECT_EQ(ReadFile(dir + "/left-out2.cfp"), first);
  EXPECT_EQ(again.commands.at(0).patterns.size(), 2u);
}

// -------------------------------------------------------------- serial items

TEST(PulseConfigItems, FullWriteReproducesTheConfiguration) {
  SPulseConfig cfg = Sample();
  cfg.fileName = "sample.cfp";
  // Resolved indices travel with the hard channels.
  cfg.commands[0].patterns[0].channels[0].hardChannels[1].deviceIndex = 3;
  cfg.commands[0].patterns[0].channels[0].hardChannels[1].outputIndex = 7;
  cfg.commands[0].patterns[0].channels[0].valid = 1;
  SSerialBlock block(0);
  // With false everything is written, whatever the change marks say; true writes only marked
  // items.
  cfg.Serialize(block, false);

  SPulseConfig copy;
  const std::uint32_t bits = copy.Deserialize(block);
  // The returned bits tell the receiver which kinds of values arrived and whether an item could
  // not be read.
  EXPECT_EQ(bits & pcItemFailed, 0u);
  EXPECT_TRUE(bits & pcStructure);
  EXPECT_TRUE(bits & pcTiming);
  ExpectSameConfig(cfg, copy);
  EXPECT_EQ(copy.fileName, "sample.cfp");
  const auto& h = copy.commands[0].patterns[0].channels[0].hardChannels[1];
  EXPECT_EQ(h.deviceIndex, 3);
  EXPECT_EQ(h.outputIndex, 7);
  EXPECT_EQ(copy.commands[0].patterns[0].channels[0].valid, 1);
  // Extended values travel exactly.
  EXPECT_EQ(copy.dwellTime, cfg.dwellTime);
  EXPECT_EQ(copy.commands[0].patterns[0].channels[1].lead,
            cfg.commands[0].patterns[0].channels[1].lead);
}

TEST(PulseConfigItems, ChangedOnlyWritesWhatChanged) {
  SPulseConfig cfg = Sample();
  SSerialBlock block(0);
  // Sample has cleared its marks, so there is nothing to send.
  cfg.Serialize(block, true);
  EXPECT_TRUE(ItemIds(block).empty());

  // Renaming a pattern selects it by index, an edit of another by name.
  cfg.commands[0].patterns[0].SetName("renamed");
  // Writing to the field directly leaves no trace. The item number has to be marked, and pcChanged
  // has to be set on the pattern and on the command above it, or the write would pass the edit by.
  // SetName does all this by itself.
  cfg.commands[0].patterns[1].MarkItem(10);
  cfg.commands[0].patterns[1].changes |= pcChanged;
  cfg.commands[0].patterns[1].tail = 3e-8;
  cfg.commands[0].changes |= pcChanged;
  cfg.Serialize(block, true);
  // 79 names the command and 80 holds what changed in it.
  EXPECT_EQ(ItemIds(block), (std::vector<int>{79, 80}));
  const SItemList command = Unpack(Unpack(block)[1]);
  std::vector<int> ids;
  for (const auto& item : command) ids.push_back(item.Id);
  // Items 2 and 3 select a pattern by index and by name, and each 4 carries its contents. The
  // renamed pattern has to go by index, because the receiver still knows it under its old name.
  EXPECT_EQ(ids, (std::vector<int>{2, 4, 3, 4}));

  SPulseConfig mirror = Sample();
  const std::uint32_t bits = mirror.Deserialize(block);
  EXPECT_EQ(mirror.commands[0].patterns[0].name, "renamed");
  EXPECT_DOUBLE_EQ(mirror.commands[0].patterns[1].tail, 3e-8);
  EXPECT_TRUE(bits & pcTailOffset);
  EXPECT_EQ(bits & pcItemFailed, 0u);
}

TEST(PulseConfigItems, StateCountTravelsWhenItChanged) {
  SPulseConfig cfg = Sample();
  SPattern& x = cfg.commands[0].patterns[0];
  // Changing the count through this method also resizes the levels of every channel, which a plain
  // write to stateCount would not do.
  x.SetStateCount(5);
  cfg.commands[0].changes |= pcChanged;
  SSerialBlock block(0);
  cfg.Serialize(block, true);

  SPulseConfig mirror = Sample();
  mirror.Deserialize(block);
  const SPattern& m = mirror.commands[0].patterns[0];
  EXPECT_EQ(m.stateCount, 5u);
  for (const auto& ch : m.channels) EXPECT_EQ(ch.states.size(), 5u);
  // The first channel had 101; the two new states are filled with off.
  EXPECT_EQ(Levels(m.channels[0]), "10100");

  // Unchanged state counts stay off the wire.
  cfg.ClearChanges();
  // Another item is marked so that the pattern is written again, this time without a changed state
  // count.
  cfg.commands[0].patterns[0].MarkItem(1);
  cfg.commands[0].patterns[0].changes |= pcChanged;
  cfg.commands[0].changes |= pcChanged;
  cfg.Serialize(block, true);
  // Each level holds a selecting item followed by the contents, so index 1 is taken twice: first
  // the command's block, then the pattern's.
  const SItemList pattern = Unpack(Unpack(Unpack(block)[1])[1]);
  for (const auto& item : pattern) EXPECT_NE(item.Id, 6);
}

TEST(PulseConfigItems, AddingAnExistingCommandAddsNothing) {
  CaptureLog log;
  SPulseConfig cfg = Sample();
  const auto bits = cfg.Deserialize(Packed(0, {TextItem(81, "pulse")}));
  EXPECT_EQ(cfg.commands.size(), 2u);
  EXPECT_THAT(log.messages,
              Contains(Pair("SPulseConfig", "Command with the name pulse already exist.")));
  // A duplicate name is refused with a message but does not count as an unreadable item.
  EXPECT_EQ(bits & pcItemFailed, 0u);

  cfg.ClearChanges();
  // One command is added and one is deleted in the same list, so the size stays 2 and only the
  // names show that both took effect.
  cfg.Deserialize(Packed(0, {TextItem(81, "new"), TextItem(82, "bos")}));
  ASSERT_EQ(cfg.commands.size(), 2u);
  EXPECT_EQ(cfg.commands[1].name, "new");
  // A later changed-only write carries the new command list to the clients.
  SSerialBlock block(0);
  cfg.Serialize(block, true);
  SPulseConfig mirror = Sample();
  // The mirror still has "bos", so the block has to carry enough to remove it as well as to add
  // "new".
  mirror.Deserialize(block);
  ASSERT_EQ(mirror.commands.size(), 2u);
  EXPECT_EQ(mirror.commands[1].name, "new");
}

TEST(PulseConfigItems, MalformedChannelItemFailsAndLaterItemsApply) {
  SPulseConfig cfg = Sample();
  SSerialBlock channel(4);
  // The three items are one that is too short followed by two good ones, to show that reading goes
  // on after a failure within the same channel.
  STCPIPSerialBlock::PackItems(channel,
                               {IntItem(9, 1) /* 4 bytes: too short for an extended value */,
                                LongDoubleItem(10, 7e-9L), IntItem(3, vcUpDown)});
  SSerialBlock pattern(80);
  SSerialBlock patternItem(4);
  // Item 3 selects the channel by its index, counted from 0, so 1 is the second channel of x.
  STCPIPSerialBlock::PackItems(patternItem, {IntItem(3, 1), channel});
  STCPIPSerialBlock::PackItems(pattern, {TextItem(3, "x"), patternItem});
  const auto bits =
      cfg.Deserialize(Packed(0, {TextItem(79, "pulse"), pattern, TextItem(64, "later")}));
  EXPECT_TRUE(bits & pcItemFailed);
  const SVirtChannel& ch = cfg.commands[0].patterns[0].channels[1];
  // The failed item is remembered with the value 2, in the same table that holds the change marks.
  EXPECT_EQ(ch.itemChanges.Get(9), 2);
  EXPECT_NEAR(static_cast<double>(ch.lead), -20e-9, 1e-20);  // untouched
  EXPECT_NEAR(static_cast<double>(ch.trail), 7e-9, 1e-20);
  EXPECT_EQ(ch.mode, vcUpDown);
  // The configuration name follows the damaged pattern in the outer list and is still applied.
  EXPECT_EQ(cfg.name, "later");
}

TEST(PulseConfigItems, CountsAreCheckedAgainstTheItemsPresent) {
  struct Case {
    std::string what;
    SSerialBlock block;
    // Checks that the part with the wrong count still has what Sample gave it.
    std::function<void(const SPulseConfig&)> unchanged;
  };
  auto channel = [](const SItemList& items) { return Packed(4, items); };
  // Wraps pattern items so that they reach pattern x of the pulse command, the place most of the
  // cases aim at.
  auto inX = [&](const SItemList& patternItems) {
    return Packed(0,
                  {TextItem(79, "pulse"), Packed(80, {TextItem(3, "x"), Packed(4, patternItems)})});
  };
  // Each block announces a count that its items do not back, such as a million commands with a
  // single block behind it, or three states with one level. Reading must fail without growing or
  // shrinking the list. A negative count and the largest 32-bit state count are refused in the
  // same way.
  const std::vector<Case> cases = {
      {"commands", Packed(0, {IntItem(77, 1000000), Packed(80, {})}),
       [](const SPulseConfig& c) { EXPECT_EQ(c.commands.size(), 2u); }},
      {"negative commands", Packed(0, {IntItem(77, -1)}),
       [](const SPulseConfig& c) { EXPECT_EQ(c.commands.size(), 2u); }},
      {"patterns",
       Packed(0, {TextItem(79, "pulse"), Packed(80, {IntItem(1, 70000), Packed(4, {})})}),
       [](const SPulseConfig& c) { EXPECT_EQ(c.commands[0].patterns.size(), 2u); }},
      {"channels", inX({IntItem(2, 1 << 30)}),
       [](const SPulseConfig& c) { EXPECT_EQ(c.commands[0].patterns[0].channels.size(), 2u); }},
      {"states", inX({IntItem(3, 0), channel({IntItem(4, 3), IntItem(6, 1)})}),
       [](const SPulseConfig& c) {
         EXPECT_EQ(Levels(c.commands[0].patterns[0].channels[0]), "101");
       }},
      {"hard channels", inX({IntItem(3, 0), channel({IntItem(7, 5)})}),
       [](const SPulseConfig& c) {
         EXPECT_EQ(c.commands[0].patterns[0].channels[0].hardChannels.size(), 2u);
       }},
      {"state count", inX({UIntItem(6, 0xFFFFFFFFu)}),
       [](const SPulseConfig& c) { EXPECT_EQ(c.commands[0].patterns[0].stateCount, 3u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SPulseConfig cfg = Sample();
    const auto bits = cfg.Deserialize(c.block);
    // The failure has to be reported too, since an unchanged list alone would look like a block
    // without news.
    EXPECT_TRUE(bits & pcItemFailed);
    c.unchanged(cfg);
  }
}

// A peer's block of a few hundred bytes that asks a pattern for 2^20 states
// on many channels is refused before the states are made; the configuration
// keeps what it held.
TEST(PulseConfigItems, ABlockAskingForMillionsOfStatesIsRefused) {
  auto inX = [&](const SItemList& patternItems) {
    return Packed(0,
                  {TextItem(79, "pulse"), Packed(80, {TextItem(3, "x"), Packed(4, patternItems)})});
  };
  SItemList sixteenEmpty = {IntItem(2, 16)};
  // An empty block per channel backs the announced 16, so the count passes its own check and only
  // the total of states can stop the block.
  for (int i = 0; i < 16; ++i) sixteenEmpty.push_back(Packed(4, {}));
  SItemList growAndMany = sixteenEmpty;
  growAndMany.push_back(UIntItem(6, 1u << 20));
  // The order is reversed here: 20000 states on the two existing channels are 40000 and fit, but
  // 16 channels raise that to 320000, above 262144. The bound has to be checked when channels are
  // added as well, not just when states are.
  SItemList manyAfterGrowth = {UIntItem(6, 20000)};
  manyAfterGrowth.push_back(IntItem(2, 16));
  for (int i = 0; i < 16; ++i) manyAfterGrowth.push_back(Packed(4, {}));
  const std::vector<std::pair<std::string, SSerialBlock>> cases = {
      {"2^20 states on the pattern's channels", inX({UIntItem(6, 1u << 20)})},
      {"16 channels, then 2^20 states", inX(growAndMany)},
      {"20000 states, then 16 channels", inX(manyAfterGrowth)},
  };
  for (const auto& [what, block] : cases) {
    SCOPED_TRACE(what);
    EXPECT_LT(block.Bytes.size(), 400u);
    CaptureLog log;
    SPulseConfig cfg = Sample();
    const auto bits = cfg.Deserialize(block);
    EXPECT_TRUE(bits & pcItemFailed);
    EXPECT_LE(cfg.StateCells(), SPattern::kMaxStateCells);
    const auto errors = log.Texts(mlError);
    // One refusal gives one line, however many channels the block asked for.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("are more than a configuration may hold"), std::string::npos);
    EXPECT_NE(errors[0].find("the block is refused."), std::string::npos);
    // What is written back to the clients stays small.
    SSerialBlock echo(0);
    cfg.Serialize(echo, false);
    // A full write of the result has to stay below what the largest allowed number of states would
    // take.
    EXPECT_LT(echo.Bytes.size(), SPattern::kMaxStateCells * SPattern::kStateItemBytes);
  }
}

TEST(PulseConfigItems, PatternAddAndDeleteItems) {
  CaptureLog log;
  SPulseConfig cfg = Sample();
  // Add "y" and fill it; adding "x" again is refused and its block ignored.
  const auto bits = cfg.Deserialize(Packed(
      0, {TextItem(79, "pulse"),
          Packed(80, {TextItem(5, "y"), Packed(4, {IntItem(7, 1), DoubleItem(10, 4e-9)}),
                      TextItem(5, "x"), Packed(4, {IntItem(1, 9)}), TextItem(6, "phase")})}));
  const SPulseCommand& pulse = cfg.commands[0];
  // Adding y and deleting phase leaves two patterns, with y moved up into the second place.
  ASSERT_EQ(pulse.patterns.size(), 2u);
  EXPECT_EQ(pulse.patterns[0].name, "x");
  // The ignored block carried a default state of 9, so 1 shows that it did not reach the existing
  // pattern.
  EXPECT_EQ(pulse.patterns[0].defaultState, 1);
  EXPECT_EQ(pulse.patterns[1].name, "y");
  EXPECT_EQ(pulse.patterns[1].movable, 1);
  EXPECT_DOUBLE_EQ(pulse.patterns[1].tail, 4e-9);
  EXPECT_TRUE(bits & pcMovable);
  EXPECT_TRUE(bits & pcStructure);
  EXPECT_THAT(log.messages,
              Contains(Pair("SPulseCommand", "Pattern with the name x already exist.")));
}

TEST(PulseConfigItems, ClearChangesReachesEveryLevel) {
  SPulseConfig cfg = Sample();
  cfg.MarkItem(64);
  cfg.commands[0].patterns[0].channels[0].ParseHardChannels("a@b");
  // Marks are now set on the configuration, on a channel and on a hard channel, the deepest level,
  // before all of them are cleared by one call at the top.
  cfg.commands[0].patterns[0].channels[0].hardChannels[0].changes = 1;
  cfg.ClearChanges();
  SSerialBlock block(0);
  cfg.Serialize(block, true);
  EXPECT_TRUE(ItemIds(block).empty());
  // The empty block alone would not prove this: a mark left deep below a cleared parent might not
  // be written and would stay unseen.
  EXPECT_EQ(cfg.commands[0].patterns[0].channels[0].itemChanges.Get(1), 0);
  EXPECT_EQ(cfg.commands[0].patterns[0].channels[0].hardChannels[0].changes, 0u);
}

TEST(HardChannelItems, RoundTripAndDamage) {
  SHardChannel h;
  h.Parse("out@dev");
  h.deviceIndex = 2;
  h.outputIndex = 4;
  h.flag = 1;
  SSerialBlock item(8);
  h.Serialize(item);
  SHardChannel copy;
  // Zero means that everything was read; other values have bits for what is missing or damaged.
  EXPECT_EQ(copy.Deserialize(item), 0u);
  EXPECT_EQ(copy.outputName, "out");
  EXPECT_EQ(copy.deviceName, "dev");
  EXPECT_EQ(copy.deviceIndex, 2);
  EXPECT_EQ(copy.outputIndex, 4);
  EXPECT_EQ(copy.flag, 1);

  SHardChannel empty;
  // An item list without any content is reported as a failure and does not quietly give a blank
  // channel.
  EXPECT_EQ(empty.Deserialize(Packed(8, {})), 1u);
  SHardChannel bad;
  EXPECT_TRUE(bad.Deserialize(Packed(8, {TextItem(2, "x")})) & 0x2);
}

TEST(PulseConfigItems, ItemsShareAListWithOtherItems) {
  // The spectrometer sends its own items and the configuration's in one list.
  const SPulseConfig cfg = Sample();
  // These ids do not belong to the configuration at this level, so ReadItems has to pass over them
  // without reporting a failure.
  SItemList items = {TextItem(0, "image item"), IntItem(5, 42)};
  // The items are appended, so what the caller put into the list before must stay in front.
  cfg.WriteItems(items, false);
  SPulseConfig copy;
  EXPECT_EQ(copy.ReadItems(items) & pcItemFailed, 0u);
  ExpectSameConfig(cfg, copy);
}

// These edits go through methods that pass the change up to the pattern, command and
// configuration. A changed-only write starts at the top, so an edit that did not mark its parents
// would not be sent.
TEST(PulseConfigItems, EditsBelowAnUnchangedParentReachTheMirror) {
  struct Case {
    const char* what;
    std::function<void(SPulseConfig&)> edit;
    // Looks at the receiving side for the value that the edit set.
    std::function<bool(const SPulseConfig&)> arrived;
  };
  const Case cases[] = {
      {"pattern name", [](SPulseConfig& c) { c.commands[0].patterns[1].SetName("renamed"); },
       [](const SPulseConfig& c) { return c.commands[0].patterns[1].name == "renamed"; }},
      {"hardware text",
       [](SPulseConfig& c) {
         c.commands[0].patterns[0].channels[0].ParseHardChannels("TTL7@Dummy");
       },
       [](const SPulseConfig& c) {
         const SVirtChannel& ch = c.commands[0].patterns[0].channels[0];
         return ch.hardText == "TTL7@Dummy" && ch.hardChannels.size() == 1 &&
                ch.hardChannels[0].outputName == "TTL7";
       }},
      {"valid flag", [](SPulseConfig& c) { c.commands[0].patterns[1].channels[0].SetValid(true); },
       [](const SPulseConfig& c) { return c.commands[0].patterns[1].channels[0].valid == 1; }},
  };
  for (const auto& c : cases) {
    SPulseConfig cfg = Sample();
    c.edit(cfg);
    // The question is put to the configuration although the edit was made levels below it.
    EXPECT_TRUE(cfg.HasChanges()) << c.what;
    SSerialBlock block(0);
    cfg.Serialize(block, true);
    // A new Sample differs from the edited one just by the edit, so the block must supply exactly
    // that.
    SPulseConfig mirror = Sample();
    EXPECT_EQ(mirror.Deserialize(block) & pcItemFailed, 0u) << c.what;
    EXPECT_TRUE(c.arrived(mirror)) << c.what;
    cfg.ClearChanges();
    EXPECT_FALSE(cfg.HasChanges()) << c.what;
  }
}

TEST(PulseConfigFile, ConfigurationBuiltInCodeKeepsItsTimesThroughASave) {
  // A configuration that never saw a file writes its times with the digits a
  // file without the key gets.
  SPulseConfig cfg;
  EXPECT_EQ(cfg.significantDigit, -10);
  cfg.AddCommand("pulse");
  cfg.commands[0].AddPattern("x");
  SVirtChannel ch;
  ch.path = "1@x@pulse";
  // At that resolution the value is written as about 1234.6 ns; with fewer digits the error would
  // be far larger than the tolerance below.
  ch.lead = 1234.5678e-9L;  // needs five digits at the 0.1 ns resolution of -10
  ch.ParseHardChannels("TTL1@Dummy");
  cfg.commands[0].patterns[0].channels.push_back(ch);
  ASSERT_TRUE(cfg.Save(ScratchDir(), "in-code.cfp"));
  SPulseConfig loaded;
  loaded.Load(ScratchDir(), "in-code.cfp");
  ASSERT_EQ(loaded.commands.size(), 1u);
  ASSERT_EQ(loaded.commands[0].patterns.at(0).channels.size(), 1u);
  // The tolerance is one step of 0.1 ns, which rounding 1234.5678 ns to that step cannot exceed.
  EXPECT_NEAR(static_cast<double>(loaded.commands[0].patterns[0].channels[0].lead), 1234.5678e-9,
              1e-10);
}
