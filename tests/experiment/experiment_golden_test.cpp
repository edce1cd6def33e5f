// The experiment's bytes on the wire, pinned: any change of its item table
// shows here before a peer or a file sees it.
#include <gtest/gtest.h>

#include "experiment/experiment.h"
#include "experiment_test_util.h"
#include "test_support.h"

TEST(ExperimentGolden, WholeAndChangedOnlyBlocks) {
  SExperiment e;
  MakeTransientExperiment(e, 8, 2);
  e.name = "golden";
  e.programText = {"x = 1", "detect 'b'"};
  e.warmUpTime = 2.5;
  e.streamType = 2;
  e.scopePosition = 3;
  e.AddDeviceSettings("A", "p", "1");
  e.SetTimes(100, 200, 100);
  e.unappliedVariables = {{1, "stray", "200 ns step 10 ns;p;PPL variable"}};
  STCPIPSerialBlock block;
  e.Serialize(block, 0);
  EXPECT_EQ(block.Bytes.size(), 2011u);
  EXPECT_EQ(BytesFingerprint(block.Bytes), 0xfb949ddb35c53c35ull)
      << std::hex << BytesFingerprint(block.Bytes);

  // A peer that reads the block writes the same bytes again.
  SExperiment peer;
  peer.SetAxesFlag(0);
  EXPECT_EQ(peer.Deserialize(block) & kChangeFailed, 0u) << peer.FailedItemsText();
  STCPIPSerialBlock again;
  peer.Serialize(again, 0);
  EXPECT_EQ(BytesFingerprint(again.Bytes), BytesFingerprint(block.Bytes));

  e.ClearChanges();
  e.SetState(1);
  e.SetDataState(2);
  e.warmUpScans = 4;
  STCPIPSerialBlock update;
  e.Serialize(update, 1);
  EXPECT_EQ(update.Bytes.size(), 32u);
  EXPECT_EQ(BytesFingerprint(update.Bytes), 0x2756b01e72e840ccull)
      << std::hex << BytesFingerprint(update.Bytes);
}
