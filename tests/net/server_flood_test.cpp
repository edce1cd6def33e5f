// A server whose process runs out of descriptors while clients flood it.
// The server runs in a child process with a descriptor limit of 64, so that
// nothing else of the test program is limited; the clients are the parent's.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "net/net_test_util.h"
#include "net/server.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr int kFlood = 100;
constexpr int kLate = 10;  // connections made while descriptors are exhausted
constexpr rlim_t kDescriptors = 64;

// What the child reports, or the step at which it failed.
struct SFloodResult {
  int failedStep = 0;
  std::size_t cap = 0;
  double cpuShare = 0;         // of one core while descriptors were exhausted
  uint64_t failedAccepts = 0;  // accept calls that failed meanwhile
  double seconds = 0;
};

double ProcessSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool ReadByte(int fd, char expected) {
  char c = 0;
  return ::read(fd, &c, 1) == 1 && c == expected;
}

void WriteAll(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// The child: serves until the parent has closed every client.
SFloodResult Serve(int in, int out, const std::filesystem::path& log) {
  SFloodResult r;
  const rlimit limit{kDescriptors, kDescriptors};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return {1};
  auto server = std::make_unique<SServer>("", 1, std::make_unique<SManualTimer>());
  server->SetLogFile(log.string());
  server->Connect();
  if (!server->IsOnline()) return {2};
  const uint16_t port = server->ListeningPort();
  WriteAll(out, &port, sizeof port);
  const std::size_t cap = server->ConnectionCap();
  if (cap == 0 || cap >= static_cast<std::size_t>(kFlood)) return {3};
  if (!ReadByte(in, 'F')) return {4};
  const auto refused = [&] {
    server->FlushRepeats();
    return CountLogLines(ReadFileBytes(log), "is refused");
  };
  // Served: what the descriptors leave beside the reserve, which the
  // server's own descriptors (listener, logs, pipes) share.
  if (!WaitUntil([&] { return server->PeerCount() + refused() == kFlood; }, 60s)) return {5};
  r.cap = server->PeerCount();
  if (r.cap == 0 || r.cap > cap) return {12};

  // Everything left goes; the late clients then wait in the backlog.
  std::vector<int> held;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  WriteAll(out, "E", 1);
  if (!ReadByte(in, 'P')) return {6};
  if (!WaitUntil([&] { return server->FailedAcceptsForTest() > 0; }, 60s)) return {7};
  const uint64_t failedBefore = server->FailedAcceptsForTest();
  const double cpuBefore = ProcessSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.cpuShare = (ProcessSeconds() - cpuBefore) / r.seconds;
  r.failedAccepts = server->FailedAcceptsForTest() - failedBefore;
  for (int fd : held) ::close(fd);

  // The late ones are taken as soon as descriptors are back, and refused.
  if (!WaitUntil([&] { return refused() == kFlood + kLate - r.cap; }, 60s)) return {8};
  WriteAll(out, &r, sizeof r);
  if (!ReadByte(in, 'C')) return {9};
  if (!WaitUntil([&] { return server->PeerCount() == 0; }, 60s)) return {10};
  server->FlushRepeats();
  if (CountLogLines(ReadFileBytes(log), "' is disconnected.") != r.cap) return {11};
  server.reset();
  return r;
}

}  // namespace

// With RLIMIT_NOFILE 64 the server serves what its descriptors allow,
// refuses the rest, waits without spinning while none is left, and lets
// every connection go cleanly.
TEST(ServerFlood, SurvivesAFloodWithTooFewDescriptors) {
  const std::filesystem::path log = TestScratchDir() / "flood.log";
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(toChild[1]);
    ::close(toParent[0]);
    SFloodResult r = Serve(toChild[0], toParent[1], log);
    if (r.failedStep != 0) WriteAll(toParent[1], &r, sizeof r);
    ::_exit(r.failedStep);
  }
  ::close(toChild[0]);
  ::close(toParent[1]);
  struct SChild {
    pid_t pid;
    int in, out;
    ~SChild() {
      ::close(in);
      ::close(out);
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } child{pid, toParent[0], toChild[1]};

  uint16_t port = 0;
  ASSERT_EQ(::read(child.in, &port, sizeof port), static_cast<ssize_t>(sizeof port));
  std::vector<std::unique_ptr<RawClient>> clients;
  // From four loopback addresses: each address's connection lines stay
  // within its allowance, so every line is written.
  for (int i = 0; i < kFlood; ++i) {
    clients.push_back(std::make_unique<RawClient>(port, 0, 0x7F000001u + i % 4));
    ASSERT_TRUE(clients.back()->Connected());
    clients.back()->Write(kSubscribeAll);
  }
  WriteAll(child.out, "F", 1);
  char step = 0;
  ASSERT_EQ(::read(child.in, &step, 1), 1);
  ASSERT_EQ(step, 'E');
  for (int i = 0; i < kLate; ++i)
    clients.push_back(std::make_unique<RawClient>(port, 0, 0x7F000001u + i % 4));
  WriteAll(child.out, "P", 1);
  SFloodResult r;
  ASSERT_EQ(::read(child.in, &r, sizeof r), static_cast<ssize_t>(sizeof r));
  ASSERT_EQ(r.failedStep, 0) << ReadFileBytes(log);
  clients.clear();
  WriteAll(child.out, "C", 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  child.pid = 0;
  ASSERT_TRUE(WIFEXITED(status)) << "the server died: " << ReadFileBytes(log);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Every descriptor beyond the reserve, less those the server holds itself.
  EXPECT_LE(r.cap, kDescriptors - STCPServer::kReservedDescriptors);
  EXPECT_GE(r.cap, kDescriptors - STCPServer::kReservedDescriptors - 16);
  // A spin would fail accept thousands of times a second and use a core. Per
  // second waited: a loaded machine stretches the wait, and the retries with it.
  EXPECT_LT(static_cast<double>(r.failedAccepts), 10.0 * r.seconds);
  EXPECT_LT(r.cpuShare, 0.25);
  RecordProperty("cpu_share_exhausted", std::to_string(r.cpuShare));
  std::printf("while exhausted: %.2f %% of a core, %llu failed accepts in %.2f s\n",
              r.cpuShare * 100, static_cast<unsigned long long>(r.failedAccepts), r.seconds);
}
