// The DG2020A sequence model: intervals into pattern and repeat blocks,
// finishing (main lines, merging, padding) and memory addresses.
#include "drivers/pulse/tek_sequence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

using ::testing::Contains;
using ::testing::ElementsAre;

namespace {

using Lines = std::vector<std::pair<std::string, int32_t>>;
using Blocks = std::vector<std::pair<std::string, std::vector<int64_t>>>;

Lines LinesOf(const std::vector<STekStep>& steps) {
  Lines out;
  for (const STekStep& s : steps) out.emplace_back(s.Name(), s.Repeat);
  return out;
}

// Pattern blocks with their segment lengths.
Blocks PatternsOf(const STekSequence& model) {
  Blocks out;
  for (const auto& b : model.PatternBlocks()) {
    std::vector<int64_t> lengths;
    for (const STekDelay& s : b->Segments) lengths.push_back(s.Length);
    out.emplace_back(b->Name, lengths);
  }
  return out;
}

TEST(TekSequenceTest, AnIntervalAtTheStartOfASequence) {
  struct Case {
    uint32_t words;
    Blocks patterns;
    Lines lines;
    int64_t unit;  // of R2; 0 when there is none
  };
  // An interval is split into whole units and a remainder, which goes first into a pattern block.
  // A remainder of 1 to 63 takes one unit along to reach 64 words: 130 is 2 * 64 + 2 and becomes
  // 66 plus one repeat, 200 becomes 72 plus two. Where 64 words would need 65536 repeats, the unit
  // doubles: 4194304 is 32768 * 128.
  const std::vector<Case> cases = {
      {64, {{"S0", {64}}}, {{"S0", 1}}, 0},
      {100, {{"S0", {100}}}, {{"S0", 1}}, 0},
      {128, {}, {{"R2", 2}}, 64},
      {130, {{"S0", {66}}}, {{"S0", 1}, {"R2", 1}}, 64},
      {200, {{"S0", {72}}}, {{"S0", 1}, {"R2", 2}}, 64},
      {4194304, {}, {{"R2", 32768}}, 128},
      {5000000, {{"S0", {64}}}, {{"S0", 1}, {"R2", 39062}}, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    STekSequence model;
    model.Reset(1);
    ASSERT_TRUE(model.StartSequence(0));
    ASSERT_TRUE(model.EmitInterval(0, c.words, 0x5));
    EXPECT_EQ(PatternsOf(model), c.patterns);
    EXPECT_EQ(LinesOf(model.SubSequences()[0]->Steps), c.lines);
    // "BOR" and "EOR" hold places 0 and 1 of the list of fixed and repeat blocks, so the first
    // repeat block is named "R2".
    const STekBlock* r2 = model.FindBlock("R2");
    EXPECT_EQ(r2 ? r2->Length : 0, c.unit);
    if (r2) {
      EXPECT_TRUE(r2->Repeat);
      EXPECT_EQ(r2->Pattern, 0x5u);
    }
  }
}

TEST(TekSequenceTest, RepeatBlocksAreSharedByWordAndUnit) {
  STekSequence model;
  model.Reset(1);
  model.StartSequence(0);
  model.EmitInterval(0, 128, 1);      // R2: word 1, 64 words
  model.EmitInterval(0, 30, 2);       // S0
  model.EmitInterval(0, 256, 1);      // R2 again, one unit into the short S0
  model.EmitInterval(0, 256, 3);      // R3: another word
  model.EmitInterval(0, 8388608, 1);  // R4: another unit
  // The second interval of word 1 gives one unit to S0, since 30 is under 64, and leaves 192 / 64
  // = 3 repeats of R2. The last one needs a unit of 256 to come down to 32768 repeats, hence R4
  // for the same word.
  EXPECT_EQ(LinesOf(model.SubSequences()[0]->Steps),
            (Lines{{"R2", 2}, {"S0", 1}, {"R2", 3}, {"R3", 4}, {"R4", 32768}}));
  EXPECT_EQ(PatternsOf(model), (Blocks{{"S0", {30, 64}}}));
  EXPECT_EQ(model.FindBlock("R4")->Length, 256);
  EXPECT_EQ(model.FixedAndRepeatBlocks().size(), 5u);
  // A new shot keeps only "BOR" and "EOR".
  model.StartSequence(0);
  EXPECT_EQ(model.FixedAndRepeatBlocks().size(), 2u);
  EXPECT_TRUE(model.PatternBlocks().empty());
  EXPECT_TRUE(model.SubSequences()[0]->Steps.empty());
}

TEST(TekSequenceTest, AShortBlockBorrowsAUnitFromTheRepeatThatFollows) {
  STekSequence model;
  model.Reset(1);
  model.StartSequence(0);
  model.EmitInterval(0, 20, 1);   // S0 of 20
  model.EmitInterval(0, 200, 2);  // 20 + 8 < 64: one unit moves into S0
  // 200 is 3 * 64 + 8. The 8 words and one unit join S0 as a single segment of 72 and two repeats
  // remain: 20 + 72 + 128 keeps all 220 words.
  EXPECT_EQ(PatternsOf(model), (Blocks{{"S0", {20, 72}}}));
  EXPECT_EQ(LinesOf(model.SubSequences()[0]->Steps), (Lines{{"S0", 1}, {"R2", 2}}));
}

TEST(TekSequenceTest, BeginAndEndOfRunTakeWholeIntervalsAndStartEmpty) {
  STekSequence model;
  model.Reset(1);
  // Two shots, because starting these sequences must empty their blocks; otherwise "BOR" would
  // hold two segments after the second pass.
  for (int shot = 0; shot < 2; ++shot) {
    ASSERT_TRUE(model.StartSequence(STekSequence::kBeginOfRun));
    // Long enough for a repeat line, which these blocks can not take.
    ASSERT_TRUE(model.EmitInterval(STekSequence::kBeginOfRunTag, 5000000, 7));
    ASSERT_TRUE(model.StartSequence(STekSequence::kEndOfRun));
    ASSERT_TRUE(model.EmitInterval(STekSequence::kEndOfRunTag, 100, 1));
    // No sub-sequence is being programmed: a plain edge has nowhere to go.
    EXPECT_FALSE(model.EmitInterval(0, 100, 1));
  }
  const STekBlock& bor = *model.FixedAndRepeatBlocks()[0];
  ASSERT_EQ(bor.Segments.size(), 1u);
  EXPECT_EQ(bor.Length, 5000000);
  EXPECT_EQ(model.FixedAndRepeatBlocks()[1]->Length, 100);
  EXPECT_EQ(model.FixedAndRepeatBlocks().size(), 2u);
}

TEST(TekSequenceTest, SequencesTheModelLacksAreRefused) {
  STekSequence model;
  EXPECT_FALSE(model.StartSequence(0));  // before any layout
  EXPECT_FALSE(model.EmitInterval(STekSequence::kBeginOfRunTag, 10, 1));
  model.Reset(2);
  EXPECT_TRUE(model.StartSequence(1));
  EXPECT_FALSE(model.StartSequence(2));
  EXPECT_FALSE(model.StartSequence(-3));
  // Sequence 1 was started, yet the refused starts after it leave none selected, so the interval
  // can not land in the wrong sequence.
  EXPECT_FALSE(model.EmitInterval(0, 10, 1));
}

TEST(TekSequenceTest, FinishingMakesTheMainLinesOfEachLoopStructure) {
  struct Case {
    const char* what;
    int32_t level, c1, c2;
    bool eor;
    Lines main;
    std::vector<Lines> subs;
  };
  const Lines one = {{"S0", 1}};
  // c1 repeats each sub-sequence line at level 1 and in the inner loop. In the outer loop the
  // steps all move into "SUB0", which c2 repeats, and the others become empty. Level 3 adds no
  // sub-sequence lines.
  const std::vector<Case> cases = {
      {"one level",
       1,
       3,
       1,
       true,
       {{"BOR", 1}, {"SUB0", 3}, {"SUB1", 3}, {"SUB2", 3}, {"EOR", 1}},
       {{{"S0", 1}}, {{"S0", 1}}, {{"S0", 1}}}},
      {"outer loop",
       2,
       1,
       5,
       true,
       {{"BOR", 1}, {"SUB0", 5}, {"EOR", 5}},
       {{{"S0", 1}, {"S0", 1}, {"S0", 1}}, {}, {}}},
      {"inner loop",
       2,
       4,
       1,
       false,
       {{"BOR", 1}, {"SUB0", 4}, {"SUB1", 4}, {"SUB2", 4}},
       {{{"S0", 1}}, {{"S0", 1}}, {{"S0", 1}}}},
      {"refused", 3, 1, 1, false, {{"BOR", 1}}, {{{"S0", 1}}, {{"S0", 1}}, {{"S0", 1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureLog log;
    STekSequence model;
    model.Reset(3);
    model.StartSequence(STekSequence::kBeginOfRun);
    model.EmitInterval(STekSequence::kBeginOfRunTag, 70, 1);
    model.StartSequence(STekSequence::kEndOfRun);
    // An end of run without an interval stays empty and gets no "EOR" main line.
    if (c.eor) model.EmitInterval(STekSequence::kEndOfRunTag, 70, 2);
    for (int32_t s = 0; s < 3; ++s) {
      model.StartSequence(s);
      model.EmitInterval(0, 80, 4);  // identical blocks S0, S1, S2
    }
    model.Finish(c.level, c.c1, c.c2, 0, "DG");
    EXPECT_EQ(LinesOf(model.MainLines()), c.main);
    for (std::size_t s = 0; s < 3; ++s)
      EXPECT_EQ(LinesOf(model.SubSequences()[s]->Steps), c.subs[s]) << s;
    // Merging does not depend on the loop structure: the refused level logs the notices too, and
    // its steps now name S0.
    EXPECT_THAT(log.Texts(mlNotice),
                ElementsAre("Pattern S0 == pattern S1.", "Pattern S0 == pattern S2."));
    EXPECT_EQ(model.PatternBlocks().size(), 1u);
  }
}

TEST(TekSequenceTest, IdenticalBlocksMergeAndShortOnesArePadded) {
  CaptureLog log;
  STekSequence model;
  model.Reset(2);
  model.StartSequence(0);
  model.EmitInterval(0, 100, 1);  // S0
  model.EmitInterval(0, 128, 2);  // R2
  model.EmitInterval(0, 10, 3);   // S1, 10 words
  model.StartSequence(1);
  model.EmitInterval(0, 64, 4);   // S2, exactly 64 words
  model.EmitInterval(0, 128, 5);  // R3
  model.EmitInterval(0, 100, 1);  // S3, as S0
  model.Finish(1, 1, 1, 0x9, "DG");
  EXPECT_THAT(log.Texts(mlNotice), ElementsAre("Pattern S0 == pattern S3."));
  EXPECT_EQ(LinesOf(model.SubSequences()[1]->Steps), (Lines{{"S2", 1}, {"R3", 2}, {"S0", 1}}));
  // S1 ends its sequence with no repeat after it to borrow from, so Finish adds 54 words of the
  // given 0x9 to its 10. S2 has 64 already and gets none.
  EXPECT_EQ(PatternsOf(model), (Blocks{{"S0", {100}}, {"S1", {10, 54}}, {"S2", {64}}}));
  EXPECT_EQ(model.PatternBlocks()[1]->Segments.back().Pattern, 0x9u);
  EXPECT_EQ(model.FindBlock("S3"), nullptr);
  // The empty "BOR" and "EOR" take no room; R2, R3, S0, S1 and S2 follow in that order and end at
  // 556.
  EXPECT_EQ(model.AssignAddresses(200), 200 + 64 + 64 + 100 + 64 + 64);
}

TEST(TekSequenceTest, AddressesFollowTheBlockLists) {
  STekSequence model;
  model.Reset(1);
  model.StartSequence(STekSequence::kBeginOfRun);
  model.EmitInterval(STekSequence::kBeginOfRunTag, 70, 1);
  model.StartSequence(0);
  model.EmitInterval(0, 64, 1);   // S0, 64 words
  model.EmitInterval(0, 128, 2);  // R2, 64 words
  model.EmitInterval(0, 100, 3);  // S1, 100 words
  EXPECT_EQ(model.AssignAddresses(200), 498);
  std::vector<int64_t> starts;
  for (const auto* list : {&model.FixedAndRepeatBlocks(), &model.PatternBlocks()})
    for (const auto& b : *list) starts.push_back(b->Start);
  // Blocks lie end to end: "BOR" takes 70 words from 200, the empty "EOR" shares 270 with R2, and
  // a repeat block takes one unit however often it is played. 498 is the first address after S1.
  EXPECT_EQ(starts, (std::vector<int64_t>{200, 270, 270, 334, 398}));
  // A smaller program placed again does not overlap the old places.
  model.StartSequence(STekSequence::kBeginOfRun);
  model.EmitInterval(STekSequence::kBeginOfRunTag, 10, 1);
  EXPECT_EQ(model.AssignAddresses(200), 438);
  // Each call works from the base again: 200 + 10 for "BOR" gives 210.
  EXPECT_EQ(model.FixedAndRepeatBlocks()[2]->Start, 210);
}

TEST(TekSequenceTest, TheDumpShowsLinesAndBlocks) {
  STekSequence model;
  model.Reset(1);
  model.StartSequence(0);
  model.EmitInterval(0, 100, 0x801);
  model.EmitInterval(0, 128, 0x3);
  model.Finish(1, 2, 1, 0, "DG");
  model.AssignAddresses(200);
  // The argument is the time of one word in seconds, so two repeats of 64 words show as 128 us.
  // Words print as 12 binary digits, 0x801 as 100000000001. A pattern block lists its segments
  // below its name.
  EXPECT_THAT(model.DumpLines(1e-6),
              ElementsAre("---sequence---", "SUB0       2    ()", "  :S0     1    (100 us)",
                          "  :R2     2    (128 us)", "----blocks----", "BOR      0 (0 s)",
                          "EOR      0 (0 s)", "R2     000000000011 64 us", "S0     100 (100 us)",
                          " -     100000000001 100 us"));
}

}  // namespace
