// The RS-690 word generator: its table model, and the driver on the scripted
// VISA session (set-up, keys, error status, properties, sending programs).
#include "drivers/pulse/rs690.h"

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

using Words = std::array<uint32_t, SRS690Event::kConnectors>;

// ------------------------------------------------------------------ the model

TEST(RS690Model, At16nsAPulseFromZeroGivesThreeWords) {
  const SRS690Layout layout = SRS690Layout::ForResolution(16);
  SRS690Table table;
  const Words idle = {};
  AddEdgeToTable(table, layout, idle, 4, 0, 3, 1, 0);
  AddEdgeToTable(table, layout, idle, 4, 0, 3, 2, 6);  // 100 ns rounds to tick 6
  ASSERT_EQ(table.Events.size(), 3u);
  EXPECT_EQ(table.Events[0].Duration, 4u);
  EXPECT_EQ(table.Events[0].Words[0], 0u);
  EXPECT_EQ(table.Events[1].Duration, 24u);
  EXPECT_EQ(table.Events[1].Words[0], 0x8u);
  EXPECT_EQ(table.Events[2].Duration, 4u);
  EXPECT_EQ(table.Events[2].Words[0], 0u);
}

TEST(RS690Model, At4nsAShortPulseSetsTimeSlotsOfOneWord) {
  const SRS690Layout layout = SRS690Layout::ForResolution(4);
  SRS690Table table;
  const Words idle = {};
  AddEdgeToTable(table, layout, idle, 4, 1, 0, 1, 1);  // 4 ns into the word
  EXPECT_EQ(table.Events.back().Words[1], 0x1110u) << "slots 1..3";
  AddEdgeToTable(table, layout, idle, 4, 1, 0, 2, 3);  // 8 ns later
  ASSERT_EQ(table.Events.size(), 2u);
  // Slots 1 and 2 sit at positions 2 and 1 of the value: bits 8 and 4.
  EXPECT_EQ(table.Events.back().Words[1], 0x0110u);
  EXPECT_EQ(table.Events.back().Duration, 4u) << "the lead-in word keeps its duration";
  EXPECT_EQ(table.Slot, 3u);
  // The next word continues from the last slot.
  AddEdgeToTable(table, layout, idle, 4, 1, 1, 1, 9);
  ASSERT_EQ(table.Events.size(), 4u);
  EXPECT_EQ(table.Events[2].Duration, 5u);
  EXPECT_EQ(table.Events[3].Words[1], 0x2222u);
}

TEST(RS690Model, EdgesMustComeInTimeOrder) {
  const SRS690Layout layout = SRS690Layout::ForResolution(4);
  SRS690Table table;
  const Words idle = {};
  AddEdgeToTable(table, layout, idle, 4, 0, 0, 1, 1);
  try {
    AddEdgeToTable(table, layout, idle, 4, 0, 1, 1, 0);
    FAIL() << "no error";
  } catch (const SError& e) {
    EXPECT_STREQ(e.what(), "RS690: Events are not sorted in time.");
  }
  EXPECT_NO_THROW(AddEdgeToTable(table, layout, idle, 4, 0, 1, 1, 1)) << "at start + slot";
  EXPECT_EQ(table.Events.back().Words[0], 0x3330u);
}

TEST(RS690Model, LongGapsAreCutIntoLongestWordsAt4nsAndRefusedAbove) {
  const Words idle = {0x1, 0, 0, 0};
  {
    const SRS690Layout layout = SRS690Layout::ForResolution(4);
    SRS690Table table;
    const uint32_t longest = SRS690Sequence::kLongestWord;
    AddEdgeToTable(table, layout, idle, 4, 0, 1, 1, 2 * longest + 100);
    ASSERT_EQ(table.Events.size(), 5u);
    EXPECT_EQ(table.Events[1].Duration, longest);
    EXPECT_EQ(table.Events[2].Duration, longest);
    EXPECT_EQ(table.Events[3].Duration, 100u);
    EXPECT_EQ(table.Events[3].Words[0], 0x1111u) << "idle level held";
    EXPECT_EQ(table.Events[4].Words[0], 0x3333u);
    EXPECT_EQ(table.Start, 2 * longest + 100);
  }
  for (int32_t resolution : {8, 16}) {
    SCOPED_TRACE(resolution);
    const SRS690Layout layout = SRS690Layout::ForResolution(resolution);
    SRS690Table table;
    AddEdgeToTable(table, layout, idle, 4, 0, 1, 1, SRS690Sequence::kLongestWord);
    EXPECT_THROW(
        AddEdgeToTable(table, layout, idle, 4, 0, 1, 2, 2 * SRS690Sequence::kLongestWord + 1),
        SError);
  }
}

