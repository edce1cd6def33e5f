/*
 * Exercises SAxisVector, the ordered list of axes that make up one measurement. Axes are added by
 * CreateAxis, GetAxis or received items, and Normalize brings the list into its standard form with
 * a signal axis first and the parameter axis last. From that list BuildDataHeaders derives the
 * dimensions, strides and totals of the data sets. The serial tests send whole lists or changes
 * between vectors and check that refused items leave the receiver as it was.
 */
#include "core/axis_vector.h"

#include "core/axis.h"
#include "core/data_stream.h"
#include "core/error.h"
#include "core/parameter.h"
#include "core/tcpip_serial_block.h"
#include "core/variable.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// Axis order is part of nearly every expectation here, so the kinds are listed in list order and
// not sorted.
std::vector<uint32_t> Kinds(const SAxisVector& v) {
  std::vector<uint32_t> out;
  for (SAxis* a : v.Axes()) out.push_back(a->GetKind());
  return out;
}

SSerialBlock Packed(const SItemList& items) {
  SSerialBlock b(0);
  STCPIPSerialBlock::PackItems(b, items);
  return b;
}

}  // namespace

TEST(AxisVector, KindIndex) {
  struct Case { uint32_t kind; int slot; } cases[] = {
      {kAxisX, 1}, {kAxisY, 2}, {kAxisZ, 3}, {kAxisT, 0}, {kAxisF, 0}, {kAxisI, 0},
      {kAxisA, 0}, {kAxisR, 0}, {kAxisP, -1}, {0x201, -1}, {kAxisV, -1}, {0x10004, -1}};
  // X, Y and Z have slots 1 to 3, and the signal kinds T, F, I, A and R share slot 0. Other kinds
  // give -1, including 0x10004, so a caller must check the result before indexing with it.
  for (const auto& c : cases) EXPECT_EQ(SAxisVector::KindIndex(c.kind), c.slot) << std::hex << c.kind;
}

TEST(AxisVector, Normalize) {
  SAxisVector empty;
  empty.Normalize();
  // Even an empty list ends up with the two axes that frame a measurement, signal first and
  // parameters last.
  EXPECT_EQ(Kinds(empty), (std::vector<uint32_t>{kAxisT, kAxisP}));

  SAxisVector noX;  // [T, X without variables, P]
  noX.CreateAxis(SAxisVector::kLast, nullptr, kAxisT);
  noX.CreateAxis(SAxisVector::kLast, nullptr, kAxisX);
  noX.CreateAxis(SAxisVector::kLast, nullptr, kAxisP);
  noX.Normalize();
  // X is dropped because it has no variables. T and P have none either but stay, since the
  // standard form needs them.
  EXPECT_EQ(Kinds(noX), (std::vector<uint32_t>{kAxisT, kAxisP}));

  SAxisVector two;  // [T, S, S, P] with variables on both S axes
  two.CreateAxis(SAxisVector::kLast, nullptr, kAxisT);
  two.CreateAxis(SAxisVector::kLast, nullptr, kAxisS)->CreateVariable("a", 1);
  two.CreateAxis(SAxisVector::kLast, nullptr, kAxisS)->CreateVariable("b", 1);
  two.CreateAxis(SAxisVector::kLast, nullptr, kAxisP);
  EXPECT_EQ(Kinds(two), (std::vector<uint32_t>{kAxisT, 0x201, 0x202, kAxisP}));
  // This sets the same kind that CreateAxis was given above. Normalize must still end with 0x201
  // and 0x202, numbered by position.
  two.GetAt(1)->ReplaceKind(kAxisS);
  two.Normalize();
  EXPECT_EQ(Kinds(two), (std::vector<uint32_t>{kAxisT, 0x201, 0x202, kAxisP}));
  EXPECT_EQ(two.CountKind200Axes(), 2);

  SAxisVector setup;  // a V axis before the end: untouched
  setup.CreateAxis(SAxisVector::kLast, nullptr, kAxisV);
  setup.CreateAxis(SAxisVector::kLast, nullptr, kAxisX);
  setup.Normalize();
  EXPECT_EQ(Kinds(setup), (std::vector<uint32_t>{kAxisV, kAxisX}));

  // A misplaced parameter axis: its variables move to the new last one.
  SAxisVector misplaced;
  misplaced.CreateAxis(SAxisVector::kLast, nullptr, kAxisP)->CreateVariable("p", 1);
  misplaced.CreateAxis(SAxisVector::kLast, nullptr, kAxisT);
  misplaced.Normalize();
  ASSERT_EQ(Kinds(misplaced), (std::vector<uint32_t>{kAxisT, kAxisP}));
  ASSERT_EQ(misplaced.GetAt(1)->VariableCount(), 1u);
  EXPECT_EQ(misplaced.GetAt(1)->GetVariable(0)->GetName(), "p");
}

