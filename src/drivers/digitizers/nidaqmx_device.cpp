/*
 * Runs the channels of an NI-DAQmx task as properties of a scan device. LoadSettings opens the
 * session and puts one property per task channel behind the two fixed settings. For a run,
 * SetReadValue stores the bindings, AllocateSequences posts the configure command, and Configure
 * sizes the task for the bound channels; each point then arms the task and reads it back in
 * GetData. Outputs take another path: ChannelCommand changes one slot of a shared table, and the
 * whole table is written immediately or, in a run, by WritePendingOutputs. That table and its
 * pending flag are used only under outputMutex_.
 */
#include "drivers/digitizers/nidaqmx_device.h"

#include <algorithm>
#include <cmath>

#include "core/error.h"
#include "core/mail_box.h"
#include "core/units.h"
#include "drivers/device_groups.h"
#include "framework/device_interface.h"
#include "interfaces/ni_daqmx.h"

namespace {

constexpr const char* kNidaqmxDeviceInterface = "NIDAQmx";
constexpr const char* kNidaqmxDeviceDescription = "National Instruments device";
constexpr const char* kNidaqmxDeviceVersion = "0.0";

constexpr const char* kTimeoutKey = "Timeout";
constexpr const char* kTimeoutHelp = "Additional timeout (in addition to sequence length), s";
constexpr double kDefaultTimeout = 10.0;

// These are property indexes, so they must follow the order of the AddProperty calls in
// LoadSettings; the task's channels start right after them at kFirstChannel.
constexpr int32_t kNidaqmxDeviceTrigMode = 0, kSettlingTime = 1;
// The position in this list is stored as the trigger mode, so the order has to match the kTrig
// values.
constexpr const char* kNidaqmxDeviceTrigModes[] = {"Normal", "Last point only",
                                                   "End-Of-Run (1 per Run)"};
constexpr double kMaxSettling = 5000;

// NI-DAQmx values.
constexpr int32 kFiniteSamples = 10178;
constexpr bool kGroupByChannel = false;
constexpr bool kGroupByScanNumber = true;
constexpr int32 kAllAvailable = -1;
constexpr float64 kSingleReadTimeout = 10.0;
constexpr int32_t kMinSamplesPerChannel = 2;  // a finite task takes at least two
constexpr int32 kReadBufferSlack = 64;

bool IsInput(uint8_t kind) {
  return kind == SNIDAQmx::kAnalogIn || kind == SNIDAQmx::kDigitalIn ||
         kind == SNIDAQmx::kCounterIn;
}

}  // namespace

