// The remote TCP/IP device against a packet server on loopback: its keys,
// the packets it sends, the replies it takes and the ones it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/byte_order.h"
#include "core/ini_file.h"
#include "core/mail_box.h"
#include "driver_run_util.h"
#include "drivers/sources/tcpip_device.h"
#include "emulators/tcp_device_emulator.h"
#include "framework/device_interface.h"
#include "framework/device_thread.h"
#include "generator_test_util.h"
#include "interfaces/bus_interfaces.h"
#include "interfaces/logged.h"
#include "test_support.h"
#include "thread_cpu_time.h"

namespace {

using asio::ip::tcp;
using ::testing::Contains;
using ::testing::HasSubstr;

// The loop variable is unsigned char so that a byte such as 0xFE prints as "FE" and is not
// sign-extended to eight digits. The buffer holds two digits, the space and the terminator.
std::string Hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02X ", c);
    out += b;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// The length in the header and the number of bytes that follow are separate arguments, so a reply
// can announce a size it doesn't deliver. A length of -1 goes out as FF FF FF FF.
std::string BlockReply(int32_t code, int32_t length, std::size_t sent) {
  std::string out;
  AppendLE32(out, static_cast<uint32_t>(code));
  AppendLE32(out, 0x80000000u);
  AppendLE32(out, static_cast<uint32_t>(length));
  out.append(sent, 'x');
  return out;
}

// A device of section "Dev" on the real "TCPIP" interface.
struct DeviceBench {
  // The interfaces are installed and the ini text is loaded before the registry is built on that
  // ini. Port 0 is for tests that construct a device without opening it.
  explicit DeviceBench(const std::string& keys, int port = 0, int readTimeoutMs = 3000) {
    InstallBusInterfaces();
    ini.LoadFromText("[Dev]\nIP=127.0.0.1\nPort=" + std::to_string(port) +
                     "\nReadTimeOut=" + std::to_string(readTimeoutMs) + " ms\n" + keys);
    registry = std::make_unique<SDeviceInterface>(&ini);
  }
  // Construction alone reads the property definitions. The connection is made by LoadSettings,
  // which is why tests of the keys use this and need no server.
  std::unique_ptr<STCPIPDevice> Make() {
    return std::make_unique<STCPIPDevice>("Dev", &ini, registry.get());
  }
  std::unique_ptr<STCPIPDevice> Open() {
    auto device = Make();
    device->LoadSettings(&ini);
    return device;
  }

