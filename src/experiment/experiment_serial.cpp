// Serial items 0-30 of the experiment and their change tracking.
#include <algorithm>
#include <exception>
#include <vector>

#include "core/axis.h"
#include "core/condition.h"
#include "core/data_stream.h"
#include "core/error.h"
#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"
#include "experiment/experiment.h"

namespace {

constexpr const char* kExperimentSerialSource = "SExperiment";

// Words of the failure report. Ids 0-17 keep their historical words, also
// where the item now carries something else.
// clang-format off
const char* const kItemNames[SExperiment::kItemCount] = {
    "sidExpName",           "sidExpState",        "sidErrorEx",
    "sidContainUnsavedData", "sidFileName",       "sidSampleInfo",
    "sidExperimentInfo",    "sidProgText",        "sidExpAxis",
    "sidSetupAxis",         "sidScopePosition",   "sidScopeOnStart",
    "sidStreamProcPars",    "sidMaxSeqPerShot",   "sidPackAxis",
    "sidTriggers",          "sidTransientStreamFormat", "sidDeviceSettings",
    "sidTriggerCount",      "sidDataFormat",      "sidStreamAxis",
    "sidStreamType",        "sidStartTime",       "sidFinishTime",
    "sidTotalTime",         "sidDeviceConfig",    "sidPulseConfig",
    "sidStreamIndex",       "sidStreams",         "sidDeviceSettingsList",
    "sidUnappliedLines",
};
// clang-format on

// Whether an axis-vector item would add, remove, move or resize axes or
// variables: a running loop walks them, so such items wait for the run's end.
bool ChangesAxisStructure(const SSerialBlock& item) {
  // Axis items that change its variable list, kind, triggers or points.
  constexpr int kStructuralAxisItems[] = {16, 19, 20, 21, 23, 24, 25, 27, 28};
  // Looks two levels deep. At the vector level, any id other than sidAxes, sidAxis_iAxis and
  // sidAxis_iAxisType counts as structural at once. Inside a sidAxes item only the listed ids do,
  // so one holding just item 17 may be applied during a run, while one that also holds 24 may not.
  SItemList items;
  STCPIPSerialBlock::UnpackItems(item, items);
  for (const SSerialBlock& a : items) {
    if (a.Id != sidAxes && a.Id != sidAxis_iAxis && a.Id != sidAxis_iAxisType) return true;
    if (a.Id != sidAxes) continue;
    SItemList axisItems;
    STCPIPSerialBlock::UnpackItems(a, axisItems);
    for (const SSerialBlock& x : axisItems)
      if (std::find(std::begin(kStructuralAxisItems), std::end(kStructuralAxisItems), x.Id) !=
          std::end(kStructuralAxisItems))
        return true;
  }
  return false;
}

// Items a running experiment refuses: they change what the loop walks.
bool RefusedWhileRunning(const SSerialBlock& item) {
  // The two axis items are judged by their content, because a new value or selection may still
  // reach a running loop. The other listed items are refused outright, and ids that fall to the
  // default, such as the scope position, are applied during a run.
  switch (item.Id) {
    case SExperiment::sidExpAxis:
    case SExperiment::sidSetupAxis: return ChangesAxisStructure(item);
    case SExperiment::sidProgText:
    case SExperiment::sidMaxSeqPerShot:
    case SExperiment::sidPackAxis:
    case SExperiment::sidTriggerCount:
    case SExperiment::sidDataFormat:
    case SExperiment::sidStreamAxis:
    case SExperiment::sidStreamType:
    case SExperiment::sidStreams: return true;
    default: return false;
  }
}

// Order of the items in a block; item 3 last.
constexpr int kItemOrder[] = {0,  1,  2,  4,  5,  6,  7,  8,  18, 19, 21, 20, 9,  28, 10,
                              11, 12, 13, 14, 15, 16, 17, 29, 22, 23, 24, 25, 26, 30, 3};

// A string list as PackStrings writes it: a readable count, then exactly
// that many lines numbered 0 to count - 1. Anything else is damage: a count
// cut to the lines present would apply a shortened or padded text.
bool IsWholeStringList(const SSerialBlock& item) {
  SItemList inner;
  STCPIPSerialBlock::UnpackItems(item, inner);
  int32_t count = -1;
  size_t lines = 0;
  for (const auto& n : inner) {
    if (n.Id == -1) {
      // The start value -1 means that no count has been seen yet, so a second count item is
      // refused here, as is a negative or unreadable one.
      if (count >= 0 || !n.GetInt(count) || count < 0) return false;
    } else if (n.Id >= 0) {
      ++lines;
    }
  }
  if (count < 0 || lines != static_cast<size_t>(count)) return false;
  // There are exactly as many lines as the count says, so once no number repeats and none lies out
  // of range, every number from 0 to count - 1 must be present. The lines may arrive in any order.
  std::vector<bool> seen(lines, false);
  for (const auto& n : inner) {
    if (n.Id < 0) continue;
    if (n.Id >= count || seen[static_cast<size_t>(n.Id)]) return false;
    seen[static_cast<size_t>(n.Id)] = true;
  }
  return true;
}

// A key a save writes back as a line of its section: one that would start
// another section or end before its "=" would read as another line.
bool IsSectionKey(const std::string& key) {
  // A key "a=b" would be written as "a=b=value" and come back as key "a", which is why "=" is
  // refused along with line breaks, a leading "[" and an empty key.
  return !key.empty() && key.front() != '[' && key.find_first_of("=\r\n") == std::string::npos;
}

// An axis vector's answer in the experiment's bits; the two vectors differ in
// the bits of a new structure and of a decision's selection.
uint32_t AxesAnswerBits(uint32_t answer, uint32_t structureBit, uint32_t selectionBit) {
  // The experiment axes pass kExpChangeStructure as the structure bit, the setup axes
  // kExpChangeLayout, since only the former decide the data sets. kChangeFailed has no counterpart
  // here: both callers test for it and return before they translate the answer.
  uint32_t bits = 0;
  if (answer & kChangeStructure) bits |= structureBit;
  if (answer & kChangeBinding) bits |= kExpChangeBinding;
  if (answer & kChangeSource) bits |= kExpChangeSource;
  if (answer & kChangeSelection) bits |= selectionBit;
  if (answer & kChangeValue) bits |= kExpChangeValue;
  return bits;
}

}  // namespace

