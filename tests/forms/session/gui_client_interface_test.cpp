// The GUI link's wait for incoming blocks: what the user interface waits on
// instead of polling.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/tcpip_serial_block.h"
#include "forms/session/gui_client_interface.h"

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<SDataBlock> AnyBlock() { return STCPIPSerialBlock::WithRawInt(tcpInfoDemon, 0); }

TEST(GuiLinkWait, ABlockQueuedBeforeTheWaitEndsItAtOnceAndStaysQueued) {
  SGUIClientInterface link;
  link.PushIncoming(AnyBlock());
  EXPECT_TRUE(link.WaitIncoming(Clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(link.IncomingCount(), 1u);
  EXPECT_NE(link.PopIncoming(), nullptr);
  // Nothing waits any more: the wait runs out.
  EXPECT_FALSE(link.WaitIncoming(Clock::now() + std::chrono::milliseconds(20)));
}

TEST(GuiLinkWait, ABlockFromAnotherThreadWakesTheWait) {
  SGUIClientInterface link;
  std::jthread sender([&link] { link.PushIncoming(AnyBlock()); });
  // A generous deadline: the wait ends on the block, not on the time.
  EXPECT_TRUE(link.WaitIncoming(Clock::now() + std::chrono::seconds(30)));
  EXPECT_NE(link.PopIncoming(), nullptr);
}

}  // namespace
