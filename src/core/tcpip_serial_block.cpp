#include "core/tcpip_serial_block.h"

#include "core/byte_order.h"
#include "core/error.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

// ---------------------------------------------------------------------------
// Item lists

SItemPacker::SItemPacker(int32_t holderId) {
  AppendLE32(out_, static_cast<uint32_t>(holderId));
  AppendLE32(out_, 0);  // the items' length, written by Finish
}

void SItemPacker::Add(int32_t id, std::string_view bytes) {
  AppendLE32(out_, static_cast<uint32_t>(id));
  AppendLE32(out_, static_cast<uint32_t>(bytes.size()));
  out_.append(bytes);
}

void SItemPacker::AddInt(int32_t id, int32_t value) {
  char item[12];
  PutLE32(item, static_cast<uint32_t>(id));
  PutLE32(item + 4, 4);
  PutLE32(item + 8, static_cast<uint32_t>(value));
  out_.append(item, sizeof item);
}

void SItemPacker::Finish(SSerialBlock& target) {
  PutLE32(out_.data() + 4, static_cast<uint32_t>(out_.size() - 8));
  target.Bytes = std::move(out_);
  out_.clear();
}

void STCPIPSerialBlock::PackItems(SSerialBlock& target, const SItemList& items) {
  std::size_t total = 0;
  for (const auto& it : items) total += 8 + it.Bytes.size();
  SItemPacker packer(target.Id);
  packer.Reserve(total);
  for (const auto& it : items) packer.Add(it);
  packer.Finish(target);
}

namespace {

// Walks a packed payload: f(id, bytes) for each complete item, in order.
// Stops at the first item that runs past the end.
template <typename F>
void WalkItems(std::string_view bytes, int32_t* holderId, F&& f) {
  const char* pos = bytes.data();
  const char* const end = pos + bytes.size();
  if (end - pos < 5) return;
  if (holderId) *holderId = static_cast<int32_t>(GetLE32(pos));
  pos += 4;
  if (end - pos < 5) return;
  pos += 4;  // total item length: not trusted, the items are walked instead
  while (pos < end) {
    if (end - pos < 5) return;
    const auto itemId = static_cast<int32_t>(GetLE32(pos));
    pos += 4;
    if (end - pos < 4) return;
    const uint32_t n = GetLE32(pos);
    pos += 4;
    if (static_cast<std::size_t>(end - pos) < n) return;
    f(itemId, std::string_view(pos, n));
    pos += n;
  }
}

}  // namespace

void STCPIPSerialBlock::UnpackItems(std::string_view bytes, SItemList& items, int32_t* id) {
  // One walk; the list's items are overwritten in place, so a list read
  // again and again keeps its strings' storage.
  std::size_t used = 0;
  WalkItems(bytes, id, [&items, &used](int32_t itemId, std::string_view b) {
    if (used < items.size()) {
      SSerialBlock& item = items[used];
      item.Id = itemId;
      item.Bytes.resize(b.size());  // no allocation when it fits
      if (!b.empty()) std::memcpy(item.Bytes.data(), b.data(), b.size());
    } else {
      items.emplace_back(itemId, std::string(b));
    }
    ++used;
  });
  items.resize(used);
}

void STCPIPSerialBlock::UnpackItems(SSerialBlock& source, SItemList& items) {
  int32_t id = source.Id;
  UnpackItems(std::string_view(source.Bytes), items, &id);
  source.Id = id;
}

void STCPIPSerialBlock::UnpackItems(const SSerialBlock& source, SItemList& items, int32_t* id) {
  UnpackItems(std::string_view(source.Bytes), items, id);
}

// ---------------------------------------------------------------------------
// Vectors

void STCPIPSerialBlock::PackStrings(SSerialBlock& target, const std::vector<std::string>& v) {
  SItemList items;
  items.reserve(v.size() + 1);
  items.push_back(IntItem(-1, static_cast<int32_t>(v.size())));
  for (std::size_t k = 0; k < v.size(); ++k) items.emplace_back(static_cast<int32_t>(k), v[k]);
  PackItems(target, items);
}

