#include "forms/session/client_session.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <string_view>
#include <utility>

#include "core/atomic_file.h"
#include "core/byte_order.h"
#include "core/data_transfer.h"
#include "core/error.h"
#include "core/ftp_dir.h"
#include "core/ini_file.h"
#include "core/mail_box.h"
#include "core/private_temp_dir.h"
#include "core/stopwatch.h"
#include "core/tcpip_serial_block.h"
#include "core/text_utils.h"
#include "experiment/experiment.h"
#include "forms/program_options.h"
#include "forms/session/command_guard.h"
#include "net/operator_proof.h"
#include "net/server.h"
#include "runner/demon.h"
#include "runner/save_naming.h"

#ifndef MORVASK_VERSION
#define MORVASK_VERSION "0.0.0.0"
#endif

namespace {

const char* const kClientSessionSource = "Morvask";
// Item 0 of tcpClientState: a link request; item 1: an access request.
constexpr int32_t kLinkRequestItem = 0;
constexpr int32_t kAccessRequestItem = 1;
// tcpGeneralInfo codes: a device's description, the experiment has ended,
// the queue has run empty.
constexpr int32_t kInfoDeviceDescription = 2;
constexpr int32_t kInfoExperimentFinished = 4;
constexpr int32_t kInfoQueueEmpty = 7;
// Item 1 of tcpEditBatch: the job count (0 empties the queue).
constexpr int32_t kBatchCountItem = 1;
constexpr uint8_t kTransferScopeChannel = 1;
// Trace ids: the data views' (20 a view), then the scope's.
constexpr int32_t kLastViewTraceId = 39;
constexpr int32_t kFirstScopeTraceId = 40;
constexpr int32_t kLastScopeTraceId = 49;
// Directory bit of a listing entry's attributes.
constexpr uint32_t kListedDirectory = SFTPData::kDirectory;
constexpr const char* kListSource = "LIST";
constexpr int kMainMessagingCounter = 4;
// Bit of SDemonImage::Deserialize's result: the runner state changed.
constexpr uint32_t kClientSessionRunnerStateChanged = 0x20000;
// tcpLoadCFGCFPfile kind: configuration with its pulse configuration, from the
// configuration folder.
constexpr int32_t kLoadConfigAndPulses = 0x200;
// The experiment loaded at start after the last configuration, by the name
// the server's experiment folder knows it by.
constexpr const char* kStartupSection = "lastsetup";
constexpr const char* kStartupExperimentKey = "expfile";
constexpr int32_t kListExperiments = 3;
// The experiment's data state: data nobody saved.
constexpr uint8_t kUnsavedDataState = 1;
// Save formats: the 1-based filter entries of the save dialog.
enum : int { kSaveWithData = 1, kSaveWithText = 2, kSaveHeaderOnly = 3, kSaveTdms = 4 };

// The pseudo-random 15-bit id of this instance.
int32_t DrawClientId() {
  uint32_t state = static_cast<uint32_t>(std::time(nullptr));
  state = state * 22695477u + 1u;
  return static_cast<int32_t>((state >> 16) & 0x7FFF);
}

// One file per part of a save: format 1..4 as the save dialog's filter
// entries; path is the header's name. Empty for an unknown format.
std::vector<std::pair<uint8_t, std::string>> SaveParts(const std::string& path, int format,
                                                       const std::string& asciiExtension) {
  switch (format) {
    case kSaveWithData:
      return {{SExperiment::fpHeader, path}, {SExperiment::fpBinary, ChangeExtension(path, "d01")}};
    case kSaveWithText:
      return {{SExperiment::fpHeader, path},
              {SExperiment::fpText, ChangeExtension(path, asciiExtension)}};
    case kSaveHeaderOnly: return {{SExperiment::fpHeader, path}};
    case kSaveTdms: return {{SExperiment::fpTdms, ChangeExtension(path, "tdms")}};
    default: return {};
  }
}

}  // namespace

SClientSession::SClientSession(SProgramOptions& options, std::string settingsPath)
    : options_(options), settingsPath_(std::move(settingsPath)) {
  // The runner mirror reads ready until the server reports.
  runner_.SetState(SDemonImage::kReady);
  runner_.ResetChanged();
  clientId_ = DrawClientId();
  linkRole_ = kRoleNotLinked;
  link_ = std::make_unique<SGUIClientInterface>();
  clientLogScope_.emplace(link_.get());
  remoteSave_ = std::make_unique<SRemoteFileSave>(link_.get());
  SMailBox::Printf(link_.get(), kClientSessionSource, mlNotice, "Ver. %s %s is loaded.",
                   MORVASK_VERSION, "");
  auto experiment = std::make_unique<SExperiment>();
  experiment->SetAxesFlag(0);
  experiments_.push_back(std::move(experiment));
  ResetPerformanceCounters();
  auto& names = PerformanceCounterNames();
  names = {"Scope update",
           "View update",
           "Scope data supply",
           "Exp visual supply",
           "Main messaging",
           "PulseBlaster Programming",
           "PulseBlaster 1",
           "PulseBlaster 2",
           "",
           "AWG prep",
           "NI 60xx Check DAQ",
           "NI 60xx SetupACquire",
           "NI 60xx ClearDAQ",
           "NI 60xx DoCommand",
           "NI 60xx Arm to trigger",
           "",
           "",
           "",
           "",
           ""};
}

SClientSession::~SClientSession() {
  // Normally Close has freed all of this; the server still goes before the
  // link it sends into.
  server_.reset();
  clientLogScope_.reset();
  link_.reset();
}

// --- options, roles and the link ------------------------------------------------

