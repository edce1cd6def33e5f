// Every driver family is linked into this program; the factory table is the
// one a configuration goes through.
#include <gtest/gtest.h>

#include "runner/device_factory.h"

namespace {

TEST(DriverFactoryTest, TheSimulatedDeviceHasADriver) {
  EXPECT_NE(FindDeviceCreator("DUMMY"), nullptr);
  EXPECT_EQ(FindDeviceCreator("dummy"), nullptr);
}

}  // namespace
