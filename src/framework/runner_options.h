#pragma once
// The runner's settings as the user interface keeps them and hands them to
// the server's runner when the options are applied.
#include <cstdint>
#include <string>

#include "core/info_field.h"

// Thread priorities: 0 "Idle" .. 6 "TimeCritical".
enum : int8_t { kPriorityNormal = 3 };
// Device threads.
enum : int8_t { kDeviceThreadInRunner = 0, kDeviceThreadSingle = 1, kDeviceThreadPerDevice = 2 };

struct SRunnerOptions {
  int8_t DemonPriorityRun = kPriorityNormal;
  int8_t DemonPriorityTune = kPriorityNormal;
  int8_t DevicePriorityRun = kPriorityNormal;
  int8_t DevicePriorityTune = kPriorityNormal;
  double DemonWaitTime = 120.0;  // s between warnings about devices that are not ready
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
  char Separator = ' ';  // column separator of ASCII files

  bool RemoveAutoSaveFiles = true;
  bool ExpFinishSaveCopy = true;
  std::string AutoSaveDir;
  std::string BackupPrefix;
  std::string TempPrefix;
  std::string ExpFileExt = "exp";
  std::string DataFileExt = "d01";
  std::string ProgramVersion;

  SInfoFieldOptions SubjectInfo;     // sample info definitions
  SInfoFieldOptions ExperimentInfo;  // experiment info definitions
  SInfoFields SampleInfo;            // current sample info values
};
