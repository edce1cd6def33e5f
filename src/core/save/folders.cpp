// Folders, trusted only as far as checked, and the files found in them.
#include "core/save/save_internal.h"

namespace save_internal {
namespace {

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

}  // namespace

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

// A folder refused below the lab's folder, once per process for each
// reason: the lab learns why nothing was done there.
void LogRefusedFolder(const std::string& dir, const std::string& why, const char* what) {
  static std::mutex mutex;  // guards the refusals told of
  static std::set<std::pair<std::string, std::string>> told;
  {
    std::lock_guard lock(mutex);
    if (!FirstTelling(told, std::make_pair(dir, why))) return;
  }
  SMailBox::Printf(ServerLog, kLogSource, mlNotice, "Nothing in '%s' is %s: %s.", dir.c_str(), what,
                   why.c_str());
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
int SyncDirectoryFd(int dirFd, bool afterRenames) {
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

int OpenDirectory(const std::string& dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool BelowTrustedRoot(const std::string& dir) {
  std::string root;
  std::vector<std::string> below;
  return UnderRoot(dir, root, below);
}

// " (reached through the symbolic link ...)" for the first link on the way
// to dir, or empty: a refusal names what the lab may not see in the path.
std::string LinkOnTheWay(const std::string& dir) {
  fs::path prefix;
  for (const fs::path& part : fs::path(AbsoluteNormal(dir))) {
    prefix /= part;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    return " (reached through the symbolic link '" + prefix.string() + "' of user " +
           UserText(st.st_uid) + " to '" + LinkTarget(AT_FDCWD, prefix.string()) + "')";
  }
  return {};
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
  return "the folder '" + dir + "'" + LinkOnTheWay(dir) + " belongs to another user, " +
         UserText(st.st_uid) + ", and others may write in it";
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

}  // namespace save_internal

using namespace save_internal;

std::string FolderRefusal(const std::string& dir) {
  const SDirectory directory(dir.empty() ? std::string(".") : dir);
  if (!directory.Refusal().empty()) return directory.Refusal();
  return directory.Fd() < 0 ? std::string() : FolderRefusalAt(directory.Fd(), dir);
}

std::string TrustedPathRefusal(const std::string& dir) {
  return SDirectory(dir.empty() ? std::string(".") : dir).Refusal();
}

void TrustSaveRoot(const std::string& root) {
  if (root.empty()) return;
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
    // Root is trusted above the lab's folder, not below it: a folder there
    // is the program's user's or refused, and the lab is told whose it is.
    if (st.st_uid == 0)
      return "the folder '" + shown + "' belongs to root, not to " + UserText(::geteuid()) +
             ", who runs this program";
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
