#pragma once
// The experiment: name and state, the pulse-program text and its compiled
// program, the Exp and Setup axes, the data sets and decision streams, the
// device settings, info fields, scope windows, pack and warm-up settings, run
// times and the change markers of its serial items 0-29.
//
// Files: the text header (".exp", ".tpl"), the binary data file (".d01"), the
// text export and the TDMS form. Every file is written to a temporary name and
// renamed when complete; loading checks every count of a file against what the
// file really holds.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/axis_vector.h"
#include "core/condition.h"
#include "core/info_field.h"
#include "core/integration_windows.h"
#include "core/item_states.h"
#include "core/mail_box.h"
#include "core/owned_list.h"
#include "core/serial_fields.h"
#include "experiment/save_format.h"
#include "experiment/virt_mashine_program.h"

class SAtomicFile;
class SAxis;
class SDataStream;
class SIniFileEx;
class SParameter;
class SSerialBlock;
class STCPIPSerialBlock;

// The condition of one decision variable, evaluated on every value that
// arrives for its stream during a run.
class SDecisionStream : public SCondition {
public:
  SDecisionStream() = default;
  explicit SDecisionStream(const SCondition& condition) { CopyCondition(condition); }
  ~SDecisionStream() override = default;

  // index is not used; it keeps the signature of the data sets' writers.
  void Evaluate(int index, double value);
  void EvaluateInt(int index, int32_t value) { Evaluate(index, static_cast<double>(value)); }

  uint8_t decision = 0;  // decision taken on the last value
};

// One device property value saved with the experiment; items 0 device,
// 1 property, 2 value, all text.
struct SDeviceSettings {
  std::string device;
  std::string property;
  std::string value;
  uint32_t changeFlags = 0;
  SItemStates itemStates{3};

  // Always all three items.
  void Serialize(SSerialBlock& block) const;
  uint32_t Deserialize(const SSerialBlock& block);
};

// Change bits of the experiment's answer word, beside kChangeFailed and
// kChangeValue.
enum : uint32_t {
  kExpChangeStructure = kChangeStructure,  // axes or data format
  kExpChangeProgram = 0x00020,             // program text or trigger count: compile again
  kExpChangeBinding = 0x00040,             // a variable's binding
  kExpChangeSource = 0x00080,              // a variable's definition
  kExpChangeScope = 0x00200,               // scope position or scope on start
  kExpChangePacking = 0x00400,             // sequences per shot or pack axis
  kExpChangeExpSelection = 0x00800,        // a decision of the Exp axes
  kExpChangeSetupSelection = 0x01000,      // a decision of the Setup axes
  kExpChangeWindows = 0x02000,             // scope integration windows
  kExpChangeWarmUp = 0x04000,
  kExpChangeValue = kChangeValue,
  kExpChangeLayout = 0x20000,  // data sets rebuilt or Setup axes restructured
};

// Result of SExperiment::GetSweepRange.
struct SSweepRange {
  uint8_t sweptCount = 0;   // swept axes processed before the group's end
  size_t end = 0;           // position after the last axis of the group
  size_t last = 0;          // last axis of the group
  int32_t sweptIndex = -1;  // swept axes up to and including last, minus 1
};

