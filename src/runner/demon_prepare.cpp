// Preparing an experiment for the loaded spectrometer: the variables its
// program needs, the binding of every variable and the check of every value.
#include <algorithm>
#include <string>
#include <vector>

#include "core/axis.h"
#include "core/mail_box.h"
#include "core/parameter.h"
#include "core/variable.h"
#include "experiment/compiler.h"
#include "experiment/experiment.h"
#include "experiment/experiment_compile.h"
#include "runner/demon.h"
#include "runner/spectrometer.h"

namespace {

constexpr const char* kDemonPrepareSource = "SVirtualDemon";

// Whether every value of the variable along its axis passes the spectrometer's
// check; stopAtFirst leaves the rest unchecked. why gets the first refusal.
bool CheckValues(SSpectrometer& spectrometer, const SVariable& variable, int32_t points,
                 bool stopAtFirst, std::string& why) {
  bool ok = true;
  for (int32_t i = 0; i < points; ++i) {
    const double value = variable.GetValueAt(i);
    if (spectrometer.CheckVariableValue(variable, value)) continue;
    if (ok) why = spectrometer.RefusalOf(variable, value);
    ok = false;
    if (stopAtFirst) break;
  }
  return ok;
}

// Parses the variable and, for a parameter, records whether its values are
// usable. Returns false for an unbound variable (nothing checked).
bool ValidateVariable(SSpectrometer& spectrometer, SVariable& variable, int32_t points,
                      bool roundTimes, bool stopAtFirst) {
  if (!variable.IsBound()) return false;
  variable.ParseDefinition();
  auto* parameter = dynamic_cast<SParameter*>(&variable);
  if (!variable.IsActive()) {
    if (parameter) parameter->SetValuesInRange(false);
    return true;
  }
  if (parameter && roundTimes && variable.GetDeviceIndex() == SVariable::kPplDevice &&
      variable.GetParamIndex() == SSpectrometer::kTimeProp)
    parameter->RoundToStep(static_cast<double>(spectrometer.dwellTime));
  std::string why;
  const bool ok = CheckValues(spectrometer, variable, points, stopAtFirst, why);
  if (parameter) parameter->SetValuesInRange(ok, std::move(why));
  return true;
}

}  // namespace

void SVirtualDemon::PrepareExperiment(SExperiment* experiment) {
  if (!experiment || !GetSpectrometer()) return;
  {
    SExperimentLock lock(*experiment);
    experiment->expAxes.UnbindAll();
    CreateExperimentVariables(*experiment);
    BindVariables(*experiment);
    experiment->RebuildStreams();
    experiment->SetTransientAxisFromStream();
    ValidateAxisValues(*experiment);
    experiment->CollectErrors();
  }
  changedBits_.fetch_or(kChangedPrepared);
}

