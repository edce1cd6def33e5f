// The program itself, started as a process without a screen.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/info_field.h"
#include "core/ini_file.h"
#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"
#include "d01_values.h"
#include "forms/program_options.h"
#include "forms/session/client_session.h"
#include "framework/demon_image.h"
#include "journal_test_support.h"
#include "net/net_test_util.h"
#include "net/server.h"
#include "runner/save_naming.h"
#include "tdms_reader.h"
#include "test_support.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The environment of this process with the given variables set (NAME=value)
// and the display variables removed.
std::vector<std::string> Environment(const std::vector<std::string>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") ||
        entry.starts_with("QT_QPA_PLATFORM="))
      continue;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    if (std::any_of(set.begin(), set.end(),
                    [&](const std::string& s) { return s.starts_with(name); }))
      continue;
    env.push_back(entry);
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

// Starts file (looked up on PATH) with the arguments after argv[0] and the
// environment; its standard output goes to out (kept when empty), its error
// output to err.
pid_t SpawnProgram(const char* file, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::string& out,
                   const std::string& err) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(file));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!out.empty())
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The close signals as a terminal's program gets them, however the tests
  // were started (a script's `&` ignores SIGINT, nohup SIGHUP).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, file, &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& output) {
  return SpawnProgram(MORVASK_PROGRAM, args, env, {}, output);
}

// The exit code, or -1 when the process did not end in time (it is killed then).
int WaitExit(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    std::this_thread::sleep_for(50ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

bool WaitForText(const std::filesystem::path& file, const std::string& text,
                 std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ReadFileBytes(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(Program, StartsAndClosesCleanlyWithoutAScreen) {
  const auto dir = TestScratchDir();
  const auto settings = dir / "settings.ini";
  const auto log = dir / "client.log";
  WriteFileBytes(settings, "[logging]\nLog2File=1\nClientLogFile=" + log.string() +
                               "\nServerLogFile=" + (dir / "server.log").string() +
                               // No user answers the welcome window here.
                               "\n[Action]\nStartupMode=1\n");
  const pid_t pid = Spawn({"-I" + settings.string()}, Environment({"QT_QPA_PLATFORM=offscreen"}),
                          (dir / "stderr.txt").string());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitForText(log, "is loaded.", 60s)) << ReadFileBytes(dir / "stderr.txt");
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid, 60s), 0) << ReadFileBytes(dir / "stderr.txt");
  EXPECT_NE(ReadFileBytes(log).find("Morvask is closed."), std::string::npos);
  // The settings were written whole at close.
  EXPECT_NE(ReadFileBytes(settings).find("[sample_info]"), std::string::npos);
}

// Sees the chat messages the server passes back to its own window.
class ChatEcho : public SSessionListener {
public:
  void OnChatMessage(const std::string&, const std::string& text) override { last = text; }
  std::string last;
};

// Runs a program on its own display: an X server (Xvfb) that picks a free
// display number; empty Display() when none could be started.
class VirtualScreen {
public:
  VirtualScreen() {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb", "-displayfd",   "3",    "-nolisten", "tcp", "-screen",
                          "0",    "1280x1024x24", nullptr};
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    char c = 0;
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~VirtualScreen() { End(); }
  // Ends the X server, as a logout ends a desktop's.
  void End() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  VirtualScreen(const VirtualScreen&) = delete;
  VirtualScreen& operator=(const VirtualScreen&) = delete;
  const std::string& Display() const { return display_; }

private:
  pid_t pid_ = -1;
  std::string display_;
};

// The environment of a program on the screen; dir takes a file of the sanitizers.
std::vector<std::string> OnXServer(const VirtualScreen& screen, const std::filesystem::path& dir) {
  // On an X server Qt talks to D-Bus, whose library keeps a buffer to the
  // end of the process: not the program's leak.
  std::filesystem::create_directories(dir);
  const auto suppressions = dir / "lsan.supp";
  WriteFileBytes(suppressions, "leak:libdbus-1.so\n");
  // Its keyboard library copies names with strndup from a reply that has no
  // zero byte after them: strndup stops at the length, ASan's strict string
  // check reads on to a zero byte.
  return {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + screen.Display(),
          "LSAN_OPTIONS=suppressions=" + suppressions.string(),
          "ASAN_OPTIONS=detect_leaks=1:strict_string_checks=0"};
}

bool OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::filesystem::path dir(std::string(rest.substr(0, colon)));
    if (access((dir / name).c_str(), X_OK) == 0) return true;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return false;
}

