/*
 * Turns durations, times, header values, program lines and data sets into the forms the
 * experiment's files hold, and reads many of them back. ParseRunDuration, ParseHeaderTime and
 * ParseShortScans set their outputs only once the whole text has passed. On the binary side
 * EncodeD01Prefix gives the counts and shapes, WriteDataSetValues appends the values set by set,
 * and ReadD01Layout checks such a prefix against the file length before a caller reads values. No
 * function keeps state between calls; a data set's buffers are read under its read lock.
 */
#include "experiment/experiment_files.h"

#include "core/byte_order.h"
#include "core/data_stream.h"
#include "core/info_field.h"
#include "core/variable.h"
#include "experiment/experiment_header_keys.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <istream>
#include <limits>
#include <mutex>
#include <ostream>
#include <set>
#include <shared_mutex>
#include <type_traits>
#include <vector>

// Hours are not wrapped into days: 90061 seconds give "25h 1min 1s". ParseRunDuration expects
// exactly these units and blanks, so the two change together.
std::string FormatRunDuration(int64_t seconds) {
  const int64_t h = seconds / 3600;
  const int64_t m = (seconds / 60) % 60;
  const int64_t s = seconds % 60;
  return std::to_string(h) + "h " + std::to_string(m) + "min " + std::to_string(s) + "s";
}

// Gives local time, and an empty string when the time cannot be converted. The English names come
// from tables, so the process locale does not change the file.
std::string FormatHeaderTime(int64_t secondsSince1970) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(secondsSince1970);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return {};
  char text[64];
  // Zero padding keeps a four-digit year's text at 24 characters, the length ParseHeaderTime
  // insists on. The double modulo keeps both table indexes in range even for a negative field.
  std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %04d",
                kDays[(tm.tm_wday % 7 + 7) % 7], kMonths[(tm.tm_mon % 12 + 12) % 12], tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  return text;
}

namespace {

// A whole number followed by unit, at the start of text; text moves past both.
bool TakeCount(std::string_view& text, std::string_view unit, int64_t& value) {
  // from_chars skips no leading blanks and reports overflow as an error, but it does take a minus
  // sign, hence the check for negative values.
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || value < 0) return false;
  text.remove_prefix(static_cast<size_t>(r.ptr - text.data()));
  if (!text.starts_with(unit)) return false;
  text.remove_prefix(unit.size());
  return true;
}

}  // namespace

// "2h 5min 9s" is taken apart from the left and gives 7200 + 300 + 9 = 7509. Nothing may follow
// the final "s", and minutes and seconds must stay below 60, so 90 minutes has to be written as 1h
// 30min.
bool ParseRunDuration(std::string_view text, int64_t& seconds) {
  int64_t h = 0, m = 0, s = 0;
  if (!TakeCount(text, "h ", h) || !TakeCount(text, "min ", m) || !TakeCount(text, "s", s) ||
      !text.empty() || m >= 60 || s >= 60 || h > INT32_MAX / 3600)
    return false;
  seconds = h * 3600 + m * 60 + s;
  return true;
}

// Reads the text as local time, the counterpart of FormatHeaderTime. The weekday's letters are not
// compared with the date.
bool ParseHeaderTime(std::string_view text, int64_t& secondsSince1970) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Www Mmm DD hh:mm:ss YYYY"
  if (text.size() != 24 || text[3] != ' ' || text[7] != ' ' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':' || text[19] != ' ')
    return false;
  int month = -1;
  for (int i = 0; i < 12; ++i)
    if (text.substr(4, 3) == kMonths[i]) month = i;
  // In order: day, hour, minute, second, year; the month is looked up by name above.
  int fields[5] = {};
  const size_t at[5] = {8, 11, 14, 17, 20};
  const size_t width[5] = {2, 2, 2, 2, 4};
  for (int i = 0; i < 5; ++i) {
    const std::string_view digits = text.substr(at[i], width[i]);
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), fields[i]);
    // Each field must be digits over its full width, so a day padded with a blank is refused.
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return false;
  }
  // A negative hour, minute or second passes these upper limits; mktime then shifts it into range,
  // and the comparison after mktime refuses it.
  if (month < 0 || fields[0] < 1 || fields[0] > 31 || fields[1] > 23 || fields[2] > 59 ||
      fields[3] > 60 || fields[4] < 1970)
    return false;
  std::tm tm{};
  tm.tm_mday = fields[0];
  tm.tm_hour = fields[1];
  tm.tm_min = fields[2];
  tm.tm_sec = fields[3];
  tm.tm_year = fields[4] - 1900;
  tm.tm_mon = month;
  // Leaves it to mktime to find out whether summer time applied. A fixed 0 would move summer times
  // by an hour, and the comparison below would then refuse them.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) || t < 0 || t > INT32_MAX) return false;
  // mktime makes a moment of any fields (Feb 30 is Mar 2, :60 the next
  // minute, an hour the clocks skip the next one): the line names no
  // moment unless the clock reads back as written.
  if (tm.tm_mday != fields[0] || tm.tm_hour != fields[1] || tm.tm_min != fields[2] ||
      tm.tm_sec != fields[3] || tm.tm_year != fields[4] - 1900 || tm.tm_mon != month)
    return false;
  secondsSince1970 = static_cast<int64_t>(t);
  return true;
}

