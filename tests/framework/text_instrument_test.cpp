// The opening every text instrument's driver declares as a row: what is
// sent and asked at opening and reopening, what closing asks, and where a
// device without its instrument is left.
#include "framework/text_instrument.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/device.h"
#include "framework/property_rows.h"
#include "framework/scripted_bus.h"
#include "framework/text_link.h"
#include "framework/text_session.h"
#include "test_support.h"

namespace text_instrument_test {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

class SOpeningProbe : public SDevice {
public:
  SOpeningProbe(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
      : SDevice(name, ini, registry) {}
  STextOpening row;  // set before opening
  STextLink link{*this};
  STextInstrument instrument{*this, link, row};
};

// A session of a bus that is there but whose instrument is not open.
class SShutSession : public SScriptedSession {
public:
  using SScriptedSession::SScriptedSession;
  void Shut() { SetOpen(false); }
};

class SShutInterface : public SScriptedInterface {
public:
  SShutInterface(std::string typeName, std::shared_ptr<SScript> script)
      : SScriptedInterface(typeName, script), script_(std::move(script)) {}
  std::unique_ptr<SInterfaceSession> CreateSession(std::string_view deviceName, SIniFileEx* ini,
                                                   int32_t number) override {
    auto session = std::make_unique<SShutSession>(this, number, deviceName, ini, script_);
    session->Shut();
    return session;
  }

private:
  std::shared_ptr<SScript> script_;
};

constexpr SCommandRow kProbeCommands[] = {{.Command = "*CLS"}, {.Command = "REM"}};
constexpr SCommandRow kProbeClosing[] = {{.Command = "LOC", .Ask = true}};
constexpr SCommandRow kProbeSteps[] = {
    {.Command = "STOP"}, {.Command = "ERR?", .Ask = true}, {.Command = "MODE 1"}};
constexpr SCommandRow kProbeStartUpAndSteps[] = {{.Command = "*CLS"},
                                                 {.Command = "STOP"},
                                                 {.Command = "ERR?", .Ask = true},
                                                 {.Command = "MODE 1"}};

class TextInstrumentTest : public ::testing::Test, protected ScriptedBus {
protected:
  TextInstrumentTest() : ScriptedBus("SCRIPT", "Dev") {}

  std::unique_ptr<SOpeningProbe> Make(const STextOpening& row) {
    auto probe = ScriptedBus::Make<SOpeningProbe>();
    probe->row = row;
    return probe;
  }

