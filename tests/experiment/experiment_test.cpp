/*
 * Builds SExperiment objects in memory and checks their defaults, their data sets and how they
 * travel between two ends as serial blocks. MakeTransientExperiment gives many tests a signal axis
 * with data sets; axes, variables or settings are then changed and the results read back. In the
 * serial tests, Serialize with mode 0 packs the whole experiment and with mode 1 only what has
 * changed since ClearChanges; Deserialize applies a block and answers with change bits, of which
 * 0x2 means that an item failed. Refusal is proved by comparing the receiver with its state before
 * the block, often byte by byte through a second full block.
 */
#include "experiment/experiment.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include "core/axis.h"
#include "core/data_stream.h"
#include "core/parameter.h"
#include "core/tcpip_serial_block.h"
#include "test_support.h"
#include "experiment_test_util.h"

#include <functional>

namespace {


}  // namespace

TEST(Experiment, NewExperimentDefaults) {
  SExperiment e;
  EXPECT_STREQ(e.GetName(), "Experiment");
  EXPECT_EQ(e.streamAxis, 256);
  EXPECT_EQ(e.tformat, 1);
  EXPECT_EQ(e.dataState, 2);
  EXPECT_EQ(e.programText, std::vector<std::string>{"detect 'a'"});
  EXPECT_EQ(e.changeFlags, 0x6F0u);
  ASSERT_EQ(e.setupAxes.Count(), 3u);
  const char* names[] = {"presetup", "postsetup", "eachpoint"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(e.setupAxes.GetAt(i)->GetName(), names[i]);
    // Setup kinds run on without gaps from 0x100001, so the third axis, "eachpoint", has kind
    // 0x100003.
    EXPECT_EQ(e.setupAxes.GetAt(i)->GetKind(), 0x100001u + i);
  }
  ASSERT_EQ(e.expAxes.Count(), 2u);
  EXPECT_EQ(e.expAxes.GetAt(0)->GetKind(), 0x10001u);
  EXPECT_EQ(e.expAxes.GetAt(1)->GetKind(), 0x100u);
  // A new experiment has no compiled program, and that alone is enough for the answer 0 here.
  EXPECT_EQ(e.CheckReady(false), 0) << "not compiled";
}

// Only a dot after the last path separator starts an extension, and only the last such dot counts:
// "run.5.exp" loses ".exp" and keeps ".5", while the dot in the folder "d.x" cuts nothing. Both
// slash styles count as separators. An empty file name gives the bare name without brackets.
TEST(Experiment, TitleCutsTheExtensionOfTheFileNameOnly) {
  struct Case {
    const char* file;
    const char* title;
  } cases[] = {
      {"", "T1"},
      {"C:\\d\\run.5.exp", "T1 (C:\\d\\run.5)"},
      {"/data/run", "T1 (/data/run)"},
      {"C:\\d.x\\run", "T1 (C:\\d.x\\run)"},
      {"/d.x/run.exp", "T1 (/d.x/run)"},
  };
  SExperiment e;
  e.name = "T1";
  for (const auto& c : cases) {
    e.fileName = c.file;
    EXPECT_EQ(e.GetTitle(), c.title) << c.file;
  }
}

TEST(Experiment, RebuildStreamsKeepsSetsAndNumbersDecisions) {
  SExperiment e;
  MakeTransientExperiment(e, 8, 3);
  ASSERT_EQ(e.streams.size(), 3u);
  // The pointer is kept to show below that a rebuild reuses the object of a set that still has its
  // variable. Code that holds a set across a rebuild depends on this.
  SDataStream* first = e.streams[0];
  EXPECT_EQ(first->name, "Re");
  EXPECT_EQ(e.streams[2]->name, "o3");
  EXPECT_EQ(first->GetAxisUnit(), "s");

  SAxis* t = e.expAxes.GetAt(0);
  auto* d1 = t->CreateVariable("d1", 2);
  auto* d2 = t->CreateVariable("d2", 2);
  // Taking "c" away leaves "a" and "b", so two data sets must remain. The two decisions add none:
  // their streams are kept in a list of their own.
  t->RemoveVariableByName("c");
  e.RebuildStreams();
  ASSERT_EQ(e.streams.size(), 2u);
  EXPECT_EQ(e.streams[0], first);
  ASSERT_EQ(e.decisionStreams.size(), 2u);
  // Decision streams are numbered from 1000, which keeps their indexes apart from those of the
  // data sets: the first decision gets 1000, the second 1001.
  EXPECT_EQ(d1->GetStreamIndex(), 1000);
  EXPECT_EQ(d2->GetStreamIndex(), 1001);

  // A frequency axis gives the axis unit "Hz".
  SExperiment f;
  // The default axes go first, so the new axis is the only one and GetAt(0) is sure to reach it.
  f.expAxes.DeleteAll();
  f.expAxes.CreateAxis(SAxisVector::kLast, nullptr, 0x10002)->SetPointCount(4);
  f.expAxes.GetAt(0)->CreateVariable("a", 0);
  f.expAxes.Normalize();
  f.RebuildStreams();
  ASSERT_EQ(f.streams.size(), 1u);
  EXPECT_EQ(f.streams[0]->GetAxisUnit(), "Hz");
}

// Both comparisons are strict. With the threshold at 5, a value of 5 is neither bigger nor
// smaller, so both conditions give the "if false" decision, 2. A type that is neither of them,
// such as 7, gives the "if true" decision, 1, whatever the threshold.
TEST(Experiment, DecisionStreamEvaluation) {
  struct Case {
    int8_t type;
    double value;
    uint8_t expected;
  } cases[] = {
      {SCondition::csBiggerThan, 6, 1}, {SCondition::csBiggerThan, 5, 2}, {SCondition::csBiggerThan, 4, 2},
      {SCondition::csSmallerThan, 4, 1}, {SCondition::csSmallerThan, 5, 2}, {SCondition::csSmallerThan, 6, 2},
      {7, 0, 1},
  };
  for (const auto& c : cases) {
    SDecisionStream d;
    d.SetConditionType(c.type);
    d.SetThreshold(false, 5.0);
    d.SetDecisionIfTrue(1);
    d.SetDecisionIfFalse(2);
    d.Evaluate(0, c.value);
    EXPECT_EQ(d.decision, c.expected) << int(c.type) << " " << c.value;
  }
  SExperiment e;
  // Default axes carry no decision variable that is set, so a fresh experiment must answer false.
  EXPECT_FALSE(e.AnyDecisionSet());
}

