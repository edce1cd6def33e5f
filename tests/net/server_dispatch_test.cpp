#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <list>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "core/axis.h"
#include "core/axis_vector.h"
#include "core/ftp_dir.h"
#include "experiment/compiler.h"
#include "experiment/experiment.h"
#include "framework/device.h"
#include "framework/device_interface.h"
#include "framework/spectrometer_image.h"
#include "net/net_test_util.h"
#include "net/remote_file_save.h"
#include "net/server.h"
#include "process_memory.h"
#include "runner/job_list.h"
#include "runner/spectrometer.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int32_t kDispatchLocalId = 777;
// The system device and the five devices of examples/dummy.cfg.
constexpr int32_t kExampleDevices = 6;

Bytes BytesOf(const RawBlock& b) {
  Bytes bytes = b.header;
  bytes.insert(bytes.end(), b.payload.begin(), b.payload.end());
  return bytes;
}

// A part of a fixed size, or a failure.
class FixedPart : public SSavePartWriter {
public:
  explicit FixedPart(std::size_t size) : size_(size) {}
  bool WriteSavePart(int part, std::ostream& out, std::string& error) override {
    ++written;
    if (size_ == 0 && part == 9) {
      error = "There is no experiment to save.";
      return false;
    }
    for (std::size_t i = 0; i < size_; ++i) out.put(static_cast<char>('a' + i % 26));
    return true;
  }

  std::atomic<int> written{0};

private:
  std::size_t size_;
};

std::unique_ptr<STCPIPSerialBlock> SaveRequestBlock(const SFileSaveData& request, int32_t window) {
  auto block = std::make_unique<STCPIPSerialBlock>(tcpAllData);
  request.Serialize(*block);
  block->WindowHandle = window;
  block->BuildDataBlock();
  return block;
}

bool IsEmptyDirectory(const std::string& dir) {
  return fs::is_directory(dir) && fs::directory_iterator(dir) == fs::directory_iterator();
}

struct DispatchTest : ::testing::Test {
  void SetUp() override {
    root = fs::canonical(TestScratchDir());
    for (const char* d : {"cfg", "tpl", "dat", "owner", "outside"})
      fs::create_directories(root / d);
    server = std::make_unique<SServer>(TestScratchDir().string(), kDispatchLocalId,
                                       std::make_unique<SManualTimer>());
    logFile = root / "server.log";
    server->SetLogFile(logFile.string());
    server->SetDirectories({(root / "tpl").string(), (root / "cfg").string(),
                            (root / "dat").string(), (root / "owner").string()});
  }
  // Role "No network": the server and gui are each other's forward target.
  void Link() {
    server->SetForwardTarget(&gui);
    gui.SetForwardTarget(server.get());
  }
  void GoOnline() {
    server->Connect();
    ASSERT_TRUE(server->IsOnline());
    port = server->ListeningPort();
  }
  int32_t MaskOf(std::size_t index) {
    int32_t mask = 0;
    std::size_t i = 0;
    server->ForEachPeer([&](SPeerThread& p) {
      if (i++ == index) mask = p.Config()->GetMask();
    });
    return mask;
  }
  std::unique_ptr<RawClient> Subscribed() {
    const std::size_t before = server->PeerCount();
    auto c = std::make_unique<RawClient>(port);
    EXPECT_TRUE(WaitUntil([&] { return server->PeerCount() == before + 1; }));
    EXPECT_TRUE(c->Write(kSubscribeAll));
    EXPECT_TRUE(WaitUntil([&] { return MaskOf(before) == -1; }));
    return c;
  }
  // The next block that is not a log line.
  static std::optional<RawBlock> NextReply(RawClient& c, std::chrono::milliseconds t = 10s) {
    auto b = c.ReadBlock(t);
    while (b && b->Code() == tcpLogMessage) b = c.ReadBlock(t);
    return b;
  }
  // Loads file through gui and waits for its configuration block (the
  // instruments are opened off the dispatcher); blocks before it are dropped.
  std::unique_ptr<SDataBlock> LoadThroughGui(const std::string& file) {
    gui.Send(STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, 0, 1, file));
    std::unique_ptr<SDataBlock> b;
    WaitUntil([&] {
      while ((b = gui.PopIncoming()))
        if (b->Code == tcpInfoCFGCFPfile) return true;
      return false;
    });
    return b;
  }
  std::string Log() { return ReadFileBytes(logFile); }
  bool Logged(const std::string& text) {
    return WaitUntil([&] { return ReadFileBytes(logFile).find(text) != std::string::npos; }, 60s);
  }
  std::size_t CountLogged(const std::string& text) {
    const std::string log = ReadFileBytes(logFile);
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // A save part source outlives the server, whose save thread may still be
  // writing a part when a test body ends.
  FixedPart& Part(std::size_t size) { return parts.emplace_back(size); }

  fs::path root;
  fs::path logFile;
  SCommunicationInterface gui;  // outlives the server, which sends into it
  std::list<FixedPart> parts;
  std::unique_ptr<SServer> server;
  uint16_t port = 0;
};

}  // namespace

TEST_F(DispatchTest, UnknownCodesAreLoggedWithCodeAndLength) {
  GoOnline();
  RawClient c(port);
  ASSERT_TRUE(c.Write(Header('B', tcpClientState, 0)));
  EXPECT_TRUE(Logged("STCPIPServerThread: Unknown command. Code 1f. Length 0."));
}

TEST_F(DispatchTest, ChatReachesEveryClientAsTheSameBytes) {
  GoOnline();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Subscribed());
  auto chat = STCPIPSerialBlock::WithTwoTexts(tcpChatMessage, 0, "hi", 1, "me");
  ASSERT_TRUE(clients[1]->Write(BytesOf(*chat)));
  const Bytes expected = {0x42, 0x45, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x1C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x68, 0x69,
                          0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x6D, 0x65};
  for (auto& c : clients) {
    const auto got = NextReply(*c);
    ASSERT_TRUE(got);
    EXPECT_EQ(BytesOf(*got), expected);
  }
}

TEST_F(DispatchTest, FilesAreServedFromInsideTheirDirectoryOnly) {
  WriteFileBytes(root / "dat" / "hello.exp", "hello");
  WriteFileBytes(root / "outside" / "x", "secret");
  fs::create_symlink(root / "outside" / "x", root / "dat" / "link.exp");
  fs::create_directories(root / "dat" / "sub");
  { std::ofstream big(root / "dat" / "big.d01"); }
  fs::resize_file(root / "dat" / "big.d01", SServer::kMaxServedFileSize + 1);  // sparse
  GoOnline();
  auto c = Subscribed();
  auto ask = [&](int32_t kind, const std::string& path) {
    auto request = STCPIPSerialBlock::WithIntAndText(tcpFTPfile_request, 0, kind, 1, path);
    request->SetHeaderWord18(0x11223344);
    ASSERT_TRUE(c->Write(BytesOf(*request)));
  };

  ask(3, "hello.exp");
  const auto got = NextReply(*c);
  ASSERT_TRUE(got);
  const Bytes expected = {0x42, 0x45, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x44, 0x33, 0x22, 0x11, 0x68, 0x65, 0x6C, 0x6C, 0x6F};
  EXPECT_EQ(BytesOf(*got), expected);
  ask(3, "\\hello.exp");  // the remote browser's spelling
  ASSERT_TRUE(NextReply(*c));

  struct Refused {
    int32_t kind;
    std::string path;
  };
  const std::vector<Refused> refused = {
      {3, "../outside/x"},  {3, "/etc/passwd"}, {3, "link.exp"}, {9, "hello.exp"},
      {3, "C:\\hello.exp"}, {3, "sub"},         {3, "big.d01"},  {3, "missing.exp"},
  };
  for (const auto& r : refused) ask(r.kind, r.path);
  // A reply to a last good request shows that nothing came before it.
  ask(3, "hello.exp");
  const auto last = NextReply(*c);
  ASSERT_TRUE(last);
  EXPECT_EQ(BytesOf(*last), expected);
  for (const auto& r : refused) EXPECT_TRUE(Logged("for '" + r.path + "' refused")) << r.path;
  EXPECT_TRUE(Logged("Request of client 1 (127.0.0.1) for 'link.exp' refused"));
}

