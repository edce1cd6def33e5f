/*
 * Tests the registry that turns a bus type name into one interface module and opens sessions on
 * that module. Each test builds its own registry, opens sessions by type and device name, and then
 * checks the module's session count or the captured log lines. Sessions are raw pointers owned by
 * the registry, so a test gives them back through CloseSession and never deletes them. The last
 * test looks at the dummy text session itself, whose writes appear in the log.
 */
#include "framework/device_interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "test_support.h"
#include "framework/dummy_tb_interface.h"
#include "framework/scripted_session.h"

namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(DeviceInterface, OneModulePerTypeAndOneSessionPerOpening) {
  CaptureLog log;
  SDeviceInterface registry(nullptr);
  SInterfaceSession* a = registry.OpenSession("DUMMYTB", "A", nullptr, 0);
  SInterfaceSession* b = registry.OpenSession("DUMMYTB", "B", nullptr, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(registry.GetInterfaceCount(), 1u);
  EXPECT_EQ(registry.FindInterface("DUMMYTB")->GetSessionCount(), 2u);
  EXPECT_THAT(log.messages, ElementsAre(Pair("SDeviceInterface", "Interface DUMMYTB is added.")));
  // Levels and messages grow in step, so index 0 is the level of the "is added" line.
  EXPECT_EQ(log.levels[0], mlNotice);

  // The first OpenSession already made the module, so creating it explicitly is refused with a
  // warning and does not replace it.
  EXPECT_FALSE(registry.CreateInterfaceModule(nullptr, "DUMMYTB"));
  EXPECT_EQ(log.messages.back().second, "Interface DUMMYTB already exists.");
  EXPECT_EQ(log.levels.back(), mlWarning);
}

TEST(DeviceInterface, UnknownTypeIsNotFoundAndNotLoaded) {
  CaptureLog log;
  SDeviceInterface registry(nullptr);
  EXPECT_EQ(registry.OpenSession("X", "D", nullptr, 0), nullptr);
  EXPECT_EQ(registry.OpenSession("dummytb", "D", nullptr, 0), nullptr);  // names are case-sensitive
  // Each failed opening logs two lines, first the type lookup and then the device that asked,
  // which makes four for the two calls.
  EXPECT_THAT(
      log.messages,
      ElementsAre(Pair("SDeviceInterface", "Interface X was not found."),
                  Pair("SDeviceInterface", "Interface X for device D was not loaded."),
                  Pair("SDeviceInterface", "Interface dummytb was not found."),
                  Pair("SDeviceInterface", "Interface dummytb for device D was not loaded.")));
  EXPECT_EQ(log.levels[0], mlError);
  EXPECT_EQ(registry.GetInterfaceCount(), 0u);
}

TEST(DeviceInterface, ClosingASessionTwiceDestroysItOnce) {
  SDeviceInterface registry(nullptr);
  SInterfaceSession* a = registry.OpenSession("DUMMYTB", "A", nullptr, 0);
  SInterfaceSession* b = registry.OpenSession("DUMMYTB", "B", nullptr, 0);
  SInterface* module = registry.FindInterface("DUMMYTB");
  registry.CloseSession(a);
  registry.CloseSession(a);  // found nowhere: nothing happens (ASan catches a second delete)
  registry.CloseSession(nullptr);
  ASSERT_EQ(module->GetSessionCount(), 1u);
  // Sessions are indexed by position: b was second and moves to index 0 once a is gone.
  EXPECT_EQ(module->GetSession(0), b);
}

TEST(DeviceInterface, SessionsOpenAndCloseFromManyThreads) {
  SDeviceInterface registry(nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&registry, t] {
      for (int i = 0; i < 50; ++i) {
        SInterfaceSession* s = registry.OpenSession("DUMMYTB", "D" + std::to_string(t), nullptr, 0);
        SInterfaceSession* again = registry.OpenSession("DUMMYTB", "E", nullptr, 0);
        registry.CloseSession(s);
        registry.CloseSession(s);
        registry.CloseSession(again);
      }
    });
  }
  for (auto& th : threads) th.join();
  // The threads race to make the module on their first opening; a second module would show here as
  // 2.
  EXPECT_EQ(registry.GetInterfaceCount(), 1u);
  // 4 threads, 50 rounds and 2 openings a round make 400 sessions, and a close that got lost would
  // leave the count above 0.
  EXPECT_EQ(registry.FindInterface("DUMMYTB")->GetSessionCount(), 0u);
}

TEST(DeviceInterface, TestTypeComesBeforeTheBuiltInOfTheSameName) {
  SDeviceInterface registry(nullptr);
  // The test type has to be set before the opening, because the first opening of a name makes its
  // module.
  auto script = UseScriptedInterface(registry, "DUMMYTB");
  auto* session = dynamic_cast<SScriptedSession*>(registry.OpenSession("DUMMYTB", "D", nullptr, 0));
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(&session->Script(), script.get());
}

TEST(DummyTB, LogsEveryWriteVerbatimAndItsInstrumentAnswers) {
  CaptureLog log;
  SDeviceInterface registry(nullptr);
  auto* session =
      dynamic_cast<STextBasedInterfaceSession*>(registry.OpenSession("DUMMYTB", "D", nullptr, 3));
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(session->IsOpen());
  EXPECT_EQ(session->GetNumber(), 0);
  // Opening logs lines of its own, so both lists are emptied together to make index 0 the first
  // write.
  log.messages.clear();
  log.levels.clear();

  // The %d has to arrive unchanged, which it would not if the text were used as a format string.
  EXPECT_TRUE(session->WriteString("SET 50%d"));
  EXPECT_EQ(session->QueryString("SET?"), "50%d\n");
  EXPECT_EQ(session->QueryInt("VAL?", -1), 0);
  EXPECT_THAT(log.messages, ElementsAre(Pair("DUMMYTB", "SET 50%d"), Pair("DUMMYTB", "SET?"),
                                        Pair("DUMMYTB", "VAL?")));
  EXPECT_EQ(log.levels[0], mlNotice);

  // Only the two text keys are known to it.
  EXPECT_NE(session->DefineConfigKey("TextWriteProc", "LF", "", false), nullptr);
  EXPECT_EQ(session->DefineConfigKey("IP", "1.2.3.4", "", false), nullptr);
  EXPECT_TRUE(session->WriteString("X"));
  // The key acts from the next write on: the line now ends in a line feed, while "SET 50%d" above
  // was logged without one.
  EXPECT_EQ(log.messages.back().second, "X\n");
}

}  // namespace
