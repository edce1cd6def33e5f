// Received bytes as the server's connections take them: a stream of blocks
// arriving in pieces of any size, through a receive buffer of any size. Every
// block read is the one the stream holds at that place, and every whole
// block of the stream is read.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <algorithm>
#include <cstring>

#include "core/data_block.h"
#include "net/payload_reader.h"

namespace {
constexpr size_t kStreamMaxInput = 64 * 1024;
constexpr std::string_view kStreamName = "block_stream";
// A connection's limit on a block's length, as the server's budget sets one.
constexpr uint32_t kStreamMaxLength = 1u << 20;

// Header and stated length at pos of the stream; false where the server
// would close the connection or wait for more bytes.
bool StreamHeaderAt(const uint8_t* data, size_t size, size_t pos, uint32_t& length) {
  if (size - pos < SDataBlock::kHeaderSize) return false;
  SDataBlock block;
  if (!block.ParseHeaderFields(data + pos, SDataBlock::kHeaderSize)) return false;
  length = block.StatedLength();
  return length <= kStreamMaxLength;
}
}  // namespace

int FuzzBlockStream(const uint8_t* data, size_t size) {
  if (size < 2 || size > kStreamMaxInput) return 0;
  // The first byte sizes the buffer (a small one sends long payloads
  // straight to their memory), the second seeds the pieces' sizes.
  SBlockReader reader(SDataBlock::kHeaderSize + data[0]);
  uint32_t piece = data[1] | 1u;
  data += 2;
  size -= 2;

  size_t fed = 0;   // bytes given to the reader
  size_t at = 0;    // where the block being read starts in the stream
  size_t read = 0;  // blocks read
  uint32_t length = 0;
  bool open = true;
  while (open) {
    switch (reader.Step()) {
      case SBlockReader::EStep::kHeader:
        FUZZ_CHECK(kStreamName,
                   std::memcmp(reader.Header().data(), data + at, SDataBlock::kHeaderSize) == 0);
        open = StreamHeaderAt(data, size, at, length);
        if (open) reader.Expect(length);
        break;
      case SBlockReader::EStep::kBlock: {
        SDataBlock block;
        reader.Payload().MoveInto(block);
        FUZZ_CHECK(kStreamName, block.PayloadLength() == length);
        FUZZ_CHECK(kStreamName,
                   length == 0 || std::memcmp(block.Payload(), data + at + SDataBlock::kHeaderSize,
                                              length) == 0);
        at += SDataBlock::kHeaderSize + length;
        ++read;
        break;
      }
      case SBlockReader::EStep::kNoMemory: return 0;
      case SBlockReader::EStep::kWant: {
        if (fed == size) {
          open = false;
          break;
        }
        char* to = nullptr;
        std::size_t room = 0;
        if (!reader.Room(to, room)) return 0;
        FUZZ_CHECK(kStreamName, room > 0);
        piece = piece * 1103515245u + 12345u;
        const size_t n = std::min({room, size - fed, size_t{1} + (piece >> 16) % 97});
        std::memcpy(to, data + fed, n);
        fed += n;
        reader.Received(n);
        break;
      }
    }
  }
  // Every whole block up to the first the server would refuse was read.
  size_t whole = 0;
  for (size_t pos = 0;
       StreamHeaderAt(data, size, pos, length) && size - pos - SDataBlock::kHeaderSize >= length;
       pos += SDataBlock::kHeaderSize + length)
    ++whole;
  FUZZ_CHECK(kStreamName, read == whole);
  return 0;
}

MORVASK_FUZZ_TARGET_REGISTER("block_stream", FuzzBlockStream);
