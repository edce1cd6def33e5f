// The experiment model, its checks and run queries.
#include "experiment/experiment.h"

#include <algorithm>
#include <filesystem>

#include "core/atomic_file.h"

#include <ctime>

#include "core/axis.h"
#include "core/data_stream.h"
#include "core/error.h"
#include "core/ini_file.h"
#include "core/mail_box.h"
#include "core/parameter.h"
#include "core/tcpip_serial_block.h"
#include "core/text_utils.h"
#include "core/units.h"
#include "experiment/compiler.h"

namespace {

constexpr const char* kExperimentSource = "SExperiment";
// How long a load waits for a save of its pair to put its files in place.
constexpr int kLoadWaitMs = 2000;

const char* const kSetupAxisNames[3] = {"presetup", "postsetup", "eachpoint"};
// The three setup axes take the consecutive kinds kAxisV + 1 to kAxisV + 3, in the order of their
// names.
constexpr uint32_t kSetupAxisKind = kAxisV + 1;

}  // namespace

// --- SDecisionStream ----------------------------------------------------------

void SDecisionStream::Evaluate(int /*index*/, double value) {
  // A value equal to the threshold gets the false outcome under both comparisons: with t = 5, a 5
  // is neither bigger nor smaller. Any other condition type takes the true outcome without looking
  // at the value.
  const double t = thresholds_[0];
  switch (conditionType_) {
    case csBiggerThan: decision = static_cast<uint8_t>(value > t ? decisionIfTrue_ : decisionIfFalse_); break;
    case csSmallerThan: decision = static_cast<uint8_t>(value >= t ? decisionIfFalse_ : decisionIfTrue_); break;
    default: decision = static_cast<uint8_t>(decisionIfTrue_); break;
  }
}

// --- SExperiment: construction ------------------------------------------------

SExperiment::SExperiment() {
  itemStates.MarkAll();
  Reset();
  programText.assign(1, "detect 'a'");
  expAxes.Normalize();
  MarkAllChanged();
}

// The result is not null even when the load fails, so a caller learns of a failure from failure,
// dataRefusal, tooLarge or the log. The order matters: the folder is checked before anything in it
// is touched, interrupted saves are finished before the pair is locked, and the header is read
// before the data it describes. A refused folder returns before tooLarge is written, so the caller
// must initialise that.
std::unique_ptr<SExperiment> SExperiment::LoadExperiment(
    const std::string& path, const std::string& dataExtension,
    const std::vector<std::string>& deviceNames, bool loadData, uint64_t maxAxisBytes,
    bool* tooLarge, std::string* failure, std::string* dataRefusal, SMailBox* log) {
  auto e = std::make_unique<SExperiment>();
  if (failure) failure->clear();
  bool normalized = true;
  SDataRecord record;
  // A save stopped between its renames is finished first: the pair is then
  // the new one, never a mix.
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // Below the lab's auto-save folder nothing is read through a link or from
  // a folder of another user's, as nothing is saved so.
  if (const std::string refused = TrustedPathRefusal(folder); !refused.empty()) {
    const std::string why = "Experiment load error. '" + path + "' is not read: " + refused + ".";
    if (failure)
      *failure = why;
    else
      SMailBox::Print(log, kExperimentSource, mlWarning, why);
    return e;
  }
  // An empty folder means that path is a bare file name, so the current directory is the one to
  // look in.
  CompleteInterruptedCommits(folder.empty() ? std::string(".") : folder);
  // A save of the pair under way is waited for a little; one that takes
  // longer (paused, or of another host) leaves the pair to the header's
  // record of its data file.
  const SPairLock pair(path, kLoadWaitMs);
  bool large = false;
  std::string why;
  const bool loaded =
      e->LoadHeader(path, deviceNames, normalized, record, maxAxisBytes, large, why, log);
  if (tooLarge) *tooLarge = large;
  if (!loaded) {
    if (failure)
      *failure = why;
    else if (!why.empty())
      SMailBox::Print(log, kExperimentSource, mlWarning, why);
    return e;
  }
  // One that cannot be finished yet may leave one save's header beside
  // another's data. A header that records its data file's checksum lets the
  // data decide; an older one is refused, never loaded as a pair.
  if (loadData && !record.crc && !pair.Busy() &&
      (NamedByUnfinishedCommit(path) ||
       NamedByUnfinishedCommit(ChangeExtension(path, dataExtension)))) {
    SMailBox::Printf(log, kExperimentSource, mlError,
                     "Experiment load error. The header and data of '%s' come from different "
                     "saves: a save into its folder could not put all its files in place.",
                     path.c_str());
    if (failure)
      *failure =
          "Experiment load error. The header and data of '" + path + "' come from different saves.";
    // A new object is returned because e already holds the header that was read; the caller gets
    // none of it.
    return std::make_unique<SExperiment>();
  }
  if (!loadData) return e;
  // Asked for only when failure or dataRefusal can take it, so the write through failure further
  // down happens only when that pointer is given. With dataRefusal the header is returned without
  // its data; with failure alone an empty experiment is returned.
  std::string notThePair;
  e->LoadBinaryData(path, dataExtension, record, failure || dataRefusal ? &notThePair : nullptr,
                    dataRefusal != nullptr);
  if (notThePair.empty()) return e;
  if (dataRefusal) {
    *dataRefusal = std::move(notThePair);
    return e;
  }
  *failure = std::move(notThePair);
  return std::make_unique<SExperiment>();
}

