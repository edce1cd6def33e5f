#pragma once
// "NIDAQmxFLD": the field set point as the voltage of one analog output of
// an NI-DAQmx task, whose custom scale turns gauss into volts. Ramps and the
// field window come from the feedback set-up controller. With InputChannel
// a second task reads the field back ("measure_ao"): at opening for the set
// point, and for the feedback method, which is refused without it.
//
// The driver reaches its tasks through SFieldTask: by default each task is
// the task of an "NIDAQmx" session; tests may install an opener of their own.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/field/field_feedback_setup.h"

// What the driver needs of one NI-DAQmx task.
class SFieldTask {
public:
  enum : int32_t { kAnalogInput = 0, kAnalogOutput = 1 };
  struct SChannel {
    std::string Name;
    std::string Unit;
    std::string Scale;  // the custom scale's name
    int32_t Type = kAnalogInput;
    double Maximum = 0.0;
    double Minimum = 0.0;
  };

  virtual ~SFieldTask() = default;
  virtual bool IsOpen() const = 0;
  virtual std::vector<SChannel> Channels() const = 0;
  // One sample per channel, started at once, no time-out, grouped by scan;
  // a negative status is a failure (the task reports it).
  virtual int32_t WriteAnalogF64(const double* values, int32_t samplesPerChannel) = 0;
  virtual int32_t CreateAIVoltageChannel(const std::string& physical, const std::string& name,
                                         double minimum, double maximum,
                                         const std::string& scale) = 0;
  // All available samples, grouped by channel, 10 s time-out; the samples
  // read per channel, or a negative status.
  virtual int32_t ReadAnalogF64(double* values, int32_t capacity) = 0;
};

// Opens a task for the device in place of an "NIDAQmx" session.
using SFieldTaskOpener =
    std::function<std::unique_ptr<SFieldTask>(std::string_view device, SIniFileEx* ini)>;

class SDAQmxFieldController : public SFieldFeedbackSetup {
public:
  static constexpr const char* kReadBackName = "measure_ao";

  SDAQmxFieldController(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SDAQmxFieldController() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  std::string GetInfoText(int32_t kind, int32_t index) override;
  void LoadSettings(SIniFileEx* ini) override;
  void Close() override;
  // A field set whose write failed fails and Field keeps its value; the
  // feedback method needs InputChannel.
  void DoCommand(SInputCommand& command, bool discard) override;
  // Writes the field in G, then records it; throws (logged, nothing
  // recorded) without a task or when the write failed.
  void SetField(double value, uint8_t unit) override;
  // Through the read-back task; not valid without one.
  double ReadField(uint8_t unit, bool& valid) override;
  void SetZeroField() override;

  void SetTaskOpener(SFieldTaskOpener opener);
  std::string GetInputChannel() const;
  bool HasReadBack() const;

private:
  std::unique_ptr<SFieldTask> OpenTask(SIniFileEx* ini);
  void OpenReadBack(SIniFileEx* ini, const SFieldTask::SChannel& output);

  mutable std::mutex mutex_;  // guards the opener, the tasks and inputChannel_
  SFieldTaskOpener opener_;
  std::unique_ptr<SFieldTask> task_;
  std::unique_ptr<SFieldTask> readBack_;
  std::string inputChannel_;
  std::atomic<bool> writeFailed_{false};
};