// --- SDeviceSettings ------------------------------------------------------------

namespace {

std::span<const SItemField<SDeviceSettings>> DeviceSettingsFields() {
  using D = SDeviceSettings;
  // The returned span points into this table, so it has to stay static. The numbers 0 to 2 are the
  // item ids inside a record, and writer and reader share them through this one table.
  static const SItemField<D> kFields[] = {
      TextField<D>(0, &D::device),
      TextField<D>(1, &D::property),
      TextField<D>(2, &D::value),
  };
  return kFields;
}

}  // namespace

void SDeviceSettings::Serialize(SSerialBlock& block) const {
  SItemList items;
  // Passing false asks for all three fields whatever their change state, so that a record in the
  // device list is complete and can replace an old one.
  WriteItemFields(DeviceSettingsFields(), *this, itemStates, false, items);
  STCPIPSerialBlock::PackItems(block, items);
}

// Fields absent from the block keep their values, and a field that fails does not stop the ones
// after it. The result is the accumulated changeFlags, which also holds bits from earlier calls
// that were not cleared.
uint32_t SDeviceSettings::Deserialize(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  for (const auto& item : items)
    ReadItemField(DeviceSettingsFields(), *this, item, itemStates, changeFlags);
  return changeFlags;
}

// --- SExperiment ------------------------------------------------------------------

