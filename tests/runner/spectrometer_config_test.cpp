// Loading, saving and unloading spectrometer configurations; the device
// factory; device states and thread modes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "framework/device_interface.h"
#include "framework/device_thread.h"
#include "runner/device_factory.h"
#include "spectrometer_test_util.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const char* const kFourDevices =
    "[spectrometer]\n"
    "configname = Bench\n"
    "devices = A,B,System,C\n"
    "[A]\nDeviceDLL = TEST\n"
    "[B]\nDeviceDLL = TEST\nIsDisabled = 1\n"
    "[C]\nDeviceDLL = DUMMY\n"
    "[System]\nMTDelay = 0.5 s, 16\n";

TEST(DeviceFactory, EveryKeywordOnceInBothLists) {
  const auto table = DeviceFactoryTable();
  const auto list = DeviceTypeList();
  ASSERT_EQ(table.size(), 46u);
  ASSERT_EQ(list.size(), 46u);
  EXPECT_EQ(table.front().Keyword, "DUMMY");
  EXPECT_EQ(table.back().Keyword, "FLUKERF60xx");
  for (const SDeviceType& type : table) {
    EXPECT_EQ(std::count(list.begin(), list.end(), type.Keyword), 1) << type.Keyword;
  }
  EXPECT_NE(FindDeviceCreator("DUMMY"), nullptr);
  EXPECT_EQ(FindDeviceCreator("dummy"), nullptr);  // compared with case
  EXPECT_EQ(FindDeviceCreator("XYZ"), nullptr);
}

TEST(SpectrometerConfig, ConstructionOffersTypesAndOwnImages) {
  SSpectrometer spec;
  EXPECT_EQ(spec.GetSpectrometerState(), SSpectrometer::kStateEmpty);
  ASSERT_NE(spec.GetListText(45), nullptr);
  EXPECT_EQ(*spec.GetListText(0), "DUMMY");
  EXPECT_EQ(*spec.GetListText(45), "WFLD");
  struct Case {
    int32_t index;
    const char* unit;
    double step, minimum, maximum;
    int32_t digits;
  };
  for (const Case& c : {Case{-5, "s", 1e-6, 1e-6, 100, -7}, Case{-2, "s", 1e-9, -1, 1, -9},
                        Case{-3, "", 1e-9, -1, 1, -10}, Case{-4, "", 1, -65536, 65536, 0}}) {
    const SPropImage* image = spec.GetPropImage(SSpecImage::kOwnImages, c.index);
    ASSERT_NE(image, nullptr) << c.index;
    EXPECT_EQ(image->GetUnit(), c.unit) << c.index;
    EXPECT_DOUBLE_EQ(image->GetStep(), c.step) << c.index;
    EXPECT_DOUBLE_EQ(image->GetRangeMin(), c.minimum) << c.index;
    EXPECT_DOUBLE_EQ(image->GetLowerLimit(), c.minimum) << c.index;
    EXPECT_DOUBLE_EQ(image->GetRangeMax(), c.maximum) << c.index;
    EXPECT_EQ(image->GetDigits(), c.digits) << c.index;
    EXPECT_FALSE(image->IsList()) << c.index;
  }
}

