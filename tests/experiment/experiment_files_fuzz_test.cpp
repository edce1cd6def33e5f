// Damaged experiment files: truncated and mutated copies of the example header
// and of a saved data file load without a crash, a hang or a huge allocation,
// and a data file is either read whole or refused with the load message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/axis.h"
#include "core/data_stream.h"
#include "experiment/experiment.h"
#include "experiment/experiment_files.h"
#include "experiment_test_util.h"
#include "process_memory.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const char kLoadError[] = "Experiment load error. Header file does not correspond to binary data.";

class Mutator {
public:
  explicit Mutator(uint32_t seed) : rng_(seed) {}
  size_t Below(size_t n) { return n ? static_cast<size_t>(rng_() % n) : 0; }

  // One random change of text: truncation, a byte replaced, a token inserted,
  // a span deleted or a span repeated.
  void MutateText(std::string& s) {
    static const char* const kTokens[] = {
        "[", "]", "=", " = ", ",", ";", "\n", "\r\n", "*", "*****", "_0 = *x*", "\n[program]\n", "\n[sweep]\n",
        "\ntransient = ", "\nsweep0 = ", "\nsweep1 = Y,3,2,tau\n", "\na = *****\na_0 = *q;a;d*\na_1 = *****\n",
        "0", "1", "7", "-", ".", "e", "\xff", "" /* a NUL byte */, "\n[streams]\nnames = ",
        "\n[Dummy]\nField = 1\n", "T", "X", "S", "V"};
    switch (Below(5)) {
      case 0: s.resize(Below(s.size() + 1)); break;
      case 1:
        if (!s.empty()) s[Below(s.size())] = static_cast<char>(rng_());
        break;
      case 2: {
        const char* t = kTokens[Below(std::size(kTokens))];
        s.insert(Below(s.size() + 1), *t ? std::string(t) : std::string(1, '\0'));
        break;
      }
      case 3: {
        const size_t at = Below(s.size() + 1);
        s.erase(at, Below(24));
        break;
      }
      default: {
        const size_t at = Below(s.size() + 1);
        const std::string span = s.substr(at, Below(48));
        s.insert(Below(s.size() + 1), span);
        break;
      }
    }
  }

  // One random change of a data file, mostly in its shapes.
  void MutateData(std::string& s, size_t prefixSize) {
    switch (Below(4)) {
      case 0: s.resize(Below(s.size() + 1)); break;
      case 1:
        if (!s.empty()) s[Below(std::min(s.size(), prefixSize))] = static_cast<char>(rng_());
        break;
      case 2: {
        // A whole word of the prefix set to a telling value.
        static const uint32_t kWords[] = {0, 1, 2, 3, 4, 5, 64, 512, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
        const size_t at = Below(prefixSize / 4) * 4;
        const uint32_t v = kWords[Below(std::size(kWords))];
        for (size_t i = 0; i < 4 && at + i < s.size(); ++i) s[at + i] = static_cast<char>(v >> (8 * i));
        break;
      }
      default: s.append(Below(16), static_cast<char>(rng_())); break;
    }
  }

private:
  std::mt19937 rng_;
};

class ExperimentFilesFuzz : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = TestScratchDir();
    const fs::path example = ExampleFile("echo.exp");
    auto e = SExperiment::LoadExperiment(example.string(), "d01", {}, false);
    ASSERT_EQ(e->streams.size(), 2u);
    FillData(*e);
    SSaveFormat format;
    format.DataFormat = 1;
    ASSERT_TRUE(e->SaveToFiles((dir_ / "base.exp").string(), format, true, "", false));
    // An older header, without the size of its data file: the data file's
    // own checks alone decide (the size check has a test of its own).
    header_ = ReadFileBytes(dir_ / "base.exp");
    for (const char* name : {"datasize = ", "datacrc = "}) {
      const size_t key = header_.find(name);
      ASSERT_NE(key, std::string::npos);
      header_.erase(key, header_.find('\n', key) + 1 - key);
    }
    WriteFileBytes(dir_ / "base.exp", header_);
    data_ = ReadFileBytes(dir_ / "base.d01");
    ASSERT_EQ(data_.size(), 8u + 2 * 24 + 2 * 512 * 64 * 4);
  }

  fs::path dir_;
  std::string header_;
  std::string data_;
};

