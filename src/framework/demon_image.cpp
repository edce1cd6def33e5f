/*
 * Turns the image's fields into a block of numbered items and takes such a block back in. The
 * setters, and Deserialize for each item it accepts, leave two traces: a mark for the item in
 * states_ and bits in changeMask_ that say what kind of change it was. Serialize reads the marks
 * to build a changed-only block, and Deserialize returns the mask. Both traces pile up until
 * ResetChanged, so a caller sends or reads what changed before clearing it.
 */
#include "framework/demon_image.h"

#include "core/tcpip_serial_block.h"
#include "framework/image_items.h"

namespace {
// Set by SetState and by a changed state item.
constexpr uint32_t kStateChanged = 0x00020000;
}  // namespace

SDemonImage::SDemonImage() = default;

SDemonImage::~SDemonImage() = default;

bool SDemonImage::SetState(int8_t state) {
  // The exchange stores and compares in one step, so of two threads setting the same new state
  // only one gets true and marks it.
  if (state_.exchange(state) == state) return false;
  changeMask_ |= kStateChanged;
  states_.Mark(kItemState);
  return true;
}

// Unlike the two setters below, it does not compare first: a repeated request with the same value
// is marked again.
void SDemonImage::SetFinishRequest(bool finish) {
  FinishRequest = finish;
  states_.Mark(kItemFinishRequest);
  changeMask_ |= kImageChangedHere;
}

void SDemonImage::SetInstrumentsOpening(bool opening) {
  // The mutex is recursive, so a caller already holding the run-state lock may call this.
  auto runState = LockRunState();
  if (InstrumentsOpening == opening) return;
  InstrumentsOpening = opening;
  states_.Mark(kItemInstrumentsOpening);
  changeMask_ |= kImageRefresh;
}

void SDemonImage::SetWarmingUp(bool warmingUp) {
  auto runState = LockRunState();
  if (WarmingUp == warmingUp) return;
  WarmingUp = warmingUp;
  states_.Mark(kItemWarmingUp);
  changeMask_ |= kImageRefresh;
}

void SDemonImage::Serialize(SSerialBlock& block, bool changedOnly) {
  auto want = [&](int id) { return states_.Wanted(id, changedOnly); };
  SItemList items;
  auto addInt = [&](int id, int32_t v) {
    if (want(id)) items.push_back(IntItem(id, v));
  };
  // The writer has to match the reader: Deserialize takes ids 1 to 6 with GetLong and the other
  // numbers with GetInt, so a number moved between addInt and addLong must move there too.
  auto addLong = [&](int id, int32_t v) {
    if (!want(id)) return;
    SSerialBlock& item = items.emplace_back(id);
    item.SetLong(v);
  };
  // Lists get changedOnly passed on, so they can narrow their own content; the settings item below
  // is written whole.
  auto addList = [&](int id, const auto& list) {
    if (want(id)) list.Serialize(items.emplace_back(id), changedOnly);
  };
  addInt(kItemState, GetState());
  addInt(kItemInfiniteScans, InfiniteScans);
  addInt(kItemFinishRequest, FinishRequest);
  addInt(kItemAutoSaveAll, AutoSaveAll);
  addInt(kItemStoreDelay, StoreDelay);
  addInt(kItemAutoSave, AutoSave);
  addInt(kItemRemoveAutoSaveFiles, RemoveAutoSaveFiles);
  addInt(kItemAutoSavePeriod, AutoSavePeriod);
  if (want(kItemMarker)) items.emplace_back(kItemMarker);
  addLong(kItemPointsDone, PointsDone);
  addLong(kItemPointsPlanned, PointsPlanned);
  addList(kItemSampleInfo, SampleInfo);
  addList(kItemSubjectInfo, SubjectInfo);
  addList(kItemExperimentInfo, ExperimentInfo);
  addLong(kItemStartTime, StartTime);
  addLong(kItemReportTime, ReportTime);
  addLong(kItemRunTime, RunTime);
  addLong(kItemAcquisitionTime, AcquisitionTime);
  if (want(kItemProgramVersion)) items.push_back(TextItem(kItemProgramVersion, ProgramVersion));
  if (want(kItemServerVersion)) items.push_back(TextItem(kItemServerVersion, ServerVersion));
  if (want(kItemSettings)) Settings.Serialize(items.emplace_back(kItemSettings));
  addInt(kItemInstrumentsOpening, InstrumentsOpening);
  addInt(kItemWarmingUp, WarmingUp);
  STCPIPSerialBlock::PackItems(block, items);
}

void SDemonImage::ApplySettings(const SRunnerSettings& settings) {
  Settings = settings;
  HasSettings = true;
}

uint32_t SDemonImage::FailItem(int id) { return states_.Fail(id, changeMask_); }

