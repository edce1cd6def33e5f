#pragma once
// The server's TCP side. Every client has a reader thread of its own, which
// blocks on its socket, reads the client's blocks and runs each in its turn:
// one block of all clients runs at a time, in the order they were read. A
// client's next block is read only after its last one was dispatched. The
// network thread accepts and writes what a reply's own write left.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "core/data_block.h"
#include "net/block_turns.h"
#include "net/operator_proof.h"
#include "net/payload_reader.h"
#include "net/peer_filter.h"
#include "net/thread_config.h"

class STCPServer;

// One client connection: its configuration, its reader state and its
// bounded send queue.
class SPeerThread : public std::enable_shared_from_this<SPeerThread> {
public:
  // Takes the descriptor of an accepted connection.
  SPeerThread(STCPServer& owner, int descriptor, uint16_t remotePort, int32_t id,
              std::string address);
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
  // the network thread when the socket takes more.
  void Flush();
  // Memory held by the blocks queued and not yet written (the blocks and
  // the queue's entries), which the send limit bounds.
  std::size_t QueuedBytes() const;
  // Of it, the blocks made for this client alone (replies: a file, the
  // experiment), which all connections together hold within the server's
  // reply bound.
  std::size_t QueuedReplyBytes() const;
  // Blocks are queued for it and its socket has taken none of them for
  // that long.
  bool StalledFor(std::chrono::steady_clock::duration d,
                  std::chrono::steady_clock::time_point now) const;
  // How it reads is judged only by its own replies' waiting on it (time its
  // socket had no room for them), over its requests, never by the time since
  // one of them was queued: a window that pauses and then reads at full speed
  // keeps a high rate, while one that reads a byte now and then does not.
  // Replies of it wait on it, they have waited a whole rate window at least,
  // and its socket took less than the floor rate over the last one or two
  // windows of their waiting: a reader that reads a byte now and then.
  bool ReadsRepliesSlowly(std::chrono::steady_clock::time_point now) const;
  // Replies of it wait on it, they have waited kFarBelowAfter at least, and
  // it took less than kFarBelowBytesPerSecond over the last one or two
  // windows of their waiting: it gives way to another client's reply at
  // once, not after a window.
  bool ReadsFarBelowFloor(std::chrono::steady_clock::time_point now) const;
  // Bytes a second it read of its replies while they waited on it (as
  // above); the slowest reader gives way first.
  double RepliesReadRate(std::chrono::steady_clock::time_point now) const;
  bool IsClosed() const { return closed_.load(); }
  // One of its blocks is being run.
  bool IsDispatching() const { return dispatching_.load(); }
  // A connection with a block under way for longer is not served.
  static constexpr std::chrono::seconds kServedBlockTime{1};
  // The program's own window: its queue has no send limit and it is never
  // closed to make room (it is the operator).
  bool IsOwn() const { return own_.load(); }
  // The program's own window, or a client whose user proved the access
  // password: the operator's bounds, never rationed or closed to make room.
  // Only the own window's queue has no send limit.
  bool IsOperator() const { return own_.load() || proven_.load(); }
  // A proof makes its address one the lab is known by (IsLab).
  void SetProven(bool proven);
  bool IsProven() const { return proven_.load(); }
  // A client of the lab's: the operator, or a connection from an address
  // the operator's connection (the program's own window, a proven client)
  // came from. Its blocks take their turns before every other's, and the
  // bound of strangers' connections and their descriptors leaves room for it.
  bool IsLab() const { return IsOperator() || known_.load(); }
  // How its reader waits for a turn: it leaves at once when the connection
  // closes, and a costly block (dropWhenGone) leaves without its turn when
  // the client has gone. Only for its reader (the descriptor is open while
  // it waits).
  SBlockTurns::SWho Turn(bool dropWhenGone) const;
  // Reader thread: the connection closed, or its client closed its side.
  bool HasGone() const { return IsClosed() || PeerHungUp(); }
  // Its close, which waiters for turns leave at (SBlockTurns::Abandon).
  const std::atomic<bool>& ClosedFlag() const { return closed_; }
  // Once it is closed: a reader of it waits for a turn, or is entering one
  // (SBlockTurns::SWho::entering).
  bool Entering() const { return entering_.load() > 0; }
  // The nonce of the proof asked for and not answered yet; read and written
  // only by the dispatch of this connection's blocks.
  std::array<uint8_t, kProofNonceBytes> ProofChallenge{};
  bool ProofChallengeLive = false;
  bool IsLoopback() const { return address_ == "127.0.0.1" || address_ == "::1"; }
  // The block being dispatched was refused (unknown, or a request that is
  // not served): it does not count as service when room is wanted.
  void Refused() { refused_.store(true); }
  // What the block being dispatched makes the log write (a compile's report
  // of its program) is held to the client's log allowance, as a refusal's.
  void HoldLines() { linesHeld_.store(true); }
  bool LinesHeld() const { return linesHeld_.load() || refused_.load(); }
  // Whether a tcpPeerThreadConfig payload asks for blocks (sets a mask
  // other than 0): only such a block counts as a subscription.
  static bool SetsAMask(std::string_view payload);
  // Whether the first n bytes a client sent hold its whole first block,
  // and that block subscribes.
  static bool FirstBlockSubscribes(const uint8_t* bytes, std::size_t n);
  // What serving it cost beyond a plain answer (its edits' charges), which
  // decides between connections that would give way alike.
  void AddCost(double cost);
  double Cost() const { return cost_.load(); }
  // Work of the request being dispatched that runs after its turn, on this
  // connection's reader thread, before its next block is read (a file's
  // read): other clients' requests are not held by it. Set only by the
  // dispatch of its own block; it runs also when the connection closed, and
  // the block (with the room counted for it) stays until it has run.
  void AfterTurn(std::function<void()> work) { afterTurn_ = std::move(work); }
  // As AfterTurn, for work that only answers this client (its experiment
  // made and sent) and needs nothing of its block: it runs on a thread of
  // its own, and the reader answers the client's state requests meanwhile;
  // any other block of the client waits for the work, in the order sent.
  void BesideTurn(std::function<void()> work) {
    afterTurn_ = std::move(work);
    besideTurn_ = true;
  }
  // This thread is its reader (a block of it is being dispatched in its
  // turn), or runs the reader's work beside it.
  bool OnItsReader() const {
    const std::thread::id self = std::this_thread::get_id();
    return readerId_.load() == self || besideId_.load() == self;
  }

private:
  friend class STCPServer;
  static constexpr std::size_t kMaxGather = 64;  // blocks per write

