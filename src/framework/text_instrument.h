#pragma once
// What every text instrument's driver does around its own work, declared as
// one row: the session taken on the interface type, the session options,
// commands, queries and identity query of every opening, what is sent before
// the session goes back, and the configuration keys the driver does not
// know handed to the session. The driver keeps what is its instrument's own
// (the set-up after an opening, what a reopen sends again):
//
//   constexpr SCommandRow kStartUp[] = {{.Command = "*CLS"}, {.Command = "ERR?", .Ask = true}};
//   constexpr STextOpening kOpening = {.Interface = "EMVISA", .Commands = kStartUp,
//                                      .Identify = "*IDN?"};
//   class SFoo : public STextDriver<SFieldController> { ... };
//   bool SFoo::Opened(bool again) {
//     ... the instrument's own set-up ...
//   }
//
// STextInstrument runs the row; STextDriver (STextDevice on SDevice) is the
// base that holds it with the link and forwards the device's opening,
// reopening, closing and keys to it.
//
// An opening or closing stops at the first command or query the instrument
// does not take: the link has logged it, and the rest would only fail (or
// time out) after it.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "framework/device.h"
#include "framework/property_rows.h"
#include "framework/text_link.h"

class SIniFileEx;
class STextBasedInterfaceSession;
struct SConfigKey;

struct STextOpening {
  // The session's interface type; a driver whose "Interface" key chooses it
  // passes the choice to Open instead.
  std::string_view Interface = {};
  // The write and read mode the session is set to; none leaves them.
  std::optional<uint8_t> TransferMode = {};
  // The same for the write and read option.
  std::optional<uint8_t> TransferOption = {};
  // Taking the session leaves the device's state as it is (else device error).
  bool KeepState = false;
  // A session of another kind is logged before it goes back.
  bool ReportOtherKind = false;
  bool CopySessionKeys = true;
  // A session that is there but not open yet will do (it opens on first use,
  // or the driver's own set-up looks at it).
  bool TakeUnopened = false;
  // The stored properties are loaded while a session is there, though the
  // instrument did not take the opening (a reopen finds them).
  bool LoadRefused = false;
  // Applied to the session at every opening ("ibconfig=6,1").
  std::span<const char* const> Options = {};
  // The identity asked first at every opening (none: not asked), then,
  // only once it reads as the model's, the commands sent (a row that Asks:
  // a query the instrument must answer). The rows take no places, and a
  // row with a condition never goes out.
  std::span<const SCommandRow> Commands = {};
  const char* Identify = nullptr;
  // The model names the identity carries (any one); none: any reply that is
  // not a number reads as an identity.
  std::span<const char* const> Models = {};
  // Sent to an instrument that is open before its session goes back; a
  // query's answer is dropped.
  std::span<const SCommandRow> Closing = {};
  // The device's state when the session is there but the instrument did not
  // take the opening (without a session: communication error).
  int8_t FailedState = SDeviceImage::kStateCommError;
  // When a key the driver does not know makes the device follow its session.
  SDevice::SSessionKeyState SessionKeys = SDevice::SSessionKeyState::kAlways;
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
  // Open in two halves, for a driver that sets its session up in between:
  // the session taken (false, communication error, when there is none the
  // row takes), then the opening sent (false: the row's failed state).
  bool Take(SIniFileEx* ini, std::string_view type = {});
  bool Start();
  // The session opened again and the opening sent again; the state is left
  // as it was.
  bool Reopen();
  // The closing steps, then the session back to the registry.
  void Close();
  // The session back to the registry, nothing sent.
  void Release();
  // A key the driver does not know, given to the session (the device then
  // shows the session's open state).
  SConfigKey* DefineSessionKey(std::string_view name, std::string_view value);
  // The reply to the identity query of the last opening, trimmed; empty when
  // it failed or was not sent.
  std::string Identity() const;

private:
  bool SendOpening();
  // The row's identity query; true when the reply reads as the model's.
  bool AskIdentity();

  SDevice& device_;
  STextLink& link_;
  const STextOpening& opening_;
  mutable std::mutex identityMutex_;  // guards identity_: info requests read it during a reopen
  std::string identity_;
};