// Any client could read the access password's hash from the settings file,
// whatever ends its lines: a reader that ends a line at a lone CR, or trims
// control characters around a name, must not find it either.
TEST_F(DispatchTest, TheSettingsFileIsServedWithoutTheAccessPasswordHash) {
  struct Case {
    std::string file, served;
  };
  const std::vector<Case> cases = {
      {"[Action]\r\nStartupMode=2\r\nAccessPasswordHash=abc123\r\n[Network]\r\n"
       "  accesspasswordhash = x\r\nPort=4000\r\n;AccessPasswordHash=kept comment\r\n",
       "[Action]\r\nStartupMode=2\r\n[Network]\r\nPort=4000\r\n;AccessPasswordHash=kept "
       "comment\r\n"},
      {"[Action]\rStartupMode=2\rAccessPasswordHash=abc123\r[Network]\rPort=4000\r",
       "[Action]\rStartupMode=2\r\r[Network]\rPort=4000\r"},
      {"[Action]\nStartupMode=2\rAccessPasswordHash=abc123\nPort=1\n",
       "[Action]\nStartupMode=2\r\nPort=1\n"},
      {"[Action]\nAccessPasswordHash\rAccessPasswordHash=1\r=abc\n", "[Action]\n"},
      {"[Action]\n\x01\tAccessPasswordHash\x0b=abc\nA=1\n", "[Action]\n\nA=1\n"},
      {"[Action]\nAccessPasswordHash\r=abc\nA=1\n", "[Action]\nA=1\n"},
      {"[Action]\nAccessPasswordHash=abc", "[Action]\n"},
      // Found in any case wherever it stands, behind text that nearly matches.
      {"aCCESSpASSWORDhASH=1\nA=1\n", "A=1\n"},
      {std::string(4099, 'h') + "AccessPasswordHas\nPasswordHash=x\naccesspasswordHASH=2",
       std::string(4099, 'h') + "AccessPasswordHas\nPasswordHash=x\n"},
  };
  const std::string nearMisses =
      "AccessPasswordHas=1\nccessPasswordHash=2\nAccess PasswordHash=3\n";
  WriteFileBytes(root / "dat" / "near.exp", nearMisses);
  WriteFileBytes(root / "dat" / "plain.exp", "no such key");
  GoOnline();
  auto c = Subscribed();
  const auto ask = [&](int32_t kind, const std::string& name) {
    EXPECT_TRUE(c->Write(
        BytesOf(*STCPIPSerialBlock::WithIntAndText(tcpFTPfile_request, 0, kind, 1, name))));
    const auto got = NextReply(*c);
    return got ? got->payload : std::string("(no reply)");
  };
  for (const Case& k : cases) {
    WriteFileBytes(root / "owner" / "morvask.ini", k.file);
    EXPECT_EQ(ask(4, "morvask.ini"), k.served) << k.file;
  }
  EXPECT_EQ(ask(3, "plain.exp"), "no such key");
  EXPECT_EQ(ask(3, "near.exp"), nearMisses);
}

// A client that asks for thousands of distinct refused paths of 2 KB each
// once grew the log by megabytes a second: its lines are cut short and
// bounded in number, and how many were left out is told.
TEST_F(DispatchTest, RefusedRequestsCannotFloodTheLog) {
  WriteFileBytes(root / "dat" / "plain.exp", "plain");
  GoOnline();
  auto c = Subscribed();
  const std::size_t logBefore = ReadFileBytes(logFile).size();
  constexpr int kRequests = 3000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    // A cut path keeps its end: the number that tells them apart goes last.
    const std::string path = "../" + std::string(2000, 'x') + std::to_string(i);
    ASSERT_TRUE(
        c->Write(BytesOf(*STCPIPSerialBlock::WithIntAndText(tcpFTPfile_request, 0, 3, 1, path))));
  }
  ASSERT_TRUE(c->Write(
      BytesOf(*STCPIPSerialBlock::WithIntAndText(tcpFTPfile_request, 0, 3, 1, "plain.exp"))));
  const auto reply = NextReply(*c, 60s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, "plain");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  c.reset();
  ASSERT_TRUE(WaitUntil([&] { return server->PeerCount() == 0; }));
  server->FlushRepeats();
  const std::string log = ReadFileBytes(logFile);
  // The burst and the rate over the time the flood took, each line cut to
  // its bound (a header of time and source before it).
  const double lines = SLogAllowance::kClientBurst + SLogAllowance::kClientPerSecond * seconds + 8;
  const double bound = lines * static_cast<double>(SLogAllowance::kMaxLineBytes + 64);
  EXPECT_LT(static_cast<double>(log.size() - logBefore), bound);
  std::printf("%d refused 2 KB paths in %.1f s: the log grew %zu bytes (bound %.0f)\n", kRequests,
              seconds, log.size() - logBefore, bound);
  EXPECT_NE(log.find("log lines of client 1 (127.0.0.1) were left out."), std::string::npos);
  EXPECT_NE(log.find("'...xxx"), std::string::npos);
  EXPECT_EQ(log.find("'../"), std::string::npos);
  for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
    EXPECT_LE(end - at, SLogAllowance::kMaxLineBytes + 64);
}

TEST_F(DispatchTest, ListingsFollowThePathRuleAndAlwaysAnswer) {
  fs::create_directories(root / "cfg" / "cfg2");
  fs::copy_file(ExampleFile("dummy.cfg"), root / "cfg" / "cfg2" / "dummy.cfg");
  WriteFileBytes(root / "cfg" / "cfg2" / "notes.txt", "");
  Link();
  auto list = [&](int32_t kind, const std::string& path) {
    gui.Send(STCPIPSerialBlock::WithIntAndText(tcpFTPdir_request, 0, kind, 1, path));
    std::unique_ptr<SDataBlock> b;
    while ((b = gui.PopIncoming()) && b->Code != tcpFTPdir) {}
    SFTPDir dir;
    if (b) dir.Deserialize(*STCPIPSerialBlock::FromDataBlock(*b));
    std::vector<std::string> names;
    for (const auto& e : dir.Entries) names.push_back(e.Name + "=" + e.Description);
    return names;
  };
  const auto names = list(0, "\\cfg2");
  EXPECT_NE(std::find(names.begin(), names.end(), "dummy.cfg=Dummy spectrometer"), names.end());
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.starts_with("notes"); }),
            0);
  EXPECT_TRUE(list(0, "..\\").empty());
  EXPECT_TRUE(list(7, "").empty());
  EXPECT_TRUE(Logged("for '..\\' refused"));
  EXPECT_TRUE(Logged("no directory of kind 7"));
}

