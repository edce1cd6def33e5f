#include "runner/disc_stream.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/atomic_file.h"
#include "core/byte_order.h"
#include "core/mail_box.h"
#include "core/tdms.h"
#include "core/text_utils.h"

namespace {
const char* const kDiscStreamSource = "SDiscStreamClass";
const char* const kGroup = "streams";
// How long the destructor lets closed links finish sending.
constexpr std::chrono::milliseconds kFinishWait{2000};
}  // namespace

SDiscStreamClass::SDiscStreamClass(SDataServerLink::SLimits limits) : limits_(limits) {}

SDiscStreamClass::~SDiscStreamClass() {
  const std::lock_guard lock(lock_);
  if (rawFile_) std::fclose(rawFile_);
  const auto until = std::chrono::steady_clock::now() + kFinishWait;
  for (auto& link : finishing_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    link->WaitDone(std::max(left, std::chrono::milliseconds(0)));
  }
}

std::string SDiscStreamClass::MessageHeader(int32_t code) const {
  std::string header(kTagSize, '\0');
  std::memcpy(header.data(), tag_.data(), std::min(tag_.size(), kTagSize));
  AppendLE32(header, static_cast<uint32_t>(protocol_));
  AppendLE32(header, static_cast<uint32_t>(stationId_));
  AppendLE32(header, static_cast<uint32_t>(runId_));
  AppendLE32(header, static_cast<uint32_t>(code));
  return header;
}

std::string SDiscStreamClass::SegmentHead(const std::string& name, std::size_t rawBytes,
                                          double dwellTime) {
  std::string meta = MakeTdmsUInt32(1);
  meta += MakeTdmsString(TdmsChannelPath(kGroup, name));
  meta += MakeTdmsRawDataIndex(kTdmsRawDataIndexLength, kTdmsTypeSingle, 1, rawBytes / 4);
  meta += MakeTdmsUInt32(1);
  meta += MakeTdmsDoubleProperty("dwelltime", dwellTime);
  return MakeTdmsLeadIn(kTdmsTocMetaNewObjectsRaw, kTdmsVersion, meta.size() + rawBytes,
                        meta.size()) +
         meta;
}

void SDiscStreamClass::ReapLinks() {
  std::erase_if(finishing_, [this](const std::unique_ptr<SDataServerLink>& link) {
    if (!link->IsDone()) return false;
    droppedBefore_ += link->GetDroppedMessages();
    return true;
  });
}

void SDiscStreamClass::OpenServerStream(const SDataServerSettings& settings) {
  const std::lock_guard lock(lock_);
  host_ = settings.Host;
  tag_ = settings.Header;
  port_ = settings.Port;
  stationId_ = settings.StationId;
  protocol_ = settings.Protocol;
  serverOpen_ = false;
  heads_.valid = false;
  ReapLinks();
  if (link_) {
    link_->Finish(std::string());
    finishing_.push_back(std::move(link_));
  }
  auto link = std::make_unique<SDataServerLink>(host_, port_, limits_);
  if (!link->Connect()) return;
  std::string open = MessageHeader(kCodeData);
  AppendLE32(open, kOpenWord);
  link->Send(std::move(open), nullptr);
  link_ = std::move(link);
  serverOpen_ = true;
}

int SDiscStreamClass::OpenRawFile(const std::string& fileName) {
  const std::lock_guard lock(lock_);
  CloseRawFile();
  rawOpen_ = false;
  std::string refusal;
  const int dirFd = OpenSaveFolder(PathDirectory(fileName), &refusal);
  if (!refusal.empty()) {
    SMailBox::Printf(ServerLog, kDiscStreamSource, mlError,
                     "Can not open file for RAW stream '%s': %s.", fileName.c_str(),
                     refusal.c_str());
    return EPERM;
  }
  // A name of the day's folder is anyone's to plant: a link there is never
  // followed and a file there never truncated. The folder is the one checked.
  const std::string name = std::filesystem::path(fileName).filename().string();
  const int fd = dirFd < 0 ? -1
                           : ::openat(dirFd, name.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0 && dirFd < 0) errno = errno ? errno : ENOENT;
  if (dirFd >= 0) {
    const int err = errno;
    ::close(dirFd);
    errno = err;
  }
  std::FILE* file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (!file) {
    const int err = errno ? errno : EIO;
    if (fd >= 0) ::close(fd);
    if (err != EEXIST && err != ELOOP)
      SMailBox::Print(ServerLog, kDiscStreamSource, mlNotice, "Can not open file for RAW stream.");
    return err;
  }
  rawFile_ = file;
  rawFailed_ = false;
  rawOpen_ = true;
  struct stat made = {};
  rawName_.clear();
  if (::fstat(::fileno(file), &made) == 0) {
    rawFolder_ = PathDirectory(fileName);
    rawName_ = name;
    rawDevice_ = made.st_dev;
    rawInode_ = made.st_ino;
  }
  return 0;
}

