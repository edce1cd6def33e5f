#include "core/data_block.h"

#include "core/serial_block.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

void PutI32(uint8_t* p, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[2] = static_cast<uint8_t>(u >> 16);
  p[3] = static_cast<uint8_t>(u >> 24);
}

uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

}  // namespace

// ---------------------------------------------------------------------------
// SDataBlock

SDataBlock::SDataBlock(int code) : Code(static_cast<int8_t>(code)) {
  header_[0] = 'B';
  header_[1] = 'E';
}

SDataBlock::~SDataBlock() = default;

void SDataBlock::WriteHeader() {
  header_.fill(0);
  header_[0] = 'B';
  header_[1] = 'E';
  header_[2] = static_cast<uint8_t>(Code);
  PutI32(&header_[6], Reserved);
  PutI32(&header_[10], static_cast<int32_t>(payloadLength_));
  PutI32(&header_[14], WindowHandle);
  PutI32(&header_[18], Tag);
}

bool SDataBlock::ParseHeader(const void* bytes, std::size_t count) {
  if (bytes == nullptr || count < kHeaderSize) return false;
  const auto* h = static_cast<const uint8_t*>(bytes);
  if (h[0] != 'B' && h[0] != 'E') return false;
  const uint32_t length = GetU32(h + 10);
  if (length > kMaxPayloadLength) return false;
  std::memcpy(header_.data(), h, kHeaderSize);
  Code = static_cast<int8_t>(h[2]);
  Reserved = static_cast<int32_t>(GetU32(h + 6));
  WindowHandle = static_cast<int32_t>(GetU32(h + 14));
  Tag = static_cast<int32_t>(GetU32(h + 18));
  FreePayload();
  if (length > 0) {
    payload_.reset(new (std::nothrow) char[length]);
    if (!payload_) return false;
    payloadLength_ = length;
  }
  return Code >= tcpUndefined && Code <= tcpLastMessage;
}

void SDataBlock::SetHeaderWord18(int32_t tag) {
  Tag = tag;
  PutI32(&header_[18], tag);
}

void SDataBlock::CopyHeaderFields(const SDataBlock& other) {
  Code = other.Code;
  WindowHandle = other.WindowHandle;
  Tag = other.Tag;
}

bool SDataBlock::SetPayload(const void* bytes, std::size_t count) {
  FreePayload();
  if (count == 0) return true;
  if (count > kMaxPayloadLength) return false;
  payload_.reset(new (std::nothrow) char[count]);
  if (!payload_) return false;
  std::memcpy(payload_.get(), bytes, count);
  payloadLength_ = static_cast<uint32_t>(count);
  return true;
}

void SDataBlock::FreePayload() {
  payload_.reset();
  payloadLength_ = 0;
}

// ---------------------------------------------------------------------------
// STCPIPSerialBlock: the message as a whole

STCPIPSerialBlock::STCPIPSerialBlock(int code) : SSerialBlock(0), SDataBlock(code) {}

STCPIPSerialBlock::~STCPIPSerialBlock() = default;

std::unique_ptr<STCPIPSerialBlock> STCPIPSerialBlock::FromDataBlock(const SDataBlock& block) {
  auto m = std::make_unique<STCPIPSerialBlock>(block.Code);
  m->CopyHeaderFields(block);
  if (block.Payload() && block.PayloadLength() > 0) m->Bytes.assign(block.Payload(), block.PayloadLength());
  return m;
}

STCPIPSerialBlock& STCPIPSerialBlock::BuildDataBlock() {
  SetPayload(Bytes.data(), Bytes.size());
  WriteHeader();
  return *this;
}

STCPIPSerialBlock& STCPIPSerialBlock::BuildDataBlockFor(int32_t clientId) {
  TargetClient = clientId;
  return BuildDataBlock();
}

STCPIPSerialBlock& STCPIPSerialBlock::BuildDataBlockFromStream(std::string_view text) {
  SetPayload(text.data(), text.size());
  WriteHeader();
  return *this;
}

namespace {

std::unique_ptr<STCPIPSerialBlock> Build(int code, SItemList items) {
  auto m = std::make_unique<STCPIPSerialBlock>(code);
  m->Items = std::move(items);
  m->PackItems();
  m->Tag = 0;
  m->Reserved = 0;
  m->WindowHandle = 0;
  m->BuildDataBlock();
  return m;
}

}  // namespace

std::unique_ptr<STCPIPSerialBlock> STCPIPSerialBlock::WithText(int code, int32_t id, std::string_view text) {
  return Build(code, {TextItem(id, text)});
}

std::unique_ptr<STCPIPSerialBlock> STCPIPSerialBlock::WithInt(int code, int32_t id, int32_t value) {
  return Build(code, {IntItem(id, value)});
}