TEST_F(DispatchTest, LoadingAConfigurationLoadsTheSpectrometerAndBroadcastsIt) {
  fs::create_directories(root / "cfg" / "cfg2");
  fs::copy_file(ExampleFile("dummy.cfg"), root / "cfg" / "cfg2" / "dummy.cfg");
  fs::copy_file(ExampleFile("dummy.cfp"), root / "cfg" / "cfg2" / "dummy.cfp");
  Link();

  gui.Send(STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, 0, 1, "..\\cfg\\dummy.cfg"));
  EXPECT_EQ(server->Spectrometer().GetDeviceCount(), 0);
  EXPECT_TRUE(Logged("for '..\\cfg\\dummy.cfg' refused"));

  const std::unique_ptr<SDataBlock> b = LoadThroughGui("\\cfg2\\dummy.cfg");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(server->Spectrometer().GetDeviceCount(), kExampleDevices);
  EXPECT_EQ(server->Spectrometer().GetDeviceConfigName(), "cfg2/dummy.cfg");
  EXPECT_FALSE(server->Spectrometer().commands.empty());
  EXPECT_EQ(server->Compiler().PulseCommandCount(), server->Spectrometer().commands.size());
  EXPECT_EQ(b->TargetClient, -1);
  SSpecImage image;
  image.Deserialize(*STCPIPSerialBlock::FromDataBlock(*b));
  EXPECT_EQ(image.GetDeviceCount(), kExampleDevices);
  EXPECT_EQ(image.GetConfigTitle(), "Dummy spectrometer");

  // Saving it again writes beside it; a link of the written name cannot
  // carry the write out of the directory.
  gui.Send(STCPIPSerialBlock::WithIntAndText(tcpSaveCFGCFPfile, 0, 2 << 8, 1, "cfg2/copy.cfg"));
  EXPECT_TRUE(fs::exists(root / "cfg" / "cfg2" / "copy.cfg"));
  EXPECT_TRUE(fs::exists(root / "cfg" / "cfg2" / "copy.cfp"));
  fs::create_symlink(root / "outside" / "evil.cfg", root / "cfg" / "evil.cfg");
  gui.Send(STCPIPSerialBlock::WithIntAndText(tcpSaveCFGCFPfile, 0, 0, 1, "evil"));
  EXPECT_FALSE(fs::exists(root / "outside" / "evil.cfg"));
  EXPECT_TRUE(Logged("for 'evil.cfg' refused"));
}

TEST_F(DispatchTest, APartStreamsBackInChunksAndItsTemporaryFileGoes) {
  FixedPart& part = Part(45000);
  server->SetSavePartSource(&part);
  GoOnline();
  auto c = Subscribed();
  CaptureLog clientLog;
  SRemoteFileSave saves(&clientLog);
  const fs::path target = root / "client.d01";
  SFileSaveData request = saves.AddRequest(1, target.string());
  ASSERT_TRUE(request.Opened);
  ASSERT_TRUE(c->Write(BytesOf(*SaveRequestBlock(request, 0x4D))));

  std::vector<std::pair<uint32_t, int>> blocks;  // payload length, kind
  SFileSaveData done;
  while (!done.Finished && blocks.size() < 5) {
    const auto got = NextReply(*c);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->Code(), tcpAllData);
    EXPECT_EQ(GetLE32(&got->header[14]), 0x4Du);
    EXPECT_EQ(GetLE32(&got->header[18]), 0u);
    blocks.emplace_back(static_cast<uint32_t>(got->payload.size()), got->payload[4]);
    done = saves.HandleDataBlock(*ToBlock(*got));
  }
  EXPECT_EQ(blocks, (std::vector<std::pair<uint32_t, int>>{{20488, 1}, {20488, 1}, {4048, 0}}));
  EXPECT_TRUE(done.Finished);
  EXPECT_EQ(fs::file_size(target), 45000u);
  EXPECT_TRUE(
      WaitUntil([&] { return IsEmptyDirectory(server->FileSaveThread().TempDirectory()); }));
  EXPECT_EQ(fs::status(server->FileSaveThread().TempDirectory()).permissions() & fs::perms::all,
            fs::perms::owner_all);

  // A ticket nobody asked for.
  auto stray = std::make_unique<SDataBlock>(tcpAllData);
  const char payload[8] = {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0};
  stray->SetPayload(payload, sizeof payload);
  saves.HandleDataBlock(*stray);
  EXPECT_EQ(clientLog.Texts(), std::vector<std::string>{"Unknown file saving ticket 12345678."});

  // The folder is the server's own, under the system's temporary folder, and
  // goes with it.
  const fs::path folder = fs::path(server->FileSaveThread().TempDirectory()).parent_path();
  EXPECT_EQ(folder.parent_path(), fs::temp_directory_path());
  server.reset();
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(DispatchTest, AFailedPartIsReportedAndLeavesTheRequestUnfinished) {
  FixedPart& nothing = Part(0);
  server->SetSavePartSource(&nothing);
  GoOnline();
  auto c = Subscribed();
  CaptureLog clientLog;
  SRemoteFileSave saves(&clientLog);
  SFileSaveData request = saves.AddRequest(9, (root / "x.exp").string());
  ASSERT_TRUE(c->Write(BytesOf(*SaveRequestBlock(request, 0))));
  const auto got = NextReply(*c);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload[4], SRemoteFileSave::kDataFailed);
  const SFileSaveData r = saves.HandleDataBlock(*ToBlock(*got));
  EXPECT_FALSE(r.Finished);
  EXPECT_TRUE(saves.Empty());
  EXPECT_TRUE(Logged("Saving part 9 for client 1 failed. There is no experiment to save."));
  ASSERT_EQ(clientLog.Texts(mlError).size(), 1u);
}

// A client's waiting saves hold up no other client's, and a client that
// goes takes its waiting saves with it.
TEST_F(DispatchTest, ClientsTakeTurnsAndAGoneClientsSavesAreDropped) {
  FixedPart& part = Part(10 * SFileSaveServerThread::kChunk);
  server->SetSavePartSource(&part);
  GoOnline();
  auto greedy = Subscribed();
  auto other = Subscribed();
  SRemoteFileSave greedySaves, otherSaves;
  for (const char* name : {"g0.d01", "g1.d01", "g2.d01"})
    ASSERT_TRUE(greedy->Write(
        BytesOf(*SaveRequestBlock(greedySaves.AddRequest(1, (root / name).string()), 0))));
  // The first streams, the other two wait.
  const auto first = NextReply(*greedy);
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitUntil([&] { return server->FileSaveThread().Pending() == 2; }));

  auto saveOther = [&](const char* name) {
    ASSERT_TRUE(other->Write(
        BytesOf(*SaveRequestBlock(otherSaves.AddRequest(1, (root / name).string()), 0))));
    SFileSaveData done;
    while (!done.Finished) {
      const auto got = NextReply(*other);
      ASSERT_TRUE(got);
      done = otherSaves.HandleDataBlock(*ToBlock(*got));
    }
  };
  saveOther("o1.d01");
  // Served after the part under way, before the greedy client's next two.
  EXPECT_LE(part.written.load(), 3);
  greedy.reset();
  ASSERT_TRUE(WaitUntil([&] { return server->PeerCount() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return server->FileSaveThread().Pending() == 0; }));
  saveOther("o2.d01");
  // The greedy client's third part was never written; its second only if it
  // began before the client went.
  EXPECT_LE(part.written.load(), 4);
  EXPECT_EQ(fs::file_size(root / "o2.d01"), 10 * SFileSaveServerThread::kChunk);
}

// Many connections that each ask for a save, as a stream of newcomers does:
// the pause that keeps a client's connection free between its parts is not
// taken between different clients' parts, so the lab's save behind theirs
// comes at once (with the pauses it would take half a minute).
TEST_F(DispatchTest, OtherClientsSavesDoNotHoldALabsSaveBehindTheirPauses) {
  constexpr int kOthers = 150;
  STCPServerLimits limits = server->Limits();
  limits.MaxConnections = kOthers + 8;
  server->SetLimits(limits);
  FixedPart& part = Part(1000);
  server->SetSavePartSource(&part);
  GoOnline();
  auto lab = Subscribed();
  std::vector<std::unique_ptr<RawClient>> others;
  SRemoteFileSave otherSaves;
  for (int i = 0; i < kOthers; ++i) {
    others.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(others.back()->Write(BytesOf(*SaveRequestBlock(
        otherSaves.AddRequest(1, (root / ("n" + std::to_string(i) + ".d01")).string()), 0))));
  }
  ASSERT_TRUE(WaitUntil([&] { return part.written.load() > 0; }));
  SRemoteFileSave saves;
  ASSERT_TRUE(
      lab->Write(BytesOf(*SaveRequestBlock(saves.AddRequest(1, (root / "lab.d01").string()), 0))));
  SFileSaveData done;
  while (!done.Finished) {
    const auto got = NextReply(*lab);
    ASSERT_TRUE(got) << part.written.load() << " parts written";
    done = saves.HandleDataBlock(*ToBlock(*got));
  }
  EXPECT_EQ(fs::file_size(root / "lab.d01"), 1000u);
}