SExperiment::~SExperiment() {
  program.Clear();
  deviceSettings.clear();
  DeleteStreamsFrom(0);
}

// ClearChanges comes first and MarkAllChanged last, so whatever the steps between them mark, every
// item ends up as changed. The sweep axes, streams, program text and device settings are not
// touched here.
void SExperiment::Reset() {
  ClearChanges();
  state = 0;
  acceptanceMode = 0;
  tformat = 1;
  dataState = 2;
  name = "Experiment";
  runEstimate[0] = 1;
  runEstimate[1] = 0;
  runEstimate[2] = 1;
  runEstimate[3] = 1;
  streamAxis = 256;
  compiled = 0;
  program.Clear();
  scopePosition = 0;
  scopeOnStart = 1;
  packAxis = 0;
  maxSeqPerShot = 0;
  warmUp = 0;
  warmUpScans = 0;
  warmUpTime = 0.0;
  setupAxes.DeleteAll();
  for (int i = 0; i < 3; ++i) {
    SAxis* axis = setupAxes.CreateAxis(SAxisVector::kLast, nullptr, kSetupAxisKind + static_cast<uint32_t>(i));
    if (axis) axis->SetName(kSetupAxisNames[i]);
  }
  // No run yet: a header records the times of a run only.
  startTime = finishTime = 0;
  totalTime = -1;
  runStopped = false;
  MarkAllChanged();
}

// --- accessors ---------------------------------------------------------------------

std::string SExperiment::GetTitle() const {
  if (fileName.empty()) return name;
  // The extension is the part after the last "." of the file name proper;
  // stored paths may use "\" or "/".
  const size_t sep = fileName.find_last_of("\\/");
  const size_t dot = fileName.rfind('.');
  // The dot must come after the last separator: "C:\run.1\scan" has no extension and stays whole,
  // while "C:\run.1\scan.exp" is cut to "C:\run.1\scan".
  const bool hasExtension = dot != std::string::npos && (sep == std::string::npos || dot > sep);
  return name + " (" + (hasExtension ? fileName.substr(0, dot) : fileName) + ")";
}

// An index past the end gives null. The stream stays owned by the experiment and goes when the
// list shrinks, so the pointer must not be kept across RebuildStreams or DeleteStreamsFrom.
SDataStream* SExperiment::GetStream(size_t index) const {
  return index < streams.size() ? streams[index] : nullptr;
}

void SExperiment::SetState(uint8_t value) {
  // An unchanged state marks nothing and raises no change flag, so repeated calls cause no
  // needless update.
  if (value == state) return;
  state = value;
  itemStates.Mark(sidExpState);
  changeFlags |= kExpChangeValue;
}

void SExperiment::SetTimes(int32_t start, int32_t finish, int32_t total) {
  startTime = start;
  finishTime = finish;
  totalTime = total;
  itemStates.Mark(sidStartTime);
  itemStates.Mark(sidFinishTime);
  itemStates.Mark(sidTotalTime);
}

void SExperiment::SetDataState(uint8_t value) {
  dataState = value;
  itemStates.Mark(sidContainUnsavedData);
}

