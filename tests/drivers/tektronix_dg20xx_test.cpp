// The DG2020A driver on the scripted GPIB session: opening, keys, commands
// and the program transfer, byte for byte.
#include "drivers/pulse/tektronix_dg20xx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/ini_file.h"
#include "framework/scripted_bus.h"
#include "test_support.h"

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using DG = STektronixDG20xx;

// The commands that open a load and a reopen alike, in the order sent; two tests compare the first
// writes with this list, so a step added, dropped or moved in the driver must be changed here too.
// Entries are matched byte for byte: "MODE:UPD MAN\n" carries its own line feed while its
// neighbours have none.
const std::vector<std::string> kOpening = {
    "*IDN?",           "*CLS",           "DESE 255",          "*ESE 255",
    "*SRE 48",         "STOP",           "DEB:SNO:STAT OFF",  "SOUR:OSC:INT:PLL ON",
    "HEAD ON",         "VERB 1",         "OUTPUT?",           "HEAD OFF",
    "VERB OFF",        "MODE:UPD MAN\n", "DATA:BLOC:DEL:ALL", "DATA:SEQ:DEL:ALL",
    "MODE:STAT SINGLE"};

// Fixture for one device on a strictly scripted bus. A test calls Script() to lay down what the
// instrument takes and answers, then Open() with the configuration keys, then drives the device
// and compares the recorded writes. Replies left unasked fail a test unless it switches that check
// off, as tests do whose opening stops early or which script several openings.
class DG2020Test : public ScriptedDeviceTest<DG> {
protected:
  DG2020Test() : ScriptedDeviceTest("EMVISA", "DG") { ExpectEveryReplyUsedAtTheEnd(); }

  // An instrument whose pods are the given letters, each of the type.
  void Script(const std::string& pods = "A", const std::string& type = "TTL",
              const std::string& identity = "SONY/TEK,DG2020A,0,SCPI:95.0") {
    // The two queries are left out because they need an answer, which the Reply() calls below
    // give.
    for (const std::string& c : kOpening)
      if (c != "OUTPUT?" && c != "*IDN?") script->Accept(c);
    // Pod A heads the text whatever pods are asked for: "AC" gives ":OUTPUT:PODA:ASSIGN
    // 0;PODA:ASSIGN 0;PODC:ASSIGN 0", and "B" still names A before B. A pod named twice is asked
    // for its type once, as the opening test shows.
    std::string output = ":OUTPUT:PODA:ASSIGN 0";
    for (char pod : pods) output += std::string(";POD") + pod + ":ASSIGN 0";
    script->Reply("OUTPUT?", output + "\n");
    script->Reply("*IDN?", identity + "\n");
    for (char pod : pods) script->Reply(std::string(":OUTP:POD") + pod + ":TYPE?", type + "\n");
    // The closing clear is sent with a line feed, so the "*CLS" accepted from kOpening does not
    // cover it.
    script->Accept("*CLS\n");
  }

  // Loop record: sequences per shot and the passes of levels 1 and 2.
  void Loops(int32_t sequences, int32_t c1, int32_t c2, int32_t level2Size = 1) {
    SAcquisitionSlice record;
    // The sequences of a shot are the product of both sizes: Loops(2, 1, 1, 2) gives 2 and 1. The
    // division drops a remainder, so the count must be a multiple of level2Size.
    record.sizes[2] = level2Size;
    record.sizes[3] = sequences / level2Size;
    record.repeats[1] = c1;
    record.repeats[2] = c2;
    // The driver checks the layout here and throws SError for loops it can not play, so a refused
    // layout shows up in this helper and not at the transfer.
    device->SetLoopDimensions(record);
  }

