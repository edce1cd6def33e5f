/*
 * Drives a signal channel over a text link with two-letter commands, each followed by a number or
 * standing alone as a query. DoCommand is the dispatcher: it reads the signal, reads the scan
 * count, runs the calibration, or reports or changes one setting. Each setter turns a property
 * value into the channel's code and hands it to Store, which updates the shown value after the
 * command is taken. Signal readings depend on dataBytes_, which ReadScanCount sets, so a new count
 * changes how later replies are decoded. Calibrate bypasses Store and works from the calibration_
 * table.
 */
#include "drivers/digitizers/er023m.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>

#include "core/c_locale.h"
#include "core/mail_box.h"
#include "core/units.h"
#include "drivers/device_groups.h"
#include "framework/device_interface.h"
#include "framework/text_session.h"

namespace {

constexpr const char* kEr023mInterfaceType = "NIVISA";
// The signal channel is only opened: nothing is sent to it.
constexpr STextOpening kEr023mOpening = {.Interface = kEr023mInterfaceType,
                                         .SessionKeys = SDevice::SSessionKeyState::kWhenTaken};
// Writable, set to a safe value at start-up.
constexpr int32_t kSetting = SPropImage::kAccessWrite | SPropImage::kAccessSync;
constexpr double kConvTimeFactor = 3124.99999999999974442665973129;
constexpr const char* kTimeConstants[] = {"1.28 ms",  "2.56 us",   "5.12 ms",
                                          "10.24 ms", "20.48 ms",  "40.96 ms",
                                          "81.92 ms", "163.84 ms", "327.68 ms"};
// "TC" codes of the list: item i is code i + 7.
constexpr int32_t kTimeConstantBase = 7;
// The shown percentage is signed, but SetOffset subtracts this minimum so that the code sent runs
// from 0 to 99.
constexpr int32_t kOffsetMin = -50;
constexpr int32_t kOffsetMax = 49;
constexpr int32_t kGainMax = 57;
// Serves both as the start value and as the replacement for a gain outside 0 to kGainMax.
constexpr int32_t kGainFallback = 30;
// The controller's own answer and settling times: it has no way to say it is ready.
constexpr auto kQueryWait = std::chrono::milliseconds(50);
constexpr auto kCalibrationWait = std::chrono::milliseconds(200);
constexpr std::size_t kSignalReply = 64;
// Four bytes fill the uint32_t that DecodeER023MSignal builds; a larger count would shift past its
// width.
constexpr int32_t kMaxDataBytes = 4;

int32_t RoundDown(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int32_t>(std::floor(std::clamp(v, -1e9, 1e9)));
}

}  // namespace

// Accepts a reply only if it repeats the two command letters, then skips blanks, takes an optional
// sign and reads digits up to the first other character. "MA 12" gives 12. A reply with the right
// letters but no digits gives 0, not nullopt, so ReadScanCount treats a bare "NB" like "NB0".
std::optional<int32_t> ParseER023MNumber(std::string_view reply, std::string_view letters) {
  if (reply.size() < 2 || reply.substr(0, 2) != letters.substr(0, 2)) return std::nullopt;
  std::string_view rest = reply.substr(2);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' ||
                           rest.front() == '\r'))
    rest.remove_prefix(1);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  int64_t n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') break;
    // Saturating at each step keeps a long run of digits from overflowing, and the negated limit
    // still fits int32_t.
    n = std::min<int64_t>(n * 10 + (c - '0'), INT32_MAX);
  }
  return static_cast<int32_t>(negative ? -n : n);
}

// Assembles the value with the lowest byte first: bytes 01 02 with a count of 2 give 0x0201, or
// 513. A reply shorter than the count leaves the high bytes zero. The uint8_t cast stops a byte of
// 0x80 or more from sign-extending over the others.
uint32_t DecodeER023MSignal(std::string_view reply, int32_t bytes) {
  const int32_t n = std::clamp(bytes, 0, kMaxDataBytes);
  uint32_t value = 0;
  for (int32_t i = 0; i < n && static_cast<std::size_t>(i) < reply.size(); ++i)
    value |= static_cast<uint32_t>(static_cast<uint8_t>(reply[static_cast<std::size_t>(i)]))
             << (8 * i);
  return value;
}

