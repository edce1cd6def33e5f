#pragma once
// A stand-in for an NI-DAQmx task as the "NIDAQmxFLD" driver sees it: the
// channels a new task has, scripted statuses, and what was written, read
// and created, shared by every task of one test.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/units.h"
#include "drivers/field/daqmx_field.h"

// What every task of one test shares: the channels a new task has, the
// statuses it returns and what was written and created.
struct TaskRecord {
  using Channel = SFieldTask::SChannel;
  std::mutex mutex;  // everything below: the control thread writes too
  std::vector<Channel> channels{
      {"Dev1/ao0", "G", "GaussScale", SFieldTask::kAnalogOutput, 50, -50}};
  int32_t writeStatus = 0;
  int32_t readStatus = 1;
  double readValue = 0.0;
  int opened = 0;
  std::vector<double> writes;
  std::vector<std::string> created;
};

class FakeTask : public SFieldTask {
public:
  using Channel = SFieldTask::SChannel;
  explicit FakeTask(std::shared_ptr<TaskRecord> r) : record_(std::move(r)) {
    const std::lock_guard lock(record_->mutex);
    ++record_->opened;
    channels_ = record_->channels;
  }
  bool IsOpen() const override { return true; }
  std::vector<Channel> Channels() const override { return channels_; }
  int32_t WriteAnalogF64(const double* values, int32_t samples) override {
    const std::lock_guard lock(record_->mutex);
    if (record_->writeStatus < 0) return record_->writeStatus;
    record_->writes.insert(record_->writes.end(), values, values + samples);
    return samples;
  }
  int32_t CreateAIVoltageChannel(const std::string& physical, const std::string& name, double min,
                                 double max, const std::string& scale) override {
    const std::lock_guard lock(record_->mutex);
    record_->created.push_back(physical + "," + name + "," + FormatGeneral(min) + "," +
                               FormatGeneral(max) + "," + scale);
    channels_.push_back({name, "G", scale, kAnalogInput, max, min});
    return 0;
  }
  int32_t ReadAnalogF64(double* values, int32_t capacity) override {
    const std::lock_guard lock(record_->mutex);
    if (capacity < 1 || record_->readStatus < 1) return record_->readStatus < 1 ? -1 : 0;
    values[0] = record_->readValue;
    return 1;
  }

private:
  std::shared_ptr<TaskRecord> record_;
  std::vector<Channel> channels_;
};
