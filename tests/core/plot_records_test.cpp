/*
 * Covers the plot data types and the packed trace record that WritePackedTrace produces and
 * ReadPackedTrace decodes from a stream or from a block of bytes. A record is a 68-byte header,
 * three 4-byte words, the values and optional texts. The flags choose how values are coded and
 * which points are kept. Both readers start after the header, so Packed moves the stream there and
 * RecordBytes cuts it off. The tests check the written bytes, the decoded values, appending,
 * agreement between the two readers and the refusal of damaged records.
 */
#include "core/plot_records.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>

namespace {

// Each byte holds its own index, so a header that is shifted or has bytes swapped does not compare
// equal.
std::array<char, kPackedHeaderSize> Header() {
  std::array<char, kPackedHeaderSize> h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<char>(i);
  return h;
}

// Writes a record and returns the stream positioned after its header.
std::istringstream Packed(int32_t flags, const std::vector<double>& x, const std::vector<double>& y,
                          const std::string* xText = nullptr, const std::string* yText = nullptr) {
  std::ostringstream out;
  const auto header = Header();
  // The count is taken from y alone, so x has to hold at least as many values.
  WritePackedTrace(out, flags, x.data(), y.data(), static_cast<uint32_t>(y.size()), header.data(),
                   xText, yText);
  std::istringstream in(out.str());
  in.seekg(kPackedHeaderSize);
  return in;
}

// Pointers do not convert to double, so the braces select the constructor for an iterator range
// and copy Count values.
std::vector<double> Ys(const SPlotTrace& t) { return {t.Y, t.Y + t.Count}; }
std::vector<double> Xs(const SPlotTrace& t) { return {t.X, t.X + t.Count}; }

}  // namespace

TEST(FloatRect, NormalizeIncludeAndUnion) {
  // The arguments are two x ends followed by two y ends, and Normalize sorts each pair. The final
  // Union takes the outer ends of 1 to 7 and 0 to 2, and of -4 to 3 and 0 to 10, which makes the
  // width 7 and the height 14.
  SFloatRect r(5, 1, 3, -2);
  r.Normalize();
  EXPECT_EQ(r, SFloatRect(1, 5, -2, 3));
  r.IncludeX(7);
  r.IncludeY(-4);
  EXPECT_EQ(r, SFloatRect(1, 7, -4, 3));
  r.Union(SFloatRect(0, 2, 0, 10));
  EXPECT_EQ(r, SFloatRect(0, 7, -4, 10));
  EXPECT_EQ(r.Width(), 7);
  EXPECT_EQ(r.Height(), 14);
}

TEST(PlotTraceWithAllocate, AllocateLosesAndReallocateKeepsValues) {
  SPlotTraceWithAllocate t;
  ASSERT_TRUE(t.Allocate(2));
  t.Y[0] = 1;
  t.Y[1] = 2;
  ASSERT_TRUE(t.Reallocate(4));
  EXPECT_EQ(t.Capacity, 4u);
  EXPECT_EQ(t.Y[0], 1);
  EXPECT_EQ(t.Y[1], 2);
  ASSERT_TRUE(t.Allocate(3));  // within capacity: only the count changes
  EXPECT_EQ(t.Count, 3u);
  EXPECT_EQ(t.Capacity, 4u);
  t.FreeBuffers();
  EXPECT_EQ(t.X, nullptr);
  EXPECT_EQ(t.Count, 0u);
}

TEST(PackedTrace, LayoutOfAnUnpackedRecord) {
  std::ostringstream out;
  const auto header = Header();
  const double x[] = {1, 2}, y[] = {3, 4};
  const std::string xt = "Hz", yt;
  WritePackedTrace(out, 0, x, y, 2, header.data(), &xt, &yt);
  const std::string bytes = out.str();
  // The 12 bytes are the reserved word, flags and count; the 32 are two x and two y doubles. The
  // texts follow with their length in front as a digit: "2Hz" takes 3 bytes and the empty text is
  // a single "0".
  ASSERT_EQ(bytes.size(), 68u + 12 + 32 + 3 + 1);
  EXPECT_EQ(bytes.substr(0, 68), std::string(header.data(), 68));
  // The caller passed flags 0: the writer sets the text bits itself for each text pointer that is
  // not null, even if the text is empty.
  EXPECT_EQ(bytes[72], char(kPackXText | kPackYText));  // flag word, low byte
  EXPECT_EQ(bytes[76], 2);                              // count
  EXPECT_EQ(bytes.substr(bytes.size() - 4), "2Hz0");
}