// A short value takes one line. A longer one is announced by a line of stars, then cut into
// numbered pieces and closed by a numbered line of stars: two and a half pieces give key_0 to
// key_2, then key_3 as the end mark. The stars around each piece show where its blanks begin and
// end.
void WriteHeaderValue(std::ostream& out, std::string_view key, std::string_view value) {
  if (value.size() < kLongValueLength) {
    out << key << " = " << value << '\n';
    return;
  }
  out << key << " = *****\n";
  size_t piece = 0;
  size_t pos = 0;
  // Reading pieces as a stream would: a value that is a multiple of the
  // piece length ends with one empty piece.
  while (true) {
    const size_t n = std::min(kLongValuePiece, value.size() - pos);
    out << key << '_' << piece++ << " = *" << value.substr(pos, n) << "*\n";
    pos += n;
    // Only a piece shorter than the full length ends the loop. After an exact multiple, pos equals
    // the size, where substr is still valid and gives the empty piece.
    if (n < kLongValuePiece) break;
  }
  out << key << '_' << piece << " = *****\n";
}

namespace {

// Counts blanks only, not tabs; a line of nothing but blanks gives its full length.
size_t FirstNonBlank(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  return i;
}

// Folds the case of ASCII letters only, independent of the locale; other bytes must match exactly.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// A program line starting with "[" would end the section in ExtractProgramLines. Lines that
// already have blanks before the bracket get one more too, so that removing exactly one restores
// each: "[a" becomes " [a", and " [a" becomes "  [a".
std::string EscapeProgramLine(std::string_view line) {
  const size_t i = FirstNonBlank(line);
  std::string out;
  if (i < line.size() && line[i] == '[') out += ' ';
  out += line;
  return out;
}

std::string UnescapeProgramLine(std::string_view line) {
  const size_t i = FirstNonBlank(line);
  // A bracket in the first column has no added blank to remove, so such a line stays as it is.
  if (i > 0 && i < line.size() && line[i] == '[') return std::string(line.substr(1));
  return std::string(line);
}

// Accepts LF and CRLF endings. A final line end adds no empty line, while empty lines in between
// are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> SplitFileLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = lf == std::string_view::npos ? text.size() : lf + 1;
  }
  return lines;
}

// Takes the first program section, its name in either case, up to the next line with "[" in the
// first column. Without such a section the result is empty.
std::vector<std::string> ExtractProgramLines(const std::vector<std::string>& fileLines) {
  std::vector<std::string> program;
  const std::string programLine = std::string("[") + hdr::kProgram + "]";
  size_t i = 0;
  while (i < fileLines.size() && !IEquals(fileLines[i], programLine)) ++i;
  if (i == fileLines.size()) return program;
  for (++i; i < fileLines.size(); ++i) {
    const std::string& line = fileLines[i];
    if (!line.empty() && line[0] == '[') break;
    program.push_back(UnescapeProgramLine(line));
  }
  // Empty lines are dropped at both ends but kept inside the program. Lines holding only blanks do
  // not count as empty.
  size_t first = 0;
  while (first < program.size() && program[first].empty()) ++first;
  size_t last = program.size();
  while (last > first && program[last - 1].empty()) --last;
  return std::vector<std::string>(program.begin() + static_cast<std::ptrdiff_t>(first),
                                  program.begin() + static_cast<std::ptrdiff_t>(last));
}