void SClientSession::ApplyOptions() {
  auto& o = options_;
  // The lab's auto-save folder is checked from the first save into it, in a
  // client's program as in the server's.
  TrustSaveRoot(o.Runner.AutoSaveDir);
  auto applyLogging = [&o](SMailBox& box, const std::string& file) {
    box.SetLogFile(o.Log2File ? file : std::string());
    box.SetPostAll(o.Log2Window ? 1 : 0);
    box.SetThreshold(static_cast<uint8_t>(o.Priority));
    box.SetLineFormat(o.ShowFlags);
    box.SetWindowQueueSize(o.QueueSize);
    box.SetAlertOnError(o.StopOnError ? 1 : 0);
    box.SetFilter(o.Filter);
  };
  // Old log files go once, at start; applying the options again keeps what
  // this run has logged.
  const bool atStart = !optionsApplied_;
  optionsApplied_ = true;
  auto removeOldLog = [&o, atStart](const std::string& file) {
    std::error_code ec;
    if (atStart && !o.AppendFile && !file.empty()) std::filesystem::remove(file, ec);
  };
  removeOldLog(o.ClientLogFile);
  applyLogging(*link_, o.ClientLogFile);

  if (o.Server != linkRole_) ConnectLink(kRoleNotLinked);
  ApplyServerRole(o.Server);
  if (server_) {
    removeOldLog(o.ServerLogFile);
    applyLogging(*server_, o.ServerLogFile);
    if (o.Server == kRoleServer) {
      // What a client's user proves to count as the operator: a password of
      // the lab's own, never the default one, which grants nothing over TCP.
      // Set once the server's log is, which says when the default is in force.
      const std::string lab = LabAccessPasswordHash(o.AccessPasswordHash);
      server_->SetOperatorPasswordHash(lab, lab.empty());
    }
    // The owner's kind is the folder of the settings file, not the file.
    std::string ownerDir = std::filesystem::path(settingsPath_).parent_path().string();
    if (ownerDir.empty()) ownerDir = ".";
    server_->SetDirectories({o.TplDir, o.CfgDir, o.DatDir, ownerDir});
    o.Runner.ProgramVersion = MORVASK_VERSION;
    // The settings of the page "Demon" (which clients see and edit) go in
    // only when they changed here, so that applying other options does not
    // undo a client's edit; everything else of the runner's options, and the
    // data server, every time.
    SRunnerOptions runner;
    SDataServerSettings dataServer;
    o.ToRunner(runner, dataServer);
    if (appliedSettings_ == static_cast<const SRunnerSettings&>(runner))
      static_cast<SRunnerSettings&>(runner) = server_->Runner().GetOptions();
    else
      appliedSettings_ = runner;
    server_->Runner().ApplyOptions(runner);
    server_->Runner().SetDataServerSettings(dataServer);
    server_->SetTimerInterval(static_cast<int>(o.ScreenUpdate * 1000));
    // Listens only once its folders, logs and runner are set: a client that
    // comes at once is served as any later one.
    if (o.Server == kRoleServer) server_->Connect();
  }
  ConnectLink(o.Server);
}

void SClientSession::ApplyServerRole(int role) {
  auto& o = options_;
  switch (role) {
    case kRoleNoNetwork:
      if (!server_) {
        server_ = std::make_unique<SServer>(ServerWorkDir(), clientId_);
        appliedSettings_.reset();
        o.ServerSettings.ApplyTo(*server_);
      } else {
        server_->Disconnect();
      }
      server_->SetForwardTarget(link_.get());
      break;
    case kRoleServer:
      if (!server_) {
        server_ = std::make_unique<SServer>(ServerWorkDir(), clientId_);
        appliedSettings_.reset();
      }
      o.ServerSettings.ApplyTo(*server_);
      server_->SetAddress(o.Network.Host, o.Network.Port);
      break;
    case kRoleClient:
    case kRoleNotLinked: server_.reset(); break;
    default: break;
  }
}

void SClientSession::ConnectLink(int role) {
  auto& o = options_;
  // Answers to requests of an earlier link may never come: too few counted
  // only takes a report for a load's, which closes windows.
  configRequests_ = 0;
  switch (role) {
    case kRoleNoNetwork:
      if (server_) link_->SetForwardTarget(server_.get());
      break;
    case kRoleServer:
    case kRoleClient: {
      // A server asked for port 0 listens where the system put it.
      const int32_t port = role == kRoleServer && server_ && o.Network.Port == 0
                               ? static_cast<int32_t>(server_->ListeningPort())
                               : o.Network.Port;
      link_->SetAddress(o.Network.Host, port);
      link_->Connect();
      break;
    }
    case kRoleNotLinked: link_->Disconnect(); break;
    default: break;
  }
  const bool connected = link_->IsConnected();
  // A new connection is a peer until its user proves the password again.
  if (!connected || role != kRoleClient || link_->LocalPort() != proofPort_) {
    ForgetProofPassword();
    countsAsOperator_ = false;
  }
  if (server_ && role == kRoleServer) server_->SetOwnLinkPort(connected ? link_->LocalPort() : 0);
  if (!connected && role != kRoleNoNetwork) {
    linkRole_ = kRoleNotLinked;
  } else {
    SendIntroduction();
    linkRole_ = role;
  }
  listener_->OnLinkChanged();
}

void SClientSession::SendIntroduction() {
  const auto& o = options_;
  auto config = [this](int32_t item, int32_t value) {
    link_->Send(STCPIPSerialBlock::WithInt(tcpPeerThreadConfig, item, value));
  };
  config(0, -1);
  config(1, clientId_);
  config(15, o.CompressionFlags[kCompressScope]);
  config(16, o.CompressionFlags[kCompressVB]);
  config(17, o.CompressionFlags[kCompressSB]);
  config(18, o.CompressionFlags[kCompressArray]);
  config(19, o.CompressionLength[kCompressScope]);
  config(21, o.CompressionLength[kCompressSB]);
  config(20, o.CompressionLength[kCompressVB]);
  config(22, o.CompressionLength[kCompressArray]);
  ++configRequests_;
  for (int code : {tcpInfoCFGCFPfile, tcpInfoTPLEXPfile, tcpInfoDemon, tcpInfoBatch})
    link_->Send(STCPIPSerialBlock::WithRawInt(code, 0));
}

void SClientSession::FollowStartupMode(const std::string& lastConfig,
                                       const std::function<void()>& welcome) {
  if (!server_) return;
  switch (options_.StartupMode) {
    case kStartupWelcome:
      if (welcome) welcome();
      break;
    case kStartupLastConfig: {
      link_->Send(STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, kLoadConfigAndPulses, 1,
                                                    lastConfig));
      if (!lastConfig.empty()) OpenLastExperiment();
      break;
    }
    default: break;
  }
}

void SClientSession::OpenLastExperiment() {
  // A lab (or the demo) may name the experiment to open with the last
  // configuration, so that Run works at once; the server loads it after the
  // configuration.
  std::string experiment;
  try {
    SIniFileEx ini(settingsPath_);
    experiment = ini.ReadString(kStartupSection, kStartupExperimentKey, "");
  } catch (const std::exception&) {
    experiment.clear();
  }
  if (!experiment.empty() && link_)
    link_->Send(
        STCPIPSerialBlock::WithIntAndText(tcpLoadTPLEXPfile, 0, kListExperiments, 1, experiment));
}

