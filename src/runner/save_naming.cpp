#include "runner/save_naming.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/atomic_file.h"
#include "core/mail_box.h"
#include "core/text_utils.h"

namespace fs = std::filesystem;

namespace {

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The names a save still under way or stopped holds in the folder: the
// targets of its temporaries and journals ("<name>.~PID-N..."). Saves that
// were stopped between their renames are finished first, so that their
// files are in place before a number is chosen.
std::set<std::string> NamesHeldBySaves(const std::string& folder) {
  const std::string dir = folder.empty() ? std::string(".") : folder;
  CompleteInterruptedCommits(dir);
  std::set<std::string> held;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const size_t mark = name.rfind(".~");
    if (mark != std::string::npos && mark > 0) held.insert(name.substr(0, mark));
  }
  return held;
}

void NotePassedOver(const std::string& file, const std::string& why) {
  static std::mutex mutex;  // guards the names told of
  static std::set<std::string> told;
  {
    const std::lock_guard lock(mutex);
    if (told.contains(file + why)) return;
    if (told.size() >= 1024) told.clear();
    told.insert(file + why);
  }
  SMailBox::Printf(ServerLog, "Save", mlNotice, "'%s' is passed over: %s.", file.c_str(),
                   why.c_str());
}

// A part of a folder name that says whose it is: the user's name where it
// is plain, else the number.
std::string OwnerPart() {
  char buffer[1024];
  passwd entry{};
  passwd* found = nullptr;
  const uid_t uid = ::geteuid();
  std::string name;
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
    name = found->pw_name;
  const bool plain =
      !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
      });
  return plain ? name : "uid" + std::to_string(uid);
}

// The names tried for the day's folder, in order: the planned one, this
// user's beside it, numbered ones, then names nobody can foresee.
std::string DayFolderName(const std::string& dateText, int attempt) {
  if (attempt == 0) return dateText;
  const std::string own = dateText + "-" + OwnerPart();
  if (attempt == 1) return own;
  if (attempt < 10) return own + "-" + std::to_string(attempt);
  char tag[16];
  std::snprintf(tag, sizeof tag, "-%08x", SAtomicFile::NewTag());
  return own + tag;
}

void NoteDayFolder(const std::string& planned, const std::string& why, const std::string& chosen) {
  static std::mutex mutex;  // guards the folders told of
  static std::set<std::string> told;
  {
    const std::lock_guard lock(mutex);
    const std::string key = planned + '\n' + why + '\n' + chosen;
    if (told.contains(key)) return;
    if (told.size() >= 1024) told.clear();
    told.insert(key);
  }
  SMailBox::Printf(ServerLog, "Save", mlNotice,
                   "The day folder '%s' is not used: %s. The day's files go to '%s'.",
                   planned.c_str(), why.c_str(), chosen.c_str());
}

// The folder a day's files went to, kept for that day while under its name
// is still that very folder of this user: a name drawn at random is drawn
// once, and a day's files never scatter when the planned name comes free.
struct SKeptDay {
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
};
std::mutex gKeptDaysMutex;  // guards gKeptDays
std::map<std::pair<std::string, std::string>, SKeptDay> gKeptDays;

bool KeptDayFolder(int rootFd, const std::string& root, const std::string& dateText,
                   std::string& chosen) {
  SKeptDay kept;
  {
    const std::lock_guard lock(gKeptDaysMutex);
    const auto it = gKeptDays.find({root, dateText});
    if (it == gKeptDays.end()) return false;
    kept = it->second;
  }
  int fd = -1;
  OpenOwnFolderAt(rootFd, kept.name, JoinPath(root, kept.name), fd);
  if (fd < 0) return false;
  struct stat st {};
  const bool same = ::fstat(fd, &st) == 0 && st.st_dev == kept.device && st.st_ino == kept.inode;
  ::close(fd);
  if (same) chosen = JoinPath(root, kept.name);
  return same;
}

void KeepDayFolder(const std::string& root, const std::string& dateText, const std::string& name,
                   int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  const std::lock_guard lock(gKeptDaysMutex);
  // A few roots and days a run; a program that runs for years forgets.
  if (gKeptDays.size() >= 64) gKeptDays.clear();
  gKeptDays[{root, dateText}] = {name, st.st_dev, st.st_ino};
}