  // Reader starter: starts the reader thread, unless the connection was
  // closed while it waited; no thread to be had closes it.
  void Start();
  // Reader thread: runs work beside it (BesideTurn); waits for the work
  // begun beside it to end.
  void StartBesideWork(std::function<void()> work);
  void AwaitBesideWork();
  // Reader thread: reads blocks and hands each to its turn until the
  // connection closes, then leaves the socket to the network thread.
  void Read();
  // Takes the bytes received as far as a whole block; receives more when
  // they are not enough. None: close.
  std::unique_ptr<SDataBlock> Receive();
  // Waits for bytes no longer than the block under way allows and takes
  // them; false: close.
  bool ReceiveMore();
  // Checks the header just read against the limits; false: close.
  bool HeaderComplete();
  // With sendMutex_ held: writes what the socket takes of the queue now, or
  // one slice of most bytes at most; false when the write failed (the
  // connection is lost).
  // roomLeft: a slice was taken whole (the socket may take more).
  bool WriteQueued(std::size_t most = SIZE_MAX, bool* roomLeft = nullptr);
  // With sendMutex_ held: what one write to it may take: all, or a slice
  // while an operator's large reply is being sent and its own queue holds
  // a large reply too (it is not the operator's).
  std::size_t WriteSlice() const;
  // With sendMutex_ held: counts it among the operator's connections whose
  // replies are being sent while it is one, or stops counting it.
  void CountSending();
  // Network thread: writes more, or waits for the socket to take more.
  void WriteNext();
  // Once the reader has left: closes the descriptor.
  void CloseDescriptor();
  // Reaper thread: waits for the reader thread to end, then closes the
  // descriptor.
  void Join();
  // Network thread: shuts the socket down, which wakes the reader, and
  // disconnects the peer; the socket itself is closed once the reader thread
  // has left it (its number may be taken again).
  void Close();
  // When the block being received stalls: its header's time, or its
  // payload's block time-out after the last byte or its due time.
  std::chrono::steady_clock::time_point Due() const;
  // Unserved: a block under way (being received, or waiting for what it
  // may cost) for more than kServedBlockTime, or no block under way and none served
  // (dispatched and not refused) for the block time-out since it connected;
  // so is a client that sends nothing, one that keeps itself busy with what
  // is refused, and one that trickles a block a byte at a time.
  bool IsUnserved(std::chrono::steady_clock::time_point now) const;
  // A block under way for longer than kServedBlockTime.
  bool IsTrickling(std::chrono::steady_clock::time_point now) const;
  // Network thread: its subscription has come (waiting for its turn, being
  // dispatched, or still unread in a newcomer's socket), so that it ranks
  // by what it asked before it has been dispatched.
  bool AsksToSubscribe() const;
  // A block of it came in pieces (its bytes waited for longer than
  // kTrickleSlack beyond what its length needs at the least receive rate)
  // less than kTrickleMemory ago. Network thread.
  bool TrickledLately(std::chrono::steady_clock::time_point now) const;
  static constexpr std::chrono::milliseconds kTrickleSlack{100};
  static constexpr std::chrono::seconds kTrickleMemory{60};
  // Connected less than kServedBlockTime ago and no block of it has come
  // whole: what it is to ask is not known yet.
  bool IsNewcomer(std::chrono::steady_clock::time_point now) const {
    return !cameWhole_.load() && now - connected_ < kServedBlockTime;
  }
  // Gives the payload bytes taken from the server's budget back; any thread.
  void ReleaseReserved();
  // Reader thread: waits until then, a second at most, reading ahead what
  // the client sends meanwhile; false when the client has closed its side
  // (what it left, read ahead or unread, is dropped with the connection),
  // when it sent more than it may have read ahead, or the connection closed.
  bool WaitUntil(std::chrono::steady_clock::time_point when);
  // Reader thread: reads what is there into ahead_, up to kReadAheadBytes
  // (taken from the receive budget); false when the client closed or reset.
  // full: no room is left to read into.
  bool ReadAhead(bool& full);
  // Reader thread: gives the reader bytes read ahead, if any.
  bool TakeAhead(char* at, std::size_t count);
  void DropAhead();
  // The client has closed its side (bytes it sent may still be unread).
  bool PeerHungUp() const;
  // With sendMutex_ held: a block leaves the queue (written or dropped).
  void Dequeued(const SDataBlock& block, std::size_t cost);
  // With sendMutex_ held: counts the time its replies waited on it up to
  // now, beginning the next rate window when one has filled.
  void CountWaiting(std::chrono::steady_clock::time_point now) const;
  // With sendMutex_ held: bytes a second its socket took while its replies
  // waited on it, over the last one or two rate windows of such time.
  double ReadRate(std::chrono::steady_clock::time_point now) const;
  bool IsReply(const SDataBlock& block) const { return block.TargetClient == id_; }

