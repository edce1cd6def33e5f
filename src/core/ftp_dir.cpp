/*
 * Packs a directory listing into serial blocks, unpacks it again, and fills one from the local
 * file system. One table of field ids serves both directions of an entry, so writer and reader
 * agree on the layout; a listing is a count followed by its entries as nested items. ReadDirectory
 * adds to whatever Entries already holds, while Deserialize starts from an empty list.
 */
#include "core/ftp_dir.h"

#include "core/ini_file.h"
#include "core/serial_fields.h"
#include "core/tcpip_serial_block.h"
#include "core/text_utils.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

// ---------------------------------------------------------------------------
// SFTPData, SFTPDir

namespace {

std::span<const SItemField<SFTPData>> EntryFields() {
  using F = SFTPData;
  // Static because the returned span only points at the array. Description has id 4 although it
  // stands second. Adding a field also means raising the 5 in Serialize and Deserialize.
  static const SItemField<F> kFields[] = {
      TextField<F>(0, &F::Name),       TextField<F>(4, &F::Description), IntField<F>(1, &F::Size),
      UIntField<F>(2, &F::Attributes), IntField<F>(3, &F::Time),
  };
  return kFields;
}

}  // namespace

void SFTPData::Serialize(SSerialBlock& item) const {
  SItemList items;
  items.reserve(5);
  WriteItemFields(EntryFields(), *this, SItemStates(5), false, items);
  STCPIPSerialBlock::PackItems(item, items);
}

uint32_t SFTPData::Deserialize(const SSerialBlock& item) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(item, items);
  SItemStates states(5);
  uint32_t bits = 0;
  for (const auto& it : items)
    if (ReadItemField(EntryFields(), *this, it, states, bits) == SFieldRead::kFailed) break;
  return bits;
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

uint32_t SFTPDir::Deserialize(const SSerialBlock& source) {
  Entries.clear();
  SItemList items;
  STCPIPSerialBlock::UnpackItems(source, items);
  // Counting the records first bounds the allocation: a sent count of 1000 with two entries
  // present makes a list of two, and a count of 1 with three entries drops the last two.
  std::size_t present = 0;
  for (const auto& it : items)
    if (it.Id == 1) ++present;
  std::size_t fill = 0;
  uint32_t answer = 0;
  for (const auto& it : items) {
    if (it.Id == 0) {
      uint32_t count;
      if (!it.GetUInt(count)) return kChangeFailed;
      // A count beyond the entries carried sizes nothing.
      Entries.assign(std::min<std::size_t>(count, present), SFTPData{});
      fill = 0;
    } else if (it.Id == 1) {
      // Entries ahead of the count find an empty list and are skipped. One that fails does not
      // stop the next; its flag stays in the answer.
      if (fill < Entries.size()) answer |= Entries[fill++].Deserialize(it);
    }
  }
  return answer;
}

namespace {

// Files larger than this are not opened to look for a description: a data
// file matched by the mask is never read whole just to list it.
constexpr off_t kMaxDescribedFileSize = 16 * 1024 * 1024;

constexpr uint32_t kAttrArchive = 0x20;  // a plain file

// Compares without case first, then by length, then by exact bytes, so "a" precedes "B", and
// "A.txt" precedes "a.txt". Distinct names never tie, which keeps the sorted order independent of
// readdir's.
bool NameLess(const SFTPData& a, const SFTPData& b) {
  const std::size_t n = std::min(a.Name.size(), b.Name.size());
  for (std::size_t i = 0; i < n; ++i) {
    // tolower is undefined for negative values, which a plain char above 127 can have.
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

  // Kept apart so that directories precede files whatever their names. The mask applies to files
  // only; an empty one lists none.
  std::vector<SFTPData> dirs, files;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      const bool dots = name == "." || name == "..";
      if (name.empty() || (name[0] == '.' && !dots)) continue;  // hidden
      struct stat st {};
      // stat follows links, so a link to a directory is listed as a directory and a dangling link
      // is left out.
      if (stat((dir + name).c_str(), &st) != 0) continue;
      SFTPData entry;
      entry.Name = name;
      // Size has 32 bits; a 3 GB file is reported as INT_MAX instead of wrapping negative.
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