TEST(AxisVector, GetCreateAndMoveAxes) {
  SAxisVector v;
  v.CreateAxis(SAxisVector::kLast, nullptr, kAxisP);
  EXPECT_EQ(v.GetAxis(kAxisX, false), nullptr);
  // Asking for kAxisSignal creates a T axis and places it before the parameter axis. A later
  // lookup by kAxisSignal or by kAxisT finds this same object.
  SAxis* t = v.GetAxis(kAxisSignal, true);
  EXPECT_EQ(t->GetKind(), kAxisT);
  EXPECT_EQ(Kinds(v), (std::vector<uint32_t>{kAxisT, kAxisP}));
  // New axes go directly before the parameter axis, so P stays last as X and Y are added.
  v.GetAxis(kAxisX, true);
  EXPECT_EQ(Kinds(v), (std::vector<uint32_t>{kAxisT, kAxisX, kAxisP}));
  EXPECT_EQ(v.GetAxis(kAxisSignal, false), t);
  EXPECT_EQ(v.GetAxis(kAxisT, false), t);
  v.GetAxis(kAxisY, true);
  EXPECT_EQ(Kinds(v), (std::vector<uint32_t>{kAxisT, kAxisX, kAxisY, kAxisP}));

  EXPECT_TRUE(v.MoveAxisUp(kAxisY));
  EXPECT_EQ(Kinds(v), (std::vector<uint32_t>{kAxisT, kAxisY, kAxisX, kAxisP}));
  EXPECT_FALSE(v.MoveAxisUp(kAxisY));  // the axis before it is the signal axis
  EXPECT_TRUE(v.MoveAxisUp(kAxisX));
  EXPECT_EQ(Kinds(v), (std::vector<uint32_t>{kAxisT, kAxisX, kAxisY, kAxisP}));
  EXPECT_FALSE(v.MoveAxisDown(kAxisY));  // the parameter axis never moves
  // There is no Z axis in the list, so there is nothing to move and the call returns false.
  EXPECT_FALSE(v.MoveAxisUp(kAxisZ));
  EXPECT_TRUE(v.MoveAxisDown(kAxisX));
  EXPECT_EQ(Kinds(v), (std::vector<uint32_t>{kAxisT, kAxisY, kAxisX, kAxisP}));

  SAxis outside(kAxisX);
  // A reference axis that is not in the list gives no position, so nothing is created and the
  // result is null.
  EXPECT_EQ(v.CreateAxis(SAxisVector::kBefore, &outside, kAxisZ), nullptr);
  EXPECT_EQ(v.CreateAxis(SAxisVector::kAfter, &outside, kAxisZ), nullptr);
  // With no reference axis, kAfter inserts at the front, which makes Z the first axis.
  v.CreateAxis(SAxisVector::kAfter, nullptr, kAxisZ);
  EXPECT_EQ(v.GetAt(0)->GetKind(), kAxisZ);
}

TEST(AxisVector, NamesUniqueAcrossAxes) {
  SAxisVector v;
  SAxis* t = v.CreateAxis(SAxisVector::kLast, nullptr, kAxisT);
  SAxis* x = v.CreateAxis(SAxisVector::kLast, nullptr, kAxisX);
  t->CreateVariable("B0", 0);
  t->CreateVariable("B0", 0);
  x->CreateVariable("B0", 1);
  x->CreateVariable("C", 1);
  v.MakeNamesUnique();
  EXPECT_EQ(t->GetVariable(0)->GetName(), "B0");
  // Duplicates get a letter appended, starting with M, and the search runs across all axes. The
  // second B0 becomes B0M; the one on X finds B0 and B0M taken and becomes B0N.
  EXPECT_EQ(t->GetVariable(1)->GetName(), "B0M");
  EXPECT_EQ(x->GetVariable(0)->GetName(), "B0N");
  // The rename marks the name item as changed, so an update limited to changes will include it.
  EXPECT_EQ(x->GetVariable(0)->GetItemState(0), 1);
  EXPECT_EQ(v.FindVariable("B0N"), x->GetVariable(0));
  EXPECT_EQ(v.FindVariable("none"), nullptr);
}

