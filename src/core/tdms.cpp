/*
 * Builds TDMS elements as byte strings from the bottom up: little-endian numbers and
 * length-prefixed strings are joined into properties, objects and indexes. The encoders keep no
 * state between calls, so the caller sets the order of elements and must append as many properties
 * as it announced for an object. The one function that works on a stream fills in a segment's
 * offsets once its length is known.
 */
#include "core/tdms.h"

#include "core/byte_order.h"

#include <bit>
#include <ostream>

namespace {

// The value must already be encoded to suit type, as it is appended unchanged: a string value
// brings its own length prefix, a number has none.
std::string Property(std::string_view name, uint32_t type, const std::string& value) {
  std::string out = MakeTdmsString(name);
  AppendLE32(out, type);
  out += value;
  return out;
}

std::string QuotedName(std::string_view name) {
  std::string out = "'";
  for (char c : name) {
    // The name it's becomes 'it''s', so an inner quote cannot be taken for the closing one.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

std::string MakeTdmsLeadIn(uint32_t mask, uint32_t version, uint64_t nextSegmentOffset,
                           uint64_t rawDataOffset) {
  std::string out = "TDSm";
  AppendLE32(out, mask);
  AppendLE32(out, version);
  AppendLE64(out, nextSegmentOffset);
  AppendLE64(out, rawDataOffset);
  return out;
}

std::string MakeTdmsRawDataIndex(uint32_t indexLength, uint32_t dataType, uint32_t dimension,
                                 uint64_t valueCount) {
  std::string out;
  AppendLE32(out, indexLength);
  if (indexLength == kTdmsNoRawData) return out;
  // The four fields take 4 + 4 + 4 + 8 = 20 bytes, which is kTdmsRawDataIndexLength.
  AppendLE32(out, dataType);
  AppendLE32(out, dimension);
  AppendLE64(out, valueCount);
  return out;
}

std::string MakeTdmsString(std::string_view text) {
  std::string out;
  out.reserve(4 + text.size());
  // The prefix counts bytes, not characters, and has no terminator to allow for.
  AppendLE32(out, static_cast<uint32_t>(text.size()));
  out.append(text);
  return out;
}

std::string MakeTdmsUInt32(uint32_t value) {
  std::string out;
  AppendLE32(out, value);
  return out;
}

std::string MakeTdmsInt32(int32_t value) { return MakeTdmsUInt32(static_cast<uint32_t>(value)); }

std::string MakeTdmsInt64(int64_t value) {
  std::string out;
  AppendLE64(out, static_cast<uint64_t>(value));
  return out;
}

std::string MakeTdmsDouble(double value) {
  std::string out;
  AppendLE64(out, std::bit_cast<uint64_t>(value));
  return out;
}

std::string MakeTdmsObject(std::string_view path, uint32_t propertyCount) {
  std::string out = MakeTdmsString(path);
  out += MakeTdmsRawDataIndex(kTdmsNoRawData, 0, 0, 0);
  AppendLE32(out, propertyCount);
  return out;
}

std::string MakeTdmsStringProperty(std::string_view name, std::string_view value) {
  return Property(name, kTdmsTypeString, MakeTdmsString(value));
}

std::string MakeTdmsInt32Property(std::string_view name, int32_t value) {
  return Property(name, kTdmsTypeInt32, MakeTdmsInt32(value));
}

std::string MakeTdmsUInt32Property(std::string_view name, uint32_t value) {
  return Property(name, kTdmsTypeUInt32, MakeTdmsUInt32(value));
}

std::string MakeTdmsDoubleProperty(std::string_view name, double value) {
  return Property(name, kTdmsTypeDouble, MakeTdmsDouble(value));
}

std::string MakeTdmsTimeProperty(std::string_view name, const std::tm& localTime) {
  std::tm copy = localTime;  // mktime normalises its argument
  const std::time_t seconds = std::mktime(&copy);
  std::string value;
  AppendLE64(value, 0);  // fraction of a second
  // Midnight UTC on 1970-01-01 gives 0 seconds and is stored as 2082844800.
  AppendLE64(value, static_cast<uint64_t>(static_cast<int64_t>(seconds) + kTdmsEpochOffset));
  return Property(name, kTdmsTypeTimeStamp, value);
}

std::string TdmsRootPath() { return "/"; }

std::string TdmsGroupPath(std::string_view group) { return "/" + QuotedName(group); }

std::string TdmsChannelPath(std::string_view group, std::string_view channel) {
  return "/" + QuotedName(group) + "/" + QuotedName(channel);
}

bool PatchTdmsSegmentOffsets(std::ostream& out, std::streampos segmentStart) {
  // The put position is taken as the segment's end, so the call must come before anything else is
  // written.
  const std::streampos end = out.tellp();
  if (!out || end == std::streampos(-1)) return false;
  // A segment from 100 to 228 has a length of 228 - 100 - 28 = 100, as offsets count from behind
  // the lead-in.
  const std::streamoff length = (end - segmentStart) - static_cast<std::streamoff>(kTdmsLeadInSize);
  if (length < 0) return false;
  // Without raw data the next segment starts where the raw data would, hence the same value twice.
  const std::string offsets = MakeTdmsInt64(length) + MakeTdmsInt64(length);
  // The offsets lie behind the tag, mask and version, 4 bytes each.
  out.seekp(segmentStart + std::streamoff(12));
  out.write(offsets.data(), static_cast<std::streamsize>(offsets.size()));
  out.seekp(end);
  return static_cast<bool>(out);
}