TEST_F(DispatchTest, AClientsWaitingSavesAreCapped) {
  FixedPart& part = Part(10 * SFileSaveServerThread::kChunk);
  server->SetSavePartSource(&part);
  GoOnline();
  auto c = Subscribed();
  SRemoteFileSave saves;
  Bytes all;
  for (std::size_t i = 0; i < SFileSaveServerThread::kMaxPendingPerClient + 2; ++i) {
    const Bytes one = BytesOf(*SaveRequestBlock(
        saves.AddRequest(1, (root / ("p" + std::to_string(i) + ".d01")).string()), 0));
    all.insert(all.end(), one.begin(), one.end());
  }
  ASSERT_TRUE(c->Write(all));
  const std::string reason = "Too many save requests of this client are waiting.";
  bool refused = false;
  while (!refused) {
    const auto got = NextReply(*c);
    ASSERT_TRUE(got);
    refused = got->payload[4] == SRemoteFileSave::kDataFailed &&
              got->payload.substr(SRemoteFileSave::kDataHeader) == reason;
  }
  EXPECT_LE(server->FileSaveThread().Pending(), SFileSaveServerThread::kMaxPendingPerClient);
  EXPECT_TRUE(Logged(reason));
}

TEST_F(DispatchTest, SavingWorksWithoutNetworkToo) {
  FixedPart& part = Part(45000);
  server->SetSavePartSource(&part);
  Link();
  SRemoteFileSave saves;
  const fs::path target = root / "local.d01";
  const SFileSaveData request = saves.AddRequest(1, target.string());
  gui.Send(SaveRequestBlock(request, 0x21));

  SFileSaveData done;
  int blocks = 0;
  ASSERT_TRUE(WaitUntil([&] {
    while (auto b = gui.PopIncoming()) {
      if (b->Code != tcpAllData) continue;
      EXPECT_EQ(b->WindowHandle, 0x21);
      ++blocks;
      done = saves.HandleDataBlock(*b);
    }
    return done.Finished;
  }));
  EXPECT_EQ(blocks, 3);
  EXPECT_EQ(fs::file_size(target), 45000u);
}

TEST_F(DispatchTest, TheServersOwnExperimentIsSavedByDefault) {
  Link();
  SRemoteFileSave saves;
  const fs::path target = root / "own.exp";
  const SFileSaveData request = saves.AddRequest(0, target.string());
  gui.Send(SaveRequestBlock(request, 0));
  SFileSaveData done;
  ASSERT_TRUE(WaitUntil([&] {
    while (auto b = gui.PopIncoming())
      if (b->Code == tcpAllData) done = saves.HandleDataBlock(*b);
    return done.Finished;
  }));
  EXPECT_NE(ReadFileBytes(target).find("[general]"), std::string::npos);
}

TEST_F(DispatchTest, EmptyPartsAreOneLastBlockEachServedInTurn) {
  FixedPart& nothing = Part(0);
  server->SetSavePartSource(&nothing);
  Link();
  SRemoteFileSave saves;
  const SFileSaveData first = saves.AddRequest(0, (root / "a.exp").string());
  const SFileSaveData second = saves.AddRequest(3, (root / "b.tdms").string());
  gui.Send(SaveRequestBlock(first, 0));
  gui.Send(SaveRequestBlock(second, 0));
  std::vector<int32_t> tickets;
  ASSERT_TRUE(WaitUntil([&] {
    while (auto b = gui.PopIncoming()) {
      if (b->Code != tcpAllData) continue;
      EXPECT_EQ(b->PayloadLength(), 8u);
      EXPECT_EQ(b->Payload()[4], SRemoteFileSave::kDataLast);
      tickets.push_back(static_cast<int32_t>(GetLE32(b->Payload())));
      EXPECT_TRUE(saves.HandleDataBlock(*b).Finished);
    }
    return tickets.size() == 2;
  }));
  // Served in turn: in the order asked, each whole. (How far apart they
  // arrive depends on the machine, so it is not asserted.)
  EXPECT_EQ(tickets, (std::vector<int32_t>{first.Ticket, second.Ticket}));
  EXPECT_TRUE(fs::exists(root / "b.tdms"));
  EXPECT_EQ(fs::file_size(root / "b.tdms"), 0u);
}

TEST_F(DispatchTest, PulseConfigurationEditsReachCompilerAndClients) {
  fs::copy_file(ExampleFile("dummy.cfg"), root / "cfg" / "dummy.cfg");
  fs::copy_file(ExampleFile("dummy.cfp"), root / "cfg" / "dummy.cfp");
  Link();
  std::unique_ptr<SDataBlock> b = LoadThroughGui("dummy.cfg");
  ASSERT_NE(b, nullptr);
  SPulseConfig mirror;
  mirror.Deserialize(*STCPIPSerialBlock::FromDataBlock(*b));
  mirror.ClearChanges();
  const std::size_t before = server->Spectrometer().commands.size();
  ASSERT_EQ(mirror.commands.size(), before);

  ASSERT_TRUE(mirror.AddCommand("extra"));
  auto edit = std::make_unique<STCPIPSerialBlock>(tcpSetParsCFP);
  mirror.Serialize(*edit, true);
  edit->BuildDataBlock();
  server->ClearAlertBits(0x200);
  gui.Send(std::move(edit));
  EXPECT_EQ(server->Spectrometer().commands.size(), before + 1);
  EXPECT_EQ(server->Compiler().PulseCommandCount(), before + 1);
  EXPECT_TRUE(server->TestAlertBits(0x200));
  while ((b = gui.PopIncoming()) && b->Code != tcpSetParsCFP) {}
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->TargetClient, -1);
}

namespace {

// Every file below root with its bytes, and every directory.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string at = entry.path().lexically_relative(root).generic_string();
    if (at == "server.log") continue;
    tree[at] = entry.is_regular_file() ? ReadFileBytes(entry.path()) : std::string("<dir>");
  }
  return tree;
}

}  // namespace