TEST(Experiment, PrepareStreamsGivesPointOffsets) {
  SExperiment e;
  MakeTransientExperiment(e, 100, 2);
  e.streams[1]->total = 50;  // shapes of the sets differ in a real experiment
  e.PrepareStreams(2, 0, true);
  EXPECT_EQ(e.streams[0]->pointOffset, 0);
  // The offset is the total of the set before it, 100, and not the set's own size: an index
  // multiplied by its own total would give 50.
  EXPECT_EQ(e.streams[1]->pointOffset, 100);
  EXPECT_EQ(e.acceptanceMode, 2);
  EXPECT_EQ(e.dataState, 2);
}

// Positions count from zero, so the end of 8 points is index 7, and the end of 3 repeats is 2
// repeats done. The last argument picks the side: 1 goes to the end, 0 back to the start.
TEST(Experiment, SetAxisPositionsToTheEnd) {
  SExperiment e;
  SAxis* x = e.expAxes.GetAxis(0x800, true);
  x->SetPointCount(8);
  x->SetRepeats(3);
  e.SetAxesFlag(1);
  e.SetAxisPositions(e.expAxes.Count(), 1);
  EXPECT_EQ(x->GetIndex(), 7);
  EXPECT_EQ(x->GetRepeatsDone(), 2);
  e.SetAxisPositions(e.expAxes.Count(), 0);
  EXPECT_EQ(x->GetIndex(), 0);
  EXPECT_EQ(x->GetRepeatsDone(), 0);
}

TEST(ExperimentChecks, CollectErrorsNamesEachProblem) {
  SExperiment e;
  SAxis* x = e.expAxes.GetAxis(0x800, true);
  x->SetPointCount(2);
  auto* q = x->CreateVariable("q", 1);
  // Binding decides which message a variable gets. "q" is bound and has a broken expression, so
  // the expression is reported; "u" below stays unbound, so the failed assignment is reported,
  // although its text is no better.
  q->Bind(0, 0);
  q->SetDefinitionText("1 to");
  q->ParseDefinition();
  auto* unbound = x->CreateVariable("u", 1);
  unbound->SetDefinitionText("junk");
  unbound->ParseDefinition();
  auto* p = e.setupAxes.GetAt(0)->CreateVariable("p", 1);
  p->Bind(0, 0);
  p->SetDefinitionText("x y z");
  p->ParseDefinition();
  // Clearing here makes sure that the item state and the 0x10000 bit checked below come from
  // CollectErrors and not from building the axes.
  e.ClearChanges();
  e.CollectErrors();
  // The order is fixed: the program first, then the Exp axes, then the Setup axes. The program
  // line appears because `compiled` was never set; the second experiment sets it and gets no text.
  EXPECT_EQ(e.errorText,
            "PPL: Compilation failed.\n"
            "Exp: 'q' syntax or expression error.\n"
            "Exp: 'u' assignement failed.\n"
            "Setup: 'p' syntax error.\n");
  EXPECT_EQ(e.itemStates.Get(SExperiment::sidErrorEx), 1);
  EXPECT_TRUE(e.changeFlags & 0x10000);

  SExperiment clean;
  clean.compiled = 1;
  clean.ClearChanges();
  clean.CollectErrors();
  EXPECT_EQ(clean.errorText, "");
  // The item is marked as changed even when there is nothing to report, so an empty text counts as
  // a result like any other.
  EXPECT_EQ(clean.itemStates.Get(SExperiment::sidErrorEx), 1);
}

// The range starting at axis 0 takes in axis 1 and stops before the axis of kind 0x1000. `last` is
// the final axis inside the range and `end` the one after it, here 1 and 2. Only axis 0 was given
// several points, hence a swept count of 1.
TEST(ExperimentChecks, SweepRangeGroupsSweptAxes) {
  SExperiment e;
  e.expAxes.DeleteAll();
  for (uint32_t kind : {0x800u, 0x10011u, 0x1000u, 0x100u}) e.expAxes.CreateAxis(SAxisVector::kLast, nullptr, kind);
  e.expAxes.GetAt(0)->SetPointCount(4);
  e.expAxes.GetAt(2)->SetPointCount(4);
  SSweepRange r = e.GetSweepRange(0);
  EXPECT_EQ(r.last, 1u);
  EXPECT_EQ(r.end, 2u);
  EXPECT_EQ(r.sweptCount, 1);
  EXPECT_EQ(r.sweptIndex, 0);

  r = e.GetSweepRange(2);  // the Y group, ended by the parameter axis
  EXPECT_EQ(r.last, 2u);
  EXPECT_EQ(r.end, 3u);
  // The swept index counts swept axes, not positions in the vector: axis 2 is the second axis with
  // several points, so it gets 1.
  EXPECT_EQ(r.sweptIndex, 1);
}

