/*
 * Answers save requests one after another on a worker thread, each through a temporary file.
 * QueueRequest stores a request on the caller's thread and wakes Execute, which takes the next one
 * in turn and hands it to Serve. Serve lets the writer fill the file, and Stream reads it back in
 * pieces for SendBlock; refusals and errors met on the way go to the client through Fail.
 * wakeMutex_ guards only the flag queued_, not the requests.
 */
#include "net/file_save_server_thread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <vector>

#include "core/byte_order.h"
#include "core/data_block.h"
#include "core/error.h"
#include "core/mail_box.h"
#include "core/private_temp_dir.h"
#include "net/server.h"
#include "runner/block_sender.h"

namespace {

const char* const kFileSaveServerThreadSource = "SFileSaveServerThread";

std::string SystemError(int err) { return std::strerror(err); }

// Removes the file on every way out of a request.
class STempFile {
public:
  STempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~STempFile() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  STempFile(const STempFile&) = delete;
  STempFile& operator=(const STempFile&) = delete;
  int Fd() const { return fd_; }

private:
  int fd_;
  std::string path_;
};

// The pauses keep a connection free for state and data while a part streams;
// a client in the server's own process has no connection to keep free (its
// data wait in the link's queue), and a copy it makes before the editor's
// experiment is replaced would keep the user waiting seconds.
bool Paced(const SFileSaveData& request) { return request.PeerId != SServer::kInProcessPeer; }

}  // namespace

// The thread starts last, once tempDir_ is settled, so Execute needs no lock to read it. Without a
// directory the thread still runs, and Serve fails each request that has something to save.
SFileSaveServerThread::SFileSaveServerThread(SBlockSender& sender, SSavePartWriter& writer,
                                             SMailBox* log, SReachable reachable)
    : sender_(sender),
      writer_(writer),
      log_(log),
      reachable_(std::move(reachable)),
      requests_(log) {
  try {
    tempDir_ = std::make_unique<SPrivateTempDir>("QVsave");
  } catch (const SError& e) {
    SMailBox::Printf(log_, kFileSaveServerThreadSource, mlError, "%s", e.what());
  }
  thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

// The join comes before any member goes, because Execute uses them. The stop request ends a wait
// in Pause at once, but a WriteSavePart call under way isn't told of it, and the join waits until
// it returns.
SFileSaveServerThread::~SFileSaveServerThread() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  requests_.Clear();
}

std::string SFileSaveServerThread::TempDirectory() const {
  return tempDir_ ? tempDir_->Path() : std::string();
}

// A refusal is sent on the caller's thread, so Fail and SendBlock can run beside the worker's own
// calls. The request is appended before queued_ is set, so a worker woken by the flag finds it.
void SFileSaveServerThread::QueueRequest(const SFileSaveData& request) {
  if (!requests_.AppendWithin(request, kMaxPendingPerClient))
    return Fail(request, "Too many save requests of this client are waiting.");
  {
    std::lock_guard lock(wakeMutex_);
    queued_ = true;
  }
  wake_.notify_all();
}

bool SFileSaveServerThread::Pause(std::stop_token stop, std::chrono::milliseconds pause,
                                  bool untilQueued) {
  std::unique_lock lock(wakeMutex_);
  wake_.wait_for(lock, stop, pause, [&] { return untilQueued && queued_; });
  // Clearing the flag after a pause that ignored it loses no request: the request is already in
  // requests_, and Execute looks there before it waits idle.
  queued_ = false;
  return !stop.stop_requested();
}

void SFileSaveServerThread::Execute(std::stop_token stop) {
  while (!stop.stop_requested()) {
    SFileSaveData request;
    bool served = false;
    try {
      served = requests_.TakeNextInTurn(request);
      // A client that has gone takes nothing: its requests go at no cost.
      if (served && !Reachable(request.PeerId)) continue;
      if (served) {
        // Every part travels through a file, also for a client in this process.
        request.Local = 0;
        Serve(request, stop);
        requests_.TurnEnded(request.PeerId);
      }
    } catch (const std::exception& e) {
      SMailBox::Printf(log_, kFileSaveServerThreadSource, mlError, "Error '%s' during file saving.",
                       e.what());
    }
    // The pause keeps the served client's connection free between its parts;
    // another client's part need not wait for it, or a stream of requests
    // from many connections would hold the lab's save behind their pauses.
    if (!served)
      Pause(stop, kPassPause, true);
    else if (Paced(request) && requests_.NextInTurnIsOf(request.PeerId))
      Pause(stop, kPassPause, false);
  }
}