void SExperiment::ClearChanges() {
  // Axes, scope and data sets keep change marks of their own, and an update asks for them through
  // HasNestedChanges. Clearing the experiment's marks alone would leave those to be sent again
  // with the next update.
  changeFlags = 0;
  itemStates.Reset();
  expAxes.ResetItemStates();
  setupAxes.ResetItemStates();
  scope.ResetItemStates();
  for (SDataStream* s : streams) s->ClearChanges();
}

// Marks the experiment's own items only. The nested axes, scope and data sets keep their own
// states, which decide what they write when an update reaches them.
void SExperiment::MarkAllChanged() {
  changeFlags = kAllChanged;
  itemStates.MarkAll();
}

void SExperiment::Serialize(SSerialBlock& block, int mode) {
  // Modes 0 and 2 write the whole block, any other mode only what has changed. Writing does not
  // clear the change marks; that takes a separate call of ClearChanges.
  const bool full = mode == 0 || mode == 2;
  SExperimentLock lock(*this);
  SItemList items;
  WriteItems(items, full);
  STCPIPSerialBlock::PackItems(block, items);
}

// Covers the items whose objects can change without the experiment's own mark being set. The
// sample and experiment infos are not among them, so an update writes those only when their item
// itself is marked.
bool SExperiment::HasNestedChanges(int id) const {
  switch (id) {
    case sidExpAxis: return expAxes.HasChanges();
    case sidSetupAxis: return setupAxes.HasChanges();
    case sidStreamProcPars: return scope.HasChanges();
    case sidStreams:
      return std::any_of(streams.begin(), streams.end(), [](const SDataStream* s) { return s->HasChanges(); });
    default: return false;
  }
}

void SExperiment::WriteItems(std::vector<SSerialBlock>& items, bool full) {
  const bool update = !full;
  // The order serves the reader. The experiment axes (8) precede the scope windows (9), which are
  // copied into the first axis's variables, and the data sets (28), which need the rebuilt streams
  // to land in. Item 3 comes last so that the sender's data state replaces the one ReadExpAxes
  // sets on a new structure.
  for (int id : kItemOrder) {
    // A nested object's own setters mark only the object.
    if (!itemStates.Wanted(id, update) && !(update && HasNestedChanges(id))) continue;
    SSerialBlock item(id);
    if (const SItemField<SExperiment>* field = FindItemField(ItemFields(), id)) {
      WriteItemField(*field, *this, items.emplace_back());
      continue;
    }
    switch (id) {
      case sidExpState: item.SetUInt(state); break;
      case sidSampleInfo: sampleInfo.Serialize(item, update); break;
      case sidExperimentInfo: expInfo.Serialize(item, update); break;
      case sidProgText: STCPIPSerialBlock::PackStrings(item, programText); break;
      case sidExpAxis: expAxes.Serialize(item, update); break;
      case sidSetupAxis: setupAxes.Serialize(item, update); break;
      case sidStreamProcPars: scope.Serialize(item, update); break;
      // The experiment holds no trigger count of its own: it is read from the experiment axes
      // here, and ReadTriggerCount puts it back there.
      case sidTriggerCount: item.SetUInt(static_cast<uint32_t>(expAxes.GetTriggers())); break;
      case sidDataFormat: item.SetInt(tformat); break;
      case sidStreamType: item.SetInt(streamType); break;
      case sidStreams: {
        // Each set follows an item with its index, so two data sets give index 0, set, index 1,
        // set. An update goes through all of them too, and each set then writes its own changes.
        SItemList pairs;
        for (size_t i = 0; i < streams.size(); ++i) {
          pairs.push_back(IntItem(sidStreamIndex, static_cast<int32_t>(i)));
          SSerialBlock set(sidStreams);
          streams[i]->Serialize(set, update);
          pairs.push_back(std::move(set));
        }
        STCPIPSerialBlock::PackItems(item, pairs);
        break;
      }
      case sidDeviceSettingsList: {
        SItemList records;
        // The count goes first because ReadDeviceSettingsList expects a readable number in the
        // first item and takes everything after it as records.
        records.push_back(IntItem(-1, static_cast<int32_t>(deviceSettings.size())));
        for (size_t i = 0; i < deviceSettings.size(); ++i) {
          SSerialBlock record(static_cast<int32_t>(i));
          deviceSettings[i].Serialize(record);
          records.push_back(std::move(record));
        }
        STCPIPSerialBlock::PackItems(item, records);
        break;
      }
      // Whole blocks only, and always: the receiver then holds these lines alone.
      case sidUnappliedLines:
        // This continue belongs to the for loop, not the switch, so it also skips the push_back
        // below. A break would send an empty item, which the reader takes as an empty list and
        // which would wipe its lines.
        if (update) continue;
        WriteUnappliedLines(item);
        break;
      default: continue;
    }
    items.push_back(std::move(item));
  }
}

