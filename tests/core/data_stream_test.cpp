#include "core/data_stream.h"

#include "core/error.h"
#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

const int32_t kOrigin[4] = {0, 0, 0, 0};

// A one-dimensional set of n points along the signal slot.
void MakeLine(SDataHeader& h, uint32_t n) {
  h.dimensions = 1;
  h.sizes[0] = n;
  h.total = n;
  h.traceLength = n;
  h.axisSlots[0] = 0;
  h.strides[0] = 1;
}

// A set of 4 x 3 points: slot 0 (stride 1) by slot 1 (stride 4).
void MakeGrid(SDataHeader& h) {
  h.dimensions = 2;
  h.sizes[0] = 4;
  h.sizes[1] = 3;
  h.total = 12;
  h.traceLength = 4;
  h.axisSlots[0] = 0;
  h.axisSlots[1] = 1;
  h.strides[0] = 1;
  h.strides[1] = 4;
}

void Prepare(SDataStream& s, uint8_t type, uint8_t mode, uint32_t traceLength, bool scan = true) {
  s.SetDataType(type);
  s.AllocateMemory();
  s.AllocateBuffers(traceLength, scan);
  s.ClearData();
  s.acceptanceMode = mode;
}

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const SError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(DataHeader, SizesOffsetsAndCopy) {
  SDataHeader none;
  none.total = 1;
  EXPECT_EQ(none.GetSize(0), 1u);  // no dimensions: one point
  EXPECT_EQ(none.GetSize(1), 0u);

  SDataHeader h;
  MakeGrid(h);
  struct Case { uint32_t d; uint32_t size; } cases[] = {{0, 4}, {1, 3}, {2, 1}, {3, 0}, {4, 0}};
  for (const auto& c : cases) EXPECT_EQ(h.GetSize(c.d), c.size) << "d=" << c.d;
  const int32_t pos[4] = {2, 1, 0, 0};
  EXPECT_EQ(h.GetOffset(pos), 6u);
  h.asynchronous = true;
  EXPECT_EQ(h.GetSize(3), 12u);
  h.asynchronous = false;

  SDataHeader other;
  other.streamingSlot = 4;
  other.streamingBlock = 77;
  other = h;
  EXPECT_TRUE(other.HasSameSize(h));
  EXPECT_EQ(other.strides[1], 4u);
  EXPECT_EQ(other.streamingSlot, 4);  // streaming settings are not copied
  EXPECT_EQ(other.streamingBlock, 77u);
  other.sizes[1] = 2;
  EXPECT_FALSE(other.HasSameSize(h));

  SParameter* p = reinterpret_cast<SParameter*>(&other);  // an address only
  h.axisDefinitions.push_back({nullptr, nullptr, 0});
  h.axisDefinitions.push_back({p, nullptr, 1});
  EXPECT_EQ(h.FindAxisDefinition(1), p);
  EXPECT_EQ(h.FindAxisDefinition(2), nullptr);
}

TEST(DataStream, NewStreamDefaults) {
  SDataStream s;
  EXPECT_EQ(s.GetDataType(), SDataStream::kDouble);
  EXPECT_EQ(s.GetDwellTime(), 1.0);
  EXPECT_EQ(s.scanIncrement, 1u);
  EXPECT_TRUE(s.HasScanBuffer());
  EXPECT_EQ(s.acceptanceMode, SDataStream::kNoData);
  EXPECT_FALSE(s.HasData());
  EXPECT_FALSE(s.IsAllocated());
}

// A loaded header's sets have no buffers until data arrive; every reader
// must take them as nothing measured (or nothing) without touching memory.
TEST(DataStream, SetWithoutBuffersReadsAsNothingMeasured) {
  for (uint8_t type : {SDataStream::kDouble, SDataStream::kFloat, SDataStream::kInt32}) {
    SDataStream s;
    MakeLine(s, 3);
    s.SetDataType(type);
    ASSERT_FALSE(s.HasData());
    std::ostringstream text;
    s.WritePoint(text, 1, false);
    s.WritePoint(text, 3, false);  // beyond the set: nothing
    EXPECT_EQ(text.str(), "nan") << int(type);
    std::ostringstream binary;
    EXPECT_TRUE(s.WriteData(binary, 0, true));
    EXPECT_EQ(s.GetDataSize(0), 0u);
    std::vector<double> trace;
    const int32_t at[4] = {0, 0, 0, 0};
    EXPECT_EQ(s.ExtractTrace(16, 0, at, trace, true), 3u);
    EXPECT_TRUE(std::all_of(trace.begin(), trace.end(), [](double v) { return std::isnan(v); }));
    const std::vector<float> range = s.GetFloatRange(0, 3);
    EXPECT_EQ(range.size(), 3u);
    EXPECT_TRUE(std::all_of(range.begin(), range.end(), [](float v) { return std::isnan(v); }));
    std::istringstream in(std::string(24, '\0'));
    EXPECT_FALSE(s.ReadData(in, 0));
  }
}