TEST(SpectrometerConfig, LoadCreatesListedDevicesAfterTheSystemDevice) {
  CaptureLog log;
  const std::string dir = WriteConfiguration("four", kFourDevices);
  TestSpectrometer spec;
  spec.LoadConfiguration(dir, "four.cfg");

  EXPECT_EQ(spec.GetSpectrometerState(), SSpectrometer::kStateReady);
  EXPECT_EQ(spec.GetConfigTitle(), "Bench");
  EXPECT_EQ(spec.GetDeviceConfigName(), "four.cfg");
  ASSERT_EQ(spec.GetDeviceCount(), 4);
  const char* names[] = {"System", "A", "B", "C"};
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(spec.GetDeviceName(i), names[i]);
    EXPECT_EQ(spec.GetDevice(i)->GetDeviceNumber(), i);
    EXPECT_EQ(spec.FindDeviceIndex(names[i]), i);
  }
  EXPECT_EQ(spec.FindDeviceIndex("a"), -1);
  // The System device reads its own section and has no thread.
  EXPECT_DOUBLE_EQ(spec.GetDevice(0)->GetProperty(9)->GetValue(), 0.5);
  EXPECT_EQ(spec.GetDevice(0)->GetThread(), nullptr);
  EXPECT_EQ(spec.GetDevice(3)->GetTypeKeyword(), "DUMMY");

  // A disabled device gets a thread and state 0 and loads nothing.
  RecordingDevice* b = spec.Recording(2);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->GetState(), SDeviceImage::kStateDisabled);
  EXPECT_EQ(b->Loads, 0);
  EXPECT_NE(b->GetThread(), nullptr);
  EXPECT_EQ(spec.Recording(1)->Loads, 1);
  EXPECT_EQ(spec.Recording(1)->GetState(), SDeviceImage::kStateIdle);
  EXPECT_THAT(log.Texts(mlNotice), Contains("Initializing A (TEST)..."));
  EXPECT_THAT(log.Texts(mlNotice), Not(Contains(HasSubstr("Initializing System"))));
}

TEST(SpectrometerConfig, SaveWritesTheDevicesWithoutTheSystemSection) {
  CaptureLog log;
  const std::string dir = WriteConfiguration("four", kFourDevices);
  TestSpectrometer spec;
  spec.LoadConfiguration(dir, "four.cfg");
  const auto out = TestScratchDir() / "saved";
  ASSERT_TRUE(spec.SaveConfiguration(out.string(), "copy"));

  const std::string text = ReadFileBytes(out / "copy.cfg");
  EXPECT_THAT(text, HasSubstr("devices=A B C \n"));
  EXPECT_THAT(text, Not(HasSubstr("[System]")));
  EXPECT_THAT(log.Texts(mlNotice),
              Contains("Device B state: disabled. Device parameters will not be saved."));

  TestSpectrometer again;
  again.LoadConfiguration(out.string(), "copy.cfg");
  ASSERT_EQ(again.GetDeviceCount(), 4);
  for (int32_t i = 1; i < 4; ++i) {
    EXPECT_EQ(again.GetDeviceName(i), spec.GetDeviceName(i));
    EXPECT_EQ(again.GetDevice(i)->GetTypeKeyword(), spec.GetDevice(i)->GetTypeKeyword());
    EXPECT_EQ(again.GetDevice(i)->GetState(), spec.GetDevice(i)->GetState());
  }
}

TEST(SpectrometerConfig, SaveKeepsTheStoredSettingsOfDevicesThatAreNotReady) {
  const std::string dir = WriteConfiguration("keep",
                                             "[spectrometer]\ndevices = A B\n"
                                             "[A]\nDeviceDLL = TEST\nprops = 1\nP0 = 7 V\n"
                                             "[B]\nDeviceDLL = TEST\nprops = 1\nfail = 1\n"
                                             "P0 = 4 V\n");
  TestSpectrometer spec;
  spec.LoadConfiguration(dir, "keep.cfg");
  ASSERT_EQ(spec.GetDevice(2)->GetState(), SDeviceImage::kStateDeviceError);
  spec.GetDevice(1)->GetProperty(0)->SetValue(3);
  spec.GetDevice(2)->GetProperty(0)->SetValue(9);
  ASSERT_TRUE(spec.SaveConfiguration(dir, "keep.cfg"));

  SIniFileEx ini((std::filesystem::path(dir) / "keep.cfg").string());
  EXPECT_THAT(ini.ReadString("A", "P0", ""), HasSubstr("3"));
  EXPECT_EQ(ini.ReadString("B", "P0", ""), "4 V");
  EXPECT_EQ(ini.ReadString("B", "IsDisabled", ""), "0");
}

