#include "core/atomic_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::atomic<uint32_t> gTempCounter{0};

// Journals this process is committing right now: a journal of this process
// that is not among them was left by a commit that could not finish.
std::mutex gActiveJournalsMutex;  // guards gActiveJournals
std::set<std::string> gActiveJournals;

bool IsActiveJournal(const std::string& journal) {
  std::lock_guard lock(gActiveJournalsMutex);
  return gActiveJournals.contains(journal);
}

class SActiveJournal {
public:
  explicit SActiveJournal(std::string journal) : journal_(std::move(journal)) {
    std::lock_guard lock(gActiveJournalsMutex);
    gActiveJournals.insert(journal_);
  }
  ~SActiveJournal() {
    std::lock_guard lock(gActiveJournalsMutex);
    gActiveJournals.erase(journal_);
  }
  SActiveJournal(const SActiveJournal&) = delete;
  SActiveJournal& operator=(const SActiveJournal&) = delete;

private:
  std::string journal_;
};

constexpr std::string_view kTempMark = ".~";
constexpr std::string_view kJournalExt = ".commit";
constexpr std::string_view kJournalHead = "morvask-commit 1";
constexpr std::string_view kJournalEnd = "end";
// A commit that failed after some renames is undone from this journal
// ("<first>.~PID-N.undo"): each line a code and a target.
constexpr std::string_view kUndoExt = ".undo";
constexpr std::string_view kUndoHead = "morvask-undo 1";
constexpr char kRestoreLine = 'R';  // the earlier version comes back from its backup
constexpr char kRemoveLine = 'D';   // there was none: the new file goes
// The earlier version of a file that is replaced before the last one.
constexpr std::string_view kBackupExt = ".old";

std::string ResolveLink(const std::string& path) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return path;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  return ec ? path : resolved.string();
}

std::string TempSuffix(long pid, uint32_t tag) {
  return std::string(kTempMark) + std::to_string(pid) + "-" + std::to_string(tag);
}

std::string DirectoryOf(const std::string& path) {
  const std::string dir = fs::path(path).parent_path().string();
  return dir.empty() ? std::string(".") : dir;
}

void SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the names' durability, not the data's
  ::close(fd);
}

// Syncs each distinct folder once.
void SyncDirectories(SAtomicFile* const* files, size_t count) {
  std::vector<std::string> dirs;
  for (size_t i = 0; i < count; ++i) {
    std::string dir = DirectoryOf(files[i]->TargetPath());
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  }
  for (const std::string& dir : dirs) SyncDirectory(dir);
}

// Write-back the file system does not offer is left to the final sync; any
// other failure is a failed write (the wait took the error, so the final
// sync would not report it again).
bool IsWriteFailure(int err) {
  return err != EINVAL && err != ESPIPE && err != ENOSYS && err != EOPNOTSUPP;
}

// A process that is gone; this process and one we may not signal are alive.
bool ProcessGone(long pid) {
  if (pid <= 0) return false;
  if (pid == static_cast<long>(::getpid())) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// "<name>.~PID-N" followed by ext (a journal: "<name>.~PID-N.commit"): the
// process and the tag; false for any other name.
bool ParseTempName(std::string_view name, std::string_view ext, long& pid, uint32_t& tag) {
  if (!ext.empty()) {
    if (name.size() <= ext.size() || !name.ends_with(ext)) return false;
    name.remove_suffix(ext.size());
  }
  const size_t mark = name.rfind(kTempMark);
  if (mark == std::string_view::npos || mark == 0) return false;
  const std::string_view rest = name.substr(mark + kTempMark.size());
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 >= rest.size()) return false;
  const char* p = rest.data();
  auto r1 = std::from_chars(p, p + dash, pid);
  auto r2 = std::from_chars(p + dash + 1, p + rest.size(), tag);
  return r1.ec == std::errc() && r1.ptr == p + dash && r2.ec == std::errc() &&
         r2.ptr == p + rest.size();
}

