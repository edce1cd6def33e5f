/*
 * Checks how an interface module keeps its sessions, how a session stores its configuration keys,
 * and how vendor libraries are loaded and bound. CountingInterface creates CountedSession objects
 * that report their destruction to a counter owned by the test. The library tests go through
 * LoadDll and GetDllEntry directly, then through FakeVendorInterface inside an SDeviceInterface
 * registry. Failures there show up as null results and as messages in the CaptureLog.
 */
#include "framework/interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/ini_file.h"
#include "experiment/capture_log.h"
#include "framework/device_interface.h"
#include "test_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Adds one to the caller's counter when destroyed. It holds a reference, so the counter must be
// declared before the module that owns the sessions.
class CountedSession : public SInterfaceSession {
public:
  CountedSession(SInterface* owner, std::string_view name, int& destroyed)
      : SInterfaceSession(owner, 0, name, nullptr), destroyed_(destroyed) {}
  ~CountedSession() override { ++destroyed_; }
  std::string GetInfoText() override { return "info of " + GetName(); }

private:
  int& destroyed_;
};

class CountingInterface : public SInterface {
public:
  explicit CountingInterface(int& destroyed) : destroyed_(destroyed) {
    SetName("COUNT");
    SetLoaded(true);
  }
  // Closes the sessions while the derived part of the module still exists, because each of them
  // was given a pointer to it.
  ~CountingInterface() override { CloseAllSessions(); }
  std::unique_ptr<SInterfaceSession> CreateSession(std::string_view name, SIniFileEx*,
                                                   int32_t) override {
    // An empty name plays the part of a session that could not be created.
    if (name.empty()) return nullptr;
    return std::make_unique<CountedSession>(this, name, destroyed_);
  }

private:
  int& destroyed_;
};

TEST(Interface, SessionsAreKeptInOrderAndRemovedOnce) {
  int destroyed = 0;
  CountingInterface module(destroyed);
  SInterfaceSession* a = module.NewSession("A", nullptr, 0);
  SInterfaceSession* none = module.NewSession("", nullptr, 0);
  SInterfaceSession* b = module.NewSession("B", nullptr, 0);
  EXPECT_EQ(none, nullptr);
  ASSERT_EQ(module.GetSessionCount(), 3u);
  EXPECT_EQ(module.GetSession(1), nullptr);  // the entry of the session that was not created stays
  EXPECT_EQ(module.GetSession(2), b);
  EXPECT_EQ(module.GetSession(3), nullptr);
  EXPECT_EQ(module.GetSession(-1), nullptr);
  EXPECT_EQ(module.GetSessionInfo(0), "info of A");
  EXPECT_EQ(module.GetSessionInfo(3), "");

  EXPECT_TRUE(module.RemoveSession(a));
  // The first call destroyed the session, so the pointer dangles here and serves only as an
  // address to look up.
  EXPECT_FALSE(module.RemoveSession(a));
  EXPECT_EQ(destroyed, 1);
  // Removal closes the gap: the null entry moves from 1 to 0 and B from 2 to 1. An index is
  // therefore no lasting handle to a session.
  EXPECT_EQ(module.GetSession(0), nullptr);
  EXPECT_EQ(module.GetSession(1), b);

  module.CloseAllSessions();
  EXPECT_EQ(module.GetSessionCount(), 0u);
  // One for A, removed earlier, and one for B. The null entry counts as a session in
  // GetSessionCount but destroys nothing.
  EXPECT_EQ(destroyed, 2);
}

TEST(Interface, DestroyingTheModuleDestroysItsSessions) {
  int destroyed = 0;
  {
    // The inner scope ends the module's life before the counter is read.
    CountingInterface module(destroyed);
    module.NewSession("A", nullptr, 0);
    module.NewSession("B", nullptr, 0);
  }
  EXPECT_EQ(destroyed, 2);
}