TEST(DataStream, RingModeWrapsOnePointEarlyForFloatingPointButNotForInt) {
  std::vector<double> d(99, 1.5);
  SDataStream s;
  MakeLine(s, 100);
  Prepare(s, SDataStream::kDouble, SDataStream::kRingMode, 100);
  s.SetDoubleData(0, 2.0, 0, d.data(), 99);
  EXPECT_EQ(s.GetWrapCount(), 1);
  EXPECT_EQ(s.GetTraceFill(), 100u);
  EXPECT_EQ(s.GetRingPosition(), 99u);
  EXPECT_EQ(s.DoubleBuffer(SDataStream::kTraceBuffer)[98], 3.0);
  // The ring wraps: three more values land at 99, 0 and 1.
  const double more[3] = {7, 8, 9};
  s.SetDoubleData(0, 1.0, 0, more, 3);
  EXPECT_EQ(s.GetRingPosition(), 2u);
  EXPECT_EQ(s.DoubleBuffer(SDataStream::kTraceBuffer)[99], 7.0);
  EXPECT_EQ(s.DoubleBuffer(SDataStream::kTraceBuffer)[1], 9.0);

  std::vector<int32_t> v(100, 3);
  SDataStream i;
  MakeLine(i, 100);
  Prepare(i, SDataStream::kInt32, SDataStream::kRingMode, 100);
  uint32_t traceOffset = 55;
  i.SetIntData(0, 1.0, traceOffset, v.data(), 99);
  EXPECT_EQ(traceOffset, 0u);  // replaced by the ring position
  EXPECT_EQ(i.GetWrapCount(), 0);
  EXPECT_EQ(i.GetTraceFill(), 99u);
  i.SetIntData(0, 1.0, traceOffset, v.data(), 1);
  EXPECT_EQ(i.GetWrapCount(), 1);
  EXPECT_EQ(i.GetTraceFill(), 100u);
}

TEST(DataStream, RingModeWithoutTraceStoresNothing) {
  SDataStream s;
  MakeLine(s, 10);
  Prepare(s, SDataStream::kDouble, SDataStream::kRingMode, 0);
  const double v[3] = {1, 2, 3};
  s.SetDoubleData(0, 1.0, 0, v, 3);
  EXPECT_EQ(s.GetWrapCount(), 0);
  EXPECT_EQ(s.GetTraceCursor(), 0u);
}

TEST(DataStream, AccumulateAndCompleteScan) {
  SDataStream s;
  MakeGrid(s);
  Prepare(s, SDataStream::kDouble, SDataStream::kAccumulateMode, 4);
  const double v[4] = {1, 2, 3, 4};
  s.SetDoubleData(4, -1.0, 0, v, 4);  // second row, negative detection sign
  EXPECT_EQ(s.GetRingPosition(), 4u);
  EXPECT_EQ(s.DoubleBuffer(SDataStream::kScanBuffer)[5], -2.0);
  EXPECT_EQ(s.DoubleBuffer(SDataStream::kTraceBuffer)[3], -4.0);
  EXPECT_EQ(s.DoubleBuffer(SDataStream::kSumBuffer)[5], 0.0);

  s.CompleteScan(true);
  EXPECT_EQ(s.GetScans(), 1u);
  EXPECT_EQ(s.GetItemState(2), 1);
  EXPECT_EQ(s.DoubleBuffer(SDataStream::kSumBuffer)[5], -2.0);
  EXPECT_EQ(s.DoubleBuffer(SDataStream::kScanBuffer)[5], 0.0);

  // A discarded scan: the scan buffer is zeroed, the sum kept, no scan counted.
  s.SetDoubleData(4, 1.0, 0, v, 4);
  s.CompleteScan(false);
  EXPECT_EQ(s.GetScans(), 1u);
  EXPECT_EQ(s.DoubleBuffer(SDataStream::kScanBuffer)[5], 0.0);
  EXPECT_EQ(s.DoubleBuffer(SDataStream::kSumBuffer)[5], -2.0);
  EXPECT_TRUE(s.IsDataValid());

  // Values past the trace or the points are not stored (no overflow).
  s.SetDoubleData(10, 1.0, 2, v, 4);
  EXPECT_EQ(s.DoubleBuffer(SDataStream::kScanBuffer)[11], 2.0);
  EXPECT_EQ(s.DoubleBuffer(SDataStream::kTraceBuffer)[3], 2.0);
  EXPECT_EQ(s.GetRingPosition(), 4u);
  s.SetDoubleData(std::numeric_limits<uint32_t>::max() - 1, 1.0, 1u << 31, v, 4);

  // Without a scan buffer the trace goes straight into the sum.
  SDataStream d;
  MakeLine(d, 4);
  Prepare(d, SDataStream::kDouble, SDataStream::kAccumulateMode, 4, false);
  d.SetDoubleData(0, 1.0, 0, v, 4);
  d.SetDoubleData(0, 1.0, 0, v, 4);
  EXPECT_EQ(d.DoubleBuffer(SDataStream::kSumBuffer)[3], 8.0);
}