TEST(AxisVector, BuildDataHeaders) {
  SAxisVector v;
  SAxis* t = v.CreateAxis(SAxisVector::kLast, nullptr, kAxisT);
  SAxis* x = v.CreateAxis(SAxisVector::kLast, nullptr, kAxisX);
  v.CreateAxis(SAxisVector::kLast, nullptr, kAxisP);
  t->SetPointCount(128);
  x->SetPointCount(10);
  SVariable* onT = t->CreateVariable("sig", 0);
  onT->SetUnit("V");
  SVariable* xParam = x->CreateVariable("B0", 1);
  SVariable* onX = x->CreateVariable("mean", 0);
  // This is what makes the header for "mean" asynchronous.
  onX->SetSynchronous(false);
  v.dataSetNames = {"Re"};

  std::vector<SDataHeader> h;
  v.BuildDataHeaders(h, true);
  // The two plain variables each get a header, while the parameter B0 gets none and describes the
  // X dimension instead.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].name, "Re");
  EXPECT_EQ(h[0].unit, "V");
  EXPECT_TRUE(h[0].firstAxis);
  EXPECT_TRUE(h[0].transient);
  EXPECT_EQ(h[0].dimensions, 2u);
  EXPECT_EQ(h[0].sizes[0], 128u);
  EXPECT_EQ(h[0].sizes[1], 10u);
  // 128 points on T times 10 on X. The parameter axis adds no dimension.
  EXPECT_EQ(h[0].total, 1280u);
  EXPECT_EQ(h[0].traceLength, 128u);
  EXPECT_EQ(h[0].axisSlots[0], 0);
  EXPECT_EQ(h[0].axisSlots[1], 1);
  EXPECT_EQ(h[0].strides[0], 1u);
  // T varies fastest with stride 1, so one step on X skips a whole trace of 128 values.
  EXPECT_EQ(h[0].strides[1], 128u);
  ASSERT_EQ(h[0].axisDefinitions.size(), 2u);
  // The T dimension is described by the axis's own parameter, the X dimension by the parameter
  // variable found on that axis.
  EXPECT_EQ(h[0].axisDefinitions[0].object, &t->GetAxisParameter());
  EXPECT_EQ(h[0].axisDefinitions[0].axis, t);
  EXPECT_EQ(h[0].axisDefinitions[0].dimension, 0);
  EXPECT_EQ(h[0].axisDefinitions[1].object, xParam);
  EXPECT_EQ(h[0].axisDefinitions[1].dimension, 1);
  EXPECT_FALSE(h[0].asynchronous);

  EXPECT_EQ(h[1].name, "mean");
  EXPECT_FALSE(h[1].firstAxis);
  EXPECT_TRUE(h[1].asynchronous);
  EXPECT_EQ(h[1].dimensions, 1u);
  EXPECT_EQ(h[1].total, 10u);
  EXPECT_EQ(h[1].traceLength, 10u);
  EXPECT_EQ(h[1].axisSlots[0], 1);
  // Strides are indexed by axis slot, not by dimension. This set has X as its dimension 0, and the
  // stride still sits at slot 1, as axisSlots[0] says.
  EXPECT_EQ(h[1].strides[1], 1u);
  ASSERT_EQ(h[1].axisDefinitions.size(), 1u);
  EXPECT_EQ(h[1].axisDefinitions[0].dimension, 0);
  // The stream index stored in each variable is the position of its header in the list.
  EXPECT_EQ(onT->GetStreamIndex(), 0);
  EXPECT_EQ(onX->GetStreamIndex(), 1);

  // Without a data-set name the first axis names its sets "o" + position;
  // an axis without a parameter still gets its stride.
  x->RemoveVariable(xParam);
  v.dataSetNames.clear();
  v.BuildDataHeaders(h, false);
  EXPECT_EQ(h[0].name, "o1");
  EXPECT_EQ(h[1].strides[1], 1u);
  EXPECT_TRUE(h[1].axisDefinitions.empty());

  SAxisVector none;
  // Starting with three entries shows that the output is cleared even when there is no axis to
  // describe.
  h.resize(3);
  none.BuildDataHeaders(h, false);
  EXPECT_TRUE(h.empty());
}

