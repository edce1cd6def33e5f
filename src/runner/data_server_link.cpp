#include "runner/data_server_link.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "core/mail_box.h"
#include "core/memory_policy.h"
#include "core/tcp_connect.h"

namespace {
const char* const kDataServerLinkSource = "SDiscStreamClass";
// A write is checked for stop requests and stalls this often.
constexpr int kPollMs = 100;
// Queued bytes are kept in chunks of one huge page where the system has
// them (a burst faults in a page per chunk, not 512).
constexpr std::size_t kChunkBytes = 2u << 20;
// Written chunks are kept for the next messages of any link, up to this
// many (64 MiB, a link's default bound): fresh memory costs a page fault and
// the zeroing of every page, which in a burst costs more than sending it.
constexpr std::size_t kPoolChunks = 32;
constexpr std::size_t kWriteBytes = 256u << 10;
// Copies of at least this many bytes bypass the producer's caches. Smaller
// ones did better in them: the sender keeps closer behind small segments
// and finds them still in a cache both cores share.
constexpr std::size_t kStreamedCopyBytes = 16u << 10;

// Copies into the queue with stores that go past this core's caches where
// the processor has them: the sender thread reads the bytes on another
// core, and a line that one core holds modified costs another far more to
// read than one in memory (the copy and that read made the stream take a
// third more processor time than a plain writer of the same bytes).
void CopyForAnotherCore(char* to, const char* from, std::size_t size) {
#if defined(__x86_64__)
  const auto misaligned = reinterpret_cast<std::uintptr_t>(to) % 16;
  const std::size_t lead = std::min(size, misaligned == 0 ? 0 : 16 - misaligned);
  std::memcpy(to, from, lead);
  to += lead;
  from += lead;
  size -= lead;
  for (; size >= 64; size -= 64, to += 64, from += 64) {
    const auto* in = reinterpret_cast<const __m128i*>(from);
    auto* out = reinterpret_cast<__m128i*>(to);
    const __m128i a = _mm_loadu_si128(in), b = _mm_loadu_si128(in + 1);
    const __m128i c = _mm_loadu_si128(in + 2), d = _mm_loadu_si128(in + 3);
    _mm_stream_si128(out, a);
    _mm_stream_si128(out + 1, b);
    _mm_stream_si128(out + 2, c);
    _mm_stream_si128(out + 3, d);
  }
  std::memcpy(to, from, size);
  // Such stores are ordered by nothing else: they must land before the
  // lock that publishes them is released.
  _mm_sfence();
#else
  std::memcpy(to, from, size);
#endif
}

// Every failure of ours is one the client's table calls "any other".
constexpr std::string_view kUnknownFailure = "Connection is not established. Unknown error.";
}  // namespace

// The chunks written and kept for use again, shared by the links of the
// process. Its lock is taken last, under a link's.
class SDataServerLink::Pool {
public:
  static Pool& Instance() {
    static Pool pool;
    return pool;
  }
  std::unique_ptr<Chunk> Take() {
    {
      const std::lock_guard lock(mutex_);
      if (!chunks_.empty()) {
        auto chunk = std::move(chunks_.back());
        chunks_.pop_back();
        return chunk;
      }
    }
    auto chunk = std::make_unique<Chunk>();
    void* bytes = std::aligned_alloc(kChunkBytes, kChunkBytes);
    if (!bytes) throw std::bad_alloc();
    ::madvise(bytes, kChunkBytes, MADV_HUGEPAGE);  // a hint: no huge pages is fine
    chunk->bytes.reset(static_cast<char*>(bytes));
    return chunk;
  }
  // Keeps what fits; the rest is freed when `chunks` goes.
  void Give(Chunks& chunks) {
    const std::lock_guard lock(mutex_);
    for (auto& chunk : chunks) {
      if (chunks_.size() >= kPoolChunks) break;
      chunk->used = 0;
      chunk->messages = 0;
      chunk->last = false;
      chunks_.push_back(std::move(chunk));
    }
  }

private:
  std::mutex mutex_;  // chunks_
  std::vector<std::unique_ptr<Chunk>> chunks_;
};

// Threads that write links, kept for the next link when theirs ends: on a
// busy machine a thread made for the link wrote its burst at about half the
// rate of one kept from before.
class SDataServerLink::Senders {
public:
  static Senders& Instance() {
    static Senders senders;
    return senders;
  }
  void Start(std::function<void(std::stop_token)> job) {
    const std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size()) return ready_.notify_one();
    try {
      threads_.emplace_back([this](std::stop_token stop) { Serve(stop); });
    } catch (...) {
      jobs_.pop_back();  // no thread will take it
      throw;
    }
  }

private:
  void Serve(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      const bool got = ready_.wait(lock, stop, [this] { return !jobs_.empty(); });
      --idle_;
      if (!got) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job(stop);
      lock.lock();
    }
  }

  std::mutex mutex_;  // jobs_, idle_
  std::condition_variable_any ready_;
  std::deque<std::function<void(std::stop_token)>> jobs_;
  std::size_t idle_ = 0;               // threads waiting for a job
  std::vector<std::jthread> threads_;  // last: they stop and join first
};

