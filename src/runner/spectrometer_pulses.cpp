// Pulse commands turned into edges on the outputs of the pulse-programming
// devices.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/error.h"
#include "core/mail_box.h"
#include "framework/acquisition_slice.h"
#include "framework/device.h"
#include "runner/spectrometer.h"

namespace {

// Turns pulse commands into timed edges on device outputs. ApplyPulseCommand adds events to the
// virtual channels of a command; BuildPulseSequence sorts and checks them, merges all channels
// into one time-ordered stream and passes each edge through EmitEvent to a device. EmitEvent
// relies on the device and output indices that ResolveChannels stored, so the channels must be
// resolved again when the device list changes. Events pile up in the channels until
// SelectSequenceAll clears them for a new program.
constexpr const char* kSpectrometerPulsesSource = "Spectrometer";
// The period the duty cycles of the begin- and end-of-run sequences are
// checked against: only the longest pulse can fail.
constexpr long double kUnboundedPeriod = 1e12L;

// The pattern state a command argument selects; -1 (no state) for a value
// no integer holds.
int32_t StateOf(double value) {
  // A cast of a double outside the int32 range is undefined, so such values are turned away first.
  // Fractions are cut toward zero: 2.9 selects state 2.
  if (!std::isfinite(value) || std::fabs(value) >= 2147483648.0) return -1;
  return static_cast<int32_t>(value);
}

}  // namespace

void SSpectrometer::ApplyPulseCommand(int sequence, uint8_t commandIndex, double start,
                                      double length, const double* values, int count) {
  if (commandIndex >= commands.size()) {
    SMailBox::Print(ServerLog, kSpectrometerPulsesSource, mlError, "Incorrect pulse command.");
    return;
  }
  SPulseCommand& command = commands[commandIndex];
  if (ServerLog && ServerLog->Accepts(kSpectrometerPulsesSource, mlDetail))
    SMailBox::Printf(ServerLog, kSpectrometerPulsesSource, mlDetail, "%s, (%d) %gns, at %gns",
                     command.name.c_str(), count, length * 1e9, start * 1e9);
  // The tag is kept in a byte, so -1 is stored as 255 and -2 as 254; EmitEvent casts it back to a
  // signed byte.
  const auto owner = static_cast<uint8_t>(sequence);
  // Counting starts at 1 because the first pattern takes values[1]; values[0] is not read here.
  // With count 3, two patterns get their state from values and any further ones use their default
  // state.
  for (std::size_t i = 1; i <= command.patterns.size(); ++i) {
    SPattern& pattern = command.patterns[i - 1];
    long double s = start;
    long double l = length;
    // Only movable patterns are shifted. Start 1 us, length 10 us, offset 0.5 us and tail 2 us
    // give a pulse from 1.5 us to 13.5 us.
    if (pattern.movable) {
      s += pattern.offset;
      l += pattern.tail;
    }
    const int32_t state =
        values && static_cast<int>(i) < count ? StateOf(values[i]) : pattern.defaultState;
    // With bit selection the state is a mask over the pattern's channels in list order: state 5
    // (binary 101) switches on the first and third channels. No state count applies in that case.
    uint64_t bit = 1;
    for (SVirtChannel& channel : pattern.channels) {
      bool on = false;
      if (pattern.bitSelection) {
        on = (static_cast<uint64_t>(static_cast<uint32_t>(state)) & bit) != 0;
      } else {
        // A state of -1 becomes the largest unsigned value here, so the single comparison below
        // also catches negative states.
        const auto index = static_cast<uint32_t>(state);
        if (index >= pattern.stateCount) {
          // Programming the devices with the channels of some other state
          // would run a wrong sequence: the run must stop here.
          char text[512];
          std::snprintf(text, sizeof text, "state %d does not exist in command '%s', pattern '%s'",
                        state, command.name.c_str(), pattern.name.c_str());
          SMailBox::Print(ServerLog, kSpectrometerPulsesSource, mlError, text);
          throw SError(text);
        }
        // A channel whose own state list is shorter than the pattern's state count is off for the
        // states it lacks.
        on = index < channel.states.size() && channel.states[index];
      }
      bit <<= 1;
      switch (channel.mode) {
        case vcExact:
        case vcConnect:
          if (on) channel.AddPulse(s, s + l, owner);
          break;
        // Unlike the pulse modes, an off state also adds an event, an explicit low level, and the
        // end of the interval is marked as don't care.
        case vcPotential:
          channel.AddEvent(s, owner, on ? sbUp : sbDn, true);
          channel.AddEvent(s + l, owner, sbDontCare, false);
          break;
        case vcUp:
        case vcFlexUp:
          if (!on) break;
          // A channel length of its own replaces the command's length: the pulse starts at s and
          // lasts channel.length. Without one, only the rising edge is added.
          if (channel.length != 0)
            channel.AddPulse(s, s + channel.length, owner);
          else
            channel.AddEvent(s, owner, sbUp, true);
          break;
        case vcDown:
          if (!on) break;
          // Here the pulse ends at s: with s at 10 us and a channel length of 2 us it runs from 8
          // us to 10 us, so events may lie before the command's start.
          if (channel.length != 0)
            channel.AddPulse(s - channel.length, s, owner);
          else
            channel.AddEvent(s, owner, sbDn, true);
          break;
        case vcUpDown:
          if (!on) break;
          // Successive commands that switch the channel on alternate between rise and fall. With a
          // channel length set, the falling turn adds no event, but the toggle still flips.
          if (channel.toggleUp)
            channel.AddEvent(s, owner, sbUp, true);
          else if (channel.length == 0)
            channel.AddEvent(s, owner, sbDn, true);
          channel.toggleUp = channel.toggleUp ? 0 : 1;
          break;
        // The on state plays no part: the event only marks the end of the command's interval.
        case vcSpace: channel.AddEvent(s + l, owner, sbNoChange, true); break;
        default: break;
      }
    }
  }
}

