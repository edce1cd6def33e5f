/*
 * Exercises SAxis on its own: its kinds and option letters, point selection, variable list, serial
 * form and text definition. Each test sets up an axis by direct calls, by definition fields or by
 * feeding Deserialize a block of items, then compares the axis with what it expects. Numbered
 * items stand for the properties that the setters change, such as 28 for the point count and 26
 * for the option bits. Item states and change flags record what was touched, and ResetItemStates
 * separates earlier changes from the ones a test wants to see.
 */
#include "core/axis.h"

#include "core/condition.h"
#include "core/ini_file.h"
#include "core/parameter.h"
#include "core/tcpip_serial_block.h"
#include "core/variable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace {

// Keeps the items in the order given. That order matters, because an item 22 is understood through
// the item that came before it.
SSerialBlock Packed(int32_t id, const SItemList& items) {
  SSerialBlock b(id);
  STCPIPSerialBlock::PackItems(b, items);
  return b;
}

// A null entry is written as a marker, so a hole in the list shows up as a failed comparison
// instead of a null dereference.
std::vector<std::string> Names(const SAxis& a) {
  std::vector<std::string> out;
  for (SVariable* v : a.Variables()) out.push_back(v ? v->GetName() : "<empty>");
  return out;
}

}  // namespace

TEST(Axis, NewAxisOfKind) {
  SAxis t(kAxisT);
  EXPECT_EQ(t.GetName(), "signal");
  EXPECT_EQ(t.GetObjectType(), SObject::otAxis);
  EXPECT_EQ(t.GetPointCount(), 1);
  EXPECT_EQ(t.GetLength(), 1);
  EXPECT_EQ(t.GetAxisParameter().GetValueCount(), 1u);
  EXPECT_EQ(t.GetAxisParameter().GetName(), "<t>");
  EXPECT_EQ(t.GetAxisParameter().GetUnit(), "s");
  EXPECT_EQ(t.GetAxisParameter().GetDeviceIndex(), -4);
  EXPECT_EQ(t.GetAxisParameter().GetParamIndex(), 2);
  EXPECT_EQ(t.GetItemState(0), 0);  // the kind's name marks nothing
  EXPECT_EQ(SAxis(kAxisP).GetName(), "parameter");
  EXPECT_EQ(SAxis(kAxisX).GetName(), "axis");
}

TEST(Axis, KindLettersAndOptions) {
  struct Case { uint32_t kind; char letter; } cases[] = {
      {kAxisI, 'I'}, {kAxisA, 'A'}, {kAxisR, 'R'}, {kAxisF, 'F'}, {kAxisT, 'T'}, {0x10004, 'T'},
      {kAxisX, 'X'}, {kAxisY, 'Y'}, {kAxisZ, 'Z'}, {0x202, 'S'}, {kAxisV, 'V'}, {kAxisP, 'P'}, {0, 'P'}};
  // Letters do not depend on the named constants alone: 0x10004 also reads as T, 0x202 as S, and
  // kind 0 gives P.
  for (const auto& c : cases) EXPECT_EQ(SAxis::KindLetter(c.kind), c.letter) << std::hex << c.kind;

  SAxis a(kAxisX);
  // 7 sets all three option bits. The letters come out in the order r, f, p, and clearing the
  // fly-back bit leaves "rp".
  a.SetOptionBits(7);
  EXPECT_EQ(a.GetOptionLetters(), "rfp");
  EXPECT_EQ(a.GetItemState(26), 1);
  EXPECT_EQ(a.GetChangeFlags() & 0x10000, 0x10000u);
  a.ClearOptionBits(kAxisFlyBack);
  EXPECT_EQ(a.GetOptionLetters(), "rp");

  // Option letters right behind the kind letter, blanks allowed.
  struct Field { const char* text; uint8_t bits; } fields[] = {
      {"Xr", kAxisRandom}, {"X r f", kAxisRandom | kAxisFlyBack}, {"Xrfp", 7}, {"X", 0},
      {"Xp,", kAxisPause}, {"Xq r", 0}};
  // A character that is neither an option letter nor a blank ends the parse. In "Xq r" the q stops
  // it, so the r behind it does not count and the result is 0.
  for (const auto& f : fields) EXPECT_EQ(SAxis::ParseOptionLetters(f.text), f.bits) << f.text;
}

TEST(Axis, LengthFollowsPointsTriggersAndBlocks) {
  struct Case { uint32_t kind; int32_t length; } cases[] = {
      {kAxisT, 32}, {kAxisI, 4}, {kAxisP, 1}, {kAxisX, 8}, {0x201, 1}};
  for (const auto& c : cases) {
    SAxis a(c.kind);
    a.UpdateLength(0, 4);
    a.SetPointCount(8);
    EXPECT_EQ(a.GetLength(), c.length) << std::hex << c.kind;
    if (c.kind == kAxisT) {
      // The axis parameter of a T axis holds one value per unit of length, so it must be resized
      // together with the length.
      EXPECT_EQ(a.GetAxisParameter().GetValueCount(), 32u);
    }
  }
}

