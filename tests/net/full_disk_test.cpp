// Saving over an existing pair on a file system that runs full: the old pair
// stays byte for byte, and the reason is logged.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <unistd.h>

#include "core/axis.h"
#include "core/byte_order.h"
#include "core/data_block.h"
#include "core/data_stream.h"
#include "experiment/experiment.h"
#include "experiment/save_format.h"
#include "net/remote_file_save.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// The system's own text, in the language the process runs in.
const char* const kNoSpace = std::strerror(ENOSPC);

// A small tmpfs mounted for the test, unmounted after it.
class FullDisk : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    dir_ = TestScratchDir() / "tmpfs";
    fs::create_directories(dir_);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=512k") != 0)
      GTEST_SKIP() << "can't mount a tmpfs here: " << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }

  fs::path dir_;
  bool mounted_ = false;
};

std::unique_ptr<SDataBlock> DataBlock(int32_t ticket, int32_t kind, const std::string& data) {
  std::string payload(8, '\0');
  PutLE32(payload.data(), static_cast<uint32_t>(ticket));
  PutLE32(payload.data() + 4, static_cast<uint32_t>(kind));
  payload += data;
  auto block = std::make_unique<SDataBlock>(tcpAllData);
  block->SetPayload(payload.data(), payload.size());
  block->WriteHeader();
  return block;
}

void MakeExperiment(SExperiment& e, int points, double value) {
  e.expAxes.dataSetNames = {"Re", "Im"};
  SAxis* t = e.expAxes.GetAxis(0x10001, true);
  t->SetPointCount(points);
  t->CreateVariable("a", 0);
  t->CreateVariable("b", 0);
  e.RebuildStreams();
  e.PrepareStreams(2, 0, false);
  std::vector<double> v(static_cast<size_t>(points), value);
  for (SDataStream* s : e.streams) {
    s->SetDoubleData(0, 1.0, 0, v.data(), s->total);
    s->CompleteScan(true);
  }
  e.SetDataState(1);
}

std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool Mentions(const std::vector<std::string>& texts, const char* what) {
  for (const auto& t : texts)
    if (t.find(what) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST_F(FullDisk, AClientSaveThatRunsOutOfSpaceLeavesTheOldPair) {
  // The old pair, then a save four times the room.
  WriteFileBytes(dir_ / "x.exp", "[general]\nversion = 1.1\nname = old\n");
  WriteFileBytes(dir_ / "x.d01", std::string(100000, 'o'));
  const std::string oldHeader = ReadFileBytes(dir_ / "x.exp");
  const std::string oldData = ReadFileBytes(dir_ / "x.d01");
  CaptureLog log;
  SRemoteFileSave list(&log);
  std::vector<SFileSaveData> save = {list.AddRequest(0, (dir_ / "x.exp").string()),
                                     list.AddRequest(1, (dir_ / "x.d01").string())};
  ASSERT_TRUE(save[0].Opened && save[1].Opened);
  list.GroupRequests(save);
  EXPECT_FALSE(list.HandleDataBlock(*DataBlock(save[0].Ticket, SRemoteFileSave::kDataLast,
                                               "[general]\nversion = 1.1\nname = new\n"))
                   .Failed);
  // The server sends the whole file whatever happens here: the blocks after
  // the failure are dropped without a line each.
  const std::string chunk(20480, 'n');
  bool failed = false;
  for (int i = 0; i < 100; ++i)
    failed = list.HandleDataBlock(*DataBlock(save[1].Ticket, SRemoteFileSave::kDataMore, chunk))
                 .Failed ||
             failed;
  failed =
      list.HandleDataBlock(*DataBlock(save[1].Ticket, SRemoteFileSave::kDataLast, "")).Failed ||
      failed;
  EXPECT_TRUE(failed);
  EXPECT_EQ(log.Texts(mlError).size(), 1u) << ::testing::PrintToString(log.Texts());
  EXPECT_TRUE(list.Empty());
  // A ticket nobody asked for is still reported.
  list.HandleDataBlock(*DataBlock(save[1].Ticket, SRemoteFileSave::kDataMore, chunk));
  EXPECT_TRUE(Mentions(log.Texts(mlError), "Unknown file saving ticket"));
  EXPECT_EQ(ReadFileBytes(dir_ / "x.exp"), oldHeader);
  EXPECT_EQ(ReadFileBytes(dir_ / "x.d01"), oldData);
  EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"x.d01", "x.exp"}));
  EXPECT_TRUE(Mentions(log.Texts(mlError), kNoSpace)) << ::testing::PrintToString(log.Texts());
  EXPECT_TRUE(Mentions(log.Texts(mlError), "Error during file transfer."));
}

TEST_F(FullDisk, ALocalSaveThatRunsOutOfSpaceLeavesTheOldPair) {
  SExperiment small;
  MakeExperiment(small, 1000, 1.0);
  const std::string path = (dir_ / "y.exp").string();
  ASSERT_TRUE(small.SaveToFiles(path, SSaveFormat{}, true, "", false));
  const std::string oldHeader = ReadFileBytes(path);
  const std::string oldData = ReadFileBytes(dir_ / "y.d01");

  SExperiment big;
  MakeExperiment(big, 100000, 2.0);  // 1.6 MB of values
  CaptureLog log;
  std::string error;
  EXPECT_FALSE(big.SaveToFiles(path, SSaveFormat{}, true, "", false, &error));
  EXPECT_NE(error.find(kNoSpace), std::string::npos) << error;
  EXPECT_TRUE(Mentions(log.Texts(mlError), kNoSpace)) << ::testing::PrintToString(log.Texts());
  EXPECT_EQ(ReadFileBytes(path), oldHeader);
  EXPECT_EQ(ReadFileBytes(dir_ / "y.d01"), oldData);
  EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"y.d01", "y.exp"}));
}