TEST(AxisVector, StridesCoverAxesBeforeTheFirstDefinition) {
  // X has no parameter, Y has one: a set on X spans X and Y, and both need
  // their strides, or every X position lands on the same point.
  SAxisVector v;
  SAxis* t = v.CreateAxis(SAxisVector::kLast, nullptr, kAxisT);
  SAxis* x = v.CreateAxis(SAxisVector::kLast, nullptr, kAxisX);
  SAxis* y = v.CreateAxis(SAxisVector::kLast, nullptr, kAxisY);
  v.CreateAxis(SAxisVector::kLast, nullptr, kAxisP);
  // With a single point T adds no dimension, so the set on T also ends up with the two dimensions
  // X and Y.
  t->SetPointCount(1);
  x->SetPointCount(3);
  y->SetPointCount(2);
  t->CreateVariable("sig", 0);
  x->CreateVariable("mean", 0);
  y->CreateVariable("B0", 1);
  std::vector<SDataHeader> h;
  v.BuildDataHeaders(h, false);
  ASSERT_EQ(h.size(), 2u);
  for (const SDataHeader& d : h) {
    EXPECT_EQ(d.dimensions, 2u) << d.name;
    EXPECT_EQ(d.total, 6u) << d.name;
    EXPECT_EQ(d.strides[1], 1u) << d.name;
    // X has 3 points, so a step on Y moves by 3. Position X 2, Y 1 gives 2 * 1 + 1 * 3 = 5, the
    // last of the 6 values.
    EXPECT_EQ(d.strides[2], 3u) << d.name;
    // Every point has its own offset.
    std::vector<bool> seen(d.total, false);
    for (int32_t ix = 0; ix < 3; ++ix)
      for (int32_t iy = 0; iy < 2; ++iy) {
        // Positions are passed by slot: signal first, then X, Y and Z.
        const int32_t pos[4] = {0, ix, iy, 0};
        const uint32_t o = d.GetOffset(pos);
        ASSERT_LT(o, d.total);
        EXPECT_FALSE(seen[o]) << d.name << " " << ix << "," << iy;
        seen[o] = true;
      }
  }
}

TEST(AxisVector, MoreThanFourDimensionsIsAnError) {
  SAxisVector v;
  v.CreateAxis(SAxisVector::kLast, nullptr, kAxisT)->CreateVariable("sig", 0);
  for (uint32_t kind : {kAxisX, kAxisY, kAxisZ, kAxisX}) {
    SAxis* a = v.CreateAxis(SAxisVector::kLast, nullptr, kind);
    a->CreateVariable("p", 1);
  }
  // Axes with one point add no dimension, so all five need at least 2 points to exceed the limit
  // of four.
  for (SAxis* a : v.Axes()) a->SetPointCount(2);
  std::vector<SDataHeader> h;
  try {
    v.BuildDataHeaders(h, false);
    FAIL() << "no error";
  } catch (const SError& e) {
    EXPECT_STREQ(e.what(), "BuildDataHeaders: more than 4 data dimensions.");
  }
  // A failed build must not leave headers behind that a caller could take for valid ones.
  EXPECT_TRUE(h.empty());

  SAxisVector big;
  big.CreateAxis(SAxisVector::kLast, nullptr, kAxisT)->CreateVariable("sig", 0);
  big.CreateAxis(SAxisVector::kLast, nullptr, kAxisX)->CreateVariable("p", 1);
  // Only two dimensions, but 2^20 * 2^10 = 2^30 values, which is refused for its size.
  big.GetAt(0)->SetPointCount(1 << 20);
  big.GetAt(1)->SetPointCount(1 << 10);
  EXPECT_THROW(big.BuildDataHeaders(h, false), SError);
}

