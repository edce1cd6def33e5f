#include "experiment/compiler.h"

#include "experiment/experiment.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.h"
#include "core/mail_box.h"

namespace {
const char* const kSource = "SCompiler";
const char* const kErrorFile = "errors.txt";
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

void SCompiler::WriteErrorFile(const std::string& path, const std::vector<std::string>& messages) {
  // Written whole to a private temporary name beside it, then renamed over it.
  const std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  std::string temp = (dir.empty() ? std::string(".") : dir.string()) + "/.errors.txt.XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) throw SError("Can't open the error stream " + path);
  ::fchmod(fd, 0644);  // readable like any other file, not private as mkstemp makes it
  std::string text;
  for (const std::string& m : messages) {
    text += m;
    text += '\n';
  }
  bool ok = true;
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (ok && std::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    std::remove(temp.c_str());
    throw SError("Can't open the error stream " + path);
  }
}

int SCompiler::Compile(const std::vector<std::string>& programText, SVirtMashineProgram& program) {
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
    state.DefineSymbol("triggers", ppConstant | ppInt);
    const int result = ParseProgram(state, text);
    errors = result + state.errorCount + state.syntaxErrors;
    WriteErrorFile(path, state.messages);
    program.LoadFromCompiler(state);
    lastMessages_ = state.messages;
    messages = std::move(state.messages);
    SMailBox* log = ServerLog;
    if (log && log->Accepts(kSource, mlDetail)) listing = program.Listing();
  }

  // Logged after the lock, from the messages kept in memory.
  SMailBox* log = ServerLog;
  for (const std::string& line : listing) SMailBox::Print(log, kSource, mlDetail, line);
  for (const std::string& m : messages)
    if (m.find_first_not_of(" \t\r") != std::string::npos) SMailBox::Print(log, kSource, mlError, m);
  if (errors != 0)
    SMailBox::Print(log, kSource, mlError, "Compilation failed");
  else
    SMailBox::Print(log, kSource, mlNotice, "Program compiled");
  return errors;
}

int SCompiler::Compile(SExperiment& experiment) {
  return Compile(experiment.programText, experiment.program);
}