TEST(SpectrometerConfig, SavePaths) {
  const auto dir = TestScratchDir();
  TestSpectrometer spec;
  struct Case {
    std::string directory, file, written;
  };
  const std::string d = dir.string();
  for (const Case& c : {Case{d + "/cfg", "setup", d + "/cfg/setup.cfg"},
                        Case{d + "/cfg", "other.txt", d + "/cfg/other.cfg"},
                        Case{d, "/lead/name", d + "/lead/name.cfg"}}) {
    EXPECT_TRUE(spec.SaveConfiguration(c.directory, c.file)) << c.file;
    EXPECT_TRUE(std::filesystem::exists(c.written)) << c.written;
  }
}

TEST(SpectrometerConfig, SaveThatCannotWriteFailsAndSaysWhy) {
  CaptureLog log;
  const auto dir = TestScratchDir();
  WriteFileBytes(dir / "blocker", "a file where a directory should be");
  TestSpectrometer spec;
  EXPECT_FALSE(spec.SaveConfiguration((dir / "blocker" / "sub").string(), "x"));
  EXPECT_THAT(log.Texts(mlError), Contains(HasSubstr("during configuration file saving")));

  // The old file stays whole when the new one cannot be written.
  std::filesystem::create_directories(dir / "cfg.cfg");  // a directory named like the target
  EXPECT_FALSE(spec.SaveConfiguration(dir.string(), "cfg"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "cfg.cfg"));
}

TEST(SpectrometerConfig, UnknownKeywordsAreSkipped) {
  CaptureLog log;
  const std::string dir = WriteConfiguration("unknown",
                                             "[spectrometer]\ndevices = A X P C\n"
                                             "[A]\nDeviceDLL = TEST\n[X]\nDeviceDLL = XYZ\n"
                                             "[P]\nDeviceDLL = PBLASTER9\n[C]\nDeviceDLL = TEST\n");
  TestSpectrometer spec;
  spec.LoadConfiguration(dir, "unknown.cfg");
  EXPECT_EQ(spec.GetSpectrometerState(), SSpectrometer::kStateReady);
  ASSERT_EQ(spec.GetDeviceCount(), 3);
  EXPECT_EQ(spec.GetDeviceName(2), "C");
  EXPECT_EQ(spec.GetDevice(2)->GetDeviceNumber(), 2);
  EXPECT_THAT(log.Texts(mlError), Contains("Create. Unknown device 'XYZ'."));
  EXPECT_THAT(log.Texts(mlError), Contains("Create. Unknown device 'PBLASTER9'."));
}

TEST(SpectrometerConfig, NoDevicesLeavesTheSpectrometerNotLoaded) {
  CaptureLog log;
  const std::string dir = WriteConfiguration("empty", "[spectrometer]\nconfigname = E\n");
  TestSpectrometer spec;
  spec.LoadConfiguration(dir, "empty.cfg");
  EXPECT_EQ(spec.GetSpectrometerState(), SSpectrometer::kStateEmpty);
  EXPECT_EQ(spec.GetDeviceCount(), 1);
  EXPECT_THAT(log.Texts(mlWarning), Contains("Create. There is no devices to initialize!"));

  spec.LoadConfiguration(dir, "");  // an empty name changes nothing
  EXPECT_EQ(spec.GetDeviceCount(), 1);
  spec.UnloadConfiguration();
  EXPECT_EQ(spec.GetDeviceCount(), 0);
  EXPECT_EQ(spec.GetDeviceInterface(), nullptr);
  EXPECT_THAT(log.Texts(mlNotice), Contains("Configuration is unloaded."));
}