// xdotool on the display; its standard output.
std::string XDoTool(const std::string& display, const std::vector<std::string>& args,
                    const std::filesystem::path& output) {
  const pid_t pid = SpawnProgram("xdotool", args, Environment({"DISPLAY=" + display}),
                                 output.string(), "/dev/null");
  if (pid <= 0) return {};
  waitpid(pid, nullptr, 0);
  return ReadFileBytes(output);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t end = std::min(text.find('\n', from), text.size());
    if (end > from) lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

// Chooses File > Exit as a user does: the main window focused, Alt+F, and
// "x" once the menu is up. The menu's window counts as one more visible one.
bool ChooseExit(const std::string& display, const std::filesystem::path& dir) {
  const auto out = dir / "xdotool.txt";
  const auto visible = [&] {
    return Lines(XDoTool(display, {"search", "--onlyvisible", "--name", ".*"}, out)).size();
  };
  const std::vector<std::string> main =
      Lines(XDoTool(display, {"search", "--onlyvisible", "--name", "^Morvask4EPR"}, out));
  if (main.empty()) return false;
  const std::size_t before = visible();
  XDoTool(display, {"windowfocus", "--sync", main.front()}, out);
  XDoTool(display, {"key", "alt+f"}, out);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (visible() <= before) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  XDoTool(display, {"key", "x"}, out);
  return true;
}

// A Chat window left open must not keep the program alive: Exit and the
// signals end it through the same close. The program is a client of a server
// in this process, whose chat message opens its Chat window. end() ends it.
void EndsWithAChatWindowOpen(const std::filesystem::path& dir,
                             const std::vector<std::string>& screen,
                             const std::function<void(pid_t)>& end) {
  std::filesystem::create_directories(dir);
  const auto serverSettings = dir / "server.ini";
  WriteFileBytes(serverSettings, "[logging]\nClientLogFile=" + (dir / "own.log").string() +
                                     "\nServerLogFile=" + (dir / "server.log").string() +
                                     "\nPriority=0\n[Network]\nServer=1\nHost=127.0.0.1\n"
                                     "Port=0\n[Action]\nStartupMode=1\n");
  SProgramOptions serverOptions;
  serverOptions.LoadOptions(serverSettings.string());
  SClientSession server(serverOptions, serverSettings.string());
  ChatEcho echo;
  server.SetListener(&echo);
  server.ApplyOptions();
  ASSERT_NE(server.LocalServer(), nullptr);
  const int32_t port = server.LocalServer()->ListeningPort();
  ASSERT_NE(port, 0);

  const auto settings = dir / "settings.ini";
  const auto log = dir / "client.log";
  WriteFileBytes(settings, "[logging]\nLog2File=1\nClientLogFile=" + log.string() +
                               "\nServerLogFile=" + (dir / "unused.log").string() +
                               "\n[Network]\nServer=2\nHost=127.0.0.1\nPort=" +
                               std::to_string(port) + "\n[Action]\nStartupMode=1\n");
  const pid_t pid =
      Spawn({"-I" + settings.string()}, Environment(screen), (dir / "stderr.txt").string());
  ASSERT_GT(pid, 0);
  // Until the program shows a line logged after the chat message (it may
  // not be connected yet for the first ones).
  bool chatting = false;
  for (int round = 0; round < 120 && !chatting; ++round) {
    const std::string text = "hello " + std::to_string(round);
    server.Send(STCPIPSerialBlock::WithTwoTexts(tcpChatMessage, 0, "test", 1, text));
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (echo.last != text && std::chrono::steady_clock::now() < until) {
      server.Pump();
      std::this_thread::sleep_for(10ms);
    }
    // Passed on to every client: what is logged now reaches the program after it.
    const std::string marker = "chat passed on " + std::to_string(round);
    SMailBox::Print(server.LocalServer(), "Test", mlNotice, marker);
    const auto seen = std::chrono::steady_clock::now() + 1s;
    while (!chatting && std::chrono::steady_clock::now() < seen) {
      server.Pump();
      chatting = ReadFileBytes(log).find(marker) != std::string::npos;
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(chatting) << ReadFileBytes(dir / "stderr.txt") << ReadFileBytes(log);
  end(pid);
  // The server keeps answering while the program says goodbye.
  int status = 0;
  bool ended = false;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!ended && std::chrono::steady_clock::now() < until) {
    server.Pump();
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended) << ReadFileBytes(dir / "stderr.txt");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFileBytes(dir / "stderr.txt");
  EXPECT_NE(ReadFileBytes(log).find("Morvask is closed."), std::string::npos);
}

// A server whose port another program holds says so on stderr and ends
// with a failure code, rather than running on where no client reaches it.
TEST(Program, AServerThatCannotListenSaysSoAndFails) {
  const auto dir = TestScratchDir();
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  const auto settings = dir / "settings.ini";
  WriteFileBytes(settings, "[logging]\nLog2File=1\nClientLogFile=" + (dir / "client.log").string() +
                               "\nServerLogFile=" + (dir / "server.log").string() +
                               "\n[Network]\nServer=1\nHost=127.0.0.1\nPort=" +
                               std::to_string(port) + "\n[Action]\nStartupMode=1\n");
  const pid_t pid = Spawn({"-I" + settings.string()}, Environment({"QT_QPA_PLATFORM=offscreen"}),
                          (dir / "stderr.txt").string());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitExit(pid, 120s), 1) << ReadFileBytes(dir / "stderr.txt");
  const std::string stderrText = ReadFileBytes(dir / "stderr.txt");
  EXPECT_NE(stderrText.find("Morvask: the server cannot listen, so it ends. Cannot listen on "
                            "127.0.0.1 port " +
                            std::to_string(port) + "."),
            std::string::npos)
      << stderrText;
  ::close(taken);
}

TEST(Program, EndsOnASignalWithAChatWindowOpen) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    EndsWithAChatWindowOpen(TestScratchDir() / std::to_string(signal),
                            {"QT_QPA_PLATFORM=offscreen"},
                            [signal](pid_t pid) { kill(pid, signal); });
  }
}

// The same on an X server, with Exit chosen from the menu by key strokes.
TEST(Program, EndsOnExitAndOnASignalWithAChatWindowOpenOnAnXServer) {
  if (!OnPath("Xvfb") || !OnPath("xdotool"))
    GTEST_SKIP() << "Xvfb or xdotool is not installed (scripts/install-deps installs them)";
  const VirtualScreen screen;
  ASSERT_FALSE(screen.Display().empty()) << "Xvfb did not start";
  const auto dir = TestScratchDir();
  const std::vector<std::string> x = OnXServer(screen, dir);
  {
    SCOPED_TRACE("Exit");
    EndsWithAChatWindowOpen(dir / "exit", x, [&](pid_t) {
      EXPECT_TRUE(ChooseExit(screen.Display(), dir)) << "no main window or no menu";
    });
  }
  {
    SCOPED_TRACE("SIGTERM");
    EndsWithAChatWindowOpen(dir / "sigterm", x, [](pid_t pid) { kill(pid, SIGTERM); });
  }
}

// The TCP port a process listens on, 0 while it listens on none: its
// sockets (/proc/<pid>/fd) looked up among the listening ones.
std::set<std::string> Sockets(const std::filesystem::path& proc) {
  std::set<std::string> sockets;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(proc / "fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
  }
  return sockets;
}

// (Sockets this process holds, which the child may have inherited, are not its own.)
uint16_t ListeningPort(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::set<std::string> sockets = Sockets(proc);
  for (const std::string& inherited : Sockets("/proc/self")) sockets.erase(inherited);
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    std::ifstream in(proc / table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string word; fields >> word && f.size() < 10;) f.push_back(word);
      constexpr const char* kListen = "0A";
      if (f.size() < 10 || f[3] != kListen || !sockets.count(f[9])) continue;
      return static_cast<uint16_t>(std::stoul(f[1].substr(f[1].find(':') + 1), nullptr, 16));
    }
  }
  return 0;
}

// Reads blocks until one satisfies done; false when none came in time.
bool ReadUntil(RawClient& c, const std::function<bool(const RawBlock&)>& done,
               std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end)
    if (auto b = c.ReadBlock(std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now()));
        b && done(*b))
      return true;
  return false;
}

bool IsRunFinished(const RawBlock& b) {
  const auto text = ItemOf(b, 1);
  return b.Code() == tcpGeneralInfo && text &&
         text->GetText() == "Experiment execution is finished.";
}

// The files of a folder (recursively) whose names end in extension, with their bytes.
std::map<std::string, std::string> FilesEndingIn(const std::filesystem::path& folder,
                                                 const std::string& extension) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (const auto& f : std::filesystem::recursive_directory_iterator(folder, ec))
    if (f.is_regular_file() && f.path().extension() == extension)
      files[f.path().string()] = ReadFileBytes(f.path());
  return files;
}

// How a ServerProgram starts, beyond its folder.
struct ServerStart {
  // The text of the "echo.exp" it loads, the example's when empty.
  std::string experiment;
  // The lab's sample field as the settings hold it.
  std::string concentration = "0.25";
  // A command the program is started through (nohup, a shell), which ends
  // by executing it.
  std::vector<std::string> launcher;
  // Its environment's variables beyond this process's own (whose display
  // variables it never gets).
  std::vector<std::string> environment = {"QT_QPA_PLATFORM=offscreen"};
  // The text of the "dummy.cfg" it loads, the example's when empty.
  std::string configuration;
};

