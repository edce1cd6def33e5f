#include "forms/program_options.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "core/ini_file.h"
#include "framework/local_ports.h"

namespace {

// A colour of the desktop scheme: the window background.
constexpr int32_t kSystemWindowColor = static_cast<int32_t>(0x80000005u);
constexpr int kMaxSizeIndex = 2;

constexpr const char* kDir = "dir";
constexpr const char* kExtensions = "extensions";
constexpr const char* kViewPort = "ViewPort";
constexpr const char* kExpView = "ExpView";
constexpr const char* kScopeColor = "ScopeColor";
constexpr const char* kScope = "Scope";
constexpr const char* kDemon = "Demon";
constexpr const char* kAction = "Action";
constexpr const char* kPrint = "Print";
constexpr const char* kNetwork = "Network";
constexpr const char* kLogging = "logging";
constexpr const char* kLastSetup = "lastsetup";
constexpr const char* kSubjectInfoOpt = "subject_info_opt";
constexpr const char* kExperInfoOpt = "exper_info_opt";
constexpr const char* kSampleInfo = "sample_info";

constexpr std::array<const char*, 4> kCompressionKeys = {"CompressionScope", "CompressionVB",
                                                         "CompressionSB", "CompressionArray"};

// Held as a signed byte: only the low byte of what the file holds counts.
int8_t ReadInt8(const SIniFileEx& ini, const char* section, const char* key, int def) {
  return static_cast<int8_t>(ini.ReadInteger(section, key, def));
}
uint8_t ReadMask(const SIniFileEx& ini, const char* section, const char* key, int def) {
  return static_cast<uint8_t>(ini.ReadInteger(section, key, def));
}
void WriteFixed(SIniFileEx& ini, const char* section, const char* key, double value) {
  IniWriteValueWithUnit(ini, section, key, -3, value, "");
}

void ReadDefinitions(SIniFileEx& ini, const char* section, SInfoFieldOptions& definitions) {
  definitions.options.clear();
  std::vector<std::string> keys;
  IniReadSection(ini, section, keys);
  for (const auto& key : keys) {
    auto definition = SInfoFieldOption::FromNameAndType(key, 0);
    try {
      definition.FromIniText(IniReadString(ini, section, key, ""));
    } catch (const std::exception&) {
      // A damaged definition keeps its name; its type stays 0.
    }
    definitions.options.push_back(std::move(definition));
  }
}

void WriteDefinitions(SIniFileEx& ini, const char* section, const SInfoFieldOptions& definitions) {
  ini.EraseSection(section);
  for (const auto& definition : definitions.options)
    IniWriteCString(ini, section, definition.name, definition.ToIniText().c_str());
}

}  // namespace

SProgramOptions::SProgramOptions() {
  // The values before the first load: the records' own defaults, zeros elsewhere.
}

std::string SProgramOptions::DefaultLogFile(const char* side) const {
  std::string path = programPath_;
  const auto separator = path.find_last_of("/\\");
  const auto dot = path.rfind('.');
  if (dot != std::string::npos && (separator == std::string::npos || dot > separator))
    path.erase(dot);
  return path + side + "." + LogExt;
}

void SProgramOptions::LoadOptions(const std::string& path) {
  settingsPath_ = path;
  SIniFileEx ini(path);
  Read(ini);
  // Which ports a configuration may open is the computer's own setting.
  InstallLocalPorts(ReadLocalPorts(ini));
}

void SProgramOptions::ResetToDefaults() {
  // The access password is no display setting: "Default" must not reopen
  // the higher access levels to the default password.
  std::string passwordHash = std::move(AccessPasswordHash);
  SIniFileEx empty("");
  Read(empty);
  AccessPasswordHash = std::move(passwordHash);
}

