// The client session on its own, without a window: the road a user takes
// (load a configuration, open an experiment, compile, run, watch the data,
// save, copy into the buffer), once with the server in the same session and
// once as a client of a server session over TCP.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/axis_vector.h"
#include "core/data_stream.h"
#include "core/data_transfer.h"
#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"
#include "d01_values.h"
#include "experiment/compiler.h"
#include "experiment/experiment.h"
#include "forms/dialogs/access_password.h"
#include "forms/program_options.h"
#include "forms/session/client_session.h"
#include "forms/session/test_program_options.h"
#include "framework/demon_image.h"
#include "net/client_interface.h"
#include "net/net_test_util.h"
#include "net/server.h"
#include "runner/demon.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Runner request of item kItemState that starts a run.
constexpr int32_t kRequestRun = 5;
// Items of a data update request: the subscribed trace id, the request record.
constexpr int32_t kItemSubscribe = 5;
constexpr int32_t kItemRequest = 8;
// The save dialog's first entry: header and binary data.
constexpr int kSaveWithData = 1;
constexpr int kSaveWithText = 2;
constexpr int kSaveHeaderOnly = 3;

// What a window would show of the session.
class SeenBySession : public SSessionListener {
public:
  void OnLogMessage(const SMessage& message) override { lines.push_back(message.Text); }
  void OnViewDataUpdate(size_t view, const char*, uint32_t size) override {
    if (view == 0 && size > 0) ++updates;
  }
  void OnBufferChanged(SExperiment* added) override {
    if (added) added_.push_back(added->GetName());
  }
  bool Logged(const std::string& text) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  }
  std::string Log() const {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
  }
  void OnAccessLevel(uint8_t level) override { levels.push_back(level); }
  std::vector<std::string> lines;
  std::vector<std::string> added_;
  std::vector<int> levels;
  int updates = 0;
};

class ClientSessionTest : public ::testing::Test {
protected:
  void SetUp() override { dir_ = TestScratchDir(); }

  std::unique_ptr<SProgramOptions> Options(const std::string& name, int role, int32_t port) {
    return TestProgramOptions(dir_, name, role, port, 1);
  }

  // Pumps every session until done or 30 s; between pumps it waits for the
  // user's link to receive something (or a short while, for the others).
  bool PumpUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < end) {
      for (SClientSession* session : sessions_) session->Pump();
      if (done()) break;
      const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      sessions_.front()->Link()->WaitIncoming(std::min(end, next));
    }
    return done();
  }

  void Subscribe(SClientSession& session) {
    SDataTransfer record;
    record.Reset();
    record.kind = SDataTransferRequest::kKindSum;
    record.dataIndex = 0;
    record.key = 0;
    auto block = std::make_unique<STCPIPSerialBlock>(tcpDataUpdateRequest);
    block->Items.emplace_back(kItemSubscribe).SetInt(0);
    record.Serialize(block->Items.emplace_back(kItemRequest));
    block->PackItems();
    block->BuildDataBlock();
    session.Send(std::move(block));
  }

  // Loads the example's configuration and experiment (or the one given),
  // compiles and runs it, to its end or until `points` are done.
  void LoadAndRun(SClientSession& session, SeenBySession& seen,
                  const fs::path& experiment = ExampleFile("echo.exp"), int32_t points = 0) {
    session.Send(STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, 0, 1, "dummy.cfg"));
    ASSERT_TRUE(PumpUntil([&] {
      return session.Spectrometer().GetConfigTitle().find("Dummy") == 0;
    })) << session.Spectrometer().GetConfigTitle()
        << "\n"
        << seen.Log();

    auto loaded = session.LoadClientExperiment(experiment.string());
    ASSERT_NE(loaded, nullptr);
    auto sent = std::make_unique<STCPIPSerialBlock>(tcpSendTPLEXPfile);
    loaded->Serialize(*sent, 0);
    sent->BuildDataBlock();
    session.Send(std::move(sent));
    // The server's report fills the mirror of the editor's experiment.
    ASSERT_TRUE(PumpUntil([&] { return session.Editor()->programText == loaded->programText; }))
        << seen.Log();

    session.SendProgram(session.Editor()->programText, session.Editor()->GetTriggers());
    ASSERT_TRUE(PumpUntil([&] { return seen.Logged("Program compiled"); })) << seen.Log();

    session.SendRunnerRequest(SDemonImage::kItemState, kRequestRun);
    if (points > 0) {
      ASSERT_TRUE(PumpUntil([&] { return session.Runner().PointsDone >= points; })) << seen.Log();
      ASSERT_FALSE(seen.Logged("Experiment execution is finished.")) << seen.Log();
      return;
    }
    ASSERT_TRUE(PumpUntil([&] {
      return seen.Logged("Experiment execution is finished.") &&
             session.RunnerState() == SDemonImage::kReady;
    })) << seen.Log();
  }

  // The whole road, in the user's session.
  void WalkTheRoad(SClientSession& session, SeenBySession& seen) {
    ASSERT_NO_FATAL_FAILURE(LoadAndRun(session, seen));

    // The recorded data arrive as data updates once subscribed.
    const uint64_t before = session.DataUpdatesReceived();
    Subscribe(session);
    ASSERT_TRUE(PumpUntil([&] { return seen.updates > 0; })) << seen.Log();
    EXPECT_GT(session.DataUpdatesReceived(), before);

    // The server writes the editor's experiment; the session streams it into the user's files.
    const fs::path out = dir_ / "out.exp";
    ASSERT_TRUE(session.RequestExperimentFiles(out.string(), kSaveWithData, false, ""));
    // The notice of the last part is logged through the link: it comes with a later pump.
    ASSERT_TRUE(PumpUntil([&] {
      return session.RemoteSave()->Empty() && seen.Logged("out.d01' is saved.");
    })) << seen.Log();
    auto saved = SExperiment::LoadExperiment(out.string(), "d01", {}, true);
    ASSERT_NE(saved, nullptr);
    const SDataStream* set = saved->GetStream(0);
    ASSERT_NE(set, nullptr);
    const uint32_t points = set->GetSize(0);
    ASSERT_GT(points, 0u);
    std::vector<double> y(points);
    const int32_t at[4] = {0, 0, 0, 0};
    set->CopySlice(SDataStream::kSumBuffer, y.data(), points, 0, at, true);
    const auto [low, high] = std::minmax_element(y.begin(), y.end());
    EXPECT_GT(*high - *low, 0) << "the saved data are flat";

    // A copy into the buffer arrives under its name; no temporary file stays.
    ASSERT_TRUE(session.RequestExperimentFiles(std::string(), kSaveWithData, true, "Scan"));
    ASSERT_TRUE(PumpUntil([&] { return session.BufferCount() == 2; })) << seen.Log();
    EXPECT_EQ(std::string(session.BufferedExperiment(1)->GetName()), "Scan");
    EXPECT_EQ(seen.added_, std::vector<std::string>{"Scan"});
    EXPECT_EQ(session.BufferedExperiment(1)->GetStream(0)->GetSize(0), points);
    EXPECT_TRUE(fs::is_empty(session.ClientTempPath()));
    // The program's own copy is no save the user asked for: no "is saved" line names it.
    EXPECT_FALSE(seen.Logged("QVCLtmp")) << seen.Log();
  }

  fs::path dir_;
  std::vector<SClientSession*> sessions_;  // the user's first
};