// Whether name is one DayFolderName draws at random for the day: this
// user's name for it, a dash and eight hex digits.
bool IsDrawnDayName(const std::string& name, const std::string& own) {
  constexpr std::size_t kTagDigits = 8;
  if (name.size() != own.size() + 1 + kTagDigits || name.compare(0, own.size(), own) != 0 ||
      name[own.size()] != '-')
    return false;
  return std::all_of(
      name.begin() + static_cast<std::ptrdiff_t>(own.size() + 1), name.end(),
      [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'); });
}

// A folder of this user that an earlier start of the day drew at random
// (the ten names before it were not to be had then): kept for the rest of
// the day across starts too. Only a folder of this user can bear the name
// (nobody else can make one ours), so nothing in it is read; of several (two
// starts at once), the first by name, the same for every start.
bool DrawnDayFolder(int rootFd, const std::string& root, const std::string& dateText,
                    std::string& chosen) {
  const std::string own = DayFolderName(dateText, 1);
  std::set<std::string> drawn;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (IsDrawnDayName(name, own)) drawn.insert(name);
  }
  for (const std::string& name : drawn) {
    int fd = -1;
    OpenOwnFolderAt(rootFd, name, JoinPath(root, name), fd);
    if (fd < 0) continue;
    KeepDayFolder(root, dateText, name, fd);
    ::close(fd);
    chosen = JoinPath(root, name);
    NoteDayFolder(JoinPath(root, dateText), "an earlier start drew a folder for the day", chosen);
    return true;
  }
  return false;
}

}  // namespace

void ForgetDayFoldersForTest() {
  const std::lock_guard lock(gKeptDaysMutex);
  gKeptDays.clear();
}

std::string DayFolder(const std::string& root, const std::string& dateText) {
  const std::string planned = JoinPath(root, dateText);
  if (root.empty() || dateText.empty()) return planned;
  TrustSaveRoot(root);
  // The folder the lab set is its own choice: made with its parents.
  CreateDirectoryPath(root);
  const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return planned;
  std::string chosen;
  if (KeptDayFolder(rootFd, root, dateText, chosen) ||
      DrawnDayFolder(rootFd, root, dateText, chosen)) {
    ::close(rootFd);
    return chosen;
  }
  constexpr int kAttempts = 24;
  std::string refused;
  for (int attempt = 0; attempt < kAttempts && chosen.empty(); ++attempt) {
    const std::string name = DayFolderName(dateText, attempt);
    const std::string shown = JoinPath(root, name);
    // Made exclusively; a name that exists is taken only when it is a
    // folder of this user (one this program made before).
    ::mkdirat(rootFd, name.c_str(), 0777);
    int fd = -1;
    const std::string why = OpenOwnFolderAt(rootFd, name, shown, fd);
    if (fd >= 0) {
      KeepDayFolder(root, dateText, name, fd);
      ::close(fd);
      chosen = shown;
    } else if (attempt == 0) {
      refused = why.empty() ? std::string(std::strerror(errno ? errno : EIO)) : why;
    }
  }
  ::close(rootFd);
  if (chosen.empty()) return planned;
  if (chosen != planned) NoteDayFolder(planned, refused, chosen);
  return chosen;
}

std::string DateText(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char text[48];
  std::snprintf(text, sizeof text, "%02d%02d%02d", local.tm_year % 100, local.tm_mon + 1,
                local.tm_mday);
  return text;
}

std::string MakeSaveName(const std::string& folder, const std::string& prefix,
                         const std::string& extension, int32_t number,
                         const std::string& dateText) {
  std::string name = prefix.empty() ? folder : JoinPath(folder, prefix + dateText);
  char digits[24];
  std::snprintf(digits, sizeof digits, "%03d", number);
  name += digits;
  name += '.';
  name += extension;
  const std::string directory = PathDirectory(name);
  if (directory != name && !directory.empty()) {
    std::error_code ec;
    if (!fs::is_directory(directory, ec)) CreateDirectoryPath(directory);
  }
  return name;
}

