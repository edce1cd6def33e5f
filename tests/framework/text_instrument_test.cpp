// A text instrument's session opened, greeted, reopened and closed as its
// opening row says.
#include "framework/text_instrument.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/scripted_bus.h"
#include "test_support.h"

namespace text_instrument_test {

constexpr const char* kGreeting[] = {"*CLS", "*RST"};
constexpr const char* kFarewell[] = {"OUTP OFF", "GTL"};

class SProbeInstrument : public STextInstrument {
public:
  // The row the next probe is made with.
  static inline STextOpening row = {};

  SProbeInstrument(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
      : STextInstrument(name, ini, registry, row) {
    AddProperty("General", "Level", "V", SPropImage::kAccessWrite)->SetRange(0, 10, true);
  }
  ~SProbeInstrument() override { SProbeInstrument::Close(); }
};

class TextInstrumentTest : public ScriptedDeviceTest<SProbeInstrument> {
protected:
  TextInstrumentTest() : ScriptedDeviceTest("NIVISA", "Probe") {
    SProbeInstrument::row = {
        .Interface = "NIVISA", .Commands = kGreeting, .Identify = "*IDN?", .Closing = kFarewell};
  }
  void ScriptGreeting() {
    script->Accept("*CLS");
    script->Accept("*RST");
    script->Reply("*IDN?", "ACME,42,1.0\r\n");
  }
};

TEST_F(TextInstrumentTest, OpeningSendsTheRowAndAsksTheIdentity) {
  ScriptGreeting();
  Open();
  EXPECT_EQ(device->GetState(), SDeviceImage::kStateIdle);
  EXPECT_EQ(script->Writes(), (std::vector<std::string>{"*CLS", "*RST", "*IDN?"}));
  EXPECT_EQ(device->GetIdentity(), "ACME,42,1.0");
  EXPECT_EQ(device->GetInterfaceType(), "NIVISA");
  ASSERT_EQ(device->GetInterfaceModuleCount(), 1);
  EXPECT_STREQ(device->GetInterfaceModule(0), "NIVISA");
  EXPECT_TRUE(log.Texts(mlError).empty());
  ExpectEveryReplyUsed();
}

// An instrument that does not take a part of the opening is not there:
// the row's failed state; the other parts are still sent.
TEST_F(TextInstrumentTest, AnOpeningNotTakenLeavesTheRowsFailedState) {
  struct Case {
    const char* refused;
    int8_t failedState;
    const char* identity;
  };
  const Case cases[] = {{"*RST", SDeviceImage::kStateDeviceError, "ACME,42,1.0"},
                        {"*RST", SDeviceImage::kStateCommError, "ACME,42,1.0"},
                        {"*IDN?", SDeviceImage::kStateDeviceError, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.refused) + " " + std::to_string(c.failedState));
    NewBus();
    ScriptGreeting();
    script->Refuse(c.refused);
    SProbeInstrument::row.FailedState = c.failedState;
    log.Clear();
    Open();
    EXPECT_EQ(device->GetState(), c.failedState);
    EXPECT_EQ(script->Writes(), (std::vector<std::string>{"*CLS", "*RST", "*IDN?"}));
    EXPECT_EQ(device->GetIdentity(), c.identity);
    EXPECT_FALSE(log.Texts(mlError).empty());
  }
}

// A reopen sends the opening again; one that fails leaves the state as it was.
TEST_F(TextInstrumentTest, AReopenGreetsTheInstrumentAgain) {
  ScriptGreeting();
  Open();
  script->ClearWrites();
  ASSERT_TRUE(device->Reopen());
  EXPECT_EQ(script->Writes(), (std::vector<std::string>{"*CLS", "*RST", "*IDN?"}));
  EXPECT_EQ(device->GetState(), SDeviceImage::kStateIdle);

  script->Refuse("*CLS");
  log.Clear();
  EXPECT_FALSE(device->Reopen());
  EXPECT_EQ(device->GetState(), SDeviceImage::kStateIdle);
}

// Closing says goodbye to an instrument that is there, once: the session
// goes back with it.
TEST_F(TextInstrumentTest, ClosingSendsTheFarewellOnceAndLetsTheSessionGo) {
  ScriptGreeting();
  script->Accept("OUTP OFF");
  script->Accept("GTL");
  Open();
  script->ClearWrites();
  device->Close();
  EXPECT_EQ(script->Writes(), (std::vector<std::string>{"OUTP OFF", "GTL"}));
  EXPECT_EQ(device->GetState(), SDeviceImage::kStateDisabled);
  script->ClearWrites();
  device->Close();
  EXPECT_FALSE(device->Reopen());
  EXPECT_TRUE(script->Writes().empty());

  // Loaded again, it has a session of its own again.
  device->LoadSettings(&ini);
  EXPECT_EQ(device->GetState(), SDeviceImage::kStateIdle);
}

// A row without commands or identity opens on the session alone.
TEST_F(TextInstrumentTest, ARowWithoutAGreetingOpensSilently) {
  SProbeInstrument::row = {.Interface = "NIVISA", .TransferMode = 1};
  Open();
  EXPECT_EQ(device->GetState(), SDeviceImage::kStateIdle);
  EXPECT_TRUE(script->Writes().empty());
  device->Close();
  EXPECT_TRUE(script->Writes().empty());
}

}  // namespace text_instrument_test
