/*
 * Drives National Instruments boards through the NI-DAQ library, whose routines are bound by name
 * into a table that the module owns and the sessions call through. A session reads its keys first,
 * ending with the device number, which initialises the board and sends it the channel and port
 * settings gathered so far. For a scan, the rates and ScanSetup come before ScanStart; DAQCheck is
 * then polled until the scan stops, which sorts the shared buffer by channel for GetChannelData.
 * The input, output and scan wrappers leave the driver's result in status_, from which IsOpen
 * judges the session.
 */
#include "interfaces/ni_daq.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/mail_box.h"
#include "core/text_utils.h"
#include "core/units.h"

namespace {

constexpr const char* kNiDaqSource = "SNIDAQ";

// Board codes NI-DAQ reports, and the names of those the table knows.
constexpr std::pair<int16_t, const char*> kBoardNames[] = {
    {1, "Not a National Instruments DAQ device"},
    {7, "PC-DIO-24"},
    {8, "AT-DIO-32F"},
    {12, "PC-DIO-96"},
    {13, "PC-LPM-16"},
    {15, "AT-AO-6"},
    {25, "AT-MIO-16E-2"},
    {26, "AT-AO-10"},
    {32, "NEC-MIO-16E-4"},
    {35, "DAQCard DIO-24"},
    {36, "AT-MIO-16E-10"},
    {37, "AT-MIO-16DE-10"},
    {38, "AT-MIO-64E-3"},
    {39, "AT-MIO-16XE-50"},
    {40, "NEC-AI-16E-4"},
    {41, "NEC-MIO-16XE-50"},
    {42, "NEC-AI-16XE-50"},
    {44, "AT-MIO-16E-1"},
    {50, "AT-MIO-16XE-10"},
    {51, "AT-AI-16XE-10"},
    {52, "DAQCard-AI-16XE-50"},
    {53, "DAQCard-AI-16E-4"},
    {65, "PC-DIO-24/PnP"},
    {66, "PC-DIO-96/PnP"},
    {67, "AT-DIO-32HS"},
    {68, "DAQCard-6533"},
    {74, "DAQPad-6507"},
    {75, "DAQPad-6508"},
    {76, "DAQPad-6020E for USB"},
    {88, "DAQCard-6062E"},
    {89, "DAQCard-6715"},
    {90, "DAQCard-6023E"},
    {91, "DAQCard-6024E"},
    {200, "PCI-DIO-96"},
    {201, "PCI-"},
    {202, "PCI-MIO-16XE-50"},
    {203, "PCI-5102"},
    {204, "PCI-MIO-16XE-10"},
    {205, "PCI-MIO-16E-1"},
    {206, "PCI-MIO-16E-4"},
    {207, "PXI-6070E"},
    {208, "PXI-6040E"},
    {209, "PXI-6030E"},
    {210, "PXI-6011E"},
    {211, "PCI-DIO-32HS"},
    {215, "PXI-6533"},
    {216, "PCI-6534"},
    {218, "PXI-6534"},
    {220, "PCI-6031E (MIO-64XE-10)"},
    {221, "PCI-6032E (AI-16XE-10)"},
    {222, "PCI-6033E (AI-64XE-10)"},
    {223, "PCI-6071E (MIO-64E-1)"},
    {232, "PCI-6602"},
    {233, "NI 4451 for PCI"},
    {234, "NI 4452 for PCI"},
    {235, "NI 4551 for PCI"},
    {236, "NI 4552 for PCI"},
    {237, "PXI-6602"},
    {240, "PXI-6508"},
    {241, "PCI-6110"},
    {244, "PCI-6111"},
    {256, "PCI-6503"},
    {257, "PXI-6503"},
    {258, "PXI-6071E"},
    {259, "PXI-6031E"},
    {261, "PCI-6711"},
    {262, "PCI-6711"},
    {263, "PCI-6713"},
    {264, "PXI-6713"},
    {265, "PCI-6704"},
    {266, "PXI-6704"},
    {267, "PCI-6023E"},
    {268, "PXI-6023E"},
    {269, "PCI-6024E"},
    {270, "PXI-6024E"},
    {271, "PCI-6025E"},
    {272, "PXI-6025E"},
    {273, "PCI-6052E"},
    {274, "PXI-6052E"},
    {275, "DAQPad-6070E (for 1394)"},
    {276, "DAQPad-6052E for 1394 (mass termination)"},
    {285, "PCI-6527"},
    {286, "PXI-6527"},
    {308, "PCI-6601"},
    {311, "PCI-6703"},
    {314, "PCI-6034E"},
    {315, "PXI-6034E"},
    {316, "PCI-6035E"},
    {317, "PXI-6035E"},
    {318, "PXI-6703"},
    {319, "PXI-6608"},
    {321, "NI 4454 for PCI"},
    {327, "PCI-6608"},
    {329, "NI 6222 for PCI"},
    {330, "NI 6222 for PXI"},
    {331, "NI 6224 for Ethernet"},
    {332, "DAQPad-6052E for USB"},
    {335, "NI 4472 for PXI/CompactPCI"},
    {338, "PCI-6115"},
    {339, "PXI-6115"},
    {340, "PCI-6120"},
    {341, "PXI-6120"},
    {342, "NI 4472 for PCI"},
    {347, "DAQCard-6036E"},
    {348, "NI 6036E for PCI"},
    {349, "NI 6731 for PCI"},
    {350, "NI 6733 for PCI"},
    {351, "NI 6731 for PXI/Compact PCI"},
    {352, "NI 6733 for PXI/Compact PCI"},
    {353, "PCI-4474"},
    {354, "PXI-4474"},
    {361, "DAQPad-6052E for 1394 (BNC)"},
    {366, "PCI-6013"},
    {367, "PCI-6014"},
};

// NI-DAQ's published error lines (code, symbolic name, description). Codes
// -10000 to -10943 have a place; the ones not listed here read empty.
constexpr int32_t kFirstErrorCode = -10000;
// The codes run downward, so the last one is the smallest: -10005 lies inside the range, -9999 and
// -10944 outside it.
constexpr int32_t kLastErrorCode = -10943;
constexpr std::pair<int32_t, const char*> kNiDaqErrorTexts[] = {
    {-10003, "-10003\tinvalidValueError\tThe value of a numeric parameter is invalid."},
    {-10005, "-10005\tbadDeviceError\tThe device is invalid."},
};

// Bound in this order; all or nothing, although the sessions call sixteen.
struct SNiDaqNamedEntry {
  const char* Name;
  // Address of the function pointer to fill, seen as void** so that routines with different
  // signatures fit into one table.
  void** Slot;
};

// Rate conversion: the 100 kHz timebase and its interval counts.
constexpr int16_t kTimebase100k = 2;
// Besides code 2, the only timebase DAQRate takes over from the driver; any other code makes it
// compute an interval for 100 kHz itself.
constexpr int16_t kTimebase20M = -3;
constexpr double kTimebaseHz = 100000.0;
// At 100 kHz, 2 to 65535 counts cover rates from 50 kHz down to about 1.53 Hz.
constexpr double kMinInterval = 2.0;
constexpr double kMaxInterval = 65535.0;

// Analog outputs: bipolar, internal reference of 10 V, immediate update.
constexpr double kAOReferenceVolts = 10.0;

// Stands between the sessions and the bound pointers, so a routine that was not bound yields
// kNotBound instead of a call through null. Arguments are taken by value: results have to come
// back through pointers, and their targets stay untouched when nothing is called.
template <typename Fn, typename... Args>
int16_t NiDaqCall(Fn fn, Args... args) {
  return fn ? fn(args...) : SNIDAQ::kNotBound;
}

// A number of a key, truncated toward zero and held within T.
template <typename T>
T KeyNumber(std::string_view value, long double def) {
  long double v = std::trunc(ParseValueWithUnitOr(value, "", def));
  // NaN passes through std::clamp unchanged, and converting it to an integer is undefined, so it
  // is replaced first.
  if (std::isnan(v)) v = def;
  // The clamp has to precede the cast, because converting a value outside T's range is undefined.
  // For int16_t a parsed 40000.7 becomes 40000 and is held at 32767.
  v = std::clamp(v, static_cast<long double>(std::numeric_limits<T>::min()),
                 static_cast<long double>(std::numeric_limits<T>::max()));
  return static_cast<T>(v);
}

// A channel count of a key: unparsable 0, negative or at least limit: limit.
int32_t KeyCount(std::string_view value, int32_t limit) {
  const int32_t n = KeyNumber<int32_t>(value, 0);
  // With a limit of 16, 5 stays 5 while 16, 40 and -1 all give 16. The result is never negative,
  // so callers can cast it to size_t for a resize.
  return (n < 0 || n >= limit) ? limit : n;
}

// Number 2 turns DAQdevNumber into DAQdevNumber2; zero and below use the bare key names.
std::string KeySuffix(int32_t number) {
  return number > 0 ? std::to_string(number) : std::string();
}

// Keys are matched by substring because their names may carry a session suffix. A new key name
// must therefore not contain, or be contained in, one of the others.
bool NiDaqHas(std::string_view name, std::string_view part) {
  return name.find(part) != std::string_view::npos;
}

}  // namespace