  STCPServer& owner_;
  // The connection's socket, which Asio does not watch: nothing of Asio's
  // wakes for a request, only its reader.
  int descriptor_ = -1;
  const int32_t id_;
  const std::string address_;
  std::shared_ptr<SThreadConfig> config_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> own_{false};
  std::atomic<bool> proven_{false};       // see IsOperator
  std::atomic<bool> known_{false};        // see IsLab
  mutable std::atomic<int> entering_{0};  // see Entering (counted by turns)
  // Counted among the strangers' connections while its descriptor is open
  // (set at its acceptance).
  bool stranger_ = false;
  uint16_t remotePort_ = 0;

  // Reader state (reader thread).
  SBlockReader reader_;
  std::chrono::steady_clock::time_point lastByte_ = std::chrono::steady_clock::now();
  // When a block of it was last served (its acceptance at first); written
  // by the dispatching thread.
  std::atomic<std::chrono::steady_clock::time_point> lastServed_{std::chrono::steady_clock::now()};
  std::atomic<bool> refused_{false};    // the block being dispatched was refused
  std::atomic<bool> linesHeld_{false};  // see HoldLines
  std::atomic<double> cost_{0};         // see AddCost
  std::function<void()> afterTurn_;     // see AfterTurn (reader thread)
  bool besideTurn_ = false;             // afterTurn_ runs beside (reader thread)
  std::atomic<std::thread::id> readerId_{};
  // The work beside the reader (see BesideTurn), started and joined by the
  // reader, which joins it before it leaves.
  std::thread beside_;
  std::atomic<std::thread::id> besideId_{};
  // The whole payload must have come by then (the minimum receive rate).
  std::chrono::steady_clock::time_point payloadDue_{};
  // The header begun must have come by then.
  std::chrono::steady_clock::time_point headerDue_{};
  bool headerTimed_ = false;  // headerDue_ holds for the header begun
  // The block under way is dropped as soon as its client has gone (reader).
  bool dropWhenGone_ = false;
  // A block is being received (bytes of it came); read by give-way.
  std::atomic<bool> midBlock_{false};
  // When the block under way began to come; read by give-way.
  std::atomic<std::chrono::steady_clock::time_point> blockSince_{};
  std::atomic<bool> dispatching_{false};  // its block runs
  // The block received and not yet run to its end is a subscription: the
  // first block's is set before its bytes leave the socket, and each is let
  // go only once its mask is applied.
  std::atomic<bool> subscribing_{false};
  // The reader has taken a byte from the socket (before: the socket's bytes
  // are the client's first block, from its start).
  std::atomic<bool> taken_{false};
  // What a look at the untaken first block found for good (kFirstUnknown:
  // not enough of it yet), so that a newcomer's socket is looked at once,
  // not at every accept while places are full. Network thread.
  static constexpr int8_t kFirstUnknown = -1;
  mutable std::atomic<int8_t> firstSubscribes_{kFirstUnknown};
  std::atomic<bool> cameWhole_{false};  // a block of it has come whole
  // Reader thread: how long the block under way waited for its bytes.
  std::chrono::steady_clock::duration blockWaited_{};
  // When a block of it last came in pieces (none yet: the epoch).
  std::atomic<std::chrono::steady_clock::time_point> lastTrickled_{};
  const std::chrono::steady_clock::time_point connected_ = std::chrono::steady_clock::now();
  std::atomic<bool> paying_{false};  // its block waits for what it may cost
  // Payload bytes of the block being received or dispatched, taken from the
  // server's receive budget.
  std::atomic<std::size_t> reserved_{0};
  std::atomic<std::size_t> reservedLarge_{0};  // of it, outside the small blocks' slice
  std::unique_ptr<SDataBlock> block_;          // the block whose payload is being received
  std::thread reading_;                        // the reader thread; joined by the reaper thread
  // reading_ and whether it was started, between the starter and Close.
  std::mutex startMutex_;
  bool readerStarted_ = false;
  // Read ahead while its blocks wait to be paid (reader thread), so that a
  // close behind them is seen and drops them: bytes [aheadAt_, size) not yet
  // taken; its whole capacity is taken from the receive budget.
  static constexpr std::size_t kReadAheadBytes = 1024 * 1024;
  std::vector<char> ahead_;
  std::size_t aheadAt_ = 0;
  std::atomic<std::size_t> aheadReserved_{0};