// The targets a complete journal names; empty when it is not complete (it
// was still being written, so nothing was renamed yet).
std::vector<std::string> ReadJournal(const fs::path& journal,
                                     std::string_view head = kJournalHead) {
  std::ifstream in(journal, std::ios::binary);
  std::vector<std::string> targets;
  std::string line;
  if (!std::getline(in, line) || line != head) return {};
  while (std::getline(in, line)) {
    if (line == kJournalEnd) return targets;
    targets.push_back(line);
  }
  return {};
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

// Writes a journal whole: created exclusively, synced, its folder synced.
// 0, or the errno of the failure (the journal is gone then); created says
// whether the file could be made at all.
int WriteJournal(const std::string& path, const std::string& text, bool& created) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  created = fd >= 0;
  if (fd < 0) return errno ? errno : EIO;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       (::fsync(fd) == 0 || errno == EINVAL);
  const int err = written ? 0 : (errno ? errno : EIO);
  ::close(fd);
  if (!written) {
    ::unlink(path.c_str());
    return err;
  }
  SyncDirectory(DirectoryOf(path));
  return 0;
}

// Hard links to the versions that the files before the last one replace,
// so that a rename failing after them can put those back ("<temp>.old").
// None for a file that had no earlier version. False when one could not be
// made: such a commit can only go forward.
bool LinkBackups(SAtomicFile* const* files, size_t count, const std::string& suffix) {
  for (size_t i = 0; i + 1 < count; ++i) {
    const std::string& target = files[i]->TargetPath();
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    const std::string backup = target + suffix + std::string(kBackupExt);
    if (::link(target.c_str(), backup.c_str()) != 0) return false;
  }
  return true;
}

void RemoveBackups(const std::vector<std::string>& targets, const std::string& suffix) {
  for (const std::string& target : targets)
    ::unlink((target + suffix + std::string(kBackupExt)).c_str());
}

// Carries out an undo journal's lines: each earlier version back from its
// backup, a file that had none removed. Done again after a stop half way, it
// changes nothing more. True when every line is done.
bool CarryOutUndo(const std::vector<std::string>& lines, const std::string& suffix,
                  std::string* failure = nullptr) {
  bool done = true;
  for (const std::string& line : lines) {
    if (line.size() < 3 || line[1] != ' ') continue;
    const std::string target = line.substr(2);
    int err = 0;
    if (line[0] == kRestoreLine) {
      const std::string backup = target + suffix + std::string(kBackupExt);
      if (::access(backup.c_str(), F_OK) == 0 && std::rename(backup.c_str(), target.c_str()) != 0)
        err = errno;
    } else if (line[0] == kRemoveLine && ::unlink(target.c_str()) != 0 && errno != ENOENT) {
      err = errno;
    }
    if (err == 0) continue;
    if (done && failure)
      *failure = "Can't put back " + target + ": " + std::strerror(err) +
                 "; the earlier version is kept as " + target + suffix + std::string(kBackupExt);
    done = false;
  }
  return done;
}

// The first `published` files are in place and the next one failed: the
// undo journal is written before the commit's own goes, so a process
// stopped half way is undone, never completed, by the next one. False when
// the undo journal could not be written (nothing was undone).
bool UndoPublished(SAtomicFile* const* files, size_t published, const std::string& suffix,
                   std::string* failure) {
  const std::string base = files[0]->TempPath();
  std::vector<std::string> lines;
  std::string text = std::string(kUndoHead) + "\n";
  for (size_t i = 0; i < published; ++i) {
    const std::string& target = files[i]->TargetPath();
    const bool backedUp = ::access((target + suffix + std::string(kBackupExt)).c_str(), F_OK) == 0;
    lines.push_back(std::string(1, backedUp ? kRestoreLine : kRemoveLine) + " " + target);
    text += lines.back() + "\n";
  }
  text += std::string(kJournalEnd) + "\n";
  const std::string undo = base + std::string(kUndoExt);
  const SActiveJournal active(undo);
  bool created = false;
  if (WriteJournal(undo, text, created) != 0) return false;
  ::unlink((base + std::string(kJournalExt)).c_str());
  const bool undone = CarryOutUndo(lines, suffix, failure);
  SyncDirectories(files, published);
  if (undone) ::unlink(undo.c_str());
  return true;
}