void SClientSession::Send(std::unique_ptr<SDataBlock> block) {
  if (block && block->Code == tcpEditTPLEXPfile) editAnswerPending_ = true;
  if (link_) link_->Send(std::move(block));
}

void SClientSession::Post(std::unique_ptr<SDataBlock> block) {
  if (link_) link_->PushIncoming(std::move(block));
}

void SClientSession::RequestLink(bool connect) {
  Post(STCPIPSerialBlock::WithInt(tcpClientState, kLinkRequestItem, connect ? 1 : 0));
}

void SClientSession::RequestAccess(uint8_t level) {
  Post(STCPIPSerialBlock::WithInt(tcpClientState, kAccessRequestItem, level));
}

void SClientSession::SetAccessLevel(uint8_t level) {
  accessLevel_ = std::min<uint8_t>(level, 3);
  if (accessLevel_ < 3 && (countsAsOperator_ || proofPassword_)) {
    ForgetProofPassword();
    countsAsOperator_ = false;
    if (link_) link_->Send(STCPIPSerialBlock::WithInt(tcpEditServer, kItemOperatorChallenge, 0));
  }
  listener_->OnAccessLevel(accessLevel_);
}

void SClientSession::ProveOperator(const std::string& password) {
  if (linkRole_ != kRoleClient || !link_) return;
  ForgetProofPassword();
  proofPassword_ = password;
  proofPort_ = link_->LocalPort();
  link_->Send(STCPIPSerialBlock::WithInt(tcpEditServer, kItemOperatorChallenge, 1));
}

void SClientSession::ForgetProofPassword() {
  if (proofPassword_) WipeSecret(proofPassword_->data(), proofPassword_->size());
  proofPassword_.reset();
}

void SClientSession::ApplyServerInfo(SDataBlock& block) {
  auto copy = STCPIPSerialBlock::FromDataBlock(block);
  copy->UnpackItems();
  std::optional<std::string> nonce;
  std::string setting;
  int32_t hashLength = 0;
  for (const SSerialBlock& item : copy->Items) {
    int32_t standing = 0;
    switch (item.Id) {
      case kItemOperatorChallenge: nonce = item.Bytes; break;
      case kItemOperatorProof: setting = item.GetText(); break;
      case kItemOperatorHashLength: item.GetInt(hashLength); break;
      case kItemOperatorStanding:
        if (item.GetInt(standing)) countsAsOperator_ = standing != 0;
        break;
      default: break;
    }
  }
  if (nonce) AnswerProofChallenge(*nonce, setting, hashLength);
}

void SClientSession::AnswerProofChallenge(const std::string& nonce, const std::string& setting,
                                          int32_t hashLength) {
  // A challenge nobody asked for (or asked for again) is not answered.
  if (!proofPassword_) return;
  SPasswordHashSetting parts;
  std::vector<uint8_t> key;
  bool made = nonce.size() == kProofNonceBytes && ReadPasswordHash(setting, parts, nullptr);
  if (made) {
    parts.HashLength = static_cast<std::size_t>(std::max(hashLength, 0));
    made = DerivePasswordKey(parts, *proofPassword_, key);
  }
  ForgetProofPassword();
  if (!made) {
    SMailBox::Print(link_.get(), kClientSessionSource, mlWarning,
                    "The server's password challenge could not be answered.");
    return;
  }
  SProof proof = ProofOf(key, reinterpret_cast<const uint8_t*>(nonce.data()), nonce.size());
  WipeSecret(key.data(), key.size());
  auto answer = std::make_unique<STCPIPSerialBlock>(tcpEditServer);
  answer->Items.emplace_back(
      kItemOperatorProof, std::string(reinterpret_cast<const char*>(proof.data()), proof.size()));
  answer->PackItems();
  answer->BuildDataBlock();
  if (link_) link_->Send(std::move(answer));
}

void SClientSession::UpdateClient() {
  ++configRequests_;
  for (int code : {tcpInfoCFGCFPfile, tcpInfoTPLEXPfile, tcpInfoDemon})
    Send(STCPIPSerialBlock::WithRawInt(code, 0));
}

void SClientSession::SendProgram(const std::vector<std::string>& lines, int32_t triggers) {
  auto block = std::make_unique<STCPIPSerialBlock>(tcpEditTPLEXPfile);
  SSerialBlock program(SExperiment::sidProgText);
  STCPIPSerialBlock::PackStrings(program, lines);
  block->Items.push_back(std::move(program));
  block->Items.push_back(IntItem(SExperiment::sidTriggerCount, triggers));
  block->PackItems();
  block->BuildDataBlock();
  // The program page shows what its compile answers.
  if (link_) link_->Send(std::move(block));
}

void SClientSession::RequestRemoteFile(size_t slot, int32_t kind, const std::string& path) {
  auto block = STCPIPSerialBlock::WithIntAndText(tcpFTPfile_request, 0, kind, 1, path);
  block->Tag = static_cast<int32_t>(slot);
  block->WriteHeader();
  Send(std::move(block));
}

// --- the block dispatch -----------------------------------------------------------

void SClientSession::RegisterToolWindow(int code, SToolWindow window) {
  toolWindows_[code] = std::move(window);
}

void SClientSession::RunWindowCloses() {
  while (!pendingCloses_.empty()) {
    const int code = pendingCloses_.front();
    pendingCloses_.erase(pendingCloses_.begin());
    const auto it = toolWindows_.find(code);
    if (it == toolWindows_.end()) continue;
    auto close = std::move(it->second.close);
    toolWindows_.erase(it);
    if (close) close();
  }
}

void SClientSession::CloseConfigurationWindows() {
  std::vector<int> codes;
  for (const auto& [code, window] : toolWindows_) codes.push_back(code);
  for (int code : codes) {
    const auto it = toolWindows_.find(code);
    if (it == toolWindows_.end()) continue;
    if (it->second.newConfiguration) {
      it->second.newConfiguration();
      continue;
    }
    auto close = std::move(it->second.close);
    toolWindows_.erase(it);
    if (close) close();
  }
}