// Either sign is enough: a stream with valid data counts even when dataState says there is none.
bool SExperiment::HoldsMeasuredData() const {
  return dataState != kNoData || std::any_of(streams.begin(), streams.end(),
                                             [](const SDataStream* s) { return s->IsDataValid(); });
}

void SExperiment::SetTriggers(int32_t count) {
  expAxes.SetTriggers(count);
  itemStates.Mark(sidTriggerCount);
}

// Tests the variables of the sweep axes, the compile, the variables of the setup axes and, if
// asked, the memory of the streams; the first failure ends the tests. The outcome is stored as
// state 1 or 0, so the call replaces whatever state was set before. An empty stream list passes
// the memory test.
uint8_t SExperiment::CheckReady(bool checkData) {
  bool ok = true;
  for (SAxis* axis : expAxes.Axes())
    if (axis && !axis->AreVariablesValid()) {
      ok = false;
      break;
    }
  if (ok && !compiled) ok = false;
  if (ok)
    for (SAxis* axis : setupAxes.Axes())
      if (axis && !axis->AreVariablesValid()) {
        ok = false;
        break;
      }
  if (ok && checkData)
    for (SDataStream* s : streams)
      if (!s->IsAllocated()) {
        ok = false;
        break;
      }
  SetState(ok ? 1 : 0);
  return state;
}

// --- data sets ----------------------------------------------------------------------

void SExperiment::RebuildStreams() {
  std::vector<SDataHeader> headers;
  expAxes.BuildDataHeaders(headers, true);
  // Streams are matched to headers by position and reused: with three streams and two headers the
  // third is deleted, with one stream a second is added. Pointers to those that remain stay
  // usable, but their header part is overwritten below.
  if (streams.size() > headers.size()) DeleteStreamsFrom(headers.size());
  while (streams.size() < headers.size()) streams.push_back(std::make_unique<SDataStream>());
  SAxis* signal = expAxes.GetAxis(kAxisSignal, false);
  for (size_t i = 0; i < headers.size(); ++i) {
    SDataStream* s = streams[i];
    *s = headers[i];
    // Only transient streams follow the experiment's tformat; the others are set to doubles.
    s->SetDataType(headers[i].transient ? tformat : static_cast<uint8_t>(SDataStream::kDouble));
    if (headers[i].transient && signal) {
      if (signal->GetKind() == kAxisT) s->SetAxisUnit("s");
      else if (signal->GetKind() == kAxisF) s->SetAxisUnit("Hz");
    }
  }
  decisionStreams.clear();
  for (SAxis* axis : expAxes.Axes()) {
    if (!axis) continue;
    for (SVariable* v : axis->Variables()) {
      if (!v || v->GetObjectType() != SObject::otDecision) continue;
      auto* d = dynamic_cast<SDecision*>(v);
      if (!d) continue;
      decisionStreams.emplace_back(static_cast<const SCondition&>(*d));
      // The entry has already been added, so the first decision gets 999 + 1 = 1000 and the next
      // 1001: its place in decisionStreams plus 1000.
      v->SetStreamIndex(999 + static_cast<int32_t>(decisionStreams.size()));
    }
  }
}

void SExperiment::PrepareStreams(uint8_t mode, uint32_t traceLength, bool scanBuffer) {
  dataState = 2;
  int64_t offset = 0;
  for (SDataStream* s : streams) {
    s->AllocateMemory();
    // A traceLength of 0 leaves each stream its own length.
    s->AllocateBuffers(traceLength > 0 ? traceLength : s->traceLength, scanBuffer);
    s->ClearData();
    s->acceptanceMode = mode;
    s->SetDwellTime(1.0);
    // The running sum of the totals before this stream: totals of 100, 50 and 20 give offsets 0,
    // 100 and 150.
    s->pointOffset = static_cast<int32_t>(offset);
    offset += s->total;
  }
  acceptanceMode = mode;
}

void SExperiment::ResetAcquisitionMode() {
  for (SDataStream* s : streams) s->acceptanceMode = 0;
  acceptanceMode = 0;
}

void SExperiment::FreeStreamMemory() {
  for (SDataStream* s : streams)
    if (s->HasData()) s->FreeMemory();
}

void SExperiment::SetDataFormat(uint8_t type) {
  if (type == tformat) return;
  for (SDataStream* s : streams) s->SetDataType(type);
  tformat = type;
  itemStates.Mark(sidDataFormat);
}

