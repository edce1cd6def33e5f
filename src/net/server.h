#pragma once
// The spectrometer side of the link. It owns what runs experiments, the TCP
// side that serves clients, the write thread and the tick; it is also the
// server-side mailbox, whose messages go to the clients as tcpLogMessage.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/axis_vector.h"
#include "core/lock_order.h"
#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"
#include "framework/form_sink.h"
#include "net/block_turns.h"
#include "net/client_path.h"
#include "net/communication_interface.h"
#include "net/cost_ration.h"
#include "net/file_save_server_thread.h"
#include "net/log_allowance.h"
#include "net/memory_return.h"
#include "net/operator_proof.h"
#include "net/peer_filter.h"
#include "net/proof_ration.h"
#include "net/reply_buffers.h"
#include "net/server_timer.h"
#include "net/tcp_server.h"
#include "net/thread_config.h"
#include "runner/block_sender.h"

class SCompiler;
class SDemon;
class SExperiment;
class SJobList;
class SSpectrometer;
struct SScopeTraceCopy;

// Subscription masks of the blocks the server sends.
enum : int32_t {
  smLog = 1,
  smFiles = 2,
  smRunner = 0x60,
  smExperiment = 0x100,
  smAll = -1,
};

// The directories that client paths are joined to.
struct SServerDirectories {
  std::string Template;
  std::string Config;
  std::string Data;
  std::string Owner;
};