uint32_t SExperiment::Deserialize(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  return Deserialize(items);
}

// Tells a full block from an update without applying anything. All top-level items except the
// unapplied lines must be there, and each nested object must carry the parts that an update may
// leave out. A block with just a changed name already fails at the first missing id.
bool SExperiment::IsWhole(const SItemList& items) {
  const auto has = [](const SItemList& list, int id) {
    return std::any_of(list.begin(), list.end(),
                       [id](const SSerialBlock& i) { return i.Id == id; });
  };
  // Earlier peers send no unapplied lines.
  for (int id : kItemOrder)
    if (id != SExperiment::sidUnappliedLines && !has(items, id)) return false;
  SItemList inner;
  for (const SSerialBlock& item : items) {
    switch (item.Id) {
      // A list with its count carries every record whole; without it, the
      // changed records only.
      case sidSampleInfo:
      case sidExperimentInfo:
        STCPIPSerialBlock::UnpackItems(item, inner);
        if (!has(inner, 0)) return false;
        break;
      case sidExpAxis:
      case sidSetupAxis:
        STCPIPSerialBlock::UnpackItems(item, inner);
        if (!has(inner, sidAxis_nAxes)) return false;
        break;
      case sidStreamProcPars:
        STCPIPSerialBlock::UnpackItems(item, inner);
        // The scope has no count item, so every one of its ids is looked for instead.
        for (int i = 0; i < SIntegrationWindows::kItemCount; ++i)
          if (!has(inner, i)) return false;
        break;
      case sidStreams: {
        STCPIPSerialBlock::UnpackItems(item, inner);
        SItemList fields;
        for (const SSerialBlock& set : inner) {
          // The index items between the sets are passed over. Each set needs its items 0, 1 and 2,
          // and a list without sets passes, as an experiment may have no data sets.
          if (set.Id != sidStreams) continue;
          STCPIPSerialBlock::UnpackItems(set, fields);
          for (int i = 0; i < 3; ++i)
            if (!has(fields, i)) return false;
        }
        break;
      }
      default: break;  // single values and lists always written whole
    }
  }
  return true;
}

