/*
 * Splits and joins text lists, takes file paths apart, and compares, trims and parses short
 * strings. Nearly everything works on plain bytes with ASCII rules and no shared state; only the
 * directory creation touches the file system. The path functions share one search for the last
 * separator, so they agree on where a file name begins, and the integer parser relies on the
 * trimming function for surrounding blanks.
 */
#include "core/text_utils.h"

#include <charconv>

#include <filesystem>
#include <system_error>

// Returns the number of pieces found, without the empty ones added to reach minimum. With ";" as
// separator and a minimum of 4, "a; b;" gives "a", "b" and "" and returns 3, then one more empty
// string is added. Blanks before a piece are dropped, those behind it stay.
int SplitList(std::string_view text, std::vector<std::string>& out, int minimum,
              std::string_view separators, std::string_view escape) {
  out.clear();
  // The size is compared as a signed number, so a negative minimum adds nothing.
  auto pad = [&] {
    while (static_cast<long long>(out.size()) < minimum) out.emplace_back();
  };
  if (text.empty()) {
    pad();
    return 0;
  }
  if (separators.empty()) {
    out.emplace_back(text);
    pad();
    return static_cast<int>(out.size());
  }
  // Only the first character of escape counts, and only in the range 1 to 127; otherwise escaping
  // is off.
  const bool hasEscape = !escape.empty() && static_cast<signed char>(escape[0]) > 0;
  const char esc = hasEscape ? escape[0] : 0;
  size_t pos = 0;
  for (;;) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    std::string piece;
    bool cut = false;
    bool lastWasEscaped = false;  // an escaped separator is never an escape itself
    while (pos < text.size()) {
      const char c = text[pos++];
      if (separators.find(c) != std::string_view::npos) {
        if (hasEscape && !piece.empty() && piece.back() == esc && !lastWasEscaped) {
          // The escape character is already in the piece, so the separator replaces it: with "\"
          // as escape, "a\;b" gives the single piece "a;b".
          piece.back() = c;
          lastWasEscaped = true;
          continue;
        }
        cut = true;
        break;
      }
      piece += c;
      lastWasEscaped = false;
    }
    out.push_back(std::move(piece));
    // The loop ends only after a piece that no separator closed, which is why a trailing separator
    // yields a last empty piece.
    if (!cut) break;
  }
  const int found = static_cast<int>(out.size());
  pad();
  return found;
}

std::vector<std::string> SplitList(std::string_view text, std::string_view separators,
                                   std::string_view escape, int minimum) {
  std::vector<std::string> out;
  SplitList(text, out, minimum, separators, escape);
  return out;
}

int SplitIntoLines(std::string_view text, std::vector<std::string>& out) {
  if (text.empty()) return 0;
  out.clear();
  size_t start = 0;
  // A final line feed ends the last line and starts no new one: "a\n\nb\n" gives "a", "" and "b".
  // A carriage return stays in its line.
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      break;
    }
    out.emplace_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return static_cast<int>(out.size());
}

std::string LinesToAnsiString(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

void StringsToLines(const std::vector<std::string>& strings, std::vector<std::string>& out) {
  out.assign(strings.begin(), strings.end());
}

// Splits at the first "@"; without one, both outputs keep their former values.
void SplitAtSign(std::string_view text, std::string& after, std::string& before) {
  size_t at = text.find('@');
  if (at == std::string_view::npos) return;
  after = std::string(text.substr(at + 1));
  before = std::string(text.substr(0, at));
}

bool IsTrueString(std::string_view text) {
  // Matches anywhere in the text, so "10" counts as true, while the mixed-case "True" does not.
  return text.find("true") != std::string_view::npos ||
         text.find("TRUE") != std::string_view::npos || text.find('1') != std::string_view::npos;
}

bool IsTrueText(const char* text) { return text != nullptr && IsTrueString(text); }

namespace {

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Position of the last separator, npos when there is none.
size_t LastSeparator(std::string_view path) {
  size_t pos = path.find_last_of("\\/");
  // In a drive-relative path such as "C:data.txt" the colon acts as the separator, so the name
  // starts at index 2.
  if (pos == std::string_view::npos && path.size() >= 2 && path[1] == ':' &&
      IsAsciiLetter(path[0]))
    pos = 1;
  return pos;
}

}  // namespace

std::string PathDirectory(std::string_view path) {
  size_t sep = LastSeparator(path);
  return std::string(sep == std::string_view::npos ? path : path.substr(0, sep));
}

std::string PathBaseName(std::string_view path) {
  size_t sep = LastSeparator(path);
  std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  // Only the last extension goes: "a.tar.gz" gives "a.tar".
  size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

std::string JoinPath(std::string_view directory, std::string_view file) {
  std::string path(directory);
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
  path += file;
  return path;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folding covers A to Z alone, whatever the locale; other bytes must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string ChangeExtension(std::string_view path, std::string_view extension) {
  if (!extension.empty() && extension[0] == '.') extension.remove_prefix(1);
  size_t sep = LastSeparator(path);
  size_t nameStart = sep == std::string_view::npos ? 0 : sep + 1;
  size_t dot = path.rfind('.');
  // A dot before nameStart belongs to a directory: in "dir.v2/file" the dot is at 3 and the name
  // starts at 7, so the extension is added, not replaced.
  std::string result(dot != std::string_view::npos && dot >= nameStart ? path.substr(0, dot)
                                                                        : path);
  result += '.';
  result += extension;
  return result;
}

bool CreateDirectoryPath(std::string_view path) {
  std::string prefix;
  size_t start = 0;
  while (start <= path.size()) {
    size_t sep = path.find_first_of("\\/", start);
    std::string_view piece =
        path.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    prefix += piece;
    // Added even after an empty piece, which keeps the leading slash of an absolute path.
    prefix += '/';
    if (!piece.empty()) {
      std::error_code ec;
      if (!std::filesystem::is_directory(prefix, ec)) {
        // Another process may create it in between; that counts as success.
        std::filesystem::create_directory(prefix, ec);
        // The directory's presence decides, not the error code. On failure, parents created so far
        // remain.
        if (!std::filesystem::is_directory(prefix, ec)) return false;
      }
    }
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return true;
}

// The result is a view into s and must not outlive its characters.
std::string_view Trim(std::string_view s, std::string_view chars) {
  const size_t b = s.find_first_not_of(chars);
  // Without this, text made up wholly of chars would make substr throw.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

bool ParseInteger(std::string_view text, long long& out) {
  const std::string_view t = Trim(text, " ");
  const char* first = t.data();
  const char* last = first + t.size();
  // from_chars takes a minus sign but no plus sign.
  if (first < last && *first == '+') ++first;
  long long v = 0;
  const auto res = std::from_chars(first, last, v);
  // Rejects empty text, overflow and trailing characters as in "12x"; out is then left unchanged.
  if (res.ec != std::errc() || res.ptr != last || first == last) return false;
  out = v;
  return true;
}
