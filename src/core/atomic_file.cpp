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

namespace {

namespace fs = std::filesystem;

std::atomic<uint32_t> gHostOverride{0};
std::atomic<void (*)(const std::string&)> gCommitPause{nullptr};
std::atomic<void (*)(const std::string&)> gSaveStep{nullptr};
std::atomic<uint32_t (*)()> gTagSource{nullptr};

void SaveStep(const std::string& path) {
  if (auto step = gSaveStep.load()) step(path);
}
std::atomic<int> gStepFailure[6] = {};  // errno by EFileStepForTest; 0 none

int StepFailure(EFileStepForTest step) { return gStepFailure[static_cast<int>(step)].load(); }

constexpr std::string_view kLogSource = "Files";
constexpr std::string_view kTempMark = ".~";
constexpr std::string_view kJournalExt = ".commit";
constexpr std::string_view kJournalHead = "morvask-commit 2";
constexpr std::string_view kJournalEnd = "end";
// A commit that failed after some renames is undone from this journal
// ("<first>.~ID-N.undo").
constexpr std::string_view kUndoExt = ".undo";
constexpr std::string_view kUndoHead = "morvask-undo 2";
// Codes of a commit journal's lines: the earlier version is kept as a backup,
// there was none, or the commit can only go forward for this file.
constexpr char kBackedUpLine = 'B';
constexpr char kNewLine = 'N';
constexpr char kForwardLine = 'F';
// Codes of an undo journal's lines.
constexpr char kRestoreLine = 'R';  // the earlier version comes back from its backup
constexpr char kRemoveLine = 'D';   // there was none: the new file goes
// The earlier version of a file that is replaced before the last one.
constexpr std::string_view kBackupExt = ".old";
constexpr std::string_view kLockName = ".~lock";
// A journal is a few lines; anything larger is not one of ours.
constexpr size_t kMaxJournalBytes = 4096;
constexpr size_t kMaxJournalEntries = 16;
// How long a commit waits for another commit of its pair.
constexpr int kCommitWaitMs = 10000;
// A name the program chose itself has no save of ours under way: a lock
// held on it is someone else's, and another number is better than a wait.
constexpr int kNewNameWaitMs = 200;
// A temporary of this user that no process of this host is known to hold is
// removed once it is this old, whatever host or version made it.
constexpr std::time_t kStaleTempAgeS = 24 * 60 * 60;
// A journal of another host is left alone this long: its lock may not reach
// across the share.
constexpr int kForeignJournalAgeS = 30;

// A link of this user is followed: the lab linked a file it keeps
// elsewhere. Another user's link is the name itself.
std::string ResolveLink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid != ::geteuid())
    return path;
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  return ec ? path : resolved.string();
}

// Write-back the file system does not offer is left to the final sync; any
// other failure is a failed write (the wait took the error, so the final
// sync would not report it again).
bool IsWriteFailure(int err) {
  return err != EINVAL && err != ESPIPE && err != ENOSYS && err != EOPNOTSUPP;
}

std::string DirectoryOf(const std::string& path) {
  const std::string dir = fs::path(path).parent_path().string();
  return dir.empty() ? std::string(".") : dir;
}

std::string BaseNameOf(const std::string& path) { return fs::path(path).filename().string(); }

// A pair is the files of one stem: "x.exp" and "x.d01" are "x".
std::string_view StemOf(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

bool IsPairName(std::string_view name, std::string_view stem) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
      name.find('\n') != std::string_view::npos || name.find(kTempMark) != std::string_view::npos)
    return false;
  // "x.exp", "x.d01" and an export "x.dat.txt" are all files of "x".
  return name == stem ||
         (name.size() > stem.size() + 1 && name.starts_with(stem) && name[stem.size()] == '.');
}

// fchmod, or the failure a test makes it give.
int ChangeMode(int fd, mode_t mode) {
  if (const int err = StepFailure(EFileStepForTest::ChangeMode)) {
    errno = err;
    return -1;
  }
  return ::fchmod(fd, mode);
}

// --- who made a temporary -------------------------------------------------

uint32_t Fnv1a(uint32_t hash, std::string_view text) {
  for (const char c : text) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 16777619u;
  }
  return hash;
}

std::string ReadSmallFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The kernel's boot, the pid namespace and the host name: processes with one
// host id see each other's process numbers.
uint32_t RealHostId() {
  static const uint32_t id = [] {
    uint32_t hash = Fnv1a(2166136261u, ReadSmallFile("/proc/sys/kernel/random/boot_id"));
    char link[128] = {};
    const ssize_t n = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
    if (n > 0) hash = Fnv1a(hash, std::string_view(link, static_cast<size_t>(n)));
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) hash = Fnv1a(hash, host);
    return hash ? hash : 1u;
  }();
  return id;
}

uint32_t HostId() {
  const uint32_t fake = gHostOverride.load();
  return fake ? fake : RealHostId();
}

// The process's start (clock ticks after boot); 0 when it cannot be read.
uint64_t StartTimeOf(long pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  const std::string stat = ReadSmallFile(path);
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Field 22; the text after the name starts with field 3.
  size_t at = close + 1;
  for (int field = 3; field < 22 && at != std::string::npos; ++field) at = stat.find(' ', at + 1);
  if (at == std::string::npos) return 0;
  uint64_t start = 0;
  const char* p = stat.data() + at + 1;
  std::from_chars(p, stat.data() + stat.size(), start);
  return start;
}

uint64_t OwnStartTime() {
  static std::mutex mutex;  // guards the cached value, taken again after a fork
  static long cachedPid = 0;
  static uint64_t cached = 0;
  std::lock_guard lock(mutex);
  const long pid = static_cast<long>(::getpid());
  if (pid != cachedPid) {
    cached = StartTimeOf(pid);
    cachedPid = pid;
  }
  return cached;
}

struct SOwner {
  long pid = 0;
  uint64_t start = 0;
  uint32_t host = 0;
  bool legacy = false;  // a bare pid, written by an earlier version
};

enum class EOwner { Self, Live, Gone, Unknown };

// Only a process of this host id can be known to be gone: its pid is no
// process, or one that started at another time.
EOwner OwnerState(const SOwner& owner) {
  if (owner.legacy || owner.host != HostId()) return EOwner::Unknown;
  if (owner.pid == static_cast<long>(::getpid()))
    return owner.start == OwnStartTime() ? EOwner::Self : EOwner::Gone;
  if (owner.pid <= 0) return EOwner::Unknown;
  if (::kill(static_cast<pid_t>(owner.pid), 0) != 0 && errno == ESRCH) return EOwner::Gone;
  const uint64_t start = StartTimeOf(owner.pid);
  return start != 0 && start != owner.start ? EOwner::Gone : EOwner::Live;
}

std::string TempSuffix(const SOwner& owner, uint32_t tag) {
  char text[96];
  std::snprintf(text, sizeof text, ".~%ld.%llu.%08x-%u", owner.pid,
                static_cast<unsigned long long>(owner.start), owner.host, tag);
  return text;
}

SOwner OwnOwner() { return {static_cast<long>(::getpid()), OwnStartTime(), HostId(), false}; }

template <class T>
bool ParseWhole(std::string_view text, T& value, int base = 10) {
  if (text.empty()) return false;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// "<name>.~ID-N" followed by ext (a journal: "<name>.~ID-N.commit"): the
// owner, the tag and the name; false for any other name.
bool ParseTempName(std::string_view name, std::string_view ext, SOwner& owner, uint32_t& tag,
                   std::string_view* base = nullptr) {
  if (!ext.empty()) {
    if (name.size() <= ext.size() || !name.ends_with(ext)) return false;
    name.remove_suffix(ext.size());
  }
  const size_t mark = name.rfind(kTempMark);
  if (mark == std::string_view::npos || mark == 0) return false;
  const std::string_view rest = name.substr(mark + kTempMark.size());
  const size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos || !ParseWhole(rest.substr(dash + 1), tag)) return false;
  const std::string_view id = rest.substr(0, dash);
  const size_t dot1 = id.find('.');
  owner = {};
  if (dot1 == std::string_view::npos) {
    owner.legacy = true;
    if (!ParseWhole(id, owner.pid)) return false;
  } else {
    const size_t dot2 = id.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || !ParseWhole(id.substr(0, dot1), owner.pid) ||
        !ParseWhole(id.substr(dot1 + 1, dot2 - dot1 - 1), owner.start) ||
        !ParseWhole(id.substr(dot2 + 1), owner.host, 16))
      return false;
  }
  if (base) *base = name.substr(0, mark);
  return true;
}

// --- files of the folder, trusted only as far as checked ------------------

