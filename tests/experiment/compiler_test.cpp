/*
 * These tests drive SCompiler with program text given as a list of lines and check what comes out:
 * the error count, the data entries and instruction listing of the SVirtMashineProgram, the
 * messages, and errors.txt in the work directory. The fixture points the compiler at a scratch
 * directory and captures the log. Some tests go through CompileExperiment, which takes the text
 * from an SExperiment. Pulse commands must be registered before a text that uses them is compiled.
 * Two tests share one compiler between threads.
 */
#include "experiment/compiler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/mail_box.h"
#include "experiment/experiment.h"
#include "experiment/experiment_compile.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture for each test, so pulse commands, messages and captured log
// lines never carry over from one test to the next.
class CompilerTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir = TestScratchDir();
    compiler.SetWorkDir(dir.string());
  }
  fs::path dir;
  SCompiler compiler;
  CaptureLog box{mlError};
};

// The loop has no step of its own: ListInstruction must move pos on to the next instruction, or
// the loop would not end. For "detect 'a'" pos goes 0, 3, 4.
std::vector<std::string> CodeLines(const SVirtMashineProgram& p) {
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < p.code.size();) lines.push_back(p.ListInstruction(pos));
  return lines;
}

}  // namespace

TEST_F(CompilerTest, DetectOfTheDefaultSignal) {
  SVirtMashineProgram program;
  EXPECT_EQ(compiler.Compile({"detect 'a'"}, program), 0);
  EXPECT_EQ(box.Texts(), std::vector<std::string>{"Program compiled"});
  // ASSERT rather than EXPECT: a shorter table ends the test here instead of being indexed out of
  // range below.
  ASSERT_EQ(program.data.size(), 3u);
  EXPECT_EQ(program.data[0].name, "triggers");
  EXPECT_EQ(program.data[0].flags, 0x101);
  EXPECT_EQ(program.data[1].name, "a");
  EXPECT_EQ(program.data[2].name, "a");
  EXPECT_EQ(program.data[2].flags, 0x204);
  EXPECT_EQ(CodeLines(program),
            (std::vector<std::string>{"  0: mov ax, 2", "  3: push ax", "  4: pulse 253, 1 args"}));
  EXPECT_EQ(program.maxDetectArgs, 1);
  EXPECT_EQ(ReadFileBytes(dir / "errors.txt"), "");
}

TEST_F(CompilerTest, ListingIsLoggedWhenTheSourceIsEnabled) {
  box.SetFilter({"SCompiler"});
  compiler.AddPulseCommand("pi", 2);
  SVirtMashineProgram program;
  EXPECT_EQ(compiler.Compile({"signal x, y", "wait 50ns", "detect 'x', '-y'"}, program), 0);
  const auto detail = box.Texts(mlDetail);
  ASSERT_FALSE(detail.empty());
  EXPECT_EQ(detail.front(), "Data");
  EXPECT_NE(std::find(detail.begin(), detail.end(), "Code"), detail.end());
  // Times are listed in seconds, so the 50ns of the wait appears as 5e-08.
  EXPECT_NE(std::find(detail.begin(), detail.end(), "  0: mov ax, [5e-08]"), detail.end());
  EXPECT_EQ(detail.back(), " 15: pulse 253, 2 args");
}

// Experiments are prepared on more than one thread: each compile's messages
// are its own, whatever another thread compiled meanwhile.
TEST_F(CompilerTest, EachCompileGetsItsOwnMessagesBesideAnother) {
  // own drops to false at the first compile whose error count and messages disagree, and stays
  // there, since == binds tighter than &&. Messages taken from the other thread would show as a
  // good compile with messages. Each thread gets its own flag, so the flags need no lock.
  const auto compileMany = [this](const std::vector<std::string>& text, bool& own) {
    for (int i = 0; i < 200; ++i) {
      SExperiment e;
      e.programText = text;
      std::vector<std::string> messages;
      const int errors = CompileExperiment(compiler, e, &messages);
      own = own && (errors == 0) == messages.empty();
    }
  };
  bool badOwn = true;
  bool goodOwn = true;
  // An empty text counts as one error without a message, which would fail the good thread for the
  // wrong reason.
  ASSERT_FALSE(SExperiment().programText.empty());
  {
    // The enclosing block joins both threads at its end, before the flags are read.
    std::jthread bad([&] { compileMany({"bad"}, badOwn); });
    std::jthread good([&] { compileMany(SExperiment().programText, goodOwn); });
  }
  EXPECT_TRUE(badOwn);
  EXPECT_TRUE(goodOwn);
}

