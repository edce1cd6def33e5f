#include "core/data_block.h"

#include "core/byte_order.h"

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
  statedLength_ = length;
  return h[2] <= tcpLastMessage;
}

bool SDataBlock::ParseHeader(const void* bytes, std::size_t count) {
  if (bytes == nullptr || count < kHeaderSize) return false;
  const auto* h = static_cast<const uint8_t*>(bytes);
  if (h[0] != 'B' && h[0] != 'E') return false;
  if (GetLE32(h + 10) > kMaxPayloadLength) return false;
  ParseHeaderFields(bytes, count);
  const uint32_t length = statedLength_;
  FreePayload();
  if (length > 0) {
    payload_.reset(new (std::nothrow) char[length]);
    if (!payload_) return false;
    payloadLength_ = length;
  }
  return Code >= tcpUndefined && Code <= tcpLastMessage;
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
  FreePayload();
  if (count == 0) return true;
  if (count > kMaxPayloadLength) return false;
  payload_.reset(new (std::nothrow) char[count]);
  if (!payload_) return false;
  std::memcpy(payload_.get(), bytes, count);
  payloadLength_ = static_cast<uint32_t>(count);
  return true;
}

void SDataBlock::TakePayload(std::unique_ptr<char[]> bytes, uint32_t count) {
  payload_ = std::move(bytes);
  payloadLength_ = payload_ ? count : 0;
}

void SDataBlock::FreePayload() {
  payload_.reset();
  payloadLength_ = 0;
}
