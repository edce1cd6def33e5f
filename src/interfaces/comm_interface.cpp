/*
 * Runs a serial port, parallel port or plain file as a text session with Win32-style settings,
 * carried out through termios2 and poll(). The configuration fills resource_ and options_; Open()
 * turns the resource into a path, reads the port's state into dcb_ and replays the options over
 * it. Option keys change dcb_ and timeouts_ in memory, and DCB_Set and TMO_Set put them into
 * effect, so these two must come after the keys they apply. RawWrite and RawRead work on a
 * non-blocking descriptor and take their limits from portTimeouts_. A read that ran out of time
 * leaves a mark that makes the next FlushInput() wait for the late reply and drop it.
 */
#include "interfaces/comm_interface.h"

// The kernel's termios2 carries any line speed; <termios.h> must stay out of
// this file, as the two define the same records.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>

#include "core/mail_box.h"
#include "core/text_utils.h"
#include "framework/local_ports.h"

namespace {

constexpr const char* kCommInterfaceSource = "SCommIntfSession";

constexpr const char* kCommResourceKey = "Resource";
constexpr const char* kOptionsKey = "Options";
constexpr const char* kCommWriteProcKey = "TextWriteProc";
constexpr const char* kCommReadProcKey = "TextReadProc";
constexpr const char* kCommResourceHelp = "COM1:, LPT1:, filename etc";
constexpr const char* kOptionsHelp =
    "Type LIST for the list of keys\nSee help for DCB, COMMTIMEOUTS";

constexpr uint32_t kDcbLength = 28;

// The keys of the option language, in the order "LIST" shows them.
constexpr const char* kKeyNames[] = {
    "LIST",
    "DCB_BaudRate",
    "DCB_fBinary",
    "DCB_fParity",
    "DCB_fOutxCtsFlow",
    "DCB_fOutxDsrFlow",
    "DCB_fDsrSensitivity",
    "DCB_fTXContinueOnXoff",
    "DCB_fOutX",
    "DCB_fInX",
    "DCB_fErrorChar",
    "DCB_fNull",
    "DCB_fAbortOnError",
    "DCB_fDtrControl",
    "DCB_fRtsControl",
    "DCB_ByteSize",
    "DCB_Parity",
    "DCB_StopBits",
    "DCB_Set",
    "TMO_ReadIntervalTimeout",
    "TMO_ReadTotalTimeoutMultiplier",
    "TMO_ReadTotalTimeoutConstant",
    "TMO_WriteTotalTimeoutMultiplier",
    "TMO_WriteTotalTimeoutConstant",
    "TMO_Set",
};

struct SNamedValue {
  std::string_view Name;
  uint32_t Value;
};

// Speeds are chosen by these names alone: "DCB_BaudRate=CBR_9600" is found, a bare "9600" is not
// and leaves the rate as it was.
constexpr SNamedValue kBaudRates[] = {
    {"CBR_256000", 256000}, {"CBR_128000", 128000}, {"CBR_115200", 115200}, {"CBR_57600", 57600},
    {"CBR_56000", 56000},   {"CBR_38400", 38400},   {"CBR_19200", 19200},   {"CBR_14400", 14400},
    {"CBR_9600", 9600},     {"CBR_4800", 4800},     {"CBR_2400", 2400},     {"CBR_1200", 1200},
    {"CBR_600", 600},       {"CBR_300", 300},       {"CBR_110", 110},
};
constexpr SNamedValue kDtrControls[] = {
    {"DTR_CONTROL_DISABLE", 0}, {"DTR_CONTROL_ENABLE", 1}, {"DTR_CONTROL_HANDSHAKE", 2}};
constexpr SNamedValue kRtsControls[] = {{"RTS_CONTROL_DISABLE", 0},
                                        {"RTS_CONTROL_ENABLE", 1},
                                        {"RTS_CONTROL_HANDSHAKE", 2},
                                        {"RTS_CONTROL_TOGGLE", 3}};
constexpr SNamedValue kByteSizes[] = {{"4", 4}, {"5", 5}, {"6", 6}, {"7", 7}, {"8", 8}};
constexpr SNamedValue kParities[] = {
    {"EVENPARITY", 2}, {"MARKPARITY", 3}, {"NOPARITY", 0}, {"ODDPARITY", 1}};
constexpr SNamedValue kStopBits[] = {{"ONESTOPBIT", 0}, {"ONE5STOPBITS", 1}, {"TWOSTOPBITS", 2}};

// Win32 codes of the records.
constexpr uint32_t kOddParity = 1, kEvenParity = 2, kMarkParity = 3, kSpaceParity = 4;
constexpr uint32_t kOne5StopBits = 1, kTwoStopBits = 2;
constexpr uint32_t kDtrEnable = 1, kRtsEnable = 1, kRtsHandshake = 2;

// Exact, case-sensitive match. Null means the name is unknown, and ApplyOptions then leaves the
// field unchanged.
const SNamedValue* Find(std::span<const SNamedValue> table, std::string_view name) {
  for (const SNamedValue& v : table)
    if (v.Name == name) return &v;
  return nullptr;
}

// A key outside this chain changes nothing. ApplyOptions looks in kFlagKeys before it calls here,
// so a new flag has to be added in both places.
void SetFlag(DCB& dcb, std::string_view key, uint32_t on) {
  if (key == "DCB_fBinary")
    dcb.fBinary = on;
  else if (key == "DCB_fParity")
    dcb.fParity = on;
  else if (key == "DCB_fOutxCtsFlow")
    dcb.fOutxCtsFlow = on;
  else if (key == "DCB_fOutxDsrFlow")
    dcb.fOutxDsrFlow = on;
  else if (key == "DCB_fDsrSensitivity")
    dcb.fDsrSensitivity = on;
  else if (key == "DCB_fTXContinueOnXoff")
    dcb.fTXContinueOnXoff = on;
  else if (key == "DCB_fOutX")
    dcb.fOutX = on;
  else if (key == "DCB_fInX")
    dcb.fInX = on;
  else if (key == "DCB_fErrorChar")
    dcb.fErrorChar = on;
  else if (key == "DCB_fNull")
    dcb.fNull = on;
  else if (key == "DCB_fAbortOnError")
    dcb.fAbortOnError = on;
}

constexpr std::string_view kFlagKeys[] = {"DCB_fBinary",         "DCB_fParity",
                                          "DCB_fOutxCtsFlow",    "DCB_fOutxDsrFlow",
                                          "DCB_fDsrSensitivity", "DCB_fTXContinueOnXoff",
                                          "DCB_fOutX",           "DCB_fInX",
                                          "DCB_fErrorChar",      "DCB_fNull",
                                          "DCB_fAbortOnError"};

// A number as C's atol reads it (leading blanks, sign, digits; 0 without),
// stored as Win32 stores a long in a DWORD.
uint32_t AtolDword(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && (text[pos] == ' ' || (text[pos] >= '\t' && text[pos] <= '\r'))) ++pos;
  bool negative = false;
  // The index moves past the sign whether it is plus or minus; only the minus is remembered.
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  int64_t value = 0;
  // The cap keeps value * 10 far inside int64_t however many digits follow.
  constexpr int64_t kLimit = int64_t{1} << 40;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos)
    value = std::min(value * 10 + (text[pos] - '0'), kLimit);
  // Negative numbers wrap as in a DWORD: "-1" becomes 4294967295. Text after the digits is
  // ignored, so "12ab" gives 12.
  return static_cast<uint32_t>(negative ? -value : value);
}

