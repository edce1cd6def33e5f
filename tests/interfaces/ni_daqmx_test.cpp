/*
 * Exercises the NI-DAQmx interface without hardware, by pointing it at a fake shared library. The
 * fixture opens the fake itself and also writes its path into the ini, so the module under test
 * and the test share one library and its state. A test scripts statuses, channels or texts first,
 * then drives a session, then compares the calls the fake recorded, as text, with the expected
 * ones. Messages are checked through a CaptureLog, which has to exist before the step that logs.
 * The loading and unloading tests manage the library on their own, because its lifetime is what
 * they check.
 */
#include "interfaces/ni_daqmx.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ini_file.h"
#include "fakes/fake_library.h"
#include "fakes/fake_nidaqmx.h"
#include "framework/device_interface.h"
#include "interfaces/bus_interfaces.h"
#include "interfaces/logged.h"
#include "test_support.h"
#include "thread_cpu_time.h"

namespace {

using Strings = std::vector<std::string>;

// Members are destroyed in reverse order, so the module goes first, while the ini it was given a
// pointer to and the fake it calls still exist. Sessions come back as raw pointers that the tests
// never delete; they end with the module.
class NIDAQmxTest : public ::testing::Test {
protected:
  NIDAQmxTest() : fake_("nidaqmx"), ini_("") {
    Reset();
    ini_.WriteString("interfaces", "NIDAQmx", fake_.Path());
  }

  Strings Calls() const { return fake_.Calls("FakeDaqmx"); }
  void Reset() { fake_.Get<FakeDaqmxResetFn>("FakeDaqmxReset")(); }
  // The status applies to the next calls of that name, as many as asked, and -1 sets no limit.
  // Some names carry a suffix, such as ".size" or ".endless", and change what the fake does.
  void Script(const char* name, long status, int times) {
    fake_.Get<FakeDaqmxScriptFn>("FakeDaqmxScript")(name, status, times);
  }
  void Channel(const char* task, const char* channel, long type, long measure = 0, long units = 0,
               const char* scale = "", const char* scaled = "") {
    fake_.Get<FakeDaqmxAddChannelFn>("FakeDaqmxAddChannel")(task, channel, type, measure, units,
                                                            scale, scaled);
  }
  void ErrorText(const char* text) {
    fake_.Get<FakeDaqmxSetErrorTextFn>("FakeDaqmxSetErrorText")(text);
  }
  // Built on first use and then kept, so that several sessions of one test share a module and the
  // library is bound once.
  SNIDAQmxInterface& Module() {
    if (!module_) module_ = std::make_unique<SNIDAQmxInterface>(&ini_);
    return *module_;
  }
  // The cast gives null both for a missing session and for one of another type, so callers assert
  // on the pointer before using it. With a null ini no task name is configured, and the session
  // creates a task of its own.
  SNIDAQmx* Open(SIniFileEx* ini) {
    return dynamic_cast<SNIDAQmx*>(Module().NewSession("Dev", ini, 0));
  }
  // The name must be in the ini before the session is made, since it is read during construction.
  // That way the named task is loaded at once and no QVtask_0 is created first.
  SNIDAQmx* OpenTask(const char* name) {
    ini_.WriteString("Dev", "DAQTaskName", name);
    return Open(&ini_);
  }

