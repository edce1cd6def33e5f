/*
 * Supplies the default behaviour of bus modules and their sessions, the process-wide stop signal
 * and the wrappers round the dynamic loader. NewSession stores what the virtual CreateSession
 * returns; RemoveSession and CloseAllSessions destroy it under the module's recursive mutex. The
 * base session transfers nothing and reports failure for it, so a derived class overrides what its
 * bus can do. The stop signal keeps a flag and an eventfd in step, so that polling and slicing
 * waits see the same state.
 */
#include "framework/interface.h"

#include <dlfcn.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <exception>

#include "core/ini_file.h"
#include "core/mail_box.h"
#include "framework/library_binding.h"

namespace {

constexpr const char* kInterfaceSource = "Interface";
constexpr const char* kLibrarySection = "interfaces";

// Copies the text at once, since a later loader call may overwrite it. Reading it also clears the
// pending error, so a second call gives an empty string.
std::string LastDlError() {
  const char* text = dlerror();
  return text ? text : "";
}

}  // namespace

// ---------------------------------------------------------------------------
// SInterfaceSession

SInterfaceSession::SInterfaceSession(SInterface* owner, int32_t number, std::string_view deviceName,
                                     SIniFileEx* /*ini*/)
    : name_(deviceName), number_(number), interface_(owner) {}

// The qualified call names the base version outright; an override could not run here, as the
// derived part is already gone.
SInterfaceSession::~SInterfaceSession() { SInterfaceSession::CloseCommandWindow(); }

bool SInterfaceSession::IsOpen() const { return open_.load(); }

SConfigKey* SInterfaceSession::DefineConfigKey(std::string_view name, std::string_view value,
                                               std::string_view help, bool /*apply*/) {
  SConfigKey* key = nullptr;
  // One entry per name: defining a key again changes it in place, so pointers handed out earlier
  // show the new value and help.
  for (auto& k : keys_) {
    if (k.Name == name) {
      key = &k;
      break;
    }
  }
  if (!key) {
    key = &keys_.emplace_back();
    key->Name = name;
  }
  key->Value = value;
  key->Help = help;
  return key;
}

void SInterfaceSession::ApplyOptions(std::string_view /*options*/) {}

std::string SInterfaceSession::GetInfoText() { return {}; }

std::string SInterfaceSession::GetStateText() { return {}; }

SCommandWindow* SInterfaceSession::OpenCommandWindow(void* /*owner*/) {
  return commandWindow_.get();
}

void SInterfaceSession::CloseCommandWindow() {
  // The window is gone when its destructor returns; nothing to wait for.
  commandWindow_.reset();
}

bool SInterfaceSession::WriteBinary(const void*, std::size_t, const void*, std::size_t) {
  return false;
}

bool SInterfaceSession::ReadBinary(void*, std::size_t&, int32_t) { return false; }

bool SInterfaceSession::Reopen() { return IsOpen(); }

void SInterfaceSession::Disconnect() {}

void SInterfaceSession::FlushInput() {}

bool SInterfaceSession::PeerGone() const { return false; }

// ---------------------------------------------------------------------------
// SSessionStop

namespace {

struct SStopSignal {
  std::atomic<bool> raised{false};
  // Non-blocking, so that the read in Lower returns at once on a zero counter instead of hanging
  // with the mutex held.
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::mutex mutex;  // orders the raise and lower of the descriptor
};

SStopSignal& StopSignal() {
  static SStopSignal signal;
  return signal;
}

}  // namespace

void SSessionStop::Raise() {
  SStopSignal& s = StopSignal();
  std::lock_guard lock(s.mutex);
  // Only the step from lowered to raised writes to the descriptor. The flag changes before the
  // descriptor is checked, so Raised() is right even without one.
  if (s.raised.exchange(true)) return;
  const uint64_t one = 1;
  // An eventfd at its limit would refuse the write, and is readable anyway.
  if (s.fd < 0) return;
  const ssize_t written = ::write(s.fd, &one, sizeof one);
  static_cast<void>(written);
}

void SSessionStop::Lower() {
  SStopSignal& s = StopSignal();
  std::lock_guard lock(s.mutex);
  if (!s.raised.exchange(false)) return;
  uint64_t count = 0;
  // Nothing pending leaves nothing to read.
  if (s.fd < 0) return;
  // One read sets the whole counter back to zero, after which poll() no longer reports the
  // descriptor as readable.
  const ssize_t taken = ::read(s.fd, &count, sizeof count);
  static_cast<void>(taken);
}

bool SSessionStop::Raised() { return StopSignal().raised.load(); }

int SSessionStop::Descriptor() { return StopSignal().fd; }

SConfigKey* SInterfaceSession::ReadConfigKey(SIniFileEx* ini, std::string_view section,
                                             std::string_view keyName, std::string_view def,
                                             bool apply) {
  const std::string value = ini ? IniReadString(*ini, section, keyName, def) : std::string(def);
  return DefineConfigKey(keyName, value, {}, apply);
}

SConfigKey* SInterfaceSession::GetConfigKey(int32_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= keys_.size()) return nullptr;
  return &keys_[static_cast<std::size_t>(index)];
}

