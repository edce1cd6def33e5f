// Requests while the instruments open: which wait for them and their bound
// (how many, how many bytes, a client's share, how long another client's
// waits), the replay once they are open, and the ration of the time peers'
// activations and loads keep the opener.
#include "net/server.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/tcpip_serial_block.h"
#include "net/server_dispatch_internal.h"
#include "runner/demon.h"
#include "runner/spectrometer.h"

using namespace server_dispatch_internal;

namespace {

// The devices' information reads and changes the spectrometer; the
// server's and the runner's names do not.
bool AsksForDevices(SDataBlock& block) {
  int32_t selector = -1;
  SSerialBlock item;
  STCPIPSerialBlock::ReadIntAndItem(std::string_view(block.Payload(), block.PayloadLength()),
                                    kItemInfoSelector, selector, kItemInfoText, item);
  return selector == kInfoDevices;
}

// Requests that read or change the spectrometer, or prepare an experiment
// against it: while its instruments are being opened they wait for them.
bool WaitsForInstruments(SDataBlock& block) {
  switch (static_cast<uint8_t>(block.Code)) {
    case tcpLoadCFGCFPfile:
    case tcpSaveCFGCFPfile:
    case tcpInfoCFGCFPfile:
    case tcpSetParsCFG:
    case tcpSetParsCFP:
    case tcpLoadTPLEXPfile:
    case tcpSendTPLEXPfile:
    case tcpEditTPLEXPfile:
    case tcpRevertTPLEXPfile:
    case tcpEditBatch: return true;
    case tcpGeneralInfo: return AsksForDevices(block);
    default: return false;
  }
}

// Requests that may wait for the instruments, and their bytes: a connect
// may take seconds, and a peer may send fast. One client's requests take a
// quarter of the places at most, so that others still find room.
constexpr std::size_t kMaxDeferredBlocks = 64;
constexpr std::size_t kMaxDeferredBytes = std::size_t{32} << 20;
constexpr std::size_t kMaxDeferredPerClient = kMaxDeferredBlocks / 4;
// How long another client's request waits for an opening that is not its
// own before it is refused; the watch of held requests looks every quarter
// of it, whatever the tick's period, so the answer comes within a second.
constexpr auto kMaxHeldWait = std::chrono::milliseconds(400);

}  // namespace

bool SServer::ChangesShape(SDataBlock& block) {
  switch (static_cast<uint8_t>(block.Code)) {
    case tcpLoadCFGCFPfile:
    case tcpSetParsCFG:
    case tcpSetParsCFP: return true;
    case tcpGeneralInfo: return AsksForDevices(block);
    default: return false;
  }
}

std::string SServer::OpeningText() const {
  if (opening_.Device.empty()) return "the instruments of the configuration are being opened";
  return "the instrument of device " + opening_.Device + " is being opened";
}

bool SServer::HeldWhileOpening(SDataBlock& block, SPeerThread* requester) {
  if (static_cast<uint8_t>(block.Code) == tcpLoadCFGCFPfile) {
    // Never queued to open in turn: each would hold every client again.
    int32_t selector = 0;
    std::string name;
    STCPIPSerialBlock::FromDataBlock(block)->ReadIntAndText(kItemSelector, selector, kItemText,
                                                            name);
    Refuse(requester, "Configuration '" + Quoted(name) + "' of client " + ClientText(requester) +
                          " is not loaded: " + OpeningText() + ".");
    return true;
  }
  if (!WaitsForInstruments(block)) return false;
  Defer(block, requester);
  return true;
}

