#include "framework/acquisition_slice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "slice_test_util.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

SAcquisitionSlice WithStrides(SAcquisitionSlice s) {
  for (int32_t& stride : s.strides) stride = 1;
  s.ComputeStrides();
  return s;
}

TEST(AcquisitionSlice, TracesMapToOffsetsAndRepeatsFoldOntoThem) {
  const SAcquisitionSlice s = WithStrides(Slice({4, 3, 2}));
  EXPECT_THAT(s.strides, ElementsAre(1, 1, 3, 6, 6, 6));
  EXPECT_EQ(s.GetTraceCount(), 6);
  for (int t = 0; t < 6; ++t) EXPECT_EQ(s.TraceToOffset(t), static_cast<uint32_t>(t)) << t;

  // Repeats of dimension 1: traces 0 and 3 are the same point.
  const SAcquisitionSlice r = WithStrides(Slice({4, 3, 1}, {1, 2}));
  EXPECT_EQ(r.GetTraceCount(), 6);
  EXPECT_EQ(r.TraceToOffset(0), 0u);
  EXPECT_EQ(r.TraceToOffset(3), 0u);
  EXPECT_EQ(r.TraceToOffset(4), 1u);

  EXPECT_EQ(SAcquisitionSlice().GetTraceCount(), 1);
  // Repeats of whole traces count as traces too.
  EXPECT_EQ(WithStrides(Slice({4, 3, 2}, {2})).GetTraceCount(), 12);
}

TEST(AcquisitionSlice, BadSizesAndTraceNumbersGiveNoOffset) {
  struct Case {
    SAcquisitionSlice slice;
    int64_t trace;
  };
  const Case cases[] = {
      {WithStrides(Slice({4, 3, 2})), 6},  // past the last trace
      {WithStrides(Slice({4, 3, 2})), -1},
      {WithStrides(Slice({4, 0, 2})), 0},                         // a size 0 would divide by zero
      {WithStrides(Slice({4, 3, 2}, {1, -1})), 0},                // a negative repeat count
      {WithStrides(Slice({4, 65536, 65536})), 0},                 // offsets past 32 bits
      {WithStrides(Slice({1, 2}, {1, 1, 1, 1, 1, 1 << 30})), 0},  // trace count past 32 bits
      // A size times its repeats past 63 bits: once wrapped, it passed as a count.
      {WithStrides(Slice({1, INT32_MAX}, {3, INT32_MAX})), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.slice.TraceToOffset(c.trace), SAcquisitionSlice::kNoOffset) << c.trace;
  }
  // An invalid slice counts no traces.
  for (const Case& c : cases) {
    if (c.trace == 0) {
      EXPECT_EQ(c.slice.GetTraceCount(), 0);
    }
  }
  EXPECT_FALSE(Slice({0}).IsValid());
  EXPECT_FALSE(Slice({SAcquisitionSlice::kMaxTraceLength + 1}).IsValid());
  EXPECT_TRUE(Slice({SAcquisitionSlice::kMaxTraceLength}).IsValid());
}

TEST(LoopDimensions, LoopsOpenAndCloseAtTheirBlockEdges) {
  SLoopDimensions loops;
  loops.Set(Slice({1, 1, 4, 3}, {1, 1, 5, 2}));
  EXPECT_EQ(loops.BlockSize(2), 4);
  EXPECT_EQ(loops.BlockSize(3), 12);
  EXPECT_EQ(loops.TopLevel(), 3);
  EXPECT_EQ(CountDimensionPoints(loops.Get()), 12);

  std::vector<int32_t> out;
  EXPECT_EQ(loops.OpeningCounts(0, out), 2);
  EXPECT_THAT(out, ElementsAre(2, 5));  // outermost first
  EXPECT_EQ(loops.OpeningCounts(4, out), 1);
  EXPECT_THAT(out, ElementsAre(5));
  EXPECT_EQ(loops.OpeningCounts(1, out), 0);
  EXPECT_EQ(loops.ClosingCounts(3, out), 1);
  EXPECT_THAT(out, ElementsAre(5));
  EXPECT_EQ(loops.ClosingCounts(11, out), 2);
  EXPECT_THAT(out, ElementsAre(5, 2));  // innermost first
  EXPECT_EQ(loops.ClosingCounts(2, out), 0);
}

TEST(LoopDimensions, SequencesPastAByteKeepTheirIndex) {
  // 16 x 16 sequences: 128 and 255 were -128 and -1 as 8-bit indexes.
  SLoopDimensions loops;
  loops.Set(Slice({1, 1, 16, 16}, {1, 1, 3, 2}));
  EXPECT_EQ(CountDimensionPoints(loops.Get()), 256);
  std::vector<int32_t> out;
  loops.OpeningCounts(128, out);
  EXPECT_THAT(out, ElementsAre(3));
  loops.ClosingCounts(255, out);
  EXPECT_THAT(out, ElementsAre(3, 2));
  loops.ClosingCounts(143, out);
  EXPECT_THAT(out, ElementsAre(3));
}

TEST(LoopDimensions, AnInvalidRecordRunsNoLoops) {
  SLoopDimensions loops;
  loops.Set(Slice({1, 1, 0, 3}, {1, 1, 5, 2}));
  EXPECT_EQ(loops.TopLevel(), 1);
  EXPECT_EQ(CountDimensionPoints(loops.Get()), 0);
  std::vector<int32_t> out{7};
  EXPECT_EQ(loops.OpeningCounts(0, out), 0);
  EXPECT_THAT(out, IsEmpty());
  EXPECT_EQ(loops.ClosingCounts(0, out), 0);
  EXPECT_EQ(CountDimensionPoints(Slice({1, 1, 65536, 65536})), 0);
}

}  // namespace
