#pragma once
// The server's TCP side. Two threads share its work: at any time one of them
// is the network thread, which reads every client's blocks and drains every
// client's send queue with non-blocking writes, and at most one runs the
// blocks read, one at a time. A client's next block is read only after its
// last one was dispatched.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "core/data_block.h"
#include "net/payload_reader.h"
#include "net/peer_filter.h"
#include "net/thread_config.h"

class STCPServer;

// One client connection: its configuration, its reader state and its
// bounded send queue.
class SPeerThread : public std::enable_shared_from_this<SPeerThread> {
public:
  SPeerThread(STCPServer& owner, asio::ip::tcp::socket socket, int32_t id, std::string address);
  ~SPeerThread();
  SPeerThread(const SPeerThread&) = delete;
  SPeerThread& operator=(const SPeerThread&) = delete;

  // The client id that addresses blocks to this client (never reused).
  int32_t Id() const { return id_; }
  const std::string& Address() const { return address_; }
  // Present from acceptance to the disconnect; guarded by the peer-list lock.
  SThreadConfig* Config() const { return config_.get(); }
  // The configuration kept alive for a dispatch that may outlast the
  // connection; none after the disconnect.
  std::shared_ptr<SThreadConfig> ConfigRef() const;
  // 1 when the client announced the server's local client id.
  std::atomic<uint8_t> LocalInterface{0};

  // Queues a block for this client and writes what the socket takes at
  // once; never blocks. A queue beyond its limit disconnects the client.
  // False when the block was not queued.
  bool Enqueue(std::shared_ptr<const SDataBlock> block);
  // Queues only; start says that the caller must call Flush, which it may
  // do after leaving locks that other peers share. A block that holds the
  // whole experiment first takes the experiment blocks out of the queue that
  // no write has begun: the client needs the newest only.
  bool Enqueue(std::shared_ptr<const SDataBlock> block, bool& start, bool wholeExperiment = false);
  // Writes what the socket takes now without blocking; the rest goes on
  // the network thread.
  void Flush();
  // Memory held by the blocks queued and not yet written (the blocks and
  // the queue's entries), which the send limit bounds.
  std::size_t QueuedBytes() const;
  bool IsClosed() const { return closed_.load(); }
  // The program's own window: its queue has no send limit and it is never
  // closed to make room (it is the operator).
  bool IsOwn() const { return own_.load(); }
  bool IsLoopback() const { return address_ == "127.0.0.1" || address_ == "::1"; }
  // The block being dispatched was refused (unknown, or a request that is
  // not served): it does not count as service when room is wanted.
  void Refused() { refused_.store(true); }
  // What the block being dispatched makes the log write (a compile's report
  // of its program) is held to the client's log allowance, as a refusal's.
  void HoldLines() { linesHeld_.store(true); }
  bool LinesHeld() const { return linesHeld_.load() || refused_.load(); }
  // Its next block is read no sooner than then (what it cost is paid);
  // should the client close meanwhile, what it left unread is dropped with
  // the connection. Any thread.
  void ReadNoSoonerThan(std::chrono::steady_clock::time_point when);
  // What serving it cost beyond a plain answer (its edits' charges), which
  // decides between connections that would give way alike.
  void AddCost(double cost);
  double Cost() const { return cost_.load(); }

private:
  friend class STCPServer;
  static constexpr std::size_t kMaxGather = 64;  // blocks per write

  // Network thread only.
  // Takes the bytes received as far as a whole block, which goes to the
  // server; receives more when they are not enough.
  void Receive();
  void ReceiveMore();
  // Checks the header just read against the limits; false: close.
  bool HeaderComplete();
  void WriteNext();
  void Close();
  // Closes the connection when the block being received stalls.
  void ArmDeadline(std::chrono::steady_clock::time_point due);
  // When the block being received stalls: its header's time, or its
  // payload's block time-out after the last byte or its due time.
  std::chrono::steady_clock::time_point Due() const;
  // Unserved: no block under way, and none served (dispatched and not
  // refused) for the block time-out since it connected; so is a client that
  // sends nothing and one that keeps itself busy with what is refused.
  bool IsUnserved(std::chrono::steady_clock::time_point now) const;
  // Gives the payload bytes taken from the server's budget back; any thread.
  void ReleaseReserved();
  // Reads the next block once readsFrom_ has come; closes the connection
  // when the client has closed its side meanwhile. Network thread.
  void ReceiveLater();
  // The client has closed its side (bytes it sent may still be unread).
  bool PeerHungUp() const;
  // While its blocks wait to be paid: reads what the client sends on into
  // ahead_, up to kReadAheadBytes, so that its close is seen behind them
  // and drops them; the reader takes them first when reading resumes.
  // Network thread.
  void ReadAhead();
  // Gives the reader bytes read ahead; false when it has no room for them.
  bool TakeAhead();
  void DropAhead();