void SServer::Defer(const SDataBlock& block, SPeerThread* requester) {
  const int code = static_cast<uint8_t>(block.Code);
  const int32_t peerId = requester ? requester->Id() : kInProcessPeer;
  const std::size_t own = static_cast<std::size_t>(
      std::count_if(deferred_.begin(), deferred_.end(),
                    [&](const SDeferred& waiting) { return waiting.PeerId == peerId; }));
  const std::string refused = "Command '" + std::string(CommandName(code)) + "' of client " +
                              ClientText(requester) + " refused: ";
  if (deferred_.size() >= kMaxDeferredBlocks ||
      deferredBytes_ + block.PayloadLength() > kMaxDeferredBytes)
    return Refuse(requester, refused + std::to_string(deferred_.size()) +
                                 " requests wait for the instruments being opened.");
  if (own >= kMaxDeferredPerClient)
    return Refuse(requester, refused + std::to_string(own) +
                                 " of its requests wait for the instruments being opened.");
  auto copy = std::make_unique<SDataBlock>(block.Code);
  copy->CopyHeaderFields(block);
  copy->SourceLink = block.SourceLink;
  if (block.PayloadLength() > 0 && !copy->SetPayload(block.Payload(), block.PayloadLength()))
    return Refuse(requester, refused + "no memory to keep it until the instruments are open.");
  copy->WriteHeader();
  deferredBytes_ += block.PayloadLength();
  SDeferred waiting;
  waiting.Block = std::move(copy);
  if (requester) waiting.Peer = requester->weak_from_this();
  waiting.InProcess = requester == nullptr;
  waiting.PeerId = peerId;
  waiting.Since = std::chrono::steady_clock::now();
  deferred_.push_back(std::move(waiting));
  {
    std::lock_guard held(heldMutex_);
    held_ = true;
  }
  heldWake_.notify_one();
}

void SServer::WatchHeld(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(heldMutex_);
      if (!heldWake_.wait(lock, stop, [&] { return held_; })) return;
      held_ = false;
    }
    // A fraction of the wait allowed, so that a refusal comes soon after it.
    bool more = true;
    while (more) {
      std::unique_lock lock(heldMutex_);
      heldWake_.wait_for(lock, stop, kMaxHeldWait / 4, [] { return false; });
      if (stop.stop_requested()) return;
      lock.unlock();
      more = RefuseLongHeld();
    }
  }
}

bool SServer::RefuseLongHeld() {
  // A dispatch under way is waited for no longer than a look again.
  std::unique_lock lock(lock_, std::try_to_lock);
  if (!lock.owns_lock()) return true;
  if (deferred_.empty()) return false;
  const auto now = std::chrono::steady_clock::now();
  std::deque<SDeferred> kept;
  std::vector<SDeferred> refused;
  for (SDeferred& request : deferred_) {
    // Who asked for the opening waits for it.
    if (request.PeerId == opening_.PeerId || now - request.Since < kMaxHeldWait) {
      kept.push_back(std::move(request));
      continue;
    }
    deferredBytes_ -= request.Block->PayloadLength();
    refused.push_back(std::move(request));
  }
  deferred_.swap(kept);
  for (SDeferred& request : refused) {
    const std::shared_ptr<SPeerThread> peer = request.Peer.lock();
    if (!request.InProcess && (!peer || peer->IsClosed())) continue;
    const SServingScope serving(this, peer.get(), request.Block->SourceLink);
    Refuse(peer.get(),
           "Command '" + std::string(CommandName(static_cast<uint8_t>(request.Block->Code))) +
               "' of client " + ClientText(peer.get()) + " refused: " + OpeningText() + ".");
  }
  return !deferred_.empty();
}

void SServer::OpeningStarted(SPeerThread* requester) {
  opening_ = {};
  opening_.PeerId = requester ? requester->Id() : kInProcessPeer;
  opening_.Since = std::chrono::steady_clock::now();
  if (!spectrometer_->IsLoading()) opening_.Device = activationAsked_.Device;
  opening_.Rationed = activationAsked_.Rationed;
  opening_.Address = activationAsked_.Address;
  activationAsked_ = {};
  runner_->SetInstrumentsOpening(true);
  BroadcastRunnerChanges();
}

void SServer::OpeningEnded() {
  if (opening_.Rationed) {
    const auto now = std::chrono::steady_clock::now();
    openingRation_.Charge(opening_.Address,
                          std::chrono::duration<double>(now - opening_.Since).count(), now);
  }
  opening_ = {};
  runner_->SetInstrumentsOpening(false);
  BroadcastRunnerChanges();
}