void SExperiment::DeleteStreamsFrom(size_t index) {
  // Can only shorten the list; an index at or past its end does nothing, so 0 is fine for an empty
  // list.
  if (index < streams.size()) streams.resize(index);
}

// Mode 0 puts the first end axes at their start. Mode 1 ignores end and puts all axes at their
// finish: with 4 repeats and 10 points, 3 repeats are done and point 9 is selected. Other modes
// change nothing, and P axes are skipped in both.
void SExperiment::SetAxisPositions(size_t end, int mode) {
  const auto& axes = expAxes.Axes();
  if (mode == 0) {
    for (size_t i = 0; i < end && i < axes.size(); ++i) {
      SAxis* a = axes[i];
      if (!a || a->GetKind() == kAxisP) continue;
      a->SetRepeatsDone(0);
      a->SelectPoint(0);
    }
  } else if (mode == 1) {
    for (SAxis* a : axes) {
      if (!a || a->GetKind() == kAxisP) continue;
      a->SetRepeatsDone(a->GetRepeats() - 1);
      a->SelectPoint(a->GetPointCount() - 1);
    }
  }
}

void SExperiment::RefreshAxisParameters() {
  // Comes before the loop, because it redefines the signal axis from the first stream; the loop
  // then parses the parameters of the axes as they stand after that.
  SetTransientAxisFromStream();
  for (SAxis* axis : expAxes.Axes()) {
    if (!axis) continue;
    for (SVariable* v : axis->Variables()) {
      if (!v || v->GetObjectType() != SObject::otParameter) continue;
      v->SetDigits(-12);
      v->ParseDefinition();
    }
  }
}

// --- device settings ------------------------------------------------------------------

void SExperiment::ClearDeviceSettings() { deviceSettings.clear(); }

void SExperiment::AddDeviceSettings(const std::string& device, const std::string& property,
                                    const std::string& value) {
  SDeviceSettings record;
  record.device = device;
  record.property = property;
  record.value = value;
  deviceSettings.push_back(std::move(record));
  itemStates.Mark(sidDeviceSettingsList);
}

// Replaces the whole list. Records follow the order of deviceNames and, within a device, the order
// in which its section's keys were read.
void SExperiment::LoadDeviceSettings(SIniFileEx& ini, const std::vector<std::string>& deviceNames) {
  deviceSettings.clear();
  std::vector<std::string> keys;
  for (const auto& device : deviceNames) {
    IniReadSection(ini, device, keys);
    for (const auto& key : keys) AddDeviceSettings(device, key, ini.ReadString(device, key, ""));
  }
}

// --- checks and run queries -----------------------------------------------------------

void SExperiment::CollectErrors() {
  std::string text;
  if (!compiled) {
    text += "PPL: Compilation failed.\n";
    for (const auto& m : CompileReport(compileMessages)) text += m + "\n";
  }
  // Reports the first failing check of each variable: binding, then for parameters syntax, then
  // validation. A variable that is not bound is therefore not also blamed for its syntax or value.
  auto check = [&text](SAxisVector& axes, const char* side, const char* syntax) {
    for (SAxis* axis : axes.Axes()) {
      if (!axis) continue;
      for (SVariable* v : axis->Variables()) {
        if (!v) continue;
        // Ends inside the quoted name; each text added to it, the syntax argument included, starts
        // with the closing quote.
        const std::string prefix = std::string(side) + ": '" + v->GetName();
        if (!v->IsBound()) {
          text += prefix + "' assignement failed.\n";
          // The line after says why, where the binder knows.
          if (!v->BindRefusal().empty()) text += std::string(side) + ": " + v->BindRefusal() + "\n";
        } else if (v->GetObjectType() == SObject::otParameter) {
          if (!v->IsActive()) {
            text += prefix + syntax;
          } else if (!v->IsValid()) {
            text += prefix + "' validation failed.\n";
            // The line after says which value and why.
            const std::string& why = static_cast<const SParameter*>(v)->RefusalText();
            if (!why.empty()) text += std::string(side) + ": " + why + "\n";
          }
        }
      }
    }
  };
  check(expAxes, "Exp", "' syntax or expression error.\n");
  check(setupAxes, "Setup", "' syntax error.\n");
  // Replaced as a whole, so an experiment with nothing to report ends with an empty text and the
  // errors of an earlier check disappear.
  errorText = text;
  itemStates.Mark(sidErrorEx);
  changeFlags |= kExpChangeValue;
}

