// Commit and undo journals: read, written, removed, and an undo carried out.
#include "core/save/save_internal.h"

namespace save_internal {

// Puts a backup back under a name nothing holds, without replacing what
// someone put there meanwhile: a hard link, or an exclusive rename where the
// file system makes no links.
bool RestoreUnderFreeName(int dirFd, const std::string& backup, const std::string& name) {
  if (LinkAt(dirFd, backup, name)) return ::unlinkat(dirFd, backup.c_str(), 0) == 0;
  if (errno == EEXIST) return false;
  return ::renameat2(dirFd, backup.c_str(), dirFd, name.c_str(), RENAME_NOREPLACE) == 0;
}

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

// Carries out an undo journal's lines: each earlier version back from its
// backup, a file that had none removed, but only where the name still holds
// the file the commit put there. Done again after a stop half way, it
// changes nothing more. True when every line is done.
bool CarryOutUndo(int dirFd, const std::string& dir, const std::vector<SJournalEntry>& lines,
                  const std::string& suffix, std::string* failure) {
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
    if (e.code != kBackedUpLine && e.code != kNewLine && e.code != kDropLine) return false;
    lines.push_back({e.code == kNewLine ? kRemoveLine : kRestoreLine, e.name, e.device, e.inode});
  }
  return true;
}

bool ReplacesAnyAt(int dirFd, const std::vector<SJournalEntry>& entries) {
  return std::any_of(entries.begin(), entries.end(), [&](const SJournalEntry& e) {
    struct stat st {};
    return e.code == kDropLine || e.code == kBackedUpLine ||
           (StatAt(dirFd, e.name, st) && !SameFile(st, e.device, e.inode));
  });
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

}  // namespace save_internal

using namespace save_internal;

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
    const bool codeFits = undo ? (e.code == kRestoreLine || e.code == kRemoveLine)
                               : (e.code == kBackedUpLine || e.code == kNewLine ||
                                  e.code == kForwardLine || e.code == kDropLine);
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
