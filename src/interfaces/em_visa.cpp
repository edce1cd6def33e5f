/*
 * Drives GPIB instruments through a C library of the NI-488.2 kind that is bound at run time. The
 * interface object binds the library, fills a table of entry points and hands each new session a
 * shared bus mutex. A session reads its keys, initialises the board and opens one device, after
 * which writes, reads and queries run under the chosen lock, either synchronously or as
 * asynchronous transfers that are polled up to a time-out. Each transfer marks the session as
 * having exchanged data, and FlushInput uses that mark to decide whether a device clear and a
 * drain are needed. The board set-up must come before the device is opened, and sessions must be
 * closed before the library is unbound.
 */
#include "interfaces/em_visa.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <thread>

#include "core/mail_box.h"
#include "core/text_utils.h"
#include "core/units.h"
#include "framework/text_link.h"
#include "interfaces/visa_keys.h"

namespace {

using namespace visa_keys;

constexpr const char* kEmVisaSource = "SEMVISA";
constexpr const char* kEmVisaInterfaceSource = "SEMVisaInterface";

// The library's names in slot order; the eleventh slot has none. Aliases are
// the names linux-gpib uses. It has no wide-character variants and no
// ibnotify: the session never calls those, so their slots take the nearest
// entry only to keep the binding whole.
const SLibraryEntry kSlotNames[SEMVisaInterface::kSlotCount] = {
    {"user_iberr", {"iberr"}, nullptr},
    {"user_ibsta", {"ibsta"}, nullptr},
    {"user_ibcnt", {"ibcnt"}, nullptr},
    {"ibask", {}, nullptr},
    {"ibnotify", {"ibevent"}, nullptr},
    {"ibbnaA", {"ibbna"}, nullptr},
    {"ibbnaW", {"ibbna"}, nullptr},
    {"ibcac", {}, nullptr},
    {"ibclr", {}, nullptr},
    {"ibcmd", {}, nullptr},
    {nullptr, {}, nullptr},  // stays empty
    {"ibconfig", {}, nullptr},
    {"ibdev", {}, nullptr},
    {"ibdma", {}, nullptr},
    {"ibeos", {}, nullptr},
    {"ibeot", {}, nullptr},
    {"ibfindA", {"ibfind"}, nullptr},
    {"ibfindW", {"ibfind"}, nullptr},
    {"ibgts", {}, nullptr},
    {"ibist", {}, nullptr},
    {"iblines", {}, nullptr},
    {"ibln", {}, nullptr},
    {"ibloc", {}, nullptr},
    {"ibonl", {}, nullptr},
    {"ibpad", {}, nullptr},
    {"ibpct", {}, nullptr},
    {"ibppc", {}, nullptr},
    {"ibrd", {}, nullptr},
    {"ibrda", {}, nullptr},
    {"ibrpp", {}, nullptr},
    {"ibrsc", {}, nullptr},
    {"ibrsp", {}, nullptr},
    {"ibrsv", {}, nullptr},
    {"ibsad", {}, nullptr},
    {"ibsic", {}, nullptr},
    {"ibsre", {}, nullptr},
    {"ibstop", {}, nullptr},
    {"ibtmo", {}, nullptr},
    {"ibtrg", {}, nullptr},
    {"ibwait", {}, nullptr},
    {"ibwrt", {}, nullptr},
    {"ibwrta", {}, nullptr},
    {"ThreadIberr", {}, nullptr},
    {"ThreadIbsta", {}, nullptr},
    {"ThreadIbcnt", {}, nullptr},
    {"ThreadIbcntl", {}, nullptr},
    {"AllSpoll", {}, nullptr},
    {"DevClear", {}, nullptr},
    {"DevClearList", {}, nullptr},
    {"EnableLocal", {}, nullptr},
    {"EnableRemote", {}, nullptr},
    {"FindLstn", {}, nullptr},
    {"FindRQS", {}, nullptr},
    {"PPoll", {}, nullptr},
    {"PPollConfig", {}, nullptr},
    {"PPollUnconfig", {}, nullptr},
    {"PassControl", {}, nullptr},
    {"RcvRespMsg", {}, nullptr},
    {"ReadStatusByte", {}, nullptr},
    {"Receive", {}, nullptr},
    {"ReceiveSetup", {}, nullptr},
    {"ResetSys", {}, nullptr},
    {"Send", {}, nullptr},
    {"SendCmds", {}, nullptr},
    {"SendDataBytes", {}, nullptr},
    {"SendIFC", {}, nullptr},
    {"SendLLO", {}, nullptr},
    {"SendList", {}, nullptr},
    {"SendSetup", {}, nullptr},
    {"SetRWLS", {}, nullptr},
    {"TestSRQ", {}, nullptr},
    {"TestSys", {}, nullptr},
    {"Trigger", {}, nullptr},
    {"TriggerList", {}, nullptr},
    {"WaitSRQ", {}, nullptr},
};

// Slots of the entries the sessions call.
enum : std::size_t {
  // Each value is the row index of the same name in kSlotNames, counted from 0 with the empty row
  // included: "ibclr" is row 8, and "ibconfig" is row 11 because the nameless row takes 10. A row
  // inserted or removed there shifts these numbers, and a wrong one would bind a function under
  // another's signature.
  kIberr = 0,
  kIbsta = 1,
  kIbcnt = 2,
  kIbclr = 8,
  kIbconfig = 11,
  kIbdev = 12,
  kIbeos = 14,
  kIbeot = 15,
  kIbfindA = 16,
  kIbonl = 23,
  kIbpad = 24,
  kIbrd = 27,
  kIbrda = 28,
  kIbrsc = 30,
  kIbsad = 33,
  kIbsic = 34,
  kIbsre = 35,
  kIbstop = 36,
  kIbtmo = 37,
  kIbwait = 39,
  kIbwrt = 40,
  kIbwrta = 41,
  kThreadIberr = 42,
  kThreadIbsta = 43,
  kThreadIbcnt = 44,
  kSendIFC = 65,
};

constexpr const char* kEmVisaSyncTimeoutHelp = "Timeout for synchroneous operations in s";
constexpr const char* kEmVisaWriteTimeHelp = "Delay after write,\ntime in s";
constexpr const char* kEmVisaReadTimeHelp = "Delay before read,";

// The published T-codes: index = code.
constexpr double kCodeSeconds[] = {0,   10e-6, 30e-6, 100e-6, 300e-6, 1e-3, 3e-3, 10e-3, 30e-3,
                                   0.1, 0.3,   1,     3,      10,     30,   100,  300,   1000};
// Index of the last entry in kCodeSeconds (18 entries, 0 to 17). TimeoutToCode starts its search
// here and CodeToSeconds clamps to it, so it has to change together with the table.
constexpr int kMaxCode = 17;

// The board's initialisation, as the library's codes.
constexpr int kBoardTimeoutCode = 13;   // 10 s
// An index into kCodeSeconds, like the other time-out codes here. It only has to be valid for the
// ibdev call, since OpenDevice sets timeoutCode_ immediately afterwards.
constexpr int kDeviceTimeoutCode = 11;  // 1 s, replaced by the session's own right after
constexpr int kSendEoi = 1;

// Between two looks at an asynchronous transfer still under way: short at
// first (most replies take a few milliseconds), longer later, never so long
// that a stop waits for it.
constexpr std::chrono::steady_clock::duration kFirstPollPause = std::chrono::milliseconds(1);
// Upper bound of the doubling pause in FollowTransfer, and so roughly the longest delay before a
// raised stop is noticed there.
constexpr std::chrono::steady_clock::duration kLongestPollPause = std::chrono::milliseconds(10);
// After a clear, what an instrument still sends is read off in reads of
// this size under this device time-out (T30ms), so many of them at most.
constexpr int kDrainTimeoutCode = 8;
constexpr std::size_t kDrainChunk = 512;
// Together with kDrainChunk this bounds a drain at 16 * 512 = 8192 bytes, so an instrument that
// never stops talking cannot hold the bus lock for ever.
constexpr int kMostDrainReads = 16;

// Pairs a code with its text. The codes have gaps (9 and 13, for example), so the table is
// searched by Code and must not be indexed by it.
struct SErrorText {
  int Code;
  const char* Text;
};

constexpr SErrorText kEmVisaErrorTexts[] = {
    {0, "System error"},
    {1, "Function requires GPIB board to be CIC"},
    {2, "Write function detected no Listeners"},
    {3, "Interface board not addressed correctly"},
    {4, "Invalid argument to function call"},
    {5, "Function requires GPIB board to be SAC"},
    {6, "I/O operation aborted"},
    {7, "Non-existent interface board"},
    {8, "Error performing DMA"},
    {10, "I/O operation started before previous operation completed"},
    {11, "No capability for intended operation"},
    {12, "File system operation error"},
    {14, "Command error during device call"},
    {15, "Serial poll status byte lost"},
    {16, "SRQ remains asserted"},
    {20, "The return buffer is full"},
    {21, "Address or board is locked"},
    {22, "The ibnotify Callback failed to rearm"},
    {23, "The input handle is invalid"},
    {24, "Configuration warning"},
    {26, "Wait already in progress on input ud"},
    // Two blanks before "due": the text is kept as instruments' users know it.
    {27, "The event notification was cancelled  due to a reset of the interface"},
};

// Leading decimal digits of text as a number; false without digits or when
// the number does not fit.
bool LeadingNumber(std::string_view text, int32_t& out) {
  // from_chars stops at the first character that is not a digit, so "22::INSTR" gives 22. It also
  // accepts a minus sign, which the return line rejects. In that case out has already been
  // overwritten: "-5" returns false but leaves -5 behind, so callers must not use out after a
  // false result.
  const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
  return result.ec == std::errc() && !text.empty() && text[0] != '-';
}

// Caps the count at 2^31 - 1, which fits a long even where long has 32 bits. A larger request is
// shortened and not wrapped to a negative count.
long ToGpibCount(std::size_t count) {
  constexpr std::size_t kMax = 0x7FFFFFFF;
  return static_cast<long>(count < kMax ? count : kMax);
}

}  // namespace