// ---------------------------------------------------------------------------
// SInterface

SInterface::SInterface() = default;

SInterface::~SInterface() {
  // An exception leaving a destructor would end the process, so it becomes a log line here. If the
  // derived destructor has already closed the sessions, the list is empty and this does nothing.
  try {
    CloseAllSessions();
  } catch (const std::exception& e) {
    SMailBox::Printf(ServerLog, kInterfaceSource, mlError,
                     "%s. Error '%s' during interface deletion.", name_.c_str(), e.what());
  } catch (...) {
    SMailBox::Printf(ServerLog, kInterfaceSource, mlError,
                     "%s. Error '%s' during interface deletion.", name_.c_str(), "unknown");
  }
}

bool SInterface::IsLoaded() const { return loaded_.load(); }

std::string SInterface::GetSessionInfo(int32_t index) {
  SInterfaceSession* session = GetSession(index);
  return session ? session->GetInfoText() : std::string();
}

std::unique_ptr<SInterfaceSession> SInterface::CreateSession(std::string_view, SIniFileEx*,
                                                             int32_t) {
  return nullptr;
}

SInterfaceSession* SInterface::NewSession(std::string_view deviceName, SIniFileEx* ini,
                                          int32_t number) {
  std::lock_guard lock(mutex_);
  // CreateSession runs with the mutex held, so other threads wait for it, while an override may
  // still call the module's own methods because the mutex is recursive. If it throws, the list
  // stays as it was.
  sessions_.push_back(CreateSession(deviceName, ini, number));
  return sessions_.back().get();
}

// The index is a position in the list, not the session's number: once an entry is erased, those
// behind it move down by one. The module keeps ownership, so the pointer is good only until the
// session is removed.
SInterfaceSession* SInterface::GetSession(int32_t index) const {
  std::lock_guard lock(mutex_);
  if (index < 0 || static_cast<std::size_t>(index) >= sessions_.size()) return nullptr;
  return sessions_[static_cast<std::size_t>(index)].get();
}

std::size_t SInterface::GetSessionCount() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

bool SInterface::RemoveSession(const SInterfaceSession* session) {
  std::unique_ptr<SInterfaceSession> removed;
  {
    std::lock_guard lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->get() == session) {
        // Taken out of the list before it is destroyed, so a session destructor that calls back
        // into the module on this thread no longer finds it.
        removed = std::move(*it);
        sessions_.erase(it);
        break;
      }
    }
    if (!removed) return false;
    // Destroyed under the lock, so nobody finds a half-destroyed session.
    try {
      removed.reset();
    } catch (const std::exception& e) {
      SMailBox::Printf(ServerLog, kInterfaceSource, mlError,
                       "%s. Error '%s' during session unloading.", name_.c_str(), e.what());
    }
  }
  return true;
}

void SInterface::CloseAllSessions() {
  // Closes the newest session first and looks at the list afresh in each round. The lock is
  // released before RemoveSession, so another thread may remove the same session first;
  // RemoveSession then finds no match and the loop goes on.
  for (;;) {
    const SInterfaceSession* last = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (sessions_.empty()) return;
      last = sessions_.back().get();
      if (!last) {
        sessions_.pop_back();  // an entry of a session that was never created
        continue;
      }
    }
    RemoveSession(last);
  }
}

void* SInterface::LoadDll(const std::string& fileName) {
  dlerror();
  // RTLD_NOW resolves the library's functions at once, so an unresolved one fails here and not at
  // its first call. RTLD_LOCAL keeps its symbols out of the lookup for libraries loaded later.
  void* library = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    SMailBox::Printf(ServerLog, kInterfaceSource, mlError, "Can't open %s. %s", fileName.c_str(),
                     LastDlError().c_str());
    SMissingLibraries::Note(fileName);
  }
  return library;
}

void* SInterface::GetDllEntry(void* library, std::string_view libraryName, const char* entryName) {
  dlerror();
  // A null handle must not reach dlsym: on Linux it equals RTLD_DEFAULT and would search the
  // libraries already loaded in the process.
  void* entry = library ? dlsym(library, entryName) : nullptr;
  if (!entry) {
    const std::string lib(libraryName);
    const std::string reason = library ? LastDlError() : std::string("no library");
    SMailBox::Printf(ServerLog, kInterfaceSource, mlError, "%s:%s. %s", lib.c_str(), entryName,
                     reason.c_str());
  }
  return entry;
}

void SInterface::FreeDll(void* library) {
  if (!library) return;
  dlerror();
  if (dlclose(library) != 0)
    SMailBox::Printf(ServerLog, kInterfaceSource, mlError, "%s", LastDlError().c_str());
}

std::string SInterface::LibraryName(SIniFileEx* ini, std::string_view typeName,
                                    std::string_view defaultName) {
  if (!ini) return std::string(defaultName);
  std::string name = IniReadString(*ini, kLibrarySection, typeName, defaultName);
  // A key with an empty value counts as absent, so that the loader is not handed an empty file
  // name.
  return name.empty() ? std::string(defaultName) : name;
}
