#pragma once
// Remote directory listings: what a client asks the server to list, as items.
#include <cstdint>
#include <string>
#include <vector>

class SSerialBlock;

// One entry of a remote directory listing.
struct SFTPData {
  std::string Name;
  std::string Description;
  int32_t Size = 0;
  uint32_t Attributes = 0;  // 0x10: directory
  int32_t Time = 0;         // reserved, 0

  static constexpr uint32_t kDirectory = 0x10;

  void Serialize(SSerialBlock& item) const;
  // Reads items 0..4 in any order; stops at the first short number item and
  // answers kChangeFailed then, else 0.
  uint32_t Deserialize(const SSerialBlock& item);
};

// A remote directory listing, in list order.
class SFTPDir {
public:
  std::vector<SFTPData> Entries;

  void Serialize(SSerialBlock& target) const;
  // kChangeFailed when the count or an entry could not be read, else 0.
  uint32_t Deserialize(const SSerialBlock& source);
  // Appends the directory's subdirectories (pass 1) and the files matching
  // the mask (pass 2). A file's description is its name when section is
  // empty, else the key's value in that section of the file read as an ini
  // file ("unknown" when absent). Always true.
  bool ReadDirectory(const std::string& directory, const std::string& mask,
                     const std::string& section, const std::string& key);
};
