/*
 * Tests the serial and file session on a pseudo terminal: the test holds the master end and plays
 * the instrument, while the session opens the slave end by its path. Options are parsed into
 * records the session keeps, and only DCB_Set and TMO_Set hand them to the port. The tests cover
 * line settings, transfers, time-outs, stops, hang-ups, late replies and the paths a session may
 * open. The allowed paths and the stop signal are shared by the whole process, so tests that
 * change them must put them back.
 */
#include "interfaces/comm_interface.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/ini_file.h"
#include "fakes/fake_library.h"
#include "framework/device.h"
#include "framework/local_ports.h"
#include "framework/text_link.h"
#include "interfaces/logged.h"
#include "test_support.h"
#include "thread_cpu_time.h"

namespace {

using Strings = std::vector<std::string>;

// Reads from fd until count bytes arrived or nothing more comes for a while.
std::string ReadSome(int fd, std::size_t count) {
  std::string bytes;
  char buffer[512];
  while (bytes.size() < count) {
    pollfd p{fd, POLLIN, 0};
    // Gives up after 5 s without input, so a missing reply fails the caller's comparison and does
    // not hang the test.
    if (poll(&p, 1, 5000) <= 0) break;
    // Never asks for more than is still wanted; later bytes stay on the line for the next call.
    const ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - bytes.size()));
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

void WriteAll(int fd, const std::string& bytes) {
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Bytes written to the master reach the terminal's side a little later: a
// flush must find them there.
void WaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 20000), 1);
}

class CommTest : public ::testing::Test {
protected:
  // The pty's path must be allowed before a session is made, because a path outside the list is
  // refused at open.
  CommTest() : ini_("") {
    char name[256] = {};
    // A constructor cannot use a fatal assertion, so the failure is only recorded here.
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty";
    slavePath_ = name;
    SLocalPorts ports;
    ports.AllowedPaths = {"/dev/pts/*", (TestScratchDir() / "allowed*").string()};
    InstallLocalPorts(ports);
  }
  ~CommTest() override {
    // The module goes first, so its sessions close their ports while the pty and the installed
    // port settings still exist.
    module_.reset();
    InstallLocalPorts(SLocalPorts{});
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }

  // The configuration is written before the session is made, since the session reads it at that
  // point. A second call keeps the module and adds another session for the resource now given.
  SCommIntfSession* Open(const std::string& resource, const std::string& writeProc = "") {
    ini_.WriteString("Dev", "Resource", resource);
    if (!writeProc.empty()) ini_.WriteString("Dev", "TextWriteProc", writeProc);
    if (!module_) module_ = std::make_unique<SCommInterface>();
    return dynamic_cast<SCommIntfSession*>(module_->NewSession("Dev", &ini_, 0));
  }
  static void Options(SCommIntfSession& s, const std::string& text) {
    s.DefineConfigKey("Options", text, "", true);
  }

  int master_ = -1;
  // Kept open beside the session's own descriptor, so the master does not see a hang-up while the
  // session closes and reopens the port.
  int slave_ = -1;
  std::string slavePath_;
  SIniFileEx ini_;
  std::unique_ptr<SCommInterface> module_;
};