  FakeLibrary fake_;
  SIniFileEx ini_;
  std::unique_ptr<SNIDAQmxInterface> module_;
};

TEST(NIDAQmxLoading, WithoutTheLibraryOneLineAndNoSession) {
  InstallBusInterfaces();
  {
    CaptureLog log;
    // With no ini the module falls back on its built-in library names, so this part holds only on
    // a machine where the loader finds no real libnidaqmx.so.
    SNIDAQmxInterface module(nullptr);
    EXPECT_FALSE(module.IsLoaded());
    ASSERT_EQ(log.Texts().size(), 1u);
    // rfind with position 0 is a prefix test. The rest of the line is the loader's own wording,
    // which differs between systems.
    EXPECT_EQ(log.Texts()[0].rfind("Can't open libnidaqmx.so. ", 0), 0u) << log.Texts()[0];
  }
  // A library without one of the functions called: one line naming it, and
  // the device is told its interface was not loaded.
  SIniFileEx ini("");
  const std::string partial = FakePath("nidaqmx_partial");
  ini.WriteString("interfaces", "NIDAQmx", partial);
  CaptureLog log;
  SDeviceInterface registry(&ini);
  EXPECT_EQ(registry.OpenSession("NIDAQmx", "Field", &ini, 0), nullptr);
  const Strings texts = log.Texts(mlError);
  ASSERT_EQ(texts.size(), 2u) << ::testing::PrintToString(texts);
  EXPECT_EQ(texts[0].rfind(partial + ":DAQmxStartTask. ", 0), 0u) << texts[0];
  EXPECT_EQ(texts[1], "Interface NIDAQmx for device Field was not loaded.");
}

// Without a configured file the unversioned name is tried first, then NI's
// versioned one; the first the loader opens is bound.
TEST(NIDAQmxLoading, TheFirstFileTheLoaderOpensIsTaken) {
  const std::string fake = FakePath("nidaqmx");
  EXPECT_EQ(SNIDAQmxInterface::FirstLoadable({"/nonexistent/libnidaqmx.so", fake.c_str()}), fake);
  // When nothing can be opened the first name is returned and not an empty string, so the later
  // load error still has a file to name.
  EXPECT_EQ(SNIDAQmxInterface::FirstLoadable({"/nonexistent/a.so", "/nonexistent/b.so.1"}),
            "/nonexistent/a.so");
}

TEST_F(NIDAQmxTest, WithoutATaskNameANewTaskIsCreated) {
  // The session number ends up in the task name: 0 gives QVtask_0, and 3 below gives QVtask_3.
  SNIDAQmx* s = Open(nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->IsOpen());
  EXPECT_EQ(Calls(), Strings{"DAQmxCreateTask(QVtask_0)"});
  EXPECT_NE(s->GetTask(), nullptr);
  // A second session gets its own number; a failed creation stays closed.
  Script("DAQmxCreateTask", -200001, 1);
  CaptureLog log;
  SNIDAQmx* failed = dynamic_cast<SNIDAQmx*>(Module().NewSession("Other", nullptr, 3));
  // A failed creation still yields a session object, so a non-null pointer does not mean success;
  // IsOpen tells the two apart.
  ASSERT_NE(failed, nullptr);
  EXPECT_FALSE(failed->IsOpen());
  EXPECT_EQ(Calls().back(), "DAQmxCreateTask(QVtask_3)");
  EXPECT_TRUE(LoggedExactly(log, "Can not create the task."));
}

TEST_F(NIDAQmxTest, ASavedTaskListsAndTypesItsChannels) {
  Channel("Saved", "Dev1/ai0", daqmx::kChanAI, daqmx::kVoltage, daqmx::kVolts);
  Channel("Saved", "Dev1/port0/line0", daqmx::kChanDO);
  Channel("Saved", "Dev1/ai1", daqmx::kChanAI, daqmx::kCurrent, daqmx::kFromCustomScale, "Probe",
          "mT");
  Channel("Saved", "Dev1/ao0", daqmx::kChanAO, daqmx::kVoltage, daqmx::kVolts);
  Channel("Saved", "Dev1/ctr0", daqmx::kChanCO);
  // 4242 is none of the known channel types. The channel must still take its place in the list,
  // with its kind unset, so that the list has one entry for each channel of the task.
  Channel("Saved", "Odd", 4242);
  CaptureLog log;
  // Opened without an ini, so QVtask_0 exists by the time the key names another task. This lets
  // the test see that the old task is cleared and not leaked.
  SNIDAQmx* s = Open(nullptr);
  ASSERT_NE(s, nullptr);
  // Blanks around the name are not part of it; the key keeps them.
  const SConfigKey* key = s->DefineConfigKey("DAQTaskName", "  Saved ", {}, true);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->Value, "  Saved ");
  EXPECT_EQ(key->Help, "Task name to be loaded.");
  EXPECT_EQ(CallsOf(Calls(), "DAQmxLoadTask"), Strings{"DAQmxLoadTask(Saved)"});
  // The task made at construction went first.
  EXPECT_EQ(CallsOf(Calls(), "DAQmxClearTask"), Strings{"DAQmxClearTask(QVtask_0)"});
  const auto& c = s->Channels();
  ASSERT_EQ(c.size(), 6u);
  EXPECT_EQ(c[0].Name, "Dev1/ai0");
  EXPECT_EQ(c[0].Kind, SNIDAQmx::kAnalogIn);
  EXPECT_EQ(c[0].Unit, "V");
  EXPECT_EQ(c[1].Kind, SNIDAQmx::kDigitalOut);
  EXPECT_EQ(c[1].Unit, "");
  // For a channel with a custom scale the unit is the scale's own text, mT here, and not one
  // derived from the measured quantity.
  EXPECT_EQ(c[2].Unit, "mT");
  EXPECT_EQ(c[2].ScaleName, "Probe");
  EXPECT_EQ(c[3].Kind, SNIDAQmx::kAnalogOut);
  EXPECT_EQ(c[3].Maximum, 10.0);
  EXPECT_EQ(c[3].Minimum, -10.0);
  EXPECT_EQ(c[3].Unit, "V");
  EXPECT_EQ(c[4].Kind, SNIDAQmx::kCounterOut);
  EXPECT_EQ(c[5].Kind, SNIDAQmx::kKindUnset);
  const Strings texts = log.Texts(mlNotice);
  // Only the first eight lines are compared: five for the voltage input, two for the digital
  // output, which has no line for its kind, and the start of the third channel.
  const Strings head(texts.begin(), texts.begin() + 8);
  EXPECT_EQ(head, (Strings{"Task 'Saved' is beeng loaded...", "Loading channel 1: Dev1/ai0",
                           "Select channel type.", "Analog input channel.", "Voltage generation.",
                           "Loading channel 2: Dev1/port0/line0", "Select channel type.",
                           "Loading channel 3: Dev1/ai1"}));
  EXPECT_TRUE(LoggedExactly(log, "Wrong channel type."));
  EXPECT_EQ(texts.back(), "Task 'Saved' is loaded.");
  // An unknown channel type is reported, but not as an error, and it does not stop the load.
  EXPECT_TRUE(log.Texts(mlError).empty());
}

