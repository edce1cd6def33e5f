/*
 * Holds what a pulse-program compile builds up: symbols found by name, pooled identifiers, a byte
 * buffer of instructions, and the messages and error marks. Operands take two bytes, low byte
 * first, so a jump can be emitted before its target is known and patched afterwards. Faults leave
 * marks or return codes instead of exceptions, so callers have to check them. The free functions
 * at the end turn literal text into numbers without regard to the process locale.
 */
#include "experiment/pp_compile_state.h"

#include "core/c_locale.h"

#include <charconv>
#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

// The pool gets its full size here and is not resized later, so pointers into it and the views
// used as index keys stay valid.
SPPCompileState::SPPCompileState(const std::vector<SPulseCommandEntry>* commands)
    : pulseCommands(commands), pool_(poolSize) {}

// The command table and the scanner pointer are kept. The pool index must be emptied together with
// the fill mark, because its keys view pool bytes that will be overwritten.
void SPPCompileState::Reset() {
  symbols.clear();
  symbolIndex_.clear();
  code.clear();
  poolUsed_ = 0;
  poolIndex_.clear();
  maxDetectArgs = 0;
  arrayLiteral = false;
  declType = 0;
  errorCount = 0;
  syntaxErrors = 0;
  operandOverflow = false;
  messages.clear();
  hasFatal_ = false;
  fatal_.clear();
}

int SPPCompileState::AddSymbol(std::string_view name) {
  const int index = static_cast<int>(symbols.size());
  SPPSymbol& s = symbols.emplace_back();
  s.name.assign(name);
  // A repeated name still gets a new entry, but the index keeps the first one, and that is what
  // FindSymbol returns.
  symbolIndex_.try_emplace(s.name, index);
  return index;
}

int SPPCompileState::DefineSymbol(std::string_view name, int32_t flags) {
  const int index = AddSymbol(name);
  symbols[index].flags = flags;
  return index;
}

int SPPCompileState::FindSymbol(std::string_view name) const {
  auto it = symbolIndex_.find(name);
  return it == symbolIndex_.end() ? -1 : it->second;
}

int SPPCompileState::PoolString(std::string_view text) {
  // Equal names share one pooled copy, so only distinct names use up the pool.
  if (auto it = poolIndex_.find(text); it != poolIndex_.end()) return it->second;
  // The extra 1 is for the terminating zero. In an empty pool of 4096 bytes the longest text
  // accepted has 4094 characters.
  if (poolUsed_ + text.size() + 1 >= poolSize) return -1;
  char* dest = pool_.data() + poolUsed_;
  std::memcpy(dest, text.data(), text.size());
  dest[text.size()] = '\0';
  const int offset = static_cast<int>(poolUsed_);
  poolUsed_ += text.size() + 1;
  // The key must view the pooled copy, since the caller's text may not live as long as the index.
  poolIndex_.emplace(std::string_view(dest, text.size()), offset);
  return offset;
}

void SPPCompileState::EmitInstruction(int opcode, int operand) {
  code.push_back(static_cast<uint8_t>(opcode));
  switch (opcode) {
    case opMovImm: case opLoad: case opStore: case opLoadElement:
    case opJz: case opJnz: case opJp:
      // An operand that does not fit is only flagged. Its low 16 bits are still written, so the
      // instruction keeps its length; 0x1234 becomes the bytes 34 and 12.
      if (operand < 0 || operand > 0xFFFF) operandOverflow = true;
      code.push_back(static_cast<uint8_t>(operand & 0xFF));
      code.push_back(static_cast<uint8_t>((operand >> 8) & 0xFF));
      break;
    default:
      break;
  }
}

