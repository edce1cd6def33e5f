/*
 * Drives an Acqiris digitizer through function pointers looked up in the vendor library. The
 * constructor binds the entries and then reads the configuration keys; the ResourceName key opens
 * the board, checks its model against the board table and caches triggers and channels. Operations
 * leave the library's result in the shared status_, which CheckStatus logs and IsOpen evaluates,
 * so a query made after a configuration call replaces its result. Plain acquisitions run through
 * ConfigMemory, StartAquisition, WaitForAcquisition and ReadData, averaged ones through
 * PrepareAverage and ReadDataAver. Both read paths share readPar_, data_ and dataDesc_.
 */
#include "drivers/digitizers/acq_dig.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "core/mail_box.h"
#include "core/text_utils.h"
#include "core/units.h"
#include "interfaces/acqiris.h"

namespace {

constexpr const char* kSource = "SACQDIG";

using ViStatus = int32_t;
using ViSession = uint32_t;

}  // namespace

// Columns are model, supported flag, bits and maximum sampling rate in samples per second.
// boardIndex_ is a position in this table, for example 13 for DP235. A board with a false flag is
// recognized by name but refused by OpenBoard. The size 25 is repeated in FindBoard and must
// change with it.
const SAcqBoard AcqirisBoardTable[25] = {
    {"AP100", false, 0, 0},     {"AP200", true, 8, 2e9},    {"AP201", false, 0, 0},
    {"AP235", true, 8, 1e9},    {"AP240", true, 8, 2e9},    {"DP105", true, 8, 2e9},
    {"DP106", false, 0, 0},     {"DP110", false, 0, 0},     {"DP111", false, 0, 0},
    {"DP210", false, 0, 0},     {"DP211", false, 0, 0},     {"DP212", true, 0, 0},
    {"DP214", false, 0, 0},     {"DP235", true, 8, 500e6},  {"DP240", true, 8, 1e9},
    {"DP306", true, 12, 100e6}, {"DP308", true, 12, 200e6}, {"DP310", true, 12, 400e6},
    {"DC110", false, 0, 0},     {"DC211", false, 0, 0},     {"DC240", false, 0, 0},
    {"DC241", false, 0, 0},     {"DC265", false, 0, 0},     {"DC270", false, 0, 0},
    {"DC271", false, 0, 0},
};
const char* const AcqirisCouplingNames[5] = {"Ground", "DC, 1MOhm", "AC, 1MOhm", "DC, 50Ohm",
                                             "AC, 50Ohm"};
const char* const AcqirisBandwidthNames[6] = {"Full",   "25 MHz", "700MHz",
                                              "200MHz", "20MHz",  "35MHz"};
const char* const AcqirisFullScaleNames[9] = {"10 V",   "5 V",    "2 V",    "1 V",  "500 mV",
                                              "250 mV", "200 mV", "100 mV", "50 mV"};
const char* const AcqirisModeNames[5] = {"Digitizer", "SendToRep", "Averager", "Buffered",
                                         "Simulation"};
// Indexed by the parameter number of ConfigAvgConfig, which passes the text on to the library as
// the parameter's name; the order therefore has to agree with the kAvg constants.
const char* const AcqirisAvgParamNames[12] = {
    "AcqOwerFlow", "DitherRange", "InvertData", "NbrSamples", "NbrWaveforms", "StartDelay",
    "StopDelay",   "SumOverflow", "TrigAlways", "TrigResync", "NbrSegments",  "NbrRoundRobins"};

