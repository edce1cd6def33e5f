/*
 * Turns numeric arrays into float byte buffers through one shared template, which scales in double
 * before narrowing to float.
 */
#include "runner/buffer.h"

#include "core/byte_order.h"
#include "core/data_stream.h"

namespace {

template <class T>
std::unique_ptr<SBuffer> FloatsOf(const T* values, uint32_t count, double scale) {
  // Widened before the multiplication, since count * 4 in 32 bits would wrap from 2^30 values on.
  auto buffer = std::make_unique<SBuffer>(std::size_t{count} * 4);
  unsigned char* at = buffer->Data();
  for (uint32_t i = 0; i < count; ++i, at += 4)
    PutLEFloat(at, static_cast<float>(PointValue(values[i]) * scale));
  return buffer;
}

}  // namespace

std::unique_ptr<SBuffer> ToFloatBuffer(const double* values, uint32_t count, double scale) {
  return FloatsOf(values, count, scale);
}

std::unique_ptr<SBuffer> ToFloatBuffer(const int32_t* values, uint32_t count, double scale) {
  return FloatsOf(values, count, scale);
}

std::unique_ptr<SBuffer> ToFloatBuffer(const std::vector<float>& values) {
  return FloatsOf(values.data(), static_cast<uint32_t>(values.size()), 1.0);
}
