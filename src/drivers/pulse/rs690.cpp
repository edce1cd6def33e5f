/*
 * Drives a digital word generator through a text session. Configuration keys fill the field map,
 * the connector voltages and the trigger and clock settings in memory; once the session is open,
 * Initialize finds the memory cards and pods, and Configure sends the stored settings in a fixed
 * order. A run sets programming_, picks a table, adds edges to current_ and ends in
 * SendTheProgram, which works out the change against sent_, the record of the last transfer.
 * Programs with events are refused there, so no table contents go out. The reply parsers are free
 * functions that touch no device state.
 */
#include "drivers/pulse/rs690.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <sstream>

#include "core/error.h"
#include "core/mail_box.h"
#include "core/text_utils.h"
#include "core/units.h"
#include "drivers/device_groups.h"
#include "framework/device_interface.h"
#include "framework/text_session.h"

namespace {

constexpr STextOpening kRs690Opening = {.Interface = "NIVISA",
                                        .TransferMode = 1,
                                        .TakeUnopened = true,
                                        .SessionKeys = SDevice::SSessionKeyState::kWhenTaken};
// Capacity of a usable pin. SetCapacities gives 0 instead to the pins that the resolution takes
// away.
constexpr int32_t kOutputCapacity = 1024;

// Set-up of the bus side and the memory before anything else.
constexpr const char* kSetUp[] = {
    "IIF,10,44",          "TRT,LF,EOI", "TRI,32", "TRS,32", "TIF,2,80", "SPB,D", "SDB,H", "TSR0,NO",
    "SSI,19200,NONE,7,0", "LFC,0,0,0",  "SIC",    "SAC",    "ICD,0",    "ILD,0", "LFD0",  "LSK0",
};
// The instrument's commands; "{}" takes the values in turn.
constexpr struct {
  const char* SelfTest = "RSR";
  const char* ErrorStatus = "RCS\n";
  const char* Reset = "RST";
  const char* Trigger = "TRG";
  const char* DisplayOn = "CRT,1";
  const char* PodsOn = "VPN";
  const char* PodsOff = "VPF";
  const char* ClockFirst = "LSC,1\n";
  const char* ClockSource = "LCK,{}";
  const char* ClockEdge = "LCE,{}";
  const char* OperatingMode = "LOM0,{},{}";        // TS/WG, connector width
  const char* ExternalTrigger = "LET,{}\nLTE,{}";  // level type, edge
  // Field number, then a ",<connector><pin>" for each mapped bit, the highest first.
  const char* FieldDefinition = "LFD,FL{},HEX{}\n";
  const char* PodVoltage = "LPV,{},{},{},{}\n";  // connector, termination, high, low
  const char* PodType = "RPT,{}\n";
} kRs690Command;
// SetControl kinds: local, local lock-out cleared, external on, external cleared.
constexpr const char* kControls[] = {"LOC", "LCL", "XOC", "XCL"};
enum : int32_t { kControlLocal = 1, kControlExternalOn = 2, kControlExternalClear = 3 };

// The self test is read as one letter per memory in this order. ParseRS690SelfTest relies on the
// two HSM entries standing at indexes 3 and 4.
constexpr const char* kMemoryNames[] = {"CRT RAM", "CPU RAM", "PCG RAM", "HSM1 RAM", "HSM2 RAM"};
// Indexed by pod type. GetInfoText caps the index at 5, so the last entry also names any larger
// value.
constexpr const char* kPodNames[] = {"No pod",  "ECL pod",   "Var I pod",
                                     "TTL pod", "Var V pod", "Unknown pod"};
// Indexed by SConnector::Termination, as is kTerminationWords below, so both must keep the order
// of kGnd, kNeg2V and kOpen.
constexpr const char* kTerminationNames[] = {"Gnd term", "Neg 2V term", "Open"};
// The form in which a connector key is stored. Upper-cased, each word reads back as the same
// termination.
constexpr const char* kTerminationWords[] = {"Gnd", "NEG2V", "OPEN"};
// The index is the number sent with LCK, so the order matters. The names from index 1 on must stay
// in capitals, because the key's word is upper-cased before it is compared with them.
constexpr const char* kClockNames[] = {"Internal",  "EXTECL",    "EXTTTL",
                                       "EXTECLOSC", "EXTTTLOSC", "SINGLESTEP"};
// Positions in kClockNames, so they must move with it.
enum : uint8_t { kRs690ClockInternal = 0, kClockSingleStep = 5 };

constexpr const char* kFieldHelp = "<A:H><0:15>, etc up to 16 connectors";
constexpr const char* kConnHelp = "<Gnd/Neg2V/Open>, low voltage [V], high voltage [V]";
constexpr const char* kTriggerHelp =
    "<Soft>\n<Cont> - infinite major cycle\n<External>, <ECL/TTL>, <Rising/falling>";
constexpr const char* kClockHelp = "EXTECL\nEXTTTL\nEXTECLOSC\nEXTTTLOSC\nSINGLESTEP\nInternal";
// Starting value of each connector key; DefineConnector parses it like a text from the settings.
constexpr const char* kConnDefault = "Gnd, 0V, 0.1V";

constexpr const char* kContentsUnknown =
    "RS690: the command that loads table contents is not known; the run is refused.";

// The instrument's error texts; codes 112 to 127 have none of their own.
constexpr const char* kErrorTexts[] = {"No error",
                                       "Invalid command",
                                       "Input end of file",
                                       "Remote command aborted",
                                       "Incomplete command",
                                       "Extra input ignored",
                                       "Internal function error",
                                       "Invalid character value",
                                       "Invalid service request type",
                                       "Invalid parameter separator",
                                       "Invalid command separator",
                                       "Invalid return block size",
                                       "Invalid number of table words",
                                       "Invalid table name",
                                       "Invalid number of major loops",
                                       "Invalid middle loop name",
                                       "Invalid number of middle loops",
                                       "Invalid number of table loops",
                                       "Invalid case",
                                       "Invalid line length",
                                       "Invalid terminator character",
                                       "Specified terminator too long",
                                       "Too many tables defined",
                                       "Table name undefined",
                                       "Invalid table sync value",
                                       "No card 2 memory available",
                                       "Too many channels specified",
                                       "Invalid middle loop/table name",
                                       "Invalid major loop count/middle loop name",
                                       "Incorrect field or channel number",
                                       "Incorrect field name",
                                       "Incorrect start word address",
                                       "Incorrect number of words",
                                       "Incorrect memory connector",
                                       "Incorrect destination start word address",
                                       "Incorrect destination memory connector",
                                       "Incorrect destination memory card",
                                       "Incorrect destination table name",
                                       "Incorrect fill action",
                                       "Incorrect fill parameter",
                                       "Incorrect fill block repeat number",
                                       "Incorrect period",
                                       "Incorrect memory card",
                                       "Incorrect input data",
                                       "Incorrect field number or connector letter",
                                       "Incorrect number of channels",
                                       "Incorrect clock source",
                                       "Ran out of memory for a table",
                                       "Invalid base",
                                       "Invalid baud rate",
                                       "Invalid echo mode",
                                       "Invalid transmission bits",
                                       "Invalid parity",
                                       "Invalid CRT switch",
                                       "Invalid serial delay value",
                                       "Invalid serial abort character",
                                       "Invalid serial interrupt character",
                                       "Too many items in list output command",
                                       "Invalid period input",
                                       "RS232 overrun input error",
                                       "RS232 parity error",
                                       "RS232 framing error",
                                       "Remote function not implemented",
                                       "Invalid operating mode (not WG,TS)",
                                       "Modes do not match (VOM command)",
                                       "Invalid execute self test parameter",
                                       "Not available while in TS mode",
                                       "Invalid table before middle loop",
                                       "Invalid to delete middle loop",
                                       "Invalid to delete table",
                                       "Trying to access memory while running",
                                       "Reserved for future use",
                                       "Duplicate table name",
                                       "Invalid IEEE address",
                                       "Invalid RS232 baud rage",
                                       "No table defined",
                                       "Invalid table module for period",
                                       "Local commands locked out",
                                       "Invalid field base specified",
                                       "No such error",
                                       "Invalid disk function requested",
                                       "Invalid path name specified",
                                       "Invalid directory name specified",
                                       "Invalid file name specified",
                                       "Invalid write type requested",
                                       "Duplicate file name specified",
                                       "Disk bad FAT error",
                                       "Disk full error",
                                       "Disk file not found",
                                       "Disk end of file",
                                       "Disk not ready error",
                                       "Disk seek error",
                                       "Disk read error",
                                       "Disk is write protected",
                                       "Disk write error",
                                       "Disk command error",
                                       "Channel is not available",
                                       "Incorrect field or channel number",
                                       "No access to control memory while in WG",
                                       "Invalid skew output",
                                       "Invalid voltage input",
                                       "Invalid channel number, connector or clock",
                                       "This connector does not have a variable voltage pod",
                                       "Invalid termination resistance",
                                       "Invalid voltage high",
                                       "Invalid voltage low",
                                       "Invalid clock edge",
                                       "Invalid external trigger",
                                       "Invalid trigger edge",
                                       "Invalid external gate",
                                       "Invalid gate level",
                                       "Invalid system clock"};
// The error code is the index, so a dropped or added line would shift the texts behind it; the
// count catches that at compile time.
static_assert(std::size(kErrorTexts) == 112);
constexpr int32_t kErrorCodes = 128;

// Gives nullptr for codes outside 0 to 127, on which ReadErrorStatus logs the raw reply. Code 111
// gives "Invalid system clock", 112 "No such error" and 128 nullptr.
const char* ErrorText(int32_t code) {
  if (code < 0 || code >= kErrorCodes) return nullptr;
  return code < static_cast<int32_t>(std::size(kErrorTexts)) ? kErrorTexts[code] : "No such error";
}

// The next comma-separated item, leading blanks skipped; none at the end.
std::optional<std::string> NextItem(std::istream& in, std::size_t longest) {
  while (in.peek() == ' ' || in.peek() == '\t') in.get();
  // Only the end of the stream gives nullopt; an item left blank between two commas gives an empty
  // string. A trailing comma therefore ends a list: "A0," yields "A0" and then nothing.
  if (in.peek() == std::char_traits<char>::eof()) return std::nullopt;
  std::string item;
  std::getline(in, item, ',');
  // Cut after the read, so an overlong item is still consumed up to its comma and the next call
  // starts at the next item.
  if (item.size() > longest) item.resize(longest);
  return item;
}

// The next item as a keyword in capitals without blanks around it. A missing item gives an empty
// string, which matches no keyword, so the callers fall back to their defaults.
std::string Word(std::istream& in, std::size_t longest) {
  return UpperCase(Trim(NextItem(in, longest).value_or(""), " \t\r\n"));
}

std::string VoltageText(double v) { return FormatWithPrefix(v, "V", 0, 3, true); }

}  // namespace

