/*
 * Drives one TCP connection per session with asynchronous asio operations that are run on the
 * calling thread, so that a wait can end at a deadline or a stop. Setting the address through
 * DefineConfigKey records it and can raise a pending flag; the next WriteBinary or ReadBinary
 * takes the flag and connects before it transfers. Connect fills io_, socket_ and fd_, Close
 * clears them, and a transfer that fails midway closes the connection. The interface collects the
 * addresses its sessions were constructed with, and later address changes are checked against that
 * set.
 */
#include "interfaces/tcpip_interface.h"

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/mail_box.h"
#include "core/text_utils.h"
#include "core/units.h"
#include "framework/local_ports.h"

namespace {

constexpr const char* kTcpipInterfaceSource = "TCPIP";

constexpr const char* kIPKey = "IP";
constexpr const char* kPortKey = "Port";
constexpr const char* kConnectTimeoutKey = "ConnectTimeOut";
constexpr const char* kReadTimeoutKey = "ReadTimeOut";
constexpr const char* kTcpipWriteProcKey = "TextWriteProc";
constexpr const char* kTcpipReadProcKey = "TextReadProc";

constexpr const char* kIPHelp = "The device server IP.";
constexpr const char* kPortHelp = "Port [n].";
constexpr const char* kConnectTimeoutHelp = "Time-out of connecting,\ntime in s";
constexpr const char* kReadTimeoutHelp = "Time-out of a binary read or write,\ntime in s";

constexpr std::string_view kBlanks = " \t\r\n";

// Storing and looking up both use this exact text, so "server" with 1001 is found only as
// "server:1001". A host containing a colon (IPv6) is bracketed to keep its end apart from the
// port.
std::string AddressText(const std::string& host, int32_t port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

void LogTransferFailure() {
  // The read's failure has the write's text: drivers and users know it so.
  SMailBox::Print(ServerLog, kTcpipInterfaceSource, mlNotice, "WriteBinary. Unknown error.");
}

}  // namespace

// ---------------------------------------------------------------------------
// STCPIPInterface

STCPIPInterface::STCPIPInterface() {
  SetName(kTypeName);
  SetLoaded(true);
}

// Called here because the base destructor would run only after configured_ and its mutex are gone,
// while sessions hold a raw pointer to this object.
STCPIPInterface::~STCPIPInterface() { CloseAllSessions(); }

std::unique_ptr<SInterfaceSession> STCPIPInterface::CreateSession(std::string_view deviceName,
                                                                  SIniFileEx* ini, int32_t number) {
  return std::make_unique<STCPIPSession>(this, number, deviceName, ini);
}

void STCPIPInterface::AddConfiguredAddress(const std::string& address) {
  std::lock_guard lock(addressesMutex_);
  configured_.insert(address);
}

bool STCPIPInterface::IsConfiguredAddress(const std::string& address) const {
  std::lock_guard lock(addressesMutex_);
  return configured_.count(address) != 0;
}

// ---------------------------------------------------------------------------
// STCPIPSession

STCPIPSession::STCPIPSession(STCPIPInterface* owner, int32_t number, std::string_view deviceName,
                             SIniFileEx* ini)
    : STextBasedInterfaceSession(owner, number, deviceName, ini), owner_(owner) {
  SetDefaultOptions(NewWriteOptions(false), NewReadOptions(false));
  const std::string section(deviceName);
  // Session 0 reads "TextWriteProc" and session 2 "TextWriteProc2"; the address and time-out keys
  // have no suffix, so the sessions of one device read the same ones.
  const std::string suffix = number > 0 ? std::to_string(number) : std::string();
  ReadConfigKey(ini, section, kIPKey, "", false);
  // The time-outs are in place before "Port" connects.
  ReadConfigKey(ini, section, kConnectTimeoutKey, "5 s", false);
  ReadConfigKey(ini, section, kReadTimeoutKey, "5 s", false);
  ReadConfigKey(ini, section, kPortKey, "1001", true);
  ReadConfigKey(ini, section, std::string(kTcpipWriteProcKey) + suffix, "", false);
  ReadConfigKey(ini, section, std::string(kTcpipReadProcKey) + suffix, "_A,A_,LFCR", false);
  if (owner_) owner_->AddConfiguredAddress(AddressText(GetIP(), GetPort()));
  // Set last: while it is false DefineConfigKey takes an address unchecked, and from here on a new
  // one must pass AddressAllowed.
  made_ = true;
}

std::string STCPIPSession::GetIP() const {
  std::lock_guard lock(addressMutex_);
  return ip_;
}

int32_t STCPIPSession::GetPort() const {
  std::lock_guard lock(addressMutex_);
  return port_;
}

bool STCPIPSession::AddressAllowed(const std::string& host, int32_t port) const {
  const std::string address = AddressText(host, port);
  if ((owner_ && owner_->IsConfiguredAddress(address)) || LocalPorts().IsHostAllowed(host, port))
    return true;
  SMailBox::Printf(ServerLog, kTcpipInterfaceSource, mlNotice,
                   "%s: address %s refused: neither the configuration names it nor [Ports] "
                   "AllowedHosts allows it.",
                   GetName().c_str(), address.c_str());
  return false;
}

STCPIPSession::~STCPIPSession() { Close(); }

// Reads an optional sign and the leading digits, ignoring what follows: " -12abc" gives -12, and a
// text without digits gives 0.
int32_t STCPIPSession::ParsePort(std::string_view text) {
  text = Trim(text, kBlanks);
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  int64_t value = 0;
  // One above the int32 maximum, so that "-2147483648" survives the negation exactly. Capping at
  // every digit also keeps value * 10 far inside int64, however long the text.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos)
    value = std::min(value * 10 + (text[pos] - '0'), kLimit);
  if (negative) value = -value;
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

int32_t STCPIPSession::ParseTimeout(std::string_view text, std::string& normalised) {
  const double seconds = static_cast<double>(ParseValueWithUnitOr(text, "s", 0));
  // Rounds to the nearest millisecond: 0.0126 s becomes 13. 0.0004 s rounds to 0 and so takes the
  // default of 5000.
  double ms = std::floor(seconds * 1000 + 0.5);
  // Non-finite and oversized values are replaced before the cast below, since converting a double
  // outside int32's range is undefined.
  if (!std::isfinite(ms) || ms < 1) ms = kDefaultTimeoutMs;
  ms = std::min(ms, static_cast<double>(std::numeric_limits<int32_t>::max()));
  const auto result = static_cast<int32_t>(ms);
  // Built from the rounded result, not from the input, so the key shows the time really in use.
  normalised = FormatWithPrefix(result * 0.001, "s", -3, -3, true);
  return result;
}

SConfigKey* STCPIPSession::DefineConfigKey(std::string_view name, std::string_view value,
                                           std::string_view help, bool apply) {
  const std::string_view stripped = Trim(value, kBlanks);
  SConfigKey* key = nullptr;
  std::string normalised;
  // The time keys first: "ReadTimeOut" must not count as "IP" or "Port".
  if (name.find(kConnectTimeoutKey) != std::string_view::npos) {
    key = SInterfaceSession::DefineConfigKey(name, stripped, kConnectTimeoutHelp, apply);
    connectTimeout_ = std::min(ParseTimeout(stripped, normalised), kMaxConnectTimeoutMs);
    // Parsed again only for its text: 20 s is cut to 10000 ms, and the key must show the cut value
    // rather than the one entered.
    ParseTimeout(std::to_string(connectTimeout_) + " ms", normalised);
    key->Value = normalised;
    return key;
  }
  if (name.find(kReadTimeoutKey) != std::string_view::npos) {
    key = SInterfaceSession::DefineConfigKey(name, stripped, kReadTimeoutHelp, apply);
    readTimeout_ = ParseTimeout(stripped, normalised);
    key->Value = normalised;
    return key;
  }
  const bool isIP = name.find(kIPKey) != std::string_view::npos;
  // Other keys go to the base class with their value untrimmed.
  if (!isIP && name.find(kPortKey) == std::string_view::npos)
    return STextBasedInterfaceSession::DefineConfigKey(name, value, help, apply);
  // One key changes half of the address, and the check sees it joined with the current other half.
  // Going from a:1 to b:2 by "IP" first therefore needs b:1 to be allowed too.
  std::string ip = GetIP();
  int32_t port = GetPort();
  if (isIP)
    ip = stripped;
  else
    port = ParsePort(stripped);
  // A refused address leaves the key showing (and saving) the one in use.
  if (made_ && !AddressAllowed(ip, port)) {
    ip = GetIP();
    port = GetPort();
  }
  key = SInterfaceSession::DefineConfigKey(name, isIP ? ip : std::to_string(port),
                                           isIP ? kIPHelp : kPortHelp, apply);
  {
    // GetIP and GetPort lock this same non-recursive mutex, so they must not be called inside this
    // block.
    std::lock_guard lock(addressMutex_);
    ip_ = ip;
    port_ = port;
  }
  // Raised after the address is stored; the other way round, a transfer could take the flag and
  // connect to the old address.
  if (apply) connectPending_.store(true);
  return key;
}

bool STCPIPSession::IsOpen() const {
  // Open means connected: a session whose address was just set is not open
  // before its connect has succeeded.
  return STextBasedInterfaceSession::IsOpen() && fd_.load() >= 0;
}

// Looks through the atomic descriptor alone, never socket_, which the device thread may be
// replacing. The zero poll time-out keeps it from waiting.
bool STCPIPSession::PeerGone() const {
  const int fd = fd_.load();
  if (fd < 0 || !STextBasedInterfaceSession::IsOpen()) return false;
  // POLLRDHUP is reported only when asked for, unlike the POLLHUP, POLLERR and POLLNVAL tested
  // below.
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  // Bytes nobody asked for are no sign the server went; an end of stream is.
  char byte = 0;
  // MSG_PEEK leaves the byte in the stream for the next read. Only a result of 0 means end of
  // stream; an error of -1 does not count as gone.
  return (p.revents & POLLIN) && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void STCPIPSession::Close() {
  SetOpen(false);
  // Cleared before the descriptor is closed, because the system may give the same number to
  // another file afterwards.
  fd_.store(-1);
  if (socket_) {
    asio::error_code ignored;
    socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_->close(ignored);
    socket_.reset();
  }
  // Released after the socket, which refers to its io_context until destroyed.
  io_.reset();
}

bool STCPIPSession::ConnectIfPending() {
  // True also when nothing is pending and the session is closed, which is why callers test IsOpen
  // as well.
  if (connectPending_.exchange(false)) return Connect();
  return true;
}

bool STCPIPSession::RunFor(bool& done, int32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done && !SSessionStop::Raised()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) break;
    io_->run_for(std::min<std::chrono::steady_clock::duration>(
        left, std::chrono::milliseconds(SSessionStop::kSliceMs)));
    if (io_->stopped()) break;  // no work left: the handler has run or never will
  }
  // True says only that the handler ran; whether the operation succeeded is in the caller's error
  // code.
  if (done) return true;
  // Out of time: closing aborts the operation, which then finishes with its
  // error before its state goes out of scope.
  asio::error_code ignored;
  if (socket_) socket_->close(ignored);
  // A stopped context would make run() return at once without calling the aborted handler.
  io_->restart();
  io_->run();
  return false;
}

bool STCPIPSession::Failed() {
  // A short transfer leaves the stream out of frame: closed until the next connect.
  Close();
  LogTransferFailure();
  return false;
}

bool STCPIPSession::Connect() {
  Close();
  // Cleared before the address is read, so an address set during the connect raises the flag again
  // and the next transfer reconnects.
  connectPending_.store(false);
  const std::string ip = GetIP();
  const int32_t port = GetPort();
  try {
    io_ = std::make_unique<asio::io_context>();
    asio::ip::tcp::resolver resolver(*io_);
    const auto endpoints = resolver.resolve(ip, std::to_string(port));
    socket_ = std::make_unique<asio::ip::tcp::socket>(*io_);
    bool done = false;
    asio::error_code result;
    // Tries the resolved endpoints in turn until one connects; connectTimeout_ covers all these
    // attempts together.
    asio::async_connect(*socket_, endpoints,
                        [&](const asio::error_code& ec, const asio::ip::tcp::endpoint&) {
                          result = ec;
                          done = true;
                        });
    if (!RunFor(done, connectTimeout_)) result = asio::error::timed_out;
    // Thrown so that resolver, connect and option errors all end in the one handler that closes
    // and logs.
    if (result) throw asio::system_error(result);
    // Turns off Nagle's algorithm, so a short command is not held back to be joined with later
    // data.
    socket_->set_option(asio::ip::tcp::no_delay(true));
    fd_.store(socket_->native_handle());
    SetOpen(true);
    return true;
  } catch (const std::exception&) {
    Close();
    SMailBox::Printf(ServerLog, kTcpipInterfaceSource, mlNotice,
                     "Connection to %s@%i is not established. Unknown error.", ip.c_str(),
                     static_cast<int>(port));
    return false;
  }
}

void STCPIPSession::FlushInput() {
  if (!IsOpen()) return;
  asio::error_code ec;
  // Drains in pieces: 10000 waiting bytes take reads of 4096, 4096 and 1808.
  std::vector<uint8_t> sink(4096);
  // Only what has arrived: a reply still under way is the server's to finish.
  for (std::size_t n = socket_->available(ec); !ec && n > 0; n = socket_->available(ec)) {
    socket_->non_blocking(true, ec);
    const std::size_t got =
        socket_->read_some(asio::buffer(sink.data(), std::min(n, sink.size())), ec);
    socket_->non_blocking(false, ec);
    // Restoring the blocking mode has overwritten the read's ec, so a failed read shows here as
    // got == 0.
    if (ec || got == 0) break;
  }
}

bool STCPIPSession::WriteBinary(const void* header, std::size_t headerLength, const void* data,
                                std::size_t dataLength) {
  if (!ConnectIfPending() || !IsOpen()) {
    LogTransferFailure();
    return false;
  }
  // Header and data go out in one gathered write without being copied; RunFor finishes or aborts
  // it before the caller's memory can go away.
  std::vector<asio::const_buffer> buffers;
  if (header && headerLength > 0) buffers.push_back(asio::buffer(header, headerLength));
  if (data && dataLength > 0) buffers.push_back(asio::buffer(data, dataLength));
  if (buffers.empty()) return true;
  bool done = false;
  asio::error_code result;
  // The previous operation left the context stopped when it ran out of work; without a restart
  // run_for would return at once and the transfer would fail.
  io_->restart();
  asio::async_write(*socket_, buffers, [&](const asio::error_code& ec, std::size_t) {
    result = ec;
    done = true;
  });
  if (!RunFor(done, readTimeout_) || result) return Failed();
  return true;
}

bool STCPIPSession::ReadBinary(void* buffer, std::size_t& count, int32_t timeoutMs) {
  if (!ConnectIfPending() || !IsOpen() || !buffer) {
    LogTransferFailure();
    return false;
  }
  // An empty read succeeds, but only after any pending connect has been made.
  if (count == 0) return true;
  bool done = false;
  asio::error_code result;
  io_->restart();
  asio::async_read(*socket_, asio::buffer(buffer, count),
                   [&](const asio::error_code& ec, std::size_t) {
                     result = ec;
                     done = true;
                   });
  // async_read ends when the buffer is full or on an error, so a stream ending early fails too. A
  // time-out of 0 has no time left at the first check and fails, closing the connection.
  if (!RunFor(done, timeoutMs >= 0 ? timeoutMs : readTimeout_) || result) return Failed();
  return true;
}
