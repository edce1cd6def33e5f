/*
 * Checks the message block that travels over a stream, a 22-byte header followed by a payload, and
 * a directory listing sent as serialised items. To send, items are packed into bytes and building
 * turns these into header and payload. To receive, the header is parsed first, the payload is
 * appended as its bytes arrive, and a message made from the block gives the items back. Raw
 * headers and a byte source with limited chunks stand in for a connection, so odd lengths, codes
 * and cut-off input can be tried.
 */
#include "core/data_block.h"
#include "core/error.h"
#include "core/ftp_dir.h"
#include "core/tcpip_serial_block.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

namespace {

// Lays out a raw header: first byte, 'E', code at offset 2, then length at 10, handle at 14 and
// tag at 18, low byte first; bytes 3 to 9 stay zero. It does without SDataBlock, so a wrong offset
// there cannot cancel itself out.
std::array<uint8_t, 22> Header(uint8_t b0, uint8_t code, uint32_t length, int32_t handle = 0, int32_t tag = 0) {
  std::array<uint8_t, 22> h{};
  h[0] = b0;
  h[1] = 'E';
  h[2] = code;
  for (int i = 0; i < 4; ++i) {
    h[10 + i] = static_cast<uint8_t>(length >> (8 * i));
    // Made unsigned before the shift, so a negative value gives its two's complement bytes: -3
    // becomes FD FF FF FF.
    h[14 + i] = static_cast<uint8_t>(static_cast<uint32_t>(handle) >> (8 * i));
    h[18 + i] = static_cast<uint8_t>(static_cast<uint32_t>(tag) >> (8 * i));
  }
  return h;
}

}  // namespace

TEST(DataBlock, NewBlockDefaults) {
  SDataBlock b(tcpInfoDemon);
  EXPECT_EQ(b.Code, tcpInfoDemon);
  EXPECT_EQ(b.TargetClient, -1);
  EXPECT_EQ(b.Mask, -1);
  EXPECT_EQ(b.Payload(), nullptr);
  EXPECT_EQ(b.PayloadLength(), 0u);
  EXPECT_EQ(b.Header()[0], 'B');
  EXPECT_EQ(b.Header()[1], 'E');
}

// The cases separate two kinds of refusal. An unknown code still leaves code and length in the
// block, so that its payload can be skipped. Too few bytes, a bad first byte or too large a length
// leave both at 0.
TEST(DataBlock, ParseHeader) {
  struct Case {
    const char* what;
    std::array<uint8_t, 22> header;
    std::size_t count;
    bool result;
    bool taken;  // fields and stated length taken
  };
  const std::vector<Case> cases = {
      {"B header", Header('B', 4, 10, 77, -3), 22, true, true},
      {"E first byte", Header('E', 0, 0), 22, true, true},
      {"last code", Header('B', 32, 1), 22, true, true},
      {"code 33", Header('B', 33, 5), 22, false, true},
      {"code byte 0x80", Header('B', 0x80, 5), 22, false, true},
      {"21 bytes", Header('B', 4, 10), 21, false, false},
      {"bad first byte", Header('X', 4, 10), 22, false, false},
      {"2^31 bytes", Header('B', 4, 0x80000000u), 22, false, false},
      {"above the cap", Header('B', 4, SDataBlock::kMaxPayloadLength + 1), 22, false, false},
  };
  for (const auto& c : cases) {
    SDataBlock b(0);
    EXPECT_EQ(b.ParseHeader(c.header.data(), c.count), c.result) << c.what;
    // Only the top byte needs the cast: the others stay below 2^24 as int, but 0x80 shifted by 24
    // goes past its range.
    const uint32_t length = c.header[10] | (c.header[11] << 8) | (c.header[12] << 16) | (uint32_t(c.header[13]) << 24);
    // Nothing is allocated before the payload's bytes arrive.
    EXPECT_EQ(b.PayloadLength(), 0u) << c.what;
    EXPECT_EQ(b.Payload(), nullptr) << c.what;
    if (c.taken) {
      EXPECT_EQ(b.ExpectedLength(), length) << c.what;
      // Compared as a byte, so the check for 0x80 holds whether Code keeps it as 128 or as -128.
      EXPECT_EQ(static_cast<uint8_t>(b.Code), c.header[2]) << c.what;
    } else {
      EXPECT_EQ(b.ExpectedLength(), 0u) << c.what;
      EXPECT_EQ(b.Code, 0) << c.what;
    }
  }
  SDataBlock b(0);
  auto h = Header('B', 22, 3, 77, -3);
  ASSERT_TRUE(b.ParseHeader(h.data(), h.size()));
  EXPECT_EQ(b.WindowHandle, 77);
  EXPECT_EQ(b.Tag, -3);
}

