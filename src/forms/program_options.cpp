#include "forms/program_options.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <optional>

#include "core/ini_file.h"
#include "framework/local_ports.h"
#include "net/operator_proof.h"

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

namespace {

constexpr const char* kPageDirectories = "Directories";
constexpr const char* kPageView = "1D View";
constexpr const char* kPageExpView = "Exp View";
constexpr const char* kPageScope = "Scope";
constexpr const char* kPageDemon = "Demon";
constexpr const char* kPageAction = "Action";
constexpr const char* kPagePrint = "Print";
constexpr const char* kPageNetwork = "Network";
constexpr const char* kPageLogging = "Logging";
constexpr const char* kNoPage = nullptr;

constexpr SOptionKind kValue = SOptionKind::kValue;
constexpr SOptionKind kText = SOptionKind::kText;
constexpr SOptionKind kFixed = SOptionKind::kFixed;
constexpr SOptionKind kSignedByte = SOptionKind::kSignedByte;
constexpr SOptionKind kCustom = SOptionKind::kCustom;

// The log files default to the program's path, which is no constant: the
// row's text default is the side ("Client", "Server").
void ReadLogFile(SProgramOptions& o, SIniFileEx& ini, const SOptionRow& row) {
  *std::get<std::string*>(row.field(o)) =
      IniReadString(ini, row.section, row.key, o.DefaultLogFile(row.def.text));
}
void WriteLogFile(const SProgramOptions& o, SIniFileEx& ini, const SOptionRow& row) {
  // The field is only read here.
  IniWriteString(ini, row.section, row.key,
                 *std::get<std::string*>(row.field(const_cast<SProgramOptions&>(o))));
}

void ReadRecentFiles(SProgramOptions& o, SIniFileEx& ini, const SOptionRow& row) {
  IniReadLines(ini, row.section, row.key, std::nullopt, o.RecentFiles);
}
void WriteRecentFiles(const SProgramOptions& o, SIniFileEx& ini, const SOptionRow& row) {
  IniWriteLines(ini, row.section, row.key, false, o.RecentFiles);
}

void ReadFilter(SProgramOptions& o, SIniFileEx& ini, const SOptionRow& row) {
  IniReadTStrings(ini, row.section, row.key, o.Filter);
}
void WriteFilter(const SProgramOptions& o, SIniFileEx& ini, const SOptionRow& row) {
  IniWriteTStrings(ini, row.section, row.key, o.Filter);
}

// A compression row joins the trace length (above the low byte) and the
// flags (the low byte); the row's number default is its index.
void ReadCompression(SProgramOptions& o, SIniFileEx& ini, const SOptionRow& row) {
  const auto i = static_cast<size_t>(row.def.number);
  const int32_t value = ini.ReadInteger(row.section, row.key, 0);
  o.CompressionFlags[i] = value & 0xFF;
  o.CompressionLength[i] = value >> 8;
}
void WriteCompression(const SProgramOptions& o, SIniFileEx& ini, const SOptionRow& row) {
  const auto i = static_cast<size_t>(row.def.number);
  // Shifted as unsigned so that no length overflows into undefined behaviour.
  const auto joined = (static_cast<uint32_t>(o.CompressionLength[i]) << 8) |
                      static_cast<uint32_t>(o.CompressionFlags[i] & 0xFF);
  ini.WriteInteger(row.section, row.key, static_cast<int32_t>(joined));
}

void ReadPasswordHash(SProgramOptions& o, SIniFileEx& ini, const SOptionRow& row) {
  // Quotes a lab put around it are no part of the hash.
  o.AccessPasswordHash = UnquotedPasswordHash(ini.ReadString(row.section, row.key, ""));
}
void WritePasswordHash(const SProgramOptions& o, SIniFileEx& ini, const SOptionRow& row) {
  // Absent means the default password; an install that never set one keeps
  // no key for it.
  if (o.AccessPasswordHash.empty())
    ini.DeleteKey(row.section, row.key);
  else
    ini.WriteString(row.section, row.key, o.AccessPasswordHash);
}

#define OPTION_FIELD(member) [](SProgramOptions& o) -> SOptionField { return &o.member; }
#define VIEW_FIELD(member)                                           \
  [](SProgramOptions& o) -> SOptionField { return &o.View.member; }, \
      [](SViewOptions& v) -> SOptionField { return &v.member; }
#define RUNNER_FIELD(member)                                                    \
  [](SProgramOptions& o) -> SOptionField { return &o.Runner.member; }, nullptr, \
      [](SRunnerOptions& r, SDataServerSettings&) -> SOptionField { return &r.member; }
#define DATA_SERVER_FIELD(member, part) \
  OPTION_FIELD(member), nullptr,        \
      [](SRunnerOptions&, SDataServerSettings& d) -> SOptionField { return &d.part; }
#define OPTION_CUSTOM(name) nullptr, nullptr, nullptr, Read##name, Write##name
// A row read and written by its own functions whose member a page shows.
#define OPTION_CUSTOM_FIELD(member, name) \
  OPTION_FIELD(member), nullptr, nullptr, Read##name, Write##name

// A setting the runner serves: its member and default are the runner's.
SOptionRow Served(const char* section, const char* key, const char* page) {
  static const SRunnerSettings defaults;
  const SRunnerSettingRow* served = FindRunnerSettingRow(key);
  SOptionRow row{section, key, 0, kValue, page};
  row.served = served;
  if (!served) return row;  // no member: the table test names the key
  std::visit(
      [&row](const auto* value) {
        using T = std::remove_cvref_t<decltype(*value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          row.def = value->c_str();
          row.kind = kText;
        } else {
          row.def = *value;
        }
      },
      SettingField(*served, const_cast<SRunnerSettings&>(defaults)));
  return row;
}

const SOptionRow kRows[] = {
    {kDir, "tpldir", "\\tpl", kText, kPageDirectories, OPTION_FIELD(TplDir)},
    {kDir, "cfgdir", "\\cfg", kText, kPageDirectories, OPTION_FIELD(CfgDir)},
    {kDir, "datdir", "\\exp", kText, kPageDirectories, OPTION_FIELD(DatDir)},
    {kDir, "LastDirectory", "\\exp", kText, kNoPage, OPTION_FIELD(LastDirectory)},
    {kDir, "asavedir", "\\save", kText, kPageDirectories, RUNNER_FIELD(AutoSaveDir)},
    {kDir, "bckup_fext", "qv", kText, kPageDirectories, RUNNER_FIELD(BackupPrefix)},
    {kDir, "tmp_fext", "tmp_qv", kText, kPageDirectories, RUNNER_FIELD(TempPrefix)},
    {kDir, "RemoveAutoSaveFiles", true, kValue, kPageDirectories,
     RUNNER_FIELD(RemoveAutoSaveFiles)},

    {kExtensions, "tplext", "tpl", kText, kNoPage, OPTION_FIELD(TplExt)},
    {kExtensions, "expcfg", "exp", kText, kNoPage, OPTION_FIELD(ExpExt)},
    {kExtensions, "datcfg", "d01", kText, kNoPage, OPTION_FIELD(DatExt)},
    {kExtensions, "cfgext", "cfg", kText, kNoPage, OPTION_FIELD(CfgExt)},
    {kExtensions, "logext", "log", kText, kNoPage, OPTION_FIELD(LogExt)},

    {kViewPort, "BackGR_Run", 0xE1C8E1, kValue, kPageView, VIEW_FIELD(BackRun)},
    {kViewPort, "BackGR_Tune", 0xE1E1C8, kValue, kPageView, VIEW_FIELD(BackTune)},
    {kViewPort, "BackGR_Browse", 0xE1E1E1, kValue, kPageView, VIEW_FIELD(BackBrowse)},
    {kViewPort, "Grid", 0x646464, kValue, kPageView, VIEW_FIELD(Plot.GridColor)},
    {kViewPort, "Trace0", 0xFF, kValue, kPageView, VIEW_FIELD(Traces[0].Color)},
    {kViewPort, "Trace1", 0x80, kValue, kPageView, VIEW_FIELD(Traces[1].Color)},
    {kViewPort, "Trace2", 0xFF0000, kValue, kPageView, VIEW_FIELD(Traces[2].Color)},
    {kViewPort, "Trace3", 0xFF00FF, kValue, kPageView, VIEW_FIELD(Traces[3].Color)},
    {kViewPort, "Font", 0xC8C8C8, kValue, kPageView, VIEW_FIELD(Plot.LabelColor)},
    {kViewPort, "Hint", kSystemWindowColor, kValue, kPageView, VIEW_FIELD(Plot.HintColor)},
    {kViewPort, "ProgressMarker", true, kValue, kPageView, VIEW_FIELD(ProgressMarker)},
    {kViewPort, "ZeroGridColor", 0xFFFFFF, kValue, kPageView, VIEW_FIELD(Plot.ZeroGridColor)},
    {kViewPort, "Style", kTraceStyleLines, kValue, kPageView, VIEW_FIELD(Traces[0].Style)},
    {kViewPort, "ShowGrid", gpBoth, kSignedByte, kPageView, VIEW_FIELD(Plot.ShowGrid)},
    {kViewPort, "GridZero", gpBoth, kSignedByte, kPageView, VIEW_FIELD(Plot.ShowGridZero)},
    {kViewPort, "GridLabel", gpBoth, kSignedByte, kPageView, VIEW_FIELD(Plot.ShowLabel)},
    {kViewPort, "MarkerColor", 0xFFFFFF, kValue, kPageView, VIEW_FIELD(MarkerColor)},
    {kViewPort, "ScalePermission", 10, kValue, kPageView, VIEW_FIELD(Plot.ScalePermission)},
    {kViewPort, "AutoScaleMargin", 0.1, kValue, kPageView, VIEW_FIELD(Plot.AutoScaleMargin)},
    {kViewPort, "PointSize", 0, kValue, kPageView, VIEW_FIELD(PointSizeIndex)},
    {kViewPort, "LineWidth", 0, kValue, kPageView, VIEW_FIELD(LineWidthIndex)},
    {kViewPort, "PrecisionHintX", 4, kValue, kPageView, VIEW_FIELD(Plot.HintPrecX)},
    {kViewPort, "PrecisionHintY", 4, kValue, kPageView, VIEW_FIELD(Plot.HintPrecY)},

    {kExpView, "ShowRepsXYZ", false, kValue, kPageExpView, OPTION_FIELD(ShowRepsXYZ)},
    {kExpView, "ShowRepsLast", true, kValue, kPageExpView, OPTION_FIELD(ShowRepsLast)},

    {kScopeColor, "Background", 0, kValue, kPageScope, OPTION_FIELD(Scope.Plot.BackgroundColor)},
    {kScopeColor, "Grid", 0x323232, kValue, kPageScope, OPTION_FIELD(Scope.Plot.GridColor)},
    {kScopeColor, "ChannelColor1", 0xC800, kValue, kPageScope, OPTION_FIELD(Scope.ChannelColor1)},
    {kScopeColor, "ChannelColor2", 0xC8C800, kValue, kPageScope, OPTION_FIELD(Scope.ChannelColor2)},
    {kScopeColor, "ChannelMath", 0xC8, kValue, kPageScope, OPTION_FIELD(Scope.ChannelMath)},
    {kScopeColor, "FontColor", 0x323232, kValue, kPageScope, OPTION_FIELD(Scope.Plot.LabelColor)},
    {kScopeColor, "Hint", kSystemWindowColor, kValue, kPageScope,
     OPTION_FIELD(Scope.Plot.HintColor)},
    {kScopeColor, "Marker", 0xC80000, kValue, kPageScope, OPTION_FIELD(Scope.MarkerColor)},
    {kScopeColor, "Limits", 0xC8, kValue, kPageScope, OPTION_FIELD(Scope.LimitsColor)},

    {kScope, "AutoScaleScopeMargin", 0.1, kValue, kPageScope,
     OPTION_FIELD(Scope.Plot.AutoScaleMargin)},
    {kScope, "MinValue", -1.0, kValue, kPageScope, OPTION_FIELD(Scope.MinValue)},
    {kScope, "MaxValue", 1.0, kValue, kPageScope, OPTION_FIELD(Scope.MaxValue)},
    {kScope, "Grid", gpBoth, kSignedByte, kPageScope, OPTION_FIELD(Scope.Plot.ShowGrid)},
    {kScope, "GridZero", gpBoth, kSignedByte, kPageScope, OPTION_FIELD(Scope.Plot.ShowGridZero)},
    {kScope, "GridLabel", gpBoth, kSignedByte, kPageScope, OPTION_FIELD(Scope.Plot.ShowLabel)},
    {kScope, "PrecisionHintX", 4, kValue, kPageScope, OPTION_FIELD(Scope.Plot.HintPrecX)},
    {kScope, "PrecisionHintY", 4, kValue, kPageScope, OPTION_FIELD(Scope.Plot.HintPrecY)},
    {kScope, "LineWidthChannel", 1, kValue, kPageScope, OPTION_FIELD(Scope.LineWidthChannel)},
    {kScope, "LineWidthMath", 1, kValue, kPageScope, OPTION_FIELD(Scope.LineWidthMath)},

    Served(kDemon, "DemonPriorityRun", kPageDemon),
    Served(kDemon, "DemonPriorityTune", kPageDemon),
    Served(kDemon, "DevicePriorityRun", kPageDemon),
    Served(kDemon, "DevicePriorityTune", kPageDemon),
    Served(kDemon, "DemonWaitTime", kPageDemon),
    Served(kDemon, "ForceSequenceProgramming", kPageDemon),
    Served(kDemon, "ArmDelay", kPageDemon),
    Served(kDemon, "DeviceThreadType", kPageDemon),
    Served(kDemon, "TuneVBLength", kPageAction),
    Served(kDemon, "NormalizeData", kPageDemon),
    Served(kDemon, "DataBuffering", kPageDemon),
    Served(kDemon, "DataFormat", kPageDemon),
    Served(kDemon, "ASCIIFileExt", kPageDemon),
    Served(kDemon, "ASCIIPrintHeader", kPageDemon),
    Served(kDemon, "ASCIIPrintX", kPageDemon),

    {kAction, "StartupMode", kStartupWelcome, kValue, kPageAction, OPTION_FIELD(StartupMode)},
    {kAction, "CFGFileHistory", "", kCustom, kPageAction, OPTION_CUSTOM(RecentFiles)},
    {kAction, "ScreenUpdate", 0.2, kValue, kPageDemon, OPTION_FIELD(ScreenUpdate)},
    {kAction, "OnStartMainViewPort", 0, kValue, kPageAction, OPTION_FIELD(OnStartMainViewPort)},
    {kAction, "OnStartSecondaryViewPort", 255, kValue, kPageAction,
     OPTION_FIELD(OnStartSecondaryViewPort)},
    {kAction, "ExpSaveCopyToMemory", true, kValue, kPageAction, OPTION_FIELD(ExpSaveCopyToMemory)},
    {kAction, "ExpSaveCopyToMemorySize", true, kValue, kPageAction,
     OPTION_FIELD(ExpSaveCopyToMemorySize)},
    {kAction, "ExpSaveCopyExpSize", 1, kValue, kPageAction, OPTION_FIELD(ExpSaveCopyExpSize)},
    {kAction, "SaveToASCII", false, kValue, kPageAction, OPTION_FIELD(SaveToASCII)},
    {kAction, "CopySampleDsc", true, kValue, kPageAction, OPTION_FIELD(CopySampleDsc)},
    {kAction, "EraseSampleDsc", false, kValue, kPageAction, OPTION_FIELD(EraseSampleDsc)},
    {kAction, "RunFileDialog", false, kValue, kPageAction, OPTION_FIELD(RunFileDialog)},
    {kAction, "RunQueueFileDialog", false, kValue, kPageAction, OPTION_FIELD(RunQueueFileDialog)},
    {kAction, "RunQueueAddExp", false, kValue, kPageAction, OPTION_FIELD(RunQueueAddExp)},
    {kAction, "RunQueueAddExpRep", 1, kValue, kPageAction, OPTION_FIELD(RunQueueAddExpRep)},
    {kAction, "FinishQueueEmpty", false, kValue, kPageAction, OPTION_FIELD(FinishQueueEmpty)},
    {kAction, "AccessPasswordHash", "", kCustom, kNoPage, OPTION_CUSTOM(PasswordHash)},
    {kAction, "ExpFinishSaveCopy", true, kValue, kPageAction, RUNNER_FIELD(ExpFinishSaveCopy)},
    {kAction, "TransientStreamFormat", 1, kValue, kPageAction, OPTION_FIELD(TransientStreamFormat)},

    {kPrint, "PrintBorderX", 0.1, kFixed, kPagePrint, OPTION_FIELD(PrintBorderX)},
    {kPrint, "PrintBorderY", 0.1, kFixed, kPagePrint, OPTION_FIELD(PrintBorderY)},
    {kPrint, "XTickHeight", 0.1, kFixed, kPagePrint, OPTION_FIELD(Print.XTickHeight)},
    {kPrint, "YTickHeight", 0.1, kFixed, kPagePrint, OPTION_FIELD(Print.YTickHeight)},
    {kPrint, "DataLineWidth", 1, kValue, kPagePrint, OPTION_FIELD(Print.DataLineWidth)},

    {kNetwork, "Host", SProgramOptions::kDefaultHost, kValue, kPageNetwork,
     OPTION_FIELD(Network.Host)},
    {kNetwork, "Port", SProgramOptions::kDefaultPort, kValue, kPageNetwork,
     OPTION_FIELD(Network.Port)},
    {kNetwork, "Server", kRoleNoNetwork, kValue, kPageNetwork, OPTION_FIELD(Server)},
    {kNetwork, "TCPIPTimeOut", 2000, kValue, kPageNetwork, OPTION_FIELD(Network.TCPIPTimeOut)},
    {kNetwork, "CompressionScope", kCompressScope, kCustom, kPageNetwork,
     OPTION_CUSTOM(Compression)},
    {kNetwork, "CompressionVB", kCompressVB, kCustom, kPageNetwork, OPTION_CUSTOM(Compression)},
    {kNetwork, "CompressionSB", kCompressSB, kCustom, kPageNetwork, OPTION_CUSTOM(Compression)},
    {kNetwork, "CompressionArray", kCompressArray, kCustom, kPageNetwork,
     OPTION_CUSTOM(Compression)},
    {kNetwork, "DataServerIP", SProgramOptions::kDefaultHost, kValue, kPageNetwork,
     DATA_SERVER_FIELD(DataServerIP, Host)},
    {kNetwork, "DataServerPort", 3129, kValue, kPageNetwork,
     DATA_SERVER_FIELD(DataServerPort, Port)},
    {kNetwork, "DataServerHeader", "HEADER", kValue, kPageNetwork,
     DATA_SERVER_FIELD(DataServerHeader, Header)},
    {kNetwork, "StationID", 1, kValue, kPageNetwork, DATA_SERVER_FIELD(StationID, StationId)},
    {kNetwork, "DataServerProtocol", 1, kValue, kNoPage,
     DATA_SERVER_FIELD(DataServerProtocol, Protocol)},

    {kLogging, "ClientLogFile", "Client", kCustom, kPageLogging,
     OPTION_CUSTOM_FIELD(ClientLogFile, LogFile)},
    {kLogging, "ServerLogFile", "Server", kCustom, kPageLogging,
     OPTION_CUSTOM_FIELD(ServerLogFile, LogFile)},
    {kLogging, "Log2Window", true, kValue, kPageLogging, OPTION_FIELD(Log2Window)},
    {kLogging, "Log2File", false, kValue, kPageLogging, OPTION_FIELD(Log2File)},
    {kLogging, "AppendFile", false, kValue, kPageLogging, OPTION_FIELD(AppendFile)},
    {kLogging, "Priority", 2, kValue, kPageLogging, OPTION_FIELD(Priority)},
    {kLogging, "ShowFlags", 5, kValue, kPageLogging, OPTION_FIELD(ShowFlags)},
    {kLogging, "StopOnError", true, kValue, kPageLogging, OPTION_FIELD(StopOnError)},
    {kLogging, "QueueSize", 500, kValue, kPageLogging, OPTION_FIELD(QueueSize)},
    {kLogging, "filter", "", kCustom, kPageLogging, OPTION_CUSTOM(Filter)},

    {kLastSetup, "cfgfile", "", kText, kNoPage, OPTION_FIELD(CfgFile)},
};

#undef OPTION_CUSTOM_FIELD
#undef OPTION_CUSTOM
#undef DATA_SERVER_FIELD
#undef RUNNER_FIELD
#undef VIEW_FIELD
#undef OPTION_FIELD

template <typename T>
T Narrow(double value) {
  return static_cast<T>(value);
}

void ReadRow(SProgramOptions& o, SIniFileEx& ini, const SOptionRow& row) {
  if (row.kind == kCustom) return row.read(o, ini, row);
  const SOptionDefault& def = row.def;
  std::visit(
      [&](auto* field) {
        using T = std::remove_pointer_t<decltype(field)>;
        if constexpr (std::is_same_v<T, std::string>) {
          *field = row.kind == kText ? IniReadString(ini, row.section, row.key, def.text)
                                     : ini.ReadString(row.section, row.key, def.text);
        } else if constexpr (std::is_same_v<T, bool>) {
          *field = ini.ReadBool(row.section, row.key, def.number != 0);
        } else if constexpr (std::is_floating_point_v<T>) {
          *field = static_cast<T>(ini.ReadFloat(row.section, row.key, def.number));
        } else {
          // A byte keeps the low byte of what the file holds.
          *field = static_cast<T>(ini.ReadInteger(row.section, row.key, Narrow<int>(def.number)));
        }
      },
      row.Field(o));
}

void WriteRow(const SProgramOptions& o, SIniFileEx& ini, const SOptionRow& row) {
  if (row.kind == kCustom) return row.write(o, ini, row);
  // The row's field is only read here.
  std::visit(
      [&](auto* field) {
        using T = std::remove_pointer_t<decltype(field)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (row.kind == kText)
            IniWriteString(ini, row.section, row.key, *field);
          else
            ini.WriteString(row.section, row.key, *field);
        } else if constexpr (std::is_same_v<T, bool>) {
          ini.WriteBool(row.section, row.key, *field);
        } else if constexpr (std::is_floating_point_v<T>) {
          if (row.kind == kFixed)
            WriteFixed(ini, row.section, row.key, *field);
          else
            ini.WriteFloat(row.section, row.key, *field);
        } else if (row.kind == kSignedByte) {
          ini.WriteInteger(row.section, row.key, static_cast<int8_t>(*field));
        } else {
          ini.WriteInteger(row.section, row.key, *field);
        }
      },
      row.Field(const_cast<SProgramOptions&>(o)));
}

}  // namespace

