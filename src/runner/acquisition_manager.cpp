/*
 * Turns the arrays that devices deliver into scope traces, data-set points, decision inputs and
 * streamed blocks. Accept takes one copy of the settings, corrects the baseline in place, feeds
 * the channel's scope trace, reduces or transforms the array, and hands it to Route, which writes
 * it to each destination of the index. Route also marks the points it reached, and those marks
 * later tell unmeasured points from measured ones. Data sets must be set before traces arrive,
 * since without them a trace is dropped at the start, before its scope trace is touched. Start and
 * Stop also broadcast the engine's state.
 */
#include "runner/acquisition_manager.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <type_traits>

#include "core/data_index.h"
#include "core/data_stream.h"
#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"
#include "experiment/experiment.h"
#include "experiment/experiment_files.h"
#include "runner/block_sender.h"

namespace {

constexpr const char* kAcquisitionManagerSource = "SAcquisitionManager";

// A missing reading (NaN) gives the set's mark of a missing point.
int32_t RoundToInt32(double v) { return WholeNumberPoint(std::nearbyint(v)); }

// A whole-number reading never says missing: one on the mark (a device's
// range end, a baseline taken off) is the number beside it. The engine may
// change what it is given in place.
void KeepOffMissingMark(int32_t* y, uint32_t n) {
  // Values at or below the mark rise to the mark plus one; larger values stay as they are.
  for (uint32_t i = 0; i < n; ++i) y[i] = std::max(y[i], kMissingInt32 + 1);
}

// The buffer holds exactly the characters of the text, with no terminating zero, so it can be
// written out byte for byte.
std::unique_ptr<SBuffer> TextBuffer(const std::string& text) {
  auto buffer = std::make_unique<SBuffer>(text.size());
  std::copy(text.begin(), text.end(), buffer->Data());
  return buffer;
}

}  // namespace

// --- SScopeTrace --------------------------------------------------------------

SScopeTrace::SScopeTrace() : SScopeTrace(std::string(), 0) {}

SScopeTrace::SScopeTrace(std::string name, int32_t channelIndex)
    : SDataChannel(std::move(name), channelIndex) {
  changeWord_ = 1;
  itemStates_.MarkAll();
}

// A trace slot that cannot be read is recorded as failed in its item state; the change word is
// returned in both cases.
uint32_t SScopeTrace::Deserialize(const SSerialBlock& item) {
  if (item.Id != kItemTraceSlot) return SDataChannel::Deserialize(item);
  if (!item.GetInt(traceSlot_)) itemStates_.Fail(kItemTraceSlot, changeWord_);
  return changeWord_;
}

// Both AddTrace overloads end here, so whole-number and floating-point traces are summed in double
// by the same rules. The caller holds the engine lock.
template <class T>
void SScopeTrace::AddTraceOf(const T* y, uint32_t n, double xStep, int32_t position2,
                             int32_t scopeAverage) {
  // The buffer only grows. After a shorter trace the points past n are left over from earlier
  // ones, so readers must stop at lastPointCount_.
  if (points_.size() < n) points_.assign(n, 0.0);
  // The first trace of a sum overwrites the buffer instead of adding to it, which drops the
  // previous average without a separate clearing step.
  if (summedTraces_ == 0)
    std::copy_n(y, n, points_.begin());
  else
    for (uint32_t i = 0; i < n; ++i) points_[i] += static_cast<double>(y[i]);
  ++summedTraces_;
  // With scopeAverage 4 the fourth trace completes the sum, which is then divided by 4. With
  // scopeAverage 0, traces at position2 1, 2 and 3 are only summed and the next one at 0 completes
  // an average of four. A negative scopeAverage completes nothing.
  const bool complete =
      (scopeAverage == 0 && position2 == 0) || (scopeAverage > 0 && summedTraces_ >= scopeAverage);
  if (complete) {
    if (summedTraces_ > 1)
      for (uint32_t i = 0; i < n; ++i) points_[i] /= summedTraces_;
    // A zero count makes the next trace start a new sum. The complete state also makes Accept pass
    // over this channel until EnableChannel sets it collecting again, so the finished trace stays
    // readable.
    summedTraces_ = 0;
    state_ = kComplete;
  }
  lastPointCount_ = static_cast<int32_t>(n);
  xStep_ = xStep;
}

