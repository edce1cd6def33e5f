/*
 * Simulates an instrument: pulse edges that a program adds are recorded per output and sequence,
 * then turned back into digitised traces when data is asked for. The constructor builds properties
 * and outputs from the "par" and "ch" keys, and the order in which it adds them fixes the index
 * arithmetic used afterwards. For a run, ChangeMode resets recording and noise, SetReadValue marks
 * the outputs to record, SelectSequence and AddPulseEdge fill the event lists, and DoCommand
 * streams readings and transients. The event lists, idle levels and noise generator are shared
 * between these steps and guarded by mutex_.
 */
#include "framework/dummy_device.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "core/error.h"
#include "core/ini_file.h"
#include "core/mail_box.h"
#include "core/text_utils.h"
#include "framework/interface.h"

namespace {

constexpr const char* kGroup = "General";
constexpr const char* kInputPrefix = "In_";
constexpr const char* kScopeTriggerName = "ScopeTrigger";
// Floor for the dwell time. The DwellTime property starts at 0, and StreamTransients divides by
// the dwell.
constexpr double kMinDwell = 1e-9;
// Noise restarts from this seed with every run.
constexpr std::minstd_rand::result_type kNoiseSeed = 20100513;
// Where the simulated line of data style "Signal" lies on the sweep, and its width.
constexpr double kLineCentre = 128.0;
// The square of the half width: the line height kLineWidth2 / (g * g + kLineWidth2) is 1 at g = 0
// and 0.5 at g = 10.
constexpr double kLineWidth2 = 100.0;
// For positive positions the line comes back with this period: 128, 384 and 640 all give g = 0.
constexpr double kSignalPeriod = 256.0;
constexpr double kUserRange = 1e12;
// The echo of data style "Signal" along a transient: its top sits at the
// sweep position (a written property in seconds, the pulse spacing of the
// demo), its height decays with it, its width and phase are fixed.
constexpr double kEchoDecay = 1e-6;
// Standard deviation of the echo's Gaussian, in seconds.
constexpr double kEchoWidth = 20e-9;
constexpr double kEchoPhase = 0.5;
constexpr double kEchoNoise = 0.05;

// List options of "No Responce" and "Crash".
enum : int32_t { kNever = 0, kIn20Percent = 1, kIn1Percent = 2, kAlways = 3 };

std::string KeyName(const char* stem, int32_t n) { return stem + std::to_string(n); }

// Callers index the result without checking its size, so minimum has to cover the highest field
// they use: 4 for f[3] in ReadUserProperty, 2 for f[1] in ReadChannel.
std::vector<std::string> Fields(std::string_view text, int minimum) {
  std::vector<std::string> fields = SplitList(text, ",", {}, minimum);
  for (std::string& f : fields) f = std::string(Trim(f));
  return fields;
}

// kAlways ends in the default and gives 0.0; SimulateFailures tests for it before it asks for a
// probability.
double Probability(uint32_t option) {
  switch (option) {
    case kIn20Percent: return 0.2;
    case kIn1Percent: return 0.01;
    default: return 0.0;
  }
}

}  // namespace

