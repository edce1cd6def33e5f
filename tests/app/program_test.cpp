// The program itself, started as a process without a screen.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"
#include "forms/program_options.h"
#include "forms/session/client_session.h"
#include "net/server.h"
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
    env.push_back(entry);
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& output) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(MORVASK_PROGRAM));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, MORVASK_PROGRAM, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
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

// A Chat window left open must not keep the program alive: the signals end it
// through the same close as the Exit command. The program is a client of a
// server in this process, whose chat message opens its Chat window.
TEST(Program, EndsOnASignalWithAChatWindowOpen) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    const auto dir = TestScratchDir() / std::to_string(signal);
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
    const pid_t pid = Spawn({"-I" + settings.string()}, Environment({"QT_QPA_PLATFORM=offscreen"}),
                            (dir / "stderr.txt").string());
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
    kill(pid, signal);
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
