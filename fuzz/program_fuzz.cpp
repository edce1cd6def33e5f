// Pulse programs through scanner, parser and code generation, then the
// listing and the interpreter with a step budget.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <vector>

#include "core/error.h"
#include "experiment/pp_compile_state.h"
#include "experiment/virt_mashine_program.h"

namespace {
constexpr size_t kProgramMaxInput = 8 * 1024;
constexpr int kMaxLoopPasses = 20000;
constexpr int kMaxPulseCalls = 20000;
constexpr std::string_view kProgramName = "program";

const std::vector<SPulseCommandEntry> kCommands = {{"pulse", 3}, {"pi2", 1}, {"scope", 0}};

// Counts the run's steps and ends it when the budget is spent.
class SBudgetHandler : public SPulseCallHandler {
public:
  void PulseCall(int command, int count, const double* args, double& timeCursor) override {
    if (++calls_ > kMaxPulseCalls) throw SError("fuzz: pulse call budget spent");
    FUZZ_CHECK(kProgramName, command >= 0 && command <= ppCmdWait);
    FUZZ_CHECK(kProgramName, count >= 0);
    if (count > 0 && command != ppCmdDetect) timeCursor += args[0];
  }
  void Poll() override {
    if (++passes_ > kMaxLoopPasses) throw SError("fuzz: step budget spent");
  }

private:
  int calls_ = 0;
  int passes_ = 0;
};
}  // namespace

int FuzzProgram(const uint8_t* data, size_t size) {
  if (size > kProgramMaxInput) return 0;
  SPPCompileState state(&kCommands);
  state.DefineSymbol("triggers", ppConstant | ppInt);
  const int result = ParseProgram(state, FuzzText(data, size));
  FUZZ_CHECK(kProgramName, result >= 0 && result <= 2);
  const int errors = result + state.errorCount + state.syntaxErrors;
  FUZZ_CHECK(kProgramName, (errors > 0) == !state.messages.empty());
  for (const std::string& m : state.messages) FUZZ_CHECK(kProgramName, m.rfind("line ", 0) == 0);

  SVirtMashineProgram program;
  program.LoadFromCompiler(state);
  size_t pos = 0;
  while (pos < program.code.size()) program.ListInstruction(pos);
  for (size_t i = 0; i < program.data.size(); ++i) program.ListData(i);
  if (errors != 0) return 0;
  FUZZ_CHECK(kProgramName, pos == program.code.size());

  SBudgetHandler handler;
  try {
    program.Execute(&handler);
  } catch (const SError& e) {
    // Run errors and the spent budget end a run; code the compiler accepted
    // is well formed.
    const std::string_view m = e.what();
    FUZZ_CHECK(kProgramName, m.find("Mistake in the Interpreter") == std::string_view::npos);
    FUZZ_CHECK(kProgramName, m.find("Stack underflow") == std::string_view::npos);
  }
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("program", FuzzProgram);
