#pragma once
// A device's configuration keys declared once, as rows: name, the value used
// when the configuration has none, help, how the value reads, where it goes
// and what follows it. One reader works from the table, so every key of a
// kind is parsed, clamped, stored and shown one way:
//
//   static const SConfigKeyRow<SFoo> kKeys[] = {
//       {.Name = "Interface", .Default = "COMMON", .Help = "NIVISA / EMVISA / COMMON",
//        .Kind = SConfigKeyKind::kInterface, .Target = &SFoo::interface_,
//        .Choices = kInterfaces, .FallBack = "EMVISA"},
//       {.Name = "Delay", .Default = "0 s", .Help = "Delay, s",
//        .Kind = SConfigKeyKind::kNumber, .Target = &SFoo::delay_, .Unit = "s"},
//   };
//   if (SConfigKey* key = DefineTableKey(*this, std::span(kKeys), name, value)) return key;
//
// Units, defaults and helps may hold placeholders ("{length}") that the
// caller's substitutions replace, for keys whose unit follows another key.
// A row whose record is not the device itself (settings kept under a lock)
// is stored through the caller's update function.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/units.h"
#include "framework/device.h"
#include "framework/property_rows.h"

enum class SConfigKeyKind : uint8_t {
  kChoice,     // one of Choices (exact text), else the FallBack choice; stores its Code or text
  kInterface,  // a choice whose text is also the device's first interface module
  kNumber,     // a number with Unit (prefixes allowed), else FallBackNumber; shown with FormatMode
  kText,       // the text as it stands
  kCustom,     // read by the row's Read function, which returns the shown text
};

// A choice of a kChoice or kInterface key and the code it stores (a key
// into a number or bit word): {"Gauss", 0}, {"Tesla", 1}.
struct SConfigKeyChoice {
  std::string_view Text;
  uint32_t Code = 0;
};

template <class Owner, class Record = Owner>
struct SConfigKeyRow {
  using Member =
      std::variant<std::monostate, double Record::*, std::atomic<double> Record::*,
                   uint8_t Record::*, uint16_t Record::*, int32_t Record::*, std::string Record::*>;
  std::string_view Name = {};
  // The configuration's value when the file has none; read at construction
  // by ReadTableKeys unless ReadAtStart is false.
  std::string_view Default = {};
  std::string_view Help = {};
  SConfigKeyKind Kind = SConfigKeyKind::kText;
  Member Target = {};
  // A name that only contains Name matches too (keys read as "<Name>..." by old files).
  bool MatchPart = false;
  bool ReadAtStart = true;
  // kChoice and kInterface.
  std::span<const SConfigKeyChoice> Choices = {};
  // The choice taken for any other text (kChoice: the first choice when empty).
  std::string_view FallBack = {};
  // kChoice into a bit word: the bits the choices own; the other bits stay.
  uint32_t Mask = 0;
  // kNumber.
  std::string_view Unit = {};
  double FallBackNumber = 0.0;
  // How the number is shown: FormatWithPrefix's mode and digits.
  int FormatMode = 1;
  int FormatDigits = -7;
  bool Absolute = false;
  double Lowest = -std::numeric_limits<double>::infinity();
  double Highest = std::numeric_limits<double>::infinity();
  // kCustom: stores what text says and returns the value shown.
  std::string (Owner::*Read)(const std::string& text) = nullptr;
  // After the value is stored.
  void (Owner::*After)() = nullptr;
};

// The texts of the placeholders ("{length}") in units, defaults and helps.
using SConfigKeySubstitutions = SPlaceTexts;

// The buses a text instrument's "Interface" key offers.
inline constexpr SConfigKeyChoice kTextInterfaces[] = {{"NIVISA"}, {"EMVISA"}, {"COMMON"}};

// The "Interface" key of a text instrument: one of choices (kTextInterfaces
// unless the device reaches more buses), any other text is fallBack; a name
// that only contains "Interface" matches too. The device's first interface
// module follows the key.
template <class Owner>
SConfigKeyRow<Owner> InterfaceKeyRow(std::string Owner::*member, std::string_view def,
                                     std::string_view fallBack,
                                     std::span<const SConfigKeyChoice> choices = kTextInterfaces) {
  return {.Name = "Interface",
          .Default = def,
          .Help = "NIVISA / EMVISA / COMMON",
          .Kind = SConfigKeyKind::kInterface,
          .Target = member,
          .MatchPart = true,
          .Choices = choices,
          .FallBack = fallBack};
}