void SClientSession::Pump() {
  RunWindowCloses();
  if (!link_) return;
  if (remoteSave_ && remoteSave_->ExpireStale(std::chrono::steady_clock::now()) > 0)
    DropPendingRun();
  SendPendingRun();
  const auto end = std::chrono::steady_clock::now() + kPumpBudget;
  std::unique_ptr<SDataBlock> block;
  auto pop = [&] {
    try {
      block = link_->PopIncoming();
    } catch (const std::exception& e) {
      SMailBox::Printf(link_.get(), kClientSessionSource, mlNotice,
                       "Error '%s' during message withdrawing.", e.what());
      block.reset();
    }
  };
  pop();
  int64_t frequency = 0;
  int64_t start = 0;
  StartStopwatch(frequency, start);
  auto dispatch = [&](SDataBlock& b) {
    try {
      // A block for a window that has gone is dropped unhandled.
      if (!router_ || !router_(b)) Dispatch(b);
    } catch (const std::exception& e) {
      SMailBox::Printf(link_.get(), kClientSessionSource, mlNotice,
                       "Error '%s' during '%s' command processing.", e.what(),
                       SServer::CommandName(static_cast<uint8_t>(b.Code)));
    }
  };
  // Under load a data update gives way to a newer one of its trace (window and
  // key): each carries the whole trace, so only the newest is drawn. Dropping
  // them all instead left a view that a steady backlog never let draw.
  std::vector<std::pair<std::pair<int32_t, int32_t>, std::unique_ptr<SDataBlock>>> newest;
  auto flush = [&] {
    for (auto& [trace, kept] : newest)
      if (link_) dispatch(*kept);
    newest.clear();
  };
  while (block) {
    SDataTransferRequest record;
    if (block->Code == tcpDataUpdate && link_->IncomingCount() > kOverloadThreshold) {
      if (ReadTransferRecord(block->Payload(), block->PayloadLength(), record)) {
        const std::pair<int32_t, int32_t> trace(block->WindowHandle, record.key);
        const auto kept = std::find_if(newest.begin(), newest.end(),
                                       [&](const auto& k) { return k.first == trace; });
        if (kept != newest.end())
          kept->second = std::move(block);
        else
          newest.emplace_back(trace, std::move(block));
      }
    } else {
      // Whatever else came keeps its place after the updates before it.
      flush();
      if (link_) dispatch(*block);
    }
    block.reset();
    if (std::chrono::steady_clock::now() >= end || !link_) break;
    pop();
  }
  flush();
  PerformanceCounters()[kMainMessagingCounter].Add(ElapsedTicks(start));
}

void SClientSession::AddConfigurationTap(SCommunicationInterface* link) {
  if (link && std::find(configurationTaps_.begin(), configurationTaps_.end(), link) ==
                  configurationTaps_.end())
    configurationTaps_.push_back(link);
  else
    return;
  // The panel's mirror starts from this one: a request of its own would come
  // back to the GUI link as a configuration arriving again.
  if (!configurationKnown_) return;
  Guarded(link_.get(), "Configuration tap", [&] {
    auto copy = std::make_unique<STCPIPSerialBlock>(tcpInfoCFGCFPfile);
    spectrometer_.Serialize(*copy, false);
    copy->BuildDataBlock();
    link->PushIncoming(std::move(copy));
  });
}

void SClientSession::RemoveConfigurationTap(SCommunicationInterface* link) {
  std::erase(configurationTaps_, link);
}

void SClientSession::Dispatch(SDataBlock& block) {
  if (block.Code == tcpLoadCFGCFPfile || block.Code == tcpInfoCFGCFPfile ||
      block.Code == tcpSetParsCFG)
    for (SCommunicationInterface* tap : configurationTaps_) {
      auto copy = STCPIPSerialBlock::FromDataBlock(block);
      copy->BuildDataBlock();
      tap->PushIncoming(std::move(copy));
    }
  switch (block.Code) {
    case tcpLogMessage: ShowLogMessage(block); break;
    case tcpChatMessage: ShowChatMessage(block); break;
    case tcpLoadCFGCFPfile:
    case tcpInfoCFGCFPfile: ApplyConfigurationReport(block); break;
    case tcpSetParsCFG: ApplySpectrometerChanges(block); break;
    case tcpSetParsCFP: ApplyPulseConfigChanges(block); break;
    case tcpFTPdir: ShowDirectoryListing(block); break;
    case tcpFTPfile: StoreRemoteFile(block); break;
    case tcpInfoTPLEXPfile:
    case tcpFinalTPLEXPfile:
    case tcpEditTPLEXPfile: ApplyExperimentChanges(block); break;
    case tcpDataUpdate: RouteDataUpdate(block); break;
    case tcpAllData: ApplySavedFilePart(block); break;
    case tcpInfoDemon:
    case tcpEditDemon: ApplyRunnerReport(block); break;
    case tcpInfoBatch:
    case tcpEditBatch: ApplyQueueReport(block); break;
    case tcpInfoAcqEngine: listener_->OnScopeData(block.Payload(), block.PayloadLength()); break;
    case tcpGeneralInfo: ApplyGeneralInfo(block); break;
    case tcpInfoServer: ApplyServerInfo(block); break;
    case tcpClientState: ClientStateRequest(block); break;
    default:
      SMailBox::Printf(link_.get(), kClientSessionSource, mlWarning,
                       "Unknown command. Code %x. Length %d.",
                       static_cast<unsigned>(static_cast<uint8_t>(block.Code)),
                       static_cast<int>(block.PayloadLength()));
      break;
  }
}

void SClientSession::ShowLogMessage(SDataBlock& block) {
  auto copy = STCPIPSerialBlock::FromDataBlock(block);
  SMessage message;
  message.Deserialize(*copy);
  if (link_->LogToFile()) link_->AppendToFile(message);
  listener_->OnLogMessage(message);
}

void SClientSession::ShowDirectoryListing(SDataBlock& block) {
  auto copy = STCPIPSerialBlock::FromDataBlock(block);
  SFTPDir listing;
  listing.Deserialize(*copy);
  for (const auto& entry : listing.Entries)
    SMailBox::Printf(link_.get(), kListSource, mlNotice,
                     (entry.Attributes & kListedDirectory) ? "[%s]" : "%s", entry.Name.c_str());
}

void SClientSession::ShowChatMessage(SDataBlock& block) {
  auto copy = STCPIPSerialBlock::FromDataBlock(block);
  copy->UnpackItems();
  std::string nickname, text;
  for (const auto& item : copy->Items) {
    if (item.Id == 0) nickname = item.GetText();
    if (item.Id == 1) text = item.GetText();
  }
  listener_->OnChatMessage(nickname, text);
}

void SClientSession::StoreRemoteFile(SDataBlock& block) {
  if (block.Tag < 0 || static_cast<size_t>(block.Tag) >= remoteFiles_.size()) return;
  remoteFiles_[block.Tag].assign(block.Payload() ? block.Payload() : "", block.PayloadLength());
  listener_->OnRemoteFile(static_cast<size_t>(block.Tag));
}

