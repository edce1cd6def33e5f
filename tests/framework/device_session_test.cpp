/*
 * Tests how a device opens a text session through the registry, what that does to its state and
 * configuration keys, and how it gives the session back. The device under test starts in the
 * communication error state, so both a changed and an untouched state can be seen. Scripted and
 * plain buses are put into the registry under test names, which lets a test choose whether the
 * opened session has a text layer. Closing goes through the device, which also clears the caller's
 * pointer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/ini_file.h"
#include "framework/device.h"
#include "framework/device_interface.h"
#include "framework/interface.h"
#include "framework/scripted_session.h"
#include "framework/text_session.h"
#include "memory_ini.h"
#include "test_support.h"

namespace {

using ::testing::Contains;
using ::testing::Not;
using ::testing::Pair;

// A bus whose sessions have no text layer.
class SPlainInterface : public SInterface {
public:
  SPlainInterface() {
    SetName("PLAIN");
    SetLoaded(true);
  }
  std::unique_ptr<SInterfaceSession> CreateSession(std::string_view deviceName, SIniFileEx* ini,
                                                   int32_t number) override {
    // The base class itself is created, so a cast to the text session type fails, which is the
    // case the device has to handle.
    return std::make_unique<SInterfaceSession>(this, number, deviceName, ini);
  }
};

// Makes the session helpers of SDevice callable from the tests. The constructor sets a state that
// a successful opening replaces, unless kOpenKeepState is given.
class SSessionDevice : public SDevice {
public:
  explicit SSessionDevice(SDeviceInterface* registry) : SDevice("Dev", nullptr, registry) {
    SetState(kStateCommError);
  }
  using SDevice::CloseHeldSession;
  using SDevice::kKeepTransferMode;
  using SDevice::kOpenKeepState;
  using SDevice::kOpenReportOtherKind;
  using SDevice::kOpenWithoutKeys;
  using SDevice::OpenTextSession;
};

TEST(DeviceSession, TextSessionSetsTheStateAndCopiesItsKeysUnlessTold) {
  struct Case {
    uint8_t Flags;
    int8_t State;
    bool Keys;
  };
  // The flags act independently: keeping the state still copies the keys, and leaving out the keys
  // still sets the state.
  const std::vector<Case> cases = {
      {0, SDeviceImage::kStateDeviceError, true},
      {SSessionDevice::kOpenKeepState, SDeviceImage::kStateCommError, true},
      {SSessionDevice::kOpenWithoutKeys, SDeviceImage::kStateDeviceError, false},
  };
  // The section has to carry the device's name, Dev, for its keys to be found.
  const auto ini = MemoryIni("[Dev]\nTextWriteProc = LF\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Flags));
    CaptureLog log;
    SDeviceInterface registry(nullptr);
    UseScriptedInterface(registry, "SCRIPT");
    SSessionDevice device(&registry);
    STextBasedInterfaceSession* session = device.OpenTextSession("SCRIPT", ini.get(), 1, c.Flags);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(device.GetState(), c.State);
    // A session without keys would let the kOpenWithoutKeys case pass without proving anything.
    ASSERT_GT(session->GetConfigKeyCount(), 0u);
    EXPECT_EQ(device.FindConfigKey("TextWriteProc") != nullptr, c.Keys);
    // The pointer is taken by reference and set to null, so the caller is not left holding a
    // session that is gone.
    device.CloseHeldSession(session);
    EXPECT_EQ(session, nullptr);
    EXPECT_EQ(registry.FindInterface("SCRIPT")->GetSessionCount(), 0u);
  }
}

TEST(DeviceSession, SessionOfAnotherKindGoesBackAndIsLoggedOnlyWhenAsked) {
  for (const bool report : {false, true}) {
    SCOPED_TRACE(report);
    CaptureLog log;
    SDeviceInterface registry(nullptr);
    registry.SetTestInterfaceType("PLAIN",
                                  [](SIniFileEx*) { return std::make_unique<SPlainInterface>(); });
    SSessionDevice device(&registry);
    const uint8_t flags = report ? SSessionDevice::kOpenReportOtherKind : 0;
    EXPECT_EQ(device.OpenTextSession("PLAIN", nullptr, SSessionDevice::kKeepTransferMode, flags),
              nullptr);
    // The kind shows only once the session is open, so the device has to give it back; a count of
    // 1 here would be a leaked session.
    EXPECT_EQ(registry.FindInterface("PLAIN")->GetSessionCount(), 0u);
    // A failed opening leaves the state as it was, whether or not the reason is logged.
    EXPECT_EQ(device.GetState(), SDeviceImage::kStateCommError);
    const auto line = Pair("Dev", "The PLAIN session is not a text session.");
    if (report)
      EXPECT_THAT(log.messages, Contains(line));
    else
      EXPECT_THAT(log.messages, Not(Contains(line)));
  }
}

TEST(DeviceSession, WithoutARegistryNothingOpensOrCloses) {
  SSessionDevice device(nullptr);
  EXPECT_EQ(device.OpenTextSession("SCRIPT", nullptr), nullptr);
  EXPECT_EQ(device.GetState(), SDeviceImage::kStateCommError);
  SDeviceInterface registry(nullptr);
  UseScriptedInterface(registry, "SCRIPT");
  // Opened directly from a registry the device does not know, so the device has no way to return
  // it.
  SInterfaceSession* held = registry.OpenSession("SCRIPT", "Dev", nullptr, 0);
  device.CloseHeldSession(held);  // forgotten, but the registry still owns it
  EXPECT_EQ(held, nullptr);
  EXPECT_EQ(registry.FindInterface("SCRIPT")->GetSessionCount(), 1u);
}

}  // namespace
