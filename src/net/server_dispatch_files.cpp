// File requests: directory listings, a file's read and its bounds (its size,
// room among the unread replies, what of the settings file is kept back),
// and the requests to save the data into a client's file.
#include "net/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/ftp_dir.h"
#include "core/ini_file.h"
#include "core/tcpip_serial_block.h"
#include "net/server_dispatch_internal.h"

namespace {

// Directory kinds and what a listing of each shows.
struct SListing {
  const char* Section;
  const char* Key;
  const char* Mask;
};
constexpr SListing kListings[] = {
    {"spectrometer", "configname", "*.cfg"},
    {"general", "name", "*.cfp"},
    {"general", "name", "*.tpl"},
    {"general", "name", "*.exp"},
};

// The key of the settings file that no client is served.
constexpr std::string_view kPrivateKey = "AccessPasswordHash";

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Every file a client asks for is looked through, 30 MiB of data as well as
// the settings file: a plain skip table over both cases of each letter, so
// that a file without the word costs about one look per word length.
bool ContainsFolded(std::string_view text, std::string_view word) {
  const std::size_t m = word.size();
  if (m == 0) return true;
  if (text.size() < m) return false;
  std::array<std::size_t, 256> skip;
  skip.fill(m);
  const auto byte = [](char c) { return static_cast<unsigned char>(c); };
  for (std::size_t i = 0; i + 1 < m; ++i) {
    const char c = Lower(word[i]);
    skip[byte(c)] = m - 1 - i;
    if (c >= 'a' && c <= 'z') skip[byte(static_cast<char>(c - 32))] = m - 1 - i;
  }
  for (std::size_t at = 0; at + m <= text.size(); at += skip[byte(text[at + m - 1])]) {
    std::size_t k = m;
    while (k > 0 && Lower(text[at + k - 1]) == Lower(word[k - 1])) --k;
    if (k == 0) return true;
  }
  return false;
}

}  // namespace

using namespace server_dispatch_internal;

void SServer::DirectoryRequest(SDataBlock& block, SPeerThread* requester) {
  int32_t kind = 0;
  std::string path;
  STCPIPSerialBlock::FromDataBlock(block)->ReadIntAndText(kItemSelector, kind, kItemText, path);
  const auto k = static_cast<uint8_t>(kind);
  const SListing listing = k < std::size(kListings) ? kListings[k] : SListing{"", "", ""};
  SFTPDir dir;
  SClientPath where;
  // A refused directory is answered with an empty listing.
  if (ResolveFor(requester, kind, path, where))
    dir.ReadDirectory(where.Full(), listing.Mask, listing.Section, listing.Key);
  auto reply = std::make_unique<STCPIPSerialBlock>(tcpFTPdir);
  dir.Serialize(*reply);
  if (Built(this, tcpFTPdir, [&] { reply->BuildDataBlockFor(RequesterId(requester)); }))
    SendReply(std::move(reply), smFiles, block.SourceLink);
}