  STCPServer& owner_;
  asio::ip::tcp::socket socket_;
  const int32_t id_;
  const std::string address_;
  std::shared_ptr<SThreadConfig> config_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> own_{false};
  uint16_t remotePort_ = 0;

  // Reader state (network thread).
  SBlockReader reader_;
  std::chrono::steady_clock::time_point lastByte_ = std::chrono::steady_clock::now();
  // When a block of it was last served (its acceptance at first); written
  // by the dispatching thread.
  std::atomic<std::chrono::steady_clock::time_point> lastServed_{std::chrono::steady_clock::now()};
  std::atomic<bool> refused_{false};    // the block being dispatched was refused
  std::atomic<bool> linesHeld_{false};  // see HoldLines
  std::atomic<double> cost_{0};         // see AddCost
  // When the next block may be read.
  std::atomic<std::chrono::steady_clock::time_point> readsFrom_{};
  asio::steady_timer readTimer_;  // waits for readsFrom_
  // The whole payload must have come by then (the minimum receive rate).
  std::chrono::steady_clock::time_point payloadDue_{};
  // The header begun must have come by then.
  std::chrono::steady_clock::time_point headerDue_{};
  asio::steady_timer deadline_;
  uint64_t deadlineArmed_ = 0;  // which arming a firing timer belongs to
  bool deadlineSet_ = false;    // armed since the last cancel
  // Payload bytes of the block being received or dispatched, taken from the
  // server's receive budget.
  std::atomic<std::size_t> reserved_{0};
  std::unique_ptr<SDataBlock> block_;  // the block whose payload is being received
  // Read ahead (network thread): bytes [aheadAt_, size) not yet taken; its
  // whole capacity is taken from the receive budget (aheadReserved_).
  static constexpr std::size_t kReadAheadBytes = 1024 * 1024;
  std::vector<char> ahead_;
  std::size_t aheadAt_ = 0;
  bool aheadOn_ = false;       // reading ahead is wanted (its blocks are held)
  bool aheadWaiting_ = false;  // a wait for the socket's bytes is under way
  std::atomic<std::size_t> aheadReserved_{0};

  // queue_, queuedBytes_, inFlight_, frontSent_, writing_, and the socket's
  // descriptor being open (Flush writes to it from other threads).
  mutable std::mutex sendMutex_;
  std::deque<std::shared_ptr<const SDataBlock>> queue_;
  std::size_t queuedBytes_ = 0;
  std::size_t inFlight_ = 0;   // blocks at the front being written
  std::size_t frontSent_ = 0;  // bytes of the front block already written
  bool writing_ = false;       // a Flush or a network-thread write owns the queue
  const int descriptor_;
};

// What the TCP side needs of its owner.
class STCPServerOwner {
public:
  virtual ~STCPServerOwner() = default;
  virtual void OnConnect(SPeerThread& peer) = 0;
  // Called once per peer, before its configuration goes.
  virtual void OnDisconnect(SPeerThread& peer) = 0;
  virtual void OnExecute(SPeerThread& peer, SDataBlock& block) = 0;
  virtual void OnRefused(const std::string& address) = 0;
  // A connection closed for want of room: too many connections, a payload
  // beyond the receive budget, or a block that stalled.
  virtual void OnLimit(const std::string& address, const std::string& reason) = 0;
  // A connection that was served closed to make room for a newcomer.
  virtual void OnGaveWay(SPeerThread& peer, const std::string& reason) = 0;
  // Until when a block read from a peer (not the program's own window) is
  // held before it is run: a costly one while what its peer may cost is
  // spent. The peer's next block is read after it ran.
  virtual std::chrono::steady_clock::time_point HoldUntil(SPeerThread&, const SDataBlock&) {
    return {};
  }
  // accept failed for want of descriptors or memory; logged once per spell.
  virtual void OnAcceptFailed(const std::string& reason) = 0;
  virtual void OnSendOverflow(SPeerThread& peer) = 0;
};