namespace {

// Packs count and elements straight into the target's bytes (no item list
// in between): fixed-size elements make the layout known in advance.
template <typename T, std::size_t W, typename Put>
void PackFixed(SSerialBlock& target, const std::vector<T>& v, Put put) {
  const std::size_t total = 12 + v.size() * (8 + W);
  std::string out;
  out.resize(8 + total);
  char* p = out.data();
  PutLE32(p, static_cast<uint32_t>(target.Id));
  PutLE32(p + 4, static_cast<uint32_t>(total));
  PutLE32(p + 8, static_cast<uint32_t>(-1));
  PutLE32(p + 12, 4);
  PutLE32(p + 16, static_cast<uint32_t>(v.size()));
  p += 20;
  for (std::size_t k = 0; k < v.size(); ++k) {
    PutLE32(p, static_cast<uint32_t>(k));
    PutLE32(p + 4, W);
    put(p + 8, v[k]);
    p += 8 + W;
  }
  target.Bytes = std::move(out);
}

// Number of element items (id >= 0): the most a count item may ask for.
std::size_t ElementsPresent(std::string_view bytes) {
  std::size_t n = 0;
  WalkItems(bytes, nullptr, [&n](int32_t id, std::string_view) { n += id >= 0 ? 1 : 0; });
  return n;
}

bool ReadI32(std::string_view b, int32_t& v) {
  if (b.size() < 4) return false;
  v = static_cast<int32_t>(GetLE32(b.data()));
  return true;
}

bool ReadF64(std::string_view b, double& v) {
  if (b.size() < 8) return false;
  v = std::bit_cast<double>(GetLE64(b.data()));
  return true;
}

// Shared walk of the vector readers. Elements are read straight from the
// payload; neither a count nor an element id grows the vector beyond the
// elements actually carried (nor beyond its own size, when that is larger),
// so a payload of E elements never asks for more than E.
template <typename T, typename Get>
bool UnpackVector(std::string_view bytes, std::vector<T>& v, bool allowResize, Get get) {
  bool counted = false;
  bool ok = true;
  std::size_t present = SIZE_MAX;  // computed on first need
  auto elements = [&] {
    if (present == SIZE_MAX) present = ElementsPresent(bytes);
    return present;
  };
  const std::size_t initialSize = v.size();
  WalkItems(bytes, nullptr, [&](int32_t id, std::string_view b) {
    if (!ok) return;
    if (id == -1) {
      int32_t count;
      if (allowResize && ReadI32(b, count)) {
        v.resize(count <= 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(count), elements()));
        counted = true;
      }
      return;
    }
    if (id < 0) return;
    const auto k = static_cast<std::size_t>(id);
    if (k >= v.size()) {
      if (counted || !allowResize) return;
      if (k >= std::max(initialSize, elements())) return;
      v.resize(k + 1);
    }
    if (!get(b, v[k])) ok = false;
  });
  return ok;
}

// The layout PackFixed writes (count item, then elements 0..n-1 of W bytes
// in order) read straight into v. False when the bytes are laid out in any
// other way; the elements met before that were read as UnpackVector reads
// them, so it may go over the bytes again from the start.
template <typename T, std::size_t W, typename Get>
bool UnpackPacked(std::string_view bytes, std::vector<T>& v, bool allowResize, Get get) {
  constexpr std::size_t kHead = 20;
  if (bytes.size() < kHead || (bytes.size() - kHead) % (8 + W) != 0) return false;
  const char* p = bytes.data();
  if (GetLE32(p + 8) != static_cast<uint32_t>(-1) || GetLE32(p + 12) != 4) return false;
  const std::size_t n = (bytes.size() - kHead) / (8 + W);
  const auto count = static_cast<int32_t>(GetLE32(p + 16));
  if (count < 0 || static_cast<std::size_t>(count) != n) return false;
  if (allowResize) v.resize(n);
  const std::size_t m = std::min(n, v.size());
  p += kHead;
  T* out = v.data();
  for (std::size_t k = 0; k < m; ++k, p += 8 + W) {
    // id k and length W, as one little-endian word.
    if (GetLE64(p) != ((uint64_t{W} << 32) | static_cast<uint32_t>(k))) return false;
    out[k] = get(p + 8);
  }
  return true;
}

}  // namespace

void STCPIPSerialBlock::PackDoubles(SSerialBlock& target, const std::vector<double>& v) {
  PackFixed<double, 8>(target, v, [](char* p, double d) { PutLE64(p, std::bit_cast<uint64_t>(d)); });
}

void STCPIPSerialBlock::PackInts(SSerialBlock& target, const std::vector<int32_t>& v) {
  PackFixed<int32_t, 4>(target, v, [](char* p, int32_t i) { PutLE32(p, static_cast<uint32_t>(i)); });
}

bool STCPIPSerialBlock::UnpackStrings(const SSerialBlock& source, std::vector<std::string>& v) {
  UnpackVector(source.Bytes, v, true, [](std::string_view b, std::string& out) {
    out.assign(b.data(), b.size());
    return true;
  });
  return true;
}