void SScopeTrace::AddTrace(const double* y, uint32_t n, double xStep, int32_t position2,
                           int32_t scopeAverage) {
  AddTraceOf(y, n, xStep, position2, scopeAverage);
}

void SScopeTrace::AddTrace(const int32_t* y, uint32_t n, double xStep, int32_t position2,
                           int32_t scopeAverage) {
  AddTraceOf(y, n, xStep, position2, scopeAverage);
}

// --- SAcquisitionManager: engine ----------------------------------------------

SAcquisitionManager::SAcquisitionManager(SBlockSender* sender)
    : sender_(sender), streaming_(std::make_unique<SNoStreamTarget>()) {}

SAcquisitionManager::~SAcquisitionManager() = default;

// The block is built after the engine has been serialized into it, and the sender then owns it.
void SAcquisitionManager::Broadcast() {
  if (!sender_) return;
  auto block = std::make_unique<STCPIPSerialBlock>(tcpInfoAcqEngine);
  Serialize(*block, false);
  block->BuildDataBlock();
  sender_->Send(std::move(block));
}

// Marks of an earlier run are dropped before the engine starts, so they cannot count as points of
// the new scan.
void SAcquisitionManager::Start() {
  ForgetMeasured();
  SVirtualAcquisitionEngine::Start();
  Broadcast();
}

// The target is closed first, in a scope of its own, so the stream lock is free again when the
// base class stops and the state is broadcast.
void SAcquisitionManager::Stop() {
  {
    const std::lock_guard lock(streamLock_);
    streaming_->Close();
  }
  SVirtualAcquisitionEngine::Stop();
  Broadcast();
}

// Only the name and channel index are taken from the description. The new trace starts disabled
// and collects nothing until EnableChannel.
void SAcquisitionManager::AddChannel(const SDataChannel& description) {
  AppendChannel(
      std::make_unique<SScopeTrace>(description.GetName(), description.GetChannelIndex()));
}

void SAcquisitionManager::AddEmptyChannel() { AppendChannel(std::make_unique<SScopeTrace>()); }

// An index without a channel, or a channel that is not a scope trace, is ignored. Only the state
// changes: a partly built sum is kept and continued.
void SAcquisitionManager::EnableChannel(uint32_t index) {
  const auto lock = LockEngine();
  if (auto* trace = dynamic_cast<SScopeTrace*>(ChannelLocked(index)))
    trace->SetState(SScopeTrace::kCollecting);
}

void SAcquisitionManager::DisableChannel(uint32_t index) {
  const auto lock = LockEngine();
  if (auto* trace = dynamic_cast<SScopeTrace*>(ChannelLocked(index)))
    trace->SetState(SScopeTrace::kDisabled);
}

// False means only that the channel does not exist. A channel of another type gives true with a
// disabled state, and an unfinished trace gives true with no values.
bool SAcquisitionManager::CopyScopeTrace(uint32_t index, SScopeTraceCopy& out) const {
  const auto lock = LockEngine();
  SDataChannel* channel = ChannelLocked(index);
  if (!channel) return false;
  const auto* trace = dynamic_cast<const SScopeTrace*>(channel);
  out.Values.clear();
  if (!trace) {
    out.State = SScopeTrace::kDisabled;
    out.DataSet = -1;
    return true;
  }
  out.State = trace->GetState();
  out.DataSet = trace->GetDataSet();
  out.XStep = trace->GetXStep();
  if (out.State == SScopeTrace::kComplete) {
    // The count is held between 0 and the buffer's size, so the copy below cannot run past the
    // points.
    const auto n =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(0, trace->GetLastPointCount())),
                              trace->GetPoints().size());
    out.Values.assign(trace->GetPoints().begin(),
                      trace->GetPoints().begin() + static_cast<std::ptrdiff_t>(n));
  }
  return true;
}

// --- settings -------------------------------------------------------------------

void SAcquisitionManager::SetDataStreams(const SOwnedList<SDataStream>* dataSets) {
  const std::lock_guard lock(settingsLock_);
  dataSets_ = dataSets;
}

