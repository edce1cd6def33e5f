/*
 * Holds one data set in double, float or int32 buffers: a trace buffer for the latest readings, an
 * optional scan buffer for the scan in progress and a sum over scans. Readings enter through the
 * Set...Data methods, CompleteScan folds the scan into the sum and records which points lacked it,
 * and normalizing readers divide each point by the scans that measured it. Resize only drops sum
 * and scan buffers; AllocateMemory and AllocateBuffers provide new ones. Writers take the shared
 * mutex alone, readers go through ReadSide, and methods ending in Locked or Of expect the caller
 * to hold it.
 */
#include "core/data_stream.h"

#include "core/byte_order.h"
#include "core/data_index.h"
#include "core/data_transfer.h"
#include "core/error.h"
#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <istream>
#include <limits>
#include <mutex>
#include <new>
#include <ostream>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr const char* kDataStreamSource = "SDataStream";

using WriteLock = std::unique_lock<std::shared_mutex>;
using ReadLock = std::shared_lock<std::shared_mutex>;

// The innermost SDataStreamReadLock of this thread.
thread_local const SDataStreamReadLock* innermostReadLock = nullptr;

template <class T>
std::unique_ptr<T[]> NewZeroed(uint64_t n) {
  // A size above the limit gives the same null as exhausted memory, so callers have one failure to
  // handle.
  if (n > kMaxDataPoints) return nullptr;
  // The trailing parentheses zero the array: new sums start at 0, not as missing.
  return std::unique_ptr<T[]>(new (std::nothrow) T[static_cast<size_t>(n)]());
}

// Stores a file value into an element: kept, rounded to float, or truncated
// toward zero (a missing value the whole-number mark).
template <class T>
T FromFileValue(double v) {
  if constexpr (std::is_same_v<T, int32_t>)
    return WholeNumberPoint(v);
  else
    return static_cast<T>(v);
}

// Integer sums wrap instead of overflowing.
inline int32_t AddWrap(int32_t a, int32_t b) {
  // Unsigned addition is defined to wrap where int32 overflow is not: 2147483647 + 1 gives
  // -2147483648.
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
// Negating keeps the mark (its own wrapped negation).
inline int32_t NegWrap(int32_t a) {
  return static_cast<int32_t>(0u - static_cast<uint32_t>(a));
}
// A wrapped sum that keeps a missing point missing, as NaN does; two
// measured points that wrap onto the mark give the number beside it.
// Selects only, so that the loops stay vectorised.
inline int32_t AddWhole(int32_t a, int32_t b) {
  const int32_t sum = AddWrap(a, b);
  // The comparison is worth 1 exactly when the sum landed on the mark, which moves it one up.
  const int32_t real = AddWrap(sum, static_cast<int32_t>(sum == kMissingInt32));
  return ((a == kMissingInt32) | (b == kMissingInt32)) ? kMissingInt32 : real;
}

// What a buffer of T holds for a point nobody measured.
template <class T>
constexpr T MissingValue() {
  if constexpr (std::is_same_v<T, int32_t>)
    return kMissingInt32;
  else
    return std::numeric_limits<T>::quiet_NaN();
}

template <class T>
inline bool IsMissingPoint(T v) {
  // The floating-point branch relies on NaN being the one value unequal to itself, so it must not
  // be built with options that assume there are no NaNs.
  if constexpr (std::is_same_v<T, int32_t>)
    return v == kMissingInt32;
  else
    return v != v;
}

// A scan's reading added to a point's sum; a sum no scan has measured yet
// (missing) takes the reading as it is.
template <class T>
inline T SumWith(T sum, T v) {
  // A missing sum with a reading of 5 becomes 5, where a plain addition would leave it missing for
  // good. A missing reading has to be filtered out by the caller, or it makes a measured sum
  // missing.
  if constexpr (std::is_same_v<T, int32_t>)
    return sum == kMissingInt32 ? v : AddWhole(sum, v);
  else
    return sum != sum ? v : sum + v;
}

}  // namespace

// ---------------------------------------------------------------------------
// SDataHeader

SDataHeader& SDataHeader::operator=(const SDataHeader& other) {
  if (this == &other) return *this;
  dimensions = other.dimensions;
  total = other.total;
  std::copy(std::begin(other.sizes), std::end(other.sizes), sizes);
  std::copy(std::begin(other.axisSlots), std::end(other.axisSlots), axisSlots);
  std::copy(std::begin(other.strides), std::end(other.strides), strides);
  name = other.name;
  unit = other.unit;
  axisDefinitions = other.axisDefinitions;
  traceLength = other.traceLength;
  asynchronous = other.asynchronous;
  randomOrder = other.randomOrder;
  firstAxis = other.firstAxis;
  transient = other.transient;
  return *this;
}

uint32_t SDataHeader::GetSize(uint32_t d) const {
  // An asynchronous set answers with its total for any d, even one past its dimensions.
  if (asynchronous) return total;
  // The test lets d equal dimensions, as ClearLine and CopySlice do.
  if (d >= kMaxDataDimensions || d > dimensions) return 0;
  return sizes[d];
}

// Adds position times stride over the four slots: strides 1, 100, 0, 0 with positions 5, 2, 0, 0
// give 205. Nothing is checked, and a negative position would wrap; LineInRange is the checked
// counterpart.
uint32_t SDataHeader::GetOffset(const int32_t positions[4]) const {
  uint32_t offset = 0;
  for (int s = 0; s < 4; ++s)
    offset += static_cast<uint32_t>(positions[s]) * strides[s];
  return offset;
}

// Strides and axis slots are not compared, so two sets of equal size may still be laid out
// differently.
bool SDataHeader::HasSameSize(const SDataHeader& other) const {
  if (dimensions != other.dimensions || total != other.total) return false;
  for (uint32_t d = 0; d < dimensions && d < kMaxDataDimensions; ++d)
    if (sizes[d] != other.sizes[d]) return false;
  return true;
}

// The first definition with the key wins; null when there is none.
SParameter* SDataHeader::FindAxisDefinition(int32_t key) const {
  for (const auto& def : axisDefinitions)
    if (def.dimension == key) return def.object;
  return nullptr;
}

// ---------------------------------------------------------------------------
// SDataStream: buffers

template <> SDataStream::Buffers<double>& SDataStream::BuffersOf<double>() { return doubles_; }
// These specialisations tie each element type to its own group of buffers, so that the templates
// further down are written once for all three types.
template <> SDataStream::Buffers<float>& SDataStream::BuffersOf<float>() { return floats_; }
template <> SDataStream::Buffers<int32_t>& SDataStream::BuffersOf<int32_t>() { return ints_; }
template <> const SDataStream::Buffers<double>& SDataStream::BuffersOf<double>() const { return doubles_; }
template <> const SDataStream::Buffers<float>& SDataStream::BuffersOf<float>() const { return floats_; }
template <> const SDataStream::Buffers<int32_t>& SDataStream::BuffersOf<int32_t>() const { return ints_; }

// Expands call(T) for the element type's T; nothing for an undecided type.
#define MORVASK_DISPATCH(type, call)            \
  switch (type) {                               \
    case kDouble: call(double); break;          \
    case kFloat: call(float); break;            \
    case kInt32: call(int32_t); break;          \
    default: break;                             \
  }

