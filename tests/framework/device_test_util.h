#pragma once
// A device with properties and outputs made the way drivers make them, and
// an acquisition engine that keeps what it is handed.
#include <mutex>
#include <string>
#include <vector>

#include "core/data_index.h"
#include "framework/acquisition_engine.h"
#include "framework/device.h"

class ProbeDevice : public SDevice {
public:
  explicit ProbeDevice(std::string name = "Probe") : SDevice(name, nullptr, nullptr) {}
};

class RecordingEngine : public SVirtualAcquisitionEngine {
public:
  struct Trace {
    int32_t slot = 0;
    uint32_t accumulations = 0;
    double xStep = 0.0;
    std::vector<double> values;
  };
  void AcceptIntData(SDataIndex& index, int32_t* values, uint32_t n) override {
    Keep(index, std::vector<double>(values, values + n));
  }
  void AcceptDoubleData(SDataIndex& index, double* values, uint32_t n) override {
    Keep(index, std::vector<double>(values, values + n));
  }
  std::vector<Trace> Traces() const {
    std::lock_guard lock(mutex_);
    return traces_;
  }

private:
  void Keep(const SDataIndex& index, std::vector<double> values) {
    std::lock_guard lock(mutex_);
    traces_.push_back({index.traceSlot, index.accumulations, index.xStep, std::move(values)});
  }
  mutable std::mutex mutex_;  // the traces, handed over from device threads
  std::vector<Trace> traces_;
};
