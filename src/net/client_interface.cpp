/*
 * Runs the socket end of a link: Connect opens the socket and starts a thread in Receive, which
 * turns the byte stream into blocks and hands them to Received. Send writes straight to the socket
 * from the caller's thread, or falls back to the base class's routing. When Receive ends, for
 * whatever reason, it clears connected_ and queues a closing notice, but leaves the socket open;
 * Disconnect or the next Connect joins the thread first and closes the socket after.
 */
#include "net/client_interface.h"

#include <array>
#include <ctime>

#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "core/byte_order.h"
#include "core/tcp_connect.h"
#include "core/tcpip_serial_block.h"
#include "net/payload_reader.h"

namespace {
const char* const kSource = "SClientInterface";
// Where a refused header is reported (the user interface knows this source).
const char* const kRecoverySource = "SLOG";
}  // namespace

SClientInterface::SClientInterface() = default;

SClientInterface::~SClientInterface() {
  Disconnect();
  // Comes after Disconnect, because the ending receive thread still queues its closing notice.
  ClearQueues();
}

void SClientInterface::OnMessage(const SMessage& message) {
  auto block = std::make_unique<STCPIPSerialBlock>(tcpLogMessage);
  message.Serialize(*block);
  block->BuildDataBlock();
  PushIncoming(std::move(block));
}

void SClientInterface::Connect() {
  if (IsConnected()) return;
  SetForwardTarget(nullptr);
  // A receive thread of a lost connection has ended; collect it.
  if (receiveThread_.joinable()) receiveThread_.join();
  // Only after the join, since Receive keeps a reference to the socket until it returns.
  CloseSocket();
  try {
    socket_ = ConnectWithTimeout(io_, Host, Port, kConnectTimeout);
    asio::error_code ignored;
    localPort_.store(socket_->local_endpoint(ignored).port());
    // Set before the thread starts: Receive clears it on its way out, and a later store here could
    // mark a link as connected that has already ended.
    connected_.store(true);
    receiveThread_ = std::jthread([this](std::stop_token stop) { Receive(stop); });
  } catch (...) {
    connected_.store(false);
    CloseSocket();
    SMessage m;
    m.Time = static_cast<int32_t>(std::time(nullptr));
    m.Text = "Connection Error";
    m.Source = kSource;
    m.Level = mlError;
    OnMessage(m);
  }
}

void SClientInterface::Disconnect() {
  if (socket_) {
    asio::error_code ignored;
    // Makes the pending read fail, so the receive thread leaves its loop.
    socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
  if (receiveThread_.joinable()) {
    receiveThread_.request_stop();
    // Waits for the receive thread, so Disconnect must not be called from that thread, for example
    // out of Received.
    receiveThread_.join();
  }
  connected_.store(false);
  localPort_.store(0);
  CloseSocket();
}

void SClientInterface::CloseSocket() {
  if (!socket_) return;
  asio::error_code ignored;
  socket_->close(ignored);
  socket_.reset();
}

void SClientInterface::Send(std::unique_ptr<SDataBlock> block) {
  if (!block) return;
  if (IsConnected() && socket_) {
    const uint32_t length = block->PayloadLength();
    // Header and payload go out in one gathered write, without copying them together first.
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(block->Header()),
                                                    asio::buffer(block->Payload(), length)};
    asio::error_code ec;
    asio::write(*socket_, buffers, ec);
    if (ec) {
      Printf(this, kSource, mlError, "Send error. %s", ec.message().c_str());
      // connected_ stays as it is; the receive thread decides when the link is lost.
      return;  // the block goes with this scope
    }
    CountSent(static_cast<uint32_t>(SDataBlock::kHeaderSize) + length);
    return;
  }
  // The peer may be null; the base then puts the block into this end's outgoing queue.
  block->TargetLink = GetPeer();
  block->SourceLink = this;
  SCommunicationInterface::Send(std::move(block));
}

void SClientInterface::Receive(std::stop_token stop) {
  asio::ip::tcp::socket& socket = *socket_;
  std::array<uint8_t, SDataBlock::kHeaderSize> header{};
  SPayloadReader payload;
  while (!stop.stop_requested()) {
    // An exception that left the thread's function would end the process, so it ends the
    // connection instead.
    try {
      asio::error_code ec;
      asio::read(socket, asio::buffer(header), ec);
      if (ec) break;
      auto block = std::make_unique<SDataBlock>();
      const bool known = block->ParseHeaderFields(header.data(), header.size());
      // The length at offset 10 is checked only for these two first bytes, and before the parse
      // result is used, so an oversized block ends the link instead of going through recovery.
      const bool framed = header[0] == 'B' || header[0] == 'E';
      if (framed && GetLE32(&header[10]) > SDataBlock::kMaxPayloadLength)
        break;  // cannot be read past
      if (!known) {
        // The announced payload is not skipped: the next 22 bytes are read
        // as the next header.
        Print(this, kRecoverySource, mlNotice, "RECOVERY");
        continue;
      }
      payload.Start(block->StatedLength());
      bool failed = false;
      while (!payload.Done() && !failed) {
        char* at = nullptr;
        std::size_t count = 0;
        if (!payload.Next(at, count)) {
          failed = true;
          break;
        }
        // The count is right even when the read fails partway; the pieces read so far are then
        // dropped with the reader, and no partial block reaches Received.
        const std::size_t n = asio::read(socket, asio::buffer(at, count), ec);
        if (ec) failed = true;
        payload.Advance(n);
      }
      if (failed) break;
      payload.MoveInto(*block);
      CountReceived(static_cast<uint32_t>(SDataBlock::kHeaderSize) + block->PayloadLength());
      Received(std::move(block));
    } catch (...) {
      break;
    }
  }
  // Cleared before the notice is queued, so whoever takes the notice does not find this connection
  // still marked as up. A deliberate Disconnect gets the same notice.
  connected_.store(false);
  auto lost = std::make_unique<STCPIPSerialBlock>(tcpClientState);
  lost->Items.push_back(SSerialBlock(0));
  lost->Items.back().SetInt(0);
  lost->Items.push_back(SSerialBlock(kLinkLostItem));
  lost->Items.back().SetInt(1);
  lost->PackItems();
  lost->BuildDataBlock();
  PushIncoming(std::move(lost));
}
