/*
 * Holds an INI text in memory as sections with ordered entries, looks names up without regard to
 * ASCII case, and writes the text back with its comments, blank lines and unknown lines in place.
 * Parse fills the sections, the Read and Write methods work on them under the object's mutex, and
 * a change sets a dirty flag that UpdateFile, called at the latest by the destructor, turns into a
 * file write. On top of this, the free functions add a dialect for values that do not fit on one
 * line: a marker under the key, numbered keys with the content, and a terminator.
 */
#include "core/ini_file.h"

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/text_utils.h"
#include "core/units.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Folds A to Z alone, independent of the locale, so the bytes of UTF-8 letters stay as they are
// and names that differ in the case of such letters remain different.
std::string Fold(std::string_view name) {
  std::string folded(name);
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return folded;
}

// Carriage returns are not trimmed here; CleanLine has dealt with them before a line is split into
// name and value.
std::string_view TrimSpace(std::string_view s) { return Trim(s, " \t"); }

// A line break inside a name or value would split the line in the file.
std::string OneLine(std::string_view s) {
  std::string out(s);
  // Each break character becomes one blank of its own, so the length stays the same: "a\r\nb"
  // turns into "a", two blanks and "b".
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

// A read line as the file holds it once written: carriage returns among the
// blanks at its end belong to the line end (the writer adds one there in a
// CRLF file), and one inside the line reads as the blank that writing would
// make of it. So a file reads the same before and after it was saved.
std::string_view CleanLine(std::string_view line, std::string& buffer) {
  // Without a carriage return the view still points into the caller's text; otherwise it points
  // into buffer and holds only until the next call with the same buffer.
  if (line.find('\r') == std::string_view::npos) return line;
  const size_t end = line.find_last_not_of(" \t\r");
  // For "a\rb \r" the last character that counts is the b at 2, so body is 3: the return at 1
  // becomes a blank, the one at 4 is dropped, and the result is "a b ".
  const size_t body = end == std::string_view::npos ? 0 : end + 1;
  buffer.clear();
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\r')
      buffer += line[i];
    else if (i < body)
      buffer += ' ';
  }
  return buffer;
}

// Guards the handler below, which is shared by all objects of the process; the contents of one
// object have their own mutex_.
std::mutex gHandlerMutex;
std::function<void(const std::string&)> gWriteFailureHandler;

[[noreturn]] void WriteError(const std::string& path, const std::string& reason) {
  throw SError("Unable to write to " + path + ": " + reason);
}

}  // namespace

// --- SIniFileEx ---------------------------------------------------------------

void SIniFileEx::Section::Reindex() {
  // The index maps a folded key to its position in entries, so it must be rebuilt whenever an
  // entry is removed. emplace does not replace, so of duplicate keys the first one is found. Kept
  // lines have an empty key and stay out of the index.
  index.clear();
  for (size_t i = 0; i < entries.size(); ++i)
    if (!entries[i].key.empty()) index.emplace(Fold(entries[i].key), i);
}

// An empty name makes an object that lives in memory only. Loading does not set the dirty flag, so
// a file that is merely read is not rewritten.
SIniFileEx::SIniFileEx(std::string fileName) : fileName_(std::move(fileName)) {
  if (fileName_.empty()) return;
  int fd = ::open(fileName_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Missing: empty. Present but unreadable: never overwrite it with what
    // little we know.
    loadFailed_ = errno != ENOENT && errno != ENOTDIR;
    return;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read before any data came; that is no failure and the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The part read so far is not parsed, and the flag makes UpdateFile throw instead of
      // replacing the file with a fragment.
      loadFailed_ = true;
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!loadFailed_) Parse(text);
}

// Saves what is still unsaved. An exception leaving a destructor would end the program, so a
// failed write is reported to the handler, or to stderr when none is set.
SIniFileEx::~SIniFileEx() {
  try {
    UpdateFile();
  } catch (const std::exception& e) {
    std::function<void(const std::string&)> handler;
    {
      // The handler is copied under the lock and called after it is released, so it may call
      // SetWriteFailureHandler itself without blocking on this mutex.
      std::lock_guard lock(gHandlerMutex);
      handler = gWriteFailureHandler;
    }
    try {
      if (handler)
        handler(e.what());
      else
        std::cerr << e.what() << '\n';
    } catch (...) {
    }
  }
}