// The program in role "Server", headless, as a lab's server runs under a
// service manager: a settings file with an auto-save folder and sample
// information, runs started by a client over the link.
class ServerProgram {
public:
  explicit ServerProgram(const std::filesystem::path& dir, const std::string& experiment = {},
                         const std::string& concentration = "0.25",
                         const std::vector<std::string>& launcher = {})
      : ServerProgram(dir, Start(experiment, concentration, launcher)) {}
  ServerProgram(const std::filesystem::path& dir, const ServerStart& start) : dir_(dir) {
    std::filesystem::create_directories(dir);
    const auto examples = ExampleFile("dummy.cfg").parent_path().string();
    std::string experiments = examples;
    if (!start.experiment.empty()) {
      experiments = (dir / "experiments").string();
      std::filesystem::create_directories(experiments);
      WriteFileBytes(dir / "experiments" / "echo.exp", start.experiment);
    }
    std::string configurations = examples;
    if (!start.configuration.empty()) {
      configurations = (dir / "configurations").string();
      std::filesystem::create_directories(configurations);
      WriteFileBytes(dir / "configurations" / "dummy.cfg", start.configuration);
      WriteFileBytes(dir / "configurations" / "dummy.cfp", ReadFileBytes(ExampleFile("dummy.cfp")));
    }
    const std::string& concentration = start.concentration;
    WriteFileBytes(Settings(), "[dir]\ntpldir=" + experiments + "\ncfgdir=" + configurations +
                                   "\ndatdir=" + experiments +
                                   "\nasavedir=" + SaveFolder().string() +
                                   "\n[logging]\nLog2File=1\nClientLogFile=" + Log().string() +
                                   "\nServerLogFile=" + (dir / "server.log").string() +
                                   "\n[Network]\nServer=1\nHost=127.0.0.1\nPort=0\n"
                                   "[Action]\nStartupMode=1\nExpFinishSaveCopy=0\n"
                                   "[subject_info_opt]\nsample=16,255\nconcentration=128,0,1000\n"
                                   "[sample_info]\nsample=lab sample\nconcentration=" +
                                   concentration + "\n");
    const auto env = Environment(start.environment);
    const auto err = (dir / "stderr.txt").string();
    if (start.launcher.empty()) {
      pid_ = Spawn({"-I" + Settings().string()}, env, err);
      return;
    }
    const auto& launcher = start.launcher;
    std::vector<std::string> args(launcher.begin() + 1, launcher.end());
    args.insert(args.end(), {MORVASK_PROGRAM, "-I" + Settings().string()});
    // Its own output file: nohup writes to nohup.out where it is a terminal.
    pid_ = SpawnProgram(launcher.front().c_str(), args, env, (dir / "stdout.txt").string(), err);
  }
  ~ServerProgram() {
    if (pid_ > 0) WaitExit(pid_, 1s);
  }
  ServerProgram(const ServerProgram&) = delete;
  ServerProgram& operator=(const ServerProgram&) = delete;

  static ServerStart Start(const std::string& experiment, const std::string& concentration,
                           const std::vector<std::string>& launcher) {
    ServerStart start;
    start.experiment = experiment;
    start.concentration = concentration;
    start.launcher = launcher;
    return start;
  }

  std::filesystem::path Settings() const { return dir_ / "settings.ini"; }
  std::filesystem::path Log() const { return dir_ / "client.log"; }
  std::filesystem::path ServerLog() const { return dir_ / "server.log"; }
  pid_t Pid() const { return pid_; }
  std::filesystem::path SaveFolder() const { return dir_ / "save"; }

