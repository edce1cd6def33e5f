#pragma once
// What the two VISA-keyed session types share: the key names they read, the
// help texts they give alike, and the small rules around them.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace visa_keys {

inline constexpr const char* kMultithreadedKey = "Multithreaded";
inline constexpr const char* kResourceKey = "VISAresName";
inline constexpr const char* kSyncTimeoutKey = "VISATMOValue";
inline constexpr const char* kAsyncTimeoutKey = "VISATimeOut";
inline constexpr const char* kWriteTimeKey = "VISAWriteTime";
inline constexpr const char* kReadTimeKey = "VISAReadTime";
inline constexpr const char* kWriteProcKey = "TextWriteProc";
inline constexpr const char* kReadProcKey = "TextReadProc";

inline constexpr const char* kMultithreadedHelp =
    "true or (false)\nAllows using of GPIB in multiple threads";
inline constexpr const char* kResourceHelp = "e.g. GPIB::5::INSTR";
inline constexpr const char* kAsyncTimeoutHelp = "Timeout of asynchronous commands,\ntime in s";

// A time key and its help text.
struct STimeKey {
  const char* Name;
  const char* Help;
};

// Key names may carry the session index, so a key is found inside the name.
inline bool NameHas(std::string_view name, std::string_view key) {
  return name.find(key) != std::string_view::npos;
}

// The key name of session number: the number appended above 0.
std::string NumberedName(std::string_view base, int32_t number);

// A pause of ms milliseconds; none for 0 or less. The configured write and
// read delays of the GPIB and VISA sessions: some instruments need them
// between a command and the read of its reply.
void SleepMs(int32_t ms);

// The lock of one raw transfer on the bus: a multithreaded session's own
// (made in own), else the one the module shares among its sessions.
std::mutex* ChooseBusLock(bool multithreaded, std::mutex* shared, std::unique_ptr<std::mutex>& own);

}  // namespace visa_keys
