/*
 * Tests how a device counts pulse edges for its outputs and how it derives loop counts from the
 * selected sequence. Edges are accepted once SelectSequence has begun a new program, and each is
 * then weighed against the output's capacity and its previous edge. The loop test sets the
 * dimensions first, since the opening and closing counts come from them together with the current
 * sequence.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_test_util.h"
#include "pulse_edge_kinds.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;

TEST(PulseOutputs, EdgesAreCountedAgainstTheCapacity) {
  struct Edge {
    int32_t output;
    uint8_t kind;
    int32_t result;
  };
  struct Case {
    const char* name;
    std::vector<Edge> edges;
    std::vector<std::string> errors;
  };
  // A result of 1 means taken, 0 full and -1 refused. A pulse takes two edges, so capacity 1 is
  // full after Up and Dn and returns 0 with no error logged, while capacity 2 still takes a third
  // edge.
  const Case cases[] = {
      {"capacity 1", {{0, kUp, 1}, {0, kDn, 1}, {0, kUp, 0}}, {}},
      {"capacity 2", {{1, kUp, 1}, {1, kDn, 1}, {1, kUp, 1}}, {}},
      {"two Ups", {{0, kUp, 1}, {0, kUp, -1}}, {"Output 0, overlap of pulses"}},
      {"two Dns", {{1, kDn, 1}, {1, kDn, -1}}, {"Output 1, overlap of pulses"}},
      {"don't care counts, keeps the last kind",
       {{1, kUp, 1}, {1, kDontCare, 1}, {1, kUp, -1}},
       {"Output 1, overlap of pulses"}},
      {"no change is not counted", {{0, 0, 1}, {0, 0, 1}, {0, kUp, 1}, {0, kDn, 1}}, {}},
      {"unknown outputs",
       {{2, kUp, -1}, {-1, kUp, -1}},
       {"Addressing of non exist channel (2).", "Addressing of non exist channel (-1)."}},
  };
  for (const Case& c : cases) {
    CaptureLog log;
    ProbeDevice device;
    device.AddOutput("A", 1);
    device.AddOutput("B", 2);
    // Without a new program each edge would return -1, whatever its kind.
    device.SelectSequence(0, true);
    for (const Edge& e : c.edges)
      EXPECT_EQ(device.AddPulseEdge(0, e.output, 1e-6L, e.kind), e.result) << c.name;
    EXPECT_EQ(log.Texts(mlError), c.errors) << c.name;
  }
}

TEST(PulseOutputs, EdgesNeedANewProgramWhichResetsTheOutputs) {
  CaptureLog log;
  ProbeDevice device;
  device.AddOutput("A", 1);
  EXPECT_EQ(device.AddPulseEdge(0, 0, 0.0L, kUp), -1);
  device.SelectSequence(3, true);
  EXPECT_EQ(device.AddPulseEdge(0, 0, 0.0L, kUp), 1);
  EXPECT_EQ(device.AddPulseEdge(0, 0, 0.0L, kDn), 1);
  EXPECT_EQ(device.AddPulseEdge(0, 0, 0.0L, kUp), 0);
  // Selecting with false begins no new program, so the edge is now refused with -1 instead of
  // finding the output full with 0.
  device.SelectSequence(4, false);
  EXPECT_EQ(device.AddPulseEdge(0, 0, 0.0L, kUp), -1);
  device.SelectSequence(4, true);
  EXPECT_EQ(device.GetOutput(0)->EdgeCount, 0);
  EXPECT_EQ(device.AddPulseEdge(0, 0, 0.0L, kUp), 1);
  // The refusals so far were reported by their results alone.
  EXPECT_TRUE(log.Texts().empty());

  // A driver without adjustable pulses refuses them.
  EXPECT_EQ(device.AddAdjustablePulse(0, 0, 0.0L, kDn), -1);
  EXPECT_EQ(device.AddAdjustablePulse(0, 0, 0.0L, kUp), 0);
  // The two calls return different values, yet they leave a single error line between them.
  EXPECT_THAT(log.Texts(mlError), ElementsAre("Adjustable pulse feature is not supported."));
}

TEST(PulseOutputs, LoopsOfTheSelectedSequence) {
  ProbeDevice device;
  SAcquisitionSlice record;
  const int32_t sizes[] = {1, 1, 4, 3, 1, 1}, repeats[] = {1, 1, 5, 2, 1, 1};
  std::copy(sizes, sizes + 6, record.sizes);
  std::copy(repeats, repeats + 6, record.repeats);
  device.SetLoopDimensions(record);
  EXPECT_TRUE(device.GetLoopDimensions().SameLoops(record));
  // 4 times 3 points; the repeats 5 and 2 do not add to the count.
  EXPECT_EQ(CountDimensionPoints(device.GetLoopDimensions()), 12);
  std::vector<int32_t> out;
  device.SelectSequence(0, true);
  // Sequence 0 starts both loops, and the outer count comes first: 2, then 5.
  EXPECT_EQ(device.GetOpeningLoopCounts(out), 2);
  EXPECT_THAT(out, ElementsAre(2, 5));
  // Sequence 3 is the last of the 4 inner points, so the inner loop closes and the outer one goes
  // on.
  device.SelectSequence(3, true);
  EXPECT_EQ(device.GetClosingLoopCounts(out), 1);
  EXPECT_THAT(out, ElementsAre(5));
  // Sequence 11 is the last of the 12 points, so both loops close, this time with the inner count
  // first.
  device.SelectSequence(11, false);
  EXPECT_EQ(device.GetClosingLoopCounts(out), 2);
  EXPECT_THAT(out, ElementsAre(5, 2));
  EXPECT_EQ(device.GetCurrentSequence(), 11);
  // Past 127 the index stays positive.
  device.SelectSequence(300, true);
  EXPECT_EQ(device.GetCurrentSequence(), 300);
}

}  // namespace