uint32_t SExperiment::Deserialize(const SItemList& items) {
  SExperimentLock lock(*this);
  // Axes that could take more memory than allowed, both axis vectors and
  // every item for them together, refuse the whole block before any item of
  // it is applied.
  std::vector<const SSerialBlock*> expItems, setupItems;
  // The same vector may occur more than once in a block, so all its items are gathered and sized
  // together. Judged one by one, several items could each stay under the limit and exceed it in
  // sum.
  for (const auto& item : items) {
    if (item.Id == sidExpAxis) expItems.push_back(&item);
    if (item.Id == sidSetupAxis) setupItems.push_back(&item);
  }
  // A vector with no item in this block counts as 0 both here and in the size before, so only the
  // vectors about to change are weighed.
  const uint64_t expBytes = expItems.empty() ? 0 : expAxes.ValueBytesAfter(expItems);
  const uint64_t setupBytes = setupItems.empty() ? 0 : setupAxes.ValueBytesAfter(setupItems);
  uint64_t before = expItems.empty() ? 0 : expAxes.ValueBytes();
  if (!setupItems.empty()) before += setupAxes.ValueBytes();
  uint64_t carried = 0;
  for (const auto* list : {&expItems, &setupItems})
    for (const SSerialBlock* item : *list) carried += item->Bytes.size();
  // The limit is derived from the memory these vectors hold now and the number of bytes their
  // items bring.
  const uint64_t bound = SAxisVector::ValueBytesBound(before, carried);
  // Picks the vector that reports the refusal: the experiment axes if they exceed the limit alone
  // or no setup item came, otherwise the setup axes. With a limit of 100, needs of 120 and 10
  // blame the experiment axes, needs of 60 and 70 the setup axes. The sum is what gets tested in
  // either case.
  SAxisVector& refusing = expBytes > bound || setupItems.empty() ? expAxes : setupAxes;
  if (!refusing.AcceptsValueBytes(expBytes + setupBytes, bound)) {
    FailItem(&refusing == &expAxes ? sidExpAxis : sidSetupAxis,
             static_cast<int32_t>(refusing.GetChangeFlags()));
    return changeFlags;
  }
  // Read once, so that all items of the block are judged alike even if the run ends while they are
  // being applied.
  const bool running = running_.load();
  for (const auto& item : items) {
    if (running && RefusedWhileRunning(item)) {
      // Only ids named in RefusedWhileRunning get here, so the index stays within kItemNames. An
      // unknown id from a peer never reaches this lookup.
      SMailBox::Printf(ServerLog, kExperimentSerialSource, mlWarning,
                       "The experiment is running: %s is not changed.", kItemNames[item.Id]);
      FailItem(item.Id, kItemFailed);
      continue;
    }
    // A failed item ends the block: items before it stay applied and those after it are not looked
    // at. An item refused because of the run, by contrast, is skipped and the rest still gets its
    // turn.
    if (!ReadItem(item)) break;
  }
  return changeFlags;
}

// The marker is either kItemFailed or the answer flags of the nested object that failed. The
// result is always false, so a reader can return this call directly and thereby stop the block.
bool SExperiment::FailItem(int id, int32_t marker) {
  itemStates.Set(id, marker);
  changeFlags |= kChangeFailed;
  return false;
}

std::span<const SItemField<SExperiment>> SExperiment::ItemFields() {
  using E = SExperiment;
  // The member decides what an item carries, not its id's name: sidTriggers fills warmUp,
  // sidTransientStreamFormat warmUpScans and sidDeviceSettings warmUpTime. WriteItems and ReadItem
  // both use this table, so an entry works in both directions, but its id must also be in
  // kItemOrder to be sent.
  static const SItemField<E> kFields[] = {
      TextField<E>(sidExpName, &E::name, kExpChangeValue),
      TextField<E>(sidErrorEx, &E::errorText),
      IntField<E>(sidContainUnsavedData, &E::dataState, kExpChangeValue),
      TextField<E>(sidFileName, &E::fileName),
      IntField<E>(sidScopePosition, &E::scopePosition, kExpChangeScope),
      FlagField<E>(sidScopeOnStart, &E::scopeOnStart, kExpChangeScope),
      IntField<E>(sidMaxSeqPerShot, &E::maxSeqPerShot, kExpChangeValue | kExpChangePacking),
      IntField<E>(sidPackAxis, &E::packAxis, kExpChangeValue | kExpChangePacking),
      IntField<E>(sidTriggers, &E::warmUp, kExpChangeValue | kExpChangeWarmUp),
      IntField<E>(sidTransientStreamFormat, &E::warmUpScans, kExpChangeValue | kExpChangeWarmUp),
      DoubleField<E>(sidDeviceSettings, &E::warmUpTime, kExpChangeValue | kExpChangeWarmUp),
      IntField<E>(sidStreamAxis, &E::streamAxis, kExpChangeValue),
      IntField<E>(sidStartTime, &E::startTime),
      IntField<E>(sidFinishTime, &E::finishTime),
      IntField<E>(sidTotalTime, &E::totalTime),
      TextField<E>(sidDeviceConfig, &E::deviceConfigName),
      TextField<E>(sidPulseConfig, &E::pulseConfigName),
  };
  return kFields;
}