SER023M::SER023M(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : STextDevice(name, ini, registry, kEr023mOpening) {
  SetDescription("Bruker signal channel ER023M.");
  SetVersion("0.8 alpha");
  AddProperty(kGroup, "Out", "V", SPropImage::kAccessRead);
  SDeviceProp* conv = AddProperty(kGroup, "Conv.Time", "s", kSetting);
  conv->SetRange(0.0032, 1.0, true);
  conv->SetIncrements(0.00032, 0.00032, -6);
  conv->SetValue(80);
  SDeviceProp* harmonic = AddProperty(kGroup, "Harmonic", "", kSetting);
  harmonic->AddListItem("1");
  harmonic->AddListItem("2");
  SDeviceProp* modulation = AddProperty(kGroup, "Modulation", "dB", kSetting);
  modulation->SetRange(0, 80, true);
  modulation->SetIncrements(1.0, 0.1, -1);
  modulation->SetValue(80);
  SDeviceProp* freq = AddProperty(kGroup, "Mod.Freq.", "Hz", kSetting);
  const SCLocaleScope cLocale;  // the options read the same under any locale
  // Each item halves the one before: index 0 is 100 kHz, 1 is 50 kHz, 3 is 12.5 kHz.
  // SetModulationFrequency sends this index as the "MF" code, so the order must stay.
  for (int i = 0; i < kModFrequencies; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "%6.3g kHz", 200.0 / std::ldexp(1.0, i + 1));
    freq->AddListItem(text);
  }
  SDeviceProp* offset = AddProperty(kGroup, "Offset", "%", kSetting);
  offset->SetRange(kOffsetMin, kOffsetMax, true);
  offset->SetIncrements(0.1, 0, -1);
  SDeviceProp* phase = AddProperty(kGroup, "Phase", "deg", kSetting);
  phase->SetRange(0, 359, true);
  phase->SetIncrements(0.1, 0.1, -1);
  SDeviceProp* gain = AddProperty(kGroup, "Rsv.Gain", "dB", kSetting);
  gain->SetRange(0, kGainMax, true);
  gain->SetIncrements(1.0, 0, -1);
  gain->SetValue(kGainFallback);
  SDeviceProp* tc = AddProperty(kGroup, "Time Const.", "s", kSetting);
  for (const char* item : kTimeConstants) tc->AddListItem(item);
  tc->SetValue(5);
}

SER023M::~SER023M() { Close(); }

bool SER023M::Store(int32_t index, const std::string& command, double shown) {
  // A command not taken keeps the value shown; the link logged it.
  if (!link_.Send(command)) return false;
  GetProperty(index)->SetValue(shown);
  return true;
}

// The code sent is floored while the clamped time itself is shown: 0.1 s gives about 312.5 and
// sends CT312.
bool SER023M::SetConversionTime(double v) {
  const double shown = GetProperty(kConvTime)->Clamp(v);
  const double product = shown * kConvTimeFactor;
  return Store(kConvTime, "CT" + FormatGeneral(std::floor(product)), shown);
}

bool SER023M::SetHarmonic(double v) {
  // The 1.5 is rounding plus the step from list index to harmonic number: 0 gives HA1 and 1 gives
  // HA2. Anything outside falls back to 1.
  int32_t a = RoundDown(v + 1.5);
  if (a < 1 || a > 2) a = 1;
  return Store(kHarmonic, "HA" + std::to_string(a), a - 1);
}

bool SER023M::SetModulation(double v) {
  const double shown = GetProperty(kModulation)->Clamp(v);
  return Store(kModulation, "MA" + FormatGeneral(shown), shown);
}

bool SER023M::SetModulationFrequency(double v) {
  const int32_t a = std::clamp(RoundDown(v + 0.5), 0, kModFrequencies - 1);
  return Store(kModFreq, "MF" + std::to_string(a), a);
}

bool SER023M::SetOffset(double v) {
  const int32_t a = std::clamp(RoundDown(v + 0.5), kOffsetMin, kOffsetMax);
  // The code is shifted but the signed value is shown: 12.3 sends OF62 and shows 12.
  return Store(kOffset, "OF" + std::to_string(a - kOffsetMin), a);
}

bool SER023M::SetPhase(double v) {
  const double shown = GetProperty(kPhase)->Clamp(v);
  return Store(kPhase, "PH" + FormatGeneral(shown), shown);
}

bool SER023M::SetReceiverGain(double v) {
  int32_t a = RoundDown(v + 0.5);
  // Out of range means the fallback, not the nearest limit: 60 becomes 30, not 57.
  if (a < 0 || a > kGainMax) a = kGainFallback;
  return Store(kRsvGain, "RG" + std::to_string(a), a);
}

bool SER023M::SetTimeConstant(double v) {
  const int32_t last = static_cast<int32_t>(std::size(kTimeConstants)) - 1;
  // List index 5 gives 12.5, sends TC12 and is stored as 5 again.
  const int32_t a = std::clamp(RoundDown(v + kTimeConstantBase + 0.5), kTimeConstantBase,
                               kTimeConstantBase + last);
  return Store(kTimeConst, "TC" + std::to_string(a), a - kTimeConstantBase);
}

