#include "runner/spectrometer.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "core/error.h"
#include "core/ini_file.h"
#include "core/mail_box.h"
#include "core/text_utils.h"
#include "framework/device.h"
#include "framework/device_interface.h"
#include "framework/device_thread.h"
#include "framework/interface.h"
#include "framework/library_binding.h"
#include "framework/system_device.h"
#include "interfaces/bus_interfaces.h"

namespace {

constexpr const char* kSpectrometerSource = "Spectrometer";
constexpr const char* kSection = "spectrometer";
constexpr const char* kSystemName = "System";
constexpr const char* kTypeKey = "DeviceDLL";
constexpr const char* kDisabledKey = "IsDisabled";
// The libraries the lab named for the bus interfaces.
constexpr const char* kInterfacesSection = "interfaces";

SDevice::SLoadedSection SectionAsLoaded(const SIniFileEx& ini, std::string_view section) {
  std::vector<std::string> keys;
  ini.ReadSection(section, keys);
  SDevice::SLoadedSection loaded;
  for (std::string& key : keys) {
    std::string text = ini.ReadString(section, key, "");
    loaded.emplace_back(std::move(key), std::move(text));
  }
  return loaded;
}

bool StartsWithSeparator(std::string_view name) {
  return !name.empty() && (name.front() == '\\' || name.front() == '/');
}

// The directory and the name joined the way configuration names are given:
// a name with a leading separator is appended as it is.
std::string ConfigPath(std::string_view directory, std::string_view file) {
  if (StartsWithSeparator(file)) return std::string(directory) + std::string(file);
  return JoinPath(directory, file);
}

// Transitions of a device's state (rows: current, columns: requested).
// kReopen loads the device from the configuration file again; kBack opens
// the instrument of a device in communication error again, as a run start does.
enum class Change : uint8_t { kSet, kRefuse, kReopen, kBack, kIdle, kClose };
constexpr Change S = Change::kSet, R = Change::kRefuse, O = Change::kReopen, B = Change::kBack,
                 I = Change::kIdle, C = Change::kClose;
// clang-format off
constexpr Change kStateChanges[8][8] = {
    /* 0 disabled        */ {S, R, R, R, O, R, R, R},
    /* 1 comm. error     */ {S, S, R, R, B, R, R, R},
    /* 2 device error    */ {S, R, S, R, I, R, R, R},
    /* 3 suspended       */ {C, R, R, S, S, R, R, R},
    /* 4 idle mode       */ {C, R, R, S, S, S, S, R},
    /* 5 idle requested  */ {R, R, R, R, S, S, S, R},
    /* 6 tune mode       */ {R, R, R, R, S, S, S, R},
    /* 7 run mode        */ {R, R, R, R, R, R, R, R},
};
// clang-format on

}  // namespace

struct SSpectrometer::SLoading {
  std::string directory;
  std::string file;
  std::unique_ptr<SIniFileEx> ini;
  std::vector<std::string> entries;
  std::vector<std::unique_ptr<SDevice>> devices;
};

SSpectrometer::SSpectrometer() {
  ListDeviceTypes({});
  SetUpOwnImages();
}

SSpectrometer::~SSpectrometer() {
  StopOpening();
  UnloadConfiguration();
}

void SSpectrometer::SetUpOwnImages() {
  struct Setup {
    int32_t index;
    const char* name;
    const char* unit;
    double step, minStep;
    int32_t digits;
    double minimum, maximum;
  };
  static constexpr Setup kImages[] = {
      {kRepTimeProp, "RepTime", "s", 1e-6, 1e-7, -7, 1e-6, 100},
      {kTimeProp, "", "s", 1e-9, 1e-10, -9, -1, 1},
      {kPlainProp, "", "", 1e-9, 1e-10, -10, -1, 1},
      {kIntegerProp, "", "", 1, 1, 0, -65536, 65536},
  };
  for (const Setup& s : kImages) {
    SPropImage* image = GetPropImage(kOwnImages, s.index);
    if (!image) continue;
    image->SetFlagWord(static_cast<uint16_t>(image->GetFlagWord() & ~SPropImage::kFlagList));
    image->SetGroupAndName("", s.name);
    image->SetUnit(s.unit);
    image->SetIncrements(s.step, s.minStep, s.digits);
    image->SetRange(s.minimum, s.maximum, true);
  }
}

