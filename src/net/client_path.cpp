/*
 * Turns a client's path into a canonical base and a relative rest, or refuses it with a reason.
 * The text is checked first, component by component; then the file system resolves links, and the
 * result is compared with the base again. Absolute paths are matched to one of several bases and
 * then go through the same checks. The answer holds for the moment of the call, as the links are
 * read from the disk.
 */
#include "net/client_path.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsDriveLetter(std::string_view component) {
  return component.size() >= 2 && component[1] == ':' &&
         ((component[0] >= 'A' && component[0] <= 'Z') ||
          (component[0] >= 'a' && component[0] <= 'z'));
}

}  // namespace

std::string SClientPath::Full() const {
  if (Relative.empty()) return Base;
  // A base of "/" already ends in the separator, so "a" gives "/a" and not "//a".
  return Base.back() == '/' ? Base + Relative : Base + '/' + Relative;
}

bool ConfineClientPath(std::string_view base, std::string_view path, SClientPath& out,
                       std::string& reason) {
  if (base.empty()) {
    reason = "no base directory";
    return false;
  }
  // System calls end a name at the first NUL, so the name opened would differ from the one
  // checked.
  if (path.find('\0') != std::string_view::npos || base.find('\0') != std::string_view::npos) {
    reason = "NUL character in the path";
    return false;
  }
  std::string relative;
  std::size_t at = 0;
  bool first = true;
  // Rebuilds the path without empty and "." components: "/a//./b" becomes "a/b". Any ".." is
  // refused, even in "a/../b", which would stay inside.
  while (at < path.size()) {
    while (at < path.size() && IsSeparator(path[at])) ++at;
    std::size_t end = at;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    const std::string_view component = path.substr(at, end - at);
    at = end;
    if (component.empty() || component == ".") continue;
    // "." does not count as the first component, so "./C:" is refused too, while "a/C:" passes.
    if (first && IsDriveLetter(component)) {
      reason = "drive letter";
      return false;
    }
    first = false;
    if (component == "..") {
      reason = "\"..\" in the path";
      return false;
    }
    if (!relative.empty()) relative += '/';
    relative.append(component);
  }

  std::error_code ec;
  const fs::path canonicalBase = fs::weakly_canonical(fs::path(std::string(base)), ec);
  if (ec) {
    reason = "base directory: " + ec.message();
    return false;
  }
  fs::path target = canonicalBase;
  if (!relative.empty()) {
    // Existing parts are resolved with their symbolic links followed.
    target = fs::weakly_canonical(canonicalBase / relative, ec);
    if (ec) {
      reason = ec.message();
      return false;
    }
  }
  // Compares whole components, not characters: from "/srv/d" to "/srv/data/x" the result is
  // "../data/x", which is refused although the text begins alike.
  const fs::path below = target.lexically_relative(canonicalBase);
  if (below.empty() || *below.begin() == "..") {
    reason = "leads out of the base directory";
    return false;
  }
  // Links that exist were resolved above; one still there points nowhere, and
  // writing through it would create its target wherever that is.
  fs::path walk = canonicalBase;
  for (const fs::path& part : below) {
    if (part == ".") break;
    walk /= part;
    if (fs::is_symlink(fs::symlink_status(walk, ec))) {
      reason = "symbolic link to nowhere";
      return false;
    }
  }
  std::string baseText = canonicalBase.string();
  while (baseText.size() > 1 && baseText.back() == '/') baseText.pop_back();
  // out is written only on success; a refusal leaves it as it was.
  out.Base = std::move(baseText);
  out.Relative = below == "." ? std::string() : below.generic_string();
  return true;
}

bool ConfineAbsoluteClientPath(const std::vector<std::string>& bases, std::string_view path,
                               SClientPath& out, std::string& reason) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) {
    reason = "not an absolute path";
    return false;
  }
  std::error_code ec;
  // Here ".." is resolved and not refused: without links, "/srv/d/x/../y" becomes "/srv/d/y".
  const fs::path target = fs::weakly_canonical(fs::path(std::string(path)), ec);
  if (ec) {
    reason = ec.message();
    return false;
  }
  for (const std::string& base : bases) {
    if (base.empty()) continue;
    const fs::path canonicalBase = fs::weakly_canonical(fs::path(base), ec);
    if (ec) continue;
    const fs::path below = target.lexically_relative(canonicalBase);
    // The base itself does not count as lying in it. The first base that matches decides: with
    // "/srv" before "/srv/d", the path "/srv/d/f" gives "d/f" below "/srv".
    if (below.empty() || *below.begin() == ".." || below == ".") continue;
    // The rest of the checks are those of a path the client gave relative.
    return ConfineClientPath(canonicalBase.string(), below.generic_string(), out, reason);
  }
  reason = "an absolute path outside the folders a client may reach";
  return false;
}
