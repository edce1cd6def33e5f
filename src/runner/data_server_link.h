#pragma once
// One TCP connection to an outside data server, written by a sender thread of
// its own through a bounded queue: a slow or dead receiver costs the callers
// nothing but the messages that no longer fit, which are dropped and logged.
// A loss is logged once an episode: its first failure and its start of
// dropping, then each new reason, and the total dropped when the link is
// back or ends; a lab's log does not fill with a line a point.
// The sender threads are kept for the next links when theirs end.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runner/buffer.h"

class SDataServerLink {
public:
  struct SLimits {
    std::size_t queueBytes = 64u << 20;  // messages waiting beyond this are dropped
    std::chrono::milliseconds connectTimeout{3000};
    // While finishing, a receiver that takes nothing for this long is given up.
    std::chrono::milliseconds stallTimeout{2000};
    // After a failed connection the next attempt waits this long.
    std::chrono::milliseconds retryInterval{1000};
  };

  SDataServerLink(std::string host, int32_t port, SLimits limits);
  // Gives up what is still queued and waits for the thread.
  ~SDataServerLink();
  SDataServerLink(const SDataServerLink&) = delete;
  SDataServerLink& operator=(const SDataServerLink&) = delete;

  // Connects in the caller's thread and starts the sender thread; false
  // (logged) when no connection could be made in time.
  bool Connect();
  // Queues a copy of head then body (either may be empty); false when it was
  // dropped. Never waits for the receiver. The body is freed before the call
  // returns, in the caller's thread.
  bool Send(std::string_view head, std::unique_ptr<SBuffer> body);
  // Queues the last message after everything else; the thread sends it,
  // disconnects and ends. Never waits.
  void Finish(std::string last);
  bool IsDone() const { return done_.load(); }
  // Waits until the thread has ended or the time is over.
  bool WaitDone(std::chrono::milliseconds timeout);

  uint64_t GetDroppedMessages() const { return dropped_.load(); }
  // Bytes queued and not yet taken by the sender thread.
  std::size_t GetQueuedBytes() const;
  uint64_t GetSentBytes() const { return sent_.load(); }

private:
  // Queued bytes live in chunks that are used again once written (by any
  // link): the producer copies into warm memory and frees its buffer at
  // once, and the sender writes large pieces, however small the messages.
  struct FreeBytes {
    void operator()(char* p) const { std::free(p); }
  };
  struct Chunk {
    std::unique_ptr<char, FreeBytes> bytes;
    std::size_t used = 0;
    uint32_t messages = 0;  // data messages that end in this chunk
    bool last = false;      // holds the end of the last message
  };
  using Chunks = std::deque<std::unique_ptr<Chunk>>;

  class Senders;
  // Hands Run to a sender thread; throws when no thread can be had.
  void StartSender();
  // Sender thread.
  void Run(std::stop_token stop);
  bool ConnectSocket();
  bool WriteBatch(const Chunks& batch, std::stop_token stop);
  class Pool;
  // Under mutex_.
  void Append(const char* data, std::size_t size);
  void CloseSocket();
  void Drop(std::size_t count);
  // Sender thread (the caller's until Connect returns): logs the reason
  // unless it is the one logged last in this episode.
  void LogFailure(std::string_view reason);
  // Sender thread: what failed went through, or the link ends; the total
  // dropped since the episode began is logged and the next failure is new.
  void EndEpisode();

  const std::string host_;
  const int32_t port_;
  const SLimits limits_;
  asio::io_context io_;  // the caller's until Connect returns, then the thread's (connecting)
  std::unique_ptr<asio::ip::tcp::socket> socket_;
  std::chrono::steady_clock::time_point lastAttempt_;
  std::chrono::steady_clock::time_point connectedAt_;
  std::string_view loggedFailure_;  // of a constant: the reason logged last this episode

  // queue_, queuedBytes_, heldBytes_, finishing_, dropping_, episodeDrops_,
  // senderIdle_, released_
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable_any doneSignal_;
  Chunks queue_;  // oldest first; appends go to the back one
  std::size_t queuedBytes_ = 0;
  std::size_t heldBytes_ = 0;  // of the batch the sender writes
  bool finishing_ = false;
  bool dropping_ = false;
  bool senderIdle_ = false;  // the sender thread waits for messages
  uint64_t episodeDrops_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> sent_{0};
  // The sender thread's turn on this link: stopped and waited for first.
  std::stop_source stop_;
  bool released_ = true;  // no sender thread touches the link any more
};