void SFileSaveServerThread::Serve(SFileSaveData& request, std::stop_token stop) {
  if (const std::string none = writer_.NothingToSave(request.PartKind); !none.empty()) {
    SMailBox::Printf(log_, kFileSaveServerThreadSource, mlNotice,
                     "Part %d for client %d is not written. %s", static_cast<int>(request.PartKind),
                     static_cast<int>(request.PeerId), none.c_str());
    return SendBlock(request, SRemoteFileSave::kDataNone, none.data(), none.size());
  }
  if (!tempDir_) return Fail(request, "The server has no temporary directory.");
  // Client 3 with handle 12 gives QVtmp312XXXXXX.tmp, and so does client 31 with handle 2; what
  // mkstemps puts in place of the X's keeps such names apart.
  std::string path = tempDir_->Path() + "QVtmp" + std::to_string(request.PeerId) +
                     std::to_string(request.FileHandle) + "XXXXXX.tmp";
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  // The X's are replaced in place, hence the writable copy; 4 is the length of the suffix ".tmp".
  const int fd = ::mkstemps(name.data(), 4);
  if (fd < 0) {
    return Fail(request, "Can't create the temporary file " + path + ". " + SystemError(errno));
  }
  path = name.data();
  request.FileName = path;
  STempFile file(fd, path);

  std::string error;
  bool written = false;
  {
    // Opens the same file a second time by name, while fd stays open for Stream. The inner scope
    // closes this stream before the file is read back.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
      error = "Can't write the temporary file " + path + ". " + SystemError(errno);
    } else {
      try {
        written = writer_.WriteSavePart(request.PartKind, out, error);
      } catch (const std::exception& e) {
        error = e.what();
      }
      // Cleared so that an old errno isn't reported for a failed flush. The stream also remembers
      // an earlier failed write; errno may then stay 0, and EIO is told.
      errno = 0;
      out.flush();
      if (written && !out) {
        written = false;
        error = "Can't write the temporary file " + path + ". " + SystemError(errno ? errno : EIO);
      }
    }
  }
  if (!written) return Fail(request, error);
  if (!Stream(request, file.Fd(), stop, error)) Fail(request, error);
}

// Cuts the file by its size at the start: 50000 bytes go as 20480 and 20480 with kDataMore, then
// 9040 with kDataLast. An empty file still sends one empty kDataLast, because the loop tests at
// its end. A transfer given up for a stop or a vanished client returns true, since false would
// make Serve send a failure.
bool SFileSaveServerThread::Stream(const SFileSaveData& request, int fd, std::stop_token stop,
                                   std::string& error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    error = "Can't read the temporary file. " + SystemError(errno);
    return false;
  }
  auto left = static_cast<std::size_t>(st.st_size);
  std::vector<char> chunk(kChunk);
  do {
    const std::size_t n = std::min(left, kChunk);
    std::size_t got = 0;
    // A read may bring fewer bytes than asked, so it repeats until the piece is full; an early end
    // of file counts as an error.
    while (got < n) {
      const ssize_t r = ::read(fd, chunk.data() + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        error = "Can't read the temporary file.";
        return false;
      }
      got += static_cast<std::size_t>(r);
    }
    left -= n;
    SendBlock(request, left > 0 ? SRemoteFileSave::kDataMore : SRemoteFileSave::kDataLast,
              chunk.data(), n);
    // A server being destroyed, or a client that went, takes no more.
    if (left > 0 && ((Paced(request) && !Pause(stop, kBlockPause, false)) ||
                     stop.stop_requested() || !Reachable(request.PeerId)))
      return true;
  } while (left > 0);
  return true;
}

void SFileSaveServerThread::Fail(const SFileSaveData& request, const std::string& reason) {
  SMailBox::Printf(log_, kFileSaveServerThreadSource, mlNotice,
                   "Saving part %d for client %d failed. %s", static_cast<int>(request.PartKind),
                   static_cast<int>(request.PeerId), reason.c_str());
  SendBlock(request, SRemoteFileSave::kDataFailed, reason.data(), std::min(reason.size(), kChunk));
}

// The payload holds the ticket at offset 0 and the kind at 4, both little-endian, then the data
// from kDataHeader on. The data is copied, so Stream can reuse its buffer at once.
void SFileSaveServerThread::SendBlock(const SFileSaveData& request, int32_t kind, const char* data,
                                      std::size_t count) {
  const std::size_t length = SRemoteFileSave::kDataHeader + count;
  auto payload = std::make_unique<char[]>(length);
  PutLE32(payload.get(), static_cast<uint32_t>(request.Ticket));
  PutLE32(payload.get() + 4, static_cast<uint32_t>(kind));
  if (count > 0) std::memcpy(payload.get() + SRemoteFileSave::kDataHeader, data, count);
  auto block = std::make_unique<SDataBlock>(tcpAllData);
  block->TakePayload(std::move(payload), static_cast<uint32_t>(length));
  block->TargetClient = request.PeerId;
  block->WindowHandle = request.WindowHandle;
  block->WriteHeader();
  sender_.Send(std::move(block));
}
