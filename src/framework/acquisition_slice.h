#pragma once
// Which part of an experiment's data space a device's next readings belong
// to (SAcquisitionSlice), and the loops an instrument runs over the
// sequences of a scan (SLoopDimensions).
#include <cstdint>
#include <vector>

struct SAcquisitionSlice {
  static constexpr int kDimensions = 6;
  // Data types.
  static constexpr uint8_t kIntData = 0;
  static constexpr uint8_t kDoubleData = 1;
  // TraceToOffset of a trace number outside the slice.
  static constexpr uint32_t kNoOffset = UINT32_MAX;
  // Most values of one trace (sizes[0]); drivers size their arrays by it.
  static constexpr int32_t kMaxTraceLength = 1 << 24;

  SAcquisitionSlice() { Reset(); }

  // Positions 0, sizes and repeats 1, not read, double data; the strides stay.
  void Reset();
  // Every size and repeat at least 1, a trace no longer than
  // kMaxTraceLength, and the trace count and the offsets representable.
  bool IsValid() const;
  // repeats[0] times sizes[i] * repeats[i] of dimensions 1 to 5; 0 for an
  // invalid slice.
  int32_t GetTraceCount() const;
  // From strides of 1: strides[0] = strides[1] = 1, strides[j] = sizes[1] * ... * sizes[j-1].
  void ComputeStrides();
  // Repeats of a dimension land on the same offset. kNoOffset for a trace
  // number outside the slice or an invalid slice.
  // The first trace, a point detector's every value, is answered here.
  uint32_t TraceToOffset(int64_t trace) const {
    if (trace == 0) return CheckedTraceCount() > 0 ? 0 : kNoOffset;
    return TraceToOffsetPast(trace);
  }
  // Same dimension sizes and repeat counts.
  bool SameLoops(const SAcquisitionSlice& other) const;

  int16_t positions[kDimensions];
  int32_t sizes[kDimensions];  // dimension 0: the values of one trace
  int32_t repeats[kDimensions];
  bool readActive;
  uint8_t dataType;
  int32_t strides[kDimensions] = {1, 1, 1, 1, 1, 1};

private:
  // The trace count of a valid slice, 0 for an invalid one.
  int32_t CheckedTraceCount() const;
  uint32_t TraceToOffsetPast(int64_t trace) const;
};

// sizes[2] * sizes[3] * sizes[4] * sizes[5] of a loop-dimension record: the
// sequences of one scan; 0 for an invalid record.
int32_t CountDimensionPoints(const SAcquisitionSlice& record);

// A device's copy of the loop-dimension record with the number of sequences
// one pass of each loop level spans.
class SLoopDimensions {
public:
  static constexpr int kLevels = 5;

  SLoopDimensions();

  // An invalid record is kept but opens and closes no loops.
  void Set(const SAcquisitionSlice& record);
  const SAcquisitionSlice& Get() const { return record_; }
  // Drivers that cannot make the requested loops change their copy.
  SAcquisitionSlice& Record() { return record_; }

  // The loop counts of the loops that begin with sequence, outermost first;
  // returns their number.
  int32_t OpeningCounts(int32_t sequence, std::vector<int32_t>& out) const;
  // The loop counts of the loops that end with sequence, innermost first.
  int32_t ClosingCounts(int32_t sequence, std::vector<int32_t>& out) const;

  int32_t BlockSize(int level) const;
  int32_t TopLevel() const { return topLevel_; }

private:
  SAcquisitionSlice record_;
  int32_t blocks_[kLevels + 1] = {1, 1, 1, 1, 1, 1};  // levels 1..5
  int32_t topLevel_ = 1;
};