// Win32 raw port behaviour: no line editing, no translation, no echo.
void MakeRaw(termios2& t) {
  // Clears flow control and parity checking too, so SetPortState calls this first and then
  // switches on what dcb_ asks for. Speed, byte size and parity bits in c_cflag stay as they are.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF | IXANY | INPCK);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag |= CREAD | CLOCAL;
  // Reads wait in poll(), never in the driver.
  t.c_cc[VMIN] = 0;
  // With both at 0 a read returns at once even when no byte is there, which leaves all the timing
  // to RawRead.
  t.c_cc[VTIME] = 0;
}

// SetPortState has refused sizes outside 5 to 8 by the time this runs, so the default case stands
// for 8.
tcflag_t SizeFlag(uint8_t byteSize) {
  switch (byteSize) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

tcflag_t SpeedFlag(uint32_t baud) {
  struct SSpeed {
    uint32_t Baud;
    tcflag_t Flag;
  };
  static constexpr SSpeed kStandard[] = {
      {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
      {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
      {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
      {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
  };
  for (const SSpeed& s : kStandard)
    if (s.Baud == baud) return s.Flag;
  // BOTHER tells the kernel to take the number in c_ospeed instead of a code. 115200 gets B115200,
  // while 256000 is not in the table and goes this way.
  return BOTHER;
}

void SetModemLine(int fd, int line, bool on) {
  // Ports without modem lines (ptys) refuse this; the line is then no concern.
  int bits = line;
  // Changes just the one line given in bits; the other modem lines keep their state.
  ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits);
}

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point now, Clock::time_point deadline) {
  if (deadline <= now) return 0;
  // Rounded up, so 0.3 ms left gives 1. Rounded down it would give 0, which the callers take as
  // "time is over", before the deadline has passed.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max()));
}

// The total time-out of a transfer of count bytes; "none" is capped.
Clock::duration TotalTimeout(uint32_t multiplier, uint32_t constant, std::size_t count) {
  // With a multiplier of 10, a constant of 500 and 100 bytes the limit is 1500 ms. The product is
  // formed in 64 bits, as two large DWORD-sized factors would overflow 32.
  uint64_t ms = uint64_t{multiplier} * count + constant;
  if (multiplier == 0 && constant == 0) ms = SCommIntfSession::kForeverCapMs;
  // 2^40 ms is about 1.1e18 ns, which still fits a 64-bit nanosecond clock; without the cap the
  // conversion or the sum with now() could overflow.
  return std::chrono::milliseconds(std::min<uint64_t>(ms, uint64_t{1} << 40));
}

}  // namespace

// ---------------------------------------------------------------------------
// SCommInterface

SCommInterface::SCommInterface() {
  SetName(kTypeName);
  // There is no library to load for this module, so it counts as loaded from the start.
  SetLoaded(true);
}

SCommInterface::~SCommInterface() { CloseAllSessions(); }

std::unique_ptr<SInterfaceSession> SCommInterface::CreateSession(std::string_view deviceName,
                                                                 SIniFileEx* ini, int32_t number) {
  return std::make_unique<SCommIntfSession>(this, number, deviceName, ini);
}

// ---------------------------------------------------------------------------
// SCommIntfSession

SCommIntfSession::SCommIntfSession(SCommInterface* owner, int32_t number,
                                   std::string_view deviceName, SIniFileEx* ini)
    : STextBasedInterfaceSession(owner, number, deviceName, ini) {
  dcb_.DCBlength = kDcbLength;
  SetDefaultOptions(NewWriteOptions(false), NewReadOptions(false));
  const std::string section(deviceName);
  // The text procedure keys are read per session number: session 2 reads "TextReadProc2", session
  // 0 plain "TextReadProc". Resource and Options have no suffix and are shared by all numbers of a
  // device.
  const std::string suffix = number > 0 ? std::to_string(number) : std::string();
  ReadConfigKey(ini, section, kCommResourceKey, "", false);
  ReadConfigKey(ini, section, kOptionsKey, "", false);
  ReadConfigKey(ini, section, std::string(kCommWriteProcKey) + suffix, "", false);
  ReadConfigKey(ini, section, std::string(kCommReadProcKey) + suffix, "_A,A_,LFCR", false);
  // Comes last because Open() takes its path from resource_ and replays options_. A failed open
  // does not fail the constructor: the session exists with fd_ at -1, and transfers on it report
  // EBADF.
  Open();
}

SCommIntfSession::~SCommIntfSession() { Close(); }

SConfigKey* SCommIntfSession::DefineConfigKey(std::string_view name, std::string_view value,
                                              std::string_view /*help*/, bool apply) {
  // Matched as a part of the name, not as the whole, and tested before Options: a name containing
  // both words is taken as the resource.
  if (name.find(kCommResourceKey) != std::string_view::npos) {
    SConfigKey* key = SInterfaceSession::DefineConfigKey(name, value, kCommResourceHelp, apply);
    resource_ = value;
    // Without apply the new resource is just stored, and the port in use stays open until the next
    // Open().
    if (apply) Open();
    return key;
  }
  if (name.find(kOptionsKey) != std::string_view::npos) {
    SConfigKey* key = SInterfaceSession::DefineConfigKey(name, value, kOptionsHelp, apply);
    // Kept as text because Open() overwrites dcb_ and timeouts_ and has to parse the options
    // again. Unlike the resource, options are parsed here whatever apply says.
    options_ = value;
    ParseOptions(value);
    return key;
  }
  return STextBasedInterfaceSession::DefineConfigKey(name, value, {}, apply);
}

// Exact spelling decides. "COM1" and "COM1:" are both serial, but "com1" or "COM5:" counts as a
// file name and must then pass the list of allowed paths in Open().
uint8_t SCommIntfSession::Classify(std::string_view resource) {
  for (std::string_view com : {"COM1:", "COM2:", "COM3:", "COM4:", "COM1", "COM2", "COM3", "COM4"})
    if (resource == com) return kSerial;
  if (resource == "LPT1:" || resource == "LPT2:") return kParallel;
  return kFile;
}

std::string SCommIntfSession::GetErrorText(int code) { return std::strerror(code); }

void SCommIntfSession::Close() {
  if (fd_ >= 0) ::close(fd_);
  // The value -1 is the mark for "closed" that the transfer and state methods test, and it keeps a
  // second Close() from closing a descriptor number that has since been reused.
  fd_ = -1;
}

void SCommIntfSession::Open() {
  // The old port goes first, so a failure further down leaves the session closed rather than on
  // the previous resource.
  Close();
  kind_ = Classify(resource_);
  const SLocalPorts ports = LocalPorts();
  std::string path = resource_;
  // The fourth character is the port digit: "COM3:" gives '3' - '1' = 2. Classify has let through
  // only COM1 to COM4 and LPT1 to LPT2, which bounds both indexes.
  if (kind_ == kSerial) path = ports.Com[static_cast<std::size_t>(resource_[3] - '1')];
  if (kind_ == kParallel) path = ports.Lpt[static_cast<std::size_t>(resource_[3] - '1')];
  // Only what the local settings allow is opened read-write; a loaded
  // configuration may come from a client.
  if (kind_ == kFile && !ports.IsAllowed(path)) {
    const std::string reason = "'" + path + "' is not an allowed port or file";
    SMailBox::Printf(ServerLog, kCommInterfaceSource, mlError, "CreateFile: %s.", reason.c_str());
    return;
  }
  // O_NONBLOCK keeps the open from waiting for a carrier and makes full or empty lines answer
  // EAGAIN, so that poll() can bound the wait. O_NOCTTY keeps the port from becoming the process's
  // controlling terminal, and O_CLOEXEC keeps it out of programs started later. Without O_CREAT a
  // missing file is an error.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    SMailBox::Printf(ServerLog, kCommInterfaceSource, mlError, "CreateFile: %s.",
                     GetErrorText(errno).c_str());
    return;
  }
  fd_ = fd;
  // A terminal named by its path is a serial port as well.
  if (kind_ == kFile && isatty(fd_)) kind_ = kSerial;
  // Files and parallel ports are ready here. DCB_Set and TMO_Set do nothing for them, so their
  // portTimeouts_ are not changed by options.
  if (kind_ != kSerial) return;
  // No sharing, as the port would be opened on Win32.
  ioctl(fd_, TIOCEXCL);
  termios2 t{};
  if (ioctl(fd_, TCGETS2, &t) == 0) {
    // Raw mode is set on opening, so a configuration without DCB_Set does not get echo or line
    // editing either.
    MakeRaw(t);
    ioctl(fd_, TCSETS2, &t);
  }
  dcb_.DCBlength = kDcbLength;
  ReadPortState();
  // Goes back to the time-outs last put into effect; values parsed without a TMO_Set are dropped,
  // just as ReadPortState() drops unapplied port settings.
  timeouts_ = portTimeouts_;
  // Parsed before the port was open, the options could not reach it; opening
  // read the port's own settings back over them.
  if (!options_.empty()) ParseOptions(options_);
  // A reply owed on the previous connection is of no concern to this one, so the next FlushInput()
  // need not wait.
  lateReplyPossible_ = false;
  DropInput();
}

