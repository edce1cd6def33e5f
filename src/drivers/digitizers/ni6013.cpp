/*
 * Runs a National Instruments multifunction board through an NI-DAQ session: single reads and
 * writes of its lines, and triggered scans of its analog inputs. LoadSettings opens the session
 * and lays out the properties in a fixed order, from which DoCommand works out the line a command
 * is meant for. For a scan, SetReadValue collects the bound inputs, AllocateSequences posts the
 * configure command, and the device thread then configures, starts and polls until GetData can
 * stream the buffers. The counts are atomic and the list of enabled inputs is under bindMutex_, as
 * both sides use them.
 */
#include "drivers/digitizers/ni6013.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/error.h"
#include "core/mail_box.h"
#include "core/units.h"
#include "drivers/device_groups.h"
#include "framework/device_interface.h"
#include "interfaces/ni_daq.h"

namespace {

constexpr const char* kInterface = "NIDAQ";
constexpr const char* kDescription =
    "National Instruments NI-60xx PCIBasic or E-Series Multifunction DAQ\n"
    "16-Bit, 200 kS/s, 16 Analog Inputs";
constexpr const char* kNi6013Version = "0.8";

constexpr const char* kBoxCarKey = "BoxCarOut";
constexpr const char* kBoxCarHelp = "Bit that resets boxcar\n0-7 or -1";
constexpr int32_t kBoxCarLines = 8;

// Access words.
constexpr int32_t kRead = SPropImage::kAccessRead;
constexpr int32_t kWrite = SPropImage::kAccessWrite;
constexpr int32_t kGainAccess = kWrite | SPropImage::kAccessSync;
constexpr int32_t kDigInOutAccess = kRead | kWrite | SPropImage::kAccessSync;

// Properties 0-4.
constexpr int32_t kTrigger = 0, kTriggerMode = 1, kClockSrc = 2, kConvClock = 3, kScanClock = 4;
constexpr const char* kNi6013Triggers[] = {"Internal", "External"};
constexpr const char* kTrigModes[] = {"Normal", "Last point only", "End-Of-Run (1 per Run)"};
constexpr const char* kClockSources[] = {"Internal", "Ext Sample", "Ext Scan", "Ext Sample&Scan"};
constexpr double kMinClock = 100, kMaxClock = 200000;
constexpr const char* kGains[] = {"0.5", "1", "10", "100"};
// NI-DAQ's gain codes of the items; -1 is the board's gain of 0.5.
constexpr int16_t kGainWords[] = {-1, 1, 10, 100};
// An index into kGains and kGainWords, not a gain: item 1 happens to be the gain of 1.
constexpr int32_t kDefaultGainItem = 1;
constexpr double kOutputVolts = 10;
constexpr int32_t kMaxDigValue = 10;
constexpr int32_t kMaxDigInOut = 127;

constexpr int64_t kMinTimeoutMs = 200;
constexpr double kCountsPerHalfScale = 32768.0;

// Full-scale volts per count of a gain word: 5 V over the gain, 10 V for x0.5.
double VoltsPerCount(int16_t word) {
  // Gain word 1 gives 5 / 32768, about 153 uV per count; 10 gives about 15.3 uV; -1 fails the
  // comparison and gives 10 / 32768, about 305 uV.
  return (word > 0.5 ? 5.0 / word : 10.0) / kCountsPerHalfScale;
}

// Halves go up: 2.5 gives 3 and -2.5 gives -2. The clamp comes before the cast because converting
// a double outside the integer's range is undefined.
int32_t Rounded(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int32_t>(std::clamp(std::floor(v + 0.5), -2147483648.0, 2147483647.0));
}

}  // namespace