void SAcquisitionManager::SetDecisionStreams(std::vector<SDecisionStream>* decisionStreams) {
  const std::lock_guard lock(settingsLock_);
  decisionStreams_ = decisionStreams;
}

void SAcquisitionManager::SetIntegrationWindows(const SIntegrationWindows& windows) {
  const std::lock_guard lock(settingsLock_);
  windows_ = windows;
}

SIntegrationWindows SAcquisitionManager::GetIntegrationWindows() const {
  const std::lock_guard lock(settingsLock_);
  return windows_;
}

void SAcquisitionManager::SetStreamTarget(std::unique_ptr<SStreamTarget> target) {
  const std::lock_guard lock(streamLock_);
  // A null target becomes one that does nothing, so streaming_ is never null and callers need no
  // check. The old target is destroyed under the stream lock, when no call into it can be running.
  streaming_ = target ? std::move(target) : std::make_unique<SNoStreamTarget>();
}

// The windows are copied but the data sets and decision streams are only pointed to: they must
// outlive any trace still being processed with these settings.
SAcquisitionManager::Settings SAcquisitionManager::TakeSettings() const {
  const std::lock_guard lock(settingsLock_);
  return {dataSets_, decisionStreams_, STraceWindows::From(windows_)};
}

bool SAcquisitionManager::StreamsTraces() {
  const std::lock_guard lock(streamLock_);
  return streaming_->StreamsTraces();
}

// The stream lock is taken for each call, so writes from several threads reach the target one
// after another. Ownership of the buffer passes to the target.
void SAcquisitionManager::WriteStream(const std::string& name, std::unique_ptr<SBuffer> buffer,
                                      uint32_t offset, double dwellTime, bool raw) {
  const std::lock_guard lock(streamLock_);
  streaming_->WriteData(name, std::move(buffer), offset, dwellTime, raw);
}

// --- accepting traces -------------------------------------------------------------

void SAcquisitionManager::AcceptDoubleData(SDataIndex& index, double* values, uint32_t n) {
  Accept(index, values, n);
}

void SAcquisitionManager::AcceptIntData(SDataIndex& index, int32_t* values, uint32_t n) {
  Accept(index, values, n);
}

template <class T>
void SAcquisitionManager::Accept(SDataIndex& index, T* y, uint32_t n) {
  // One copy serves the whole trace, so a setting changed meanwhile cannot apply to half of it,
  // and the settings lock is free while data sets are written.
  const Settings settings = TakeSettings();
  if (!settings.dataSets) return;
  const uint16_t type = index.acquisitionType;
  const STraceRange range = WorkingRange(type, settings.windows, n);
  // The range, baseline and reduction work on all n points, but only m go to the destinations: 512
  // points with a traceCount of 1 store one value.
  const uint32_t m = std::min(n, index.traceCount);
  CorrectBaseline(y, n, settings.windows, range);

  {
    const auto lock = LockEngine();
    auto* trace =
        dynamic_cast<SScopeTrace*>(ChannelLocked(static_cast<uint32_t>(index.dataChannel)));
    // Only the trace slot this channel shows is added, and only while it collects. This comes
    // before the reduction below, which puts its result into the same array, so the scope shows
    // the full, baseline-corrected trace.
    if (trace && trace->GetTraceSlot() == index.traceSlot &&
        trace->GetState() == SScopeTrace::kCollecting) {
      trace->AddTrace(y, n, index.xStep, index.position2, ScopeAverageLocked());
      trace->SetDataSet(index.dests.empty() ? -1 : index.dests.front().dataSet);
    }
  }

  // Integrating is tested as a bit, so other bits may be set beside it, whereas the spectrum needs
  // the type to be exactly transient. A trace refused for its length reaches no destination,
  // though the scope trace above already has it.
  if (type & kAcqIntegrating) {
    IntegrateWindow(type, y, n, range, index.xStep);
  } else if (type == SDataIndex::kAcqTransient && n > 0 && !MagnitudeSpectrum(y, n, index.xStep)) {
    SMailBox::Printf(ServerLog, kAcquisitionManagerSource, mlWarning,
                     "A trace of %u points is too long for its spectrum (at most %u); it is "
                     "not stored.",
                     n, kMaxSpectrumInput);
    return;
  }
  Route(index, settings, y, m);
}

