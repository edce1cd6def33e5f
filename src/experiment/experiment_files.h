#pragma once
// Pieces of the experiment's files that do not need the experiment itself:
// the time texts of the header, the long form of a variable value, escaping
// of program lines, the layout of the binary data file (".d01") with its
// checks.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "core/data_stream.h"

class SDataStream;
class SInfoFields;
class SVariable;

// "1h 2min 5s": hours, minutes (modulo 60) and seconds (modulo 60).
std::string FormatRunDuration(int64_t seconds);
// Local time as "Www Mmm DD hh:mm:ss YYYY" with English day and month names.
std::string FormatHeaderTime(int64_t secondsSince1970);
// Their inverses: false, and nothing set, when the text is not of that form.
bool ParseRunDuration(std::string_view text, int64_t& seconds);
bool ParseHeaderTime(std::string_view text, int64_t& secondsSince1970);

// Caps of a header file, checked before it is read or built: its bytes, its
// lines, and the bytes its axis lines size (an index per point, a value per
// point for each parameter of the line).
inline constexpr uint64_t kMaxHeaderBytes = uint64_t{16} << 20;
inline constexpr uint64_t kMaxHeaderLines = uint64_t{1} << 18;
inline constexpr uint64_t kMaxAxisBytes = uint64_t{256} << 20;

// Values of this length or longer are written in the long form.
inline constexpr size_t kLongValueLength = 1023;
// Characters per piece of the long form.
inline constexpr size_t kLongValuePiece = 1021;
// Writes "key = value\n", or the long form of a value of kLongValueLength
// characters or more: "key = *****", "key_0 = *piece*", ..., "key_n = *****".
void WriteHeaderValue(std::ostream& out, std::string_view key, std::string_view value);

// A program line that would read as the start of a section (its first
// non-blank character is "[") gets one more leading blank; EscapeProgramLine
// and UnescapeProgramLine are exact inverses on the lines the writer emits.
std::string EscapeProgramLine(std::string_view line);
std::string UnescapeProgramLine(std::string_view line);
// The program of a header file given as its lines: the lines after the line
// "[program]" (letter case ignored) up to the first line that begins with "[",
// unescaped, with empty lines at both ends dropped.
std::vector<std::string> ExtractProgramLines(const std::vector<std::string>& fileLines);
// Splits a text at LF (a CR before the LF is dropped); a last line without LF
// is kept, an LF at the very end adds no empty line.
std::vector<std::string> SplitFileLines(std::string_view text);

// The source of a variable as the files keep it: the source text also while
// the variable is not bound (a loaded experiment saved again keeps it),
// "PPL variable" for a program variable, "Unknown device" without a source.
std::string DeviceTextForFile(const SVariable& v);

// Info fields as the files keep them: a field read from a file and not yet
// merged with its definitions (kind 0) keeps its text instead of becoming empty.
SInfoFields InfoFieldsForFile(const SInfoFields& fields);

// Channel names of one TDMS group: each name as it is, except that a name an
// earlier channel already has gets "_2", "_3", ... (the first suffix no other
// name of the list has), so that no two channels share a path and a reader
// never mixes their values. Every writer of a group's channels uses this.
std::vector<std::string> UniqueTdmsChannelNames(const std::vector<std::string>& names);

// --- binary data file ---------------------------------------------------------
// int32 N, int32 value format (0 double, 1 float), per data set 24 bytes
// (uint32 dimension count, uint32 sizes[4], uint32 total), then the values.
inline constexpr uint32_t kD01ShapeSize = 24;
inline constexpr uint32_t kD01PrefixSize = 8;

struct SD01Shape {
  uint32_t dimensions = 0;
  uint32_t sizes[4] = {1, 1, 1, 1};
  uint32_t total = 0;
};

struct SD01Layout {
  int32_t format = 0;
  std::vector<SD01Shape> shapes;
  uint64_t dataOffset = 0;  // first value byte
  uint64_t dataBytes = 0;   // bytes the shapes announce
};

inline uint32_t D01ValueSize(int32_t format) { return format == 1 ? 4 : 8; }

// The prefix and shapes of a data file in one block of bytes.
std::string EncodeD01Prefix(int32_t format, const std::vector<SD01Shape>& shapes);
// Reads and checks the prefix and shapes against the real length of the file:
// a count that cannot fit, a format other than 0 or 1, a dimension count above
// 4, or values that would run past the end all fail. Whether the shapes are
// those of the experiment is the caller's check. Never throws.
bool ReadD01Layout(std::istream& in, uint64_t fileLength, SD01Layout& layout);

// Writes the values of one data set as the data files hold them: exactly
// total values of the format. A set without a buffer of its type, or one that
// writes fewer values than it announces, is completed with missing values
// (NaN) so that the next set's values stay in their place. False when the
// stream failed.
bool WriteDataSetValues(std::ostream& out, const SDataStream& set, int32_t format, bool normalized);

// The points of a set whose values hold fewer scans than the run, as a header
// keeps them: blank-separated "first-last:held/of" (one point "i:held/of"),
// ascending; empty when every point holds every scan.
std::string FormatShortScans(const std::vector<SShortScans>& runs, uint32_t ofScans);
// Reads that text back (every entry of one scan total, held below it); false
// when an entry does not read. Whether the runs fit the set is the set's check.
bool ParseShortScans(std::string_view text, std::vector<SShortScans>& runs, uint32_t& ofScans);
