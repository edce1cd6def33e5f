#pragma once
// Front door of the pulse-program compiler. The server owns one; compiles are
// serialised by its lock and never change the process's current directory.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "experiment/pp_compile_state.h"
#include "experiment/virt_mashine_program.h"

class SCompiler {
public:
  SCompiler();
  ~SCompiler();
  SCompiler(const SCompiler&) = delete;
  SCompiler& operator=(const SCompiler&) = delete;

  // Directory of "errors.txt"; empty means the current directory.
  void SetWorkDir(std::string dir);
  std::string GetWorkDir() const;
  std::string ErrorFilePath() const;

  // The pulse commands of the loaded pulse configuration, in its order; a
  // command's position is its number in the byte code.
  void AddPulseCommand(std::string_view name, int argLimit);
  void ClearPulseCommands();
  size_t PulseCommandCount() const;

  // Compiles the program text (one entry per line) into program. Returns the
  // number of errors, 0 for success; an empty text returns 1 and changes nothing.
  // Throws SError when "errors.txt" cannot be written (program unchanged).
  // messages, when given, gets this compile's messages: LastMessages may be
  // another thread's compile by the time it is asked.
  int Compile(const std::vector<std::string>& programText, SVirtMashineProgram& program,
              std::vector<std::string>* messages = nullptr);

  // The "line %d: %s" messages of the last compile, in order.
  std::vector<std::string> LastMessages() const;

private:
  mutable std::recursive_mutex lock_;
  std::string workDir_;
  std::vector<SPulseCommandEntry> pulseCommands_;
  std::vector<std::string> lastMessages_;
};

// A compile's messages as they are logged and shown: the first
// kReportedCompileMessages that are not blank, then one line with how many
// more there were; "errors.txt" keeps them all. A program of thousands of bad
// lines (a peer may send one) so costs the log and every window a few lines.
inline constexpr std::size_t kReportedCompileMessages = 20;
std::vector<std::string> CompileReport(const std::vector<std::string>& messages);

struct SMessage;
// The line that ends every compile ("Program compiled", "Compilation failed"):
// the answer to whoever asked, so no allowance of the asker's lines holds it.
bool IsCompileOutcome(const SMessage& message);

// The pipeline under SCompiler::Compile, for all that compiles a text: the
// predefined "triggers" symbol, the parse, and the number of errors (the
// parser's result plus both error counters; 0 for success).
int CompileProgramText(SPPCompileState& state, std::string_view text);