TEST(DataStream, ElementTypes) {
  SDataStream s;
  MakeLine(s, 2);
  Prepare(s, SDataStream::kFloat, SDataStream::kAccumulateMode, 2);
  const double v[2] = {0.1, 1e-3};
  s.SetDoubleData(0, 1.0, 0, v, 2);  // handed to SetFloatData
  EXPECT_EQ(s.FloatBuffer(SDataStream::kScanBuffer)[0], 0.1f);
  EXPECT_EQ(s.FloatBuffer(SDataStream::kTraceBuffer)[1], 1e-3f);

  SDataStream i;
  MakeLine(i, 2);
  Prepare(i, SDataStream::kInt32, SDataStream::kAccumulateMode, 2);
  EXPECT_EQ(ErrorOf([&] { i.SetDoubleData(0, 1.0, 0, v, 2); }),
            "SetDoubleData: Incompatible data format");
  EXPECT_EQ(ErrorOf([&] { i.SetFloatData(0, 1.0, 0, v, 2); }),
            "SetFloatData: Incompatible data format");
  uint32_t off = 0;
  EXPECT_EQ(ErrorOf([&] { s.SetIntData(0, 1.0, off, nullptr, 0); }),
            "SetIntData: Incompatible data format");

  // Int values only take the sign of the scale; the missing mark stays one.
  const int32_t iv[2] = {std::numeric_limits<int32_t>::min(), 7};
  i.SetIntData(0, -0.5, off, iv, 2);
  EXPECT_EQ(i.IntBuffer(SDataStream::kScanBuffer)[0], std::numeric_limits<int32_t>::min());
  EXPECT_EQ(i.IntBuffer(SDataStream::kScanBuffer)[1], -7);
  EXPECT_EQ(i.GetWrapCount(), 1);  // n equals the trace length
}

TEST(DataStream, NoDataModeIgnoresTracesBeforeTheTypeCheck) {
  SDataStream i;
  MakeLine(i, 2);
  Prepare(i, SDataStream::kInt32, SDataStream::kNoData, 2);
  const double v[2] = {1, 2};
  EXPECT_NO_THROW(i.SetDoubleData(0, 1.0, 0, v, 2));
}

TEST(DataStream, AsynchronousCapacityGrowsByDoubling) {
  SDataStream s;
  s.asynchronous = true;
  struct Case { uint32_t total; uint32_t capacity; } cases[] = {
      {100, 512}, {500, 512}, {600, 1200}, {1000, 1200}, {1201, 2402}};
  for (const auto& c : cases) {
    s.total = c.total;
    s.AllocateMemory();
    EXPECT_EQ(s.GetCapacity(), c.capacity) << "total " << c.total;
    EXPECT_EQ(s.GetSize(0), c.total);
  }
  // Growing keeps the points already stored.
  const_cast<double*>(s.DoubleBuffer(SDataStream::kSumBuffer))[7] = 42.0;
  s.total = 5000;
  s.AllocateMemory();
  EXPECT_EQ(s.DoubleBuffer(SDataStream::kSumBuffer)[7], 42.0);

  // Traces for an asynchronous set are dropped.
  s.AllocateBuffers(10, true);
  s.acceptanceMode = SDataStream::kRingMode;
  const double v[1] = {1.0};
  EXPECT_NO_THROW(s.SetDoubleData(0, 1.0, 0, v, 1));
  EXPECT_EQ(s.GetTraceLength(), 0u);
}

TEST(DataStream, AllocationFailureThrowsWithText) {
  SDataStream s;
  s.total = 300000000;  // beyond what a data set may hold
  EXPECT_EQ(ErrorOf([&] { s.AllocateMemory(); }), "Memory allocation failure.");
  EXPECT_EQ(s.GetCapacity(), 0u);
  s.SetDataType(SDataStream::kInt32);
  EXPECT_EQ(ErrorOf([&] { s.AllocateMemory(); }), "AllocateMemory: Memory allocation failure.");
  s.SetDataType(SDataStream::kFloat);
  EXPECT_EQ(ErrorOf([&] { s.AllocateBuffers(10, true); }),
            "AllocateBuffers:Memory allocation failure.");
  EXPECT_EQ(s.GetTraceLength(), 0u);
  EXPECT_EQ(s.GetCapacity(), 0u);
}

