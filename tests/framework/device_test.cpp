#include "framework/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/counter_event.h"
#include "core/ini_file.h"
#include "core/units.h"
#include "core/variable.h"
#include "framework/device_interface.h"
#include "framework/scripted_session.h"
#include "framework/text_link.h"
#include "image_test_util.h"
#include "memory_ini.h"
#include "test_device.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A device with a thread of its own that the test works off.
struct DeviceWithQueue {
  explicit DeviceWithQueue(int8_t state = SDeviceImage::kStateIdle)
      : device("Dev", nullptr, state) {
    thread.Stop();
    thread.SetAcceptCommands(true);
    device.SetThread(&thread);
  }
  std::vector<STestDevice::Call> Run() {
    thread.ProcessAll();
    return device.Calls();
  }
  SDeviceThread thread{"T"};
  STestDevice device;
};

TEST(Device, NameLosesBlanksAtBothEnds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Dev  ", "Dev"}, {"   ", ""}, {"A B", "A B"}, {"", ""}};
  for (const auto& [given, name] : cases) {
    SDevice device(given, nullptr, nullptr);
    EXPECT_EQ(device.GetName(), name) << '"' << given << '"';
    EXPECT_EQ(device.GetState(), SDeviceImage::kStateDisabled);
    EXPECT_EQ(device.GetThread(), nullptr);
    EXPECT_EQ(device.GetAcceptedCommands(), 0);
    EXPECT_FALSE(device.IsBeingDeleted());
  }
}

// A driver that sees every key defined through it.
class SKeyDevice : public SDevice {
public:
  SKeyDevice() : SDevice("K", nullptr, nullptr) {}
  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override {
    seen.emplace_back(name);
    return SDevice::DefineConfigKey(name, value, help);
  }
  std::vector<std::string> seen;
};

TEST(Device, ConfigurationKeys) {
  SKeyDevice device;
  device.ResetChanged();
  SConfigKey* a = device.ReadConfigKey(nullptr, "A", "default");
  EXPECT_EQ(a->Value, "");  // without a file, not the default
  EXPECT_EQ(a->Help, "");
  EXPECT_EQ(device.GetItemState(SDeviceImage::kItemKeyCount), kItemChanged);
  EXPECT_EQ(device.GetChangeMask() & kImageRefresh, kImageRefresh);

  const auto ini = MemoryIni("[K]\nB = from file\n");
  EXPECT_EQ(device.ReadConfigKey(ini.get(), "B", "x")->Value, "from file");
  EXPECT_EQ(device.ReadConfigKey(ini.get(), "C", "x")->Value, "x");
  EXPECT_THAT(device.seen, ElementsAre("A", "B", "C"));

  device.ResetChanged();
  SConfigKey* again = device.SDevice::DefineConfigKey("A", "new", "help");
  EXPECT_EQ(again, a);
  EXPECT_EQ(a->Value, "new");
  EXPECT_EQ(a->Help, "help");
  EXPECT_EQ(device.GetConfigKey(0), a);  // keeps its position
  EXPECT_EQ(device.GetItemState(SDeviceImage::kItemKeyCount), kItemUnchanged);
  EXPECT_EQ(device.GetChangeMask(), 0u);

  SConfigKey sessionKey{"IP", "10.0.0.1", "address"};
  SConfigKey* copy = device.CopyConfigKey(sessionKey);
  EXPECT_EQ(copy->Value, "10.0.0.1");
  EXPECT_EQ(copy->Help, "address");
  EXPECT_EQ(device.seen.size(), 3u);  // the copy bypasses the driver
  device.CopyConfigKey(*copy);        // a key of its own copies onto itself
  EXPECT_EQ(copy->Value, "10.0.0.1");

  auto out = MemoryIni();
  device.WriteConfigKeys(out.get());
  EXPECT_EQ(out->ReadString("K", "A", "?"), "new");
  EXPECT_EQ(out->ReadString("K", "IP", "?"), "10.0.0.1");
}

TEST(Device, NumericPropertyLineWithOnlyTheValue) {
  STestDevice device;
  SDeviceProp* p = device.AddProperty("g", "P", "", SPropImage::kAccessWrite);
  p->SetRange(0.0, 10.0, true);
  p->SetFlagWord(SPropImage::kFlagHidden | SPropImage::kLoadSavedValue | 0x0100);
  p->SetSafeValue(4.0);
  const auto ini = MemoryIni("[Dev]\nP = 5\n");
  EXPECT_EQ(device.LoadFromFile(ini.get(), 0), 5.0);
  EXPECT_EQ(p->GetFlagWord(), 0);
  EXPECT_TRUE(std::isnan(p->GetSafeValue()));  // none written: none chosen
  EXPECT_EQ(p->GetLowerLimit(), 0.0);
  EXPECT_EQ(p->GetUpperLimit(), 10.0);
  EXPECT_EQ(p->GetValue(), 0.0);  // loading only reads

  EXPECT_TRUE(std::isnan(device.LoadFromFile(ini.get(), 1)));
  EXPECT_TRUE(std::isnan(device.LoadFromFile(nullptr, 0)));
}

