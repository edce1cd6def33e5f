#pragma once
// "TCPDEV": an instrument served by a remote program over TCP/IP. Its
// properties are declared by keys of its section (par<n>); every write is
// one 16-byte packet, optionally answered, and during a run writes can be
// deferred and committed by an end-of-programming packet. The server is a
// peer we do not control, so its replies are read with bounded sizes.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/device.h"

class SInterfaceSession;

// One reply: the header, then either a double or a data block.
struct STCPIPDeviceReply {
  static constexpr std::size_t kAreaSize = 256;
  int32_t code = 0;
  int32_t flags = 0;
  std::size_t size = 0;  // bytes kept in data
  std::array<uint8_t, kAreaSize> data{};

  bool HasBlock() const { return (static_cast<uint32_t>(flags) & 0x80000000u) != 0; }
  bool IsError() const { return (flags & 0x10000) != 0; }
  int32_t ErrorNumber() const { return flags & 0xFFFF; }
  double Value() const;
};

class STCPIPDevice : public SDevice {
public:
  static constexpr int32_t kCodeConnect = -500;
  static constexpr int32_t kCodeDisconnect = -501;
  static constexpr int32_t kCodeEndOfProgramming = -1101;
  static constexpr int32_t kFlagAnswer = 0x40000000;
  static constexpr int32_t kFlagDeferred = 0x20000000;
  static constexpr int32_t kAccessHandshake = 0x10000;
  // A block longer than this closes the connection.
  static constexpr int32_t kMaxBlock = 1 << 20;
  static constexpr std::size_t kPacketSize = 16;

  STCPIPDevice(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~STCPIPDevice() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  std::string GetInfoText(int32_t kind, int32_t index) override;
  void LoadSettings(SIniFileEx* ini) override;
  // Connects again and greets the server; writes not committed before are
  // the old connection's and are dropped.
  bool Reopen() override;
  void Close() override;
  void DoCommand(SInputCommand& command, bool discard) override;
  // The server is only ever written to: a property declared readable has no
  // value to read at a point either.
  std::string ReadRefusal(int32_t index) const override;

  bool SendPacket(int32_t code, int32_t flags, double value);
  bool ReceivePacket(STCPIPDeviceReply& reply);

  static std::array<uint8_t, kPacketSize> EncodePacket(int32_t code, int32_t flags, double value);
  // Reads one reply from any binary session. A block beyond the data area
  // is drained within readTimeoutMs; a negative or oversized length, or a
  // drain that does not finish in time, closes the connection (the stream
  // is out of frame). False when the reply did not arrive whole.
  static bool ReadReply(SInterfaceSession& session, STCPIPDeviceReply& reply, int32_t readTimeoutMs,
                        std::string_view source);

  bool UsesEndOfProgramming() const { return useEOP_; }

private:
  void DefineProperty(const std::string& text);
  void LogCommunicationTime();
  // The greeting: Idle on the server's own answer, device error on another
  // answer, communication error on none.
  void Greet();
  // An exchange that failed: a device failure for the run loop, logged once
  // a reason in one outage (a server that stays away fails every point).
  void Fail(std::string_view what, std::string_view reason);
  // An exchange went through: the outage is over.
  void Answered() { failing_.store(false, std::memory_order_relaxed); }
  int32_t ReadTimeout() const;

  SInterfaceSession* session_ = nullptr;
  bool useEOP_ = true;
  bool pending_ = false;
  // Each device times its own exchanges.
  int64_t clockFrequency_ = 0;
  int64_t clockStart_ = 0;
  // The first greeting went through (at the load or at a reopen since);
  // written by the loading and a reopen, which do not overlap.
  std::atomic<bool> setUp_{false};
  // A failure was logged and nothing went through since; device thread.
  std::atomic<bool> failing_{false};
  static constexpr std::size_t kMostReasons = 8;
  std::mutex reasonsMutex_;                 // guards loggedReasons_
  std::vector<std::string> loggedReasons_;  // of this outage
};