// ---------------------------------------------------------------------------
// SEMVisaInterface

SEMVisaInterface::SEMVisaInterface(SIniFileEx* ini) : library_(kSlotNames) {
  // Binding happens during construction, and a failure is not thrown: the object exists but stays
  // unloaded, and CreateSession then returns null.
  LoadDriver(ini);
  SetName(kTypeName);
}

SEMVisaInterface::~SEMVisaInterface() { Unload(); }

// Starts by unloading, so a second call cannot mix entries of the former library with new ones. If
// Bind fails, entries_ stays value-initialised and the loaded flag stays false.
void SEMVisaInterface::LoadDriver(SIniFileEx* ini) {
  Unload();
  if (library_.Bind(ini, kTypeName, kDefaultLibrary)) {
    // These three slots are variables of the library and not functions. The pointers are volatile
    // because the library changes the values behind the compiler's back on its calls.
    entries_.user_iberr = static_cast<volatile int*>(library_.Slot(kIberr));
    entries_.user_ibsta = static_cast<volatile int*>(library_.Slot(kIbsta));
    entries_.user_ibcnt = static_cast<volatile int*>(library_.Slot(kIbcnt));
    library_.Take(entries_.ibclr, kIbclr);
    library_.Take(entries_.ibconfig, kIbconfig);
    library_.Take(entries_.ibdev, kIbdev);
    library_.Take(entries_.ibeos, kIbeos);
    library_.Take(entries_.ibeot, kIbeot);
    library_.Take(entries_.ibfindA, kIbfindA);
    library_.Take(entries_.ibonl, kIbonl);
    library_.Take(entries_.ibpad, kIbpad);
    library_.Take(entries_.ibrd, kIbrd);
    library_.Take(entries_.ibrda, kIbrda);
    library_.Take(entries_.ibrsc, kIbrsc);
    library_.Take(entries_.ibsad, kIbsad);
    library_.Take(entries_.ibsic, kIbsic);
    library_.Take(entries_.ibsre, kIbsre);
    library_.Take(entries_.ibstop, kIbstop);
    library_.Take(entries_.ibtmo, kIbtmo);
    library_.Take(entries_.ibwait, kIbwait);
    library_.Take(entries_.ibwrt, kIbwrt);
    library_.Take(entries_.ibwrta, kIbwrta);
    library_.Take(entries_.ThreadIberr, kThreadIberr);
    library_.Take(entries_.ThreadIbsta, kThreadIbsta);
    library_.Take(entries_.ThreadIbcnt, kThreadIbcnt);
    library_.Take(entries_.SendIFC, kSendIFC);
    SetLoaded(true);
    SMailBox::Printf(ServerLog, kEmVisaInterfaceSource, mlDetail, "EMVISA (GPIB) initialized.");
  }
  if (!IsLoaded())
    SMailBox::Printf(ServerLog, kEmVisaInterfaceSource, mlError,
                     "Error during initializing of EMVISA.");
}