// Applies to every object of the process; an empty function brings back the output to stderr.
void SIniFileEx::SetWriteFailureHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(gHandlerMutex);
  gWriteFailureHandler = std::move(handler);
}

// Replaces all contents. Lines that are not keys wait in pending until it is known where they
// belong: in front of the next key of the section, or, when a header or the end of the text comes
// first, in the trailing lines of the section. The caller holds mutex_, except in the constructor,
// where no one else can use the object yet.
void SIniFileEx::Parse(std::string_view text) {
  prelude_.clear();
  sections_.clear();
  sectionIndex_.clear();
  // Every mark is skipped: one left in front of the first section would hide
  // it now and show it after the file was written without marks.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  // The first line end decides for the whole file: "a\r\nb\n" is written back with CRLF on both
  // lines. A text without a line break counts as LF.
  size_t firstLf = text.find('\n');
  crlf_ = firstLf != std::string_view::npos && firstLf > 0 && text[firstLf - 1] == '\r';

  // Points into sections_, which may move its elements when it grows, so it is set anew after each
  // push_back. The indexes hold positions instead of pointers for the same reason.
  Section* current = nullptr;
  std::vector<std::string> pending;  // kept lines not yet placed
  auto flushInto = [&](std::vector<Entry>& entries) {
    for (auto& line : pending) entries.push_back(Entry{std::string(), std::move(line)});
    pending.clear();
  };
  // Before the first header there is no section, and the lines go to the prelude, which is written
  // ahead of all sections.
  auto flushTrailing = [&] {
    auto& dest = current ? current->trailing : prelude_;
    for (auto& line : pending) dest.push_back(std::move(line));
    pending.clear();
  };

  std::string lineBuffer;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    // A last line without a line feed is still read, while a line feed at the very end does not
    // produce an extra empty line.
    std::string_view line =
        text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    line = CleanLine(line, lineBuffer);
    std::string_view t = TrimSpace(line);

    if (!t.empty() && t[0] == '[') {
      flushTrailing();
      size_t close = t.find(']');
      // For "[ a ] x" the name is "a", and what follows the bracket is dropped. Without a closing
      // bracket the rest of the line is the name.
      std::string name(TrimSpace(t.substr(1, close == std::string_view::npos ? close : close - 1)));
      auto it = sectionIndex_.find(Fold(name));
      if (it != sectionIndex_.end()) {
        // A repeated section continues the first one.
        current = &sections_[it->second];
        // The trailing lines of the earlier part become entries, so that they stay in front of the
        // keys that now follow instead of sliding behind them.
        for (auto& kept : current->trailing)
          current->entries.push_back(Entry{std::string(), std::move(kept)});
        current->trailing.clear();
      } else {
        sectionIndex_.emplace(Fold(name), sections_.size());
        sections_.push_back(Section{std::move(name), {}, {}, {}});
        current = &sections_.back();
      }
      continue;
    }
    size_t eq = t.find('=');
    // A line with an equals sign ahead of the first section is not a key; it falls through to the
    // kept lines and ends up in the prelude. The same happens to a line such as "=5", whose name
    // is empty.
    if (current && !t.empty() && t[0] != ';' && t[0] != '#' && eq != std::string_view::npos) {
      std::string_view key = TrimSpace(t.substr(0, eq));
      if (!key.empty()) {
        flushInto(current->entries);
        // A repeated key is stored as an entry and written back, but the index keeps pointing at
        // the first one, which is the one that is read and changed.
        current->index.emplace(Fold(key), current->entries.size());
        // The value keeps the blanks after the equals sign: "a = 5" gives key "a" and value " 5",
        // and is written as "a= 5". ReadString trims them on reading.
        current->entries.push_back(Entry{std::string(key), std::string(t.substr(eq + 1))});
        continue;
      }
    }
    pending.emplace_back(line);  // comment, blank line or a line we do not understand
  }
  flushTrailing();
}

// Names are stored without outer blanks and tabs, so they are looked up so.
const SIniFileEx::Section* SIniFileEx::FindSection(std::string_view section) const {
  auto it = sectionIndex_.find(Fold(TrimSpace(section)));
  return it == sectionIndex_.end() ? nullptr : &sections_[it->second];
}

