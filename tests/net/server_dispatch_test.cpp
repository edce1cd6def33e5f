#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <ostream>

#include "core/ftp_dir.h"
#include "experiment/compiler.h"
#include "framework/spectrometer_image.h"
#include "net/net_test_util.h"
#include "net/remote_file_save.h"
#include "net/server.h"
#include "runner/spectrometer.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int32_t kLocalId = 777;

Bytes BytesOf(const RawBlock& b) {
  Bytes bytes = b.header;
  bytes.insert(bytes.end(), b.payload.begin(), b.payload.end());
  return bytes;
}

std::unique_ptr<SDataBlock> ToBlock(const RawBlock& raw) {
  auto block = std::make_unique<SDataBlock>();
  block->ParseHeader(raw.header.data(), raw.header.size());
  block->AppendPayload(raw.payload.data(), raw.payload.size());
  return block;
}

// A part of a fixed size, or a failure.
class FixedPart : public SSavePartWriter {
public:
  explicit FixedPart(std::size_t size) : size_(size) {}
  bool WriteSavePart(int part, std::ostream& out, std::string& error) override {
    if (size_ == 0 && part == 9) {
      error = "There is no experiment to save.";
      return false;
    }
    for (std::size_t i = 0; i < size_; ++i) out.put(static_cast<char>('a' + i % 26));
    return true;
  }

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
    server = std::make_unique<SServer>(TestScratchDir().string(), kLocalId,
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
  bool Logged(const std::string& text) {
    return WaitUntil([&] { return ReadFileBytes(logFile).find(text) != std::string::npos; }, 5s);
  }
  std::size_t CountLogged(const std::string& text) {
    const std::string log = ReadFileBytes(logFile);
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  fs::path root;
  fs::path logFile;
  SCommunicationInterface gui;  // outlives the server, which sends into it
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

  gui.Send(STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, 0, 1, "\\cfg2\\dummy.cfg"));
  EXPECT_EQ(server->Spectrometer().GetDeviceCount(), 4);  // System and three devices
  EXPECT_EQ(server->Spectrometer().GetDeviceConfigName(), "cfg2/dummy.cfg");
  EXPECT_FALSE(server->Spectrometer().commands.empty());
  EXPECT_EQ(server->Compiler().PulseCommandCount(), server->Spectrometer().commands.size());
  std::unique_ptr<SDataBlock> b;
  while ((b = gui.PopIncoming()) && b->Code != tcpInfoCFGCFPfile) {}
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->TargetClient, -1);
  SSpecImage image;
  image.Deserialize(*STCPIPSerialBlock::FromDataBlock(*b));
  EXPECT_EQ(image.GetDeviceCount(), 4);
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
  FixedPart part(45000);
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
  std::vector<std::chrono::steady_clock::time_point> times;
  SFileSaveData done;
  while (!done.Finished && blocks.size() < 5) {
    const auto got = NextReply(*c);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->Code(), tcpAllData);
    EXPECT_EQ(GetLE32(&got->header[14]), 0x4Du);
    EXPECT_EQ(GetLE32(&got->header[18]), 0u);
    blocks.emplace_back(static_cast<uint32_t>(got->payload.size()), got->payload[4]);
    times.push_back(std::chrono::steady_clock::now());
    done = saves.HandleDataBlock(*ToBlock(*got));
  }
  EXPECT_EQ(blocks, (std::vector<std::pair<uint32_t, int>>{{20488, 1}, {20488, 1}, {4048, 0}}));
  EXPECT_GE(times.back() - times.front(), 150ms);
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
}

TEST_F(DispatchTest, AFailedPartIsReportedAndLeavesTheRequestUnfinished) {
  FixedPart nothing(0);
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

TEST_F(DispatchTest, SavingWorksWithoutNetworkToo) {
  FixedPart part(45000);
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
  FixedPart nothing(0);
  server->SetSavePartSource(&nothing);
  Link();
  SRemoteFileSave saves;
  const SFileSaveData first = saves.AddRequest(0, (root / "a.exp").string());
  const SFileSaveData second = saves.AddRequest(3, (root / "b.tdms").string());
  gui.Send(SaveRequestBlock(first, 0));
  gui.Send(SaveRequestBlock(second, 0));
  std::vector<int32_t> tickets;
  std::vector<std::chrono::steady_clock::time_point> times;
  ASSERT_TRUE(WaitUntil([&] {
    while (auto b = gui.PopIncoming()) {
      if (b->Code != tcpAllData) continue;
      EXPECT_EQ(b->PayloadLength(), 8u);
      EXPECT_EQ(b->Payload()[4], SRemoteFileSave::kDataLast);
      tickets.push_back(static_cast<int32_t>(GetLE32(b->Payload())));
      times.push_back(std::chrono::steady_clock::now());
      EXPECT_TRUE(saves.HandleDataBlock(*b).Finished);
    }
    return tickets.size() == 2;
  }));
  EXPECT_EQ(tickets, (std::vector<int32_t>{first.Ticket, second.Ticket}));
  EXPECT_GE(times[1] - times[0], 150ms);
  EXPECT_TRUE(fs::exists(root / "b.tdms"));
  EXPECT_EQ(fs::file_size(root / "b.tdms"), 0u);
}

TEST_F(DispatchTest, PulseConfigurationEditsReachCompilerAndClients) {
  fs::copy_file(ExampleFile("dummy.cfg"), root / "cfg" / "dummy.cfg");
  fs::copy_file(ExampleFile("dummy.cfp"), root / "cfg" / "dummy.cfp");
  Link();
  gui.Send(STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, 0, 1, "dummy.cfg"));
  std::unique_ptr<SDataBlock> b;
  while ((b = gui.PopIncoming()) && b->Code != tcpInfoCFGCFPfile) {}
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