TEST(RS690Model, SelectingASequenceCreatesTheTablesBeforeIt) {
  SRS690Sequence sequence;
  EXPECT_EQ(sequence.SelectTable(3), 5);
  EXPECT_EQ(sequence.Tables.size(), 6u);
  EXPECT_EQ(sequence.SelectTable(-2), 0);
  EXPECT_EQ(sequence.SelectTable(-1), 1);
  EXPECT_EQ(sequence.SelectTable(-3), -1);
  EXPECT_EQ(sequence.Tables.size(), 6u);
}

SRS690Sequence ThreeTables(bool bor, uint32_t events = 3) {
  SRS690Sequence s;
  s.Tables.resize(5);
  if (bor) s.Tables[0].Events.resize(2);
  for (std::size_t i = 2; i < 5; ++i) s.Tables[i].Events.resize(events);
  return s;
}

TEST(RS690Model, TheSequenceTextFollowsTheLoops) {
  SRS690Sequence current = ThreeTables(true);
  const SRS690Sequence sent;
  const SRS690Transfer transfer = current.PrepareSend(sent, false, {100});
  EXPECT_TRUE(transfer.StructureChanged);
  EXPECT_EQ(transfer.Definitions, "LTD,T0,2\nLTD,T1,3\nLTD,T2,3\nLTD,T3,3\n");
  EXPECT_EQ(current.SequenceText(), "LOS0,1,M1,1,T0,1,M2,1,T1,100,T2,100,T3,100\nRUN");
  // Control words: first, next-to-last and not-last bits.
  EXPECT_EQ(current.Tables[2].Events[0].Control, 0x30u + 0x2000 + 0x80);
  EXPECT_EQ(current.Tables[2].Events[1].Control, 0x30u + 0x40 + 0x80);
  EXPECT_EQ(current.Tables[2].Events[2].Control, 0x30u);

  SRS690Sequence two = ThreeTables(false);
  two.Tables[1].Events.resize(1);
  two.PrepareSend(sent, true, {5, 7});
  EXPECT_EQ(two.SequenceText(), "LOS0,CONT,M1,7,T1,5,T2,5,T3,5,M2,1,T0,1\nRUN");
  SRS690Sequence none;
  none.Tables.resize(2);
  EXPECT_EQ(none.SequenceText(), "");
}