namespace {

// Indexed by the code of QueryInstrumentInfo and handed to the library as the query string,
// channel suffix included. QueryInstrInfo relies on positions 4 and 5 for the trigger counts, and
// the segment pad sits at 9.
const char* const kInstrumentInfoNames[12] = {"DelayOffset",
                                              "DelayScale",
                                              "HasTrigVeto",
                                              "MaxSamplesPerChannel",
                                              "NbrExternalTriggers",
                                              "NbrInternalTriggers",
                                              "NbrModulesInInstrument",
                                              "OverloadStatus 0",
                                              "OverloadStatus ALL",
                                              "TbSegmentPad",
                                              "Temperature 0",
                                              "TrigLevelRange 0"};
// Indexed by the read mode number. The empty text at 8 keeps 9 and 10 in their places.
const char* const kReadModeNames[11] = {"standard waveform (single segment only)",
                                        "image read for sequence waveform",
                                        "averaged waveform",
                                        "gated waveform",
                                        "peaks",
                                        "short averaged waveform",
                                        "shifted short averaged waveform",
                                        "SSR or AdvTDCwaveform from an Analyzer",
                                        "",
                                        "AdvancedTDC Histogram readout from an Analyzer",
                                        "AdvancedTDC Peak region readout from an Analyzer"};
// Memory options tried in this order when a simulated board is opened; the first one with which
// initialization succeeds is kept.
const char* const kSimulationMemory[5] = {"", "M2M", "M4M", "M8M", "M16M"};

struct SKeyDef {
  const char* Name;
  const char* Default;
  const char* Help;
};
// The order matters. ResourceName opens the board and uses the options, board index and converter
// count set by the keys before it. The clock and front panel keys come after it, because their
// handlers reach the hardware only when the board is already open.
const SKeyDef kKeys[] = {
    {"Options", "cal=0", "[CAL/DMA/simulate]=[0/false/1/true]"},
    {"DeviceName", "", "Device name (i.e. DP235)"},
    {"nbrConvertersPerChannel", "1", "Number of channels to use (for single converter devices)"},
    {"ResourceName", "SIMULATION", "i.e. PCI::INSTR0 or SIMULATION"},
    {"Clock", "INTERNAL", "[(INTERNAL)/REFERENCE], [fu threshold in V]"},
    {"FrontPanel I/O A", "DISABLE", "[(DISABLE)/CLOCK/NEXTSEG/ACQACTIVE/ACQRDY]"},
    {"FrontPanel I/O B", "ACQRDY", "[(DISABLE)/CLOCK/NEXTSEG/ACQACTIVE/ACQRDY]"},
};
struct SSignal {
  const char* Name;
  int32_t Code;
};
const SSignal kFrontPanelSignals[] = {
    {"CLOCK", 19}, {"NEXTSEG", 20}, {"ACQACTIVE", 21}, {"ACQRDY", 22}};
constexpr uint8_t kClockTypeInternal = 0;
constexpr uint8_t kClockTypeReference = 2;
// Inclusive range of status codes that CheckStatus logs as warnings and then clears, provided the
// caller asked for level mlNotice.
constexpr int32_t kWarningFirst = 0x3FFA4E00;
constexpr int32_t kWarningLast = 0x3FFA4E15;
// Bytes per sample for data types 0 to 3, used to size the buffer in PrepareRead.
constexpr int32_t kDataTypeBytes[4] = {1, 2, 4, 8};

// Exact, case-sensitive comparison, so configured names are put in upper case first. Returns -1
// for an unknown model.
int32_t FindBoard(std::string_view model) {
  for (int32_t i = 0; i < 25; ++i)
    if (model == AcqirisBoardTable[i].Model) return i;
  return -1;
}

// A function-local static is constructed on first use, which makes the mutex usable even during
// static initialization of other sources.
std::mutex& InstallMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// The library's entries the session calls, typed.
struct SACQDIG::SEntries {
  ViStatus (*acqDone)(ViSession, uint16_t*);
  ViStatus (*acquire)(ViSession);
  ViStatus (*close)(ViSession);
  ViStatus (*configAvgConfig)(ViSession, int32_t, const char*, void*);
  ViStatus (*configChannelCombination)(ViSession, int32_t, int32_t);
  ViStatus (*configControlIO)(ViSession, int32_t, int32_t, int32_t, double);
  ViStatus (*configExtClock)(ViSession, int32_t, double, int32_t, double, double);
  ViStatus (*configHorizontal)(ViSession, double, double);
  ViStatus (*configMemory)(ViSession, int32_t, int32_t);
  ViStatus (*configMode)(ViSession, int32_t, int32_t, int32_t);
  ViStatus (*configTrigClass)(ViSession, int32_t, int32_t, int32_t, int32_t, double, double);
  ViStatus (*configTrigSource)(ViSession, int32_t, int32_t, int32_t, double, double);
  ViStatus (*configVertical)(ViSession, int32_t, double, double, int32_t, int32_t);
  ViStatus (*errorMessage)(ViSession, ViStatus, char*);
  ViStatus (*forceTrig)(ViSession);
  ViStatus (*getAvgConfig)(ViSession, int32_t, const char*, void*);
  ViStatus (*getChannelCombination)(ViSession, int32_t*, int32_t*);
  ViStatus (*getInstrumentData)(ViSession, char*, int32_t*, int32_t*, int32_t*);
  ViStatus (*getInstrumentInfo)(ViSession, const char*, void*);
  ViStatus (*getMemory)(ViSession, int32_t*, int32_t*);
  ViStatus (*getMode)(ViSession, int32_t*, int32_t*, int32_t*);
  ViStatus (*getNbrChannels)(ViSession, int32_t*);
  ViStatus (*getTrigSource)(ViSession, int32_t, int32_t*, int32_t*, double*, double*);
  ViStatus (*getVersion)(ViSession, int32_t, int32_t*);
  ViStatus (*getVertical)(ViSession, int32_t, double*, double*, int32_t*, int32_t*);
  ViStatus (*InitWithOptions)(const char*, uint16_t, uint16_t, const char*, ViSession*);
  ViStatus (*readData)(ViSession, int32_t, SAqReadParameters*, void*, SAqDataDescriptor*, void*);
  ViStatus (*setSimulationOptions)(const char*);
  ViStatus (*stopAcquisition)(ViSession);
  ViStatus (*waitForEndOfAcquisition)(ViSession, int32_t);
};

namespace {

// The cast takes the signature from the target field and nothing checks it against the library. In
// the decorated names the number after '@' is the size of the arguments in bytes, which helps to
// verify a field: configHorizontal takes a 4-byte session and two doubles, 4 + 8 + 8 = 20.
template <typename Fn>
void Bind(const SAcqirisInterface* module, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(module->Entry(name));
}

}  // namespace

// The entries are bound and stored in fn_ before any key is read, since handling the ResourceName
// key already calls the library.
SACQDIG::SACQDIG(SAcqirisInterface* owner, int32_t number, std::string_view section,
                 SIniFileEx* ini)
    : SInterfaceSession(owner, number, section, ini) {
  auto* e = new SEntries{};
  Bind(owner, "_AcqrsD1_acqDone@8", e->acqDone);
  Bind(owner, "_AcqrsD1_acquire@4", e->acquire);
  Bind(owner, "_AcqrsD1_close@4", e->close);
  Bind(owner, "_AcqrsD1_configAvgConfig@16", e->configAvgConfig);
  Bind(owner, "_AcqrsD1_configChannelCombination@12", e->configChannelCombination);
  Bind(owner, "_AcqrsD1_configControlIO@24", e->configControlIO);
  Bind(owner, "_AcqrsD1_configExtClock@36", e->configExtClock);
  Bind(owner, "_AcqrsD1_configHorizontal@20", e->configHorizontal);
  Bind(owner, "_AcqrsD1_configMemory@12", e->configMemory);
  Bind(owner, "_AcqrsD1_configMode@16", e->configMode);
  Bind(owner, "_AcqrsD1_configTrigClass@36", e->configTrigClass);
  Bind(owner, "_AcqrsD1_configTrigSource@32", e->configTrigSource);
  Bind(owner, "_AcqrsD1_configVertical@32", e->configVertical);
  Bind(owner, "_AcqrsD1_errorMessage@12", e->errorMessage);
  Bind(owner, "_AcqrsD1_forceTrig@4", e->forceTrig);
  Bind(owner, "_AcqrsD1_getAvgConfig@16", e->getAvgConfig);
  Bind(owner, "_AcqrsD1_getChannelCombination@12", e->getChannelCombination);
  Bind(owner, "_AcqrsD1_getInstrumentData@20", e->getInstrumentData);
  Bind(owner, "_AcqrsD1_getInstrumentInfo@12", e->getInstrumentInfo);
  Bind(owner, "_AcqrsD1_getMemory@12", e->getMemory);
  Bind(owner, "_AcqrsD1_getMode@16", e->getMode);
  Bind(owner, "_AcqrsD1_getNbrChannels@8", e->getNbrChannels);
  Bind(owner, "_AcqrsD1_getTrigSource@24", e->getTrigSource);
  Bind(owner, "_AcqrsD1_getVersion@12", e->getVersion);
  Bind(owner, "_AcqrsD1_getVertical@24", e->getVertical);
  Bind(owner, "_AcqrsD1_InitWithOptions@20", e->InitWithOptions);
  Bind(owner, "_AcqrsD1_readData@24", e->readData);
  Bind(owner, "_AcqrsD1_setSimulationOptions@4", e->setSimulationOptions);
  Bind(owner, "_AcqrsD1_stopAcquisition@4", e->stopAcquisition);
  Bind(owner, "_AcqrsD1_waitForEndOfAcquisition@8", e->waitForEndOfAcquisition);
  fn_ = e;
  for (const SKeyDef& k : kKeys) ReadConfigKey(ini, section, k.Name, k.Default, true);
}

// Exceptions must not leave a destructor, or the program would terminate, so they end in the log.
// The entry table is deleted last because Close still calls through it.
SACQDIG::~SACQDIG() {
  try {
    Close();
  } catch (const std::exception& e) {
    SMailBox::Printf(ServerLog, kSource, mlError, "Error '%s' during unloading.", e.what());
  } catch (...) {
    SMailBox::Printf(ServerLog, kSource, mlError, "Error '%s' during unloading.", "unknown");
  }
  delete fn_;
}

// Registers the factory with which the interface module creates its sessions; the mutex serializes
// concurrent registrations.
void SACQDIG::Install() {
  std::lock_guard lock(InstallMutex());
  SAcqirisInterface::SetSessionCreator([](SAcqirisInterface* module, int32_t number,
                                          std::string_view name,
                                          SIniFileEx* ini) -> std::unique_ptr<SInterfaceSession> {
    return std::make_unique<SACQDIG>(module, number, name, ini);
  });
}

// Uses the result of the latest library call as well as the open flag. Positive codes, which are
// warnings, still count as open; a negative one makes the session report closed until a later call
// succeeds.
bool SACQDIG::IsOpen() const { return opened_ && status_ >= 0; }

// ------------------------------------------------------------ keys

SConfigKey* SACQDIG::DefineConfigKey(std::string_view name, std::string_view value,
                                     std::string_view help, bool apply) {
  // A help text given by the caller wins; otherwise the table supplies it. Once filled, helpText
  // is no longer empty and later entries are skipped. Any front panel name takes the first front
  // panel entry, whose help is the same for both connectors.
  std::string helpText(help);
  for (const SKeyDef& k : kKeys)
    if (helpText.empty() &&
        (name == k.Name || (std::string_view(k.Name).find("FrontPanel") == 0 &&
                            name.find("FrontPanel I/O") != std::string_view::npos)))
      helpText = k.Help;
  if (name == "Options") {
    SConfigKey* key = SInterfaceSession::DefineConfigKey(name, value, helpText, apply);
    // Only remembered here; the text takes effect when OpenBoard passes it to the library. A
    // simulated open replaces it.
    options_ = std::string(value);
    return key;
  }
  if (name == "DeviceName") {
    SConfigKey* key = SInterfaceSession::DefineConfigKey(name, value, helpText, apply);
    const std::string model = UpperCase(value);
    // An unknown model gives -1, with which OpenBoard cannot succeed: a simulated open is not
    // attempted, and a real board fails the comparison with the configured one.
    boardIndex_ = static_cast<int8_t>(FindBoard(model));
    if (boardIndex_ < 0) {
      simulation_ = false;
      SMailBox::Printf(ServerLog, kSource, mlError, "Device (%s) is unknown.", model.c_str());
    }
    return key;
  }
  if (name == "nbrConvertersPerChannel") {
    SConfigKey* key = SInterfaceSession::DefineConfigKey(name, value, helpText, apply);
    converters_ = static_cast<int32_t>(ParseValueWithUnitOr(Trim(value), "", 1));
    return key;
  }
  if (name == "ResourceName") {
    SConfigKey* key = SInterfaceSession::DefineConfigKey(name, value, helpText, apply);
    // Defining this key has the side effect of closing an open board and opening the named one, so
    // assigning it again reopens the hardware.
    OpenBoard(value);
    return key;
  }
  if (name.find("FrontPanel I/O") != std::string_view::npos) {
    SConfigKey* key = SInterfaceSession::DefineConfigKey(name, value, helpText, apply);
    // The connector letter is the 16th character, index 15, of "FrontPanel I/O A". A becomes
    // connector 1 and B connector 2.
    if (name.size() < 16 || (name[15] != 'A' && name[15] != 'B')) return nullptr;
    const int32_t connector = name[15] == 'A' ? 1 : 2;
    const std::string upper = UpperCase(Trim(value));
    int32_t signal = 0;
    // The stored value is normalized to what is really set: "acqrdy" becomes "ACQRDY" with code
    // 22, while text that matches no signal leaves the connector at "DISABLE" with code 0.
    key->Value = "DISABLE";
    for (const SSignal& s : kFrontPanelSignals)
      if (upper == s.Name) {
        signal = s.Code;
        key->Value = s.Name;
      }
    if (opened_) {
      status_ = fn_->configControlIO(instrumentId_, connector, signal, 0, 0.0);
      CheckStatus(mlWarning, "SetConfigKey:ConfigControlIO");
    }
    return key;
  }
  if (name.find("Clock") != std::string_view::npos) {
    SConfigKey* key = SInterfaceSession::DefineConfigKey(name, value, helpText, apply);
    const std::vector<std::string> items = SplitList(value, ",");
    // The first list item selects the source and the second is the threshold, used only with
    // REFERENCE. Any other source text, including an empty one, falls back to the internal clock.
    const std::string source = items.empty() ? std::string() : UpperCase(Trim(items[0]));
    double threshold = 0.0;
    if (source == "REFERENCE") {
      clockType_ = kClockTypeReference;
      threshold = static_cast<double>(
          ParseValueWithUnitOr(items.size() > 1 ? Trim(items[1]) : std::string_view(), "V", 0.1));
      key->Value = "REFERENCE, " + FormatWithPrefix(threshold, "V", 1, -3, true);
    } else {
      clockType_ = kClockTypeInternal;
      key->Value = "INTERNAL";
    }
    if (opened_) {
      // The threshold is kept in volts and passed on in millivolts, so 0.1 V becomes 100.
      status_ = fn_->configExtClock(instrumentId_, clockType_, threshold * 1000.0, 1, 0.0, 0.0);
      CheckStatus(mlWarning, "SetConfigKey:ConfigExtClock");
    }
    return key;
  }
  return nullptr;
}

// Opens the board in stages: initialize, identify, compare with the configured model, check for
// support, then fill the caches. A board that fails the comparison or the support check is closed
// again. The old board is closed first and all caches are dropped, because their sizes and values
// belong to it.
void SACQDIG::OpenBoard(std::string_view resource) {
  Close();
  triggers_.clear();
  verticals_.clear();
  infoCached_ = false;
  settingsCached_ = false;
  readPrepared_ = false;
  const std::string upper = UpperCase(resource);
  // The mark stays with the session: a later reopen of a simulated board
  // must not take it for a real one.
  simulation_ = upper.find("SIMULATION") != std::string::npos;
  try {
    // A real board is opened by its resource name with the configured options. A simulated one is
    // opened by its model name instead, so it needs a known DeviceName.
    if (!simulation_) {
      status_ = fn_->InitWithOptions(upper.c_str(), 0, 0, options_.c_str(), &instrumentId_);
    } else {
      options_ = "simulate=TRUE";
      // Starts as a failure so that an unknown model, for which the loop does not run, ends in the
      // error branch below.
      status_ = -1;
      if (boardIndex_ >= 0) {
        const std::string name = std::string("PCI::") + AcqirisBoardTable[boardIndex_].Model;
        for (int i = 0; i < 5 && status_ != 0; ++i) {
          fn_->setSimulationOptions(kSimulationMemory[i]);
          status_ = fn_->InitWithOptions(name.c_str(), 0, 0, options_.c_str(), &instrumentId_);
        }
      }
    }
  } catch (...) {
    SMailBox::Printf(ServerLog, kSource, mlError, "SetConfigKey:InitWithOptions Fatal Error.");
    status_ = -1;
  }
  // Any nonzero code, even a positive one, stops here with opened_ still false.
  if (status_ != 0) {
    SMailBox::Printf(ServerLog, kSource, mlError, "%s. %s.", "Can not intitialize the board.",
                     GetErrorText().c_str());
    return;
  }
  opened_ = true;
  status_ = fn_->getInstrumentData(instrumentId_, modelName_, &serial_, &bus_, &slot_);
  // The library fills a fixed buffer; the last byte is forced to zero so that the name always ends
  // inside it.
  modelName_[sizeof modelName_ - 1] = 0;
  if (CheckStatus(mlError, "SetConfigKey:GetInstrumentData") != 0) return;
  const int32_t found = FindBoard(modelName_);
  if (found < 0) {
    SMailBox::Printf(ServerLog, kSource, mlError, "%s digitizer is not in the list", modelName_);
    RefuseBoard();
    return;
  }
  // Both values are positions in the board table. With DP235 configured (13) and DP240 found (14)
  // the board is refused.
  if (found != boardIndex_) {
    SMailBox::Printf(ServerLog, kSource, mlError,
                     "The board found (%s) not equal to board specified (%s).", modelName_,
                     boardIndex_ >= 0 ? AcqirisBoardTable[boardIndex_].Model : "");
    RefuseBoard();
    return;
  }
  if (!AcqirisBoardTable[found].Supported) {
    SMailBox::Printf(ServerLog, kSource, mlWarning,
                     "The board installed is not supported at a moment.");
    RefuseBoard();
    return;
  }
  // The order is fixed: the first call learns the trigger and channel counts and sizes the caches,
  // the second fills them.
  QueryInstrInfo(true);
  QuerySettings(true);
  if (simulation_) return;
  status_ = -1;
  // The second argument is a bit mask of the used channels: 1 selects channel 1, and 3 selects
  // channels 1 and 2. More than one converter per channel is configured on channel 1 alone.
  if (converters_ != 1)
    ConfigChanCombination(2, 1);
  else if (channelCount_ == 1)
    ConfigChanCombination(1, 1);
  else if (channelCount_ == 2)
    ConfigChanCombination(1, 3);
  else if (channelCount_ == 3)
    ConfigChanCombination(1, 15);
}

// A board the session does not drive is closed again, so that no later
// successful call (a key's) makes it count as open.
void SACQDIG::RefuseBoard() {
  Close();
  status_ = -1;
}

// ------------------------------------------------------------ reporting

int32_t SACQDIG::CheckStatus(int level, const std::string& label) {
  if (status_ == 0) return 0;
  errorText_ = GetErrorText();
  if (level == mlNotice && status_ >= kWarningFirst && status_ <= kWarningLast) {
    SMailBox::Printf(ServerLog, kSource, mlWarning, "%s. %s.", label.c_str(), errorText_.c_str());
    status_ = 0;
    return 0;
  }
  SMailBox::Printf(ServerLog, kSource, level, "%s. %s.", label.c_str(), errorText_.c_str());
  return status_;
}

std::string SACQDIG::GetErrorText() {
  char text[512] = {};
  // Without this library entry the text stays empty, so errors can still be logged. The text
  // belongs to the current status_, hence it must be fetched before another call changes that.
  if (fn_->errorMessage) fn_->errorMessage(instrumentId_, status_, text);
  text[sizeof text - 1] = 0;
  return text;
}

std::string SACQDIG::GetInfoText() {
  if (boardIndex_ < 0) return {};
  const SAcqBoard& b = AcqirisBoardTable[boardIndex_];
  int32_t version = 0;
  GetVersion(1, version);
  // The version packs the major number in bits 8 to 15 and the minor one in bits 0 to 7: 0x0205 is
  // shown as 2.5. The rate is scaled to GS/s, so 500e6 enters as 0.5.
  return std::string("Board: ") + b.Model + " s/n:" + std::to_string(serial_) + "\n" +
         std::to_string(b.Bits) + "-bits, " +
         FormatWithPrefix(b.MaxRate / 1e9, "GS/s", 2, -3, true) +
         " Max. sampling rate\nDLL version " + std::to_string((version >> 8) & 0xFF) + "." +
         std::to_string(version & 0xFF);
}

// ------------------------------------------------------------ operations

int32_t SACQDIG::ConfigMode(int32_t mode, int32_t modifier, int32_t flags) {
  if (simulation_ && mode != 0) {
    SMailBox::Printf(ServerLog, kSource, mlWarning, "ConfigMode:%s (mode=%d in simulation)",
                     errorText_.c_str(), static_cast<int>(mode));
    mode = 0;
  }
  status_ = fn_->configMode(instrumentId_, mode, modifier, flags);
  if (status_ != 0) {
    errorText_ = GetErrorText();
    SMailBox::Printf(ServerLog, kSource, mlError, "ConfigMode: %s. mode=%d, modifier=%d, flags=%d",
                     errorText_.c_str(), static_cast<int>(mode), static_cast<int>(modifier),
                     static_cast<int>(flags));
  } else {
    mode_ = mode;
  }
  return status_;
}

int32_t SACQDIG::QueryMode(int32_t& mode, int32_t& modifier, int32_t& flags) {
  status_ = fn_->getMode(instrumentId_, &mode, &modifier, &flags);
  return status_;
}

int32_t SACQDIG::ConfigTrigClass(int32_t cls, int32_t source, int32_t validate, int32_t hold,
                                 double holdoff, double reserved) {
  status_ = fn_->configTrigClass(instrumentId_, cls, source, validate, hold, holdoff, reserved);
  return CheckStatus(mlWarning, "ConfigTrigClass");
}

// Selects the trigger input through its pattern and then sets coupling, slope and levels. Internal
// channels are single bits, so channel 1 gives 1, 2 gives 2 and 3 gives 4; negative channels are
// external and use one common pattern. Channel 0 is not a valid input, since its shift would be
// negative.
int32_t SACQDIG::ConfigTrigSource(const SAcqTrigger& t) {
  const int32_t pattern = t.Channel < 0 ? kExternalPattern : (1 << (t.Channel - 1));
  if (ConfigTrigClass(0, pattern, 0, 0, 0.0, 0.0) != 0) return status_;
  // Levels of external input -1 are scaled by 50 for the library and by 0.02 when read back: 0.5
  // is sent as 25 and returns as 0.5. Both factors must change together.
  const double factor = t.Channel == -1 ? 50.0 : 1.0;
  status_ = fn_->configTrigSource(instrumentId_, t.Channel, t.Coupling, t.Slope, t.Level1 * factor,
                                  t.Level2 * factor);
  CheckStatus(mlWarning, "ConfigTrigSource");
  lastTrigChannel_ = t.Channel;
  lastTrigSlot_ = TriggerSlot(t.Channel);
  // The query below overwrites status_, so the result of the configuration is saved and takes
  // precedence in the return value.
  const int32_t keep = status_;
  QueryTrigSource(t.Channel);
  return keep != 0 ? keep : status_;
}

// Reads the settings from the board into the cache. Before the cache is sized it returns a default
// trigger without calling the library; after a failed call it returns the last cached state.
SACQDIG::SAcqTrigger SACQDIG::QueryTrigSource(int32_t channel) {
  const int32_t slot = TriggerSlot(channel);
  if (triggers_.empty() || slot < 0 || static_cast<std::size_t>(slot) >= triggers_.size())
    return {};
  int32_t coupling = 0, slope = 0;
  double l1 = 0, l2 = 0;
  status_ = fn_->getTrigSource(instrumentId_, channel, &coupling, &slope, &l1, &l2);
  if (CheckStatus(mlWarning, "QueryTrigSource") != 0) return triggers_[slot];
  const double factor = channel == -1 ? 0.02 : 1.0;
  SAcqTrigger& t = triggers_[slot];
  t.Channel = static_cast<int8_t>(channel);
  t.Coupling = static_cast<int8_t>(coupling);
  t.Slope = static_cast<int8_t>(slope);
  t.Level1 = l1 * factor;
  t.Level2 = l2 * factor;
  return t;
}

// Channels 1 and 2 have slots of their own and any other channel maps to slot 0. Returns -1 while
// there is no cache. The slot can still lie beyond the cache, so callers check it against the
// size.
int32_t SACQDIG::TriggerSlot(int32_t channel) const {
  if (triggers_.empty()) return -1;
  if (channel == 1) return 1;
  if (channel == 2) return 2;
  return 0;
}

SACQDIG::SAcqTrigger SACQDIG::CachedTrigger(int32_t slot) const {
  if (slot < 0 || static_cast<std::size_t>(slot) >= triggers_.size()) return {};
  return triggers_[slot];
}

int32_t SACQDIG::ConfigChanCombination(int32_t converters, int32_t used) {
  status_ = fn_->configChannelCombination(instrumentId_, converters, used);
  return CheckStatus(mlError, "ConfigChanCombination");
}

int32_t SACQDIG::ConfigHoriz(double interval, double delay) {
  status_ = fn_->configHorizontal(instrumentId_, interval, delay);
  // The requested values are kept whatever the library answers; nothing is read back here.
  interval_ = interval;
  delay_ = delay;
  return CheckStatus(
      mlWarning, "ConfigHoriz: sample interval = " + FormatWithPrefix(interval, "s", 1, -10, true) +
                     " delay = " + FormatWithPrefix(delay, "s", 1, -10, true));
}

// The argument is both input and output: afterwards it holds the settings read back from the
// board, which may differ from those requested. Channels count from 0 here and from 1 in the
// library, hence the + 1.
int32_t SACQDIG::ConfigVertical(SAcqVertical& v) {
  status_ = fn_->configVertical(instrumentId_, v.Channel + 1, v.FullScale, v.Offset, v.Coupling,
                                v.Bandwidth);
  if (status_ != 0) {
    SMailBox::Printf(ServerLog, kSource, mlNotice, "ConfigVertical (%d, %s, %s, %d, %d)",
                     static_cast<int>(v.Channel + 1),
                     FormatWithPrefix(v.FullScale, "V", 1, -3, true).c_str(),
                     FormatWithPrefix(v.Offset, "V", 1, -3, true).c_str(),
                     static_cast<int>(v.Coupling), static_cast<int>(v.Bandwidth));
  }
  // Saved before QueryVertical replaces status_, so that a failed configuration is not hidden by a
  // successful read-back.
  const int32_t keep = CheckStatus(mlWarning, "ConfigVertical");
  v = QueryVertical(v.Channel);
  return keep != 0 ? keep : status_;
}

SACQDIG::SAcqVertical SACQDIG::QueryVertical(int32_t channel) {
  if (channel < 0 || static_cast<std::size_t>(channel) >= verticals_.size()) return {};
  double fs = 0, off = 0;
  int32_t coupling = 0, bandwidth = 0;
  status_ = fn_->getVertical(instrumentId_, channel + 1, &fs, &off, &coupling, &bandwidth);
  SAcqVertical& v = verticals_[channel];
  if (CheckStatus(mlError, "QueryVertical") == 0) {
    v.Channel = channel;
    v.FullScale = fs;
    v.Offset = off;
    v.Coupling = static_cast<uint8_t>(coupling);
    v.Bandwidth = static_cast<uint8_t>(bandwidth);
  }
  // After a failed query this is still the previous cache entry, as its fields are assigned only
  // on success.
  return v;
}

SACQDIG::SAcqVertical SACQDIG::CachedVertical(int32_t channel) const {
  if (channel < 0 || static_cast<std::size_t>(channel) >= verticals_.size()) return {};
  return verticals_[channel];
}

// Sets the memory and reads it back, since the board may grant a different size. Library errors
// are returned, but a granted size that differs from the request throws std::runtime_error;
// samples_ and segments_ then already hold the granted numbers.
int32_t SACQDIG::ConfigMemory(int32_t samples, int32_t segments) {
  status_ = fn_->configMemory(instrumentId_, samples, segments);
  if (CheckStatus(mlError, "ConfigMemory") != 0) return status_;
  status_ = fn_->getMemory(instrumentId_, &samples_, &segments_);
  if (CheckStatus(mlError, "ConfigMemory:GetMemory") != 0) return status_;
  // Read buffers were sized for the old memory layout; the next ReadData prepares them again.
  readPrepared_ = false;
  if (samples_ != samples)
    throw std::runtime_error("ConfigMemory: Can not allocate requered number of samples (" +
                             std::to_string(samples) + " -> " + std::to_string(samples_) +
                             "); Segments: " + std::to_string(segments));
  if (segments_ != segments)
    throw std::runtime_error("ConfigMemory: Can not allocate requered number of segments (" +
                             std::to_string(segments) + " -> " + std::to_string(segments_) + ")");
  return status_;
}

int32_t SACQDIG::QueryMemory(int32_t& samples, int32_t& segments) {
  status_ = fn_->getMemory(instrumentId_, &samples, &segments);
  return CheckStatus(mlError, "QueryMemory:");
}

int32_t SACQDIG::StartAquisition() {
  status_ = fn_->acquire(instrumentId_);
  // Forces ReadData to rebuild its parameters and clear its buffer for the new acquisition.
  readPrepared_ = false;
  return CheckStatus(mlError, "StartAquisition");
}

int32_t SACQDIG::StopAquisition() {
  status_ = fn_->stopAcquisition(instrumentId_);
  return CheckStatus(mlError, "StopAquisition");
}

int32_t SACQDIG::WaitForAcquisition(int32_t ms) {
  status_ = fn_->waitForEndOfAcquisition(instrumentId_, ms);
  // A timeout is returned without a log entry, so callers can wait repeatedly in short steps
  // without filling the log.
  if (status_ == kStatusTimeout) return status_;
  return CheckStatus(mlError, "WaitForAcquisition");
}

// Made for polling: nothing is logged, and a failed call counts as not done.
bool SACQDIG::IsAcquisitionDone() {
  uint16_t done = 0;
  status_ = fn_->acqDone(instrumentId_, &done);
  return status_ == 0 && done != 0;
}

int32_t SACQDIG::ForceTrig() {
  status_ = fn_->forceTrig(instrumentId_);
  return CheckStatus(mlWarning, "ForceTrig");
}

// Reads identity, trigger counts and channel count, and sizes the caches from them. A failure in
// between leaves infoCached_ false, so the next call starts over.
int32_t SACQDIG::QueryInstrInfo(bool force) {
  if (infoCached_ && !force) return 0;
  status_ = fn_->getInstrumentData(instrumentId_, modelName_, &serial_, &bus_, &slot_);
  modelName_[sizeof modelName_ - 1] = 0;
  if (CheckStatus(mlError, "QueryInstrInfoEx 1") != 0) return status_;
  for (int32_t code : {0, 1, 2, 3, 4, 5, 6, 9}) QueryInstrumentInfo(code);
  // Counts come from the device and are limited to 0 to 8 before they are used as sizes.
  const int32_t external = std::clamp(info_[4], 0, 8);
  const int32_t internal = std::clamp(info_[5], 0, 8);
  triggers_.assign(static_cast<std::size_t>(external + internal), SAcqTrigger{});
  status_ = fn_->getNbrChannels(instrumentId_, &channelCount_);
  if (CheckStatus(mlError, "QueryInstrInfoEx 2") != 0) return status_;
  channelCount_ = std::clamp(channelCount_, 0, 8);
  verticals_.assign(static_cast<std::size_t>(channelCount_), SAcqVertical{});
  status_ = fn_->getChannelCombination(instrumentId_, &convertersPerChannel_, &usedChannels_);
  if (CheckStatus(mlError, "QueryInstrInfoEx 3") != 0) return status_;
  infoCached_ = true;
  // The caches were just refilled with defaults, so the settings have to be queried again.
  settingsCached_ = false;
  return 0;
}

int32_t SACQDIG::QuerySettings(bool force) {
  if (settingsCached_ && !force) return 0;
  if (!infoCached_ && QueryInstrInfo(false) != 0) return status_;
  // External inputs are addressed by negative channels, -1 downwards, and internal ones by
  // positive channels from 1. Vertical settings count from 0.
  for (int32_t e = 1; e <= std::clamp(info_[4], 0, 8); ++e) QueryTrigSource(-e);
  for (int32_t i = 1; i <= std::clamp(info_[5], 0, 8); ++i) QueryTrigSource(i);
  for (int32_t c = 0; c < channelCount_; ++c) QueryVertical(c);
  settingsCached_ = true;
  return status_;
}

int32_t SACQDIG::QueryInstrumentInfo(int32_t code) {
  if (code < 0 || code > 11) return 0;
  int32_t value = 0;
  status_ = fn_->getInstrumentInfo(instrumentId_, kInstrumentInfoNames[code], &value);
  CheckStatus(mlError, "Query InstrumentInfo");
  // Only these codes have a place in the cache; the rest are returned without being stored. A
  // failed query caches 0, as value starts at 0.
  if (code <= 6 || code == 9) info_[code] = value;
  return status_ == 0 ? value : 0;
}

// Builds parameters and buffers for a plain read from the sizes that ConfigMemory last obtained.
// The segment count is raised to at least 1, so the sizes stay valid before any memory has been
// configured.
void SACQDIG::PrepareRead(int32_t dataType) {
  dataType = std::clamp(dataType, 0, 3);
  readPad_ = std::max(0, QueryInstrumentInfo(kInfoTbSegmentPad));
  const int32_t segments = std::max(segments_, 1);
  const int32_t samples = std::max(samples_, 0);
  // Reserves 16 bytes of descriptor per segment; averaged reads use 40 and a buffer of their own.
  segDesc_.assign(static_cast<std::size_t>(segments) * 16, 0);
  readPar_ = SAqReadParameters{};
  readPar_.DataType = dataType;
  readPar_.ReadMode = segments > 1 ? 1 : 0;
  readPar_.NbrSegments = segments;
  readPar_.NbrSamplesInSeg = samples;
  readPar_.SegmentOffset = samples;
  // Room for one segment more than requested, each with the board's padding. With 1000 samples, a
  // pad of 32, 10 segments and 2-byte data this is 1032 * 11 * 2 = 22704 bytes. The product is
  // formed in 64 bits because it can exceed the 32-bit size field, to which it is then limited.
  const int64_t size =
      (static_cast<int64_t>(samples) + readPad_) * (segments + 1) * kDataTypeBytes[dataType];
  readPar_.DataArraySize = static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX));
  readPar_.SegDescArraySize = static_cast<int32_t>(segDesc_.size());
  data_.assign(static_cast<std::size_t>(readPar_.DataArraySize), 0);
  readPrepared_ = true;
}