// The session holds the granted level; every setting reaches the windows,
// a repeated one too (the access menu shows the level again after a request).
TEST_F(ClientSessionTest, HoldsTheAccessLevelAndTellsEverySetting) {
  auto options = Options("access", kRoleNoNetwork, 0);
  SClientSession session(*options, (dir_ / "access.ini").string());
  SeenBySession seen;
  session.SetListener(&seen);
  EXPECT_EQ(session.AccessLevel(), 1);
  for (const uint8_t level : {uint8_t{3}, uint8_t{0}, uint8_t{0}, uint8_t{7}, uint8_t{2}})
    session.SetAccessLevel(level);
  EXPECT_EQ(seen.levels, (std::vector<int>{3, 0, 0, 3, 2}));
  EXPECT_EQ(session.AccessLevel(), 2);
  session.SetListener(nullptr);
}

TEST_F(ClientSessionTest, WalksTheRoadWithTheServerInTheSession) {
  auto options = Options("alone", kRoleNoNetwork, 0);
  SClientSession session(*options, (dir_ / "alone.ini").string());
  SeenBySession seen;
  session.SetListener(&seen);
  session.ApplyOptions();
  ASSERT_NE(session.LocalServer(), nullptr);
  EXPECT_EQ(session.LinkRole(), kRoleNoNetwork);
  sessions_ = {&session};
  WalkTheRoad(session, seen);

  // The compiler's error file is in a folder of this program's own, not
  // under a name in the shared temporary folder that any user could take
  // first (a file or a link of theirs there would fail or steer the write).
  std::string folder = session.LocalServer()->Compiler().GetWorkDir();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const fs::path work = folder;
  EXPECT_EQ(work.parent_path(), fs::temp_directory_path());
  struct stat info {};
  ASSERT_EQ(::lstat(work.c_str(), &info), 0) << work;
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_TRUE(fs::is_regular_file(work / "errors.txt"));

  session.Close();
  EXPECT_EQ(session.Link(), nullptr);
  EXPECT_EQ(session.LocalServer(), nullptr);
  EXPECT_FALSE(fs::exists(work));
}

// The header lines of a file, without the lines that hold times.
std::vector<std::string> HeaderLinesButTimes(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFileBytes(file.string()));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string key = line.substr(0, line.find(' '));
    // The data file's size is written by every save, whatever was loaded, and
    // the version of the program that saved it.
    if (key == "starttime" || key == "finishtime" || key == "totaltime" || key == "datasize" ||
        key == "datacrc" || key == "demon")
      continue;
    lines.push_back(line);
  }
  return lines;
}

