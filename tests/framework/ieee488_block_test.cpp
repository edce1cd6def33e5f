// IEEE 488.2 definite-length blocks: the header written for a length, and
// the blocks read back from what an instrument sends.
#include "framework/ieee488_block.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace {

TEST(DefiniteBlockTest, HeaderNamesTheDigitsAndTheLength) {
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {14, "#214"}, {81920, "#581920"}, {0, "#10"}, {9, "#19"}, {999999999, "#9999999999"}};
  for (const auto& [length, header] : cases) EXPECT_EQ(DefiniteBlockHeader(length), header);
  EXPECT_THROW(DefiniteBlockHeader(1000000000), SError);
}

TEST(DefiniteBlockTest, ReadingFindsTheDataOrRefusesTheBlock) {
  struct Case {
    std::string bytes;
    bool ok;
    std::size_t offset, length;
  };
  const std::string thousand = "#41000" + std::string(1000, 'x');
  const std::vector<Case> cases = {
      {thousand, true, 6, 1000},
      {thousand + "\n", true, 6, 1000},  // what follows the block is the caller's
      {"#9000000346" + std::string(346, '\0'), true, 11, 346},
      {"#10", true, 3, 0},
      {thousand.substr(0, 1005), false, 0, 0},  // claims more than received
      {"#0abc", false, 0, 0},                   // indefinite form
      {"#x12ab", false, 0, 0},                  // no digit count
      {"#:1234567890", false, 0, 0},            // more than nine digits
      {"#31a2abc", false, 0, 0},                // a length that is not a number
      {"#4100", false, 0, 0},                   // header cut short
      {"41000", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 12));
    SDefiniteBlock block;
    block.Offset = 77;
    ASSERT_EQ(ReadDefiniteBlock(c.bytes, block), c.ok);
    if (c.ok) {
      EXPECT_EQ(block.Offset, c.offset);
      EXPECT_EQ(block.Length, c.length);
    } else {
      EXPECT_EQ(block.Offset, 77u);
    }
  }
}

}  // namespace