TEST(PackedTrace, NothingWithoutValues) {
  std::ostringstream out;
  const auto header = Header();
  const double y[] = {1};
  // Without x values not even the header is written, so no partial record can reach a reader.
  WritePackedTrace(out, 0, nullptr, y, 1, header.data(), nullptr, nullptr);
  EXPECT_TRUE(out.str().empty());
}

TEST(PackedTrace, RoundTrips) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    int32_t flags;
    std::vector<double> x, y, wantX, wantY;
    uint32_t wantStep;
  };
  // With step 2, five points keep indices 0, 2 and 4. The 8-bit code of 0.5 in the range 0 to 1 is
  // 127.5 cut to 127, which reads back as 127/255. Infinities and NaN are left out when the range
  // is found: for 2, inf, NaN, 4 it is 2 to 4, so inf reads back as 4 and NaN as 2. Equal values
  // give a range of width 0 and have to come back as the minimum.
  const std::vector<Case> cases = {
      {"doubles", 0, {0, 1, 2}, {1.5, -2, 7}, {0, 1, 2}, {1.5, -2, 7}, 1},
      {"step 2 keeps 0, 2, 4",
       kPackDecimate | (2 << kPackStepShift),
       {0, 1, 2, 3, 4},
       {10, 11, 12, 13, 14},
       {0, 2, 4},
       {10, 12, 14},
       2},
      {"step byte 0 is 1", kPackDecimate, {0, 1}, {5, 6}, {0, 1}, {5, 6}, 1},
      {"8-bit codes truncate", kPackY8, {0, 1, 2}, {0, 0.5, 1}, {0, 1, 2}, {0, 127.0 / 255, 1}, 1},
      {"equal values read back as the minimum", kPackY16, {0, 1}, {3, 3}, {0, 1}, {3, 3}, 1},
      {"8-bit: infinities take the ends of the finite range, NaN its bottom",
       kPackY8,
       {0, 1, 2, 3, 4},
       {0, kNaN, kInf, -kInf, 1},
       {0, 1, 2, 3, 4},
       {0, 0, 1, 0, 1},
       1},
      {"16-bit: the same",
       kPackY16,
       {0, 1, 2, 3},
       {2, kInf, kNaN, 4},
       {0, 1, 2, 3},
       {2, 4, 2, 4},
       1},
      {"floats", kPackYFloat, {0, 1}, {0.25, -8}, {0, 1}, {0.25, -8}, 1},
      {"linear x with step",
       kPackXLinear | kPackDecimate | (2 << kPackStepShift),
       {5, 5.5, 6, 6.5},
       {1, 2, 3, 4},
       {5, 6},
       {1, 3},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = Packed(c.flags, c.x, c.y);
    SPlotTraceWithAllocate t;
    SCompressionParameters info;
    ASSERT_TRUE(ReadPackedTrace(in, t, info, false));
    EXPECT_EQ(info.Step, c.wantStep);
    // This is the number of points before the step is applied, while t.Count is the number kept: 5
    // and 3 in the case with step 2.
    EXPECT_EQ(info.Count, c.y.size());
    EXPECT_EQ(Xs(t), c.wantX);
    ASSERT_EQ(t.Count, c.wantY.size());
    for (uint32_t i = 0; i < t.Count; ++i) EXPECT_DOUBLE_EQ(t.Y[i], c.wantY[i]);
  }
}

TEST(PackedTrace, AppendShiftsALinearAxisAndKeepsOldValues) {
  SPlotTraceWithAllocate t;
  ASSERT_TRUE(t.Allocate(2));
  t.X[0] = 100, t.X[1] = 101, t.Y[0] = 7, t.Y[1] = 8;
  SCompressionParameters info;
  auto linear = Packed(kPackXLinear, {0, 1, 2}, {1, 2, 3});
  ASSERT_TRUE(ReadPackedTrace(linear, t, info, true));
  // A linear record lays out the axis of the whole trace anew: five points with its spacing of 1,
  // the last one step below its start of 0. The old 100 and 101 are gone, while the old y values
  // stay in front.
  EXPECT_EQ(Xs(t), (std::vector<double>{-5, -4, -3, -2, -1}));
  EXPECT_EQ(Ys(t), (std::vector<double>{7, 8, 1, 2, 3}));

  // A record with plain x values leaves the existing axis alone and adds its own 50 behind it.
  auto plain = Packed(0, {50}, {9});
  ASSERT_TRUE(ReadPackedTrace(plain, t, info, true));
  EXPECT_EQ(Xs(t), (std::vector<double>{-5, -4, -3, -2, -1, 50}));
}

