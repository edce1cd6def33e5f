/*
 * Loads the D2XX library at run time and moves text and binary data to and from one USB device
 * through it. The interface object binds a whole table of names into slots, then copies the few
 * pointers it needs into a typed record, and a session takes its own copy of that record when it
 * is built. The session opens its device in the constructor and closes it in the destructor; in
 * between, the open flag decides whether a transfer may reach the library. Text calls and binary
 * calls end in the same FT_Write and FT_Read.
 */
#include "interfaces/ftd_tbi.h"

#include <algorithm>
#include <limits>

#include "core/mail_box.h"

namespace {

constexpr const char* kFtdTbiSource = "FTDTBI";
constexpr const char* kFtdTbiInterfaceSource = "SFTD_TBInterface";

// Bound in this order; all or nothing, although the sessions call only five.
constexpr const char* kFtdTbiEntryNames[SFTD_TBInterface::kEntryCount] = {
    "FT_Open",
    "FT_OpenEx",
    "FT_ListDevices",
    "FT_Close",
    "FT_Read",
    "FT_Write",
    "FT_IoCtl",
    "FT_SetBaudRate",
    "FT_SetDivisor",
    "FT_SetDataCharacteristics",
    "FT_SetFlowControl",
    "FT_ResetDevice",
    "FT_W32_CreateFile",
    "FT_W32_CloseHandle",
    "FT_W32_ReadFile",
    "FT_W32_WriteFile",
    "FT_W32_GetLastError",
    "FT_W32_GetOverlappedResult",
    "FT_W32_CancelIo",
    "FT_W32_ClearCommBreak",
    "FT_W32_ClearCommError",
    "FT_W32_EscapeCommFunction",
    "FT_W32_GetCommModemStatus",
    "FT_W32_GetCommState",
    "FT_W32_GetCommTimeouts",
    "FT_W32_PurgeComm",
    "FT_W32_SetCommBreak",
    "FT_W32_SetCommMask",
    "FT_W32_SetCommState",
    "FT_W32_SetCommTimeouts",
    "FT_W32_SetupComm",
    "FT_W32_WaitCommEvent",
    "FT_CreateDeviceInfoList",
    "FT_GetDeviceInfoList",
    "FT_GetDeviceInfoDetail",
};

// Positions in kFtdTbiEntryNames, counted from 0: FT_OpenEx is the second name, hence 1. A change
// in the order of the names has to be repeated here, or a pointer lands in a field of another
// signature.
enum : std::size_t { kFtOpenEx = 1, kFtListDevices = 2, kFtClose = 3, kFtRead = 4, kFtWrite = 5 };

// The field's type supplies the signature of the cast, so the declarations in SD2xxEntries must
// match the library's functions.
template <typename Fn>
void Take(Fn& fn, void* slot) {
  fn = reinterpret_cast<Fn>(slot);
}

// The library counts in 32 bits. A larger size is cut to 4294967295 instead of wrapping, which
// would turn 4294967296 into 0.
FT_DWORD ToFtCount(std::size_t count) {
  return static_cast<FT_DWORD>(std::min<std::size_t>(count, std::numeric_limits<FT_DWORD>::max()));
}

}  // namespace

// ---------------------------------------------------------------------------
// SFTD_TBInterface

SFTD_TBInterface::SFTD_TBInterface(SIniFileEx* ini) {
  table_.reserve(kEntryCount);
  // The rows hold addresses inside slots_, and LoadDriver hands them to the binder, so they must
  // exist before it is called.
  for (std::size_t i = 0; i < kEntryCount; ++i)
    table_.push_back({kFtdTbiEntryNames[i], {}, &slots_[i]});
  LoadDriver(ini);
  SetName(kTypeName);
}

SFTD_TBInterface::~SFTD_TBInterface() { Unload(); }

// Sessions go first because closing a device still calls into the library. Clearing entries_
// afterwards leaves no pointer into unloaded code.
void SFTD_TBInterface::Unload() {
  CloseAllSessions();
  SetLoaded(false);
  library_.Unbind();
  entries_ = SD2xxEntries{};
}

void SFTD_TBInterface::LoadDriver(SIniFileEx* ini) {
  Unload();
  // After a failed bind entries_ keeps the nulls Unload gave it, and the loaded flag stays clear,
  // so CreateSession refuses.
  if (library_.Bind(ini, kTypeName, kDefaultLibrary, table_)) {
    Take(entries_.FT_OpenEx, slots_[kFtOpenEx]);
    Take(entries_.FT_ListDevices, slots_[kFtListDevices]);
    Take(entries_.FT_Close, slots_[kFtClose]);
    Take(entries_.FT_Read, slots_[kFtRead]);
    Take(entries_.FT_Write, slots_[kFtWrite]);
    SetLoaded(true);
  }
  if (!IsLoaded())
    SMailBox::Printf(ServerLog, kFtdTbiInterfaceSource, mlError,
                     "Error during initializing of FTDTBI.");
}