// ------------------------------------------------------------ replies

SRS690ErrorStatus ParseRS690ErrorStatus(std::string_view reply) {
  // The reply is read as blank-separated fields: code, parameter number, command and value. "1 2
  // ABC 7" gives Code 1, Parameter 2, Command ABC and Value 7 with Complete set, while "0" gives a
  // Valid status without Complete.
  SRS690ErrorStatus status;
  std::istringstream in{std::string(reply)};
  long long code = 0;
  if (!(in >> code)) return status;
  // Tested in the wide type before narrowing, since the cast would turn an oversized number into
  // some other code.
  if (code < std::numeric_limits<int32_t>::min() || code > std::numeric_limits<int32_t>::max())
    return status;
  status.Valid = true;
  status.Code = static_cast<int32_t>(code);
  long long parameter = 0;
  // Details are read only for codes 1 to 127. Parameter and Complete are set only when all three
  // fields are there and the number fits, so a cut-off reply stays Valid but not Complete.
  if (status.Code >= 1 && status.Code < kErrorCodes && in >> parameter >> status.Command &&
      in >> status.Value && parameter >= std::numeric_limits<int32_t>::min() &&
      parameter <= std::numeric_limits<int32_t>::max()) {
    status.Parameter = static_cast<int32_t>(parameter);
    status.Complete = true;
  }
  return status;
}

