#pragma once
// The interface registry of a loaded spectrometer configuration: creates
// interface modules by type name on first use, keeps one per type for all
// devices, and hands the devices' sessions out and takes them back. It also
// owns the device threads: one per device, one shared, or one stopped whose
// queue the caller works off.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/device_thread.h"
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
  // Whether a session of the device lost its far end (SInterfaceSession::PeerGone).
  bool SessionGone(std::string_view deviceName) const;
  // Destroys every module (each closes its remaining sessions).
  void UnloadInterfaces();

  // Device threads, in creation order.
  static constexpr const char* kMainThreadName = "MainThread";
  static constexpr const char* kTerminatedName = "Terminated";
  // How long SetAcceptCommands(false) waits for each thread's queue.
  static constexpr std::chrono::milliseconds kDrainWait{5000};

  // A running thread that sleeps until a command arrives; not started, one
  // whose queue the caller works off (SDeviceThread's start).
  SDeviceThread* CreateThread(int32_t priority, bool start = true);
  // The position of the first thread of that name; GetThreadCount() when none.
  std::size_t FindThread(std::string_view name) const;
  // The thread named "MainThread", created (started or not) when there is none.
  SDeviceThread* GetMainThread(int32_t priority, bool start = true);
  // Only compares the pointer, so a thread destroyed long ago is safe to ask about.
  bool HasThread(const SDeviceThread* thread) const;
  std::size_t GetThreadCount() const;
  SDeviceThread* GetThread(std::size_t index) const;
  void LogThreads() const;
  // Every thread of the registry takes the priority (0 idle .. 6).
  void SetThreadPriority(int32_t priority);
  // Sets every thread's acceptance; switching it off then waits until each
  // queue has run dry (at most kDrainWait per thread).
  void SetAcceptCommands(bool accept);
  // Stops, joins and destroys the thread when it is one of the registry's.
  void RemoveThread(SDeviceThread* thread);
  void DeleteThreads();
  // Stops every thread but those kept and renames it "Terminated"; they
  // stay in the list.
  void TerminateThreads(const std::vector<SDeviceThread*>& keep = {});
  void RemoveTerminatedThreads();

  // Test hook: makes typeName create the given module, ahead of the built-in types.
  void SetTestInterfaceType(std::string typeName, SInterfaceCreator creator);

private:
  std::unique_ptr<SInterface> NewModule(SIniFileEx* ini, std::string_view typeName) const;

  mutable std::recursive_mutex
      mutex_;  // guards modules_ and testTypes_; taken before a module's lock
  std::vector<std::unique_ptr<SInterface>> modules_;
  std::vector<std::pair<std::string, SInterfaceCreator>> testTypes_;
  // Guards threads_; taken before a thread's own lock. Changed only by the
  // thread that loads, unloads or re-arranges the configuration.
  mutable std::recursive_mutex threadsMutex_;
  std::vector<std::unique_ptr<SDeviceThread>> threads_;
};
