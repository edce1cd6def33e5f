/*
 * Builds and parses the blocks of the link: a fixed little-endian header and a payload that is
 * either the block's own buffer or a string shared with other blocks. On the receiving side
 * ReadFrom gathers a header, ParseHeader takes its fields and the stated length, and ReadPayload
 * fills a buffer that GrowPayload enlarges as bytes arrive. On the sending side SetPayload,
 * TakePayload or SharePayload provide the bytes and WriteHeader puts their length into the header.
 * Anything that writes to the payload goes through Unshare first.
 */
#include "core/data_block.h"

#include "core/byte_order.h"

#include <algorithm>
#include <cstring>
#include <new>

// ---------------------------------------------------------------------------
// SDataBlock

SDataBlock::SDataBlock(int code) : Code(static_cast<int8_t>(code)) {
  header_[0] = 'B';
  header_[1] = 'E';
}

SDataBlock::~SDataBlock() = default;

void SDataBlock::WriteHeader() {
  // Bytes 3 to 5 belong to no field and go out as 0.
  header_.fill(0);
  header_[0] = 'B';
  header_[1] = 'E';
  header_[2] = static_cast<uint8_t>(Code);
  PutLE32(&header_[6], static_cast<uint32_t>(Reserved));
  PutLE32(&header_[10], payloadLength_);
  PutLE32(&header_[14], static_cast<uint32_t>(WindowHandle));
  PutLE32(&header_[18], static_cast<uint32_t>(Tag));
}

bool SDataBlock::ParseHeaderFields(const void* bytes, std::size_t count) {
  if (bytes == nullptr || count < kHeaderSize) return false;
  const auto* h = static_cast<const uint8_t*>(bytes);
  if (h[0] != 'B' && h[0] != 'E') return false;
  const uint32_t length = GetLE32(h + 10);
  if (length > kMaxPayloadLength) return false;
  std::memcpy(header_.data(), h, kHeaderSize);
  Code = static_cast<int8_t>(h[2]);
  Reserved = static_cast<int32_t>(GetLE32(h + 6));
  WindowHandle = static_cast<int32_t>(GetLE32(h + 14));
  Tag = static_cast<int32_t>(GetLE32(h + 18));
  expectedLength_ = length;
  // Tests the raw byte, since a code of 200 would be -56 in Code. The fields have been taken even
  // when this is false.
  return h[2] <= tcpLastMessage;
}

bool SDataBlock::ParseHeader(const void* bytes, std::size_t count) {
  if (bytes == nullptr || count < kHeaderSize) return false;
  const auto* h = static_cast<const uint8_t*>(bytes);
  if (h[0] != 'B' && h[0] != 'E') return false;
  // These tests repeat those of ParseHeaderFields because its false can also mean an unknown code;
  // here a malformed header must leave the payload alone.
  if (GetLE32(h + 10) > kMaxPayloadLength) return false;
  ParseHeaderFields(bytes, count);
  // FreePayload zeroes expectedLength_, so the stated length is carried across it.
  const uint32_t length = expectedLength_;
  FreePayload();
  expectedLength_ = length;
  return Code >= tcpUndefined && Code <= tcpLastMessage;
}

bool SDataBlock::GrowPayload(std::size_t more) {
  if (!Unshare()) return false;
  const std::size_t needed = std::size_t{payloadLength_} + more;
  if (needed <= payloadCapacity_) return true;
  // At most doubling what has arrived: a peer must send about half of any
  // buffer it makes us hold.
  std::size_t capacity = std::max<std::size_t>(needed, std::size_t{payloadCapacity_} * 2);
  capacity =
      std::max<std::size_t>(capacity, std::min<std::size_t>(kPayloadGrowthStep, expectedLength_));
  // Capped at the stated length: with 3 MiB stated, ReadPayload gets buffers of 1, 2 and then 3
  // MiB, not the doubled 4.
  capacity = std::min<std::size_t>(capacity, std::max<std::size_t>(expectedLength_, needed));
  std::unique_ptr<char[]> grown(new (std::nothrow) char[capacity]);
  if (!grown) return false;
  if (payloadLength_ > 0) std::memcpy(grown.get(), payload_.get(), payloadLength_);
  payload_ = std::move(grown);
  payloadCapacity_ = static_cast<uint32_t>(capacity);
  return true;
}