void SDiscStreamClass::RemoveRawFile() {
  const std::lock_guard lock(lock_);
  CloseRawFile();
  rawOpen_ = false;
  const std::string name = std::exchange(rawName_, std::string());
  if (name.empty()) return;
  const int dirFd = OpenSaveFolder(rawFolder_);
  if (dirFd < 0) return;
  // Only the file this target made: a name swapped meanwhile is left alone.
  struct stat now = {};
  const bool ours = ::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(now.st_mode) && now.st_dev == rawDevice_ && now.st_ino == rawInode_;
  if (ours && ::unlinkat(dirFd, name.c_str(), 0) == 0)
    SMailBox::Printf(ServerLog, kDiscStreamSource, mlDetail,
                     "The RAW stream file '%s' is removed: the run stored no scan.",
                     (rawFolder_ + "/" + name).c_str());
  ::close(dirFd);
}

void SDiscStreamClass::DisableServerStream() {
  const std::lock_guard lock(lock_);
  serverOpen_ = false;
}

void SDiscStreamClass::DisableRawFile() {
  const std::lock_guard lock(lock_);
  rawOpen_ = false;
}

void SDiscStreamClass::SetRunId(int32_t id) {
  const std::lock_guard lock(lock_);
  runId_ = id;
  heads_.valid = false;
}

bool SDiscStreamClass::IsOpen() const {
  const std::lock_guard lock(lock_);
  return rawOpen_ || serverOpen_;
}

bool SDiscStreamClass::IsServerOpen() const {
  const std::lock_guard lock(lock_);
  return serverOpen_;
}

bool SDiscStreamClass::IsRawOpen() const {
  const std::lock_guard lock(lock_);
  return rawOpen_;
}

uint64_t SDiscStreamClass::GetDroppedMessages() const {
  const std::lock_guard lock(lock_);
  uint64_t dropped = droppedBefore_;
  for (const auto& link : finishing_) dropped += link->GetDroppedMessages();
  if (link_) dropped += link_->GetDroppedMessages();
  return dropped;
}

std::size_t SDiscStreamClass::GetQueuedBytes() const {
  const std::lock_guard lock(lock_);
  return link_ ? link_->GetQueuedBytes() : 0;
}

void SDiscStreamClass::WriteRaw(const std::string& head, const SBuffer& buffer) {
  if (rawFailed_) return;
  // Each finished segment is handed to the kernel before the next point: a
  // killed program loses at most the one being made.
  const bool written = std::fwrite(head.data(), 1, head.size(), rawFile_) == head.size() &&
                       std::fwrite(buffer.Data(), 1, buffer.Size(), rawFile_) == buffer.Size() &&
                       std::fflush(rawFile_) == 0;
  if (written) return;
  rawFailed_ = true;
  SMailBox::Print(ServerLog, kDiscStreamSource, mlError,
                  "Writing the RAW stream file failed; the file is incomplete.");
}

void SDiscStreamClass::WriteData(const std::string& name, std::unique_ptr<SBuffer> buffer,
                                 uint32_t /*offset*/, double dwellTime, bool raw) {
  if (!buffer) return;
  const std::lock_guard lock(lock_);
  if (!rawOpen_ && !serverOpen_) return;
  // A run streams segments of one shape after another: their heads are made once.
  HeadCache& c = heads_;
  if (!c.valid || c.raw != raw || c.size != buffer->Size() || c.dwellTime != dwellTime ||
      c.name != name) {
    c.segment = raw ? std::string() : SegmentHead(name, buffer->Size(), dwellTime);
    c.message = MessageHeader(kCodeData);
    AppendLE32(c.message, kDataWord);
    AppendLE32(c.message, static_cast<uint32_t>(c.segment.size() + buffer->Size()));
    c.message += c.segment;
    c.name = name;
    c.size = buffer->Size();
    c.dwellTime = dwellTime;
    c.raw = raw;
    c.valid = true;
  }
  if (rawOpen_ && rawFile_) WriteRaw(c.segment, *buffer);
  if (!serverOpen_ || !link_) return;
  link_->Send(c.message, std::move(buffer));
}

bool SDiscStreamClass::CloseRawFile() {
  if (!rawFile_) return true;
  const bool closed = std::fclose(rawFile_) == 0;
  rawFile_ = nullptr;
  if (!closed && !rawFailed_)
    SMailBox::Print(ServerLog, kDiscStreamSource, mlError,
                    "Writing the RAW stream file failed; the file is incomplete.");
  const bool complete = closed && !rawFailed_;
  rawFailed_ = false;
  return complete;
}

bool SDiscStreamClass::Close() {
  const std::lock_guard lock(lock_);
  bool complete = true;
  if (rawOpen_) {
    complete = CloseRawFile();
    rawOpen_ = false;
  }
  if (serverOpen_ && link_) {
    std::string close = MessageHeader(kCodeClose);
    AppendLE32(close, kCloseWord);
    link_->Finish(std::move(close));
    finishing_.push_back(std::move(link_));
  }
  serverOpen_ = false;
  ReapLinks();
  return complete;
}
