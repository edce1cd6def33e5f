/*
 * Turns the binary descriptor block of a LeCroy waveform into a record of plain fields. Decode
 * checks length, name and byte order, then copies each field from its fixed offset through small
 * readers for text, signed 32-bit numbers, floats and enumerations. The record owns all its data,
 * so the block may be released or overwritten afterwards.
 */
#include "drivers/digitizers/lecroy_wavedesc.h"

#include <cstring>
#include <string_view>

#include "core/byte_order.h"

namespace {

// Offsets of the fields in the block.
enum : std::size_t {
  // Byte offsets from the block's first character. They are not contiguous: bytes between two
  // listed fields are simply not read.
  kTemplateName = 16,
  kCommType = 32,
  kCommOrder = 34,
  kWaveDescriptor = 36,
  kUserText = 40,
  kResDesc1 = 44,
  kTrigTimeArray = 48,
  kRisTimeArray = 52,
  kWaveArray1 = 60,
  kWaveArray2 = 64,
  kInstrumentName = 76,
  kInstrumentNumber = 92,
  kTraceLabel = 96,
  kWaveArrayCount = 116,
  kPntsPerScreen = 120,
  kFirstValidPnt = 124,
  kLastValidPnt = 128,
  kFirstPoint = 132,
  kSparsingFactor = 136,
  kSegmentIndex = 140,
  kSubarrayCount = 144,
  kSweepsPerAcq = 148,
  kVerticalGain = 156,
  kVerticalOffset = 160,
  kMaxValue = 164,
  kMinValue = 168,
  kNominalBits = 172,
  kNomSubarrayCount = 174,
  kHorizInterval = 176,
  kHorizOffset = 180,
  kPixelOffset = 188,
  kVertUnit = 196,
  kHorUnit = 244,
  kHorizUncertainty = 292,
  kTriggerTime = 296,
  kAcqDuration = 312,
  kRecordType = 316,
  kProcessingDone = 318,
  kRisSweeps = 322,
  kTimebase = 324,
  kVertCoupling = 326,
  kFixedVertGain = 332,
  kBandwidthLimit = 334,
  kVerticalVernier = 336,
  kAcqVertOffset = 340,
  kWaveSource = 344,
};
constexpr std::size_t kShortText = 16;
constexpr std::size_t kLongText = 48;
constexpr std::string_view kBlockName = "WAVEDESC";

// The text of width characters, cut at the first zero, without trailing
// line ends, blanks and zeros.
std::string Text(const char* at, std::size_t width) {
  // A field that fills its whole width has no closing zero, so the width bounds the search. "C1 "
  // followed by a line end and zeros gives "C1".
  std::size_t n = 0;
  while (n < width && at[n] != '\0') ++n;
  while (n > 0 && (at[n - 1] == ' ' || at[n - 1] == '\r' || at[n - 1] == '\n')) --n;
  return std::string(at, n);
}

// The cast restores the sign, so a stored 0xFFFFFFFF reads as -1.
int32_t Long(const char* block, std::size_t at) {
  return static_cast<int32_t>(GetLE32(block + at));
}
float Float(const char* block, std::size_t at) { return GetLEFloat(block + at); }
// These fields take two bytes in the block, of which the low one is kept: a stored 0x0001 gives 1.
// Reading the word low byte first is what makes this right.
uint8_t Byte(const char* block, std::size_t at) {
  return static_cast<uint8_t>(SLeCroyWaveMasterAux::ReadWord(block + at) & 0xffu);
}

}  // namespace

uint16_t SLeCroyWaveMasterAux::ReadWord(const char* at) { return GetLE16(at); }

bool SLeCroyWaveMasterAux::Decode(const char* b, std::size_t length) {
  // The length is checked before the name is compared, and once for all fields: the last one, at
  // 344, takes two bytes and ends exactly at 346. A field added beyond that needs a larger kSize.
  if (!b || length < kSize || std::string_view(b, kBlockName.size()) != kBlockName) return false;
  TemplateName = Text(b + kTemplateName, kShortText);
  CommType = Byte(b, kCommType);
  CommOrder = Byte(b, kCommOrder);
  // All numbers below are read low byte first, so another order is refused before any of them is
  // taken. TemplateName, CommType and CommOrder are already overwritten then; a record must not be
  // used after false.
  if (CommOrder != 1) return false;
  WaveDescriptor = Long(b, kWaveDescriptor);
  UserText = Long(b, kUserText);
  ResDesc1 = Long(b, kResDesc1);
  TrigTimeArray = Long(b, kTrigTimeArray);
  RisTimeArray = Long(b, kRisTimeArray);
  WaveArray1 = Long(b, kWaveArray1);
  WaveArray2 = Long(b, kWaveArray2);
  InstrumentName = Text(b + kInstrumentName, kShortText);
  InstrumentNumber = Long(b, kInstrumentNumber);
  TraceLabel = Text(b + kTraceLabel, kShortText);
  WaveArrayCount = Long(b, kWaveArrayCount);
  PntsPerScreen = Long(b, kPntsPerScreen);
  FirstValidPnt = Long(b, kFirstValidPnt);
  LastValidPnt = Long(b, kLastValidPnt);
  FirstPoint = Long(b, kFirstPoint);
  SparsingFactor = Long(b, kSparsingFactor);
  SegmentIndex = Long(b, kSegmentIndex);
  SubarrayCount = Long(b, kSubarrayCount);
  SweepsPerAcq = Long(b, kSweepsPerAcq);
  VerticalGain = Float(b, kVerticalGain);
  VerticalOffset = Float(b, kVerticalOffset);
  MaxValue = Float(b, kMaxValue);
  MinValue = Float(b, kMinValue);
  NominalBits = ReadWord(b + kNominalBits);
  // Read as an unsigned word, so it lies between 0 and 65535 and is never negative; 0 remains
  // possible and is for the user of the record to handle.
  NomSubarrayCount = ReadWord(b + kNomSubarrayCount);
  HorizInterval = Float(b, kHorizInterval);
  // This double starts at 180, which is no multiple of 8, so it is read through a helper from the
  // character pointer and not by casting the address.
  HorizOffset = GetLEDouble(b + kHorizOffset);
  PixelOffset = GetLEDouble(b + kPixelOffset);
  VertUnit = Text(b + kVertUnit, kLongText);
  HorUnit = Text(b + kHorUnit, kLongText);
  HorizUncertainty = Float(b, kHorizUncertainty);
  // Kept as raw bytes, not decoded.
  std::memcpy(TriggerTime, b + kTriggerTime, sizeof TriggerTime);
  AcqDuration = Float(b, kAcqDuration);
  RecordType = Byte(b, kRecordType);
  ProcessingDone = Byte(b, kProcessingDone);
  RisSweeps = ReadWord(b + kRisSweeps);
  Timebase = Byte(b, kTimebase);
  VertCoupling = Byte(b, kVertCoupling);
  FixedVertGain = Byte(b, kFixedVertGain);
  BandwidthLimit = Byte(b, kBandwidthLimit);
  VerticalVernier = Float(b, kVerticalVernier);
  AcqVertOffset = Float(b, kAcqVertOffset);
  WaveSource = Byte(b, kWaveSource);
  return true;
}
