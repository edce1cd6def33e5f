#pragma once
// "TCPIP": an instrument server reached over a plain TCP connection, one per
// session, carrying the binary frames of the session base. Connecting,
// writing and reading each end at a time-out (keys "ConnectTimeOut" and
// "ReadTimeOut"), so a dead server never holds the device thread.
//
// A session connects on the thread of its first transfer after its address
// was set (the device's), never on the thread that sets the address, and it
// holds descriptors only while connected. An address set after the session
// was made from its configuration must be one the configuration names for
// some session, or one the computer's own settings allow ([Ports]
// AllowedHosts): peers may edit keys, and must not aim an instrument
// session anywhere they like.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "framework/text_session.h"

class STCPIPInterface : public SInterface {
public:
  static constexpr const char* kTypeName = "TCPIP";

  STCPIPInterface();
  ~STCPIPInterface() override;

  std::unique_ptr<SInterfaceSession> CreateSession(std::string_view deviceName, SIniFileEx* ini,
                                                   int32_t number) override;

  // Addresses ("host:port") that a loaded configuration names.
  void AddConfiguredAddress(const std::string& address);
  bool IsConfiguredAddress(const std::string& address) const;

private:
  mutable std::mutex addressesMutex_;  // configured_
  std::set<std::string> configured_;
};

class STCPIPSession : public STextBasedInterfaceSession {
public:
  static constexpr int32_t kDefaultTimeoutMs = 5000;
  // "ConnectTimeOut" is cut to this: a connect holds its device thread.
  static constexpr int32_t kMaxConnectTimeoutMs = 10000;

  STCPIPSession(STCPIPInterface* owner, int32_t number, std::string_view deviceName,
                SIniFileEx* ini);
  ~STCPIPSession() override;

  bool IsOpen() const override;
  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value, std::string_view help,
                              bool apply) override;
  bool WriteBinary(const void* header, std::size_t headerLength, const void* data,
                   std::size_t dataLength) override;
  // Reads exactly count bytes; a negative time-out is the "ReadTimeOut" key's.
  bool ReadBinary(void* buffer, std::size_t& count, int32_t timeoutMs) override;

  bool Reopen() override { return Connect(); }
  void FlushInput() override;
  // The server closed or reset the connection.
  bool PeerGone() const override;

  // Connects now, on the calling thread.
  bool Connect();
  // Whether a connect waits for the next transfer; the session is not open
  // until it has connected.
  bool ConnectPending() const { return connectPending_.load(); }
  // Drops the connection (a peer out of frame); the next Connect opens anew.
  void Disconnect() override { Close(); }
  std::string GetIP() const;
  int32_t GetPort() const;
  int32_t GetConnectTimeout() const { return connectTimeout_; }
  int32_t GetReadTimeout() const { return readTimeout_; }

  // "Port": the number as C's atol reads it, saturated to int32.
  static int32_t ParsePort(std::string_view text);
  // A time key: whole milliseconds; a text that gives no positive time keeps
  // the default. normalised receives the text the key then shows.
  static int32_t ParseTimeout(std::string_view text, std::string& normalised);

private:
  // Runs the queued operation until done, out of time or stopped (in slices,
  // so that a Stop ends the wait); an operation not done is aborted by
  // closing the socket. False on failure, time-out or stop.
  bool RunFor(bool& done, int32_t timeoutMs);
  void Close();
  bool Failed();
  // Connects first when the address changed since the last connect.
  bool ConnectIfPending();
  // Whether a peer may set host and port (see the file's head); logs a refusal.
  bool AddressAllowed(const std::string& host, int32_t port) const;

  STCPIPInterface* owner_;
  bool made_ = false;  // the configuration's keys are read
  std::atomic<bool> connectPending_{false};
  mutable std::mutex addressMutex_;  // ip_ and port_ (keys are set on other threads)

  std::string ip_;
  int32_t port_ = 0;
  int32_t connectTimeout_ = kDefaultTimeoutMs;
  int32_t readTimeout_ = kDefaultTimeoutMs;
  // Both exist only while connected: an idle session holds no descriptor.
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<asio::ip::tcp::socket> socket_;  // none while closed
  // The socket's descriptor, for a look from another thread at run start.
  std::atomic<int> fd_{-1};
};