SDataServerLink::SDataServerLink(std::string host, int32_t port, SLimits limits)
    : host_(std::move(host)), port_(port), limits_(limits) {
  KeepFreedMemoryForReuse();
}

SDataServerLink::~SDataServerLink() {
  stop_.request_stop();
  {
    std::unique_lock lock(mutex_);
    doneSignal_.wait(lock, [this] { return released_; });
  }
  CloseSocket();
}

void SDataServerLink::LogFailure(std::string_view reason) {
  if (reason == loggedFailure_) return;
  loggedFailure_ = reason;
  SMailBox::Print(ServerLog, kDataServerLinkSource, mlNotice, reason);
}

void SDataServerLink::EndEpisode() {
  loggedFailure_ = {};
  uint64_t dropped = 0;
  {
    const std::lock_guard lock(mutex_);
    dropped = episodeDrops_;
    dropping_ = false;
    episodeDrops_ = 0;
  }
  if (dropped)
    SMailBox::Printf(ServerLog, kDataServerLinkSource, mlWarning,
                     "%llu messages for the data server were dropped.",
                     static_cast<unsigned long long>(dropped));
}

bool SDataServerLink::ConnectSocket() {
  lastAttempt_ = std::chrono::steady_clock::now();
  CloseSocket();
  try {
    socket_ = ConnectWithTimeout(io_, host_, port_, limits_.connectTimeout);
    // Writes block in the kernel until the receiver takes the bytes, for at
    // most kPollMs at a time, so that stop requests and stalls are seen.
    socket_->native_non_blocking(false);
    const timeval limit{0, kPollMs * 1000};
    ::setsockopt(socket_->native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    connectedAt_ = std::chrono::steady_clock::now();
    return true;
  } catch (const std::exception&) {
    CloseSocket();
    LogFailure(kUnknownFailure);
    return false;
  }
}

void SDataServerLink::CloseSocket() {
  if (!socket_) return;
  asio::error_code ignored;
  socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_->close(ignored);
  socket_.reset();
}

bool SDataServerLink::Connect() {
  if (!ConnectSocket()) {
    done_.store(true);
    return false;
  }
  {
    const std::lock_guard lock(mutex_);
    released_ = false;
  }
  // Made first, the chunk pool ends after the threads that give chunks back.
  Pool::Instance();
  try {
    StartSender();
  } catch (const std::exception&) {
    CloseSocket();
    LogFailure(kUnknownFailure);
    const std::lock_guard lock(mutex_);
    released_ = true;
    done_.store(true);
    return false;
  }
  return true;
}

void SDataServerLink::StartSender() {
  Senders::Instance().Start([this](std::stop_token threadStop) {
    {
      // The threads' end (the process's) ends the link's turn too.
      const std::stop_callback forward(threadStop, [this] { stop_.request_stop(); });
      try {
        Run(stop_.get_token());
      } catch (const std::exception& e) {
        SMailBox::Printf(ServerLog, kDataServerLinkSource, mlError, "Data server link: %s",
                         e.what());
        const std::lock_guard lock(mutex_);
        done_.store(true);
      }
    }
    // The link may go as soon as the lock is left.
    const std::lock_guard lock(mutex_);
    released_ = true;
    doneSignal_.notify_all();
  });
}

void SDataServerLink::Drop(std::size_t count) {
  if (count == 0) return;
  bool first = false;
  {
    const std::lock_guard lock(mutex_);
    first = !dropping_;
    dropping_ = true;
    episodeDrops_ += count;
  }
  dropped_.fetch_add(count);
  if (first)
    SMailBox::Print(ServerLog, kDataServerLinkSource, mlWarning,
                    "The data server does not take the data in time; data are dropped.");
}

void SDataServerLink::Append(const char* data, std::size_t size) {
  do {
    if (queue_.empty() || queue_.back()->used == kChunkBytes)
      queue_.push_back(Pool::Instance().Take());
    Chunk& chunk = *queue_.back();
    const std::size_t take = std::min(size, kChunkBytes - chunk.used);
    if (take >= kStreamedCopyBytes)
      CopyForAnotherCore(chunk.bytes.get() + chunk.used, data, take);
    else if (take > 0)
      std::memcpy(chunk.bytes.get() + chunk.used, data, take);
    chunk.used += take;
    data += take;
    size -= take;
  } while (size > 0);
}

bool SDataServerLink::Send(std::string_view head, std::unique_ptr<SBuffer> body) {
  const std::size_t bodySize = body ? body->Size() : 0;
  const std::size_t size = head.size() + bodySize;
  bool queued = false;
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    // A stopped sender takes nothing more (it may not have said it is done).
    if (finishing_ || done_.load() || stop_.stop_requested()) return false;
    // The bound holds for what waits and what the sender still writes. One
    // message larger than the whole bound still goes when nothing waits.
    if (queuedBytes_ == 0 || queuedBytes_ + heldBytes_ + size <= limits_.queueBytes) {
      Append(head.data(), head.size());
      if (bodySize > 0) Append(reinterpret_cast<const char*>(body->Data()), bodySize);
      if (queue_.empty()) Append(nullptr, 0);
      ++queue_.back()->messages;
      queuedBytes_ += size;
      queued = true;
      wake = senderIdle_;
    }
  }
  if (!queued) {
    Drop(1);
    return false;
  }
  // A busy sender takes this message with its next batch: no wake-up call.
  if (wake) wake_.notify_one();
  return true;
}