// The run's numbered copy holds the data once the run has ended, while the
// state shown may still say running until the server's next tick: a signal
// then makes no second copy. A run that began has let go of its copy; one
// whose loop has ended leaves what its data state says.
TEST_F(ClientSessionTest, DataTheRunsCopyHoldsAreNotUnsaved) {
  auto options = Options("alone", kRoleNoNetwork, 0);
  SClientSession session(*options, (dir_ / "alone.ini").string());
  session.ApplyOptions();
  SDemon& runner = session.LocalServer()->Runner();
  SExperiment& experiment = session.LocalServer()->Experiment();
  // The experiment's data states: 1 data nobody saved, 2 none.
  const auto setDataState = [&](uint8_t state) {
    const SExperimentLock lock(experiment);
    experiment.dataState = state;
  };
  setDataState(1);
  runner.StoreState(SDemonImage::kRunning);
  runner.SetKeptCopy((dir_ / "qv001.exp").string());
  EXPECT_FALSE(session.HasUnsavedData());
  runner.SetKeptCopy({});
  EXPECT_TRUE(session.HasUnsavedData());
  setDataState(2);
  EXPECT_FALSE(session.HasUnsavedData()) << "no run loop is left to change them";
  runner.StoreState(SDemonImage::kReady);
}

// Force Termination during a first scan with auto-save on: the run ends
// first, so its numbered copy and the copy kept for the termination hold the
// same data, NaN for every point the run never reached.
TEST_F(ClientSessionTest, ForceTerminationDuringAFirstScanCopiesWhatTheNumberedCopyHolds) {
  auto options = Options("alone", kRoleNoNetwork, 0);
  options->Runner.AutoSaveDir = (dir_ / "asave").string();
  SClientSession session(*options, (dir_ / "alone.ini").string());
  SeenBySession seen;
  session.SetListener(&seen);
  session.ApplyOptions();
  sessions_ = {&session};
  // 50 ms a point of X: the termination comes early in the scan.
  std::string echo = ReadFileBytes(ExampleFile("echo.exp"));
  echo.replace(echo.find("X,64,1,tau,techo"), 16, "X,64,1,tau,techo,dl");
  echo.replace(echo.find("[params]\n"), 9, "[params]\ndl = 50 ms step 1 us;p;Delay@Digitizer\n");
  WriteFileBytes(dir_ / "slow.exp", echo);
  session.SendRunnerRequest(SDemonImage::kItemAutoSaveAll, 1);
  ASSERT_NO_FATAL_FAILURE(LoadAndRun(session, seen, dir_ / "slow.exp", 3));

  const std::string kept = session.SaveForTermination();
  ASSERT_FALSE(kept.empty()) << seen.Log();
  const std::string numbered = session.LocalServer()->Runner().GetKeptCopy();
  ASSERT_FALSE(numbered.empty()) << seen.Log();
  ASSERT_NE(numbered, kept);
  const std::vector<double> ofRun = D01Values(fs::path(numbered).replace_extension(".d01"));
  const std::vector<double> ofTermination = D01Values(fs::path(kept).replace_extension(".d01"));
  ASSERT_EQ(ofRun.size(), 2u * 512 * 64);
  ASSERT_EQ(ofTermination.size(), ofRun.size());
  std::size_t missing = 0, differing = 0;
  for (std::size_t i = 0; i < ofRun.size(); ++i) {
    missing += std::isnan(ofRun[i]) ? 1 : 0;
    const bool same =
        std::isnan(ofRun[i]) ? std::isnan(ofTermination[i]) : ofRun[i] == ofTermination[i];
    differing += same ? 0 : 1;
  }
  EXPECT_EQ(differing, 0u);
  EXPECT_GT(missing, 0u) << "the points not reached";
  EXPECT_LT(missing, ofRun.size()) << "the points measured";
  session.Close();
}

