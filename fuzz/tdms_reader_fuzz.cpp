// The TDMS reader the tests check our files with, and our TDMS writer
// against it. Any bytes: the reader ends with or without an error and holds
// no more than the bytes could carry. Then a file written by our encoder from
// a group name, a channel name and raw doubles taken from the input reads
// back exactly, quotes in names included.
//
// Input: the bytes of a file; the same bytes split at the first two '|' give
// the group name, the channel name and the values of the written file.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include "../tests/tdms_reader.h"
#include "core/tdms.h"

#include <cstring>

namespace {
constexpr size_t kTdmsReaderMaxInput = 64 * 1024;
constexpr std::string_view kTdmsReaderName = "tdms_reader";

void ReadAny(const std::string& bytes) {
  const tdms_test::TdmsFile file = tdms_test::ReadTdms(bytes);
  // Every segment takes a lead-in, every value at least four bytes.
  FUZZ_CHECK(kTdmsReaderName, file.segments.size() * kTdmsLeadInSize <= bytes.size());
  size_t values = 0;
  for (const auto& [path, data] : file.data) values += data.size();
  FUZZ_CHECK(kTdmsReaderName, values * 4 <= bytes.size());
}

void WriteAndReadBack(std::string_view input) {
  std::string_view group, rest, channel, raw;
  FuzzSplit(input, "|", group, rest);
  FuzzSplit(rest, "|", channel, raw);
  std::vector<double> values(raw.size() / 8);
  if (!values.empty()) std::memcpy(values.data(), raw.data(), values.size() * 8);

  const std::string groupPath = TdmsGroupPath(group);
  const std::string channelPath = TdmsChannelPath(group, channel);
  std::string meta = MakeTdmsUInt32(3);
  meta += MakeTdmsObject(TdmsRootPath(), 0);
  meta += MakeTdmsObject(groupPath, 1) + MakeTdmsStringProperty("name", group);
  meta += MakeTdmsString(channelPath);
  meta += MakeTdmsRawDataIndex(kTdmsRawDataIndexLength, kTdmsTypeDouble, 1, values.size());
  meta += MakeTdmsUInt32(1) + MakeTdmsInt32Property("points", static_cast<int32_t>(values.size()));
  std::string data;
  for (double v : values) data += MakeTdmsDouble(v);
  const std::string file = MakeTdmsLeadIn(kTdmsTocMetaNewObjectsRaw, kTdmsVersion,
                                          meta.size() + data.size(), meta.size()) +
                           meta + data;

  const tdms_test::TdmsFile read = tdms_test::ReadTdms(file);
  FUZZ_CHECK(kTdmsReaderName, read.error.empty());
  FUZZ_CHECK(kTdmsReaderName, read.segments.size() == 1 && read.segments[0].objects.size() == 3);
  FUZZ_CHECK(kTdmsReaderName, read.segments[0].objects[1].path == groupPath);
  FUZZ_CHECK(kTdmsReaderName, read.segments[0].objects[2].path == channelPath);
  const auto property = read.properties.find(groupPath);
  FUZZ_CHECK(kTdmsReaderName, property != read.properties.end() &&
                                  property->second.at("name") == std::string(group));
  const auto found = read.data.find(channelPath);
  const std::vector<double> none;
  const std::vector<double>& back = found == read.data.end() ? none : found->second;
  FUZZ_CHECK(kTdmsReaderName, back.size() == values.size());
  FUZZ_CHECK(kTdmsReaderName,
             values.empty() || std::memcmp(back.data(), values.data(), values.size() * 8) == 0);
}
}  // namespace

int FuzzTdmsReader(const uint8_t* data, size_t size) {
  if (size > kTdmsReaderMaxInput) return 0;
  const std::string_view input = FuzzText(data, size);
  ReadAny(std::string(input));
  WriteAndReadBack(input);
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("tdms_reader", FuzzTdmsReader);