namespace {

// The channel name a set's data go under: the name the header declared.
std::string StreamName(const SOwnedList<SDataStream>& sets, std::size_t index) {
  // Whether a name needs a suffix depends on the names before it, so the whole list is built. A
  // null set adds an empty name to keep positions equal to data-set indices.
  std::vector<std::string> names;
  for (const SDataStream* set : sets) names.push_back(set ? set->name : std::string());
  return UniqueTdmsChannelNames(names)[index];
}

}  // namespace

// A destination number is either a data-set index or, from kDecisionStreamBase up, a decision
// stream; one that fits neither is skipped. With reading false the points count as reached but not
// as measured.
template <class T>
void SAcquisitionManager::Route(SDataIndex& index, const Settings& settings, T* y, uint32_t m,
                                bool reading) {
  const SOwnedList<SDataStream>& dataSets = *settings.dataSets;
  const bool streamTraces = StreamsTraces();
  std::vector<int32_t> rounded;
  // Done once before the loop and in place, so every destination gets the same adjusted numbers.
  if constexpr (std::is_same_v<T, int32_t>) KeepOffMissingMark(y, m);
  for (SStreamDest& dest : index.dests) {
    if (dest.dataSet >= 0 && static_cast<std::size_t>(dest.dataSet) < dataSets.size()) {
      SDataStream* set = dataSets[static_cast<std::size_t>(dest.dataSet)];
      if (!set) continue;
      if constexpr (std::is_same_v<T, int32_t>) {
        set->SetIntData(dest, y, m);
      } else if (set->GetDataType() == SDataStream::kInt32) {
        // An experiment in integer format keeps what a device reads as
        // numbers, rounded.
        if (rounded.size() < m) rounded.resize(m);
        // The rounded copy goes into a separate array because a later destination may be a
        // floating-point set that needs the unrounded values.
        for (uint32_t i = 0; i < m; ++i) rounded[i] = RoundToInt32(y[i]);
        set->SetIntData(dest, rounded.data(), m);
      } else {
        set->SetDoubleData(dest, y, m);
      }
      NoteMeasured(static_cast<std::size_t>(dest.dataSet), dest.pointOffset, m, reading);
      // Checked for each trace, but the step, the axis unit and the alert change only when the
      // step differs from the one the set has.
      if (set->GetDwellTime() != index.xStep) {
        set->SetDwellTime(index.xStep);
        if (set->transient)
          set->SetAxisUnit(index.acquisitionType == SDataIndex::kAcqTransient ? "Hz" : "s");
        if (SMailBox* log = ServerLog) log->SetAlertBits(alertAcqData);
      }
      // The streamed offset adds the set's own start to that of the destination: 1000 and 250 give
      // 1250. The destination's scale is applied in the conversion.
      if (streamTraces)
        WriteStream(StreamName(dataSets, static_cast<std::size_t>(dest.dataSet)),
                    ToFloatBuffer(y, m, dest.scale),
                    static_cast<uint32_t>(set->pointOffset) + dest.pointOffset, index.xStep, false);
    } else if (dest.dataSet >= kDecisionStreamBase && settings.decisionStreams) {
      // The base is taken off to get the stream's index: kDecisionStreamBase + 2 is stream 2. A
      // decision looks at the first point only, so an empty trace is skipped.
      const auto stream = static_cast<std::size_t>(dest.dataSet - kDecisionStreamBase);
      if (stream >= settings.decisionStreams->size() || m == 0) continue;
      SDecisionStream& decision = (*settings.decisionStreams)[stream];
      if constexpr (std::is_same_v<T, int32_t>)
        decision.EvaluateInt(static_cast<int>(stream), y[0]);
      else
        decision.Evaluate(static_cast<int>(stream), y[0]);
    }
  }
}

// --- data-set operations ------------------------------------------------------------

