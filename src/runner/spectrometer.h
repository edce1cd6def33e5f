#pragma once
// The server's spectrometer: the devices of the loaded configuration (built
// from a ".cfg" file through the device factory and written back to it), the
// pulse configuration of the same name, the interface registry with the
// device threads, and the completion counter the runner waits on. It is also
// the spectrometer image that travels to the clients.
//
// Loading, saving, unloading and thread-mode switches run on the server's
// dispatching thread; the pulse-sequence and run operations on the runner's.
// With an opened handler, the instruments of a load and of a device's
// activation are opened on the spectrometer's opener thread instead. The
// device list changes only under the image lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/counter_event.h"
#include "experiment/pulse_config.h"
#include "framework/interface_types.h"
#include "framework/spectrometer_image.h"
#include "runner/device_factory.h"

struct SAcquisitionSlice;
class SDataIndex;
class SDevice;
class SDeviceInterface;
class SDeviceProp;
class SDeviceThread;
class SIniFileEx;
class SVariable;
class SVirtualAcquisitionEngine;

class SSpectrometer : public SSpecImage, public SPulseConfig {
public:
  // Spectrometer states. Loading: the devices of a configuration are being
  // created and their instruments opened on the opener thread.
  enum : int8_t { kStateEmpty = 0, kStateLoading = 1, kStateReady = 2, kStateRunMode = 3 };
  // Thread modes: one stopped shared thread worked off by the runner, one
  // running shared thread, one thread per device.
  enum : uint8_t { kThreadsInCaller = 0, kThreadShared = 1, kThreadPerDevice = 2 };
  static constexpr uint8_t kDefaultPriority = 4;
  static constexpr int32_t kFactoryPriority = 3;
  // Owner tags of the run's sequences.
  static constexpr int kBeginOfRunSequence = -2;
  static constexpr int kEndOfRunSequence = -1;
  static constexpr int32_t kRepTimeProp = -5;
  static constexpr int32_t kTimeProp = -2;
  static constexpr int32_t kPlainProp = -3;
  static constexpr int32_t kIntegerProp = -4;

  SSpectrometer();
  ~SSpectrometer() override;

  // --- configuration and factory ------------------------------------------
  // Both refused (logged) while the opener opens instruments. Here every
  // instrument is opened on the calling thread; with an opened handler, the
  // start creates the devices and opens their instruments on the opener
  // thread, and the spectrometer is loading until the handler has called
  // FinishOpening.
  void LoadConfiguration(const std::string& directory, const std::string& file);
  void StartLoadConfiguration(const std::string& directory, const std::string& file);
  bool IsLoading() const { return state_.load() == kStateLoading; }

  // --- instruments opened off the caller's thread -------------------------
  // Called on the opener thread once the instruments of a load or of an
  // activation are open (or failed): it takes the lock the dispatches that
  // started them hold and calls FinishOpening there. Set once, before the
  // first load; without one, loads and activations open on the caller's
  // thread.
  void SetOpenedHandler(std::function<void()> handler) { openedHandler_ = std::move(handler); }
  // From the opened handler, under its lock: a load's devices join the list,
  // its pulse configuration is read and it is ready. True when it was a load.
  bool FinishOpening();
  // Asked, on the thread that asks for it, before a device's activation
  // opens its instrument on the opener; false: refused (the gate tells
  // why). Set once, before the first load.
  void SetActivationGate(std::function<bool(const std::string& device)> gate) {
    activationGate_ = std::move(gate);
  }
  // The opener opens instruments: the device list and its devices are the
  // opener's until FinishOpening.
  bool IsOpening() const { return opening_.load(); }
  // Ends the opener's wait on an instrument (the session stop) and joins it;
  // the handler is not called after. For the owner's shutdown.
  void StopOpening();
  // False (and logged) when the file could not be written; the old file
  // then stays whole.
  bool SaveConfiguration(const std::string& directory, const std::string& file);
  void UnloadConfiguration();
  // None (logged) for an unknown keyword.
  std::unique_ptr<SDevice> CreateDevice(std::string_view section, std::string_view keyword,
                                        SIniFileEx* ini);