// The fixed properties come first, in the order of the index constants kDelay to kCrash, because
// DoCommand compares command codes with those constants. A property inserted between them shifts
// the indexes after it.
SDummyDevice::SDummyDevice(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SDevice(name, ini, registry), noise_(kNoiseSeed) {
  SetDescription("Dummy device");
  SetVersion("1.1");
  const int32_t timed = SPropImage::kAccessWrite | SPropImage::kAccessSync;
  SDeviceProp* delay = AddProperty(kGroup, "Delay", "s", timed);
  delay->SetRange(0.0, 10.0, true);
  delay->SetIncrements(0.01, 0.001, -3);
  delay->SetValue(0.01);
  for (const char* timeName : {"DwellTime", "StartDelay"}) {
    SDeviceProp* prop = AddProperty(kGroup, timeName, "s", timed);
    prop->SetRange(0.0, 1.0, true);
    prop->SetIncrements(1e-9, 1e-9, -9);
    prop->SetValue(0.0);
  }
  // The spelling is kept: stored configurations use this name.
  SDeviceProp* noResponce = AddProperty(kGroup, "No Responce", "s", SPropImage::kAccessWrite);
  for (const char* option : {"Never", "Stack in 20%", "Stack in 1%", "Always"})
    noResponce->AddListItem(option);
  SDeviceProp* crash = AddProperty(kGroup, "Crash", "", SPropImage::kAccessWrite);
  for (const char* option : {"Never", "Crash in 20%", "Crash in 1%"}) crash->AddListItem(option);

  ReadConfigKey(ini, "DataStyle", "sinus");
  // Counting stops at the first missing key: with par0, par1 and par3 present, par3 is not read.
  // Without an ini there are no user properties and no channels.
  for (int32_t n = 0; ini && ini->ValueExists(GetName(), KeyName("par", n)); ++n)
    ReadUserProperty(ini, n);
  // Taken after the "par" properties and before the channel properties, so that property
  // basePropCount_ + n belongs to channel n. SetReadValue and StreamTransients subtract it to get
  // from a property to its output.
  basePropCount_ = GetPropCount();
  int32_t channels = 0;
  for (; ini && ini->ValueExists(GetName(), KeyName("ch", channels)); ++channels)
    ReadChannel(ini, channels);
  // The trigger output goes in after the channels and gets no "In_" property. It therefore lies
  // outside outputCount_, while sequences_, sized from GetOutputCount(), still has an entry for
  // it.
  if (channels > 0) {
    AddOutput(kScopeTriggerName, kScopeTriggerCapacity);
    scopeTrigger_ = GetOutputCount() - 1;
  }
  // Both counts must be set before the two keys below are read, since DefineConfigKey reports the
  // counts and not the configured text.
  userPropCount_ = basePropCount_ - (kCrash + 1);
  outputCount_ = channels;
  ReadConfigKey(ini, "PulseNumber", "0");
  ReadConfigKey(ini, "PropertyNumber", "0");
  sequences_.resize(static_cast<std::size_t>(GetOutputCount()));
}

// Turns one "par" entry into a property. An entry that throws on the way adds a read-only "Wrong
// ini" property and lets the constructor go on with the next key.
void SDummyDevice::ReadUserProperty(SIniFileEx* ini, int32_t n) {
  const SConfigKey* key = ReadConfigKey(ini, KeyName("par", n), "");
  try {
    const std::vector<std::string> f = Fields(key ? key->Value : std::string(), 4);
    int32_t access = f[2] == "read"    ? SPropImage::kAccessRead
                     : f[2] == "write" ? SPropImage::kAccessWrite
                                       : SPropImage::kAccessRead | SPropImage::kAccessWrite;
    // Writable properties are synchronous unless the fourth field says "async"; an empty or
    // unknown word there counts as "sync".
    if (f[3] != "async" && (access & SPropImage::kAccessWrite)) access |= SPropImage::kAccessSync;
    SDeviceProp* prop = AddProperty(kGroup, f[0], f[1], access);
    // An empty unit followed by extra fields makes a list property. With seven fields, the options
    // are f[4] to f[6] and the range is 0 to 7 - 5 = 2, the index of the last option.
    if (f[1].empty() && f.size() > 4) {
      for (std::size_t i = 4; i < f.size(); ++i) prop->AddListItem(f[i]);
      prop->SetRange(0.0, static_cast<double>(f.size() - 5), true);
    } else {
      // Wide enough to sweep any quantity through, and still written and
      // read back with the unit prefixes.
      prop->SetRange(-kUserRange, kUserRange, true);
    }
    prop->SetValue(0.0);
  } catch (const std::exception&) {
    AddProperty(kGroup, "Wrong ini", "s", SPropImage::kAccessRead);
  }
}

void SDummyDevice::ReadChannel(SIniFileEx* ini, int32_t n) {
  const SConfigKey* key = ReadConfigKey(ini, KeyName("ch", n), "");
  std::vector<std::string> f = Fields(key ? key->Value : std::string(), 2);
  if (f[1].empty()) f[1] = "1";
  AddProperty(kGroup, kInputPrefix + f[0], "V", SPropImage::kAccessRead);
  long long capacity = 0;
  // The count is parsed into a wider type and checked against INT32_MAX before the cast, so a
  // large number is refused instead of being cut down.
  if (ParseInteger(f[1], capacity) && capacity >= 0 && capacity <= INT32_MAX)
    AddOutput(f[0], static_cast<int32_t>(capacity));
  else
    AddOutput("??", 1);
}

// Brings a value into its stored form before the base keeps it: style names get one spelling, and
// the two counts replace whatever text was given. A name that matches nothing here returns null.
SConfigKey* SDummyDevice::DefineConfigKey(std::string_view name, std::string_view value,
                                          std::string_view /*help*/) {
  if (SameText(name, "DataStyle")) {
    // The comparison ends in Sinus, so an unknown or empty style becomes Sinus and is also written
    // back as such.
    const uint8_t style = SameText(value, "rand")     ? kStyleRand
                          : SameText(value, "signal") ? kStyleSignal
                          : SameText(value, "last")   ? kStyleLast
                                                      : kStyleSinus;
    // Indexed by the style code, so the order of the names must follow the values of the kStyle
    // constants.
    static constexpr const char* kStyleNames[] = {"Rand", "Signal", "Last", "Sinus"};
    dataStyle_.store(style);
    return SDevice::DefineConfigKey(name, kStyleNames[style], "Sinus / Rand / Signal / Last");
  }
  if (SameText(name, "PulseNumber"))
    return SDevice::DefineConfigKey(name, std::to_string(outputCount_),
                                    "Number of user-defined channels.");
  if (SameText(name, "PropertyNumber"))
    return SDevice::DefineConfigKey(name, std::to_string(userPropCount_),
                                    "Number of user-defined properties.");
  // Matches "par" anywhere in the name and is tested before "ch", so a name holding both counts as
  // a property key.
  if (name.find("par") != std::string_view::npos)
    return SDevice::DefineConfigKey(name, value,
                                    "<name>, <unit>, <write/read/readwrite>, <sync/async>");
  if (name.find("ch") != std::string_view::npos)
    return SDevice::DefineConfigKey(name, value, "<name>, <number of pulses>");
  return nullptr;
}

std::string SDummyDevice::GetInfoText(int32_t kind, int32_t index) {
  std::string text = SDevice::GetInfoText(kind, index);
  switch (kind) {
    case kInfoDevice:
      text +=
          "\nCFG commands:\n"
          "par[n0] = <name>, <unit>, [write/read/readwrite], [sync/async]\n"
          "ch[n0] = <name>, [n number of pulses]\n"
          "DataStyle = [Rand/Last/Sinus]";
      break;
    case kInfoProperty:
      text += index == kDelay ? "\n Delays program execution for an appropriate time when called."
                              : "\n User-defined dummy property.";
      break;
    case kInfoOutput:
      text += index == scopeTrigger_
                  ? "\n Scope trigger. Define the zero time of the transient acquisition emulation."
                  : "\n User-defined dummy pulse channel.";
      break;
    default: break;
  }
  return text;
}

// Recording is switched off for every output here, so SetReadValue has to come after the mode
// change to take effect. Reseeding makes runs with the same sequence of draws see the same noise.
void SDummyDevice::ChangeMode(int8_t state) {
  SDevice::ChangeMode(state);
  std::lock_guard lock(mutex_);
  for (SSequencies& output : sequences_) output.Recording = false;
  noise_.seed(kNoiseSeed);
}

// Reading a channel property is what makes its output record. With basePropCount_ = 7, index 8
// gives k = 1, the second output; an index below 7 gives a negative k and records nothing.
void SDummyDevice::SetReadValue(int32_t index, SCounterEvent* counter,
                                const SAcquisitionSlice& slice) {
  SDevice::SetReadValue(index, counter, slice);
  const int32_t k = index - basePropCount_;
  std::lock_guard lock(mutex_);
  if (k >= 0 && k < outputCount_) sequences_[static_cast<std::size_t>(k)].Recording = true;
}

// Sizes the lists for the points of the loop dimensions, capped at kMaxSequences. resize keeps the
// edges of lists that remain; SelectSequence is what clears them.
void SDummyDevice::AllocateSequences(SCounterEvent* /*counter*/) {
  const int32_t count = std::min(CountDimensionPoints(GetLoopDimensions()), kMaxSequences);
  std::lock_guard lock(mutex_);
  for (SSequencies& output : sequences_) output.Sequences.resize(static_cast<std::size_t>(count));
}

// Only a new program empties the list of its sequence; without that, AddPulseEdge would append the
// new edges behind the old ones. Selecting a sequence again without a new program keeps its edges.
void SDummyDevice::SelectSequence(int32_t index, bool newProgram) {
  SDevice::SelectSequence(index, newProgram);
  if (!newProgram || index < 0) return;
  if (index >= kMaxSequences) {
    SMailBox::Printf(ServerLog, GetName(), mlError, "Sequence %i is not simulated.", index);
    return;
  }
  std::lock_guard lock(mutex_);
  for (SSequencies& output : sequences_) {
    // Grows the list when the index lies beyond what AllocateSequences prepared; index 5 needs six
    // entries.
    if (output.Sequences.size() <= static_cast<std::size_t>(index))
      output.Sequences.resize(static_cast<std::size_t>(index) + 1);
    output.Sequences[static_cast<std::size_t>(index)].clear();
  }
}

// Sets a level the output has without edges: StreamTransients starts a trace at IdleA and fills it
// with IdleB after the last edge. Just the lowest bit of level counts.
void SDummyDevice::SetOutputPolarity(int32_t output, int32_t level, int32_t flag) {
  std::lock_guard lock(mutex_);
  if (output < 0 || static_cast<std::size_t>(output) >= sequences_.size()) {
    SMailBox::Printf(ServerLog, GetName(), mlError, "Addressing of non exist channel (%i).",
                     output);
    return;
  }
  SSequencies& o = sequences_[static_cast<std::size_t>(output)];
  (flag != 0 ? o.IdleA : o.IdleB) = static_cast<uint8_t>(level & 1);
}

// Hands the edge to the base first and returns the base's result, whether or not the edge is then
// recorded.
int32_t SDummyDevice::AddPulseEdge(int32_t owner, int32_t output, long double time, uint8_t kind) {
  // Begin- and end-of-run sequences are not simulated.
  if (owner < 0) return -1;
  const int32_t result = SDevice::AddPulseEdge(owner, output, time, kind);
  // Records only what the base accepted with result 1, for owner 0, and only rising and falling
  // edges.
  if (result != 1 || owner != 0 ||
      (kind != SOutputImage::kEdgeRising && kind != SOutputImage::kEdgeFalling))
    return result;
  std::lock_guard lock(mutex_);
  // The base has checked the output against the outputs.
  SSequencies& o = sequences_[static_cast<std::size_t>(output)];
  // The trigger output has no read property that could set its Recording flag, so it is let
  // through here; StreamTransients needs its edges for the zero time.
  if (!o.Recording && output != scopeTrigger_) return result;
  const int32_t s = GetCurrentSequence();
  if (s < 0 || static_cast<std::size_t>(s) >= o.Sequences.size()) {
    SMailBox::Printf(ServerLog, GetName(), mlError, "Sequence %i is not simulated.", s);
    return result;
  }
  // The low bit of the kind is kept as the level after the edge. Edges stay in the order of
  // arrival, and StreamTransients walks them forward once, so they should arrive in time order.
  o.Sequences[static_cast<std::size_t>(s)].push_back({static_cast<uint8_t>(kind & 1), time});
  return result;
}

// Returns a copy made under the lock, so the caller can read it while the lists change. An unknown
// output or sequence gives an empty list.
std::vector<SDummyDevice::SEvent> SDummyDevice::GetEvents(int32_t output, int32_t sequence) const {
  std::lock_guard lock(mutex_);
  if (output < 0 || static_cast<std::size_t>(output) >= sequences_.size()) return {};
  const auto& lists = sequences_[static_cast<std::size_t>(output)].Sequences;
  if (sequence < 0 || static_cast<std::size_t>(sequence) >= lists.size()) return {};
  return lists[static_cast<std::size_t>(sequence)];
}

void SDummyDevice::LoadSettings(SIniFileEx* ini) {
  // Comes before the base loads: SDeviceThread::Push drops commands for a device below idle.
  SetState(kStateIdle);
  SDevice::LoadSettings(ini);
}

void SDummyDevice::Close() { SDevice::Close(); }

// Adds up the user properties that can be written; the fixed ones and the channel inputs lie
// outside the loop. Two of them at 100 and 28 give 128, the centre of the line.
double SDummyDevice::SweepPosition() const {
  double x = 0.0;
  for (int32_t p = kCrash + 1; p < basePropCount_; ++p) {
    const SDeviceProp* prop = GetProperty(p);
    // A value not known (a stored one refused) moves nothing.
    if ((prop->GetAccess() & SPropImage::kAccessWrite) && !std::isnan(prop->GetValue()))
      x += prop->GetValue();
  }
  return x;
}

// Gives 0 to 32767. It advances noise_, so the caller must hold mutex_; the same goes for Noise,
// which gives 0 to 1 with both ends included.
int32_t SDummyDevice::RandomWord() { return static_cast<int32_t>(noise_() % 32768u); }

double SDummyDevice::Noise() { return RandomWord() / 32767.0; }

bool SDummyDevice::SimulateFailures(SInputCommand& command) {
  std::lock_guard lock(mutex_);
  const uint32_t noAnswer = GetProperty(kNoResponce)->GetListIndex();
  if (noAnswer == kAlways || Noise() < Probability(noAnswer)) command.Done = 0;
  if (!command.Done) {
    // Let go by the request to go idle, an instrument that kept its answer
    // back gives none: no data of the moment of a stop.
    if (GetState() == kStateIdleRequested) command.Done = 1;
    return false;
  }
  // Noise() is at least 0, so a probability of 0 cannot trigger this. The exception ends up in
  // RunOne, which logs it and calls NoteCommandFailure; the lock is released on the way.
  if (Noise() < Probability(GetProperty(kCrash)->GetListIndex())) throw SError("Simulated crash.");
  return true;
}

void SDummyDevice::DoCommand(SInputCommand& command, bool discard) {
  const int32_t code = command.Code;
  // Anything but a get counts as a set for the times and failure options, while the other
  // properties below need exactly kActionSet.
  const bool set = command.Action != kActionGet;
  // Times and failure options are kept in any state.
  if (set && (code == kDwellTime || code == kStartDelay))
    GetProperty(code)->SetValue(command.Value);
  if (set && (code == kNoResponce || code == kCrash))
    GetProperty(code)->SetListIndex(command.Value);
  // Done is set so that a command reaching a suspended or lower state ends here and is not queued
  // again.
  if (GetState() <= kStateSuspended) {
    command.Done = 1;
    return;
  }
  if (code < 0) {
    if (code == GetDataCommand && SimulateFailures(command)) {
      // Tells StreamReadings which active property comes first: it gets the symmetric line shape,
      // the later ones the antisymmetric one.
      bool first = true;
      for (int32_t p = 0; p < basePropCount_; ++p) {
        if (!GetProperty(p)->readActive) continue;
        StreamReadings(p, first);
        first = false;
      }
      for (int32_t p = basePropCount_; p < GetPropCount(); ++p)
        if (GetProperty(p)->readActive) StreamTransients(p);
    }
    return;
  }
  if (!GetProperty(code)) return;
  if (command.Action == kActionGet) {
    // A read the run no longer waits for measures nothing.
    if (!discard) ReadOne(code);
  } else if (command.Action == kActionSet) {
    // A settle a stop cut short left the instrument without the value.
    if (code == kDelay && !discard &&
        !Settle(std::clamp(command.Value, 0.0, GetProperty(kDelay)->GetRangeMax())))
      return;
    GetProperty(code)->SetValue(command.Value);
  }
}

// Waits out the time and returns true, or false once a stop is seen. The stop is checked before
// the time, so even a wait of 0 s returns false when a stop is already raised.
bool SDummyDevice::Settle(double seconds) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  const auto stopped = [this] {
    return SSessionStop::Raised() || IsBeingDeleted() || GetState() == kStateIdleRequested;
  };
  settling_.store(true);
  // Clears settling_ on every way out of the loop, including an exception.
  struct SSettled {
    std::atomic<bool>& flag;
    ~SSettled() { flag.store(false); }
  } settled{settling_};
  for (;;) {
    if (stopped()) return false;
    // Rounded up, because 0.3 ms left would otherwise become 0 and end the wait too early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return true;
    // The session's stop wakes the wait at once; a slice bounds how late
    // the other ends of a run are seen.
    const int slice = static_cast<int>(std::min<int64_t>(left.count(), SSessionStop::kSliceMs));
    // The result of poll is not needed: after a wake-up, a timeout or an interruption the loop
    // checks both the stop and the time left.
    pollfd stop{SSessionStop::Descriptor(), POLLIN, 0};
    if (stop.fd >= 0)
      ::poll(&stop, 1, slice);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(slice));
  }
}

