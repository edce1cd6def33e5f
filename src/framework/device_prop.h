#pragma once
// A device property on the server: the public property image of one quantity
// of an instrument, owned by its device. A value requested through the image
// becomes a queued set command; the driver stores the value once it is set.
#include <string_view>

#include "framework/prop_image.h"

class SDevice;

class SDeviceProp : public SPropImage {
public:
  SDeviceProp(SDevice* owner, std::string_view group, std::string_view name, std::string_view unit,
              int32_t access);

  // Queues a set on the owner (request flag 1); the value is not stored here.
  void RequestValue(double value) override;
  // Stores the value clamped into the limits and raises the device-property
  // alert of the server's log.
  void SetValue(double value) override;

  SDevice* GetOwner() const { return owner_; }

private:
  SDevice* owner_;
};