  void ListDeviceTypes(std::string_view text) override;
  std::unique_ptr<SDeviceImage> NewDeviceImage(std::string_view section,
                                               std::string_view type) override;
  void RemoveDevice(int32_t position) override;
  void SetDeviceState(SDeviceImage* device, int8_t state) override;
  // Devices come and go only through loading and the add and remove items.
  bool AcceptsDeviceList() const override { return false; }
  // Devices one received block may add; the items beyond are skipped
  // (logged once per block). A lab's spectrometer has a dozen.
  static constexpr int32_t kDefaultMaxDevicesPerBlock = 32;
  void SetMaxDevicesPerBlock(int32_t count) { maxDevicesPerBlock_.store(count); }
  int32_t GetMaxDevicesPerBlock() const { return maxDevicesPerBlock_.load(); }
  // Devices that received blocks may bring the spectrometer to in all
  // (those of the loaded configuration count, and are never refused).
  static constexpr int32_t kDefaultMaxDevices = 64;
  void SetMaxDevices(int32_t count) { maxDevices_.store(count); }
  int32_t GetMaxDevices() const { return maxDevices_.load(); }
  // Image and pulse configuration in one block.
  void Serialize(SSerialBlock& block, bool changedOnly) override;
  uint32_t Deserialize(const SSerialBlock& block) override;
  // The image's own items only (devices and their properties; the pulse
  // configuration's items are skipped), under the same caps as Deserialize.
  uint32_t DeserializeImage(const SSerialBlock& block);

  // The pulse configuration of the file, with the spectrometer's property
  // images set from it and the channels resolved.
  void LoadPulseConfig(const std::string& directory, const std::string& file);
  void Load(const std::string& directory, const std::string& file) override;
  uint32_t ApplyPulseConfigBlock(const SSerialBlock& block);

  static std::string GetPulseConfigFileName(std::string_view name);
  static std::string GetConfigFileName(std::string_view name);
  // The loaded ".cfg" file; empty without a configuration.
  std::string GetConfigPath() const;

  SDevice* GetDevice(int32_t index) const;
  int32_t FindDeviceIndex(std::string_view deviceName) const;
  SDeviceProp* GetDeviceProperty(int32_t device, int32_t property) const;
  bool CountChangedDevices();

  void SetThreadMode(uint8_t mode);
  uint8_t GetThreadMode() const { return threadMode_; }
  void SetDeviceThreadPriority(uint8_t priority);
  void ProcessCommonQueue();
  // True when every device may run; a device in communication error or whose
  // instrument was lost counts as ready when reopening is set (it is opened
  // again before the run).
  bool CheckDevicesReady(bool reopening = false);
  // Opens again every device in communication error, whose instrument was
  // lost, or whose instrument went away while idle (a closed connection, a
  // hung-up line), and drops failures kept from before: a run or tune starts
  // on instruments that came back, without a reload of the configuration.
  // The run's own thread calls it: a connect may take seconds.
  void ReopenLostDevices();
  // Opens the instrument of one device again (no reload); logs the outcome.
  static void ReopenDevice(SDevice& device);
  // The devices of a run or tune whose instrument was lost (an exchange
  // found its session closed or gone).
  std::vector<SDevice*> LostDevices() const;
  // Opens the instrument of a device lost during a run again, as a reopen at
  // a start does (the chosen settings sent again); the device stays in the
  // run's mode either way, so that its points fail until it is back. True
  // when it is back. A Stop ends it early.
  bool ReopenDuringRun(SDevice& device);
  // The devices of the run whose exchanges failed since the last look; one
  // whose instrument answered nothing at all in that time is taken as gone
  // (its session closed) and then reopened as any lost one. Every device's
  // record starts anew.
  std::vector<SDevice*> TakeFailedDevices();
  void LogDeviceStates();
  int8_t GetSpectrometerState() const { return state_.load(); }
  // Loaded, and no device is kept from working by a library that could not
  // be loaded.
  bool IsReadyToRun() const { return state_.load() == kStateReady && NotReadyReason().empty(); }
  // Which devices a missing library keeps from working, or that the loaded
  // configuration's instruments are still being opened, as told to the
  // user; empty when there are none.
  std::string NotReadyReason() const;
  SCounterEvent& GetCounter() { return counter_; }
  SDeviceInterface* GetDeviceInterface() const { return registry_.get(); }