SDataStream::SDataStream() = default;
SDataStream::~SDataStream() = default;

SDataStreamReadLock::SDataStreamReadLock(const SDataStream& stream)
    : lock_(stream.lock_), stream_(&stream), outer_(innermostReadLock) {
  // Puts this lock at the head of the thread's chain, which Holds walks from the innermost
  // outwards.
  innermostReadLock = this;
}

// Correct only if the locks of a thread end in the reverse order of their creation, and on the
// thread that created them.
SDataStreamReadLock::~SDataStreamReadLock() { innermostReadLock = outer_; }

bool SDataStreamReadLock::Holds(const SDataStream& stream) {
  for (const SDataStreamReadLock* l = innermostReadLock; l; l = l->outer_)
    if (l->stream_ == &stream) return true;
  return false;
}

std::shared_lock<std::shared_mutex> SDataStream::ReadSide() const {
  // A thread must not lock a std::shared_mutex it already holds, not even for reading: with a
  // writer queued in between, both could wait for ever. The outer lock covers this read, so the
  // guard returned here owns nothing.
  if (SDataStreamReadLock::Holds(*this)) return ReadLock(lock_, std::defer_lock);
  return ReadLock(lock_);
}

SDataStream& SDataStream::operator=(const SDataHeader& other) {
  if (static_cast<const SDataHeader*>(this) == &other) return *this;
  WriteLock lock(lock_);
  // Only the header changes; the buffers keep their old size. That is why the loops over points
  // are bounded by the buffer's size as well as by total or capacity_.
  SDataHeader::operator=(other);
  return *this;
}

uint32_t SDataStream::GetTraceLength() const {
  const auto reading = ReadSide();
  return allocatedTraceLength_;
}

uint8_t SDataStream::GetDataType() const {
  const auto reading = ReadSide();
  return elementType_;
}

uint32_t SDataStream::GetCapacity() const {
  const auto reading = ReadSide();
  return capacity_;
}

bool SDataStream::HasScanBuffer() const {
  const auto reading = ReadSide();
  return scanBufferFlag_;
}

bool SDataStream::IsDataValid() const {
  const auto reading = ReadSide();
  return dataValid_;
}

double SDataStream::GetDwellTime() const {
  const auto reading = ReadSide();
  return dwellTime_;
}

std::string SDataStream::GetAxisUnit() const {
  const auto reading = ReadSide();
  return axisUnit_;
}

uint32_t SDataStream::GetScans() const {
  const auto reading = ReadSide();
  return scans_;
}

std::vector<SShortScans> SDataStream::GetShortScans(uint32_t& ofScans) const {
  const auto reading = ReadSide();
  // The runs mean something only together with the scan total they were counted for, so both are
  // read under one lock.
  ofScans = countedScans_;
  return shortScans_;
}

bool SDataStream::SetShortScans(std::vector<SShortScans> runs, uint32_t ofScans) {
  WriteLock lock(lock_);
  // The lowest index the next run may start at, in 64 bits so that last + 1 cannot wrap. Runs 2-4
  // and 5-7 pass, while 2-4 and 4-7 are refused. Nothing is stored until every run has passed,
  // because DivisorLocked searches the runs as a sorted list without overlaps.
  uint64_t next = 0;
  for (const SShortScans& r : runs) {
    if (r.first < next || r.last < r.first || r.last >= total || r.missed == 0 ||
        r.missed > ofScans)
      return false;
    next = uint64_t{r.last} + 1;
  }
  shortScans_ = std::move(runs);
  countedScans_ = ofScans;
  return true;
}

double SDataStream::Divisor(uint32_t index, bool normalize) const {
  const auto reading = ReadSide();
  return normalize ? DivisorLocked(index) : 1.0;
}

double SDataStream::DivisorLocked(uint32_t index) const {
  // Before the first completed scan values are left undivided instead of being divided by 0.
  if (scans_ == 0) return 1.0;
  // Counts of another scan total (a loaded normalized file holds means).
  if (shortScans_.empty() || countedScans_ != scans_) return scans_;
  // Finds the first run that starts after index, so only the run before it can contain the point.
  // With 10 scans and a run 4-6 that missed 3, index 5 gives 7 and index 7 gives 10.
  auto it = std::upper_bound(shortScans_.begin(), shortScans_.end(), index,
                             [](uint32_t i, const SShortScans& r) { return i < r.first; });
  if (it == shortScans_.begin() || index > (--it)->last) return scans_;
  // A point that no scan measured has no mean, and NaN makes the quotient missing. The test also
  // keeps the unsigned subtraction below from reaching 0 or wrapping.
  if (it->missed >= scans_) return std::numeric_limits<double>::quiet_NaN();
  return scans_ - it->missed;
}

uint32_t SDataStream::GetRingPosition() const {
  const auto reading = ReadSide();
  return ringPosition_;
}

int32_t SDataStream::GetWrapCount() const {
  const auto reading = ReadSide();
  return wrapCount_;
}

void SDataStream::FailAllocation(const char* text) {
  // This always ends in a throw that passes through the caller's write lock, so callers bring
  // sizes and capacity_ into a consistent state before they call.
  LogError(text);
  throw SError(text);
}

void SDataStream::Resize(uint32_t count, uint8_t type) {
  if (type > kUndecided) throw SError("Resize: Unknown data format");
  WriteLock lock(lock_);
  ResizeLocked(count, type);
}

void SDataStream::SetDataType(uint8_t type) {
  if (type > kUndecided) throw SError("Resize: Unknown data format");
  WriteLock lock(lock_);
  ResizeLocked(total, type);
}

void SDataStream::ResizeLocked(uint32_t count, uint8_t type) {
  // An undecided stream settles on double here, so a request for kUndecided then means keeping the
  // present type.
  if (elementType_ == kUndecided) elementType_ = kDouble;
  if (type == kUndecided) type = elementType_;
  if (type == elementType_ && capacity_ == count) return;
  elementType_ = type;
  total = count;
  // No replacement is allocated here. Until AllocateMemory has run, the capacity of 0 set below
  // makes the acquisition methods skip every point.
  doubles_.sum.Free(); doubles_.scan.Free();
  floats_.sum.Free(); floats_.scan.Free();
  ints_.sum.Free(); ints_.scan.Free();
  capacity_ = 0;
  dataValid_ = false;
  // The runs and flags are indexed by point and make no sense for another size or for fresh
  // buffers.
  shortScans_.clear();
  countedScans_ = 0;
  missedNow_.clear();
}

void SDataStream::FreeMemory() {
  WriteLock lock(lock_);
  // The trace buffers, total and the element type stay, so AllocateMemory can provide a sum of the
  // same shape again.
  doubles_.sum.Free(); doubles_.scan.Free();
  floats_.sum.Free(); floats_.scan.Free();
  ints_.sum.Free(); ints_.scan.Free();
  capacity_ = 0;
  dataValid_ = false;
}

