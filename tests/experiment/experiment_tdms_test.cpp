// The TDMS form is read back by an independent reader of the published
// TDMS 2.0 layout (lead-in, object lists carried across segments, raw data in
// the order of the object list).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>

#include "core/axis.h"
#include "core/data_stream.h"
#include "experiment/experiment.h"
#include "experiment/experiment_files.h"
#include "experiment_test_util.h"

namespace {

struct TdmsObject {
  std::string path;
  bool hasIndex = false;
  uint32_t type = 0;
  uint64_t count = 0;
  std::vector<std::pair<std::string, std::string>> properties;  // values as text
};

struct TdmsSegment {
  uint32_t toc = 0;
  uint64_t next = 0;
  uint64_t rawOffset = 0;
  std::vector<TdmsObject> objects;  // as listed in this segment's metadata
};

struct TdmsFile {
  std::vector<TdmsSegment> segments;
  std::map<std::string, std::vector<double>> data;
  std::map<std::string, std::map<std::string, std::string>> properties;
  std::string error;
};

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
    for (size_t i = 0; i < n; ++i) v |= static_cast<T>(static_cast<unsigned char>(b_[p_ + i])) << (8 * i);
    p_ += n;
    return v;
  }
  const std::string& b_;
  size_t p_ = 0;
};

TdmsFile ReadTdms(const std::string& bytes) {
  TdmsFile file;
  Reader r(bytes);
  std::vector<TdmsObject> list;  // the current object list
  try {
    while (r.P() < bytes.size()) {
      const size_t start = r.P();
      if (!r.Has(28) || bytes.compare(start, 4, "TDSm") != 0) throw std::runtime_error("bad tag");
      r.P() += 4;
      TdmsSegment seg;
      seg.toc = r.U32();
      if (r.U32() != 4713) throw std::runtime_error("bad version");
      seg.next = r.U64();
      seg.rawOffset = r.U64();
      const size_t body = start + 28;
      if (seg.toc & 2) {
        const uint32_t n = r.U32();
        for (uint32_t i = 0; i < n; ++i) {
          TdmsObject o;
          o.path = r.Str();
          const uint32_t index = r.U32();
          if (index != 0xFFFFFFFF) {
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
              case 0x44: { r.U64(); value = std::to_string(static_cast<int64_t>(r.U64()) - 2082844800); break; }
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
          for (const auto& o : seg.objects) {
            bool found = false;
            for (auto& l : list)
              if (l.path == o.path) { l = o; found = true; }
            if (!found) list.push_back(o);
          }
        }
      }
      if (seg.toc & 8) {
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
      if (r.P() != body + seg.next) throw std::runtime_error("next-segment offset does not match");
      file.segments.push_back(seg);
    }
  } catch (const std::exception& e) {
    file.error = e.what();
  }
  return file;
}

std::vector<double> D01Values(SExperiment& e, int format, size_t set) {
  std::ostringstream out;
  SSaveFormat f;
  f.DataFormat = format;
  e.WriteBinaryData(out, f, true);
  const std::string d = out.str();
  size_t offset = 8 + 24 * e.streams.size();
  for (size_t i = 0; i < set; ++i) offset += e.streams[i]->total * (format == 1 ? 4 : 8);
  std::vector<double> v;
  for (uint32_t i = 0; i < e.streams[set]->total; ++i) {
    if (format == 1) { float x; std::memcpy(&x, d.data() + offset + 4 * i, 4); v.push_back(x); }
    else { double x; std::memcpy(&x, d.data() + offset + 8 * i, 8); v.push_back(x); }
  }
  return v;
}

}  // namespace

TEST(ExperimentTdms, WholeFileReadsBack) {
  SExperiment e;
  MakeTransientExperiment(e, 16, 2);
  e.AddDeviceSettings("A", "p1", "1");
  e.AddDeviceSettings("A", "p2", "2");
  e.AddDeviceSettings("B", "q", "3");
  e.totalTime = 3725;
  FillData(e);
  e.streams[0]->SetScans(2);  // normalized values are halved
  std::ostringstream out;
  SSaveFormat format;
  ASSERT_TRUE(e.WriteFilePart(3, out, format, true, "Demon"));
  const TdmsFile f = ReadTdms(out.str());
  ASSERT_EQ(f.error, "");
  ASSERT_EQ(f.segments.size(), 4u);
  EXPECT_EQ(f.segments[0].toc, 6u);
  ASSERT_EQ(f.segments[0].objects.size(), 14u);
  EXPECT_EQ(f.segments[1].toc, 10u);
  EXPECT_EQ(f.properties.at("/").at("origin"), "MORVASK");
  EXPECT_EQ(f.properties.at("/").at("totaltime"), "1h 2min 5s");
  const auto& re = f.segments[0].objects[6];
  EXPECT_EQ(re.path, "/'streams'/'Re'");
  std::vector<std::string> names;
  for (const auto& p : re.properties) names.push_back(p.first);
  EXPECT_EQ(names, (std::vector<std::string>{"unit", "dwelltime", "triggers", "scans", "dims", "dim1", "dim2",
                                             "dim3", "dim4"}));
  EXPECT_EQ(f.data.at("/'streams'/'Re'"), D01Values(e, 0, 0));
  EXPECT_EQ(f.data.at("/'streams'/'Im'"), D01Values(e, 0, 1));
  EXPECT_DOUBLE_EQ(f.data.at("/'streams'/'Re'")[3], 0.75);

  const auto& devices = f.segments[2].objects;
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].path, "/'devices'");
  EXPECT_EQ(devices[1].properties.size(), 2u);
  EXPECT_EQ(devices[2].path, "/'devices'/'B'");
}