// A bare number is in the property's unit; a field that does not read is
// named with the key and the file and stands for nothing (the limits keep
// the range, the safe value its own, the value none).
TEST(Device, NumericPropertyLineReadsBareNumbersAndNamesWhatDoesNotRead) {
  CaptureLog log;
  STestDevice device;
  SDeviceProp* p = device.AddProperty("g", "F", "Hz", SPropImage::kAccessWrite);
  p->SetRange(-5.0, 1e9, true);
  p->SetSafeValue(3.0);
  const auto ini = MemoryIni(
      "[Dev]\nF = 2 kHz, 16,junk, 1 Hz, 3 MHz\nG = , 16,7 Hz\nH = abc, 256, 1, 2 Hz, 3 s\n"
      "I = 250, 16, 0\nJ = 2 kHz, 0x10\n");
  EXPECT_EQ(device.LoadFromFile(ini.get(), 0), 2000.0);
  EXPECT_EQ(p->GetFlagWord(), SPropImage::kLoadSavedValue);
  EXPECT_TRUE(std::isnan(p->GetSafeValue()));  // unreadable: none, never the range minimum
  EXPECT_EQ(p->GetLowerLimit(), 1.0);
  EXPECT_EQ(p->GetUpperLimit(), 3e6);

  SDeviceProp* g = device.AddProperty("g", "G", "Hz", SPropImage::kAccessWrite);
  g->SetRange(-5.0, 100.0, true);
  EXPECT_TRUE(std::isnan(device.LoadFromFile(ini.get(), 1)));  // no value, not the lower limit
  EXPECT_EQ(g->GetFlagWord(), SPropImage::kLoadSavedValue);
  EXPECT_EQ(g->GetSafeValue(), 7.0);

  SDeviceProp* h = device.AddProperty("g", "H", "Hz", SPropImage::kAccessWrite);
  h->SetRange(0.0, 10.0, true);
  EXPECT_TRUE(std::isnan(device.LoadFromFile(ini.get(), 2)));
  // A bare number is in hertz, and one below the lab's limit is brought to it.
  EXPECT_EQ(h->GetSafeValue(), 2.0);
  EXPECT_EQ(h->GetUpperLimit(), 10.0);  // "3 s" is no frequency: the range maximum

  SDeviceProp* i = device.AddProperty("g", "I", "Hz", SPropImage::kAccessWrite);
  i->SetRange(0.0, 1e3, true);
  EXPECT_EQ(device.LoadFromFile(ini.get(), 3), 250.0);
  // A value nothing sets is not weighed, nor named.
  i->SetRange(0.0, 100.0, true);
  EXPECT_EQ(device.LoadFromFile(MemoryIni("[Dev]\nI = 250, 0\n").get(), 3), 250.0);

  // Flags that do not read refuse the line whole.
  SDeviceProp* j = device.AddProperty("g", "J", "Hz", SPropImage::kAccessWrite);
  j->SetRange(0.0, 1e9, true);
  j->SetFlagWord(SPropImage::kLoadSavedValue);
  EXPECT_TRUE(std::isnan(device.LoadFromFile(ini.get(), 4)));
  EXPECT_EQ(j->GetFlagWord(), 0);

  const std::string at = "\" of " + ini->FileName();
  const std::string none = ini->FileName().empty() ? "\" of the configuration" : at;
  const std::string file = ini->FileName().empty() ? "the configuration" : ini->FileName();
  EXPECT_THAT(
      log.Texts(),
      ElementsAre(
          "LoadFromFile: F: \"junk" + none + " does not read as a value in Hz; left as it is.",
          "LoadFromFile: H: \"3 s" + none + " does not read as a value in Hz; left as it is.",
          "'H' safe value (1 Hz) is outside the limits of the configuration (2 Hz .. 10 Hz); 2 Hz "
          "is set.",
          "LoadFromFile: H: \"abc" + none + " does not read as a value in Hz; left as it is.",
          "LoadFromFile: J: the flags \"0x10\" of " + file +
              " do not read as a whole number; nothing of the line is set."));
}

// A list index is an option's number: anything else is refused with the
// options named, and nothing is queued; a refused safe index is named too.
TEST(Device, ListPropertyLineOutsideTheOptionsIsRefusedWithTheOptionsNamed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"7, 16, 0", "'P' value (7) is not one of the options (0: a, 1: b, 2: c)."},
      {"-1, 16, 0", "'P' value (-1) is not one of the options (0: a, 1: b, 2: c)."},
      {"1.5, 16, 0", "'P' value (1.5) is not one of the options (0: a, 1: b, 2: c)."},
      {"x, 16, 0",
       "LoadFromFile: P: \"x\" of the configuration does not read as a number; left as it is."},
      {", 16, 0", ""},
      {"2, 272, 9", "'P' safe value (9) is not one of the options (0: a, 1: b, 2: c)."},
  };
  for (const auto& [line, logged] : cases) {
    SCOPED_TRACE(line);
    CaptureLog log;
    DeviceWithQueue d;
    SDeviceProp* p = d.device.AddProperty("g", "P", "", SPropImage::kAccessWrite);
    for (const char* option : {"a", "b", "c"}) p->AddListItem(option);
    const auto ini = MemoryIni("[Dev]\nP = " + line + "\n");
    d.device.LoadSettings(ini.get());
    const auto calls = d.Run();
    if (line[0] == '2') {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].Command.Value, 2.0);
      EXPECT_TRUE(std::isnan(p->GetSafeValue()));
    } else {
      EXPECT_TRUE(calls.empty());
    }
    if (logged.empty())
      EXPECT_TRUE(log.Texts().empty());
    else
      EXPECT_THAT(log.Texts(), ElementsAre(logged));
  }
}

TEST(Device, LoadSettingsQueuesByLoadMode) {
  DeviceWithQueue d;
  const auto ini = MemoryIni(
      "[Dev]\nKeep = 0.5, 0\nSaved = 0.5, 16\nSafe = 0.5, 32,0.25\nReadOnly = 0.5, 16\n"
      "List = 1, 16\nListSafe = , 0,2\n");
  for (const char* name : {"Keep", "Saved", "Safe"})
    d.device.AddProperty("g", name, "", SPropImage::kAccessWrite);
  d.device.AddProperty("g", "ReadOnly", "", SPropImage::kAccessRead);
  for (const char* name : {"List", "ListSafe"}) {
    SDeviceProp* p = d.device.AddProperty("g", name, "", SPropImage::kAccessWrite);
    for (const char* option : {"x", "y", "z"}) p->AddListItem(option);
  }
  d.device.LoadSettings(ini.get());
  const auto calls = d.Run();
  std::vector<std::pair<int32_t, double>> sets;
  for (const auto& call : calls) sets.emplace_back(call.Command.Code, call.Command.Value);
  EXPECT_THAT(sets, ElementsAre(std::pair(1, 0.5), std::pair(2, 0.25), std::pair(4, 1.0)));
  EXPECT_EQ(d.device.GetPropImage(5)->GetSafeValue(), 2.0);
}