TEST_F(NIDAQmxTest, AnUnknownTaskIsCreatedEmpty) {
  ErrorText("Task not found in the data neighborhood");
  CaptureLog log;
  SNIDAQmx* s = OpenTask("X");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->IsOpen());
  EXPECT_TRUE(s->Channels().empty());
  // The load is tried first, and its failure leads to a new task under the same name, so the
  // session ends up open with an empty list.
  EXPECT_EQ(Calls(), (Strings{"DAQmxLoadTask(X)", "DAQmxCreateTask(X)"}));
  EXPECT_EQ(log.Texts(), (Strings{"DAQmxLoadTask: Task not found in the data neighborhood.",
                                  "Creating new task 'X'.", "Task 'X' is loaded."}));
  // A name of blanks changes nothing.
  Reset();
  EXPECT_NE(s->DefineConfigKey("DAQTaskName", "   ", {}, true), nullptr);
  EXPECT_TRUE(Calls().empty());
  // A name that is not one of the session's keys gives null, whereas the blank task name above is
  // a valid key with nothing to do.
  EXPECT_EQ(s->DefineConfigKey("TaskName", "X", {}, true), nullptr);
}

TEST_F(NIDAQmxTest, OperationsReportWithTheLibrarysText) {
  SNIDAQmx* s = Open(nullptr);
  ASSERT_NE(s, nullptr);
  ErrorText("Device is busy");
  Script("DAQmxStartTask", -50103, 1);
  CaptureLog log;
  EXPECT_EQ(s->StartTask(), -50103);
  EXPECT_EQ(s->GetLastStatus(), -50103);
  // Each library call replaces the last status, so this successful query wipes out the -50103 of
  // the failed start. A caller that needs the error must read it before the next call.
  EXPECT_TRUE(s->IsTaskDone());
  EXPECT_EQ(s->GetLastStatus(), 0);
  EXPECT_EQ(log.Texts(), Strings{"DAQmxStartTask: Device is busy."});

  // A digital write waits a finite time, and a short write is told.
  Reset();
  // The fake now reports 6 samples written whatever was asked, so the write of 8 below comes up
  // short although its status is a success.
  fake_.Get<FakeDaqmxSetWrittenFn>("FakeDaqmxSetWritten")(6);
  const uInt8 samples[8] = {};
  log.Clear();
  s->WriteDigitalU8(samples, 8, true);
  EXPECT_EQ(Calls(), Strings{"DAQmxWriteDigitalU8(QVtask_0,8,1,10.0,1)"});
  EXPECT_EQ(log.Texts(), Strings{"WriteDigitalU8: samples were not written."});

  Reset();
  s->CreateAIVoltageChannel("Dev1/ai0", "Probe", -5, 5, "");
  s->CreateAIVoltageChannel("Dev1/ai1", "Scaled", -5, 5, "Gauss");
  // The units argument depends on the scale name: an empty one gives 10348, while "Gauss" gives
  // 10065 and is passed on as the last argument.
  EXPECT_EQ(Calls(),
            (Strings{"DAQmxCreateAIVoltageChan(QVtask_0,Dev1/ai0,Probe,-1,-5,5,10348,)",
                     "DAQmxCreateAIVoltageChan(QVtask_0,Dev1/ai1,Scaled,-1,-5,5,10065,Gauss)"}));

  // However long the library claims its text is, a bounded piece is taken.
  ErrorText("Device is busy");
  // The claimed size is two billion bytes; a buffer allocated on that word would exhaust memory
  // just to report an error.
  Script("DAQmxGetErrorString.size", 2000000000L, 1);
  Script("DAQmxStopTask", -1, 1);
  log.Clear();
  s->StopTask();
  EXPECT_EQ(log.Texts(), Strings{"DAQmxStopTask: Device is busy."});
}

