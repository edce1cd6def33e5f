/*
 * Holds named, typed values and the definitions that give them their type, choices, limits and
 * unit. Values loaded from an ini section start as raw text; MergeDefinitions arranges them by the
 * definitions and, when converting, fills the typed members. From there they go out as ini text,
 * TDMS properties or serial items. Text that does not fit its kind is kept beside a "no value"
 * mark (NaN or -1), so it can be reported and saved again. Lists and records share one serial
 * scheme, in which change markers decide what an update carries.
 */
#include "core/info_field.h"

#include "core/c_locale.h"
#include "core/ini_file.h"
#include "core/tcpip_serial_block.h"
#include "core/tdms.h"
#include "core/text_utils.h"
#include "core/units.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <locale.h>
#include <stdlib.h>
#include <ostream>
#include <sstream>

namespace {

// NaN compares unequal even to itself, so tests for "no number" must use std::isnan.
constexpr double kNoNumber = std::numeric_limits<double>::quiet_NaN();

// The shortest text that reads back as the same number.
std::string ShortestText(double v) {
  // to_chars ignores the locale and writes no terminating zero, hence the string is built up to
  // r.ptr. 64 characters hold any double in its shortest form.
  char text[64];
  const auto r = std::to_chars(text, text + sizeof text, v);
  return std::string(text, r.ptr);
}

// The value a converting merge reads: the raw text of a field loaded from
// an ini section (kind 0), the value of a field that already has its kind.
// A number or an index kept only in its typed member would otherwise read
// as 0 each time a list that has been merged once is merged again (the
// runner merges the settings' list, the server an experiment's).
std::string ValueText(const SInfoField& field) {
  switch (field.Kind()) {
    // A value that did not read goes on as the lab's text, to fail again.
    case kInfoNumber: return std::isnan(field.number) ? field.text : ShortestText(field.number);
    case kInfoChoiceIndex: return field.integer < 0 ? field.text : std::to_string(field.integer);
    default: return field.text;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// SInfoField

SInfoField::SInfoField(std::string fieldName, uint16_t fieldType)
    : name(std::move(fieldName)), type(fieldType) {
  // Starting at NaN and -1 keeps an unset field apart from a real 0 or from the first choice,
  // whose index is 0.
  if (Kind() == kInfoNumber) number = kNoNumber;
  if (Kind() == kInfoChoice || Kind() == kInfoChoiceIndex) integer = -1;
}

// An unreadable number or index gives an empty text here; StoredText gives what was typed. For a
// number field holding "12x" the two answer "" and "12x".
std::string SInfoField::FormatValue() const {
  switch (Kind()) {
    case kInfoText:
    case kInfoChoice:
    case kInfoMemo:
      return text;
    case kInfoChoiceIndex: return integer < 0 ? std::string() : std::to_string(integer);
    case kInfoNumber: return std::isnan(number) ? std::string() : ShortestText(number);
    default:
      return {};
  }
}

std::string SInfoField::StoredText() const { return Unreadable() ? text : FormatValue(); }

// For a choice, this means the text was not matched to an entry of its list. ParseValue does not
// do that match, so the answer for a choice counts only once a converting MergeDefinitions has set
// the index.
bool SInfoField::Unreadable() const {
  switch (Kind()) {
    case kInfoChoice: return integer < 0 && !text.empty();
    case kInfoChoiceIndex: return integer < 0 && !text.empty();
    case kInfoNumber: return std::isnan(number) && !text.empty();
    default: return false;
  }
}

// Fills text and, for numbers and indexes, the typed member too. A choice gets its text only,
// because the list to look it up in belongs to the definition.
void SInfoField::ParseValue(const std::string& value, std::string_view unit) {
  switch (Kind()) {
    case kInfoText:
    case kInfoChoice:
    case kInfoMemo:
      text = value;
      break;
    // Only a text that reads whole is a value; any other is kept as the
    // lab's text and stands for no value (-1, NaN), never a made-up 0.
    case kInfoChoiceIndex: {
      long long index = -1;
      text = std::string(Trim(value, " \t\r\n"));
      // The range check comes before the cast to 32 bits: " 3 " gives 3, while "-2" and
      // "3000000000" give -1 and stay in text.
      integer = ParseInteger(text, index) && index >= 0 && index <= INT32_MAX
                    ? static_cast<int32_t>(index)
                    : -1;
      break;
    }
    case kInfoNumber:
      text = std::string(Trim(value, " \t\r\n"));
      number = kNoNumber;
      // Set back to NaN on failure, so nothing the parser may have stored in number survives.
      if (!ParseWholeValueWithUnit(text, unit, number)) number = kNoNumber;
      break;
    default:
      break;
  }
}

// Unreadable text counts as a value as well, so Overlay passes it on and it can still be reported.
bool SInfoField::HasValue() const {
  switch (Kind()) {
    case kInfoChoiceIndex: return integer > 0 || !text.empty();
    case kInfoNumber: return !std::isnan(number) || !text.empty();
    default: return !text.empty();
  }
}

// ---------------------------------------------------------------------------
// SInfoFieldOption

SInfoFieldOption SInfoFieldOption::FromNameAndType(std::string fieldName, uint16_t fieldType) {
  SInfoFieldOption o;
  o.name = std::move(fieldName);
  o.type = fieldType;
  return o;
}

std::string SInfoFieldOption::GetDefinitionText() const {
  switch (Kind()) {
    case kInfoText: {
      // Casting a double outside the range of int64_t is undefined, so the value is limited to
      // just inside it. NaN has to be replaced before the clamp, which would let it through. An
      // upperValue of 255.9 gives "255".
      double whole = std::trunc(upperValue);
      if (std::isnan(whole)) whole = 0.0;
      whole = std::clamp(whole, -9.2e18, 9.2e18);
      return std::to_string(static_cast<int64_t>(whole));
    }
    case kInfoChoice:
    case kInfoChoiceIndex: {
      std::string out;
      for (size_t i = 0; i < choices.size(); ++i) {
        if (i) out += ',';
        out += choices[i];
      }
      return out;
    }
    // The unit is a third piece only when there is one: "2,400,K" or "2,400". ParseDefinition
    // reads both forms.
    case kInfoNumber:
      return FormatGeneral(lowerValue) + "," + FormatGeneral(upperValue) +
             (thirdText.empty() ? std::string() : "," + thirdText);
    default:
      return {};
  }
}

// The counterpart of FromIniText: the type as an unsigned decimal, a comma, then the definition in
// the form its kind uses.
std::string SInfoFieldOption::ToIniText() const {
  return std::to_string(type) + "," + GetDefinitionText();
}

void SInfoFieldOption::ClearChanges() {
  changeWord = 0;
  itemMarkers.Reset();
}

void SInfoFieldOptions::ClearChanges() {
  changeWord = 0;
  itemMarkers.Reset();
  // Each option keeps its own markers, so clearing the list's alone would leave the options to be
  // sent again with the next update.
  for (auto& o : options) o.ClearChanges();
}

// ---------------------------------------------------------------------------
// SInfoFields

void SInfoFields::WriteSection(std::ostream& out, const std::string& section) const {
  out << '\n' << '[' << section << ']' << '\n';
  for (const auto& f : fields)
    out << f.name << " = " << (f.Kind() == kInfoMemo ? f.text : f.FormatValue()) << '\n';
}

// The result has one field per definition, in the definitions' order. Values without a definition
// are dropped, and definitions without a value give an unset field. If a name occurs twice among
// the old values, the first is used.
void SInfoFields::MergeDefinitions(const SInfoFieldOptions& definitions, bool convert) {
  std::vector<SInfoField> old;
  // The old values move out first, so they can be searched while the new list is built in fields.
  old.swap(fields);
  fields.reserve(definitions.options.size());
  for (const auto& def : definitions.options) {
    SInfoField field(def.name, def.type);
    const auto it = std::find_if(old.begin(), old.end(),
                                 [&](const SInfoField& f) { return f.name == def.name; });
    if (it != old.end()) {
      if (convert) {
        // The definition's unit goes to the parser, and the field already has the definition's
        // type, which selects how the text is read.
        field.ParseValue(ValueText(*it), def.thirdText);
        if (field.Kind() == kInfoChoice) {
          // The index is looked up by exact text: with choices "a" and "b", "b" gives 1 and "B"
          // stays at -1. The loop runs to the end, so of two equal choices the later one sets the
          // index.
          field.integer = -1;
          for (size_t i = 0; i < def.choices.size(); ++i)
            if (def.choices[i] == field.text) field.integer = static_cast<int32_t>(i);
        }
      } else {
        // The old field is taken whole, its own type included; the definition then contributes
        // only the position.
        field = *it;
      }
    }
    fields.push_back(std::move(field));
  }
}

// Matches by name. An unknown name is appended even when empty, but a known field is replaced only
// by one that has a value, so blanks do not erase what is there.
void SInfoFields::Overlay(const SInfoFields& values) {
  for (const SInfoField& value : values.fields) {
    const auto it = std::find_if(fields.begin(), fields.end(),
                                 [&](const SInfoField& f) { return f.name == value.name; });
    if (it == fields.end())
      fields.push_back(value);
    else if (value.HasValue())
      *it = value;
  }
}

// ---------------------------------------------------------------------------
// Definition texts (need the number parser and list splitting)

void SInfoFieldOption::ParseDefinition(const std::string& text) {
  // Kind() depends on type, so type must be set before this is called, as FromIniText does.
  switch (Kind()) {
    case kInfoText: {
      std::istringstream in(text);
      upperValue = static_cast<double>(ReadValueWithUnitOr(in, "", 255.0L));
      break;
    }
    case kInfoChoice:
    case kInfoChoiceIndex:
      SplitList(text, choices, 0, ",;", "");
      break;
    case kInfoNumber: {
      std::istringstream in(text);
      lowerValue = static_cast<double>(ReadValueWithUnitOr(in, "", 0.0L));
      in >> std::ws;
      // Takes one character, whichever separator it is. Reading at the end of the text sets the
      // stream's error flags, and without the clear() the next read would fail at once.
      in.get();  // the separator
      in.clear();
      upperValue = static_cast<double>(ReadValueWithUnitOr(in, "", 1.0L));
      // A third piece is the numbers' unit ("2,400,K").
      in >> std::ws;
      // For "2,400" the stream is at its end here; once cleared, peek finds no separator and the
      // unit is emptied. For "2,400,K" it finds the comma and the unit becomes "K".
      in.clear();
      if (in.peek() == ',' || in.peek() == ';') {
        in.get();
        std::string unit;
        std::getline(in, unit);
        thirdText = std::string(Trim(unit, " \t\r"));
      } else {
        // Needed when an option is parsed again: the unit of the earlier definition must not
        // remain.
        thirdText.clear();
      }
      break;
    }
    default:
      break;
  }
}

void SInfoFieldOption::FromIniText(const std::string& text) {
  std::istringstream in(text);
  char prefix = 0;
  const long double word = ReadValueWithUnit(in, "", prefix);
  // Infinity and NaN become 0, and the clamp keeps the cast to int64_t defined. Only then are the
  // low 16 bits taken, so 65537 gives type 1.
  const int64_t whole =
      std::isfinite(static_cast<double>(word))
          ? static_cast<int64_t>(std::clamp(word, -1e18L, 1e18L))
          : 0;
  type = static_cast<uint16_t>(whole & 0xFFFF);
  in.clear();
  in >> std::ws;
  in.get();  // the separator
  in.clear();
  std::string rest;
  // With a zero character as delimiter, getline does not stop at line ends, so the whole rest
  // reaches ParseDefinition.
  std::getline(in, rest, '\0');
  ParseDefinition(rest);
}

// ---------------------------------------------------------------------------
// Serial items

namespace {

// The type item of a field or an option: an integer kept in 16 bits.
bool GetTypeItem(const SSerialBlock& item, uint16_t& type) {
  // Only the low 16 bits count, because fields and options write the type differently: 0x8001 is
  // sent as -32767 by a field and as 32769 by an option, and both arrive as 0x8001.
  int32_t v;
  if (!item.GetInt(v)) return false;
  type = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

// The ids 0 to 4 are shared with Deserialize below; a change to one needs the same change in the
// other.
void SInfoField::Serialize(SSerialBlock& block, bool update) const {
  SItemList items;
  if (itemMarkers.Wanted(0, update)) items.push_back(TextItem(0, name));
  if (itemMarkers.Wanted(1, update))
    items.push_back(IntItem(1, static_cast<int32_t>(static_cast<int16_t>(type))));
  if (itemMarkers.Wanted(2, update)) items.push_back(TextItem(2, text));
  if (itemMarkers.Wanted(3, update)) items.push_back(DoubleItem(3, number));
  if (itemMarkers.Wanted(4, update)) items.push_back(IntItem(4, integer));
  STCPIPSerialBlock::PackItems(block, items);
}

// Works item by item, without rollback: when a number cannot be read, the items before it have
// already been applied and those after it are not looked at.
uint32_t SInfoField::Deserialize(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  for (const auto& item : items) {
    switch (item.Id) {
      case 0: name = item.GetText(); break;
      case 1:
        if (!GetTypeItem(item, type)) return itemMarkers.Fail(1, changeWord);
        break;
      case 2: text = item.GetText(); break;
      case 3:
        if (!item.GetDouble(number)) return itemMarkers.Fail(3, changeWord);
        break;
      case 4:
        if (!item.GetInt(integer)) return itemMarkers.Fail(4, changeWord);
        break;
      // An unknown id is passed over without a mark, so additional items from the other side do no
      // harm to the known ones.
      default: continue;
    }
    itemMarkers.Mark(item.Id);
  }
  return changeWord;
}

void SInfoFieldOption::Serialize(SSerialBlock& block, bool update) const {
  SItemList items;
  if (itemMarkers.Wanted(0, update)) items.push_back(TextItem(0, name));
  if (itemMarkers.Wanted(1, update)) items.push_back(IntItem(1, type));
  if (itemMarkers.Wanted(2, update)) {
    // The choices travel as a string list nested in item 2, while the other members are plain text
    // or number items.
    SSerialBlock item(2);
    STCPIPSerialBlock::PackStrings(item, choices);
    items.push_back(std::move(item));
  }
  if (itemMarkers.Wanted(3, update)) items.push_back(TextItem(3, secondText));
  if (itemMarkers.Wanted(4, update)) items.push_back(DoubleItem(4, secondNumber));
  if (itemMarkers.Wanted(5, update)) items.push_back(IntItem(5, secondInteger));
  if (itemMarkers.Wanted(6, update)) items.push_back(DoubleItem(6, lowerValue));
  if (itemMarkers.Wanted(7, update)) items.push_back(DoubleItem(7, upperValue));
  if (itemMarkers.Wanted(8, update)) items.push_back(TextItem(8, thirdText));
  STCPIPSerialBlock::PackItems(block, items);
}

uint32_t SInfoFieldOption::Deserialize(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  for (const auto& item : items) {
    switch (item.Id) {
      case 0: name = item.GetText(); break;
      case 1:
        if (!GetTypeItem(item, type)) return itemMarkers.Fail(1, changeWord);
        break;
      case 2: {
        // Unpacked into a local list first, so a failure leaves the present choices as they were.
        std::vector<std::string> list;
        if (!STCPIPSerialBlock::UnpackStrings(item, list)) return itemMarkers.Fail(2, changeWord);
        choices = std::move(list);
        break;
      }
      case 3: secondText = item.GetText(); break;
      case 4:
        if (!item.GetDouble(secondNumber)) return itemMarkers.Fail(4, changeWord);
        break;
      case 5:
        if (!item.GetInt(secondInteger)) return itemMarkers.Fail(5, changeWord);
        break;
      case 6:
        if (!item.GetDouble(lowerValue)) return itemMarkers.Fail(6, changeWord);
        break;
      case 7:
        if (!item.GetDouble(upperValue)) return itemMarkers.Fail(7, changeWord);
        break;
      case 8: thirdText = item.GetText(); break;
      default: continue;
    }
    itemMarkers.Mark(item.Id);
  }
  return changeWord;
}

namespace {

// Writes a list of records: all of them, or the changed ones with their
// index.
template <class Record>
void SerializeList(SSerialBlock& block, bool update, const std::vector<Record>& records,
                   const SItemStates& markers) {
  SItemList items;
  // When the count is to be sent, the whole list goes with it, each record in full: for two
  // records the ids run 0, 2, 2. Otherwise only changed records go, each behind its index: if just
  // record 3 changed, item 1 holds 3 and item 2 its changed members.
  if (markers.Wanted(0, update)) {
    items.push_back(UIntItem(0, static_cast<uint32_t>(records.size())));
    for (const auto& r : records) {
      SSerialBlock item(2);
      r.Serialize(item, false);
      items.push_back(std::move(item));
    }
  } else {
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i].changeWord == 0) continue;
      items.push_back(UIntItem(1, static_cast<uint32_t>(i)));
      SSerialBlock item(2);
      records[i].Serialize(item, true);
      items.push_back(std::move(item));
    }
  }
  STCPIPSerialBlock::PackItems(block, items);
}

// Applies a list block. A count larger than the records that follow it is
// refused before it sizes the list.
template <class Record>
int32_t DeserializeList(const SSerialBlock& block, std::vector<Record>& records,
                        SItemStates& markers, int32_t& changeWord) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  const SItemCounts recordCounts(items, 0, 2);
  // No record is addressed yet: a record item that arrives before a count or an index is skipped.
  // 64 bits hold every 32-bit index without turning negative.
  int64_t cursor = -1;
  bool resized = false;
  for (size_t k = 0; k < items.size(); ++k) {
    const auto& item = items[k];
    switch (item.Id) {
      case 0: {
        uint32_t count;
        if (!item.GetUInt(count)) return markers.Fail(0, changeWord);
        if (!recordCounts.Fits(k, count)) return markers.Fail(0, changeWord);
        // Records that remain after the resize keep their contents, and the items that follow are
        // applied on top of them.
        records.resize(count);
        cursor = 0;
        markers.Mark(0);
        resized = true;
        break;
      }
      case 1: {
        uint32_t index;
        if (!item.GetUInt(index)) return markers.Fail(1, changeWord);
        // After a count, records are filled in sequence from 0 and index items no longer move the
        // cursor, though they must still be readable.
        if (!resized) cursor = index;
        break;
      }
      case 2:
        // An index past the end is not an error; its record is skipped. The cursor then moves on
        // after each applied record, so several records can follow one index.
        if (cursor >= 0 && cursor < static_cast<int64_t>(records.size())) {
          const int32_t answer = records[static_cast<size_t>(cursor)].Deserialize(item);
          markers.Set(2, answer);
          // A failed record stays visible in the list's answer.
          changeWord = 1 | (answer & static_cast<int32_t>(kChangeFailed));
          ++cursor;
        }
        break;
      default:
        break;
    }
  }
  return changeWord;
}

}  // namespace

void SInfoFields::Serialize(SSerialBlock& block, bool update) const {
  SerializeList(block, update, fields, itemMarkers);
}

uint32_t SInfoFields::Deserialize(const SSerialBlock& block) {
  return DeserializeList(block, fields, itemMarkers, changeWord);
}

void SInfoFieldOptions::Serialize(SSerialBlock& block, bool update) const {
  SerializeList(block, update, options, itemMarkers);
}

uint32_t SInfoFieldOptions::Deserialize(const SSerialBlock& block) {
  return DeserializeList(block, options, itemMarkers, changeWord);
}

// ---------------------------------------------------------------------------
// Ini sections

namespace {

// True when key is name, "_" and a decimal index.
bool IsNumberedKey(const std::string& key, const std::string& name) {
  // Asking for two characters more than the name guarantees at least one digit, since all_of is
  // true for an empty range. For the name "Note", "Note_12" matches, but "Note_" and "Note_a" do
  // not.
  if (key.size() < name.size() + 2 || key.compare(0, name.size(), name) != 0 ||
      key[name.size()] != '_')
    return false;
  return std::all_of(key.begin() + static_cast<std::ptrdiff_t>(name.size()) + 1, key.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Replaces the present fields. Each key becomes a field of type 0 holding raw text, except
// multi-line ones, which become memos; the other kinds come later, from a converting
// MergeDefinitions.
void SInfoFields::LoadFromIni(SIniFileEx& ini, const std::string& section) {
  std::vector<std::string> keys;
  IniReadSection(ini, section, keys);
  fields.clear();
  for (const auto& key : keys) {
    SInfoField f(key, 0);
    f.text = ini.ReadString(section, key, "");
    fields.push_back(std::move(f));
  }
  // Multi-line values: the marker field takes the joined lines, the keys of
  // its lines go.
  for (;;) {
    // Each round turns one marker field into a memo, and memos are not matched again, so the loop
    // ends even if the joined text itself equals the marker.
    auto it = std::find_if(fields.begin(), fields.end(), [](const SInfoField& f) {
      return f.text == "**T**" && f.Kind() != kInfoMemo;
    });
    if (it == fields.end()) break;
    // A copy, because erase_if below moves the elements that the iterator refers to while the name
    // is still being compared.
    const std::string name = it->name;
    it->text = IniReadString(ini, section, name);
    it->type = kInfoMemo;
    // Memos are spared, so a field converted in an earlier round survives even if its own name
    // looks like a numbered line of this one.
    std::erase_if(fields, [&](const SInfoField& f) {
      return f.Kind() != kInfoMemo && IsNumberedKey(f.name, name);
    });
  }
}

void SInfoFields::SaveToIni(SIniFileEx& ini, const std::string& section) const {
  // Erasing first removes the keys of fields that no longer exist, and numbered lines left over
  // from a longer memo.
  ini.EraseSection(section);
  for (const auto& f : fields) {
    if (f.Kind() == kInfoMemo) IniWriteText(ini, section, f.name, f.text);
    else
      IniWriteString(ini, section, f.name, f.StoredText());
  }
}
// Gives one message per unreadable field, in field order, and an empty list when there are none.
// It only reports; the fields stay as they are.
std::vector<std::string> SInfoFields::UnreadableValues() const {
  std::vector<std::string> out;
  for (const auto& f : fields) {
    if (!f.Unreadable()) continue;
    // A choice's text is the lab's own words and is written as it stands.
    const char* why = f.Kind() == kInfoNumber ? "does not read whole as a number; it is left empty"
                      : f.Kind() == kInfoChoice
                          ? "is none of its choices; it is written as it stands"
                          : "is no index of a choice; it is left empty";
    out.push_back("\"" + f.name + "\" = \"" + f.text + "\" " + why);
  }
  return out;
}

// ---------------------------------------------------------------------------
// TDMS

std::string SInfoFields::WriteTdmsProperties() const {
  // Every value is written as a string property, numbers included, and an unreadable number or
  // index becomes an empty string. The result is the properties back to back, without a count in
  // front.
  std::string out;
  for (const auto& f : fields)
    out += MakeTdmsStringProperty(f.name, f.Kind() == kInfoMemo ? f.text : f.FormatValue());
  return out;
}
