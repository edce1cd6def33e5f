// Seeded random and mutated programs through scanner and parser: no crash, no
// leak (under the sanitizers), every failure a message.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pp_test_util.h"

namespace {

// The number is the most arguments a command takes, its time included: with 3, "cmd t, 1, 2" in
// the first seed is already full.
const std::vector<SPulseCommandEntry> kFuzzCommands = {{"cmd", 3}, {"pi2", 1}, {"detect", 1}};

// Each seed has to compile unchanged with kFuzzCommands, which UnmutatedSeedsCompile checks;
// otherwise the mutations would start from programs that already fail.
const std::vector<std::string> kSeeds = {
    "int n\ntime t\nsignal x, y\nrepeat n\n  cmd t, 1, 2\n  wait 2*t\nend\ndetect 'x', '-y'\n",
    "real r\nbool b\nif b & (r > 1.5) wait 10ns else parallel pi2 1us end end\n",
    "a1 = [10ns, 20ns, 30ns]\nk = 2\nwait a1(k)\nx = -(-5) + 3 * 2 / 1\n%% comment\n",
    "time t\nint n\nx = real(n) y = int(2.5) z = time(t) w = !(n < 2) | (1 == 1)\n",
};

// Words carry a trailing space so that joined ones stay separate tokens. The quotes, the dot, the
// raw byte and "int(" carry none and can touch what follows. The comment brings its own newline,
// or it would swallow the rest of the program.
const std::vector<std::string> kVocabulary = {
    "int ", "real ", "bool ", "time ", "signal ", "const ", "repeat ", "parallel ", "if ", "else ",
    "end ", "wait ", "detect ", "asm ", "x ", "y ", "n ", "cmd ", "pi2 ", "triggers ", "a ", "1 ",
    "2.5 ", "1E3 ", "10ns ", "5 us ", "'x' ", "'-y' ", "true ", "( ", ") ", "[ ", "] ", ", ", "= ",
    "+ ", "- ", "* ", "/ ", "| ", "& ", "< ", "> ", "<= ", ">= ", "== ", "!= ", "! ", "@ ", "; ",
    "%% c\n", "\n", "'", "\"", ".", "\xff", "int(", "time(",
};

// A failed ASSERT only leaves this function, so the callers test HasFatalFailure to stop their
// loops.
void CheckParse(const std::string& text) {
  const SPPParsed p = ParseText(text, &kFuzzCommands);
  ASSERT_TRUE(p.result >= 0 && p.result <= 2) << text;
  ASSERT_EQ(p.errors > 0, !p.messages.empty()) << text;
  for (const std::string& m : p.messages) ASSERT_EQ(m.rfind("line ", 0), 0u) << m;
  // The listing walks every instruction to the end of the code.
  size_t pos = 0;
  while (pos < p.program.code.size()) p.program.ListInstruction(pos);
  // ListInstruction moves pos past one instruction. Landing exactly on the end is asked only of
  // programs that compiled without errors.
  if (p.errors == 0) {
    ASSERT_EQ(pos, p.program.code.size()) << text;
  }
}

}  // namespace

TEST(PPFuzz, RandomTokenPrograms) {
  std::mt19937 rng(12345);
  for (int i = 0; i < 2500; ++i) {
    std::string text;
    // Zero words are allowed, so the empty program is covered too.
    const int n = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int k = 0; k < n; ++k)
      text += kVocabulary[std::uniform_int_distribution<size_t>(0, kVocabulary.size() - 1)(rng)];
    CheckParse(text);
    if (HasFatalFailure()) return;
  }
}

TEST(PPFuzz, MutatedPrograms) {
  std::mt19937 rng(4242);
  int accepted = 0;
  for (int i = 0; i < 2000; ++i) {
    // The seeds take turns: 2000 rounds over 4 seeds give each of them 500.
    std::string text = kSeeds[static_cast<size_t>(i) % kSeeds.size()];
    const int edits = std::uniform_int_distribution<int>(1, 4)(rng);
    // An erase can empty the text, and size() - 1 would then wrap round to a huge upper bound.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = std::uniform_int_distribution<size_t>(0, text.size() - 1)(rng);
      switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
        // erase stops at the end of the string, so a count that reaches past it is harmless.
        case 0: text.erase(at, std::uniform_int_distribution<size_t>(1, 6)(rng)); break;
        case 1: text.insert(at, 1, static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng))); break;
        case 2: text[at] = static_cast<char>(std::uniform_int_distribution<int>(1, 127)(rng)); break;
        default: {
          const std::string& w = kVocabulary[std::uniform_int_distribution<size_t>(0, kVocabulary.size() - 1)(rng)];
          text.insert(at, w);
        }
      }
    }
    const SPPParsed p = ParseText(text, &kFuzzCommands);
    // CheckParse returns nothing, so the text is parsed here as well, just to count the programs
    // without errors.
    accepted += p.errors == 0;
    CheckParse(text);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(accepted, 0);  // the mutations leave some programs valid
}

TEST(PPFuzz, UnmutatedSeedsCompile) {
  for (const std::string& s : kSeeds) {
    const SPPParsed p = ParseText(s, &kFuzzCommands);
    EXPECT_EQ(p.errors, 0) << s << (p.messages.empty() ? "" : p.messages[0]);
  }
}

TEST(PPFuzz, HugeAndDeepInputs) {
  // The flag says whether the input compiles. The lone quotes do, because the scanner yields no
  // token for them and the program is empty.
  const std::vector<std::pair<std::string, bool>> inputs = {
      {std::string(200000, '('), false},
      {"x = " + std::string(50000, '!') + "true", false},
      {std::string(100000, '9'), false},
      {std::string(100000, 'q'), false},  // one identifier longer than the pool
      {"wait " + std::string(100000, '1') + "ns", true},
      {std::string(100000, '\''), true},
  };
  for (const auto& [text, valid] : inputs) {
    CheckParse(text);
    const SPPParsed p = ParseText(text, &kFuzzCommands);
    EXPECT_EQ(p.errors == 0, valid) << text.substr(0, 20);
  }
}