TEST(PackedTrace, TextsTravelWithTheirLength) {
  const std::string xt = "mT", yt;
  auto in = Packed(0, {1}, {2}, &xt, &yt);
  SPlotTraceWithAllocate t;
  SCompressionParameters info;
  ASSERT_TRUE(ReadPackedTrace(in, t, info, false));
  EXPECT_EQ(info.XText, "mT");
  EXPECT_EQ(info.YText, "");
}

TEST(PackedTrace, ACountLargerThanTheBytesLeavesTheTraceEmpty) {
  std::ostringstream out;
  const auto header = Header();
  const double x[] = {1, 2}, y[] = {3, 4};
  WritePackedTrace(out, 0, x, y, 2, header.data(), nullptr, nullptr);
  std::string bytes = out.str();
  bytes[76] = '\xFF', bytes[77] = '\xFF', bytes[78] = '\xFF', bytes[79] = '\x7F';  // count 2^31-1
  // Two kinds of damage: a count far above the data, and a correct count with the last four bytes
  // missing, which cuts the final double in half.
  for (const std::string& damaged : {bytes, out.str().substr(0, out.str().size() - 4)}) {
    std::istringstream in(damaged);
    in.seekg(kPackedHeaderSize);
    SPlotTraceWithAllocate t;
    // The trace starts with one point, so a count of 0 afterwards shows that the failed read
    // emptied it.
    ASSERT_TRUE(t.Allocate(1));
    t.Y[0] = 42;
    SCompressionParameters info;
    EXPECT_FALSE(ReadPackedTrace(in, t, info, false));
    EXPECT_EQ(t.Count, 0u);
    EXPECT_LE(t.Capacity, 1u);  // nothing allocated for the announced count
  }
}

TEST(PackedTrace, TheStepTravelsInSixteenBits) {
  // A million points for a thousand on screen: step 1000, not its low byte.
  const int32_t flags = kPackDecimate | kPackY8 | kPackXLinear | (1000 << kPackStepShift);
  EXPECT_EQ(PackedTraceStep(flags), 1000u);
  EXPECT_EQ(PackedTraceStep(kPackDecimate | int32_t(0xFFFFu << kPackStepShift)), 65535u);
  std::vector<double> x(1000000), y(1000000);
  for (std::size_t i = 0; i < y.size(); ++i) x[i] = double(i), y[i] = double(i % 7);
  auto in = Packed(flags, x, y);
  SPlotTraceWithAllocate t;
  SCompressionParameters info;
  ASSERT_TRUE(ReadPackedTrace(in, t, info, false));
  // The low byte of 1000 is 232, which would have kept 4311 of the million points and not 1000.
  EXPECT_EQ(info.Step, 1000u);
  EXPECT_EQ(t.Count, 1000u);
  EXPECT_DOUBLE_EQ(t.X[1], 1000);
}

TEST(PackedTrace, FivePointsWithStepTwoAndEightBitCodes) {
  std::ostringstream out;
  const auto header = Header();
  const double x[] = {0, 1, 2}, y[] = {0, 0.5, 1};
  // In the range 0 to 1 the three values become the codes 0, 127 and 255, the bytes 00, 7F and FF
  // looked for below.
  WritePackedTrace(out, kPackY8, x, y, 3, header.data(), nullptr, nullptr);
  const std::string bytes = out.str();
  // Header, reserved word, flags, count, minimum and maximum, then the codes.
  EXPECT_EQ(bytes.substr(68 + 12 + 16, 3), std::string("\x00\x7F\xFF", 3));

  auto in = Packed(kPackDecimate | (2 << kPackStepShift), {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4});
  SPlotTraceWithAllocate t;
  SCompressionParameters info;
  ASSERT_TRUE(ReadPackedTrace(in, t, info, false));
  EXPECT_EQ(t.Count, 3u);
}