TEST(ExperimentChecks, StreamingSetUp) {
  SExperiment e;
  MakeTransientExperiment(e, 16, 2);
  e.streamAxis = 0x100;
  e.streamType = 1;
  // The answer is the position of the axis whose kind equals streamAxis, and the data sets are
  // prepared on the way, each with its whole length as one block.
  EXPECT_EQ(e.SetupStreaming(), e.expAxes.FindKind(0x100));
  for (SDataStream* s : e.streams) {
    EXPECT_EQ(s->streamingSlot, 4);
    EXPECT_EQ(s->streamingBlock, s->total);
  }
  e.streamAxis = 0x10001;
  // The odd value 9 is a marker. The signal axis cannot be the streaming axis, so SetupStreaming
  // answers with the axis count, meaning none, and must leave the slots as they were.
  e.streams[0]->streamingSlot = 9;
  EXPECT_EQ(e.SetupStreaming(), e.expAxes.Count());
  EXPECT_EQ(e.streams[0]->streamingSlot, 9);
}

TEST(ExperimentSerial, FullBlockItemOrder) {
  SExperiment e;
  MakeTransientExperiment(e, 4, 2);
  e.AddDeviceSettings("A", "p", "1");
  STCPIPSerialBlock block;
  e.Serialize(block, 0);
  // Items are applied in the order in which they arrive, so the order matters. The axes, item 8,
  // must come before the data sets, item 28: the peer builds its sets from the axes and only then
  // can find them by index.
  EXPECT_EQ(ItemIds(block),
            (std::vector<int>{0,  1,  2,  4,  5,  6,  7,  8,  18, 19, 21, 20, 9,  28, 10,
                              11, 12, 13, 14, 15, 16, 17, 29, 22, 23, 24, 25, 26, 30, 3}));
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  SItemList pairs;
  // Position 13 in the list above is item 28. It holds two entries for each data set, an index
  // with id 27 and then the record with id 28, so two sets give four entries.
  STCPIPSerialBlock::UnpackItems(items[13], pairs);
  std::vector<int32_t> pairIds;
  for (const auto& p : pairs) pairIds.push_back(p.Id);
  EXPECT_EQ(pairIds, (std::vector<int32_t>{27, 28, 27, 28}));

  e.ClearChanges();
  e.SetState(1);
  STCPIPSerialBlock update;
  // Mode 1 sends only what was marked since ClearChanges, so one new state gives a block with one
  // item.
  e.Serialize(update, 1);
  EXPECT_EQ(ItemIds(update), std::vector<int>{1});
}

TEST(ExperimentSerial, FullBlockRebuildsAPeer) {
  SExperiment a;
  MakeTransientExperiment(a, 16, 2);
  a.name = "sent";
  a.programText = {"x = 1", "detect 'b'"};
  a.warmUpTime = 2.5;
  a.streamType = 2;
  a.AddDeviceSettings("A", "p", "1");
  a.AddDeviceSettings("A", "q", "2");
  a.streams[0]->SetDwellTime(2e-9);
  STCPIPSerialBlock block;
  a.Serialize(block, 0);

  SExperiment b;
  b.SetAxesFlag(0);
  const uint32_t r = b.Deserialize(block);
  // The answer is tested bit by bit because a full block raises several change bits at once; only
  // 0x2 reports a failure.
  EXPECT_EQ(r & 0x2, 0u) << b.FailedItemsText();
  EXPECT_TRUE(r & 0x20000) << "data sets rebuilt";
  EXPECT_EQ(b.name, "sent");
  EXPECT_EQ(b.programText, a.programText);
  EXPECT_EQ(b.compiled, 0);
  EXPECT_EQ(b.warmUpTime, 2.5);
  EXPECT_EQ(b.streamType, 2);
  ASSERT_EQ(b.streams.size(), 2u);
  // The data-set names travel only in the files; a peer numbers the sets.
  EXPECT_EQ(b.streams[1]->name, "o2");
  // The dwell time belongs to a data set that the peer had to build from the same block, so this
  // also proves that the axes were applied before the data sets.
  EXPECT_DOUBLE_EQ(b.streams[0]->GetDwellTime(), 2e-9);
  ASSERT_EQ(b.deviceSettings.size(), 2u);
  EXPECT_EQ(b.deviceSettings[1].value, "2");
}