// Prepares on demand after a new start, a memory change or a change of data type. The channel goes
// to the library unchanged. The result points to the session's own buffer, which the next read or
// preparation overwrites; nullptr means the read failed.
const std::vector<char>* SACQDIG::ReadData(int32_t channel, int32_t dataType) {
  if (!readPrepared_ || readPar_.DataType != dataType) PrepareRead(dataType);
  dataDesc_ = SAqDataDescriptor{};
  status_ =
      fn_->readData(instrumentId_, channel, &readPar_, data_.data(), &dataDesc_, segDesc_.data());
  if (status_ != 0) {
    const std::string text = "instrID " + std::to_string(instrumentId_) + ", channel " +
                             std::to_string(channel) + ", readpar " + DescribeReadParameters();
    SMailBox::Printf(ServerLog, kSource, mlNotice, "AcqrsD1_readData: %s.", text.c_str());
  }
  if (CheckStatus(mlWarning, "ReadData") != 0) return nullptr;
  return &data_;
}

int32_t SACQDIG::ConfigAvgConfig(int32_t parameter, int32_t value) {
  if (simulation_ || parameter < 0 || parameter > 11) return 0;
  // The sample count is extended by the read offset, rounded down to the grid and given two more
  // grid steps. With a grid of 16, an offset of 10 and 1000 samples: 1010 / 16 = 63, plus 2 is 65,
  // times 16 is 1040. The start delay is only rounded down, so 100 becomes 96.
  if (parameter == kAvgNbrSamples)
    value = ((value + readOffset_) / avgGrid_ + 2) * avgGrid_;
  else if (parameter == kAvgStartDelay)
    value = (value / avgGrid_) * avgGrid_;
  status_ = fn_->configAvgConfig(instrumentId_, 0, AcqirisAvgParamNames[parameter], &value);
  return CheckStatus(mlWarning, "ConfigAvgConfig");
}

