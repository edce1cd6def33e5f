#pragma once
// Files that appear whole or not at all. The text goes to a temporary file in
// the target's directory ("<name>.~ID-N", N random), is synced, and the
// temporary is renamed over the target, so a crash or a full disk never
// leaves half a file under the real name. The target's permission bits are
// kept, and a symbolic link of this user is followed: the file it points to
// is replaced, the link stays. Another user's link is never followed.
//
// Rules every step keeps, because a shared folder holds names anyone may
// choose:
// - The folder is opened once per file; every later step (create, stat,
//   rename, remove, lock, journal) is relative to that descriptor, so a
//   folder link turned during a save changes nothing, and files of one save
//   whose descriptors are not one folder are refused.
// - A folder that another user (not root) owns and lets others write to is
//   refused, naming it.
// - A name the program chose itself (ESaveName::New) is never replaced: it
//   is published with RENAME_NOREPLACE, and a taken name or a pair lock that
//   another holds says NameTaken(), so that the caller moves its number on.
// - A lock name that holds anything but a regular file is named in the
//   refusal and never used.
//
// Files that belong together (an experiment's header and its data, one
// stem in one folder) share one tag N and are committed together by
// CommitTogether under an exclusive lock on the pair ("<stem>.~lock"): every
// one is made durable first, the earlier versions of all but the last get a
// hard link ("<temp>.old"), then a small journal ("<first>.~ID-N.commit")
// names them all by bare name before the first is renamed. No journal, no
// rename: a folder that cannot take one fails the save. A rename that fails
// after another succeeded puts the earlier versions back (through an undo
// journal, "<first>.~ID-N.undo"), so "not saved" leaves the old set whole. A
// process killed between two renames leaves the journal behind; whoever next
// saves into or loads from the folder and can take the pair's lock finishes
// the renames the same way (CompleteInterruptedCommits), so a set is seen old
// or new, never mixed.
//
// A journal is trusted no further than its own folder and pair: it may name
// only files of its own stem there, acts only on regular files of this user
// that are the very files it recorded (device and inode), and is read only
// when it is a small regular file of this user; anything else is skipped and
// logged. ID is the process, its start time and a host id (boot, pid
// namespace and host name), so that temporaries of another host, container or
// an earlier process under the same pid are never taken for this one's, and
// only those of a process known to be gone are swept (SweepStaleTemporaries).
//
// A large file is written back while it grows: every kWriteBehind bytes the
// disk is started on them, and the piece before is waited for and its pages
// are given back. The final sync then has little left to wait for, and the
// file's pages are reused for the rest of it instead of fresh memory next to
// the version it replaces (which stays until the rename).
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "core/checksum.h"

// Whether a save may replace a file under its name (Replace) or creates
// the name, failing with NameTaken() when anything is there (New).
enum class ESaveName { Replace, New };

class SAtomicFile {
public:
  static constexpr std::size_t kLargeBuffer = std::size_t{1} << 20;
  static constexpr std::size_t kSmallBuffer = std::size_t{8} << 10;
  static constexpr std::size_t kWriteBehind = std::size_t{8} << 20;

  // A random tag no recent file of this process has, so that no other user
  // can foresee a temporary's name; files committed together share one.
  static uint32_t NewTag();

  // bufferSize 0 takes kSmallBuffer (small files written at once). tag 0
  // takes a new one; a temporary name that exists draws another (the files
  // of a pair are brought onto one free tag again when committed together).
  // Temporaries of processes that are gone are swept from the target's
  // folder first.
  explicit SAtomicFile(std::string path, std::size_t bufferSize = kLargeBuffer, uint32_t tag = 0,
                       ESaveName mode = ESaveName::Replace);
  ~SAtomicFile();
  SAtomicFile(const SAtomicFile&) = delete;
  SAtomicFile& operator=(const SAtomicFile&) = delete;