// Returns -1 for a missing session, a failed send, no reply or an unreadable one. Callers cannot
// tell these from a negative number in the reply.
int32_t SER023M::QueryNumber(const char* letters) {
  if (!link_.Session() || !link_.Send(letters)) return -1;
  std::this_thread::sleep_for(kQueryWait);
  const std::optional<std::string> reply = link_.Read(letters);
  if (!reply) return -1;
  const std::optional<int32_t> n = ParseER023MNumber(*reply, letters);
  if (!n) link_.Fail(letters, "unreadable reply " + STextLink::Quoted(*reply));
  return n.value_or(-1);
}

void SER023M::ReadScanCount() {
  const int32_t n = QueryNumber("NB");
  if (n == 0) {
    // A count of 0 would make every later reading 0.
    link_.Fail("NB", "the channel reports no scans (NB0); the signal is not read");
    dataBytes_ = 0;
    return;
  }
  // The count becomes the number of bytes ReadSignal decodes; a failed query uses the default, so
  // reading can go on.
  dataBytes_ = n < 0 ? kDefaultDataBytes : n;
}

void SER023M::ReadSignal() {
  if (dataBytes_ == 0) {
    // The point is not measured: it fails like any reply that did not come.
    link_.Fail("SM", "no scans (NB0); no signal is read");
    return;
  }
  // The value is binary: zeros and line feeds are data.
  const std::optional<std::string> reply = link_.QueryRaw("SM", kSignalReply + 1);
  if (!reply) return;  // the link logged why
  double value = DecodeER023MSignal(*reply, dataBytes_);
  StreamArray(kOut, 0, &value, 1, 1, 1.0);
}

bool SER023M::CalibrationFilled() const {
  for (const SCalibration& c : calibration_)
    if (c.Amplitude[0] > 0 || c.Amplitude[1] > 0) return true;
  return false;
}

void SER023M::Calibrate() {
  // Nothing fills the table yet; log10 of an empty amplitude has no meaning.
  if (!CalibrationFilled()) {
    SMailBox::Printf(ServerLog, GetName(), mlError, "ER023M: calibration table is not filled.");
    return;
  }
  for (int32_t h = 1; h <= 2; ++h) {
    link_.Send("HA" + std::to_string(h));
    for (int32_t j = 0; j < kModFrequencies; ++j) {
      link_.Send("MF" + std::to_string(j));
      const double amplitude = calibration_[j].Amplitude[h - 1];
      // Written as a negation so that a NaN amplitude is skipped along with zero and negative
      // ones.
      if (!(amplitude > 0)) continue;
      // Attenuation in dB of the table's amplitude relative to 1000: an amplitude of 100 starts l
      // at 20.
      int32_t l = RoundDown(-20.0 * std::log10(amplitude * 0.001) + 0.5);
      // k and l rise together, one per pass, until the channel reads back k or l exceeds 75. A
      // failed query returns -1, which never equals k, so the limit on l still ends the loop.
      for (int32_t k = 0;; ++k) {
        // Checked on each pass because a pass sleeps for several hundred milliseconds; leaving
        // here keeps the channel at the last settings sent.
        if (GetState() == kStateIdleRequested) return;
        link_.Send("MA" + std::to_string(k));
        std::this_thread::sleep_for(kCalibrationWait);
        link_.Send("MC" + std::to_string(l) + ".");
        std::this_thread::sleep_for(kCalibrationWait);
        const int32_t e = QueryNumber("MA");
        ++l;
        if (l > 75 || k == e) break;
      }
      link_.Send("PH" +
                 std::to_string(static_cast<int32_t>(std::lround(calibration_[j].Phase[h - 1]))));
      link_.Send("PC90.");
    }
  }
}

void SER023M::DoCommand(SInputCommand& command, bool /*discard*/) {
  if (!link_.Session() || GetState() < kStateIdle) return;
  const int32_t code = command.Code;
  if (code == kOut || code == GetDataCommand) {
    ReadSignal();
    return;
  }
  if (code == kReadScanCount) {
    ReadScanCount();
    return;
  }
  if (code == kCalibrate) {
    Calibrate();
    return;
  }
  // The switch below sends every code it does not name to SetTimeConstant, so this range check
  // must keep other codes out.
  if (code < kConvTime || code > kTimeConst) return;
  if (command.Action == kActionGet) {
    // A get answers with the stored property value and does not query the channel.
    double value = GetProperty(code)->GetValue();
    StreamArray(code, 0, &value, 1, 1, 1.0);
    return;
  }
  const double v = command.Value;
  switch (code) {
    case kConvTime: SetConversionTime(v); break;
    case kHarmonic: SetHarmonic(v); break;
    case kModulation: SetModulation(v); break;
    case kModFreq: SetModulationFrequency(v); break;
    case kOffset: SetOffset(v); break;
    case kPhase: SetPhase(v); break;
    case kRsvGain: SetReceiverGain(v); break;
    default: SetTimeConstant(v); break;
  }
}
