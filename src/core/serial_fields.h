#pragma once
// The flat items of a serial object declared once, as a table: item id,
// member, how the item codes it, the change bits it sets when it arrives and
// a cap on what a peer may send. One writer and one reader work from the
// table, so the bytes of every such item are written and read one way:
//
//   std::span<const SItemField<SFoo>> SFoo::ItemFields() {
//     static const SItemField<SFoo> kFields[] = {
//         TextField<SFoo>(kItemName, &SFoo::name_, kBitNames),
//         IntField<SFoo>(kItemCount, &SFoo::count_, kBitValue, 100),
//     };
//     return kFields;
//   }
//
// Nested objects and lists stay with their owner; the table carries the
// plain values.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/item_states.h"
#include "core/serial_block.h"
#include "core/tcpip_serial_block.h"

// How an item codes its member.
enum class SFieldKind : uint8_t {
  kText,        // the bytes as they are
  kInt,         // 4-byte signed (also into int8/uint8 members, which take the low byte)
  kUInt,        // 4-byte unsigned (also into uint8 members)
  kFlag,        // 4-byte signed; any non-zero value reads as 1
  kDouble,      // 8-byte IEEE double
  kLongDouble,  // 10-byte extended real
  kTexts,       // a packed string list (count item -1, then the lines)
};

template <class T>
struct SItemField {
  using Member =
      std::variant<std::string T::*, int32_t T::*, uint32_t T::*, int8_t T::*, uint8_t T::*,
                   double T::*, long double T::*, std::vector<std::string> T::*>;
  int32_t Id;
  SFieldKind Kind;
  Member Target;
  // Change bits a received item adds to its owner's word.
  uint32_t Bits = 0;
  // From a peer: texts at most Cap bytes, lists at most Cap lines, integers
  // 0..Cap; 0 puts no cap on the item.
  uint32_t Cap = 0;
  // False for an item that is read but never written.
  bool Sent = true;
};

// The field, read from peers but never written.
template <class T>
SItemField<T> ReceivedOnly(SItemField<T> field) {
  field.Sent = false;
  return field;
}

template <class T, class M>
SItemField<T> TextField(int32_t id, M T::*member, uint32_t bits = 0, uint32_t cap = 0) {
  return {id, SFieldKind::kText, member, bits, cap};
}
template <class T, class M>
SItemField<T> IntField(int32_t id, M T::*member, uint32_t bits = 0, uint32_t cap = 0) {
  return {id, SFieldKind::kInt, member, bits, cap};
}
template <class T, class M>
SItemField<T> UIntField(int32_t id, M T::*member, uint32_t bits = 0, uint32_t cap = 0) {
  return {id, SFieldKind::kUInt, member, bits, cap};
}
template <class T, class M>
SItemField<T> FlagField(int32_t id, M T::*member, uint32_t bits = 0) {
  return {id, SFieldKind::kFlag, member, bits, 0};
}
template <class T>
SItemField<T> DoubleField(int32_t id, double T::*member, uint32_t bits = 0) {
  return {id, SFieldKind::kDouble, member, bits, 0};
}
template <class T>
SItemField<T> LongDoubleField(int32_t id, long double T::*member, uint32_t bits = 0) {
  return {id, SFieldKind::kLongDouble, member, bits, 0};
}
template <class T>
SItemField<T> TextsField(int32_t id, std::vector<std::string> T::*member, uint32_t bits = 0,
                         uint32_t cap = 0) {
  return {id, SFieldKind::kTexts, member, bits, cap};
}

// The table-independent halves, on one value at a time.
namespace serial_fields {

// A scalar member's value as the item codes it.
template <class V>
void WriteValue(SFieldKind kind, const V& value, SSerialBlock& item) {
  if constexpr (std::is_same_v<V, std::string>) {
    item.SetText(value);
  } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    STCPIPSerialBlock::PackStrings(item, value);
  } else if constexpr (std::is_same_v<V, double>) {
    item.SetDouble(value);
  } else if constexpr (std::is_same_v<V, long double>) {
    item.SetLongDouble(value);
  } else if (kind == SFieldKind::kUInt) {
    item.SetUInt(static_cast<uint32_t>(value));
  } else {
    item.SetInt(static_cast<int32_t>(value));
  }
}

// Reads item into value; false (value untouched) when the item is too short
// or over its cap.
bool ReadText(const SSerialBlock& item, uint32_t cap, std::string& value);
bool ReadTexts(const SSerialBlock& item, uint32_t cap, std::vector<std::string>& value);
// The item's 4 bytes, checked against the cap; as signed or unsigned per kind.
bool ReadInteger(const SSerialBlock& item, SFieldKind kind, uint32_t cap, int64_t& value);

template <class V>
bool ReadValue(const SSerialBlock& item, SFieldKind kind, uint32_t cap, V& value) {
  if constexpr (std::is_same_v<V, std::string>) {
    return ReadText(item, cap, value);
  } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    return ReadTexts(item, cap, value);
  } else if constexpr (std::is_same_v<V, double>) {
    return item.GetDouble(value);
  } else if constexpr (std::is_same_v<V, long double>) {
    return item.GetLongDouble(value);
  } else {
    int64_t v = 0;
    if (!ReadInteger(item, kind, cap, v)) return false;
    value = static_cast<V>(kind == SFieldKind::kFlag ? (v != 0 ? 1 : 0) : v);
    return true;
  }
}

}  // namespace serial_fields

// The field of id in fields; none when id is not a flat item.
template <class T>
const SItemField<T>* FindItemField(std::span<const SItemField<T>> fields, int32_t id) {
  for (const auto& field : fields)
    if (field.Id == id) return &field;
  return nullptr;
}

// Writes the field into item (whose id is the field's).
template <class T>
void WriteItemField(const SItemField<T>& field, const T& object, SSerialBlock& item) {
  item.Id = field.Id;
  std::visit([&](auto member) { serial_fields::WriteValue(field.Kind, object.*member, item); },
             field.Target);
}

// Appends the item of every field that states want (all, or only the
// changed ones), in table order.
template <class T>
void WriteItemFields(std::span<const SItemField<T>> fields, const T& object,
                     const SItemStates& states, bool changedOnly, SItemList& items) {
  for (const auto& field : fields)
    if (field.Sent && states.Wanted(field.Id, changedOnly))
      WriteItemField(field, object, items.emplace_back());
}

// What ReadItemField did with an item.
enum class SFieldRead : uint8_t {
  kNotField,  // no field has its id: the owner reads it
  kRead,      // stored, marked changed, its bits added
  kFailed,    // too short or over its cap: member untouched, item marked failed
};

// Reads item through the table into object: marks its state and adds the
// field's bits to bits, or marks it failed and adds kChangeFailed.
template <class T, class Word>
SFieldRead ReadItemField(std::span<const SItemField<T>> fields, T& object, const SSerialBlock& item,
                         SItemStates& states, Word& bits) {
  const SItemField<T>* field = FindItemField(fields, item.Id);
  if (!field) return SFieldRead::kNotField;
  const bool ok = std::visit(
      [&](auto member) {
        return serial_fields::ReadValue(item, field->Kind, field->Cap, object.*member);
      },
      field->Target);
  if (!ok) {
    states.Fail(item.Id, bits);
    return SFieldRead::kFailed;
  }
  states.Mark(item.Id);
  bits |= static_cast<Word>(field->Bits);
  return SFieldRead::kRead;
}