namespace {

// The record after its header, as a block holds it.
std::string RecordBytes(int32_t flags, const std::vector<double>& x, const std::vector<double>& y,
                        const std::string* xText, const std::string* yText) {
  std::ostringstream out;
  const auto header = Header();
  WritePackedTrace(out, flags, x.data(), y.data(), static_cast<uint32_t>(y.size()), header.data(),
                   xText, yText);
  return out.str().substr(kPackedHeaderSize);
}

}  // namespace

TEST(PackedTrace, BlockAndStreamReadersAgreeBitForBit) {
  const std::string unit = "ns", none;
  // Negative zero, a subnormal and a very large number are included because a small difference in
  // decoding shows up on them first.
  const std::vector<double> x = {-1e-9, 0.5, 3, 3.25, 1e300, 7};
  const std::vector<double> y = {-0.0, 1.0 / 3, -7.125, 1e-310, 2e10, 0.1};
  // Step 4 keeps indices 0 and 4 of the six points, so the last kept point is not the last one of
  // the record.
  const int32_t decimate = kPackDecimate | (4 << kPackStepShift);
  for (const int32_t flags : {0, kPackY8, kPackY16, kPackYFloat, kPackXLinear,
                              kPackY16 | kPackXLinear | decimate, decimate | kPackYFloat}) {
    SCOPED_TRACE(flags);
    const std::string bytes = RecordBytes(flags, x, y, &unit, &none);
    // Two records back to back: the stream reader stops at the end of the first.
    std::istringstream in(bytes + bytes);
    SPlotTraceWithAllocate fromStream, fromBlock;
    SCompressionParameters streamInfo, blockInfo;
    ASSERT_TRUE(ReadPackedTrace(in, fromStream, streamInfo, false));
    ASSERT_TRUE(ReadPackedTrace(in, fromStream, streamInfo, true));
    const uint32_t both = fromStream.Count;
    // A failed append leaves the trace as it was, unlike a failed read without append, which
    // empties it.
    EXPECT_FALSE(ReadPackedTrace(in, fromStream, streamInfo, true));  // nothing left
    EXPECT_EQ(fromStream.Count, both);
    std::size_t used = 0;
    ASSERT_TRUE(ReadPackedTrace(bytes.data(), bytes.size(), fromBlock, blockInfo, false, &used));
    // The reader reports how many bytes it took, which is what a caller needs to find whatever
    // follows the record.
    EXPECT_EQ(used, bytes.size());
    ASSERT_TRUE(ReadPackedTrace(bytes.data(), bytes.size(), fromBlock, blockInfo, true));
    ASSERT_EQ(fromBlock.Count, fromStream.Count);
    // Compared as bytes because == treats -0.0 and 0.0 as equal.
    EXPECT_EQ(0, std::memcmp(fromBlock.X, fromStream.X, fromBlock.Count * sizeof(double)));
    EXPECT_EQ(0, std::memcmp(fromBlock.Y, fromStream.Y, fromBlock.Count * sizeof(double)));
    EXPECT_EQ(blockInfo.Minimum, streamInfo.Minimum);
    EXPECT_EQ(blockInfo.Maximum, streamInfo.Maximum);
    EXPECT_EQ(blockInfo.XText, "ns");
    EXPECT_EQ(blockInfo.YText, "");
  }
}

TEST(PackedTrace, TheBlockReaderRefusesEveryCutAndReadsNothingPastIt) {
  const std::string unit = "V";
  for (const int32_t flags : {0, kPackY16 | kPackXLinear}) {
    const std::string whole = RecordBytes(flags, {0, 1, 2}, {4, 5, 6}, &unit, &unit);
    // Every length from 0 up to one byte short of the record is tried, so the cut falls once
    // inside or at the edge of each field.
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << "flags " << flags << ", " << cut << " bytes");
      // An exact-size copy, so that a read past the cut trips the sanitiser.
      const std::unique_ptr<char[]> bytes(new char[cut]);
      std::memcpy(bytes.get(), whole.data(), cut);
      SPlotTraceWithAllocate t;
      SCompressionParameters info;
      // Starts above any cut, so the check below passes only if the reader sets it on failure too.
      std::size_t used = whole.size();
      EXPECT_FALSE(ReadPackedTrace(bytes.get(), cut, t, info, false, &used));
      EXPECT_LE(used, cut);
    }
  }
  SPlotTraceWithAllocate t;
  SCompressionParameters info;
  // A null pointer with length 0 is refused like any other record that is too short.
  EXPECT_FALSE(ReadPackedTrace(nullptr, 0, t, info, false));
}
