// The PulseBlaster drivers on the fake library: opening, the instruction
// lists they build, and the register writes of a load.
#include "drivers/pulse/pulse_blaster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "core/error.h"
#include "spinapi_test_util.h"
#include "test_support.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using PB = SPulseBlasterBoard;
constexpr uint32_t kHeld = 0xE00000;

// A driver built and opened on the fake, section "PB".
template <class T>
struct Board {
  Board(FakeSpinapi& fake, const std::string& keys = "")
      : ini(PulseBlasterIni("PB", keys, fake.Path())), device("PB", ini.get(), nullptr) {
    device.LoadSettings(ini.get());
  }
  std::unique_ptr<SIniFileEx> ini;
  T device;
};

struct Edge {
  int32_t output;
  int64_t tick;
  uint8_t kind;
};
constexpr uint8_t kOn = SOutputImage::kEdgeRising;
constexpr uint8_t kOff = SOutputImage::kEdgeFalling;

void AddSequence(SDevice& device, int32_t sequence, const std::vector<Edge>& edges, bool last,
                 double clock) {
  device.SelectSequence(sequence, true);
  for (const Edge& e : edges)
    ASSERT_EQ(device.AddPulseEdge(0, e.output, static_cast<long double>(e.tick) / clock, e.kind),
              1);
  device.SendProgram(nullptr, last);
}

void Load(SDevice& device) {
  SInputCommand command(&device, SendProgram2Device, 0, kActionNone, 0.0, nullptr, 1);
  device.DoCommand(command, false);
}

// The instructions of the gap in which output 0 is on.
std::vector<std::tuple<uint8_t, int32_t, uint32_t>> GapOf(const std::vector<PbInstruction>& all) {
  std::vector<std::tuple<uint8_t, int32_t, uint32_t>> out;
  for (const PbInstruction& i : all)
    if (i.flags & 1) out.emplace_back(i.op, DriverData(i), i.delay);
  return out;
}

std::vector<PbWrite> StartOfLoad() { return {{0, 0}, {2, 10}, {3, 0}, {4, 0}}; }

// ------------------------------------------------------------------ opening

TEST(PulseBlasterTest, OpeningReportsEveryRefusalAndLeavesTheDeviceDisabled) {
  struct Case {
    const char* what;
    int boards;
    int init;
    bool partial;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"no board", 0, 0, false, "No PulseBlaster boards found."},
      {"count error", -1, 0, false, "PB_count_boards error: bus is gone."},
      {"init error", 1, 5, false, "PB_init error: bus is gone."},
      {"no pb_outp", 1, 0, true, ":pb_outp. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSpinapi fake(c.partial);
    fake.SetCountBoards(c.boards);
    fake.SetInit(c.init);
    fake.SetError("bus is gone");
    CaptureLog log;
    Board<SPulseBlaster> board(fake);
    EXPECT_EQ(board.device.GetState(), SDeviceImage::kStateDisabled);
    ASSERT_FALSE(log.Texts(mlError).empty());
    EXPECT_THAT(log.Texts(mlError)[0], HasSubstr(c.logged));
  }
  // Board 0 whatever the key says; closing closes the board.
  FakeSpinapi fake;
  Board<SPulseBlaster> board(fake, "Board = 3");
  EXPECT_EQ(board.device.GetState(), SDeviceImage::kStateIdle);
  EXPECT_EQ(fake.SelectedBoard(), 0);
  EXPECT_EQ(board.device.FindConfigKey("Board")->Value, "3");
  board.device.Close();
  EXPECT_EQ(fake.Closes(), 1);
  EXPECT_EQ(board.device.GetState(), SDeviceImage::kStateDisabled);
}