// The source text takes precedence, except for a PPL variable or when there is no source.
std::string DeviceTextForFile(const SVariable& v) {
  if (v.IsPplVariable() || v.GetSource().empty()) return v.GetDeviceText();
  return v.GetSource();
}

SInfoFields InfoFieldsForFile(const SInfoFields& fields) {
  SInfoFields copy = fields;
  // Only fields without a kind are marked as text. The flag is or-ed in so that their other type
  // bits survive, and the caller's fields stay unchanged.
  for (auto& f : copy.fields)
    if (f.Kind() == 0) f.type = static_cast<uint16_t>(f.type | kInfoText);
  return copy;
}

// Writes the set count and the format, then six 32-bit words per set: dimensions, four sizes,
// total. Two sets thus give 8 + 2 * 24 = 56 bytes. ReadD01Layout reads the same order, so a change
// here needs one there.
std::string EncodeD01Prefix(int32_t format, const std::vector<SD01Shape>& shapes) {
  std::string out;
  out.reserve(kD01PrefixSize + kD01ShapeSize * shapes.size());
  AppendLE32(out, static_cast<uint32_t>(shapes.size()));
  AppendLE32(out, static_cast<uint32_t>(format));
  for (const auto& s : shapes) {
    AppendLE32(out, s.dimensions);
    for (uint32_t size : s.sizes) AppendLE32(out, size);
    AppendLE32(out, s.total);
  }
  return out;
}

std::vector<std::string> UniqueTdmsChannelNames(const std::vector<std::string>& names) {
  // Every name of the list is reserved, so that a suffix never takes the
  // name of a later channel.
  std::set<std::string> taken(names.begin(), names.end());
  std::set<std::string> given;
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    std::string unique = name;
    // A candidate that is reserved is set back to the plain name, which is already given, so the
    // loop goes on to the next suffix. The names "a", "a", "a_2" become "a", "a_3", "a_2".
    for (int k = 2; given.count(unique) != 0; ++k) {
      unique = name + "_" + std::to_string(k);
      if (taken.count(unique) != 0) unique = name;  // try the next suffix
    }
    taken.insert(unique);
    given.insert(unique);
    out.push_back(std::move(unique));
  }
  return out;
}

// Expects the stream at the start of the file and reads the prefix only. On false the layout may
// be partly filled and must not be used.
bool ReadD01Layout(std::istream& in, uint64_t fileLength, SD01Layout& layout) {
  layout = SD01Layout{};
  if (fileLength < kD01PrefixSize) return false;
  unsigned char prefix[kD01PrefixSize];
  if (!in.read(reinterpret_cast<char*>(prefix), kD01PrefixSize)) return false;
  // A count above the signed 32-bit range turns negative here and is refused below.
  const int32_t count = static_cast<int32_t>(GetLE32(prefix));
  const int32_t format = static_cast<int32_t>(GetLE32(prefix + 4));
  if (count < 0 || (format != 0 && format != 1)) return false;
  // The shapes alone must fit in the file before anything is sized by them.
  if (static_cast<uint64_t>(count) > (fileLength - kD01PrefixSize) / kD01ShapeSize) return false;
  layout.format = format;
  layout.shapes.resize(static_cast<size_t>(count));
  // Summed in 64 bits, since the totals of several sets together can exceed 32 bits.
  uint64_t points = 0;
  for (auto& s : layout.shapes) {
    unsigned char b[kD01ShapeSize];
    if (!in.read(reinterpret_cast<char*>(b), kD01ShapeSize)) return false;
    s.dimensions = GetLE32(b);
    for (int d = 0; d < 4; ++d) s.sizes[d] = GetLE32(b + 4 + 4 * d);
    s.total = GetLE32(b + 20);
    if (s.dimensions > 4) return false;
    points += s.total;
  }
  layout.dataOffset = kD01PrefixSize + static_cast<uint64_t>(count) * kD01ShapeSize;
  layout.dataBytes = points * D01ValueSize(format);
  // Bytes after the last value are tolerated. Whether the shapes suit the experiment is for the
  // caller: LoadBinaryData compares each with its stream.
  return layout.dataOffset + layout.dataBytes <= fileLength;
}

