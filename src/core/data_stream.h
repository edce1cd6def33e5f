#pragma once
// Data sets: the shape of a data set (SDataHeader) and its typed point
// buffers (SDataStream).
#include <atomic>
#include <cmath>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/item_states.h"

class SAxis;
class SDataTransfer;
class SParameter;
class SSerialBlock;
struct SDataTransferRequest;
struct SStreamDest;

// One coordinate source of a data set: the parameter that gives the
// coordinates (an axis's own parameter or a parameter variable), its axis and
// the dimension it spans.
struct SAxisDefinition {
  SParameter* object = nullptr;
  SAxis* axis = nullptr;
  int32_t dimension = 0;
};

// Number of dimensions a data set can have.
inline constexpr uint32_t kMaxDataDimensions = 4;
// Most points a data set holds; a larger size (from a damaged file or a
// peer's axis counts) fails like an allocation failure.
inline constexpr uint64_t kMaxDataPoints = uint64_t{1} << 28;

// A point of a whole-number set nobody measured (a failed point, one a
// stopped run never reached): the set's NaN. No reading takes it, as one
// beyond the range stops a step short of it; a sum holding it stays missing.
inline constexpr int32_t kMissingInt32 = std::numeric_limits<int32_t>::min();

// A point as a floating-point number, the mark as missing (NaN).
inline double PointValue(double v) { return v; }
inline double PointValue(float v) { return static_cast<double>(v); }
inline double PointValue(int32_t v) {
  return v == kMissingInt32 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(v);
}

// A reading, already whole, as a point of a whole-number set: NaN the mark,
// beyond the range its nearest end (truncating any fraction left).
inline int32_t WholeNumberPoint(double v) {
  if (std::isnan(v)) return kMissingInt32;
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483647.0) return kMissingInt32 + 1;
  return static_cast<int32_t>(v);
}

// Points first .. last of a data set whose sums lack `missed` of the scans
// counted: a point a scan could not measure is left out of that scan's sum.
struct SShortScans {
  uint32_t first = 0;
  uint32_t last = 0;
  uint32_t missed = 0;
  bool operator==(const SShortScans&) const = default;
};

class SDataHeader {
public:
  SDataHeader() = default;
  SDataHeader(const SDataHeader&) = default;
  virtual ~SDataHeader() = default;

  // Copies the shape, names, axis definitions and flags; the streaming
  // settings stay.
  SDataHeader& operator=(const SDataHeader& other);

  // Points along dimension d: the total for an asynchronous set, 1 for an
  // unused dimension up to the dimension count, 0 beyond it.
  uint32_t GetSize(uint32_t d) const;
  // Linear index of the point at the given positions (indexed by axis slot).
  uint32_t GetOffset(const int32_t positions[4]) const;
  bool HasSameSize(const SDataHeader& other) const;
  // Object of the first axis definition whose dimension equals key.
  SParameter* FindAxisDefinition(int32_t key) const;
  virtual uint32_t GetTraceLength() const { return traceLength; }

  // Stride of an axis slot; 0 for a slot outside 0..3.
  uint32_t StrideOfSlot(int32_t slot) const {
    return (slot >= 0 && slot < 4) ? strides[slot] : 0;
  }

  std::string name;
  std::string unit;
  std::vector<SAxisDefinition> axisDefinitions;
  uint32_t sizes[4] = {1, 1, 1, 1};
  uint32_t dimensions = 0;
  int32_t axisSlots[4] = {0, 0, 0, 0};
  uint32_t total = 0;
  uint32_t traceLength = 0;
  uint32_t strides[4] = {0, 0, 0, 0};
  bool asynchronous = false;
  bool randomOrder = false;
  bool firstAxis = false;
  bool transient = false;
  int32_t streamingSlot = 0;
  uint32_t streamingBlock = 0;
};

class SDataStream : public SDataHeader {
public:
  // Element types.
  enum : uint8_t { kInt32 = 0, kDouble = 1, kFloat = 2, kUndecided = 3 };
  // Acceptance modes.
  enum : uint8_t { kNoData = 0, kRingMode = 1, kAccumulateMode = 2 };
  // Buffer selectors of the slice and clear operations.
  enum : int { kTraceBuffer = 0, kScanBuffer = 1, kSumBuffer = 2 };

  SDataStream();
  ~SDataStream() override;
  SDataStream(const SDataStream&) = delete;
  SDataStream& operator=(const SDataStream&) = delete;
  // Takes a new shape under the write side of the lock.
  SDataStream& operator=(const SDataHeader& other);

  uint32_t GetTraceLength() const override;

