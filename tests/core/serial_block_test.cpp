#include "core/tcpip_serial_block.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "test_support.h"

namespace {

std::string Le32(int32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
  return s;
}

std::string Item(int32_t id, const std::string& bytes) { return Le32(id) + Le32(int32_t(bytes.size())) + bytes; }

std::string Payload(int32_t id, const std::string& items) { return Le32(id) + Le32(int32_t(items.size())) + items; }

}  // namespace

TEST(SerialBlock, PackedLayoutIsByteExact) {
  STCPIPSerialBlock m;
  STCPIPSerialBlock::PackItems(m, {});
  EXPECT_EQ(HexDigits(m.Bytes), "0000000000000000");

  STCPIPSerialBlock::PackItems(m, {TextItem(3, "abc")});
  EXPECT_EQ(HexDigits(m.Bytes),
            "000000000B00000003000000030000006162"
            "63");

  SSerialBlock nested(7);
  STCPIPSerialBlock::PackItems(nested, {IntItem(-1, 2)});
  EXPECT_EQ(HexDigits(nested.Bytes), "070000000C000000FFFFFFFF0400000002000000");
}

TEST(SerialBlock, RoundTripKeepsEmptyItemsAndZeroBytes) {
  SItemList in = {SSerialBlock(1, std::string("a\0b", 3)), SSerialBlock(2), TextItem(-5, "x"), SSerialBlock(9)};
  SSerialBlock holder(42);
  STCPIPSerialBlock::PackItems(holder, in);
  SSerialBlock back(0, holder.Bytes);
  SItemList out;
  STCPIPSerialBlock::UnpackItems(back, out);
  EXPECT_EQ(back.Id, 42);
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(out[i].Id, in[i].Id);
    EXPECT_EQ(out[i].Bytes, in[i].Bytes);
  }
  // A list read into again takes exactly the new items, whether it held
  // more or fewer before.
  for (SItemList before : {SItemList(7, TextItem(3, "longer than the small-string buffer")),
                           SItemList(1, TextItem(8, "z"))}) {
    STCPIPSerialBlock::UnpackItems(back, before);
    ASSERT_EQ(before.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      EXPECT_EQ(before[i].Id, in[i].Id);
      EXPECT_EQ(before[i].Bytes, in[i].Bytes);
    }
  }
}

TEST(SerialBlock, UnpackingDamagedPayloads) {
  struct Case {
    const char* what;
    std::string bytes;
    int32_t id;             // holder id afterwards (starts at 99)
    std::size_t items;      // items read
  };
  const std::string good = Item(1, "ab") + Item(2, "cd");
  const std::vector<Case> cases = {
      {"empty", "", 99, 0},
      {"4 bytes", Le32(5), 99, 0},
      {"5 bytes", Le32(5) + "x", 5, 0},
      {"8 bytes", Payload(5, ""), 5, 0},
      {"two items", Payload(5, good), 5, 2},
      {"second item runs past the end", Payload(5, Item(1, "ab") + Le32(2) + Le32(100) + "cd"), 5, 1},
      {"negative length", Payload(5, Item(1, "ab") + Le32(2) + Le32(-1) + "cd"), 5, 1},
      {"cut inside an item header", Payload(5, Item(1, "ab") + Le32(2)), 5, 1},
      {"total field lies", Le32(5) + Le32(1000000) + good, 5, 2},
  };
  for (const auto& c : cases) {
    SSerialBlock src(99, c.bytes);
    SItemList items = {TextItem(0, "old")};
    STCPIPSerialBlock::UnpackItems(src, items);
    EXPECT_EQ(src.Id, c.id) << c.what;
    EXPECT_EQ(items.size(), c.items) << c.what;
  }
}