bool SServer::AdmitActivation(const std::string& device) {
  // Only a dispatch activates, under the server lock.
  const SServing* serving = ServingHere();
  if (serving == nullptr) return true;
  SPeerThread* peer = serving->Requester;
  if (device == justOpened_) {
    Refuse(peer, "Device " + device + ": its instrument was being opened when client " +
                     ClientText(peer) + " asked; the activation is not repeated.");
    return false;
  }
  activationAsked_ = {};
  activationAsked_.Device = device;
  return AdmitOpening(peer, "Device " + device + " is not activated");
}

bool SServer::AdmitOpening(SPeerThread* peer, const std::string& refused) {
  if (IsOperator(peer)) return true;
  const auto now = std::chrono::steady_clock::now();
  const auto mine = openingRation_.PaidAt(peer->Address(), now);
  const auto all = openingRation_.AllPaidAt(now);
  if (mine > now || all > now) {
    const auto wait = std::chrono::duration_cast<std::chrono::seconds>(std::max(mine, all) - now);
    const std::string whose = mine >= all ? "the clients of its address ('" + peer->Address() + "')"
                                          : "clients other than the operator";
    Refuse(peer, refused + " for client " + ClientText(peer) + ": " + whose +
                     " may activate devices or load configurations again in " +
                     std::to_string(wait.count() + 1) +
                     " s (the instruments they made open were opening long enough for now).");
    return false;
  }
  activationAsked_.Rationed = true;
  activationAsked_.Address = peer->Address();
  return true;
}

void SServer::OnInstrumentsOpened() {
  auto lock = Lock();
  const std::string device = opening_.Device;
  {
    const SShapeChange shape(*this);
    const bool load = spectrometer_->FinishOpening();
    OpeningEnded();
    if (load && loadRequester_) {
      const SDeferred loaded = std::move(*loadRequester_);
      loadRequester_.reset();
      const std::shared_ptr<SPeerThread> peer = loaded.Peer.lock();
      ConfigurationLoaded(loaded.Block->SourceLink, peer.get());
    }
  }
  // In the order they came; a load among them defers those after it again.
  // An activation of the device just opened, asked meanwhile, is not
  // repeated.
  justOpened_ = device;
  // A load among them is read with the lock let go (the requests that come
  // meanwhile and would have waited for the instruments wait behind them).
  replaying_ = std::this_thread::get_id();
  // A configuration load among them opens instruments again: those after it
  // wait for them, in their order.
  while (!deferred_.empty() && !spectrometer_->IsOpening()) {
    SDeferred request = std::move(deferred_.front());
    deferred_.pop_front();
    deferredBytes_ -= request.Block->PayloadLength();
    const std::shared_ptr<SPeerThread> peer = request.Peer.lock();
    if (!request.InProcess && (!peer || peer->IsClosed())) continue;
    try {
      Dispatch(*request.Block, peer.get());
      if (replayedLoad_) ReadReplayedLoad(lock, peer.get());
    } catch (const std::exception& e) {
      Printf(this, kServerDispatchSource, mlNotice, "Error '%s' during '%s' command decoding.",
             e.what(), CommandName(static_cast<uint8_t>(request.Block->Code)));
    }
  }
  replaying_ = {};
  justOpened_.clear();
}

void SServer::ReadReplayedLoad(std::unique_lock<SServerMutex>& lock, SPeerThread* requester) {
  const SLoadRequest load = std::move(*replayedLoad_);
  replayedLoad_.reset();
  const SServingScope serving(this, requester, load.Link);
  const SEditErrorScope editing;
  lock.unlock();
  struct SRelock {
    std::unique_lock<SServerMutex>& lock;
    ~SRelock() {
      if (!lock.owns_lock()) lock.lock();
    }
  } relock{lock};
  const std::string address = requester ? requester->Address() : std::string();
  const SBlockTurn oneLoad(loadTurns_, SBlockTurns::ELane::kCostly,
                           SBlockTurns::SWho{address, requester == nullptr || requester->IsLab(),
                                             nullptr, nullptr, nullptr});
  ReadAndApplyLoad(load, requester);
}
