#pragma once
// Serial items: SSerialBlock is one item, an id and a byte string, with
// typed values in little-endian form. Lists of items are packed by
// STCPIPSerialBlock (tcpip_serial_block.h).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class SSerialBlock {
public:
  SSerialBlock() = default;
  explicit SSerialBlock(int32_t id, std::string bytes = {}) : Id(id), Bytes(std::move(bytes)) {}

  int32_t Id = 0;
  std::string Bytes;  // raw bytes, may hold zeros

  // Typed values: the item's bytes become exactly the value's bytes.
  void SetInt(int32_t v);
  void SetUInt(uint32_t v);
  void SetLong(int32_t v);
  void SetULong(uint32_t v);
  void SetDouble(double v);
  // 10-byte x87 extended real, converted field by field.
  void SetLongDouble(long double v);
  void SetText(std::string_view text) { Bytes.assign(text.data(), text.size()); }

  // False (value untouched) when the item is too short; extra bytes ignored.
  bool GetInt(int32_t& v) const;
  bool GetUInt(uint32_t& v) const;
  bool GetLong(int32_t& v) const;
  bool GetULong(uint32_t& v) const;
  bool GetDouble(double& v) const;
  bool GetLongDouble(long double& v) const;
  const std::string& GetText() const { return Bytes; }
};

using SItemList = std::vector<SSerialBlock>;

// Typed item constructors for building lists in one expression.
SSerialBlock IntItem(int32_t id, int32_t v);
SSerialBlock UIntItem(int32_t id, uint32_t v);
SSerialBlock DoubleItem(int32_t id, double v);
SSerialBlock LongDoubleItem(int32_t id, long double v);
SSerialBlock TextItem(int32_t id, std::string_view text);

// 10-byte extended-real conversion used by the typed items.
void EncodeLongDouble(long double v, unsigned char out[10]);
long double DecodeLongDouble(const unsigned char in[10]);