  bool IsOpen() const { return writer_.IsOpen() && out_.good(); }
  std::ostream& Stream() { return out_; }
  // Keeps the CRC-32 of what is written from now on, worked out beside the
  // writes (see SCrc32Beside). Checksum flushes the stream and gives it;
  // none once the stream was moved to another place in the file.
  void KeepChecksum();
  std::optional<uint32_t> Checksum();
  // MakeDurable, then Publish. False (and the target untouched) when anything
  // failed; Error() says why.
  bool Commit();
  // Flushes, syncs and closes the temporary; the target is not touched yet.
  bool MakeDurable();
  // Flushes and closes the temporary without waiting for the disk, then
  // publishes it: whole or absent under the real name, but a power cut may
  // lose it. For diagnostic copies that are rewritten anyway.
  bool CommitWithoutSync();
  // Renames the durable temporary over the target. When that fails the
  // temporary stays until Discard or the destructor.
  bool Publish();
  // Renames the temporary to the name of another tag, never over anything;
  // false (and the temporary as it was) when that name is taken.
  bool MoveToTag(uint32_t tag);
  // Leaves the temporary (if any) to the commit journal that names it: it is
  // neither renamed nor removed by this object any more.
  void LeaveToJournal();
  // Removes the temporary file; the target stays as it was. Done by the
  // destructor for a file never committed.
  void Discard();
  // Records that writing into Stream() failed, with the system's reason
  // (errno as the failed write left it), and drops the temporary.
  void FailWrite();
  // "Can't create <path>: <reason>" and the like; Reason() is the system's
  // text alone.
  const std::string& Error() const { return error_; }
  const std::string& Reason() const { return reason_; }
  const std::string& Path() const { return path_; }
  const std::string& TargetPath() const { return targetPath_; }
  const std::string& TempPath() const { return tempPath_; }
  uint32_t Tag() const { return tag_; }
  bool IsDurable() const { return durable_; }
  // A New name that someone else holds (a file, a link, a pair lock held or
  // planted): another number may be tried.
  bool NameTaken() const { return taken_; }
  void SetNameTaken() { taken_ = true; }
  bool IsNewName() const { return newName_; }
  // The folder as it was opened for this file; -1 when it could not be.
  int DirectoryFd() const { return dirFd_; }
  const std::string& TargetName() const { return targetName_; }
  // The temporary's device and inode: what a journal records of it.
  uint64_t TempDevice() const { return device_; }
  uint64_t TempInode() const { return inode_; }

private:
  // Writes the stream's bytes to the temporary's descriptor, gathering what
  // is buffered with a large write, and writes a large file back as it grows.
  class SWriter final : public std::streambuf {
  public:
    SWriter() = default;
    ~SWriter() override;
    SWriter(const SWriter&) = delete;
    SWriter& operator=(const SWriter&) = delete;
    void Open(int fd, std::size_t bufferSize);
    bool IsOpen() const { return fd_ >= 0; }
    // Writes what is buffered; false when a write failed.
    bool Drain();
    // Drain, then optionally fsync, then close; false and Error() when any failed.
    bool Close(bool sync);
    // Closes without writing what is buffered.
    void Abandon();
    // errno of the first failure; 0 none.
    int Error() const { return error_; }
    void KeepChecksum();
    // Of every byte written since KeepChecksum, when they were written in order.
    std::optional<uint32_t> Checksum() const;

  protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;
    // A writer may go back to fill in a length and return to the end.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                     std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

  private:
    bool WriteOut(const char* a, std::size_t an, const char* b, std::size_t bn);
    void WriteBehind();

    int fd_ = -1;
    std::unique_ptr<char[]> buffer_;
    std::size_t size_ = 0;
    uint64_t at_ = 0;       // the descriptor's offset
    uint64_t written_ = 0;  // bytes in the file
    uint64_t started_ = 0;  // bytes whose write-back was started
    bool writeBehind_ = true;
    int error_ = 0;
    std::unique_ptr<SCrc32Beside> checksum_;
    bool inOrder_ = true;
  };

  void Fail(const char* what, int err);
  bool Close(bool sync);

  std::string path_;
  std::string targetPath_;  // path_ with a symbolic link of this user resolved
  std::string tempPath_;
  std::string targetName_;  // bare names in dirFd_
  std::string tempName_;
  int dirFd_ = -1;
  bool newName_ = false;
  bool taken_ = false;
  uint32_t tag_ = 0;
  SWriter writer_;
  std::ostream out_{&writer_};
  std::string error_;
  std::string reason_;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
  bool durable_ = false;
  bool done_ = false;
};

// Commits the files as one save: all are made durable before any is renamed,
// and they are published in the order given. When any fails, every temporary
// is dropped and every target is as it was; *error gets the first failure.
// The files should share one tag (see SAtomicFile::NewTag).
bool CommitTogether(std::initializer_list<SAtomicFile*> files, std::string* error = nullptr);
bool CommitTogether(const std::vector<SAtomicFile*>& files, std::string* error = nullptr);

// Commits file alone and takes away, in the same commit, the files of its
// pair named in others (paths in its folder), so that a header saved without
// data never stands beside the data file of an earlier save. Under the pair's
// lock and one journal, those present are first moved aside (to their backup
// names), then file is put in place, the folder is synced and only then are
// they removed: a stop at any step leaves the earlier set or the new file
// alone once the folder is next saved into or loaded from. A name that holds
// anything but a regular file of this user fails the save. *removed gets the
// paths taken away.
bool CommitAlone(SAtomicFile& file, const std::vector<std::string>& others,
                 std::string* error = nullptr, std::vector<std::string>* removed = nullptr);
// The same for a header saved with files that are no data file of it (its
// text export): all of them are put in place, in order, in that commit.
bool CommitAlone(const std::vector<SAtomicFile*>& files, const std::vector<std::string>& others,
                 std::string* error = nullptr, std::vector<std::string>* removed = nullptr);

// Finishes (or, where the live commit would have, undoes) the commits in dir
// whose process stopped between two renames or gave up, for every pair whose
// lock can be taken; a pair being committed is left alone. A commit none of
// whose files was put in place yet is undone where it would replace or take
// away a file: its save never said it was done. Returns how many files were
// put in place or back.
int CompleteInterruptedCommits(const std::string& dir);
// CompleteInterruptedCommits, then removes every temporary ("<name>.~ID-N"),
// backup ("....old"), unfinished journal and lock left in dir by a process of
// this host known to be gone, that is a regular file of this user and that no
// journal left in dir names; and, with a line, such a file of this user older
// than a day whatever host or version made it. Returns how many were removed.
int SweepStaleTemporaries(const std::string& dir);