TEST_F(NIDAQmxTest, ReadBuffers) {
  SNIDAQmx* s = Open(nullptr);
  ASSERT_NE(s, nullptr);
  s->AllocateReadBuffer(1, 0);
  // Format 1 keeps two elements even for a length of 0, while the reported read length stays 0.
  EXPECT_EQ(s->ReadBuffer().size(), 2u);
  EXPECT_EQ(s->GetReadLength(), 0);
  // Format 0 uses the other buffer, and switching to it empties the first, so one buffer at a time
  // holds data.
  s->AllocateReadBuffer(0, 100);
  EXPECT_TRUE(s->ReadBuffer().empty());
  EXPECT_EQ(s->ReadBuffer4().size(), 100u);
  // A format that is neither 0 nor 1 is remembered but leaves the buffers as they were: still 100
  // elements, not 3.
  s->AllocateReadBuffer(7, 3);
  EXPECT_EQ(s->ReadBuffer4().size(), 100u);
  EXPECT_EQ(s->GetReadFormat(), 7);

  fake_.Get<FakeDaqmxSetReadSamplesFn>("FakeDaqmxSetReadSamples")(4);
  s->AllocateReadBuffer(1, 8);
  EXPECT_EQ(s->ReadAnalogF64(4, 1.0, true, s->ReadBuffer().data(), 8), 4);
  EXPECT_EQ(s->ReadBuffer()[3], 1.5);
}