  // Size and memory.
  void Resize(uint32_t count, uint8_t type);
  // Resize to the set's own total.
  void SetDataType(uint8_t type);
  uint8_t GetDataType() const;
  void AllocateMemory();
  void AllocateBuffers(uint32_t length, bool scanBuffer);
  void FreeMemory();
  bool HasData() const;
  bool IsAllocated() const;
  uint32_t GetCapacity() const;
  bool HasScanBuffer() const;
  bool IsDataValid() const;

  // Acquisition. firstPoint: linear index of the trace's first point in the
  // sum and scan buffers; traceOffset: index in the trace buffer.
  void SetDoubleData(uint32_t firstPoint, double scale, uint32_t traceOffset,
                     const double* values, uint32_t n);
  void SetFloatData(uint32_t firstPoint, double scale, uint32_t traceOffset,
                    const double* values, uint32_t n);
  // In ring mode the trace offset is replaced by the ring position, and the
  // caller's copy is updated. A value kMissingInt32 is a missing point.
  void SetIntData(uint32_t firstPoint, double scale, uint32_t& traceOffset,
                  const int32_t* values, uint32_t n);
  // The same at a stream destination's offsets and scale.
  void SetDoubleData(const SStreamDest& dest, const double* values, uint32_t n);
  void SetFloatData(const SStreamDest& dest, const double* values, uint32_t n);
  void SetIntData(SStreamDest& dest, const int32_t* values, uint32_t n);
  void CompleteScan(bool addToSum);
  void ClearLine(int buffer, uint32_t d, const int32_t positions[4]);
  void ClearPoint(int buffer, const int32_t positions[4]);
  void ClearData();
  // Every point missing (NaN, kMissingInt32 in a whole-number set), in the
  // sum and the scan buffer: for a set that no run measured.
  void MarkAllMissing();
  // Points firstPoint .. firstPoint + count - 1 of the buffer a scan adds
  // into missing, the trace left alone: for points a run never reached.
  void MarkPointsMissing(uint32_t firstPoint, uint32_t count);

  void SetDwellTime(double t);
  double GetDwellTime() const;
  void SetAxisUnit(const std::string& text);
  // A copy: the acquisition may set a new unit at any time.
  std::string GetAxisUnit() const;
  void SetScans(uint32_t n);
  uint32_t GetScans() const;
  // The points whose sums hold fewer scans than the set (ascending, apart),
  // and the number of scans they are counted of (ofScans).
  std::vector<SShortScans> GetShortScans(uint32_t& ofScans) const;
  // The same as a file's header gives them; false, and nothing changed, when
  // they do not fit the set.
  bool SetShortScans(std::vector<SShortScans> runs, uint32_t ofScans);
  // What a normalized copy divides the point's sum by: the scans that
  // measured it (NaN for none); 1 without normalize.
  double Divisor(uint32_t index, bool normalize) const;

  // Atomic: device threads still streaming read it while the run thread
  // switches the acquisition off at the end of a run.
  std::atomic<uint8_t> acceptanceMode{kNoData};
  uint32_t scanIncrement = 1;
  int32_t pointOffset = 0;

  // Points start .. start + count - 1 as floats for streaming (of the scan
  // buffer while there is one); missing (NaN) when the range is beyond the
  // capacity.
  std::vector<float> GetFloatRange(uint32_t start, uint32_t count) const;

  // Reading out.
  void CopySlice(int buffer, double* out, uint32_t outCount, uint32_t d,
                 const int32_t positions[4], bool normalize) const;
  // The data of a trace request: kind 2 the trace buffer, 16 the sum, any
  // other kind the scan buffer; dimension and positions as in CopySlice.
  // Returns the number of values put into out.
  uint32_t ExtractTrace(int kind, uint32_t dimension, const int32_t positions[4],
                        std::vector<double>& out, bool normalize) const;
  // The same for a client's subscription, into its values.
  uint32_t ExtractTrace(SDataTransfer& request, bool normalize) const;
  SParameter* GetAxisDefinition(uint32_t index) const;
  SParameter* GetAxisDefinition(const SDataTransferRequest& request) const;
  uint32_t GetTraceCursor() const;
  uint32_t GetTraceFill() const;
  uint32_t GetRingPosition() const;
  int32_t GetWrapCount() const;

  // Files: format 0 little-endian doubles, format 1 little-endian floats.
  bool WriteData(std::ostream& out, int format, bool normalize) const;
  bool ReadData(std::istream& in, int format);
  void WritePoint(std::ostream& out, uint32_t index, bool normalize) const;
  uint64_t GetDataSize(int format) const;

  int32_t GetChangeWord() const;
  int32_t GetItemState(int id) const;
  // Whether a changed-only block of the set carries anything.
  bool HasChanges() const;
  void ClearChanges();
  void Serialize(SSerialBlock& block, bool update) const;
  uint32_t Deserialize(const SSerialBlock& block);