// ------------------------------------------------------------ configuration

namespace {

bool RefusedWhileOpening(bool opening, const std::string& file) {
  // The devices of the old configuration are still the opener's.
  if (opening)
    SMailBox::Printf(ServerLog, kSpectrometerSource, mlNotice,
                     "Configuration %s is not loaded: instruments are being opened.", file.c_str());
  return opening;
}

}  // namespace

void SSpectrometer::LoadConfiguration(const std::string& directory, const std::string& file) {
  if (RefusedWhileOpening(opening_.load(), file) || !BeginLoad(directory, file)) return;
  OpenLoadedDevices({});
  FinishLoad();
}

void SSpectrometer::StartLoadConfiguration(const std::string& directory, const std::string& file) {
  if (!openedHandler_) return LoadConfiguration(directory, file);
  if (RefusedWhileOpening(opening_.load(), file) || !BeginLoad(directory, file)) return;
  StartOpening([this](std::stop_token stop) { OpenLoadedDevices(stop); });
}

bool SSpectrometer::BeginLoad(const std::string& directory, const std::string& file) {
  if (file.empty()) return false;
  const std::string path = ConfigPath(directory, file);
  configPath_ = path;
  UnloadConfiguration();
  SImageLock lock(*this);
  auto loading = std::make_unique<SLoading>();
  loading->directory = directory;
  loading->file = file;
  loading->ini = std::make_unique<SIniFileEx>(path);
  SIniFileEx& ini = *loading->ini;
  SMailBox::Printf(ServerLog, kSpectrometerSource, mlNotice, "Configuration %s is being loaded.",
                   path.c_str());
  SetConfigFileName(file);
  SetConfigTitle(IniReadString(ini, kSection, "configname", "Unknown"));
  loadedInterfaces_ = SectionAsLoaded(ini, kInterfacesSection);
  States().Mark(kItemTitle);
  States().Mark(kItemFileName);

  InstallBusInterfaces();
  registry_ = std::make_unique<SDeviceInterface>(&ini);
  registry_->SetAcceptCommands(true);
  for (const auto& [typeName, creator] : testInterfaces_)
    registry_->SetTestInterfaceType(typeName, creator);

  auto system = std::make_unique<SSystemDevice>(kSystemName, &ini, registry_.get());
  SSystemDevice* systemDevice = system.get();
  AppendDevice(std::move(system))->SetDeviceNumber(0);
  systemDevice->LoadSettings(&ini);

  IniReadListDefault(ini, loading->entries, kSection, "", "devices");
  if (loading->entries.empty()) {
    SMailBox::Print(ServerLog, kSpectrometerSource, mlWarning,
                    "Create. There is no devices to initialize!");
    return false;
  }
  loading_ = std::move(loading);
  state_.store(kStateLoading);
  return true;
}

void SSpectrometer::OpenLoadedDevices(std::stop_token stop) {
  // Aside from the list and without the image lock: a connect may take
  // seconds, and nobody else sees these devices before FinishLoad.
  SLoading& loading = *loading_;
  for (const std::string& entry : loading.entries) {
    if (stop.stop_requested()) return;
    if (entry == kSystemName) continue;
    try {
      const std::string type = loading.ini->ReadString(entry, kTypeKey, "");
      SMailBox::Printf(ServerLog, kSpectrometerSource, mlNotice, "Initializing %s (%s)...",
                       entry.c_str(), type.c_str());
      if (std::unique_ptr<SDevice> device = CreateDevice(entry, type, loading.ini.get()))
        loading.devices.push_back(std::move(device));
    } catch (const std::exception&) {
      SMailBox::Printf(ServerLog, kSpectrometerSource, mlError,
                       "Error during device '%s' initialization.", entry.c_str());
    }
  }
}