// A program of thousands of bad lines logs a report of a few lines, and
// the experiment's errors hold the same; the error file keeps every message.
TEST_F(CompilerTest, ManyErrorsAreReportedAsTheFirstLinesAndACount) {
  SExperiment e;
  e.programText.assign(5000, "bad");
  EXPECT_GT(CompileExperiment(compiler, e), 0);
  const std::vector<std::string> all = compiler.LastMessages();
  // At least two messages must lie beyond the limit, so that the report really has to shorten the
  // list.
  ASSERT_GT(all.size(), kReportedCompileMessages + 1);
  const auto logged = box.Texts(mlError);
  ASSERT_EQ(logged.size(), kReportedCompileMessages + 2);  // and "Compilation failed"
  EXPECT_EQ(logged.front(), all.front());
  EXPECT_EQ(logged[kReportedCompileMessages],
            "... and " + std::to_string(all.size() - kReportedCompileMessages) +
                " more compiler messages (" + std::to_string(all.size()) +
                " in all, in errors.txt).");
  std::size_t fileLines = 0;
  for (char c : ReadFileBytes(dir / "errors.txt")) fileLines += c == '\n' ? 1 : 0;
  EXPECT_EQ(fileLines, all.size());
  // The full list is handed over, so CollectErrors has to do the shortening itself.
  e.compileMessages = all;
  e.CollectErrors();
  EXPECT_LT(std::count(e.errorText.begin(), e.errorText.end(), '\n'),
            static_cast<std::ptrdiff_t>(kReportedCompileMessages + 3));
  EXPECT_NE(e.errorText.find("more compiler messages"), std::string::npos);
}

TEST_F(CompilerTest, SyntaxErrorIsLoggedAndWrittenToTheErrorFile) {
  SVirtMashineProgram program;
  const int errors = compiler.Compile({"wait wait", "wait 1us"}, program);
  EXPECT_GE(errors, 2);
  // The count is not the number of messages: three errors here, but one message. "Compilation
  // failed" goes to the log only, not to LastMessages or the file.
  EXPECT_EQ(errors, 3);
  EXPECT_EQ(box.Texts(mlError), (std::vector<std::string>{"line 1: syntax error", "Compilation failed"}));
  EXPECT_EQ(compiler.LastMessages(), std::vector<std::string>{"line 1: syntax error"});
  EXPECT_EQ(ReadFileBytes(dir / "errors.txt"), "line 1: syntax error\n");
  // Only the error file is left in the working directory.
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(CompilerTest, EmptyTextReturnsOneAndLogsNothing) {
  SVirtMashineProgram program;
  // A marker entry: it is still there afterwards only if the call leaves the caller's program
  // alone.
  program.data.push_back(SProgramData{"keep", 1, 2.0});
  EXPECT_EQ(compiler.Compile({}, program), 1);
  EXPECT_TRUE(box.Texts().empty());
  ASSERT_EQ(program.data.size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "errors.txt"));
  // A text of one empty line is a program: the empty one.
  EXPECT_EQ(compiler.Compile({""}, program), 0);
}

TEST_F(CompilerTest, RepeatedCompilesAreIdenticalAndLeaveTheCurrentDirectory) {
  const fs::path cwd = fs::current_path();
  compiler.AddPulseCommand("pi", 2);
  const std::vector<std::string> text = {"int n", "time t", "repeat n", "  pi t, 1", "  wait 2*t", "end",
                                         "detect 'a'"};
  SVirtMashineProgram a, b;
  EXPECT_EQ(compiler.Compile(text, a), 0);
  EXPECT_EQ(compiler.Compile(text, b), 0);
  // Anything the first compile left in the compiler, such as the declared n and t, could make the
  // second listing differ.
  EXPECT_EQ(a.Listing(), b.Listing());
  EXPECT_EQ(fs::current_path(), cwd);
}

