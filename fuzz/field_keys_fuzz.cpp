// The configuration keys of the field controllers, read through their key
// tables as a device section gives them: the shared field-controller keys
// (units, numbers with units that follow other keys, choices into the
// option word, PID, the window's rate list) and the drivers' own
// ("Interface", "Unit", "FieldCodeOffset", "FldCorrection<n>").
//
// Input: one byte choosing the device, then the key name, a line feed, the value.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <cmath>
#include <memory>
#include <string>

#include "drivers/field/denver_rapid_scan.h"
#include "drivers/field/er032m.h"
#include "drivers/field/field_controller.h"
#include "drivers/field/fra_fld.h"

namespace {
constexpr size_t kFieldKeysMaxInput = 512;
constexpr std::string_view kFieldKeysName = "field_keys";

bool Accepted(std::string_view type) {
  return type == "NIVISA" || type == "EMVISA" || type == "COMMON";
}

void CheckController(SFieldController& field) {
  const SFieldController::SSettings s = field.Settings();
  FUZZ_CHECK(kFieldKeysName, s.Unit < SFieldController::kUnitCount);
  FUZZ_CHECK(kFieldKeysName, s.AuxillaryFieldUnit < SFieldController::kUnitCount);
  FUZZ_CHECK(kFieldKeysName, s.DeviceUnit < SFieldController::kUnitCount);
  FUZZ_CHECK(kFieldKeysName, s.SweepRateUnit < SFieldController::kUnitCount);
  FUZZ_CHECK(kFieldKeysName, !(s.FieldError < SFieldController::kMinFieldError));
  FUZZ_CHECK(kFieldKeysName, !(s.FieldSetTimeout < 0.0));
  FUZZ_CHECK(kFieldKeysName, s.ReverseSign == 1 || s.ReverseSign == -1);
}
}  // namespace

int FuzzFieldKeys(const uint8_t* data, size_t size) {
  if (size == 0 || size > kFieldKeysMaxInput) return 0;
  const std::string_view text = FuzzText(data + 1, size - 1);
  const size_t split = text.find('\n');
  const std::string_view name = text.substr(0, split);
  const std::string_view value = split == std::string_view::npos ? "" : text.substr(split + 1);
  switch (data[0] % 4) {
    case 0: {
      SFieldController field("Field", nullptr, nullptr);
      field.DefineConfigKey(name, value, "");
      CheckController(field);
      break;
    }
    case 1: {
      SFraFLD fra("Field", nullptr, nullptr);
      fra.DefineConfigKey(name, value, "");
      CheckController(fra);
      FUZZ_CHECK(kFieldKeysName, Accepted(fra.GetInterfaceType()));
      break;
    }
    case 2: {
      SER032M er("Field", nullptr, nullptr);
      er.DefineConfigKey(name, value, "");
      FUZZ_CHECK(kFieldKeysName, Accepted(er.GetInterfaceType()));
      FUZZ_CHECK(kFieldKeysName,
                 er.GetUnit() == SER032M::kUnitG || er.GetUnit() == SER032M::kUnitT);
      break;
    }
    default: {
      SDenverRapidScan scan("Scan", nullptr, nullptr);
      scan.DefineConfigKey(name, value, "");
      FUZZ_CHECK(kFieldKeysName, Accepted(scan.GetInterfaceType()));
      break;
    }
  }
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("field_keys", FuzzFieldKeys);