void SClientSession::RouteDataUpdate(SDataBlock& block) {
  // A peer's record shorter than its fixed size is not read.
  SDataTransferRequest record;
  if (!ReadTransferRecord(block.Payload(), block.PayloadLength(), record)) return;
  const char* payload = block.Payload();
  const uint8_t kind = record.kind;
  const int32_t id = record.key;
  if (id >= 0 && id <= kLastViewTraceId) {
    ++dataUpdates_;
    listener_->OnViewDataUpdate(static_cast<size_t>(id / kTraceIdsPerView), payload,
                                block.PayloadLength());
  } else if (id >= kFirstScopeTraceId && id <= kLastScopeTraceId && kind == kTransferScopeChannel) {
    listener_->OnScopeTrace(payload, block.PayloadLength());
  }
}

void SClientSession::ApplyGeneralInfo(SDataBlock& block) {
  auto copy = STCPIPSerialBlock::FromDataBlock(block);
  int32_t code = 0;
  std::string text;
  if (!copy->ReadIntAndText(0, code, 1, text)) return;
  switch (code) {
    case kInfoDeviceDescription: listener_->OnDeviceDescription(text); break;
    case kInfoExperimentFinished:
      SMailBox::Print(link_.get(), kClientSessionSource, mlNotice, text);
      break;
    case kInfoQueueEmpty:
      SMailBox::Print(link_.get(), kClientSessionSource, mlNotice, text);
      if (options_.FinishQueueEmpty)
        link_->Send(STCPIPSerialBlock::WithInt(tcpEditBatch, kBatchCountItem, 0));
      break;
    default: break;
  }
}

void SClientSession::ApplySavedFilePart(SDataBlock& block) {
  if (!remoteSave_) return;
  const SFileSaveData part = remoteSave_->HandleDataBlock(block);
  if (part.Ticket == 0 || (!part.Finished && !part.Failed)) return;
  std::error_code ec;
  if (part.Failed) {
    // The list said why; the user's file is as it was.
    SMailBox::Printf(link_.get(), kClientSessionSource, mlError, "File '%s' is not saved.",
                     part.FileName.c_str());
    if (part.Named) {
      // The other half of a copy for the buffer is of no use alone.
      std::filesystem::remove(part.FileName, ec);
      std::filesystem::remove(ChangeExtension(part.FileName, "exp"), ec);
    }
    DropPendingRun();
    return;
  }
  // The program's own copy for the buffer is no save the user asked for.
  if (!part.Named)
    SMailBox::Printf(link_.get(), kClientSessionSource, mlNotice, "File '%s' is saved.",
                     part.FileName.c_str());
  // A "Copy To Buffer" save into temporary files ends with its data, or
  // with its header where the editor holds no data.
  if (part.Named &&
      (part.PartKind == SExperiment::fpBinary || part.PartKind == SExperiment::fpHeader)) {
    const std::string header = ChangeExtension(part.FileName, "exp");
    Guarded(link_.get(), "Copy To Buffer", [&] { AddExperimentToBuffer(header, part.SecondName); });
    std::filesystem::remove(part.FileName, ec);
    std::filesystem::remove(header, ec);
  } else if (part.PartKind == SExperiment::fpBinary) {
    const std::string header = ChangeExtension(part.FileName, "exp");
    if (options_.ExpSaveCopyToMemory) {
      bool copy = true;
      if (options_.ExpSaveCopyToMemorySize) {
        const auto size = std::filesystem::file_size(part.FileName, ec);
        copy = !ec && size <= static_cast<uintmax_t>(std::max(0, options_.ExpSaveCopyExpSize));
      }
      if (copy)
        Guarded(link_.get(), "Save copy", [&] { AddExperimentToBuffer(header, std::string()); });
    }
  }
  SendPendingRun();
}

void SClientSession::ClientStateRequest(SDataBlock& block) {
  auto copy = STCPIPSerialBlock::FromDataBlock(block);
  int32_t request = 0;
  if (copy->ReadInt(kLinkRequestItem, request)) {
    int32_t lost = 0;
    // The window's link to this program's own server comes back at once:
    // it is the operator's.
    if (request == 0 && copy->ReadInt(SClientInterface::kLinkLostItem, lost) && lost != 0 &&
        options_.Server == kRoleServer && server_ && server_->IsOnline()) {
      SMailBox::Print(link_.get(), kClientSessionSource, mlWarning,
                      "The link to this program's server was lost; it is made again.");
      return ConnectLink(kRoleServer);
    }
    if (link_->IsConnected() != (request != 0) || request == 0)
      ConnectLink(request != 0 ? static_cast<int>(options_.Server)
                               : static_cast<int>(kRoleNotLinked));
    return;
  }
  int32_t level = 0;
  if (!copy->ReadInt(kAccessRequestItem, level)) return;
  listener_->OnAccessRequest(level);
}

void SClientSession::ApplyConfigurationReport(SDataBlock& block) {
  configAnswersRequest_ = configRequests_ > 0;
  if (configAnswersRequest_) --configRequests_;
  configurationKnown_ = true;
  auto copy = STCPIPSerialBlock::FromDataBlock(block);
  std::vector<std::string> before;
  spectrometer_.GetDeviceNames(before);
  const std::string fileBefore = spectrometer_.GetDeviceConfigName();
  spectrometer_.Deserialize(*copy);
  pulseConfig_.Deserialize(*copy);
  // Another configuration (another file or other devices): no window may go
  // on addressing a device of the one before.
  std::vector<std::string> after;
  spectrometer_.GetDeviceNames(after);
  if (block.Code == tcpLoadCFGCFPfile || before != after ||
      fileBefore != spectrometer_.GetDeviceConfigName())
    CloseConfigurationWindows();
  // The pulse configuration window refreshes here once it exists.
  listener_->OnConfiguration(*copy);
  // The direct controls are rebuilt here once they exist.
  if (!spectrometer_.GetDeviceConfigName().empty())
    options_.AddRecentFile(spectrometer_.GetDeviceConfigName());
  listener_->OnPulseConfigChanges(pcMovable);
  spectrometer_.ResetChanged();
  pulseConfig_.ClearChanges();
}

void SClientSession::ApplySpectrometerChanges(SDataBlock& block) {
  auto copy = STCPIPSerialBlock::FromDataBlock(block);
  spectrometer_.Deserialize(*copy);
  // The device window rebuilds its tree here once it exists.
  listener_->OnSpectrometerChanges(*copy);
  spectrometer_.ResetChanged();
}