class SExperiment {
public:
  // Serial item ids.
  enum Item : int {
    sidExpName = 0,
    sidExpState = 1,
    sidErrorEx = 2,
    sidContainUnsavedData = 3,
    sidFileName = 4,
    sidSampleInfo = 5,
    sidExperimentInfo = 6,
    sidProgText = 7,
    sidExpAxis = 8,
    sidSetupAxis = 9,
    sidScopePosition = 10,
    sidScopeOnStart = 11,
    sidStreamProcPars = 12,
    sidMaxSeqPerShot = 13,
    sidPackAxis = 14,
    sidTriggers = 15,               // carries the warm-up flag
    sidTransientStreamFormat = 16,  // carries the warm-up scans
    sidDeviceSettings = 17,         // carries the warm-up time
    sidTriggerCount = 18,
    sidDataFormat = 19,
    sidStreamAxis = 20,
    sidStreamType = 21,
    sidStartTime = 22,
    sidFinishTime = 23,
    sidTotalTime = 24,
    sidDeviceConfig = 25,
    sidPulseConfig = 26,
    sidStreamIndex = 27,
    sidStreams = 28,
    sidDeviceSettingsList = 29,
    // The variable lines no axis names, so that the experiment a window
    // read keeps them where it is sent; optional in a whole block.
    sidUnappliedLines = 30,
  };
  static constexpr int kItemCount = 31;
  static constexpr uint32_t kAllChanged = kExpChangeStructure | kExpChangeProgram |
                                          kExpChangeBinding | kExpChangeSource | kExpChangeScope |
                                          kExpChangePacking;

  // Parts of WriteFilePart.
  enum FilePart : int { fpHeader = 0, fpBinary = 1, fpTdms = 3, fpText = 4 };

  SExperiment();
  // Builds an experiment from a header file and, when loadData is set, its
  // data file (path with the extension dataExtension). Never throws for a bad
  // file: what cannot be read keeps the values of a new experiment; a data
  // file that does not match the header is logged and not read. A header
  // whose axis lines alone would take more than maxAxisBytes (or the
  // loader's own bound) is read no further: logged, and tooLarge is set.
  // With failure given, a header that cannot be read, or a data file that
  // is not its pair, is not logged but its reason is put there (empty when
  // the pair was read), for the caller to refuse the load with. A data file
  // that is missing, cannot be opened or is no file counts as not its pair
  // when the header records one. With dataRefusal given, the header is kept
  // alone and the data file's refusal put there (failure then says only why
  // the header was not read). What the load drops or does not apply, and
  // what it logs, goes to log: the reader's own (a window's loads say it in
  // the window's log).
  static std::unique_ptr<SExperiment> LoadExperiment(
      const std::string& path, const std::string& dataExtension,
      const std::vector<std::string>& deviceNames, bool loadData,
      uint64_t maxAxisBytes = UINT64_MAX, bool* tooLarge = nullptr, std::string* failure = nullptr,
      std::string* dataRefusal = nullptr, SMailBox* log = ServerLog);
  ~SExperiment();
  SExperiment(const SExperiment&) = delete;
  SExperiment& operator=(const SExperiment&) = delete;

  void Reset();

  const char* GetName() const { return name.c_str(); }
  const char* GetFileName() const { return fileName.c_str(); }
  // "name (file name without its extension)", or the name alone.
  std::string GetTitle() const;
  SDataStream* GetStream(size_t index) const;
  const SOwnedList<SDataStream>& GetStreams() const { return streams; }
  int32_t GetTriggers() const { return expAxes.GetTriggers(); }
  void SetState(uint8_t value);
  void SetTimes(int32_t start, int32_t finish, int32_t total);
  void SetDataState(uint8_t value);
  // Data states: data no save holds yet; none measured or brought by a file
  // (a new experiment, a template, one sent without its values).
  static constexpr uint8_t kDataUnsaved = 1;
  static constexpr uint8_t kNoData = 2;
  // Whether it holds values a run measured or a file brought.
  bool HoldsMeasuredData() const;
  void SetTriggers(int32_t count);
  uint8_t CheckReady(bool checkData);

  // Data sets.
  void RebuildStreams();
  void PrepareStreams(uint8_t mode, uint32_t traceLength, bool scanBuffer);
  void ResetAcquisitionMode();
  void FreeStreamMemory();
  void SetDataFormat(uint8_t type);
  void DeleteStreamsFrom(size_t index);
  void SetAxisPositions(size_t end, int mode);
  void RefreshAxisParameters();

  // Device settings.
  void ClearDeviceSettings();
  void AddDeviceSettings(const std::string& device, const std::string& property,
                         const std::string& value);
  void LoadDeviceSettings(SIniFileEx& ini, const std::vector<std::string>& deviceNames);