// What the TCP side admits across all its connections.
struct STCPServerLimits {
  static constexpr std::size_t kDefaultMaxConnections = 64;
  static constexpr std::size_t kDefaultMaxReceiveBytes = 256u * 1024u * 1024u;
  static constexpr std::chrono::milliseconds kDefaultBlockTimeOut{10000};

  // Connections served at once; one more is served and another closed to
  // make room (STCPServer::GivesWay).
  std::size_t MaxConnections = kDefaultMaxConnections;
  // Payload bytes being received and waiting for dispatch, all peers
  // together; a header whose length does not fit closes its connection, and
  // so does one beyond a connection's share (1/kReceiveShares of it).
  std::size_t MaxReceiveBytes = kDefaultMaxReceiveBytes;
  static constexpr std::size_t kReceiveShares = 4;
  // 1/kSmallBlockSlice of it is kept for small blocks, a block of every
  // connection at once: a payload of SmallBlockBytes at most (512 KiB by
  // default), which holds any command but an experiment or a file.
  static constexpr std::size_t kSmallBlockSlice = 8;
  std::size_t SmallBlockBytes() const {
    return MaxReceiveBytes / kSmallBlockSlice / std::max<std::size_t>(MaxConnections, 1);
  }
  // A payload must come at this rate at least: it is due the block time-out
  // plus its length at this rate after its header.
  static constexpr std::size_t kMinReceiveBytesPerSecond = 1024u * 1024u;
  // A header must complete this long after its first byte, and a payload
  // may not go this long without a byte.
  std::chrono::milliseconds BlockTimeOut = kDefaultBlockTimeOut;
};

class STCPServer {
public:
  static constexpr std::size_t kDefaultSendLimit = 64u * 1024u * 1024u;
  // Pauses of a failing accept (out of descriptors): doubling up to the last.
  static constexpr std::chrono::milliseconds kFirstAcceptPause{50};
  static constexpr std::chrono::milliseconds kLastAcceptPause{1000};
  // Descriptors of the process's limit that connections leave to the rest
  // of the server (instrument sessions, files, logs).
  static constexpr std::size_t kReservedDescriptors = 32;

  explicit STCPServer(STCPServerOwner& owner);
  ~STCPServer();
  STCPServer(const STCPServer&) = delete;
  STCPServer& operator=(const STCPServer&) = delete;

  // Listens and accepts; false with the reason in error when it cannot.
  bool Activate(const std::string& address, uint16_t port, std::string& error);
  // Closes every connection, ends both threads; every peer has been
  // disconnected when it returns.
  void Deactivate();
  bool IsActive() const { return active_.load(); }
  uint16_t LocalPort() const { return localPort_.load(); }

  void SetFilter(const SPeerFilter& filter);
  // The local port of the program's own window's connection (0: none).
  void SetOwnPort(uint16_t port);
  void SetSendLimit(std::size_t bytes) { sendLimit_.store(bytes); }
  std::size_t SendLimit() const { return sendLimit_.load(); }
  void SetLimits(const STCPServerLimits& limits);
  STCPServerLimits Limits() const;
  // Payload bytes now held for blocks being received or dispatched.
  std::size_t ReceivingBytes() const { return receiving_.load(); }
  // Connections served at most: the limit, and no more than the descriptor
  // limit leaves beside kReservedDescriptors (read when it goes on-line).
  std::size_t ConnectionCap() const;
  // accept calls that failed for want of descriptors or memory, in all.
  uint64_t FailedAccepts() const { return failedAccepts_.load(); }

  // Walks the peers that still have a configuration under the peer-list lock;
  // fn must not block (no socket work happens under this lock).
  void ForEachPeer(const std::function<void(SPeerThread&)>& fn);
  // The same with each peer's configuration, which fn may keep.
  void ForEachPeerConfig(
      const std::function<void(SPeerThread&, const std::shared_ptr<SThreadConfig>&)>& fn);
  std::size_t PeerCount();
  // Whether the connection of that id is still open.
  bool HasPeer(int32_t id);

private:
  friend class SPeerThread;
  struct SJob {
    std::shared_ptr<SPeerThread> peer;
    std::unique_ptr<SDataBlock> block;
  };

