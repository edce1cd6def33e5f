// Device properties with their acquisition slices and data indexes, and the
// streaming of acquired arrays into the acquisition engine.
#include <algorithm>
#include <memory>
#include <type_traits>
#include <vector>

#include "core/mail_box.h"
#include "framework/acquisition_engine.h"
#include "framework/device.h"

namespace device_stream {

// Values of another type than the property's, as a converted copy (doubles
// truncated towards zero): the engine may change what it is given in place.
template <class To, class From>
std::vector<To> Converted(const From* values, uint32_t count) {
  std::vector<To> converted(count);
  for (uint32_t i = 0; i < count; ++i) converted[i] = static_cast<To>(values[i]);
  return converted;
}

// Out of line: a property read without a destination (a reading only shown)
// streams without the engine.
template <class T>
__attribute__((noinline)) void Accept(SVirtualAcquisitionEngine* engine, SDataIndex& entry,
                                      T* values, uint32_t count, uint32_t accumulations,
                                      double xStep) {
  entry.accumulations = accumulations;
  entry.xStep = xStep;
  if (engine) {
    if constexpr (std::is_same_v<T, double>)
      engine->AcceptDoubleData(entry, values, count);
    else
      engine->AcceptIntData(entry, values, count);
  }
  entry.accumulatedCount += accumulations;
}

}  // namespace device_stream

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
  prop->TakeSlice(slice);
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

// Out of line: a value of the property's own type, the usual one, goes
// through StreamArray without a call here.
template <class T>
__attribute__((noinline)) void SDevice::StreamConverted(int32_t index, int64_t trace, T* values,
                                                        uint32_t count, uint32_t accumulations,
                                                        double xStep) {
  SDeviceProp* prop = GetProperty(index);
  if (!prop) return;
  if (prop->dataType == SAcquisitionSlice::kDoubleData) {
    std::vector<double> converted = device_stream::Converted<double>(values, count);
    StreamTyped(*prop, trace, converted.data(), count, accumulations, xStep);
  } else if (prop->dataType == SAcquisitionSlice::kIntData) {
    std::vector<int32_t> converted = device_stream::Converted<int32_t>(values, count);
    StreamTyped(*prop, trace, converted.data(), count, accumulations, xStep);
  }
}

// Values of the property's own type go on in place, with no copy to make or
// free: a point detector's every value comes this way.
void SDevice::StreamArray(int32_t index, int64_t trace, double* values, uint32_t count,
                          uint32_t accumulations, double xStep) {
  SDeviceProp* prop = GetProperty(index);
  if (prop && prop->dataType == SAcquisitionSlice::kDoubleData)
    return StreamTyped(*prop, trace, values, count, accumulations, xStep);
  StreamConverted(index, trace, values, count, accumulations, xStep);
}

void SDevice::StreamArray(int32_t index, int64_t trace, int32_t* values, uint32_t count,
                          uint32_t accumulations, double xStep) {
  SDeviceProp* prop = GetProperty(index);
  if (prop && prop->dataType == SAcquisitionSlice::kIntData)
    return StreamTyped(*prop, trace, values, count, accumulations, xStep);
  StreamConverted(index, trace, values, count, accumulations, xStep);
}

// The property is looked up once by the caller: a point detector streams
// every value of a run through here.
template <class T>
void SDevice::StreamTyped(SDeviceProp& prop, int64_t trace, T* values, uint32_t count,
                          uint32_t accumulations, double xStep) {
  if (IsBeingDeleted() || count == 0) return;
  // The first trace, a point detector's every value, was placed when the
  // slice was taken.
  const uint32_t offset = trace == 0 ? prop.FirstTraceOffset() : prop.TraceToOffset(trace);
  SDataIndex* entry = prop.GetEntry(offset);
  if (!entry && prop.GetEntryCount() == 0) {
    // No run has a place for it (none prepared, or one refused before its
    // places were made): a reading to show, not a fault.
    prop.ShowReading(static_cast<double>(values[count - 1]));
    return;
  }
  if (!entry) {
    SMailBox::Printf(ServerLog, GetName(), mlWarning, "StreamArray: DataIndex absent");
    return;
  }
  // The engine may process the values in place: the reading shown is the acquired one.
  const auto last = static_cast<double>(values[count - 1]);
  if (entry->GetDestCount() > 0)
    device_stream::Accept(GetAcquisitionEngine(), *entry, values, count, accumulations, xStep);
  prop.ShowReading(last);
}

void SDevice::StreamArrayDouble(int32_t index, int64_t trace, double* values, uint32_t count,
                                uint32_t accumulations, double xStep) {
  if (SDeviceProp* prop = GetProperty(index))
    StreamTyped(*prop, trace, values, count, accumulations, xStep);
}

void SDevice::StreamArrayInt(int32_t index, int64_t trace, int32_t* values, uint32_t count,
                             uint32_t accumulations, double xStep) {
  if (SDeviceProp* prop = GetProperty(index))
    StreamTyped(*prop, trace, values, count, accumulations, xStep);
}