// Describes the signal axis as a start at 0 and a step of the dwell time, both in the unit of the
// first stream. The other streams are not looked at, and without streams the axis stays as it is.
void SExperiment::SetTransientAxisFromStream() {
  if (streams.empty()) return;
  const SDataStream* s = streams[0];
  const std::string unit = s->GetAxisUnit();
  const std::string text = FormatWithPrefix(0.0, unit, 1, -10, true) + " step " +
                           FormatWithPrefix(s->GetDwellTime(), unit, 1, -10, true);
  expAxes.DefineSignalAxis(text, unit);
}

// Returns the position of the axis to stream along, or the axis count when streaming does not
// apply. The streams are written only after all tests have passed, so a return of the count leaves
// their earlier slot and block in place.
size_t SExperiment::SetupStreaming() {
  const size_t end = expAxes.Count();
  const uint32_t kind = static_cast<uint32_t>(streamAxis);
  if (kind & kAxisSignal) return end;
  if (kind & kAxisS) {
    SMailBox::Printf(ServerLog, kExperimentSource, mlNotice,
                     "Streaming of sum axis is not supproted yet");
    return end;
  }
  if (streamType == 0) return end;
  const size_t position = expAxes.FindKind(kind);
  if (position >= end) return end;
  int slot = SAxisVector::KindIndex(kind);
  // Slot 4 lies past the four strides compared below, so a P axis skips that comparison and
  // streams in blocks of a stream's whole total.
  if (slot == -1 && kind == kAxisP) slot = 4;
  if (slot < 0) return end;
  if (slot < 4) {
    // In every stream, the strides before the slot must not be larger than its own and those after
    // it not smaller. With strides 1, 10, 100 and slot 1 the test passes and the block is 10
    // points; with 10, 1, 100 it fails, as 10 is larger than 1.
    for (const SDataStream* s : streams) {
      for (int k = 0; k < slot; ++k)
        if (s->strides[k] > s->strides[slot]) return end;
      for (int64_t k = slot + 1; k < static_cast<int64_t>(s->dimensions) && k < 4; ++k)
        if (s->strides[k] < s->strides[slot]) return end;
    }
  }
  for (SDataStream* s : streams) {
    s->streamingSlot = slot;
    s->streamingBlock = slot == 4 ? s->total : s->strides[slot];
  }
  return position;
}

// Finds the group that starts at the first swept axis at or after from and takes in the unswept
// axes behind it, up to the next swept axis, a P axis or an empty entry. For a swept X, an unswept
// axis and a swept Y, from 0 gives last 1, end 2 and sweptIndex 0, while from 2 gives last 2, end
// 3 and sweptIndex 1.
SSweepRange SExperiment::GetSweepRange(size_t from) const {
  auto swept = [](const SAxis* a) {
    const uint32_t k = a->GetKind();
    // An axis with a single point does not count as swept, whatever its kind.
    return a->GetPointCount() > 1 && ((k & (kAxisX | kAxisY | kAxisZ)) != 0 || k == kAxisT);
  };
  SSweepRange r;
  const auto& axes = expAxes.Axes();
  bool groupOpen = false;
  bool processedAny = false;
  bool previousSwept = false;
  size_t last = 0;
  for (size_t i = 0; i < axes.size(); ++i) {
    const SAxis* a = axes[i];
    if (!a || a->GetKind() == kAxisP) break;
    const bool s = swept(a);
    if (i >= from && groupOpen && s) break;  // the next swept axis is not part of the group
    // A swept axis is counted only when the axis behind it gets here, and the break above comes
    // first. An X directly followed by the Y that ends its group is therefore not counted.
    if (processedAny && previousSwept) ++r.sweptCount;
    processedAny = true;
    previousSwept = s;
    if (i < from) continue;
    if (groupOpen) last = i;
    else if (s) {
      groupOpen = true;
      last = i;
    }
  }
  // Still 0 when no group was opened; end is then 1, or 0 for an empty axis list.
  r.last = last;
  r.end = axes.empty() ? 0 : last + 1;
  int32_t count = 0;
  for (size_t i = 0; i <= last && i < axes.size(); ++i)
    if (axes[i] && swept(axes[i])) ++count;
  // An index counted from 0 among the swept axes up to last; it is -1 when there are none.
  r.sweptIndex = count - 1;
  return r;
}

