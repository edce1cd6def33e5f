#pragma once
// The runner's settings as the settings file and the options window keep
// them; the runner copies them when the options are applied.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/info_field.h"
#include "experiment/save_format.h"

class SSerialBlock;

// The runner's settings a client shows and edits through the runner image
// (item kItemSettings): thread priorities and modes, waits, data format and
// the ASCII files.
struct SRunnerSettings {
  // Thread priorities: 0 idle .. 6 time critical.
  static constexpr int8_t kPriorityNormal = 3;
  static constexpr int8_t kPriorityHighest = 6;
  // Device threads: commands worked off in the runner's thread, one shared
  // thread, one thread per device.
  enum : int8_t { kDeviceThreadInRunner = 0, kDeviceThreadSingle = 1, kDeviceThreadPerDevice = 2 };

  int8_t DemonPriorityRun = kPriorityNormal;
  int8_t DemonPriorityTune = kPriorityNormal;
  int8_t DevicePriorityRun = kPriorityNormal;
  int8_t DevicePriorityTune = kPriorityNormal;
  double DemonWaitTime = 120.0;  // s between warnings about devices that are not done
  bool ForceSequenceProgramming = false;
  double ArmDelay = -1.0;  // s between arming and triggering; negative: none
  int8_t DeviceThreadType = kDeviceThreadPerDevice;
  int32_t TuneVBLength = 200;
  bool NormalizeData = true;
  bool DataBuffering = true;
  int32_t DataFormat = 0;  // 0 64-bit, 1 32-bit ordinates
  std::string ASCIIFileExt = "dat";
  bool ASCIIPrintHeader = false;
  bool ASCIIPrintX = true;

  bool operator==(const SRunnerSettings&) const = default;
  // As one item's list of items.
  void Serialize(SSerialBlock& item) const;
  // Reads the values a peer sent; false (nothing changed) when an item is
  // damaged or a value lies outside what the runner takes.
  bool Deserialize(const SSerialBlock& item);
};

// The served copy, one row a setting: the item a peer sends it in, the member
// and the range the runner takes (a flag or a text has none; an extension is
// checked as one). Serialize and Deserialize walk the rows, and the settings
// file finds each setting's member here by its key, so a new setting is one
// member and one row. For example
//   {8, "TuneVBLength", &SRunnerSettings::TuneVBLength, 100, 1000},
using SRunnerSettingMember =
    std::variant<int8_t SRunnerSettings::*, bool SRunnerSettings::*, int32_t SRunnerSettings::*,
                 double SRunnerSettings::*, std::string SRunnerSettings::*>;

struct SRunnerSettingRow {
  int32_t id;
  // The member's name, which is also its key in the settings file.
  const char* key;
  SRunnerSettingMember member;
  double minimum = 0;
  double maximum = 0;
};

// Every row, in the order a peer receives them.
std::span<const SRunnerSettingRow> RunnerSettingRows();
// The row of a key (as written); null when none.
const SRunnerSettingRow* FindRunnerSettingRow(std::string_view key);

struct SRunnerOptions : SRunnerSettings {
  char Separator = ' ';  // column separator of ASCII files

  bool RemoveAutoSaveFiles = true;
  bool ExpFinishSaveCopy = true;
  std::string AutoSaveDir;
  std::string BackupPrefix = "qv";
  std::string TempPrefix = "tmp_qv";
  std::string ExpFileExt = "exp";
  std::string DataFileExt = "d01";
  std::string ProgramVersion;

  SInfoFieldOptions SubjectInfo;     // sample info definitions
  SInfoFieldOptions ExperimentInfo;  // experiment info definitions
  SInfoFields SampleInfo;            // current sample info values
};

// Where the run's data stream goes when it is sent to a data server.
struct SDataServerSettings {
  std::string Host;
  int32_t Port = 0;
  std::string Header;
  int32_t StationId = 0;
  int32_t Protocol = 0;
};

// The save settings among the runner's options.
inline SSaveFormat SaveFormatOf(const SRunnerOptions& options) {
  SSaveFormat format;
  format.PrintHeader = options.ASCIIPrintHeader;
  format.PrintX = options.ASCIIPrintX;
  format.FileExt = options.ASCIIFileExt;
  format.Separator = options.Separator;
  format.DataFormat = options.DataFormat;
  return format;
}