bool SExperiment::ReadItem(const SSerialBlock& item) {
  // The table gets the first try. The switch below handles only ids the table does not know, so an
  // id listed in both places would never reach its case.
  switch (ReadItemField(ItemFields(), *this, item, itemStates, changeFlags)) {
    case SFieldRead::kRead: return true;
    case SFieldRead::kFailed: return false;
    case SFieldRead::kNotField: break;
  }
  const int id = item.Id;
  switch (id) {
    case sidExpState: {
      uint32_t u = 0;
      if (!item.GetUInt(u)) return FailItem(id, kItemFailed);
      SetState(static_cast<uint8_t>(u));
      return true;
    }
    // A nested failure is reported but does not stop the block.
    case sidSampleInfo: itemStates.Set(id, sampleInfo.Deserialize(item)); return true;
    case sidExperimentInfo: itemStates.Set(id, expInfo.Deserialize(item)); return true;
    case sidProgText: return ReadProgramText(item);
    case sidExpAxis: return ReadExpAxes(item);
    case sidSetupAxis: return ReadSetupAxes(item);
    case sidStreamProcPars: return ReadScope(item);
    case sidTriggerCount: return ReadTriggerCount(item);
    case sidDataFormat: return ReadDataFormat(item);
    case sidStreamType: return ReadStreamType(item);
    case sidStreams: return ReadStreams(item);
    case sidDeviceSettingsList: return ReadDeviceSettingsList(item);
    case sidUnappliedLines: return ReadUnappliedLines(item);
    default: return true;  // 27 at the top level and unknown ids
  }
}

bool SExperiment::ReadProgramText(const SSerialBlock& item) {
  // Checked before unpacking, so a damaged list leaves the present program text and its compiled
  // state untouched.
  if (!IsWholeStringList(item)) return FailItem(item.Id, kItemFailed);
  std::vector<std::string> lines;
  STCPIPSerialBlock::UnpackStrings(item, lines);
  programText = std::move(lines);
  // The compiled state belonged to the old text, so the program has to be compiled again before it
  // counts as compiled.
  compiled = 0;
  itemStates.Mark(item.Id);
  changeFlags |= kExpChangeValue | kExpChangeProgram;
  return true;
}

bool SExperiment::ReadExpAxes(const SSerialBlock& item) {
  const int id = item.Id;
  const uint32_t r = expAxes.Deserialize(item);
  itemStates.SetAnswer(id, r);
  if (r & kChangeFailed) return FailItem(id, static_cast<int32_t>(r));
  changeFlags |= AxesAnswerBits(r, kExpChangeStructure, kExpChangeExpSelection);
  // Tests the accumulated flags rather than r alone, so a structure change recorded earlier and
  // not yet cleared, for instance by ReadDataFormat, also rebuilds the data sets here.
  if (changeFlags & kExpChangeStructure) {
    SetDataState(2);
    try {
      RebuildStreams();
    } catch (const std::exception& e) {
      // Axes a data set cannot hold: no data sets rather than wrong ones.
      DeleteStreamsFrom(0);
      // Emptied together with the data sets, so that no decision stream is left over from the old
      // axes.
      decisionStreams.clear();
      SMailBox::Printf(ServerLog, kExperimentSerialSource, mlError, "%s", e.what());
      return FailItem(id, static_cast<int32_t>(r | kChangeFailed));
    }
    SetTransientAxisFromStream();
    changeFlags |= kExpChangeLayout;
  }
  // Reached after any rebuild, so the conditions are copied into the decision streams that match
  // the axes just read.
  if (!(r & kChangeVarSelection)) return true;
  for (SAxis* axis : expAxes.Axes()) {
    if (!axis) continue;
    for (SVariable* v : axis->Variables()) {
      if (!v || v->GetObjectType() != SObject::otDecision) continue;
      // Decisions carry stream indexes from 1000 upward: 1002 gives entry 2, while 5 gives -995
      // and is skipped. The 64-bit type keeps the subtraction from overflowing for very small
      // indexes.
      const int64_t k = static_cast<int64_t>(v->GetStreamIndex()) - 1000;
      auto* decision = dynamic_cast<SDecision*>(v);
      if (decision && k >= 0 && k < static_cast<int64_t>(decisionStreams.size()))
        decisionStreams[static_cast<size_t>(k)].CopyCondition(*decision);
    }
  }
  return true;
}