std::unique_ptr<SInterfaceSession> SFTD_TBInterface::CreateSession(std::string_view deviceName,
                                                                   SIniFileEx* ini,
                                                                   int32_t number) {
  if (!IsLoaded()) return nullptr;
  return std::make_unique<SFTD_TBI>(this, number, &lock_, deviceName, ini);
}

// ---------------------------------------------------------------------------
// SFTD_TBI

SFTD_TBI::SFTD_TBI(SFTD_TBInterface* owner, int32_t number, std::recursive_mutex* /*lock*/,
                   std::string_view deviceName, SIniFileEx* ini)
    : STextBasedInterfaceSession(owner, number, deviceName, ini) {
  // Text commands need defaults like any text session's.
  SetDefaultOptions(NewWriteOptions(false), NewReadOptions(false));
  // From here each early return leaves a session that exists but is closed, with handle_ null.
  if (!owner->IsLoaded()) return;
  lib_ = owner->Entries();
  // The count first, then only the first description: a list of every
  // description would need room for as many as are attached at that moment.
  FT_DWORD count = 0;
  FT_STATUS status = lib_.FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY);
  SMailBox::Printf(ServerLog, kFtdTbiSource, mlNotice, "Found %d, status %d",
                   static_cast<int>(count), static_cast<int>(status));
  if (status != FT_OK || count == 0) return;
  char description[kFtDescriptionSize] = {};
  // With FT_LIST_BY_INDEX the first argument is the index itself and not a pointer, so nullptr
  // asks for device 0.
  status = lib_.FT_ListDevices(nullptr, description, FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION);
  if (status != FT_OK) return;
  description[sizeof description - 1] = '\0';
  FT_HANDLE handle = nullptr;
  if (lib_.FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &handle) == FT_OK) {
    handle_ = handle;
    SetOpen(true);
  }
}

SFTD_TBI::~SFTD_TBI() {
  if (IsOpen()) lib_.FT_Close(handle_);
  SetOpen(false);
}

bool SFTD_TBI::Write(const void* bytes, std::size_t length, bool report) {
  FT_DWORD written = 0;
  const FT_STATUS status =
      lib_.FT_Write(handle_, const_cast<void*>(bytes), ToFtCount(length), &written);
  if (status == FT_OK) return true;
  if (report)
    SMailBox::Printf(ServerLog, kFtdTbiSource, mlError, "Error %i", static_cast<int>(status));
  return false;
}

bool SFTD_TBI::WriteBinary(const void* header, std::size_t headerLength, const void* data,
                           std::size_t dataLength) {
  // A closed session has no handle to give the library.
  if (!IsOpen()) return false;
  // An absent or empty part is skipped, so a call with neither succeeds. A failed header keeps the
  // data from being sent.
  if (header && headerLength > 0 && !Write(header, headerLength, true)) return false;
  if (data && dataLength > 0 && !Write(data, dataLength, true)) return false;
  return true;
}

bool SFTD_TBI::ReadBinary(void* buffer, std::size_t& count, int32_t /*timeoutMs*/) {
  if (!IsOpen() || !buffer) return false;
  FT_DWORD read = 0;
  const FT_STATUS status = lib_.FT_Read(handle_, buffer, ToFtCount(count), &read);
  // On entry count is the room in the buffer, on return the bytes received, set even when the read
  // failed.
  count = std::min<std::size_t>(read, count);
  return status == FT_OK;
}

bool SFTD_TBI::RawWrite(const char* bytes, std::size_t length, const SWriteOptions& options) {
  if (!IsOpen()) return false;
  if (!bytes || length == 0) return true;
  // With the report flag clear a failed write counts as done.
  return Write(bytes, length, options.Option != 0) || options.Option == 0;
}

bool SFTD_TBI::RawRead(char* buffer, std::size_t& length, const SReadOptions& /*options*/) {
  // A length of 0 must stop here: the subtraction below would wrap to a huge count.
  if (!IsOpen() || !buffer || length == 0) return false;
  // Room stays for the terminating zero of the text.
  std::size_t count = length - 1;
  const bool ok = ReadBinary(buffer, count, kDefaultTimeout);
  // Always in range, as count is at most length - 1. With room for 256, up to 255 bytes are asked
  // for; if 10 arrive, the zero goes to index 10 and length becomes 10.
  buffer[count] = '\0';
  length = count;
  return ok;
}

std::string SFTD_TBI::GetLastErrorText() { return {}; }
