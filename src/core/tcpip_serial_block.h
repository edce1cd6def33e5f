#pragma once
// The message of the link. Its item part (SSerialBlock) holds a packed item
// list, its SDataBlock part the header and the payload actually sent:
//   int32 holder id, int32 total item length (sum of 8 + item length),
//   then per item: int32 id, int32 length, the bytes (all little-endian).
// The static members pack and unpack item lists and vectors for any item.
#include "core/data_block.h"
#include "core/serial_block.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Packs items straight into a holder's bytes, in the layout PackItems gives
// a list: a long run of small items (a channel's states) needs no item
// object each.
class SItemPacker {
public:
  explicit SItemPacker(int32_t holderId);
  void Reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }
  void Add(int32_t id, std::string_view bytes);
  void Add(const SSerialBlock& item) { Add(item.Id, item.Bytes); }
  void AddInt(int32_t id, int32_t value);
  // The target's bytes become the packed items; the packer is left empty.
  void Finish(SSerialBlock& target);

private:
  std::string out_;
};

class STCPIPSerialBlock : public SSerialBlock, public SDataBlock {
public:
  explicit STCPIPSerialBlock(int code = tcpUndefined);
  ~STCPIPSerialBlock() override;

  // --- item lists ------------------------------------------------------
  // Replaces target's bytes with the packed list; the payload starts with
  // target's own id.
  static void PackItems(SSerialBlock& target, const SItemList& items);
  // Clears items and fills them from source's bytes; sets source's id from
  // the payload. Never fails: stops at the first item that runs past the end.
  static void UnpackItems(SSerialBlock& source, SItemList& items);
  // As above without touching the source (its id is returned through id when
  // given).
  static void UnpackItems(const SSerialBlock& source, SItemList& items, int32_t* id = nullptr);
  static void UnpackItems(std::string_view bytes, SItemList& items, int32_t* id = nullptr);

  // --- vectors (count item -1, then elements 0..count-1) -----------------
  static void PackStrings(SSerialBlock& target, const std::vector<std::string>& v);
  static void PackDoubles(SSerialBlock& target, const std::vector<double>& v);
  static void PackInts(SSerialBlock& target, const std::vector<int32_t>& v);
  // The vector is not cleared first. A count item larger than the elements
  // present (or negative) is cut to what is there, and element ids grow the
  // vector only up to the number of elements present. Always true.
  static bool UnpackStrings(const SSerialBlock& source, std::vector<std::string>& v);
  // False when an element item is too short (elements read so far stay).
  static bool UnpackDoubles(const SSerialBlock& source, std::vector<double>& v, bool allowResize);
  static bool UnpackInts(const SSerialBlock& source, std::vector<int32_t>& v, bool allowResize);

  // --- the message as a whole ------------------------------------------
  // A message from a received block: code, window handle and tag copied, the
  // block's payload becomes the packed item bytes; own payload stays empty.
  static std::unique_ptr<STCPIPSerialBlock> FromDataBlock(const SDataBlock& block);

  // Packs Items into the message's bytes (own id first).
  void PackItems() { PackItems(*this, Items); }
  // Unpacks the message's bytes into Items.
  void UnpackItems() { UnpackItems(*this, Items); }

  // Payload = copy of the packed bytes, then WriteHeader. Returns *this.
  // Throws SError when the bytes exceed SDataBlock::kMaxPayloadLength or
  // memory runs out: the caller (the sender) logs it; nothing is sent.
  STCPIPSerialBlock& BuildDataBlock();
  STCPIPSerialBlock& BuildDataBlockFor(int32_t clientId);
  // Payload = the text as it is, instead of an item list; throws as above.
  STCPIPSerialBlock& BuildDataBlockFromStream(std::string_view text);
  // The same without a copy: the bytes are shared with whoever else holds them.
  STCPIPSerialBlock& BuildDataBlockSharing(std::shared_ptr<const std::string> bytes);

  // One-shot constructors: list built, packed and the block built (they
  // throw as BuildDataBlock does).
  static std::unique_ptr<STCPIPSerialBlock> WithText(int code, int32_t id, std::string_view text);
  static std::unique_ptr<STCPIPSerialBlock> WithInt(int code, int32_t id, int32_t value);
  static std::unique_ptr<STCPIPSerialBlock> WithDouble(int code, int32_t id, double value);
  static std::unique_ptr<STCPIPSerialBlock> WithLongDouble(int code, int32_t id, long double value);
  static std::unique_ptr<STCPIPSerialBlock> WithIntAndText(int code, int32_t id1, int32_t value,
                                                           int32_t id2, std::string_view text);
  static std::unique_ptr<STCPIPSerialBlock> WithTwoTexts(int code, int32_t id1, std::string_view text1,
                                                         int32_t id2, std::string_view text2);
  // The 4 bytes of the integer alone, no item list.
  static std::unique_ptr<STCPIPSerialBlock> WithRawInt(int code, int32_t value);

  // Readers; each unpacks the message's bytes first and never throws.
  bool ReadInt(int32_t id, int32_t& value);
  bool ReadIntAndItem(int32_t id1, int32_t& value, int32_t id2, SSerialBlock& item);
  // The same read from packed bytes (a received block's payload) in place:
  // no message, no item list.
  static bool ReadIntAndItem(std::string_view bytes, int32_t id1, int32_t& value, int32_t id2,
                             SSerialBlock& item);
  bool ReadIntAndText(int32_t id1, int32_t& value, int32_t id2, std::string& text);
  bool ReadTwoTexts(int32_t id1, std::string& text1, int32_t id2, std::string& text2);

  // The payload, the packed bytes and the item list.
  std::size_t HeldBytes() const override;
  // Drops the item list and the packed bytes (the payload is their copy).
  void KeepOnlyWhatIsSent() override;

  SItemList Items;  // the list the sender builds or the receiver unpacks
};
