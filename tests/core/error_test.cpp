/*
 * Checks that SConvertError can be caught as SError, message intact.
 */
#include "core/error.h"

#include <gtest/gtest.h>

TEST(Error, ConversionErrorIsCaughtAsProjectError) {
  try {
    throw SConvertError("Unit does not match.");
  } catch (const SError& e) {
    EXPECT_STREQ(e.what(), "Unit does not match.");
  }
}