namespace {

void PutValue(char* p, double v, int32_t format) {
  if (format == 1)
    PutLEFloat(p, static_cast<float>(v));
  else
    PutLEDouble(p, v);
}

// Writes the first n values of src; false when the stream failed.
template <class T>
bool WriteValues(std::ostream& out, const T* src, uint64_t n, int32_t format, double divisor) {
  constexpr bool kLittle = std::endian::native == std::endian::little;
  // Values already in the file's form go out as they are.
  if constexpr (kLittle && std::is_same_v<T, double>) {
    // Copying raw bytes is right only when nothing has to be divided; any other divisor goes
    // through the conversion below.
    if (format == 0 && divisor == 1.0) {
      out.write(reinterpret_cast<const char*>(src), static_cast<std::streamsize>(n * 8));
      return static_cast<bool>(out);
    }
  }
  if constexpr (kLittle && std::is_same_v<T, float>) {
    if (format == 1 && divisor == 1.0) {
      out.write(reinterpret_cast<const char*>(src), static_cast<std::streamsize>(n * 4));
      return static_cast<bool>(out);
    }
  }
  const size_t width = D01ValueSize(format);
  // Converting in chunks bounds the memory used for a large set: 150000 values go out as 65536,
  // 65536 and 18928.
  constexpr uint64_t kChunk = 1 << 16;
  std::vector<char> bytes(kChunk * width);
  for (uint64_t start = 0; start < n && out; start += kChunk) {
    const uint64_t m = std::min(kChunk, n - start);
    for (uint64_t i = 0; i < m; ++i)
      PutValue(&bytes[i * width], PointValue(src[start + i]) / divisor, format);
    out.write(bytes.data(), static_cast<std::streamsize>(m * width));
  }
  return static_cast<bool>(out);
}

// Picks the buffer and the divisor, and reports in written how many values the set could supply.
// Without a buffer written keeps the caller's 0, and WriteDataSetValues fills the whole set as
// missing.
template <class T>
bool WriteSetOf(std::ostream& out, const SDataStream& s, const T* sum, const T* scan,
                int32_t format, bool normalized, uint64_t& written) {
  // A first scan not yet completed is still in the scan buffer.
  const T* src = (s.GetScans() == 0 && s.HasScanBuffer() && scan) ? scan : sum;
  if (!src) return true;
  const double divisor = (normalized && s.GetScans() > 0) ? static_cast<double>(s.GetScans()) : 1.0;
  // The buffer can hold fewer values than the set's total; reading on to the total would run past
  // its end.
  const uint64_t n = std::min<uint64_t>(s.total, s.GetCapacity());
  written = n;
  uint32_t of = 0;
  const std::vector<SShortScans> runs =
      divisor != 1.0 ? s.GetShortScans(of) : std::vector<SShortScans>();
  // Runs recorded for another number of scans do not describe this sum, so all points then get the
  // common divisor.
  if (runs.empty() || of != s.GetScans()) return WriteValues(out, src, n, format, divisor);
  // A point some scans could not measure is the mean of those that did.
  uint64_t at = 0;
  // The runs must be ascending and must not overlap, because r.first - at is unsigned. With 10
  // values and a run 3-5, values 0-2 and 6-9 use the common divisor and 3-5 the run's own.
  for (const SShortScans& r : runs) {
    if (r.first >= n) break;
    // The last index is inclusive; widening it first keeps the + 1 from wrapping at the 32-bit
    // limit.
    const uint64_t end = std::min<uint64_t>(uint64_t{r.last} + 1, n);
    if (!WriteValues(out, src + at, r.first - at, format, divisor) ||
        !WriteValues(out, src + r.first, end - r.first, format, s.Divisor(r.first, true)))
      return false;
    at = end;
  }
  return WriteValues(out, src + at, n - at, format, divisor);
}

}  // namespace

