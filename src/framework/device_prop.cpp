#include "framework/device_prop.h"

#include "core/mail_box.h"
#include "framework/device.h"

SDeviceProp::SDeviceProp(SDevice* owner, std::string_view group, std::string_view name,
                         std::string_view unit, int32_t access)
    : owner_(owner) {
  SetGroupAndName(group, name);
  SetUnit(unit);
  SetAccess(access);
}

void SDeviceProp::RequestValue(double value) {
  if (owner_) owner_->QueueSetValue(GetIndex(), value, 1, nullptr, kActionNone);
}

void SDeviceProp::SetValue(double value) {
  SPropImage::SetValue(Clamp(value));
  if (SMailBox* log = ServerLog) log->SetAlertBits(alertDevicePropChanged);
}
