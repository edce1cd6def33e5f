#pragma once
// Every program option and the settings file that holds them. The options
// window shows and edits these values; everything else reads them from here.
// Plain C++: no widget is needed to load, save or test the settings.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "controls/print_options.h"
#include "core/plot_records.h"
#include "framework/runner_options.h"
#include "net/server_settings.h"

class SIniFileEx;

// Roles of an instance (Network.Server).
enum : int8_t { kRoleNoNetwork = 0, kRoleServer = 1, kRoleClient = 2, kRoleNotLinked = 3 };
// Start-up actions (Action.StartupMode).
enum : int32_t { kStartupWelcome = 0, kStartupEmpty = 1, kStartupLastConfig = 2 };
// View-port masks (Action.OnStart*ViewPort): 2 visual buffer, 4 buffer,
// 8 continuous buffer, 16 main array.
inline constexpr uint8_t kViewPortMask = 0x1E;
// A view-port option that leaves the view as it is when a run starts.
inline constexpr uint8_t kKeepViewPort = 255;
// Compression flags (low byte of a Network.Compression* value).
enum : int32_t {
  kCompressReduceX = 0x1,
  kCompress8Bit = 0x2,
  kCompress16Bit = 0x4,
  kCompress32Bit = 0x8,
};
// Compression rows, in the order of the members.
enum : int { kCompressScope = 0, kCompressVB = 1, kCompressSB = 2, kCompressArray = 3 };

// The data views' options (section "ViewPort").
struct SViewOptions {
  SPlot1DPars Plot;
  int32_t SpareColor1 = 0;
  int32_t SpareColor2 = 0;
  int32_t MarkerColor = 0;
  bool ProgressMarker = false;
  int32_t BackRun = 0;
  int32_t BackTune = 0;
  int32_t BackBrowse = 0;
  std::array<SPlot1DTrace, 8> Traces;
  int32_t PointSizeIndex = 0;  // 0..2: points of 2 x index + 2 pixels
  int32_t LineWidthIndex = 0;  // 0..2: lines of index + 1 pixels
};

// The scope window's options (sections "ScopeColor" and "Scope").
struct SScopeOptions {
  SPlot1DPars Plot;
  int32_t MarkerColor = 0;
  int32_t LimitsColor = 0;
  int32_t Spare = 0;
  int32_t LineWidthChannel = 0;
  int32_t LineWidthMath = 0;
  int32_t ChannelColor1 = 0;
  int32_t ChannelColor2 = 0;
  int32_t ChannelMath = 0;
  double MinValue = 0;
  double MaxValue = 0;
};

// Address of the server as the link and the windows that need it use it.
class SLinkMonitor;

struct SNetworkOptions {
  std::string Host;
  int32_t Port = 0;
  int32_t TCPIPTimeOut = 0;  // ms
  int32_t Spare1 = 0;
  int32_t Spare2 = 0;
  // Counts the traffic of links made from this record while a network
  // monitor is open; not stored.
  SLinkMonitor* Monitor = nullptr;
};

class SProgramOptions {
public:
  static constexpr int kMaxRecentFiles = 4;
  static constexpr const char* kDefaultHost = "127.0.0.1";
  static constexpr int32_t kDefaultPort = 3128;

  SProgramOptions();

  // The program file's path; the log file names default to it.
  void SetProgramPath(std::string path) { programPath_ = std::move(path); }
  const std::string& ProgramPath() const { return programPath_; }

  // Remembers the path and reads every option from it. A missing file, key
  // or unreadable value gives the default; never fails.
  void LoadOptions(const std::string& path);
  // Writes every option into the remembered file, whole (a temporary file,
  // then a rename). Other sections and keys of the file stay. False with the
  // reason in *error when the file could not be written; the file on disk
  // is then unchanged.
  bool SaveOptions(std::string* error = nullptr);
  // The text SaveOptions writes for these values into an empty file.
  std::string ToSettingsText() const;
  // The values of a file without keys; the recent files, the access
  // password and the settings path stay; no file is touched.
  void ResetToDefaults();
  // Records a configuration file as the one loaded last.
  void AddRecentFile(const std::string& name);