std::span<const SOptionRow> ProgramOptionRows() { return kRows; }

SOptionField SettingField(const SRunnerSettingRow& row, SRunnerSettings& settings) {
  return std::visit([&settings](auto member) -> SOptionField { return &(settings.*member); },
                    row.member);
}

SOptionField SOptionRow::Field(SProgramOptions& o) const {
  return served ? SettingField(*served, o.Runner) : field(o);
}

void SProgramOptions::ToRunner(SRunnerOptions& runner, SDataServerSettings& dataServer) const {
  // The record goes whole (its lists and derived values are no rows); each
  // row then lands in its place, the data server's among them.
  runner = Runner;
  dataServer = SDataServerSettings{};
  auto& self = const_cast<SProgramOptions&>(*this);  // only read
  for (const SOptionRow& row : kRows) {
    if (!row.served && !row.runner) continue;
    const SOptionField to =
        row.served ? SettingField(*row.served, runner) : row.runner(runner, dataServer);
    std::visit([&to](auto* from) { *std::get<std::remove_const_t<decltype(from)>>(to) = *from; },
               row.Field(self));
  }
}

const SOptionRow* FindOptionRow(std::string_view section, std::string_view key) {
  const auto same = [](std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) ==
             std::tolower(static_cast<unsigned char>(y));
    });
  };
  for (const SOptionRow& row : kRows)
    if (same(row.section, section) && same(row.key, key)) return &row;
  return nullptr;
}