TEST(Device, WrittenPropertyLinesReadBack) {
  STestDevice device;
  SDeviceProp* p = device.AddProperty("g", "Delay", "s", SPropImage::kAccessWrite);
  p->SetRange(0.0, 1.0, true);
  p->SetIncrements(1e-9, 0.0, -9);
  p->SetLimits(1e-6, 0.5);
  p->SetValue(2.5e-3);
  p->SetSafeValue(3e-6);
  p->SetFlagWord(SPropImage::kLoadSavedValue);

  auto ini = MemoryIni();
  device.WritePropertyKey(ini.get(), 0, true);
  // The safe value goes whatever the load mode: a lab's unload value is kept.
  const std::string safe = FormatKeyValue(*p, 3e-6);
  EXPECT_EQ(ini->ReadString("Dev", "Delay", ""), FormatKeyValue(*p, 2.5e-3) + ", 16," + safe +
                                                     ", " + FormatPropValue(*p, 1e-6) + ", " +
                                                     FormatPropValue(*p, 0.5));
  p->SetFlagWord(SPropImage::kLoadSafeValue);
  device.WritePropertyKey(ini.get(), 0, true);
  EXPECT_THAT(ini->ReadString("Dev", "Delay", ""), HasSubstr(", 32," + FormatKeyValue(*p, 3e-6)));

  p->SetLimits(0.0, 1.0);
  p->SetSafeValue(0.0);
  EXPECT_DOUBLE_EQ(device.LoadFromFile(ini.get(), 0), 2.5e-3);
  EXPECT_DOUBLE_EQ(p->GetSafeValue(), 3e-6);
  EXPECT_DOUBLE_EQ(p->GetLowerLimit(), 1e-6);
  EXPECT_DOUBLE_EQ(p->GetUpperLimit(), 0.5);

  device.WritePropertyKey(ini.get(), 0, false);
  EXPECT_EQ(ini->ReadString("Dev", "Delay", ""), FormatKeyValue(*p, 2.5e-3));

  SDeviceProp* list = device.AddProperty("g", "Mode", "", SPropImage::kAccessWrite);
  for (const char* option : {"x", "y", "z"}) list->AddListItem(option);
  device.WritePropertyValue(ini.get(), 2.0, 1, true);
  EXPECT_EQ(ini->ReadString("Dev", "Mode", ""), "2, 1,0");
  device.WritePropertyValue(ini.get(), 5.0, 1, false);  // not an option
  EXPECT_EQ(ini->ReadString("Dev", "Mode", "?"), "");

  device.AddProperty("g", "Level", "V", SPropImage::kAccessRead);
  device.WritePropertyKey(ini.get(), 2, true);
  EXPECT_FALSE(ini->ValueExists("Dev", "Level"));
}

// A save gives back each field of the lab's line that the program did not
// take or still holds as the lab wrote it; a field edited since the load is
// written as it is now, a refused line whole as written until its property
// is edited.
TEST(Device, ASaveGivesBackTheLabsFieldsUntilTheyAreEdited) {
  STestDevice device;  // no thread: the start-up sets go nowhere
  SDeviceProp* power = device.AddProperty("g", "Power", "dBm", SPropImage::kAccessWrite);
  power->SetRange(-30.0, 25.0, true);
  power->SetIncrements(0.1, 0.01, -2);
  SDeviceProp* mode = device.AddProperty("g", "Mode", "", SPropImage::kAccessWrite);
  for (const char* option : {"x", "y", "z"}) mode->AddListItem(option);
  SDeviceProp* level = device.AddProperty("g", "Level", "dBm", SPropImage::kAccessWrite);
  level->SetRange(-30.0, 25.0, true);
  const auto lab = MemoryIni(
      "[Dev]\nPower=-12.50 dBm, +272, 5 dBm, -20 dBm, 0 dBm\nMode=1,16\n"
      "Level=-12,5 dBm, 16\n");
  for (int32_t i = 0; i < device.GetPropCount(); ++i) device.LoadPropertyKey(lab.get(), i);
  EXPECT_EQ(power->GetSafeValue(), 0.0);  // brought to the lab's upper limit
  EXPECT_EQ(mode->GetFlagWord(), SPropImage::kFlagList | SPropImage::kLoadSavedValue);
  EXPECT_TRUE(std::isnan(level->GetValue()));  // refused, write-only: not known

  const auto saved = [&] {
    auto ini = MemoryIni();
    for (int32_t i = 0; i < device.GetPropCount(); ++i) device.WritePropertyKey(ini.get(), i, true);
    return std::vector<std::string>{ini->ReadString("Dev", "Power", ""),
                                    ini->ReadString("Dev", "Mode", ""),
                                    ini->ReadString("Dev", "Level", "")};
  };
  // Nothing set yet: the lab's texts, the flags with their sign and the
  // safe value beyond the limit included.
  EXPECT_THAT(saved(),
              ElementsAre("-12.50 dBm, +272,5 dBm, -20 dBm, 0 dBm", "1, 16,", "-12,5 dBm, 16"));

  power->SetValue(-3.0);  // the instrument took a set
  power->SetSafeValue(-10.0);
  mode->SetFlagWord(SPropImage::kFlagList | SPropImage::kLoadSavedValue |
                    SPropImage::kUnloadSafeValue);
  level->SetLimits(-20.0, 20.0);
  // Flags edited are the program's flag word: bit 1 marks the list. A line
  // refused whole keeps the load flags the lab wrote in it.
  EXPECT_THAT(saved(), ElementsAre(FormatKeyValue(*power, -3.0) + ", +272," +
                                       FormatKeyValue(*power, -10.0) + ", -20 dBm, 0 dBm",
                                   "1, 273,",
                                   ", 16,, " + FormatPropValue(*level, -20.0) + ", " +
                                       FormatPropValue(*level, 20.0)));
}

TEST(Device, DeviceInfoText) {
  STestDevice device("Dev", nullptr, SDeviceImage::kStateDisabled);
  device.SetDescription("Delay generator");
  device.SetVersion("1.2");
  device.SetTypeKeyword("DG535");
  const std::string first = "Delay generator  (DG535)\n";
  EXPECT_EQ(device.GetInfoText(SDeviceImage::kInfoDevice, 0),
            first +
                "Driver ver. 1.2. State: disabled,accept commands,thread () disconnected.\n"
                "--------------------\n");

  SDeviceThread thread("Dev");
  device.SetThread(&thread);
  device.SetState(SDeviceImage::kStateIdle);
  device.MarkDeleting();
  EXPECT_THAT(device.GetInfoText(SDeviceImage::kInfoDevice, 0),
              HasSubstr("State: idle mode,do not accept commands,thread (Dev) active.\n"));
  thread.Stop();
  device.ClearDeleting();
  EXPECT_THAT(device.GetInfoText(SDeviceImage::kInfoDevice, 0),
              HasSubstr("accept commands,thread (Dev) stopped."));
  device.SetThread(nullptr);
  EXPECT_EQ(device.GetInfoText(7, 0), "");
}