// Check failures are collected over all channels and thrown together before the first edge is
// emitted. A failure while emitting throws at once, when devices may already hold earlier edges,
// but still before SendProgram.
void SSpectrometer::BuildPulseSequence(int8_t sequence, bool build, uint8_t send) {
  if (build) {
    bool ok = true;
    std::string failure;
    ForEachChannel([&](SVirtChannel& channel) {
      // Commands may be applied out of time order, and some modes add edges before their start.
      // The stable sort keeps events of equal time in the order they were added.
      std::stable_sort(channel.events.begin(), channel.events.end(),
                       [](const SEvent& a, const SEvent& b) { return a.time < b.time; });
      switch (channel.mode) {
        case vcExact:
          if (!channel.IsAlternating()) {
            failure += channel.path +
                       ": Sequence of events failure. The possible reason is an overlap of pulses.";
            ok = false;
          }
          break;
        case vcConnect:
          if (!channel.MergeCloseEvents()) {
            failure += channel.path + ": Sequence of events failure.";
            ok = false;
          }
          break;
        case vcPotential:
          if (!channel.CheckPotentialEvents()) {
            failure += channel.path + ": Overlap of potential pulses.";
            ok = false;
          }
          break;
        default: break;
      }
    });
    // This needs a pass of its own: the linked channel may come later in the commands, and only
    // now are all event lists sorted and merged.
    ForEachChannel([](SVirtChannel& channel) {
      if ((channel.flags & vcProtect) && channel.linkedChannel)
        channel.CutEventsInside(*channel.linkedChannel);
    });
    std::vector<SVirtChannel*> active;
    ForEachChannel([&](SVirtChannel& channel) {
      // Protecting channels emit no edges themselves. Leaving out empty channels lets the merge
      // below dereference each current event.
      if (!(channel.flags & vcProtect) && !channel.events.empty()) active.push_back(&channel);
    });
    const long double period = sequence < 0 ? kUnboundedPeriod : repTime_;
    for (SVirtChannel* channel : active) {
      if (!channel->CheckLimits(period)) {
        // The heading is added once, and only when no earlier check has failed.
        if (ok) failure += "Sequence validation failed. ";
        ok = false;
        failure += channel->GetLimitsReport();
      }
      // An earlier build leaves both positions advanced: the merge moves through the events, and
      // EmitEvent moves to the next output when one is full.
      channel->RewindEvents();
      channel->RewindPulses();
      channel->Dump(true, true);
    }
    if (!ok) throw SError(failure);

    // The runner's thread alone changes the channels while a sequence is
    // built, and the device list stays while a run lasts.
    const SDeviceTable table = DeviceTable();
    const std::span<SDevice* const> devices = *table;
    struct SActive {
      SVirtChannel* channel;
      long double time;  // of its current event
    };
    // One entry per channel with the time of its next event; the earliest entry is taken each
    // time, so devices receive edges in time order across channels.
    std::vector<SActive> queue;
    queue.reserve(active.size());
    for (SVirtChannel* channel : active) queue.push_back({channel, channel->CurrentEvent()->time});
    struct SHeld {
      SVirtChannel* channel;
      SEvent event;
    };
    std::vector<SHeld> held;
    // Moves the entry to its channel's next event, or out of the queue.
    const auto advance = [&](std::size_t at) {
      if (const SEvent* next = queue[at].channel->NextEvent())
        queue[at].time = next->time;
      else
        queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(at));
    };
    while (!queue.empty()) {
      std::size_t c = 0;
      long double t = queue[0].time;
      held.clear();
      while (!queue.empty()) {
        for (std::size_t k = 1; k < queue.size(); ++k) {
          // The strict comparison lets the entry nearer the front win when times are equal.
          if (queue[k].time < t) {
            c = k;
            t = queue[k].time;
          }
        }
        SVirtChannel* channel = queue[c].channel;
        const SEvent& event = *channel->CurrentEvent();
        // Example: a flexible fall at 5 us is held, the next edge is a rise at 8 us on another
        // channel, and the loop stops there. The fall is then emitted at 8 us, ahead of that rise.
        if (channel->mode != vcFlexUp || event.kind != sbDn) break;
        // A flexible fall moves to the next edge of any other channel.
        held.push_back({channel, event});
        advance(c);
        c = 0;
        // With no edge left to move to, the held falls all take the time of the last one held.
        t = queue.empty() ? held.back().event.time : queue[0].time;
      }
      for (SHeld& h : held) {
        h.event.time = t;
        if (!EmitEvent(*h.channel, h.event, devices))
          throw SError("EndOfProgram: " + h.channel->path +
                       ": Error during flexible pulse creation.");
      }
      if (queue.empty()) break;
      SVirtChannel* channel = queue[c].channel;
      if (!EmitEvent(*channel, *channel->CurrentEvent(), devices))
        throw SError("EndOfProgram: " + channel->path + ": Error during pulse creation.");
      advance(c);
    }
  }
  // This also runs when build is false, so a program can be sent without checking or emitting the
  // channels again.
  ForEachDevice([&](SDevice& device) { device.SendProgram(&counter_, send != 0); });
}