// What the user loads is what the server holds: loading, preparing and saving
// the shipped example changes nothing but its times.
TEST_F(ClientSessionTest, TheExampleComesBackAsItWasLoaded) {
  auto options = Options("alone", kRoleNoNetwork, 0);
  // Auto-save is off: its folder is not made before Force Termination needs it.
  const fs::path autoSave = dir_ / "asave" / "nested";
  options->Runner.AutoSaveDir = autoSave.string();
  SClientSession session(*options, (dir_ / "alone.ini").string());
  SeenBySession seen;
  session.SetListener(&seen);
  session.ApplyOptions();
  sessions_ = {&session};
  session.Send(STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, 0, 1, "dummy.cfg"));
  ASSERT_TRUE(PumpUntil([&] { return session.Spectrometer().GetConfigTitle().find("Dummy") == 0; }))
      << seen.Log();
  auto loaded = session.LoadClientExperiment(ExampleFile("echo.exp").string());
  ASSERT_NE(loaded, nullptr);
  auto sent = std::make_unique<STCPIPSerialBlock>(tcpSendTPLEXPfile);
  loaded->Serialize(*sent, 0);
  sent->BuildDataBlock();
  session.Send(std::move(sent));
  ASSERT_TRUE(PumpUntil([&] {
    return session.Editor()->programText == loaded->programText && session.Editor()->state != 0;
  })) << seen.Log();
  const fs::path out = dir_ / "echo-saved.exp";
  ASSERT_TRUE(session.RequestExperimentFiles(out.string(), kSaveHeaderOnly, false, ""));
  ASSERT_TRUE(PumpUntil([&] { return session.RemoteSave()->Empty() && fs::exists(out); }))
      << seen.Log();
  EXPECT_EQ(HeaderLinesButTimes(out), HeaderLinesButTimes(ExampleFile("echo.exp")));
  EXPECT_EQ(session.Editor()->state, 1) << session.Editor()->errorText;

  // Force Termination keeps what the server holds in a file that loads again.
  const std::string kept = session.SaveForTermination();
  ASSERT_FALSE(kept.empty()) << seen.Log();
  EXPECT_EQ(kept.rfind(autoSave.string(), 0), 0u) << kept;
  EXPECT_TRUE(PumpUntil([&] {
    return seen.Logged("The data so far are saved to '" + kept + "'.");
  })) << seen.Log();
  auto reloaded = SExperiment::LoadExperiment(kept, "d01", {}, true);
  ASSERT_NE(reloaded, nullptr);
  EXPECT_EQ(reloaded->programText, loaded->programText);
  EXPECT_EQ(reloaded->streams.size(), 2u);

  // What preparing changes is said: an acquisition no signal declares, a
  // program argument bound elsewhere, a device the configuration lacks.
  std::string text = ReadFileBytes(ExampleFile("echo.exp"));
  const auto replace = [&text](const std::string& from, const std::string& to) {
    ASSERT_NE(text.find(from), std::string::npos) << from;
    text.replace(text.find(from), from.size(), to);
  };
  replace("signal a, b\n", "signal a\n");
  replace("detect 'a', 'b'", "detect 'a'");
  replace("RepTime = 1 ms;p;PPL variable", "RepTime = 1 ms;p;RepTime@PPL");
  replace("sweep0 = X,64,1,tau", "sweep0 = X,64,1,tau,hold");
  replace("[params]\n", "[params]\nhold = 1 s;p;Hold@Magnet\n");
  const fs::path changed = dir_ / "changed.exp";
  WriteFileBytes(changed, text);
  auto second = session.LoadClientExperiment(changed.string());
  ASSERT_NE(second, nullptr);
  auto block = std::make_unique<STCPIPSerialBlock>(tcpSendTPLEXPfile);
  second->Serialize(*block, 0);
  block->BuildDataBlock();
  session.Send(std::move(block));
  for (const char* line : {"Acquisition 'b' is removed: the program declares no signal",
                           "'RepTime' is set by the program, not by 'RepTime@PPL'.",
                           "'hold' is bound to nothing: the configuration has no 'Hold@Magnet'."})
    EXPECT_TRUE(PumpUntil([&] { return seen.Logged(line); })) << line << "\n" << seen.Log();
}

TEST_F(ClientSessionTest, WalksTheRoadAsAClientOverTcp) {
  // The server session listens where the system puts it; the client reads the port back.
  auto serverOptions = Options("server", kRoleServer, 0);
  SClientSession server(*serverOptions, (dir_ / "server.ini").string());
  server.ApplyOptions();
  ASSERT_NE(server.LocalServer(), nullptr);
  const int32_t port = server.LocalServer()->ListeningPort();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(server.Link()->IsConnected());

  auto clientOptions = Options("client", kRoleClient, port);
  SClientSession client(*clientOptions, (dir_ / "client.ini").string());
  SeenBySession seen;
  client.SetListener(&seen);
  client.ApplyOptions();
  EXPECT_EQ(client.LocalServer(), nullptr);
  ASSERT_TRUE(client.Link()->IsConnected()) << seen.Log();
  EXPECT_EQ(client.LinkRole(), kRoleClient);
  sessions_ = {&client, &server};
  WalkTheRoad(client, seen);
  // The server's own mirror followed what the client did.
  EXPECT_TRUE(
      PumpUntil([&] { return server.Editor()->programText == client.Editor()->programText; }));
}