  void Accept();
  void AcceptLater();
  // Whether one more connection may be served; may close another to make
  // room. Network thread.
  bool RoomFor(const std::string& address);
  // With peersMutex_ held: the connection that gives a newcomer its place
  // (none when only the program's own window is served), and why.
  std::shared_ptr<SPeerThread> GivesWay(std::string& reason);
  // Takes bytes from the receive budget; false when they do not fit. Only a
  // small block, or one of the program's own window, may take the slice
  // (never bytes read ahead); limits as Limits() gave them to the caller.
  bool Reserve(std::size_t bytes, bool own, const STCPServerLimits& limits, bool ahead = false);
  void Hand(std::shared_ptr<SPeerThread> peer, std::unique_ptr<SDataBlock> block);
  void Disconnected(SPeerThread& peer);
  // One of the two threads: runs the network, and runs a block its read
  // completed itself when no dispatch is under way; the other thread takes
  // the network over when that dispatch lasts kTakeOver. After a dispatch
  // it starts the client's next read itself when the network is free.
  void RunWorker(std::stop_token stop);
  // Runs the block; the peer whose next block is to be read, unless closed.
  std::shared_ptr<SPeerThread> Execute(SJob job);
  // Hands a held block over again at until (a second at most, to look again
  // whether it is still held), or drops it with its connection when the
  // client has closed meanwhile. Network thread.
  void HoldJob(std::shared_ptr<SJob> job, std::chrono::steady_clock::time_point until);
  // With jobsMutex_ held: sleeps until rung or until the take-over time.
  void Sleep(std::unique_lock<std::mutex>& lock);
  // With jobsMutex_ held: wakes a sleeping worker.
  void Ring();
  void SetTakeOver(std::chrono::nanoseconds after);

  STCPServerOwner& owner_;
  asio::io_context io_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::atomic<bool> active_{false};
  std::atomic<uint16_t> localPort_{0};
  std::atomic<std::size_t> sendLimit_{kDefaultSendLimit};
  std::atomic<std::size_t> receiving_{0};
  std::atomic<std::size_t> descriptorRoom_{SIZE_MAX};
  std::atomic<uint64_t> failedAccepts_{0};
  std::atomic<uint16_t> ownPort_{0};
  int32_t nextId_ = 1;  // network thread
  // Network thread: the pause before accept is tried again, and the timer.
  std::chrono::milliseconds acceptPause_{0};
  asio::steady_timer acceptTimer_{io_};

  mutable std::mutex limitsMutex_;  // limits_
  STCPServerLimits limits_;

  std::mutex filterMutex_;  // filter_
  SPeerFilter filter_;

  std::mutex peersMutex_;  // the peer list and each peer's configuration pointer
  std::vector<std::shared_ptr<SPeerThread>> peers_;

  // A dispatch runs without a network thread this long at most: a short
  // one costs nobody a wake-up, a long one holds up no other client's
  // reads and writes for longer.
  static constexpr std::chrono::microseconds kTakeOver{1000};
  // jobs_, dispatching_, dispatchBegan_, networkTaken_, networkDone_,
  // sleepers_, awaitingDispatch_, takeOverArmed_
  std::mutex jobsMutex_;
  std::deque<SJob> jobs_;
  bool dispatching_ = false;       // a thread runs a block
  bool networkTaken_ = false;      // a thread runs the network
  bool networkDone_ = false;       // the network ran out of work (deactivation)
  int sleepers_ = 0;               // workers in Sleep
  // When the block being run began.
  std::chrono::steady_clock::time_point dispatchBegan_{};
  bool awaitingDispatch_ = false;  // the network thread waits for a dispatch's end
  bool takeOverArmed_ = false;     // takeOver_ runs and has not been read
  // A worker sleeps on both: doorbell_ (an eventfd, counting) when rung,
  // takeOver_ (a timerfd) when a dispatch has run for kTakeOver. Made at the
  // first Activate, closed by the destructor.
  int doorbell_ = -1;
  int takeOver_ = -1;

  std::jthread firstWorker_;
  std::jthread secondWorker_;
};
