/*
 * Sets the frequency of two PLL synthesizers by clocking serial words out over the data lines of a
 * parallel port. The shared base class holds the port session, the last byte written, the clock,
 * data and latch masks and the settling wait; the two device classes turn a frequency into the
 * bits to send. Configuration keys are read in the constructors, because the property ranges are
 * computed from them. LoadSettings then opens the port, and DoCommand checks a frequency, shifts
 * its word, stores the value and waits for settling.
 */
#include "drivers/sources/lpt_synthesizers.h"

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>

#include "core/error.h"
#include "core/mail_box.h"
#include "core/units.h"
#include "drivers/device_groups.h"
#include "framework/device_interface.h"
#include "interfaces/lpt_binary.h"

namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

constexpr const char* kLptSynthesizersInterface = "LPTBIN";
constexpr const char* kLptSynthesizersVersion = "0.1";
constexpr int32_t kFrequencyAccess = 0x22;
constexpr int32_t kMaxLine = 7;
// The thread's timer slack while it clocks a word: the default 50 us would
// stretch every 20 us phase threefold.
constexpr unsigned long kShiftTimerSlackNs = 1000;

// Reads a number with an optional unit; a result that is infinite or NaN is replaced by the
// default, so later arithmetic starts from a finite value.
double Number(std::string_view text, std::string_view unit, double def) {
  const auto v = static_cast<double>(ParseValueWithUnitOr(text, unit, def));
  return std::isfinite(v) ? v : def;
}

// Drops the fraction and limits the result to the int32_t range before the cast: 0.0015 s gives 1,
// a negative time gives 0.
int32_t Milliseconds(double seconds) {
  return static_cast<int32_t>(std::clamp(std::trunc(seconds * 1000), 0.0, 2147483647.0));
}

// ------------------------------------------------------------------ ADF41xx

constexpr const char* kAdfDescription = "Analog Devices ADF41xx RF PLL Frequency Synthesizer";
constexpr double kMaxVco = 3.7e9;
constexpr double kMaxNInput = 2e8;
// The R counter has 14 bits, hence 16383 as its largest value.
constexpr int32_t kMaxR = 16383, kMinR = 2;
constexpr int32_t kNModulus = 8192;
constexpr int32_t kAdfWordBits = 24;
constexpr nanoseconds kAdfStart = microseconds(40);
constexpr nanoseconds kAdfPhase = microseconds(20);
// Construction values of the function latch.
constexpr uint32_t kLptSynthesizersPolarity = 1, kCurrent1 = 7, kCurrent2 = 7;
constexpr const char* kVcoMessage = "Maximum limit of VCO frequency (3700 MHz) is met.";
constexpr const char* kNInputMessage =
    "N Counter is operational from 0 to 200 MHz. Increase prescaler.";

// ------------------------------------------------------------------ Herley

constexpr const char* kHerleyDescription = "HERLEY-CTI XS73xx RF PLL Frequency Synthesizer";
constexpr int32_t kHerleyCodeBits = 18;
constexpr double kHerleySpan = 2e8;  // Hz of synthesizer output

}  // namespace

// ------------------------------------------------------------------ shared

SSerialLptSynthesizer::SSerialLptSynthesizer(std::string_view name, SIniFileEx* ini,
                                             SDeviceInterface* registry)
    : SDevice(name, ini, registry) {
  InterfaceModules().emplace_back(kLptSynthesizersInterface);
}

SSerialLptSynthesizer::~SSerialLptSynthesizer() = default;

// Turns a line number into a one-bit mask: "2" gives 4. Text that is no number, or a number
// outside 0 to 7, leaves the mask as it was. The key shows the line found in the mask rather than
// the text given, so it names the line really in use.
SConfigKey* SSerialLptSynthesizer::DefineLineKey(std::string_view name, std::string_view value,
                                                 std::string_view help, int32_t& mask) {
  const double n = Number(value, "", -1);
  if (n >= 0 && n <= kMaxLine) mask = 1 << static_cast<int32_t>(n);
  const int32_t line = std::countr_zero(static_cast<uint32_t>(mask));
  return SDevice::DefineConfigKey(name, std::to_string(line), help);
}