void SEMVisaInterface::Unload() {
  // Order matters: sessions hold their own copy of the entry table and still call ibonl when they
  // are destroyed. Unbinding first would leave them calling into a library that is gone.
  CloseAllSessions();
  SetLoaded(false);
  library_.Unbind();
  entries_ = SGpibEntries{};
}

std::unique_ptr<SInterfaceSession> SEMVisaInterface::CreateSession(std::string_view deviceName,
                                                                   SIniFileEx* ini,
                                                                   int32_t number) {
  // Callers must expect null here when the library could not be bound.
  if (!IsLoaded()) return nullptr;
  // The session keeps a raw pointer to busMutex_, so this interface has to outlive the sessions it
  // creates.
  return std::make_unique<SEMVISA>(this, number, &busMutex_, deviceName, ini);
}

// ---------------------------------------------------------------------------
// SEMVISA: codes and texts

int SEMVISA::TimeoutToCode(double seconds) {
  // Written as a negated comparison so that NaN is caught too, along with zero and negative times.
  // In the GPIB libraries code 0 stands for no time-out at all.
  if (!(seconds > 0)) return 0;
  // A hair of tolerance: "1 ms" read from text may come out a bit below 1e-3.
  for (int code = kMaxCode; code > 0; --code)
    if (kCodeSeconds[code] <= seconds * (1 + 1e-9)) return code;
  return 0;
}

// Inverse of TimeoutToCode for valid codes. Values outside the table are clamped: a negative code
// gives 0, and one above 17 gives 1000 s.
double SEMVISA::CodeToSeconds(int code) {
  if (code <= 0) return 0;
  if (code >= kMaxCode) return kCodeSeconds[kMaxCode];
  return kCodeSeconds[code];
}

std::string SEMVISA::ErrorText(int code) {
  for (const SErrorText& e : kEmVisaErrorTexts)
    if (e.Code == code) return e.Text;
  // Codes without a text are shown in hexadecimal: 13 becomes "Unknown error 0xd". The cast makes
  // a negative code print as its unsigned pattern of at most 8 digits, which the 16-byte buffer
  // holds with room to spare.
  char hex[16];
  const auto end = std::to_chars(hex, hex + sizeof hex, static_cast<unsigned>(code), 16).ptr;
  return "Unknown error 0x" + std::string(hex, end);
}

// Reads "GPIB<board>::<address>" and ignores what follows the address digits: "GPIB1::22::INSTR"
// gives board 1, address 22. The outputs are written only when the result is true, so a caller's
// former values survive a malformed text.
bool SEMVISA::ParseResource(std::string_view value, int32_t& board, int32_t& address) {
  constexpr std::string_view kPrefix = "GPIB";
  constexpr std::string_view kSeparator = "::";
  // Text without the prefix, including an empty one, counts as valid and selects board 0, address
  // 0.
  if (value.substr(0, kPrefix.size()) != kPrefix) {
    board = 0;
    address = 0;
    return true;
  }
  const std::size_t separator = value.find(kSeparator, kPrefix.size());
  // A board without an address, such as "GPIB0", is refused because there is no device to open.
  if (separator == std::string_view::npos) return false;
  int32_t parsedAddress = 0;
  if (!LeadingNumber(value.substr(separator + kSeparator.size()), parsedAddress)) return false;
  int32_t parsedBoard = 0;
  // The board number is optional: "GPIB::9" means board 0, address 9. The reset to 0 is needed
  // because LeadingNumber may leave a negative value behind when it fails.
  if (!LeadingNumber(value.substr(kPrefix.size(), separator - kPrefix.size()), parsedBoard))
    parsedBoard = 0;
  board = parsedBoard;
  address = parsedAddress;
  return true;
}

// ---------------------------------------------------------------------------
// SEMVISA

