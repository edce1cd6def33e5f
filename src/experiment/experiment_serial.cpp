// Serial items 0-29 of the experiment and their change tracking.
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

constexpr const char* kSource = "SExperiment";

// Words of the failure report. Ids 0-17 keep their historical words, also
// where the item now carries something else.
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
};

// Whether an axis-vector item would add, remove, move or resize axes or
// variables: a running loop walks them, so such items wait for the run's end.
bool ChangesAxisStructure(const SSerialBlock& item) {
  // Axis items that change its variable list, kind, triggers or points.
  constexpr int kStructuralAxisItems[] = {16, 19, 20, 21, 23, 24, 25, 27, 28};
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
                              11, 12, 13, 14, 15, 16, 17, 29, 22, 23, 24, 25, 26, 3};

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
      if (count >= 0 || !n.GetInt(count) || count < 0) return false;
    } else if (n.Id >= 0) {
      ++lines;
    }
  }
  if (count < 0 || lines != static_cast<size_t>(count)) return false;
  std::vector<bool> seen(lines, false);
  for (const auto& n : inner) {
    if (n.Id < 0) continue;
    if (n.Id >= count || seen[static_cast<size_t>(n.Id)]) return false;
    seen[static_cast<size_t>(n.Id)] = true;
  }
  return true;
}

// An axis vector's answer in the experiment's bits; the two vectors differ in
// the bits of a new structure and of a decision's selection.
uint32_t AxesAnswerBits(uint32_t answer, uint32_t structureBit, uint32_t selectionBit) {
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

void SDeviceSettings::Serialize(SSerialBlock& block) const {
  SItemList items;
  items.push_back(TextItem(0, device));
  items.push_back(TextItem(1, property));
  items.push_back(TextItem(2, value));
  STCPIPSerialBlock::PackItems(block, items);
}

uint32_t SDeviceSettings::Deserialize(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  for (const auto& item : items) {
    switch (item.Id) {
      case 0: device = item.GetText(); break;
      case 1: property = item.GetText(); break;
      case 2: value = item.GetText(); break;
      default: continue;
    }
    itemStates.Mark(item.Id);
  }
  return changeFlags;
}

// --- SExperiment ------------------------------------------------------------------

void SExperiment::ClearChanges() {
  changeFlags = 0;
  itemStates.Reset();
  expAxes.ResetItemStates();
  setupAxes.ResetItemStates();
  scope.ResetItemStates();
  for (SDataStream* s : streams) s->ClearChanges();
}

void SExperiment::MarkAllChanged() {
  changeFlags = kAllChanged;
  itemStates.MarkAll();
}

void SExperiment::Serialize(SSerialBlock& block, int mode) {
  const bool full = mode == 0 || mode == 2;
  SExperimentLock lock(*this);
  SItemList items;
  WriteItems(items, full);
  STCPIPSerialBlock::PackItems(block, items);
}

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
  for (int id : kItemOrder) {
    // A nested object's own setters mark only the object.
    if (!itemStates.Wanted(id, update) && !(update && HasNestedChanges(id))) continue;
    SSerialBlock item(id);
    switch (id) {
      case sidExpName: item.SetText(name); break;
      case sidExpState: item.SetUInt(state); break;
      case sidErrorEx: item.SetText(errorText); break;
      case sidContainUnsavedData: item.SetInt(dataState); break;
      case sidFileName: item.SetText(fileName); break;
      case sidSampleInfo: sampleInfo.Serialize(item, update); break;
      case sidExperimentInfo: expInfo.Serialize(item, update); break;
      case sidProgText: STCPIPSerialBlock::PackStrings(item, programText); break;
      case sidExpAxis: expAxes.Serialize(item, update); break;
      case sidSetupAxis: setupAxes.Serialize(item, update); break;
      case sidScopePosition: item.SetInt(scopePosition); break;
      case sidScopeOnStart: item.SetInt(scopeOnStart); break;
      case sidStreamProcPars: scope.Serialize(item, update); break;
      case sidMaxSeqPerShot: item.SetInt(maxSeqPerShot); break;
      case sidPackAxis: item.SetInt(packAxis); break;
      case sidTriggers: item.SetInt(warmUp); break;
      case sidTransientStreamFormat: item.SetInt(warmUpScans); break;
      case sidDeviceSettings: item.SetDouble(warmUpTime); break;
      case sidTriggerCount: item.SetUInt(static_cast<uint32_t>(expAxes.GetTriggers())); break;
      case sidDataFormat: item.SetInt(tformat); break;
      case sidStreamAxis: item.SetInt(streamAxis); break;
      case sidStreamType: item.SetInt(streamType); break;
      case sidStartTime: item.SetLong(startTime); break;
      case sidFinishTime: item.SetLong(finishTime); break;
      case sidTotalTime: item.SetLong(totalTime); break;
      case sidDeviceConfig: item.SetText(deviceConfigName); break;
      case sidPulseConfig: item.SetText(pulseConfigName); break;
      case sidStreams: {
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
        records.push_back(IntItem(-1, static_cast<int32_t>(deviceSettings.size())));
        for (size_t i = 0; i < deviceSettings.size(); ++i) {
          SSerialBlock record(static_cast<int32_t>(i));
          deviceSettings[i].Serialize(record);
          records.push_back(std::move(record));
        }
        STCPIPSerialBlock::PackItems(item, records);
        break;
      }
      default: continue;
    }
    items.push_back(std::move(item));
  }
}