TEST(DataBlock, BuiltHeadersAndPayloads) {
  STCPIPSerialBlock m(tcpGeneralInfo);
  m.BuildDataBlock();
  EXPECT_EQ(m.PayloadLength(), 0u);  // not packed: nothing to send

  m.PackItems();
  m.WindowHandle = 0x01020304;
  m.Reserved = 0;
  m.SetHeaderWord18(-2);
  m.BuildDataBlock();
  // An item list without items still takes 8 bytes, which tells a packed empty message from one
  // never packed.
  EXPECT_EQ(m.PayloadLength(), 8u);
  const auto& h = m.Header();
  EXPECT_EQ(h[2], tcpGeneralInfo);
  for (int i : {3, 4, 5, 6, 7, 8, 9}) EXPECT_EQ(h[i], 0) << i;
  EXPECT_EQ(h[10], 8);
  // The handle 0x01020304 goes low byte first: 4 at offset 14, 1 at offset 17. In the same way -2
  // at offset 18 becomes FE FF FF FF.
  EXPECT_EQ(h[14], 4);
  EXPECT_EQ(h[17], 1);
  EXPECT_EQ(h[18], 0xFE);
  EXPECT_EQ(h[21], 0xFF);

  auto raw = STCPIPSerialBlock::WithRawInt(tcpAllData, 7);
  ASSERT_EQ(raw->PayloadLength(), 4u);
  EXPECT_EQ(std::string(raw->Payload(), 4), std::string("\x07\0\0\0", 4));
  auto back = STCPIPSerialBlock::FromDataBlock(*raw);
  back->UnpackItems();
  // Four raw bytes are no packed item list, so unpacking gives no items.
  EXPECT_TRUE(back->Items.empty());

  auto text = STCPIPSerialBlock::WithText(tcpChatMessage, 3, "abc");
  // 8 bytes for the list, 8 for the item and 3 for "abc" make 19.
  EXPECT_EQ(text->PayloadLength(), 19u);
  auto routed = STCPIPSerialBlock::WithInt(tcpInfoDemon, 0, 5);
  routed->BuildDataBlockFor(12);
  EXPECT_EQ(routed->TargetClient, 12);

  STCPIPSerialBlock s(tcpAllData);
  s.BuildDataBlockFromStream("plain text");
  EXPECT_EQ(std::string(s.Payload(), s.PayloadLength()), "plain text");
}