SEMVISA::SEMVISA(SEMVisaInterface* owner, int32_t number, std::mutex* interfaceLock,
                 std::string_view deviceName, SIniFileEx* ini)
    : STextBasedInterfaceSession(owner, number, deviceName, ini), lock_(interfaceLock) {
  const std::string section(deviceName);
  // This key comes first because the choice of mutex on the next line depends on multithreaded_,
  // and InitGPIB at the end locks whatever lock_ points to.
  ReadConfigKey(ini, section, kMultithreadedKey, "false", false);
  lock_ = ChooseBusLock(multithreaded_, lock_, ownLock_);
  auto writeOptions = std::make_unique<SNIVISA::SVISAWriteOptions>();
  auto readOptions = std::make_unique<SNIVISA::SVISAReadOptions>();
  writeOptions->Delay = 0;
  readOptions->Delay = 0;
  // Plain pointers are kept before ownership moves to SetDefaultOptions. They must be set before
  // the time keys are read, because DefineConfigKey stores the delays through them and skips a
  // null pointer. They remain valid only as long as these default options objects live.
  defaultWrite_ = writeOptions.get();
  defaultRead_ = readOptions.get();
  SetDefaultOptions(std::move(writeOptions), std::move(readOptions));
  lib_ = owner->Entries();
  ReadConfigKey(ini, section, KeyName(kResourceKey), "", false);
  ReadConfigKey(ini, section, KeyName(kSyncTimeoutKey), "1s", false);
  ReadConfigKey(ini, section, KeyName(kAsyncTimeoutKey), "200ms", false);
  ReadConfigKey(ini, section, KeyName(kWriteTimeKey), "50ms", false);
  ReadConfigKey(ini, section, KeyName(kReadTimeKey), "50ms", false);
  ReadConfigKey(ini, section, KeyName(kWriteProcKey), "", false);
  ReadConfigKey(ini, section, KeyName(kReadProcKey), "_A,A_", false);
  // Comes last because it uses board_, address_, timeoutCode_ and lib_, which the lines above set.
  InitGPIB();
}

SEMVISA::~SEMVISA() {
  // Only the device handle is taken off line. The board descriptor is left alone, since other
  // sessions may be using the same board.
  if (IsOpen() && lib_.ibonl) lib_.ibonl(deviceDescriptor_, 0);
  SetOpen(false);
}

std::string SEMVISA::KeyName(std::string_view base) const {
  return NumberedName(base, GetNumber());
}

// Recognises this session's own keys and passes the rest to the text session. The help argument is
// ignored in favour of fixed texts. For recognised keys the stored value is replaced by the form
// actually in effect, so a reader of the configuration sees the rounded or normalised setting and
// not what was typed.
SConfigKey* SEMVISA::DefineConfigKey(std::string_view name, std::string_view value,
                                     std::string_view /*help*/, bool apply) {
  if (NameHas(name, kMultithreadedKey)) {
    SConfigKey* key = SInterfaceSession::DefineConfigKey(name, value, kMultithreadedHelp, apply);
    // Only the flag is recorded here; the mutex that follows from it is picked in the constructor.
    multithreaded_ = IsTrueString(value);
    key->Value = multithreaded_ ? "true" : "false";
    return key;
  }
  if (NameHas(name, kResourceKey)) {
    SConfigKey* key = SInterfaceSession::DefineConfigKey(name, value, kResourceHelp, apply);
    int32_t board = 0, address = 0;
    // A malformed resource keeps the former board, address and open device. The returned key then
    // still carries the text as it was given.
    if (!ParseResource(value, board, address)) return key;
    board_ = board;
    address_ = address;
    // Brings the accepted text to one form: "GPIB::9::INSTR" becomes "GPIB0::9". This text also
    // appears in log messages and GetInfoText.
    resourceText_ = "GPIB" + std::to_string(board_) + "::" + std::to_string(address_);
    key->Value = resourceText_;
    // Takes the old device off line and opens the new address. InitGPIB locks lock_ itself, so
    // this method must not be called with that mutex held.
    if (apply) InitGPIB();
    return key;
  }
  if (NameHas(name, kSyncTimeoutKey)) {
    SConfigKey* key =
        SInterfaceSession::DefineConfigKey(name, value, kEmVisaSyncTimeoutHelp, apply);
    const double seconds = static_cast<double>(ParseValueWithUnitOr(value, "s", 0));
    // The library knows only its fixed steps, so "2s" becomes code 11 and the key then reports 1
    // s. Text that cannot be read as a time counts as 0 and gives code 0.
    timeoutCode_ = TimeoutToCode(seconds);
    key->Value = FormatWithPrefix(CodeToSeconds(timeoutCode_), "s", -3, -3, true);
    if (IsOpen() && apply) lib_.ibtmo(deviceDescriptor_, timeoutCode_);
    return key;
  }
  // The position in this array decides which field the loop below sets: 0 is the asynchronous
  // time-out, 1 the write delay and the last one the read delay. Reordering the rows would swap
  // the settings without an error.
  static constexpr STimeKey kTimeKeys[] = {
      {kAsyncTimeoutKey, kAsyncTimeoutHelp},
      {kWriteTimeKey, kEmVisaWriteTimeHelp},
      {kReadTimeKey, kEmVisaReadTimeHelp},
  };
  for (std::size_t i = 0; i < std::size(kTimeKeys); ++i) {
    if (!NameHas(name, kTimeKeys[i].Name)) continue;
    SConfigKey* key = SInterfaceSession::DefineConfigKey(name, value, kTimeKeys[i].Help, apply);
    std::string normalised;
    const int32_t ms = SNIVISA::TimeKeyToMs(value, normalised);
    key->Value = normalised;
    if (i == 0) {
      asyncTimeout_ = ms;
    } else if (i == 1) {
      if (defaultWrite_) defaultWrite_->Delay = ms;
    } else if (defaultRead_) {
      defaultRead_->Delay = ms;
    }
    return key;
  }
  return STextBasedInterfaceSession::DefineConfigKey(name, value, {}, apply);
}

