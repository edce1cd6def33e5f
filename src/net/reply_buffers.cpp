/*
 * Recycles large string buffers through a mutex-guarded list, so that a new request can reuse
 * memory already allocated. Take hands out a buffer whose deleter calls Return, which lists it
 * again or frees it. The deleter shares ownership of the state, so a buffer may outlive the
 * SReplyBuffers object. Bytes counts capacities, not sizes, and only of buffers in the list.
 */
#include "net/reply_buffers.h"

#include <utility>

SReplyBuffers::SReplyBuffers(std::size_t keptBytes, Clock::duration keptFor)
    : state_(std::make_shared<SState>()), keptFor_(keptFor) {
  state_->MostBytes = keptBytes;
}

SReplyBuffers::~SReplyBuffers() {
  std::vector<SKept> gone;
  {
    std::lock_guard lock(state_->Mutex);
    state_->Open = false;
    // Swapped out so that the memory is freed after the lock is released.
    gone.swap(state_->Kept);
  }
}

std::shared_ptr<std::string> SReplyBuffers::Take(std::size_t size) {
  if (size < kLeastKept) return std::make_shared<std::string>(size, '\0');
  std::unique_ptr<std::string> buffer;
  {
    std::lock_guard lock(state_->Mutex);
    // The smallest that fits: a large one stays for a large request.
    auto best = state_->Kept.end();
    for (auto it = state_->Kept.begin(); it != state_->Kept.end(); ++it)
      if (it->Buffer->capacity() >= size &&
          (best == state_->Kept.end() || it->Buffer->capacity() < best->Buffer->capacity()))
        best = it;
    if (best != state_->Kept.end()) {
      // Must come before the move, which leaves the entry's Buffer null.
      state_->Bytes -= best->Buffer->capacity();
      buffer = std::move(best->Buffer);
      state_->Kept.erase(best);
    }
  }
  if (!buffer) buffer = std::make_unique<std::string>();
  // A kept buffer's bytes stay as they are: only a new one is filled.
  buffer->resize(size);
  return {buffer.release(), [state = state_](std::string* b) { state->Return(b); }};
}

void SReplyBuffers::SState::Return(std::string* buffer) {
  std::unique_ptr<std::string> owned(buffer);
  const std::size_t bytes = owned->capacity();
  if (bytes < kLeastKept) return;
  std::vector<SKept> gone;  // freed after the lock
  std::lock_guard lock(Mutex);
  // An oversized buffer is turned away here, or the loop below would empty the list for it.
  if (!Open || bytes > MostBytes) return;
  // The oldest make room for the newest.
  while (Bytes + bytes > MostBytes && !Kept.empty()) {
    // With MostBytes 64 MiB and 40 and 20 kept, a returning 30 evicts the 40, leaving 50.
    Bytes -= Kept.front().Buffer->capacity();
    gone.push_back(std::move(Kept.front()));
    Kept.erase(Kept.begin());
  }
  Kept.push_back({std::move(owned), Clock::now()});
  Bytes += bytes;
}

void SReplyBuffers::DropIdle(Clock::time_point now) {
  std::vector<SKept> gone;
  std::lock_guard lock(state_->Mutex);
  auto& kept = state_->Kept;
  // Return appends under the lock, so Since ascends and the first entry still young ends the
  // search.
  while (!kept.empty() && now - kept.front().Since >= keptFor_) {
    state_->Bytes -= kept.front().Buffer->capacity();
    gone.push_back(std::move(kept.front()));
    kept.erase(kept.begin());
  }
}

std::size_t SReplyBuffers::KeptBytes() const {
  std::lock_guard lock(state_->Mutex);
  return state_->Bytes;
}