std::size_t SDataBlock::AppendPayload(const void* bytes, std::size_t count) {
  // Surplus bytes stay with the caller: with 10 stated, 8 held and 5 offered, 2 are taken.
  const std::size_t n = std::min<std::size_t>(count, expectedLength_ - payloadLength_);
  if (n == 0 || !GrowPayload(n)) return 0;
  std::memcpy(payload_.get() + payloadLength_, bytes, n);
  payloadLength_ += static_cast<uint32_t>(n);
  return n;
}

bool SDataBlock::ReadPayload(const SByteSource& source) {
  while (payloadLength_ < expectedLength_) {
    // The buffer grows only once the room it has is filled.
    if (payloadLength_ == payloadCapacity_ &&
        !GrowPayload(std::min<std::size_t>(expectedLength_ - payloadLength_, kPayloadGrowthStep)))
      return false;
    // Bounded by the stated length too, so the source is not asked for bytes of the next block.
    const std::size_t step = std::min(payloadCapacity_, expectedLength_) - payloadLength_;
    const std::size_t n = source(payload_.get() + payloadLength_, step);
    if (n == 0) return false;
    // A source that reports more than it was asked for cannot push the length past the buffer.
    payloadLength_ += static_cast<uint32_t>(std::min(n, step));
  }
  return true;
}

SDataBlock::ReadResult SDataBlock::ReadFrom(const SByteSource& source) {
  std::array<uint8_t, kHeaderSize> h{};
  std::size_t got = 0;
  while (got < kHeaderSize) {
    const std::size_t n = source(reinterpret_cast<char*>(h.data()) + got, kHeaderSize - got);
    if (n == 0) return ReadResult::kClosed;
    got += std::min(n, kHeaderSize - got);
  }
  if (!ParseHeader(h.data(), h.size())) return ReadResult::kRefused;
  return ReadPayload(source) ? ReadResult::kBlock : ReadResult::kClosed;
}

void SDataBlock::SetHeaderWord18(int32_t tag) {
  Tag = tag;
  PutLE32(&header_[18], static_cast<uint32_t>(tag));
}

void SDataBlock::CopyHeaderFields(const SDataBlock& other) {
  Code = other.Code;
  WindowHandle = other.WindowHandle;
  Tag = other.Tag;
}

bool SDataBlock::SetPayload(const void* bytes, std::size_t count) {
  // The old payload goes first, so bytes must not point into it.
  FreePayload();
  if (count == 0) return true;
  if (count > kMaxPayloadLength) return false;
  payload_.reset(new (std::nothrow) char[count]);
  if (!payload_) return false;
  std::memcpy(payload_.get(), bytes, count);
  payloadLength_ = static_cast<uint32_t>(count);
  payloadCapacity_ = payloadLength_;
  expectedLength_ = payloadLength_;
  return true;
}

void SDataBlock::TakePayload(std::unique_ptr<char[]> bytes, uint32_t count) {
  shared_.reset();
  payload_ = std::move(bytes);
  payloadLength_ = payload_ ? count : 0;
  payloadCapacity_ = payloadLength_;
}

bool SDataBlock::SharePayload(std::shared_ptr<const std::string> bytes) {
  FreePayload();
  if (!bytes || bytes->empty()) return true;
  if (bytes->size() > kMaxPayloadLength) return false;
  // payloadCapacity_ stays 0 while the bytes are shared, which is why HeldBytes can add both sizes
  // without counting any byte twice.
  shared_ = std::move(bytes);
  payloadLength_ = static_cast<uint32_t>(shared_->size());
  expectedLength_ = payloadLength_;
  return true;
}

bool SDataBlock::Unshare() {
  if (!shared_) return true;
  std::unique_ptr<char[]> own(new (std::nothrow) char[payloadLength_]);
  if (!own) return false;
  std::memcpy(own.get(), shared_->data(), payloadLength_);
  payload_ = std::move(own);
  payloadCapacity_ = payloadLength_;
  shared_.reset();
  return true;
}

// Null can mean an empty payload as well as a failed copy.
char* SDataBlock::Payload() { return Unshare() ? payload_.get() : nullptr; }

void SDataBlock::FreePayload() {
  shared_.reset();
  payload_.reset();
  payloadLength_ = 0;
  payloadCapacity_ = 0;
  expectedLength_ = 0;
}

// A shared payload counts whole in every block that holds it: a queue's
// bound must hold when the other holders let go.
std::size_t SDataBlock::HeldBytes() const {
  return sizeof(*this) + payloadCapacity_ + (shared_ ? shared_->size() : 0);
}