TEST(ExperimentSerial, ItemRules) {
  auto block = [](SItemList items) {
    SSerialBlock b;
    STCPIPSerialBlock::PackItems(b, items);
    return b;
  };
  {  // a short state item fails and stops the block
    SExperiment e;
    e.ClearChanges();
    // Two bytes are too few for the state. The file name is placed after it on purpose: it stays
    // empty only if reading ends at the first failure.
    const uint32_t r = e.Deserialize(block({SSerialBlock(1, std::string(2, '\0')), TextItem(4, "f.exp")}));
    EXPECT_TRUE(r & 0x2);
    EXPECT_EQ(e.itemStates.Get(1), 2);
    EXPECT_EQ(e.fileName, "");
    EXPECT_EQ(e.FailedItemsText(), "sidExpState ");
  }
  {  // program lines whose count does not match the lines carried fail the item
    // Packs program lines as item 7. Inside it, id -1 carries the number of lines, and the other
    // ids are line numbers from 0.
    auto lines = [](SItemList inner) {
      SSerialBlock p(7);
      STCPIPSerialBlock::PackItems(p, inner);
      return p;
    };
    const struct {
      const char* what;
      SItemList inner;
    } cases[] = {
        {"count above the lines", {IntItem(-1, 5), TextItem(0, "a")}},
        {"count below the lines", {IntItem(-1, 1), TextItem(0, "a"), TextItem(1, "b")}},
        {"no count", {TextItem(0, "a")}},
        {"short count", {SSerialBlock(-1, "ab"), TextItem(0, "a")}},
        {"negative count", {IntItem(-1, -1)}},
        {"line past the count", {IntItem(-1, 1), TextItem(3, "a")}},
        {"a line twice", {IntItem(-1, 2), TextItem(0, "a"), TextItem(0, "b")}},
    };
    for (const auto& c : cases) {
      SExperiment e;
      e.ClearChanges();
      const uint32_t r = e.Deserialize(block({lines(c.inner), TextItem(4, "f.exp")}));
      EXPECT_TRUE(r & 0x2) << c.what;
      // The default program is still there, so the lines were checked as a whole before the old
      // text was given up.
      EXPECT_EQ(e.programText, std::vector<std::string>{"detect 'a'"}) << c.what;
      EXPECT_EQ(e.fileName, "") << c.what;
      EXPECT_EQ(e.FailedItemsText(), "sidProgText ") << c.what;
    }
    SExperiment e;
    e.compiled = 1;
    e.ClearChanges();
    // A count of 0 without lines is valid and means an empty program. Receiving a program also
    // resets `compiled`, since an earlier compilation says nothing about the new text.
    const uint32_t r = e.Deserialize(block({lines({IntItem(-1, 0)})}));
    EXPECT_EQ(r, 0x10020u);
    EXPECT_TRUE(e.programText.empty());
    EXPECT_EQ(e.compiled, 0);
  }
  {  // same data format: nothing; stream type 0 stored as 4
    SExperiment e;
    e.ClearChanges();
    const uint32_t r = e.Deserialize(block({IntItem(19, 1), IntItem(21, 0)}));
    // The format is 1 from the start, so receiving 1 again must neither mark the item nor raise
    // the 0x10 bit.
    EXPECT_EQ(e.itemStates.Get(19), 0);
    EXPECT_EQ(r & 0x10, 0u);
    EXPECT_EQ(e.streamType, 4);
  }
  {  // data sets addressed by index; unreadable or outside indexes
    SExperiment e;
    MakeTransientExperiment(e, 4, 2);
    auto set = [](double dwell) {
      SSerialBlock s(28);
      STCPIPSerialBlock::PackItems(s, {DoubleItem(0, dwell)});
      return s;
    };
    SSerialBlock streamsItem(28);
    // An index entry applies to the record that follows it. The record with 7.0 has no index
    // before it and 8.0 follows index 5, which does not exist, so both are skipped. Only 9.0,
    // after index 1, lands, and set 0 keeps its 1.0.
    STCPIPSerialBlock::PackItems(streamsItem, {set(7.0), IntItem(27, 5), set(8.0), IntItem(27, 1), set(9.0)});
    e.Deserialize(block({streamsItem}));
    EXPECT_DOUBLE_EQ(e.streams[0]->GetDwellTime(), 1.0);
    EXPECT_DOUBLE_EQ(e.streams[1]->GetDwellTime(), 9.0);

    SSerialBlock bad(28);
    // The good record comes first and the broken index last. Applying records while reading would
    // leave 3.0 in set 0, so the list has to be read to its end before the first record takes
    // effect.
    STCPIPSerialBlock::PackItems(bad, {IntItem(27, 0), set(3.0), SSerialBlock(27, "x")});
    EXPECT_TRUE(e.Deserialize(block({bad})) & 0x2);
    EXPECT_DOUBLE_EQ(e.streams[0]->GetDwellTime(), 1.0) << "a damaged list applies nothing";
    EXPECT_EQ(e.FailedItemsText(), "sidStreams ");
  }
  {  // device settings: the records present replace the list, whatever the count says
    SExperiment e;
    e.AddDeviceSettings("old", "x", "y");
    SSerialBlock list(29);
    auto record = [](int id, const char* d, const char* p, const char* v) {
      SSerialBlock r(id);
      STCPIPSerialBlock::PackItems(r, {TextItem(0, d), TextItem(1, p), TextItem(2, v)});
      return r;
    };
    // The count announces a million records and two follow. Only the records found may decide the
    // size of the list, or a small block could ask for a huge allocation.
    STCPIPSerialBlock::PackItems(list, {IntItem(-1, 1000000), record(0, "A", "a", "1"), record(1, "B", "b", "2")});
    e.Deserialize(block({list}));
    ASSERT_EQ(e.deviceSettings.size(), 2u);
    EXPECT_EQ(e.deviceSettings[1].device, "B");

    SSerialBlock noCount(29);
    STCPIPSerialBlock::PackItems(noCount, {SSerialBlock(-1, "ab")});
    // A count must still be readable: two bytes fail the item, and the two settings from before
    // stay.
    EXPECT_TRUE(e.Deserialize(block({noCount})) & 0x2);
    EXPECT_EQ(e.deviceSettings.size(), 2u);
  }
  {  // unapplied lines: a whole list replaces them; one a save could not write back fails it
    // Builds one record, whose fields are the section (0), the key (1) and the value (2).
    auto line = [](int id, SItemList fields) {
      SSerialBlock r(id);
      STCPIPSerialBlock::PackItems(r, fields);
      return r;
    };
    auto lines = [](SItemList records) {
      SSerialBlock l(30);
      STCPIPSerialBlock::PackItems(l, records);
      return l;
    };
    SExperiment e;
    e.unappliedVariables = {{0, "old", "1"}};
    e.Deserialize(
        block({lines({line(0, {IntItem(0, 1), TextItem(1, "stray"), TextItem(2, "2 ns")})})}));
    ASSERT_EQ(e.unappliedVariables.size(), 1u);
    EXPECT_EQ(e.unappliedVariables[0].key, "stray");
    EXPECT_EQ(e.unappliedVariables[0].section, 1);
    // Each key must survive being written as one "key = value" line and read back. An empty key, a
    // leading "[", an "=" or a line break would come back as something else, so such records are
    // refused. Sections end at 2, which makes 3 the first bad number.
    const struct {
      const char* what;
      SItemList fields;
    } cases[] = {
        {"a section past [decision]", {IntItem(0, 3), TextItem(1, "k"), TextItem(2, "v")}},
        {"no key", {IntItem(0, 1), TextItem(2, "v")}},
        {"an empty key", {IntItem(0, 1), TextItem(1, ""), TextItem(2, "v")}},
        {"a key that starts a section",
         {IntItem(0, 1), TextItem(1, "[general]"), TextItem(2, "v")}},
        {"a key with its own value", {IntItem(0, 1), TextItem(1, "a = b"), TextItem(2, "v")}},
        {"a key of two lines", {IntItem(0, 1), TextItem(1, "a\nb"), TextItem(2, "v")}},
        {"no value", {IntItem(0, 1), TextItem(1, "k")}},
    };
    for (const auto& c : cases) {
      // One experiment serves the whole loop, so "stray" must outlive each refusal; a single bad
      // record that emptied the list would show in this case and the following ones.
      EXPECT_TRUE(e.Deserialize(block({lines({line(0, c.fields)})})) & 0x2) << c.what;
      ASSERT_EQ(e.unappliedVariables.size(), 1u) << c.what;
      EXPECT_EQ(e.unappliedVariables[0].key, "stray") << c.what;
    }
    // A whole block of an experiment without such lines leaves the peer none.
    SExperiment none;
    STCPIPSerialBlock whole;
    // A full block carries item 30 even when there are no such lines. That empty item is what
    // clears the list of the peer.
    none.Serialize(whole, 0);
    e.Deserialize(whole);
    EXPECT_TRUE(e.unappliedVariables.empty());
  }
  {  // counts that cannot size anything fail the item
    SExperiment e;
    e.ClearChanges();
    // Zero triggers would leave a signal axis without length, so the count is refused and stays 1.
    EXPECT_TRUE(e.Deserialize(block({UIntItem(18, 0)})) & 0x2);
    EXPECT_EQ(e.expAxes.GetTriggers(), 1);
    SExperiment f;
    EXPECT_TRUE(f.Deserialize(block({IntItem(19, 9)})) & 0x2);
    EXPECT_EQ(f.tformat, 1);
    // The trigger count multiplies the length of a signal axis: the points of
    // a time axis, the blocks of an integration axis.
    for (uint32_t kind : {0x10001u, 0x10010u}) {
      SExperiment g;
      g.expAxes.DeleteAll();
      g.expAxes.CreateAxis(SAxisVector::kLast, nullptr, kind)->SetPointCount(1 << 20);
      g.expAxes.Normalize();
      g.ClearChanges();
      // 2^20 points times 64 triggers make 2^26, past the limit of 2^24 points, so the time axis
      // refuses the count. On the integration axis the count multiplies blocks and not the length,
      // so 64 is accepted.
      const bool fails = (g.Deserialize(block({UIntItem(18, 64)})) & 0x2) != 0;
      EXPECT_EQ(fails, kind == 0x10001u) << std::hex << kind;
      EXPECT_EQ(g.expAxes.GetTriggers(), kind == 0x10001u ? 1 : 64) << std::hex << kind;
    }
  }
}

