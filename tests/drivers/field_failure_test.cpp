// A field controller whose instrument fails an exchange: the failure is the
// device's, kept for the run loop (which stops a run on it) and logged once
// at error level with the command and the reason.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "drivers/field/cryo_sms.h"
#include "drivers/field/er032m.h"
#include "drivers/field/fra_fld.h"
#include "drivers/field/oxford_ips.h"
#include "drivers/field_test_util.h"
#include "framework/scripted_bus.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

struct FailureCase {
  const char* Name;
  const char* Interface;
  FieldKeys Keys;
  // Scripts the opening and opens the device on the bus.
  std::function<std::unique_ptr<SDevice>(ScriptedBus&)> Make;
  // Scripts the failure and runs the operation that meets it.
  std::function<void(SDevice&, SScript&)> Fail;
  const char* Failure;  // the kept failure begins with this
};

TEST(FieldControllerFailures, AFailedReplyIsTheDevicesFailureForTheRunLoop) {
  const std::vector<FailureCase> cases = {
      {"OxfordIPS",
       "EMVISA",
       {},
       [](ScriptedBus& b) {
         b.script->Reply("V", "IPS120-10  Version 3.07");
         b.script->Reply("A0", "A");
         return b.Open<SOxfordIPS>();
       },
       [](SDevice& d, SScript& s) {
         s.Reply("R 16", "E");  // the supply refuses the reading
         bool valid = true;
         dynamic_cast<SOxfordIPS&>(d).ReadField(SFieldController::kUnitT, valid);
         EXPECT_FALSE(valid);
       },
       "'R 16' failed: unreadable reply 'E'"},
      {"CRYOSMSxxx",
       "EMVISA",
       {},
       [](ScriptedBus& b) {
         b.script->Reply("T 1", "12:00:00 UNITS: TESLA");
         b.script->AcceptOthers();
         return b.Open<SCryoSMSxxx>([](SCryoSMSxxx& c) { c.SetSettleTime(0ms); });
       },
       [](SDevice& d, SScript& s) {
         s.Reply("SR 0.5", "12:00:05 RAMP TARGET: MID");
         double v = 0.5;
         EXPECT_FALSE(dynamic_cast<SCryoSMSxxx&>(d).SetParameter(SCryoSMSxxx::kSetRampRate, v));
       },
       "'SR 0.5' failed: the reply '12:00:05 RAMP TARGET: MID' does not hold the setting"},
      {"ER032M",
       "NIVISA",
       {{"Unit", "T"}},
       [](ScriptedBus& b) {
         b.script->Accept("MO0");
         b.script->Accept("CF3200\rSW500");
         return b.Open<SER032M>([](SER032M& e) {
           e.SetStatusPolling(20, 1ms);
           e.SetRemoteModeWait(0ms);
         });
       },
       [](SDevice& d, SScript& s) {
         s.Accept("CF3500");
         s.Reply("LE", "\x15?");  // not a status
         SInputCommand set(&d, SER032M::kCenterField, 1, kActionSet, 0.35, nullptr, 1);
         EXPECT_THROW(d.DoCommand(set, false), SError);
         // One poll: a status that did not come is not asked again.
         const auto writes = s.Writes();
         EXPECT_EQ(std::count(writes.begin(), writes.end(), "LE"), 1);
       },
       "'LE' failed: unreadable reply '\\x15?'"},
      {"FRAFLD",
       "COMMON",
       {{"Unit", "G"}, {"Current2Field", "0.0001 T/A"}},
       [](ScriptedBus& b) { return b.Open<SFraFLD>(); },
       [](SDevice& d, SScript& /*s*/) {
         // The code's bytes are not taken by the bus: the field keeps its value.
         auto& fra = dynamic_cast<SFraFLD&>(d);
         const double before = fra.GetPropImage(SFieldController::kField)->GetValue();
         fra.SetField(5.0, SFieldController::kUnitG);
         EXPECT_EQ(fra.GetPropImage(SFieldController::kField)->GetValue(), before);
       },
       "'field code 0x"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ScriptedBus bus(c.Interface, "Field");
    bus.KeyValues(c.Keys);
    std::unique_ptr<SDevice> device = c.Make(bus);
    ASSERT_EQ(device->GetState(), SDeviceImage::kStateIdle);
    device->TakeCommandFailure();  // what the opening met is a run start's to clear
    CaptureLog log;
    c.Fail(*device, *bus.script);
    const std::string failure = device->TakeCommandFailure();
    EXPECT_EQ(failure.rfind(c.Failure, 0), 0u) << failure;
    int logged = 0;
    for (const std::string& line : log.Texts(mlError))
      if (line.find(failure) != std::string::npos) ++logged;
    EXPECT_EQ(logged, 1) << failure;
    device.reset();
    bus.ExpectEveryReplyUsed();
  }
}

}  // namespace
