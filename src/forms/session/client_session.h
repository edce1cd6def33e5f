#pragma once
// SClientSession: one user's session with the spectrometer, without a widget.
// It owns the GUI link, the local server where this instance has one, the
// mirrors of the server's state (spectrometer image, pulse configuration,
// runner image, the experiment buffer whose entry 0 is the editor's
// experiment), the saves into client files and the block dispatch. Windows
// render it through a listener and send blocks through its link; tests drive
// it alone. Everything here runs on the one thread that pumps the blocks.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "experiment/pulse_config.h"
#include "forms/session/gui_client_interface.h"
#include "framework/demon_image.h"
#include "framework/spectrometer_image.h"
#include "net/remote_file_save.h"
#include "runner/job_list.h"

class SDataBlock;
class SExperiment;
struct SMessage;
class SPrivateTempDir;
class SProgramOptions;
class SServer;
class STCPIPSerialBlock;

// What the windows of a session hear of it. Every call comes from the block
// dispatch (or from a command of the session) on the pumping thread; the
// defaults do nothing.
class SSessionListener {
public:
  virtual ~SSessionListener() = default;
  // A log line that reached the client (already written to the log file).
  virtual void OnLogMessage(const SMessage&) {}
  // A whole configuration arrived; the block is read on by whoever shows
  // the device properties.
  virtual void OnConfiguration(STCPIPSerialBlock&) {}
  virtual void OnSpectrometerChanges(STCPIPSerialBlock&) {}
  // Changes of the pulse configuration mirror (its change bits), before they
  // are cleared.
  virtual void OnPulseConfigChanges(uint32_t) {}
  // The editor's experiment was read from a block, failed items or not: the
  // rows that point into its axes are pointed again.
  virtual void OnExperimentRead(SExperiment&) {}
  // The editor's experiment changed (flags of its Deserialize); its item
  // states tell what, until they are cleared after this call.
  virtual void OnExperimentChanges(SExperiment&, uint32_t) {}
  // The runner mirror changed (bits of its Deserialize); its item states
  // tell what, until they are reset after this call.
  virtual void OnRunnerReport(uint32_t) {}
  // A data update for view number view (trace ids kTraceIdsPerView a view).
  virtual void OnViewDataUpdate(size_t, const char*, uint32_t) {}
  // A scope channel's update (transfer record and trace record), and the
  // acquisition engine's report.
  virtual void OnScopeTrace(const char*, uint32_t) {}
  virtual void OnScopeData(const char*, uint32_t) {}
  // A file of the configuration viewer arrived into slot 0..2.
  virtual void OnRemoteFile(size_t) {}
  // The experiment buffer changed; added is a new entry or null.
  virtual void OnBufferChanged(SExperiment*) {}
  // The link was connected, disconnected or given another role.
  virtual void OnLinkChanged() {}
  // The user asked for access level level (through the link's queue).
  virtual void OnAccessRequest(int32_t) {}
  // The access level was set (again, or anew): every window shows it.
  virtual void OnAccessLevel(uint8_t) {}
  // A run or tune request held for a save was dropped or sent.
  virtual void OnPendingRunChanged() {}
  // A device description asked for by the device window arrived.
  virtual void OnDeviceDescription(const std::string&) {}
  // The queue mirror changed (a report of the server's job list).
  virtual void OnQueueReport() {}
  // A chat message the server passed on (nickname, text).
  virtual void OnChatMessage(const std::string&, const std::string&) {}
};

// A tool window as the session knows it: one per close code. close frees
// the window (the session forgets it first); newConfiguration, when set, is
// called instead of close when a new configuration loads.
struct SToolWindow {
  std::function<void()> close;
  std::function<void()> newConfiguration;
};

class SClientSession {
public:
  // Budget of one pump; more blocks than the threshold waiting: a data
  // update gives way to a newer one of its trace.
  static constexpr auto kPumpBudget = std::chrono::milliseconds(100);
  static constexpr size_t kOverloadThreshold = 20;
  static constexpr int32_t kTraceIdsPerView = 20;
  // How long closing waits for saves still coming from the server.
  static constexpr auto kRemoteSaveWait = std::chrono::seconds(10);

