#include "framework/text_instrument.h"

#include "framework/device.h"
#include "framework/text_link.h"
#include "framework/text_session.h"

bool STextInstrument::Open(SIniFileEx* ini, std::string_view type) {
  device_.SetState(SDeviceImage::kStateCommError);
  device_.ReturnSession(link_.Release());
  {
    const std::lock_guard lock(identityMutex_);
    identity_.clear();  // the last instrument's, not this one's
  }
  const uint8_t flags = (opening_.KeepState ? SDevice::kOpenKeepState : 0) |
                        (opening_.ReportOtherKind ? SDevice::kOpenReportOtherKind : 0) |
                        (opening_.CopySessionKeys ? 0 : SDevice::kOpenWithoutKeys);
  link_.SetSession(device_.OpenTextSession(
      type.empty() ? opening_.Interface : type, ini,
      opening_.TransferMode ? *opening_.TransferMode : SDevice::kKeepTransferMode, flags));
  const bool taken = opening_.TakeUnopened ? link_.Session() != nullptr : link_.IsOpen();
  if (taken && SendOpening()) return true;
  // Taking a session may have left device error: a missing instrument is a
  // communication error, reopened at the next run.
  device_.SetState(SDeviceImage::kStateCommError);
  return false;
}

bool STextInstrument::Reopen() { return link_.Reopen() && SendOpening(); }

bool STextInstrument::SendOpening() {
  const uint32_t failures = link_.FailureCount();
  for (const char* option : opening_.Options) link_.Session()->ApplyOptions(option);
  for (const char* command : opening_.Commands) link_.Send(command);
  if (opening_.Identify) {
    const std::optional<std::string> identity = link_.Query(opening_.Identify);
    const std::lock_guard lock(identityMutex_);
    identity_ = identity.value_or("");
  }
  // An instrument that took no part of the opening is not there (the link
  // logged why).
  return link_.FailureCount() == failures;
}

void STextInstrument::Close() {
  if (!link_.Session()) return;
  if (opening_.Closing) link_.Query(opening_.Closing);
  device_.ReturnSession(link_.Release());
}

SConfigKey* STextInstrument::DefineSessionKey(std::string_view name, std::string_view value) {
  return device_.DefineSessionKey(link_.Session(), name, value, SDevice::SSessionKeyState::kAlways,
                                  opening_.ClosedState);
}

std::string STextInstrument::Identity() const {
  const std::lock_guard lock(identityMutex_);
  return identity_;
}
