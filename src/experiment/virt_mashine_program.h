#pragma once
// The compiled pulse program: program data, signal names and the byte code of
// a small stack machine with one accumulator, with its listing and interpreter.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>


class SAxis;
class SPPCompileState;

struct SProgramData {
  std::string name;
  int32_t flags = 0;  // type word
  double value = 0.0;
};

// Receives the pulse calls (instruction 27) of a running program.
class SPulseCallHandler {
public:
  virtual ~SPulseCallHandler() = default;
  // command: 0-252 a pulse command of the configuration, 253 DETECT, 254 WAIT.
  // args: the count arguments, first argument first. The handler may move the
  // time cursor; the arguments are removed from the stack afterwards.
  virtual void PulseCall(int command, int count, const double* args, double& timeCursor) = 0;
  // Called on every jump back (each pass of a loop), so that a program with a
  // huge repeat count can still be stopped: the handler may throw to end the run.
  virtual void Poll() {}
};

class SVirtMashineProgram {
public:
  static constexpr int stackSize = 200;

  int32_t maxDetectArgs = 0;
  std::vector<SProgramData> data;
  std::vector<std::string> signalNames;
  std::vector<uint8_t> code;

  void Clear();
  void LoadFromCompiler(const SPPCompileState& state);

  // Index of the signal the text names (a sign or other characters before the
  // first letter or "_" are skipped), -1 when none.
  int FindSignal(std::string_view text) const;
  // A DETECT argument (an entry index): the sign from the entry's value (+1 for
  // a signal declaration itself) and the signal number by the entry's name. Throws "Interpretor. Wrong address."
  // for an index outside the data.
  struct SDetectSlot {
    double sign;
    int signal;
  };
  SDetectSlot DetectArgument(double entryIndex) const;

  // Index of the first entry with that name, -1 when none.
  int FindData(std::string_view name) const;

  // Parameter index a program variable of this type word is bound with: -4
  // for an external int or bool, -2 for an external time, 0 for entries that
  // get no variable (external real arguments among them).
  static int32_t ExternParamIndex(int32_t flags);

  // For every external int, time or bool entry: a parameter variable (kind 1)
  // of its name on the axis, source "Program", bound to deviceIndex (the
  // runner passes -2) with its type code.
  void BindExternVariables(SAxis& axis, int32_t deviceIndex);

  // Fills signalNames with the signal declarations in entry order and makes a
  // plain variable (kind 0) of each on the axis. A signal's number is its
  // position here, so every signal is listed even if no variable was made.
  void CollectSignalNames(SAxis& axis);

  std::string ListData(size_t index) const;
  // One line for the instruction at position; position moves past it.
  std::string ListInstruction(size_t& position) const;
  // The whole listing as the compiler logs it: "Data", entries, "Code", instructions.
  std::vector<std::string> Listing() const;

  // Runs the byte code from its start. Returns the time cursor at the end.
  // Run errors throw SError with the interpreter's message.
  double Execute(SPulseCallHandler* handler, double timeCursor = 0.0);
};
