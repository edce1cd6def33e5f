#include "framework/device_interface.h"

#include <exception>

#include "core/mail_box.h"

namespace {

constexpr const char* kSource = "SDeviceInterface";
// Unloading reports under the registry's second name, which log filters know.
constexpr const char* kUnloadSource = "DeviceInterface";

}  // namespace

SDeviceInterface::SDeviceInterface(SIniFileEx* /*ini*/) {}

SDeviceInterface::~SDeviceInterface() {
  try {
    UnloadInterfaces();
  } catch (...) {
    SMailBox::Printf(ServerLog, kSource, mlError, "Error during: %s.", "Interface removing");
  }
}

void SDeviceInterface::EmptyHandlerB(SIniFileEx* /*ini*/) {}

std::unique_ptr<SInterface> SDeviceInterface::NewModule(SIniFileEx* ini,
                                                        std::string_view typeName) const {
  for (const auto& [name, creator] : testTypes_)
    if (name == typeName) return creator(ini);
  for (const SInterfaceType& type : InterfaceTypes())
    if (type.Name == typeName) return type.Create(ini);
  return nullptr;
}

bool SDeviceInterface::CreateInterfaceModule(SIniFileEx* ini, std::string_view typeName) {
  const std::string name(typeName);
  std::lock_guard lock(mutex_);
  if (FindInterface(typeName)) {
    SMailBox::Printf(ServerLog, kSource, mlWarning, "Interface %s already exists.", name.c_str());
    return false;
  }
  std::unique_ptr<SInterface> module = NewModule(ini, typeName);
  if (!module) {
    SMailBox::Printf(ServerLog, kSource, mlError, "Interface %s was not found.", name.c_str());
    return false;
  }
  modules_.push_back(std::move(module));
  SMailBox::Printf(ServerLog, kSource, mlNotice, "Interface %s is added.", name.c_str());
  return true;
}

SInterface* SDeviceInterface::FindInterface(std::string_view typeName) const {
  std::lock_guard lock(mutex_);
  for (const auto& module : modules_)
    if (module->GetName() == typeName) return module.get();
  return nullptr;
}

std::size_t SDeviceInterface::GetInterfaceCount() const {
  std::lock_guard lock(mutex_);
  return modules_.size();
}

SInterfaceSession* SDeviceInterface::OpenSession(std::string_view typeName,
                                                 std::string_view deviceName, SIniFileEx* ini,
                                                 int32_t number) {
  std::lock_guard lock(mutex_);
  SInterface* module = FindInterface(typeName);
  if (!module && CreateInterfaceModule(ini, typeName)) module = FindInterface(typeName);
  if (module && module->IsLoaded()) return module->NewSession(deviceName, ini, number);
  const std::string type(typeName), device(deviceName);
  SMailBox::Printf(ServerLog, kSource, mlError, "Interface %s for device %s was not loaded.",
                   type.c_str(), device.c_str());
  return nullptr;
}

void SDeviceInterface::CloseSession(const SInterfaceSession* session) {
  if (!session) return;
  std::lock_guard lock(mutex_);
  for (const auto& module : modules_)
    if (module->RemoveSession(session)) return;
}

void SDeviceInterface::UnloadInterfaces() {
  std::lock_guard lock(mutex_);
  for (auto& module : modules_) {
    const std::string name = module->GetName();
    try {
      module.reset();
    } catch (const std::exception& e) {
      SMailBox::Printf(ServerLog, kUnloadSource, mlError,
                       "%s. Error '%s' during interface unloading.", name.c_str(), e.what());
    }
  }
  modules_.clear();
}

void SDeviceInterface::SetTestInterfaceType(std::string typeName, SInterfaceCreator creator) {
  std::lock_guard lock(mutex_);
  testTypes_.emplace_back(std::move(typeName), std::move(creator));
}