// ---------------------------------------------------------------------------
// SNIDAQInterface

SNIDAQInterface::SNIDAQInterface(SIniFileEx* ini) {
  SetName(kTypeName);
  SNIDAQEntries& e = entries_;
  // Each name must stand beside the slot of the same routine: the cast hides the signature, so a
  // mismatched pair would still compile and then be called with the wrong arguments. The array
  // length is fixed by kEntryCount, so a dropped line would leave a null name at the end.
  const SNiDaqNamedEntry named[kEntryCount] = {
      {"Init_DA_Brds", reinterpret_cast<void**>(&e.Init_DA_Brds)},
      {"DIG_Prt_Config", reinterpret_cast<void**>(&e.DIG_Prt_Config)},
      {"DIG_Line_Config", reinterpret_cast<void**>(&e.DIG_Line_Config)},
      {"DIG_Out_Prt", reinterpret_cast<void**>(&e.DIG_Out_Prt)},
      {"DIG_Out_Line", reinterpret_cast<void**>(&e.DIG_Out_Line)},
      {"DIG_In_Prt", reinterpret_cast<void**>(&e.DIG_In_Prt)},
      {"DIG_In_Line", reinterpret_cast<void**>(&e.DIG_In_Line)},
      {"DAQ_Clear", reinterpret_cast<void**>(&e.DAQ_Clear)},
      {"DAQ_Rate", reinterpret_cast<void**>(&e.DAQ_Rate)},
      {"DAQ_Config", reinterpret_cast<void**>(&e.DAQ_Config)},
      {"DAQ_Check", reinterpret_cast<void**>(&e.DAQ_Check)},
      {"SCAN_Setup", reinterpret_cast<void**>(&e.SCAN_Setup)},
      {"SCAN_Start", reinterpret_cast<void**>(&e.SCAN_Start)},
      {"SCAN_Demux", reinterpret_cast<void**>(&e.SCAN_Demux)},
      {"AI_Read", reinterpret_cast<void**>(&e.AI_Read)},
      {"AI_VRead", reinterpret_cast<void**>(&e.AI_VRead)},
      {"AI_Configure", reinterpret_cast<void**>(&e.AI_Configure)},
      {"AO_Calibrate", reinterpret_cast<void**>(&e.AO_Calibrate)},
      {"AO_Configure", reinterpret_cast<void**>(&e.AO_Configure)},
      {"AO_Change_Parameter", reinterpret_cast<void**>(&e.AO_Change_Parameter)},
      {"AO_Update", reinterpret_cast<void**>(&e.AO_Update)},
      {"AO_Write", reinterpret_cast<void**>(&e.AO_Write)},
      {"AO_VWrite", reinterpret_cast<void**>(&e.AO_VWrite)},
      {"CTR_Square", reinterpret_cast<void**>(&e.CTR_Square)},
  };
  table_.reserve(kEntryCount);
  // The slots point into entries_ of this object, so the table is valid only while the object
  // stays where it is.
  for (const SNiDaqNamedEntry& n : named) table_.push_back({n.Name, {}, n.Slot});
  LoadDriver(ini);
}