// The base of a text instrument's driver, on the device base the driver
// needs (SDevice, a field controller, a digital scope): its link, and the
// opening run by the component above. The driver keeps what is its
// instrument's own in Opened and in a Close of its own that calls this one
// last; a driver with keys of its own defines them first and hands the rest
// to this DefineConfigKey.
//
//   SFoo::SFoo(...) : STextDevice(name, ini, registry, kFooOpening) {}
//   SBar::SBar(...) : STextDriver(name, ini, registry, kBarOpening) {}  // on SFieldController
//
// Opening, reopening, closing and key definition run on the thread that
// loads or edits the configuration; the link's commands on the device thread.
template <class Base>
class STextDriver : public Base {
public:
  // Named by drivers in their rows.
  using SOpening = STextOpening;
  using SDevice::kKeepTransferMode;

  STextDriver(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry,
              const STextOpening& opening)
      : Base(name, ini, registry), interfaceType_(opening.Interface), opening_(opening) {
    if (!interfaceType_.empty()) this->InterfaceModules().assign(1, interfaceType_);
  }
  ~STextDriver() override { instrument_.Release(); }

  // A key of the deeper base, else one of the session.
  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override {
    // SDevice's would take every key.
    if constexpr (!std::is_same_v<Base, SDevice>)
      if (SConfigKey* key = Base::DefineConfigKey(name, value, help)) return key;
    return instrument_.DefineSessionKey(name, value);
  }
  // The device's text, a line end after it.
  std::string GetInfoText(int32_t kind, int32_t index) override {
    return Base::GetInfoText(kind, index) + "\n";
  }
  // The session opened and the opening sent, then Opened; the stored
  // properties are loaded when both succeed (or, with the row's LoadRefused,
  // whenever a session is there). An instrument that did not take all of
  // it keeps its stored settings for the reopen that brings it back.
  void LoadSettings(SIniFileEx* ini) override {
    setUp_.store(false);
    this->HoldStoredSettings(nullptr);
    const bool opened = instrument_.Open(ini, interfaceType_);
    if (opened && Opened(false)) {
      setUp_.store(true);
      Base::LoadSettings(ini);
      return;
    }
    if (!link_.Session()) return;
    this->HoldStoredSettings(ini);
    if (!opened && opening_.LoadRefused) Base::LoadSettings(ini);
  }
  // The session and the opening again, then Opened. When the first opening
  // never went through, this one completes it as it would have gone: the
  // driver's first set-up and the stored settings; a value nobody chose is
  // never sent.
  // An instrument is back only when all of it went through: one that
  // failed a command of its set-up is not measured at settings nobody chose.
  bool Reopen() override {
    const uint64_t failures = link_.Failures();
    if (!instrument_.Reopen()) return false;
    if (setUp_.load()) return Opened(true) && link_.Failures() == failures;
    if (!Opened(false)) return false;
    setUp_.store(true);
    this->LoadHeldSettings();
    return this->GetState() >= SDeviceImage::kStateIdle && link_.Failures() == failures;
  }
  // The closing steps to an instrument that is open, then the session
  // handed back.
  void Close() override {
    instrument_.Close();
    Base::Close();
  }

  const std::string& GetInterfaceType() const { return interfaceType_; }
  std::string GetIdentity() const { return instrument_.Identity(); }

protected:
  // After the instrument took the opening (again: at a reopen of an
  // instrument set up before): by default the device idle. False: the
  // device is not usable and its stored properties are not loaded. A reopen
  // sends again what the first opening sent and the values the user chose
  // since (SDeviceProp::IsChosen), nothing else.
  virtual bool Opened(bool /*again*/) {
    this->SetState(SDeviceImage::kStateIdle);
    return true;
  }

  // The first opening went through (at the load or at a reopen since).
  bool IsSetUp() const { return setUp_.load(); }
  STextLink& Link() { return link_; }
  STextBasedInterfaceSession* Session() const { return link_.Session(); }
  STextOpening& Opening() { return opening_; }
  void SetInterfaceType(std::string type) { interfaceType_ = std::move(type); }

  // The session's type; a driver's "Interface" key row stores here.
  std::string interfaceType_;
  // The driver's own commands go through it.
  STextLink link_{*this};

private:
  // Written by the loading and a reopen, which do not overlap.
  std::atomic<bool> setUp_{false};
  STextOpening opening_;
  STextInstrument instrument_{*this, link_, opening_};
};

// The base of the drivers that derive straight from SDevice.
using STextDevice = STextDriver<SDevice>;
extern template class STextDriver<SDevice>;