bool SCommIntfSession::Reopen() {
  Open();
  return IsOpen();
}

void SCommIntfSession::DropInput() {
  if (fd_ < 0 || kind_ != kSerial) return;
  // TCIFLUSH discards received bytes that were not read yet; output still on its way is left
  // alone.
  ioctl(fd_, TCFLSH, TCIFLUSH);
  // What arrives while the kernel flushes is stale too.
  char sink[512];
  // Ends at the first 0 or error, which the non-blocking descriptor gives as soon as the line is
  // empty.
  while (::read(fd_, sink, sizeof sink) > 0) {}
}

void SCommIntfSession::FlushInput() {
  DropInput();
  if (fd_ < 0 || kind_ != kSerial || !lateReplyPossible_) return;
  // Cleared before the drain, so one late reply costs one wait and later flushes return at once.
  lateReplyPossible_ = false;
  // A line that never goes quiet (a babbling instrument) ends the drain too:
  // the next reply then fails on its own.
  const auto quiet = std::chrono::milliseconds(lastReadWaitMs_);
  const auto end = Clock::now() + 4 * quiet;
  // Each dropped chunk moves this limit on, while end stays fixed. After a read that waited 500
  // ms, the drain stops after 500 ms of silence, or after 2000 ms at the latest.
  auto quietUntil = Clock::now() + quiet;
  char sink[512];
  while (fd_ >= 0) {
    const auto now = Clock::now();
    const int wait = RemainingMs(now, std::min(quietUntil, end));
    if (wait == 0) return;
    // The second entry wakes the wait when the session is told to stop; it is left out when there
    // is no such descriptor.
    pollfd p[2] = {{fd_, POLLIN, 0}, {SSessionStop::Descriptor(), POLLIN, 0}};
    const int ready = ::poll(p, p[1].fd >= 0 ? 2 : 1, wait);
    if (SSessionStop::Raised() || (ready < 0 && errno != EINTR)) return;
    // A time-out or an interrupted poll() goes back to the top, where the clock decides whether
    // the drain is over.
    if (ready <= 0) continue;
    // Returns without closing or reporting; the next transfer on the port meets the condition and
    // reports it.
    if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return;
    bool dropped = false;
    while (::read(fd_, sink, sizeof sink) > 0) dropped = true;
    if (dropped) quietUntil = Clock::now() + quiet;
  }
}

