#include "framework/config_key_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/ini_file.h"

namespace {

constexpr SConfigKeyChoice kModes[] = {{"None", 0}, {"Slow", 0x01}, {"Fast", 0x02}};

// A device whose keys are all rows of one table.
class KeyedDevice : public SDevice {
public:
  explicit KeyedDevice(SIniFileEx* ini) : SDevice("Dev", ini, nullptr) {
    ReadTableKeys(*this, KeyRows(), ini, [this](std::string_view def) {
      return config_key_table::Substitute(def, {{"{u}", lengthUnit}});
    });
  }

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view /*help*/) override {
    return DefineTableKey(*this, KeyRows(), name, value, {{"{u}", lengthUnit}});
  }

  std::string interfaceName;
  uint16_t options = 0x100;  // a bit no row owns
  double width = 0;
  std::atomic<double> gap{0};
  std::string caption;
  std::string lengthUnit = "G";
  int afters = 0;
  std::string lastCustom;

private:
  static std::span<const SConfigKeyRow<KeyedDevice>> KeyRows() {
    static const SConfigKeyRow<KeyedDevice> kRows[] = {
        InterfaceKeyRow(&KeyedDevice::interfaceName, "COMMON", "EMVISA"),
        {.Name = "Mode",
         .Default = "None",
         .Help = "Mode <None/Slow/Fast>",
         .Kind = SConfigKeyKind::kChoice,
         .Target = &KeyedDevice::options,
         .Choices = kModes,
         .Mask = 0x03,
         .After = &KeyedDevice::CountAfter},
        {.Name = "Width",
         .Default = "2 {u}",
         .Help = "Width, {u}",
         .Kind = SConfigKeyKind::kNumber,
         .Target = &KeyedDevice::width,
         .Unit = "{u}",
         .FallBackNumber = 5,
         .Absolute = true,
         .Lowest = 0.5},
        {.Name = "Gap",
         .Help = "Gap, s",
         .Kind = SConfigKeyKind::kNumber,
         .Target = &KeyedDevice::gap,
         .ReadAtStart = false,
         .Unit = "s",
         .FormatMode = 1,
         .FormatDigits = -3,
         .Highest = 60},
        {.Name = "Caption",
         .Default = "Dev",
         .Help = "Caption",
         .Kind = SConfigKeyKind::kText,
         .Target = &KeyedDevice::caption},
        {.Name = "List",
         .Help = "A list",
         .Kind = SConfigKeyKind::kCustom,
         .ReadAtStart = false,
         .Read = &KeyedDevice::ReadList},
    };
    return kRows;
  }
  void CountAfter() { ++afters; }
  std::string ReadList(const std::string& text) {
    lastCustom = text;
    return "[" + text + "]";
  }
};

std::string KeyValue(KeyedDevice& device, const char* name) {
  const SConfigKey* key = device.FindConfigKey(name);
  return key ? key->Value : "(none)";
}

TEST(ConfigKeyTable, DefaultsAreReadInTableOrderAndRowsNotReadAtStartWait) {
  SIniFileEx ini("");
  KeyedDevice device(&ini);
  EXPECT_EQ(device.interfaceName, "COMMON");
  EXPECT_STREQ(device.GetInterfaceModule(0), "COMMON");
  EXPECT_EQ(device.width, 2.0);
  EXPECT_EQ(device.caption, "Dev");
  EXPECT_EQ(device.afters, 1);
  EXPECT_EQ(KeyValue(device, "Gap"), "(none)");
  EXPECT_EQ(KeyValue(device, "List"), "(none)");
  ASSERT_EQ(device.GetConfigKeyCount(), 4);
  EXPECT_EQ(device.GetConfigKey(0)->Name, "Interface");
  EXPECT_EQ(device.GetConfigKey(2)->Name, "Width");
  EXPECT_EQ(device.GetConfigKey(2)->Help, "Width, G");
}

TEST(ConfigKeyTable, ChoicesTakeTheExactTextOrTheFallBack) {
  SIniFileEx ini("");
  KeyedDevice device(&ini);
  struct Case {
    const char* Name;
    const char* Value;
    const char* Shown;
  };
  for (const Case& c : {Case{"Interface", "NIVISA", "NIVISA"}, Case{"Interface", "GPIB", "EMVISA"},
                        Case{"Interface", "nivisa", "EMVISA"}, Case{"Interface", "", "EMVISA"},
                        Case{"InterfaceType", "COMMON", "COMMON"}, Case{"Mode", "Fast", "Fast"},
                        Case{"Mode", "fast", "None"}}) {
    device.DefineConfigKey(c.Name, c.Value, "");
    EXPECT_EQ(KeyValue(device, c.Name), c.Shown) << c.Name << "=" << c.Value;
  }
  // The interface module follows the key.
  device.DefineConfigKey("Interface", "NIVISA", "");
  EXPECT_EQ(device.interfaceName, "NIVISA");
  EXPECT_STREQ(device.GetInterfaceModule(0), "NIVISA");
  EXPECT_EQ(device.GetInterfaceModuleCount(), 1);
}

