/*
 * Fills the caller's function pointers from a library and gathers the names of what failed to
 * load. Bind chooses the file and BindFile does the work; failures go to the calling thread's
 * innermost scope.
 */
#include "framework/library_binding.h"

#include <dlfcn.h>

#include <algorithm>

#include "framework/interface.h"

namespace {
// Head of a chain linked through outer_, so a scope must end on the thread that began it.
thread_local SMissingLibraries* openScope = nullptr;
}  // namespace

SMissingLibraries::SMissingLibraries() : outer_(openScope) { openScope = this; }

SMissingLibraries::~SMissingLibraries() { openScope = outer_; }

void SMissingLibraries::Note(std::string_view name) {
  if (!openScope) return;
  std::vector<std::string>& names = openScope->names_;
  if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
}

SBoundLibrary::~SBoundLibrary() { Unbind(); }

bool SBoundLibrary::Bind(SIniFileEx* ini, std::string_view typeName, std::string_view defaultName,
                         std::span<const SLibraryEntry> entries) {
  return BindFile(SInterface::LibraryName(ini, typeName, defaultName), entries);
}

bool SBoundLibrary::BindFile(const std::string& fileName, std::span<const SLibraryEntry> entries) {
  Unbind();
  fileName_ = fileName;
  // Only a view is kept: ClearSlots walks the entries again at the next bind and on destruction,
  // so they and their slots must live until then.
  entries_ = entries;
  handle_ = SInterface::LoadDll(fileName);
  if (!handle_) {
    ClearSlots();
    return false;
  }
  for (const SLibraryEntry& entry : entries) {
    // Aliases are quiet: only the entry's own name is reported missing.
    dlerror();
    void* found = dlsym(handle_, entry.Name);
    for (const char* alias : entry.Aliases) {
      if (found) break;
      found = dlsym(handle_, alias);
    }
    // Repeats the lookup to log the reason for the entry's own name.
    if (!found) found = SInterface::GetDllEntry(handle_, fileName_, entry.Name);
    if (!found) {
      SMissingLibraries::Note(fileName_);
      Unbind();
      return false;
    }
    *entry.Slot = found;
  }
  return true;
}

void SBoundLibrary::Unbind() {
  // Cleared before the unload, so no slot points into an unmapped library.
  ClearSlots();
  if (handle_) SInterface::FreeDll(handle_);
  handle_ = nullptr;
}

void SBoundLibrary::ClearSlots() {
  for (const SLibraryEntry& entry : entries_)
    if (entry.Slot) *entry.Slot = nullptr;
}