bool SCommIntfSession::PeerGone() const {
  if (fd_ < 0 || kind_ != kSerial) return false;
  pollfd p{fd_, POLLIN, 0};
  // A time-out of 0 only looks: no byte is taken and the port stays open. Waiting input alone
  // raises POLLIN, which does not count as gone.
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The common end of failed transfers: keeps the reason in lastError_ and logs it. With lost set it
// also closes the port, so later transfers fail with EBADF until Open() succeeds again.
void SCommIntfSession::Failure(STransfer transfer, const std::string& reason, bool lost) {
  lastError_ = reason;
  const char* prefix = transfer == STransfer::kWrite ? "WriteFile: " : "ReadFile: Read error ";
  LogFailedTransfer(transfer, kCommInterfaceSource, prefix + reason + ".");
  if (lost) Close();
}

bool SCommIntfSession::ReadLineSpeed(int fd, uint32_t& baud) {
  termios2 t{};
  // On failure baud keeps the caller's value, so the result has to be checked first.
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  baud = t.c_ospeed;
  return true;
}

bool SCommIntfSession::ReadPortState() {
  termios2 t{};
  if (fd_ < 0 || ioctl(fd_, TCGETS2, &t) != 0) {
    // With a closed port the ioctl is skipped and errno would be left over from some other call,
    // hence the fixed EBADF.
    SMailBox::Printf(ServerLog, kCommInterfaceSource, mlError,
                     "GetCommState: Unable to configure the serial port. Error '%s'.",
                     GetErrorText(fd_ < 0 ? EBADF : errno).c_str());
    return false;
  }
  dcb_.BaudRate = t.c_ospeed;
  dcb_.fBinary = 1;
  dcb_.fParity = (t.c_iflag & INPCK) ? 1 : 0;
  dcb_.fOutxCtsFlow = (t.c_cflag & CRTSCTS) ? 1 : 0;
  dcb_.fOutxDsrFlow = 0;
  // termios2 does not carry the state of the DTR and RTS lines, so they are reported as enabled,
  // not measured.
  dcb_.fDtrControl = kDtrEnable;
  // Linux has a single flag for both directions. After "DCB_fOutxCtsFlow=TRUE" alone has been
  // applied, reading back shows CTS flow and RTS handshake together.
  dcb_.fRtsControl = (t.c_cflag & CRTSCTS) ? kRtsHandshake : kRtsEnable;
  dcb_.fOutX = (t.c_iflag & IXON) ? 1 : 0;
  dcb_.fInX = (t.c_iflag & IXOFF) ? 1 : 0;
  switch (t.c_cflag & CSIZE) {
    case CS5: dcb_.ByteSize = 5; break;
    case CS6: dcb_.ByteSize = 6; break;
    case CS7: dcb_.ByteSize = 7; break;
    default: dcb_.ByteSize = 8; break;
  }
  // CMSPAR makes the parity bit constant, and PARODD then picks its value: set means mark (3),
  // clear means space (4). Without CMSPAR the same flag picks odd (1) or even (2).
  if (!(t.c_cflag & PARENB))
    dcb_.Parity = 0;
  else if (t.c_cflag & CMSPAR)
    dcb_.Parity = static_cast<uint8_t>((t.c_cflag & PARODD) ? kMarkParity : kSpaceParity);
  else
    dcb_.Parity = static_cast<uint8_t>((t.c_cflag & PARODD) ? kOddParity : kEvenParity);
  dcb_.StopBits = static_cast<uint8_t>((t.c_cflag & CSTOPB) ? kTwoStopBits : 0);
  dcb_.XonChar = static_cast<char>(t.c_cc[VSTART]);
  dcb_.XoffChar = static_cast<char>(t.c_cc[VSTOP]);
  dcb_.EofChar = static_cast<char>(t.c_cc[VEOF]);
  return true;
}

void SCommIntfSession::SetPortState() {
  // All checks come before the port is touched, so a refused setting leaves the line as it was.
  // "DCB_ByteSize=4", for instance, is accepted into dcb_ and refused here.
  const char* refusal = nullptr;
  if (dcb_.ByteSize < 5 || dcb_.ByteSize > 8)
    refusal = "this byte size does not exist on this system";
  else if (dcb_.StopBits == kOne5StopBits)
    refusal = "1.5 stop bits do not exist on this system";
  else if (dcb_.StopBits > kTwoStopBits)
    refusal = "unknown stop bits";
  else if (dcb_.Parity > kSpaceParity)
    refusal = "unknown parity";
  else if (dcb_.BaudRate == 0)
    refusal = "a baud rate of 0 would hang the line up";
  termios2 t{};
  std::string reason = refusal ? refusal : "";
  // Starts from the port's present settings, so the fields not handled below keep their values.
  if (!refusal && ioctl(fd_, TCGETS2, &t) != 0) reason = GetErrorText(errno);
  if (reason.empty()) {
    MakeRaw(t);
    // Size and speed are codes of several bits and have to be cleared before the new ones are
    // added: CS7 or-ed onto CS8 would still read as CS8.
    t.c_cflag &=
        ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD);
    t.c_cflag |= SizeFlag(dcb_.ByteSize);
    switch (dcb_.Parity) {
      case kOddParity: t.c_cflag |= PARENB | PARODD; break;
      case kEvenParity: t.c_cflag |= PARENB; break;
      case kMarkParity: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
      case kSpaceParity: t.c_cflag |= PARENB | CMSPAR; break;
      default: break;
    }
    // This switches on the checking of received bytes; whether a parity bit exists on the line at
    // all is decided by dcb_.Parity above.
    if (dcb_.fParity) t.c_iflag |= INPCK;
    if (dcb_.StopBits == kTwoStopBits) t.c_cflag |= CSTOPB;
    if (dcb_.fOutxCtsFlow || dcb_.fRtsControl == kRtsHandshake) t.c_cflag |= CRTSCTS;
    if (dcb_.fOutX) t.c_iflag |= IXON;
    if (dcb_.fInX) t.c_iflag |= IXOFF;
    // A zero character counts as "not given" and leaves the port's own XON or XOFF character in
    // place.
    if (dcb_.XonChar) t.c_cc[VSTART] = static_cast<cc_t>(dcb_.XonChar);
    if (dcb_.XoffChar) t.c_cc[VSTOP] = static_cast<cc_t>(dcb_.XoffChar);
    // The standard speeds by their codes, any other through BOTHER.
    t.c_cflag |= SpeedFlag(dcb_.BaudRate);
    t.c_ispeed = dcb_.BaudRate;
    t.c_ospeed = dcb_.BaudRate;
    // Recorded before the call, so it holds what was asked for even when the kernel refuses it.
    lastApplied_ = {true, t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag, t.c_ispeed, t.c_ospeed};
    if (ioctl(fd_, TCSETS2, &t) != 0) reason = GetErrorText(errno);
  }
  if (!reason.empty()) {
    SMailBox::Printf(ServerLog, kCommInterfaceSource, mlError,
                     "SetCommState: Unable to configure the serial port. Error '%s'.",
                     reason.c_str());
    return;
  }
  SetModemLine(fd_, TIOCM_DTR, dcb_.fDtrControl != 0);
  // Under handshake the driver moves RTS itself and a fixed level would interfere. Of the other
  // modes 0 drops the line, while both ENABLE and TOGGLE raise it.
  if (dcb_.fRtsControl != kRtsHandshake) SetModemLine(fd_, TIOCM_RTS, dcb_.fRtsControl != 0);
}