TEST(SerialBlock, TypedReadersRefuseShortItems) {
  SSerialBlock b;
  b.SetInt(-2);
  double d = 1.5;
  EXPECT_FALSE(b.GetDouble(d));
  EXPECT_EQ(d, 1.5);
  long double ld = 0;
  EXPECT_FALSE(b.GetLongDouble(ld));
  int32_t i = 0;
  EXPECT_TRUE(b.GetInt(i));
  EXPECT_EQ(i, -2);

  b.SetDouble(-0.1);
  EXPECT_EQ(b.Bytes.size(), 8u);
  EXPECT_TRUE(b.GetDouble(d));
  EXPECT_EQ(d, -0.1);
  // An int reads the first 4 bytes of a longer item.
  EXPECT_TRUE(b.GetInt(i));
  EXPECT_EQ(static_cast<uint32_t>(i), 0x9999999Au);

  b.SetUInt(0xFFFFFFFFu);
  uint32_t u = 0;
  EXPECT_TRUE(b.GetULong(u));
  EXPECT_EQ(u, 0xFFFFFFFFu);

  SSerialBlock empty;
  EXPECT_FALSE(empty.GetInt(i));
  EXPECT_FALSE(empty.GetUInt(u));
}

TEST(SerialBlock, LongDoubleIsX87Extended) {
  SSerialBlock b;
  b.SetLongDouble(1.0L);
  EXPECT_EQ(HexDigits(b.Bytes), "0000000000000080FF3F");

  const std::vector<std::pair<long double, const char*>> known = {
      {0.0L, "00000000000000000000"},
      {-2.0L, "000000000000008000C0"},
      {0.5L, "0000000000000080FE3F"},
      {3.0L, "00000000000000C00040"},
  };
  for (const auto& [v, hex] : known) {
    b.SetLongDouble(v);
    EXPECT_EQ(HexDigits(b.Bytes), hex) << static_cast<double>(v);
  }

  const long double values[] = {1.0L, -1e-300L, 123456789.125L, 1e4000L, std::numeric_limits<long double>::denorm_min(),
                                std::numeric_limits<long double>::max(), 0.1L, -0.0L};
  for (long double v : values) {
    b.SetLongDouble(v);
    long double back = 0;
    ASSERT_TRUE(b.GetLongDouble(back));
    EXPECT_EQ(back, v);
    EXPECT_EQ(std::signbit(back), std::signbit(v));
  }
#if defined(__x86_64__) || defined(__i386__)
  // On x87 hardware the host's own layout is the reference.
  for (long double v : values) {
    unsigned char host[sizeof(long double)] = {};
    std::memcpy(host, &v, sizeof v);
    b.SetLongDouble(v);
    EXPECT_EQ(b.Bytes, std::string(reinterpret_cast<const char*>(host), 10)) << static_cast<double>(v);
  }
#endif
  b.SetLongDouble(HUGE_VALL);
  long double back = 0;
  ASSERT_TRUE(b.GetLongDouble(back));
  EXPECT_TRUE(std::isinf(back));
  b.SetLongDouble(std::nanl(""));
  ASSERT_TRUE(b.GetLongDouble(back));
  EXPECT_TRUE(std::isnan(back));
}

