#pragma once
// Binding a vendor library at run time: all entries or none.
//
//   decltype(&viOpen) open = nullptr;
//   const SLibraryEntry entries[] = {
//       {"viOpen", {}, reinterpret_cast<void**>(&open)},
//       {"ibfindA", {"ibfind"}, reinterpret_cast<void**>(&find)},
//   };
//   SBoundLibrary lib;
//   if (lib.Bind(ini, "NIVISA", "libvisa.so", entries)) ...
//
// The file is the key named after the module's type in section "interfaces"
// of the configuration, else the default Linux name. Each entry is looked up
// by its first name, then by its aliases; a missing one logs "%s:%s. %s",
// clears every slot and unloads the library. A library that cannot be opened
// logs "Can't open %s. %s".
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class SIniFileEx;

// The libraries and interface modules that could not be loaded on this
// thread while the scope is open, so that whoever sets a device up can say
// which library keeps it from working. Scopes nest; the innermost collects.
class SMissingLibraries {
public:
  SMissingLibraries();
  ~SMissingLibraries();
  SMissingLibraries(const SMissingLibraries&) = delete;
  SMissingLibraries& operator=(const SMissingLibraries&) = delete;

  // Nothing without an open scope; a name is kept once.
  static void Note(std::string_view name);
  const std::vector<std::string>& Names() const { return names_; }

private:
  SMissingLibraries* outer_;
  std::vector<std::string> names_;
};

struct SLibraryEntry {
  const char* Name;
  std::initializer_list<const char*> Aliases;
  void** Slot;
};

class SBoundLibrary {
public:
  SBoundLibrary() = default;
  ~SBoundLibrary();
  SBoundLibrary(const SBoundLibrary&) = delete;
  SBoundLibrary& operator=(const SBoundLibrary&) = delete;

  // True when the library opened and every entry was found.
  bool Bind(SIniFileEx* ini, std::string_view typeName, std::string_view defaultName,
            std::span<const SLibraryEntry> entries);
  // Binds a file by its exact name (tests name their fakes this way).
  bool BindFile(const std::string& fileName, std::span<const SLibraryEntry> entries);
  // Clears the slots bound last and unloads the library.
  void Unbind();

  bool IsBound() const { return handle_ != nullptr; }
  const std::string& FileName() const { return fileName_; }

private:
  void ClearSlots();

  void* handle_ = nullptr;
  std::string fileName_;
  std::span<const SLibraryEntry> entries_;
};
