#pragma once
// A device property on the server: the public property image of one quantity
// of an instrument, owned by its device. A value requested through the image
// becomes a queued set command; the driver stores the value once it is set.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "core/data_index.h"
#include "framework/acquisition_slice.h"
#include "framework/prop_image.h"

class SDevice;

class SDeviceProp : public SAcquisitionSlice, public SPropImage {
public:
  SDeviceProp(SDevice* owner, std::string_view group, std::string_view name, std::string_view unit,
              int32_t access);

  // Queues a set on the owner (request flag 1); the value is not stored here.
  // Counted as a request.
  void RequestValue(double value) override;
  // Stores the value clamped into the limits and raises the device-property
  // alert of the server's log. Counted as a store.
  void SetValue(double value) override;
  // The value is not known (NaN) until it is set or read: what the lab
  // stored was not taken and nothing was read in its place.
  void ForgetValue();
  // How many values were stored and how many sets were requested so far: a
  // save tells by them whether a value is still the one a load left.
  uint32_t ValueStores() const { return stores_.load(std::memory_order_relaxed); }
  uint32_t SetRequests() const { return requests_.load(std::memory_order_relaxed); }
  // The driver's construction is over: a value stored from now on was read
  // from the instrument or set, one stored before is the driver's start.
  void NoteBuilt() { built_.store(ValueStores(), std::memory_order_relaxed); }
  bool StoredSinceBuilt() const { return ValueStores() != built_.load(std::memory_order_relaxed); }
  // A reading the instrument delivered: shown as measured, never clamped
  // (a read-only output has no range a reading could be held to).
  void ShowReading(double value);

  SDevice* GetOwner() const { return owner_; }

  // Takes the slice's positions, sizes, repeats, read flag and data type,
  // strides from 1; the one writer of a property's slice between runs. Notes
  // where the first trace goes, so that a stream does not check the slice's
  // fields at every value it delivers.
  void TakeSlice(const SAcquisitionSlice& slice);
  // TraceToOffset(0) of the slice last taken.
  uint32_t FirstTraceOffset() const { return firstTraceOffset_; }
  // The value was chosen, by a user's set or a stored one loaded, and the
  // instrument took it: a reopened instrument is sent it again. A value the
  // property started with or read back was never chosen, and an instrument
  // that comes back keeps its own.
  void MarkChosen() { chosen_.store(true, std::memory_order_relaxed); }
  bool IsChosen() const { return chosen_.load(std::memory_order_relaxed); }

  // The data index: where the readings of each offset of the slice go. The
  // runner prepares it between commands; the device thread streams through
  // it while a command runs. Entries keep their address while it grows.
  // Grows the index to position + 1 entries when shorter.
  SDataIndex& PrepareEntry(std::size_t position);
  // None past the end.
  SDataIndex* GetEntry(std::size_t offset) const {
    return offset < dataIndex_.size() ? dataIndex_[offset].get() : nullptr;
  }
  int32_t GetEntryCount() const { return static_cast<int32_t>(dataIndex_.size()); }
  // Empties every entry; the entries stay.
  void ClearEntries();
  // The index becomes one copy of entry.
  void SetEntries(const SDataIndex& entry);
  void RemoveEntries() { dataIndex_.clear(); }

private:
  SDevice* owner_;
  uint32_t firstTraceOffset_ = TraceToOffset(0);
  std::atomic<bool> chosen_{false};
  std::atomic<uint32_t> stores_{0};
  std::atomic<uint32_t> requests_{0};
  std::atomic<uint32_t> built_{0};
  std::vector<std::unique_ptr<SDataIndex>> dataIndex_;
};
