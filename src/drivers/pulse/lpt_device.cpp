/*
 * Drives eight parallel-port data lines as separately switched pins and reads them back on
 * request. Commands enter at DoCommand, which hands pin codes to SetPin; that changes one bit of
 * pinState_ and has Write put the whole byte on the port. pinState_ holds logical levels and
 * polarity is applied only in Write, so a new polarity needs just another Write. Pulses and
 * handshakes run to their end inside SetPin and hold the calling thread meanwhile. LoadSettings
 * must have obtained a session first, or DoCommand turns commands away.
 */
#include "drivers/pulse/lpt_device.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>

#include "core/counter_event.h"
#include "core/mail_box.h"
#include "core/units.h"
#include "drivers/device_groups.h"
#include "framework/device_interface.h"
#include "interfaces/lpt_binary.h"

namespace {

constexpr const char* kLptDeviceInterface = "LPTBIN";
constexpr const char* kTimeOutKey = "TimeOut";
constexpr const char* kTimeOutHelp = "TimeOut [fu handshake timeout in s]";
// In the order of the kMode values, since a pin's value is its index in this list.
constexpr const char* kModes[] = {"off", "on", "pulse", "handshake"};
// Saved; the pins are also readable.
constexpr int32_t kSettingAccess = 2;
constexpr int32_t kPinAccess = 3;
constexpr uint32_t kAllLines = 0xFF;

using Clock = std::chrono::steady_clock;

// Sleeps to shortly before t, then spins the rest, so the edge is on time
// without holding a core for the whole wait.
void WaitUntil(Clock::time_point t) {
  const Clock::time_point spinFrom = t - SLPTdevice::kSpin;
  if (Clock::now() < spinFrom) std::this_thread::sleep_until(spinFrom);
  while (Clock::now() < t) {}
}

// A non-finite time counts as 0, and the clamp to an hour keeps the duration cast in range.
Clock::time_point After(double seconds) {
  const double s = std::isfinite(seconds) ? std::clamp(seconds, 0.0, 3600.0) : 0.0;
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Rounds to the nearest mode, halves upward: 1.5 gives 2 (pulse), while 3.5 gives 4 and so -1, as
// does anything non-finite.
int32_t Mode(double value) {
  if (!std::isfinite(value)) return -1;
  const double m = std::floor(value + 0.5);
  return m >= 0.0 && m <= static_cast<double>(SLPTdevice::kModeHandshake) ? static_cast<int32_t>(m)
                                                                          : -1;
}

}  // namespace

SLPTdevice::SLPTdevice(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SDevice(name, ini, registry) {
  SetDescription("Parallel port (LPT)");
  SetVersion("1.1 beta");
  InterfaceModules().emplace_back(kLptDeviceInterface);
  // Properties are looked up by index, so they must be added in the order of kPulse, kPolarity,
  // kFirstPin.
  SDeviceProp* pulse = AddProperty(kGroup, "Pulse", "s", kSettingAccess);
  pulse->SetRange(0.0, 1.0, true);
  pulse->SetIncrements(0.01, 0.001, -3);
  pulse->SetValue(0.0);
  SDeviceProp* polarity = AddProperty(kGroup, "Polarity", "s", kSettingAccess);
  polarity->AddListItem("Positive");
  polarity->AddListItem("Negative");
  polarity->SetValue(kPositive);
  for (int32_t pin = 0; pin < kPinCount; ++pin) {
    SDeviceProp* prop = AddProperty(kGroup, "pin" + std::to_string(pin), "", kPinAccess);
    for (const char* mode : kModes) prop->AddListItem(mode);
    prop->SetValue(kModeOff);
  }
  ReadConfigKey(ini, kTimeOutKey, "10s");
}

SLPTdevice::~SLPTdevice() { SLPTdevice::Close(); }

void SLPTdevice::ReleaseSession() { CloseHeldSession(session_); }

SConfigKey* SLPTdevice::DefineConfigKey(std::string_view name, std::string_view value,
                                        std::string_view /*help*/) {
  if (name == kTimeOutKey) {
    // Fractions of a second are dropped: 2.7 s becomes 2, and 0.5 s becomes 0, which leaves
    // AwaitHandshake a single look at the status.
    const long double s = std::trunc(ParseValueWithUnitOr(value, "s", 0.1));
    const int32_t seconds =
        std::isfinite(s) ? static_cast<int32_t>(std::clamp<long double>(s, 0, kMaxTimeOut)) : 0;
    timeOut_.store(seconds);
    return SDevice::DefineConfigKey(name, FormatWithPrefix(seconds, "s", 1, -3, true),
                                    kTimeOutHelp);
  }
  return DefineSessionKey(session_, name, value);
}

void SLPTdevice::LoadSettings(SIniFileEx* ini) {
  // Set first, so that the early return without a session leaves the device in a state DoCommand
  // refuses.
  SetState(kStateCommError);
  ReleaseSession();
  session_ = dynamic_cast<SLPTBinary*>(OpenBusSession(kLptDeviceInterface, ini));
  if (!session_) return;
  SetState(kStateDeviceError);
  CopySessionKeys(*session_);
  // A port that could not be opened or claimed is a device error.
  SetState(session_->IsOpen() ? kStateIdle : kStateDeviceError);
  SDevice::LoadSettings(ini);
}

void SLPTdevice::Close() {
  ReleaseSession();
  SDevice::Close();
}

void SLPTdevice::Write() {
  if (!session_) return;
  const bool inverted = GetProperty(kPolarity)->GetListIndex() == kNegative;
  const uint32_t pins = pinState_.load();
  // Pins 0x05 go out as 0x05, or as 0xFA when inverted; the mask drops the upper bits that ~ sets.
  session_->WriteData(static_cast<int32_t>(inverted ? ~pins & kAllLines : pins));
}

bool SLPTdevice::AwaitHandshake() {
  const auto deadline = Clock::now() + std::chrono::seconds(timeOut_.load());
  for (;;) {
    // Read before the deadline is checked, so a handshake arriving during the last sleep still
    // counts.
    if (session_->ReadStatus() != 0) return true;
    const int8_t state = GetState();
    // An abandoned wait returns true as well, so that stopping a run logs no time-out.
    if ((state != kStateTune && state != kStateRun) || IsBeingDeleted()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_until(std::min(now + kPollPeriod, deadline));
  }
}

void SLPTdevice::SetPin(int32_t pin, double value, SInputCommand& command, bool discard) {
  SDeviceProp* prop = GetProperty(kFirstPin + pin);
  const uint32_t bit = 1u << pin;
  // Cleared in memory only: a pin that is on and set on again shows no gap, as the bit is back
  // before Write.
  pinState_.fetch_and(~bit);
  const int32_t mode = Mode(value);
  switch (mode) {
    case kModeOff:
      Write();
      prop->SetValue(kModeOff);
      break;
    case kModeOn:
      pinState_.fetch_or(bit);
      Write();
      prop->SetValue(kModeOn);
      break;
    case kModePulse: {
      pinState_.fetch_or(bit);
      Write();
      WaitUntil(After(GetProperty(kPulse)->GetValue()));
      pinState_.fetch_and(~bit);
      Write();
      prop->SetValue(kModeOff);
      break;
    }
    case kModeHandshake: {
      pinState_.fetch_or(bit);
      Write();
      WaitUntil(Clock::now() + kStrobe);
      pinState_.fetch_and(~bit);
      Write();
      // A discarded command still sends its strobe but skips the wait; a time-out is logged and
      // the pin ends as off all the same.
      if (!discard && !AwaitHandshake())
        SMailBox::Printf(ServerLog, GetName(), mlError, "pin%d: no handshake within %d s.",
                         static_cast<int>(pin), static_cast<int>(timeOut_.load()));
      if (command.Counter) command.Counter->ExtendDeadline(GetProperty(kPulse)->GetValue());
      prop->SetValue(kModeOff);
      break;
    }
    default: break;  // nothing sent; the pin counts as off from now on
  }
}

void SLPTdevice::DoCommand(SInputCommand& command, bool discard) {
  const int8_t state = GetState();
  // AwaitHandshake and the read below use session_ unchecked and rely on this test.
  if (state == kStateDisabled || state == kStateCommError || state == kStateDeviceError ||
      !session_) {
    command.Done = 1;
    return;
  }
  const int32_t code = command.Code;
  if (code == GetDataCommand) {
    // One read serves all pins, so their values belong to the same moment.
    const int32_t lines = session_->ReadData();
    for (int32_t pin = 0; pin < kPinCount; ++pin) {
      if (!GetProperty(kFirstPin + pin)->readActive) continue;
      double bit = (lines >> pin) & 1;
      StreamArray(kFirstPin + pin, 0, &bit, 1, 1, 0.0);
    }
    return;
  }
  if (command.Action != kActionSet) return;
  if (code == kPulse) {
    GetProperty(kPulse)->SetValue(command.Value);
  } else if (code == kPolarity) {
    // Stored before Write, which takes the polarity from the property.
    GetProperty(kPolarity)->SetValue(command.Value);
    // The pins keep their meaning: an active pin stays active.
    Write();
  } else if (code >= kFirstPin && code < kFirstPin + kPinCount) {
    SetPin(code - kFirstPin, command.Value, command, discard);
  }
}
