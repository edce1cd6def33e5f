#pragma once
// The client end of the link: carries a user interface's blocks to the
// server and puts everything that comes back, and its own log lines, into
// one incoming queue. Over TCP a receive thread reads; in the same process
// as the server the forward target is used instead of a socket.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "core/mail_box.h"
#include "net/communication_interface.h"

class SClientInterface : public SMailBox, public SCommunicationInterface {
public:
  static constexpr auto kConnectTimeout = std::chrono::seconds(5);

  SClientInterface();
  ~SClientInterface() override;

  // The link's own log lines become tcpLogMessage blocks in its incoming queue.
  void OnMessage(const SMessage& message) override;
  // Connects to host and port (5 s at most); a failure is logged as
  // "Connection Error" into the incoming queue, never thrown.
  void Connect() override;
  // Closes the connection and ends the receive thread.
  void Disconnect() override;
  // Through the socket when connected (a failed write is logged and the
  // block freed), else by the in-process rule.
  void Send(std::unique_ptr<SDataBlock> block) override;
  bool IsConnected() const override { return connected_.load(); }
  // The local port of the connection (0 when none): what the server sees
  // as this link's remote port.
  uint16_t LocalPort() const { return localPort_.load(); }
  // Item of the tcpClientState block that a lost connection puts into the
  // incoming queue (beside item 0 = 0): 1.
  static constexpr int32_t kLinkLostItem = 2;

protected:
  // A whole block read from the socket, on the receive thread: queued as it
  // is, unless a derived end decodes it first.
  virtual void Received(std::unique_ptr<SDataBlock> block) { PushIncoming(std::move(block)); }

private:
  void Receive(std::stop_token stop);  // the receive thread
  void CloseSocket();

  asio::io_context io_;
  std::unique_ptr<asio::ip::tcp::socket> socket_;  // replaced only while no receive thread runs
  std::atomic<bool> connected_{false};
  std::atomic<uint16_t> localPort_{0};
  std::jthread receiveThread_;
};
