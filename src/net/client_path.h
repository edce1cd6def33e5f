#pragma once
// Paths that clients send: each one is taken below a base directory of the
// server and may not lead out of it, whatever its spelling.
#include <string>
#include <string_view>
#include <vector>

// A client's path resolved below its base directory.
struct SClientPath {
  std::string Base;      // the base directory, canonical
  std::string Relative;  // below Base with "/" separators; empty for Base itself
  std::string Full() const;
};

// Resolves path below base. "\" and "/" both separate, and a leading
// separator means the top of base. Refused, with the reason: an empty base,
// a drive letter ("C:"), a ".." component, a NUL character, and a path
// whose symbolic links lead out of base. Parts that do not exist yet are
// allowed (a file about to be written).
bool ConfineClientPath(std::string_view base, std::string_view path, SClientPath& out,
                       std::string& reason);

// Resolves an absolute path ("/" first) that lies in one of bases, below
// that base as ConfineClientPath does. Refused, with the reason, when it
// lies in none of them.
bool ConfineAbsoluteClientPath(const std::vector<std::string>& bases, std::string_view path,
                               SClientPath& out, std::string& reason);
