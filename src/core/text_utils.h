#pragma once
// Small text helpers shared by the whole system: list and line splitting,
// truth words, the parts of a path and directory creation.
#include <string>
#include <string_view>
#include <vector>

// Splits `text` at any of the `separators` into `out` (cleared first).
// Blanks at the start of every piece are dropped; consecutive separators give
// empty pieces; the rest after the last separator is the last piece, also when
// it is empty. A separator right after the escape character (the first
// character of `escape`; none when `escape` is empty) is kept in the piece and
// the escape character removed. An empty text gives no pieces; an empty
// separator set gives the whole text as one piece. Afterwards `out` is padded
// with empty pieces up to `minimum`. Returns the number of pieces found
// (before padding; with an empty separator set the padded count).
//   SplitList("a\\,b,c", out, 0, ",", "\\") -> {"a,b", "c"}, returns 2
int SplitList(std::string_view text, std::vector<std::string>& out, int minimum,
              std::string_view separators, std::string_view escape);
// The same, returning the pieces.
std::vector<std::string> SplitList(std::string_view text, std::string_view separators,
                                   std::string_view escape = {}, int minimum = 0);

// Lines of `text` split at line feeds (a final line feed adds no empty line).
// An empty text returns 0 and leaves `out` as it was; otherwise `out` is
// replaced and the number of lines returned.
int SplitIntoLines(std::string_view text, std::vector<std::string>& out);
// Every element followed by a line feed.
std::string LinesToAnsiString(const std::vector<std::string>& lines);
// Copies `strings` into `out` (cleared first).
void StringsToLines(const std::vector<std::string>& strings, std::vector<std::string>& out);

// "output@device": `after` gets the part after the first "@", `before` the
// part before it. Without an "@" both keep their values.
void SplitAtSign(std::string_view text, std::string& after, std::string& before);

// `s` without the characters of `chars` at either end.
std::string_view Trim(std::string_view s, std::string_view chars = " \t");

// A whole number that is the entire text apart from blanks at either end and
// an optional "+"; false (and `out` untouched) for anything else.
bool ParseInteger(std::string_view text, long long& out);

// '0'-'9' only, whatever the locale.
constexpr bool IsAsciiDigit(int c) { return c >= '0' && c <= '9'; }

// True when the text contains "true", "TRUE" or "1" anywhere ("True" is false).
bool IsTrueText(const char* text);
bool IsTrueString(std::string_view text);
// Equal texts apart from the case of ASCII letters (key and option names).
bool SameText(std::string_view a, std::string_view b);
// ASCII letters upper-cased; other bytes (UTF-8 included) kept.
std::string UpperCase(std::string_view text);

// Paths: separators are "\" and "/", and ":" only as a drive letter ("C:"),
// since ":" is an ordinary character in a Linux file name.
// The part before the last separator; the whole path when there is none.
std::string PathDirectory(std::string_view path);
// The part after the last separator without the part from its last "." on.
std::string PathBaseName(std::string_view path);
// `file` under `directory` with one separator between (none added after a
// trailing "\" or "/"); `file` alone when `directory` is empty.
std::string JoinPath(std::string_view directory, std::string_view file);
// The path with its extension (from the last "." after the last separator)
// replaced by `extension`, or with "." + `extension` appended when it has
// none. `extension` may be given with or without its leading ".".
std::string ChangeExtension(std::string_view path, std::string_view extension);
// Creates every missing directory along `path` (separators "\" and "/"; a
// leading "/" keeps the path absolute). The last piece is a directory too.
// False at the first directory that cannot be created.
bool CreateDirectoryPath(std::string_view path);
