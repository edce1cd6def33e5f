// Which connection gives a newcomer its place when every place is held, and
// what it is judged by: its subscription, its trickled blocks, its service.
#include "net/tcp_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/tcpip_serial_block.h"

bool SPeerThread::IsTrickling(std::chrono::steady_clock::time_point now) const {
  // A block that waits for its turn behind others' is not the client's doing.
  return !dispatching_.load() && (midBlock_.load() || paying_.load()) &&
         now - blockSince_.load() > kServedBlockTime;
}

bool SPeerThread::AsksToSubscribe() const {
  if (subscribing_.load()) return true;
  // Taken: the reader told a subscription before it took it.
  if (taken_.load()) return subscribing_.load();
  if (const int8_t known = firstSubscribes_.load(); known != kFirstUnknown)
    return known != 0 || subscribing_.load();
  // A newcomer whose reader has not yet been there: its first block, whole
  // in the socket, is looked at without taking it.
  std::array<uint8_t, SDataBlock::kHeaderSize + 256> bytes{};
  const ssize_t n = ::recv(descriptor_, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) {
    const auto size = static_cast<std::size_t>(n);
    // Kept once it cannot change: a whole first block, or one that is no
    // configuration (nor a whole one of up to the bytes looked at).
    SDataBlock header;
    const bool parsed = size >= SDataBlock::kHeaderSize &&
                        header.ParseHeaderFields(bytes.data(), SDataBlock::kHeaderSize);
    const bool settled = size >= SDataBlock::kHeaderSize &&
                         (!parsed || header.Code != tcpPeerThreadConfig ||
                          SDataBlock::kHeaderSize + header.StatedLength() <= size ||
                          SDataBlock::kHeaderSize + header.StatedLength() > bytes.size());
    if (settled) firstSubscribes_.store(FirstBlockSubscribes(bytes.data(), size) ? 1 : 0);
  }
  // Gone from the socket meanwhile: the reader told it before it took them.
  return (n > 0 && FirstBlockSubscribes(bytes.data(), static_cast<std::size_t>(n))) ||
         subscribing_.load();
}

bool SPeerThread::FirstBlockSubscribes(const uint8_t* bytes, std::size_t n) {
  SDataBlock header;
  return n >= SDataBlock::kHeaderSize && header.ParseHeaderFields(bytes, SDataBlock::kHeaderSize) &&
         header.Code == tcpPeerThreadConfig &&
         SDataBlock::kHeaderSize + header.StatedLength() <= n &&
         SetsAMask(std::string_view(reinterpret_cast<const char*>(bytes) + SDataBlock::kHeaderSize,
                                    header.StatedLength()));
}

bool SPeerThread::SetsAMask(std::string_view payload) {
  // The last mask item counts, as the configuration applies them in turn.
  SItemList items;
  STCPIPSerialBlock::UnpackItems(payload, items);
  int32_t mask = 0;
  bool given = false;
  for (const SSerialBlock& item : items)
    if (item.Id == SThreadConfig::kItemMask && item.GetInt(mask)) given = true;
  return given && mask != 0;
}

bool SPeerThread::TrickledLately(std::chrono::steady_clock::time_point now) const {
  const auto last = lastTrickled_.load();
  return last != std::chrono::steady_clock::time_point{} && now - last < kTrickleMemory;
}

bool SPeerThread::IsUnserved(std::chrono::steady_clock::time_point now) const {
  if (dispatching_.load()) return false;
  if (midBlock_.load() || reserved_.load() > 0) return IsTrickling(now);
  return now - lastServed_.load() >= owner_.Limits().BlockTimeOut;
}