bool SExperiment::AnyDecisionSet() const {
  for (const auto& d : decisionStreams)
    if (d.decision != 0) return true;
  return false;
}

void SExperiment::ResetDecisionStreams() {
  // Goes back to the true outcome, not to 0, so AnyDecisionSet can hold before any value has been
  // evaluated.
  for (auto& d : decisionStreams) d.decision = static_cast<uint8_t>(d.GetDecisionIfTrue());
}

void SExperiment::SetAxesFlag(uint8_t flag) {
  expAxes.SetRunFlag(flag != 0);
  setupAxes.SetRunFlag(flag != 0);
}

bool SExperiment::TriggersFit(int64_t triggers) const {
  // Every axis carries the count in its own item, whose reader refuses more
  // than kMaxPoints, with or without a signal axis.
  if (triggers < 1 || triggers > SAxis::kMaxPoints) return false;
  for (const SAxis* a : expAxes.Axes())
    if (a && a->IsSignalAxis()) {
      // An integration axis is as long as its blocks, any other signal axis
      // as its points; the trigger count multiplies either.
      const bool integration = (a->GetKind() & kAxisI) == kAxisI;
      const int64_t length = integration ? a->GetBlockCount() : a->GetPointCount();
      // Formed in 64 bits, and only after triggers has been limited above. Several signal axes are
      // tested one by one, and the first that gets too long refuses the count.
      if (length * triggers > SAxis::kMaxPoints) return false;
    }
  return true;
}

// Lower case is folded by hand, so 'x' and 'X' give the same kind in any locale. Every letter
// without a case of its own gives kAxisP, so a caller cannot tell an unknown letter from a 'P'.
uint32_t SExperiment::AxisKindFromLetter(char letter) {
  switch (letter >= 'a' && letter <= 'z' ? static_cast<char>(letter - 'a' + 'A') : letter) {
    case 'T': return kAxisT;
    case 'F': return kAxisF;
    case 'I': return kAxisI;
    case 'A': return kAxisA;
    case 'R': return kAxisR;
    case 'S': return kAxisS;
    case 'V': return kAxisV;
    case 'X': return kAxisX;
    case 'Y': return kAxisY;
    case 'Z': return kAxisZ;
    default: return kAxisP;
  }
}

// Writes the kind letter with its options, the points, the repeats and then the variable names. An
// axis with letter X, no options, 10 points, 4 repeats and a variable "delay" gives
// "X,10,4,delay". Signal axes get no option letters, and empty variable entries leave no gap.
std::string SExperiment::AxisLine(const SAxis& axis) {
  std::string line(1, axis.GetKindLetter());
  if (!axis.IsSignalAxis()) line += axis.GetOptionLetters();
  line += ',';
  line += std::to_string(axis.GetPointCount());
  line += ',';
  line += std::to_string(axis.GetRepeats());
  for (const SVariable* v : axis.Variables())
    if (v) {
      line += ',';
      line += v->GetName();
    }
  return line;
}

SExperimentFootprints::SExperimentFootprints(SExperiment& experiment)
    : SExperimentFootprints(experiment, SExperimentLock(experiment)) {}

// Hands each axis item to the footprint of its own side, in the order of the block, and passes
// over items with other ids.
void SExperimentFootprints::Apply(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  for (const auto& item : items) {
    if (item.Id == SExperiment::sidExpAxis) exp_.Apply(item);
    if (item.Id == SExperiment::sidSetupAxis) setup_.Apply(item);
  }
}

// Works out the value bytes of the sweep and setup axes together, with the experiment locked
// throughout. A null block gives two empty item lists.
uint64_t SExperiment::ValueBytesAfter(const SSerialBlock* block) {
  SExperimentLock lock(*this);
  SItemList items;
  if (block) STCPIPSerialBlock::UnpackItems(*block, items);
  // These point into items, so that list must stay alive and unchanged until both sums are formed;
  // it is complete before the first address is taken.
  std::vector<const SSerialBlock*> expItems, setupItems;
  for (const auto& item : items) {
    if (item.Id == sidExpAxis) expItems.push_back(&item);
    if (item.Id == sidSetupAxis) setupItems.push_back(&item);
  }
  return expAxes.ValueBytesAfter(expItems) + setupAxes.ValueBytesAfter(setupItems);
}
