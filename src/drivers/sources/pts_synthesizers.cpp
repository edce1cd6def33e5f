/*
 * Controls two synthesizers by different routes. For SPTSGPIB a table row per property holds the
 * command text, range and conversions; DoCommand uses the command code as both property index and
 * row and leaves the sending to SetRowProperty. SPTS160USB has a single frequency property:
 * DoCommand passes the value to WriteFrequency, which checks it, has PTS160Frame encode nine bytes
 * and sends them in three parts. What WriteFrequency returns becomes the property's value, so a
 * refused or failed request leaves the old one. Both need an open session before commands have an
 * effect.
 */
#include "drivers/sources/pts_synthesizers.h"

#include <algorithm>
#include <cmath>

#include "core/mail_box.h"
#include "drivers/device_groups.h"
#include "framework/device_interface.h"
#include "framework/property_rows.h"
#include "framework/text_session.h"

namespace {

constexpr const char* kPtsSynthesizersVersion = "0.8 alpha";

// ------------------------------------------------------------------ PTS 310 on GPIB

constexpr const char* kGpibDescription =
    "Programmed Test Sources Inc, PTS 310 Frequency Synthesizer (through GPIB)";
constexpr SCommandRow kStartUp[] = {
    {.Command = "F000000000\nA0\nD?00\n"}};  // frequency 0, attenuation 0, phase 0
constexpr SCommandRow kGoodbye[] = {{.Command = "\x01"}};
constexpr STextOpening kGpibOpening = {.Interface = "EMVISA",
                                       .TransferMode = 1,
                                       .Commands = kStartUp,
                                       .Closing = kGoodbye,
                                       .FailedState = SDeviceImage::kStateDeviceError};
constexpr int32_t kPowerItems = 10;  // 13 dBm down to 4 dBm
constexpr int32_t kTopPowerDbm = 13;
constexpr double kPhaseStep = 90;
constexpr int32_t kMaxPhaseStep = 3;
// The phase digit is the character at 15 - q of this table.
constexpr char kPhaseDigits[] = "0123456789:;<=>?";
constexpr int32_t kLastPhaseDigit = 15;

// Cuts towards zero, so 1000000.9 becomes 1000000 and the integer cast in WholeText loses nothing
// further.
double PtsSynthesizersWhole(double value) { return std::trunc(value); }
std::string WholeText(double value) { return std::to_string(static_cast<int64_t>(value)); }
// The 0.005 tolerates angles up to 0.45 degrees below a step: 89.6 gives step 1, 89.5 still gives
// 0. The clamp keeps the result within 0 to 3, so PhaseDigit stays inside its table.
int32_t PhaseSteps(double degrees) {
  return std::clamp(static_cast<int32_t>(std::floor(degrees / kPhaseStep + 0.005)), 0,
                    kMaxPhaseStep);
}
// Gives the angle of the step that is sent, so a request for 100 degrees becomes 90.
double WholeSteps(double degrees) { return PhaseSteps(degrees) * kPhaseStep; }
// The table is read from its end: 0 degrees gives '?', as in the start-up command, 90 gives '>'
// and 270 gives '<'.
std::string PhaseDigit(double degrees) {
  return std::string(1, kPhaseDigits[kLastPhaseDigit - PhaseSteps(degrees)]);
}

// Property index = row. Values within the range first, so that the digit is
// always one of the table's and the synthesizer gets what the property shows.
constexpr SPropertyRow kPtsSynthesizersRows[] = {
    {.Name = "Frequency",
     .Set = "F{}",
     .Range = {100000, 310000000, 10000, 0.1, 4},
     .Unit = "Hz",
     .Quantize = PtsSynthesizersWhole,
     .Format = WholeText},
    {.Name = "Power",
     .Set = "A{}",
     .Unit = "dBm",
     .Quantize = PtsSynthesizersWhole,
     .Format = WholeText},
    {.Name = "Phase",
     .Set = "D{}00",
     .Range = {0, 270, kPhaseStep, kPhaseStep, 1},
     .Unit = "deg",
     .Quantize = WholeSteps,
     .Format = PhaseDigit},
};
// Must match the position of "Power" in the table above, because the constructor attaches the dBm
// list to the property with this index.
constexpr int32_t kPowerRow = 1;

// ------------------------------------------------------------------ PTS D160 on USB

constexpr const char* kUsbInterface = "FTDTBI";
constexpr const char* kUsbDescription =
    "Programmed Test Sources inc, PTS D160 Frequency Synthesizer";
constexpr int32_t kUsbAccess = 0x23;
// The accepted maximum lies above the property's own range limit, so WriteFrequency also takes
// values between 159999900 and 159999999.9 Hz.
constexpr double kUsbMinHz = 100000, kUsbMaxHz = 159999900, kUsbAcceptMaxHz = 159999999.9;
constexpr const char* kUsbRange = "Allowable frequency range for PTS160 is 0.1MHz-159.9999999MHz";
// One slice of the nine-byte frame and the message logged when its write fails. The slices must
// cover the frame in order and without gaps.
struct SFramePart {
  std::size_t First, Count;
  const char* Error;
};
constexpr SFramePart kFrameParts[] = {{0, 4, "Error writing first 4 bytes\n"},
                                      {4, 4, "Error writing middle 4 bytes\n"},
                                      {8, 1, "Error writing last byte\n"}};

}  // namespace

