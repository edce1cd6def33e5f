/*
 * Turns a decision variable into text and serial items and back. Text goes through the name
 * tables, whose positions are the stored values, while items carry the raw numbers. A received
 * value may therefore have no name, and the lookups and the text output allow for that. The item
 * methods let SVariable handle its own items and add the condition's five.
 */
#include "core/condition.h"

#include <vector>

#include "core/text_utils.h"
#include "core/units.h"

namespace {
// Indexed by the enum values in SCondition, so the order here must follow them.
const char* const kConditionNames[SCondition::kConditionCount] = {"csBiggerThan", "csSmallerThan"};
// Both conditions compare with the first threshold only; the second is still stored and sent, but
// does not appear in the text.
const int kThresholdsUsed[SCondition::kConditionCount] = {1, 1};
const char* const kDecisionNames[SCondition::kDecisionCount] = {"dtAccept", "dtRepeat"};
}  // namespace

const char* SCondition::ConditionName(int type) {
  // Out-of-range values give an empty string, never null, so callers can test the first character.
  return type >= 0 && type < kConditionCount ? kConditionNames[type] : "";
}

const char* SCondition::DecisionName(int decision) {
  return decision >= 0 && decision < kDecisionCount ? kDecisionNames[decision] : "";
}

int SCondition::ThresholdsUsed(int type) {
  return type >= 0 && type < kConditionCount ? kThresholdsUsed[type] : 1;
}

SDecision::SDecision(const std::string& name) : SVariable(name) {
  SetObjectType(otDecision);
  conditionType_ = csBiggerThan;
  decisionIfTrue_ = dtAccept;
  decisionIfFalse_ = dtRepeat;
}

SDecision::~SDecision() = default;

void SDecision::SetDefinitionText(const std::string& text) {
  // Must come first, because ParseDefinition reads definitionText_ rather than the argument.
  SVariable::SetDefinition(text);
  ParseDefinition();
}

std::string SDecision::GetDefinitionText() const {
  // Values outside the name tables (received from a peer) show as numbers.
  auto name = [](const char* known, int value) {
    return *known ? std::string(known) : std::to_string(value);
  };
  // A new decision starts its text with "csBiggerThan,dtAccept,dtRepeat,"; a condition type of 7
  // would show as "7" in the first place.
  std::string text = name(ConditionName(conditionType_), conditionType_) + "," +
                     name(DecisionName(decisionIfTrue_), decisionIfTrue_) + "," +
                     name(DecisionName(decisionIfFalse_), decisionIfFalse_);
  const int used = ThresholdsUsed(conditionType_);
  for (int i = 0; i < used; ++i)
    text += "," + FormatWithPrefix(thresholds_[i], unit_, 1, digits_, true);
  return text;
}

void SDecision::ParseDefinition() {
  std::vector<std::string> pieces;
  // Up to five pieces: three names, then room for two thresholds.
  // "csSmallerThan,dtRepeat,dtAccept,5 mV" sets the type to 1 and the outcomes to 1 and 0.
  SplitList(definitionText_, pieces, 5, ",", "");
  // A piece that matches no name leaves the current value in place. That includes the numbers
  // GetDefinitionText writes for values outside the tables.
  for (int8_t i = 0; i < kConditionCount; ++i)
    if (pieces[0] == kConditionNames[i]) {
      conditionType_ = i;
      break;
    }
  for (int8_t i = 0; i < kDecisionCount; ++i)
    if (pieces[1] == kDecisionNames[i]) {
      decisionIfTrue_ = i;
      break;
    }
  for (int8_t i = 0; i < kDecisionCount; ++i)
    if (pieces[2] == kDecisionNames[i]) {
      decisionIfFalse_ = i;
      break;
    }
  const int used = ThresholdsUsed(conditionType_);
  for (int i = 0; i < used && i < 2; ++i)
    thresholds_[i] = static_cast<double>(ParseValueWithUnitOr(pieces[3 + i], unit_, 0.0L));
  defined_ = 1;
}

void SDecision::WriteItems(std::vector<SSerialBlock>& items, bool changedOnly) {
  // The base items go first, then both thresholds whatever the condition type uses.
  SVariable::WriteItems(items, changedOnly);
  items.push_back(IntItem(sidConditionType, conditionType_));
  items.push_back(IntItem(sidDecisionIfTrue, decisionIfTrue_));
  items.push_back(IntItem(sidDecisionIfFalse, decisionIfFalse_));
  items.push_back(DoubleItem(sidThreshold1, thresholds_[0]));
  items.push_back(DoubleItem(sidThreshold2, thresholds_[1]));
}

uint32_t SDecision::ReadItem(const SSerialBlock& item) {
  const int id = item.Id;
  switch (id) {
    case sidConditionType:
    case sidDecisionIfTrue:
    case sidDecisionIfFalse: {
      int32_t value = 0;
      if (!item.GetInt(value)) return FailItem(id);
      // Only the low byte is kept, as a signed value: 255 becomes -1, which has no name and shows
      // as a number in the definition text.
      const auto byte = static_cast<int8_t>(value & 0xFF);
      if (id == sidConditionType) conditionType_ = byte;
      else if (id == sidDecisionIfTrue) decisionIfTrue_ = byte;
      else decisionIfFalse_ = byte;
      return kChangeSelection | kChangeValue;
    }
    case sidThreshold1:
    case sidThreshold2: {
      double value = 0.0;
      if (!item.GetDouble(value)) return FailItem(id);
      thresholds_[id == sidThreshold1 ? 0 : 1] = value;
      return kChangeSelection | kChangeValue;
    }
    default:
      // Ids outside 88-92 belong to the base class.
      return SVariable::ReadItem(item);
  }
}

void SDecision::ResetItemStates() {
  SVariable::ResetItemStates();
  itemStates_.SetRange(sidConditionType, sidThreshold2, kItemUnchanged);
}

void SDecision::MarkAllChanged() {
  SVariable::MarkAllChanged();
  itemStates_.SetRange(sidConditionType, sidThreshold2, kItemChanged);
}

std::string SDecision::FailedItemsText() const {
  // The base class reports its own failed items first, and those of the condition are appended.
  std::string text = SVariable::FailedItemsText();
  text += itemStates_.FailedItemsText(sidConditionType, sidThreshold2);
  return text;
}