  // queue_, queuedBytes_, frontSent_, writing_, and the socket's
  // descriptor being open (Flush writes to it from other threads).
  mutable std::mutex sendMutex_;
  std::deque<std::shared_ptr<const SDataBlock>> queue_;
  std::size_t queuedBytes_ = 0;
  std::size_t queuedReplyBytes_ = 0;  // see QueuedReplyBytes
  // Since when the socket has taken nothing of a queue that is not empty.
  std::atomic<std::chrono::steady_clock::time_point> waitingSince_{};
  std::size_t frontSent_ = 0;  // bytes of the front block already written
  // How it reads its replies, judged over its own requests: the time they
  // waited on it (from a write its socket's buffers took only part of, until
  // its queue emptied) and the bytes its socket took meanwhile, in the rate
  // window being filled and the one before, kept from one request to the
  // next (see ReadRate). Time its queue is empty, or its socket has room,
  // is not its reading.
  bool onClient_ = false;
  mutable std::chrono::steady_clock::time_point onClientSince_{};
  mutable std::chrono::steady_clock::duration waitedNow_{};
  mutable std::chrono::steady_clock::duration waitedBefore_{};
  mutable std::chrono::steady_clock::duration waitedAll_{};
  mutable std::size_t readNow_ = 0;
  mutable std::size_t readBefore_ = 0;
  bool countedSending_ = false;  // see CountSending
  bool sliceGranted_ = false;    // its turn for a slice has come (STCPServer::Pace)
  bool writing_ = false;         // a Flush or a network-thread write owns the queue
  bool watched_ = false;  // in the server's set of sockets awaited for writes (network thread)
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
  // spent (a costly one answers a time, now when it is not held, and is
  // dropped with its connection when its client has gone). The peer's next
  // block is read after it ran.
  virtual std::chrono::steady_clock::time_point HoldUntil(SPeerThread&, const SDataBlock&) {
    return {};
  }
  // A block run on its reader without waiting for a turn: one that reads
  // under a lock of its own what no turn's work holds.
  virtual bool AnswersBesideTurns(const SDataBlock&) const { return false; }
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
  // A connection whose replies wait and are read slower than this, averaged
  // over ReplyRateWindow, gives way when another client's reply needs the
  // room (values of ours: a 32 MiB file is read in 8.5 minutes at the floor).
  static constexpr std::size_t kMinReplyBytesPerSecond = 64u * 1024u;
  std::chrono::milliseconds ReplyRateWindow{10000};
  // A reader that took less than this (an eighth of the floor) while its
  // replies waited on it for kFarBelowAfter at least gives way at once
  // (values of ours: twice the 1.5 s a window on a loaded machine was seen to
  // pause for, so that a window that reads at full speed between such pauses
  // is never taken for one that does not read).
  static constexpr std::size_t kFarBelowBytesPerSecond = kMinReplyBytesPerSecond / 8;
  static constexpr std::chrono::seconds kFarBelowAfter{3};
};

