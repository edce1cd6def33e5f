/*
 * Drives an instrument served by a remote program: each property set becomes a 16-byte packet on a
 * TCP/IP session, and an answer is accepted only if it echoes the code that was sent. Loading
 * takes a session, connects it and greets the server; an answered greeting makes the device Idle
 * and lets the stored settings through, otherwise they are held for a later reopen. During a run,
 * sets can go out deferred, and an end-of-programming command then commits them. Failed exchanges
 * meet in one function that limits repeated log lines, and an exchange that went through ends the
 * outage.
 */
#include "drivers/sources/tcpip_device.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <vector>

#include "core/byte_order.h"
#include "core/ini_file.h"
#include "core/mail_box.h"
#include "core/stopwatch.h"
#include "core/text_utils.h"
#include "drivers/device_groups.h"
#include "framework/device_interface.h"
#include "framework/device_thread.h"
#include "framework/interface.h"
#include "interfaces/tcpip_interface.h"

namespace {

constexpr const char* kTcpipDeviceInterface = "TCPIP";
constexpr const char* kUseEOPKey = "UseEOP";
constexpr const char* kPropertyNumberKey = "PropertyNumber";
constexpr const char* kUseEOPHelp = "Send EndOfProgrammingCommand.";
constexpr const char* kPropertyNumberHelp = "Number of user-defined properties.";
constexpr const char* kTcpipDeviceParHelp =
    "par[n0] = <name>, <unit>, [(write)/read/rwrite/awrite/a] [,(nohandshake)/hshake] "
    "[,sel1,sel2,sel3,..]";
// Pieces 0 to 3 are name, unit, access word and handshake word; a property with a unit uses 4 to 6
// for its step, minimum step and digits.
constexpr std::size_t kPieces = 7;
constexpr double kValueRange = 1000000.0;
constexpr std::size_t kDrainChunk = 4096;

// The access word of piece 2.
constexpr std::pair<const char*, int32_t> kAccessWords[] = {
    {"read", 0x01},  {"write", 0x22},  {"rwrite", 0x23},
    {"wread", 0x23}, {"awrite", 0x02}, {"a", 0x03},
};
constexpr int32_t kAccessDefault = 0x22;

// Takes the whole trimmed text or fails: "0.5" passes, "0.5x" does not, because from_chars stops
// before the end. In the second case out already holds 0.5, so callers must go by the result. The
// locale plays no part, and a leading plus sign is refused.
bool ParseNumber(std::string_view text, double& out) {
  text = Trim(text);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Gives 0 when fewer than eight bytes were kept, so a caller that must tell a real 0 from a short
// reply has to check size first, as DoCommand does.
double STCPIPDeviceReply::Value() const {
  double value = 0;
  if (size >= sizeof value) value = GetLEDouble(data.data());
  return value;
}

STCPIPDevice::STCPIPDevice(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SDevice(name, ini, registry) {
  SetDescription("Remote TCPIP device generic driver.");
  SetVersion("1.1.5.48");
  InterfaceModules().emplace_back(kTcpipDeviceInterface);
  ReadConfigKey(ini, kUseEOPKey, "1");
  // The first missing number ends the list: with par0, par1 and par3 in the section, par3 is not
  // defined. Without an ini no property is created.
  for (std::size_t n = 0; ini && ini->ValueExists(GetName(), "par" + std::to_string(n)); ++n) {
    const SConfigKey* key = ReadConfigKey(ini, "par" + std::to_string(n), "");
    DefineProperty(key ? key->Value : std::string());
  }
}

// The disconnect packet and the return of the session need this class's members, so they are done
// here, before the base destructor runs.
STCPIPDevice::~STCPIPDevice() { STCPIPDevice::Close(); }

// Makes one property from a par line; the unit decides its kind. An empty unit gives a selection
// whose entries start at piece 4, any other a number. "Power,dBm,write,hshake,1,0.1,3" becomes a
// number with access 0x10022, step 1, minimum step 0.1 and 3 digits.
void STCPIPDevice::DefineProperty(const std::string& text) {
  std::vector<std::string> piece;
  SplitList(text, piece, static_cast<int>(kPieces), ",", "");
  // Stays in force when the word is missing or unknown, since the loop changes it only on an
  // exact, case-sensitive match.
  int32_t access = kAccessDefault;
  const std::string_view word = Trim(piece[2]);
  for (const auto& [name, bits] : kAccessWords)
    if (word == name) access = bits;
  // Kept as one more bit of the access value; DoCommand tests it to decide whether a set waits for
  // the server's answer.
  if (Trim(piece[3]) == "hshake") access |= kAccessHandshake;
  SDeviceProp* prop = AddProperty(kGroup, piece[0], piece[1], access);
  if (piece[1].empty()) {
    for (std::size_t i = 4; i < piece.size(); ++i) prop->AddListItem(piece[i]);
    // Entries fill pieces 4 to size - 1, so the highest index is size - 5: seven pieces hold three
    // entries, with indices 0 to 2.
    prop->SetRange(0, static_cast<double>(piece.size() - 5), true);
    prop->SetValue(0);
    return;
  }
  prop->SetRange(-kValueRange, kValueRange, false);
  double step = 0, minStep = 0, digits = 0;
  // All three numbers must parse before increments are set. On a bad one the property stays
  // defined with its range, and the constructor goes on to the next par key.
  if (!ParseNumber(piece[4], step) || !ParseNumber(piece[5], minStep) ||
      !ParseNumber(piece[6], digits)) {
    SMailBox::Printf(ServerLog, GetName(), mlError, "Device initialization error. Wrong ini.");
    return;
  }
  prop->SetIncrements(step, minStep, static_cast<int32_t>(digits));
}

SConfigKey* STCPIPDevice::DefineConfigKey(std::string_view name, std::string_view value,
                                          std::string_view /*help*/) {
  if (name == kUseEOPKey) {
    useEOP_ = IsTrueString(value);
    if (useEOP_)
      EnableCommands(kAcceptSendProgram | kAcceptProgramAtOnce);
    else
      ClearFlagBits(kAcceptSendProgram);
    // Stored in one normal form, so every spelling that IsTrueString accepts reads back as "true"
    // and everything else as "false".
    return SDevice::DefineConfigKey(name, useEOP_ ? "true" : "false", kUseEOPHelp);
  }
  if (name == kPropertyNumberKey) return SDevice::DefineConfigKey(name, value, kPropertyNumberHelp);
  // A match anywhere in the name counts, so a key containing a lower-case "par" is kept by the
  // device and does not reach the session's keys.
  if (name.find("par") != std::string_view::npos)
    return SDevice::DefineConfigKey(name, value, kTcpipDeviceParHelp);
  // A new address is not a connection yet: the device is opened on it at
  // the next run or tune start (or by activating it).
  SConfigKey* key =
      DefineSessionKey(session_, name, value, SSessionKeyState::kWhenTaken, kStateCommError);
  if (const auto* tcp = dynamic_cast<const STCPIPSession*>(session_); tcp && tcp->ConnectPending())
    MarkConnectionLost();
  return key;
}

std::string STCPIPDevice::GetInfoText(int32_t kind, int32_t index) {
  std::string text = SDevice::GetInfoText(kind, index) + "\n";
  switch (kind) {
    case kInfoDevice:
      text +=
          "CFG commands:\n"
          "par[n0] = <name>, <unit>, [(write)/read/rwrite/awrite/a]\n"
          "selection: [,sel1,sel2,sel3,..]\n"
          "value: increment, minimum increment, significant digit";
      break;
    case kInfoProperty: text += " User-defined dummy property."; break;
    case kInfoOutput: text += " User-defined dummy pulse channel."; break;
    default: break;
  }
  return text;
}

// Starts from communication error, and Greet is the step here that can raise the state to Idle.
// With a session, the stored settings are loaded only after an answered greeting and are held
// otherwise; without one there is no server to wait for, and they are loaded at once.
void STCPIPDevice::LoadSettings(SIniFileEx* ini) {
  SetState(kStateCommError);
  ReturnSession(session_);
  session_ = OpenBusSession(kTcpipDeviceInterface, ini);
  if (session_) {
    CopySessionKeys(*session_);
    // The session connects once its keys are read; a connect that fails is
    // told by the greeting.
    auto* tcp = dynamic_cast<STCPIPSession*>(session_);
    // Sampled before Connect, because the test below must know that a connect was tried: a failed
    // one still goes on to Greet, which reports it.
    const bool connecting = tcp && tcp->ConnectPending();
    if (connecting) tcp->Connect();
    if (!session_->IsOpen() && !connecting) {
      HoldStoredSettings(ini);
      return;
    }
    Greet();
  }
  // A server that did not take the greeting gets the stored settings at
  // the reopen that brings it back, not sets that fail now.
  setUp_.store(GetState() == kStateIdle);
  if (session_ && !setUp_.load()) {
    HoldStoredSettings(ini);
    return;
  }
  HoldStoredSettings(nullptr);
  SDevice::LoadSettings(ini);
}

// Needs a session, as the failure branch uses session_ without a test; both callers check it. The
// state is device error while the exchange runs, so a wrong answer needs no further change and
// only an echoed kCodeConnect leads to Idle.
void STCPIPDevice::Greet() {
  pending_ = false;
  SetState(kStateDeviceError);
  STCPIPDeviceReply reply;
  if (!SendPacket(kCodeConnect, kFlagAnswer, 0) || !ReceivePacket(reply)) {
    // A server that took the connection but not the greeting is tried again
    // at the next start.
    if (!session_->IsOpen()) MarkConnectionLost();
    SMailBox::Printf(ServerLog, GetName(), mlNotice, "Connection is not established.");
  } else if (reply.code != kCodeConnect) {
    SMailBox::Printf(ServerLog, GetName(), mlNotice,
                     "Connection is not established. The server answered %d to %d.",
                     static_cast<int>(reply.code), static_cast<int>(kCodeConnect));
  } else {
    Answered();
    SetState(kStateIdle);
    SMailBox::Printf(ServerLog, GetName(), mlNotice, "Connection is established.");
  }
}

bool STCPIPDevice::Reopen() {
  if (!session_ || !session_->Reopen()) return false;
  Greet();
  if (GetState() != kStateIdle) return false;
  // The first greeting that went through completes the load's opening.
  if (!setUp_.exchange(true)) LoadHeldSettings();
  // Asked again, so that a state changed while the held settings were loaded shows in the result.
  return GetState() == kStateIdle;
}

// Compares the reason alone, not what failed: ten properties that fail with the same reason in one
// outage give one log line. The list is emptied at the first failure after an exchange that went
// through. It keeps kMostReasons entries; a ninth different reason is not remembered and so is
// logged each time it comes.
void STCPIPDevice::Fail(std::string_view what, std::string_view reason) {
  if (session_ && !session_->IsOpen()) MarkConnectionLost();
  bool logged = false;
  {
    const std::lock_guard lock(reasonsMutex_);
    if (!failing_.exchange(true, std::memory_order_relaxed)) loggedReasons_.clear();
    logged =
        std::find(loggedReasons_.begin(), loggedReasons_.end(), reason) != loggedReasons_.end();
    if (!logged && loggedReasons_.size() < kMostReasons) loggedReasons_.emplace_back(reason);
  }
  // Called with the mutex released, so reporting does not run under reasonsMutex_.
  ReportDeviceFailure(what, reason, !logged);
}

void STCPIPDevice::Close() {
  if (session_) {
    // Sent without kFlagAnswer and with no read after it, so closing does not wait for a reply. It
    // must come before the session is given back.
    if (session_->IsOpen()) SendPacket(kCodeDisconnect, 0, 0);
    CloseHeldSession(session_);
  }
  SDevice::Close();
}

// Little-endian layout: code in bytes 0 to 3, flags in 4 to 7, the value as a double in 8 to 15.
// Code -500 goes out as 0C FE FF FF.
std::array<uint8_t, STCPIPDevice::kPacketSize> STCPIPDevice::EncodePacket(int32_t code,
                                                                          int32_t flags,
                                                                          double value) {
  std::array<uint8_t, kPacketSize> packet{};
  PutLE32(packet.data(), static_cast<uint32_t>(code));
  PutLE32(packet.data() + 4, static_cast<uint32_t>(flags));
  PutLEDouble(packet.data() + 8, value);
  return packet;
}

bool STCPIPDevice::SendPacket(int32_t code, int32_t flags, double value) {
  if (!session_ || !session_->IsOpen()) return false;
  const auto packet = EncodePacket(code, flags, value);
  return session_->WriteBinary(packet.data(), packet.size(), nullptr, 0);
}

// A missing session or one of another kind makes the cast null and gives the default time-out.
int32_t STCPIPDevice::ReadTimeout() const {
  if (const auto* tcp = dynamic_cast<const STCPIPSession*>(session_)) return tcp->GetReadTimeout();
  return STCPIPSession::kDefaultTimeoutMs;
}

bool STCPIPDevice::ReceivePacket(STCPIPDeviceReply& reply) {
  if (!session_ || !session_->IsOpen()) return false;
  return ReadReply(*session_, reply, ReadTimeout(), GetName());
}

// Reads in wire order: eight header bytes, then either a double or a four-byte length with that
// many bytes, as the top flag bit tells. ReadBinary takes the wanted number in count and gives
// back the number read, so each step tests both its result and count.
bool STCPIPDevice::ReadReply(SInterfaceSession& session, STCPIPDeviceReply& reply,
                             int32_t readTimeoutMs, std::string_view source) {
  const std::string from(source);
  const auto dropConnection = [&session] {
    if (auto* tcp = dynamic_cast<STCPIPSession*>(&session)) tcp->Disconnect();
  };
  // Cleared first and set only after the bytes arrived, so a failed read does not show the length
  // of an earlier reply.
  reply.size = 0;
  uint8_t header[8];
  std::size_t count = sizeof header;
  if (!session.ReadBinary(header, count, readTimeoutMs) || count != sizeof header) return false;
  reply.code = static_cast<int32_t>(GetLE32(header));
  reply.flags = static_cast<int32_t>(GetLE32(header + 4));
  if (!reply.HasBlock()) {
    count = sizeof(double);
    if (!session.ReadBinary(reply.data.data(), count, readTimeoutMs) || count != sizeof(double))
      return false;
    reply.size = count;
    return true;
  }
  uint8_t lengthBytes[4];
  count = sizeof lengthBytes;
  if (!session.ReadBinary(lengthBytes, count, readTimeoutMs) || count != sizeof lengthBytes)
    return false;
  // Taken as signed, so a length with its top bit set is refused as negative: 0xFFFFFFFF reads as
  // -1. A block of exactly kMaxBlock bytes still passes.
  const auto length = static_cast<int32_t>(GetLE32(lengthBytes));
  if (length < 0 || length > kMaxBlock) {
    SMailBox::Printf(ServerLog, from, mlError,
                     "The reply announces a data block of %d bytes; the connection is closed.",
                     static_cast<int>(length));
    dropConnection();
    return false;
  }
  const auto total = static_cast<std::size_t>(length);
  count = std::min(total, reply.data.size());
  if (!session.ReadBinary(reply.data.data(), count, readTimeoutMs) ||
      count != std::min(total, reply.data.size()))
    return false;
  reply.size = count;
  if (total <= reply.data.size()) return true;
  // The rest does not fit: read it away, all within one read time-out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(readTimeoutMs);
  std::vector<uint8_t> sink(kDrainChunk);
  // A block of 10000 bytes keeps 256 and leaves 9744, which the loop reads away in pieces of 4096,
  // 4096 and 1552.
  std::size_t left = total - reply.size;
  while (left > 0) {
    // Each read gets only what is left until the deadline, so a slow trickle of pieces cannot
    // stretch the drain piece by piece. The cast cuts fractions: less than one millisecond left
    // counts as expired.
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      SMailBox::Printf(ServerLog, from, mlError,
                       "The reply's data block of %d bytes did not arrive in time; the "
                       "connection is closed.",
                       static_cast<int>(length));
      dropConnection();
      return false;
    }
    count = std::min(left, sink.size());
    const std::size_t asked = count;
    if (!session.ReadBinary(sink.data(), count, static_cast<int32_t>(remaining.count())) ||
        count != asked)
      return false;
    left -= count;
  }
  SMailBox::Printf(ServerLog, from, mlWarning,
                   "The reply's data block of %d bytes exceeds %zu bytes; the rest was dropped.",
                   static_cast<int>(length), reply.data.size());
  // The whole block has been taken off the stream, so the next read starts at a reply header; size
  // holds the bytes kept, not the length announced.
  return true;
}

// Measures from the device's last StartStopwatch, so it belongs at the end of the exchange that
// started it. The elapsed text is built only when the log takes detail lines from this device.
void STCPIPDevice::LogCommunicationTime() {
  SMailBox* box = ServerLog;
  if (!box || !box->Accepts(GetName(), mlDetail)) return;
  SMailBox::Printf(ServerLog, GetName(), mlNotice, "%s:%s", "Communication time",
                   ElapsedTimeText(clockFrequency_, clockStart_).c_str());
}

// A refusal of the base class goes first. An index without a property gets the base answer
// unchanged, which may be empty.
std::string STCPIPDevice::ReadRefusal(int32_t index) const {
  std::string refusal = SDevice::ReadRefusal(index);
  const SPropImage* prop = GetPropImage(index);
  if (!refusal.empty() || !prop) return refusal;
  return "'" + prop->GetName() + "@" + GetName() +
         "' cannot be read at a point: the device server is never asked for a value.";
}

// Serves a commit or a property set. With end-of-programming in use, a set during a run goes out
// deferred and unanswered, even for a handshake property. Otherwise a handshake property waits for
// its answer, and the rest are sent with no flags and no wait.
void STCPIPDevice::DoCommand(SInputCommand& command, bool /*discard*/) {
  // Set ahead of every return, so a command that is ignored or fails is marked done as well.
  command.Done = 1;
  if (GetState() <= kStateSuspended) return;
  const bool runMode = GetState() == kStateRun;
  const bool deferred = useEOP_ && runMode;
  if (command.Code == SendProgram2Device || command.Code == ProgramDeviceAtOnce) {
    if (!pending_ || !runMode) return;
    // Cleared before the exchange, so a commit that fails is not sent again until another set
    // arrives.
    pending_ = false;
    StartStopwatch(clockFrequency_, clockStart_);
    STCPIPDeviceReply reply;
    constexpr std::string_view kWhat = "end of programming";
    if (!SendPacket(kCodeEndOfProgramming, kFlagAnswer, 0)) {
      Fail(kWhat, "the server was not reached");
    } else if (!ReceivePacket(reply)) {
      Fail(kWhat, "no reply in time");
    } else if (reply.code != kCodeEndOfProgramming) {
      Fail(kWhat, "GetPacket error " + std::to_string(reply.code) + "->" +
                      std::to_string(command.Code) + ".");
    } else if (reply.IsError()) {
      Fail(kWhat, "Device error.");
    } else {
      Answered();
    }
    LogCommunicationTime();
    return;
  }
  SDeviceProp* prop = GetProperty(command.Code);
  if (!prop || command.Action != kActionSet) return;
  // Marked before sending and also outside a run, where a commit returns early and leaves it set;
  // the next commit in a run then sends its packet.
  pending_ = true;
  if ((prop->GetAccess() & kAccessHandshake) && !deferred) {
    StartStopwatch(clockFrequency_, clockStart_);
    STCPIPDeviceReply reply;
    if (!SendPacket(command.Code, kFlagAnswer, command.Value)) {
      Fail(prop->GetName(), "the server was not reached; it keeps its value");
    } else if (!ReceivePacket(reply)) {
      Fail(prop->GetName(), "no reply in time; it keeps its value");
    } else if (reply.code != command.Code || reply.size != sizeof(double) || reply.HasBlock()) {
      Fail(prop->GetName(), "the reply is not the property's; it keeps its value");
    } else if (reply.IsError()) {
      // The low 16 flag bits are the number: flags 0x1000C give "Error 12".
      Fail(prop->GetName(), "Error " + std::to_string(reply.ErrorNumber()));
    } else {
      Answered();
      // The server's value counts, not the one sent: if 10 was sent and 9.5 comes back, the
      // property shows 9.5.
      prop->SetValue(reply.Value());
    }
    LogCommunicationTime();
    return;
  }
  // The property shows what the server was sent.
  if (SendPacket(command.Code, deferred ? kFlagDeferred : 0, command.Value)) {
    Answered();
    prop->SetValue(command.Value);
  } else {
    Fail(prop->GetName(), "the server was not reached; it keeps its value");
  }
}
