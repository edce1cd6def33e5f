// The buffered writer under SAtomicFile: its buffer, the write-behind of
// large files and the running checksum.
#include "core/save/save_internal.h"

namespace save_internal {
namespace {

// Write-back the file system does not offer is left to the final sync; any
// other failure is a failed write (the wait took the error, so the final
// sync would not report it again).
bool IsWriteFailure(int err) {
  return err != EINVAL && err != ESPIPE && err != ENOSYS && err != EOPNOTSUPP;
}

}  // namespace

}  // namespace save_internal

using namespace save_internal;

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

void SAtomicFile::SWriter::KeepChecksum() {
  if (!checksum_) checksum_ = std::make_unique<SCrc32Beside>();
}

std::optional<uint32_t> SAtomicFile::SWriter::Checksum() const {
  if (!checksum_ || !inOrder_ || checksum_->Size() != written_) return std::nullopt;
  return checksum_->Crc();
}

bool SAtomicFile::SWriter::WriteOut(const char* a, std::size_t an, const char* b, std::size_t bn) {
  if (error_ != 0 || fd_ < 0) return false;
  // The sum of these bytes is worked out while the kernel copies them; they
  // stay as they are until it is done.
  struct SSummed {
    SCrc32Beside* sum;
    ~SSummed() {
      if (sum) sum->Finish();
    }
  } summed{inOrder_ ? checksum_.get() : nullptr};
  if (summed.sum) summed.sum->Start(a, an, b, bn);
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
  // Written out of order, the bytes' sum is not the file's.
  inOrder_ = false;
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
