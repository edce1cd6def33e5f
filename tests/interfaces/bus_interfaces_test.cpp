#include "interfaces/bus_interfaces.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "framework/interface_types.h"

namespace {

TEST(BusInterfacesTest, InstalledListKeepsTheSimulatedBus) {
  InstallBusInterfaces();
  const auto types = InterfaceTypes();
  EXPECT_TRUE(std::any_of(types.begin(), types.end(),
                          [](const SInterfaceType& t) { return t.Name == "DUMMYTB"; }));
}

}  // namespace