// Acts on the current settings but is not stored in options_, so Open() does not replay these
// options.
void SCommIntfSession::ApplyOptions(std::string_view options) { ParseOptions(options); }

void SCommIntfSession::ParseOptions(std::string_view text) {
  // Pieces take effect from left to right. In "DCB_BaudRate=CBR_9600;DCB_Set" the speed reaches
  // the port; with the two swapped it would stay in dcb_.
  for (const std::string& piece : SplitList(text, ";")) {
    const std::size_t equals = piece.find('=');
    const std::string_view whole(piece);
    // Without a "=" the position is npos and substr takes the whole piece as the key, which is how
    // "LIST" and "DCB_Set" arrive with an empty value.
    const std::string_view key = Trim(whole.substr(0, equals));
    const std::string_view value =
        equals == std::string::npos ? std::string_view() : Trim(whole.substr(equals + 1));
    // An empty piece (a ";" at the end) is no key.
    if (key.empty() && value.empty()) continue;
    ApplyOptions(key, value);
  }
}

void SCommIntfSession::LogList() {
  SMailBox::Printf(ServerLog, kCommInterfaceSource, mlNotice, "Syntax: key=val;key1=val1 ...");
  SMailBox::Printf(ServerLog, kCommInterfaceSource, mlNotice, "To get help: key=?");
  SMailBox::Printf(ServerLog, kCommInterfaceSource, mlNotice, "List of keys:");
  for (const char* name : kKeyNames)
    SMailBox::Printf(ServerLog, kCommInterfaceSource, mlNotice, "%s", name);
}

