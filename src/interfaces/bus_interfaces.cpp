#include "interfaces/bus_interfaces.h"

#include <memory>

#include "framework/dummy_tb_interface.h"
#include "framework/interface_types.h"

namespace {

template <typename Module>
std::unique_ptr<SInterface> New(SIniFileEx* /*ini*/) {
  return std::make_unique<Module>();
}

// One line per interface type, in the order the registry tries them.
constexpr SInterfaceType kBusTypes[] = {
    {"DUMMYTB", &New<SDummyTBInterface>},
};

}  // namespace

void InstallBusInterfaces() { InstallInterfaceTypes(kBusTypes); }