// Encodes a frequency as nine bytes, one per digit position, with the highest position first. A
// value that is not finite is encoded as 0 Hz.
std::array<uint8_t, 9> PTS160Frame(double hz) {
  // Counted in tenths of a hertz as an integer, so no digit comes out one too low.
  const double tenths = std::isfinite(hz) ? std::clamp(std::round(hz * 10), 0.0, 1.6e9) : 0.0;
  uint64_t n = static_cast<uint64_t>(tenths);
  std::array<uint8_t, 9> frame{};
  // The last byte holds the 0.1 Hz digit, the first whatever is left (0..15).
  for (std::size_t i = frame.size(); i-- > 1;) {
    // The high half is the position, 2 to 9, and the low half the inverted digit. For 159999999.9
    // Hz these eight digits are all 9, giving 0x26, 0x36 and so on up to 0x96; the remaining 15
    // makes the first byte 0x10.
    frame[i] = static_cast<uint8_t>(((i + 1) << 4) | ((n % 10) ^ 0xF));
    n /= 10;
  }
  frame[0] = static_cast<uint8_t>(0x10 | ((n & 0xF) ^ 0xF));
  return frame;
}

// ------------------------------------------------------------------ SPTSGPIB

SPTSGPIB::SPTSGPIB(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : STextDevice(name, ini, registry, kGpibOpening) {
  SetDescription(kGpibDescription);
  SetVersion(kPtsSynthesizersVersion);
  for (const SPropertyRow& row : kPtsSynthesizersRows) {
    SDeviceProp* p = AddRowProperty(*this, kGroup, row, SPropImage::kAccessWrite);
    // Item i reads 13 - i dBm, from "13 dBm" at position 0 to "4 dBm" at position 9, so the list
    // position equals the attenuation in dB.
    if (p->GetIndex() == kPowerRow)
      for (int32_t i = 0; i < kPowerItems; ++i)
        p->AddListItem(std::to_string(kTopPowerDbm - i) + " dBm");
  }
}

SPTSGPIB::~SPTSGPIB() { SPTSGPIB::Close(); }

// A command without a session or a matching property is dropped. The table bound is checked as
// well, so a property added beyond the three rows cannot index past the table.
void SPTSGPIB::DoCommand(SInputCommand& command, bool /*discard*/) {
  SDeviceProp* prop = GetProperty(command.Code);
  if (!Session() || !prop || command.Code >= static_cast<int32_t>(std::size(kPtsSynthesizersRows)))
    return;
  SetRowProperty(Link(), *prop, kPtsSynthesizersRows[command.Code], command.Value);
}

// ------------------------------------------------------------------ SPTS160USB

SPTS160USB::SPTS160USB(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SDevice(name, ini, registry) {
  SetDescription(kUsbDescription);
  SetVersion(kPtsSynthesizersVersion);
  InterfaceModules().emplace_back(kUsbInterface);
  // This is the first property added, and DoCommand and WriteFrequency rely on it having index 0.
  SDeviceProp* p = AddProperty(kGroup, "Frequency", "Hz", kUsbAccess);
  p->SetRange(kUsbMinHz, kUsbMaxHz, true);
  p->SetIncrements(10000, 0.1, -1);
}

SPTS160USB::~SPTS160USB() { SPTS160USB::Close(); }

// The state advances with each step that succeeds: communication error until there is a session,
// device error until it is open, then idle. The session's keys are copied even when it is not
// open.
void SPTS160USB::LoadSettings(SIniFileEx* ini) {
  SetState(kStateCommError);
  ReturnSession(session_);
  session_ = OpenBusSession(kUsbInterface, ini);
  if (!session_) return;
  SetState(kStateDeviceError);
  CopySessionKeys(*session_);
  if (!session_->IsOpen()) return;
  SetState(kStateIdle);
  SDevice::LoadSettings(ini);
}

void SPTS160USB::Close() {
  CloseHeldSession(session_);
  SDevice::Close();
}

void SPTS160USB::DoCommand(SInputCommand& command, bool /*discard*/) {
  // Error states and codes other than the frequency's are ignored without a message.
  if (GetState() <= kStateDeviceError || command.Code != 0) return;
  GetProperty(0)->SetValue(WriteFrequency(command.Value));
}

double SPTS160USB::WriteFrequency(double hz) {
  const double current = GetProperty(0)->GetValue();
  // Zero is accepted although it lies below the minimum. Writing the test as a negated acceptance
  // also refuses NaN, for which each comparison is false.
  if (!((hz >= kUsbMinHz && hz <= kUsbAcceptMaxHz) || hz == 0)) {
    SMailBox::Print(ServerLog, GetName(), mlNotice, kUsbRange);
    return current;
  }
  if (!session_ || !session_->IsOpen()) return current;
  const std::array<uint8_t, 9> frame = PTS160Frame(hz);
  bool whole = true;
  // A failed part does not stop the later ones; each failure is logged, and one is enough to keep
  // the old value.
  for (const SFramePart& part : kFrameParts) {
    if (!session_->WriteBinary(nullptr, 0, frame.data() + part.First, part.Count)) {
      SMailBox::Print(ServerLog, GetName(), mlNotice, part.Error);
      whole = false;
    }
  }
  if (whole) return hz;
  // A frame that did not go out whole leaves the synthesizer on no known frequency
  // we could show; the property keeps the last one that went out, and the run
  // learns that this point's frequency was not set.
  ReportDeviceFailure("frequency frame", "it did not go out whole");
  return current;
}
