/*
 * Writes the data lines and reads the data and status lines of parallel ports, through the Linux
 * ppdev driver or through a port I/O object made by a replaceable factory. A session turns its
 * text keys into a port, an address and two masks, and passes its transfers to the interface. The
 * interface keeps an address and a shadow of the last output for each port, under one mutex, and
 * calls the port I/O with the address. A port must therefore be chosen, and so opened, before
 * transfers reach it. Sessions on one port share its shadow, which lets each change its own lines
 * only.
 */
#include "interfaces/lpt_binary.h"

#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/ini_file.h"
#include "core/mail_box.h"
#include "framework/local_ports.h"

namespace {

constexpr const char* kLptBinarySource = "SLPTBinaryInterface";
constexpr const char* kSessionSource = "SLPTBinary";
constexpr uint16_t kStatusOffset = 1;
// Status lines a session may read: the five of the standard status register.
constexpr int32_t kStatusLines = 0xF8;

// Built at the first call, so a factory can be set even during static initialization of another
// source file.
std::mutex& FactoryMutex() {
  static std::mutex m;
  return m;
}

SLPTBinaryInterface::SPortIoFactory& Factory() {
  static SLPTBinaryInterface::SPortIoFactory factory;  // guarded by FactoryMutex()
  return factory;
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// KeyName("Port", 2) gives "Port2"; a number of 0 or less gives the bare "Port".
std::string KeyName(const char* stem, int32_t number) {
  return number > 0 ? stem + std::to_string(number) : std::string(stem);
}

bool Has(std::string_view name, std::string_view part) {
  return name.find(part) != std::string_view::npos;
}

}  // namespace

// ---------------------------------------------------------------------------
// SPpdevPortIo

SPpdevPortIo::SPpdevPortIo() = default;

// The claim is given back while the descriptor is still open, since the ioctl needs it.
SPpdevPortIo::~SPpdevPortIo() {
  for (SPort& port : ports_) {
    if (port.Fd < 0) continue;
    ioctl(port.Fd, PPRELEASE);
    close(port.Fd);
  }
}

// Opens and claims a port once; a later call for the same index keeps the descriptor and only
// changes the address. The reason is filled when the open or the claim fails, and left alone for
// an index out of range.
bool SPpdevPortIo::OpenPort(int32_t index, uint16_t address, std::string& reason) {
  if (index < 0 || index >= static_cast<int32_t>(ports_.size())) return false;
  SPort& port = ports_[static_cast<std::size_t>(index)];
  if (port.Fd < 0) {
    const std::string path = LocalPorts().ParPort[static_cast<std::size_t>(index)];
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      reason = path + ": " + std::strerror(errno);
      return false;
    }
    // ppdev refuses data and status transfers on a port that is not claimed. The error text is
    // taken before close, which may change errno.
    if (ioctl(fd, PPCLAIM) != 0) {
      reason = path + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    port.Fd = fd;
  }
  // The address serves as the key Find looks for; the transfer itself goes through the descriptor.
  port.Address = address;
  return true;
}

SPpdevPortIo::SPort* SPpdevPortIo::Find(uint16_t base) {
  for (SPort& port : ports_)
    if (port.Fd >= 0 && port.Address == base) return &port;
  return nullptr;
}

// Tries the address as a data register, then as the status register one above a base: with a port
// at 378 hex, 379 hex reads its status. An address that fits no open port gives 0.
int16_t SPpdevPortIo::Inp32(uint16_t address) {
  unsigned char value = 0;
  if (SPort* data = Find(address)) {
    ioctl(data->Fd, PPRDATA, &value);
  } else if (SPort* status = Find(static_cast<uint16_t>(address - kStatusOffset))) {
    ioctl(status->Fd, PPRSTATUS, &value);
  }
  return static_cast<int16_t>(value);
}

// The data register is 8 bits wide, so just the low byte goes out. A write to an address with no
// open port is dropped.
void SPpdevPortIo::Out32(uint16_t address, uint16_t value) {
  SPort* port = Find(address);
  if (!port) return;
  unsigned char byte = static_cast<unsigned char>(value & 0xFF);
  ioctl(port->Fd, PPWDATA, &byte);
}

// ---------------------------------------------------------------------------
// SLPTBinaryInterface

SLPTBinaryInterface::SLPTBinaryInterface(SIniFileEx* /*ini*/) {
  SetName(kTypeName);
  LoadDriver();
}

SLPTBinaryInterface::~SLPTBinaryInterface() {
  // The sessions first: they write through the port I/O.
  CloseAllSessions();
  std::lock_guard lock(mutex_);
  io_.reset();
}

void SLPTBinaryInterface::LoadDriver() {
  SetLoaded(false);
  SPortIoFactory factory;
  {
    // The factory is copied under the lock and called after its release, so it may itself call
    // SetPortIoFactory without a deadlock.
    std::lock_guard lock(FactoryMutex());
    factory = Factory();
  }
  std::unique_ptr<IPortIo> io = factory ? factory() : std::make_unique<SPpdevPortIo>();
  if (!io) {
    SMailBox::Printf(ServerLog, kLptBinarySource, mlError, "Loading of port I/O is failed.");
    return;
  }
  // A missing direction is logged but does not stop the load; ReadPort and WritePort ask again at
  // each call.
  if (!io->CanRead())
    SMailBox::Printf(ServerLog, kLptBinarySource, mlError, "GetProcAddress for Inp32 Failed.");
  // The spelling is kept: it is the message users know.
  if (!io->CanWrite())
    SMailBox::Printf(ServerLog, kLptBinarySource, mlError, "GetProcAddress for Oup32 Failed.");
  {
    // The port I/O and the cleared shadow change under one lock, so no write can combine the new
    // object with old output bits.
    std::lock_guard lock(mutex_);
    io_ = std::move(io);
    shadow_.fill(0);
  }
  SetLoaded(true);
}

std::string SLPTBinaryInterface::GetSessionInfo(int32_t /*index*/) { return {}; }

std::unique_ptr<SInterfaceSession> SLPTBinaryInterface::CreateSession(std::string_view deviceName,
                                                                      SIniFileEx* ini,
                                                                      int32_t number) {
  if (!IsLoaded()) return nullptr;
  return std::make_unique<SLPTBinary>(this, number, deviceName, ini);
}

// Returns the previous factory so that a caller can put it back. The new one is used at the next
// LoadDriver; an interface already loaded keeps its port I/O.
SLPTBinaryInterface::SPortIoFactory SLPTBinaryInterface::SetPortIoFactory(SPortIoFactory factory) {
  std::lock_guard lock(FactoryMutex());
  return std::exchange(Factory(), std::move(factory));
}

bool SLPTBinaryInterface::ChoosePort(int32_t index, std::string& reason) {
  std::lock_guard lock(mutex_);
  if (index < 0 || index >= kPortCount || !io_) return false;
  const uint16_t address = index == 1 ? kLpt2Address : kLpt1Address;
  // Stored before the open, so GetAddress gives this address even when the port could not be
  // opened.
  address_[static_cast<std::size_t>(index)] = address;
  return io_->OpenPort(index, address, reason);
}

bool SLPTBinaryInterface::SetAddress(int32_t index, uint16_t address, std::string& reason) {
  std::lock_guard lock(mutex_);
  if (index < 0 || index >= kPortCount || !io_) return false;
  address_[static_cast<std::size_t>(index)] = address;
  return io_->OpenPort(index, address, reason);
}

uint16_t SLPTBinaryInterface::GetAddress(int32_t index) const {
  std::lock_guard lock(mutex_);
  return index >= 0 && index < kPortCount ? address_[static_cast<std::size_t>(index)] : 0;
}

uint32_t SLPTBinaryInterface::GetShadow(int32_t index) const {
  std::lock_guard lock(mutex_);
  return index >= 0 && index < kPortCount ? shadow_[static_cast<std::size_t>(index)] : 0;
}

// Replaces only the lines in the mask and takes the others from the shadow: with shadow F0, mask
// 0F and value 35 (all hexadecimal), F5 is written. The lock covers both the update and the
// output, otherwise two sessions on one port could send their bytes in the wrong order.
void SLPTBinaryInterface::WritePort(int32_t index, int32_t mask, int32_t value) {
  std::lock_guard lock(mutex_);
  if (index < 0 || index >= kPortCount || !io_ || !io_->CanWrite()) return;
  const auto i = static_cast<std::size_t>(index);
  const auto m = static_cast<uint32_t>(mask);
  shadow_[i] = (shadow_[i] & ~m) | (static_cast<uint32_t>(value) & m);
  io_->Out32(address_[i], static_cast<uint16_t>(shadow_[i]));
}

// Offset 0 is the data register and 1 the status register. The result 0 also stands for a bad
// index or a port I/O that cannot read.
int32_t SLPTBinaryInterface::ReadPort(int32_t index, uint16_t offset) {
  std::lock_guard lock(mutex_);
  if (index < 0 || index >= kPortCount || !io_ || !io_->CanRead()) return 0;
  return io_->Inp32(static_cast<uint16_t>(address_[static_cast<std::size_t>(index)] + offset));
}

// ---------------------------------------------------------------------------
// SLPTBinary

SLPTBinary::SLPTBinary(SLPTBinaryInterface* owner, int32_t number, std::string_view deviceName,
                       SIniFileEx* ini)
    : SInterfaceSession(owner, number, deviceName, ini), module_(owner) {
  // The port comes first: it sets port_ and the standard address, which the address key is
  // compared with and may replace.
  ReadConfigKey(ini, deviceName, KeyName("Port", number), "lpt1", true);
  // Without an address of its own the port keeps its standard one (lpt2 is
  // at 0x278): a default of 0x378 would drive lpt1 instead.
  const std::string address = KeyName("Address", number);
  if (ini && ini->ValueExists(deviceName, address))
    ReadConfigKey(ini, deviceName, address, "378", true);
  else
    DefineConfigKey(address, Hex(module_->GetAddress(port_)), {}, true);
  ReadConfigKey(ini, deviceName, KeyName("LPTmask", number), "ff", true);
  ReadConfigKey(ini, deviceName, KeyName("STATmask", number), "f8", true);
}

void SLPTBinary::Opened(bool open, const std::string& reason) {
  SetOpen(open);
  if (!open)
    SMailBox::Printf(ServerLog, kSessionSource, mlError, "Port lpt%d can not be opened. %s",
                     static_cast<int>(port_ + 1), reason.c_str());
}

// Names are matched by the part they contain, so numbered keys such as "LPTmask2" work too. After
// a known key is applied, its text is replaced by the setting in force: a mask that does not parse
// leaves the old mask and shows it. An unknown name changes nothing and returns null.
SConfigKey* SLPTBinary::DefineConfigKey(std::string_view name, std::string_view value,
                                        std::string_view /*help*/, bool apply) {
  std::string normal;
  SConfigKey* key = nullptr;
  uint32_t number = 0;
  std::string reason;
  if (Has(name, "Address")) {
    key = SInterfaceSession::DefineConfigKey(name, value,
                                             "LPT port [x (378 for lpt1, 278 for lpt2)]", apply);
    if (port_ >= 0 && ParseHex(value, number)) {
      // The port is open at its address already; a new one opens it again.
      const auto address = static_cast<uint16_t>(number);
      if (address != module_->GetAddress(port_))
        Opened(module_->SetAddress(port_, address, reason), reason);
      normal = Hex(module_->GetAddress(port_));
    }
  } else if (Has(name, "LPTmask")) {
    key = SInterfaceSession::DefineConfigKey(name, value, "[x bit mask]", apply);
    if (ParseHex(value, number)) lptMask_ = static_cast<int32_t>(number);
    normal = Hex(static_cast<uint32_t>(lptMask_));
  } else if (Has(name, "STATmask")) {
    key = SInterfaceSession::DefineConfigKey(name, value, "[x status bit mask]", apply);
    // Bits outside the five status lines are dropped, so "ff" is kept and shown as "f8".
    if (ParseHex(value, number)) statMask_ = static_cast<int32_t>(number) & kStatusLines;
    normal = Hex(static_cast<uint32_t>(statMask_));
  } else if (Has(name, "Port")) {
    key =
        SInterfaceSession::DefineConfigKey(name, value, "LPT port [(lpt1)/lpt2/lpt3/lpt4]", apply);
    port_ = ParsePort(value);
    // Opened takes the reason by reference, so it sees the text ChoosePort writes, whichever
    // argument is evaluated first.
    Opened(module_->ChoosePort(port_, reason), reason);
    // Written as it is read, in hexadecimal: "lpt10" would read back as lpt1.
    normal = "lpt" + Hex(static_cast<uint32_t>(port_ + 1));
  }
  if (key && !normal.empty()) key->Value = normal;
  return key;
}

// Lines outside lptMask_ keep their last written state; on a closed session the value is dropped.
void SLPTBinary::WriteData(int32_t value) {
  if (IsOpen()) module_->WritePort(port_, lptMask_, value);
}

int32_t SLPTBinary::ReadData() { return IsOpen() ? module_->ReadPort(port_, 0) & lptMask_ : 0; }

int32_t SLPTBinary::ReadStatus() {
  return IsOpen() ? module_->ReadPort(port_, kStatusOffset) & statMask_ : 0;
}

// Reads hexadecimal digits after optional blanks and stops at the first other character, so "378h"
// gives 378 hex. Without a digit it returns false and leaves value untouched.
bool SLPTBinary::ParseHex(std::string_view text, uint32_t& value) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  // The prefix is skipped only when a digit follows it; a bare "0x" is read as the digit 0.
  if (at + 1 < text.size() && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X') &&
      at + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[at + 2])))
    at += 2;
  uint64_t v = 0;
  std::size_t digits = 0;
  for (; at < text.size() && std::isxdigit(static_cast<unsigned char>(text[at])); ++at, ++digits) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
    v = v * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    // Holding the value at 32 bits after each digit also keeps the next multiplication by 16
    // within 64 bits, however long the text is.
    if (v > UINT32_MAX) v = UINT32_MAX;  // held, as a number too long for the word
  }
  if (digits == 0) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// Gives the index from 0: "lpt2" becomes 1. Text without the lower-case "lpt", without a number or
// with one out of range gives 0, the first port, so the result is a valid index in each case.
int32_t SLPTBinary::ParsePort(std::string_view text) {
  uint32_t n = 0;
  if (text.substr(0, 3) == "lpt") ParseHex(text.substr(3), n);
  // Signed and wider than n, so that 0 becomes -1 and fails the range test instead of wrapping.
  const int64_t index = static_cast<int64_t>(n) - 1;
  return index >= 0 && index < SLPTBinaryInterface::kPortCount ? static_cast<int32_t>(index) : 0;
}