TEST(SpectrometerConfig, DeviceStateChanges) {
  CaptureLog log;
  const std::string dir =
      WriteConfiguration("states",
                         "[spectrometer]\ndevices = A B\n[A]\nDeviceDLL = TEST\n"
                         "[B]\nDeviceDLL = TEST\nIsDisabled = 1\n");
  TestSpectrometer spec;
  spec.LoadConfiguration(dir, "states.cfg");
  RecordingDevice* a = spec.Recording(1);
  RecordingDevice* b = spec.Recording(2);

  spec.SetDeviceState(a, SDeviceImage::kStateRun);
  EXPECT_EQ(a->GetState(), SDeviceImage::kStateIdle);
  EXPECT_THAT(log.Texts(mlWarning),
              Contains("Device A: The change from status idle mode to status run mode is not "
                       "allowed"));

  spec.SetDeviceState(a, SDeviceImage::kStateTune);  // set
  EXPECT_EQ(a->GetState(), SDeviceImage::kStateTune);
  spec.SetDeviceState(a, SDeviceImage::kStateIdle);
  spec.SetDeviceState(a, SDeviceImage::kStateDisabled);  // closes first
  EXPECT_EQ(a->Closes, 1);
  EXPECT_EQ(a->GetState(), SDeviceImage::kStateDisabled);

  spec.SetDeviceState(b, SDeviceImage::kStateIdle);  // reopens from the file
  EXPECT_EQ(b->Loads, 1);
  EXPECT_EQ(b->GetState(), SDeviceImage::kStateIdle);

  spec.SetDeviceState(b, 8);  // outside the table: nothing
  EXPECT_EQ(b->GetState(), SDeviceImage::kStateIdle);
}

TEST(SpectrometerConfig, DevicesReadyUnlessOneIsInError) {
  CaptureLog log;
  const std::string dir =
      WriteConfiguration("ready",
                         "[spectrometer]\ndevices = A B C\n[A]\nDeviceDLL = TEST\n"
                         "[B]\nDeviceDLL = TEST\nIsDisabled = 1\n[C]\nDeviceDLL = TEST\n");
  TestSpectrometer spec;
  spec.LoadConfiguration(dir, "ready.cfg");
  spec.GetDevice(3)->SetState(SDeviceImage::kStateSuspended);
  EXPECT_TRUE(spec.CheckDevicesReady());
  EXPECT_THAT(log.Texts(mlWarning), Contains("Device 'B' is disabled."));
  EXPECT_THAT(log.Texts(mlWarning), Contains("Device 'C' is suspended."));
  spec.GetDevice(1)->SetState(SDeviceImage::kStateCommError);
  EXPECT_FALSE(spec.CheckDevicesReady());
  // At a start the run's thread opens it again first; a device error stays.
  EXPECT_TRUE(spec.CheckDevicesReady(true));
  spec.GetDevice(1)->SetState(SDeviceImage::kStateDeviceError);
  EXPECT_FALSE(spec.CheckDevicesReady(true));
}

// A device whose library is missing is named as soon as the configuration
// loads, and the spectrometer is not ready until the device is disabled.
TEST(SpectrometerConfig, AMissingLibraryNamesItsDeviceAndKeepsTheSpectrometerNotReady) {
  CaptureLog log;
  const std::string dir = WriteConfiguration(
      "nolib",
      "[spectrometer]\ndevices = A PB\n[A]\nDeviceDLL = TEST\n[PB]\nDeviceDLL = PBLASTER\n"
      "[interfaces]\nspinapi = /nonexistent/libspinapi.so\n");
  TestSpectrometer spec;
  spec.LoadConfiguration(dir, "nolib.cfg");
  ASSERT_EQ(spec.GetDeviceCount(), 3);
  const std::string reason =
      "device 'PB' needs /nonexistent/libspinapi.so, which could not be loaded.";
  EXPECT_EQ(spec.NotReadyReason(), reason);
  EXPECT_FALSE(spec.IsReadyToRun());
  EXPECT_THAT(log.Texts(mlError),
              Contains("Device 'PB' cannot work: /nonexistent/libspinapi.so could not be loaded."));
  EXPECT_THAT(log.Texts(mlError), Contains("Spectrometer is not ready to run: " + reason));

  // Disabled, it keeps nothing from running.
  spec.SetDeviceState(spec.GetDevice(2), SDeviceImage::kStateDisabled);
  EXPECT_EQ(spec.NotReadyReason(), "");
  EXPECT_TRUE(spec.IsReadyToRun());
  // Reopened, it still lacks its library.
  spec.SetDeviceState(spec.GetDevice(2), SDeviceImage::kStateIdle);
  EXPECT_EQ(spec.NotReadyReason(), reason);
  // A configuration without it is ready.
  const std::string fine =
      WriteConfiguration("fine", "[spectrometer]\ndevices = A\n[A]\nDeviceDLL = TEST\n");
  spec.LoadConfiguration(fine, "fine.cfg");
  EXPECT_TRUE(spec.IsReadyToRun());
}

