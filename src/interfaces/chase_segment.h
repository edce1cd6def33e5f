#pragma once
// The segment record both Chase board libraries take with CreateSegments.
// The 32-bit libraries documented a 32-byte record with 4-byte addresses;
// a 64-bit process cannot hand over such an address, so the record is the
// native structure with the same fields in the same order:
//   Number int32, Data (16-bit samples, Points of them), Points uint32,
//   Repeats uint32, BeginValue int32, EndValue int32, TriggerFlag int32,
//   Next int32 (the Number of the record that follows; the last names 0).
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

struct SChaseSegment {
  int32_t Number = 0;
  uint16_t* Data = nullptr;  // the caller's samples; two records may share them
  uint32_t Points = 0;
  uint32_t Repeats = 0;
  int32_t BeginValue = 0;
  int32_t EndValue = 0;
  int32_t TriggerFlag = 0;
  int32_t Next = 0;
};

// A segment that owns its samples (room for 16384 at least); Data and
// Points follow the samples after every change.
class SChaseSegmentClass : public SChaseSegment {
public:
  static constexpr uint32_t kRoom = 16384;

  SChaseSegmentClass(int32_t number, int32_t next, int32_t beginValue, int32_t endValue,
                     int32_t triggerFlag) {
    Number = number;
    Next = next;
    BeginValue = beginValue;
    EndValue = endValue;
    TriggerFlag = triggerFlag;
    samples_.reserve(kRoom);
    Sync();
  }
  SChaseSegmentClass(const SChaseSegmentClass& other) : SChaseSegment(other) {
    samples_.reserve(other.samples_.size() > kRoom ? other.samples_.size() : kRoom);
    samples_ = other.samples_;
    Sync();
  }
  SChaseSegmentClass& operator=(const SChaseSegmentClass& other) {
    if (this != &other) {
      static_cast<SChaseSegment&>(*this) = other;
      samples_ = other.samples_;
      Sync();
    }
    return *this;
  }
  SChaseSegmentClass(SChaseSegmentClass&& other) noexcept
      : SChaseSegment(other), samples_(std::move(other.samples_)) {
    Sync();
  }
  SChaseSegmentClass& operator=(SChaseSegmentClass&& other) noexcept {
    static_cast<SChaseSegment&>(*this) = other;
    samples_ = std::move(other.samples_);
    Sync();
    return *this;
  }
  ~SChaseSegmentClass() = default;

  // count copies of the low 16 bits of word at the end.
  void Append(int32_t word, std::size_t count) {
    samples_.insert(samples_.end(), count, static_cast<uint16_t>(word));
    Sync();
  }
  const std::vector<uint16_t>& Samples() const { return samples_; }
  bool Empty() const { return samples_.empty(); }

private:
  void Sync() {
    Data = samples_.data();
    Points = static_cast<uint32_t>(samples_.size());
  }

  std::vector<uint16_t> samples_;
};

// An entry that is bound but never called: only its name matters.
using SChaseUncalled = void (*)();
