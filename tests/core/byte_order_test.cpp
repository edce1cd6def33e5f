/*
 * Checks that integers are written low byte first and read back without sign extension, and that
 * floats and doubles pass through bytes bit for bit.
 */
#include "core/byte_order.h"

#include <gtest/gtest.h>

#include <string>

TEST(ByteOrder, WritesLowByteFirstAndReadsHighBytesUnsigned) {
  std::string s;
  AppendLE32(s, 0x11223344u);
  AppendLE64(s, 0x8899AABBCCDDEEFFull);
  EXPECT_EQ(s, std::string("\x44\x33\x22\x11\xFF\xEE\xDD\xCC\xBB\xAA\x99\x88", 12));
  // Bytes with the top bit set must not sign-extend into the higher bytes.
  EXPECT_EQ(GetLE32(s.data()), 0x11223344u);
  EXPECT_EQ(GetLE64(s.data() + 4), 0x8899AABBCCDDEEFFull);
  const unsigned char high[4] = {0xFF, 0x80, 0x00, 0x01};
  EXPECT_EQ(GetLE32(high), 0x010080FFu);
}

TEST(ByteOrder, FloatingPointValuesKeepTheirBits) {
  unsigned char b[8];
  for (double v : {0.0, -0.0, 1.5, -2.25e-300, 6.02e23}) {
    PutLEDouble(b, v);
    // Compared as bits, since == takes 0.0 and -0.0 as equal and would miss a lost sign.
    EXPECT_EQ(std::bit_cast<uint64_t>(GetLEDouble(b)), std::bit_cast<uint64_t>(v));
  }
  PutLEFloat(b, 1.0f);
  EXPECT_EQ(GetLE32(b), 0x3F800000u);
  EXPECT_EQ(GetLEFloat(b), 1.0f);
}
