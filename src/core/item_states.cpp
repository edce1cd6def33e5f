#include "core/item_states.h"

#include <algorithm>

#include "core/serial_block.h"

SItemStates::SItemStates(int count, int first)
    : first_(first), states_(static_cast<size_t>(std::max(count, 0)), kItemUnchanged) {}

int32_t SItemStates::Get(int id) const {
  return Holds(id) ? states_[static_cast<size_t>(id - first_)] : kItemUnchanged;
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

SItemCounts::SItemCounts(const std::vector<SSerialBlock>& items, int32_t countId,
                         int32_t elementId)
    : following_(items.size(), 0) {
  uint32_t seen = 0;
  for (size_t k = items.size(); k-- > 0;) {
    if (items[k].Id == countId) {
      following_[k] = seen;
      seen = 0;
    } else if (items[k].Id == elementId) {
      ++seen;
    }
  }
}

bool SItemCounts::Fits(size_t at, int64_t count) const {
  return count >= 0 && at < following_.size() && count <= int64_t{following_[at]};
}
