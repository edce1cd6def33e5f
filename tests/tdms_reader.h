/*
 * Turns the bytes of a TDMS file into its segments, the samples of each object path and the
 * properties as text. ReadTdms moves one Reader cursor through the bytes, carries the object list
 * from segment to segment, and compares the cursor with the offsets in each lead-in. A failed
 * check throws inside and ends up as text in TdmsFile::error, next to whatever was read before it,
 * so a test should look at error first.
 */
#pragma once
// An independent reader of the published TDMS 2.0 layout (lead-in, object
// lists carried across segments, raw data in the order of the object list),
// for tests that check what the program writes.
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tdms_test {

// type and count mean something only when hasIndex is set; an object without an index holds no raw
// data.
struct TdmsObject {
  std::string path;
  bool hasIndex = false;
  uint32_t type = 0;
  uint64_t count = 0;
  std::vector<std::pair<std::string, std::string>> properties;  // values as text
};

struct TdmsSegment {
  uint32_t toc = 0;
  // Both offsets count from the end of the 28-byte lead-in, not from the start of the file.
  uint64_t next = 0;
  uint64_t rawOffset = 0;
  std::vector<TdmsObject> objects;  // as listed in this segment's metadata
};

struct TdmsFile {
  std::vector<TdmsSegment> segments;
  // Samples by object path, appended segment after segment, with single floats widened to double.
  std::map<std::string, std::vector<double>> data;
  // A property written again in a later segment replaces the earlier value here; each segment's
  // own objects keep what was listed there.
  std::map<std::string, std::map<std::string, std::string>> properties;
  std::string error;
};

// Keeps a reference to the bytes, so the string must outlive the reader.
class Reader {
public:
  explicit Reader(const std::string& bytes) : b_(bytes) {}
  bool Has(size_t n) const { return p_ + n <= b_.size(); }
  uint32_t U32() { return Get<uint32_t>(4); }
  uint64_t U64() { return Get<uint64_t>(8); }
  std::string Str() {
    uint32_t n = U32();
    if (!Has(n)) throw std::runtime_error("string past the end");
    std::string s = b_.substr(p_, n);
    p_ += n;
    return s;
  }
  size_t& P() { return p_; }

private:
  template <class T>
  T Get(size_t n) {
    if (!Has(n)) throw std::runtime_error("number past the end");
    T v = 0;
    // Little-endian: 01 02 00 00 gives 1 + 2 x 256 = 513. The step through unsigned char keeps
    // bytes from 0x80 up from being sign-extended into the higher ones.
    for (size_t i = 0; i < n; ++i) v |= static_cast<T>(static_cast<unsigned char>(b_[p_ + i])) << (8 * i);
    p_ += n;
    return v;
  }
  const std::string& b_;
  size_t p_ = 0;
};

inline TdmsFile ReadTdms(const std::string& bytes) {
  TdmsFile file;
  Reader r(bytes);
  std::vector<TdmsObject> list;  // the current object list
  try {
    while (r.P() < bytes.size()) {
      const size_t start = r.P();
      // Asking for the whole lead-in at once means that none of its fields can run past the end.
      if (!r.Has(28) || bytes.compare(start, 4, "TDSm") != 0) throw std::runtime_error("bad tag");
      r.P() += 4;
      TdmsSegment seg;
      seg.toc = r.U32();
      if (r.U32() != 4713) throw std::runtime_error("bad version");
      seg.next = r.U64();
      seg.rawOffset = r.U64();
      const size_t body = start + 28;
      // Bits of the table of contents: 2 is metadata present, 4 a new object list, 8 raw data
      // present.
      if (seg.toc & 2) {
        const uint32_t n = r.U32();
        for (uint32_t i = 0; i < n; ++i) {
          TdmsObject o;
          o.path = r.Str();
          const uint32_t index = r.U32();
          if (index != 0xFFFFFFFF) {
            // The length counts itself: 4 bytes, then type 4, dimension 4 and count 8 make 20.
            if (index != 20) throw std::runtime_error("unexpected index length");
            o.hasIndex = true;
            o.type = r.U32();
            if (r.U32() != 1) throw std::runtime_error("dimension");
            o.count = r.U64();
          }
          const uint32_t props = r.U32();
          for (uint32_t k = 0; k < props; ++k) {
            std::string name = r.Str();
            const uint32_t type = r.U32();
            std::string value;
            switch (type) {
              case 0x20: value = r.Str(); break;
              case 3: value = std::to_string(static_cast<int32_t>(r.U32())); break;
              case 7: value = std::to_string(r.U32()); break;
              case 10: { uint64_t u = r.U64(); double d; std::memcpy(&d, &u, 8); value = std::to_string(d); break; }
              // Seconds since 1904 as the Unix time; any stored value (the
              // unsigned difference wraps, where a signed one would overflow).
              case 0x44: {
                // The fraction of a second comes first and is dropped.
                r.U64();
                value = std::to_string(static_cast<int64_t>(r.U64() - 2082844800u));
                break;
              }
              default: throw std::runtime_error("property type");
            }
            o.properties.emplace_back(name, value);
            file.properties[o.path][name] = value;
          }
          seg.objects.push_back(o);
        }
        if (r.P() != body + seg.rawOffset) throw std::runtime_error("raw offset does not match the metadata");
        if (seg.toc & 4) {
          list = seg.objects;
        } else {
          // Without a new list, a known path is updated in its old place and a new one goes to the
          // end, since this order decides whose samples come first in the raw data.
          for (const auto& o : seg.objects) {
            bool found = false;
            for (auto& l : list)
              if (l.path == o.path) { l = o; found = true; }
            if (!found) list.push_back(o);
          }
        }
      }
      if (seg.toc & 8) {
        // Uses the carried list, so a segment without metadata repeats the previous layout.
        for (const auto& o : list) {
          if (!o.hasIndex) continue;
          auto& values = file.data[o.path];
          for (uint64_t i = 0; i < o.count; ++i) {
            if (o.type == 10) { uint64_t u = r.U64(); double d; std::memcpy(&d, &u, 8); values.push_back(d); }
            else if (o.type == 9) { uint32_t u = r.U32(); float f; std::memcpy(&f, &u, 4); values.push_back(f); }
            else throw std::runtime_error("raw type");
          }
        }
      }
      // Raw data is read once per segment, so a segment holding several chunks of it ends in this
      // error. Its samples are then already in data, though the segment itself is not listed.
      if (r.P() != body + seg.next) throw std::runtime_error("next-segment offset does not match");
      file.segments.push_back(seg);
    }
  } catch (const std::exception& e) {
    file.error = e.what();
  }
  return file;
}

}  // namespace tdms_test
