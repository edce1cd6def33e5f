#pragma once
// What every text instrument's driver does around its own work, declared as
// one row: the session taken on the interface type, the session options,
// commands and identity query of every opening, the query sent before the
// session goes back, and the configuration keys the driver does not know
// handed to the session. The driver keeps what is its instrument's own (the
// set-up after an opening, what a reopen sends again):
//
//   constexpr STextOpening kOpening = {.Interface = "EMVISA", .Identify = "*IDN?"};
//   STextInstrument instrument_{*this, link_, kOpening};
//   void SFoo::LoadSettings(SIniFileEx* ini) {
//     if (!instrument_.Open(ini)) return;
//     ... the instrument's own set-up ...
//   }
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/device_image.h"

class SDevice;
class SIniFileEx;
class STextLink;
struct SConfigKey;

struct STextOpening {
  // The session's interface type; a driver whose "Interface" key chooses it
  // passes the choice to Open instead.
  std::string_view Interface = {};
  // The write and read mode the session is set to; none leaves them.
  std::optional<uint8_t> TransferMode = {};
  // Taking the session leaves the device's state as it is (else device error).
  bool KeepState = false;
  // A session of another kind is logged before it goes back.
  bool ReportOtherKind = false;
  bool CopySessionKeys = true;
  // A session that is there but not open yet will do (it opens on first use).
  bool TakeUnopened = false;
  // Applied to the session at every opening ("ibconfig=6,1").
  std::span<const char* const> Options = {};
  // Sent at every opening, then the identity asked (none: not asked).
  std::span<const char* const> Commands = {};
  const char* Identify = nullptr;
  // Asked before the session goes back; the answer is dropped.
  const char* Closing = nullptr;
  // The device's state after a key the session took while it is closed.
  int8_t ClosedState = SDeviceImage::kStateDeviceError;
};

class STextInstrument {
public:
  STextInstrument(SDevice& device, STextLink& link, const STextOpening& opening)
      : device_(device), link_(link), opening_(opening) {}

  // The device in communication error, the session it held handed back, the
  // session of type (the row's when empty) taken and the opening sent; true
  // when the instrument took all of it. A session that is not open stays
  // with the link for a later reopen.
  bool Open(SIniFileEx* ini, std::string_view type = {});
  // The session opened again and the opening sent again.
  bool Reopen();
  // The closing query, then the session back to the registry.
  void Close();
  // A key the driver does not know, given to the session (the device then
  // shows the session's open state).
  SConfigKey* DefineSessionKey(std::string_view name, std::string_view value);
  // The reply to the identity query of the last opening; empty when it
  // failed or was not sent.
  std::string Identity() const;

private:
  bool SendOpening();

  SDevice& device_;
  STextLink& link_;
  const STextOpening& opening_;
  mutable std::mutex identityMutex_;  // guards identity_: info requests read it during a reopen
  std::string identity_;
};