// Computes the sweep position once, so all traces of one call share the same x and differ only by
// their noise.
void SDummyDevice::StreamReadings(int32_t index, bool first) {
  SDeviceProp& prop = *GetProperty(index);
  const int32_t traces = prop.GetTraceCount();
  const auto n = static_cast<std::size_t>(prop.sizes[0]);
  const double x = SweepPosition();
  const double g = std::fmod(x, kSignalPeriod) - kLineCentre;
  const double last = prop.GetValue();
  const uint8_t style = dataStyle_.load();
  // Samples of a transient lie one dwell time apart, as the device's own
  // transients do; a single reading keeps the unit step.
  const double dwell = std::max(GetProperty(kDwellTime)->GetValue(), kMinDwell);
  const double xStep = n > 1 ? dwell : 1.0;
  // At x = 0.5 µs the height is exp(-1), about 0.37. Negative positions count as 0, which keeps
  // the height from growing above 1.
  const double echoHeight = std::exp(-2.0 * std::max(x, 0.0) / kEchoDecay);
  // The first read property is the real part, the next the imaginary one.
  const double echoPhase = kEchoPhase - ((index - kCrash - 1) % 2 == 0 ? 0.0 : M_PI / 2);
  std::vector<int32_t> ints;
  std::vector<double> doubles;
  for (int32_t trace = 0; trace < traces; ++trace) {
    {
      // Held while the samples are made, since they may draw from noise_, and released before
      // StreamArray is called.
      std::lock_guard lock(mutex_);
      if (prop.dataType == SAcquisitionSlice::kIntData) {
        ints.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
          const double c = x + static_cast<double>(i);
          // Integer data has no form of its own for the style "Signal"; it gets random words, as
          // "Rand" does.
          ints[i] = style == kStyleLast ? static_cast<int32_t>(last)
                    : style == kStyleSinus
                        ? static_cast<int32_t>(std::cos(c * 0.314) * std::sin(c * 0.03925) * 10000)
                        : RandomWord();
        }
      } else {
        doubles.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
          const double c = x + static_cast<double>(i);
          switch (style) {
            case kStyleRand: doubles[i] = RandomWord(); break;
            case kStyleLast: doubles[i] = last; break;
            case kStyleSignal:
              if (n > 1) {
                // Distance from the echo's top in units of its width. With a dwell of 10 ns and x
                // = 200 ns the top is at sample 20, and sample 22 has t = 1, a factor of about
                // 0.61.
                const double t = (static_cast<double>(i) * dwell - x) / kEchoWidth;
                // The cosine is about 0.88 for the real part and 0.48 for the imaginary one; the
                // noise adds at most 0.025 either way.
                doubles[i] = echoHeight * std::exp(-0.5 * t * t) * std::cos(echoPhase) +
                             (Noise() - 0.5) * kEchoNoise;
              } else {
                doubles[i] =
                    (first ? kLineWidth2 : g * 10.0) / (g * g + kLineWidth2) + Noise() - 0.5;
              }
              break;
            default: doubles[i] = std::sin(c * 0.03925) * 0.3; break;
          }
        }
      }
    }
    if (prop.dataType == SAcquisitionSlice::kIntData)
      StreamArray(index, trace, ints.data(), static_cast<uint32_t>(n), 1, xStep);
    else
      StreamArray(index, trace, doubles.data(), static_cast<uint32_t>(n), 1, xStep);
  }
}

