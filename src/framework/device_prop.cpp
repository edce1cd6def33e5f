#include "framework/device_prop.h"

#include <algorithm>
#include <iterator>

#include "core/mail_box.h"
#include "core/units.h"
#include "framework/device.h"

SDeviceProp::SDeviceProp(SDevice* owner, std::string_view group, std::string_view name,
                         std::string_view unit, int32_t access)
    : owner_(owner) {
  SetGroupAndName(group, name);
  SetUnit(unit);
  SetAccess(access);
}

void SDeviceProp::RequestValue(double value) {
  if (!owner_) return;
  // A device that is off takes no command: the value would be dropped
  // unseen, so the lab is told, and the property keeps what it shows.
  if (owner_->GetState() < SDeviceImage::kStateIdle && !owner_->IsBeingDeleted()) {
    // A number that is no option is named as the number.
    std::string named = IsList() ? FormatPropValue(*this, value) : FormatKeyValue(*this, value);
    if (named.empty()) named = ShortestNumberText(value);
    // One refused as another model is sent nothing, whoever asks.
    if (const std::string other = owner_->OtherModel(); !other.empty())
      SMailBox::Printf(ServerLog, owner_->GetName(), mlNotice,
                       "'%s' = %s was not taken: the instrument is refused as another model "
                       "('%s'); nothing was sent.",
                       GetName().c_str(), named.c_str(), other.c_str());
    else
      SMailBox::Printf(ServerLog, owner_->GetName(), mlNotice,
                       "'%s' = %s was not taken: the device is not active (%s).", GetName().c_str(),
                       named.c_str(), owner_->GetStateName());
    return;
  }
  // Outside the lab's limits: refused with them named, never clamped into a
  // value that is sent.
  if (!IsList() && !owner_->CheckRange(GetIndex(), value, true)) return;
  requests_.fetch_add(1, std::memory_order_relaxed);
  owner_->QueueSetValue(GetIndex(), value, 1, nullptr, kActionNone);
}

namespace device_prop {

// The server's tick clears the bit and then reads the changed values under
// their locks: a bit still set means that read is yet to come, so a value
// stored before this test is seen without a locked write of the bit, which a
// point detector would otherwise pay for every value.
void MarkPropChanged() {
  SMailBox* const log = ServerLog;
  if (log && !log->TestAlertBits(alertDevicePropChanged)) log->SetAlertBits(alertDevicePropChanged);
}

}  // namespace device_prop

void SDeviceProp::SetValue(double value) {
  StoreClamped(value);
  stores_.fetch_add(1, std::memory_order_relaxed);
  device_prop::MarkPropChanged();
}

void SDeviceProp::ForgetValue() {
  StoreNotKnown();
  stores_.fetch_add(1, std::memory_order_relaxed);
  device_prop::MarkPropChanged();
}

void SDeviceProp::TakeSlice(const SAcquisitionSlice& slice) {
  SAcquisitionSlice& own = *this;
  std::copy(std::begin(slice.positions), std::end(slice.positions), own.positions);
  std::copy(std::begin(slice.sizes), std::end(slice.sizes), own.sizes);
  std::copy(std::begin(slice.repeats), std::end(slice.repeats), own.repeats);
  own.readActive = slice.readActive;
  own.dataType = slice.dataType;
  for (int32_t& stride : own.strides) stride = 1;
  own.ComputeStrides();
  firstTraceOffset_ = own.TraceToOffset(0);
}

void SDeviceProp::ShowReading(double value) {
  // A reading still waiting to be taken in was told of already, and the
  // tick that takes it takes this one.
  if (PublishReading(value)) device_prop::MarkPropChanged();
}

SDataIndex& SDeviceProp::PrepareEntry(std::size_t position) {
  while (dataIndex_.size() <= position) dataIndex_.push_back(std::make_unique<SDataIndex>());
  return *dataIndex_[position];
}

void SDeviceProp::ClearEntries() {
  for (auto& entry : dataIndex_) entry->Clear();
}

void SDeviceProp::SetEntries(const SDataIndex& entry) {
  dataIndex_.clear();
  dataIndex_.push_back(std::make_unique<SDataIndex>(entry));
}