SConfigKey* SSerialLptSynthesizer::DefineSessionKey(std::string_view name, std::string_view value) {
  return SDevice::DefineSessionKey(session_, name, value, SSessionKeyState::kAlways);
}

// The error state is set first, so a failed opening leaves it in place; the caller moves to idle
// after success. An earlier session is closed before the new one is requested, which lets
// LoadSettings run again on an open device.
bool SSerialLptSynthesizer::OpenSession(SIniFileEx* ini) {
  SetState(kStateCommError);
  CloseHeldSession(session_);
  session_ = OpenSessionOf<SLPTBinary>(kLptSynthesizersInterface, ini);
  return session_ && session_->IsOpen();
}

void SSerialLptSynthesizer::Close() {
  CloseHeldSession(session_);
  SDevice::Close();
}

void SSerialLptSynthesizer::MarkDeleting() {
  SDevice::MarkDeleting();
  // Settle tests IsBeingDeleted while holding this mutex. Taking it after the device is marked
  // means a waiter has either seen the mark or is already asleep and gets the wake-up; without the
  // lock, the notification could fall between its test and its sleep.
  std::lock_guard lock(settleMutex_);
  settleWake_.notify_all();
}

// Replaces the whole byte on the port and remembers it, so that ShiftBits can change single lines
// and keep the others.
void SSerialLptSynthesizer::Write(int32_t value) {
  last_ = value;
  if (session_) session_->WriteData(value);
}

void SSerialLptSynthesizer::Sleep(nanoseconds time) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(time.count() / 1000000000);
  t.tv_nsec = static_cast<long>(time.count() % 1000000000);
  // An interrupted sleep stores the time left in t, so the loop continues with the remainder
  // instead of starting over. The call returns its error code directly and does not set errno.
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &t, &t) == EINTR) {}
}

void SSerialLptSynthesizer::ShiftBits(uint32_t word, int32_t bits, nanoseconds start,
                                      nanoseconds phase, bool clearClockBeforeLatch) {
  const int previousSlack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  prctl(PR_SET_TIMERSLACK, kShiftTimerSlackNs, 0, 0, 0);
  // All lines go low, the latch included, so the bits are shifted with the latch inactive and the
  // first clock pulse starts from a low level.
  Write(0);
  Sleep(start);
  for (int32_t bit = bits - 1; bit >= 0; --bit) {
    const int32_t value =
        (last_ & ~(dataMask_ | clockMask_)) | (((word >> bit) & 1u) ? dataMask_ : 0);
    Write(value);
    Sleep(phase);
    Write(value | clockMask_);  // the rising edge takes DATA
    Sleep(phase);
  }
  if (clearClockBeforeLatch) {
    // The data line keeps its last bit while the clock falls, so the latch edge comes with the
    // clock low.
    Write(last_ & ~(clockMask_ | leMask_));
    Sleep(phase);
  } else {
    Sleep(phase);
  }
  Write(last_ | leMask_);
  Sleep(phase);
  // A failed query returns -1, which as an unsigned value would be an enormous slack; it is not
  // written back.
  if (previousSlack > 0)
    prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previousSlack), 0, 0, 0);
}

// Holds the calling thread for the settling time, unless the command is to be discarded or the
// time is zero. A settleWaiter_, when set, takes over the wait. Otherwise the wait ends early once
// the device is being deleted.
void SSerialLptSynthesizer::Settle(bool discard) {
  if (discard || settlingMs_ <= 0) return;
  const std::chrono::milliseconds time(settlingMs_);
  if (settleWaiter_) {
    settleWaiter_(time);
    return;
  }
  std::unique_lock lock(settleMutex_);
  settleWake_.wait_for(lock, time, [this] { return IsBeingDeleted(); });
}

void SSerialLptSynthesizer::Refuse(const std::string& text) {
  SMailBox::Print(ServerLog, GetName(), mlError, text);
  NoteCommandFailure(text);
}

// ------------------------------------------------------------------ SADF41xx