// Whether a commit that has not finished, completed or undone, names the
// file: its pair may hold one save's header with another's data. Asked while
// holding the pair's lock (SPairLock).
bool NamedByUnfinishedCommit(const std::string& path);

// The lock a commit of the pair that path belongs to holds: taken to read a
// pair that no save is putting in place at the time. Waits up to waitMs for
// a commit under way; Busy() when one still held it then. A folder that takes
// no lock file (read-only) is read without one.
class SPairLock {
public:
  SPairLock(const std::string& path, int waitMs);
  ~SPairLock();
  SPairLock(const SPairLock&) = delete;
  SPairLock& operator=(const SPairLock&) = delete;
  bool Held() const { return fd_ >= 0; }
  bool Busy() const { return busy_; }

private:
  int dirFd_ = -1;
  int fd_ = -1;
  bool busy_ = false;
  std::string name_;
};

// One line of a journal: a code, a file's bare name, the device and inode of
// the file the commit put (or puts) under that name.
struct SJournalEntry {
  char code = 0;
  std::string name;
  uint64_t device = 0;
  uint64_t inode = 0;
};
enum class EJournalText { Whole, Unfinished, Refused };
// Reads a journal's text. first is the journal's own file name without its
// ".~ID-N.commit"/".undo": a whole journal names first on its first line and
// only files of first's stem, by bare name. Unfinished: it was being written
// when its process stopped (nothing was renamed yet).
EJournalText ParseJournalText(std::string_view text, std::string_view first, bool undo,
                              std::vector<SJournalEntry>& entries);

// Whether a save could take path's name as a new one: nothing is under it
// (not even a link), and its pair's lock name is free or a lock file of this
// user that nobody holds. why (when given) names what holds it.
bool SaveNameFree(const std::string& path, std::string* why = nullptr);

// Why the folder may not take the program's files: another user (not root)
// owns it and others may write to it, or a folder on the way below a trusted
// root is refused (TrustedPathRefusal). Empty when it may (or is missing).
std::string FolderRefusal(const std::string& dir);

// A folder the lab set for the program's own files (the auto-save folder),
// trusted from the moment the options name it. Below it every folder down to
// a file is opened relative to the one above, never through a link, and must
// be this user's: a name swapped for a link or another user's folder is
// refused, naming it. Every access of the save goes so (a save, a sweep, a
// recovery, a pair's lock), and a link of this user is not followed below it
// either. An empty root trusts nothing.
void TrustSaveRoot(const std::string& root);
// Below a trusted root, why a folder on the way to dir is refused (a link,
// another user's folder, root's); empty when none is, or dir is not below
// one. What a load checks before it reads.
std::string TrustedPathRefusal(const std::string& dir);
// Opens dir to write in with *at() calls, checked as above and as
// FolderRefusal says. -1 with errno, and *refusal (when given) naming the
// folder when one was refused.
int OpenSaveFolder(const std::string& dir, std::string* refusal = nullptr);
// Opens the folder name in parentFd (shown as shown) without following a
// link: fd is -1 unless it is a folder of this user. Why it was refused, or
// empty (with errno) when nothing is under the name or it could not be opened.
std::string OpenOwnFolderAt(int parentFd, const std::string& name, const std::string& shown,
                            int& fd);

// For tests: a host id of 0 takes the real one; another makes this process
// an instance of another host (or pid namespace) in temporaries' names.
void SetAtomicFileHostForTest(uint32_t host);
// For tests: called after the first rename of every commit of several files,
// with the first file's path, while the pair's lock is held.
void SetCommitPauseForTest(void (*pause)(const std::string& first));
// For tests: a step that fails with err (0: as the system does): changing a
// temporary's mode, as on a file system that keeps none, or removing a
// commit journal, syncing a folder or a rename, as on a failing disk.
// SyncFolder: syncing the folder after a save's renames (or its journal);
// Rename: putting a temporary in place.
// WriteJournal: writing a commit journal; HardLink: a backup's hard link,
// as on a share that makes none.
enum class EFileStepForTest {
  ChangeMode,
  RemoveJournal,
  SyncFolder,
  Rename,
  WriteJournal,
  HardLink
};
void SetFileStepFailureForTest(EFileStepForTest step, int err);
// For tests: called at every step of a save (a temporary made, the lock
// taken, the journal written, each rename) with the target's path.
void SetSaveStepForTest(void (*step)(const std::string& path));
// For tests: the random part of the next tags (0: the system's random).
void SetTagSourceForTest(uint32_t (*source)());

// Writes text as the whole file through SAtomicFile. False when it failed,
// with the system's reason in *reason when given. sync false skips the fsync
// (CommitWithoutSync): still atomic, not durable.
bool WriteFileAtomically(const std::string& path, std::string_view text,
                         std::string* reason = nullptr, bool sync = true);