void SAcquisitionManager::PositionStreamDest(SStreamDest& dest, const int32_t positions[4]) const {
  // The destination is left unchanged when it names no existing data set, which includes decision
  // streams.
  const Settings settings = TakeSettings();
  if (!settings.dataSets || dest.dataSet < 0 ||
      static_cast<std::size_t>(dest.dataSet) >= settings.dataSets->size())
    return;
  const SDataStream* set = (*settings.dataSets)[static_cast<std::size_t>(dest.dataSet)];
  if (!set) return;
  dest.pointOffset = set->GetOffset(positions);
  // The trace runs along the data set's first dimension.
  const int32_t slot = set->dimensions > 0 ? set->axisSlots[0] : -1;
  // If the first dimension uses slot 1, positions 5, 3, 0, 0 give a trace offset of 3. A slot
  // outside 0 to 3 or a negative position gives 0.
  dest.traceOffset =
      (slot >= 0 && slot < 4 && positions[slot] > 0) ? static_cast<uint32_t>(positions[slot]) : 0;
}

void SAcquisitionManager::CompleteScanAll(bool addToSum) {
  const Settings settings = TakeSettings();
  // The marks belong to the scan that ends here, so they go even when there are no data sets.
  // MarkUnmeasuredMissing has to run before this.
  ForgetMeasured();
  if (!settings.dataSets) return;
  for (SDataStream* set : *settings.dataSets)
    if (set) set->CompleteScan(addToSum);
}

void SAcquisitionManager::NoteMeasured(std::size_t dataSet, uint32_t firstPoint, uint32_t count,
                                       bool reading) {
  if (count == 0) return;
  const std::lock_guard lock(measuredLock_);
  readingInScan_ = readingInScan_ || reading;
  if (reading) ++readings_;
  if (measured_.size() <= dataSet) measured_.resize(dataSet + 1);
  std::vector<uint8_t>& points = measured_[dataSet];
  // The sum is formed in size_t so that it cannot wrap at 32 bits. First point 250 with count 3
  // needs 253 entries and marks 250 to 252.
  const std::size_t end = std::size_t{firstPoint} + count;
  if (points.size() < end) points.resize(end, 0);
  std::fill_n(points.begin() + firstPoint, count, uint8_t{1});
}

// Counts one per data set a reading reaches, not per point. ForgetMeasured leaves it alone, so
// compare values taken before and after a block.
uint64_t SAcquisitionManager::ReadingsTaken() const {
  const std::lock_guard lock(measuredLock_);
  return readings_;
}

bool SAcquisitionManager::MeasuredInScan() const {
  const std::lock_guard lock(measuredLock_);
  return readingInScan_;
}

// The arrays keep their size and are only zeroed, so the next scan can mark the same points
// without allocating.
void SAcquisitionManager::ForgetMeasured() {
  const std::lock_guard lock(measuredLock_);
  readingInScan_ = false;
  for (std::vector<uint8_t>& points : measured_) std::fill(points.begin(), points.end(), 0);
}

// Relies on the marks of the current scan: once ForgetMeasured has run, every point of the sets
// handled here would count as unreached.
void SAcquisitionManager::MarkUnmeasuredMissing() {
  const Settings settings = TakeSettings();
  if (!settings.dataSets) return;
  const std::lock_guard lock(measuredLock_);
  for (std::size_t i = 0; i < settings.dataSets->size(); ++i) {
    SDataStream* set = (*settings.dataSets)[i];
    // Only synchronous sets that accumulate are handled; the rest keep their points.
    if (!set || set->asynchronous || set->acceptanceMode != SDataStream::kAccumulateMode) continue;
    const std::vector<uint8_t> none;
    // Points beyond the end of the marks, or of a set without any, count as unreached, because
    // NoteMeasured grows the arrays only as far as traces go.
    const std::vector<uint8_t>& points = i < measured_.size() ? measured_[i] : none;
    // Runs of points no trace reached.
    const uint32_t total = set->total;
    // With a total of 6 and marks 1, 1, 0, 0, 1, the loop marks two points from 2 and then one
    // point from 5.
    for (uint32_t from = 0; from < total;) {
      if (from < points.size() && points[from]) {
        ++from;
        continue;
      }
      uint32_t to = from;
      while (to < total && (to >= points.size() || !points[to])) ++to;
      set->MarkPointsMissing(from, to - from);
      from = to;
    }
  }
}