TEST(Device, PropertyAndOutputInfoTexts) {
  STestDevice device;
  SDeviceProp* v = device.AddProperty("g", "Volt", "V", SPropImage::kAccessWrite);
  v->SetRange(-1.0, 2.0, true);
  v->SetFlagWord(SPropImage::kLoadSafeValue);
  v->SetSafeValue(0.5);
  SDeviceProp* list = device.AddProperty("g", "Mode", "", SPropImage::kAccessWrite);
  for (const char* option : {"x", "y"}) list->AddListItem(option);
  SDeviceProp* open = device.AddProperty("g", "Open", "V", SPropImage::kAccessWrite);
  open->SetRange(-std::numeric_limits<double>::max(), std::numeric_limits<double>::max(), true);
  open->SetFlagWord(SPropImage::kLoadSavedValue);
  SDeviceProp* read = device.AddProperty("g", "Read", "V", SPropImage::kAccessRead);
  read->SetFlagWord(0x30);  // no load mode of its own

  EXPECT_EQ(device.GetInfoText(SDeviceImage::kInfoProperty, 0),
            "Volt@Dev = " + v->FormatValue() + ". Range: " + FormatPropValue(*v, -1.0) + " .. " +
                FormatPropValue(*v, 2.0) + ". Set to safe value " + FormatPropValue(*v, 0.5) +
                " at start up. ");
  EXPECT_EQ(device.GetInfoText(SDeviceImage::kInfoProperty, 1),
            "Mode@Dev = x. Range: x, y.Not modified at start up. ");
  EXPECT_EQ(device.GetInfoText(SDeviceImage::kInfoProperty, 2),
            "Open@Dev = " + open->FormatValue() + ". Set at start up. ");
  EXPECT_EQ(device.GetInfoText(SDeviceImage::kInfoProperty, 3),
            "Read@Dev = " + read->FormatValue() + ". ");
  EXPECT_EQ(device.GetInfoText(SDeviceImage::kInfoProperty, 4), "");
  EXPECT_EQ(device.GetInfoText(SDeviceImage::kInfoProperty, -1), "");

  device.AddOutput("TTL1", 16);
  EXPECT_EQ(device.GetInfoText(SDeviceImage::kInfoOutput, 0), "Dev:   TTL1, (16 pulses).");
  EXPECT_EQ(device.GetInfoText(SDeviceImage::kInfoOutput, 1), "");
}

// The information text quotes a range as every message does: its ends in
// the property's unit joined by " .. ", a negative end never read as a dash;
// an open end is not written.
TEST(Device, TheInformationTextQuotesRangesOneWay) {
  constexpr double kOpen = std::numeric_limits<double>::max();
  struct Case {
    const char* unit;
    double low, high;
    const char* range;  // the text after the value's
  } const cases[] = {
      {"dBm", -30, -5, "Range: -30 dBm .. -5 dBm. "},
      {"Hz", 5e3, 1.5e9, "Range: 5 kHz .. 1.5 GHz. "},
      {"V", 0, kOpen, "Range: from 0 V. "},
      {"V", -kOpen, 5, "Range: up to 5 V. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    STestDevice device;
    SDeviceProp* p = device.AddProperty("g", "Level", c.unit, SPropImage::kAccessWrite);
    p->SetRange(c.low, c.high, true);
    const std::string text = device.GetInfoText(SDeviceImage::kInfoProperty, 0);
    EXPECT_NE(text.find(std::string(". ") + c.range), std::string::npos) << text;
    EXPECT_EQ(text.find(" - "), std::string::npos) << text;
  }
}

TEST(Device, CheckRange) {
  CaptureLog log;
  STestDevice device;
  SDeviceProp* p = device.AddProperty("g", "P", "", SPropImage::kAccessWrite);
  p->SetRange(0.0, 10.0, true);
  p->SetLimits(1.0, 5.0);
  EXPECT_TRUE(device.CheckRange(0, 1.0, true));
  EXPECT_TRUE(device.CheckRange(0, 5.0, true));
  EXPECT_FALSE(device.CheckRange(0, 5.5, false));
  EXPECT_TRUE(log.Texts().empty());
  EXPECT_FALSE(device.CheckRange(0, 0.5, true));
  EXPECT_FALSE(device.CheckRange(1, 0.5, true));
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0].first, "Dev");
  EXPECT_EQ(log.messages[0].second, "'P' value (" + FormatPropValue(*p, 0.5) +
                                        ") is out of range (" + FormatPropValue(*p, 1.0) + " .. " +
                                        FormatPropValue(*p, 5.0) + ").");
  EXPECT_EQ(log.levels[0], mlError);
}

