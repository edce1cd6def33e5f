// Axes and the program's values: values applied to devices and to the
// program, changes made while tuning and requests of the system device.
#include "runner/demon_thread.h"

#include <algorithm>

#include "core/axis.h"
#include "core/data_index.h"
#include "core/error.h"
#include "core/mail_box.h"
#include "core/variable.h"
#include "framework/system_device.h"
#include "runner/acquisition_manager.h"
#include "runner/demon.h"
#include "runner/demon_thread_internal.h"
#include "runner/spectrometer.h"

namespace {

// The system device's properties that set repeat counts, by axis kind.
constexpr struct {
  int32_t property;
  uint32_t kind;
} kRepeatRequests[] = {{SSystemDevice::kXReps, kAxisX},
                       {SSystemDevice::kYReps, kAxisY},
                       {SSystemDevice::kZReps, kAxisZ},
                       {SSystemDevice::kSum1Reps, kAxisS + 1},
                       {SSystemDevice::kSum2Reps, kAxisS + 2}};

}  // namespace

using namespace demon_thread_internal;

// Sends only values whose IsBeforeFasterAxes flag equals before, so covering both groups takes two
// calls, as End makes for fly-back axes. The result tells the caller whether there is something to
// Wait for.
bool SDemonThread::ApplyAxisValues(SAxis& axis, bool before) {
  bool queued = false;
  for (SVariable* v : axis.Variables()) {
    if (!IsParameter(v) || !v->IsBound() || v->IsBeforeFasterAxes() != before) continue;
    if (!v->IsPending()) continue;
    if (v->IsPplVariable() && v->GetParamIndex() != SSpectrometer::kRepTimeProp) {
      continue;  // program values go in through the program
    }
    spec_->SetVariableValue(*v, v->GetCurrentValue(), 0);
    // The repetition time passes the filter above although it is a program variable, but sending
    // it alone still returns false.
    queued = queued || !v->IsPplVariable();
  }
  return queued;
}

// Counterpart of ApplyAxisValues for measured variables: queues one single-trace read per
// variable, aimed at the point where the axes stand now.
bool SDemonThread::QueueAxisReads(SAxis& axis, bool before) {
  bool queued = false;
  int32_t positions[4];
  CurrentPositions(positions);
  for (SVariable* v : axis.Variables()) {
    if (!v || !IsDeviceBound(v) || v->IsBeforeFasterAxes() != before) continue;
    const int type = v->GetObjectType();
    if (type != SObject::otVariable && type != SObject::otDecision) continue;
    if (&axis == exp_->expAxes.GetAt(0)) continue;  // read with the traces
    SDataIndex index;
    const int32_t set = v->GetStreamIndex();
    // A variable without a stream has nowhere to put its result, so no read is queued.
    if (set < 0) continue;
    SStreamDest& dest = index.AddDest(set, 1.0);
    demon_.GetAcquisitionManager().PositionStreamDest(dest, positions);
    index.dataChannel = v->GetAcquisitionNumber();
    index.traceCount = 1;
    spec_->QueueRead(*v, index);
    queued = true;
  }
  return queued;
}

// Returns true only if a program entry really changed. With an entry at 10 and a current value of
// 12, the first call writes 12 and returns true; a repeat returns false.
bool SDemonThread::CopyAxisToProgram(SAxis& axis) {
  bool copied = false;
  for (SVariable* v : axis.Variables()) {
    if (!IsParameter(v) || !v->IsPplVariable() || v->GetParamIndex() == SSpectrometer::kRepTimeProp)
      continue;
    const int entry = exp_->program.FindData(v->GetName());
    if (entry < 0) continue;
    double& value = exp_->program.data[static_cast<size_t>(entry)].value;
    // Compare before the assignment below, or no change would ever be seen.
    if (value != v->GetCurrentValue()) copied = true;
    value = v->GetCurrentValue();
    v->SetPending(false);
  }
  return copied;
}

void SDemonThread::ApplyTuneChanges() {
  SExperiment& e = *exp_;
  // Cleared before the scan, so an alert raised during the pass is not wiped at its end.
  ServerLog->ClearAlertBits(kAlertVariableChanged);
  for (size_t i = 1; i < e.expAxes.Count(); ++i)
    for (SVariable* v : e.expAxes.GetAt(i)->Variables()) {
      if (!IsParameter(v) || !v->IsBound() || !v->IsPending()) continue;
      // The throw leaves changes handled earlier in the pass in effect; later ones are not
      // reached.
      if (!spec_->CheckVariableValue(*v, v->GetCurrentValue())) throw SError("Validation failed.");
      if (v->IsPplVariable() && v->GetParamIndex() != SSpectrometer::kRepTimeProp) {
        SetProgramValue(v->GetName(), v->GetCurrentValue());
        v->SetPending(false);
        reprogram_ = true;
      } else {
        spec_->SetVariableValue(*v, v->GetCurrentValue(), 0);
      }
    }
}

void SDemonThread::ApplySystemRequests() {
  SExperiment& e = *exp_;
  auto value = [&](int32_t property) {
    return static_cast<int32_t>(system_->GetProperty(property)->GetValue());
  };
  if (system_->IsValueSet(SSystemDevice::kShots))
    e.expAxes.GetAt(0)->SetRepeats(std::max(value(SSystemDevice::kShots), 1));
  // Repeat counts below 1 are raised to 1, and a request for an axis the experiment lacks is
  // dropped.
  for (const auto& r : kRepeatRequests) {
    if (!system_->IsValueSet(r.property)) continue;
    const size_t at = e.expAxes.FindKind(r.kind);
    if (at < e.expAxes.Count()) e.expAxes.GetAt(at)->SetRepeats(std::max(value(r.property), 1));
  }
  // Only after the IsValueSet checks above, which decide what was requested.
  system_->ResetFlags();
  // Must precede PrepareReads, which hands the slice computed here to the devices.
  ComputeSlice();
  PrepareReads();
  reprogram_ = true;
  sequence_ = 0;  // the block begins again with the new layout
}

void SDemonThread::CurrentPositions(int32_t positions[4]) const {
  std::fill(positions, positions + 4, 0);
  for (SAxis* a : exp_->expAxes.Axes()) {
    const int slot = SAxisVector::KindIndex(a->GetKind());
    // Slot 0 and positions without a matching axis stay 0: a lone axis in slot 2 at position 5
    // gives 0, 0, 5, 0. The bounds also protect the four-element array.
    if (slot > 0 && slot < 4) positions[slot] = a->GetPosition();
  }
}
