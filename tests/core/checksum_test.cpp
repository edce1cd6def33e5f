#include "core/checksum.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>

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