TEST(InterfaceSession, KeysAreDefinedOncePerNameAndReadFromTheIni) {
  int destroyed = 0;
  CountingInterface module(destroyed);
  SInterfaceSession* session = module.NewSession("Dev", nullptr, 0);

  SConfigKey* first = session->DefineConfigKey("Key", "1", "help 1", false);
  SConfigKey* second = session->DefineConfigKey("Key", "2", "help 2", false);
  session->DefineConfigKey("key", "3", "", false);  // names are matched exactly
  // A second definition under the same name overwrites value and help in the existing key. The
  // pointer from the first call stays usable, even after another key is added.
  EXPECT_EQ(first, second);
  EXPECT_EQ(session->GetConfigKeyCount(), 2u);
  EXPECT_EQ(first->Value, "2");
  EXPECT_EQ(first->Help, "help 2");

  // Without an ini the default becomes the value.
  SConfigKey* noIni = session->ReadConfigKey(nullptr, "Dev", "Speed", "fast", false);
  EXPECT_EQ(noIni->Value, "fast");
  EXPECT_EQ(noIni->Help, "");

  SIniFileEx ini((TestScratchDir() / "dev.cfg").string());
  // The blank after "slow" must not reach the value.
  ini.LoadFromText("[Dev]\nSpeed = slow \n");
  EXPECT_EQ(session->ReadConfigKey(&ini, "Dev", "Speed", "fast", false)->Value, "slow");
  // Reading Speed a second time updated the same entry: it is still number 2, after Key and key,
  // and there is no number 3.
  EXPECT_EQ(session->GetConfigKey(2), noIni);
  EXPECT_EQ(session->GetConfigKey(3), nullptr);
}

// CountedSession overrides only GetInfoText, so these calls reach the defaults of the base class,
// which refuse each transfer and return no window.
TEST(InterfaceSession, BaseSessionHasNoBinaryTransferAndNoWindow) {
  int destroyed = 0;
  CountingInterface module(destroyed);
  SInterfaceSession* session = module.NewSession("Dev", nullptr, 0);
  char buffer[4] = {};
  std::size_t count = sizeof buffer;
  EXPECT_FALSE(session->WriteBinary(nullptr, 0, "abc", 3));
  EXPECT_FALSE(session->ReadBinary(buffer, count, SInterfaceSession::kDefaultTimeout));
  EXPECT_EQ(session->OpenCommandWindow(nullptr), nullptr);
  EXPECT_FALSE(session->IsOpen());
  EXPECT_EQ(session->GetInterface(), &module);
}

TEST(InterfaceLibrary, MissingLibraryIsLoggedWithTheLoadersReason) {
  CaptureLog log;
  EXPECT_EQ(SInterface::LoadDll("nosuch.so"), nullptr);
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0].first, "Interface");
  EXPECT_THAT(log.messages[0].second, StartsWith("Can't open nosuch.so. "));
  // The loader's wording depends on the platform, so the test asks only that some text follows the
  // prefix.
  EXPECT_GT(log.messages[0].second.size(), std::string("Can't open nosuch.so. ").size());
  EXPECT_EQ(log.levels[0], mlError);
}

TEST(InterfaceLibrary, EntriesAreBoundByName) {
  CaptureLog log;
  void* library = SInterface::LoadDll(MORVASK_FAKE_VENDOR_LIB);
  ASSERT_NE(library, nullptr);
  using AddFn = int (*)(int, int);
  // The entry comes back as an untyped pointer and the cast checks nothing, so AddFn must match
  // the library's function exactly.
  auto add =
      reinterpret_cast<AddFn>(SInterface::GetDllEntry(library, "fakevendor", "FakeVendorAdd"));
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add(40, 2), 42);
  EXPECT_TRUE(log.messages.empty());

  // A missing entry gives null and one message that starts with the module and entry names. The
  // library stays loaded until FreeDll.
  EXPECT_EQ(SInterface::GetDllEntry(library, "fakevendor", "FakeVendorMissing"), nullptr);
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_THAT(log.messages[0].second, StartsWith("fakevendor:FakeVendorMissing. "));
  EXPECT_THAT(log.messages[0].second, HasSubstr("FakeVendorMissing"));
  SInterface::FreeDll(library);
  EXPECT_EQ(log.messages.size(), 1u);
}

