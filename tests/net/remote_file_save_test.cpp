#include "net/remote_file_save.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "core/byte_order.h"
#include "core/data_block.h"
#include "core/tcpip_serial_block.h"
#include "experiment/experiment.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// A data block as the server sends it.
std::unique_ptr<SDataBlock> SaveDataBlock(int32_t ticket, int32_t kind, const std::string& data) {
  std::string payload(8, '\0');
  PutLE32(payload.data(), static_cast<uint32_t>(ticket));
  PutLE32(payload.data() + 4, static_cast<uint32_t>(kind));
  payload += data;
  auto block = std::make_unique<SDataBlock>(tcpAllData);
  block->SetPayload(payload.data(), payload.size());
  block->WriteHeader();
  return block;
}

bool Logged(const CaptureLog& log, const std::string& part) {
  const std::vector<std::string> texts = log.Texts();
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

}  // namespace

TEST(RemoteFileSave, TicketsCountEvenForFilesThatCannotBeCreated) {
  CaptureLog log;
  SRemoteFileSave list(&log);
  const fs::path dir = TestScratchDir();
  const SFileSaveData a = list.AddRequest(0, (dir / "a.exp").string());
  const SFileSaveData b = list.AddRequest(1, (dir / "no" / "b.d01").string());
  const SFileSaveData c = list.AddRequest(4, (dir / "c.dat").string());
  EXPECT_EQ(a.Ticket, 1);
  EXPECT_EQ(b.Ticket, 2);
  EXPECT_EQ(c.Ticket, 3);
  EXPECT_TRUE(a.Opened);
  EXPECT_FALSE(b.Opened);
  EXPECT_EQ(list.Count(), 2u);
  EXPECT_EQ(log.Texts(mlError),
            std::vector<std::string>{"Can't open '" + (dir / "no" / "b.d01").string() + "'."});
  EXPECT_FALSE(list.RemoveRequest(2, true).Finished);

  SFileSaveData named = a;
  list.SetRemoteName(named, "final.exp");
  EXPECT_TRUE(named.Named);
  EXPECT_EQ(named.SecondName, "final.exp");
}

TEST(RemoteFileSave, DataBlocksFillTheFileUntilTheLastOne) {
  CaptureLog log;
  SRemoteFileSave list(&log);
  const fs::path dir = TestScratchDir();
  const SFileSaveData big = list.AddRequest(1, (dir / "big.d01").string());
  const SFileSaveData empty = list.AddRequest(0, (dir / "empty.exp").string());

  const std::string first(20480, 'a');
  SFileSaveData r =
      list.HandleDataBlock(*SaveDataBlock(big.Ticket, SRemoteFileSave::kDataMore, first));
  EXPECT_EQ(r.Ticket, big.Ticket);
  EXPECT_FALSE(r.Finished);
  r = list.HandleDataBlock(*SaveDataBlock(big.Ticket, SRemoteFileSave::kDataLast, "hello"));
  EXPECT_TRUE(r.Finished);
  EXPECT_EQ(ReadFileBytes(dir / "big.d01"), first + "hello");

  r = list.HandleDataBlock(*SaveDataBlock(empty.Ticket, SRemoteFileSave::kDataLast, ""));
  EXPECT_TRUE(r.Finished);
  EXPECT_TRUE(fs::exists(dir / "empty.exp"));
  EXPECT_EQ(fs::file_size(dir / "empty.exp"), 0u);
  EXPECT_TRUE(list.Empty());

  // Unknown tickets and short blocks change nothing.
  r = list.HandleDataBlock(*SaveDataBlock(0x5a5a, SRemoteFileSave::kDataLast, "x"));
  EXPECT_FALSE(r.Finished);
  EXPECT_EQ(r.Ticket, 0);
  SDataBlock shortBlock(tcpAllData);
  shortBlock.SetPayload("1234567", 7);
  EXPECT_EQ(list.HandleDataBlock(shortBlock).Ticket, 0);
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"Unknown file saving ticket 5a5a."});
}

