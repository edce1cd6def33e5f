#pragma once
// "FTDTBI": an instrument behind an FTDI USB chip, through the vendor's D2XX
// library loaded at run time (libftd2xx.so by default). Each device gets an
// SFTD_TBI session on the first FTDI device the library lists, moving bytes
// with FT_Write and FT_Read.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/library_binding.h"
#include "framework/text_session.h"

// D2XX types as the published Linux header defines them.
using FT_HANDLE = void*;
using FT_STATUS = uint32_t;
using FT_DWORD = uint32_t;

inline constexpr FT_STATUS FT_OK = 0;
inline constexpr FT_DWORD FT_OPEN_BY_DESCRIPTION = 2;
inline constexpr FT_DWORD FT_LIST_NUMBER_ONLY = 0x80000000u;
inline constexpr FT_DWORD FT_LIST_BY_INDEX = 0x40000000u;
// A description fills at most this many bytes, its zero included.
inline constexpr std::size_t kFtDescriptionSize = 64;

// The entries of the D2XX library the sessions call.
struct SD2xxEntries {
  FT_STATUS (*FT_OpenEx)(void* arg, FT_DWORD flags, FT_HANDLE* handle) = nullptr;
  FT_STATUS (*FT_ListDevices)(void* arg1, void* arg2, FT_DWORD flags) = nullptr;
  FT_STATUS (*FT_Close)(FT_HANDLE handle) = nullptr;
  FT_STATUS (*FT_Read)(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* read) = nullptr;
  FT_STATUS(*FT_Write)
  (FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* written) = nullptr;
};

class SFTD_TBInterface : public SInterface {
public:
  static constexpr const char* kTypeName = "FTDTBI";
  static constexpr const char* kDefaultLibrary = "libftd2xx.so";
  static constexpr std::size_t kEntryCount = 35;

  explicit SFTD_TBInterface(SIniFileEx* ini);
  ~SFTD_TBInterface() override;

  void LoadDriver(SIniFileEx* ini);
  std::unique_ptr<SInterfaceSession> CreateSession(std::string_view deviceName, SIniFileEx* ini,
                                                   int32_t number) override;

  const SD2xxEntries& Entries() const { return entries_; }

private:
  void Unload();

  SD2xxEntries entries_;
  std::recursive_mutex lock_;  // handed to the sessions, which never take it
  std::array<void*, kEntryCount> slots_{};
  std::vector<SLibraryEntry> table_;  // the binder's view of slots_
  SBoundLibrary library_;             // last: unloads before the table it points into goes
};

class SFTD_TBI : public STextBasedInterfaceSession {
public:
  SFTD_TBI(SFTD_TBInterface* owner, int32_t number, std::recursive_mutex* lock,
           std::string_view deviceName, SIniFileEx* ini);
  ~SFTD_TBI() override;

  bool WriteBinary(const void* header, std::size_t headerLength, const void* data,
                   std::size_t dataLength) override;
  bool ReadBinary(void* buffer, std::size_t& count, int32_t timeoutMs) override;
  bool RawWrite(const char* bytes, std::size_t length, const SWriteOptions& options) override;
  bool RawRead(char* buffer, std::size_t& length, const SReadOptions& options) override;
  std::string GetLastErrorText() override;

private:
  // One FT_Write; a failure logs "Error %i" when report is set.
  bool Write(const void* bytes, std::size_t length, bool report);

  SD2xxEntries lib_;
  FT_HANDLE handle_ = nullptr;
};
