/*
 * Compiles pulse-program text into a program object and reports what the parser found. A compile
 * joins the lines, parses them against the registered pulse commands, writes the messages to an
 * error file and then loads the program, all under one lock that also guards the work directory,
 * the command table and the kept messages. Logging comes after the lock is released and works on
 * local copies.
 */
#include "experiment/compiler.h"

#include <filesystem>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/mail_box.h"

namespace {
const char* const kSource = "SCompiler";
const char* const kErrorFile = "errors.txt";
const char* const kCompiledLine = "Program compiled";
const char* const kFailedLine = "Compilation failed";
}  // namespace

SCompiler::SCompiler() = default;

SCompiler::~SCompiler() { ClearPulseCommands(); }

void SCompiler::SetWorkDir(std::string dir) {
  std::lock_guard guard(lock_);
  workDir_ = std::move(dir);
}

std::string SCompiler::GetWorkDir() const {
  std::lock_guard guard(lock_);
  return workDir_;
}

// Takes lock_ again while Compile holds it, which works only because the mutex is recursive.
// Backslashes are turned so that a stored "lab\day" also splits into folders where "/" is the only
// separator.
std::string SCompiler::ErrorFilePath() const {
  std::lock_guard guard(lock_);
  if (workDir_.empty()) return kErrorFile;
  std::string dir = workDir_;
  for (char& ch : dir)
    if (ch == '\\') ch = '/';
  return (std::filesystem::path(dir) / kErrorFile).string();
}

void SCompiler::AddPulseCommand(std::string_view name, int argLimit) {
  std::lock_guard guard(lock_);
  pulseCommands_.push_back(SPulseCommandEntry{std::string(name), argLimit});
}

void SCompiler::ClearPulseCommands() {
  std::lock_guard guard(lock_);
  pulseCommands_.clear();
}

size_t SCompiler::PulseCommandCount() const {
  std::lock_guard guard(lock_);
  return pulseCommands_.size();
}

std::vector<std::string> SCompiler::LastMessages() const {
  std::lock_guard guard(lock_);
  return lastMessages_;
}

namespace {

void WriteErrorFile(const std::string& path, const std::vector<std::string>& messages) {
  std::string text;
  for (const std::string& m : messages) {
    text += m;
    text += '\n';
  }
  // A diagnostic copy, rewritten by every compile: atomic, but no compile
  // waits for the disk to take it.
  if (!WriteFileAtomically(path, text, nullptr, false))
    throw SError("Can't open the error stream " + path);
}

}  // namespace

bool IsCompileOutcome(const SMessage& message) {
  return message.Source == kSource &&
         (message.Text == kCompiledLine || message.Text == kFailedLine);
}

std::vector<std::string> CompileReport(const std::vector<std::string>& messages) {
  std::vector<std::string> report;
  std::size_t more = 0;
  for (const std::string& m : messages) {
    if (m.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (report.size() < kReportedCompileMessages)
      report.push_back(m);
    else
      ++more;
  }
  // With 25 messages that are not blank, 20 are kept and the last line says 5 more, 25 in all. The
  // sum is formed before that line itself is added to report.
  if (more > 0)
    report.push_back("... and " + std::to_string(more) + " more compiler messages (" +
                     std::to_string(report.size() + more) + " in all, in errors.txt).");
  return report;
}

int CompileProgramText(SPPCompileState& state, std::string_view text) {
  // Defined ahead of the parse, so the program text can refer to it.
  state.DefineSymbol("triggers", ppConstant | ppInt);
  const int result = ParseProgram(state, text);
  return result + state.errorCount + state.syntaxErrors;
}

int SCompiler::Compile(const std::vector<std::string>& programText, SVirtMashineProgram& program,
                       std::vector<std::string>* told) {
  if (programText.empty()) return 1;

  std::string text;
  size_t total = 0;
  for (const std::string& line : programText) total += line.size() + 1;
  text.reserve(total);
  for (const std::string& line : programText) {
    text += line;
    text += '\n';
  }

  std::vector<std::string> messages;
  std::vector<std::string> listing;
  int errors = 0;
  {
    std::lock_guard guard(lock_);
    const std::string path = ErrorFilePath();
    SPPCompileState state(&pulseCommands_);
    errors = CompileProgramText(state, text);
    // Comes before anything is stored: when it throws, lastMessages_ also stays that of the
    // earlier compile.
    WriteErrorFile(path, state.messages);
    // Runs with errors too, so a caller must go by the returned count and not by the program
    // having been loaded.
    program.LoadFromCompiler(state);
    // Copied before the move in the next line takes the messages out of state.
    lastMessages_ = state.messages;
    messages = std::move(state.messages);
    SMailBox* log = ServerLog;
    if (log && log->Accepts(kSource, mlDetail)) listing = program.Listing();
  }

  // Logged after the lock, from the messages kept in memory.
  SMailBox* log = ServerLog;
  for (const std::string& line : listing) SMailBox::Print(log, kSource, mlDetail, line);
  for (const std::string& m : CompileReport(messages)) SMailBox::Print(log, kSource, mlError, m);
  if (told) *told = std::move(messages);
  if (errors != 0)
    SMailBox::Print(log, kSource, mlError, kFailedLine);
  else
    SMailBox::Print(log, kSource, mlNotice, kCompiledLine);
  return errors;
}
