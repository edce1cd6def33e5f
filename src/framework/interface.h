#pragma once
// Interface modules and their sessions.
//
// An interface module (SInterface) is one bus or vendor library, opened once
// per process and shared by every device that uses it. Each device talking
// through a module holds one session (SInterfaceSession) on it. The module
// owns its sessions; the registry (SDeviceInterface) creates modules by type
// name and hands sessions out.
//
// A derived module that loads a library calls CloseAllSessions in its own
// destructor before FreeDll: its sessions may still use the library, and the
// base destructor runs only after the derived part is gone.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/command_window.h"
#include "framework/config_key.h"

class SIniFileEx;
class SInterface;

// Ends every wait on an instrument early: the runner raises it when a run is
// stopped and lowers it when the next one starts, so a hung instrument never
// holds a Stop up. Waits in poll() watch Descriptor(), which is readable
// while the stop is raised; other waits look at Raised() between slices.
class SSessionStop {
public:
  // Longest slice a wait may sleep before it looks at the stop again.
  static constexpr int kSliceMs = 100;
  static void Raise();
  static void Lower();
  static bool Raised();
  // -1 when the system gave no descriptor; Raised() still works then.
  static int Descriptor();
};

class SInterfaceSession {
public:
  // A ReadBinary time-out that leaves it to the session.
  static constexpr int32_t kDefaultTimeout = -1;

  // The ini file is for derived sessions that read their keys.
  SInterfaceSession(SInterface* owner, int32_t number, std::string_view deviceName,
                    SIniFileEx* ini);
  virtual ~SInterfaceSession();
  SInterfaceSession(const SInterfaceSession&) = delete;
  SInterfaceSession& operator=(const SInterfaceSession&) = delete;

  virtual bool IsOpen() const;
  // Finds the key by exact name or appends it, then sets value and help.
  // apply is for sessions that act on a key (reconnect); the base ignores it.
  virtual SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                                      std::string_view help, bool apply);
  virtual void ApplyOptions(std::string_view options);
  virtual std::string GetInfoText();
  virtual std::string GetStateText();
  // The attached window; the base creates none.
  virtual SCommandWindow* OpenCommandWindow(void* owner);
  virtual void CloseCommandWindow();
  // Raw bytes without text processing; buses that can do it override these.
  virtual bool WriteBinary(const void* header, std::size_t headerLength, const void* data,
                           std::size_t dataLength);
  // count: capacity in, bytes read out.
  virtual bool ReadBinary(void* buffer, std::size_t& count, int32_t timeoutMs);
  // Opens the resource again with the configuration's settings (an
  // instrument that vanished and came back); true when it is open.
  virtual bool Reopen();
  // Closes the resource of an instrument taken as gone; Reopen opens it
  // anew. The base has nothing to close.
  virtual void Disconnect();
  // Drops whatever the instrument sent that nobody read, so that the next
  // reply is in step with its command; the base has nothing to drop.
  virtual void FlushInput();
  // Whether the instrument went away while the session was open (the far
  // end closed the connection, the line hung up), seen without waiting and
  // without reading anything; the base cannot tell.
  virtual bool PeerGone() const;

  // Reads the key from section (the default without an ini file) and defines
  // it through the most derived DefineConfigKey with an empty help text.
  SConfigKey* ReadConfigKey(SIniFileEx* ini, std::string_view section, std::string_view keyName,
                            std::string_view def, bool apply);
  SConfigKey* GetConfigKey(int32_t index);
  std::size_t GetConfigKeyCount() const { return keys_.size(); }

  const std::string& GetName() const { return name_; }
  int32_t GetNumber() const { return number_; }
  SInterface* GetInterface() const { return interface_; }
  SCommandWindow* GetCommandWindow() const { return commandWindow_.get(); }

protected:
  void SetOpen(bool open) { open_.store(open); }
  void AttachCommandWindow(std::unique_ptr<SCommandWindow> window) {
    commandWindow_ = std::move(window);
  }

private:
  std::deque<SConfigKey> keys_;  // a deque: returned key pointers stay valid as keys are added
  std::unique_ptr<SCommandWindow> commandWindow_;
  std::string name_;
  int32_t number_;
  std::atomic<bool> open_{false};
  SInterface* interface_;
};

class SInterface {
public:
  SInterface();
  virtual ~SInterface();
  SInterface(const SInterface&) = delete;
  SInterface& operator=(const SInterface&) = delete;

  virtual bool IsLoaded() const;
  // Info text of the session at index; empty when there is none.
  virtual std::string GetSessionInfo(int32_t index);
  // Every module creates its own session class; the base creates none.
  virtual std::unique_ptr<SInterfaceSession> CreateSession(std::string_view deviceName,
                                                           SIniFileEx* ini, int32_t number);

  // Creates a session and keeps it, also when none was created (that entry
  // stays in the list as none).
  SInterfaceSession* NewSession(std::string_view deviceName, SIniFileEx* ini, int32_t number);
  SInterfaceSession* GetSession(int32_t index) const;
  std::size_t GetSessionCount() const;
  // Destroys the session when it is in the list; true then. A session that is
  // not in the list (or was removed before) is left alone. The pointer is only
  // compared, never followed.
  bool RemoveSession(const SInterfaceSession* session);
  void CloseAllSessions();

  const std::string& GetName() const { return name_; }

  // The platform's library loader; failures are logged and give none.
  static void* LoadDll(const std::string& fileName);
  static void* GetDllEntry(void* library, std::string_view libraryName, const char* entryName);
  static void FreeDll(void* library);
  // The library file of a module: the key named after the module's type in
  // section "interfaces" of the configuration, else defaultName.
  static std::string LibraryName(SIniFileEx* ini, std::string_view typeName,
                                 std::string_view defaultName);

protected:
  void SetName(std::string name) { name_ = std::move(name); }
  void SetLoaded(bool loaded) { loaded_.store(loaded); }

private:
  std::string name_;
  std::atomic<bool> loaded_{false};
  mutable std::recursive_mutex mutex_;  // guards sessions_
  std::vector<std::unique_ptr<SInterfaceSession>> sessions_;
};
