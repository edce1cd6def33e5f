#pragma once
// Files that appear whole or not at all. The text goes to a temporary file in
// the target's directory, is synced, and the temporary is renamed over the
// target, so a crash or a full disk never leaves half a file under the real
// name. The target's permission bits are kept, and a symbolic link is
// followed: the file it points to is replaced, the link stays.
#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

class SAtomicFile {
public:
  static constexpr std::size_t kLargeBuffer = std::size_t{1} << 20;

  // bufferSize 0 keeps the stream's own buffer (small files written at once).
  explicit SAtomicFile(std::string path, std::size_t bufferSize = kLargeBuffer);
  ~SAtomicFile();
  SAtomicFile(const SAtomicFile&) = delete;
  SAtomicFile& operator=(const SAtomicFile&) = delete;

  bool IsOpen() const { return out_.is_open() && out_.good(); }
  std::ofstream& Stream() { return out_; }
  // Flushes, syncs, closes and renames the temporary over the target. False
  // (and the target untouched) when anything failed; Error() says why.
  bool Commit();
  // Removes the temporary file; the target stays as it was. Done by the
  // destructor for a file never committed.
  void Discard();
  // "Can't create <path>: <reason>" and the like; Reason() is the system's
  // text alone.
  const std::string& Error() const { return error_; }
  const std::string& Reason() const { return reason_; }
  const std::string& Path() const { return path_; }

private:
  void Fail(const char* what, int err);

  std::string path_;
  std::string targetPath_;  // path_ with a symbolic link resolved
  std::string tempPath_;
  std::ofstream out_;
  std::vector<char> buffer_;
  std::string error_;
  std::string reason_;
  bool done_ = false;
};

// Writes text as the whole file through SAtomicFile. False when it failed,
// with the system's reason in *reason when given.
bool WriteFileAtomically(const std::string& path, std::string_view text,
                         std::string* reason = nullptr);