TEST(SpectrometerConfig, NewDeviceWithoutConfigurationReadsNoFile) {
  TestSpectrometer spec;
  EXPECT_EQ(spec.GetConfigPath(), "");
  auto device = spec.NewDeviceImage("N", "TEST");
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->GetName(), "N");
  EXPECT_EQ(device->GetState(), SDeviceImage::kStateIdle);
  EXPECT_EQ(spec.GetDeviceCount(), 0);  // the caller adds it
}

TEST(SpectrometerConfig, ImageAndPulseConfigurationTravelInOneBlock) {
  const std::string dir = WriteConfiguration(
      "block", "[spectrometer]\nconfigname = Blk\ndevices = A\n[A]\nDeviceDLL = TEST\n",
      "[general]\nname = pulses\ncommands = p\nMinRepTime = 2 us\nMaxRepTime = 3 s\n"
      "[p]\narguments = a\n[p/a]\nchannels = O0@A\nselnumber = 1\nch0 = 1\n");
  TestSpectrometer spec;
  spec.LoadConfiguration(dir, "block.cfg");
  const SPropImage* rep = spec.GetPropImage(SSpecImage::kOwnImages, -5);
  EXPECT_DOUBLE_EQ(rep->GetLowerLimit(), 2e-6);
  EXPECT_DOUBLE_EQ(rep->GetUpperLimit(), 3);
  EXPECT_DOUBLE_EQ(rep->GetRangeMin(), 1e-6);  // the file road keeps the range

  SSerialBlock block;
  spec.Serialize(block, false);
  SSpectrometer client;
  client.Deserialize(block);
  EXPECT_EQ(client.GetConfigTitle(), "Blk");
  EXPECT_EQ(client.GetConfigName(), "pulses");
  ASSERT_EQ(client.commands.size(), 1u);
  EXPECT_EQ(client.commands[0].name, "p");
  // The block road sets the whole range of the repetition time.
  const SPropImage* clientRep = client.GetPropImage(SSpecImage::kOwnImages, -5);
  EXPECT_DOUBLE_EQ(clientRep->GetRangeMin(), 2e-6);
  EXPECT_DOUBLE_EQ(clientRep->GetRangeMax(), 3);
}

TEST(SpectrometerConfig, ExampleFilesSaveBackUnchanged) {
  CaptureLog log(mlWarning);
  SSpectrometer spec;
  const std::string examples = ExampleFile("dummy.cfg").parent_path().string();
  spec.LoadConfiguration(examples, "dummy.cfg");
  ASSERT_EQ(spec.GetSpectrometerState(), SSpectrometer::kStateReady);
  EXPECT_TRUE(log.Texts(mlWarning).empty()) << log.Texts(mlWarning).front();
  EXPECT_TRUE(log.Texts(mlError).empty()) << log.Texts(mlError).front();
  // Every channel of the pulse configuration reaches a device output.
  for (const SPulseCommand& command : spec.commands)
    for (const SPattern& pattern : command.patterns)
      for (const SVirtChannel& channel : pattern.channels) EXPECT_TRUE(channel.valid);

  // The field is set on its device thread when the file is loaded; the
  // saved value is read once that set is done.
  for (int32_t i = 1; i < spec.GetDeviceCount(); ++i)
    ASSERT_TRUE(spec.GetDevice(i)->GetThread()->WaitDrained(std::chrono::seconds(60)));
  EXPECT_DOUBLE_EQ(spec.GetDevice(spec.FindDeviceIndex("Field"))->GetProperty(5)->GetValue(), 3480);

  const auto out = TestScratchDir();
  ASSERT_TRUE(spec.SaveConfiguration(out.string(), "dummy.cfg"));
  ASSERT_TRUE(spec.Save(out.string(), "dummy.cfp"));
  EXPECT_EQ(ReadFileBytes(out / "dummy.cfg"), ReadFileBytes(ExampleFile("dummy.cfg")));
  EXPECT_EQ(ReadFileBytes(out / "dummy.cfp"), ReadFileBytes(ExampleFile("dummy.cfp")));
}

