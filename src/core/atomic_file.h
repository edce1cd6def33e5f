#pragma once
// Files that appear whole or not at all. The text goes to a temporary file in
// the target's directory ("<name>.~PID-N"), is synced, and the temporary is
// renamed over the target, so a crash or a full disk never leaves half a file
// under the real name. The target's permission bits are kept, and a symbolic
// link is followed: the file it points to is replaced, the link stays.
//
// Files that belong together (an experiment's header and its data) share one
// tag N and are committed together by CommitTogether: every one is made
// durable first, then a small journal ("<first>.~PID-N.commit") names them
// all and the earlier versions of all but the last get a hard link
// ("<temp>.old") before the first is renamed. A rename that fails after
// another succeeded puts the earlier versions back (through an undo journal,
// "<first>.~PID-N.undo"), so "not saved" leaves the old set whole. A process
// killed between two renames leaves the journal behind; whoever next saves
// into or loads from the folder finishes the renames
// (CompleteInterruptedCommits), so a set is seen old or new, never mixed.
// Temporaries of processes that are gone are removed when a folder is saved
// into (SweepStaleTemporaries), except those a journal still names.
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
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

class SAtomicFile {
public:
  static constexpr std::size_t kLargeBuffer = std::size_t{1} << 20;
  static constexpr std::size_t kSmallBuffer = std::size_t{8} << 10;
  static constexpr std::size_t kWriteBehind = std::size_t{8} << 20;

  // A tag no other file of this process has; files committed together are
  // made with one tag.
  static uint32_t NewTag();

  // bufferSize 0 takes kSmallBuffer (small files written at once). tag 0
  // takes a new one. Temporaries of processes that are gone are swept
  // from the target's folder first.
  explicit SAtomicFile(std::string path, std::size_t bufferSize = kLargeBuffer, uint32_t tag = 0);
  ~SAtomicFile();
  SAtomicFile(const SAtomicFile&) = delete;
  SAtomicFile& operator=(const SAtomicFile&) = delete;

  bool IsOpen() const { return writer_.IsOpen() && out_.good(); }
  std::ostream& Stream() { return out_; }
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
  };

  void Fail(const char* what, int err);
  bool Close(bool sync);

  std::string path_;
  std::string targetPath_;  // path_ with a symbolic link resolved
  std::string tempPath_;
  uint32_t tag_ = 0;
  SWriter writer_;
  std::ostream out_{&writer_};
  std::string error_;
  std::string reason_;
  bool durable_ = false;
  bool done_ = false;
};

// Commits the files as one save: all are made durable before any is renamed,
// and they are published in the order given. When any fails, every temporary
// is dropped and every target is as it was; *error gets the first failure.
// The files should share one tag (see SAtomicFile::NewTag).
bool CommitTogether(std::initializer_list<SAtomicFile*> files, std::string* error = nullptr);
bool CommitTogether(const std::vector<SAtomicFile*>& files, std::string* error = nullptr);

// Finishes the commits of processes that are gone and were stopped between
// two renames (their journal in dir names the files), and the undos of
// commits that failed half way. Returns how many files were put in place.
int CompleteInterruptedCommits(const std::string& dir);
// CompleteInterruptedCommits, then removes every "<name>.~PID-N" temporary
// (and "<name>.~PID-N.old" backup) of dir whose process is gone and that no
// journal left in dir names. Returns how many were removed.
int SweepStaleTemporaries(const std::string& dir);

// Whether a commit that has not finished, completed or undone, names the
// file: its pair may hold one save's header with another's data.
bool NamedByUnfinishedCommit(const std::string& path);

// Writes text as the whole file through SAtomicFile. False when it failed,
// with the system's reason in *reason when given. sync false skips the fsync
// (CommitWithoutSync): still atomic, not durable.
bool WriteFileAtomically(const std::string& path, std::string_view text,
                         std::string* reason = nullptr, bool sync = true);
