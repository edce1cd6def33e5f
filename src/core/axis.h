#pragma once
// A sweep axis: an ordered list of variables with a kind, a point count, a
// repeat count, options and its own axis parameter.
#include "core/object.h"
#include "core/owned_list.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class SIniFileEx;
class SParameter;
class SSerialBlock;
class SVariable;

// Axis kinds.
enum : uint32_t {
  kAxisSignal = 0x10000,    // bit of every signal axis
  kAxisT = 0x10001,
  kAxisF = 0x10002,
  kAxisI = 0x10010,
  kAxisA = 0x10011,
  kAxisR = 0x10012,
  kAxisX = 0x800,
  kAxisY = 0x1000,
  kAxisZ = 0x2000,
  kAxisS = 0x200,
  kAxisV = 0x100000,
  kAxisP = 0x100,
};

// Axis options.
enum : uint8_t {
  kAxisRandom = 1,
  kAxisFlyBack = 2,
  kAxisPause = 4,
  kAxisInBlock = 8,
};

// One (object type, section name) pair of the variable sections of an
// experiment file.
struct SAxisSection {
  int objectType;
  std::string section;
};

class SAxis : public SObject {
public:
  SAxis();
  explicit SAxis(uint32_t kind);  // an axis of that kind
  static std::unique_ptr<SAxis> SAxisOfKind(uint32_t kind) { return std::make_unique<SAxis>(kind); }
  ~SAxis() override;
  SAxis(const SAxis&) = delete;
  SAxis& operator=(const SAxis&) = delete;

  // Kind and options.
  void SetKind(uint32_t kind);
  // Replaces the kind word alone (name and length stay).
  void ReplaceKind(uint32_t kind) { kind_ = kind; }
  uint32_t GetKind() const { return kind_; }
  bool IsSignalAxis() const { return (kind_ & kAxisSignal) != 0; }
  char GetKindLetter() const;
  static char KindLetter(uint32_t kind);
  std::string GetOptionLetters() const;
  uint8_t GetFlags() const { return options_; }
  void SetOptionBits(uint8_t bits);
  void ClearOptionBits(uint8_t bits);

  // Counts and positions.
  int32_t GetPointCount() const { return pointCount_; }
  void SetPointCount(int32_t n);
  void UpdateLength(int32_t blockCount, int32_t triggers);
  int32_t GetLength() const { return length_; }
  int32_t GetTriggers() const { return triggers_; }
  int32_t GetBlockCount() const { return blockCount_; }
  void BuildIndexMap(bool flag);
  const std::vector<int32_t>& GetIndexMap() const { return indexMap_; }
  int32_t MapIndex(int32_t pointNumber) const;
  void SelectPoint(int32_t n);
  void SetPosition(int32_t p);
  int32_t GetIndex() const { return pointIndex_; }
  int32_t GetPosition() const { return position_; }
  int32_t GetRepeats() const { return repeats_; }
  void SetRepeats(int32_t n);
  int32_t GetRepeatsDone() const { return repeatsDone_; }
  void SetRepeatsDone(int32_t n);
  void CountRepeatDone();
  bool IsPointPending() const { return pointPending_ != 0; }
  void ClearPointPending() { pointPending_ = 0; }

  // Variables (a slot may be empty while a received list is rebuilt).
  size_t VariableCount() const { return variables_.size(); }
  SVariable* GetVariable(size_t slot) const { return variables_[slot]; }
  const SOwnedList<SVariable>& Variables() const { return variables_; }
  // A new variable of that object type (otVariable, otParameter or
  // otDecision) at the end; nullptr for another type.
  SVariable* CreateVariable(const std::string& name, int type);
  SVariable* FindVariable(const std::string& name) const;
  // Slot of the variable, or -1.
  int FindVariableSlot(const SVariable* variable) const;
  void RemoveVariableAt(size_t slot);
  void RemoveVariable(SVariable* variable);
  void RemoveVariableByName(const std::string& name);
  bool MoveVariableUp(const std::string& name);
  bool MoveVariableDown(const std::string& name);
  SVariable* AddVariableCopy(const SVariable& other);
  void AddVariablesFrom(const SAxis& other);
  void DeleteVariables();
  void UnbindVariables();
  void SetRunFlag(bool value);
  bool AreVariablesValid() const;
  SParameter& GetAxisParameter() const { return *axisParameter_; }
  void DefineAxisParameter(const std::string& definition, const std::string& unit);

  // Experiment files.
  void ReadDefinition(const std::vector<std::string>& fields, SIniFileEx& ini,
                      const std::vector<SAxisSection>& sections);
  // As ReadDefinition, but three fields (kind, points, repeats) are an axis
  // without variables: the header writer writes such an axis that way.
  void ReadAxisLine(const std::vector<std::string>& fields, SIniFileEx& ini,
                    const std::vector<SAxisSection>& sections);
  SVariable* ReadVariable(const std::string& name, SIniFileEx& ini,
                          const std::vector<SAxisSection>& sections);
  // Option bits of the first field of an axis line: the letters right
  // behind the kind letter, blanks allowed.
  static uint8_t ParseOptionLetters(const std::string& field);

  // Protocol.
  void Serialize(SSerialBlock& block, bool changedOnly) override;
  uint32_t Deserialize(const SSerialBlock& block) override;
  void ResetItemStates() override;
  void MarkAllChanged() override;
  std::string FailedItemsText() const override;

  // Whether the axis or one of its variables has a change or a marked item:
  // what a changed-only block carries.
  bool HasChanges() const;
  static bool HasChanges(const SObject& object);

  // Most points an axis accepts from a peer or a file.
  static constexpr int32_t kMaxPoints = 1 << 24;

  // Length of an axis of that kind and counts, without overflow.
  static int64_t LengthOf(uint32_t kind, int64_t points, int64_t blocks, int64_t triggers);

private:
  void InitFields();
  void SetVariableLength(SVariable* v) const;
  // Applies one received item 22 to the slot at position.
  void ApplyVariableBlock(const SSerialBlock& item, int32_t position);

  // A variable of that object type, on this axis and with its point count.
  std::unique_ptr<SVariable> MakeVariable(const std::string& name, int type);

  SOwnedList<SVariable> variables_;
  uint8_t pointPending_ = 0;
  uint32_t kind_ = kAxisP;
  uint8_t options_ = 0;
  int32_t pointIndex_ = 0;
  int32_t position_ = 0;
  int32_t repeatsDone_ = 0;
  int32_t pointCount_ = -1;
  int32_t length_ = 1;
  int32_t blockCount_ = 1;
  int32_t triggers_ = 1;
  int32_t repeats_ = 1;
  std::unique_ptr<SParameter> axisParameter_;
  std::vector<int32_t> indexMap_;
  uint8_t indexMapActive_ = 0;
};