  // Files. SaveToFiles writes the header and, unless it is a template, the
  // data file; false (with the reason in error when given, and logged) when
  // any file could not be written completely.
  // With nameTaken, the names are the program's own choice: created new,
  // never replacing or following what is there, and *nameTaken says when a
  // name (or its pair's lock) was someone else's, so that the caller may try
  // the next number (nothing is logged then).
  bool SaveToFiles(const std::string& path, const SSaveFormat& format, bool normalized,
                   const std::string& runnerName, bool isTemplate, std::string* error = nullptr,
                   bool* nameTaken = nullptr);
  // SaveToFiles in its two steps: WriteSaveFiles writes the files under the
  // experiment's lock (none: failed, said as SaveToFiles says it); their
  // commit (the wait for the disk, the renames) reads nothing of the
  // experiment, so a run's copy lets go of the experiment's locks for it.
  class SSaveFiles {
  public:
    SSaveFiles(std::string* error, bool* nameTaken);
    ~SSaveFiles();
    SSaveFiles(const SSaveFiles&) = delete;
    SSaveFiles& operator=(const SSaveFiles&) = delete;

  private:
    friend class SExperiment;
    // Says why the save failed, as SaveToFiles does; false.
    bool Fail(const std::string& why);
    std::unique_ptr<SAtomicFile> header_, data_;  // no data file for a template
    std::string* error_;
    bool* nameTaken_;
  };
  std::unique_ptr<SSaveFiles> WriteSaveFiles(const std::string& path, const SSaveFormat& format,
                                             bool normalized, const std::string& runnerName,
                                             bool isTemplate, std::string* error = nullptr,
                                             bool* nameTaken = nullptr);
  static bool CommitSaveFiles(SSaveFiles& files);
  // Writes one part into out under the experiment lock; false when the
  // stream failed.
  bool WriteFilePart(int part, std::ostream& out, const SSaveFormat& format, bool normalized,
                     const std::string& runnerName);
  // dataFormat 0 or 1: the header records the size of the data file written
  // in that format (any other value: no record, as for a template).
  // dataCrc: the CRC-32 of that data file, when known.
  bool WriteHeader(std::ostream& out, bool normalized, const std::string& runnerName,
                   int32_t dataFormat = -1, std::optional<uint32_t> dataCrc = std::nullopt);
  // The size in bytes of the data file WriteBinaryData writes.
  uint64_t BinaryDataSize(int32_t dataFormat) const;
  void WriteInfoSections(std::ostream& out);
  // Lines dropped or not applied are said in log.
  void ReadRunRecord(SIniFileEx& ini, const std::string& path, SMailBox* log);
  void KeepUnappliedVariables(SIniFileEx& ini, const std::string& path, SMailBox* log);
  bool WriteBinaryData(std::ostream& out, const SSaveFormat& format, bool normalized);
  void ExportText(std::ostream& out, const SSaveFormat& format);
  // The two pieces of the text export: the title line and the table of the
  // transient data sets, with X the coordinates of their first dimension, Y
  // those of the second and the prefix index of X's first value.
  void WriteTextHeader(std::ostream& out, const SSaveFormat& format,
                       const std::vector<SDataStream*>& transients, const SParameter& x,
                       const SParameter* y, int prefixIndex);
  void WriteTextTable(std::ostream& out, const SSaveFormat& format,
                      const std::vector<SDataStream*>& transients, const SParameter* x,
                      int prefixIndex);
  // The TDMS form; out must allow seeking back (the metadata segments patch
  // their offsets).
  void WriteTdms(std::ostream& out, const SSaveFormat& format, bool skipData, bool normalized,
                 const std::string& runnerName);
  void WriteTdmsHeaderSegment(std::ostream& out, bool normalized, const std::string& runnerName);
  void WriteTdmsDataSegment(std::ostream& out, const SSaveFormat& format, bool normalized);
  void WriteTdmsDevicesSegment(std::ostream& out);
  void WriteTdmsTimesSegment(std::ostream& out, bool withRun);