  // --- pulse sequences ----------------------------------------------------
  // Throws SError when a pattern state does not exist.
  void ApplyPulseCommand(int sequence, uint8_t command, double start, double length,
                         const double* values, int count);
  // Throws SError with every failure found; then no device is programmed.
  void BuildPulseSequence(int8_t sequence, bool build, uint8_t send);
  void SelectSequenceAll(uint8_t sequence, bool newProgram);
  void ApplyOutputPolarities();
  long double NormalizeSequenceTimes();
  void ShiftAllEvents(long double dt);
  void SetSequencePerRun(const SAcquisitionSlice& dimensions);
  void ResolveChannels();
  void Assign(SHardChannel& channel);
  SHardChannel* EmitEvent(SVirtChannel& channel, const SEvent& event);
  long double GetRepTime() const { return repTime_; }

  // --- run operations and variables ---------------------------------------
  void AllocateAllSequences();
  void ProgramAllDevices();
  void ArmAllDevices(double position);
  void TriggerAllDevices();
  void RequestDataAll(long double value);
  void RequestIdleAll();
  void ReturnDevicesToIdle();
  void EnterRunMode(bool tune, SVirtualAcquisitionEngine* engine);
  void TerminateDevices();
  void ForceDevicesDone();
  int WaitDevices(uint32_t ms);
  // "device: text" of the first device whose queued command failed since
  // the last call; empty when none did.
  std::string TakeDeviceFailure();
  // Waits until the counter comes down, reporting every ms; a stop request
  // or ForceDevicesDone ends it early.
  void Wait(int ms, std::string_view text, std::stop_token stop = {});
  void LogWaitState();
  int64_t TakeDeadline(int64_t previous);

  void BindVariable(SVariable& variable);
  bool CheckVariableValue(const SVariable& variable, double value);
  // Why CheckVariableValue refuses value, in words.
  std::string RefusalOf(const SVariable& variable, double value);
  void SetValue(int32_t device, int32_t property, double value, uint8_t flag);
  void SetVariableValue(SVariable& variable, double value, uint8_t flag);
  void QueueRead(const SVariable& variable, const SDataIndex& index);
  void SetDeviceValue(const SVariable& variable, const SAcquisitionSlice& record);
  // The entry of that trace slot; none without the device.
  SDataIndex* PrepareDataIndex(const SVariable& variable, int32_t position);
  void ClearDataIndex(const SVariable& variable);
  void PrepareSweep(const SVariable& variable, int32_t count, const double* values);
  uint16_t GetPropertyFlags(int32_t device, int32_t property) const;
  void WritePropertyKey(SIniFileEx* ini, int32_t device, int32_t property, bool full);

  // Test hook: makes keyword create the given device, ahead of the factory.
  void SetTestDeviceType(std::string keyword, SDeviceCreator creator);
  // Test hook: every interface registry of a later load creates typeName
  // through creator, ahead of the built-in types.
  void SetTestInterfaceType(std::string typeName, SInterfaceCreator creator);

private:
  // The configuration whose devices the opener creates and opens.
  struct SLoading;
  // The old configuration unloaded, the file's spectrometer section read,
  // the registry and the System device set up; false when there is no
  // device to open (the load ends there).
  bool BeginLoad(const std::string& directory, const std::string& file);
  // Creates and sets up (opens) every device of the load aside from the list.
  void OpenLoadedDevices(std::stop_token stop);
  void FinishLoad();
  // Runs job on the opener thread, the opened handler after it; false when
  // the opener is busy.
  bool StartOpening(std::function<void(std::stop_token)> job);
  // An activation's opening: the device loaded from the file again (reload),
  // or its instrument opened again.
  void ActivateDevice(SDevice& device, bool reload);
  void OpenDevice(SDevice& device, bool reload);
  void SetUpOwnImages();
  void ApplyDeviceStateChange(SDevice& device, int8_t requested);
  // LoadSettings, noting the libraries that keep the device from working.
  void SetUpDevice(SDevice& device, SIniFileEx* ini);
  SDeviceCreator FindCreator(std::string_view keyword) const;
  template <class F>
  void ForEachDevice(F&& f) const;
  // The devices in list order, taken in one hold of the image lock; shared,
  // so that a table in use stays whole while the list changes.
  using SDeviceTable = std::shared_ptr<const std::vector<SDevice*>>;
  SDeviceTable DeviceTable() const;
  SHardChannel* EmitEvent(SVirtChannel& channel, const SEvent& event,
                          std::span<SDevice* const> devices);
  template <class F>
  void ForEachChannel(F&& f);