TEST(DataBlock, ReceivedMessageReaders) {
  // Through the wire path: header parsed, payload filled, message made.
  auto sent = STCPIPSerialBlock::WithIntAndText(tcpEditDemon, 0, 5, 1, "go");
  sent->SetHeaderWord18(9);
  SDataBlock received(0);
  ASSERT_TRUE(received.ParseHeader(sent->Header().data(), 22));
  // Offers 5 bytes more than the header states. Only the stated length is taken and returned, as
  // is needed when one read also holds the start of the next block.
  EXPECT_EQ(received.AppendPayload(sent->Payload(), sent->PayloadLength() + 5),
            sent->PayloadLength());
  EXPECT_TRUE(received.PayloadComplete());
  auto m = STCPIPSerialBlock::FromDataBlock(received);
  EXPECT_EQ(m->Code, tcpEditDemon);
  EXPECT_EQ(m->Tag, 9);
  // The received bytes are there for reading items; the message's own outgoing payload stays empty
  // until it is built.
  EXPECT_EQ(m->PayloadLength(), 0u);

  int32_t v = 0;
  std::string t;
  EXPECT_TRUE(m->ReadIntAndText(0, v, 1, t));
  EXPECT_EQ(v, 5);
  EXPECT_EQ(t, "go");
  EXPECT_TRUE(m->ReadInt(0, v));
  EXPECT_FALSE(m->ReadInt(2, v));
  EXPECT_FALSE(m->ReadInt(1, v));  // "go" is too short for an integer

  // The integer item twice: three items taken, false.
  STCPIPSerialBlock twice(0);
  twice.Items = {IntItem(0, 1), IntItem(0, 2), TextItem(1, "x")};
  twice.PackItems();
  EXPECT_FALSE(twice.ReadIntAndText(0, v, 1, t));

  auto two = STCPIPSerialBlock::WithTwoTexts(0, 4, "a", 5, "b");
  std::string a, b;
  EXPECT_TRUE(two->ReadTwoTexts(4, a, 5, b));
  EXPECT_EQ(a + b, "ab");
  EXPECT_FALSE(two->ReadTwoTexts(4, a, 6, b));

  auto d = STCPIPSerialBlock::WithDouble(0, 2, 0.25);
  d->UnpackItems();
  double dv = 0;
  ASSERT_EQ(d->Items.size(), 1u);
  EXPECT_TRUE(d->Items[0].GetDouble(dv));
  EXPECT_EQ(dv, 0.25);
  auto ld = STCPIPSerialBlock::WithLongDouble(0, 2, 1.0L);
  EXPECT_EQ(ld->PayloadLength(), 8u + 8u + 10u);
}