std::unique_ptr<STCPIPSerialBlock> STCPIPSerialBlock::WithDouble(int code, int32_t id, double value) {
  return Build(code, {DoubleItem(id, value)});
}

std::unique_ptr<STCPIPSerialBlock> STCPIPSerialBlock::WithLongDouble(int code, int32_t id, long double value) {
  return Build(code, {LongDoubleItem(id, value)});
}

std::unique_ptr<STCPIPSerialBlock> STCPIPSerialBlock::WithIntAndText(int code, int32_t id1, int32_t value,
                                                                     int32_t id2, std::string_view text) {
  return Build(code, {IntItem(id1, value), TextItem(id2, text)});
}

std::unique_ptr<STCPIPSerialBlock> STCPIPSerialBlock::WithTwoTexts(int code, int32_t id1, std::string_view text1,
                                                                   int32_t id2, std::string_view text2) {
  return Build(code, {TextItem(id1, text1), TextItem(id2, text2)});
}

std::unique_ptr<STCPIPSerialBlock> STCPIPSerialBlock::WithRawInt(int code, int32_t value) {
  auto m = std::make_unique<STCPIPSerialBlock>(code);
  m->SetInt(value);  // the message's bytes are the integer alone
  m->BuildDataBlock();
  return m;
}

bool STCPIPSerialBlock::ReadInt(int32_t id, int32_t& value) {
  UnpackItems();
  for (const auto& it : Items)
    if (it.Id == id) return it.GetInt(value);
  return false;
}

bool STCPIPSerialBlock::ReadIntAndItem(int32_t id1, int32_t& value, int32_t id2, SSerialBlock& item) {
  UnpackItems();
  int taken = 0;
  for (const auto& it : Items) {
    if (it.Id == id1) {
      if (!it.GetInt(value)) return false;
      ++taken;
    } else if (it.Id == id2) {
      item = it;
      ++taken;
    }
  }
  return taken == 2;
}

bool STCPIPSerialBlock::ReadIntAndText(int32_t id1, int32_t& value, int32_t id2, std::string& text) {
  SSerialBlock item;
  if (!ReadIntAndItem(id1, value, id2, item)) return false;
  text = item.Bytes;
  return true;
}

bool STCPIPSerialBlock::ReadTwoTexts(int32_t id1, std::string& text1, int32_t id2, std::string& text2) {
  UnpackItems();
  int seen = 0;
  for (const auto& it : Items) {
    if (it.Id == id1) {
      text1 = it.Bytes;
      ++seen;
    } else if (it.Id == id2) {
      text2 = it.Bytes;
      ++seen;
    }
  }
  return seen == 2;
}

// ---------------------------------------------------------------------------
// SFTPData, SFTPDir

void SFTPData::Serialize(SSerialBlock& item) const {
  SItemList items;
  items.reserve(5);
  items.push_back(TextItem(0, Name));
  items.push_back(TextItem(4, Description));
  items.push_back(IntItem(1, Size));
  SSerialBlock attr(2);
  attr.SetULong(Attributes);
  items.push_back(std::move(attr));
  SSerialBlock time(3);
  time.SetLong(Time);
  items.push_back(std::move(time));
  STCPIPSerialBlock::PackItems(item, items);
}

void SFTPData::Deserialize(const SSerialBlock& item) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(item, items);
  for (const auto& it : items) {
    switch (it.Id) {
      case 0: Name = it.Bytes; break;
      case 4: Description = it.Bytes; break;
      case 1:
        if (!it.GetInt(Size)) return;
        break;
      case 2:
        if (!it.GetULong(Attributes)) return;
        break;
      case 3:
        if (!it.GetLong(Time)) return;
        break;
      default: break;
    }
  }
}

void SFTPDir::Serialize(SSerialBlock& target) const {
  SItemList items;
  items.reserve(Entries.size() + 1);
  items.push_back(UIntItem(0, static_cast<uint32_t>(Entries.size())));
  for (const auto& e : Entries) {
    SSerialBlock entry(1);
    e.Serialize(entry);
    items.push_back(std::move(entry));
  }
  STCPIPSerialBlock::PackItems(target, items);
}

void SFTPDir::Deserialize(const SSerialBlock& source) {
  Entries.clear();
  SItemList items;
  STCPIPSerialBlock::UnpackItems(source, items);
  std::size_t present = 0;
  for (const auto& it : items)
    if (it.Id == 1) ++present;
  std::size_t fill = 0;
  for (const auto& it : items) {
    if (it.Id == 0) {
      uint32_t count;
      if (!it.GetUInt(count)) return;
      // A count beyond the entries carried sizes nothing.
      Entries.assign(std::min<std::size_t>(count, present), SFTPData{});
      fill = 0;
    } else if (it.Id == 1) {
      if (fill < Entries.size()) Entries[fill++].Deserialize(it);
    }
  }
}
