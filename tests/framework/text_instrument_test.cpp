// The opening every text instrument's driver declares as a row: what is
// sent and asked at opening and reopening, what closing asks, and where a
// device without its instrument is left.
#include "framework/text_instrument.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/device.h"
#include "framework/scripted_bus.h"
#include "framework/text_link.h"
#include "test_support.h"

namespace text_instrument_test {

using ::testing::ElementsAre;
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

constexpr const char* kProbeCommands[] = {"*CLS", "REM"};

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
      {"commands, then the identity",
       {.Interface = "SCRIPT", .Commands = kProbeCommands, .Identify = "*IDN?"},
       [](SScript& s) {
         s.Accept("*CLS");
         s.Accept("REM");
         s.Reply("*IDN?", "ACME,1");
       },
       true,
       {"*CLS", "REM", "*IDN?"},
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
      // The identity is kept, but an instrument that refused a command is
      // not taken as there.
      {"a refused command",
       {.Interface = "SCRIPT", .Commands = kProbeCommands, .Identify = "*IDN?"},
       [](SScript& s) {
         s.Accept("*CLS");
         s.Refuse("REM");
         s.Reply("*IDN?", "ACME,1");
       },
       false,
       {"*CLS", "REM", "*IDN?"},
       "ACME,1"},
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

TEST_F(TextInstrumentTest, ReopeningSendsTheOpeningAgain) {
  script->Accept("*CLS");
  script->Accept("REM");
  script->Reply("*IDN?", "ACME,1");
  script->Reply("*IDN?", "ACME,2");
  auto probe = Make({.Interface = "SCRIPT", .Commands = kProbeCommands, .Identify = "*IDN?"});
  ASSERT_TRUE(probe->instrument.Open(&ini));
  script->ClearWrites();
  EXPECT_TRUE(probe->instrument.Reopen());
  EXPECT_THAT(script->Writes(), ElementsAre("*CLS", "REM", "*IDN?"));
  EXPECT_EQ(probe->instrument.Identity(), "ACME,2");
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
  auto probe = Make({.Interface = "NOSUCH", .Identify = "*IDN?", .Closing = "LOC"});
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
  auto probe = Make({.Interface = "SCRIPT", .Closing = "LOC"});
  ASSERT_TRUE(probe->instrument.Open(&ini));
  probe->instrument.Close();
  probe->instrument.Close();
  EXPECT_THAT(script->Writes(), ElementsAre("LOC"));
  EXPECT_EQ(probe->link.Session(), nullptr);
  ExpectEveryReplyUsed();
}

}  // namespace text_instrument_test
