// The TDMS form is read back by an independent reader of the published
// TDMS 2.0 layout (lead-in, object lists carried across segments, raw data in
// the order of the object list).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>

#include "core/axis.h"
#include "core/data_stream.h"
#include "experiment/experiment.h"
#include "experiment/experiment_files.h"
#include "experiment_test_util.h"
#include "tdms_reader.h"

namespace {

using namespace tdms_test;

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
    if (format == 1) {
      float x;
      std::memcpy(&x, d.data() + offset + 4 * i, 4);
      v.push_back(x);
    } else {
      double x;
      std::memcpy(&x, d.data() + offset + 8 * i, 8);
      v.push_back(x);
    }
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
  e.SetTimes(1781222400, 1781222400 + 3725, 3725);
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
  EXPECT_EQ(f.properties.at("/").count("starttime"), 1u);
  const auto& re = f.segments[0].objects[6];
  EXPECT_EQ(re.path, "/'streams'/'Re'");
  std::vector<std::string> names;
  for (const auto& p : re.properties) names.push_back(p.first);
  EXPECT_EQ(names, (std::vector<std::string>{"unit", "dwelltime", "triggers", "scans", "dims",
                                             "dim1", "dim2", "dim3", "dim4"}));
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

TEST(ExperimentTdms, NoDataGivesThreeSegmentsAndMissingBuffersGiveMissingValues) {
  SExperiment e;
  MakeTransientExperiment(e, 8, 2);
  std::ostringstream out;
  e.WriteTdms(out, SSaveFormat{}, false, true, "");
  TdmsFile f = ReadTdms(out.str());
  ASSERT_EQ(f.error, "");
  EXPECT_EQ(f.segments.size(), 3u);

  // One set holds data, the other has no buffer: its announced values were
  // never measured.
  FillData(e);
  e.streams[1]->FreeMemory();
  std::ostringstream withData;
  e.WriteTdms(withData, SSaveFormat{}, false, false, "");
  f = ReadTdms(withData.str());
  ASSERT_EQ(f.error, "");
  const std::vector<double>& missing = f.data.at("/'streams'/'Im'");
  EXPECT_EQ(missing.size(), 8u);
  EXPECT_TRUE(std::all_of(missing.begin(), missing.end(), [](double v) { return std::isnan(v); }));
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

// An experiment without data records no run: its export holds no times,
// whatever times its settings came with.
TEST(ExperimentTdms, AnExperimentWithoutARunExportsNoTimes) {
  SExperiment e;
  MakeTransientExperiment(e, 16, 1);
  e.SetTimes(1781222400, 1781222400, 0);
  ASSERT_FALSE(e.HoldsMeasuredData());
  std::ostringstream out;
  ASSERT_TRUE(e.WriteFilePart(3, out, SSaveFormat{}, true, "Demon"));
  const TdmsFile f = ReadTdms(out.str());
  ASSERT_EQ(f.error, "");
  for (const char* key : {"starttime", "finishtime", "totaltime"})
    EXPECT_EQ(f.properties.at("/").count(key), 0u) << key;
  EXPECT_EQ(f.properties.at("/").at("origin"), "MORVASK");
}
