// The command dispatcher: one line per command code.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "core/data_stream.h"
#include "core/error.h"
#include "core/ftp_dir.h"
#include "core/ini_file.h"
#include "core/tcpip_serial_block.h"
#include "core/text_utils.h"
#include "experiment/compiler.h"
#include "experiment/experiment.h"
#include "framework/image_items.h"
#include "net/server.h"

#include <algorithm>
#include "runner/acquisition_manager.h"
#include "runner/demon.h"
#include "runner/job_list.h"
#include "runner/spectrometer.h"

namespace {

const char* const kServerDispatchSource = "STCPIPServerThread";

// Bytes a chat block's items take beside their texts (two item headers, and
// room for what a client adds).
constexpr std::size_t kChatOverhead = 256;
// How often a reply that waits for room looks again.
constexpr std::chrono::milliseconds kReplyRoomLook{20};
// Items of the configuration, directory and file requests.
constexpr int32_t kItemSelector = 0;
// Items of a spectrometer block from this id on are the pulse configuration's.
constexpr int32_t kFirstPulseConfigItem = 64;
constexpr int32_t kItemName = 1;
// Items of the general-information request and its answer.
constexpr int32_t kItemInfoSelector = 0;
constexpr int32_t kItemInfoText = 1;
// General-information selectors that are answered.
constexpr int32_t kInfoServer = 0;
constexpr int32_t kInfoDemon = 1;
constexpr int32_t kInfoDevices = 2;
// The data file that an experiment file is read with.
constexpr const char* kDataExtension = "d01";
constexpr const char* kExperimentExtension = "exp";
// Flag of an image change after which the experiment is prepared again.
constexpr uint32_t kPrepareExperiment = kImageNames;
// Alert bit: the pulse or experiment settings changed.
constexpr uint32_t kAlertPulseSettings = 0x200;

// Directory kinds (the selector's low byte) of the configuration directory.
constexpr uint8_t kKindConfiguration = 0;
constexpr uint8_t kKindPulseConfiguration = 1;
constexpr std::string_view kConfigExtension = "cfg";
constexpr std::string_view kPulseConfigExtension = "cfp";

// Configuration modes (the selector shifted right by 8 bits).
constexpr int32_t kModeConfiguration = 0;
constexpr int32_t kModePulses = 1;
constexpr int32_t kModeBoth = 2;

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

bool ContainsFolded(std::string_view text, std::string_view word) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::search(text.begin(), text.end(), word.begin(), word.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

// A path as a log line quotes it: long enough to know it again, never the
// kilobytes a client may send. A long one keeps its end, the file's name,
// and "..." marks where its start was cut (never inside a UTF-8 character).
std::string Quoted(std::string_view path) {
  constexpr std::size_t kMost = 160;
  if (path.size() <= kMost) return std::string(path);
  std::size_t from = path.size() - (kMost - 3);
  while (from < path.size() && (static_cast<unsigned char>(path[from]) & 0xC0) == 0x80) ++from;
  return "..." + std::string(path.substr(from));
}

int32_t RequesterId(const SPeerThread* requester) { return requester ? requester->Id() : -1; }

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

// What a block of the experiment makes the dispatcher and every window do
// again: axes set, whose values are made and taken again, and a program,
// which is compiled and rebuilds the experiment, echoed whole.
struct SEditWork {
  bool SetsAxes = false;
  bool SetsProgram = false;
  uint64_t ProgramBytes = 0;
};
SEditWork WorkOf(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  SEditWork work;
  for (const SSerialBlock& item : items) {
    if (item.Id == SExperiment::sidExpAxis || item.Id == SExperiment::sidSetupAxis)
      work.SetsAxes = true;
    if (item.Id == SExperiment::sidProgText) {
      work.SetsProgram = true;
      work.ProgramBytes += item.Bytes.size();
    }
  }
  return work;
}

std::string ClientText(const SPeerThread* requester) {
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

// The name a configuration save writes: a name without extension gets the
// kind's, one with another extension is refused, and so is a name that is
// only an extension.
bool SaveFileName(std::string_view name, std::string_view extension, std::string& written,
                  std::string& reason) {
  const std::size_t sep = name.find_last_of("\\/");
  const std::string_view file = sep == std::string_view::npos ? name : name.substr(sep + 1);
  const std::size_t dot = file.rfind('.');
  if (file.empty() || dot == 0) {
    reason = "no file name";
    return false;
  }
  if (dot != std::string_view::npos && UpperCase(file.substr(dot + 1)) != UpperCase(extension)) {
    reason = "only ." + std::string(extension) + " files are saved here";
    return false;
  }
  written = ChangeExtension(name, extension);
  return true;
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
    case tcpGeneralInfo: {
      // The server's and the runner's names are answered at once; the
      // devices' information reads and changes the spectrometer.
      int32_t selector = -1;
      SSerialBlock item;
      STCPIPSerialBlock::ReadIntAndItem(std::string_view(block.Payload(), block.PayloadLength()),
                                        kItemInfoSelector, selector, kItemInfoText, item);
      return selector == kInfoDevices;
    }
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

const SServer::SCommandEntry SServer::kCommands[tcpLastMessage + 1] = {
    {"tcpUndefined", &SServer::UnknownCommand},
    {"tcpPeerThreadConfig", &SServer::PeerThreadConfig},
    {"tcpLogMessage", &SServer::UnknownCommand},
    {"tcpChatMessage", &SServer::ChatMessage},
    {"tcpLoadCFGCFPfile", &SServer::LoadConfiguration},
    {"tcpSaveCFGCFPfile", &SServer::SaveConfiguration},
    {"tcpInfoCFGCFPfile", &SServer::SendConfiguration},
    {"tcpSetParsCFG", &SServer::SetParsCFG},
    {"tcpSetParsCFP", &SServer::SetParsCFP},
    {"tcpFTPdir_request", &SServer::DirectoryRequest},
    {"tcpFTPdir", &SServer::UnknownCommand},
    {"tcpFTPfile_request", &SServer::FileRequest},
    {"tcpFTPfile", &SServer::UnknownCommand},
    {"tcpLoadTPLEXPfile", &SServer::LoadExperiment},
    {"tcpSendTPLEXPfile", &SServer::ReceiveExperiment},
    {"tcpInfoTPLEXPfile", &SServer::SendExperiment},
    {"tcpFinalTPLEXPfile", &SServer::SendExperiment},
    {"tcpEditTPLEXPfile", &SServer::EditExperiment},
    {"tcpRevertTPLEXPfile", &SServer::LoadExperiment},
    {"tcpDataUpdateRequest", &SServer::DataUpdateRequest},
    {"tcpDataUpdate", &SServer::UnknownCommand},
    {"tcpAllData", &SServer::SaveRequest},
    {"tcpInfoDemon", &SServer::SendRunner},
    {"tcpEditDemon", &SServer::EditRunner},
    {"tcpInfoBatch", &SServer::SendBatch},
    {"tcpEditBatch", &SServer::EditBatch},
    {"tcpInfoAcqEngine", &SServer::SendAcqEngine},
    {"tcpEditAcqEngine", &SServer::EditAcqEngine},
    {"tcpInfoServer", &SServer::UnknownCommand},
    {"tcpEditServer", &SServer::EditServer},
    {"tcpGeneralInfo", &SServer::GeneralInfo},
    {"tcpClientState", &SServer::UnknownCommand},
    {"tcpLastMessage", &SServer::UnknownCommand},
};

bool SServer::ReadsOnly(int code) {
  switch (code) {
    case tcpPeerThreadConfig:
    case tcpChatMessage:
    case tcpInfoCFGCFPfile:
    case tcpFTPdir_request:
    case tcpFTPfile_request:
    case tcpInfoTPLEXPfile:
    case tcpFinalTPLEXPfile:
    case tcpInfoDemon:
    case tcpInfoBatch:
    case tcpInfoAcqEngine:
    case tcpGeneralInfo: return true;
    default: return false;
  }
}

const char* SServer::CommandName(int code) {
  return code >= 0 && code <= tcpLastMessage ? kCommands[code].Name : "?";
}

void SServer::Dispatch(SDataBlock& block, SPeerThread* requester) {
  const int code = static_cast<uint8_t>(block.Code);
  if (code > tcpLastMessage) return UnknownCommand(block, requester);
  const SServingScope serving(this, requester, block.SourceLink);
  if (!ReadsOnly(code)) experimentEpoch_.fetch_add(1, std::memory_order_relaxed);
  // While the replay of what waited for the instruments reads a load, what
  // would have waited waits behind it.
  const bool replaying =
      replaying_ != std::thread::id{} && replaying_ != std::this_thread::get_id();
  const bool opening = spectrometer_->IsOpening();
  if ((opening || replaying) && HeldWhileOpening(block, requester)) return;
  (this->*kCommands[code].Run)(block, requester);
  if (!opening && spectrometer_->IsOpening()) OpeningStarted(requester);
}

void SServer::Refuse(SPeerThread* requester, const std::string& text) {
  if (AnswerRefusal(text)) return;
  if (requester) requester->Refused();
  Printf(this, kServerDispatchSource, mlNotice, "%s", text.c_str());
}

void SServer::RefuseFormatted(SPeerThread* requester, const char* format, ...) {
  std::array<char, SMailBox::kFormatBufferSize> text{};
  va_list args;
  va_start(args, format);
  std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  // To the client refused and the operator, not to every client's log.
  const SServing* serving = ServingHere();
  if (serving != nullptr && serving->Requester == requester &&
      AnswerRefusalFrom(kServerDispatchSource, text.data()))
    return;
  if (requester) requester->Refused();
  Print(this, kServerDispatchSource, mlNotice, text.data());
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
    STCPIPSerialBlock::FromDataBlock(block)->ReadIntAndText(kItemSelector, selector, kItemName,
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
  const bool load = spectrometer_->FinishOpening();
  const std::string device = opening_.Device;
  OpeningEnded();
  if (load && loadRequester_) {
    const SDeferred loaded = std::move(*loadRequester_);
    loadRequester_.reset();
    const std::shared_ptr<SPeerThread> peer = loaded.Peer.lock();
    ConfigurationLoaded(loaded.Block->SourceLink, peer.get());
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
  std::lock_guard oneLoad(loadMutex_);
  ReadAndApplyLoad(load, requester);
}

void SServer::BroadcastRunnerChanges() {
  auto changes = std::make_unique<STCPIPSerialBlock>(tcpInfoDemon);
  {
    // Cleared in the same hold of the lock, so no change is lost between.
    auto runState = runner_->LockRunState();
    runner_->Serialize(*changes, SDemon::kSerialChanged);
    runner_->ResetChanged();
  }
  if (Built(this, tcpInfoDemon, [&] { changes->BuildDataBlock(); }))
    SendTo(std::move(changes), smRunner);
}

void SServer::UnknownCommand(SDataBlock& block, SPeerThread* requester) {
  if (requester) requester->Refused();
  Printf(this, kServerDispatchSource, mlNotice, "Unknown command. Code %x. Length %d.",
         static_cast<unsigned>(static_cast<uint8_t>(block.Code)),
         static_cast<int>(block.PayloadLength()));
}

void SServer::PeerThreadConfig(SDataBlock& block, SPeerThread* requester) {
  // Subscriptions move only while the runner's list of them is held, and
  // the list is made again at once.
  auto runState = runner_->LockRunState();
  if (requester == nullptr) {
    localConfig_.Deserialize(block, this, 0);
    ApplyFormBindings();
    RegisterRunnerTraces();
    return;
  }
  const std::shared_ptr<SThreadConfig> config = requester->ConfigRef();
  if (!config) return;
  config->Deserialize(block, this, requester->Id());
  ApplyFormBindings();
  requester->LocalInterface.store(config->GetClientId() == localClientId_ ? 1 : 0);
  RegisterRunnerTraces();
}

// A client's faulty request is logged as a note: an error would stop a
// run while stop on error is on, and no client may stop another's run so.
bool SServer::ResolveFor(SPeerThread* requester, int32_t kind, std::string_view path,
                         SClientPath& out) {
  std::string reason;
  if (ResolvePath(kind, path, out, reason)) return true;
  const std::string shown = Quoted(path);
  RefuseFormatted(requester, "Request of client %s for '%s' refused: %s.",
                  ClientText(requester).c_str(), shown.c_str(), reason.c_str());
  return false;
}

bool SServer::ResolveReadFor(SPeerThread* requester, int32_t kind, std::string_view path,
                             SClientPath& out) {
  if (path.empty() || path[0] != '/') return ResolveFor(requester, kind, path, out);
  std::string reason;
  if (ResolveAbsolutePath(path, out, reason)) return true;
  // Earlier clients meant a leading "/" as the top of the kind's folder.
  SClientPath below;
  std::string unused;
  std::error_code ec;
  if (ResolvePath(kind, path, below, unused) && std::filesystem::exists(below.Full(), ec)) {
    out = std::move(below);
    return true;
  }
  RefuseFormatted(requester, "Request of client %s for '%s' refused: %s.",
                  ClientText(requester).c_str(), Quoted(path).c_str(), reason.c_str());
  return false;
}

void SServer::ChatMessage(SDataBlock& block, SPeerThread* requester) {
  // Every client shows the message, the operator's window too: a chat
  // line is a line, not a payload.
  const std::size_t cap = maxChatBytes_.load();
  if (block.PayloadLength() > cap + kChatOverhead)
    return RefuseChat(block.PayloadLength(), requester);
  std::string first, second;
  STCPIPSerialBlock::FromDataBlock(block)->ReadTwoTexts(0, first, 1, second);
  if (first.size() + second.size() > cap)
    return RefuseChat(first.size() + second.size(), requester);
  std::unique_ptr<STCPIPSerialBlock> chat;
  if (Built(this, tcpChatMessage,
            [&] { chat = STCPIPSerialBlock::WithTwoTexts(tcpChatMessage, 0, first, 1, second); }))
    Send(std::move(chat));
}

void SServer::RefuseChat(std::size_t bytes, SPeerThread* requester) {
  RefuseFormatted(
      requester,
      "Chat message of client %s refused: %zu bytes, more than the %zu a message may have.",
      ClientText(requester).c_str(), bytes, maxChatBytes_.load());
}

void SServer::RegisterPulseCommands() {
  compiler_->ClearPulseCommands();
  for (const SPulseCommand& command : spectrometer_->commands)
    compiler_->AddPulseCommand(command.name, static_cast<int>(command.patterns.size()) + 1);
}

void SServer::LoadConfiguration(SDataBlock& block, SPeerThread* requester) {
  // The devices of a run are not unloaded under it.
  if (RefusedWhileRunning(block)) return;
  int32_t selector = 0;
  std::string name;
  STCPIPSerialBlock::FromDataBlock(block)->ReadIntAndText(kItemSelector, selector, kItemName, name);
  const int32_t mode = selector >> 8;
  std::string configName = name;
  std::string pulseName;
  if (name.empty()) {
    configName = spectrometer_->GetDeviceConfigName();
    // The file the pulse configuration came from (its name key names no file).
    pulseName = spectrometer_->fileName;
  } else if (mode % 2 != 0) {
    pulseName = name;
  }
  if (mode == kModeConfiguration || mode == kModeBoth) {
    if (configName.empty()) return;
    SClientPath config, pulses;
    if (!ResolveFor(requester, selector, configName, config)) return;
    // Loading reads the pulse configuration of the same name beside it.
    if (!ResolveFor(requester, selector, SSpectrometer::GetPulseConfigFileName(config.Relative),
                    pulses))
      return;
    activationAsked_ = {};
    if (!AdmitOpening(requester, "Configuration '" + Quoted(configName) + "' is not loaded"))
      return;
    spectrometer_->StartLoadConfiguration(config.Base, config.Relative);
    if (spectrometer_->IsOpening()) {
      // The rest follows once its instruments are open (OnInstrumentsOpened).
      SDeferred load;
      load.Block = std::make_unique<SDataBlock>(block.Code);
      load.Block->SourceLink = block.SourceLink;
      if (requester) load.Peer = requester->weak_from_this();
      load.InProcess = requester == nullptr;
      loadRequester_ = std::move(load);
      return;
    }
  } else if (mode == kModePulses) {
    // A missing file would only reset the pulse configuration.
    if (pulseName.empty()) return;
    SClientPath pulses;
    if (!ResolveFor(requester, selector, pulseName, pulses)) return;
    spectrometer_->LoadPulseConfig(pulses.Base, pulses.Relative);
  }
  ConfigurationLoaded(block.SourceLink, requester);
}

void SServer::ConfigurationLoaded(SCommunicationInterface* sourceLink, SPeerThread* requester) {
  RegisterPulseCommands();
  {
    auto lock = runner_->LockExperiment();
    {
      SExperimentLock experimentLock(*experiment_);
      experiment_->itemStates.Mark(SExperiment::sidProgText);
    }
    runner_->SetExperiment(experiment_.get());
    runner_->SetJobList(jobs_.get());
  }
  SDataBlock info(tcpInfoTPLEXPfile);
  info.SourceLink = sourceLink;
  info.WriteHeader();
  Dispatch(info, requester);
  // Answered as the load's: to every client.
  SDataBlock load(tcpLoadCFGCFPfile);
  SendConfiguration(load, requester);
}

void SServer::SendConfiguration(SDataBlock& block, SPeerThread* requester) {
  auto reply = std::make_unique<STCPIPSerialBlock>(tcpInfoCFGCFPfile);
  spectrometer_->Serialize(*reply, false);
  const int32_t target =
      requester != nullptr && block.Code == tcpInfoCFGCFPfile ? requester->Id() : -1;
  if (Built(this, tcpInfoCFGCFPfile, [&] { reply->BuildDataBlockFor(target); }))
    Send(std::move(reply));
  spectrometer_->ResetChanged();
  spectrometer_->SPulseConfig::ClearChanges();
}

void SServer::SaveConfiguration(SDataBlock& block, SPeerThread* requester) {
  int32_t selector = 0;
  std::string name;
  STCPIPSerialBlock::FromDataBlock(block)->ReadIntAndText(kItemSelector, selector, kItemName, name);
  const int32_t mode = selector >> 8;
  const auto kind = static_cast<uint8_t>(selector);
  auto refuse = [&](const std::string& shown, const std::string& reason) {
    Printf(this, kServerDispatchSource, mlNotice, "Save request of client %s for '%s' refused: %s.",
           ClientText(requester).c_str(), Quoted(shown).c_str(), reason.c_str());
  };
  // Configurations are written into the configuration directory only, so
  // that no save can replace an experiment or a template.
  if ((kind != kKindConfiguration && kind != kKindPulseConfiguration) ||
      mode < kModeConfiguration || mode > kModeBoth)
    return refuse(name, "selector " + std::to_string(selector) + " names no configuration save");
  const bool config = mode == kModeConfiguration || mode == kModeBoth;
  const bool pulses = mode == kModePulses || mode == kModeBoth;
  std::string configName, pulseName;
  if (name.empty()) {
    configName = spectrometer_->GetDeviceConfigName();
    pulseName = spectrometer_->fileName;
  } else if (config) {
    configName = name;
  } else {
    pulseName = name;
  }
  if (config && configName.empty()) return;
  if (mode == kModePulses && pulseName.empty()) return;
  std::string reason;
  if (config && !SaveFileName(configName, kConfigExtension, configName, reason))
    return refuse(configName, reason);
  if (mode == kModeBoth && pulseName.empty())
    pulseName = SSpectrometer::GetPulseConfigFileName(configName);
  if (pulses && !SaveFileName(pulseName, kPulseConfigExtension, pulseName, reason))
    return refuse(pulseName, reason);
  // Both places are checked before either file is written.
  SClientPath configWhere, pulseWhere;
  if (config && !ResolveSaveFor(requester, selector, configName, configWhere)) return;
  if (pulses && !ResolveSaveFor(requester, selector, pulseName, pulseWhere)) return;
  if (config) spectrometer_->SaveConfiguration(configWhere.Base, configWhere.Relative);
  if (pulses) spectrometer_->SPulseConfig::Save(pulseWhere.Base, pulseWhere.Relative);
}

bool SServer::ResolveSaveFor(SPeerThread* requester, int32_t kind, std::string_view path,
                             SClientPath& out) {
  // The name as it is written (with its extension), so that no link of
  // that name can lead the write elsewhere.
  if (!ResolveFor(requester, kind, path, out)) return false;
  // A save makes no directories from a client's name.
  std::error_code ec;
  if (out.Relative.empty() ||
      !std::filesystem::is_directory(std::filesystem::path(out.Full()).parent_path(), ec)) {
    const std::string shown = Quoted(path);
    Printf(this, kServerDispatchSource, mlNotice, "Save request of client %s for '%s' refused: %s.",
           ClientText(requester).c_str(), shown.c_str(), "its directory does not exist");
    return false;
  }
  return true;
}

void SServer::BroadcastPulseConfigChanges() {
  auto changes = std::make_unique<STCPIPSerialBlock>(tcpSetParsCFP);
  spectrometer_->SPulseConfig::Serialize(*changes, true);
  spectrometer_->SPulseConfig::ClearChanges();
  if (Built(this, tcpSetParsCFP, [&] { changes->BuildDataBlock(); })) Send(std::move(changes));
}

void SServer::BroadcastPulseConfig() {
  auto whole = std::make_unique<STCPIPSerialBlock>(tcpSetParsCFP);
  spectrometer_->SPulseConfig::Serialize(*whole, false);
  if (Built(this, tcpSetParsCFP, [&] { whole->BuildDataBlock(); })) Send(std::move(whole));
}

bool SServer::RunIsActive() const { return !runner_->IsIdle() || runner_->IsActive(); }

void SServer::ApplyImageWhileRunning(const SSerialBlock& request, int code) {
  // The run loop reads the pulse configuration at every point: while a run
  // is active only the image's own items are applied, under the same device
  // caps as when idle. The running experiment keeps the shape its loop
  // walks: not prepared.
  spectrometer_->DeserializeImage(request);
  SItemList items;
  STCPIPSerialBlock::UnpackItems(request, items);
  const bool pulses = std::any_of(items.begin(), items.end(), [](const SSerialBlock& item) {
    return item.Id >= kFirstPulseConfigItem;
  });
  if (pulses) {
    Printf(this, kServerDispatchSource, mlNotice,
           "Pulse configuration changes of '%s' refused: an experiment is running.",
           CommandName(code));
    BroadcastPulseConfig();
  }
}

void SServer::SetParsCFG(SDataBlock& block, SPeerThread*) {
  const auto request = STCPIPSerialBlock::FromDataBlock(block);
  if (RunIsActive()) return ApplyImageWhileRunning(*request, tcpSetParsCFG);
  const uint32_t flags = spectrometer_->Deserialize(*request);
  if ((flags & kPrepareExperiment) == 0) return;
  {
    // A running experiment keeps the shape its loop walks.
    auto lock = runner_->LockExperiment();
    if (!experiment_->IsRunning()) runner_->PrepareExperiment(experiment_.get());
  }
  spectrometer_->ResolveChannels();
  BroadcastPulseConfigChanges();
}

void SServer::SetParsCFP(SDataBlock& block, SPeerThread*) {
  // Every item of the pulse configuration shapes the sequences (commands,
  // channels, placements, repetition and dwell times), which the run loop
  // reads at every point: while a run is active edits are refused, as
  // loads are, so that no point is programmed half old, half new.
  if (RefusedWhileRunning(block)) {
    BroadcastPulseConfig();
    return;
  }
  uint32_t flags = spectrometer_->ApplyPulseConfigBlock(*STCPIPSerialBlock::FromDataBlock(block));
  if (flags & pcStructure) {
    spectrometer_->ResolveChannels();
    RegisterPulseCommands();
    flags |= pcValues;
  }
  if (flags & pcValues) SetAlertBits(kAlertPulseSettings);
  if (flags & pcTiming) {
    auto image = std::make_unique<STCPIPSerialBlock>(tcpSetParsCFG);
    // The image's own items: the pulse configuration's follow in their block.
    spectrometer_->SSpecImage::Serialize(*image, true);
    spectrometer_->ResetChanged();
    if (Built(this, tcpSetParsCFG, [&] { image->BuildDataBlock(); })) Send(std::move(image));
  }
  if (flags != 0) BroadcastPulseConfigChanges();
}

void SServer::DirectoryRequest(SDataBlock& block, SPeerThread* requester) {
  int32_t kind = 0;
  std::string path;
  STCPIPSerialBlock::FromDataBlock(block)->ReadIntAndText(kItemSelector, kind, kItemName, path);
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
  STCPIPSerialBlock::FromDataBlock(block)->ReadIntAndText(kItemSelector, kind, kItemName, path);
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
  auto refuse = [&](const std::string& reason) {
    RefuseFormatted(requester, "Request of client %s for '%s' refused: %s.",
                    ClientText(requester).c_str(), Quoted(path).c_str(), reason.c_str());
  };
  // Its client has gone: nobody would read it.
  if (requester != nullptr && requester->IsClosed()) return;
  std::unique_ptr<char[]> bytes(size > 0 ? new char[size] : nullptr);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, bytes.get() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(std::strerror(errno));
    if (n == 0) break;  // it shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  auto reply = std::make_unique<SDataBlock>(tcpFTPfile);
  const std::string_view text(bytes.get(), got);
  if (ContainsFolded(text, kPrivateKey)) {
    // The program's settings file is the owner's; its access password is not.
    const std::string kept = IniTextWithoutKey(text, kPrivateKey);
    reply->SetPayload(kept.data(), static_cast<uint32_t>(kept.size()));
  } else {
    reply->TakePayload(std::move(bytes), static_cast<uint32_t>(got));
  }
  reply->Tag = tag;
  reply->TargetClient = RequesterId(requester);
  reply->WriteHeader();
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

// ---------------------------------------------------------------------------
// Experiment, runner, batch and acquisition engine

bool SServer::RefusedWhileRunning(const SDataBlock& block) {
  if (!RunIsActive()) return false;
  Printf(this, kServerDispatchSource, mlNotice, "Command '%s' refused: an experiment is running.",
         CommandName(static_cast<uint8_t>(block.Code)));
  return true;
}

std::vector<std::string> SServer::DeviceNames() const {
  std::vector<std::string> names;
  spectrometer_->GetDeviceNames(names);
  return names;
}

void SServer::ReplaceExperiment(std::unique_ptr<SExperiment> experiment, bool mergeInfo) {
  SInfoFieldOptions sampleDefinitions, experimentDefinitions;
  if (mergeInfo) {
    auto runState = runner_->LockRunState();
    sampleDefinitions = runner_->SubjectInfo;
    experimentDefinitions = runner_->ExperimentInfo;
  }
  auto lock = runner_->LockExperiment();
  // The old one goes only after the runner holds the new one.
  std::unique_ptr<SExperiment> old = std::move(experiment_);
  experiment_ = std::move(experiment);
  {
    SExperimentLock experimentLock(*experiment_);
    experiment_->SetAxesFlag(1);
    if (mergeInfo) {
      experiment_->sampleInfo.MergeDefinitions(sampleDefinitions, true);
      experiment_->expInfo.MergeDefinitions(experimentDefinitions, true);
    }
  }
  runner_->SetExperiment(experiment_.get());
  old.reset();
}

void SServer::LoadExperiment(SDataBlock& block, SPeerThread* requester) {
  // What the file holds was edited, not run: its errors stop no runner.
  const SEditErrorScope editing;
  std::string file;
  if (block.Code == tcpLoadTPLEXPfile) {
    int32_t kind = 0;
    std::string name;
    STCPIPSerialBlock::FromDataBlock(block)->ReadIntAndText(kItemSelector, kind, kItemName, name);
    if (name.empty()) return;
    SClientPath where;
    if (!ResolveReadFor(requester, kind, name, where)) return;
    file = where.Full();
  } else {
    file = ChangeExtension(runner_->GetRevertCopyPath(), kExperimentExtension);
  }
  const bool revert = block.Code == tcpRevertTPLEXPfile;
  if (RefusedWhileRunning(block)) return;
  SLoadRequest load{file, revert, block.Code, block.SourceLink, DeviceNames()};
  // Replayed once the instruments are open: read by the replay, the lock let go.
  if (replaying_ == std::this_thread::get_id()) {
    replayedLoad_ = std::move(load);
    return;
  }
  if (requester == nullptr || !requester->OnItsReader()) return ReadAndApplyLoad(load, requester);
  // Read, prepared and echoed after the request's turn, on its client's own
  // thread: a large header holds no other client's request (this client's
  // next one waits for it). Loads take their turns among themselves.
  requester->AfterTurn([this, load = std::move(load), peer = requester->shared_from_this()] {
    const SServingScope serving(this, peer.get(), load.Link);
    const SEditErrorScope editingAfterTurn;
    try {
      std::lock_guard oneLoad(loadMutex_);
      if (!peer->IsClosed()) ReadAndApplyLoad(load, peer.get());
    } catch (const std::exception& e) {
      Printf(this, kServerDispatchSource, mlNotice, "Error '%s' during '%s' command decoding.",
             e.what(), CommandName(load.Code));
    }
    DrainOutgoing();
  });
}

void SServer::ReadAndApplyLoad(const SLoadRequest& load, SPeerThread* requester) {
  std::unique_ptr<SExperiment> loaded = ReadLoad(load, requester);
  if (!loaded) return;
  {
    // Taken as a dispatch takes it (a no-op under the dispatch's own hold):
    // a run may have started meanwhile.
    auto lock = Lock();
    if (RunIsActive()) {
      Printf(this, kServerDispatchSource, mlNotice,
             "Command '%s' refused: an experiment is running.", CommandName(load.Code));
      return;
    }
    ReplaceExperiment(std::move(loaded), true);
  }
  SendWholeExperiment(-1, load.Link, RequesterId(requester));
}

std::unique_ptr<SExperiment> SServer::ReadLoad(const SLoadRequest& load, SPeerThread* requester) {
  const std::string& file = load.File;
  const bool revert = load.Revert;
  // A peer's file is held to what a client may make the axes hold: it is
  // built and echoed whole and applied whole on every window's GUI thread,
  // so a larger one would cost both seconds. The operator's goes up to what
  // the echo carries. Its axis lines are counted before anything is sized
  // for them, and the axes built are counted again as the echo would carry
  // them.
  const uint64_t bound = ValueBoundFor(requester);
  const std::string whose =
      IsOperator(requester) ? std::string("a load") : "client " + ClientText(requester) + "'s load";
  bool tooLarge = false;
  std::string failure;
  std::unique_ptr<SExperiment> loaded = SExperiment::LoadExperiment(
      file, kDataExtension, load.DeviceNames, true, bound, &tooLarge, &failure);
  // What cannot be read replaces nothing: the experiment and its unsaved
  // data stay as they are.
  if (!tooLarge && !failure.empty()) {
    std::error_code ec;
    if (revert)
      RefuseFormatted(
          requester, "Revert refused: %s",
          std::filesystem::exists(file, ec) ? failure.c_str() : "there is no revert copy to load.");
    else
      RefuseFormatted(requester, "Experiment load refused: %s", failure.c_str());
    return nullptr;
  }
  if (tooLarge) {
    RefuseFormatted(
        requester, "Experiment file '%s' refused: its axes need more than %s may bring (%llu KB).",
        Quoted(file).c_str(), whose.c_str(), static_cast<unsigned long long>(bound >> 10));
    return nullptr;
  }
  const uint64_t bytes = loaded->ValueBytesAfter(nullptr);
  if (bytes > bound) {
    RefuseFormatted(requester,
                    "Experiment file '%s' refused: its axes need %llu KB, more than %s may bring "
                    "(%llu KB).",
                    Quoted(file).c_str(), static_cast<unsigned long long>(bytes >> 10),
                    whose.c_str(), static_cast<unsigned long long>(bound >> 10));
    return nullptr;
  }
  // Axes whose data sets cannot be made would fail the runner's preparation
  // after the experiment was taken, and no client would hear of it.
  try {
    std::vector<SDataHeader> headers;
    loaded->expAxes.BuildDataHeaders(headers, false);
  } catch (const std::exception& e) {
    Printf(this, kServerDispatchSource, mlNotice, "Experiment file '%s' refused: %s",
           Quoted(file).c_str(), e.what());
    return nullptr;
  }
  // Built and echoed whole like an edit that sets the axes, and charged so.
  if (!IsOperator(requester)) ChargeEdit(*requester, static_cast<double>(bytes));
  return loaded;
}

std::shared_ptr<const std::string> SServer::PeerExperimentBytes() {
  std::lock_guard cacheLock(peerExperimentMutex_);
  auto lock = runner_->LockExperiment();
  SExperimentLock experimentLock(*experiment_);
  const uint64_t epoch = experimentEpoch_.load(std::memory_order_relaxed);
  peerExperiment_.Used = true;
  if (peerExperiment_.Bytes && peerExperiment_.Epoch == epoch &&
      peerExperiment_.Of == experiment_.get() && !experiment_->IsRunning())
    return peerExperiment_.Bytes;
  STCPIPSerialBlock serial(tcpInfoTPLEXPfile);
  experiment_->Serialize(serial, 0);
  experiment_->ClearChanges();
  peerExperiment_ = {epoch, experiment_.get(),
                     std::make_shared<const std::string>(std::move(serial.Bytes)), true};
  return peerExperiment_.Bytes;
}

void SServer::SendExperiment(SDataBlock& block, SPeerThread* requester) {
  if (requester != nullptr && block.Code == tcpInfoTPLEXPfile && !IsOperator(requester)) {
    auto answer = [this, link = block.SourceLink, peer = requester->shared_from_this()] {
      SServingScope serving(this, peer.get(), link);
      // Its client has gone: nobody would read it.
      if (peer->IsClosed()) return;
      // Looked at before a reply is made: a reply that does not fit costs little.
      const std::shared_ptr<const std::string> bytes = PeerExperimentBytes();
      const bool onItsReader = peer->OnItsReader();
      if (std::string reason; onItsReader ? !AwaitReplyRoom(peer.get(), bytes->size(), reason)
                                          : !ReplyFits(peer.get(), bytes->size(), reason)) {
        RefuseFormatted(peer.get(), "Experiment request of client %s refused: %s.",
                        ClientText(peer.get()).c_str(), reason.c_str());
        return;
      }
      const SHeldRoom room{onItsReader ? tcp_.get() : nullptr, bytes->size()};
      auto reply = std::make_unique<STCPIPSerialBlock>(tcpInfoTPLEXPfile);
      reply->TargetClient = peer->Id();
      // Shared, not copied: many peers asking at once cost one serialisation.
      if (!Built(this, tcpInfoTPLEXPfile, [&] { reply->BuildDataBlockSharing(bytes); })) return;
      SendReply(std::move(reply), smExperiment, link);
      // Queued by now: its room is counted there.
      if (onItsReader) DrainOutgoing();
    };
    if (!requester->OnItsReader()) return answer();
    // After the request's turn, on its client's own thread: serialising a
    // large experiment holds no other client's request (this client's next
    // one waits for it).
    requester->AfterTurn([this, answer = std::move(answer)] {
      try {
        answer();
      } catch (const std::exception& e) {
        Printf(this, kServerDispatchSource, mlNotice, "Error '%s' during '%s' command decoding.",
               e.what(), CommandName(tcpInfoTPLEXPfile));
      }
      DrainOutgoing();
    });
    return;
  }
  const int32_t target =
      requester != nullptr && block.Code == tcpInfoTPLEXPfile ? requester->Id() : -1;
  if (requester == nullptr || !requester->OnItsReader() || block.Code == tcpLoadTPLEXPfile ||
      block.Code == tcpRevertTPLEXPfile)
    return SendWholeExperiment(target, block.SourceLink, RequesterId(requester));
  // The operator's, after its turn on its own thread too: during a run the
  // experiment's lock may be the loop's for a while (a copy being written),
  // and nobody else's request waits for it.
  requester->AfterTurn([this, target, link = block.SourceLink, code = block.Code,
                        peer = requester->shared_from_this()] {
    SServingScope serving(this, peer.get(), link);
    try {
      if (!peer->IsClosed()) SendWholeExperiment(target, link, peer->Id());
    } catch (const std::exception& e) {
      Printf(this, kServerDispatchSource, mlNotice, "Error '%s' during '%s' command decoding.",
             e.what(), CommandName(code));
    }
    DrainOutgoing();
  });
}

void SServer::SendWholeExperiment(int32_t target, SCommunicationInterface* link, int32_t answers) {
  auto reply = std::make_unique<STCPIPSerialBlock>(tcpInfoTPLEXPfile);
  {
    auto lock = runner_->LockExperiment();
    SExperimentLock experimentLock(*experiment_);
    experiment_->Serialize(*reply, 0);
    experiment_->ClearChanges();
    // The changes it cleared are not told on the tick: what peers share is
    // made anew.
    experimentEpoch_.fetch_add(1, std::memory_order_relaxed);
  }
  if (!Built(this, tcpInfoTPLEXPfile, [&] { reply->BuildDataBlockFor(target); })) return;
  reply->AnswersClient = answers;
  if (target == -1)
    SendTo(std::move(reply), smExperiment);
  else
    SendReply(std::move(reply), smExperiment, link);
}

bool SServer::EchoFits(SExperiment& experiment, const SSerialBlock& block, SPeerThread* requester) {
  const SEditWork work = WorkOf(block);
  if (!IsOperator(requester) && work.ProgramBytes > kMaxClientProgramBytes) {
    RefuseFormatted(
        requester,
        "Experiment of client %s refused: its program has %llu KB, more than a client may "
        "send (%llu KB).",
        ClientText(requester).c_str(), static_cast<unsigned long long>(work.ProgramBytes >> 10),
        static_cast<unsigned long long>(kMaxClientProgramBytes >> 10));
    return false;
  }
  const uint64_t bytes = experiment.ValueBytesAfter(&block);
  if (bytes > EchoValueBound()) {
    RefuseFormatted(
        requester,
        "Experiment of client %s refused: its axes could need %llu MB, more than a block to "
        "the clients carries (%llu MB).",
        ClientText(requester).c_str(), static_cast<unsigned long long>(bytes >> 20),
        static_cast<unsigned long long>(EchoValueBound() >> 20));
    return false;
  }
  // A loaded file may hold more; an edit that leaves it no larger passes.
  const uint64_t bound = ValueBoundFor(requester);
  if (bytes <= bound || bytes <= experiment.ValueBytesAfter(nullptr)) {
    // Charged by what it makes the server do: axes or a program set make
    // the experiment be checked (a program compiled and the experiment
    // rebuilt) and echoed with all its values.
    // Values beyond what a client may make them hold were the operator's
    // (a loaded file): not the peer's to pay for.
    if (!IsOperator(requester) && (work.SetsAxes || work.SetsProgram))
      ChargeEdit(*requester, static_cast<double>(std::min(bytes, bound)) +
                                 kProgramByteCost * static_cast<double>(work.ProgramBytes));
    return true;
  }
  RefuseFormatted(
      requester,
      "Experiment of client %s refused: its axes could need %llu KB, more than a client may "
      "make them hold (%llu KB).",
      ClientText(requester).c_str(), static_cast<unsigned long long>(bytes >> 10),
      static_cast<unsigned long long>(bound >> 10));
  return false;
}

std::chrono::steady_clock::time_point SServer::HoldUntil(SPeerThread& peer,
                                                         const SDataBlock& block) {
  switch (static_cast<uint8_t>(block.Code)) {
    case tcpEditTPLEXPfile:
    case tcpSendTPLEXPfile:
    case tcpLoadTPLEXPfile:
    case tcpRevertTPLEXPfile:
    case tcpEditBatch:
      return editRation_.HeldUntil(peer.Address(), std::chrono::steady_clock::now());
    case tcpFTPfile_request:
    case tcpInfoTPLEXPfile:
    case tcpFinalTPLEXPfile:
    case tcpInfoBatch:
      return replyRation_.HeldUntil(peer.Address(), std::chrono::steady_clock::now());
    default: return {};
  }
}

void SServer::ChargeEdit(SPeerThread& requester, double cost) {
  requester.AddCost(cost);
  editRation_.Charge(requester.Address(), cost, std::chrono::steady_clock::now());
}

bool SServer::AwaitReplyRoom(SPeerThread* requester, std::size_t bytes, std::string& reason) {
  const auto until = std::chrono::steady_clock::now() + kReplyRoomWait;
  while (true) {
    {
      std::lock_guard room(replyRoomMutex_);
      if (ReplyFits(requester, bytes, reason)) {
        tcp_->HoldReplyRoom(bytes);
        return true;
      }
    }
    if ((requester != nullptr && requester->IsClosed()) ||
        std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(kReplyRoomLook);
  }
}

bool SServer::ReplyFits(SPeerThread* requester, std::size_t bytes, std::string& reason) {
  if (IsOperator(requester)) return true;
  // A small reply always goes: its connection's send limit bounds it, and
  // the lab's questions are never refused for the others' unread files.
  if (bytes > kSmallReplyBytes && !tcp_->MakeReplyRoom(bytes, kMaxPeerReplyBytes)) {
    reason = "its reply of " + std::to_string(bytes >> 10) + " KB does not fit beside the " +
             std::to_string(tcp_->QueuedReplyBytes() >> 10) +
             " KB of replies that clients have not read yet (" +
             std::to_string(kMaxPeerReplyBytes >> 20) + " MB at most)";
    return false;
  }
  replyRation_.Charge(requester->Address(), static_cast<double>(bytes),
                      std::chrono::steady_clock::now());
  return true;
}

void SServer::ReceiveExperiment(SDataBlock& block, SPeerThread* requester) {
  if (RefusedWhileRunning(block)) return;
  // Its program's compile report is held to the client's log allowance.
  if (requester) requester->HoldLines();
  const auto request = STCPIPSerialBlock::FromDataBlock(block);
  auto experiment = std::make_unique<SExperiment>();
  if (!EchoFits(*experiment, *request, requester)) return;
  experiment->Deserialize(*request);
  ReplaceExperiment(std::move(experiment), false);
  auto reply = std::make_unique<STCPIPSerialBlock>(tcpInfoTPLEXPfile);
  {
    auto lock = runner_->LockExperiment();
    SExperimentLock experimentLock(*experiment_);
    experiment_->Serialize(*reply, 0);
    experiment_->ClearChanges();
  }
  reply->AnswersClient = RequesterId(requester);
  if (Built(this, tcpInfoTPLEXPfile, [&] { reply->BuildDataBlock(); })) Send(std::move(reply));
}

void SServer::EditExperiment(SDataBlock& block, SPeerThread* requester) {
  const auto request = STCPIPSerialBlock::FromDataBlock(block);
  const SEditErrorScope editing;
  if (requester) requester->HoldLines();
  bool subscriptionsGone = false;
  std::unique_ptr<STCPIPSerialBlock> echo;
  {
    auto lock = runner_->LockExperiment();
    SExperiment& e = *experiment_;
    SExperimentLock experimentLock(e);
    if (!EchoFits(e, *request, requester)) return;
    uint32_t f = e.Deserialize(*request);
    // A running experiment keeps the shape its loop walks: its loop
    // refused the structural items and prepares nothing under it.
    if (!e.IsRunning()) {
      if (f & kExpChangeProgram) {
        runner_->CreateExperimentVariables(e);
        f |= kExpChangeStructure | kExpChangeBinding;
      }
      if (f & kExpChangeBinding) {
        runner_->BindVariables(e);
        f |= kExpChangeSource;
      }
      if (f & kExpChangeStructure) {
        e.RebuildStreams();
        e.SetTransientAxisFromStream();
        e.expAxes.ResetIndexMaps();
        f |= kExpChangeSource;
        subscriptionsGone = true;
      }
      if (f & kExpChangeSource) {
        runner_->ValidateAxisValues(e);
        e.CollectErrors();
      }
    }
    if (f & kExpChangeScope) SetAlertBits(kAlertPulseSettings);
    if ((f & kExpChangeWindows) != 0)
      runner_->GetAcquisitionManager().SetIntegrationWindows(e.scope);
    if (f & (kExpChangeSource | kExpChangeExpSelection))
      SetAlertBits(alertExpEdit1 | kAlertPulseSettings);
    // The editor waits for this echo: it goes at once, not on the next tick.
    if ((f & kExpChangeLayout) || e.changeFlags != 0) {
      const bool whole = (f & kExpChangeStructure) != 0;
      echo = whole ? std::make_unique<SWholeEcho>()
                   : std::make_unique<STCPIPSerialBlock>(tcpEditTPLEXPfile);
      e.Serialize(*echo, whole ? 0 : 1);
      e.ClearChanges();
    }
  }
  // The run-state lock comes before the experiment's: the subscriptions go
  // after it was let go.
  if (subscriptionsGone) ClearPeerSubscriptions();
  if (echo && Built(this, tcpEditTPLEXPfile, [&] { echo->BuildDataBlock(); })) {
    echo->AnswersClient = RequesterId(requester);
    SendTo(std::move(echo), smExperiment);
  }
  SetAlertBits(alertExpEdit1);
}

void SServer::DataUpdateRequest(SDataBlock& block, SPeerThread* requester) {
  auto runState = runner_->LockRunState();
  if (requester == nullptr) {
    localConfig_.Deserialize(block, this, 0);
  } else if (const std::shared_ptr<SThreadConfig> config = requester->ConfigRef()) {
    config->Deserialize(block, this, requester->Id());
  }
  ApplyFormBindings();
  RegisterRunnerTraces();
}

void SServer::SendRunner(SDataBlock& block, SPeerThread* requester) {
  auto reply = std::make_unique<STCPIPSerialBlock>(tcpInfoDemon);
  {
    auto runState = runner_->LockRunState();
    runner_->Serialize(*reply, SDemon::kSerialWhole);
  }
  if (Built(this, tcpInfoDemon, [&] { reply->BuildDataBlockFor(RequesterId(requester)); }))
    SendReply(std::move(reply), smAll, block.SourceLink);
}

void SServer::EditRunner(SDataBlock& block, SPeerThread*) {
  runner_->Deserialize(*STCPIPSerialBlock::FromDataBlock(block));
  BroadcastRunnerChanges();
}

void SServer::SendBatch(SDataBlock& block, SPeerThread* requester) {
  auto reply = std::make_unique<STCPIPSerialBlock>(tcpInfoBatch);
  jobs_->Serialize(*reply, false);
  if (!Built(this, tcpInfoBatch, [&] { reply->BuildDataBlockFor(RequesterId(requester)); })) return;
  if (std::string reason; !ReplyFits(requester, reply->HeldBytes(), reason)) {
    RefuseFormatted(requester, "Job list request of client %s refused: %s.",
                    ClientText(requester).c_str(), reason.c_str());
    return;
  }
  SendReply(std::move(reply), smAll, block.SourceLink);
}

void SServer::EditBatch(SDataBlock& block, SPeerThread* requester) {
  // Its jobs may grow to what an edit of the experiment may: a peer's to
  // what a client may make the axes hold, the operator's to the echo. A
  // peer's is charged as an edit that sets the axes is, by what its jobs
  // could need: they are prepared and echoed with all their values.
  std::string refusal;
  uint64_t bytes = 0;
  // A peer's few bytes make no more values than their size allows.
  const uint64_t bound = IsOperator(requester) ? ValueBoundFor(requester)
                                               : SJobList::GrowthBoundFor(ValueBoundFor(requester),
                                                                          block.PayloadLength());
  jobs_->Deserialize(*STCPIPSerialBlock::FromDataBlock(block), bound, &refusal, &bytes);
  if (!IsOperator(requester) && bytes > 0) ChargeEdit(*requester, static_cast<double>(bytes));
  if (!refusal.empty()) {
    RefuseFormatted(requester, "Batch edit of client %s refused: %s", ClientText(requester).c_str(),
                    refusal.c_str());
  }
  auto changes = std::make_unique<STCPIPSerialBlock>(tcpEditBatch);
  jobs_->Serialize(*changes, true);
  if (Built(this, tcpEditBatch, [&] { changes->BuildDataBlock(); })) Send(std::move(changes));
  // The job that runs keeps its prepared experiment, and so does every job
  // the edit left as it was: a few bytes that move a job never prepare the
  // whole queue again.
  for (SExperiment* experiment : jobs_->EditedIdleExperiments()) {
    {
      SExperimentLock experimentLock(*experiment);
      experiment->SetAxesFlag(1);
    }
    runner_->PrepareExperiment(experiment);
  }
  jobs_->ClearChanges();
}

void SServer::SendAcqEngine(SDataBlock&, SPeerThread*) {
  auto reply = std::make_unique<STCPIPSerialBlock>(tcpInfoAcqEngine);
  runner_->GetAcquisitionManager().SerializeAndClear(*reply, false);
  if (Built(this, tcpInfoAcqEngine, [&] { reply->BuildDataBlock(); })) Send(std::move(reply));
}

void SServer::EditAcqEngine(SDataBlock& block, SPeerThread*) {
  SAcquisitionManager& engine = runner_->GetAcquisitionManager();
  engine.Deserialize(*STCPIPSerialBlock::FromDataBlock(block));
  auto changes = std::make_unique<STCPIPSerialBlock>(tcpInfoAcqEngine);
  engine.SerializeAndClear(*changes, true);
  if (Built(this, tcpInfoAcqEngine, [&] { changes->BuildDataBlock(); })) Send(std::move(changes));
}

void SServer::EditServer(SDataBlock& block, SPeerThread* requester) {
  // The server has no settings a client may change; a client's user may
  // prove the access password, so that its connection counts as the
  // operator's. The client in this process is the operator already.
  const auto request = STCPIPSerialBlock::FromDataBlock(block);
  request->UnpackItems();
  if (requester == nullptr) return;
  for (const SSerialBlock& item : request->Items) {
    int32_t asked = 0;
    if (item.Id == kItemOperatorChallenge && item.GetInt(asked)) {
      if (asked != 0)
        SendProofChallenge(*requester);
      else
        LeaveOperator(*requester);
    } else if (item.Id == kItemOperatorProof) {
      CheckOperatorProof(*requester, item.Bytes);
    }
  }
}

void SServer::SetOperatorPasswordHash(const std::string& encoded) {
  // Any hash of the default password is no password of the lab's own.
  const bool isDefault = HashesDefaultPassword(encoded);
  SPasswordHashSetting setting;
  std::vector<uint8_t> key;
  if (isDefault || !ReadPasswordHash(encoded, setting, &key)) {
    WipeSecret(key.data(), key.size());
    key.clear();
  }
  bool tell = false;
  {
    std::lock_guard lock(proofMutex_);
    WipeSecret(proofKey_.data(), proofKey_.size());
    proofSetting_ = std::move(setting);
    proofKey_ = std::move(key);
    proofHashGiven_ = !encoded.empty() && !isDefault;
    tell = isDefault && !proofHashDefault_;
    proofHashDefault_ = isDefault;
  }
  if (tell)
    Printf(this, kServerDispatchSource, mlNotice,
           "The access password hash (AccessPasswordHash) is one of the default password: the lab "
           "has no password of its own, and no client counts as the operator over TCP until one "
           "is set.");
}

std::chrono::steady_clock::time_point SServer::ProofNow() const {
  std::lock_guard lock(proofMutex_);
  return proofClock_ ? proofClock_() : std::chrono::steady_clock::now();
}

void SServer::SendOperatorStanding(SPeerThread& requester) {
  auto reply = std::make_unique<STCPIPSerialBlock>(tcpInfoServer);
  reply->Items.push_back(IntItem(kItemOperatorStanding, requester.IsProven() ? 1 : 0));
  reply->PackItems();
  if (Built(this, tcpInfoServer, [&] { reply->BuildDataBlockFor(requester.Id()); }))
    SendReply(std::move(reply), smAll, nullptr);
}

void SServer::RefuseProof(SPeerThread& requester, const std::string& reason) {
  requester.Refused();
  Printf(this, kServerDispatchSource, mlNotice, "Password proof of client %s refused: %s.",
         ClientText(&requester).c_str(), reason.c_str());
  SendOperatorStanding(requester);
}

void SServer::SendProofChallenge(SPeerThread& requester) {
  requester.ProofChallengeLive = false;
  std::string setting;
  std::size_t hashLength = 0;
  bool given = false;
  {
    std::lock_guard lock(proofMutex_);
    given = proofHashGiven_;
    if (!proofKey_.empty()) {
      setting = PasswordSettingText(proofSetting_);
      hashLength = proofKey_.size();
    }
  }
  // Nothing to guess: no try is counted.
  if (setting.empty())
    return RefuseProof(requester, given ? "the server has no readable password hash"
                                        : "the server has no access password of the lab's own; "
                                          "no client counts as the operator until one is set");
  const auto now = ProofNow();
  if (const auto held = proofRation_.Try(requester.Address(), now); held.until > now) {
    const std::string whose = held.why == SProofRation::EWhy::kAddress
                                  ? "too many proofs from its address failed"
                                  : "too many proofs from all addresses were tried lately";
    return RefuseProof(
        requester,
        whose + "; it may try again in " +
            std::to_string(std::chrono::ceil<std::chrono::seconds>(held.until - now).count()) +
            " s");
  }
  if (!ProofNonce(requester.ProofChallenge))
    return RefuseProof(requester, "no challenge could be made");
  requester.ProofChallengeLive = true;
  auto reply = std::make_unique<STCPIPSerialBlock>(tcpInfoServer);
  reply->Items.emplace_back(
      kItemOperatorChallenge,
      std::string(reinterpret_cast<const char*>(requester.ProofChallenge.data()),
                  requester.ProofChallenge.size()));
  reply->Items.emplace_back(kItemOperatorProof, setting);
  reply->Items.push_back(IntItem(kItemOperatorHashLength, static_cast<int32_t>(hashLength)));
  reply->PackItems();
  if (Built(this, tcpInfoServer, [&] { reply->BuildDataBlockFor(requester.Id()); }))
    SendReply(std::move(reply), smAll, nullptr);
}

void SServer::CheckOperatorProof(SPeerThread& requester, const std::string& answer) {
  // A nonce answers one proof: a proof seen once proves nothing again.
  const bool live = requester.ProofChallengeLive;
  requester.ProofChallengeLive = false;
  bool right = false;
  if (live) {
    std::lock_guard lock(proofMutex_);
    right =
        ProofMatches(proofKey_, requester.ProofChallenge.data(), requester.ProofChallenge.size(),
                     reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
  }
  WipeSecret(requester.ProofChallenge.data(), requester.ProofChallenge.size());
  // A try was counted with its challenge.
  if (!right) {
    if (!live) proofRation_.ChargeAddress(requester.Address(), ProofNow());
    requester.SetProven(false);
    return RefuseProof(requester, live ? "it does not match the server's password"
                                       : "no challenge of the server was waiting for it");
  }
  proofRation_.GiveBack(requester.Address(), ProofNow());
  requester.SetProven(true);
  Printf(this, kServerDispatchSource, mlNotice,
         "Client %s proved the access password: it counts as the operator.",
         ClientText(&requester).c_str());
  SendOperatorStanding(requester);
}

void SServer::LeaveOperator(SPeerThread& requester) {
  requester.ProofChallengeLive = false;
  if (requester.IsProven()) {
    requester.SetProven(false);
    Printf(this, kServerDispatchSource, mlNotice, "Client %s no longer counts as the operator.",
           ClientText(&requester).c_str());
  }
  SendOperatorStanding(requester);
}

void SServer::GeneralInfo(SDataBlock& block, SPeerThread*) {
  int32_t selector = -1;
  SSerialBlock item;
  STCPIPSerialBlock::ReadIntAndItem(std::string_view(block.Payload(), block.PayloadLength()),
                                    kItemInfoSelector, selector, kItemInfoText, item);
  std::string answer;
  switch (selector) {
    case kInfoServer: answer = "irServer"; break;
    case kInfoDemon: answer = "irDemon"; break;
    case kInfoDevices:
      if (RunIsActive())
        ApplyImageWhileRunning(item, tcpGeneralInfo);
      else
        spectrometer_->Deserialize(item);
      answer = spectrometer_->GetInfo();
      break;
    default: break;
  }
  if (answer.empty()) return;
  std::unique_ptr<STCPIPSerialBlock> reply;
  if (Built(this, tcpGeneralInfo, [&] {
        reply = STCPIPSerialBlock::WithIntAndText(tcpGeneralInfo, kItemInfoSelector, selector,
                                                  kItemInfoText, answer);
      }))
    Send(std::move(reply));
}
