#pragma once
// The receiver of everything devices acquire during a run. Clients mirror
// the base; the server's acquisition manager derives from it and processes,
// stores and forwards the data. Devices hand their arrays over from their
// own threads.
#include <cstdint>

class SDataIndex;

class SVirtualAcquisitionEngine {
public:
  SVirtualAcquisitionEngine() = default;
  virtual ~SVirtualAcquisitionEngine() = default;
  SVirtualAcquisitionEngine(const SVirtualAcquisitionEngine&) = delete;
  SVirtualAcquisitionEngine& operator=(const SVirtualAcquisitionEngine&) = delete;

  // One trace of n values for the routes of index; the values may be
  // processed in place. The base ignores them.
  virtual void AcceptIntData(SDataIndex& /*index*/, int32_t* /*values*/, uint32_t /*n*/) {}
  virtual void AcceptDoubleData(SDataIndex& /*index*/, double* /*values*/, uint32_t /*n*/) {}
};
