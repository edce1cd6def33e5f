#include "core/data_block.h"

#include "core/byte_order.h"
#include "core/ini_file.h"
#include "core/serial_block.h"
#include "core/text_utils.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <new>

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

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
  PutLE32(&header_[6], static_cast<uint32_t>(Reserved));
  PutLE32(&header_[10], payloadLength_);
  PutLE32(&header_[14], static_cast<uint32_t>(WindowHandle));
  PutLE32(&header_[18], static_cast<uint32_t>(Tag));
}

bool SDataBlock::ParseHeader(const void* bytes, std::size_t count) {
  if (bytes == nullptr || count < kHeaderSize) return false;
  const auto* h = static_cast<const uint8_t*>(bytes);
  if (h[0] != 'B' && h[0] != 'E') return false;
  const uint32_t length = GetLE32(h + 10);
  if (length > kMaxPayloadLength) return false;
  std::memcpy(header_.data(), h, kHeaderSize);
  Code = static_cast<int8_t>(h[2]);
  Reserved = static_cast<int32_t>(GetLE32(h + 6));
  WindowHandle = static_cast<int32_t>(GetLE32(h + 14));
  Tag = static_cast<int32_t>(GetLE32(h + 18));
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
  PutLE32(&header_[18], static_cast<uint32_t>(tag));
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

namespace {

// Files larger than this are not opened to look for a description: a data
// file matched by the mask is never read whole just to list it.
constexpr off_t kMaxDescribedFileSize = 16 * 1024 * 1024;

constexpr uint32_t kAttrArchive = 0x20;  // a plain file

bool NameLess(const SFTPData& a, const SFTPData& b) {
  const std::size_t n = std::min(a.Name.size(), b.Name.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int ca = std::tolower(static_cast<unsigned char>(a.Name[i]));
    const int cb = std::tolower(static_cast<unsigned char>(b.Name[i]));
    if (ca != cb) return ca < cb;
  }
  if (a.Name.size() != b.Name.size()) return a.Name.size() < b.Name.size();
  return a.Name < b.Name;
}

}  // namespace

bool SFTPDir::ReadDirectory(const std::string& directory, const std::string& mask, const std::string& section,
                            const std::string& key) {
  // Stored and remote paths may use "\"; one trailing separator either way.
  std::string dir = directory;
  std::replace(dir.begin(), dir.end(), '\\', '/');
  if (dir.empty() || dir.back() != '/') dir += '/';

  // A mask of "*.*" means every file, with or without an extension.
  const std::string pattern = mask == "*.*" ? std::string("*") : mask;

  std::vector<SFTPData> dirs, files;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      const bool dots = name == "." || name == "..";
      if (name.empty() || (name[0] == '.' && !dots)) continue;  // hidden
      struct stat st {};
      if (stat((dir + name).c_str(), &st) != 0) continue;
      SFTPData entry;
      entry.Name = name;
      entry.Size = st.st_size > INT_MAX ? INT_MAX : static_cast<int32_t>(st.st_size);
      if (S_ISDIR(st.st_mode)) {
        entry.Attributes = SFTPData::kDirectory;
        dirs.push_back(std::move(entry));
      } else if (S_ISREG(st.st_mode)) {
        // Devices, sockets and pipes are the system entries of this platform.
        if (pattern.empty() || fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) != 0) continue;
        entry.Attributes = kAttrArchive;
        if (section.empty()) {
          entry.Description = name;
        } else if (st.st_size > kMaxDescribedFileSize) {
          entry.Description = "unknown";
        } else {
          SIniFileEx ini(dir + name);
          entry.Description = std::string(Trim(IniReadString(ini, section, key, "unknown")));
        }
        files.push_back(std::move(entry));
      }
    }
    closedir(d);
  }
  std::sort(dirs.begin(), dirs.end(), NameLess);
  std::sort(files.begin(), files.end(), NameLess);
  Entries.insert(Entries.end(), std::make_move_iterator(dirs.begin()), std::make_move_iterator(dirs.end()));
  Entries.insert(Entries.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
  return true;
}