  // options: the program's options, kept by the caller for the session's
  // lifetime; settingsPath: the settings file they came from.
  SClientSession(SProgramOptions& options, std::string settingsPath);
  ~SClientSession();
  SClientSession(const SClientSession&) = delete;
  SClientSession& operator=(const SClientSession&) = delete;

  void SetListener(SSessionListener* listener) { listener_ = listener ? listener : &silent_; }
  // Blocks addressed to a window other than the session's own: the router
  // takes them (true) or the session handles them (false). Without a router
  // every block is the session's.
  void SetWindowRouter(std::function<bool(SDataBlock&)> router) { router_ = std::move(router); }

  // Logging, the local server's role and settings, and the link.
  void ApplyOptions();
  void ApplyServerRole(int role);
  void ConnectLink(int role);
  // Only an instance that holds the server follows Action.StartupMode;
  // welcome shows the welcome window (mode 0).
  void FollowStartupMode(const std::string& lastConfig, const std::function<void()>& welcome = {});
  // Asks the server for the experiment the settings name to open with the
  // last configuration ([lastsetup] expfile), when they name one.
  void OpenLastExperiment();
  // The blocks waiting on the link, for one budget; then the held run.
  void Pump();
  // One block, as the pump hands it over.
  void Dispatch(SDataBlock& block);
  // Sends a block to the server (nothing once the link has gone).
  void Send(std::unique_ptr<SDataBlock> block);
  // Puts a block into the session's own queue, as if the server sent it.
  void Post(std::unique_ptr<SDataBlock> block);
  // Waits for the saves still arriving (pumping meanwhile), writes the
  // closing lines to the log file and ends server and link.
  void Close();
  // Ends the local server's run, if one is under way, waiting up to
  // kRunEndWait: the points it never reached are marked missing and its own
  // copies written before anything else copies its data. False (logged)
  // when the run did not end in that time.
  bool EndRunForTermination();
  static constexpr auto kRunEndWait = std::chrono::seconds(10);
  // Force Termination: the local server's experiment, data so far included,
  // into the auto-save folder under a free temporary name, once its run has
  // ended. The path, or empty when there is no local server or the save
  // failed (logged; *failure then names what was lost).
  std::string SaveForTermination(std::string* failure = nullptr);
  // Whether the local server holds data nobody saved: its experiment's data
  // state says so, or a run (or queue) is under way. False without one.
  bool HasUnsavedData();

  // The experiment buffer; entry 0 is the editor's experiment.
  size_t BufferCount() const { return experiments_.size(); }
  SExperiment* BufferedExperiment(size_t index) const {
    return index < experiments_.size() ? experiments_[index].get() : nullptr;
  }
  SExperiment* Editor() const { return BufferedExperiment(0); }
  std::string MakeUniqueBufferName(const std::string& name) const;
  // Loads a client file into the buffer (under name unless empty); a header
  // whose data file cannot be read is taken alone, and its name says so.
  // Null, and nothing added, when the file is refused.
  SExperiment* AddExperimentToBuffer(const std::string& path, const std::string& name);
  bool RemoveBufferedExperiment(SExperiment* experiment);
  // The experiment of a file on this side with the data its header names.
  // Null when the file or its data cannot be read: the log says why at the
  // default level, and so does refusal when given. With dataMissing, a
  // header whose data file cannot be read is taken alone instead, and
  // dataMissing says so.
  std::unique_ptr<SExperiment> LoadClientExperiment(const std::string& path,
                                                    std::string* refusal = nullptr,
                                                    bool* dataMissing = nullptr) const;
  // Writes a buffered experiment here; format 1..4 as the save dialog's
  // filter entries (one without data: a header alone, whatever format).
  bool SaveBufferedExperiment(SExperiment& experiment, const std::string& path, int format);
  // Opens the target files of one save of the editor's experiment and asks
  // the server for each part. temporary: into private temporary files,
  // loaded into the buffer under bufferName when they have arrived. An
  // editor without data is saved as a header alone, whatever format asked
  // for data; the log names it experimentName (the editor's name if empty).
  bool RequestExperimentFiles(std::string path, int format, bool temporary,
                              const std::string& bufferName,
                              const std::string& experimentName = {});
  // Where copies for the buffer arrive; empty before the first.
  std::string ClientTempPath() const;