TEST(Axis, RandomOrderMapsPoints) {
  SAxis a(kAxisX);
  SParameter* p = static_cast<SParameter*>(a.CreateVariable("B0", 1));
  a.SetPointCount(50);
  a.SetRunFlag(true);
  // B0 has no definition, so its value at a point is the point number, 7.0 here. Selecting a point
  // also updates the parameters on the axis and leaves the point pending.
  a.SelectPoint(7);
  EXPECT_EQ(a.GetPosition(), 7);  // option clear: identity
  EXPECT_EQ(p->GetCurrentValue(), 7.0);
  EXPECT_TRUE(a.IsPointPending());
  EXPECT_EQ(a.GetChangeFlags() & 0x10100, 0x10100u);

  a.SetOptionBits(kAxisRandom);
  a.BuildIndexMap(true);
  // Comparing a sorted copy with 0 to 49 proves that the map is a permutation, whatever order was
  // drawn: no position is missing or used twice.
  std::vector<int32_t> sorted = a.GetIndexMap();
  std::sort(sorted.begin(), sorted.end());
  std::vector<int32_t> all(50);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(sorted, all);
  a.SelectPoint(9);
  // The index keeps the number that was selected, while the position is looked up in the map.
  EXPECT_EQ(a.GetPosition(), a.GetIndexMap()[9]);
  EXPECT_EQ(a.GetIndex(), 9);

  a.SelectPoint(50);  // not below the point count: ignored
  EXPECT_EQ(a.GetIndex(), 9);
  EXPECT_EQ(a.MapIndex(50), 0);  // logged, position 0
  // False restores the identity map even though the random option is still set.
  a.BuildIndexMap(false);
  EXPECT_EQ(a.GetIndexMap(), all);
}

TEST(Axis, VariableList) {
  SAxis a(kAxisX);
  a.SetPointCount(3);
  SVariable* v = a.CreateVariable("v", 0);
  SVariable* p = a.CreateVariable("p", 1);
  SVariable* d = a.CreateVariable("d", 2);
  // Types 0, 1 and 2 make a variable, a parameter and a decision. Type 3 makes nothing and returns
  // null.
  EXPECT_EQ(a.CreateVariable("x", 3), nullptr);
  EXPECT_EQ(v->GetAxis(), &a);
  EXPECT_EQ(p->GetObjectType(), SObject::otParameter);
  EXPECT_EQ(p->GetValueCount(), 3u);
  EXPECT_EQ(d->GetObjectType(), SObject::otDecision);
  EXPECT_EQ(a.GetItemState(16), 0);  // creating marks nothing

  EXPECT_FALSE(a.MoveVariableUp("v"));
  EXPECT_FALSE(a.MoveVariableDown("d"));
  EXPECT_FALSE(a.MoveVariableUp("none"));
  EXPECT_TRUE(a.MoveVariableDown("v"));
  EXPECT_EQ(Names(a), (std::vector<std::string>{"p", "v", "d"}));

  SVariable other("v");
  // With the same name and the same type, the variable already on the axis is returned and no
  // second one is added.
  EXPECT_EQ(a.AddVariableCopy(other), v);
  SParameter otherParam("v");
  EXPECT_EQ(a.AddVariableCopy(otherParam), nullptr);  // same name, other type
  SParameter fresh("w");
  fresh.SetUnit("T");
  SVariable* w = a.AddVariableCopy(fresh);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->GetObjectType(), SObject::otParameter);
  EXPECT_EQ(w->GetUnit(), "T");

  // The object named here is also called "v", so this shows that removal by pointer goes by
  // identity and not by name.
  a.RemoveVariable(&other);  // not on the axis: nothing
  EXPECT_EQ(a.GetItemState(16), 0);
  a.RemoveVariableByName("v");
  EXPECT_EQ(Names(a), (std::vector<std::string>{"p", "d", "w"}));
  EXPECT_EQ(a.GetItemState(16), 1);
  EXPECT_EQ(a.GetChangeFlags() & 0x10, 0x10u);
}

