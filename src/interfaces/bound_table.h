#pragma once
// A vendor library bound into a fixed table of slots, one per entry name and
// in the names' order (all or nothing, as SBoundLibrary binds). A module
// keeps the names as data and copies the slots it calls into its typed
// entries with Take or TakeInOrder.
#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "framework/library_binding.h"

template <std::size_t N>
class SBoundTable {
public:
  using SSlots = std::array<void*, N>;

  // A name left null keeps its slot empty and out of the binding.
  explicit SBoundTable(const SLibraryEntry (&names)[N]) {
    table_.reserve(N);
    for (std::size_t i = 0; i < N; ++i) {
      if (!names[i].Name) continue;
      SLibraryEntry entry = names[i];
      entry.Slot = &slots_[i];
      table_.push_back(entry);
    }
  }
  SBoundTable(const SBoundTable&) = delete;
  SBoundTable& operator=(const SBoundTable&) = delete;

  bool Bind(SIniFileEx* ini, std::string_view typeName, std::string_view defaultName) {
    return library_.Bind(ini, typeName, defaultName, table_);
  }
  // Empties every slot and unloads the library.
  void Unbind() { library_.Unbind(); }
  bool IsBound() const { return library_.IsBound(); }

  const SSlots& Slots() const { return slots_; }
  void* Slot(std::size_t index) const { return slots_[index]; }

  // fn becomes the entry in slot index, as the entry's own type.
  template <typename Fn>
  void Take(Fn& fn, std::size_t index) const {
    fn = reinterpret_cast<Fn>(slots_[index]);
  }
  // One function pointer per slot, in slot order.
  template <typename... Fn>
  void TakeInOrder(Fn&... fns) const {
    static_assert(sizeof...(Fn) == N, "one entry per slot");
    std::size_t index = 0;
    ((fns = reinterpret_cast<Fn>(slots_[index++])), ...);
  }

private:
  SSlots slots_{};
  std::vector<SLibraryEntry> table_;  // the binder's view of slots_
  SBoundLibrary library_;             // last: unloads before the table it points into goes
};