TEST(DataStream, ResizeKeepsBuffersWhenNothingChanges) {
  SDataStream s;
  MakeLine(s, 8);
  Prepare(s, SDataStream::kDouble, SDataStream::kAccumulateMode, 8);
  const double* sum = s.DoubleBuffer(SDataStream::kSumBuffer);
  s.total = 99;  // a different total, but the count equals the capacity
  s.Resize(8, SDataStream::kUndecided);
  EXPECT_EQ(s.DoubleBuffer(SDataStream::kSumBuffer), sum);
  EXPECT_EQ(s.total, 99u);
  s.Resize(8, SDataStream::kFloat);
  EXPECT_EQ(s.GetDataType(), SDataStream::kFloat);
  EXPECT_EQ(s.total, 8u);
  EXPECT_FALSE(s.IsAllocated());
  EXPECT_EQ(ErrorOf([&] { s.Resize(8, 7); }), "Resize: Unknown data format");
  // The trace buffers of the old type stay, but traces of the new type never
  // reach them.
  s.acceptanceMode = SDataStream::kRingMode;
  const double v[1] = {1.0};
  s.SetDoubleData(0, 1.0, 0, v, 1);
}

TEST(DataStream, SlicesAndClearing) {
  SDataStream s;
  MakeGrid(s);
  Prepare(s, SDataStream::kDouble, SDataStream::kAccumulateMode, 4);
  std::vector<double> row(12);
  for (int i = 0; i < 12; ++i) row[i] = i;
  s.SetDoubleData(0, 1.0, 0, row.data(), 12);
  std::vector<double> out(5, -1.0);

  // Sum before any completed scan: nothing measured, missing.
  s.CopySlice(SDataStream::kSumBuffer, out.data(), 5, 0, kOrigin, false);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return std::isnan(v); }));

  s.CompleteScan(true);
  s.CompleteScan(true);  // an empty second scan
  const int32_t col2[4] = {2, 0, 0, 0};
  std::fill(out.begin(), out.end(), 0.0);
  s.CopySlice(SDataStream::kSumBuffer, out.data(), 5, 1, col2, true);
  EXPECT_EQ(out, (std::vector<double>{1, 3, 5, 0, 0}));  // divided by 2 scans
  const int32_t row1[4] = {0, 1, 0, 0};
  std::fill(out.begin(), out.end(), -1.0);
  s.CopySlice(SDataStream::kSumBuffer, out.data(), 2, 0, row1, false);
  EXPECT_EQ(out[0], 4.0);
  EXPECT_EQ(out[1], 5.0);
  EXPECT_EQ(out[2], -1.0);  // outCount respected

  // Out of range: nothing copied.
  const int32_t beyond[4] = {1, 3, 0, 0};
  const int32_t negative[4] = {-1, 0, 0, 0};
  std::fill(out.begin(), out.end(), -1.0);
  s.CopySlice(SDataStream::kSumBuffer, out.data(), 5, 0, beyond, false);
  s.CopySlice(SDataStream::kSumBuffer, out.data(), 5, 1, negative, false);
  s.CopySlice(SDataStream::kSumBuffer, out.data(), 5, 3, kOrigin, false);
  EXPECT_EQ(out, std::vector<double>(5, -1.0));

  // Trace: positions ignored.
  s.CopySlice(SDataStream::kTraceBuffer, out.data(), 5, 1, col2, false);
  EXPECT_EQ(out, (std::vector<double>{0, 1, 2, 3, -1}));  // what fitted into the trace

  std::vector<double> t;
  EXPECT_EQ(s.ExtractTrace(16, 1, col2, t, false), 3u);
  EXPECT_EQ(t, (std::vector<double>{2, 6, 10}));
  EXPECT_EQ(s.ExtractTrace(2, 0, kOrigin, t, false), 4u);

  s.ClearLine(SDataStream::kSumBuffer, 1, col2);
  s.ClearPoint(SDataStream::kSumBuffer, row1);
  const double* sum = s.DoubleBuffer(SDataStream::kSumBuffer);
  EXPECT_EQ(sum[2], 0.0);
  EXPECT_EQ(sum[10], 0.0);
  EXPECT_EQ(sum[4], 0.0);
  EXPECT_EQ(sum[5], 5.0);
  s.ClearLine(SDataStream::kSumBuffer, 0, beyond);  // out of range: nothing
  s.ClearPoint(SDataStream::kSumBuffer, beyond);

  s.ClearData();
  EXPECT_EQ(s.GetScans(), 0u);
  EXPECT_EQ(s.GetRingPosition(), 0u);
  EXPECT_EQ(sum[5], 0.0);
}