void SCommIntfSession::ApplyOptions(std::string_view key, std::string_view value) {
  if (key == "LIST" || key == "list") {
    LogList();
  } else if (key == "DCB_BaudRate") {
    if (const SNamedValue* v = Find(kBaudRates, value))
      dcb_.BaudRate = v->Value;
    else
      SMailBox::Printf(ServerLog, kCommInterfaceSource, mlNotice,
                       "Baud rate. CBR_256000...CBR_110");
  } else if (std::find(std::begin(kFlagKeys), std::end(kFlagKeys), key) != std::end(kFlagKeys)) {
    // Any text IsTrueString does not accept switches the flag off; there is no message for a
    // misspelt value.
    SetFlag(dcb_, key, IsTrueString(value) ? 1 : 0);
  } else if (key == "DCB_fDtrControl") {
    // An unknown name, here and for RTS, byte size, parity and stop bits, is passed over silently
    // and the old value stays. Only the baud rate answers with a hint.
    if (const SNamedValue* v = Find(kDtrControls, value)) dcb_.fDtrControl = v->Value;
  } else if (key == "DCB_fRtsControl") {
    if (const SNamedValue* v = Find(kRtsControls, value)) dcb_.fRtsControl = v->Value;
  } else if (key == "DCB_ByteSize") {
    if (const SNamedValue* v = Find(kByteSizes, value))
      dcb_.ByteSize = static_cast<uint8_t>(v->Value);
  } else if (key == "DCB_Parity") {
    if (const SNamedValue* v = Find(kParities, value)) dcb_.Parity = static_cast<uint8_t>(v->Value);
  } else if (key == "DCB_StopBits") {
    if (const SNamedValue* v = Find(kStopBits, value))
      dcb_.StopBits = static_cast<uint8_t>(v->Value);
  } else if (key == "DCB_Set") {
    // The value is ignored. Before the port is open this does nothing, and Open() makes up for it
    // by parsing options_ again.
    if (kind_ == kSerial && fd_ >= 0) SetPortState();
  } else if (key == "TMO_ReadIntervalTimeout") {
    // The word MAXDWORD is understood for the interval alone. The other time-outs go straight to
    // AtolDword, where it would read as 0; "-1" gives them the same value.
    timeouts_.ReadIntervalTimeout = value == "MAXDWORD" ? kMaxDword : AtolDword(value);
  } else if (key == "TMO_ReadTotalTimeoutMultiplier") {
    timeouts_.ReadTotalTimeoutMultiplier = AtolDword(value);
  } else if (key == "TMO_ReadTotalTimeoutConstant") {
    timeouts_.ReadTotalTimeoutConstant = AtolDword(value);
  } else if (key == "TMO_WriteTotalTimeoutMultiplier") {
    timeouts_.WriteTotalTimeoutMultiplier = AtolDword(value);
  } else if (key == "TMO_WriteTotalTimeoutConstant") {
    timeouts_.WriteTotalTimeoutConstant = AtolDword(value);
  } else if (key == "TMO_Set") {
    // The port holds no time-outs of its own here: the reads and writes use these.
    if (kind_ == kSerial && fd_ >= 0) portTimeouts_ = timeouts_;
  } else {
    const std::string name(key);
    SMailBox::Printf(ServerLog, kCommInterfaceSource, mlWarning, "Unknown key %s.", name.c_str());
  }
}

