#include "runner/disc_stream.h"

#include "runner/demon.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/byte_order.h"
#include "core/tdms.h"
#include "runner/save_naming.h"
#include "tdms_reader.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// A data server on 127.0.0.1 that takes one connection and keeps what it
// reads (at most a bound), or accepts and never reads.
class LoopbackReceiver {
public:
  explicit LoopbackReceiver(bool reads = true, std::size_t maxBytes = 64u << 20)
      : reads_(reads), maxBytes_(maxBytes) {
    Listen(0);
  }
  // A slow reader: a small receive buffer, reads of readSize bytes, and no
  // read before StartReading.
  struct SlowReader {
    int receiveBuffer;
    std::size_t readSize;
  };
  explicit LoopbackReceiver(SlowReader slow)
      : reads_(true), maxBytes_(64u << 20), readSize_(slow.readSize), held_(true) {
    Listen(slow.receiveBuffer);
  }
  void StartReading() {
    asio::post(io_, [this] {
      held_ = false;
      if (accepted_) Read();
    });
  }
  ~LoopbackReceiver() {
    io_.stop();
    thread_.join();
  }
  LoopbackReceiver(const LoopbackReceiver&) = delete;
  LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;
  int32_t Port() const { return acceptor_.local_endpoint().port(); }
  // What came until the peer closed, or until the time is over.
  std::string Received(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    closed_.wait_for(lock, timeout, [this] { return done_; });
    return data_;
  }

private:
  void Listen(int receiveBuffer) {
    acceptor_.open(asio::ip::tcp::v4());
    // Set before listening, the accepted socket has it from the start.
    if (receiveBuffer > 0)
      acceptor_.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    acceptor_.async_accept(socket_, [this](const asio::error_code& ec) {
      accepted_ = !ec;
      if (accepted_ && reads_ && !held_) Read();
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  void Read() {
    const auto room = asio::buffer(chunk_.data(), std::min(readSize_, chunk_.size()));
    socket_.async_read_some(room, [this](const asio::error_code& ec, std::size_t n) {
      const std::lock_guard lock(mutex_);
      data_.append(chunk_.data(), n);
      if (ec || data_.size() >= maxBytes_) {
        done_ = true;
        closed_.notify_all();
        return;
      }
      Read();
    });
  }

  const bool reads_;
  const std::size_t maxBytes_;
  const std::size_t readSize_ = 65536;
  // Touched only in the receiver's thread.
  bool held_ = false;
  bool accepted_ = false;
  asio::io_context io_;
  // A held reader's thread has nothing to wait for until StartReading.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::ip::tcp::acceptor acceptor_{io_};
  asio::ip::tcp::socket socket_{io_};
  std::array<char, 65536> chunk_{};
  std::mutex mutex_;  // data_, done_
  std::condition_variable closed_;
  std::string data_;
  bool done_ = false;
  std::thread thread_;
};

struct Message {
  std::string tag;
  int32_t protocol = 0, station = 0, run = 0, code = 0, word = 0;
  std::string payload;
};

// Splits a received stream into messages; stops at anything malformed.
std::vector<Message> Parse(const std::string& s, std::string* error) {
  std::vector<Message> messages;
  std::size_t p = 0;
  while (p < s.size()) {
    if (p + 26 > s.size()) {
      *error = "short message";
      break;
    }
    Message m;
    m.tag = s.substr(p, 6);
    m.protocol = static_cast<int32_t>(GetLE32(&s[p + 6]));
    m.station = static_cast<int32_t>(GetLE32(&s[p + 10]));
    m.run = static_cast<int32_t>(GetLE32(&s[p + 14]));
    m.code = static_cast<int32_t>(GetLE32(&s[p + 18]));
    m.word = static_cast<int32_t>(GetLE32(&s[p + 22]));
    p += 26;
    if (m.word == 512) {
      const uint32_t length = p + 4 <= s.size() ? GetLE32(&s[p]) : 0;
      if (p + 4 + length > s.size()) {
        *error = "payload past the end";
        break;
      }
      m.payload = s.substr(p + 4, length);
      p += 4 + length;
    }
    messages.push_back(m);
  }
  return messages;
}

// A stream's messages: its opening, `segments` data segments, its close.
void ExpectStreamFraming(const std::vector<Message>& m, std::size_t segments) {
  ASSERT_EQ(m.size(), segments + 2);
  EXPECT_EQ(m.front().word, 1);
  EXPECT_EQ(m.back().word, 2);
  for (std::size_t i = 1; i <= segments; ++i) EXPECT_EQ(m[i].word, 512) << "message " << i;
}

std::unique_ptr<SBuffer> Floats(uint32_t count, float first) {
  std::vector<float> v(count);
  for (uint32_t i = 0; i < count; ++i) v[i] = first + static_cast<float>(i);
  return ToFloatBuffer(v);
}

SDataServerSettings Settings(int32_t port) {
  SDataServerSettings s;
  s.Host = "127.0.0.1";
  s.Port = port;
  s.Header = "HEADER";
  s.StationId = 1;
  s.Protocol = 1;
  return s;
}

TEST(DiscStream, OpenDataAndCloseReachTheServerAndTheRawFile) {
  CaptureLog log;
  LoopbackReceiver receiver;
  const auto raw = TestScratchDir() / "run.d02";
  const std::string head = MakeTdmsLeadIn(kTdmsTocMetaNewObjects, kTdmsVersion, 17, 17) +
                           MakeTdmsUInt32(1) + MakeTdmsObject("/", 0);
  {
    SDiscStreamClass stream;
    stream.SetRunId(77);
    stream.OpenRawFile(raw.string());
    stream.OpenServerStream(Settings(receiver.Port()));
    ASSERT_TRUE(stream.IsServerOpen());
    ASSERT_TRUE(stream.IsRawOpen());
    // A raw buffer (as the experiment's header goes), then two data sets.
    auto headBuffer = std::make_unique<SBuffer>(head.size());
    std::memcpy(headBuffer->Data(), head.data(), head.size());
    stream.WriteData("", std::move(headBuffer), 0, 0.0, true);
    stream.WriteData("Re", Floats(256, 1.0f), 0, 2e-9, false);
    stream.WriteData("Im", Floats(3, -5.0f), 256, 2e-9, false);
    EXPECT_TRUE(stream.Close());
    EXPECT_FALSE(stream.IsOpen());
  }
  std::string error;
  const std::vector<Message> m = Parse(receiver.Received(), &error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(m.size(), 5u);
  for (const Message& x : m) {
    EXPECT_EQ(x.tag, "HEADER");
    EXPECT_EQ(x.protocol, 1);
    EXPECT_EQ(x.station, 1);
    EXPECT_EQ(x.run, 77);
  }
  EXPECT_EQ(m[0].code, 1);
  EXPECT_EQ(m[0].word, 1);
  EXPECT_EQ(m[1].word, 512);
  EXPECT_EQ(m[1].payload, head);
  // "Re" with 1024 bytes: M = 72, R = 1024, L = 1124.
  const std::string& re = m[2].payload;
  EXPECT_EQ(m[2].word, 512);
  ASSERT_EQ(re.size(), 1124u);
  EXPECT_EQ(re.substr(0, 4), "TDSm");
  EXPECT_EQ(GetLE32(&re[4]), kTdmsTocMetaNewObjectsRaw);
  EXPECT_EQ(GetLE64(&re[12]), 1096u);
  EXPECT_EQ(GetLE64(&re[20]), 72u);
  EXPECT_EQ(m[4].code, 2);
  EXPECT_EQ(m[4].word, 2);

  // The RAW file: the payloads one after another, readable as TDMS.
  const std::string file = ReadFileBytes(raw);
  EXPECT_EQ(file, m[1].payload + m[2].payload + m[3].payload);
  const tdms_test::TdmsFile tdms = tdms_test::ReadTdms(file);
  ASSERT_EQ(tdms.error, "");
  const auto& values = tdms.data.at("/'streams'/'Re'");
  ASSERT_EQ(values.size(), 256u);
  EXPECT_EQ(values[0], 1.0);
  EXPECT_EQ(values[255], 256.0);
  EXPECT_EQ(tdms.data.at("/'streams'/'Im'"), (std::vector<double>{-5.0, -4.0, -3.0}));
  EXPECT_EQ(tdms.properties.at("/'streams'/'Re'").at("dwelltime"), std::to_string(2e-9));
  EXPECT_TRUE(log.Texts().empty());
}

// A run killed while it streams: every segment finished before the kill is
// in the RAW file whole, so the file is the finished segments and at most a
// part of the one after them.
TEST(DiscStream, AKilledRunsRawFileHoldsEverySegmentFinishedBeforeTheKill) {
  const auto raw = TestScratchDir() / "killed.d02";
  constexpr uint32_t kFloats = 100;
  const std::size_t segment =
      SDiscStreamClass::SegmentHead("Re", kFloats * 4, 1e-9).size() + kFloats * 4;
  int reports[2];
  ASSERT_EQ(::pipe(reports), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(reports[0]);
    SDiscStreamClass stream;
    stream.OpenRawFile(raw.string());
    for (uint32_t i = 0;; ++i) {
      stream.WriteData("Re", Floats(kFloats, static_cast<float>(i)), 0, 1e-9, false);
      if (::write(reports[1], &i, sizeof i) != sizeof i) ::_exit(1);
      if (i == 40) ::pause();
    }
  }
  ::close(reports[1]);
  // Killed once it has reported 20 finished segments (it may finish more).
  uint32_t finished = 0;
  for (uint32_t i = 0; finished < 20;) {
    pollfd p{reports[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << "no segment came";
    ASSERT_EQ(::read(reports[0], &i, sizeof i), static_cast<ssize_t>(sizeof i));
    finished = i + 1;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  for (uint32_t i = 0; ::read(reports[0], &i, sizeof i) == sizeof i;) finished = i + 1;
  ::close(reports[0]);
  const std::string bytes = ReadFileBytes(raw);
  EXPECT_GE(bytes.size(), finished * segment);
  EXPECT_LE(bytes.size(), (finished + 1) * segment);
}

TEST(DiscStream, ClosedTargetsSendNothing) {
  CaptureLog log;
  SDiscStreamClass stream;
  stream.WriteData("Re", Floats(4, 0.0f), 0, 1e-9, false);
  EXPECT_FALSE(stream.IsOpen());
  EXPECT_TRUE(stream.Close());

  // No server listens on a port that is bound and kept but not listening.
  asio::io_context io;
  asio::ip::tcp::socket bound(io);
  bound.open(asio::ip::tcp::v4());
  bound.bind({asio::ip::make_address("127.0.0.1"), 0});
  stream.OpenServerStream(Settings(bound.local_endpoint().port()));
  EXPECT_FALSE(stream.IsServerOpen());
  stream.OpenRawFile((TestScratchDir() / "missing" / "dir" / "x.d02").string());
  EXPECT_FALSE(stream.IsRawOpen());
  EXPECT_EQ(log.Texts(mlNotice), (std::vector<std::string>{"Connection is not established. Unknown error.",
                                                           "Can not open file for RAW stream."}));
}

// A receiver that stops reading costs the writer nothing but the data that
// no longer fit the queue; closing does not wait for it.
TEST(DiscStream, StalledReceiverDropsAndNeverBlocks) {
  CaptureLog log;
  LoopbackReceiver receiver(false);
  SDataServerLink::SLimits limits;
  limits.queueBytes = 1u << 20;
  limits.stallTimeout = 200ms;
  SDiscStreamClass stream(limits);
  stream.OpenServerStream(Settings(receiver.Port()));
  ASSERT_TRUE(stream.IsServerOpen());
  // 64 MB against socket buffers of a few MB and a 1 MB queue. Were a write
  // or the close to wait for the receiver, the test would never end: the
  // receiver never reads.
  for (int i = 0; i < 1024; ++i) stream.WriteData("Re", Floats(16384, 0.0f), 0, 1e-9, false);
  stream.Close();
  EXPECT_GT(stream.GetDroppedMessages(), 0u);
  const auto warnings = log.Texts(mlWarning);
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0], "The data server does not take the data in time; data are dropped.");
}

// Links share their sender threads: a link held by a receiver that never
// reads holds up no other link, and links made one after another (their
// threads used again) each deliver everything.
TEST(DiscStream, AHeldLinkHoldsUpNoOtherLink) {
  LoopbackReceiver stalled(false);
  SDiscStreamClass held;
  held.OpenServerStream(Settings(stalled.Port()));
  ASSERT_TRUE(held.IsServerOpen());
  // 16 MB against socket buffers of a few MB: its sender waits in a write
  // for the rest of the test.
  for (int i = 0; i < 256; ++i) held.WriteData("Re", Floats(16384, 0.0f), 0, 1e-9, false);
  for (int link = 0; link < 3; ++link) {
    SCOPED_TRACE(link);
    LoopbackReceiver receiver;
    {
      SDiscStreamClass stream;
      stream.OpenServerStream(Settings(receiver.Port()));
      ASSERT_TRUE(stream.IsServerOpen());
      for (int i = 0; i < 4; ++i)
        stream.WriteData("Re", Floats(1024, static_cast<float>(i)), 0, 1e-9, false);
      stream.Close();
    }
    std::string error;
    const std::vector<Message> m = Parse(receiver.Received(), &error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m.back().word, 2);
  }
  EXPECT_EQ(held.GetDroppedMessages(), 0u);
}

// Segments go out in batches of many to a gathered write, the socket taking
// parts of a batch at a time: every message arrives whole and in order, and
// a segment's heads follow its own name, size, dwell time and run id even
// where they repeat those of the one before.
TEST(DiscStream, BatchedSegmentsArriveWholeAndInOrder) {
  CaptureLog log;
  LoopbackReceiver receiver;
  struct Shape {
    const char* name;
    uint32_t points;
    double dwellTime;
  };
  // Tiny, page-sized and larger-than-a-socket-buffer segments; repeated
  // shapes (the heads are reused) between changed ones.
  const std::vector<Shape> shapes = {{"Re", 1024, 1e-9},   {"Re", 1024, 1e-9}, {"Im", 1024, 1e-9},
                                     {"Im", 1024, 2e-9},   {"Im", 3, 2e-9},    {"Re", 300000, 2e-9},
                                     {"Re", 300000, 2e-9}, {"Re", 1, 2e-9}};
  struct Sent {
    int32_t run;
    std::string payload;
  };
  std::vector<Sent> sent;
  {
    // The close waits for the reader however slow the machine.
    SDataServerLink::SLimits limits;
    limits.stallTimeout = 60s;
    SDiscStreamClass stream(limits);
    stream.SetRunId(5);
    stream.OpenServerStream(Settings(receiver.Port()));
    ASSERT_TRUE(stream.IsServerOpen());
    for (int round = 0; round < 6; ++round) {
      if (round == 3) stream.SetRunId(6);
      for (std::size_t k = 0; k < shapes.size(); ++k) {
        const Shape& shape = shapes[k];
        const auto first = static_cast<float>(1000 * round + k);
        auto buffer = Floats(shape.points, first);
        const std::string data(reinterpret_cast<const char*>(buffer->Data()), buffer->Size());
        sent.push_back(
            {round < 3 ? 5 : 6,
             SDiscStreamClass::SegmentHead(shape.name, buffer->Size(), shape.dwellTime) + data});
        stream.WriteData(shape.name, std::move(buffer), 0, shape.dwellTime, false);
      }
    }
    stream.Close();
    EXPECT_EQ(stream.GetDroppedMessages(), 0u);
  }
  std::string error;
  const std::vector<Message> m = Parse(receiver.Received(), &error);
  ASSERT_EQ(error, "");
  ASSERT_NO_FATAL_FAILURE(ExpectStreamFraming(m, sent.size()));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(m[i + 1].run, sent[i].run);
    EXPECT_TRUE(m[i + 1].payload == sent[i].payload);
  }
  EXPECT_TRUE(log.Texts().empty());
}

// A reader that takes nothing until everything is handed over, and then
// little at a time through a small receive buffer: the sender's writes stop
// part-way through a message again and again while the producer queues more
// behind them, messages straddle the queue's chunks, and still every byte
// arrives once and in order, none dropped, and the producer never waited
// (it would wait for ever: the reader starts only after the last call).
TEST(DiscStream, ASlowReaderGetsEveryByteInOrder) {
  CaptureLog log;
  LoopbackReceiver receiver(LoopbackReceiver::SlowReader{4096, 3000});
  // About 25 MB, far more than the socket buffers hold; sizes that end
  // anywhere in a chunk.
  const std::array<uint32_t, 5> points = {3, 1024, 16384, 300000, 1};
  std::vector<std::string> sent;
  {
    // The close waits for the reader however slow the machine.
    SDataServerLink::SLimits limits;
    limits.stallTimeout = 60s;
    SDiscStreamClass stream(limits);
    stream.OpenServerStream(Settings(receiver.Port()));
    ASSERT_TRUE(stream.IsServerOpen());
    for (int round = 0; round < 20; ++round) {
      for (const uint32_t count : points) {
        auto buffer = Floats(count, 7.0f * static_cast<float>(sent.size()));
        sent.push_back(SDiscStreamClass::SegmentHead("Re", buffer->Size(), 1e-9) +
                       std::string(reinterpret_cast<const char*>(buffer->Data()), buffer->Size()));
        stream.WriteData("Re", std::move(buffer), 0, 1e-9, false);
      }
    }
    stream.Close();
    receiver.StartReading();
    const std::string received = receiver.Received(60s);
    EXPECT_EQ(stream.GetDroppedMessages(), 0u);
    std::string error;
    const std::vector<Message> m = Parse(received, &error);
    ASSERT_EQ(error, "");
    ASSERT_NO_FATAL_FAILURE(ExpectStreamFraming(m, sent.size()));
    for (std::size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(m[i + 1].payload == sent[i]);
    }
  }
  EXPECT_TRUE(log.Texts().empty());
}

// The runner opens the targets its experiment's stream type asks for: the
// RAW file takes the next free backup name of the auto-save folder.
TEST(DiscStream, RunnerOpensTheTargetsOfTheStreamType) {
  CaptureLog log;
  LoopbackReceiver receiver;
  SDemon demon(nullptr, nullptr);
  SRunnerOptions options;
  options.AutoSaveDir = (TestScratchDir() / "save").string();
  demon.ApplyOptions(options);
  demon.SetDataServerSettings(Settings(receiver.Port()));
  std::filesystem::create_directories(demon.GetAutoSaveFolder());
  const std::string first =
      MakeSaveName(demon.GetAutoSaveFolder(), "qv", "exp", 1, demon.GetDateText());
  WriteFileBytes(first, "taken");

  SDiscStreamClass& stream = demon.GetDiscStream();
  demon.OpenStreamTargets(SVirtualDemon::kStreamRawFile | SVirtualDemon::kStreamDataServer);
  EXPECT_TRUE(stream.IsRawOpen());
  EXPECT_TRUE(stream.IsServerOpen());
  EXPECT_EQ(demon.GetAutoSaveNumber(), 2);
  EXPECT_TRUE(std::filesystem::exists(
      MakeSaveName(demon.GetAutoSaveFolder(), "qv", "d02", 2, demon.GetDateText())));
  stream.Close();
  std::string error;
  const auto messages = Parse(receiver.Received(), &error);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_GE(messages[0].run, 0);
  EXPECT_LE(messages[0].run, SVirtualDemon::kMaxRunId);

  demon.OpenStreamTargets(0);
  EXPECT_FALSE(stream.IsOpen());
}

}  // namespace
