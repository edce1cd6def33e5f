#pragma once
// The GUI link: the user interface's one client end of the link and the
// program-wide client mailbox through which every window logs. Its own log
// lines travel through its incoming queue like the server's, so a line logged
// before any server is linked still reaches the log display.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/tcpip_serial_block.h"
#include "net/client_interface.h"

// An experiment block (codes 15 to 17) as the receive thread decodes it: its
// payload's items unpacked, its payload freed, and whether the items are the
// whole experiment (SExperiment::IsWhole).
class SReceivedExperiment final : public STCPIPSerialBlock {
public:
  explicit SReceivedExperiment(const SDataBlock& block);
  bool Whole = false;
};

// What a network monitor window counts; called from the receive thread too.
class SLinkMonitor {
public:
  virtual ~SLinkMonitor() = default;
  virtual void AddWritten(uint32_t bytes) = 0;
  virtual void AddRead(uint32_t bytes) = 0;
};

class SGUIClientInterface : public SClientInterface {
public:
  SGUIClientInterface();
  ~SGUIClientInterface() override;

  // Bytes of one block written to or read from the socket; passed on to the
  // monitor when one is attached.
  void CountSent(uint32_t bytes) override;
  void CountReceived(uint32_t bytes) override;

  // Attached by the network monitor action, detached (null) before the
  // monitor window goes.
  void SetMonitor(SLinkMonitor* monitor) { monitor_.store(monitor); }
  SLinkMonitor* Monitor() const { return monitor_.load(); }

  // Counted on the way in and out, so the block pump knows how many wait.
  void PushIncoming(std::unique_ptr<SDataBlock> block) override;
  std::unique_ptr<SDataBlock> PopIncoming() override;
  // Blocks waiting in the incoming queue; the receive thread may add more at
  // any moment.
  size_t IncomingCount() const { return incomingCount_.load(); }
  // Waits until a block is waiting in the incoming queue or the deadline
  // passed; true when one is waiting. Nothing is taken from the queue. Only
  // the thread that takes the blocks waits.
  bool WaitIncoming(std::chrono::steady_clock::time_point deadline);

protected:
  // An experiment block for the session is decoded here, on the receive
  // thread; a whole one takes the place of the experiment blocks still
  // waiting, which it makes unneeded (the window takes the newest only).
  void Received(std::unique_ptr<SDataBlock> block) override;

private:
  std::atomic<SLinkMonitor*> monitor_{nullptr};
  // Changed only with the queue, under the arrival lock; read without it.
  std::atomic<size_t> incomingCount_{0};
  std::mutex arrivalMutex_;  // guards the changes of the incoming queue
  std::condition_variable arrived_;
};

// The program-wide client mailbox: the GUI link while the main window has
// one, else null (SMailBox::Printf then logs nothing).
SGUIClientInterface* ClientLog();

// Makes a link the program-wide client mailbox for the scope's lifetime.
class SClientLogScope {
public:
  explicit SClientLogScope(SGUIClientInterface* link);
  ~SClientLogScope();
  SClientLogScope(const SClientLogScope&) = delete;
  SClientLogScope& operator=(const SClientLogScope&) = delete;

private:
  SGUIClientInterface* previous_;
};