// Only configuration names go into the configuration directory: selector
// 0x103 with "echo.exp" once replaced the user's experiment with a pulse
// configuration.
TEST_F(DispatchTest, SavesWriteOnlyConfigurationNamesIntoTheConfigurationDirectory) {
  Link();
  WriteFileBytes(root / "dat" / "echo.exp", "the user's experiment");
  WriteFileBytes(root / "tpl" / "t.tpl", "the user's template");
  WriteFileBytes(root / "owner" / "x.cfg", "the owner's file");
  struct Case {
    int32_t selector;
    const char* name;
    std::vector<const char*> written;  // below cfg/; none: refused
  };
  const std::vector<Case> cases = {
      {0x000, "plain", {"plain.cfg"}},
      {0x000, "named.cfg", {"named.cfg"}},
      {0x001, "kind1", {"kind1.cfg"}},
      {0x100, "pulses", {"pulses.cfp"}},
      {0x100, "pulses2.CFP", {"pulses2.cfp"}},
      {0x200, "both", {"both.cfg", "both.cfp"}},
      {0x000, "sub/inner.cfg", {"sub/inner.cfg"}},
      {0x103, "echo.exp", {}},
      {0x102, "t.tpl", {}},
      {0x003, "echo", {}},
      {0x004, "x.cfg", {}},
      {0x002, "t", {}},
      {0x100, "echo.exp", {}},
      {0x000, "echo.exp", {}},
      {0x200, "both2.cfp", {}},
      {0x000, ".cfg", {}},
      {0x100, ".cfp", {}},
      {0x000, "sub/.cfg", {}},
      {0x000, "sub/", {}},
      {0x000, "new/tree/x.cfg", {}},
      {0x100, "new/x.cfp", {}},
      {0x300, "x", {}},
      {-0x100, "x", {}},
      {0x000, "../dat/echo", {}},
      {0x100, "/../dat/echo.cfp", {}},
  };
  fs::create_directories(root / "cfg" / "sub");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " with selector " + std::to_string(c.selector));
    auto before = Tree(root);
    const std::size_t refusals = CountLogged("refused");
    gui.Send(STCPIPSerialBlock::WithIntAndText(tcpSaveCFGCFPfile, 0, c.selector, 1, c.name));
    auto after = Tree(root);
    for (const char* file : c.written) {
      const std::string at = std::string("cfg/") + file;
      EXPECT_TRUE(after.count(at)) << at;
      before.erase(at);
      after.erase(at);
    }
    EXPECT_EQ(before, after);
    if (c.written.empty()) {
      EXPECT_EQ(CountLogged("refused"), refusals + 1);
    }
  }
  EXPECT_EQ(ReadFileBytes(root / "dat" / "echo.exp"), "the user's experiment");
}

