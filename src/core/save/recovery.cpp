// Commits a stopped process left behind, finished or undone, and the sweep
// of its leftovers.
#include "core/save/save_internal.h"

namespace save_internal {
namespace {

// The state of one journal, read and checked.
struct SJournal {
  SJournalName id;
  EJournalText state = EJournalText::Refused;
  std::vector<SJournalEntry> entries;
};

// A file the commit takes away is moved aside to its backup name, where the
// end of the commit removes it. True when it is aside or gone.
bool DropAside(int dirFd, const std::string& dir, const SJournalEntry& e, const std::string& suffix,
               int& done) {
  const std::string backup = e.name + suffix + std::string(kBackupExt);
  struct stat st {};
  if (StatAt(dirFd, backup, st)) {
    if (IsOwnRegular(st) && SameFile(st, e.device, e.inode)) return true;
    LogSkipped(dir, backup, &st, "not the file its journal recorded");
    return false;
  }
  if (!StatAt(dirFd, e.name, st)) return errno == ENOENT;
  if (!IsOwnRegular(st) || !SameFile(st, e.device, e.inode)) {
    LogSkipped(dir, e.name, &st, "not the file the interrupted save was to take away");
    return false;
  }
  if (::renameat2(dirFd, e.name.c_str(), dirFd, backup.c_str(), RENAME_NOREPLACE) != 0)
    return false;
  ++done;
  return true;
}

// Whether a file the commit writes is under its name already.
bool AnyPutInPlace(int dirFd, const std::vector<SJournalEntry>& entries) {
  return std::any_of(entries.begin(), entries.end(), [&](const SJournalEntry& e) {
    struct stat st {};
    return e.code != kDropLine && StatAt(dirFd, e.name, st) && SameFile(st, e.device, e.inode);
  });
}

// Undoes a commit none of whose files was put in place: what it moved aside
// comes back, its temporaries and backups go, then its journal. Done again
// after a stop half way, it changes nothing more.
bool RollBack(int dirFd, const std::string& dir, const std::string& journalBase,
              const std::vector<SJournalEntry>& entries, const std::string& suffix, int& done) {
  for (const SJournalEntry& e : entries) {
    struct stat st {};
    if (e.code != kDropLine) {
      const std::string temp = e.name + suffix;
      if (StatAt(dirFd, temp, st) && IsOwnRegular(st) && SameFile(st, e.device, e.inode))
        ::unlinkat(dirFd, temp.c_str(), 0);
      continue;
    }
    const std::string backup = e.name + suffix + std::string(kBackupExt);
    if (!StatAt(dirFd, backup, st)) continue;  // never moved aside, or back already
    if (!IsOwnRegular(st) || !SameFile(st, e.device, e.inode)) {
      LogSkipped(dir, backup, &st, "not the file its journal recorded");
      return false;
    }
    if (!RestoreUnderFreeName(dirFd, backup, e.name)) return false;
    ++done;
  }
  if (SyncDirectoryFd(dirFd, true) != 0) return false;
  RemoveBackupsAt(dirFd, entries, suffix);
  return RemoveConfirmed(dirFd, journalBase + std::string(kJournalExt));
}

// Finishes a commit journal's renames; where one fails it undoes those in
// place, as the live commit would. True when the journal is done with.
bool FinishCommit(int dirFd, const std::string& dir, const std::string& journalBase,
                  const std::vector<SJournalEntry>& entries, const std::string& suffix, int& done) {
  // Until a file is in place no save has said it is done: one that stopped
  // or said "not saved" leaves the files it would replace. A copy under new
  // names replaces nothing: it is published (a killed run's last copy).
  if (!AnyPutInPlace(dirFd, entries) && ReplacesAnyAt(dirFd, entries))
    return RollBack(dirFd, dir, journalBase, entries, suffix, done);
  size_t at = 0;
  for (; at < entries.size(); ++at) {
    const SJournalEntry& e = entries[at];
    if (e.code == kDropLine) {
      if (!DropAside(dirFd, dir, e, suffix, done)) break;
      continue;
    }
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

// The journals of dir by pair (stem).
std::map<std::string, std::vector<SJournalName>> JournalsByPair(int dirFd, const std::string& dir) {
  std::map<std::string, std::vector<SJournalName>> pairs;
  for (SJournalName& j : JournalsIn(dirFd, dir)) {
    const std::string stem(StemOf(j.first));
    pairs[stem].push_back(std::move(j));
  }
  return pairs;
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

}  // namespace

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

int SweepStaleTemporariesAt(int dirFd, const std::string& folder) {
  CompleteInterruptedCommitsAt(dirFd, folder);
  // What a journal still names (the temporaries and backups of every file
  // of its pair) stays while the journal does.
  std::multimap<std::string, std::string> named;  // suffix, stem
  for (const SJournalName& journal : JournalsIn(dirFd, folder))
    named.emplace(TempSuffix(journal.owner, journal.tag), std::string(StemOf(journal.first)));
  const auto namedByJournal = [&named](std::string_view base, const std::string& suffix) {
    const auto [from, to] = named.equal_range(suffix);
    return std::any_of(from, to, [&](const auto& j) { return IsPairName(base, j.second); });
  };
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
    if (namedByJournal(base, TempSuffix(owner, tag))) continue;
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

}  // namespace save_internal

using namespace save_internal;

int CompleteInterruptedCommits(const std::string& dir) {
  const std::string folder = dir.empty() ? std::string(".") : dir;
  const SDirectory directory(folder);
  return directory.Fd() < 0 ? 0 : CompleteInterruptedCommitsAt(directory.Fd(), folder);
}

int SweepStaleTemporaries(const std::string& dir) {
  const std::string folder = dir.empty() ? std::string(".") : dir;
  const SDirectory directory(folder);
  if (!directory.Refusal().empty()) LogRefusedFolder(folder, directory.Refusal(), "swept");
  return directory.Fd() < 0 ? 0 : SweepStaleTemporariesAt(directory.Fd(), folder);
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
