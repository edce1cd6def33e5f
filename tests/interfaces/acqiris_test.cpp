/*
 * Loads the digitizer module from fake driver libraries and checks its binding: either every entry
 * is found and the module works, or one is missing and no driver function is called at all. The
 * module looks up the library's path in the "interfaces" section, so each test writes it there
 * first. The fake records the calls made to it, which shows what happens when the module goes.
 */
#include "interfaces/acqiris.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/ini_file.h"
#include "fakes/fake_library.h"
#include "test_support.h"

namespace {

using Strings = std::vector<std::string>;

// A digitizer session as small as a test needs: its info text.
class MinimalSession : public SAcqirisSession {
public:
  using SAcqirisSession::SAcqirisSession;
  std::string GetInfoText() override { return "digitizer " + GetName(); }
};

// Installs a session creator for the length of a scope. The setting is static, so the earlier
// creator is kept and put back, and other tests see no change.
class CreatorScope {
public:
  CreatorScope()
      : previous_(SAcqirisInterface::SetSessionCreator(
            [](SAcqirisInterface* module, int32_t number, std::string_view name,
               SIniFileEx* ini) -> std::unique_ptr<SInterfaceSession> {
              return std::make_unique<MinimalSession>(module, number, name, ini);
            })) {}
  ~CreatorScope() { SAcqirisInterface::SetSessionCreator(std::move(previous_)); }

private:
  SAcqirisInterface::SSessionCreator previous_;
};

TEST(Acqiris, AMissingLastEntryLeavesItUnloadedAndClosesNothing) {
  FakeLibrary fake("aqdrv4_partial");
  // Clears the fake's record of calls, so that the check at the end counts only this test's.
  fake.Get<void (*)()>("FakeAcqirisReset")();
  SIniFileEx ini("");
  ini.WriteString("interfaces", "ACQIRIS", fake.Path());
  CaptureLog log;
  {
    // The inner block destroys the module before the calls are checked, so a close at unload would
    // be caught too.
    SAcqirisInterface module(&ini);
    EXPECT_FALSE(module.IsLoaded());
    EXPECT_EQ(module.NewSession("Scope", &ini, 0), nullptr);
  }
  ASSERT_EQ(log.Texts().size(), 1u);
  // rfind with position 0 tests for a prefix only; what follows the entry's name is left open.
  EXPECT_EQ(log.Texts()[0].rfind(fake.Path() + ":_AcqrsD1_waitForEndOfProcessing@8. ", 0), 0u)
      << log.Texts()[0];
  EXPECT_TRUE(fake.Calls("FakeAcqiris").empty());
}

TEST(Acqiris, AWholeBindingClosesEveryInstrumentOnceAtUnload) {
  FakeLibrary fake("aqdrv4");
  fake.Get<void (*)()>("FakeAcqirisReset")();
  SIniFileEx ini("");
  ini.WriteString("interfaces", "ACQIRIS", fake.Path());
  CreatorScope creator;
  {
    SAcqirisInterface module(&ini);
    ASSERT_TRUE(module.IsLoaded());
    for (std::size_t i = 0; i < SAcqirisInterface::kEntryCount; ++i)
      EXPECT_NE(module.Entries()[i], nullptr) << SAcqirisInterface::EntryName(i);
    // Entries are found by their full decorated name; the plain name on the next line finds
    // nothing.
    EXPECT_EQ(module.Entry("_AcqrsD1_init@16"), module.Entries()[51]);
    EXPECT_EQ(module.Entry("AcqrsD1_init"), nullptr);
    ASSERT_NE(module.NewSession("Averager", &ini, 0), nullptr);
    ASSERT_NE(module.NewSession("Digitizer", &ini, 1), nullptr);
    EXPECT_EQ(module.GetSessionInfo(1), "1: digitizer Digitizer");
    // Two sessions exist, so index 2 is past the end and gives an empty text.
    EXPECT_EQ(module.GetSessionInfo(2), "");
    EXPECT_TRUE(module.GetSession(0)->IsOpen());
    // Nothing has been called so far. The single closeAll expected below therefore comes from the
    // module's destruction, one call for both sessions.
    EXPECT_TRUE(fake.Calls("FakeAcqiris").empty());
  }
  EXPECT_EQ(fake.Calls("FakeAcqiris"), Strings{"AcqrsD1_closeAll()"});
}

TEST(Acqiris, WithoutACreatorSessionsAreTheBoundTable) {
  FakeLibrary fake("aqdrv4");
  SIniFileEx ini("");
  ini.WriteString("interfaces", "ACQIRIS", fake.Path());
  SAcqirisInterface module(&ini);
  // With no creator set the module still makes a session, which shares the module's entry table
  // and has an empty info text.
  auto* session = dynamic_cast<SAcqirisSession*>(module.NewSession("Scope", &ini, 0));
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->Entries(), module.Entries());
  EXPECT_EQ(module.GetSessionInfo(0), "0: ");
}

}  // namespace
