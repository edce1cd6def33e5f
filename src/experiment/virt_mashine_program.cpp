/*
 * Holds a compiled pulse program as a symbol table and byte code, lists it as text and runs it on
 * a small stack machine. LoadFromCompiler replaces both tables and drops the signal names, so
 * CollectSignalNames has to follow it before FindSignal or DetectArgument can find a signal.
 * Execute works with one accumulator and a stack, hands pulse commands to the handler and returns
 * the time cursor. Stores go into the symbol table itself, so values outlast a run and the next
 * one starts from them.
 */
#include "experiment/virt_mashine_program.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/axis.h"
#include "core/error.h"
#include "core/variable.h"
#include "core/units.h"
#include "experiment/pp_compile_state.h"

namespace {

void AppendPadded(std::string& out, long value, int width) {
  std::string s = std::to_string(value);
  if (static_cast<int>(s.size()) < width) out.append(width - s.size(), ' ');
  out += s;
}

bool HasOperand(uint8_t op) {
  // Instructions with an operand take 3 bytes, the others 1. Execute and ListInstruction both step
  // by this test, so an opcode missing here would have its operand bytes read as instructions.
  return (op >= opMovImm && op <= opLoadElement) || (op >= opJz && op <= opJp) || op == opPulse;
}

const char* FixedText(uint8_t op) {
  // Indexed by opcode. The null entries keep the place of instructions ListInstruction writes out
  // itself, so the later texts stay at their numbers.
  static const char* const texts[] = {
      "nop",
      "add ax, stack; pop stack",
      "sub ax, stack; pop stack",
      "mul ax, stack; pop stack",
      "div ax, stack; pop stack",
      "idiv ax, stack; pop stack",
      "inv ax",
      "and ax, stack; pop stack",
      "or ax, stack; pop stack",
      "lt ax, stack; pop stack",
      "le ax, stack; pop stack",
      "eq ax, stack; pop stack",
      "ne ax, stack; pop stack",
      "ge ax, stack; pop stack",
      "gt ax, stack; pop stack",
      "not ax",
      nullptr, nullptr, nullptr, nullptr,
      "push ax",
      "pop  ax",
      nullptr, nullptr, nullptr,
      "parallel begin",
      "end of parallell",
  };
  return op < sizeof texts / sizeof texts[0] ? texts[op] : nullptr;
}

[[noreturn]] void RunError(std::string message) { throw SError(std::move(message)); }

[[noreturn]] void BadInstruction(size_t position, int opcode) {
  RunError("Mistake in the Interpreter, idxCmd = " + std::to_string(position) + " code" +
           std::to_string(opcode));
}

[[noreturn]] void NotFinite() {
  RunError("Interpretor. Infinite or undefined value in a condition or a repeat count.");
}

}  // namespace

void SVirtMashineProgram::Clear() {
  data.clear();
  code.clear();
  signalNames.clear();
}

void SVirtMashineProgram::LoadFromCompiler(const SPPCompileState& state) {
  Clear();
  data.reserve(state.symbols.size());
  for (const SPPSymbol& s : state.symbols) data.push_back(SProgramData{s.name, s.flags, s.value});
  code = state.code;
  maxDetectArgs = state.maxDetectArgs;
}

int SVirtMashineProgram::FindSignal(std::string_view text) const {
  // Skips a sign; a name may begin with a letter or "_", as every identifier.
  auto starts = [](char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '_'; };
  size_t i = 0;
  while (i < text.size() && !starts(text[i])) ++i;
  if (i == text.size()) return -1;
  text.remove_prefix(i);
  // The position in signalNames is the signal's index, so it follows the order of the symbol
  // table.
  for (size_t k = 0; k < signalNames.size(); ++k)
    if (signalNames[k] == text) return static_cast<int>(k);
  return -1;
}

SVirtMashineProgram::SDetectSlot SVirtMashineProgram::DetectArgument(double entryIndex) const {
  // Written as a negated range so that NaN fails too. A fraction is cut off below, so 3.7 means
  // entry 3.
  if (!(entryIndex >= 0.0 && entryIndex < static_cast<double>(data.size())))
    RunError("Interpretor. Wrong address.");
  const SProgramData& d = data[static_cast<size_t>(entryIndex)];
  // A text literal carries its sign as value; a signal named directly has no
  // sign of its own (its value is 0) and is taken as it is.
  const double sign = (d.flags & ppSignalDecl) == ppSignalDecl ? 1.0 : d.value;
  return SDetectSlot{sign, FindSignal(d.name)};
}

int SVirtMashineProgram::FindData(std::string_view name) const {
  for (size_t i = 0; i < data.size(); ++i)
    if (data[i].name == name) return static_cast<int>(i);
  return -1;
}

int32_t SVirtMashineProgram::ExternParamIndex(int32_t flags) {
  // 0 means the symbol is not bound, and BindExternVariables skips it; external symbols of types
  // not listed below end there too.
  if (!(flags & ppExternal)) return 0;
  switch (flags & ppBaseMask) {
    case ppInt:
    case ppBool: return -4;
    case ppTime: return -2;
    default: return 0;
  }
}

