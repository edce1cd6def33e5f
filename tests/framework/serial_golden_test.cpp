// The bytes of the images on the wire, pinned: any change of the item table
// shows here before a peer sees it.
#include <gtest/gtest.h>

#include "framework/image_test_util.h"
#include "test_support.h"

namespace {

struct Golden {
  std::size_t size;
  std::uint64_t fingerprint;
};

void ExpectGolden(const std::string& bytes, Golden golden, const char* what) {
  EXPECT_EQ(bytes.size(), golden.size) << what;
  EXPECT_EQ(BytesFingerprint(bytes), golden.fingerprint)
      << what << ": 0x" << std::hex << BytesFingerprint(bytes);
}

}  // namespace

TEST(SerialGolden, SpectrometerImageWholeAndChangedOnly) {
  TestSpec spec;
  spec.Fill(2, 3);
  ExpectGolden(WholeBytes(spec), {3276, 0xb106798e4959ee65ull}, "whole");

  spec.ResetChanged();
  static_cast<TestDevice*>(spec.GetDevice(1))->Rename("Renamed");
  spec.GetDevice(0)->GetPropImage(2)->SetValue(1.5);
  spec.GetDevice(0)->HasChangedProperty();
  SSerialBlock changes(0);
  spec.Serialize(changes, true);
  ExpectGolden(changes.Bytes, {126, 0xa68ed735417373cbull}, "changed only");

  // What a peer rebuilds from the whole block writes the same bytes again.
  TestSpec peer;
  SSerialBlock whole(0);
  spec.Serialize(whole, false);
  peer.Deserialize(whole);
  EXPECT_EQ(WholeBytes(peer), whole.Bytes);
}

TEST(SerialGolden, OutputImage) {
  SOutputImage output("P1", 64);
  SSerialBlock block(12);
  output.Serialize(block);
  ExpectGolden(block.Bytes, {30, 0x623da11c6b702967ull}, "output");
}
