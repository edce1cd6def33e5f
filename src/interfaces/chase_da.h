#pragma once
// "CHASEDA": Chase Scientific DAxxxx boards through the vendor's board
// library, loaded at run time (libda4300.so by default; the configuration
// may name another file). The module opens board 1 once; its sessions carry
// copies of the entries that drivers call.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "framework/interface.h"
#include "interfaces/bound_table.h"
#include "interfaces/chase_board.h"
#include "interfaces/chase_segment.h"

struct SChaseDAEntries {
  SChaseUncalled CountCards = nullptr;
  uint8_t (*Open)(int32_t board) = nullptr;
  void (*Close)(int32_t board) = nullptr;
  void (*SetClock)(int32_t board, int32_t hz) = nullptr;
  void (*SetTriggerMode)(int32_t board, int32_t mode, int32_t zero) = nullptr;
  SChaseUncalled SetSoftTrigger = nullptr;
  SChaseUncalled SetMarkers = nullptr;
  SChaseUncalled CreateSingleSegment = nullptr;
  void (*CreateSegments)(int32_t board, int32_t one, int32_t count, SChaseSegment* first) = nullptr;
  SChaseUncalled UpdateSegmentCmds = nullptr;
  SChaseUncalled Set_Atten = nullptr;
};

class SChaseDAInterface : public SInterface {
public:
  static constexpr const char* kTypeName = "CHASEDA";
  static constexpr const char* kDefaultLibrary = "libda4300.so";
  static constexpr std::size_t kEntryCount = 11;
  static constexpr int32_t kBoard = 1;
  // The error code when the open call never answered.
  static constexpr int32_t kNoAnswer = 13;

  explicit SChaseDAInterface(SIniFileEx* ini);
  ~SChaseDAInterface() override;

  void LoadDriver(SIniFileEx* ini);
  void Unload();
  std::unique_ptr<SInterfaceSession> CreateSession(std::string_view deviceName, SIniFileEx* ini,
                                                   int32_t number) override;

  const SChaseDAEntries& Entries() const { return entries_; }

private:
  SChaseDAEntries entries_;
  SBoundTable<kEntryCount> library_;
};

// Drivers call the board through Lib.
class SChaseDA : public SChaseBoardSession {
public:
  SChaseDA(SChaseDAInterface* owner, int32_t number, std::string_view deviceName);

  // The module's entries; Open and Close stay with the module.
  SChaseDAEntries Lib;
};
