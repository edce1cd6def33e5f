#pragma once
// The public, serialisable state of one device property: name, unit, value,
// range and user limits, increments, list options. On the server a device
// property contains one; a client rebuilds them from serial blocks.
//
// Every item id has a change state (SItemStates) and the image has a change
// mask (image_items.h), so that it can be sent whole or changed-only.
//
// On the server a device thread stores values while other threads read,
// save and send the property, so the numbers, the options, the marks and
// the mask are read and written under the image's own lock. The name, group
// and unit are set while the property is built and are read without it.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/item_states.h"
#include "core/tcpip_serial_block.h"
#include "core/value_formatter.h"
#include "framework/image_items.h"

class SPropImage : public SValueFormatter {
public:
  // Serial item ids.
  enum : int32_t {
    kItemName = 0,
    kItemUnit = 1,
    kItemGroup = 2,
    kItemIndex = 3,
    kItemFlags = 4,
    kItemOptions = 5,
    kItemAccess = 6,
    kItemStep = 7,
    kItemMinStep = 8,
    kItemValue = 9,
    kItemSafeValue = 10,
    kItemUpperLimit = 11,
    kItemLowerLimit = 12,
    kItemRangeMax = 13,
    kItemRangeMin = 14,
    kItemDigits = 15,
    kItemCount = 16,
  };
  // Flag word.
  static constexpr uint16_t kFlagList = 0x0001;
  static constexpr uint16_t kFlagHidden = 0x0002;
  static constexpr uint16_t kLoadModeMask = 0x00F0;  // 0 nothing, 1 last saved value, 2 safe value
  static constexpr uint16_t kUnloadModeMask = 0x0F00;   // 0 nothing, 1 safe value
  static constexpr uint16_t kLoadSavedValue = 0x0010;   // load mode 1
  static constexpr uint16_t kLoadSafeValue = 0x0020;    // load mode 2
  static constexpr uint16_t kUnloadSafeValue = 0x0100;  // unload mode 1
  // The bits a device's configuration file may set; never the list bit.
  static constexpr uint16_t kFileFlags = kFlagHidden | kLoadModeMask | kUnloadModeMask;
  // Access word.
  static constexpr int32_t kAccessRead = 0x01;
  static constexpr int32_t kAccessWrite = 0x02;  // also stored with the configuration
  static constexpr int32_t kAccessSync = 0x20;

  SPropImage();
  virtual ~SPropImage();
  SPropImage(const SPropImage&) = delete;
  SPropImage& operator=(const SPropImage&) = delete;

  // A device property queues a set command here instead of storing.
  virtual void RequestValue(double value);
  // Stores the value; the mask becomes exactly kImageChangedHere.
  virtual void SetValue(double value);
  virtual bool IsValid(double value) const;
  virtual double Clamp(double value) const;
  // Stores floor(value + 0.5), capped at the last option (compared
  // unsigned, so a negative index selects the last option); returns the
  // rounded index before the cap.
  virtual int32_t SetListIndex(double value);
  virtual void Serialize(SSerialBlock& block, bool changedOnly);
  // Applies the items packed in block; returns the mask.
  virtual uint32_t Deserialize(const SSerialBlock& block);
  virtual void ResetChanged();
  virtual void MarkAllChanged();
  // Applies one item; returns the bits it adds to the mask.
  virtual uint32_t ApplySerialItem(const SSerialBlock& item);

  // Appends the items (all, or the marked ones) to items.
  void PackItems(SItemList& items, bool changedOnly) const;

  void SetIncrements(double step, double minStep, int32_t digits);
  // A list property's range is always 0 .. options - 1.
  void SetRange(double minimum, double maximum, bool resetLimits);
  // The limits are kept inside the range.
  void SetLimits(double lower, double upper);
  void ClampLimits();
  void ResetLimits();
  // Makes this a list property: the flag word becomes exactly kFlagList.
  void AddListItem(std::string_view text);
  void SetUnit(std::string_view unit) { unit_ = unit; }
  void SetGroupAndName(std::string_view group, std::string_view name);
  // 0 when the rounded value is not an option.
  uint32_t GetListIndex() const;
  std::string FormatValue() const;
  // The value held, whole: every digit it has, in the unit with the prefix
  // its size takes ("2.345678 MHz" where FormatValue shows "2.346 MHz").
  std::string FormatHeldValue() const;
  // The value as the device grid shows it: whole when a typed number carries
  // its digits (15 significant at most), else, a reading or a value the
  // program computed, with the property's usual digits (FormatValue).
  std::string FormatShownValue() const;
  // A list value is truncated toward zero; outside the options it reads
  // "wrong selection".
  std::string FormatVariableValue(double value) const override;
  // Copies everything but the group and the safe value, then marks all.
  void Assign(const SPropImage& source);