  // Leaving threads of their own, each device's drained thread waits here,
  // named after its device, for the return to a thread per device.
  void ParkOwnThreads();
  // The parked thread of that device, accepting again; none when there is none.
  SDeviceThread* TakeParkedThread(const std::string& deviceName);

  SDeviceThread* commonThread_ = nullptr;  // not owned: the registry's
  std::vector<SDeviceThread*> parked_;     // not owned: the registry's
  std::atomic<int32_t> maxDevicesPerBlock_{kDefaultMaxDevicesPerBlock};
  std::atomic<int32_t> maxDevices_{kDefaultMaxDevices};
  // While a received block is applied (the server lock serialises them):
  // the configuration file, read once for every device the block adds, and
  // the devices added so far.
  struct SBlockAdditions {
    std::unique_ptr<SIniFileEx> ini;
    int32_t added = 0;
    bool refused = false;
  };
  SBlockAdditions* blockAdditions_ = nullptr;
  SCounterEvent counter_;
  std::atomic<bool> waitReported_{false};  // a wait of this run passed its time-out
  // Set by the thread that starts a run while the run's thread makes device threads.
  std::atomic<uint8_t> threadPriority_{kDefaultPriority};
  uint8_t threadMode_ = kThreadShared;
  std::unique_ptr<SDeviceInterface> registry_;
  std::atomic<int8_t> state_{kStateEmpty};
  // Device name and the libraries it could not load when it was set up.
  // The configuration's [interfaces] section as loaded; under the image lock.
  std::vector<std::pair<std::string, std::string>> loadedInterfaces_;
  mutable std::mutex libraryFailuresMutex_;  // guards libraryFailures_
  // Held while instruments are opened again: by the run's thread at a start
  // and by the opener for an activation. An activation tries it and is
  // refused during a start; a start waits for an activation.
  std::mutex reopenMutex_;
  std::vector<std::pair<std::string, std::string>> libraryFailures_;
  long double repTime_ = 0;  // the runner's thread sets and reads it
  std::string configPath_;
  std::vector<std::pair<std::string, SDeviceCreator>> testTypes_;
  std::vector<std::pair<std::string, SInterfaceCreator>> testInterfaces_;
  // Set by BeginLoad on the loading thread, the opener's until FinishLoad.
  std::unique_ptr<SLoading> loading_;
  std::function<void()> openedHandler_;
  std::function<bool(const std::string&)> activationGate_;
  std::atomic<bool> opening_{false};  // a job of the opener has not finished opening
  // An opener that started the next one from its own handler (a load the
  // handler dispatched) ends here; joined by the next start or the stop.
  std::jthread retiredOpener_;
  std::jthread opener_;
};

template <class F>
void SSpectrometer::ForEachDevice(F&& f) const {
  const SDeviceTable devices = DeviceTable();
  for (SDevice* device : *devices) f(*device);
}

template <class F>
void SSpectrometer::ForEachChannel(F&& f) {
  for (SPulseCommand& command : commands)
    for (SPattern& pattern : command.patterns)
      for (SVirtChannel& channel : pattern.channels) f(channel);
}
