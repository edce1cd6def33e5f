#pragma once
// Point detectors in unit tests: properties bound the way the runner binds
// them, and an engine that keeps every delivered value per property.
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "framework/acquisition_engine.h"
#include "framework/device.h"

class DeliveryRecorder : public SVirtualAcquisitionEngine {
public:
  void AcceptIntData(SDataIndex& index, int32_t* values, uint32_t n) override {
    Keep(index, std::vector<double>(values, values + n));
  }
  void AcceptDoubleData(SDataIndex& index, double* values, uint32_t n) override {
    Keep(index, std::vector<double>(values, values + n));
  }
  // Every value delivered to the property, in order.
  std::vector<double> Values(int32_t property) const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(property);
    return it == values_.end() ? std::vector<double>{} : it->second;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    values_.clear();
  }

private:
  void Keep(const SDataIndex& index, const std::vector<double>& values) {
    std::lock_guard lock(mutex_);
    auto& list = values_[index.dataChannel];
    list.insert(list.end(), values.begin(), values.end());
  }
  mutable std::mutex mutex_;  // guards values_: devices deliver from their threads
  std::map<int32_t, std::vector<double>> values_;
};

// Binds the property as the runner does: the slice's trace of dimension 0
// has `samples` values, dimension 1 `width` positions repeated `repeats`
// times; every trace slot gets an entry that reaches the recorder.
inline void BindForRecording(SDevice& device, DeliveryRecorder& recorder, int32_t index,
                             int32_t samples = 1, int32_t width = 1, int32_t repeats = 1) {
  SAcquisitionSlice slice;
  slice.readActive = true;
  slice.dataType = SAcquisitionSlice::kDoubleData;
  slice.sizes[0] = samples;
  slice.sizes[1] = width;
  slice.repeats[1] = repeats;
  device.SetAcquisitionEngine(&recorder);
  device.SetReadValue(index, nullptr, slice);
  for (int32_t slot = 0; slot < width; ++slot) {
    SDataIndex* entry = device.PrepareDataIndex(index, slot);
    entry->dataChannel = index;  // tells the recorder whose value it is
    entry->AddDest(0, 1.0);
  }
}