// Lines said once per process are remembered up to this many: a folder
// full of hostile files costs bounded memory (and says them again after).
constexpr size_t kMaxRemembered = 4096;

// Whether key was not told yet; it is then remembered.
template <class Key>
bool FirstTelling(std::set<Key>& told, const Key& key) {
  if (told.contains(key)) return false;
  if (told.size() >= kMaxRemembered) told.clear();
  told.insert(key);
  return true;
}

// Each skipped file once per process: a hostile file would fill the log at
// every save.
void LogSkipped(const std::string& dir, const std::string& name, const struct stat* st,
                const char* why) {
  static std::mutex mutex;  // guards the files told of
  static std::set<std::tuple<std::string, uint64_t, uint64_t>> told;
  {
    std::lock_guard lock(mutex);
    const auto key = std::make_tuple(dir + "/" + name, st ? uint64_t{st->st_dev} : 0,
                                     st ? uint64_t{st->st_ino} : 0);
    if (!FirstTelling(told, key)) return;
  }

  // A notice: it reaches the log at any threshold, and stops no run as an
  // error would.
  SMailBox::Printf(ServerLog, kLogSource, mlNotice, "Skipped '%s' in '%s': %s.", name.c_str(),
                   dir.c_str(), why);
}

// Other users' journal-like files are skipped by owner, unread and unlocked,
// and said in one line a folder: thousands of them cost neither time nor log.
void LogOthersSkipped(const std::string& dir, size_t count) {
  static std::mutex mutex;  // guards the folders told of
  static std::set<std::pair<std::string, size_t>> told;
  {
    std::lock_guard lock(mutex);
    if (!FirstTelling(told, std::make_pair(dir, count))) return;
  }
  SMailBox::Printf(ServerLog, kLogSource, mlNotice,
                   "Skipped %zu journal files of other users in '%s': only this user's are "
                   "acted on.",
                   count, dir.c_str());
}

// A regular file of this user: the only kind a journal acts on.
bool IsOwnRegular(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); }

bool StatAt(int dirFd, const std::string& name, struct stat& st) {
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool SameFile(const struct stat& st, uint64_t device, uint64_t inode) {
  return uint64_t{st.st_dev} == device && uint64_t{st.st_ino} == inode;
}

// 0, or why the folder's names could not be made durable. A file system
// that syncs no folders (EINVAL) has nothing more to give.
int SyncDirectoryFd(int dirFd, bool afterRenames = false) {
  if (dirFd < 0) return 0;
  if (const int err = afterRenames ? StepFailure(EFileStepForTest::SyncFolder) : 0) return err;
  if (::fsync(dirFd) == 0 || errno == EINVAL) return 0;
  return errno ? errno : EIO;
}

// "'lab' (uid 1000)", or the number alone where no name is known.
std::string UserText(uid_t uid) {
  char buffer[1024];
  passwd entry{};
  passwd* found = nullptr;
  const std::string number = "uid " + std::to_string(uid);
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || !found || !found->pw_name)
    return number;
  return "'" + std::string(found->pw_name) + "' (" + number + ")";
}