TEST(AxisVector, TriggersAndSignalAxis) {
  SAxisVector v;
  v.Normalize();
  v.GetAt(0)->SetPointCount(8);
  v.SetTriggers(4);
  EXPECT_EQ(v.GetTriggers(), 4);
  // 8 points times 4 triggers. The parameter axis keeps length 1, as triggers do not stretch it.
  EXPECT_EQ(v.GetAt(0)->GetLength(), 32);
  EXPECT_EQ(v.GetAt(1)->GetLength(), 1);
  v.DefineSignalAxis("0 s step 2 ns", "s");
  // Starting at 0 with steps of 2 ns, index 3 lies at 3 * 2 ns = 6 ns.
  EXPECT_DOUBLE_EQ(v.GetAt(0)->GetAxisParameter().GetValueAt(3), 6e-9);
}

TEST(AxisVector, SerialItems) {
  SAxisVector a;
  a.Normalize();
  a.GetAxis(kAxisX, true)->CreateVariable("B0", 1);
  a.GetAt(0)->CreateVariable("sig", 0);
  a.GetAt(0)->SetPointCount(16);
  SSerialBlock full(5);
  a.Serialize(full, false);

  SAxisVector b;
  const uint32_t answer = b.Deserialize(full);
  EXPECT_EQ(answer & 0x2, 0u);
  EXPECT_EQ(answer & 0x10, 0x10u);
  EXPECT_EQ(Kinds(b), (std::vector<uint32_t>{kAxisT, kAxisX, kAxisP}));
  EXPECT_EQ(b.GetAt(0)->GetPointCount(), 16);
  ASSERT_EQ(b.GetAt(1)->VariableCount(), 1u);
  EXPECT_EQ(b.GetAt(1)->GetVariable(0)->GetName(), "B0");

  // Changed only: the changed axis with its position.
  b.ResetItemStates();
  b.GetAt(1)->SetRepeats(5);
  SSerialBlock changed(5);
  b.Serialize(changed, true);
  SItemList items;
  STCPIPSerialBlock::UnpackItems(changed, items);
  // One item for the position and one for the axis itself. The receiver needs the position first
  // to know which of its axes is meant.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Id, sidAxis_iAxis);
  a.Deserialize(changed);
  EXPECT_EQ(a.GetAt(1)->GetRepeats(), 5);

  // An axis item before any position is ignored.
  SSerialBlock axisItem(sidAxes);
  SAxis(kAxisZ).Serialize(axisItem, false);
  SAxisVector c;
  c.Normalize();
  EXPECT_EQ(c.Deserialize(Packed({axisItem})), 0u);
  EXPECT_EQ(Kinds(c), (std::vector<uint32_t>{kAxisT, kAxisP}));

  // Editing items.
  c.Deserialize(Packed({UIntItem(sid_iAxisTypePlus, kAxisY), UIntItem(sid_iAxisTypePlus, kAxisX),
                        UIntItem(sidAxisUp, kAxisX)}));
  // Y is added before P, then X behind Y, giving T, Y, X, P. Moving X up swaps it with Y.
  EXPECT_EQ(Kinds(c), (std::vector<uint32_t>{kAxisT, kAxisX, kAxisY, kAxisP}));
  EXPECT_EQ(c.GetItemState(sidAxis_nAxes), 1);

  // A count larger than the axes present, or a short item, fails.
  SAxisVector d;
  d.Normalize();
  // One axis item cannot back a count of 100000, so the count is refused before it creates
  // anything and both axes remain.
  EXPECT_EQ(d.Deserialize(Packed({IntItem(sidAxis_nAxes, 100000), axisItem})) & 0x2, 0x2u);
  EXPECT_EQ(d.Count(), 2u);
  EXPECT_EQ(d.FailedItemsText(), "sidAxis_nAxes ");
  // Without this, the text checked below would still name the failure from the block before.
  d.ResetItemStates();
  // One byte is too short for the axis kind that this item carries.
  EXPECT_EQ(d.Deserialize(Packed({SSerialBlock(sidAxisUp, "x")})), 0x2u);
  EXPECT_EQ(d.FailedItemsText(), "sidAxisUp ");
}

