/*
 * Plays a sine on a Chase DA board at a fixed sample clock: the period is rounded down to whole
 * samples, so the frequency played can lie above the one asked for. DoCommand decides from the
 * device state whether the board is to be armed after the load; SetFrequency uploads the samples
 * and acts on that decision. LoadSettings must have opened the session and set the clock before a
 * command is accepted.
 */
#include "drivers/sources/chase_da_sine.h"

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "core/mail_box.h"
#include "core/units.h"
#include "drivers/device_groups.h"
#include "drivers/sources/chase_board_driver.h"
#include "framework/device_interface.h"

namespace {

constexpr const char* kChaseDaSineInterface = "CHASEDA";
constexpr const char* kChaseDaSineDescription = "Chase Scientific DAxxxx 12-bit AWGs";
constexpr const char* kChaseDaSineVersion = "1.0";
constexpr const char* kChaseDaSineClockKey = "Clock";
constexpr int32_t kChaseDaSineAccess = 0x22;  // writable, synchronous
constexpr int32_t kChaseDaSineModeStop = 0;
constexpr int32_t kChaseDaSineModeArmed = 2;
constexpr int32_t kZero = 2047;
constexpr const char* kChaseDaSineAbout =
    "Sine wave generator.\n"
    "One or several periods of sine is calculated keeping number of points                "
    "per segment Mx64. The AWG is triggered by RF pulse.\n";

}  // namespace