void SAcquisitionManager::ClearStreamPoints(uint8_t mode, uint32_t dimension,
                                            const int32_t positions[4]) {
  const Settings settings = TakeSettings();
  if (!settings.dataSets) return;
  for (SDataStream* set : *settings.dataSets) {
    if (!set) continue;
    if (mode == kClearPoint)
      set->ClearPoint(SDataStream::kScanBuffer, positions);
    else if (mode == kClearLine)
      set->ClearLine(SDataStream::kScanBuffer, dimension, positions);
    else
      set->CompleteScan(false);
  }
  // Only clearing the whole scan drops the marks; clearing a point or a line leaves them.
  if (mode != kClearPoint && mode != kClearLine) ForgetMeasured();
}

void SAcquisitionManager::MarkMissing(SDataIndex& index) {
  const Settings settings = TakeSettings();
  if (!settings.dataSets) return;
  // At least one NaN is made even for a traceCount of 0, so a decision stream among the
  // destinations is still evaluated.
  std::vector<double> missing(std::max<uint32_t>(index.traceCount, 1),
                              std::numeric_limits<double>::quiet_NaN());
  // Going straight to Route leaves the scope trace alone. The points are noted as reached, so
  // MarkUnmeasuredMissing passes over them, while MeasuredInScan and ReadingsTaken do not count
  // them.
  Route(index, settings, missing.data(), static_cast<uint32_t>(missing.size()), false);
}

void SAcquisitionManager::StreamBlock(int32_t position) { StreamBlocks(nullptr, position); }

void SAcquisitionManager::StreamBlock(const int32_t positions[4]) { StreamBlocks(positions, 0); }

void SAcquisitionManager::StreamBlocks(const int32_t* current, int32_t position) {
  {
    // Leaves early, before names and data are prepared for nothing. The lock is released again
    // because WriteStream takes it for each set.
    const std::lock_guard lock(streamLock_);
    if (!streaming_->IsOpen()) return;
  }
  const Settings settings = TakeSettings();
  if (!settings.dataSets) return;
  constexpr int32_t kParameterSlot = 4;  // the streaming axis is the parameter axis
  // The names the header declared: a name an earlier set has gets "_2", ...
  std::vector<std::string> names;
  for (const SDataStream* set : *settings.dataSets)
    names.push_back(set ? set->name : std::string());
  names = UniqueTdmsChannelNames(names);
  for (size_t i = 0; i < settings.dataSets->size(); ++i) {
    const SDataStream* set = (*settings.dataSets)[i];
    if (!set) continue;
    // With streaming slot 2, current positions 7, 5, 3, 1 become 0, 0, 3, 1, while a single
    // position 3 gives 0, 0, 3, 0. For the parameter axis or an invalid slot they stay 0.
    int32_t positions[4] = {0, 0, 0, 0};
    const int32_t slot = set->streamingSlot;
    if (slot != kParameterSlot && slot >= 0 && slot < 4) {
      if (current) {
        // The block runs over the faster slots; the slower ones keep their
        // points, so every plane of a 3-D or 4-D set is streamed.
        for (int32_t s = slot; s < 4; ++s) positions[s] = current[s] > 0 ? current[s] : 0;
      } else {
        positions[slot] = position;
      }
    }
    const uint32_t offset = set->GetOffset(positions);
    WriteStream(names[i], ToFloatBuffer(set->GetFloatRange(offset, set->streamingBlock)), offset,
                set->GetDwellTime(), false);
  }
}

// Both segments go out in one raw write, so data from another thread cannot land between the
// header and the times.
void SAcquisitionManager::SendExperimentHeader(SExperiment& experiment, bool normalized,
                                               const std::string& runnerName) {
  std::ostringstream text;
  experiment.WriteTdmsHeaderSegment(text, normalized, runnerName);
  experiment.WriteTdmsTimesSegment(text, true);
  WriteStream(std::string(), TextBuffer(text.str()), 0, 0.0, true);
}

// Like the header, devices and times are joined into one raw write under an empty channel name.
void SAcquisitionManager::SendExperimentInfo(SExperiment& experiment) {
  std::ostringstream text;
  experiment.WriteTdmsDevicesSegment(text);
  experiment.WriteTdmsTimesSegment(text, true);
  WriteStream(std::string(), TextBuffer(text.str()), 0, 0.0, true);
}
