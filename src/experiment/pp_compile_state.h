#pragma once
// Compile-time state of one pulse-program compile: symbol table, identifier
// pool, code buffer, counters and messages. Every compile owns its own state,
// so scanner and parser keep nothing process-wide.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

// Type word of symbol entries, parser values and program records.
enum : int32_t {
  ppReal = 0,
  ppInt = 1,
  ppTime = 2,
  ppBool = 3,
  ppSignal = 4,        // a signal, or a text naming one ("string" in listings)
  ppBaseMask = 0x7,
  ppArray = 0x8,
  ppExternal = 0x10,   // declared in the argument list
  ppConstant = 0x100,  // never assigned by the program
  ppLiteral = 0x200,   // written in the program text ("static")
  ppSignalDecl = 0x14  // both bits set: a signal declaration
};

// Token codes shared by scanner and parser (single characters use their own code).
enum SPPToken : int {
  ppTokEnd = 0,
  ppTokIDENT = 258, ppTokLEFT_PAREN, ppTokRIGHT_PAREN, ppTokLEFT_BRACKET, ppTokRIGHT_BRACKET,
  ppTokCOMMA, ppTokQVINTEGER, ppTokQVBOOLEAN, ppTokQVREAL, ppTokQVTIME, ppTokDCONST,
  ppTokQVSIGNAL, ppTokEXTERN, ppTokLITERAL_REAL, ppTokLITERAL_INT, ppTokLITERAL_TIME,
  ppTokLITERAL_BOOL, ppTokLITERAL_STRING, ppTokCHANNEL, ppTokPARALLEL, ppTokASM, ppTokIF,
  ppTokEND, ppTokELSE, ppTokREPEAT, ppTokGT_OP, ppTokLT_OP, ppTokNE_OP, ppTokEQ_OP,
  ppTokGE_OP, ppTokLE_OP, ppTokADDRESS_OP, ppTokAND_OP, ppTokOR_OP, ppTokNOT_OP,
  ppTokASSIGN, ppTokUMINUS, ppTokWAIT, ppTokDETECT, ppTokANYCHAR
};

// Opcodes of the compiled program.
enum SPPOpcode : uint8_t {
  opNop = 0, opAdd, opSub, opMul, opDiv, opIDiv, opInv, opAnd, opOr, opLt, opLe, opEq,
  opNe, opGe, opGt, opNot, opMovImm, opLoad, opStore, opLoadElement, opPush, opPop,
  opJz, opJnz, opJp, opParallelBegin, opParallelEnd, opPulse
};

constexpr int ppCmdDetect = 253;
constexpr int ppCmdWait = 254;
constexpr int ppCmdUnknown = 255;

struct SPPSymbol {
  int32_t flags = 0;
  std::string name;
  double value = 0.0;
  int32_t signal = 0;
};

struct SPulseCommandEntry {
  std::string name;
  int argLimit = 0;
};

// The value every grammar symbol carries: the 32-bit word of the language
// (type word, operation code, count, pooled name or literal entry) and, for
// expressions, the entry of the literal the expression consists of (-1 when
// it is not a plain, possibly bracketed or negated, literal).
struct SPPValue {
  int32_t v;
  int32_t lit;
};

// Where a token or a grammar symbol stands in the program text (lines 1-based;
// the parser computes a symbol's span from its parts).
struct SPPLocation {
  int first_line = 1;
  int first_column = 1;
  int last_line = 1;
  int last_column = 1;
};
static_assert(std::is_trivially_copyable_v<SPPLocation>, "the parser copies its location stack");

class SPPScanner;

class SPPCompileState {
public:
  static constexpr size_t poolSize = 4096;

  explicit SPPCompileState(const std::vector<SPulseCommandEntry>* commands = nullptr);
  SPPCompileState(const SPPCompileState&) = delete;
  SPPCompileState& operator=(const SPPCompileState&) = delete;

  void Reset();

  // Symbol table.
  int AddSymbol(std::string_view name);
  int DefineSymbol(std::string_view name, int32_t flags);
  int FindSymbol(std::string_view name) const;

  // Identifier pool: offset of the pooled copy, -1 when the pool is full.
  int PoolString(std::string_view text);
  const char* PooledName(int offset) const { return pool_.data() + offset; }

  // Code buffer.
  void EmitInstruction(int opcode, int operand = 0);
  void PatchCodeWord(size_t position, int value);
  int EmitPulseCall(int command, int count);
  int FindPulseCommand(std::string_view name) const;

  int NumberSignals();
  static int32_t OperationResultType(int32_t left, int operation, int32_t right);

  // Messages "line %d: %s", counted. The line is that of the token where the
  // fault was found; without one given, the line of the last token read.
  void ReportParseError(int line, std::string_view message);
  void ReportParseError(std::string_view message);
  int CurrentLine() const;

  // Ends the compile: the scanner returns end of input from now on.
  void SetFatal(std::string_view message);
  bool HasFatal() const { return hasFatal_; }
  const std::string& FatalMessage() const { return fatal_; }

  std::vector<SPPSymbol> symbols;
  std::vector<uint8_t> code;
  int maxDetectArgs = 0;
  bool arrayLiteral = false;
  int32_t declType = 0;
  int errorCount = 0;
  int syntaxErrors = 0;
  bool operandOverflow = false;
  std::vector<std::string> messages;
  const std::vector<SPulseCommandEntry>* pulseCommands = nullptr;
  const SPPScanner* scanner = nullptr;

private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, int, NameHash, std::equal_to<>> symbolIndex_;  // first entry of each name
  std::vector<char> pool_;
  size_t poolUsed_ = 0;
  std::unordered_map<std::string_view, int> poolIndex_;
  bool hasFatal_ = false;
  std::string fatal_;
};

// Scanner over an in-memory program text (one per compile).
class SPPScanner {
public:
  SPPScanner(SPPCompileState& state, std::string_view text);
  ~SPPScanner();
  SPPScanner(const SPPScanner&) = delete;
  SPPScanner& operator=(const SPPScanner&) = delete;

  // Next token code (0 at the end of input); sets *value for identifiers and
  // literals and *location (when given) to the token's line. The end of input
  // stands on the line of the last token, not past the text's last line end.
  int Next(SPPValue* value, SPPLocation* location = nullptr);
  // Line of the last token returned (1 before the first).
  int Line() const { return tokenLine_; }

private:
  SPPCompileState& state_;
  void* scanner_ = nullptr;
  int tokenLine_ = 1;
};

// Parses the whole text into the state: 0 accepted (semantic errors may have
// been reported), 1 when error recovery gave up, 2 on parser stack overflow.
int ParseProgram(SPPCompileState& state, std::string_view text);

// Conversions the scanner uses for literal values (locale-independent).
int32_t PPTextToLong(std::string_view digits);
double PPTextToDouble(const char* text);
double ParseNumberWithUnit(const char* text);
