#pragma once
// CRC-32 (the polynomial of zlib, Ethernet and PNG): what a header records of
// the data file it belongs to. Worked out by libdeflate.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <streambuf>
#include <thread>

// The CRC-32 of the bytes so far (crc, 0 to start) followed by data.
uint32_t Crc32(uint32_t crc, const void* data, std::size_t size);

// The CRC-32 of an open file's bytes from offset on (read at their offsets,
// the descriptor's own offset is left alone); false when a read failed.
bool FileCrc32(int fd, uint64_t offset, uint32_t& crc);

// A stream buffer that passes what it is given on to another (none: drops
// it) and keeps the CRC-32 and the count of the bytes that went through.
class SCrc32Buffer final : public std::streambuf {
public:
  explicit SCrc32Buffer(std::streambuf* next) : next_(next) {}
  uint32_t Crc() const { return crc_; }
  uint64_t Size() const { return size_; }

protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override { return next_ ? next_->pubsync() : 0; }

private:
  std::streambuf* next_;
  uint32_t crc_ = 0;
  uint64_t size_ = 0;
};

// The CRC-32 of pieces given one at a time, each worked out on a thread of
// its own while the caller writes the same bytes out: a piece stays
// unchanged from Start to Finish. A piece the thread has not begun by
// Finish is worked out by the caller, so the sum never waits for a core.
class SCrc32Beside {
public:
  SCrc32Beside() = default;
  ~SCrc32Beside();
  SCrc32Beside(const SCrc32Beside&) = delete;
  SCrc32Beside& operator=(const SCrc32Beside&) = delete;

  void Start(const void* a, std::size_t an, const void* b = nullptr, std::size_t bn = 0);
  void Finish();
  uint32_t Crc() const { return crc_; }
  uint64_t Size() const { return size_; }

private:
  enum class EPiece { kNone, kGiven, kTaken, kDone };
  void Sum();
  void Work(std::stop_token stop);

  const unsigned char* a_ = nullptr;
  const unsigned char* b_ = nullptr;
  std::size_t an_ = 0;
  std::size_t bn_ = 0;
  uint32_t crc_ = 0;
  uint64_t size_ = 0;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  EPiece piece_ = EPiece::kNone;
  std::jthread thread_;
};
