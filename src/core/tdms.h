#pragma once
// Encoder for the TDMS 2.0 file format (lead-in "TDSm", version 4713,
// little-endian). Each function returns the bytes of one element; callers
// append them to their output and decide objects, properties and segments.
#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <string>
#include <string_view>

// Table-of-contents masks the program writes.
inline constexpr uint32_t kTdmsTocMetaNewObjects = 6;      // metadata, new object list
inline constexpr uint32_t kTdmsTocMetaNewObjectsRaw = 14;  // ... and raw data
inline constexpr uint32_t kTdmsTocMetaRaw = 10;            // metadata, raw data

inline constexpr uint32_t kTdmsVersion = 4713;  // format 2.0
inline constexpr uint32_t kTdmsNoRawData = 0xFFFFFFFFu;
inline constexpr uint32_t kTdmsRawDataIndexLength = 20;
inline constexpr size_t kTdmsLeadInSize = 28;

// Data type codes.
inline constexpr uint32_t kTdmsTypeInt32 = 3;
inline constexpr uint32_t kTdmsTypeUInt32 = 7;
inline constexpr uint32_t kTdmsTypeSingle = 9;
inline constexpr uint32_t kTdmsTypeDouble = 10;
inline constexpr uint32_t kTdmsTypeString = 0x20;
inline constexpr uint32_t kTdmsTypeTimeStamp = 0x44;

// Seconds from 1904-01-01 (the TDMS epoch) to 1970-01-01, both UTC.
inline constexpr int64_t kTdmsEpochOffset = 2082844800;

std::string MakeTdmsLeadIn(uint32_t mask, uint32_t version, uint64_t nextSegmentOffset,
                           uint64_t rawDataOffset);
// The 4-byte "no raw data" form when indexLength is kTdmsNoRawData (the other
// arguments are ignored), else the 20-byte index.
std::string MakeTdmsRawDataIndex(uint32_t indexLength, uint32_t dataType, uint32_t dimension,
                                 uint64_t valueCount);

std::string MakeTdmsString(std::string_view text);
std::string MakeTdmsUInt32(uint32_t value);
std::string MakeTdmsInt32(int32_t value);
std::string MakeTdmsInt64(int64_t value);
std::string MakeTdmsDouble(double value);

// An object without raw data in the segment; its properties follow as
// separate elements.
std::string MakeTdmsObject(std::string_view path, uint32_t propertyCount);

std::string MakeTdmsStringProperty(std::string_view name, std::string_view value);
std::string MakeTdmsInt32Property(std::string_view name, int32_t value);
std::string MakeTdmsUInt32Property(std::string_view name, uint32_t value);
std::string MakeTdmsDoubleProperty(std::string_view name, double value);
// localTime is a broken-down local time; it is converted with the platform's
// local-time rules to seconds since 1970 and shifted to the TDMS epoch.
std::string MakeTdmsTimeProperty(std::string_view name, const std::tm& localTime);

// Object paths. Names are quoted and a "'" inside a name is doubled, as the
// format requires, so that any name gives a readable path.
std::string TdmsRootPath();
std::string TdmsGroupPath(std::string_view group);
std::string TdmsChannelPath(std::string_view group, std::string_view channel);

// Metadata-only segments whose offsets are known only after writing: note the
// position, write MakeTdmsLeadIn(mask, kTdmsVersion, 0, 0) and the metadata,
// then call this to write the length into both offsets. The stream is left at
// its end. Returns false when the stream failed.
bool PatchTdmsSegmentOffsets(std::ostream& out, std::streampos segmentStart);
