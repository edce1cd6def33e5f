#pragma once
// The base of every instrument driver. A driver is at once the server-side
// object and the device image that is sent to clients. The base keeps the
// configuration keys, stores property settings in the configuration file,
// builds the info texts, checks ranges and posts commands to the device
// thread; drivers execute them in DoCommand.
//
// Configuration operations (construction, LoadSettings, keys, writing) run on
// the thread that loads or saves the configuration. Queued commands run on
// the device thread; Trigger and ApplyUnloadValues call DoCommand on the
// caller's thread, so a driver's DoCommand may be entered from two threads.
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/data_index.h"
#include "framework/acquisition_slice.h"
#include "framework/device_image.h"
#include "framework/device_prop.h"
#include "framework/device_thread.h"

class SCounterEvent;
class SDeviceInterface;
class SIniFileEx;
class SInterfaceSession;
class STextBasedInterfaceSession;
class STextLink;
class SVirtualAcquisitionEngine;

class SDevice : public SDeviceImage {
public:
  // Accepted-command bits: the coded commands a driver implements.
  static constexpr uint8_t kAcceptArm = 0x01;
  static constexpr uint8_t kAcceptGetData = 0x02;
  static constexpr uint8_t kAcceptTrigger = 0x04;
  static constexpr uint8_t kAcceptSendProgram = 0x08;
  static constexpr uint8_t kAcceptProgramAtOnce = 0x10;
  // Edge kinds besides SOutputImage's rising and falling.
  static constexpr uint8_t kEdgeNoChange = 0;
  static constexpr uint8_t kEdgeDontCare = 3;
  // Most data-index entries of one property.
  static constexpr int32_t kMaxDataIndexEntries = 1 << 20;

