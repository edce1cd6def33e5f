// Device properties with their acquisition slices and data indexes, and the
// streaming of acquired arrays into the acquisition engine.
#include <algorithm>
#include <memory>
#include <type_traits>
#include <vector>

#include "core/mail_box.h"
#include "framework/acquisition_engine.h"
#include "framework/device.h"

namespace {

// Values of the property's data type go on in place, since the engine may
// change them; the others as a converted copy (doubles truncated towards zero).
template <class To, class From>
void StreamAs(SDevice& device, int32_t index, int64_t trace, From* values, uint32_t count,
              uint32_t accumulations, double xStep) {
  std::vector<To> converted;
  To* out = nullptr;
  if constexpr (std::is_same_v<To, From>) {
    out = values;
  } else {
    converted.resize(count);
    for (uint32_t i = 0; i < count; ++i) converted[i] = static_cast<To>(values[i]);
    out = converted.data();
  }
  if constexpr (std::is_same_v<To, double>)
    device.StreamArrayDouble(index, trace, out, count, accumulations, xStep);
  else
    device.StreamArrayInt(index, trace, out, count, accumulations, xStep);
}

template <class T>
void StreamInDataType(SDevice& device, int32_t index, int64_t trace, T* values, uint32_t count,
                      uint32_t accumulations, double xStep) {
  const SDeviceProp* prop = device.GetProperty(index);
  if (!prop) return;
  if (prop->dataType == SAcquisitionSlice::kDoubleData)
    StreamAs<double>(device, index, trace, values, count, accumulations, xStep);
  else if (prop->dataType == SAcquisitionSlice::kIntData)
    StreamAs<int32_t>(device, index, trace, values, count, accumulations, xStep);
}

}  // namespace

void SDevice::SetReadValue(int32_t index, SCounterEvent* /*counter*/,
                           const SAcquisitionSlice& slice) {
  SDeviceProp* prop = GetProperty(index);
  if (!prop) return;
  if (!(prop->GetAccess() & SPropImage::kAccessRead)) {
    SMailBox::Printf(ServerLog, GetName(), mlError, "Trying to read from write-only property.");
    return;
  }
  // Its sizes index the data index and size the drivers' arrays.
  if (!slice.IsValid()) {
    SMailBox::Printf(ServerLog, GetName(), mlError, "Read of '%s': the data slice is not valid.",
                     prop->GetName().c_str());
    return;
  }
  SAcquisitionSlice& own = *prop;
  std::copy(std::begin(slice.positions), std::end(slice.positions), own.positions);
  std::copy(std::begin(slice.sizes), std::end(slice.sizes), own.sizes);
  std::copy(std::begin(slice.repeats), std::end(slice.repeats), own.repeats);
  own.readActive = slice.readActive;
  own.dataType = slice.dataType;
  for (int32_t& stride : own.strides) stride = 1;
  own.ComputeStrides();
}

SDataIndex* SDevice::PrepareDataIndex(int32_t index, int32_t position) {
  SDeviceProp* prop = GetProperty(index);
  if (IsBeingDeleted() || !prop) return nullptr;
  if (position < 0 || position >= kMaxDataIndexEntries) {
    SMailBox::Printf(ServerLog, GetName(), mlError, "Data index %i of '%s' is out of range.",
                     position, prop->GetName().c_str());
    return nullptr;
  }
  SDataIndex& entry = prop->PrepareEntry(static_cast<std::size_t>(position));
  entry.traceSlot = position;
  return &entry;
}

void SDevice::ClearDataIndex(int32_t index) {
  if (SDeviceProp* prop = GetProperty(index)) prop->ClearEntries();
}

void SDevice::QueueRead(int32_t index, const SDataIndex& entry, SCounterEvent* counter,
                        int32_t action) {
  SDeviceProp* prop = GetProperty(index);
  if (IsBeingDeleted() || !prop) return;
  prop->SetEntries(entry);
  QueueRead(index, counter, action);
}

void SDevice::StreamArray(int32_t index, int64_t trace, double* values, uint32_t count,
                          uint32_t accumulations, double xStep) {
  StreamInDataType(*this, index, trace, values, count, accumulations, xStep);
}

void SDevice::StreamArray(int32_t index, int64_t trace, int32_t* values, uint32_t count,
                          uint32_t accumulations, double xStep) {
  StreamInDataType(*this, index, trace, values, count, accumulations, xStep);
}

template <class T>
void SDevice::StreamTyped(int32_t index, int64_t trace, T* values, uint32_t count,
                          uint32_t accumulations, double xStep) {
  SDeviceProp* prop = GetProperty(index);
  if (IsBeingDeleted() || !prop || count == 0) return;
  const uint32_t offset = prop->TraceToOffset(trace);
  SDataIndex* entry = prop->GetEntry(offset);
  if (!entry) {
    SMailBox::Printf(ServerLog, GetName(), mlWarning, "StreamArray: DataIndex absent");
    return;
  }
  // The engine may process the values in place: the reading shown is the acquired one.
  const auto last = static_cast<double>(values[count - 1]);
  if (entry->GetDestCount() > 0) {
    entry->accumulations = accumulations;
    entry->xStep = xStep;
    if (SVirtualAcquisitionEngine* engine = GetAcquisitionEngine()) {
      if constexpr (std::is_same_v<T, double>)
        engine->AcceptDoubleData(*entry, values, count);
      else
        engine->AcceptIntData(*entry, values, count);
    }
    entry->accumulatedCount += accumulations;
  }
  prop->ShowReading(last);
}

void SDevice::StreamArrayDouble(int32_t index, int64_t trace, double* values, uint32_t count,
                                uint32_t accumulations, double xStep) {
  StreamTyped(index, trace, values, count, accumulations, xStep);
}

void SDevice::StreamArrayInt(int32_t index, int64_t trace, int32_t* values, uint32_t count,
                             uint32_t accumulations, double xStep) {
  StreamTyped(index, trace, values, count, accumulations, xStep);
}