// A value refused against a range with negative ends, in decibels, or in
// hertz: the range once, in the property's units, its ends joined by " .. "
// (a "-" between "-30 dBm" and "-5 dBm" reads as a third minus).
TEST(Device, ARangeRefusalQuotesTheRangeOneWay) {
  struct Case {
    const char* unit;
    double lower, upper, value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", -360, 360, 400, "'P' value (400) is out of range (-360 .. 360)."},
      {"dBm", -30, -5, 20, "'P' value (20 dBm) is out of range (-30 dBm .. -5 dBm)."},
      {"dB", -1e6, 1e6, 2e6, "'P' value (2000000 dB) is out of range (-1000000 dB .. 1000000 dB)."},
      {"Hz", 5000, 1.5e9, 1500, "'P' value (1.5 kHz) is out of range (5 kHz .. 1.5 GHz)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    CaptureLog log;
    STestDevice device;
    SDeviceProp* p = device.AddProperty("g", "P", c.unit, SPropImage::kAccessWrite);
    p->SetRange(c.lower, c.upper, true);
    EXPECT_FALSE(device.CheckRange(0, c.value, true));
    EXPECT_THAT(log.Texts(mlError), ::testing::ElementsAre(c.message));
  }
}

TEST(Device, CommandsArePostedOnlyWhenAccepted) {
  struct Case {
    uint8_t bit;
    int32_t code;
    std::function<void(SDevice&, SCounterEvent*)> post;
  };
  const std::vector<Case> cases = {
      {SDevice::kAcceptArm, ArmDevCommand, [](SDevice& d, SCounterEvent* c) { d.Arm(c, 3.0); }},
      {SDevice::kAcceptGetData, GetDataCommand,
       [](SDevice& d, SCounterEvent* c) { d.RequestData(c, 3.0); }},
      {SDevice::kAcceptSendProgram, SendProgram2Device,
       [](SDevice& d, SCounterEvent* c) { d.SendProgram(c, true); }},
      {SDevice::kAcceptProgramAtOnce, ProgramDeviceAtOnce,
       [](SDevice& d, SCounterEvent* c) { d.ProgramAtOnce(c); }},
  };
  for (const Case& c : cases) {
    SCounterEvent counter;
    DeviceWithQueue d;
    c.post(d.device, &counter);
    EXPECT_EQ(counter.GetCount(), 0) << c.code;
    d.device.EnableCommands(0xFF & ~c.bit);
    c.post(d.device, &counter);
    EXPECT_EQ(counter.GetCount(), 0) << c.code;
    d.device.EnableCommands(c.bit);
    d.device.MarkDeleting();
    c.post(d.device, &counter);
    EXPECT_EQ(counter.GetCount(), 0) << c.code;
    d.device.ClearDeleting();
    c.post(d.device, &counter);
    EXPECT_EQ(counter.GetCount(), 1) << c.code;
    const auto calls = d.Run();
    ASSERT_EQ(calls.size(), 1u) << c.code;
    EXPECT_EQ(calls[0].Command.Code, c.code);
    EXPECT_EQ(calls[0].Command.Action, kActionNone);
    EXPECT_EQ(calls[0].Command.Request, 0);
    EXPECT_EQ(counter.GetCount(), 0);
  }
  DeviceWithQueue d;
  d.device.EnableCommands(SDevice::kAcceptSendProgram);
  d.device.SendProgram(nullptr, false);
  d.device.ClearFlagBits(SDevice::kAcceptSendProgram);
  EXPECT_EQ(d.device.GetAcceptedCommands(), 0);
  EXPECT_TRUE(d.Run().empty());
}

// A client's value for a device that is off is not dropped unseen; one
// that is no option of a list is named as the number.
TEST(Device, AListValueThatIsNoOptionIsNamedAsItsNumber) {
  CaptureLog log;
  DeviceWithQueue d(SDeviceImage::kStateCommError);
  SDeviceProp* p = d.device.AddProperty("g", "Sensitivity", "", SPropImage::kAccessWrite);
  p->AddListItem("1 V");
  p->RequestValue(17);
  EXPECT_THAT(log.Texts(), ::testing::ElementsAre(::testing::StartsWith(
                               "'Sensitivity' = 17 was not taken: the device is not active (")));
}

TEST(Device, AValueSetWhileTheDeviceIsOffIsNamedAsNotTaken) {
  for (const int8_t state :
       {SDeviceImage::kStateDisabled, SDeviceImage::kStateCommError,
        SDeviceImage::kStateDeviceError, SDeviceImage::kStateSuspended, SDeviceImage::kStateIdle}) {
    SCOPED_TRACE(static_cast<int>(state));
    CaptureLog log;
    DeviceWithQueue d(state);
    SDeviceProp* p = d.device.AddProperty("g", "Power", "dBm", SPropImage::kAccessWrite);
    p->SetRange(-30.0, 25.0, true);
    p->SetValue(-5.0);
    p->RequestValue(-12.5);  // a client's edit
    const bool off = state < SDeviceImage::kStateIdle;
    EXPECT_EQ(d.Run().size(), off ? 0u : 1u);
    EXPECT_EQ(p->GetValue(), -5.0);
    if (off) {
      ASSERT_EQ(log.Texts().size(), 1u);
      EXPECT_EQ(log.Texts()[0], std::string("'Power' = -12.5 dBm was not taken: the device is not "
                                            "active (") +
                                    SDeviceImage::StateName(state) + ").");
      EXPECT_EQ(log.levels[0], mlNotice);
    } else {
      EXPECT_TRUE(log.Texts().empty());
    }
  }
}

TEST(Device, SetsAndReadsAreClampedAndQueued) {
  SCounterEvent counter;
  DeviceWithQueue d;
  SDeviceProp* p = d.device.AddProperty("g", "P", "", SPropImage::kAccessWrite);
  p->SetRange(0.0, 10.0, true);
  d.device.QueueSetValue(0, 12.0, 0, &counter, kActionNone);
  d.device.QueueSetValue(0, 3.0, 0, &counter, kActionSetA);
  d.device.QueueSetValue(1, 3.0, 0, &counter, kActionNone);  // no such property
  d.device.QueueRead(0, &counter, kActionNone);
  d.device.QueueRead(-1, &counter, kActionNone);
  {
    // A client's edit outside the limits is refused with them named, never
    // clamped into a value that is sent; one inside is queued.
    CaptureLog log;
    p->RequestValue(-4.0000001234);
    EXPECT_THAT(log.Texts(mlError),
                ::testing::ElementsAre("'P' value (-4.0000001234) is out of range (0 .. 10)."));
  }
  p->RequestValue(4.0);
  EXPECT_EQ(p->GetValue(), 0.0);
  EXPECT_EQ(counter.GetCount(), 3);
  const auto calls = d.Run();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].Command.Value, 10.0);
  EXPECT_EQ(calls[0].Command.Action, kActionSet);
  EXPECT_EQ(calls[1].Command.Action, kActionSetA);
  EXPECT_EQ(calls[2].Command.Action, kActionGet);
  EXPECT_EQ(calls[3].Command.Value, 4.0);
  EXPECT_EQ(calls[3].Command.Request, 1);
  EXPECT_EQ(calls[3].Command.Counter, nullptr);
  EXPECT_EQ(counter.GetCount(), 0);

  d.device.MarkDeleting();
  d.device.QueueSetValue(0, 1.0, 0, &counter, kActionNone);
  d.device.QueueRead(0, &counter, kActionNone);
  EXPECT_EQ(d.thread.GetQueueSize(), 0u);
}

TEST(Device, PropertySetValueClampsAndRaisesTheAlert) {
  CaptureLog log;
  STestDevice device;
  SDeviceProp* p = device.AddProperty("g", "P", "", SPropImage::kAccessWrite);
  p->SetRange(0.0, 10.0, true);
  p->ResetChanged();
  p->SetValue(11.0);
  EXPECT_EQ(p->GetValue(), 10.0);
  EXPECT_EQ(p->GetChangeMask(), kImageChangedHere);
  EXPECT_TRUE(log.TestAlertBits(alertDevicePropChanged));
  EXPECT_EQ(device.GetProperty(0), p);
  EXPECT_EQ(device.GetProperty(1), nullptr);
  EXPECT_EQ(p->GetOwner(), &device);
  EXPECT_EQ(p->GetIndex(), 0);
}