  // First among the members, so it already captures while the constructor body runs and is
  // destroyed after the registry and the ini. The registry comes last because it keeps a pointer
  // to the ini.
  CaptureLog log;
  SIniFileEx ini{""};
  std::unique_ptr<SDeviceInterface> registry;
};

void Send(SDevice& device, int32_t code) {
  SInputCommand command(&device, code, 1, kActionNone, 0.0, nullptr, 1);
  device.DoCommand(command, false);
}

TEST(TCPIPDevice, PropertiesFollowTheirKeys) {
  DeviceBench bench(
      "par0 = Mode, , write, hshake, Off, On\n"
      "par1 = Level, dB, a, , 0.5, 0.1, 1\n"
      "par2 = Gain, dB, write\n"
      "par4 = Lost, dB, read, , 1, 1, 1\n");
  auto device = bench.Make();
  ASSERT_NE(device->GetProperty(2), nullptr);
  EXPECT_EQ(device->GetProperty(3), nullptr) << "definitions stop at the first missing number";

  SDeviceProp* mode = device->GetProperty(0);
  EXPECT_TRUE(mode->IsList());
  // The option list ends with an extra empty entry. Two named options therefore make three
  // entries, and the range maximum below is the last index, 2.
  EXPECT_EQ(mode->GetOptions(), (std::vector<std::string>{"Off", "On", ""}));
  EXPECT_EQ(mode->GetAccess(), 0x22 | STCPIPDevice::kAccessHandshake);
  EXPECT_DOUBLE_EQ(mode->GetRangeMax(), 2);

  SDeviceProp* level = device->GetProperty(1);
  EXPECT_EQ(level->GetAccess(), 0x03);
  EXPECT_DOUBLE_EQ(level->GetStep(), 0.5);
  EXPECT_DOUBLE_EQ(level->GetMinStep(), 0.1);
  // The definition of par1 gives steps but no range, so the limits are the wide defaults of plus
  // and minus 1e6.
  EXPECT_DOUBLE_EQ(level->GetRangeMax(), 1e6);
  EXPECT_DOUBLE_EQ(level->GetRangeMin(), -1e6);

  // The definition of par2 ends after its access word, yet the property exists under its name. A
  // logged initialization error doesn't remove it.
  EXPECT_EQ(device->GetProperty(2)->GetName(), "Gain");
  EXPECT_THAT(bench.log.Texts(mlError), Contains("Device initialization error. Wrong ini."));
  EXPECT_TRUE(device->UsesEndOfProgramming());
  // With no UseEOP key in the ini the default is on. The config key holds the normalised text, so
  // "no" in the second bench reads back as "false".
  EXPECT_EQ(device->FindConfigKey("UseEOP")->Value, "true");
  EXPECT_TRUE(device->GetAcceptedCommands() & SDevice::kAcceptSendProgram);

  DeviceBench off("UseEOP = no\n");
  auto plain = off.Make();
  EXPECT_FALSE(plain->UsesEndOfProgramming());
  EXPECT_EQ(plain->FindConfigKey("UseEOP")->Value, "false");
  EXPECT_FALSE(plain->GetAcceptedCommands() & SDevice::kAcceptSendProgram);
}

TEST(TCPIPDevice, ConnectsAndSetsThroughHandshakes) {
  // The packet code is the index of the property, here 3 because three filler properties come
  // first. The server answers 2.5 with a different value and 7 with an error status, and echoes
  // the rest, which lets the connection succeed.
  PacketServer server([](const Packet& p) -> PacketServer::Answer {
    if (p.code == 3 && p.value == 2.5) return {ValueReply(3, 0, 2.4)};
    if (p.code == 3 && p.value == 7) return {ValueReply(3, 0x00010005, 7)};
    return PacketServer::Echo(p);
  });
  DeviceBench bench("par0=A, V\npar1=B, V\npar2=C, V\npar3 = Level, dB, write, hshake, 1, 1, 1\n",
                    server.Port());
  auto device = bench.Open();
  EXPECT_EQ(device->GetState(), SDeviceImage::kStateIdle);
  EXPECT_THAT(bench.log.Texts(mlNotice), Contains("Connection is established."));
  ASSERT_GE(server.Packets().size(), 1u);
  // A packet is 16 little-endian bytes: a 32-bit code, 32-bit flags and a 64-bit double. 0C FE FF
  // FF is 0xFFFFFE0C, or -500, the connect code, and 00 00 00 40 is the flag 0x40000000 that asks
  // for an answer.
  EXPECT_EQ(Hex(server.Packets()[0].bytes), "0C FE FF FF 00 00 00 40 00 00 00 00 00 00 00 00");

  const std::size_t before = server.Packets().size();
  CommandAt(*device, 3, kActionSet, 2.5);
  ASSERT_EQ(server.Packets().size(), before + 1);
  // The same layout with code 3 and the value 2.5, whose double is 0x4004000000000000 and so ends
  // in 04 40.
  EXPECT_EQ(Hex(server.Packets().back().bytes), "03 00 00 00 00 00 00 40 00 00 00 00 00 00 04 40");
  EXPECT_DOUBLE_EQ(device->GetProperty(3)->GetValue(), 2.4) << "the value the server applied";

  CommandAt(*device, 3, kActionSet, 7);
  // The status 0x00010005 is reported as error 5. A refused write leaves the property at the last
  // value the server applied, not at the 7 requested.
  EXPECT_THAT(bench.log.Texts(mlError), Contains("'Level' failed: Error 5"));
  EXPECT_DOUBLE_EQ(device->GetProperty(3)->GetValue(), 2.4);

  device->Close();
  // The three packets are the two writes and the disconnect. The disconnect asks for no answer, so
  // Close can return before the server thread has recorded it, and the test has to wait.
  ASSERT_TRUE(server.WaitFor(before + 3));
  const Packet last = server.Packets().back();
  EXPECT_EQ(last.code, STCPIPDevice::kCodeDisconnect);
  EXPECT_EQ(last.flags, 0);
}

TEST(TCPIPDevice, RunWritesAreDeferredAndCommittedOnce) {
  PacketServer server(&PacketServer::Echo);
  DeviceBench bench("par0 = Level, dB, write, , 1, 1, 1\n", server.Port());
  auto device = bench.Open();
  ASSERT_EQ(device->GetState(), SDeviceImage::kStateIdle);
  const std::size_t start = server.Packets().size();

  // The device state picks the kind of write. In Tune it goes out with flags 0 and takes effect
  // alone; in Run it carries the deferred flag and waits for the end-of-programming packet.
  device->SetState(SDeviceImage::kStateTune);
  CommandAt(*device, 0, kActionSet, 1);
  device->SetState(SDeviceImage::kStateRun);
  CommandAt(*device, 0, kActionSet, 2);
  CommandAt(*device, 0, kActionSet, 3);
  Send(*device, SendProgram2Device);
  Send(*device, SendProgram2Device);  // nothing written since: nothing sent
  // Four packets: one direct write, two deferred ones and one commit. Waiting for a count proves
  // only a minimum, so the exact size check further down is what shows that the second send added
  // nothing.
  ASSERT_TRUE(server.WaitFor(start + 4));
  device.reset();  // closing sends the disconnect packet
  ASSERT_TRUE(server.WaitFor(start + 5));

  const auto packets = server.Packets();
  ASSERT_EQ(packets.size(), start + 5);
  struct Expected {
    int32_t code;
    int32_t flags;
    double value;
  };
  const Expected expected[] = {{0, 0, 1},
                               {0, STCPIPDevice::kFlagDeferred, 2},
                               {0, STCPIPDevice::kFlagDeferred, 3},
                               {STCPIPDevice::kCodeEndOfProgramming, STCPIPDevice::kFlagAnswer, 0},
                               {STCPIPDevice::kCodeDisconnect, 0, 0}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(packets[start + i].code, expected[i].code) << i;
    EXPECT_EQ(packets[start + i].flags, expected[i].flags) << i;
    EXPECT_DOUBLE_EQ(packets[start + i].value, expected[i].value) << i;
  }
}

TEST(TCPIPDevice, HostileRepliesAreBoundedAndTheLinkRecovers) {
  // Atomic because the test thread sets it while the server thread reads it. It is declared before
  // the server, whose callback holds a reference to it.
  std::atomic<int> mode{0};
  PacketServer server([&](const Packet& p) -> PacketServer::Answer {
    // The connect packet gets a normal echo in every mode, so the device can reach the idle state
    // before a bad reply is tried.
    if (p.code == STCPIPDevice::kCodeConnect) return PacketServer::Echo(p);
    switch (mode.load()) {
      case 1: return {BlockReply(p.code, 100000, 100000)};
      case 2: return {BlockReply(p.code, -1, 0)};
      case 3: return {ValueReply(p.code, 0, 5).substr(0, 4), true};
      default: return PacketServer::Echo(p);
    }
  });
  DeviceBench bench("par0 = Level, dB, write, hshake, 1, 1, 1\n", server.Port());
  auto device = bench.Open();
  ASSERT_EQ(device->GetState(), SDeviceImage::kStateIdle);

  mode = 1;  // a block far beyond the reply area: read away, logged
  CommandAt(*device, 0, kActionSet, 4);
  EXPECT_DOUBLE_EQ(device->GetProperty(0)->GetValue(), 0);
  EXPECT_TRUE(Logged(bench.log, "exceeds 256 bytes"));
  mode = 0;
  // The next reply can be understood only if all 100000 bytes of the block were consumed. Any left
  // over would be read as the next header.
  CommandAt(*device, 0, kActionSet, 6);
  EXPECT_DOUBLE_EQ(device->GetProperty(0)->GetValue(), 6) << "the stream is still in frame";

  mode = 2;  // a negative length closes the connection
  CommandAt(*device, 0, kActionSet, 8);
  EXPECT_TRUE(Logged(bench.log, "data block of -1 bytes"));
  // The write of 8 got no usable answer, so the property stays at 6 from the last successful
  // handshake.
  EXPECT_DOUBLE_EQ(device->GetProperty(0)->GetValue(), 6);

  // A server that hangs up inside a header.
  PacketServer cut([&](const Packet& p) -> PacketServer::Answer {
    if (p.code == STCPIPDevice::kCodeConnect) return PacketServer::Echo(p);
    return {ValueReply(p.code, 0, 5).substr(0, 4), true};
  });
  DeviceBench other("par0 = Level, dB, write, hshake, 1, 1, 1\n", cut.Port());
  auto second = other.Open();
  ASSERT_EQ(second->GetState(), SDeviceImage::kStateIdle);
  STCPIPDeviceReply reply;
  // The two halves of a handshake are called directly to tell them apart: sending still succeeds,
  // and the failure shows when the reply ends after 4 bytes.
  EXPECT_TRUE(second->SendPacket(0, STCPIPDevice::kFlagAnswer, 9));
  EXPECT_FALSE(second->ReceivePacket(reply));
  EXPECT_TRUE(Logged(other.log, "WriteBinary. Unknown error."));
  // The same through a command: without a complete reply the property keeps its initial 0.
  CommandAt(*second, 0, kActionSet, 9);
  EXPECT_DOUBLE_EQ(second->GetProperty(0)->GetValue(), 0);
}

TEST(TCPIPDevice, ASilentServerReleasesTheThreadAtItsTimeOutWithoutSpinning) {
  // An empty answer sends nothing back, so the handshake of the connection can end only through
  // the 300 ms read timeout.
  PacketServer server([](const Packet&) { return PacketServer::Answer{}; });
  DeviceBench bench("par0 = Level, dB, write, hshake, 1, 1, 1\n", server.Port(), 300);
  // Open runs on this thread, so its CPU time is the cost of the wait itself.
  const double cpu = ThreadCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  auto device = bench.Open();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(device->GetState(), SDeviceImage::kStateDeviceError);
  EXPECT_THAT(bench.log.Texts(mlNotice), Contains("Connection is not established."));
  // The ratio tells a blocking wait from a polling loop. Over a 300 ms wait the thread may use
  // less than 75 ms of CPU; a loop that spins would come close to the full 300.
  EXPECT_LT((ThreadCpuSeconds() - cpu) / wall, 0.25);
}

TEST(TCPIPDevice, WithoutAServerAWriteKeepsTheOldValue) {
  SDeviceInterface registry(nullptr);
  SIniFileEx ini("");
  ini.LoadFromText("[Dev]\npar0 = Level, dB, write, , 1, 1, 1\n");
  CaptureLog log;
  STCPIPDevice device("Dev", &ini, &registry);
  // LoadSettings is not called, so there is no connection. Setting the state to idle by hand gets
  // the command past the readiness check and into the failing send.
  device.SetState(SDeviceImage::kStateIdle);
  CommandAt(device, 0, kActionSet, 5);
  EXPECT_DOUBLE_EQ(device.GetProperty(0)->GetValue(), 0);
  EXPECT_TRUE(Logged(log, "keeps its value"));
  device.SetState(SDeviceImage::kStateSuspended);
  CommandAt(device, 0, kActionSet, 5);  // not ready: done without effect
  EXPECT_DOUBLE_EQ(device.GetProperty(0)->GetValue(), 0);
}

TEST(TCPIPDeviceRun, DeferredWritesAndOneCommitPerProgram) {
  // Declared before the bench, so the server is still listening when the bench is destroyed and
  // its device closes the connection.
  PacketServer server(&PacketServer::Echo);
  DriverRunBench bench;
  bench.Load("TCPDEV",
             "IP=127.0.0.1\nPort=" + std::to_string(server.Port()) +
                 "\npar0 = Level, dB, write, , 1, 1, 1\n",
             {});
  ASSERT_NE(bench.Generator(), nullptr);
  ASSERT_EQ(bench.Generator()->GetState(), SDeviceImage::kStateIdle);
  // Packets up to here belong to loading, the connect packet among them. That makes start at least
  // 1, which keeps packets[i - 1] below within bounds.
  const std::size_t start = server.Packets().size();
  ASSERT_TRUE(bench.RunSweep("Level@Gen", "1 dB step 1 dB", 3));
  // The runner sends the program when it builds one: each send after a
  // write commits once, and the last write is committed before the run ends.
  std::vector<double> deferred;
  int commits = 0;
  // No wait is needed: a commit asks for an answer, and TCP keeps the order, so the writes sent
  // before an answered commit have been recorded too.
  const auto packets = server.Packets();
  ASSERT_GT(packets.size(), start);
  for (std::size_t i = start; i < packets.size(); ++i) {
    if (packets[i].flags == STCPIPDevice::kFlagDeferred) deferred.push_back(packets[i].value);
    if (packets[i].code == STCPIPDevice::kCodeEndOfProgramming) {
      ++commits;
      EXPECT_EQ(packets[i - 1].flags, STCPIPDevice::kFlagDeferred) << "a commit follows a write";
    }
  }
  EXPECT_EQ(deferred, (std::vector<double>{1, 2, 3}));
  // Only a lower bound, since the number of commits depends on how many programs the runner builds
  // for the three points.
  EXPECT_GE(commits, 1);
  // The device is still open here, so no disconnect packet follows the last commit.
  EXPECT_EQ(packets.back().code, STCPIPDevice::kCodeEndOfProgramming);
}

}  // namespace