template <class T>
void SDataStream::AllocateSum(uint32_t capacity) {
  auto& sum = BuffersOf<T>().sum;
  // A sum that already has the right size keeps its contents.
  if (sum && sum.size == capacity) return;
  auto grown = NewZeroed<T>(capacity);
  if (!grown) {
    // The old sum goes as well, so that after the throw no buffer is left that disagrees with
    // capacity_.
    sum.Free();
    capacity_ = 0;
    FailAllocation(std::is_same_v<T, int32_t> ? "AllocateMemory: Memory allocation failure."
                                              : "Memory allocation failure.");
  }
  // Growing from 600 to 1024 points keeps the 600 and leaves the other 424 at 0.
  if (sum) std::copy_n(sum.data.get(), std::min(sum.size, capacity), grown.get());
  sum.data = std::move(grown);
  sum.size = capacity;
}

void SDataStream::AllocateMemory() {
  WriteLock lock(lock_);
  uint32_t capacity = total;
  // An asynchronous set grows with its points. When it holds too few it gets room for twice the
  // total and at least 512, so that steady growth seldom reallocates: a total of 300 gives 600,
  // one of 100 gives 512.
  if (asynchronous) {
    capacity = capacity_;
    if (capacity < total) {
      const uint64_t doubled = std::max<uint64_t>(uint64_t{2} * total, 512);
      // Doubled in 64 bits and clamped, because 2 * total may not fit in 32 bits; NewZeroed still
      // applies its own limit.
      capacity = static_cast<uint32_t>(std::min<uint64_t>(doubled, uint64_t{UINT32_MAX}));
    }
  }
  // Sums of the other types are released before allocating, so that two types' sums are not held
  // at once.
  if (elementType_ != kDouble) doubles_.sum.Free();
  if (elementType_ != kFloat) floats_.sum.Free();
  if (elementType_ != kInt32) ints_.sum.Free();
#define ALLOC(T) AllocateSum<T>(capacity)
  MORVASK_DISPATCH(elementType_, ALLOC)
#undef ALLOC
  capacity_ = capacity;
  dataValid_ = false;
}

template <class T>
void SDataStream::AllocateTraceAndScan(uint32_t length, bool scan, uint32_t capacity) {
  auto& b = BuffersOf<T>();
  // The trace buffer is replaced by a zeroed one on every call, while a scan buffer of the right
  // size is kept with its contents.
  b.trace.data = NewZeroed<T>(length);
  b.trace.size = b.trace.data ? length : 0;
  if (scan) {
    if (!b.scan || b.scan.size != capacity) {
      b.scan.data = NewZeroed<T>(capacity);
      b.scan.size = b.scan.data ? capacity : 0;
    }
  } else {
    b.scan.Free();
  }
  // The request is met whole or not at all: if one buffer fails, both go. The sum is not freed,
  // but a capacity_ of 0 closes it to new readings.
  if (!b.trace || (scan && !b.scan)) {
    b.trace.Free();
    b.scan.Free();
    allocatedTraceLength_ = 0;
    capacity_ = 0;
    FailAllocation(std::is_same_v<T, float> ? "AllocateBuffers:Memory allocation failure."
                                            : "Memory allocation failure.");
  }
}

void SDataStream::AllocateBuffers(uint32_t length, bool scanBuffer) {
  WriteLock lock(lock_);
  scanBufferFlag_ = scanBuffer;
  if (asynchronous) {
    doubles_.trace.Free(); doubles_.scan.Free();
    floats_.trace.Free(); floats_.scan.Free();
    ints_.trace.Free(); ints_.scan.Free();
    // Without a trace buffer nothing may be written into one.
    allocatedTraceLength_ = 0;
    return;
  }
  // A transient set takes its trace length from the header, whatever the caller passed.
  if (transient) length = traceLength;
  // This can exceed the sum's size when AllocateMemory has not run for the present total, so the
  // writers take the smaller of the two.
  capacity_ = total;
  if (elementType_ != kDouble) { doubles_.trace.Free(); doubles_.scan.Free(); }
  if (elementType_ != kFloat) { floats_.trace.Free(); floats_.scan.Free(); }
  if (elementType_ != kInt32) { ints_.trace.Free(); ints_.scan.Free(); }
#define ALLOC(T) AllocateTraceAndScan<T>(length, scanBuffer, capacity_)
  MORVASK_DISPATCH(elementType_, ALLOC)
#undef ALLOC
  allocatedTraceLength_ = elementType_ == kUndecided ? 0 : length;
}

bool SDataStream::HasData() const {
  const auto reading = ReadSide();
  switch (elementType_) {
    case kDouble: return doubles_.sum && capacity_ > 0;
    case kFloat: return floats_.sum && capacity_ > 0;
    case kInt32: return ints_.sum && capacity_ > 0;
    default: return false;
  }
}

bool SDataStream::IsAllocated() const {
  const auto reading = ReadSide();
  return IsAllocatedLocked();
}

bool SDataStream::IsAllocatedLocked() const {
  switch (elementType_) {
    case kDouble: return bool(doubles_.sum);
    case kFloat: return bool(floats_.sum);
    case kInt32: return bool(ints_.sum);
    // An undecided type has nothing to allocate and counts as allocated, which is why GetDataSize
    // tests the type separately.
    default: return true;
  }
}

// ---------------------------------------------------------------------------
// Acquisition

template <class T>
void SDataStream::AcceptTrace(const double* values, uint32_t n, uint32_t firstPoint,
                              double scale, uint32_t traceOffset) {
  auto& b = BuffersOf<T>();
  T* trace = b.trace.data.get();
  // A length of 0 stands for a missing trace buffer and switches off the trace writes below.
  const uint32_t traceLen = b.trace ? std::min(allocatedTraceLength_, b.trace.size) : 0;
  if (acceptanceMode == kRingMode) {
    if (traceLen == 0) return;
    // Ring mode fills only the trace; scan and sum stay as they are. With a length of 4, position
    // 3 and two values, slots 3 and 0 are written and ringPosition_ becomes 1.
    uint32_t pos = ringPosition_ % traceLen;
    for (uint32_t i = 0; i < n; ++i) {
      trace[pos] = static_cast<T>(values[i] * scale);
      if (++pos == traceLen) pos = 0;
    }
    const uint64_t end = uint64_t{ringPosition_} + n;
    if (wrapCount_ == 0 && end >= uint64_t{traceLen} - 1) wrapCount_ = 1;
    ringPosition_ = static_cast<uint32_t>(end % traceLen);
    return;
  }
  // With a scan buffer the readings wait there for CompleteScan; without one they go straight into
  // the sum.
  auto& target = scanBufferFlag_ ? b.scan : b.sum;
  ringPosition_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{traceOffset} + n, traceLen));
  // Trace and points are clipped separately: a trace of 100 with offset 90 and 20 values stores 10
  // of them, while all 20 can still reach their points. Comparing first keeps the unsigned
  // subtraction from wrapping, here and for pointCount.
  const uint32_t traceCount =
      traceOffset < traceLen ? std::min(n, traceLen - traceOffset) : 0;
  const uint32_t limit = target ? std::min(capacity_, target.size) : 0;
  const uint32_t pointCount = firstPoint < limit ? std::min(n, limit - firstPoint) : 0;
  const bool buffered = scanBufferFlag_;
  // When nothing is clipped, one loop serves both buffers and converts each value once; the result
  // is the same as that of the separate loops below.
  if (buffered && n != 0 && traceCount == n && pointCount == n) {  // n = 0 may come without buffers
    T* t = trace + traceOffset;
    T* p = target.data.get() + firstPoint;
    for (uint32_t i = 0; i < n; ++i) {
      const T v = static_cast<T>(values[i] * scale);
      t[i] = v;
      // One NaN reading makes the point missing for the whole scan, even if other readings were
      // added to it. That is harmless to the sum, since AddScan leaves such points out.
      p[i] += v;
    }
    return;
  }
  for (uint32_t i = 0; i < traceCount; ++i)
    trace[traceOffset + i] = static_cast<T>(values[i] * scale);
  T* p = pointCount ? target.data.get() + firstPoint : nullptr;
  if (buffered) {
    for (uint32_t i = 0; i < pointCount; ++i) p[i] += static_cast<T>(values[i] * scale);
  } else {
    // Added directly, a NaN would wipe out what earlier scans put into the sum, so AddReading
    // notes it and leaves the sum alone.
    for (uint32_t i = 0; i < pointCount; ++i)
      AddReading(target.data.get(), firstPoint + i, static_cast<T>(values[i] * scale));
  }
}