uint32_t SDemonImage::Deserialize(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  // The lock is taken anew for each item, so other threads can get in between two items. A number
  // or settings item that does not read ends the call, and the items before it stay applied.
  for (const SSerialBlock& item : items) {
    const int id = item.Id;
    // The runner's threads and the server's tick mark this image under the
    // run-state lock; a peer's edit does the same.
    auto runState = LockRunState();
    int32_t n = 0;
    if (id >= kItemState && id <= kItemAutoSavePeriod) {
      const bool read =
          id >= kItemStartTime && id <= kItemPointsPlanned ? item.GetLong(n) : item.GetInt(n);
      if (!read) return FailItem(id);
    } else if ((id == kItemStoreDelay || id == kItemInstrumentsOpening || id == kItemWarmingUp) &&
               !item.GetInt(n)) {
      return FailItem(id);
    }
    // Any non-zero number counts as true, and the item is marked even when the flag already had
    // that value.
    auto setFlag = [&](bool& flag) {
      flag = n != 0;
      changeMask_ |= kImageRefresh;
      states_.Mark(id);
    };
    switch (id) {
      case kItemState:
        // A state change takes the runner's own locks, some of them before this one.
        runState.unlock();
        // Only the low byte counts: 261 & 0xFF gives 5, kRunning. The call is virtual, so a
        // derived runner's own state change runs here.
        SetState(static_cast<int8_t>(n & 0xFF));
        break;
      case kItemStartTime:
      case kItemReportTime:
      case kItemRunTime:
      case kItemAcquisitionTime:
      case kItemPointsDone:
      case kItemPointsPlanned: {
        // The order must follow the ids from kItemStartTime on: id 5 picks fields[4], PointsDone.
        int32_t* const fields[] = {&StartTime,       &ReportTime, &RunTime,
                                   &AcquisitionTime, &PointsDone, &PointsPlanned};
        *fields[id - kItemStartTime] = n;
        changeMask_ |= kImageRunTimes;
        states_.Mark(id);
        break;
      }
      case kItemInfiniteScans: setFlag(InfiniteScans); break;
      case kItemFinishRequest:
        SetFinishRequest(n != 0);
        changeMask_ |= kImageRefresh;
        break;
      case kItemAutoSave: setFlag(AutoSave); break;
      case kItemAutoSaveAll: setFlag(AutoSaveAll); break;
      case kItemRemoveAutoSaveFiles: setFlag(RemoveAutoSaveFiles); break;
      case kItemAutoSavePeriod:
        AutoSavePeriod = n;
        changeMask_ |= kImageRefresh;
        states_.Mark(id);
        break;
      case kItemMarker: states_.Mark(id); break;
      case kItemStoreDelay:
        StoreDelay = n;
        changeMask_ |= kImageRefresh;
        states_.Mark(id);
        break;
      case kItemSampleInfo:
      case kItemSubjectInfo:
      case kItemExperimentInfo: {
        const int32_t r = id == kItemSampleInfo    ? SampleInfo.Deserialize(item)
                          : id == kItemSubjectInfo ? SubjectInfo.Deserialize(item)
                                                   : ExperimentInfo.Deserialize(item);
        // The list's result becomes the item's answer. A failed list does not end the call as a
        // bad number does; the items after it are still applied.
        states_.SetAnswer(id, static_cast<uint32_t>(r));
        if (id == kItemSampleInfo) changeMask_ |= kImageNames;
        // A list that failed is reported, not hidden.
        if (r & kChangeFailed) changeMask_ |= kImageFailed;
        break;
      }
      case kItemProgramVersion:
        ProgramVersion = item.GetText();
        changeMask_ |= kImageRefresh;
        states_.Mark(id);
        break;
      case kItemServerVersion:
        ServerVersion = item.GetText();
        changeMask_ |= kImageRefresh;
        states_.Mark(id);
        break;
      case kItemSettings: {
        // Decoded into a copy, so settings that fail halfway leave the current ones as they were.
        SRunnerSettings settings = Settings;
        if (!settings.Deserialize(item)) return FailItem(id);
        ApplySettings(settings);
        changeMask_ |= kImageRefresh;
        states_.Mark(id);
        break;
      }
      case kItemInstrumentsOpening:
        // The number was already read above, so an unreadable one fails the block even where the
        // report is not taken.
        if (!TakesOpeningReport()) break;
        setFlag(InstrumentsOpening);
        break;
      case kItemWarmingUp:
        if (!TakesOpeningReport()) break;
        setFlag(WarmingUp);
        break;
      // An unknown id is skipped without a mark or a failure.
      default: break;
    }
  }
  // The last item's lock is gone by now, so it is taken again to read the mask. Bits set before
  // this call are included.
  auto runState = LockRunState();
  return changeMask_;
}

// Clears the traces of change only; the values stay.
void SDemonImage::ResetChanged() {
  changeMask_ = 0;
  states_.Reset();
  SubjectInfo.ClearChanges();
  ExperimentInfo.ClearChanges();
}