  // Run requests (tcpEditDemon items).
  void SendRunnerRequest(int32_t item, int32_t value);
  // A client's edit of the server runner's settings; the mirror changes
  // only with the server's answer.
  void SendRunnerSettings(const SRunnerSettings& settings);
  // A run or tune request held back until the saves have arrived; 0 none.
  void HoldRunRequest(int32_t request);
  int32_t PendingRunRequest() const { return pendingRun_; }
  void SendPendingRun();
  void DropPendingRun();
  // Blocks that replace the editor's experiment, held back like a run
  // request until the saves have arrived (sent at once when none is open).
  void SendAfterSaves(std::vector<std::unique_ptr<STCPIPSerialBlock>> blocks);
  size_t PendingReplacements() const { return pendingBlocks_.size(); }

  // Link requests go through the own queue, as a window's would.
  void RequestLink(bool connect);
  void RequestAccess(uint8_t level);
  // The level granted to the user: 0 observer, 1 basic, 2 advanced, 3
  // expert (more is taken as 3). Setting it tells the listener even when it
  // did not change, so a menu that showed a request shows the level again.
  void SetAccessLevel(uint8_t level);
  uint8_t AccessLevel() const { return accessLevel_; }
  // Role "Client": proves the password that granted the expert level to the
  // server, so that this connection counts as the operator's there. The
  // password is kept only until the server's challenge is answered; a level
  // below expert gives the standing up, and a new link must prove again.
  void ProveOperator(const std::string& password);
  // The server said that this connection counts as the operator's.
  bool CountsAsOperator() const { return countsAsOperator_; }
  void UpdateClient();
  // Sends the editor's program and trigger count for compiling.
  void SendProgram(const std::vector<std::string>& lines, int32_t triggers);
  // Asks the server for a file of the configuration viewer into slot 0..2.
  void RequestRemoteFile(size_t slot, int32_t kind, const std::string& path);

  // Tool windows by their close code (10 device configuration, 20 pulse
  // configuration, ...). Registering a code again replaces its entry.
  void RegisterToolWindow(int code, SToolWindow window);
  void UnregisterToolWindow(int code) { toolWindows_.erase(code); }
  bool HasToolWindow(int code) const { return toolWindows_.contains(code); }
  // A window's close message: queued, run by the next pump (never inside the
  // window's own handler).
  void PostWindowClose(int code) { pendingCloses_.push_back(code); }
  void RunWindowCloses();
  // Closes every window bound to a device of the configuration before (or
  // tells the window that rebuilds itself).
  void CloseConfigurationWindows();
  // True while a configuration report that answers this window's own request
  // (the introduction, "Update Client") is applied; false for a load's.
  bool ConfigurationAnswersRequest() const { return configAnswersRequest_; }

  // Links that take a copy of every configuration block the session
  // dispatches (whole images and changes): a panel whose own link joined the
  // in-process server, which answers and reports to the GUI link only. A new
  // tap is given the configuration the session holds, so it need not ask.
  void AddConfigurationTap(SCommunicationInterface* link);
  void RemoveConfigurationTap(SCommunicationInterface* link);