// A client over the link saves headers without their data over a run's pair
// h.exp/h.d01: as header and text (the editor after its run, and a buffered
// run), and "with data" or Copy To Buffer of an editor that holds settings
// only, where the client knows it and where only the server does. Each
// writes no data file of values, no run times, says it has no data file and
// takes h.d01 away; a data file put beside it later gives no load a value.
TEST_F(ClientSessionTest, AHeaderSavedWithoutDataStandsAloneOverTheLink) {
  auto serverOptions = Options("server", kRoleServer, 0);
  SClientSession server(*serverOptions, (dir_ / "server.ini").string());
  server.ApplyOptions();
  ASSERT_NE(server.LocalServer(), nullptr);
  auto clientOptions = Options("client", kRoleClient, server.LocalServer()->ListeningPort());
  SClientSession client(*clientOptions, (dir_ / "client.ini").string());
  SeenBySession seen;
  client.SetListener(&seen);
  client.ApplyOptions();
  ASSERT_TRUE(client.Link()->IsConnected()) << seen.Log();
  sessions_ = {&client, &server};
  ASSERT_NO_FATAL_FAILURE(LoadAndRun(client, seen));

  const fs::path h = dir_ / "h.exp", d = dir_ / "h.d01";
  const auto saved = [&](const std::string& line) {
    return PumpUntil([&] { return client.RemoteSave()->Empty() && seen.Logged(line); });
  };
  ASSERT_TRUE(client.RequestExperimentFiles(h.string(), kSaveWithData, false, ""));
  ASSERT_TRUE(saved("h.d01' is saved.")) << seen.Log();
  const std::string pairHeader = ReadFileBytes(h.string()), pairData = ReadFileBytes(d.string());
  ASSERT_NE(pairHeader.find("starttime"), std::string::npos);
  ASSERT_TRUE(client.RequestExperimentFiles(std::string(), kSaveWithData, true, "Run"));
  ASSERT_TRUE(PumpUntil([&] { return client.BufferCount() == 2; })) << seen.Log();
  SExperiment& run = *client.BufferedExperiment(1);
  ASSERT_TRUE(run.HoldsMeasuredData());

  // Says it stands alone: no data line, no run time, no old data beside it.
  const auto standsAlone = [&](const char* road) {
    SCOPED_TRACE(road);
    EXPECT_FALSE(fs::exists(d));
    EXPECT_EQ(RunAndDataLines(ReadFileBytes(h.string())), std::vector<std::string>{});
    EXPECT_NE(ReadFileBytes(h.string()).find("\ndatafile = none\n"), std::string::npos);
    // The session's lines reach the window with its next pumps.
    EXPECT_TRUE(PumpUntil([&] {
      return seen.Logged("'" + d.string() + "' is removed: it held the data of an earlier save");
    })) << seen.Log();
    WriteFileBytes(d, pairData);  // another run's data file of the right layout
    seen.lines.clear();
    auto loaded = client.LoadClientExperiment(h.string());
    ASSERT_NE(loaded, nullptr) << seen.Log();
    EXPECT_FALSE(loaded->HoldsMeasuredData());
    SExperiment* buffered = client.AddExperimentToBuffer(h.string(), "Beside");
    ASSERT_NE(buffered, nullptr) << seen.Log();
    EXPECT_FALSE(buffered->HoldsMeasuredData());
    EXPECT_TRUE(client.RemoveBufferedExperiment(buffered));
    EXPECT_TRUE(PumpUntil([&] { return seen.Logged("'" + d.string() + "' beside it is no data"); }))
        << seen.Log();
    WriteFileBytes(h, pairHeader);
    WriteFileBytes(d, pairData);
    seen.lines.clear();
  };
  seen.lines.clear();
  ASSERT_TRUE(client.RequestExperimentFiles(h.string(), kSaveWithText, false, ""));
  ASSERT_TRUE(saved("h.dat' is saved.")) << seen.Log();
  standsAlone("the editor's header and text");
  ASSERT_TRUE(client.SaveBufferedExperiment(run, h.string(), kSaveWithText));
  standsAlone("a buffer's header and text");

  // Load to Editor takes the pair's settings alone.
  auto settings = client.LoadClientExperiment(h.string());
  ASSERT_NE(settings, nullptr);
  auto sent = std::make_unique<STCPIPSerialBlock>(tcpSendTPLEXPfile);
  settings->Serialize(*sent, 0);
  sent->BuildDataBlock();
  client.Send(std::move(sent));
  ASSERT_TRUE(PumpUntil([&] { return !client.Editor()->HoldsMeasuredData(); })) << seen.Log();
  for (const bool clientKnows : {true, false}) {
    SCOPED_TRACE(clientKnows ? "the client knows" : "only the server knows");
    seen.lines.clear();
    // A mirror that still shows data: the server's answer decides.
    if (!clientKnows) client.Editor()->dataState = SExperiment::kDataUnsaved;
    ASSERT_TRUE(client.RequestExperimentFiles(h.string(), kSaveWithData, false, ""));
    client.Editor()->dataState = SExperiment::kNoData;
    ASSERT_TRUE(saved("h.exp' is saved.")) << seen.Log();
    EXPECT_TRUE(seen.Logged("holds no measured data")) << seen.Log();
    standsAlone("with data, none held");

    if (!clientKnows) client.Editor()->dataState = SExperiment::kDataUnsaved;
    ASSERT_TRUE(client.RequestExperimentFiles(std::string(), kSaveWithData, true, "Settings"));
    client.Editor()->dataState = SExperiment::kNoData;
    ASSERT_TRUE(PumpUntil([&] { return seen.Logged("holds settings only"); })) << seen.Log();
    EXPECT_TRUE(seen.Logged("holds no measured data")) << seen.Log();
    SExperiment& copy = *client.BufferedExperiment(client.BufferCount() - 1);
    EXPECT_FALSE(copy.HoldsMeasuredData());
    EXPECT_TRUE(client.RemoveBufferedExperiment(&copy));
  }
  EXPECT_TRUE(PumpUntil([&] { return fs::is_empty(client.ClientTempPath()); }));
}