  // Plain stores, no marks: the owning device sets these while it builds
  // its properties.
  void SetIndex(int32_t index);
  void SetFlagWord(uint16_t flags);
  void SetAccess(int32_t access);
  void SetSafeValue(double value);

  const std::string& GetName() const { return name_; }
  const std::string& GetGroup() const { return group_; }
  const std::string& GetUnit() const { return unit_; }
  int32_t GetIndex() const;
  uint16_t GetFlagWord() const;
  bool IsList() const;
  // A copy: a peer's block may replace the options meanwhile.
  std::vector<std::string> GetOptions() const;
  int32_t GetAccess() const;
  double GetStep() const;
  double GetMinStep() const;
  double GetValue() const;
  double GetSafeValue() const;
  double GetUpperLimit() const;
  double GetLowerLimit() const;
  double GetRangeMax() const;
  double GetRangeMin() const;
  int32_t GetDigits() const;

  uint32_t GetChangeMask() const;
  void SetChangeMask(uint32_t mask);
  int32_t GetItemState(int id) const;

protected:
  // Clamps and stores in one hold of the lock: the device thread's set.
  void StoreClamped(double value);
  // NaN, unclamped: a value nobody set or read, shown as not known.
  void StoreNotKnown();
  // A reading stored as SetValue stores it, without taking the lock: a
  // point detector delivers one at every point. The next holder of the lock,
  // reader or writer, takes it in before anything else. False when the
  // reading before it was not taken in yet: whoever takes that one in
  // takes this one.
  bool PublishReading(double value);

private:
  // Holds mutex_ with the last published reading taken in.
  class Guard;
  void TakeReadingHeld() const;
  // FormatValue, or with every digit of the value (whole).
  std::string Format(bool whole) const;

  // The ...Held helpers expect mutex_ to be held by the caller.
  bool IsListHeld() const { return (flags_ & kFlagList) != 0; }
  bool IsValidHeld(double value) const;
  double ClampHeld(double value) const;
  void StoreValueHeld(double value);
  void SetRangeHeld(double minimum, double maximum, bool resetLimits);
  void ClampLimitsHeld();
  void ResetLimitsHeld();
  void MarkAllHeld();
  uint32_t ListIndexHeld() const;
  uint32_t ApplyItemHeld(const SSerialBlock& item);

  std::string name_;
  std::string group_;
  std::string unit_;
  // The reading published last, and whether it is still to be taken in.
  std::atomic<double> reading_{0.0};
  mutable std::atomic<bool> readingPending_{false};
  // A leaf lock: nothing else is called while it is held. Guards every
  // field below it.
  mutable std::mutex mutex_;
  int32_t index_ = -1;
  uint16_t flags_ = 0;
  std::vector<std::string> options_;
  int32_t access_ = 0;
  double step_ = 1.0;
  double minStep_ = 0.0;
  // Mutable with the mask and the item states: a const reader may be the
  // one that takes a published reading in.
  mutable double value_ = 0.0;
  double safeValue_ = 0.0;
  double upperLimit_ = 1.0;
  double lowerLimit_ = 0.0;
  double rangeMax_ = 1.0;
  double rangeMin_ = 0.0;
  int32_t digits_ = 0;
  mutable uint32_t changeMask_ = 0;
  mutable SItemStates states_{kItemCount};
};

// The value as a device's configuration file stores it: a list property's
// option index (empty when not an option), else the number with prefix and unit
// and every digit it carries (a level in decibels without a prefix).
std::string FormatKeyValue(const SPropImage& prop, double value);
// The value as info texts show it: a list property's option text (empty when
// not an option), else the number with prefix and unit.
std::string FormatPropValue(const SPropImage& prop, double value);