void SSpectrometer::FinishLoad() {
  const std::unique_ptr<SLoading> loading = std::move(loading_);
  {
    SImageLock lock(*this);
    for (std::unique_ptr<SDevice>& device : loading->devices) {
      device->SetDeviceNumber(GetDeviceCount());
      AppendDevice(std::move(device));
    }
    LoadPulseConfig(loading->directory, GetPulseConfigFileName(loading->file));
    States().Mark(kItemDeviceCount);
  }
  ApplyOutputPolarities();
  ForEachDevice([](SDevice& device) {
    if (device.GetState() < SDeviceImage::kStateIdle) return;
    device.ClearDeleting();
    device.ResetOutputs();
  });
  state_.store(kStateReady);
  // Told now rather than when a run is asked for.
  if (const std::string reason = NotReadyReason(); !reason.empty())
    SMailBox::Printf(ServerLog, kSpectrometerSource, mlError,
                     "Spectrometer is not ready to run: %s", reason.c_str());
}

bool SSpectrometer::StartOpening(std::function<void(std::stop_token)> job) {
  if (opening_.exchange(true)) return false;
  // The last opener has called its handler: at most it is returning. One
  // that starts this job from its own handler cannot join itself.
  const auto self = std::this_thread::get_id();
  if (retiredOpener_.joinable() && retiredOpener_.get_id() != self) retiredOpener_.join();
  if (opener_.joinable()) {
    if (opener_.get_id() == self)
      retiredOpener_ = std::move(opener_);
    else
      opener_.join();
  }
  opener_ = std::jthread([this, job = std::move(job)](std::stop_token stop) {
    try {
      job(stop);
    } catch (const std::exception& e) {
      SMailBox::Printf(ServerLog, kSpectrometerSource, mlError,
                       "Error '%s' while instruments were opened.", e.what());
    }
    if (!stop.stop_requested()) openedHandler_();
  });
  return true;
}

bool SSpectrometer::FinishOpening() {
  const bool load = loading_ != nullptr;
  if (load) FinishLoad();
  opening_.store(false);
  return load;
}

void SSpectrometer::StopOpening() {
  const bool waiting = opening_.load();
  if (waiting) SSessionStop::Raise();
  for (std::jthread* thread : {&opener_, &retiredOpener_}) {
    if (!thread->joinable() || thread->get_id() == std::this_thread::get_id()) continue;
    thread->request_stop();
    thread->join();
  }
  if (waiting) SSessionStop::Lower();
}

std::unique_ptr<SDevice> SSpectrometer::CreateDevice(std::string_view section,
                                                     std::string_view keyword, SIniFileEx* ini) {
  const SDeviceCreator create = FindCreator(keyword);
  if (!create) {
    SMailBox::Printf(ServerLog, kSpectrometerSource, mlError, "Create. Unknown device '%s'.",
                     std::string(keyword).c_str());
    return nullptr;
  }
  std::unique_ptr<SDevice> device = create(section, ini, registry_.get());
  if (!device) return nullptr;
  device->SetTypeKeyword(std::string(keyword));
  if (ini) device->SetLoadedSection(SectionAsLoaded(*ini, section));
  const bool disabled = ini && ini->ReadBool(section, kDisabledKey, false);
  if (registry_) device->SetThread(registry_->CreateThread(kFactoryPriority));
  device->NoteBuilt();
  if (disabled)
    device->SDeviceImage::SetState(SDeviceImage::kStateDisabled);
  else
    SetUpDevice(*device, ini);
  return device;
}

void SSpectrometer::SetUpDevice(SDevice& device, SIniFileEx* ini) {
  SMissingLibraries missing;
  device.LoadSettings(ini);
  std::string libraries;
  for (const std::string& library : missing.Names())
    libraries += (libraries.empty() ? "" : ", ") + library;
  // A driver whose library is missing stays disabled or in error.
  const bool kept = !libraries.empty() && device.GetState() < SDeviceImage::kStateSuspended;
  {
    std::lock_guard lock(libraryFailuresMutex_);
    std::erase_if(libraryFailures_, [&](const auto& f) { return f.first == device.GetName(); });
    if (kept) libraryFailures_.emplace_back(device.GetName(), libraries);
  }
  if (kept)
    SMailBox::Printf(ServerLog, kSpectrometerSource, mlError,
                     "Device '%s' cannot work: %s could not be loaded.", device.GetName().c_str(),
                     libraries.c_str());
}