class STCPServer {
public:
  // Twice the echo of the operator's largest experiment (a four-channel
  // transient of 1,000,000 samples takes 44 MiB of axis values): a client's
  // queue holds the echo being written and the newest one. Broadcasts are
  // shared by all queues; a peer's replies are bounded across peers.
  static constexpr std::size_t kDefaultSendLimit = 128u * 1024u * 1024u;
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
  // Closes every connection, ends every thread; every peer has been
  // disconnected when it returns.
  void Deactivate();
  bool IsActive() const { return active_.load(); }
  uint16_t LocalPort() const { return localPort_.load(); }

  void SetFilter(const SPeerFilter& filter);
  // Addresses and subnets whose connections are the lab's from their first
  // (SPeerThread::IsLab), allowed whatever the filter says; none by default.
  void SetLabPeers(const SPeerFilter& lab);
  // The local port of the program's own window's connection (0: none).
  void SetOwnPort(uint16_t port);
  void SetSendLimit(std::size_t bytes) { sendLimit_.store(bytes); }
  std::size_t SendLimit() const { return sendLimit_.load(); }
  void SetLimits(const STCPServerLimits& limits);
  STCPServerLimits Limits() const;
  // Payload bytes now held for blocks being received or dispatched.
  std::size_t ReceivingBytes() const { return receiving_.load(); }
  // Memory of the replies queued and not yet written, all connections
  // together (SPeerThread::QueuedReplyBytes).
  std::size_t QueuedReplyBytes() const { return queuedReplies_.load(); }
  // Room in it for a reply being made after its request's turn, held from
  // the request's dispatch until the reply is queued.
  void HoldReplyRoom(std::size_t bytes) { queuedReplies_.fetch_add(bytes); }
  void ReleaseReplyRoom(std::size_t bytes) { queuedReplies_.fetch_sub(bytes); }
  // Closes connections other than the operator's whose sockets took nothing
  // of their replies for the block time-out, or took them slower than the
  // floor rate (ReadsRepliesSlowly, ReadsFarBelowFloor), the slowest reader
  // first, until bytes more fit below most; whether they fit. A requester
  // whose own replies still wait (close: false) closes nobody: the client
  // whose requests filled the room waits for it first.
  bool MakeReplyRoom(std::size_t bytes, std::size_t most, bool close = true);
  // Connections served at most: the limit, and no more than the descriptor
  // limit leaves beside kReservedDescriptors (read when it goes on-line).
  std::size_t ConnectionCap() const;
  // Connections whose descriptors are open (served, waiting for their
  // readers, or closed with their readers leaving), and of them the
  // strangers' (not the lab's when accepted, see SPeerThread::IsLab). Each
  // has a reader thread at most, and one more while work runs beside it.
  std::size_t OpenConnections() const { return open_.load(); }
  std::size_t OpenStrangers() const { return openStrangers_.load(); }
  // Strangers' connections open at most: the connections served, and as
  // many closed ones whose readers are still leaving; a stranger's newcomer
  // beyond it is refused. The lab's addresses have kLabConnections more,
  // and, once the lab is known, kLabConnections descriptors (a quarter of
  // those beyond the reserve at most) beside kReservedDescriptors that no
  // stranger's connection takes.
  std::size_t StrangersBound() const { return 2 * ConnectionCap(); }
  static constexpr std::size_t kLabConnections = 64;
  // Blocks waiting for their turns, and of them the lab's (tests).
  std::size_t BlocksWaitingForTest() { return turns_.Waiting(); }
  std::size_t LabBlocksWaitingForTest() { return turns_.WaitingOfTheLab(); }
  // accept calls that failed for want of descriptors or memory, in all.
  uint64_t FailedAccepts() const { return failedAccepts_.load(); }
  // Runs on each reader thread as it ends, after its connection's close was
  // handed to the network thread (tests: a thread slow to end).
  void SetReaderLeftHookForTest(std::function<void()> hook) {
    std::lock_guard lock(hookMutex_);
    readerLeftHook_ = std::move(hook);
  }
  std::function<void()> ReaderLeftHook() {
    std::lock_guard lock(hookMutex_);
    return readerLeftHook_;
  }