namespace {

// Adds a scan into the sums, leaving out the points it did not measure;
// true when there were any. Selects only, in a flag as wide as T, so that
// the loops stay vectorised.
template <class T>
bool AddScan(T* sum, const T* scan, uint32_t n, bool sumsMayBeMissing) {
  using Flag = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
  Flag gone = 0;
  // Only sums that may be missing need SumWith, which replaces a missing sum by the reading; the
  // other loop saves that test.
  if (sumsMayBeMissing) {
    for (uint32_t i = 0; i < n; ++i) {
      const T v = scan[i];
      const bool g = IsMissingPoint(v);
      sum[i] = g ? sum[i] : SumWith(sum[i], v);
      gone |= static_cast<Flag>(g);
    }
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      const T v = scan[i];
      const bool g = IsMissingPoint(v);
      // A missing reading adds 0, which leaves the sum unchanged without a branch.
      if constexpr (std::is_same_v<T, int32_t>)
        sum[i] = AddWhole(sum[i], g ? 0 : v);
      else
        sum[i] += g ? T{} : v;
      gone |= static_cast<Flag>(g);
    }
  }
  return gone != 0;
}

#if defined(__SSE2__)
// The same for doubles: the compiler does not vectorise a 64-bit flag.
template <>
bool AddScan<double>(double* sum, const double* scan, uint32_t n, bool sumsMayBeMissing) {
  __m128d gone = _mm_setzero_pd();
  uint32_t i = 0;
  if (sumsMayBeMissing) {
    for (; i + 2 <= n; i += 2) {
      const __m128d v = _mm_loadu_pd(scan + i);
      const __m128d s = _mm_loadu_pd(sum + i);
      // Comparing a value with itself as unordered gives all ones where it is NaN and all zeros
      // elsewhere; these masks do the selecting below.
      const __m128d g = _mm_cmpunord_pd(v, v);
      const __m128d none = _mm_cmpunord_pd(s, s);  // no scan measured it yet
      // Takes the reading where there is no sum yet and s + v elsewhere; the store then puts the
      // old sum back where the reading is missing. Sums {NaN, 2} with readings {5, NaN} become {5,
      // 2}.
      const __m128d r = _mm_or_pd(_mm_and_pd(none, v), _mm_andnot_pd(none, _mm_add_pd(s, v)));
      _mm_storeu_pd(sum + i, _mm_or_pd(_mm_and_pd(g, s), _mm_andnot_pd(g, r)));
      gone = _mm_or_pd(gone, g);
    }
  } else {
    for (; i + 4 <= n; i += 4) {
      const __m128d v0 = _mm_loadu_pd(scan + i);
      const __m128d v1 = _mm_loadu_pd(scan + i + 2);
      const __m128d g0 = _mm_cmpunord_pd(v0, v0);
      const __m128d g1 = _mm_cmpunord_pd(v1, v1);
      // The andnot turns a NaN reading into 0.0 before it is added, so no second select is needed.
      _mm_storeu_pd(sum + i, _mm_add_pd(_mm_loadu_pd(sum + i), _mm_andnot_pd(g0, v0)));
      _mm_storeu_pd(sum + i + 2, _mm_add_pd(_mm_loadu_pd(sum + i + 2), _mm_andnot_pd(g1, v1)));
      gone = _mm_or_pd(gone, _mm_or_pd(g0, g1));
    }
  }
  // The masks have their sign bit set where a reading was missing, so a nonzero movemask means at
  // least one was.
  bool any = _mm_movemask_pd(gone) != 0;
  // Handles the points left over from the vector steps. SumWith suits both cases, as it is a plain
  // addition when the sum is not missing.
  for (; i < n; ++i) {
    const double v = scan[i];
    const bool g = IsMissingPoint(v);
    sum[i] = g ? sum[i] : SumWith(sum[i], v);
    any |= g;
  }
  return any;
}
#endif

}  // namespace

template <class T>
void SDataStream::AddReading(T* sum, uint32_t index, T v) {
  // missedNow_ holds one flag per point and is sized at the first missing reading, so a scan
  // without gaps allocates nothing. Being a flag and not a count, it charges a point with one lost
  // scan however many of its readings were missing.
  if (IsMissingPoint(v)) {
    // Counted when the scan completes; the sum keeps the other scans.
    if (missedNow_.size() < capacity_) missedNow_.resize(capacity_, 0);
    if (index < missedNow_.size()) missedNow_[index] = 1;
    return;
  }
  sum[index] = SumWith(sum[index], v);
}

void SDataStream::SetDoubleData(uint32_t firstPoint, double scale, uint32_t traceOffset,
                                const double* values, uint32_t n) {
  if (acceptanceMode == kNoData) return;
  WriteLock lock(lock_);
  // Doubles may also go into a float set and are rounded there; an int32 set takes only
  // SetIntData.
  if (elementType_ != kDouble && elementType_ != kFloat)
    throw SError("SetDoubleData: Incompatible data format");
  // An asynchronous set drops the readings with a log entry and does not throw, unlike a wrong
  // element type.
  if (asynchronous) {
    LogError("Serial is not working");
    return;
  }
  if (elementType_ == kFloat) AcceptTrace<float>(values, n, firstPoint, scale, traceOffset);
  else AcceptTrace<double>(values, n, firstPoint, scale, traceOffset);
}

void SDataStream::SetDoubleData(const SStreamDest& dest, const double* values, uint32_t n) {
  SetDoubleData(dest.pointOffset, dest.scale, dest.traceOffset, values, n);
}

void SDataStream::SetFloatData(const SStreamDest& dest, const double* values, uint32_t n) {
  SetFloatData(dest.pointOffset, dest.scale, dest.traceOffset, values, n);
}

// dest is not const because in ring mode the offset actually used is written back into
// dest.traceOffset.
void SDataStream::SetIntData(SStreamDest& dest, const int32_t* values, uint32_t n) {
  SetIntData(dest.pointOffset, dest.scale, dest.traceOffset, values, n);
}

void SDataStream::SetFloatData(uint32_t firstPoint, double scale, uint32_t traceOffset,
                               const double* values, uint32_t n) {
  if (acceptanceMode == kNoData) return;
  WriteLock lock(lock_);
  if (elementType_ != kFloat) throw SError("SetFloatData: Incompatible data format");
  if (asynchronous) {
    LogError("Serial is not working");
    return;
  }
  AcceptTrace<float>(values, n, firstPoint, scale, traceOffset);
}