TEST(SerialBlock, StringVectors) {
  const std::vector<std::string> three = {"a", "", "ccc"};
  SSerialBlock packed(4);
  STCPIPSerialBlock::PackStrings(packed, three);

  std::vector<std::string> v;
  EXPECT_TRUE(STCPIPSerialBlock::UnpackStrings(packed, v));
  EXPECT_EQ(v, three);

  // Without the count item the vector grows from the item numbers.
  SItemList items;
  STCPIPSerialBlock::UnpackItems(SSerialBlock(packed), items);
  SItemList noCount(items.begin() + 1, items.end());
  SSerialBlock withoutCount(4);
  STCPIPSerialBlock::PackItems(withoutCount, noCount);
  v.clear();
  STCPIPSerialBlock::UnpackStrings(withoutCount, v);
  EXPECT_EQ(v, three);

  // Into a longer vector: the first three replaced, the rest kept.
  v = {"1", "2", "3", "4", "5", "6"};
  STCPIPSerialBlock::UnpackStrings(withoutCount, v);
  EXPECT_EQ(v, (std::vector<std::string>{"a", "", "ccc", "4", "5", "6"}));

  // A count above the elements carried sizes nothing beyond them.
  SItemList lying = items;
  lying[0].SetInt(5);
  SSerialBlock count5(4);
  STCPIPSerialBlock::PackItems(count5, lying);
  v.clear();
  STCPIPSerialBlock::UnpackStrings(count5, v);
  EXPECT_EQ(v, three);

  lying[0].SetInt(0x7FFFFFFF);
  STCPIPSerialBlock::PackItems(count5, lying);
  STCPIPSerialBlock::UnpackStrings(count5, v);
  EXPECT_EQ(v, three);

  lying[0].SetInt(-4);
  STCPIPSerialBlock::PackItems(count5, lying);
  v = {"x"};
  STCPIPSerialBlock::UnpackStrings(count5, v);
  EXPECT_TRUE(v.empty());

  // A smaller count drops the surplus and ignores later elements.
  lying[0].SetInt(2);
  STCPIPSerialBlock::PackItems(count5, lying);
  v = {"1", "2", "3", "4"};
  STCPIPSerialBlock::UnpackStrings(count5, v);
  EXPECT_EQ(v, (std::vector<std::string>{"a", ""}));

  // A huge element id with no count does not make the vector huge.
  SSerialBlock far(0);
  STCPIPSerialBlock::PackItems(far, {TextItem(0x7FFFFFF0, "x"), TextItem(1, "b")});
  v.clear();
  STCPIPSerialBlock::UnpackStrings(far, v);
  EXPECT_EQ(v, (std::vector<std::string>{"", "b"}));
}

TEST(SerialBlock, DoubleAndIntVectors) {
  const std::vector<double> d = {1.5, -2.25, 1e300, 0.0};
  SSerialBlock packed(0);
  STCPIPSerialBlock::PackDoubles(packed, d);
  // Same bytes as building the list item by item.
  SItemList list = {IntItem(-1, 4)};
  for (int k = 0; k < 4; ++k) list.push_back(DoubleItem(k, d[k]));
  SSerialBlock viaList(0);
  STCPIPSerialBlock::PackItems(viaList, list);
  EXPECT_EQ(packed.Bytes, viaList.Bytes);

  std::vector<double> out;
  EXPECT_TRUE(STCPIPSerialBlock::UnpackDoubles(packed, out, true));
  EXPECT_EQ(out, d);

  // No resizing: an empty vector reads nothing, a short one keeps its size.
  out.clear();
  EXPECT_TRUE(STCPIPSerialBlock::UnpackDoubles(packed, out, false));
  EXPECT_TRUE(out.empty());
  out = {9, 9};
  EXPECT_TRUE(STCPIPSerialBlock::UnpackDoubles(packed, out, false));
  EXPECT_EQ(out, (std::vector<double>{1.5, -2.25}));

  // A short element ends the walk with false; elements before it stay.
  list[2] = IntItem(1, 7);
  STCPIPSerialBlock::PackItems(viaList, list);
  out.clear();
  EXPECT_FALSE(STCPIPSerialBlock::UnpackDoubles(viaList, out, true));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], 1.5);
  EXPECT_EQ(out[1], 0.0);

  // Laid out as packed but with two ids swapped (the fast read gives way
  // mid-walk): each element still lands at its id. A count that does not
  // match the elements is read as before too.
  list = {IntItem(-1, 4), DoubleItem(0, 1.0), DoubleItem(2, 3.0), DoubleItem(1, 2.0),
          DoubleItem(3, 4.0)};
  STCPIPSerialBlock::PackItems(viaList, list);
  out = {7, 7, 7, 7, 7, 7};
  EXPECT_TRUE(STCPIPSerialBlock::UnpackDoubles(viaList, out, true));
  EXPECT_EQ(out, (std::vector<double>{1.0, 2.0, 3.0, 4.0}));
  list[0] = IntItem(-1, 2);
  STCPIPSerialBlock::PackItems(viaList, list);
  EXPECT_TRUE(STCPIPSerialBlock::UnpackDoubles(viaList, out, true));
  EXPECT_EQ(out, (std::vector<double>{1.0, 2.0}));

  // Bytes on the wire survive a round trip exactly (a NaN's payload, -0).
  const std::vector<double> odd = {std::bit_cast<double>(uint64_t{0x7FF8000000000123}), -0.0,
                                   std::numeric_limits<double>::denorm_min()};
  STCPIPSerialBlock::PackDoubles(packed, odd);
  out.clear();
  EXPECT_TRUE(STCPIPSerialBlock::UnpackDoubles(packed, out, true));
  SSerialBlock again(0);
  STCPIPSerialBlock::PackDoubles(again, out);
  EXPECT_EQ(again.Bytes, packed.Bytes);

  const std::vector<int32_t> ints = {3, -1, 0x7FFFFFFF};
  STCPIPSerialBlock::PackInts(packed, ints);
  std::vector<int32_t> iout;
  EXPECT_TRUE(STCPIPSerialBlock::UnpackInts(packed, iout, true));
  EXPECT_EQ(iout, ints);

  // A hostile count is cut to the elements present.
  SSerialBlock hostile(0);
  STCPIPSerialBlock::PackItems(hostile, {IntItem(-1, 0x7FFFFFFF), IntItem(0, 5)});
  iout.clear();
  EXPECT_TRUE(STCPIPSerialBlock::UnpackInts(hostile, iout, true));
  EXPECT_EQ(iout, (std::vector<int32_t>{5}));
}