  SGUIClientInterface* Link() const { return link_.get(); }
  SServer* LocalServer() const { return server_.get(); }
  SProgramOptions& Options() const { return options_; }
  SRemoteFileSave* RemoteSave() const { return remoteSave_.get(); }
  int32_t ClientId() const { return clientId_; }
  int LinkRole() const { return linkRole_; }
  const std::string& SettingsPath() const { return settingsPath_; }
  const SSpecImage& Spectrometer() const { return spectrometer_; }
  SSpecImage& Spectrometer() { return spectrometer_; }
  SPulseConfig& PulseConfig() { return pulseConfig_; }
  SDemonImage& Runner() { return runner_; }
  const SDemonImage& Runner() const { return runner_; }
  int8_t RunnerState() const { return runner_.GetState(); }
  // The mirror of the server's batch queue; it changes only by its reports.
  SJobList& Jobs() { return jobs_; }
  size_t JobCount() const { return jobs_.GetCount(); }
  const std::string& RemoteFileText(size_t slot) const { return remoteFiles_.at(slot); }
  // Data updates the session has handed to the views so far.
  uint64_t DataUpdatesReceived() const { return dataUpdates_; }

private:
  // The local server's compiler folder, private to this program (made on
  // first use; /tmp is shared, and a name there is any user's to take
  // first); empty (logged) when none can be made.
  std::string ServerWorkDir();
  void ShowDirectoryListing(SDataBlock& block);
  void ShowLogMessage(SDataBlock& block);
  void ShowChatMessage(SDataBlock& block);
  void StoreRemoteFile(SDataBlock& block);
  void RouteDataUpdate(SDataBlock& block);
  void ApplyGeneralInfo(SDataBlock& block);
  void ApplyServerInfo(SDataBlock& block);
  void AnswerProofChallenge(const std::string& nonce, const std::string& setting,
                            int32_t hashLength);
  void ForgetProofPassword();
  void ApplySavedFilePart(SDataBlock& block);
  void ClientStateRequest(SDataBlock& block);
  void ApplyConfigurationReport(SDataBlock& block);
  void ApplySpectrometerChanges(SDataBlock& block);
  void ApplyPulseConfigChanges(SDataBlock& block);
  void ApplyExperimentChanges(SDataBlock& block);
  // Logs the lines of errors that the last ones seen did not hold.
  void TellRefusals(const std::string& errors);
  void ApplyRunnerReport(SDataBlock& block);
  void ApplyQueueReport(SDataBlock& block);
  void SendIntroduction();
  void WriteWaitingLogLines();
  void LogClosing();
  // Waits until every save's transfer from the server has ended.
  void WaitForRemoteSaves();

  SProgramOptions& options_;
  std::string settingsPath_;
  SSessionListener silent_;
  SSessionListener* listener_ = &silent_;
  std::function<bool(SDataBlock&)> router_;
  // Members in the order they are built; Close frees them in its own order.
  // The link comes before the server so that the server (which sends into
  // the link) goes first.
  int32_t clientId_ = 0;
  // The client's temporary files (made on first use); outlives the server,
  // whose saves may still be writing into it.
  std::unique_ptr<SPrivateTempDir> clientTemp_;
  std::unique_ptr<SPrivateTempDir> serverTemp_;  // the local server's compiler folder
  int tempCounter_ = 0;
  std::unique_ptr<SGUIClientInterface> link_;
  std::optional<SClientLogScope> clientLogScope_;
  std::unique_ptr<SRemoteFileSave> remoteSave_;  // logs to the link
  std::unique_ptr<SServer> server_;
  SSpecImage spectrometer_;
  SPulseConfig pulseConfig_;
  SDemonImage runner_;
  SJobList jobs_;
  std::vector<std::unique_ptr<SExperiment>> experiments_;
  std::array<std::string, 3> remoteFiles_;
  int linkRole_ = 3;
  uint8_t accessLevel_ = 1;
  // The password to prove while the server's challenge is awaited.
  std::optional<std::string> proofPassword_;
  bool countsAsOperator_ = false;
  uint16_t proofPort_ = 0;  // the link's local port when the proof was asked for
  int32_t pendingRun_ = 0;
  std::vector<std::unique_ptr<STCPIPSerialBlock>> pendingBlocks_;
  // An edit of the experiment waits for the server's answer; errors that
  // answer it are told, errors while something loads are not.
  bool editAnswerPending_ = false;
  // Configuration requests sent on this link and not answered yet, and
  // whether the report being applied answers one of them (a load is
  // reported unasked).
  int configRequests_ = 0;
  bool configAnswersRequest_ = false;
  bool configurationKnown_ = false;  // a configuration report was applied
  std::string shownErrors_;
  bool optionsApplied_ = false;
  // The runner settings last handed to the local server's runner; none
  // after a server was made.
  std::optional<SRunnerSettings> appliedSettings_;
  uint64_t dataUpdates_ = 0;
  std::map<int, SToolWindow> toolWindows_;
  std::vector<int> pendingCloses_;
  std::vector<SCommunicationInterface*> configurationTaps_;
};