namespace {

// The system ids of the running threads the spectrometer's devices own: what
// a test counts, so that threads of others that start or end meanwhile do
// not change its figures.
// A thread that has just started names its id a moment later: waited for.
std::set<int64_t> DeviceThreads(SSpectrometer& s) {
  std::vector<const SDeviceThread*> threads;
  SDeviceInterface* registry = s.GetDeviceInterface();
  for (std::size_t i = 0; i < registry->GetThreadCount(); ++i)
    threads.push_back(registry->GetThread(i));
  for (int32_t i = 0; i < s.GetDeviceCount(); ++i)
    if (const SDeviceThread* thread = s.GetDevice(i)->GetThread()) threads.push_back(thread);
  const auto named = [](const SDeviceThread* t) { return t->IsStopped() || t->GetSystemId() != 0; };
  for (int i = 0; i < 400 && !std::all_of(threads.begin(), threads.end(), named); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::set<int64_t> ids;
  for (const SDeviceThread* thread : threads)
    if (const int64_t id = thread->GetSystemId(); id != 0) ids.insert(id);
  return ids;
}

// Whether every one of the threads has left the system's task list (a
// joined thread leaves it a little later).
bool ThreadsEnded(const std::set<int64_t>& ids) {
  const auto gone = [&] {
    return std::none_of(ids.begin(), ids.end(), [](int64_t id) {
      return fs::exists("/proc/self/task/" + std::to_string(id));
    });
  };
  for (int i = 0; i < 400 && !gone(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return gone();
}

std::set<int64_t> Added(const std::set<int64_t>& before, const std::set<int64_t>& after) {
  std::set<int64_t> added;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::inserter(added, added.end()));
  return added;
}

// One item per device to add, as a configuration edit carries them.
std::unique_ptr<STCPIPSerialBlock> AddDevices(int code, int count, const std::string& prefix) {
  SItemList devices;
  for (int i = 0; i < count; ++i)
    devices.push_back(
        TextItem(SSpecImage::kItemAddDevice, prefix + std::to_string(i) + "@@@DUMMY"));
  auto b = std::make_unique<STCPIPSerialBlock>(code);
  if (code == tcpGeneralInfo) {
    SSerialBlock image(1);
    STCPIPSerialBlock::PackItems(image, devices);
    b->Items = {IntItem(0, 2), image};
  } else {
    b->Items = std::move(devices);
  }
  b->PackItems();
  b->BuildDataBlock();
  return b;
}

}  // namespace

// One block once added 3,000 devices, each with a thread, and removing them
// ended none of the threads.
TEST_F(DispatchTest, ABlockAddsDevicesOnlyUpToTheCapAndRemovedDevicesEndTheirThreads) {
  fs::copy_file(ExampleFile("dummy.cfg"), root / "cfg" / "dummy.cfg");
  fs::copy_file(ExampleFile("dummy.cfp"), root / "cfg" / "dummy.cfp");
  Link();
  ASSERT_NE(LoadThroughGui("dummy.cfg"), nullptr);
  SSpectrometer& s = server->Spectrometer();
  ASSERT_EQ(s.GetDeviceCount(), kExampleDevices);
  ASSERT_EQ(s.GetThreadMode(), SSpectrometer::kThreadShared);
  const int32_t cap = s.GetMaxDevicesPerBlock();
  for (const int code : {tcpSetParsCFG, tcpGeneralInfo}) {
    SCOPED_TRACE(code);
    while (gui.PopIncoming()) {}
    const std::set<int64_t> threads = DeviceThreads(s);
    const std::string prefix = "Flood" + std::to_string(code) + "_";
    gui.Send(AddDevices(code, 3000, prefix));
    EXPECT_EQ(s.GetDeviceCount(), kExampleDevices + cap);
    const std::set<int64_t> added = Added(threads, DeviceThreads(s));
    EXPECT_LE(added.size(), static_cast<std::size_t>(cap));
    EXPECT_TRUE(Logged("A block may add " + std::to_string(cap) + " devices; device '" + prefix +
                       std::to_string(cap) + "'"));
    SItemList removals;
    for (int i = 0; i < cap; ++i)
      removals.push_back(TextItem(SSpecImage::kItemRemoveDevice, prefix + std::to_string(i)));
    auto remove = std::make_unique<STCPIPSerialBlock>(tcpSetParsCFG);
    remove->Items = std::move(removals);
    remove->PackItems();
    remove->BuildDataBlock();
    gui.Send(std::move(remove));
    EXPECT_EQ(s.GetDeviceCount(), kExampleDevices);
    EXPECT_EQ(DeviceThreads(s), threads);
    EXPECT_TRUE(ThreadsEnded(added));
  }
}

// In every thread mode a removed device gives its own thread back, and a
// shared one stays for the devices left.
TEST_F(DispatchTest, ARemovedDeviceEndsItsOwnThreadInEveryMode) {
  fs::copy_file(ExampleFile("dummy.cfg"), root / "cfg" / "dummy.cfg");
  fs::copy_file(ExampleFile("dummy.cfp"), root / "cfg" / "dummy.cfp");
  Link();
  ASSERT_NE(LoadThroughGui("dummy.cfg"), nullptr);
  SSpectrometer& s = server->Spectrometer();
  for (const uint8_t mode : {SSpectrometer::kThreadPerDevice, SSpectrometer::kThreadShared,
                             SSpectrometer::kThreadsInCaller, SSpectrometer::kThreadPerDevice}) {
    SCOPED_TRACE(static_cast<int>(mode));
    s.SetThreadMode(mode);
    const std::set<int64_t> threads = DeviceThreads(s);
    const std::size_t registered = s.GetDeviceInterface()->GetThreadCount();
    gui.Send(AddDevices(tcpSetParsCFG, 3, "Extra"));
    ASSERT_EQ(s.GetDeviceCount(), kExampleDevices + 3);
    const std::set<int64_t> added = Added(threads, DeviceThreads(s));
    for (int i = 0; i < 3; ++i) {
      auto remove = std::make_unique<STCPIPSerialBlock>(tcpSetParsCFG);
      remove->Items = {TextItem(SSpecImage::kItemRemoveDevice, "Extra" + std::to_string(i))};
      remove->PackItems();
      remove->BuildDataBlock();
      gui.Send(std::move(remove));
    }
    EXPECT_EQ(s.GetDeviceCount(), kExampleDevices);
    EXPECT_EQ(DeviceThreads(s), threads);
    EXPECT_TRUE(ThreadsEnded(added));
    EXPECT_EQ(s.GetDeviceInterface()->GetThreadCount(), registered);
    // The devices left still have their threads.
    for (int32_t i = 1; i < s.GetDeviceCount(); ++i) {
      SDeviceThread* thread = s.GetDevice(i)->GetThread();
      ASSERT_NE(thread, nullptr);
      EXPECT_TRUE(s.GetDeviceInterface()->HasThread(thread));
    }
  }
}

// A 135-byte edit of 2^24 points with one parameter passed the value bound,
// then stalled every client for seconds building an echo no block carries.
TEST_F(DispatchTest, AnEditTooLargeToEchoIsRefusedBeforeAnythingIsBuilt) {
  Link();
  // What an accepted edit's echo costs: four fifths of the bound.
  {
    SExperiment x;
    auto edit = SweepEdit(1 << 20);
    const uint64_t bytes = x.ValueBytesAfter(edit.get());
    x.Deserialize(*edit);
    STCPIPSerialBlock echo(tcpEditTPLEXPfile);
    x.Serialize(echo, 0);
    EXPECT_LT(echo.Bytes.size(), bytes);
  }
  SExperiment& e = server->Experiment();
  STCPIPSerialBlock before;
  e.Serialize(before, 0);
  while (gui.PopIncoming()) {}
  for (const int code : {tcpEditTPLEXPfile, tcpSendTPLEXPfile}) {
    SCOPED_TRACE(code);
    auto edit = SweepEdit(SAxis::kMaxPoints);
    edit->Code = code;
    edit->WriteHeader();
    const auto start = std::chrono::steady_clock::now();
    gui.Send(std::move(edit));
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("2^24-point block %d refused in %.2f ms\n", code, ms);
    EXPECT_TRUE(
        Logged("refused: its axes could need 320 MB, more than a block to the clients "
               "carries (64 MB)"));
    // Nothing applied, nothing echoed.
    STCPIPSerialBlock after;
    server->Experiment().Serialize(after, 0);
    EXPECT_EQ(after.Bytes, before.Bytes);
    std::unique_ptr<SDataBlock> b;
    while ((b = gui.PopIncoming())) EXPECT_EQ(b->Code, tcpLogMessage);
  }
  // An edit of a usual size is applied and echoed.
  gui.Send(SweepEdit(1000));
  EXPECT_EQ(server->Experiment().expAxes.GetAt(0)->GetPointCount(), 1000);
}

// A file whose axes no block carries to the clients once cost hundreds of MB
// before it was refused: its axis lines are counted before anything is read
// for them, and the experiment held stays. So does it for a file whose data
// sets cannot be made.
TEST_F(DispatchTest, AnExperimentFileTooLargeToEchoIsRefusedBeforeItsAxesAreMade) {
  std::string text = ReadFileBytes(ExampleFile("echo.exp"));
  const std::string line = "sweep0 = X,64,1,tau,techo";
  ASSERT_NE(text.find(line), std::string::npos);
  text.replace(text.find(line), line.size(), "sweep0 = X,4000000,1,tau,techo");
  WriteFileBytes(root / "dat" / "big.exp", text);
  Link();
  const std::string before = server->Experiment().GetName();
  const std::size_t baseKb = ProcessStatusKilobytes("VmRSS");
  std::atomic<std::size_t> peakKb{baseKb};
  {
    std::jthread sampler([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::size_t now = ProcessStatusKilobytes("VmRSS"), seen = peakKb.load();
        while (now > seen && !peakKb.compare_exchange_weak(seen, now)) {}
        std::this_thread::sleep_for(1ms);
      }
    });
    gui.Send(STCPIPSerialBlock::WithIntAndText(tcpLoadTPLEXPfile, 0, 3, 1, "big.exp"));
  }
  std::printf("the refused load grew the process by %zu kB at most\n", peakKb.load() - baseKb);
  EXPECT_TRUE(Logged("big.exp' refused: its axes need more than a load may bring (65536 KB)."));
  EXPECT_EQ(server->Experiment().GetName(), before);

  // Axes within the bound whose data sets would hold too many points: the
  // file is refused whole, and the experiment held stays the runner's.
  text.replace(text.find("sweep0 = X,4000000"), 18, "sweep0 = X,16385");
  text.replace(text.find("transient = T,512,"), 18, "transient = T,16385,");
  WriteFileBytes(root / "dat" / "many.exp", text);
  gui.Send(STCPIPSerialBlock::WithIntAndText(tcpLoadTPLEXPfile, 0, 3, 1, "many.exp"));
  EXPECT_TRUE(Logged("many.exp' refused: BuildDataHeaders: too many data points."));
  EXPECT_EQ(server->Experiment().GetName(), before);
}

namespace {

// The text of a chat message as the server passes it on.
std::string ChatText(const RawBlock& b) {
  SSerialBlock payload;
  payload.Bytes = b.payload;
  SItemList items;
  STCPIPSerialBlock::UnpackItems(payload, items);
  return items.size() == 2 ? items[1].GetText() : std::string();
}

}  // namespace

// An edit whose echo fits a block may still cost the dispatcher and every
// window seconds: what a peer may make the axes grow to is bounded far
// lower. Axes already larger (a loaded file) stay editable. The operator's
// window goes up to what the echo carries.
TEST_F(DispatchTest, AnEditMayNotGrowTheAxesBeyondTheClientBound) {
  Link();
  GoOnline();
  server->SetEditRateForTest(1e12);
  auto peer = Subscribed();
  int chats = 0;
  // The peer's edit, dispatched once its chat after it comes back.
  const auto peerSends = [&](int32_t points) {
    const std::string text = "after " + std::to_string(++chats);
    ASSERT_TRUE(peer->Write(BytesOf(*SweepEdit(points))));
    ASSERT_TRUE(peer->Write(BlockBytes(tcpChatMessage, {TextItem(0, "peer"), TextItem(1, text)})));
    bool back = false;
    while (auto b = peer->ReadBlock(30s))
      if (b->Code() == tcpChatMessage && ChatText(*b) == text) {
        back = true;
        break;
      }
    ASSERT_TRUE(back);
  };
  const auto pointsNow = [&] {
    auto lock = server->Runner().LockExperiment();
    return server->Experiment().expAxes.GetAt(0)->GetPointCount();
  };
  gui.Send(SweepEdit(1000));
  ASSERT_EQ(pointsNow(), 1000);
  // The most points of one parameter that an edit of the experiment as the
  // server now holds it may set.
  const auto bytesOf = [&](int32_t points) {
    return server->Experiment().ValueBytesAfter(SweepEdit(points).get());
  };
  int32_t most = 1000;
  while (bytesOf(most + 1000) <= SServer::kMaxClientValueBytes) most += 1000;
  ASSERT_GE(most, 65536);
  struct Case {
    int32_t points;
    bool byPeer;
    bool applied;
  };
  const std::vector<Case> cases = {{most, true, true},      {2 * most, true, false},
                                   {2000000, true, false},  {most / 2, true, true},
                                   {8 * most, false, true}, {4000000, false, false},
                                   {most / 2, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.points) + (c.byPeer ? " by the peer" : " by the window"));
    const int32_t before = pointsNow();
    if (c.byPeer)
      peerSends(c.points);
    else
      gui.Send(SweepEdit(c.points));
    EXPECT_EQ(pointsNow(), c.applied ? c.points : before);
    if (!c.applied && c.byPeer && c.points < 1000000) {
      EXPECT_TRUE(Logged("more than a client may make them hold (2048 KB)"));
    }
  }
  EXPECT_TRUE(Logged("more than a block to the clients carries (64 MB)"));
  // Axes larger than the bound (as a file may hold) take a peer's edit that
  // does not make them grow.
  gui.Send(SweepEdit(3 * most));
  peerSends(2 * most);
  EXPECT_EQ(pointsNow(), 2 * most);
  peerSends(3 * most);
  EXPECT_EQ(pointsNow(), 2 * most);
}