  // Walks the peers that still have a configuration under the peer-list lock;
  // fn must not block (no socket work happens under this lock).
  void ForEachPeer(const std::function<void(SPeerThread&)>& fn);
  // The same with each peer's configuration, which fn may keep.
  void ForEachPeerConfig(
      const std::function<void(SPeerThread&, const std::shared_ptr<SThreadConfig>&)>& fn);
  std::size_t PeerCount();
  // Whether the connection of that id is still open.
  bool HasPeer(int32_t id);
  // The peer of that id that still has a configuration, found without a
  // walk: a reply to one client costs the same however many are connected.
  std::shared_ptr<SPeerThread> FindPeer(int32_t id);

private:
  friend class SPeerThread;

  // Network thread: waits until the backlog holds a connection.
  void Accept();
  void AcceptLater();
  // Network thread: takes what waits in the backlog (Drain), then admits one
  // stranger taken before, and waits again.
  void AcceptReady();
  enum class EDrained { kEmpty, kMore, kFailed };
  // Network thread: takes up to kAcceptsAtOnce connections from the backlog.
  // The lab's are admitted at once; a stranger's waits in strangersWaiting_
  // while the strangers' bound has room for it, else it is refused at once
  // (its line, its close): what a stranger ahead of the lab's newcomer in the
  // backlog costs is an accept and a close, no lock but the filter's and no
  // look at any connection held, so the lab's newcomer waits for no
  // stranger's admission, however many strangers there are.
  EDrained Drain();
  // An accepted connection's descriptor, closed unless released.
  struct SAccepted {
    int fd = -1;
    explicit SAccepted(int descriptor) : fd(descriptor) {}
    SAccepted(SAccepted&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    SAccepted& operator=(SAccepted&& other) noexcept {
      Close();
      fd = std::exchange(other.fd, -1);
      return *this;
    }
    SAccepted(const SAccepted&) = delete;
    SAccepted& operator=(const SAccepted&) = delete;
    ~SAccepted() { Close(); }
    void Close();
    int Release() { return std::exchange(fd, -1); }
  };
  void Take(SAccepted accepted, const asio::ip::tcp::endpoint& remote);
  static constexpr int kAcceptsAtOnce = 1024;
  // Network thread: admits the stranger that waited longest.
  void AdmitNextStranger();
  // Network thread: serves an accepted connection when there is room for it
  // (RoomFor), else refuses it.
  void Admit(SAccepted accepted, const std::string& address, uint16_t port, bool lab);
  // Whether one more connection may be served; may close another to make
  // room. Network thread. refusal: why not.
  bool RoomFor(bool lab, std::string& refusal);
  // Network thread: a newcomer that is not served is told why in a log
  // block its client shows, then closed; the owner logs it (OnLimit).
  void Refuse(SAccepted accepted, const std::string& address, const std::string& reason);
  // With peersMutex_ held: connections from that address are the lab's.
  void Know(const std::string& address);
  // A newcomer from there is the lab's: the own window's link, an address the
  // lab is known by or one named in the lab's peers.
  bool IsLabNewcomer(const asio::ip::tcp::endpoint& remote, const std::string& address);
  // Descriptors open in this process, one just accepted among them (0: none
  // known). Network thread.
  std::size_t DescriptorsOpen(std::size_t limit);
  // Network thread: why a newcomer just accepted may not keep its descriptor
  // (empty: it may).
  std::string DescriptorRefusal(bool lab);
  // Network thread: the peer's reader is started by the starter thread, the
  // addresses waiting taking turns, so that accepting stays cheap and one
  // address's storm of connects does not hold another's first reply.
  void QueueStart(std::shared_ptr<SPeerThread> peer);
  std::shared_ptr<SPeerThread> NextStart(std::stop_token stop);
  void StartReaders(std::stop_token stop);
  // Network thread: a reader that has left is joined on the reaper thread.
  // A join waits until the leaving thread is scheduled again: on a busy
  // machine, with peers that connect again at once, joins on the network
  // thread held every accept, and the lab's newcomers in the backlog.
  void QueueReap(std::shared_ptr<SPeerThread> peer);
  void Reap(std::stop_token stop);
  // With peersMutex_ held: the connection that gives a newcomer its place
  // (none when only the program's own window is served), and why.
  // A stranger's newcomer takes only a stranger's place (labToo false); the
  // lab's newcomer a stranger's first.
  std::shared_ptr<SPeerThread> GivesWay(std::string& reason, bool labToo);
  // Reader thread of asking, whose block does not fit the receive budget:
  // closes the connections whose blocks took more than a second so far,
  // giving their room back at once; whether there were any.
  bool MakeReceiveRoom(const SPeerThread& asking);
  // Takes bytes from the receive budget; false when they do not fit. Only a
  // small block, or one of the program's own window, may take the slice
  // (never bytes read ahead); limits as Limits() gave them to the caller.
  // large: the bytes that count outside the slice (all or none).
  bool Reserve(std::size_t bytes, bool own, const STCPServerLimits& limits, std::size_t& large,
               bool ahead = false);
  // Reader thread: runs the block in its turn, again after a hold; false
  // when the connection is to close rather than read its next block. A
  // block held for what its peer may cost waits without a turn.
  bool Hand(SPeerThread& peer, std::unique_ptr<SDataBlock> block);
  // The lane of a block's turn: costly when its owner may hold it for what
  // it costs, or when it is larger than a small block.
  SBlockTurns::ELane LaneOf(SPeerThread& peer, const SDataBlock& block);
  enum class EExecuted { kRan, kHeld, kClosed };
  // In the peer's turn: runs the block, or tells until when it is held.
  EExecuted Execute(SPeerThread& peer, std::unique_ptr<SDataBlock>& block,
                    std::chrono::steady_clock::time_point& heldUntil);
  void Disconnected(SPeerThread& peer);
  // Network thread, with the peer's send lock held: writes to the peer again
  // once its socket takes more; false when the socket cannot be watched.
  bool AwaitWritable(SPeerThread& peer);
  // Network thread: a connection that is not the operator's waits for its
  // next slice, in turn, while the operator's replies are being sent.
  void Pace(std::shared_ptr<SPeerThread> peer);
  void ArmPace();
  // The pace's timer: the next connections in turn write a slice each.
  void PaceNext();
  void WatchWritable();
  // Writes to the peers whose sockets take more now.
  void WriteWhereWritable();