SNIDAQInterface::~SNIDAQInterface() { Unload(); }

// Sessions close first, while the routines they may call are still bound; only then is the module
// marked unloaded and the library released. This also runs before the very first load, when
// nothing is bound yet.
void SNIDAQInterface::Unload() {
  CloseAllSessions();
  SetLoaded(false);
  library_.Unbind();
}

void SNIDAQInterface::LoadDriver(SIniFileEx* ini) {
  Unload();
  // A failed bind leaves the module marked unloaded, as Unload has just set it.
  if (library_.Bind(ini, kTypeName, kDefaultLibrary, table_)) SetLoaded(true);
}

// Does not ask whether the driver is loaded. The session's constructor already reads the keys and
// tries to initialise the board, so the caller learns the outcome from IsOpen.
std::unique_ptr<SInterfaceSession> SNIDAQInterface::CreateSession(std::string_view deviceName,
                                                                  SIniFileEx* ini, int32_t number) {
  return std::make_unique<SNIDAQ>(this, number, deviceName, ini);
}

// ---------------------------------------------------------------------------
// SNIDAQ

SNIDAQ::SNIDAQ(SNIDAQInterface* owner, int32_t number, std::string_view deviceName, SIniFileEx* ini)
    : SInterfaceSession(owner, number, deviceName, ini), lib_(owner->Entries()) {
  // The counts, wiring, directions and handshake before the device number,
  // whose definition initialises the board.
  static constexpr std::pair<const char*, const char*> kKeys[] = {
      {"DAQdevType", "1"},       {"DAQaiPorts", "8"},   {"DAQaiSettings", "DIFF, BIPOLAR, GND"},
      {"DAQaoPorts", "0"},       {"DAQdigPorts", "0"},  {"DAQdigPortDir", "0"},
      {"DAQportHandshake", "0"}, {"DAQdevNumber", "1"},
  };
  // The order of the keys matters beyond the device number: DAQaiSettings and DAQdigPortDir write
  // into records that DAQaiPorts and DAQdigPorts create, so with the counts read later the
  // settings would find no records to fill.
  const std::string suffix = KeySuffix(number);
  for (const auto& [name, def] : kKeys)
    ReadConfigKey(ini, deviceName, std::string(name) + suffix, def, true);
}

