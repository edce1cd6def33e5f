#pragma once
// CRC-32 (the polynomial of zlib, Ethernet and PNG): what a header records of
// the data file it belongs to.
#include <cstddef>
#include <cstdint>
#include <streambuf>

// The CRC-32 of the bytes so far (crc, 0 to start) followed by data.
uint32_t Crc32(uint32_t crc, const void* data, std::size_t size);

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