// Rebuilds what a digitiser would have seen from the recorded edges: for each trace it finds the
// zero time, then fills the stretches between edges with the level in force.
void SDummyDevice::StreamTransients(int32_t index) {
  const int32_t k = index - basePropCount_;
  if (k < 0 || k >= outputCount_) return;
  SDeviceProp& prop = *GetProperty(index);
  const double dwell = std::max(GetProperty(kDwellTime)->GetValue(), kMinDwell);
  const double start = GetProperty(kStartDelay)->GetValue();
  const int32_t* sizes = prop.sizes;
  const int32_t* repeats = prop.repeats;
  const auto n = static_cast<std::size_t>(sizes[0]);
  const bool intData = prop.dataType == SAcquisitionSlice::kIntData;
  std::vector<int32_t> ints(intData ? n : 0);
  std::vector<double> doubles(intData ? 0 : n);
  // A high level is scaled by repeats[1], as if that many shots had been summed: with 4 repeats,
  // integer samples lie between 39950 and 40049. It draws noise, so it must run under mutex_.
  auto fill = [&](std::size_t from, std::size_t to, uint8_t level) {
    const int32_t high = level ? repeats[1] : 0;
    for (std::size_t i = from; i < to; ++i) {
      if (intData)
        ints[i] = high * 10000 - 50 + RandomWord() % 100;
      else
        doubles[i] = high - 0.05 + Noise() * 0.1;
    }
  };
  // Static because eventsOf returns a reference, which must not point to a temporary.
  static const std::vector<SEvent> kNone;
  // Runs on through the three outer loops, so it equals i2 + sizes[2] * (i3 + sizes[3] * i4), the
  // index of the recorded sequence. The traces of the loop over i share one sequence.
  int32_t s = 0;
  for (int32_t i4 = 0; i4 < sizes[4]; ++i4) {
    for (int32_t i3 = 0; i3 < sizes[3]; ++i3) {
      for (int32_t i2 = 0; i2 < sizes[2]; ++i2, ++s) {
        for (int32_t i = 0; i < sizes[1]; ++i) {
          {
            std::lock_guard lock(mutex_);
            // The reference it returns is good only under the lock, since SelectSequence may clear
            // or resize the lists.
            auto eventsOf = [&](int32_t output) -> const std::vector<SEvent>& {
              if (output < 0) return kNone;
              const auto& lists = sequences_[static_cast<std::size_t>(output)].Sequences;
              return static_cast<std::size_t>(s) < lists.size() ? lists[static_cast<std::size_t>(s)]
                                                                : kNone;
            };
            // Trace i starts at the (i + 1)-th trigger edge of its sequence.
            long double t0 = start;
            // With trigger edges at 1 µs and 5 µs, trace 0 starts from 1 µs and trace 1 from 5 µs.
            // A trace beyond the last trigger keeps the last time found, and without triggers t0
            // is just the start delay.
            int32_t rising = 0;
            for (const SEvent& e : eventsOf(scopeTrigger_)) {
              if (e.Level != 1) continue;
              t0 = start + e.Time;
              if (++rising > i) break;
            }
            const SSequencies& out = sequences_[static_cast<std::size_t>(k)];
            uint8_t level = out.IdleA;
            std::size_t at = 0;
            for (const SEvent& e : eventsOf(k)) {
              if (e.Time < t0) continue;
              // With t0 = 1 µs, a dwell of 10 ns and an edge at 1.505 µs this is 50.5: samples up
              // to 49 keep the old level, and the new one starts at 50. The comparison with n
              // comes before the cast, because a value too large for size_t must not be converted.
              const long double steps = (e.Time - t0) / dwell;
              const std::size_t end =
                  steps < static_cast<long double>(n) ? static_cast<std::size_t>(steps) : n;
              // Two edges within one sample give the same end; nothing is filled between them and
              // the later level wins.
              if (end > at) {
                fill(at, end, level);
                at = end;
              }
              level = e.Level;
            }
            fill(at, n, out.IdleB);
          }
          // Trace numbers leave room for the repeats: with sizes[1] = 2 and repeats[1] = 4, the
          // next i2 starts 8 traces further on, so i = 1 and i2 = 1 give 9. The product is 64-bit
          // to keep large scans from overflowing.
          const int64_t trace = i + int64_t{sizes[1]} * repeats[1] *
                                        (i2 + int64_t{sizes[2]} * repeats[2] *
                                                  (i3 + int64_t{sizes[3]} * repeats[3] * i4));
          if (intData)
            StreamArray(index, trace, ints.data(), static_cast<uint32_t>(n),
                        static_cast<uint32_t>(repeats[1]), dwell);
          else
            StreamArray(index, trace, doubles.data(), static_cast<uint32_t>(n),
                        static_cast<uint32_t>(repeats[1]), dwell);
        }
      }
    }
  }
}

// Answers a single get with one value sent as trace 0. Unlike StreamReadings it adds no noise to
// "Signal": x = 138 gives g = 10 and exactly 0.5.
void SDummyDevice::ReadOne(int32_t index) {
  SDeviceProp& prop = *GetProperty(index);
  const double x = SweepPosition();
  const double g = std::fmod(x, kSignalPeriod) - kLineCentre;
  double value;
  {
    std::lock_guard lock(mutex_);
    switch (dataStyle_.load()) {
      case kStyleRand: value = RandomWord(); break;
      case kStyleLast: value = prop.GetValue(); break;
      case kStyleSignal: value = kLineWidth2 / (g * g + kLineWidth2); break;
      default: value = std::sin(x * 0.03925) * 0.3; break;
    }
  }
  StreamArray(index, 0, &value, 1, 1, 1.0);
}