  // Connects as a client that takes every block, loads the dummy
  // configuration and the echo example. With every test program running at
  // once a sanitizer build may take minutes to start and to load: each step
  // waits for the program as long as it lives (up to kStartLimit, against a
  // hang), not for a fixed time.
  bool Connect() {
    if (pid_ <= 0) return false;
    uint16_t port = 0;
    const auto listening = [&] { return (port = ListeningPort(pid_)) != 0; };
    if (!WhileAlive(listening)) return false;
    client_ = std::make_unique<RawClient>(port);
    if (!client_->Connected()) return false;
    constexpr int32_t kEveryBlock = -1;
    constexpr int32_t kListExperiments = 3;
    client_->Write(BlockBytes(tcpPeerThreadConfig, {IntItem(0, kEveryBlock)}));
    return Ask(BlockBytes(tcpLoadCFGCFPfile, {IntItem(0, 0), TextItem(1, "dummy.cfg")}),
               tcpInfoCFGCFPfile) &&
           Ask(BlockBytes(tcpLoadTPLEXPfile,
                          {IntItem(0, kListExperiments), TextItem(1, "echo.exp")}),
               tcpInfoTPLEXPfile);
  }
  // The server's log file and what the client was told while it connected.
  std::string Errors() const {
    return ReadFileBytes(dir_ / "stderr.txt") + "\nserver log:\n" + ReadFileBytes(ServerLog()) +
           "\nthe client was told:\n" + told_;
  }
  // The runner's sample information, as a client's information window sends it.
  void SetSample(const std::string& sample, double concentration) {
    SInfoFields fields;
    fields.fields.emplace_back("sample", kInfoText).text = sample;
    fields.fields.emplace_back("concentration", kInfoNumber).number = concentration;
    SSerialBlock item(SDemonImage::kItemSampleInfo);
    fields.Serialize(item, false);
    client_->Write(BlockBytes(tcpEditDemon, {std::move(item)}));
  }
  // A numbered copy of every run that ends.
  void SaveEveryRun() {
    client_->Write(BlockBytes(tcpEditDemon, {IntItem(SDemonImage::kItemAutoSaveAll, 1)}));
  }
  // Starts a run and waits until the runner reports at least points done;
  // false when the run ended or nothing came first.
  bool RunUntilPointsDone(int32_t points) {
    client_->Write(BlockBytes(tcpEditDemon, {IntItem(SDemonImage::kItemState, 5)}));
    bool ended = false;
    const bool reached = ReadUntil(
        *client_,
        [&](const RawBlock& b) {
          if (IsRunFinished(b)) return ended = true;
          if (b.Code() != tcpInfoDemon) return false;
          const auto item = ItemOf(b, SDemonImage::kItemPointsDone);
          int32_t done = 0;
          return item && item->GetInt(done) && done >= points;
        },
        120s);
    return reached && !ended;
  }
  // Waits for the end of the run under way.
  bool WaitForRunEnd() { return ReadUntil(*client_, IsRunFinished, 120s); }
  // Whether the program still runs.
  bool Running() { return Alive(); }
  // A request to the runner (5 run, 3 reset), not waited for.
  void Request(int32_t state) {
    client_->Write(BlockBytes(tcpEditDemon, {IntItem(SDemonImage::kItemState, state)}));
  }
  // Starts a run and waits for its end. A start the runner refuses (it
  // comes back to ready after the last run at the server's next tick) is
  // told to this client and sent again; only then, so that no start is
  // left over to begin a run nobody waits for.
  // resetStopped: a runner stopped by an error (which may come after the
  // line the test waited for) is reset before the start is sent again.
  bool Run(bool resetStopped = false) {
    for (int attempt = 0; attempt < 30; ++attempt) {
      client_->Write(BlockBytes(tcpEditDemon, {IntItem(SDemonImage::kItemState, 5)}));
      bool refused = false;
      bool stopped = false;
      const bool told = ReadUntil(
          *client_,
          [&](const RawBlock& b) {
            if (b.Code() == tcpLogMessage) {
              const std::string text = LogOf(b.payload).Text;
              refused = text.rfind("Start refused.", 0) == 0;
              stopped = refused && text.find("(state " + std::to_string(SDemonImage::kStopped) +
                                             ")") != std::string::npos;
            }
            return refused || IsRunFinished(b);
          },
          120s);
      if (!told) return false;
      if (!refused) return true;
      if (resetStopped && stopped) Request(SDemonImage::kReady);
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  // Sends the signal; the exit code (-1: it did not end within the limit,
  // then killed) and how long the end took.
  std::pair<int, std::chrono::milliseconds> EndBy(int signal) {
    const auto sent = std::chrono::steady_clock::now();
    kill(pid_, signal);
    const int code = WaitForEnd();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - sent);
    return {code, took};
  }
  // Waits for the program's end; its exit code (-1: it did not end within
  // the limit, then killed).
  int WaitForEnd() {
    // The client reads on meanwhile, as a client does.
    std::jthread reader([c = client_.get()](std::stop_token stop) {
      while (!stop.stop_requested() && c->ReadBlock(100ms)) {}
    });
    const int code = WaitExit(pid_, 120s);
    pid_ = -1;
    return code;
  }

private:
  static constexpr std::chrono::minutes kStartLimit{10};

  // Whether the program still runs; one that ended is reaped, and its code
  // goes to the error output Errors() shows.
  bool Alive() {
    int status = 0;
    if (pid_ <= 0) return false;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    std::ofstream(dir_ / "stderr.txt", std::ios::app)
        << "\n(the program ended at its start, status " << status << ")\n";
    pid_ = -1;
    return false;
  }
  // Asks done() again and again while the program runs; false once it ended.
  template <class Done>
  bool WhileAlive(Done done) {
    const auto end = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      if (!Alive()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Sends request until a block of `reply` comes, as a lab's script does: a
  // request refused while instruments are being opened is told to the
  // client and sent again a moment later; any other refusal fails. Each
  // read lasts up to 30 s: a block cut by a read that ends would leave the
  // stream out of step.
  bool Ask(const Bytes& request, int reply) {
    bool send = true;
    bool failed = false;
    const bool done = WhileAlive([&] {
      if (send && !client_->Write(request)) return failed = true;
      bool refused = false;
      const bool came = ReadUntil(
          *client_,
          [&](const RawBlock& b) {
            if (b.Code() == tcpLogMessage) {
              const std::string text = LogOf(b.payload).Text;
              told_ += text + "\n";
              refused = text.find("refused") != std::string::npos ||
                        text.find("is not loaded") != std::string::npos;
              failed = refused && text.find("being opened") == std::string::npos;
            }
            return refused || b.Code() == reply;
          },
          30s);
      // Sent again only when refused: a slow answer is waited for.
      send = refused;
      if (refused && !failed) std::this_thread::sleep_for(200ms);
      return failed || (came && !refused);
    });
    return done && !failed;
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::unique_ptr<RawClient> client_;
  std::string told_;
};

// The log's line naming the recovery copy, and the copy's path.
std::string RecoveryCopy(const std::string& log) {
  const std::string head = "The data so far are saved to '";
  const auto at = log.rfind(head);
  if (at == std::string::npos) return {};
  const auto from = at + head.size();
  return log.substr(from, log.find("'.", from) - from);
}

// Runs 1, 2 and 3, each with the sample the runner holds for it: the lab's
// from the settings file, then two edited over the link. Every copy a run
// writes names its own sample and the number field; the settings file keeps
// the lab's value.
TEST(Program, EachRunsCopiesCarryItsOwnSampleInformation) {
  const auto dir = TestScratchDir();
  ServerProgram program(dir);
  ASSERT_TRUE(program.Connect()) << program.Errors();
  program.SaveEveryRun();
  std::map<std::string, std::string> before;
  for (const char* sample : {"lab sample", "second sample", "third sample"}) {
    SCOPED_TRACE(sample);
    if (std::string(sample) != "lab sample") program.SetSample(sample, 0.25);
    ASSERT_TRUE(program.Run()) << program.Errors();
    const auto now = FilesEndingIn(program.SaveFolder(), ".exp");
    int copies = 0;
    for (const auto& [path, header] : now) {
      if (before.count(path)) continue;
      ++copies;
      EXPECT_NE(header.find(std::string("\nsample = ") + sample + "\n"), std::string::npos)
          << path << "\n"
          << header;
      EXPECT_NE(header.find("\nconcentration = 0.25\n"), std::string::npos) << path;
    }
    EXPECT_EQ(copies, 1);
    before = now;
  }
  const auto [code, took] = program.EndBy(SIGTERM);
  EXPECT_EQ(code, 0) << program.Errors();
  SIniFileEx settings(program.Settings().string());
  EXPECT_EQ(settings.ReadString("sample_info", "concentration", ""), "0.25");
  // The last run's numbered copy holds its data: no recovery copy is made.
  EXPECT_EQ(RecoveryCopy(ReadFileBytes(program.ServerLog())), "");
  const auto files = FilesEndingIn(program.SaveFolder(), ".exp");
  std::string names;
  for (const auto& [path, header] : files) names += path + "\n";
  EXPECT_EQ(files.size(), 3u) << names << "\nserver log:\n" << ReadFileBytes(program.ServerLog());
}

// A signal after a run with unsaved data asks nothing: a recovery copy goes
// to the auto-save folder, the log names it, the settings are written, and
// the program ends.
TEST(Program, ASignalAfterARunKeepsTheDataAndEnds) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    const auto dir = TestScratchDir() / std::to_string(signal);
    ServerProgram program(dir);
    ASSERT_TRUE(program.Connect()) << program.Errors();
    ASSERT_TRUE(program.Run()) << program.Errors();
    std::filesystem::remove(program.Settings());
    const auto [code, took] = program.EndBy(signal);
    std::cout << "signal " << signal << ": the program ended " << took.count() << " ms after it\n";
    EXPECT_EQ(code, 0) << program.Errors();
    const std::string log = ReadFileBytes(program.Log());
    // Named in the server's log, with the run's other copies.
    const std::string copy = RecoveryCopy(ReadFileBytes(program.ServerLog()));
    ASSERT_FALSE(copy.empty()) << ReadFileBytes(program.ServerLog());
    EXPECT_EQ(std::filesystem::path(copy).parent_path().parent_path(), program.SaveFolder());
    EXPECT_TRUE(std::filesystem::exists(copy));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(copy).replace_extension(".d01")));
    EXPECT_NE(log.find("Morvask is closed."), std::string::npos);
    EXPECT_NE(ReadFileBytes(program.Settings()).find("[sample_info]"), std::string::npos);
  }
}