SHardChannel* SSpectrometer::EmitEvent(SVirtChannel& channel, const SEvent& event) {
  // Takes the device table anew for a single edge; BuildPulseSequence passes one table for the
  // whole build and so avoids the image lock per edge.
  return EmitEvent(channel, event, *DeviceTable());
}

// Returns the output that took the edge, or null when the device refuses it, the output is
// unresolved or all outputs of the channel are full.
SHardChannel* SSpectrometer::EmitEvent(SVirtChannel& channel, const SEvent& event,
                                       std::span<SDevice* const> devices) {
  uint8_t kind = event.kind;
  // Inversion swaps only rises and falls; other event kinds reach the device unchanged.
  if (channel.flags & vcPolarity) {
    if (kind == sbUp)
      kind = sbDn;
    else if (kind == sbDn)
      kind = sbUp;
  }
  for (SHardChannel* h = channel.CurrentPulse(); h;) {
    if (h->deviceIndex < 0 || static_cast<std::size_t>(h->deviceIndex) >= devices.size())
      return nullptr;
    SDevice* device = devices[static_cast<std::size_t>(h->deviceIndex)];
    // The owner tag travels as a signed byte: -1 and -2 tag the end- and
    // begin-of-run sequences.
    const int32_t rc =
        device->AddPulseEdge(static_cast<int8_t>(event.owner), h->outputIndex, event.time, kind);
    if (rc == 1) return h;
    if (rc != 0) return nullptr;
    // That output is full: the channel goes on on its next output.
    channel.NextPulse();
    // The new position stays with the channel, so its later edges start at this output until the
    // next rewind.
    h = channel.CurrentPulse();
  }
  return nullptr;
}

void SSpectrometer::SelectSequenceAll(uint8_t sequence, bool newProgram) {
  ForEachDevice(
      [&](SDevice& device) { device.SelectSequence(static_cast<int8_t>(sequence), newProgram); });
  if (newProgram) ForEachChannel([](SVirtChannel& channel) { channel.ClearEvents(); });
}

