/*
 * Binds the digitizer library into one table of slots and hands out sessions that carry a copy of
 * it. A single name table sets the slot order, and the binding, the lookups by name or index and
 * the module's own close call all depend on that order. A load always starts with an unload, and
 * an unload closes the sessions, then the instruments, then the library. Which session type is
 * created depends on a process-wide creator that another layer may install at any time, so a mutex
 * guards it.
 */
#include "interfaces/acqiris.h"

#include <mutex>
#include <utility>

#include "core/mail_box.h"

namespace {

// Source name given with the log lines of this module.
constexpr const char* kAcqirisSource = "SAcqirisInterface";
// The one entry the module calls itself.
constexpr std::size_t kCloseAll = 12;

// Bound in this order, by the vendor's decorated name, then the plain C name.
const SLibraryEntry kAcqirisEntryNames[SAcqirisInterface::kEntryCount] = {
    {"_AcqrsD1_accumulateData@28", {"AcqrsD1_accumulateData"}, nullptr},
    {"_AcqrsD1_accumulateWform@44", {"AcqrsD1_accumulateWform"}, nullptr},
    {"_AcqrsD1_acqDone@8", {"AcqrsD1_acqDone"}, nullptr},
    {"_AcqrsD1_acquire@4", {"AcqrsD1_acquire"}, nullptr},
    {"_AcqrsD1_acquireEx@20", {"AcqrsD1_acquireEx"}, nullptr},
    {"_AcqrsD1_averagedData@44", {"AcqrsD1_averagedData"}, nullptr},
    {"_AcqrsD1_averagedWform@56", {"AcqrsD1_averagedWform"}, nullptr},
    {"_AcqrsD1_bestNominalSamples@8", {"AcqrsD1_bestNominalSamples"}, nullptr},
    {"_AcqrsD1_bestSampInterval@24", {"AcqrsD1_bestSampInterval"}, nullptr},
    {"_AcqrsD1_calibrate@4", {"AcqrsD1_calibrate"}, nullptr},
    {"_AcqrsD1_calibrateEx@16", {"AcqrsD1_calibrateEx"}, nullptr},
    {"_AcqrsD1_close@4", {"AcqrsD1_close"}, nullptr},
    {"_AcqrsD1_closeAll@0", {"AcqrsD1_closeAll"}, nullptr},
    {"_AcqrsD1_configAvgConfig@16", {"AcqrsD1_configAvgConfig"}, nullptr},
    {"_AcqrsD1_configChannelCombination@12", {"AcqrsD1_configChannelCombination"}, nullptr},
    {"_AcqrsD1_configControlIO@24", {"AcqrsD1_configControlIO"}, nullptr},
    {"_AcqrsD1_configExtClock@36", {"AcqrsD1_configExtClock"}, nullptr},
    {"_AcqrsD1_configFCounter@40", {"AcqrsD1_configFCounter"}, nullptr},
    {"_AcqrsD1_configHorizontal@20", {"AcqrsD1_configHorizontal"}, nullptr},
    {"_AcqrsD1_configLogicDevice@16", {"AcqrsD1_configLogicDevice"}, nullptr},
    {"_AcqrsD1_configMemory@12", {"AcqrsD1_configMemory"}, nullptr},
    {"_AcqrsD1_configMode@16", {"AcqrsD1_configMode"}, nullptr},
    {"_AcqrsD1_configMultiInput@12", {"AcqrsD1_configMultiInput"}, nullptr},
    {"_AcqrsD1_configSetupArray@20", {"AcqrsD1_configSetupArray"}, nullptr},
    {"_AcqrsD1_configTrigClass@36", {"AcqrsD1_configTrigClass"}, nullptr},
    {"_AcqrsD1_configTrigSource@32", {"AcqrsD1_configTrigSource"}, nullptr},
    {"_AcqrsD1_configTrigTV@20", {"AcqrsD1_configTrigTV"}, nullptr},
    {"_AcqrsD1_configVertical@32", {"AcqrsD1_configVertical"}, nullptr},
    {"_AcqrsD1_errorMessage@12", {"AcqrsD1_errorMessage"}, nullptr},
    {"_AcqrsD1_errorMessageEx@16", {"AcqrsD1_errorMessageEx"}, nullptr},
    {"_AcqrsD1_forceTrig@4", {"AcqrsD1_forceTrig"}, nullptr},
    {"_AcqrsD1_forceTrigEx@16", {"AcqrsD1_forceTrigEx"}, nullptr},
    {"_AcqrsD1_getAvgConfig@16", {"AcqrsD1_getAvgConfig"}, nullptr},
    {"_AcqrsD1_getChannelCombination@12", {"AcqrsD1_getChannelCombination"}, nullptr},
    {"_AcqrsD1_getControlIO@20", {"AcqrsD1_getControlIO"}, nullptr},
    {"_AcqrsD1_getExtClock@24", {"AcqrsD1_getExtClock"}, nullptr},
    {"_AcqrsD1_getFCounter@28", {"AcqrsD1_getFCounter"}, nullptr},
    {"_AcqrsD1_getHorizontal@12", {"AcqrsD1_getHorizontal"}, nullptr},
    {"_AcqrsD1_getInstrumentData@20", {"AcqrsD1_getInstrumentData"}, nullptr},
    {"_AcqrsD1_getInstrumentInfo@12", {"AcqrsD1_getInstrumentInfo"}, nullptr},
    {"_AcqrsD1_getMemory@12", {"AcqrsD1_getMemory"}, nullptr},
    {"_AcqrsD1_getMode@16", {"AcqrsD1_getMode"}, nullptr},
    {"_AcqrsD1_getMultiInput@12", {"AcqrsD1_getMultiInput"}, nullptr},
    {"_AcqrsD1_getNbrChannels@8", {"AcqrsD1_getNbrChannels"}, nullptr},
    {"_AcqrsD1_getNbrPhysicalInstruments@4", {"AcqrsD1_getNbrPhysicalInstruments"}, nullptr},
    {"_AcqrsD1_getSetupArray@24", {"AcqrsD1_getSetupArray"}, nullptr},
    {"_AcqrsD1_getTrigClass@28", {"AcqrsD1_getTrigClass"}, nullptr},
    {"_AcqrsD1_getTrigSource@24", {"AcqrsD1_getTrigSource"}, nullptr},
    {"_AcqrsD1_getTrigTV@20", {"AcqrsD1_getTrigTV"}, nullptr},
    {"_AcqrsD1_getVersion@12", {"AcqrsD1_getVersion"}, nullptr},
    {"_AcqrsD1_getVertical@24", {"AcqrsD1_getVertical"}, nullptr},
    {"_AcqrsD1_init@16", {"AcqrsD1_init"}, nullptr},
    {"_AcqrsD1_InitWithOptions@20", {"AcqrsD1_InitWithOptions"}, nullptr},
    {"_AcqrsD1_logicDeviceIO@28", {"AcqrsD1_logicDeviceIO"}, nullptr},
    {"_AcqrsD1_multiInstrAutoDefine@8", {"AcqrsD1_multiInstrAutoDefine"}, nullptr},
    {"_AcqrsD1_multiInstrDefine@16", {"AcqrsD1_multiInstrDefine"}, nullptr},
    {"_AcqrsD1_multiInstrUndefineAll@4", {"AcqrsD1_multiInstrUndefineAll"}, nullptr},
    {"_AcqrsD1_processData@12", {"AcqrsD1_processData"}, nullptr},
    {"_AcqrsD1_procDone@8", {"AcqrsD1_procDone"}, nullptr},
    {"_AcqrsD1_readCharSequence@60", {"AcqrsD1_readCharSequence"}, nullptr},
    {"_AcqrsD1_readCharWform@56", {"AcqrsD1_readCharWform"}, nullptr},
    {"_AcqrsD1_readData@24", {"AcqrsD1_readData"}, nullptr},
    {"_AcqrsD1_readFCounter@8", {"AcqrsD1_readFCounter"}, nullptr},
    {"_AcqrsD1_readRealSequence@52", {"AcqrsD1_readRealSequence"}, nullptr},
    {"_AcqrsD1_readRealWform@44", {"AcqrsD1_readRealWform"}, nullptr},
    {"_AcqrsD1_reportNbrAcquiredSegments@8", {"AcqrsD1_reportNbrAcquiredSegments"}, nullptr},
    {"_AcqrsD1_reset@4", {"AcqrsD1_reset"}, nullptr},
    {"_AcqrsD1_resetDigitizerMemory@4", {"AcqrsD1_resetDigitizerMemory"}, nullptr},
    {"_AcqrsD1_restoreInternalRegisters@20", {"AcqrsD1_restoreInternalRegisters"}, nullptr},
    {"_AcqrsD1_setLEDColor@8", {"AcqrsD1_setLEDColor"}, nullptr},
    {"_AcqrsD1_setSimulationOptions@4", {"AcqrsD1_setSimulationOptions"}, nullptr},
    {"_AcqrsD1_stopAcquisition@4", {"AcqrsD1_stopAcquisition"}, nullptr},
    {"_AcqrsD1_stopProcessing@4", {"AcqrsD1_stopProcessing"}, nullptr},
    {"_AcqrsD1_waitForEndOfAcquisition@8", {"AcqrsD1_waitForEndOfAcquisition"}, nullptr},
    {"_AcqrsD1_waitForEndOfProcessing@8", {"AcqrsD1_waitForEndOfProcessing"}, nullptr},
};

// A function-local static is built on first use and its initialization is thread-safe, so
// SetSessionCreator also works when called during the static initialization of another source
// file.
std::mutex& CreatorMutex() {
  static std::mutex m;
  return m;
}

// Returns a reference, so the caller must hold CreatorMutex() for as long as it reads or replaces
// the value, not just for this call.
SAcqirisInterface::SSessionCreator& Creator() {
  static SAcqirisInterface::SSessionCreator creator;  // guarded by CreatorMutex()
  return creator;
}

}  // namespace

