// "NIDAQmxFLD" on a task double that records what is written to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.h"
#include "drivers/fake_field_task.h"
#include "drivers/field/daqmx_field.h"
#include "drivers/field_test_util.h"
#include "fakes/fake_library.h"
#include "fakes/fake_nidaqmx.h"
#include "field_units.h"
#include "framework/device_interface.h"
#include "interfaces/bus_interfaces.h"
#include "interfaces/logged.h"
#include "interfaces/ni_daqmx.h"
#include "runner/device_factory.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;
using Daq = SDAQmxFieldController;
using Channel = SFieldTask::SChannel;
// The controller runs on a FakeTask that shares record_ with the test: what a test puts into the
// record (channels, readValue, writeStatus) steers the driver, and what the driver writes comes
// back through Writes.
class DaqFieldTest : public ::testing::Test {
protected:
  // The controller goes first, while the settings and the record it was built on still exist.
  ~DaqFieldTest() override { daq_.reset(); }

  // Call it with no controller left from an earlier Open: ini_ is replaced first, and the older
  // controller was built on a raw pointer to the old settings.
  Daq& Open(const FieldKeys& keys) {
    ini_ = FieldIni(keys);
    daq_ = std::make_unique<Daq>("Field", ini_.get(), nullptr);
    // The opener has to be in place before LoadSettings, which opens the task. It holds its own
    // share of the record, so the output task and an input task report to the same place.
    daq_->SetTaskOpener(
        [r = record_](std::string_view, SIniFileEx*) { return std::make_unique<FakeTask>(r); });
    daq_->LoadSettings(ini_.get());
    return *daq_;
  }
  // Returns a copy taken under the record's mutex, so a matcher works on a list that no longer
  // changes.
  std::vector<double> Writes() {
    const std::lock_guard lock(record_->mutex);
    return record_->writes;
  }
  // Goes through DoCommand, the way a user's set arrives, instead of calling SetField. The value
  // is in the configured unit: with Unit=G, 10.0 is written as 10.0.
  void Set(int32_t index, double value) {
    SInputCommand command(daq_.get(), index, 1, kActionSet, value, nullptr, 1);
    daq_->DoCommand(command, false);
  }

  std::shared_ptr<TaskRecord> record_ = std::make_shared<TaskRecord>();
  std::unique_ptr<SIniFileEx> ini_;
  std::unique_ptr<Daq> daq_;
};

TEST_F(DaqFieldTest, FieldsAreWrittenInGaussAndTheRangeIsTheChannels) {
  Daq& daq = Open({{"Unit", "T"}});
  EXPECT_EQ(daq.GetState(), SDeviceImage::kStateIdle);
  // 1 T is 10000 G, so 0.35 T reaches the task as 3500, while the property keeps 0.35 in its own
  // unit.
  daq.SetField(0.35, T);
  EXPECT_THAT(Writes(), ElementsAre(3500.0));
  EXPECT_DOUBLE_EQ(daq.GetPropImage(SFieldController::kField)->GetValue(), 0.35);
  EXPECT_EQ(daq.GetPropImage(SFieldController::kField)->GetRangeMin(), -50.0);
  EXPECT_EQ(daq.GetPropImage(SFieldController::kField)->GetRangeMax(), 50.0);
  // The steps are in tesla too: 0.0001 T is 1 G and 0.00001 T is 0.1 G.
  EXPECT_NEAR(daq.GetPropImage(SFieldController::kField)->GetStep(), 0.0001, 1e-15);
  EXPECT_NEAR(daq.GetPropImage(SFieldController::kField)->GetMinStep(), 0.00001, 1e-15);
  const std::string info = daq.GetInfoText(SDeviceImage::kInfoDevice, 0);
  const std::string line = "\nThis driver assumes the task with single output channel\n";
  // Without this check a shorter text would wrap the unsigned subtraction below, and substr would
  // throw instead of failing the test.
  ASSERT_GE(info.size(), line.size());
  EXPECT_EQ(info.substr(info.size() - line.size()), line);
  EXPECT_EQ(daq.GetInfoText(SDeviceImage::kInfoProperty, 0).find("single output"),
            std::string::npos);
}