void SClientSession::ApplyPulseConfigChanges(SDataBlock& block) {
  auto copy = STCPIPSerialBlock::FromDataBlock(block);
  listener_->OnPulseConfigChanges(pulseConfig_.Deserialize(*copy));
  pulseConfig_.ClearChanges();
}

void SClientSession::ApplyExperimentChanges(SDataBlock& block) {
  if (experiments_.empty()) return;
  SExperiment& e = *experiments_.front();
  // Over TCP the receive thread has unpacked the items already.
  SItemList unpacked;
  const SItemList* items = &unpacked;
  if (const auto* received = dynamic_cast<const SReceivedExperiment*>(&block))
    items = &received->Items;
  else
    STCPIPSerialBlock::UnpackItems(
        std::string_view(block.Payload() ? block.Payload() : "", block.PayloadLength()), unpacked);
  e.SetAxesFlag(0);
  const uint32_t flags = e.Deserialize(*items);
  // A received block may have rebuilt the axes the trees' rows point into,
  // also when some of its items failed.
  listener_->OnExperimentRead(e);
  if (flags & kChangeFailed) {
    SMailBox::Printf(link_.get(), kClientSessionSource, mlWarning, "Transfer error: %s",
                     e.FailedItemsText().c_str());
    e.ClearChanges();
    return;
  }
  listener_->OnExperimentChanges(e, flags);
  if (e.itemStates.Get(SExperiment::sidStreams) != kItemUnchanged) e.SetTransientAxisFromStream();
  if (e.itemStates.Get(SExperiment::sidErrorEx) != kItemUnchanged) {
    const bool answer = editAnswerPending_ && block.Code == tcpEditTPLEXPfile;
    if (answer) TellRefusals(e.errorText);
    editAnswerPending_ = false;
    shownErrors_ = e.errorText;
  }
  e.ClearChanges();
}

void SClientSession::TellRefusals(const std::string& errors) {
  // Only what the edit brought: a standing error was told before.
  std::vector<std::string> known, lines;
  SplitIntoLines(shownErrors_, known);
  SplitIntoLines(errors, lines);
  for (const std::string& line : lines) {
    if (line.empty() || std::ranges::find(known, line) != known.end()) continue;
    SMailBox::Printf(link_.get(), kClientSessionSource, mlWarning, "Refused: %.*s",
                     static_cast<int>(line.size()), line.data());
  }
}

void SClientSession::ApplyRunnerReport(SDataBlock& block) {
  auto copy = STCPIPSerialBlock::FromDataBlock(block);
  const uint32_t changes = runner_.Deserialize(*copy);
  listener_->OnRunnerReport(changes);
  const int8_t s = RunnerState();
  if ((changes & kClientSessionRunnerStateChanged) &&
      (s == SDemonImage::kStopped || s == SDemonImage::kReady) && !experiments_.empty())
    experiments_.front()->ResetAcquisitionMode();
  runner_.ResetChanged();
}

void SClientSession::ApplyQueueReport(SDataBlock& block) {
  auto copy = STCPIPSerialBlock::FromDataBlock(block);
  jobs_.Deserialize(*copy);
  listener_->OnQueueReport();
  jobs_.ClearChanges();
}

// --- the experiment buffer ----------------------------------------------------------

std::string SClientSession::MakeUniqueBufferName(const std::string& name) const {
  auto taken = [this](const std::string& candidate) {
    return std::any_of(experiments_.begin(), experiments_.end(),
                       [&](const auto& e) { return candidate == e->GetName(); });
  };
  const std::string stem = name.substr(0, name.find("::"));
  if (!taken(stem)) return stem;
  for (int i = 1;; ++i) {
    std::string candidate = stem + "::" + std::to_string(i);
    if (!taken(candidate)) return candidate;
  }
}

std::unique_ptr<SExperiment> SClientSession::LoadClientExperiment(const std::string& path,
                                                                  std::string* refusal,
                                                                  bool* dataMissing) const {
  std::vector<std::string> devices;
  spectrometer_.GetDeviceNames(devices);
  std::string failure, dataRefusal;
  // What it drops or does not apply is said here, in this window's log.
  auto experiment =
      SExperiment::LoadExperiment(path, options_.DatExt, devices, true, UINT64_MAX, nullptr,
                                  &failure, dataMissing ? &dataRefusal : nullptr, link_.get());
  // What cannot be read is refused as over the link: nothing of it is taken.
  if (!failure.empty()) {
    SMailBox::Printf(link_.get(), kClientSessionSource, mlError, "Experiment load refused: %s",
                     failure.c_str());
    if (refusal) *refusal = "Experiment load refused: " + failure;
    return nullptr;
  }
  if (!dataRefusal.empty())
    SMailBox::Printf(link_.get(), kClientSessionSource, mlNotice,
                     "%s Its header is taken alone: its data are missing.", dataRefusal.c_str());
  if (dataMissing) *dataMissing = !dataRefusal.empty();
  experiment->RefreshAxisParameters();
  return experiment;
}

SExperiment* SClientSession::AddExperimentToBuffer(const std::string& path,
                                                   const std::string& name) {
  bool dataMissing = false;
  auto experiment = LoadClientExperiment(path, nullptr, &dataMissing);
  if (!experiment) return nullptr;
  std::string shown = name.empty() ? std::string(experiment->GetName()) : name;
  // The data list shows it for what it is.
  if (dataMissing) shown = shown.substr(0, shown.find("::")) + " (data missing)";
  const bool settingsOnly = !dataMissing && !experiment->HoldsMeasuredData();
  experiment->name = MakeUniqueBufferName(shown);
  // A copy read from this program's own temporary files has no file of its
  // own: those go at once, and their path would name the data in views and prints.
  const std::string temp = ClientTempPath();
  const bool ownCopy = !temp.empty() && path.starts_with(temp);
  if (ownCopy) experiment->fileName.clear();
  SExperiment* added = experiment.get();
  experiments_.push_back(std::move(experiment));
  if (settingsOnly)
    SMailBox::Printf(link_.get(), kClientSessionSource, mlNotice,
                     "'%s' holds settings only: no run measured data for it. It is added to the "
                     "buffer as '%s'.",
                     ownCopy ? added->GetName() : path.c_str(), added->GetName());
  listener_->OnBufferChanged(added);
  return added;
}

bool SClientSession::RemoveBufferedExperiment(SExperiment* experiment) {
  auto it = std::find_if(experiments_.begin() + (experiments_.empty() ? 0 : 1), experiments_.end(),
                         [experiment](const auto& e) { return e.get() == experiment; });
  if (it == experiments_.end()) return false;
  experiments_.erase(it);
  listener_->OnBufferChanged(nullptr);
  return true;
}

