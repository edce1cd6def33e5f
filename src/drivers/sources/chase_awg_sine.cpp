/*
 * Plays a sine on a Chase AWG board by choosing the samples per period first and then asking for a
 * clock of that number times the frequency, instead of rounding the period to a fixed clock.
 * DoCommand stops the board, lets a setter rebuild and upload the segment, and arms the board
 * again. Amplitude and phase changes go through SetFrequency with force set, since the samples are
 * computed there. Without a session, amplitude and phase are kept but nothing is uploaded.
 */
#include "drivers/sources/chase_awg_sine.h"

#include <array>
#include <cmath>
#include <limits>

#include "core/mail_box.h"
#include "drivers/device_groups.h"
#include "drivers/sources/chase_board_driver.h"
#include "framework/device_interface.h"

namespace {

constexpr const char* kChaseAwgSineInterface = "CHASEAWG";
constexpr const char* kChaseAwgSineDescription =
    "Chase Scientific AWG1000 1Gs/s 12-bit single channel AWG";
constexpr const char* kChaseAwgSineVersion = "1.0";
constexpr const char* kChaseAwgSineClockKey = "Clock";
constexpr const char* kChaseAwgSineClockDefault = "850 MHz";
constexpr const char* kChaseAwgSineAbout =
    "Sine wave generator.\n"
    "One or several periods of sine is calculated keeping number of points per segment Mx64. "
    "The clock is tunned to match wanted frequency. The AWG is triggered externally on the "
    "beginning of sequence (bos pulse).\n"
    "Initial clock frequency <Clock>=64xNx1E6 in Hz; N=14,15 \n";
constexpr int32_t kAccess = 0x22;  // writable, synchronous

constexpr int32_t kChaseAwgSineModeStop = 0;
constexpr int32_t kChaseAwgSineModeArmed = 2;

// Points per period tried in turn; 1 when even 2 × f reaches the limit.
constexpr int32_t kPointsPerPeriod[] = {256, 128, 64, 32, 16, 8, 4, 2};
// Every entry of kPointsPerPeriod below this value divides it, so the loop that adds periods lands
// on exactly 64 samples. An entry such as 48 would give 96 and break the multiple of 64.
constexpr int32_t kShortestSegment = 64;
constexpr double kMaxMillivolts = 450.0;
constexpr uint32_t kFillBlock = 16384;
constexpr int32_t kFillBlocks = 64;
// Record 0 plays for about this share of the repetition time.
constexpr double kLeadShare = 0.1;

// One row per numeric property. The constructor adds the rows in order and DoCommand hands its
// codes to GetProperty, so the rows have to stay in the order of the class's enum.
struct SPropSpec {
  const char* Name;
  const char* Unit;
  double Min, Max, Step, MinStep;
  int32_t Digits;
  double Default;
};
constexpr SPropSpec kValueProps[] = {
    {"Frequency", "Hz", 1e6, 500e6, 1000, 1, 0, 10e6},
    {"Amplitude", "mV", 0, 450, 10, 0.1, -1, 100},
    {"Phase", "deg", 0, 360, 10, 0.1, -1, 0},
};

}  // namespace