TEST_F(DaqFieldTest, OnlyATaskOfOneAnalogOutputIsTaken) {
  const Channel ao{"Dev1/ao0", "G", "S", SFieldTask::kAnalogOutput, 50, -50};
  const Channel ai{"Dev1/ai0", "G", "S", SFieldTask::kAnalogInput, 50, -50};
  // Too many outputs, a single channel of the wrong kind, and no channel at all: each has to end
  // in the same refusal.
  for (const auto& channels : std::vector<std::vector<Channel>>{{ao, ao}, {ai}, {}}) {
    record_->channels = channels;
    // The capture has to exist before Open, because the refusal is logged while the settings load.
    CaptureLog log;
    Daq& daq = Open({});
    EXPECT_EQ(daq.GetState(), SDeviceImage::kStateCommError) << channels.size();
    EXPECT_TRUE(Logged(log, "The task with single output channel is expected.", mlError));
    // The next round's Open replaces ini_ before it replaces daq_, so the controller has to be
    // gone by then.
    daq_.reset();
  }
}

TEST_F(DaqFieldTest, AFailedWriteKeepsTheOldField) {
  Daq& daq = Open({{"Unit", "G"}});
  Set(SFieldController::kField, 10.0);
  EXPECT_THAT(Writes(), ElementsAre(10.0));
  // Set after the good write of 10, so the failure meets a controller that already has a field to
  // keep.
  record_->writeStatus = -200077;
  CaptureLog log;
  EXPECT_THROW(Set(SFieldController::kField, 20.0), SError);
  EXPECT_DOUBLE_EQ(daq.GetPropImage(SFieldController::kField)->GetValue(), 10.0);
  EXPECT_TRUE(Logged(log, "was not written (status -200077)", mlError));
}

TEST_F(DaqFieldTest, PidWithoutAnInputChannelIsRefused) {
  Daq& daq = Open({});
  CaptureLog log;
  EXPECT_THROW(Set(SFieldFeedbackSetup::kMethod, 1.0), SError);
  EXPECT_EQ(daq.GetMethod(), SFieldFeedbackSetup::kMethodNoFeedback);
  EXPECT_TRUE(Logged(log, "PID needs the field read back (InputChannel)", mlError));
  // Starts true, so the test passes only if ReadField itself clears the flag when there is no
  // input to read.
  bool valid = true;
  daq.ReadField(T, valid);
  EXPECT_FALSE(valid);
}

TEST_F(DaqFieldTest, AnInputChannelReadsTheFieldBack) {
  // Within the Field limits (the channel's range leaves the user's limits as they are).
  record_->readValue = 0.75;
  Daq& daq = Open({{"Unit", "G"}, {"InputChannel", "Dev1/ai3"}});
  // One task for the output and one for the input channel; only the input task has a channel
  // created in it.
  EXPECT_EQ(record_->opened, 2);
  EXPECT_THAT(record_->created, ElementsAre("Dev1/ai3,measure_ao,-50,50,GaussScale"));
  // Nothing has been set yet: opening alone already shows the field read back, 0.75 G.
  EXPECT_DOUBLE_EQ(daq.GetPropImage(SFieldController::kField)->GetValue(), 0.75);
  bool valid = false;
  EXPECT_DOUBLE_EQ(daq.ReadField(SFieldController::kUnitG, valid), 0.75);
  EXPECT_TRUE(valid);
  // The same set that is refused without an InputChannel is taken here.
  Set(SFieldFeedbackSetup::kMethod, 1.0);
  EXPECT_EQ(daq.GetMethod(), SFieldFeedbackSetup::kMethodPID);
}

TEST_F(DaqFieldTest, WithoutATaskNothingIsWritten) {
  // Built without Open, which would install a task opener. With no settings and no task, SetField
  // has to throw instead of dropping the value.
  auto daq = std::make_unique<Daq>("Field", nullptr, nullptr);
  daq->LoadSettings(nullptr);
  EXPECT_EQ(daq->GetState(), SDeviceImage::kStateCommError);
  EXPECT_THROW(daq->SetField(1.0, T), SError);
}

