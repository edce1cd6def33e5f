/*
 * Loads the board library, opens its board once for the module and gives each session a copy of
 * the typed entries. The module counts as loaded only when the open call reports a board, and
 * without that no session is created. Unloading closes the sessions before the board and the board
 * before the library.
 */
#include "interfaces/chase_awg.h"

#include <exception>

#include "core/mail_box.h"

namespace {

constexpr const char* kChaseAwgSource = "SChaseAWGInterface";

// Bound in this order: the vendor's spelling, then the plain C name.
const SLibraryEntry kChaseAwgEntryNames[SChaseAWGInterface::kEntryCount] = {
    {"_AWG1200_Open", {"AWG1200_Open"}, nullptr},
    {"_AWG1200_Close", {"AWG1200_Close"}, nullptr},
    {"_AWG1200_SetClock", {"AWG1200_SetClock"}, nullptr},
    {"_AWG1200_SetTriggerMode", {"AWG1200_SetTriggerMode"}, nullptr},
    {"_AWG1200_SetSoftTrigger", {"AWG1200_SetSoftTrigger"}, nullptr},
    {"_AWG1200_SetMarkers", {"AWG1200_SetMarkers"}, nullptr},
    {"_AWG1200_SetOffset", {"AWG1200_SetOffset"}, nullptr},
    {"_AWG1200_CreateSingleSegment", {"AWG1200_CreateSingleSegment"}, nullptr},
    {"_AWG1200_CreateSegments", {"AWG1200_CreateSegments"}, nullptr},
    {"_AWG1200_UpdateSegmentCmds", {"AWG1200_UpdateSegmentCmds"}, nullptr},
    {"_AWG1200_SetNoiseAtten", {"AWG1200_SetNoiseAtten"}, nullptr},
    {"_AWG1200_SetMainAtten", {"AWG1200_SetMainAtten"}, nullptr},
    {"_AWG1200_WriteBlock", {"AWG1200_WriteBlock"}, nullptr},
    {"_AWG1200_ReadBlock", {"AWG1200_ReadBlock"}, nullptr},
};

}  // namespace

// ---------------------------------------------------------------------------
// SChaseAWGInterface

SChaseAWGInterface::SChaseAWGInterface(SIniFileEx* ini) : library_(kChaseAwgEntryNames) {
  SetName(kTypeName);
  LoadDriver(ini);
}

// Runs while entries_ and library_ still exist, as the board's close call needs both.
SChaseAWGInterface::~SChaseAWGInterface() { Unload(); }

void SChaseAWGInterface::LoadDriver(SIniFileEx* ini) {
  Unload();
  // A fault inside the library is a signal, not an exception: only what the
  // library throws as a C++ exception is caught here.
  try {
    // Without a library there is no board to look for, so this path skips the warning at the end.
    if (!library_.Bind(ini, kTypeName, kDefaultLibrary)) return;
    SChaseAWGEntries& e = entries_;
    // The order must match kChaseAwgEntryNames row by row. The compiler checks only the number of
    // entries, so two swapped names would build and then call the wrong function.
    library_.TakeInOrder(e.Open, e.Close, e.SetClock, e.SetTriggerMode, e.SetSoftTrigger,
                         e.SetMarkers, e.SetOffset, e.CreateSingleSegment, e.CreateSegments,
                         e.UpdateSegmentCmds, e.SetNoiseAtten, e.SetMainAtten, e.WriteBlock,
                         e.ReadBlock);
    // Either bit is enough: an answer of 0x02 loads the module, 0x04 does not. In the second case
    // the library stays bound until the next Unload, which also calls Close.
    if (e.Open() & kBoardFound) {
      SetLoaded(true);
      return;
    }
  } catch (...) {
    SMailBox::Printf(ServerLog, kChaseAwgSource, mlWarning, "Error on Open Board.");
  }
  // Reached after an open call without a board and also after an exception, which therefore logs
  // two warnings.
  SMailBox::Printf(ServerLog, kChaseAwgSource, mlWarning, "No Chase AWG boards found.");
}

void SChaseAWGInterface::Unload() {
  CloseAllSessions();
  SetLoaded(false);
  if (library_.IsBound() && entries_.Close) {
    try {
      // The call goes into the library, so it must come before Unbind.
      entries_.Close();
    } catch (...) {
      SMailBox::Printf(ServerLog, kChaseAwgSource, mlWarning, "Error on Close Board.");
    }
  }
  library_.Unbind();
  // Unbind empties the slots of the table but not these typed copies, which would keep pointing
  // into the released library.
  entries_ = SChaseAWGEntries{};
}

std::unique_ptr<SInterfaceSession> SChaseAWGInterface::CreateSession(std::string_view deviceName,
                                                                     SIniFileEx* /*ini*/,
                                                                     int32_t number) {
  if (!IsLoaded()) return nullptr;
  return std::make_unique<SCHAWG>(this, number, deviceName);
}

// ---------------------------------------------------------------------------
// SCHAWG

SCHAWG::SCHAWG(SChaseAWGInterface* owner, int32_t number, std::string_view deviceName)
    : SChaseBoardSession(owner, number, deviceName), Lib(owner->Entries()) {
  // Lib is this session's own copy, so clearing the two pointers leaves the module's entries
  // intact. A driver thus cannot close the board under the other sessions.
  Lib.Open = nullptr;
  Lib.Close = nullptr;
}