// Has to run before ReadDataAver, which does not prepare anything itself. Sample and segment
// counts are taken from the board's averager rather than from samples_ and segments_, as
// ConfigAvgConfig may have rounded them.
int32_t SACQDIG::PrepareAverage() {
  readPar_ = SAqReadParameters{};
  if (simulation_) {
    if (QueryMemory(samples_, segments_) != 0) {
      CheckStatus(mlError, "PrepareAverage:QueryMemory");
      return status_;
    }
    readPar_.DataType = 0;
    readPar_.NbrSegments = 1;
    readPar_.NbrSamplesInSeg = samples_;
  } else {
    int32_t samples = 0, segments = 0;
    status_ = fn_->getAvgConfig(instrumentId_, 1, "NbrSamples", &samples);
    if (CheckStatus(mlError, "PrepareAverage:NbrSamples") != 0) return status_;
    status_ = fn_->getAvgConfig(instrumentId_, 1, "NbrSegments", &segments);
    if (CheckStatus(mlError, "PrepareAverage:NbrSegments") != 0) return status_;
    int32_t mode = 0, modifier = 0, flags = 0;
    QueryMode(mode, modifier, flags);
    // Type 3 means 8 bytes per sample. With 1000 samples and 4 segments the buffer takes 1000 * 4
    // * 8 = 32000 bytes and the descriptors 4 * 40 = 160.
    readPar_.DataType = 3;
    readPar_.ReadMode = mode;
    readPar_.NbrSamplesInSeg = std::max(samples, 0);
    readPar_.NbrSegments = std::max(segments, 1);
  }
  avgSegDesc_.assign(static_cast<std::size_t>(std::max(readPar_.NbrSegments, 1)) * 40, 0);
  readPar_.SegmentOffset = readPar_.NbrSamplesInSeg;
  const int64_t bytes = readPar_.DataType == 3 ? 8 : 4;
  const int64_t size =
      static_cast<int64_t>(readPar_.NbrSamplesInSeg) * readPar_.NbrSegments * bytes;
  readPar_.DataArraySize = static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX));
  readPar_.SegDescArraySize = static_cast<int32_t>(avgSegDesc_.size());
  data_.assign(static_cast<std::size_t>(readPar_.DataArraySize), 0);
  readPrepared_ = true;
  return 0;
}

