#include "core/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<unsigned> gTempCounter{0};

std::string ResolveLink(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return path;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  return ec ? path : resolved.string();
}

}  // namespace

SAtomicFile::SAtomicFile(std::string path, std::size_t bufferSize)
    : path_(std::move(path)), targetPath_(ResolveLink(path_)) {
  tempPath_ =
      targetPath_ + ".~" + std::to_string(::getpid()) + "-" + std::to_string(++gTempCounter);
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
  ::close(fd);
  if (bufferSize > 0) {
    buffer_.resize(bufferSize);
    out_.rdbuf()->pubsetbuf(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
  }
  out_.open(tempPath_, std::ios::binary | std::ios::out | std::ios::trunc);
  if (!out_.is_open()) {
    Fail("Can't create ", errno);
    Discard();
  }
}

SAtomicFile::~SAtomicFile() {
  if (!done_) Discard();
}

void SAtomicFile::Fail(const char* what, int err) {
  reason_ = std::strerror(err ? err : EIO);
  error_ = what + path_ + ": " + reason_;
}

void SAtomicFile::Discard() {
  if (out_.is_open()) out_.close();
  if (!done_) ::unlink(tempPath_.c_str());
  done_ = true;
}

bool SAtomicFile::Commit() {
  if (done_) return false;
  if (!out_.is_open()) {
    Discard();
    return false;
  }
  errno = 0;  // what the stream's failure leaves here is its reason
  out_.flush();
  const bool written = out_.good();
  out_.close();
  if (!written || out_.fail()) {
    Fail("Can't write ", errno);
    Discard();
    return false;
  }
  // The data reach the disk before the name points at them; a disk that
  // cannot take them is a failed write.
  const int fd = ::open(tempPath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL;
    const int syncError = errno;
    ::close(fd);
    if (!synced) {
      Fail("Can't write ", syncError);
      Discard();
      return false;
    }
  }
  if (std::rename(tempPath_.c_str(), targetPath_.c_str()) != 0) {
    Fail("Can't replace ", errno);
    Discard();
    return false;
  }
  done_ = true;
  return true;
}

bool WriteFileAtomically(const std::string& path, std::string_view text, std::string* reason) {
  SAtomicFile file(path, 0);
  if (file.IsOpen()) file.Stream().write(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.Commit()) return true;
  if (reason) *reason = file.Reason();
  return false;
}
