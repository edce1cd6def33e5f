/*
 * Checks how program text is cut into tokens and how literals enter the symbol table. Scan runs an
 * SPPScanner to its end and turns each token into a Tok that carries the pooled name or the
 * literal's text, value and flags, so that expected token lists can be compared directly. The
 * scanner writes into the SPPCompileState it is given, so cases that look at symbols or at a fatal
 * state pass their own to Scan. ParseNumberWithUnit is checked here too, with the same rounding as
 * time literals.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "experiment/pp_compile_state.h"

namespace {

struct Tok {
  int code;
  std::string text;  // identifier or literal text
  double value = 0;
  int flags = 0;
  // Values are compared exactly, which is why the expected times have to be rounded just as the
  // scanner rounds them.
  bool operator==(const Tok&) const = default;
};

// Pass keep to look at the symbols or the fatal flag after the scan; without it the state is
// dropped on return.
std::vector<Tok> Scan(const std::string& text, SPPCompileState* keep = nullptr) {
  SPPCompileState local;
  SPPCompileState& st = keep ? *keep : local;
  SPPScanner sc(st, text);
  std::vector<Tok> out;
  for (;;) {
    // The value is set to -7 before each call, so a literal for which the scanner stored no index
    // makes at() throw below instead of reusing an earlier entry.
    SPPValue v{-7, -7};
    const int code = sc.Next(&v);
    if (code == 0) break;
    Tok t{code, {}};
    if (code == ppTokIDENT) {
      t.text = st.PooledName(v.v);
    } else if (code >= ppTokLITERAL_REAL && code <= ppTokLITERAL_STRING) {
      const SPPSymbol& s = st.symbols.at(static_cast<size_t>(v.v));
      t.text = s.name;
      t.value = s.value;
      t.flags = s.flags;
    }
    out.push_back(t);
    // Ends the loop should the scanner never report the end of the text; the longest expected scan
    // has 5000 tokens.
    if (out.size() > 10000) break;
  }
  return out;
}

Tok Id(const char* name) { return Tok{ppTokIDENT, name}; }
Tok Int(const char* text, double v) { return Tok{ppTokLITERAL_INT, text, v, 0x201}; }
Tok Real(const char* text, double v) { return Tok{ppTokLITERAL_REAL, text, v, 0x200}; }
Tok Time(const char* text, double v) {
  // Time literals pass through float, so the expected value must lose the same digits.
  return Tok{ppTokLITERAL_TIME, text, static_cast<double>(static_cast<float>(v)), 0x202};
}
// The scanner leaves type and sign of a string open; the parser turns '-y' into a signal with the
// value -1 later.
Tok Str(const char* text) { return Tok{ppTokLITERAL_STRING, text, 0, 0}; }
Tok Bool(const char* text, double v) { return Tok{ppTokLITERAL_BOOL, text, v, 0x203}; }
Tok T(int code) { return Tok{code, {}}; }

}  // namespace

TEST(PPScanner, TokenDumps) {
  struct Case {
    const char* text;
    std::vector<Tok> tokens;
  };
  // One space or tab may stand between number and unit, and the unit ends as soon as it matches:
  // "5 sec" gives the time "5 s" and the name "ec". Exponents need a capital E, and keywords such
  // as int are known in all lower or all upper case only, while asm has just the lower-case form.
  // An integer that is too large stops at 2147483647.
  const std::vector<Case> cases = {
      {"wait 10ns", {T(ppTokWAIT), Time("10ns", 1e-8)}},
      {"5 ns", {Time("5 ns", 5e-9)}},
      {"5.0ns", {Time("5.0ns", 5e-9)}},
      {"5E0 ns", {Time("5E0 ns", 5e-9)}},
      {"5\tns", {Time("5\tns", 5e-9)}},
      {"1.1 us", {Time("1.1 us", static_cast<float>(1.1f * 1e-6))}},
      {"2 ms 3 ks 4 ps 7 s", {Time("2 ms", 2e-3), Time("3 ks", 3e3), Time("4 ps", 4e-12), Time("7 s", 7)}},
      {"5 n s", {Int("5", 5), Id("n"), Id("s")}},
      {"5 sec", {Time("5 s", 5), Id("ec")}},
      {"5 Ms", {Int("5", 5), Id("Ms")}},
      {"1.5", {Real("1.5", 1.5)}},
      {"1.", {Real("1.", 1.0)}},
      {"1E3", {Real("1E3", 1000.0)}},
      {"2E-2", {Real("2E-2", 0.02)}},
      {"1e3", {Int("1", 1), Id("e3")}},
      {".5", {Int("5", 5)}},
      {"99999999999", {Int("99999999999", 2147483647)}},
      {"'x' '-x' '+x1'", {Str("x"), Str("-x"), Str("+x1")}},
      {"'x y'", {Id("x"), Id("y")}},
      {"''", {}},
      {"%% note\nwait", {T(ppTokWAIT)}},
      {"% note", {T(ppTokANYCHAR), Id("note")}},
      {"a;b", {Id("a"), T(ppTokANYCHAR), Id("b")}},
      {"# $ ^ ~", {T(ppTokANYCHAR), T(ppTokANYCHAR), T(ppTokANYCHAR), T(ppTokANYCHAR)}},
      {"TRUE true True FALSE false", {Bool("TRUE", 1), Bool("true", 1), Id("True"), Bool("FALSE", 0), Bool("false", 0)}},
      {"||&&", {T(ppTokOR_OP), T(ppTokOR_OP), T(ppTokAND_OP), T(ppTokAND_OP)}},
      {"<= >= == != < > ! = @", {T(ppTokLE_OP), T(ppTokGE_OP), T(ppTokEQ_OP), T(ppTokNE_OP), T(ppTokLT_OP), T(ppTokGT_OP), T(ppTokNOT_OP), T(ppTokASSIGN), T(ppTokADDRESS_OP)}},
      {"( ) [ ] , + - * /", {T(ppTokLEFT_PAREN), T(ppTokRIGHT_PAREN), T(ppTokLEFT_BRACKET), T(ppTokRIGHT_BRACKET), T(ppTokCOMMA), T('+'), T('-'), T('*'), T('/')}},
      {"int INT Int iNT integer ends", {T(ppTokQVINTEGER), T(ppTokQVINTEGER), Id("Int"), Id("iNT"), Id("integer"), Id("ends")}},
      {"real bool time const signal repeat parallel if end else wait detect",
       {T(ppTokQVREAL), T(ppTokQVBOOLEAN), T(ppTokQVTIME), T(ppTokDCONST), T(ppTokQVSIGNAL), T(ppTokREPEAT), T(ppTokPARALLEL), T(ppTokIF), T(ppTokEND), T(ppTokELSE), T(ppTokWAIT), T(ppTokDETECT)}},
      {"asm ASM", {T(ppTokASM), Id("ASM")}},
      {"\"x\" : ? { } \\ \x01 \xC3\xA9", {Id("x")}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Scan(c.text), c.tokens) << "text: " << c.text;
  }
}

TEST(PPScanner, TimeLiteralKeepsSinglePrecision) {
  const auto toks = Scan("wait 10ns");
  ASSERT_EQ(toks.size(), 2u);
  EXPECT_EQ(toks[1].value, static_cast<double>(1e-8f));
  EXPECT_NE(toks[1].value, 1e-8);
}

TEST(PPScanner, EveryLiteralMakesItsOwnEntry) {
  SPPCompileState st;
  const auto toks = Scan("5 5 'x' x x", &st);
  ASSERT_EQ(toks.size(), 5u);
  ASSERT_EQ(st.symbols.size(), 3u);  // identifiers make no entry
  EXPECT_EQ(st.symbols[0].name, "5");
  EXPECT_EQ(st.symbols[1].name, "5");
  // Of two entries with the same text, the lookup returns the first.
  EXPECT_EQ(st.FindSymbol("5"), 0);
  EXPECT_EQ(st.symbols[2].name, "x");
}

TEST(PPScanner, LineCounting) {
  SPPCompileState st;
  SPPScanner sc(st, "a\n%% comment\n\r\nb %% last line without end");
  SPPValue v{};
  EXPECT_EQ(sc.Next(&v), ppTokIDENT);
  EXPECT_EQ(sc.Line(), 1);
  EXPECT_EQ(sc.Next(&v), ppTokIDENT);
  EXPECT_EQ(sc.Line(), 4);
  EXPECT_EQ(sc.Next(&v), 0);
  EXPECT_EQ(sc.Next(&v), 0);
}

TEST(PPScanner, NumbersIgnoreTheProcessLocale) {
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // The text is copied because a later setlocale call may overwrite the string that the pointer
  // refers to.
  const std::string saved = old ? old : "C";
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE locale";
  const auto toks = Scan("1.5 2.5us");
  // The locale is restored before the first assertion, so a failing one cannot leave it changed
  // for the tests that follow.
  std::setlocale(LC_NUMERIC, saved.c_str());
  ASSERT_EQ(toks.size(), 2u);
  EXPECT_EQ(toks[0].value, 1.5);
  EXPECT_EQ(toks[1].value, static_cast<double>(static_cast<float>(2.5 * 1e-6)));
}

TEST(PPScanner, FullIdentifierPoolEndsTheScanWithAMessage) {
  SPPCompileState st;
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "name_" + std::to_string(i) + " ";
  // Repeated names share their pooled copy.
  for (int i = 0; i < 1000; ++i) text += "name_1 ";
  const auto toks = Scan(text, &st);
  EXPECT_TRUE(st.HasFatal());
  EXPECT_LT(toks.size(), 1000u);
  // The lower bound keeps the pool from becoming too small for ordinary programs.
  EXPECT_GT(toks.size(), 300u);

  SPPCompileState st2;
  std::string same;
  // 5000 uses of one name would overflow the pool if each took space of its own.
  for (int i = 0; i < 5000; ++i) same += "abcdefgh ";
  EXPECT_EQ(Scan(same, &st2).size(), 5000u);
  EXPECT_FALSE(st2.HasFatal());
}

TEST(PPScanner, ParseNumberWithUnit) {
  EXPECT_EQ(ParseNumberWithUnit("50 ns"), static_cast<double>(static_cast<float>(50 * 1e-9)));
  EXPECT_EQ(ParseNumberWithUnit("3 s"), 3.0);
  EXPECT_EQ(ParseNumberWithUnit("2us"), static_cast<double>(static_cast<float>(2e-6)));
  EXPECT_EQ(ParseNumberWithUnit("1.5ks"), 1500.0);
}