// Letter i of the reply belongs to kMemoryNames[i]: F is a failure, U an absent memory and P a
// pass, in capitals or not; other letters are ignored. A reply shorter than five letters leaves
// the remaining memories unjudged.
SRS690SelfTest ParseRS690SelfTest(std::string_view reply) {
  SRS690SelfTest result;
  for (std::size_t i = 0; i < std::size(kMemoryNames) && i < reply.size(); ++i) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(reply[i])));
    if (c == 'F') result.Messages.push_back(std::string(kMemoryNames[i]) + " self test failed");
    if (c == 'U') result.Messages.push_back(std::string("Unavailable ") + kMemoryNames[i]);
    // A failed card still counts as installed, and the last card present sets the count: "PPPPU"
    // gives 3 - 2 = 1, "PPPFP" gives 4 - 2 = 2 together with a message for HSM1.
    if ((c == 'F' || c == 'P') && i >= 3) result.Cards = static_cast<int32_t>(i) - 2;
  }
  return result;
}

// Only an empty reply gives nullopt, on which Initialize gives up. Text that is no number in range
// becomes kPodUnknown instead, so an odd pod does not keep the device from opening. "A 2" gives 2.
std::optional<uint8_t> ParseRS690PodType(std::string_view reply) {
  if (reply.empty()) return std::nullopt;
  // The letter, then blanks, then the type.
  std::string_view rest = Trim(reply.substr(1), " \t\r\n");
  long long type = 0;
  if (!ParseInteger(rest, type) || type < 0 || type > SRS690::kPodUnknown)
    return SRS690::kPodUnknown;
  return static_cast<uint8_t>(type);
}

// ------------------------------------------------------------ the device

