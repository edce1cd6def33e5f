// Saving over one name from a process killed at random moments: whatever
// survives is a whole pair, the old save or the new one, never a mix.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/axis.h"
#include "core/data_stream.h"
#include "experiment/experiment.h"
#include "experiment/save_format.h"
#include "experiment_test_util.h"
#include "journal_test_support.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPoints = 1 << 15;

// Save number k: named "run k", every value k.
bool SaveRound(const std::string& path, int k) { return SaveNumberedRun(path, k, kPoints, 2); }

// The save number of the pair on disk; -1 when there is none yet. Fails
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

// What a saving child writes to its pipe after each completed save.
struct Report {
  int save = 0;
  std::chrono::steady_clock::duration at{};  // when it completed
};

// A child that makes saves first, first + 1, ... into path until it is
// killed, and reports each completed one to the pipe.
pid_t StartSaver(const std::string& path, int first, int pipeRead, int pipeWrite) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  ::close(pipeRead);
  try {
    for (int k = first;; ++k) {
      if (!SaveRound(path, k)) ::_exit(4);
      const Report r{k, std::chrono::steady_clock::now().time_since_epoch()};
      if (::write(pipeWrite, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) ::_exit(3);
    }
  } catch (...) {}
  ::_exit(2);
}

// The child's next report; nullopt when it is gone without one or none came
// within the (generous) time-out.
std::optional<Report> NextReport(int pipeRead, std::chrono::milliseconds timeout) {
  pollfd p{pipeRead, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  Report r;
  size_t got = 0;
  while (got < sizeof r) {
    const ssize_t n = ::read(pipeRead, reinterpret_cast<char*>(&r) + got, sizeof r - got);
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return r;
}

}  // namespace

TEST(ExperimentSaveKill, EverySurvivingPairIsOneWholeSave) {
  const fs::path dir = TestScratchDir();
  std::mt19937 random(20261213);
  // A save on a busy machine with a slow disk may take long; nothing here
  // depends on how long, only on what the children report.
  constexpr auto kReportTimeout = std::chrono::minutes(2);
  // Several children save side by side into one folder, each over a name of
  // its own: more kills per round, and each finds the others' leftovers.
  constexpr int kSavers = 3;
  struct Saver {
    std::string path;
    pid_t pid = -1;
    int pipe = -1;
    std::optional<Report> last;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int kills = 0;
  for (int round = 0; round < 20 && (round < 2 || std::chrono::steady_clock::now() < end);
       ++round) {
    Saver savers[kSavers];
    for (int i = 0; i < kSavers; ++i) {
      Saver& s = savers[i];
      s.path = (dir / ("kill" + std::to_string(i) + ".exp")).string();
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      // every child saves numbers of its own
      s.pid = StartSaver(s.path, (round * kSavers + i + 1) * 1000, fds[0], fds[1]);
      ::close(fds[1]);
      s.pipe = fds[0];
      ASSERT_GE(s.pid, 0);
    }
    for (Saver& s : savers) {
      // Two completed saves: how long one takes on this machine now.
      s.last = NextReport(s.pipe, kReportTimeout);
      const std::optional<Report> second = s.last ? NextReport(s.pipe, kReportTimeout) : s.last;
      if (second) {
        const auto span =
            std::chrono::duration_cast<std::chrono::microseconds>(second->at - s.last->at);
        s.last = second;
        if (std::uniform_int_distribution<int>(0, 3)(random) == 0) {
          // Right after a save: the next one is just starting.
          for (int more = std::uniform_int_distribution<int>(0, 2)(random); more > 0; --more) {
            const std::optional<Report> next = NextReport(s.pipe, kReportTimeout);
            if (!next) break;
            s.last = next;
          }
        } else {
          // Anywhere inside a save.
          std::this_thread::sleep_for(std::chrono::microseconds(
              std::uniform_int_distribution<int64_t>(0, span.count())(random)));
        }
      }
      ::kill(s.pid, SIGKILL);
    }
    for (Saver& s : savers) {
      int status = 0;
      ASSERT_EQ(::waitpid(s.pid, &status, 0), s.pid);
      EXPECT_TRUE(WIFSIGNALED(status))
          << "round " << round << ": a saving child ended with " << WEXITSTATUS(status);
      // Reports written before the kill landed.
      for (std::optional<Report> late; (late = NextReport(s.pipe, std::chrono::milliseconds(0)));)
        s.last = late;
      ::close(s.pipe);
      ++kills;
    }
    for (const Saver& s : savers) {
      ASSERT_TRUE(s.last) << "round " << round << ": a child completed no save";
      // The pair on disk is the last save reported, or the one after it when
      // the kill came between its last rename and its report.
      const int k = CheckPair(s.path, round);
      if (HasFailure()) return;
      EXPECT_TRUE(k == s.last->save || k == s.last->save + 1)
          << "round " << round << ": the pair on disk is save " << k << ", the last completed "
          << s.last->save;
      if (HasFailure()) return;
    }
  }
  std::printf("[ measured ] %d processes killed while saving\n", kills);
  // The folder saved into again: no temporary of a killed process is left.
  const std::string path = (dir / "kill0.exp").string();
  ASSERT_TRUE(SaveRound(path, 1));
  EXPECT_EQ(Temporaries(dir), std::vector<std::string>{});
  EXPECT_EQ(CheckPair(path, -1), 1);
}

// The data's name holds a folder that is not empty: the save fails, and the
// header it had already put in place goes back, so the old pair loads
// whole. A killed process's commit stuck on the same folder is undone the
// same way by the next load: the old header comes back, never beside data
// of another save.
TEST(ExperimentSaveKill, APairWhoseDataCannotBeReplacedIsNeverLoadedMixed) {
  const fs::path dir = TestScratchDir();
  const std::string path = (dir / "x.exp").string(), data = (dir / "x.d01").string();
  ASSERT_TRUE(SaveRound(path, 1));
  const std::string oldData = ReadFileBytes(data);
  fs::remove(data);
  fs::create_directories(fs::path(data) / "held");
  {
    CaptureLog log;
    EXPECT_FALSE(SaveRound(path, 2));
    ASSERT_FALSE(log.messages.empty());
    EXPECT_NE(log.messages[0].second.find("Can't replace " + data), std::string::npos)
        << log.messages[0].second;
  }
  EXPECT_EQ(Temporaries(dir), std::vector<std::string>{});
  fs::remove_all(data);
  WriteFileBytes(data, oldData);
  EXPECT_EQ(CheckPair(path, 0), 1);

  // Killed between the renames of save 3, with the folder in the way.
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_TRUE(SaveRound((elsewhere / "x.exp").string(), 3));
  const std::string suffix = Suffix(GonePid(), 4);
  fs::rename(path, path + suffix + ".old");
  fs::copy_file(elsewhere / "x.exp", path);
  fs::copy_file(elsewhere / "x.d01", data + suffix);
  fs::remove(data);
  fs::create_directories(fs::path(data) / "held");
  WriteFileBytes(path + suffix + ".commit", "morvask-commit 2\nB x.exp " + Id(path) + "\nF x.d01 " +
                                                Id(data + suffix) + "\nend\n");
  {
    CaptureLog log;
    auto e = SExperiment::LoadExperiment(path, "d01", {}, false);
    EXPECT_EQ(e->GetName(), std::string("run 1"));
  }
  EXPECT_EQ(Temporaries(dir), std::vector<std::string>{});
  fs::remove_all(data);
  WriteFileBytes(data, oldData);
  EXPECT_EQ(CheckPair(path, 0), 1);
}