void SVirtMashineProgram::BindExternVariables(SAxis& axis, int32_t deviceIndex) {
  for (const SProgramData& d : data) {
    const int32_t paramIndex = ExternParamIndex(d.flags);
    if (paramIndex == 0) continue;
    if (SVariable* v = axis.CreateVariable(d.name, 1)) {
      v->SetSource("Program");
      v->Bind(deviceIndex, paramIndex);
    }
  }
}

void SVirtMashineProgram::CollectSignalNames(SAxis& axis) {
  signalNames.clear();
  for (const SProgramData& d : data) {
    if ((d.flags & ppSignalDecl) != ppSignalDecl) continue;
    axis.CreateVariable(d.name, 0);
    signalNames.push_back(d.name);
  }
}

std::string SVirtMashineProgram::ListData(size_t index) const {
  std::string out;
  AppendPadded(out, static_cast<long>(index), 3);
  out += ": ";
  if (index >= data.size()) return out;
  const SProgramData& d = data[index];
  const int32_t f = d.flags;
  const std::string shown = ((f & 0xF00) == ppLiteral && !(f & ppArray) && !(f & ppSignal))
                                ? FormatGeneral(d.value)
                                : d.name;
  out += shown;
  if (shown.size() < 14) out.append(14 - shown.size(), ' ');
  out += '(';
  if ((f & 0xF00) == ppConstant) out += "const,";
  if ((f & 0xF0) == ppExternal) out += "ext,";
  static const char* const names[] = {"real", "int", "time", "bool", "string"};
  const int low = f & 0xF;
  if (low <= 4) {
    out += names[low];
  } else if (low >= 8 && low <= 12) {
    out += names[low - 8];
    out += '[';
    // For an array the value field holds the element count: an int array with a value of 4 is
    // listed as int[4]. The bound keeps the cast to long long in range, where overflow would be
    // undefined.
    const double count = std::trunc(d.value);
    out += (std::isfinite(count) && std::fabs(count) < 1e18)
               ? std::to_string(static_cast<long long>(count))
               : FormatGeneral(count);
    out += ']';
  }
  out += ')';
  return out;
}

std::string SVirtMashineProgram::ListInstruction(size_t& position) const {
  std::string out;
  AppendPadded(out, static_cast<long>(position), 3);
  out += ": ";
  if (position >= code.size()) {
    ++position;
    return out;
  }
  const uint8_t op = code[position];
  // A truncated instruction reads its missing bytes as 0, so a listing does not run past the code.
  auto byteAt = [&](size_t p) -> unsigned { return p < code.size() ? code[p] : 0u; };
  const unsigned b1 = byteAt(position + 1), b2 = byteAt(position + 2);
  // Low byte first: 44 and 1 make 300.
  const unsigned word = b1 | (b2 << 8);
  auto entryText = [&](unsigned n) -> std::string {
    if (n >= data.size()) return {};
    const SProgramData& d = data[n];
    if ((d.flags & 0xF00) == ppLiteral && !(d.flags & ppArray)) return FormatGeneral(d.value);
    return d.name;
  };
  switch (op) {
    case opMovImm: out += "mov ax, " + std::to_string(word); break;
    case opLoad: out += "mov ax, [" + entryText(word) + "]"; break;
    case opStore: out += "mov [" + entryText(word) + "], ax"; break;
    case opLoadElement: out += "mov ax, [[" + entryText(word) + "]+stack]; pop stack"; break;
    case opJz: out += "jz " + std::to_string(word); break;
    case opJnz: out += "jnz " + std::to_string(word); break;
    case opJp: out += "jp " + std::to_string(word); break;
    case opPulse:
      out += "pulse " + std::to_string(b1) + ", " + std::to_string(b2) + " args";
      break;
    default:
      if (const char* t = FixedText(op)) out += t;
      else out += "unknown " + std::to_string(op);
      break;
  }
  // Listing depends on this step, as its loop has no increment of its own.
  position += HasOperand(op) ? 3 : 1;
  return out;
}

std::vector<std::string> SVirtMashineProgram::Listing() const {
  std::vector<std::string> lines;
  lines.reserve(data.size() + code.size() / 2 + 2);
  lines.emplace_back("Data");
  for (size_t i = 0; i < data.size(); ++i) lines.push_back(ListData(i));
  lines.emplace_back("Code");
  for (size_t p = 0; p < code.size();) lines.push_back(ListInstruction(p));
  return lines;
}