SNIDAQ::~SNIDAQ() = default;

// Zero and positive results count as open. Later wrappers overwrite status_, so this reflects the
// latest stored result and not just the initialisation.
bool SNIDAQ::IsOpen() const { return status_.load() >= 0; }

// Each branch registers the key through the base class, turns its text into fields and builds the
// normalised text that replaces the key's value. A name that matches no branch registers nothing
// and returns null.
SConfigKey* SNIDAQ::DefineConfigKey(std::string_view name, std::string_view value,
                                    std::string_view /*help*/, bool apply) {
  const std::string upper = UpperCase(value);
  std::string normal;
  SConfigKey* key = nullptr;
  const auto define = [&](const char* help) {
    key = SInterfaceSession::DefineConfigKey(name, value, help, apply);
  };
  if (NiDaqHas(name, "DAQdevNumber")) {
    define("Number of DAQ device e.g. 0");
    device_ = KeyNumber<int16_t>(value, 0);
    normal = std::to_string(device_);
    // Defining this key again initialises the board anew, with the channel lists and settings as
    // they stand at that moment.
    InitBoard();
  } else if (NiDaqHas(name, "DAQdevType")) {
    define("Type of device (e.g. 254).");
    // Text without a number falls back to kAnyBoard, which switches off the comparison in
    // InitBoard. A changed type is not compared until the board is next initialised.
    expectedBoard_ = KeyNumber<int16_t>(value, kAnyBoard);
    normal = std::to_string(expectedBoard_);
  } else if (NiDaqHas(name, "DAQaiPorts")) {
    define("Number of analog input channels.");
    // Records that remain keep their settings. Resizing may move them, so a pointer from
    // GetAIChannel must not be used across a change of this key.
    ai_.resize(static_cast<std::size_t>(KeyCount(value, kMaxAIChannels)));
    normal = std::to_string(ai_.size());
  } else if (NiDaqHas(name, "DAQaiSettings")) {
    define("[(DIFF)/SEND], [(BIPOLAR)/UNIPOLAR], [(NOGND)/GND].");
    // Three tokens are indexed below without a size check, so the list must hold at least three
    // entries even for a shorter text.
    std::vector<std::string> tokens = SplitList(upper, ",", {}, 3);
    for (std::string& t : tokens) t = std::string(Trim(t));
    // The words count only in their own place, and an unknown word means the default. "UNIPOLAR,
    // SEND" therefore reads as DIFF, BIPOLAR, NOGND.
    const bool single = tokens[0] == "SEND";
    const bool unipolar = tokens[1] == "UNIPOLAR";
    const bool ground = tokens[2] == "GND";
    for (SAIChannel& c : ai_) {
      c.SingleEnded = single;
      c.Unipolar = unipolar;
      c.Ground = ground;
    }
    // With a device number set, the change goes to the board at once, in a single call with
    // channel -1 where ConfigureInputs goes channel by channel. A failure is only logged: the
    // records keep the new settings and status_ is not touched.
    if (device_ >= 0) {
      const int16_t status = NiDaqCall(lib_.AI_Configure, device_, int16_t{-1}, int16_t{single},
                                       int16_t{0}, int16_t{unipolar}, int16_t{ground});
      if (status != 0)
        SMailBox::Printf(ServerLog, kNiDaqSource, mlError, "AI_Configure: %s",
                         MessageText(status).c_str());
    }
    normal = std::string(single ? "SEND" : "DIFF") + "," + (unipolar ? "UNIPOLAR" : "BIPOLAR") +
             "," + (ground ? "GND" : "NOGND");
  } else if (NiDaqHas(name, "DAQdigPorts")) {
    define("Number of digital channels.");
    dig_.resize(static_cast<std::size_t>(KeyCount(value, kMaxDigPorts)));
    normal = std::to_string(dig_.size());
  } else if (NiDaqHas(name, "DAQdigPortDir")) {
    define("OUT/IN/INOUT/OUT_OC<,...>");
    static constexpr const char* kDirNames[] = {"in", "out", "inout", "out_oc"};
    // Tokens as they stand: one with a blank in it names no direction.
    std::vector<std::string> tokens;
    // Running while at <= size keeps an empty token after a trailing comma, so positions still
    // match port numbers. For "OUT,IN" (size 6) the commas are found at 3 and, clamped, at 6; at
    // then becomes 7 and the loop ends.
    for (std::size_t at = 0; !upper.empty() && at <= upper.size();) {
      const std::size_t comma = std::min(upper.find(',', at), upper.size());
      tokens.push_back(upper.substr(at, comma - at));
      at = comma + 1;
    }
    // The ports lead, not the tokens: with four ports "OUT" gives out,in,in,in, and surplus tokens
    // are dropped.
    for (std::size_t port = 0; port < dig_.size(); ++port) {
      const std::string token = port < tokens.size() ? tokens[port] : std::string();
      uint8_t dir = kDirIn;
      if (token == "OUT")
        dir = kDirOut;
      else if (token == "INOUT")
        dir = kDirInOut;
      else if (token == "OUT_OC")
        dir = kDirOutOC;
      // Only recorded here; ConfigureInputs sends it when the board is next initialised.
      dig_[port].Direction = dir;
      normal += (port > 0 ? "," : "") + std::string(kDirNames[dir]);
    }
  } else if (NiDaqHas(name, "DAQaoPorts")) {
    define("Number of analog output channels.");
    ao_.resize(static_cast<std::size_t>(KeyCount(value, kMaxAOChannels)));
    normal = std::to_string(ao_.size());
  } else if (NiDaqHas(name, "DAQportHandshake")) {
    define("yes / no");
    // Only "yes", in any case, switches the handshake on; "1" or "true" read as no.
    handshake_ = upper == "YES";
    normal = handshake_ ? "yes" : "no";
  }
  // Without digital ports the direction list is empty, and the key then keeps the text it was
  // given.
  if (key && !normal.empty()) key->Value = normal;
  return key;
}

