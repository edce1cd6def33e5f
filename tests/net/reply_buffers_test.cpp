#include "net/reply_buffers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
using namespace std::chrono_literals;

// A file's buffer comes back once its last holder lets go, and the next
// request of its size or less gets the same memory; a larger one does not.
TEST(ReplyBuffers, ASentFilesBufferServesTheNextRequest) {
  SReplyBuffers buffers(64 * kMiB, 10s);
  const char* memory = nullptr;
  {
    auto first = buffers.Take(30 * kMiB);
    ASSERT_EQ(first->size(), 30 * kMiB);
    memory = first->data();
    std::shared_ptr<const std::string> held = first;  // as a reply shares it
    first.reset();
    EXPECT_EQ(buffers.KeptBytes(), 0u) << "still held by the reply";
  }
  EXPECT_GE(buffers.KeptBytes(), 30 * kMiB);
  auto again = buffers.Take(20 * kMiB);
  EXPECT_EQ(again->data(), memory);
  EXPECT_EQ(again->size(), 20 * kMiB);
  EXPECT_EQ(buffers.KeptBytes(), 0u);
  again.reset();
  auto larger = buffers.Take(31 * kMiB);
  EXPECT_EQ(larger->size(), 31 * kMiB);
  EXPECT_GE(buffers.KeptBytes(), 30 * kMiB) << "the smaller one stays kept";
}

// What is kept stays within its bound (the oldest go first), small
// buffers are never kept, and idle ones go at the tick after their time.
TEST(ReplyBuffers, KeptBytesAreBoundedAndIdleOnesGo) {
  SReplyBuffers buffers(40 * kMiB, 10s);
  {
    std::vector<std::shared_ptr<std::string>> held;
    for (int i = 0; i < 4; ++i) held.push_back(buffers.Take(16 * kMiB));
    held.push_back(buffers.Take(SReplyBuffers::kLeastKept - 1));
  }
  EXPECT_LE(buffers.KeptBytes(), 40 * kMiB);
  EXPECT_GE(buffers.KeptBytes(), 32 * kMiB);
  { auto tooLarge = buffers.Take(41 * kMiB); }
  EXPECT_LE(buffers.KeptBytes(), 40 * kMiB);

  const auto now = SReplyBuffers::Clock::now();
  buffers.DropIdle(now);
  EXPECT_GE(buffers.KeptBytes(), 32 * kMiB) << "not idle for long yet";
  buffers.DropIdle(now + 11s);
  EXPECT_EQ(buffers.KeptBytes(), 0u);
}

// A reply may outlive the server that read it: its buffer is then freed,
// not returned to a pool that is gone (the sanitizers see either fault).
TEST(ReplyBuffers, ABufferHeldPastItsPoolIsFreed) {
  std::shared_ptr<std::string> held;
  {
    SReplyBuffers buffers(64 * kMiB, 10s);
    held = buffers.Take(8 * kMiB);
  }
  held->assign(8 * kMiB, 'x');
  held.reset();
}

// Replies are let go on the network thread while readers take buffers.
TEST(ReplyBuffers, TakenAndReturnedFromManyThreads) {
  SReplyBuffers buffers(64 * kMiB, 10s);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&buffers, t] {
      for (int i = 0; i < 50; ++i) {
        auto b = buffers.Take((4 + (i + t) % 8) * kMiB);
        (*b)[0] = 'a';
        if (i % 10 == 0) buffers.DropIdle(SReplyBuffers::Clock::now() + 1h);
      }
    });
  threads.clear();
  EXPECT_LE(buffers.KeptBytes(), 64 * kMiB);
}

}  // namespace