TEST(PulseBlasterTest, ClockTextThatDoesNotParseFallsBackToTheBoardsOwnClock) {
  FakeSpinapi fake;
  CaptureLog log;
  Board<SPulseBlaster> pb(fake, "Clock = fast");
  EXPECT_DOUBLE_EQ(pb.device.GetClockFrequency(), 100e6);
  EXPECT_EQ(pb.device.FindConfigKey("Clock")->Value, "fast");
  Board<SPulseBlaster04> pb04(fake, "Clock = fast");
  EXPECT_DOUBLE_EQ(pb04.device.GetClockFrequency(), 300e6);
  EXPECT_EQ(pb04.device.FindConfigKey("Clock")->Value, "300 MHz");
  EXPECT_THAT(log.Texts(mlWarning), Contains("Clock 'fast' is not a frequency; 100 MHz is used."));
  Board<SPulseBlaster> slow(fake, "Clock = 50MHz");
  EXPECT_DOUBLE_EQ(slow.device.GetTickPeriod(), 20e-9);
}

// ------------------------------------------------------------------ 100 MHz

TEST(PulseBlasterTest, GapsSplitIntoLongDelaysAndAClosingContinue) {
  using G = std::vector<std::tuple<uint8_t, int32_t, uint32_t>>;
  struct Case {
    int64_t gap;
    G expected;
  };
  const std::vector<Case> cases = {
      {100, {{PB::itContinue, 0, 100}}},
      {256, {{PB::itLongDelay, 7, 32}, {PB::itContinue, 0, 32}}},
      {287, {{PB::itLongDelay, 8, 32}, {PB::itContinue, 0, 31}}},
      {15728640, {{PB::itLongDelay, 61680, 255}, {PB::itContinue, 0, 240}}},
      {15733500, {{PB::itLongDelay, 61699, 255}, {PB::itContinue, 0, 255}}},
      {300000000,
       {{PB::itLongDelay, 0xFFFFF, 255}, {PB::itLongDelay, 127895, 255}, {PB::itContinue, 0, 150}}},
      // A leftover too short for two 255-tick units after a maximal chunk.
      {267386625 + 300,
       {{PB::itLongDelay, 0xFFFFF, 255}, {PB::itLongDelay, 9, 32}, {PB::itContinue, 0, 12}}},
      {267386625 + 200, {{PB::itLongDelay, 0xFFFFF, 255}, {PB::itContinue, 0, 200}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap);
    FakeSpinapi fake;
    Board<SPulseBlaster> board(fake);
    fake.Clear();
    AddSequence(board.device, 0, {{0, 0, kOn}, {0, c.gap, kOff}}, true, 100e6);
    Load(board.device);
    EXPECT_EQ(GapOf(fake.Instructions()), c.expected);
  }
}

TEST(PulseBlasterTest, ALoadWritesItsRegistersAndInstructionsInBoardOrder) {
  FakeSpinapi fake;
  Board<SPulseBlaster> board(fake);
  fake.Clear();
  // Output 3 on for 3 ticks, then off for 20.
  AddSequence(board.device, 0, {{3, 0, kOn}, {3, 3, kOff}, {5, 23, kOn}}, true, 100e6);
  Load(board.device);
  const std::vector<PbWrite> writes = fake.Writes();
  ASSERT_GE(writes.size(), 4u);
  EXPECT_EQ(std::vector<PbWrite>(writes.begin(), writes.begin() + 4), StartOfLoad());
  // The short pulse: outputs | 3 << 21, a 5-tick instruction (delay bytes 00 00 00 02).
  const std::vector<PbWrite> first(writes.begin() + 4, writes.begin() + 14);
  EXPECT_EQ(first, (std::vector<PbWrite>{{6, 0x60},
                                         {6, 0x00},
                                         {6, 0x08},
                                         {6, 0},
                                         {6, 0},
                                         {6, 0},
                                         {6, 0},
                                         {6, 0},
                                         {6, 0},
                                         {6, 2}}));
  EXPECT_THAT(fake.Instructions(),
              ElementsAre(PbInstruction{(3u << 21) | 0x8, PB::itContinue, 0, 5},
                          PbInstruction{0, PB::itContinue, 0, 20},
                          PbInstruction{kHeld | 0x20, PB::itContinue, 0, 8},
                          PbInstruction{kHeld | 0x20, PB::itStop, 0, 8}));
  EXPECT_EQ(writes.size(), 4u + 40u);

  fake.Clear();
  board.device.Trigger(nullptr);
  EXPECT_EQ(fake.Writes(), (std::vector<PbWrite>{{7, 7}, {1, 0}}));
  // External: the board waits for its trigger and is not started.
  SInputCommand external(&board.device, PB::kTrigger, 0, kActionSet, 1.0, nullptr, 1);
  board.device.DoCommand(external, false);
  fake.Clear();
  board.device.Trigger(nullptr);
  EXPECT_EQ(fake.Writes(), (std::vector<PbWrite>{{7, 7}}));
}

TEST(PulseBlasterTest, EdgesAtOneTickShareAWordAndShortGapsWarnOncePerIdle) {
  FakeSpinapi fake;
  Board<SPulseBlaster> board(fake);
  CaptureLog log;
  AddSequence(board.device, 0, {{0, 0, kOn}, {1, 0, kOn}, {0, 4, kOff}, {1, 6, kOff}}, true, 100e6);
  const auto& program = board.device.GetNewProgram();
  ASSERT_GE(program.size(), 2u);
  EXPECT_EQ(program[0], (SPulseBlasterEvent{3, PB::itContinue, 0, 4}));
  EXPECT_EQ(program[1], (SPulseBlasterEvent{2, PB::itContinue, 0, 2}));
  const std::string warning = "The delay < MIN_DELAY_LENGTH is encountered on the output 0x0.";
  EXPECT_THAT(log.Texts(mlWarning), ElementsAre(warning));
  AddSequence(board.device, 0, {{0, 0, kOn}, {0, 2, kOff}}, true, 100e6);
  EXPECT_EQ(log.Texts(mlWarning).size(), 1u);
  board.device.ResetToIdle();
  AddSequence(board.device, 0, {{0, 0, kOn}, {0, 2, kOff}}, true, 100e6);
  EXPECT_EQ(log.Texts(mlWarning).size(), 2u);
}

TEST(PulseBlasterTest, EdgesBeyondTheLongestSequenceOrBackInTimeAreRefused) {
  FakeSpinapi fake;
  Board<SPulseBlaster> board(fake);
  CaptureLog log;
  board.device.SelectSequence(0, true);
  EXPECT_EQ(board.device.AddPulseEdge(0, 0, 21.5L, kOn), -1);
  EXPECT_THAT(log.Texts(mlError), Contains(HasSubstr("can not be placed")));
  EXPECT_EQ(board.device.AddPulseEdge(0, 1, 1e-6L, kOn), 1);
  EXPECT_EQ(board.device.AddPulseEdge(0, 1, 0.5e-6L, kOff), -1);
  // The begin- and end-of-run sequences take no edges.
  board.device.SelectSequence(-2, true);
  EXPECT_EQ(board.device.AddPulseEdge(0, 1, 0.0L, kOn), -1);
}

SAcquisitionSlice LoopOf(int32_t sequences, int32_t passes) {
  SAcquisitionSlice record;
  record.sizes[2] = sequences;
  record.repeats[2] = passes;
  return record;
}

TEST(PulseBlasterTest, LoopsOverSequencesWithTriggerAndCyclesOptions) {
  struct Case {
    const char* what;
    bool external;
    bool infinite;
    std::vector<std::tuple<uint8_t, int32_t>> ops;  // op and board data
  };
  const std::vector<Case> cases = {
      {"plain",
       false,
       false,
       {{PB::itLoop, 99},
        {PB::itContinue, 0},
        {PB::itContinue, 0},
        {PB::itEndLoop, 0},
        {PB::itStop, 0}}},
      {"external",
       true,
       false,
       {{PB::itLoop, 99},
        {PB::itWait, 0},
        {PB::itContinue, 0},
        {PB::itContinue, 0},
        {PB::itWait, 0},
        {PB::itContinue, 0},
        {PB::itContinue, 0},
        {PB::itEndLoop, 0},
        {PB::itStop, 0}}},
      {"infinite",
       false,
       true,
       {{PB::itLoop, 99},
        {PB::itContinue, 0},
        {PB::itContinue, 0},
        {PB::itEndLoop, 0},
        {PB::itBranch, 0},
        {PB::itStop, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSpinapi fake;
    Board<SPulseBlaster> board(fake);
    SInputCommand trigger(&board.device, PB::kTrigger, 0, kActionSet, c.external, nullptr, 1);
    board.device.DoCommand(trigger, false);
    SInputCommand cycles(&board.device, PB::kCycles, 0, kActionSet, c.infinite, nullptr, 1);
    board.device.DoCommand(cycles, false);
    board.device.SetLoopDimensions(LoopOf(2, 100));
    AddSequence(board.device, 0, {{0, 0, kOn}, {0, 50, kOff}}, false, 100e6);
    AddSequence(board.device, 1, {{1, 0, kOn}, {1, 60, kOff}}, true, 100e6);
    fake.Clear();
    Load(board.device);
    std::vector<std::tuple<uint8_t, int32_t>> ops;
    for (const PbInstruction& i : fake.Instructions()) ops.emplace_back(i.op, i.data);
    EXPECT_EQ(ops, c.ops);
    const auto& old = board.device.GetOldProgram();
    EXPECT_EQ(old.front(), (SPulseBlasterEvent{0, PB::itLoop, 100, 8}));
  }
}

TEST(PulseBlasterTest, LoopsTheBoardCanNotCountAreRefusedBeforeAnythingIsBuilt) {
  FakeSpinapi fake;
  for (int32_t passes : {0, 1048577, -3}) {
    SCOPED_TRACE(passes);
    Board<SPulseBlaster> board(fake);
    EXPECT_THROW(board.device.SetLoopDimensions(LoopOf(2, passes)), SError);
    Board<SPulseBlaster04> board04(fake);
    EXPECT_THROW(board04.device.SetLoopDimensions(LoopOf(2, passes)), SError);
  }
  Board<SPulseBlaster> board(fake);
  EXPECT_NO_THROW(board.device.SetLoopDimensions(LoopOf(2, 1048576)));
}

TEST(PulseBlasterTest, AnEndLoopWithoutItsLoopIsRefusedAndNothingIsSwapped) {
  FakeSpinapi fake;
  Board<SPulseBlaster> board(fake);
  // A loop that closes at sequence 1 of a run whose loop opened before it:
  // the dimensions change between the sequences.
  board.device.SetLoopDimensions(LoopOf(2, 1));
  AddSequence(board.device, 0, {{0, 0, kOn}, {0, 50, kOff}}, false, 100e6);
  board.device.SetLoopDimensions(LoopOf(2, 5));
  AddSequence(board.device, 1, {{0, 0, kOn}, {0, 50, kOff}}, true, 100e6);
  fake.Clear();
  try {
    Load(board.device);
    FAIL() << "no error";
  } catch (const SError& e) {
    EXPECT_STREQ(e.what(), "PB: Wrong loop construction.");
  }
  EXPECT_TRUE(board.device.GetOldProgram().empty());
  EXPECT_FALSE(board.device.GetNewProgram().empty());
  EXPECT_TRUE(fake.Instructions().empty());
}

TEST(PulseBlasterTest, ReloadingWritesOnlyWhatTheBoardDoesNotHold) {
  FakeSpinapi fake;
  Board<SPulseBlaster> board(fake);
  const std::vector<Edge> edges = {{0, 0, kOn}, {0, 40, kOff}, {2, 100, kOn}, {2, 140, kOff}};
  AddSequence(board.device, 0, edges, true, 100e6);
  Load(board.device);
  const std::size_t whole = board.device.GetOldProgram().size();

  // The same program again: only the start of the load.
  AddSequence(board.device, 0, edges, true, 100e6);
  fake.Clear();
  Load(board.device);
  EXPECT_EQ(fake.Writes(), StartOfLoad());

  // A point whose program is not rebuilt.
  board.device.SelectSequence(0, false);
  board.device.SendProgram(nullptr, true);
  fake.Clear();
  Load(board.device);
  EXPECT_EQ(fake.Writes(), StartOfLoad());

  // A changed head: only the instructions up to the change.
  AddSequence(board.device, 0, {{0, 0, kOn}, {0, 41, kOff}, {2, 100, kOn}, {2, 140, kOff}}, true,
              100e6);
  fake.Clear();
  Load(board.device);
  EXPECT_EQ(fake.Instructions().size(), 2u);

  // After ResetOutputs, ResetToIdle or Close the board holds something else.
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    if (k == 0) board.device.ResetOutputs();
    if (k == 1) board.device.ResetToIdle();
    if (k == 2) {
      board.device.Close();
      board.device.LoadSettings(board.ini.get());
    }
    AddSequence(board.device, 0, edges, true, 100e6);
    fake.Clear();
    Load(board.device);
    EXPECT_EQ(fake.Instructions().size(), whole);
  }
}

TEST(PulseBlasterTest, AFailedWriteStopsTheLoadAndNothingIsStarted) {
  struct Case {
    const char* what;
    long failAt;  // pb_outp call of the load
    const char* message;
  };
  const std::vector<Case> cases = {
      {"start of load", 1, "start_programming. Error 9: board fell over"},
      {"instruction", 4 + 13, "PB: writing instruction 1 failed. Error 9: board fell over"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSpinapi fake;
    fake.SetError("board fell over");
    Board<SPulseBlaster> board(fake);
    const std::vector<Edge> edges = {{0, 0, kOn}, {0, 40, kOff}};
    AddSequence(board.device, 0, edges, true, 100e6);
    Load(board.device);
    ASSERT_FALSE(board.device.GetOldProgram().empty());
    AddSequence(board.device, 0, {{0, 0, kOn}, {0, 30, kOff}, {1, 50, kOn}}, true, 100e6);
    fake.Clear();
    fake.SetOutpFailure(c.failAt, 9);
    try {
      Load(board.device);
      FAIL() << "no error";
    } catch (const SError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_TRUE(board.device.GetOldProgram().empty());
    fake.SetOutpFailure(-1, 0);
    fake.Clear();
    board.device.Trigger(nullptr);
    EXPECT_EQ(fake.Writes(), (std::vector<PbWrite>{{7, 7}}));
  }
}

TEST(PulseBlasterTest, IdleOutputsFollowThePolarities) {
  FakeSpinapi fake;
  Board<SPulseBlaster> board(fake);
  board.device.SetOutputPolarity(4, 1, 1);
  board.device.SetOutputPolarity(4, 1, 0);  // not the idle level
  board.device.SetOutputPolarity(5, 1, 1);
  board.device.SetOutputPolarity(5, 2, 1);
  board.device.SetOutputPolarity(40, 1, 1);
  fake.Clear();
  board.device.ResetOutputs();
  EXPECT_THAT(fake.Instructions(), ElementsAre(PbInstruction{kHeld | 0x10, PB::itContinue, 0, 8},
                                               PbInstruction{kHeld | 0x10, PB::itStop, 0, 8}));
  const std::vector<PbWrite> writes = fake.Writes();
  EXPECT_EQ(std::vector<PbWrite>(writes.end() - 2, writes.end()),
            (std::vector<PbWrite>{{7, 7}, {1, 0}}));
  // A run starts from outputs low.
  board.device.ChangeMode(SDeviceImage::kStateRun);
  AddSequence(board.device, 0, {{0, 0, kOn}, {0, 40, kOff}}, true, 100e6);
  EXPECT_EQ(board.device.GetNewProgram().back().Outputs, 0u);
}

// ------------------------------------------------------------------ 300 MHz

TEST(PulseBlaster04Test, GapsSplitInto127TickUnits) {
  using G = std::vector<std::tuple<uint8_t, int32_t, uint32_t>>;
  struct Case {
    int64_t gap;
    G expected;
  };
  const std::vector<Case> cases = {
      {255, {{PB::itContinue, 0, 255}}},
      {256, {{PB::itLongDelay, 2, 128}}},
      {257, {{PB::itContinue, 0, 127}, {PB::itContinue, 0, 130}}},
      {259, {{PB::itLongDelay, 2, 127}, {PB::itContinue, 0, 5}}},
      {382, {{PB::itLongDelay, 2, 127}, {PB::itContinue, 0, 128}}},
      {381, {{PB::itLongDelay, 3, 127}}},
      {133169030, {{PB::itLongDelay, 0xFFFFF, 127}, {PB::itContinue, 0, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap);
    FakeSpinapi fake;
    Board<SPulseBlaster04> board(fake);
    fake.Clear();
    AddSequence(board.device, 0, {{0, 0, kOn}, {0, c.gap, kOff}}, true, 300e6);
    Load(board.device);
    EXPECT_EQ(GapOf(fake.Instructions()), c.expected);
  }
}

TEST(PulseBlaster04Test, KeysAreStoredInTheirNormalForm) {
  struct Case {
    std::string keys;
    bool shortPulse;
    uint8_t message;
    std::string shortText, messageText, board, clock;
  };
  const std::vector<Case> cases = {
      {"", true, 1, "1", "warning", "0", "300 MHz"},
      {"ShortPulse = yes\nDelayMessage = Error\nBoard = 2\nClock = 250MHz", false, 2, "0", "error",
       "0", "250 MHz"},
      {"ShortPulse = 0\nDelayMessage = loud", false, 0, "0", "none", "0", "300 MHz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    FakeSpinapi fake;
    Board<SPulseBlaster04> board(fake, c.keys);
    EXPECT_EQ(board.device.GetShortPulse(), c.shortPulse);
    EXPECT_EQ(board.device.GetDelayMessage(), c.message);
    EXPECT_EQ(board.device.FindConfigKey("ShortPulse")->Value, c.shortText);
    EXPECT_EQ(board.device.FindConfigKey("DelayMessage")->Value, c.messageText);
    EXPECT_EQ(board.device.FindConfigKey("Board")->Value, c.board);
    EXPECT_EQ(board.device.FindConfigKey("Clock")->Value, c.clock);
  }
}

TEST(PulseBlaster04Test, ShortGapsAreReportedOnceUntilIdleAtTheChosenLevel) {
  struct Case {
    const char* option;
    int level;  // -1: nothing
  };
  for (const Case& c : {Case{"warning", mlWarning}, Case{"error", mlError}, Case{"none", -1}}) {
    SCOPED_TRACE(c.option);
    FakeSpinapi fake;
    Board<SPulseBlaster04> board(fake, std::string("DelayMessage = ") + c.option);
    CaptureLog log;
    const std::vector<Edge> edges = {{2, 10, kOn}, {2, 14, kOff}, {3, 40, kOn}, {3, 44, kOff}};
    AddSequence(board.device, 0, edges, true, 300e6);
    AddSequence(board.device, 0, edges, true, 300e6);
    const std::string text = "The delay < MIN_DELAY_LENGTH is encountered on the output 0x2.";
    const auto count = [&] {
      std::size_t n = 0;
      for (const auto& t : log.Texts())
        if (t.find("is encountered") != std::string::npos) ++n;
      return n;
    };
    if (c.level < 0) {
      EXPECT_EQ(count(), 0u);
      continue;
    }
    EXPECT_THAT(log.Texts(c.level), ElementsAre(text));
    board.device.ResetToIdle();
    AddSequence(board.device, 0, edges, true, 300e6);
    EXPECT_EQ(count(), 2u);
  }
}

TEST(PulseBlaster04Test, AShortInstructionTakesItsTimeFromAPlainFollower) {
  struct Case {
    int64_t follower;
    uint32_t written;
    int level;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {20, 18, mlNotice, "(itContinue, 0x1) Correction is applied."},
      {7, 7, mlWarning,
       "(itContinue, 0x1) The delay < MIN_DELAY_LENGTH caused the sequence modification."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.follower);
    FakeSpinapi fake;
    Board<SPulseBlaster04> board(fake, "DelayMessage = none");
    CaptureLog log(mlWarning);
    AddSequence(board.device, 0, {{0, 0, kOn}, {0, 3, kOff}, {1, 3 + c.follower, kOn}}, true,
                300e6);
    fake.Clear();
    Load(board.device);
    const auto written = fake.Instructions();
    ASSERT_GE(written.size(), 4u);
    EXPECT_EQ(written[1], (PbInstruction{0x1 | (3u << 21), PB::itContinue, 0, 5}));
    EXPECT_EQ(written[2].delay, c.written);
    EXPECT_THAT(log.Texts(c.level), Contains(c.logged));
  }
  // Without the pulse shrinker the 3 ticks are held for 5.
  FakeSpinapi fake;
  Board<SPulseBlaster04> board(fake, "ShortPulse = 0");
  AddSequence(board.device, 0, {{0, 0, kOn}, {0, 3, kOff}, {1, 30, kOn}}, true, 300e6);
  fake.Clear();
  Load(board.device);
  EXPECT_EQ(fake.Instructions()[1], (PbInstruction{kHeld | 0x1, PB::itContinue, 0, 5}));
}

TEST(PulseBlaster04Test, BeginAndEndOfRunBlocksFrameTheProgram) {
  FakeSpinapi fake;
  Board<SPulseBlaster04> board(fake);
  // The runner builds end-of-run, then begin-of-run, then the points.
  AddSequence(board.device, -1, {{4, 0, kOn}, {4, 100, kOff}}, true, 300e6);
  AddSequence(board.device, -2, {{3, 0, kOn}, {3, 90, kOff}}, true, 300e6);
  AddSequence(board.device, 0, {{0, 0, kOn}, {0, 80, kOff}}, true, 300e6);
  fake.Clear();
  Load(board.device);
  std::vector<std::tuple<uint32_t, uint8_t, uint32_t>> seen;
  for (const PbInstruction& i : fake.Instructions())
    seen.emplace_back(i.flags & 0x1FFFFF, i.op, i.delay);
  EXPECT_EQ(seen, (std::vector<std::tuple<uint32_t, uint8_t, uint32_t>>{
                      {0x8, PB::itContinue, 90},  // B
                      {0, PB::itContinue, 8},     // sequence 0
                      {0x1, PB::itContinue, 80},
                      {0, PB::itContinue, 8},       // closing
                      {0x10, PB::itContinue, 100},  // E
                      {0, PB::itContinue, 8},
                      {0, PB::itStop, 8},
                  }));
  // Loaded again, written again.
  AddSequence(board.device, 0, {{0, 0, kOn}, {0, 80, kOff}}, true, 300e6);
  fake.Clear();
  Load(board.device);
  EXPECT_EQ(fake.Instructions().size(), seen.size());
}

TEST(PulseBlaster04Test, TheDumpLogsEveryInstructionWritten) {
  FakeSpinapi fake;
  Board<SPulseBlaster04> board(fake);
  CaptureLog log(mlDetail);
  fake.Clear();
  board.device.ResetOutputs();
  EXPECT_THAT(log.Texts(mlNotice),
              ElementsAre(" 0  CONTINUE  flag=0xe00000 inst_data=0x0   t=26.67 ns(0x8)",
                          " 1 STOP      flag=0xe00000 inst_data=0x0   t=26.67 ns(0x8)"));
}

// ------------------------------------------------------------ frequency output

TEST(PulseBlasterFrequencyTest, AChannelPlaysTheNearestPeriodTheBoardCanMake) {
  struct Case {
    double requested;
    uint32_t on, off;
    double shown;
  };
  const std::vector<Case> cases = {
      {1e6, 150, 150, 1e6},
      {7e6, 22, 21, 6976744},
      {40e6, 5, 5, 30e6},
      {1.0, 150000000, 150000000, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    FakeSpinapi fake;
    Board<SPulseBlasterFrequency> board(fake);
    fake.Clear();
    SInputCommand set(&board.device, SPulseBlasterFrequency::kFirstChannel + 3, 0, kActionSet,
                      c.requested, nullptr, 1);
    board.device.DoCommand(set, false);
    EXPECT_THAT(fake.Instructions(),
                ElementsAre(PbInstruction{kHeld | 0x8, PB::itContinue, 0, c.on},
                            PbInstruction{0, PB::itBranch, 0, c.off}));
    const std::vector<PbWrite> writes = fake.Writes();
    EXPECT_EQ(std::vector<PbWrite>(writes.end() - 2, writes.end()),
              (std::vector<PbWrite>{{7, 7}, {1, 0}}));
    EXPECT_DOUBLE_EQ(
        board.device.GetProperty(SPulseBlasterFrequency::kFirstChannel + 3)->GetValue(), c.shown);
  }
}

TEST(PulseBlasterFrequencyTest, RequestsWithoutAPlayablePeriodChangeNothing) {
  FakeSpinapi fake;
  Board<SPulseBlasterFrequency> board(fake);
  const int32_t channel = SPulseBlasterFrequency::kFirstChannel;
  SInputCommand good(&board.device, channel, 0, kActionSet, 1e6, nullptr, 1);
  board.device.DoCommand(good, false);
  for (double bad : {0.0, 0.01}) {
    SCOPED_TRACE(bad);
    CaptureLog log;
    fake.Clear();
    SInputCommand set(&board.device, channel, 0, kActionSet, bad, nullptr, 1);
    board.device.DoCommand(set, false);
    EXPECT_TRUE(fake.Writes().empty());
    EXPECT_DOUBLE_EQ(board.device.GetProperty(channel)->GetValue(), 1e6);
    EXPECT_THAT(log.Texts(mlError), Contains(HasSubstr("can not be played")));
  }
}

TEST(PulseBlasterFrequencyTest, TheLastChannelSetIsTheOnlyOneThatPlays) {
  FakeSpinapi fake;
  Board<SPulseBlasterFrequency> board(fake);
  const int32_t first = SPulseBlasterFrequency::kFirstChannel;
  SInputCommand two(&board.device, first + 2, 0, kActionSet, 1e6, nullptr, 1);
  board.device.DoCommand(two, false);
  fake.Clear();
  SInputCommand five(&board.device, first + 5, 0, kActionSet, 2e6, nullptr, 1);
  board.device.DoCommand(five, false);
  EXPECT_EQ(fake.Instructions().front().flags, kHeld | (1u << 5));

  // External: loaded, not started.
  SInputCommand external(&board.device, PB::kTrigger, 0, kActionSet, 1, nullptr, 1);
  board.device.DoCommand(external, false);
  fake.Clear();
  board.device.DoCommand(five, false);
  EXPECT_EQ(fake.Instructions().size(), 2u);
  EXPECT_THAT(fake.Writes(), Not(Contains(PbWrite{1, 0})));

  // A disabled device changes nothing.
  board.device.Close();
  fake.Clear();
  SInputCommand later(&board.device, first + 1, 0, kActionSet, 3e6, nullptr, 1);
  board.device.DoCommand(later, false);
  EXPECT_TRUE(fake.Writes().empty());
  EXPECT_EQ(board.device.GetProperty(first + 1)->GetValue(), 0.0);
}

}  // namespace