TEST(DataStream, FilesRoundTripAndCheckTheirLength) {
  SDataStream s;
  MakeLine(s, 3);
  Prepare(s, SDataStream::kDouble, SDataStream::kAccumulateMode, 3);
  const double v[3] = {2, 4, -6};
  s.SetDoubleData(0, 1.0, 0, v, 3);

  // First scan not completed: the scan buffer, undivided.
  std::ostringstream first;
  EXPECT_TRUE(s.WriteData(first, 0, true));
  ASSERT_EQ(first.str().size(), 24u);
  double back;
  std::memcpy(&back, first.str().data() + 16, 8);
  EXPECT_EQ(back, -6.0);
  const unsigned char le[8] = {0, 0, 0, 0, 0, 0, 0x18, 0xC0};  // -6.0
  EXPECT_EQ(std::memcmp(first.str().data() + 16, le, 8), 0);

  s.CompleteScan(true);
  s.SetDoubleData(0, 1.0, 0, v, 3);
  s.CompleteScan(true);
  std::ostringstream normalized;
  s.WriteData(normalized, 1, true);
  ASSERT_EQ(normalized.str().size(), 12u);
  EXPECT_EQ(s.GetDataSize(0), 24u);
  EXPECT_EQ(s.GetDataSize(1), 12u);
  EXPECT_EQ(s.GetDataSize(2), 0u);
  std::ostringstream text;
  s.WritePoint(text, 1, true);
  s.WritePoint(text, 3, true);
  EXPECT_EQ(text.str(), "4");

  SDataStream i;
  MakeLine(i, 3);
  i.SetDataType(SDataStream::kInt32);
  i.AllocateMemory();
  std::istringstream in(normalized.str());
  EXPECT_TRUE(i.ReadData(in, 1));
  EXPECT_EQ(i.IntBuffer(SDataStream::kSumBuffer)[2], -6);

  // Truncation toward zero for int32 sets.
  std::string bytes(12, '\0');
  const float f[3] = {2.9f, -2.9f, 1e20f};
  std::memcpy(bytes.data(), f, 12);
  std::istringstream trunc(bytes);
  EXPECT_TRUE(i.ReadData(trunc, 1));
  EXPECT_EQ(i.IntBuffer(SDataStream::kSumBuffer)[0], 2);
  EXPECT_EQ(i.IntBuffer(SDataStream::kSumBuffer)[1], -2);
  EXPECT_EQ(i.IntBuffer(SDataStream::kSumBuffer)[2], std::numeric_limits<int32_t>::max());

  // A short file is refused and leaves the points as they were.
  std::istringstream shortFile(bytes.substr(0, 8));
  EXPECT_FALSE(i.ReadData(shortFile, 1));
  EXPECT_EQ(i.IntBuffer(SDataStream::kSumBuffer)[0], 2);

  // A missing value read into a whole-number set is its mark, never a 0; a
  // value below the range stops a step short of the mark.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float partly[3] = {nan, 7.0f, -1e20f};
  std::memcpy(bytes.data(), partly, 12);
  std::istringstream some(bytes);
  EXPECT_TRUE(i.ReadData(some, 1));
  ASSERT_TRUE(i.HasData());
  EXPECT_EQ(i.IntBuffer(SDataStream::kSumBuffer)[0], kMissingInt32);
  EXPECT_EQ(i.IntBuffer(SDataStream::kSumBuffer)[1], 7);
  EXPECT_EQ(i.IntBuffer(SDataStream::kSumBuffer)[2], kMissingInt32 + 1);
  std::ostringstream again;
  EXPECT_TRUE(i.WriteData(again, 1, false));
  float written[3];
  std::memcpy(written, again.str().data(), 12);
  EXPECT_TRUE(std::isnan(written[0]));
  EXPECT_EQ(written[1], 7.0f);
}