// The same without waiting: the load-time sets run on the device threads
// while the configuration is saved and the image is sent to a client.
TEST(SpectrometerConfig, SavingWhileTheLoadTimeSetsRun) {
  SSpectrometer spec;
  spec.LoadConfiguration(ExampleFile("dummy.cfg").parent_path().string(), "dummy.cfg");
  ASSERT_EQ(spec.GetSpectrometerState(), SSpectrometer::kStateReady);
  const auto out = TestScratchDir();
  EXPECT_TRUE(spec.SaveConfiguration(out.string(), "dummy.cfg"));
  SSerialBlock block;
  spec.Serialize(block, false);
  SSpecImage client;
  client.Deserialize(block);
  EXPECT_EQ(client.GetDeviceCount(), spec.GetDeviceCount());
}

TEST(SpectrometerThreads, ModesArrangeTheDeviceThreads) {
  const std::string dir =
      WriteConfiguration("threads",
                         "[spectrometer]\ndevices = A B\n[A]\nDeviceDLL = TEST\nprops = 1\n"
                         "[B]\nDeviceDLL = TEST\nprops = 1\n");
  TestSpectrometer spec;
  spec.LoadConfiguration(dir, "threads.cfg");
  SDeviceInterface* registry = spec.GetDeviceInterface();
  // After loading every device has a thread of its own while the mode reads 1.
  EXPECT_NE(spec.GetDevice(1)->GetThread(), spec.GetDevice(2)->GetThread());

  spec.SetThreadMode(SSpectrometer::kThreadPerDevice);
  SDeviceThread* ownA = spec.GetDevice(1)->GetThread();
  EXPECT_EQ(ownA->GetName(), "A");
  EXPECT_EQ(spec.GetDevice(2)->GetThread()->GetName(), "B");
  EXPECT_EQ(registry->GetThreadCount(), 3u);  // the System device gets one too

  // Mode 0: one stopped thread whose queue the caller works off; the
  // devices' own threads wait, parked, for their return.
  spec.SetThreadMode(SSpectrometer::kThreadsInCaller);
  SDeviceThread* common = spec.GetDevice(1)->GetThread();
  ASSERT_NE(common, nullptr);
  EXPECT_EQ(common, spec.GetDevice(2)->GetThread());
  EXPECT_EQ(common->GetName(), SDeviceInterface::kMainThreadName);
  EXPECT_EQ(registry->GetThreadCount(), 4u);
  EXPECT_TRUE(registry->HasThread(ownA));
  spec.SetValue(1, 0, 5, 0);
  spec.SetValue(2, 0, 6, 0);
  EXPECT_EQ(spec.GetCounter().GetCount(), 2);
  spec.ProcessCommonQueue();
  EXPECT_EQ(spec.GetCounter().GetCount(), 0);
  EXPECT_THAT(spec.Recording(1)->CommandCodes(), ElementsAre(0));
  EXPECT_THAT(spec.Recording(2)->CommandCodes(), ElementsAre(0));

  // A command still queued at a switch is run (in discard mode) before the
  // new threads start.
  spec.SetValue(1, 0, 7, 0);
  spec.SetThreadMode(SSpectrometer::kThreadShared);
  EXPECT_NE(spec.GetDevice(1)->GetThread(), common);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (spec.Recording(1)->CommandCodes().size() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_THAT(spec.Recording(1)->CommandCodes(), ElementsAre(0, 0));

  // Back to threads of their own: each device gets its parked thread again,
  // which runs its commands; the thread of a device removed meanwhile ends.
  spec.RemoveDevice(2);
  spec.SetThreadMode(SSpectrometer::kThreadPerDevice);
  EXPECT_EQ(spec.GetDevice(1)->GetThread(), ownA);
  EXPECT_EQ(registry->GetThreadCount(), 2u);
  spec.SetValue(1, 0, 8, 0);
  EXPECT_EQ(spec.GetCounter().Wait(60000), SCounterEvent::kWaitSignalled);
  EXPECT_THAT(spec.Recording(1)->CommandCodes(), ElementsAre(0, 0, 0));
}

// A TEST device whose commands wait until a thread-mode switch begins, so
// that the commands behind them are still queued when the threads stop.
class HoldingDevice : public RecordingDevice {
public:
  using RecordingDevice::RecordingDevice;
  void DoCommand(SInputCommand& command, bool discard) override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Held.load() && !IsBeingDeleted() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    RecordingDevice::DoCommand(command, discard);
  }
  static std::unique_ptr<SDevice> Create(std::string_view section, SIniFileEx* ini,
                                         SDeviceInterface* registry) {
    return std::make_unique<HoldingDevice>(section, ini, registry);
  }
  std::atomic<bool> Held{true};
};

