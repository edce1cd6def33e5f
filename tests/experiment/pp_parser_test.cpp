/*
 * Feeds short programs to the pulse-program parser and checks the messages, error counts, symbol
 * entries and instruction listing that come out. Text goes through ParseText, which returns all of
 * these in one SPPParsed; a few cases call SPPCompileState directly to reach limits and type rules
 * without a program. Messages are mostly compared with their line prefix and as complete lists, so
 * an extra follow-on message fails as surely as a missing one. Listings and symbol positions are
 * compared exactly, so a change in the order in which entries or instructions are made shows up
 * here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pp_test_util.h"

namespace {

// A command's position in this table is the number its pulse instruction carries: cmd is 0 and pi2
// is 1. The second field is the argument limit with the time counted in, so "cmd 10ns, 1, 2" fits
// and one more argument does not.
const std::vector<SPulseCommandEntry> kCommands = {{"cmd", 3}, {"pi2", 1}};

// Matches part of a message, so callers can leave out the line number.
bool HasMessage(const SPPParsed& p, const std::string& text) {
  return std::any_of(p.messages.begin(), p.messages.end(),
                     [&](const std::string& m) { return m.find(text) != std::string::npos; });
}

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + " | ";
  return s;
}

}  // namespace

// Every message the parser can give, each from a program that reaches it.
TEST(PPParser, EveryMessageIsReachable) {
  struct Case {
    std::string program;
    // The complete message with its line number; other messages may stand beside it.
    std::string message;
  };
  // Several cases rest on the symbols that exist before the first statement: "a" is kept for the
  // default signal and "triggers" is predefined, so declaring either one is an error. The last
  // case nests 12000 parentheses to exhaust the parser stack.
  const std::vector<Case> cases = {
      {"int a", "line 1: No signals declared. Variable 'a' is reserved for default signal."},
      {"int 5", "line 1: Mistake in arguments declaration"},
      {"int b 5", "line 1: Error in extern variables declaration"},
      {"int b, b", "line 1: Redefinition of the argument"},
      {"int triggers", "line 1: Redefinition of the argument"},
      {"wait 10", "line 1: Non time value in wait operation"},
      {"cmd 10", "line 1: Non time value in pulse operation"},
      {"foo 10ns", "line 1: Unknown pulse command"},
      {"cmd 10ns, 1, 2, 3", "line 1: Number of specified arguments is too big."},
      {"cmd 10ns, )", "line 1: Mistake in pulse command"},
      {"signal s\narr = [1, 2]\ncmd 10ns, arr", "line 3: Arrays are not allowed as a pulse argument"},
      {"detect 1", "line 1: Only strings could be an arguments of DETECT command"},
      {"triggers = [1]", "line 1: assignment of array to already defined variable"},
      {"int b\nx = [1, b]", "line 2: Array of non static elements"},
      {"x = [1, 2.0]", "line 1: Array of elements with different types"},
      {"if 1 wait 1us else end", "line 1: Non boolean value in if statement!"},
      {"repeat 1.5 end", "line 1: Non integer value in repeat statement"},
      {"x = [1, 2]\ny = x + 1", "line 2: Incorrect operation with array"},
      {"y = 1ns + 1", "line 1: Incorrect operation"},
      {"y = -true", "line 1: Sign inversion could not be applied to logical values"},
      {"y = !1", "line 1: Logical inversion could not be applied to non logical values"},
      {"y = z", "line 1: Undefined rvalue"},
      {"x = [1, 2]\ny = x(1.5)", "line 2: Non integer value in array reference"},
      {"detect 'q'", "line 1: Valid signal was not found in the string."},
      {"time t\nn = int(t)", "line 2: Forbidden type conversion"},
      {"int n\nif n > 1 wait 1us end", "line 2: syntax error"},
      {"x = " + std::string(12000, '(') + "1" + std::string(12000, ')'), "line 1: parser stack overflow"},
  };
  for (const Case& c : cases) {
    const SPPParsed p = ParseText(c.program, &kCommands);
    // The list is searched for the message instead of being compared whole, because one fault may
    // bring further messages with it.
    EXPECT_TRUE(std::find(p.messages.begin(), p.messages.end(), c.message) != p.messages.end())
        << "program: " << c.program.substr(0, 60) << "\nmessages: " << Joined(p.messages);
    EXPECT_GT(p.errors, 0);
  }
}

TEST(PPParser, AcceptedPrograms) {
  // The else branch may be empty but has to be there: the same if statement without the word else
  // is the syntax error case in EveryMessageIsReachable.
  const std::vector<std::string> programs = {
      "",
      "wait 2*10ns",
      "int n\nif n > 1 wait 1us else end",
      "cmd 10ns, 1, 2",
      "signal x\ndetect x",
      "int n\nx = real(n)",
      "time t\nx = time(t)",
      "repeat 0 wait 1us end",
      "x = 1 y = 2 wait 1us parallel cmd 1us pi2 2us end",
      "x = a(2)",  // "a" is the default signal: a signal-typed element
      "%% only a comment",
  };
  for (const std::string& text : programs) {
    const SPPParsed p = ParseText(text, &kCommands);
    EXPECT_EQ(p.errors, 0) << text << "\n" << Joined(p.messages);
  }
}

TEST(PPParser, ErrorCounting) {
  // A syntax error counts twice, and once more when recovery gives up.
  const SPPParsed p = ParseText("wait wait", &kCommands);
  EXPECT_EQ(p.messages, std::vector<std::string>{"line 1: syntax error"});
  EXPECT_EQ(p.result, 1);
  // This is the result of 1 plus the two counts of the one syntax error, although only a single
  // message is given.
  EXPECT_EQ(p.errors, 3);
  // A semantic error counts once and the parse goes on.
  const SPPParsed q = ParseText("wait 10\nwait 20", &kCommands);
  // Each names the line of its own statement, not that of the look-ahead token.
  EXPECT_EQ(q.messages, (std::vector<std::string>{"line 1: Non time value in wait operation",
                                                  "line 2: Non time value in wait operation"}));
  EXPECT_EQ(q.errors, 2);
  // Stack exhaustion ends the parse with result 2.
  const SPPParsed r = ParseText("x = " + std::string(12000, '-') + "1", &kCommands);
  EXPECT_EQ(r.result, 2);
  EXPECT_EQ(r.messages, std::vector<std::string>{"line 1: parser stack overflow"});
  // Tokens that no rule uses are syntax errors.
  for (const char* text : {"const x", "asm", "x = 1 @", "x = 1;", "a * -b", "a & !b"}) {
    // In the last two texts a sign or "!" right after a binary operator is refused, while the same
    // signs are accepted at the start of an expression, as in "x = -5".
    const SPPParsed s = ParseText(text, &kCommands);
    EXPECT_TRUE(HasMessage(s, "syntax error")) << text;
  }
}

TEST(PPParser, OneMessagePerFaultOfAnArrayOperand) {
  // The array's own type word passes on, so the wait sees a time and says nothing more.
  const SPPParsed p = ParseText("x = [1ns, 2ns]\nwait x + 1ns\n", &kCommands);
  EXPECT_EQ(p.messages, std::vector<std::string>{"line 2: Incorrect operation with array"});
  // An unknown name passes all bits on, so further checks may add their messages.
  const SPPParsed q = ParseText("wait z + 1ns\n", &kCommands);
  EXPECT_EQ(q.messages, (std::vector<std::string>{"line 1: Undefined rvalue",
                                                  "line 1: Incorrect operation with array",
                                                  "line 1: Non time value in wait operation"}));
}

TEST(PPParser, EmptyProgramDefinesTheDefaultSignal) {
  const SPPParsed p = ParseText("");
  // Slot 0 holds the predefined "triggers" entry, so the default signal lands in slot 1. Literals
  // and variables of a program without declarations therefore start at slot 2.
  ASSERT_EQ(p.program.data.size(), 2u);
  EXPECT_EQ(p.program.data[1].name, "a");
  // A signal declared in the program has 0x114 instead, as SymbolsAndTypes shows, so a made
  // default signal can be told from a declared one by its flags.
  EXPECT_EQ(p.program.data[1].flags, 0x14);
  EXPECT_TRUE(p.program.code.empty());
  // With an entry "a" already there, no signal is made.
  const SPPParsed q = ParseText("int a");
  EXPECT_EQ(q.program.data.size(), 2u);
  EXPECT_EQ(q.program.data[1].flags, 0x111);
}

// In the repeat case the counter lives on the stack. The code pushes 3, and jz at 4 leaves the
// loop once ax is zero. After the body, -1 is added to the popped counter, the result is pushed
// again and jp returns to 4. The pop at 22 drops the counter that is left over, so the stack ends
// as it began.
TEST(PPParser, CodeOfStatements) {
  struct Case {
    std::string program;
    // Each line starts with the byte position of its instruction. A mov, pulse or jump takes three
    // bytes and a push or an operator one, so a push after the first mov stands at 3 and the next
    // instruction at 4. Changing the length of an instruction shifts every later position and jump
    // target.
    std::vector<std::string> code;
  };
  // The operator cases pin down how far a leading sign reaches. In "-b + c" the inv comes before
  // the add, so only b is negated; in "!b & c" the not comes after the and, so it covers both
  // operands, and "(!b) & c" is needed to invert b alone. Indexing differs as well: an array
  // element is fetched from memory, while a signal index is added to the signal's own entry
  // number.
  const std::vector<Case> cases = {
      {"detect 'a'", {"  0: mov ax, 2", "  3: push ax", "  4: pulse 253, 1 args"}},
      {"signal x, y\ndetect 'x', '-y'",
       {"  0: mov ax, 3", "  3: push ax", "  4: mov ax, 4", "  7: push ax", "  8: pulse 253, 2 args"}},
      {"wait 50ns", {"  0: mov ax, [5e-08]", "  3: push ax", "  4: pulse 254, 1 args"}},
      {"y = 5\nz = -y",
       // y is a variable, not a literal: the listing names it.
       {"  0: mov ax, [5]", "  3: mov [y], ax", "  6: mov ax, [y]", "  9: inv ax", " 10: mov [z], ax"}},
      {"x = -5", {"  0: mov ax, [-5]", "  3: mov [x], ax"}},
      {"int b\nx = -(-(b))", {"  0: mov ax, [b]", "  3: inv ax", "  4: inv ax", "  5: mov [x], ax"}},
      {"int b, c\nx = -b + c",
       {"  0: mov ax, [b]", "  3: inv ax", "  4: push ax", "  5: mov ax, [c]",
        "  8: add ax, stack; pop stack", "  9: mov [x], ax"}},
      {"bool b, c\nx = !b & c",
       {"  0: mov ax, [b]", "  3: push ax", "  4: mov ax, [c]", "  7: and ax, stack; pop stack",
        "  8: not ax", "  9: mov [x], ax"}},
      {"bool b, c\nx = (!b) & c",
       {"  0: mov ax, [b]", "  3: not ax", "  4: push ax", "  5: mov ax, [c]",
        "  8: and ax, stack; pop stack", "  9: mov [x], ax"}},
      {"int n\nif n > 1 wait 1us else end",
       {"  0: mov ax, [n]", "  3: push ax", "  4: mov ax, [1]", "  7: gt ax, stack; pop stack",
        "  8: jz 21", " 11: mov ax, [1e-06]", " 14: push ax", " 15: pulse 254, 1 args", " 18: jp 21"}},
      {"repeat 3 wait 1us end",
       {"  0: mov ax, [3]", "  3: push ax", "  4: jz 22", "  7: mov ax, [1e-06]", " 10: push ax",
        " 11: pulse 254, 1 args", " 14: mov ax, [-1]", " 17: add ax, stack; pop stack", " 18: push ax",
        " 19: jp 4", " 22: pop  ax"}},
      {"parallel wait 1us end", {"  0: parallel begin", "  1: mov ax, [1e-06]", "  4: push ax",
                                 "  5: pulse 254, 1 args", "  8: end of parallell"}},
      {"cmd 10ns, 1", {"  0: mov ax, [1e-08]", "  3: push ax", "  4: mov ax, [1]", "  7: push ax",
                       "  8: pulse 0, 2 args"}},
      {"x = [1, 2]\ny = x(2)",
       {"  0: mov ax, [2]", "  3: push ax", "  4: mov ax, [[x]+stack]; pop stack", "  7: mov [y], ax"}},
      {"x = a(1)", {"  0: mov ax, [1]", "  3: push ax", "  4: mov ax, 1", "  7: add ax, stack; pop stack",
                    "  8: mov [x], ax"}},
      {"int n\nx = real(n)", {"  0: mov ax, [n]", "  3: mov [x], ax"}},
      {"x = triggers", {"  0: mov ax, [triggers]", "  3: mov [x], ax"}},
  };
  for (const Case& c : cases) {
    const SPPParsed p = ParseText(c.program, &kCommands);
    EXPECT_EQ(p.errors, 0) << c.program << "\n" << Joined(p.messages);
    EXPECT_EQ(CodeListing(p.program), c.code) << c.program << "\n" << Joined(CodeListing(p.program));
  }
}

TEST(PPParser, SymbolsAndTypes) {
  const SPPParsed d = ParseText("signal x, y\ndetect 'x', '-y'");
  const auto& data = d.program.data;
  // The five entries are triggers, x, y and one for each of the two strings, in that order.
  ASSERT_EQ(data.size(), 5u);
  EXPECT_EQ(data[1].flags, 0x114);
  EXPECT_EQ(data[4].name, "-y");
  // 0x200 marks a literal and 4 is the signal type, so a string in a detect statement ends up as a
  // signal literal.
  EXPECT_EQ(data[4].flags, 0x204);
  // The sign inside the string becomes the value: '-y' gives -1, and 'x' without a sign gives 1.
  EXPECT_EQ(data[4].value, -1.0);
  EXPECT_EQ(data[3].value, 1.0);
  EXPECT_EQ(d.program.maxDetectArgs, 2);

  const SPPParsed a = ParseText("a1 = [1, 2, 3]");
  const int i = a.program.FindData("a1");
  ASSERT_GE(i, 0);
  // This is the literal mark 0x200 plus 8 for an array plus the element type 1, int.
  EXPECT_EQ(a.program.data[i].flags, 0x209);
  // The entry of an array holds its element count as its value.
  EXPECT_EQ(a.program.data[i].value, 3.0);
  // An array is laid down in the data while compiling, so its assignment leaves no instruction
  // behind.
  EXPECT_TRUE(a.program.code.empty());

  const SPPParsed neg = ParseText("a1 = [-1, 2]");
  // The elements follow the array's own entry directly, so index + 1 is the first one, with its
  // minus sign already folded into the value.
  EXPECT_EQ(neg.program.data[neg.program.FindData("a1") + 1].value, -1.0);

  struct TypeCase {
    const char* program;
    // The types count from 0: real, int, time, bool and signal.
    int32_t type;
  };
  for (const TypeCase& c : std::vector<TypeCase>{{"x = 2.5 / 2", 0}, {"x = 5 / 2", 1}, {"x = 5", 1},
                                                 {"x = 2 * 1ns", 2}, {"x = 1 < 2", 3}, {"int n\nx = n", 1}, {"x = triggers", 1},
                                                 {"signal s\nx = s", 4}, {"x = -(2.5)", 0}}) {
    const SPPParsed p = ParseText(c.program);
    // The whole flags word is compared, not just the type, so an assigned variable must carry
    // neither the literal mark nor the mark of a declared argument, even when its value comes from
    // one.
    EXPECT_EQ(p.program.data[p.program.FindData("x")].flags, c.type) << c.program;
  }
}

TEST(PPParser, ConversionsAndOperationTypes) {
  // The flag says whether the conversion is allowed. Time converts only to itself: time(t) passes
  // for a time t, while int(t) and time(1) are refused.
  const std::vector<std::pair<std::string, bool>> conversions = {
      {"time t\nn = int(t)", false}, {"time t\nn = int(2*t)", false}, {"x = time(1)", false},
      {"int n\nx = real(n)", true},  {"x = bool(1)", true},            {"time t\nx = time(t)", true},
  };
  for (const auto& [text, ok] : conversions) {
    const SPPParsed p = ParseText(text);
    EXPECT_EQ(HasMessage(p, "Forbidden type conversion"), !ok) << text;
  }
  struct Op {
    int32_t l;
    int op;
    int32_t r;
    // A result of -1 means that the operator does not accept this pair of types.
    int32_t result;
  };
  // Time scales by plain numbers but does not multiply with itself, and it may be divided by a
  // number but not divide one. Sums and comparisons of time need time on both sides, so adding a
  // bare 1 to a time is refused.
  const std::vector<Op> ops = {
      {ppInt, opAdd, ppInt, ppInt},    {ppReal, opSub, ppInt, ppReal},  {ppTime, opAdd, ppTime, ppTime},
      {ppTime, opAdd, ppInt, -1},      {ppInt, opMul, ppTime, ppTime},  {ppTime, opMul, ppReal, ppTime},
      {ppTime, opMul, ppTime, -1},     {ppTime, opDiv, ppInt, ppTime},  {ppInt, opDiv, ppTime, -1},
      {ppBool, opAnd, ppBool, ppBool}, {ppBool, opOr, ppInt, -1},       {ppTime, opLt, ppTime, ppBool},
      {ppTime, opEq, ppInt, -1},       {ppSignal, opAdd, ppSignal, -1}, {ppInt | ppArray, opAdd, ppInt, -1},
      {ppBool, opEq, ppBool, -1},
  };
  for (const Op& o : ops)
    EXPECT_EQ(SPPCompileState::OperationResultType(o.l, o.op, o.r), o.result)
        << o.l << " " << o.op << " " << o.r;
}

TEST(PPParser, PulseCallLimits) {
  SPPCompileState st(&kCommands);
  // The call returns 0 when it is accepted and 1 when the number or the argument count is out of
  // range.
  EXPECT_EQ(st.EmitPulseCall(0, 3), 0);
  EXPECT_EQ(st.EmitPulseCall(0, 4), 1);
  EXPECT_EQ(st.EmitPulseCall(2, 1), 1);    // beyond the table
  EXPECT_EQ(st.EmitPulseCall(254, 2), 1);  // WAIT takes one
  EXPECT_EQ(st.EmitPulseCall(253, 40), 0);
  EXPECT_EQ(st.EmitPulseCall(253, 256), 1);  // the count is one byte
  EXPECT_EQ(st.FindPulseCommand("pi2"), 1);
  // Names are matched with their letter case, and 255 is the answer for a name that is not in the
  // table.
  EXPECT_EQ(st.FindPulseCommand("PI2"), 255);
}

TEST(PPParser, CommandsBeyondTheNumberRangeAreUnknown) {
  // Numbers 253 and 254 are DETECT and WAIT: a command there would run as one of them.
  std::vector<SPulseCommandEntry> many;
  // This makes 256 commands, c0 to c255, so the names reach past the last number a command may
  // have.
  for (int i = 0; i < 256; ++i) many.push_back({"c" + std::to_string(i), 1});
  SPPCompileState st(&many);
  EXPECT_EQ(st.FindPulseCommand("c252"), 252);
  EXPECT_EQ(st.FindPulseCommand("c253"), 255);
  EXPECT_EQ(st.FindPulseCommand("c254"), 255);
  const SPPParsed p = ParseText("c253 10ns", &many);
  EXPECT_EQ(p.messages, std::vector<std::string>{"line 1: Unknown pulse command"});
  // A pulse instruction is three bytes long, so its opcode would stand third from the end. The
  // size test comes first because the subtraction would wrap round on shorter code.
  EXPECT_TRUE(p.program.code.size() < 4 || p.program.code[p.program.code.size() - 3] != opPulse);
}

TEST(PPParser, OperandsThatDoNotFitSixteenBitsFailTheCompile) {
  // The jump over this loop body lies beyond 65535.
  std::string text = "repeat 1\n";
  // Each "x = 1" compiles to two mov instructions of three bytes, so the body is 11000 * 6 = 66000
  // bytes long, just over what a 16-bit jump target can hold.
  for (int i = 0; i < 11000; ++i) text += "x = 1\n";
  text += "end\n";
  const SPPParsed p = ParseText(text);
  EXPECT_TRUE(HasMessage(p, "Program is too large"));
  EXPECT_GT(p.errors, 0);
}

TEST(PPParser, VariablesAssignedALiteralAreNoLiterals) {
  // An array built from one is refused when compiled, not when run.
  const SPPParsed p = ParseText("q = 1\nph = [0, q]\nwait 1ns");
  EXPECT_EQ(p.messages, std::vector<std::string>{"line 2: Array of non static elements"});
  // The listing names the variable instead of showing a value.
  const SPPParsed v = ParseText("q = 1\nr = q");
  EXPECT_EQ(v.errors, 0);
  EXPECT_EQ(CodeListing(v.program),
            (std::vector<std::string>{"  0: mov ax, [1]", "  3: mov [q], ax", "  6: mov ax, [q]", "  9: mov [r], ax"}));
  const int q = v.program.FindData("q");
  ASSERT_GE(q, 0);
  // Slots 0 to 2 are taken by triggers, the default signal and the literal 1, so q is listed as
  // entry 3.
  EXPECT_EQ(v.program.ListData(static_cast<size_t>(q)).substr(0, 6), "  3: q");
  // Taking an argument's value makes no argument: it is not bound as one.
  const SPPParsed a = ParseText("int n\nx = n");
  // An index of 0 means that the entry is not a bound argument; x takes the int type of n but not
  // its argument marks.
  EXPECT_EQ(SVirtMashineProgram::ExternParamIndex(a.program.data[a.program.FindData("x")].flags), 0);
}

TEST(PPParser, OneMessagePerIncorrectOperation) {
  // The left operand's type passes on, so neither the rest of the expression
  // nor later uses of the variable report the same fault again.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"x = 1 + true + 2\ny = x * 3\nwait y * 1ns", "line 1: Incorrect operation"},
      {"wait 1ns + true", "line 1: Incorrect operation"},
      {"bool b\nif b & 1 wait 1us else end", "line 2: Incorrect operation"},
  };
  for (const auto& [program, message] : cases) {
    const SPPParsed p = ParseText(program, &kCommands);
    // In the first program x and y both end up as int, taken from the left operand 1, so "y * 1ns"
    // is a proper time and the wait adds no second message.
    EXPECT_EQ(p.messages, std::vector<std::string>{message}) << program;
  }
}