// A whole-number set has no NaN: a point nobody measured holds the mark,
// and every copy shows it as missing; a point one scan missed holds what the
// other scans measured.
TEST(DataStream, WholeNumberPointsNobodyMeasuredStayMissingInEveryCopy) {
  SDataStream i;
  MakeLine(i, 4);
  Prepare(i, SDataStream::kInt32, SDataStream::kAccumulateMode, 4);
  uint32_t off = 0;
  const int32_t first[4] = {5, kMissingInt32, -3, kMissingInt32 + 1};
  i.SetIntData(0, 1.0, off, first, 4);
  i.CompleteScan(true);
  off = 0;
  const int32_t second[4] = {1, kMissingInt32, kMissingInt32, -1};
  i.SetIntData(0, 1.0, off, second, 4);
  i.CompleteScan(true);
  {
    const SDataStreamReadLock lock(i);
    const int32_t* sum = i.IntBuffer(SDataStream::kSumBuffer);
    EXPECT_EQ(sum[0], 6);
    EXPECT_EQ(sum[1], kMissingInt32) << "missing in both scans";
    EXPECT_EQ(sum[2], -3) << "missing in the second scan only";
    // Two measured points whose sum wraps onto the mark are not missing.
    EXPECT_EQ(sum[3], kMissingInt32 + 1);
  }
  const auto isMissing = [](const std::vector<double>& v) {
    std::vector<bool> out;
    for (double x : v) out.push_back(std::isnan(x));
    return out;
  };
  const std::vector<bool> expected = {false, true, false, false};

  const int32_t at[4] = {0, 0, 0, 0};
  std::vector<double> trace;
  ASSERT_EQ(i.ExtractTrace(16, 0, at, trace, true), 4u);
  EXPECT_EQ(isMissing(trace), expected);
  EXPECT_EQ(trace[0], 3.0);                // normalised by the two scans
  EXPECT_EQ(trace[2], -3.0);               // by the one that measured it
  i.ExtractTrace(2, 0, at, trace, false);  // the last trace as acquired
  EXPECT_EQ(isMissing(trace), (std::vector<bool>{false, true, true, false}));

  for (int format : {0, 1}) {
    std::ostringstream out;
    ASSERT_TRUE(i.WriteData(out, format, false));
    std::vector<double> values;
    for (uint32_t k = 0; k < 4; ++k) {
      if (format == 0) {
        double d;
        std::memcpy(&d, out.str().data() + 8 * k, 8);
        values.push_back(d);
      } else {
        float f;
        std::memcpy(&f, out.str().data() + 4 * k, 4);
        values.push_back(f);
      }
    }
    EXPECT_EQ(isMissing(values), expected) << format;
    EXPECT_EQ(values[0], 6.0);
    // Read back, the missing points are the mark again.
    SDataStream back;
    MakeLine(back, 4);
    back.SetDataType(SDataStream::kInt32);
    back.AllocateMemory();
    std::istringstream in(out.str());
    ASSERT_TRUE(back.ReadData(in, format));
    EXPECT_EQ(back.IntBuffer(SDataStream::kSumBuffer)[1], kMissingInt32);
    EXPECT_EQ(back.IntBuffer(SDataStream::kSumBuffer)[2], -3);
    EXPECT_EQ(back.IntBuffer(SDataStream::kSumBuffer)[0], 6);
  }
  std::ostringstream text;
  text.precision(12);
  for (uint32_t k = 0; k < 4; ++k) {
    i.WritePoint(text, k, false);
    text << ' ';
  }
  EXPECT_EQ(text.str(), "6 nan -3 -2147483647 ");

  // Streaming reads the scan buffer: a point failed in the scan under way.
  off = 0;
  const int32_t third[4] = {kMissingInt32, 4, 4, 4};
  i.SetIntData(0, -1.0, off, third, 4);  // negated, still missing
  const std::vector<float> range = i.GetFloatRange(0, 4);
  EXPECT_TRUE(std::isnan(range[0]));
  EXPECT_EQ(range[1], -4.0f);

  // Points a run never reached, then a set no run measured.
  i.MarkPointsMissing(2, 5);  // clipped to the set
  EXPECT_EQ(i.IntBuffer(SDataStream::kScanBuffer)[1], -4);
  EXPECT_EQ(i.IntBuffer(SDataStream::kScanBuffer)[3], kMissingInt32);
  i.MarkAllMissing();
  ASSERT_TRUE(i.HasData());
  for (uint32_t k = 0; k < 4; ++k)
    EXPECT_EQ(i.IntBuffer(SDataStream::kSumBuffer)[k], kMissingInt32);
}

TEST(DataStream, FloatRangeForStreaming) {
  SDataStream s;
  MakeLine(s, 4);
  Prepare(s, SDataStream::kDouble, SDataStream::kAccumulateMode, 4);
  const double v[4] = {1, 2, 3, 4};
  s.SetDoubleData(0, 1.0, 0, v, 4);
  EXPECT_EQ(s.GetFloatRange(1, 2), (std::vector<float>{2, 3}));
  const std::vector<float> beyond = s.GetFloatRange(3, 2);  // beyond the capacity: missing
  EXPECT_TRUE(beyond.size() == 2 && std::isnan(beyond[0]) && std::isnan(beyond[1]));
}