// Whether the process catches SIGTERM, SIGINT and SIGHUP (its SigCgt mask).
bool CatchesCloseSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigCgt:")) continue;
    const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
    const auto caughtOne = [&](int signal) { return ((caught >> (signal - 1)) & 1u) != 0; };
    return caughtOne(SIGTERM) && caughtOne(SIGINT) && caughtOne(SIGHUP);
  }
  return false;
}

// A loopback port that takes connections and never answers: an instrument
// whose open waits out its read time-out.
class SilentInstrument {
public:
  SilentInstrument() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
  }
  ~SilentInstrument() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentInstrument(const SilentInstrument&) = delete;
  SilentInstrument& operator=(const SilentInstrument&) = delete;
  uint16_t Port() const { return port_; }

private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A signal at any moment of the start, from the handlers' first moment on,
// ends the program through its close: exit 0, the settings written, the log's
// close lines. The handlers are in place before the port listens. Each row is
// one start; the start-up mode turns with the row, so that every signal meets
// every mode (--gtest_repeat repeats the table by hand).
void EndsThroughItsCloseAtAnyMomentOfTheStart(int signal) {
  constexpr int kBeforeListening = -1;
  const int moments[] = {kBeforeListening, 0, 5, 10, 20, 50, 100};
  enum Mode { kEmpty, kConfigurationNotFound, kSlowInstrument, kWelcome, kModes };
  const char* modeNames[] = {"an empty start", "a start-up configuration not found",
                             "a slow instrument at start", "the welcome window open"};
  for (std::size_t row = 0; row < std::size(moments); ++row) {
    const int moment = moments[row];
    const auto mode = static_cast<Mode>((row + static_cast<std::size_t>(signal)) % kModes);
    SCOPED_TRACE(std::string(modeNames[mode]) + ", " +
                 (moment == kBeforeListening ? std::string("before the port listens")
                                             : std::to_string(moment) + " ms after it listens"));
    const auto dir = TestScratchDir() / ("row" + std::to_string(row));
    std::filesystem::create_directories(dir);
    SilentInstrument silent;
    std::string startup = mode == kWelcome ? "StartupMode=0\n" : "StartupMode=1\n";
    if (mode == kConfigurationNotFound || mode == kSlowInstrument)
      startup = "StartupMode=2\n[lastsetup]\ncfgfile=start.cfg\n";
    if (mode == kSlowInstrument) {
      ASSERT_NE(silent.Port(), 0);
      std::string cfg = ReadFileBytes(ExampleFile("dummy.cfg"));
      cfg.insert(cfg.find("devices=") + 8, "Remote ");
      cfg += "\n[Remote]\nDeviceDLL=TCPDEV\nIP=127.0.0.1\nPort=" + std::to_string(silent.Port()) +
             "\nConnectTimeOut=10 s\nReadTimeOut=1 s\nUseEOP=0\n"
             "par0 = Level, dB, write, hshake, 1, 1, 1\n";
      WriteFileBytes(dir / "start.cfg", cfg);
      WriteFileBytes(dir / "start.cfp", ReadFileBytes(ExampleFile("dummy.cfp")));
    }
    const auto settings = dir / "settings.ini";
    const auto log = dir / "client.log";
    WriteFileBytes(settings,
                   "[dir]\ncfgdir=" + dir.string() + "\ntpldir=" + dir.string() +
                       "\ndatdir=" + dir.string() + "\nasavedir=" + (dir / "save").string() +
                       "\n[logging]\nLog2File=1\nClientLogFile=" + log.string() +
                       "\nServerLogFile=" + (dir / "server.log").string() +
                       "\n[Network]\nServer=1\nHost=127.0.0.1\nPort=0\n[Action]\n" + startup);
    const auto errors = [&] {
      return ReadFileBytes(dir / "stderr.txt") + "\nlog:\n" + ReadFileBytes(log) +
             "\nserver log:\n" + ReadFileBytes(dir / "server.log");
    };
    const pid_t pid = Spawn({"-I" + settings.string()}, Environment({"QT_QPA_PLATFORM=offscreen"}),
                            (dir / "stderr.txt").string());
    ASSERT_GT(pid, 0);
    // Polled closely: the moments count from the first sight of the port.
    const auto until = std::chrono::steady_clock::now() + 5min;
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < until &&
           waitpid(pid, nullptr, WNOHANG) == 0) {
      if (moment == kBeforeListening) {
        ready = CatchesCloseSignals(pid);
      } else if (ListeningPort(pid) != 0) {
        ready = true;
        EXPECT_TRUE(CatchesCloseSignals(pid)) << "the port listens before the signals are caught";
      }
      if (!ready) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(ready) << errors();
    if (moment > 0) std::this_thread::sleep_for(std::chrono::milliseconds(moment));
    kill(pid, signal);
    EXPECT_EQ(WaitExit(pid, 120s), 0) << "(-2: ended by the signal itself)\n" << errors();
    const std::string text = ReadFileBytes(log);
    EXPECT_NE(
        text.find("Signal " + std::to_string(signal) + ": the program ends without questions."),
        std::string::npos)
        << errors();
    EXPECT_NE(text.find("Morvask is closed."), std::string::npos) << errors();
    EXPECT_NE(ReadFileBytes(settings).find("[sample_info]"), std::string::npos);
  }
}

TEST(ProgramSignalAtStart, Term) { EndsThroughItsCloseAtAnyMomentOfTheStart(SIGTERM); }
TEST(ProgramSignalAtStart, Interrupt) { EndsThroughItsCloseAtAnyMomentOfTheStart(SIGINT); }
TEST(ProgramSignalAtStart, HangUp) { EndsThroughItsCloseAtAnyMomentOfTheStart(SIGHUP); }

// Every name the day's folder takes before one drawn at random is another
// user's: three starts of the program on that day, a run each, keep their
// copies in the one folder the first drew, numbered on.
TEST(Program, ThreeStartsOfADayWithItsNamesTakenKeepOneFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const auto dir = TestScratchDir();
  const auto save = dir / "save";
  const std::string date = DateText(std::time(nullptr));
  std::filesystem::create_directories(save);
  ASSERT_EQ(::chmod(save.c_str(), 01777), 0);
  const std::string own = date + "-" + ::getpwuid(::geteuid())->pw_name;
  std::set<std::string> planted = {date, own};
  for (int i = 2; i < 10; ++i) planted.insert(own + "-" + std::to_string(i));
  for (const std::string& name : planted) {
    std::filesystem::create_directories(save / name);
    ASSERT_EQ(::chown((save / name).c_str(), 65534, 65534), 0);
  }
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    ServerProgram program(dir);
    ASSERT_TRUE(program.Connect()) << program.Errors();
    program.SaveEveryRun();
    ASSERT_TRUE(program.Run()) << program.Errors();
    EXPECT_EQ(program.EndBy(SIGTERM).first, 0) << program.Errors();
  }
  std::set<std::filesystem::path> folders;
  std::vector<std::string> names;
  for (const auto& [path, header] : FilesEndingIn(save, ".exp")) {
    folders.insert(std::filesystem::path(path).parent_path());
    names.push_back(std::filesystem::path(path).filename().string());
  }
  ASSERT_EQ(folders.size(), 1u) << ::testing::PrintToString(folders);
  EXPECT_FALSE(planted.contains(folders.begin()->filename().string()));
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  for (int n = 1; n <= 3; ++n)
    EXPECT_TRUE(names[static_cast<std::size_t>(n - 1)].ends_with("00" + std::to_string(n) + ".exp"))
        << ::testing::PrintToString(names);
}

