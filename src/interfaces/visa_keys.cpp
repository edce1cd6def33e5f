/*
 * Small helpers that number key names, pause the calling thread and pick the mutex for a transfer.
 */
#include "interfaces/visa_keys.h"

#include <chrono>
#include <thread>

namespace visa_keys {

std::string NumberedName(std::string_view base, int32_t number) {
  std::string name(base);
  if (number > 0) name += std::to_string(number);
  return name;
}

void SleepMs(int32_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The returned pointer owns nothing: own must outlive its use.
std::mutex* ChooseBusLock(bool multithreaded, std::mutex* shared,
                          std::unique_ptr<std::mutex>& own) {
  if (!multithreaded) return shared;
  own = std::make_unique<std::mutex>();
  return own.get();
}

}  // namespace visa_keys
