#pragma once
// PulseBlaster PCI pulse programmers, programmed register by register
// through the vendor library spinapi: the 100 MHz board ("PBLASTER"), the
// 300 MHz ESR Pro board ("PBLASTER04") and the ESR Pro used as a square-wave
// source ("PBLASTERFREQ").
//
// The runner builds a program on its own thread (SelectSequence,
// AddPulseEdge, SendProgram) and has it written on the device thread
// (DoCommand with SendProgram2Device); it waits for the write before it
// triggers or builds again, so the instruction lists need no lock.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/device.h"
#include "framework/library_binding.h"

// One instruction as the driver means it (Data before the board's adjustment).
struct SPulseBlasterEvent {
  uint32_t Outputs = 0;  // bit n drives output n
  uint8_t Op = 0;
  int32_t Data = 0;
  uint32_t Delay = 0;  // ticks
  bool operator==(const SPulseBlasterEvent&) const = default;
};

// What the family shares: the library, the board's registers and its
// 10-byte instruction word.
class SPulseBlasterBoard : public SDevice {
public:
  // The spinapi entries bound; pb_outp writes one byte to an I/O register.
  using CountBoardsFn = int (*)();
  using SelectBoardFn = int (*)(int);
  using InitFn = int (*)();
  using CloseFn = int (*)();
  using OutpFn = int (*)(unsigned int, unsigned char);
  using GetErrorFn = const char* (*)();

  using SEvent = SPulseBlasterEvent;
  using SProgram = std::vector<SEvent>;
  enum : uint8_t {
    itContinue = 0,
    itStop = 1,
    itLoop = 2,
    itEndLoop = 3,
    itJsr = 4,
    itRts = 5,
    itBranch = 6,
    itLongDelay = 7,
    itWait = 8,
  };
  static constexpr uint32_t MIN_DELAY_LENGTH = 5;
  // WriteInstruction's answer to a value the word cannot hold.
  static constexpr int32_t kOutOfRange = -99;
  // Most passes of one loop instruction (20 bits of passes - 1).
  static constexpr int32_t kMaxLoopPasses = 0x100000;
  // Key of section "interfaces" that names the library file.
  static constexpr const char* kLibraryKey = "spinapi";
  static constexpr const char* kLibraryFile = "libspinapi.so";
  // Properties of every member.
  enum : int32_t { kTrigger = 0, kCycles = 1 };
  // The runner's begin- and end-of-run sequences.
  static constexpr int32_t kBeginOfRun = -2;
  static constexpr int32_t kEndOfRun = -1;

  ~SPulseBlasterBoard() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  void LoadSettings(SIniFileEx* ini) override;
  void Close() override;

  // Register sequences; 0 or the first failing write's code.
  int StartProgramming(int device);
  int StopProgramming();
  int StartBoard();
  // The instruction's board address, the library's code of a failed
  // write, or kOutOfRange (nothing written).
  int32_t WriteInstruction(uint32_t flags, uint8_t op, int32_t data, uint32_t delay);

  double GetClockFrequency() const { return clockFrequency_; }
  double GetTickPeriod() const { return tickPeriod_; }

protected:
  SPulseBlasterBoard(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry,
                     double defaultClock, uint32_t outputMask, bool dump);

  // The Trigger and Cycles properties.
  void AddRunProperties();
  bool ExternalTrigger() const;
  bool InfiniteCycles() const;
  // 0, the library's code of a failed write, or kOutOfRange.
  int WriteWord(uint32_t flags, uint8_t op, int32_t data, uint32_t delay);
  // Writes an instruction as a loaded program has it: a delay of 1 to 5
  // ticks as a short pulse when shortPulse, else the outputs held.
  int WriteEvent(const SEvent& event, bool shortPulse);
  // Writes the first count instructions; throws on the first failure.
  void WriteProgram(const SProgram& program, std::size_t count, bool shortPulse);
  // The start of a load; throws when the board refuses it.
  void BeginLoad();
  // Points each itEndLoop at its itLoop; throws on an unmatched one.
  static void ResolveLoops(SProgram& program);
  // Refuses loop levels the instruction word cannot count.
  void CheckLoopPasses(const SAcquisitionSlice& record) const;
  // ResetOutputs: the idle outputs held until the next load.
  void PlayIdle(uint32_t idleOutputs);
  // Ends a load; starts the board when asked and the trigger is internal.
  void EndLoad(bool start);
  // The registers of a return to idle, then the base's; false when the
  // board refused them (logged; idle not entered).
  bool ReturnToIdle();
  // With which set, level bit 1 sets and bit 2 clears the output's idle bit.
  void SetIdleLevel(uint32_t& idle, int32_t output, int32_t level, int32_t which) const;
  std::string LastError() const;
  int Outp(uint16_t reg, int value);
  uint32_t OutputMask() const { return outputMask_; }

private:
  void SetClock(std::string_view text);
  void Dump(uint32_t flags, uint8_t op, int32_t data, uint32_t delay);
  void CloseBoard();

  double defaultClock_;
  double clockFrequency_;
  double tickPeriod_;
  uint32_t outputMask_;
  bool dump_;
  uint16_t baseAddress_ = 0;
  int32_t instructionCount_ = 0;
  CountBoardsFn countBoards_ = nullptr;
  SelectBoardFn selectBoard_ = nullptr;
  InitFn init_ = nullptr;
  CloseFn close_ = nullptr;
  OutpFn outp_ = nullptr;
  GetErrorFn getError_ = nullptr;
  const SLibraryEntry entries_[6];
  SBoundLibrary library_;
};