bool WriteDataSetValues(std::ostream& out, const SDataStream& s, int32_t format, bool normalized) {
  uint64_t written = 0;
  {
    // Held while the buffers are chosen and written, and released before the missing values are
    // filled in.
    SDataStreamReadLock lock(s);
    bool ok = true;
    switch (s.GetDataType()) {
      case SDataStream::kDouble:
        ok = WriteSetOf(out, s, s.DoubleBuffer(SDataStream::kSumBuffer),
                        s.DoubleBuffer(SDataStream::kScanBuffer), format, normalized, written);
        break;
      case SDataStream::kFloat:
        ok = WriteSetOf(out, s, s.FloatBuffer(SDataStream::kSumBuffer),
                        s.FloatBuffer(SDataStream::kScanBuffer), format, normalized, written);
        break;
      case SDataStream::kInt32:
        ok = WriteSetOf(out, s, s.IntBuffer(SDataStream::kSumBuffer),
                        s.IntBuffer(SDataStream::kScanBuffer), format, normalized, written);
        break;
      default: break;
    }
    if (!ok) return false;
  }
  // Values the set does not hold were never measured: written as missing,
  // so that the next set's values stay in their place.
  if (written >= s.total) return static_cast<bool>(out);
  const std::size_t width = D01ValueSize(format);
  constexpr uint64_t kChunk = 8192;
  // One block of missing values is prepared and written as often as needed, the last time only in
  // part.
  std::vector<char> missing(kChunk * width);
  for (uint64_t i = 0; i < kChunk; ++i)
    PutValue(&missing[i * width], std::numeric_limits<double>::quiet_NaN(), format);
  for (uint64_t left = uint64_t{s.total} - written; left > 0 && out;) {
    const uint64_t n = std::min(left, kChunk);
    out.write(missing.data(), static_cast<std::streamsize>(n * width));
    left -= n;
  }
  return static_cast<bool>(out);
}

// With 10 scans, points 5 to 9 that missed 2 and point 12 that missed 1 give "5-9:8/10 12:9/10".
// The file holds the scans that did measure, not the missed ones.
std::string FormatShortScans(const std::vector<SShortScans>& runs, uint32_t ofScans) {
  std::string text;
  for (const SShortScans& r : runs) {
    if (!text.empty()) text += ' ';
    text += std::to_string(r.first);
    if (r.last != r.first) text += '-' + std::to_string(r.last);
    // Guards the unsigned subtraction: when as many or more are missed than there are scans, 0 is
    // written.
    const uint32_t held = r.missed < ofScans ? ofScans - r.missed : 0;
    text += ':' + std::to_string(held) + '/' + std::to_string(ofScans);
  }
  return text;
}

namespace {

// The whole text as a whole number, nothing else.
bool ReadWhole(std::string_view text, uint32_t& value) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  return r.ec == std::errc() && !text.empty() && r.ptr == text.data() + text.size();
}

// Splits at the first `c`: false when there is none.
bool SplitAt(std::string_view text, char c, std::string_view& before, std::string_view& after) {
  const size_t at = text.find(c);
  if (at == std::string_view::npos) return false;
  before = text.substr(0, at);
  after = text.substr(at + 1);
  return true;
}

}  // namespace

// Reverses FormatShortScans: "5-9:8/10" gives first 5, last 9, missed 2, of 10 scans. Empty or
// blank text is valid and gives no runs and a scan count of 0.
bool ParseShortScans(std::string_view text, std::vector<SShortScans>& runs, uint32_t& ofScans) {
  std::vector<SShortScans> read;
  uint32_t of = 0;
  size_t pos = 0;
  while ((pos = text.find_first_not_of(" \t", pos)) != std::string_view::npos) {
    // At the last entry the search returns npos, which min turns into the end of the text.
    const size_t end = std::min(text.find_first_of(" \t", pos), text.size());
    const std::string_view entry = text.substr(pos, end - pos);
    pos = end;
    std::string_view range, counts, first, last, held, total;
    SShortScans r;
    uint32_t h = 0, k = 0;
    if (!SplitAt(entry, ':', range, counts) || !SplitAt(counts, '/', held, total) ||
        !ReadWhole(held, h) || !ReadWhole(total, k))
      return false;
    // Without a dash the entry is a single point. A second dash stays in the last part, where
    // ReadWhole refuses it.
    if (SplitAt(range, '-', first, last)) {
      if (!ReadWhole(first, r.first) || !ReadWhole(last, r.last)) return false;
    } else {
      if (!ReadWhole(range, r.first)) return false;
      r.last = r.first;
    }
    // An entry must have missed at least one scan, and all entries must name the same total, since
    // only one scan count is returned.
    if (k == 0 || h >= k || (of != 0 && k != of)) return false;
    of = k;
    r.missed = k - h;
    read.push_back(r);
  }
  runs = std::move(read);
  ofScans = of;
  return true;
}