TEST(Axis, SerialRoundTrip) {
  SAxis a(kAxisX);
  a.SetPointCount(4);
  a.SetOptionBits(kAxisPause);
  a.SetRepeats(3);
  a.SetRepeatsDone(1);
  a.CreateVariable("sig", 0)->SetUnit("V");
  SParameter* p = static_cast<SParameter*>(a.CreateVariable("B0", 1));
  // Spread over four points, "1 to 4" gives 1, 2, 3, 4, hence the 4.0 expected at index 3 on the
  // receiving side.
  p->SetDefinitionText("1 to 4");
  p->ParseDefinition();
  a.CreateVariable("dec", 2);
  SSerialBlock block(3);
  a.Serialize(block, false);

  SAxis b;  // a default axis, as a receiving vector makes them
  const uint32_t answer = b.Deserialize(block);
  // Bit 0x2 of the answer reports a failed item. Bit 0x10 reports a changed structure, which is
  // due here because b had to build its variables.
  EXPECT_EQ(answer & 0x2, 0u);
  EXPECT_EQ(answer & 0x10, 0x10u);
  EXPECT_EQ(b.GetKind(), kAxisX);
  EXPECT_EQ(b.GetName(), "axis");
  EXPECT_EQ(b.GetPointCount(), 4);
  EXPECT_EQ(b.GetFlags(), kAxisPause);
  EXPECT_EQ(b.GetRepeats(), 3);
  EXPECT_EQ(b.GetRepeatsDone(), 1);
  ASSERT_EQ(Names(b), (std::vector<std::string>{"sig", "B0", "dec"}));
  EXPECT_EQ(b.GetVariable(0)->GetUnit(), "V");
  EXPECT_EQ(b.GetVariable(1)->GetObjectType(), SObject::otParameter);
  EXPECT_EQ(b.GetVariable(1)->GetValueAt(3), 4.0);
  EXPECT_NE(dynamic_cast<SDecision*>(b.GetVariable(2)), nullptr);

  // Changed only: a renamed variable is addressed by position, a changed one
  // by name.
  b.ResetItemStates();
  b.GetVariable(1)->SetUnit("G");
  b.GetVariable(0)->SetName("sig2");
  SSerialBlock changed(3);
  b.Serialize(changed, true);
  SItemList items;
  STCPIPSerialBlock::UnpackItems(changed, items);
  std::vector<int32_t> ids;
  for (const auto& i : items) ids.push_back(i.Id);
  // Item 17 gives the position of the renamed variable, since the receiver still knows it as "sig"
  // and could not find "sig2". Item 18 gives the name of B0. An item 22 with the variable's
  // content follows each of them.
  EXPECT_EQ(ids, (std::vector<int32_t>{0, 1, 17, 22, 18, 22}));
  EXPECT_EQ(a.Deserialize(changed) & 0x2, 0u);
  EXPECT_EQ(a.GetVariable(0)->GetName(), "sig2");
  EXPECT_EQ(a.GetVariable(1)->GetUnit(), "G");
}

TEST(Axis, ReceivedItems) {
  const SSerialBlock varBlock = [] {
    SParameter p("P1");
    SSerialBlock b(22);
    p.Serialize(b, false);
    return b;
  }();

  SAxis a(kAxisX);
  a.SetPointCount(5);
  a.CreateVariable("keep", 0);

  // Item 28 of -5 changes nothing but reports a structure change.
  EXPECT_EQ(a.Deserialize(Packed(0, {IntItem(28, -5)})), 0x10u);
  EXPECT_EQ(a.GetPointCount(), 5);

  // Item 22 without a preceding 16, 17 or 18 is skipped.
  a.ResetItemStates();
  EXPECT_EQ(a.Deserialize(Packed(0, {varBlock})), 0u);
  EXPECT_EQ(Names(a), (std::vector<std::string>{"keep"}));

  // Item 16 with 2 and two items 22 rebuild the list with the carried types.
  SSerialBlock plain(22);
  SVariable("V1").Serialize(plain, false);
  EXPECT_EQ(a.Deserialize(Packed(0, {UIntItem(16, 2), varBlock, plain})) & 0x2, 0u);
  ASSERT_EQ(Names(a), (std::vector<std::string>{"P1", "V1"}));
  EXPECT_EQ(a.GetVariable(0)->GetObjectType(), SObject::otParameter);
  EXPECT_EQ(a.GetVariable(0)->GetAxis(), &a);

  // A block of another type for a slot replaces its variable (its type shows
  // it: the allocator may hand the new one the old address).
  SSerialBlock param(22);
  SParameter("V1").Serialize(param, false);
  a.Deserialize(Packed(0, {IntItem(17, 1), param}));
  EXPECT_NE(dynamic_cast<SParameter*>(a.GetVariable(1)), nullptr);

  // Counts are checked before they size anything.
  struct Bad { const char* what; SItemList items; int32_t failedId; };
  const std::vector<Bad> bad = {
      {"count beyond the variables present", {UIntItem(16, 1000000), varBlock}, 16},
      {"point count beyond the maximum", {IntItem(28, SAxis::kMaxPoints + 1)}, 28},
      {"triggers making the length too large", {UIntItem(25, 0x7fffffff)}, 25},
      {"short point count", {SSerialBlock(28, "ab")}, 28},
  };
  for (const auto& c : bad) {
    // A T axis is used because its length is points times triggers, so 1000 points with 0x7fffffff
    // triggers go out of range. The points and the variable x are the state that must survive each
    // refused item.
    SAxis t(kAxisT);
    t.SetPointCount(1000);
    t.CreateVariable("x", 0);
    const uint32_t answer = t.Deserialize(Packed(0, c.items));
    EXPECT_EQ(answer & 0x2, 0x2u) << c.what;
    // State 2 marks a failed item, where 1 marks a changed one. The text lists the failed ids,
    // each followed by a blank.
    EXPECT_EQ(t.GetItemState(c.failedId), 2) << c.what;
    EXPECT_EQ(t.FailedItemsText(), std::to_string(c.failedId) + " ") << c.what;
    EXPECT_EQ(t.VariableCount(), 1u) << c.what;
    EXPECT_EQ(t.GetPointCount(), 1000) << c.what;
  }

  // Editing items.
  SAxis e(kAxisY);
  e.CreateVariable("a", 0);
  e.CreateVariable("b", 0);
  e.CreateVariable("c", 0);
  e.Deserialize(Packed(0, {TextItem(23, "c"), TextItem(21, "a"), IntItem(20, 5)}));
  // Item 23 moves c up, turning a, b, c into a, c, b; item 21 then removes a. Item 20 with 5 adds
  // nothing.
  EXPECT_EQ(Names(e), (std::vector<std::string>{"c", "b"}));
  // An empty item 19 followed by an item 22 appends the carried variable behind those present.
  e.Deserialize(Packed(0, {SSerialBlock(19), plain}));
  EXPECT_EQ(Names(e), (std::vector<std::string>{"c", "b", "V1"}));
}