bool SExperiment::ReadSetupAxes(const SSerialBlock& item) {
  // A new structure of the setup axes only sets the layout bit. The data sets are not rebuilt,
  // unlike in ReadExpAxes.
  const uint32_t r = setupAxes.Deserialize(item);
  itemStates.SetAnswer(item.Id, r);
  if (r & kChangeFailed) return FailItem(item.Id, static_cast<int32_t>(r));
  changeFlags |= AxesAnswerBits(r, kExpChangeLayout, kExpChangeSetupSelection);
  return true;
}

bool SExperiment::ReadScope(const SSerialBlock& item) {
  const uint32_t r = scope.Deserialize(item);
  itemStates.SetAnswer(item.Id, r);
  if (r & kChangeFailed) return FailItem(item.Id, static_cast<int32_t>(r));
  // The windows are also copied into every plain variable of the first experiment axis, so those
  // hold the same ones as the experiment. Without a first axis only the experiment's own copy
  // changes.
  if (expAxes.Count() > 0 && expAxes.GetAt(0)) {
    for (SVariable* v : expAxes.GetAt(0)->Variables())
      if (v && v->GetObjectType() == SObject::otVariable) v->GetIntegrationWindows() = scope;
  }
  changeFlags |= kExpChangeWindows;
  return true;
}

bool SExperiment::ReadTriggerCount(const SSerialBlock& item) {
  // A trigger count multiplies every signal axis length: 0 or a count the
  // axes' own items cannot carry is refused.
  uint32_t u = 0;
  if (!item.GetUInt(u) || !TriggersFit(u)) return FailItem(item.Id, kItemFailed);
  expAxes.SetTriggers(static_cast<int32_t>(u));
  // The trigger count counts as a program change, just like a new text, so the compiled state is
  // dropped here as well.
  compiled = 0;
  itemStates.Mark(item.Id);
  changeFlags |= kExpChangeValue | kExpChangeProgram;
  return true;
}

bool SExperiment::ReadDataFormat(const SSerialBlock& item) {
  int32_t i = 0;
  if (!item.GetInt(i) || i < 0 || i > 2) return FailItem(item.Id, kItemFailed);
  // A format equal to the present one is accepted without a mark or a structure bit, so a full
  // block that repeats it does not look like a change.
  if (static_cast<uint8_t>(i) != tformat) {
    SetDataFormat(static_cast<uint8_t>(i));
    itemStates.Mark(item.Id);
    changeFlags |= kExpChangeStructure;
  }
  return true;
}

bool SExperiment::ReadStreamType(const SSerialBlock& item) {
  int32_t i = 0;
  if (!item.GetInt(i)) return FailItem(item.Id, kItemFailed);
  // 0 is stored as 4 and other values are kept as a byte, so 0 becomes 4 and 2 stays 2.
  streamType = i == 0 ? 4 : static_cast<uint8_t>(i);
  itemStates.Mark(item.Id);
  changeFlags |= kExpChangeValue;
  return true;
}

