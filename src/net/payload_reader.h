#pragma once
// Collects a received payload as its bytes arrive: the buffer grows with
// what has really come (first chunk 64 KiB, then doubling up to the stated
// length), so a header alone cannot make the reader reserve its length.
#include <algorithm>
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