TEST(ExperimentSerial, TriggerCountsAreBoundedAlsoWithoutASignalAxis) {
  // Each axis carries the count in an item that refuses more than
  // kMaxPoints: a larger count made a mirror refuse the whole axes item.
  struct Case {
    uint32_t count;
    bool refused;
  };
  const Case cases[] = {
      {SAxis::kMaxPoints + 1u, true}, {0x7FFFFFFFu, true}, {SAxis::kMaxPoints, false}};
  for (const auto& c : cases) {
    SExperiment e;
    e.expAxes.DeleteAll();
    // This axis has no signal, so no product of points and triggers can overflow, and the bound on
    // the count itself has to do the refusing.
    e.expAxes.CreateAxis(SAxisVector::kLast, nullptr, kAxisP)->SetPointCount(4);
    // 3 differs from the default of 1 and from the counts received, so finding it afterwards
    // proves that the refused count changed nothing.
    e.SetTriggers(3);
    e.ClearChanges();
    SSerialBlock received;
    STCPIPSerialBlock::PackItems(received, {UIntItem(SExperiment::sidTriggerCount, c.count)});
    const bool failed = (e.Deserialize(received) & 0x2) != 0;
    EXPECT_EQ(failed, c.refused) << c.count;
    EXPECT_EQ(e.GetTriggers(), c.refused ? 3 : static_cast<int32_t>(c.count)) << c.count;

    // Whatever count the receiver ends up with, its own full block must be readable by a third
    // experiment. The limit itself is allowed, which makes kMaxPoints the largest count that has
    // to pass here.
    STCPIPSerialBlock whole;
    e.Serialize(whole, 0);
    SExperiment mirror;
    EXPECT_EQ(mirror.Deserialize(whole) & 0x2, 0u) << c.count << ": " << mirror.FailedItemsText();
    EXPECT_EQ(mirror.GetTriggers(), e.GetTriggers()) << c.count;
  }
}

// There is nothing to compare: a damaged block may be applied in part or refused, and the test
// passes when each Deserialize returns. Running it with a memory checker makes it stricter, since
// reads past the end may otherwise go unnoticed.
TEST(ExperimentSerial, DamagedBlocksNeverCrash) {
  SExperiment source;
  MakeTransientExperiment(source, 8, 2);
  source.AddDeviceSettings("A", "p", "1");
  STCPIPSerialBlock block;
  source.Serialize(block, 0);
  const std::string bytes = block.Bytes;
  // Cut and flipped copies of a valid block: every reader must stay inside.
  const size_t step = bytes.size() / 40 + 1;
  for (size_t cut = 0; cut < bytes.size(); cut += step) {
    SSerialBlock damaged(0, bytes.substr(0, cut));
    SExperiment e;
    e.Deserialize(damaged);
  }
  for (size_t i = 8; i < bytes.size(); i += step) {
    SSerialBlock damaged(0, bytes);
    // XOR with a value other than 0 changes the byte whatever it held, so no round repeats the
    // valid block.
    damaged.Bytes[i] = static_cast<char>(damaged.Bytes[i] ^ 0x5A);
    SExperiment e;
    e.Deserialize(damaged);
  }
}