// Every setting of the runner, its folders, the data server and the
// information fields, each away from its default, reaches the server's runner
// when the session applies the options, with the server in the session and
// as a TCP server; a run's copies land in the configured folder under the
// day's folder with the configured prefixes.
// A server's log says at its start, on the default listen address too,
// when no password of the lab's own is in force: none stored, the program's
// own hash of the default password, or another hash of it.
TEST_F(ClientSessionTest, TheServersLogSaysAtItsStartWhenTheDefaultPasswordIsInForce) {
  const std::string line =
      "The access password hash (AccessPasswordHash) is one of the default password: the lab has "
      "no password of its own";
  const struct {
    const char* name;
    std::string stored;
    bool told;
  } cases[] = {
      {"none stored", "", true},
      {"the program's own hash", EffectiveAccessPasswordHash(""), true},
      {"another hash of it", HashAccessPassword("lanternquiet"), true},
      {"the lab's own", HashAccessPassword("owl at night"), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const fs::path settings = dir_ / ("password" + std::to_string(i) + ".ini");
    const fs::path log = dir_ / ("password" + std::to_string(i) + "-server.log");
    std::string text =
        "[logging]\nLog2File=1\nClientLogFile=" + (dir_ / "password-client.log").string() +
        "\nServerLogFile=" + log.string() +
        "\n[Network]\nServer=1\nHost=127.0.0.1\nPort=0\n[Action]\nStartupMode=1\n";
    if (!cases[i].stored.empty()) text += "AccessPasswordHash=" + cases[i].stored + "\n";
    WriteFileBytes(settings, text);
    SProgramOptions options;
    options.LoadOptions(settings.string());
    SClientSession session(options, settings.string());
    session.ApplyOptions();
    ASSERT_NE(session.LocalServer(), nullptr);
    ASSERT_TRUE(session.LocalServer()->IsOnline()) << ReadFileBytes(log);
    EXPECT_EQ(session.LocalServer()->ListenAddress(), "127.0.0.1");
    EXPECT_EQ(ReadFileBytes(log).find(line) != std::string::npos, cases[i].told)
        << ReadFileBytes(log);
  }
}

TEST_F(ClientSessionTest, TheSettingsReachTheServersRunner) {
  for (const int role : {kRoleNoNetwork, kRoleServer}) {
    SCOPED_TRACE(role);
    const fs::path saves = dir_ / ("saves" + std::to_string(role));
    const fs::path settings = dir_ / ("all" + std::to_string(role) + ".ini");
    WriteFileBytes(
        settings,
        "[logging]\nClientLogFile=" + (dir_ / "all-client.log").string() +
            "\nServerLogFile=" + (dir_ / "all-server.log").string() +
            "\nPriority=0\n[dir]\ncfgdir=" + ExampleFile("dummy.cfg").parent_path().string() +
            "\ntpldir=" + dir_.string() + "\ndatdir=" + dir_.string() +
            "\nasavedir=" + saves.string() +
            "\nbckup_fext=bk\ntmp_fext=tmpbk\nRemoveAutoSaveFiles=0\n"
            "[Demon]\nDemonPriorityRun=2\nDemonPriorityTune=1\n"
            "DevicePriorityRun=2\nDevicePriorityTune=1\nDemonWaitTime=60\n"
            "ForceSequenceProgramming=1\nArmDelay=0.001\nDeviceThreadType=1\n"
            "TuneVBLength=100\nNormalizeData=0\nDataBuffering=0\nDataFormat=1\n"
            "ASCIIFileExt=txt\nASCIIPrintHeader=1\nASCIIPrintX=0\n"
            "[Network]\nServer=" +
            std::to_string(role) +
            "\nHost=127.0.0.1\nPort=0\nDataServerIP=10.1.2.3\n"
            "DataServerPort=4567\nDataServerHeader=HDR\nStationID=9\n"
            "DataServerProtocol=2\n"
            "[Action]\nStartupMode=1\nExpFinishSaveCopy=0\n"
            "[subject_info_opt]\nsample=17,40\nsolvent=32,toluene,water\n"
            "[exper_info_opt]\noperator=17,30\n"
            "[sample_info]\nsample=abc\nsolvent=water\n");
    SProgramOptions options;
    options.LoadOptions(settings.string());
    SClientSession session(options, settings.string());
    SeenBySession seen;
    session.SetListener(&seen);
    session.ApplyOptions();
    ASSERT_NE(session.LocalServer(), nullptr);
    ASSERT_EQ(session.LinkRole(), role) << seen.Log();
    SDemon& runner = session.LocalServer()->Runner();
    const SRunnerOptions held = runner.GetOptions();
    const std::string date = runner.GetDateText();
    const SDataServerSettings server = runner.GetDataServerSettings();
    auto text = [](double v) { return std::to_string(v); };
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"DemonPriorityRun", "2"},
        {"DemonPriorityTune", "1"},
        {"DevicePriorityRun", "2"},
        {"DevicePriorityTune", "1"},
        {"DemonWaitTime", text(60)},
        {"ForceSequenceProgramming", "1"},
        {"ArmDelay", text(0.001)},
        {"DeviceThreadType", "1"},
        {"TuneVBLength", "100"},
        {"NormalizeData", "0"},
        {"DataBuffering", "0"},
        {"DataFormat", "1"},
        {"ASCIIFileExt", "txt"},
        {"ASCIIPrintHeader", "1"},
        {"ASCIIPrintX", "0"},
        {"asavedir", saves.string()},
        {"bckup_fext", "bk"},
        {"tmp_fext", "tmpbk"},
        {"RemoveAutoSaveFiles", "0"},
        {"ExpFinishSaveCopy", "0"},
        {"AutoSaveFolder", (saves / date).string()},
        {"ProgramVersion", MORVASK_VERSION_FOR_TESTS},
        {"DataServerIP", "10.1.2.3"},
        {"DataServerPort", "4567"},
        {"DataServerHeader", "HDR"},
        {"StationID", "9"},
        {"DataServerProtocol", "2"},
        {"sample", "abc"},
        {"solvent", "water"},
        {"subject_info_opt", "sample,solvent"},
        {"exper_info_opt", "operator"}};
    auto runStateLock = runner.LockRunState();
    std::map<std::string, std::string> seenValues = {
        {"DemonPriorityRun", std::to_string(held.DemonPriorityRun)},
        {"DemonPriorityTune", std::to_string(held.DemonPriorityTune)},
        {"DevicePriorityRun", std::to_string(held.DevicePriorityRun)},
        {"DevicePriorityTune", std::to_string(held.DevicePriorityTune)},
        {"DemonWaitTime", text(held.DemonWaitTime)},
        {"ForceSequenceProgramming", std::to_string(held.ForceSequenceProgramming)},
        {"ArmDelay", text(held.ArmDelay)},
        {"DeviceThreadType", std::to_string(held.DeviceThreadType)},
        {"TuneVBLength", std::to_string(held.TuneVBLength)},
        {"NormalizeData", std::to_string(held.NormalizeData)},
        {"DataBuffering", std::to_string(held.DataBuffering)},
        {"DataFormat", std::to_string(held.DataFormat)},
        {"ASCIIFileExt", held.ASCIIFileExt},
        {"ASCIIPrintHeader", std::to_string(held.ASCIIPrintHeader)},
        {"ASCIIPrintX", std::to_string(held.ASCIIPrintX)},
        {"asavedir", held.AutoSaveDir},
        {"bckup_fext", held.BackupPrefix},
        {"tmp_fext", held.TempPrefix},
        {"RemoveAutoSaveFiles", std::to_string(runner.RemoveAutoSaveFiles)},
        {"ExpFinishSaveCopy", std::to_string(held.ExpFinishSaveCopy)},
        {"AutoSaveFolder", runner.GetAutoSaveFolder()},
        {"ProgramVersion", runner.ProgramVersion},
        {"DataServerIP", server.Host},
        {"DataServerPort", std::to_string(server.Port)},
        {"DataServerHeader", server.Header},
        {"StationID", std::to_string(server.StationId)},
        {"DataServerProtocol", std::to_string(server.Protocol)}};
    for (const SInfoField& f : runner.SampleInfo.fields) seenValues[f.name] = f.text;
    for (const auto* defs : {&runner.SubjectInfo, &runner.ExperimentInfo}) {
      std::string names;
      for (const SInfoFieldOption& o : defs->options) names += (names.empty() ? "" : ",") + o.name;
      seenValues[defs == &runner.SubjectInfo ? "subject_info_opt" : "exper_info_opt"] = names;
    }
    runStateLock.unlock();
    for (const auto& [key, value] : expected) EXPECT_EQ(seenValues[key], value) << key;

    // A run with both kinds of copies: one at every scan end, one at its end.
    sessions_ = {&session};
    session.SendRunnerRequest(SDemonImage::kItemAutoSavePeriod, 0);
    session.SendRunnerRequest(SDemonImage::kItemAutoSave, 1);
    session.SendRunnerRequest(SDemonImage::kItemAutoSaveAll, 1);
    ASSERT_NO_FATAL_FAILURE(LoadAndRun(session, seen));
    std::vector<std::string> names;
    for (const auto& f : fs::directory_iterator(saves / date))
      names.push_back(f.path().filename().string());
    auto has = [&](const std::string& prefix) {
      return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
        return n.rfind(prefix + date, 0) == 0 && n.size() > 4 &&
               n.compare(n.size() - 4, 4, ".exp") == 0;
      });
    };
    EXPECT_TRUE(has("bk")) << seen.Log();
    EXPECT_TRUE(has("tmpbk")) << seen.Log();
    session.Close();
  }
}

}  // namespace