std::string SCommIntfSession::DumpDCB(const DCB& dcb) {
  std::string out;
  auto line = [&out](const char* label, const std::string& value) {
    out += label;
    out += value;
    out += "; \n";
  };
  auto flag = [](uint32_t bit) { return std::string(bit ? "TRUE" : "FALSE"); };
  auto hex = [](uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return std::string(text);
  };
  // Sign-extends as a conversion to int does: where char is signed, the byte 0xFF is shown as
  // "ffffffff", not "ff".
  auto widened = [](char c) { return static_cast<uint32_t>(static_cast<int32_t>(c)); };
  line("DWORD DCBlength ", std::to_string(dcb.DCBlength));
  line("DWORD BaudRate ", std::to_string(dcb.BaudRate));
  line("DWORD fBinary: 1 ", flag(dcb.fBinary));
  line("DWORD fParity: 1 ", flag(dcb.fParity));
  line("DWORD fOutxCtsFlow:1 ", flag(dcb.fOutxCtsFlow));
  line("DWORD fOutxDsrFlow:1 ", flag(dcb.fOutxDsrFlow));
  line("DWORD fDtrControl:2 ", std::to_string(dcb.fDtrControl));
  line("DWORD fDsrSensitivity:1 ", flag(dcb.fDsrSensitivity));
  line("DWORD fTXContinueOnXoff:1 ", flag(dcb.fTXContinueOnXoff));
  line("DWORD fOutX: 1 ", flag(dcb.fOutX));
  line("DWORD fInX: 1 ", flag(dcb.fInX));
  line("DWORD fErrorChar: 1 ", flag(dcb.fErrorChar));
  line("DWORD fNull: 1 ", flag(dcb.fNull));
  line("DWORD fRtsControl:2 ", std::to_string(dcb.fRtsControl));
  line("DWORD fAbortOnError:1 ", flag(dcb.fAbortOnError));
  line("DWORD fDummy2:17 ", std::to_string(dcb.fDummy2));
  // The 16-bit fields are shown as signed numbers, so 65535 prints as -1.
  line("WORD wReserved ", std::to_string(static_cast<int16_t>(dcb.wReserved)));
  line("WORD XonLim ", std::to_string(static_cast<int16_t>(dcb.XonLim)));
  line("WORD XoffLim ", std::to_string(static_cast<int16_t>(dcb.XoffLim)));
  line("BYTE ByteSize ", std::to_string(dcb.ByteSize));
  line("BYTE Parity ", std::to_string(dcb.Parity));
  line("BYTE StopBits ", std::to_string(dcb.StopBits));
  // The cast through signed char gives the same number on platforms where plain char is unsigned.
  line("char XonChar ", std::to_string(static_cast<int>(static_cast<signed char>(dcb.XonChar))));
  line("char XoffChar ", std::to_string(static_cast<int>(static_cast<signed char>(dcb.XoffChar))));
  line("char ErrorChar 0x", hex(widened(dcb.ErrorChar)));
  line("char EofChar 0x", hex(widened(dcb.EofChar)));
  line("char EvtChar 0x", hex(widened(dcb.EvtChar)));
  line("WORD wReserved1 ", hex(dcb.wReserved1));
  return out;
}

std::string SCommIntfSession::GetStateText() {
  if (kind_ != kSerial || fd_ < 0) return {};
  // Refreshes dcb_ from the port before the dump, so the text shows the line as it is. Port
  // settings parsed but not yet applied with DCB_Set are overwritten by this.
  if (!ReadPortState()) return {};
  return DumpDCB(dcb_);
}

bool SCommIntfSession::RawWrite(const char* bytes, std::size_t length,
                                const SWriteOptions& /*options*/) {
  lastError_.clear();
  if (fd_ < 0) {
    Failure(STransfer::kWrite, GetErrorText(EBADF), false);
    return false;
  }
  // One deadline covers the whole transfer; partial writes do not extend it.
  const auto deadline =
      Clock::now() + TotalTimeout(portTimeouts_.WriteTotalTimeoutMultiplier,
                                  portTimeouts_.WriteTotalTimeoutConstant, length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd_, bytes + done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN, or a write that took nothing, means the output queue is full and leads to the wait
    // below. Other errors end the transfer, and EIO or ENODEV mean the device is gone, so Failure
    // also closes the port.
    if (n < 0 && errno != EAGAIN) {
      const int code = errno;
      Failure(STransfer::kWrite, GetErrorText(code), code == EIO || code == ENODEV);
      return false;
    }
    const int wait = RemainingMs(Clock::now(), deadline);
    pollfd p[2] = {{fd_, POLLOUT, 0}, {SSessionStop::Descriptor(), POLLIN, 0}};
    // With no time left poll() is skipped and the result is treated as a time-out. A negative
    // result falls through to the loop, where the next write shows whether the port still works.
    const int ready = wait == 0 ? 0 : ::poll(p, p[1].fd >= 0 ? 2 : 1, wait);
    // Tested before the time-out, so a stop is reported as such. The port stays open, and part of
    // the data may already have been sent.
    if (SSessionStop::Raised()) {
      Failure(STransfer::kWrite, "stopped", false);
      return false;
    }
    if (ready == 0) {
      // What is not written by the time-out is a failed write, not a short one.
      Failure(STransfer::kWrite, GetErrorText(ETIMEDOUT), false);
      return false;
    }
  }
  return true;
}

