#include "framework/text_instrument.h"

#include <utility>

#include "core/text_utils.h"
#include "framework/text_session.h"

STextInstrument::STextInstrument(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry,
                                 const SOpening& opening)
    : SDevice(name, ini, registry), opening_(opening), interfaceType_(opening.Interface) {
  if (!interfaceType_.empty()) InterfaceModules().assign(1, interfaceType_);
}

STextInstrument::~STextInstrument() { ReturnSession(link_.Release()); }

SConfigKey* STextInstrument::DefineConfigKey(std::string_view name, std::string_view value,
                                             std::string_view /*help*/) {
  return DefineSessionKey(link_.Session(), name, value, opening_.SessionKeys);
}

std::string STextInstrument::GetInfoText(int32_t kind, int32_t index) {
  return SDevice::GetInfoText(kind, index) + "\n";
}

void STextInstrument::LoadSettings(SIniFileEx* ini) {
  SetState(kStateCommError);
  // Loading again must not leave the old session open.
  ReturnSession(link_.Release());
  link_.SetSession(OpenTextSession(interfaceType_, ini, opening_.TransferMode, opening_.OpenFlags));
  if (!link_.Session() || !Opened(false)) return;
  SDevice::LoadSettings(ini);
}

bool STextInstrument::Reopen() { return link_.Reopen() && Opened(true); }

bool STextInstrument::Opened(bool again) {
  if (!link_.IsOpen() || !SendOpening()) {
    if (!again) SetState(opening_.FailedState);
    return false;
  }
  SetState(kStateIdle);
  return true;
}

bool STextInstrument::SendOpening() {
  const uint32_t failures = link_.FailureCount();
  for (const char* command : opening_.Commands) link_.Send(command);
  if (opening_.Identify) {
    const std::optional<std::string> identity = link_.Query(opening_.Identify);
    identity_ = identity ? std::string(Trim(*identity, " \r\n")) : std::string();
  }
  return link_.FailureCount() == failures;
}

void STextInstrument::Close() {
  // Only to an instrument that is there: closing must not fail a run.
  if (link_.IsOpen())
    for (const char* command : opening_.Closing) link_.Send(command);
  ReturnSession(link_.Release());
  SDevice::Close();
}