std::string SClientSession::ClientTempPath() const {
  return clientTemp_ ? clientTemp_->Path() : std::string();
}

std::string SClientSession::ServerWorkDir() {
  if (!serverTemp_) {
    try {
      serverTemp_ = std::make_unique<SPrivateTempDir>("morvask-server");
    } catch (const SError& e) {
      // The compiler then writes its error file in the current folder, the
      // user's own.
      SMailBox::Print(link_.get(), kClientSessionSource, mlError, e.what());
      return {};
    }
  }
  return serverTemp_->Path();
}

bool SClientSession::SaveBufferedExperiment(SExperiment& experiment, const std::string& path,
                                            int format) {
  const auto parts = SaveParts(path, format, options_.Runner.ASCIIFileExt);
  if (parts.empty()) return false;
  SSaveFormat saveFormat = SaveFormatOf(options_.Runner);
  const bool withData = std::any_of(parts.begin(), parts.end(), [](const auto& part) {
    return part.first == SExperiment::fpBinary;
  });
  if (!withData) saveFormat.DataFormat = SSaveFormat::kNoDataFile;
  // Every part is written before any replaces its file, and all replace
  // theirs together: a failure leaves the old files as they were.
  const uint32_t tag = SAtomicFile::NewTag();
  std::vector<std::unique_ptr<SAtomicFile>> files;
  std::vector<SAtomicFile*> commit;
  for (const auto& [part, file] : parts) {
    auto& out =
        *files.emplace_back(std::make_unique<SAtomicFile>(file, SAtomicFile::kLargeBuffer, tag));
    commit.push_back(&out);
    if (!out.IsOpen()) {
      SMailBox::Printf(link_.get(), kClientSessionSource, mlError, "Can't open '%s'. %s",
                       file.c_str(), out.Reason().c_str());
      return false;
    }
    if (!experiment.WriteFilePart(part, out.Stream(), saveFormat, options_.Runner.NormalizeData,
                                  options_.Runner.ProgramVersion)) {
      out.FailWrite();
      SMailBox::Printf(link_.get(), kClientSessionSource, mlError, "File '%s' is not saved. %s",
                       file.c_str(), out.Error().c_str());
      return false;
    }
  }
  std::string error;
  // A header saved alone takes away the data file of an earlier save beside
  // it in the same commit: no reader pairs the two.
  const bool headerAlone = parts.size() == 1 && parts.front().first == SExperiment::fpHeader;
  std::vector<std::string> removed;
  if (headerAlone ? !CommitAlone(*commit.front(), {ChangeExtension(path, options_.DatExt)}, &error,
                                 &removed)
                  : !CommitTogether(commit, &error)) {
    SMailBox::Printf(link_.get(), kClientSessionSource, mlError, "File '%s' is not saved. %s",
                     parts.front().second.c_str(), error.c_str());
    return false;
  }
  for (const std::string& gone : removed)
    SMailBox::Printf(link_.get(), kClientSessionSource, mlNotice,
                     "'%s' is removed: it held the data of an earlier save, and '%s' is saved "
                     "without data.",
                     gone.c_str(), path.c_str());
  for (const auto& [part, file] : parts)
    SMailBox::Printf(link_.get(), kClientSessionSource, mlNotice, "File '%s' is saved.",
                     file.c_str());
  return true;
}

bool SClientSession::RequestExperimentFiles(std::string path, int format, bool temporary,
                                            const std::string& bufferName) {
  if (temporary) {
    // A private directory of this program: nobody else can place or read
    // files under these names.
    if (!clientTemp_) clientTemp_ = std::make_unique<SPrivateTempDir>("morvask-client");
    path = clientTemp_->Path() + "QVCLtmp" + std::to_string(++tempCounter_) + ".exp";
  }
  const auto parts = SaveParts(path, format, options_.Runner.ASCIIFileExt);
  std::vector<SFileSaveData> requests;
  bool opened = !parts.empty();
  // A header saved without its data file records none, so that it loads alone.
  const bool withData = std::any_of(parts.begin(), parts.end(), [](const auto& part) {
    return part.first == SExperiment::fpBinary;
  });
  for (const auto& [kind, file] : parts) {
    SFileSaveData request =
        remoteSave_->AddRequest(kind, file, !withData && kind == SExperiment::fpHeader);
    if (!request.Opened) {
      opened = false;
      break;
    }
    requests.push_back(std::move(request));
  }
  if (!opened) {
    for (const SFileSaveData& request : requests) remoteSave_->RemoveRequest(request.Ticket, true);
    return false;
  }
  // The parts replace the user's files together, once all have arrived.
  remoteSave_->GroupRequests(requests);
  for (SFileSaveData& request : requests) {
    if (temporary) remoteSave_->SetRemoteName(request, bufferName);
    auto block = std::make_unique<STCPIPSerialBlock>(tcpAllData);
    request.Serialize(*block);
    block->BuildDataBlock();
    link_->Send(std::move(block));
  }
  return true;
}

// --- run requests ------------------------------------------------------------------

void SClientSession::SendRunnerRequest(int32_t item, int32_t value) {
  Send(STCPIPSerialBlock::WithInt(tcpEditDemon, item, value));
}

void SClientSession::SendRunnerSettings(const SRunnerSettings& settings) {
  auto block = std::make_unique<STCPIPSerialBlock>(tcpEditDemon);
  SSerialBlock item(SDemonImage::kItemSettings);
  settings.Serialize(item);
  block->Items.push_back(std::move(item));
  block->PackItems();
  block->BuildDataBlock();
  Send(std::move(block));
}

void SClientSession::HoldRunRequest(int32_t request) {
  pendingRun_ = request;
  SendPendingRun();
}

void SClientSession::SendAfterSaves(std::vector<std::unique_ptr<STCPIPSerialBlock>> blocks) {
  for (auto& block : blocks) pendingBlocks_.push_back(std::move(block));
  SendPendingRun();
}

void SClientSession::DropPendingRun() {
  if (!pendingBlocks_.empty()) {
    pendingBlocks_.clear();
    SMailBox::Print(link_.get(), kClientSessionSource, mlWarning,
                    "The experiment was not replaced: the data were not saved.");
  }
  if (pendingRun_ == 0) return;
  pendingRun_ = 0;
  // The data it would overwrite were not saved.
  SMailBox::Print(link_.get(), kClientSessionSource, mlWarning,
                  "The run was not started: the data were not saved.");
  listener_->OnPendingRunChanged();
}