// Sets up the board and then opens the device, all under one lock. A failed SendIFC is only
// logged, whereas a failure of ibsic, ibrsc or ibsre ends the sequence early and leaves the
// session closed. The return value is a library status, or 0 when no library is bound, so callers
// should ask IsOpen whether it worked.
int SEMVISA::InitGPIB() {
  if (!lib_.ibfindA) return 0;
  std::lock_guard lock(*lock_);
  // Marked closed up front, so that each early return below leaves the session in that state. Only
  // OpenDevice marks it open again.
  SetOpen(false);
  // A device opened before goes off line before another one replaces it.
  if (deviceDescriptor_ >= 0) {
    lib_.ibonl(deviceDescriptor_, 0);
    deviceDescriptor_ = -1;
  }
  const std::string boardName = "GPIB" + std::to_string(board_);
  // An interface clear acts on the whole bus and not on this device alone. That is why Reopen goes
  // straight to OpenDevice and does not come through here.
  lib_.SendIFC(board_);
  if (lib_.ThreadIbsta() & kGpibERR)
    SMailBox::Printf(ServerLog, kEmVisaSource, mlError, "InitGPIB SendIFC(%d). %s.", board_,
                     ErrorText(lib_.ThreadIberr()).c_str());
  boardDescriptor_ = FindBoard(boardName);
  int status = lib_.ibsic(boardDescriptor_);
  if (lib_.ThreadIbsta() & kGpibERR) {
    SMailBox::Printf(ServerLog, kEmVisaSource, mlError, "InitGPIB (ibsic). %s.",
                     ErrorText(lib_.ThreadIberr()).c_str());
    return status;
  }
  // The board asks for system control here, then asserts remote enable through ibsre so that
  // addressed instruments accept remote commands.
  status = lib_.ibrsc(boardDescriptor_, 1);
  if (lib_.ThreadIbsta() & kGpibERR) {
    SMailBox::Printf(ServerLog, kEmVisaSource, mlError, "InitGPIB (ibrsc). %s.",
                     ErrorText(lib_.ThreadIberr()).c_str());
    return status;
  }
  status = lib_.ibsre(boardDescriptor_, 1);
  if (GlobalIbsta() & kGpibERR) {
    SMailBox::Printf(ServerLog, kEmVisaSource, mlError, "InitGPIB (ibsre). Device Error. %s.",
                     ErrorText(GlobalIberr()).c_str());
    return status;
  }
  lib_.ibtmo(boardDescriptor_, kBoardTimeoutCode);
  lib_.ibconfig(boardDescriptor_, kGpibOptionIbcEOT, 0);
  lib_.ibeot(boardDescriptor_, 1);
  // The board's end-of-transmission setting finishes at 0. The device is not affected, because
  // ibdev gives it its own EOI setting.
  lib_.ibeot(boardDescriptor_, 0);
  lib_.ibpad(boardDescriptor_, 0);
  lib_.ibsad(boardDescriptor_, 0);
  return OpenDevice();
}

// The caller must hold lock_. On failure deviceDescriptor_ is not changed and the session stays
// closed.
int SEMVISA::OpenDevice() {
  // The zero after the address means no secondary address, and the last zero means no
  // end-of-string character. An "ibeos" option can set one later.
  const int device = lib_.ibdev(board_, address_, 0, kDeviceTimeoutCode, kSendEoi, 0);
  if (device < 0 || (GlobalIbsta() & kGpibERR)) {
    SMailBox::Printf(ServerLog, kEmVisaSource, mlError, "InitGPIB (ibdev). %s.",
                     ErrorText(lib_.ThreadIberr()).c_str());
    return device;
  }
  deviceDescriptor_ = device;
  lib_.ibtmo(deviceDescriptor_, timeoutCode_);
  const int status = lib_.ibonl(deviceDescriptor_, 1);
  // Nothing has been sent on this handle yet, so FlushInput has no reason to clear the instrument.
  // Reopen deliberately overrides this after the call.
  exchanged_.store(false, std::memory_order_relaxed);
  SetOpen(true);
  return status;
}

void SEMVISA::Disconnect() {
  if (!lib_.ibonl) return;
  std::lock_guard lock(*lock_);
  // Tested under the lock, so that of two callers arriving together only one takes the handle off
  // line.
  if (!IsOpen()) return;
  SetOpen(false);
  lib_.ibonl(deviceDescriptor_, 0);
  // InitGPIB tests for a descriptor of 0 or more, and -1 keeps it from taking the same handle off
  // line twice.
  deviceDescriptor_ = -1;
}

bool SEMVISA::Reopen() {
  if (IsOpen()) return true;
  if (!lib_.ibdev) return false;
  // Only the device: the board and its other instruments are left as they are.
  std::lock_guard lock(*lock_);
  // This call resets exchanged_, so the flag has to be raised after it and not before. If the open
  // failed, the raised flag does no harm, since FlushInput tests IsOpen first.
  OpenDevice();
  // What the instrument kept from before is cleared before the first command.
  exchanged_.store(true, std::memory_order_relaxed);
  return IsOpen();
}

// Every path returns board_. The lookup by name only reveals a configuration that disagrees with
// the resource, which is then logged as a warning.
int SEMVISA::FindBoard(const std::string& boardName) {
  const int found = lib_.ibfindA(boardName.c_str());
  // linux-gpib's board descriptor is the board's index. gpib.conf may give
  // the name "GPIB<n>" to another board than n: its board calls would then
  // go to one board while the device opens on the other.
  if (found == board_) return found;
  if (found >= 0) {
    SMailBox::Printf(ServerLog, kEmVisaSource, mlWarning,
                     "InitGPIB ibfind(%s) names board %d; board %d of the resource is used.",
                     boardName.c_str(), found, board_);
    return board_;
  }
  // Its stock gpib.conf names board 0 "violet", so a missing "GPIB<n>" is no
  // reason to give up.
  SMailBox::Printf(ServerLog, kEmVisaSource, mlWarning, "InitGPIB ibfind(%s). %s.",
                   boardName.c_str(), ErrorText(lib_.ThreadIberr()).c_str());
  return board_;
}