// E element items whose ids each lie just below the size the previous one
// grew to used to make a vector of about E*E elements.
TEST(SerialBlock, VectorsNeverGrowBeyondTheElementsPresent) {
  constexpr int32_t kElements = 64;
  SItemList strings, doubles, ints;
  for (int32_t i = 0; i < kElements; ++i) {
    const int32_t id = (i + 1) * kElements - 1;
    strings.push_back(TextItem(id, "s"));
    doubles.push_back(DoubleItem(id, 1.0));
    ints.push_back(IntItem(id, 1));
  }
  SSerialBlock s(0), d(0), n(0);
  STCPIPSerialBlock::PackItems(s, strings);
  STCPIPSerialBlock::PackItems(d, doubles);
  STCPIPSerialBlock::PackItems(n, ints);
  struct Case {
    const char* what;
    std::size_t initial;
    std::size_t expected;
  };
  for (const Case c : {Case{"empty vector", 0, kElements}, Case{"short vector", 10, kElements},
                       Case{"vector longer than the payload", 100, 100}}) {
    std::vector<std::string> sv(c.initial);
    std::vector<double> dv(c.initial);
    std::vector<int32_t> iv(c.initial);
    EXPECT_TRUE(STCPIPSerialBlock::UnpackStrings(s, sv));
    EXPECT_TRUE(STCPIPSerialBlock::UnpackDoubles(d, dv, true));
    EXPECT_TRUE(STCPIPSerialBlock::UnpackInts(n, iv, true));
    EXPECT_EQ(sv.size(), c.expected) << c.what;
    EXPECT_EQ(dv.size(), c.expected) << c.what;
    EXPECT_EQ(iv.size(), c.expected) << c.what;
    // The first element (id 63) lands in its place; the later ones lie beyond.
    EXPECT_EQ(sv[kElements - 1], "s") << c.what;
    EXPECT_EQ(dv[kElements - 1], 1.0) << c.what;
  }
}

// A queue of blocks is bounded by the memory they hold: the item list and
// the packed bytes count besides the payload, until only what is sent stays.
TEST(TCPIPSerialBlock, HeldBytesCountWhatTheBlockKeeps) {
  const std::string text(100000, 'x');
  STCPIPSerialBlock block(tcpDataUpdate);
  block.Items.push_back(TextItem(1, text));
  block.PackItems();
  block.BuildDataBlock();
  const std::size_t payload = block.PayloadLength();
  EXPECT_GE(block.HeldBytes(), 3 * text.size());
  const std::string sent(block.Payload(), block.PayloadLength());
  block.KeepOnlyWhatIsSent();
  EXPECT_GE(block.HeldBytes(), payload);
  EXPECT_LT(block.HeldBytes(), payload + 1024);
  EXPECT_EQ(std::string(block.Payload(), block.PayloadLength()), sent);
  EXPECT_TRUE(block.Items.empty());
}
