#pragma once
// A simulated instrument for running experiments without hardware ("DUMMY").
// It is a pulse programmer and a digitizer at once: its outputs record the
// edges an experiment programs, and the input property of each output
// returns a transient that shows the programmed pulse train with noise. It
// also offers user properties from its configuration section ("par%d"), a
// delay that really sleeps, and an instrument that stops answering or fails.
//
// The simulated readings are a function of the device's own writable user
// properties and of a noise generator that restarts with every run, so that
// a run over a swept property gives the same curve every time.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "framework/device.h"

class SDummyDevice : public SDevice {
public:
  // Properties before the user properties.
  enum : int32_t { kDelay = 0, kDwellTime = 1, kStartDelay = 2, kNoResponce = 3, kCrash = 4 };
  enum : uint8_t { kStyleRand = 0, kStyleSignal = 1, kStyleLast = 2, kStyleSinus = 3 };
  // Most sequences of a scan it simulates.
  static constexpr int32_t kMaxSequences = 1 << 22;
  static constexpr int32_t kScopeTriggerCapacity = 1024;

  struct SEvent {
    uint8_t Level = 0;  // 1 after a rising edge, 0 after a falling one
    long double Time = 0.0L;
  };
  // The events of one output: one list per sequence of a scan.
  struct SSequencies {
    std::vector<std::vector<SEvent>> Sequences;
    uint8_t IdleA = 0;
    uint8_t IdleB = 0;
    bool Recording = false;  // the output's input property is read in this run
  };

  SDummyDevice(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  std::string GetInfoText(int32_t kind, int32_t index) override;
  void ChangeMode(int8_t state) override;
  void SetReadValue(int32_t index, SCounterEvent* counter, const SAcquisitionSlice& slice) override;
  void AllocateSequences(SCounterEvent* counter) override;
  void SelectSequence(int32_t index, bool newProgram) override;
  void SetOutputPolarity(int32_t output, int32_t level, int32_t flag) override;
  int32_t AddPulseEdge(int32_t owner, int32_t output, long double time, uint8_t kind) override;
  void LoadSettings(SIniFileEx* ini) override;
  void Close() override;
  void DoCommand(SInputCommand& command, bool discard) override;

  uint8_t GetDataStyle() const { return dataStyle_.load(); }
  int32_t GetBasePropertyCount() const { return basePropCount_; }
  int32_t GetScopeTrigger() const { return scopeTrigger_; }
  // The events output recorded for sequence (a copy; empty when there is none).
  std::vector<SEvent> GetEvents(int32_t output, int32_t sequence) const;
  // A Delay is being waited out (the instrument is busy settling).
  bool IsSettling() const { return settling_.load(); }

private:
  void ReadUserProperty(SIniFileEx* ini, int32_t n);
  void ReadChannel(SIniFileEx* ini, int32_t n);
  // The sum of the writable user properties: the abscissa of the simulation.
  double SweepPosition() const;
  // Both with mutex_ held.
  double Noise();        // uniform 0..1
  int32_t RandomWord();  // 0..32767
  void StreamReadings(int32_t index, bool first);
  void StreamTransients(int32_t index);
  void ReadOne(int32_t index);
  // Waits out a settle; false when a stop of the run cut it short.
  bool Settle(double seconds);
  bool SimulateFailures(SInputCommand& command);

  std::atomic<bool> settling_{false};

  // Guards sequences_ and the noise generator: edges are added on the
  // runner's thread, the transients are built on the device thread.
  mutable std::mutex mutex_;
  std::vector<SSequencies> sequences_;
  std::minstd_rand noise_;
  int32_t basePropCount_ = 0;
  int32_t userPropCount_ = 0;
  int32_t outputCount_ = 0;
  std::atomic<uint8_t> dataStyle_{kStyleSinus};  // a client may change the key during a run
  int32_t scopeTrigger_ = -1;
};