TEST(ExperimentSerial, ExpAxesItemRebuildsAndFollowsConditions) {
  SExperiment a;
  MakeTransientExperiment(a, 4, 1);
  auto* d = dynamic_cast<SDecision*>(a.expAxes.GetAt(0)->CreateVariable("d1", SObject::otDecision));
  ASSERT_NE(d, nullptr);
  // The decision was added after the helper had built the streams, so they are rebuilt to give it
  // a decision stream before the block is packed.
  a.RebuildStreams();
  STCPIPSerialBlock full;
  a.Serialize(full, 0);

  SExperiment b;
  b.ClearChanges();
  uint32_t r = b.Deserialize(full);
  ASSERT_EQ(r & 0x2, 0u) << b.FailedItemsText();
  EXPECT_TRUE(r & 0x10);
  EXPECT_TRUE(r & 0x20000);
  ASSERT_EQ(b.decisionStreams.size(), 1u);
  SVariable* received = b.expAxes.FindVariable("d1");
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(received->GetStreamIndex(), 1000);

  // A changed condition alone reaches the decision stream without a rebuild.
  auto conditionUpdate = [&](const char* definition) {
    a.ClearChanges();
    d->SetDefinitionText(definition);
    d->ParseDefinition();
    d->MarkAllChanged();
    a.itemStates.Set(SExperiment::sidExpAxis, 1);
    SSerialBlock update;
    a.Serialize(update, 1);
    return update;
  };
  // Needed because the full block left a structure change behind; with that still set, the next
  // axes item would rebuild the data sets and hide what is tested here.
  b.ClearChanges();
  r = b.Deserialize(conditionUpdate("csSmallerThan,dtRepeat,dtAccept,5"));
  EXPECT_EQ(r & (0x2 | 0x20000), 0u) << b.FailedItemsText();
  EXPECT_EQ(b.decisionStreams[0].GetConditionType(), SCondition::csSmallerThan);
  EXPECT_EQ(b.decisionStreams[0].GetThreshold(false), 5.0);

  // A stream index past the decision streams changes none.
  b.ClearChanges();
  // Index 1001 stands for the second decision stream and only one exists. The update must then
  // leave stream 0 at "smaller than 5" instead of writing past the list.
  received->SetStreamIndex(1001);
  b.Deserialize(conditionUpdate("csBiggerThan,dtRepeat,dtAccept,7"));
  EXPECT_EQ(b.decisionStreams[0].GetConditionType(), SCondition::csSmallerThan);
  EXPECT_EQ(b.decisionStreams[0].GetThreshold(false), 5.0);

  // Without ClearChanges, the structure change of an earlier block makes a
  // later item 8 rebuild the data sets again.
  SExperiment c;
  c.ClearChanges();
  c.Deserialize(full);
  // The name is a marker: a rebuild numbers the sets anew and overwrites it, while an update of
  // the condition alone would leave it.
  c.streams[0]->name = "renamed";
  r = c.Deserialize(conditionUpdate("csBiggerThan,dtRepeat,dtAccept,1"));
  EXPECT_TRUE(r & 0x20000);
  EXPECT_NE(c.streams[0]->name, "renamed");
  EXPECT_EQ(c.decisionStreams[0].GetThreshold(false), 1.0);
}

TEST(ExperimentSerial, ShortNumberItemsFailAndStopTheBlock) {
  const struct {
    int id;
    const char* word;
  } cases[] = {
      {1, "sidExpState"},       {3, "sidContainUnsavedData"},    {10, "sidScopePosition"},
      {11, "sidScopeOnStart"},  {13, "sidMaxSeqPerShot"},        {14, "sidPackAxis"},
      {15, "sidTriggers"},      {16, "sidTransientStreamFormat"}, {17, "sidDeviceSettings"},
      {18, "sidTriggerCount"},  {19, "sidDataFormat"},           {20, "sidStreamAxis"},
      {21, "sidStreamType"},    {22, "sidStartTime"},            {23, "sidFinishTime"},
      {24, "sidTotalTime"},
  };
  for (const auto& c : cases) {
    SExperiment e;
    MakeTransientExperiment(e, 4, 1);
    e.ClearChanges();
    // A full block serves as a snapshot, taken before the bad item, to compare with the one taken
    // after it.
    STCPIPSerialBlock before;
    e.Serialize(before, 0);
    // Three bytes of 0x01: too short for any of these values, and a value
    // that differs from every default.
    SItemList items{SSerialBlock(c.id, std::string(3, '\x01')), TextItem(4, "f.exp")};
    SSerialBlock block;
    STCPIPSerialBlock::PackItems(block, items);
    const uint32_t r = e.Deserialize(block);
    // Compared as a whole and not bit by bit: besides the failure, no other change may be
    // reported.
    EXPECT_EQ(r, 0x2u) << c.id;
    EXPECT_EQ(e.itemStates.Get(c.id), 2) << c.id;
    EXPECT_EQ(e.fileName, "") << c.id << ": the item after it is not applied";
    EXPECT_EQ(e.FailedItemsText(), std::string(c.word) + " ") << c.id;
    STCPIPSerialBlock after;
    e.Serialize(after, 0);
    EXPECT_EQ(after.Bytes, before.Bytes) << c.id << ": the experiment is unchanged";
  }
}

