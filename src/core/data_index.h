#pragma once
// The route of one device value of one trace slot to the data sets and
// decision streams it feeds (SDataIndex), one destination at a time
// (SStreamDest).
#include <cstdint>
#include <vector>

// Data-set indexes from this value on name decision streams (index + 1000).
inline constexpr int32_t kDecisionStreamBase = 1000;

struct SStreamDest {
  int32_t dataSet = 0;       // a data stream's index, or a decision stream's + kDecisionStreamBase
  uint32_t pointOffset = 0;  // linear index in the scan and sum buffers
  double scale = 1.0;        // 1.0 for plain data, the detection sign for a detected signal
  uint32_t traceOffset = 0;  // index in the trace buffer
};

class SDataIndex {
public:
  // Acquisition types by the transient axis kind.
  enum : uint16_t {
    kAcqPlain = 0,
    kAcqTransient = 1,
    kAcqDetect1 = 0x1001,
    kAcqDetect2 = 0x1002,
    kAcqDetect3 = 0x1003,
  };

  SStreamDest& AddDest(int32_t dataSet, double scale);
  // None past the end.
  SStreamDest* GetDest(int32_t n);
  const SStreamDest* GetDest(int32_t n) const;
  int32_t GetDestCount() const { return static_cast<int32_t>(dests.size()); }
  // Empties the content; the entry itself stays where it is.
  void Clear() { *this = SDataIndex(); }

  std::vector<SStreamDest> dests;
  uint32_t traceCount = 0;  // set by the runner; also the most values stored of one trace
  uint32_t count = 1;
  uint16_t acquisitionType = kAcqPlain;
  int32_t dataChannel = 0;  // the data channel number of the variable
  int32_t traceSlot = 0;    // the trace slot within the block
  int32_t position2 = 0;    // a second position word
  double scale = 1.0;
  // Set by the device with every trace it hands over.
  uint32_t accumulations = 1;     // of the trace being handed over
  uint32_t accumulatedCount = 0;  // sum over the traces handed over
  double xStep = 1.0;             // time between the trace's points
};