// Leaves its verdict in status_: the driver's own code, or -1 for an unexpected board. The
// channels and ports are configured only when the driver returned zero and the board matches.
void SNIDAQ::InitBoard() {
  int16_t code = 0;
  status_.store(NiDaqCall(lib_.Init_DA_Brds, device_, &code));
  boardCode_ = code;
  if (status_.load() != 0) {
    SMailBox::Printf(ServerLog, kNiDaqSource, mlError, "Error in DAQ initialization (code %s).",
                     MessageText(status_.load()).c_str());
    return;
  }
  // If 204 is expected and the board reports 205, the log names PCI-MIO-16E-1 and then lists the
  // known codes, from which the right DAQdevType can be picked.
  if (expectedBoard_ != kAnyBoard && expectedBoard_ != boardCode_) {
    SMailBox::Printf(ServerLog, kNiDaqSource, mlError,
                     "Error in DAQ initialization: unexpected device %s (%i).",
                     BoardName(boardCode_).c_str(), static_cast<int>(boardCode_));
    for (const auto& [known, name] : kBoardNames)
      SMailBox::Printf(ServerLog, kNiDaqSource, mlWarning, "%i: '%s'", static_cast<int>(known),
                       name);
    // The driver itself reported success, so a negative value has to be stored for IsOpen to
    // return false.
    status_.store(-1);
    return;
  }
  ConfigureInputs();
}

// Sets up analog outputs and digital ports as well as inputs. Failures are logged but not stored
// in status_, so the session still counts as open when a channel is refused.
void SNIDAQ::ConfigureInputs() {
  for (std::size_t i = 0; i < ai_.size(); ++i) {
    const SAIChannel& c = ai_[i];
    const int16_t status =
        NiDaqCall(lib_.AI_Configure, device_, static_cast<int16_t>(i), int16_t{c.SingleEnded},
                  int16_t{0}, int16_t{c.Unipolar}, int16_t{c.Ground});
    if (status != 0)
      SMailBox::Printf(ServerLog, kNiDaqSource, mlError, "AI_Configure: %s",
                       MessageText(status).c_str());
  }
  for (std::size_t i = 0; i < ao_.size(); ++i) {
    const int16_t status = NiDaqCall(lib_.AO_Configure, device_, static_cast<int16_t>(i),
                                     int16_t{0}, int16_t{0}, kAOReferenceVolts, int16_t{0});
    if (status != 0)
      SMailBox::Printf(ServerLog, kNiDaqSource, mlError, "AO_Configure 2: %s",
                       MessageText(status).c_str());
  }
  for (std::size_t port = 0; port < dig_.size(); ++port) {
    const int16_t status = NiDaqCall(lib_.DIG_Prt_Config, device_, static_cast<int16_t>(port),
                                     int16_t{handshake_}, int16_t{dig_[port].Direction});
    if (status != 0) {
      SMailBox::Printf(ServerLog, kNiDaqSource, mlError,
                       "Error configuring device %i dig. output %i", static_cast<int>(device_),
                       static_cast<int>(port));
      // Unlike the analog loops, which go on to the next channel, the first refused port ends this
      // one and the later ports are not configured.
      break;
    }
  }
}

std::string SNIDAQ::GetInfoText() {
  // A code within the range but absent from the name table passes this test and shows an empty
  // name between the commas.
  if (boardCode_ < 0 || boardCode_ >= kBoardCodes) return "Unknown device";
  return "Device " + std::to_string(device_) + ", " + BoardName(boardCode_) + ", code " +
         std::to_string(boardCode_);
}