SIniFileEx::Section* SIniFileEx::FindSection(std::string_view section) {
  auto it = sectionIndex_.find(Fold(TrimSpace(section)));
  return it == sectionIndex_.end() ? nullptr : &sections_[it->second];
}

// Needed after a section was removed, because the positions of those behind it have moved.
void SIniFileEx::ReindexSections() {
  sectionIndex_.clear();
  for (size_t i = 0; i < sections_.size(); ++i) sectionIndex_.emplace(Fold(sections_[i].name), i);
}

// Takes no lock: the callers hold mutex_, and the pointer is good only until entries or sections
// change.
const SIniFileEx::Entry* SIniFileEx::Find(std::string_view section, std::string_view key) const {
  const Section* s = FindSection(section);
  if (!s) return nullptr;
  auto it = s->index.find(Fold(TrimSpace(key)));
  return it == s->index.end() ? nullptr : &s->entries[it->second];
}

// A key that is present with an empty value gives an empty string, not def. The stored value is
// trimmed, def is returned as given.
std::string SIniFileEx::ReadString(std::string_view section, std::string_view key,
                                   std::string_view def) const {
  std::lock_guard lock(mutex_);
  const Entry* e = Find(section, key);
  return std::string(e ? TrimSpace(e->value) : def);
}

// Accepts an optional sign, then decimal digits or 0x and hex digits, and gives def unless the
// whole text is used up: "-0x10" is -16, while "12a" and a bare "0x" give def.
int SIniFileEx::ReadInteger(std::string_view section, std::string_view key, int def) const {
  std::string text = ReadString(section, key, "");
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  // from_chars would take a minus of its own, so a second sign as in "--5" has to be refused here.
  if (t.empty() || t[0] == '+' || t[0] == '-') return def;
  long long v = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), v, base);
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return def;
  // The value is parsed in a wider type and without its sign, so the negation cannot overflow and
  // the range test sees the true number: "-2147483648" passes, "2147483648" gives def.
  if (negative) v = -v;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return def;
  return static_cast<int>(v);
}

