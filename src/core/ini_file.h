#pragma once
// The ini files of the system (settings, ".cfg", ".cfp", ".exp", ".tpl") and
// the functions that add the system's dialect on top of plain key=value lines.
//
// SIniFileEx holds the whole file in memory:
//  - the file is read once, by the constructor; a missing file reads as
//    empty. A file that exists but cannot be read also reads as empty, and
//    UpdateFile() then refuses to replace it. CRLF and LF line ends are
//    accepted, a UTF-8 byte order mark is skipped;
//  - section and key names match without regard to ASCII case; the first of
//    duplicate keys wins; a section that appears twice is merged into its
//    first appearance; sections and keys keep their file order, and comment
//    lines (";" or "#") and blank lines are kept;
//  - values are returned without the blanks and tabs around them;
//  - writes change only the memory copy. UpdateFile() writes the whole file
//    through a temporary file in the same directory and a rename, so a failed
//    write never leaves half a file, and throws SError when that fails. The
//    destructor calls UpdateFile() when something changed; as a destructor
//    cannot throw, a failure there goes to the write-failure handler (by
//    default a line on stderr). Callers that must know whether the file was
//    written call UpdateFile() themselves;
//  - the file is written with the line ends it was read with (LF for a new
//    file); line breaks inside written names and values become blanks so that
//    a value can never break the file's structure;
//  - an empty file name gives an ini held in memory only, never written.
// Key names must not contain "=" nor begin with "[", ";" or "#".
// All members may be called from several threads.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class SIniFileEx {
public:
  explicit SIniFileEx(std::string fileName);
  ~SIniFileEx();
  SIniFileEx(const SIniFileEx&) = delete;
  SIniFileEx& operator=(const SIniFileEx&) = delete;

  const std::string& FileName() const { return fileName_; }

  // The value of the key without outer blanks and tabs; `def` when missing.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view def) const;
  // Decimal (or "0x" hexadecimal) integer; missing or unparsable: `def`.
  int ReadInteger(std::string_view section, std::string_view key, int def) const;
  // Read as an integer, nonzero is true.
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;
  // Decimal number, never locale dependent; missing or unparsable: `def`.
  double ReadFloat(std::string_view section, std::string_view key, double def) const;

  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int value);
  void WriteBool(std::string_view section, std::string_view key, bool value);  // "1" / "0"
  void WriteFloat(std::string_view section, std::string_view key, double value);

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  // Key names of the section in file order (each name once).
  void ReadSection(std::string_view section, std::vector<std::string>& keys) const;
  // Section names in file order.
  void ReadSections(std::vector<std::string>& sections) const;
  void EraseSection(std::string_view section);
  void DeleteKey(std::string_view section, std::string_view key);

  // Writes the file when something changed since it was read or written.
  // Throws SError when the file cannot be written.
  void UpdateFile();
  bool Modified() const;

  // The text UpdateFile() writes.
  std::string ToText() const;
  // Replaces the contents by those of an ini text (marks the ini changed).
  void LoadFromText(std::string_view text);

  // Receives the message of a failed write in the destructor. Empty: stderr.
  static void SetWriteFailureHandler(std::function<void(const std::string&)> handler);

private:
  struct Entry {
    std::string key;    // empty for a kept comment or blank line
    std::string value;  // the value, or the whole kept line
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
    std::vector<std::string> trailing;  // kept lines after the last key
    std::unordered_map<std::string, size_t> index;  // folded key -> first entry
    void Reindex();
  };

  void Parse(std::string_view text);
  const Entry* Find(std::string_view section, std::string_view key) const;
  Section* FindSection(std::string_view section);
  const Section* FindSection(std::string_view section) const;
  void ReindexSections();
  std::string Text() const;
  void Save();

  std::string fileName_;
  mutable std::mutex mutex_;
  std::vector<std::string> prelude_;  // lines before the first section
  std::vector<Section> sections_;
  std::unordered_map<std::string, size_t> sectionIndex_;  // folded name -> section
  bool crlf_ = false;
  bool dirty_ = false;
  bool loadFailed_ = false;  // the file exists but could not be read
};

// --- the dialect ------------------------------------------------------------
// None of these throws for a missing key or file: each gives its default or an
// empty result.

// The value without outer blanks (default when missing); a value beginning
// with "*****" is read as a long value, one beginning with "**T**" as a text.
void IniReadString(SIniFileEx& ini, std::string_view section, std::string_view key,
                   std::string& out, std::string_view def);
std::string IniReadString(SIniFileEx& ini, std::string_view section, std::string_view key,
                          std::string_view def = {});
