/*
 * Checks the encoders for TDMS files against hand-written little-endian bytes, then the quoting of
 * object paths and the patching of a segment whose size was unknown when its lead-in was written.
 * The patch test follows the order a writer needs: lead-in with zero offsets, metadata, patch,
 * then more output.
 */
#include "core/tdms.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "test_support.h"

namespace {

// Builds the value from the highest byte down, so the bytes 44 00 00 00 give 0x44. n may be at
// most 8, the width of the result; at() throws if the range passes the end.
uint64_t ReadLE(const std::string& bytes, size_t pos, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(pos + i));
  return v;
}

}  // namespace

TEST(Tdms, ElementBytes) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* hex;
  };
  // A string is its 4-byte length and then its bytes, so "ab" gives 02000000 6162. With
  // kTdmsNoRawData the other three arguments leave no trace in the output.
  const Case cases[] = {
      {"empty string", MakeTdmsString(""), "00000000"},
      {"string", MakeTdmsString("ab"), "020000006162"},
      {"no raw data", MakeTdmsRawDataIndex(kTdmsNoRawData, 9, 1, 256), "FFFFFFFF"},
      {"raw data index", MakeTdmsRawDataIndex(20, 9, 1, 256),
       "140000000900000001000000" "0001000000000000"},
      {"int32", MakeTdmsInt32(-2), "FEFFFFFF"},
      {"uint32", MakeTdmsUInt32(0x01020304), "04030201"},
      {"int64", MakeTdmsInt64(-1), "FFFFFFFFFFFFFFFF"},
      {"double", MakeTdmsDouble(1.0), "000000000000F03F"},
      {"lead-in", MakeTdmsLeadIn(6, kTdmsVersion, 17, 17),
       "5444536D" "06000000" "69120000" "1100000000000000" "1100000000000000"},
      {"root object", MakeTdmsObject("/", 0), "010000002F" "FFFFFFFF" "00000000"},
      {"int32 property", MakeTdmsInt32Property("a", 5), "0100000061" "03000000" "05000000"},
      {"uint32 property", MakeTdmsUInt32Property("a", 5), "0100000061" "07000000" "05000000"},
      {"double property", MakeTdmsDoubleProperty("a", 1.0),
       "0100000061" "0A000000" "000000000000F03F"},
      {"string property", MakeTdmsStringProperty("a", "xy"),
       "0100000061" "20000000" "02000000" "7879"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexDigits(c.bytes), c.hex) << c.what;
}

TEST(Tdms, TimePropertyCountsFrom1904) {
  const std::time_t epoch = 0;
  std::tm local{};
  ASSERT_NE(localtime_r(&epoch, &local), nullptr);
  const std::string p = MakeTdmsTimeProperty("t", local);
  // The name takes 4 + 1 bytes, the type code 4 and the timestamp 16, which puts the fraction at
  // offset 9 and the seconds at 17.
  ASSERT_EQ(p.size(), 5u + 4 + 16);
  EXPECT_EQ(ReadLE(p, 5, 4), 0x44u);
  EXPECT_EQ(ReadLE(p, 9, 8), 0u);  // fraction
  // 1904 to 1970 is 24107 days, and 24107 * 86400 s = 2082844800 s.
  EXPECT_EQ(static_cast<int64_t>(ReadLE(p, 17, 8)), 2082844800);
}

TEST(Tdms, PathsDoubleQuotesInNames) {
  EXPECT_EQ(TdmsRootPath(), "/");
  EXPECT_EQ(TdmsGroupPath("streams"), "/'streams'");
  EXPECT_EQ(TdmsChannelPath("streams", "Re"), "/'streams'/'Re'");
  EXPECT_EQ(TdmsChannelPath("dev's", "it''s"), "/'dev''s'/'it''''s'");
}

TEST(Tdms, PatchedMetadataSegment) {
  std::ostringstream out;
  out << "prefix";  // the segment need not start the stream
  const std::streampos start = out.tellp();
  out << MakeTdmsLeadIn(kTdmsTocMetaNewObjects, kTdmsVersion, 0, 0) << MakeTdmsUInt32(1)
      << MakeTdmsObject(TdmsRootPath(), 0);
  ASSERT_TRUE(PatchTdmsSegmentOffsets(out, start));
  out << "tail";  // the stream is left at its end
  const std::string bytes = out.str();
  // The 17 bytes of metadata are 4 for the object count and 13 for the root object.
  ASSERT_EQ(bytes.size(), 6u + 28 + 17 + 4);
  // Both offsets count from the end of the lead-in; they are equal because no raw data follows the
  // metadata.
  EXPECT_EQ(ReadLE(bytes, 6 + 12, 8), 17u);
  EXPECT_EQ(ReadLE(bytes, 6 + 20, 8), 17u);
  EXPECT_EQ(bytes.substr(bytes.size() - 4), "tail");
}