TEST_F(CommTest, PortSettingsReachTheLine) {
  SCommIntfSession* s = Open(slavePath_);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->IsOpen());
  EXPECT_EQ(s->GetKind(), SCommIntfSession::kSerial);
  CaptureLog log;
  // The fields only collect values; the DCB_Set at the end applies them together.
  Options(*s, "DCB_BaudRate=CBR_19200 ; DCB_StopBits=TWOSTOPBITS ; DCB_fOutxCtsFlow=1 ; DCB_Set");
  EXPECT_TRUE(log.Texts().empty());
  termios t{};
  // Both ends of a pty share one set of line settings, so the master shows what the session set on
  // the slave.
  ASSERT_EQ(tcgetattr(master_, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  EXPECT_TRUE(t.c_cflag & CRTSCTS);
  EXPECT_FALSE(t.c_iflag & ICRNL);
  EXPECT_FALSE(t.c_oflag & OPOST);
  EXPECT_FALSE(t.c_lflag & ECHO);
  EXPECT_FALSE(t.c_lflag & ICANON);
  EXPECT_EQ(s->LastApplied().Cflag & CSIZE, static_cast<uint32_t>(CS8));

  // A pty keeps 8 bits without parity, so the record handed over shows them.
  struct Case {
    std::string Options;
    uint32_t Size, Parity;
  };
  // Mark parity has no flag of its own: it is odd parity with CMSPAR added. The last case gives no
  // byte size and expects 8, because the record keeps the value of the case before.
  const std::vector<Case> cases = {
      {"DCB_ByteSize=7;DCB_Parity=EVENPARITY;DCB_Set", CS7, PARENB},
      {"DCB_ByteSize=5;DCB_Parity=ODDPARITY;DCB_Set", CS5, PARENB | PARODD},
      {"DCB_ByteSize=8;DCB_Parity=MARKPARITY;DCB_Set", CS8, PARENB | PARODD | CMSPAR},
      {"DCB_Parity=NOPARITY;DCB_Set", CS8, 0},
  };
  for (const Case& c : cases) {
    Options(*s, c.Options);
    EXPECT_EQ(s->LastApplied().Cflag & CSIZE, c.Size) << c.Options;
    EXPECT_EQ(s->LastApplied().Cflag & (PARENB | PARODD | CMSPAR), c.Parity) << c.Options;
  }

  Options(*s, "DCB_BaudRate=CBR_56000;DCB_Set");
  uint32_t baud = 0;
  // 56000 has no speed constant in termios, so the rate is read back as a plain number and not
  // with cfgetospeed.
  ASSERT_TRUE(SCommIntfSession::ReadLineSpeed(master_, baud));
  EXPECT_EQ(baud, 56000u);

  log.Clear();
  Options(*s, "DCB_StopBits=ONE5STOPBITS;DCB_Set");
  EXPECT_TRUE(LoggedExactly(log,
                            "SetCommState: Unable to configure the serial port. Error '1.5 stop "
                            "bits do not exist on this system'."));
  ASSERT_TRUE(SCommIntfSession::ReadLineSpeed(master_, baud));
  EXPECT_EQ(baud, 56000u) << "a refused state leaves the port as it was";
  log.Clear();
  // The stop bits are put right first, otherwise the refused 1.5 would still be in the record and
  // hide the test of the byte size. Termios knows only 5 to 8 bits, so 4 is refused.
  Options(*s, "DCB_StopBits=ONESTOPBIT;DCB_ByteSize=4;DCB_Set");
  ASSERT_EQ(log.Texts().size(), 1u);
  EXPECT_EQ(log.Texts()[0].rfind("SetCommState: Unable to configure the serial port.", 0), 0u);

  const std::string dump = s->GetStateText();
  // The number after the colon is the field's width in bits, and the value follows: fBinary is one
  // bit and TRUE, fDtrControl two bits and 1.
  EXPECT_NE(dump.find("DWORD fBinary: 1 TRUE; \n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("DWORD fParity: 1 FALSE; \n"), std::string::npos);
  EXPECT_NE(dump.find("DWORD fDtrControl:2 1; \n"), std::string::npos);
  EXPECT_NE(dump.find("DWORD BaudRate 56000; \n"), std::string::npos);
}

TEST_F(CommTest, TextAndBytesCrossTheLineUnchanged) {
  SCommIntfSession* s = Open(slavePath_, "LF");
  ASSERT_NE(s, nullptr);
  Options(*s, "TMO_ReadIntervalTimeout=50;TMO_ReadTotalTimeoutConstant=3000;TMO_Set");
  ASSERT_TRUE(s->WriteString("*IDN?"));
  EXPECT_EQ(ReadSome(master_, 6), "*IDN?\n");

  // The reply lies on the line before the query goes out, so a query must not drop waiting input.
  // It comes back without its line end, although only a write procedure was configured.
  WriteAll(master_, "ACME,1\r\n");
  EXPECT_EQ(s->QueryString("*IDN?"), "ACME,1");
  EXPECT_EQ(ReadSome(master_, 6), "*IDN?\n");

  std::string all;
  // All 256 values, among them zero, carriage return and the flow-control characters, which a line
  // not set to raw would change or swallow.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // A fresh record has no flags, so the session's configured line feed is not added to the bytes.
  const auto options = s->NewWriteOptions(false);
  ASSERT_TRUE(s->RawWrite(all.data(), all.size(), *options));
  EXPECT_EQ(ReadSome(master_, all.size()), all);
  WriteAll(master_, all);
  // One byte larger than the data, so an extra byte on the line would show in the length.
  std::vector<char> buffer(all.size() + 1);
  std::size_t length = buffer.size();
  ASSERT_TRUE(s->RawRead(buffer.data(), length, *s->NewReadOptions(false)));
  EXPECT_EQ(std::string(buffer.data(), length), all);
}

TEST_F(CommTest, AReadWithNothingSentEndsAtItsTimeOutWithoutBurningACore) {
  SCommIntfSession* s = Open(slavePath_);
  ASSERT_NE(s, nullptr);
  Options(*s, "TMO_ReadTotalTimeoutConstant=200;TMO_Set");
  char buffer[64];
  std::size_t length = sizeof buffer;
  bool ok = false;
  const SMeasured m = Measure([&] { ok = s->RawRead(buffer, length, *s->NewReadOptions(false)); });
  EXPECT_TRUE(ok) << "a time-out with nothing read is no failure";
  EXPECT_EQ(length, 0u);
  EXPECT_LT(m.WallSeconds, 5.0);
  // The limit is relative: a wait of 200 ms may use at most 50 ms of processor time, where a
  // polling loop would use nearly all of it.
  EXPECT_LT(m.CpuSeconds, 0.25 * m.WallSeconds) << "a waiting read must not spin";
  std::printf("[ measured ] COMMON read time-out %.0f ms wall, %.2f ms CPU\n", m.WallSeconds * 1e3,
              m.CpuSeconds * 1e3);

  // A line whose other end is gone fails the read.
  close(master_);
  // Marks the descriptor as closed, so the destructor does not close the same number again.
  master_ = -1;
  length = sizeof buffer;
  CaptureLog log;
  EXPECT_FALSE(s->RawRead(buffer, length, *s->NewReadOptions(false)));
}

TEST_F(CommTest, TheConfigurationsOptionsReachThePortAtEveryOpenAndStaleInputIsDropped) {
  // Written before the session is made, so these options must be applied by the open itself. No
  // test code calls Options here.
  ini_.WriteString("Dev", "Options",
                   "DCB_BaudRate=CBR_19200;DCB_Set;TMO_ReadIntervalTimeout=20;"
                   "TMO_ReadTotalTimeoutConstant=700;TMO_Set");
  // Raw as the session will make it, so that bytes without a line end count.
  termios raw{};
  // The line discipline holds back input without a line end until the terminal is raw, and the
  // wait below would then find nothing to read.
  ASSERT_EQ(tcgetattr(slave_, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(slave_, TCSANOW, &raw), 0);
  WriteAll(master_, "left over from a crash");
  WaitReadable(slave_);
  SCommIntfSession* s = Open(slavePath_);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->IsOpen());
  termios t{};
  ASSERT_EQ(tcgetattr(master_, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
  EXPECT_EQ(s->GetPortTimeouts().ReadIntervalTimeout, 20u);
  EXPECT_EQ(s->GetPortTimeouts().ReadTotalTimeoutConstant, 700u);
  // A short reply ends at the interval time-out, not at the 10 s of a port
  // without time-outs.
  WriteAll(master_, "1.5\n");
  char buffer[256];
  std::size_t length = sizeof buffer;
  // The interval time-out ends this read 20 ms after the last byte. Had the stale text survived
  // the open, it would stand in front of "1.5".
  ASSERT_TRUE(s->RawRead(buffer, length, *s->NewReadOptions(false)));
  EXPECT_EQ(std::string(buffer, length), "1.5\n") << "the stale bytes were flushed at open";

  // The line changed behind the session's back; opening again applies the
  // configuration again and drops what came meanwhile.
  cfsetospeed(&t, B9600);
  cfsetispeed(&t, B9600);
  // Set through the master, but it changes the line both ends share, so the session's port now
  // runs at 9600 without the session knowing.
  ASSERT_EQ(tcsetattr(master_, TCSANOW, &t), 0);
  WriteAll(master_, "garbage burst");
  WaitReadable(slave_);
  ASSERT_TRUE(s->Reopen());
  ASSERT_EQ(tcgetattr(master_, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
  WriteAll(master_, "2\n");
  length = sizeof buffer;
  ASSERT_TRUE(s->RawRead(buffer, length, *s->NewReadOptions(false)));
  EXPECT_EQ(std::string(buffer, length), "2\n");

  // The text link flushes through the session after a bad reply.
  WriteAll(master_, "late reply\n");
  WaitReadable(slave_);
  s->FlushInput();
  length = sizeof buffer;
  ASSERT_TRUE(s->RawRead(buffer, length, *s->NewReadOptions(false)));
  // The flushed line is gone, so the read waits out its 700 ms and succeeds with nothing.
  EXPECT_EQ(length, 0u);
}

class LinkDevice : public SDevice {
public:
  LinkDevice() : SDevice("Dev", nullptr, nullptr) {}
};

// An instrument whose replies to some queries come after the read gave up
// on them: each is held until the query's read has failed and is sent as
// the link goes on to its next command. Each reply names its query's
// number, so a reply read for another query shows.
TEST_F(CommTest, AReplyThatComesAfterItsReadGaveUpIsNeverTakenForALaterOne) {
  ini_.WriteString("Dev", "Options",
                   "TMO_ReadIntervalTimeout=20;TMO_ReadTotalTimeoutConstant=1000;TMO_Set");
  SCommIntfSession* s = Open(slavePath_, "LF");
  ASSERT_NE(s, nullptr);
  termios raw{};
  ASSERT_EQ(tcgetattr(master_, &raw), 0);
  // Raw mode turns echo off. An echoed reply would come back to the instrument, which would count
  // it as another query and number all later replies wrongly.
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(master_, TCSANOW, &raw), 0);
  // Two late replies in a row, so the link must recover once after another failure and once after
  // a success.
  const std::set<int> late = {3, 4};
  std::mutex mutex;
  // This kind of condition variable can wait with a stop token, which the instrument thread needs
  // in order to end.
  std::condition_variable_any gaveUp;
  int failedUpTo = 0;  // the last query whose read gave up
  // Declared after the mutex, the condition and the counter, so it is destroyed first: its
  // destructor requests a stop and joins while the thread can still use them. That also holds when
  // an assertion leaves the test early.
  std::jthread instrument([&](std::stop_token stop) {
    std::string pending;
    int query = 0;
    while (!stop.stop_requested()) {
      pollfd p{master_, POLLIN, 0};
      // The short time-out lets the loop look at the stop request at least every 50 ms.
      if (poll(&p, 1, 50) <= 0) continue;
      char buffer[256];
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) continue;
      pending.append(buffer, static_cast<std::size_t>(n));
      // One read may bring part of a command or several at once. Only complete lines are counted,
      // and the rest stays in pending.
      for (std::size_t end = pending.find('\n'); end != std::string::npos;
           end = pending.find('\n')) {
        pending.erase(0, end + 1);
        ++query;
        if (late.count(query)) {
          std::unique_lock lock(mutex);
          // Holds the reply until the test reports that this query's read has failed. It returns
          // false only when the stop came first, and the thread then ends.
          if (!gaveUp.wait(lock, stop, [&] { return failedUpTo >= query; })) return;
        }
        const std::string reply = std::to_string(query) + "\n";
        if (write(master_, reply.data(), reply.size()) < 0) return;
      }
    }
  });
  LinkDevice device;
  STextLink link(device, s);
  CaptureLog log;
  for (int point = 1; point <= 6; ++point) {
    SCOPED_TRACE("point " + std::to_string(point));
    const std::optional<double> value = link.QueryNumber("V?");
    if (late.count(point)) {
      EXPECT_FALSE(value) << "its reply came too late";
      {
        // Changed under the mutex, so the instrument cannot check the old value and then miss the
        // notification.
        const std::lock_guard lock(mutex);
        failedUpTo = point;
      }
      gaveUp.notify_all();
      continue;
    }
    ASSERT_TRUE(value) << "the next point stores its own reply";
    // Each reply carries its query's number. If the late "3" were taken for a later query, the
    // value would not match the point.
    EXPECT_EQ(*value, point) << "a reply of another query was taken";
  }
}

TEST_F(CommTest, AStopEndsAHungReadAndAWrite) {
  SCommIntfSession* s = Open(slavePath_);
  ASSERT_NE(s, nullptr);
  // A read that would wait a minute for an instrument that never answers.
  Options(*s, "TMO_ReadTotalTimeoutConstant=60000;TMO_Set");
  CaptureLog log;
  // The read blocks, so it runs on another thread and this one can raise the stop.
  auto read = std::async(std::launch::async, [&] {
    char buffer[64];
    std::size_t length = sizeof buffer;
    return s->RawRead(buffer, length, *s->NewReadOptions(false));
  });
  // It does not matter whether the read has begun: the stop stays raised until it is lowered, so a
  // read that starts late ends as well.
  SSessionStop::Raise();
  // 30 s is well below the read's own 60 s, so a read that is ready by then was ended by the stop
  // and not by its time-out.
  const bool ended = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Lowered before the assertion. The stop is not tied to one session, and an early return would
  // leave it raised for the tests that follow.
  SSessionStop::Lower();
  ASSERT_TRUE(ended) << "the stop did not end the wait";
  EXPECT_FALSE(read.get());
  EXPECT_EQ(s->GetLastErrorText(), "stopped");
  EXPECT_TRUE(s->IsOpen()) << "a stop is no reason to give up the port";
  // Lowered, the session waits and reads again.
  WriteAll(master_, "ok");
  char buffer[64];
  std::size_t length = sizeof buffer;
  Options(*s, "TMO_ReadIntervalTimeout=20;TMO_ReadTotalTimeoutConstant=5000;TMO_Set");
  ASSERT_TRUE(s->RawRead(buffer, length, *s->NewReadOptions(false)));
  EXPECT_EQ(std::string(buffer, length), "ok");
}

// An outage fails the same way at every point: each failure's line comes
// once, until a transfer of its kind goes through.
TEST_F(CommTest, AnOutageLogsEachFailureOnceUntilATransferGoesThrough) {
  SCommIntfSession* s = Open(slavePath_);
  ASSERT_NE(s, nullptr);
  Options(*s, "TMO_ReadIntervalTimeout=20;TMO_ReadTotalTimeoutConstant=5000;TMO_Set");
  CaptureLog log;
  const auto lines = [&](const std::string& text) {
    std::size_t n = 0;
    // Counts error lines equal to the text; the comparison adds 1 or 0.
    for (const std::string& t : log.Texts(mlError)) n += t == text;
    return n;
  };
  const auto write = [&] { return s->Write("x\n", 2, nullptr); };
  const auto read = [&] {
    char buffer[64] = {};
    std::size_t length = sizeof buffer;
    return s->Read(buffer, length, nullptr);
  };
  // A stop fails every read at once.
  SSessionStop::Raise();
  for (int point = 0; point < 3; ++point) {
    // The writes go through even while the stop is raised. Their success must not reset the read's
    // failure, or the read error would be logged three times.
    EXPECT_TRUE(write());
    EXPECT_FALSE(read());
  }
  SSessionStop::Lower();
  EXPECT_EQ(lines("ReadFile: Read error stopped."), 1u);
  // A successful read ends the outage, so the next failure is logged again and the count below
  // rises from 1 to 2.
  WriteAll(master_, "ok");
  EXPECT_TRUE(read());
  SSessionStop::Raise();
  EXPECT_FALSE(read());
  SSessionStop::Lower();
  EXPECT_EQ(lines("ReadFile: Read error stopped."), 2u) << "a reply came: a new outage";

  // The instrument hangs up: the port is closed, every later write fails.
  close(master_);
  master_ = -1;
  // The first write may fail with the hang-up itself and closes the port; the ones after it fail
  // on the closed descriptor. That allows at most two different lines for three failures.
  for (int point = 0; point < 3; ++point) EXPECT_FALSE(write());
  EXPECT_FALSE(s->IsOpen());
  std::size_t writeLines = 0;
  for (const std::string& t : log.Texts(mlError)) writeLines += t.rfind("WriteFile: ", 0) == 0;
  EXPECT_LE(writeLines, 2u) << "the hang-up's line and the closed port's, once each";
  EXPECT_EQ(lines("WriteFile: Bad file descriptor."), 1u);
}

TEST_F(CommTest, TheOptionLanguage) {
  CaptureLog log;
  SCommIntfSession* s = Open(slavePath_);
  ASSERT_NE(s, nullptr);
  const uint32_t rate = s->GetDCB().BaudRate;
  log.Clear();
  s->ApplyOptions("LIST", "");
  EXPECT_EQ(log.Texts(mlNotice).size(), 28u);
  EXPECT_EQ(log.Texts()[3], "LIST");
  EXPECT_EQ(log.Texts().back(), "TMO_Set");

  log.Clear();
  s->ParseOptions("DCB_BaudRate=9600");
  // A bare 9600 is not one of the CBR_ names: the key's help line is logged and the rate stays as
  // it was.
  EXPECT_EQ(log.Texts(), Strings{"Baud rate. CBR_256000...CBR_110"});
  EXPECT_EQ(s->GetDCB().BaudRate, rate);

  s->ParseOptions(
      " TMO_ReadIntervalTimeout = MAXDWORD ;TMO_ReadTotalTimeoutConstant=abc;"
      "TMO_WriteTotalTimeoutConstant= 42x;TMO_ReadTotalTimeoutMultiplier=-1;");
  // MAXDWORD is the largest 32-bit value. The other numbers are read leniently: "abc" gives 0,
  // "42x" gives 42, and -1 wraps to the same largest value.
  EXPECT_EQ(s->GetTimeouts().ReadIntervalTimeout, 0xFFFFFFFFu);
  EXPECT_EQ(s->GetTimeouts().ReadTotalTimeoutConstant, 0u);
  EXPECT_EQ(s->GetTimeouts().WriteTotalTimeoutConstant, 42u);
  EXPECT_EQ(s->GetTimeouts().ReadTotalTimeoutMultiplier, 0xFFFFFFFFu);
  EXPECT_EQ(s->GetPortTimeouts().ReadIntervalTimeout, 0u) << "only TMO_Set hands them over";

  log.Clear();
  s->ParseOptions("Foo=1");
  ASSERT_EQ(log.Texts(mlWarning), Strings{"Unknown key Foo."});

  // Only "1" and "TRUE" set the bit, and case matters. "True" comes right after "TRUE", so it must
  // also clear a bit already set.
  const std::vector<std::pair<std::string, uint32_t>> flags = {
      {"yes", 0}, {"1", 1}, {"TRUE", 1}, {"True", 0}};
  for (const auto& [value, bit] : flags) {
    s->ApplyOptions("DCB_fOutX", value);
    EXPECT_EQ(s->GetDCB().fOutX, bit) << value;
  }
  s->ParseOptions(
      "DCB_fDtrControl=DTR_CONTROL_HANDSHAKE;DCB_fRtsControl=RTS_CONTROL_TOGGLE;"
      "DCB_Parity=SPACE");
  EXPECT_EQ(s->GetDCB().fDtrControl, 2u);
  EXPECT_EQ(s->GetDCB().fRtsControl, 3u);
  // "SPACE" is not a complete parity name, so the field holds 0, the value for no parity.
  EXPECT_EQ(s->GetDCB().Parity, 0);

  DCB dcb{};
  dcb.fBinary = 1;
  dcb.fDtrControl = 1;
  // The character is printed as a sign-extended 32-bit number, so -1 shows as 0xffffffff. The
  // reserved word is printed in hex without a prefix.
  dcb.ErrorChar = static_cast<char>(-1);
  dcb.wReserved1 = 0xABC;
  const std::string dump = SCommIntfSession::DumpDCB(dcb);
  EXPECT_NE(dump.find("DWORD fBinary: 1 TRUE; \n"), std::string::npos);
  EXPECT_NE(dump.find("DWORD fParity: 1 FALSE; \n"), std::string::npos);
  EXPECT_NE(dump.find("DWORD fDtrControl:2 1; \n"), std::string::npos);
  EXPECT_NE(dump.find("char ErrorChar 0xffffffff; \n"), std::string::npos);
  EXPECT_NE(dump.find("WORD wReserved1 abc; \n"), std::string::npos);
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 28);
}

TEST_F(CommTest, ResourcesAreClassifiedAndOnlyAllowedPathsOpen) {
  // Names must match exactly: COM3 works with or without its colon, while LPT1 needs it. Lower
  // case and other numbers fall into kind 3.
  const std::vector<std::pair<std::string, uint8_t>> kinds = {
      {"COM3", 1}, {"COM3:", 1}, {"com3", 3}, {"COM5", 3}, {"LPT1:", 2}, {"LPT1", 3}};
  for (const auto& [name, kind] : kinds) EXPECT_EQ(SCommIntfSession::Classify(name), kind) << name;

  // "COM3" leads where the local settings say.
  SLocalPorts ports = LocalPorts();
  // The array counts from 0, so COM3 is entry 2.
  ports.Com[2] = slavePath_;
  InstallLocalPorts(ports);
  SCommIntfSession* com = Open("COM3");
  ASSERT_NE(com, nullptr);
  EXPECT_TRUE(com->IsOpen());
  EXPECT_EQ(com->GetKind(), SCommIntfSession::kSerial);

  CaptureLog log;
  const auto missing = TestScratchDir() / "allowed_missing.txt";
  SCommIntfSession* s = Open(missing.string());
  ASSERT_NE(s, nullptr);
  // A port that cannot be opened still gives a session. It is merely not open, and its writes
  // fail.
  EXPECT_FALSE(s->IsOpen());
  EXPECT_TRUE(LoggedExactly(log, std::string("CreateFile: ") + std::strerror(ENOENT) + "."));
  EXPECT_FALSE(s->WriteString("x"));

  log.Clear();
  const auto outside = TestScratchDir() / "secret.txt";
  WriteFileBytes(outside, "keep");
  // Changing the resource key on a living session makes it open the new path at once. A refused
  // path leaves the session closed, and the file keeps its content.
  s->DefineConfigKey("Resource", outside.string(), "", true);
  EXPECT_FALSE(s->IsOpen());
  EXPECT_TRUE(
      LoggedExactly(log, "CreateFile: '" + outside.string() + "' is not an allowed port or file."));
  EXPECT_FALSE(s->WriteString("overwritten"));
  EXPECT_EQ(ReadFileBytes(outside), "keep");

  const auto file = TestScratchDir() / "allowed.txt";
  WriteFileBytes(file, "");
  s->DefineConfigKey("Resource", file.string(), "", true);
  ASSERT_TRUE(s->IsOpen());
  EXPECT_EQ(s->GetKind(), SCommIntfSession::kFile);
  log.Clear();
  Options(*s, "DCB_BaudRate=CBR_9600;DCB_Set;TMO_Set");
  EXPECT_TRUE(log.Texts().empty()) << "DCB_Set on a file does nothing";
  EXPECT_TRUE(s->WriteString("data"));
  EXPECT_EQ(ReadFileBytes(file), "data");
  EXPECT_EQ(s->GetStateText(), "");
}

TEST(LocalPorts, AllowedPaths) {
  SLocalPorts ports;
  ports.Com[0] = "/dev/ttyUSB0";
  ports.AllowedPaths = {"/srv/lab/*.dat"};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/dev/ttyS0", true},
      {"/dev/ttyUSB0", true},
      {"/dev/lp1", true},
      {"/dev/tty/../../etc/passwd", false},
      {"/etc/passwd", false},
      {"/srv/lab/a.dat", true},
      {"/srv/lab/sub/a.dat", false},
      {"/srv/lab/../x.dat", false},
      {"", false},
      {"/dev/pts/3", false},
  };
  for (const auto& [path, allowed] : cases) EXPECT_EQ(ports.IsAllowed(path), allowed) << path;

  SIniFileEx settings("");
  settings.WriteString("Ports", "COM2", "/dev/ttyACM0");
  // Both comma and semicolon separate the paths, blanks around them are dropped, and the empty
  // piece after the last semicolon adds no entry.
  settings.WriteString("Ports", "AllowedPaths", "/dev/pts/*, /tmp/x;");
  const SLocalPorts read = ReadLocalPorts(settings);
  // Ports the settings do not mention keep their default device, as COM1 and LPT2 do here.
  EXPECT_EQ(read.Com[0], "/dev/ttyS0");
  EXPECT_EQ(read.Com[1], "/dev/ttyACM0");
  EXPECT_EQ(read.Lpt[1], "/dev/lp1");
  EXPECT_EQ(read.AllowedPaths, (Strings{"/dev/pts/*", "/tmp/x"}));
}

}  // namespace
