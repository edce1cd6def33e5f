// Building a block's sequences from the program's pulse calls and routing
// each point's data to its place.
#include "runner/demon_thread.h"

#include <algorithm>

#include "core/axis.h"
#include "core/data_index.h"
#include "core/error.h"
#include "core/variable.h"
#include "runner/acquisition_manager.h"
#include "runner/demon.h"
#include "runner/demon_thread_internal.h"
#include "runner/spectrometer.h"

namespace {

// Pulse calls of the compiled program.
constexpr int kCallDetect = 253;
// Only moves the cursor on by its first argument; no pulse is put.
constexpr int kCallWait = 254;
constexpr int kCallUndefined = 255;
// Length of the scope marker pulse, s.
constexpr double kScopePulse = 1e-7;

}  // namespace

using namespace demon_thread_internal;

// Receives the pulse calls of the program for the sequence being built.
class SDemonThread::SPulseHandler : public SPulseCallHandler {
public:
  explicit SPulseHandler(SDemonThread& loop) : loop_(loop) {}
  void PulseCall(int command, int count, const double* args, double& cursor) override {
    loop_.ExecutePulseCall(command, count, args, cursor);
  }
  // The throw unwinds out of Execute, so a stop does not have to wait for the whole program to run
  // through.
  void Poll() override {
    if (loop_.StopRequested()) throw SError("Sequence building stopped.");
  }

private:
  SDemonThread& loop_;
};

// Runs only when the block is reprogrammed, and before RoutePoint, which reads the detects_ filled
// here. In blocks that are not reprogrammed RoutePoint goes on using the detects of the last
// build, so they must stay untouched between builds.
void SDemonThread::BuildSequence(int32_t sequence) {
  SExperiment& e = *exp_;
  buildingSequence_ = sequence;
  sequenceCalls_ = 0;
  detectCount_ = 0;
  // Negative means no scope marker; ExecutePulseCall sets the time when the program reaches the
  // marked call.
  scopeTime_ = -1.0;
  for (int32_t t = 0; t < layout_.triggers; ++t)
    for (SDetect& d : detects_[static_cast<size_t>(layout_.SlotOf(sequence, t))]) d = SDetect();
  double cursor = 0.0;
  // An index at or past commands.size() means the configuration lacks the command. "bos", "scope",
  // "eos" and "reptime" are optional and then skipped; "detect" is required once the program calls
  // it.
  const size_t bos = spec_->FindCommandIndex("bos");
  if (bos < spec_->commands.size()) ApplyBeginOfSequence(bos, cursor);
  SPulseHandler handler(*this);
  // The cursor already stands behind the begin-of-sequence pulses, so the program's first pulse
  // follows them.
  e.program.Execute(&handler, cursor);
  const size_t scope = spec_->FindCommandIndex("scope");
  if (scope < spec_->commands.size() && scopeTime_ >= 0.0)
    spec_->ApplyPulseCommand(0, static_cast<uint8_t>(scope), scopeTime_, kScopePulse, nullptr, 0);
  const long double length = spec_->NormalizeSequenceTimes();
  const long double repTime = spec_->GetRepTime();
  if (repTime < length) throw SError("Sequence length is longer than the repetition time.");
  const size_t eos = spec_->FindCommandIndex("eos");
  long double end = length;
  // With a repetition time of 10 ms, a length of 6 ms and an "eos" of 1 ms, eosAtEnd puts it at 9
  // ms and end becomes 10 ms; otherwise it starts at 6 ms and end is 7 ms.
  if (eos < spec_->commands.size()) {
    const long double eosLength = spec_->GetMaxChannelLength(eos);
    if (length + eosLength > repTime)
      throw SError("Sequence length is longer than the repetition time.");
    const long double at = spec_->eosAtEnd ? repTime - eosLength : length;
    spec_->ApplyPulseCommand(0, static_cast<uint8_t>(eos), static_cast<double>(at),
                             static_cast<double>(eosLength), nullptr, 0);
    end = at + eosLength;
  }
  const size_t rep = spec_->FindCommandIndex("reptime");
  // Fills the time left over. With end at 7 ms of 10 ms, mode 1 puts a 3 ms pulse at 7 ms; other
  // modes but 2 put it from -3 ms to 0, ahead of the sequence. Mode 2 puts none.
  if (rep < spec_->commands.size() && spec_->repTimeMode != 2) {
    const double rest = static_cast<double>(repTime - end);
    if (spec_->repTimeMode == 1)
      spec_->ApplyPulseCommand(0, static_cast<uint8_t>(rep), static_cast<double>(end), rest,
                               nullptr, 0);
    else
      spec_->ApplyPulseCommand(0, static_cast<uint8_t>(rep), -rest, rest, nullptr, 0);
  }
}

// Puts one pulse per state, back to back, and leaves the cursor behind the last. Patterns of 3
// states and 1 state give three pulses; the second pattern has its default in the last two.
void SDemonThread::ApplyBeginOfSequence(size_t command, double& cursor) {
  const std::vector<SPattern>& patterns = spec_->commands[command].patterns;
  const auto length = static_cast<double>(spec_->GetMaxChannelLength(command));
  // The command's states are those of its widest pattern; a pattern with
  // fewer states keeps its default in the states it does not have.
  uint32_t states = 1;
  for (const SPattern& p : patterns) states = std::max(states, p.stateCount);
  // Laid out like the arguments of a program's pulse call: the length first, then one value per
  // pattern.
  std::vector<double> values(patterns.size() + 1, length);
  for (uint32_t state = 0; state < states; ++state) {
    for (size_t i = 0; i < patterns.size(); ++i)
      values[i + 1] = state < patterns[i].stateCount ? state : patterns[i].defaultState;
    spec_->ApplyPulseCommand(0, static_cast<uint8_t>(command), cursor, length, values.data(),
                             static_cast<int>(values.size()));
    cursor += length;
  }
}