  CaptureLog log;
};

TEST_F(TextInstrumentTest, AnOpeningCountsOnlyWhenTheInstrumentTookAllOfIt) {
  struct Case {
    const char* what;
    STextOpening row;
    std::function<void(SScript&)> script;
    bool opened;
    Strings writes;
    std::string identity;
  };
  const std::vector<Case> cases = {
      {"the identity, then the commands",
       {.Interface = "SCRIPT", .Commands = kProbeCommands, .Identify = "*IDN?"},
       [](SScript& s) {
         s.Accept("*CLS");
         s.Accept("REM");
         s.Reply("*IDN?", "ACME,1");
       },
       true,
       {"*IDN?", "*CLS", "REM"},
       "ACME,1"},
      {"no identity asked",
       {.Interface = "SCRIPT", .Commands = kProbeCommands},
       [](SScript& s) { s.AcceptOthers(); },
       true,
       {"*CLS", "REM"},
       ""},
      {"an identity that does not come",
       {.Interface = "SCRIPT", .Identify = "*IDN?"},
       [](SScript& s) { s.Accept("*IDN?"); },
       false,
       {"*IDN?"},
       ""},
      // The opening stops at what the instrument did not take.
      {"a refused command",
       {.Interface = "SCRIPT", .Commands = kProbeCommands, .Identify = "*IDN?"},
       [](SScript& s) {
         s.Accept("*CLS");
         s.Refuse("REM");
         s.Reply("*IDN?", "ACME,1");
       },
       false,
       {"*IDN?", "*CLS", "REM"},
       "ACME,1"},
      // Nothing of the opening goes to one that does not answer.
      {"an identity that does not come, with commands",
       {.Interface = "SCRIPT", .Commands = kProbeCommands, .Identify = "*IDN?"},
       [](SScript& s) { s.AcceptOthers(); },
       false,
       {"*IDN?"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewBus();
    c.script(*script);
    auto probe = Make(c.row);
    EXPECT_EQ(probe->instrument.Open(&ini), c.opened);
    EXPECT_EQ(script->Writes(), c.writes);
    EXPECT_EQ(probe->instrument.Identity(), c.identity);
    EXPECT_NE(probe->link.Session(), nullptr);
    if (!c.opened) {
      EXPECT_EQ(probe->GetState(), SDeviceImage::kStateCommError);
    }
  }
}

// Steps run in order after the identity and the commands, up to the first
// one the instrument does not take; one failure is logged, naming it.
TEST_F(TextInstrumentTest, StepsRunInOrderUpToTheFirstOneNotTaken) {
  struct StepCase {
    const char* what;
    std::function<void(SScript&)> script;
    Strings writes;
    const char* failure;  // empty: the instrument took the opening
  };
  const std::vector<StepCase> cases = {
      {"taken",
       [](SScript& s) {
         s.Accept("*CLS");
         s.Accept("STOP");
         s.Reply("ERR?", "0\n");
         s.Accept("MODE 1");
         s.Reply("*IDN?", "ACME,1\n");
       },
       {"*IDN?", "*CLS", "STOP", "ERR?", "MODE 1"},
       ""},
      {"a command before the steps refused",
       [](SScript& s) {
         s.Reply("*IDN?", "ACME,1\n");
         s.Refuse("*CLS");
       },
       {"*IDN?", "*CLS"},
       "'*CLS' failed"},
      {"a step's command refused",
       [](SScript& s) {
         s.Reply("*IDN?", "ACME,1\n");
         s.Accept("*CLS");
         s.Refuse("STOP");
       },
       {"*IDN?", "*CLS", "STOP"},
       "'STOP' failed"},
      {"a step's query silent",
       [](SScript& s) {
         s.Reply("*IDN?", "ACME,1\n");
         s.Accept("*CLS");
         s.Accept("STOP");
         s.Accept("ERR?");
       },
       {"*IDN?", "*CLS", "STOP", "ERR?"},
       "'ERR?' failed"},
      {"the identity unanswered: no step goes",
       [](SScript& s) {
         s.AcceptOthers();
         s.Reply("*IDN?", "\n");
       },
       {"*IDN?"},
       "'*IDN?' failed"},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.what);
    NewBus();
    c.script(*script);
    log.Clear();
    auto probe =
        Make({.Interface = "SCRIPT", .Commands = kProbeStartUpAndSteps, .Identify = "*IDN?"});
    const bool taken = probe->instrument.Open(&ini);
    EXPECT_EQ(script->Writes(), c.writes);
    EXPECT_EQ(taken, *c.failure == '\0');
    const std::vector<std::string> errors = log.Texts(mlError);
    if (taken) {
      EXPECT_TRUE(errors.empty()) << testing::PrintToString(errors);
    } else {
      EXPECT_EQ(probe->GetState(), SDeviceImage::kStateCommError);
      ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(errors);
      EXPECT_THAT(errors[0], HasSubstr(c.failure));
    }
  }
}

// An instrument that did not take its opening comes back when opened again,
// with the whole opening; an empty opening only asks for an open session.
TEST_F(TextInstrumentTest, AnInstrumentInErrorComesBackWhenOpenedAgain) {
  script->AcceptOthers();
  auto probe = Make({.Interface = "SCRIPT", .Commands = kProbeSteps});
  ASSERT_FALSE(probe->instrument.Open(&ini));
  script->ClearWrites();
  EXPECT_FALSE(probe->instrument.Reopen());
  EXPECT_EQ(probe->GetState(), SDeviceImage::kStateCommError);
  EXPECT_THAT(script->Writes(), ElementsAre("STOP", "ERR?"));

  script->Reply("ERR?", "0\n");
  script->ClearWrites();
  EXPECT_TRUE(probe->instrument.Reopen());
  EXPECT_THAT(script->Writes(), ElementsAre("STOP", "ERR?", "MODE 1"));

  auto bare = Make({.Interface = "SCRIPT"});
  EXPECT_TRUE(bare->instrument.Open(&ini));
}

TEST_F(TextInstrumentTest, ReopeningSendsTheOpeningAgain) {
  script->Accept("*CLS");
  script->Accept("REM");
  // Back as another unit of its model (maker and model the same).
  script->Reply("*IDN?", "ACME,PROBE,1");
  script->Reply("*IDN?", "ACME,PROBE,2");
  auto probe = Make({.Interface = "SCRIPT", .Commands = kProbeCommands, .Identify = "*IDN?"});
  ASSERT_TRUE(probe->instrument.Open(&ini));
  script->ClearWrites();
  EXPECT_TRUE(probe->instrument.Reopen());
  EXPECT_THAT(script->Writes(), ElementsAre("*IDN?", "*CLS", "REM"));
  EXPECT_EQ(probe->instrument.Identity(), "ACME,PROBE,2");
  ExpectEveryReplyUsed();
}

TEST_F(TextInstrumentTest, AnOpeningThatFindsNoInstrumentForgetsTheLastIdentity) {
  script->Reply("*IDN?", "ACME,1");
  auto probe = Make({.Interface = "SCRIPT", .Identify = "*IDN?"});
  ASSERT_TRUE(probe->instrument.Open(&ini));
  ASSERT_EQ(probe->instrument.Identity(), "ACME,1");
  EXPECT_FALSE(probe->instrument.Open(&ini, "NOSUCH"));
  EXPECT_EQ(probe->instrument.Identity(), "");
}

TEST_F(TextInstrumentTest, TheTypeGivenToOpenWinsOverTheRows) {
  script->Reply("*IDN?", "ACME,1");
  auto probe = Make({.Interface = "NOSUCH", .Identify = "*IDN?"});
  EXPECT_TRUE(probe->instrument.Open(&ini, "SCRIPT"));
  EXPECT_EQ(probe->instrument.Identity(), "ACME,1");
}

TEST_F(TextInstrumentTest, WithoutASessionNothingIsSentAndTheDeviceWaitsInCommunicationError) {
  auto probe = Make({.Interface = "NOSUCH", .Identify = "*IDN?", .Closing = kProbeClosing});
  EXPECT_FALSE(probe->instrument.Open(&ini));
  EXPECT_EQ(probe->link.Session(), nullptr);
  EXPECT_EQ(probe->GetState(), SDeviceImage::kStateCommError);
  EXPECT_FALSE(probe->instrument.Reopen());
  EXPECT_EQ(probe->instrument.DefineSessionKey("Timeout", "1"), nullptr);
  probe->instrument.Close();
  EXPECT_THAT(script->Writes(), IsEmpty());
}

TEST_F(TextInstrumentTest, ASessionThatIsNotOpenIsKeptAndTakenOnlyWhenTheRowSaysSo) {
  registry->SetTestInterfaceType(
      "SHUT", [s = script](SIniFileEx*) { return std::make_unique<SShutInterface>("SHUT", s); });
  for (const bool takeUnopened : {false, true}) {
    SCOPED_TRACE(takeUnopened);
    auto probe = Make({.Interface = "SHUT",
                       .TakeUnopened = takeUnopened,
                       .ClosedState = SDeviceImage::kStateCommError});
    EXPECT_EQ(probe->instrument.Open(&ini), takeUnopened);
    // Kept either way, for a reopen when the instrument is back.
    EXPECT_NE(probe->link.Session(), nullptr);
    EXPECT_FALSE(probe->instrument.Reopen());
    // Any key left to the session shows the session's closed state.
    probe->SetState(SDeviceImage::kStateIdle);
    probe->instrument.DefineSessionKey("Timeout", "1");
    EXPECT_EQ(probe->GetState(), SDeviceImage::kStateCommError);
  }
}

TEST_F(TextInstrumentTest, ClosingAsksItsQueryOnceThenHandsTheSessionBack) {
  script->Reply("LOC", "OK");
  auto probe = Make({.Interface = "SCRIPT", .Closing = kProbeClosing});
  ASSERT_TRUE(probe->instrument.Open(&ini));
  probe->instrument.Close();
  probe->instrument.Close();
  EXPECT_THAT(script->Writes(), ElementsAre("LOC"));
  EXPECT_EQ(probe->link.Session(), nullptr);
  ExpectEveryReplyUsed();
}

constexpr SCommandRow kGreeting[] = {{.Command = "*CLS"}, {.Command = "*RST"}};
constexpr SCommandRow kFarewell[] = {{.Command = "OUTP OFF"}, {.Command = "GTL"}};

class SProbeInstrument : public STextDevice {
public:
  // The row the next probe is made with.
  static inline STextOpening row = {};

  SProbeInstrument(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
      : STextDevice(name, ini, registry, row) {
    AddProperty("General", "Level", "V", SPropImage::kAccessWrite)->SetRange(0, 10, true);
  }
  ~SProbeInstrument() override { SProbeInstrument::Close(); }

  using STextDevice::Session;
};

class TextDeviceTest : public ScriptedDeviceTest<SProbeInstrument> {
protected:
  TextDeviceTest() : ScriptedDeviceTest("NIVISA", "Probe") {
    SProbeInstrument::row = {
        .Interface = "NIVISA", .Commands = kGreeting, .Identify = "*IDN?", .Closing = kFarewell};
  }
  void ScriptGreeting() {
    script->Accept("*CLS");
    script->Accept("*RST");
    script->Reply("*IDN?", "ACME,42,1.0\r\n");
  }
};

TEST_F(TextDeviceTest, OpeningSendsTheRowAndAsksTheIdentity) {
  ScriptGreeting();
  Open();
  EXPECT_EQ(device->GetState(), SDeviceImage::kStateIdle);
  EXPECT_EQ(script->Writes(), (std::vector<std::string>{"*IDN?", "*CLS", "*RST"}));
  EXPECT_EQ(device->GetIdentity(), "ACME,42,1.0");
  EXPECT_EQ(device->GetInterfaceType(), "NIVISA");
  ASSERT_EQ(device->GetInterfaceModuleCount(), 1);
  EXPECT_STREQ(device->GetInterfaceModule(0), "NIVISA");
  EXPECT_TRUE(log.Texts(mlError).empty());
  ExpectEveryReplyUsed();
}

// An instrument that does not take a part of the opening is not there:
// the row's failed state; the rest is not sent.
TEST_F(TextDeviceTest, AnOpeningNotTakenLeavesTheRowsFailedState) {
  struct Case {
    const char* refused;
    int8_t failedState;
    std::vector<std::string> writes;
  };
  const Case cases[] = {{"*RST", SDeviceImage::kStateDeviceError, {"*IDN?", "*CLS", "*RST"}},
                        {"*RST", SDeviceImage::kStateCommError, {"*IDN?", "*CLS", "*RST"}},
                        {"*IDN?", SDeviceImage::kStateDeviceError, {"*IDN?"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.refused) + " " + std::to_string(c.failedState));
    NewBus();
    ScriptGreeting();
    script->Refuse(c.refused);
    SProbeInstrument::row.FailedState = c.failedState;
    log.Clear();
    Open();
    EXPECT_EQ(device->GetState(), c.failedState);
    EXPECT_EQ(script->Writes(), c.writes);
    EXPECT_EQ(device->GetIdentity(), std::string(c.refused) == "*IDN?" ? "" : "ACME,42,1.0");
    EXPECT_FALSE(log.Texts(mlError).empty());
  }
}

// A reopen sends the opening again; one that fails leaves the state as it was.
TEST_F(TextDeviceTest, AReopenGreetsTheInstrumentAgain) {
  ScriptGreeting();
  Open();
  script->ClearWrites();
  ASSERT_TRUE(device->Reopen());
  EXPECT_EQ(script->Writes(), (std::vector<std::string>{"*IDN?", "*CLS", "*RST"}));
  EXPECT_EQ(device->GetState(), SDeviceImage::kStateIdle);

  script->Refuse("*CLS");
  log.Clear();
  EXPECT_FALSE(device->Reopen());
  EXPECT_EQ(device->GetState(), SDeviceImage::kStateIdle);
}

// Closing says goodbye to an instrument that is there, once: the session
// goes back with it.
TEST_F(TextDeviceTest, ClosingSendsTheFarewellOnceAndLetsTheSessionGo) {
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

// Stored settings are loaded past a refused identity only when the row says
// so (a reopen then finds them).
TEST_F(TextDeviceTest, ARefusedOpeningLoadsTheStoredSettingsOnlyWhenTheRowSaysSo) {
  for (const bool loadRefused : {false, true}) {
    SCOPED_TRACE(loadRefused);
    NewBus();
    ScriptGreeting();
    script->Refuse("*IDN?");
    SProbeInstrument::row.LoadRefused = loadRefused;
    Open("Level=5 V,0,2 V,1 V,9 V");
    EXPECT_EQ(device->GetState(), SDeviceImage::kStateCommError);
    // The line is in force either way: only its set waits for the reopen.
    EXPECT_EQ(device->GetPropImage(0)->GetSafeValue(), 2.0);
    EXPECT_EQ(device->GetPropImage(0)->GetUpperLimit(), 9.0);
  }
}

TEST_F(TextDeviceTest, TheRowsTransferModeAndOptionAreTheSessions) {
  ScriptGreeting();
  SProbeInstrument::row.TransferMode = 1;
  SProbeInstrument::row.TransferOption = 2;
  Open();
  ASSERT_NE(device->Session(), nullptr);
  EXPECT_EQ(device->Session()->DefaultWriteOptions()->Mode, 1);
  EXPECT_EQ(device->Session()->DefaultReadOptions()->Mode, 1);
  EXPECT_EQ(device->Session()->DefaultWriteOptions()->Option, 2);
  EXPECT_EQ(device->Session()->DefaultReadOptions()->Option, 2);
}

// A device base of its own below the text driver: one key it keeps.
class SKeyedProbeBase : public SDevice {
public:
  using SDevice::SDevice;
  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view /*help*/) override {
    return name == "Own" ? SDevice::DefineConfigKey(name, value, "the base's") : nullptr;
  }
};

class SDeepProbe : public STextDriver<SKeyedProbeBase> {
public:
  SDeepProbe(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
      : STextDriver(name, ini, registry, SProbeInstrument::row) {}
  ~SDeepProbe() override { SDeepProbe::Close(); }
};

// On a deeper base the opening and closing are the same; the base's keys
// come first and the rest go to the session (there a line end for every
// write).
TEST_F(TextDeviceTest, OnADeeperBaseTheBasesKeysComeFirst) {
  ScriptGreeting();
  script->Accept("OUTP OFF\r");
  script->Accept("GTL\r");
  auto deep = ScriptedBus::Open<SDeepProbe>();
  EXPECT_EQ(deep->GetState(), SDeviceImage::kStateIdle);
  EXPECT_EQ(deep->GetIdentity(), "ACME,42,1.0");
  EXPECT_EQ(deep->DefineConfigKey("Own", "1", "")->Help, "the base's");
  const SConfigKey* proc = deep->DefineConfigKey("TextWriteProc", "CR", "");
  ASSERT_NE(proc, nullptr);
  EXPECT_NE(proc->Help, "the base's");
  EXPECT_EQ(deep->DefineConfigKey("Other", "1", ""), nullptr);
  deep->Close();
  EXPECT_EQ(script->Writes(),
            (std::vector<std::string>{"*IDN?", "*CLS", "*RST", "OUTP OFF\r", "GTL\r"}));
  EXPECT_EQ(deep->GetState(), SDeviceImage::kStateDisabled);
}

// A driver with one setting sent through its row, which notes each set-up.
class SSettingProbe : public STextDevice {
public:
  static constexpr SPropertyRow kLevel = {.Name = "Level", .Set = "LEV {}", .Range = {0, 10}};

  SSettingProbe(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
      : STextDevice(name, ini, registry, SProbeInstrument::row) {
    AddRowProperty(*this, "General", kLevel);
  }
  ~SSettingProbe() override { SSettingProbe::Close(); }

  void DoCommand(SInputCommand& command, bool /*discard*/) override {
    if (GetState() >= kStateIdle && command.Code == 0 && command.Action == kActionSet)
      SetRowProperty(Link(), *GetProperty(0), kLevel, command.Value);
  }
  std::vector<bool> setUps;  // Opened's again, in turn

protected:
  bool Opened(bool again) override {
    setUps.push_back(again);
    return STextDevice::Opened(again);
  }
};

// An instrument that did not take its first opening gets all of it at the
// reopen that brings it back: the driver's first set-up and the stored
// settings to load. Later reopens are reopens.
TEST_F(TextDeviceTest, AReopenCompletesAFirstOpeningThatDidNotGoThrough) {
  struct Case {
    const char* what;
    bool answersAtLoad;
    std::string stored;
    std::vector<std::string> completing;  // what the opening that goes through sends
  };
  // Asked what it is before anything else, whether it answered before or not.
  const std::vector<Case> cases = {
      {"taken", true, "Level=5, 16", {"*IDN?", "*CLS", "*RST", "LEV 5"}},
      {"refused", false, "Level=5, 16", {"*IDN?", "*CLS", "*RST", "LEV 5"}},
      {"refused, the value kept only", false, "Level=5, 0", {"*IDN?", "*CLS", "*RST"}},
      {"refused, nothing stored", false, "", {"*IDN?", "*CLS", "*RST"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewBus();
    Keys(c.stored);
    // The start-up sets of a load go through the device thread, worked off here.
    SDeviceThread thread("Probe", false);
    thread.SetAcceptCommands(true);
    if (!c.answersAtLoad) script->Accept("*IDN?");  // nothing comes the first time
    script->Reply("*IDN?", "ACME,42,1.0\r\n");
    script->AcceptOthers();
    auto probe = ScriptedBus::Open<SSettingProbe>([&](SSettingProbe& d) { d.SetThread(&thread); });
    thread.ProcessAll();
    if (!c.answersAtLoad) {
      EXPECT_EQ(probe->GetState(), SDeviceImage::kStateCommError);
      EXPECT_TRUE(probe->setUps.empty());
      EXPECT_EQ(probe->GetPropImage(0)->GetValue(), 0.0) << "nothing loaded yet";
      script->ClearWrites();
      ASSERT_TRUE(probe->Reopen());
      thread.ProcessAll();
    }
    EXPECT_EQ(probe->GetState(), SDeviceImage::kStateIdle);
    EXPECT_EQ(script->Writes(), c.completing);
    EXPECT_EQ(probe->setUps, std::vector<bool>{false});

    script->ClearWrites();
    ASSERT_TRUE(probe->Reopen());
    thread.ProcessAll();
    EXPECT_EQ(script->Writes(), (std::vector<std::string>{"*IDN?", "*CLS", "*RST"}))
        << "the stored settings are loaded once";
    EXPECT_EQ(probe->setUps, (std::vector<bool>{false, true}));
    probe->SetThread(nullptr);
  }
}

// A row without commands or identity opens on the session alone.
TEST_F(TextDeviceTest, ARowWithoutAGreetingOpensSilently) {
  SProbeInstrument::row = {.Interface = "NIVISA", .TransferMode = 1};
  Open();
  EXPECT_EQ(device->GetState(), SDeviceImage::kStateIdle);
  EXPECT_TRUE(script->Writes().empty());
  device->Close();
  EXPECT_TRUE(script->Writes().empty());
}

}  // namespace text_instrument_test