// The server's tick clears the alert and then reads the values: a value or
// reading stored after that raises it again.
TEST(Device, AValueAfterTheAlertWasClearedRaisesItAgain) {
  CaptureLog log;
  STestDevice device;
  SDeviceProp* p = device.AddProperty("g", "P", "", SPropImage::kAccessWrite);
  p->SetRange(0.0, 10.0, true);
  const std::vector<std::function<void(double)>> stores = {[p](double v) { p->SetValue(v); },
                                                           [p](double v) { p->ShowReading(v); }};
  for (std::size_t i = 0; i < stores.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "value" : "reading");
    log.ClearAlertBits(alertDevicePropChanged);
    stores[i](1.0);
    EXPECT_TRUE(log.TestAlertBits(alertDevicePropChanged));
    stores[i](2.0);
    EXPECT_TRUE(log.TestAlertBits(alertDevicePropChanged));
    EXPECT_EQ(p->GetValue(), 2.0);
  }
}

// A reading is stored without the property's lock; whoever takes the lock
// next, to read or to write, sees it first, with its change marks.
TEST(Device, AReadingIsSeenByEveryReaderAndALaterSetReplacesIt) {
  CaptureLog log;
  STestDevice device;
  SDeviceProp* p = device.AddProperty("g", "P", "V", SPropImage::kAccessRead);
  p->SetRange(0.0, 1.0, true);
  const std::vector<std::pair<const char*, std::function<void()>>> readers = {
      {"value", [p] { EXPECT_EQ(p->GetValue(), 7.5); }},
      {"mask", [p] { EXPECT_EQ(p->GetChangeMask(), kImageChangedHere); }},
      {"item state", [p] { EXPECT_EQ(p->GetItemState(SPropImage::kItemValue), kItemChanged); }},
      {"changed items",
       [p] {
         SItemList items;
         p->PackItems(items, true);
         ASSERT_EQ(items.size(), 1u);
         EXPECT_EQ(items[0].Id, SPropImage::kItemValue);
       }},
      {"text", [p] { EXPECT_EQ(p->FormatValue(), FormatWithPrefix(7.5, "V", 1, 0, true)); }},
  };
  for (const auto& [what, read] : readers) {
    SCOPED_TRACE(what);
    p->ResetChanged();
    p->ShowReading(7.5);
    read();
  }
  // A set after the reading: the reading never comes back over it.
  p->ShowReading(0.75);
  p->SetValue(0.25);
  EXPECT_EQ(p->GetValue(), 0.25);
  // A reset after it: what was sent before the reset did not hold it, so it
  // stays to be sent; a reset after it was taken in clears it.
  p->ResetChanged();
  p->ShowReading(0.5);
  p->ResetChanged();
  EXPECT_NE(p->GetChangeMask(), 0u);
  EXPECT_EQ(p->GetValue(), 0.5);
  p->ResetChanged();
  EXPECT_EQ(p->GetChangeMask(), 0u);
}

// The server's tick against a point detector: the tick reads a changed value
// only after it found the alert raised and cleared it, so the last reading
// of a run must raise it again or be seen by the tick that cleared it.
TEST(Device, TheLastReadingOfARunReachesTheTick) {
  CaptureLog log;
  STestDevice device;
  SDeviceProp* p = device.AddProperty("g", "P", "", SPropImage::kAccessRead);
  constexpr int kReadings = 20000;
  std::atomic<bool> done{false};
  double shown = -1;
  auto tick = [&] {
    if (!log.TestAlertBits(alertDevicePropChanged)) return;
    log.ClearAlertBits(alertDevicePropChanged);
    if (p->GetChangeMask() == 0) return;
    shown = p->GetValue();
    p->ResetChanged();
  };
  std::thread ticks([&] {
    while (!done.load()) tick();
  });
  for (int i = 1; i <= kReadings; ++i) p->ShowReading(i);
  done.store(true);
  ticks.join();
  tick();
  EXPECT_EQ(shown, kReadings);
}

TEST(Device, ModeChangesKeepDisabledAndFailedDevices) {
  const std::vector<std::tuple<int8_t, int8_t, int8_t>> cases = {
      // state, after ChangeMode(7), after ResetToIdle
      {SDeviceImage::kStateDisabled, SDeviceImage::kStateDisabled, SDeviceImage::kStateDisabled},
      {SDeviceImage::kStateDeviceError, SDeviceImage::kStateDeviceError,
       SDeviceImage::kStateDeviceError},
      {SDeviceImage::kStateSuspended, SDeviceImage::kStateRun, SDeviceImage::kStateIdle},
      {SDeviceImage::kStateIdle, SDeviceImage::kStateRun, SDeviceImage::kStateIdle},
  };
  for (const auto& [state, run, idle] : cases) {
    STestDevice device("D", nullptr, state);
    device.ChangeMode(SDeviceImage::kStateRun);
    EXPECT_EQ(device.GetState(), run) << int(state);
    device.ResetToIdle();
    EXPECT_EQ(device.GetState(), idle) << int(state);
  }
  STestDevice device;
  device.Close();
  EXPECT_EQ(device.GetState(), SDeviceImage::kStateDisabled);
}

TEST(Device, UnloadValuesAreSetAtOnceInDiscardMode) {
  DeviceWithQueue d(SDeviceImage::kStateDeviceError);
  SDeviceProp* a = d.device.AddProperty("g", "A", "", SPropImage::kAccessWrite);
  a->SetFlagWord(SPropImage::kUnloadSafeValue);
  a->SetSafeValue(0.75);
  SDeviceProp* b = d.device.AddProperty("g", "B", "", SPropImage::kAccessWrite);
  b->SetFlagWord(0x0200);  // another unload mode
  d.device.ApplyUnloadValues(nullptr);
  const auto calls = d.device.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].Discard);
  EXPECT_EQ(calls[0].Command.Code, 0);
  EXPECT_EQ(calls[0].Command.Value, 0.75);
  EXPECT_EQ(calls[0].Command.Action, kActionSet);
  EXPECT_EQ(calls[0].Command.Request, 1);
  EXPECT_EQ(d.thread.GetQueueSize(), 0u);

  STestDevice failed("F", nullptr, SDeviceImage::kStateCommError);
  failed.AddProperty("g", "A", "", SPropImage::kAccessWrite)
      ->SetFlagWord(SPropImage::kUnloadSafeValue);
  failed.ApplyUnloadValues(nullptr);
  EXPECT_EQ(failed.CallCount(), 0u);
}