  // Direct views of the buffers of the element type (null when missing).
  const double* DoubleBuffer(int buffer) const;
  const float* FloatBuffer(int buffer) const;
  const int32_t* IntBuffer(int buffer) const;


private:
  template <class T>
  struct Buffer {
    std::unique_ptr<T[]> data;
    uint32_t size = 0;
    explicit operator bool() const { return data != nullptr; }
    void Free() { data.reset(); size = 0; }
  };
  template <class T>
  struct Buffers {
    Buffer<T> sum, scan, trace;
  };

  template <class T> Buffers<T>& BuffersOf();
  template <class T> const Buffers<T>& BuffersOf() const;
  template <class T> void AcceptTrace(const double* values, uint32_t n,
                                      uint32_t firstPoint, double scale,
                                      uint32_t traceOffset);
  template <class T> void CompleteScanOf(bool addToSum);
  template <class T>
  void CountMissedScans(T* sum, const T* scan, uint32_t n);
  template <class T>
  void AddReading(T* sum, uint32_t index, T v);
  double DivisorLocked(uint32_t index) const;
  template <class T> void ClearLineOf(int buffer, uint32_t d, const int32_t positions[4]);
  template <class T> void ClearPointOf(int buffer, const int32_t positions[4]);
  template <class T> void ClearDataOf();
  template <class T> void CopySliceOf(int buffer, double* out, uint32_t outCount,
                                      uint32_t d, const int32_t positions[4],
                                      bool normalize) const;
  template <class T> bool WriteDataOf(std::ostream& out, int format, bool normalize) const;
  template <class T> bool ReadDataOf(std::istream& in, int format);
  template <class T> bool PointOf(uint32_t index, double& value) const;
  template <class T> void AllocateSum(uint32_t capacity);
  template <class T> void AllocateTraceAndScan(uint32_t length, bool scan, uint32_t capacity);
  // Offset of positions plus the span of dimension d, checked against the
  // total; false when the line leaves the set.
  bool LineInRange(uint32_t d, const int32_t positions[4], uint64_t& offset,
                   uint64_t& step) const;

  // The read side of the lock, or nothing when this thread holds it already
  // through an SDataStreamReadLock (the side is not taken twice).
  std::shared_lock<std::shared_mutex> ReadSide() const;
  void ResizeLocked(uint32_t count, uint8_t type);
  bool IsAllocatedLocked() const;
  uint32_t TraceCursorLocked() const;
  uint32_t TraceFillLocked() const;

  [[noreturn]] void FailAllocation(const char* text);
  static void LogError(const char* text);

  uint8_t elementType_ = kDouble;
  Buffers<double> doubles_;
  Buffers<float> floats_;
  Buffers<int32_t> ints_;
  uint32_t capacity_ = 0;
  uint32_t allocatedTraceLength_ = 0;
  uint32_t scans_ = 0;
  // Runs of points lacking scans, of countedScans_ scans (the scans of the
  // run; a loaded normalized file keeps its run's count beside scans_ = 1).
  std::vector<SShortScans> shortScans_;
  uint32_t countedScans_ = 0;
  // Points of the scan under way a reading could not give, when the scan
  // adds straight into the sum (no scan buffer).
  std::vector<uint8_t> missedNow_;
  // Guards the buffers, the counts and cursors that index them, the dwell
  // time, axis unit, scans, the short scans and the item states: writers
  // take the write side, readers the read side.
  mutable std::shared_mutex lock_;
  bool scanBufferFlag_ = true;
  bool dataValid_ = false;
  double dwellTime_ = 1.0;
  std::string axisUnit_;
  uint32_t ringPosition_ = 0;
  int32_t wrapCount_ = 0;
  int32_t changeWord_ = 0;
  SItemStates itemStates_{3};

  friend class SDataStreamReadLock;
};

// Holds the read side of a data set's lock, so that several reads (e.g. of
// the buffer views) see one state of the set.
// The set's own readers called meanwhile by the same thread use this hold.
class [[nodiscard]] SDataStreamReadLock {
public:
  explicit SDataStreamReadLock(const SDataStream& stream);
  ~SDataStreamReadLock();
  SDataStreamReadLock(const SDataStreamReadLock&) = delete;
  SDataStreamReadLock& operator=(const SDataStreamReadLock&) = delete;

  // Whether this thread holds the read side of stream through one.
  static bool Holds(const SDataStream& stream);

private:
  std::shared_lock<std::shared_mutex> lock_;
  const SDataStream* stream_;
  const SDataStreamReadLock* outer_;  // the one this thread held before, if any
};
