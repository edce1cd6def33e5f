#include "framework/device_interface.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "core/mail_box.h"
#include "framework/library_binding.h"

namespace {

constexpr const char* kDeviceInterfaceSource = "SDeviceInterface";
// Unloading reports under the registry's second name, which log filters know.
constexpr const char* kUnloadSource = "DeviceInterface";

}  // namespace

SDeviceInterface::SDeviceInterface(SIniFileEx* /*ini*/) {}

SDeviceInterface::~SDeviceInterface() {
  try {
    DeleteThreads();
  } catch (...) {
    SMailBox::Printf(ServerLog, kDeviceInterfaceSource, mlError, "Error during: %s.",
                     "Threads removing");
  }
  try {
    UnloadInterfaces();
  } catch (...) {
    SMailBox::Printf(ServerLog, kDeviceInterfaceSource, mlError, "Error during: %s.",
                     "Interface removing");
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
    SMailBox::Printf(ServerLog, kDeviceInterfaceSource, mlWarning, "Interface %s already exists.",
                     name.c_str());
    return false;
  }
  std::unique_ptr<SInterface> module = NewModule(ini, typeName);
  if (!module) {
    SMailBox::Printf(ServerLog, kDeviceInterfaceSource, mlError, "Interface %s was not found.",
                     name.c_str());
    return false;
  }
  modules_.push_back(std::move(module));
  SMailBox::Printf(ServerLog, kDeviceInterfaceSource, mlNotice, "Interface %s is added.",
                   name.c_str());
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
  SMailBox::Printf(ServerLog, kDeviceInterfaceSource, mlError,
                   "Interface %s for device %s was not loaded.", type.c_str(), device.c_str());
  // The library is named where it failed to open, with the module's first device.
  SMissingLibraries::Note("interface " + type);
  return nullptr;
}

void SDeviceInterface::CloseSession(const SInterfaceSession* session) {
  if (!session) return;
  std::lock_guard lock(mutex_);
  for (const auto& module : modules_)
    if (module->RemoveSession(session)) return;
}

bool SDeviceInterface::SessionGone(std::string_view deviceName) const {
  std::lock_guard lock(mutex_);
  for (const auto& module : modules_)
    for (std::size_t i = 0; i < module->GetSessionCount(); ++i) {
      const SInterfaceSession* session = module->GetSession(static_cast<int32_t>(i));
      if (session && session->GetName() == deviceName && session->PeerGone()) return true;
    }
  return false;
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

SDeviceThread* SDeviceInterface::CreateThread(int32_t priority, bool start) {
  auto thread = std::make_unique<SDeviceThread>(std::string(), start);
  thread->SetPriority(priority);
  std::lock_guard lock(threadsMutex_);
  threads_.push_back(std::move(thread));
  return threads_.back().get();
}

std::size_t SDeviceInterface::FindThread(std::string_view name) const {
  std::lock_guard lock(threadsMutex_);
  for (std::size_t i = 0; i < threads_.size(); ++i)
    if (threads_[i]->GetName() == name) return i;
  return threads_.size();
}

SDeviceThread* SDeviceInterface::GetMainThread(int32_t priority, bool start) {
  std::lock_guard lock(threadsMutex_);
  const std::size_t at = FindThread(kMainThreadName);
  if (at < threads_.size()) return threads_[at].get();
  SDeviceThread* thread = CreateThread(priority, start);
  thread->SetName(kMainThreadName);
  return thread;
}

bool SDeviceInterface::HasThread(const SDeviceThread* thread) const {
  std::lock_guard lock(threadsMutex_);
  return std::any_of(threads_.begin(), threads_.end(),
                     [&](const auto& t) { return t.get() == thread; });
}

std::size_t SDeviceInterface::GetThreadCount() const {
  std::lock_guard lock(threadsMutex_);
  return threads_.size();
}

SDeviceThread* SDeviceInterface::GetThread(std::size_t index) const {
  std::lock_guard lock(threadsMutex_);
  return index < threads_.size() ? threads_[index].get() : nullptr;
}

void SDeviceInterface::LogThreads() const {
  std::lock_guard lock(threadsMutex_);
  for (std::size_t i = 0; i < threads_.size(); ++i)
    SMailBox::Printf(ServerLog, kDeviceInterfaceSource, mlNotice, "Thread %d: 0x%llx %s",
                     static_cast<int>(i),
                     static_cast<unsigned long long>(threads_[i]->GetSystemId()),
                     threads_[i]->GetStateText().c_str());
}

void SDeviceInterface::SetThreadPriority(int32_t priority) {
  std::lock_guard lock(threadsMutex_);
  for (const auto& thread : threads_) thread->SetPriority(priority);
}

void SDeviceInterface::SetAcceptCommands(bool accept) {
  std::lock_guard lock(threadsMutex_);
  // Each thread switches under its queue lock: once this returns, a push
  // that got in is queued and every later one is dropped, so the drain
  // below sees every command it has to wait for.
  for (const auto& thread : threads_) thread->SetAcceptCommands(accept);
  if (accept) return;
  for (const auto& thread : threads_) {
    if (!thread->WaitDrained(kDrainWait))
      SMailBox::Printf(
          ServerLog, kUnloadSource, mlError,
          "SetAcceptCommands(false). Waiting is cancelled. Device queue '%s' is not empty.",
          thread->GetName().c_str());
  }
}

void SDeviceInterface::RemoveThread(SDeviceThread* thread) {
  std::unique_ptr<SDeviceThread> owned;
  {
    std::lock_guard lock(threadsMutex_);
    const auto it = std::find_if(threads_.begin(), threads_.end(),
                                 [&](const auto& t) { return t.get() == thread; });
    if (it == threads_.end()) return;
    owned = std::move(*it);
    threads_.erase(it);
  }
  owned->Stop();
}

void SDeviceInterface::DeleteThreads() {
  while (SDeviceThread* first = GetThread(0)) RemoveThread(first);
}

void SDeviceInterface::TerminateThreads(const std::vector<SDeviceThread*>& keep) {
  std::lock_guard lock(threadsMutex_);
  for (const auto& thread : threads_) {
    if (std::find(keep.begin(), keep.end(), thread.get()) != keep.end()) continue;
    thread->Stop();
    thread->SetName(kTerminatedName);
  }
}

void SDeviceInterface::RemoveTerminatedThreads() {
  std::vector<std::unique_ptr<SDeviceThread>> gone;
  {
    std::lock_guard lock(threadsMutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if ((*it)->GetName().find(kTerminatedName) != std::string::npos) {
        gone.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
}