namespace {

// The sizes of the blocks the link reads, in order, on its receive thread.
class ReadSizes : public SLinkMonitor {
public:
  void AddWritten(uint32_t) override {}
  void AddRead(uint32_t bytes) override {
    std::lock_guard lock(mutex_);
    sizes_.push_back(bytes);
  }
  // Blocks of at least bytes read, and whether another block came after the
  // last of them (which the receive thread then had queued).
  bool ReadLargeAndOneMore(uint32_t bytes, std::size_t count) {
    std::lock_guard lock(mutex_);
    std::size_t large = 0;
    bool after = false;
    for (uint32_t s : sizes_) {
      after = s < bytes && large > 0;
      if (s >= bytes) ++large;
    }
    return large >= count && after;
  }

private:
  std::mutex mutex_;  // sizes_
  std::vector<uint32_t> sizes_;
};

class ExperimentReads : public SeenBySession {
public:
  void OnExperimentRead(SExperiment&) override { ++reads; }
  void OnChatMessage(const std::string&, const std::string& text) override {
    chats.push_back(text);
  }
  int reads = 0;
  std::vector<std::string> chats;
};

}  // namespace

// Another client's edits while the window's thread is busy elsewhere: their
// echoes wait on the window's link. The window then takes one, the newest,
// and ends with the experiment the last edit made.
TEST_F(ClientSessionTest, AHeldWindowTakesOnlyTheNewestOfTheEchoesWaiting) {
  auto options = Options("server", kRoleServer, 0);
  SClientSession session(*options, (dir_ / "server.ini").string());
  ExperimentReads seen;
  session.SetListener(&seen);
  session.ApplyOptions();
  ASSERT_NE(session.LocalServer(), nullptr);
  ASSERT_TRUE(session.Link()->IsConnected());
  sessions_ = {&session};
  SClientInterface peer;
  peer.SetAddress("127.0.0.1", session.LocalServer()->ListeningPort());
  peer.Connect();
  ASSERT_TRUE(peer.IsConnected());
  // The window follows the edits while it takes them.
  peer.Send(SweepEdit(1000));
  ASSERT_TRUE(PumpUntil([&] {
    return session.Editor()->expAxes.GetAt(0)->GetPointCount() == 1000;
  })) << seen.Log();

  ReadSizes sizes;
  session.Link()->SetMonitor(&sizes);
  const int reads = seen.reads;
  constexpr int kEdits = 8;
  constexpr int32_t kFirst = 20000;
  for (int i = 0; i < kEdits; ++i) peer.Send(SweepEdit(kFirst + 1000 * i));
  peer.Send(STCPIPSerialBlock::WithTwoTexts(tcpChatMessage, 0, "peer", 1, "done"));
  // Each echo carries the axis values (far more than 100 kB); the chat comes
  // after the last.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!sizes.ReadLargeAndOneMore(100000, kEdits) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(sizes.ReadLargeAndOneMore(100000, kEdits));
  session.Link()->SetMonitor(nullptr);

  ASSERT_TRUE(PumpUntil([&] { return !seen.chats.empty(); })) << seen.Log();
  EXPECT_EQ(seen.reads - reads, 1);
  EXPECT_EQ(session.Editor()->expAxes.GetAt(0)->GetPointCount(), kFirst + 1000 * (kEdits - 1));
  peer.Disconnect();
}