// Commands queued before a switch are counted down once each, so the
// counter is exact afterwards: it never goes below 0 and ends at 0.
TEST(SpectrometerThreads, SwitchingCountsQueuedCommandsDownOnce) {
  CaptureLog log(mlWarning);
  const std::string dir =
      WriteConfiguration("held",
                         "[spectrometer]\ndevices = A B\n[A]\nDeviceDLL = HOLD\nprops = 1\n"
                         "[B]\nDeviceDLL = HOLD\nprops = 1\n");
  TestSpectrometer spec;
  spec.SetTestDeviceType("HOLD", &HoldingDevice::Create);
  spec.LoadConfiguration(dir, "held.cfg");
  SCounterEvent& counter = spec.GetCounter();

  // Threads of their own: the first command of each device is held, three wait behind it.
  for (int i = 0; i < 4; ++i) {
    spec.SetValue(1, 0, i, 0);
    spec.SetValue(2, 0, i, 0);
  }
  EXPECT_EQ(counter.GetCount(), 8);
  spec.SetThreadMode(SSpectrometer::kThreadsInCaller);
  EXPECT_EQ(counter.GetCount(), 0);
  EXPECT_TRUE(counter.IsSet());
  EXPECT_EQ(spec.Recording(1)->CommandCodes().size(), 4u);
  EXPECT_EQ(spec.Recording(2)->CommandCodes().size(), 4u);

  // Mode 0: nothing runs the common queue until the runner does.
  for (int i = 0; i < 3; ++i) spec.SetValue(1, 0, i, 0);
  EXPECT_EQ(counter.GetCount(), 3);
  spec.SetThreadMode(SSpectrometer::kThreadPerDevice);
  EXPECT_EQ(counter.GetCount(), 0);
  EXPECT_EQ(spec.Recording(1)->CommandCodes().size(), 7u);

  // The new threads count as before.
  for (int32_t d = 1; d <= 2; ++d) dynamic_cast<HoldingDevice*>(spec.GetDevice(d))->Held = false;
  spec.SetValue(2, 0, 1, 0);
  EXPECT_EQ(counter.Wait(60000), SCounterEvent::kWaitSignalled);
  EXPECT_EQ(counter.GetCount(), 0);
  EXPECT_EQ(spec.Recording(2)->CommandCodes().size(), 5u);
  spec.UnloadConfiguration();
  EXPECT_THAT(log.Texts(mlWarning), Not(Contains("Counter below 0")));
}

}  // namespace