void SDataStream::SetIntData(uint32_t firstPoint, double scale, uint32_t& traceOffset,
                             const int32_t* values, uint32_t n) {
  if (acceptanceMode == kNoData) return;
  WriteLock lock(lock_);
  if (elementType_ != kInt32) throw SError("SetIntData: Incompatible data format");
  if (asynchronous) {
    LogError("Serial is not working");
    return;
  }
  // Only the sign of scale counts for whole numbers: 2.5 leaves readings as they are, while 0, a
  // negative value or NaN negates them.
  const bool negate = !(scale > 0.0);
  auto& b = ints_;
  int32_t* trace = b.trace.data.get();
  const uint32_t traceLen = b.trace ? std::min(allocatedTraceLength_, b.trace.size) : 0;
  const bool ring = acceptanceMode == kRingMode;
  // The ring ignores the caller's offset and reports its own. Unlike in AcceptTrace, ringPosition_
  // runs on and is reduced only when a slot is chosen: position 10 in a trace of 4 starts at slot
  // 2, and after 3 values ringPosition_ is 13 and wrapCount_ 3.
  if (ring) traceOffset = ringPosition_;
  ringPosition_ = traceOffset + n;
  // A trace of full length counts as a wrap, after which TraceFillLocked reports the whole trace
  // as filled.
  if (n == allocatedTraceLength_) ++wrapCount_;
  if (ring && traceLen != 0) wrapCount_ = static_cast<int32_t>(ringPosition_ / traceLen);
  if (ring) {
    if (traceLen == 0) return;
    uint32_t pos = traceOffset % traceLen;
    for (uint32_t i = 0; i < n; ++i) {
      trace[pos] = negate ? NegWrap(values[i]) : values[i];
      if (++pos == traceLen) pos = 0;
    }
    return;
  }
  auto& target = scanBufferFlag_ ? b.scan : b.sum;
  const uint32_t traceCount =
      traceOffset < traceLen ? std::min(n, traceLen - traceOffset) : 0;
  const uint32_t limit = target ? std::min(capacity_, target.size) : 0;
  const uint32_t pointCount = firstPoint < limit ? std::min(n, limit - firstPoint) : 0;
  for (uint32_t i = 0; i < traceCount; ++i)
    trace[traceOffset + i] = negate ? NegWrap(values[i]) : values[i];
  int32_t* p = pointCount ? target.data.get() + firstPoint : nullptr;
  // AddWhole keeps a point missing once one of its readings was, as NaN does in the floating-point
  // scan buffers.
  if (scanBufferFlag_) {
    for (uint32_t i = 0; i < pointCount; ++i)
      p[i] = AddWhole(p[i], negate ? NegWrap(values[i]) : values[i]);
  } else {
    for (uint32_t i = 0; i < pointCount; ++i)
      AddReading(target.data.get(), firstPoint + i, negate ? NegWrap(values[i]) : values[i]);
  }
}

// Closes one scan under the write lock of CompleteScan. The order matters: the scan is added to
// the sum, scans_ is raised, the gaps are counted against the new total, and only then is the scan
// buffer zeroed for the next scan.
template <class T>
void SDataStream::CompleteScanOf(bool addToSum) {
  auto& b = BuffersOf<T>();
  // In the other modes, or without addToSum, a buffered scan is discarded: sum and scans_ stay as
  // they were.
  if (acceptanceMode == kAccumulateMode && addToSum) {
    const bool buffered = scanBufferFlag_ && b.scan;
    // Without a scan buffer the readings are already in the sum, and missedNow_ is the only record
    // of gaps.
    bool missed = !buffered && !missedNow_.empty();
    uint32_t n = b.sum ? std::min(total, b.sum.size) : 0;
    if (buffered && b.sum) {
      n = std::min(n, b.scan.size);
      // A point this scan could not measure keeps the other scans' sum; a
      // sum can be missing only once a point lacked a scan.
      missed = AddScan(b.sum.data.get(), b.scan.data.get(), n, !shortScans_.empty());
    }
    scans_ += scanIncrement;  // under the caller's write lock
    if (missed && n != 0)
      CountMissedScans<T>(b.sum.data.get(), buffered ? b.scan.data.get() : nullptr, n);
    // Updated even after a scan without gaps, because DivisorLocked ignores the runs when their
    // total differs from scans_.
    countedScans_ = scans_;
    itemStates_.Mark(2);
  }
  if (scanBufferFlag_ && b.scan)
    std::fill_n(b.scan.data.get(), std::min(total, b.scan.size), T{});
  // The flags describe a single scan, so they go whether or not it was added.
  missedNow_.clear();
}

// Adds the scan just completed to the runs of points lacking scans; a point
// no scan has measured is missing in the sum.
template <class T>
void SDataStream::CountMissedScans(T* sum, const T* scan, uint32_t n) {
  // Rebuilds the list in one pass; r moves through the old sorted runs as i rises. With five scans
  // done, a run 2-4 that missed 1 and a new gap at point 4 become 2-3 with 1 and 4-4 with 2, for a
  // scanIncrement of 1.
  std::vector<SShortScans> next;
  std::size_t r = 0;
  for (uint32_t i = 0; i < n; ++i) {
    while (r < shortScans_.size() && shortScans_[r].last < i) ++r;
    uint32_t m = r < shortScans_.size() && shortScans_[r].first <= i ? shortScans_[r].missed : 0;
    // The gap shows as a missing value in the scan buffer or, without one, as a flag set by
    // AddReading.
    const bool gone = scan ? IsMissingPoint(scan[i]) : i < missedNow_.size() && missedNow_[i] != 0;
    if (gone) m += scanIncrement;
    if (m == 0) continue;
    // Missed by every scan: the sum becomes missing instead of 0, and SumWith lets the first real
    // reading replace it later. The cap keeps missed within the total, as SetShortScans demands.
    if (m >= scans_) {
      m = scans_;
      sum[i] = MissingValue<T>();
    }
    // Joins a point to the run before it when they touch and lack the same number of scans.
    if (!next.empty() && next.back().last + 1 == i && next.back().missed == m)
      next.back().last = i;
    else
      next.push_back({i, i, m});
  }
  shortScans_ = std::move(next);
}

void SDataStream::CompleteScan(bool addToSum) {
  if (asynchronous) return;
  WriteLock lock(lock_);
  // From the first completed scan on the trace counts as wrapped, so TraceFillLocked gives its
  // full length.
  ++wrapCount_;
#define DO(T) CompleteScanOf<T>(addToSum)
  MORVASK_DISPATCH(elementType_, DO)
#undef DO
  dataValid_ = true;
}

template <class T>
void SDataStream::ClearDataOf() {
  auto& b = BuffersOf<T>();
  if (b.sum) std::fill_n(b.sum.data.get(), std::min(total, b.sum.size), T{});
  if (b.scan && scanBufferFlag_) std::fill_n(b.scan.data.get(), std::min(total, b.scan.size), T{});
  if (b.trace)
    std::fill_n(b.trace.data.get(), std::min(allocatedTraceLength_, b.trace.size), T{});
}