std::string LinkTarget(int dirFd, const std::string& name) {
  char target[1024] = {};
  const ssize_t n = ::readlinkat(dirFd, name.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?");
}

// Folders the lab set for the program's own files: below one, no link is
// followed and every folder is this user's.
std::mutex gRootsMutex;  // guards gRoots
std::set<std::string> gRoots;

std::string AbsoluteNormal(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path.empty() ? std::string(".") : path, ec);
  if (ec) absolute = path;
  std::string text = absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The deepest trusted root that holds dir, and the names below it.
bool UnderRoot(const std::string& dir, std::string& root, std::vector<std::string>& below) {
  const std::string normal = AbsoluteNormal(dir);
  {
    std::lock_guard lock(gRootsMutex);
    for (const std::string& r : gRoots) {
      if (r.size() <= root.size()) continue;
      if (normal == r || (normal.starts_with(r) && (r == "/" || normal[r.size()] == '/'))) root = r;
    }
  }
  if (root.empty()) return false;
  below.clear();
  for (const fs::path& part : fs::path(normal.substr(root.size())))
    if (!part.empty() && part != "/" && part != ".") below.push_back(part.string());
  return true;
}

int OpenDirectory(const std::string& dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Opens dir: below a trusted root folder by folder, each relative to the
// one before, never through a link, and each this user's. -1 with errno,
// and *refusal naming the folder when one was refused.
int OpenFolderChecked(const std::string& dir, std::string* refusal) {
  std::string root;
  std::vector<std::string> below;
  if (!UnderRoot(dir, root, below)) return OpenDirectory(dir);
  int fd = OpenDirectory(root);
  std::string shown = root;
  for (const std::string& name : below) {
    if (fd < 0) return -1;
    shown = (fs::path(shown) / name).string();
    int next = -1;
    std::string why = OpenOwnFolderAt(fd, name, shown, next);
    const int err = errno;
    ::close(fd);
    fd = next;
    if (fd < 0 && !why.empty()) {
      if (refusal) *refusal = why;
      errno = EPERM;
      return -1;
    }
    if (fd < 0) errno = err;
  }
  return fd;
}

// Why the opened folder may not take our files; empty when it may. Root is
// trusted: it could do anything to them anyway.
std::string FolderRefusalAt(int dirFd, const std::string& dir) {
  struct stat st {};
  if (::fstat(dirFd, &st) != 0) return {};
  if (st.st_uid == ::geteuid() || st.st_uid == 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
    return {};
  return "the folder '" + dir + "' belongs to another user and others may write in it";
}

// The names in an opened folder, read through a descriptor of its own.
std::vector<std::string> NamesIn(int dirFd) {
  std::vector<std::string> names;
  const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// What a name holds that is not a lock file: planted by someone else.
const char* KindOf(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISREG(st.st_mode)) return "a file";
  return "a device";
}

class SDirectory {
public:
  explicit SDirectory(const std::string& dir) : fd_(OpenDirectory(dir)) {}
  ~SDirectory() {
    if (fd_ >= 0) ::close(fd_);
  }
  SDirectory(const SDirectory&) = delete;
  SDirectory& operator=(const SDirectory&) = delete;
  int Fd() const { return fd_; }

private:
  int fd_;
};

// Why a journal is not read; null when text holds it.
const char* ReadJournalAt(int dirFd, const std::string& name, std::string& text) {
  struct stat st {};
  if (!StatAt(dirFd, name, st)) return "it cannot be read";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != ::geteuid()) return "another user's file";
  if (st.st_size > static_cast<off_t>(kMaxJournalBytes)) return "too large for a journal";
  const int fd =
      ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return "it cannot be read";
  struct stat opened {};
  text.assign(kMaxJournalBytes + 1, '\0');
  size_t got = 0;
  bool same = ::fstat(fd, &opened) == 0 && SameFile(opened, st.st_dev, st.st_ino);
  while (same && got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!same) return "it changed while being read";
  if (got > kMaxJournalBytes) return "too large for a journal";
  text.resize(got);
  return nullptr;
}

// Writes a journal whole: created exclusively, synced, its folder synced.
// 0, or the errno of the failure (the journal is gone then).
int WriteJournalAt(int dirFd, const std::string& name, const std::string& text) {
  if (const int err = StepFailure(EFileStepForTest::WriteJournal)) return err;
  const int fd =
      ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errno ? errno : EIO;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       (::fsync(fd) == 0 || errno == EINVAL);
  const int err = written ? 0 : (errno ? errno : EIO);
  ::close(fd);
  // A journal whose name may not survive a crash cannot finish what its
  // renames start.
  const int synced = written ? SyncDirectoryFd(dirFd) : 0;
  if (!written || synced != 0) {
    ::unlinkat(dirFd, name.c_str(), 0);
    return written ? synced : err;
  }
  return 0;
}

// Removes a journal and says whether it is surely gone: an undo stays until
// the commit journal it overrules is.
bool RemoveConfirmed(int dirFd, const std::string& name) {
  if (StepFailure(EFileStepForTest::RemoveJournal) != 0) return false;
  if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) return false;
  SyncDirectoryFd(dirFd);
  struct stat st {};
  return !StatAt(dirFd, name, st) && errno == ENOENT;
}

// --- the pair's lock --------------------------------------------------------

std::string LockNameOf(std::string_view stem) { return std::string(stem) + std::string(kLockName); }

// Takes the exclusive lock of a pair ("<stem>.~lock", created when missing),
// waiting up to waitMs. The descriptor, or -1 with errno (EWOULDBLOCK: held
// by another commit; EEXIST: the name holds no lock file, and *planted says
// what). The file is removed when the lock is given back; a lock taken on a
// file that was removed meanwhile is taken again.
int LockPairAt(int dirFd, const std::string& lockName, int waitMs, const char** planted = nullptr) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  auto plantedFile = [&](const struct stat& st) {
    if (planted) *planted = KindOf(st);
    errno = EEXIST;
    return -1;
  };
  for (auto pause = std::chrono::milliseconds(1);;) {
    struct stat opened {
    }, named{};
    // Looked at first: a FIFO or a device is never opened, a link never followed.
    if (StatAt(dirFd, lockName, named) && !S_ISREG(named.st_mode)) return plantedFile(named);
    int fd = ::openat(dirFd, lockName.c_str(),
                      O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0 && errno == EACCES)  // another user's lock locks as well
      fd = ::openat(dirFd, lockName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if ((err == ELOOP || err == EISDIR || err == ENXIO) && StatAt(dirFd, lockName, named))
        return plantedFile(named);
      errno = err;
      return -1;
    }
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      ::close(fd);
      return plantedFile(opened);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (StatAt(dirFd, lockName, named) && SameFile(named, opened.st_dev, opened.st_ino))
        return fd;
      ::close(fd);
      continue;  // removed by the holder before it gave the lock back
    }
    const int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= until) {
      errno = err;
      return -1;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

void UnlockPairAt(int dirFd, const std::string& lockName, int fd) {
  if (fd < 0) return;
  ::unlinkat(dirFd, lockName.c_str(), 0);
  ::close(fd);
}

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

// --- journals -------------------------------------------------------------

std::string EntryLine(char code, const std::string& name, uint64_t device, uint64_t inode) {
  return std::string(1, code) + " " + name + " " + std::to_string(device) + " " +
         std::to_string(inode) + "\n";
}

// A hard link, or the failure a test makes it give.
bool LinkAt(int dirFd, const std::string& from, const std::string& to) {
  if (const int err = StepFailure(EFileStepForTest::HardLink)) {
    errno = err;
    return false;
  }
  return ::linkat(dirFd, from.c_str(), dirFd, to.c_str(), 0) == 0;
}

// Puts a backup back under a name nothing holds, without replacing what
// someone put there meanwhile: a hard link, or an exclusive rename where the
// file system makes no links.
bool RestoreUnderFreeName(int dirFd, const std::string& backup, const std::string& name) {
  if (LinkAt(dirFd, backup, name)) return ::unlinkat(dirFd, backup.c_str(), 0) == 0;
  if (errno == EEXIST) return false;
  return ::renameat2(dirFd, backup.c_str(), dirFd, name.c_str(), RENAME_NOREPLACE) == 0;
}

// Carries out an undo journal's lines: each earlier version back from its
// backup, a file that had none removed, but only where the name still holds
// the file the commit put there. Done again after a stop half way, it
// changes nothing more. True when every line is done.
bool CarryOutUndo(int dirFd, const std::string& dir, const std::vector<SJournalEntry>& lines,
                  const std::string& suffix, std::string* failure = nullptr) {
  bool done = true;
  for (const SJournalEntry& line : lines) {
    struct stat target {};
    const bool present = StatAt(dirFd, line.name, target);
    if (present && !SameFile(target, line.device, line.inode)) {
      // Not the file the commit put there: someone's since; it stays.
      LogSkipped(dir, line.name, &target, "not the file the interrupted save put there");
      continue;
    }
    int err = 0;
    if (line.code == kRestoreLine) {
      const std::string backup = line.name + suffix + std::string(kBackupExt);
      struct stat st {};
      if (!StatAt(dirFd, backup, st)) {
        if (present) err = ENOENT;
      } else if (!IsOwnRegular(st)) {
        LogSkipped(dir, backup, &st, "not a regular file of this user");
        err = EPERM;
      } else if (present ? ::renameat(dirFd, backup.c_str(), dirFd, line.name.c_str()) != 0
                         : !RestoreUnderFreeName(dirFd, backup, line.name)) {
        err = errno;
      }
    } else if (present && ::unlinkat(dirFd, line.name.c_str(), 0) != 0 && errno != ENOENT) {
      err = errno;
    }
    if (err == 0) continue;
    if (done && failure)
      *failure = "Can't put back " + (fs::path(dir) / line.name).string() + ": " +
                 std::strerror(err) + "; the earlier version is kept as " + line.name + suffix +
                 std::string(kBackupExt);
    done = false;
  }
  return done;
}

// The first files of a commit are in place and the next one could not be:
// the undo journal is written before the commit's own goes, and stays until
// that one is surely gone, so a process stopped half way is undone, never
// completed, by the next one. False when the undo journal could not be
// written (nothing was undone).
bool UndoPublished(int dirFd, const std::string& dir, const std::string& journalBase,
                   const std::vector<SJournalEntry>& lines, const std::string& suffix,
                   std::string* failure) {
  std::string text = std::string(kUndoHead) + "\n";
  for (const SJournalEntry& line : lines)
    text += EntryLine(line.code, line.name, line.device, line.inode);
  text += std::string(kJournalEnd) + "\n";
  const std::string undo = journalBase + std::string(kUndoExt);
  if (WriteJournalAt(dirFd, undo, text) != 0) return false;
  const bool commitGone = RemoveConfirmed(dirFd, journalBase + std::string(kJournalExt));
  const bool undone = CarryOutUndo(dirFd, dir, lines, suffix, failure);
  SyncDirectoryFd(dirFd);
  if (undone && commitGone) ::unlinkat(dirFd, undo.c_str(), 0);
  return true;
}

// The undo lines for the files of a commit journal now in place (the first
// `published`); false when one of them cannot be undone.
bool UndoLinesFor(const std::vector<SJournalEntry>& entries, size_t published,
                  std::vector<SJournalEntry>& lines) {
  for (size_t i = 0; i < published; ++i) {
    const SJournalEntry& e = entries[i];
    if (e.code != kBackedUpLine && e.code != kNewLine) return false;
    lines.push_back(
        {e.code == kBackedUpLine ? kRestoreLine : kRemoveLine, e.name, e.device, e.inode});
  }
  return true;
}

void RemoveBackupsAt(int dirFd, const std::vector<SJournalEntry>& entries,
                     const std::string& suffix) {
  for (const SJournalEntry& e : entries) {
    const std::string backup = e.name + suffix + std::string(kBackupExt);
    struct stat st {};
    if (StatAt(dirFd, backup, st) && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
      ::unlinkat(dirFd, backup.c_str(), 0);
  }
}

// Whether no file of this tag was made in dir just before: the files of one
// save share a tag and a folder, which is swept once for them.
bool FirstOfItsSaveIn(const std::string& dir, uint32_t tag) {
  static std::mutex mutex;  // guards the last folder and tag
  static std::string lastDir;
  static uint32_t lastTag = 0;
  std::lock_guard lock(mutex);
  if (tag == lastTag && dir == lastDir) return false;
  lastDir = dir;
  lastTag = tag;
  return true;
}

// A copy of name as backup (created exclusively, synced) where the file
// system makes no hard links. False when none could be made.
bool CopyBackupAt(int dirFd, const std::string& name, const std::string& backup) {
  const int in = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  int out = -1;
  if (::fstat(in, &st) == 0 && IsOwnRegular(st))
    out = ::openat(dirFd, backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   st.st_mode & 0777);
  bool copied = out >= 0;
  char buffer[64 << 10];
  while (copied) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      copied = n == 0;
      break;
    }
    for (ssize_t done = 0; copied && done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      copied = w > 0;
      done += w > 0 ? w : 0;
    }
  }
  copied = copied && (::fsync(out) == 0 || errno == EINVAL);
  ::close(in);
  if (out >= 0 && ::close(out) != 0) copied = false;
  if (!copied && out >= 0) ::unlinkat(dirFd, backup.c_str(), 0);
  return copied;
}

// Hard links to the versions that the files before the last one replace,
// so that a rename failing after them can put those back ("<temp>.old"); a
// copy where the file system makes no hard links. The journal's codes:
// backed up, new, or forward only when no backup could be made.
std::vector<SJournalEntry> LinkBackups(int dirFd, SAtomicFile* const* files, size_t count,
                                       const std::string& suffix) {
  std::vector<SJournalEntry> entries;
  bool revertible = true;
  for (size_t i = 0; i < count; ++i) {
    const std::string name = BaseNameOf(files[i]->TargetPath());
    char code = kForwardLine;
    struct stat st {};
    if (i + 1 < count && revertible) {
      if (!StatAt(dirFd, name, st))
        code = errno == ENOENT ? kNewLine : kForwardLine;
      else if (const std::string backup = name + suffix + std::string(kBackupExt);
               LinkAt(dirFd, name, backup) ||
               (errno != EEXIST && CopyBackupAt(dirFd, name, backup)))
        code = kBackedUpLine;
    }
    revertible = revertible && code != kForwardLine;
    entries.push_back({code, name, files[i]->TempDevice(), files[i]->TempInode()});
  }
  return entries;
}