// The unload's safe values follow the load's queued sets: one still running
// on the device thread is over before the first safe value goes, and a safe
// value nobody chose (none) sends nothing.
TEST(Device, UnloadValuesFollowTheLoadsQueuedSets) {
  STestGate gate;
  STestDevice device;
  device.OnCommand = [&](SInputCommand&, bool discard) {
    if (!discard) gate.Pass();
  };
  SDeviceThread thread("T");
  device.SetThread(&thread);
  SDeviceProp* a = device.AddProperty("g", "A", "", SPropImage::kAccessWrite);
  a->SetFlagWord(SPropImage::kUnloadSafeValue);
  a->SetSafeValue(0.75);
  SDeviceProp* b = device.AddProperty("g", "B", "", SPropImage::kAccessWrite);
  b->SetFlagWord(SPropImage::kUnloadSafeValue);
  b->SetSafeValue(std::numeric_limits<double>::quiet_NaN());
  device.QueueSetValue(0, 0.25, 1, nullptr, kActionNone);
  ASSERT_TRUE(gate.WaitEntered());
  std::thread unload([&] { device.ApplyUnloadValues(nullptr); });
  gate.Open();
  unload.join();
  const auto calls = device.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Command.Value, 0.25);
  EXPECT_EQ(calls[1].Command.Value, 0.75);
  EXPECT_TRUE(calls[1].Discard);
  thread.Stop();
  device.SetThread(nullptr);
}

TEST(Device, StoredValuePendingAndStateLog) {
  CaptureLog log;
  STestDevice device("Dev", nullptr, SDeviceImage::kStateSuspended);
  device.SetStoredValue(1.5e-3L);
  EXPECT_EQ(device.GetStoredValue(), 1.5e-3L);
  device.SetPending(7, 99);
  EXPECT_TRUE(device.IsPending());
  EXPECT_EQ(device.GetPendingClient(), 7);
  EXPECT_EQ(device.GetPendingWindow(), 99);
  device.ClearPending();
  EXPECT_FALSE(device.IsPending());

  device.LogStateChange();
  device.SetState(SDeviceImage::kStateIdle);
  device.LogStateChange();
  EXPECT_THAT(log.messages, ElementsAre(std::pair<std::string, std::string>("Dev", "suspended")));
  EXPECT_EQ(log.levels[0], mlWarning);

  const int32_t table[] = {10, 20, 30};
  EXPECT_EQ(SDevice::FindValueIndex(20, table, 3), 1);
  EXPECT_EQ(SDevice::FindValueIndex(30, table, 2), -1);
}

// --- values of variables shown through the property they are bound to ----

class SListVariable : public SVariable {
public:
  explicit SListVariable(std::vector<double> values) : SVariable("v") {
    values_ = std::move(values);
    defined_ = 1;
  }
  double GetValueAt(int index) const override { return values_[static_cast<std::size_t>(index)]; }
};

TEST(VariableValueText, ListAndNumericProperties) {
  SPropImage list;
  for (const char* option : {"one", "two", "three"}) list.AddListItem(option);
  SPropImage number;
  number.SetUnit("s");
  number.SetIncrements(1.0, 0.0, -9);

  SListVariable v({});
  const std::vector<std::pair<double, std::string>> cases = {
      {2.9, "three"}, {3.0, "wrong selection"},
      {-0.5, "one"},  {-1.0, "wrong selection"},
      {0.0, "one"},   {std::numeric_limits<double>::quiet_NaN(), "wrong selection"}};
  for (const auto& [value, text] : cases) {
    v.SetCurrentValue(value);
    EXPECT_EQ(v.GetValueText(&list), text) << value;
  }
  v.SetCurrentValue(1.5e-6);
  EXPECT_EQ(v.GetValueText(&number), FormatPropValue(number, 1.5e-6));
  EXPECT_EQ(v.GetValueText(nullptr), "incorrect");
  v.SetStreamIndex(0);
  EXPECT_EQ(v.GetValueText(&list), "-");
  EXPECT_EQ(v.GetValuesText(&list, 0), "-");

  SVariable undefined("u");
  EXPECT_EQ(undefined.GetValueText(&list), "incorrect");
  EXPECT_EQ(undefined.GetValuesText(&list, 0), "incorrect");
}

TEST(VariableValueText, ValuesStopOnceTheMaximumIsReached) {
  SPropImage list;
  for (const char* option : {"one", "two", "three"}) list.AddListItem(option);
  SListVariable v({0.0, 1.0, 2.0, 5.0, 1.0});
  EXPECT_EQ(v.GetValuesText(&list, 0), "one, two, three, wrong selection, two");
  EXPECT_EQ(v.GetValuesText(&list, 10), "one, two, three");  // 8 characters, then 15
  EXPECT_EQ(v.GetValuesText(&list, 3), "one");
  EXPECT_EQ(SListVariable({}).GetValuesText(&list, 0), "");
}

// --- a driver on the scripted session ---------------------------------------

// A small text instrument: its frequency is set with "FREQ <Hz>" and read
// with "FREQ?".
class SScriptedDevice : public SDevice {
public:
  SScriptedDevice(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
      : SDevice(name, ini, registry) {
    SDeviceProp* f = AddProperty("Source", "Frequency", "Hz",
                                 SPropImage::kAccessRead | SPropImage::kAccessWrite);
    f->SetRange(0.0, 1e9, true);
  }
  ~SScriptedDevice() override { GetDeviceInterface()->CloseSession(session_); }

  void LoadSettings(SIniFileEx* ini) override {
    session_ = dynamic_cast<STextBasedInterfaceSession*>(
        GetDeviceInterface()->OpenSession("SCRIPT", GetName(), ini, 0));
    SetState(session_ ? kStateIdle : kStateCommError);
    SDevice::LoadSettings(ini);
  }

  void DoCommand(SInputCommand& command, bool discard) override {
    if (discard || command.Code != 0) return;
    SDeviceProp* f = GetProperty(0);
    if (command.Action == kActionSet) {
      const std::string text = "FREQ " + std::to_string(static_cast<long long>(command.Value));
      if (session_->WriteString(text.c_str())) f->SetValue(command.Value);
    } else if (command.Action == kActionGet) {
      const std::string reply = session_->QueryString("FREQ?");
      if (reply.empty()) {
        command.Done = 0;  // asked again until it answers
        return;
      }
      double value = 0.0;
      std::from_chars(reply.data(), reply.data() + reply.size(), value);
      f->SetValue(value);
    }
  }

private:
  STextBasedInterfaceSession* session_ = nullptr;
};

TEST(DeviceOnScriptedSession, SettingsAndCommandsReachTheInstrument) {
  CaptureLog log;
  SDeviceInterface registry(nullptr);
  auto script = UseScriptedInterface(registry, "SCRIPT");
  script->Accept("FREQ 1000\n");
  script->Accept("FREQ 2500\n");
  script->Reply("FREQ?\n", "");
  script->Reply("FREQ?\n", "2500\n");
  const auto ini = MemoryIni("[Gen]\nTextWriteProc = LF\nFrequency = 1 kHz, 16\n");

  SCounterEvent counter;
  {
    SScriptedDevice device("Gen", ini.get(), &registry);
    device.SetThread(registry.CreateThread(3));
    device.LoadSettings(ini.get());
    ASSERT_EQ(device.GetState(), SDeviceImage::kStateIdle);
    device.QueueSetValue(0, 2500.0, 0, &counter, kActionNone);
    device.QueueRead(0, &counter, kActionNone);
    ASSERT_EQ(counter.Wait(60000), SCounterEvent::kWaitSignalled);
    EXPECT_EQ(device.GetProperty(0)->GetValue(), 2500.0);
    registry.DeleteThreads();
  }
  EXPECT_EQ(script->Writes(),
            (std::vector<std::string>{"FREQ 1000\n", "FREQ 2500\n", "FREQ?\n", "FREQ?\n"}));
  EXPECT_TRUE(script->Unscripted().empty());
}

}  // namespace