int16_t SNIDAQ::DigPortConfig(int32_t port, uint8_t mode, uint8_t direction) {
  SDIGChannel* record = GetDigPort(port);
  // A port outside the configured count returns -1 without calling the driver or changing status_.
  if (!record) return -1;
  // Recorded before the driver answers, so the new direction stays in the record even when the
  // call fails, and the next InitBoard sends it again.
  record->Direction = direction;
  const int16_t status = NiDaqCall(lib_.DIG_Prt_Config, device_, static_cast<int16_t>(port),
                                   int16_t{mode}, int16_t{direction});
  status_.store(status);
  if (status != 0)
    SMailBox::Printf(ServerLog, kNiDaqSource, mlError, "DigPortConfig port %d: %s", port,
                     MessageText(status).c_str());
  return status;
}

// Neither checks the port against dig_ nor records the direction. A later InitBoard therefore
// applies only the port-wide directions again.
int16_t SNIDAQ::DigLineConfig(int16_t port, int16_t line, uint8_t direction) {
  const int16_t status = NiDaqCall(lib_.DIG_Line_Config, device_, port, line, int16_t{direction});
  status_.store(status);
  if (status != 0)
    SMailBox::Printf(ServerLog, kNiDaqSource, mlError, "DigLineConfig error: %d",
                     static_cast<int>(status));
  return status;
}

int16_t SNIDAQ::DigOutPrt(int32_t port, int32_t pattern) {
  const int16_t status = NiDaqCall(lib_.DIG_Out_Prt, device_, static_cast<int16_t>(port), pattern);
  status_.store(status);
  if (status != 0)
    SMailBox::Printf(ServerLog, kNiDaqSource, mlError, "DigOutPrt %d: %s.", port,
                     MessageText(status).c_str());
  return status;
}

// pattern keeps the caller's value when the routine is not bound, so the status has to be checked
// before it is used.
int16_t SNIDAQ::DigInPrt(int16_t port, int32_t& pattern) {
  const int16_t status = NiDaqCall(lib_.DIG_In_Prt, device_, port, &pattern);
  status_.store(status);
  if (status != 0)
    SMailBox::Printf(ServerLog, kNiDaqSource, mlError, "DigInPrt error: %d",
                     static_cast<int>(status));
  return status;
}

// Failures are not logged here. The buffer and channel layout of the last ScanSetup stay in place.
int16_t SNIDAQ::DAQClear() {
  const int16_t status = NiDaqCall(lib_.DAQ_Clear, device_);
  status_.store(status);
  return status;
}

int16_t SNIDAQ::ConfigDAQ(uint8_t startTrigger, uint8_t clockMode) {
  const int16_t status =
      NiDaqCall(lib_.DAQ_Config, device_, int16_t{startTrigger}, int16_t{clockMode});
  if (status != 0) {
    SMailBox::Printf(ServerLog, kNiDaqSource, mlError, "ConfigDAQ error: %s",
                     MessageText(status).c_str());
    return status;
  }
  // Kept only once the driver has accepted them, because ScanStart chooses its timebases by
  // clockMode_.
  startTrigger_ = startTrigger;
  clockMode_ = clockMode;
  return status;
}

int16_t SNIDAQ::SetSampleRate(float rate) {
  // Units 0 means points per second. The sample pair is kept apart from the scan pair; ScanStart
  // passes both on, so both rates belong before it.
  return DAQRate(rate, 0, sampleTimebase_, sampleInterval_);
}

int16_t SNIDAQ::SetScanRate(float rate) { return DAQRate(rate, 0, scanTimebase_, scanInterval_); }