void SProgramOptions::Read(SIniFileEx& ini) {
  // The rows in file order: the log files' defaults need the log extension
  // read before them.
  for (const SOptionRow& row : kRows) ReadRow(*this, ini, row);
  SettleAfterRead(ini);
}

void SProgramOptions::SettleAfterRead(SIniFileEx& ini) {
  Runner.ExpFileExt = "exp";
  Runner.DataFileExt = "d01";
  Runner.Separator = ' ';
  if (Priority < 0 || Priority > 2) Priority = 2;
  if (Server < kRoleNoNetwork || Server > kRoleClient) Server = kRoleNoNetwork;
  if (StartupMode < kStartupWelcome || StartupMode > kStartupLastConfig)
    StartupMode = kStartupWelcome;
  OnStartMainViewPort &= kViewPortMask;
  OnStartSecondaryViewPort &= kViewPortMask;

  // The first four traces share the first one's style, point size and line
  // width, each with its own colour; the others are plain.
  auto& trace = View.Traces[0];
  View.PointSizeIndex = std::clamp(View.PointSizeIndex, 0, kMaxSizeIndex);
  trace.PointSize = 2 * View.PointSizeIndex + 2;
  View.LineWidthIndex = std::clamp(View.LineWidthIndex, 0, kMaxSizeIndex);
  trace.LineWidth = View.LineWidthIndex + 1;
  for (int i = 1; i < 4; ++i) {
    const int32_t color = View.Traces[i].Color;
    View.Traces[i] = trace;
    View.Traces[i].Color = color;
  }
  for (int i = 4; i < 8; ++i) View.Traces[i] = SPlot1DTrace();
  ViewWorkingCopy = View;
  Scope.Plot.ScalePermission = View.Plot.ScalePermission;

  // Read only: the server's listen address, peers and caps.
  ServerSettings = SServerSettings{};
  ServerSettings.Read(ini, kNetwork);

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
  for (const SOptionRow& row : kRows) WriteRow(*this, ini, row);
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

namespace {
// The hash of the documented default password the program's own window
// takes when the lab set none; the server recognises any hash of it.
constexpr std::string_view kDefaultPasswordHash =
    "$argon2id$v=19$m=65536,t=2,p=1$6qwpgXZtV7FMYo/fgtMLXw$"
    "3iay8ddPH865mFuPRwvkAOhZ/y8udMrw6sinT1RGKMw";
}  // namespace

std::string EffectiveAccessPasswordHash(const std::string& stored) {
  return stored.empty() ? std::string(kDefaultPasswordHash) : stored;
}

std::string LabAccessPasswordHash(const std::string& stored) {
  return stored == kDefaultPasswordHash ? std::string() : stored;
}