// ---------------------------------------------------------------------------
// SAcqirisInterface

SAcqirisInterface::SAcqirisInterface(SIniFileEx* ini) : library_(kAcqirisEntryNames) {
  SetName(kTypeName);
  LoadDriver(ini);
}

// Unloads here because library_ is still alive in the destructor body; members are destroyed only
// after it.
SAcqirisInterface::~SAcqirisInterface() { Unload(); }

// Also serves as a reload: the old library is released before the new one is bound. When the
// binding fails the module stays unloaded, and CreateSession then returns null.
void SAcqirisInterface::LoadDriver(SIniFileEx* ini) {
  Unload();
  if (library_.Bind(ini, kTypeName, kDefaultLibrary)) SetLoaded(true);
}

// May be called repeatedly or without a library: the vendor call is skipped when nothing is bound.
// Sessions close first, while the library's functions can still be called.
void SAcqirisInterface::Unload() {
  CloseAllSessions();
  // The binder keeps only a library whose every entry was found, so a bound
  // library is a whole one: closeAll exists.
  if (library_.IsBound()) {
    // The destructor runs this code, and an exception that leaves a destructor ends the program.
    // Catching here also lets the release below go ahead after a failed close.
    try {
      // Slots are untyped, so the cast must match the function: no arguments, as the @0 in its
      // name says. Index 12 counts from zero, which makes it the thirteenth row of
      // kAcqirisEntryNames; a row inserted above it would make this call a different function. The
      // returned status is dropped.
      reinterpret_cast<int32_t (*)()>(library_.Slot(kCloseAll))();
    } catch (...) {
      SMailBox::Printf(ServerLog, kAcqirisSource, mlError, "Error during: %s.",
                       "Interface closing");
    }
    try {
      library_.Unbind();
    } catch (...) {
      SMailBox::Printf(ServerLog, kAcqirisSource, mlError, "Error during: %s.", "DLL releasing.");
    }
  }
  library_.Unbind();
  // Cleared at the end, so the IsOpen of a session does not turn false through this flag while
  // CloseAllSessions is still working.
  SetLoaded(false);
}

