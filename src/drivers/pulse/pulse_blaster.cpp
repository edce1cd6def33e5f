/*
 * Drives PulseBlaster boards through the vendor's pb_* library, as pulse programmers at 100 and
 * 300 MHz and as a frequency source. For a programmer, AddPulseEdge turns edge times into clock
 * ticks, and SplitGap stores the time between edges as instructions that carry the output levels.
 * SendProgram closes the list, and the SendProgram2Device command later runs LoadProgram, which
 * fills in loop addresses and writes the words byte by byte through Outp. Trigger then ends the
 * load and starts the board. The frequency source skips the lists and writes a two-word loop for
 * each request. The idle levels, the current levels and the last loaded program are shared state,
 * so whatever overwrites board memory must also forget that program.
 */
#include "drivers/pulse/pulse_blaster.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>

#include "core/error.h"
#include "core/mail_box.h"
#include "core/text_utils.h"
#include "core/units.h"
#include "drivers/device_groups.h"

namespace {

// Board registers, offsets from the base address.
enum : uint16_t {
  kRegReset = 0,
  kRegStart = 1,
  kRegWordBytes = 2,
  kRegMemory = 3,
  kRegAddress = 4,
  kRegData = 6,
  kRegEndLoad = 7,
};
constexpr int kPulseWordBytes = 10;  // memory 0: the pulse program
constexpr int kDeviceWordBytes = 4;  // memories 1-3
constexpr int kEndLoadValue = 7;
// A pb_outp that cannot be called (no library).
constexpr int kNoLibrary = -1;

// The flag word: outputs in the low bits, the short-pulse field in 21-23.
constexpr uint32_t kFlagWordMask = 0xFFFFFF;
// The 3-bit field above the outputs holds the length of a short pulse in ticks. A pulse of 3 ticks
// gives 3 << 21 = 0x600000, and all three bits set (kOutputsHeld) keep the outputs on for the
// whole instruction.
constexpr int kShortFieldShift = 21;
constexpr uint32_t kOutputsHeld = 0xE00000;
constexpr int32_t kBoardDataMax = 0xFFFFF;
// Highest opcode, and also the last index of kDumpLabels, so a new instruction needs both changed
// together.
constexpr uint8_t kLastOp = 8;
// Every instruction the driver adds itself lasts this long.
constexpr uint32_t kPlainDelay = 8;

// 100 MHz board: gaps up to this are one long delay of 32-tick units.
constexpr uint32_t kUnitGapLimit = 15728640;
constexpr uint32_t kUnit100 = 32;
constexpr uint32_t kLongUnit100 = 255;
constexpr uint32_t kLongestChunk100 = 267386625;  // 0xFFFFF * 255
// The longest chunk plus 14. Chunks are taken off only above this value, so at least 15 ticks
// remain for the instructions that follow.
constexpr uint32_t kChunkThreshold100 = 267386639;
constexpr uint32_t kShortestTail100 = 8;
// 300 MHz board.
constexpr uint64_t kUnit04 = 127;
constexpr uint64_t kLongestChunk04 = 133169025;  // 0xFFFFF * 127
// The longest sequence the 64-bit board takes (about ten days at 300 MHz).
constexpr long double kMaxTicks04 = 281474976710656.0L;  // 2^48

constexpr double kClock100 = 100e6;
constexpr double kClock300 = 300e6;
// The mask selects the bits that are real outputs: 12 on the 100 MHz board and 21 on the 300 MHz
// one, where they end just below the short-pulse field.
constexpr uint32_t kMask100 = 0xFFF;
constexpr uint32_t kMask04 = 0x1FFFFF;

// Labels of the instruction dump, after the instruction's number.
constexpr const char* kDumpLabels[] = {
    "  CONTINUE  ", " STOP      ",  " LOOP      ",  " ENDLOOP   ",  "  JSR       ",
    "  RTS       ", "  BRANCH    ", "  LONGDELAY ", "  WAIT      ",
};

// Formats into a fixed buffer, so text beyond 511 characters is cut. The attribute lets the
// compiler check the arguments against the format.
__attribute__((format(printf, 1, 2))) std::string Text(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

bool AnyLoop(const std::vector<int32_t>& counts) { return !counts.empty(); }

}  // namespace

// ------------------------------------------------------------------ board

SPulseBlasterBoard::SPulseBlasterBoard(std::string_view name, SIniFileEx* /*ini*/,
                                       SDeviceInterface* registry, double defaultClock,
                                       uint32_t outputMask, bool dump)
    : SDevice(name, nullptr, registry),
      defaultClock_(defaultClock),
      clockFrequency_(defaultClock),
      tickPeriod_(1.0 / defaultClock),
      outputMask_(outputMask),
      dump_(dump),
      entries_{
          SLibraryEntry{"pb_count_boards", {}, reinterpret_cast<void**>(&countBoards_)},
          SLibraryEntry{"pb_select_board", {}, reinterpret_cast<void**>(&selectBoard_)},
          SLibraryEntry{"pb_init", {}, reinterpret_cast<void**>(&init_)},
          SLibraryEntry{"pb_close", {}, reinterpret_cast<void**>(&close_)},
          SLibraryEntry{"pb_outp", {}, reinterpret_cast<void**>(&outp_)},
          SLibraryEntry{"pb_get_error", {}, reinterpret_cast<void**>(&getError_)},
      } {}

// Calls CloseBoard rather than the virtual Close, because overrides in derived classes are already
// gone at this point.
SPulseBlasterBoard::~SPulseBlasterBoard() { CloseBoard(); }

// Returns null for a key it does not know. The clock is applied before the key is stored, so the
// tick period is up to date when this returns.
SConfigKey* SPulseBlasterBoard::DefineConfigKey(std::string_view name, std::string_view value,
                                                std::string_view /*help*/) {
  if (SameText(name, "Clock")) {
    SetClock(value);
    return SDevice::DefineConfigKey(name, value, "Clock in Hz");
  }
  if (SameText(name, "Board")) return SDevice::DefineConfigKey(name, value, "Board number");
  return nullptr;
}

void SPulseBlasterBoard::SetClock(std::string_view text) {
  // NaN is the fallback for text that does not parse, so a single finite-and-positive test rejects
  // bad text, zero, negative and infinite values alike.
  const long double nan = std::numeric_limits<long double>::quiet_NaN();
  const long double clock = ParseValueWithUnitOr(text, "Hz", nan);
  if (std::isfinite(clock) && clock > 0) {
    clockFrequency_ = static_cast<double>(clock);
  } else {
    clockFrequency_ = defaultClock_;
    SMailBox::Printf(ServerLog, GetName(), mlWarning, "Clock '%s' is not a frequency; %s is used.",
                     std::string(text).c_str(),
                     FormatWithPrefix(defaultClock_, "Hz", 1, 3, true).c_str());
  }
  // Must follow every change of the frequency, since edge times are divided by this period. 100
  // MHz gives 10 ns, so an edge at 1 us falls on tick 100.
  tickPeriod_ = 1.0 / clockFrequency_;
}

// GetProperty finds these two by the fixed indices kTrigger and kCycles, so they have to be added
// first and in this order. List entry 0 is the default behaviour, and entry 1 is what
// ExternalTrigger and InfiniteCycles test for.
void SPulseBlasterBoard::AddRunProperties() {
  SDeviceProp* trigger = AddProperty(kGroup, "Trigger", "", SPropImage::kAccessWrite);
  trigger->AddListItem("Internal");
  trigger->AddListItem("External");
  SDeviceProp* cycles = AddProperty(kGroup, "Cycles", "", SPropImage::kAccessWrite);
  cycles->AddListItem("As specified");
  cycles->AddListItem("Infinite");
}

bool SPulseBlasterBoard::ExternalTrigger() const { return GetProperty(kTrigger)->GetValue() > 0.5; }

bool SPulseBlasterBoard::InfiniteCycles() const { return GetProperty(kCycles)->GetValue() > 0.5; }

// Binds the library, then counts, selects and initialises, stopping at the first step that fails.
// It can be called again on an open board because it closes first. Board 0 is the one selected.
void SPulseBlasterBoard::LoadSettings(SIniFileEx* ini) {
  Close();
  if (!library_.Bind(ini, kLibraryKey, kLibraryFile, entries_)) return;
  baseAddress_ = 0;
  const int boards = countBoards_();
  bool open = false;
  if (boards == 0)
    SMailBox::Print(ServerLog, GetName(), mlError, "No PulseBlaster boards found.");
  else if (boards < 0)
    SMailBox::Printf(ServerLog, GetName(), mlError, "PB_count_boards error: %s.",
                     LastError().c_str());
  else if (selectBoard_(0) < 0)
    SMailBox::Printf(ServerLog, GetName(), mlError, "PB_select_board error: %s.",
                     LastError().c_str());
  else if (init_() != 0)
    SMailBox::Printf(ServerLog, GetName(), mlError, "PB_init error: %s.", LastError().c_str());
  else
    open = true;
  if (!open) {
    // Unbinding comes after the error texts were logged, because LastError calls into the library.
    library_.Unbind();
    return;
  }
  // The state has to rise only after pb_init succeeded: CloseBoard uses it to decide whether
  // pb_close is due.
  SetState(kStateIdle);
  SDevice::LoadSettings(ini);
}

void SPulseBlasterBoard::Close() {
  CloseBoard();
  SDevice::Close();
}

// pb_close lives in the library, so it must run before Unbind. The state test skips it for a board
// that was not opened.
void SPulseBlasterBoard::CloseBoard() {
  if (GetState() > kStateCommError && close_) close_();
  library_.Unbind();
}

// Gives an empty string when the library is not bound or has no text, so callers can format the
// result without a check.
std::string SPulseBlasterBoard::LastError() const {
  const char* text = getError_ ? getError_() : nullptr;
  return text ? text : "";
}

// Every register access goes through here. Only the low byte of the value is sent, and a missing
// library yields a nonzero code, which callers treat like any other failed write.
int SPulseBlasterBoard::Outp(uint16_t reg, int value) {
  if (!outp_) return kNoLibrary;
  return outp_(static_cast<unsigned int>(baseAddress_ + reg), static_cast<unsigned char>(value));
}

// Resets the board, then sets word size, memory and start address, in that order, and returns the
// first nonzero code. Memory 0 takes the pulse program, so the instruction counter restarts with
// it. Data bytes written afterwards fill the memory from address 0.
int SPulseBlasterBoard::StartProgramming(int device) {
  if (int rc = Outp(kRegReset, 0)) return rc;
  if (device == 0) instructionCount_ = 0;
  const int wordBytes = device == 0 ? kPulseWordBytes : kDeviceWordBytes;
  if (int rc = Outp(kRegWordBytes, wordBytes)) return rc;
  if (int rc = Outp(kRegMemory, device)) return rc;
  return Outp(kRegAddress, 0);
}

int SPulseBlasterBoard::StopProgramming() { return Outp(kRegEndLoad, kEndLoadValue); }

int SPulseBlasterBoard::StartBoard() { return Outp(kRegStart, 0); }

// Checks the opcode itself because WriteWord calls it before its own range checks, and the opcode
// indexes kDumpLabels.
void SPulseBlasterBoard::Dump(uint32_t flags, uint8_t op, int32_t data, uint32_t delay) {
  if (op > kLastOp || !ServerLog || !ServerLog->Accepts(GetName(), mlDetail)) return;
  // A long delay lasts data times delay ticks. The product is formed in double because it can
  // exceed 32 bits, for example 0xFFFFF * 127 * 127.
  const double ticks = op == itLongDelay ? static_cast<double>(data) * delay : delay;
  const std::string duration = FormatWithPrefix(ticks * tickPeriod_, "s", 1, -10, true);
  const std::string fields = Text("flag=0x%-3x inst_data=0x%-3x t=%-6s(0x%x)", flags,
                                  static_cast<unsigned>(data), duration.c_str(), delay);
  SMailBox::Printf(ServerLog, GetName(), mlNotice, "%2x%s%s",
                   static_cast<unsigned>(instructionCount_), kDumpLabels[op], fields.c_str());
}

// Packs one instruction into ten bytes, high byte first: three of flags, three with 20 data bits
// above 4 opcode bits, and four of delay. Nothing is sent if a value is out of range. A failed
// byte write leaves the instruction partly sent and the counter unchanged.
int SPulseBlasterBoard::WriteWord(uint32_t flags, uint8_t op, int32_t data, uint32_t delay) {
  if (dump_) Dump(flags, op, data, delay);
  if (flags > kFlagWordMask || op > kLastOp) return kOutOfRange;
  // With no real output on, the short-pulse field is cleared too, so an all-off instruction sends
  // zero flags even when the caller passed kOutputsHeld.
  if (!(flags & outputMask_)) flags = 0;
  // The board counts loops from 0 and long delays from 2, so a loop of 10 passes is stored as 9
  // and a long delay of 7 units as 5. Zero passes or a one-unit long delay become negative and are
  // refused below.
  const int64_t board = int64_t{data} - (op == itLoop ? 1 : op == itLongDelay ? 2 : 0);
  if (board < 0 || board > kBoardDataMax) return kOutOfRange;
  if (delay < MIN_DELAY_LENGTH) return kOutOfRange;
  const uint32_t word = static_cast<uint32_t>(board << 4) | op;
  // The board adds three ticks of its own, so a delay of 8 is stored as 5. The minimum check above
  // keeps this from wrapping.
  const uint32_t ticks = delay - 3;
  const uint8_t bytes[kPulseWordBytes] = {
      static_cast<uint8_t>(flags >> 16), static_cast<uint8_t>(flags >> 8),
      static_cast<uint8_t>(flags),       static_cast<uint8_t>(word >> 16),
      static_cast<uint8_t>(word >> 8),   static_cast<uint8_t>(word),
      static_cast<uint8_t>(ticks >> 24), static_cast<uint8_t>(ticks >> 16),
      static_cast<uint8_t>(ticks >> 8),  static_cast<uint8_t>(ticks),
  };
  for (uint8_t b : bytes)
    if (int rc = Outp(kRegData, b)) return rc;
  ++instructionCount_;
  return 0;
}

// Returns the address the instruction was written to, or the error code. The address is read first
// because WriteWord advances the counter.
int32_t SPulseBlasterBoard::WriteInstruction(uint32_t flags, uint8_t op, int32_t data,
                                             uint32_t delay) {
  const int32_t address = instructionCount_;
  const int rc = WriteWord(flags, op, data, delay);
  return rc != 0 ? rc : address;
}

// A pulse of 1 to MIN_DELAY_LENGTH ticks can be played at its true length: the instruction lasts
// the minimum, and the field tells how many ticks the outputs stay on. Without shortPulse, or with
// a zero delay, the outputs are held and the delay is raised to the minimum.
int SPulseBlasterBoard::WriteEvent(const SEvent& event, bool shortPulse) {
  const uint32_t outputs = event.Outputs & outputMask_;
  if (shortPulse && event.Delay >= 1 && event.Delay <= MIN_DELAY_LENGTH)
    return WriteWord(outputs | (event.Delay << kShortFieldShift), event.Op, event.Data,
                     MIN_DELAY_LENGTH);
  return WriteWord(outputs | kOutputsHeld, event.Op, event.Data,
                   std::max(event.Delay, MIN_DELAY_LENGTH));
}

void SPulseBlasterBoard::BeginLoad() {
  if (int rc = StartProgramming(0))
    throw SError(Text("start_programming. Error %d: %s", rc, LastError().c_str()));
}

// Writes the first count instructions and throws at the first failure, with the earlier ones
// already on the board.
void SPulseBlasterBoard::WriteProgram(const SProgram& program, std::size_t count, bool shortPulse) {
  for (std::size_t i = 0; i < count; ++i) {
    const int rc = WriteEvent(program[i], shortPulse);
    // Tested apart from other codes because this one comes from the driver's own range check, so
    // the library has no error text for it.
    if (rc == kOutOfRange)
      throw SError(Text("PB: instruction %zu (op %u, data %d, %u ticks) can not be written.", i,
                        program[i].Op, program[i].Data, program[i].Delay));
    if (rc != 0)
      throw SError(
          Text("PB: writing instruction %zu failed. Error %d: %s", i, rc, LastError().c_str()));
  }
}

// Gives each ENDLOOP the address of its LOOP, using a stack for nesting. With loops opened at 0
// and 1 and closed at 5 and 6, instruction 5 gets 1 and instruction 6 gets 0. List indices serve
// as board addresses, so nothing may be inserted or removed afterwards.
void SPulseBlasterBoard::ResolveLoops(SProgram& program) {
  std::vector<int32_t> open;
  for (std::size_t i = 0; i < program.size(); ++i) {
    if (program[i].Op == itLoop) {
      open.push_back(static_cast<int32_t>(i));
    } else if (program[i].Op == itEndLoop) {
      if (open.empty()) throw SError("PB: Wrong loop construction.");
      program[i].Data = open.back();
      open.pop_back();
    }
  }
}

// Refuses bad counts when the dimensions are set, before a program is built from them. Zero has to
// be rejected here because the board stores passes minus one.
void SPulseBlasterBoard::CheckLoopPasses(const SAcquisitionSlice& record) const {
  for (int level = 1; level <= SLoopDimensions::kLevels; ++level) {
    const int32_t passes = record.repeats[level];
    if (passes < 1 || passes > kMaxLoopPasses)
      throw SError(Text("%s: a loop of %d passes can not be made (1 to %d).", GetName().c_str(),
                        passes, kMaxLoopPasses));
  }
}

// Overwrites the start of the pulse memory with CONTINUE and STOP at the idle levels and starts it
// at once, whatever the trigger setting. Errors are logged, not thrown.
void SPulseBlasterBoard::PlayIdle(uint32_t idleOutputs) {
  if (StartProgramming(0) != 0) {
    SMailBox::Printf(ServerLog, GetName(), mlError, "start_programming. %s", LastError().c_str());
    return;
  }
  for (uint8_t op : {itContinue, itStop}) {
    if (WriteInstruction(idleOutputs | kOutputsHeld, op, 0, kPlainDelay) < 0) {
      SMailBox::Printf(ServerLog, GetName(), mlError, "The idle program can not be written. %s",
                       LastError().c_str());
      return;
    }
  }
  if (StopProgramming() != 0) SMailBox::Print(ServerLog, GetName(), mlError, "stop_programming");
  StartBoard();
}

// With an external trigger the board is left loaded but not started by software. A failure to end
// the load is logged, and the start is still attempted.
void SPulseBlasterBoard::EndLoad(bool start) {
  if (StopProgramming() != 0) SMailBox::Print(ServerLog, GetName(), mlError, "stop_programming");
  if (start && !ExternalTrigger()) StartBoard();
}

// The base class goes idle only if both register writes succeed. The result lets the caller tie
// its own state to that.
bool SPulseBlasterBoard::ReturnToIdle() {
  int rc = Outp(kRegReset, 0);
  if (rc == 0) rc = Outp(kRegAddress, 0);
  if (rc != 0) {
    SMailBox::Printf(ServerLog, GetName(), mlError, "ResetToIdle. Error %d: %s", rc,
                     LastError().c_str());
    return false;
  }
  SDevice::ResetToIdle();
  return true;
}

// Bit 0 of level sets the idle level high and bit 1 sets it low. If both are given, low wins
// because it is applied last. Output 3 with level 1 turns on 0x8. The range test also keeps the
// shift within the outputs the device has.
void SPulseBlasterBoard::SetIdleLevel(uint32_t& idle, int32_t output, int32_t level,
                                      int32_t which) const {
  if (which == 0 || output < 0 || output >= GetOutputCount()) return;
  const uint32_t bit = uint32_t{1} << output;
  if (level & 1) idle |= bit;
  if (level & 2) idle &= ~bit;
}

// ------------------------------------------------------------ programmers

SPulseBlasterProgrammer::~SPulseBlasterProgrammer() = default;

std::string SPulseBlasterProgrammer::GetInfoText(int32_t kind, int32_t index) {
  std::string text = SDevice::GetInfoText(kind, index) + "\n";
  if (kind == kInfoDevice)
    text +=
        "Important note:\nThe external trigger works somehow strange\n"
        "200 ns length looks like optimal";
  return text;
}

// Drops all idle levels, so SetOutputPolarity has to be called again after a mode change.
void SPulseBlasterProgrammer::ChangeMode(int8_t state) {
  SDevice::ChangeMode(state);
  idleOutputs_ = 0;
}

void SPulseBlasterProgrammer::SetOutputPolarity(int32_t output, int32_t level, int32_t which) {
  SetIdleLevel(idleOutputs_, output, level, which);
}

void SPulseBlasterProgrammer::ResetOutputs() {
  // The idle program overwrites the first instructions on the board, so the remembered program no
  // longer matches. Kept, it could make a later load skip words that are gone.
  ForgetProgram();
  PlayIdle(idleOutputs_);
}

// Without a loaded program this only ends the load and does not start the board.
void SPulseBlasterProgrammer::Trigger(SCounterEvent* /*counter*/) { EndLoad(loaded_); }

void SPulseBlasterProgrammer::SetLoopDimensions(const SAcquisitionSlice& record) {
  CheckLoopPasses(record);
  SDevice::SetLoopDimensions(record);
}

void SPulseBlasterProgrammer::Close() {
  ForgetProgram();
  SPulseBlasterBoard::Close();
}

void SPulseBlasterProgrammer::DoCommand(SInputCommand& command, bool /*discard*/) {
  if (command.Code == SendProgram2Device)
    LoadProgram();
  else if (command.Code == kTrigger || command.Code == kCycles)
    GetProperty(command.Code)->SetListIndex(command.Value);
}

// The run properties come before the outputs so that their indices stay fixed.
void SPulseBlasterProgrammer::AddProgrammerProperties(int32_t outputs) {
  AddRunProperties();
  for (int32_t i = 0; i < outputs; ++i) AddOutput(Text("Ch%i", i), 1024);
  EnableCommands(kAcceptSendProgram);
}

void SPulseBlasterProgrammer::ForgetProgram() {
  oldProgram_.clear();
  loaded_ = false;
}

// Starts a sequence with one LOOP per opening count. The WAIT follows the LOOPs, so with an
// external trigger each pass of the loops opened here waits again.
void SPulseBlasterProgrammer::OpenSequence(SProgram& program) {
  std::vector<int32_t> counts;
  GetOpeningLoopCounts(counts);
  for (int32_t c : counts) program.push_back({idleOutputs_, itLoop, c, kPlainDelay});
  currentOutputs_ = idleOutputs_;
  if (ExternalTrigger()) {
    program.push_back({idleOutputs_, itWait, 0, kPlainDelay});
    program.push_back({idleOutputs_, itContinue, 0, kPlainDelay});
  }
}

// Only the number of closing counts matters: each adds an ENDLOOP whose data is filled in later by
// ResolveLoops. After the last sequence, infinite cycles branch back to instruction 0.
void SPulseBlasterProgrammer::CloseSequence(SProgram& program, bool last) {
  std::vector<int32_t> closing;
  GetClosingLoopCounts(closing);
  for (std::size_t i = 0; i < closing.size(); ++i)
    program.push_back({currentOutputs_, itEndLoop, 0, kPlainDelay});
  if (!last) return;
  if (InfiniteCycles()) program.push_back({currentOutputs_, itBranch, 0, kPlainDelay});
  if (!AnyLoop(closing)) program.push_back({currentOutputs_, itContinue, 0, kPlainDelay});
}

void SPulseBlasterProgrammer::WarnShortDelay(int32_t output, uint8_t level) {
  // Clears the flag so that one short gap does not flood the log. ResetToIdle arms it again.
  warnOnce_ = false;
  SMailBox::Printf(ServerLog, GetName(), level,
                   "The delay < MIN_DELAY_LENGTH is encountered on the output 0x%x.",
                   static_cast<unsigned>(output));
}

// Must run after SplitGap, since the gap before an edge still carries the old levels. Kinds other
// than rising and falling change nothing.
void SPulseBlasterProgrammer::ApplyEdge(int32_t output, uint8_t kind) {
  const uint32_t bit = uint32_t{1} << output;
  if (kind == SOutputImage::kEdgeRising) currentOutputs_ |= bit;
  if (kind == SOutputImage::kEdgeFalling) currentOutputs_ &= ~bit;
}

void SPulseBlasterProgrammer::BeginProgramLoad() {
  try {
    BeginLoad();
  } catch (...) {
    // After a failed start the board's contents are unknown, so the old program must not be
    // compared against or triggered.
    ForgetProgram();
    throw;
  }
}

void SPulseBlasterProgrammer::FinishProgramLoad(SProgram& program, std::size_t count,
                                                bool shortPulse) {
  try {
    WriteProgram(program, count, shortPulse);
  } catch (...) {
    ForgetProgram();
    throw;
  }
  // The swap keeps what the board now holds and hands the previous list back to the caller's
  // variable, which is cleared when sequence 0 is next selected.
  std::swap(program, oldProgram_);
  loaded_ = true;
}

// ------------------------------------------------------------ 100 MHz

SPulseBlaster::SPulseBlaster(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SPulseBlasterProgrammer(name, ini, registry, kClock100, kMask100, false) {
  SetDescription("'Pulse Blaster' PCI pulse generator.");
  SetVersion("1.1");
  ReadConfigKey(ini, "Clock", "100 MHz");
  ReadConfigKey(ini, "Board", "0");
  AddProgrammerProperties(kOutputs);
}

SPulseBlaster::~SPulseBlaster() = default;

void SPulseBlaster::ResetToIdle() {
  ForgetProgram();
  warnOnce_ = true;
  ReturnToIdle();
}

// Sequence 0 starts a new program and later ones are appended to it. Times count from the start of
// each sequence, so lastTick_ returns to zero.
void SPulseBlaster::SelectSequence(int32_t index, bool newProgram) {
  SDevice::SelectSequence(index, newProgram);
  building_.store(newProgram);
  if (!newProgram || index < 0) return;
  if (index == 0) newProgram_.clear();
  lastTick_ = 0;
  OpenSequence(newProgram_);
}

// Covers c ticks exactly with one plain delay or with long delays plus a plain tail. A tail under
// 8 ticks borrows one unit: 300 becomes 9 * 32 + 12, while 256 becomes 7 * 32 + 32 instead of
// leaving 0.
void SPulseBlaster::SplitGap(uint32_t c, uint32_t outputs, SProgram& out) {
  const auto split = [&](uint32_t gap, uint32_t unit) {
    uint32_t m = gap / unit;
    if (gap - unit * m < kShortestTail100) --m;
    out.push_back({outputs, itLongDelay, static_cast<int32_t>(m), unit});
    out.push_back({outputs, itContinue, 0, gap - unit * m});
  };
  if (c < 256) {
    out.push_back({outputs, itContinue, 0, c});
    return;
  }
  if (c < kUnitGapLimit) {
    split(c, kUnit100);
    return;
  }
  while (c > kChunkThreshold100) {
    c -= kLongestChunk100;
    out.push_back({outputs, itLongDelay, kBoardDataMax, kLongUnit100});
  }
  // A leftover too short for two 255-tick units is split like a short gap.
  uint32_t m = c / kLongUnit100;
  // The same borrowing as in split, done ahead to see whether two units remain, since a long delay
  // cannot have fewer. A leftover of 257 gives m = 0 here and is split as 7 * 32 + 33.
  if (c - kLongUnit100 * m < kShortestTail100) --m;
  if (m >= 2)
    split(c, kLongUnit100);
  else if (c < 256)
    out.push_back({outputs, itContinue, 0, c});
  else
    split(c, kUnit100);
}

// Rounds the time to the nearest tick and stores the gap since the previous edge. Edges on the
// same tick add no instruction and merge into one level change.
int32_t SPulseBlaster::AddPulseEdge(int32_t owner, int32_t output, long double time, uint8_t kind) {
  if (GetCurrentSequence() < 0) return -1;
  const int32_t rc = SDevice::AddPulseEdge(owner, output, time, kind);
  if (rc <= 0) return rc;
  const long double ticks = std::floor(time / GetTickPeriod() + 0.5L);
  // Written as a negated comparison so that NaN is refused too. The upper limit keeps the cast
  // below in range, about 21 s at 100 MHz.
  if (!(ticks >= lastTick_) || ticks > std::numeric_limits<int32_t>::max()) {
    SMailBox::Printf(ServerLog, GetName(), mlError,
                     "Edge at %Lg s of output %i can not be placed (sequences end at %d ticks, "
                     "edges come in time order).",
                     time, output, std::numeric_limits<int32_t>::max());
    return -1;
  }
  const auto tick = static_cast<int32_t>(ticks);
  if (tick != lastTick_) {
    const auto c = static_cast<uint32_t>(tick - lastTick_);
    if (c < MIN_DELAY_LENGTH && warnOnce_) WarnShortDelay(output, mlWarning);
    SplitGap(c, currentOutputs_, newProgram_);
  }
  ApplyEdge(output, kind);
  lastTick_ = tick;
  return 1;
}

void SPulseBlaster::SendProgram(SCounterEvent* counter, bool last) {
  // The begin- and end-of-run sequences take no edges here, and a load
  // queued for them would run while the runner builds sequence 0.
  if (GetCurrentSequence() < 0) return;
  // An unchanged program is already closed, so closing it again would add a second set of
  // ENDLOOPs.
  if (building_.load()) {
    CloseSequence(newProgram_, last);
    if (last) newProgram_.push_back({currentOutputs_, itStop, 0, kPlainDelay});
  }
  SDevice::SendProgram(counter, last);
}

// When nothing new was built, the board is only reset to address 0 and keeps its program.
void SPulseBlaster::LoadProgram() {
  BeginProgramLoad();
  if (!building_.load()) return;
  ResolveLoops(newProgram_);
  // The board still holds an unchanged tail at the same addresses.
  const SProgram& held = GetOldProgram();
  std::size_t count = newProgram_.size();
  // Words are written in order from address 0, so only a common tail can be left out. If a 10-word
  // program last differs at index 4, words 0 to 4 are written. A shorter held program cannot cover
  // the tail, and then everything is written.
  if (count > 0 && held.size() >= count)
    while (count > 0 && newProgram_[count - 1] == held[count - 1]) --count;
  FinishProgramLoad(newProgram_, count, true);
}

// ------------------------------------------------------------ 300 MHz

SPulseBlaster04::SPulseBlaster04(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SPulseBlasterProgrammer(name, ini, registry, kClock300, kMask04, true) {
  SetDescription("'Pulse Blaster ESR Pro' PCI pulse generator.");
  SetVersion("1.2");
  ReadConfigKey(ini, "Clock", "300 MHz");
  ReadConfigKey(ini, "Board", "0");
  ReadConfigKey(ini, "ShortPulse", "1");
  ReadConfigKey(ini, "DelayMessage", "warning");
  AddProgrammerProperties(kOutputs);
}

SPulseBlaster04::~SPulseBlaster04() = default;

SConfigKey* SPulseBlaster04::DefineConfigKey(std::string_view name, std::string_view value,
                                             std::string_view help) {
  if (SameText(name, "Clock")) {
    SConfigKey* key = SPulseBlasterBoard::DefineConfigKey(name, value, help);
    // The key shows the frequency in use, so a rejected entry is replaced by the default.
    key->Value = FormatWithPrefix(GetClockFrequency(), "Hz", 1, 3, true);
    return key;
  }
  if (SameText(name, "Board")) return SDevice::DefineConfigKey(name, "0", "Board number");
  if (SameText(name, "ShortPulse")) {
    long long on = 0;
    // Only the integer 1 turns it on. Other numbers and unreadable text turn it off.
    shortPulse_ = ParseInteger(Trim(value), on) && on == 1;
    return SDevice::DefineConfigKey(name, shortPulse_ ? "1" : "0", "Use pulse shrinker [0/(1)]");
  }
  if (SameText(name, "DelayMessage")) {
    const std::string_view v = Trim(value);
    delayMessage_ = SameText(v, "WARNING") ? kMessageWarning
                    : SameText(v, "ERROR") ? kMessageError
                                           : kMessageNone;
    // Indexed by delayMessage_, so the order must match the kMessage values. An unknown word has
    // already become "none".
    static constexpr const char* kNames[] = {"none", "warning", "error"};
    // The help text's spelling is kept as the configuration files show it.
    return SDevice::DefineConfigKey(
        name, kNames[delayMessage_],
        "Message when delay less than MIN_DELAY_LENGH is encountered [none/(warning)/error]");
  }
  return nullptr;
}

void SPulseBlaster04::ResetToIdle() {
  ForgetProgram();
  if (ReturnToIdle()) warnOnce_ = true;
}

// Begin- and end-of-run edges are collected in blocks of their own, which SendProgram joins to the
// main program. Other negative indices clear the target, and AddPulseEdge then refuses edges.
void SPulseBlaster04::SelectSequence(int32_t index, bool newProgram) {
  SDevice::SelectSequence(index, newProgram);
  building_.store(newProgram);
  if (!newProgram) return;
  if (index == kBeginOfRun || index == kEndOfRun) {
    targetList_ = index == kBeginOfRun ? &beginOfRunBlock_ : &endOfRunBlock_;
    targetList_->clear();
    lastTick_ = 0;
    currentOutputs_ = idleOutputs_;
    return;
  }
  if (index < 0) {
    targetList_ = nullptr;
    return;
  }
  targetList_ = &mainProgram_;
  if (index == 0) mainProgram_.clear();
  mainProgram_.push_back({idleOutputs_, itContinue, 0, kPlainDelay});
  lastTick_ = 0;
  OpenSequence(mainProgram_);
}

void SPulseBlaster04::SplitGap(uint64_t g, uint32_t outputs, SProgram& out) {
  if (g < 256) {
    out.push_back({outputs, itContinue, 0, static_cast<uint32_t>(g)});
    return;
  }
  // Subtracting the minimum first leaves at least MIN_DELAY_LENGTH ticks after the full chunks, so
  // the remainder can still be played.
  const uint64_t k = (g - MIN_DELAY_LENGTH) / kLongestChunk04;
  for (uint64_t i = 0; i < k; ++i)
    out.push_back({outputs, itLongDelay, kBoardDataMax, static_cast<uint32_t>(kUnit04)});
  g -= k * kLongestChunk04;
  if (g < 256) {
    out.push_back({outputs, itContinue, 0, static_cast<uint32_t>(g)});
    return;
  }
  uint64_t q = g / kUnit04;
  uint64_t r = g - kUnit04 * q;
  // A remainder of 1 to 4 ticks borrows one unit, while 0 needs no tail at all: 381 is simply 3 *
  // 127.
  if (r >= 1 && r <= 4) {
    --q;
    r += kUnit04;
  }
  // Borrowing can leave one unit, which a long delay cannot express. That happens for 256 to 258
  // ticks: 256 becomes 2 * 128, 258 becomes 2 * 129, and 257 becomes plain delays of 127 and 130.
  if (q >= 2) {
    out.push_back({outputs, itLongDelay, static_cast<int32_t>(q), static_cast<uint32_t>(kUnit04)});
    if (r != 0) out.push_back({outputs, itContinue, 0, static_cast<uint32_t>(r)});
  } else if (g % 2 == 0) {
    out.push_back({outputs, itLongDelay, 2, static_cast<uint32_t>(g / 2)});
  } else {
    out.push_back({outputs, itContinue, 0, static_cast<uint32_t>(kUnit04)});
    out.push_back({outputs, itContinue, 0, static_cast<uint32_t>(r)});
  }
}

// Works like the 100 MHz version but with 64-bit ticks and into the selected list. At 300 MHz an
// edge 1 us after the last one is a gap of 300 ticks, stored as 2 * 127 + 46.
int32_t SPulseBlaster04::AddPulseEdge(int32_t owner, int32_t output, long double time,
                                      uint8_t kind) {
  if (!targetList_) return -1;
  const int32_t rc = SDevice::AddPulseEdge(owner, output, time, kind);
  if (rc < 1) return rc;
  const long double ticks = std::floor(time / GetTickPeriod() + 0.5L);
  if (!(ticks >= static_cast<long double>(lastTick_)) || ticks > kMaxTicks04) {
    SMailBox::Printf(ServerLog, GetName(), mlError,
                     "Edge at %Lg s of output %i can not be placed (edges come in time order, "
                     "within %Lg ticks).",
                     time, output, kMaxTicks04);
    return -1;
  }
  const auto tick = static_cast<int64_t>(ticks);
  if (tick != lastTick_) {
    const auto g = static_cast<uint64_t>(tick - lastTick_);
    if (warnOnce_ && delayMessage_ != kMessageNone && g < MIN_DELAY_LENGTH)
      WarnShortDelay(output, delayMessage_ == kMessageWarning ? mlWarning : mlError);
    SplitGap(g, currentOutputs_, *targetList_);
  }
  ApplyEdge(output, kind);
  lastTick_ = tick;
  return 1;
}

void SPulseBlaster04::SendProgram(SCounterEvent* counter, bool last) {
  // The blocks wait for the main program; see SPulseBlaster::SendProgram.
  if (GetCurrentSequence() < 0) return;
  if (building_.load()) {
    CloseSequence(mainProgram_, last);
    if (last) {
      mainProgram_.insert(mainProgram_.begin(), beginOfRunBlock_.begin(), beginOfRunBlock_.end());
      mainProgram_.insert(mainProgram_.end(), endOfRunBlock_.begin(), endOfRunBlock_.end());
      if (!endOfRunBlock_.empty())
        mainProgram_.push_back({currentOutputs_, itContinue, 0, kPlainDelay});
      mainProgram_.push_back({currentOutputs_, itStop, 0, kPlainDelay});
    }
  }
  SDevice::SendProgram(counter, last);
}

// WriteEvent makes each short instruction last MIN_DELAY_LENGTH, which would shift everything
// after it. This takes the added ticks off the next instruction, so later edges keep their times.
// It does so only if that is a plain CONTINUE that stays above the minimum; otherwise the shift is
// just logged.
void SPulseBlaster04::ShortDelayPass() {
  for (std::size_t i = 0; i + 1 < mainProgram_.size(); ++i) {
    const SEvent& r = mainProgram_[i];
    if (r.Delay >= MIN_DELAY_LENGTH) continue;
    SEvent& n = mainProgram_[i + 1];
    const uint32_t b = MIN_DELAY_LENGTH - r.Delay;
    const auto index = static_cast<unsigned>(i);
    if (n.Op == itContinue && n.Data == 0 && b + MIN_DELAY_LENGTH < n.Delay) {
      n.Delay -= b;
      SMailBox::Printf(ServerLog, GetName(), mlNotice, "(itContinue, 0x%x) Correction is applied.",
                       index);
    } else if (n.Op == itContinue) {
      SMailBox::Printf(ServerLog, GetName(), mlWarning,
                       "(itContinue, 0x%x) The delay < MIN_DELAY_LENGTH caused the sequence "
                       "modification.",
                       index);
    } else if (n.Op == itLongDelay) {
      SMailBox::Print(ServerLog, GetName(), mlWarning,
                      "(itLongDelay) The delay < MIN_DELAY_LENGTH caused the sequence "
                      "modification.");
    } else {
      SMailBox::Print(ServerLog, GetName(), mlWarning,
                      "The delay < MIN_DELAY_LENGTH caused the sequence modification.");
    }
  }
}

void SPulseBlaster04::LoadProgram() {
  BeginProgramLoad();
  if (!building_.load()) return;
  ShortDelayPass();
  // Has to wait until the begin-of-run block is in place, since that moves every address: behind a
  // 3-instruction block, a LOOP built at index 1 sits at 4.
  ResolveLoops(mainProgram_);
  FinishProgramLoad(mainProgram_, mainProgram_.size(), shortPulse_);
}

// ------------------------------------------------------------ frequency output

SPulseBlasterFrequency::SPulseBlasterFrequency(std::string_view name, SIniFileEx* ini,
                                               SDeviceInterface* registry)
    : SPulseBlasterBoard(name, ini, registry, kClock300, kMask04, true) {
  SetDescription("'Pulse Blaster ESR Pro' PCI board as a frequency source.");
  SetVersion("0.1 alpha");
  ReadConfigKey(ini, "Clock", "300 MHz");
  ReadConfigKey(ini, "Board", "0");
  AddRunProperties();
  for (int32_t i = 0; i < kChannels; ++i) {
    SDeviceProp* channel =
        AddProperty(kGroup, Text("Channel%d", i), "Hz", SPropImage::kAccessWrite);
    channel->SetRange(0.0, kMaxFrequency, false);
    channel->SetIncrements(1.0, 1.0, 1);
  }
}

SPulseBlasterFrequency::~SPulseBlasterFrequency() = default;

std::string SPulseBlasterFrequency::GetInfoText(int32_t kind, int32_t index) {
  return SDevice::GetInfoText(kind, index) + "\n";
}

// Plays a square wave as an on instruction and an off instruction that branches back to 0. At 300
// MHz a request for 7 MHz gives 43 ticks, 22 on and 21 off, and returns about 6.977 MHz. Only this
// channel's bit is set, so each call replaces the wave of any other channel. Returns -1 on
// failure.
double SPulseBlasterFrequency::SetFrequency(int32_t channel, double requested) {
  const double periods = GetClockFrequency() / requested + 0.5;
  // The on half is the longer one when the period is odd.
  const double longestHalf = std::floor(periods) / 2.0 + 1.0;
  // Zero, negative and NaN requests fail here, as do periods too long for a 32-bit delay. The test
  // must come before the integer casts, which are undefined for such values.
  if (!(requested > 0.0) || !(longestHalf <= static_cast<double>(UINT32_MAX))) {
    SMailBox::Printf(ServerLog, GetName(), mlError,
                     "Channel%d: %g Hz can not be played (the half period must be 1 to %u "
                     "ticks).",
                     channel, requested, UINT32_MAX);
    return -1.0;
  }
  const auto n = static_cast<uint64_t>(std::floor(periods));
  const uint64_t h = n / 2;
  // Halves below the minimum are raised to it, so a very high request plays slower than asked and
  // the returned value shows the real rate.
  const auto on = static_cast<uint32_t>(std::max<uint64_t>(n % 2 ? h + 1 : h, MIN_DELAY_LENGTH));
  const auto off = static_cast<uint32_t>(std::max<uint64_t>(h, MIN_DELAY_LENGTH));
  const uint32_t bit = (uint32_t{1} << channel) & OutputMask();
  int rc = StartProgramming(0);
  if (rc == 0) rc = WriteWord(bit | kOutputsHeld, itContinue, 0, on);
  if (rc == 0) rc = WriteWord(kOutputsHeld, itBranch, 0, off);
  if (rc != 0) {
    SMailBox::Printf(ServerLog, GetName(), mlError, "Channel%d: the board refused the program. %s",
                     channel, LastError().c_str());
    return -1.0;
  }
  EndLoad(true);
  return GetClockFrequency() / (static_cast<double>(on) + off);
}

void SPulseBlasterFrequency::DoCommand(SInputCommand& command, bool /*discard*/) {
  // Commands for a board that is not ready are marked done and dropped.
  if (GetState() <= kStateDeviceError) {
    command.Done = 1;
    return;
  }
  const int32_t code = command.Code;
  if (code == kTrigger || code == kCycles) {
    GetProperty(code)->SetListIndex(command.Value);
  } else if (code >= kFirstChannel && code < kFirstChannel + kChannels) {
    const double played = SetFrequency(code - kFirstChannel, command.Value);
    // The property shows the frequency really played, not the one requested. After a failure it
    // keeps its old value.
    if (played >= 0.0) GetProperty(code)->SetListIndex(played);
  }
}