std::string SSpectrometer::NotReadyReason() const {
  if (IsLoading()) return "the instruments of the configuration are being opened.";
  // A copy: the devices are looked at under the image's lock, which is taken
  // before this one where devices are set up.
  std::vector<std::pair<std::string, std::string>> failures;
  {
    std::lock_guard lock(libraryFailuresMutex_);
    failures = libraryFailures_;
  }
  std::string reason;
  for (const auto& [deviceName, libraries] : failures) {
    // A device that works since, or is gone, no longer counts.
    const SDevice* device = GetDevice(FindDeviceIndex(deviceName));
    if (!device || device->GetState() >= SDeviceImage::kStateSuspended) continue;
    reason += (reason.empty() ? "device '" : "; device '") + deviceName + "' needs " + libraries +
              ", which could not be loaded";
  }
  return reason.empty() ? reason : reason + ".";
}

SDeviceCreator SSpectrometer::FindCreator(std::string_view keyword) const {
  for (const auto& [testKeyword, creator] : testTypes_)
    if (testKeyword == keyword) return creator;
  return FindDeviceCreator(keyword);
}

void SSpectrometer::SetTestDeviceType(std::string keyword, SDeviceCreator creator) {
  testTypes_.emplace_back(std::move(keyword), creator);
}

void SSpectrometer::SetTestInterfaceType(std::string typeName, SInterfaceCreator creator) {
  testInterfaces_.emplace_back(std::move(typeName), std::move(creator));
}

bool SSpectrometer::SaveConfiguration(const std::string& directory, const std::string& file) {
  std::string path = StartsWithSeparator(file) ? directory + file
                                               : JoinPath(directory, ChangeExtension(file, "cfg"));
  path = ChangeExtension(path, "cfg");
  const std::string folder = PathDirectory(path);
  if (folder != path && !folder.empty() && !CreateDirectoryPath(folder)) {
    SMailBox::Printf(ServerLog, kSpectrometerSource, mlError,
                     "Error 'Can't create the directory %s' during configuration file saving.",
                     folder.c_str());
    return false;
  }
  try {
    SImageLock lock(*this);
    SIniFileEx ini(path);
    IniWriteString(ini, kSection, "configname", GetConfigTitle());
    std::string names;
    for (int32_t i = 1; i < GetDeviceCount(); ++i) {
      SDevice* device = GetDevice(i);
      const std::string& deviceName = device->GetName();
      names += deviceName + " ";
      ini.WriteString(deviceName, kTypeKey, device->GetTypeKeyword());
      ini.WriteBool(deviceName, kDisabledKey, device->GetState() == SDeviceImage::kStateDisabled);
      if (device->GetState() < SDeviceImage::kStateSuspended) {
        // What it holds is not known: it goes back as it was loaded, so that
        // a new file keeps the lab's instrument whole.
        SMailBox::Printf(ServerLog, kSpectrometerSource, mlNotice,
                         "Device %s state: %s. Device parameters will not be saved.",
                         deviceName.c_str(), device->GetStateName());
        for (const auto& [key, text] : device->GetLoadedSection())
          if (!SameText(key, kTypeKey) && !SameText(key, kDisabledKey))
            ini.WriteString(deviceName, key, text);
        continue;
      }
      device->WriteConfigKeys(&ini);
      for (int32_t p = 0; p < device->GetPropCount(); ++p) device->WritePropertyKey(&ini, p, true);
    }
    // A new file names the libraries the loaded one did.
    for (const auto& [key, text] : loadedInterfaces_)
      ini.WriteString(kInterfacesSection, key, text);
    if (registry_) registry_->EmptyHandlerB(&ini);
    ini.WriteString(kSection, "devices", names);
    ini.UpdateFile();
  } catch (const std::exception& e) {
    SMailBox::Printf(ServerLog, kSpectrometerSource, mlError,
                     "Error '%s' during configuration file saving.", e.what());
    return false;
  }
  return true;
}