double SVirtMashineProgram::Execute(SPulseCallHandler* handler, double timeCursor) {
  std::array<double, stackSize> stack;
  int sp = 0;  // number of values on the stack
  double acc = 0.0;
  const uint8_t* const c = code.data();
  const size_t size = code.size();
  const size_t dataSize = data.size();
  size_t pc = 0;

  auto push = [&](double v) {
    if (sp >= stackSize) RunError("Interpretor. Stack overflow.");
    stack[sp++] = v;
  };
  auto pop = [&]() -> double {
    if (sp <= 0) RunError("Interpretor. Stack underflow.");
    return stack[--sp];
  };
  auto entry = [&](size_t n) -> SProgramData& {
    if (n >= dataSize) RunError("Interpretor. Wrong address.");
    return data[n];
  };

  while (pc < size) {
    // Errors, backward jumps and pulse operands need the start of the instruction, which pc has
    // left by then.
    const size_t at = pc;
    const uint8_t op = c[pc];
    unsigned word = 0;
    if (HasOperand(op)) {
      if (pc + 2 >= size) BadInstruction(at, op);
      word = c[pc + 1] | (static_cast<unsigned>(c[pc + 2]) << 8);
      pc += 3;
    } else {
      ++pc;
    }
    switch (op) {
      case opNop: break;
      case opAdd: acc = pop() + acc; break;
      // The left operand was pushed first and the right one is in the accumulator, so order
      // matters here and in the comparisons.
      case opSub: acc = pop() - acc; break;
      case opMul: acc = pop() * acc; break;
      // Division by zero raises no error here; an infinity or NaN is caught when a conditional
      // jump tests it.
      case opDiv: acc = pop() / acc; break;
      // Rounds to the nearest integer instead of truncating: 7 by 2 gives 4, and -7 by 2 gives -3.
      case opIDiv: acc = std::floor(pop() / acc + 0.5); break;
      case opInv: acc = -acc; break;
      // And and Or take exactly 1 as true, so 2 And 1 gives 0.
      case opAnd: { const double t = pop(); acc = (t == 1.0 && acc == 1.0) ? 1.0 : 0.0; break; }
      case opOr: { const double t = pop(); acc = (t == 1.0 || acc == 1.0) ? 1.0 : 0.0; break; }
      case opLt: acc = pop() < acc ? 1.0 : 0.0; break;
      case opLe: acc = pop() <= acc ? 1.0 : 0.0; break;
      case opEq: acc = pop() == acc ? 1.0 : 0.0; break;
      case opNe: acc = pop() != acc ? 1.0 : 0.0; break;
      case opGe: acc = pop() >= acc ? 1.0 : 0.0; break;
      case opGt: acc = pop() > acc ? 1.0 : 0.0; break;
      case opNot: acc = acc > 0.5 ? 0.0 : 1.0; break;
      case opMovImm: acc = static_cast<double>(word); break;
      case opLoad: acc = entry(word).value; break;
      case opStore: {
        SProgramData& d = entry(word);
        // The declared type shapes the value: 2.5 becomes 3 in an int, and -1 becomes 1 in a bool.
        switch (d.flags & 0xF) {
          case ppInt: d.value = std::floor(acc + 0.5); break;
          case ppBool: d.value = std::fabs(acc) > 0.5 ? 1.0 : 0.0; break;
          default: d.value = acc; break;
        }
        break;
      }
      case opLoadElement: {
        const SProgramData& a = entry(word);
        // An array's entry holds its count and the elements follow it, numbered from 1. With a
        // 3-element array at entry 10, index 2 gives i = 1 and loads entry 12; index 0 wraps to
        // 0xFFFFFFFF and fails the count test.
        const double t = std::trunc(pop() - 1.0);
        uint32_t i;
        // NaN and values out of range are given the largest index, since casting them could be
        // undefined.
        if (!(t > -2147483649.0 && t < 4294967296.0)) i = 0xFFFFFFFFu;
        else i = static_cast<uint32_t>(static_cast<int64_t>(t));
        const double rounded = std::floor(a.value + 0.5);
        const int64_t count = (rounded > 0 && rounded < 9e18) ? static_cast<int64_t>(rounded) : 0;
        if (static_cast<int64_t>(i) >= count)
          RunError("Interpretor. Element " + std::to_string(static_cast<int32_t>(i + 1)) +
                   " does not present in array " + a.name);
        acc = entry(static_cast<size_t>(word) + i + 1).value;
        break;
      }
      case opPush: push(acc); break;
      case opPop: acc = pop(); break;
      // An infinite or undefined count (a division by zero) would never run down.
      case opJz:
        if (!std::isfinite(acc)) NotFinite();
        // Targets are absolute byte positions; one at or past the end finishes the program.
        if (acc < 0.5) pc = word;
        break;
      case opJnz:
        if (!std::isfinite(acc)) NotFinite();
        if (acc >= 0.5) pc = word;
        break;
      case opJp:
        // A jump to its own place or backward closes a loop, so the handler is polled once a
        // round.
        if (word <= at && handler) handler->Poll();
        pc = word;
        break;
      // The saved cursor shares the stack with the operands, so code between begin and end has to
      // leave the stack as it found it, or the end restores a wrong value.
      case opParallelBegin: push(timeCursor); break;
      case opParallelEnd: timeCursor = pop(); break;
      case opPulse: {
        const int command = c[at + 1], count = c[at + 2];
        if (count > sp) RunError("Interpretor. Stack underflow.");
        // The arguments are still on the stack during the call, in the order they were pushed; the
        // pointer is good only until the handler returns.
        if (handler) handler->PulseCall(command, count, stack.data() + (sp - count), timeCursor);
        sp -= count;
        break;
      }
      default:
        BadInstruction(at, op);
    }
  }
  return timeCursor;
}
