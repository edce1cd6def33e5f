#pragma once
// A comparison of a measured value with a threshold and the two outcomes
// (accept the point or repeat it), and the decision variable that carries one
// on an axis. Decision items 88-92.
#include <cstdint>
#include <string>

#include "core/variable.h"

class SCondition {
public:
  enum ConditionType : int8_t { csBiggerThan = 0, csSmallerThan = 1 };
  enum DecisionType : int8_t { dtAccept = 0, dtRepeat = 1 };
  static constexpr int kConditionCount = 2;
  static constexpr int kDecisionCount = 2;

  SCondition() = default;
  virtual ~SCondition() = default;

  // Names and threshold counts by value; empty name / 1 for values out of the tables.
  static const char* ConditionName(int type);
  static const char* DecisionName(int decision);
  static int ThresholdsUsed(int type);

  double GetThreshold(bool second) const { return thresholds_[second ? 1 : 0]; }
  void SetThreshold(bool second, double value) { thresholds_[second ? 1 : 0] = value; }
  int8_t GetConditionType() const { return conditionType_; }
  void SetConditionType(int8_t type) { conditionType_ = type; }
  int8_t GetDecisionIfTrue() const { return decisionIfTrue_; }
  void SetDecisionIfTrue(int8_t decision) { decisionIfTrue_ = decision; }
  int8_t GetDecisionIfFalse() const { return decisionIfFalse_; }
  void SetDecisionIfFalse(int8_t decision) { decisionIfFalse_ = decision; }
  // Copies type, outcomes and thresholds.
  void CopyCondition(const SCondition& other) {
    conditionType_ = other.conditionType_;
    decisionIfTrue_ = other.decisionIfTrue_;
    decisionIfFalse_ = other.decisionIfFalse_;
    thresholds_[0] = other.thresholds_[0];
    thresholds_[1] = other.thresholds_[1];
  }

  // Whether the condition holds for value, and the outcome it chooses.
  bool Holds(double value) const {
    return conditionType_ == csSmallerThan ? value < thresholds_[0] : value > thresholds_[0];
  }
  int8_t Outcome(double value) const { return Holds(value) ? decisionIfTrue_ : decisionIfFalse_; }

protected:
  int8_t conditionType_ = csBiggerThan;
  int8_t decisionIfTrue_ = dtAccept;
  int8_t decisionIfFalse_ = dtRepeat;
  double thresholds_[2] = {0.0, 0.0};
};

// Defined by "condition,decision if true,decision if false,threshold", e.g.
// "csSmallerThan,dtRepeat,dtAccept,5 mV"; always defined after parsing.
class SDecision : public SCondition, public SVariable {
public:
  enum Item : int {
    sidConditionType = 88,
    sidDecisionIfTrue = 89,
    sidDecisionIfFalse = 90,
    sidThreshold1 = 91,
    sidThreshold2 = 92,
  };

  explicit SDecision(const std::string& name);
  ~SDecision() override;

  void SetDefinitionText(const std::string& text) override;
  std::string GetDefinitionText() const override;
  void ParseDefinition() override;

  // Items 88-92 travel always, whatever changedOnly says.
  void WriteItems(std::vector<SSerialBlock>& items, bool changedOnly) override;
  uint32_t ReadItem(const SSerialBlock& item) override;
  // Also cover the states of 88-92, so that a failed condition item is named.
  void ResetItemStates() override;
  void MarkAllChanged() override;
  std::string FailedItemsText() const override;
};