bool STCPIPSerialBlock::UnpackDoubles(const SSerialBlock& source, std::vector<double>& v, bool allowResize) {
  if (!allowResize && v.empty()) return true;
  if (UnpackPacked<double, 8>(source.Bytes, v, allowResize, GetLEDouble)) return true;
  return UnpackVector(source.Bytes, v, allowResize, ReadF64);
}

bool STCPIPSerialBlock::UnpackInts(const SSerialBlock& source, std::vector<int32_t>& v, bool allowResize) {
  if (!allowResize && v.empty()) return true;
  if (UnpackPacked<int32_t, 4>(source.Bytes, v, allowResize,
                               [](const char* at) { return static_cast<int32_t>(GetLE32(at)); }))
    return true;
  return UnpackVector(source.Bytes, v, allowResize, ReadI32);
}

// ---------------------------------------------------------------------------
// STCPIPSerialBlock: the message as a whole

STCPIPSerialBlock::STCPIPSerialBlock(int code) : SSerialBlock(0), SDataBlock(code) {}

STCPIPSerialBlock::~STCPIPSerialBlock() = default;

std::unique_ptr<STCPIPSerialBlock> STCPIPSerialBlock::FromDataBlock(const SDataBlock& block) {
  auto m = std::make_unique<STCPIPSerialBlock>(block.Code);
  m->CopyHeaderFields(block);
  m->SourceLink = block.SourceLink;
  if (block.Payload() && block.PayloadLength() > 0) m->Bytes.assign(block.Payload(), block.PayloadLength());
  return m;
}

namespace {

// A block without its payload would reach the peer as an empty message that
// nobody notices: a payload that cannot be carried fails where it is built.
void SetPayloadOrThrow(SDataBlock& block, std::string_view bytes) {
  if (bytes.size() > SDataBlock::kMaxPayloadLength)
    throw SError("Block payload of " + std::to_string(bytes.size()) +
                 " bytes exceeds the limit of " + std::to_string(SDataBlock::kMaxPayloadLength) +
                 " bytes.");
  if (!block.SetPayload(bytes.data(), bytes.size())) throw SError("Memory allocation failure.");
}

}  // namespace

STCPIPSerialBlock& STCPIPSerialBlock::BuildDataBlock() {
  SetPayloadOrThrow(*this, Bytes);
  WriteHeader();
  return *this;
}

STCPIPSerialBlock& STCPIPSerialBlock::BuildDataBlockFor(int32_t clientId) {
  TargetClient = clientId;
  return BuildDataBlock();
}

STCPIPSerialBlock& STCPIPSerialBlock::BuildDataBlockFromStream(std::string_view text) {
  SetPayloadOrThrow(*this, text);
  WriteHeader();
  return *this;
}

STCPIPSerialBlock& STCPIPSerialBlock::BuildDataBlockSharing(
    std::shared_ptr<const std::string> bytes) {
  const std::size_t size = bytes ? bytes->size() : 0;
  if (size > SDataBlock::kMaxPayloadLength)
    throw SError("Block payload of " + std::to_string(size) + " bytes exceeds the limit of " +
                 std::to_string(SDataBlock::kMaxPayloadLength) + " bytes.");
  SharePayload(std::move(bytes));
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
  return ReadIntAndItem(std::string_view(Bytes), id1, value, id2, item);
}

bool STCPIPSerialBlock::ReadIntAndItem(std::string_view bytes, int32_t id1, int32_t& value,
                                       int32_t id2, SSerialBlock& item) {
  int taken = 0;
  bool readable = true;
  WalkItems(bytes, nullptr, [&](int32_t id, std::string_view b) {
    if (!readable) return;
    if (id == id1) {
      // A value item too short fails the read, as an int item's reader does.
      if (b.size() < 4) {
        readable = false;
        return;
      }
      value = static_cast<int32_t>(GetLE32(b.data()));
      ++taken;
    } else if (id == id2) {
      item.Id = id;
      item.Bytes.assign(b);
      ++taken;
    }
  });
  return readable && taken == 2;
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

std::size_t STCPIPSerialBlock::HeldBytes() const {
  std::size_t bytes = SDataBlock::HeldBytes() - sizeof(SDataBlock) + sizeof(*this) +
                      Bytes.capacity() + Items.capacity() * sizeof(SSerialBlock);
  for (const SSerialBlock& item : Items) bytes += item.Bytes.capacity();
  return bytes;
}

void STCPIPSerialBlock::KeepOnlyWhatIsSent() {
  SItemList().swap(Items);
  std::string().swap(Bytes);
}