namespace {

// A byte source over a string that hands out at most `chunk` bytes a call.
SByteSource SourceOf(const std::string& bytes, std::size_t chunk) {
  // The position sits behind a shared pointer, so copies of the source go on where another stopped
  // instead of starting over.
  auto pos = std::make_shared<std::size_t>(0);
  return [bytes, chunk, pos](char* out, std::size_t count) {
    // Gives 0 once the string is used up, which ReadFrom reports as kClosed when the block is
    // still incomplete.
    const std::size_t n = std::min({count, chunk, bytes.size() - *pos});
    std::memcpy(out, bytes.data() + *pos, n);
    *pos += n;
    return n;
  };
}

std::string HeaderBytes(uint8_t code, uint32_t length) {
  const auto h = Header('B', code, length);
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

}  // namespace

// A received payload read in place, without a message: the value and the
// item come only when each is there once and the value is a whole integer.
TEST(DataBlock, IntAndItemReadInPlaceFromAPayload) {
  struct Case {
    const char* name;
    SItemList items;
    bool cut;  // the payload's last byte lost
    bool read;
    // Checked after a failed read too: -1 and an empty item mean nothing was taken, while "value
    // twice" leaves the second value, 2, and the item.
    int32_t value;
    std::string item;
  };
  const Case cases[] = {
      {"both", {IntItem(0, 7), TextItem(1, "devices")}, false, true, 7, "devices"},
      {"item first", {TextItem(1, "x"), IntItem(0, -3)}, false, true, -3, "x"},
      {"no item", {IntItem(0, 7)}, false, false, 7, ""},
      {"value twice", {IntItem(0, 1), IntItem(0, 2), TextItem(1, "x")}, false, false, 2, "x"},
      {"value too short", {TextItem(0, "ab"), TextItem(1, "x")}, false, false, -1, ""},
      {"item cut off", {IntItem(0, 7), TextItem(1, "devices")}, true, false, 7, ""},
      {"other ids only", {IntItem(4, 7), TextItem(5, "x")}, false, false, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    STCPIPSerialBlock sent(tcpGeneralInfo);
    sent.Items = c.items;
    sent.PackItems();
    sent.BuildDataBlock();
    // Losing one byte leaves the last item incomplete; the value ahead of it is still delivered.
    const std::string_view payload(sent.Payload(), sent.PayloadLength() - (c.cut ? 1 : 0));
    int32_t value = -1;
    SSerialBlock item;
    EXPECT_EQ(STCPIPSerialBlock::ReadIntAndItem(payload, 0, value, 1, item), c.read);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(item.Bytes, c.item);
  }
}

// kBlock means header and payload are complete. kClosed means the source ran dry in either, with
// the payload bytes that did arrive kept. kRefused means the header was not accepted, and no
// payload byte has been read yet.
TEST(DataBlock, ReadingBlocksFromAStream) {
  const std::string payload = "0123456789";
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t chunk;
    SDataBlock::ReadResult result;
    std::string read;  // payload bytes read
  };
  const std::vector<Case> cases = {
      {"whole block", HeaderBytes(4, 10) + payload, 1000, SDataBlock::ReadResult::kBlock, payload},
      {"one byte a call", HeaderBytes(4, 10) + payload, 1, SDataBlock::ReadResult::kBlock, payload},
      {"next block stays unread", HeaderBytes(4, 4) + payload, 1000, SDataBlock::ReadResult::kBlock,
       "0123"},
      {"empty payload", HeaderBytes(4, 0), 1000, SDataBlock::ReadResult::kBlock, ""},
      {"short header", HeaderBytes(4, 0).substr(0, 21), 1000, SDataBlock::ReadResult::kClosed, ""},
      {"short payload", HeaderBytes(4, 20) + payload, 3, SDataBlock::ReadResult::kClosed, payload},
      {"unknown code", HeaderBytes(33, 10) + payload, 1000, SDataBlock::ReadResult::kRefused, ""},
      {"above the cap", HeaderBytes(4, SDataBlock::kMaxPayloadLength + 1), 1000,
       SDataBlock::ReadResult::kRefused, ""},
  };
  for (const auto& c : cases) {
    SDataBlock b(0);
    EXPECT_EQ(b.ReadFrom(SourceOf(c.bytes, c.chunk)), c.result) << c.what;
    // Payload() is null when nothing was read, so an empty literal takes its place.
    EXPECT_EQ(std::string(b.Payload() ? b.Payload() : "", b.PayloadLength()), c.read) << c.what;
  }

  // A refused header's payload can still be skipped by reading it.
  SDataBlock refused(0);
  // One stream holds a header with the unknown code 33, its 10 payload bytes and an empty block of
  // code 5. Finding code 5 at the end shows that ReadPayload took exactly those 10 bytes.
  const auto source = SourceOf(HeaderBytes(33, 10) + payload + HeaderBytes(5, 0), 1000);
  ASSERT_EQ(refused.ReadFrom(source), SDataBlock::ReadResult::kRefused);
  EXPECT_TRUE(refused.ReadPayload(source));
  SDataBlock next(0);
  EXPECT_EQ(next.ReadFrom(source), SDataBlock::ReadResult::kBlock);
  EXPECT_EQ(next.Code, 5);
}

// 22 bytes stating the largest payload used to reserve all of it at once.
TEST(DataBlock, ReceivedPayloadGrowsWithTheBytesThatArrive) {
  SDataBlock b(0);
  const std::string bytes = HeaderBytes(4, SDataBlock::kMaxPayloadLength) + std::string(5000, 'x');
  // The header announces the largest payload but 5000 bytes follow: the read ends as closed, keeps
  // them, and has made room for one growth step at most.
  EXPECT_EQ(b.ReadFrom(SourceOf(bytes, 1000)), SDataBlock::ReadResult::kClosed);
  EXPECT_EQ(b.ExpectedLength(), SDataBlock::kMaxPayloadLength);
  EXPECT_EQ(b.PayloadLength(), 5000u);
  EXPECT_LE(b.PayloadCapacity(), SDataBlock::kPayloadGrowthStep);

  // Appended in pieces: room never runs ahead of twice what arrived plus a step.
  SDataBlock a(0);
  const auto h = Header('B', 4, 5u * SDataBlock::kPayloadGrowthStep);
  ASSERT_TRUE(a.ParseHeader(h.data(), h.size()));
  const std::string piece(300 * 1024, 'y');
  while (!a.PayloadComplete()) {
    // The last piece may be taken only in part, since the block accepts no more than its header
    // states. Every pass must take something, or the loop would not end.
    ASSERT_GT(a.AppendPayload(piece.data(), piece.size()), 0u);
    EXPECT_LE(a.PayloadCapacity(), 2u * a.PayloadLength() + SDataBlock::kPayloadGrowthStep);
  }
  EXPECT_EQ(a.PayloadLength(), 5u * SDataBlock::kPayloadGrowthStep);
  // Once complete, the room is exactly the payload's length, with nothing left over from growing.
  EXPECT_EQ(a.PayloadCapacity(), a.PayloadLength());
}

// A payload above the cap used to be sent as an empty block without a word.
TEST(DataBlock, BuildingAPayloadAboveTheCapFails) {
  STCPIPSerialBlock m(tcpAllData);
  m.Bytes.assign(std::size_t{SDataBlock::kMaxPayloadLength} + 1, '\0');
  EXPECT_THROW(m.BuildDataBlock(), SError);
  EXPECT_EQ(m.PayloadLength(), 0u);
  // Views m.Bytes without a copy, so it is good only until the clear below.
  const std::string_view text(m.Bytes);
  EXPECT_THROW(m.BuildDataBlockFromStream(text), SError);
  // The failed builds leave the message usable: emptied and packed again, it builds as a list
  // without items.
  m.Bytes.clear();
  m.PackItems();
  EXPECT_NO_THROW(m.BuildDataBlock());
  EXPECT_EQ(m.PayloadLength(), 8u);
}

// One serialisation answers many requests: the blocks share it, and what one
// block writes into its payload never reaches the others.
TEST(DataBlock, ASharedPayloadIsSentAsItIsAndCopiedOnlyToBeWritten) {
  const auto bytes = std::make_shared<const std::string>(3000, 's');
  STCPIPSerialBlock a(tcpInfoTPLEXPfile), b(tcpInfoTPLEXPfile);
  a.BuildDataBlockSharing(bytes);
  b.BuildDataBlockSharing(bytes);
  // Reading goes through a const reference because the non-const Payload() makes a private copy
  // first; even a look through `a` would end the sharing.
  const SDataBlock& ca = a;
  EXPECT_EQ(ca.Payload(), bytes->data());
  EXPECT_EQ(ca.PayloadLength(), 3000u);
  // 3000 is 0x0BB8, so byte 10 holds B8 and byte 11 holds 0B.
  EXPECT_EQ(a.Header()[10] | (a.Header()[11] << 8), 3000);
  // Each holder counts it whole: a queue's bound holds when the others let go.
  EXPECT_GE(a.HeldBytes(), 3000u);

  char* own = a.Payload();
  ASSERT_NE(own, bytes->data());
  own[0] = 'w';
  EXPECT_EQ((*bytes)[0], 's');
  EXPECT_EQ(static_cast<const SDataBlock&>(b).Payload()[0], 's');
  EXPECT_EQ(std::string_view(ca.Payload(), ca.PayloadLength()), "w" + std::string(2999, 's'));

  b.FreePayload();
  EXPECT_EQ(b.PayloadLength(), 0u);
  // Only the local pointer is left: `a` let go when it made its own copy, `b` when it was freed.
  EXPECT_EQ(bytes.use_count(), 1);
  b.BuildDataBlockSharing(std::make_shared<const std::string>());
  EXPECT_EQ(b.PayloadLength(), 0u);
}

TEST(FTPDir, SerialRoundTripAndHostileCounts) {
  SFTPDir dir;
  dir.Entries = {{"sub", "", 0, SFTPData::kDirectory, 0}, {"a.exp", "Sample A", 1234, 0x20, 0}};
  SSerialBlock packed(0);
  dir.Serialize(packed);
  SFTPDir back;
  // Stale entries to be replaced: reading does not add to the list, so 2 remain and not 7.
  back.Entries.resize(5);
  back.Deserialize(packed);
  ASSERT_EQ(back.Entries.size(), 2u);
  EXPECT_EQ(back.Entries[1].Name, "a.exp");
  EXPECT_EQ(back.Entries[1].Description, "Sample A");
  EXPECT_EQ(back.Entries[1].Size, 1234);
  EXPECT_EQ(back.Entries[0].Attributes, SFTPData::kDirectory);

  // Count 2 with three entries carried: two entries.
  SItemList items;
  STCPIPSerialBlock::UnpackItems(packed, items);
  items.push_back(items.back());
  SSerialBlock three(0);
  STCPIPSerialBlock::PackItems(three, items);
  back.Deserialize(three);
  EXPECT_EQ(back.Entries.size(), 2u);

  // A huge count sizes nothing beyond the entries present.
  items[0].SetUInt(0xFFFFFFFFu);
  STCPIPSerialBlock::PackItems(three, items);
  back.Deserialize(three);
  // The smaller of stated count and carried entries decides: 2 of 3 above, 3 here.
  EXPECT_EQ(back.Entries.size(), 3u);

  // A short number item stops the entry's reading; fields before stay.
  SSerialBlock entry(1);
  // The text in item 4 comes after the short item and is never reached, so the description stays
  // empty.
  STCPIPSerialBlock::PackItems(entry, {TextItem(0, "n"), SSerialBlock(1, "xy"), TextItem(4, "late")});
  SFTPData e;
  e.Deserialize(entry);
  EXPECT_EQ(e.Name, "n");
  EXPECT_EQ(e.Description, "");
}

namespace {

// Gives each test a directory with a plain and a dot-named subdirectory, and files that differ in
// extension, letter case and section name, one of them dot-named too.
class DirectoryListing : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = TestScratchDir();
    std::filesystem::create_directories(root_ / "sub");
    std::filesystem::create_directories(root_ / ".hiddendir");
    Write("a.exp", "[info]\ntitle =  Sample A \n");
    Write("B.EXP", "[other]\ntitle=x\n");
    Write("c.txt", "[info]\ntitle=text\n");
    Write(".hidden.exp", "[info]\ntitle=h\n");
  }
  void Write(const std::string& name, const std::string& text) { std::ofstream(root_ / name) << text; }
  static std::vector<std::string> Names(const SFTPDir& d) {
    std::vector<std::string> out;
    for (const auto& e : d.Entries) out.push_back(e.Name + "|" + e.Description);
    return out;
  }
  std::filesystem::path root_;
};

}  // namespace