// Case-sensitive word search in this order: "none" -> def, "0" -> false,
// "1" -> true, "false" -> false, "true" -> true, else false. Missing: def.
bool IniReadBool(SIniFileEx& ini, std::string_view section, std::string_view key, bool def);
// ParseValueWithUnit against `unit`; any failure, a missing key included, gives `def`.
double IniReadValueWithUnit(SIniFileEx& ini, std::string_view section, std::string_view key,
                            double def, std::string_view unit);
// Clears `list` and splits the value (default when missing) with SplitList.
// Note the order: list, section, default, escape, separators, key.
void IniReadList(SIniFileEx& ini, std::vector<std::string>& list, std::string_view section,
                 std::string_view def, std::string_view escape, std::string_view separators,
                 std::string_view key);
// IniReadList with separators " ," and no escape character.
void IniReadListDefault(SIniFileEx& ini, std::vector<std::string>& list,
                        std::string_view section, std::string_view def, std::string_view key);
// The value (default when missing) split with SplitList, padded to `minimum`.
void IniReadSplitList(SIniFileEx& ini, std::string_view section, std::string_view key,
                      std::vector<std::string>& out, std::string_view escape,
                      std::string_view separators, int minimum, std::string_view def);
// Clears `keys` and fills it with the key names of the section in file order.
void IniReadSection(SIniFileEx& ini, std::string_view section, std::vector<std::string>& keys);
// Appends the values of key_0, key_1, ... up to a missing key or one holding
// "*****", drops empty lines from the end, then appends `defaultLine` (when
// given) if `lines` is empty.
void IniReadLines(SIniFileEx& ini, std::string_view section, std::string_view key,
                  const std::optional<std::string>& defaultLine, std::vector<std::string>& lines);
// Joins the "*"-framed pieces under key_0, key_1, ...; `def` when there are none.
void IniReadLongString(SIniFileEx& ini, std::string_view section, std::string_view key,
                       std::string& out, std::string_view def);
// Joins the lines under key_0, key_1, ... with line feeds.
void IniReadTextLines(SIniFileEx& ini, std::string_view section, std::string_view key,
                      std::string& out, std::string_view def);
// The lines under key_0, ... into `strings` (cleared); a missing key gives one empty line.
void IniReadTStrings(SIniFileEx& ini, std::string_view section, std::string_view key,
                     std::vector<std::string>& strings);

// Below 1024 characters as is, longer ones with IniWriteLongString. A text
// with a line feed is written with IniWriteText, and one that begins with a
// marker ("*****", "**T**") as a long value, so that each reads back as written.
void IniWriteString(SIniFileEx& ini, std::string_view section, std::string_view key,
                    std::string_view text);
void IniWriteCString(SIniFileEx& ini, std::string_view section, std::string_view key,
                     const char* text);
// FormatWithPrefix(number, unit, automatic prefix, digits, blank).
void IniWriteValueWithUnit(SIniFileEx& ini, std::string_view section, std::string_view key,
                           int digits, double number, std::string_view unit);
// The marker ("**T**" when `text`, else "*****") under the key, the lines
// under key_0, key_1, ..., and "*****" under the key after the last line.
// Keys left over from a longer earlier version stay; readers stop at "*****".
void IniWriteLines(SIniFileEx& ini, std::string_view section, std::string_view key, bool text,
                   const std::vector<std::string>& lines);
// Pieces of at most 1021 characters, each framed by "*", as a long value (a
// text whose length is a multiple of 1021 gets a last empty piece "**").
void IniWriteLongString(SIniFileEx& ini, std::string_view section, std::string_view key,
                        std::string_view text);
// The lines of the text (SplitIntoLines) as a text value; an empty text as
// an empty value.
void IniWriteText(SIniFileEx& ini, std::string_view section, std::string_view key,
                  std::string_view text);
// The strings (as lines ended by CR LF, split with SplitLines) with the "*****" marker.
void IniWriteTStrings(SIniFileEx& ini, std::string_view section, std::string_view key,
                      const std::vector<std::string>& strings);

// The text of an ini file without the lines of that key (in every section,
// names folded as the reader folds them), also as readers that end a line at
// a lone CR and trim control characters see them; every other byte kept, and
// the line end of such a piece of a line.
std::string IniTextWithoutKey(std::string_view text, std::string_view key);

// Clears `out` and splits at carriage returns, skipping a line feed right after
// one; a text that ends with a line end gives a last empty line.
void SplitLines(std::string_view text, std::vector<std::string>& out);