const std::vector<char>* SACQDIG::ReadDataAver(int32_t channel) {
  // A simulated session is prepared with type 0, so the library is not called and the caller gets
  // the buffer that PrepareAverage filled with zeros. The check below then sees the status of the
  // preceding call.
  if (readPar_.DataType == 2 || readPar_.DataType == 3) {
    dataDesc_ = SAqDataDescriptor{};
    status_ = fn_->readData(instrumentId_, channel, &readPar_, data_.data(), &dataDesc_,
                            avgSegDesc_.data());
  }
  // Takes effect in the next ConfigAvgConfig, where it enlarges the requested sample count.
  readOffset_ = mode_ != 0 ? 10 : 0;
  if (status_ != 0)
    SMailBox::Printf(ServerLog, kSource, mlNotice, "AqReadParameters: %s.",
                     DescribeReadParameters().c_str());
  // Level mlNotice lets a read that ends with a code in the warning range still deliver its data.
  if (CheckStatus(mlNotice, "ReadDataAver") != 0) return nullptr;
  return &data_;
}

int32_t SACQDIG::ConfigConn(int32_t connector, int32_t signal, int32_t q1, double q2) {
  status_ = fn_->configControlIO(instrumentId_, connector, signal, q1, q2);
  return CheckStatus(mlError, "ConfigConn");
}

