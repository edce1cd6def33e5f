/*
 * Installs the bus interfaces and checks that six expected names are among the registered types;
 * further types do not fail the test.
 */
#include "interfaces/bus_interfaces.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "framework/interface_types.h"

namespace {

TEST(BusInterfacesTest, InstalledListNamesEveryBuiltBus) {
  InstallBusInterfaces();
  const auto types = InterfaceTypes();
  for (const char* name : {"DUMMYTB", "NIVISA", "EMVISA", "FTDTBI", "TCPIP", "COMMON"})
    EXPECT_TRUE(std::any_of(types.begin(), types.end(), [&](const SInterfaceType& t) {
      return t.Name == name;
    })) << name;
}

}  // namespace