void SSpectrometer::UnloadConfiguration() {
  {
    std::lock_guard lock(libraryFailuresMutex_);
    libraryFailures_.clear();
  }
  try {
    ForEachDevice([](SDevice& device) { device.ApplyUnloadValues(nullptr); });
    if (registry_) {
      registry_->SetAcceptCommands(false);
      // Joins every device thread: nothing of theirs runs after it.
      registry_->TerminateThreads();
    }
    commonThread_ = nullptr;
    parked_.clear();
    ClearDevices();
    // Devices of a load whose opening was stopped.
    loading_.reset();
  } catch (const std::exception& e) {
    SMailBox::Printf(ServerLog, kSpectrometerSource, mlError,
                     "Error '%s' during configuration unloading. Device deletion.", e.what());
  }
  state_.store(kStateEmpty);
  try {
    SetConfigTitle({});
    States().Mark(kItemTitle);
    registry_.reset();
    SMailBox::Print(ServerLog, kSpectrometerSource, mlNotice, "Configuration is unloaded.");
  } catch (const std::exception& e) {
    SMailBox::Printf(ServerLog, kSpectrometerSource, mlError,
                     "Error '%s' during configuration unloading: Interface unloading.", e.what());
  }
}

void SSpectrometer::ListDeviceTypes(std::string_view) {
  std::vector<std::string>& types = DeviceTypes();
  types.clear();
  for (std::string_view keyword : DeviceTypeList()) types.emplace_back(keyword);
  States().Mark(kItemDeviceTypes);
}

std::unique_ptr<SDeviceImage> SSpectrometer::NewDeviceImage(std::string_view section,
                                                            std::string_view type) {
  if (!blockAdditions_) {
    // Without a configuration the device reads its section from an empty
    // ini held in memory.
    SIniFileEx ini(GetConfigPath());
    return CreateDevice(section, type, &ini);
  }
  SBlockAdditions& block = *blockAdditions_;
  // Each device gets a thread of its own: a peer's block may not add them
  // without bound.
  if (block.added >= maxDevicesPerBlock_.load()) {
    if (!block.refused)
      SMailBox::Printf(ServerLog, kSpectrometerSource, mlNotice,
                       "A block may add %d devices; device '%s' and those after it are not "
                       "added.",
                       static_cast<int>(maxDevicesPerBlock_.load()), std::string(section).c_str());
    block.refused = true;
    return nullptr;
  }
  if (GetDeviceCount() >= maxDevices_.load()) {
    if (!block.refused)
      SMailBox::Printf(ServerLog, kSpectrometerSource, mlNotice,
                       "The spectrometer may hold %d devices; device '%s' and those after it "
                       "are not added.",
                       static_cast<int>(maxDevices_.load()), std::string(section).c_str());
    block.refused = true;
    return nullptr;
  }
  if (!block.ini) block.ini = std::make_unique<SIniFileEx>(GetConfigPath());
  std::unique_ptr<SDevice> device = CreateDevice(section, type, block.ini.get());
  if (device) ++block.added;
  return device;
}

void SSpectrometer::RemoveDevice(int32_t position) {
  const std::string deviceName = GetDeviceName(position);
  SMailBox::Printf(ServerLog, kSpectrometerSource, mlNotice, "Device %s is being deleted.",
                   deviceName.c_str());
  SDevice* device = GetDevice(position);
  SDeviceThread* thread = device ? device->GetThread() : nullptr;
  // The device leaves its thread's queue as it goes (its destructor).
  SSpecImage::RemoveDevice(position);
  // A thread of its own ends with it; a shared one stays for the others.
  if (!thread || !registry_ || thread == commonThread_) return;
  bool shared = false;
  ForEachDevice([&](SDevice& other) {
    if (other.GetThread() == thread) shared = true;
  });
  if (!shared) registry_->RemoveThread(thread);
}

