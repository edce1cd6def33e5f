#pragma once
// A text instrument reached through one text link: its session opened,
// greeted, reopened after a loss and closed one way, as its driver's
// opening row says. The driver keeps what is its instrument's own (what it
// sets up after the greeting, what it sends before it lets go) in Opened
// and in a Close of its own that calls this one last.
//
//   constexpr const char* kStartUp[] = {"*CLS"};
//   constexpr STextOpening kFooOpening = {
//       .Interface = "NIVISA", .Commands = kStartUp, .Identify = "*IDN?"};
//   SFoo::SFoo(...) : STextInstrument(name, ini, registry, kFooOpening) {}
//
// Opening, reopening, closing and key definition run on the thread that
// loads or edits the configuration; the link's commands on the device thread.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "framework/device.h"
#include "framework/text_link.h"

class STextBasedInterfaceSession;

class STextInstrument : public SDevice {
public:
  // Named by drivers in their opening rows.
  using SDevice::kKeepTransferMode;
  using SDevice::kOpenKeepState;
  using SDevice::kOpenReportOtherKind;
  using SDevice::kOpenWithoutKeys;

  struct SOpening {
    // The bus type the session is opened on; a driver whose "Interface" key
    // chooses it changes it with SetInterfaceType.
    std::string_view Interface = {};
    // The session's write and read variants; kKeepTransferMode leaves them.
    int32_t TransferMode = kKeepTransferMode;
    // kOpen... flags of OpenTextSession.
    uint8_t OpenFlags = 0;
    // Sent in order, then the identity asked (none: not asked). An
    // instrument that takes no part of it is not there.
    std::span<const char* const> Commands = {};
    const char* Identify = nullptr;
    // Sent to an instrument that is there before its session goes back.
    std::span<const char* const> Closing = {};
    // The state of a device whose session did not open or whose instrument
    // did not take the opening.
    int8_t FailedState = kStateDeviceError;
    // When a key the driver does not know makes the device follow its session.
    SSessionKeyState SessionKeys = SSessionKeyState::kWhenTaken;
  };

  STextInstrument(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry,
                  const SOpening& opening);
  ~STextInstrument() override;

  // A key of the session (the driver's own keys come first in its override).
  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  // The device's text, a line end after it.
  std::string GetInfoText(int32_t kind, int32_t index) override;
  // The session of the interface type opened (one held before goes back
  // first), then Opened; the stored properties are loaded when it succeeds.
  void LoadSettings(SIniFileEx* ini) override;
  // The session opened again, then Opened.
  bool Reopen() override;
  // The closing commands to an instrument that is there, then the session
  // handed back.
  void Close() override;

  const std::string& GetInterfaceType() const { return interfaceType_; }
  // The reply to the identity query, trimmed; empty when not asked or not read.
  const std::string& GetIdentity() const { return identity_; }

protected:
  // After the session is there (again when reopened): by default the
  // opening row sent, then state idle; a failed opening leaves the row's
  // failed state (a failed reopen the state as it was). False: the device
  // is not usable and its stored properties are not loaded.
  virtual bool Opened(bool again);
  // The row's commands and identity; false when any part was not taken.
  bool SendOpening();

  STextLink& Link() { return link_; }
  STextBasedInterfaceSession* Session() const { return link_.Session(); }
  SOpening& Opening() { return opening_; }
  void SetInterfaceType(std::string type) { interfaceType_ = std::move(type); }

private:
  SOpening opening_;
  std::string interfaceType_;
  std::string identity_;
  STextLink link_{*this};
};

using STextOpening = STextInstrument::SOpening;