TEST_F(DirectoryListing, DirectoriesFirstThenMatchingFiles) {
  SFTPDir d;
  EXPECT_TRUE(d.ReadDirectory(root_.string(), "*.exp", "", ""));
  // Directories are listed whatever the pattern. Files match without regard to case, and a.exp
  // comes before B.EXP, which plain byte order would reverse. With no section and key given, the
  // file name serves as description.
  EXPECT_EQ(Names(d), (std::vector<std::string>{".|", "..|", "sub|", "a.exp|a.exp", "B.EXP|B.EXP"}));
  EXPECT_EQ(d.Entries[2].Attributes & SFTPData::kDirectory, SFTPData::kDirectory);
  EXPECT_EQ(d.Entries[3].Attributes & SFTPData::kDirectory, 0u);
  EXPECT_EQ(d.Entries[3].Size, static_cast<int32_t>(std::filesystem::file_size(root_ / "a.exp")));

  // With a trailing separator of either kind: the same listing.
  for (const char* suffix : {"/", "\\"}) {
    SFTPDir again;
    again.ReadDirectory(root_.string() + suffix, "*.exp", "", "");
    EXPECT_EQ(Names(again), Names(d)) << suffix;
  }

  // Appends; every file with "*.*".
  d.ReadDirectory(root_.string(), "*.*", "", "");
  // The 5 from before, then the directories ".", ".." and "sub" and the files a.exp, B.EXP and
  // c.txt. The dot-named directory and file are left out even with this pattern.
  EXPECT_EQ(d.Entries.size(), 5u + 3u + 3u);
}

TEST_F(DirectoryListing, DescriptionsFromTheFilesThemselves) {
  SFTPDir d;
  d.ReadDirectory(root_.string(), "*.exp", "info", "title");
  // The title comes without the spaces around it. B.EXP has a title only under [other], not under
  // [info], so it is "unknown".
  EXPECT_EQ(Names(d), (std::vector<std::string>{".|", "..|", "sub|", "a.exp|Sample A", "B.EXP|unknown"}));

  SFTPDir none;
  // A missing directory still returns true; it shows only in the empty list, which lacks even "."
  // and "..".
  EXPECT_TRUE(none.ReadDirectory((root_ / "missing").string(), "*", "", ""));
  EXPECT_TRUE(none.Entries.empty());
}
