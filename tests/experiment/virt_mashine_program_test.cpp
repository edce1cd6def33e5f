/*
 * Compiles short program texts, runs them on the virtual machine and checks what they leave
 * behind. Results are read from the program's data table by name, or from a Recorder that the
 * machine calls for each pulse command. Signal names must be collected or set before signals are
 * looked up. Some tests fill the code bytes by hand to reach run errors and listings directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/axis.h"
#include "core/parameter.h"

#include "core/error.h"
#include "pp_test_util.h"

namespace {

// The one extra pulse command these programs may use. It reaches the handler as command 0, which
// is its position in this table.
const std::vector<SPulseCommandEntry> kProgramCommands = {{"cmd", 3}};

// Records pulse calls; WAIT moves the time cursor by its argument.
struct Recorder : SPulseCallHandler {
  // The field named at holds the time cursor as it was when the command arrived.
  struct Call {
    int command;
    std::vector<double> args;
    double at;
  };
  std::vector<Call> calls;
  void PulseCall(int command, int count, const double* args, double& timeCursor) override {
    // Stored before a WAIT moves the cursor, so a wait of 20 ns at time 0 is recorded at 0 and the
    // next command at 20 ns. The arguments are copied into the record.
    calls.push_back(Call{command, std::vector<double>(args, args + count), timeCursor});
    if (command == ppCmdWait) timeCursor += args[0];
  }
};

SVirtMashineProgram Compiled(const std::string& text) {
  SPPParsed p = ParseText(text, &kProgramCommands);
  // EXPECT is used because the ASSERT macros of GoogleTest need a function that returns void. A
  // text with errors is therefore reported, but the test goes on with whatever program came out.
  EXPECT_EQ(p.errors, 0) << text << "\n" << (p.messages.empty() ? "" : p.messages[0]);
  return std::move(p.program);
}

// Runs without a handler, so the text must not contain pulse commands. A missing name fails the
// expectation and yields 0.0, which avoids indexing the table with -1.
double ValueAfterRun(const std::string& text, const char* name) {
  SVirtMashineProgram p = Compiled(text);
  p.Execute(nullptr);
  const int i = p.FindData(name);
  EXPECT_GE(i, 0) << name;
  return i < 0 ? 0.0 : p.data[static_cast<size_t>(i)].value;
}

// Returns the message of the SError that ended the run, or an empty string if the run completed. A
// Recorder is passed because some of these programs wait.
std::string RunError(const std::string& text) {
  SVirtMashineProgram p = Compiled(text);
  Recorder r;
  try {
    p.Execute(&r);
  } catch (const SError& e) {
    return e.what();
  }
  return {};
}

}  // namespace

// Operators have no precedence: 1 + 2 * 3 is (1 + 2) * 3 = 9. Storing into an int rounds halves
// upward, 2.5 to 3 and -2.5 to -2. Array elements count from 1, so v(3) is 7. With int(1.9) as
// index element 1 is read, while a repeat of int(2.5) runs three times.
TEST(VirtMashine, ExpressionsAndStores) {
  struct Case {
    std::string program;
    const char* name;
    double value;
  };
  const std::vector<Case> cases = {
      {"n = 1 + 2 * 3", "n", 9.0},  // one level, from the left
      {"n = 7 - 2 - 1", "n", 4.0},
      {"x = 2.5 / 2", "x", 1.25},
      {"x = -5 + 1", "x", -4.0},
      {"int n\nn = 2.5", "n", 3.0},
      {"int n\nn = -2.5", "n", -2.0},
      {"bool b\nb = 0.4", "b", 0.0},
      {"bool b\nb = -0.7", "b", 1.0},
      {"x = 1 < 2", "x", 1.0},
      {"x = (1 > 2) | (2 >= 2)", "x", 1.0},
      {"x = !(1 == 1)", "x", 0.0},
      {"x = 3 != 3", "x", 0.0},
      {"x = 2 <= 1", "x", 0.0},
      {"x = true & false", "x", 0.0},
      {"int n\nif n == 0 x = 1 else x = 2 end", "x", 1.0},
      {"int n\nif n > 0 x = 1 else x = 2 end", "x", 2.0},
      {"x = 0 repeat 3 x = x + 1 end", "x", 3.0},
      {"x = 0 repeat 0 x = x + 1 end", "x", 0.0},
      {"x = 0 repeat -2 x = x + 1 end", "x", 0.0},
      {"x = 0 repeat int(2.5) x = x + 1 end", "x", 3.0},
      {"x = 0 repeat 2 repeat 3 x = x + 1 end end", "x", 6.0},
      {"signal s\nv = [5, 6, 7]\nx = v(3)", "x", 7.0},
      {"signal s\nv = [5, 6, 7]\nx = v(int(1.9))", "x", 5.0},
  };
  for (const Case& c : cases) EXPECT_EQ(ValueAfterRun(c.program, c.name), c.value) << c.program;
}

TEST(VirtMashine, PulseCallsAndTimeCursor) {
  // Four calls are expected: the wait of 20 ns, the wait inside the parallel block, cmd, and the
  // last wait.
  SVirtMashineProgram p = Compiled("signal s\na = [10ns, 20ns]\nwait a(2)\nparallel wait 1us end\ncmd 5ns, 7\nwait 1us");
  Recorder r;
  const double end = p.Execute(&r);
  ASSERT_EQ(r.calls.size(), 4u);
  EXPECT_EQ(r.calls[0].command, ppCmdWait);
  // Constants pass through float on their way into the program, so the expected value has to take
  // the same detour to compare equal.
  EXPECT_EQ(r.calls[0].args, std::vector<double>{static_cast<double>(static_cast<float>(20e-9))});
  EXPECT_EQ(r.calls[2].command, 0);
  EXPECT_EQ(r.calls[2].args.size(), 2u);
  EXPECT_EQ(r.calls[2].args[1], 7.0);
  // The parallel block gave its time back.
  EXPECT_EQ(r.calls[2].at, r.calls[0].args[0]);
  // The end is 20 ns + 1 us = 1.02 us; the wait inside the parallel block adds nothing to it.
  EXPECT_DOUBLE_EQ(end, r.calls[0].args[0] + static_cast<float>(1e-6));

  SVirtMashineProgram d = Compiled("signal x, y\ndetect 'x', '-y'");
  Recorder rd;
  d.Execute(&rd);
  ASSERT_EQ(rd.calls.size(), 1u);
  EXPECT_EQ(rd.calls[0].command, ppCmdDetect);
  ASSERT_EQ(rd.calls[0].args.size(), 2u);
  // The arguments of a detect command are positions in the data table, handed over as doubles. The
  // entry found there carries the name with its sign, and the sign again as value.
  const auto& e = d.data[static_cast<size_t>(rd.calls[0].args[1])];
  EXPECT_EQ(e.name, "-y");
  EXPECT_EQ(e.value, -1.0);
  // CollectSignalNames was not called for this program, so the names are set by hand; FindSignal
  // and DetectArgument search this list.
  d.signalNames = {"x", "y"};
  EXPECT_EQ(d.FindSignal(e.name), 1);
  const auto slot = d.DetectArgument(rd.calls[0].args[1]);
  EXPECT_EQ(slot.sign, -1.0);
  EXPECT_EQ(slot.signal, 1);
  EXPECT_EQ(d.DetectArgument(rd.calls[0].args[0]).signal, 0);
  // A position outside the data table must throw and not be read.
  EXPECT_THROW(d.DetectArgument(99), SError);

  // A declared signal named without quotes is detected with the plus sign, not scaled to zero.
  SVirtMashineProgram s = Compiled("signal x, y\ndetect y, '-x'");
  SAxis axis;
  s.CollectSignalNames(axis);
  Recorder rs;
  s.Execute(&rs);
  ASSERT_EQ(rs.calls.size(), 1u);
  const auto plain = s.DetectArgument(rs.calls[0].args[0]);
  EXPECT_EQ(plain.sign, 1.0);
  EXPECT_EQ(plain.signal, 1);
  EXPECT_EQ(s.DetectArgument(rs.calls[0].args[1]).sign, -1.0);
}

TEST(VirtMashine, RunErrors) {
  // Elements run from 1 to 2 here, so both 3 and 0 are out of range.
  EXPECT_EQ(RunError("signal s\na = [10ns, 20ns]\nwait a(3)"), "Interpretor. Element 3 does not present in array a");
  EXPECT_EQ(RunError("signal s\na = [10ns, 20ns]\nwait a(0)"), "Interpretor. Element 0 does not present in array a");
  // A count that never runs down would hold the run for ever.
  for (const char* text : {"x = 0 repeat 1/0 x = x + 1 end", "n = 0 repeat n/n end",
                           "real r\nif bool(r/0) wait 1us else end"})
    EXPECT_EQ(RunError(text), "Interpretor. Infinite or undefined value in a condition or a repeat count.")
        << text;
  // A loop that would take for ever can be ended by its handler.
  struct Stopper : Recorder {
    int polls = 0;
    void Poll() override {
      // Throwing from Poll is the way to stop a running program. The exception leaves Execute at
      // once, which is why the count stays at exactly 1000.
      if (++polls == 1000) throw SError("stopped");
    }
  } stopper;
  SVirtMashineProgram loop = Compiled("repeat 2147483647 x = 1 end");
  EXPECT_THROW(loop.Execute(&stopper), SError);
  EXPECT_EQ(stopper.polls, 1000);
  std::string deep = "x = 1";
  // Each open parenthesis keeps a left operand waiting on the stack. A depth of 250 exceeds the
  // stack, while 199 still fits and gives 1 + 199 = 200.
  for (int i = 0; i < 250; ++i) deep += " + (1";
  deep += std::string(250, ')');
  EXPECT_EQ(RunError(deep), "Interpretor. Stack overflow.");
  std::string fits = "x = 1";
  for (int i = 0; i < 199; ++i) fits += " + (1";
  fits += std::string(199, ')');
  EXPECT_EQ(ValueAfterRun(fits, "x"), 200.0);

  struct Raw {
    std::vector<uint8_t> code;
    const char* message;
  };
  const std::vector<Raw> raws = {
      {{99}, "Mistake in the Interpreter, idxCmd = 0 code99"},
      {{0, 0, 17}, "Mistake in the Interpreter, idxCmd = 2 code17"},  // operand cut off
      {{17, 0xFF, 0xFF}, "Interpretor. Wrong address."},
      {{18, 5, 0}, "Interpretor. Wrong address."},
      {{21}, "Interpretor. Stack underflow."},
      {{27, 0, 2}, "Interpretor. Stack underflow."},
  };
  for (const Raw& r : raws) {
    SVirtMashineProgram p;
    // Gives the table a single entry, so that only small addresses are valid and the bad ones in
    // the list are caught.
    p.data.push_back(SProgramData{"triggers", 0x101, 0});
    p.code = r.code;
    try {
      p.Execute(nullptr);
      // Reaching this line means that the faulty code ran to its end without an exception.
      ADD_FAILURE() << r.message;
    } catch (const SError& e) {
      EXPECT_STREQ(e.what(), r.message);
    }
  }
}

// The number before an instruction is its byte offset, not a count: the first mov takes three
// bytes, so push stands at 3 and pulse at 4.
TEST(VirtMashine, Listing) {
  const SVirtMashineProgram p = Compiled("detect 'a'");
  EXPECT_EQ(p.Listing(), (std::vector<std::string>{
                             "Data", "  0: triggers      (const,int)", "  1: a             (ext,string)",
                             "  2: a             (string)", "Code", "  0: mov ax, 2", "  3: push ax",
                             "  4: pulse 253, 1 args"}));
  const SVirtMashineProgram q = Compiled("time t\nsignal s\nv = [1.5, 2.0]\nwait 50ns\nw = 1");
  EXPECT_EQ(q.ListData(1), "  1: t             (const,ext,time)");
  // An array has one entry for itself, followed by its elements, so entry 4 is the first element
  // of v.
  EXPECT_EQ(q.ListData(3), "  3: v             (real[2])");
  EXPECT_EQ(q.ListData(4), "  4: 1.5           (real)");
  size_t pos = 0;
  // The position is passed by reference and moved past the instruction, here by three bytes.
  EXPECT_EQ(q.ListInstruction(pos), "  0: mov ax, [5e-08]");
  EXPECT_EQ(pos, 3u);

  SVirtMashineProgram raw;
  // Two-byte operands have the low byte first: 7, 1 reads as 7 + 1 * 256 = 263.
  raw.code = {16, 7, 1, 5, 22, 40, 0, 23, 1, 0, 24, 12, 0, 26, 200};
  std::vector<std::string> lines;
  // The loop ends only because every call advances the position, even for the unknown code 200.
  for (size_t at = 0; at < raw.code.size();) lines.push_back(raw.ListInstruction(at));
  EXPECT_EQ(lines, (std::vector<std::string>{"  0: mov ax, 263", "  3: idiv ax, stack; pop stack",
                                             "  4: jz 40", "  7: jnz 1", " 10: jp 12",
                                             " 13: end of parallell", " 14: unknown 200"}));
}

TEST(VirtMashine, FindSignal) {
  SVirtMashineProgram p;
  p.signalNames = {"x", "y1"};
  // A leading plus or minus is ignored in the search, and the result is the position in
  // signalNames or -1.
  EXPECT_EQ(p.FindSignal("x"), 0);
  EXPECT_EQ(p.FindSignal("-x"), 0);
  EXPECT_EQ(p.FindSignal("+y1"), 1);
  EXPECT_EQ(p.FindSignal("12"), -1);
  EXPECT_EQ(p.FindSignal("z"), -1);
  // A name may begin with "_" like any identifier.
  SVirtMashineProgram u = Compiled("signal _s, t\ndetect '-_s', t");
  SAxis axis;
  u.CollectSignalNames(axis);
  EXPECT_EQ(u.FindSignal("_s"), 0);
  EXPECT_EQ(u.FindSignal("-_s"), 0);
  // The whole name must match; the beginning of _s is not enough.
  EXPECT_EQ(u.FindSignal("_"), -1);
  Recorder r;
  u.Execute(&r);
  ASSERT_EQ(r.calls.size(), 1u);
  const auto slot = u.DetectArgument(r.calls[0].args[0]);
  EXPECT_EQ(slot.sign, -1.0);
  EXPECT_EQ(slot.signal, 0);
  EXPECT_EQ(u.DetectArgument(r.calls[0].args[1]).signal, 1);
}

TEST(VirtMashine, BindsArgumentsAndSignals) {
  SVirtMashineProgram p = Compiled("int n\ntime t\nbool b\nreal r\nsignal x, y\nk = 1");
  SAxis args;
  // The axis may already hold variables, so positions are counted from here.
  const size_t before = args.VariableCount();
  p.BindExternVariables(args, -2);
  ASSERT_EQ(args.VariableCount() - before, 3u);  // triggers is not external, a real argument gets none
  // The numbers are the expected parameter indices: int and bool share -4, while time gets -2.
  const std::vector<std::pair<std::string, int>> expected = {{"n", -4}, {"t", -2}, {"b", -4}};
  for (size_t i = 0; i < expected.size(); ++i) {
    const SVariable& v = *args.GetVariable(before + i);
    EXPECT_EQ(v.GetName(), expected[i].first);
    EXPECT_NE(dynamic_cast<const SParameter*>(&v), nullptr);
    EXPECT_EQ(v.GetSource(), "Program");
    // This is the device index handed to BindExternVariables above.
    EXPECT_EQ(v.GetDeviceIndex(), -2);
    EXPECT_EQ(v.GetParamIndex(), expected[i].second);
    EXPECT_TRUE(v.IsPplVariable());
  }
  SAxis signals;
  const size_t plain = signals.VariableCount();
  p.CollectSignalNames(signals);
  EXPECT_EQ(p.signalNames, (std::vector<std::string>{"x", "y"}));
  ASSERT_EQ(signals.VariableCount() - plain, 2u);
  EXPECT_EQ(signals.GetVariable(plain)->GetName(), "x");
  // Signals are added as plain variables, unlike the bound arguments, which are SParameter
  // objects.
  EXPECT_EQ(dynamic_cast<const SParameter*>(signals.GetVariable(plain + 1)), nullptr);
  EXPECT_EQ(p.FindSignal("-y"), 1);

  SVirtMashineProgram d = Compiled("detect 'a'");
  SAxis none;
  d.CollectSignalNames(none);
  EXPECT_EQ(d.signalNames, std::vector<std::string>{"a"});  // the default signal
}