bool SProgramOptions::SaveOptions(std::string* error) {
  try {
    SIniFileEx ini(settingsPath_);
    Write(ini);
    ini.UpdateFile();
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

std::string SProgramOptions::ToSettingsText() const {
  SIniFileEx ini("");
  Write(ini);
  return ini.ToText();
}

void SProgramOptions::AddRecentFile(const std::string& name) {
  CfgFile = name;
  std::erase(RecentFiles, name);
  RecentFiles.insert(RecentFiles.begin(), name);
  std::erase(RecentFiles, std::string());
  if (RecentFiles.size() > static_cast<size_t>(kMaxRecentFiles))
    RecentFiles.resize(kMaxRecentFiles);
}

void SProgramOptions::Read(SIniFileEx& ini) {
  // dir
  TplDir = IniReadString(ini, kDir, "tpldir", "\\tpl");
  CfgDir = IniReadString(ini, kDir, "cfgdir", "\\cfg");
  DatDir = IniReadString(ini, kDir, "datdir", "\\exp");
  LastDirectory = IniReadString(ini, kDir, "LastDirectory", "\\exp");
  Runner.AutoSaveDir = IniReadString(ini, kDir, "asavedir", "\\save");
  Runner.BackupPrefix = IniReadString(ini, kDir, "bckup_fext", "qv");
  Runner.TempPrefix = IniReadString(ini, kDir, "tmp_fext", "tmp_qv");
  Runner.RemoveAutoSaveFiles = ini.ReadBool(kDir, "RemoveAutoSaveFiles", true);
  Runner.ExpFileExt = "exp";
  Runner.DataFileExt = "d01";

  // lastsetup, extensions
  CfgFile = IniReadString(ini, kLastSetup, "cfgfile", "");
  TplExt = IniReadString(ini, kExtensions, "tplext", "tpl");
  ExpExt = IniReadString(ini, kExtensions, "expcfg", "exp");
  DatExt = IniReadString(ini, kExtensions, "datcfg", "d01");
  CfgExt = IniReadString(ini, kExtensions, "cfgext", "cfg");
  LogExt = IniReadString(ini, kExtensions, "logext", "log");

  // logging (the file defaults need the log extension)
  ClientLogFile = IniReadString(ini, kLogging, "ClientLogFile", DefaultLogFile("Client"));
  ServerLogFile = IniReadString(ini, kLogging, "ServerLogFile", DefaultLogFile("Server"));
  Log2Window = ini.ReadBool(kLogging, "Log2Window", true);
  Log2File = ini.ReadBool(kLogging, "Log2File", false);
  AppendFile = ini.ReadBool(kLogging, "AppendFile", false);
  Priority = ReadInt8(ini, kLogging, "Priority", 2);
  if (Priority < 0 || Priority > 2) Priority = 2;
  ShowFlags = ReadMask(ini, kLogging, "ShowFlags", 5);
  StopOnError = ini.ReadBool(kLogging, "StopOnError", true);
  QueueSize = ini.ReadInteger(kLogging, "QueueSize", 500);
  IniReadTStrings(ini, kLogging, "filter", Filter);

  // ExpView
  ShowRepsXYZ = ini.ReadBool(kExpView, "ShowRepsXYZ", false);
  ShowRepsLast = ini.ReadBool(kExpView, "ShowRepsLast", true);

  // ViewPort
  auto& trace = View.Traces[0];
  trace.Style = static_cast<uint8_t>(ini.ReadInteger(kViewPort, "Style", kTraceStyleLines));
  View.PointSizeIndex = std::clamp(ini.ReadInteger(kViewPort, "PointSize", 0), 0, kMaxSizeIndex);
  trace.PointSize = 2 * View.PointSizeIndex + 2;
  View.LineWidthIndex = std::clamp(ini.ReadInteger(kViewPort, "LineWidth", 0), 0, kMaxSizeIndex);
  trace.LineWidth = View.LineWidthIndex + 1;
  for (int i = 1; i < 4; ++i) View.Traces[i] = trace;
  for (int i = 4; i < 8; ++i) View.Traces[i] = SPlot1DTrace();
  View.Traces[0].Color = ini.ReadInteger(kViewPort, "Trace0", 0xFF);
  View.Traces[1].Color = ini.ReadInteger(kViewPort, "Trace1", 0x80);
  View.Traces[2].Color = ini.ReadInteger(kViewPort, "Trace2", 0xFF0000);
  View.Traces[3].Color = ini.ReadInteger(kViewPort, "Trace3", 0xFF00FF);
  View.BackRun = ini.ReadInteger(kViewPort, "BackGR_Run", 0xE1C8E1);
  View.BackTune = ini.ReadInteger(kViewPort, "BackGR_Tune", 0xE1E1C8);
  View.BackBrowse = ini.ReadInteger(kViewPort, "BackGR_Browse", 0xE1E1E1);
  View.Plot.GridColor = ini.ReadInteger(kViewPort, "Grid", 0x646464);
  View.Plot.LabelColor = ini.ReadInteger(kViewPort, "Font", 0xC8C8C8);
  View.Plot.HintColor = ini.ReadInteger(kViewPort, "Hint", kSystemWindowColor);
  View.MarkerColor = ini.ReadInteger(kViewPort, "MarkerColor", 0xFFFFFF);
  View.Plot.ZeroGridColor = ini.ReadInteger(kViewPort, "ZeroGridColor", 0xFFFFFF);
  View.Plot.ShowGrid = ReadMask(ini, kViewPort, "ShowGrid", gpBoth);
  View.Plot.ShowGridZero = ReadMask(ini, kViewPort, "GridZero", gpBoth);
  View.Plot.ShowLabel = ReadMask(ini, kViewPort, "GridLabel", gpBoth);
  View.ProgressMarker = ini.ReadBool(kViewPort, "ProgressMarker", true);
  View.Plot.AutoScaleMargin = ini.ReadFloat(kViewPort, "AutoScaleMargin", 0.1);
  View.Plot.ScalePermission = ReadMask(ini, kViewPort, "ScalePermission", 10);
  View.Plot.HintPrecX = ini.ReadInteger(kViewPort, "PrecisionHintX", 4);
  View.Plot.HintPrecY = ini.ReadInteger(kViewPort, "PrecisionHintY", 4);
  ViewWorkingCopy = View;

  // ScopeColor, Scope
  Scope.Plot.BackgroundColor = ini.ReadInteger(kScopeColor, "Background", 0);
  Scope.Plot.GridColor = ini.ReadInteger(kScopeColor, "Grid", 0x323232);
  Scope.ChannelColor1 = ini.ReadInteger(kScopeColor, "ChannelColor1", 0xC800);
  Scope.ChannelColor2 = ini.ReadInteger(kScopeColor, "ChannelColor2", 0xC8C800);
  Scope.ChannelMath = ini.ReadInteger(kScopeColor, "ChannelMath", 0xC8);
  Scope.Plot.LabelColor = ini.ReadInteger(kScopeColor, "FontColor", 0x323232);
  Scope.Plot.HintColor = ini.ReadInteger(kScopeColor, "Hint", kSystemWindowColor);
  Scope.MarkerColor = ini.ReadInteger(kScopeColor, "Marker", 0xC80000);
  Scope.LimitsColor = ini.ReadInteger(kScopeColor, "Limits", 0xC8);
  Scope.Plot.AutoScaleMargin = ini.ReadFloat(kScope, "AutoScaleScopeMargin", 0.1);
  Scope.MinValue = ini.ReadFloat(kScope, "MinValue", -1.0);
  Scope.MaxValue = ini.ReadFloat(kScope, "MaxValue", 1.0);
  Scope.Plot.ShowGrid = ReadMask(ini, kScope, "Grid", gpBoth);
  Scope.Plot.ShowGridZero = ReadMask(ini, kScope, "GridZero", gpBoth);
  Scope.Plot.ShowLabel = ReadMask(ini, kScope, "GridLabel", gpBoth);
  Scope.Plot.HintPrecX = ini.ReadInteger(kScope, "PrecisionHintX", 4);
  Scope.Plot.HintPrecY = ini.ReadInteger(kScope, "PrecisionHintY", 4);
  Scope.LineWidthChannel = ini.ReadInteger(kScope, "LineWidthChannel", 1);
  Scope.LineWidthMath = ini.ReadInteger(kScope, "LineWidthMath", 1);
  Scope.Plot.ScalePermission = View.Plot.ScalePermission;

  // Print, screen update
  PrintBorderX = static_cast<float>(ini.ReadFloat(kPrint, "PrintBorderX", 0.1));
  PrintBorderY = static_cast<float>(ini.ReadFloat(kPrint, "PrintBorderY", 0.1));
  Print.XTickHeight = ini.ReadFloat(kPrint, "XTickHeight", 0.1);
  Print.YTickHeight = ini.ReadFloat(kPrint, "YTickHeight", 0.1);
  Print.DataLineWidth = ini.ReadInteger(kPrint, "DataLineWidth", 1);
  ScreenUpdate = ini.ReadFloat(kAction, "ScreenUpdate", 0.2);

  // Demon
  Runner.DemonPriorityRun = ReadInt8(ini, kDemon, "DemonPriorityRun", SRunnerOptions::kPriorityNormal);
  Runner.DemonPriorityTune = ReadInt8(ini, kDemon, "DemonPriorityTune", SRunnerOptions::kPriorityNormal);
  Runner.DevicePriorityRun = ReadInt8(ini, kDemon, "DevicePriorityRun", SRunnerOptions::kPriorityNormal);
  Runner.DevicePriorityTune = ReadInt8(ini, kDemon, "DevicePriorityTune", SRunnerOptions::kPriorityNormal);
  Runner.DemonWaitTime = ini.ReadFloat(kDemon, "DemonWaitTime", 120.0);
  Runner.ForceSequenceProgramming = ini.ReadBool(kDemon, "ForceSequenceProgramming", false);
  Runner.ArmDelay = ini.ReadFloat(kDemon, "ArmDelay", -1.0);
  Runner.DeviceThreadType = ReadInt8(ini, kDemon, "DeviceThreadType", SRunnerOptions::kDeviceThreadPerDevice);
  Runner.TuneVBLength = ini.ReadInteger(kDemon, "TuneVBLength", 200);
  Runner.NormalizeData = ini.ReadBool(kDemon, "NormalizeData", true);
  Runner.DataBuffering = ini.ReadBool(kDemon, "DataBuffering", true);
  Runner.DataFormat = ini.ReadInteger(kDemon, "DataFormat", 0);
  Runner.ASCIIFileExt = IniReadString(ini, kDemon, "ASCIIFileExt", "dat");
  Runner.ASCIIPrintHeader = ini.ReadBool(kDemon, "ASCIIPrintHeader", false);
  Runner.ASCIIPrintX = ini.ReadBool(kDemon, "ASCIIPrintX", true);
  Runner.Separator = ' ';

  // Network
  Network.Host = ini.ReadString(kNetwork, "Host", kDefaultHost);
  Network.Port = ini.ReadInteger(kNetwork, "Port", kDefaultPort);
  Network.TCPIPTimeOut = ini.ReadInteger(kNetwork, "TCPIPTimeOut", 2000);
  ServerSettings = SServerSettings{};
  ServerSettings.Read(ini, kNetwork);
  for (size_t i = 0; i < kCompressionKeys.size(); ++i) {
    const int32_t value = ini.ReadInteger(kNetwork, kCompressionKeys[i], 0);
    CompressionFlags[i] = value & 0xFF;
    CompressionLength[i] = value >> 8;
  }
  DataServerIP = ini.ReadString(kNetwork, "DataServerIP", kDefaultHost);
  DataServerPort = ini.ReadInteger(kNetwork, "DataServerPort", 3129);
  DataServerHeader = ini.ReadString(kNetwork, "DataServerHeader", "HEADER");
  StationID = ini.ReadInteger(kNetwork, "StationID", 1);
  DataServerProtocol = ini.ReadInteger(kNetwork, "DataServerProtocol", 1);
  Server = ReadInt8(ini, kNetwork, "Server", kRoleNoNetwork);
  if (Server < kRoleNoNetwork || Server > kRoleClient) Server = kRoleNoNetwork;

  // Action
  StartupMode = ini.ReadInteger(kAction, "StartupMode", kStartupWelcome);
  if (StartupMode < kStartupWelcome || StartupMode > kStartupLastConfig)
    StartupMode = kStartupWelcome;
  IniReadLines(ini, kAction, "CFGFileHistory", std::nullopt, RecentFiles);
  OnStartMainViewPort = ReadMask(ini, kAction, "OnStartMainViewPort", 0) & kViewPortMask;
  OnStartSecondaryViewPort =
      ReadMask(ini, kAction, "OnStartSecondaryViewPort", 255) & kViewPortMask;
  ExpSaveCopyToMemory = ini.ReadBool(kAction, "ExpSaveCopyToMemory", true);
  ExpSaveCopyToMemorySize = ini.ReadBool(kAction, "ExpSaveCopyToMemorySize", true);
  ExpSaveCopyExpSize = ini.ReadInteger(kAction, "ExpSaveCopyExpSize", 1);
  SaveToASCII = ini.ReadBool(kAction, "SaveToASCII", false);
  CopySampleDsc = ini.ReadBool(kAction, "CopySampleDsc", true);
  EraseSampleDsc = ini.ReadBool(kAction, "EraseSampleDsc", false);
  RunFileDialog = ini.ReadBool(kAction, "RunFileDialog", false);
  RunQueueFileDialog = ini.ReadBool(kAction, "RunQueueFileDialog", false);
  RunQueueAddExp = ini.ReadBool(kAction, "RunQueueAddExp", false);
  RunQueueAddExpRep = ini.ReadInteger(kAction, "RunQueueAddExpRep", 1);
  FinishQueueEmpty = ini.ReadBool(kAction, "FinishQueueEmpty", false);
  AccessPasswordHash = ini.ReadString(kAction, "AccessPasswordHash", "");
  Runner.ExpFinishSaveCopy = ini.ReadBool(kAction, "ExpFinishSaveCopy", true);
  TransientStreamFormat = ReadInt8(ini, kAction, "TransientStreamFormat", 1);

  // Info field definitions and the sample's values
  ReadDefinitions(ini, kSubjectInfoOpt, Runner.SubjectInfo);
  if (Runner.SubjectInfo.options.empty())
    Runner.SubjectInfo.options.push_back(
        SInfoFieldOption::FromNameAndType("sample_info", kInfoMemo));
  ReadDefinitions(ini, kExperInfoOpt, Runner.ExperimentInfo);
  Runner.SampleInfo.LoadFromIni(ini, kSampleInfo);
  sampleInfoTexts_ = Runner.SampleInfo;
  Runner.SampleInfo.MergeDefinitions(Runner.SubjectInfo, true);
  sampleInfoRead_ = Runner.SampleInfo;
}

void SProgramOptions::Write(SIniFileEx& ini) const {
  IniWriteString(ini, kDir, "tpldir", TplDir);
  IniWriteString(ini, kDir, "cfgdir", CfgDir);
  IniWriteString(ini, kDir, "datdir", DatDir);
  IniWriteString(ini, kDir, "LastDirectory", LastDirectory);
  IniWriteString(ini, kDir, "asavedir", Runner.AutoSaveDir);
  IniWriteString(ini, kDir, "bckup_fext", Runner.BackupPrefix);
  IniWriteString(ini, kDir, "tmp_fext", Runner.TempPrefix);
  ini.WriteBool(kDir, "RemoveAutoSaveFiles", Runner.RemoveAutoSaveFiles);

  IniWriteString(ini, kExtensions, "tplext", TplExt);
  IniWriteString(ini, kExtensions, "expcfg", ExpExt);
  IniWriteString(ini, kExtensions, "datcfg", DatExt);
  IniWriteString(ini, kExtensions, "cfgext", CfgExt);
  IniWriteString(ini, kExtensions, "logext", LogExt);

  ini.WriteInteger(kViewPort, "BackGR_Run", View.BackRun);
  ini.WriteInteger(kViewPort, "BackGR_Tune", View.BackTune);
  ini.WriteInteger(kViewPort, "BackGR_Browse", View.BackBrowse);
  ini.WriteInteger(kViewPort, "Grid", View.Plot.GridColor);
  ini.WriteInteger(kViewPort, "Trace0", View.Traces[0].Color);
  ini.WriteInteger(kViewPort, "Trace1", View.Traces[1].Color);
  ini.WriteInteger(kViewPort, "Trace2", View.Traces[2].Color);
  ini.WriteInteger(kViewPort, "Trace3", View.Traces[3].Color);
  ini.WriteInteger(kViewPort, "Font", View.Plot.LabelColor);
  ini.WriteInteger(kViewPort, "Hint", View.Plot.HintColor);
  ini.WriteBool(kViewPort, "ProgressMarker", View.ProgressMarker);
  ini.WriteInteger(kViewPort, "ZeroGridColor", View.Plot.ZeroGridColor);
  ini.WriteInteger(kViewPort, "Style", View.Traces[0].Style);
  ini.WriteInteger(kViewPort, "ShowGrid", static_cast<int8_t>(View.Plot.ShowGrid));
  ini.WriteInteger(kViewPort, "GridZero", static_cast<int8_t>(View.Plot.ShowGridZero));
  ini.WriteInteger(kViewPort, "GridLabel", static_cast<int8_t>(View.Plot.ShowLabel));
  ini.WriteInteger(kViewPort, "MarkerColor", View.MarkerColor);
  ini.WriteInteger(kViewPort, "ScalePermission", View.Plot.ScalePermission);
  ini.WriteFloat(kViewPort, "AutoScaleMargin", View.Plot.AutoScaleMargin);
  ini.WriteInteger(kViewPort, "PointSize", View.PointSizeIndex);
  ini.WriteInteger(kViewPort, "LineWidth", View.LineWidthIndex);
  ini.WriteInteger(kViewPort, "PrecisionHintX", View.Plot.HintPrecX);
  ini.WriteInteger(kViewPort, "PrecisionHintY", View.Plot.HintPrecY);

  ini.WriteBool(kExpView, "ShowRepsXYZ", ShowRepsXYZ);
  ini.WriteBool(kExpView, "ShowRepsLast", ShowRepsLast);

  ini.WriteInteger(kScopeColor, "Background", Scope.Plot.BackgroundColor);
  ini.WriteInteger(kScopeColor, "Grid", Scope.Plot.GridColor);
  ini.WriteInteger(kScopeColor, "ChannelColor1", Scope.ChannelColor1);
  ini.WriteInteger(kScopeColor, "ChannelColor2", Scope.ChannelColor2);
  ini.WriteInteger(kScopeColor, "ChannelMath", Scope.ChannelMath);
  ini.WriteInteger(kScopeColor, "FontColor", Scope.Plot.LabelColor);
  ini.WriteInteger(kScopeColor, "Hint", Scope.Plot.HintColor);
  ini.WriteInteger(kScopeColor, "Marker", Scope.MarkerColor);
  ini.WriteInteger(kScopeColor, "Limits", Scope.LimitsColor);

  ini.WriteFloat(kScope, "AutoScaleScopeMargin", Scope.Plot.AutoScaleMargin);
  ini.WriteFloat(kScope, "MinValue", Scope.MinValue);
  ini.WriteFloat(kScope, "MaxValue", Scope.MaxValue);
  ini.WriteInteger(kScope, "Grid", static_cast<int8_t>(Scope.Plot.ShowGrid));
  ini.WriteInteger(kScope, "GridZero", static_cast<int8_t>(Scope.Plot.ShowGridZero));
  ini.WriteInteger(kScope, "GridLabel", static_cast<int8_t>(Scope.Plot.ShowLabel));
  ini.WriteInteger(kScope, "PrecisionHintX", Scope.Plot.HintPrecX);
  ini.WriteInteger(kScope, "PrecisionHintY", Scope.Plot.HintPrecY);
  ini.WriteInteger(kScope, "LineWidthChannel", Scope.LineWidthChannel);
  ini.WriteInteger(kScope, "LineWidthMath", Scope.LineWidthMath);

  ini.WriteInteger(kDemon, "DemonPriorityRun", Runner.DemonPriorityRun);
  ini.WriteInteger(kDemon, "DemonPriorityTune", Runner.DemonPriorityTune);
  ini.WriteInteger(kDemon, "DevicePriorityRun", Runner.DevicePriorityRun);
  ini.WriteInteger(kDemon, "DevicePriorityTune", Runner.DevicePriorityTune);
  ini.WriteFloat(kDemon, "DemonWaitTime", Runner.DemonWaitTime);
  ini.WriteBool(kDemon, "ForceSequenceProgramming", Runner.ForceSequenceProgramming);
  ini.WriteFloat(kDemon, "ArmDelay", Runner.ArmDelay);
  ini.WriteInteger(kDemon, "DeviceThreadType", Runner.DeviceThreadType);
  ini.WriteInteger(kDemon, "TuneVBLength", Runner.TuneVBLength);
  ini.WriteBool(kDemon, "NormalizeData", Runner.NormalizeData);
  ini.WriteBool(kDemon, "DataBuffering", Runner.DataBuffering);
  ini.WriteInteger(kDemon, "DataFormat", Runner.DataFormat);
  IniWriteString(ini, kDemon, "ASCIIFileExt", Runner.ASCIIFileExt);
  ini.WriteBool(kDemon, "ASCIIPrintHeader", Runner.ASCIIPrintHeader);
  ini.WriteBool(kDemon, "ASCIIPrintX", Runner.ASCIIPrintX);

  ini.WriteInteger(kAction, "StartupMode", StartupMode);
  IniWriteLines(ini, kAction, "CFGFileHistory", false, RecentFiles);
  ini.WriteFloat(kAction, "ScreenUpdate", ScreenUpdate);
  ini.WriteInteger(kAction, "OnStartMainViewPort", OnStartMainViewPort);
  ini.WriteInteger(kAction, "OnStartSecondaryViewPort", OnStartSecondaryViewPort);
  ini.WriteBool(kAction, "ExpSaveCopyToMemory", ExpSaveCopyToMemory);
  ini.WriteBool(kAction, "ExpSaveCopyToMemorySize", ExpSaveCopyToMemorySize);
  ini.WriteInteger(kAction, "ExpSaveCopyExpSize", ExpSaveCopyExpSize);
  ini.WriteBool(kAction, "SaveToASCII", SaveToASCII);
  ini.WriteBool(kAction, "CopySampleDsc", CopySampleDsc);
  ini.WriteBool(kAction, "EraseSampleDsc", EraseSampleDsc);
  ini.WriteBool(kAction, "RunFileDialog", RunFileDialog);
  ini.WriteBool(kAction, "RunQueueFileDialog", RunQueueFileDialog);
  ini.WriteBool(kAction, "RunQueueAddExp", RunQueueAddExp);
  ini.WriteInteger(kAction, "RunQueueAddExpRep", RunQueueAddExpRep);
  ini.WriteBool(kAction, "FinishQueueEmpty", FinishQueueEmpty);
  // Absent means the default password; an install that never set one keeps
  // no key for it.
  if (AccessPasswordHash.empty())
    ini.DeleteKey(kAction, "AccessPasswordHash");
  else
    ini.WriteString(kAction, "AccessPasswordHash", AccessPasswordHash);
  ini.WriteBool(kAction, "ExpFinishSaveCopy", Runner.ExpFinishSaveCopy);
  ini.WriteInteger(kAction, "TransientStreamFormat", TransientStreamFormat);

  WriteFixed(ini, kPrint, "PrintBorderX", PrintBorderX);
  WriteFixed(ini, kPrint, "PrintBorderY", PrintBorderY);
  WriteFixed(ini, kPrint, "XTickHeight", Print.XTickHeight);
  WriteFixed(ini, kPrint, "YTickHeight", Print.YTickHeight);
  ini.WriteInteger(kPrint, "DataLineWidth", Print.DataLineWidth);

  ini.WriteString(kNetwork, "Host", Network.Host);
  ini.WriteInteger(kNetwork, "Port", Network.Port);
  ini.WriteInteger(kNetwork, "Server", Server);
  ini.WriteInteger(kNetwork, "TCPIPTimeOut", Network.TCPIPTimeOut);
  for (size_t i = 0; i < kCompressionKeys.size(); ++i) {
    // Shifted as unsigned so that no length overflows into undefined behaviour.
    const auto joined = (static_cast<uint32_t>(CompressionLength[i]) << 8) |
                        static_cast<uint32_t>(CompressionFlags[i] & 0xFF);
    ini.WriteInteger(kNetwork, kCompressionKeys[i], static_cast<int32_t>(joined));
  }
  ini.WriteString(kNetwork, "DataServerIP", DataServerIP);
  ini.WriteInteger(kNetwork, "DataServerPort", DataServerPort);
  ini.WriteString(kNetwork, "DataServerHeader", DataServerHeader);
  ini.WriteInteger(kNetwork, "StationID", StationID);
  ini.WriteInteger(kNetwork, "DataServerProtocol", DataServerProtocol);

  IniWriteString(ini, kLogging, "ClientLogFile", ClientLogFile);
  IniWriteString(ini, kLogging, "ServerLogFile", ServerLogFile);
  ini.WriteBool(kLogging, "Log2Window", Log2Window);
  ini.WriteBool(kLogging, "Log2File", Log2File);
  ini.WriteBool(kLogging, "AppendFile", AppendFile);
  ini.WriteInteger(kLogging, "Priority", Priority);
  ini.WriteInteger(kLogging, "ShowFlags", ShowFlags);
  ini.WriteBool(kLogging, "StopOnError", StopOnError);
  ini.WriteInteger(kLogging, "QueueSize", QueueSize);
  IniWriteTStrings(ini, kLogging, "filter", Filter);

  IniWriteString(ini, kLastSetup, "cfgfile", CfgFile);

  WriteDefinitions(ini, kSubjectInfoOpt, Runner.SubjectInfo);
  WriteDefinitions(ini, kExperInfoOpt, Runner.ExperimentInfo);
  Runner.SampleInfo.SaveToIni(ini, kSampleInfo);
  // A number or an index the program holds as it read it goes back as the
  // lab wrote it: its own text would round it (6 digits) or, for a text
  // that reads as no number, replace it by 0.
  for (const SInfoField& f : Runner.SampleInfo.fields) {
    if (f.Kind() != kInfoNumber && f.Kind() != kInfoChoiceIndex) continue;
    const auto named = [&f](const SInfoField& other) { return other.name == f.name; };
    const auto& read = sampleInfoRead_.fields;
    const auto was = std::find_if(read.begin(), read.end(), named);
    if (was == read.end() || was->Kind() != f.Kind()) continue;
    const bool same =
        f.Kind() == kInfoNumber
            ? was->number == f.number || (std::isnan(was->number) && std::isnan(f.number))
            : was->integer == f.integer;
    const auto& texts = sampleInfoTexts_.fields;
    const auto text = std::find_if(texts.begin(), texts.end(), named);
    if (same && text != texts.end() && text->Kind() == 0)
      IniWriteString(ini, kSampleInfo, f.name, text->text);
  }
}