std::string SAcqirisInterface::GetSessionInfo(int32_t index) {
  SInterfaceSession* session = GetSession(index);
  if (!session) return {};
  // With index 2 and an info text of "abc" the result is "2: abc".
  return std::to_string(index) + ": " + session->GetInfoText();
}

// Gives the new session to the caller, or null while no library is loaded. What an installed
// creator returns is passed on as it is, null included.
std::unique_ptr<SInterfaceSession> SAcqirisInterface::CreateSession(std::string_view deviceName,
                                                                    SIniFileEx* ini,
                                                                    int32_t number) {
  if (!IsLoaded()) return nullptr;
  SSessionCreator creator;
  {
    // Only the copy is made under the lock. The creator runs after its release, so it may itself
    // call SetSessionCreator, which would deadlock on this non-recursive mutex otherwise.
    std::lock_guard lock(CreatorMutex());
    creator = Creator();
  }
  // An empty std::function tests false and leads to the plain session. The creator takes number
  // before deviceName, unlike CreateSession.
  if (creator) return creator(this, number, deviceName, ini);
  return std::make_unique<SAcqirisSession>(this, number, deviceName, ini);
}

// Compares the whole decorated name, case included: "_AcqrsD1_close@4" finds slot 11, while the
// plain "AcqrsD1_close" finds nothing. A null result can also mean a known name whose slot is
// empty. The caller casts the pointer to the function's real type.
void* SAcqirisInterface::Entry(std::string_view name) const {
  for (std::size_t i = 0; i < kEntryCount; ++i)
    if (name == kAcqirisEntryNames[i].Name) return library_.Slot(i);
  return nullptr;
}

// Reads only the static table, so it works without a module or a loaded library. Index 74 gives
// the last name; 75 and above give null, which lets a caller loop until null.
const char* SAcqirisInterface::EntryName(std::size_t index) {
  return index < kEntryCount ? kAcqirisEntryNames[index].Name : nullptr;
}

// The swap is one step under the lock, so no other caller can slip in between reading the old
// creator and storing the new one. The caller can keep the result to put it back later. Sessions
// that already exist keep their type.
SAcqirisInterface::SSessionCreator SAcqirisInterface::SetSessionCreator(SSessionCreator creator) {
  std::lock_guard lock(CreatorMutex());
  return std::exchange(Creator(), std::move(creator));
}

// ---------------------------------------------------------------------------
// SAcqirisSession

SAcqirisSession::SAcqirisSession(SAcqirisInterface* owner, int32_t number,
                                 std::string_view deviceName, SIniFileEx* ini)
    : SInterfaceSession(owner, number, deviceName, ini),
      module_(owner),
      entries_(owner->Entries()) {}

// Reports the state of the module, not of an instrument. It reads through a plain pointer, so the
// module must outlive the session. The session's entries are copied once at construction and do
// not follow a later reload.
bool SAcqirisSession::IsOpen() const { return module_->IsLoaded(); }