TEST(Axis, ReadDefinitionFromExperimentFile) {
  SIniFileEx ini("");
  ini.LoadFromText(
      "[aquisition]\n"
      "sig = ;a;Channel A@Scope\n"
      "[params]\n"
      "B0 = 3400 G to 3500 G;pf;Field@Magnet\n"
      "[decision]\n");
  // The number beside each section name is the variable type, as in CreateVariable, so an entry
  // found under "params" becomes a parameter.
  const std::vector<SAxisSection> sections = {{0, "aquisition"}, {1, "params"}, {2, "decision"}};
  SAxis a(kAxisX);
  a.CreateVariable("old", 0);
  // The fields are the kind letter with options, the points, the repeats and then the variable
  // names. The list is replaced, so "old" disappears, and the order follows the fields, not the
  // file.
  a.ReadDefinition({"Xr", "64", "1", "B0", "sig", "missing"}, ini, sections);
  EXPECT_EQ(a.GetFlags(), kAxisRandom);
  EXPECT_EQ(a.GetPointCount(), 64);
  EXPECT_EQ(a.GetRepeats(), 1);
  ASSERT_EQ(Names(a), (std::vector<std::string>{"B0", "sig", "missing"}));
  auto* b0 = dynamic_cast<SParameter*>(a.GetVariable(0));
  ASSERT_NE(b0, nullptr);
  EXPECT_TRUE(b0->IsDeclared());
  EXPECT_EQ(b0->GetSource(), "Field@Magnet");
  EXPECT_EQ(b0->GetDefinitionText(), "3400 G to 3500 G");
  EXPECT_FALSE(b0->IsBeforeFasterAxes());
  EXPECT_EQ(a.GetVariable(1)->GetSource(), "Channel A@Scope");
  EXPECT_EQ(a.GetVariable(2)->GetObjectType(), SObject::otVariable);  // first section

  // Points and repeats that are not numbers read as 1; the 64 points from the first call do not
  // linger.
  a.ReadDefinition({"X r p", "many", "x", "sig"}, ini, sections);
  EXPECT_EQ(a.GetFlags(), kAxisRandom | kAxisPause);
  EXPECT_EQ(a.GetPointCount(), 1);
  EXPECT_EQ(a.GetRepeats(), 1);
  a.ReadDefinition({"X", "2", "1"}, ini, sections);  // fewer than four fields
  EXPECT_EQ(a.GetPointCount(), 1);
  EXPECT_EQ(Names(a), (std::vector<std::string>{"sig"}));
  // The header's axis line: three fields are an axis without variables.
  a.ReadAxisLine({"Xp", "2", "3"}, ini, sections);
  EXPECT_EQ(a.GetFlags(), kAxisPause);
  EXPECT_EQ(a.GetPointCount(), 2);
  EXPECT_EQ(a.GetRepeats(), 3);
  EXPECT_EQ(a.VariableCount(), 0u);
  // Two fields are too few even for the axis line, so the 2 points set before remain.
  a.ReadAxisLine({"X", "5"}, ini, sections);
  EXPECT_EQ(a.GetPointCount(), 2);
}
