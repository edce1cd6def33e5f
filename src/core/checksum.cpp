/*
 * Computes CRC-32 sums over memory, over an open file, over bytes passing through a stream buffer,
 * and on a helper thread. Everything goes through Crc32, which continues a running sum. The helper
 * thread and its caller share piece_ under mutex_: Start hands over a piece, and whichever of Work
 * and Finish claims it first sums it. Read the result only after Finish, since the sum is updated
 * outside the lock.
 */
#include "core/checksum.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace {

// Smaller pieces cost less worked out at once than handed over.
constexpr std::size_t kBesideAtLeast = std::size_t{64} << 10;

}  // namespace

uint32_t Crc32(uint32_t crc, const void* data, std::size_t size) {
  // libdeflate answers a null buffer with the initial value, so without this an absent second
  // piece would reset the running sum.
  if (size == 0) return crc;
  return libdeflate_crc32(crc, data, size);
}

bool FileCrc32(int fd, uint64_t offset, uint32_t& crc) {
  if (fd < 0) return false;
  ::posix_fadvise(fd, static_cast<off_t>(offset), 0, POSIX_FADV_SEQUENTIAL);
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  const std::unique_ptr<char[]> piece(new char[kPiece]);
  uint32_t sum = 0;
  bool ok = true;
  for (auto at = static_cast<off_t>(offset);;) {
    const ssize_t n = ::pread(fd, piece.get(), kPiece, at);
    // The offset has not moved yet, so an interrupted read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    sum = Crc32(sum, piece.get(), static_cast<std::size_t>(n));
    at += n;
  }
  // On failure the caller's crc keeps its old value; an offset at or past the end succeeds with 0.
  if (ok) crc = sum;
  return ok;
}

SCrc32Buffer::int_type SCrc32Buffer::overflow(int_type c) {
  // An eof argument carries no character, so report success without touching the sum.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

std::streamsize SCrc32Buffer::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  // Only the bytes the next buffer accepted are counted, so after a short write the sum matches
  // what went through.
  const std::streamsize passed = next_ ? next_->sputn(s, n) : n;
  if (passed > 0) {
    crc_ = Crc32(crc_, s, static_cast<std::size_t>(passed));
    size_ += static_cast<uint64_t>(passed);
  }
  return passed;
}

SCrc32Beside::~SCrc32Beside() {
  Finish();
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void SCrc32Beside::Sum() {
  crc_ = Crc32(Crc32(crc_, a_, an_), b_, bn_);
  size_ += an_ + bn_;
}

void SCrc32Beside::Start(const void* a, std::size_t an, const void* b, std::size_t bn) {
  // The previous piece must be finished first, as its pointers and the running sum are reused
  // here.
  Finish();
  a_ = static_cast<const unsigned char*>(a);
  an_ = a ? an : 0;
  b_ = static_cast<const unsigned char*>(b);
  bn_ = b ? bn : 0;
  if (an_ + bn_ < kBesideAtLeast) {
    Sum();
    return;
  }
  if (!thread_.joinable()) {
    try {
      thread_ = std::jthread([this](std::stop_token stop) { Work(stop); });
    } catch (const std::system_error&) {
      // No thread to be had: the caller works it out at Finish.
    }
  }
  {
    std::lock_guard lock(mutex_);
    piece_ = EPiece::kGiven;
  }
  changed_.notify_all();
}

void SCrc32Beside::Finish() {
  std::unique_lock lock(mutex_);
  if (piece_ == EPiece::kGiven) {
    // Not begun: summed here rather than waited for.
    piece_ = EPiece::kNone;
    // With kNone already set, the thread can no longer claim this piece, so summing without the
    // lock is exclusive.
    lock.unlock();
    Sum();
    return;
  }
  // Passes at once for kNone and kDone, so calling Finish repeatedly is harmless.
  changed_.wait(lock, [this] { return piece_ != EPiece::kTaken; });
  piece_ = EPiece::kNone;
}

void SCrc32Beside::Work(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The wait yields false once a stop is requested and no piece is pending, which ends the thread.
  while (changed_.wait(lock, stop, [this] { return piece_ == EPiece::kGiven; })) {
    piece_ = EPiece::kTaken;
    lock.unlock();
    Sum();
    lock.lock();
    piece_ = EPiece::kDone;
    changed_.notify_all();
  }
}
