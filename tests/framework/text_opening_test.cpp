// Opening rows on a scripted session: sent in order up to the first step
// the instrument does not take; the device's state follows, and opening
// again sends the whole opening once more.
#include "framework/text_opening.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "device_test_util.h"
#include "framework/scripted_bus.h"
#include "framework/text_link.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr STextOpeningStep kOpeningTestSteps[] = {
    {.Send = "STOP"}, {.Ask = "*IDN?"}, {.Send = "MODE 1"}, {.Ask = "ERR?"}};

// A probe device on a link over a fresh scripted session.
struct OpeningTestBench {
  OpeningTestBench() { link.SetSession(bus.OpenSession()); }
  ScriptedBus bus{"SCRIPT", "Dev"};
  ProbeDevice device;
  STextLink link{device};
};

TEST(TextOpeningTest, StepsRunInOrderUpToTheFirstOneNotTaken) {
  struct OpeningCase {
    const char* name;
    std::function<void(SScript&)> script;
    std::vector<std::string> writes;
    const char* failure;  // empty: the instrument took the opening
  };
  const std::vector<OpeningCase> cases = {
      {"taken",
       [](SScript& s) {
         s.Accept("STOP");
         s.Reply("*IDN?", "ACME,1\n");
         s.Accept("MODE 1");
         s.Reply("ERR?", "0\n");
       },
       {"STOP", "*IDN?", "MODE 1", "ERR?"},
       ""},
      {"first command refused", [](SScript& s) { s.Refuse("STOP"); }, {"STOP"}, "'STOP' failed"},
      {"silent query",
       [](SScript& s) {
         s.Accept("STOP");
         s.Accept("*IDN?");
       },
       {"STOP", "*IDN?"},
       "'*IDN?' failed"},
      {"last query unanswered",
       [](SScript& s) {
         s.Accept("STOP");
         s.Reply("*IDN?", "ACME,1\n");
         s.Accept("MODE 1");
         s.Reply("ERR?", "\n");
       },
       {"STOP", "*IDN?", "MODE 1", "ERR?"},
       "'ERR?' failed"},
  };
  for (const OpeningCase& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLog log;
    OpeningTestBench bench;
    c.script(*bench.bus.script);
    const bool taken = StartTextInstrument(bench.link, kOpeningTestSteps);
    EXPECT_THAT(bench.bus.script->Writes(), ElementsAreArray(c.writes));
    EXPECT_EQ(taken, *c.failure == '\0');
    EXPECT_EQ(bench.device.GetState(),
              taken ? SDeviceImage::kStateIdle : SDeviceImage::kStateCommError);
    const std::vector<std::string> errors = log.Texts(mlError);
    if (taken) {
      EXPECT_TRUE(errors.empty()) << testing::PrintToString(errors);
    } else {
      // One failure, the step that was not taken.
      ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(errors);
      EXPECT_THAT(errors[0], HasSubstr(c.failure));
    }
  }
}

// Without a session nothing is sent and the device waits in communication
// error for the runner to open it again; once the instrument answers,
// opening again brings it back with the whole opening.
TEST(TextOpeningTest, AnInstrumentInErrorComesBackWhenOpenedAgain) {
  CaptureLog log;
  ProbeDevice device;
  STextLink unbound{device};
  EXPECT_FALSE(StartTextInstrument(unbound, kOpeningTestSteps));
  EXPECT_EQ(device.GetState(), SDeviceImage::kStateCommError);
  EXPECT_FALSE(ReopenTextInstrument(unbound, kOpeningTestSteps));
  EXPECT_EQ(device.GetState(), SDeviceImage::kStateCommError);

  OpeningTestBench bench;
  SScript& script = *bench.bus.script;
  script.AcceptOthers();
  ASSERT_FALSE(StartTextInstrument(bench.link, kOpeningTestSteps));
  script.ClearWrites();
  EXPECT_FALSE(ReopenTextInstrument(bench.link, kOpeningTestSteps));
  EXPECT_EQ(bench.device.GetState(), SDeviceImage::kStateCommError);
  EXPECT_THAT(script.Writes(), ElementsAre("STOP", "*IDN?"));

  script.Reply("*IDN?", "ACME,1\n");
  script.Reply("ERR?", "0\n");
  script.ClearWrites();
  EXPECT_TRUE(ReopenTextInstrument(bench.link, kOpeningTestSteps));
  EXPECT_EQ(bench.device.GetState(), SDeviceImage::kStateIdle);
  EXPECT_THAT(script.Writes(), ElementsAre("STOP", "*IDN?", "MODE 1", "ERR?"));
  // An empty opening only asks for an open session.
  EXPECT_TRUE(StartTextInstrument(bench.link, {}));
}

}  // namespace