void SSpectrometer::SetDeviceState(SDeviceImage* image, int8_t requested) {
  auto* device = dynamic_cast<SDevice*>(image);
  if (!device) return;
  const int8_t current = device->GetState();
  if (current < 0 || current > 7 || requested < 0 || requested > 7) return;
  if (requested == SDeviceImage::kStateDisabled) {
    // Disabled by the user, it keeps nothing from running.
    std::lock_guard lock(libraryFailuresMutex_);
    std::erase_if(libraryFailures_, [&](const auto& f) { return f.first == device->GetName(); });
  }
  switch (kStateChanges[current][requested]) {
    case Change::kSet: SSpecImage::SetDeviceState(device, requested); break;
    case Change::kReopen: ActivateDevice(*device, true); break;
    case Change::kBack: ActivateDevice(*device, false); break;
    case Change::kIdle: device->ResetToIdle(); break;
    case Change::kClose:
      device->Close();
      SSpecImage::SetDeviceState(device, requested);
      break;
    case Change::kRefuse:
      SMailBox::Printf(ServerLog, kSpectrometerSource, mlWarning,
                       "Device %s: The change from status %s to status %s is not allowed",
                       device->GetName().c_str(), SDeviceImage::StateName(current),
                       SDeviceImage::StateName(requested));
      break;
  }
}

void SSpectrometer::ActivateDevice(SDevice& device, bool reload) {
  {
    const std::unique_lock reopening(reopenMutex_, std::try_to_lock);
    if (!reopening) {
      SMailBox::Printf(ServerLog, kSpectrometerSource, mlNotice,
                       "Device %s: the instrument is being opened for a start.",
                       device.GetName().c_str());
      return;
    }
    if (!openedHandler_) return OpenDevice(device, reload);
  }
  if (activationGate_ && !activationGate_(device.GetName())) return;
  // The caller's lock is not held while a connect waits: the device stays
  // in the list, which nobody changes before the handler has run.
  SDevice* opened = &device;
  if (StartOpening([this, opened, reload](std::stop_token) {
        const std::lock_guard reopening(reopenMutex_);
        OpenDevice(*opened, reload);
      }))
    return;
  SMailBox::Printf(ServerLog, kSpectrometerSource, mlNotice,
                   "Device %s: another instrument is being opened; the device is not activated.",
                   device.GetName().c_str());
}

void SSpectrometer::OpenDevice(SDevice& device, bool reload) {
  if (!reload) return ReopenDevice(device);
  SIniFileEx ini(GetConfigPath());
  SetUpDevice(device, &ini);
}

void SSpectrometer::Serialize(SSerialBlock& block, bool changedOnly) {
  SItemList items;
  {
    SImageLock lock(*this);
    SSerialBlock image;
    SSpecImage::Serialize(image, changedOnly);
    STCPIPSerialBlock::UnpackItems(image, items);
    SPulseConfig::WriteItems(items, changedOnly);
  }
  STCPIPSerialBlock::PackItems(block, items);
}

uint32_t SSpectrometer::Deserialize(const SSerialBlock& block) {
  const uint32_t image = DeserializeImage(block);
  return image | ApplyPulseConfigBlock(block);
}

uint32_t SSpectrometer::DeserializeImage(const SSerialBlock& block) {
  SBlockAdditions additions;
  blockAdditions_ = &additions;
  struct SEnd {
    SBlockAdditions*& at;
    ~SEnd() { at = nullptr; }
  } end{blockAdditions_};
  return SSpecImage::Deserialize(block);
}

void SSpectrometer::Load(const std::string& directory, const std::string& file) {
  LoadPulseConfig(directory, file);
}

void SSpectrometer::LoadPulseConfig(const std::string& directory, const std::string& file) {
  SPulseConfig::Load(directory, file);
  const bool keep = keepDwellTime != 0;
  if (SPropImage* time = GetPropImage(kOwnImages, kTimeProp)) {
    time->SetIncrements(keep ? static_cast<double>(dwellTime) : 1e-9,
                        keep ? static_cast<double>(dwellTime) : 0.0, significantDigit);
    time->MarkAllChanged();
  }
  if (SPropImage* rep = GetPropImage(kOwnImages, kRepTimeProp)) {
    rep->SetLimits(static_cast<double>(minRepTime), static_cast<double>(maxRepTime));
    rep->SetIncrements(rep->GetStep(), rep->GetMinStep(), significantDigit);
    rep->MarkAllChanged();
  }
  ResolveChannels();
}