// Only the files of the test remain in the directory: no temporary is left.
std::vector<std::string> SaveListing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RemoteFileSave, AFailedSaveLeavesTheUsersFileAsItWas) {
  CaptureLog log;
  SRemoteFileSave list(&log);
  const fs::path dir = TestScratchDir();
  const fs::path path = dir / "x.exp";
  WriteFileBytes(path, "the user's old experiment");
  const SFileSaveData req = list.AddRequest(0, path.string());
  EXPECT_EQ(ReadFileBytes(path), "the user's old experiment");  // not truncated up front
  list.HandleDataBlock(*SaveDataBlock(req.Ticket, SRemoteFileSave::kDataMore, "half of it"));
  const SFileSaveData r = list.HandleDataBlock(
      *SaveDataBlock(req.Ticket, SRemoteFileSave::kDataFailed, "There is no experiment to save."));
  EXPECT_EQ(r.Ticket, req.Ticket);
  EXPECT_FALSE(r.Finished);
  EXPECT_TRUE(r.Failed);
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(ReadFileBytes(path), "the user's old experiment");
  EXPECT_EQ(SaveListing(dir), std::vector<std::string>{"x.exp"});
  ASSERT_EQ(log.Texts(mlError).size(), 1u);
  EXPECT_NE(log.Texts()[0].find("There is no experiment to save."), std::string::npos);

  // A complete transfer replaces the file and keeps its mode.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const SFileSaveData again = list.AddRequest(0, path.string());
  const SFileSaveData done =
      list.HandleDataBlock(*SaveDataBlock(again.Ticket, SRemoteFileSave::kDataLast, "new"));
  EXPECT_TRUE(done.Finished);
  EXPECT_FALSE(done.Failed);
  EXPECT_EQ(ReadFileBytes(path), "new");
  EXPECT_EQ(fs::status(path).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(SaveListing(dir), std::vector<std::string>{"x.exp"});

  // Withdrawing a request and clearing the list leave no temporary behind.
  const SFileSaveData withdrawn = list.AddRequest(1, (dir / "y.d01").string());
  list.AddRequest(1, (dir / "z.d01").string());
  list.RemoveRequest(withdrawn.Ticket, true);
  list.Clear();
  EXPECT_EQ(SaveListing(dir), std::vector<std::string>{"x.exp"});
}

TEST(RemoteFileSave, RequestsThatHearNothingTimeOut) {
  CaptureLog log;
  SRemoteFileSave list(&log);
  const fs::path dir = TestScratchDir();
  const SFileSaveData a = list.AddRequest(0, (dir / "a.exp").string());
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(list.ExpireStale(now + std::chrono::seconds(10)), 0);
  const SFileSaveData b = list.AddRequest(1, (dir / "b.d01").string());
  // A block for another request keeps the list's waiting ones alive.
  list.HandleDataBlock(*SaveDataBlock(b.Ticket, SRemoteFileSave::kDataMore, "data"));
  EXPECT_EQ(list.ExpireStale(now + SRemoteFileSave::kRequestTimeout - std::chrono::seconds(1)), 0);
  EXPECT_EQ(list.ExpireStale(std::chrono::steady_clock::now() + SRemoteFileSave::kRequestTimeout +
                             std::chrono::seconds(1)),
            2);
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(log.Texts(mlError).size(), 2u);
  // Neither half-received file appears; a late block finds nothing.
  list.HandleDataBlock(*SaveDataBlock(a.Ticket, SRemoteFileSave::kDataLast, "late"));
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(FileSaveData, ItemsRoundTripAndAShortItemStopsTheWalk) {
  SFileSaveData sent;
  sent.FileName = "C:\\data\\x.exp";
  sent.FileHandle = 17;
  sent.Ticket = 9;
  sent.PartKind = 0xFF;  // sign-extended on the wire
  STCPIPSerialBlock block(tcpAllData);
  sent.Serialize(block);
  SItemList items;
  STCPIPSerialBlock::UnpackItems(static_cast<const SSerialBlock&>(block), items);
  ASSERT_EQ(items.size(), 4u);
  int32_t part = 0;
  ASSERT_TRUE(items[3].GetInt(part));
  EXPECT_EQ(part, -1);

  SFileSaveData got;
  EXPECT_EQ(got.Deserialize(block), 0);
  EXPECT_EQ(got.FileName, sent.FileName);
  EXPECT_EQ(got.FileHandle, 17);
  EXPECT_EQ(got.Ticket, 9);
  EXPECT_EQ(got.PartKind, 0xFF);

  STCPIPSerialBlock damaged(tcpAllData);
  damaged.Items = {TextItem(0, "a"), IntItem(1, 3), SSerialBlock(2, "ab"), IntItem(3, 4)};
  damaged.PackItems();
  SFileSaveData partial;
  EXPECT_EQ(partial.Deserialize(damaged), 2);
  EXPECT_EQ(partial.ItemStates[2], 2);
  EXPECT_EQ(partial.FileHandle, 3);
  EXPECT_EQ(partial.PartKind, 0);  // item 3 stays unread
}

TEST(RemoteFileSave, TakeNextKeepsTheOrderOfAppending) {
  SRemoteFileSave list;
  for (int32_t t : {5, 3, 8}) {
    SFileSaveData r;
    r.Ticket = t;
    r.FileHandle = 1;  // a number from a peer: never closed by the list
    list.Append(r);
  }
  SFileSaveData r;
  std::vector<int32_t> order;
  while (list.TakeNext(r)) order.push_back(r.Ticket);
  EXPECT_EQ(order, (std::vector<int32_t>{5, 3, 8}));
}

// The server's list serves clients in turn, each client's requests in order,
// and keeps no client above its limit; clients that come later, however new,
// wait behind a request listed before theirs.
TEST(RemoteFileSave, ClientsTakeTurnsAndEachKeepsItsOrder) {
  SRemoteFileSave list;
  const auto append = [&](int32_t peer, int32_t ticket) {
    SFileSaveData r;
    r.PeerId = peer;
    r.Ticket = ticket;
    return list.AppendWithin(r, 3);
  };
  // (peer, ticket) in the order they came.
  const std::pair<int32_t, int32_t> arrivals[] = {{7, 1}, {7, 2}, {7, 3}, {2, 4},
                                                  {9, 5}, {2, 6}, {0, 7}};
  for (const auto& [peer, ticket] : arrivals) EXPECT_TRUE(append(peer, ticket));
  EXPECT_FALSE(append(7, 99));
  EXPECT_EQ(list.Count(), 7u);

  // Each served part sends its client's waiting ones behind the others; a
  // newcomer of a higher id after the second part waits its turn too.
  std::vector<int32_t> order;
  SFileSaveData r;
  while (list.TakeNextInTurn(r)) {
    order.push_back(r.Ticket);
    list.TurnEnded(r.PeerId);
    if (order.size() == 2) {
      EXPECT_TRUE(append(100, 8));
    }
  }
  EXPECT_EQ(order, (std::vector<int32_t>{1, 4, 5, 7, 2, 6, 8, 3}));
}

TEST(RemoteFileSave, PartsOfOneSaveReplaceTheUsersFilesTogether) {
  CaptureLog log;
  SRemoteFileSave list(&log);
  const fs::path dir = TestScratchDir();
  WriteFileBytes(dir / "x.exp", "old header");
  WriteFileBytes(dir / "x.d01", "old data");
  std::vector<SFileSaveData> save = {list.AddRequest(0, (dir / "x.exp").string()),
                                     list.AddRequest(1, (dir / "x.d01").string())};
  list.GroupRequests(save);
  EXPECT_EQ(save[0].Group, save[0].Ticket);
  EXPECT_EQ(save[1].Group, save[0].Ticket);

  // The header is complete first: it waits for its data file.
  SFileSaveData r = list.HandleDataBlock(
      *SaveDataBlock(save[0].Ticket, SRemoteFileSave::kDataLast, "new header"));
  EXPECT_FALSE(r.Finished);
  EXPECT_FALSE(r.Failed);
  EXPECT_EQ(ReadFileBytes(dir / "x.exp"), "old header");
  list.HandleDataBlock(*SaveDataBlock(save[1].Ticket, SRemoteFileSave::kDataMore, "new "));
  r = list.HandleDataBlock(*SaveDataBlock(save[1].Ticket, SRemoteFileSave::kDataLast, "data"));
  EXPECT_TRUE(r.Finished);
  EXPECT_EQ(r.PartKind, 1);  // the last part of the save reports it
  EXPECT_EQ(ReadFileBytes(dir / "x.exp"), "new header");
  EXPECT_EQ(ReadFileBytes(dir / "x.d01"), "new data");
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(SaveListing(dir), (std::vector<std::string>{"x.d01", "x.exp"}));

  // A part that fails takes the whole save with it, whichever part it is and
  // whether the others are complete or still arriving.
  for (int failing = 0; failing < 2; ++failing) {
    std::vector<SFileSaveData> next = {list.AddRequest(0, (dir / "x.exp").string()),
                                       list.AddRequest(1, (dir / "x.d01").string())};
    list.GroupRequests(next);
    const int32_t other = next[1 - failing].Ticket;
    list.HandleDataBlock(*SaveDataBlock(
        other, failing ? SRemoteFileSave::kDataLast : SRemoteFileSave::kDataMore, "newer"));
    r = list.HandleDataBlock(*SaveDataBlock(next[failing].Ticket, SRemoteFileSave::kDataFailed,
                                            "No space left on device"));
    EXPECT_TRUE(r.Failed);
    // What still arrives for a dropped part that was receiving is taken
    // silently.
    if (failing == 0) {
      EXPECT_EQ(list.HandleDataBlock(*SaveDataBlock(other, SRemoteFileSave::kDataLast, "x")).Ticket,
                0);
    }
    EXPECT_TRUE(list.Empty());
    EXPECT_EQ(ReadFileBytes(dir / "x.exp"), "new header");
    EXPECT_EQ(ReadFileBytes(dir / "x.d01"), "new data");
    EXPECT_EQ(SaveListing(dir), (std::vector<std::string>{"x.d01", "x.exp"}));
  }
  for (const std::string& text : log.Texts()) EXPECT_EQ(text.find("Unknown"), std::string::npos);
}

// A header saved alone leaves out the lines that belong only to a header
// saved with its data (its data file's record, the run's times, how the run
// ended) and says it has no data file, however the bytes are cut into
// blocks; the same keys elsewhere, and every byte of a header saved with its
// data, arrive as sent.
TEST(RemoteFileSave, AHeaderSavedAloneRecordsNoDataFile) {
  CaptureLog log;
  SRemoteFileSave list(&log);
  const fs::path dir = TestScratchDir();
  const std::string sent =
      "[General]\nversion = 1.1\nDataSize = 2600\ndatacrc = 0123abcd\n"
      "starttime = Mon Jun 01 10:00:00 2026\nFinishTime = Mon Jun 01 10:00:05 2026\n"
      "totaltime = 0h 0min 5s\ndatafile = 2\nname = datasize\n\n[text]\n\n"
      "[streams]\nscans = 3\nstoredscans = 3/10\nrunend = stopped\n\n"
      "[exp_info]\ndatasize = 5\nstarttime = noon\n";
  const std::string alone =
      "[General]\nversion = 1.1\nname = datasize\ndatafile = none\n\n[text]\n\n"
      "[streams]\nscans = 3\n\n[exp_info]\ndatasize = 5\nstarttime = noon\n";
  for (const size_t piece : {size_t{1}, size_t{3}, size_t{7}, sent.size()}) {
    for (const bool headerAlone : {true, false}) {
      SCOPED_TRACE(std::to_string(piece) + (headerAlone ? " alone" : " with data"));
      const fs::path file = dir / "h.exp";
      const SFileSaveData request = list.AddRequest(0, file.string(), headerAlone);
      SFileSaveData r;
      for (size_t at = 0; at < sent.size(); at += piece) {
        const bool last = at + piece >= sent.size();
        r = list.HandleDataBlock(*SaveDataBlock(
            request.Ticket, last ? SRemoteFileSave::kDataLast : SRemoteFileSave::kDataMore,
            sent.substr(at, piece)));
      }
      EXPECT_TRUE(r.Finished);
      EXPECT_EQ(ReadFileBytes(file), headerAlone ? alone : sent);
    }
  }
  EXPECT_TRUE(log.Texts(mlError).empty());
}

// A header saved without its data over a run's pair takes the old data file
// away in the same commit, whether it comes with its text export (the client
// asked no data) or the server answers the data part that there is none.
TEST(RemoteFileSave, AHeaderWithoutItsDataTakesTheOldDataFileAway) {
  struct Case {
    const char* name;
    uint8_t second;   // the other part asked
    bool askedAlone;  // the client asked no data file
    int32_t answer;   // the server's answer to the other part
    std::vector<std::string> listing;
  };
  const Case cases[] = {
      {"header and text",
       SExperiment::fpText,
       true,
       SRemoteFileSave::kDataLast,
       {"h.dat", "h.exp"}},
      {"with data, none held", SExperiment::fpBinary, false, SRemoteFileSave::kDataNone, {"h.exp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLog log;
    SRemoteFileSave list(&log);
    const fs::path dir = TestScratchDir() / std::to_string(&c - cases);
    fs::create_directories(dir);
    WriteFileBytes(dir / "h.exp", "[general]\ndatasize = 8\n");
    WriteFileBytes(dir / "h.d01", "old data");
    const std::string other = c.second == SExperiment::fpText ? "h.dat" : "h.d01";
    std::vector<SFileSaveData> save = {
        list.AddRequest(SExperiment::fpHeader, (dir / "h.exp").string(), c.askedAlone),
        list.AddRequest(c.second, (dir / other).string())};
    list.GroupRequests(save);
    list.HandleDataBlock(*SaveDataBlock(save[0].Ticket, SRemoteFileSave::kDataLast,
                                        "[general]\nversion = 1.1\ndatafile = none\n"));
    const std::string second =
        c.answer == SRemoteFileSave::kDataNone ? "Experiment 'e' holds no measured data." : "1 2\n";
    const SFileSaveData r = list.HandleDataBlock(*SaveDataBlock(save[1].Ticket, c.answer, second));
    EXPECT_TRUE(r.Finished);
    // Reported by the last part written.
    EXPECT_EQ(r.PartKind, c.listing.size() == 1 ? SExperiment::fpHeader : c.second);
    EXPECT_EQ(SaveListing(dir), c.listing);
    EXPECT_EQ(ReadFileBytes(dir / "h.exp"), "[general]\nversion = 1.1\ndatafile = none\n");
    EXPECT_TRUE(Logged(
        log, "'" + (dir / "h.d01").string() + "' is removed: it held the data of an earlier save"))
        << ::testing::PrintToString(log.Texts());
    if (c.answer == SRemoteFileSave::kDataNone) EXPECT_TRUE(Logged(log, "holds no measured data"));
    EXPECT_TRUE(log.Texts(mlError).empty());
  }
}
