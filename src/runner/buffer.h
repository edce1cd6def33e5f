#pragma once
// A raw byte block handed to the streaming targets; the receiver owns it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class SBuffer {
public:
  explicit SBuffer(std::size_t size)
      : data_(std::make_unique_for_overwrite<unsigned char[]>(size)), size_(size) {}
  SBuffer(const SBuffer&) = delete;
  SBuffer& operator=(const SBuffer&) = delete;

  unsigned char* Data() { return data_.get(); }
  const unsigned char* Data() const { return data_.get(); }
  std::size_t Size() const { return size_; }

private:
  std::unique_ptr<unsigned char[]> data_;
  std::size_t size_;
};

// count values times scale as little-endian 4-byte floats, in order.
std::unique_ptr<SBuffer> ToFloatBuffer(const double* values, uint32_t count, double scale);
std::unique_ptr<SBuffer> ToFloatBuffer(const int32_t* values, uint32_t count, double scale);
// The floats as they are.
std::unique_ptr<SBuffer> ToFloatBuffer(const std::vector<float>& values);
