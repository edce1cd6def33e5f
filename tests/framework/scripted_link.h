#pragma once
// A text link over a scripted session of a probe device.
#include <gtest/gtest.h>

#include "device_test_util.h"
#include "framework/scripted_bus.h"
#include "framework/text_link.h"
#include "test_support.h"

class ScriptedLinkTest : public ::testing::Test, protected ScriptedBus {
protected:
  ScriptedLinkTest() : ScriptedBus("SCRIPT", "Dev") {}

  void SetUp() override {
    session = OpenSession();
    ASSERT_NE(session, nullptr);
    link.SetSession(session);
  }

  CaptureLog log;
  SScriptedSession* session = nullptr;
  ProbeDevice device;
  STextLink link{device};
};