std::size_t SDataServerLink::GetQueuedBytes() const {
  const std::lock_guard lock(mutex_);
  return queuedBytes_;
}

void SDataServerLink::Finish(std::string last) {
  {
    const std::lock_guard lock(mutex_);
    if (finishing_) return;
    finishing_ = true;
    Append(last.data(), last.size());
    queue_.back()->last = true;
    queuedBytes_ += last.size();
  }
  wake_.notify_one();
}

bool SDataServerLink::WaitDone(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return doneSignal_.wait_for(lock, timeout, [this] { return done_.load(); });
}

bool SDataServerLink::WriteBatch(const Chunks& batch, std::stop_token stop) {
  std::vector<iovec> parts;
  parts.reserve(batch.size());
  std::size_t total = 0;
  for (const auto& chunk : batch) {
    // Pieces of at most kWriteBytes: the kernel pushes what one call gave it
    // to the receiver at the call's end, so larger calls starve the receiver.
    for (std::size_t at = 0; at < chunk->used; at += kWriteBytes)
      parts.push_back({chunk->bytes.get() + at, std::min(kWriteBytes, chunk->used - at)});
    total += chunk->used;
  }
  const int fd = socket_->native_handle();
  auto lastChange = std::chrono::steady_clock::now();
  std::size_t first = 0;
  while (first < parts.size()) {
    const ssize_t written = ::send(fd, parts[first].iov_base, parts[first].iov_len, MSG_NOSIGNAL);
    if (written > 0) {
      lastChange = std::chrono::steady_clock::now();
      auto left = static_cast<std::size_t>(written);
      while (left > 0) {
        iovec& part = parts[first];
        const std::size_t take = std::min(left, part.iov_len);
        part.iov_base = static_cast<char*>(part.iov_base) + take;
        part.iov_len -= take;
        left -= take;
        if (part.iov_len == 0) ++first;
      }
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    // The receiver took nothing for kPollMs: look at stop requests and stalls.
    bool finishing = false;
    {
      const std::lock_guard lock(mutex_);
      finishing = finishing_;
    }
    const auto now = std::chrono::steady_clock::now();
    if (stop.stop_requested() || (finishing && now - lastChange >= limits_.stallTimeout))
      return false;
  }
  sent_.fetch_add(total);
  return true;
}

void SDataServerLink::Run(std::stop_token stop) {
  Chunks batch;
  bool ended = false;
  while (!ended && !stop.stop_requested()) {
    {
      std::unique_lock lock(mutex_);
      senderIdle_ = true;
      wake_.wait(lock, stop, [this] { return !queue_.empty(); });
      senderIdle_ = false;
      if (stop.stop_requested()) break;
      // Everything queued goes in one batch: the producer's lock is held
      // for a swap, not for a copy.
      batch.swap(queue_);
      heldBytes_ = queuedBytes_;
      queuedBytes_ = 0;
    }
    std::size_t data = 0;
    for (const auto& chunk : batch) data += chunk->messages;
    ended = batch.back()->last;
    const bool retryDue =
        std::chrono::steady_clock::now() - lastAttempt_ >= limits_.retryInterval;
    if (!socket_ && !((ended || retryDue) && ConnectSocket())) {
      Drop(data);
    } else if (!WriteBatch(batch, stop)) {
      CloseSocket();
      LogFailure(kUnknownFailure);
      Drop(data);
    } else if (std::chrono::steady_clock::now() - connectedAt_ >= limits_.retryInterval) {
      // Written is not yet taken: a server that accepts connections and
      // resets them takes the first writes of each. A connection that
      // carried data for a retry interval is back.
      EndEpisode();
    }
    {
      const std::lock_guard lock(mutex_);
      heldBytes_ = 0;
    }
    Pool::Instance().Give(batch);
    batch.clear();  // what the pool did not keep is freed here
  }
  CloseSocket();
  std::size_t left = 0;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& chunk : queue_) left += chunk->messages;
    queue_.clear();
    queuedBytes_ = 0;
  }
  Drop(left);
  EndEpisode();
  {
    // Done once the loss is logged: whoever waits for it reads a whole log.
    const std::lock_guard lock(mutex_);
    done_.store(true);
  }
  doneSignal_.notify_all();
}