// Another process holds the lock of the day's first recovery name: the
// signal's copy goes to the next number at once, named in the log, and the
// close succeeds. A day folder that another user made ahead is refused with
// a line, and the copy goes to a folder of this user beside it.
TEST(Program, ASignalsCopyNeverWaitsOnAnotherHoldersLockNorSaysSavedWhenLost) {
  const std::string date = DateText(std::time(nullptr));
  for (const bool theirFolder : {false, true}) {
    SCOPED_TRACE(theirFolder ? "another user's day folder" : "a lock held");
    if (theirFolder && ::geteuid() != 0) continue;
    const auto dir = TestScratchDir() / (theirFolder ? "theirs" : "held");
    ServerProgram program(dir);
    const auto day = program.SaveFolder() / date;
    std::filesystem::create_directories(day);
    int held = -1;
    if (theirFolder) {
      ASSERT_EQ(::chown(day.c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chmod(day.c_str(), 01777), 0);
    } else {
      held = ::open((day / ("tmp_qv" + date + "001.~lock")).c_str(), O_RDWR | O_CREAT, 0644);
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }
    ASSERT_TRUE(program.Connect()) << program.Errors();
    ASSERT_TRUE(program.Run()) << program.Errors();
    const auto [code, took] = program.EndBy(SIGTERM);
    if (held >= 0) ::close(held);
    const std::string log = ReadFileBytes(program.ServerLog());
    const std::string copy = RecoveryCopy(log);
    if (theirFolder) {
      EXPECT_EQ(code, 0) << program.Errors();
      ASSERT_NE(copy, "") << log;
      const auto beside = std::filesystem::path(copy).parent_path();
      EXPECT_EQ(beside.parent_path(), program.SaveFolder());
      EXPECT_NE(beside, day);
      EXPECT_NE(log.find("'" + day.string() + "' is not used: the folder '" + day.string() +
                         "' belongs to another user"),
                std::string::npos)
          << log;
      EXPECT_NE(log.find("go to '" + beside.string() + "'"), std::string::npos) << log;
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(copy).replace_extension(".d01")));
    } else {
      EXPECT_EQ(code, 0) << program.Errors();
      EXPECT_EQ(copy, (day / ("tmp_qv" + date + "002.exp")).string()) << log;
      EXPECT_NE(log.find("001.exp' is passed over"), std::string::npos) << log;
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(copy).replace_extension(".d01")));
    }
  }
}

// The example's two sets of 512 x 64 points, each filled trace by trace:
// the points measured, then from a trace's start on only missing ones.
// The number of traces measured, -1 when a set breaks that shape.
int TracesMeasured(const std::vector<double>& values) {
  constexpr std::size_t kTrace = 512;
  constexpr std::size_t kSet = kTrace * 64;
  if (values.size() != 2 * kSet) return -1;
  int traces = -1;
  for (std::size_t set = 0; set < 2; ++set) {
    const auto begin = values.begin() + static_cast<std::ptrdiff_t>(set * kSet);
    const auto end = begin + static_cast<std::ptrdiff_t>(kSet);
    const auto first = std::find_if(begin, end, [](double v) { return std::isnan(v); });
    const std::size_t measured = static_cast<std::size_t>(first - begin);
    if (measured % kTrace != 0 || std::any_of(first, end, [](double v) { return !std::isnan(v); }))
      return -1;
    if (set == 1 && static_cast<int>(measured / kTrace) != traces) return -1;
    traces = static_cast<int>(measured / kTrace);
  }
  return traces;
}

// A signal during a first scan ends the run before anything is copied: with
// auto-save off the recovery copy holds what was measured and NaN for every
// point not reached; with it on the run's numbered copy holds that, and no
// recovery copy repeats it. The lab's sample field that does not read is
// said at the default report level.
TEST(Program, ASignalDuringAFirstScanKeepsOnlyWhatWasMeasured) {
  // 100 ms a point of X: the signal comes early in the scan.
  std::string echo = ReadFileBytes(ExampleFile("echo.exp"));
  echo.replace(echo.find("X,64,1,tau,techo"), 16, "X,64,1,tau,techo,dl");
  echo.replace(echo.find("[params]\n"), 9, "[params]\ndl = 100 ms step 1 us;p;Delay@Digitizer\n");
  for (const bool autoSave : {false, true}) {
    SCOPED_TRACE(autoSave ? "auto-save on" : "auto-save off");
    const auto dir = TestScratchDir() / (autoSave ? "on" : "off");
    ServerProgram program(dir, echo, "abc");
    ASSERT_TRUE(program.Connect()) << program.Errors();
    if (autoSave) program.SaveEveryRun();
    ASSERT_TRUE(program.RunUntilPointsDone(3)) << program.Errors();
    const auto [code, took] = program.EndBy(SIGTERM);
    EXPECT_EQ(code, 0) << program.Errors();
    const std::string log = ReadFileBytes(program.ServerLog());
    EXPECT_NE(log.find("Sample info \"concentration\" = \"abc\" does not read whole as a number; "
                       "it is left empty in the run's copies."),
              std::string::npos)
        << log;
    const std::string recovery = RecoveryCopy(log);
    const auto copies = FilesEndingIn(program.SaveFolder(), ".d01");
    ASSERT_EQ(copies.size(), 1u) << log;
    const std::filesystem::path copy = copies.begin()->first;
    if (autoSave)
      EXPECT_EQ(recovery, "") << "the run's numbered copy holds the data";
    else
      EXPECT_EQ(std::filesystem::path(recovery).replace_extension(".d01"), copy) << log;
    const int traces = TracesMeasured(D01Values(copy));
    EXPECT_GE(traces, 3) << copy;
    EXPECT_LT(traces, 64) << copy;
  }
}