  // Edges {output, tick, kind} of one sequence.
  struct Edge {
    // Output number counted from 0; output n is bit n of the pattern word.
    int32_t output;
    // Time in whole timebase units, turned into seconds when the edge is added.
    int64_t tick;
    uint8_t kind;
  };
  // Programs one sequence from scratch. Indices from 0 are the sequences of the shot, -2 is the
  // begin-of-run block and -1 the end-of-run block. Loops() must come first, since without a
  // layout the edges are refused. A failed assertion leaves only this helper, not the calling
  // test.
  void Sequence(int32_t index, const std::vector<Edge>& edges) {
    // With true the sequence is started anew and its earlier edges are dropped; with false it is
    // kept, and a transfer then sends nothing.
    device->SelectSequence(index, true);
    for (const Edge& e : edges)
      ASSERT_EQ(device->AddPulseEdge(index, e.output, e.tick * device->GetTimebase(), e.kind), 1);
  }
};

constexpr uint8_t kRise = SOutputImage::kEdgeRising;
constexpr uint8_t kFall = SOutputImage::kEdgeFalling;

// ------------------------------------------------------------------ opening

TEST_F(DG2020Test, OpeningInitialisesTheInstrumentAndFindsItsPods) {
  Script("AC");
  Open("Timebase = 5ns\nAssignPodA = 0,1");
  ASSERT_EQ(device->GetState(), SDeviceImage::kStateIdle) << ::testing::PrintToString(log.Texts());
  // The whole conversation is compared, so order counts: the fixed steps, one type query per pod,
  // the channel assignments, the clock and the closing clear. The clock follows from the timebase,
  // 1 / 5 ns = 2e+08 Hz.
  std::vector<std::string> expected = kOpening;
  for (const char* more : {":OUTP:PODA:TYPE?", ":OUTP:PODC:TYPE?", ":OUTP:PODA:CH0:ASSIG 0",
                           ":OUTP:PODA:CH1:ASSIG 1", ":SOUR:OSC:INT:FREQ 2e+08\n", "*CLS\n"})
    expected.push_back(more);
  EXPECT_EQ(script->Writes(), expected);
  // Each pod found brings 12 channels, so A and C give 24 and the last output is Ch23.
  EXPECT_EQ(device->GetChannelCount(), 24u);
  EXPECT_EQ(device->GetOutputCount(), 24);
  EXPECT_EQ(device->GetOutput(23)->GetName(), "Ch23");
  EXPECT_THAT(device->GetInfoText(SDeviceImage::kInfoDevice, 0),
              HasSubstr("SONY/TEK,DG2020A,0,SCPI:95.0\nChannels available 24. Pods available: "
                        "AC.\n"));
  EXPECT_THAT(log.Texts(mlNotice), Contains("24 channels found."));
  EXPECT_EQ(device->FindConfigKey("Timebase")->Value, "5 ns");
  // The stored list is filled up to the pod's 12 channels with -1, and the writes above show that
  // those entries send no assignment.
  EXPECT_EQ(device->FindConfigKey("AssignPodA")->Value, "0,1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1");
}

TEST_F(DG2020Test, AFailedInitialisationStepEndsTheOpenInDeviceError) {
  ExpectEveryReplyUsedAtTheEnd(false);  // the opening stops at the refused step
  Script();
  script->Refuse("SOUR:OSC:INT:PLL ON");
  Open();
  EXPECT_EQ(device->GetState(), SDeviceImage::kStateDeviceError);
  EXPECT_THAT(log.Texts(mlError), Contains("4. Device initialization error."));
  // The bus records a refused command as well, so the last write is the one that failed and
  // nothing followed it.
  EXPECT_EQ(script->Writes().back(), "SOUR:OSC:INT:PLL ON");
  // Commands are ignored in that state.
  script->ClearWrites();
  Set(DG::kCycles, 1);
  EXPECT_TRUE(script->Writes().empty());
}

