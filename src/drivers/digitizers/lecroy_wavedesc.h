#pragma once
// The WAVEDESC block LeCroy oscilloscopes send before a waveform: 346
// bytes, little-endian (the driver asks for "CORD LO"). Only reading is
// needed; a decoded record says how the data codes scale:
// volts = code * VerticalGain - VerticalOffset, HorizInterval apart.
#include <cstddef>
#include <cstdint>
#include <string>

struct SLeCroyWaveMasterAux {
  static constexpr std::size_t kSize = 346;

  std::string TemplateName;
  uint8_t CommType = 0;   // 0 byte data, 1 word data
  uint8_t CommOrder = 0;  // 1: low byte first
  int32_t WaveDescriptor = 0;
  int32_t UserText = 0;
  int32_t ResDesc1 = 0;
  int32_t TrigTimeArray = 0;
  int32_t RisTimeArray = 0;
  int32_t WaveArray1 = 0;
  int32_t WaveArray2 = 0;
  std::string InstrumentName;
  int32_t InstrumentNumber = 0;
  std::string TraceLabel;
  int32_t WaveArrayCount = 0;  // data points of the array, all segments
  int32_t PntsPerScreen = 0;
  int32_t FirstValidPnt = 0;
  int32_t LastValidPnt = 0;
  int32_t FirstPoint = 0;
  int32_t SparsingFactor = 0;
  int32_t SegmentIndex = 0;
  int32_t SubarrayCount = 0;
  int32_t SweepsPerAcq = 0;
  float VerticalGain = 0;
  float VerticalOffset = 0;
  float MaxValue = 0;
  float MinValue = 0;
  int32_t NominalBits = 0;
  int32_t NomSubarrayCount = 0;  // segments of a sequence
  float HorizInterval = 0;
  double HorizOffset = 0;
  double PixelOffset = 0;
  std::string VertUnit;
  std::string HorUnit;
  float HorizUncertainty = 0;
  uint8_t TriggerTime[16] = {};
  float AcqDuration = 0;
  uint8_t RecordType = 0;
  uint8_t ProcessingDone = 0;
  int32_t RisSweeps = 0;
  uint8_t Timebase = 0;
  uint8_t VertCoupling = 0;
  uint8_t FixedVertGain = 0;
  uint8_t BandwidthLimit = 0;
  float VerticalVernier = 0;
  float AcqVertOffset = 0;
  uint8_t WaveSource = 0;

  // Decodes the block of length bytes that starts at block; false for a
  // block shorter than kSize, one that is not "WAVEDESC" or one whose data
  // are not low byte first.
  bool Decode(const char* block, std::size_t length);
  // The 16-bit word at, low byte first.
  static uint16_t ReadWord(const char* at);
};