void SSpectrometer::ApplyOutputPolarities() {
  ForEachChannel([&](SVirtChannel& channel) {
    // The same flag swaps the edges in EmitEvent, so the level set here and the emitted edges have
    // to be changed together.
    const int32_t level = (channel.flags & vcPolarity) ? 1 : 2;
    for (const SHardChannel& h : channel.hardChannels) {
      SDevice* device = GetDevice(h.deviceIndex);
      if (!device) continue;
      device->SetOutputPolarity(h.outputIndex, level, 1);
      device->SetOutputPolarity(h.outputIndex, level, 0);
    }
  });
}

// Shifts all events so that the earliest lies at zero and returns the total span. The first and
// last events are taken as the extremes, so each list must be in time order.
long double SSpectrometer::NormalizeSequenceTimes() {
  long double earliest = std::numeric_limits<double>::max();
  long double latest = -std::numeric_limits<double>::max();
  bool any = false;
  ForEachChannel([&](SVirtChannel& channel) {
    any = true;
    // An empty channel counts as time 0. Events from 3 us to 10 us beside an empty channel are not
    // shifted and give 10 us; events from -2 us to 10 us move by 2 us and give 12 us.
    const long double first = channel.events.empty() ? 0 : channel.events.front().time;
    const long double last = channel.events.empty() ? 0 : channel.events.back().time;
    earliest = std::min(earliest, first);
    latest = std::max(latest, last);
  });
  // Without channels the two limits still hold their extreme starting values, which must not be
  // used as a shift.
  if (!any) return 0;
  ShiftAllEvents(-earliest);
  return latest - earliest;
}

void SSpectrometer::ShiftAllEvents(long double dt) {
  ForEachChannel([&](SVirtChannel& channel) { channel.ShiftEvents(dt); });
}

void SSpectrometer::SetSequencePerRun(const SAcquisitionSlice& dimensions) {
  for (int32_t i = 0; i < GetDeviceCount(); ++i) {
    SDevice* device = GetDevice(i);
    if (!device) continue;
    device->SetLoopDimensions(dimensions);
    // The device's dimensions are read back to learn whether it took them. The first mismatch
    // throws, leaving later devices untouched.
    if (!device->GetLoopDimensions().SameLoops(dimensions)) {
      SMailBox::Printf(ServerLog, kSpectrometerPulsesSource, mlError,
                       "SetSequencePerRun:Device %s can't make specified number of "
                       "sequences/repeats or their combination per run.",
                       device->GetName().c_str());
      throw SError("Spectrometer:SetSequencePerRun");
    }
  }
}

void SSpectrometer::ResolveChannels() {
  ForEachChannel([&](SVirtChannel& channel) {
    channel.ParseHardChannels(channel.hardText);
    // For a protecting channel the text names another channel instead of outputs, and the channel
    // is valid only if that one exists.
    if (channel.flags & vcProtect) {
      channel.linkedChannel = FindChannel(channel.hardText);
      channel.SetValid(channel.linkedChannel != nullptr);
      return;
    }
    bool valid = true;
    // The loop goes on after a failure so that every missing output is logged; one unresolved
    // output makes the whole channel invalid.
    for (SHardChannel& h : channel.hardChannels) {
      Assign(h);
      if (!h.IsResolved()) valid = false;
    }
    channel.SetValid(valid);
  });
}

// Leaves either both indices set or both at -1, which EmitEvent relies on when it tests only the
// device index.
void SSpectrometer::Assign(SHardChannel& channel) {
  channel.deviceIndex = FindDeviceIndex(channel.deviceName);
  if (channel.deviceIndex == -1) {
    channel.outputIndex = -1;
    SMailBox::Printf(ServerLog, kSpectrometerPulsesSource, mlWarning,
                     "Assign: device %s was not found.", channel.deviceName.c_str());
    return;
  }
  channel.outputIndex = GetDevice(channel.deviceIndex)->FindOutput(channel.outputName);
  if (channel.outputIndex == -1) {
    channel.deviceIndex = -1;
    SMailBox::Printf(ServerLog, kSpectrometerPulsesSource, mlWarning,
                     "Assign: output %s of device %s was not found.", channel.outputName.c_str(),
                     channel.deviceName.c_str());
  }
}