// Finishes a commit journal's renames; where one fails it undoes those in
// place, as the live commit would. True when the journal is done with.
bool FinishCommit(int dirFd, const std::string& dir, const std::string& journalBase,
                  const std::vector<SJournalEntry>& entries, const std::string& suffix, int& done) {
  size_t at = 0;
  for (; at < entries.size(); ++at) {
    const SJournalEntry& e = entries[at];
    const std::string temp = e.name + suffix;
    struct stat st {};
    if (!StatAt(dirFd, temp, st)) {
      if (errno != ENOENT) break;
      // Renamed only when the name holds the very file: a temporary removed
      // by hand or lost to the disk means the commit is undone.
      struct stat target {};
      if (StatAt(dirFd, e.name, target) && SameFile(target, e.device, e.inode)) continue;
      LogSkipped(dir, temp, nullptr,
                 "its temporary is gone before it was put in place; the save is undone");
      break;
    }
    if (!IsOwnRegular(st) || !SameFile(st, e.device, e.inode)) {
      LogSkipped(dir, temp, &st, "not the temporary its journal recorded");
      break;
    }
    if (::renameat(dirFd, temp.c_str(), dirFd, e.name.c_str()) != 0) break;
    ++done;
  }
  if (at == entries.size()) {
    // The journal goes only once the names it put in place are durable.
    if (SyncDirectoryFd(dirFd, true) != 0) return false;
    RemoveBackupsAt(dirFd, entries, suffix);
    return RemoveConfirmed(dirFd, journalBase + std::string(kJournalExt));
  }
  // Those before are in place unless they never were: undone where each is
  // the file the commit put there (CarryOutUndo checks).
  std::vector<SJournalEntry> lines;
  if (!UndoLinesFor(entries, at, lines)) return false;
  if (!UndoPublished(dirFd, dir, journalBase, lines, suffix, nullptr)) return false;
  for (size_t i = at; i < entries.size(); ++i) {
    const std::string temp = entries[i].name + suffix;
    struct stat st {};
    if (StatAt(dirFd, temp, st) && IsOwnRegular(st)) ::unlinkat(dirFd, temp.c_str(), 0);
  }
  RemoveBackupsAt(dirFd, {entries.begin() + static_cast<std::ptrdiff_t>(at), entries.end()},
                  suffix);
  done += static_cast<int>(lines.size());
  return true;
}

struct SJournalName {
  std::string name;
  std::string first;  // the first file's name: the journal's pair
  SOwner owner;
  uint32_t tag = 0;
  bool undo = false;
};

// The journals of this user in the opened folder; other users' are
// counted and said in one line, never read, never locked.
std::vector<SJournalName> JournalsIn(int dirFd, const std::string& dir) {
  std::vector<SJournalName> journals;
  size_t others = 0;
  for (std::string& name : NamesIn(dirFd)) {
    SJournalName j;
    std::string_view first;
    j.undo = ParseTempName(name, kUndoExt, j.owner, j.tag, &first);
    if (!j.undo && !ParseTempName(name, kJournalExt, j.owner, j.tag, &first)) continue;
    struct stat st {};
    if (StatAt(dirFd, name, st) && st.st_uid != ::geteuid()) {
      ++others;
      continue;
    }
    j.first = std::string(first);
    j.name = std::move(name);
    journals.push_back(std::move(j));
  }
  if (others > 0) LogOthersSkipped(dir, others);
  // An undo comes first: the commit it undoes is then not completed.
  std::sort(journals.begin(), journals.end(), [](const SJournalName& a, const SJournalName& b) {
    return a.undo != b.undo ? a.undo : a.name < b.name;
  });
  return journals;
}

// The state of one journal, read and checked.
struct SJournal {
  SJournalName id;
  EJournalText state = EJournalText::Refused;
  std::vector<SJournalEntry> entries;
};

// Reads a journal; one that is not ours or not sound is logged and refused.
SJournal LoadJournal(int dirFd, const std::string& dir, const SJournalName& id) {
  SJournal j;
  j.id = id;
  std::string text;
  struct stat st {};
  StatAt(dirFd, id.name, st);
  if (id.owner.legacy) {
    LogSkipped(dir, id.name, &st, "a journal of an earlier version, which names files by path");
    return j;
  }
  if (const char* why = ReadJournalAt(dirFd, id.name, text)) {
    LogSkipped(dir, id.name, &st, why);
    return j;
  }
  j.state = ParseJournalText(text, id.first, id.undo, j.entries);
  if (j.state == EJournalText::Refused)
    LogSkipped(dir, id.name, &st, "it names files outside its own pair or is not a journal");
  return j;
}

// A journal that may be acted on now: no commit holds its pair (the caller
// holds the lock), and one of another host has been left long enough, by
// the folder's own clock (folderNow), so that a host whose clock is ahead
// never completes another's live commit.
bool MayActOn(int dirFd, const std::string& dir, const SJournalName& id, std::time_t folderNow) {
  if (OwnerState(id.owner) != EOwner::Unknown) return true;
  struct stat st {};
  if (!StatAt(dirFd, id.name, st)) return false;
  if (folderNow - st.st_mtime > kForeignJournalAgeS) return true;
  LogSkipped(dir, id.name, &st,
             "a save of another host may still be under way; it is looked at again after 30 s");
  return false;
}

// Settles the journals of one pair while its lock is held: undos first, then
// the commit journals. A commit about to start (committing) drops what it
// cannot finish: it replaces every file of the pair anyway.
int SettlePair(int dirFd, const std::string& dir, const std::vector<SJournalName>& ids,
               bool committing, std::time_t folderNow) {
  int done = 0;
  std::vector<SJournal> forward;
  for (const SJournalName& id : ids) {
    if (!committing && !MayActOn(dirFd, dir, id, folderNow)) continue;
    SJournal j = LoadJournal(dirFd, dir, id);
    if (j.state == EJournalText::Refused) continue;
    const std::string suffix = TempSuffix(id.owner, id.tag);
    const std::string base = id.first + suffix;
    if (!id.undo) {
      if (j.state == EJournalText::Unfinished) {
        ::unlinkat(dirFd, id.name.c_str(), 0);  // it renamed nothing
        continue;
      }
      struct stat st {};
      // Its undo journal overrules it.
      if (!StatAt(dirFd, base + std::string(kUndoExt), st)) forward.push_back(std::move(j));
      continue;
    }
    // A half undo journal undid nothing: the commit's own still stands.
    if (j.state == EJournalText::Whole) {
      const bool commitGone = RemoveConfirmed(dirFd, base + std::string(kJournalExt));
      if (!CarryOutUndo(dirFd, dir, j.entries, suffix) || !commitGone) continue;
      done += static_cast<int>(j.entries.size());
    }
    ::unlinkat(dirFd, id.name.c_str(), 0);
  }
  // Two commits of one pair left unfinished: which came last is not known,
  // and finishing either may mix the pair. The next save of it drops both.
  const bool several = forward.size() > 1;
  if (several && !committing) {
    for (const SJournal& j : forward)
      LogSkipped(dir, j.id.name, nullptr, "another unfinished save of the same files is there");
    return done;
  }
  for (const SJournal& j : forward) {
    const std::string suffix = TempSuffix(j.id.owner, j.id.tag);
    if (!several && FinishCommit(dirFd, dir, j.id.first + suffix, j.entries, suffix, done))
      continue;
    if (!committing) continue;
    ::unlinkat(dirFd, j.id.name.c_str(), 0);
    RemoveBackupsAt(dirFd, j.entries, suffix);
  }
  return done;
}

// The journals of dir by pair (stem).
std::map<std::string, std::vector<SJournalName>> JournalsByPair(int dirFd, const std::string& dir) {
  std::map<std::string, std::vector<SJournalName>> pairs;
  for (SJournalName& j : JournalsIn(dirFd, dir)) {
    const std::string stem(StemOf(j.first));
    pairs[stem].push_back(std::move(j));
  }
  return pairs;
}

