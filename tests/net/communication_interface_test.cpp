#include "net/communication_interface.h"

#include <gtest/gtest.h>

namespace {

// Counts the blocks deleted, to see that each is freed exactly once.
struct CountedBlock : SDataBlock {
  explicit CountedBlock(int* deleted, int code = tcpUndefined)
      : SDataBlock(code), deleted_(deleted) {}
  ~CountedBlock() override { ++*deleted_; }
  int* deleted_;
};

struct CountingEnd : SCommunicationInterface {
  void Disconnect() override { ++disconnects; }
  int disconnects = 0;
};

std::unique_ptr<SDataBlock> Coded(int code) { return std::make_unique<SDataBlock>(code); }

}  // namespace

TEST(CommunicationInterface, QueuesAreFifoAndEmptyPopsGiveNone) {
  SCommunicationInterface end;
  EXPECT_EQ(end.PopIncoming(), nullptr);
  EXPECT_EQ(end.PopOutgoing(), nullptr);
  for (int code = 1; code <= 3; ++code) {
    end.PushIncoming(Coded(code));
    end.PushOutgoing(Coded(code + 10));
  }
  for (int code = 1; code <= 3; ++code) {
    EXPECT_EQ(end.PopIncoming()->Code, code);
    EXPECT_EQ(end.PopOutgoing()->Code, code + 10);
  }
  EXPECT_EQ(end.PopIncoming(), nullptr);
  end.PushIncoming(Coded(5));  // still usable after running empty
  EXPECT_EQ(end.PopIncoming()->Code, 5);
}

TEST(CommunicationInterface, SendRoutesByForwardTargetAndTargetLink) {
  SCommunicationInterface a, forward, named;
  a.Send(Coded(1));  // no forward target: own outgoing queue
  EXPECT_EQ(a.PopOutgoing()->Code, 1);

  EXPECT_EQ(a.SetForwardTarget(&forward), &forward);
  EXPECT_EQ(a.GetPeer(), &forward);
  a.Send(Coded(2));
  auto toNamed = Coded(3);
  toNamed->TargetLink = &named;
  a.Send(std::move(toNamed));
  EXPECT_EQ(forward.PopIncoming()->Code, 2);
  EXPECT_EQ(forward.PopIncoming(), nullptr);
  EXPECT_EQ(named.PopIncoming()->Code, 3);
  EXPECT_EQ(a.PopOutgoing(), nullptr);
}

TEST(CommunicationInterface, SetAddressDisconnectsOnlyOnChange) {
  CountingEnd end;
  end.SetAddress("host", 3128);
  EXPECT_EQ(end.disconnects, 1);
  end.SetAddress("host", 3128);
  EXPECT_EQ(end.disconnects, 1);
  end.SetAddress("host", 3129);
  EXPECT_EQ(end.disconnects, 2);
  EXPECT_EQ(end.GetPort(), 3129);
  end.SetAddress("other", 3129);
  EXPECT_EQ(end.disconnects, 3);
  EXPECT_EQ(end.GetHost(), "other");
}

TEST(CommunicationInterface, DestructionFreesEveryQueuedBlockOnce) {
  int deleted = 0;
  {
    SCommunicationInterface end;
    for (int i = 0; i < 3; ++i) {
      end.PushIncoming(std::make_unique<CountedBlock>(&deleted));
      end.PushOutgoing(std::make_unique<CountedBlock>(&deleted));
    }
    end.PopIncoming();  // popped: the holder frees it
    EXPECT_EQ(deleted, 1);
  }
  EXPECT_EQ(deleted, 6);
}