int32_t SACQDIG::Close() {
  // Makes repeated calls harmless; OpenBoard, RefuseBoard and the destructor call this whether or
  // not a board is open.
  if (!opened_) return 0;
  status_ = fn_->close(instrumentId_);
  // Cleared even if the library reports an error, so the handle is not closed a second time.
  opened_ = false;
  return CheckStatus(mlError, "Close");
}

int32_t SACQDIG::GetVersion(int32_t item, int32_t& version) {
  status_ = fn_->getVersion(instrumentId_, item, &version);
  return CheckStatus(mlError, "GetVersion");
}

std::string SACQDIG::DescribeReadParameters() const {
  const SAqReadParameters& p = readPar_;
  const char* mode =
      p.ReadMode >= 0 && p.ReadMode <= 10 && p.ReadMode != 8 ? kReadModeNames[p.ReadMode] : "";
  const char* flag = p.Flags == 0   ? "First data point is before delayTime after Trigger"
                     : p.Flags == 1 ? "First data point is at a fixed number of points with "
                                      "respect to the resynchronized trigger"
                                    : "None";
  return "Data type: " + std::to_string(1 << std::clamp(p.DataType, 0, 3)) +
         " byte(s); Read mode: " + mode + "; First segment: " + std::to_string(p.FirstSegment) +
         "; Number of segments: " + std::to_string(p.NbrSegments) +
         "; First sample: " + std::to_string(p.FirstSampleInSeg) +
         "; Number of samples: " + std::to_string(p.NbrSamplesInSeg) +
         "; Segment offset: " + std::to_string(p.SegmentOffset) +
         "; Data size: " + std::to_string(p.DataArraySize) +
         "; Descriptor size: " + std::to_string(p.SegDescArraySize) +
         "; Flags: " + std::to_string(p.Flags) + " " + flag;
}