// A module bound to a vendor library the way the bus modules are.
class FakeVendorInterface : public SInterface {
public:
  static constexpr const char* kDefaultLibrary = "libmorvask_no_such_vendor.so";

  explicit FakeVendorInterface(SIniFileEx* ini) {
    SetName("FAKE");
    library_ = LoadDll(LibraryName(ini, "FAKE", kDefaultLibrary));
    if (library_)
      add_ = reinterpret_cast<int (*)(int, int)>(GetDllEntry(library_, "fake", "FakeVendorAdd"));
    // add_ stays null both when the library did not open and when it lacks the entry, so this one
    // test covers both failures.
    SetLoaded(add_ != nullptr);
  }
  // The order matters: sessions may still need the library while they close, so it is released
  // last. library_ is null here if loading failed.
  ~FakeVendorInterface() override {
    CloseAllSessions();
    FreeDll(library_);
  }
  std::unique_ptr<SInterfaceSession> CreateSession(std::string_view name, SIniFileEx* ini,
                                                   int32_t n) override {
    return std::make_unique<SInterfaceSession>(this, n, name, ini);
  }
  // Calls through add_ without a check, so it may be used only on a module that was loaded.
  int Add(int a, int b) const { return add_(a, b); }

private:
  void* library_ = nullptr;
  int (*add_)(int, int) = nullptr;
};

TEST(InterfaceLibrary, LibraryNameComesFromTheConfigurationOrTheDefault) {
  CaptureLog log;
  SIniFileEx ini((TestScratchDir() / "dev.cfg").string());
  // The library is looked up in the section "interfaces" under the module's name. A missing key or
  // a null ini gives the caller's default.
  ini.LoadFromText(std::string("[interfaces]\nFAKE = ") + MORVASK_FAKE_VENDOR_LIB + "\n");
  EXPECT_EQ(SInterface::LibraryName(&ini, "FAKE", "x.so"), MORVASK_FAKE_VENDOR_LIB);
  EXPECT_EQ(SInterface::LibraryName(&ini, "OTHER", "x.so"), "x.so");
  EXPECT_EQ(SInterface::LibraryName(nullptr, "FAKE", "x.so"), "x.so");

  {
    SDeviceInterface registry(&ini);
    registry.SetTestInterfaceType(
        "FAKE", [](SIniFileEx* i) { return std::make_unique<FakeVendorInterface>(i); });
    EXPECT_NE(registry.OpenSession("FAKE", "Dev", &ini, 0), nullptr);
    // The cast holds because the factory registered above for FAKE makes this very type.
    auto* module = static_cast<FakeVendorInterface*>(registry.FindInterface("FAKE"));
    EXPECT_EQ(module->Add(1, 2), 3);
  }

  // Drops what the first registry logged, up to its destruction, so that the three messages below
  // belong to the second one.
  log.messages.clear();
  SIniFileEx noKey((TestScratchDir() / "nokey.cfg").string());
  SDeviceInterface registry(&noKey);
  registry.SetTestInterfaceType(
      "FAKE", [](SIniFileEx* i) { return std::make_unique<FakeVendorInterface>(i); });
  EXPECT_EQ(registry.OpenSession("FAKE", "Dev", &noKey, 0), nullptr);
  ASSERT_EQ(log.messages.size(), 3u);
  // The loader's message comes first because the module loads its library in its constructor. The
  // module is then added although it is not loaded, and only the session is refused.
  EXPECT_THAT(log.messages[0].second, StartsWith("Can't open libmorvask_no_such_vendor.so. "));
  EXPECT_EQ(log.messages[1].second, "Interface FAKE is added.");
  EXPECT_EQ(log.messages[2].second, "Interface FAKE for device Dev was not loaded.");
}

}  // namespace