  // Serial items.
  void Serialize(SSerialBlock& block, int mode);
  uint32_t Deserialize(const SSerialBlock& block);
  // The same for the items of a block already unpacked.
  uint32_t Deserialize(const SItemList& items);
  // Whether items hold the whole experiment as mode 0 writes it: every item,
  // every nested list with its count and every record whole. Applied alone
  // they leave what they leave after any earlier block, so a receiver that
  // has such a block waiting may skip the experiment blocks before it.
  static bool IsWhole(const SItemList& items);
  // Most bytes of axis values this experiment could hold while block is
  // applied to it, both axis vectors together; none: what it holds now.
  // Nothing is changed or allocated for the values.
  uint64_t ValueBytesAfter(const SSerialBlock* block);
  std::string FailedItemsText() const;
  void ClearChanges();
  void MarkAllChanged();

  // Set by the run loop for the length of a run: received items that would
  // change the axes, data sets or program it walks are then refused.
  void SetRunning(bool running) { running_.store(running); }
  bool IsRunning() const { return running_.load(); }

  // Checks and run queries.
  void CollectErrors();
  void SetTransientAxisFromStream();
  size_t SetupStreaming();
  SSweepRange GetSweepRange(size_t from) const;
  bool AnyDecisionSet() const;
  void ResetDecisionStreams();
  void SetAxesFlag(uint8_t flag);

  static uint32_t AxisKindFromLetter(char letter);
  // Whether the count is one an axis may carry and every signal axis stays
  // within the points an axis may have with it.
  bool TriggersFit(int64_t triggers) const;
  // The axis line of the header: letter, options (not for a signal axis),
  // points, repeats and the variable names, separated by ",".
  static std::string AxisLine(const SAxis& axis);

