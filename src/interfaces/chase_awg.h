#pragma once
// "CHASEAWG": Chase Scientific AWG1000-family boards through the vendor's
// board library, loaded at run time (libawg1200.so by default; the
// configuration may name another file). The module opens the board once;
// its sessions carry copies of the entries that drivers call.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/interface.h"
#include "interfaces/bound_table.h"
#include "interfaces/chase_board.h"
#include "interfaces/chase_segment.h"

struct SChaseAWGEntries {
  uint8_t (*Open)() = nullptr;
  void (*Close)() = nullptr;
  void (*SetClock)(double hz) = nullptr;
  void (*SetTriggerMode)(int32_t mode, int32_t edge) = nullptr;
  void (*SetSoftTrigger)() = nullptr;
  SChaseUncalled SetMarkers = nullptr;
  SChaseUncalled SetOffset = nullptr;
  SChaseUncalled CreateSingleSegment = nullptr;
  void (*CreateSegments)(int32_t count, SChaseSegment* first) = nullptr;
  SChaseUncalled UpdateSegmentCmds = nullptr;
  SChaseUncalled SetNoiseAtten = nullptr;
  SChaseUncalled SetMainAtten = nullptr;
  void (*WriteBlock)(int32_t zero, int32_t first, int32_t count, uint16_t* samples) = nullptr;
  SChaseUncalled ReadBlock = nullptr;
};

class SChaseAWGInterface : public SInterface {
public:
  static constexpr const char* kTypeName = "CHASEAWG";
  static constexpr const char* kDefaultLibrary = "libawg1200.so";
  static constexpr std::size_t kEntryCount = 14;
  // Bits of the open call's answer that mean a board was found.
  static constexpr uint8_t kBoardFound = 0x03;

  explicit SChaseAWGInterface(SIniFileEx* ini);
  ~SChaseAWGInterface() override;

  void LoadDriver(SIniFileEx* ini);
  void Unload();
  std::unique_ptr<SInterfaceSession> CreateSession(std::string_view deviceName, SIniFileEx* ini,
                                                   int32_t number) override;

  const SChaseAWGEntries& Entries() const { return entries_; }

private:
  SChaseAWGEntries entries_;
  SBoundTable<kEntryCount> library_;
};

// Drivers call the board through Lib.
class SCHAWG : public SChaseBoardSession {
public:
  using AWGSegmentClass = SChaseSegmentClass;

  SCHAWG(SChaseAWGInterface* owner, int32_t number, std::string_view deviceName);

  // The module's entries; Open and Close stay with the module.
  SChaseAWGEntries Lib;

  // The board library keeps its one board in globals and takes no handle:
  // the devices that share the board call it from their own threads, one
  // at a time. Recursive, as a device's steps call one another.
  [[nodiscard]] static std::unique_lock<std::recursive_mutex> HoldBoard() {
    static std::recursive_mutex calls;
    return std::unique_lock(calls);
  }
};