// Asked what it is before anything else, at the load and at a reopen: the
// opening's steps (STOP, deleting every block and sequence) go only to an
// instrument that names a DG20xx; another gets the query alone, a line says
// why, and the device stays in communication error.
TEST_F(DG2020Test, OnlyADG20xxGetsTheOpeningSteps) {
  // An identity the instrument answers with, and whether the driver should go on with it.
  struct Case {
    std::string identity;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"SONY/TEK,DG2020A,0,SCPI:95.0", true},
      {"SONY/TEK,DG2030,0,SCPI:95.0", true},
      {"SONY/TEK,AWG2021,0,SCPI:95.0", false},
      {"Agilent Technologies,E4421B,1,1", false},
  };
  ExpectEveryReplyUsedAtTheEnd(false);  // a refused one is asked nothing else
  for (const Case& c : cases) {
    for (const bool atLoad : {true, false}) {
      SCOPED_TRACE(c.identity + (atLoad ? " at the load" : " at a reopen"));
      // A fresh bus for each round, so that no reply or write of the previous identity is left
      // over.
      NewBus();
      log.Clear();
      bool taken = false;
      if (atLoad) {
        Script("A", "TTL", c.identity);
        Open();
        taken = device->GetState() == SDeviceImage::kStateIdle;
      } else {
        // The load has to succeed first, so it gets the genuine identity; the reply queued next is
        // the one the reopen reads.
        Script();
        script->Reply("*IDN?", c.identity + "\n");  // after the load's
        Open();
        ASSERT_EQ(device->GetState(), SDeviceImage::kStateIdle);
        script->AcceptOthers();
        // Drops the load's writes, so that the first write checked below is the reopen's own.
        script->ClearWrites();
        taken = device->Reopen();
      }
      EXPECT_EQ(taken, c.taken);
      const std::vector<std::string> writes = script->Writes();
      ASSERT_FALSE(writes.empty());
      EXPECT_EQ(writes.front(), "*IDN?");
      if (c.taken) {
        EXPECT_GT(writes.size(), 1u);
        continue;
      }
      EXPECT_EQ(writes, std::vector<std::string>{"*IDN?"});
      EXPECT_THAT(log.Texts(mlError),
                  Contains(HasSubstr("The instrument answers as '" + c.identity + "'")));
      if (atLoad) EXPECT_EQ(device->GetState(), SDeviceImage::kStateCommError);
    }
  }
}

// A reopen runs the opening steps and sets the channels up again; the pods
// found at loading stay (other pods would take a reload).
TEST_F(DG2020Test, AReopenRunsTheOpeningAgainAndKeepsThePodsFound) {
  Script("AC");
  Open("AssignPodA = 0,1");
  ASSERT_EQ(device->GetState(), SDeviceImage::kStateIdle);
  // A reopen is back only when the instrument took every command of it.
  script->AcceptOthers();
  // From here on the record holds only the reopen, which can then be compared with kOpening from
  // its first entry.
  script->ClearWrites();
  ASSERT_TRUE(device->Reopen()) << ::testing::PrintToString(log.Texts());
  EXPECT_EQ(device->GetState(), SDeviceImage::kStateIdle);
  const std::vector<std::string> writes = script->Writes();
  // Must be an assertion that ends the test: the range built next would run past the end of a
  // shorter list.
  ASSERT_GT(writes.size(), kOpening.size());
  EXPECT_EQ(std::vector<std::string>(writes.begin(), writes.begin() + std::ssize(kOpening)),
            kOpening);
  EXPECT_THAT(writes, Not(Contains(":OUTP:PODA:TYPE?")));
  EXPECT_THAT(writes, Contains(":OUTP:PODA:CH1:ASSIG 1"));
  EXPECT_EQ(writes.back(), "*CLS\n");
  EXPECT_EQ(device->GetChannelCount(), 24u);
  EXPECT_EQ(device->GetOutputCount(), 24);

  // A refused step makes the reopen fail and puts the device in error, yet the channel count from
  // the load is kept.
  script->Refuse("STOP");
  EXPECT_FALSE(device->Reopen());
  EXPECT_EQ(device->GetState(), SDeviceImage::kStateDeviceError);
  EXPECT_EQ(device->GetChannelCount(), 24u);
}