namespace config_key_table {

inline std::string Substitute(std::string_view text, SConfigKeySubstitutions substitutions) {
  return FillPlaces(text, substitutions);
}
bool Matches(std::string_view rowName, bool part, std::string_view name);
// The choice a text makes: the exact match, else fallBack's, else the first.
const SConfigKeyChoice* Choose(std::span<const SConfigKeyChoice> choices, std::string_view text,
                               std::string_view fallBack);
// The number a text gives, after the row's clamps.
double ReadNumber(std::string_view text, std::string_view unit, double fallBack, bool absolute,
                  double lowest, double highest = std::numeric_limits<double>::infinity());
// The device's first interface module becomes type.
void UseInterfaceModule(SDevice& device, const std::string& type);

template <class Record, class V>
void Store(Record& record, V Record::*member, uint32_t mask, const SConfigKeyChoice* choice,
           double number, const std::string& text, SConfigKeyKind kind) {
  if constexpr (std::is_same_v<V, std::string>) {
    record.*member = choice ? std::string(choice->Text) : text;
  } else if constexpr (std::is_same_v<V, double> || std::is_same_v<V, std::atomic<double>>) {
    record.*member = number;
  } else if (choice) {
    const auto code = static_cast<V>(choice->Code);
    record.*member = mask ? static_cast<V>((record.*member & ~static_cast<V>(mask)) | code) : code;
  } else if (kind == SConfigKeyKind::kNumber) {
    record.*member = static_cast<V>(number);
  }
}

}  // namespace config_key_table

// The row of name, none when the table has none.
template <class Owner, class Record>
const SConfigKeyRow<Owner, Record>* FindTableKey(std::span<const SConfigKeyRow<Owner, Record>> rows,
                                                 std::string_view name) {
  for (const auto& row : rows)
    if (config_key_table::Matches(row.Name, row.MatchPart, name)) return &row;
  return nullptr;
}

// Defines the key of name through its row: reads value, stores it (through
// update for a record other than the owner), runs the row's After and
// defines the key with its help and the value as stored. None when no row
// has the name.
template <class Owner, class Record>
SConfigKey* DefineTableKey(Owner& owner, std::span<const SConfigKeyRow<Owner, Record>> rows,
                           std::string_view name, std::string_view value,
                           const std::function<void(const std::function<void(Record&)>&)>& update,
                           SConfigKeySubstitutions substitutions = {}) {
  const SConfigKeyRow<Owner, Record>* row = FindTableKey(rows, name);
  if (!row) return nullptr;
  using namespace config_key_table;
  const std::string text(value);
  const std::string unit = Substitute(row->Unit, substitutions);
  std::string shown = text;
  const SConfigKeyChoice* choice = nullptr;
  double number = 0.0;
  switch (row->Kind) {
    case SConfigKeyKind::kChoice:
    case SConfigKeyKind::kInterface:
      choice = Choose(row->Choices, text, row->FallBack);
      shown = choice ? std::string(choice->Text) : std::string(row->FallBack);
      break;
    case SConfigKeyKind::kNumber:
      number =
          ReadNumber(text, unit, row->FallBackNumber, row->Absolute, row->Lowest, row->Highest);
      shown = FormatWithPrefix(number, unit, row->FormatMode, row->FormatDigits, true);
      break;
    case SConfigKeyKind::kText: break;
    case SConfigKeyKind::kCustom: shown = (owner.*(row->Read))(text); break;
  }
  if (!std::holds_alternative<std::monostate>(row->Target)) {
    update([&](Record& record) {
      std::visit(
          [&](auto member) {
            if constexpr (!std::is_same_v<decltype(member), std::monostate>)
              Store(record, member, row->Mask, choice, number, shown, row->Kind);
          },
          row->Target);
    });
  }
  if (row->Kind == SConfigKeyKind::kInterface) UseInterfaceModule(owner, shown);
  if (row->After) (owner.*(row->After))();
  return owner.SDevice::DefineConfigKey(name, shown, Substitute(row->Help, substitutions));
}

// The same for rows whose members are the owner's own.
template <class Owner>
SConfigKey* DefineTableKey(Owner& owner, std::span<const SConfigKeyRow<Owner, Owner>> rows,
                           std::string_view name, std::string_view value,
                           SConfigKeySubstitutions substitutions = {}) {
  return DefineTableKey<Owner, Owner>(
      owner, rows, name, value, [&owner](const std::function<void(Owner&)>& f) { f(owner); },
      substitutions);
}

// Reads every row marked ReadAtStart from the device's section, in table
// order, through the device's DefineConfigKey; substitutions are taken
// anew for each row, so a row's default may follow an earlier row.
template <class Owner, class Record>
void ReadTableKeys(Owner& owner, std::span<const SConfigKeyRow<Owner, Record>> rows,
                   SIniFileEx* ini,
                   const std::function<std::string(std::string_view)>& substitute = {}) {
  for (const auto& row : rows)
    if (row.ReadAtStart)
      owner.ReadConfigKey(ini, row.Name,
                          substitute ? substitute(row.Default) : std::string(row.Default));
}