void SServer::FileRequest(SDataBlock& block, SPeerThread* requester) {
  int32_t kind = 0;
  std::string path;
  STCPIPSerialBlock::FromDataBlock(block)->ReadIntAndText(kItemSelector, kind, kItemText, path);
  SClientPath where;
  if (!ResolveFor(requester, kind, path, where)) return;
  const std::string file = where.Full();
  auto refuse = [&](const std::string& reason) {
    RefuseFormatted(requester, "Request of client %s for '%s' refused: %s.",
                    ClientText(requester).c_str(), Quoted(path).c_str(), reason.c_str());
  };
  // No link is followed at the last step, and no pipe can stall the read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return refuse(std::strerror(errno));
  struct SCloser {
    int fd;
    ~SCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  if (static_cast<std::size_t>(st.st_size) > kMaxServedFileSize)
    return refuse("larger than " + std::to_string(kMaxServedFileSize) + " bytes");
  const auto size = static_cast<std::size_t>(st.st_size);
  // Bounded before a byte is read: replies nobody reads would hold it.
  if (requester == nullptr || !requester->OnItsReader()) {
    if (std::string reason; !ReplyFits(requester, size, reason)) return refuse(reason);
    return SendFile(std::exchange(closer.fd, -1), size, path, block.Tag, requester,
                    block.SourceLink);
  }
  // Read after the request's turn, on its client's own thread, so that a
  // large file holds no other client's request (the client's next request
  // waits for it); room in the reply bound is waited for there, and held
  // until the file is queued.
  requester->AfterTurn([this, fd = std::exchange(closer.fd, -1), size, path, tag = block.Tag,
                        link = block.SourceLink, peer = requester->shared_from_this()] {
    SServingScope serving(this, peer.get(), link);
    try {
      if (std::string reason; !AwaitReplyRoom(peer.get(), size, reason)) {
        ::close(fd);
        RefuseFormatted(peer.get(), "Request of client %s for '%s' refused: %s.",
                        ClientText(peer.get()).c_str(), Quoted(path).c_str(), reason.c_str());
        return;
      }
      const SHeldRoom room{tcp_.get(), size};
      SendFile(fd, size, path, tag, peer.get(), link);
      // Queued by now (or dropped with its connection): its room is counted there.
      DrainOutgoing();
    } catch (const std::exception& e) {
      Printf(this, kServerDispatchSource, mlNotice, "Error '%s' during '%s' command decoding.",
             e.what(), CommandName(tcpFTPfile_request));
    }
  });
}

void SServer::SendFile(int fd, std::size_t size, const std::string& path, int32_t tag,
                       SPeerThread* requester, SCommunicationInterface* link) {
  struct SCloser {
    int fd;
    ~SCloser() { ::close(fd); }
  } closer{fd};
  std::unique_lock<std::mutex> oneAtATime(peerFileReadMutex_, std::defer_lock);
  if (!IsOperator(requester)) oneAtATime.lock();
  auto refuse = [&](const std::string& reason) {
    if (oneAtATime.owns_lock()) oneAtATime.unlock();
    RefuseFormatted(requester, "Request of client %s for '%s' refused: %s.",
                    ClientText(requester).c_str(), Quoted(path).c_str(), reason.c_str());
  };
  // Its client has gone: nobody would read it.
  if (requester != nullptr && requester->IsClosed()) return;
  std::shared_ptr<std::string> bytes = fileBuffers_.Take(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, bytes->data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(std::strerror(errno));
    if (n == 0) break;  // it shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  bytes->resize(got);
  auto reply = std::make_unique<SDataBlock>(tcpFTPfile);
  if (ContainsFolded(*bytes, kPrivateKey)) {
    // The program's settings file is the owner's; its access password is not.
    const std::string kept = IniTextWithoutKey(*bytes, kPrivateKey);
    reply->SetPayload(kept.data(), static_cast<uint32_t>(kept.size()));
  } else if (!reply->SharePayload(std::move(bytes))) {
    return refuse("larger than a reply may carry");
  }
  reply->Tag = tag;
  reply->TargetClient = RequesterId(requester);
  reply->WriteHeader();
  if (oneAtATime.owns_lock()) oneAtATime.unlock();
  SendReply(std::move(reply), smFiles, link);
}

void SServer::SaveRequest(SDataBlock& block, SPeerThread* requester) {
  SFileSaveData request;
  if (request.Deserialize(*STCPIPSerialBlock::FromDataBlock(block)) != 0) {
    RefuseFormatted(requester, "Save request of client %s is damaged.",
                    ClientText(requester).c_str());
    return;
  }
  request.WindowHandle = block.WindowHandle;
  if (requester != nullptr) {
    request.PeerId = requester->Id();
    request.Local = requester->LocalInterface.load();
  } else {
    // Answered through the forward target; over TCP no connection has this id.
    request.PeerId = kInProcessPeer;
    request.Local = 1;
  }
  fileSave_->QueueRequest(request);
}
