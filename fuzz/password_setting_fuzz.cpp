// The password setting a server sends with its challenge (and the hash of
// the settings file it comes from): read within bounds, or refused; what is
// read is written back as it reads again. Nothing is derived from it here:
// the bounds are what keep a client's derivation to a lab's setting.
//
// Input: the encoded text, with or without its hash part.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include "net/operator_proof.h"

namespace {
constexpr size_t kSettingMaxInput = 1024;
constexpr std::string_view kSettingName = "password_setting";

void CheckBounds(const SPasswordHashSetting& s) {
  FUZZ_CHECK(kSettingName, s.MemoryKiB <= SPasswordHashSetting::kMostMemoryKiB);
  FUZZ_CHECK(kSettingName, s.Passes >= 1 && s.Passes <= SPasswordHashSetting::kMostPasses);
  FUZZ_CHECK(kSettingName, s.Lanes >= 1 && s.Lanes <= SPasswordHashSetting::kMostLanes);
  FUZZ_CHECK(kSettingName, s.Salt.size() >= SPasswordHashSetting::kLeastSalt &&
                               s.Salt.size() <= SPasswordHashSetting::kMostSalt);
}
}  // namespace

int FuzzPasswordSetting(const uint8_t* data, size_t size) {
  if (size > kSettingMaxInput) return 0;
  const std::string_view text = FuzzText(data, size);
  SPasswordHashSetting setting;
  if (ReadPasswordHash(text, setting, nullptr)) {
    CheckBounds(setting);
    SPasswordHashSetting again;
    FUZZ_CHECK(kSettingName, ReadPasswordHash(PasswordSettingText(setting), again, nullptr));
    FUZZ_CHECK(kSettingName, again.Salt == setting.Salt && again.MemoryKiB == setting.MemoryKiB);
  }
  std::vector<uint8_t> hash;
  if (ReadPasswordHash(text, setting, &hash)) {
    CheckBounds(setting);
    FUZZ_CHECK(kSettingName, hash.size() >= SPasswordHashSetting::kLeastHash &&
                                 hash.size() <= SPasswordHashSetting::kMostHash);
    FUZZ_CHECK(kSettingName, setting.HashLength == hash.size());
  }
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("password_setting", FuzzPasswordSetting);