std::shared_ptr<SPeerThread> STCPServer::GivesWay(std::string& reason, bool labToo) {
  // A newcomer always finds room. Who gives way, in turn: an unserved
  // connection (no block served for the block time-out, or a block under
  // way for more than a second) that subscribed to nothing, which holds a
  // place for nothing; a connection that subscribed to nothing; one that
  // connected less than a second ago and has not sent a whole block yet
  // (a lab's client whose subscription is on its way); one that subscribed
  // and trickles a block or does not read what it is sent; one that
  // subscribed and sent a block in pieces lately or does not keep up with
  // what it is sent; one that subscribed and is not served (an observer
  // that only reads); last one that subscribed and is served (a lab's
  // script). A subscriber that reads what it is sent and sends its blocks
  // whole so never gives way while one of the others is there, however
  // late it came. Within one of the first five kinds the one whose service
  // cost most goes; then, where one address holds more than its share of
  // the kind's places, its newest (one peer's many connections give way to
  // each other); else the newest, but of those that have not sent a block
  // yet the oldest, which has had its second. Many addresses so gain a peer
  // nothing over one.
  const auto now = std::chrono::steady_clock::now();
  const auto stalled = Limits().BlockTimeOut;
  constexpr int kNewcomer = 2;
  const auto kindOf = [&](const SPeerThread& peer) {
    // A newcomer's subscription counts as soon as it has come: the lab's
    // script that connects while every place is held is not taken for one
    // that subscribed to nothing while its request waits for its turn.
    // Asked before the mask: the reader lets go of the one once the other
    // is applied, so that between them the subscription is always seen.
    const bool subscribed = peer.AsksToSubscribe() || peer.config_->GetMask() != 0;
    const bool unserved = peer.IsUnserved(now);
    if (!subscribed) return peer.IsNewcomer(now) ? kNewcomer : unserved ? 0 : 1;
    // One that trickles a block or does not read what it is sent goes
    // before one that only reads (an observer).
    if (peer.IsTrickling(now) || peer.StalledFor(stalled, now)) return 3;
    if (peer.TrickledLately(now) || peer.StalledFor(SPeerThread::kServedBlockTime, now)) return 4;
    return unserved ? 5 : 6;
  };
  std::vector<std::pair<int, SPeerThread*>> candidates;
  int lowest = 7;
  for (const auto& peer : peers_) {
    if (peer->IsOperator() || (!labToo && peer->IsLab()) || peer->IsClosed() || !peer->config_)
      continue;
    const int kind = kindOf(*peer);
    candidates.emplace_back(kind, peer.get());
    lowest = std::min(lowest, kind);
  }
  std::unordered_map<std::string_view, std::size_t> held;
  std::size_t inKind = 0;
  for (const auto& [kind, peer] : candidates)
    if (kind == lowest) {
      ++held[peer->Address()];
      ++inKind;
    }
  // An address's share of the kind's places: a lab's few connections on one
  // address do not count as many.
  const std::size_t share = std::max<std::size_t>(2, inKind / 8);
  const auto many = [&](const SPeerThread* p) { return held[p->Address()] > share; };
  SPeerThread* gives = nullptr;
  for (const auto& [kind, peer] : candidates) {
    if (kind != lowest) continue;
    if (gives == nullptr) {
      gives = peer;
      continue;
    }
    if (lowest == 0 && peer->lastServed_.load() != gives->lastServed_.load()) {
      if (peer->lastServed_.load() < gives->lastServed_.load()) gives = peer;
      continue;
    }
    // What a subscribed, reading client's edits cost is the lab's work: a
    // script that loads and runs experiments never goes for it ahead of
    // newer connections.
    if (lowest < 5 && peer->Cost() != gives->Cost()) {
      if (peer->Cost() > gives->Cost()) gives = peer;
      continue;
    }
    const std::size_t mine = many(peer) ? held[peer->Address()] : 0;
    const std::size_t theirs = many(gives) ? held[gives->Address()] : 0;
    const bool later = lowest == kNewcomer ? peer->Id() < gives->Id() : peer->Id() > gives->Id();
    if (mine > theirs || (mine == theirs && later)) gives = peer;
  }
  if (gives == nullptr) return nullptr;
  static constexpr const char* kKinds[] = {
      "it was served least",
      "it subscribed to nothing",
      "it has sent no whole block since it connected",
      "it subscribed and does not read what it is sent",
      "it subscribed and does not keep up with what it is sent",
      "it subscribed and was not served lately",
      "every connection is subscribed and served"};
  reason = kKinds[lowest];
  if (lowest == 4 && gives->TrickledLately(now))
    reason = "it subscribed and sent a block in pieces lately";
  if (gives->IsTrickling(now))
    reason = std::string(lowest == 3 ? "it subscribed and" : "it") +
             " has been sending a block for more than a second" +
             (lowest == 3 ? "" : std::string("; ") + kKinds[lowest]);
  const std::string which = lowest == kNewcomer ? "oldest" : "newest";
  if (many(gives))
    reason += "; it is the " + which + " of " + std::to_string(held[gives->Address()]) +
              " such connections from its address";
  else if (lowest > 0)
    reason += "; it is the " + which + " such connection";
  for (const auto& peer : peers_)
    if (peer.get() == gives) return peer;
  return nullptr;
}