SNI6013::SNI6013(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SDevice(name, ini, registry) {
  SetDescription(kDescription);
  SetVersion(kNi6013Version);
  InterfaceModules().emplace_back(kInterface);
  ReadConfigKey(ini, kBoxCarKey, "-1");
  ReadConfigKey(ini, trigger_groups::kDelayKey, trigger_groups::kDelayDefault);
}

// The qualified name states that this class's Close runs; a destructor would not reach an override
// further down anyway.
SNI6013::~SNI6013() { SNI6013::Close(); }

SConfigKey* SNI6013::DefineConfigKey(std::string_view name, std::string_view value,
                                     std::string_view /*help*/) {
  if (name == kBoxCarKey) {
    const long double v = ParseValueWithUnitOr(value, "", -1);
    const double t =
        std::isfinite(static_cast<double>(v)) ? std::trunc(static_cast<double>(v)) : -1;
    // Only 0 to 7 name a line; anything else switches the function off. "3.7" gives 3, "8" gives
    // -1, and a text that is no number gives -1 as well.
    boxCarLine_ = t >= 0 && t < kBoxCarLines ? static_cast<int32_t>(t) : -1;
    // The key is stored as it was understood, not as it was written, so "8" is kept as "-1".
    return SDevice::DefineConfigKey(name, std::to_string(boxCarLine_), kBoxCarHelp);
  }
  if (name == trigger_groups::kDelayKey) {
    autoTriggerMs_ = trigger_groups::ParseDelayMs(value);
    return SDevice::DefineConfigKey(name, trigger_groups::DelayText(autoTriggerMs_),
                                    trigger_groups::kDelayHelp);
  }
  // Any other key belongs to the session.
  return DefineSessionKey(session_, name, value, SSessionKeyState::kAlways);
}

std::string SNI6013::GetInfoText(int32_t kind, int32_t index) {
  std::string text = SDevice::GetInfoText(kind, index) + "\n";
  if (kind != kInfoDevice) return text;
  text += "Board installed: NI" + (session_ ? session_->GetInfoText() : std::string("none")) + "\n";
  text +=
      "Attention: at least 2 shots per loop needed for correct work.\n"
      "TrigMode parameter:\n"
      "    Normal     - use all triggers, calculate average\n"
      "    Last point - use all triggers, but return only last points\n"
      "    EOR (Single) - expect only one trigger per Run, trigger is produced by eor pattern.\n"
      "Hint:\n"
      "For aplications as a transient single-point detector use 'Normal' trigger mode,\n"
      "Clock in 'Ext Scan' mode. Keep in mind that conversion will start with delay\n"
      "(about 19 us at 200kPTS).";
  return text;
}

void SNI6013::ChangeMode(int8_t state) {
  SDevice::ChangeMode(state);
  // The bindings and counts describe one run and must not leak into the next.
  bindings_.Clear();
  {
    std::lock_guard lock(bindMutex_);
    enabledInputs_.clear();
    // Only a request: SetupAcquire switches the channels off later, on the thread that owns them.
    clearInputs_ = true;
  }
  boundCount_.store(0);
  unboundCount_.store(0);
}

// The gain property follows its input, hence the odd offset 2 * input + 1. A missing property
// counts as gain 1, and a value outside the list is clamped to its nearest end.
int16_t SNI6013::GainWord(int32_t input) const {
  const SDeviceProp* gain = GetProperty(kFirstInput + 2 * input + 1);
  const int32_t item = gain ? Rounded(gain->GetValue()) : kDefaultGainItem;
  return kGainWords[std::clamp(item, 0, static_cast<int32_t>(std::size(kGainWords)) - 1)];
}

void SNI6013::SetReadValue(int32_t index, SCounterEvent* counter, const SAcquisitionSlice& slice) {
  SDevice::SetReadValue(index, counter, slice);
  // Slices are kept for any property, but only the analog inputs go on to be scanned.
  if (index >= 0 && index < GetPropCount() && slice.IsValid()) bindings_.Store(index, slice);
  const int32_t k = index - kFirstInput;
  // Inputs sit at even offsets, their gains at odd ones: k = 6 is input 3, k = 7 its gain and
  // leaves here.
  if (!session_ || k < 0 || k >= 2 * inputs_ || k % 2 != 0) return;
  if (k / 2 >= session_->GetAIChannelCount()) return;
  {
    std::lock_guard lock(bindMutex_);
    // The gain word is taken now and travels with the input to SetupAcquire.
    enabledInputs_.emplace_back(k / 2, GainWord(k / 2));
  }
  (slice.readActive ? boundCount_ : unboundCount_).fetch_add(1);
}

// Posts the configuration instead of doing it, so that the session is programmed from the command
// path. Without any input noted nothing is posted.
void SNI6013::AllocateSequences(SCounterEvent* counter) {
  if (boundCount_.load() > 0 || unboundCount_.load() > 0)
    PostCommand(SInputCommand(this, kConfigureCommand, 0, kActionNone, 0.0, counter, 1));
}

void SNI6013::ResetToIdle() {
  // The board's acquisition is cleared before the base class goes idle.
  if (session_) session_->DAQClear();
  SDevice::ResetToIdle();
}

void SNI6013::LoadSettings(SIniFileEx* ini) {
  // Set first, so that a return without a session leaves the device in communication error.
  SetState(kStateCommError);
  ClearProperties();
  // The first five properties are added before the session is opened and so exist without a board.
  // Their order must match kTrigger to kScanClock, which DoCommand uses as indices.
  SDeviceProp* p = AddProperty(kGroup, "Trigger", "", kWrite);
  for (const char* t : kNi6013Triggers) p->AddListItem(t);
  p = AddProperty(kGroup, "TrigMode", "", kWrite);
  for (const char* t : kTrigModes) p->AddListItem(t);
  p = AddProperty(kGroup, "ClockSrc", "", kWrite);
  for (const char* t : kClockSources) p->AddListItem(t);
  for (const char* clock : {"ConvClock", "ScanClock"}) {
    p = AddProperty(kGroup, clock, "PTSs", kWrite);
    p->SetRange(kMinClock, kMaxClock, true);
    p->SetValue(kMaxClock);
  }
  // The old session is released before a new one is opened on the same interface.
  CloseHeldSession(session_);
  boundCount_.store(0);
  unboundCount_.store(0);
  session_ = OpenSessionOf<SNIDAQ>(kInterface, ini);
  if (!session_) return;
  if (!session_->IsOpen()) {
    SetState(kStateCommError);
    return;
  }
  // Holds while the board is being set up; idle is reached only after all properties exist.
  SetState(kStateDeviceError);
  session_->DAQClear();
  // These counts fix the layout that DoCommand computes again from the same fields, so they must
  // not change without rebuilding the properties.
  inputs_ = session_->GetAIChannelCount();
  outputs_ = session_->GetAOChannelCount();
  ports_ = session_->GetDigPortCount();
  // The boxcar line is on port 0 and is made an output here; -1 leaves the port as it is.
  if (boxCarLine_ >= 0)
    session_->DigLineConfig(0, static_cast<int16_t>(boxCarLine_), SNIDAQ::kDirOut);
  // Input and gain must be added as a pair: other methods find them at 2 * i and 2 * i + 1 after
  // kFirstInput.
  for (int32_t i = 0; i < inputs_; ++i) {
    AddProperty(kGroup, "In" + std::to_string(i), "V", kRead);
    p = AddProperty(kGroup, "Gain" + std::to_string(i), "", kGainAccess);
    for (const char* g : kGains) p->AddListItem(g);
    p->SetValue(kDefaultGainItem);
  }
  for (int32_t j = 0; j < outputs_; ++j) {
    p = AddProperty(kGroup, "Out" + std::to_string(j), "V", kWrite);
    p->SetRange(-kOutputVolts, kOutputVolts, true);
  }
  p = AddProperty(kGroup, "Pulse", "s", kWrite);
  p->SetRange(0, 1, true);
  p->SetIncrements(0.01, 0.001, -3);
  for (int32_t k = 0; k < ports_; ++k) {
    const SNIDAQ::SDIGChannel* port = session_->GetDigPort(k);
    if (!port) continue;
    // A port of fixed direction can only be read or only be written; any other direction allows
    // both.
    const int32_t access = port->Direction == SNIDAQ::kDirIn    ? kRead
                           : port->Direction == SNIDAQ::kDirOut ? kWrite
                                                                : kRead | kWrite;
    p = AddProperty(kGroup, "DIG" + std::to_string(k), "", access);
    p->SetRange(0, kMaxDigValue, true);
  }
  p = AddProperty(kGroup, "DigInOut", "", kDigInOutAccess);
  p->SetRange(0, kMaxDigInOut, true);
  p->SetIncrements(1, 1, 0);
  SetState(kStateIdle);
  // The base class loads last, when the properties it may fill are all there.
  SDevice::LoadSettings(ini);
}

void SNI6013::Close() {
  CloseHeldSession(session_);
  SDevice::Close();
}

void SNI6013::DoCommand(SInputCommand& command, bool discard) {
  if (!session_ || GetState() < kStateIdle) return;
  const int32_t c = command.Code;
  const double v = command.Value;
  // With 16 inputs and 2 outputs, the outputs start at kFirstInput + 32, the pulse is at + 34 and
  // the digital ports begin at + 35. The comparisons below run in this order, so each branch needs
  // only its upper bound.
  const int32_t firstOutput = kFirstInput + 2 * inputs_;
  const int32_t pulse = firstOutput + outputs_;
  const int32_t firstPort = pulse + 1;
  SDeviceProp* prop = c >= 0 ? GetProperty(c) : nullptr;
  switch (c) {
    case kConfigureCommand: Configure(); return;
    case ArmDevCommand: StartScan(); return;
    case GetDataCommand:
      // A discarded request reads nothing from the board.
      if (!discard) GetData(command);
      return;
    default: break;
  }
  if (!prop) return;
  if (c == kTrigger) {
    // Trigger and clock source go to the board in one call, so a change of either sends the
    // other's current value from its property along.
    const int32_t t = prop->SetListIndex(v);
    if (t == 0 || t == 1)
      session_->ConfigDAQ(static_cast<uint8_t>(t),
                          static_cast<uint8_t>(Rounded(GetProperty(kClockSrc)->GetValue())));
  } else if (c == kTriggerMode) {
    prop->SetValue(v);
    const int32_t mode = Rounded(v);
    // A mode outside the three known ones is not taken over; the scan keeps the last valid one.
    if (mode >= kTrigNormal && mode <= kTrigEndOfRun) trigMode_.store(mode);
  } else if (c == kClockSrc) {
    const int32_t s = prop->SetListIndex(v);
    if (s >= 0 && s <= SNIDAQ::kClockBoth)
      session_->ConfigDAQ(static_cast<uint8_t>(Rounded(GetProperty(kTrigger)->GetValue())),
                          static_cast<uint8_t>(s));
  } else if (c == kConvClock) {
    prop->SetValue(v);
    // Sends what the property holds after the assignment, not the raw request, so board and
    // display agree.
    session_->SetSampleRate(static_cast<float>(prop->GetValue()));
  } else if (c == kScanClock) {
    prop->SetValue(v);
    session_->SetScanRate(static_cast<float>(prop->GetValue()));
  } else if (c < firstOutput) {
    // An offset of 7 gives input 3 with the gain flag set, an offset of 6 the reading of input 3.
    const int32_t k = c - kFirstInput;
    if (!discard) InputCommand(command, k / 2, k % 2 != 0);
  } else if (c < pulse) {
    if (command.Action != kActionSet) return;
    const double volts = prop->Clamp(v);
    // A refused write keeps what the output still holds.
    if (session_->AOVWrite(c - firstOutput, volts) == 0) prop->SetValue(volts);
  } else if (c == pulse) {
    prop->SetValue(v);
  } else if (c < firstPort + ports_) {
    const auto port = static_cast<int16_t>(c - firstPort);
    if (command.Action == kActionSet) {
      session_->DigOutPrt(port, Rounded(v));
    } else if (command.Action == kActionGet && !discard) {
      int32_t pattern = 0;
      // A single pattern is streamed as one point, and only when the read succeeded.
      if (session_->DigInPrt(port, pattern) == 0) StreamArray(c, 0, &pattern, 1, 1, 1.0);
    }
  }
}

void SNI6013::InputCommand(SInputCommand& command, int32_t input, bool gainProperty) {
  if (!gainProperty) {
    if (command.Action != kActionGet) return;
    double volts = 0;
    // A direct reading outside a scan, with the gain now selected; after a failed read no value is
    // streamed.
    if (session_->AIVRead(static_cast<int16_t>(input), GainWord(input), volts) == 0)
      StreamArray(command.Code, 0, &volts, 1, 1, 1.0);
    return;
  }
  if (command.Action != kActionSet) return;
  const int32_t g = Rounded(command.Value);
  // A choice outside the list is ignored and the former gain stays.
  if (g >= 0 && g < static_cast<int32_t>(std::size(kGains))) GetProperty(command.Code)->SetValue(g);
}

void SNI6013::Configure() {
  if (boundCount_.load() == 0) return;
  SAcquisitionSize size;
  // One scan serves all bound properties, so its size must include each of their bindings.
  for (int32_t i = 0; i < GetPropCount(); ++i)
    if (const STriggerBinding b = bindings_.Of(i); b.Bound) size.Include(b);
  const int32_t traces = size.Scans(trigMode_.load(), GetName());
  // Allows the configured delay for every trace, but never less than 200 ms: 10 traces at 50 ms
  // wait 500 ms, a single one waits 200 ms. The product is formed in 64 bits so that long runs do
  // not overflow.
  timeoutMs_ = std::max<int64_t>(static_cast<int64_t>(traces) * autoTriggerMs_, kMinTimeoutMs);
  SetupAcquire(traces, size.Samples);
}

void SNI6013::SetupAcquire(int32_t scans, int32_t samples) {
  WarnTransient(GetName(), trigMode_.load(), samples);
  scanCount_ = scans;
  {
    // The session's channels belong to this thread; the runner's bindings
    // reach them here.
    std::lock_guard lock(bindMutex_);
    // The flag is part of the condition, so without a pending request the loop does nothing.
    // Switching off must come before the loop below, or it would undo the new choices.
    for (int32_t i = 0; clearInputs_ && i < session_->GetAIChannelCount(); ++i)
      if (SNIDAQ::SAIChannel* c = session_->GetAIChannel(i)) c->Enabled = false;
    clearInputs_ = false;
    for (const auto& [input, gain] : enabledInputs_)
      if (SNIDAQ::SAIChannel* c = session_->GetAIChannel(input)) {
        c->Enabled = true;
        c->Gain = gain;
      }
    // Each entry is applied once; the channels themselves carry the choice from here on.
    enabledInputs_.clear();
  }
  // An earlier acquisition is cleared before the new scan is set up.
  session_->DAQClear();
  int32_t channels = 0;
  const int16_t status = session_->ScanSetup(channels, scans);
  // The count of bindings is replaced by the number of channels the scan setup reports. If that is
  // 0, StartScan and GetData return at once.
  boundCount_.store(channels);
  if (status != 0)
    SMailBox::Printf(ServerLog, GetName(), mlError, "SetupScan: %s",
                     SNIDAQ::GetErrorText(status).c_str());
}

void SNI6013::StartScan() {
  if (boundCount_.load() == 0) return;
  // Only tuning has a timeout, so only then is the start time needed.
  if (GetState() == kStateTune) armedAt_ = std::chrono::steady_clock::now();
  if (session_->ScanStart() != 0) throw SError("Terminated on StartSCAN error.");
}

void SNI6013::GetData(SInputCommand& command) {
  if (boundCount_.load() == 0) return;
  int16_t stopped = 0;
  uint32_t retrieved = 0;
  if (session_->DAQCheck(stopped, retrieved) != 0) {
    // Marked done before throwing, so that the failed request is not run again.
    command.Done = 1;
    throw SError("Terminated on CheckDAQ error.");
  }
  const int8_t state = GetState();
  // During tuning a missing trigger would otherwise go unnoticed, so the wait is limited; a normal
  // run has no such limit here.
  if (state == kStateTune && !stopped) {
    const auto now = std::chrono::steady_clock::now();
    if (now - armedAt_ > std::chrono::milliseconds(timeoutMs_)) {
      // Restarting the clock limits the warning to once per timeout instead of once per poll.
      armedAt_ = now;
      SMailBox::Printf(ServerLog, GetName(), mlWarning,
                       "Acquisition timeout (%i triggers so far). Check the trigger or increase "
                       "AutoTriggerDelay (now %s).",
                       static_cast<int>(retrieved),
                       trigger_groups::DelayText(autoTriggerMs_).c_str());
      session_->DAQClear();
    }
  }
  if (state == kStateIdleRequested && !stopped) {
    SMailBox::Print(ServerLog, GetName(), mlWarning, "Acquisition is terminated.");
    session_->DAQClear();
    // A cleared scan never reports its end: the request is over.
    command.Done = 1;
    return;
  }
  // While the scan runs the device thread runs the command again later.
  command.Done = stopped ? 1 : 0;
  // A device being deleted ends the request even if the scan still runs.
  if (IsBeingDeleted()) command.Done = 1;
  if (!stopped) return;
  // Reached only when the scan has stopped. Inputs without a binding are passed over.
  for (int32_t a = 0; a < inputs_; ++a)
    if (bindings_.Of(kFirstInput + 2 * a).Bound) SendChannelBuffer(a, retrieved);
}

void SNI6013::SendChannelBuffer(int32_t input, uint32_t retrieved) {
  const int16_t* raw = session_->GetChannelData(input);
  // Without a buffer this input is reported and left out; the others are still sent.
  if (!raw) {
    SMailBox::Print(ServerLog, GetName(), mlError, "SendChannelBuffer::Oblomis' ...");
    return;
  }
  const int32_t index = kFirstInput + 2 * input;
  const double factor = VoltsPerCount(GainWord(input));
  // Only what the buffer holds and the board reports acquired.
  const int32_t channels = std::max(session_->GetScanChannelCount(), 1);
  // The retrieved count covers all channels together: 4000 points of 4 channels are 1000 each.
  // With 1200 scans requested and room for 1200, s is 1000, so unfilled buffer space is not sent.
  const int64_t s = std::min<int64_t>(
      {scanCount_, session_->GetChannelSampleCount(), static_cast<int64_t>(retrieved) / channels});
  // The raw counts go on with the factor that makes them volts; binding and trigger mode decide
  // how the points are grouped.
  StreamTriggerGroups(*this, index, bindings_.Of(index), trigMode_.load(), raw, s, factor, true);
}