SChaseAWGAWG::SChaseAWGAWG(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SDevice(name, ini, registry) {
  SetDescription(kChaseAwgSineDescription);
  SetVersion(kChaseAwgSineVersion);
  InterfaceModules().emplace_back(kChaseAwgSineInterface);
  for (const SPropSpec& p : kValueProps) {
    SDeviceProp* prop = AddProperty(kGroup, p.Name, p.Unit, kAccess);
    prop->SetRange(p.Min, p.Max, true);
    prop->SetIncrements(p.Step, p.MinStep, p.Digits);
    prop->SetValue(p.Default);
  }
  SDeviceProp* trigger = AddProperty(kGroup, "Trigger", "", kAccess);
  trigger->AddListItem("Internal");
  trigger->AddListItem("External");
  trigger->SetValue(1);
  SDeviceProp* edge = AddProperty(kGroup, "TriggerEdge", "", kAccess);
  edge->AddListItem("Falling");
  edge->AddListItem("Rising");
  edge->SetValue(1);
  ReadConfigKey(ini, kChaseAwgSineClockKey, kChaseAwgSineClockDefault);
}

SChaseAWGAWG::~SChaseAWGAWG() { SChaseAWGAWG::Close(); }

SConfigKey* SChaseAWGAWG::DefineConfigKey(std::string_view name, std::string_view value,
                                          std::string_view /*help*/) {
  if (!chase_driver::SameText(name, kChaseAwgSineClockKey)) return nullptr;
  clockFrequency_ =
      chase_driver::ParseClock(value, kDefaultClock, kChaseAwgSineClockDefault, GetName());
  return SDevice::DefineConfigKey(name, value, "Clock in Hz");
}

// Once a sine has been set, the clock shown is the tuned one and not the key's: 640 MHz for a sine
// of 10 MHz.
std::string SChaseAWGAWG::GetInfoText(int32_t kind, int32_t index) {
  return chase_driver::InfoText(SDevice::GetInfoText(kind, index) + "\n", session_ != nullptr,
                                kind == kInfoDevice, kChaseAwgSineAbout, clockFrequency_);
}

// Leaves the board stopped, with its memory refilled and the last sine uploaded again; arming is
// left to DoCommand. The upload is forced because the frequency has not changed, and before the
// first frequency it does nothing.
void SChaseAWGAWG::ChangeMode(int8_t state) {
  SDevice::ChangeMode(state);
  if (!session_) return;
  ResetToIdle();
  FillMemory(fillValue_);
  SetFrequency(lastFrequency_, true);
}

void SChaseAWGAWG::ResetToIdle() {
  const auto board = SCHAWG::HoldBoard();
  if (session_) session_->Lib.SetTriggerMode(kChaseAwgSineModeStop, 0);
}

void SChaseAWGAWG::LoadSettings(SIniFileEx* ini) {
  if (session_ && GetDeviceInterface()) GetDeviceInterface()->CloseSession(session_);
  session_ = nullptr;
  // An early return below leaves this error state, in which DoCommand drops its commands.
  SetState(kStateDeviceError);
  SDeviceInterface* registry = GetDeviceInterface();
  if (!registry) return;
  session_ =
      dynamic_cast<SCHAWG*>(registry->OpenSession(kChaseAwgSineInterface, GetName(), ini, 0));
  if (!session_) return;
  // FillMemory takes the board again while this hold lasts, and DoCommand nests the same way
  // through SetFrequency, so HoldBoard has to allow nesting on one thread.
  const auto board = SCHAWG::HoldBoard();
  session_->Lib.SetTriggerMode(kChaseAwgSineModeStop, 0);
  session_->Lib.SetClock(clockFrequency_);
  fillValue_ = kZero;
  FillMemory(fillValue_);
  SetState(kStateIdle);
  SDevice::LoadSettings(ini);
}

void SChaseAWGAWG::Close() {
  if (session_ && GetDeviceInterface()) GetDeviceInterface()->CloseSession(session_);
  session_ = nullptr;
  SDevice::Close();
}

void SChaseAWGAWG::DoCommand(SInputCommand& command, bool /*discard*/) {
  command.Done = 1;
  if (GetState() <= kStateDeviceError || !session_) return;
  const auto board = SCHAWG::HoldBoard();
  session_->Lib.SetTriggerMode(kChaseAwgSineModeStop, 0);
  switch (command.Code) {
    case kFrequency:
      if (SetFrequency(command.Value, false)) GetProperty(kFrequency)->SetValue(command.Value);
      break;
    case kAmplitude:
      if (SetAmplitude(command.Value)) GetProperty(kAmplitude)->SetValue(command.Value);
      break;
    case kPhase:
      SetPhase(command.Value);
      GetProperty(kPhase)->SetValue(command.Value);
      break;
    case kTrigger:
    case kTriggerEdge: GetProperty(command.Code)->SetListIndex(command.Value); break;
    default: break;
  }
  session_->Lib.SetTriggerMode(kChaseAwgSineModeArmed, 0);
}

bool SChaseAWGAWG::SetAmplitude(double millivolts) {
  // Scales 0 to 450 mV onto codes 0 to 2047, rounding up: 100 mV gives 454.9 and so 455. The upper
  // bound keeps the trough of the sine from falling below code 0, and the negated test also
  // refuses NaN.
  const double code = std::ceil(millivolts / kMaxMillivolts * kZero);
  if (!(code >= 0) || code > kZero) {
    SMailBox::Print(ServerLog, GetName(), mlError, "Amplitude exceeds maximal value");
    return false;
  }
  amplitudeCode_ = static_cast<uint16_t>(code);
  SetFrequency(lastFrequency_, true);
  return true;
}

void SChaseAWGAWG::SetPhase(double degrees) {
  phase_ = degrees;
  SetFrequency(lastFrequency_, true);
}

void SChaseAWGAWG::FillMemory(uint16_t value) {
  if (!session_) return;
  const auto board = SCHAWG::HoldBoard();
  std::vector<uint16_t> buffer(kFillBlock, value);
  for (int32_t j = 0; j < kFillBlocks; ++j)
    session_->Lib.WriteBlock(0, static_cast<int32_t>(kFillBlock) * j,
                             static_cast<int32_t>(kFillBlock), buffer.data());
}

bool SChaseAWGAWG::SetFrequency(double hz, bool force) {
  if (hz == lastFrequency_ && !force) return true;
  // No frequency yet: nothing to play.
  if (!session_ || (hz == 0 && force)) return true;
  // Fewer than two samples per period would play a constant level.
  if (!(hz > 0) || 2 * hz >= kClockLimit) {
    SMailBox::Printf(ServerLog, GetName(), mlError,
                     "Frequency %g Hz is refused: the board plays below %g Hz.", hz,
                     kClockLimit / 2);
    return false;
  }
  int32_t c = 1;
  // The first factor that keeps the clock below 896 MHz wins, which gives the most samples per
  // period. For 10 MHz, 256 and 128 are too fast and 64 gives 640 MHz; for 100 MHz the factor is 8
  // and the clock 800 MHz.
  for (int32_t candidate : kPointsPerPeriod)
    if (candidate * hz < kClockLimit) {
      c = candidate;
      break;
    }
  clockFrequency_ = c * hz;
  int32_t n = c;
  int32_t m = 1;
  // Short periods are repeated until the segment is long enough: 8 points per period end at m = 8
  // and n = 64. The segment holds whole periods, so it repeats without a jump.
  while (n < kShortestSegment) {
    ++m;
    n = c * m;
  }
  const auto board = SCHAWG::HoldBoard();
  session_->Lib.SetClock(clockFrequency_);
  lastFrequency_ = hz;
  SMailBox::Printf(ServerLog, GetName(), mlDetail, "Clock %g, pointsPerSegment %d", clockFrequency_,
                   n);
  // How many segments fill a tenth of the stored repetition time. A stored value of 0.001 with a
  // 640 MHz clock and 64 points gives about 1000. NaN or a count too large for int32_t becomes 0
  // below.
  const double repeats =
      std::floor(kLeadShare * static_cast<double>(GetStoredValue()) * clockFrequency_ / n);
  // Both records point into this vector, so it has to live until CreateSegments has returned.
  std::vector<uint16_t> samples = chase_driver::SineSamples(n, m, n, kZero, amplitudeCode_, phase_);
  std::array<SCHAWG::AWGSegment, 2> records = chase_driver::LeadInRecords(
      samples.data(), static_cast<uint32_t>(n),
      repeats > 0 && repeats < std::numeric_limits<int32_t>::max() ? static_cast<uint32_t>(repeats)
                                                                   : 0,
      kZero);
  try {
    session_->Lib.CreateSegments(2, records.data());
  } catch (...) {
    SMailBox::Print(ServerLog, GetName(), mlError, "Error in AWG1200_CreateSegments(...)");
  }
  return true;
}
