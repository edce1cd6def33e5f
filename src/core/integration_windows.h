#pragma once
// How a recorded trace is reduced to numbers: one integration window and up
// to two baseline intervals with a baseline correction algorithm. Travels as
// serial items 0-6 with item states of its own.
#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "core/item_states.h"

class SSerialBlock;
class SIniFileEx;

class SIntegrationWindows {
public:
  // Item ids, also the field indexes.
  enum Item : int {
    sidIFirstPoint = 0,  // integration window start
    sidIWidth = 1,       // integration window width
    sidBFirstPoint = 2,  // first baseline start (-1: off)
    sidBWidth = 3,       // first baseline width
    sidBFirstPoint1 = 4, // second baseline start (-1: off)
    sidBWidth1 = 5,      // second baseline width
    sidBOption = 6,      // -1 no correction, 0 zero order, 1 first order
  };
  static constexpr int kItemCount = 7;

  SIntegrationWindows();

  int32_t GetValue(int item) const;
  // Stores a field and marks its item like a received one (0x10 for the
  // integration window, 0x20 for the baseline values).
  void SetValue(int item, int32_t value);

  void Serialize(SSerialBlock& block, bool changedOnly) const;
  uint32_t Deserialize(const SSerialBlock& block);
  void ResetItemStates();
  void MarkAllChanged();
  std::string FailedItemsText() const;

  void ReadIni(const SIniFileEx& ini, const std::string& section);
  // Seven lines "key = value", in field order.
  void WriteText(std::ostream& out) const;

  int GetItemCount() const { return kItemCount; }
  // The seven TDMS int32 properties named by their keys, concatenated.
  std::string TdmsProperties() const;

  static const char* KeyName(int item);

  uint32_t GetChangeFlags() const { return changeFlags_; }
  int32_t GetItemState(int item) const;

  bool operator==(const SIntegrationWindows& other) const { return values_ == other.values_; }

private:
  std::array<int32_t, kItemCount> values_;
  uint32_t changeFlags_ = 0;
  SItemStates itemStates_{kItemCount};
};