  // The base reads nothing from the ini file; drivers do. The name loses
  // the blanks at both ends.
  SDevice(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  // Drops the device's commands from its thread (counted down) and waits
  // for one of them that runs. A thread the registry no longer holds is not
  // touched; without a registry the thread must outlive the device. Owners
  // stop the thread first: a driver's own part is gone by the time this runs.
  ~SDevice() override;

  // Every property of a device is a device property, also one rebuilt from a block.
  std::unique_ptr<SPropImage> NewPropImage() override;
  bool AcceptsWholeLists() const override { return false; }
  // Finds the key or appends it (marking the key list), then sets value and help.
  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  std::string GetInfoText(int32_t kind, int32_t index) override;

  virtual void WriteConfigKeys(SIniFileEx* ini);
  // Tune (6) or run (7) for a device that is not disabled or in error.
  virtual void ChangeMode(int8_t state);
  // Binds a readable property to the runner's slice of the data space.
  virtual void SetReadValue(int32_t index, SCounterEvent* counter, const SAcquisitionSlice& slice);
  virtual void AllocateSequences(SCounterEvent* counter);
  virtual void ResetToIdle();
  // The value is clamped by the property; action 0 is a plain set.
  virtual void QueueSetValue(int32_t index, double value, uint8_t request, SCounterEvent* counter,
                             int32_t action);
  virtual void PrepareSweep(int32_t index, int32_t count, const double* values,
                            SCounterEvent* counter, int32_t flag);
  // Action 0 is a plain read.
  virtual void QueueRead(int32_t index, SCounterEvent* counter, int32_t action);
  virtual void Arm(SCounterEvent* counter, double position);
  virtual bool IsReady();
  // A value on a limit is in range; report logs a value outside.
  virtual bool CheckRange(int32_t index, double value, bool report);
  // The sequence whose edges follow; with newProgram the outputs start empty.
  virtual void SelectSequence(int32_t index, bool newProgram);
  virtual void SetOutputPolarity(int32_t output, int32_t action, int32_t which);
  virtual void ResetOutputs();
  // Bookkeeping of one edge (the time is the driver's): 1 taken, 0 the
  // output is full, -1 refused (no new program, unknown output, overlap).
  // owner is 0 for the sequences of a scan, -1 and -2 for the end- and
  // begin-of-run sequences.
  virtual int32_t AddPulseEdge(int32_t owner, int32_t output, long double time, uint8_t kind);
  virtual int32_t AddAdjustablePulse(int32_t owner, int32_t output, long double time, uint8_t kind);
  virtual void SendProgram(SCounterEvent* counter, bool send);
  virtual void ProgramAtOnce(SCounterEvent* counter);
  // Runs at once on the calling thread, in discard mode; nothing is counted.
  virtual void Trigger(SCounterEvent* counter);
  // The repetition time of the experiment, in seconds.
  virtual void SetStoredValue(long double value);
  virtual long double GetStoredValue();
  // While set, commands and data are refused.
  virtual void MarkDeleting();
  // Binds the device to one client's control window.
  virtual void SetPending(int32_t clientId, int32_t window);
  virtual void ClearPending();
  virtual void SetLoopDimensions(const SAcquisitionSlice& record);
  // Loads every stored property from the device's section and queues the
  // start-up sets. Drivers open their instrument first and call this last.
  virtual void LoadSettings(SIniFileEx* ini);
  virtual void Close();
  // Drivers execute their commands here; with discard set they must not
  // wait for the instrument. Clearing command.Done has it run again later.
  virtual void DoCommand(SInputCommand& command, bool discard);
  // Why the property cannot be read at a point as a signal (named in the
  // refusal when an experiment is prepared); empty when it can.
  virtual std::string ReadRefusal(int32_t index) const;

  // Configuration keys. Without an ini file the value is empty, not the default.
  SConfigKey* ReadConfigKey(SIniFileEx* ini, std::string_view name, std::string_view def);
  // Defined through this base, never through a driver's override.
  SConfigKey* CopyConfigKey(const SConfigKey& key);
  // A key the driver does not know itself goes to its bus session; the
  // device then shows the session's key and follows its open state (idle,
  // else closedState) — after any key, or only after one the session took.
  // None without a session or when the session does not take the key.
  enum class SSessionKeyState { kWhenTaken, kAlways };
  SConfigKey* DefineSessionKey(SInterfaceSession* session, std::string_view name,
                               std::string_view value,
                               SSessionKeyState when = SSessionKeyState::kWhenTaken,
                               int8_t closedState = kStateDeviceError);

  // Appends a property; its index is its position.
  SDeviceProp* AddProperty(std::string_view group, std::string_view name, std::string_view unit,
                           int32_t access);
  // None for an index outside the list.
  // Every property is made by AddProperty or NewPropImage.
  SDeviceProp* GetProperty(int32_t index) const {
    return static_cast<SDeviceProp*>(GetPropImage(index));
  }
  void AddOutput(std::string name, int32_t capacity);

  // Property settings in the configuration file (section = device name,
  // key = property name): "value, flags,safe value, lower, upper".
  // The start-up set goes to the device thread, or with atOnce runs on the
  // calling thread.
  // A bare number is in the property's unit. A field that does not read is
  // logged with the key and the file and stands for nothing: an unreadable
  // value gives NaN from LoadFromFile and no set. A value or safe value the
  // flags use, outside the instrument's range or a list index that is not an
  // option, is refused with them named (NaN, nothing sent); one inside the
  // range but outside the lab's limits is brought to the limit with a line. An empty
  // safe value is none: nothing is sent for it. A line whose flags do not
  // read, or with a comma between digits in a numeric field ("-12,5 dBm,
  // 16", "..., 272, -20,5 dBm"; the comma after the flags and every comma of
  // a list's line separate fields), is refused whole. A value the load mode
  // was to set and could not is not known until read or set. A save writes
  // back what the lab wrote where the program did not take it.
  void LoadPropertyKey(SIniFileEx* ini, int32_t index, bool atOnce = false);
  // Called by the factory between the driver's construction and its
  // LoadSettings: a value a property holds from its construction is the
  // driver's start, never taken for the instrument's.
  void NoteBuilt();
  double LoadFromFile(SIniFileEx* ini, int32_t index);
  // The stored property settings of an instrument that did not take its
  // first opening: the lines are read now (limits, flags, safe values in
  // force), their start-up sets kept for the reopen that completes it. None:
  // what was kept is dropped.
  void HoldStoredSettings(SIniFileEx* ini);
  // Loads the kept settings as LoadSettings does, each start-up set run at
  // once on the calling thread, and forgets them; false when none were kept.
  bool LoadHeldSettings();
  // The kept lines of the properties given read again against their ranges
  // and options as they are now (the driver learnt its instrument's model
  // since the load): refused with their lines where they no longer fit, the
  // reopen that completes the load sets what they give. Nothing without
  // kept settings.
  void RetakeHeldSettings(std::span<const int32_t> indices);
  void WritePropertyKey(SIniFileEx* ini, int32_t index, bool full);
  void WritePropertyValue(SIniFileEx* ini, double value, int32_t index, bool full);
  // Sets the safe value of every property that asks for it on unloading,
  // at once on the calling thread.
  void ApplyUnloadValues(SCounterEvent* counter);

  // Commands.
  void RequestData(SCounterEvent* counter, double value);
  // The property's data index becomes one copy of entry, then the read is queued.
  void QueueRead(int32_t index, const SDataIndex& entry, SCounterEvent* counter, int32_t action);

  // Data index of a property: the entry of a trace slot, grown on demand
  // (none while deleting or for a position out of range).
  SDataIndex* PrepareDataIndex(int32_t index, int32_t position);
  void ClearDataIndex(int32_t index);
  // One acquired trace of a property, converted to its data type, to the
  // entry of the trace's offset and on to the acquisition engine; the last
  // value becomes the property's value. The engine may change the values.
  void StreamArray(int32_t index, int64_t trace, double* values, uint32_t count,
                   uint32_t accumulations, double xStep);
  void StreamArray(int32_t index, int64_t trace, int32_t* values, uint32_t count,
                   uint32_t accumulations, double xStep);
  void StreamArrayDouble(int32_t index, int64_t trace, double* values, uint32_t count,
                         uint32_t accumulations, double xStep);
  void StreamArrayInt(int32_t index, int64_t trace, int32_t* values, uint32_t count,
                      uint32_t accumulations, double xStep);

  // Loops that open and close with the selected sequence (see SLoopDimensions).
  int32_t GetOpeningLoopCounts(std::vector<int32_t>& out) const;
  int32_t GetClosingLoopCounts(std::vector<int32_t>& out) const;
  const SAcquisitionSlice& GetLoopDimensions() const { return loops_.Get(); }
  int32_t GetCurrentSequence() const { return sequence_; }
  // Hands the command to the device thread; dropped without a thread or while deleting.
  void PostCommand(const SInputCommand& command);
  void EnableCommands(uint8_t bits) { acceptMask_.fetch_or(bits); }
  void ClearFlagBits(uint8_t bits) { acceptMask_.fetch_and(static_cast<uint8_t>(~bits)); }
  uint8_t GetAcceptedCommands() const { return acceptMask_.load(); }

  const std::string& GetTypeKeyword() const { return typeKeyword_; }
  void SetTypeKeyword(std::string keyword) { typeKeyword_ = std::move(keyword); }
  // The device's section as its configuration held it, key and text in file
  // order: a device that did not open is saved back so.
  using SLoadedSection = std::vector<std::pair<std::string, std::string>>;
  const SLoadedSection& GetLoadedSection() const { return loadedSection_; }
  void SetLoadedSection(SLoadedSection section) { loadedSection_ = std::move(section); }
  SDeviceThread* GetThread() const { return thread_.load(); }
  void SetThread(SDeviceThread* thread) { thread_.store(thread); }
  SDeviceInterface* GetDeviceInterface() const { return registry_; }
  SVirtualAcquisitionEngine* GetAcquisitionEngine() const { return engine_.load(); }
  void SetAcquisitionEngine(SVirtualAcquisitionEngine* engine) { engine_.store(engine); }
  bool IsBeingDeleted() const { return deleting_.load(); }
  void ClearDeleting() { deleting_.store(false); }
  bool IsPending() const { return pending_.load(); }
  int32_t GetPendingWindow() const { return pendingWindow_.load(); }
  int32_t GetPendingClient() const { return pendingClient_.load(); }
  // Logs the state for the states 0 to 3 (not ready to run).
  void LogStateChange();

  // The position of key in the table; -1 when absent.
  static int32_t FindValueIndex(int32_t key, const int32_t* table, int32_t length);

  // A queued command that failed on the device thread: the first failure is
  // kept until the run loop takes it, so that the run stops with its text.
  void NoteCommandFailure(const std::string& text);
  // The kept failure text (empty when none), cleared.
  std::string TakeCommandFailure();
  // An exchange with the instrument failed (a write or read, a time-out, an
  // unreadable reply): logged at error level with the command and the
  // reason (unless logged is false: the log named it already), and kept for
  // the run loop as the device's failure of this point.
  void ReportDeviceFailure(std::string_view command, std::string_view reason, bool logged = true);
  // Opens the instrument of a device in communication error again, without
  // reloading the configuration; true when it is back. The base has no
  // instrument to open.
  virtual bool Reopen();
  // The session lost its instrument (hung up, vanished): the device is
  // opened again at the next run or tune start.
  void MarkConnectionLost() { connectionLost_.store(true); }
  bool IsConnectionLost() const { return connectionLost_.load(); }
  void ClearConnectionLost() { connectionLost_.store(false); }
  // A session of this device lost its far end while nobody talked to it.
  bool SessionGone() const;
  // The identity of another model the instrument last answered with, as a
  // log line quotes it (empty: none since its last identity query), so that
  // nobody says it does not answer. One given tells the driver
  // (RefusedAsOtherModel), on the thread that asked.
  void NoteOtherModel(std::string identity);
  std::string OtherModel() const;

  // What the instrument did since the last look: whether an exchange
  // failed, whether any reply came, and whether the device's exchanges are
  // watched for replies at all (a text link watches them).
  struct SPointOutcome {
    bool failed = false;
    bool answered = false;
  };
  SPointOutcome TakePointOutcome() {
    return {pointFailed_.exchange(false), pointAnswered_.exchange(false)};
  }
  void NoteAnswered() {
    if (!pointAnswered_.load(std::memory_order_relaxed)) pointAnswered_.store(true);
  }
  bool RepliesWatched() const { return replyLink_.load() != nullptr; }
  // The instrument answered nothing for a whole point, whatever its bus
  // reports: it is taken as gone, its session closed until a reopen.
  void LoseInstrument();
  // The link whose session LoseInstrument closes; the first one set stays.
  void WatchReplies(STextLink* link);
  void ForgetReplies(STextLink* link);

protected:
  // The instrument answered as another model, at an opening or when its
  // replies were put back in step; nothing by default.
  virtual void RefusedAsOtherModel() {}
  // Takes and hands back sessions on a text instrument driver's behalf.
  friend class STextInstrument;
  // A driver that cannot make the requested loops changes its copy.
  SAcquisitionSlice& LoopDimensions() { return loops_.Record(); }

  // The device's session of the interface type from the registry; none
  // without a registry.
  SInterfaceSession* OpenBusSession(std::string_view type, SIniFileEx* ini);
  // Every configuration key of the session becomes one of the device's.
  void CopySessionKeys(SInterfaceSession& session);
  // The device's session of the interface type from the registry, when it is
  // a text session; one of another kind is closed again. A text session then
  // gets, in this order: state device-error, the write and read mode, the
  // session's keys copied — each unless the flags or kKeepTransferMode say
  // otherwise. Whether the session is open is left to the caller. None
  // without a registry.
  static constexpr int32_t kKeepTransferMode = -1;
  static constexpr uint8_t kOpenKeepState = 0x01;
  static constexpr uint8_t kOpenWithoutKeys = 0x02;
  // Logs a session of another kind before it goes back.
  static constexpr uint8_t kOpenReportOtherKind = 0x04;
  STextBasedInterfaceSession* OpenTextSession(std::string_view type, SIniFileEx* ini,
                                              int32_t transferMode = kKeepTransferMode,
                                              uint8_t flags = 0);
  // The device's session of the interface type when it is a Session (one of
  // another kind goes back), then state device-error and its keys copied.
  template <class Session>
  Session* OpenSessionOf(std::string_view type, SIniFileEx* ini) {
    SInterfaceSession* opened = OpenBusSession(type, ini);
    auto* session = dynamic_cast<Session*>(opened);
    if (!session) {
      ReturnSession(opened);
      return nullptr;
    }
    SetState(kStateDeviceError);
    CopySessionKeys(*session);
    return session;
  }
  // Hands a session back to the registry; none is fine.
  void ReturnSession(SInterfaceSession* session);
  // Returns the held session, if any, and forgets it.
  template <class Session>
  void CloseHeldSession(Session*& held) {
    if (!held) return;
    ReturnSession(held);
    held = nullptr;
  }

private:
  template <class T>
  void StreamConverted(int32_t index, int64_t trace, T* values, uint32_t count,
                       uint32_t accumulations, double xStep);
  template <class T>
  void StreamTyped(SDeviceProp& prop, int64_t trace, T* values, uint32_t count,
                   uint32_t accumulations, double xStep);

  bool IsActive() const { return GetState() >= kStateIdle; }
  void PostCoded(uint8_t bit, int32_t code, double value, SCounterEvent* counter);
  // One field of a property line read whole into out; a text that does not
  // read is logged with the key and the file. False for an empty field too.
  bool ReadPropertyField(const std::string& text, std::string_view unit, double& out,
                         const std::string& key, const std::string& file);
  // A stored line refused whole, named with the key and the file.
  void NameStoredLine(const std::string& key, const std::string& file, const std::string& what,
                      const std::string& why);
  // A stored value or safe value (`what`) as it may be set: NaN, named, for
  // one outside the instrument's range or not an option; one inside the
  // range but outside the limits is brought to the nearer limit, named.
  // A value and the limits are quoted as the lab wrote them where the
  // written text is the one they came from.
  struct SWrittenFields {
    std::string_view value, lower, upper;
  };
  double CheckStoredValue(const SPropImage& prop, double value, const char* what,
                          const SWrittenFields& written = {});
  // What a stored line gives: the value to set (NaN: none), and whether the
  // lab's value was refused (the property then shows what the instrument
  // holds, or not known).
  struct SStoredRead {
    double value = std::numeric_limits<double>::quiet_NaN();
    bool refused = false;
  };
  // A property's line as the lab wrote it, and what it put in force, for a
  // save to give back what the program did not take or still holds as written.
  struct SStoredLine {
    bool present = false;  // the configuration has the line
    std::string text;
    std::string file;      // the configuration it was read from
    bool refused = false;  // nothing of it was taken
    // The fields as written.
    std::string value, flags, safe, lower, upper;
    bool valueSet = false;      // the load sets the lab's value
    bool valueRefused = false;  // the load was to set the value and did not take it
    // A line refused whole: its flags as the lab meant them, when they read.
    std::string labFlags;
    // In force once the line was read.
    uint16_t flagWord = 0;
    double safeValue = 0.0, lowerLimit = 0.0, upperLimit = 0.0;
    uint32_t stores = 0, requests = 0;
  };
  // Puts the line's flags, limits and safe value in force; gives its value.
  SStoredRead ReadPropertyLine(SIniFileEx* ini, int32_t index, const std::string& file);
  // The same, the value being the start-up set the load mode asks for.
  SStoredRead ReadStartUpSet(SIniFileEx* ini, int32_t index, const std::string& file);
  void SetStartUpValue(int32_t index, const SStoredRead& read, bool atOnce);
  void KeepStoredLine(int32_t index, SStoredLine line, const SDeviceProp& prop);
  SStoredLine StoredLine(int32_t index) const;

  SDeviceInterface* registry_;
  std::string typeKeyword_;
  SLoadedSection loadedSection_;  // set before the device is shared
  std::atomic<SDeviceThread*> thread_{nullptr};
  std::atomic<uint8_t> acceptMask_{0};
  std::atomic<bool> pending_{false};
  std::atomic<int32_t> pendingWindow_{0};
  std::atomic<int32_t> pendingClient_{0};
  std::atomic<SVirtualAcquisitionEngine*> engine_{nullptr};
  mutable std::mutex storedMutex_;  // guards storedValue_, read by DoCommand on the device thread
  long double storedValue_ = 0.0L;
  std::atomic<bool> deleting_{false};
  mutable std::mutex failureMutex_;     // guards failure_
  mutable std::mutex otherModelMutex_;  // guards otherModel_
  std::string otherModel_;
  std::string failure_;
  std::atomic<bool> failed_{false};
  std::atomic<bool> connectionLost_{false};
  std::atomic<bool> pointFailed_{false};
  std::atomic<bool> pointAnswered_{false};
  std::atomic<STextLink*> replyLink_{nullptr};
  std::mutex heldMutex_;           // guards held_ and holding_: kept at a load, taken at a reopen
  std::vector<SStoredRead> held_;  // by property index
  bool holding_ = false;
  mutable std::mutex storedLinesMutex_;   // guards storedLines_: read at a load, written at a save
  std::vector<SStoredLine> storedLines_;  // by property index
  // Pulse programming; on the runner's thread only.
  bool newProgram_ = false;
  int32_t sequence_ = 0;
  SLoopDimensions loops_;
};