// position is that of the operand's low byte, one past its opcode. A word that would not lie
// wholly inside the buffer is ignored.
void SPPCompileState::PatchCodeWord(size_t position, int value) {
  if (position + 1 >= code.size()) return;
  if (value < 0 || value > 0xFFFF) operandOverflow = true;
  code[position] = static_cast<uint8_t>(value & 0xFF);
  code[position + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

int SPPCompileState::FindPulseCommand(std::string_view name) const {
  if (!pulseCommands) return ppCmdUnknown;
  // Numbers from 253 on are DETECT and WAIT: a command there could not be told apart.
  const size_t n = std::min<size_t>(pulseCommands->size(), ppCmdDetect);
  for (size_t i = 0; i < n; ++i)
    if ((*pulseCommands)[i].name == name) return static_cast<int>(i);
  return ppCmdUnknown;
}

// Returns 0 when the call was emitted and 1 when it was refused, in which case the code is
// unchanged. Without a command table the table size is 0, so the table is never read through a
// null pointer.
int SPPCompileState::EmitPulseCall(int command, int count) {
  const int tableSize = pulseCommands ? static_cast<int>(pulseCommands->size()) : 0;
  if (command >= tableSize && command < ppCmdDetect) return 1;
  if (command == ppCmdWait && count > 1) return 1;
  if (command < tableSize && command < ppCmdDetect && count > (*pulseCommands)[command].argLimit)
    return 1;
  // The count travels in one byte; more arguments would be silently lost.
  if (count < 0 || count > 255) return 1;
  code.push_back(opPulse);
  code.push_back(static_cast<uint8_t>(command));
  code.push_back(static_cast<uint8_t>(count));
  return 0;
}

// Numbers the signals from 0 in table order and returns how many there are. Both bits of the mask
// must be set, so an external parameter of another type is passed over. If no signal is declared
// and the name is free, one called "a" is added as number 0.
int SPPCompileState::NumberSignals() {
  int n = 0;
  for (SPPSymbol& s : symbols)
    if ((s.flags & ppSignalDecl) == ppSignalDecl) s.signal = n++;
  if (n == 0 && FindSymbol("a") < 0) {
    const int i = DefineSymbol("a", ppSignalDecl);
    symbols[i].signal = 0;
    n = 1;
  }
  return n;
}

// Gives the base type of the result, without flags, or -1 when the operands do not go together.
// Time may be scaled by a number, but time times time and time divided by time are refused. Two
// integers stay integer, even when divided.
int32_t SPPCompileState::OperationResultType(int32_t left, int operation, int32_t right) {
  if ((left & ppArray) || (right & ppArray)) return -1;
  const int l = left & ppBaseMask, r = right & ppBaseMask;
  const bool num = (l == ppReal || l == ppInt) && (r == ppReal || r == ppInt);
  const int32_t numResult = (l == ppInt && r == ppInt) ? ppInt : ppReal;
  switch (operation) {
    case opAdd: case opSub:
      if (num) return numResult;
      if (l == ppTime && r == ppTime) return ppTime;
      return -1;
    case opMul:
      if (num) return numResult;
      if ((l == ppReal || l == ppInt) && r == ppTime) return ppTime;
      if (l == ppTime && (r == ppReal || r == ppInt)) return ppTime;
      return -1;
    case opDiv:
      if (num) return numResult;
      if (l == ppTime && (r == ppReal || r == ppInt)) return ppTime;
      return -1;
    case opAnd: case opOr:
      return (l == ppBool && r == ppBool) ? ppBool : -1;
    case opLt: case opLe: case opEq: case opNe: case opGe: case opGt:
      if (num || (l == ppTime && r == ppTime)) return ppBool;
      return -1;
    default:
      return -1;
  }
}

int SPPCompileState::CurrentLine() const { return scanner ? scanner->Line() : 0; }

void SPPCompileState::ReportParseError(std::string_view message) {
  ReportParseError(CurrentLine(), message);
}

void SPPCompileState::ReportParseError(int lineNumber, std::string_view message) {
  std::string line = "line ";
  line += std::to_string(lineNumber);
  line += ": ";
  line += message;
  messages.push_back(std::move(line));
  ++errorCount;
}

void SPPCompileState::SetFatal(std::string_view message) {
  // The first fatal message wins; later ones are dropped.
  if (hasFatal_) return;
  hasFatal_ = true;
  fatal_.assign(message);
}

int32_t PPTextToLong(std::string_view digits) {
  // As a 32-bit long conversion: saturates on overflow.
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
    // Checked after each digit, so v stays far below the 64-bit limit. 2147483648 gives
    // 2147483647. Text that does not begin with a digit gives 0.
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(v);
}

double PPTextToDouble(const char* text) { return strtod_l(text, nullptr, CLocale()); }

double ParseNumberWithUnit(const char* text) {
  // Single precision on purpose: time literals keep about seven digits.
  char* end = nullptr;
  float f = strtof_l(text, &end, CLocale());
  if (end == text) return 0.0;
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r' || *end == '\v' ||
         *end == '\f')
    ++end;
  double factor = 1.0;
  // Only the first letter after the number counts, and its case matters: "5 ms" is 0.005, "5 M" is
  // 5000000. Anything else, such as a plain "s", leaves the number unscaled.
  switch (*end) {
    case 'T': factor = 1e12; break;
    case 'G': factor = 1e9; break;
    case 'M': factor = 1e6; break;
    case 'k': factor = 1e3; break;
    case 'm': factor = 1e-3; break;
    case 'u': factor = 1e-6; break;
    case 'n': factor = 1e-9; break;
    case 'p': factor = 1e-12; break;
    default: break;
  }
  // The product is formed in double and rounded to single precision once.
  if (factor != 1.0) f = static_cast<float>(static_cast<double>(f) * factor);
  return static_cast<double>(f);
}
