// Names shared by the sources of the command dispatcher (server_dispatch*.cpp)
// and by nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/mail_box.h"
#include "net/server.h"
#include "net/tcp_server.h"

namespace server_dispatch_internal {

inline constexpr const char* kServerDispatchSource = "STCPIPServerThread";

// Items of the configuration, directory and file requests.
constexpr int32_t kItemSelector = 0;
constexpr int32_t kItemText = 1;
// Items of the general-information request and its answer.
constexpr int32_t kItemInfoSelector = 0;
constexpr int32_t kItemInfoText = 1;
// General-information selectors that are answered.
constexpr int32_t kInfoServer = 0;
constexpr int32_t kInfoDemon = 1;
constexpr int32_t kInfoDevices = 2;
// Alert bit: the pulse or experiment settings changed.
constexpr uint32_t kAlertPulseSettings = 0x200;

// A path as a log line quotes it: long enough to know it again, never the
// kilobytes a client may send. A long one keeps its end, the file's name,
// and "..." marks where its start was cut (never inside a UTF-8 character).
inline std::string Quoted(std::string_view path) {
  constexpr std::size_t kMost = 160;
  if (path.size() <= kMost) return std::string(path);
  std::size_t from = path.size() - (kMost - 3);
  while (from < path.size() && (static_cast<unsigned char>(path[from]) & 0xC0) == 0x80) ++from;
  return "..." + std::string(path.substr(from));
}

inline int32_t RequesterId(const SPeerThread* requester) {
  return requester ? requester->Id() : -1;
}

// Room held in the bound of unread replies (none: tcp null), let go once the
// reply is queued, where it is counted.
class SHeldRoom {
public:
  SHeldRoom(STCPServer* tcp, std::size_t bytes) : tcp_(tcp), bytes_(bytes) {}
  SHeldRoom(const SHeldRoom&) = delete;
  SHeldRoom& operator=(const SHeldRoom&) = delete;
  ~SHeldRoom() {
    if (tcp_ != nullptr) tcp_->ReleaseReplyRoom(bytes_);
  }

private:
  STCPServer* tcp_;
  std::size_t bytes_;
};

inline std::string ClientText(const SPeerThread* requester) {
  if (!requester) return "in this process";
  return std::to_string(requester->Id()) + " (" + requester->Address() + ")";
}

// Runs build, which makes a block ready to send; a payload beyond the block
// cap (the builders throw SError) is logged and nothing is to be sent.
template <class Build>
bool Built(SMailBox* log, int code, Build&& build) {
  try {
    build();
    return true;
  } catch (const SError& e) {
    SMailBox::Printf(log, kServerDispatchSource, mlError, "Block '%s' was not sent. %s",
                     SServer::CommandName(code), e.what());
    return false;
  }
}

}  // namespace server_dispatch_internal