// Turns a rate (units 0) or a period in seconds (other units) into a timebase code and a count of
// its ticks. An invalid rate leaves the pair and status_ alone; otherwise the pair is stored even
// if the driver reports an error, and the caller sees that from the return value.
int16_t SNIDAQ::DAQRate(double rate, int16_t units, int16_t& timebase, uint16_t& interval) {
  // A rate of zero, below zero or not finite has no interval.
  if (!std::isfinite(rate) || rate <= 0.0) {
    SMailBox::Printf(ServerLog, kNiDaqSource, mlWarning, "DAQ_Rate: %s",
                     MessageText(kInvalidValue).c_str());
    return kInvalidValue;
  }
  // The driver writes into copies, so the stored pair changes only after the timebase has been
  // checked.
  int16_t tb = timebase;
  uint16_t iv = interval;
  const int16_t status = NiDaqCall(lib_.DAQ_Rate, rate, units, &tb, &iv);
  status_.store(status);
  if (status != 0)
    SMailBox::Printf(ServerLog, kNiDaqSource, mlWarning, "DAQ_Rate: %s",
                     MessageText(status).c_str());
  if (tb != kTimebase20M && tb != kTimebase100k) {
    tb = kTimebase100k;
    const double counts = units == 0 ? kTimebaseHz / rate : kTimebaseHz * rate;
    // A rate of 1000 gives 100000 / 1000 = 100 counts. A rate of 1 would need 100000 and is held
    // at 65535, and a rate of 100000 would need 1 and is raised to 2; without the clamp the cast
    // to 16 bits could not hold such counts.
    iv = static_cast<uint16_t>(std::clamp(std::trunc(counts), kMinInterval, kMaxInterval));
  }
  timebase = tb;
  interval = iv;
  SMailBox::Printf(ServerLog, kNiDaqSource, mlNotice, "DAQ_Rate: %s %d %d",
                   FormatWithPrefix(rate, units == 0 ? "PTSs" : "sPT", 1, -3, false).c_str(),
                   static_cast<int>(timebase), static_cast<int>(interval));
  return status;
}

// Lists the enabled channels in index order, sizes the buffer for them and hands the list to the
// driver. channelCount is purely a result.
int16_t SNIDAQ::ScanSetup(int32_t& channelCount, int32_t points) {
  std::vector<int16_t> channels;
  std::vector<int16_t> gains;
  for (std::size_t i = 0; i < ai_.size(); ++i) {
    if (!ai_[i].Enabled) continue;
    // The position is the rank among enabled channels: with 0, 2 and 5 enabled, channel 5 gets 2.
    // GetChannelData finds the channel's block by it.
    ai_[i].ScanPosition = static_cast<int32_t>(channels.size());
    channels.push_back(static_cast<int16_t>(i));
    gains.push_back(ai_[i].Gain);
  }
  channelCount = static_cast<int32_t>(channels.size());
  // The whole buffer must be countable in 32 bits.
  const int64_t perChannel = points == 1 ? 2 : points;
  // Computed in 64 bits so that the limit test sees the true product: 16 channels of 200000000
  // points make 3200000000, more than a signed 32-bit count holds. A single point is stored as two
  // per channel, and SamplesPerChannel must agree with that.
  const int64_t samples = perChannel * channelCount;
  if (points < 0 || samples > std::numeric_limits<int32_t>::max()) {
    SMailBox::Printf(ServerLog, kNiDaqSource, mlWarning, "SCAN_Setup: %s",
                     MessageText(kInvalidValue).c_str());
    return kInvalidValue;
  }
  channels_ = channelCount;
  points_ = points;
  // Clears old samples and may move the storage. Pointers from GetChannelData end here, and no
  // scan may still be filling the buffer.
  buffer_.assign(static_cast<std::size_t>(samples), 0);
  demultiplexed_ = false;
  const int16_t status = NiDaqCall(lib_.SCAN_Setup, device_, static_cast<int16_t>(channelCount),
                                   channels.data(), gains.data());
  status_.store(status);
  if (status != 0)
    SMailBox::Printf(ServerLog, kNiDaqSource, mlWarning, "SCAN_Setup: %s",
                     MessageText(status).c_str());
  return status;
}

// Can be repeated on the same set-up. The driver goes on filling buffer_ after this returns, so
// the buffer must keep its place and size until the scan has stopped. An externally clocked side
// gets timebase 0 instead of its stored code.
int16_t SNIDAQ::ScanStart() {
  const bool externalSample = clockMode_ == kClockSample || clockMode_ == kClockBoth;
  const bool externalScan = clockMode_ == kClockScan || clockMode_ == kClockBoth;
  // With both clocks internal the scan interval is multiplied by the channel count: 100 ticks and
  // 8 channels give 800. The product is 64-bit, so 10000 ticks and 8 channels reach 80000 intact
  // before being held at 65535 in the call.
  const int64_t scanInterval =
      static_cast<int64_t>(scanInterval_) * (clockMode_ == kClockInternal ? channels_ : 1);
  const int16_t status = NiDaqCall(
      lib_.SCAN_Start, device_, buffer_.data(), static_cast<uint32_t>(buffer_.size()),
      externalSample ? int16_t{0} : sampleTimebase_, sampleInterval_,
      externalScan ? int16_t{0} : scanTimebase_,
      static_cast<uint16_t>(std::min<int64_t>(scanInterval, std::numeric_limits<uint16_t>::max())));
  status_.store(status);
  if (status != 0)
    SMailBox::Printf(ServerLog, kNiDaqSource, mlWarning, "SCAN_Start: %s",
                     MessageText(status).c_str());
  // New samples arrive in scan order, so the buffer has to be sorted again.
  demultiplexed_ = false;
  return status;
}

