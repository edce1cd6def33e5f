// Packing of points into acquisition blocks over a table of axis layouts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/axis.h"
#include "core/axis_vector.h"
#include "core/error.h"
#include "core/variable.h"
#include "runner/block_packing.h"

namespace {

// Builds small axis tables and checks how their points are grouped into acquisition blocks. A
// table of specs becomes an axis vector, CountTracesPerBlock turns the packing limits into a
// wanted number of traces, and ComputeBlockLayout turns that number into the dimensions, repeats
// and slots of a block. The wanted number is only an upper bound, since the layout may lay fewer
// sequences. The table-driven test covers the regular layouts; the others cover tuning, limits,
// several triggers and the axis sets that are refused.
struct AxisSpec {
  uint32_t kind;
  int32_t points;
  int32_t repeats = 1;
  bool readOut = false;  // holds a device read between points
};

// Axes in the given order (transient first, scan axis last).
void Build(SAxisVector& axes, const std::vector<AxisSpec>& specs, int32_t triggers = 1) {
  // Axes are appended, so the order of the specs becomes the axis index that the expected per-axis
  // vectors rely on.
  for (const AxisSpec& spec : specs) {
    SAxis* a = axes.CreateAxis(SAxisVector::kLast, nullptr, spec.kind);
    a->SetPointCount(spec.points);
    a->SetRepeats(spec.repeats);
    // A bound variable is what makes the axis count as read out between points, which ends packing
    // at that axis.
    if (spec.readOut) a->CreateVariable("r", SObject::otVariable)->Bind(0, 1);
  }
  // Triggers lengthen the transient axis, so specs must hold at least one axis when more than one
  // trigger is asked for.
  if (triggers > 1) axes.GetAt(0)->UpdateLength(0, triggers);
}

struct PackingCase {
  std::string name;
  std::vector<AxisSpec> axes;
  // A limit in points, not an axis index: with X of 4 and Y of 3, a limit of 12 packs both, while
  // 11 packs X alone.
  int32_t packAxis;
  // Zero sets no limit. Unlike packAxis, this limit may split an axis.
  int32_t maxSeqPerShot;
  int32_t tracesPerBlock;          // asked for
  // Can be below tracesPerBlock: X of 6 points with room for 4 is laid as 3, which divides 6
  // evenly.
  int32_t sequences;               // laid
  std::vector<int32_t> sizes;      // dimensions 0-5
  // Repeats are kept apart from sizes and add no sequences: X of 4 points with 3 repeats still
  // gives 4.
  std::vector<int32_t> repeats;    // dimensions 0-5
  // -1 marks an axis without a dimension of its own. A one-point axis can have -1 here and still
  // be true in packed.
  std::vector<int32_t> dimension;  // per axis
  std::vector<bool> packed;        // per axis
};

TEST(BlockPacking, LayoutsOfAxisTables) {
  const std::vector<PackingCase> cases = {
      {"no packing: one point per block",
       {{kAxisT, 64}, {kAxisX, 4}, {kAxisP, 1, 5}},
       0,
       0,
       1,
       1,
       {64, 1, 1, 1, 1, 1},
       {1, 1, 1, 1, 1, 1},
       {-1, -1, -1},
       {false, false, false}},
      {"whole X in a block",
       {{kAxisT, 64}, {kAxisX, 4, 3}, {kAxisP, 1, 5}},
       100,
       0,
       4,
       4,
       {64, 1, 4, 1, 1, 1},
       {1, 1, 3, 1, 1, 1},
       {-1, 2, -1},
       {false, true, false}},
      {"pack limit stops before Y",
       {{kAxisT, 8}, {kAxisX, 4}, {kAxisY, 3}, {kAxisP, 1}},
       11,
       0,
       4,
       4,
       {8, 1, 4, 1, 1, 1},
       {1, 1, 1, 1, 1, 1},
       {-1, 2, -1, -1},
       {false, true, false, false}},
      {"X and Y in a block",
       {{kAxisT, 8}, {kAxisX, 4}, {kAxisY, 3, 2}, {kAxisP, 1}},
       12,
       0,
       12,
       12,
       {8, 1, 4, 3, 1, 1},
       {1, 1, 1, 2, 1, 1},
       {-1, 2, 3, -1},
       {false, true, true, false}},
      {"sequences per shot split X",
       {{kAxisT, 16}, {kAxisX, 6}, {kAxisP, 1}},
       100,
       4,
       4,
       3,
       {16, 1, 3, 1, 1, 1},
       {1, 1, 1, 1, 1, 1},
       {-1, 2, -1},
       {false, true, false}},
      {"split of the outer axis by its divisor",
       {{kAxisT, 16}, {kAxisX, 2}, {kAxisY, 4}, {kAxisP, 1}},
       100,
       5,
       5,
       4,
       {16, 1, 2, 2, 1, 1},
       {1, 1, 1, 1, 1, 1},
       {-1, 2, 3, -1},
       {false, true, true, false}},
      {"a read-out variable stops packing",
       {{kAxisT, 16}, {kAxisX, 2}, {kAxisY, 4, 1, true}, {kAxisP, 1}},
       100,
       0,
       2,
       2,
       {16, 1, 2, 1, 1, 1},
       {1, 1, 1, 1, 1, 1},
       {-1, 2, -1, -1},
       {false, true, false, false}},
      {"a read-out on the first axis packs nothing",
       {{kAxisT, 16}, {kAxisX, 2, 1, true}, {kAxisP, 1}},
       100,
       0,
       1,
       1,
       {16, 1, 1, 1, 1, 1},
       {1, 1, 1, 1, 1, 1},
       {-1, -1, -1},
       {false, false, false}},
      {"one-point axis without repeats takes no dimension",
       {{kAxisT, 4}, {kAxisX, 1}, {kAxisY, 5}, {kAxisP, 1}},
       10,
       0,
       5,
       5,
       {4, 1, 5, 1, 1, 1},
       {1, 1, 1, 1, 1, 1},
       {-1, -1, 2, -1},
       {false, true, true, false}},
      {"transient repeats are accumulated on dimension 1",
       {{kAxisT, 4, 7}, {kAxisX, 2}, {kAxisP, 1}},
       2,
       0,
       2,
       2,
       {4, 1, 2, 1, 1, 1},
       {1, 7, 1, 1, 1, 1},
       {-1, 2, -1},
       {false, true, false}},
      {"integrating axis gives one value per trace",
       {{kAxisI, 10}, {kAxisX, 3}, {kAxisP, 1}},
       0,
       0,
       1,
       1,
       {1, 1, 1, 1, 1, 1},
       {1, 1, 1, 1, 1, 1},
       {-1, -1, -1},
       {false, false, false}},
      {"four packed axes fill the record",
       {{kAxisT, 2}, {kAxisX, 2}, {kAxisY, 2}, {kAxisZ, 2}, {kAxisS, 2}, {kAxisP, 1}},
       100,
       0,
       16,
       16,
       {2, 1, 2, 2, 2, 2},
       {1, 1, 1, 1, 1, 1},
       {-1, 2, 3, 4, 5, -1},
       {false, true, true, true, true, false}},
      {"the scan axis is never packed",
       {{kAxisT, 2}, {kAxisP, 3, 4}},
       100,
       0,
       1,
       1,
       {2, 1, 1, 1, 1, 1},
       {1, 1, 1, 1, 1, 1},
       {-1, -1},
       {false, false}},
  };
  for (const PackingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Build appends, so each case needs an empty vector.
    SAxisVector axes;
    Build(axes, c.axes);
    const int32_t traces = CountTracesPerBlock(axes, c.packAxis, c.maxSeqPerShot, false);
    EXPECT_EQ(traces, c.tracesPerBlock);
    const SBlockLayout layout = ComputeBlockLayout(axes, traces);
    EXPECT_EQ(layout.sequences, c.sequences);
    // Slots equal sequences here only because these cases use a single trigger.
    EXPECT_EQ(layout.traceSlots, c.sequences);
    EXPECT_EQ(layout.steppedAxis, 1u);
    for (int d = 0; d < 6; ++d) {
      EXPECT_EQ(layout.slice.sizes[d], c.sizes[static_cast<size_t>(d)]) << "size " << d;
      EXPECT_EQ(layout.slice.repeats[d], c.repeats[static_cast<size_t>(d)]) << "repeats " << d;
    }
    EXPECT_EQ(layout.dimensionOf, c.dimension);
    EXPECT_EQ(layout.packed, c.packed);
    // Every trace a device streams finds an entry of the block; repeats fold.
    for (int32_t t = 0; t < layout.slice.GetTraceCount(); ++t)
      EXPECT_LT(layout.slice.TraceToOffset(t), static_cast<uint32_t>(layout.traceSlots)) << t;
  }
}

TEST(BlockPacking, TuneAndLimits) {
  SAxisVector axes;
  Build(axes, {{kAxisT, 8}, {kAxisX, 4}, {kAxisP, 1}});
  EXPECT_EQ(CountTracesPerBlock(axes, 100, 0, true), 1);
  EXPECT_EQ(CountTracesPerBlock(axes, 100, 2, false), 2);
  // The pack limit takes whole axes: 3 is below X's 4 points, so nothing is packed, whereas the
  // sequence limit of 2 above splits X.
  EXPECT_EQ(CountTracesPerBlock(axes, 3, 0, false), 1);
  EXPECT_EQ(CountTracesPerBlock(axes, -5, -1, false), 1);
}

TEST(BlockPacking, TriggersNumberTheEntriesWithinASequence) {
  SAxisVector axes;
  // Three sequences of two triggers need 6 slots; trigger 1 of sequence 2 is trace 1 + 2 x 2 = 5.
  Build(axes, {{kAxisT, 8}, {kAxisX, 3}, {kAxisP, 1}}, 2);
  const SBlockLayout layout = ComputeBlockLayout(axes, 3);
  EXPECT_EQ(layout.triggers, 2);
  EXPECT_EQ(layout.traceSlots, 6);
  // The dummy digitizer numbers trace i of sequence s as i + triggers x s.
  for (int32_t s = 0; s < 3; ++s)
    for (int32_t i = 0; i < 2; ++i)
      EXPECT_EQ(layout.slice.TraceToOffset(i + 2 * s), static_cast<uint32_t>(layout.SlotOf(s, i)));
}

TEST(BlockPacking, MoreThanSixDimensionsStop) {
  SAxisVector axes;
  // The transient and its accumulation take dimensions 0 and 1, leaving four for packed axes; the
  // fifth two-point axis would need a seventh.
  Build(
      axes,
      {{kAxisT, 2}, {kAxisX, 2}, {kAxisY, 2}, {kAxisZ, 2}, {kAxisS, 2}, {kAxisS, 2}, {kAxisP, 1}});
  try {
    // 64 exceeds the 32 points of the five axes before the scan axis, so the request reaches all
    // of them.
    ComputeBlockLayout(axes, 64);
    FAIL() << "no error";
  } catch (const SError& e) {
    EXPECT_STREQ(e.what(),
                 "Number of dimensions exceed maximum for acquisition system. Contact developers.");
  }
  // Unpacked, the same axes run.
  EXPECT_NO_THROW(ComputeBlockLayout(axes, 1));
}

TEST(BlockPacking, AxesTheLoopCannotRun) {
  SAxisVector one;
  // A lone transient leaves no axis at index 1 to step.
  Build(one, {{kAxisT, 2}});
  EXPECT_THROW(ComputeBlockLayout(one, 1), SError);
}

}  // namespace
