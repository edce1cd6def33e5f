// Saving over one name from a process killed at random moments: whatever
// survives is a whole pair, the old save or the new one, never a mix.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "core/axis.h"
#include "core/data_stream.h"
#include "experiment/experiment.h"
#include "experiment/save_format.h"
#include "experiment_test_util.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPoints = 1 << 15;

// Save number k: named "run k", every value k.
void SaveRound(const std::string& path, int k) {
  SExperiment e;
  MakeTransientExperiment(e, kPoints, 2);
  e.name = "run " + std::to_string(k);
  e.PrepareStreams(2, 0, false);
  std::vector<double> v(kPoints, static_cast<double>(k));
  for (SDataStream* s : e.streams) {
    s->SetDoubleData(0, 1.0, 0, v.data(), s->total);
    s->CompleteScan(true);
  }
  e.SetDataState(1);
  e.SaveToFiles(path, SSaveFormat{}, true, "", false);
}

// The round the pair on disk belongs to; -1 when there is none yet. Fails
// the test when the pair does not load whole or mixes two rounds.
int CheckPair(const std::string& path, int round) {
  if (!fs::exists(path)) return -1;
  CaptureLog log;
  auto e = SExperiment::LoadExperiment(path, "d01", {}, true);
  const std::string name = e->GetName();
  EXPECT_EQ(name.rfind("run ", 0), 0u) << "kill " << round << ": header " << name;
  const int k = std::atoi(name.c_str() + 4);
  EXPECT_TRUE(log.messages.empty()) << "kill " << round << ": " << log.messages[0].second;
  EXPECT_EQ(e->streams.size(), 2u);
  for (const SDataStream* s : e->streams) {
    EXPECT_TRUE(s->IsDataValid()) << "kill " << round << ": no data beside " << name;
    const std::vector<float> values = s->GetFloatRange(0, s->total);
    size_t mixed = 0;
    for (float x : values) mixed += x != static_cast<float>(k);
    EXPECT_EQ(mixed, 0u) << "kill " << round << ": data of another save beside " << name;
  }
  return k;
}

std::vector<std::string> Temporaries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".~") != std::string::npos) names.push_back(name);
  }
  return names;
}

}  // namespace

TEST(ExperimentSaveKill, EverySurvivingPairIsOneWholeSave) {
  const fs::path dir = TestScratchDir();
  const std::string path = (dir / "kill.exp").string();
  std::mt19937 random(20261213);
  int last = -1;
  int loaded = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int round = 0; round < 60 && std::chrono::steady_clock::now() < end; ++round) {
    const int first = (last + 1) * 1000;  // every child saves numbers of its own
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int k = first;; ++k) SaveRound(path, k);
    }
    // Anywhere in the first few saves, mostly inside one.
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(500, 40000)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const int k = CheckPair(path, round);
    if (HasFailure()) return;
    if (k >= 0) {
      ++loaded;
      last = k / 1000;
    }
  }
  EXPECT_GT(loaded, 0);
  // The folder saved into again: no temporary of a killed process is left.
  SaveRound(path, 1);
  EXPECT_EQ(Temporaries(dir), std::vector<std::string>{});
  EXPECT_EQ(CheckPair(path, -1), 1);
}
