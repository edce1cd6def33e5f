/*
 * Keeps the state of a variable and exchanges it as serial items. Setters store a value and mark
 * its item id in itemStates_; WriteItems then emits the wanted ids, and Deserialize feeds received
 * items to ReadItem and gathers the change bits it returns. Ids outside this level go to SObject.
 * The definition, length and value methods here are minimal defaults for derived classes to
 * override.
 */
#include "core/variable.h"

SVariable::SVariable(const std::string& name) {
  name_ = name;
  SetObjectType(otVariable);
  SVariable::MarkAllChanged();
}

SVariable::~SVariable() = default;

// Drops the old binding along with the text, because indices found for another source mean nothing
// here. All four items are marked so that a changed-only write sends the reset indices and defined
// flag with the new source.
void SVariable::SetSource(const std::string& text) {
  deviceIndex_ = -1;
  paramIndex_ = -1;
  itemStates_.Mark(sidSource);
  itemStates_.Mark(sidDeviceIndex);
  itemStates_.Mark(sidParamIndex);
  itemStates_.Mark(sidDefined);
  source_ = text;
  defined_ = 0;
  // The first '@' splits the text: "a@b@c" gives property "a" and device "b@c". Without one both
  // names are empty, while source_ still keeps the whole text.
  const auto at = text.find('@');
  if (at == std::string::npos) {
    propertyName_.clear();
    deviceName_.clear();
  } else {
    propertyName_ = text.substr(0, at);
    deviceName_ = text.substr(at + 1);
  }
}

std::string SVariable::GetDeviceText() const {
  // Only the binder's index -2 gets this text; other indices below -1, such as -4 of axis
  // parameters, fall through to the source text.
  if (deviceIndex_ == kPplDevice) return "PPL variable";
  if (deviceIndex_ == -1) return "Unknown device";
  return source_;
}

std::string SVariable::GetValueText(const SValueFormatter* prop) const {
  if (!defined_ || !prop) return "incorrect";
  if (streamIndex_ >= 0) return "-";
  return prop->FormatVariableValue(currentValue_);
}

std::string SVariable::GetValuesText(const SValueFormatter* prop, size_t maxLength) const {
  if (!defined_ || !prop) return "incorrect";
  if (streamIndex_ >= 0) return "-";
  std::string text;
  const auto count = static_cast<int>(GetValueCount());
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ", ";
    text += prop->FormatVariableValue(GetValueAt(i));
    // The length is tested after appending, so values are not cut but the text may exceed the
    // limit: with "1 V" and "2 V" and a limit of 5, the result is "1 V, 2 V".
    if (maxLength != 0 && text.size() >= maxLength) break;
  }
  return text;
}

void SVariable::SetUnit(const std::string& unit) {
  unit_ = unit;
  itemStates_.Mark(sidUnit);
}

void SVariable::SetDigits(int32_t digits) {
  digits_ = digits;
  itemStates_.Mark(sidDigits);
}

void SVariable::SetBeforeFasterAxes(bool before) {
  beforeFaster_ = before ? 1 : 0;
  itemStates_.Mark(sidBeforeFaster);
}

void SVariable::SetCurrentValue(double value) {
  currentValue_ = value;
  pending_ = 1;
  itemStates_.Mark(sidCurrentValue);
}

void SVariable::SetDefinitionText(const std::string& /*text*/) {}

std::string SVariable::GetDefinitionText() const { return {}; }

void SVariable::SetDefinition(const std::string& text) {
  definitionText_ = text;
  itemStates_.Mark(sidDefinitionText);
}

std::string SVariable::GetDefinition(size_t /*maxLength*/) const { return {}; }

void SVariable::SetLength(int /*count*/) {}

std::string SVariable::GetTypeLetters() const {
  std::string letters = objectType_ == otVariable ? "a" : objectType_ == otParameter ? "p" : "d";
  if (!beforeFaster_) letters += "f";
  return letters;
}

// Only the 'f' is evaluated; the leading type letter is ignored because objectType_ is not changed
// here.
void SVariable::SetTypeLetters(const std::string& letters) {
  beforeFaster_ = letters.find('f') == std::string::npos ? 1 : 0;
  itemStates_.Mark(sidBeforeFaster);
}

void SVariable::ParseDefinition() { defined_ = 1; }

bool SVariable::IsValid() const { return IsBound(); }

double SVariable::GetValueAt(int /*index*/) const { return 0.0; }

