/*
 * Checks that one table of field descriptors can drive both directions of an item protocol:
 * members written out as numbered items, and received items stored back into members. The table
 * ties an item id to a member, optionally with change bits and a cap. Writing consults the item
 * states to choose what goes out. Reading updates those states and collects the change bits in a
 * caller's variable, or reports failure and leaves the member alone.
 */
#include "core/serial_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

// A flat object as the system's classes declare theirs.
struct Flat {
  std::string name = "a";
  int32_t count = 0;
  uint8_t small = 0;
  uint8_t flag = 0;
  uint32_t word = 0;
  double value = 0.0;
  long double precise = 0.0L;
  std::vector<std::string> lines;
  std::string received;

  static std::span<const SItemField<Flat>> ItemFields() {
    // Static because the returned span only points at this array, which has to outlive the call.
    static const SItemField<Flat> kFields[] = {
        TextField<Flat>(0, &Flat::name, 0x100, 8),
        IntField<Flat>(1, &Flat::count, 0x200),
        IntField<Flat>(2, &Flat::small, 0, 200),
        FlagField<Flat>(3, &Flat::flag),
        UIntField<Flat>(4, &Flat::word),
        DoubleField<Flat>(5, &Flat::value),
        LongDoubleField<Flat>(6, &Flat::precise),
        TextsField<Flat>(7, &Flat::lines, 0x400, 3),
        ReceivedOnly(TextField<Flat>(8, &Flat::received)),
    };
    return kFields;
  }
};

TEST(SerialFields, WritesEachKindAsTheTypedItemsDo) {
  Flat f;
  f.name = "dev";
  f.count = -3;
  f.small = 7;
  f.flag = 1;
  // Above the int32_t maximum: handled as signed it would turn into -2, so this value tells the
  // unsigned kind apart.
  f.word = 0xFFFFFFFEu;
  f.value = 2.5;
  f.precise = 1.25L;
  f.lines = {"x", "y"};
  f.received = "never sent";
  SItemStates states(9);
  SItemList items;
  // With false, the states don't filter: nothing is marked yet, but eight of the nine fields come
  // out. Id 8 stays behind because it is ReceivedOnly.
  WriteItemFields(Flat::ItemFields(), f, states, false, items);
  SSerialBlock lines(7);
  STCPIPSerialBlock::PackStrings(lines, f.lines);
  const SItemList expected = {TextItem(0, "dev"),
                              IntItem(1, -3),
                              IntItem(2, 7),
                              IntItem(3, 1),
                              UIntItem(4, 0xFFFFFFFEu),
                              DoubleItem(5, 2.5),
                              LongDoubleItem(6, 1.25L),
                              lines};
  // Must stop the test on a mismatch, since the loop indexes both lists by the same i.
  ASSERT_EQ(items.size(), expected.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].Id, expected[i].Id);
    EXPECT_EQ(items[i].Bytes, expected[i].Bytes) << "item " << items[i].Id;
  }
  // Changed only: what is marked.
  items.clear();
  states.Mark(5);
  WriteItemFields(Flat::ItemFields(), f, states, true, items);
  EXPECT_EQ(ItemIds(PackedBlock(0, items)), std::vector<int>{5});
}

TEST(SerialFields, ReadsMarksAndAddsBits) {
  Flat f;
  SItemStates states(9);
  uint32_t bits = 0;
  auto read = [&](const SSerialBlock& item) {
    return ReadItemField(Flat::ItemFields(), f, item, states, bits);
  };
  EXPECT_EQ(read(TextItem(0, "peer")), SFieldRead::kRead);
  EXPECT_EQ(read(IntItem(1, 42)), SFieldRead::kRead);
  EXPECT_EQ(read(IntItem(3, 9)), SFieldRead::kRead);
  EXPECT_EQ(read(TextItem(8, "in")), SFieldRead::kRead);
  EXPECT_EQ(read(IntItem(20, 1)), SFieldRead::kNotField);
  EXPECT_EQ(f.name, "peer");
  EXPECT_EQ(f.count, 42);
  EXPECT_EQ(f.flag, 1) << "any non-zero flag reads as 1";
  EXPECT_EQ(f.received, "in");
  // 0x100 from the name plus 0x200 from the count; the flag and the received text were declared
  // without bits.
  EXPECT_EQ(bits, 0x300u);
  EXPECT_EQ(states.Get(0), kItemChanged);
  EXPECT_EQ(states.Get(2), kItemUnchanged);
}

TEST(SerialFields, ShortOrOverTheCapFailsAndKeepsTheMember) {
  struct Case {
    SSerialBlock item;
    const char* what;
  };
  SSerialBlock tooManyLines(7);
  STCPIPSerialBlock::PackStrings(tooManyLines, {"1", "2", "3", "4"});
  // The item id picks the field whose limit is tried. 201 still fits a uint8_t, so only the cap of
  // 200 can reject it.
  const std::vector<Case> cases = {
      {TextItem(0, "longer than 8"), "text over its cap"},
      {SSerialBlock(1, "\x01\x02"), "short int"},
      {IntItem(2, 201), "int over its cap"},
      {IntItem(2, -1), "negative int under a cap"},
      {SSerialBlock(4, "\x01"), "short unsigned"},
      {SSerialBlock(5, "1234567"), "short double"},
      {SSerialBlock(6, "123456789"), "short extended"},
      {SSerialBlock(7, "1234"), "no list at all"},
      {tooManyLines, "list over its cap"},
  };
  for (const auto& c : cases) {
    Flat f;
    const Flat before;
    SItemStates states(9);
    uint32_t bits = 0;
    EXPECT_EQ(ReadItemField(Flat::ItemFields(), f, c.item, states, bits), SFieldRead::kFailed)
        << c.what;
    // Exact equality also shows that a failed read doesn't add the field's own bit, such as 0x100
    // for the name.
    EXPECT_EQ(bits, static_cast<uint32_t>(kChangeFailed)) << c.what;
    EXPECT_TRUE(states.IsFailed(c.item.Id)) << c.what;
    EXPECT_EQ(f.name, before.name);
    EXPECT_EQ(f.count, before.count);
    EXPECT_EQ(f.small, before.small);
    EXPECT_EQ(f.lines, before.lines);
  }
}

}  // namespace