namespace {

// The data updates and log lines a window is given, in their order.
class UpdatesInOrder : public SSessionListener {
public:
  void OnLogMessage(const SMessage& message) override {
    if (message.Source == "Test" && message.Text != "filler") seen.push_back(message.Text);
  }
  void OnViewDataUpdate(size_t, const char* payload, uint32_t size) override {
    SDataTransferRequest record;
    if (!ReadTransferRecord(payload, size, record) || size < kTransferRecordSize + 1) return;
    seen.push_back("trace " + std::to_string(record.key) + " update " +
                   std::to_string(static_cast<int>(payload[kTransferRecordSize])));
  }
  std::vector<std::string> seen;
};

std::unique_ptr<SDataBlock> TraceUpdate(int32_t key, int sequence) {
  SDataTransferRequest record;
  record.key = key;
  std::string bytes(kTransferRecordSize, '\0');
  WriteTransferRecord(record, bytes.data());
  bytes.push_back(static_cast<char>(sequence));
  auto block = std::make_unique<STCPIPSerialBlock>(tcpDataUpdate);
  block->BuildDataBlockFromStream(bytes);
  return block;
}

}  // namespace

// A window whose link stays overloaded was never drawn: every data update
// was dropped while more than the threshold waited behind it. The newest of
// each trace is drawn, before whatever came after it.
TEST_F(ClientSessionTest, AnOverloadedWindowDrawsTheNewestUpdateOfEachTrace) {
  auto options = Options("overload", kRoleNoNetwork, 0);
  SClientSession session(*options, (dir_ / "overload.ini").string());
  UpdatesInOrder seen;
  session.SetListener(&seen);
  SGUIClientInterface& link = *session.Link();
  while (link.PopIncoming()) {}
  for (int i = 0; i < 10; ++i)
    for (const int32_t key : {0, 1}) link.PushIncoming(TraceUpdate(key, i));
  SMailBox::Print(&link, "Test", mlNotice, "after the updates");
  link.PushIncoming(TraceUpdate(0, 10));
  // Enough behind them that the link is overloaded while they are taken.
  for (std::size_t i = 0; i < SClientSession::kOverloadThreshold + 5; ++i)
    SMailBox::Print(&link, "Test", mlNotice, "filler");
  for (int pumps = 0; pumps < 1000 && link.IncomingCount() > 0; ++pumps) session.Pump();
  EXPECT_EQ(seen.seen, (std::vector<std::string>{"trace 0 update 9", "trace 1 update 9",
                                                 "after the updates", "trace 0 update 10"}));
  session.SetListener(nullptr);
}