  const std::string& SettingsPath() const { return settingsPath_; }
  // The program path with its extension replaced by "Client."/"Server." and
  // the log extension.
  std::string DefaultLogFile(const char* side) const;

  // --- section "dir" ----------------------------------------------------
  std::string TplDir;
  std::string CfgDir;
  std::string DatDir;
  std::string LastDirectory;
  // --- "lastsetup" and the recent configurations --------------------------
  std::string CfgFile;
  std::vector<std::string> RecentFiles;  // newest first
  // --- "extensions" -------------------------------------------------------
  std::string TplExt;
  std::string ExpExt;
  std::string DatExt;
  std::string CfgExt;
  std::string LogExt;
  // --- "Action" -----------------------------------------------------------
  uint8_t OnStartMainViewPort = 0;
  uint8_t OnStartSecondaryViewPort = 0;
  bool ExpSaveCopyToMemory = false;
  bool ExpSaveCopyToMemorySize = false;
  int32_t ExpSaveCopyExpSize = 0;
  bool SaveToASCII = false;
  bool CopySampleDsc = false;
  bool EraseSampleDsc = false;
  bool RunFileDialog = false;
  bool RunQueueFileDialog = false;
  bool RunQueueAddExp = false;
  bool FinishQueueEmpty = false;
  int32_t RunQueueAddExpRep = 0;
  int8_t TransientStreamFormat = 0;
  // The salted hash (an encoded Argon2 string) of the access password for
  // the advanced and expert levels; empty: the default password.
  std::string AccessPasswordHash;
  // --- "logging" ----------------------------------------------------------
  std::string ClientLogFile;
  std::string ServerLogFile;
  std::vector<std::string> Filter;
  bool Log2File = false;
  bool Log2Window = false;
  bool AppendFile = false;
  int8_t Priority = 0;
  uint8_t ShowFlags = 0;
  int32_t QueueSize = 0;
  bool StopOnError = false;
  // --- "ViewPort", "ScopeColor", "Scope", "Print", "ExpView" ----------------
  SViewOptions View;
  SScopeOptions Scope;
  SPrintOptions Print;
  float PrintBorderX = 0;
  float PrintBorderY = 0;
  bool ShowRepsXYZ = false;
  bool ShowRepsLast = false;
  // --- "Demon" and the runner's other settings ------------------------------
  SRunnerOptions Runner;
  double ScreenUpdate = 0;  // s
  // --- "Network" ----------------------------------------------------------
  SNetworkOptions Network;
  // Read only: ListenAddress, AllowedPeers and the caps (section "Network").
  SServerSettings ServerSettings;
  std::string DataServerIP;
  int32_t DataServerPort = 0;
  int32_t DataServerSpare = 0;
  std::string DataServerHeader;
  int32_t StationID = 0;
  int32_t DataServerProtocol = 0;
  int8_t Server = kRoleNoNetwork;
  int32_t StartupMode = kStartupWelcome;
  // Per compression row (kCompressScope ..): maximum trace length and flags.
  std::array<int32_t, 4> CompressionLength{};
  std::array<int32_t, 4> CompressionFlags{};

  // The copy of the view options that the options window edits.
  SViewOptions ViewWorkingCopy;

  // What the apply step hands to the server's runner: these options' runner
  // record, with every row that names a place there copied into it.
  void ToRunner(SRunnerOptions& runner, SDataServerSettings& dataServer) const;

private:
  void Read(SIniFileEx& ini);
  void Write(SIniFileEx& ini) const;
  // What a value read alone cannot settle: ranges, values derived from
  // others, the records that are not rows.
  void SettleAfterRead(SIniFileEx& ini);