TEST(AxisVector, RenamedNamesAreCheckedAgain) {
  // a, a, aM, a: the second a becomes aM, which then renames the third.
  SAxisVector v;
  SAxis* x = v.CreateAxis(SAxisVector::kLast, nullptr, kAxisX);
  for (const char* name : {"a", "a", "aM", "a"}) x->CreateVariable(name, SObject::otParameter);
  v.MakeNamesUnique();
  std::vector<std::string> names;
  for (const SVariable* var : x->Variables()) names.push_back(var->GetName());
  // The third variable finds its own name taken by the renamed second one and becomes aMM. The
  // last finds a and aM in use and takes aN.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "aM", "aMM", "aN"}));
}

// A block of 2 KiB naming 60 parameters on an axis of 2^20 points made 480 MiB
// of values from counts alone, within the old bound; serializing the axes and
// reading that back took the fuzzer past 2 GB.
TEST(AxisVector, ValuesMadeFromCountsAreBoundedByWhatABlockCarries) {
  auto block = [](int32_t points, uint32_t parameters) {
    // The point count comes before the variable count, so the parameters are created at the full
    // size of the axis.
    SItemList axis = {IntItem(28, points), UIntItem(16, parameters)};
    for (uint32_t i = 0; i < parameters; ++i) {
      SSerialBlock variable(22);
      // Just a name and a type are sent, no values. The memory a parameter needs therefore comes
      // from the point count and not from the size of the block.
      STCPIPSerialBlock::PackItems(
          variable, {TextItem(0, "p" + std::to_string(i)), IntItem(1, SObject::otParameter)});
      axis.push_back(std::move(variable));
    }
    SSerialBlock axisItem(sidAxes);
    STCPIPSerialBlock::PackItems(axisItem, axis);
    return Packed({IntItem(sidAxis_nAxes, 1), axisItem});
  };
  struct Case {
    const char* what;
    int32_t points;
    uint32_t parameters;
    bool refused;
  };
  // At 8 bytes a value, 4 parameters of 2^20 points need 32 MiB and pass, while 60 of them need
  // 480 MiB and are refused.
  const Case cases[] = {
      {"60 parameters of 2^20 points", 1 << 20, 60, true},
      {"a parameter of 2^24 points beside a smaller one", SAxis::kMaxPoints, 2, true},
      {"4 parameters of 2^20 points", 1 << 20, 4, false},
  };
  for (const Case& c : cases) {
    CaptureLog log;
    const SSerialBlock received = block(c.points, c.parameters);
    SAxisVector axes;
    // Gives the vector a known T and P to begin with, so a refused block can be shown to have
    // changed nothing.
    axes.Normalize();
    // Asks for the size before anything is applied; Deserialize below then has to accept or refuse
    // the same block.
    const uint64_t bytes = axes.ValueBytesAfter({&received});
    // Holds for the refused cases too, so it is the smaller bound on grown values, checked further
    // down, that they exceed.
    EXPECT_LE(bytes, SAxisVector::kMaxValueBytes) << c.what;
    const uint32_t answer = axes.Deserialize(received);
    EXPECT_EQ((answer & kChangeFailed) != 0, c.refused) << c.what;
    if (!c.refused) {
      // The same block again over what it made, and a mirror of the whole.
      EXPECT_EQ(axes.Deserialize(received) & kChangeFailed, 0u) << c.what;
      SSerialBlock whole(0);
      // A full copy has to stay acceptable to an empty vector, or a list accepted here could not
      // be passed on.
      axes.Serialize(whole, false);
      SAxisVector mirror;
      EXPECT_EQ(mirror.Deserialize(whole) & kChangeFailed, 0u) << c.what;
      ASSERT_EQ(mirror.Count(), 1u) << c.what;
      EXPECT_EQ(mirror.GetAt(0)->VariableCount(), c.parameters) << c.what;
      continue;
    }
    // Confirms that the refused blocks really are small, with nothing in their own size to account
    // for the values they ask for.
    EXPECT_LT(received.Bytes.size(), 2500u) << c.what;
    EXPECT_GT(bytes, SAxisVector::kMaxGrownValueBytes) << c.what;
    EXPECT_EQ(axes.FailedItemsText(), "sidAxes ") << c.what;
    EXPECT_EQ(Kinds(axes), (std::vector<uint32_t>{kAxisT, kAxisP}))
        << c.what << ": nothing applied";
    ASSERT_FALSE(log.messages.empty()) << c.what;
    EXPECT_NE(log.messages.back().second.find("Axes refused: they could need"), std::string::npos)
        << log.messages.back().second;
  }
}