// What the two pulse programmers share: the program as the board holds it,
// the outputs while edges come in, the run properties' commands.
class SPulseBlasterProgrammer : public SPulseBlasterBoard {
public:
  ~SPulseBlasterProgrammer() override;

  std::string GetInfoText(int32_t kind, int32_t index) override;
  void ChangeMode(int8_t state) override;
  void SetOutputPolarity(int32_t output, int32_t level, int32_t which) override;
  void ResetOutputs() override;
  void Trigger(SCounterEvent* counter) override;
  void SetLoopDimensions(const SAcquisitionSlice& record) override;
  void Close() override;
  void DoCommand(SInputCommand& command, bool discard) override;

  const SProgram& GetOldProgram() const { return oldProgram_; }

protected:
  using SPulseBlasterBoard::SPulseBlasterBoard;

  // The run properties, outputs Ch0 onwards and the program command.
  void AddProgrammerProperties(int32_t outputs);
  // Forgets what the board holds, so that the next load writes it whole.
  void ForgetProgram();
  // A sequence's start: its opening loops, then the trigger wait when the
  // trigger is external; the outputs start idle.
  void OpenSequence(SProgram& program);
  // A sequence's end: its closing loops and, after the last sequence, the
  // branch of infinite cycles or a plain instruction when no loop closes.
  void CloseSequence(SProgram& program, bool last);
  // Logs the first too-short delay of a program.
  void WarnShortDelay(int32_t output, uint8_t level);
  // The outputs after an edge of output.
  void ApplyEdge(int32_t output, uint8_t kind);
  // The two halves of a load around the program's own preparation; a
  // failure forgets the board's program and goes on up.
  void BeginProgramLoad();
  void FinishProgramLoad(SProgram& program, std::size_t count, bool shortPulse);

  uint32_t currentOutputs_ = 0;
  uint32_t idleOutputs_ = 0;
  std::atomic<bool> building_{false};  // the new-program flag of the latest selection
  bool warnOnce_ = true;

private:
  virtual void LoadProgram() = 0;

  SProgram oldProgram_;
  bool loaded_ = false;  // the board holds a whole program
};

// The 100 MHz board: twelve outputs.
class SPulseBlaster : public SPulseBlasterProgrammer {
public:
  static constexpr int32_t kOutputs = 12;

  SPulseBlaster(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SPulseBlaster() override;

  void ResetToIdle() override;
  void SelectSequence(int32_t index, bool newProgram) override;
  int32_t AddPulseEdge(int32_t owner, int32_t output, long double time, uint8_t kind) override;
  void SendProgram(SCounterEvent* counter, bool last) override;

  // The instructions that make a gap of c ticks (appended to out).
  static void SplitGap(uint32_t c, uint32_t outputs, SProgram& out);
  const SProgram& GetNewProgram() const { return newProgram_; }

private:
  void LoadProgram() override;

  SProgram newProgram_;
  int32_t lastTick_ = 0;
};

// The 300 MHz ESR Pro board: 21 outputs, 64-bit ticks, begin- and
// end-of-run blocks, a check of short instructions, an instruction dump.
class SPulseBlaster04 : public SPulseBlasterProgrammer {
public:
  static constexpr int32_t kOutputs = 21;
  enum : uint8_t { kMessageNone = 0, kMessageWarning = 1, kMessageError = 2 };

  SPulseBlaster04(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SPulseBlaster04() override;

  SConfigKey* DefineConfigKey(std::string_view name, std::string_view value,
                              std::string_view help) override;
  void ResetToIdle() override;
  void SelectSequence(int32_t index, bool newProgram) override;
  int32_t AddPulseEdge(int32_t owner, int32_t output, long double time, uint8_t kind) override;
  void SendProgram(SCounterEvent* counter, bool last) override;

  static void SplitGap(uint64_t g, uint32_t outputs, SProgram& out);
  const SProgram& GetMainProgram() const { return mainProgram_; }
  bool GetShortPulse() const { return shortPulse_; }
  uint8_t GetDelayMessage() const { return delayMessage_; }

private:
  void LoadProgram() override;
  void ShortDelayPass();

  SProgram mainProgram_;
  SProgram endOfRunBlock_;
  SProgram beginOfRunBlock_;
  SProgram* targetList_ = nullptr;
  int64_t lastTick_ = 0;
  bool shortPulse_ = true;
  uint8_t delayMessage_ = kMessageNone;
};

// The ESR Pro as a clock: a channel's property set to a frequency loads a
// two-instruction program that plays a square wave on that output.
class SPulseBlasterFrequency : public SPulseBlasterBoard {
public:
  static constexpr int32_t kChannels = 21;
  static constexpr int32_t kFirstChannel = 2;  // property index of Channel0
  static constexpr double kMaxFrequency = 40e6;

  SPulseBlasterFrequency(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry);
  ~SPulseBlasterFrequency() override;

  std::string GetInfoText(int32_t kind, int32_t index) override;
  void DoCommand(SInputCommand& command, bool discard) override;

  // The frequency the board then plays, or a negative value when the
  // request was refused or the board failed (nothing changes then).
  double SetFrequency(int32_t channel, double requested);
};
