#pragma once
// Buffers of large file replies, kept a while for the next request once sent.
// Freed memory of their size goes back to the system (see memory_policy.h),
// and on some machines pages handed out fresh cost ten times the read that
// fills them: a window asking for its 30 MiB data file again and again spent
// nine tenths of its time waiting for the server's fresh buffers.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class SReplyBuffers {
public:
  using Clock = std::chrono::steady_clock;

  // Smaller buffers are not kept: the allocator keeps those anyway.
  static constexpr std::size_t kLeastKept = std::size_t{4} << 20;

  // keptBytes: at most this much is kept unused; keptFor: a buffer unused
  // for this long is freed by the next DropIdle.
  SReplyBuffers(std::size_t keptBytes, Clock::duration keptFor);
  ~SReplyBuffers();
  SReplyBuffers(const SReplyBuffers&) = delete;
  SReplyBuffers& operator=(const SReplyBuffers&) = delete;

  // A buffer of size bytes (what it holds is undefined): a kept one when one
  // is large enough (from kLeastKept on). It comes back here when its last
  // holder lets it go, and is freed then if this object is gone.
  std::shared_ptr<std::string> Take(std::size_t size);

  // Frees the buffers unused since before now - keptFor.
  void DropIdle(Clock::time_point now);

  // Bytes kept unused now.
  std::size_t KeptBytes() const;

private:
  struct SKept {
    std::unique_ptr<std::string> Buffer;
    Clock::time_point Since;
  };
  // Shared with every buffer handed out, which returns itself here.
  struct SState {
    std::mutex Mutex;
    std::vector<SKept> Kept;  // oldest first
    std::size_t Bytes = 0;
    std::size_t MostBytes = 0;
    bool Open = true;  // false once the owner is gone
    void Return(std::string* buffer);
  };

  std::shared_ptr<SState> state_;
  Clock::duration keptFor_;
};