SADF41xx::SADF41xx(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SSerialLptSynthesizer(name, ini, registry) {
  SetDescription(kAdfDescription);
  SetVersion(kLptSynthesizersVersion);
  ReadConfigKey(ini, "CLOCKbit", "0");
  ReadConfigKey(ini, "DATAbit", "1");
  ReadConfigKey(ini, "LEbit", "2");
  ReadConfigKey(ini, "Offset", "");
  // Multiplier has to be read before REFin and ChannelSpacing, since SetReference uses it to find
  // the R counter.
  ReadConfigKey(ini, "Multiplier", "");
  ReadConfigKey(ini, "REFin", "10 MHz");
  ReadConfigKey(ini, "ChannelSpacing", "10 kHz");
  ReadConfigKey(ini, "Prescaler", "32");
  ReadConfigKey(ini, "SettlingTime", "100 ms");
  // From N = p * p upwards the B count is at least p and so above the A count, which stays below
  // p. With prescaler 32, a 10 kHz step, Multiplier 1 and Offset 0 the range is 10.24 MHz to
  // 2.62143 GHz, and the initial value is 640 MHz.
  const double p = PrescalerValue(prescaler_);
  SDeviceProp* prop = AddProperty(kGroup, "Frequency", "Hz", kFrequencyAccess);
  // The lower limit carries the Multiplier and the upper does not: kept as asked
  // until settled; the range the PLL can make is logged at opening.
  prop->SetRange(p * p * spacing_ * multiplier_ + offset_, (kNModulus * p - 1) * spacing_ + offset_,
                 true);
  prop->SetIncrements(spacing_, spacing_, 0);
  prop->SetValue(2000 * p * spacing_);
}

SADF41xx::~SADF41xx() { SADF41xx::Close(); }

// Codes 0 to 3 are also what FunctionWord sends. Any other code gives 1, which keeps divisions by
// the prescaler defined.
int32_t SADF41xx::PrescalerValue(int32_t code) {
  switch (code) {
    case 0: return 8;
    case 1: return 16;
    case 2: return 32;
    case 3: return 64;
    default: return 1;
  }
}

// Each key is parsed into its field and stored back as the value actually taken, so the settings
// show corrected numbers. Nothing is sent to the device from here, and the range of the frequency
// property is not recomputed.
SConfigKey* SADF41xx::DefineConfigKey(std::string_view name, std::string_view value,
                                      std::string_view help) {
  if (name == "CLOCKbit") return DefineLineKey(name, value, "CLOCKbit [n0...7] (0)", clockMask_);
  if (name == "DATAbit") return DefineLineKey(name, value, "DATAbit [n0...7] (1)", dataMask_);
  if (name == "LEbit") return DefineLineKey(name, value, "LEbit [n0...7] (2)", leMask_);
  if (name == "Offset") {
    offset_ = Number(value, "Hz", 0);
    return SDevice::DefineConfigKey(
        name, FormatWithPrefix(offset_, "Hz", 1, 3, true),
        "Offset from real frequency, Hz\nADFout=(Freq-Offset)/Multiplier");
  }
  if (name == "Multiplier") {
    multiplier_ = std::max(Number(value, "", 1), 1.0);
    return SDevice::DefineConfigKey(name, FormatWithPrefix(multiplier_, "", 1, -1, true),
                                    "Multiplier\nADFout=(Freq-Offset)/Multiplier");
  }
  if (name == "REFin") {
    SetReference(Number(value, "Hz", 0), spacing_);
    return SDevice::DefineConfigKey(name, FormatWithPrefix(refIn_, "Hz", 1, 3, true),
                                    "Reference frequency, Hz");
  }
  if (name == "ChannelSpacing") {
    // The spacing is rounded to what a whole R can make, and that is the value shown: 30 kHz asked
    // from 10 MHz with Multiplier 1 gives R = 333 and about 30.03 kHz.
    SetReference(refIn_, Number(value, "Hz", 0));
    return SDevice::DefineConfigKey(name, FormatWithPrefix(spacing_, "Hz", 1, 0, true),
                                    "Mimimum frequency step, Hz\nADFstep=this/Multiplier");
  }
  if (name == "Prescaler") {
    const double p = Number(value, "", 0);
    // Rounds down to the next prescaler the device has: 40 becomes code 2, that is 32, and
    // anything below 16 becomes 8.
    prescaler_ = p < 16 ? 0 : p < 32 ? 1 : p < 64 ? 2 : 3;
    return SDevice::DefineConfigKey(name, std::to_string(PrescalerValue(prescaler_)),
                                    "Prescaler 8/16/32/64");
  }
  if (name == "SettlingTime") {
    settlingMs_ = Milliseconds(ParseSecondsOr(value, 0));
    return SDevice::DefineConfigKey(name, FormatWithPrefix(settlingMs_ * 0.001, "s", 1, -3, true),
                                    "Settling Time, ms");
  }
  (void)help;
  return DefineSessionKey(name, value);
}

std::string SADF41xx::GetInfoText(int32_t kind, int32_t index) {
  std::string text = SDevice::GetInfoText(kind, index) + "\n";
  if (kind == kInfoDevice) text += "Source_Freq = (_freq - Offset)/Multiplier\n";
  return text;
}

// Chooses R and replaces the requested spacing by the step at the multiplied output. With 10 MHz,
// Multiplier 2 and 10 kHz, R is 2000 and the PLL itself steps by 5 kHz. R is cut to a whole
// number, so within its limits the step is never finer than asked. A spacing of zero or less
// selects the largest R.
void SADF41xx::SetReference(double refIn, double spacing) {
  refIn_ = refIn;
  const double x = spacing > 0 ? refIn * multiplier_ / spacing : kMaxR + 1.0;
  // Written as a negated comparison so that NaN also ends at the limit and never reaches the cast.
  r_ = !(x <= kMaxR) ? kMaxR : x < kMinR ? kMinR : static_cast<int32_t>(x);
  spacing_ = refIn * multiplier_ / r_;
}

// Splits the frequency into the counts b_ and a_ that NCounterWord packs. At a 10 kHz step,
// prescaler 32, Multiplier 1 and Offset 0, 1.0001 GHz gives N = 100010, so b_ = 3125 and a_ = 10.
// On failure both counts keep their values and problem holds the reason.
bool SADF41xx::SetFrequency(double hz, std::string& problem) {
  const int32_t p = PrescalerValue(prescaler_);
  const double vco = (hz - offset_) / multiplier_;
  if (vco > kMaxVco) {
    problem = kVcoMessage;
    return false;
  }
  // This limit matters for the small prescalers: 8 stops at 1.6 GHz and 16 at 3.2 GHz, while 32
  // and 64 reach the VCO limit first.
  if (vco / p > kMaxNInput) {
    problem = kNInputMessage;
    return false;
  }
  const double n = std::floor(vco / (spacing_ / multiplier_) + 0.5);
  const int64_t maxN = static_cast<int64_t>(kNModulus) * p - 1;
  // The negated test also refuses NaN and infinity, as a zero step would produce, before the cast
  // below. With prescaler 32 the largest N is 262143, which keeps b_ within 13 bits.
  if (!(n <= static_cast<double>(maxN)) || n < 0) {
    problem = "N Counter exceed " + std::to_string(maxN) + ". Increase the channel spacing.";
    return false;
  }
  const auto counts = static_cast<int32_t>(n);
  b_ = counts / p;
  a_ = counts - b_ * p;
  return true;
}

uint32_t SADF41xx::ReferenceWord() const { return (static_cast<uint32_t>(r_) & 0x3FFF) << 2; }

// The two lowest bits select the latch: 1 here, 0 in ReferenceWord. For b_ = 3125 and a_ = 10 the
// word is 800000 + 40 + 1 = 800041.
uint32_t SADF41xx::NCounterWord() const {
  return ((static_cast<uint32_t>(b_) & 0x1FFF) << 8) | ((static_cast<uint32_t>(a_) & 0x3F) << 2) |
         1u;
}

// Prescaler code 2 gives 0x9F8080 plus the control bits. The prescaler travels in this word alone,
// so SetFrequency must divide by the same code that was sent at opening.
uint32_t SADF41xx::FunctionWord(int32_t control) const {
  return (static_cast<uint32_t>(control) & 3u) | (kLptSynthesizersPolarity << 7) |
         (kCurrent1 << 15) | (kCurrent2 << 18) | ((static_cast<uint32_t>(prescaler_) & 3u) << 22);
}

void SADF41xx::ShiftWord(uint32_t word) {
  ShiftBits(word, kAdfWordBits, kAdfStart, kAdfPhase, false);
}

void SADF41xx::LoadSettings(SIniFileEx* ini) {
  if (!OpenSession(ini)) return;
  Write(leMask_);
  // The function word goes first, with the initialising control code, then the reference word. The
  // N counter is not loaded here; DoCommand does that for a requested frequency.
  ShiftWord(FunctionWord(kControlInit));
  ShiftWord(ReferenceWord());
  const double p = PrescalerValue(prescaler_);
  SMailBox::Printf(
      ServerLog, GetName(), mlNotice, "The PLL makes %s to %s (R = %d, step %s).",
      FormatWithPrefix(p * p * spacing_ + offset_, "Hz", 1, 0, true).c_str(),
      FormatWithPrefix((kNModulus * p - 1) * spacing_ * multiplier_ + offset_, "Hz", 1, 0, true)
          .c_str(),
      static_cast<int>(r_), FormatWithPrefix(spacing_, "Hz", 1, -3, true).c_str());
  // DoCommand ignores commands below kStateSuspended, so the state is raised before the base class
  // loads its settings.
  SetState(kStateIdle);
  SDevice::LoadSettings(ini);
}

void SADF41xx::DoCommand(SInputCommand& command, bool discard) {
  if (GetState() < kStateSuspended || !session_ || command.Code != 0) return;
  SDeviceProp* prop = GetProperty(0);
  const double hz = command.Value;
  std::string problem;
  // Nothing is sent for a refused frequency: the synthesizer stays on the one shown.
  if (!SetFrequency(hz, problem)) {
    Refuse(problem);
    return;
  }
  // A frequency outside the property's range is refused, not moved to the limit. The counts have
  // changed by now, but every send is preceded by a new SetFrequency.
  if (prop->Clamp(hz) != hz) {
    Refuse("Frequency " + FormatWithPrefix(hz, "Hz", 1, 0, true) + " is outside " +
           RangeText(FormatWithPrefix(prop->GetLowerLimit(), "Hz", 1, 0, true),
                     FormatWithPrefix(prop->GetUpperLimit(), "Hz", 1, 0, true)) +
           ".");
    return;
  }
  ShiftWord(NCounterWord());
  prop->SetValue(hz);
  Settle(discard);
}

// ------------------------------------------------------------------ SHerleyCTIXS73xx

SHerleyCTIXS73xx::SHerleyCTIXS73xx(std::string_view name, SIniFileEx* ini,
                                   SDeviceInterface* registry)
    : SSerialLptSynthesizer(name, ini, registry) {
  SetDescription(kHerleyDescription);
  SetVersion(kLptSynthesizersVersion);
  ReadConfigKey(ini, "CLOCKbit", "0");
  ReadConfigKey(ini, "DATAbit", "1");
  ReadConfigKey(ini, "LEbit", "2");
  ReadConfigKey(ini, "SettlingTime", "100 ms");
  ReadConfigKey(ini, "ProgrammingTime", "200 us");
  ReadConfigKey(ini, "Offset", "");
  ReadConfigKey(ini, "Multiplier", "");
  SDeviceProp* prop = AddProperty(kGroup, "Frequency", "Hz", kFrequencyAccess);
  // The range covers codes 0 to 200000, which fit into the 18 bits sent. One code step is 1 kHz
  // times Multiplier.
  prop->SetRange(offset_, offset_ + kHerleySpan * multiplier_, true);
  prop->SetIncrements(10000 * multiplier_, 1000 * multiplier_, 3);
  prop->SetValue(offset_);
}

SHerleyCTIXS73xx::~SHerleyCTIXS73xx() { SHerleyCTIXS73xx::Close(); }

SConfigKey* SHerleyCTIXS73xx::DefineConfigKey(std::string_view name, std::string_view value,
                                              std::string_view help) {
  if (name == "CLOCKbit") return DefineLineKey(name, value, "CLOCKbit [n0...7] (0)", clockMask_);
  if (name == "DATAbit") return DefineLineKey(name, value, "DATAbit [n0...7] (1)", dataMask_);
  if (name == "LEbit") return DefineLineKey(name, value, "LEbit [n0...7] (2)", leMask_);
  if (name == "SettlingTime") {
    settlingMs_ = Milliseconds(ParseSecondsOr(value, 0));
    return SDevice::DefineConfigKey(name, FormatWithPrefix(settlingMs_ * 0.001, "s", 1, -3, true),
                                    "Settling Time [s]");
  }
  if (name == "ProgrammingTime") {
    // This is the length of one clock phase, not of the transfer. A word takes 43 of them, 8.6 ms
    // at 200 us, so the 1 s limit bounds how long a command can block.
    programmingTime_ = std::clamp(ParseSecondsOr(value, 0), 0.0, 1.0);
    return SDevice::DefineConfigKey(name, FormatWithPrefix(programmingTime_, "s", 1, -6, true),
                                    "Programming Time [s]");
  }
  if (name == "Offset") {
    offset_ = Number(value, "Hz", 0);
    return SDevice::DefineConfigKey(
        name, FormatWithPrefix(offset_, "Hz", 1, 0, true),
        "Offset from real frequency, Hz\nADFout=(Freq-Offset)/Multiplier");
  }
  if (name == "Multiplier") {
    multiplier_ = std::max(Number(value, "", 1), 1.0);
    return SDevice::DefineConfigKey(name, FormatWithPrefix(multiplier_, "", 1, 0, true),
                                    "Multiplier\nADFout=(Freq-Offset)/Multiplier");
  }
  (void)help;
  return DefineSessionKey(name, value);
}

std::string SHerleyCTIXS73xx::GetInfoText(int32_t kind, int32_t index) {
  std::string text = SDevice::GetInfoText(kind, index) + "\n";
  if (kind == kInfoDevice) text += "code = (Frequency - Offset)/Multiplier/1E3; [all vars in Hz]\n";
  return text;
}

void SHerleyCTIXS73xx::LoadSettings(SIniFileEx* ini) {
  Close();
  if (!OpenSession(ini)) return;
  SetState(kStateIdle);
  SDevice::LoadSettings(ini);
}

// Counts the synthesizer's own output in whole kHz, dropping the rest: with Offset 1 GHz and
// Multiplier 4, 1.4 GHz gives 100000. A result that is not finite becomes -1, which DoCommand
// refuses. The clamp keeps huge values within the integer type.
int64_t SHerleyCTIXS73xx::FrequencyCode(double hz) const {
  const double code = std::trunc((hz - offset_) / multiplier_ * 0.001);
  if (!std::isfinite(code)) return -1;
  return static_cast<int64_t>(std::clamp(code, -1e15, 1e15));
}

// Expects a code already checked against 0 and kMaxCode, since only the low 18 bits go out. The
// start pause is five phases long.
void SHerleyCTIXS73xx::ShiftCode(int64_t code) {
  const auto t =
      std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(programmingTime_));
  ShiftBits(static_cast<uint32_t>(code), kHerleyCodeBits, 5 * t, t, true);
}

void SHerleyCTIXS73xx::DoCommand(SInputCommand& command, bool discard) {
  if (GetState() < kStateSuspended || !session_ || command.Code != 0) return;
  SDeviceProp* prop = GetProperty(0);
  // Unlike SADF41xx, the request is first brought into the property's range, and the clamped value
  // is what is sent and shown.
  const double hz = prop->Clamp(command.Value);
  const int64_t code = FrequencyCode(hz);
  if (code < 0) {
    Refuse("Frequency is smaller than " + FormatWithPrefix(offset_, "Hz", 1, 3, true));
    return;
  }
  if (code > kMaxCode) {
    Refuse("Frequency is bigger than " +
           FormatWithPrefix(static_cast<double>(code) * multiplier_ * 1000 + offset_, "Hz", 1, 3,
                            true));
    return;
  }
  ShiftCode(code);
  prop->SetValue(hz);
  Settle(discard);
}
