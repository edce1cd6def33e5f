/*
 * Loads the two board modules from fake driver libraries and follows them from open to unload. The
 * answer to the open call, which the fake can also be told to throw, decides whether a module
 * counts as loaded and what it logs. Sessions then carry the driver's entries and call them
 * directly. The last test has the fake report its calls to an observer in this file, because by
 * then the test has let go of its own handle to the library.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ini_file.h"
#include "fakes/fake_chase.h"
#include "fakes/fake_library.h"
#include "framework/device_interface.h"
#include "interfaces/bus_interfaces.h"
#include "interfaces/chase_awg.h"
#include "interfaces/chase_da.h"
#include "test_support.h"

namespace {

using Strings = std::vector<std::string>;

void Config(SIniFileEx& ini, const char* type, const std::string& path) {
  ini.WriteString("interfaces", type, path);
}

TEST(ChaseAWG, TheOpenAnswerDecidesWhetherTheModuleLoads) {
  FakeLibrary fake("awg1200");
  SIniFileEx ini("");
  Config(ini, "CHASEAWG", fake.Path());
  struct Case {
    int answer;
    int throws;
    bool loaded;
    Strings logged;
  };
  // Answers 2 and 1 load the module, while 4 does not. A throw is logged first and then ends like
  // a missing board, so that case expects two lines.
  for (const Case& c : std::vector<Case>{
           {2, 0, true, {}},
           {1, 0, true, {}},
           {4, 0, false, {"No Chase AWG boards found."}},
           {0, 1, false, {"Error on Open Board.", "No Chase AWG boards found."}},
       }) {
    // Reset comes before the new answer is set, so nothing from the previous case remains in the
    // fake, which is loaded once for all of them.
    fake.Get<FakeChaseResetFn>("FakeAwgReset")();
    fake.Get<FakeChaseSetOpenFn>("FakeAwgSetOpen")(c.answer, c.throws);
    CaptureLog log;
    SChaseAWGInterface module(&ini);
    EXPECT_EQ(module.IsLoaded(), c.loaded) << c.answer;
    EXPECT_EQ(log.Texts(), c.logged) << c.answer;
    // A module that did not load must refuse to make sessions.
    EXPECT_EQ(module.NewSession("Pulser", &ini, 0) != nullptr, c.loaded);
  }
}

TEST(ChaseDA, TheOpenCodeDecidesWhetherTheModuleLoads) {
  FakeLibrary fake("da4300");
  SIniFileEx ini("");
  Config(ini, "CHASEDA", fake.Path());
  struct Case {
    int answer;
    int throws;
    bool loaded;
    Strings logged;
  };
  // Here 0 means success and any other code is repeated in the message. When the open throws, the
  // code reported is 13, not the 0 the fake was given.
  for (const Case& c : std::vector<Case>{
           {0, 0, true, {}},
           {5, 0, false, {"No Chase DA boards found. Error 5"}},
           {0, 1, false, {"Error on Open Board", "No Chase DA boards found. Error 13"}},
       }) {
    fake.Get<FakeChaseResetFn>("FakeDaReset")();
    fake.Get<FakeChaseSetOpenFn>("FakeDaSetOpen")(c.answer, c.throws);
    CaptureLog log;
    SChaseDAInterface module(&ini);
    EXPECT_EQ(module.IsLoaded(), c.loaded) << c.answer;
    EXPECT_EQ(log.Texts(), c.logged) << c.answer;
    // Whatever the outcome, opening the board is the first call made to the library.
    EXPECT_EQ(fake.Calls("FakeDa").front(), "da4300_Open(1)");
  }
}

TEST(ChaseLoading, AMissingEntryIsNamedAndNoBoardIsCalled) {
  struct Case {
    const char* type;
    const char* fake;
    const char* prefix;
    const char* missing;
  };
  for (const Case& c :
       std::vector<Case>{{"CHASEDA", "da4300", "FakeDa", "_da4300_Set_Atten"},
                         {"CHASEAWG", "awg1200", "FakeAwg", "_AWG1200_ReadBlock"}}) {
    // The partial library lacks one entry, the one named in the case.
    FakeLibrary fake(std::string(c.fake) + "_partial");
    fake.Get<FakeChaseResetFn>((std::string(c.prefix) + "Reset").c_str())();
    SIniFileEx ini("");
    Config(ini, c.type, fake.Path());
    CaptureLog log;
    std::unique_ptr<SInterface> module;
    if (std::string(c.type) == "CHASEDA")
      module = std::make_unique<SChaseDAInterface>(&ini);
    else
      module = std::make_unique<SChaseAWGInterface>(&ini);
    EXPECT_FALSE(module->IsLoaded());
    ASSERT_EQ(log.Texts().size(), 1u) << c.type;
    EXPECT_EQ(log.Texts()[0].rfind(fake.Path() + ":" + c.missing + ". ", 0), 0u) << log.Texts()[0];
    // Destroyed before the calls are read, so that a close made while unloading a half-bound
    // module would be noticed.
    module.reset();
    EXPECT_TRUE(fake.Calls(c.prefix).empty()) << c.type;
  }
}

TEST(ChaseSessions, CarryTheEntriesAndPassNativeSegments) {
  FakeLibrary fake("awg1200");
  fake.Get<FakeChaseResetFn>("FakeAwgReset")();
  SIniFileEx ini("");
  Config(ini, "CHASEAWG", fake.Path());
  InstallBusInterfaces();
  SDeviceInterface registry(&ini);
  auto* pulser = dynamic_cast<SCHAWG*>(registry.OpenSession("CHASEAWG", "Pulser", &ini, 0));
  auto* sine = dynamic_cast<SCHAWG*>(registry.OpenSession("CHASEAWG", "Sine", &ini, 0));
  ASSERT_NE(pulser, nullptr);
  ASSERT_NE(sine, nullptr);
  // The second session reuses the module the first one loaded, so there is one interface with two
  // sessions.
  EXPECT_EQ(registry.GetInterfaceCount(), 1u);
  EXPECT_EQ(registry.FindInterface("CHASEAWG")->GetSessionCount(), 2u);
  EXPECT_EQ(pulser->Lib.CreateSegments, sine->Lib.CreateSegments);
  // Open is left null in the session's table, although the module itself calls the board's open
  // while loading.
  EXPECT_EQ(pulser->Lib.Open, nullptr);
  EXPECT_TRUE(pulser->IsOpen());
  EXPECT_EQ(pulser->GetInfoText(), "no info");
  EXPECT_EQ(pulser->DefineConfigKey("Clock", "1", {}, true), nullptr);

  std::vector<uint16_t> samples(8, 2047);
  SCHAWG::AWGSegment segments[2];
  // The fake prints four values of each segment: the first, the length, the loop field and the
  // last but one or last. This one appears as 0:8:0:1 and the next as 1:4:3:0.
  segments[0] = {0, samples.data(), 8, 0, 2047, 2047, 1, 1};
  segments[1] = {1, samples.data(), 4, 3, 2047, 2047, 0, 0};
  pulser->Lib.SetTriggerMode(0, 0);
  pulser->Lib.CreateSegments(2, segments);
  const Strings calls = fake.Calls("FakeAwg");
  // Only the last two calls are compared, since loading the module has made calls before them.
  EXPECT_EQ(
      Strings(calls.end() - 2, calls.end()),
      (Strings{"AWG1200_SetTriggerMode(0,0)", "AWG1200_CreateSegments(2,[0:8:0:1,1:4:3:0])"}));
}

// The calls of a fake the test no longer holds, and the sessions the module
// had left at each.
std::mutex observedMutex;
// Shared with the observer and guarded by observedMutex, as is the module pointer below.
Strings observed;
SInterface* observedModule = nullptr;
// Called by the fake library at each call and at its unload. The session count is left out for
// "unload", when the module should no longer be asked.
void Observe(const char* call) {
  std::lock_guard lock(observedMutex);
  std::string text = call;
  if (observedModule && text != "unload")
    text += " sessions=" + std::to_string(observedModule->GetSessionCount());
  observed.push_back(text);
}

TEST(ChaseUnloading, SessionsGoFirstThenTheBoardIsClosedThenTheLibrary) {
  SIniFileEx ini("");
  // Takes only the path. The handle opened in the block below is released before the unload, so
  // that the module's handle is the last one and the library really goes.
  Config(ini, "CHASEAWG", FakePath("awg1200"));
  InstallBusInterfaces();
  SDeviceInterface registry(&ini);
  {
    FakeLibrary fake("awg1200");
    fake.Get<FakeChaseResetFn>("FakeAwgReset")();
    fake.Get<FakeChaseSetObserverFn>("FakeAwgSetObserver")(&Observe);
    ASSERT_NE(registry.OpenSession("CHASEAWG", "Pulser", &ini, 0), nullptr);
    ASSERT_NE(registry.OpenSession("CHASEAWG", "Sine", &ini, 0), nullptr);
    std::lock_guard lock(observedMutex);
    observedModule = registry.FindInterface("CHASEAWG");
    // Drops what opening recorded, so only the calls of the unload are compared.
    observed.clear();
  }
  // Runs without the lock: the observer takes the same mutex and would otherwise wait forever.
  registry.UnloadInterfaces();
  std::lock_guard lock(observedMutex);
  observedModule = nullptr;
  // "sessions=0" proves that both sessions were gone before the board was closed.
  EXPECT_EQ(observed, (Strings{"AWG1200_Close() sessions=0", "unload"}));
}

}  // namespace