// A peer's whole property list would free properties the device thread streams
// into: a device keeps its own lists and logs the refusal.
TEST(Device, WholeListsFromAPeerLeaveTheDriversListsAlone) {
  CaptureLog log;
  STestDevice device;
  SDeviceProp* a = device.AddProperty("g", "A", "V", SPropImage::kAccessWrite);
  SDeviceProp* b = device.AddProperty("g", "B", "V", SPropImage::kAccessWrite);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);

  TestDevice peer("Dev");
  peer.AddProp("Other", 1.0);
  peer.AddOutput("P9", 1);
  SSerialBlock block(11);
  peer.Serialize(block, false);
  device.Deserialize(block, nullptr);

  EXPECT_EQ(device.GetPropCount(), 2);
  EXPECT_EQ(device.GetProperty(0), a);
  EXPECT_EQ(device.GetProperty(1), b);
  EXPECT_EQ(a->GetName(), "A");
  EXPECT_EQ(device.GetOutputCount(), 0);
  const auto warnings = log.Texts(mlWarning);
  EXPECT_THAT(warnings, ::testing::Contains(
                            ::testing::HasSubstr("a list of 1 properties from a peer is ignored")));
}

namespace stored_values {

// A seeded spread of doubles a lab may store: decimals of up to 17 digits
// between 1e-12 and 1e12 as a lab types them, any double in that span,
// and any normal double at all.
std::vector<double> StoredValues(std::size_t count) {
  std::mt19937_64 draw(156);
  std::vector<double> values;
  values.reserve(count);
  std::uniform_int_distribution<int> digits(1, 17), exponent(-12, 12), kind(0, 2);
  std::uniform_real_distribution<double> span(-12, 12);
  while (values.size() < count) {
    double value = 0;
    switch (kind(draw)) {
      case 0: {
        std::string text = draw() % 2 ? "-" : "";
        const int n = digits(draw);
        for (int i = 0; i < n; ++i) text += static_cast<char>('0' + draw() % 10);
        text += "e" + std::to_string(exponent(draw) - n + 1);
        std::from_chars(text.data(), text.data() + text.size(), value);
        break;
      }
      case 1: value = std::pow(10.0, span(draw)) * (draw() % 2 ? -1 : 1); break;
      default: {
        const uint64_t bits = draw();
        std::memcpy(&value, &bits, sizeof value);
      }
    }
    if (std::isnormal(value)) values.push_back(value);
  }
  return values;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace stored_values

// Every value stored comes back to the bit: written as a save writes it
// (with a prefix where that reads back, in decibels without one), read as
// a load reads it, and formatted for an instrument from what was read; a
// share of them through whole lines of a configuration.
TEST(Device, EveryStoredValueComesBackToTheBit) {
  constexpr std::size_t kValues = 400'000;
  constexpr std::size_t kWholeLineEvery = 40;
  STestDevice device;
  const std::vector<std::string> units = {"V", "Hz", "dBm", "s", ""};
  for (const std::string& unit : units) {
    SDeviceProp* p = device.AddProperty("g", "P" + unit, unit, SPropImage::kAccessWrite);
    p->SetRange(-std::numeric_limits<double>::max(), std::numeric_limits<double>::max(), false);
  }
  auto ini = MemoryIni();
  std::size_t differ = 0;
  std::string first;
  const std::vector<double> values = stored_values::StoredValues(kValues);
  for (std::size_t i = 0; i < values.size(); ++i) {
    using stored_values::SameBits;
    const double value = values[i];
    const auto index = static_cast<int32_t>(i % units.size());
    const SPropImage& prop = *device.GetPropImage(index);
    std::string saved = FormatKeyValue(prop, value);
    double loaded = 0;
    ReadWholeValue(saved, prop.GetUnit(), ' ', loaded, nullptr);
    if (i % kWholeLineEvery == 0) {
      device.WritePropertyValue(ini.get(), value, index, false);
      saved = ini->ReadString("Dev", prop.GetName(), "");
      const double fromLine = device.LoadFromFile(ini.get(), index);
      if (!SameBits(fromLine, loaded)) loaded = fromLine;
    }
    const std::string sent = STextLink::FormatNumber(loaded);
    const bool same = SameBits(loaded, value) && sent == STextLink::FormatNumber(value) &&
                      SameBits(STextLink::ParseNumber(sent).value_or(0), value);
    if (!same && differ++ == 0)
      first = FormatGeneral(value, 17) + " saved as '" + saved + "' reads back as " +
              FormatGeneral(loaded, 17);
  }
  EXPECT_EQ(differ, 0u) << "first: " << first;

  // The level that came back one unit in the last place off.
  device.WritePropertyValue(ini.get(), -156.15454225863309, 2, false);
  EXPECT_EQ(ini->ReadString("Dev", "PdBm", ""), "-156.1545422586331 dBm");
  EXPECT_EQ(FormatGeneral(device.LoadFromFile(ini.get(), 2), 17), "-156.15454225863309");
}