// Knows numbers only: any number but 0 is true, and a word such as "true" gives def. IniReadBool
// is the one that reads words.
bool SIniFileEx::ReadBool(std::string_view section, std::string_view key, bool def) const {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

double SIniFileEx::ReadFloat(std::string_view section, std::string_view key, double def) const {
  std::string text = ReadString(section, key, "");
  std::string_view t = text;
  // from_chars does not accept a plus sign, so one is removed here; a second one gives def. The
  // decimal point is a dot in every locale.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t[0] == '+') return def;
  double v = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return def;
  return v;
}

// Changes the first entry with the key or appends a new one, creating the section if needed. Both
// names are trimmed, and line breaks in names and value become blanks, so that one entry stays one
// line.
void SIniFileEx::WriteString(std::string_view section, std::string_view key,
                             std::string_view value) {
  std::string k = OneLine(TrimSpace(key));
  if (k.empty()) return;  // an empty name cannot be stored
  std::string v = OneLine(value);
  std::string name = OneLine(TrimSpace(section));
  std::lock_guard lock(mutex_);
  Section* s = FindSection(name);
  if (!s) {
    // Keep a blank line between sections.
    if (!sections_.empty()) {
      // The blank line belongs to the section before the new one. None is added when the trailing
      // lines already end in a blank one.
      Section& last = sections_.back();
      if (last.trailing.empty() || !TrimSpace(last.trailing.back()).empty())
        last.trailing.emplace_back();
    } else if (!prelude_.empty() && !TrimSpace(prelude_.back()).empty()) {
      prelude_.emplace_back();
    }
    // The index entry comes first, while size() is still the position the section will get and
    // name has not been moved away yet. The key below is added in the same order.
    sectionIndex_.emplace(Fold(name), sections_.size());
    sections_.push_back(Section{std::move(name), {}, {}, {}});
    s = &sections_.back();
  }
  auto it = s->index.find(Fold(k));
  if (it != s->index.end()) {
    Entry& e = s->entries[it->second];
    // An equal value leaves the object clean and avoids a file write. The comparison includes the
    // blanks kept by Parse: writing "5" over a stored " 5" counts as a change.
    if (e.value != v) {
      e.value = std::move(v);
      dirty_ = true;
    }
    return;
  }
  s->index.emplace(Fold(k), s->entries.size());
  s->entries.push_back(Entry{std::move(k), std::move(v)});
  dirty_ = true;
}

void SIniFileEx::WriteInteger(std::string_view section, std::string_view key, int value) {
  WriteString(section, key, std::to_string(value));
}

void SIniFileEx::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

// to_chars without a precision writes the shortest digits that read back as the same double, such
// as "0.1", whatever the locale.
void SIniFileEx::WriteFloat(std::string_view section, std::string_view key, double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  WriteString(section, key, std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
}

bool SIniFileEx::SectionExists(std::string_view section) const {
  std::lock_guard lock(mutex_);
  return FindSection(section) != nullptr;
}

bool SIniFileEx::ValueExists(std::string_view section, std::string_view key) const {
  std::lock_guard lock(mutex_);
  return Find(section, key) != nullptr;
}

void SIniFileEx::ReadSection(std::string_view section, std::vector<std::string>& keys) const {
  std::lock_guard lock(mutex_);
  keys.clear();
  const Section* s = FindSection(section);
  if (!s) return;
  for (size_t i = 0; i < s->entries.size(); ++i) {
    const Entry& e = s->entries[i];
    if (e.key.empty()) continue;
    auto it = s->index.find(Fold(e.key));
    // Only the entry the index points at is listed, so a repeated key appears once, at its first
    // place and in its first spelling.
    if (it != s->index.end() && it->second == i) keys.push_back(e.key);  // duplicates once
  }
}

void SIniFileEx::ReadSections(std::vector<std::string>& sections) const {
  std::lock_guard lock(mutex_);
  sections.clear();
  for (const auto& s : sections_) sections.push_back(s.name);
}

// The comments and blank lines kept with the section go with it. An unknown section changes
// nothing and does not set the dirty flag.
void SIniFileEx::EraseSection(std::string_view section) {
  std::lock_guard lock(mutex_);
  auto it = sectionIndex_.find(Fold(TrimSpace(section)));
  if (it == sectionIndex_.end()) return;
  sections_.erase(sections_.begin() + static_cast<std::ptrdiff_t>(it->second));
  ReindexSections();
  dirty_ = true;
}

void SIniFileEx::DeleteKey(std::string_view section, std::string_view key) {
  std::lock_guard lock(mutex_);
  Section* s = FindSection(section);
  if (!s) return;
  const std::string folded = Fold(TrimSpace(key));
  size_t before = s->entries.size();
  // All entries with the key are removed, since a duplicate left behind would be found after
  // Reindex and the old key would seem to come back. Kept lines have an empty key and are spared.
  std::erase_if(s->entries,
                [&](const Entry& e) { return !e.key.empty() && Fold(e.key) == folded; });
  if (s->entries.size() == before) return;
  s->Reindex();
  dirty_ = true;
}

// Takes no lock; ToText and UpdateFile call it with mutex_ held. Every line gets the line end of
// the file, also a last line that had none when it was read.
std::string SIniFileEx::Text() const {
  const char* eol = crlf_ ? "\r\n" : "\n";
  std::string out;
  for (const auto& line : prelude_) out.append(line).append(eol);
  for (const auto& s : sections_) {
    out.append("[").append(s.name).append("]").append(eol);
    for (const auto& e : s.entries) {
      if (e.key.empty())
        out.append(e.value);
      else
        out.append(e.key).append("=").append(e.value);
      out.append(eol);
    }
    for (const auto& line : s.trailing) out.append(line).append(eol);
  }
  return out;
}

std::string SIniFileEx::ToText() const {
  std::lock_guard lock(mutex_);
  return Text();
}

// The new text replaces everything, so an earlier failure to read the file no longer blocks
// writing. The object counts as changed even when the text equals the old one.
void SIniFileEx::LoadFromText(std::string_view text) {
  std::lock_guard lock(mutex_);
  Parse(text);
  loadFailed_ = false;
  dirty_ = true;
}

bool SIniFileEx::Modified() const {
  std::lock_guard lock(mutex_);
  return dirty_;
}

// Does nothing without changes. When the write fails it throws and the dirty flag stays set, so a
// later call or the destructor tries again.
void SIniFileEx::UpdateFile() {
  std::lock_guard lock(mutex_);
  if (!dirty_) return;
  // Without a file there is nowhere to write to; the contents stay in memory and only the flag is
  // cleared.
  if (fileName_.empty()) {
    dirty_ = false;
    return;
  }
  if (loadFailed_) WriteError(fileName_, "the existing file could not be read");
  std::string reason;
  if (!WriteFileAtomically(fileName_, Text(), &reason)) WriteError(fileName_, reason);
  dirty_ = false;
}

// --- the dialect ----------------------------------------------------------------

namespace {

constexpr std::string_view kLongMarker = "*****";
constexpr std::string_view kTextMarker = "**T**";
constexpr size_t kLongValueLength = 1024;
// With its two framing stars a piece has 1021 + 2 = 1023 characters, one less than the length at
// which a value is split.
constexpr size_t kPieceLength = 1021;

std::string NumberedKey(std::string_view key, size_t index) {
  std::string name(key);
  name += '_';
  name += std::to_string(index);
  return name;
}

}  // namespace

// The stored value itself tells the form: a marker sends the call to the reader of the numbered
// keys, and anything else is the value. The default passes the same trim, so it loses its outer
// blanks.
void IniReadString(SIniFileEx& ini, std::string_view section, std::string_view key,
                   std::string& out, std::string_view def) {
  std::string value(Trim(ini.ReadString(section, key, def), " "));
  if (value.starts_with(kLongMarker))
    IniReadLongString(ini, section, key, out, def);
  else if (value.starts_with(kTextMarker))
    IniReadTextLines(ini, section, key, out, def);
  else
    out = std::move(value);
}

std::string IniReadString(SIniFileEx& ini, std::string_view section, std::string_view key,
                          std::string_view def) {
  std::string out;
  IniReadString(ini, section, key, out, def);
  return out;
}

// Looks for the words anywhere in the value and in this order, case-sensitive: "10" is false
// because 0 is sought before 1. A missing key and a stored "none" give def; an empty or unknown
// value gives false.
bool IniReadBool(SIniFileEx& ini, std::string_view section, std::string_view key, bool def) {
  const std::string v = ini.ReadString(section, key, "none");
  auto has = [&](std::string_view word) { return v.find(word) != std::string::npos; };
  if (has("none")) return def;
  if (has("0")) return false;
  if (has("1")) return true;
  if (has("false")) return false;
  if (has("true")) return true;
  return false;
}

double IniReadValueWithUnit(SIniFileEx& ini, std::string_view section, std::string_view key,
                            double def, std::string_view unit) {
  const std::string v = ini.ReadString(section, key, "");
  // A missing key is common: it costs no thrown exception.
  if (v.empty()) return def;
  try {
    long double value = ParseValueWithUnit(v, unit);
    // Written as a negation so that NaN, for which every comparison is false, gives def too, as
    // does a long double too large for a double.
    if (!(std::fabs(value) <= std::numeric_limits<double>::max())) return def;
    return static_cast<double>(value);
  } catch (const std::exception&) {
    return def;
  }
}

void IniReadList(SIniFileEx& ini, std::vector<std::string>& list, std::string_view section,
                 std::string_view def, std::string_view escape, std::string_view separators,
                 std::string_view key) {
  list.clear();
  // Read as IniWriteString wrote it: a long list was stored in pieces.
  std::string value;
  IniReadString(ini, section, key, value, def);
  SplitList(value, list, 0, separators, escape);
}

void IniReadListDefault(SIniFileEx& ini, std::vector<std::string>& list,
                        std::string_view section, std::string_view def, std::string_view key) {
  IniReadList(ini, list, section, def, "", " ,", key);
}

void IniReadSplitList(SIniFileEx& ini, std::string_view section, std::string_view key,
                      std::vector<std::string>& out, std::string_view escape,
                      std::string_view separators, int minimum, std::string_view def) {
  std::string value;
  IniReadString(ini, section, key, value, def);
  SplitList(value, out, minimum, separators, escape);
}

void IniReadSection(SIniFileEx& ini, std::string_view section, std::vector<std::string>& keys) {
  ini.ReadSection(section, keys);
}

// Reads key_0, key_1 and so on up to the terminator or the first missing number, and appends to
// lines without clearing it. Empty lines at the end are dropped; when nothing is left, defaultLine
// is added if there is one.
void IniReadLines(SIniFileEx& ini, std::string_view section, std::string_view key,
                  const std::optional<std::string>& defaultLine, std::vector<std::string>& lines) {
  for (size_t i = 0;; ++i) {
    const std::string name = NumberedKey(key, i);
    if (!ini.ValueExists(section, name)) break;
    std::string v = ini.ReadString(section, name, "");
    // Only the terminator itself ends the lines: a line or piece that merely
    // contains five stars (a comment rule in a program text) is content.
    if (v == kLongMarker) break;
    lines.push_back(std::move(v));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty() && defaultLine) lines.push_back(*defaultLine);
}

// Joins the framed pieces without a separator. The stars keep blanks at the edge of a piece, which
// ReadString would otherwise trim. Without pieces the result is def.
void IniReadLongString(SIniFileEx& ini, std::string_view section, std::string_view key,
                       std::string& out, std::string_view def) {
  std::vector<std::string> pieces;
  IniReadLines(ini, section, key, std::nullopt, pieces);
  if (pieces.empty()) {
    out = std::string(def);
    return;
  }
  std::string joined;
  for (const auto& piece : pieces) {
    // The content lies between the first and the last star, so stars inside survive: "*a*b*" gives
    // "a*b". A piece with fewer than two stars ends the text.
    size_t first = piece.find('*');
    size_t last = piece.rfind('*');
    if (first == std::string::npos || first == last) break;
    joined.append(piece, first + 1, last - first - 1);
  }
  out = std::move(joined);
}

void IniReadTextLines(SIniFileEx& ini, std::string_view section, std::string_view key,
                      std::string& out, std::string_view def) {
  std::vector<std::string> lines;
  IniReadLines(ini, section, key, std::string(def), lines);
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  out = std::move(text);
}

// Does not look at the marker under the key itself. When nothing is stored the result is one empty
// string, not an empty list.
void IniReadTStrings(SIniFileEx& ini, std::string_view section, std::string_view key,
                     std::vector<std::string>& strings) {
  std::vector<std::string> lines;
  IniReadLines(ini, section, key, std::string(), lines);
  strings = std::move(lines);
}

void IniWriteString(SIniFileEx& ini, std::string_view section, std::string_view key,
                    std::string_view text) {
  // Line breaks are tested first, since a framed piece cannot hold them. A short text that begins
  // with a marker is framed as well, because stored plainly it would be read as that marker.
  if (text.find('\n') != std::string_view::npos)
    IniWriteText(ini, section, key, text);
  else if (text.size() >= kLongValueLength || text.starts_with(kLongMarker) ||
           text.starts_with(kTextMarker))
    IniWriteLongString(ini, section, key, text);
  else
    ini.WriteString(section, key, text);
}

void IniWriteCString(SIniFileEx& ini, std::string_view section, std::string_view key,
                     const char* text) {
  IniWriteString(ini, section, key, text ? std::string_view(text) : std::string_view());
}

void IniWriteValueWithUnit(SIniFileEx& ini, std::string_view section, std::string_view key,
                           int digits, double number, std::string_view unit) {
  ini.WriteString(section, key, FormatWithPrefix(number, unit, 1, digits, true));
}

// Two lines under key k are stored as k with the marker, k_0, k_1, and k_2 with the terminator.
// Higher numbers left from a longer earlier value stay in the section, but the terminator stops
// the reader before them.
void IniWriteLines(SIniFileEx& ini, std::string_view section, std::string_view key, bool text,
                   const std::vector<std::string>& lines) {
  ini.WriteString(section, key, text ? kTextMarker : kLongMarker);
  for (size_t i = 0; i < lines.size(); ++i) ini.WriteString(section, NumberedKey(key, i), lines[i]);
  ini.WriteString(section, NumberedKey(key, lines.size()), kLongMarker);
}

void IniWriteLongString(SIniFileEx& ini, std::string_view section, std::string_view key,
                        std::string_view text) {
  std::vector<std::string> pieces;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t length = std::min(kPieceLength, text.size() - pos);
    // A last piece "***" framed would read as the terminator "*****" and be
    // lost: move one character of the piece before into it, or cut the
    // stars into two pieces when they are the whole text.
    if (length == 3 && text.substr(pos) == "***") {
      // For 1024 characters ending in "x***" split as 1021 and 3, the x is erased from in front of
      // the closing star of the first piece, pos goes back to 1020, and the last piece becomes
      // "*x****", which is no terminator.
      if (pos > 0) {
        pieces.back().erase(pieces.back().size() - 2, 1);
        --pos;
        length = 4;
      } else {
        // The text "***" is stored as "****" and "***", which read back as two stars and one.
        length = 2;
      }
    }
    pieces.push_back("*" + std::string(text.substr(pos, length)) + "*");
    pos += length;
  }
  // An empty text needs this empty piece, as the reader would return its default without any. At
  // other multiples of 1021 it adds nothing to the joined text.
  if (text.size() % kPieceLength == 0) pieces.emplace_back("**");
  IniWriteLines(ini, section, key, false, pieces);
}

void IniWriteText(SIniFileEx& ini, std::string_view section, std::string_view key,
                  std::string_view text) {
  if (text.empty()) {
    // A text without lines would read back as the reader's default.
    ini.WriteString(section, key, "");
    return;
  }
  std::vector<std::string> lines;
  SplitIntoLines(text, lines);
  IniWriteLines(ini, section, key, true, lines);
}

void IniWriteTStrings(SIniFileEx& ini, std::string_view section, std::string_view key,
                      const std::vector<std::string>& strings) {
  std::string text;
  // The strings are joined and split again, so one that contains a carriage return becomes two
  // lines. The empty line after the last CRLF is stored too and dropped by IniReadLines.
  for (const auto& s : strings) text.append(s).append("\r\n");
  std::vector<std::string> lines;
  SplitLines(text, lines);
  IniWriteLines(ini, section, key, false, lines);
}

// A line ends at CR or CRLF; a lone line feed stays part of the line. The rest after the last end
// is always added, so an empty text gives one empty line and "a\r\n" gives "a" and an empty one.
void SplitLines(std::string_view text, std::vector<std::string>& out) {
  out.clear();
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back(std::move(line));
      line.clear();
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += text[i];
    }
  }
  out.push_back(std::move(line));
}