// A signal while a point's setting still settles (the dummy's Delay of 2 s a
// point, as a slow field step): the point under way is missing in the
// recovery copy and counted as failed, never a measured 0.
TEST(Program, ASignalDuringASettleLeavesThePointMissingAndCounted) {
  std::string echo = ReadFileBytes(ExampleFile("echo.exp"));
  echo.replace(echo.find("X,64,1,tau,techo"), 16, "X,64,1,tau,techo,dl");
  echo.replace(echo.find("[params]\n"), 9, "[params]\ndl = 2 s step 1 us;p;Delay@Digitizer\n");
  const auto dir = TestScratchDir();
  ServerProgram program(dir, echo);
  ASSERT_TRUE(program.Connect()) << program.Errors();
  ASSERT_TRUE(program.RunUntilPointsDone(1)) << program.Errors();
  const auto [code, took] = program.EndBy(SIGTERM);
  EXPECT_EQ(code, 0) << program.Errors();
  const std::string log = ReadFileBytes(program.ServerLog());
  EXPECT_NE(log.find("points lack 1 of 1 scans; they are stored as missing."), std::string::npos)
      << log;
  const std::string recovery = RecoveryCopy(log);
  ASSERT_FALSE(recovery.empty()) << log;
  const int traces =
      TracesMeasured(D01Values(std::filesystem::path(recovery).replace_extension(".d01")));
  EXPECT_GE(traces, 1) << recovery;
  EXPECT_LT(traces, 64) << recovery;
}

// A server started with SIGHUP ignored (as nohup starts it) or SIGINT
// ignored (as a script's `&` does) keeps it ignored: the run under way ends
// whole and the program goes on; SIGTERM still ends it through its close. The
// start-up line names the signals that end it.
TEST(Program, ASignalIgnoredAtItsStartStaysIgnored) {
  struct Case {
    int signal;
    std::vector<std::string> launcher;
    std::string line;
  };
  const std::vector<Case> cases = {
      {SIGHUP, {"nohup"}, "SIGTERM and SIGINT end the program through its close"},
      {SIGINT,
       {"sh", "-c", "trap '' INT; exec \"$0\" \"$@\""},
       "SIGTERM and SIGHUP end the program through its close"},
  };
  // 20 ms a point of X: the signal comes while the scan goes on.
  std::string echo = ReadFileBytes(ExampleFile("echo.exp"));
  echo.replace(echo.find("X,64,1,tau,techo"), 16, "X,64,1,tau,techo,dl");
  echo.replace(echo.find("[params]\n"), 9, "[params]\ndl = 20 ms step 1 us;p;Delay@Digitizer\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.launcher.front());
    const auto dir = TestScratchDir() / std::to_string(c.signal);
    ServerProgram program(dir, echo, "0.25", c.launcher);
    ASSERT_TRUE(program.Connect()) << program.Errors();
    EXPECT_TRUE(WaitForText(program.Log(), c.line, 60s)) << ReadFileBytes(program.Log());
    program.SaveEveryRun();
    ASSERT_TRUE(program.RunUntilPointsDone(1)) << program.Errors();
    ASSERT_EQ(kill(program.Pid(), c.signal), 0);
    ASSERT_TRUE(program.WaitForRunEnd()) << program.Errors();
    EXPECT_TRUE(program.Running()) << program.Errors();
    const auto copies = FilesEndingIn(program.SaveFolder(), ".exp");
    ASSERT_EQ(copies.size(), 1u) << program.Errors();
    EXPECT_EQ(copies.begin()->second.find("runend"), std::string::npos) << copies.begin()->second;
    const auto data = std::filesystem::path(copies.begin()->first).replace_extension(".d01");
    EXPECT_EQ(TracesMeasured(D01Values(data)), 64) << data;
    const auto [code, took] = program.EndBy(SIGTERM);
    EXPECT_EQ(code, 0) << program.Errors();
    EXPECT_NE(ReadFileBytes(program.Log()).find("Morvask is closed."), std::string::npos);
  }
}