// The files of a commit must be one pair in one folder, the folder each was
// opened in: a journal names nothing else, and a folder link turned between
// two files of a save is no one folder.
bool OnePairInOneFolder(SAtomicFile* const* files, size_t count) {
  const std::string& first = files[0]->TargetName();
  struct stat dirSt {};
  if (::fstat(files[0]->DirectoryFd(), &dirSt) != 0) return false;
  for (size_t i = 0; i < count; ++i) {
    if (!IsPairName(files[i]->TargetName(), StemOf(first))) return false;
    struct stat st {};
    if (::fstat(files[i]->DirectoryFd(), &st) != 0 || !SameFile(st, dirSt.st_dev, dirSt.st_ino))
      return false;
  }
  return true;
}

// The renames of a commit of several files, under the pair's lock with its
// journal written. false and *error when anything failed.
bool PublishPair(int dirFd, const std::string& dir, SAtomicFile* const* files, size_t count,
                 std::string* error) {
  const SAtomicFile& first = *files[0];
  const std::string& firstName = first.TargetName();
  const std::string suffix = first.TempPath().substr(first.TargetPath().size());
  auto failAll = [&](const std::string& why) {
    if (error && !why.empty()) *error = why;
    for (size_t i = 0; i < count; ++i) files[i]->Discard();
    return false;
  };
  // What a commit of this pair left is finished or dropped first: an older
  // journal never completes over this one.
  std::vector<SJournalName> older;
  for (SJournalName& j : JournalsIn(dirFd, dir))
    if (StemOf(j.first) == StemOf(firstName)) older.push_back(std::move(j));
  if (!older.empty()) SettlePair(dirFd, dir, older, true, std::time(nullptr));

  const std::vector<SJournalEntry> entries = LinkBackups(dirFd, files, count, suffix);
  std::string text = std::string(kJournalHead) + "\n";
  for (const SJournalEntry& e : entries) text += EntryLine(e.code, e.name, e.device, e.inode);
  text += std::string(kJournalEnd) + "\n";
  const std::string journalBase = firstName + suffix;
  // No journal, no rename: a commit stopped half way could not be finished.
  if (const int err = WriteJournalAt(dirFd, journalBase + std::string(kJournalExt), text);
      err != 0) {
    RemoveBackupsAt(dirFd, entries, suffix);
    return failAll("Can't write " + first.Path() + ": " + std::strerror(err));
  }
  SaveStep(first.Path());
  size_t published = 0;
  while (published < count && files[published]->Publish()) {
    SaveStep(files[published]->Path());
    if (++published == 1)
      if (auto pause = gCommitPause.load()) pause(first.Path());
  }
  const int unsynced = SyncDirectoryFd(dirFd, published > 0);
  const std::string why = published < count ? files[published]->Error() : std::string();
  if (published == count && unsynced != 0) {
    // The names may not last: the journal stays, so that the next load
    // puts the new files in place whatever a crash brought back.
    if (error)
      *error = "Can't confirm " + first.Path() +
               " and the files saved with it on disk: " + std::strerror(unsynced) +
               ". They are in place for readers now; after a crash a reader may find the "
               "earlier files until the program next loads from the folder, which puts "
               "these back in place";
    return false;
  }
  const std::string journalName = journalBase + std::string(kJournalExt);
  if (published == 0 && !RemoveConfirmed(dirFd, journalName)) {
    // Nothing was renamed, but the journal that would finish the save
    // stays: the folder holds the earlier files, and the next load decides.
    for (size_t i = 0; i < count; ++i) files[i]->LeaveToJournal();
    if (error)
      *error = why +
               ". Its journal could not be removed: the folder holds the earlier files now; "
               "the program's next load from the folder decides, and puts this save's files "
               "in place if they are still whole";
    return false;
  }
  if (published == count || published == 0) {
    if (published == count) RemoveConfirmed(dirFd, journalName);
    RemoveBackupsAt(dirFd, entries, suffix);
    return published == count ? true : failAll(why);
  }
  // Not saved: the files already in place go back to their earlier versions.
  std::string failure;
  std::vector<SJournalEntry> lines;
  if (UndoLinesFor(entries, published, lines) &&
      UndoPublished(dirFd, dir, journalBase, lines, suffix, &failure)) {
    RemoveBackupsAt(
        dirFd, {entries.begin() + static_cast<std::ptrdiff_t>(published), entries.end()}, suffix);
    failAll(why);
    if (error && !failure.empty()) *error += ". " + failure;
    return false;
  }
  // Some files are in place and what they replaced cannot come back: the
  // journal and the temporaries it names stay, the pair is not loaded, and
  // it is completed once the cause is gone.
  for (size_t i = 0; i < count; ++i) files[i]->LeaveToJournal();
  if (error)
    *error = why +
             ". Header and data now come from different saves; the pair is not loaded "
             "until the new files can be put in place";
  return false;
}

int CompleteInterruptedCommitsAt(int dirFd, const std::string& folder) {
  const auto pairs = JournalsByPair(dirFd, folder);
  int done = 0;
  for (const auto& [stem, ids] : pairs) {
    // A pair whose lock is held is being committed: left to its commit.
    const SHeldPair lock(dirFd, LockNameOf(stem), 0);
    if (lock.Held()) {
      done += SettlePair(dirFd, folder, ids, false, lock.FolderNow());
      continue;
    }
    // Said only of what a process left: a live save's journal is no news.
    for (const SJournalName& id : ids) {
      if (OwnerState(id.owner) == EOwner::Live || OwnerState(id.owner) == EOwner::Self) continue;
      struct stat st {};
      StatAt(dirFd, id.name, st);
      LogSkipped(folder, id.name, &st,
                 lock.Error() == EEXIST
                     ? "its pair's lock name holds a file this program did not make"
                     : "its pair's lock is held; it is looked at again at the next save");
    }
  }
  return done;
}

int SweepStaleTemporariesAt(int dirFd, const std::string& folder) {
  CompleteInterruptedCommitsAt(dirFd, folder);
  // What a journal still names (its temporaries, the backups an undo needs)
  // stays while the journal does.
  std::set<std::string> named;
  for (const SJournalName& journal : JournalsIn(dirFd, folder))
    named.insert(journal.first + TempSuffix(journal.owner, journal.tag));
  const std::vector<std::string> names = NamesIn(dirFd);
  const std::time_t now = std::time(nullptr);
  int removed = 0;
  for (const std::string& name : names) {
    SOwner owner;
    uint32_t tag = 0;
    std::string_view base;
    if (!ParseTempName(name, {}, owner, tag, &base) &&
        !ParseTempName(name, kBackupExt, owner, tag, &base))
      continue;
    const EOwner state = OwnerState(owner);
    if (state == EOwner::Self || state == EOwner::Live) continue;
    if (named.contains(std::string(base) + TempSuffix(owner, tag))) continue;
    struct stat st {};
    if (!StatAt(dirFd, name, st)) continue;
    if (st.st_uid != ::geteuid()) continue;  // another user's: not ours to judge
    if (!S_ISREG(st.st_mode)) {
      if (!S_ISDIR(st.st_mode)) LogSkipped(folder, name, &st, "not a regular file of this user");
      continue;
    }
    if (state == EOwner::Unknown) {
      // Another host, container or version: its process cannot be asked, so
      // only age tells that it is gone.
      if (now - st.st_mtime < kStaleTempAgeS) {
        if (owner.legacy)
          LogSkipped(folder, name, &st,
                     "left by an earlier version; it is removed once it is a day old");
        continue;
      }
      if (::unlinkat(dirFd, name.c_str(), 0) != 0) continue;
      ++removed;
      SMailBox::Printf(ServerLog, kLogSource, mlNotice,
                       "Removed '%s' in '%s': a temporary of this user left over a day ago by "
                       "another host, container or version.",
                       name.c_str(), folder.c_str());
      continue;
    }
    if (::unlinkat(dirFd, name.c_str(), 0) == 0) ++removed;
  }
  // Locks left by commits that were killed: taken and given back, they go.
  for (const std::string& name : names) {
    if (!name.ends_with(kLockName) || name.size() == kLockName.size()) continue;
    struct stat st {};
    if (!StatAt(dirFd, name, st) || !IsOwnRegular(st)) continue;
    const SHeldPair lock(dirFd, name, 0);
  }
  return removed;
}

bool NameFreeAt(int dirFd, const std::string& name) {
  struct stat st {};
  return !StatAt(dirFd, name, st) && errno == ENOENT;
}

