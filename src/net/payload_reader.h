#pragma once
// Collects a received payload as its bytes arrive: the buffer grows with
// what has really come (first chunk 64 KiB, then doubling up to the stated
// length), so a header alone cannot make the reader reserve its length.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "core/data_block.h"

class SPayloadReader {
public:
  static constexpr std::size_t kFirstChunk = 64 * 1024;

  void Start(uint32_t length) {
    length_ = length;
    received_ = 0;
    capacity_ = 0;
    bytes_.reset();
  }
  bool Done() const { return received_ == length_; }
  // Where the next bytes go and how many are still wanted in this step;
  // false when the memory for the next step cannot be had.
  bool Next(char*& at, std::size_t& count) {
    if (received_ == capacity_) {
      const std::size_t next = std::min<std::size_t>(length_, std::max(kFirstChunk, capacity_ * 2));
      std::unique_ptr<char[]> grown(new (std::nothrow) char[next]);
      if (!grown) return false;
      if (received_ > 0) std::memcpy(grown.get(), bytes_.get(), received_);
      bytes_ = std::move(grown);
      capacity_ = next;
    }
    at = bytes_.get() + received_;
    count = capacity_ - received_;
    return true;
  }
  void Advance(std::size_t n) { received_ += n; }
  std::size_t Remaining() const { return length_ - received_; }
  // Hands the complete payload to the block.
  void MoveInto(SDataBlock& block) {
    block.TakePayload(std::move(bytes_), static_cast<uint32_t>(received_));
    Start(0);
  }

private:
  std::unique_ptr<char[]> bytes_;
  std::size_t length_ = 0;
  std::size_t received_ = 0;
  std::size_t capacity_ = 0;
};

// Splits what a connection receives into blocks: one receive takes a header
// and whatever of its payload (or of the blocks after it) is there, into a
// buffer of a fixed size. A header's stated length sizes nothing here until
// the caller has checked it (Expect); a payload longer than the buffer is
// received straight into its own memory.
class SBlockReader {
public:
  static constexpr std::size_t kDefaultBuffer = 16 * 1024;
  enum class EStep {
    kWant,     // every byte held is taken: receive more (Room, Received)
    kHeader,   // a header is complete: check it, then Expect or drop the connection
    kBlock,    // the payload is complete: Payload().MoveInto
    kNoMemory  // the payload's memory could not be had
  };

  explicit SBlockReader(std::size_t buffer = kDefaultBuffer)
      : buffer_(new uint8_t[std::max(buffer, SDataBlock::kHeaderSize)]),
        capacity_(std::max(buffer, SDataBlock::kHeaderSize)) {}

  // Takes the bytes held as far as the next step.
  EStep Step() {
    if (phase_ == EPhase::kChecking) return EStep::kHeader;
    if (phase_ == EPhase::kHeader) {
      headerGot_ += Take(header_.data() + headerGot_, header_.size() - headerGot_);
      if (headerGot_ < header_.size()) return EStep::kWant;
      headerGot_ = 0;
      phase_ = EPhase::kChecking;
      return EStep::kHeader;
    }
    while (!payload_.Done() && Held() > 0) {
      char* at = nullptr;
      std::size_t count = 0;
      if (!payload_.Next(at, count)) return EStep::kNoMemory;
      payload_.Advance(Take(at, count));
    }
    if (!payload_.Done()) return EStep::kWant;
    phase_ = EPhase::kHeader;
    return EStep::kBlock;
  }
  const std::array<uint8_t, SDataBlock::kHeaderSize>& Header() const { return header_; }
  // The header just read was accepted: its payload of length bytes follows.
  void Expect(uint32_t length) {
    payload_.Start(length);
    phase_ = EPhase::kPayload;
  }
  SPayloadReader& Payload() { return payload_; }

  // Where the next bytes received go, after Step said kWant; false when the
  // payload's memory could not be had.
  bool Room(char*& at, std::size_t& count) {
    begin_ = end_ = 0;
    direct_ = phase_ == EPhase::kPayload && payload_.Remaining() >= capacity_;
    if (direct_) return payload_.Next(at, count);
    at = reinterpret_cast<char*>(buffer_.get());
    count = capacity_;
    return true;
  }
  void Received(std::size_t n) {
    if (direct_)
      payload_.Advance(n);
    else
      end_ += n;
    direct_ = false;
  }
  // Bytes of a header begun, or received and not yet taken.
  bool Begun() const { return headerGot_ > 0 || Held() > 0 || phase_ != EPhase::kHeader; }

private:
  enum class EPhase { kHeader, kChecking, kPayload };
  std::size_t Held() const { return end_ - begin_; }
  std::size_t Take(void* to, std::size_t n) {
    n = std::min(n, Held());
    if (n > 0) std::memcpy(to, buffer_.get() + begin_, n);
    begin_ += n;
    return n;
  }

  std::unique_ptr<uint8_t[]> buffer_;
  const std::size_t capacity_;
  std::size_t begin_ = 0;  // the bytes held: [begin_, end_)
  std::size_t end_ = 0;
  bool direct_ = false;  // the last Room was the payload's own memory
  EPhase phase_ = EPhase::kHeader;
  std::array<uint8_t, SDataBlock::kHeaderSize> header_{};
  std::size_t headerGot_ = 0;
  SPayloadReader payload_;
};