  std::string programPath_;
  std::string settingsPath_;
  // The section "sample_info" as read (texts) and as understood (values):
  // a value nobody changed since is written back in the lab's own words.
  SInfoFields sampleInfoTexts_;
  SInfoFields sampleInfoRead_;
};

// --- the settings file, one row an option --------------------------------
// A row names where an option lives in the settings file, its value when the
// file has none, how it is written and the Options page that shows it (a
// page's object name; none: no page shows it). Reading, writing and the
// pages all go through the rows, so a new option is one row plus its
// control. For example, a check box of the "Action" page stored under
// [Action] RunFileDialog=0 is the row
//   {"Action", "RunFileDialog", false, SOptionKind::kValue, "Action", OPTION_FIELD(RunFileDialog)},
// where OPTION_FIELD(member) names the member of SProgramOptions. A row of the
// view options, of the runner's options or of the data server names its
// member there too, so that the options window and the apply step find it;
// a setting the runner serves to clients is its key and page only.

// The member a row reads and writes.
using SOptionField =
    std::variant<std::string*, bool*, int32_t*, int8_t*, uint8_t*, double*, float*>;

enum class SOptionKind : uint8_t {
  // As the member's type says: a text as it stands, "1"/"0", an integer (a
  // byte member keeps the integer's low byte), a floating-point number.
  kValue,
  // A text in the file's dialect: long values and texts read back as written.
  kText,
  // A floating-point number written with three decimals.
  kFixed,
  // A byte member written as a signed byte.
  kSignedByte,
  // Read and written by the row's own functions (lists, joined values,
  // defaults that depend on other options).
  kCustom,
};

// A row's value when the file has none: a text or a number.
struct SOptionDefault {
  const char* text = "";
  double number = 0;
  constexpr SOptionDefault(const char* t) : text(t) {}
  template <typename T>
  requires std::is_arithmetic_v<T> || std::is_enum_v<T>
  constexpr SOptionDefault(T n) : number(static_cast<double>(n)) {}
};

struct SOptionRow {
  const char* section;
  const char* key;
  SOptionDefault def;
  SOptionKind kind;
  const char* page;
  SOptionField (*field)(SProgramOptions&) = nullptr;
  // A view option's member in any view record: the options window edits a
  // working copy of the view options.
  SOptionField (*view)(SViewOptions&) = nullptr;
  // Where the apply step hands the value to the server's runner: a member of
  // its options or of its data-server settings. Null: the runner gets no copy.
  SOptionField (*runner)(SRunnerOptions&, SDataServerSettings&) = nullptr;
  // Only for kCustom.
  void (*read)(SProgramOptions&, SIniFileEx&, const SOptionRow&) = nullptr;
  void (*write)(const SProgramOptions&, SIniFileEx&, const SOptionRow&) = nullptr;
  // A setting the runner serves to its clients and takes back from them:
  // the served copy's row of the same key names its member and range, and
  // the runner's own default is the row's.
  const SRunnerSettingRow* served = nullptr;

  bool HasField() const { return field || served; }
  // The row's member in these options (HasField only).
  SOptionField Field(SProgramOptions& o) const;
};

// A served setting's member in a runner's settings.
SOptionField SettingField(const SRunnerSettingRow& row, SRunnerSettings& settings);

// Every row, in the order the settings file holds them.
std::span<const SOptionRow> ProgramOptionRows();
// The row of a key (names matched without case, as the file does); null when none.
const SOptionRow* FindOptionRow(std::string_view section, std::string_view key);

// The encoded hash that stands for the access password: the stored one, or
// that of the documented default password when none is stored.
std::string EffectiveAccessPasswordHash(const std::string& stored);
// The hash a client over TCP proves to count as the operator: the lab's own
// only. Empty (nobody proves anything) when none is stored or the stored one
// is the default password's, which anyone who read the README knows.
std::string LabAccessPasswordHash(const std::string& stored);
