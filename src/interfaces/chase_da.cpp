/*
 * Binds the board library's entries, opens board 1 and hands out sessions that carry a copy of the
 * entry table. LoadDriver marks the module loaded once the open call has answered 0, and
 * CreateSession returns null until then. Unload goes the other way round: sessions first, then the
 * board, then the library, because the entries point into the library's code.
 */
#include "interfaces/chase_da.h"

#include <exception>

#include "core/mail_box.h"

namespace {

constexpr const char* kChaseDaSource = "SChaseDAInterface";

// Bound in this order: the vendor's spelling, then the plain C name.
const SLibraryEntry kChaseDaEntryNames[SChaseDAInterface::kEntryCount] = {
    {"_da4300_CountCards", {"da4300_CountCards"}, nullptr},
    {"_da4300_Open", {"da4300_Open"}, nullptr},
    {"_da4300_Close", {"da4300_Close"}, nullptr},
    {"_da4300_SetClock", {"da4300_SetClock"}, nullptr},
    {"_da4300_SetTriggerMode", {"da4300_SetTriggerMode"}, nullptr},
    {"_da4300_SetSoftTrigger", {"da4300_SetSoftTrigger"}, nullptr},
    {"_da4300_SetMarkers", {"da4300_SetMarkers"}, nullptr},
    {"_da4300_CreateSingleSegment", {"da4300_CreateSingleSegment"}, nullptr},
    {"_da4300_CreateSegments", {"da4300_CreateSegments"}, nullptr},
    {"_da4300_UpdateSegmentCmds", {"da4300_UpdateSegmentCmds"}, nullptr},
    {"_da4300_Set_Atten", {"da4300_Set_Atten"}, nullptr},
};

}  // namespace

// ---------------------------------------------------------------------------
// SChaseDAInterface

SChaseDAInterface::SChaseDAInterface(SIniFileEx* ini) : library_(kChaseDaEntryNames) {
  SetName(kTypeName);
  LoadDriver(ini);
}

SChaseDAInterface::~SChaseDAInterface() { Unload(); }

void SChaseDAInterface::LoadDriver(SIniFileEx* ini) {
  Unload();
  // Starts non-zero, so an exception from Bind or Open still ends in the failure branch below
  // instead of SetLoaded(true).
  int32_t code = kNoAnswer;
  // A fault inside the library is a signal, not an exception: only what the
  // library throws as a C++ exception is caught here.
  try {
    if (!library_.Bind(ini, kTypeName, kDefaultLibrary)) return;
    SChaseDAEntries& e = entries_;
    // The arguments stand in the order of kChaseDaEntryNames. An entry added to or moved in one
    // list needs the same change in the other and in kEntryCount, or a pointer gets the wrong
    // function's address.
    library_.TakeInOrder(e.CountCards, e.Open, e.Close, e.SetClock, e.SetTriggerMode,
                         e.SetSoftTrigger, e.SetMarkers, e.CreateSingleSegment, e.CreateSegments,
                         e.UpdateSegmentCmds, e.Set_Atten);
    code = e.Open(kBoard);
  } catch (...) {
    SMailBox::Printf(ServerLog, kChaseDaSource, mlWarning, "Error on Open Board");
  }
  if (code != 0) {
    SMailBox::Printf(ServerLog, kChaseDaSource, mlWarning, "No Chase DA boards found. Error %d",
                     static_cast<int>(code));
    return;
  }
  SetLoaded(true);
}

void SChaseDAInterface::Unload() {
  CloseAllSessions();
  SetLoaded(false);
  // Entries are null until a library has been bound, so the first Unload() from LoadDriver calls
  // nothing here.
  if (library_.IsBound() && entries_.Close) {
    try {
      entries_.Close(kBoard);
    } catch (...) {
      SMailBox::Printf(ServerLog, kChaseDaSource, mlWarning, "Error on Close Board");
    }
  }
  library_.Unbind();
  // Pointers into an unbound library must not outlive it; a later Unload() then finds Close null.
  entries_ = SChaseDAEntries{};
}

std::unique_ptr<SInterfaceSession> SChaseDAInterface::CreateSession(std::string_view deviceName,
                                                                    SIniFileEx* /*ini*/,
                                                                    int32_t number) {
  if (!IsLoaded()) return nullptr;
  return std::make_unique<SChaseDA>(this, number, deviceName);
}

// ---------------------------------------------------------------------------
// SChaseDA

SChaseDA::SChaseDA(SChaseDAInterface* owner, int32_t number, std::string_view deviceName)
    : SChaseBoardSession(owner, number, deviceName), Lib(owner->Entries()) {
  // Clears the session's own copy; the module's table keeps Close, which Unload() needs.
  Lib.Open = nullptr;
  Lib.Close = nullptr;
}