// Copies name, source, binding, unit and digits. Values, current value, definition text, defined
// flag and axis of the target stay as they are.
void SVariable::Assign(const SVariable& other) {
  if (&other == this) return;
  name_ = other.name_;
  source_ = other.source_;
  deviceIndex_ = other.deviceIndex_;
  paramIndex_ = other.paramIndex_;
  synchronous_ = other.synchronous_;
  deviceName_ = other.deviceName_;
  propertyName_ = other.propertyName_;
  SetUnit(other.unit_);
  digits_ = other.digits_;
}

void SVariable::WriteItems(std::vector<SSerialBlock>& items, bool changedOnly) {
  SObject::WriteItems(items, changedOnly);
  // The source must precede the indices and the defined flag: the receiver's SetSource resets all
  // three, so items sent earlier would be lost.
  if (itemStates_.Wanted(sidSource, changedOnly)) items.push_back(TextItem(sidSource, source_));
  if (itemStates_.Wanted(sidDeviceIndex, changedOnly)) items.push_back(IntItem(sidDeviceIndex, deviceIndex_));
  if (itemStates_.Wanted(sidParamIndex, changedOnly)) items.push_back(IntItem(sidParamIndex, paramIndex_));
  if (itemStates_.Wanted(sidDefined, changedOnly)) items.push_back(IntItem(sidDefined, defined_ ? 1 : 0));
  if (itemStates_.Wanted(sidDigits, changedOnly)) items.push_back(IntItem(sidDigits, digits_));
  if (itemStates_.Wanted(sidUnit, changedOnly)) items.push_back(TextItem(sidUnit, unit_));
  if (itemStates_.Wanted(sidDefinitionText, changedOnly))
    items.push_back(TextItem(sidDefinitionText, definitionText_));
  if (itemStates_.Wanted(sidBeforeFaster, changedOnly))
    items.push_back(IntItem(sidBeforeFaster, beforeFaster_ ? 1 : 0));
  if (itemStates_.Wanted(sidCurrentValue, changedOnly))
    items.push_back(DoubleItem(sidCurrentValue, currentValue_));
}

uint32_t SVariable::Deserialize(const SSerialBlock& block) {
  std::vector<SSerialBlock> items;
  STCPIPSerialBlock::UnpackItems(block, items);
  for (const auto& item : items) changeFlags_ |= ReadItem(item);
  return changeFlags_;
}

uint32_t SVariable::ReadItem(const SSerialBlock& item) {
  const int id = item.Id;
  int32_t value = 0;
  switch (id) {
    case sidSource:
      SetSource(item.GetText());
      return kChangeSource;
    case sidDeviceIndex:
    case sidParamIndex:
      // An unreadable number is reported through FailItem and leaves the field at its old value.
      if (!item.GetInt(value)) return FailItem(id);
      (id == sidDeviceIndex ? deviceIndex_ : paramIndex_) = value;
      itemStates_.Mark(id);
      return kChangeSource;
    case sidDefined:
    case sidBeforeFaster:
      if (!item.GetInt(value)) return FailItem(id);
      (id == sidDefined ? defined_ : beforeFaster_) = value != 0 ? 1 : 0;
      itemStates_.Mark(id);
      return kChangeValue;
    case sidDigits:
      if (!item.GetInt(value)) return FailItem(id);
      digits_ = value;
      itemStates_.Mark(id);
      return kChangeValue;
    case sidUnit:
      SetUnit(item.GetText());
      return kChangeValue;
    case sidDefinitionText:
      definitionText_ = item.GetText();
      // A received definition sets the pending flag, whereas SetDefinition only stores the text
      // and marks the item.
      pending_ = 1;
      itemStates_.Mark(id);
      return kChangeDefinition;
    case sidCurrentValue: {
      double number = 0.0;
      if (!item.GetDouble(number)) return FailItem(id);
      // Stored directly rather than through SetCurrentValue, so a value that arrives by the
      // protocol does not raise the pending flag.
      currentValue_ = number;
      itemStates_.Mark(id);
      return kChangeValue;
    }
    default:
      return SObject::ReadItem(item);
  }
}

void SVariable::ResetItemStates() {
  itemStates_.SetRange(kFirstItem, kLastItem, kItemUnchanged);
  SObject::ResetItemStates();
}

void SVariable::MarkAllChanged() {
  itemStates_.SetRange(kFirstItem, kLastItem, kItemChanged);
  SObject::MarkAllChanged();
}

std::string SVariable::FailedItemsText() const {
  std::string text = SObject::FailedItemsText();
  text += itemStates_.FailedItemsText(kFirstItem, kLastItem);
  return text;
}