TEST(ExperimentSerial, EverySetterReachesThePeerThroughTheNextUpdate) {
  struct Case {
    const char* what;
    std::function<void(SExperiment&)> set;
    std::vector<int> ids;  // top-level items of the update
    std::function<bool(SExperiment&)> arrived;
  };
  // Looks the variable up in the experiment passed in, because sender and receiver each own a
  // separate "B0".
  auto parameter = [](SExperiment& e) {
    return dynamic_cast<SParameter*>(e.expAxes.FindVariable("B0"));
  };
  // Each case names the exact items its update may hold, so a setter that marks too little or too
  // much fails. For the triggers, 4 points times 4 triggers must give a length of 16 at the peer.
  // The dwell time case also checks that set 0 keeps its 1.0 when only set 1 was changed.
  const Case cases[] = {
      {"state", [](SExperiment& e) { e.SetState(1); }, {1},
       [](SExperiment& e) { return e.state == 1; }},
      // The axes' lengths follow the trigger count, so they travel too.
      {"triggers", [](SExperiment& e) { e.SetTriggers(4); }, {8, 18},
       [](SExperiment& e) { return e.GetTriggers() == 4 && e.expAxes.GetAt(0)->GetLength() == 16; }},
      {"data format", [](SExperiment& e) { e.SetDataFormat(2); }, {19},
       [](SExperiment& e) { return e.tformat == 2 && e.streams[0]->GetDataType() == 2; }},
      {"times", [](SExperiment& e) { e.SetTimes(10, 20, 30); }, {22, 23, 24},
       [](SExperiment& e) { return e.startTime == 10 && e.finishTime == 20 && e.totalTime == 30; }},
      {"dwell time", [](SExperiment& e) { e.streams[1]->SetDwellTime(5e-9); }, {28},
       [](SExperiment& e) { return e.streams[1]->GetDwellTime() == 5e-9 && e.streams[0]->GetDwellTime() == 1.0; }},
      {"definition", [&](SExperiment& e) { parameter(e)->SetDefinition("1 to 2"); }, {8},
       [&](SExperiment& e) { return parameter(e)->GetDefinitionText() == "1 to 2"; }},
      {"point count", [](SExperiment& e) { e.expAxes.GetAt(1)->SetPointCount(5); }, {8},
       [](SExperiment& e) { return e.expAxes.GetAt(1)->GetPointCount() == 5; }},
  };
  for (const auto& c : cases) {
    SExperiment a;
    MakeTransientExperiment(a, 4, 2);
    a.expAxes.GetAxis(kAxisX, true)->CreateVariable("B0", SObject::otParameter);
    a.RebuildStreams();
    STCPIPSerialBlock full;
    a.Serialize(full, 0);
    SExperiment b;
    // The full block first makes both ends equal, since an update carries only differences and
    // needs a peer with the same axes and data sets.
    b.Deserialize(full);
    ASSERT_EQ(b.streams.size(), 2u) << c.what;
    a.ClearChanges();
    // The receiver is cleared too; otherwise the structure change from the full block would make
    // its next axes item rebuild the data sets.
    b.ClearChanges();

    c.set(a);
    STCPIPSerialBlock update;
    a.Serialize(update, 1);
    EXPECT_EQ(ItemIds(update), c.ids) << c.what;
    EXPECT_EQ(b.Deserialize(update) & kChangeFailed, 0u) << c.what;
    EXPECT_TRUE(c.arrived(b)) << c.what;
  }
}

TEST(ExperimentSerial, ClearingChangesClearsTheSetupAxesNames) {
  // The Setup axes are named when the experiment is reset; once cleared, an
  // update carries the one Setup axis that changed.
  SExperiment e;
  MakeTransientExperiment(e, 4, 1);
  // The second round shows that clearing also works after a real change and not only after the
  // reset. The repeats go from 3 to 4, so each round does change something.
  for (int round = 0; round < 2; ++round) {
    e.ClearChanges();
    STCPIPSerialBlock update;
    e.Serialize(update, 1);
    EXPECT_EQ(ItemIds(update), std::vector<int>{}) << round;
    e.setupAxes.GetAt(2)->SetRepeats(3 + round);
    e.Serialize(update, 1);
    SItemList items;
    STCPIPSerialBlock::UnpackItems(update, items);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Id, SExperiment::sidSetupAxis);
    SItemList axes;
    STCPIPSerialBlock::UnpackItems(items[0], axes);
    std::vector<int> ids;
    for (const auto& item : axes) ids.push_back(item.Id);
    // One index and one axis: the two Setup axes that did not change are not sent along.
    EXPECT_EQ(ids, (std::vector<int>{sidAxis_iAxis, sidAxes})) << round;
  }
}

TEST(ExperimentSerial, AxesThatWouldNeedTooMuchMemoryRefuseTheWholeBlock) {
  // One axis of 2^24 points with 40 parameters: 5 GiB of values.
  auto axesBlock = [](int32_t points, uint32_t parameters) {
    SItemList axis = {IntItem(28, points), UIntItem(16, parameters)};
    for (uint32_t i = 0; i < parameters; ++i) {
      SSerialBlock variable(22);
      STCPIPSerialBlock::PackItems(variable, {TextItem(0, "p" + std::to_string(i)), IntItem(1, 1)});
      axis.push_back(std::move(variable));
    }
    SSerialBlock axisItem(sidAxes);
    STCPIPSerialBlock::PackItems(axisItem, axis);
    SSerialBlock axes(SExperiment::sidExpAxis);
    STCPIPSerialBlock::PackItems(axes, {UIntItem(sidAxis_iAxis, 0), axisItem});
    return axes;
  };
  struct Case {
    int32_t points;
    uint32_t parameters;
    bool refused;
  };
  // At 8 bytes a value, 2^20 points with 80 parameters need 640 MiB and are refused although the
  // axis length is allowed. 2^16 points with 40 parameters need 20 MiB and pass.
  const Case cases[] = {{SAxis::kMaxPoints, 40, true}, {1 << 20, 80, true}, {1 << 16, 40, false}};
  for (const auto& c : cases) {
    CaptureLog log;
    SExperiment e;
    MakeTransientExperiment(e, 4, 1);
    STCPIPSerialBlock before;
    e.Serialize(before, 0);
    e.ClearChanges();

    STCPIPSerialBlock block;
    // The new name stands before the axes on purpose. It may not be applied either, so the memory
    // needed has to be worked out before the first item takes effect.
    STCPIPSerialBlock::PackItems(block, {TextItem(SExperiment::sidExpName, "renamed"),
                                         axesBlock(c.points, c.parameters)});
    const uint32_t answer = e.Deserialize(block);
    EXPECT_EQ((answer & kChangeFailed) != 0, c.refused) << c.points;
    if (!c.refused) {
      EXPECT_EQ(e.expAxes.GetAt(0)->GetPointCount(), c.points);
      continue;
    }
    EXPECT_EQ(std::string(e.GetName()), "Experiment") << "nothing of the block is applied";
    STCPIPSerialBlock after;
    e.Serialize(after, 0);
    EXPECT_EQ(after.Bytes, before.Bytes);
    EXPECT_NE(e.FailedItemsText().find("sidExpAxis"), std::string::npos);
    // An assertion that ends the test is needed here, because back() on an empty list is
    // undefined.
    ASSERT_FALSE(log.messages.empty());
    EXPECT_EQ(log.messages.back().first, "SAxisVector");
    EXPECT_NE(log.messages.back().second.find("Axes refused"), std::string::npos);
  }
}