// Pod A is named in the instrument's answer but its type query is refused, and pod B answers with
// the type ECL. Neither adds channels, and the device still ends up idle: missing pods are a
// warning, not an error.
TEST_F(DG2020Test, PodsTheInstrumentDoesNotReportGiveNoOutputs) {
  Script("B", "ECL");
  script->Refuse(":OUTP:PODA:TYPE?");
  Open();
  EXPECT_EQ(device->GetState(), SDeviceImage::kStateIdle);
  EXPECT_EQ(device->GetOutputCount(), 0);
  EXPECT_THAT(log.Texts(mlWarning), Contains("Pod initialization: Pod A not found)."));
  EXPECT_THAT(device->GetInfoText(SDeviceImage::kInfoDevice, 0),
              HasSubstr("Channels available 0. Pods available: none.\n"));
}

TEST_F(DG2020Test, KeysAreReadAndStoredInTheirNormalForm) {
  // Each case scripts the opening again behind the last one's.
  ExpectEveryReplyUsedAtTheEnd(false);
  struct Case {
    std::string keys;
    double timebase;
    std::string stored;
    std::vector<std::string> assigned;
  };
  // A missing or unreadable timebase becomes 100 ms, and one below 5 ns is raised to 5 ns. A
  // channel number the pod does not have is left out without moving the others: in "12,3" the 12
  // is one past the last channel, 11, and the 3 still goes to CH1.
  const std::vector<Case> cases = {
      {"", 0.1, "100 ms", {}},
      {"Timebase = 1ns", 5e-9, "5 ns", {}},
      {"Timebase = soon", 0.1, "100 ms", {}},
      {"AssignPodA = 0,40", 0.1, "100 ms", {":OUTP:PODA:CH0:ASSIG 0"}},
      {"AssignPodA = 12,3", 0.1, "100 ms", {":OUTP:PODA:CH1:ASSIG 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    // Every case opens on the same bus, so the assignments of the last case must be cleared before
    // they are collected again.
    script->ClearWrites();
    Script();
    Open(c.keys);
    EXPECT_DOUBLE_EQ(device->GetTimebase(), c.timebase);
    EXPECT_EQ(device->FindConfigKey("Timebase")->Value, c.stored);
    EXPECT_EQ(WritesStartingWith(":OUTP:PODA:CH"), c.assigned);
  }
  // The keys for pods B and C exist although the instrument reported only pod A.
  EXPECT_EQ(device->FindConfigKey("DelayPodB")->Value, "");
  EXPECT_EQ(device->FindConfigKey("HighLevelPodC")->Help,
            "Comma separated list of channel high level output,\ni.e. 1V,1.2V");
}

// ------------------------------------------------------------------ commands

TEST_F(DG2020Test, PropertyCommandsAndTheSoftwareTrigger) {
  Script();
  Open();
  script->AcceptOthers();
  struct Case {
    int32_t code;
    double value;
    std::vector<std::string> sent;
  };
  // The rows share one device and depend on their order. Single mode is set again before the first
  // trigger, because infinite cycles would suppress "*TRG"; the external trigger set after it is
  // why the same command sends nothing in the last row.
  const std::vector<Case> cases = {
      {DG::kDisplay, 0, {"DISP:ENAB OFF"}},
      {DG::kDisplay, 1, {"DISP:ENAB ON"}},
      {DG::kCycles, 1, {"MODE:STAT REP"}},
      {DG::kCycles, 0, {"MODE:STAT SINGLE"}},
      {TriggerCommand, 0, {"*TRG"}},
      {DG::kTrigger, 1, {}},
      {TriggerCommand, 0, {}},  // external trigger
  };
  for (const Case& c : cases) {
    // A number that tells the rows apart in a failure message, made of the command code and the
    // value.
    SCOPED_TRACE(c.code * 10 + static_cast<int>(c.value));
    script->ClearWrites();
    Set(c.code, c.value);
    EXPECT_EQ(script->Writes(), c.sent);
  }
  // Back to the software trigger, so that only the infinite cycles can explain the silence of
  // Trigger() below.
  Set(DG::kTrigger, 0);
  Set(DG::kCycles, 1);
  script->ClearWrites();
  device->Trigger(nullptr);
  EXPECT_TRUE(script->Writes().empty()) << "infinite cycles run without a trigger";
  device->ResetToIdle();
  EXPECT_EQ(script->Writes(), std::vector<std::string>{"STOP"});
}

// ------------------------------------------------------------------ transfer

class DG2020TransferTest : public DG2020Test {
protected:
  // The opening runs against the strict script and only afterwards are other commands accepted.
  // Clearing the writes leaves each test with the record of its own transfer.
  void SetUp() override {
    Script();
    Open("Timebase = 5ns");
    script->AcceptOthers();
    script->ClearWrites();
  }
};

// Blocks are laid out from word 200 in the order BOR, EOR, S0 with lengths 80, 70 and 110, which
// gives the starts 200, 280 and 350 and the memory size 460. The definitions are length-prefixed
// blocks: "#242" means a two-digit count, 42 bytes, which is 14 + 15 + 13 for the three lines with
// their two line feeds.
TEST_F(DG2020TransferTest, TheSequenceDefinitionNamesEveryMainLine) {
  // The 3 passes of level 1 come back as the repeat count in the SUB0 line.
  Loops(1, 3, 1);
  Sequence(-1, {{0, 0, kRise}, {0, 70, kFall}});
  Sequence(-2, {{1, 0, kRise}, {1, 80, kFall}});
  Sequence(0, {{2, 10, kRise}, {2, 110, kFall}});
  Transfer();
  EXPECT_THAT(script->Writes(),
              Contains(":DATA:SEQ:DEF #242BOR,1,0,0,0,0\nSUB0,3,0,0,0,0\nEOR,1,0,0,0,0"));
  EXPECT_THAT(script->Writes(), Contains(":DATA:SUBS:DEF #19SUB0,S0,1"));
  const std::vector<std::string> order = {"STOP",
                                          "DATA:BLOC:DEL:ALL",
                                          "DATA:MSIZ 460",
                                          "DATA:BLOC:ADD 200,\"BOR\"",
                                          "DATA:BLOC:ADD 280,\"EOR\"",
                                          "DATA:BLOC:ADD 350,\"S0\"",
                                          "DATA:SUBS:CLEA"};
  const auto writes = script->Writes();
  EXPECT_EQ(std::vector<std::string>(writes.begin(), writes.begin() + 7), order);
  // The update has to come before the start, as the opening put the instrument in manual update
  // mode.
  EXPECT_EQ(writes[writes.size() - 2], "DATA:UPD");
  EXPECT_EQ(writes.back(), "STAR");
  EXPECT_THAT(log.Texts(mlNotice), Contains("Memory used: 460."));
  EXPECT_THAT(log.Texts(mlNotice), Contains("---sequence---"));
}

TEST_F(DG2020TransferTest, PatternsGoAsFiveByteWordsInChunks) {
  // A repeat block of 128 words of pattern 5.
  Loops(1, 1, 1);
  // Outputs 0 and 2 rise together, which gives pattern 1 + 4 = 5, and stay until tick 4194304.
  // That is 128 times 32768 ticks, so the level is stored as 128 words and not word by word.
  Sequence(0, {{0, 0, kRise}, {2, 0, kRise}, {1, 4194304, kRise}});
  Transfer();
  const STekBlock* r2 = device->Sequence().FindBlock("R2");
  ASSERT_NE(r2, nullptr);
  std::string words;
  // The length 5 is needed: without it the string would end at the first zero byte. 128 words of 5
  // bytes make 640, hence "#3640".
  for (int i = 0; i < 128; ++i) words += std::string("\0\0\0\0\x05", 5);
  EXPECT_THAT(script->Writes(),
              Contains(":DATA:PATT:WORD " + std::to_string(r2->Start) + ",128,#3640" + words));

  // A pattern block of 40,000 words goes in three commands.
  std::vector<Edge> edges;
  // Output 0 toggles every 100 ticks up to tick 40000. Levels this short are stored word by word
  // in one block, which fills two chunks of 16384 words and leaves 7232.
  for (int i = 1; i <= 400; ++i) edges.push_back({0, i * 100, i % 2 ? kRise : kFall});
  Sequence(0, edges);
  script->ClearWrites();
  Transfer();
  const STekBlock* s0 = device->Sequence().FindBlock("S0");
  ASSERT_NE(s0, nullptr);
  EXPECT_EQ(s0->Length, 40000);
  const std::vector<std::string> chunks = WritesStartingWith(":DATA:PATT:WORD");
  ASSERT_EQ(chunks.size(), 3u);
  const std::vector<std::pair<int64_t, int>> heads = {
      {s0->Start, 16384}, {s0->Start + 16384, 16384}, {s0->Start + 32768, 7232}};
  for (std::size_t i = 0; i < 3; ++i) {
    // Each chunk carries its own start address, word count and byte count; 16384 words are 81920
    // bytes, a five-digit number, hence "#581920".
    const std::string head = ":DATA:PATT:WORD " + std::to_string(heads[i].first) + "," +
                             std::to_string(heads[i].second) + ",#" +
                             std::to_string(std::to_string(heads[i].second * 5).size()) +
                             std::to_string(heads[i].second * 5);
    EXPECT_EQ(chunks[i].substr(0, head.size()), head) << i;
    EXPECT_EQ(chunks[i].size(), head.size() + heads[i].second * 5u) << i;
  }
  EXPECT_EQ(chunks[0].substr(0, 33), ":DATA:PATT:WORD 200,16384,#581920");
}

TEST_F(DG2020TransferTest, BinaryPatternsPassTheSessionsTextTransforms) {
  // Every text command gets a line feed; the pattern words must not.
  NewBus();
  script->AcceptOthers();
  // Replies are found by the exact command, and with LF in TextWriteProc each query arrives with a
  // line feed. Script() lists the commands without it, so the replies are set up by hand.
  script->Reply("OUTPUT?\n", ":OUTPUT:PODA:ASSIGN 0\n");
  script->Reply("*IDN?\n", "SONY/TEK,DG2020A\n");
  script->Reply(":OUTP:PODA:TYPE?\n", "TTL\n");
  Open("Timebase = 5ns\nTextWriteProc = aA,LF");
  ASSERT_EQ(device->GetState(), SDeviceImage::kStateIdle);
  script->AcceptOthers();
  Loops(1, 1, 1);
  Sequence(0, {{0, 0, kRise}, {0, 100, kFall}});
  script->ClearWrites();
  Transfer();
  const std::vector<std::string> chunks = WritesStartingWith(":DATA:PATT:WORD");
  ASSERT_EQ(chunks.size(), 1u);
  // The chunk must end with the last pattern word itself; a line feed added to it would show up in
  // these five bytes.
  EXPECT_EQ(chunks[0].substr(chunks[0].size() - 5), std::string("\0\0\0\0\x01", 5));
  EXPECT_THAT(script->Writes(), Contains("STAR\n"));
}

TEST_F(DG2020TransferTest, MemoryIsCheckedBeforeAnythingIsDefined) {
  // The block starts at word 200, so the two lengths end at 65535, the most that is taken, and at
  // 65536, one too many.
  for (int64_t last : {65335, 65336}) {
    SCOPED_TRACE(last);
    Loops(1, 1, 1);
    std::vector<Edge> edges;
    // Toggling every 100 ticks keeps each level short; one long level could be stored as a repeat
    // and would not fill the memory. The edge on output 1 then sets the exact length.
    for (int i = 1; i * 100 < last; ++i) edges.push_back({0, i * 100, i % 2 ? kRise : kFall});
    edges.push_back({1, last, kRise});
    Sequence(0, edges);
    script->ClearWrites();
    log.Clear();
    if (last == 65335) {
      Transfer();
      EXPECT_THAT(log.Texts(mlNotice), Contains("Memory used: 65535."));
      continue;
    }
    try {
      Transfer();
      FAIL() << "no error";
    } catch (const SError& e) {
      EXPECT_STREQ(e.what(), "Memory size exceeded.");
    }
    // The old program is already stopped and deleted when the size is found too large, but no
    // size, block or start command has gone out.
    EXPECT_EQ(script->Writes(), (std::vector<std::string>{"STOP", "DATA:BLOC:DEL:ALL"}));
  }
}

TEST_F(DG2020TransferTest, FailedStepsEndTheTransferWithTheirNumber) {
  struct Case {
    const char* refused;
    const char* message;
  };
  // Refusals are given as the beginning of a command. The pattern one includes the address 200, so
  // it hits only the first chunk of S0; the second would start at 16584.
  const std::vector<Case> cases = {
      {"STOP", "Sequence programming error 1."},
      {"DATA:BLOC:DEL", "Sequence programming error 2."},
      {"DATA:BLOC:ADD", "Sequence programming error 3."},
      {":DATA:SUBS:DEF", "Sequence programming error 4."},
      {":DATA:SEQ:DEF", "Sequence programming error 5."},
      {":DATA:PATT:WORD 200,", "Sequence programming error 6."},
      {"STAR", "Sequence programming error 7."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    NewBus();
    Script();
    Open("Timebase = 5ns");
    script->AcceptOthers();
    // Set only after the opening, which sends STOP and the block deletion too and would otherwise
    // fail before there is a transfer to test.
    script->Refuse(c.refused);
    Loops(1, 1, 1);
    // Two chunks of S0: the first fails, the second is not sent.
    std::vector<Edge> edges;
    // 200 edges of 100 ticks make 20000 words, one chunk of 16384 and one of 3616.
    for (int i = 1; i <= 200; ++i) edges.push_back({0, i * 100, i % 2 ? kRise : kFall});
    Sequence(0, edges);
    script->ClearWrites();
    try {
      Transfer();
      FAIL() << "no error";
    } catch (const SError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    const auto writes = script->Writes();
    const bool started = std::find(writes.begin(), writes.end(), "STAR") != writes.end();
    // A refused STAR is still recorded, so it appears in its own case and in no other: every
    // earlier failure must end the transfer before the start.
    EXPECT_EQ(started, std::string(c.refused) == "STAR");
    EXPECT_THAT(log.Texts(mlNotice), Not(Contains("---sequence---")));
    if (std::string(c.refused).rfind(":DATA:PATT", 0) == 0) {
      EXPECT_EQ(WritesStartingWith(":DATA:PATT:WORD").size(), 1u);
    }
  }
}

TEST_F(DG2020TransferTest, ReloadingAndInfiniteCycles) {
  Loops(1, 1, 1);
  Sequence(0, {{0, 0, kRise}, {0, 100, kFall}});
  // Selecting without a reload keeps the program already defined, and the transfer then leaves the
  // bus alone.
  device->SelectSequence(0, false);
  Transfer();
  EXPECT_TRUE(script->Writes().empty());

  Set(DG::kCycles, 1);
  Sequence(0, {{0, 0, kRise}, {0, 100, kFall}});
  // Removes the mode command sent by Set(), so that the first write is the transfer's own. With
  // infinite cycles the transfer begins with the deletion and sends no STOP.
  script->ClearWrites();
  Transfer();
  const auto writes = script->Writes();
  EXPECT_EQ(writes.front(), "DATA:BLOC:DEL:ALL");
  EXPECT_THAT(writes, Not(Contains("STOP")));
  EXPECT_EQ(writes.back(), "STAR");
}

TEST_F(DG2020TransferTest, EdgesAndTransfersWithoutAShotLayoutAreRefused) {
  device->SelectSequence(0, true);
  EXPECT_THAT(log.Texts(mlError), Contains(HasSubstr("no loop dimensions")));
  EXPECT_EQ(device->AddPulseEdge(0, 0, 0.0L, kRise), -1);
  EXPECT_THROW(Transfer(), SError);
  EXPECT_TRUE(script->Writes().empty());
  // Two sequences have the indices 0 and 1, so 2 is the first one outside the shot. After that
  // refused selection an edge for sequence 0 is turned away as well.
  Loops(2, 1, 1, 2);
  log.Clear();
  device->SelectSequence(2, true);
  EXPECT_THAT(log.Texts(mlError),
              Contains("DG2020A driver: sequence 2 is not one of the 2 sequences of the shot."));
  EXPECT_EQ(device->AddPulseEdge(0, 3, 1e-6L, kRise), -1);
}

TEST_F(DG2020TransferTest, TicksRoundHalfUpAndALongBeginOfRunGapIsStoredWhole) {
  Loops(1, 1, 1);
  device->SelectSequence(0, true);
  const long double t = device->GetTimebase();
  ASSERT_EQ(device->AddPulseEdge(0, 0, 0.0L, kRise), 1);
  // 2.5 ticks round up to 3 and 3.4999 down to 3, so outputs 1 and 2 switch together and leave no
  // segment of length zero between them. The first segment holds output 0 alone for 3 ticks, the
  // second pattern 1 + 2 + 4 = 7 for the 2 ticks up to 5. The edge of output 3 only closes that
  // segment, so its bit is not in it.
  ASSERT_EQ(device->AddPulseEdge(0, 1, 2.5L * t, kRise), 1);
  ASSERT_EQ(device->AddPulseEdge(0, 2, 3.4999L * t, kRise), 1);  // the same tick 3
  ASSERT_EQ(device->AddPulseEdge(0, 3, 5.4999L * t, kRise), 1);  // tick 5
  const auto& segments = device->Sequence().PatternBlocks()[0]->Segments;
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0], (STekDelay{0x1, 3, 0}));
  EXPECT_EQ(segments[1], (STekDelay{0x7, 2, 0}));
  // Starts sequence 0 again without the four edges above; a first edge at tick 2 then leaves a low
  // segment of 2 ticks in front.
  device->SelectSequence(0, true);
  ASSERT_EQ(device->AddPulseEdge(0, 0, 2.4999L * t, kRise), 1);  // tick 2
  EXPECT_EQ(device->Sequence().PatternBlocks()[0]->Segments[0], (STekDelay{0, 2, 0}));

  // Ten seconds of begin-of-run: no repeat line, no crash, too big to send.
  device->SelectSequence(-2, true);
  ASSERT_EQ(device->AddPulseEdge(-2, 0, 0.0L, kRise), 1);
  // 10 s at 5 ns are 2,000,000,000 ticks, far beyond the 65535 words that fit.
  ASSERT_EQ(device->AddPulseEdge(-2, 0, 10.0L, kFall), 1);
  Sequence(0, {{0, 0, kRise}, {0, 100, kFall}});
  EXPECT_THROW(Transfer(), SError);
}

TEST_F(DG2020TransferTest, LoopStructuresTheInstrumentCanNotPlayAreRefused) {
  SAcquisitionSlice three;
  // Three levels with two steps each make three nested loops, one more than is supported.
  three.sizes[2] = 2;
  three.sizes[3] = 2;
  three.sizes[4] = 2;
  try {
    device->SetLoopDimensions(three);
    FAIL() << "no error";
  } catch (const SError& e) {
    EXPECT_STREQ(e.what(), "DG2020A driver supports only two nested loops.");
  }
  try {
    // Here both levels have more than one pass, 2 and 3. With 1 and 3, as below, the same two
    // sequences are accepted.
    Loops(2, 2, 3, 2);
    FAIL() << "no error";
  } catch (const SError& e) {
    EXPECT_STREQ(e.what(),
                 "DG2020A driver: only one of nested loops can have more than 1 repetition.");
  }
  EXPECT_NO_THROW(Loops(2, 1, 3, 2));
  EXPECT_EQ(device->Sequence().GetSequenceCount(), 2);
}

}  // namespace