  // --- fields ---------------------------------------------------------------
  int32_t startTime = 0;
  int32_t finishTime = 0;
  int32_t totalTime = -1;  // -1: not known
  // The run whose data it holds was ended by a Stop (or a signal): its
  // copies say so next to the scans they hold. Not carried over the link.
  bool runStopped = false;
  uint8_t state = 0;
  std::string errorText;
  // The compiler's "line %d: %s" messages of the last failed compile; the
  // error text carries them to the program editor.
  std::vector<std::string> compileMessages;
  std::string name = "Experiment";
  uint8_t dataState = 2;
  uint8_t compiled = 0;
  uint8_t acceptanceMode = 0;
  std::string fileName;
  int32_t streamAxis = 256;
  uint8_t streamType = 0;
  SVirtMashineProgram program;
  int32_t scopePosition = 0;
  uint8_t scopeOnStart = 1;
  SOwnedList<SDataStream> streams;
  uint8_t tformat = 1;
  SIntegrationWindows scope;
  std::vector<SDecisionStream> decisionStreams;
  SAxisVector expAxes;
  SAxisVector setupAxes;
  std::vector<std::string> programText;
  std::string deviceConfigName;
  std::string pulseConfigName;
  double runEstimate[4] = {1, 0, 1, 1};
  std::vector<SDeviceSettings> deviceSettings;
  // Lines of the variable sections ([aquisition], [params], [decision]) that
  // no axis names: not applied, and saved back as they were read.
  struct SUnappliedLine {
    int section = 0;
    std::string key;
    std::string value;
  };
  std::vector<SUnappliedLine> unappliedVariables;
  SInfoFields sampleInfo;
  SInfoFields expInfo;
  int32_t maxSeqPerShot = 0;
  int32_t packAxis = 0;
  uint8_t warmUp = 0;
  int32_t warmUpScans = 0;
  double warmUpTime = 0.0;
  uint32_t changeFlags = kAllChanged;
  SItemStates itemStates{kItemCount};

private:
  // What a header records of its data file: the size (-1 when it has none)
  // and the CRC-32 (none in files of earlier versions).
  struct SDataRecord {
    int64_t size = -1;
    std::optional<uint32_t> crc;
  };
  bool LoadHeader(const std::string& path, const std::vector<std::string>& deviceNames,
                  bool& normalized, SDataRecord& record, uint64_t maxAxisBytes, bool& tooLarge,
                  std::string& failure, SMailBox* log);
  // A data file that is not the header's pair is not read: logged, or put
  // into refusal when one is given.
  // headerKept: the header stays alone when the data are not read.
  void LoadBinaryData(const std::string& path, const std::string& dataExtension,
                      const SDataRecord& record, std::string* refusal = nullptr,
                      bool headerKept = false);
  // The header part as WriteFilePart writes it; the data file's CRC-32 is
  // computed from the data sets when not given.
  void WriteHeaderPart(std::ostream& out, const SSaveFormat& format, bool normalized,
                       const std::string& runnerName, std::optional<uint32_t> dataCrc);
  // Whether the data sets have the shapes a load of this header would give
  // them, so that the pair a save writes can be read back.
  bool DataSetsFitTheAxes();
  bool WriteFilePartLocked(int part, std::ostream& out, const SSaveFormat& format, bool normalized,
                           const std::string& runnerName);
  void WriteItems(std::vector<SSerialBlock>& items, bool full);
  // Whether the nested object written as item id has a change of its own.
  bool HasNestedChanges(int id) const;
  // The flat items, read and written through the table.
  static std::span<const SItemField<SExperiment>> ItemFields();
  // Applies one top-level item; false when it failed (the caller stops).
  bool ReadItem(const SSerialBlock& item);
  // The nested and checked items of ReadItem, one each.
  bool ReadProgramText(const SSerialBlock& item);
  bool ReadExpAxes(const SSerialBlock& item);
  bool ReadSetupAxes(const SSerialBlock& item);
  bool ReadScope(const SSerialBlock& item);
  bool ReadTriggerCount(const SSerialBlock& item);
  bool ReadDataFormat(const SSerialBlock& item);
  bool ReadStreamType(const SSerialBlock& item);
  bool ReadStreams(const SSerialBlock& item);
  bool ReadDeviceSettingsList(const SSerialBlock& item);
  void WriteUnappliedLines(SSerialBlock& item) const;
  bool ReadUnappliedLines(const SSerialBlock& item);
  bool FailItem(int id, int32_t marker);

  // Guards the fields above (the axis vectors have locks of their own).
  // Taken through SExperimentLock only.
  // Last in the lock order (core/lock_order.h); not ranked, since client
  // mirrors share the class.
  std::recursive_mutex lock_;
  std::atomic<bool> running_{false};

  friend class SExperimentLock;
};

// Holds the experiment's lock, then the Exp axes', then the Setup axes';
// releases them in reverse order.
class [[nodiscard]] SExperimentLock {
public:
  explicit SExperimentLock(SExperiment& e)
      : experiment_(e.lock_), exp_(e.expAxes), setup_(e.setupAxes) {}
  SExperimentLock(const SExperimentLock&) = delete;
  SExperimentLock& operator=(const SExperimentLock&) = delete;

private:
  // Members are destroyed in reverse order: setup_, exp_, then experiment_.
  std::lock_guard<std::recursive_mutex> experiment_;
  SAxisVectorLock exp_;
  SAxisVectorLock setup_;
};

// What ValueBytesAfter works out for experiment blocks applied to one
// experiment in turn, fed one block at a time at the cost of its bytes.
class SExperimentFootprints {
public:
  // Reads the experiment's axes under its lock.
  explicit SExperimentFootprints(SExperiment& experiment);
  void Apply(const SSerialBlock& block);
  uint64_t Peak() const { return exp_.Peak() + setup_.Peak(); }

private:
  SExperimentFootprints(SExperiment& experiment, const SExperimentLock&)
      : exp_(experiment.expAxes), setup_(experiment.setupAxes) {}
  SAxisFootprints exp_;
  SAxisFootprints setup_;
};