void SVirtualDemon::CreateExperimentVariables(SExperiment& experiment) {
  SSpectrometer* spectrometer = GetSpectrometer();
  if (!compiler_ || !spectrometer) return;
  if (!experiment.compiled) {
    experiment.compileMessages.clear();
    // Its own messages: experiments are prepared on more than one thread.
    std::vector<std::string> messages;
    if (CompileExperiment(*compiler_, experiment, &messages) == 0)
      experiment.compiled = 1;
    else
      experiment.compileMessages = std::move(messages);
  }

  // The program's arguments and signals, as the program alone defines them.
  SAxis arguments(kAxisP);
  SAxis signals(kAxisT);
  experiment.program.BindExternVariables(arguments, SVariable::kPplDevice);
  experiment.program.CollectSignalNames(signals);
  experiment.changeFlags |= kExpChangeStructure;
  // Data sets that came without names (they are not carried over the link)
  // are the digitizer's two channels; names the user gave stay.
  if (experiment.expAxes.dataSetNames.empty()) experiment.expAxes.dataSetNames = {"Re", "Im"};
  if (SVariable* repTime = arguments.CreateVariable("RepTime", SObject::otParameter)) {
    repTime->SetSource("Program");
    repTime->Bind(SVariable::kPplDevice, SSpectrometer::kRepTimeProp);
  }

  SAxis* parameterAxis = experiment.expAxes.GetAxis(kAxisP, true);
  for (SVariable* work : arguments.Variables()) {
    if (!work) continue;
    // The user may have moved an argument onto a sweep axis: it is found
    // there, not made a second time on the parameter axis.
    SVariable* variable = experiment.expAxes.FindVariable(work->GetName());
    if (!variable) {
      variable = parameterAxis
                     ? parameterAxis->CreateVariable(work->GetName(), SObject::otParameter)
                     : nullptr;
    } else if (variable->GetObjectType() != SObject::otParameter) {
      SMailBox::Print(ServerLog, kDemonPrepareSource, mlError,
                      "Attempt to create variables with the same names.");
    }
    if (!variable) continue;
    // The binding comes from the program; the user's sweep definition stays.
    if (!variable->GetDeviceName().empty())
      SMailBox::Printf(ServerLog, kDemonPrepareSource, mlWarning,
                       "'%s' is set by the program, not by '%s'.", variable->GetName().c_str(),
                       variable->GetSource().c_str());
    variable->SVariable::Assign(*work);
    spectrometer->BindVariable(*variable);
  }

  SAxis* signalAxis = experiment.expAxes.GetAxis(kAxisSignal, true);
  if (!signalAxis) return;
  std::vector<std::string> pending;
  for (const SVariable* work : signals.Variables())
    if (work) pending.push_back(work->GetName());
  for (size_t slot = 0; slot < signalAxis->VariableCount();) {
    const SVariable* variable = signalAxis->GetVariable(slot);
    const int8_t type = variable ? variable->GetObjectType() : int8_t{SObject::otVariable};
    if (!variable || type == SObject::otParameter || type == SObject::otDecision) {
      ++slot;
      continue;
    }
    const auto match = std::find(pending.begin(), pending.end(), variable->GetName());
    if (match == pending.end()) {
      SMailBox::Printf(ServerLog, kDemonPrepareSource, mlWarning,
                       "Acquisition '%s' is removed: the program declares no signal of that name.",
                       variable->GetName().c_str());
      signalAxis->RemoveVariableAt(slot);  // the program no longer has it
      continue;
    }
    pending.erase(match);
    ++slot;
  }
  for (const std::string& name : pending) {
    // A signal the user moved onto a sweep axis (a field sweep's) is read
    // there at each point: it is not made a second time, unbound.
    if (const SVariable* moved = experiment.expAxes.FindVariable(name);
        moved && moved->GetObjectType() == SObject::otVariable)
      continue;
    const SVariable* work = signals.FindVariable(name);
    SVariable* variable = signalAxis->CreateVariable(name, SObject::otVariable);
    if (work && variable) variable->Assign(*work);
  }
}

void SVirtualDemon::BindVariables(SExperiment& experiment) {
  SSpectrometer* spectrometer = GetSpectrometer();
  if (!spectrometer) return;
  for (SAxis* axis : experiment.setupAxes.Axes()) {
    if (!axis) continue;
    for (SVariable* variable : axis->Variables()) {
      if (!variable) continue;
      variable->Unbind();
      spectrometer->BindVariable(*variable);
      variable->ParseDefinition();
    }
  }
  for (SAxis* axis : experiment.expAxes.Axes()) {
    if (!axis) continue;
    for (SVariable* variable : axis->Variables()) {
      if (!variable) continue;
      spectrometer->BindVariable(*variable);
      variable->ParseDefinition();
      // Unbound, it would be swept without effect.
      if (!variable->IsBound() && !variable->GetDeviceName().empty())
        SMailBox::Printf(ServerLog, kDemonPrepareSource, mlWarning,
                         "'%s' is bound to nothing: the configuration has no '%s'.",
                         variable->GetName().c_str(), variable->GetSource().c_str());
    }
  }
}

void SVirtualDemon::ValidateAxisValues(SExperiment& experiment) {
  SSpectrometer* spectrometer = GetSpectrometer();
  if (!spectrometer) return;
  const bool roundTimes = spectrometer->keepDwellTime != 0;
  for (SAxis* axis : experiment.expAxes.Axes()) {
    if (!axis) continue;
    bool any = false;
    for (SVariable* variable : axis->Variables())
      if (variable &&
          ValidateVariable(*spectrometer, *variable, axis->GetPointCount(), roundTimes, false))
        any = true;
    if (any) axis->SelectPoint(axis->GetIndex());  // the rounded values take effect
  }
  for (SAxis* axis : experiment.setupAxes.Axes()) {
    if (!axis) continue;
    for (SVariable* variable : axis->Variables())
      if (variable) ValidateVariable(*spectrometer, *variable, axis->GetPointCount(), false, true);
  }
  experiment.CheckReady(false);
}
