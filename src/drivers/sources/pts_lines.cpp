/*
 * Turns a requested frequency into levels on parallel digital lines, using configuration keys that
 * map each channel's digits, latches and remote bit to line numbers. A request passes from
 * QueueSetValue to WriteFrequency, which clamps it, updates the port image shared by both channels
 * and hands image, latch bits and touched ports to the subclass's Output. SPTSxxx writes the ports
 * one by one in three passes, while SPTSmx sends the same three steps as one buffer. LoadSettings
 * has to come first, since it opens the session and creates the frequency properties.
 */
#include "drivers/sources/pts_lines.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

#include "core/mail_box.h"
#include "core/units.h"
#include "drivers/device_groups.h"
#include "framework/device_interface.h"
#include "interfaces/ni_daq.h"
#include "interfaces/ni_daqmx.h"

namespace {

constexpr const char* kPtsLinesVersion = "1.1";
constexpr int32_t kPtsLinesFrequencyAccess = 0x23;
constexpr const char* kTypeKey = "PTStype";
constexpr const char* kTypeHelp = "PTS model: 160, 300 or 310";
constexpr const char* kChannelsKey = "PTSchannels";
constexpr const char* kChannelsHelp = "Number of channels";
constexpr const char* kRemoteKey = "DIOremote";
constexpr const char* kRemoteHelp = "The remote activation bit (per channel)";
constexpr const char* kOutKey = "DIOout";
constexpr const char* kPodKey = "AssignPod";

// Frequency limits of one model: the upper bound in Hz, then the smallest increment and the digit
// count passed to SetIncrements. LoadSettings picks the row whose Type equals the configured
// number.
struct SPtsLinesRange {
  int32_t Type;
  double Max, MinStep;
  int32_t Digits;
};
constexpr SPtsLinesRange kRanges[] = {
    {160, 159999900, 0.1, -1}, {300, 299999900, 1, 0}, {310, 309999900, 1, 0}};
// Serves model numbers outside the table: type 200, for example, is limited to 159999900 Hz with
// 0.1 Hz as the smallest step.
constexpr SPtsLinesRange kOtherRange = {0, 159999900, 0.1, 0};
constexpr double kMinHz = 100000, kStepHz = 10000;

constexpr const char* kXxxDescription =
    "Programmed Test Sources Inc, PTS 310/300 Frequency Synthesizer (through NIDIO)";
constexpr const char* kMxDescription =
    "Programmed Test Sources Inc, PTS 310/300 Frequency Synthesizer (through NIDAQmx)";
constexpr int32_t kSamples = 3;  // data, latch, data

bool Valid(int32_t line) { return line >= 0 && line < SPTSLines::kLines; }

// Unreadable text gives 0 and fractions are cut off, so "2.9" gives 2. The clamp comes before the
// cast because converting a double beyond the int32_t range is undefined.
int32_t IntegerOf(std::string_view text) {
  const auto v = static_cast<double>(ParseValueWithUnitOr(text, "", 0));
  return std::isfinite(v) ? static_cast<int32_t>(std::clamp(std::trunc(v), -1e9, 1e9)) : 0;
}

// Numbers of a list "a,b,c": each read, then one separator skipped; -1 when missing.
std::vector<int32_t> Lines(std::string_view text, std::size_t count) {
  // The result holds exactly count entries even for a short or empty list, so callers index it
  // without checking its size.
  std::vector<int32_t> out;
  std::istringstream in{std::string(text)};
  for (std::size_t i = 0; i < count; ++i) {
    // Negative numbers end up as -1 and large ones stop at 1e6, which Valid still rejects because
    // the last line is 95.
    const auto v = static_cast<double>(ReadValueWithUnitOr(in, "", -1.0L));
    out.push_back(std::isfinite(v) ? static_cast<int32_t>(std::clamp(std::trunc(v), -1.0, 1e6))
                                   : -1);
    in.get();
  }
  return out;
}

}  // namespace

// ------------------------------------------------------------------ SPTSLines