void SDataStream::ClearData() {
  WriteLock lock(lock_);
  // All three types are cleared, not just the current one; buffers that do not exist are skipped.
  // The counts below are reset in the same lock, since a sum is meaningful only together with its
  // scans.
  ClearDataOf<double>();
  ClearDataOf<float>();
  ClearDataOf<int32_t>();
  scans_ = 0;
  shortScans_.clear();
  countedScans_ = 0;
  missedNow_.clear();
  ringPosition_ = 0;
  wrapCount_ = 0;
}

void SDataStream::MarkAllMissing() {
  WriteLock lock(lock_);
  const auto fill = [this](auto& b) {
    using T = typename std::remove_reference_t<decltype(*b.sum.data.get())>;
    // Both the sum and the scan in progress are marked; the trace buffer and the scan counts are
    // left alone.
    if (b.sum) std::fill_n(b.sum.data.get(), std::min(total, b.sum.size), MissingValue<T>());
    if (b.scan) std::fill_n(b.scan.data.get(), std::min(total, b.scan.size), MissingValue<T>());
  };
#define DO(T) fill(BuffersOf<T>())
  MORVASK_DISPATCH(elementType_, DO)
#undef DO
}

void SDataStream::MarkPointsMissing(uint32_t firstPoint, uint32_t count) {
  WriteLock lock(lock_);
  // Asynchronous sets are left as they are, as in CompleteScan.
  if (asynchronous) return;
  const auto fill = [&](auto& b) {
    using T = typename std::remove_reference_t<decltype(*b.sum.data.get())>;
    auto& target = scanBufferFlag_ ? b.scan : b.sum;
    const uint32_t limit = target ? std::min(capacity_, target.size) : 0;
    if (firstPoint >= limit) return;
    const uint32_t n = std::min(count, limit - firstPoint);
    // In the scan buffer the mark replaces whatever this scan had already added there, and the sum
    // is not touched until the scan completes.
    if (scanBufferFlag_) {
      std::fill_n(target.data.get() + firstPoint, n, MissingValue<T>());
    } else {
      // The sum keeps what earlier scans measured there.
      for (uint32_t i = 0; i < n; ++i)
        AddReading(target.data.get(), firstPoint + i, MissingValue<T>());
    }
  };
#define DO(T) fill(BuffersOf<T>())
  MORVASK_DISPATCH(elementType_, DO)
#undef DO
}

// Turns a line along dimension d into a start and a step, true only if its last point lies below
// total. With strides 1 and 100, sizes 100 and 50 and a total of 5000, a line along the second
// axis from position 5 has offset 5 and step 100 and ends at 4905. The position along d itself is
// added to the start too, so it has to be 0 for a whole line.
bool SDataStream::LineInRange(uint32_t d, const int32_t positions[4], uint64_t& offset,
                              uint64_t& step) const {
  int64_t off = 0;
  for (int s = 0; s < 4; ++s) {
    // A negative position is tolerated where the stride is 0, since it adds nothing to the offset.
    if (positions[s] < 0 && strides[s] != 0) return false;
    off += int64_t{positions[s]} * strides[s];
  }
  const int32_t slot = axisSlots[d];
  // A slot outside 0 to 3 has no stride, so there is no line to follow.
  if (slot < 0 || slot > 3) return false;
  offset = static_cast<uint64_t>(off);
  step = strides[slot];
  const uint64_t span = sizes[d] ? uint64_t{sizes[d]} - 1 : 0;
  return offset + step * span < total;
}

template <class T>
void SDataStream::ClearLineOf(int buffer, uint32_t d, const int32_t positions[4]) {
  auto& b = BuffersOf<T>();
  if (buffer == kTraceBuffer) {
    // The trace is cleared only if the whole line fits; testing the size for at least 1 first
    // keeps the subtraction from wrapping.
    if (b.trace && sizes[d] >= 1 && sizes[d] - 1 < std::min(allocatedTraceLength_, b.trace.size))
      std::fill_n(b.trace.data.get(), sizes[d], T{});
    return;
  }
  auto& target = buffer == kScanBuffer ? b.scan : b.sum;
  uint64_t offset = 0, step = 0;
  if (!target || !LineInRange(d, positions, offset, step)) return;
  // LineInRange has checked against total only. The buffer may be smaller, so the last point is
  // compared with its size as well.
  const uint64_t last = offset + step * (sizes[d] ? sizes[d] - 1 : 0);
  if (sizes[d] == 0 || last >= target.size) return;
  for (uint32_t i = 0; i < sizes[d]; ++i) target.data[offset + i * step] = T{};
}

void SDataStream::ClearLine(int buffer, uint32_t d, const int32_t positions[4]) {
  if (buffer != kTraceBuffer && buffer != kScanBuffer && buffer != kSumBuffer) return;
  WriteLock lock(lock_);
  // Must come before d is used as an index into sizes and axisSlots.
  if (d > dimensions || d > 3) return;
#define DO(T) ClearLineOf<T>(buffer, d, positions)
  MORVASK_DISPATCH(elementType_, DO)
#undef DO
}

template <class T>
void SDataStream::ClearPointOf(int buffer, const int32_t positions[4]) {
  auto& b = BuffersOf<T>();
  if (buffer == kTraceBuffer) {
    // In the trace buffer a single point is element 0, and positions is not consulted.
    if (b.trace && b.trace.size > 0) b.trace.data[0] = T{};
    return;
  }
  auto& target = buffer == kScanBuffer ? b.scan : b.sum;
  int64_t offset = 0;
  for (int s = 0; s < 4; ++s) {
    if (positions[s] < 0 && strides[s] != 0) return;
    offset += int64_t{positions[s]} * strides[s];
  }
  // The offset cannot be negative here, as negative positions with a nonzero stride have already
  // returned.
  if (target && offset < int64_t{total} && offset < int64_t{target.size})
    target.data[offset] = T{};
}

void SDataStream::ClearPoint(int buffer, const int32_t positions[4]) {
  if (buffer != kTraceBuffer && buffer != kScanBuffer && buffer != kSumBuffer) return;
  WriteLock lock(lock_);
#define DO(T) ClearPointOf<T>(buffer, positions)
  MORVASK_DISPATCH(elementType_, DO)
#undef DO
}

// The acquisition sets the dwell time and axis unit while the server
// serialises the set: both sides take the lock.
void SDataStream::SetDwellTime(double t) {
  WriteLock lock(lock_);
  dwellTime_ = t;
  // The ids 0, 1 and 2 passed to Mark have to match those in Serialize and Deserialize.
  itemStates_.Mark(0);
  changeWord_ = 1;
}

void SDataStream::SetAxisUnit(const std::string& text) {
  WriteLock lock(lock_);
  axisUnit_ = text;
  itemStates_.Mark(1);
  changeWord_ = 1;
}

void SDataStream::SetScans(uint32_t n) {
  WriteLock lock(lock_);
  scans_ = n;
  // Unlike the two setters above, this leaves changeWord_ as it was.
  itemStates_.Mark(2);
}

void SDataStream::ClearChanges() {
  WriteLock lock(lock_);
  changeWord_ = 0;
  itemStates_.Reset();
}

int32_t SDataStream::GetChangeWord() const {
  const auto reading = ReadSide();
  return changeWord_;
}

int32_t SDataStream::GetItemState(int id) const {
  const auto reading = ReadSide();
  return itemStates_.Get(id);
}

