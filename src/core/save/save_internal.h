#pragma once
// What the files of the save share; not for use outside src/core/save.

#include "core/atomic_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "core/mail_box.h"

namespace save_internal {

namespace fs = std::filesystem;

inline std::atomic<uint32_t> gHostOverride{0};

inline std::atomic<void (*)(const std::string&)> gCommitPause{nullptr};

inline std::atomic<void (*)(const std::string&)> gSaveStep{nullptr};

inline std::atomic<uint32_t (*)()> gTagSource{nullptr};

inline void SaveStep(const std::string& path) {
  if (auto step = gSaveStep.load()) step(path);
}

inline std::atomic<int> gStepFailure[6] = {};  // errno by EFileStepForTest; 0 none

inline int StepFailure(EFileStepForTest step) {
  return gStepFailure[static_cast<int>(step)].load();
}

inline constexpr std::string_view kLogSource = "Files";

inline constexpr std::string_view kTempMark = ".~";

inline constexpr std::string_view kJournalExt = ".commit";

inline constexpr std::string_view kJournalHead = "morvask-commit 2";

inline constexpr std::string_view kJournalEnd = "end";

// A commit that failed after some renames is undone from this journal
// ("<first>.~ID-N.undo").
inline constexpr std::string_view kUndoExt = ".undo";

inline constexpr std::string_view kUndoHead = "morvask-undo 2";

// Codes of a commit journal's lines: the earlier version is kept as a backup,
// there was none, or the commit can only go forward for this file.
inline constexpr char kBackedUpLine = 'B';

inline constexpr char kNewLine = 'N';

inline constexpr char kForwardLine = 'F';

// A file of the pair that the commit takes away: moved aside to its backup
// name before the first rename, removed once the commit is durable.
inline constexpr char kDropLine = 'X';

// Codes of an undo journal's lines.
inline constexpr char kRestoreLine = 'R';  // the earlier version comes back from its backup

inline constexpr char kRemoveLine = 'D';  // there was none: the new file goes

// The earlier version of a file that is replaced before the last one.
inline constexpr std::string_view kBackupExt = ".old";

inline constexpr std::string_view kLockName = ".~lock";

// A journal is a few lines; anything larger is not one of ours.
inline constexpr size_t kMaxJournalBytes = 4096;

inline constexpr size_t kMaxJournalEntries = 16;

// How long a commit waits for another commit of its pair.
inline constexpr int kCommitWaitMs = 10000;

// A name the program chose itself has no save of ours under way: a lock
// held on it is someone else's, and another number is better than a wait.
inline constexpr int kNewNameWaitMs = 200;

// A temporary of this user that no process of this host is known to hold is
// removed once it is this old, whatever host or version made it.
inline constexpr std::time_t kStaleTempAgeS = 24 * 60 * 60;

// A journal of another host is left alone this long: its lock may not reach
// across the share.
inline constexpr int kForeignJournalAgeS = 30;

struct SOwner {
  long pid = 0;
  uint64_t start = 0;
  uint32_t host = 0;
  bool legacy = false;  // a bare pid, written by an earlier version
};

enum class EOwner { Self, Live, Gone, Unknown };

template <class T>
bool ParseWhole(std::string_view text, T& value, int base = 10) {
  if (text.empty()) return false;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Lines said once per process are remembered up to this many: a folder
// full of hostile files costs bounded memory (and says them again after).
inline constexpr size_t kMaxRemembered = 4096;

// Whether key was not told yet; it is then remembered.
template <class Key>
bool FirstTelling(std::set<Key>& told, const Key& key) {
  if (told.contains(key)) return false;
  if (told.size() >= kMaxRemembered) told.clear();
  told.insert(key);
  return true;
}

struct SJournalName {
  std::string name;
  std::string first;  // the first file's name: the journal's pair
  SOwner owner;
  uint32_t tag = 0;
  bool undo = false;
};

// pair_names.cpp: names of a pair and its temporaries, who made them, the pair's lock
std::string DirectoryOf(const std::string& path);
std::string BaseNameOf(const std::string& path);
std::string_view StemOf(std::string_view name);
bool IsPairName(std::string_view name, std::string_view stem);
EOwner OwnerState(const SOwner& owner);
std::string TempSuffix(const SOwner& owner, uint32_t tag);
SOwner OwnOwner();
bool ParseTempName(std::string_view name, std::string_view ext, SOwner& owner, uint32_t& tag,
                   std::string_view* base = nullptr);
std::string LockNameOf(std::string_view stem);
int LockPairAt(int dirFd, const std::string& lockName, int waitMs, const char** planted = nullptr);
void UnlockPairAt(int dirFd, const std::string& lockName, int fd);

// folders.cpp: folders trusted only as far as checked
void LogSkipped(const std::string& dir, const std::string& name, const struct stat* st,
                const char* why);
void LogOthersSkipped(const std::string& dir, size_t count);
void LogRefusedFolder(const std::string& dir, const std::string& why, const char* what);
bool IsOwnRegular(const struct stat& st);
bool StatAt(int dirFd, const std::string& name, struct stat& st);
bool SameFile(const struct stat& st, uint64_t device, uint64_t inode);
int SyncDirectoryFd(int dirFd, bool afterRenames = false);
std::string UserText(uid_t uid);
std::string LinkTarget(int dirFd, const std::string& name);
int OpenDirectory(const std::string& dir);
bool BelowTrustedRoot(const std::string& dir);
int OpenFolderChecked(const std::string& dir, std::string* refusal);
std::string FolderRefusalAt(int dirFd, const std::string& dir);
std::vector<std::string> NamesIn(int dirFd);
const char* KindOf(const struct stat& st);

// journal.cpp: commit and undo journals
const char* ReadJournalAt(int dirFd, const std::string& name, std::string& text);
int WriteJournalAt(int dirFd, const std::string& name, const std::string& text);
bool RemoveConfirmed(int dirFd, const std::string& name);
std::string EntryLine(char code, const std::string& name, uint64_t device, uint64_t inode);
bool LinkAt(int dirFd, const std::string& from, const std::string& to);
bool RestoreUnderFreeName(int dirFd, const std::string& backup, const std::string& name);
bool CarryOutUndo(int dirFd, const std::string& dir, const std::vector<SJournalEntry>& lines,
                  const std::string& suffix, std::string* failure = nullptr);
bool UndoPublished(int dirFd, const std::string& dir, const std::string& journalBase,
                   const std::vector<SJournalEntry>& lines, const std::string& suffix,
                   std::string* failure);
bool UndoLinesFor(const std::vector<SJournalEntry>& entries, size_t published,
                  std::vector<SJournalEntry>& lines);
void RemoveBackupsAt(int dirFd, const std::vector<SJournalEntry>& entries,
                     const std::string& suffix);
// Whether a commit's files replace or take away files that are there: a
// commit of new names only replaces nothing.
bool ReplacesAnyAt(int dirFd, const std::vector<SJournalEntry>& entries);

// commit.cpp: the commit of one file or a pair
std::string ResolveLink(const std::string& path);

// recovery.cpp: interrupted commits and the sweep of leftovers
std::vector<SJournalName> JournalsIn(int dirFd, const std::string& dir);
int SettlePair(int dirFd, const std::string& dir, const std::vector<SJournalName>& ids,
               bool committing, std::time_t folderNow);
int SweepStaleTemporariesAt(int dirFd, const std::string& folder);

// A folder opened as OpenFolderChecked does: below a trusted root, never
// through a link nor into another user's folder (Refusal() says which).
class SDirectory {
public:
  explicit SDirectory(const std::string& dir) : fd_(OpenFolderChecked(dir, &refusal_)) {}
  ~SDirectory() {
    if (fd_ >= 0) ::close(fd_);
  }
  SDirectory(const SDirectory&) = delete;
  SDirectory& operator=(const SDirectory&) = delete;
  int Fd() const { return fd_; }
  const std::string& Refusal() const { return refusal_; }

private:
  std::string refusal_;
  int fd_;
};

class SHeldPair {
public:
  SHeldPair(int dirFd, std::string lockName, int waitMs)
      : dirFd_(dirFd),
        name_(std::move(lockName)),
        fd_(LockPairAt(dirFd, name_, waitMs, &planted_)) {
    error_ = fd_ < 0 ? errno : 0;
  }
  ~SHeldPair() { UnlockPairAt(dirFd_, name_, fd_); }
  SHeldPair(const SHeldPair&) = delete;
  SHeldPair& operator=(const SHeldPair&) = delete;
  bool Held() const { return fd_ >= 0; }
  int Error() const { return error_; }
  const std::string& Name() const { return name_; }
  // What the lock's name holds instead of a lock file (Error() EEXIST).
  const char* Planted() const { return planted_; }
  // The time of the folder's own file system (a share's clock, not this
  // host's): the lock file is touched and read back.
  std::time_t FolderNow() const {
    struct stat st {};
    if (fd_ < 0 || ::futimens(fd_, nullptr) != 0 || ::fstat(fd_, &st) != 0)
      return std::time(nullptr);
    return st.st_mtime;
  }

private:
  int dirFd_;
  std::string name_;
  const char* planted_ = "";
  int fd_;
  int error_ = 0;
};

}  // namespace save_internal
