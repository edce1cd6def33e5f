#pragma once
// A variable whose values along its axis come from a short definition text:
//   list      "1, 2, 5"          the values in order (at least one per point)
//   linear    "1 to 4"           first to last in equal steps
//   stepped   "2 step -1"        first, first + step, ...
//   log       "1 logto 100"      equal steps of the exponent (both ends > 0)
// Every value is a number with an optional prefix and unit. Serial items 80-82.
#include <cstdint>
#include <iosfwd>
#include <string>

#include "core/variable.h"

class SParameter : public SVariable {
public:
  enum Item : int { sidDeclared = 80, sidValuesInRange = 81, sidValues = 82 };
  static constexpr int kFirstParamItem = 80;
  static constexpr int kLastParamItem = 82;

  enum SweepType : uint8_t { stList = 0, stLinear = 1, stLog = 2 };

  explicit SParameter(const std::string& name);
  ~SParameter() override;

  void ResetItemStates() override;
  void MarkAllChanged() override;
  std::string FailedItemsText() const override;
  void WriteItems(std::vector<SSerialBlock>& items, bool changedOnly) override;
  uint32_t ReadItem(const SSerialBlock& item) override;

  // Store the definition text and mark its item; neither parses.
  void SetDefinitionText(const std::string& text) override;
  void SetDefinition(const std::string& text) override;
  std::string GetDefinitionText() const override;
  // The definition, cut to maxLength characters when maxLength is not 0.
  std::string GetDefinition(size_t maxLength) const override;
  void Assign(const SVariable& other) override;
  // Resizes the list to count values (at least one); an undefined parameter
  // gets the values 0, 1, 2, ...; then selects point 0.
  void SetLength(int count) override;
  // Parses the definition into the values and writes its normalised form
  // back; errors are logged with source "SParameter", quoting the text and
  // saying what does not read, and clear the defined flag.
  void ParseDefinition() override;
  bool IsValid() const override;
  // The value at index; the current value for -1 or an index past the end.
  double GetValueAt(int index) const override;

  // While the run flag is set: the current value becomes the value at index
  // and is flagged pending for the run loop.
  void SelectValue(int index);
  // Rounds every value to a multiple of step (nothing for a zero step).
  void RoundToStep(double step);
  void GetEndValues(double& low, double& high) const {
    low = low_;
    high = high_;
  }

  bool IsDeclared() const { return declared_ != 0; }
  void SetDeclared(bool declared) {
    declared_ = declared ? 1 : 0;
    itemStates_.Mark(sidDeclared);
  }
  bool AreValuesInRange() const { return valuesInRange_ != 0; }
  // why: the first refused value and the range it left, in words; kept on
  // the server only, for the experiment's error text.
  void SetValuesInRange(bool inRange, std::string why = {});
  const std::string& RefusalText() const { return refusal_; }
  uint8_t GetSweepType() const { return sweepType_; }
  char GetPrefixChar() const { return prefixChar_; }
  void SetPrefixChar(char prefix) { prefixChar_ = prefix; }

private:
  double ReadOneValue(std::istream& in, std::string& out);
  double ReadValueAnyUnit(std::istream& in);
  void UpdateEndValues();
  void LogUnread(const std::string& why);

  uint8_t declared_ = 0;
  uint8_t valuesInRange_ = 0;
  std::string refusal_;
  uint8_t sweepType_ = stList;
  char prefixChar_ = 0;
  double low_ = 0.0;
  double high_ = 0.0;
};