// The journal names every file before the first rename: a process stopped
// between two renames leaves it, and the next one finishes the renames.
// journal stays empty when there is none (a name it cannot hold, a folder
// that takes no new file); false when it could not be written whole.
bool JournalCommit(SAtomicFile* const* files, size_t count, std::string& journal,
                   std::string* error) {
  const SAtomicFile& first = *files[0];
  std::string text = std::string(kJournalHead) + "\n";
  for (size_t i = 0; i < count; ++i) {
    const std::string& target = files[i]->TargetPath();
    if (target.find('\n') != std::string::npos) return true;
    text += target + "\n";
  }
  text += std::string(kJournalEnd) + "\n";
  const std::string path = first.TempPath() + std::string(kJournalExt);
  bool created = false;
  if (const int err = WriteJournal(path, text, created); err != 0) {
    if (!created) return true;
    if (error) *error = "Can't write " + first.Path() + ": " + std::strerror(err);
    return false;
  }
  journal = path;
  return true;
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

  const SAtomicFile& first = *files[0];
  const std::string suffix = first.TempPath().substr(first.TargetPath().size());
  std::vector<std::string> targets;
  for (size_t i = 0; i < count; ++i) targets.push_back(files[i]->TargetPath());
  std::string journal;
  const SActiveJournal active(first.TempPath() + std::string(kJournalExt));
  if (!JournalCommit(files, count, journal, error)) return failAll({});
  const bool revertible = LinkBackups(files, count, suffix);
  size_t published = 0;
  while (published < count && files[published]->Publish()) ++published;
  SyncDirectories(files, count);
  const std::string why = published < count ? files[published]->Error() : std::string();
  if (published == count || published == 0) {
    if (!journal.empty()) ::unlink(journal.c_str());
    RemoveBackups(targets, suffix);
    return published == count ? true : failAll(why);
  }
  // Not saved: the files already in place go back to their earlier versions.
  std::string failure;
  if (revertible && UndoPublished(files, published, suffix, &failure)) {
    RemoveBackups({targets.begin() + static_cast<std::ptrdiff_t>(published), targets.end()},
                  suffix);
    failAll(why);
    if (error && !failure.empty()) *error += ". " + failure;
    return false;
  }
  if (journal.empty()) return failAll(why);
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

bool SAtomicFile::SWriter::WriteOut(const char* a, std::size_t an, const char* b, std::size_t bn) {
  if (error_ != 0 || fd_ < 0) return false;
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

uint32_t SAtomicFile::NewTag() { return ++gTempCounter; }

SAtomicFile::SAtomicFile(std::string path, std::size_t bufferSize, uint32_t tag)
    : path_(std::move(path)), targetPath_(ResolveLink(path_)), tag_(tag ? tag : NewTag()) {
  const std::string dir = DirectoryOf(targetPath_);
  if (FirstOfItsSaveIn(dir, tag_)) SweepStaleTemporaries(dir);
  tempPath_ = targetPath_ + TempSuffix(static_cast<long>(::getpid()), tag_);
  // Created exclusively, so that nothing else ever gets overwritten under
  // the temporary name; it takes the mode of the file it replaces.
  const int fd = ::open(tempPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    Fail("Can't create ", errno);
    done_ = true;
    return;
  }
  struct stat st {};
  if (::stat(targetPath_.c_str(), &st) == 0 && ::fchmod(fd, st.st_mode & 07777) != 0) {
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
  if (!done_) ::unlink(tempPath_.c_str());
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
  if (std::rename(tempPath_.c_str(), targetPath_.c_str()) != 0) {
    // The temporary stays until Discard (or the destructor): a commit of
    // several files may still need it.
    Fail("Can't replace ", errno);
    return false;
  }
  done_ = true;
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

namespace {

struct SJournalName {
  fs::path path;
  long pid = 0;
  uint32_t tag = 0;
  bool undo = false;
};

// The journals of dir, forward and undo; left only those whose commit is
// over (its process gone, or this process's given up) when unfinished.
std::vector<SJournalName> JournalsIn(const std::string& dir, bool leftOnly) {
  std::vector<SJournalName> journals;
  std::error_code ec;
  for (fs::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    SJournalName j{it->path()};
    const std::string name = j.path.filename().string();
    j.undo = ParseTempName(name, kUndoExt, j.pid, j.tag);
    if (!j.undo && !ParseTempName(name, kJournalExt, j.pid, j.tag)) continue;
    // This process's own journal counts once its commit has given up on it.
    const bool own = j.pid == static_cast<long>(::getpid());
    if (leftOnly && !(own ? !IsActiveJournal(j.path.string()) : ProcessGone(j.pid))) continue;
    journals.push_back(std::move(j));
  }
  // An undo comes first: the commit it undoes is then not completed.
  std::stable_partition(journals.begin(), journals.end(),
                        [](const SJournalName& j) { return j.undo; });
  return journals;
}

fs::path SiblingJournal(const SJournalName& j, bool undo) {
  std::string name = j.path.string();
  name.resize(name.size() - (j.undo ? kUndoExt.size() : kJournalExt.size()));
  return name + std::string(undo ? kUndoExt : kJournalExt);
}

}  // namespace

int CompleteInterruptedCommits(const std::string& dir) {
  int done = 0;
  for (const SJournalName& journal : JournalsIn(dir, true)) {
    const std::string suffix = TempSuffix(journal.pid, journal.tag);
    if (journal.undo) {
      const std::vector<std::string> lines = ReadJournal(journal.path, kUndoHead);
      // A half undo journal undid nothing: the commit's own still stands.
      if (!lines.empty()) {
        ::unlink(SiblingJournal(journal, false).c_str());
        if (!CarryOutUndo(lines, suffix)) continue;
        done += static_cast<int>(lines.size());
      }
      ::unlink(journal.path.c_str());
      continue;
    }
    if (::access(SiblingJournal(journal, true).c_str(), F_OK) == 0) continue;
    const std::vector<std::string> targets = ReadJournal(journal.path);
    bool finished = true;
    for (const std::string& target : targets) {
      const std::string temp = target + suffix;
      if (::access(temp.c_str(), F_OK) != 0) continue;  // already renamed
      if (std::rename(temp.c_str(), target.c_str()) == 0)
        ++done;
      else
        finished = false;
    }
    // Kept until every file is in place, so that a later try finishes it.
    if (!finished) continue;
    RemoveBackups(targets, suffix);
    ::unlink(journal.path.c_str());
  }
  return done;
}

int SweepStaleTemporaries(const std::string& dir) {
  CompleteInterruptedCommits(dir);
  // What a journal still names (its temporaries, the backups an undo needs)
  // stays while the journal does.
  std::set<std::pair<long, uint32_t>> named;
  for (const SJournalName& journal : JournalsIn(dir, false))
    named.emplace(journal.pid, journal.tag);
  std::error_code ec;
  int removed = 0;
  for (fs::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    long pid = 0;
    uint32_t tag = 0;
    const std::string name = it->path().filename().string();
    if (!ParseTempName(name, {}, pid, tag) && !ParseTempName(name, kBackupExt, pid, tag)) continue;
    if (!ProcessGone(pid) || named.contains({pid, tag})) continue;
    std::error_code typeError;
    if (it->is_directory(typeError)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

bool NamedByUnfinishedCommit(const std::string& path) {
  std::error_code ec;
  const fs::path wanted = fs::weakly_canonical(path, ec);
  if (ec) return false;
  for (const SJournalName& journal : JournalsIn(DirectoryOf(path), false)) {
    if (IsActiveJournal(journal.path.string())) continue;
    for (std::string target : ReadJournal(journal.path, journal.undo ? kUndoHead : kJournalHead)) {
      if (journal.undo) target.erase(0, 2);  // the line's code
      std::error_code targetError;
      if (fs::weakly_canonical(target, targetError) == wanted && !targetError) return true;
    }
  }
  return false;
}

bool WriteFileAtomically(const std::string& path, std::string_view text, std::string* reason,
                         bool sync) {
  SAtomicFile file(path, 0);
  if (file.IsOpen()) file.Stream().write(text.data(), static_cast<std::streamsize>(text.size()));
  if (sync ? file.Commit() : file.CommitWithoutSync()) return true;
  if (reason) *reason = file.Reason();
  return false;
}