SRS690::SRS690(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : STextDevice(name, ini, registry, kRs690Opening) {
  SetDescription("Interface Technology RS-690 Digital word generator");
  SetVersion("0.8");
  EnableCommands(kAcceptTrigger | kAcceptSendProgram);
  struct SProperty {
    const char* Name;
    int32_t Access;
    std::vector<const char*> Items;
    double Value;
  };
  // Each Value is an index into its Items. The Resolution items must stay in this order, because
  // SetResolution turns index n into 4 << n ns.
  const SProperty properties[] = {
      {"Resolution",
       SPropImage::kAccessWrite | SPropImage::kAccessSync,
       {"4 ns", "8 ns", "16 ns"},
       0},
      {"FrontPanel", SPropImage::kAccessWrite, {"off", "on"}, 1},
      {"Cycles", SPropImage::kAccessWrite, {"As specified", "Infinite"}, 0},
  };
  for (const SProperty& p : properties) {
    SDeviceProp* prop = AddProperty(kGroup, p.Name, "", p.Access);
    for (const char* item : p.Items) prop->AddListItem(item);
    prop->SetValue(p.Value);
  }
  // An entry of 0 would name pin A0, so the map is filled with kUnmapped before the first key is
  // read.
  for (auto& row : fieldMap_) row.fill(kUnmapped);
  for (char letter = 'A'; letter <= 'H'; ++letter) {
    std::string def;
    // By default bit n of a field is pin n of the connector with the same letter, so field A
    // becomes "A0,A1," and so on up to "A15,". DefineField reads sixteen items at most, so the
    // last comma does no harm.
    for (int pin = 0; pin < kPinsPerConnector; ++pin) def += letter + std::to_string(pin) + ",";
    ReadConfigKey(ini, std::string("field") + letter, def);
  }
  for (char letter = 'A'; letter <= 'H'; ++letter)
    ReadConfigKey(ini, std::string("conn") + letter, kConnDefault);
  ReadConfigKey(ini, "Trigger", "Soft");
  ReadConfigKey(ini, "Clock", "?");
}

// Called here because a base destructor can no longer reach this class's override, and the
// farewell to the instrument is in that override.
SRS690::~SRS690() { Close(); }

// Logs the text and then throws it. It does not return, so the code after a call can rely on the
// refused case being gone.
void SRS690::Refuse(const std::string& text) {
  SMailBox::Print(ServerLog, GetName(), mlError, text.c_str());
  throw SError(text);
}

// ------------------------------------------------------------ keys

SConfigKey* SRS690::DefineConfigKey(std::string_view name, std::string_view value,
                                    std::string_view help) {
  // The word may stand anywhere in the name, and the character right after it is taken as the
  // letter of the field or connector. Names that hold either word do not reach the base class's
  // DefineConfigKey through this method's last line.
  if (const std::size_t at = name.find("field"); at != std::string_view::npos)
    return DefineField(name, at + 5, value);
  if (const std::size_t at = name.find("conn"); at != std::string_view::npos)
    return DefineConnector(name, at + 4, value);
  if (name == "Trigger") {
    SConfigKey* key = SDevice::DefineConfigKey(name, value, kTriggerHelp);
    std::istringstream in{std::string(value)};
    const std::string mode = Word(in, 14);
    // Level type and edge go back to TTL and rising before the mode is looked at, so a change away
    // from External leaves no old values behind for Configure to send.
    levelType_ = 1;
    triggerEdge_ = 0;
    if (mode == "EXTERNAL") {
      triggerMode_ = kTriggerExternal;
      // Missing or unknown words keep the defaults: "External" alone is stored as "External, TTL,
      // RISING", and "external, ecl, falling" as "External, ECL, FALLING".
      if (Word(in, 14) == "ECL") levelType_ = 0;
      if (Word(in, 14) == "FALLING") triggerEdge_ = 1;
      key->Value = std::string("External, ") + (levelType_ ? "TTL, " : "ECL, ") +
                   (triggerEdge_ ? "FALLING" : "RISING");
    } else if (mode == "CONT") {
      triggerMode_ = kTriggerContinuous;
      key->Value = "CONT";
    } else {
      // Any other word, a missing one included, selects the software trigger.
      triggerMode_ = kTriggerSoft;
      key->Value = "SOFT";
    }
    return key;
  }
  if (name == "Clock") {
    SConfigKey* key = SDevice::DefineConfigKey(name, value, kClockHelp);
    std::istringstream in{std::string(value)};
    const std::string source = Word(in, 14);
    // An unknown source means the internal clock. The key is then rewritten with the source in
    // use, so a mistyped name shows up as "Internal".
    clockSource_ = kRs690ClockInternal;
    for (uint8_t i = 1; i < std::size(kClockNames); ++i)
      if (source == kClockNames[i]) clockSource_ = i;
    key->Value = kClockNames[clockSource_];
    return key;
  }
  return STextDevice::DefineConfigKey(name, value, help);
}

// Maps the field's bits to connector pins, bit 0 first, from a list such as "A0,B3". The field
// letter must be a capital from A to H, else nullptr is returned and nothing changes; the letters
// in the list may be small. Reading stops at the first missing or wrong item, and the key keeps
// the items accepted before it.
SConfigKey* SRS690::DefineField(std::string_view name, std::size_t at, std::string_view value) {
  if (at >= name.size() || name[at] < 'A' || name[at] > 'H') return nullptr;
  const char fieldLetter = name[at];
  auto& row = fieldMap_[static_cast<std::size_t>(fieldLetter - 'A')];
  SConfigKey* key = SDevice::DefineConfigKey(name, value, kFieldHelp);
  std::istringstream in{std::string(value)};
  std::string stored;
  for (int32_t k = 0; k < kPinsPerConnector; ++k) {
    const std::optional<std::string> item = NextItem(in, 14);
    if (!item) {
      row[static_cast<std::size_t>(k)] = kUnmapped;
      break;
    }
    const char letter = static_cast<char>(
        std::toupper(static_cast<unsigned char>(item->empty() ? '\0' : (*item)[0])));
    long long pin = -1;
    // The digits run from the second character up to the first non-digit, and what follows them is
    // ignored. For "B12x" end is 3, the view takes 3 - 1 = 2 characters, and the pin is 12.
    const std::size_t end = item->find_first_not_of("0123456789", 1);
    const std::string_view digits =
        std::string_view(*item).substr(1, end == std::string::npos ? end : end - 1);
    const char* problem = nullptr;
    // The length is tested first, because the second character may be looked at only when there is
    // one.
    if (item->size() < 2 || !std::isdigit(static_cast<unsigned char>((*item)[1])))
      problem = "Pin number out of range (0-15).";
    else if (letter < 'A' || letter > 'H')
      problem = "Connection name out of range (A-H).";
    else if (!ParseInteger(digits, pin) || pin < 0 || pin > 15)
      problem = "Pin number out of range (0-15).";
    if (problem) {
      SMailBox::Printf(ServerLog, GetName(), mlError, "Field %c mapping error (%s). %s",
                       fieldLetter, item->c_str(), problem);
      row[static_cast<std::size_t>(k)] = kUnmapped;
      break;
    }
    // One byte holds connector and pin: C5 becomes 2 * 16 + 5 = 37. SendFieldDefinition and
    // GetInfoText split it again with a shift by 4 and a mask of 15.
    row[static_cast<std::size_t>(k)] = static_cast<uint8_t>((letter - 'A') * 16 + pin);
    stored += letter + std::to_string(pin);
    // A list of fewer than sixteen items keeps its trailing comma, which NextItem takes as the end
    // when the stored text is read again.
    if (k + 1 < kPinsPerConnector) stored += ",";
  }
  key->Value = stored;
  return key;
}

// Reads termination, low and high voltage, as in "Open, 0V, 5V", and stores the key the way it was
// understood. Only connectors_ changes here; the values reach the instrument with the next
// Configure, and only for pods of type kPodVarV.
SConfigKey* SRS690::DefineConnector(std::string_view name, std::size_t at, std::string_view value) {
  if (at >= name.size() || name[at] < 'A' || name[at] > 'H') return nullptr;
  const char letter = name[at];
  SConnector& conn = connectors_[static_cast<std::size_t>(letter - 'A')];
  SConfigKey* key = SDevice::DefineConfigKey(name, value, kConnHelp);
  std::istringstream in{std::string(value)};
  const std::string termination = Word(in, 7);
  // Any word but NEG2V and OPEN, a missing one included, means ground.
  conn.Termination = termination == "NEG2V" ? kNeg2V : termination == "OPEN" ? kOpen : kGnd;
  const auto low = static_cast<double>(ReadValueWithUnitOr(in, "V", 0.0L));
  in.get();  // the separator
  // The fallback for the high voltage is 3 V, unlike the 0.1 V that kConnDefault spells out.
  const auto high = static_cast<double>(ReadValueWithUnitOr(in, "V", 3.0L));
  // Neither voltage is taken unless both are finite, so a pair never mixes an old value with a new
  // one.
  if (std::isfinite(low) && std::isfinite(high)) {
    conn.Low = low;
    conn.High = high;
  } else {
    // PodType is carried over because it comes from the instrument, through Initialize, and not
    // from the key.
    conn = SConnector{conn.PodType, kGnd, 0.0, 0.1};
    SMailBox::Printf(ServerLog, GetName(), mlError, "Connector %c config mistake.", letter);
  }
  key->Value = std::string(kTerminationWords[conn.Termination]) + ", " + VoltageText(conn.Low) +
               ", " + VoltageText(conn.High);
  return key;
}

// ------------------------------------------------------------ instrument set-up

void SRS690::SetOperatingMode(bool timeSimulation, int32_t width) {
  if (Session())
    Link().Send(STextLink::Fill(kRs690Command.OperatingMode,
                                {timeSimulation ? "TS" : "WG", std::to_string(width)}));
  // Remembered even without a session: SendFieldDefinition takes its number of bits from the
  // width, and GetInfoText shows the mode.
  timeSimulation_ = timeSimulation;
  connectorWidth_ = width;
}

// Needs a session and otherwise does nothing. The error status is read at the end, so that an
// objection to these commands is logged here and not after some later one.
void SRS690::SetClock(uint8_t source, uint8_t edge) {
  if (!Session()) return;
  Link().Send(kRs690Command.ClockFirst);
  Link().Send(STextLink::Fill(kRs690Command.ClockSource, {std::to_string(source)}));
  // Only the external sources, 1 to 4, are given an edge.
  if (source != kRs690ClockInternal && source != kClockSingleStep)
    Link().Send(STextLink::Fill(kRs690Command.ClockEdge, {std::to_string(edge)}));
  ReadErrorStatus();
}

// levelType is 0 for ECL and 1 for TTL, edge is 0 for rising and 1 for falling. Configure sends
// both in every trigger mode, not just for External.
void SRS690::SetExternalTrigger(uint8_t levelType, uint8_t edge) {
  if (!Session()) return;
  Link().Send(STextLink::Fill(kRs690Command.ExternalTrigger,
                              {std::to_string(levelType), std::to_string(edge)}));
  ReadErrorStatus();
}

// Builds the pin list from the highest bit that the connector width leaves down to bit 0. With the
// default map and a width of 4, field 0 gives "LFD,FL0,HEX,A3,A2,A1,A0". Configure must have set
// the operating mode first, since that sets the width.
void SRS690::SendFieldDefinition(int32_t field) {
  std::string pins;
  const auto& row = fieldMap_[static_cast<std::size_t>(field)];
  for (int32_t k = std::min(connectorWidth_, kPinsPerConnector) - 1; k >= 0; --k) {
    const uint8_t entry = row[static_cast<std::size_t>(k)];
    // An unmapped bit names no pin.
    if (entry == kUnmapped) continue;
    pins += ',';
    pins += static_cast<char>('A' + ((entry >> 4) & 7));
    pins += std::to_string(entry & 15);
  }
  Link().Send(STextLink::Fill(kRs690Command.FieldDefinition, {std::to_string(field), pins}));
}

// The command wants the high voltage before the low one, the reverse of the order in the
// configuration key.
void SRS690::SetPodVoltage(int32_t connector) {
  const SConnector& c = connectors_[static_cast<std::size_t>(connector)];
  Link().Send(STextLink::Fill(
      kRs690Command.PodVoltage,
      {std::string(1, static_cast<char>('A' + connector)), std::to_string(c.Termination),
       STextLink::FormatNumber(c.High), STextLink::FormatNumber(c.Low)}));
  ReadErrorStatus();
}

// kind indexes kControls and is not checked. Link() is used without a look at Session(), so the
// caller has to make sure that there is one.
void SRS690::SetControl(int32_t kind) {
  Link().Send(kControls[kind]);
  Link().Send(kRs690Command.DisplayOn);
  ReadErrorStatus();
}

void SRS690::SetPods(bool on) { Link().Send(on ? kRs690Command.PodsOn : kRs690Command.PodsOff); }

// The resolution in ns is also the number of usable pins per connector: at 8 ns pins 0 to 7 keep
// their capacity and pins 8 to 15 get 0. The outputs stay in the list, so output numbers do not
// shift when the resolution changes.
void SRS690::SetCapacities() {
  const int32_t resolution = resolution_.load();
  for (std::size_t i = 0; i < Outputs().size(); ++i) {
    const int32_t pin = static_cast<int32_t>(i) % kPinsPerConnector;
    Outputs()[i] = SOutputImage(Outputs()[i].GetName(), pin < resolution ? kOutputCapacity : 0);
  }
  MarkItem(kItemOutputCount, kImageRefresh);
}

// Fetches the instrument's error and logs it. The result tells whether a reply came, not whether
// it was free of errors; on false, Initialize does not go to idle.
bool SRS690::ReadErrorStatus() {
  const std::optional<std::string> read = Link().Query(kRs690Command.ErrorStatus);
  if (!read) return false;  // the link reported why
  const std::string reply(Trim(*read, " \t\r\n"));
  const SRS690ErrorStatus status = ParseRS690ErrorStatus(reply);
  if (status.Valid && status.Code == 0) return true;
  // Both a known code and a complete reply are needed for the readable message. A bare "5", with
  // its other fields missing, is logged as the raw reply.
  const char* text = status.Valid ? ErrorText(status.Code) : nullptr;
  if (text && status.Complete)
    SMailBox::Printf(ServerLog, GetName(), mlError, "%s. Offending parameter %i in %s was %s", text,
                     status.Parameter, status.Command.c_str(), status.Value.c_str());
  else
    SMailBox::Printf(ServerLog, GetName(), mlError, "Error status reply not understood: '%s'.",
                     reply.c_str());
  return true;
}

// Sets up the bus, runs the self test and asks each installed connector for its pod. Success shows
// only in the state, which is set to idle on the last line; the early returns skip that, which is
// how Opened notices a failure.
void SRS690::Initialize() {
  if (!Link().IsOpen()) return;
  Link().SendAll(kSetUp);
  SetControl(kControlExternalClear);
  // No reply (the link reported it) finds no cards.
  const SRS690SelfTest test = ParseRS690SelfTest(Link().Query(kRs690Command.SelfTest).value_or(""));
  for (const std::string& message : test.Messages)
    SMailBox::Print(ServerLog, GetName(), mlWarning, message.c_str());
  // Stored even when it is 0, because GetInfoText reports it and Opened compares it with the count
  // from before a reopening.
  cards_ = test.Cards;
  if (cards_ == 0) {
    SMailBox::Print(ServerLog, GetName(), mlError, "No High Speed Memory cards");
    return;
  }
  for (int32_t j = 0; j < InstalledConnectors(); ++j) {
    const char letter = static_cast<char>('A' + j);
    const std::optional<std::string> reply =
        Link().Query(STextLink::Fill(kRs690Command.PodType, {std::string(1, letter)}));
    const std::optional<uint8_t> type = ParseRS690PodType(reply.value_or(""));
    if (!type) {
      SMailBox::Printf(ServerLog, GetName(), mlError, "Can't identify pod type for connector %c.",
                       letter);
      return;
    }
    connectors_[static_cast<std::size_t>(j)].PodType = *type;
  }
  if (ReadErrorStatus()) SetState(kStateIdle);
}

// Sends the stored settings in an order that matters: the reset comes before everything it could
// affect, and the operating mode sets the connector width that the field definitions read. Without
// a session, or in a state below kStateSuspended, nothing is sent, and SetResolution can call it
// at any time.
void SRS690::Configure() {
  if (GetState() < kStateSuspended || !Session()) return;
  Link().Send(kRs690Command.Reset);
  SetOperatingMode(true, resolution_.load());
  SetCapacities();
  SetClock(clockSource_, clockEdge_);
  SetExternalTrigger(levelType_, triggerEdge_);
  for (int32_t i = 0; i < InstalledConnectors(); ++i) SendFieldDefinition(i);
  // Goes over all connectors but picks those whose pod was identified as a variable-voltage one;
  // other pods get no voltage command.
  for (int32_t i = 0; i < kConnectors; ++i)
    if (connectors_[static_cast<std::size_t>(i)].PodType == kPodVarV) SetPodVoltage(i);
  // The pods are switched on last, once clock, trigger, fields and voltages have been sent.
  SetPods(true);
}

// ------------------------------------------------------------ open and close

void SRS690::LoadSettings(SIniFileEx* ini) {
  // Closing first lets the farewell go through the session as it was opened, before new settings
  // are read. The card count is cleared so that a failed opening does not go on reporting the
  // cards found earlier.
  Close();
  cards_ = 0;
  STextDevice::LoadSettings(ini);
  Configure();
}

bool SRS690::Opened(bool again) {
  // Kept aside because Initialize overwrites cards_.
  const int32_t cards = cards_;
  if (again) {
    if (cards == 0) return false;
    // Initialize sets the state only when it succeeds, so an idle state left from before would
    // pass the test below. Lowering it first rules that out.
    SetState(kStateDeviceError);
  }
  Initialize();
  if (GetState() != kStateIdle) return false;
  if (again) {
    // The output list was made for the earlier number of cards and is not rebuilt on a reopening,
    // so a different number is turned down.
    if (cards_ != cards) return false;
    // A reopened instrument gets its settings again here; after a first opening LoadSettings sends
    // them.
    Configure();
    return true;
  }
  // The order fixes the output numbers that the pulse methods take apart: connector * 16 + pin, so
  // C5 is output 37.
  Outputs().clear();
  for (int32_t c = 0; c < InstalledConnectors(); ++c)
    for (int32_t pin = 0; pin < kPinsPerConnector; ++pin)
      AddOutput(static_cast<char>('A' + c) + std::to_string(pin), kOutputCapacity);
  MarkItem(kItemOutputCount, kImageRefresh);
  return true;
}

// Switches the pods off and hands back control while the link is still there, which is why the
// base's Close comes last.
void SRS690::Close() {
  // An instrument that is gone is not told goodbye.
  if (Session() && GetState() != kStateCommError && Session()->IsOpen()) {
    SetPods(false);
    SetControl(kControlExternalClear);
    SetControl(kControlLocal);
  }
  STextDevice::Close();
}

// Extends the base's text for kInfoDevice only. The connector lines show the settings held in
// memory, not values read back, and cover connectors without a card as well.
std::string SRS690::GetInfoText(int32_t kind, int32_t index) {
  std::string text = STextDevice::GetInfoText(kind, index);
  if (kind != kInfoDevice) return text;
  if (cards_ > 0)
    text += std::string(timeSimulation_ ? "Time simulation" : "Word generation ") + " mode, " +
            "resolution " + std::to_string(resolution_.load()) + " ns, " + std::to_string(cards_) +
            " HSM cards installed\n";
  else
    text += "No HSM cards detected.\n";
  text += "Use LF settings in WriteTextProc\n";
  text += triggerMode_ == kTriggerSoft         ? "Software"
          : triggerMode_ == kTriggerContinuous ? "Continuous"
                                               : "External";
  text += " trigger\n";
  text += "Names of the channel refer to the fields. Not mapped fields have 0 capacity.\n";
  text +=
      "Resolution affects the number of available channels per connector (4/8/16 for "
      "4ns/8ns/16ns corresondingly)\n";
  text += "Current settings:\n";
  if (cards_ == 0) return text;
  for (int32_t i = 0; i < kConnectors; ++i) {
    const SConnector& c = connectors_[static_cast<std::size_t>(i)];
    const char letter = static_cast<char>('A' + i);
    text += std::string("Conn ") + letter + "," + kPodNames[std::min<uint8_t>(c.PodType, 5)] + "," +
            kTerminationNames[c.Termination] + ", low " + FormatGeneral(c.Low) + ", high " +
            FormatGeneral(c.High);
    const auto& row = fieldMap_[static_cast<std::size_t>(i)];
    // Pins are listed from bit 0 upwards here, whereas SendFieldDefinition sends them from the
    // highest bit down.
    for (int32_t k = 0; k < std::min(connectorWidth_, kPinsPerConnector); ++k) {
      const uint8_t entry = row[static_cast<std::size_t>(k)];
      if (entry == kUnmapped) continue;
      text += ",";
      text += static_cast<char>('A' + ((entry >> 4) & 7));
      text += std::to_string(entry & 15);
    }
    text += "\n";
  }
  return text;
}

// ------------------------------------------------------------ building a program

void SRS690::ResetToIdle() {
  // Clearing sent_ along with current_ leaves the next transfer no earlier program to compare
  // with. programming_ is cleared too, since a run broken off before SendTheProgram would
  // otherwise keep the resolution locked.
  SDevice::ResetToIdle();
  current_.Clear();
  sent_.Clear();
  currentTable_ = -1;
  programming_.store(false);
}

// Opens the building of a sequence. programming_ is set even when the program is not new, and
// SendTheProgram clears it again; without newProgram the tables in current_ are left alone.
void SRS690::SelectSequence(int32_t index, bool newProgram) {
  SDevice::SelectSequence(index, newProgram);
  programming_.store(true);
  newProgram_ = newProgram;
  if (!newProgram) return;
  // A negative answer keeps the table that was selected before.
  if (const int32_t table = current_.SelectTable(index); table >= 0) currentTable_ = table;
}

// Changes the level an output idles at: action 1 sets its bit, action 2 clears it, and others
// leave it. Output 37 is bit 5 of word 2. The words take effect when ResetOutputs or AddPulseEdge
// next passes idle_ on.
void SRS690::SetOutputPolarity(int32_t output, int32_t action, int32_t which) {
  if (which == 0 || output < 0 || output >= kConnectors * kPinsPerConnector) return;
  uint32_t& word = idle_[static_cast<std::size_t>((output >> 4) & 7)];
  const uint32_t bit = uint32_t{1} << (output & 15);
  if (action == 1) word |= bit;
  if (action == 2) word &= ~bit;
}

void SRS690::ResetOutputs() {
  current_.ResetToIdleWord(idle_, InstalledConnectors(), Layout());
  // Table 0 stays selected. Any other is dropped, and AddPulseEdge then answers -1 until a table
  // is selected again.
  if (currentTable_ != 0) currentTable_ = -1;
}

// Puts one edge into the selected table. An answer below 1 from the base is passed on and nothing
// is added; -1 also means that no table is selected. A time the tick counter cannot hold throws
// before the table is touched.
int32_t SRS690::AddPulseEdge(int32_t owner, int32_t output, long double time, uint8_t kind) {
  const int32_t rc = SDevice::AddPulseEdge(owner, output, time, kind);
  if (rc < 1) return rc;
  if (currentTable_ < 0 || static_cast<std::size_t>(currentTable_) >= current_.Tables.size())
    return -1;
  // Rounds to the nearest tick: 30 ns at a resolution of 8 ns is 3.75, plus 0.5 makes 4.25, so the
  // edge falls on tick 4.
  const long double tick = std::floor(time * 1e9L / resolution_.load() + 0.5L);
  // Written as a negated comparison so that a NaN is refused too. The upper limit of 4294967295
  // ticks is about 17.18 s at 4 ns.
  if (!(tick >= 0) || tick > std::numeric_limits<uint32_t>::max())
    throw SError("RS690: the edge at " + FormatGeneral(static_cast<double>(time)) +
                 " s is outside the instrument's time range.");
  AddEdgeToTable(current_.Tables[static_cast<std::size_t>(currentTable_)], Layout(), idle_,
                 InstalledConnectors(), (output >> 4) & 7, output & 15, kind,
                 static_cast<uint32_t>(tick));
  return rc;
}

// Checks the loops against what the instrument can nest and count. The base takes the record
// first, so the limits are tested on the dimensions it holds, and a refusal throws after they were
// stored.
void SRS690::SetLoopDimensions(const SAcquisitionSlice& record) {
  SDevice::SetLoopDimensions(record);
  const SAcquisitionSlice& loops = GetLoopDimensions();
  int32_t level = 1;
  // Finds the highest level in use; level 1 counts even with a size of 1. Sizes of 5 at level 1
  // and 10 at level 2 give level 2.
  for (int i = 2; i <= SLoopDimensions::kLevels; ++i)
    if (loops.sizes[i] > 1) level = i;
  constexpr int32_t kMostRepetitions = 4096;
  constexpr const char* kTableLoop = "RS690: Table Loop can have no more than 4096 repetitions.";
  if (level >= 3) throw SError("RS690 driver supports only two nested loops.");
  if (level == 1 && loops.repeats[1] > kMostRepetitions) throw SError(kTableLoop);
  // With two levels, level 2 is the table loop and level 1 the major loop around it; with one
  // level, level 1 is itself the table loop. Exactly 4096 repetitions still pass.
  if (level == 2) {
    if (loops.repeats[2] > kMostRepetitions) throw SError(kTableLoop);
    if (loops.repeats[1] > kMostRepetitions)
      throw SError("RS690: Major Loop can have no more than 4096 repetitions.");
  }
}

// Lets only sequences numbered from 0 through to the base. The runner's begin- and end-of-run
// sequences have negative numbers, so their sends are dropped.
void SRS690::SendProgram(SCounterEvent* counter, bool send) {
  // A transfer queued now would run while the runner builds sequence 0.
  if (GetCurrentSequence() < 0) return;
  SDevice::SendProgram(counter, send);
}

// ------------------------------------------------------------ commands

void SRS690::SetResolution(double value) {
  // AddPulseEdge turns times into ticks with the current resolution, so a change halfway would
  // leave one program with ticks of two lengths. The refused value is not stored in the property
  // either.
  if (programming_.load()) {
    SMailBox::Print(ServerLog, GetName(), mlError,
                    "Resolution can not be changed during programming.");
    return;
  }
  const double whole = std::trunc(value);
  // Index 0, 1 or 2 gives 4, 8 or 16 ns, and fractions are cut off, so 1.7 gives 8 ns. Anything
  // else, NaN included, becomes 0, which the next test turns into 16 ns.
  int32_t resolution = whole >= 0 && whole <= 2 ? 4 << static_cast<int32_t>(whole) : 0;
  if (resolution != 4 && resolution != 8 && resolution != 16) {
    SMailBox::Print(ServerLog, GetName(), mlError, "Wrong resolution. Resolution set to 16 ns.");
    resolution = 16;
  }
  // Stored before Configure runs, which reads it for the connector width and the capacities.
  resolution_.store(resolution);
  Configure();
  GetProperty(kResolution)->SetValue(resolution == 4 ? 0 : resolution == 8 ? 1 : 2);
}

void SRS690::SoftwareTrigger() {
  // With a continuous or external trigger the command is quietly ignored.
  if (!Session() || triggerMode_ != kTriggerSoft) return;
  Link().SendNow(kRs690Command.Trigger);
}

void SRS690::SendTheProgram() {
  // Clears programming_ on each way out, the throwing ones included; otherwise a refused program
  // would lock the resolution.
  struct SEndOfProgramming {
    std::atomic<bool>& Flag;
    ~SEndOfProgramming() { Flag.store(false); }
  } end{programming_};
  // A program that is not new has nothing to transfer, and both records stay as they are.
  if (!newProgram_) return;
  // Table definitions without contents would play whatever the memory held.
  if (current_.HasEvents()) Refuse(kContentsUnknown);
  std::vector<int32_t> counts;
  GetOpeningLoopCounts(counts);
  // The property holds a list index, 0 or 1, so 0.5 separates "As specified" from "Infinite".
  const bool infinite = GetProperty(kCycles)->GetValue() > 0.5;
  // Every table is empty: there is no definition to write.
  const SRS690Transfer transfer = current_.PrepareSend(sent_, infinite, counts);
  if (transfer.StructureChanged) {
    std::string text;
    try {
      text = current_.SequenceText();
    } catch (const SError& e) {
      // Sends the error through Refuse so that it is in the server log before it is thrown on.
      Refuse(e.what());
    }
    if (!text.empty()) Link().Send(text);
  }
  // Reached only when nothing above threw, so a refused program is not recorded as the one last
  // sent.
  current_.CopyTo(sent_);
}

void SRS690::DoCommand(SInputCommand& command, bool /*discard*/) {
  // Commands are dropped while the device is in error or not open. SetControl depends on this, as
  // it uses the link without testing for a session.
  if (GetState() <= kStateDeviceError) return;
  switch (command.Code) {
    case kResolution: SetResolution(command.Value); break;
    case kFrontPanel:
      // Index 1, "on", clears the external control and index 0, "off", turns it on. SetListIndex
      // is called first, so its answer and not the raw value decides.
      SetControl(GetProperty(kFrontPanel)->SetListIndex(command.Value) != 0 ? kControlExternalClear
                                                                            : kControlExternalOn);
      break;
    // Only stores the choice; SendTheProgram reads it at the next transfer of a new program.
    case kCycles: GetProperty(kCycles)->SetListIndex(command.Value); break;
    case TriggerCommand: SoftwareTrigger(); break;
    case SendProgram2Device: SendTheProgram(); break;
    default: break;
  }
}