  STCPServerOwner& owner_;
  asio::io_context io_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::atomic<bool> active_{false};
  std::atomic<uint16_t> localPort_{0};
  std::atomic<std::size_t> sendLimit_{kDefaultSendLimit};
  std::atomic<std::size_t> receiving_{0};
  std::atomic<std::size_t> receivingLarge_{0};  // of it, outside the small blocks' slice
  // Limits().ReplyRateWindow, read by writes without the limits' lock.
  std::atomic<std::chrono::milliseconds> replyRateWindow_{STCPServerLimits{}.ReplyRateWindow};
  std::atomic<std::size_t> queuedReplies_{0};
  // The operator's connections (the program's own window, proven clients)
  // whose large replies (more than a slice) are being sent: while there are
  // any, the lab's get the server's sending first. Theirs are written first
  // on the network thread, and the others' large replies a slice at a time,
  // so that a write to a stranger never holds theirs for long (a value of
  // ours).
  std::atomic<int> operatorsSending_{0};
  // ... and for kOperatorAfter after the last of them was queued whole (the
  // rest is in its socket's buffers, and its next request comes soon).
  std::atomic<std::chrono::steady_clock::time_point> operatorSent_{};
  static constexpr std::chrono::milliseconds kOperatorAfter{200};
  bool OperatorSending() const;
  static constexpr std::size_t kPeerSliceBytes = 256 * 1024;
  // Meanwhile the others' slices are paced: every kPeerPace, the next
  // kPeerSlicesPerPace of them in turn write one (values of ours: 100 MiB/s
  // for all of them together, a 30 MiB file to each of five in 1.5 s).
  static constexpr std::size_t kPeerSlicesPerPace = 4;
  static constexpr std::chrono::milliseconds kPeerPace{10};
  std::atomic<std::size_t> descriptorRoom_{SIZE_MAX};
  std::atomic<uint64_t> failedAccepts_{0};
  std::atomic<uint16_t> ownPort_{0};
  int32_t nextId_ = 1;  // network thread
  // Network thread: the pause before accept is tried again, and the timer.
  std::chrono::milliseconds acceptPause_{0};
  // Network thread: descriptors found open at the last listing, when, and
  // connections accepted since (see DescriptorsOpen).
  std::size_t descriptorsListed_ = 0;
  std::chrono::steady_clock::time_point descriptorsListedAt_{};
  std::size_t acceptedSinceListing_ = 0;
  asio::steady_timer acceptTimer_{io_};
  // Connections waiting for their next slice, in turn, and their timer
  // (network thread; see Pace).
  std::deque<std::shared_ptr<SPeerThread>> paced_;
  asio::steady_timer paceTimer_{io_};
  bool pacing_ = false;  // paceTimer_ is armed