// Meant for polling. Once the scan has stopped it sorts the buffer; the sort stores its own result
// in status_, while the return value stays that of the check. stopped should start at 0, since it
// keeps its value when the routine is not bound.
int16_t SNIDAQ::DAQCheck(int16_t& stopped, uint32_t& retrieved) {
  const int16_t status = NiDaqCall(lib_.DAQ_Check, device_, &stopped, &retrieved);
  status_.store(status);
  if (status != 0)
    SMailBox::Printf(ServerLog, kNiDaqSource, mlWarning, "DAQ_Check: %s",
                     MessageText(status).c_str());
  if (stopped != 0) ScanDemux();
  return status;
}

int16_t SNIDAQ::ScanDemux() {
  // Sorting happens in place, turning a0 b0 a1 b1 into a0 a1 b0 b1. A second pass would scramble
  // the blocks, so repeated polls stop here.
  if (demultiplexed_) return 0;
  const int16_t status =
      NiDaqCall(lib_.SCAN_Demux, buffer_.data(), static_cast<uint32_t>(buffer_.size()),
                static_cast<int16_t>(channels_), int16_t{0});
  status_.store(status);
  if (status != 0)
    SMailBox::Printf(ServerLog, kNiDaqSource, mlWarning, "SCAN_Demux: %s",
                     MessageText(status).c_str());
  // Set even after an error, so the sort is tried once per scan.
  demultiplexed_ = true;
  return status;
}

// Gives the channel's block inside buffer_, valid until the next ScanSetup and in channel order
// only after ScanDemux. At position 2 with 100 samples per channel it starts at sample 200.
const int16_t* SNIDAQ::GetChannelData(int32_t channel) const {
  if (channel < 0 || static_cast<std::size_t>(channel) >= ai_.size()) return nullptr;
  const SAIChannel& c = ai_[static_cast<std::size_t>(channel)];
  if (!c.Enabled) return nullptr;
  // A negative position wraps to a huge unsigned number here; the test below rejects it before
  // start is used.
  const std::size_t start =
      static_cast<std::size_t>(c.ScanPosition) * static_cast<std::size_t>(SamplesPerChannel());
  // A channel enabled after the set-up has no place in the buffer.
  if (c.ScanPosition < 0 || c.ScanPosition >= channels_ || start >= buffer_.size()) return nullptr;
  return buffer_.data() + start;
}

// Takes one reading outside the scan buffer. The gain is the caller's, not the one in the channel
// record, and the channel is not checked against ai_.
int16_t SNIDAQ::AIVRead(int16_t channel, int16_t gain, double& volts) {
  const int16_t status = NiDaqCall(lib_.AI_VRead, device_, channel, gain, &volts);
  status_.store(status);
  if (status != 0)
    SMailBox::Printf(ServerLog, kNiDaqSource, mlWarning, "AI_VRead: %s",
                     MessageText(status).c_str());
  return status;
}

// The channel is not checked against ao_, so a wrong number shows up only as the driver's status.
int16_t SNIDAQ::AOVWrite(int32_t channel, double volts) {
  const int16_t status = NiDaqCall(lib_.AO_VWrite, device_, static_cast<int16_t>(channel), volts);
  status_.store(status);
  if (status != 0)
    SMailBox::Printf(ServerLog, kNiDaqSource, mlError, "VWriteAO port %d: %s", channel,
                     MessageText(status).c_str());
  return status;
}

// Changes made through the pointer reach the driver later: Enabled and Gain with the next
// ScanSetup, the wiring with the next InitBoard.
SNIDAQ::SAIChannel* SNIDAQ::GetAIChannel(int32_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= ai_.size()) return nullptr;
  return &ai_[static_cast<std::size_t>(index)];
}

SNIDAQ::SDIGChannel* SNIDAQ::GetDigPort(int32_t port) {
  if (port < 0 || static_cast<std::size_t>(port) >= dig_.size()) return nullptr;
  return &dig_[static_cast<std::size_t>(port)];
}

// Three outcomes: 5 lies outside the range and gives "Error: 5", -10005 gives its table line, and
// -10004 has a place but no text and gives an empty string.
std::string SNIDAQ::GetErrorText(int32_t status) {
  if (status > kFirstErrorCode || status < kLastErrorCode)
    return "Error: " + std::to_string(status);
  for (const auto& [code, text] : kNiDaqErrorTexts)
    if (code == status) return text;
  return {};
}

// For the log, where an empty text would say nothing: -10004 becomes "Error: -10004".
std::string SNIDAQ::MessageText(int32_t status) {
  std::string text = GetErrorText(status);
  return text.empty() ? "Error: " + std::to_string(status) : text;
}

// An unknown code gives an empty string, which is why InitBoard logs the number beside the name.
std::string SNIDAQ::BoardName(int32_t code) {
  for (const auto& [known, name] : kBoardNames)
    if (known == code) return name;
  return {};
}
