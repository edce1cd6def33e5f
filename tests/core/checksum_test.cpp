#include "core/checksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

#include "core/atomic_file.h"
#include "test_support.h"

// The check value of CRC-32 (zlib's), also when the bytes come in pieces or
// through a stream that passes them on.
TEST(Checksum, Crc32IsZlibsWhateverThePieces) {
  const std::string text = "123456789";
  EXPECT_EQ(Crc32(0, text.data(), text.size()), 0xCBF43926u);
  EXPECT_EQ(Crc32(0, nullptr, 0), 0u);
  std::string longText;
  for (int i = 0; i < 1000; ++i) longText += static_cast<char>(i * 131 % 256);
  const uint32_t whole = Crc32(0, longText.data(), longText.size());
  for (const size_t cut : {size_t{1}, size_t{7}, size_t{8}, size_t{500}, size_t{999}})
    EXPECT_EQ(Crc32(Crc32(0, longText.data(), cut), longText.data() + cut, longText.size() - cut),
              whole)
        << cut;
  std::ostringstream next;
  SCrc32Buffer counted(next.rdbuf());
  std::ostream out(&counted);
  out << longText.substr(0, 3);
  out.put(longText[3]);
  out.write(longText.data() + 4, static_cast<std::streamsize>(longText.size() - 4));
  out.flush();
  EXPECT_EQ(counted.Crc(), whole);
  EXPECT_EQ(counted.Size(), longText.size());
  EXPECT_EQ(next.str(), longText);
}

// A file kept with its checksum: the CRC-32 of exactly its bytes, whatever
// sizes the writes came in (small ones summed at once, large ones beside the
// write, ones larger than the buffer written from the caller's memory);
// none once the writer went back in the file.
TEST(Checksum, AFileKeepsTheSumOfWhatItHolds) {
  const std::filesystem::path dir = TestScratchDir();
  std::string bytes;
  for (std::size_t i = 0; i < (std::size_t{5} << 20) + 77; ++i)
    bytes += static_cast<char>((i * 2654435761u) >> 13);
  const std::size_t sizes[] = {1, 4095, 70000, std::size_t{3} << 20, 600000, 12};
  SAtomicFile file((dir / "kept.bin").string());
  file.KeepChecksum();
  std::size_t at = 0;
  for (std::size_t k = 0; at < bytes.size(); ++k) {
    const std::size_t n = std::min(sizes[k % std::size(sizes)], bytes.size() - at);
    file.Stream().write(bytes.data() + at, static_cast<std::streamsize>(n));
    at += n;
  }
  const std::optional<uint32_t> sum = file.Checksum();
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(*sum, Crc32(0, bytes.data(), bytes.size()));
  ASSERT_TRUE(file.Commit());
  EXPECT_EQ(ReadFileBytes(dir / "kept.bin"), bytes);

  SAtomicFile moved((dir / "moved.bin").string());
  moved.KeepChecksum();
  moved.Stream() << "length 0000 and the rest";
  moved.Stream().seekp(7);
  moved.Stream() << "0024";
  EXPECT_FALSE(moved.Checksum().has_value());
}