// The files of a commit share one tag, and so do its journal and backups.
// Where a file drew another (its temporary name was taken) or a name under
// the shared one is taken, all move to a new tag whose every name is free.
bool OnOneFreeTag(int dirFd, SAtomicFile* const* files, size_t count) {
  auto freeFor = [&](uint32_t tag, bool temporariesOurs) {
    const std::string suffix = TempSuffix(OwnOwner(), tag);
    const std::string journal = files[0]->TargetName() + suffix;
    if (!NameFreeAt(dirFd, journal + std::string(kJournalExt)) ||
        !NameFreeAt(dirFd, journal + std::string(kUndoExt)))
      return false;
    for (size_t i = 0; i < count; ++i) {
      const std::string temp = files[i]->TargetName() + suffix;
      if (!temporariesOurs && !NameFreeAt(dirFd, temp)) return false;
      if (!NameFreeAt(dirFd, temp + std::string(kBackupExt))) return false;
    }
    return true;
  };
  const uint32_t shared = files[0]->Tag();
  const bool same =
      std::all_of(files, files + count, [&](const SAtomicFile* f) { return f->Tag() == shared; });
  if (same && freeFor(shared, true)) return true;
  for (int draw = 0; draw < 8; ++draw) {
    const uint32_t tag = SAtomicFile::NewTag();
    if (!freeFor(tag, false)) continue;
    size_t moved = 0;
    while (moved < count && files[moved]->MoveToTag(tag)) ++moved;
    if (moved == count) return true;
  }
  return false;
}

bool CommitGroup(SAtomicFile* const* files, size_t count, std::string* error) {
  auto failAll = [&](const std::string& why) {
    if (error && !why.empty()) *error = why;
    for (size_t i = 0; i < count; ++i) files[i]->Discard();
    return false;
  };
  for (size_t i = 0; i < count; ++i)
    if (!files[i]->MakeDurable()) return failAll(files[i]->Error());
  if (count == 1) return files[0]->Publish() ? true : failAll(files[0]->Error());

  SAtomicFile& first = *files[0];
  const std::string dir = DirectoryOf(first.TargetPath());
  const int dirFd = first.DirectoryFd();
  struct stat dirSt {};
  if (::fstat(dirFd, &dirSt) == 0 && dirSt.st_nlink == 0)
    return failAll("Can't save " + first.Path() + ": its folder '" + dir +
                   "' was removed during the save");
  if (!OnePairInOneFolder(files, count))
    return failAll("Can't save " + first.Path() +
                   " with its other files: they are not of one name in one folder");
  // One commit of a pair at a time, on this host and on any that shares the
  // folder's locks.
  const SHeldPair lock(dirFd, LockNameOf(StemOf(first.TargetName())),
                       first.IsNewName() ? kNewNameWaitMs : kCommitWaitMs);
  if (!lock.Held()) {
    const int err = lock.Error();
    if (first.IsNewName() && (err == EWOULDBLOCK || err == EEXIST)) first.SetNameTaken();
    const std::string lockPath = (fs::path(dir) / lock.Name()).string();
    if (err == EEXIST)
      return failAll("Can't write " + first.Path() + ": its lock name '" + lockPath + "' holds " +
                     lock.Planted() + " this program did not make");
    return failAll(err == EWOULDBLOCK
                       ? "Can't replace " + first.Path() +
                             ": another save of it is under way (it holds '" + lockPath + "')"
                       : "Can't write " + first.Path() + ": " + std::strerror(err));
  }
  if (!OnOneFreeTag(dirFd, files, count))
    return failAll("Can't save " + first.Path() +
                   ": the temporary names of its files are taken, however often drawn");
  SaveStep(first.Path());
  return PublishPair(dirFd, dir, files, count, error);
}

}  // namespace

// ---------------------------------------------------------------------------
// SAtomicFile::SWriter

SAtomicFile::SWriter::~SWriter() { Abandon(); }

void SAtomicFile::SWriter::Open(int fd, std::size_t bufferSize) {
  fd_ = fd;
  size_ = bufferSize;
  // Left uninitialised: a small file touches only what it writes.
  buffer_.reset(new char[size_]);
  setp(buffer_.get(), buffer_.get() + size_);
}

void SAtomicFile::SWriter::Abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  setp(nullptr, nullptr);
}

void SAtomicFile::SWriter::KeepChecksum() {
  if (!checksum_) checksum_ = std::make_unique<SCrc32Beside>();
}

std::optional<uint32_t> SAtomicFile::SWriter::Checksum() const {
  if (!checksum_ || !inOrder_ || checksum_->Size() != written_) return std::nullopt;
  return checksum_->Crc();
}

bool SAtomicFile::SWriter::WriteOut(const char* a, std::size_t an, const char* b, std::size_t bn) {
  if (error_ != 0 || fd_ < 0) return false;
  // The sum of these bytes is worked out while the kernel copies them; they
  // stay as they are until it is done.
  struct SSummed {
    SCrc32Beside* sum;
    ~SSummed() {
      if (sum) sum->Finish();
    }
  } summed{inOrder_ ? checksum_.get() : nullptr};
  if (summed.sum) summed.sum->Start(a, an, b, bn);
  iovec parts[2] = {{const_cast<char*>(a), an}, {const_cast<char*>(b), bn}};
  std::size_t first = 0;  // the part being written
  while (first < 2 && error_ == 0) {
    if (parts[first].iov_len == 0) {
      ++first;
      continue;
    }
    // No write goes past the next write-back piece, so that the disk is
    // started on it before the next piece takes memory.
    iovec piece[2];
    int count = 0;
    for (std::size_t i = first, room = kWriteBehind - at_ % kWriteBehind; i < 2 && room > 0; ++i) {
      piece[count] = parts[i];
      piece[count].iov_len = std::min(room, parts[i].iov_len);
      room -= piece[count++].iov_len;
    }
    const ssize_t n = ::writev(fd_, piece, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n < 0 ? errno : EIO;
      return false;
    }
    at_ += static_cast<uint64_t>(n);
    written_ = std::max(written_, at_);
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      const std::size_t step = std::min(left, parts[first].iov_len);
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + step;
      parts[first].iov_len -= step;
      left -= step;
      if (parts[first].iov_len == 0) ++first;
    }
    WriteBehind();
  }
  return error_ == 0;
}

void SAtomicFile::SWriter::WriteBehind() {
  while (writeBehind_ && error_ == 0 && written_ - started_ >= kWriteBehind) {
    const auto at = static_cast<off64_t>(started_);
    constexpr auto piece = static_cast<off64_t>(kWriteBehind);
    int failed = ::sync_file_range(fd_, at, piece, SYNC_FILE_RANGE_WRITE) == 0 ? 0 : errno;
    // The piece before is on its way since the last call: waited for, it
    // gives its pages back, and its errors are this write's.
    if (failed == 0 && at >= piece) {
      constexpr unsigned kWait =
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
      failed = ::sync_file_range(fd_, at - piece, piece, kWait) == 0 ? 0 : errno;
      if (failed == 0) ::posix_fadvise(fd_, at - piece, piece, POSIX_FADV_DONTNEED);
    }
    if (failed != 0 && IsWriteFailure(failed))
      error_ = failed;
    else if (failed != 0)
      writeBehind_ = false;
    started_ += kWriteBehind;
  }
}

bool SAtomicFile::SWriter::Drain() {
  if (fd_ < 0) return false;
  const std::size_t held = static_cast<std::size_t>(pptr() - pbase());
  if (held == 0) return error_ == 0;
  const bool written = WriteOut(pbase(), held, nullptr, 0);
  setp(buffer_.get(), buffer_.get() + size_);
  return written;
}

SAtomicFile::SWriter::int_type SAtomicFile::SWriter::overflow(int_type c) {
  if (!Drain()) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize SAtomicFile::SWriter::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  const auto count = static_cast<std::size_t>(n);
  const auto room = static_cast<std::size_t>(epptr() - pptr());
  if (count <= room) {
    std::memcpy(pptr(), s, count);
    pbump(static_cast<int>(count));
    return n;
  }
  // What does not fit goes out with what is held, in one write.
  if (count >= size_ / 2) {
    const std::size_t held = static_cast<std::size_t>(pptr() - pbase());
    const bool written = WriteOut(pbase(), held, s, count);
    setp(buffer_.get(), buffer_.get() + size_);
    return written ? n : 0;
  }
  std::memcpy(pptr(), s, room);
  pbump(static_cast<int>(room));
  if (!Drain()) return 0;
  std::memcpy(pptr(), s + room, count - room);
  pbump(static_cast<int>(count - room));
  return n;
}

int SAtomicFile::SWriter::sync() { return Drain() ? 0 : -1; }