TEST(ExperimentTdms, DataSegmentOffsetsAndFloats) {
  SExperiment e;
  MakeTransientExperiment(e, 256, 2);
  FillData(e);
  std::ostringstream out;
  SSaveFormat format;
  format.DataFormat = 1;
  e.WriteTdmsDataSegment(out, format, false);
  const std::string s = out.str();
  Reader r(s);
  r.P() = 12;
  EXPECT_EQ(r.U64(), 2138u);
  EXPECT_EQ(r.U64(), 90u);
  const TdmsFile f = ReadTdms(s);
  ASSERT_EQ(f.error, "");
  EXPECT_EQ(f.segments[0].objects[0].type, 9u);
  EXPECT_EQ(f.segments[0].objects[0].count, 256u);
  EXPECT_EQ(f.data.at("/'streams'/'Im'"), D01Values(e, 1, 1));
}

TEST(ExperimentTdms, NoDataGivesThreeSegmentsAndMissingBuffersGiveZeros) {
  SExperiment e;
  MakeTransientExperiment(e, 8, 2);
  std::ostringstream out;
  e.WriteTdms(out, SSaveFormat{}, false, true, "");
  TdmsFile f = ReadTdms(out.str());
  ASSERT_EQ(f.error, "");
  EXPECT_EQ(f.segments.size(), 3u);

  // One set holds data, the other has no buffer: its announced values are zeros.
  FillData(e);
  e.streams[1]->FreeMemory();
  std::ostringstream withData;
  e.WriteTdms(withData, SSaveFormat{}, false, false, "");
  f = ReadTdms(withData.str());
  ASSERT_EQ(f.error, "");
  EXPECT_EQ(f.data.at("/'streams'/'Im'"), std::vector<double>(8, 0.0));
  EXPECT_DOUBLE_EQ(f.data.at("/'streams'/'Re'")[2], 1.0);
}

TEST(ExperimentTdms, UniqueChannelNames) {
  using V = std::vector<std::string>;
  const std::vector<std::pair<V, V>> cases = {
      {{"Re", "Im"}, {"Re", "Im"}},
      {{"a", "a"}, {"a", "a_2"}},
      {{"a", "a", "a"}, {"a", "a_2", "a_3"}},
      {{"a", "a", "a_2"}, {"a", "a_3", "a_2"}},
      {{"a_2", "a", "a"}, {"a_2", "a", "a_3"}},
      {{"", ""}, {"", "_2"}},
  };
  for (const auto& [names, expected] : cases) EXPECT_EQ(UniqueTdmsChannelNames(names), expected);
}

// Two sets of one name shared a channel, and a reader mixed their values.
TEST(ExperimentTdms, SetsOfOneNameKeepTheirOwnChannels) {
  SExperiment e;
  MakeTransientExperiment(e, 4, 2);
  e.streams[1]->name = e.streams[0]->name;
  FillData(e);
  e.AddDeviceSettings("A", "p", "1");
  e.AddDeviceSettings("B", "q", "2");
  e.AddDeviceSettings("A", "r", "3");
  std::ostringstream out;
  ASSERT_TRUE(e.WriteFilePart(SExperiment::fpTdms, out, SSaveFormat{}, false, ""));
  const TdmsFile f = ReadTdms(out.str());
  ASSERT_EQ(f.error, "");
  EXPECT_EQ(f.data.at("/'streams'/'Re'"), D01Values(e, 0, 0));
  EXPECT_EQ(f.data.at("/'streams'/'Re_2'"), D01Values(e, 0, 1));
  EXPECT_EQ(f.properties.at("/'devices'/'A_2'").at("r"), "3");
  EXPECT_EQ(e.streams[1]->name, "Re");  // the set keeps its own name
}

namespace {
// Accepts every byte but cannot seek, like a pipe.
class SinkBuf : public std::streambuf {
protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};
}  // namespace

TEST(ExperimentTdms, StreamThatCannotSeekBackIsAFailedWrite) {
  SExperiment e;
  MakeTransientExperiment(e, 8, 2);
  SinkBuf sink;
  std::ostream out(&sink);
  // The metadata segments cannot get their lengths: the file would be unreadable.
  EXPECT_FALSE(e.WriteFilePart(SExperiment::fpTdms, out, SSaveFormat{}, true, ""));
}
