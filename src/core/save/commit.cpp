// SAtomicFile and the commit of one file or a pair: one free tag, backups,
// the journal, the renames.
#include "core/save/save_internal.h"

namespace save_internal {
namespace {

// fchmod, or the failure a test makes it give.
int ChangeMode(int fd, mode_t mode) {
  if (const int err = StepFailure(EFileStepForTest::ChangeMode)) {
    errno = err;
    return -1;
  }
  return ::fchmod(fd, mode);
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

// Why the pair's lock was not had.
std::string LockFailure(SAtomicFile& first, const SHeldPair& lock, const std::string& dir) {
  const int err = lock.Error();
  if (first.IsNewName() && (err == EWOULDBLOCK || err == EEXIST)) first.SetNameTaken();
  const std::string lockPath = (fs::path(dir) / lock.Name()).string();
  if (err == EEXIST)
    return "Can't write " + first.Path() + ": its lock name '" + lockPath + "' holds " +
           lock.Planted() + " this program did not make";
  return err == EWOULDBLOCK ? "Can't replace " + first.Path() +
                                  ": another save of it is under way (it holds '" + lockPath + "')"
                            : "Can't write " + first.Path() + ": " + std::strerror(err);
}

// What a commit of this pair left is finished or dropped first: an older
// journal never completes over this one.
void SettleOlderCommits(int dirFd, const std::string& dir, std::string_view stem) {
  std::vector<SJournalName> older;
  for (SJournalName& j : JournalsIn(dirFd, dir))
    if (StemOf(j.first) == stem) older.push_back(std::move(j));
  if (!older.empty()) SettlePair(dirFd, dir, older, true, std::time(nullptr));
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
  SettleOlderCommits(dirFd, dir, StemOf(firstName));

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
      *error = why + (ReplacesAnyAt(dirFd, entries)
                          ? ". Its journal could not be removed: the folder holds the earlier "
                            "files, and the program's next load from the folder keeps them and "
                            "drops this save's"
                          : ". Its journal could not be removed: the program's next load from the "
                            "folder puts this save's files in place if they are still whole");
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
  if (!lock.Held()) return failAll(LockFailure(first, lock, dir));
  if (!OnOneFreeTag(dirFd, files, count))
    return failAll("Can't save " + first.Path() +
                   ": the temporary names of its files are taken, however often drawn");
  SaveStep(first.Path());
  return PublishPair(dirFd, dir, files, count, error);
}

// The files of file's pair named in others that are there now, as the
// journal's drop lines; false and *why when one may not be taken away.
bool FilesToDrop(const SAtomicFile& file, const std::vector<std::string>& others,
                 std::vector<SJournalEntry>& drops, std::string& why) {
  const int dirFd = file.DirectoryFd();
  const std::string dir = DirectoryOf(file.TargetPath());
  for (const std::string& other : others) {
    const std::string name = BaseNameOf(other);
    if (name == file.TargetName() || !IsPairName(name, StemOf(file.TargetName()))) {
      why = "Can't save " + file.Path() + ": '" + other + "' is not a file of its pair";
      return false;
    }
    struct stat st {};
    if (!StatAt(dirFd, name, st)) {
      if (errno == ENOENT) continue;
      why = "Can't save " + file.Path() + ": '" + other +
            "' beside it cannot be looked at: " + std::strerror(errno);
      return false;
    }
    if (!IsOwnRegular(st)) {
      why = "Can't save " + file.Path() + " alone: '" + (fs::path(dir) / name).string() +
            "' beside it is " + KindOf(st) + (st.st_uid != ::geteuid() ? " of another user" : "") +
            ", which this program does not take away, and a reader would take it for the data "
            "of the new header";
      return false;
    }
    if (std::none_of(drops.begin(), drops.end(), [&](const auto& d) { return d.name == name; }))
      drops.push_back(
          {kDropLine, name, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
  }
  return true;
}

// What a failed commit that took files away tells of the folder when its
// journal had to stay: what the next load from the folder does with it.
std::string LeftToTheNextLoad(const std::string& why, size_t published) {
  return why + (published == 0
                    ? ". The earlier files are kept: the program's next load from the folder puts "
                      "back what this save moved aside and drops the rest of it"
                    : ". Some of its files are in place: the program's next load from the folder "
                      "puts the rest of this save in place");
}

// Moves the dropped files aside, then puts the files in place in order,
// under the pair's lock with the journal written; undone when a step fails.
bool PublishAlone(int dirFd, const std::string& dir, SAtomicFile* const* files, size_t count,
                  std::vector<SJournalEntry> entries, std::string* error) {
  SAtomicFile& file = *files[0];
  const std::string suffix = file.TempPath().substr(file.TargetPath().size());
  auto fail = [&](const std::string& why) {
    if (error && !why.empty()) *error = why;
    for (size_t i = 0; i < count; ++i) files[i]->Discard();
    return false;
  };
  SettleOlderCommits(dirFd, dir, StemOf(file.TargetName()));
  for (const SJournalEntry& e : entries)
    if (!NameFreeAt(dirFd, e.name + suffix + std::string(kBackupExt)))
      return fail("Can't save " + file.Path() + ": the backup name of '" + e.name + "' is taken");
  const size_t drops = entries.size();
  for (SJournalEntry& e : LinkBackups(dirFd, files, count, suffix)) entries.push_back(std::move(e));
  std::string text = std::string(kJournalHead) + "\n";
  for (const SJournalEntry& e : entries) text += EntryLine(e.code, e.name, e.device, e.inode);
  text += std::string(kJournalEnd) + "\n";
  // Named after the first file it takes away, which comes first.
  const std::string journalBase = entries.front().name + suffix;
  const std::string journal = journalBase + std::string(kJournalExt);
  if (const int err = WriteJournalAt(dirFd, journal, text); err != 0) {
    RemoveBackupsAt(dirFd, entries, suffix);
    return fail("Can't write " + file.Path() + ": " + std::strerror(err));
  }
  SaveStep(file.Path());
  size_t aside = 0;
  int err = 0;
  for (; aside < drops; ++aside) {
    const std::string& name = entries[aside].name;
    if ((err = StepFailure(EFileStepForTest::Rename)) != 0) break;
    if (::renameat2(dirFd, name.c_str(), dirFd, (name + suffix + std::string(kBackupExt)).c_str(),
                    RENAME_NOREPLACE) != 0) {
      err = errno;
      break;
    }
    SaveStep((fs::path(dir) / name).string());
  }
  size_t published = 0;
  while (aside == drops && published < count && files[published]->Publish())
    SaveStep(files[published++]->Path());
  if (published < count) {
    const std::string why = aside < drops
                                ? "Can't save " + file.Path() + ": '" + entries[aside].name +
                                      "' beside it cannot be taken away: " + std::strerror(err)
                                : files[published]->Error();
    const size_t done = aside + published;
    std::vector<SJournalEntry> lines;
    std::string failure;
    if (UndoLinesFor(entries, done, lines) &&
        (lines.empty() ? RemoveConfirmed(dirFd, journal)
                       : UndoPublished(dirFd, dir, journalBase, lines, suffix, &failure))) {
      RemoveBackupsAt(dirFd, {entries.begin() + static_cast<std::ptrdiff_t>(done), entries.end()},
                      suffix);
      return fail(failure.empty() ? why : why + ". " + failure);
    }
    // The journal stays: the next load of the folder settles the pair.
    for (size_t i = 0; i < count; ++i) files[i]->LeaveToJournal();
    if (error) *error = LeftToTheNextLoad(why, published);
    return false;
  }
  if (const int unsynced = SyncDirectoryFd(dirFd, true); unsynced != 0) {
    if (error)
      *error = "Can't confirm " + file.Path() + " on disk: " + std::strerror(unsynced) +
               ". It is in place for readers now; after a crash the program's next load from "
               "the folder puts it back in place";
    return false;
  }
  RemoveConfirmed(dirFd, journal);
  RemoveBackupsAt(dirFd, entries, suffix);
  SyncDirectoryFd(dirFd);
  return true;
}

}  // namespace
// A link of this user is followed: the lab linked a file it keeps
// elsewhere. Another user's link is the name itself.
std::string ResolveLink(const std::string& path) {
  struct stat st {};
  // Below the lab's folder no link is followed, this user's neither.
  if (BelowTrustedRoot(DirectoryOf(path))) return path;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid != ::geteuid())
    return path;
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  return ec ? path : resolved.string();
}

}  // namespace save_internal

using namespace save_internal;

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

bool CommitAlone(SAtomicFile& file, const std::vector<std::string>& others, std::string* error,
                 std::vector<std::string>* removed) {
  return CommitAlone(std::vector<SAtomicFile*>{&file}, others, error, removed);
}

bool CommitAlone(const std::vector<SAtomicFile*>& files, const std::vector<std::string>& others,
                 std::string* error, std::vector<std::string>* removed) {
  auto fail = [&](const std::string& why) {
    if (error && !why.empty()) *error = why;
    for (SAtomicFile* f : files) f->Discard();
    return false;
  };
  if (removed) removed->clear();
  if (files.empty()) return false;
  for (SAtomicFile* f : files)
    if (!f->MakeDurable()) return fail(f->Error());
  SAtomicFile& file = *files.front();
  const int dirFd = file.DirectoryFd();
  const std::string dir = DirectoryOf(file.TargetPath());
  if (!OnePairInOneFolder(files.data(), files.size()))
    return fail("Can't save " + file.Path() +
                " with its other files: they are not of one name in one folder");
  const SHeldPair lock(dirFd, LockNameOf(StemOf(file.TargetName())),
                       file.IsNewName() ? kNewNameWaitMs : kCommitWaitMs);
  if (!lock.Held()) return fail(LockFailure(file, lock, dir));
  std::vector<SJournalEntry> drops;
  std::string why;
  if (!FilesToDrop(file, others, drops, why)) return fail(why);
  if (drops.empty() && files.size() > 1) {
    if (!OnOneFreeTag(dirFd, files.data(), files.size()))
      return fail("Can't save " + file.Path() +
                  ": the temporary names of its files are taken, however often drawn");
    return PublishPair(dirFd, dir, files.data(), files.size(), error);
  }
  if (drops.empty()) {
    if (!file.Publish()) return fail(file.Error());
    // As a pair commit: the name lasts once the save says so.
    if (const int unsynced = SyncDirectoryFd(dirFd, true); unsynced != 0) {
      if (error) *error = "Can't confirm " + file.Path() + " on disk: " + std::strerror(unsynced);
      return false;
    }
    return true;
  }
  if (!OnOneFreeTag(dirFd, files.data(), files.size()))
    return fail("Can't save " + file.Path() +
                ": the temporary names of its files are taken, however often drawn");
  if (!PublishAlone(dirFd, dir, files.data(), files.size(), drops, error)) return false;
  if (removed)
    for (const SJournalEntry& e : drops) removed->push_back((fs::path(dir) / e.name).string());
  return true;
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