uint32_t SSpectrometer::ApplyPulseConfigBlock(const SSerialBlock& block) {
  const uint32_t mask = SPulseConfig::Deserialize(block);
  if (!(mask & pcTiming)) return mask;
  constexpr int kDwellItem = 66, kKeepItem = 67, kDigitItem = 76, kMinRepItem = 68,
                kMaxRepItem = 69;
  if (itemChanges.Get(kDwellItem) != kItemUnchanged ||
      itemChanges.Get(kKeepItem) != kItemUnchanged) {
    const bool keep = keepDwellTime != 0;
    if (SPropImage* time = GetPropImage(kOwnImages, kTimeProp)) {
      time->SetIncrements(keep ? static_cast<double>(dwellTime) : 1e-9,
                          keep ? static_cast<double>(dwellTime) : 1e-10, significantDigit);
      time->MarkAllChanged();
    }
    MarkItem(kDigitItem);
    MarkItem(kDwellItem);
    MarkItem(kKeepItem);
  }
  if (itemChanges.Get(kMinRepItem) != kItemUnchanged ||
      itemChanges.Get(kMaxRepItem) != kItemUnchanged) {
    if (SPropImage* rep = GetPropImage(kOwnImages, kRepTimeProp)) {
      rep->SetRange(static_cast<double>(minRepTime), static_cast<double>(maxRepTime), true);
      rep->MarkAllChanged();
    }
  }
  return mask;
}

std::string SSpectrometer::GetPulseConfigFileName(std::string_view name) {
  return ChangeExtension(name, "cfp");
}

std::string SSpectrometer::GetConfigFileName(std::string_view name) {
  return ChangeExtension(name, "cfg");
}

std::string SSpectrometer::GetConfigPath() const { return configPath_; }

// ------------------------------------------------------------ devices

SDevice* SSpectrometer::GetDevice(int32_t index) const {
  // Every device of the list was made by the factory or is the System device.
  return static_cast<SDevice*>(SSpecImage::GetDevice(index));
}

SSpectrometer::SDeviceTable SSpectrometer::DeviceTable() const {
  // Taken several times a point while the list stays as it is: each thread
  // keeps its last copy and takes the lock only once the list has changed.
  struct SCopy {
    uint64_t version = 0;  // no list has 0
    SDeviceTable devices;
  };
  thread_local SCopy copy;
  if (copy.version == ListVersion()) return copy.devices;
  SImageLock lock(*this);
  auto devices = std::make_shared<std::vector<SDevice*>>();
  devices->reserve(LockedDevices().size());
  // Every device of the list was made by the factory or is the System device.
  for (const auto& device : LockedDevices())
    devices->push_back(static_cast<SDevice*>(device.get()));
  copy.version = ListVersion();
  copy.devices = std::move(devices);
  return copy.devices;
}

int32_t SSpectrometer::FindDeviceIndex(std::string_view deviceName) const {
  for (int32_t i = 0; i < GetDeviceCount(); ++i)
    if (GetDeviceName(i) == deviceName) return i;
  return -1;
}

SDeviceProp* SSpectrometer::GetDeviceProperty(int32_t device, int32_t property) const {
  const SDevice* d = GetDevice(device);
  return d ? d->GetProperty(property) : nullptr;
}

bool SSpectrometer::CountChangedDevices() {
  bool changed = false;
  ForEachDevice([&](SDevice& device) {
    if (device.HasChangedProperty()) changed = true;
  });
  if (changed) {
    // Under the image lock, which the tick serialises and resets under. Only
    // the changed devices' changed properties go out: marking the device
    // list would send every device whole at every tick of a run.
    SImageLock lock(*this);
    SetChangeMask(GetChangeMask() | kImageChangedHere);
  }
  return changed;
}