bool SExperiment::ReadStreams(const SSerialBlock& item) {
  SItemList inner;
  STCPIPSerialBlock::UnpackItems(item, inner);
  // Every index must be readable before any data set is touched.
  int32_t i = 0;
  for (const auto& n : inner)
    if (n.Id == sidStreamIndex && !n.GetInt(i)) return FailItem(item.Id, kItemFailed);
  // -1 means no index has come yet, so a set ahead of the first index is ignored. A set whose
  // index has no data set here is dropped too: with two data sets, index 5 changes nothing and the
  // item still counts as read.
  int64_t index = -1;
  for (const auto& n : inner) {
    if (n.Id == sidStreamIndex) {
      n.GetInt(i);
      index = i;
    } else if (n.Id == sidStreams && index >= 0 && index < static_cast<int64_t>(streams.size())) {
      streams[static_cast<size_t>(index)]->Deserialize(n);
    }
  }
  itemStates.Mark(item.Id);
  changeFlags |= kExpChangeValue;
  return true;
}

bool SExperiment::ReadDeviceSettingsList(const SSerialBlock& item) {
  SItemList inner;
  STCPIPSerialBlock::UnpackItems(item, inner);
  int32_t count = 0;
  // Only the readability of the first item is tested. This check also guarantees that the list is
  // not empty, which the size() - 1 below relies on.
  if (inner.empty() || !inner[0].GetInt(count)) return FailItem(item.Id, kItemFailed);
  // The records present decide, whatever the count says.
  std::vector<SDeviceSettings> records;
  records.reserve(inner.size() - 1);
  for (size_t k = 1; k < inner.size(); ++k) {
    records.emplace_back();
    records.back().Deserialize(inner[k]);
  }
  // The new records replace the old list as a whole, so a device missing from the block is gone
  // afterwards.
  deviceSettings = std::move(records);
  return true;
}

void SExperiment::WriteUnappliedLines(SSerialBlock& item) const {
  SItemList records;
  // Each line becomes a record numbered by its position, with section, key and value as items 0, 1
  // and 2. ReadUnappliedLines wants all three in every record.
  for (size_t i = 0; i < unappliedVariables.size(); ++i) {
    const SUnappliedLine& line = unappliedVariables[i];
    SSerialBlock record(static_cast<int32_t>(i));
    STCPIPSerialBlock::PackItems(
        record, {IntItem(0, line.section), TextItem(1, line.key), TextItem(2, line.value)});
    records.push_back(std::move(record));
  }
  STCPIPSerialBlock::PackItems(item, records);
}

bool SExperiment::ReadUnappliedLines(const SSerialBlock& item) {
  SItemList records, fields;
  STCPIPSerialBlock::UnpackItems(item, records);
  std::vector<SUnappliedLine> lines;
  for (const SSerialBlock& record : records) {
    STCPIPSerialBlock::UnpackItems(record, fields);
    SUnappliedLine line;
    bool section = false, key = false, value = false;
    for (const SSerialBlock& f : fields) {
      if (f.Id == 0) section = f.GetInt(line.section);
      // The comma expression stores the text and then yields true, so the flag records that the
      // item was present, not that it held text. An empty value is therefore accepted, while an
      // empty key is refused by IsSectionKey below.
      if (f.Id == 1) key = (line.key = f.GetText(), true);
      if (f.Id == 2) value = (line.value = f.GetText(), true);
    }
    if (!section || !key || !value || line.section < 0 || line.section > 2 ||
        !IsSectionKey(line.key))
      return FailItem(item.Id, kItemFailed);
    lines.push_back(std::move(line));
  }
  // Reached only when every record was good, so one bad record leaves the old lines in place. An
  // item without records empties the list.
  unappliedVariables = std::move(lines);
  return true;
}

std::string SExperiment::FailedItemsText() const {
  // The experiment's own failed items come first, then the details of each nested object that
  // reports a failure. The prefix tells apart the two axis vectors, whose items share the same
  // ids.
  std::string text = itemStates.FailedItemsText(kItemNames);
  if (expAxes.GetChangeFlags() & kChangeFailed) text += "ExpAxis " + expAxes.FailedItemsText();
  if (setupAxes.GetChangeFlags() & kChangeFailed) text += "SetupAxis " + setupAxes.FailedItemsText();
  if (scope.GetChangeFlags() & kChangeFailed) text += "ProcPars " + scope.FailedItemsText();
  return text;
}