bool SCommIntfSession::RawRead(char* buffer, std::size_t& length, const SReadOptions& /*options*/) {
  lastError_.clear();
  if (fd_ < 0) lastError_ = GetErrorText(EBADF);
  if (fd_ < 0 || !buffer || length == 0) return false;
  // On entry length is the buffer size, on return the number of bytes read: a buffer of 256 takes
  // 255 at most. A length of 0 was refused above, or this would wrap around.
  const std::size_t room = length - 1;  // the terminating zero stays in the buffer
  const COMMTIMEOUTS& t = portTimeouts_;
  // The Win32 rules: MAXDWORD interval without totals returns at once with
  // what is there; MAXDWORD interval and multiplier with a constant waits
  // for the first byte only; otherwise a total and an interval limit.
  const bool atOnce = t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == 0 &&
                      t.ReadTotalTimeoutConstant == 0;
  // Handled apart from the normal total, since a multiplier of MAXDWORD times 255 bytes would mean
  // a wait of over 34 years.
  const bool firstByte = t.ReadIntervalTimeout == kMaxDword &&
                         t.ReadTotalTimeoutMultiplier == kMaxDword &&
                         t.ReadTotalTimeoutConstant > 0 && t.ReadTotalTimeoutConstant < kMaxDword;
  const auto start = Clock::now();
  // The total counts the room in the buffer, not the expected reply: multiplier 10, constant 100
  // and room for 255 bytes give 2650 ms.
  const auto total =
      firstByte ? Clock::duration(std::chrono::milliseconds(t.ReadTotalTimeoutConstant))
                : TotalTimeout(t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant, room);
  const auto deadline = start + total;
  const bool useInterval = t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != kMaxDword;
  const auto interval = std::chrono::milliseconds(t.ReadIntervalTimeout);
  std::size_t got = 0;
  Clock::time_point lastByte = start;
  lateReplyPossible_ = false;
  // Tells FlushInput() how long a silence has to last before a late reply is no longer expected;
  // an endless wait is capped.
  lastReadWaitMs_ = static_cast<uint32_t>(std::min<int64_t>(
      std::chrono::ceil<std::chrono::milliseconds>(total).count(), kForeverCapMs));
  while (got < room) {
    // Reads before any waiting, so bytes already received are returned even in the mode that never
    // waits.
    const ssize_t n = ::read(fd_, buffer + got, room - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      lastByte = Clock::now();
      continue;
    }
    // A terminal without data says 0 (it never blocks here); a file is at its end.
    if (n == 0 && kind_ != kSerial) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      const int code = errno;
      length = 0;
      buffer[0] = '\0';
      Failure(STransfer::kRead, GetErrorText(code), code == EIO || code == ENODEV);
      return false;
    }
    // Reached once the line is empty, so all that had already arrived is in the buffer by now.
    if (atOnce || (firstByte && got > 0)) break;
    auto until = deadline;
    // The interval runs from the last byte and not before the first one. With an interval of 50
    // ms, a last byte at 300 ms and a total of 1000 ms, the read ends at 350 ms.
    if (useInterval && got > 0) until = std::min(until, lastByte + interval);
    const auto now = Clock::now();
    const int wait = RemainingMs(now, until);
    if (wait == 0) {
      // Out of time, not a pause after a whole reply: the reply (or its
      // rest) may still come, and must not pass for the next one.
      lateReplyPossible_ = now >= deadline;
      break;
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {SSessionStop::Descriptor(), POLLIN, 0}};
    const int ready = ::poll(p, p[1].fd >= 0 ? 2 : 1, wait);
    if (ready < 0 && errno != EINTR) break;
    if (SSessionStop::Raised()) {
      // A stopped read gives up the bytes it had already taken. The rest of that reply may still
      // arrive, so the next FlushInput() is told to wait for it.
      length = 0;
      buffer[0] = '\0';
      lateReplyPossible_ = true;
      Failure(STransfer::kRead, "stopped", false);
      return false;
    }
    if (ready > 0 && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
      // The line hung up: what came before it is the reply; nothing is a failure.
      if (got > 0) break;
      length = 0;
      buffer[0] = '\0';
      Failure(STransfer::kRead, GetErrorText(EIO), true);
      return false;
    }
  }
  // Running out of time is not a failure here: the result is true, and a length of 0 tells the
  // caller that nothing came.
  buffer[got] = '\0';
  length = got;
  return true;
}