void SSpectrometer::SetThreadMode(uint8_t mode) {
  if (mode == threadMode_) return;
  threadMode_ = mode;
  ForEachDevice([](SDevice& device) { device.MarkDeleting(); });
  if (registry_) {
    // A run in the runner's thread would otherwise join every device thread
    // at its start and start them all again at its end.
    if (mode != kThreadPerDevice) ParkOwnThreads();
    registry_->TerminateThreads(parked_);
    // The commands still queued on the old threads run here once, in discard
    // mode (a stopped thread no longer accepts), and each is counted down.
    // Moved to the new threads after the reset below, they would be counted
    // down a second time and could release a waiter early.
    for (std::size_t i = 0; i < registry_->GetThreadCount(); ++i)
      registry_->GetThread(i)->ProcessAll();
  }
  counter_.SetCount(0);
  counter_.Resume();
  commonThread_ = nullptr;
  if (registry_) {
    if (mode == kThreadsInCaller || mode == kThreadShared) {
      // In the runner's thread no thread is started only to be joined.
      commonThread_ = registry_->GetMainThread(threadPriority_, mode != kThreadsInCaller);
      if (mode == kThreadsInCaller) {
        // Its queue is worked off by ProcessCommonQueue in the runner.
        commonThread_->Stop();
        commonThread_->SetAcceptCommands(true);
      }
    }
    ForEachDevice([&](SDevice& device) {
      SDeviceThread* thread = commonThread_;
      if (!thread) thread = TakeParkedThread(device.GetName());
      if (!thread) {
        thread = registry_->CreateThread(threadPriority_);
        thread->SetName(device.GetName());
      }
      device.SetThread(thread);
    });
    if (!commonThread_) {
      // Threads of devices removed meanwhile.
      for (SDeviceThread* thread : parked_) registry_->RemoveThread(thread);
      parked_.clear();
    }
    registry_->RemoveTerminatedThreads();
  }
  ForEachDevice([](SDevice& device) { device.ClearDeleting(); });
}

void SSpectrometer::ParkOwnThreads() {
  ForEachDevice([&](SDevice& device) {
    SDeviceThread* thread = device.GetThread();
    // Also the threads a loaded configuration starts with, one per device.
    if (!thread || thread == commonThread_ || !registry_->HasThread(thread) ||
        thread->IsStopped() || std::find(parked_.begin(), parked_.end(), thread) != parked_.end())
      return;
    // Not accepting, the thread runs what is still queued in discard mode
    // and counts it down itself, as a stopped one would have it run here.
    thread->SetAcceptCommands(false);
    // One that does not run dry in time is ended like any other.
    if (!thread->WaitDrained(SDeviceInterface::kDrainWait)) return;
    thread->SetName(device.GetName());
    parked_.push_back(thread);
  });
}

SDeviceThread* SSpectrometer::TakeParkedThread(const std::string& deviceName) {
  const auto it = std::find_if(parked_.begin(), parked_.end(), [&](SDeviceThread* thread) {
    return thread->GetName() == deviceName;
  });
  if (it == parked_.end()) return nullptr;
  SDeviceThread* thread = *it;
  parked_.erase(it);
  thread->SetPriority(threadPriority_);
  thread->SetAcceptCommands(true);
  return thread;
}

void SSpectrometer::SetDeviceThreadPriority(uint8_t priority) {
  threadPriority_ = priority;
  // Every device thread, also those made one per device.
  if (registry_) registry_->SetThreadPriority(priority);
}

void SSpectrometer::ProcessCommonQueue() {
  if (commonThread_ && commonThread_->IsStopped()) commonThread_->ProcessAll();
}

bool SSpectrometer::CheckDevicesReady(bool reopening) {
  for (int32_t i = 0; i < GetDeviceCount(); ++i) {
    SDevice* device = GetDevice(i);
    if (!device) continue;
    const int8_t state = device->GetState();
    if (state >= SDeviceImage::kStateIdle) continue;
    if (reopening && (state == SDeviceImage::kStateCommError || device->IsConnectionLost()))
      continue;
    if (state == SDeviceImage::kStateSuspended) {
      SMailBox::Printf(ServerLog, kSpectrometerSource, mlWarning, "Device '%s' is suspended.",
                       device->GetName().c_str());
    } else if (state == SDeviceImage::kStateDisabled) {
      SMailBox::Printf(ServerLog, kSpectrometerSource, mlWarning, "Device '%s' is disabled.",
                       device->GetName().c_str());
    } else {
      return false;
    }
  }
  return true;
}

void SSpectrometer::LogDeviceStates() {
  ForEachDevice([](SDevice& device) { device.LogStateChange(); });
}