bool SDataStream::HasChanges() const {
  const auto reading = ReadSide();
  return changeWord_ != 0 || itemStates_.AnyChanged();
}

std::vector<float> SDataStream::GetFloatRange(uint32_t start, uint32_t count) const {
  // The result has count elements in every case: a range that does not fit comes back as all NaN,
  // not shortened.
  std::vector<float> out(count, std::numeric_limits<float>::quiet_NaN());
  const auto reading = ReadSide();
  if (uint64_t{start} + count > capacity_) return out;
  if (elementType_ == kDouble) {
    // The scan in progress takes precedence over the sum, and the values are not divided by the
    // number of scans.
    const auto& src = (scanBufferFlag_ && doubles_.scan) ? doubles_.scan : doubles_.sum;
    if (src && uint64_t{start} + count <= src.size)
      for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<float>(src.data[start + i]);
  } else if (elementType_ == kFloat) {
    const auto& src = (scanBufferFlag_ && floats_.scan) ? floats_.scan : floats_.sum;
    if (src && uint64_t{start} + count <= src.size)
      std::copy_n(src.data.get() + start, count, out.data());
  } else if (elementType_ == kInt32) {
    const auto& src = (scanBufferFlag_ && ints_.scan) ? ints_.scan : ints_.sum;
    if (src && uint64_t{start} + count <= src.size)
      for (uint32_t i = 0; i < count; ++i)
        out[i] = static_cast<float>(PointValue(src.data[start + i]));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Reading out

template <class T>
void SDataStream::CopySliceOf(int buffer, double* out, uint32_t outCount, uint32_t d,
                              const int32_t positions[4], bool normalize) const {
  const auto& b = BuffersOf<T>();
  if (buffer == kTraceBuffer) {
    const uint32_t traceLen = b.trace ? std::min(allocatedTraceLength_, b.trace.size) : 0;
    // Elements of out beyond the trace are not written; ExtractTrace has filled them with NaN
    // beforehand.
    const uint32_t n = std::min(outCount, traceLen);
    for (uint32_t i = 0; i < n; ++i) out[i] = PointValue(b.trace.data[i]);
    return;
  }
  // Only the sum is a total over scans, so trace and scan values are returned undivided.
  const double divisor =
      (normalize && buffer == kSumBuffer && scans_ != 0) ? static_cast<double>(scans_) : 1.0;
  // Without a scan buffer a request for the scan reads the sum.
  const auto& src = (buffer == kScanBuffer && scanBufferFlag_) ? b.scan : b.sum;
  // Nothing measured there yet: missing, never a 0.
  if (!src || (!dataValid_ && buffer == kSumBuffer)) {
    std::fill_n(out, outCount, std::numeric_limits<double>::quiet_NaN());
    return;
  }
  uint64_t offset = 0, step = 0;
  if (!LineInRange(d, positions, offset, step)) return;
  const uint32_t n = std::min(sizes[d], outCount);
  // A line that does not fit leaves out untouched, so the caller's fill remains.
  if (n == 0 || offset + step * (n - 1) >= src.size) return;
  // Dividing point by point is needed only when some points lack scans. With a single scan the
  // divisor is 1 and the runs are skipped; CountMissedScans has already made such points missing
  // in the sum.
  if (divisor != 1.0 && !shortScans_.empty()) {
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t k = offset + i * step;
      out[i] = PointValue(src.data[k]) / DivisorLocked(static_cast<uint32_t>(k));
    }
    return;
  }
  for (uint32_t i = 0; i < n; ++i) out[i] = PointValue(src.data[offset + i * step]) / divisor;
}

void SDataStream::CopySlice(int buffer, double* out, uint32_t outCount, uint32_t d,
                            const int32_t positions[4], bool normalize) const {
  const auto reading = ReadSide();
  if (d > dimensions || d > 3) return;
  switch (elementType_) {
    case kDouble: CopySliceOf<double>(buffer, out, outCount, d, positions, normalize); break;
    case kFloat: CopySliceOf<float>(buffer, out, outCount, d, positions, normalize); break;
    case kInt32: CopySliceOf<int32_t>(buffer, out, outCount, d, positions, normalize); break;
    default:
      if (buffer != kTraceBuffer)
        std::fill_n(out, outCount, std::numeric_limits<double>::quiet_NaN());
      break;
  }
}

uint32_t SDataStream::ExtractTrace(int kind, uint32_t dimension, const int32_t positions[4],
                                   std::vector<double>& out, bool normalize) const {
  // Kind 2 reads the trace and 16 the sum; any other kind reads the scan.
  const int selector = kind == 2 ? kTraceBuffer : kind == 16 ? kSumBuffer : kScanBuffer;
  uint32_t count;
  {
    // This lock ends with the block because CopySlice takes its own. The set may change in
    // between, so CopySlice clips to the sizes it finds and the elements it does not reach stay
    // NaN.
    const auto reading = ReadSide();
    count = kind == 2 ? TraceFillLocked() : GetSize(dimension);
  }
  out.assign(count, std::numeric_limits<double>::quiet_NaN());
  if (count != 0) CopySlice(selector, out.data(), count, dimension, positions, normalize);
  return count;
}

uint32_t SDataStream::ExtractTrace(SDataTransfer& request, bool normalize) const {
  return ExtractTrace(request.kind, request.traceDimension, request.position, request.values,
                      normalize);
}

SParameter* SDataStream::GetAxisDefinition(uint32_t index) const {
  const auto reading = ReadSide();
  return index < axisDefinitions.size() ? axisDefinitions[index].object : nullptr;
}

SParameter* SDataStream::GetAxisDefinition(const SDataTransferRequest& request) const {
  return GetAxisDefinition(request.traceDimension);
}

uint32_t SDataStream::GetTraceCursor() const {
  const auto reading = ReadSide();
  return TraceCursorLocked();
}

uint32_t SDataStream::GetTraceFill() const {
  const auto reading = ReadSide();
  return TraceFillLocked();
}

uint32_t SDataStream::TraceCursorLocked() const {
  // For a trace of 100 the cursor rests on 99 once the trace has wrapped or if the set is
  // transient; a length of 0 gives 0 instead of wrapping below it.
  if (asynchronous || transient || wrapCount_ != 0)
    return allocatedTraceLength_ ? allocatedTraceLength_ - 1 : 0;
  return ringPosition_;
}

uint32_t SDataStream::TraceFillLocked() const {
  // A fill is a count and the cursor an index: after a wrap a trace of 100 gives 100 here and 99
  // there.
  return wrapCount_ != 0 ? allocatedTraceLength_ : TraceCursorLocked();
}

// ---------------------------------------------------------------------------
// Files

template <class T>
bool SDataStream::WriteDataOf(std::ostream& out, int format, bool normalize) const {
  const auto& b = BuffersOf<T>();
  // No sum buffer, or a format other than 0 and 1, writes nothing and still counts as success.
  if (!b.sum || (format != 0 && format != 1)) return true;
  // Before the first scan is complete its readings are only in the scan buffer, so that is
  // written.
  const auto& src = (scans_ == 0 && scanBufferFlag_ && b.scan) ? b.scan : b.sum;
  const size_t width = format == 0 ? 8 : 4;
  constexpr uint32_t kChunk = 4096;
  // Converting 4096 points at a time keeps the buffer at 32 or 16 KiB however large the set is.
  std::vector<char> bytes(size_t{kChunk} * width);
  for (uint32_t start = 0; start < total; start += kChunk) {
    const uint32_t n = std::min(kChunk, total - start);
    for (uint32_t i = 0; i < n; ++i) {
      // Points past the end of the buffer are written as NaN, so the output holds total points,
      // the size GetDataSize announces.
      const uint32_t k = start + i;
      const double v =
          (k < src.size ? PointValue(src.data[k]) : std::numeric_limits<double>::quiet_NaN()) /
          (normalize ? DivisorLocked(k) : 1.0);
      // The bits are stored in little-endian order, which keeps the file independent of the
      // machine's byte order.
      if (format == 0) PutLE64(&bytes[i * 8], std::bit_cast<uint64_t>(v));
      else PutLE32(&bytes[i * 4], std::bit_cast<uint32_t>(static_cast<float>(v)));
    }
    out.write(bytes.data(), static_cast<std::streamsize>(n * width));
    if (!out) return false;
  }
  return true;
}

bool SDataStream::WriteData(std::ostream& out, int format, bool normalize) const {
  const auto reading = ReadSide();
  switch (elementType_) {
    case kDouble: return WriteDataOf<double>(out, format, normalize);
    case kFloat: return WriteDataOf<float>(out, format, normalize);
    case kInt32: return WriteDataOf<int32_t>(out, format, normalize);
    default: return true;
  }
}

template <class T>
bool SDataStream::ReadDataOf(std::istream& in, int format) {
  auto& b = BuffersOf<T>();
  // Reading does not allocate: AllocateMemory has to come first.
  if (!b.sum) return false;
  if (format == 0 || format == 1) {
    const size_t width = format == 0 ? 8 : 4;
    // Read everything first: a short file leaves the points as they were.
    std::vector<char> bytes(size_t{total} * width);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (static_cast<size_t>(in.gcount()) != bytes.size()) return false;
    // All of total is taken from the stream, but only the points the sum has room for are stored.
    const uint32_t n = std::min(total, b.sum.size);
    T* sum = b.sum.data.get();
    for (uint32_t i = 0; i < n; ++i) {
      const double v = format == 0
                           ? std::bit_cast<double>(GetLE64(&bytes[i * 8]))
                           : static_cast<double>(std::bit_cast<float>(GetLE32(&bytes[i * 4])));
      sum[i] = FromFileValue<T>(v);
    }
  }
  // Other formats get here without reading a byte, the counterpart of WriteDataOf writing nothing
  // for them.
  dataValid_ = true;
  return true;
}

bool SDataStream::ReadData(std::istream& in, int format) {
  WriteLock lock(lock_);
  switch (elementType_) {
    case kDouble: return ReadDataOf<double>(in, format);
    case kFloat: return ReadDataOf<float>(in, format);
    case kInt32: return ReadDataOf<int32_t>(in, format);
    default: return false;
  }
}

template <class T>
bool SDataStream::PointOf(uint32_t index, double& value) const {
  const auto& sum = BuffersOf<T>().sum;
  // On false the value is left alone, which is how WritePoint keeps its NaN.
  if (!sum || index >= sum.size) return false;
  value = PointValue(sum.data[index]);
  return true;
}

void SDataStream::WritePoint(std::ostream& out, uint32_t index, bool normalize) const {
  const auto reading = ReadSide();
  if (index >= total) return;
  // A set without a buffer (a header loaded without data) reads as missing,
  // so that its column keeps its place in a table.
  double v = std::numeric_limits<double>::quiet_NaN();
  switch (elementType_) {
    case kDouble: PointOf<double>(index, v); break;
    case kFloat: PointOf<float>(index, v); break;
    case kInt32: PointOf<int32_t>(index, v); break;
    default: break;
  }
  v /= normalize ? DivisorLocked(index) : 1.0;
  // The stream's general notation, independent of its locale.
  char text[64];
  const std::streamsize p = out.precision();
  // The precision of the stream is used from 1 up to 40, which keeps the longest text within the
  // 64 characters; 0 or less falls back to 6, the iostream default.
  const int precision = p > 0 ? static_cast<int>(std::min<std::streamsize>(p, 40)) : 6;
  const auto r = std::to_chars(text, text + sizeof text, v, std::chars_format::general, precision);
  out.write(text, r.ptr - text);
}

uint64_t SDataStream::GetDataSize(int format) const {
  const auto reading = ReadSide();
  if (!IsAllocatedLocked() || elementType_ == kUndecided) return 0;
  // Widened before multiplying, since eight bytes a point can exceed 32 bits.
  if (format == 0) return uint64_t{total} * 8;
  if (format == 1) return uint64_t{total} * 4;
  return 0;
}

// Takes no lock, as the pointer outlives the call: the caller must keep writers out while using
// it, for instance with an SDataStreamReadLock. Null means another element type or no such buffer.
const double* SDataStream::DoubleBuffer(int buffer) const {
  if (elementType_ != kDouble) return nullptr;
  const auto& b = buffer == kTraceBuffer ? doubles_.trace : buffer == kScanBuffer ? doubles_.scan : doubles_.sum;
  return b.data.get();
}
const float* SDataStream::FloatBuffer(int buffer) const {
  if (elementType_ != kFloat) return nullptr;
  const auto& b = buffer == kTraceBuffer ? floats_.trace : buffer == kScanBuffer ? floats_.scan : floats_.sum;
  return b.data.get();
}
const int32_t* SDataStream::IntBuffer(int buffer) const {
  if (elementType_ != kInt32) return nullptr;
  const auto& b = buffer == kTraceBuffer ? ints_.trace : buffer == kScanBuffer ? ints_.scan : ints_.sum;
  return b.data.get();
}

void SDataStream::LogError(const char* text) {
  // Some callers hold the write lock here, so nothing behind the log may read this stream on the
  // same thread.
  SMailBox::Print(ServerLog, kDataStreamSource, mlError, text);
}

// ---------------------------------------------------------------------------
// Serial items

void SDataStream::Serialize(SSerialBlock& block, bool update) const {
  // One lock spans all three items, so that the block shows a single state of the stream.
  const auto reading = ReadSide();
  SItemList items;
  if (itemStates_.Wanted(0, update)) items.push_back(DoubleItem(0, dwellTime_));
  if (itemStates_.Wanted(1, update)) items.push_back(TextItem(1, axisUnit_));
  if (itemStates_.Wanted(2, update)) items.push_back(UIntItem(2, scans_));
  STCPIPSerialBlock::PackItems(block, items);
}

uint32_t SDataStream::Deserialize(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  // Unpacking is done before the lock is taken, so other threads wait only for the assignments.
  WriteLock lock(lock_);
  for (const auto& item : items) {
    bool ok = true;
    switch (item.Id) {
      case 0: ok = item.GetDouble(dwellTime_); break;
      case 1: axisUnit_ = item.GetText(); break;
      case 2: ok = item.GetUInt(scans_); break;
      // Unknown ids are passed over, so a block with further items can still be read.
      default: continue;
    }
    // Stops at the first item that cannot be converted; those before it stay applied and marked.
    if (!ok) return itemStates_.Fail(item.Id, changeWord_);
    itemStates_.Mark(item.Id);
  }
  return changeWord_;
}
