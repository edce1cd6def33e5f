#include "framework/text_instrument.h"

#include <utility>

#include "core/text_utils.h"
#include "framework/text_session.h"

bool STextInstrument::Open(SIniFileEx* ini, std::string_view type) {
  return Take(ini, type) && Start();
}

bool STextInstrument::Take(SIniFileEx* ini, std::string_view type) {
  device_.SetState(SDeviceImage::kStateCommError);
  Release();
  {
    const std::lock_guard lock(identityMutex_);
    identity_.clear();  // the last instrument's, not this one's
  }
  // A load opens the instrument from scratch: any identity of its model is taken.
  link_.SetResync({}, {});
  const uint8_t flags = (opening_.KeepState ? SDevice::kOpenKeepState : 0) |
                        (opening_.ReportOtherKind ? SDevice::kOpenReportOtherKind : 0) |
                        (opening_.CopySessionKeys ? 0 : SDevice::kOpenWithoutKeys);
  link_.SetSession(device_.OpenTextSession(
      type.empty() ? opening_.Interface : type, ini,
      opening_.TransferMode ? *opening_.TransferMode : SDevice::kKeepTransferMode, flags));
  if (STextBasedInterfaceSession* session = link_.Session(); session && opening_.TransferOption) {
    session->SetWriteOption(*opening_.TransferOption);
    session->SetReadOption(*opening_.TransferOption);
  }
  if (opening_.TakeUnopened ? link_.Session() != nullptr : link_.IsOpen()) return true;
  // Taking a session may have left device error: a missing instrument is a
  // communication error, reopened at the next run.
  device_.SetState(link_.Session() ? opening_.FailedState
                                   : static_cast<int8_t>(SDeviceImage::kStateCommError));
  return false;
}

bool STextInstrument::Start() {
  if (SendOpening()) return true;
  device_.SetState(opening_.FailedState);
  return false;
}

bool STextInstrument::Reopen() { return link_.Reopen() && SendOpening(); }

bool STextInstrument::SendOpening() {
  if (link_.Session())
    for (const char* option : opening_.Options) link_.Session()->ApplyOptions(option);
  // Asked what it is before anything else, at every opening: another model
  // at the address is never cleared or reset by the opening of this one.
  if (opening_.Identify && !AskIdentity()) return false;
  return SendCommandRows(link_, opening_.Commands, {}, SCommandRefusal::kStop);
}

bool STextInstrument::AskIdentity() {
  link_.SetIdentityModels({opening_.Models.begin(), opening_.Models.end()});
  // A reply that names the instrument puts replies back in step after a failure.
  const std::optional<std::string> identity = link_.QueryIdentity(opening_.Identify);
  const std::lock_guard lock(identityMutex_);
  identity_ = identity.value_or(std::string());
  return identity.has_value();
}

void STextInstrument::Close() {
  if (!link_.Session()) return;
  // Only to an instrument that is there: closing must not fail a run.
  if (link_.IsOpen()) SendCommandRows(link_, opening_.Closing, {}, SCommandRefusal::kStop);
  Release();
}

void STextInstrument::Release() { device_.ReturnSession(link_.Release()); }

SConfigKey* STextInstrument::DefineSessionKey(std::string_view name, std::string_view value) {
  return device_.DefineSessionKey(link_.Session(), name, value, opening_.SessionKeys,
                                  opening_.ClosedState);
}

std::string STextInstrument::Identity() const {
  const std::lock_guard lock(identityMutex_);
  return identity_;
}

template class STextDriver<SDevice>;