SNIDAQmxDevice::SNIDAQmxDevice(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SDevice(name, ini, registry) {
  SetDescription(kNidaqmxDeviceDescription);
  SetVersion(kNidaqmxDeviceVersion);
  EnableCommands(kAcceptSendProgram);
  InterfaceModules().emplace_back(kNidaqmxDeviceInterface);
  ReadConfigKey(ini, trigger_groups::kDelayKey, trigger_groups::kDelayDefault);
  ReadConfigKey(ini, kTimeoutKey, "10 s");
}

// The qualified name states that this class's Close() runs: a virtual call in a destructor cannot
// reach a derived override.
SNIDAQmxDevice::~SNIDAQmxDevice() { SNIDAQmxDevice::Close(); }

SConfigKey* SNIDAQmxDevice::DefineConfigKey(std::string_view name, std::string_view value,
                                            std::string_view /*help*/) {
  if (name == trigger_groups::kDelayKey) {
    autoTriggerMs_ = trigger_groups::ParseDelayMs(value);
    return SDevice::DefineConfigKey(name, trigger_groups::DelayText(autoTriggerMs_),
                                    trigger_groups::kDelayHelp);
  }
  if (name == kTimeoutKey) {
    // A text that does not parse keeps the device usable: the default, logged.
    const double seconds = ParseSecondsOr(value, -1);
    // The -1 above stands for a text that does not parse, so a negative time is treated alike. "0
    // s" is accepted and leaves only the sequence length as the limit. An empty text takes the
    // default without a log entry.
    timeout_ = seconds >= 0 ? seconds : kDefaultTimeout;
    if (seconds < 0 && !value.empty())
      SMailBox::Printf(ServerLog, GetName(), mlError, "Timeout '%s' is not a time; %s is used.",
                       std::string(value).c_str(),
                       FormatWithPrefix(timeout_, "s", 1, 0, true).c_str());
    return SDevice::DefineConfigKey(name, FormatWithPrefix(timeout_, "s", 1, 0, true),
                                    kTimeoutHelp);
  }
  return DefineSessionKey(session_, name, value, SSessionKeyState::kAlways);
}

std::string SNIDAQmxDevice::GetInfoText(int32_t kind, int32_t index) {
  return SDevice::GetInfoText(kind, index) + "\n";
}

void SNIDAQmxDevice::ChangeMode(int8_t state) {
  SDevice::ChangeMode(state);
  // Bindings last for one mode only: after a change, SetReadValue has to bind the channels again
  // before AllocateSequences finds any.
  bindings_.Clear();
}

void SNIDAQmxDevice::SetReadValue(int32_t index, SCounterEvent* counter,
                                  const SAcquisitionSlice& slice) {
  SDevice::SetReadValue(index, counter, slice);
  if (index < 0 || index >= GetPropCount() || !slice.IsValid()) return;
  bindings_.Store(index, slice);
}

void SNIDAQmxDevice::AllocateSequences(SCounterEvent* counter) {
  for (int32_t i = 0; i < GetPropCount(); ++i) {
    if (bindings_.Of(i).Bound) {
      // One command is enough however many properties are bound, because Configure walks all the
      // bindings itself. With nothing bound, nothing is posted.
      PostCommand(SInputCommand(this, kConfigureCommand, 0, kActionNone, 0.0, counter, 1));
      return;
    }
  }
}

void SNIDAQmxDevice::ResetToIdle() {
  if (session_ && !session_->IsTaskDone()) session_->StopTask();
  SDevice::ResetToIdle();
}

void SNIDAQmxDevice::LoadSettings(SIniFileEx* ini) {
  // The state becomes idle only after the properties and the output table match the task's
  // channels, because DoCommand leaves the session alone in any state below idle.
  SetState(kStateCommError);
  CloseHeldSession(session_);
  session_ = OpenSessionOf<SNIDAQmx>(kNidaqmxDeviceInterface, ini);
  if (!session_) return;
  if (!session_->IsOpen()) {
    SetState(kStateCommError);
    return;
  }
  SetState(kStateDeviceError);
  ClearProperties();
  SDeviceProp* p = AddProperty(kGroup, "TrigMode", "", SPropImage::kAccessWrite);
  for (const char* mode : kNidaqmxDeviceTrigModes) p->AddListItem(mode);
  p = AddProperty(kGroup, "SettlingTime", "s", SPropImage::kAccessWrite);
  p->SetRange(0, kMaxSettling, true);
  p->SetIncrements(0.01, 0.001, -3);
  {
    std::lock_guard lock(outputMutex_);
    // Each slot starts at 0 and WriteOutputs sends the whole table, so the first write to one
    // output also sends 0 to those not set yet.
    outputs_.fill(0.0);
    pending_ = false;
    outputCount_ = 0;
  }
  // Channel n becomes property kFirstChannel + n, which DoCommand relies on to find the channel
  // again, so no channel may be left out here. A channel of unset kind is therefore still shown,
  // as read-only.
  for (SNIDAQmx::SNIDAQmxChannel& channel : session_->Channels()) {
    const bool output = !IsInput(channel.Kind) && channel.Kind != SNIDAQmx::kKindUnset;
    p = AddProperty(kGroup, channel.Name, channel.Unit,
                    output ? SPropImage::kAccessWrite : SPropImage::kAccessRead);
    if (channel.Kind != SNIDAQmx::kAnalogOut) continue;
    p->SetRange(channel.Minimum, channel.Maximum, true);
    // A thousandth of the range: -10 to 10 gives steps of 0.02.
    const double step = (channel.Maximum - channel.Minimum) * 0.001;
    p->SetIncrements(step, step, p->GetDigits());
    if (static_cast<std::size_t>(outputCount_) >= kMaxOutputs) {
      // Beyond the table: the channel is shown but never written.
      SMailBox::Printf(ServerLog, GetName(), mlError,
                       "Analog output '%s' is beyond the %zu outputs the device writes.",
                       channel.Name.c_str(), kMaxOutputs);
      channel.DriverIndex = -1;
      continue;
    }
    // DriverIndex is the output's slot in outputs_, counted over analog outputs only. With an
    // input followed by two outputs, the properties are 2, 3 and 4 and the outputs get slots 0 and
    // 1.
    channel.DriverIndex = outputCount_++;
  }
  SetState(kStateIdle);
  SDevice::LoadSettings(ini);
}

void SNIDAQmxDevice::Close() {
  CloseHeldSession(session_);
  SDevice::Close();
}

void SNIDAQmxDevice::MarkDeleting() {
  // The base call goes first so that IsBeingDeleted() can already be true when the waiter wakes.
  // Taking the mutex before notifying closes the gap between the waiter's test and its sleep,
  // where a wake-up would be lost.
  SDevice::MarkDeleting();
  std::lock_guard lock(settleMutex_);
  settleWake_.notify_all();
}

void SNIDAQmxDevice::DoCommand(SInputCommand& command, bool discard) {
  const int32_t c = command.Code;
  // The two settings are handled before the session check, so they can change while the device is
  // not idle. They then match no case below and give a negative channel number, which ends the
  // call.
  if (c == kNidaqmxDeviceTrigMode) {
    if (SDeviceProp* p = GetProperty(kNidaqmxDeviceTrigMode)) {
      const int32_t k = p->SetListIndex(command.Value);
      // An index outside the modes leaves the previous mode in force. A new mode changes the
      // number of scans at the next Configure.
      if (k >= kTrigNormal && k <= kTrigEndOfRun) trigMode_.store(k);
    }
  } else if (c == kSettlingTime) {
    if (SDeviceProp* p = GetProperty(kSettlingTime)) p->SetValue(command.Value);
  }
  if (!session_ || GetState() < kStateIdle) return;
  switch (c) {
    case kConfigureCommand: Configure(); return;
    case ArmDevCommand: session_->StartTask(); return;
    case GetDataCommand:
      // The command's value is the sequence length in seconds, which extends the read timeout.
      if (!discard) GetData(command.Value);
      return;
    case SendProgram2Device: WritePendingOutputs(discard); return;
    default: break;
  }
  const int32_t t = c - kFirstChannel;
  if (t >= 0 && static_cast<std::size_t>(t) < session_->Channels().size())
    ChannelCommand(command, t, discard);
}

void SNIDAQmxDevice::ChannelCommand(SInputCommand& command, int32_t channel, bool discard) {
  const SNIDAQmx::SNIDAQmxChannel& ch = session_->Channels()[static_cast<std::size_t>(channel)];
  SDeviceProp* prop = GetProperty(command.Code);
  if (!prop) return;
  if (ch.Kind == SNIDAQmx::kAnalogIn) {
    if (discard) return;
    double value = 0;
    session_->SetSampQuantSampPerChan(1);
    const int32 read =
        session_->ReadAnalogF64(kAllAvailable, kSingleReadTimeout, kGroupByChannel, &value, 1);
    // The status is taken before StopTask(), so that it is the read's own result that is tested.
    const bool failed = session_->GetLastStatus() < 0 || read < 1;
    session_->StopTask();
    if (!failed) StreamArray(command.Code, 0, &value, 1, 1, 1.0);
    return;
  }
  if (ch.Kind != SNIDAQmx::kAnalogOut || command.Action != kActionSet || ch.DriverIndex < 0) return;
  const double value = prop->Clamp(command.Value);
  // The lock covers the state test as well as the table, so a value cannot slip in halfway through
  // WritePendingOutputs.
  std::lock_guard lock(outputMutex_);
  const std::size_t position = static_cast<std::size_t>(ch.DriverIndex);
  if (GetState() == kStateRun) {
    // Goes out with the program, all outputs at once.
    outputs_[position] = value;
    pending_ = true;
    prop->SetValue(value);
    return;
  }
  const double old = outputs_[position];
  outputs_[position] = value;
  if (WriteOutputs()) {
    prop->SetValue(value);
  } else {
    // Without restoring the old value, the next write to any other output would send the refused
    // one along with it.
    outputs_[position] = old;
    SMailBox::Printf(ServerLog, GetName(), mlError, "%s stays %s: the output was not written.",
                     prop->GetName().c_str(), prop->FormatValue().c_str());
  }
}

// The caller must hold outputMutex_. Sends one sample per channel from the table, so every output
// is rewritten even when one changed.
bool SNIDAQmxDevice::WriteOutputs() {
  session_->WriteAnalogF64(1, true, 0.0, kGroupByScanNumber, outputs_.data());
  return session_->GetLastStatus() >= 0;
}

void SNIDAQmxDevice::Configure() {
  bound_.clear();
  SAcquisitionSize size;
  for (int32_t i = kFirstChannel; i < GetPropCount(); ++i) {
    const STriggerBinding b = bindings_.Of(i);
    if (!b.Bound) continue;
    size.Include(b);
    // Entries are in ascending property order; GetData pairs entry k with block k of the read.
    bound_.push_back(i);
  }
  SetupAcquire(size.Samples, size.Scans(trigMode_.load(), GetName()));
}

void SNIDAQmxDevice::SetupAcquire(int32_t samples, int32_t traces) {
  WarnTransient(GetName(), trigMode_.load(), samples);
  scanCount_ = traces;
  // The task must be stopped first, since its sample timing cannot be changed while it runs.
  session_->StopTask();
  session_->SetSampQuantSampMode(kFiniteSamples);
  // A single trace still sets the task to 2 samples, while scanCount_ stays 1 and GetData asks for
  // just that one.
  const int32_t perChannel = std::max(traces, kMinSamplesPerChannel);
  session_->SetSampQuantSampPerChan(static_cast<uInt64>(perChannel));
  // Room for every bound channel's block; each trigger gives one sample.
  const int64_t stride = static_cast<int64_t>(perChannel);
  // Three bound channels with 100 traces need 3 * 100 + 64 = 364 values. The product is formed in
  // 64 bits and capped before it is narrowed for the call.
  const int64_t size = static_cast<int64_t>(bound_.size()) * stride + kReadBufferSlack;
  session_->AllocateReadBuffer(SNIDAQmx::kFormat8Byte,
                               static_cast<int32>(std::min<int64_t>(size, INT32_MAX)));
}

void SNIDAQmxDevice::GetData(double sequenceSeconds) {
  std::vector<float64>& buffer = session_->ReadBuffer();
  // With a timeout of 10 s and a sequence of 2.5 s the read may take 12.5 s; a length that is NaN
  // or infinite counts as 0.
  const double timeout = timeout_ + (std::isfinite(sequenceSeconds) ? sequenceSeconds : 0.0);
  const int32 read = session_->ReadAnalogF64(scanCount_, timeout, kGroupByChannel, buffer.data(),
                                             static_cast<uInt32>(buffer.size()));
  const bool failed = session_->GetLastStatus() < 0;
  // Stopped after a failed read too, so the next point arms a stopped task.
  session_->StopTask();
  if (failed || read <= 0) {
    if (!failed) SMailBox::Print(ServerLog, GetName(), mlError, "The task delivered no samples.");
    return;
  }
  // Grouped by channel: block k holds the `read` samples of the k-th bound channel.
  const auto perChannel = static_cast<std::size_t>(read);
  for (std::size_t k = 0; k < bound_.size(); ++k) {
    // With 100 samples read, block 0 starts at 0 and block 1 at 100; a block that would pass the
    // end of the buffer ends the loop.
    const std::size_t start = k * perChannel;
    if (start + perChannel > buffer.size()) break;
    SendChannelBuffer(bound_[k], buffer.data() + start, read);
  }
}

void SNIDAQmxDevice::SendChannelBuffer(int32_t property, const double* block, int64_t count) {
  if (!GetProperty(property)) return;
  // The readings are summed over a trigger group, not averaged.
  StreamTriggerGroups(*this, property, bindings_.Of(property), trigMode_.load(), block,
                      std::min<int64_t>(scanCount_, count), 1.0, false);
}

void SNIDAQmxDevice::WritePendingOutputs(bool discard) {
  bool written = false;
  {
    std::lock_guard lock(outputMutex_);
    if (pending_) {
      written = WriteOutputs();
      if (!written) SMailBox::Print(ServerLog, GetName(), mlError, "The outputs were not written.");
    }
    // Cleared even when the write failed, so a refused set of values is not tried again with the
    // next program.
    pending_ = false;
  }
  const SDeviceProp* settling = GetProperty(kSettlingTime);
  // Settling follows only a successful write of new values. The negated comparison also turns away
  // NaN. The lock is already released here, so a long wait does not hold up ChannelCommand.
  if (!written || discard || !settling || !(settling->GetValue() > 0)) return;
  // Whole milliseconds, rounded down: 0.25 s gives 250, and 0.0005 s gives 0.
  const std::chrono::milliseconds time(static_cast<int64_t>(settling->GetValue() * 1000));
  if (settleWaiter_)
    settleWaiter_(time);
  else
    DefaultSettleWait(time);
}

void SNIDAQmxDevice::DefaultSettleWait(std::chrono::milliseconds time) {
  std::unique_lock lock(settleMutex_);
  // The condition is tested before sleeping, so a stop request made earlier ends the wait at once,
  // and a spurious wake-up resumes it.
  settleWake_.wait_for(lock, time, [this] { return IsBeingDeleted(); });
}
