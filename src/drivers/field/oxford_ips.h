#pragma once
// "OxfordIPS": the Oxford Instruments IPS120-10 superconducting-magnet supply
// on a GPIB text session ("EMVISA"). Opening reads the identification
// ("V"); closing sets the supply to hold ("A0"). The field is read from the
// supply's output current, so monitoring and the sweep controller's set-ups
// see the supply; the driver has no ramp command of its own.
//
// The supply answers every command without the "$" prefix, the activity
// commands too: each command here is one exchange (command and reply) of
// the session, so no reply is left over to answer the next query.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "drivers/field/field_feedback_sweep.h"
#include "framework/text_instrument.h"

class SOxfordIPS : public STextDriver<SFieldFeedbackSweep> {
public:
  // The output current, in A, as the supply's parameter list numbers it; not
  // checked against an IPS120 manual here.
  static constexpr uint8_t kOutputCurrentParameter = 16;
  static constexpr int32_t kActivityHold = 0;
  static constexpr int32_t kActivityCount = 4;

  SOxfordIPS(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SOxfordIPS() override;

  // Stops the sweep work, then holds the supply and lets its session go.
  void Close() override;
  // The output current converted to unit; an output that cannot be read is
  // not valid and the last good reading is returned.
  double ReadField(uint8_t unit, bool& valid) override;
  // The output current converted to unit. The supply has no heater and no
  // status of its own here: the sweep base's answers stand for those.
  bool ReadOutput(double& value, uint8_t unit) override;

  // Sends "R <n>"; false (a device failure, value untouched) when the
  // reply is not "R" and a number.
  bool ReadParameter(uint8_t parameter, double& value);
  // Codes 0..3 send "A0".."A3" and take the supply's answer; any other code
  // sends nothing and gives false.
  bool SetActivity(int32_t code);

protected:
  // The field read at the first opening.
  bool Opened(bool again) override;

private:
  std::atomic<double> lastCurrent_{0.0};  // A
};
