/*
 * Programs a triangular scan coil driver by sending width, frequency and trigger phase as three
 * 16-bit words in one six-byte frame. DoCommand clamps a new value and sends it at once or, while
 * the device runs, keeps it in its property until SendProgram2Device asks for it. The mode is not
 * part of the frame: it selects the ranges and the frequency scale. The last words and values,
 * shared under sendMutex_, let unchanged settings be skipped and failed ones be rolled back.
 */
#include "drivers/field/denver_rapid_scan.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "drivers/device_groups.h"
#include "framework/device_interface.h"
#include "framework/text_session.h"

namespace {

constexpr const char* kDenverRapidScanDescription = "Denver Rapid Scan Triangular Driver";
constexpr const char* kDenverRapidScanVersion = "0.1 alpha";
constexpr const char* kRefusedKey = "XXXXX";
constexpr const char* kModeOptions[] = {"Sweep 20 G", "Sweep 15 G"};
// The serial settings, applied in this order.
constexpr const char* kSerialOptions[] = {
    "DCB_BaudRate=CBR_9600",   "DCB_ByteSize=8", "DCB_Parity=NOPARITY",
    "DCB_StopBits=ONESTOPBIT", "DCB_Set=",
};
// The session on the "Interface" key's type, set up as a serial line.
constexpr STextOpening kDenverRapidScanOpening = {.Interface = "COMMON",
                                                  .ReportOtherKind = true,
                                                  .TakeUnopened = true,
                                                  .Options = kSerialOptions};
// Waited after a frame that was written; a skipped or failed send returns without it.
constexpr auto kAfterFrame = std::chrono::milliseconds(20);

// Words per unit.
constexpr double kWidthScale = 200.0;
// Indexed like kModeRanges, with the 20 G mode first: 1000 Hz becomes 10000 there and 5000 in the
// 15 G mode.
constexpr double kFrequencyScale[] = {10.0, 5.0};
constexpr double kPhaseScale = 10.0;

struct SModeRanges {
  double WidthMax;
  double FrequencyMin;
  double FrequencyMax;
};
// The upper frequencies fill a 16-bit word exactly: 6553.5 * 10 and 13107 * 5 are both 65535. The
// width limits give 4095 and 3000. A changed scale needs these limits checked again, since Word
// cuts off anything larger.
constexpr SModeRanges kModeRanges[] = {{20.475, 200.0, 6553.5}, {15.0, 400.0, 13107.0}};

// Rounds halves up and saturates: 2000.5 gives 2001 and 70000 gives 65535. The limit comes before
// the cast because converting an out-of-range double to uint16_t is undefined.
uint16_t Word(double x) {
  const double r = std::floor(x + 0.5);
  if (!(r > 0.0)) return 0;  // negative and not-a-number
  return static_cast<uint16_t>(std::min(r, 65535.0));
}

}  // namespace

SDenverRapidScan::SDenverRapidScan(std::string_view name, SIniFileEx* ini,
                                   SDeviceInterface* registry)
    : STextDevice(name, ini, registry, kDenverRapidScanOpening) {
  SetDescription(kDenverRapidScanDescription);
  SetVersion(kDenverRapidScanVersion);
  EnableCommands(kAcceptSendProgram);
  ReadTableKeys(*this, KeyRows(), ini);
  const int32_t access = SPropImage::kAccessWrite;
  SDeviceProp* mode = AddProperty(kGroup, "Mode", "G", access);
  for (const char* option : kModeOptions) mode->AddListItem(option);
  mode->SetRange(0, 1, true);
  SDeviceProp* width = AddProperty(kGroup, "ScanWidth", "G", access);
  width->SetRange(0.0, 20.475, true);
  width->SetIncrements(0.1, 0.001, -7);
  SDeviceProp* frequency = AddProperty(kGroup, "Frequency", "Hz", access);
  // These limits last until the first opening, when SetModeRanges replaces them with 200 to 6553.5
  // Hz.
  frequency->SetRange(500.0, 4595.0, true);
  frequency->SetIncrements(10.0, 0.1, -1);
  SDeviceProp* phase = AddProperty(kGroup, "TriggerPhase", "deg", access);
  phase->SetRange(0.0, 359.9, true);
  phase->SetIncrements(1.0, 0.1, -1);
}

SDenverRapidScan::~SDenverRapidScan() { Close(); }

// The rows are static because the returned span merely points at them.
std::span<const SConfigKeyRow<SDenverRapidScan>> SDenverRapidScan::KeyRows() {
  static const SConfigKeyRow<SDenverRapidScan> kRows[] = {
      InterfaceKeyRow<SDenverRapidScan>(&SDenverRapidScan::interfaceType_, "COMMON", "EMVISA"),
  };
  return kRows;
}

SConfigKey* SDenverRapidScan::DefineConfigKey(std::string_view name, std::string_view value,
                                              std::string_view help) {
  // The table is asked first, so its keys win. Of the remaining names, one that contains the
  // refused text gets no key and the others go to the base.
  if (SConfigKey* key = DefineTableKey(*this, KeyRows(), name, value)) return key;
  if (name.find(kRefusedKey) != std::string_view::npos) return nullptr;
  return STextDevice::DefineConfigKey(name, value, help);
}