TEST_F(CompilerTest, PulseCommandTable) {
  SVirtMashineProgram program;
  EXPECT_GT(compiler.Compile({"pi 10ns"}, program), 0);
  // The line of the statement, not the one past the text's end that the
  // parser had looked ahead to.
  EXPECT_EQ(compiler.LastMessages(), std::vector<std::string>{"line 1: Unknown pulse command"});
  // "x" goes in first so that "pi" is the second command: its number, counted from 0, is 1, as in
  // "pulse 1, 2 args" below.
  compiler.AddPulseCommand("x", 1);
  compiler.AddPulseCommand("pi", 2);
  EXPECT_EQ(compiler.Compile({"pi 10ns, 1"}, program), 0);
  EXPECT_EQ(CodeLines(program).back(), "  8: pulse 1, 2 args");
  EXPECT_GT(compiler.Compile({"pi 10ns, 1, 2"}, program), 0);
  EXPECT_EQ(compiler.LastMessages(),
            std::vector<std::string>{"line 1: Number of specified arguments is too big."});
  compiler.ClearPulseCommands();
  EXPECT_EQ(compiler.PulseCommandCount(), 0u);
}

TEST_F(CompilerTest, UnwritableErrorFileRaisesAndKeepsTheProgram) {
  // This directory is never created, so errors.txt cannot be opened there. That raises an SError
  // instead of adding to the error count.
  compiler.SetWorkDir((dir / "missing").string());
  SVirtMashineProgram program;
  program.data.push_back(SProgramData{"keep", 1, 2.0});
  try {
    compiler.Compile({"wait 1us"}, program);
    FAIL() << "no error";
  } catch (const SError& e) {
    EXPECT_EQ(std::string(e.what()), "Can't open the error stream " + (dir / "missing" / "errors.txt").string());
  }
  ASSERT_EQ(program.data.size(), 1u);
  EXPECT_EQ(program.data[0].name, "keep");
}

TEST_F(CompilerTest, ErrorFilePathJoinsWithASeparator) {
  compiler.SetWorkDir("/some/dir");
  EXPECT_EQ(compiler.ErrorFilePath(), "/some/dir/errors.txt");
  compiler.SetWorkDir("/some/dir/");
  EXPECT_EQ(compiler.ErrorFilePath(), "/some/dir/errors.txt");
  compiler.SetWorkDir("C:\\exp\\work");
  EXPECT_EQ(compiler.ErrorFilePath(), "C:/exp/work/errors.txt");
  // Without a directory no separator is added, since "/errors.txt" would name the root directory.
  compiler.SetWorkDir("");
  EXPECT_EQ(compiler.ErrorFilePath(), "errors.txt");
}

TEST_F(CompilerTest, ConcurrentCompilesKeepTheirOwnMessages) {
  SServerLogScope quiet(nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        SVirtMashineProgram p;
        if (t % 2) {
          if (compiler.Compile({"wait 10"}, p) != 1) ++wrong;
        } else {
          if (compiler.Compile({"x = " + std::to_string(t * 100 + i)}, p) != 0) ++wrong;
          // Each good text has a number of its own: t = 2, i = 7 compiles "x = 207" and expects
          // the name "207", so an entry from another thread's program shows. The size is tested
          // first to keep data[2] in range.
          if (p.data.size() != 4 || p.data[2].name != std::to_string(t * 100 + i)) ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(CompilerTest, NewExperimentCompilesIntoItsOwnProgram) {
  SExperiment experiment;
  EXPECT_EQ(CompileExperiment(compiler, experiment), 0);
  ASSERT_EQ(experiment.program.data.size(), 3u);
  EXPECT_EQ(experiment.program.data[1].name, "a");
  experiment.programText = {"wait 10"};
  // 10 has no time unit, so the wait is refused.
  EXPECT_EQ(CompileExperiment(compiler, experiment), 1);
}

TEST_F(CompilerTest, MessagesNameTheLineOfTheFault) {
  // The compiler ends every line with a line end, so a look-ahead at the end
  // of the text stood on a line past the last one.
  struct Case {
    std::vector<std::string> text;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {{"x = 1ns", "wait 10"}, {"line 2: Non time value in wait operation"}},
      {{"wait 10", "", "", "x = 1"}, {"line 1: Non time value in wait operation"}},
      {{"x = 1", "if x > 0"}, {"line 2: syntax error"}},
      {{"x = 1", "", "", ") x = 2"}, {"line 4: syntax error"}},
      {{"if 1", "wait 1us", "else end"}, {"line 1: Non boolean value in if statement!"}},
      {{"x = [1,", "  2,", "  true]"}, {"line 3: Array of elements with different types"}},
  };
  SVirtMashineProgram program;
  for (const Case& c : cases) {
    EXPECT_GT(compiler.Compile(c.text, program), 0) << c.text[0];
    // The whole list is compared, so a follow-on message or one kept from the case before fails
    // too.
    EXPECT_EQ(compiler.LastMessages(), c.messages) << c.text[0];
  }
}