std::string IniTextWithoutKey(std::string_view text, std::string_view key) {
  // Other readers end a line at a lone CR too and trim every control
  // character around a name. A line goes whole where this reader finds the
  // key in it; else each piece of it between CRs where such a reader would
  // (its line end kept, so that no lines join), and then the whole line if
  // this reader finds the key in what is left.
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  // The key is compared in two forms: folded as given for this reader, and below also stripped of
  // control characters for the others. Sections are not considered, so the key goes from all of
  // them.
  const std::string folded = Fold(key);
  std::string_view bare = key;
  while (!bare.empty() && blank(bare.front())) bare.remove_prefix(1);
  while (!bare.empty() && blank(bare.back())) bare.remove_suffix(1);
  const std::string foldedBare = Fold(bare);
  std::string buffer;
  const auto ours = [&](std::string_view line) {
    line = TrimSpace(CleanLine(line, buffer));
    const std::size_t eq = line.find('=');
    return eq != std::string_view::npos && !line.starts_with('[') &&
           Fold(TrimSpace(line.substr(0, eq))) == folded;
  };
  const auto theirs = [&](std::string_view line) {
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || line.starts_with('[')) return false;
    std::string_view name = line.substr(0, eq);
    while (!name.empty() && blank(name.back())) name.remove_suffix(1);
    return Fold(name) == foldedBare;
  };
  std::string out;
  out.reserve(text.size());
  std::string kept;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    const std::string_view whole = text.substr(start, end - start);
    start = end;
    if (ours(whole)) continue;
    kept.clear();
    // With the key "key", the line "a=1\rkey=2\r\n" falls into "a=1\r", "key=2\r" and "\n"; the
    // second is reduced to its "\r", which leaves "a=1\r\r\n".
    for (std::size_t at = 0; at < whole.size();) {
      const std::size_t cr = whole.find('\r', at);
      const std::size_t stop = cr == std::string_view::npos ? whole.size() : cr + 1;
      const std::string_view piece = whole.substr(at, stop - at);
      if (!theirs(piece))
        kept += piece;
      else if (piece.back() == '\r' || piece.back() == '\n')
        kept += piece.back();
      at = stop;
    }
    // Removing a piece can bring another name to the front. With the key "a b", once a first piece
    // is gone the rest "\ra\rb=2" reads here as "a b=2", since inner returns count as blanks,
    // though no single piece held that name.
    if (!ours(kept)) out += kept;
  }
  return out;
}
