// Names: a pair's stem, temporaries' names and who made them, the pair's lock.
#include "core/save/save_internal.h"

namespace save_internal {
namespace {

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

}  // namespace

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

// "<name>.~ID-N" followed by ext (a journal: "<name>.~ID-N.commit"): the
// owner, the tag and the name; false for any other name.
bool ParseTempName(std::string_view name, std::string_view ext, SOwner& owner, uint32_t& tag,
                   std::string_view* base) {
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

// --- the pair's lock --------------------------------------------------------

std::string LockNameOf(std::string_view stem) { return std::string(stem) + std::string(kLockName); }

// Takes the exclusive lock of a pair ("<stem>.~lock", created when missing),
// waiting up to waitMs. The descriptor, or -1 with errno (EWOULDBLOCK: held
// by another commit; EEXIST: the name holds no lock file, and *planted says
// what). The file is removed when the lock is given back; a lock taken on a
// file that was removed meanwhile is taken again.
int LockPairAt(int dirFd, const std::string& lockName, int waitMs, const char** planted) {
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

}  // namespace save_internal

using namespace save_internal;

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

SPairLock::SPairLock(const std::string& path, int waitMs) {
  const std::string target = ResolveLink(path);
  dirFd_ = OpenFolderChecked(DirectoryOf(target), nullptr);
  if (dirFd_ < 0) return;
  name_ = LockNameOf(StemOf(BaseNameOf(target)));
  fd_ = LockPairAt(dirFd_, name_, waitMs);
  busy_ = fd_ < 0 && errno == EWOULDBLOCK;
}

SPairLock::~SPairLock() {
  UnlockPairAt(dirFd_, name_, fd_);
  if (dirFd_ >= 0) ::close(dirFd_);
}