  mutable std::mutex limitsMutex_;  // limits_
  STCPServerLimits limits_;

  std::mutex filterMutex_;  // filter_
  SPeerFilter filter_;

  // knownAddresses_, labPeers_ and ownPort_ written; a leaf lock, taken
  // after peersMutex_, never across other work: the accept of a newcomer
  // asks it and nothing that strangers' readers hold.
  std::mutex labMutex_;
  SPeerFilter labPeers_{std::string_view{}};
  // Strangers taken from the backlog that wait for their admission, oldest
  // first (network thread); counted with the open ones against the bound.
  struct SWaitingStranger {
    SAccepted accepted;
    std::string address;
    uint16_t port = 0;
  };
  std::deque<SWaitingStranger> strangersWaiting_;
  bool strangersPosted_ = false;  // an AdmitNextStranger is posted

  std::mutex peersMutex_;  // the peer list and each peer's configuration pointer
  std::vector<std::shared_ptr<SPeerThread>> peers_;
  // Addresses the operator's connections came from (SPeerThread::IsLab);
  // only the own window and proven clients add to it. Under labMutex_.
  std::unordered_set<std::string> knownAddresses_;
  std::atomic<std::size_t> open_{0};                     // see OpenConnections
  std::atomic<std::size_t> openStrangers_{0};            // see OpenStrangers
  std::unordered_map<int32_t, SPeerThread*> peersById_;  // the same peers

  // Blocks run in turns, in the order their reads completed, cheap and
  // costly ones in lanes that take turns (SBlockTurns).
  SBlockTurns turns_;

  // Sockets whose writes wait for room (one-shot EPOLLOUT each), watched by
  // Asio as one descriptor; the peers awaited. Network thread.
  std::unique_ptr<asio::posix::stream_descriptor> writable_;
  std::unordered_map<int, std::shared_ptr<SPeerThread>> awaitingWrite_;
  bool watchingWritable_ = false;  // an Asio wait on writable_ is under way

  // Connections accepted whose readers wait to be started, by address; the
  // addresses in their turns.
  std::mutex startsMutex_;
  std::condition_variable_any startsWake_;
  std::unordered_map<std::string, std::deque<std::shared_ptr<SPeerThread>>> starts_;
  std::deque<std::string> startTurns_;
  std::deque<std::shared_ptr<SPeerThread>> labStarts_;  // started first
  std::jthread starter_;

  // Peers whose readers have left, to be joined.
  std::mutex reapMutex_;
  std::condition_variable_any reapWake_;
  std::vector<std::shared_ptr<SPeerThread>> reaps_;
  std::jthread reaper_;

  std::mutex hookMutex_;  // readerLeftHook_
  std::function<void()> readerLeftHook_;

  std::jthread network_;  // runs io_ from Activate until every reader has left
};
