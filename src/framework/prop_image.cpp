#include "framework/prop_image.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/units.h"

namespace {

// floor(value + 0.5) as a whole number; NaN gives 0, the int32 range is never left.
int32_t RoundIndex(double value) {
  const double r = std::floor(value + 0.5);
  if (std::isnan(r)) return 0;
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

}  // namespace

SPropImage::SPropImage() {
  SetRange(0.0, 1.0, true);
  ResetChanged();
}

SPropImage::~SPropImage() = default;

void SPropImage::RequestValue(double value) { SPropImage::SetValue(value); }

void SPropImage::SetValue(double value) {
  value_ = value;
  changeMask_ = kImageChangedHere;
  states_.Mark(kItemValue);
}

bool SPropImage::IsValid(double value) const {
  if (!options_.empty()) return value >= 0.0 && value < static_cast<double>(options_.size());
  return value >= lowerLimit_ && value <= upperLimit_;
}

double SPropImage::Clamp(double value) const {
  if (IsList()) {
    if (!(value >= 0.0) || options_.empty()) return 0.0;  // NaN included
    const auto count = static_cast<double>(options_.size());
    return value >= count ? count - 1.0 : value;
  }
  if (!(value >= lowerLimit_)) return lowerLimit_;  // NaN included
  if (value > upperLimit_) return upperLimit_;
  return value;
}

int32_t SPropImage::SetListIndex(double value) {
  const int32_t index = RoundIndex(value);
  // Unsigned on purpose: -1 selects the last option; without options there is no cap.
  const uint32_t last = static_cast<uint32_t>(options_.size()) - 1u;
  SetValue(static_cast<double>(std::min(static_cast<uint32_t>(index), last)));
  return index;
}

uint32_t SPropImage::GetListIndex() const {
  const int32_t index = RoundIndex(value_);
  if (index < 0 || static_cast<std::size_t>(index) >= options_.size()) return 0;
  return static_cast<uint32_t>(index);
}

std::string SPropImage::FormatValue() const {
  if (IsList()) return options_.empty() ? std::string() : options_[GetListIndex()];
  return FormatWithPrefix(value_, unit_, 1, digits_, true);
}

std::string SPropImage::FormatVariableValue(double value) const {
  if (!IsList()) return FormatPropValue(*this, value);
  const double index = std::trunc(value);
  if (!(index >= 0.0 && index < static_cast<double>(options_.size()))) return "wrong selection";
  return options_[static_cast<std::size_t>(index)];
}

void SPropImage::SetIncrements(double step, double minStep, int32_t digits) {
  step_ = step;
  minStep_ = minStep;
  digits_ = digits;
}

void SPropImage::SetRange(double minimum, double maximum, bool resetLimits) {
  changeMask_ = kImageChangedHere;
  states_.Mark(kItemRangeMax);
  states_.Mark(kItemRangeMin);
  if (IsList()) {
    rangeMax_ = static_cast<double>(options_.size()) - 1.0;
    rangeMin_ = 0.0;
  } else {
    rangeMax_ = maximum;
    rangeMin_ = minimum;
    states_.Mark(kItemUpperLimit);
    states_.Mark(kItemLowerLimit);
  }
  if (resetLimits)
    ResetLimits();
  else
    ClampLimits();
  if (!IsValid(value_)) value_ = lowerLimit_;
}

void SPropImage::SetLimits(double lower, double upper) {
  lowerLimit_ = lower;
  upperLimit_ = upper;
  changeMask_ = kImageChangedHere;
  states_.Mark(kItemUpperLimit);
  states_.Mark(kItemLowerLimit);
  ClampLimits();
}

void SPropImage::ClampLimits() {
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
  lowerLimit_ = rangeMin_;
  upperLimit_ = rangeMax_;
}

void SPropImage::AddListItem(std::string_view text) {
  options_.emplace_back(text);
  // Options come before the load and unload modes are read, so the whole
  // word is set here.
  flags_ = kFlagList;
  SetRange(0.0, static_cast<double>(options_.size()) - 1.0, true);
}

void SPropImage::SetGroupAndName(std::string_view group, std::string_view name) {
  group_ = group;
  name_ = name;
}

void SPropImage::Assign(const SPropImage& source) {
  index_ = source.index_;
  name_ = source.name_;
  unit_ = source.unit_;
  access_ = source.access_;
  options_.clear();
  for (const auto& option : source.options_) AddListItem(option);
  step_ = source.step_;
  minStep_ = source.minStep_;
  lowerLimit_ = source.lowerLimit_;
  upperLimit_ = source.upperLimit_;
  rangeMax_ = source.rangeMax_;
  rangeMin_ = source.rangeMin_;
  value_ = source.value_;
  digits_ = source.digits_;
  flags_ = source.flags_;  // last: re-adding the options rewrote it
  MarkAllChanged();
}

void SPropImage::ResetChanged() {
  changeMask_ = 0;
  states_.Reset();
}

void SPropImage::MarkAllChanged() {
  changeMask_ = kImageRefresh;
  states_.MarkAll();
}

void SPropImage::PackItems(SItemList& items, bool changedOnly) const {
  auto want = [&](int id) { return states_.Wanted(id, changedOnly); };
  if (want(kItemName)) items.push_back(TextItem(kItemName, name_));
  if (want(kItemUnit)) items.push_back(TextItem(kItemUnit, unit_));
  if (want(kItemGroup)) items.push_back(TextItem(kItemGroup, group_));
  if (want(kItemDigits)) items.push_back(IntItem(kItemDigits, digits_));
  if (want(kItemIndex)) items.push_back(IntItem(kItemIndex, index_));
  if (want(kItemFlags)) items.push_back(IntItem(kItemFlags, flags_));
  if (want(kItemOptions)) {
    SSerialBlock& options = items.emplace_back(kItemOptions);
    STCPIPSerialBlock::PackStrings(options, options_);
  }
  if (want(kItemAccess)) items.push_back(IntItem(kItemAccess, access_));
  if (want(kItemStep)) items.push_back(DoubleItem(kItemStep, step_));
  if (want(kItemMinStep)) items.push_back(DoubleItem(kItemMinStep, minStep_));
  if (want(kItemValue)) items.push_back(DoubleItem(kItemValue, value_));
  if (want(kItemSafeValue)) items.push_back(DoubleItem(kItemSafeValue, safeValue_));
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

uint32_t SPropImage::Deserialize(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  // Collected apart and added at the end: a value item stores a mask of
  // exactly 1, which must not drop what the items before it reported.
  uint32_t bits = 0;
  for (const auto& item : items) bits |= ApplySerialItem(item);
  changeMask_ |= bits;
  return changeMask_;
}

uint32_t SPropImage::ApplySerialItem(const SSerialBlock& item) {
  const int id = item.Id;
  auto readDouble = [&](double& field) {
    double v;
    if (!item.GetDouble(v)) return false;
    field = v;
    states_.Mark(id);
    return true;
  };
  switch (id) {
    case kItemName:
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
    case kItemValue: {
      double v;
      if (!item.GetDouble(v)) return states_.Fail(id, changeMask_);
      RequestValue(v);
      return states_.Get(id) != kItemUnchanged ? kImageNumbers : 0;
    }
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
      ClampLimits();
      return kImageNumbers;
    }
    case kItemDigits: {
      int32_t v;
      if (!item.GetInt(v)) return states_.Fail(id, changeMask_);
      digits_ = v;
      states_.Mark(id);
      return kImageNumbers;
    }
    default: return 0;
  }
}

std::string FormatKeyValue(const SPropImage& prop, double value) {
  if (!prop.IsList()) return FormatWithPrefix(value, prop.GetUnit(), 1, prop.GetDigits(), true);
  if (!prop.IsValid(value)) return {};
  return std::to_string(static_cast<long long>(std::trunc(value)));
}

std::string FormatPropValue(const SPropImage& prop, double value) {
  if (!prop.IsList()) return FormatWithPrefix(value, prop.GetUnit(), 1, prop.GetDigits(), true);
  if (!prop.IsValid(value)) return {};
  return prop.GetOptions()[static_cast<std::size_t>(std::trunc(value))];
}