TEST(ExperimentSerial, OneMemoryBudgetForEveryAxisItemOfABlock) {
  // An axis block: points (item 28) and that many parameters (items 16, 22).
  auto axis = [](int32_t points, uint32_t parameters) {
    SItemList items = {IntItem(28, points), UIntItem(16, parameters)};
    for (uint32_t i = 0; i < parameters; ++i) {
      SSerialBlock variable(22);
      STCPIPSerialBlock::PackItems(variable, {TextItem(0, "p" + std::to_string(i)), IntItem(1, 1)});
      items.push_back(std::move(variable));
    }
    SSerialBlock item(sidAxes);
    STCPIPSerialBlock::PackItems(item, items);
    return item;
  };
  // Wraps the entries as one axes item; the id decides whether it goes to the Exp or the Setup
  // axes.
  auto vector = [](int32_t id, SItemList items) {
    SSerialBlock item(id);
    STCPIPSerialBlock::PackItems(item, items);
    return item;
  };
  constexpr int32_t kExp = SExperiment::sidExpAxis, kSetup = SExperiment::sidSetupAxis;
  constexpr int32_t kMega = 1 << 20;
  // The budget covers the block as a whole and its highest point, not only its end result. Growing
  // an axis to 2^24 points and then replacing it by one of 4 is refused, because the large axis
  // would exist for a moment. In the accepted case, 4 parameters at 2^20 and 4 at 2^16 points need
  // only about 34 MiB.
  struct Case {
    const char* what;
    SItemList items;
    bool refused;
  };
  // 34 parameters of 2^20 points take 276 MiB: one vector fits, two do not.
  const Case cases[] = {
      {"Exp and Setup axes together",
       {vector(kExp, {UIntItem(sidAxis_iAxis, 0), axis(kMega, 34)}),
        vector(kSetup, {UIntItem(sidAxis_iAxis, 0), axis(kMega, 34)})},
       true},
      {"two Exp items, points first, then the parameters",
       {vector(kExp, {UIntItem(sidAxis_iAxis, 0), axis(kMega, 0)}),
        vector(kExp, {UIntItem(sidAxis_iAxis, 0), axis(kMega, 70)})},
       true},
      {"axes grown, then replaced by a small list",
       {vector(kExp, {UIntItem(sidAxis_iAxis, 0), axis(SAxis::kMaxPoints, 40),
                      IntItem(sidAxis_nAxes, 1), axis(4, 1)})},
       true},
      {"60 parameters of 2^20 points from a block of 2 KiB, as a mirror reads an echo",
       {vector(kExp, {UIntItem(sidAxis_iAxis, 1), axis(kMega, 60)})},
       true},
      {"a long sweep with a few parameters and a setup sweep",
       {vector(kExp, {UIntItem(sidAxis_iAxis, 1), axis(kMega, 4)}),
        vector(kSetup, {UIntItem(sidAxis_iAxis, 0), axis(1 << 16, 4)})},
       false},
  };
  {  // each vector of the first case fits on its own
    SExperiment e;
    MakeTransientExperiment(e, 4, 1);
    for (const auto& item : cases[0].items) {
      SAxisVector& axes = item.Id == kExp ? e.expAxes : e.setupAxes;
      const uint64_t bytes = axes.ValueBytesAfter({&item});
      // Each vector takes more than half of the limit and still fits, so together they must exceed
      // it. This ties the first case to the sum: neither vector alone can be the reason for its
      // refusal.
      EXPECT_GT(bytes, SAxisVector::kMaxValueBytes / 2);
      EXPECT_LE(bytes, SAxisVector::kMaxValueBytes);
    }
  }
  for (const auto& c : cases) {
    CaptureLog log;
    SExperiment e;
    MakeTransientExperiment(e, 4, 1);
    e.ClearChanges();
    STCPIPSerialBlock before;
    e.Serialize(before, 0);

    SItemList items = c.items;
    // Put at the front so that a reader applying items one by one would already have changed the
    // name when it met the axes.
    items.insert(items.begin(), TextItem(SExperiment::sidExpName, "renamed"));
    STCPIPSerialBlock block;
    STCPIPSerialBlock::PackItems(block, items);
    const uint32_t answer = e.Deserialize(block);
    EXPECT_EQ((answer & kChangeFailed) != 0, c.refused) << c.what << ": " << e.FailedItemsText();
    if (!c.refused) {
      EXPECT_EQ(std::string(e.GetName()), "renamed") << c.what;
      continue;
    }
    EXPECT_EQ(std::string(e.GetName()), "Experiment")
        << c.what << ": nothing of the block is applied";
    STCPIPSerialBlock after;
    e.Serialize(after, 0);
    EXPECT_EQ(after.Bytes, before.Bytes) << c.what;
    ASSERT_FALSE(log.messages.empty()) << c.what;
    EXPECT_NE(log.messages.back().second.find("Axes refused"), std::string::npos) << c.what;
  }
}