// A client that reads slowly has the experiment's blocks pile up in its
// queue: a whole one takes the place of those not yet written, so the
// client gets the newest without every one before it. Everything else
// reaches it in its order.
TEST_F(DispatchTest, ASlowClientGetsTheNewestWholeExperimentNotEveryOneQueued) {
  GoOnline();
  // Edits as fast as the editor sends them (their rate is tested elsewhere).
  server->SetEditRateForTest(1e12);
  auto slow = Subscribed();
  auto editor = Subscribed();
  constexpr int kEdits = 30;
  constexpr int32_t kFirst = 60000;
  for (int i = 0; i < kEdits; ++i) {
    // Each changes the points: the echo is the whole experiment, about 1 MB.
    ASSERT_TRUE(editor->Write(BytesOf(*SweepEdit(kFirst + i))));
    ASSERT_TRUE(editor->Write(BlockBytes(
        tcpChatMessage, {TextItem(0, "editor"), TextItem(1, "edit " + std::to_string(i))})));
  }
  // The editor's blocks are dispatched in order: its last chat comes after
  // its last edit was applied.
  for (auto b = editor->ReadBlock(60s); b; b = editor->ReadBlock(60s))
    if (b->Code() == tcpChatMessage && ChatText(*b) == "edit " + std::to_string(kEdits - 1)) break;
  std::vector<int32_t> points;
  std::vector<std::string> chats;
  while (chats.size() < static_cast<std::size_t>(kEdits)) {
    auto b = slow->ReadBlock(30s);
    ASSERT_TRUE(b) << chats.size() << " chats";
    if (b->Code() == tcpChatMessage) {
      chats.push_back(ChatText(*b));
    } else if (b->Code() == tcpEditTPLEXPfile) {
      SExperiment e;
      SSerialBlock payload;
      payload.Bytes = b->payload;
      e.Deserialize(payload);
      points.push_back(e.expAxes.GetAt(0)->GetPointCount());
    }
  }
  for (int i = 0; i < kEdits; ++i)
    EXPECT_EQ(chats[static_cast<std::size_t>(i)], "edit " + std::to_string(i));
  // Fewer echoes than edits, in order, the last one the newest.
  EXPECT_LT(points.size(), static_cast<std::size_t>(kEdits));
  ASSERT_FALSE(points.empty());
  EXPECT_TRUE(std::is_sorted(points.begin(), points.end()));
  EXPECT_EQ(points.back(), kFirst + kEdits - 1);
  std::printf("%zu of %d echoes reached the slow client\n", points.size(), kEdits);
}

// Long digitizer traces and fine field sweeps are what the lab's instruments
// make: the operator's own File Open takes them (up to what the echo
// carries); a peer's load of the same file is refused, and told why.
TEST_F(DispatchTest, TheOperatorLoadsLargeExperimentsThatAPeerMayNot) {
  struct Case {
    const char* file;
    std::string transient, sweep;
    int32_t points;  // of the axis that grew
    uint32_t axis;
  };
  const std::vector<Case> cases = {
      {"transient.exp", "transient = T,200000,1,a,b", "sweep0 = X,4,1,tau,techo", 200000, kAxisT},
      {"sweep.exp", "transient = T,1,1", "sweep0 = X,65536,1,tau,techo,a,b", 65536, kAxisX},
  };
  // Role "No network": the window and the server in one process.
  Link();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WriteFileBytes(root / "dat" / c.file, ExperimentFileWith(c.transient, c.sweep));
    gui.Send(STCPIPSerialBlock::WithIntAndText(tcpLoadTPLEXPfile, 0, 3, 1, c.file));
    {
      auto lock = server->Runner().LockExperiment();
      SAxis* axis = server->Experiment().expAxes.GetAxis(c.axis, false);
      ASSERT_NE(axis, nullptr);
      EXPECT_EQ(axis->GetPointCount(), c.points) << Log();
      EXPECT_GT(server->Experiment().ValueBytesAfter(nullptr), SServer::kMaxClientValueBytes);
      // Its data sets can be made: the runner may prepare it.
      std::vector<SDataHeader> headers;
      EXPECT_NO_THROW(server->Experiment().expAxes.BuildDataHeaders(headers, false));
    }
    // The window got it whole.
    bool echoed = false;
    while (auto b = gui.PopIncoming()) echoed = echoed || b->Code == tcpInfoTPLEXPfile;
    EXPECT_TRUE(echoed);
  }
  // The same files asked for by a peer: refused with the reason, told to it.
  GoOnline();
  auto peer = Subscribed();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(peer->Write(BlockBytes(tcpLoadTPLEXPfile, {IntItem(0, 3), TextItem(1, c.file)})));
    bool told = false;
    while (auto b = peer->ReadBlock(10s)) {
      if (b->Code() != tcpLogMessage) continue;
      const std::string text = LogOf(b->payload).Text;
      if (text.find(std::string(c.file) + "' refused: its axes need") == std::string::npos)
        continue;
      EXPECT_NE(text.find("more than client "), std::string::npos) << text;
      EXPECT_NE(text.find("'s load may bring (2048 KB)."), std::string::npos) << text;
      told = true;
      break;
    }
    EXPECT_TRUE(told);
  }
}

// The operator queues the long jobs it may load and edit: its batch edits
// grow the jobs' axis values to what the echo carries, in this process and
// through its own window; a peer's are held to what a client may make the
// axes hold, and it is told why. The operator's long jobs do not count
// against a peer's edit: beside them a peer appends a short job.
TEST_F(DispatchTest, TheOperatorQueuesLongJobsThatAPeerMayNot) {
  Link();
  GoOnline();
  server->SetEditRateForTest(1e12);
  auto peer = Subscribed();
  constexpr int32_t kPoints = 200000;
  {
    SExperiment probe;
    const uint64_t bytes = probe.ValueBytesAfter(SweepEdit(kPoints).get());
    ASSERT_GT(bytes, SServer::kMaxClientValueBytes);
    ASSERT_LT(bytes, server->EchoValueBound());
  }
  int chats = 0;
  // Sends the batch edit, then a chat, and waits for the chat to come back:
  // the edit was dispatched before it.
  const auto sendOver = [&](RawClient& c, int32_t points) {
    const std::string text = "after " + std::to_string(++chats);
    EXPECT_TRUE(c.Write(BytesOf(*BatchAppend(points))));
    EXPECT_TRUE(c.Write(BlockBytes(tcpChatMessage, {TextItem(0, "c"), TextItem(1, text)})));
    std::string refusal;
    while (auto b = c.ReadBlock(30s)) {
      if (b->Code() == tcpLogMessage && LogOf(b->payload).Text.find("Batch edit") == 0)
        refusal = LogOf(b->payload).Text;
      if (b->Code() == tcpChatMessage && ChatText(*b) == text) return refusal;
    }
    ADD_FAILURE() << "no chat back";
    return refusal;
  };
  // A peer's block is held to a client's bound, and below it to what its size
  // allows.
  const std::string held =
      "more than an edit may make them hold (" +
      std::to_string(SJobList::GrowthBoundFor(SServer::kMaxClientValueBytes,
                                              BatchAppend(kPoints)->PayloadLength()) >>
                     10) +
      " KB).";
  // The peer's first, on an empty queue: its own job is what is refused.
  const std::string told = sendOver(*peer, kPoints);
  EXPECT_EQ(server->Jobs().GetCount(), 0u);
  EXPECT_NE(told.find("Batch edit of client "), std::string::npos) << told;
  EXPECT_NE(told.find(" refused: its jobs could need "), std::string::npos) << told;
  EXPECT_NE(told.find(held), std::string::npos) << told;
  gui.Send(BatchAppend(kPoints));
  EXPECT_EQ(server->Jobs().GetCount(), 1u) << Log();
  // The own window connects after the peer's refusal went to every client.
  auto own = Subscribed();
  server->SetOwnLinkPort(own->LocalPort());
  EXPECT_EQ(sendOver(*own, kPoints), "");
  EXPECT_EQ(server->Jobs().GetCount(), 2u) << Log();
  // The queue holds more than a peer may add; the peer's short job is taken,
  // its long one still refused with the reason.
  EXPECT_EQ(sendOver(*peer, 1000), "");
  EXPECT_EQ(server->Jobs().GetCount(), 3u) << Log();
  const std::string again = sendOver(*peer, kPoints);
  EXPECT_NE(again.find(" refused: its jobs could need "), std::string::npos) << again;
  EXPECT_NE(again.find(held), std::string::npos) << again;
  EXPECT_EQ(server->Jobs().GetCount(), 3u) << Log();
}