TEST(ConfigKeyTable, AChoiceIntoABitWordKeepsTheBitsItDoesNotOwn) {
  SIniFileEx ini("");
  KeyedDevice device(&ini);
  device.DefineConfigKey("Mode", "Fast", "");
  EXPECT_EQ(device.options, 0x102);
  device.DefineConfigKey("Mode", "Slow", "");
  EXPECT_EQ(device.options, 0x101);
  device.DefineConfigKey("Mode", "anything", "");
  EXPECT_EQ(device.options, 0x100);
  EXPECT_EQ(device.afters, 4);
}

TEST(ConfigKeyTable, NumbersReadTheirUnitAndAreClampedAndShownOneWay) {
  SIniFileEx ini("");
  KeyedDevice device(&ini);
  struct Case {
    const char* Name;
    const char* Value;
    double Stored;
  };
  for (const Case& c : {
           Case{"Width", "3 G", 3.0},
           Case{"Width", "3 mG", 0.5},  // below the lowest
           Case{"Width", "-4 G", 4.0},  // absolute
           Case{"Width", "4 T", 5.0},   // another unit: the fall-back
           Case{"Width", "", 5.0},      // nothing: the fall-back
           Case{"Width", "7", 5.0},     // the unit is required: the fall-back
           Case{"Gap", "2 ks", 60.0},   // above the highest
           Case{"Gap", "25 ms", 0.025},
       }) {
    device.DefineConfigKey(c.Name, c.Value, "");
    const double stored = std::string(c.Name) == "Width" ? device.width : device.gap.load();
    EXPECT_DOUBLE_EQ(stored, c.Stored) << c.Name << "=" << c.Value;
    const SConfigKey* key = device.FindConfigKey(c.Name);
    ASSERT_NE(key, nullptr);
    const bool width = std::string(c.Name) == "Width";
    EXPECT_EQ(key->Value, FormatWithPrefix(c.Stored, width ? "G" : "s", 1, width ? -7 : -3, true))
        << c.Name << "=" << c.Value;
  }
  // A unit that follows another setting.
  device.lengthUnit = "T";
  device.DefineConfigKey("Width", "0.75 T", "");
  EXPECT_DOUBLE_EQ(device.width, 0.75);
  EXPECT_EQ(device.FindConfigKey("Width")->Help, "Width, T");
}

TEST(ConfigKeyTable, TextAndCustomRowsAndUnknownNames) {
  SIniFileEx ini("");
  KeyedDevice device(&ini);
  device.DefineConfigKey("Caption", " Magnet  B ", "");
  EXPECT_EQ(device.caption, " Magnet  B ");
  device.DefineConfigKey("List", "1,2", "");
  EXPECT_EQ(device.lastCustom, "1,2");
  EXPECT_EQ(KeyValue(device, "List"), "[1,2]");
  EXPECT_EQ(device.DefineConfigKey("Other", "x", ""), nullptr);
  EXPECT_EQ(device.DefineConfigKey("Widths", "1", ""), nullptr);  // only Interface matches a part
}

TEST(ConfigKeyTable, TheConfigurationsValuesAreRead) {
  SIniFileEx ini("");
  ini.LoadFromText("[Dev]\nInterface=NIVISA\nMode=Slow\nWidth=1.5 kG\n");
  KeyedDevice device(&ini);
  EXPECT_EQ(device.interfaceName, "NIVISA");
  EXPECT_EQ(device.options, 0x101);
  EXPECT_DOUBLE_EQ(device.width, 1500.0);
}

TEST(ConfigKeyTable, SubstitutionReplacesEveryPlaceholder) {
  EXPECT_EQ(config_key_table::Substitute("{a}/{b}/{a}", {{"{a}", "T"}, {"{b}", "A"}}), "T/A/T");
  EXPECT_EQ(config_key_table::Substitute("{a}", {{"{a}", "{a}{a}"}}), "{a}{a}");
  EXPECT_EQ(config_key_table::Substitute("none", {}), "none");
}

}  // namespace