// The first opening puts the 20 G ranges in place of the constructor's. A reopen leaves the ranges
// alone and forgets the last words, so that the comparison in SendScanParameters does not hold
// back the next frame.
bool SDenverRapidScan::Opened(bool again) {
  if (!again) {
    SetModeRanges(kModeSweep20);
  } else {
    // A coil driver that came back holds nothing this device knows of.
    const std::lock_guard lock(sendMutex_);
    lastWords_ = {kNotSent, kNotSent, kNotSent};
  }
  return STextDevice::Opened(again);
}

void SDenverRapidScan::SetModeRanges(uint32_t mode) {
  // A mode other than the 15 G one falls back to the first row, which keeps the index inside the
  // table.
  const SModeRanges& r = kModeRanges[mode == kModeSweep15 ? 1 : 0];
  GetProperty(kScanWidth)->SetRange(0.0, r.WidthMax, false);
  GetProperty(kFrequency)->SetRange(r.FrequencyMin, r.FrequencyMax, false);
  // Clients see the new ranges at once, in either mode.
  SetChangeMask(1);
}

SDenverRapidScan::Words SDenverRapidScan::MakeWords(uint32_t mode, double width, double frequency,
                                                    double phase) {
  const double f = kFrequencyScale[mode == kModeSweep15 ? 1 : 0];
  return {Word(width * kWidthScale), Word(frequency * f), Word(phase * kPhaseScale)};
}

SDenverRapidScan::Frame SDenverRapidScan::MakeFrame(const Words& words) {
  Frame frame{};
  for (std::size_t i = 0; i < words.size(); ++i) {
    // High byte first, whatever the host's byte order: a width of 20.475 G is the word 4095 and
    // goes out as 0x0F 0xFF.
    frame[2 * i] = static_cast<uint8_t>(words[i] >> 8);
    frame[2 * i + 1] = static_cast<uint8_t>(words[i] & 0xFF);
  }
  return frame;
}

SDenverRapidScan::Words SDenverRapidScan::GetLastWords() const {
  const std::lock_guard lock(sendMutex_);
  return lastWords_;
}

bool SDenverRapidScan::SendScanParameters(double width, double frequency, double phase,
                                          bool force) {
  const Words words = MakeWords(GetProperty(kMode)->GetListIndex(), width, frequency, phase);
  {
    const std::lock_guard lock(sendMutex_);
    // Words are compared, not the doubles: widths of 10.001 G and 10.002 G both round to 2000, so
    // the second counts as success without a frame. With force set the frame goes out regardless.
    if (!force && words == lastWords_) return true;
    const Frame frame = MakeFrame(words);
    // Zero bytes go out too; the link reports a write that fails.
    if (!link_.SendRaw("scan parameters",
                       std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size())))
      return false;
    // Recorded after the write succeeded and under the same lock, so the words and values describe
    // the last accepted frame even with two senders. The lock is released before the pause, so
    // GetLastWords need not wait for it.
    lastWords_ = words;
    lastValues_ = {width, frequency, phase};
    sentOnce_ = true;
  }
  // The coil driver takes its time over a frame.
  std::this_thread::sleep_for(kAfterFrame);
  return true;
}

bool SDenverRapidScan::SendPresent() {
  const double width = GetProperty(kScanWidth)->GetValue();
  const double frequency = GetProperty(kFrequency)->GetValue();
  const double phase = GetProperty(kTriggerPhase)->GetValue();
  if (SendScanParameters(width, frequency, phase, false)) return true;
  bool sent = false;
  std::array<double, 3> last{};
  {
    // Copied out so that the properties are set without holding the lock. Before a first
    // successful frame there is nothing to go back to, and the properties stay as they are.
    const std::lock_guard lock(sendMutex_);
    sent = sentOnce_;
    last = lastValues_;
  }
  // The link reported it as the device's failure; the properties show what
  // the coil holds.
  if (sent) {
    GetProperty(kScanWidth)->SetValue(last[0]);
    GetProperty(kFrequency)->SetValue(last[1]);
    GetProperty(kTriggerPhase)->SetValue(last[2]);
  }
  return false;
}

void SDenverRapidScan::DoCommand(SInputCommand& command, bool /*discard*/) {
  if (GetState() <= kStateDeviceError) return;
  if (command.Code == SendProgram2Device) {
    // What is not written stays pending for the next send.
    if (pending_.load() && SendPresent()) pending_.store(false);
    return;
  }
  if (command.Action != kActionSet) return;
  SDeviceProp* prop = GetProperty(command.Code);
  if (!prop) return;
  if (command.Code == kMode) {
    // No frame is sent for a mode change. SendScanParameters reads the mode when it builds the
    // next words, so the same frequency then gives a different word.
    SetModeRanges(static_cast<uint32_t>(prop->SetListIndex(command.Value)));
    return;
  }
  const double value = prop->Clamp(command.Value);
  // During a run the property takes the value without a send, so several changes can share the one
  // frame that SendProgram2Device triggers.
  if (GetState() == kStateRun) {
    prop->SetValue(value);
    pending_.store(true);
    return;
  }
  double values[3] = {GetProperty(kScanWidth)->GetValue(), GetProperty(kFrequency)->GetValue(),
                      GetProperty(kTriggerPhase)->GetValue()};
  // A frame carries all three values, so the new one replaces its entry among the present ones.
  // The subtraction needs the codes of ScanWidth, Frequency and TriggerPhase to be consecutive in
  // that order: a Frequency command lands in values[1].
  values[command.Code - kScanWidth] = value;
  // Not written: the link reported it, and the property keeps its value.
  if (!SendScanParameters(values[0], values[1], values[2], false)) return;
  prop->SetValue(value);
}