// A load or Revert whose file cannot be read is refused with its reason, to
// the client that asked and in the log, and the lab's experiment with its
// unsaved data stays the server's. An absolute path loads when it lies in a
// folder a client may reach; one outside them is refused.
TEST_F(DispatchTest, ALoadThatCannotReadItsFileLeavesTheExperimentAsItWas) {
  const std::string echo = ReadFileBytes(ExampleFile("echo.exp"));
  // A saved header records its data file; cut short, it lost its axes or
  // its later sections.
  std::string saved = echo;
  saved.insert(saved.find("[text]"), "datasize = 2600\ndatacrc = 0123abcd\n\n");
  WriteFileBytes(root / "dat" / "echo.exp", echo);
  WriteFileBytes(root / "outside" / "echo.exp", echo);
  WriteFileBytes(root / "dat" / "cutaxes.exp", saved.substr(0, saved.find("transient =")));
  WriteFileBytes(root / "dat" / "cutstreams.exp", saved.substr(0, saved.find("[streams]")));
  {
    std::mt19937 noise(135);
    std::string random(2000, '\0');
    for (char& c : random) c = static_cast<char>(noise() & 0xFF);
    WriteFileBytes(root / "dat" / "random.exp", random);
  }
  {
    // A pair whose data file was changed in place, its length kept.
    WriteFileBytes(root / "dat" / "pair.exp", echo);
    auto pair = SExperiment::LoadExperiment((root / "dat" / "pair.exp").string(), "d01", {}, false);
    ASSERT_TRUE(
        pair->SaveToFiles((root / "dat" / "pair.exp").string(), SSaveFormat{}, true, "", false));
    std::string data = ReadFileBytes(root / "dat" / "pair.d01");
    ASSERT_GT(data.size(), 100u);
    data[data.size() - 2] ^= 0x10;
    WriteFileBytes(root / "dat" / "pair.d01", data);
  }
  WriteFileBytes(root / "dat" / "nocheck.exp",
                 std::string(echo).insert(echo.find("[text]"), "datacrc\n\n"));
  // Saved pairs whose data file went, is a folder, or is not this user's to read.
  for (const char* name : {"gone", "folder", "locked"}) {
    const fs::path header = root / "dat" / (std::string(name) + ".exp");
    WriteFileBytes(header, echo);
    auto pair = SExperiment::LoadExperiment(header.string(), "d01", {}, false);
    ASSERT_TRUE(pair->SaveToFiles(header.string(), SSaveFormat{}, true, "", false));
  }
  fs::remove(root / "dat" / "gone.d01");
  fs::remove(root / "dat" / "folder.d01");
  fs::create_directory(root / "dat" / "folder.d01");
  fs::permissions(root / "dat" / "locked.d01", fs::perms::none);
  GoOnline();
  server->SetEditRateForTest(1e12);
  auto peer = Subscribed();
  // The lab's run, not saved.
  SExperiment* lab = nullptr;
  {
    auto lock = server->Runner().LockExperiment();
    lab = &server->Experiment();
    SExperimentLock experimentLock(*lab);
    lab->name = "the lab's run";
    lab->SetDataState(1);
  }
  const SExperiment* runnerHeld = server->Runner().GetExperiment();
  const std::string outside = (root / "outside" / "echo.exp").string();
  struct Case {
    std::string what;
    std::unique_ptr<STCPIPSerialBlock> request;
    std::string reason;  // part of the refusal
  };
  std::vector<Case> cases;
  auto load = [](const std::string& name) {
    return STCPIPSerialBlock::WithIntAndText(tcpLoadTPLEXPfile, 0, 3, 1, name);
  };
  cases.push_back({"missing", load("missing.exp"), "missing.exp' does not exist."});
  // A long path is shortened at its start in the refusal: its end names it.
  cases.push_back({"outside", load(outside),
                   "/outside/echo.exp' refused: an absolute path outside the folders a "
                   "client may reach."});
  cases.push_back({"random bytes", load("random.exp"),
                   "random.exp' is not an experiment header: its [general] section has no "
                   "version."});
  cases.push_back({"cut before its axes", load("cutaxes.exp"), "cutaxes.exp' has no axes"});
  cases.push_back({"cut before its data sets", load("cutstreams.exp"),
                   "cutstreams.exp' has no [streams] section, which every saved header has: it "
                   "is cut short."});
  cases.push_back({"datacrc without =", load("nocheck.exp"),
                   "nocheck.exp' has a line \"datacrc\" without \"=\""});
  cases.push_back({"a folder", load("."), "is not a file."});
  cases.push_back({"a data file changed in place", load("pair.exp"),
                   "(its checksum differs): they are not one pair. The data are not read. To load "
                   "it anyway, write its CRC-32 in the header's [general] section as \"datacrc = "
                   "\" and eight hex digits"});
  cases.push_back({"its data file missing", load("gone.exp"), "gone.d01' does not exist."});
  cases.push_back({"its data file a folder", load("folder.exp"), "folder.d01' is a folder"});
  // Root reads any file.
  if (::geteuid() != 0)
    cases.push_back({"its data file unreadable", load("locked.exp"),
                     "locked.d01' cannot be opened: Permission denied."});
  cases.push_back({"Revert without a copy", STCPIPSerialBlock::WithText(tcpRevertTPLEXPfile, 0, ""),
                   "Revert refused: there is no revert copy to load."});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(peer->Write(BytesOf(*c.request)));
    std::string told;
    bool echoed = false;
    while (auto b = peer->ReadBlock(10s)) {
      echoed = echoed || b->Code() == tcpInfoTPLEXPfile;
      if (b->Code() != tcpLogMessage) continue;
      const std::string text = LogOf(b->payload).Text;
      if (text.find("refused") == std::string::npos) continue;
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;
      told = text;
      break;
    }
    ASSERT_FALSE(told.empty());
    EXPECT_FALSE(echoed);
    // A peer's line in the log is cut at a length, which the paths in it
    // may reach or not; what is left of it is there.
    const std::size_t most = SLogAllowance::kMaxLineBytes;
    EXPECT_TRUE(Logged(told.size() <= most ? told : told.substr(0, most - 3) + "...")) << Log();
    auto lock = server->Runner().LockExperiment();
    ASSERT_EQ(&server->Experiment(), lab);
    EXPECT_EQ(server->Runner().GetExperiment(), runnerHeld);
    EXPECT_EQ(lab->name, "the lab's run");
    EXPECT_EQ(lab->dataState, 1);
  }
  // Inside the folders, by its absolute path: loaded and echoed.
  ASSERT_TRUE(peer->Write(BytesOf(*load((root / "dat" / "echo.exp").string()))));
  ASSERT_TRUE(peer->ReadBlockOf(tcpInfoTPLEXPfile, 10s)) << Log();
  auto lock = server->Runner().LockExperiment();
  EXPECT_EQ(server->Experiment().name, "Two-pulse echo");
}