// The task of an "NIDAQmx" session, on the fake NI-DAQmx library.
class DaqFieldLibraryTest : public ::testing::Test {
protected:
  // The fake is reset first so that each test starts from a task without channels. The keys have
  // to be written before Open, which finds the library and the task name through them.
  DaqFieldLibraryTest() : fake_("nidaqmx") {
    InstallBusInterfaces();
    fake_.Get<FakeDaqmxResetFn>("FakeDaqmxReset")();
    ini_.WriteString("interfaces", "NIDAQmx", fake_.Path());
    ini_.WriteString("Field", "DAQTaskName", "FieldTask");
    ini_.WriteString("Field", "Unit", "G");
  }
  ~DaqFieldLibraryTest() override { daq_.reset(); }
  // Adds to "FieldTask", the name the DAQTaskName key asks for. Call it before Open, since the
  // channels are checked while the settings load.
  void Channel(const char* channel, long type) {
    fake_.Get<FakeDaqmxAddChannelFn>("FakeDaqmxAddChannel")("FieldTask", channel, type,
                                                            daqmx::kVoltage, daqmx::kVolts, "", "");
  }
  Daq& Open() {
    daq_ = std::make_unique<Daq>("Field", &ini_, registry_.get());
    daq_->LoadSettings(&ini_);
    return *daq_;
  }
  std::vector<std::string> Writes() {
    return CallsOf(fake_.Calls("FakeDaqmx"), "DAQmxWriteAnalogF64");
  }

  // The order matters: members are destroyed from the last to the first, so the fake library
  // outlives the controller, and ini_ is there before the registry takes its address.
  FakeLibrary fake_;
  SIniFileEx ini_{""};
  std::unique_ptr<SDeviceInterface> registry_ = std::make_unique<SDeviceInterface>(&ini_);
  std::unique_ptr<Daq> daq_;
};

TEST_F(DaqFieldLibraryTest, ASingleOutputTaskTakesTheFieldAndAFailedWriteKeepsIt) {
  Channel("Dev1/ao0", daqmx::kChanAO);
  Daq& daq = Open();
  ASSERT_EQ(daq.GetState(), SDeviceImage::kStateIdle);
  // The ini sets no limits here, so -10 and 10 come from the task's channel.
  EXPECT_EQ(daq.GetPropImage(SFieldController::kField)->GetRangeMin(), -10.0);
  EXPECT_EQ(daq.GetPropImage(SFieldController::kField)->GetRangeMax(), 10.0);
  daq.SetField(0.5, SFieldController::kUnitG);
  // One sample, autostart on, a timeout of zero. The recorded text has no 0.5 in it, so the next
  // check follows the value through the property.
  EXPECT_EQ(Writes(), (std::vector<std::string>{"DAQmxWriteAnalogF64(FieldTask,1,1,0.0,1)"}));
  EXPECT_DOUBLE_EQ(daq.GetPropImage(SFieldController::kField)->GetValue(), 0.5);
  // Scripted only after the first write has gone through, so that 0.5 is the field that has to
  // survive.
  fake_.Get<FakeDaqmxScriptFn>("FakeDaqmxScript")("DAQmxWriteAnalogF64", -200077, 1);
  CaptureLog log;
  EXPECT_THROW(daq.SetField(0.75, SFieldController::kUnitG), SError);
  EXPECT_DOUBLE_EQ(daq.GetPropImage(SFieldController::kField)->GetValue(), 0.5);
}

TEST_F(DaqFieldLibraryTest, TwoOutputsAreRefused) {
  Channel("Dev1/ao0", daqmx::kChanAO);
  // The first output alone is accepted in the test above; it is the second one that makes the task
  // unusable.
  Channel("Dev1/ao1", daqmx::kChanAO);
  CaptureLog log;
  Daq& daq = Open();
  EXPECT_EQ(daq.GetState(), SDeviceImage::kStateCommError);
  EXPECT_TRUE(Logged(log, "The task with single output channel is expected.", mlError));
}

TEST(DaqFieldFactory, TheKeywordMakesTheDriver) {
  // An assertion, because the next line calls through the pointer. Null settings and a null
  // registry are enough to construct the driver.
  ASSERT_NE(FindDeviceCreator("NIDAQmxFLD"), nullptr);
  auto device = FindDeviceCreator("NIDAQmxFLD")("Field", nullptr, nullptr);
  EXPECT_NE(dynamic_cast<SDAQmxFieldController*>(device.get()), nullptr);
  EXPECT_EQ(device->GetVersion(), "0.1.");
}

}  // namespace
