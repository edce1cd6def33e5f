#pragma once
// The device types a spectrometer configuration may name: the factory table
// that turns a type keyword into a driver, and the list offered to users.
#include <memory>
#include <span>
#include <string_view>

class SDevice;
class SDeviceInterface;
class SIniFileEx;

using SDeviceCreator = std::unique_ptr<SDevice> (*)(std::string_view section, SIniFileEx* ini,
                                                    SDeviceInterface* registry);

struct SDeviceType {
  std::string_view Keyword;
  SDeviceCreator Create;  // none while the driver is not built
};

// The keywords in the order the factory compares them (exactly, with case).
std::span<const SDeviceType> DeviceFactoryTable();
// The keywords in the order users are offered them.
std::span<const std::string_view> DeviceTypeList();
// None for an unknown keyword and for one whose driver is not built.
SDeviceCreator FindDeviceCreator(std::string_view keyword);