TEST_F(NIDAQmxTest, AReadWithoutDataWaitsItsTimeOutWithoutSpinning) {
  SNIDAQmx* s = Open(nullptr);
  ASSERT_NE(s, nullptr);
  s->AllocateReadBuffer(1, 8);
  // Starts at -1 so that the 0 expected below must come from the call.
  int32 read = -1;
  const SMeasured m =
      Measure([&] { read = s->ReadAnalogF64(8, 1.0, true, s->ReadBuffer().data(), 8); });
  EXPECT_EQ(read, 0);
  EXPECT_LT(s->GetLastStatus(), 0);
  // The closing note quotes this figure.
  std::printf("DAQmxReadAnalogF64 1 s wait: %.3f s wall, %.4f s thread CPU (%.2f %%)\n",
              m.WallSeconds, m.CpuSeconds, 100.0 * m.CpuSeconds / m.WallSeconds);
  // A polling loop without sleeps would use about as much CPU as wall time. For the wait of 1 s
  // the limit is 0.25 s of CPU, which leaves room for a slow machine.
  EXPECT_LT(m.CpuSeconds, 0.25 * m.WallSeconds);
}

TEST_F(NIDAQmxTest, TheChannelListingEnds) {
  Channel("Saved", "Dev1/ai0", daqmx::kChanAI, daqmx::kVoltage, daqmx::kVolts);
  // A library that never reports the end of the list.
  Script("DAQmxGetNthTaskChannel.endless", 1, -1);
  CaptureLog log;
  SNIDAQmx* s = OpenTask("Saved");
  ASSERT_NE(s, nullptr);
  // The listing stops at the session's own limit. Without it the loop would go on for as long as
  // the library kept returning names.
  EXPECT_EQ(s->Channels().size(), SNIDAQmx::kMaxChannels);
}

// Every call of the fake while the test no longer holds it.
std::mutex daqmxObservedMutex;
// Global because the observer is a plain function pointer and can carry no state of its own.
Strings daqmxObserved;
// Stores a copy of the text, since the pointer may lead into the library, which is unloaded before
// the strings are compared.
void ObserveDaqmx(const char* call) {
  std::lock_guard lock(daqmxObservedMutex);
  daqmxObserved.emplace_back(call);
}

TEST(NIDAQmxUnloading, DeletingTheModuleStopsAndClearsTheTaskThenUnloads) {
  SIniFileEx ini("");
  ini.WriteString("interfaces", "NIDAQmx", FakePath("nidaqmx"));
  // Declared outside the block so that it outlives the test's own handle on the library. After the
  // block the module is the last holder, and deleting it really unloads the file.
  std::unique_ptr<SNIDAQmxInterface> module;
  {
    FakeLibrary fake("nidaqmx");
    fake.Get<FakeDaqmxResetFn>("FakeDaqmxReset")();
    fake.Get<FakeDaqmxSetObserverFn>("FakeDaqmxSetObserver")(&ObserveDaqmx);
    module = std::make_unique<SNIDAQmxInterface>(&ini);
    ASSERT_TRUE(module->IsLoaded());
    ASSERT_NE(module->NewSession("Dev", nullptr, 0), nullptr);
  }
  // Done before the lock below is taken: the observer locks the same mutex during this call, and
  // std::mutex cannot be locked twice by one thread.
  module.reset();
  std::lock_guard lock(daqmxObservedMutex);
  // The order matters: the task is stopped and cleared while the library's code is still mapped,
  // and the unload comes last.
  EXPECT_EQ(daqmxObserved, (Strings{"DAQmxCreateTask(QVtask_0)", "DAQmxStopTask(QVtask_0)",
                                    "DAQmxClearTask(QVtask_0)", "unload"}));
}

}  // namespace