std::string FindFreeSaveName(const std::string& folder, const std::string& prefix,
                             const std::string& extension, int32_t& number,
                             const std::string& dateText,
                             const std::vector<std::string>& siblings) {
  std::string name = MakeSaveName(folder, prefix, extension, number, dateText);
  const std::set<std::string> held = NamesHeldBySaves(PathDirectory(name));
  auto isTaken = [&](const std::string& file) {
    if (held.contains(fs::path(file).filename().string())) return true;
    std::string why;
    if (SaveNameFree(file, &why)) return false;
    // A name kept from us by someone else's lock (planted or held) is said
    // once: the lab learns why its copies skip a number.
    if (why.find(".~lock") != std::string::npos) NotePassedOver(file, why);
    return true;
  };
  auto taken = [&](const std::string& file) {
    if (isTaken(file)) return true;
    for (const std::string& sibling : siblings)
      if (isTaken(ChangeExtension(file, sibling))) return true;
    return false;
  };
  if (!taken(name)) return name;
  do {
    number += 10;
    name = MakeSaveName(folder, prefix, extension, number, dateText);
  } while (taken(name));
  number -= 9;
  for (;;) {
    name = MakeSaveName(folder, prefix, extension, number, dateText);
    if (!taken(name)) return name;
    ++number;
  }
}

int32_t FindNextAutoSaveNumber(const std::string& folder, const std::string& prefix,
                               const std::string& extension, const std::string& dateText) {
  int32_t largest = 0;
  std::error_code ec;
  std::set<std::string> names = NamesHeldBySaves(folder);
  fs::directory_iterator it(folder.empty() ? fs::path(".") : fs::path(folder), ec);
  if (ec) return 1;
  for (const fs::directory_entry& entry : it) {
    std::error_code typeError;
    if (!entry.is_directory(typeError)) names.insert(entry.path().filename().string());
  }
  const std::string end = "." + extension;
  for (const std::string& name : names) {
    if (!EndsWith(name, end) || name.find(prefix) == std::string::npos) continue;
    const size_t date = name.find(dateText);
    if (date == std::string::npos) continue;
    // All the digits, so that a number past 999 is not read as its first three.
    const char* first = name.data() + date + dateText.size();
    const char* last = name.data() + name.size() - end.size();
    int32_t number = 0;
    const auto [stop, error] = std::from_chars(first, last, number);
    if (error != std::errc() || stop - first < 3) continue;
    if (number > largest) largest = number;
  }
  return largest + 1;
}

int RemoveTemporaryFiles(const std::string& folder, const std::string& prefix,
                         const std::string& extension) {
  if (folder.empty() || prefix.empty()) return 0;
  if (prefix.find_first_of("/\\") != std::string::npos) return 0;
  if (extension.find_first_of("*?") != std::string::npos) return 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  const std::string end = "." + extension;
  std::vector<fs::path> doomed;
  for (const fs::directory_entry& entry : it) {
    std::error_code typeError;
    if (!entry.is_regular_file(typeError) || entry.is_symlink(typeError)) continue;
    const std::string name = entry.path().filename().string();
    if (name.size() < prefix.size() + end.size()) continue;
    if (name.compare(0, prefix.size(), prefix) != 0 || !EndsWith(name, end)) continue;
    doomed.push_back(entry.path());
  }
  int removed = 0;
  for (const fs::path& path : doomed) {
    std::error_code removeError;
    if (fs::remove(path, removeError)) ++removed;
  }
  return removed;
}

std::string SaveUnderFreeName(
    const std::string& folder, const std::string& prefix, const std::string& extension,
    int32_t& number, const std::string& dateText, const std::vector<std::string>& siblings,
    const std::function<bool(const std::string& path, bool* taken)>& save) {
  // Each try is a name nobody held when looked at: only someone racing the
  // save takes one, and a few such are all a folder could be worth.
  constexpr int kTries = 16;
  for (int tries = 0;; ++tries) {
    const std::string path =
        FindFreeSaveName(folder, prefix, extension, number, dateText, siblings);
    bool taken = false;
    if (save(path, &taken)) return path;
    if (!taken || tries + 1 >= kTries) {
      if (taken)
        SMailBox::Printf(ServerLog, "Save", mlError,
                         "'%s' was taken as well; the copy is not saved after %d names.",
                         path.c_str(), kTries);
      return {};
    }
    std::string why;
    SaveNameFree(path, &why);
    SMailBox::Printf(ServerLog, "Save", mlNotice,
                     "'%s' was taken while it was saved (%s); the copy goes to the next free "
                     "number.",
                     path.c_str(), why.empty() ? "another process held it" : why.c_str());
    ++number;
  }
}
