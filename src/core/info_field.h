#pragma once
// Info fields: user-defined descriptive fields of an experiment (sample and
// experiment info), their definitions and the lists of both.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "core/item_states.h"

class SIniFileEx;
class SSerialBlock;

// Kinds (bits 4-11 of the type word) and the required bit.
enum : uint16_t {
  kInfoRequired = 0x1,
  kInfoKindMask = 0x0FF0,
  kInfoText = 0x10,
  kInfoChoice = 0x20,
  kInfoChoiceIndex = 0x40,
  kInfoNumber = 0x80,
  kInfoMemo = 0x100,
};

inline uint16_t InfoKind(uint16_t type) { return type & kInfoKindMask; }

class SInfoField {
public:
  SInfoField() = default;
  // A field made for a kind starts with no value: not 0, not the first choice.
  SInfoField(std::string fieldName, uint16_t fieldType);

  uint16_t Kind() const { return InfoKind(type); }
  // The value as every copy carries it: empty for a value nobody gave or one
  // whose text did not read; a number with the digits that read back equal.
  std::string FormatValue() const;
  // What the settings keep: the value, or the lab's text that did not read.
  std::string StoredText() const;
  // A number, an index or a choice only when the text reads whole as one
  // (a number bare or in `unit`, the definition's); otherwise the text is
  // kept and the value is none (NaN, -1).
  void ParseValue(const std::string& text, std::string_view unit = {});
  // False when neither a value nor a text was given.
  bool HasValue() const;
  // A text was given that reads as no value of the kind.
  bool Unreadable() const;

  void Serialize(SSerialBlock& block, bool update) const;
  uint32_t Deserialize(const SSerialBlock& block);

  std::string name;
  uint16_t type = 0;
  std::string text;
  double number = 0.0;
  int32_t integer = 0;
  int32_t changeWord = 0;
  SItemStates itemMarkers{5};
};

class SInfoFieldOption {
public:
  SInfoFieldOption() = default;
  static SInfoFieldOption FromNameAndType(std::string fieldName, uint16_t fieldType);

  uint16_t Kind() const { return InfoKind(type); }
  std::string GetDefinitionText() const;
  void ParseDefinition(const std::string& text);
  std::string ToIniText() const;
  // Throws the number parser's error when the text does not begin with a
  // number; the definition then keeps its values.
  void FromIniText(const std::string& text);

  void Serialize(SSerialBlock& block, bool update) const;
  uint32_t Deserialize(const SSerialBlock& block);
  void ClearChanges();

  std::string name;
  uint16_t type = 0;
  std::vector<std::string> choices;
  std::string secondText;
  double secondNumber = 0.0;
  int32_t secondInteger = 0;
  double upperValue = 0.0;
  double lowerValue = 0.0;
  std::string thirdText;
  int32_t changeWord = 0;
  SItemStates itemMarkers{9};
};

class SInfoFieldOptions {
public:
  void Serialize(SSerialBlock& block, bool update) const;
  uint32_t Deserialize(const SSerialBlock& block);
  void ClearChanges();

  std::vector<SInfoFieldOption> options;
  int32_t changeWord = 0;
  SItemStates itemMarkers{3};
};

class SInfoFields {
public:
  void LoadFromIni(SIniFileEx& ini, const std::string& section);
  void SaveToIni(SIniFileEx& ini, const std::string& section) const;
  void WriteSection(std::ostream& out, const std::string& section) const;
  // One string property per field; the caller writes the count in front.
  std::string WriteTdmsProperties() const;
  void MergeDefinitions(const SInfoFieldOptions& definitions, bool convert);
  // One description a field whose text does not read (name, text, why).
  std::vector<std::string> UnreadableValues() const;
  // Each field of values that holds a value replaces the field of the same
  // name (or is appended); one without a value is only appended when no
  // field has its name, so that an empty value never wipes one held here.
  void Overlay(const SInfoFields& values);

  void Serialize(SSerialBlock& block, bool update) const;
  uint32_t Deserialize(const SSerialBlock& block);

  std::vector<SInfoField> fields;
  int32_t changeWord = 0;
  SItemStates itemMarkers{3};
};