void SClientSession::SendPendingRun() {
  if (remoteSave_ && !remoteSave_->Empty()) return;
  // The replacement goes first: a held run then runs what the user chose.
  for (auto& block : std::exchange(pendingBlocks_, {})) Send(std::move(block));
  if (pendingRun_ == 0 || !remoteSave_) return;
  const int32_t request = pendingRun_;
  pendingRun_ = 0;
  SendRunnerRequest(SDemonImage::kItemState, request);
  listener_->OnPendingRunChanged();
}

// --- closing -------------------------------------------------------------------------

void SClientSession::Close() {
  try {
    experiments_.clear();
    WaitForRemoteSaves();
    WriteWaitingLogLines();
    LogClosing();
  } catch (const std::exception& e) {
    // A failing step never keeps the program from ending.
    std::fprintf(stderr, "Morvask: closing: %s\n", e.what());
  } catch (...) {}
  server_.reset();
  serverTemp_.reset();
  clientLogScope_.reset();
  link_.reset();
}

void SClientSession::WriteWaitingLogLines() {
  // The window takes no more blocks: the lines still waiting for it (where
  // the close's copies went among them) go into the log file all the same.
  if (!link_ || !link_->LogToFile()) return;
  while (std::unique_ptr<SDataBlock> block = link_->PopIncoming()) {
    if (block->Code != tcpLogMessage) continue;
    SMessage message;
    message.Deserialize(*STCPIPSerialBlock::FromDataBlock(*block));
    link_->AppendToFile(message);
  }
}

void SClientSession::LogClosing() {
  SMessage message;
  message.Source = kClientSessionSource;
  message.Level = mlNotice;
  message.Time = static_cast<int32_t>(std::time(nullptr));
  int64_t frequency = 0;
  int64_t now = 0;
  StartStopwatch(frequency, now);
  const auto& names = PerformanceCounterNames();
  auto& counters = PerformanceCounters();
  for (int i = 0; i < kPerformanceCounterCount; ++i) {
    message.Text = PerformanceCounterLine(names[i], counters[i].Count.load(),
                                          counters[i].Ticks.load(), frequency);
    if (!message.Text.empty()) link_->AppendToFile(message);
  }
  message.Text = "Morvask is closed.\n";
  link_->AppendToFile(message);
}

void SClientSession::WaitForRemoteSaves() {
  // Saves into client files travel from the server in chunks through the
  // link's queue, which only this thread empties.
  if (!remoteSave_ || !link_) return;
  const auto end = std::chrono::steady_clock::now() + kRemoteSaveWait;
  while (!remoteSave_->Empty() && std::chrono::steady_clock::now() < end) {
    Pump();
    // The next chunk wakes the wait; none within the time ends it.
    if (!remoteSave_->Empty() && !link_->WaitIncoming(end)) break;
  }
  if (remoteSave_->Empty()) return;
  SMailBox::Printf(link_.get(), kClientSessionSource, mlError,
                   "%d file(s) from the server were not saved completely.",
                   static_cast<int>(remoteSave_->Count()));
  remoteSave_->Clear();
}

bool SClientSession::HasUnsavedData() {
  SServer* server = LocalServer();
  if (!server) return false;
  SDemon& runner = server->Runner();
  // The run's numbered copy holds them whole: a run lets go of it before
  // it touches the data, and the state shown may still say running for a
  // tick after the run ended.
  if (!runner.GetKeptCopy().empty()) return false;
  // A run that has ended left its data state; the state shown may lag it.
  const int8_t state = runner.GetState();
  if (!runner.IsIdle() && (state == SDemonImage::kRunning || state == SDemonImage::kPaused ||
                           state == SDemonImage::kQueueStarting))
    return true;
  auto lock = runner.LockExperiment();
  SExperiment* experiment = runner.GetExperiment();
  if (!experiment) experiment = &server->Experiment();
  const SExperimentLock experimentLock(*experiment);
  return experiment->dataState == kUnsavedDataState;
}

bool SClientSession::EndRunForTermination() {
  SServer* server = LocalServer();
  if (!server) return true;
  if (server->Runner().EndRun(kRunEndWait)) return true;
  SMailBox::Printf(ServerLog, kClientSessionSource, mlError,
                   "The run did not end within %d s; a copy of its data as they are is tried now.",
                   static_cast<int>(std::chrono::seconds(kRunEndWait).count()));
  return false;
}

std::string SClientSession::SaveForTermination(std::string* failure) {
  SServer* server = LocalServer();
  if (!server) return {};
  EndRunForTermination();
  SDemon& runner = server->Runner();
  const SRunnerOptions options = runner.GetOptions();
  // Never the runner's private temporary folder: it goes with the program.
  const std::string root =
      options.AutoSaveDir.empty() ? options_.Runner.AutoSaveDir : options.AutoSaveDir;
  const std::string folder = DayFolder(root, runner.GetDateText());
  // The folder is made only when auto-save is switched on; this copy is
  // kept whatever the switch says.
  CreateDirectoryPath(folder);
  int32_t number = 1;
  std::string error, tried, name;
  // A name whose lock another process holds goes to the next number: a
  // close has no time to wait for it.
  const std::string path = SaveUnderFreeName(
      folder, options.TempPrefix, options.ExpFileExt, number, runner.GetDateText(),
      {options.DataFileExt}, [&](const std::string& candidate, bool* taken) {
        tried = candidate;
        // The order of the run loop's own saves: the runner's lock, then the experiment's.
        auto lock = runner.LockExperiment();
        SExperiment* experiment = runner.GetExperiment();
        if (!experiment) experiment = &server->Experiment();
        SExperimentLock experimentLock(*experiment);
        name = experiment->name;
        return experiment->SaveToFiles(candidate, SaveFormatOf(options), options.NormalizeData,
                                       options.ProgramVersion, false, &error, taken);
      });
  // Named where the run's other copies are: a headless server's log.
  if (!path.empty()) {
    SMailBox::Printf(ServerLog, kClientSessionSource, mlNotice,
                     "The data so far are saved to '%s'.", path.c_str());
    return path;
  }
  SMailBox::Printf(ServerLog, kClientSessionSource, mlError,
                   "The data so far could not be saved to '%s'. %s", tried.c_str(), error.c_str());
  if (failure)
    *failure =
        "the data of experiment '" + name + "' could not be saved to '" + tried + "': " + error;
  return {};
}
