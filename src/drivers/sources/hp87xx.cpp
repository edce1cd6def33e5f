#include "drivers/sources/hp87xx.h"

#include "core/mail_box.h"
#include "drivers/sources/signal_generator.h"
#include "framework/device_interface.h"
#include "framework/text_session.h"

namespace {

constexpr const char* kDescription = "Hewlett Packard HP8719ET/ ... 8752ES Network Analyzer";
constexpr const char* kVersion = "0.0 alpha";
constexpr const char* kInterface = "EMVISA";
constexpr const char* kGroup = "Frequency";
constexpr const char* kUnit = "Hz";
constexpr const char* kProperties[] = {"Center", "Span", "Sweep"};
struct SRange {
  double Min, Max;
};
constexpr SRange kRanges[] = {{1e6, 4e9}, {0, 4e9}, {1e6, 4e9}};
constexpr double kStep = 10000, kMinStep = 100;
constexpr int32_t kDigits = 4;
// The session's write and read variants: the asynchronous GPIB transfers.
constexpr uint8_t kTransferMode = 1;

// Commands: the value in hertz, or the point count.
constexpr const char* kCenterCommand = "CENT";
constexpr const char* kSpanCommand = "SPAN";
constexpr const char* kHzSuffix = "HZ";
constexpr const char* kPointsCommand = "POIN";
constexpr const char* kTrigger = "MANTRIG";

}  // namespace

SHP87xxEx::SHP87xxEx(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SDevice(name, ini, registry) {
  SetDescription(kDescription);
  SetVersion(kVersion);
  InterfaceModules().assign(1, kInterface);
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(kProperties)); ++i) {
    SDeviceProp* prop = AddProperty(kGroup, kProperties[i], kUnit, SPropImage::kAccessWrite);
    prop->SetRange(kRanges[i].Min, kRanges[i].Max, true);
    prop->SetIncrements(kStep, kMinStep, kDigits);
  }
}

SHP87xxEx::~SHP87xxEx() { SHP87xxEx::Close(); }

SConfigKey* SHP87xxEx::DefineConfigKey(std::string_view name, std::string_view value,
                                       std::string_view /*help*/) {
  return DefineSessionKey(session_, name, value, SSessionKeyState::kAlways);
}

std::string SHP87xxEx::GetInfoText(int32_t kind, int32_t index) {
  return SDevice::GetInfoText(kind, index) + "\n";
}

void SHP87xxEx::LoadSettings(SIniFileEx* ini) {
  SetState(kStateCommError);
  CloseHeldSession(session_);  // loading again must not leave the old one open
  session_ = OpenTextSession(kInterface, ini, kTransferMode);
  if (!session_ || !session_->IsOpen()) return;
  SetState(kStateIdle);
  SDevice::LoadSettings(ini);
}

void SHP87xxEx::Close() {
  CloseHeldSession(session_);
  SDevice::Close();
}

bool SHP87xxEx::Write(const std::string& command) {
  if (session_ && session_->WriteString(command.c_str())) return true;
  lastFailure_ = "'" + command + "' was not taken";
  if (session_) {
    const std::string error = session_->GetLastErrorText();
    if (!error.empty()) lastFailure_ += " (" + error + ")";
  }
  lastFailure_ += ".";
  return false;
}

void SHP87xxEx::Fail(const std::string& text) {
  SMailBox::Print(ServerLog, GetName(), mlError, text);
  NoteCommandFailure(text);
}

bool SHP87xxEx::SetCenter(double hz) {
  return Write(kCenterCommand + FormatRoundTrip(hz) + kHzSuffix);
}

bool SHP87xxEx::SetSpan(double hz) { return Write(kSpanCommand + FormatRoundTrip(hz) + kHzSuffix); }

bool SHP87xxEx::TriggerSweep() { return Write(kTrigger); }

bool SHP87xxEx::SetPoints(uint32_t count) { return Write(kPointsCommand + std::to_string(count)); }

void SHP87xxEx::PrepareSweep(int32_t index, int32_t count, const double* values,
                             SCounterEvent* counter, int32_t flag) {
  if (index == kSweep && session_ && values && count > 0) {
    const double first = values[0], last = values[count - 1];
    if (last < first) {
      // The analyzer takes no negative span; it sweeps upwards only.
      Fail("The sweep axis runs down from " + FormatRoundTrip(first) + " Hz to " +
           FormatRoundTrip(last) + " Hz; the analyzer sweeps upwards only.");
    } else if (!SetPoints(static_cast<uint32_t>(count)) || !SetCenter((first + last) / 2) ||
               !SetSpan(last - first) || !TriggerSweep()) {
      Fail("The sweep is not prepared: " + lastFailure_);
    }
  }
  SDevice::PrepareSweep(index, count, values, counter, flag);
}

void SHP87xxEx::DoCommand(SInputCommand& command, bool /*discard*/) {
  if (!session_ || !session_->IsOpen() || command.Action != kActionSet) return;
  SDeviceProp* prop = GetProperty(command.Code);
  bool taken = true;
  switch (command.Code) {
    case kCenter:
    case kSpan:
      taken = command.Code == kCenter ? SetCenter(command.Value) : SetSpan(command.Value);
      if (taken) prop->SetValue(command.Value);
      break;
    case kSweep: taken = TriggerSweep(); break;  // the value stays: the analyzer sweeps itself
    default: return;
  }
  if (!taken)
    Fail("'" + prop->GetName() + "' is kept at " + prop->FormatValue() + ": " + lastFailure_);
}
