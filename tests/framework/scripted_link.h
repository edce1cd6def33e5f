#pragma once
// A text link over a scripted session of a probe device.
#include <gtest/gtest.h>

#include <memory>

#include "device_test_util.h"
#include "framework/device_interface.h"
#include "framework/scripted_session.h"
#include "framework/text_link.h"
#include "test_support.h"

class ScriptedLinkTest : public ::testing::Test {
protected:
  void SetUp() override {
    script = UseScriptedInterface(registry, "SCRIPT");
    session = dynamic_cast<SScriptedSession*>(registry.OpenSession("SCRIPT", "Dev", nullptr, 0));
    ASSERT_NE(session, nullptr);
    link.SetSession(session);
  }

  CaptureLog log;
  SDeviceInterface registry{nullptr};
  std::shared_ptr<SScript> script;
  SScriptedSession* session = nullptr;
  ProbeDevice device;
  STextLink link{device};
};