TEST(DataStream, WritersWaitForReaders) {
  SDataStream s;
  MakeLine(s, 4);
  Prepare(s, SDataStream::kDouble, SDataStream::kAccumulateMode, 4);
  std::atomic<bool> written{false};
  std::thread writer;
  {
    SDataStreamReadLock reading(s);
    writer = std::thread([&] {
      const double v[1] = {1.0};
      s.SetDoubleData(0, 1.0, 0, v, 1);
      written = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(written.load());
  }
  writer.join();
  EXPECT_TRUE(written.load());
}

TEST(DataStream, AxisSettingsWaitForReaders) {
  // The acquisition changes the dwell time and axis unit while the server
  // serialises the set: the writes take the write side of the lock.
  SDataStream s;
  std::atomic<bool> written{false};
  std::thread writer;
  {
    SDataStreamReadLock reading(s);
    writer = std::thread([&] {
      s.SetDwellTime(4e-9);
      s.SetAxisUnit("Hz");
      written = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(written.load());
  }
  writer.join();
  EXPECT_EQ(s.GetAxisUnit(), "Hz");
  SSerialBlock block(28);
  s.Serialize(block, true);  // takes the read side itself
  SDataStream r;
  EXPECT_EQ(r.Deserialize(block), 0);
  EXPECT_EQ(r.GetDwellTime(), 4e-9);
}

TEST(DataStream, SerialItems) {
  SDataStream s;
  s.SetDwellTime(2e-9);
  s.SetAxisUnit("Hz");
  s.SetScans(12);
  EXPECT_EQ(s.GetChangeWord(), 1);
  SSerialBlock all(28);
  s.Serialize(all, false);
  s.ClearChanges();
  SSerialBlock none(28);
  s.Serialize(none, true);
  EXPECT_EQ(none.Bytes.size(), 8u);  // an empty list

  SDataStream r;
  EXPECT_EQ(r.Deserialize(all), 0);
  EXPECT_EQ(r.GetDwellTime(), 2e-9);
  EXPECT_EQ(r.GetAxisUnit(), "Hz");
  EXPECT_EQ(r.GetScans(), 12u);
  EXPECT_EQ(r.GetItemState(2), 1);

  // A 4-byte dwell time fails; the unit after it is not applied.
  SDataStream bad;
  SSerialBlock block(0);
  STCPIPSerialBlock::PackItems(block, {SSerialBlock(0, "abcd"), TextItem(1, "s")});
  EXPECT_EQ(bad.Deserialize(block) & 0x2, 0x2);
  EXPECT_EQ(bad.GetItemState(0), 2);
  EXPECT_EQ(bad.GetItemState(1), 0);
  EXPECT_EQ(bad.GetAxisUnit(), "");
  EXPECT_EQ(bad.GetDwellTime(), 1.0);
}

TEST(DataStream, FailuresAreLogged) {
  CaptureLog box(mlError);
  SDataStream s;
  s.asynchronous = true;
  s.acceptanceMode = SDataStream::kRingMode;
  const double v[1] = {1.0};
  s.SetDoubleData(0, 1.0, 0, v, 1);
  s.total = 300000000;
  EXPECT_THROW(s.AllocateMemory(), SError);
  EXPECT_EQ(box.Texts(), (std::vector<std::string>{"Serial is not working", "Memory allocation failure."}));
  for (const auto& m : box.messages) EXPECT_EQ(m.first, "SDataStream");
}

TEST(DataStream, NewShapeWaitsForReaders) {
  static_assert(std::is_same_v<decltype(SDataStream().GetAxisUnit()), std::string>,
                "the unit is copied under the lock");
  SDataStream s;
  SDataHeader shape;
  shape.total = 12;
  shape.dimensions = 2;
  shape.sizes[0] = 3;
  shape.sizes[1] = 4;
  std::atomic<bool> written{false};
  std::thread writer;
  {
    SDataStreamReadLock reading(s);
    writer = std::thread([&] {
      s = shape;
      written = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(written.load());
    // The set's own readers pass on this thread's hold.
    EXPECT_EQ(s.GetScans(), 0u);
    EXPECT_EQ(s.GetAxisUnit(), "");
  }
  writer.join();
  EXPECT_EQ(s.total, 12u);
  EXPECT_EQ(s.GetSize(1), 4u);
}

// A point a scan could not measure is left out of that scan only: its sum
// holds the scans that measured it, a normalized copy their mean, and it is
// missing only where no scan measured it. Scan by scan as the run gives them
// (a failed reading, or a point a first scan never reached), into a scan
// buffer or straight into the sum.
TEST(DataStream, APointAScanMissedHoldsTheScansThatMeasuredIt) {
  const double gone = std::numeric_limits<double>::quiet_NaN();
  // Points by scan: all three, none in scan 1, none at all, none in the
  // middle scan, only in scan 1.
  const std::vector<std::vector<double>> scans = {
      {1, gone, gone, 2, 7}, {2, 4, gone, gone, gone}, {3, 6, gone, 4, gone}};
  const std::vector<double> sums = {6, 10, gone, 6, 7};
  const std::vector<double> means = {2, 5, gone, 3, 7};
  const std::vector<SShortScans> runs = {{1, 1, 1}, {2, 2, 3}, {3, 3, 1}, {4, 4, 2}};
  struct Case {
    uint8_t type;
    bool scanBuffer;
    bool unreached;  // scan 1's missing points marked as never reached
  };
  const Case cases[] = {
      {SDataStream::kDouble, true, false}, {SDataStream::kFloat, true, false},
      {SDataStream::kInt32, true, false},  {SDataStream::kDouble, false, false},
      {SDataStream::kInt32, false, false}, {SDataStream::kDouble, true, true},
      {SDataStream::kInt32, true, true},   {SDataStream::kFloat, false, true},
  };
  const auto same = [](const std::vector<double>& got, const std::vector<double>& want) {
    if (got.size() != want.size()) return false;
    for (size_t k = 0; k < got.size(); ++k)
      if (std::isnan(want[k]) ? !std::isnan(got[k]) : got[k] != want[k]) return false;
    return true;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << int(c.type) << " scan buffer " << c.scanBuffer
                                      << " unreached " << c.unreached);
    SDataStream s;
    MakeLine(s, 5);
    Prepare(s, c.type, SDataStream::kAccumulateMode, 5, c.scanBuffer);
    for (size_t scan = 0; scan < scans.size(); ++scan) {
      for (uint32_t p = 0; p < 5; ++p) {
        const double v = scans[scan][p];
        if (std::isnan(v) && scan == 0 && c.unreached) {
          s.MarkPointsMissing(p, 1);
        } else if (c.type == SDataStream::kInt32) {
          const int32_t w = std::isnan(v) ? kMissingInt32 : static_cast<int32_t>(v);
          uint32_t off = p;
          s.SetIntData(p, 1.0, off, &w, 1);
        } else {
          s.SetDoubleData(p, 1.0, p, &v, 1);
        }
      }
      s.CompleteScan(true);
    }
    EXPECT_EQ(s.GetScans(), 3u);
    uint32_t of = 0;
    EXPECT_EQ(s.GetShortScans(of), runs);
    EXPECT_EQ(of, 3u);

    std::vector<double> trace;
    s.ExtractTrace(16, 0, kOrigin, trace, true);
    EXPECT_TRUE(same(trace, means)) << ::testing::PrintToString(trace);
    s.ExtractTrace(16, 0, kOrigin, trace, false);
    EXPECT_TRUE(same(trace, sums)) << ::testing::PrintToString(trace);
    for (bool normalize : {true, false}) {
      std::ostringstream out;
      ASSERT_TRUE(s.WriteData(out, 0, normalize));
      std::vector<double> values(5);
      std::memcpy(values.data(), out.str().data(), 40);
      EXPECT_TRUE(same(values, normalize ? means : sums)) << ::testing::PrintToString(values);
      std::ostringstream text;
      for (uint32_t k = 0; k < 5; ++k) {
        s.WritePoint(text, k, normalize);
        text << ' ';
      }
      EXPECT_EQ(text.str(), normalize ? "2 5 nan 3 7 " : "6 10 nan 6 7 ");
    }

    // A new run starts with every point holding every scan.
    s.ClearData();
    EXPECT_TRUE(s.GetShortScans(of).empty());
  }
}

// Counts from a file's header: kept when they fit the set, refused whole
// otherwise; a normalized file's counts (its scans read as 1) divide nothing.
TEST(DataStream, ShortScansFromAFileFitTheSet) {
  SDataStream s;
  MakeLine(s, 10);
  s.SetDataType(SDataStream::kDouble);
  const std::vector<SShortScans> good = {{0, 2, 1}, {5, 5, 3}};
  struct Case {
    std::vector<SShortScans> runs;
    uint32_t of;
  };
  const Case refused[] = {
      {{{0, 10, 1}}, 3},            // past the set
      {{{3, 2, 1}}, 3},             // backwards
      {{{0, 2, 1}, {2, 4, 1}}, 3},  // overlapping
      {{{4, 5, 1}, {0, 2, 1}}, 3},  // out of order
      {{{0, 0, 0}}, 3},             // lacking nothing
      {{{0, 0, 4}}, 3},             // lacking more than the run
  };
  ASSERT_TRUE(s.SetShortScans(good, 3));
  for (const Case& c : refused) EXPECT_FALSE(s.SetShortScans(c.runs, c.of));
  uint32_t of = 0;
  EXPECT_EQ(s.GetShortScans(of), good);
  EXPECT_EQ(of, 3u);
  s.SetScans(3);
  EXPECT_EQ(s.Divisor(1, true), 2.0);
  EXPECT_TRUE(std::isnan(s.Divisor(5, true)));
  EXPECT_EQ(s.Divisor(4, true), 3.0);
  EXPECT_EQ(s.Divisor(1, false), 1.0);
  s.SetScans(1);  // normalized: the values are means already
  EXPECT_EQ(s.Divisor(1, true), 1.0);
}