SChaseAWGDA::SChaseAWGDA(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SDevice(name, ini, registry) {
  SetDescription(kChaseDaSineDescription);
  SetVersion(kChaseDaSineVersion);
  InterfaceModules().emplace_back(kChaseDaSineInterface);
  SDeviceProp* f = AddProperty(kGroup, "Frequency", "Hz", kChaseDaSineAccess);
  f->SetRange(1e6, 300e6, true);
  f->SetIncrements(1000, 1, 0);
  f->SetValue(10e6);
  ReadConfigKey(ini, kChaseDaSineClockKey, "300 MHz");
}

SChaseAWGDA::~SChaseAWGDA() { SChaseAWGDA::Close(); }

SConfigKey* SChaseAWGDA::DefineConfigKey(std::string_view name, std::string_view value,
                                         std::string_view /*help*/) {
  if (!chase_driver::SameText(name, kChaseDaSineClockKey)) return nullptr;
  const long double nan = std::numeric_limits<long double>::quiet_NaN();
  // Rounds to whole hertz, so 299999999.6 becomes 300000000. Unreadable text stays NaN through the
  // rounding and takes the default, as does a value outside 1 to the uint32_t maximum.
  const long double hz = std::floor(ParseValueWithUnitOr(value, "Hz", nan) + 0.5L);
  clockFrequency_ = std::isfinite(hz) && hz >= 1 && hz <= std::numeric_limits<uint32_t>::max()
                        ? static_cast<uint32_t>(hz)
                        : kDefaultClock;
  return SDevice::DefineConfigKey(name, value, "Clock in Hz");
}

std::string SChaseAWGDA::GetInfoText(int32_t kind, int32_t index) {
  return chase_driver::InfoText(SDevice::GetInfoText(kind, index) + "\n", session_ != nullptr,
                                kind == kInfoDevice, kChaseDaSineAbout, clockFrequency_);
}

// Stops the board at each mode change; the next accepted frequency command in tune or run arms it
// again.
void SChaseAWGDA::ChangeMode(int8_t state) {
  SDevice::ChangeMode(state);
  SMailBox::Print(ServerLog, GetName(), mlNotice, "StartSetup");
  if (session_) Reset();
}

void SChaseAWGDA::LoadSettings(SIniFileEx* ini) {
  SChaseAWGDA::Close();
  // The state tells how far the opening got: this one until a session exists, kStateDeviceError
  // until the board is open, then idle. DoCommand drops its commands in the first two.
  SetState(kStateCommError);
  SDeviceInterface* registry = GetDeviceInterface();
  if (!registry) return;
  session_ =
      dynamic_cast<SChaseDA*>(registry->OpenSession(kChaseDaSineInterface, GetName(), ini, 0));
  if (!session_) return;
  SetState(kStateDeviceError);
  // Copied before the open check, so the interface's keys are present even when the board did not
  // open.
  for (std::size_t i = 0; i < session_->GetConfigKeyCount(); ++i)
    CopyConfigKey(*session_->GetConfigKey(static_cast<int32_t>(i)));
  if (!session_->IsOpen()) return;
  SMailBox::Print(ServerLog, GetName(), mlWarning, "InitDevice");
  Reset();
  SetClock(clockFrequency_);
  SetState(kStateIdle);
  SDevice::LoadSettings(ini);
}

void SChaseAWGDA::Close() {
  if (session_ && GetDeviceInterface()) GetDeviceInterface()->CloseSession(session_);
  session_ = nullptr;
  SDevice::Close();
}

// The flag has to change together with the trigger mode, here and in Arm, because SetFrequency
// reads it to decide whether to stop the board before an upload.
void SChaseAWGDA::Reset() {
  if (!session_) return;
  session_->Lib.SetTriggerMode(kBoard, kChaseDaSineModeStop, 0);
  armed_ = false;
  SMailBox::Print(ServerLog, GetName(), mlWarning, "Reset::Stopped");
}

void SChaseAWGDA::Arm() {
  if (!session_) return;
  session_->Lib.SetTriggerMode(kBoard, kChaseDaSineModeArmed, 0);
  armed_ = true;
  SMailBox::Print(ServerLog, GetName(), mlWarning, "Arm::Armed");
}

// Without a session it returns -1 and keeps the old value. Otherwise the stored clock follows the
// board, since SetFrequency derives the samples per period from it.
int32_t SChaseAWGDA::SetClock(uint32_t hz) {
  if (!session_) return -1;
  session_->Lib.SetClock(kBoard, static_cast<int32_t>(hz));
  SMailBox::Printf(ServerLog, GetName(), mlWarning, "::SetClock %d", static_cast<int>(hz));
  clockFrequency_ = hz;
  return 0;
}

void SChaseAWGDA::DoCommand(SInputCommand& command, bool /*discard*/) {
  // Every command ends here: one that cannot succeed must not come back.
  command.Done = 1;
  // Cleared for each command, so a choice made in tune or run cannot arm the board after a later
  // load in idle.
  armAfterLoad_ = false;
  if (GetState() <= kStateDeviceError || !session_) {
    SMailBox::Printf(ServerLog, GetName(), mlError,
                     "Command %d is dropped: the board is not ready.",
                     static_cast<int>(command.Code));
    return;
  }
  if (GetState() == kStateIdle) {
    SMailBox::Print(ServerLog, GetName(), mlWarning, "DoCommand::Stopping dmIdle");
    Reset();
  } else if (GetState() == kStateTune || GetState() == kStateRun) {
    armAfterLoad_ = true;
  }
  if (command.Code != kFrequency) return;
  if (command.Value == 0) {
    SMailBox::Print(ServerLog, GetName(), mlError, "A frequency of 0 Hz is refused.");
    return;
  }
  SMailBox::Printf(ServerLog, GetName(), mlWarning, "DoCommand::ptFrequency %g", command.Value);
  const double played = SetFrequency(command.Value);
  // The property shows the frequency played, not the one asked for, and keeps its old value after
  // a refusal or a failed upload.
  if (played > 0) GetProperty(kFrequency)->SetValue(played);
}

double SChaseAWGDA::SetFrequency(double hz) {
  if (!session_) return 0;
  // Whole samples per period: at a 300 MHz clock, 7 MHz gives 42.86 and so 42, and about 7.143 MHz
  // is returned. A zero, negative or NaN frequency, or one above the clock, gives less than 1 and
  // is refused before the stop below, so an armed board stays armed.
  const double pointsPerPeriod = hz > 0 ? std::floor(clockFrequency_ / hz) : 0;
  if (!(pointsPerPeriod >= 1)) {
    SMailBox::Printf(ServerLog, GetName(), mlError,
                     "Frequency %g Hz is refused: it must lie between 0 and the clock, %u Hz.", hz,
                     clockFrequency_);
    return 0;
  }
  const auto p = static_cast<int32_t>(pointsPerPeriod);
  // Full amplitude: the samples run from 0 to 4094 around 2047, which fits 12 bits.
  amplitudeCode_ = kZero;
  phase_ = 0;
  if (armed_) {
    SMailBox::Print(ServerLog, GetName(), mlWarning, "SetFrequency::Stopping");
    Reset();
  }
  SMailBox::Printf(ServerLog, GetName(), mlWarning,
                   "Clock %d, pointsPerSegment %d, periodsPerSegment %d, pointsPerPeriod %d",
                   static_cast<int>(clockFrequency_), kSegmentPoints, kSegmentPoints / p, p);
  std::vector<uint16_t> samples =
      chase_driver::SineSamples(kSegmentPoints, 1, p, kZero, amplitudeCode_, phase_);
  std::array<SChaseDA::AWGSegment, 2> records =
      chase_driver::LeadInRecords(samples.data(), kSegmentPoints, 0, kZero);
  for (const SChaseDA::AWGSegment& r : records)
    SMailBox::Printf(ServerLog, GetName(), mlWarning, "%d,%llu,%u,%u,%d,%d,%d,%d\n", r.Number,
                     static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(r.Data)), r.Points,
                     r.Repeats, r.BeginValue, r.EndValue, r.TriggerFlag, r.Next);
  std::string line;
  for (uint16_t s : samples) line += std::to_string(s) + " ";
  SMailBox::Print(ServerLog, GetName(), mlWarning, line);
  try {
    session_->Lib.CreateSegments(kBoard, 1, 2, records.data());
  } catch (...) {
    SMailBox::Print(ServerLog, GetName(), mlError,
                    "SetFrequency::Error in AWG_CreateSegments(...)");
    // The board stays stopped and lastFrequency_ keeps its old value, since both the assignment
    // and Arm come after a successful upload.
    return 0;
  }
  SMailBox::Print(ServerLog, GetName(), mlWarning, "SetFrequency::CreateSegments done");
  lastFrequency_ = hz;
  if (armAfterLoad_) {
    SMailBox::Print(ServerLog, GetName(), mlWarning, "SetFrequency::Arming");
    Arm();
  }
  return static_cast<double>(clockFrequency_) / p;
}
