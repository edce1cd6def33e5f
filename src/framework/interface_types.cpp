#include "framework/interface_types.h"

#include "framework/dummy_tb_interface.h"

namespace {

template <typename Module>
std::unique_ptr<SInterface> New(SIniFileEx* /*ini*/) {
  return std::make_unique<Module>();
}

// One line per interface type.
constexpr SInterfaceType kTypes[] = {
    {"DUMMYTB", &New<SDummyTBInterface>},
};

}  // namespace

std::span<const SInterfaceType> InterfaceTypes() { return kTypes; }