// Under a file-size limit smaller than a run's numbered copy (a quota set
// that way): the copy fails with its reason, the program goes on running,
// and the data it holds are saved whole once a save can take them.
TEST(Program, ASaveOverTheFileSizeLimitFailsAndTheProgramGoesOn) {
  const auto dir = TestScratchDir();
  ServerProgram program(dir);
  ASSERT_TRUE(program.Connect()) << program.Errors();
  program.SaveEveryRun();
  ASSERT_TRUE(program.Run()) << program.Errors();
  const auto first = FilesEndingIn(program.SaveFolder(), ".d01");
  ASSERT_EQ(first.size(), 1u);
  const std::size_t copy = first.begin()->second.size();
  // Room for the logs to go on, none for another copy.
  const std::size_t logs =
      std::max(ReadFileBytes(program.ServerLog()).size(), ReadFileBytes(program.Log()).size());
  const rlim_t room = copy / 2;
  ASSERT_LT(logs + 65536, room) << "the copy is too small to be limited alone";
  rlimit unlimited{};
  ASSERT_EQ(::prlimit(program.Pid(), RLIMIT_FSIZE, nullptr, &unlimited), 0);
  const rlimit limit{room, unlimited.rlim_max};
  ASSERT_EQ(::prlimit(program.Pid(), RLIMIT_FSIZE, &limit, nullptr), 0);

  ASSERT_TRUE(program.Run()) << program.Errors();
  EXPECT_TRUE(WaitForText(program.ServerLog(), "File too large", 60s))
      << ReadFileBytes(program.ServerLog());
  EXPECT_TRUE(WaitForText(program.ServerLog(), "was not saved.", 60s));
  EXPECT_EQ(FilesEndingIn(program.SaveFolder(), ".d01"), first);
  // Still running: reset after the failed save, and once the disk has room
  // again another run measures and is saved as any is.
  ASSERT_EQ(::prlimit(program.Pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0);
  program.Request(SDemonImage::kReady);
  ASSERT_TRUE(program.Run(true)) << program.Errors();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (FilesEndingIn(program.SaveFolder(), ".d01").size() < 2 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(FilesEndingIn(program.SaveFolder(), ".d01").size(), 2u)
      << ReadFileBytes(program.ServerLog());
  for (const auto& [path, bytes] : FilesEndingIn(program.SaveFolder(), ".d01"))
    EXPECT_EQ(bytes.size(), first.begin()->second.size()) << path;

  const auto [code, took] = program.EndBy(SIGTERM);
  EXPECT_EQ(code, 0) << program.Errors();
}

// Journals of another user, or naming files outside their own pair, or
// that are no file at all, in the day's auto-save folder of a shared
// machine: the server's first pass over the folder at its start deletes
// nothing, does not hang, and says what it skipped.
TEST(Program, HostileJournalsInTheAutoSaveFolderDeleteNothing) {
  const auto dir = TestScratchDir();
  const auto victim = dir / "home" / "important.txt";
  std::filesystem::create_directories(victim.parent_path());
  WriteFileBytes(victim, "the victim's");
  const auto today = dir / "save" / DateText(std::time(nullptr));
  std::filesystem::create_directories(today);
  ::chmod(today.c_str(), 01777);
  const std::string gone = Suffix(GonePid(), 1);
  const auto other = today / ("x.exp" + gone + ".undo");
  WriteFileBytes(other, "morvask-undo 2\nD x.exp 1 2\nend\n");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  }
  const auto outside = today / ("y.exp" + gone + ".undo");
  WriteFileBytes(outside, "morvask-undo 2\nD " + victim.string() + " " + Id(victim) + "\nend\n");
  ASSERT_EQ(::mkfifo((today / ("z.exp" + gone + ".commit")).c_str(), 0666), 0);

  ServerProgram program(dir);
  ASSERT_TRUE(program.Connect()) << program.Errors();
  for (const auto& name : {outside.filename().string(), "z.exp" + gone + ".commit"}) {
    EXPECT_TRUE(WaitForText(program.ServerLog(), "Skipped '" + name + "'", 60s))
        << program.Errors();
  }
  if (root) {
    EXPECT_TRUE(WaitForText(program.ServerLog(), "journal files of other users", 60s))
        << program.Errors();
  }
  const auto [code, took] = program.EndBy(SIGTERM);
  EXPECT_EQ(code, 0) << program.Errors();
  EXPECT_EQ(ReadFileBytes(victim), "the victim's");
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_TRUE(std::filesystem::exists(outside));
}

std::string Replaced(std::string text, const std::string& what, const std::string& with) {
  const auto at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

// The display goes away under a server that shows its window there (a
// logout, the display server ended): the program ends through the close a
// SIGTERM runs. During a 300-scan run of the example the scans stored so far
// go to a recovery copy, bit for bit the mean of the scans of the run's
// stream; with no run the settings are written and the close line logged.
TEST(Program, ALostDisplayEndsTheProgramThroughItsClose) {
  if (!OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
  constexpr std::size_t kPointsPerSet = 64 * 512;
  constexpr int kScans = 300;
  // 20 ms a point: the run would last minutes. Its scans go to a RAW stream.
  std::string echo = ReadFileBytes(ExampleFile("echo.exp"));
  echo = Replaced(echo, "X,64,1,tau,techo", "X,64,1,tau,techo,dl");
  echo = Replaced(echo, "[params]\n", "[params]\ndl = 20 ms step 1 us;p;Delay@Digitizer\n");
  echo = Replaced(echo, "sweep1 = P,1,1,RepTime", "sweep1 = P,1,300,RepTime");
  echo = Replaced(echo, "stream_type = 4", "stream_type = 1");
  // Whole numbers from the digitizer: their sums hold no rounding.
  const std::string configuration =
      Replaced(ReadFileBytes(ExampleFile("dummy.cfg")), "DataStyle=Signal", "DataStyle=Rand");
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "during a run" : "with no run");
    const auto dir = TestScratchDir() / (running ? "run" : "idle");
    VirtualScreen screen;
    ASSERT_FALSE(screen.Display().empty()) << "Xvfb did not start";
    ServerStart start;
    start.experiment = echo;
    start.environment = OnXServer(screen, dir);
    start.configuration = configuration;
    ServerProgram program(dir, start);
    ASSERT_TRUE(program.Connect()) << program.Errors();
    // Two scans stored, and some of the third.
    if (running) ASSERT_TRUE(program.RunUntilPointsDone(2 * 64 + 1)) << program.Errors();
    std::filesystem::remove(program.Settings());
    const auto ended = std::chrono::steady_clock::now();
    screen.End();
    EXPECT_EQ(program.WaitForEnd(), 0) << program.Errors();
    std::cout << "the program ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - ended)
                     .count()
              << " ms after the display\n";
    const std::string log = ReadFileBytes(program.Log());
    EXPECT_NE(log.find("The display is gone"), std::string::npos) << log;
    EXPECT_NE(log.find("Morvask is closed."), std::string::npos) << log;
    EXPECT_NE(ReadFileBytes(program.Settings()).find("[sample_info]"), std::string::npos);
    const std::string copy = RecoveryCopy(ReadFileBytes(program.ServerLog()));
    if (!running) {
      EXPECT_EQ(copy, "") << "nothing was measured";
      continue;
    }
    ASSERT_FALSE(copy.empty()) << program.Errors();
    const int scans = StoppedScans(copy, kScans);
    EXPECT_GE(scans, 2) << copy;
    std::cout << "the recovery copy holds " << scans << " of " << kScans << " scans\n";
    const auto raw = FilesOf(program.SaveFolder(), ".d02");
    ASSERT_EQ(raw.size(), 1u) << program.Errors();
    const tdms_test::TdmsFile stream = tdms_test::ReadTdms(ReadFileBytes(raw[0]));
    ASSERT_EQ(stream.error, "");
    std::size_t first = 0;
    for (const char* set : {"Re", "Im"}) {
      SCOPED_TRACE(set);
      const std::string channel = std::string("/'streams'/'") + set + "'";
      ASSERT_EQ(stream.data.count(channel), 1u);
      const std::vector<double>& streamed = stream.data.at(channel);
      EXPECT_EQ(streamed.size(), kPointsPerSet * static_cast<std::size_t>(scans));
      EXPECT_EQ(DiffersFromMeanOfScans(std::filesystem::path(copy).replace_extension(".d01"), first,
                                       streamed, kPointsPerSet),
                "");
      first += kPointsPerSet;
    }
  }
}

// The README's server beyond a logout, `nohup env -u DISPLAY -u
// WAYLAND_DISPLAY <program> -I<settings>`, started where there is no display
// and from a desktop whose display then ends: it runs without a window and
// says so, serves a client's runs to their end (one after the display's end
// too), and SIGTERM closes it.
TEST(Program, TheReadmesServerNeedsNoDisplay) {
  for (const bool desktop : {false, true}) {
    SCOPED_TRACE(desktop ? "from a desktop that ends" : "with no display");
    if (desktop && !OnPath("Xvfb")) {
      std::cout << "Xvfb is not installed: the desktop's row is not run\n";
      continue;
    }
    const auto dir = TestScratchDir() / (desktop ? "desktop" : "none");
    std::optional<VirtualScreen> screen;
    ServerStart start;
    start.launcher = {"nohup", "env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"};
    start.environment.clear();
    if (desktop) {
      screen.emplace();
      ASSERT_FALSE(screen->Display().empty()) << "Xvfb did not start";
      start.environment = {"DISPLAY=" + screen->Display()};
    }
    ServerProgram program(dir, start);
    ASSERT_TRUE(program.Connect()) << program.Errors();
    EXPECT_TRUE(WaitForText(program.Log(), "the server runs without a window", 60s))
        << ReadFileBytes(program.Log());
    ASSERT_TRUE(program.Run()) << program.Errors();
    if (desktop) {
      screen->End();
      ASSERT_TRUE(program.Run()) << program.Errors();
    }
    EXPECT_TRUE(program.Running()) << program.Errors();
    EXPECT_EQ(program.EndBy(SIGTERM).first, 0) << program.Errors();
    EXPECT_NE(ReadFileBytes(program.Log()).find("Morvask is closed."), std::string::npos);
  }
}

TEST(Program, SaysSoWhenThereIsNoDisplay) {
  const auto dir = TestScratchDir();
  const pid_t pid = Spawn({"-I" + (dir / "settings.ini").string()}, Environment({}),
                          (dir / "stderr.txt").string());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitExit(pid, 60s), 2);
  EXPECT_NE(ReadFileBytes(dir / "stderr.txt").find("no display"), std::string::npos);
}

}  // namespace