// Points a loaded data set may promise: the loader's cap (a header alone
// gets no buffers; a mutated size may multiply an axis by several digits).
constexpr uint64_t kPointBudget = kMaxDataPoints;

}  // namespace

TEST_F(ExperimentFilesFuzz, MutatedHeadersLoadWithinBounds) {
  Mutator m(20261212);
  const fs::path path = dir_ / "h.exp";
  WriteFileBytes(dir_ / "h.d01", data_);
  int reads = 0, refusals = 0;
  for (int round = 0; round < 200; ++round) {
    std::string text = header_;
    const size_t changes = 1 + m.Below(4);
    for (size_t c = 0; c < changes; ++c) m.MutateText(text);
    WriteFileBytes(path, text);
    CaptureLog log;
    auto e = SExperiment::LoadExperiment(path.string(), "d01", {"Dummy"}, true);
    ASSERT_NE(e, nullptr);
    for (const SDataStream* s : e->streams)
      ASSERT_LE(s->total, kPointBudget) << "round " << round << "\n" << text;
    EXPECT_LE(e->tformat, 2) << round;
    EXPECT_GE(e->expAxes.GetTriggers(), 1) << round;
    EXPECT_FALSE(e->programText.empty()) << round;
    // The data file is read whole or not at all.
    bool refused = false;
    for (const auto& msg : log.messages) refused = refused || msg.second == kLoadError;
    bool read = !e->streams.empty();
    for (const SDataStream* s : e->streams) {
      EXPECT_FALSE(refused && s->IsDataValid()) << round;
      read = read && s->IsDataValid();
    }
    (read ? reads : refusals)++;
  }
  EXPECT_GT(reads, 10);
  EXPECT_GT(refusals, 10);
}

TEST_F(ExperimentFilesFuzz, TruncatedAndMutatedDataFilesAreReadWholeOrRefused) {
  Mutator m(4713);
  const fs::path path = dir_ / "base.exp";
  const size_t prefixSize = 8 + 2 * 24;
  int reads = 0, refusals = 0;
  for (int round = 0; round < 200; ++round) {
    std::string bytes = data_;
    const size_t changes = 1 + m.Below(3);
    for (size_t c = 0; c < changes; ++c) m.MutateData(bytes, prefixSize);
    WriteFileBytes(dir_ / "base.d01", bytes);
    CaptureLog log;
    auto e = SExperiment::LoadExperiment(path.string(), "d01", {}, true);
    ASSERT_EQ(e->streams.size(), 2u);
    const bool refused = log.messages.size() == 1 && log.messages[0].second == kLoadError;
    const bool read = e->streams[0]->IsDataValid() && e->streams[1]->IsDataValid();
    ASSERT_NE(refused, read) << "round " << round << ": read whole or refused, never half";
    if (bytes.size() < data_.size()) {
      EXPECT_TRUE(refused) << "round " << round << ": a short file is refused";
    }
    if (bytes.compare(0, prefixSize, data_, 0, prefixSize) == 0 && bytes.size() >= data_.size()) {
      EXPECT_TRUE(read) << "round " << round << ": intact shapes are read";
    }
    (read ? reads : refusals)++;
    if (read && bytes.compare(0, data_.size(), data_) == 0) {
      const double* im = e->streams[1]->DoubleBuffer(SDataStream::kSumBuffer);
      ASSERT_NE(im, nullptr);
      EXPECT_DOUBLE_EQ(im[3], 2.5) << round;
    }
  }
  EXPECT_GT(reads, 10);
  EXPECT_GT(refusals, 10);
}