class SServer : public SMailBox,
                public SCommunicationInterface,
                public SBlockSender,
                private STCPServerOwner,
                private SSavePartWriter,
                private SFormSink {
public:
  static constexpr std::string_view kDefaultListenAddress = "127.0.0.1";
  static constexpr int kDefaultTimerPeriodMs = 500;
  // The requester id of the client in this process: no connection has it.
  static constexpr int32_t kInProcessPeer = 0;
  // Most bytes of axis values a received experiment may make the server's
  // hold: its echo (about four fifths of it) must fit one block to every
  // client, so an edit beyond it is refused before it is applied.
  static constexpr uint64_t kMaxEchoValueBytes = uint64_t{SDataBlock::kMaxPayloadLength} / 4 * 3;
  static_assert(kMaxEchoValueBytes <= SAxisVector::kMaxGrownValueBytes,
                "a client's mirror must read every echo");
  // What the axis values of one experiment (and of the batch's jobs
  // together) may come to: their echo must also fit half a client's send
  // limit, so that no client, the program's own window least of all, is
  // cut off by an echo of what another sent.
  uint64_t EchoValueBound() const { return EchoValueBoundFor(tcp_->SendLimit()); }
  static constexpr uint64_t EchoValueBoundFor(std::size_t sendLimit) {
    return std::min<uint64_t>(kMaxEchoValueBytes, sendLimit / 2);
  }
  // Most bytes of axis values a client's edit or sent experiment may make
  // the axes hold, where it makes them grow: every accepted edit is applied,
  // checked and echoed on the dispatcher, and the echo taken by every
  // window, at about 2 us a point on a debug build. 2 MiB (counted as the
  // axes could need it, about 28 bytes a point of a one-parameter sweep)
  // holds a sweep of 65 536 points beside a transient of 4 096; real sweeps
  // take a few thousand points. Files loaded from the server's folders are
  // held to it too.
  static constexpr uint64_t kMaxClientValueBytes = uint64_t{2} << 20;
  // Axis values a client's edits and sent experiments may make the server
  // apply and echo, counted as the axes hold them after each: a burst, then
  // a rate (values of ours). Every accepted edit still is applied; a client
  // beyond its rate has its next edit run only once the rate allows it,
  // so three clients sending the largest edits take less than half of the
  // dispatcher, and whoever else asks is answered between them. The
  // program's own window is not rationed.
  static constexpr double kEditValueBytesBurst = static_cast<double>(kMaxClientValueBytes) / 4;
  static constexpr double kDefaultEditValueBytesPerSecond =
      static_cast<double>(kMaxClientValueBytes) / 8;
  void SetEditRateForTest(double bytesPerSecond) { editRation_.SetRate(bytesPerSecond); }
  void SetChatRateForTest(double bytesPerSecond) { chatRation_.SetRate(bytesPerSecond); }
  // Program text a client other than the operator may send in one block
  // (a value of ours): real pulse programs take a few hundred lines, and
  // every byte is compiled and echoed on the dispatcher and taken by every
  // window. What a program edit is charged for each of its bytes beside the
  // values its rebuilt experiment echoes.
  static constexpr uint64_t kMaxClientProgramBytes = uint64_t{64} << 10;
  static constexpr double kProgramByteCost = 8;
  // What the axis values of an experiment file loaded, an experiment sent,
  // an edit or a batch edit may come to: for a peer no more than a client may make them
  // hold; the program's own window and the client in this process (File
  // Open, Revert) go up to what the echo to every client carries, at the
  // cost of their own dispatch and window only.
  uint64_t ValueBoundFor(const SPeerThread* requester) const {
    return IsOperator(requester) ? EchoValueBound()
                                 : std::min(EchoValueBound(), kMaxClientValueBytes);
  }
  static bool IsOperator(const SPeerThread* requester) {
    return requester == nullptr || requester->IsOperator();
  }
  // The encoded Argon2 hash of the access password that a client's user
  // proves to count as the operator: the lab's own (in quotes or not);
  // empty, unreadable or a hash of the default password (the last two said
  // in the log): no client can. Tries are rationed by address
  // and across addresses (SProofRation); a held address is refused a challenge.
  // defaultPassword: the caller knows the default password is in force (the
  // program's own hash of it, none stored), so none need be derived to see it.
  void SetOperatorPasswordHash(const std::string& encoded, bool defaultPassword = false);
  // The clock the proofs' ration reads (tests drive it).
  void SetProofClockForTest(std::function<std::chrono::steady_clock::time_point()> clock) {
    std::lock_guard lock(proofMutex_);
    proofClock_ = std::move(clock);
  }
  // What peers' activations and loads may keep the instruments opening, in
  // seconds (values of ours): an address a second at once and an eighth of
  // the time after that, all peers together (whatever their addresses)
  // twice that, so that requests that wait for the instruments, the lab's
  // and the operator's, are answered most of the time.
  static constexpr double kOpeningBurstSeconds = 1;
  static constexpr double kOpeningShare = 0.125;
  // Bytes of a chat message (nickname and text together) passed on to the
  // clients; a longer one is refused.
  static constexpr std::size_t kDefaultMaxChatBytes = 4096;
  // Files larger than this are not sent to a client.
  static constexpr std::size_t kMaxServedFileSize = 32u * 1024u * 1024u;
  // Memory the replies made for peers (files, the experiment, the job list)
  // may hold while they wait to be read, all peers together (a value of
  // ours: four of the largest files); what does not fit is refused, once
  // the connections whose sockets took nothing for the block time-out were
  // closed to make room.
  static constexpr std::size_t kMaxPeerReplyBytes = std::size_t{128} << 20;
  // How long a peer's reply waits for room in it before it is refused (a
  // value of ours): the readers far below the floor are seen once their
  // replies have waited on them for STCPServerLimits::kFarBelowAfter.
  static constexpr std::chrono::milliseconds kReplyRoomWait{5000};
  // Replies up to this size are not held to it (a value of ours).
  static constexpr std::size_t kSmallReplyBytes = std::size_t{64} << 10;
  // What a peer's replies may take, by address: a burst, then a rate
  // (values of ours); a peer beyond it has its next such request served
  // once its address has paid.
  static constexpr double kReplyBytesBurst = static_cast<double>(kMaxServedFileSize) * 2;
  static constexpr double kReplyBytesPerSecond = static_cast<double>(kMaxServedFileSize) / 2;
  // What a peer's chat messages may take, by address: a burst, then a rate
  // (values of ours, far beyond what people type): each message goes to
  // every client, the operator's window among them, which shows a few
  // hundred a second at most, so four peers' flood once queued 800 MB for
  // it. A peer beyond it has its next message passed on once its address
  // has paid.
  static constexpr double kChatBytesBurst = 64 * 1024;
  static constexpr double kChatBytesPerSecond = 16 * 1024;

  // A null timer ticks on a steady-clock thread of its own.
  SServer(std::string compilerWorkDir, int32_t localClientId,
          std::unique_ptr<SServerTimer> timer = nullptr);
  ~SServer() override;

  // Mailbox hook: the message goes to the clients (mask 1) and to the log
  // file; one made by a client's request only as far as its allowance goes.
  void OnMessage(const SMessage& message) override;

  // Listens on the listen address and the link's port, accepting only the
  // allowed peers; stops forwarding in-process. Logs and stays off-line when
  // it cannot listen.
  void Connect() override;
  // Closes every connection; no peer's block is dispatched after it returns.
  void Disconnect() override;
  void Send(std::unique_ptr<SDataBlock> block) override { SendTo(std::move(block), smAll); }
  // An in-process request: dispatched at once in the caller's thread.
  void PushIncoming(std::unique_ptr<SDataBlock> block) override;

  void SendTo(std::unique_ptr<SDataBlock> block, int32_t mask);
  // A built block to the clients whose mask matches (target -1) or to one
  // client, without copying it: one payload may go to many clients, or
  // again later. In this process the link gets a copy.
  void SendShared(std::shared_ptr<const SDataBlock> block, int32_t mask, int32_t target = -1);
  void SendReply(std::unique_ptr<SDataBlock> block, int32_t mask,
                 SCommunicationInterface* requester);

  // The command dispatcher: one handler per command code.
  void Dispatch(SDataBlock& block, SPeerThread* requester);
  // A peer's request answered on its reader without a turn or the server
  // lock: the runner's state, which needs the run state's lock only.
  bool AnswersBesideTurns(const SDataBlock& block) const override {
    return static_cast<uint8_t>(block.Code) == tcpInfoDemon;
  }
  static const char* CommandName(int code);

  // The server lock: one whole dispatch of a client's block.
  using SServerMutex = SRankedMutex<std::recursive_mutex, SLockRank::kServer>;
  [[nodiscard]] std::unique_lock<SServerMutex> Lock() { return std::unique_lock(lock_); }

  void SetTimerInterval(int milliseconds);
  int TimerInterval() const { return timerPeriodMs_.load(); }

  // Where and whom it serves (applied at the next Connect).
  void SetListenAddress(std::string_view address);
  std::string ListenAddress() const;
  // Addresses and subnets, comma-separated; false (list kept) when one does not parse.
  bool SetAllowedClients(std::string_view list);
  std::string AllowedClients() const;
  // Addresses and subnets whose connections are the lab's from their first
  // (set before the server goes on-line); false (list unchanged) when an
  // entry does not parse.
  bool SetLabClients(std::string_view list);
  std::string LabClients() const;
  // Bytes a client may have waiting before it is disconnected.
  void SetSendLimit(std::size_t bytes);
  // The local port of the program's own window's link: that connection is
  // the operator's, never dropped or closed to make room.
  void SetOwnLinkPort(uint16_t port) { tcp_->SetOwnPort(port); }
  void SetMaxChatBytes(std::size_t bytes) { maxChatBytes_.store(bytes); }
  std::size_t MaxChatBytes() const { return maxChatBytes_.load(); }
  // Connections, bytes being received and the stall time-out of the TCP side.
  void SetLimits(const STCPServerLimits& limits) { tcp_->SetLimits(limits); }
  STCPServerLimits Limits() const { return tcp_->Limits(); }
  std::size_t ReceivingBytesForTest() const { return tcp_->ReceivingBytes(); }
  std::size_t QueuedReplyBytesForTest() const { return tcp_->QueuedReplyBytes(); }
  uint64_t FailedAcceptsForTest() const { return tcp_->FailedAccepts(); }
  void SetReaderLeftHookForTest(std::function<void()> hook) {
    tcp_->SetReaderLeftHookForTest(std::move(hook));
  }
  std::size_t ConnectionCap() const { return tcp_->ConnectionCap(); }

  bool IsOnline() const { return tcp_->IsActive(); }
  // Why the last Connect could not listen; empty once it listens.
  std::string ListenFailure() const {
    std::lock_guard lock(settingsMutex_);
    return listenFailure_;
  }
  // The port really listened on (the link's port, or the one chosen for port 0).
  uint16_t ListeningPort() const { return tcp_->LocalPort(); }
  std::size_t PeerCount() { return tcp_->PeerCount(); }
  // Walks the connected peers under the peer-list lock.
  void ForEachPeer(const std::function<void(SPeerThread&)>& fn) { tcp_->ForEachPeer(fn); }

  SThreadConfig& LocalConfig() { return localConfig_; }
  int32_t LocalClientId() const { return localClientId_; }
  void SetDirectories(SServerDirectories dirs);
  SServerDirectories Directories() const;
  // A client's path below the directory of its kind (low byte: 0 and 1
  // configurations, 2 templates, 3 data, 4 the owner's); false with the
  // reason when there is no such directory or the path would leave it.
  bool ResolvePath(int32_t kind, std::string_view path, SClientPath& out,
                   std::string& reason) const;
  // An absolute path of a file to read: taken when it lies in one of the
  // folders a client may reach.
  bool ResolveAbsolutePath(std::string_view path, SClientPath& out, std::string& reason) const;
  SCompiler& Compiler() { return *compiler_; }
  // The server's experiment; replaced by loads (under the runner's
  // experiment lock), so callers outside a dispatch take that lock.
  SExperiment& Experiment() { return *experiment_; }
  SDemon& Runner() { return *runner_; }
  SJobList& Jobs() { return *jobs_; }
  SSpectrometer& Spectrometer() { return *spectrometer_; }
  SFileSaveServerThread& FileSaveThread() { return *fileSave_; }
  // What saves into client files are written from; none: the server's own.
  // For tests: set it before requests come and keep it while the server lives.
  void SetSavePartSource(SSavePartWriter* source) { saveSource_.store(source); }

  // A client window bound to a device, and released again. Binding a device
  // of the spectrometer waits until it can be done outside the
  // configuration's lock: ApplyFormBindings does it after the block.
  void BindFormDevice(int32_t deviceIndex, int32_t peerId, int32_t windowHandle);
  void ReleaseFormDevice(int32_t deviceIndex);

  // One tick of the timer services (the timer calls it; tests may too).
  void OnTimer();
  // The packed records of one tick by what they depend on, for clients that
  // subscribe alike.
  struct SDataUpdateShare {
    void NewTick() {
      ++Tick;
      Records.clear();
    }
    uint64_t Tick = 0;
    std::unordered_map<std::string, std::shared_ptr<const SDataBlock>> Records;
    // Each channel's scope trace, copied out of the engine once per tick
    // into memory kept from tick to tick.
    struct SScope {
      uint64_t Tick = 0;
      bool Copied = false;
      std::shared_ptr<SScopeTraceCopy> Copy;
    };
    std::unordered_map<int32_t, SScope> Scopes;
  };
  // A configuration's runner-filled traces as the tick took them under the
  // run-state lock, to be packed after it was let go.
  struct STakenTraces {
    int32_t Target = -1;                   // -1: the local configuration
    std::shared_ptr<SThreadConfig> Owner;  // none for the local one
    SThreadConfig* Config = nullptr;
    // Each filled trace, its values moved here, and its place in the
    // configuration.
    std::vector<std::pair<SDataTransfer, const SDataTransfer*>> Filled;
    // The filled ones whose data set was not there: they stay filled, their
    // values given back.
    std::vector<std::size_t> Kept;
  };
  // Called with the run-state lock held: takes the configuration's filled
  // runner traces and hands the rest back to the runner to fill.
  void TakeRunnerTraces(STakenTraces& taken);
  // A data update the tick read under the experiment's locks, packed and
  // sent once they are let go.
  struct SPendingUpdate {
    using SPack = std::function<void(std::ostream&)>;
    int32_t Target = -1;
    std::string Key;  // the share's key; empty: packed for its client alone
    SPack Pack;       // none: an earlier update of the tick packs the key
  };
  // What the tick reads of a configuration, copied under its lock.
  struct SConfigCopy {
    std::vector<SDataTransfer> Transfers;
    uint32_t ScopeMode, ScopePoints, ArrayMode, ArrayPoints, SBMode, SBPoints, VBMode, VBPoints;
  };
  static SConfigCopy CopyConfig(SThreadConfig& config);
  // The state the tick changed in the copies (fresh, kind) back into the
  // subscriptions that are still the ones taken.
  static void ReturnConfig(SThreadConfig& config, const std::vector<SDataTransfer>& taken,
                           const std::vector<SDataTransfer>& served);
  // The data updates of one configuration (target -1: the local one), read
  // into pending; sets the watch entry of each acquisition channel it
  // subscribes to. The caller holds the runner's experiment locks, not the
  // run-state lock, and the configuration's lock is held only while it is
  // copied: a state request, a subscription and a connection's end never
  // wait for the reading. With a share, a record of an earlier
  // configuration of the tick is neither read nor packed again.
  void SendDataUpdates(int32_t target, SThreadConfig& config, std::vector<int32_t>& watch,
                       SDataUpdateShare* share, STakenTraces* taken,
                       std::vector<SPendingUpdate>& pending);
  void AddRunnerTraces(int32_t target, STakenTraces& taken, const SConfigCopy& copy,
                       std::vector<SPendingUpdate>& pending);
  // Packs and sends what the tick read, with no lock held: the packing of
  // a large data set's traces takes seconds on a busy machine.
  void PackDataUpdates(std::vector<SPendingUpdate>& pending, SDataUpdateShare* share);
  // Called each time the tick packs a trace (tests).
  void SetPackingHookForTest(std::function<void()> hook) { packingHook_ = std::move(hook); }
  // Called as a sent experiment is read, before its checks (tests).
  void SetSentExperimentHookForTest(std::function<void()> hook) {
    sentExperimentHook_ = std::move(hook);
  }
  // Called as the whole experiment is serialised for clients, before it is
  // queued (tests).
  void SetExperimentSerialisedHookForTest(std::function<void()> hook) {
    serialisedHook_ = std::move(hook);
  }
  // Called as a loaded experiment is prepared beside the dispatcher (tests).
  void SetPreparingHookForTest(std::function<void()> hook) { preparingHook_ = std::move(hook); }
  // Called instead of giving freed memory back, the clock the tick's memory
  // return reads, and the heap's free bytes it sees; set before the timer
  // ticks.
  void SetMemoryReturnForTest(std::function<void()> hook,
                              std::function<std::chrono::steady_clock::time_point()> clock,
                              std::function<std::size_t()> heapFree) {
    memoryReturnHook_ = std::move(hook);
    tickClock_ = std::move(clock);
    heapFreeForTest_ = std::move(heapFree);
  }
  // Every client loses its data subscriptions (the local configuration
  // keeps its own).
  void ClearPeerSubscriptions();

private:
  // STCPServerOwner
  void OnConnect(SPeerThread& peer) override;
  void OnDisconnect(SPeerThread& peer) override;
  void OnExecute(SPeerThread& peer, SDataBlock& block) override;
  void OnRefused(const std::string& address) override;
  void OnLimit(const std::string& address, const std::string& reason) override;
  void OnGaveWay(SPeerThread& peer, const std::string& reason) override;
  // A peer's edit, sent experiment or load waits while its address owes
  // what it made the server build and echo (and then until all peers have
  // paid); a request for a file, the experiment or the job list while it
  // owes for its replies.
  std::chrono::steady_clock::time_point HoldUntil(SPeerThread& peer,
                                                  const SDataBlock& block) override;
  void OnAcceptFailed(const std::string& reason) override;
  void OnSendOverflow(SPeerThread& peer) override;
  // Whether a line about a connection of that address may be written; tells
  // the lines of it left out before, when there were.
  bool AdmitConnectionLine(const std::string& address);
  // Tells the connection lines left out since the last such line, when
  // one is due.
  void TellConnectionLinesLeftOut(SLeftOutSummary::Clock::time_point now);
  void TellRefusedLeftOut(SRefusedAddresses::Clock::time_point now);

  // SSavePartWriter: the server's experiment with the default save settings.
  bool WriteSavePart(int part, std::ostream& out, std::string& error) override;
  std::string NothingToSave(int part) override;
  // SFormSink: a device's block for one client window.
  void SendToWindow(std::unique_ptr<SDataBlock> block) override;
  // Binds and releases the devices that the last configuration block named
  // (BindFormDevice, ReleaseFormDevice), in their order.
  void ApplyFormBindings();

  void RunWriteThread(std::stop_token stop);
  // Hands every outgoing block to the peers that take it, in order, and
  // writes what their sockets take at once. Call with no lock held that
  // other peers share.
  void DrainOutgoing();
  // Queues a block for the peers: written after the dispatch or the tick
  // when this thread runs one, else by the write thread.
  void QueueOnline(std::unique_ptr<SDataBlock> block);
  // The server whose tick runs on this thread.
  static thread_local const SServer* tTicking_;
  // An edit's echo that holds the whole experiment: like every
  // tcpInfoTPLEXPfile and tcpFinalTPLEXPfile block, it replaces the
  // experiment blocks still queued for a client.
  class SWholeEcho final : public STCPIPSerialBlock {
  public:
    SWholeEcho() : STCPIPSerialBlock(tcpEditTPLEXPfile) {}
  };
  static bool HoldsWholeExperiment(const SDataBlock& block);
  // The runner's list of runner-filled traces, made again from the
  // configurations (without the leaving peer's). Under the run-state lock.
  void RegisterRunnerTraces(const SPeerThread* leaving = nullptr);
  // Whether the configuration subscribes to a runner-filled trace.
  static bool HoldsRunnerTraces(SThreadConfig& config);
  // To the clients and the log file.
  void Post(const SMessage& message);
  // A line of a peer's refused request, as far as its allowance goes: to
  // every client, or (operatorOnly) to the operator's window and the file.
  void PostAllowed(const SMessage& message, const SPeerThread& peer, bool operatorOnly);
  void PostToOperator(const SMessage& message);
  // The line that tells how many lines of a client were left out.
  static SMessage LeftOut(const SMessage& like, const SPeerThread& peer, uint64_t left);
  // Whether a run, tune or queue is in progress; logs the refusal of the
  // command when it is.
  bool RefusedWhileRunning(const SDataBlock& block);
  // Whether applying block to experiment leaves values that can be echoed,
  // and grows them to no more than ValueBoundFor(requester); logs the refusal
  // when not. Nothing is applied or built; an accepted block that sets axes
  // is charged to the requester's edit rate.
  bool EchoFits(SExperiment& experiment, const SSerialBlock& block, SPeerThread* requester);

public:
  // What EchoFits makes of an experiment block before anything of it is
  // read, by the operator or a peer, under the echo's bound: the one verdict
  // of a sent experiment, an edit, and the fuzzer that stands for a peer.
  struct SExperimentBlockVerdict {
    enum EWhat { kFits, kProgramTooLarge, kBeyondTheEcho, kBeyondTheClientsBound };
    EWhat What = kFits;
    uint64_t ProgramBytes = 0;
    uint64_t ValueBytes = 0;  // what the axes could need once it is applied
    uint64_t Bound = 0;       // of the refusal: the program's, the echo's or the client's
    double Charge = 0;        // what a peer's accepted block costs its edit rate
  };
  static SExperimentBlockVerdict JudgeExperimentBlock(SExperiment& experiment,
                                                      const SSerialBlock& block, bool byOperator,
                                                      uint64_t echoBound);

private:
  // Charges an edit's cost to its peer's address and all peers: its next
  // edit is served once they are paid.
  void ChargeEdit(SPeerThread& requester, double cost);
  // Whether a reply of bytes to requester fits beside the replies peers
  // have not read (kMaxPeerReplyBytes); charges it to the requester's
  // address when it does, tells why in reason when not. The operator's
  // always fit.
  bool ReplyFits(SPeerThread* requester, std::size_t bytes, std::string& reason);
  // Off the dispatcher, after a request's turn: as ReplyFits, but a reply
  // that does not fit waits for room (readers far below the floor give way
  // first) up to kReplyRoomWait before it is refused. When it fits its room
  // is held (TCP side's HoldReplyRoom) until the caller releases it, once
  // the reply is queued.
  bool AwaitReplyRoom(SPeerThread* requester, std::size_t bytes, std::string& reason);
  // A run or tune holds the spectrometer (its thread has not ended, or the
  // runner says so); read under the run-state lock and the atomic state.
  bool RunIsActive() const;
  // The timer's services (server_updates.cpp).
  int8_t TickRunner();
  // The tick's return of freed memory to the system, when it is due.
  void ReturnMemoryWhenDue();
  // An error logged with stop on error (an idle runner is stopped too:
  // clients that kept their last state would offer a Run the runner
  // refuses): the runner stops and the waiters on the devices are released.
  // The tick takes it, and so does a runner request before its own work, so
  // that no request outruns an error logged before it. True when the state
  // changed.
  bool TakeStopOnError();
  void TickExperiment();
  void TickSpectrometer();
  void TickSend(int8_t state);

  // Dispatcher handlers (server_dispatch*.cpp).
  void UnknownCommand(SDataBlock& block, SPeerThread* requester);
  void PeerThreadConfig(SDataBlock& block, SPeerThread* requester);
  void ChatMessage(SDataBlock& block, SPeerThread* requester);
  void RefuseChat(std::size_t bytes, SPeerThread* requester);
  void LoadConfiguration(SDataBlock& block, SPeerThread* requester);
  void SaveConfiguration(SDataBlock& block, SPeerThread* requester);
  void SendConfiguration(SDataBlock& block, SPeerThread* requester);
  void SetParsCFG(SDataBlock& block, SPeerThread* requester);
  void SetParsCFP(SDataBlock& block, SPeerThread* requester);
  void DirectoryRequest(SDataBlock& block, SPeerThread* requester);
  void FileRequest(SDataBlock& block, SPeerThread* requester);
  // Reads the file the request opened (taking its descriptor) and sends it
  // to the requester, or the refusal; in the request's serving scope.
  void SendFile(int fd, std::size_t size, const std::string& path, int32_t tag,
                SPeerThread* requester, SCommunicationInterface* link);
  void SaveRequest(SDataBlock& block, SPeerThread* requester);
  void LoadExperiment(SDataBlock& block, SPeerThread* requester);
  // A load's file, as its dispatch resolved it, and what reading it needs.
  struct SLoadRequest {
    std::string File;
    bool Revert = false;
    int Code = 0;
    SCommunicationInterface* Link = nullptr;
    std::vector<std::string> DeviceNames;
  };
  // Reads the file (no lock held), takes the experiment it holds under the
  // server lock, unless a run started meanwhile, and echoes it.
  void ReadAndApplyLoad(const SLoadRequest& load, SPeerThread* requester);
  // The replay's load (replayedLoad_), read with lock let go meanwhile.
  void ReadReplayedLoad(std::unique_lock<SServerMutex>& lock, SPeerThread* requester);
  // The experiment the file holds, within requester's bounds and charged to
  // it; none (the refusal logged) when it cannot be taken.
  std::unique_ptr<SExperiment> ReadLoad(const SLoadRequest& load, SPeerThread* requester);
  void ReceiveExperiment(SDataBlock& block, SPeerThread* requester);
  void TakeSentExperiment(const SDataBlock& block, SPeerThread* requester);
  void SendExperiment(SDataBlock& block, SPeerThread* requester);
  // The experiment serialised whole, to target (-1: every client that takes
  // it) as the answer to client answers.
  void SendWholeExperiment(int32_t target, SCommunicationInterface* link, int32_t answers);
  void EditExperiment(SDataBlock& block, SPeerThread* requester);
  void DataUpdateRequest(SDataBlock& block, SPeerThread* requester);
  void SendRunner(SDataBlock& block, SPeerThread* requester);
  void EditRunner(SDataBlock& block, SPeerThread* requester);
  void SendBatch(SDataBlock& block, SPeerThread* requester);
  void EditBatch(SDataBlock& block, SPeerThread* requester);
  void SendAcqEngine(SDataBlock& block, SPeerThread* requester);
  void EditAcqEngine(SDataBlock& block, SPeerThread* requester);
  void EditServer(SDataBlock& block, SPeerThread* requester);
  // The access password's proof (EditServer's items).
  void SendProofChallenge(SPeerThread& requester);
  void CheckOperatorProof(SPeerThread& requester, const std::string& answer);
  void LeaveOperator(SPeerThread& requester);
  void RefuseProof(SPeerThread& requester, const std::string& reason);
  void SendOperatorStanding(SPeerThread& requester);
  void GeneralInfo(SDataBlock& block, SPeerThread* requester);
  // Handler helpers (server_dispatch*.cpp).
  bool ResolveFor(SPeerThread* requester, int32_t kind, std::string_view path, SClientPath& out);
  // ResolveFor for a file to be read, which may also be named by its
  // absolute path.
  bool ResolveReadFor(SPeerThread* requester, int32_t kind, std::string_view path,
                      SClientPath& out);
  // ResolveFor for a file to be written: its directory must exist.
  bool ResolveSaveFor(SPeerThread* requester, int32_t kind, std::string_view path,
                      SClientPath& out);
  void RegisterPulseCommands();
  void BroadcastPulseConfigChanges();
  // The whole pulse configuration to every client, so that an edit the
  // server refused disappears from the editors.
  void BroadcastPulseConfig();
  // A spectrometer block during a run: the image's items apply, the pulse
  // configuration's are refused (logged, and the editors get it back).
  void ApplyImageWhileRunning(const SSerialBlock& request, int code);
  // What a configuration load sends when its devices are open: the
  // experiment to the requester, the configuration to every client.
  void ConfigurationLoaded(SCommunicationInterface* sourceLink, SPeerThread* requester);
  // While the spectrometer's opener opens instruments, the requests that
  // read or change the spectrometer (or prepare against it) wait here, in
  // order and bounded; the opener's handler dispatches them when it is done.
  void Defer(const SDataBlock& block, SPeerThread* requester);
  void OnInstrumentsOpened();
  // A request that comes while instruments open: a load is refused, what
  // waits for them is held (true: taken care of).
  bool HeldWhileOpening(SDataBlock& block, SPeerThread* requester);
  // Who started the opening, and the runner image told of it.
  void OpeningStarted(SPeerThread* requester);
  void OpeningEnded();
  // Held requests of other clients than the opening's, held longer than
  // kMaxHeldWait, are refused with a reply; true while some may still be
  // held. From a thread of its own (WatchHeld), so that the refusal's time
  // does not depend on the tick's period, the operator's "Screen update".
  bool RefuseLongHeld();
  void WatchHeld(std::stop_token stop);
  // Whether device may be activated for the request being served: not again
  // after it was just opened, and a peer's activations rationed by the time
  // they held the opener.
  bool AdmitActivation(const std::string& device);
  // Whether a peer may make instruments open now (an activation or a
  // configuration load); refuses the request with refused and the reason
  // when not. The operator always may.
  bool AdmitOpening(SPeerThread* peer, const std::string& refused);
  // What the opener is doing, in words for a refusal.
  std::string OpeningText() const;
  // Answers the refusal to the client this thread serves (AnswerRefusal),
  // or logs it when there is none.
  void Refuse(SPeerThread* requester, const std::string& text);
  // The same under the dispatcher's source, with a text made as Printf
  // makes it; answered only while requester's own request is served.
  void RefuseFormatted(SPeerThread* requester, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  void BroadcastRunnerChanges();
  // The request a dispatch on this thread serves, innermost first: what
  // refuses it further down answers its client through it.
  struct SServing {
    const SServer* Server;
    SPeerThread* Requester;  // none for the client in this process
    SCommunicationInterface* Link;
    const SServing* Outer;
  };
  class SServingScope {
  public:
    SServingScope(const SServer* server, SPeerThread* requester, SCommunicationInterface* link);
    ~SServingScope();
    SServingScope(const SServingScope&) = delete;
    SServingScope& operator=(const SServingScope&) = delete;

  private:
    SServing serving_;
  };
  const SServing* ServingHere() const;
  static thread_local const SServing* tServing_;
  // SBlockSender: the refusal goes to the client whose request this thread
  // serves, and to the log file; false when it serves none.
  bool AnswerRefusal(const std::string& text) override;
  bool AnswerRefusalFrom(const char* source, const std::string& text);
  // Makes experiment the server's and the runner's (under the experiment
  // lock), prepared unless it was for the spectrometer as it is.
  void ReplaceExperiment(std::unique_ptr<SExperiment> experiment, bool mergeInfo,
                         std::optional<uint64_t> preparedAtShape = std::nullopt);
  // Prepares an experiment nobody else holds yet, the server lock let go
  // where the caller let it go; the shape it was prepared for.
  uint64_t PrepareBeside(SExperiment& experiment);
  // What changes the spectrometer's shape (its devices, their tables, the
  // pulse configuration) holds shapeMutex_ exclusively; a thread that holds
  // it already takes it once.
  class SShapeChange {
  public:
    explicit SShapeChange(SServer& server);
    ~SShapeChange();
    SShapeChange(const SShapeChange&) = delete;
    SShapeChange& operator=(const SShapeChange&) = delete;

  private:
    SServer* owner_ = nullptr;  // none when this thread held it already
  };
  static bool ChangesShape(SDataBlock& block);
  std::vector<std::string> DeviceNames() const;

  using Handler = void (SServer::*)(SDataBlock&, SPeerThread*);
  struct SCommandEntry {
    const char* Name;
    Handler Run;
  };
  static const SCommandEntry kCommands[tcpLastMessage + 1];

  std::optional<SServerLogScope> logScope_;      // this server is the server-side mailbox
  std::optional<SFormSinkScope> formSinkScope_;  // devices reach client windows through it
  struct SFormBinding {
    int32_t DeviceIndex;
    int32_t PeerId;
    int32_t WindowHandle;
    bool Bind;
  };
  std::mutex formBindingsMutex_;  // guards formBindings_
  std::vector<SFormBinding> formBindings_;
  SThreadConfig localConfig_;
  const int32_t localClientId_;
  std::atomic<int> timerPeriodMs_{kDefaultTimerPeriodMs};
  std::atomic<std::size_t> maxChatBytes_{kDefaultMaxChatBytes};
  // What the peers' edits cost, by address and all together.
  SCostRation editRation_{kEditValueBytesBurst, kDefaultEditValueBytesPerSecond};
  SProofRation proofRation_;
  // The parts of the password hash a proof is checked against.
  mutable std::mutex proofMutex_;  // proofSetting_ to proofHashUnreadable_, proofClock_
  SPasswordHashSetting proofSetting_;
  std::vector<uint8_t> proofKey_;     // empty: no proof is taken
  bool proofHashGiven_ = false;       // a hash of the lab's own was given, readable or not
  bool proofHashDefault_ = false;     // the hash given is one of the default password
  bool proofHashUnreadable_ = false;  // the hash given is no encoded hash ReadPasswordHash reads
  std::function<std::chrono::steady_clock::time_point()> proofClock_;
  std::chrono::steady_clock::time_point ProofNow() const;
  // At going on-line beyond loopback without a password of the lab's own:
  // says that no operator can join from another PC.
  void TellWhenNoOperatorCanJoin(const std::string& address);
  // What the replies made for peers cost, by address and all together.
  SCostRation replyRation_{kReplyBytesBurst, kReplyBytesPerSecond};
  SCostRation chatRation_{kChatBytesBurst, kChatBytesPerSecond};
  // The bound of the two allowances below together.
  SAllLines peerLines_;
  // The log lines that the clients' requests write.
  SLogAllowance logAllowance_{&peerLines_};
  // The lines of connections coming, going and closed, by peer address.
  SAddressLogAllowance connectionLogAllowance_{&peerLines_};
  // Of them, those left out and not yet told.
  SLeftOutSummary connectionLinesLeftOut_;
  // The addresses of refusals among them, named once a minute.
  SRefusedAddresses refusedLeftOut_;

  // listenAddress_, listenFailure_, filter_, labClients_, directories_
  mutable std::mutex settingsMutex_;
  std::string listenAddress_{kDefaultListenAddress};
  std::string listenFailure_;
  SPeerFilter filter_;
  SPeerFilter labClients_{std::string_view{}};
  SServerDirectories directories_;

  // Owned parts of the runner side.
  std::unique_ptr<SJobList> jobs_;
  std::unique_ptr<SSpectrometer> spectrometer_;
  std::unique_ptr<SCompiler> compiler_;
  std::unique_ptr<SDemon> runner_;
  std::unique_ptr<SExperiment> experiment_;
  struct SDeferred {
    std::unique_ptr<SDataBlock> Block;
    std::weak_ptr<SPeerThread> Peer;  // none for the client in this process
    bool InProcess = false;
    int32_t PeerId = kInProcessPeer;
    std::chrono::steady_clock::time_point Since{};
  };
  // Under the server lock: who made the instruments open (an activation
  // names its device).
  struct SOpening {
    int32_t PeerId = kInProcessPeer;
    bool Rationed = false;  // a peer's activation, not the operator's
    std::string Address;
    std::string Device;
    std::chrono::steady_clock::time_point Since{};
  };
  SOpening opening_;
  SOpening activationAsked_;  // admitted by AdmitActivation in this dispatch
  std::string justOpened_;    // the device whose activation just ended
  // The seconds peers' activations and loads kept the instruments opening,
  // by address and all together.
  SCostRation openingRation_{kOpeningBurstSeconds, kOpeningShare};
  // Under the server lock: the requests waiting for the instruments, and
  // the requester of the load whose devices are opened.
  std::deque<SDeferred> deferred_;
  std::size_t deferredBytes_ = 0;
  std::optional<SDeferred> loadRequester_;
  // The thread that replays deferred_ (none: no replay), and a load one of
  // them asked for, which the replay reads with the server lock let go.
  std::thread::id replaying_;
  std::optional<SLoadRequest> replayedLoad_;
  std::atomic<bool> inTick_{false};  // a tick that finds it set returns at once
  // The experiment as serialised for a peer's request, shared by the
  // requests that come until it changes: many peers asking for a large
  // experiment cost one serialisation, not one each ahead of the lab's
  // requests. Good for the experiment it was made of, never during a run,
  // and while experimentEpoch_ stands: every dispatch but a request that
  // only reads, and every tick that finds changes to tell, moves it.
  struct SPeerExperimentBytes {
    uint64_t Epoch = 0;
    const SExperiment* Of = nullptr;
    std::shared_ptr<const std::string> Bytes;
    bool Used = false;  // since the last tick, which frees it otherwise
  };
  static bool ReadsOnly(int code);
  // The experiment as peers are sent it; queue, when given, is called with
  // it in the same hold of the experiment's locks.
  std::shared_ptr<const std::string> PeerExperimentBytes(
      const std::function<void(const std::shared_ptr<const std::string>&)>& queue = {});
  std::atomic<uint64_t> experimentEpoch_{1};
  std::mutex peerExperimentMutex_;  // peerExperiment_
  std::mutex replyRoomMutex_;       // a room looked for and held in one step
  // Peers' files are read one at a time, the operator's beside them: five
  // peers reading large files at once took five threads' share of a busy
  // machine's cores from the lab's window asking for its own. A leaf lock.
  std::mutex peerFileReadMutex_;
  // The buffers of files sent, kept for the next requests (values of ours:
  // four files of 32 MiB for ten seconds; the tick frees the idle ones).
  SReplyBuffers fileBuffers_{std::size_t{128} << 20, std::chrono::seconds(10)};
  // Loads and sent experiments after their turns, one at a time, the
  // addresses in turn: a lab's load waits for one of each other address at
  // most, not for every one that peers' many connections sent before it.
  SBlockTurns loadTurns_;
  // The spectrometer's shape, which a loaded experiment is prepared against
  // beside the dispatcher (shared) and dispatches change (exclusive, under
  // the server lock: server lock, then this; never the other way round).
  std::shared_mutex shapeMutex_;
  std::atomic<uint64_t> shapeEpoch_{0};  // changes of the shape so far
  SPeerExperimentBytes peerExperiment_;
  // What the tick weighs to give freed memory back (see memory_return.h):
  // connections gone and bytes of requests dispatched, in all.
  std::atomic<uint64_t> disconnects_{0};
  std::atomic<uint64_t> receivedBytes_{0};
  SMemoryReturn memoryReturn_;  // the tick's
  std::function<void()> memoryReturnHook_;
  std::function<std::chrono::steady_clock::time_point()> tickClock_;
  std::function<std::size_t()> heapFreeForTest_;
  // The tick's own (one tick at a time).
  bool scanDataThisTick_ = false;   // new scan data for this tick
  bool normalizeThisTick_ = false;  // the runner's option, read under its lock
  SDataUpdateShare tickShare_;
  std::function<void()> packingHook_;
  std::function<void()> sentExperimentHook_;
  std::function<void()> serialisedHook_;
  std::function<void()> preparingHook_;
  std::atomic<SSavePartWriter*> saveSource_{nullptr};
  std::unique_ptr<SFileSaveServerThread> fileSave_;

  // The order in which outgoing blocks reach the peers' queues, when the
  // write thread and the dispatch thread both drain.
  std::mutex drainMutex_;
  // The peers a drained block goes to; under drainMutex_, kept for its room.
  std::vector<std::shared_ptr<SPeerThread>> drainTakers_;
  std::unique_ptr<STCPServer> tcp_;
  SServerMutex lock_{"server"};  // the server lock: one dispatch at a time
  std::unique_ptr<SServerTimer> timer_;
  std::jthread writeThread_;
  // Wakes WatchHeld when a request is held.
  std::mutex heldMutex_;  // held_
  std::condition_variable_any heldWake_;
  bool held_ = false;
  std::jthread heldWatch_;
};