TEST(RS690Model, LimitsOfTheSequenceAreRefused) {
  struct Case {
    std::function<void(SRS690Sequence&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](SRS690Sequence& s) { s.MajorCount = 4096; },
       "Number of major loops (4096) repetitions exceed maximum (4095)."},
      {[](SRS690Sequence& s) { s.MiddleLoops[1].Repetitions = 4096; },
       "Number of middle loop repetitions exceed maximum (4095)."},
      {[](SRS690Sequence& s) { s.MiddleLoops[1].Entries.resize(17); },
       "Number of tables in the middle loop 1 exceed maximum (16)."},
      {[](SRS690Sequence& s) { s.MiddleLoops[1].Entries[0].Table = 16; },
       "Table number in the middle loop 16 exceed maximum (16)."},
      {[](SRS690Sequence& s) { s.MiddleLoops[1].Entries[2].Repetitions = 4096; },
       "Number of Table 3 repetitions exceed maximum (4095)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SRS690Sequence s = ThreeTables(true);
    s.PrepareSend(SRS690Sequence(), false, {});
    EXPECT_NO_THROW(s.SequenceText());
    c.change(s);
    try {
      s.SequenceText();
      FAIL() << "no error";
    } catch (const SError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  SRS690Sequence s = ThreeTables(true);
  s.PrepareSend(SRS690Sequence(), false, {});
  s.MajorCount = 4095;
  EXPECT_NO_THROW(s.SequenceText());
}

TEST(RS690Model, ResendingDefinesOnlyTablesThatGrewAndNeverShrinksOne) {
  SRS690Sequence current = ThreeTables(false);
  SRS690Sequence sent;
  current.PrepareSend(sent, false, {});
  current.CopyTo(sent);
  // The same program again: nothing to define, the same structure.
  SRS690Transfer again = current.PrepareSend(sent, false, {});
  EXPECT_EQ(again.Definitions, "");
  EXPECT_FALSE(again.StructureChanged);
  EXPECT_EQ(current.Tables.size(), 5u);
  // Table 2 shrinks to one word, table 3 grows.
  current.Tables[2].Events.resize(1);
  current.Tables[3].Events.resize(4);
  again = current.PrepareSend(sent, false, {});
  EXPECT_EQ(again.Definitions, "LTD,T1,4\n");
  ASSERT_EQ(current.Tables[2].Events.size(), 3u);
  EXPECT_EQ(current.Tables[2].Events[2].Duration, 4u);
  EXPECT_EQ(current.Tables[2].Events[2].Words, Words{});
  current.CopyTo(sent);
  EXPECT_EQ(sent.Tables[2].Events.size(), 3u);
  // An end-of-run table that appears changes the structure.
  current.Tables[1].Events.resize(2);
  EXPECT_TRUE(current.PrepareSend(sent, false, {}).StructureChanged);
}

// ------------------------------------------------------------------ replies

TEST(RS690Replies, ErrorStatusSelfTestAndPodType) {
  SRS690ErrorStatus s = ParseRS690ErrorStatus("23 1 LOS T9\n");
  EXPECT_TRUE(s.Valid && s.Complete);
  EXPECT_EQ(s.Code, 23);
  EXPECT_EQ(s.Parameter, 1);
  EXPECT_EQ(s.Command, "LOS");
  EXPECT_EQ(s.Value, "T9");
  EXPECT_FALSE(ParseRS690ErrorStatus("").Valid);
  EXPECT_FALSE(ParseRS690ErrorStatus("23 1").Complete);
  EXPECT_FALSE(ParseRS690ErrorStatus("200 1 A B").Complete);
  EXPECT_FALSE(ParseRS690ErrorStatus("99999999999 1 A B").Valid);

  EXPECT_EQ(ParseRS690SelfTest("PPPPU").Cards, 1);
  EXPECT_THAT(ParseRS690SelfTest("PPPPU").Messages, ElementsAreArray({"Unavailable HSM2 RAM"}));
  EXPECT_EQ(ParseRS690SelfTest("ppppp").Cards, 2);
  EXPECT_EQ(ParseRS690SelfTest("PFPUF").Cards, 2);
  EXPECT_THAT(ParseRS690SelfTest("PFPUF").Messages,
              ElementsAreArray({"CPU RAM self test failed", "Unavailable HSM1 RAM",
                                "HSM2 RAM self test failed"}));
  EXPECT_EQ(ParseRS690SelfTest("PPP").Cards, 0);

  EXPECT_EQ(ParseRS690PodType("A 4\n"), std::optional<uint8_t>(4));
  EXPECT_EQ(ParseRS690PodType("A"), std::optional<uint8_t>(SRS690::kPodUnknown));
  EXPECT_EQ(ParseRS690PodType("A 9"), std::optional<uint8_t>(SRS690::kPodUnknown));
  EXPECT_EQ(ParseRS690PodType(""), std::nullopt);
}

// ------------------------------------------------------------------ the driver

const std::vector<std::string> kSetUp = {"IIF,10,44", "TRT,LF,EOI", "TRI,32",
                                         "TRS,32",    "TIF,2,80",   "SPB,D",
                                         "SDB,H",     "TSR0,NO",    "SSI,19200,NONE,7,0",
                                         "LFC,0,0,0", "SIC",        "SAC",
                                         "ICD,0",     "ILD,0",      "LFD0",
                                         "LSK0",      "XCL",        "CRT,1",
                                         "RCS\n",     "RSR"};

class RS690Test : public ScriptedDeviceTest<SRS690> {
protected:
  RS690Test() : ScriptedDeviceTest("NIVISA", "RS") {}

  // The instrument answers the self-test and pod queries; every other
  // command is accepted. Pods past the cards found are not asked (no
  // every-reply check).
  void Script(const std::string& selfTest = "PPPPU", const std::string& pods = "33433333") {
    script->AcceptOthers();
    script->Reply("RCS\n", "0\n");
    script->Reply("RSR", selfTest + "\n");
    for (int i = 0; i < 8; ++i)
      if (pods[static_cast<std::size_t>(i)] != '-')
        script->Reply(std::string("RPT,") + static_cast<char>('A' + i) + "\n",
                      std::string(1, static_cast<char>('A' + i)) + " " + pods[i] + "\n");
  }
};

TEST_F(RS690Test, OpeningWithOneCardSetsUpFourConnectors) {
  Script("PPPPU");
  Open("connC = neg2v, -1V, 2V");
  ASSERT_EQ(device->GetState(), SDeviceImage::kStateIdle) << ::testing::PrintToString(log.Texts());
  EXPECT_EQ(device->GetCards(), 1);
  EXPECT_EQ(device->GetOutputCount(), 64);
  EXPECT_EQ(device->GetOutput(17)->GetName(), "B1");
  EXPECT_THAT(log.Texts(mlWarning), Contains("Unavailable HSM2 RAM"));
  std::vector<std::string> expected = kSetUp;
  for (const char* more :
       {"RPT,A\n", "RPT,B\n", "RPT,C\n", "RPT,D\n", "RCS\n", "RST", "LOM0,TS,4", "LSC,1\n", "LCK,0",
        "RCS\n", "LET,1\nLTE,0", "RCS\n", "LFD,FL0,HEX,A3,A2,A1,A0\n", "LFD,FL1,HEX,B3,B2,B1,B0\n",
        "LFD,FL2,HEX,C3,C2,C1,C0\n", "LFD,FL3,HEX,D3,D2,D1,D0\n", "LPV,C,1,2,-1\n", "RCS\n", "VPN"})
    expected.push_back(more);
  EXPECT_EQ(script->Writes(), expected);
  EXPECT_EQ(device->GetOutput(3)->GetCapacity(), 1024);
  EXPECT_EQ(device->GetOutput(4)->GetCapacity(), 0);
  EXPECT_THAT(device->GetInfoText(SDeviceImage::kInfoDevice, 0),
              HasSubstr("Time simulation mode, resolution 4 ns, 1 HSM cards installed\n"));
  EXPECT_THAT(device->GetInfoText(SDeviceImage::kInfoDevice, 0),
              HasSubstr("Conn C,Var V pod,Neg 2V term, low -1, high 2,C0,C1,C2,C3\n"));

  // Closing turns the pods off and gives the front panel back.
  script->ClearWrites();
  device->Close();
  EXPECT_EQ(script->Writes(),
            (std::vector<std::string>{"VPF", "XCL", "CRT,1", "RCS\n", "LCL", "CRT,1", "RCS\n"}));
}

TEST_F(RS690Test, TwoCardsAt8nsDefineEightFields) {
  Script("PPPPP");
  Open();
  ASSERT_EQ(device->GetOutputCount(), 128);
  script->ClearWrites();
  Set(SRS690::kResolution, 1);
  EXPECT_EQ(device->GetResolution(), 8);
  EXPECT_EQ(device->GetProperty(SRS690::kResolution)->GetValue(), 1);
  const auto fields = WritesStartingWith("LFD,");
  ASSERT_EQ(fields.size(), 8u);
  EXPECT_EQ(fields[0], "LFD,FL0,HEX,A7,A6,A5,A4,A3,A2,A1,A0\n");
  EXPECT_EQ(fields[7], "LFD,FL7,HEX,H7,H6,H5,H4,H3,H2,H1,H0\n");
  EXPECT_THAT(script->Writes(), Contains("LOM0,TS,8"));
  EXPECT_EQ(device->GetOutput(7)->GetCapacity(), 1024);
  for (int pin = 8; pin < 16; ++pin) EXPECT_EQ(device->GetOutput(pin)->GetCapacity(), 0) << pin;
  Set(SRS690::kResolution, 2);
  EXPECT_EQ(device->GetResolution(), 16);
  EXPECT_EQ(device->GetOutput(15)->GetCapacity(), 1024);
  Set(SRS690::kResolution, 5);
  EXPECT_THAT(log.Texts(mlError), Contains("Wrong resolution. Resolution set to 16 ns."));
  EXPECT_EQ(device->GetResolution(), 16);
}

TEST_F(RS690Test, OpeningStopsWithoutCardsOrPodTypes) {
  Script("PPPUU");
  Open();
  EXPECT_EQ(device->GetState(), SDeviceImage::kStateDeviceError);
  EXPECT_THAT(log.Texts(mlError), Contains("No High Speed Memory cards"));
  EXPECT_EQ(device->GetOutputCount(), 0);
  EXPECT_THAT(script->Writes(), Not(Contains("RST")));

  NewBus();
  Script("PPPPU", "3-333333");
  Open();
  EXPECT_EQ(device->GetState(), SDeviceImage::kStateDeviceError);
  EXPECT_THAT(log.Texts(mlError), Contains("Can't identify pod type for connector B."));
  EXPECT_THAT(script->Writes(), Not(Contains("RPT,C\n")));
  EXPECT_EQ(device->GetOutputCount(), 0);
}

// A reopen finds the cards again and sets the instrument up; other cards
// would need other outputs, which takes a reload.
TEST_F(RS690Test, AReopenFindsTheSameCardsOrAsksForAReload) {
  struct Case {
    const char* selfTestAgain;
    bool reopened;
  };
  for (const Case& c : {Case{"PPPPU", true}, Case{"PPPPP", false}}) {
    SCOPED_TRACE(c.selfTestAgain);
    NewBus();
    Script("PPPPU");
    script->Reply("RSR", std::string(c.selfTestAgain) + "\n");
    Open();
    ASSERT_EQ(device->GetState(), SDeviceImage::kStateIdle);
    script->ClearWrites();
    EXPECT_EQ(device->Reopen(), c.reopened);
    EXPECT_THAT(script->Writes(), Contains("RSR"));
    // Set up again only when the cards are the same.
    EXPECT_EQ(!WritesStartingWith("LOM0").empty(), c.reopened);
    EXPECT_EQ(device->GetOutputCount(), 64);
  }
}

TEST_F(RS690Test, KeysAreStoredInTheirNormalFormAndSentAtConfigure) {
  Script();
  struct Case {
    std::string key, value, stored;
    std::vector<std::string> logged;
    std::vector<std::string> sent;  // writes of the open that begin like the first one
  };
  const std::vector<Case> cases = {
      {"fieldB", "C3,c4", "C3,C4,", {}, {"LFD,FL1,HEX,C4,C3\n"}},
      {"fieldA",
       "Q1",
       "",
       {"Field A mapping error (Q1). Connection name out of range (A-H)."},
       {"LFD,FL0,HEX\n"}},
      {"fieldA", "A16", "", {"Field A mapping error (A16). Pin number out of range (0-15)."}, {}},
      {"fieldA",
       "A1,x",
       "A1,",
       {"Field A mapping error (x). Pin number out of range (0-15)."},
       {"LFD,FL0,HEX,A1\n"}},
      {"fieldA", "", "A0,A1,A2,A3,A4,A5,A6,A7,A8,A9,A10,A11,A12,A13,A14,A15", {}, {}},
      {"connC", "neg2v, -1V, 2V", "NEG2V, -1.000 V, 2.000 V", {}, {"LPV,C,1,2,-1\n"}},
      {"connC", "open, 500mV", "OPEN, 0.500 V, 3.000 V", {}, {"LPV,C,2,3,0.5\n"}},
      {"Trigger", "External, ECL, Falling", "External, ECL, FALLING", {}, {"LET,0\nLTE,1"}},
      {"Trigger", "cont", "CONT", {}, {"LET,1\nLTE,0"}},
      {"Trigger", "External", "External, TTL, RISING", {}, {"LET,1\nLTE,0"}},
      {"Trigger", "whatever", "SOFT", {}, {}},
      {"Clock", "extttl", "EXTTTL", {}, {"LCK,2", "LCE,0"}},
      {"Clock", "SINGLESTEP", "SINGLESTEP", {}, {"LCK,5"}},
      {"Clock", "?", "Internal", {}, {"LCK,0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value);
    log.Clear();
    script->ClearWrites();
    Open(c.value.empty() ? "" : c.key + " = " + c.value);
    ASSERT_EQ(device->GetState(), SDeviceImage::kStateIdle);
    EXPECT_EQ(device->FindConfigKey(c.key)->Value, c.stored);
    EXPECT_EQ(log.Texts(mlError), c.logged);
    if (c.sent.empty()) continue;
    const std::string stem = c.sent[0].substr(0, c.sent[0].rfind("LFD", 0) == 0 ? 7 : 4);
    std::vector<std::string> sent = WritesStartingWith(stem);
    if (stem == "LCK,") {
      sent.clear();
      for (const std::string& w : script->Writes())
        if (w.rfind("LCK,", 0) == 0 || w.rfind("LCE,", 0) == 0) sent.push_back(w);
    }
    EXPECT_EQ(sent, c.sent);
  }
  Open("fieldB = C3,c4");
  EXPECT_EQ(device->FieldEntry(1, 0), 2 * 16 + 3);
  EXPECT_EQ(device->FieldEntry(1, 1), 2 * 16 + 4);
  EXPECT_EQ(device->FieldEntry(1, 2), SRS690::kUnmapped);
  EXPECT_EQ(device->FieldEntry(1, 3), SRS690::kUnmapped);
  EXPECT_EQ(device->FindConfigKey("Trigger")->Help,
            "<Soft>\n<Cont> - infinite major cycle\n<External>, <ECL/TTL>, <Rising/falling>");
}

TEST_F(RS690Test, TheErrorStatusIsLoggedWithItsText) {
  Script();
  Open();
  struct Case {
    std::string reply;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"23 1 LOS T9\n", {"Table name undefined. Offending parameter 1 in LOS was T9"}},
      {"0\n", {}},
      {"127 2 A B", {"No such error. Offending parameter 2 in A was B"}},
      {"23 1\n", {"Error status reply not understood: '23 1'."}},
      {"300 1 A B", {"Error status reply not understood: '300 1 A B'."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // The reply queued before this one is taken first.
    script->Reply("RCS\n", c.reply);
    device->ReadErrorStatus();
    log.Clear();
    EXPECT_TRUE(device->ReadErrorStatus());
    EXPECT_EQ(log.Texts(mlError), c.logged);
  }
  // No reply at all is a failed exchange, not a status.
  script->Reply("RCS\n", "");
  device->ReadErrorStatus();
  log.Clear();
  EXPECT_FALSE(device->ReadErrorStatus());
  EXPECT_EQ(log.Texts(mlError), std::vector<std::string>{"'RCS\n' failed: no reply in time"});
  script->Refuse("RCS");
  EXPECT_FALSE(device->ReadErrorStatus());
}

TEST_F(RS690Test, PropertyCommandsAndTheTrigger) {
  Script();
  Open();
  struct Case {
    int32_t code;
    double value;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {SRS690::kFrontPanel, 0, {"XOC", "CRT,1", "RCS\n"}},
      {SRS690::kFrontPanel, 1, {"XCL", "CRT,1", "RCS\n"}},
      {SRS690::kCycles, 1, {}},
      {TriggerCommand, 0, {"TRG"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    script->ClearWrites();
    Set(c.code, c.value);
    EXPECT_EQ(script->Writes(), c.sent);
  }
  EXPECT_EQ(device->GetProperty(SRS690::kCycles)->GetValue(), 1);
  // A continuous trigger needs no command.
  script->ClearWrites();
  Open("Trigger = cont");
  script->ClearWrites();
  Set(TriggerCommand, 0);
  EXPECT_TRUE(script->Writes().empty());
}

TEST_F(RS690Test, TheResolutionStaysWhileAProgramIsBuilt) {
  Script();
  Open();
  device->SelectSequence(0, true);
  script->ClearWrites();
  Set(SRS690::kResolution, 2);
  EXPECT_THAT(log.Texts(mlError), Contains("Resolution can not be changed during programming."));
  EXPECT_EQ(device->GetResolution(), 4);
  EXPECT_EQ(device->GetProperty(SRS690::kResolution)->GetValue(), 0);
  EXPECT_TRUE(script->Writes().empty());
  Transfer();  // ends the programming
  EXPECT_FALSE(device->IsProgramming());
  Set(SRS690::kResolution, 2);
  EXPECT_EQ(device->GetResolution(), 16);
}

TEST_F(RS690Test, AProgramWithWordsIsRefusedAndNothingIsSent) {
  Script();
  Open();
  device->SelectSequence(-2, true);
  device->SelectSequence(0, true);
  ASSERT_EQ(device->AddPulseEdge(0, 0, 0.0L, SOutputImage::kEdgeRising), 1);
  ASSERT_EQ(device->AddPulseEdge(0, 0, 100e-9L, SOutputImage::kEdgeFalling), 1);
  EXPECT_EQ(device->CurrentSequence().Tables[2].Events.size(), 3u);
  script->ClearWrites();
  try {
    Transfer();
    FAIL() << "no error";
  } catch (const SError& e) {
    EXPECT_STREQ(e.what(),
                 "RS690: the command that loads table contents is not known; the run is refused.");
  }
  EXPECT_TRUE(script->Writes().empty());
  EXPECT_FALSE(device->IsProgramming());
  EXPECT_TRUE(device->SentSequence().Tables.empty());
}

TEST_F(RS690Test, AnEmptyProgramSendsItsSequenceOnceAndTheResetWordIsAProgram) {
  Script();
  Open();
  // After loading the spectrometer leaves the reset word in table 0.
  device->ResetOutputs();
  EXPECT_EQ(device->CurrentSequence().Tables.at(0).Events.size(), 1u);
  EXPECT_EQ(device->CurrentSequence().Tables[0].Events[0].Duration, 32u);
  script->ClearWrites();
  EXPECT_NO_THROW(Transfer()) << "not a new program: nothing happens";
  EXPECT_TRUE(script->Writes().empty());
  device->SelectSequence(0, true);
  EXPECT_THROW(Transfer(), SError);

  device->ResetToIdle();
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    script->ClearWrites();
    device->SelectSequence(-2, true);
    device->SelectSequence(0, true);
    device->SelectSequence(1, true);
    Transfer();
    if (pass == 0)
      EXPECT_EQ(script->Writes(), std::vector<std::string>{"LOS0,1,M1,1,T0,1,T1,1\nRUN"});
    else
      EXPECT_TRUE(script->Writes().empty());
    EXPECT_EQ(device->CurrentSequence().Tables.size(), 4u);
  }
}

TEST_F(RS690Test, LoopDimensionsBeyondTheInstrumentAreRefused) {
  Script();
  Open();
  struct Case {
    std::array<int32_t, 3> sizes;  // of levels 2..4
    int32_t repeats1, repeats2;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{2, 2, 2}, 1, 1, "RS690 driver supports only two nested loops."},
      {{1, 1, 1}, 4097, 1, "RS690: Table Loop can have no more than 4096 repetitions."},
      {{2, 1, 1}, 1, 4097, "RS690: Table Loop can have no more than 4096 repetitions."},
      {{2, 1, 1}, 4097, 2, "RS690: Major Loop can have no more than 4096 repetitions."},
      {{2, 1, 1}, 4096, 4096, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SAcquisitionSlice record;
    for (int i = 0; i < 3; ++i) record.sizes[i + 2] = c.sizes[static_cast<std::size_t>(i)];
    record.repeats[1] = c.repeats1;
    record.repeats[2] = c.repeats2;
    if (c.message.empty()) {
      EXPECT_NO_THROW(device->SetLoopDimensions(record));
      continue;
    }
    try {
      device->SetLoopDimensions(record);
      FAIL() << "no error";
    } catch (const SError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST_F(RS690Test, IdleLevelsFillTheLeadInWords) {
  Script();
  Open();
  device->SetOutputPolarity(1, 1, 1);
  device->SetOutputPolarity(2, 1, 0);  // which = 0 changes nothing
  device->SelectSequence(0, true);
  ASSERT_EQ(device->AddPulseEdge(0, 0, 8e-9L, SOutputImage::kEdgeRising), 1);
  const auto& events = device->CurrentSequence().Tables[2].Events;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Words[0], 0x2222u);
  EXPECT_EQ(events[1].Words[0], 0x3232u) << "slots 2 and 3 (positions 1 and 3)";
  device->ResetOutputs();
  EXPECT_EQ(device->CurrentSequence().Tables.size(), 1u);
  EXPECT_EQ(device->CurrentSequence().Tables[0].Events[0].Words[0], 0x2222u);
}

}  // namespace