namespace {

// A header with the given sweep lines and parameters p1 ... pN, acquisitions
// a and b, and `extra` appended.
std::string HeaderWithAxes(const std::string& sweep, int parameters,
                           const std::string& extra = "") {
  std::string text = "[general]\nversion = 1.1\nname = hostile\n\n[sweep]\n" + sweep +
                     "\n[aquisition]\na = ;a;Unknown device\nb = ;a;Unknown device\n\n[params]\n";
  for (int i = 1; i <= parameters; ++i)
    text += "p" + std::to_string(i) + " = 1 step 1;p;PPL variable\n";
  return text + "\n[streams]\nnames = Re, Im\n" + extra;
}

std::string ParameterNames(int n) {
  std::string names;
  for (int i = 1; i <= n; ++i) names += ",p" + std::to_string(i);
  return names;
}

}  // namespace

// A header that promises huge axes, or is itself huge, is refused with its
// reason before anything is sized by it: the process's peak memory hardly
// moves, where building first took gigabytes.
TEST(HostileHeaders, AreRefusedBeforeTheyAreSized) {
  struct Case {
    const char* what;
    std::string text;
    std::string message;  // the start of the refusal
  };
  const fs::path path = TestScratchDir() / "hostile.exp";
  // A refusal of the file's own size names the file.
  const std::string namesIt = "Experiment load error. Header file '" + path.string() + "' holds ";
  const std::string max = std::to_string(SAxis::kMaxPoints);
  std::string repeated;
  for (int i = 0; i < 8; ++i) repeated += "sweep" + std::to_string(i) + " = X," + max + ",1,p1\n";
  const std::vector<Case> cases = {
      {"one axis with many parameters",
       HeaderWithAxes(
           "transient = T,512,1,a,b\nsweep0 = X," + max + ",1" + ParameterNames(12) + "\n", 12),
       "Experiment load error. The axes would take at least "},
      {"every axis at its largest",
       HeaderWithAxes("transient = T," + max + ",1,a,b,p1\nsweep0 = X," + max +
                          ",1,p2\nsweep1 = Y," + max + ",1,p3\n",
                      3),
       "Experiment load error. The axes would take at least "},
      {"one axis defined again and again",
       HeaderWithAxes("transient = T,512,1,a,b\n" + repeated, 1),
       "Experiment load error. The axes would take at least "},
      {"a header over the size cap",
       HeaderWithAxes("transient = T,512,1,a,b\n", 0,
                      "\n[exp_info]\nnote = " + std::string(kMaxHeaderBytes, 'x') + "\n"),
       namesIt},
      {"a header of empty lines",
       HeaderWithAxes("transient = T,512,1,a,b\n", 0, std::string(kMaxHeaderLines + 1, '\n')),
       namesIt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(path, c.text);
    ResetPeakResident();
    const std::size_t before = ProcessStatusKilobytes("VmRSS");
    CaptureLog log;
    auto e = SExperiment::LoadExperiment(path.string(), "d01", {}, false);
    const std::size_t grown = ProcessStatusKilobytes("VmHWM") - before;
    ASSERT_NE(e, nullptr);
    const auto texts = log.Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind(c.message, 0), 0u) << texts[0];
    EXPECT_NE(e->name, "hostile") << "nothing of the file is taken";
    // The file's own bytes are read at most; nothing is sized from its counts.
    EXPECT_LT(grown, (c.text.size() >> 10) * 3 + 64 * 1024) << grown << " kB";
  }
}

// Axes within the cap load as the file gives them: the cap refuses counts no
// experiment needs, not large ones.
TEST(HostileHeaders, LargeAxesWithinTheCapLoad) {
  const fs::path path = TestScratchDir() / "large.exp";
  // 2 M points with three parameters: 56 MB of index and values.
  WriteFileBytes(
      path,
      HeaderWithAxes("transient = T,64,1,a,b\nsweep0 = X,2000000,1" + ParameterNames(3) + "\n", 3));
  CaptureLog log;
  auto e = SExperiment::LoadExperiment(path.string(), "d01", {}, false);
  EXPECT_TRUE(log.Texts(mlWarning).empty()) << log.Texts(mlWarning)[0];
  EXPECT_EQ(e->name, "hostile");
  const SAxis* x = e->expAxes.GetAxis(kAxisX, false);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->GetPointCount(), 2000000);
  EXPECT_EQ(x->VariableCount(), 3u);
}