int SEMVISA::Clear() { return lib_.ibclr(deviceDescriptor_); }

void SEMVISA::FlushInput() {
  // Does nothing unless a transfer was started since the last successful clear, so repeated calls
  // cost no bus traffic.
  if (!IsOpen() || !exchanged_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(*lock_);
  // A clear the instrument did not take is tried again after the next failure.
  if ((lib_.ibclr(deviceDescriptor_) & kGpibERR) != 0) return;
  // Reset only after ibclr succeeded; until then the flag keeps the next call from returning
  // early.
  exchanged_.store(false, std::memory_order_relaxed);
  DrainAfterClear();
}

// Reads and discards what the instrument still sends after a device clear. The caller holds lock_.
// The normal end is a read that times out after about 30 ms with nothing more to come. The other
// ends are an empty read, 16 reads done or a stop raised.
void SEMVISA::DrainAfterClear() {
  // Synchronous reads under a short device time-out: a bounded wait each.
  if ((lib_.ibtmo(deviceDescriptor_, kDrainTimeoutCode) & kGpibERR) != 0) return;
  char sink[kDrainChunk];
  std::size_t dropped = 0;
  std::string first;
  for (int reads = 0; reads < kMostDrainReads && !SSessionStop::Raised(); ++reads) {
    const int status = lib_.ibrd(deviceDescriptor_, sink, ToGpibCount(sizeof sink));
    const int received = GlobalIbcnt();
    if ((status & kGpibERR) != 0 || received <= 0) break;
    // The count comes from the library, so it is capped at the buffer size before it is used as a
    // length.
    const std::size_t count = std::min(static_cast<std::size_t>(received), sizeof sink);
    // Only the first chunk is kept, as a sample for the warning; the total is counted in dropped.
    if (first.empty()) first.assign(sink, count);
    dropped += count;
  }
  // Must run on each way out of the loop. Otherwise later synchronous transfers would run with the
  // 30 ms drain time-out.
  lib_.ibtmo(deviceDescriptor_, timeoutCode_);
  if (dropped == 0) return;
  SMailBox::Printf(ServerLog, kEmVisaSource, mlWarning,
                   "%s kept %zu bytes across the device clear; they were dropped: %s.",
                   resourceText_.c_str(), dropped, STextLink::Quoted(first).c_str());
}

namespace {

// A decimal or "0x" hexadecimal number filling the text.
bool ReadOptionNumber(std::string_view text, int& value) {
  text = Trim(text);
  int base = 10;
  // At least one character must follow "0x", so a bare "0x" is parsed as decimal and refused. The
  // prefix is removed because from_chars does not accept it.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text has to be used up: "0x1F" gives 31, while "12a" is refused. The value may
  // already hold 12 by then, so it counts only when the result is true.
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Takes one "name=value" pair, split at the first equals sign: "ibeos=0x0A" calls SetEOS(10), and
// "ibconfig=a,b" needs two numbers. A closed session, an unknown name or an unreadable number is
// passed over without a message.
void SEMVISA::ApplyOptions(std::string_view options) {
  if (!IsOpen()) return;
  const std::size_t equals = options.find('=');
  if (equals == std::string_view::npos) return;
  const std::string_view name = Trim(options.substr(0, equals));
  const std::string_view value = options.substr(equals + 1);
  if (name == "ibeos") {
    int mode = 0;
    if (ReadOptionNumber(value, mode)) SetEOS(mode);
  } else if (name == "ibconfig") {
    const std::size_t comma = value.find(',');
    int option = 0, setting = 0;
    if (comma != std::string_view::npos && ReadOptionNumber(value.substr(0, comma), option) &&
        ReadOptionNumber(value.substr(comma + 1), setting))
      Config(option, setting);
  }
}

// This and the short wrappers below go straight to the library. They neither take lock_ nor test
// IsOpen, so the library must be bound and the descriptor in question must be valid.
int SEMVISA::SetEOS(int mode) { return lib_.ibeos(deviceDescriptor_, mode); }
int SEMVISA::SetEOT(int on) { return lib_.ibeot(deviceDescriptor_, on); }
// Changes the device only and leaves timeoutCode_ as it is, so the configured time returns with
// the next drain or the next open.
int SEMVISA::SetTimeout(double seconds) {
  return lib_.ibtmo(deviceDescriptor_, TimeoutToCode(seconds));
}
int SEMVISA::Config(int option, int value) {
  return lib_.ibconfig(deviceDescriptor_, option, value);
}
int SEMVISA::ThreadIberr() { return lib_.ThreadIberr(); }
int SEMVISA::ThreadIbsta() { return lib_.ThreadIbsta(); }
int SEMVISA::ThreadIbcnt() { return lib_.ThreadIbcnt(); }
int SEMVISA::SetBoardEOT(int on) { return lib_.ibeot(boardDescriptor_, on); }
int SEMVISA::SetBoardPAD(int address) { return lib_.ibpad(boardDescriptor_, address); }
int SEMVISA::SetBoardSAD(int address) { return lib_.ibsad(boardDescriptor_, address); }
void SEMVISA::EmptyHandlerD(SEMVISA* /*session*/) {}
void SEMVISA::EmptyHandlerE(SEMVISA* /*session*/) {}

std::string SEMVISA::GetInfoText() { return GetName() + " @ " + resourceText_; }

std::string SEMVISA::GetLastErrorText() {
  // A value of 0 or more was saved by a failed asynchronous wait and takes precedence, because the
  // ibstop that followed it may have replaced the library's own error. The value -1 means there
  // was no such failure.
  const int waitError = waitError_.load(std::memory_order_relaxed);
  return ErrorText(waitError >= 0 ? waitError : GlobalIberr());
}

std::unique_ptr<STextBasedInterfaceSession::SWriteOptions> SEMVISA::NewWriteOptions(bool copy) {
  auto options = std::make_unique<SNIVISA::SVISAWriteOptions>();
  if (copy) {
    // The cast yields null if the defaults are of another type, and the new object then keeps its
    // initial values.
    if (const auto* defaults =
            dynamic_cast<const SNIVISA::SVISAWriteOptions*>(DefaultWriteOptions()))
      *options = *defaults;
  }
  return options;
}

std::unique_ptr<STextBasedInterfaceSession::SReadOptions> SEMVISA::NewReadOptions(bool copy) {
  auto options = std::make_unique<SNIVISA::SVISAReadOptions>();
  if (copy) {
    if (const auto* defaults = dynamic_cast<const SNIVISA::SVISAReadOptions*>(DefaultReadOptions()))
      *options = *defaults;
  }
  return options;
}

SEMVISA::SWaitResult SEMVISA::PollTransfer(bool forRead, const char* text, int& waitError) {
  // A transfer complete at the first look, the usual one, reads no clock.
  const int status = LookAtTransfer();
  // Both bits are tested at once: a transfer that is complete but also carries the error bit must
  // not pass as good. It goes to FollowTransfer, which looks at the error first.
  if ((status & (kGpibERR | kGpibCMPL)) == kGpibCMPL) return SWaitResult::kComplete;
  return FollowTransfer(status, forRead, text, waitError);
}

// Out of line: most transfers never come here.
__attribute__((noinline)) SEMVISA::SWaitResult SEMVISA::FollowTransfer(int status, bool forRead,
                                                                       const char* text,
                                                                       int& waitError) {
  // A wait that asks for CMPL would block up to the device's time-out, which
  // may be far longer than the asynchronous one and would keep a stop waiting.
  // The time-out counts from the first look.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(asyncTimeout_);
  auto pause = kFirstPollPause;
  const ReadCompleteFn& complete = ReadComplete();
  // The first round uses the status PollTransfer already fetched; later rounds look again after
  // each pause. The error is tested before completion, and completion before the deadline, so a
  // transfer that finishes during the last pause still counts as complete.
  for (;; status = LookAtTransfer()) {
    if (status & kGpibERR) {
      // The error is saved before ibstop, which is a library call of its own and can overwrite it.
      waitError = GlobalIberr();
      waitError_.store(waitError, std::memory_order_relaxed);
      lib_.ibstop(deviceDescriptor_);
      return SWaitResult::kFailed;
    }
    if (status & kGpibCMPL) return SWaitResult::kComplete;
    // A driver's test may find the reply whole before the library does; the
    // transfer is ended then, its bytes kept.
    if (forRead && complete && complete(text, static_cast<std::size_t>(lib_.ThreadIbcnt()))) {
      lib_.ibstop(deviceDescriptor_);
      return SWaitResult::kComplete;
    }
    const auto now = std::chrono::steady_clock::now();
    // A stop ends the transfer as its time-out would.
    if (now >= deadline || SSessionStop::Raised()) {
      // The transfer must be ended before returning, or the library could go on using the caller's
      // buffer after the caller has moved on.
      NoteStatus(lib_.ibstop(deviceDescriptor_));
      return SWaitResult::kTimedOut;
    }
    // The pause is cut at the deadline, so the wait does not run a full extra step past the
    // time-out.
    std::this_thread::sleep_for(std::min(pause, deadline - now));
    // The pauses run 1, 2, 4, 8 and then 10 ms for the rest of the wait.
    pause = std::min(2 * pause, kLongestPollPause);
  }
}

// Needs lock_ held by the caller. No value means an asynchronous transfer failed to start or
// failed while waiting, and false means it ran out of time. True alone is not success: a
// synchronous error also returns true, so callers must test lastStatus_ as well.
std::optional<bool> SEMVISA::WriteTransfer(const char* bytes, std::size_t length,
                                           const SWriteOptions& options) {
  // Forgets the wait error of an earlier transfer, which GetLastErrorText would otherwise keep
  // reporting.
  waitError_.store(-1, std::memory_order_relaxed);
  // Raised before the attempt, so that even a failed or partial transfer leads to a clear at the
  // next FlushInput.
  exchanged_.store(true, std::memory_order_relaxed);
  const bool report = options.Option != 0;
  if (options.Mode == 0) {
    const int status = lib_.ibwrt(deviceDescriptor_, bytes, ToGpibCount(length));
    NoteStatus(status);
    if (status & kGpibERR) {
      ++errorCount_;
      LogFailedTransfer(STransfer::kWrite, kEmVisaSource,
                        resourceText_ + " OnWrite(" + STextLink::Escaped({bytes, length}) + "). " +
                            ErrorText(GlobalIberr()) + ".",
                        ErrorText(GlobalIberr()));
    }
    lib_.ibwait(deviceDescriptor_, kGpibCMPL);
  } else if (options.Mode == 1) {
    const int status = lib_.ibwrta(deviceDescriptor_, bytes, ToGpibCount(length));
    NoteStatus(status);
    if (status & kGpibERR) {
      if (report)
        LogFailedTransfer(STransfer::kWrite, kEmVisaSource,
                          resourceText_ + " OnWrite(" + STextLink::Escaped({bytes, length}) +
                              "). " + ErrorText(GlobalIberr()) + ".",
                          ErrorText(GlobalIberr()));
      ++errorCount_;
      return std::nullopt;
    }
    int waitError = 0;
    // The false argument keeps the driver's reply test out of writes.
    const SWaitResult result = PollTransfer(false, bytes, waitError);
    if (result == SWaitResult::kFailed) {
      if (report)
        LogFailedTransfer(STransfer::kWrite, kEmVisaSource,
                          resourceText_ + " OnWrite(" + STextLink::Escaped({bytes, length}) +
                              ") wait. " + ErrorText(waitError) + ".",
                          "wait. " + ErrorText(waitError));
      return std::nullopt;
    }
    // A write stopped at the time-out did not happen, whatever ibstop says.
    return result == SWaitResult::kComplete;
  }
  return true;
}

bool SEMVISA::RawWrite(const char* bytes, std::size_t length, const SWriteOptions& options) {
  if (!IsOpen()) return false;
  std::optional<bool> done;
  {
    // The lock covers the transfer only. The delay after the write runs outside this block, so
    // other sessions can use the bus meanwhile.
    std::lock_guard lock(*lock_);
    done = WriteTransfer(bytes, length, options);
  }
  // A transfer that failed outright skips the delay, while one that timed out still waits.
  if (!done) return false;
  SleepMs(SNIVISA::DelayOf(options, defaultWrite_));
  return *done && (lastStatus_ & kGpibERR) == 0;
}

bool SEMVISA::RawRead(char* buffer, std::size_t& length, const SReadOptions& options) {
  // A zero length must be refused here, because ReadTransfer writes a terminator and computes
  // length - 1.
  if (!IsOpen() || !buffer || length == 0) return false;
  // The delay runs before the lock is taken, so waiting for a slow instrument does not block the
  // others.
  SleepMs(SNIVISA::DelayOf(options, defaultRead_));
  std::lock_guard lock(*lock_);
  return ReadTransfer(buffer, length, options);
}

bool SEMVISA::RawQuery(const char* bytes, std::size_t count, const SWriteOptions& writeOptions,
                       char* buffer, std::size_t& length, const SReadOptions& readOptions,
                       bool& written) {
  // A pause after the write or before the read leaves the bus to the other
  // devices: such a query goes as a write and a read, each locked alone.
  if (SNIVISA::DelayOf(writeOptions, defaultWrite_) != 0 ||
      SNIVISA::DelayOf(readOptions, defaultRead_) != 0)
    return STextBasedInterfaceSession::RawQuery(bytes, count, writeOptions, buffer, length,
                                                readOptions, written);
  // Tells the caller whether the command went out, so that a failed read can be told from a failed
  // write. It is set again once the write is done.
  written = false;
  if (!IsOpen()) return false;
  // Held across both transfers, so that no other session sharing this mutex gets between the
  // command and its reply. The split route above has to be chosen before this point, because
  // RawWrite and RawRead take the same non-recursive mutex.
  std::lock_guard lock(*lock_);
  const std::optional<bool> done = WriteTransfer(bytes, count, writeOptions);
  written = done && *done && (lastStatus_ & kGpibERR) == 0;
  if (!written || !buffer || length == 0) return false;
  return ReadTransfer(buffer, length, readOptions);
}

// The caller holds lock_ and passes a buffer with a length of at least 1. On entry length is the
// buffer size, and after a finished or timed-out transfer it is the number of bytes kept.
bool SEMVISA::ReadTransfer(char* buffer, std::size_t& length, const SReadOptions& options) {
  waitError_.store(-1, std::memory_order_relaxed);
  exchanged_.store(true, std::memory_order_relaxed);
  const bool report = options.Option != 0;
  bool ok = true;
  if (options.Mode == 0) {
    const int status = lib_.ibrd(deviceDescriptor_, buffer, ToGpibCount(length));
    NoteStatus(status);
    if (status & kGpibERR) {
      if (report)
        LogFailedTransfer(STransfer::kRead, kEmVisaSource,
                          "OnRead(" + resourceText_ + "). " + ErrorText(GlobalIberr()) + ".");
      ++errorCount_;
      // Failing to start empties the result, so that an earlier reply left in the buffer cannot be
      // taken for this one.
      length = 0;
      buffer[0] = '\0';
      return false;
    }
  } else if (options.Mode == 1) {
    // The library fills the buffer while PollTransfer waits, so it must stay valid until then.
    // PollTransfer returns only after completion or an ibstop.
    const int status = lib_.ibrda(deviceDescriptor_, buffer, ToGpibCount(length));
    NoteStatus(status);
    if (status & kGpibERR) {
      // The transfer never started: nothing of this read to show (the buffer
      // may hold an earlier reply).
      if (report)
        LogFailedTransfer(STransfer::kRead, kEmVisaSource,
                          resourceText_ + " OnRead(). " + ErrorText(GlobalIberr()) + ".");
      ++errorCount_;
      length = 0;
      buffer[0] = '\0';
      return false;
    }
    int waitError = 0;
    const SWaitResult result = PollTransfer(true, buffer, waitError);
    if (result == SWaitResult::kFailed) {
      if (report) {
        // Only the bytes this read received, as one line of text.
        const int received = GlobalIbcnt();
        const std::string shown = STextLink::Escaped(std::string_view(
            buffer, received <= 0 ? 0 : std::min(static_cast<std::size_t>(received), length)));
        LogFailedTransfer(
            STransfer::kRead, kEmVisaSource,
            resourceText_ + " OnRead(" + shown + ") wait. " + ErrorText(waitError) + ".");
      }
      return false;
    }
    // A read stopped at the time-out did not deliver a whole reply.
    ok = result == SWaitResult::kComplete;
  } else {
    return true;
  }
  // The count is what stays in the buffer before the terminating zero.
  const int received = GlobalIbcnt();
  // One place is reserved for the terminating zero. With a buffer of 256, 40 received bytes give
  // end 40, while 256 received bytes give end 255 and the last byte gives way to the zero.
  const std::size_t end =
      received <= 0 ? 0 : std::min(static_cast<std::size_t>(received), length - 1);
  buffer[end] = '\0';
  length = end;
  // After a time-out this is false, yet buffer and length still describe the part that arrived.
  return ok;
}
