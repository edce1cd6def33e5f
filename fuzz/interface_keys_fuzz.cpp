// The configuration keys of the bus sessions, as a device section gives them.
//
// Input: the key name, a line feed, the value. Sessions are built on modules
// without their libraries, so every key is parsed and normalised but nothing
// reaches a bus.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <mutex>
#include <string>

#include "core/units.h"
#include "interfaces/em_visa.h"
#include "interfaces/ni_visa.h"

namespace {
constexpr size_t kMaxInput = 512;
constexpr std::string_view kName = "interface_keys";

struct SSessions {
  SNIVISAInterface visaModule{nullptr};
  SEMVisaInterface gpibModule{nullptr};
  std::recursive_mutex lock;
  SNIVISA visa{&visaModule, 0, 1, &lock, "Dev", nullptr};
  SEMVISA gpib{&gpibModule, 1, &lock, "Dev", nullptr};
};

SSessions& Sessions() {
  static SSessions sessions;
  return sessions;
}

void CheckVisa(std::string_view key, std::string_view value) {
  SNIVISA& s = Sessions().visa;
  const SConfigKey* k = s.DefineConfigKey(key, value, {}, true);
  FUZZ_CHECK(kName, s.GetSyncTimeout() >= 0 && s.GetAsyncTimeout() >= 0);
  FUZZ_CHECK(kName, !s.IsOpen());
  if (k && key.find("Time") != std::string_view::npos) {
    // A normalised time reads back as the same milliseconds.
    std::string again;
    std::string normalised;
    const int32_t ms = SNIVISA::TimeKeyToMs(value, normalised);
    FUZZ_CHECK(kName, SNIVISA::TimeKeyToMs(normalised, again) == ms);
  }
}

void CheckGpib(std::string_view key, std::string_view value) {
  SEMVISA& s = Sessions().gpib;
  s.DefineConfigKey(key, value, {}, true);
  FUZZ_CHECK(kName, s.GetTimeoutCode() >= 0 && s.GetTimeoutCode() <= 17);
  FUZZ_CHECK(kName, !s.IsOpen());
  int32_t board = -1, address = -1;
  if (SEMVISA::ParseResource(value, board, address)) {
    FUZZ_CHECK(kName, board >= 0 && address >= 0);
    // The normalised name gives the same board and address.
    int32_t b = -1, a = -1;
    const std::string text = "GPIB" + std::to_string(board) + "::" + std::to_string(address);
    FUZZ_CHECK(kName, SEMVISA::ParseResource(text, b, a) && b == board && a == address);
  }
  const double seconds = static_cast<double>(ParseValueWithUnitOr(value, "s", 0));
  const int code = SEMVISA::TimeoutToCode(seconds);
  FUZZ_CHECK(kName, code >= 0 && code <= 17);
  FUZZ_CHECK(kName, SEMVISA::TimeoutToCode(SEMVISA::CodeToSeconds(code)) == code);
}
}  // namespace

int FuzzInterfaceKeys(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view key, value;
  FuzzSplit(FuzzText(data, size), "\n", key, value);
  CheckVisa(key, value);
  CheckGpib(key, value);
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("interface_keys", FuzzInterfaceKeys);