void SDemonThread::ExecutePulseCall(int command, int count, const double* args, double& cursor) {
  SExperiment& e = *exp_;
  // Counted over the whole block, for the run estimate; sequenceCalls_ starts again with each
  // sequence.
  ++pulseCalls_;
  ++sequenceCalls_;
  // scopePosition counts from 0 and the call is already counted, so 0 marks the first call. Waits
  // and detects count too. The time is taken before this call moves the cursor.
  if (e.scopeOnStart && sequenceCalls_ == e.scopePosition + 1) scopeTime_ = cursor;
  switch (command) {
    case kCallDetect: {
      if (detectCount_ < layout_.triggers) {
        auto& slot = detects_[static_cast<size_t>(layout_.SlotOf(buildingSequence_, detectCount_))];
        SAxis* signalAxis = FindSignalVariableAxis();
        for (int j = 0; j < count && static_cast<size_t>(j) < slot.size(); ++j) {
          const SVirtMashineProgram::SDetectSlot d = e.program.DetectArgument(args[j]);
          slot[static_cast<size_t>(j)].sign = d.sign;
          slot[static_cast<size_t>(j)].signal = d.signal;
          // A signal without a name or a signal axis leaves the variable null, and RoutePoint
          // skips that detect.
          if (signalAxis && d.signal >= 0 &&
              static_cast<size_t>(d.signal) < e.program.signalNames.size())
            slot[static_cast<size_t>(j)].variable =
                signalAxis->FindVariable(e.program.signalNames[static_cast<size_t>(d.signal)]);
        }
      }
      ++detectCount_;
      const size_t detect = spec_->FindCommandIndex("detect");
      if (detect >= spec_->commands.size())
        throw SError("Data acquisition command ('detect') is not defined in pulse configuration.");
      // Has no length and leaves the cursor where it is: later pulses start at the same time
      // unless the program waits.
      spec_->ApplyPulseCommand(0, static_cast<uint8_t>(detect), cursor, 0.0, nullptr, 0);
      return;
    }
    case kCallUndefined: throw SError("Undefned pulse command.");
    case kCallWait:
      if (count > 0) cursor += args[0];
      return;
    default: {
      const double length = count > 0 ? args[0] : 0.0;
      spec_->ApplyPulseCommand(0, static_cast<uint8_t>(command), cursor, length, args, count);
      cursor += length;
    }
  }
}

// Falls back to the first axis if that is a signal axis; null means that detects get no variable.
SAxis* SDemonThread::FindSignalVariableAxis() const {
  const size_t at = exp_->expAxes.FindKind(kAxisSignal);
  if (at < exp_->expAxes.Count()) return exp_->expAxes.GetAt(at);
  SAxis* first = exp_->expAxes.Count() ? exp_->expAxes.GetAt(0) : nullptr;
  return first && first->IsSignalAxis() ? first : nullptr;
}

// Runs for each sequence of every block, reprogrammed or not, because the axes may have moved
// since the last point.
void SDemonThread::RoutePoint(int32_t sequence) {
  SExperiment& e = *exp_;
  SAcquisitionManager& manager = demon_.GetAcquisitionManager();
  const SAxis& transient = *e.expAxes.GetAt(0);
  int32_t positions[4];
  CurrentPositions(positions);
  for (int32_t t = 0; t < layout_.triggers; ++t) {
    const int32_t slot = layout_.SlotOf(sequence, t);
    // Each trigger's trace lies behind the one before: with a slice size of 1024, trigger 2 starts
    // at 2048.
    positions[0] = t * layout_.slice.sizes[0];
    for (const SDetect& d : detects_[static_cast<size_t>(slot)]) {
      if (!d.variable) continue;
      SDataIndex* index = spec_->PrepareDataIndex(*d.variable, slot);
      if (!index) throw SError("Can not create SDataIndex");
      SStreamDest* dest = nullptr;
      // Destination, channel and trace settings are made only when reprogramming; otherwise the
      // existing destination is just moved to the new position. A variable without a stream gets
      // no destination and ends in the error below.
      if (reprogram_) {
        if (d.variable->GetStreamIndex() >= 0)
          dest = &index->AddDest(d.variable->GetStreamIndex(), d.sign);
        index->dataChannel = d.variable->GetAcquisitionNumber();
        index->traceCount = static_cast<uint32_t>(layout_.slice.sizes[0]);
        index->acquisitionType = acquisitionType_;
      } else {
        dest = index->GetDest(0);
      }
      if (!dest) throw SError("Data. Can not find SStreamDest");
      manager.PositionStreamDest(*dest, positions);
      index->traceSlot = slot;
      index->position2 = 0;
    }
    // Device-bound decisions of the first axis are taken with every trigger, one value each.
    for (SVariable* v : transient.Variables()) {
      if (!v || v->GetObjectType() != SObject::otDecision || !IsDeviceBound(v)) continue;
      SDataIndex* index = spec_->PrepareDataIndex(*v, slot);
      if (!index) throw SError("Can not create SDataIndex");
      if (reprogram_ && index->GetDestCount() == 0) index->AddDest(v->GetStreamIndex(), 1.0);
      if (!index->GetDest(0)) throw SError("Decisions. Can not find SStreamDest");
      index->dataChannel = v->GetAcquisitionNumber();
      index->traceCount = 1;
      index->acquisitionType = SDataIndex::kAcqPlain;
    }
  }
}
