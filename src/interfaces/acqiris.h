#pragma once
// "ACQIRIS": Acqiris digitizers and averagers through the vendor's driver
// library, loaded at run time (libAqDrv4.so by default; the configuration
// may name another file). The module binds the library's digitizer
// functions and closes every instrument when it unloads; finding, opening
// and configuring an instrument is the business of the digitizer session,
// which a higher layer installs (SetSessionCreator). Until one is
// installed, sessions are plain SAcqirisSession records of the bound table.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/interface.h"
#include "interfaces/bound_table.h"

class SAcqirisInterface : public SInterface {
public:
  static constexpr const char* kTypeName = "ACQIRIS";
  static constexpr const char* kDefaultLibrary = "libAqDrv4.so";
  static constexpr std::size_t kEntryCount = 75;
  using SEntries = SBoundTable<kEntryCount>::SSlots;
  using SSessionCreator = std::function<std::unique_ptr<SInterfaceSession>(
      SAcqirisInterface* module, int32_t number, std::string_view deviceName, SIniFileEx* ini)>;

  explicit SAcqirisInterface(SIniFileEx* ini);
  ~SAcqirisInterface() override;

  void LoadDriver(SIniFileEx* ini);
  void Unload();
  // "<index>: <info text of the session>"; empty when there is no session.
  std::string GetSessionInfo(int32_t index) override;
  std::unique_ptr<SInterfaceSession> CreateSession(std::string_view deviceName, SIniFileEx* ini,
                                                   int32_t number) override;

  // The bound entries in load order (all none while not loaded).
  const SEntries& Entries() const { return library_.Slots(); }
  // The entry of that name (the vendor's decorated spelling); none when unknown.
  void* Entry(std::string_view name) const;
  static const char* EntryName(std::size_t index);

  // The digitizer session type; returns the one replaced. An empty creator
  // restores the plain record.
  static SSessionCreator SetSessionCreator(SSessionCreator creator);

private:
  SBoundTable<kEntryCount> library_;
};

// What every session on the module starts from: a copy of the bound table.
class SAcqirisSession : public SInterfaceSession {
public:
  SAcqirisSession(SAcqirisInterface* owner, int32_t number, std::string_view deviceName,
                  SIniFileEx* ini);

  bool IsOpen() const override;
  const SAcqirisInterface::SEntries& Entries() const { return entries_; }

private:
  SAcqirisInterface* module_;
  SAcqirisInterface::SEntries entries_;
};
