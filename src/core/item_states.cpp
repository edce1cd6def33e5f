#include "core/item_states.h"

#include <algorithm>

#include "core/serial_block.h"

SItemStates::SItemStates(int count, int first)
    : first_(first), states_(static_cast<size_t>(std::max(count, 0)), kItemUnchanged) {}

int32_t SItemStates::Get(int id) const {
  return Holds(id) ? states_[static_cast<size_t>(id - first_)] : kItemUnchanged;
}

void SItemStates::Set(int id, int32_t state) {
  if (Holds(id)) states_[static_cast<size_t>(id - first_)] = state;
}

bool SItemStates::AnyChanged() const {
  return std::any_of(states_.begin(), states_.end(), [](int32_t s) { return s != kItemUnchanged; });
}

void SItemStates::SetAll(int32_t state) { std::fill(states_.begin(), states_.end(), state); }

void SItemStates::SetRange(int first, int last, int32_t state) {
  for (int id = first; id <= last; ++id) Set(id, state);
}

std::string SItemStates::FailedItemsText(int first, int last) const {
  std::string text;
  for (int id = first; id <= last; ++id)
    if (IsFailed(id)) text += std::to_string(id) + " ";
  return text;
}

std::string SItemStates::FailedItemsText(const char* const* names) const {
  std::string text;
  for (int i = 0; i < Count(); ++i)
    if (IsFailed(first_ + i)) {
      text += names[i];
      text += ' ';
    }
  return text;
}

bool ItemCountFits(const std::vector<SSerialBlock>& items, size_t at, int32_t elementId,
                   int64_t count) {
  if (count < 0) return false;
  int64_t present = 0;
  for (size_t k = at + 1; k < items.size(); ++k)
    if (items[k].Id == elementId) ++present;
  return count <= present;
}
