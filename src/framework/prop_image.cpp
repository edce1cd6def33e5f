/*
 * Keeps one property's value, range, limits and options under a single lock, formats the value as
 * text and exchanges the state as serial items. Methods that touch the locked fields take a Guard,
 * which first brings in a waiting published reading, and then leave the work to the ...Held
 * helpers. Those helpers expect the lock and must not take it again. Outgoing items are chosen by
 * the marks in states_, while incoming items are applied one by one and report the bits they add
 * to the change mask. Formatting copies what it needs under the lock and converts numbers after
 * releasing it.
 */
#include "framework/prop_image.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/decimal_places.h"
#include "core/units.h"

namespace {

// floor(value + 0.5) as a whole number; NaN gives 0, the int32 range is never left.
int32_t RoundIndex(double value) {
  const double r = std::floor(value + 0.5);
  // NaN would fail both comparisons below and reach the cast, which is undefined for it. The range
  // tests protect the cast in the same way. Ordinary values round half up: 2.5 gives 3 and -1.5
  // gives -1.
  if (std::isnan(r)) return 0;
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

}  // namespace

// The member lock_ is built before the constructor body runs, so the reading is taken in with the
// mutex held. The mutex is not recursive: a method that holds a Guard must not call another method
// that makes one on the same image.
class SPropImage::Guard {
public:
  explicit Guard(const SPropImage& image) : lock_(image.mutex_) { image.TakeReadingHeld(); }

private:
  std::lock_guard<std::mutex> lock_;
};

// Sequentially consistent, as the exchange in PublishReading: the server's
// tick clears the changed-property alert bit before it takes the lock here,
// and the publisher tests that bit after its exchange, so that either the
// tick sees the reading or the publisher sees the bit cleared and sets it.
void SPropImage::TakeReadingHeld() const {
  // The plain load spares the costlier exchange when nothing waits. The flag is cleared before the
  // reading is loaded: a publisher that stores later sets the flag again, so its reading is taken
  // in next time. Clearing the flag after the load could lose that reading.
  if (!readingPending_.load() || !readingPending_.exchange(false)) return;
  value_ = reading_.load(std::memory_order_relaxed);
  changeMask_ = kImageChangedHere;
  states_.Mark(kItemValue);
}

// The number is stored before the flag is raised, so whoever sees the flag finds this reading or a
// newer one. If 1.0 and then 2.0 are published before anyone locks, the first call returns true,
// the second returns false, and the next holder takes in 2.0 alone.
bool SPropImage::PublishReading(double value) {
  reading_.store(value, std::memory_order_relaxed);
  return !readingPending_.exchange(true);
}

SPropImage::SPropImage() {
  Guard lock(*this);
  SetRangeHeld(0.0, 1.0, true);
  // Cleared last, because SetRangeHeld marks the range and limit items and sets the mask.
  changeMask_ = 0;
  states_.Reset();
}

SPropImage::~SPropImage() = default;

// The qualified name bypasses virtual dispatch: this base version stores here even when a derived
// class overrides SetValue.
void SPropImage::RequestValue(double value) { SPropImage::SetValue(value); }

// Neither clamps nor checks: a value outside the limits, or NaN, is stored as given. Callers that
// need the limits kept use Clamp first or StoreClamped.
void SPropImage::SetValue(double value) {
  Guard lock(*this);
  StoreValueHeld(value);
}

// Calling Clamp and then SetValue would release the lock in between, and another thread could
// change the limits before the store.
void SPropImage::StoreClamped(double value) {
  Guard lock(*this);
  StoreValueHeld(ClampHeld(value));
}

void SPropImage::StoreNotKnown() {
  Guard lock(*this);
  StoreValueHeld(std::numeric_limits<double>::quiet_NaN());
}

// Marks the value even when it equals the one held, so storing the same number again counts as a
// change.
void SPropImage::StoreValueHeld(double value) {
  value_ = value;
  changeMask_ = kImageChangedHere;
  states_.Mark(kItemValue);
}

bool SPropImage::IsValid(double value) const {
  Guard lock(*this);
  return IsValidHeld(value);
}

// Goes by the options present rather than by the list flag, and then ignores the limits. With
// three options 2.9 is valid and 3.0 is not. NaN fails the comparisons in both branches.
bool SPropImage::IsValidHeld(double value) const {
  if (!options_.empty()) return value >= 0.0 && value < static_cast<double>(options_.size());
  return value >= lowerLimit_ && value <= upperLimit_;
}

double SPropImage::Clamp(double value) const {
  Guard lock(*this);
  return ClampHeld(value);
}

// A list keeps its fraction: with three options 5 becomes 2, but 1.7 stays 1.7. The test for empty
// options keeps the count - 1 below from giving -1. The negated comparisons are deliberate, as
// they send NaN to the lower end.
double SPropImage::ClampHeld(double value) const {
  if (IsListHeld()) {
    if (!(value >= 0.0) || options_.empty()) return 0.0;  // NaN included
    const auto count = static_cast<double>(options_.size());
    return value >= count ? count - 1.0 : value;
  }
  if (!(value >= lowerLimit_)) return lowerLimit_;  // NaN included
  if (value > upperLimit_) return upperLimit_;
  return value;
}

// With three options, 1.6 stores and returns 2, while 7 stores 2 and returns 7. For -1 the cast
// gives 4294967295, so 2 is stored and -1 returned.
int32_t SPropImage::SetListIndex(double value) {
  const int32_t index = RoundIndex(value);
  uint32_t last = 0;
  {
    Guard lock(*this);
    // Unsigned on purpose: -1 selects the last option; without options there is no cap.
    last = static_cast<uint32_t>(options_.size()) - 1u;
  }
  // SetValue takes the lock itself, so the scope above has to end first.
  SetValue(static_cast<double>(std::min(static_cast<uint32_t>(index), last)));
  return index;
}

uint32_t SPropImage::GetListIndex() const {
  Guard lock(*this);
  return ListIndexHeld();
}

// The result is 0 for an empty list too, so a caller must check for options before indexing with
// it, as Format does.
uint32_t SPropImage::ListIndexHeld() const {
  const int32_t index = RoundIndex(value_);
  if (index < 0 || static_cast<std::size_t>(index) >= options_.size()) return 0;
  return static_cast<uint32_t>(index);
}

std::string SPropImage::FormatValue() const { return Format(false); }

std::string SPropImage::FormatHeldValue() const { return Format(true); }

// Fifteen significant digits are what a decimal number is sure to keep through a double. A typed
// 0.1 is shown whole, whereas the computed 0.1 + 0.2 needs 17 digits and gets the usual ones. For
// a list the choice has no effect, since Format returns the option text either way.
std::string SPropImage::FormatShownValue() const {
  constexpr int kTypedDigits = 15;  // DBL_DIG
  return Format(IsList() || SignificantDigits(GetValue()) <= kTypedDigits);
}

// The option text is picked under the lock, because a received item may replace the options. A
// number is copied out with its digits and formatted after the lock is released. NaN and infinity
// take the prefix formatter even when the whole value is asked for.
std::string SPropImage::Format(bool whole) const {
  double value = 0.0;
  int32_t digits = 0;
  {
    Guard lock(*this);
    if (IsListHeld()) return options_.empty() ? std::string() : options_[ListIndexHeld()];
    value = value_;
    digits = digits_;
  }
  if (!whole || !std::isfinite(value)) return FormatWithPrefix(value, unit_, 1, digits, true);
  return FormatKeepingDigits(value, unit_, digits);
}

std::string SPropImage::FormatVariableValue(double value) const {
  if (!IsList()) return FormatPropValue(*this, value);
  // Truncated before the test, so -0.5 selects option 0 here, whereas FormatPropValue tests first
  // and gives an empty text for it. NaN fails the test and reads as a wrong selection.
  const double index = std::trunc(value);
  Guard lock(*this);
  if (!(index >= 0.0 && index < static_cast<double>(options_.size()))) return "wrong selection";
  return options_[static_cast<std::size_t>(index)];
}

// Makes no marks and leaves the mask alone, unlike SetRange.
void SPropImage::SetIncrements(double step, double minStep, int32_t digits) {
  Guard lock(*this);
  step_ = step;
  minStep_ = minStep;
  digits_ = digits;
}

void SPropImage::SetRange(double minimum, double maximum, bool resetLimits) {
  Guard lock(*this);
  SetRangeHeld(minimum, maximum, resetLimits);
}

// The order matters: the range comes first, the limits are fitted to it, and the value is then
// checked against those limits. A list ignores the arguments, so four options give 0 to 3 whatever
// was passed.
void SPropImage::SetRangeHeld(double minimum, double maximum, bool resetLimits) {
  changeMask_ = kImageChangedHere;
  states_.Mark(kItemRangeMax);
  states_.Mark(kItemRangeMin);
  if (IsListHeld()) {
    rangeMax_ = static_cast<double>(options_.size()) - 1.0;
    rangeMin_ = 0.0;
  } else {
    rangeMax_ = maximum;
    rangeMin_ = minimum;
    states_.Mark(kItemUpperLimit);
    states_.Mark(kItemLowerLimit);
  }
  if (resetLimits)
    ResetLimitsHeld();
  else
    ClampLimitsHeld();
  // Moving the range from 0..1 to 5..10 with resetLimits turns a held 0 into 5. NaN is not valid
  // either, so a value not known becomes the lower limit.
  if (!IsValidHeld(value_)) value_ = lowerLimit_;
}

// The held value is not touched, so it may lie outside the new limits afterwards. With a range of
// 0 to 10, limits of -5 and 20 end up as 0 and 10.
void SPropImage::SetLimits(double lower, double upper) {
  Guard lock(*this);
  lowerLimit_ = lower;
  upperLimit_ = upper;
  changeMask_ = kImageChangedHere;
  states_.Mark(kItemUpperLimit);
  states_.Mark(kItemLowerLimit);
  ClampLimitsHeld();
}

void SPropImage::ClampLimits() {
  Guard lock(*this);
  ClampLimitsHeld();
}

void SPropImage::ClampLimitsHeld() {
  // Both ends are checked against both ends of the range (and NaN replaced),
  // so a limit can never lie outside the range.
  if (!(upperLimit_ <= rangeMax_)) {
    upperLimit_ = rangeMax_;
    states_.Mark(kItemUpperLimit);
  }
  if (!(lowerLimit_ >= rangeMin_)) {
    lowerLimit_ = rangeMin_;
    states_.Mark(kItemLowerLimit);
  }
  // The tests above catch a limit beyond its own end of the range, these two a limit beyond the
  // opposite end. With a range of 0 to 10, a lower limit of 15 passes the test against rangeMin_
  // and is brought down to 10 here.
  if (upperLimit_ < rangeMin_) {
    upperLimit_ = rangeMin_;
    states_.Mark(kItemUpperLimit);
  }
  if (lowerLimit_ > rangeMax_) {
    lowerLimit_ = rangeMax_;
    states_.Mark(kItemLowerLimit);
  }
}

void SPropImage::ResetLimits() {
  Guard lock(*this);
  ResetLimitsHeld();
}

void SPropImage::ResetLimitsHeld() {
  lowerLimit_ = rangeMin_;
  upperLimit_ = rangeMax_;
}

void SPropImage::AddListItem(std::string_view text) {
  Guard lock(*this);
  options_.emplace_back(text);
  // Options come before the load and unload modes are read, so the whole
  // word is set here.
  flags_ = kFlagList;
  // The flag must be set by now, so that SetRangeHeld takes its list branch. The range and limits
  // grow with every option: after the third they are 0 to 2.
  SetRangeHeld(0.0, static_cast<double>(options_.size()) - 1.0, true);
}

void SPropImage::SetGroupAndName(std::string_view group, std::string_view name) {
  group_ = group;
  name_ = name;
}

void SPropImage::Assign(const SPropImage& source) {
  if (&source == this) return;
  name_ = source.name_;
  unit_ = source.unit_;
  // The source's fields are copied out first: the two locks never nest.
  std::vector<std::string> options;
  int32_t index = 0, access = 0, digits = 0;
  uint16_t flags = 0;
  double step = 0, minStep = 0, lower = 0, upper = 0, rangeMax = 0, rangeMin = 0, value = 0;
  {
    // This Guard also takes in a reading waiting at the source, so the value copied is its latest.
    Guard lock(source);
    options = source.options_;
    index = source.index_;
    access = source.access_;
    digits = source.digits_;
    flags = source.flags_;
    step = source.step_;
    minStep = source.minStep_;
    lower = source.lowerLimit_;
    upper = source.upperLimit_;
    rangeMax = source.rangeMax_;
    rangeMin = source.rangeMin_;
    value = source.value_;
  }
  // A reading waiting on this image is taken in here and then overwritten by the copied value.
  // Left waiting, it would replace the copy at the next lock.
  Guard lock(*this);
  options_ = std::move(options);
  index_ = index;
  access_ = access;
  digits_ = digits;
  flags_ = flags;
  step_ = step;
  minStep_ = minStep;
  lowerLimit_ = lower;
  upperLimit_ = upper;
  rangeMax_ = rangeMax;
  rangeMin_ = rangeMin;
  value_ = value;
  MarkAllHeld();
}

void SPropImage::ResetChanged() {
  // A reading still waiting came after what the caller sent before this
  // reset: it is taken in after the reset, so that it stays to be sent.
  std::lock_guard lock(mutex_);
  changeMask_ = 0;
  states_.Reset();
  TakeReadingHeld();
}

void SPropImage::MarkAllChanged() {
  Guard lock(*this);
  MarkAllHeld();
}

void SPropImage::MarkAllHeld() {
  changeMask_ = kImageRefresh;
  states_.MarkAll();
}

void SPropImage::SetIndex(int32_t index) {
  Guard lock(*this);
  index_ = index;
}

void SPropImage::SetFlagWord(uint16_t flags) {
  Guard lock(*this);
  flags_ = flags;
}

void SPropImage::SetAccess(int32_t access) {
  Guard lock(*this);
  access_ = access;
}

void SPropImage::SetSafeValue(double value) {
  Guard lock(*this);
  safeValue_ = value;
}

int32_t SPropImage::GetIndex() const {
  Guard lock(*this);
  return index_;
}

uint16_t SPropImage::GetFlagWord() const {
  Guard lock(*this);
  return flags_;
}

bool SPropImage::IsList() const {
  Guard lock(*this);
  return IsListHeld();
}

std::vector<std::string> SPropImage::GetOptions() const {
  Guard lock(*this);
  return options_;
}

int32_t SPropImage::GetAccess() const {
  Guard lock(*this);
  return access_;
}

double SPropImage::GetStep() const {
  Guard lock(*this);
  return step_;
}

double SPropImage::GetMinStep() const {
  Guard lock(*this);
  return minStep_;
}

double SPropImage::GetValue() const {
  Guard lock(*this);
  return value_;
}

double SPropImage::GetSafeValue() const {
  Guard lock(*this);
  return safeValue_;
}

double SPropImage::GetUpperLimit() const {
  Guard lock(*this);
  return upperLimit_;
}

double SPropImage::GetLowerLimit() const {
  Guard lock(*this);
  return lowerLimit_;
}

double SPropImage::GetRangeMax() const {
  Guard lock(*this);
  return rangeMax_;
}

double SPropImage::GetRangeMin() const {
  Guard lock(*this);
  return rangeMin_;
}

int32_t SPropImage::GetDigits() const {
  Guard lock(*this);
  return digits_;
}

// Locking may bring in a waiting reading, so the mask returned already accounts for it.
uint32_t SPropImage::GetChangeMask() const {
  Guard lock(*this);
  return changeMask_;
}

// Replaces the mask whole, including the bit of a reading taken in by this very lock. The item
// marks in states_ stay as they are.
void SPropImage::SetChangeMask(uint32_t mask) {
  Guard lock(*this);
  changeMask_ = mask;
}

int32_t SPropImage::GetItemState(int id) const {
  Guard lock(*this);
  return states_.Get(id);
}

// One hold of the lock covers all items, so they belong to the same moment. Packing leaves the
// marks set; ResetChanged clears them.
void SPropImage::PackItems(SItemList& items, bool changedOnly) const {
  Guard lock(*this);
  auto want = [&](int id) { return states_.Wanted(id, changedOnly); };
  if (want(kItemName)) items.push_back(TextItem(kItemName, name_));
  if (want(kItemUnit)) items.push_back(TextItem(kItemUnit, unit_));
  if (want(kItemGroup)) items.push_back(TextItem(kItemGroup, group_));
  if (want(kItemDigits)) items.push_back(IntItem(kItemDigits, digits_));
  if (want(kItemIndex)) items.push_back(IntItem(kItemIndex, index_));
  if (want(kItemFlags)) items.push_back(IntItem(kItemFlags, flags_));
  if (want(kItemOptions)) {
    // The reference points into the vector and is valid only until the next item is appended, so
    // the block is filled at once.
    SSerialBlock& options = items.emplace_back(kItemOptions);
    STCPIPSerialBlock::PackStrings(options, options_);
  }
  if (want(kItemAccess)) items.push_back(IntItem(kItemAccess, access_));
  if (want(kItemStep)) items.push_back(DoubleItem(kItemStep, step_));
  if (want(kItemMinStep)) items.push_back(DoubleItem(kItemMinStep, minStep_));
  if (want(kItemValue)) items.push_back(DoubleItem(kItemValue, value_));
  if (want(kItemSafeValue)) items.push_back(DoubleItem(kItemSafeValue, safeValue_));
  // The range goes ahead of the limits because ApplyItemHeld clamps after each of these items. If
  // a receiver still had the range 0 to 1, an upper limit of 50 arriving first would be cut to 1.
  if (want(kItemRangeMin)) items.push_back(DoubleItem(kItemRangeMin, rangeMin_));
  if (want(kItemRangeMax)) items.push_back(DoubleItem(kItemRangeMax, rangeMax_));
  if (want(kItemUpperLimit)) items.push_back(DoubleItem(kItemUpperLimit, upperLimit_));
  if (want(kItemLowerLimit)) items.push_back(DoubleItem(kItemLowerLimit, lowerLimit_));
}

void SPropImage::Serialize(SSerialBlock& block, bool changedOnly) {
  SItemList items;
  items.reserve(kItemCount);
  PackItems(items, changedOnly);
  STCPIPSerialBlock::PackItems(block, items);
}

// Each item is applied under its own hold of the lock, so other threads can read the image between
// two items of one block.
uint32_t SPropImage::Deserialize(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  // Collected apart and added at the end: a value item stores a mask of
  // exactly 1, which must not drop what the items before it reported.
  uint32_t bits = 0;
  for (const auto& item : items) bits |= ApplySerialItem(item);
  Guard lock(*this);
  changeMask_ |= bits;
  return changeMask_;
}

uint32_t SPropImage::ApplySerialItem(const SSerialBlock& item) {
  if (item.Id != kItemValue) {
    Guard lock(*this);
    return ApplyItemHeld(item);
  }
  double v;
  if (!item.GetDouble(v)) {
    Guard lock(*this);
    return states_.Fail(kItemValue, changeMask_);
  }
  // Outside the lock: a device property queues a command, which clamps
  // through this image.
  RequestValue(v);
  // The bits follow the value's state, not the request: an override that only queues a command
  // adds nothing here unless the value was already marked.
  return GetItemState(kItemValue) != kItemUnchanged ? kImageNumbers : 0;
}

uint32_t SPropImage::ApplyItemHeld(const SSerialBlock& item) {
  const int id = item.Id;
  // The field is written only after the number has been read, so a malformed item leaves the old
  // value in place.
  auto readDouble = [&](double& field) {
    double v;
    if (!item.GetDouble(v)) return false;
    field = v;
    states_.Mark(id);
    return true;
  };
  switch (id) {
    case kItemName:
      // A name equal to the one held adds no mark and no bits; the unit and group below are marked
      // even when they repeat.
      if (item.GetText() == name_) return 0;
      name_ = item.GetText();
      states_.Mark(id);
      return kImageRefresh;
    case kItemUnit:
      unit_ = item.GetText();
      states_.Mark(id);
      return kImageRefresh;
    case kItemGroup:
      group_ = item.GetText();
      states_.Mark(id);
      return kImageRefresh;
    case kItemIndex:
    case kItemFlags:
    case kItemAccess: {
      int32_t v;
      if (!item.GetInt(v)) return states_.Fail(id, changeMask_);
      states_.Mark(id);
      if (id == kItemFlags) {
        flags_ = static_cast<uint16_t>(v & 0xFFFF);
        return kImageFlagWord;
      }
      (id == kItemIndex ? index_ : access_) = v;
      return kImageRefresh;
    }
    case kItemOptions:
      if (!ReadTextList(item, options_)) return states_.Fail(id, changeMask_);
      states_.Mark(id);
      return kImageRefresh;
    case kItemStep: return readDouble(step_) ? kImageNumbers : states_.Fail(id, changeMask_);
    case kItemMinStep: return readDouble(minStep_) ? kImageNumbers : states_.Fail(id, changeMask_);
    case kItemSafeValue:
      return readDouble(safeValue_) ? kImageNumbers : states_.Fail(id, changeMask_);
    case kItemUpperLimit:
    case kItemLowerLimit:
    case kItemRangeMax:
    case kItemRangeMin: {
      double& field = id == kItemUpperLimit   ? upperLimit_
                      : id == kItemLowerLimit ? lowerLimit_
                      : id == kItemRangeMax   ? rangeMax_
                                              : rangeMin_;
      if (!readDouble(field)) return states_.Fail(id, changeMask_);
      // A received range clamps the limits too, so they never lie outside it.
      ClampLimitsHeld();
      return kImageNumbers;
    }
    case kItemDigits: {
      int32_t v;
      if (!item.GetInt(v)) return states_.Fail(id, changeMask_);
      digits_ = v;
      states_.Mark(id);
      return kImageNumbers;
    }
    // An id not listed here is ignored and adds no bits.
    default: return 0;
  }
}

std::string FormatKeyValue(const SPropImage& prop, double value) {
  if (!prop.IsList()) {
    // Every digit the value carries: a load of the text sends what was sent.
    const std::string& unit = prop.GetUnit();
    if (!std::isfinite(value)) return FormatWithPrefix(value, unit, 1, prop.GetDigits(), true);
    // A level in decibels takes no prefix ("100 mdBm" is no power).
    if (unit.starts_with("dB")) return ShortestNumberText(value) + " " + unit;
    return FormatKeepingDigits(value, unit, prop.GetDigits());
  }
  // Tested before the cast, so NaN never reaches it. With three options 2.7 gives "2" and 3 gives
  // an empty text.
  if (!prop.IsValid(value)) return {};
  return std::to_string(static_cast<long long>(std::trunc(value)));
}

std::string FormatPropValue(const SPropImage& prop, double value) {
  if (!prop.IsList()) return FormatWithPrefix(value, prop.GetUnit(), 1, prop.GetDigits(), true);
  // The check is made on the copy that is indexed.
  const std::vector<std::string> options = prop.GetOptions();
  if (!(value >= 0.0 && value < static_cast<double>(options.size()))) return {};
  return options[static_cast<std::size_t>(std::trunc(value))];
}