SAtomicFile::SWriter::pos_type SAtomicFile::SWriter::seekoff(off_type off,
                                                             std::ios_base::seekdir dir,
                                                             std::ios_base::openmode which) {
  const pos_type failed(off_type(-1));
  if ((which & std::ios_base::out) == 0 || fd_ < 0) return failed;
  // Where the stream is: what was written and what is held.
  if (dir == std::ios_base::cur && off == 0)
    return pos_type(static_cast<off_type>(at_) + (pptr() - pbase()));
  if (!Drain()) return failed;
  // Written out of order, the bytes' sum is not the file's.
  inOrder_ = false;
  const off_type base = dir == std::ios_base::beg   ? 0
                        : dir == std::ios_base::cur ? static_cast<off_type>(at_)
                                                    : static_cast<off_type>(written_);
  if (base + off < 0 || ::lseek(fd_, base + off, SEEK_SET) < 0) return failed;
  at_ = static_cast<uint64_t>(base + off);
  return pos_type(base + off);
}

SAtomicFile::SWriter::pos_type SAtomicFile::SWriter::seekpos(pos_type pos,
                                                             std::ios_base::openmode which) {
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

bool SAtomicFile::SWriter::Close(bool sync) {
  if (fd_ < 0) return false;
  bool ok = Drain();
  if (ok && sync && ::fsync(fd_) != 0 && errno != EINVAL) {
    error_ = errno;
    ok = false;
  }
  const int fd = fd_;
  fd_ = -1;
  setp(nullptr, nullptr);
  if (::close(fd) != 0 && ok && errno != EINTR) {
    error_ = errno;
    ok = false;
  }
  return ok;
}

// ---------------------------------------------------------------------------
// SAtomicFile

uint32_t SAtomicFile::NewTag() {
  static std::mutex mutex;  // guards the recent tags
  static std::set<uint32_t> recent;
  for (;;) {
    uint32_t tag = 0;
    if (auto source = gTagSource.load())
      tag = source();
    else if (::getrandom(&tag, sizeof tag, 0) != static_cast<ssize_t>(sizeof tag))
      tag = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            static_cast<uint32_t>(::getpid());
    std::lock_guard lock(mutex);
    if (tag != 0 && FirstTelling(recent, tag)) return tag;
  }
}

void SAtomicFile::KeepChecksum() { writer_.KeepChecksum(); }

std::optional<uint32_t> SAtomicFile::Checksum() {
  if (!out_.flush()) return std::nullopt;
  return writer_.Checksum();
}

SAtomicFile::SAtomicFile(std::string path, std::size_t bufferSize, uint32_t tag, ESaveName mode)
    : path_(std::move(path)), newName_(mode == ESaveName::New), tag_(tag ? tag : NewTag()) {
  // A name the program chose is never a link to follow.
  targetPath_ = newName_ ? path_ : ResolveLink(path_);
  const std::string dir = DirectoryOf(targetPath_);
  targetName_ = BaseNameOf(targetPath_);
  std::string refused;
  dirFd_ = OpenFolderChecked(dir, &refused);
  if (dirFd_ < 0 && refused.empty()) {
    Fail("Can't create ", errno);
    done_ = true;
    return;
  }
  if (dirFd_ >= 0 && targetName_.empty()) {
    Fail("Can't create ", EISDIR);
    done_ = true;
    return;
  }
  if (const std::string why = refused.empty() ? FolderRefusalAt(dirFd_, dir) : refused;
      !why.empty()) {
    reason_ = why;
    error_ = "Can't create " + path_ + ": " + why;
    done_ = true;
    return;
  }
  if (FirstOfItsSaveIn(dir, tag_)) SweepStaleTemporariesAt(dirFd_, dir);
  // Created exclusively and never through a link, so that nothing else ever
  // gets written under the temporary name; a name someone put there draws
  // another tag when this file chose its own. It takes the mode of the file
  // it replaces where the file system keeps modes.
  int fd = -1;
  for (int draw = 0;; ++draw) {
    tempName_ = targetName_ + TempSuffix(OwnOwner(), tag_);
    fd = ::openat(dirFd_, tempName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0666);
    // A file of a pair draws alone; the commit brings the pair onto one tag.
    if (fd >= 0 || errno != EEXIST || draw >= 8) break;
    tag_ = NewTag();
  }
  tempPath_ = targetPath_ + TempSuffix(OwnOwner(), tag_);
  if (fd < 0) {
    Fail("Can't create ", errno);
    done_ = true;
    return;
  }
  SaveStep(path_);
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
  if (StatAt(dirFd_, targetName_, st) && S_ISREG(st.st_mode) &&
      ChangeMode(fd, st.st_mode & 07777) != 0 && errno != ENOSYS && errno != EPERM &&
      errno != EOPNOTSUPP) {
    const int err = errno;
    ::close(fd);
    Fail("Can't create ", err);
    Discard();
    return;
  }
  writer_.Open(fd, bufferSize > 0 ? bufferSize : kSmallBuffer);
}

SAtomicFile::~SAtomicFile() {
  if (!done_) Discard();
  if (dirFd_ >= 0) ::close(dirFd_);
}

void SAtomicFile::Fail(const char* what, int err) {
  reason_ = std::strerror(err ? err : EIO);
  error_ = what + path_ + ": " + reason_;
}

void SAtomicFile::FailWrite() {
  const int err = writer_.Error() ? writer_.Error() : errno;
  if (error_.empty()) Fail("Can't write ", err);
  Discard();
}

void SAtomicFile::Discard() {
  writer_.Abandon();
  if (!done_ && dirFd_ >= 0) ::unlinkat(dirFd_, tempName_.c_str(), 0);
  done_ = true;
}

bool SAtomicFile::MakeDurable() { return Close(true); }

bool SAtomicFile::CommitWithoutSync() { return Close(false) && Publish(); }

bool SAtomicFile::Close(bool sync) {
  if (done_) return false;
  if (durable_) return true;
  if (!writer_.IsOpen()) {
    Discard();
    return false;
  }
  // A stream that failed wrote nothing more; its reason is the writer's.
  if (!out_.good()) {
    Fail("Can't write ", writer_.Error());
    Discard();
    return false;
  }
  // The data reach the disk before the name points at them; a disk that
  // cannot take them is a failed write.
  if (!writer_.Close(sync)) {
    Fail("Can't write ", writer_.Error());
    Discard();
    return false;
  }
  durable_ = true;
  return true;
}

bool SAtomicFile::Publish() {
  if (done_ || !durable_) return false;
  int failed = 0;
  if (newName_) {
    // Whatever holds the name now (a file, another user's link) stays.
    if (::renameat2(dirFd_, tempName_.c_str(), dirFd_, targetName_.c_str(), RENAME_NOREPLACE) !=
        0) {
      failed = errno;
      // A file system without it: a hard link makes the name as exclusively.
      if ((failed == EINVAL || failed == ENOSYS) &&
          ::linkat(dirFd_, tempName_.c_str(), dirFd_, targetName_.c_str(), 0) == 0) {
        ::unlinkat(dirFd_, tempName_.c_str(), 0);
        failed = 0;
      } else if (failed == EINVAL || failed == ENOSYS) {
        failed = errno;
      }
    }
    if (failed == EEXIST) taken_ = true;
  } else if (const int err = StepFailure(EFileStepForTest::Rename); err != 0) {
    failed = err;
  } else if (::renameat(dirFd_, tempName_.c_str(), dirFd_, targetName_.c_str()) != 0) {
    failed = errno;
  }
  if (failed != 0) {
    // The temporary stays until Discard (or the destructor): a commit of
    // several files may still need it.
    Fail(taken_ ? "Can't create " : "Can't replace ", failed);
    struct stat st {};
    // A sticky folder lets only an entry's owner replace it: say whose it is.
    if ((failed == EPERM || failed == EACCES) && StatAt(dirFd_, targetName_, st) &&
        st.st_uid != ::geteuid()) {
      reason_ = S_ISLNK(st.st_mode)
                    ? "it is a symbolic link of user " + UserText(st.st_uid) + " to '" +
                          LinkTarget(dirFd_, targetName_) +
                          "', which this program neither follows nor may replace"
                    : std::string("it is ") + KindOf(st) + " of user " + UserText(st.st_uid) +
                          ", which only its owner may replace";
      error_ = (taken_ ? "Can't create " : "Can't replace ") + path_ + ": " + reason_;
    }
    return false;
  }
  done_ = true;
  return true;
}

bool SAtomicFile::MoveToTag(uint32_t tag) {
  if (done_ || dirFd_ < 0) return false;
  const std::string suffix = TempSuffix(OwnOwner(), tag);
  const std::string name = targetName_ + suffix;
  if (::renameat2(dirFd_, tempName_.c_str(), dirFd_, name.c_str(), RENAME_NOREPLACE) != 0)
    return false;
  tempName_ = name;
  tempPath_ = targetPath_ + suffix;
  tag_ = tag;
  return true;
}

void SAtomicFile::LeaveToJournal() {
  writer_.Abandon();
  done_ = true;
}

bool SAtomicFile::Commit() {
  SAtomicFile* self = this;
  return CommitGroup(&self, 1, nullptr);
}

bool CommitTogether(std::initializer_list<SAtomicFile*> files, std::string* error) {
  return CommitGroup(files.begin(), files.size(), error);
}

bool CommitTogether(const std::vector<SAtomicFile*>& files, std::string* error) {
  return CommitGroup(files.data(), files.size(), error);
}

int CompleteInterruptedCommits(const std::string& dir) {
  const std::string folder = dir.empty() ? std::string(".") : dir;
  const SDirectory directory(folder);
  return directory.Fd() < 0 ? 0 : CompleteInterruptedCommitsAt(directory.Fd(), folder);
}

int SweepStaleTemporaries(const std::string& dir) {
  const std::string folder = dir.empty() ? std::string(".") : dir;
  const SDirectory directory(folder);
  return directory.Fd() < 0 ? 0 : SweepStaleTemporariesAt(directory.Fd(), folder);
}

bool SaveNameFree(const std::string& path, std::string* why) {
  const std::string dir = DirectoryOf(path);
  const std::string name = BaseNameOf(path);
  const SDirectory directory(dir);
  if (directory.Fd() < 0) return true;  // made with the folder, or refused when written
  struct stat st {};
  if (StatAt(directory.Fd(), name, st)) {
    if (why) *why = "'" + path + "' exists";
    return false;
  }
  const std::string lockName = LockNameOf(StemOf(name));
  if (!StatAt(directory.Fd(), lockName, st)) return true;
  const std::string lockPath = (fs::path(dir) / lockName).string();
  if (!IsOwnRegular(st)) {
    if (why)
      *why = "its lock name '" + lockPath + "' holds " +
             (S_ISREG(st.st_mode) ? std::string("another user's file") : KindOf(st));
    return false;
  }
  const int fd = LockPairAt(directory.Fd(), lockName, 0);
  if (fd < 0) {
    if (why) *why = "'" + lockPath + "' is held by another process";
    return false;
  }
  UnlockPairAt(directory.Fd(), lockName, fd);
  return true;
}

std::string FolderRefusal(const std::string& dir) {
  const SDirectory directory(dir.empty() ? std::string(".") : dir);
  return directory.Fd() < 0 ? std::string() : FolderRefusalAt(directory.Fd(), dir);
}

void TrustSaveRoot(const std::string& root) {
  const std::string normal = AbsoluteNormal(root);
  std::lock_guard lock(gRootsMutex);
  gRoots.insert(normal);
}

std::string OpenOwnFolderAt(int parentFd, const std::string& name, const std::string& shown,
                            int& fd) {
  fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int err = errno;
  struct stat st {};
  if (fd < 0) {
    if (!StatAt(parentFd, name, st)) {
      errno = err;
      return {};
    }
    errno = err;
    if (S_ISLNK(st.st_mode))
      return "the folder '" + shown + "' is a symbolic link of user " + UserText(st.st_uid) +
             " to '" + LinkTarget(parentFd, name) + "', which is not followed";
    if (!S_ISDIR(st.st_mode)) return "'" + shown + "' is " + KindOf(st) + ", not a folder";
    return {};
  }
  if (::fstat(fd, &st) == 0 && st.st_uid != ::geteuid()) {
    ::close(fd);
    fd = -1;
    errno = EPERM;
    return "the folder '" + shown + "' belongs to another user, " + UserText(st.st_uid);
  }
  return {};
}

int OpenSaveFolder(const std::string& dir, std::string* refusal) {
  const std::string folder = dir.empty() ? std::string(".") : dir;
  std::string why;
  const int fd = OpenFolderChecked(folder, &why);
  if (fd >= 0) why = FolderRefusalAt(fd, folder);
  if (why.empty()) return fd;
  if (fd >= 0) ::close(fd);
  if (refusal) *refusal = why;
  errno = EPERM;
  return -1;
}

bool NamedByUnfinishedCommit(const std::string& path) {
  const std::string target = ResolveLink(path);
  const std::string dir = DirectoryOf(target);
  const std::string name = BaseNameOf(target);
  const SDirectory directory(dir);
  if (directory.Fd() < 0) return false;
  for (const SJournalName& id : JournalsIn(directory.Fd(), dir)) {
    if (StemOf(id.first) != StemOf(name)) continue;
    SJournal j = LoadJournal(directory.Fd(), dir, id);
    if (j.state != EJournalText::Whole) continue;
    for (const SJournalEntry& e : j.entries)
      if (e.name == name) return true;
  }
  return false;
}

EJournalText ParseJournalText(std::string_view text, std::string_view first, bool undo,
                              std::vector<SJournalEntry>& entries) {
  entries.clear();
  const std::string_view head = undo ? kUndoHead : kJournalHead;
  const std::string_view stem = StemOf(first);
  if (!IsPairName(first, stem)) return EJournalText::Refused;
  size_t at = 0;
  bool ended = false;
  for (size_t line = 0; at < text.size(); ++line) {
    const size_t end = text.find('\n', at);
    // A line without its end was being written when the process stopped.
    if (end == std::string_view::npos)
      return ended ? EJournalText::Refused : EJournalText::Unfinished;
    const std::string_view l = text.substr(at, end - at);
    at = end + 1;
    if (ended) return EJournalText::Refused;  // nothing follows the end
    if (line == 0) {
      if (l != head) return EJournalText::Refused;
      continue;
    }
    if (l == kJournalEnd) {
      ended = true;
      continue;
    }
    // "<code> <name> <device> <inode>"
    const size_t s3 = l.rfind(' ');
    const size_t s2 = s3 == std::string_view::npos || s3 == 0 ? s3 : l.rfind(' ', s3 - 1);
    if (l.size() < 2 || l[1] != ' ' || s2 == std::string_view::npos || s2 < 2)
      return EJournalText::Refused;
    SJournalEntry e;
    e.code = l[0];
    e.name = std::string(l.substr(2, s2 - 2));
    const bool codeFits =
        undo ? (e.code == kRestoreLine || e.code == kRemoveLine)
             : (e.code == kBackedUpLine || e.code == kNewLine || e.code == kForwardLine);
    if (!codeFits || !IsPairName(e.name, stem) ||
        !ParseWhole(l.substr(s2 + 1, s3 - s2 - 1), e.device) ||
        !ParseWhole(l.substr(s3 + 1), e.inode))
      return EJournalText::Refused;
    // The journal's own file comes first, and no file twice.
    if (entries.empty() && e.name != first) return EJournalText::Refused;
    if (std::any_of(entries.begin(), entries.end(),
                    [&](const SJournalEntry& o) { return o.name == e.name; }) ||
        entries.size() >= kMaxJournalEntries)
      return EJournalText::Refused;
    entries.push_back(std::move(e));
  }
  if (!ended) return EJournalText::Unfinished;
  return entries.empty() ? EJournalText::Refused : EJournalText::Whole;
}

SPairLock::SPairLock(const std::string& path, int waitMs) {
  const std::string target = ResolveLink(path);
  dirFd_ = OpenDirectory(DirectoryOf(target));
  if (dirFd_ < 0) return;
  name_ = LockNameOf(StemOf(BaseNameOf(target)));
  fd_ = LockPairAt(dirFd_, name_, waitMs);
  busy_ = fd_ < 0 && errno == EWOULDBLOCK;
}

SPairLock::~SPairLock() {
  UnlockPairAt(dirFd_, name_, fd_);
  if (dirFd_ >= 0) ::close(dirFd_);
}

void SetAtomicFileHostForTest(uint32_t host) { gHostOverride = host; }

void SetCommitPauseForTest(void (*pause)(const std::string& first)) { gCommitPause = pause; }

void SetSaveStepForTest(void (*step)(const std::string& path)) { gSaveStep = step; }

void SetTagSourceForTest(uint32_t (*source)()) { gTagSource = source; }

void SetFileStepFailureForTest(EFileStepForTest step, int err) {
  gStepFailure[static_cast<int>(step)] = err;
}

bool WriteFileAtomically(const std::string& path, std::string_view text, std::string* reason,
                         bool sync) {
  SAtomicFile file(path, 0);
  if (file.IsOpen()) file.Stream().write(text.data(), static_cast<std::streamsize>(text.size()));
  if (sync ? file.Commit() : file.CommitWithoutSync()) return true;
  if (reason) *reason = file.Reason();
  return false;
}
