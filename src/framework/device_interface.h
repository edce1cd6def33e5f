#pragma once
// The interface registry of a loaded spectrometer configuration: creates
// interface modules by type name on first use, keeps one per type for all
// devices, and hands the devices' sessions out and takes them back.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/interface.h"
#include "framework/interface_types.h"

class SDeviceInterface {
public:
  // The ini file is not used by the registry itself.
  explicit SDeviceInterface(SIniFileEx* ini);
  virtual ~SDeviceInterface();
  SDeviceInterface(const SDeviceInterface&) = delete;
  SDeviceInterface& operator=(const SDeviceInterface&) = delete;

  // The save hook of the configuration writer: the registry stores nothing.
  void EmptyHandlerB(SIniFileEx* ini);

  // False when a module of that name exists or the name is unknown.
  bool CreateInterfaceModule(SIniFileEx* ini, std::string_view typeName);
  SInterface* FindInterface(std::string_view typeName) const;
  std::size_t GetInterfaceCount() const;
  // Creates the module on first use; none (logged) when it is not loaded.
  SInterfaceSession* OpenSession(std::string_view typeName, std::string_view deviceName,
                                 SIniFileEx* ini, int32_t number);
  // The module holding the session destroys it. The session pointer is only
  // compared, so closing a session twice is harmless.
  void CloseSession(const SInterfaceSession* session);
  // Destroys every module (each closes its remaining sessions).
  void UnloadInterfaces();

  // Test hook: makes typeName create the given module, ahead of the built-in types.
  void SetTestInterfaceType(std::string typeName, SInterfaceCreator creator);

private:
  std::unique_ptr<SInterface> NewModule(SIniFileEx* ini, std::string_view typeName) const;

  mutable std::recursive_mutex
      mutex_;  // guards modules_ and testTypes_; taken before a module's lock
  std::vector<std::unique_ptr<SInterface>> modules_;
  std::vector<std::pair<std::string, SInterfaceCreator>> testTypes_;
};