uint32_t SExperiment::Deserialize(const SSerialBlock& block) {
  SExperimentLock lock(*this);
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  // Axes that could take more memory than allowed refuse the whole block
  // before any item of it is applied.
  for (const auto& item : items) {
    SAxisVector* axes = item.Id == sidExpAxis ? &expAxes : item.Id == sidSetupAxis ? &setupAxes : nullptr;
    if (axes && !axes->AcceptsBlock(item)) {
      FailItem(item.Id, static_cast<int32_t>(axes->GetChangeFlags()));
      return changeFlags;
    }
  }
  const bool running = running_.load();
  for (const auto& item : items) {
    if (running && RefusedWhileRunning(item)) {
      SMailBox::Printf(ServerLog, kSource, mlWarning,
                       "The experiment is running: %s is not changed.", kItemNames[item.Id]);
      FailItem(item.Id, kItemFailed);
      continue;
    }
    if (!ReadItem(item)) break;
  }
  return changeFlags;
}

bool SExperiment::FailItem(int id, int32_t marker) {
  itemStates.Set(id, marker);
  changeFlags |= kChangeFailed;
  return false;
}

bool SExperiment::ReadItem(const SSerialBlock& item) {
  const int id = item.Id;
  int32_t i = 0;
  uint32_t u = 0;
  double d = 0.0;
  auto mark = [this, id](uint32_t bits) {
    itemStates.Mark(id);
    changeFlags |= bits;
    return true;
  };
  switch (id) {
    case sidExpName:
      name = item.GetText();
      return mark(kExpChangeValue);
    case sidExpState:
      if (!item.GetUInt(u)) return FailItem(id, kItemFailed);
      SetState(static_cast<uint8_t>(u));
      return true;
    case sidErrorEx:
      errorText = item.GetText();
      return mark(0);
    case sidContainUnsavedData:
      if (!item.GetInt(i)) return FailItem(id, kItemFailed);
      dataState = static_cast<uint8_t>(i);
      return mark(kExpChangeValue);
    case sidFileName:
      fileName = item.GetText();
      return mark(0);
    case sidSampleInfo:
      // A nested failure is reported but does not stop the block.
      itemStates.Set(id, sampleInfo.Deserialize(item));
      return true;
    case sidExperimentInfo:
      itemStates.Set(id, expInfo.Deserialize(item));
      return true;
    case sidProgText: {
      if (!IsWholeStringList(item)) return FailItem(id, kItemFailed);
      std::vector<std::string> lines;
      STCPIPSerialBlock::UnpackStrings(item, lines);
      programText = std::move(lines);
      compiled = 0;
      return mark(kExpChangeValue | kExpChangeProgram);
    }
    case sidExpAxis: {
      const uint32_t r = expAxes.Deserialize(item);
      itemStates.SetAnswer(id, r);
      if (r & kChangeFailed) return FailItem(id, static_cast<int32_t>(r));
      changeFlags |= AxesAnswerBits(r, kExpChangeStructure, kExpChangeExpSelection);
      if (changeFlags & kExpChangeStructure) {
        SetDataState(2);
        try {
          RebuildStreams();
        } catch (const std::exception& e) {
          // Axes a data set cannot hold: no data sets rather than wrong ones.
          DeleteStreamsFrom(0);
          decisionStreams.clear();
          SMailBox::Printf(ServerLog, kSource, mlError, "%s", e.what());
          return FailItem(id, static_cast<int32_t>(r | kChangeFailed));
        }
        SetTransientAxisFromStream();
        changeFlags |= kExpChangeLayout;
      }
      if (r & kChangeVarSelection) {
        for (SAxis* axis : expAxes.Axes()) {
          if (!axis) continue;
          for (SVariable* v : axis->Variables()) {
            if (!v || v->GetObjectType() != SObject::otDecision) continue;
            const int64_t k = static_cast<int64_t>(v->GetStreamIndex()) - 1000;
            auto* decision = dynamic_cast<SDecision*>(v);
            if (decision && k >= 0 && k < static_cast<int64_t>(decisionStreams.size()))
              decisionStreams[static_cast<size_t>(k)].CopyCondition(*decision);
          }
        }
      }
      return true;
    }
    case sidSetupAxis: {
      const uint32_t r = setupAxes.Deserialize(item);
      itemStates.SetAnswer(id, r);
      if (r & kChangeFailed) return FailItem(id, static_cast<int32_t>(r));
      changeFlags |= AxesAnswerBits(r, kExpChangeLayout, kExpChangeSetupSelection);
      return true;
    }
    case sidScopePosition:
      if (!item.GetInt(i)) return FailItem(id, kItemFailed);
      scopePosition = i;
      return mark(kExpChangeScope);
    case sidScopeOnStart:
      if (!item.GetInt(i)) return FailItem(id, kItemFailed);
      scopeOnStart = i != 0 ? 1 : 0;
      return mark(kExpChangeScope);
    case sidStreamProcPars: {
      const uint32_t r = scope.Deserialize(item);
      itemStates.SetAnswer(id, r);
      if (r & kChangeFailed) return FailItem(id, static_cast<int32_t>(r));
      if (expAxes.Count() > 0 && expAxes.GetAt(0)) {
        for (SVariable* v : expAxes.GetAt(0)->Variables())
          if (v && v->GetObjectType() == SObject::otVariable) v->GetIntegrationWindows() = scope;
      }
      changeFlags |= kExpChangeWindows;
      return true;
    }
    case sidMaxSeqPerShot:
      if (!item.GetInt(i)) return FailItem(id, kItemFailed);
      maxSeqPerShot = i;
      return mark(kExpChangeValue | kExpChangePacking);
    case sidPackAxis:
      if (!item.GetInt(i)) return FailItem(id, kItemFailed);
      packAxis = i;
      return mark(kExpChangeValue | kExpChangePacking);
    case sidTriggers:
      if (!item.GetInt(i)) return FailItem(id, kItemFailed);
      warmUp = static_cast<uint8_t>(i);
      return mark(kExpChangeValue | kExpChangeWarmUp);
    case sidTransientStreamFormat:
      if (!item.GetInt(i)) return FailItem(id, kItemFailed);
      warmUpScans = i;
      return mark(kExpChangeValue | kExpChangeWarmUp);
    case sidDeviceSettings:
      if (!item.GetDouble(d)) return FailItem(id, kItemFailed);
      warmUpTime = d;
      return mark(kExpChangeValue | kExpChangeWarmUp);
    case sidTriggerCount:
      // A trigger count multiplies every signal axis length: 0 or a
      // "negative" count cannot size anything.
      if (!item.GetUInt(u) || u > 0x7FFFFFFFu || !TriggersFit(u)) return FailItem(id, kItemFailed);
      expAxes.SetTriggers(static_cast<int32_t>(u));
      compiled = 0;
      return mark(kExpChangeValue | kExpChangeProgram);
    case sidDataFormat:
      if (!item.GetInt(i) || i < 0 || i > 2) return FailItem(id, kItemFailed);
      if (static_cast<uint8_t>(i) != tformat) {
        SetDataFormat(static_cast<uint8_t>(i));
        return mark(kExpChangeStructure);
      }
      return true;
    case sidStreamAxis:
      if (!item.GetInt(i)) return FailItem(id, kItemFailed);
      streamAxis = i;
      return mark(kExpChangeValue);
    case sidStreamType:
      if (!item.GetInt(i)) return FailItem(id, kItemFailed);
      streamType = i == 0 ? 4 : static_cast<uint8_t>(i);
      return mark(kExpChangeValue);
    case sidStartTime:
      if (!item.GetLong(i)) return FailItem(id, kItemFailed);
      startTime = i;
      return mark(0);
    case sidFinishTime:
      if (!item.GetLong(i)) return FailItem(id, kItemFailed);
      finishTime = i;
      return mark(0);
    case sidTotalTime:
      if (!item.GetLong(i)) return FailItem(id, kItemFailed);
      totalTime = i;
      return mark(0);
    case sidDeviceConfig:
      deviceConfigName = item.GetText();
      return mark(0);
    case sidPulseConfig:
      pulseConfigName = item.GetText();
      return mark(0);
    case sidStreams: {
      SItemList inner;
      STCPIPSerialBlock::UnpackItems(item, inner);
      // Every index must be readable before any data set is touched.
      for (const auto& n : inner)
        if (n.Id == sidStreamIndex && !n.GetInt(i)) return FailItem(id, kItemFailed);
      int64_t index = -1;
      for (const auto& n : inner) {
        if (n.Id == sidStreamIndex) {
          n.GetInt(i);
          index = i;
        } else if (n.Id == sidStreams && index >= 0 && index < static_cast<int64_t>(streams.size())) {
          streams[static_cast<size_t>(index)]->Deserialize(n);
        }
      }
      return mark(kExpChangeValue);
    }
    case sidDeviceSettingsList: {
      SItemList inner;
      STCPIPSerialBlock::UnpackItems(item, inner);
      if (inner.empty() || !inner[0].GetInt(i)) return FailItem(id, kItemFailed);
      // The records present decide, whatever the count says.
      std::vector<SDeviceSettings> records;
      records.reserve(inner.size() - 1);
      for (size_t k = 1; k < inner.size(); ++k) {
        records.emplace_back();
        records.back().Deserialize(inner[k]);
      }
      deviceSettings = std::move(records);
      return true;
    }
    default:
      return true;  // 27 at the top level and unknown ids
  }
}

std::string SExperiment::FailedItemsText() const {
  std::string text = itemStates.FailedItemsText(kItemNames);
  if (expAxes.GetChangeFlags() & kChangeFailed) text += "ExpAxis " + expAxes.FailedItemsText();
  if (setupAxes.GetChangeFlags() & kChangeFailed) text += "SetupAxis " + setupAxes.FailedItemsText();
  if (scope.GetChangeFlags() & kChangeFailed) text += "ProcPars " + scope.FailedItemsText();
  return text;
}