SPTSLines::SPTSLines(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SDevice(name, ini, registry) {
  SetVersion(kPtsLinesVersion);
  // The digit and latch tables have no initialisers in the class, so they are filled before the
  // keys are read; a digit without a key then counts as unwired.
  for (auto& channel : digits_)
    for (auto& digit : channel) std::fill(std::begin(digit), std::end(digit), kNone);
  for (auto& channel : latches_) std::fill(std::begin(channel), std::end(channel), kNone);
  ReadConfigKey(ini, kTypeKey, "310");
  ReadConfigKey(ini, kChannelsKey, "2");
  // The channel count must be read before this key, because the remote list is parsed to channels_
  // entries and the loop below asks for ten digit keys per configured channel.
  ReadConfigKey(ini, kRemoteKey, "");
  for (int32_t c = 0; c < channels_; ++c)
    for (int32_t d = 0; d < kDigits; ++d)
      ReadConfigKey(ini, kOutKey + std::to_string(c) + "_" + std::to_string(d), "");
}

SPTSLines::~SPTSLines() = default;

// Stores the parsed numbers in the members and gives the base class text rebuilt from them, so
// corrected values replace the raw input. A null result means the key is not defined.
SConfigKey* SPTSLines::DefineConfigKey(std::string_view name, std::string_view value,
                                       std::string_view /*help*/) {
  if (name == kTypeKey) {
    type_ = std::max(IntegerOf(value), 0);
    return SDevice::DefineConfigKey(name, std::to_string(type_), kTypeHelp);
  }
  if (name == kChannelsKey) {
    const int32_t n = IntegerOf(value);
    // Zero is accepted and leaves no channel to drive; a count below zero or above two becomes
    // two, the size of the per-channel tables.
    channels_ = n < 0 || n > kChannels ? kChannels : n;
    return SDevice::DefineConfigKey(name, std::to_string(channels_), kChannelsHelp);
  }
  if (name == kRemoteKey) {
    const std::vector<int32_t> lines = Lines(value, static_cast<std::size_t>(channels_));
    std::string text;
    for (int32_t c = 0; c < channels_; ++c) {
      remote_[static_cast<std::size_t>(c)] = lines[static_cast<std::size_t>(c)];
      text += std::to_string(lines[static_cast<std::size_t>(c)]) + (c + 1 < channels_ ? ", " : " ");
    }
    return SDevice::DefineConfigKey(name, text, kRemoteHelp);
  }
  if (const std::size_t at = name.find(kOutKey); at != std::string_view::npos) {
    const std::string_view rest = name.substr(at + std::string_view(kOutKey).size());
    if (rest.size() < 3 || rest[0] < '0' || rest[0] > '9') return nullptr;
    const int32_t c = rest[0] - '0';
    const int32_t d = IntegerOf(rest.substr(2));
    // The channel is checked against the table size and not against channels_, so keys of an
    // unconfigured channel are still stored.
    if (c >= kChannels || d < 0 || d >= kDigits) return nullptr;
    const std::vector<int32_t> lines = Lines(value, kBits + 1);
    std::string text;
    for (int32_t b = 0; b < kBits; ++b) {
      digits_[c][d][b] = lines[static_cast<std::size_t>(b)];
      text += std::to_string(lines[static_cast<std::size_t>(b)]) + ",";
    }
    latches_[c][d] = lines[kBits];
    text += std::to_string(lines[kBits]);
    return SDevice::DefineConfigKey(name, text,
                                    "DIOout<channel>_<digit>=\nls_bit,bit,bit,ms_bit,latch_bit");
  }
  if (name.find(kPodKey) != std::string_view::npos) return nullptr;
  return DefineSessionKey(Session(), name, value, SSessionKeyState::kAlways);
}

std::array<uint8_t, SPTSLines::kPorts> SPTSLines::UsedLines() const {
  std::array<uint8_t, kPorts> used{};
  const auto use = [&used](int32_t line) {
    if (Valid(line))
      used[static_cast<std::size_t>(line / 8)] |= static_cast<uint8_t>(1 << (line % 8));
  };
  for (int32_t c = 0; c < channels_; ++c) {
    use(remote_[static_cast<std::size_t>(c)]);
    for (int32_t d = 0; d < kDigits; ++d) {
      for (int32_t b = 0; b < kBits; ++b) use(digits_[c][d][b]);
      use(latches_[c][d]);
    }
  }
  return used;
}

std::string SPTSLines::GetInfoText(int32_t kind, int32_t index) {
  std::string text = SDevice::GetInfoText(kind, index) + "\n";
  if (kind != kInfoDevice) return text;
  text += TableHint() + TableTitle() + "\n";
  char field[32];
  for (int32_t c = 0; c < channels_; ++c) {
    for (int32_t d = 0; d < kDigits; ++d) {
      // The lowest bit decides whether a digit is listed; the other three bits and the latch are
      // printed as they stand, -1 included.
      if (!Valid(digits_[c][d][0])) continue;
      // Digit 0 weighs 0.1 Hz and digit 9 weighs 100 MHz, the same order in which WriteFrequency
      // takes the digits.
      std::snprintf(field, sizeof field, "%-9s",
                    FormatWithPrefix(std::pow(10.0, d - 1), "Hz", 1, 0, true).c_str());
      text += "Channel " + std::to_string(c) + ": " + field;
      for (int32_t b = 0; b < kBits; ++b) {
        std::snprintf(field, sizeof field, "%4d", static_cast<int>(digits_[c][d][b]));
        text += field;
      }
      text += "   Latch " + std::to_string(latches_[c][d]) + "\n";
    }
  }
  text += "Remote bits ";
  for (int32_t c = 0; c < channels_; ++c)
    text += std::to_string(remote_[static_cast<std::size_t>(c)]) + " ";
  return text + "\n";
}

void SPTSLines::QueueSetValue(int32_t index, double value, uint8_t /*request*/,
                              SCounterEvent* /*counter*/, int32_t /*action*/) {
  if (IsBeingDeleted()) return;
  for (int32_t c = 0; c < channels_; ++c)
    if (index == freqIndex_[static_cast<std::size_t>(c)]) WriteFrequency(c, value);
}

void SPTSLines::LoadSettings(SIniFileEx* ini) {
  // The state is set before anything can fail, so an early return leaves the communication error
  // in place. A session that exists but is not open ends in a device error instead.
  SetState(kStateCommError);
  ReleaseSession();
  if (!OpenSession(ini)) return;
  ClearProperties();
  // Clearing the properties makes the old indices stale; they are reset here and filled again as
  // each property is added.
  freqIndex_ = {kNone, kNone};
  const SPtsLinesRange* range = &kOtherRange;
  for (const SPtsLinesRange& r : kRanges)
    if (r.Type == type_) range = &r;
  for (int32_t c = 0; c < channels_; ++c) {
    SDeviceProp* p =
        AddProperty(kGroup, "Freq" + std::to_string(c), "Hz", kPtsLinesFrequencyAccess);
    p->SetRange(kMinHz, range->Max, true);
    p->SetIncrements(kStepHz, range->MinStep, range->Digits);
    freqIndex_[static_cast<std::size_t>(c)] = p->GetIndex();
  }
  SetState(Session() && Session()->IsOpen() ? kStateIdle : kStateDeviceError);
}

void SPTSLines::Close() {
  ReleaseSession();
  SDevice::Close();
}

// Writes all digits of one channel, even those that did not change. The image keeps the levels of
// earlier writes, so the other channel's lines on a shared port hold their state.
void SPTSLines::WriteFrequency(int32_t channel, double hz) {
  if (channel < 0 || channel >= channels_) return;
  SDeviceProp* prop = GetProperty(freqIndex_[static_cast<std::size_t>(channel)]);
  if (!prop) return;
  // Clamping comes first so that the lines and the property receive the same value.
  const double f = prop->Clamp(hz);
  // Held until Output returns, so a write for the other channel can neither change the image
  // halfway nor slip between the latch steps.
  std::lock_guard lock(portMutex_);
  std::array<uint8_t, kPorts> latch{};
  std::array<bool, kPorts> touched{};
  const auto set = [&](std::array<uint8_t, kPorts>& bytes, int32_t line, bool on) {
    const auto port = static_cast<std::size_t>(line / 8);
    const auto bit = static_cast<uint8_t>(1 << (line % 8));
    bytes[port] = static_cast<uint8_t>(on ? bytes[port] | bit : bytes[port] & ~bit);
    touched[port] = true;
  };
  if (const int32_t remote = remote_[static_cast<std::size_t>(channel)]; Valid(remote))
    set(image_, remote, true);
  // Tenths of a hertz as an integer: every digit exact.
  auto n = static_cast<uint64_t>(std::llround(std::max(f, 0.0) * 10));
  // Digits come out lowest first: 12345678.9 Hz is 123456789 tenths, so digit 0 is 9 (bits 1001)
  // and digit 1 is 8. The highest range limit, 309999900 Hz, gives 3099999000 and just fills the
  // ten digits.
  for (int32_t d = 0; d < kDigits; ++d) {
    const auto v = static_cast<uint32_t>(n % 10);
    n /= 10;
    bool written = false;
    for (int32_t b = 0; b < kBits; ++b) {
      const int32_t line = digits_[channel][d][b];
      if (!Valid(line)) continue;
      set(image_, line, ((v >> b) & 1u) != 0);
      written = true;
    }
    // Latch bits go into their own array and not into the image, so they are asserted only in the
    // middle step. A digit with no wired bit is not strobed.
    if (written && Valid(latches_[channel][d])) set(latch, latches_[channel][d], true);
  }
  if (Output(image_, latch, touched))
    prop->SetValue(f);
  else
    SMailBox::Printf(ServerLog, GetName(), mlError, "%s was not written; it stays %s.",
                     prop->GetName().c_str(), prop->FormatValue().c_str());
}

// ------------------------------------------------------------------ SPTSxxx

SPTSxxx::SPTSxxx(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SPTSLines(name, ini, registry) {
  SetDescription(kXxxDescription);
  InterfaceModules().emplace_back("NIDAQ");
}

// Closing has to happen here, while ReleaseSession still reaches this class; in the base
// destructor that call would be pure virtual.
SPTSxxx::~SPTSxxx() { SPTSxxx::Close(); }

SInterfaceSession* SPTSxxx::Session() const { return session_; }

void SPTSxxx::ReleaseSession() { CloseHeldSession(session_); }

bool SPTSxxx::OpenSession(SIniFileEx* ini) {
  session_ = OpenSessionOf<SNIDAQ>("NIDAQ", ini);
  if (!session_) return false;
  for (int32_t port = 0; port < session_->GetDigPortCount(); ++port)
    session_->DigPortConfig(port, 0, SNIDAQ::kDirOut);
  {
    // Output reads first_ under the same mutex. Setting it on every opening makes a new session
    // receive all used ports again.
    std::lock_guard lock(portMutex_);
    first_ = true;
  }
  return true;
}

bool SPTSxxx::Output(const std::array<uint8_t, kPorts>& image,
                     const std::array<uint8_t, kPorts>& latch,
                     const std::array<bool, kPorts>& touched) {
  if (!session_) return false;
  std::array<bool, kPorts> changed = touched;
  if (first_) {
    // The first write sets every port holding a used line.
    const std::array<uint8_t, kPorts> used = UsedLines();
    for (int32_t p = 0; p < kPorts; ++p)
      changed[static_cast<std::size_t>(p)] |= used[static_cast<std::size_t>(p)] != 0;
    first_ = false;
  }
  bool ok = true;
  // Each pass covers all changed ports before the next begins, so digits spread over several ports
  // are stable before a latch is asserted and remain so when it is released. With image 0x09 and
  // latch 0x10 a port gets 0xF6, 0xE6, 0xF6.
  for (int32_t pass = 0; pass < 3; ++pass) {
    for (std::size_t p = 0; p < changed.size(); ++p) {
      if (!changed[p]) continue;
      const uint8_t level = pass == 1 ? image[p] | latch[p] : image[p];
      // Inverted lines: an asserted line is low.
      ok &= session_->DigOutPrt(static_cast<int32_t>(p), static_cast<uint8_t>(~level)) == 0;
    }
  }
  return ok;
}

// ------------------------------------------------------------------ SPTSmx

SPTSmx::SPTSmx(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SPTSLines(name, ini, registry) {
  SetDescription(kMxDescription);
  InterfaceModules().emplace_back("NIDAQmx");
}

SPTSmx::~SPTSmx() { SPTSmx::Close(); }

SInterfaceSession* SPTSmx::Session() const { return session_; }

void SPTSmx::ReleaseSession() { CloseHeldSession(session_); }

bool SPTSmx::OpenSession(SIniFileEx* ini) {
  session_ = OpenSessionOf<SNIDAQmx>("NIDAQmx", ini);
  if (!session_) return false;
  // A task with a different number of channels only causes a warning; the session is kept and
  // Output still supplies twelve bytes per sample.
  if (session_->Channels().size() != static_cast<std::size_t>(kPorts))
    SMailBox::Print(ServerLog, GetName(), mlWarning, "Insufficient channels.");
  return true;
}

// The whole set of ports is sent each time, so the touched flags are not needed. Bits outside
// UsedLines are written as 0, unlike in SPTSxxx, where unused lines of a written port go high.
bool SPTSmx::Output(const std::array<uint8_t, kPorts>& image,
                    const std::array<uint8_t, kPorts>& latch,
                    const std::array<bool, kPorts>& /*touched*/) {
  if (!session_) return false;
  const std::array<uint8_t, kPorts> used = UsedLines();
  std::array<uint8_t, kSamples * kPorts> data{};
  // The buffer is ordered by sample, with twelve port bytes in each. Image 0x09, latch 0x10 and
  // used mask 0x1F give 0x16, 0x06, 0x16 for one port.
  for (std::size_t p = 0; p < used.size(); ++p) {
    data[p] = static_cast<uint8_t>(~image[p] & used[p]);
    data[kPorts + p] = static_cast<uint8_t>(~(image[p] | latch[p]) & used[p]);
    data[2 * kPorts + p] = data[p];
  }
  session_->WriteDigitalU8(data.data(), kSamples, true);
  // NI-DAQmx reports errors as negative and warnings as positive numbers, so a warning still
  // counts as written.
  return session_->GetLastStatus() >= 0;
}
