#include "framework/acquisition_slice.h"

#include <algorithm>

namespace {
constexpr int64_t kMaxCount = INT32_MAX;
}  // namespace

void SAcquisitionSlice::Reset() {
  std::fill(std::begin(positions), std::end(positions), int16_t{0});
  std::fill(std::begin(sizes), std::end(sizes), 1);
  std::fill(std::begin(repeats), std::end(repeats), 1);
  readActive = false;
  dataType = kDoubleData;
}

bool SAcquisitionSlice::IsValid() const { return CheckedTraceCount() > 0; }

int32_t SAcquisitionSlice::GetTraceCount() const { return CheckedTraceCount(); }

// Checks and counts in one pass: a stream asks for every value it delivers.
// The count is checked after each factor, since a size times its repeats
// alone can pass 63 bits; with every factor at least 1 the offsets, a part of
// its product, cannot exceed it.
int32_t SAcquisitionSlice::CheckedTraceCount() const {
  int64_t traces = repeats[0];
  if (sizes[0] < 1 || sizes[0] > kMaxTraceLength || traces < 1) return 0;
  for (int i = 1; i < kDimensions; ++i) {
    if (sizes[i] < 1 || repeats[i] < 1) return 0;
    traces *= sizes[i];
    if (traces > kMaxCount) return 0;
    traces *= repeats[i];
    if (traces > kMaxCount) return 0;
  }
  return static_cast<int32_t>(traces);
}

void SAcquisitionSlice::ComputeStrides() {
  for (int i = 2; i < kDimensions; ++i)
    for (int j = i; j < kDimensions; ++j)
      strides[j] = static_cast<int32_t>(static_cast<uint32_t>(strides[j]) *
                                        static_cast<uint32_t>(sizes[i - 1]));
}

uint32_t SAcquisitionSlice::TraceToOffsetPast(int64_t trace) const {
  if (trace < 0 || trace >= GetTraceCount()) return kNoOffset;
  uint64_t t = static_cast<uint64_t>(trace);
  uint64_t offset = 0;
  // Once t is 0 no later dimension adds anything: the first trace of a
  // point detector costs no divisions.
  for (int i = 1; i < kDimensions && t != 0; ++i) {
    const auto size = static_cast<uint64_t>(sizes[i]);
    offset += (t % size) * static_cast<uint32_t>(strides[i]);
    t /= size * static_cast<uint64_t>(repeats[i]);
  }
  return offset < kNoOffset ? static_cast<uint32_t>(offset) : kNoOffset;
}

bool SAcquisitionSlice::SameLoops(const SAcquisitionSlice& other) const {
  return std::equal(std::begin(sizes), std::end(sizes), std::begin(other.sizes)) &&
         std::equal(std::begin(repeats), std::end(repeats), std::begin(other.repeats));
}

int32_t CountDimensionPoints(const SAcquisitionSlice& record) {
  int64_t points = 1;
  for (int i = 2; i < SAcquisitionSlice::kDimensions; ++i) {
    if (record.sizes[i] < 1) return 0;
    points *= record.sizes[i];
    if (points > kMaxCount) return 0;
  }
  return static_cast<int32_t>(points);
}

SLoopDimensions::SLoopDimensions() { Set(record_); }

void SLoopDimensions::Set(const SAcquisitionSlice& record) {
  record_ = record;
  std::fill(std::begin(blocks_), std::end(blocks_), 1);
  topLevel_ = 1;
  // Block sizes of an invalid record would divide by zero or overflow.
  if (!record_.IsValid()) return;
  for (int i = 2; i <= kLevels; ++i) {
    blocks_[i] = record_.sizes[i] * blocks_[i - 1];
    if (record_.sizes[i] > 1) topLevel_ = i;
  }
}

int32_t SLoopDimensions::BlockSize(int level) const {
  return level >= 1 && level <= kLevels ? blocks_[level] : 0;
}

int32_t SLoopDimensions::OpeningCounts(int32_t sequence, std::vector<int32_t>& out) const {
  out.clear();
  for (int i = 1; i <= topLevel_ && sequence % blocks_[i] == 0; ++i)
    if (record_.repeats[i] != 1) out.insert(out.begin(), record_.repeats[i]);
  return static_cast<int32_t>(out.size());
}

int32_t SLoopDimensions::ClosingCounts(int32_t sequence, std::vector<int32_t>& out) const {
  out.clear();
  for (int j = 1; j <= topLevel_ && sequence % blocks_[j] == blocks_[j] - 1; ++j)
    if (record_.repeats[j] != 1) out.push_back(record_.repeats[j]);
  return static_cast<int32_t>(out.size());
}
